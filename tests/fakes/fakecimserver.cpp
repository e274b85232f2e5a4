/*
 * Answers CIM-XML requests posted to /cimom from an XML model held in memory, and records each
 * request so that it can be checked afterwards. serve() parses a request, holds it against a table
 * of DTD rules, logs it, and then either refuses it or lets a Handler read or change the model's
 * namespace. The checking half turns each element's content model into a regular expression over
 * its children's names; the answering half finds instances by a normalised text of their keys.
 * Model, settings and call log share one state object, whose mutex is held by serve() and by the
 * public methods that touch it.
 */
#include "fakecimserver.h"

#include <QDomDocument>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextStream>
#include <QVector>

#include "faketls.h"

// Read and written only with the mutex held. QDom nodes are handles into their document, so a node
// taken from `model` needs the lock for as long as it is used, not just while it is looked up.
struct CFakeCimState {
    mutable QMutex mutex;
    QDomDocument model;
    QString user;
    QString password;
    QHash<QString, QPair<int, QString>> failures; // method (lower case) -> code, description
    bool ignoreModifications = false;
    // When not empty, it replaces the computed answer to each authorised request, even to one that
    // cannot be parsed.
    QByteArray rawAnswer;
    // In order of arrival, refused requests included.
    QList<CFakeCimCall> calls;
};

namespace {

// An indent of -1 adds no line breaks or blanks, so the markup enters the answer without
// whitespace that the model does not have.
QByteArray text(const QDomNode& node)
{
    QString out;
    QTextStream stream(&out);
    node.save(stream, -1);
    return out.toUtf8();
}

// Collects the direct children before the caller starts to walk them, so the caller may remove or
// replace nodes on the way, as filtered() and apply() do. The tag is compared with case, and an
// empty one matches each child.
QList<QDomElement> children(const QDomElement& parent, const QString& tag = QString())
{
    QList<QDomElement> list;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (tag.isEmpty() || e.tagName() == tag)
            list.append(e);
    return list;
}

// NAMESPACE children "root" and "cimv2" give "root/cimv2". A null element has no children and
// gives an empty string, which lets callers pass on a lookup that failed.
QString nameSpaceOf(const QDomElement& localNameSpacePath)
{
    QStringList parts;
    for (const QDomElement& part : children(localNameSpacePath, QStringLiteral("NAMESPACE")))
        parts << part.attribute(QStringLiteral("NAME"));
    return parts.join(QLatin1Char('/'));
}

// The parameter of an intrinsic call.
QDomElement parameter(const QDomElement& call, const QString& name)
{
    for (const QDomElement& p : children(call, QStringLiteral("IPARAMVALUE")))
        if (p.attribute(QStringLiteral("NAME")).compare(name, Qt::CaseInsensitive) == 0)
            return p;
    return QDomElement();
}

// CIM disregards case in the names of classes, properties, methods and namespaces, so these go
// through here, while XML tags are compared exactly.
bool same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}


// ---- the CIM-XML DTD's rules for the elements a client sends ----
//
// One row per element: its content model as the DTD writes it and its attributes. A content
// model of child elements is matched as a regular expression over the names of the children;
// "EMPTY" allows nothing inside, "(#PCDATA)" text only. Attributes not listed are refused, as
// a validating server refuses them.

enum AttributeUse { Required, Implied };
// Decides how violationOf() judges a value: Text only by the characters XML allows, CimName by
// isCimName() as well, Choice by membership in `choices`.
enum AttributeKind { Text, CimName, Choice };

// Presence and value are separate matters: `use` says whether the attribute must be there, `kind`
// what it may hold when it is.
struct AttributeRule {
    const char* name;
    AttributeUse use;
    AttributeKind kind;
    const char* choices; // "a|b" for Choice
};

struct ElementRule {
    const char* name;
    const char* content;
    QVector<AttributeRule> attributes;
};

const char* const kCimTypes =
    "boolean|string|char16|uint8|sint8|uint16|sint16|uint32|sint32|uint64|sint64|datetime|real32|real64";
// A method parameter may also be a "reference"; properties, qualifiers and key values take the
// shorter list.
const char* const kParamTypes =
    "boolean|string|char16|uint8|sint8|uint16|sint16|uint32|sint32|uint64|sint64|datetime|real32|real64|reference";
const char* const kBoolean = "true|false";

