/*
 * Holds typed CIM values as text, along with the type-name table and the datetime format check.
 * The from...() factories all end in fromTexts() or fromReferences(), which apply the same rules
 * for null, scalar and array. References are stored as paths in m_paths and other types as strings
 * in m_items; count() and items() hide that difference from callers.
 */
#include "cimvalue.h"

namespace {

// The position in this table is the numeric value of the CIMType, cast in both directions below,
// so the order must match the enum.
const char* const kTypeNames[] = {"boolean", "uint8",  "sint8",  "uint16", "sint16",  "uint32",   "sint32",   "uint64",
                                  "sint64",  "real32", "real64", "char16", "string", "datetime", "reference"};
constexpr int kNamedTypes = int(sizeof(kTypeNames) / sizeof(kTypeNames[0]));

bool isDigitOrStar(QChar c)
{
    return c.isDigit() || c == QLatin1Char('*');
}

} // namespace

// A type outside the table gives a null string.
QString cimTypeName(CIMType type)
{
    const int index = int(type);
    if (index < 0 || index >= kNamedTypes)
        return QString();
    return QString::fromLatin1(kTypeNames[index]);
}

// The match is case-sensitive. type may be null when only the check is wanted, and it stays
// untouched if the name is unknown.
bool cimTypeFromName(const QString& name, CIMType* type)
{
    for (int i = 0; i < kNamedTypes; ++i) {
        if (name == QLatin1String(kTypeNames[i])) {
            if (type)
                *type = CIMType(i);
            return true;
        }
    }
    return false;
}

// ---- CimDateTime ----

bool CimDateTime::isValid(const QString& text)
{
    // Layout: 14 digits or stars, a dot, 6 more, then a sign and 3 digits, 25 characters in all.
    // For example, "00000001120000.000000:000" passes as an interval. Only the layout is checked,
    // not the range of each field. The length test comes first because the code below indexes
    // fixed positions.
    if (text.size() != 25)
        return false;
    for (int i = 0; i < 21; ++i) {
        if (i == 14)
            continue;
        if (!isDigitOrStar(text.at(i)))
            return false;
    }
    if (text.at(14) != QLatin1Char('.'))
        return false;
    const QChar sign = text.at(21);
    // A colon marks an interval, which has no UTC offset and so must end in 000.
    if (sign == QLatin1Char(':'))
        return text.midRef(22) == QLatin1String("000");
    if (sign != QLatin1Char('+') && sign != QLatin1Char('-'))
        return false;
    for (int i = 22; i < 25; ++i) {
        if (!text.at(i).isDigit())
            return false;
    }
    return true;
}

// On failure the previously stored text is kept.
bool CimDateTime::parse(const QString& text)
{
    if (!isValid(text))
        return false;
    m_text = text;
    return true;
}

// ---- CimValue ----

CimValue CimValue::fromBoolean(bool value)
{
    return fromTexts(CIMTYPE_BOOLEAN, false, {value ? QStringLiteral("TRUE") : QStringLiteral("FALSE")});
}

CimValue CimValue::fromUint16(quint16 value)
{
    return fromTexts(CIMTYPE_UINT16, false, {QString::number(value)});
}

CimValue CimValue::fromUint32(quint32 value)
{
    return fromTexts(CIMTYPE_UINT32, false, {QString::number(value)});
}

CimValue CimValue::fromString(const QString& value)
{
    return fromTexts(CIMTYPE_STRING, false, {value});
}

CimValue CimValue::fromDateTime(const CimDateTime& value)
{
    return fromTexts(CIMTYPE_DATETIME, false, {value.toString()});
}

CimValue CimValue::fromReference(const CimObjectPath& value)
{
    return fromReferences({value}, false);
}

// A scalar without items returns before m_null is cleared, whereas an empty array is a real value
// with no elements.
CimValue CimValue::fromTexts(CIMType type, bool isArray, const QStringList& items)
{
    CimValue value(type, isArray);
    if (!isArray && items.isEmpty())
        return value;
    value.m_null = false;
    for (const QString& item : items) {
        // Normalised because toBoolean() compares with exactly "TRUE"; " true " is stored as
        // "TRUE".
        if (type == CIMTYPE_BOOLEAN)
            value.m_items << item.trimmed().toUpper();
        else
            value.m_items << item;
    }
    // A scalar keeps the first item and drops the rest.
    if (!isArray)
        value.m_items = value.m_items.mid(0, 1);
    return value;
}

CimValue CimValue::fromReferences(const QList<CimObjectPath>& paths, bool isArray)
{
    CimValue value(CIMTYPE_REFERENCE, isArray);
    if (!isArray && paths.isEmpty())
        return value;
    value.m_null = false;
    value.m_paths = isArray ? paths : paths.mid(0, 1);
    return value;
}

int CimValue::count() const
{
    return m_type == CIMTYPE_REFERENCE ? m_paths.size() : m_items.size();
}

QStringList CimValue::items() const
{
    if (m_type != CIMTYPE_REFERENCE)
        return m_items;
    QStringList texts;
    for (const CimObjectPath& path : m_paths)
        texts << path.toString();
    return texts;
}

// A false result alone is ambiguous: ok tells a stored FALSE from a value that is null, an array
// or of another type. ok may be null.
bool CimValue::toBoolean(bool* ok) const
{
    const bool usable = m_type == CIMTYPE_BOOLEAN && !m_array && !m_null && m_items.size() == 1;
    if (ok)
        *ok = usable;
    return usable && m_items.first() == QLatin1String("TRUE");
}

QString CimValue::toString() const
{
    return items().join(QLatin1Char(' '));
}

// Both stores can be compared whatever the type. Items must match exactly and in order, while
// paths follow the looser rules of CimObjectPath.
bool CimValue::operator==(const CimValue& other) const
{
    return m_type == other.m_type && m_array == other.m_array && m_null == other.m_null && m_items == other.m_items
        && m_paths == other.m_paths;
}
