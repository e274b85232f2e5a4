// Plain XML to CHIntent trees and back: elements become members and children, attributes and
// element texts become text members under fixed suffixes.
#include "hintent.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QVarLengthArray>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "hintenttreebuilder.h"

namespace {

// Not constexpr: QLatin1String measures its text with strlen, which only GCC folds at compile
// time.
const QLatin1String kAttrSuffix("__attr");
const QLatin1String kValueSuffix("__value");

// A repeated name turns the member into a list; the first occurrence decides texts or objects.
void addRepeated(CHIntent& parent, QVariant& existing, const HSharedPtr& object, const QString& text)
{
    const int typeId = existing.userType();
    if (typeId == QMetaType::QString) {
        existing = QVariant(QStringList{existing.toString(), text});
    } else if (typeId == QMetaType::QStringList) {
        static_cast<QStringList*>(existing.data())->append(text);
    } else if (typeId == qMetaTypeId<HSharedPtr>()) {
        HIntentList children{existing.value<HSharedPtr>()};
        if (!object.isNull()) {
            object->setParent(&parent);
            children.append(object);
        }
        existing = QVariant::fromValue(children);
    } else if (typeId == qMetaTypeId<HIntentList>() && !object.isNull()) {
        object->setParent(&parent);
        static_cast<HIntentList*>(existing.data())->append(object);
    }
}

// The typed reading converts a repeated element's text to the kind already held.
void addTyped(CHIntent& parent, const QString& name, QVariant& existing, const HSharedPtr& object,
              const QString& text)
{
    const int typeId = existing.userType();
    if (typeId == QMetaType::Bool) {
        parent.amm(name, CHIntentTreeBuilder::boolFromText(text));
    } else if (typeId == QMetaType::Double) {
        double value = 0.0;
        if (CHIntentTreeBuilder::parseDouble(text, value))
            parent.amm(name, value);
    } else if (typeId == QMetaType::LongLong) {
        bool ok = false;
        const qlonglong value = text.toLongLong(&ok, 10);
        if (ok)
            parent.amm(name, value);
    } else if (typeId == qMetaTypeId<IntList>()) {
        bool ok = false;
        const qlonglong value = text.toLongLong(&ok, 10);
        if (ok)
            parent.append(name, value);
    } else if (typeId == qMetaTypeId<DoubleList>()) {
        double value = 0.0;
        if (CHIntentTreeBuilder::parseDouble(text, value))
            parent.append(name, value);
    } else if (typeId == qMetaTypeId<BoolList>()) {
        parent.append(name, CHIntentTreeBuilder::boolFromText(text));
    } else {
        addRepeated(parent, existing, object, text);
    }
}

void attachToParent(CHIntent& parent, const QString& name, const HSharedPtr& object, const QString& text, bool typed)
{
    QVariant* existing = parent.pr_findMember(name);
    if (!existing) {
        if (!object.isNull())
            CHIntentTreeBuilder::setChild(parent, name, object);
        else
            parent.amm(name, text);
    } else if (typed) {
        addTyped(parent, name, *existing, object, text);
    } else {
        addRepeated(parent, *existing, object, text);
    }
}

// What one reading shares across its elements. Element and attribute names repeat all through
// a document, and so do short texts (indentation, "OK", "Installed"): one shared string each
// saves an allocation for every member (up to kCacheSize of each, so that a document of unique
// ones cannot make the caches the cost). And the count of nodes read so far, bounded by
// CHIntent::m_maxNodes.
class CReadContext
{
public:
    QString name(const QStringRef& ref) { return intern(m_names, ref, QLatin1String()); }
    QString attributeKey(const QStringRef& ref) { return intern(m_attributeKeys, ref, kAttrSuffix); }
    QString valueKey(const QString& elementName) { return intern(m_valueKeys, QStringRef(&elementName), kValueSuffix); }
    QString text(const QStringRef& ref)
    {
        return ref.size() <= kShortText ? intern(m_texts, ref, QLatin1String()) : ref.toString();
    }

