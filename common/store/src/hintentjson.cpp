// JSON text of a CHIntent tree, and trees from JSON text (read by CJsonTreeReader; jsoncpp values
// still convert directly).
#include "hintent.h"

#include <json/json.h>

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "hintenttreebuilder.h"
#include "jsontreereader.h"

namespace {

// Writes a CHIntent tree out as JSON and builds trees from JSON text or from jsoncpp values. For
// writing, appendObject and appendValue call each other down the tree and add to one output
// string, so a member that cannot be written is cut off again at the end. Text input goes through
// parseJsonUtf8, which sets the result flags and reports failures. A jsoncpp value goes through
// buildObject, addMember and addArray, which share a depth count and a tooDeep flag; once that
// flag is set, each level returns early and the whole result is dropped.
const char kHexDigits[] = "0123456789abcdef";

// Copies stretches of ordinary characters in one go and breaks them only at a character that needs
// an escape. For a"b the quote at index 1 flushes "a", sets runStart to 2 and writes the escape;
// the final append then adds "b".
void appendEscaped(QString& out, const QString& text)
{
    const QChar* data = text.constData();
    const int size = text.size();
    int runStart = 0;
    for (int i = 0; i < size; ++i) {
        const ushort c = data[i].unicode();
        // The test works on UTF-16 units. Both halves of a surrogate pair are above 0x20, so
        // characters outside the basic plane pass through unescaped.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // When two special characters stand side by side the length here is 0 and nothing is
        // added.
        out.append(data + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '\\':
            out.append(QLatin1String("\\\\"));
            break;
        case '"':
            out.append(QLatin1String("\\\""));
            break;
        case '\n':
            out.append(QLatin1String("\\n"));
            break;
        case '\r':
            out.append(QLatin1String("\\r"));
            break;
        case '\t':
            out.append(QLatin1String("\\t"));
            break;
        case '\b':
            out.append(QLatin1String("\\b"));
            break;
        case '\f':
            out.append(QLatin1String("\\f"));
            break;
        default: {
            // Any other raw control character makes the whole document invalid JSON for the peer.
            const char escape[] = {'\\', 'u', '0', '0', kHexDigits[(c >> 4) & 0xf], kHexDigits[c & 0xf]};
            out.append(QLatin1String(escape, sizeof(escape)));
            break;
        }
        }
    }
    out.append(data + runStart, size - runStart);
}

void appendQuoted(QString& out, const QString& text)
{
    out.append(QLatin1Char('"'));
    appendEscaped(out, text);
    out.append(QLatin1Char('"'));
}

// JSON has no text for NaN or the infinities; null keeps the document readable.
void appendDouble(QString& out, double value)
{
    if (std::isfinite(value))
        out.append(CHIntentTreeBuilder::formatDouble(value));
    else
        out.append(QLatin1String("null"));
}

void appendBool(QString& out, bool value)
{
    out.append(value ? QLatin1String("true") : QLatin1String("false"));
}

// The caller must have matched the variant's type id to List first, because the cast below checks
// nothing. The appendItem callback writes one element without a separator; the commas are added
// here.
template <typename List, typename AppendItem>
void appendList(QString& out, const QVariant& value, AppendItem appendItem)
{
    const List& list = *static_cast<const List*>(value.constData());
    out.append(QLatin1Char('['));
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.append(QLatin1Char(','));
        appendItem(out, list.at(i));
    }
    out.append(QLatin1Char(']'));
}

// Declared early because appendValue and appendObject call each other.
void appendObject(QString& out, const CHIntent& object);

