#ifndef KYTESXI_SOAPVMWAREAPI_H
#define KYTESXI_SOAPVMWAREAPI_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostdata.h"
#include "hostlookup.h"
#include "servicestop.h"

struct soap;
namespace dyvvim25Service {
class VimBindingProxy;
class xsd__anyType;
class ns2__ObjectContent;
class ns2__ServiceContent;
class ns2__ManagedObjectReference;
} // namespace dyvvim25Service

// What the vCenter interface asks of the vim25 client.
enum vmwCommand {
    VC_LOGIN = 2,
    VC_INSTALL_PATCH = 4,
    VC_GET_CIM_SERVICES_TICKET = 5,
    VC_GET_CIM_MANAGED_HOSTS = 6,
    VC_REBOOT_HOST = 7
};

// Command record of one vim25 request. The caller creates, fills and owns it. Through the
// connection facade the client works on a copy that is handed back when the request completes,
// so the record is needed only until then; a client used directly keeps writing failures into
// the record of its last host inventory, which must live as long as the client. `hosts` holds
// values: the list goes to the caller with the record and needs no freeing.
struct vmwCommonDataRecord {
    int command = 0;            // vmwCommand
    std::string patchLocation;  // VC_INSTALL_PATCH
    int errorCode = 0;          // written by the SOAP error conversion
    std::string errorText;      // written by the SOAP error conversion
    std::string taskResultText; // VC_INSTALL_PATCH
    bool noSigCheck = false;    // VC_INSTALL_PATCH
    std::string hostAddress;    // VC_REBOOT_HOST: IP address of the host to reboot; VC_INSTALL_PATCH: the host to patch
    bool useHostAddress = false; // VC_INSTALL_PATCH: find the host by hostAddress, not by the client's host
    // VC_REBOOT_HOST: when set, the host is found by this hardware UUID instead of hostAddress,
    // and is rebooted only when vCenter names it hostName (UTF-8, as the inventory listed it).
    std::string hostUuid;
    std::string hostName;
    // VC_REBOOT_HOST: raised as its RebootHost_Task call begins. Until then nothing of the reboot
    // can have reached vCenter (finding the host and reading its name ask it nothing), so a
    // command cut before that call began was not asked. Shared by every copy of the record, so
    // the caller reads it while the command still runs: once the command has been cancelled, a
    // mark the caller finds lowered stays so, and no RebootHost_Task goes out.
    std::shared_ptr<std::atomic<bool>> rebootCallBegun = std::make_shared<std::atomic<bool>>(false);
    HostDataList hosts;         // VC_GET_CIM_MANAGED_HOSTS: one entry appended per host
    // VC_GET_CIM_MANAGED_HOSTS: objects of the answer that were left out (no name), so the list
    // is not the whole inventory.
    int hostsLeftOut = 0;
};

// Holds the service content of the latest RetrieveServiceContent; it lives in the client's SOAP
// context, like every decoded reply, until the client is destroyed.
struct vmwSoapVariables {
    dyvvim25Service::ns2__ServiceContent* serviceContent = nullptr; // not owned (SOAP context)
};

