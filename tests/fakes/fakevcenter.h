#ifndef KYTESXI_FAKEVCENTER_H
#define KYTESXI_FAKEVCENTER_H

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include "fakehttpserver.h"

struct CFakeVcenterState;

// One ESXi host that the fake vCenter manages.
struct CFakeVcenterHost {
    QString name;           // the "name" property
    QString ipAddress;      // what FindByIp matches
    QString uuid;           // summary hardware.uuid
    // summary quickStats.uptime. Served as a host's own counter runs: the whole seconds since
    // bootTime. A host handed to the fake without a boot time booted uptimeSeconds before that
    // moment; hosts() gives each host's uptime as it is then.
    qint64 uptimeSeconds = 0;
    QDateTime bootTime;     // summary runtime.bootTime; unset: now minus the uptime
    // Set while the host is on its way through a restart: until then it shows bootTime (and the
    // uptime from it), from then on it has booted at that moment.
    QDateTime backAt;
    QString version = QStringLiteral("6.7.0");
    QString build = QStringLiteral("8169922");
    QString apiVersion = QStringLiteral("6.7");
    QString moid;           // managed object id; "host-<n>" when empty
    QString summaryXml;     // when set, the summary's inner XML exactly as given (odd or broken cases)
    bool withoutName = false; // the host's object comes without its "name" property

    // A plausible host number `index`: "esx<index>.lab.local", 10.20.x.y, a unique UUID, an
    // uptime of 1000 + index seconds.
    static CFakeVcenterHost numbered(int index);
};

// One SOAP call as the fake received it.
struct CFakeVcenterCall {
    QString operation;      // local name of the Body's first element ("Login", "RetrieveProperties" ...)
    QString target;         // the _this reference's value
    QByteArray cookie;      // vmware_soap_session value the request carried; empty when none
    bool liveSession = false; // the cookie named a session that was open at that moment
    bool faultInjected = false;
    int status = 0;         // HTTP status of the answer (0 when none was sent)
    qint64 responseBytes = 0;
    qint64 receivedAtMs = 0; // when the fake read it (UTC, milliseconds since the epoch)
};

// One InstallHostPatchV2_Task request as the fake read it.
struct CFakeVcenterPatchRequest {
    QString patchManager;   // the _this reference
    QString host;           // name of the host whose patch manager it is
    QStringList vibUrls;    // each entry's text, entities resolved
    bool withOptions = false; // the request carried its options element
    QString cmdOption;      // the command option in it
    QString task;           // the task it started; empty when refused
};

// Loopback stand-in for vCenter's vim25 SOAP endpoint "/sdk" (SOAP 1.1 over HTTPS by default) on
// the HTTP fake. It dispatches on the operation element, keeps sessions by the
// "vmware_soap_session" cookie that Login sets, serves the configured hosts with their "name" and
// "summary" properties through a container view, finds hosts by IP address or hardware UUID
// (FindByIp, FindByUuid) and records reboots.
// Its inventory (root folder, one datacenter, its host folder, one compute resource per host) is
// walked by the TraversalSpec elements of a RetrieveProperties request, which reaches each host's
// "configManager" with its patch manager; InstallHostPatchV2_Task starts a task whose "info"
// properties tell how it goes, as scripted. Every operation other than RetrieveServiceContent and
// Login needs a live session; without one it answers vCenter's NotAuthenticated fault. Any
// operation can be made to fail. Usable from any thread; serves on its own thread unless told
// otherwise, since the vim25 client blocks.
class CFakeVcenter
{
public:
    enum FaultKind {
        SoapFault,       // HTTP 500 with a SOAP 1.1 fault (ServerFaultCode, SystemError detail)
        HttpError,       // HTTP 503 with a plain text body
        CloseConnection, // the connection closes without an answer
        MalformedReply,  // HTTP 200 whose XML breaks off
        DtdReply,        // HTTP 200 with the right answer behind a document type declaration that
                         // declares an entity, referred to at the start of the body
        Hang             // the request is read and never answered
    };

    // How a patch installation goes.
    enum PatchOutcome {
        PatchSucceeds,  // the task runs for a few looks, then succeeds with the result text
        PatchFails,     // the task runs for a few looks, then ends in an error with the text as message
        NoPatchManager, // the hosts' configManager names no patch manager
        PatchNeverEnds  // the task stays running
    };

    // How its answers declare the XML Schema instance namespace of the "type" and "nil"
    // attributes.
    enum NamespaceStyle {
        XsiOnEnvelope,  // as vCenter does: prefix "xsi", declared once on the envelope
        PrefixOnValue   // as other vim25 servers do: prefix "XMLSchema-instance", declared on each
                        // property value element and used undeclared in the elements inside it
    };

    static constexpr const char* SESSION_COOKIE = "vmware_soap_session";

    explicit CFakeVcenter(CFakeHttpServer::ThreadMode mode = CFakeHttpServer::OwnThread);
    ~CFakeVcenter();