// Built once and kept for the life of the program, which ruleFor() relies on when it stores
// pointers to the rows. An element without a row is refused even where a parent's content model
// names it: MULTIREQ fits the model of MESSAGE, but fails when the check reaches the element
// itself.
const QVector<ElementRule>& dtdRules()
{
    const AttributeRule name{"NAME", Required, CimName, nullptr};
    const AttributeRule type{"TYPE", Required, Choice, kCimTypes};
    const AttributeRule classOrigin{"CLASSORIGIN", Implied, CimName, nullptr};
    const AttributeRule propagated{"PROPAGATED", Implied, Choice, kBoolean};
    const AttributeRule arraySize{"ARRAYSIZE", Implied, Text, nullptr};
    const AttributeRule embedded{"EmbeddedObject", Implied, Choice, "object|instance"};
    const AttributeRule lang{"xml:lang", Implied, Text, nullptr};
    const AttributeRule overridable{"OVERRIDABLE", Implied, Choice, kBoolean};
    const AttributeRule toSubclass{"TOSUBCLASS", Implied, Choice, kBoolean};
    const AttributeRule toInstance{"TOINSTANCE", Implied, Choice, kBoolean};
    const AttributeRule translatable{"TRANSLATABLE", Implied, Choice, kBoolean};
    static const QVector<ElementRule> rules = {
        {"CIM", "(MESSAGE | DECLARATION)",
         {{"CIMVERSION", Required, Text, nullptr}, {"DTDVERSION", Required, Text, nullptr}}},
        {"MESSAGE",
         "(SIMPLEREQ | MULTIREQ | SIMPLERSP | MULTIRSP | SIMPLEEXPREQ | MULTIEXPREQ | SIMPLEEXPRSP | MULTIEXPRSP)",
         {{"ID", Required, Text, nullptr}, {"PROTOCOLVERSION", Required, Text, nullptr}}},
        {"SIMPLEREQ", "(METHODCALL | IMETHODCALL)", {}},
        {"METHODCALL", "((LOCALCLASSPATH | LOCALINSTANCEPATH), PARAMVALUE*)", {name}},
        {"IMETHODCALL", "(LOCALNAMESPACEPATH, IPARAMVALUE*)", {name}},
        {"PARAMVALUE", "(VALUE | VALUE.REFERENCE | VALUE.ARRAY | VALUE.REFARRAY)?",
         {name, {"PARAMTYPE", Implied, Choice, kParamTypes}}},
        {"IPARAMVALUE",
         "(VALUE | VALUE.ARRAY | VALUE.REFERENCE | INSTANCENAME | CLASSNAME | QUALIFIER.DECLARATION | CLASS | "
         "INSTANCE | VALUE.NAMEDINSTANCE)?",
         {name}},
        {"LOCALNAMESPACEPATH", "(NAMESPACE+)", {}},
        {"NAMESPACE", "EMPTY", {name}},
        {"NAMESPACEPATH", "(HOST, LOCALNAMESPACEPATH)", {}},
        {"HOST", "(#PCDATA)", {}},
        {"CLASSPATH", "(NAMESPACEPATH, CLASSNAME)", {}},
        {"LOCALCLASSPATH", "(LOCALNAMESPACEPATH, CLASSNAME)", {}},
        {"CLASSNAME", "EMPTY", {name}},
        {"INSTANCEPATH", "(NAMESPACEPATH, INSTANCENAME)", {}},
        {"LOCALINSTANCEPATH", "(LOCALNAMESPACEPATH, INSTANCENAME)", {}},
        {"INSTANCENAME", "(KEYBINDING* | KEYVALUE? | VALUE.REFERENCE?)", {{"CLASSNAME", Required, CimName, nullptr}}},
        {"KEYBINDING", "(KEYVALUE | VALUE.REFERENCE)", {name}},
        {"KEYVALUE", "(#PCDATA)",
         {{"VALUETYPE", Implied, Choice, "string|boolean|numeric"}, {"TYPE", Implied, Choice, kCimTypes}}},
        {"VALUE", "(#PCDATA)", {}},
        {"VALUE.ARRAY", "(VALUE | VALUE.NULL)*", {}},
        {"VALUE.REFERENCE",
         "(CLASSPATH | LOCALCLASSPATH | CLASSNAME | INSTANCEPATH | LOCALINSTANCEPATH | INSTANCENAME)", {}},
        {"VALUE.REFARRAY", "(VALUE.REFERENCE | VALUE.NULL)*", {}},
        {"VALUE.NULL", "EMPTY", {}},
        {"VALUE.NAMEDINSTANCE", "(INSTANCENAME, INSTANCE)", {}},
        {"INSTANCE", "(QUALIFIER*, (PROPERTY | PROPERTY.ARRAY | PROPERTY.REFERENCE)*)",
         {{"CLASSNAME", Required, CimName, nullptr}, lang}},
        {"PROPERTY", "(QUALIFIER*, VALUE?)", {name, type, classOrigin, propagated, embedded, lang}},
        {"PROPERTY.ARRAY", "(QUALIFIER*, VALUE.ARRAY?)", {name, type, arraySize, classOrigin, propagated, embedded, lang}},
        {"PROPERTY.REFERENCE", "(QUALIFIER*, VALUE.REFERENCE?)",
         {name, {"REFERENCECLASS", Implied, CimName, nullptr}, classOrigin, propagated}},
        {"QUALIFIER", "((VALUE | VALUE.ARRAY)?)",
         {name, type, propagated, overridable, toSubclass, toInstance, translatable, lang}},
        {"QUALIFIER.DECLARATION", "(SCOPE?, (VALUE | VALUE.ARRAY)?)",
         {name, type, {"ISARRAY", Implied, Choice, kBoolean}, arraySize, overridable, toSubclass, toInstance,
          translatable}},
        {"SCOPE", "EMPTY",
         {{"CLASS", Implied, Choice, kBoolean}, {"ASSOCIATION", Implied, Choice, kBoolean},
          {"REFERENCE", Implied, Choice, kBoolean}, {"PROPERTY", Implied, Choice, kBoolean},
          {"METHOD", Implied, Choice, kBoolean}, {"PARAMETER", Implied, Choice, kBoolean},
          {"INDICATION", Implied, Choice, kBoolean}}},
    };
    return rules;
}

enum class ContentKind { Empty, Text, Elements };

