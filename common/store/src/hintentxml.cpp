// The object store's own typed XML form of a CHIntent tree, and the reading entry shared with
// the plain form.
#include "hintent.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "hintenttreebuilder.h"

namespace {

// Not constexpr: QLatin1String measures its text with strlen, which only GCC folds at compile
// time.
const QLatin1String kObjectElement("CHIntent");
const QLatin1String kMemberElement("Member");
const QLatin1String kTypeHIntentList("HIntentList");
const QLatin1String kTypeStringList("StringList");
const QLatin1String kTypeIntList("IntList");
const QLatin1String kTypeDoubleList("DoubleList");
const QLatin1String kTypeBoolList("BoolList");
// Has two roles: as a CType value it means no object, and it is also the class name given to an
// object whose element has no CType.
const QLatin1String kNoClassName("NULL");

bool isListType(const QString& type)
{
    return type == kTypeHIntentList || type == kTypeStringList || type == kTypeIntList || type == kTypeDoubleList
        || type == kTypeBoolList;
}

// The reading loops have no end-of-document test of their own; a document cut off halfway leaves
// them through this check.
bool readFailed(QXmlStreamReader& reader, QXmlStreamReader::TokenType token)
{
    return token == QXmlStreamReader::Invalid || reader.hasError();
}

// The error flag is only ever raised by the element readers, so it must be false on entry. A null
// result with the flag still false means the element held no object, which is not a failure.
HSharedPtr readObjectElement(QXmlStreamReader& reader, bool root, int depth, bool& error);

// Numbers that do not parse and unknown types set nothing: a LongLong of "12x" is skipped and
// reading goes on. A Bool is set whatever its text, so "yes" becomes false.
void setScalar(CHIntent& object, const QString& type, const QString& name, const QString& text)
{
    if (type == QLatin1String("Bool")) {
        object.amm(name, CHIntentTreeBuilder::boolFromText(text));
    } else if (type == QLatin1String("Double")) {
        double value = 0.0;
        if (CHIntentTreeBuilder::parseDouble(text, value))
            object.amm(name, value);
    } else if (type == QLatin1String("LongLong")) {
        bool ok = false;
        const qlonglong value = text.toLongLong(&ok, 10);
        if (ok)
            object.amm(name, value);
    } else if (type == QLatin1String("String")) {
        object.amm(name, text);
    }
}

// Reads the items of one list member up to the member's end tag and sets the member, also when
// the list is empty or reading stopped on an error.
void readListMember(QXmlStreamReader& reader, const QString& type, const QString& memberName, CHIntent& target,
                    int depth, bool& error)
{
    QStringList strings;
    IntList ints;
    DoubleList doubles;
    BoolList bools;
    HIntentList children;
    const bool objects = type == kTypeHIntentList;
    // Counts open elements that are not objects, so that their end tags are not taken for the
    // member's. With <item><CHIntent/></item> in the list, <item> raises it to 1, the object
    // inside is still read, </item> brings it back to 0, and the next end tag closes the member.
    int passedOver = 0;
    while (true) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (readFailed(reader, token)) {
            error = true;
            break;
        }
        if (token == QXmlStreamReader::EndElement) {
            if (passedOver == 0)
                break;
            --passedOver;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QString item = reader.name().toString();
        if (objects) {
            if (item.compare(kObjectElement, Qt::CaseInsensitive) == 0) {
                // This call consumes the object up to its own end tag, whether it yields a child
                // or null, so passedOver is left alone.
                const HSharedPtr child = readObjectElement(reader, false, depth + 1, error);
                if (error)
                    break;
                if (!child.isNull())
                    children.append(child);
            } else {
                ++passedOver;
            }
            continue;
        }
        // Takes the item's end tag as well, so in a list of plain values the next end tag seen by
        // the loop is the member's. An item with an element inside it is an error that ends the
        // whole read.
        const QString text = reader.readElementText();
        if (reader.hasError()) {
            error = true;
            break;
        }
        // Items whose name does not fit the list type, and numbers that do not parse, are left out
        // without a placeholder: qlonglong items "1", "x", "3" give [1, 3].
        if (type == kTypeStringList && item.compare(QLatin1String("string"), Qt::CaseInsensitive) == 0) {
            strings.append(text);
        } else if (type == kTypeIntList && item.compare(QLatin1String("qlonglong"), Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qlonglong value = text.toLongLong(&ok, 10);
            if (ok)
                ints.append(value);
        } else if (type == kTypeDoubleList && item.compare(QLatin1String("double"), Qt::CaseInsensitive) == 0) {
            double value = 0.0;
            if (CHIntentTreeBuilder::parseDouble(text, value))
                doubles.append(value);
        } else if (type == kTypeBoolList && item.compare(QLatin1String("bool"), Qt::CaseInsensitive) == 0) {
            bools.append(CHIntentTreeBuilder::boolFromText(text));
        }
    }
    // The result of setChildren is not used: with an empty name, or a member already holding
    // another type, the children are dropped and reading continues.
    if (objects)
        CHIntentTreeBuilder::setChildren(target, memberName, children);
    else if (type == kTypeStringList)
        target.amm(memberName, strings);
    else if (type == kTypeIntList)
        target.amm(memberName, ints);
    else if (type == kTypeDoubleList)
        target.amm(memberName, doubles);
    else if (type == kTypeBoolList)
        target.amm(memberName, bools);
}

// One start tag inside an object element. Elements that are not members are passed over but
// their content is still scanned, so passedOver counts the end tags that belong to them.
void readStartTag(QXmlStreamReader& reader, CHIntent& object, int depth, int& passedOver, bool& error)
{
    // Name and attributes belong to the current token, so they are taken before any branch moves
    // the reader. An absent attribute gives an empty string: without Type no scalar is set, and
    // without Name setChild refuses the child.
    const bool isMember = reader.name() == kMemberElement;
    const QXmlStreamAttributes attributes = reader.attributes();
    const QString type = attributes.value(QLatin1String("Type")).toString();
    const QString name = attributes.value(QLatin1String("Name")).toString();

    // This test comes before isMember, so any element with this Type is treated as the holder of a
    // child.
    if (type == kObjectElement) {
        // The child's object element is the first element inside; the rest of the member
        // element, its end tag included, goes through the enclosing loop.
        while (true) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            if (readFailed(reader, token)) {
                error = true;
                return;
            }
            if (token == QXmlStreamReader::EndElement)
                return; // a member without an object element holds no child
            if (token == QXmlStreamReader::StartElement)
                break;
        }
        const HSharedPtr child = readObjectElement(reader, false, depth + 1, error);
        if (error)
            return;
        if (!child.isNull())
            CHIntentTreeBuilder::setChild(object, name, child);
        // The child's end tag is consumed but the holder's is still to come. Counting it here
        // makes the enclosing loop take that tag as the holder's and not as the end of the object.
        // The early return above needs no count because it has already read the holder's end tag.
        ++passedOver;
        return;
    }
    if (isMember && isListType(type)) {
        readListMember(reader, type, name, object, depth, error);
        return;
    }
    if (isMember) {
        // Joins text, CDATA sections and character references into one string, which undoes the
        // split made by writeXmlText. It also consumes the member's end tag, so passedOver does
        // not change.
        const QString text = reader.readElementText();
        if (reader.hasError()) {
            error = true;
            return;
        }
        setScalar(object, type, name, text);
        return;
    }
    ++passedOver;
}

// With root set, the reader is moved to the first element here; otherwise it must already stand on
// the element's start tag. On success it is left on the matching end tag. The depth check runs
// second because a root has to be found first.
HSharedPtr readObjectElement(QXmlStreamReader& reader, bool root, int depth, bool& error)
{
    if ((root && !CHIntentTreeBuilder::readXmlRoot(reader)) || !CHIntentTreeBuilder::withinXmlDepth(reader, depth)) {
        error = true;
        return HSharedPtr();
    }
    const QXmlStreamAttributes attributes = reader.attributes();
    const bool hasType = attributes.hasAttribute(QLatin1String("CType"));
    // hasType keeps a missing CType, which still makes an object, apart from a literal
    // CType="NULL", which does not.
    const QString className = hasType ? attributes.value(QLatin1String("CType")).toString() : QString(kNoClassName);
    // CType="NULL" stands for no object, and only object elements make objects; their content
    // is dropped whole so that it cannot leak into the enclosing object.
    if ((hasType && className == kNoClassName) || reader.name() != kObjectElement) {
        reader.skipCurrentElement();
        if (reader.hasError())
            error = true;
        return HSharedPtr();
    }

    HSharedPtr object(CHIntent::factory(className, true));
    // Members inside a passed-over element are set on this same object: in <x><Member .../></x>
    // the counter goes to 1 at <x>, the member is read as usual, and </x> returns it to 0.
    int passedOver = 0;
    while (true) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (readFailed(reader, token)) {
            error = true;
            return HSharedPtr();
        }
        if (token == QXmlStreamReader::EndElement) {
            if (passedOver == 0)
                return object;
            --passedOver;
        } else if (token == QXmlStreamReader::StartElement) {
            readStartTag(reader, *object, depth, passedOver, error);
            // After an error the half-filled object is not handed out; the caller gets null and
            // the raised flag.
            if (error)
                return HSharedPtr();
        }
    }
}

} // namespace

