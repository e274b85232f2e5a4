#ifndef KYTESXI_CIMVALUE_H
#define KYTESXI_CIMVALUE_H

#include <QList>
#include <QString>
#include <QStringList>

#include "cimobjectpath.h"

// CIM data types; the numbers are the ones the WBEM request texts and result documents use.
enum CIMType : int {
    CIMTYPE_BOOLEAN = 0,
    CIMTYPE_UINT8 = 1,
    CIMTYPE_SINT8 = 2,
    CIMTYPE_UINT16 = 3,
    CIMTYPE_SINT16 = 4,
    CIMTYPE_UINT32 = 5,
    CIMTYPE_SINT32 = 6,
    CIMTYPE_UINT64 = 7,
    CIMTYPE_SINT64 = 8,
    CIMTYPE_REAL32 = 9,
    CIMTYPE_REAL64 = 10,
    CIMTYPE_CHAR16 = 11,
    CIMTYPE_STRING = 12,
    CIMTYPE_DATETIME = 13,
    CIMTYPE_REFERENCE = 14,
    CIMTYPE_OBJECT = 15,
    CIMTYPE_INSTANCE = 16
};

// CIM date-time text: a timestamp "yyyymmddhhmmss.mmmmmmsutc" (s is + or -) or an interval
// "ddddddddhhmmss.mmmmmm:000"; a digit may be "*" where the value is not significant.
class CimDateTime
{
public:
    CimDateTime() = default;
    // Checks the text; an unreadable one leaves the object null and answers false.
    bool parse(const QString& text);
    static bool isValid(const QString& text);
    bool isNull() const { return m_text.isEmpty(); }
    QString toString() const { return m_text; }
    bool operator==(const CimDateTime& other) const { return m_text == other.m_text; }

private:
    QString m_text;
};

// One CIM value: its type, whether it is an array, and its items. Scalars hold one item.
// Items keep their canonical text (decimal numbers, "TRUE"/"FALSE", date-time text); reference
// items are object paths. A null value has a type and no items.
class CimValue
{
public:
    CimValue() = default;
    // Null value of a type.
    explicit CimValue(CIMType type, bool isArray = false) : m_type(type), m_array(isArray) {}

    static CimValue fromBoolean(bool value);
    static CimValue fromUint16(quint16 value);
    static CimValue fromUint32(quint32 value);
    static CimValue fromString(const QString& value);
    static CimValue fromDateTime(const CimDateTime& value);
    static CimValue fromReference(const CimObjectPath& value);
    // A value of any type from its items as they travel in CIM-XML; null when `items` is empty
    // and `isArray` is false.
    static CimValue fromTexts(CIMType type, bool isArray, const QStringList& items);
    static CimValue fromReferences(const QList<CimObjectPath>& paths, bool isArray);

    CIMType type() const { return m_type; }
    bool isArray() const { return m_array; }
    bool isNull() const { return m_null; }
    int count() const;
    // Item texts (reference items as their path text).
    QStringList items() const;
    const QList<CimObjectPath>& references() const { return m_paths; }
    // A scalar boolean; false with `ok` false otherwise.
    bool toBoolean(bool* ok = nullptr) const;
    // The value as text: items separated by a blank; an empty text for null.
    QString toString() const;

    bool operator==(const CimValue& other) const;
    bool operator!=(const CimValue& other) const { return !(*this == other); }

private:
    CIMType m_type = CIMTYPE_STRING;
    bool m_array = false;
    bool m_null = true;
    QStringList m_items;
    QList<CimObjectPath> m_paths;
};

// CIM type names ("uint16", "string", ...), exactly as written; unknown names give no type.
QString cimTypeName(CIMType type);
bool cimTypeFromName(const QString& name, CIMType* type);

#endif