// Appends the value text of one member; false (and nothing appended) for a kind JSON does not carry.
bool appendValue(QString& out, const QVariant& value)
{
    const int typeId = value.userType();
    switch (typeId) {
    case QMetaType::QString:
        appendQuoted(out, *static_cast<const QString*>(value.constData()));
        return true;
    case QMetaType::LongLong:
        out.append(QString::number(value.toLongLong()));
        return true;
    case QMetaType::Double:
        appendDouble(out, value.toDouble());
        return true;
    case QMetaType::Bool:
        appendBool(out, value.toBool());
        return true;
    case QMetaType::QStringList:
        appendList<QStringList>(out, value, appendQuoted);
        return true;
    default:
        break;
    }
    // Ids of registered types are handed out at run time, so they cannot be case labels and need
    // this chain of comparisons.
    if (typeId == qMetaTypeId<IntList>()) {
        appendList<IntList>(out, value, [](QString& text, qlonglong item) { text.append(QString::number(item)); });
    } else if (typeId == qMetaTypeId<DoubleList>()) {
        appendList<DoubleList>(out, value, appendDouble);
    } else if (typeId == qMetaTypeId<BoolList>()) {
        appendList<BoolList>(out, value, appendBool);
    } else if (typeId == qMetaTypeId<HSharedPtr>()) {
        const HSharedPtr& child = *static_cast<const HSharedPtr*>(value.constData());
        // Nothing has been written yet, so the caller can drop the member together with its name.
        if (child.isNull())
            return false;
        appendObject(out, *child);
    } else if (typeId == qMetaTypeId<HIntentList>()) {
        // Null elements never get stored; skipping them here keeps the array free of holes.
        const HIntentList& children = *static_cast<const HIntentList*>(value.constData());
        out.append(QLatin1Char('['));
        // A flag rather than the index decides on the comma, since skipped elements would upset an
        // index test: null, A, B must give [A,B] and not [,A,B].
        bool first = true;
        for (const HSharedPtr& child : children) {
            if (child.isNull())
                continue;
            if (!first)
                out.append(QLatin1Char(','));
            first = false;
            appendObject(out, *child);
        }
        out.append(QLatin1Char(']'));
    } else {
        return false;
    }
    return true;
}

void appendObject(QString& out, const CHIntent& object)
{
    out.append(QLatin1Char('{'));
    bool first = true;
    const CHIntent::MemberTable& members = CHIntentTreeBuilder::members(object);
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        if (CHIntentTreeBuilder::isDefaultMember(it.key()))
            continue;
        // The mark is taken before the comma, so a refused value takes comma, name and colon away
        // with it. After {"a":1 the mark is 6; if member b cannot be written, the text is cut back
        // to those 6 characters and first stays as it was.
        const int mark = out.size();
        if (!first)
            out.append(QLatin1Char(','));
        // Names come from peers' keys too; an unescaped quote in one would break the document.
        appendQuoted(out, it.key());
        out.append(QLatin1Char(':'));
        if (appendValue(out, it.value()))
            first = false;
        else
            out.truncate(mark);
    }
    out.append(QLatin1Char('}'));
}

// Tries the exact integer forms before the double, so large ids keep all their digits. A real with
// a whole value in range, such as 2.0, also passes the first test and is written as 2.
QString jsonNumberText(const Json::Value& value)
{
    if (value.isInt64())
        return QString::number(static_cast<qlonglong>(value.asInt64()));
    if (value.isUInt64())
        return QString::number(static_cast<qulonglong>(value.asUInt64()));
    return CHIntentTreeBuilder::formatDouble(value.asDouble());
}

// Takes the begin and end of the stored bytes instead of a C string, so a NUL inside the text does
// not cut it short.
QString jsonString(const Json::Value& value)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end) || !begin)
        return QString(QLatin1String(""));
    return QString::fromUtf8(begin, static_cast<int>(end - begin));
}

// Declared early because objects inside arrays and members lead back to buildObject.
HSharedPtr buildObject(const Json::Value& value, const QString& name, int depth, bool& tooDeep);

// A list of numbers comes from the writer's INTLIST and DOUBLELIST members and goes back into one.
void addNumberArray(CHIntent& object, const QString& name, const Json::Value& array, bool integral)
{
    // The object may already hold this member, set up when it was made. If it is a DoubleList,
    // whole numbers such as [1, 2] are still stored as doubles, so the member keeps its kind.
    const QVariant* existing = object.pr_findMember(name);
    if (integral && !(existing && existing->userType() == qMetaTypeId<DoubleList>())) {
        IntList list;
        list.reserve(static_cast<int>(array.size()));
        for (const Json::Value& item : array)
            list.append(static_cast<qlonglong>(item.asInt64()));
        object.amm(name, list);
        return;
    }
    DoubleList list;
    list.reserve(static_cast<int>(array.size()));
    // One fraction makes the whole list double: [1, 2.5] is stored as 1.0 and 2.5.
    for (const Json::Value& item : array)
        list.append(item.asDouble());
    object.amm(name, list);
}