// Client of vCenter's vSphere Web Services API ("vim25", SOAP 1.1 under "/sdk" over HTTPS). Made
// and used on one connection worker's thread; every call blocks that thread for its network
// exchanges, each bounded by the connect, send and receive limits and the whole call by its
// total limit. A cancel flag, set from any thread, ends the running call in any phase (while it
// connects, in its TLS handshake, while it waits for vCenter) and refuses the calls after it.
// Every command opens its own session (service content, then login) unless one is open already,
// which it goes on in: a login followed by commands through sendMessage costs one session. The
// session stays open for Close, except after a failure, when the client ends it at once; a
// cancelled call and a client destroyed with a session open still log out, under a short limit
// of their own. Text goes both ways as UTF-8.
class SoapVMwareApi : public QObject
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_SOAP_PORT = 443;
    // Limits of every SOAP call, in seconds (divided by the service's time scale).
    static constexpr int CONNECT_TIMEOUT_SECONDS = 30;
    static constexpr int SEND_TIMEOUT_SECONDS = 900;
    static constexpr int RECEIVE_TIMEOUT_SECONDS = 900;
    // Total limit of one SOAP call (connection, request and whole answer): twice the stall
    // limit, so that a slow but flowing answer is not cut, yet a trickle cannot last for ever.
    static constexpr int CALL_TIMEOUT_SECONDS = 2 * RECEIVE_TIMEOUT_SECONDS;
    // How often a call waiting for vCenter looks at the cancel flag.
    static constexpr int CANCEL_POLL_MS = 100;
    // Limit of the logout that still goes out after a cancel or from the destructor. Not scaled:
    // it must fit into the connection facade's own grace for a cancelled request (10 s), which
    // is not scaled either, and a fresh TLS connection needs a moment also in a sped-up run.
    static constexpr int FAREWELL_LOGOUT_MS = 5000;
    // How long a patch installation's task may run before the client gives up on it (an install
    // takes minutes; one still running after an hour is taken as stuck), and the pauses between
    // two looks at it: short at first, so a quick task is seen at once, then growing to the
    // longest pause. All divided by the service's time scale.
    static constexpr int TASK_WAIT_SECONDS = 3600;
    static constexpr int TASK_FIRST_POLL_MS = 100;
    static constexpr int TASK_LONGEST_POLL_MS = 5000;
    // Completion codes of a patch installation besides success.
    static constexpr int PATCH_FAILED = 1012;
    static constexpr int PATCH_NO_PATCH_MANAGER = 1015;
    // The option that asks the host not to check the bundle's signature.
    static const char* const NO_SIG_CHECK_OPTION;
    // Texts the SOAP error conversion leaves as last error message.
    static const char* const TEXT_CONNECTION_FAILED;
    static const char* const TEXT_UNABLE_TO_CONNECT;
    static const char* const TEXT_ANSWER_REFUSED;
    static const char* const TEXT_CERTIFICATE_REFUSED;
    // The fault a connect ends with when the name of the endpoint was not looked up within the
    // connect limit: no connection either, but none asked of vCenter.
    static const char* const FAULT_LOOKUP_TIMED_OUT;

    // `port` is kept for the callers' sake; requests go to the vCenter's fixed HTTPS port.
    SoapVMwareApi(QString host, const int& port, QObject* parent = nullptr);
    ~SoapVMwareApi() override;

    // Opens a session and nothing more (VC_LOGIN on the client's own record).
    int login(QString user, QString password);
    // Each runs the command that the caller put into the record's `command`. A call whose
    // connection vCenter never took (its connect unanswered within the connect limit, or its TLS
    // handshake within the runtime's limit for it, the receive limit) ends with CE_NOT_TAKEN, also where that was the login's: nothing of it reached
    // vCenter. One whose name the resolver did not answer within the connect limit ends with
    // CE_NAME_NOT_LOOKED_UP: nothing of it left either. A reboot ends so when any of its calls met that, its own among them: it was not asked.
    // A reboot cancelled before its RebootHost_Task call began sends none (rebootCallBegun tells).
    int getManagedHostList(QString user, QString password, void* record);
    int rebootHost(QString user, QString password, void* record);
    int getCIMServicesTicket(QString user, QString password, void* record);
    int sendMessage(void* record);
    // Ends the session with a logout; 0 unless the vCenter could not be reached for it.
    int Close();

    // Patch installation (VC_INSTALL_PATCH) on the host that the current command record names:
    // its patch manager installs the bundle at `location` (the one vibUrls entry), without the
    // signature check when `noSigCheck` is set, and the task is followed to its end. Runs in the
    // session that is open, or opens one. 0 with the task's result in the record's
    // taskResultText; PATCH_FAILED when the task could not be started, failed or did not end in
    // time; PATCH_NO_PATCH_MANAGER when the host or its patch manager is not found; a session's
    // code when no session could be opened. The session is ended after any failure.
    [[nodiscard]] int installPatch(std::string location, bool noSigCheck);
    // Follows `task` until it ends or the task limit passes: 0 when it succeeded (its result
    // copied into the current record's taskResultText), PATCH_FAILED otherwise.
    [[nodiscard]] int getTaskResults(dyvvim25Service::ns2__ManagedObjectReference* task);
    // The patch manager of the host to patch; null when the host or the manager is not found.
    // The reference lives in the client's SOAP context.
    dyvvim25Service::ns2__ManagedObjectReference* getHostPatchManagerObjRef();
    // The host found by FindByIp: the record's hostAddress when useHostAddress is set, else the
    // client's own host; null when none is found.
    dyvvim25Service::ns2__ManagedObjectReference* getHostObj();

    // Limit of a patch task in milliseconds, shared by every client; 0 or less restores the
    // time-scaled TASK_WAIT_SECONDS. Tests shorten it.
    static int taskWaitLimitMs();
    static void setTaskWaitLimitMs(int milliseconds);

    // Turns the failure the SOAP runtime left in `context` into a completion code, writes code
    // and text into the current command record and a short text into `text` when given.
    int convertSoapError(struct soap* context, QString* text);

    // The texts a host summary gives, in the order of `texts` below.
    enum SummaryText { PROFILE_UUID = 0, UPTIME, OS_VERSION, BUILD, API_VERSION, SUMMARY_TEXTS };
    // Reads profile UUID, uptime, OS version, build and API version from a host summary's inner
    // XML into `texts`, in one pass without a tree. `scope` holds the namespace declarations in
    // scope at the summary's value element, as attribute text (` xmlns:p="uri"` ...), so its
    // prefixes mean what the server declared. False, with one line in the debug log and an
    // ERROR record in the service's log, when the summary is not well-formed XML or passes the
    // bounds of the service's XML trees (nesting depth, nodes); `texts` are then left as they
    // were.
    [[nodiscard]] static bool readSummary(const QString& summaryXml, const QString& scope, const QString& hostName,
                                          QString texts[SUMMARY_TEXTS]);

    // Appends one line to the client's debug log; a line that cannot be written is dropped.
    static void writeDebugLog(QString text, QString file, QString line);

    // A flag, owned by the caller and set from any thread, that cancels the running call and
    // every call after it while it stays set.
    void setAbortFlag(const std::atomic<bool>* flag) { mp_abort = flag; }
    // Total limit of each SOAP call in milliseconds; 0 or less restores the time-scaled
    // CALL_TIMEOUT_SECONDS. Tests shorten it.
    void setCallTimeLimitMs(int milliseconds);
    int callTimeLimitMs() const { return m_callTimeLimitMs; }

    QString getLastErrorMessage() const { return m_lastErrorMessage; }
    bool isLoggedIn() const { return m_loggedIn; }
    // Session-key and message calls of the connection worker's other SOAP clients: nothing here.
    QByteArray getMessage() { return QByteArray(); }
    QList<QByteArray> getMessages() { return QList<QByteArray>(); }
    QByteArray getCurrentSessionSecurityKeyToken() { return QByteArray(); }
    int setSessionSecurityKeyToken(QByteArray token);

    // "https://host" and its "/sdk" endpoint; empty when the host cannot be used.
    QString hostUrl() const { return m_hostUrl; }
    QString endpoint() const { return m_endpoint; }

