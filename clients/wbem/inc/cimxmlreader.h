#ifndef KYTESXI_CIMXMLREADER_H
#define KYTESXI_CIMXMLREADER_H

#include <QByteArray>
#include <QDomElement>
#include <QList>
#include <QString>

#include "ciminstance.h"

// Outcome of one CIM operation: the kind of failure, and for a CIM error the server's code
// (CIM_ERR_INVALID_NAMESPACE is 3) and description.
struct CimError {
    // Request: refused before anything was sent.
    enum Kind { None, Transport, Http, Protocol, Cim, Request };
    Kind kind = None;
    int code = 0;          // CIM status code, HTTP status or libcurl code by kind; 0 for Request
    QString description;

    bool isCimError() const { return kind == Cim; }
    QString toString() const;
};

// Reads CIM-XML answers of a WBEM server. Every function answers false (with `error` filled
// where it takes one) for an element that is not what the CIM-XML form allows; nothing throws.
class CimXmlReader
{
public:
    // The response to `method`: for an intrinsic call its IRETURNVALUE element (null when the
    // answer has none), for an extrinsic one its METHODRESPONSE element. A CIM ERROR in the
    // answer gives a Cim error.
    static bool readResponse(const QByteArray& body, const QString& method, bool intrinsic, QDomElement* result,
                             CimError* error);

    static bool readInstance(const QDomElement& element, CimInstance* instance);
    // INSTANCENAME, LOCALINSTANCEPATH, INSTANCEPATH, CLASSNAME, LOCALCLASSPATH or CLASSPATH;
    // `nameSpace` is taken when the element names none.
    static bool readObjectPath(const QDomElement& element, const QString& nameSpace, CimObjectPath* path);
    // LOCALNAMESPACEPATH or NAMESPACEPATH as "root/cimv2".
    static QString readNameSpacePath(const QDomElement& element);
    // The value inside `parent` (VALUE, VALUE.ARRAY, VALUE.REFERENCE, VALUE.REFARRAY child), of
    // type `type`; a parent without one gives a null value.
    static bool readValue(const QDomElement& parent, CIMType type, CimValue* value);
    static bool readParamValue(const QDomElement& element, CimParamValue* parameter);
    // An element as text, for classes and qualifier declarations handed on unread.
    static QByteArray elementText(const QDomElement& element);

private:
    CimXmlReader() = delete;
};

#endif