// `children` is filled only for the Elements kind; the two other kinds are settled by `kind`
// alone. `rule` points into the static table and is not owned.
struct CompiledRule {
    const ElementRule* rule = nullptr;
    ContentKind kind = ContentKind::Elements;
    QRegularExpression children; // over "NAME;NAME;..." of the child elements
};

// The content model as a regular expression: each element name stands for "NAME;", "," joins,
// the rest ("|", "(", ")", "?", "*", "+") keeps its meaning.
QRegularExpression contentExpression(const QString& model)
{
    // Commas and blanks match no token and drop out, so names joined by a comma simply have to
    // follow one another.
    static const QRegularExpression token(QStringLiteral("[A-Za-z_.]+|[()|?*+]"));
    QString pattern = QStringLiteral("^");
    QRegularExpressionMatchIterator it = token.globalMatch(model);
    while (it.hasNext()) {
        const QString t = it.next().captured();
        // Groups become non-capturing, since only the match itself is of interest. A name gets a
        // group of its own so that a following "*" or "?" covers all of it, and its closing ";"
        // keeps VALUE from matching the head of VALUE.ARRAY.
        if (t == QLatin1String("("))
            pattern += QLatin1String("(?:");
        else if (t.size() == 1 && QStringLiteral(")|?*+").contains(t))
            pattern += t;
        else
            pattern += QStringLiteral("(?:") + QRegularExpression::escape(t + QLatin1Char(';')) + QLatin1Char(')');
    }
    // The anchors demand that the whole sequence fits. Escapes aside, "(NAMESPACE+)" becomes
    // "^(?:(?:NAMESPACE;)+)$", which accepts "NAMESPACE;NAMESPACE;" but not an empty sequence.
    return QRegularExpression(pattern + QLatin1Char('$'));
}

// Compiles all rows on the first call and only looks them up afterwards. Returns null for an
// element the table does not have; the pointer otherwise stays valid, as the compiled table is
// never changed.
const CompiledRule* ruleFor(const QString& tag)
{
    static const QHash<QString, CompiledRule> compiled = [] {
        QHash<QString, CompiledRule> table;
        for (const ElementRule& rule : dtdRules()) {
            CompiledRule c;
            // The loop runs over the static vector itself, not over a copy, so this address
            // outlives the loop.
            c.rule = &rule;
            const QString content = QLatin1String(rule.content);
            if (content == QLatin1String("EMPTY"))
                c.kind = ContentKind::Empty;
            else if (content == QLatin1String("(#PCDATA)"))
                c.kind = ContentKind::Text;
            else
                c.children = contentExpression(content);
            table.insert(QLatin1String(rule.name), c);
        }
        return table;
    }();
    const auto it = compiled.constFind(tag);
    return it == compiled.constEnd() ? nullptr : &it.value();
}

// A CIM name as CIM spells identifiers: "_", A-Z, a-z or U+0080 to U+FFEF
// first, digits too after that.
bool isCimName(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        // Tested per UTF-16 unit: both halves of a surrogate pair lie within the upper range and
        // so count as letters.
        const bool letter = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x80 && c <= 0xFFEF);
        // A digit passes from the second character on: "Fan1" is a name, "1Fan" is not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// Characters XML 1.0 allows (the parser here takes character references to any of them).
bool isXmlChars(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if ((c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF)
            return false;
        // A high half followed by a low half is one character above U+FFFF, so both are stepped
        // over together. A half on its own falls to the next test and is refused.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (QChar::isSurrogate(c))
            return false;
    }
    return true;
}

// Bounds the recursion of violationOf(). The rules alone do not, because a VALUE.REFERENCE may
// hold an INSTANCENAME whose KEYBINDING holds a VALUE.REFERENCE again. The outermost element has
// depth 0, so 65 levels pass and the next is refused.
constexpr int kMaxDepth = 64;

