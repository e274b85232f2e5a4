#ifndef KYTESXI_FAKEFLEET_H
#define KYTESXI_FAKEFLEET_H

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "fakemanagementprocessor.h"

class CFakeAppliance;
class CFakeBaselineServer;
class CFakeFleet;
class CFakeVcenter;
class CTestSigningKey;

// What a simulated fleet looks like and how it misbehaves.
struct CFakeFleetOptions {
    int hosts = 4;
    quint16 port = 0;             // the one port every TLS peer listens on; 0 picks a free one
    QString workFolder;           // settings, passwords, the engine's script and log; must exist
    QString signingKey;           // private key (PEM) that signs the engine; empty: a fresh test key
    QString engineProgram;        // the fake update engine program, copied in as the engine's binary
    QString schemaFolder;         // the shipped files: the provider description is read from here
    int timeScale = 1;            // written into the settings for the service
    QList<int> deadProcessors;    // host numbers (1 ...) whose processor never answers
    QList<int> failingComponents; // host numbers whose deployment reports a failed component
    int engineFailure = 0;        // exit code of every deployment run; 0: it succeeds
    int engineValidateFailure = 0; // exit code of every "validate" run (staging's check); 0: it succeeds
    int applianceDelayMs = 0;     // every appliance answer after the login comes this late
    int processorDropPercent = 0; // share of requests whose connection every processor drops
    // Where a drop closes the connection, and the seed its picks follow (processor i: seed + i;
    // 0: the global generator, not replayable).
    CFakeManagementProcessor::DropPoint processorDropPoint = CFakeManagementProcessor::DropAtRequest;
    quint64 processorDropSeed = 0;
    // vCenter's Login answers this late (ms after the fake read it), every one from the start;
    // 0: at once. A reboot walk opens a session of its own, so its login is late too.
    int vcenterLoginDelayMs = 0;
    // Host numbers whose processor is silent from the start: it reads every request and closes
    // the connection unanswered, until setProcessorsSilent(..., false) lets it answer again.
    QList<int> silentProcessors;
    bool endlessEngine = false;   // the engine's binary is served as a body that never ends
    int engineDeployMs = 0;       // a deployment run takes this long after it has its key
    QString engineRecordFolder;   // where a deployment leaves what it was handed; empty: nowhere
    // The engine's runs of this command word ("login", "validate", ...) are held until the file
    // `engineHoldRelease` exists (at most two minutes), so that a test can act while one runs;
    // empty: none is held.
    QString engineHoldWord;
    QString engineHoldRelease;
    // A twin that answers the requests recorded on another fleet as that one did: with the same
    // seed (non-zero) vCenter hands out the same session keys in the same order, and a running
    // fleet given as `secretsFrom` lends its passwords and processor tokens.
    quint64 sessionSeed = 0;
    // The appliance hands out a new session key for a server at every request (its own key with
    // "-<n>" after it), and each processor accepts every key handed out for its servers.
    bool rotatingSessionKeys = false;
    // The appliance shows whatever install state the server settings on a host's processor hold,
    // its own words "Pending" and "Uninitialized" too, as an appliance that keeps its state there
    // does: an operator's cancel written there is the appliance's cancel, and a "Pending" anyone
    // writes there is an order pending. Off: those two words there leave the appliance's own state
    // shown, and it learns only the service's states from the page.
    bool applianceShowsPageState = false;
    const CFakeFleet* secretsFrom = nullptr; // not owned
};

// A fleet of ESXi servers on loopback for end-to-end runs, the demo and benchmarks: the
// appliance (127.0.0.1), vCenter (127.0.0.2) and the management processors (127.0.0.3 ...
// 127.0.0.254) on one TLS port, the baseline server with the signed fake engine on a plain HTTP
// port of its own. Host n is named by its loopback address 127.20.<n / 250>.<n % 250 + 1>, which
// nothing listens on: the service reaches hosts only through vCenter and the engine. Beyond 252
// hosts the servers share the processors in turn. A dead processor is an address in 127.0.1.0/24
// where nothing listens. The fakes serve on threads of their own; the object itself is used from
// the thread that made it.
class CFakeFleet
{
public:
    static const char* const kBaselineId;     // "FLEET-1"
    static const char* const kSettingsFile;   // "fleet.env"
    static const char* const kApplianceAddress; // "127.0.0.1"
    static const char* const kVcenterAddress; // "127.0.0.2"
    static constexpr int kFirstProcessor = 3;
    // Every address from the first processor's to the last one the test certificate names.
    static constexpr int kProcessorAddresses = 252;

    CFakeFleet();
    ~CFakeFleet();

    // Starts every fake and writes the settings file; false with `why` when one could not start.
    [[nodiscard]] bool start(const CFakeFleetOptions& options, QString* why);

