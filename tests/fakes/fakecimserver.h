#ifndef KYTESXI_FAKECIMSERVER_H
#define KYTESXI_FAKECIMSERVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "fakehttpserver.h"

class QDomElement;
struct CFakeCimState;

// One CIM operation as the fake received it.
struct CFakeCimCall {
    QString method;        // the CIMMethod header
    QString nameSpace;     // namespace of the call
    QByteArray body;       // the whole request message
    bool authorized = false;
    QByteArray authorization; // the Authorization header as received (tests check it never goes in clear)
    bool tls = false;
    QString violation;     // why the request broke the CIM-XML DTD's rules (empty: it kept them)
};

// Loopback stand-in for a WBEM server's CIM-XML endpoint ("POST /cimom", HTTPS with the CFakeTls
// certificate by default) on the HTTP fake. Its namespaces, classes, instances, qualifier
// declarations and method answers come from a model file (tests/fixtures/wbem/*.xml): a MODEL
// root holding NAMESPACE elements (attribute NAME) with CLASS, VALUE.NAMEDINSTANCE,
// QUALIFIER.DECLARATION and METHOD elements (attributes CLASS and NAME; its children are the
// METHODRESPONSE's). It answers EnumerateClassNames, EnumerateClasses, GetClass,
// EnumerateInstanceNames, EnumerateInstances (with property lists), GetInstance, ModifyInstance
// (which changes the model), GetQualifier, EnumerateQualifiers and extrinsic method calls; other
// operations answer CIM_ERR_NOT_SUPPORTED. A NAMESPACE with QUALIFIERS="invalid-namespace" answers
// its qualifier operations with CIM_ERR_INVALID_NAMESPACE; every namespace lists its child
// namespaces as instances of __Namespace (none unless the model has some). An unknown namespace
// answers CIM_ERR_INVALID_NAMESPACE.
// Requests need Basic credentials when some are set (401 otherwise). Every request is held
// against the CIM-XML DTD's rules for the elements a client sends (content models, required and
// enumerated attributes, CIM names, XML 1.0 characters) and its CIMMethod header against the call
// it names, as a validating server does: a request that breaks them is answered 400 with the
// CIMError header "request-not-valid" (or "header-mismatch") and the reason is kept with the
// call. Key bindings match whichever path form a reference key arrives in. Usable from any
// thread; serves on its own thread, since the WBEM client blocks.
class CFakeCimServer
{
public:
    static constexpr int CIM_ERR_FAILED = 1;
    static constexpr int CIM_ERR_INVALID_NAMESPACE = 3;
    static constexpr int CIM_ERR_INVALID_PARAMETER = 4;
    static constexpr int CIM_ERR_INVALID_CLASS = 5;
    static constexpr int CIM_ERR_NOT_FOUND = 6;
    static constexpr int CIM_ERR_NOT_SUPPORTED = 7;
    static constexpr int CIM_ERR_METHOD_NOT_FOUND = 17;

    // What the DTD's rules hold against an element and everything inside it; empty when it
    // keeps them. The fragment form reads a run of elements without a root, as a WBEM client's
    // result buffer holds them.
    static QString dtdViolation(const QDomElement& element);
    static QString fragmentViolation(const QByteArray& fragments);

    explicit CFakeCimServer(CFakeHttpServer::ThreadMode mode = CFakeHttpServer::OwnThread);
    ~CFakeCimServer();

    bool start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0, bool tls = true);
    CFakeHttpServer& http() { return m_server; }
    quint16 port() const { return m_server.port(); }

    // Replaces the model by the file's; false with `error` when it cannot be read.
    bool loadModel(const QString& path, QString* error = nullptr);
    void setCredentials(const QString& user, const QString& password);

    // ---- faults ----
    // `method` answers a CIM ERROR with `code` from now on (0 clears it).
    void failMethod(const QString& method, int code, const QString& description = QStringLiteral("injected"));
    // ModifyInstance answers success and changes nothing.
    void ignoreModifications(bool ignore);
    // Answers with this body, status 200, whatever was asked (empty clears it).
    void setRawAnswer(const QByteArray& body);

    // ---- what happened ----
    QList<CFakeCimCall> calls() const;
    // Why each refused request broke the DTD's rules, in order (empty: none was refused).
    QStringList violations() const;
    QStringList methods() const;
    void clearCalls();
    // The value text of a property of the model's instance (first of its class in `nameSpace`).
    QString propertyValue(const QString& nameSpace, const QString& className, const QString& property) const;

private:
    CFakeCimServer(const CFakeCimServer&) = delete;
    CFakeCimServer& operator=(const CFakeCimServer&) = delete;

    CFakeHttpServer m_server;
    QSharedPointer<CFakeCimState> m_state;
};

#endif