// Returns a sentence on the first violation found, or an empty string when the element and
// everything below it follow the rules. An element's own attributes and content are judged before
// its children, so an outer violation is reported ahead of an inner one.
QString violationOf(const QDomElement& element, int depth)
{
    const QString tag = element.tagName();
    if (depth > kMaxDepth)
        return QStringLiteral("<%1> is nested more than %2 deep").arg(tag).arg(kMaxDepth);
    const CompiledRule* compiled = ruleFor(tag);
    if (!compiled)
        return QStringLiteral("<%1> is not an element of a CIM-XML request").arg(tag);
    const ElementRule& rule = *compiled->rule;
    const QDomNamedNodeMap attributes = element.attributes();
    // This pass judges the attributes that are present; the loop after it looks for required ones
    // that are absent.
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr attribute = attributes.item(i).toAttr();
        const QString value = attribute.value();
        const AttributeRule* declared = nullptr;
        for (const AttributeRule& candidate : rule.attributes)
            if (attribute.name() == QLatin1String(candidate.name))
                declared = &candidate;
        if (!declared)
            return QStringLiteral("<%1> has no attribute %2").arg(tag, attribute.name());
        if (!isXmlChars(value))
            return QStringLiteral("<%1 %2> holds a character XML 1.0 does not allow").arg(tag, attribute.name());
        if (declared->kind == CimName && !isCimName(value))
            return QStringLiteral("<%1 %2=\"%3\">: not a CIM name").arg(tag, attribute.name(), value);
        // Compared whole and with case: "true" is a boolean, "TRUE" is not.
        if (declared->kind == Choice && !QString::fromLatin1(declared->choices).split(QLatin1Char('|')).contains(value))
            return QStringLiteral("<%1 %2=\"%3\">: not one of %4")
                .arg(tag, attribute.name(), value, QLatin1String(declared->choices));
    }
    for (const AttributeRule& declared : rule.attributes)
        if (declared.use == Required && !element.hasAttribute(QLatin1String(declared.name)))
            return QStringLiteral("<%1> lacks its attribute %2").arg(tag, QLatin1String(declared.name));
    // The children's names in the form contentExpression() matches: HOST and LOCALNAMESPACEPATH
    // give "HOST;LOCALNAMESPACEPATH;".
    QString sequence;
    QList<QDomElement> elements;
    // Comments and processing instructions are neither element nor text, so they pass without
    // being judged.
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            elements.append(node.toElement());
            sequence += node.toElement().tagName() + QLatin1Char(';');
        } else if (node.isText()) {
            const QString text = node.nodeValue();
            if (!isXmlChars(text))
                return QStringLiteral("<%1> holds a character XML 1.0 does not allow").arg(tag);
            // Blank text between child elements is taken for indentation and let through, while an
            // EMPTY element may hold no text node at all.
            if (compiled->kind == ContentKind::Empty || (compiled->kind == ContentKind::Elements && !text.trimmed().isEmpty()))
                return QStringLiteral("<%1> holds text, the DTD allows %2").arg(tag, QLatin1String(rule.content));
        }
    }
    // For Empty and Text any child element is one too many. These kinds have no expression, so
    // they must be settled here and kept away from the match below.
    if (compiled->kind != ContentKind::Elements && !elements.isEmpty())
        return QStringLiteral("<%1> holds <%2>, the DTD allows %3")
            .arg(tag, elements.first().tagName(), QLatin1String(rule.content));
    if (compiled->kind == ContentKind::Elements && !compiled->children.match(sequence).hasMatch()) {
        // Drops the last ";" so that "HOST;CLASSNAME;" reads "HOST, CLASSNAME" in the message.
        // Without children the parentheses stay empty.
        sequence.chop(1);
        return QStringLiteral("<%1> holds (%2), the DTD allows %3")
            .arg(tag, sequence.replace(QLatin1Char(';'), QStringLiteral(", ")), QLatin1String(rule.content));
    }
    for (const QDomElement& child : qAsConst(elements)) {
        const QString why = violationOf(child, depth + 1);
        if (!why.isEmpty())
            return why;
    }
    return QString();
}

// Key bindings in one comparable text: keys sorted by name (lower case), a reference key by the
// namespace, class and keys of the instance it names, whichever path form carries it.
QString keysOf(const QDomElement& instanceName);

// A class or instance name alone gives no namespace; the longer forms put it in front. A
// LOCALINSTANCEPATH in root/cimv2 to class CIM_Fan with key Id "1" gives
// root/cimv2:cim_fan{id="1"}.
QString pathOf(const QDomElement& path)
{
    const QString tag = path.tagName();
    if (tag == QLatin1String("INSTANCENAME"))
        return path.attribute(QStringLiteral("CLASSNAME")).toLower() + QLatin1Char('{') + keysOf(path) + QLatin1Char('}');
    if (tag == QLatin1String("CLASSNAME"))
        return path.attribute(QStringLiteral("NAME")).toLower();
    // The namespace sits directly below the LOCAL forms and inside NAMESPACEPATH in the others.
    // The HOST beside it is left out, so a reference with a host equals the same reference without
    // one.
    QDomElement local = path.firstChildElement(QStringLiteral("LOCALNAMESPACEPATH"));
    if (local.isNull())
        local = path.firstChildElement(QStringLiteral("NAMESPACEPATH")).firstChildElement(QStringLiteral("LOCALNAMESPACEPATH"));
    // By the DTD the namespace comes first and the class or instance name last. Calling pathOf()
    // on that name handles it by one of the two cases above.
    const QDomElement name = path.lastChildElement();
    return nameSpaceOf(local).toLower() + QLatin1Char(':') + (name.isNull() ? QString() : pathOf(name));
}

// Values keep their case, unlike key names, and the declared type plays no part: a numeric 1 and a
// string "1" compare equal. The quotes and the "ref(" prefix tell a plain value from a reference.
QString keyValueOf(const QDomElement& value)
{
    if (value.tagName() == QLatin1String("VALUE.REFERENCE"))
        return QStringLiteral("ref(") + pathOf(value.firstChildElement()) + QLatin1Char(')');
    return QLatin1Char('"') + value.text() + QLatin1Char('"');
}

QString keysOf(const QDomElement& instanceName)
{
    QStringList keys;
    for (const QDomElement& child : children(instanceName)) {
        // A value directly below INSTANCENAME, without a KEYBINDING, has no key name and is
        // written with an empty one, such as ="1".
        if (child.tagName() == QLatin1String("KEYBINDING"))
            keys << child.attribute(QStringLiteral("NAME")).toLower() + QLatin1Char('=')
                    + keyValueOf(child.firstChildElement());
        else
            keys << QLatin1Char('=') + keyValueOf(child);
    }
    // Key bindings may come in any order; sorted, b="2",a="1" and a="1",b="2" give the same text.
    keys.sort();
    return keys.join(QLatin1Char(','));
}

// `inner` goes in as it is, so callers pass finished markup and escape any free text themselves.
QByteArray envelope(const QByteArray& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP>"
        + inner + "</SIMPLERSP></MESSAGE></CIM>";
}