    const CFakeFleetOptions& options() const { return m_options; }
    quint16 port() const { return m_port; }
    QString settingsPath() const;
    // The NAME -> value pairs of a settings file as written (quotes undone).
    static QMap<QString, QString> readSettings(const QString& path);
    // "name  address" lines: where each fake listens.
    QStringList listeners() const;

    CFakeAppliance& appliance() { return *mp_appliance; }
    CFakeVcenter& vcenter() { return *mp_vcenter; }
    CFakeBaselineServer& baselineServer() { return *mp_baseline; }
    int processorCount() const { return int(m_processors.size()); }
    CFakeManagementProcessor& processor(int index) { return *m_processors.at(size_t(index)); }
    // The requests the processors dropped so far, at the request and before the answer.
    int droppedRequests(int* beforeAnswer = nullptr) const;
    // While silent, the processors of these hosts read every request and close its connection
    // unanswered, as a processor that is up but not answering does; their drop share stays as
    // it is for when they answer again. A processor several hosts share is silenced for all.
    void setProcessorsSilent(const QList<int>& hosts, bool silent);
    // The live hosts (ascending) whose processor is silent now.
    QList<int> silentHosts() const;
    // `percent` of the hosts with a live processor (at least one when percent > 0), picked by
    // `seed` from `among` (empty: every host), ascending: the same seed picks the same hosts.
    QList<int> pickHosts(int percent, quint64 seed, const QList<int>& among = {}) const;

    // ---- hosts ----
    static QString hostName(int host);
    // The state the service wrote back into the appliance's server settings on a processor
    // ("InstallState"."State"); empty while it still shows the appliance's "Pending" (or
    // "Uninitialized"), unless the appliance shows the page's state whatever it is (`whole`). That
    // page, not the service's own Settings page, is how an appliance learns a server's progress: a
    // "RequestStatus" the service wrote without copying it over is not seen.
    static QString publishedState(const CFakeManagementProcessor& fake, bool whole);
    QString hostUuid(int host) const;
    // The processor address the appliance hands out for the host.
    QString processorAddress(int host) const;
    // The processor fake that serves the host; null for a dead one.
    CFakeManagementProcessor* processorOf(int host);
    // The document the service publishes a host's state in ("dyvtoolsstatus"), as compact JSON;
    // empty while it has none.
    QByteArray stateDocument(int host);

    // ---- the engine ----
    QString engineLogPath() const;
    // From the next run on, every "validate" run (staging's check) exits with this code; 0: it
    // succeeds. The runs so far stay counted.
    bool setEngineValidateFailure(int exitCode);
    // The same for every "deploy" run from the next one on.
    bool setEngineDeployFailure(int exitCode);
    // Command words of the engine's runs so far ("-v", "login", "add", "deploy", ...).
    QStringList engineRuns() const;
    // The engine's runs so far in order, with whether each one ended and how.
    struct EngineRun {
        QString word;      // as engineRuns() names it
        QString program;   // the engine binary's path: one per staged baseline
        bool ended = false;
        int exitCode = -1;
        qint64 pid = 0;    // known once ended
    };
    QList<EngineRun> engineRunLog() const;
    // With `engineRecordFolder` set: host name -> the baseline ID of each deployment that named
    // it, in order (the baseline is the engine folder the deployment ran in).
    QMap<QString, QStringList> deploymentsByHost() const;

    // ---- secrets ----
    // What the fleet's peers know as secrets, with what each one is: the appliance and vCenter
    // passwords, every processor token the appliance hands out, and every session the appliance
    // and vCenter issued so far. None of them may turn up in the clear on the service's side.
    QList<QPair<QString, QString>> secrets() const;

private:
    CFakeFleet(const CFakeFleet&) = delete;
    CFakeFleet& operator=(const CFakeFleet&) = delete;

    // The command word of each run line of the engine's log, in order.
    static QStringList wordsOf(const QList<QByteArray>& lines);
    bool startPeers(QString* why);
    bool publishEngine(QString* why);
    // keepLog: the runs so far stay counted (a script changed while the fleet serves).
    bool writeEngineScript(QString* why, bool keepLog = false);
    bool writeSettings(QString* why);

    CFakeFleetOptions m_options;
    quint16 m_port = 0;
    QString m_appliancePassword;
    QString m_vcenterPassword;
    QStringList m_processorTokens;
    std::unique_ptr<CTestSigningKey> mp_key;          // owned
    std::unique_ptr<CFakeAppliance> mp_appliance;     // owned
    std::unique_ptr<CFakeVcenter> mp_vcenter;         // owned
    std::unique_ptr<CFakeBaselineServer> mp_baseline; // owned
    std::vector<std::unique_ptr<CFakeManagementProcessor>> m_processors; // owned
    QList<int> m_silentHosts;
};

#endif
