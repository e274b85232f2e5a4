#ifndef KYTESXI_SOAPTESKAPI_H
#define KYTESXI_SOAPTESKAPI_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <cstddef>
#include <string>

#include "connectionerror.h"
#include "teskrecords.h"

struct soap;
struct Namespace;

// The enclosure manager's namespace table (the fake of the tests answers with the same).
const struct Namespace* teskNamespaceTable();

// Client of the blade-enclosure manager's SOAP interface (connection type SOAP_ENCLOSURE).
// Lives on its connection worker's thread and is used there only, one command at a time.
//
// Transport: HTTPS with the peer verified like every TLS peer of the service (system store,
// KYTESXI_CA_FILE, host name or address checked; KYTESXI_TLS_INSECURE=1 switches it off). Plain
// HTTP (port 80) carries the log-in password, so it is refused unless KYTESXI_TESK_ALLOW_HTTP=1.
// Attachments in answers are written only into the folder given by setDownloadFolder, under
// their sanitised base name; without a folder they are refused.
//
// setParconCommand (code 65) sends the caller's command text to the partition controller as
// it stands: callers must never build it from outside data without quoting.
class SoapTeskApi : public QObject
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_SOAP_PORT = 443;
    static constexpr int RECEIVE_TIMEOUT_SECONDS = 900;
    static constexpr int SEND_TIMEOUT_SECONDS = 900;
    static constexpr int CONNECT_TIMEOUT_SECONDS = 30;
    // Result code the record gets when the enclosure manager stopped answering.
    static constexpr int RESULT_CONNECTION_TIMED_OUT = 1015;

    SoapTeskApi(QString host, const int& port, QObject* parent = nullptr);
    // Logs out a session that is still open, then releases the context.
    ~SoapTeskApi() override;

    [[nodiscard]] int login(QString user, QString password);
    [[nodiscard]] int logout();
    [[nodiscard]] int setHost(const QString& host, const int& port);
    [[nodiscard]] int setTempHost(const QString& host, const int& port);
    [[nodiscard]] int setSessionSecurityKeyToken(QByteArray key);
    QByteArray getCurrentSessionSecurityKeyToken() const { return m_sessionKey; }
    bool isLoggedIn() const { return m_loggedIn; }
    QString getLastErrorMessage() const { return m_lastErrorMessage; }
    QString getHostName() const { return m_endpoint; }
    int getPortNumber() const { return m_port; }

    // Folder where attachments of answers may be written; empty refuses them.
    void setDownloadFolder(const QString& folder) { m_downloadFolder = folder; }

    [[nodiscard]] int sendMessage(void* record);
    [[nodiscard]] int sendMessages(QList<QByteArray> messages);
    QByteArray getMessage() { return QByteArray(); }
    QList<QByteArray> getMessages() { return QList<QByteArray>(); }
    [[nodiscard]] int readSoapData(int code, void* record);
    // Maps the context's failure into the current record and a completion code.
    [[nodiscard]] int convertSoapError(struct soap* context, QString* text);
    teskCommonDataRecord* initData();

    // CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, no final inversion) of a file; 0 for a file
    // that cannot be read or is empty.
    static quint32 fileCrc32(const char* path);
    // Copies the firmware-update payload of one event (a dyvtesk__eventInfo of the binding) into
    // the caller's state; false when either pointer is null.
    static bool copyEventExResponseData(EventExData* data, void* event);
    // One component or partition of an analysis (dyvtesk__fwuFruInfo, dyvtesk__fwuNparInfo);
    // false for a null source.
    static bool copyFwuFruInfo(fwuFruInfo& out, void* source);
    static bool copyFwuNparInfo(fwuNparInfo& out, void* source);
    // Overwrites and empties the credentials a caller received with code 25.
    static void wipe(bladeMpCredentialsRecord& credentials);

    // The context of this client (tests and the attachment callbacks).
    struct soap* context() const { return mp_soap; }

    // Attachment callbacks of the context.
    static void* dyvteskReadOpen(struct soap* soap, void* handle, const char* id, const char* type,
                                 const char* options);
    static size_t dyvteskRead(struct soap* soap, void* handle, char* buffer, size_t length);
    static void dyvteskReadClose(struct soap* soap, void* handle);
    static void* dyvteskWriteOpen(struct soap* soap, const char* id, const char* type, const char* options);
    static int dyvteskWrite(struct soap* soap, void* handle, const char* buffer, size_t length);
    static void dyvteskWriteClose(struct soap* soap, void* handle);

    // The base name an attachment's file name is written under; empty when none is safe.
    static QString sanitisedAttachmentName(const QByteArray& name);
    // The endpoint URL for a host and port ("" for an empty host).
    static QString buildEndpoint(const QString& host, int port);

private:
    // The session header on the next request; gSOAP replaces the context's header with every
    // answer's, so it is set again before each call.
    void addSessionHeader(const std::string& key);
    void clearHeader();
    // Before each call of a command: the header when the command carries one.
    void prepareCall();
    int configureTls(const QString& host);
    // Host name or address the server certificate must name.
    bool setPeerName(const QString& host);
    // 0 when the endpoint may carry a log-in, else the refusal.
    int checkEndpoint();
    // userLogOut with the session header, the record untouched.
    void sendLogOut();
    static void wipeBytes(QByteArray& bytes);
    int fail(); // outcome F of the current record
    int dispatch(teskCommonDataRecord& r);
    int commandLogin(teskCommonDataRecord& r);
    int commandUpload(teskCommonDataRecord& r);
    int commandFirmwareManaged(teskCommonDataRecord& r);
    int commandInterconnect(teskCommonDataRecord& r, bool devices);
    int commandInitFirmwareUpdate(teskCommonDataRecord& r);
    int commandEventEx(teskCommonDataRecord& r);
    int commandAllEventsEx(teskCommonDataRecord& r);
    int commandInfrastructure(teskCommonDataRecord& r);
    int commandComplexInventory(teskCommonDataRecord& r);
    int commandComplexInfo(teskCommonDataRecord& r);
    int commandDomains(teskCommonDataRecord& r);
    // The address of a blade's management processor; empty when the look-up fails.
    QString managementProcessorAddress(int bay);
    const char* endpoint() const { return m_endpointBytes.isEmpty() ? nullptr : m_endpointBytes.constData(); }

    Q_DISABLE_COPY(SoapTeskApi)

    struct soap* mp_soap = nullptr; // owned; null after a failed TLS set-up
    QString m_endpoint;
    QByteArray m_endpointBytes;
    int m_port = DEFAULT_SOAP_PORT;
    QByteArray m_sessionKey;
    bool m_loggedIn = false;
    int m_constructionState = 0;
    QString m_lastErrorMessage;
    QString m_downloadFolder;
    QByteArray m_userName;
    QByteArray m_password;
    QByteArray m_uploadPath;
    bool m_headerWanted = false;  // the running command carries the session header
    std::string m_headerKey;
    teskCommonDataRecord m_ownRecord;
    teskCommonDataRecord* mp_current = nullptr; // not owned (the caller's or m_ownRecord)
    // Upload progress of the running code 12.
    quint64 m_bytesSent = 0;
    quint64 m_fileSize = 0;
    qint64 m_startUs = 0;
};

#endif