// Looks through the array once to see whether it holds nothing but numbers, and only otherwise
// sorts the elements into child objects and texts. A member holds one kind of list, so just one of
// the two collections is stored.
void addArray(CHIntent& object, const QString& name, const Json::Value& array, int depth, bool& tooDeep)
{
    // An empty array does not count as numeric. It falls through to the end, where 0 > 0 fails,
    // and is stored as an empty string list.
    bool numbersOnly = !array.empty();
    bool integral = true;
    for (const Json::Value& item : array) {
        const Json::ValueType type = item.type();
        // An unsigned value above the signed 64-bit maximum would not fit an IntList, so it turns
        // the list to doubles just as a real does.
        if (type == Json::realValue || (type == Json::uintValue && !item.isInt64()))
            integral = false;
        else if (type != Json::intValue && type != Json::uintValue) {
            numbersOnly = false;
            break;
        }
    }
    if (numbersOnly) {
        addNumberArray(object, name, array, integral);
        return;
    }

    HIntentList children;
    QStringList texts;
    for (const Json::Value& item : array) {
        switch (item.type()) {
        case Json::objectValue: {
            // Elements have no key of their own, so each is built under the name of the array
            // member.
            const HSharedPtr child = buildObject(item, name, depth + 1, tooDeep);
            // The member is left unset; buildObject sees the flag and discards the object being
            // filled.
            if (tooDeep)
                return;
            children.append(child);
            break;
        }
        case Json::stringValue:
            texts.append(jsonString(item));
            break;
        case Json::booleanValue:
            // Booleans are kept as words, so [true,false] becomes a string list on this path, not
            // a BoolList.
            texts.append(item.asBool() ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case Json::nullValue:
            // A null still takes a place, so the texts after it keep their order and the count
            // includes it.
            texts.append(QString(QLatin1String("")));
            break;
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            // Numbers get here only from mixed arrays: [1,"a"] becomes the texts 1 and a.
            texts.append(jsonNumberText(item));
            break;
        case Json::arrayValue:
            // No member kind holds a list of lists: nested arrays are left out.
            break;
        }
    }
    // The larger group wins and the other is dropped; a tie goes to the texts. Two objects and one
    // string are stored as two children, one object and one string as a single text.
    if (children.size() > texts.size())
        CHIntentTreeBuilder::setChildren(object, name, children);
    else
        object.amm(name, texts);
}

void addMember(CHIntent& object, const QString& name, const Json::Value& value, int depth, bool& tooDeep)
{
    switch (value.type()) {
    case Json::nullValue:
        // A null is kept as a child object without content instead of being skipped, so the member
        // name survives.
        CHIntentTreeBuilder::setChild(object, name, HSharedPtr(new CHIntent()));
        break;
    case Json::intValue:
        // The cast picks the qlonglong overload, since jsoncpp's 64-bit type may be a different
        // integer type on some platforms.
        object.amm(name, static_cast<qlonglong>(value.asInt64()));
        break;
    case Json::uintValue:
        // Only values above the signed 64-bit range have to become a double.
        if (value.isInt64())
            object.amm(name, static_cast<qlonglong>(value.asInt64()));
        else
            object.amm(name, value.asDouble());
        break;
    case Json::realValue:
        object.amm(name, value.asDouble());
        break;
    case Json::stringValue:
        object.amm(name, jsonString(value));
        break;
    case Json::booleanValue:
        object.amm(name, value.asBool());
        break;
    case Json::objectValue: {
        const HSharedPtr child = buildObject(value, name, depth + 1, tooDeep);
        if (!tooDeep)
            CHIntentTreeBuilder::setChild(object, name, child);
        break;
    }
    case Json::arrayValue:
        addArray(object, name, value, depth, tooDeep);
        break;
    }
}

// The depth is checked before anything is created, which bounds the recursion on hostile or broken
// nesting. The outermost object has depth 1, so m_maxNestingDepth levels of objects are accepted
// and the next one sets tooDeep.
HSharedPtr buildObject(const Json::Value& value, const QString& name, int depth, bool& tooDeep)
{
    if (depth > CHIntent::m_maxNestingDepth) {
        tooDeep = true;
        return HSharedPtr();
    }
    // The shared pointer owns the new object from the start, so the early return below also frees
    // a half-filled one.
    HSharedPtr object(CHIntent::factory(name, true));
    // The names keep their full length (a key may hold a NUL), so each value is found by the
    // whole name rather than by a C string.
    const std::vector<std::string> names = value.getMemberNames();
    for (const std::string& key : names) {
        const Json::Value* member = value.find(key.data(), key.data() + key.size());
        if (!member)
            continue;
        addMember(*object, QString::fromUtf8(key.data(), static_cast<int>(key.size())), *member, depth, tooDeep);
        // A single branch that is too deep refuses the whole document; no shortened tree is handed
        // out.
        if (tooDeep)
            return HSharedPtr();
    }
    return object;
}

void printJsonFailure(const QString& cause)
{
    CHIntentTreeBuilder::printDiagnostic(QStringLiteral("JSON conversion failed: %1").arg(cause));
}

// Reading a document this large leaves enough free heap behind to be worth giving back.
constexpr qint64 kLargeDocumentBytes = 4 * 1024 * 1024;

// Reads the bytes from begin up to, but not including, end. Both flags are set on every path, and
// ok is true exactly when a tree is returned.
HSharedPtr parseJsonUtf8(const char* begin, const char* end, bool& ok, bool& emptyObject)
{
    ok = false;
    emptyObject = false;
    if (begin == end) {
        printJsonFailure(QStringLiteral("empty text"));
        return HSharedPtr();
    }
    HSharedPtr tree;
    bool overLimit = false;
    try {
        CJsonTreeReader reader(begin, end);
        tree = reader.read(emptyObject);
        // Copied out because the reader is gone after the try block, while the memory decision
        // below still needs it.
        overLimit = reader.overLimit();
        if (tree.isNull())
            printJsonFailure(overLimit ? QStringLiteral("%1; the document is refused").arg(reader.error())
                                       : reader.error());
    } catch (const std::exception& e) {
        // Only an allocation can throw here; nothing may escape a conversion.
        tree.reset();
        printJsonFailure(QString::fromUtf8(e.what()));
    }
    ok = !tree.isNull();
    // Runs after the reader has been destroyed, so the memory it held can go back too. It applies
    // to a refused document of any size and otherwise from 4194304 bytes up, whether or not the
    // reading worked.
    if (overLimit || end - begin >= kLargeDocumentBytes)
        CHIntent::releaseFreedMemory();
    return tree;
}

} // namespace