QString CHIntent::toXml(bool plain) const
{
    QString out;
    QXmlStreamWriter writer(&out);
    // The line breaks and indentation come back as text tokens between elements, which the reading
    // loops skip.
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    if (plain)
        generateNormalXML(writer, QString());
    else
        generateHIntentXML(writer);
    // Without a declaration the writer still opens with a line break before the first element.
    if (out.startsWith(QLatin1Char('\n')))
        out.remove(0, 1);
    return out;
}

// Calls itself for each child, so a child is written as a complete object element inside its
// member, the layout readStartTag and readListMember expect.
void CHIntent::generateHIntentXML(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(kObjectElement);
    // An object read from an element without a class name carries the name "NULL"; written as
    // CType="NULL" it would read back as no object at all, so it goes out without the attribute.
    if (m_name != kNoClassName)
        writer.writeAttribute(QStringLiteral("CType"), CHIntentTreeBuilder::xmlSafe(m_name));
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        const QVariant& value = it.value();
        // The type must match exactly. A value of a type outside the chain below still gets a
        // Member with its Name but no Type, and setScalar ignores such a member when it is read.
        const int typeId = value.userType();
        writer.writeStartElement(kMemberElement);
        // Characters that XML cannot hold are replaced in the key too, so a key containing 0x01
        // reads back with U+FFFD in that place.
        writer.writeAttribute(QStringLiteral("Name"), CHIntentTreeBuilder::xmlSafe(it.key()));
        if (typeId == QMetaType::LongLong) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("LongLong"));
            writer.writeCharacters(QString::number(value.toLongLong()));
        } else if (typeId == QMetaType::Bool) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Bool"));
            // The spelling differs from the lower-case items of a BoolList; boolFromText ignores
            // case, so both read back.
            writer.writeCharacters(value.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
        } else if (typeId == QMetaType::Double) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Double"));
            writer.writeCharacters(CHIntentTreeBuilder::formatDouble(value.toDouble()));
        } else if (typeId == QMetaType::QString) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("String"));
            // An empty string produces an empty CDATA section and reads back as an empty string,
            // so the member is kept.
            CHIntentTreeBuilder::writeXmlText(writer, value.toString(), true);
        } else if (typeId == QMetaType::QStringList) {
            writer.writeAttribute(QStringLiteral("Type"), kTypeStringList);
            // The cast reads the list in place without a copy and is valid only because typeId has
            // just been matched to this very type; the other list branches depend on the same
            // pairing.
            for (const QString& item : *static_cast<const QStringList*>(value.constData())) {
                writer.writeStartElement(QStringLiteral("string"));
                CHIntentTreeBuilder::writeXmlText(writer, item, true);
                writer.writeEndElement();
            }
        } else if (typeId == qMetaTypeId<IntList>()) {
            writer.writeAttribute(QStringLiteral("Type"), kTypeIntList);
            for (qlonglong item : *static_cast<const IntList*>(value.constData()))
                writer.writeTextElement(QStringLiteral("qlonglong"), QString::number(item));
        } else if (typeId == qMetaTypeId<DoubleList>()) {
            writer.writeAttribute(QStringLiteral("Type"), kTypeDoubleList);
            for (double item : *static_cast<const DoubleList*>(value.constData()))
                writer.writeTextElement(QStringLiteral("double"), CHIntentTreeBuilder::formatDouble(item));
        } else if (typeId == qMetaTypeId<BoolList>()) {
            writer.writeAttribute(QStringLiteral("Type"), kTypeBoolList);
            for (bool item : *static_cast<const BoolList*>(value.constData()))
                writer.writeTextElement(QStringLiteral("bool"), item ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (typeId == qMetaTypeId<HIntentList>()) {
            writer.writeAttribute(QStringLiteral("Type"), kTypeHIntentList);
            // Null entries are not written, so the list reads back shorter. An empty list still
            // writes its Member and Type and reads back as an empty list.
            for (const HSharedPtr& child : *static_cast<const HIntentList*>(value.constData())) {
                if (!child.isNull())
                    child->generateHIntentXML(writer);
            }
        } else if (typeId == qMetaTypeId<HSharedPtr>()) {
            writer.writeAttribute(QStringLiteral("Type"), kObjectElement);
            const HSharedPtr& child = *static_cast<const HSharedPtr*>(value.constData());
            // For a null child the Member stays empty; on reading, its end tag comes before any
            // object element and no child is set.
            if (!child.isNull())
                child->generateHIntentXML(writer);
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

HSharedPtr CHIntent::toHIntent(const QString& xml)
{
    // Blank text is caught here for a clearer message than the parser's own about a document that
    // ends too early.
    if (xml.trimmed().isEmpty()) {
        CHIntentTreeBuilder::printDiagnostic(QStringLiteral("XML conversion failed: empty text"));
        return HSharedPtr();
    }
    QXmlStreamReader reader(xml);
    return readXML(reader, false);
}

// Returns the tree only if the whole document is well formed up to its end. A tree already read
// completely is dropped when other content follows the root.
HSharedPtr CHIntent::readXML(QXmlStreamReader& reader, bool plain)
{
    // The root readers take the token right after StartDocument, so a fresh reader is advanced to
    // it, and one already standing there is not moved.
    if (reader.tokenType() != QXmlStreamReader::StartDocument) {
        while (!reader.atEnd() && !reader.hasError()) {
            if (reader.readNext() == QXmlStreamReader::StartDocument)
                break;
        }
    }
    bool error = reader.hasError();
    HSharedPtr tree;
    if (!error)
        tree = plain ? readNextNode(reader, QString(), HSharedPtr(), error) : readObjectElement(reader, true, 1, error);
    if (!error && !reader.hasError())
        error = !CHIntentTreeBuilder::readXmlEnd(reader);
    // The flag and the reader are both checked, since an error can be recorded in either one.
    if (error || reader.hasError()) {
        CHIntentTreeBuilder::printDiagnostic(QStringLiteral("XML conversion failed at line %1, column %2: %3")
                                                 .arg(reader.lineNumber())
                                                 .arg(reader.columnNumber())
                                                 .arg(reader.errorString()));
        return HSharedPtr();
    }
    // Not a failure of the parser: in the typed form a root with CType="NULL", or with another
    // element name, ends here, and null is returned.
    if (tree.isNull())
        CHIntentTreeBuilder::printDiagnostic(QStringLiteral("XML conversion found no object in the document"));
    return tree;
}

// elementName is tested only for being empty: empty means the root is still to be read, anything
// else means the reader already stands on the object's start tag. Depth counting starts again at
// 1.
HSharedPtr CHIntent::readHIntentNextNode(QXmlStreamReader& reader, const QString& elementName, bool& error)
{
    return readObjectElement(reader, elementName.isEmpty(), 1, error);
}

void CHIntent::populateMembers(QXmlStreamReader& reader, const QString& type, const QString& elementName,
                               const QString& memberName, HSharedPtr target, bool& error)
{
    // Elements close in order in well-formed input: the end tag met at this level is the member's.
    Q_UNUSED(elementName);
    // Returns without moving the reader, which then still stands on the member's start tag, and
    // leaves error unchanged.
    if (target.isNull())
        return;
    // The target counts as depth 1, so objects in its list are read at depth 2.
    readListMember(reader, type, memberName, *target, 1, error);
}
