#ifndef KYTESXI_FLEETCYCLETEST_H
#define KYTESXI_FLEETCYCLETEST_H

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <functional>
#include <memory>

#include "dbconnectionpool.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"
#include "vmware/app/servicetestutil.h"

// Where the build left the demo key pair, and the demo build of the service that trusts it.
inline QString demoKeyDir()
{
    return QStringLiteral(KYTESXI_DEMO_KEY_DIR);
}

inline QString demoServiceProgram()
{
    return QStringLiteral(KYTESXI_BINARY_DIR "/vmware/kytesxiservice-demo");
}

// The service's state page on a processor, and the server settings the appliance wrote on it
// (force flag, schedule, install state), where it learns an order's state from.
inline QString statePage(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")) + QStringLiteral("/settings");
}

inline QString settingsPage(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
           + QStringLiteral("/firmwaredriverbaselinesettings");
}

// Whether the processor was asked to show `state` on the service's state page.
inline bool askedToShow(CFakeManagementProcessor& processor, const QList<CFakeHttpRequest>& requests, const QString& state)
{
    for (const CFakeHttpRequest& request : requests) {
        if (request.path == statePage(processor) && (request.method == "PATCH" || request.method == "PUT")
            && request.body.contains(state.toUtf8()))
            return true;
    }
    return false;
}

// The service's own page on a processor, which shows whether the service runs ("ServiceState").
inline QString toolPageOf(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
}

inline QString serviceStateOn(CFakeManagementProcessor& processor)
{
    const QJsonObject tool = QJsonDocument::fromJson(processor.document(toolPageOf(processor))).object();
    return tool.value(QStringLiteral("ServiceState")).toString();
}

// The requests of a processor to that page that show the service stopped.
inline int stoppedWrites(CFakeManagementProcessor& processor)
{
    int writes = 0;
    for (const CFakeHttpRequest& request : processor.requests()) {
        if (request.path == toolPageOf(processor) && (request.method == "PATCH" || request.method == "PUT")
            && request.body.contains("Stopped"))
            ++writes;
    }
    return writes;
}

// When the operator sets a failed host's order pending again, counted from the moment its
// failure reached the server settings on its processor.
enum class RetryAt {
    // At once: the first poll that reads the server settings after that reads the retry.
    FirstPoll,
    // Once one whole poll has read the failure there.
    SecondPoll,
    // Once two whole polls have read it.
    ThirdPoll,
    // While the service is stopped from that moment on.
    AfterARestart,
};

// The whole polls that read the failure before the retry is set.
inline int pollsBeforeTheRetry(RetryAt at)
{
    return at == RetryAt::SecondPoll ? 1 : at == RetryAt::ThirdPoll ? 2 : 0;
}

// The demo service against a simulated fleet in this process: the fleet's fakes here, so that
// what reached them can be asserted, the service and its front end as programs of their own on
// the fixture's root.
class FleetCycleTest : public ServiceProcessTest
{
protected:
    static constexpr int kCycleBoundMs = 240000;

    void TearDown() override
    {
        ServiceProcessTest::TearDown();
        m_fleet.reset();
    }

