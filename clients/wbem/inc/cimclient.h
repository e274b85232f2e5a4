#ifndef KYTESXI_CIMCLIENT_H
#define KYTESXI_CIMCLIENT_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "ciminstance.h"
#include "curltruststore.h"
#include "cimxmlreader.h"
#include "cimxmlwriter.h"

class QDomElement;

// CIM-XML operations over HTTP(S) with libcurl: one POST to "/cimom" per operation, HTTP/1.1,
// Basic authentication, no proxy. TLS peers are verified (system store, KYTESXI_CA_FILE and the
// connection's own CA file; host name checked) unless KYTESXI_TLS_INSECURE=1; plain HTTP is only
// ever used without credentials. Every operation answers true or false; lastError() says why it
// failed. Used on one thread at a time.
class CimClient
{
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 240000;
    static constexpr int CONNECT_TIMEOUT_S = 30;
    // Most bytes of an answer; a longer one fails.
    static constexpr qint64 MAX_ANSWER_BYTES = 64 * 1024 * 1024;
    // Namespace of the server's own classes (object manager, namespaces).
    static const char* const INTEROP_NAMESPACE;

    CimClient();
    ~CimClient();

    // Bound of one operation, in milliseconds before time scaling.
    void setTimeout(int milliseconds) { m_timeoutMs = milliseconds; }
    int timeout() const { return m_timeoutMs; }
    // A CA file trusted besides the system store (empty: none).
    void setTrustStore(const QString& caFile) { m_trustStore = caFile; }

    // Keeps the endpoint and credentials and checks them with one harmless request: any CIM-XML
    // answer, a CIM error included, shows the endpoint and the login good.
    [[nodiscard]] bool connect(const QString& host, unsigned port, bool https, const QString& user,
                               const QString& password);
    // One request to an endpoint without keeping it; `user` empty sends no credentials, and an
    // answer of any HTTP status counts as reached.
    [[nodiscard]] bool probe(const QString& host, unsigned port, bool https, const QString& user,
                             const QString& password);
    void disconnect();
    bool isConnected() const { return m_connected; }
    const CimError& lastError() const { return m_error; }

    // ---- operations (argument order of the CIM operations) ----
    bool enumerateInstanceNames(const QString& ns, const QString& className, QList<CimObjectPath>* names);
    bool enumerateInstances(const QString& ns, const QString& className, bool deepInheritance, bool localOnly,
                            bool includeQualifiers, bool includeClassOrigin, const CimPropertyList& properties,
                            QList<CimInstance>* instances);
    bool enumerateClassNames(const QString& ns, const QString& className, bool deepInheritance, QStringList* names);
    bool enumerateClasses(const QString& ns, const QString& className, bool deepInheritance, bool localOnly,
                          bool includeQualifiers, bool includeClassOrigin, QList<QByteArray>* classes);
    bool getClass(const QString& ns, const QString& className, bool localOnly, bool includeQualifiers,
                  bool includeClassOrigin, const CimPropertyList& properties, QByteArray* classXml);
    bool getInstance(const QString& ns, const CimObjectPath& path, bool localOnly, bool includeQualifiers,
                     bool includeClassOrigin, const CimPropertyList& properties, CimInstance* instance);
    bool modifyInstance(const QString& ns, const CimInstance& instance, bool includeQualifiers,
                        const CimPropertyList& properties);
    bool deleteInstance(const QString& ns, const CimObjectPath& path);
    bool deleteClass(const QString& ns, const QString& className);
    bool getProperty(const QString& ns, const CimObjectPath& path, const QString& name, CimValue* value);
    bool setProperty(const QString& ns, const CimObjectPath& path, const QString& name, const CimValue& value);
    bool getQualifier(const QString& ns, const QString& name, QByteArray* declarationXml);
    bool setQualifier(const QString& ns, const QByteArray& declarationXml);
    bool enumerateQualifiers(const QString& ns, QList<QByteArray>* declarations);
    bool deleteQualifier(const QString& ns, const QString& name);
    bool associators(const QString& ns, const CimObjectPath& path, const QString& assocClass,
                     const QString& resultClass, const QString& role, const QString& resultRole,
                     bool includeQualifiers, bool includeClassOrigin, const CimPropertyList& properties,
                     QList<CimObject>* objects);
    bool associatorNames(const QString& ns, const CimObjectPath& path, const QString& assocClass,
                         const QString& resultClass, const QString& role, const QString& resultRole,
                         QList<CimObjectPath>* names);
    bool references(const QString& ns, const CimObjectPath& path, const QString& resultClass, const QString& role,
                    bool includeQualifiers, bool includeClassOrigin, const CimPropertyList& properties,
                    QList<CimObject>* objects);
    bool referenceNames(const QString& ns, const CimObjectPath& path, const QString& resultClass,
                        const QString& role, QList<CimObjectPath>* names);
    bool invokeMethod(const QString& ns, const CimObjectPath& path, const QString& method,
                      const QList<CimParamValue>& in, CimValue* returnValue, QList<CimParamValue>* out);
    bool execQuery(const QString& ns, const QString& language, const QString& query, QList<CimObject>* objects);

private:
    struct Endpoint {
        QString host;
        unsigned port = 0;
        bool https = true;
        QString user;
        QString password;
    };

    // Sends one message and reads the answer to `method` into `result`.
    bool call(const Endpoint& endpoint, const QString& method, bool intrinsic, const QString& objectHeader,
              const QByteArray& body, QDomElement* result);
    bool intrinsic(const QString& method, const QString& ns, const QByteArray& parameters, QDomElement* result);
    // One POST; false for a transport failure. `status` gets the HTTP status.
    bool post(const Endpoint& endpoint, const QString& method, const QString& objectHeader, const QByteArray& body,
              long* status, QByteArray* answer, QByteArray* headers);
    bool failed(CimError::Kind kind, int code, const QString& description);
    bool readObjects(const QDomElement& result, const QString& ns, QList<CimObject>* objects);
    bool readNames(const QDomElement& result, const QString& ns, QList<CimObjectPath>* names);

    CimClient(const CimClient&) = delete;
    CimClient& operator=(const CimClient&) = delete;

    Endpoint m_endpoint;
    bool m_connected = false;
    int m_timeoutMs = DEFAULT_TIMEOUT_MS;
    QString m_trustStore;
    CimError m_error;
    CurlTrustStore m_trust;  // trust of the running request
};

#endif
