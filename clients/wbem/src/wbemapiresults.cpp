// What the WBEM client hands back: the CIM-XML fragments of the last request, the flattened
// documents of the last instance enumeration and method call, and the reading of parameter
// texts into typed CIM values.
#include "wbemapi.h"

#include <QDomDocument>

// The actions append to this buffer, so the result holds everything collected in it, not
// necessarily one action's output.
QByteArray WBEMApi::ReadDMTFxml() const
{
    return m_options.resultBuffer;
}

namespace {

// An empty filter or "*" lets every name through. Otherwise the whole name must match, including
// upper and lower case; "*" inside a longer filter has no special meaning.
bool passes(const QString& name, const QString& filter)
{
    return filter.isEmpty() || filter == QLatin1String("*") || name == filter;
}

// The new element is not yet part of the tree; the caller has to append it. QDom escapes the
// attribute value when the document is written out.
QDomElement valueElement(QDomDocument& document, const QString& tag, const QString& value)
{
    QDomElement element = document.createElement(tag);
    element.setAttribute(QStringLiteral("value"), value);
    return element;
}

} // namespace

// Gives out a flattened document only when the requested type fits the action in the options.
int WBEMApi::ReadDMTFData(RequestType type, QString filter, QByteArray* out)
{
    if (!out)
        return READ_NO_BUFFER;
    // Cleared before the checks, so a type that does not fit the action yields an empty array with
    // result 0, never old content.
    out->clear();
    if (m_options.actionCode == 2 && type == PROPERTY_DATA)
        out->append(propertyDataDocument(filter));
    else if (m_options.actionCode == 21 && type == METHOD_OUTPUT_DATA)
        out->append(methodOutputDocument(filter));
    return 0;
}

// Writes one "Instance" element per property, not per instance: 2 instances with 3 properties each
// give 6 elements. InstanceID, the position in m_instances, ties the properties of one instance
// together.
QByteArray WBEMApi::propertyDataDocument(const QString& filter) const
{
    QDomDocument document(QStringLiteral("PropertyData"));
    QDomElement root = document.createElement(QStringLiteral("PropertyData"));
    document.appendChild(root);
    for (int i = 0; i < m_instances.size(); ++i) {
        const CimInstance& instance = m_instances.at(i);
        for (const CimProperty& property : instance.properties()) {
            if (!passes(property.name, filter))
                continue;
            QDomElement element = document.createElement(QStringLiteral("Instance"));
            element.appendChild(valueElement(document, QStringLiteral("ClassName"), instance.className()));
            element.appendChild(valueElement(document, QStringLiteral("InstanceID"), QString::number(i)));
            element.appendChild(valueElement(document, QStringLiteral("PropertyName"), property.name));
            element.appendChild(valueElement(document, QStringLiteral("PropertyValue"), property.value.toString()));
            element.appendChild(valueElement(document, QStringLiteral("PropertyType"), GetCIMPropertyType(property)));
            root.appendChild(element);
        }
    }
    return document.toString(1).toUtf8();
}

// The filter applies to the output parameters only; class, method and exit value are written in
// any case. The names come from the current options and the values from the last successful call,
// so read this before changing the options.
QByteArray WBEMApi::methodOutputDocument(const QString& filter) const
{
    QDomDocument document(QStringLiteral("OutputData"));
    QDomElement root = document.createElement(QStringLiteral("OutputData"));
    document.appendChild(root);
    QDomElement data = document.createElement(QStringLiteral("MethodOutputData"));
    root.appendChild(data);
    data.appendChild(valueElement(document, QStringLiteral("MethodClass"), m_options.className));
    data.appendChild(valueElement(document, QStringLiteral("MethodName"), m_options.methodName));
    data.appendChild(valueElement(document, QStringLiteral("MethodExitValue"), m_returnValue.toString()));
    QDomElement parameters = document.createElement(QStringLiteral("MethodOutputParameters"));
    data.appendChild(parameters);
    for (const CimParamValue& parameter : m_outputParameters) {
        if (!passes(parameter.name, filter))
            continue;
        QDomElement element = valueElement(document, QStringLiteral("OutputParameter"), parameter.name);
        element.appendChild(valueElement(document, QStringLiteral("ParameterValue"), parameter.value.toString()));
        element.appendChild(valueElement(document, QStringLiteral("ParameterType"), GetCIMType(parameter.value.type())));
        parameters.appendChild(element);
    }
    return document.toString(1).toUtf8();
}

// ---- type names ----

CIMType WBEMApi::GetCIMType(QString name)
{
    // A type name that is not known counts as string. CreateParamValuePair relies on this: a
    // mistyped type makes the value a string and not an error.
    CIMType type = CIMTYPE_STRING;
    return cimTypeFromName(name, &type) ? type : CIMTYPE_STRING;
}

QString WBEMApi::GetCIMType(CIMType type)
{
    const QString name = cimTypeName(type);
    return name.isEmpty() ? QStringLiteral("unknown") : name;
}

QString WBEMApi::GetCIMPropertyType(const CimProperty& property)
{
    return GetCIMType(property.value.type());
}

// A null list asks for all properties and an empty one for none, so the two get different texts.
QString WBEMApi::BuildPropertyListString(const CimPropertyList& list)
{
    if (list.isNull)
        return QStringLiteral("NULL");
    if (list.names.isEmpty())
        return QStringLiteral("EMPTY");
    return list.names.join(QStringLiteral(", "));
}

// ---- parameter texts ----

QStringList WBEMApi::Tokenize(const QString& text, QChar separator)
{
    // split() on an empty text would return one empty piece; callers get an empty list instead.
    // Inside a text, empty pieces are kept: "a,,b" gives three.
    if (text.isEmpty())
        return QStringList();
    return text.split(separator, Qt::KeepEmptyParts);
}

