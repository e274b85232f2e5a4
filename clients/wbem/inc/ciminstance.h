#ifndef KYTESXI_CIMINSTANCE_H
#define KYTESXI_CIMINSTANCE_H

#include <QList>
#include <QString>

#include "cimobjectpath.h"
#include "cimvalue.h"

// One property of an instance: its name, its typed value and the class that declares it.
struct CimProperty {
    QString name;
    CimValue value;
    QString classOrigin;
    bool propagated = false;
};

// An instance as a WBEM server sends it: class name, path (when the answer carried one) and the
// properties in the server's order.
class CimInstance
{
public:
    CimInstance() = default;
    explicit CimInstance(const QString& className) : m_className(className) {}

    QString className() const { return m_className; }
    void setClassName(const QString& name) { m_className = name; }
    const CimObjectPath& path() const { return m_path; }
    void setPath(const CimObjectPath& path) { m_path = path; }

    const QList<CimProperty>& properties() const { return m_properties; }
    void addProperty(const CimProperty& property) { m_properties.append(property); }
    // Position of a property (name compared without letter case), -1 when absent.
    int findProperty(const QString& name) const;
    // Replaces the value of a present property; false when it is absent.
    bool setPropertyValue(const QString& name, const CimValue& value);

private:
    QString m_className;
    CimObjectPath m_path;
    QList<CimProperty> m_properties;
};

// A parameter of a method call. `isTyped` says whether its type travels with it.
struct CimParamValue {
    QString name;
    CimValue value;
    bool isTyped = true;
};

// What associators, references and queries answer: an instance, or a class kept as the CIM-XML
// text the server sent (classes are handed on, never looked into).
struct CimObject {
    bool isInstance = true;
    CimInstance instance;
    QByteArray classXml;
    CimObjectPath path;
};

#endif
