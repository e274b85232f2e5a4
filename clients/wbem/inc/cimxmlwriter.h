#ifndef KYTESXI_CIMXMLWRITER_H
#define KYTESXI_CIMXMLWRITER_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "ciminstance.h"

// Which properties an operation asks for or a writer writes: a null list means all of them.
struct CimPropertyList {
    bool isNull = true;
    QStringList names;

    static CimPropertyList all() { return CimPropertyList(); }
    static CimPropertyList of(const QStringList& names)
    {
        CimPropertyList list;
        list.isNull = false;
        list.names = names;
        return list;
    }
    bool contains(const QString& name) const;
};

// CIM-XML text: the result fragments the WBEM client hands its callers and the request messages
// it sends. Fragments are appended to a byte buffer in UTF-8 with no declaration or separator.
// Used on any thread; holds no state.
class CimXmlWriter
{
public:
    // ---- result fragments ----
    static void appendLocalNameSpacePathElement(QByteArray& out, const QString& nameSpace);
    // LOCALINSTANCEPATH for a path with keys, LOCALCLASSPATH otherwise.
    static void appendLocalObjectPathElement(QByteArray& out, const CimObjectPath& path);
    static void appendInstanceNameElement(QByteArray& out, const CimObjectPath& path);
    static void appendClassNameElement(QByteArray& out, const QString& className);
    static void appendInstanceElement(QByteArray& out, const CimInstance& instance, bool includeQualifiers,
                                      bool includeClassOrigin, const CimPropertyList& properties);
    // A class as the server sent it.
    static void appendClassElement(QByteArray& out, const QByteArray& classXml);
    static void appendQualifierDeclElement(QByteArray& out, const QByteArray& declarationXml);
    static void appendObjectElement(QByteArray& out, const CimObject& object, bool includeQualifiers,
                                    bool includeClassOrigin, const CimPropertyList& properties);
    static void appendPropertyValueIParameter(QByteArray& out, const QString& name, const CimValue& value);
    static void appendReturnValueElement(QByteArray& out, const CimValue& value);
    static void appendParamValueElement(QByteArray& out, const CimParamValue& parameter);
    // VALUE, VALUE.ARRAY, VALUE.REFERENCE or VALUE.REFARRAY; nothing for a null value.
    static void appendValueElement(QByteArray& out, const CimValue& value);

    // ---- request messages ----
    // An intrinsic method call on a namespace; `parameters` are IPARAMVALUE elements.
    static QByteArray intrinsicRequest(const QString& method, const QString& nameSpace, const QByteArray& parameters);
    // An extrinsic method call on an instance or class.
    static QByteArray extrinsicRequest(const QString& method, const QString& nameSpace, const CimObjectPath& path,
                                       const QList<CimParamValue>& parameters);
    static void appendIParamClassName(QByteArray& out, const QString& name, const QString& className);
    static void appendIParamBoolean(QByteArray& out, const QString& name, bool value);
    static void appendIParamString(QByteArray& out, const QString& name, const QString& value);
    static void appendIParamPropertyList(QByteArray& out, const CimPropertyList& properties);
    static void appendIParamInstanceName(QByteArray& out, const QString& name, const CimObjectPath& path);
    // An object name: INSTANCENAME for a path with keys, CLASSNAME otherwise.
    static void appendIParamObjectName(QByteArray& out, const QString& name, const CimObjectPath& path);
    static void appendIParamNamedInstance(QByteArray& out, const QString& name, const CimInstance& instance);
    static void appendIParamRaw(QByteArray& out, const QString& name, const QByteArray& xml);

    // Text for element content and attribute values, UTF-8; tab, line feed and carriage return
    // as character references so that they arrive as they were.
    static QByteArray escape(const QString& text);
    // False when `text` holds a character that XML 1.0 cannot carry at all, not even as a
    // reference: a control character other than tab, line feed and carriage return, U+FFFE,
    // U+FFFF or half a surrogate pair. The byte form checks a finished UTF-8 message.
    static bool isXmlText(const QString& text);
    static bool isXmlText(const QByteArray& utf8);

private:
    CimXmlWriter() = delete;
};

#endif