    // Counts the element at the reader with its attributes, or a text; past the limit the
    // reader is given the error and false comes back.
    bool countElement(QXmlStreamReader& reader)
    {
        const QXmlStreamAttributes attributes = reader.attributes();
        qint64 nodes = 1 + attributes.size();
        for (const QXmlStreamAttribute& attribute : attributes)
            nodes += attribute.value().size() / CHIntent::m_textCharsPerNode;
        return count(reader, nodes);
    }
    bool countText(QXmlStreamReader& reader)
    {
        return count(reader, reader.text().size() / CHIntent::m_textCharsPerNode);
    }

    static constexpr int kShortText = 64;

private:
    static constexpr int kCacheSize = 4096;

    struct Entry {
        QString plain;
        QString withSuffix;
    };

    bool count(QXmlStreamReader& reader, qint64 nodes)
    {
        m_nodes += nodes;
        if (m_nodes <= CHIntent::m_maxNodes)
            return true;
        reader.raiseError(QStringLiteral("more than %1 elements and attributes; the document is refused")
                              .arg(CHIntent::m_maxNodes));
        return false;
    }

    static QString intern(QHash<uint, Entry>& table, const QStringRef& ref, QLatin1String suffix)
    {
        const uint hash = qHash(ref);
        auto it = table.find(hash);
        if (it != table.end() && it->plain == ref)
            return it->withSuffix;
        const QString plain = ref.toString();
        const QString withSuffix = suffix.size() == 0 ? plain : plain + suffix;
        if (it == table.end() && table.size() < kCacheSize)
            table.insert(hash, Entry{plain, withSuffix});
        return withSuffix;
    }

    QHash<uint, Entry> m_names;
    QHash<uint, Entry> m_attributeKeys;
    QHash<uint, Entry> m_valueKeys;
    QHash<uint, Entry> m_texts;
    qint64 m_nodes = 0;
};

// Reads one element whose start tag is the current token (for the root: the next token) up to
// and including its end tag, and hands it to its parent. The recursion follows the document's
// nesting, which is bounded so that hostile input cannot exhaust the stack.
HSharedPtr readElement(QXmlStreamReader& reader, QString name, CHIntent* parent, bool typed, int depth,
                       CReadContext& names, bool& error)
{
    if (name.isEmpty()) {
        if (!CHIntentTreeBuilder::readXmlRoot(reader)) {
            error = true;
            return HSharedPtr();
        }
        name = names.name(reader.name());
    }
    if (!CHIntentTreeBuilder::withinXmlDepth(reader, depth) || !names.countElement(reader)) {
        error = true;
        return HSharedPtr();
    }
    // Taken now: the reader reuses its attribute storage for the elements inside this one.
    QVarLengthArray<QPair<QString, QString>, 4> attributes;
    if (!typed) {
        for (const QXmlStreamAttribute& attribute : reader.attributes())
            attributes.append(qMakePair(names.attributeKey(attribute.name()), names.text(attribute.value())));
    }
    HSharedPtr object;
    QString text;
    bool ended = false;
    while (!ended) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (object.isNull())
                object = typed ? HSharedPtr(CHIntent::factory(name, true)) : HSharedPtr::create(name);
            readElement(reader, names.name(reader.name()), object.data(), typed, depth + 1, names, error);
            if (error)
                return HSharedPtr();
            break;
        case QXmlStreamReader::Characters:
            if (!names.countText(reader)) {
                error = true;
                return HSharedPtr();
            }
            if (typed || text.isEmpty())
                text = names.text(reader.text());
            else
                text.append(reader.text());
            break;
        case QXmlStreamReader::EndElement:
            ended = true;
            break;
        case QXmlStreamReader::Invalid:
            error = true;
            return HSharedPtr();
        default:
            break;
        }
    }

    // Texts joined from several pieces (mostly the indentation around child elements) repeat
    // as often as single ones.
    if (!typed && !text.isEmpty() && text.size() <= CReadContext::kShortText)
        text = names.text(QStringRef(&text));
    if (!attributes.isEmpty()) {
        if (object.isNull())
            object = HSharedPtr::create(name);
        for (const auto& attribute : attributes)
            object->amm(attribute.first, attribute.second);
        if (!text.isEmpty())
            object->amm(names.valueKey(name), text);
    }
    if (parent) {
        attachToParent(*parent, name, object, text, typed);
    } else if (object.isNull()) {
        // A root that is only text still yields an object to hold it.
        object = HSharedPtr::create(QStringLiteral("anonymous"));
        object->amm(name, text);
    }
    return object;
}

