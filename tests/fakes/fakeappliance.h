#ifndef KYTESXI_FAKEAPPLIANCE_H
#define KYTESXI_FAKEAPPLIANCE_H

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include "fakehttpserver.h"

struct CFakeApplianceState;

// One server the fake appliance manages: its server profile and its server hardware, which the
// profile's "serverHardwareUri" ties together.
struct CFakeApplianceServer {
    // ---- server profile ("/rest/server-profiles") ----
    QString uuid;                 // profile "uuid": the ESXi host's hardware UUID
    QString profileName;          // "name"; "profile-<hardwareId>" when empty
    bool manageFirmware = true;   // "firmware"."manageFirmware"
    QString installType = QStringLiteral("FirmwareAndOSDrivers"); // "firmware"."firmwareInstallType"
    bool forceInstall = false;    // "firmware"."forceInstallFirmware"
    QString baselineId;           // "firmware"."firmwareBaselineUri" = "/rest/firmware-drivers/<id>"; none when empty
    QString scheduleDateTime;     // "firmware"."firmwareScheduleDateTime"; none when empty
    bool hasProfile = true;       // false: hardware only, no profile lists it
    QJsonObject profileExtra;     // merged over the generated profile (odd or broken cases); null removes

    // ---- server hardware ("/rest/server-hardware") ----
    QString hardwareId;           // last segment of the hardware "uri"
    QString mpModel = QStringLiteral("Vyk4");
    QString installState = QStringLiteral("Pending"); // "serverSettings"."firmwareAndDriversInstallState"."installState"
    QString powerState = QStringLiteral("On");
    QStringList mpAddresses;      // "mpHostInfo"."mpIpAddresses"[]."address", in this order
    QString consoleSessionKey;    // the processor token in "remoteConsoleUrl"; "token-<hardwareId>" when empty
    bool hasHardware = true;      // false: profile only, its hardware is not listed
    QJsonObject hardwareExtra;    // merged over the generated hardware; null removes

    // A plausible server number `index`: UUID "30373237-3132-4d32-3232-<index, 12 digits>",
    // hardware "hw-<index>", processor address 127.0.1.<index mod 250 + 1>, baseline "SPP-1",
    // install state "Pending", power on.
    static CFakeApplianceServer numbered(int index);
    // numbered(index) with the bulk a production appliance sends beside what the service reads:
    // connections, boot and BIOS settings, local storage in the profile; processor, memory and
    // a port map of adapters, ports and virtual functions in the hardware. About 4 KB of
    // profile and 6 KB of hardware per server, so that a page of 256 weighs what a real one does.
    static CFakeApplianceServer realistic(int index);
};

// Loopback stand-in for the management appliance's REST interface (HTTPS by default, the CFakeTls
// certificate) on the HTTP fake:
//  - "/rest/version": {"currentVersion", "minimumVersion"} as numbers, no session needed;
//  - "/rest/login-sessions": POST {"userName", "password", "authLoginDomain"?} answers
//    {"sessionID"} for the configured credentials (each login a new session), 401
//    AUTHN_AUTH_FAIL for others, 400 AUTHN_AUTH_DIR_FAIL for a login with a domain while the
//    directory fails;
//  - every other path needs the header "Auth" with a live session (401 otherwise) and takes the
//    header "X-Api-Version" as given;
//  - "/rest/appliance/configuration/time-locale": {"dateTime", "locale", "timezone"};
//  - "/rest/server-profiles" and "/rest/server-hardware": the servers' profiles and hardware,
//    paged by the query's "start" and "count" (the page never larger than the page limit), with
//    "uri", "start", "count", "total", "members" and "nextPageUri" (JSON null on the last page);
//  - "/rest/server-hardware/<id>/remoteConsoleUrl": {"remoteConsoleUrl"} with the server's
//    console session key, the token of its management processor;
//  - "/rest/firmware-drivers/<id>/bpMetaFilePath": the bundle's path as plain text.
// Faults per method and path go before all of that. Every request is logged. Usable from any
// thread; serves on its own thread unless told otherwise, since the service's clients block.
class CFakeAppliance
{
public:
    static const QString kVersionPath;       // "/rest/version"
    static const QString kLoginPath;         // "/rest/login-sessions"
    static const QString kTimeLocalePath;    // "/rest/appliance/configuration/time-locale"
    static const QString kProfilesPath;      // "/rest/server-profiles"
    static const QString kHardwarePath;      // "/rest/server-hardware"
    static const QString kFirmwareDriversPath; // "/rest/firmware-drivers"

    explicit CFakeAppliance(CFakeHttpServer::ThreadMode mode = CFakeHttpServer::OwnThread);
    ~CFakeAppliance();

