#ifndef KYTESXI_HINTENTTREEBUILDER_H
#define KYTESXI_HINTENTTREEBUILDER_H

#include <QString>

#include "hintent.h"

class QXmlStreamReader;

// Helpers shared by the JSON and XML conversions of CHIntent; all static, used on the calling
// thread only. The readers build every child exactly once and hand it to its parent here
// without the deep copy that the public setters make, which would copy each subtree once per
// level above it. The results obey the same rules as the setters: an existing member of
// another kind is left alone, and the stored child's parent is the object that holds it.
class CHIntentTreeBuilder
{
public:
    // HINTENT member name := child (replacing a held child); false when refused.
    static bool setChild(CHIntent& parent, const QString& name, const HSharedPtr& child);
    // HINTENTLIST member name := children (null elements skipped); false when refused.
    static bool setChildren(CHIntent& parent, const QString& name, const HIntentList& children);
    // Appends to an existing HINTENTLIST member; false when there is none.
    static bool appendChild(CHIntent& parent, const QString& name, const HSharedPtr& child);

    // Read access to the member table for the writers, which walk it once per object.
    static const CHIntent::MemberTable& members(const CHIntent& object) { return object.m_members; }

    // True for the five members every record carries for the database.
    static bool isDefaultMember(const QString& name);

    // The shortest decimal text that reads back to the same double ("2", "0.1", "1.7e+12").
    static QString formatDouble(double value);
    // Reads the object store's number texts back, "nan" and "inf" included.
    static bool parseDouble(const QString& text, double& value);
    // The rule the XML forms use for bool texts: an integer above 0 or "true" in any case.
    static bool boolFromText(const QString& text);

    // Text as XML 1.0 can hold it: characters it forbids (most controls, lone surrogates,
    // U+FFFE/U+FFFF) become U+FFFD, so a stray byte from a peer cannot make the whole document
    // unreadable.
    static QString xmlSafe(const QString& text);
    // Writes element content; carriage returns go out as character references because a
    // parser turns a literal one into a line feed. cdata writes the rest as CDATA sections.
    static void writeXmlText(QXmlStreamWriter& writer, const QString& text, bool cdata);
    // Reading steps both XML forms share; on failure the reader holds the error. readXmlRoot
    // moves to the root element, which must follow the start of the document directly;
    // withinXmlDepth refuses elements nested deeper than CHIntent::m_maxNestingDepth, so that
    // hostile input cannot exhaust the stack.
    static bool readXmlRoot(QXmlStreamReader& reader);
    static bool withinXmlDepth(QXmlStreamReader& reader, int depth);
    // Reads from the root element's end tag to the end of the document. Blanks, comments and
    // processing instructions may follow the root; anything else is refused, so that a second
    // root or stray text cannot be dropped without notice.
    static bool readXmlEnd(QXmlStreamReader& reader);

    // Failures of the JSON and XML forms. Their texts come from peers and files, not from the
    // database: they go to the main log, as one record each.
    static void printDiagnostic(const QString& text);
};

#endif