// CIM errors travel this way too, with status 200 and an ERROR element inside. HTTP error statuses
// are left to serve(), for requests it refuses before any method runs.
CFakeHttpResponse answer(const QByteArray& body)
{
    return CFakeHttpResponse::text(200, body, "application/xml; charset=\"utf-8\"")
        .withHeader("CIMOperation", "MethodResponse");
}

// An enumeration without results still carries an empty IRETURNVALUE; `withReturn` false leaves
// the element out, for a method that returns nothing. The method name needs no escaping, as
// serve() lets only names through that passed isCimName().
QByteArray intrinsicAnswer(const QString& method, const QByteArray& returnValue, bool withReturn = true)
{
    return envelope("<IMETHODRESPONSE NAME=\"" + method.toUtf8() + "\">"
                    + (withReturn ? "<IRETURNVALUE>" + returnValue + "</IRETURNVALUE>" : QByteArray())
                    + "</IMETHODRESPONSE>");
}

QByteArray errorAnswer(const QString& method, bool intrinsic, int code, const QString& description)
{
    const QByteArray tag = intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE";
    // The description is free text inside an attribute, so its quotes, ampersands and angle
    // brackets must be escaped to keep the answer well-formed.
    return envelope("<" + tag + " NAME=\"" + method.toUtf8() + "\"><ERROR CODE=\"" + QByteArray::number(code)
                    + "\" DESCRIPTION=\"" + description.toHtmlEscaped().toUtf8() + "\"/></" + tag + ">");
}

// The instance copy with only the listed properties (all when `list` is null).
QDomElement filtered(const QDomElement& instance, const QDomElement& list)
{
    // A deep copy, because QDom elements share their nodes: removing a property from `instance`
    // itself would take it out of the model.
    QDomElement copy = instance.cloneNode(true).toElement();
    if (list.isNull())
        return copy;
    // A list that is present but empty leaves no name to match, so all properties go; only a
    // missing list keeps them.
    QStringList names;
    for (const QDomElement& value : children(list.firstChildElement(QStringLiteral("VALUE.ARRAY")), QStringLiteral("VALUE")))
        names << value.text().toLower();
    for (const QDomElement& property : children(copy)) {
        // The prefix covers PROPERTY, PROPERTY.ARRAY and PROPERTY.REFERENCE; other children, such
        // as qualifiers, stay.
        if (property.tagName().startsWith(QLatin1String("PROPERTY"))
            && !names.contains(property.attribute(QStringLiteral("NAME")).toLower()))
            copy.removeChild(property);
    }
    return copy;
}

// Answers one call against one namespace element of the model. serve() creates it while holding
// the state's mutex, so nothing in here may lock that mutex again: it is not recursive and the
// thread would wait for itself.
class Handler
{
public:
    Handler(CFakeCimState& state, QDomElement nameSpace) : m_state(state), m_ns(nameSpace) {}