    // Listens on `address` (a port of 0 picks a free one), over TLS unless `tls` is false.
    bool start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0, bool tls = true);
    void stop();
    CFakeHttpServer& http() { return m_server; }
    quint16 port() const { return m_server.port(); }
    QString address() const { return m_server.address().toString(); }

    // ---- login and sessions ----
    // What a login must carry; an empty domain: logins name none. Default "Administrator",
    // "appliance-password", no domain.
    void setCredentials(const QString& user, const QString& password, const QString& domain = QString());
    // Logins that name a domain fail with the directory's error while set.
    void setDirectoryFailure(bool failing);
    // The session ID the next login hands out instead of a generated one (odd values).
    void setNextSessionId(const QString& sessionId);
    // Ends every session: later requests with them get 401.
    void expireSessions();
    // Sessions handed out and still live.
    QStringList liveSessions() const;
    // Every session handed out, live or ended, in order.
    QStringList issuedSessions() const;
    int loginCount() const;

    // ---- what it serves ----
    void setApiVersion(int current, int minimum = 120);
    // A fixed clock; an invalid date-time: the current time at each request (the default).
    void setDateTime(const QDateTime& utc);
    // Its text as served ("yyyy-MM-ddTHH:mm:ss.zzzZ").
    static QString dateTimeText(const QDateTime& utc);
    void setServers(const QList<CFakeApplianceServer>& servers);
    // `count` servers made by CFakeApplianceServer::numbered(1 ... count).
    void setServerCount(int count);
    void addServer(const CFakeApplianceServer& server);
    QList<CFakeApplianceServer> servers() const;
    // Most entries a page holds, whatever "count" asks for; 0 (the default): what it asks.
    void setPageLimit(int entries);
    // The bundle path served for a baseline.
    void setFirmwareBundle(const QString& baselineId, const QString& bpMetaFilePath);
    // Asked for each server's install state whenever the hardware is served, as the appliance
    // learns it from the server's processor; an empty answer keeps the server's own. Called on
    // the serving thread with the appliance's lock held: it must not call back into this fake.
    using InstallStateSource = std::function<QString(const CFakeApplianceServer& server)>;
    void setInstallStateSource(InstallStateSource source);
    // What the hardware shows as the install state of the server with this profile uuid,
    // whatever the server or the source says (an order cancelled, or one whose outcome the
    // appliance has not learnt); an empty state ends the override.
    void setInstallStateOverride(const QString& uuid, const QString& installState);
    // The server's profile schedule ("firmwareScheduleDateTime"); empty: none.
    void setScheduleDateTime(const QString& uuid, const QString& scheduleDateTime);
    // A lagging appliance: each server shows its own install state, whatever the source says,
    // until the source has said `untilState` at more than `collections` hardware collections
    // (counted at each first page); then it shows what it learns. An empty state: no lag.
    void setLearningLag(const QString& untilState, int collections);
    // An incomplete listing: the next `collections` hardware collections (counted at each first
    // page) leave out the servers with these profile uuids, while their "total" still counts
    // them and no page follows for them.
    void setHardwareShortfall(const QStringList& uuids, int collections);

    // ---- the processors' session keys ----
    // While set, every request for a server's console URL hands out a new session key: the
    // server's own key (consoleSessionKey) with "-<n>" after it, n counting that server's keys
    // from 1. Nothing promises an appliance hands out the same key twice.
    void setRotatingSessionKeys(bool rotating);
    // The key is the server's own or one handed out for it (the hardware's last URI segment).
    bool isSessionKeyOf(const QString& hardwareId, const QByteArray& key) const;
    // The keys handed out for the server so far, in order (the own key each time it went out).
    QStringList issuedSessionKeys(const QString& hardwareId) const;

    // ---- holds ----
    // The next request that `matches` accepts (asked on the serving thread with the appliance's
    // lock held: it must not call back into this fake) gets its usual answer only once `until`
    // says true or boundMs have passed; meanwhile every other request is served. A poll held at
    // its start while a test lets the service's other paths work. One hold at a time: a new one
    // replaces one not yet met.
    void holdAnswer(const std::function<bool(const CFakeHttpRequest&)>& matches, const std::function<bool()>& until,
                    int boundMs);
    // Requests held so far.
    int heldAnswers() const;

    // ---- faults ----
    // Requests with this method ("*": any) and path (a trailing "*" matches by prefix; the query
    // is not part of it) get `response`: after `afterCalls` matching requests answered normally,
    // `times` times (negative: for good). A later fault for the same requests goes first.
    void injectFault(const QByteArray& method, const QString& path, const CFakeHttpResponse& response,
                     int times = -1, int afterCalls = 0);
    // Drops the faults and the delays.
    void clearFaults();
    // Normal answers to this method and path (as for faults) come `delayMs` late.
    void delayAnswers(const QByteArray& method, const QString& path, int delayMs);
    // The appliance's error answer: status and {"errorCode", "message"}.
    static CFakeHttpResponse errorResponse(int status, const QByteArray& errorCode);
    // A page of profiles ("/rest/server-profiles") or hardware ("/rest/server-hardware") of these
    // servers as the fake serves it: `count` entries from `start` (a negative count: all), no
    // more than `pageLimit` when it is above 0. Benchmarks read it without a server between.
    static QByteArray collectionPage(const QList<CFakeApplianceServer>& servers, const QString& collection,
                                     int start, int count, int pageLimit = 0);
    // A hostile page of a collection: 200 with "uri", "total" and "nextPageUri" as a last page
    // has them, and `members` empty objects, three bytes each to send and far more to read.
    static CFakeHttpResponse floodedPage(const QString& collection, int members);

    // ---- log ----
    QList<CFakeHttpRequest> requests() const;
    // "METHOD /path" per request, in order, with "?query" when the request had one.
    QStringList requestLines() const;
    void clearRequests();
    // Waits, serving the caller's events, until `count` requests have been logged.
    bool waitForRequests(int count, int timeoutMs) const;

private:
    CFakeAppliance(const CFakeAppliance&) = delete;
    CFakeAppliance& operator=(const CFakeAppliance&) = delete;

    CFakeHttpServer m_server;
    QSharedPointer<CFakeApplianceState> m_state; // shared with the request handler
};

#endif