private:
    // While one lives, the debug lines of its thread are held and written together when it
    // ends (or whenever kMostHeldBytes of them are held), in order, each with the time it was
    // written at: an inventory writes several lines per host, which cost more one by one than
    // the reading itself. The outermost one on a thread holds; inner ones do nothing.
    class HeldDebugLines
    {
    public:
        static constexpr int kMostHeldBytes = 1 << 20;
        HeldDebugLines();
        ~HeldDebugLines();

    private:
        Q_DISABLE_COPY(HeldDebugLines)
        QByteArray m_lines;
    };

    int runCommand(vmwCommonDataRecord* record);
    int configureTls();
    int retrieveServiceContent();
    int openSession();
    // Failure path after Login: the session (and the view, when one was made) ends at once, so
    // no failed command leaves a session behind on vCenter.
    void endSessionAfterFailure(dyvvim25Service::ns2__ManagedObjectReference* view);
    int logout();
    int rebootHostByAddress(vmwCommonDataRecord* record);
    // The host that FindByUuid finds for the record's hostUuid, when vCenter names it the
    // record's hostName; null otherwise (logged).
    dyvvim25Service::ns2__ManagedObjectReference* findHostByUuid(const vmwCommonDataRecord& record);
    // The "name" property of one host; false when it cannot be read.
    bool readHostName(dyvvim25Service::ns2__ManagedObjectReference* host, QString& name);
    // Logs out after a cancel or from the destructor: the cancel flag is set aside for this one
    // call, which runs under FAREWELL_LOGOUT_MS.
    void farewellLogout();
    int runPatchInstall(const std::string& location, bool noSigCheck);
    int listHosts(vmwCommonDataRecord* record);
    // `valueIndex` counts the property values of the answer in document order; it finds each
    // value's namespace scope.
    void readObjectContent(const dyvvim25Service::ns2__ObjectContent& content, vmwCommonDataRecord* record,
                           size_t& valueIndex);
    // A property value as text (built-in types), and the inner XML of a value of a type the
    // binding does not know.
    static QString propertyText(const dyvvim25Service::xsd__anyType* value);
    static QString propertyXml(const dyvvim25Service::xsd__anyType* value);
    // Cancelled by the caller, or cut by the service's stop, which sends vCenter nothing more.
    bool aborted() const { return (mp_abort && mp_abort->load(std::memory_order_relaxed)) || CServiceStop::hasBegun(); }
    // Whether the running call must be cut now: the farewell logout sets the caller's cancel
    // aside, never the stop.
    bool callCut() const { return m_farewell ? CServiceStop::hasBegun() : aborted(); }
    void logFailure(const QString& operation);
    // Whether the running call must end now (cancelled, or past its total limit); logs why once
    // per call.
    bool callMustEnd();

    // The runtime's connect, send and receive, wrapped so that each call starts its total
    // limit and the cancel flag is seen while vCenter keeps silent.
    static int openHook(struct soap* context, const char* endpoint, const char* host, int port);
    // The runtime's connect (TCP connection, then TLS handshake) waits inside the runtime, where
    // no hook sees the cancel flag: a watcher beside it shuts the socket being opened down once
    // the flag rises, which ends either wait at once.
    int openWatched(struct soap* context, const char* endpoint, const char* host, int port);
    // The connect of openWatched to a host given by name: the name is looked up on a look-up
    // thread the cancel walks away from, and each of its addresses is tried in turn.
    int openByAddress(struct soap* context, const char* endpoint, const char* host, int port);
    // The runtime's close of a socket, under the watcher's lock, so that the watcher never
    // reaches a descriptor that has been closed and may belong to another file by then.
    static int closeSocketHook(struct soap* context, int socket);
    static int sendHook(struct soap* context, const char* data, size_t length);
    static size_t receiveHook(struct soap* context, char* buffer, size_t length);
    // Whether a readable TLS connection has more for the runtime than the protocol's own records.
    static bool applicationDataReady(struct soap* context);
    // Called by the runtime for each element it starts to read; keeps the namespace declarations
    // in scope at every property value ("val") while m_collectScopes is set.
    static int elementBeginHook(struct soap* context, const char* tag);
    // One namespace declaration in scope, as the runtime holds it.
    struct ScopeEntry {
        const char* prefix;
        const char* uri;
    };

    Q_DISABLE_COPY(SoapVMwareApi)

    std::unique_ptr<dyvvim25Service::VimBindingProxy> mp_binding; // owned
    QByteArray m_endpointBytes; // NUL-terminated copy the binding points at
    QString m_host;             // as given
    QString m_hostUrl;
    QString m_endpoint;
    int m_port = DEFAULT_SOAP_PORT;
    std::string m_user;
    std::string m_password;
    QString m_lastErrorMessage;
    vmwCommonDataRecord m_defaultRecord;
    vmwCommonDataRecord* mp_currentRecord = nullptr; // not owned (m_defaultRecord or the caller's)
    vmwSoapVariables m_soapVariables;
    bool m_tlsConfigured = false;
    // Set by the TLS verification when it refused vCenter's certificate, read (and cleared) by
    // the error conversion of the call whose handshake failed.
    bool m_certificateRefused = false;
    bool m_loggedIn = false;
    const std::atomic<bool>* mp_abort = nullptr; // not owned
    int m_callTimeLimitMs = 0;
    QDeadlineTimer m_callDeadline{QDeadlineTimer::Forever};
    bool m_callEndLogged = false;
    bool m_farewell = false;      // the farewell logout runs: the cancel flag is set aside
    bool m_collectScopes = false; // the answer being read is an inventory's
    std::vector<QString> m_valueScopes; // per property value of that answer, in document order
    // The declarations (prefix, namespace; a null namespace for one the runtime names none
    // for) of the latest value, and their text.
    std::vector<std::pair<QByteArray, QByteArray>> m_scopeKey;
    QString m_scopeText;
    // The runtime's own callbacks, which the hooks pass on to.
    int (*mp_defaultOpen)(struct soap*, const char*, const char*, int) = nullptr;
    int (*mp_defaultCloseSocket)(struct soap*, int) = nullptr;
    // Taken by the connect's watcher while it looks at the runtime's socket, and by its close.
    std::mutex m_socketMutex;
    HostLookup m_lookup;
    // The name the TLS handshake presents (SNI) when vCenter is given by name and the runtime
    // connects to one of its addresses; read by the context's handshake callback.
    QByteArray m_serverName;
    int (*mp_defaultSend)(struct soap*, const char*, size_t) = nullptr;
    size_t (*mp_defaultReceive)(struct soap*, char*, size_t) = nullptr;
};

#endif