HSharedPtr readDocument(QXmlStreamReader& reader, bool typed)
{
    if (typed) {
        while (!reader.atEnd() && !reader.hasError()) {
            if (reader.readNext() == QXmlStreamReader::StartDocument)
                break;
        }
        bool error = reader.hasError();
        HSharedPtr tree;
        if (!error) {
            CReadContext names;
            tree = readElement(reader, QString(), nullptr, true, 1, names, error);
        }
        if (!error && !reader.hasError() && CHIntentTreeBuilder::readXmlEnd(reader))
            return tree;
        CHIntentTreeBuilder::printDiagnostic(QStringLiteral("XML conversion failed at line %1, column %2: %3")
                                                 .arg(reader.lineNumber())
                                                 .arg(reader.columnNumber())
                                                 .arg(reader.errorString()));
        return HSharedPtr();
    }
    return CHIntent::readXML(reader, true);
}

// Reading a document this large leaves enough free heap behind to be worth giving back; so
// does a refused one, whatever its size, since it may have been refused only late.
constexpr qint64 kLargeDocumentBytes = 4 * 1024 * 1024;

HSharedPtr afterReading(const HSharedPtr& tree, qint64 size)
{
    if (tree.isNull() || size >= kLargeDocumentBytes)
        CHIntent::releaseFreedMemory();
    return tree;
}

void printEmpty(const QString& what)
{
    CHIntentTreeBuilder::printDiagnostic(QStringLiteral("XML conversion failed: %1").arg(what));
}

QString scalarText(const QVariant& value, bool& ok)
{
    ok = true;
    switch (value.userType()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
        return CHIntentTreeBuilder::formatDouble(value.toDouble());
    default:
        ok = false;
        return QString();
    }
}

// The attribute a member gives its element: a scalar "__attr" member whose name is not empty
// once the suffix is removed. Lists and children have no attribute text, and a name of nothing
// but the suffix would make the document unreadable.
bool attributeOf(const QString& key, const QVariant& value, QString& attribute, QString& text)
{
    if (!key.contains(kAttrSuffix))
        return false;
    attribute = key;
    attribute.remove(kAttrSuffix);
    bool scalar = false;
    text = scalarText(value, scalar);
    return scalar && !attribute.isEmpty();
}

bool writesAttributes(const CHIntent::MemberTable& members)
{
    QString attribute;
    QString text;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        if (attributeOf(it.key(), it.value(), attribute, text))
            return true;
    }
    return false;
}

} // namespace

HSharedPtr CHIntent::toHIntentFromNormalXML(const QString& xml)
{
    if (xml.isEmpty()) {
        printEmpty(QStringLiteral("empty text"));
        return HSharedPtr();
    }
    HSharedPtr tree;
    {
        QXmlStreamReader reader(xml);
        tree = readDocument(reader, false);
    }
    return afterReading(tree, xml.size());
}

HSharedPtr CHIntent::toHIntentFromNormalXMLBytes(const QByteArray& xml)
{
    if (xml.isEmpty()) {
        printEmpty(QStringLiteral("empty text"));
        return HSharedPtr();
    }
    HSharedPtr tree;
    {
        QByteArray shared = xml; // QBuffer wants a non-const array; only read, so never copied
        QBuffer device(&shared);
        device.open(QIODevice::ReadOnly);
        QXmlStreamReader reader(&device);
        tree = readDocument(reader, false);
    }
    return afterReading(tree, xml.size());
}