    // Picks the operation by name, without regard to case, and reads its arguments from the
    // IPARAMVALUE elements. A CIM failure comes back as an error answer like any other result, and
    // an operation not handled here as CIM_ERR_NOT_SUPPORTED.
    QByteArray intrinsic(const QString& method, const QDomElement& call)
    {
        const QString className =
            parameter(call, QStringLiteral("ClassName")).firstChildElement(QStringLiteral("CLASSNAME")).attribute(QStringLiteral("NAME"));
        const QDomElement list = parameter(call, QStringLiteral("PropertyList"));
        QByteArray out;
        if (same(method, QStringLiteral("EnumerateClassNames")) || same(method, QStringLiteral("EnumerateClasses"))) {
            const bool names = same(method, QStringLiteral("EnumerateClassNames"));
            for (const QDomElement& c : children(m_ns, QStringLiteral("CLASS"))) {
                // A class name narrows the answer to its direct subclasses; without one every
                // CLASS of the namespace is listed, at whatever level it stands.
                if (!className.isEmpty() && !same(c.attribute(QStringLiteral("SUPERCLASS")), className))
                    continue;
                out += names ? "<CLASSNAME NAME=\"" + c.attribute(QStringLiteral("NAME")).toUtf8() + "\"/>" : text(c);
            }
            return intrinsicAnswer(method, out);
        }
        if (same(method, QStringLiteral("GetClass"))) {
            for (const QDomElement& c : children(m_ns, QStringLiteral("CLASS")))
                if (same(c.attribute(QStringLiteral("NAME")), className))
                    return intrinsicAnswer(method, text(c));
            return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such class"));
        }
        if (same(method, QStringLiteral("EnumerateInstanceNames")) || same(method, QStringLiteral("EnumerateInstances"))) {
            // Separates a known class that has no instances, which gives an empty result, from an
            // unknown one, which is an error.
            if (!knownClass(className))
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_INVALID_CLASS, className);
            const bool names = same(method, QStringLiteral("EnumerateInstanceNames"));
            for (const QDomElement& named : instancesOf(className)) {
                const QDomElement name = named.firstChildElement(QStringLiteral("INSTANCENAME"));
                const QDomElement instance = named.firstChildElement(QStringLiteral("INSTANCE"));
                // The property list matters only for whole instances; the names variant returns
                // the key paths alone.
                out += names ? text(name)
                             : "<VALUE.NAMEDINSTANCE>" + text(name) + text(filtered(instance, list)) + "</VALUE.NAMEDINSTANCE>";
            }
            return intrinsicAnswer(method, out);
        }
        if (same(method, QStringLiteral("GetInstance"))) {
            const QDomElement wanted = parameter(call, QStringLiteral("InstanceName")).firstChildElement();
            const QDomElement named = find(wanted);
            if (named.isNull())
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such instance"));
            return intrinsicAnswer(method, text(filtered(named.firstChildElement(QStringLiteral("INSTANCE")), list)));
        }
        if (same(method, QStringLiteral("ModifyInstance"))) {
            const QDomElement modified = parameter(call, QStringLiteral("ModifiedInstance"))
                                             .firstChildElement(QStringLiteral("VALUE.NAMEDINSTANCE"));
            const QDomElement named = find(modified.firstChildElement(QStringLiteral("INSTANCENAME")));
            if (named.isNull())
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such instance"));
            // The client gets the same success whether or not the change is made, so it can notice
            // an ignored one only by reading the instance back. filtered() first drops the
            // properties that a PropertyList does not name.
            if (!m_state.ignoreModifications)
                apply(named.firstChildElement(QStringLiteral("INSTANCE")),
                      filtered(modified.firstChildElement(QStringLiteral("INSTANCE")), list));
            return intrinsicAnswer(method, QByteArray(), false);
        }
        if (same(method, QStringLiteral("GetQualifier")) || same(method, QStringLiteral("EnumerateQualifiers"))) {
            const QString name = parameter(call, QStringLiteral("QualifierName")).text();
            const bool all = same(method, QStringLiteral("EnumerateQualifiers"));
            // A mark on the model's NAMESPACE element makes only the qualifier operations fail
            // this way; the others still work in that namespace.
            if (m_ns.attribute(QStringLiteral("QUALIFIERS")) == QLatin1String("invalid-namespace"))
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_INVALID_NAMESPACE, QStringLiteral("no repository"));
            for (const QDomElement& q : children(m_ns, QStringLiteral("QUALIFIER.DECLARATION")))
                if (all || same(q.attribute(QStringLiteral("NAME")), name))
                    out += text(q);
            // Asking for one qualifier that is absent is an error, while enumerating none is an
            // empty result.
            if (!all && out.isEmpty())
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, name);
            return intrinsicAnswer(method, out);
        }
        return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_SUPPORTED, method);
    }

    // Replays a prepared result: the model's METHOD element for this class and method holds the
    // response's children, which are copied out as they stand. The call's parameters are not
    // looked at and the model does not change, but the instance must exist.
    QByteArray extrinsic(const QString& method, const QDomElement& call)
    {
        const QDomElement name =
            call.firstChildElement(QStringLiteral("LOCALINSTANCEPATH")).firstChildElement(QStringLiteral("INSTANCENAME"));
        if (find(name).isNull())
            return errorAnswer(method, false, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such instance"));
        for (const QDomElement& m : children(m_ns, QStringLiteral("METHOD"))) {
            if (same(m.attribute(QStringLiteral("CLASS")), name.attribute(QStringLiteral("CLASSNAME")))
                && same(m.attribute(QStringLiteral("NAME")), method)) {
                QByteArray inner;
                for (const QDomElement& child : children(m))
                    inner += text(child);
                return envelope("<METHODRESPONSE NAME=\"" + method.toUtf8() + "\">" + inner + "</METHODRESPONSE>");
            }
        }
        return errorAnswer(method, false, CFakeCimServer::CIM_ERR_METHOD_NOT_FOUND, method);
    }

private:
    bool knownClass(const QString& className) const
    {
        // Every namespace answers for its child namespaces, none or some.
        if (same(className, QStringLiteral("__Namespace")))
            return true;
        for (const QDomElement& c : children(m_ns, QStringLiteral("CLASS")))
            if (same(c.attribute(QStringLiteral("NAME")), className))
                return true;
        // A model may hold instances without a CLASS element for them; their class counts as known
        // all the same.
        return !instancesOf(className).isEmpty();
    }

    // Compares the class written on the INSTANCE itself, so instances of subclasses are not
    // included.
    QList<QDomElement> instancesOf(const QString& className) const
    {
        QList<QDomElement> list;
        for (const QDomElement& named : children(m_ns, QStringLiteral("VALUE.NAMEDINSTANCE")))
            if (same(named.firstChildElement(QStringLiteral("INSTANCE")).attribute(QStringLiteral("CLASSNAME")), className))
                list.append(named);
        return list;
    }

    // Returns the VALUE.NAMEDINSTANCE of the given class whose keys match as a whole, or a null
    // element; one missing or extra key is enough to differ. The result is a handle into the
    // model, so changes made through it change the model.
    QDomElement find(const QDomElement& instanceName) const
    {
        const QString className = instanceName.attribute(QStringLiteral("CLASSNAME"));
        for (const QDomElement& named : instancesOf(className))
            if (keysOf(named.firstChildElement(QStringLiteral("INSTANCENAME"))) == keysOf(instanceName))
                return named;
        return QDomElement();
    }

    // Replaces properties the target already has and skips the rest, so a modification never adds
    // one. `target` is passed by value but is a handle, and the edit reaches the model.
    static void apply(QDomElement target, const QDomElement& changes)
    {
        for (const QDomElement& property : children(changes)) {
            for (QDomElement old : children(target)) {
                // The tag must agree as well, so a plain PROPERTY does not take the place of a
                // PROPERTY.ARRAY of the same name.
                if (old.tagName() == property.tagName() && same(old.attribute(QStringLiteral("NAME")), property.attribute(QStringLiteral("NAME")))) {
                    // The new property belongs to the request's document. importNode() makes a
                    // deep copy owned by the model's document, and the request's own tree stays
                    // whole.
                    target.replaceChild(target.ownerDocument().importNode(property, true), old);
                    break;
                }
            }
        }
    }

    CFakeCimState& m_state;
    QDomElement m_ns;
};

