#ifndef KYTESXI_JSONTREEREADER_H
#define KYTESXI_JSONTREEREADER_H

#include <QByteArray>
#include <QHash>
#include <QString>

#include "hintent.h"

// Reads JSON text (UTF-8) straight into a CHIntent tree in one pass, on the calling thread.
// Nothing but the tree is built: no document of parsed values in between, whose nodes cost many
// times the bytes they stand for. Every value counts against CHIntent::m_maxNodes and every
// object or array against CHIntent::m_maxNestingDepth; past either the reading stops and the
// partly built tree is dropped, so an answer's cost is bounded whatever its shape.
// The grammar is that of the object store's earlier parser settings: comments between tokens,
// nothing but blanks and comments after the root, no trailing commas, keys are strings.
class CJsonTreeReader
{
public:
    CJsonTreeReader(const char* begin, const char* end);

    // The root object, named "anonymous"; null when the text is refused, with error() saying
    // why. emptyRoot tells that the root object had no members.
    HSharedPtr read(bool& emptyRoot);
    const QString& error() const { return m_error; }
    // True when the text was refused for its size or nesting rather than for its syntax.
    bool overLimit() const { return m_overLimit; }

private:
    Q_DISABLE_COPY(CJsonTreeReader)

    // One number as the earlier parser classified it: an integer that fits 64 bits signed, one
    // that fits only unsigned, or anything else as a double.
    struct Number {
        enum Kind { Signed, Unsigned, Real } kind = Signed;
        qlonglong integer = 0;
        qulonglong unsignedInteger = 0;
        double real = 0.0;
        QString text() const;
        double toDouble() const;
    };

    bool fail(const QString& cause);
    bool refuse(const QString& cause);
    bool countNode();
    // Charges a name or string of this many bytes against the node limit.
    bool chargeText(qint64 bytes);
    bool skipBlanks();
    bool expect(char c, const char* what);

    bool readObject(CHIntent& object, bool plain, int depth, bool* hadMembers = nullptr);
    bool readMember(CHIntent& object, const QString& name, int depth);
    bool readArray(CHIntent& object, const QString& name, int depth);
    bool skipArray(int depth);
    bool readString(QString& text);
    bool readName(QString& name);
    QString shared(QHash<QByteArray, QString>& cache, const char* begin, const char* end);
    bool readNumber(Number& number);
    bool readLiteral(const char* word, int size);
    // A registered class name gives an instance of that class (plain false), any other a plain
    // object.
    HSharedPtr newObject(const QString& name, bool& plain) const;

    const char* const m_begin;
    const char* m_p;
    const char* const m_end;
    qint64 m_nodes = 0;
    bool m_overLimit = false;
    QString m_error;
    // Member names repeat all through a document (every entry of a list has the same keys), and
    // so do short values ("OK", "Enabled"): one shared string each saves an allocation per
    // member. Bounded, so that a document of unique ones cannot make the caches the cost.
    QHash<QByteArray, QString> m_names;
    QHash<QByteArray, QString> m_shortTexts;
};

#endif
