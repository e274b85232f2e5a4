#ifndef KYTESXI_WBEMAPI_H
#define KYTESXI_WBEMAPI_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "cimclient.h"
#include "ciminstance.h"
#include "cimxmlwriter.h"

class QDomDocument;

// WBEM (CIM-XML) client of one Napi::WBEM connection: small XML request documents name one
// action with its options; the client runs it as CIM operations against the server and keeps
// the answers as CIM-XML fragments and as the last instances, return value and output
// parameters. Created by the connection's worker and used only on the worker's thread.
class WBEMApi : public QObject
{
    Q_OBJECT
public:
    // Result codes, in the library's completion-code numbering.
    enum ResultCode {
        WBEM_READ_COMPLETE = 2000,
        WBEM_READ_MALFORMED = 2001,
        WBEM_NOT_READY = 2002,          // not connected, or the request document was malformed
        WBEM_NO_PROBE_REACHED = 2003,
        WBEM_CONNECT_FAILED = 2004,
        WBEM_CONNECTED = 2005,
        WBEM_VALUE_MISSING = 2006,
        WBEM_PROBE_ALL = 2007,
        WBEM_CLASS_CHECK_FAILED = 2008,
        WBEM_NOT_ROOT = 2009,
        WBEM_NO_SETTINGS = 2010,
        WBEM_ALREADY_CONNECTED = 2011,
        WBEM_NO_HOST = 2012,
        WBEM_CANNOT_CONNECT = 2013,     // already connected, or user or password empty
        WBEM_PROBE_TLS_BOTH = 2014,
        WBEM_PROBE_TLS_5989 = 2015,
        WBEM_PROBE_TLS_5988 = 2016,
        WBEM_PROBE_PLAIN_ONLY = 2017,
        WBEM_NOT_SUPPORTED = 2018,
        WBEM_CIM_FAILED = 2019,
        WBEM_STATISTICS_NOT_SET = 2020, // also the worker's code for a request that is not XML
        WBEM_ACTION_DONE = 2021
    };

    // What ReadDMTFData renders.
    enum RequestType { PROPERTY_DATA = 0, METHOD_OUTPUT_DATA = 2 };

    static constexpr unsigned DEFAULT_PORT = 5989;
    static constexpr int DEFAULT_TIMEOUT_S = 240;
    // Most extra runs a request's repeat value asks for.
    static constexpr int MAX_REPEAT = 100;
    // Longest delay a request may ask for before its action, in seconds.
    static constexpr int MAX_DELAY_S = 300;
    // Most namespaces the namespace walk follows: a server cannot keep it going for ever.
    static constexpr int MAX_NAMESPACES = 1000;
    // ReadDMTFData without a buffer.
    static constexpr int READ_NO_BUFFER = 43;
    static constexpr int PROBE_TLS_PORT = 5989;
    static constexpr int PROBE_PLAIN_PORT = 5988;

    // The options of one request.
    struct Options {
        QString nameSpace = QStringLiteral("root/zelm");
        QString className;
        QString objectName = QStringLiteral("unknown");
        QString actionName = QStringLiteral("unknown");
        bool deepInheritance = false;
        bool localOnly = true;
        bool includeQualifiers = true;
        bool includeClassOrigin = false;
        CimObjectPath objectPath;
        CimValue propertyValue;
        QString qualifierName;
        QByteArray qualifierDeclaration;
        QString propertyName;
        CimPropertyList propertyList;
        QString assocClass;
        QString resultClass;
        QString role;
        QString resultRole;
        QString methodName = QStringLiteral("unknown");
        unsigned instanceId = 0;
        QList<CimParamValue> inputParameters; // kept by Clear()
        int delay = 0;
        unsigned traceLevel = 0;
        int repeat = 0;
        int instanceNumber = 0;
        QString queryLanguage = QStringLiteral("WQL");
        QString query;
        bool interactive = false;
        bool summary = false;
        bool time = false;
        int count = 0;
        QByteArray resultBuffer;
        int actionCode = 0; // kept by Clear(); 0 until the first action ran

        Options();
        // Every default but the input parameters and the action code; the result buffer emptied.
        void Clear();
    };

    struct Action {
        int code;
        const char* name;
    };
    static const QList<Action>& ActionsList();

    explicit WBEMApi(QObject* parent = nullptr);
    ~WBEMApi() override;