    // The fleet in this process, the service's environment taken from the settings file it wrote.
    void startFleet(CFakeFleetOptions options)
    {
        options.workFolder = rootPath(QStringLiteral("/fleet"));
        ASSERT_TRUE(QDir().mkpath(options.workFolder));
        options.schemaFolder = QStringLiteral(KYTESXI_BINARY_DIR "/schemas");
        options.engineProgram = QStringLiteral(KYTESXI_FAKEENGINE_PROGRAM);
        options.signingKey = demoKeyDir() + QStringLiteral("/private.pem");
        options.timeScale = timeScale();
        m_fleet.reset(new CFakeFleet());
        QString why;
        ASSERT_TRUE(m_fleet->start(options, &why)) << why.toStdString();
        m_settings = CFakeFleet::readSettings(m_fleet->settingsPath());
        for (auto it = m_settings.cbegin(); it != m_settings.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("KYTESXI_")))
                m_extraEnvironment.insert(it.key(), it.value());
        }
        // A caller's proxy would carry the loopback requests elsewhere.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "KYTESXI_TLS_INSECURE"})
            m_extraEnvironment.insert(QLatin1String(name), QString());
    }

    // Starts the demo service on the fixture's root. With waitForStart the call returns once its
    // start-up sequence has finished (one more "First signal" line than the log held before).
    QProcess* startDemoService(bool waitForStart = true)
    {
        const QString started = QStringLiteral("First signal is emitted to trigger the polling interval");
        const int before = logText().count(started);
        m_processes.emplace_back(new QProcess());
        QProcess* process = m_processes.back().get();
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(m_root.path());
        process->start(demoServiceProgram(), QStringList());
        EXPECT_TRUE(process->waitForStarted(kStartBoundMs)) << process->errorString().toStdString();
        if (waitForStart) {
            EXPECT_TRUE(waitForLog(started, before + 1));
        }
        return process;
    }

    int configure(const QString& mode, QString* output)
    {
        return runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), mode, QStringLiteral("--appliance-ip"),
                            m_settings.value(QStringLiteral("FLEET_APPLIANCE_IP")), QStringLiteral("--appliance-user"),
                            m_settings.value(QStringLiteral("FLEET_APPLIANCE_USER")), QStringLiteral("--appliance-password-file"),
                            m_settings.value(QStringLiteral("FLEET_APPLIANCE_PASSWORD_FILE")), QStringLiteral("--vcenter-ip"),
                            m_settings.value(QStringLiteral("FLEET_VCENTER_IP")), QStringLiteral("--vcenter-user"),
                            m_settings.value(QStringLiteral("FLEET_VCENTER_USER")), QStringLiteral("--vcenter-password-file"),
                            m_settings.value(QStringLiteral("FLEET_VCENTER_PASSWORD_FILE"))},
                           output, 120);
    }

    // Changes the mode alone, as an operator does on a configured service: nothing else of the
    // configuration is given again, so no run going on (a reboot the new mode asks for at once)
    // can refuse the command.
    int setMode(const QString& mode, QString* output)
    {
        return runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), mode}, output, 120);
    }

    // The names of hosts 1 to count.
    static QStringList hostNames(int count)
    {
        QStringList names;
        for (int host = 1; host <= count; ++host)
            names << CFakeFleet::hostName(host);
        return names;
    }

    // Configures the running service for reboot mode and waits until the hosts are Activated;
    // the states last seen.
    QMap<QString, QString> runToActivated(const QStringList& hosts)
    {
        QString output;
        EXPECT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        return waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    }

    // Host ID -> state text, from the status report as the operator sees it; with results, also
    // host ID -> the result its deploy report gives ("NodeStatus"), for the hosts that have one.
    // With answered, whether the front end had an answer at all: an empty map is no reading then.
    QMap<QString, QString> states(QMap<QString, QString>* results = nullptr, bool* answered = nullptr)
    {
        QString output;
        QMap<QString, QString> result;
        const int status = runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output);
        if (answered)
            *answered = status == 0;
        if (status != 0)
            return result;
        QJsonObject report = QJsonDocument::fromJson(output.toUtf8()).object();
        if (report.contains(QStringLiteral("nodereport")))
            report = report.value(QStringLiteral("nodereport")).toObject();
        const QJsonValue list = report.value(QStringLiteral("nodereportlist"));
        const QJsonArray entries = list.isArray() ? list.toArray() : QJsonArray{list};
        for (const QJsonValue& entry : entries) {
            const QJsonObject status = entry.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
            const QString host = status.value(QStringLiteral("Host Header")).toString().section(QStringLiteral(" : "), 1);
            if (!host.isEmpty())
                result.insert(host, status.value(QStringLiteral("Deploy Status")).toString());
            const QJsonObject deploy = entry.toObject().value(QStringLiteral("DEPLOYREPORT")).toObject();
            if (results && !host.isEmpty() && deploy.contains(QStringLiteral("NodeStatus")))
                results->insert(host, deploy.value(QStringLiteral("NodeStatus")).toString());
        }
        return result;
    }

    // Waits until every listed host is in one of the states; the last states seen.
    QMap<QString, QString> waitForStates(const QStringList& hosts, const QStringList& wanted, int boundMs)
    {
        const QDeadlineTimer deadline = boundWithinBudget(boundMs);
        QMap<QString, QString> seen;
        while (!deadline.hasExpired()) {
            seen = states();
            const bool all = std::all_of(hosts.cbegin(), hosts.cend(),
                                         [&](const QString& host) { return wanted.contains(seen.value(host)); });
            if (all)
                break;
            QThread::msleep(200);
        }
        return seen;
    }

    QString requestStatusOn(int host)
    {
        return QJsonDocument::fromJson(m_fleet->stateDocument(host)).object().value(QStringLiteral("RequestStatus")).toString();
    }

    // The profile of the host names another baseline, served from the same bundle.
    void replaceBaseline(int host, const QString& baseline)
    {
        m_fleet->appliance().setFirmwareBundle(baseline, m_fleet->baselineServer().bundleUrl());
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        ASSERT_GE(servers.size(), host);
        servers[host - 1].baselineId = baseline;
        m_fleet->appliance().setServers(servers);
    }

    // The operator sets the host's order pending again: the appliance writes "Pending" into the
    // server settings on the host's processor (with another baseline where one is named).
    void setPendingOn(int host, const QString& baseline = QString())
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr) << host;
        QJsonObject order = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
        order.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
        if (!baseline.isEmpty())
            order.insert(QStringLiteral("BaselineUri"), QStringLiteral("/rest/firmware-drivers/") + baseline);
        processor->setDocument(settingsPage(*processor), QJsonDocument(order).toJson(QJsonDocument::Compact));
    }

    // Every RequestStatus the host's processor took on the service's state page, in order (writes
    // without one left out, and none dropped or refused).
    QStringList requestStatusHistoryOn(int host)
    {
        QStringList history;
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        if (!processor)
            return history;
        for (const QByteArray& body : processor->takenWrites(statePage(*processor))) {
            const QJsonObject written = QJsonDocument::fromJson(body).object();
            if (written.contains(QStringLiteral("RequestStatus")))
                history << written.value(QStringLiteral("RequestStatus")).toString();
        }
        return history;
    }

    // What the host's processor took on the service's state page from the first outcome of the
    // order on (Activated or a failure); empty while it took none.
    QStringList requestStatusesSinceOutcomeOn(int host)
    {
        static const QStringList outcomes = {QStringLiteral("Activated"), QStringLiteral("StageFailed"),
                                             QStringLiteral("InstallFailed"), QStringLiteral("ActivateFailed"),
                                             QStringLiteral("ScheduleFailed")};
        const QStringList history = requestStatusHistoryOn(host);
        for (int i = 0; i < history.size(); ++i) {
            if (outcomes.contains(history.at(i)))
                return history.mid(i);
        }
        return QStringList();
    }

    // What the service left on a live host's processor: its stamp in the provider's document and
    // the run's final state in the state document.
    void expectPublished(int host, const QString& state)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr) << host;
        const QString ns = processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        const QJsonObject document = QJsonDocument::fromJson(processor->document(ns)).object();
        EXPECT_FALSE(document.value(QStringLiteral("LastOperationTime")).toString().isEmpty())
            << host << ": " << processor->document(ns).toStdString();
        EXPECT_EQ(document.value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Running")) << host;
        // The node table may be ahead of the processor: a publication that failed on a loaded
        // machine is repeated by a later poll's recovery, so the processor is given that long.
        QString shown;
        (void)waitFor([&] { return (shown = requestStatusOn(host)) == state; }, 200);
        EXPECT_EQ(shown, state) << host << ": " << m_fleet->stateDocument(host).toStdString();
    }

    // The page a host's processor holds its deploy results in, as the service last wrote it.
    QJsonObject inventoryOn(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        if (!processor)
            return QJsonObject();
        const QString ns = processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        return QJsonDocument::fromJson(processor->document(ns + QStringLiteral("/systeminventory"))).object();
    }

    // The "DeploymentResult" of each component on a host's processor, in order.
    QStringList componentResultsOn(int host)
    {
        QStringList results;
        for (const QJsonValue& component : inventoryOn(host).value(QStringLiteral("ComponentInventory")).toArray())
            results << component.toObject().value(QStringLiteral("DeploymentResult")).toString();
        return results;
    }

    // An Activated host's processor holds the run's results: components, every one "Success".
    bool holdsActivatedResults(int host)
    {
        const QStringList results = componentResultsOn(host);
        return !results.isEmpty() && results.count(QStringLiteral("Success")) == results.size();
    }

    // Waits until an Activated host's processor holds the run's results (a publication that
    // failed is repeated by a later poll's recovery); false when it did not within the bound.
    bool waitForActivatedResults(int host)
    {
        return waitFor([&] { return holdsActivatedResults(host); }, 200);
    }

    // The line the appliance interface logs once at the end of each poll's hand-over. (The
    // application logs "Polling operation is complete" as well when it hears of it, so the bare
    // text turns up twice a poll.)
    static QString pollEndLine() { return QStringLiteral("Signalling Polling operation is complete"); }
    // The polls finished so far.
    int pollsDone() const { return int(logText().count(pollEndLine())); }

    // Waits for `more` further whole polls to finish: what a run left must outlast them.
    bool waitForMorePolls(int more) { return waitForLog(pollEndLine(), pollsDone() + more, kCycleBoundMs); }

    // The line the appliance interface logs as each poll begins, before it reads any peer.
    static QString pollBeginLine() { return QStringLiteral("Polling for Pending requests from"); }

    // Waits until `whole` polls have begun after this call and the last of them has ended: each
    // of them read what the peers held at the call (a poll going on at the call does not count).
    bool waitForPollsBegunFromNow(int whole)
    {
        if (whole <= 0)
            return true;
        const int begun = int(logText().count(pollBeginLine()));
        if (!waitForLog(pollBeginLine(), begun + whole, kCycleBoundMs))
            return false;
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        for (;;) {
            const QString log = logText();
            int at = -1;
            for (int seen = 0; seen < begun + whole; ++seen)
                at = log.indexOf(pollBeginLine(), at + 1);
            if (at >= 0 && log.indexOf(pollEndLine(), at) >= 0)
                return true;
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
    }

    // The service log's ERROR records, one line each.
    QStringList errorRecords() const
    {
        QStringList records;
        for (const QString& line : logText().split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("[ERROR]")))
                records << line;
        }
        return records;
    }

    int deployRuns() const { return int(m_fleet->engineRuns().count(QStringLiteral("deploy"))); }

    // Waits for `done`, within the test's bound: true as soon as one check sees it, false when no
    // check did before the bound. The answer is that check's own: once the condition held it is
    // not asked again, as the host may already be leaving the state it compares. Where a caller
    // needs what that check saw, the condition keeps it.
    bool waitFor(const std::function<bool()>& done, int pauseMs = 50)
    {
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        for (;;) {
            // The check made as the bound passes is the last one.
            const bool last = deadline.hasExpired();
            if (done())
                return true;
            if (last)
                return false;
            QThread::msleep(pauseMs);
        }
    }

    // The hosts vCenter was asked to reboot, one entry a request, sorted.
    QStringList rebooted() const
    {
        QStringList hosts = m_fleet->vcenter().rebootedHosts();
        hosts.sort();
        return hosts;
    }

    // The host's node as the service stored it: the row, not the status report.
    CNodeData storedNode(int host) { return storedNode(CFakeFleet::hostName(host)); }

    // A host's node as the service's database file holds it; an empty node when it has none.
    CNodeData storedNode(const QString& host)
    {
        CNodeData node;
        if (!openDatabase())
            return node;
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), host);
        if (ok && row)
            (void)CNodeManager::loadNodeDataByHIntent(node, *row);
        CDBConnectionPool::getInstance()->reset();
        return node;
    }

    // Marks a host's node, in the database of a stopped service, as owing its processor a
    // publication of what it holds; false when its row could not be read or written.
    bool markOwingPublication(const QString& host)
    {
        if (!openDatabase())
            return false;
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), host);
        bool marked = false;
        if (ok && row) {
            CNodeData node;
            (void)CNodeManager::loadNodeDataByHIntent(node, *row);
            node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            marked = CNodeManager::saveNodeDataToDB(node) == 0;
        }
        CDBConnectionPool::getInstance()->reset();
        return marked;
    }

    // What the status report tells the operator to do about a message: its resolution in the
    // message registry the service reads.
    static QString resolutionOf(RetCode code)
    {
        QFile file(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/KYTRegistryEN.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        const QJsonObject messages =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("Messages")).toObject();
        const QJsonObject message = messages.value(convertRetCodeToMessageID(code)).toObject();
        return message.value(QStringLiteral("Resolution")).toString();
    }

    // The status report's "User Action Needed" for a host.
    QString userActionOf(const QString& host)
    {
        QString output;
        if (runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output) != 0)
            return QString();
        QJsonObject report = QJsonDocument::fromJson(output.toUtf8()).object();
        if (report.contains(QStringLiteral("nodereport")))
            report = report.value(QStringLiteral("nodereport")).toObject();
        const QJsonValue list = report.value(QStringLiteral("nodereportlist"));
        for (const QJsonValue& entry : list.isArray() ? list.toArray() : QJsonArray{list}) {
            const QJsonObject status = entry.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
            if (status.value(QStringLiteral("Host Header")).toString().endsWith(QStringLiteral(" : ") + host))
                return status.value(QStringLiteral("User Action Needed")).toString();
        }
        return QString();
    }

    // The install state the appliance reads from a host's processor (its server settings).
    QJsonObject applianceStateOn(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        if (!processor)
            return QJsonObject();
        const QJsonObject settings = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
        return settings.value(QStringLiteral("InstallState")).toObject();
    }

    // A host's failure with one message on every peer: the node table (where a waiting force
    // flag or a silent processor is shown, the run's message beside it), the status report, the
    // processor's state page and the install state the appliance reads. The processor is given
    // the polls a repeated publication takes.
    void expectFailureShownEverywhere(int host, const QString& state, RetCode message)
    {
        const QString name = CFakeFleet::hostName(host);
        const QString text = convertRetCodeToMessageID(message);
        const auto processorShows = [&] {
            const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(host)).object();
            return shown.value(QStringLiteral("RequestStatus")).toString() == state
                   && shown.value(QStringLiteral("MessageID")).toString() == text
                   && applianceStateOn(host).value(QStringLiteral("MessageID")).toString() == text;
        };
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (!processorShows() && !deadline.hasExpired())
            QThread::msleep(200);
        const CNodeData node = storedNode(name);
        EXPECT_EQ(CNodeData::convertNodeStateToString(node.m_state), state) << name.toStdString();
        const bool held = node.m_messageId == RC_VYK_NOT_REACHABLE || node.m_messageId == RC_FORCE_FLAG_UNREAD;
        EXPECT_EQ(convertRetCodeToMessageID(held ? node.m_runMessageId : node.m_messageId), text)
            << name.toStdString() << ": the node table";
        EXPECT_EQ(states().value(name), state) << name.toStdString();
        const QString action = userActionOf(name);
        EXPECT_TRUE(!resolutionOf(message).isEmpty() && action.contains(resolutionOf(message)))
            << name.toStdString() << ": the status report tells \"" << action.toStdString() << "\"";
        const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(host)).object();
        EXPECT_EQ(shown.value(QStringLiteral("RequestStatus")).toString(), state) << name.toStdString();
        EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), text) << name.toStdString() << ": the processor";
        const QJsonObject appliance = applianceStateOn(host);
        EXPECT_EQ(appliance.value(QStringLiteral("State")).toString(), state) << name.toStdString();
        EXPECT_EQ(appliance.value(QStringLiteral("MessageID")).toString(), text)
            << name.toStdString() << ": the appliance";
    }

    // The install state the appliance shows for the host: what it reads from the server settings
    // on the host's processor.
    QString applianceViewOn(int host) { return applianceStateOn(host).value(QStringLiteral("State")).toString(); }

    // Every peer shows the host in `state`: its row (no longer owing it, with the outcome's own
    // message, never a silence's or a wait's), the status report, the processor's state page
    // with the row's message, and the appliance.
    void expectEveryPeerShows(int host, const QString& state)
    {
        expectPublished(host, state);
        // The processor may show the publication a moment before its answer is stored.
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (storedNode(host).m_risSyncState != CNodeData::RIS_IN_SYNC && !deadline.hasExpired())
            QThread::msleep(200);
        const CNodeData node = storedNode(host);
        EXPECT_EQ(CNodeData::convertNodeStateToString(node.m_state), state) << host;
        EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC) << host;
        EXPECT_NE(node.m_messageId, RC_VYK_NOT_REACHABLE) << host;
        EXPECT_NE(node.m_messageId, RC_FORCE_FLAG_UNREAD) << host;
        EXPECT_EQ(states().value(CFakeFleet::hostName(host)), state) << host;
        const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(host)).object();
        EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(node.m_messageId)) << host;
        EXPECT_EQ(applianceViewOn(host), state) << host;
    }

    // The same, with the outcome's own message named.
    void expectEveryPeerShows(int host, const QString& state, RetCode message)
    {
        expectEveryPeerShows(host, state);
        EXPECT_EQ(storedNode(host).m_messageId, message) << host;
    }

    // The order's baseline on every side that names one: the host's node (its row), the server
    // settings on its processor (the last piece of their BaselineUri, where the appliance reads
    // the state from) and the appliance's profile. The states alone agree also where the run
    // took one baseline and the appliance shows its outcome for another.
    void expectBaselinesAgree(int host, const QString& baseline)
    {
        EXPECT_EQ(storedNode(host).m_qomId, baseline) << host << ": the node";
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr) << host;
        const QJsonObject settings = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
        EXPECT_EQ(settings.value(QStringLiteral("BaselineUri")).toString().section(QLatin1Char('/'), -1), baseline)
            << host << ": the server settings";
        const QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        ASSERT_GE(servers.size(), host);
        EXPECT_EQ(servers.at(host - 1).baselineId, baseline) << host << ": the appliance's profile";
    }

    std::unique_ptr<CFakeFleet> m_fleet;
    QMap<QString, QString> m_settings;
};

#endif
