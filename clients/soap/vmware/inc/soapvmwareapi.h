#ifndef KYTESXI_SOAPVMWAREAPI_H
#define KYTESXI_SOAPVMWAREAPI_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include "hostdata.h"

struct soap;
namespace dyvvim25Service {
class VimBindingProxy;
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

// Command record of one vim25 request. The caller creates, fills and owns it and keeps it alive
// until the facade's Close has completed, since the client keeps writing failures into an
// adopted record. The entries appended to `hosts` belong to the caller.
struct vmwCommonDataRecord {
    int command = 0;            // vmwCommand
    std::string patchLocation;  // VC_INSTALL_PATCH
    int errorCode = 0;          // written by the SOAP error conversion
    std::string errorText;      // written by the SOAP error conversion
    std::string taskResultText; // VC_INSTALL_PATCH
    bool noSigCheck = false;    // VC_INSTALL_PATCH
    std::string hostAddress;    // VC_REBOOT_HOST: IP address of the host to reboot
    bool useHostAddress = false; // VC_INSTALL_PATCH
    QList<hostData*> hosts;     // VC_GET_CIM_MANAGED_HOSTS: one entry appended per host
};

// Holds the service content of the latest RetrieveServiceContent; it lives in the client's SOAP
// context, like every decoded reply, until the client is destroyed.
struct vmwSoapVariables {
    dyvvim25Service::ns2__ServiceContent* serviceContent = nullptr; // not owned (SOAP context)
};

// Client of vCenter's vSphere Web Services API ("vim25", SOAP 1.1 under "/sdk" over HTTPS). Made
// and used on one connection worker's thread; every call blocks that thread for its network
// exchanges, each bounded by the connect, send and receive limits. Every command opens its own
// session (service content, then login); the session stays open for Close, except after a
// failure, when the client ends it at once.
class SoapVMwareApi : public QObject
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_SOAP_PORT = 443;
    // Limits of every SOAP call, in seconds (divided by the service's time scale).
    static constexpr int CONNECT_TIMEOUT_SECONDS = 30;
    static constexpr int SEND_TIMEOUT_SECONDS = 900;
    static constexpr int RECEIVE_TIMEOUT_SECONDS = 900;
    // Texts the SOAP error conversion leaves as last error message.
    static const char* const TEXT_CONNECTION_FAILED;
    static const char* const TEXT_UNABLE_TO_CONNECT;

    // `port` is kept for the callers' sake; requests go to the vCenter's fixed HTTPS port.
    SoapVMwareApi(QString host, const int& port, QObject* parent = nullptr);
    ~SoapVMwareApi() override;

    // Opens a session and nothing more (VC_LOGIN on the client's own record).
    int login(QString user, QString password);
    // Each runs the command that the caller put into the record's `command`.
    int getManagedHostList(QString user, QString password, void* record);
    int rebootHost(QString user, QString password, void* record);
    int getCIMServicesTicket(QString user, QString password, void* record);
    int sendMessage(void* record);
    // Ends the session with a logout; 0 unless the vCenter could not be reached for it.
    int Close();

    // Turns the failure the SOAP runtime left in `context` into a completion code, writes code
    // and text into the current command record and a short text into `text` when given.
    int convertSoapError(struct soap* context, QString* text);

    // Appends one line to the client's debug log; a line that cannot be written is dropped.
    static void writeDebugLog(QString text, QString file, QString line);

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
    int runCommand(vmwCommonDataRecord* record);
    int configureTls();
    int retrieveServiceContent();
    int openSession();
    // Failure path after Login: the session (and the view, when one was made) ends at once, so
    // no failed command leaves a session behind on vCenter.
    void endSessionAfterFailure(dyvvim25Service::ns2__ManagedObjectReference* view);
    int logout();
    int rebootHostByAddress(vmwCommonDataRecord* record);
    int listHosts(vmwCommonDataRecord* record);
    void readObjectContent(const dyvvim25Service::ns2__ObjectContent& content, vmwCommonDataRecord* record);
    // Reads profile UUID, uptime, OS version, build and API version (in this order) from a
    // host summary's inner XML into `texts`; leaves them as they were when it cannot be read.
    static void readSummary(const QString& summaryXml, const QString& hostName, QString texts[5]);
    void logFailure(const QString& operation);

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
    bool m_loggedIn = false;
};

#endif