    // Listens on `address` (a port of 0 picks a free one), over TLS with the test certificate of
    // CFakeTls unless `tls` is false.
    bool start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0, bool tls = true);
    CFakeHttpServer& http() { return m_server; }
    quint16 port() const { return m_server.port(); }
    QString address() const { return m_server.address().toString(); }

    // ---- what it serves ----
    void setCredentials(const QString& user, const QString& password);
    // A host given a boot time sooner after its last reboot request than a restart takes
    // (kRestartMs) is back when that restart ends, as it cannot be sooner; until then it shows
    // the boot it had.
    void setHosts(const QList<CFakeVcenterHost>& hosts);
    // `count` hosts made by CFakeVcenterHost::numbered(1 ... count).
    void setHostCount(int count);
    QList<CFakeVcenterHost> hosts() const;
    // The uptime this host shows now (the whole seconds since its boot); -1 for a name not served.
    qint64 uptimeOf(const QString& hostName) const;
    // Whether `read` is an uptime this host can have shown since it was handed over with
    // `givenSeconds`: a whole number no less than that and no more than it shows now.
    bool showedUptime(const QString& hostName, qint64 givenSeconds, const QString& read) const;
    // Order of the properties in each object; empty (the default): the order the request asked.
    void setPropertyOrder(const QStringList& names);
    // The summary's inner XML as the fake generates it for `host`.
    static QString summaryXml(const CFakeVcenterHost& host);
    void setNamespaceStyle(NamespaceStyle style);
    // How long a host's restart takes: a host asked to reboot is back, booted, this long after
    // the request. Shorter than a real host's, and long enough that its new boot lies past the
    // whole second an uptime reading leaves open and the lag of a loaded machine.
    static constexpr int kRestartMs = 5000;
    // While set, a reboot starts the host again: kRestartMs after the request it has booted, and
    // its uptime counts from there, as a host back from its restart does; until then it shows
    // its old boot time and uptime.
    void setRebootsRestartHosts(bool restart);
    // While held, a host asked to reboot stays down: it keeps its boot time (its uptime runs on),
    // as a host still on its way through its restart. Releasing the hold brings every held host
    // back at that moment, or kRestartMs after its request where that is later.
    void setRebootsHeld(bool held);
    // Hosts whose reboot the hold keeps down at the moment.
    int heldReboots() const;
    // Session keys from now on come from a generator seeded with `seed` instead of the global
    // one: two fakes given the same seed hand out the same keys to the same logins, so requests
    // recorded on one are answered alike by the other.
    void setSessionSeed(quint64 seed);

    // Patch installations from now on: `outcome`, after `runningLooks` looks at the task that
    // find it running; `text` is the result's inner XML (success; a default when empty) or the
    // error message (failure). The default: success after two running looks.
    void setPatchOutcome(PatchOutcome outcome, const QString& text = QString(), int runningLooks = 2);
    // The patch manager that a host's configManager names.
    static QString patchManagerOf(const QString& hostMoid);

    // ---- faults ----
    // `operation` fails with `kind` the next `times` calls (negative: every call).
    void failStep(const QString& operation, FaultKind kind = SoapFault, int times = -1);
    void clearFailures();
    // While set, connections are accepted and never served, not even the TLS handshake: a
    // vCenter whose service hangs while its system still takes connections. Nothing reaches the
    // call log; the server's connection count tells that a client came (http()).
    void setFrozen(bool frozen);
    // The next `times` answers to `operation` (negative: every one from now on) leave `delayMs`
    // after the fake read the request (what it answers is made when it reads it); 0 answers at
    // once again.
    void setAnswerDelay(const QString& operation, int delayMs, int times = -1);
    // Once the fake has read the `nth` call of `operation` from now on, every connection made
    // after it is held in `phase` (CFakeHttpServer::holdNewConnections), the hold set before
    // that call is answered: the client's next call, which takes a connection of its own, waits
    // there however soon it follows. Returns the test that tells once a client's connection
    // waits there (never true where the accept queue could not be filled). One hold at a time;
    // http().releaseHeldConnections() ends it.
    std::function<bool()> holdConnectionsAfter(const QString& operation, CFakeHttpServer::HeldPhase phase,
                                               int nth = 1);

    // ---- what happened ----
    QList<CFakeVcenterCall> calls() const;
    QStringList operations() const;
    // Operations that needed a session and came without a live session cookie.
    QStringList callsWithoutSession() const;
    int openSessions() const;
    // vCenter's own expiry of idle sessions: every session still open ends (its key no longer
    // serves).
    void expireSessions();
    int openViews() const;
    // Every session key Login handed out (the cookie's value), ended or not, in order.
    QStringList issuedSessions() const;
    // Hosts (by name) that RebootHost_Task was asked to reboot, in order.
    QStringList rebootedHosts() const;
    // RebootHost_Task requests that named this host, however they were answered (faults and
    // late answers included).
    int rebootRequests(const QString& hostName) const;
    // Host name -> how many RebootHost_Task requests named it, whatever they were answered
    // (refused, failed by an injected fault, answered late): what the host was asked, not
    // what it did. Hosts never asked are absent.
    QMap<QString, int> rebootRequestCounts() const;
    // User names and passwords of every Login, as the fake decoded them, in order.
    QList<QPair<QString, QString>> logins() const;
    QList<CFakeVcenterPatchRequest> patchRequests() const;
    // How often the state of a task was looked at through RetrieveProperties.
    int taskLooks() const;
    void clearLog();

private:
    CFakeVcenter(const CFakeVcenter&) = delete;
    CFakeVcenter& operator=(const CFakeVcenter&) = delete;

    CFakeHttpServer m_server;
    QSharedPointer<CFakeVcenterState> m_state; // shared with the request handler
};

#endif