// The order of the checks decides which answer a request gets: credentials, raw answer, readable
// call, DTD and header, forced failure, namespace, and last the model. The first one that applies
// ends the request.
CFakeHttpResponse serve(CFakeCimState& state, const CFakeHttpRequest& request)
{
    // Held to the end, so requests are served one at a time and a setter called meanwhile waits
    // for the running one.
    QMutexLocker locker(&state.mutex);
    CFakeCimCall call;
    // The header may carry the name percent-encoded; "Get%43lass" is decoded to "GetClass" before
    // it is compared with the body.
    call.method = QString::fromUtf8(QByteArray::fromPercentEncoding(request.header("CIMMethod")));
    call.body = request.body;
    call.authorization = request.header("Authorization");
    call.tls = request.tls;
    const QByteArray expected =
        "Basic " + (state.user.toUtf8() + ':' + state.password.toUtf8()).toBase64();
    // An empty user name turns the check off. Otherwise the whole header must equal "Basic " and
    // the Base64 of "user:password", down to the case of the scheme.
    call.authorized = state.user.isEmpty() || call.authorization == expected;
    QDomDocument document;
    const bool readable = document.setContent(request.body);
    // Looking for a child of a null element gives a null element again, so an unreadable body ends
    // in a null call and empty names and needs no test at each step.
    const QDomElement simple = document.documentElement()
                                   .firstChildElement(QStringLiteral("MESSAGE"))
                                   .firstChildElement(QStringLiteral("SIMPLEREQ"));
    QDomElement methodCall = simple.firstChildElement(QStringLiteral("IMETHODCALL"));
    const bool intrinsic = !methodCall.isNull();
    QString nameSpace;
    if (intrinsic) {
        nameSpace = nameSpaceOf(methodCall.firstChildElement(QStringLiteral("LOCALNAMESPACEPATH")));
    } else {
        methodCall = simple.firstChildElement(QStringLiteral("METHODCALL"));
        // An extrinsic call carries its namespace inside the path of its target instance, not
        // directly below the call.
        nameSpace = nameSpaceOf(methodCall.firstChildElement(QStringLiteral("LOCALINSTANCEPATH"))
                                    .firstChildElement(QStringLiteral("LOCALNAMESPACEPATH")));
    }
    call.nameSpace = nameSpace;
    // As a validating server reads a request: against the DTD first, then the CIMMethod header
    // against the call it names.
    QByteArray refusal;
    if (readable) {
        const QDomElement root = document.documentElement();
        call.violation = root.tagName() == QLatin1String("CIM") ? violationOf(root, 0)
                                                                : QStringLiteral("the root element is not CIM");
        // Only a default at this point; it is sent just when `violation` turns out not to be
        // empty.
        refusal = "request-not-valid";
        // The header is compared only when the DTD check found nothing, so its message never
        // covers a DTD violation.
        if (call.violation.isEmpty()
            && call.method.compare(methodCall.attribute(QStringLiteral("NAME")), Qt::CaseInsensitive) != 0) {
            call.violation = QStringLiteral("CIMMethod header \"%1\" does not name the call \"%2\"")
                                 .arg(call.method, methodCall.attribute(QStringLiteral("NAME")));
            refusal = "header-mismatch";
        }
    }
    // Logged ahead of every refusal, so calls() also shows requests that were unauthorised,
    // unreadable or invalid.
    state.calls.append(call);
    if (!call.authorized)
        return CFakeHttpResponse::text(401, "").withHeader("WWW-Authenticate", "Basic realm=\"cimom\"");
    if (!state.rawAnswer.isEmpty())
        return answer(state.rawAnswer);
    if (!readable || methodCall.isNull())
        return CFakeHttpResponse::text(400, "").withHeader("CIMError", "request-not-well-formed");
    if (!call.violation.isEmpty())
        return CFakeHttpResponse::text(400, call.violation.toUtf8()).withHeader("CIMError", refusal);
    const QString method = methodCall.attribute(QStringLiteral("NAME"));
    // A method without an entry yields a pair with code 0, which is why 0 can stand for "no
    // failure" here and in failMethod().
    const auto failure = state.failures.value(method.toLower());
    if (failure.first != 0)
        return answer(errorAnswer(method, intrinsic, failure.first, failure.second));
    QDomElement ns;
    for (const QDomElement& candidate : children(state.model.documentElement(), QStringLiteral("NAMESPACE")))
        if (same(candidate.attribute(QStringLiteral("NAME")), nameSpace))
            ns = candidate;
    // A namespace the model lacks is a CIM error inside a normal answer, not an HTTP error.
    if (ns.isNull())
        return answer(errorAnswer(method, intrinsic, CFakeCimServer::CIM_ERR_INVALID_NAMESPACE, nameSpace));
    Handler handler(state, ns);
    return answer(intrinsic ? handler.intrinsic(method, methodCall) : handler.extrinsic(method, methodCall));
}

} // namespace