    // ---- connection ----
    void SetHost(QString host, unsigned int port);
    void SetUserCredentials(QString user, QString password);
    // 2005, 2004, 2012 or 2013. `trustStore` is a CA file trusted besides the system store;
    // `randomFile` is kept only (the TLS library seeds itself).
    [[nodiscard]] int ConnectToWBEMServer(QString trustStore, QString randomFile);
    bool DisconnectWBEMServer();
    // Probes TLS on 5989 and 5988 with the credentials and plain HTTP on 5988 without them, then
    // checks the class; 2003, 2007 to 2011, 2014 to 2017.
    [[nodiscard]] int EvaluateHostAndCredentials(QString nameSpace, QString className);
    bool isConnected() const { return m_connected; }

    // ---- requests ----
    [[nodiscard]] int InvokeAction(QDomDocument& request);
    void InitBeforeAction();
    [[nodiscard]] int ParseInputXML(QDomDocument& request);

    // ---- results ----
    QByteArray ReadDMTFxml() const;
    [[nodiscard]] int ReadDMTFData(RequestType type, QString filter, QByteArray* out);

    // ---- parameter texts and type names ----
    // `ok` becomes false for a value that cannot be what its type says (a number out of range
    // or not a number, an unreadable date-time or reference).
    static CimParamValue CreateParamValuePair(const QString& text, bool* ok = nullptr);
    static bool TokenizeParamValue(const QString& text, QString& name, QString& value);
    static bool TokenPair(const QString& text, QString& name, QString& value);
    static QStringList Tokenize(const QString& text, QChar separator);
    static void NextParamToken(QString& text, QString& token);
    static CIMType GetCIMType(QString name);
    static QString GetCIMType(CIMType type);
    static QString GetCIMPropertyType(const CimProperty& property);
    static QString BuildPropertyListString(const CimPropertyList& list);

    // ---- action handlers: 0 when the operation completed, 2019 when it failed ----
    int EnumerateInstanceNames();
    int EnumerateAllInstanceNames();
    int EnumerateInstances();
    int EnumerateClassNames();
    int EnumerateClasses();
    int GetClass();
    int GetInstance();
    int DeleteClass();
    int GetProperty();
    int SetProperty();
    int GetQualifier();
    int SetQualifier();
    int EnumerateQualifiers();
    int DeleteQualifier();
    int Associators();
    int AssociatorNames();
    int References();
    int ReferenceNames();
    int InvokeMethod();
    int ExecuteQuery();
    int EnumerateNamespaces_Namespace();
    // 2021 when the switch reads back as `gather`, 2020 when it reads back otherwise, 2019 when
    // the object manager cannot be read or changed.
    int SetObjectManagerStatistics(bool gather);
    int DeleteInstance();
    int CreateInstance();

    enum class Selection { Found, None, Failed };
    Selection SelectInstance(const QString& className, CimObjectPath& path);
    Selection ConditionalSelectInstance(CimObjectPath& path);
    void DisplaySummary(unsigned int resultCount, const QString& description, const QString& className);

    // ---- state, for the worker and tests ----
    const Options& options() const { return m_options; }
    const QList<CimInstance>& instances() const { return m_instances; }
    const CimValue& returnValue() const { return m_returnValue; }
    const QList<CimParamValue>& outputParameters() const { return m_outputParameters; }
    CimClient& cimClient() { return m_client; }

private:
    int runAction(int code);
    // The result of a handler's CIM operation: 0, or 2019 with the failure logged.
    int operationResult(bool done, const char* operation);
    // The path an instance or association action works on: the object name, with an instance
    // selected for it (always for a path without keys, or only when interactive). False with
    // the code the action ends with when there is none.
    bool targetPath(bool conditional, CimObjectPath& path, int& rc);
    int runAssociation(int code);
    // An association action: the path chosen, `run` on it, each result written.
    template <typename Result, typename Operation>
    int associationAction(const char* operation, const char* description, Operation run);
    void appendResult(const CimObject& object);
    void appendResult(const CimObjectPath& name);
    QByteArray propertyDataDocument(const QString& filter) const;
    QByteArray methodOutputDocument(const QString& filter) const;

    Q_DISABLE_COPY(WBEMApi)

    QString m_host;
    QString m_user;
    QString m_password;
    unsigned int m_port = DEFAULT_PORT;
    bool m_connected = false;
    const bool m_tls = true; // never changed: credentials only ever travel over TLS
    CimClient m_client;
    int m_timeout = DEFAULT_TIMEOUT_S;
    QString m_trustStore;
    QString m_randomFile;
    Options m_options;
    QList<CimInstance> m_instances;
    CimValue m_returnValue;
    QList<CimParamValue> m_outputParameters;
};

#endif
