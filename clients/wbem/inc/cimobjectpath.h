#ifndef KYTESXI_CIMOBJECTPATH_H
#define KYTESXI_CIMOBJECTPATH_H

#include <QList>
#include <QSharedPointer>
#include <QString>

// CIM names (classes, properties, methods): a letter or "_" first, then letters, digits and "_".
bool isLegalCimName(const QString& name);

class CimObjectPath;

// One key of an instance path; the kind says how the value travels ("string", "boolean",
// "numeric" as a KEYVALUE, "reference" as a VALUE.REFERENCE). A reference key keeps the path
// it names, so that it goes back to the server in the form the server sent; its value is that
// path's text form, for display.
struct CimKeyBinding {
    CimKeyBinding(const QString& keyName = QString(), const QString& keyValue = QString(),
                  const QString& keyKind = QStringLiteral("string"))
        : name(keyName), value(keyValue), kind(keyKind)
    {
    }

    QString name;
    QString value;
    QString kind;
    QSharedPointer<const CimObjectPath> reference; // set for kind "reference" only

    static CimKeyBinding fromReference(const QString& name, const CimObjectPath& path);
    bool isReference() const { return !reference.isNull(); }
    bool operator==(const CimKeyBinding& other) const;
};

// Path of a class or an instance: optional host and namespace, the class name and, for an
// instance, its key bindings. Text form: [//host/namespace:]Class[.key="value",key=5]; a quoted
// key value that reads as an instance path (class name and keys) is a reference to it.
class CimObjectPath
{
public:
    CimObjectPath() = default;
    CimObjectPath(const QString& nameSpace, const QString& className, const QList<CimKeyBinding>& keys = {})
        : m_nameSpace(nameSpace), m_className(className), m_keys(keys)
    {
    }

    // Reads the text form; an unreadable text (empty, illegal class name, broken key list)
    // leaves the path unchanged and answers false.
    bool parse(const QString& text);

    QString host() const { return m_host; }
    void setHost(const QString& host) { m_host = host; }
    QString nameSpace() const { return m_nameSpace; }
    void setNameSpace(const QString& nameSpace) { m_nameSpace = nameSpace; }
    QString className() const { return m_className; }
    void setClassName(const QString& name) { m_className = name; }
    const QList<CimKeyBinding>& keyBindings() const { return m_keys; }
    void setKeyBindings(const QList<CimKeyBinding>& keys) { m_keys = keys; }
    bool isNull() const { return m_className.isEmpty(); }

    QString toString() const;
    // Class names and key names compare without letter case, as CIM does.
    bool operator==(const CimObjectPath& other) const;
    bool operator!=(const CimObjectPath& other) const { return !(*this == other); }

private:
    QString m_host;
    QString m_nameSpace;
    QString m_className;
    QList<CimKeyBinding> m_keys;
};

#endif