QString CHIntent::toJsonFromHIntent() const
{
    return generateJson();
}

QString CHIntent::generateJson() const
{
    QString out;
    appendObject(out, *this);
    return out;
}

// Escapes the special characters rather than removing them, and adds no surrounding quotes, so the
// caller has to supply those.
QString CHIntent::removeJSONSpecialCharacters(const QString& text)
{
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

HSharedPtr CHIntent::toHIntentFromJson(const QString& json)
{
    bool ok = false;
    // Must stay alive during the call, as the reader gets bare pointers into it.
    const QByteArray utf8 = json.toUtf8();
    bool emptyObject = false;
    // The ok flag stays local, so callers of this form cannot tell a failure from an empty object.
    // The overload with ok lets them.
    HSharedPtr tree = parseJsonUtf8(utf8.constData(), utf8.constData() + utf8.size(), ok, emptyObject);
    // Long-standing contract of this form: an object without members is no result either.
    return emptyObject ? HSharedPtr() : tree;
}

HSharedPtr CHIntent::toHIntentFromJson(const QString& json, bool& ok)
{
    const QByteArray utf8 = json.toUtf8();
    bool emptyObject = false;
    return parseJsonUtf8(utf8.constData(), utf8.constData() + utf8.size(), ok, emptyObject);
}

// Takes bytes that are already UTF-8 and so saves the conversion the QString forms make. The end
// comes from the size, so a NUL byte does not end the document.
HSharedPtr CHIntent::toHIntentFromJsonUtf8(const QByteArray& json, bool& ok)
{
    bool emptyObject = false;
    return parseJsonUtf8(json.constData(), json.constData() + json.size(), ok, emptyObject);
}

HSharedPtr CHIntent::toHIntentFromJsonObject(const Json::Value& value, const QString& name)
{
    if (!value.isObject())
        return HSharedPtr();
    bool tooDeep = false;
    // Counting starts at 1 for the value itself, which buildObject's limit relies on.
    HSharedPtr object = buildObject(value, name, 1, tooDeep);
    return tooDeep ? HSharedPtr() : object;
}