// Splits at the first "=" only: "a=b=c" gives "a" and "b=c", and "a=" gives an empty value.
// Without "=", it returns false and leaves both outputs as they were.
bool WBEMApi::TokenizeParamValue(const QString& text, QString& name, QString& value)
{
    const QStringList pieces = Tokenize(text, QLatin1Char('='));
    if (pieces.size() < 2)
        return false;
    name = pieces.first();
    value = pieces.mid(1).join(QLatin1Char('='));
    return true;
}

bool WBEMApi::TokenPair(const QString& text, QString& name, QString& value)
{
    return TokenizeParamValue(text, name, value);
}

// Takes the next token off the front of text, so repeated calls work through a list.
void WBEMApi::NextParamToken(QString& text, QString& token)
{
    for (const QChar quote : {QLatin1Char('\''), QLatin1Char('"')}) {
        if (!text.startsWith(quote))
            continue;
        text.remove(0, 1);
        const int close = text.indexOf(quote);
        if (close >= 0) {
            // Separators inside quotes belong to the token. From 'a,b',c the token is a,b and text
            // becomes ,c with the separator still in front.
            token = text.left(close);
            text.remove(0, close + 1);
        }
        return;
    }
    // The end characters are tried in this order, not by position: a comma anywhere in the text
    // wins over a bracket that comes earlier.
    for (const QChar end : {QLatin1Char(','), QLatin1Char('}'), QLatin1Char(']')}) {
        const int at = text.indexOf(end);
        if (at >= 0) {
            token = text.left(at);
            text.remove(0, at + 1);
            return;
        }
    }
    token = text;
    text.clear();
}

namespace {

CimParamValue untyped(const QString& name, const QString& value)
{
    CimParamValue parameter;
    parameter.name = name;
    parameter.value = CimValue::fromString(value);
    parameter.isTyped = false;
    return parameter;
}

// The items of a quoted list as values of `type`; false when an item is not one.
bool typedItems(CIMType type, const QStringList& items, QStringList* texts, QList<CimObjectPath>* paths)
{
    // Scalar types fill texts and references fill paths, one entry per item. After false the lists
    // are partly filled and must be discarded.
    for (const QString& item : items) {
        bool ok = true;
        switch (type) {
        // The conversion checks the range, so "65536" fails here but passes as uint32. Writing the
        // number back normalises it: "007" becomes "7".
        case CIMTYPE_UINT16:
            *texts << QString::number(item.toUShort(&ok, 10));
            break;
        case CIMTYPE_UINT32:
            *texts << QString::number(item.toUInt(&ok, 10));
            break;
        case CIMTYPE_STRING:
            *texts << item;
            break;
        case CIMTYPE_DATETIME:
            ok = CimDateTime::isValid(item);
            *texts << item;
            break;
        case CIMTYPE_REFERENCE: {
            CimObjectPath path;
            ok = path.parse(item);
            *paths << path;
            break;
        }
        default:
            ok = false;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Reads one "name=value" text. A name such as Ids[uint16] asks for a typed value, with the items
// in single quotes; forms that do not fit fall back to an untyped string. Only an item that fails
// its type sets ok to false, and ok may be null.
CimParamValue WBEMApi::CreateParamValuePair(const QString& text, bool* ok)
{
    if (ok)
        *ok = true;
    QString name;
    QString value;
    if (!TokenizeParamValue(text, name, value)) {
        CimParamValue flag;
        flag.value = CimValue::fromBoolean(true);
        return flag;
    }
    if (!name.contains(QLatin1Char('[')))
        return untyped(name, value);
    // For Ids[uint16]='1','2' this gives "Ids" and "uint16]"; once the bracket is removed, the
    // type name is left.
    const QStringList parts = name.split(QLatin1Char('['), Qt::KeepEmptyParts);
    // Names and values keep every character: the request travels in UTF-8.
    const QString parameterName = parts.at(0).trimmed();
    QString typeName = parts.value(1);
    typeName.remove(QLatin1Char(']'));
    const CIMType type = GetCIMType(typeName.trimmed());
    const QString trimmed = value.trimmed();
    // The length test matters for a lone quote, which both starts and ends the text. The fallback
    // passes on the full name, brackets included.
    if (trimmed.size() < 2 || !trimmed.startsWith(QLatin1Char('\'')) || !trimmed.endsWith(QLatin1Char('\'')))
        return untyped(name, value);
    if (type != CIMTYPE_UINT16 && type != CIMTYPE_UINT32 && type != CIMTYPE_STRING && type != CIMTYPE_DATETIME
        && type != CIMTYPE_REFERENCE)
        return untyped(name, value);
    // Dropping the outer quotes leaves 1','2, which splits into 1 and 2. The separator must match
    // exactly: with a space after the comma, the text stays one item.
    const QStringList items = trimmed.mid(1, trimmed.size() - 2).split(QStringLiteral("','"), Qt::KeepEmptyParts);
    QStringList texts;
    QList<CimObjectPath> paths;
    if (!typedItems(type, items, &texts, &paths)) {
        // A number out of its type's range, or an unreadable date-time or reference, is refused
        // rather than sent as some other value.
        if (ok)
            *ok = false;
        return CimParamValue();
    }
    CimParamValue parameter;
    parameter.name = parameterName;
    parameter.isTyped = true;
    // The number of items decides: '1' is sent as a scalar, '1','2' as an array.
    const bool array = items.size() > 1;
    parameter.value = type == CIMTYPE_REFERENCE ? CimValue::fromReferences(paths, array)
                                                : CimValue::fromTexts(type, array, texts);
    return parameter;
}