// The route holds the shared pointer and not `this`, so a request being served always finds its
// state alive.
CFakeCimServer::CFakeCimServer(CFakeHttpServer::ThreadMode mode) : m_server(mode), m_state(new CFakeCimState)
{
    QSharedPointer<CFakeCimState> state = m_state;
    m_server.route("POST", QStringLiteral("/cimom"),
                   [state](const CFakeHttpRequest& request) { return serve(*state, request); });
}

CFakeCimServer::~CFakeCimServer() = default;

bool CFakeCimServer::start(const QHostAddress& address, quint16 port, bool tls)
{
    if (tls && !m_server.setTls(CFakeTls::files()))
        return false;
    return m_server.listen(address, port);
}

// Reads into a local document and swaps it in only on success, so a failed load leaves the earlier
// model in use. Loading discards whatever ModifyInstance had changed, but keeps credentials,
// failures and logged calls.
bool CFakeCimServer::loadModel(const QString& path, QString* error)
{
    QFile file(path);
    QDomDocument model;
    QString why;
    if (!file.open(QIODevice::ReadOnly) || !model.setContent(&file, &why)) {
        // `why` is filled by the parser alone; when it is empty, opening the file was what failed
        // and the file has the reason.
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why.isEmpty() ? file.errorString() : why);
        return false;
    }
    QMutexLocker locker(&m_state->mutex);
    m_state->model = model;
    return true;
}

// Both are set under one lock, so no request is checked against a new user with an old password.
// An empty user lets every request in.
void CFakeCimServer::setCredentials(const QString& user, const QString& password)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->user = user;
    m_state->password = password;
}

// Stored in lower case, as serve() looks the name up that way. Code 0 removes the failure, and a
// second call for a method replaces the first.
void CFakeCimServer::failMethod(const QString& method, int code, const QString& description)
{
    QMutexLocker locker(&m_state->mutex);
    if (code == 0)
        m_state->failures.remove(method.toLower());
    else
        m_state->failures.insert(method.toLower(), qMakePair(code, description));
}

void CFakeCimServer::ignoreModifications(bool ignore)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->ignoreModifications = ignore;
}

// An empty body brings back the answers computed from the model.
void CFakeCimServer::setRawAnswer(const QByteArray& body)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->rawAnswer = body;
}

// Returns a copy taken under the lock, which later requests do not change.
QList<CFakeCimCall> CFakeCimServer::calls() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->calls;
}

// Applies the same rules as serve() does to a request, but starts at any element of the table and
// not only at CIM.
QString CFakeCimServer::dtdViolation(const QDomElement& element)
{
    return violationOf(element, 0);
}

QString CFakeCimServer::fragmentViolation(const QByteArray& fragments)
{
    QDomDocument document;
    QString error;
    // An XML document has a single root, so the fragments get one around them. The wrapper has no
    // row in the rules and is not checked itself; each fragment is, as an outermost element of
    // depth 0. Empty input has no fragment and so no violation.
    if (!document.setContent("<FRAGMENTS>" + fragments + "</FRAGMENTS>", &error))
        return QStringLiteral("not well-formed: %1").arg(error);
    for (QDomNode node = document.documentElement().firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isText() && !node.nodeValue().trimmed().isEmpty())
            return QStringLiteral("text between the fragments");
        if (!node.isElement())
            continue;
        const QString why = violationOf(node.toElement(), 0);
        if (!why.isEmpty())
            return why;
    }
    return QString();
}

// At most one sentence per call, in order of arrival; calls without a violation leave no gap.
QStringList CFakeCimServer::violations() const
{
    QStringList list;
    const QList<CFakeCimCall> all = calls();
    for (const CFakeCimCall& call : all)
        if (!call.violation.isEmpty())
            list << call.violation;
    return list;
}

// These are the names from the CIMMethod header, which can differ from the call in the body when a
// request was refused for just that.
QStringList CFakeCimServer::methods() const
{
    QStringList list;
    // A const copy: iterating the temporary would detach it from the list the server thread
    // keeps appending to.
    const QList<CFakeCimCall> all = calls();
    for (const CFakeCimCall& call : all)
        list << call.method;
    return list;
}

void CFakeCimServer::clearCalls()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->calls.clear();
}

// Searches the instances of exactly this class in model order and returns the first match. An
// empty string can mean an unknown name, an empty value or a property without a direct VALUE
// child, as with arrays, whose values sit one level deeper.
QString CFakeCimServer::propertyValue(const QString& nameSpace, const QString& className, const QString& property) const
{
    QMutexLocker locker(&m_state->mutex);
    for (const QDomElement& ns : children(m_state->model.documentElement(), QStringLiteral("NAMESPACE"))) {
        if (!same(ns.attribute(QStringLiteral("NAME")), nameSpace))
            continue;
        for (const QDomElement& named : children(ns, QStringLiteral("VALUE.NAMEDINSTANCE"))) {
            const QDomElement instance = named.firstChildElement(QStringLiteral("INSTANCE"));
            if (!same(instance.attribute(QStringLiteral("CLASSNAME")), className))
                continue;
            for (const QDomElement& p : children(instance))
                if (same(p.attribute(QStringLiteral("NAME")), property))
                    return p.firstChildElement(QStringLiteral("VALUE")).text();
        }
    }
    return QString();
}