HSharedPtr CHIntent::toHIntentFromNormalXMLFile(const QString& path)
{
    if (path.isEmpty()) {
        printEmpty(QStringLiteral("empty file name"));
        return HSharedPtr();
    }
    if (!QFileInfo::exists(path)) {
        printEmpty(QStringLiteral("file %1 does not exist").arg(path));
        return HSharedPtr();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        printEmpty(QStringLiteral("file %1 cannot be opened: %2").arg(path, file.errorString()));
        return HSharedPtr();
    }
    HSharedPtr tree;
    {
        QXmlStreamReader reader(&file);
        tree = readDocument(reader, false);
    }
    return afterReading(tree, file.size());
}

HSharedPtr CHIntent::readNextNode(QXmlStreamReader& reader, const QString& elementName, HSharedPtr parent,
                                  bool& error)
{
    CReadContext names;
    return readElement(reader, elementName, parent.data(), false, 1, names, error);
}

HSharedPtr CHIntent::iToHIntentFromNormalXML(const QString& xml)
{
    if (xml.isEmpty()) {
        printEmpty(QStringLiteral("empty text"));
        return HSharedPtr();
    }
    HSharedPtr tree;
    {
        QXmlStreamReader reader(xml);
        tree = readDocument(reader, true);
    }
    return afterReading(tree, xml.size());
}

HSharedPtr CHIntent::iReadNextNode(QXmlStreamReader& reader, const QString& elementName, HSharedPtr parent,
                                   bool& error)
{
    CReadContext names;
    return readElement(reader, elementName, parent.data(), true, 1, names, error);
}

void CHIntent::generateNormalXML(QXmlStreamWriter& writer, const QString& elementName) const
{
    writer.writeStartElement(elementName.isEmpty() ? m_name : elementName);
    writeAttributes(writer);
    // The reader keeps all the text of an element with attributes, so indentation inside it
    // would come back as part of its "__value" text: its content goes out on one line.
    const bool compact = writer.autoFormatting() && writesAttributes(m_members);
    if (compact)
        writer.setAutoFormatting(false);
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        const QString& name = it.key();
        if (CHIntentTreeBuilder::isDefaultMember(name) || name.contains(kAttrSuffix))
            continue;
        const QVariant& value = it.value();
        const int typeId = value.userType();
        bool scalar = false;
        const QString text = scalarText(value, scalar);
        if (typeId == QMetaType::QString && name.contains(kValueSuffix)) {
            CHIntentTreeBuilder::writeXmlText(writer, text, false);
        } else if (scalar) {
            writer.writeStartElement(name);
            CHIntentTreeBuilder::writeXmlText(writer, text, false);
            writer.writeEndElement();
        } else if (typeId == QMetaType::QStringList) {
            for (const QString& item : *static_cast<const QStringList*>(value.constData())) {
                writer.writeStartElement(name);
                CHIntentTreeBuilder::writeXmlText(writer, item, true);
                writer.writeEndElement();
            }
        } else if (typeId == qMetaTypeId<IntList>()) {
            for (qlonglong item : *static_cast<const IntList*>(value.constData()))
                writer.writeTextElement(name, QString::number(item));
        } else if (typeId == qMetaTypeId<DoubleList>()) {
            for (double item : *static_cast<const DoubleList*>(value.constData()))
                writer.writeTextElement(name, CHIntentTreeBuilder::formatDouble(item));
        } else if (typeId == qMetaTypeId<BoolList>()) {
            for (bool item : *static_cast<const BoolList*>(value.constData()))
                writer.writeTextElement(name, item ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (typeId == qMetaTypeId<HSharedPtr>()) {
            const HSharedPtr& child = *static_cast<const HSharedPtr*>(value.constData());
            if (!child.isNull())
                child->generateNormalXML(writer, name);
        } else if (typeId == qMetaTypeId<HIntentList>()) {
            for (const HSharedPtr& child : *static_cast<const HIntentList*>(value.constData())) {
                if (!child.isNull())
                    child->generateNormalXML(writer, name);
            }
        }
    }
    writer.writeEndElement();
    if (compact)
        writer.setAutoFormatting(true);
}

void CHIntent::writeAttributes(QXmlStreamWriter& writer) const
{
    QString attribute;
    QString text;
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        if (attributeOf(it.key(), it.value(), attribute, text))
            writer.writeAttribute(attribute, CHIntentTreeBuilder::xmlSafe(text));
    }
}
