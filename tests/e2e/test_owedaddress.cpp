// An owed outcome looked for past its stored address: one another server's processor took over
// (it answers, but refuses this server's session), one the appliance no longer lists for the
// hardware, and a search that meets an address answering 500 ahead of the processor's own.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "e2e/fleetcycletest.h"
#include "dbconnectionpool.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"

namespace {

// The appliance interface's record, once a poll: the application logs the bare text as well when
// it hears of it, which would count every poll twice.
const char kPollEnd[] = "Signalling Polling operation is complete";
// The first host's processor answers here too; the appliance lists it after the others.
const char kSecondAddress[] = "127.0.0.200";

// The requests among these that carry this session.
int carrying(const QList<CFakeHttpRequest>& requests, const QString& session)
{
    int count = 0;
    for (const CFakeHttpRequest& request : requests) {
        if (request.header("X-Auth-Token") == session.toUtf8())
            ++count;
    }
    return count;
}

int managerReads(const QList<CFakeHttpRequest>& requests)
{
    int count = 0;
    for (const CFakeHttpRequest& request : requests) {
        if (request.method == "GET" && request.path == QLatin1String("/rest/v1/Managers"))
            ++count;
    }
    return count;
}

} // namespace

class FleetOwedAddressTest : public FleetCycleTest
{
protected:
    // Two hosts; the appliance lists the first host's processor at its own address, `extra`,
    // and then its second address. The hosts stay in their reboot until bringHostsBack(). With
    // refuseResults the first processor refuses the run's deploy results (500), so they are owed.
    // With m_noSecondAddress the processor answers at its own address only, and the appliance
    // lists no other; with m_rotatingKeys the appliance hands out a new session key per request.
    void startInRebootWait(const QStringList& extra, bool refuseResults = false)
    {
        CFakeFleetOptions options;
        options.hosts = 2;
        options.rotatingSessionKeys = m_rotatingKeys;
        // Long enough for the refusal to be in place before the results come.
        if (refuseResults)
            options.engineDeployMs = 3000;
        startFleet(options);
        m_processor = m_fleet->processorOf(1);
        ASSERT_NE(m_processor, nullptr);
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        servers[0].mpAddresses = QStringList{m_fleet->processorAddress(1)} + extra;
        if (!m_noSecondAddress) {
            ASSERT_TRUE(
                m_processor->startSecondAddress(QHostAddress(QString::fromLatin1(kSecondAddress)), m_fleet->port()));
            servers[0].mpAddresses.append(QString::fromLatin1(kSecondAddress));
        }
        m_fleet->appliance().setServers(servers);
        m_session = servers[0].consoleSessionKey;
        m_firstHardware = servers[0].hardwareId;
        ASSERT_FALSE(m_session.isEmpty());
        m_fleet->vcenter().setRebootsRestartHosts(false);
        m_service = startDemoService();
        m_hosts = hostNames(2);
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        if (refuseResults) {
            ASSERT_TRUE(waitFor([&] { return !inventoryPage().isEmpty(); }, 20));
            m_processor->scriptStatuses("PUT", inventoryPage(), QVector<int>(1000, 500).toList());
        }
        ASSERT_TRUE(waitFor([&] {
            const QMap<QString, QString> now = states();
            return rebooted() == m_hosts && now.value(m_hosts.first()) == QLatin1String("Activating")
                   && now.value(m_hosts.last()) == QLatin1String("Activating");
        })) << states().value(m_hosts.first()).toStdString();
    }

    // The rebooted hosts among `only` (empty: all of them) come back.
    void bringHostsBack(const QStringList& only = {})
    {
        QList<CFakeVcenterHost> hosts = m_fleet->vcenter().hosts();
        for (CFakeVcenterHost& host : hosts) {
            if (m_fleet->vcenter().rebootedHosts().contains(host.name) && (only.isEmpty() || only.contains(host.name))) {
                host.uptimeSeconds = 1;
                host.bootTime = QDateTime::currentDateTimeUtc();
            }
        }
        m_fleet->vcenter().setHosts(hosts);
        m_fleet->vcenter().setRebootsRestartHosts(true);
    }

    // A kill with the first node stored owing its processor what it holds (Activating), as a
    // publication the processor did not take leaves it, and a start.
    void restartOwing()
    {
        killOwing();
        if (HasFatalFailure())
            return;
        m_service = startDemoService();
    }

    // restartOwing() without the start: what the peers do now happens while the service is down.
    void killOwing()
    {
        m_service->kill();
        ASSERT_TRUE(m_service->waitForFinished(kCycleBoundMs));
        m_startOrder = CFakeHttpServer::lastOrder();
        ASSERT_TRUE(openDatabase());
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), m_hosts.first());
        ASSERT_TRUE(ok && row);
        CNodeData node;
        (void)CNodeManager::loadNodeDataByHIntent(node, *row);
        node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        CDBConnectionPool::getInstance()->reset();
    }

    // The requests carrying the first server's session that `server` received after the request
    // numbered `since` (CFakeHttpRequest::order), counted per poll: element 0 holds those that
    // came before the first poll begun after `since` (the poll under way then, or the start),
    // element i those that came while the ith poll begun after it ran (a poll begins with the
    // appliance's profile read). `seen`, when given, tells each of them with its poll.
    QVector<int> sessionsPerPoll(const CFakeHttpServer& server, qint64 since, QString* seen = nullptr) const
    {
        QVector<qint64> begins;
        for (const CFakeHttpRequest& request : m_fleet->appliance().requests()) {
            if (request.order > since && request.method == "GET" && request.path == CFakeAppliance::kProfilesPath
                && request.query.startsWith("start=0"))
                begins.append(request.order);
        }
        std::sort(begins.begin(), begins.end());
        QVector<int> counts(begins.size() + 1, 0);
        for (const CFakeHttpRequest& request : server.requests()) {
            if (request.order <= since || !isFirstServersSession(request.header("X-Auth-Token")))
                continue;
            const int begun = int(std::lower_bound(begins.begin(), begins.end(), request.order) - begins.begin());
            ++counts[begun];
            if (seen)
                *seen += QStringLiteral("poll %1: %2 %3; ").arg(begun).arg(QString::fromLatin1(request.method), request.path);
        }
        return counts;
    }

    // The token is a session the appliance issued for the first host's hardware: its own key, or
    // any it handed out per request.
    bool isFirstServersSession(const QByteArray& token) const
    {
        return !token.isEmpty()
               && (token == m_session.toUtf8() || (!m_firstHardware.isEmpty() && m_fleet->appliance().isSessionKeyOf(m_firstHardware, token)));
    }

    int carryingFirstServersSession(const QList<CFakeHttpRequest>& requests) const
    {
        int count = 0;
        for (const CFakeHttpRequest& request : requests) {
            if (isFirstServersSession(request.header("X-Auth-Token")))
                ++count;
        }
        return count;
    }

    // The next poll's first profile read is answered only once `released` is set (at most a
    // minute): that poll has begun, and its recovery has not.
    void holdNextPollAt(const std::shared_ptr<std::atomic<bool>>& released, int skip = 0)
    {
        auto seen = std::make_shared<int>(0);
        m_fleet->appliance().holdAnswer(
            [seen, skip](const CFakeHttpRequest& request) {
                return request.method == "GET" && request.path == CFakeAppliance::kProfilesPath
                       && request.query.startsWith("start=0") && (*seen)++ >= skip;
            },
            [released] { return released->load(); }, 60000);
    }

    // The poll a request numbered `order` came in, counted as sessionsPerPoll counts them from
    // `since`: 0 before the first poll begun after it, i while the ith ran.
    int pollOf(qint64 order, qint64 since) const
    {
        int begun = 0;
        for (const CFakeHttpRequest& request : m_fleet->appliance().requests()) {
            if (request.order > since && request.order < order && request.method == "GET"
                && request.path == CFakeAppliance::kProfilesPath && request.query.startsWith("start=0"))
                ++begun;
        }
        return begun;
    }

    static std::string listed(const QVector<int>& counts)
    {
        QStringList texts;
        for (int count : counts)
            texts << QString::number(count);
        return texts.join(QLatin1Char(' ')).toStdString();
    }

    CNodeData storedFirstNode() { return storedNode(m_hosts.first()); }

    // One host whose StageFailed is owed to its processor (its writes are answered 500) while the
    // appliance shows the order pending all along and lists the processor at its own address,
    // `beside`, then its second address. `message` is the failure's.
    void startWithStageFailedOwedWhilePending(const QStringList& beside, RetCode* message)
    {
        CFakeFleetOptions options;
        options.hosts = 1;
        options.engineValidateFailure = 10;
        startFleet(options);
        m_processor = m_fleet->processorOf(1);
        ASSERT_NE(m_processor, nullptr);
        ASSERT_TRUE(m_processor->startSecondAddress(QHostAddress(QString::fromLatin1(kSecondAddress)), m_fleet->port()));
        const QString first = m_fleet->processorAddress(1);
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        servers[0].mpAddresses = QStringList{first} + beside + QStringList{kSecondAddress};
        m_fleet->appliance().setServers(servers);
        m_session = servers[0].consoleSessionKey;
        ASSERT_FALSE(m_session.isEmpty());
        // The appliance has not learnt the outcome: it shows the order pending all along.
        m_fleet->appliance().setInstallStateOverride(m_fleet->hostUuid(1), QStringLiteral("Pending"));
        m_service = startDemoService();
        m_hosts = hostNames(1);
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        ASSERT_TRUE(waitFor(
            [&] { return !m_processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")).isEmpty(); },
            20));
        const QString page = statePage(*m_processor);
        const auto stageFailed = [](const QByteArray& body) { return body.contains("StageFailed"); };
        for (const QByteArray& method : {QByteArray("PATCH"), QByteArray("PUT")})
            m_processor->scriptWhenBody(method, page, stageFailed,
                                        QVector<CFakeHttpResponse>(1000, CFakeHttpResponse::json(500, "{}")).toList());
        ASSERT_TRUE(waitFor([&] {
            const CNodeData node = storedNode(1);
            return node.m_state == CNodeData::NODE_STAGE_FAILED && node.m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY;
        })) << int(storedNode(1).m_state);
        *message = storedNode(1).m_messageId;
        ASSERT_EQ(storedNode(1).m_vykIp, first);
    }

    // The first processor's page of deploy results; empty before the provider is registered.
    QString inventoryPage() const
    {
        const QString ns = m_processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        return ns.isEmpty() ? QString() : ns + QStringLiteral("/systeminventory");
    }

    int polls() const { return logText().count(QLatin1String(kPollEnd)); }

    // The first host ran once and is Activated on every peer at its second address: the node
    // table, the status report, the processor's state page and the settings the appliance reads.
    void expectActivatedAtTheSecondAddress()
    {
        const QMap<QString, QString> final = waitForStates(m_hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
        for (const QString& host : m_hosts)
            ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
        EXPECT_TRUE(waitFor([&] { return requestStatusOn(1) == QLatin1String("Activated"); }))
            << m_fleet->stateDocument(1).toStdString();
        EXPECT_TRUE(askedToShow(*m_processor, m_processor->secondServer()->requests(), QStringLiteral("Activated")));
        EXPECT_TRUE(waitFor([&] { return storedFirstNode().m_risSyncState == CNodeData::RIS_IN_SYNC; }));
        const CNodeData node = storedFirstNode();
        EXPECT_EQ(node.m_vykIp, QString::fromLatin1(kSecondAddress));
        EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
        const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(1)).object();
        EXPECT_EQ(shown.value(QStringLiteral("RequestStatus")).toString(), CNodeData::convertNodeStateToString(node.m_state));
        EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(node.m_messageId));
        const QJsonObject order = QJsonDocument::fromJson(m_processor->document(settingsPage(*m_processor))).object();
        EXPECT_EQ(order.value(QStringLiteral("InstallState")).toObject().value(QStringLiteral("State")).toString(),
                  QStringLiteral("Activated"))
            << "the appliance learns the outcome";
        EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(rebooted(), m_hosts) << "each host rebooted once";
    }

    QProcess* m_service = nullptr;
    QStringList m_hosts;
    CFakeManagementProcessor* m_processor = nullptr; // not owned
    QString m_session; // the session the appliance issues for the first host's hardware
    QString m_firstHardware; // its hardware ID
    bool m_rotatingKeys = false;
    bool m_noSecondAddress = false;
    qint64 m_startOrder = 0; // the last request any fake received before the last start (killOwing)
};

// ---- a stored address another server's processor took ----

namespace {

struct CTakenAddressCase {
    const char* name;
    bool restart;  // a kill and a start with the node stored owing, after the address was taken
    bool unlisted; // the appliance lists the first address for the hardware no more
    bool takenWhileDown = false; // the address is taken between the kill and the start
    // Polls after the start before the hosts come back: the first poll's last-operation stamp
    // takes the node in its reboot wait, after the recovery's republication of its Activating.
    int pollsBeforeBack = 0;
};

void PrintTo(const CTakenAddressCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class FleetTakenAddressTest : public FleetOwedAddressTest, public ::testing::WithParamInterface<CTakenAddressCase>
{
};

// In the reboot wait another server's processor takes the first host's stored address: it answers
// the reachability probe, and refuses the first server's session. The appliance also lists the
// second host's processor for the hardware (which refuses that session too). The Activated owed
// to the first processor reaches it at its second address; the session goes to an address that
// refused it at most once a poll, never after another address accepted it, and never to an
// address the appliance no longer lists, once it read that. Counted per poll at the taker, from
// the takeover or from the start (its first poll included), the session reaches it at most once.
TEST_P(FleetTakenAddressTest, TheOwedOutcomeGoesPastAnAddressThatRefusesTheServersSession)
{
    const CTakenAddressCase c = GetParam();
    const QString otherServers = QStringLiteral("127.0.0.4");
    startInRebootWait({otherServers});
    ASSERT_EQ(m_fleet->processorAddress(2), otherServers);
    CFakeManagementProcessor* other = m_fleet->processorOf(2);
    ASSERT_NE(other, nullptr);

    if (c.takenWhileDown) {
        killOwing();
        if (HasFatalFailure())
            return;
    }
    const int pollsAtTakeover = polls();
    const qint64 takeover = CFakeHttpServer::lastOrder();
    m_processor->stop();
    CFakeManagementProcessor taker;
    taker.setSessionToken("session-of-another-server");
    ASSERT_TRUE(taker.start(QHostAddress(m_fleet->processorAddress(1)), m_fleet->port()));
    if (c.unlisted) {
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        servers[0].mpAddresses = QStringList{otherServers, kSecondAddress};
        m_fleet->appliance().setServers(servers);
    }
    // Every poll of the start below reads the listing without the first address: nothing the
    // service publishes comes before its first poll's read.
    int takerBeforeStart = 0;
    if (c.takenWhileDown) {
        m_service = startDemoService();
        if (c.pollsBeforeBack > 0) {
            ASSERT_TRUE(waitForMorePolls(c.pollsBeforeBack));
        }
    } else if (c.restart) {
        takerBeforeStart = carrying(taker.server().requests(), m_session);
        restartOwing();
        if (HasFatalFailure())
            return;
    }
    bringHostsBack();

    expectActivatedAtTheSecondAddress();
    const int takerSessions = carrying(taker.server().requests(), m_session);
    EXPECT_LE(takerSessions, polls() - pollsAtTakeover + 1) << "at most once a poll";
    if (c.unlisted) {
        EXPECT_EQ(takerSessions, takerBeforeStart) << "the session went to an address no longer listed";
    }
    // Another address accepted it: neither address that refused gets the session again.
    const int otherSessions = carrying(other->server().requests(), m_session);
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(carrying(taker.server().requests(), m_session), takerSessions);
    EXPECT_EQ(carrying(other->server().requests(), m_session), otherSessions);
    QString seen;
    const QVector<int> perPoll =
        sessionsPerPoll(taker.server(), c.restart && !c.takenWhileDown ? m_startOrder : takeover, &seen);
    EXPECT_LE(*std::max_element(perPoll.begin(), perPoll.end()), 1)
        << "per poll: " << listed(perPoll) << " (" << seen.toStdString() << ")";
    if (c.takenWhileDown) {
        EXPECT_GE(takerSessions, 1) << "the taker refused the session";
    }
    EXPECT_EQ(storedFirstNode().m_vykIp, QString::fromLatin1(kSecondAddress));
    EXPECT_EQ(requestStatusOn(2), QStringLiteral("Activated"));
}

INSTANTIATE_TEST_SUITE_P(
    InTheRebootWait, FleetTakenAddressTest,
    ::testing::Values(CTakenAddressCase{"Taken", false, false}, CTakenAddressCase{"TakenAndARestart", true, false},
                      CTakenAddressCase{"TakenAndNoLongerListed", true, true},
                      CTakenAddressCase{"TakenWhileTheServiceIsDown", true, false, true},
                      CTakenAddressCase{"TakenWhileDownAndTheRebootWaitGoesOn", true, false, true, 3}),
    [](const ::testing::TestParamInfo<CTakenAddressCase>& info) { return std::string(info.param.name); });

// ---- an appliance that hands out a new session key at every request ----

namespace {

struct CRotatingKeyCase {
    const char* name;
    bool rebootCheckFirst; // the reboot check meets the refusal, then the same poll's recovery comes
};

void PrintTo(const CRotatingKeyCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class FleetRotatingKeyTest : public FleetOwedAddressTest, public ::testing::WithParamInterface<CRotatingKeyCase>
{
};

// The appliance hands out a new session key for the first host's hardware at every request, so
// no key is ever refused twice. Another server's processor takes the first host's stored address
// in the reboot wait, and within one poll both the reboot check and the recovery have something
// for it, in either order:
//  - the reboot check first: the host's reboot shows at a poll's vCenter read, that poll is held
//    at its first profile read, the taker comes, and the poll goes on once the reboot check's
//    Activated has met the refusal and the node table heard of it; the poll's recovery then
//    finds the Activated owed;
//  - the recovery first: after a kill with the Activating owed, the first poll's recovery
//    republishes it, and the reboot check that pass starts sees the host back at once; the next
//    poll is held at its start until that check has published the second host's Activated.
// Counted per poll at the taker, the first server's session reaches it at most once, whatever
// key carried it; the owed Activated reaches the processor at its second address and every peer
// shows it.
TEST_P(FleetRotatingKeyTest, TheSessionReachesTheTakerAtMostOnceAPoll)
{
    // The hosts come back late enough that the first vCenter reading after it shows a boot after
    // the run's deployment: vCenter gives whole seconds of uptime, and the check allows a second
    // more. The reboot check reads vCenter through the poll's read only.
    const auto waitPastDeployEnd = [this] {
        for (int host = 1; host <= 2; ++host) {
            const qint64 deployEnd = storedNode(host).m_deployEndMs;
            ASSERT_GT(deployEnd, 0);
            ASSERT_TRUE(waitFor([&] { return QDateTime::currentMSecsSinceEpoch() > deployEnd + 3000; }));
        }
    };
    const CRotatingKeyCase c = GetParam();
    m_rotatingKeys = true;
    startInRebootWait({});
    if (HasFatalFailure())
        return;
    CFakeManagementProcessor* second = m_fleet->processorOf(2);
    ASSERT_NE(second, nullptr);
    const auto released = std::make_shared<std::atomic<bool>>(false);
    CFakeManagementProcessor taker;
    taker.setSessionToken("session-of-another-server");
    qint64 since = 0;
    if (c.rebootCheckFirst) {
        // The processor stops answering as the hosts come back, and the taker comes only once
        // the poll is held: nothing of an earlier poll reaches it, and a reboot check that ran
        // before the hold found no one there (its Activated is then the recovery's to publish).
        waitPastDeployEnd();
        if (HasFatalFailure())
            return;
        since = CFakeHttpServer::lastOrder();
        m_processor->stop();
        bringHostsBack();
        const qint64 back = CFakeHttpServer::lastOrder();
        // The reboot check learns uptimes from the poll's vCenter read: the poll held is the
        // first whose read came after the hosts were back.
        const auto heldAt = std::make_shared<std::atomic<qint64>>(0);
        CFakeHttpServer* vcenter = &m_fleet->vcenter().http();
        m_fleet->appliance().holdAnswer(
            [heldAt, vcenter, back](const CFakeHttpRequest& request) {
                if (request.method != "GET" || request.path != CFakeAppliance::kProfilesPath
                    || !request.query.startsWith("start=0"))
                    return false;
                const QList<CFakeHttpRequest> read = vcenter->requests();
                if (read.isEmpty() || read.last().order <= back)
                    return false;
                heldAt->store(request.order);
                return true;
            },
            [released] { return released->load(); }, 60000);
        ASSERT_TRUE(waitFor([&] { return heldAt->load() > 0; }));
        // Each refusal the node table hears is logged once with one of these.
        const auto heard = [&] {
            const QString log = logText();
            return log.count(QStringLiteral("Node ID %1: its processor refused its token").arg(m_hosts.first()))
                   + log.count(QStringLiteral("Node ID %1: a processor refused an earlier token").arg(m_hosts.first()));
        };
        const int heardAtHold = heard();
        ASSERT_TRUE(taker.start(QHostAddress(m_fleet->processorAddress(1)), m_fleet->port()));
        ASSERT_TRUE(waitFor([&] {
            for (const CFakeHttpRequest& request : taker.server().requests()) {
                if (isFirstServersSession(request.header("X-Auth-Token")))
                    return heard() > heardAtHold;
            }
            return false;
        })) << "the reboot check met no refusal";
        released->store(true);
    } else {
        killOwing();
        if (HasFatalFailure())
            return;
        since = m_startOrder;
        m_processor->stop();
        ASSERT_TRUE(taker.start(QHostAddress(m_fleet->processorAddress(1)), m_fleet->port()));
        waitPastDeployEnd();
        if (HasFatalFailure())
            return;
        bringHostsBack();
        const int secondBefore = int(second->requests().size());
        holdNextPollAt(released, 1);
        m_service = startDemoService();
        ASSERT_TRUE(waitFor([&] { return m_fleet->appliance().heldAnswers() == 1; }));
        ASSERT_TRUE(waitFor([&] {
            return askedToShow(*second, second->requests().mid(secondBefore), QStringLiteral("Activated"));
        })) << "the reboot check never published";
        released->store(true);
    }

    expectActivatedAtTheSecondAddress();
    ASSERT_TRUE(waitForMorePolls(2));
    QString seen;
    const QVector<int> perPoll = sessionsPerPoll(taker.server(), since, &seen);
    EXPECT_GE(carryingFirstServersSession(taker.server().requests()), 1) << "the taker refused the session";
    EXPECT_LE(*std::max_element(perPoll.begin(), perPoll.end()), 1)
        << "per poll: " << listed(perPoll) << " (" << seen.toStdString() << ")";
    EXPECT_GE(m_fleet->appliance().issuedSessionKeys(m_firstHardware).size(), 3) << "a new key per request";
    EXPECT_EQ(requestStatusOn(2), QStringLiteral("Activated"));
}

INSTANTIATE_TEST_SUITE_P(InOnePoll, FleetRotatingKeyTest,
                         ::testing::Values(CRotatingKeyCase{"RebootCheckFirst", true},
                                           CRotatingKeyCase{"RecoveryFirst", false}),
                         [](const ::testing::TestParamInfo<CRotatingKeyCase>& info) { return std::string(info.param.name); });

// The first host's processor, listed at its own address only, refuses one key the appliance
// handed out for its hardware (the first that reaches it once the hosts are back: the reboot
// check's publication, or a stamp) and accepts every other. The refusal holds nothing back past
// its poll: the next poll's recovery offers the next key there, the owed Activated is taken, and
// from then on every poll's stamp reaches the processor again.
TEST_F(FleetOwedAddressTest, AProcessorThatRefusedOneKeyTakesTheNext)
{
    m_rotatingKeys = true;
    m_noSecondAddress = true;
    startInRebootWait({});
    if (HasFatalFailure())
        return;
    struct CRefusal {
        QMutex mutex;
        bool armed = false;
        QByteArray key;
    };
    const auto refusal = std::make_shared<CRefusal>();
    CFakeAppliance* appliance = &m_fleet->appliance();
    const QString hardware = m_firstHardware;
    m_processor->setSessionCheck([appliance, hardware, refusal](const QByteArray& token) {
        if (!appliance->isSessionKeyOf(hardware, token))
            return false;
        QMutexLocker locker(&refusal->mutex);
        if (refusal->armed && refusal->key.isEmpty())
            refusal->key = token;
        return token != refusal->key;
    });
    const qint64 armed = CFakeHttpServer::lastOrder();
    {
        QMutexLocker locker(&refusal->mutex);
        refusal->armed = true;
    }
    bringHostsBack();
    const auto refusedKey = [&] {
        QMutexLocker locker(&refusal->mutex);
        return refusal->key;
    };
    ASSERT_TRUE(waitFor([&] { return !refusedKey().isEmpty(); })) << "no key reached the processor";

    const QMap<QString, QString> final = waitForStates(m_hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : m_hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedFirstNode();
        return node.m_risSyncState == CNodeData::RIS_IN_SYNC && requestStatusOn(1) == QLatin1String("Activated");
    })) << m_fleet->stateDocument(1).toStdString();
    // Every poll's stamp reaches the processor again.
    ASSERT_TRUE(waitForMorePolls(1));
    const int before = carryingFirstServersSession(m_processor->requests());
    const int pollsBefore = pollsDone();
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_GE(carryingFirstServersSession(m_processor->requests()) - before, pollsDone() - pollsBefore - 1)
        << "the stamp went there no more";
    QList<CFakeHttpRequest> sinceArmed = m_processor->requests();
    sinceArmed.erase(std::remove_if(sinceArmed.begin(), sinceArmed.end(),
                                    [armed](const CFakeHttpRequest& request) { return request.order <= armed; }),
                     sinceArmed.end());
    EXPECT_EQ(carrying(sinceArmed, QString::fromLatin1(refusedKey())), 1) << "the refused key went again";
    const CNodeData node = storedFirstNode();
    EXPECT_EQ(node.m_vykIp, m_fleet->processorAddress(1));
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(1)).object();
    EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(node.m_messageId));
    EXPECT_EQ(applianceStateOn(1).value(QStringLiteral("State")).toString(), QStringLiteral("Activated"));
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(rebooted(), m_hosts) << "each host rebooted once";
}

// ---- an address answering 500 ahead of the processor's own ----

// The first host's stored address goes dead in the reboot wait and the appliance lists, ahead of
// the processor's second address, one that answers the session check with 500, late. The first
// host comes back and its Activated is owed; the second comes back while the search waits. Both
// end Activated, the first at its second address, and the address answering 500 is asked once a
// search, not as often as a GET is retried.
TEST_F(FleetOwedAddressTest, AnAddressAnswering500AheadOfTheProcessorsOwnIsAskedOnceASearch)
{
    const QString failing = QStringLiteral("127.0.0.201");
    CFakeManagementProcessor answering500;
    CFakeHttpResponse late = CFakeHttpResponse::text(500, "busy");
    late.delayMs = 2000;
    answering500.script("GET", QStringLiteral("/rest/v1/Managers"), QVector<CFakeHttpResponse>(100, late).toList());
    startInRebootWait({failing});
    ASSERT_TRUE(answering500.start(QHostAddress(failing), m_fleet->port()));
    m_processor->stop();
    bringHostsBack({m_hosts.first()});
    ASSERT_TRUE(waitFor([&] { return managerReads(answering500.server().requests()) > 0; }, 10));
    bringHostsBack({m_hosts.last()});

    expectActivatedAtTheSecondAddress();
    const QString searched = QStringLiteral("Node ID %1 owes its processor a publication and %2 does not answer")
                                 .arg(m_hosts.first(), m_fleet->processorAddress(1));
    EXPECT_GE(logText().count(searched), 1);
    EXPECT_LE(managerReads(answering500.server().requests()), logText().count(searched)) << "once a search";
    EXPECT_EQ(requestStatusOn(2), QStringLiteral("Activated"));
}

// ---- a new order beside a search that waits ----

// The first host's stored address goes dead in the reboot wait, and the appliance lists, ahead of
// the processor's second address, one that takes the session check and never answers it. While
// the owed-address search waits there, the second host gets a new order: it is handed over and
// runs before the search ends and the first node moves, since the search runs beside the polls
// and holds none of their hand-overs. Then the first host's Activated reaches it at its second
// address, and every peer shows both hosts Activated, the second with its new baseline.
TEST_F(FleetOwedAddressTest, ANewOrderIsHandedOverWhileTheSearchWaitsOnAnAddressThatNeverAnswers)
{
    const QString hanging = QStringLiteral("127.0.0.202");
    CFakeManagementProcessor neverAnswers;
    CFakeHttpResponse hang;
    hang.hang = true;
    neverAnswers.script("GET", QStringLiteral("/rest/v1/Managers"), QVector<CFakeHttpResponse>(100, hang).toList());
    startInRebootWait({hanging});
    ASSERT_TRUE(neverAnswers.start(QHostAddress(hanging), m_fleet->port()));
    const QString first = m_fleet->processorAddress(1);
    m_processor->stop();
    bringHostsBack();
    ASSERT_TRUE(waitFor([&] {
        return requestStatusOn(2) == QLatin1String("Activated")
               && storedNode(m_hosts.last()).m_risSyncState == CNodeData::RIS_IN_SYNC;
    })) << requestStatusOn(2).toStdString();
    // The search's session check waits at the address that never answers.
    ASSERT_TRUE(waitFor([&] { return managerReads(neverAnswers.server().requests()) > 0; }));
    ASSERT_EQ(storedFirstNode().m_vykIp, first);

    // The second host's new order, as the appliance writes it.
    const QString baseline = QStringLiteral("FLEET-2");
    replaceBaseline(2, baseline);
    CFakeManagementProcessor* second = m_fleet->processorOf(2);
    const QString settings = settingsPage(*second);
    QJsonObject pending = QJsonDocument::fromJson(second->document(settings)).object();
    pending.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
    pending.insert(QStringLiteral("BaselineUri"), QStringLiteral("/rest/firmware-drivers/") + baseline);
    second->setDocument(settings, QJsonDocument(pending).toJson(QJsonDocument::Compact));

    // Handed over to the job manager (the node takes the order's baseline) while the search still
    // waits: the first node has not moved yet.
    QString firstAtHandOver;
    ASSERT_TRUE(waitFor([&] {
        const QString at = storedFirstNode().m_vykIp;
        if (storedNode(m_hosts.last()).m_qomId != baseline)
            return false;
        firstAtHandOver = at;
        return true;
    })) << "the new order was never handed over";
    EXPECT_EQ(firstAtHandOver, first) << "the new order waited for the search";

    // Then both end as they should, on every peer.
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(m_hosts.last());
        return node.m_qomId == baseline && node.m_state == CNodeData::NODE_ACTIVATED
               && node.m_risSyncState == CNodeData::RIS_IN_SYNC;
    })) << CNodeData::convertNodeStateToString(storedNode(m_hosts.last()).m_state).toStdString();
    EXPECT_EQ(requestStatusOn(2), QStringLiteral("Activated"));
    ASSERT_TRUE(waitFor([&] { return storedFirstNode().m_risSyncState == CNodeData::RIS_IN_SYNC; }));
    const CNodeData node = storedFirstNode();
    EXPECT_EQ(node.m_vykIp, QString::fromLatin1(kSecondAddress));
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_TRUE(waitFor([&] { return requestStatusOn(1) == QLatin1String("Activated"); }))
        << m_fleet->stateDocument(1).toStdString();
    EXPECT_TRUE(askedToShow(*m_processor, m_processor->secondServer()->requests(), QStringLiteral("Activated")));
    EXPECT_EQ(deployRuns(), 2) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(m_hosts.first()), 1);
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(m_hosts.last()), 2) << "rebooted once for each order";
    expectBaselinesAgree(2, baseline);
}

// ---- stored addresses that take the connection and never answer ----

namespace {

// The requests among these that carry a session, whichever.
int withSession(const QList<CFakeHttpRequest>& requests)
{
    int count = 0;
    for (const CFakeHttpRequest& request : requests) {
        if (!request.header("X-Auth-Token").isEmpty())
            ++count;
    }
    return count;
}

} // namespace

// Three hosts' processors take the connection and the request at their stored (and only) address
// and never answer, from the moment their hosts come back from the reboot: the Activated the
// reboot check publishes is owed to each. The node table learns each address silent from that
// publication, so nothing that carries a session goes there any more (no recovery pass, stamp or
// reboot check waits on them, each for a request's bound, one after another), and a new order of
// the fourth host is handed over by the next poll and runs while they stay silent; after a start
// too, which reads the silence from the node table rather than waiting there once more. Once they
// answer again the search finds them and the owed Activated reaches each; every peer then shows
// what the node table holds. Processors that refuse the connection, or close it at once, cost no
// wait: no search holds them silent, the owed Activated is published again at every poll, and
// reaches each at the poll after it answers again.
namespace {

// How the owing processors fail to answer.
enum class OwingFault { Hanging, RefusingTheConnection, ClosingItAtOnce };

struct CSilentOwingCase {
    const char* name;
    bool restart; // a kill and a start once the silence is stored, before the new order
    OwingFault fault = OwingFault::Hanging;
};

void PrintTo(const CSilentOwingCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class FleetSilentOwingTest : public FleetOwedAddressTest, public ::testing::WithParamInterface<CSilentOwingCase>
{
};

TEST_P(FleetSilentOwingTest, ANewOrderRunsWhileOwingProcessorsDoNotAnswer)
{
    const CSilentOwingCase c = GetParam();
    const bool hanging = c.fault == OwingFault::Hanging;
    const int owing = 3;
    CFakeFleetOptions options;
    options.hosts = owing + 1;
    startFleet(options);
    m_fleet->vcenter().setRebootsRestartHosts(false);
    m_service = startDemoService();
    m_hosts = hostNames(owing + 1);
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    // Their processors show it too before they stop answering: the last expectations read there
    // what the reboot wait published.
    ASSERT_TRUE(waitFor([&] {
        const QMap<QString, QString> now = states();
        if (rebooted() != m_hosts)
            return false;
        for (int host = 1; host <= owing + 1; ++host) {
            if (now.value(m_hosts.at(host - 1)) != QLatin1String("Activating")
                || requestStatusOn(host) != QLatin1String("Activating"))
                return false;
        }
        return true;
    })) << rebooted().join(' ').toStdString();

    QList<CFakeManagementProcessor*> silent;
    for (int host = 1; host <= owing; ++host) {
        silent.append(m_fleet->processorOf(host));
        ASSERT_NE(silent.last(), nullptr);
        if (c.fault == OwingFault::Hanging)
            silent.last()->setHanging(true);
        else if (c.fault == OwingFault::ClosingItAtOnce)
            silent.last()->setDown(true);
        else
            silent.last()->stop();
    }
    const auto sessionsAtTheSilent = [&] {
        int count = 0;
        for (CFakeManagementProcessor* processor : qAsConst(silent))
            count += withSession(processor->requests());
        return count;
    };
    const int sessionsAtHang = sessionsAtTheSilent();
    bringHostsBack();
    const int last = owing + 1;
    ASSERT_TRUE(waitFor([&] {
        for (int host = 1; host <= owing; ++host) {
            const CNodeData node = storedNode(host);
            if (node.m_state != CNodeData::NODE_ACTIVATED || node.m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY)
                return false;
        }
        return storedNode(last).m_risSyncState == CNodeData::RIS_IN_SYNC && requestStatusOn(last) == QLatin1String("Activated");
    })) << "the reboot check's Activated is owed to the silent processors";
    const auto heldBack = [&](int host) {
        return QStringLiteral("Node ID %1: its stored address %2 was found silent")
            .arg(CFakeFleet::hostName(host), m_fleet->processorAddress(host));
    };
    if (hanging) {
        // Each stored address is held silent: a poll holds their publications back, and whatever
        // an earlier poll sent there has ended once that poll has.
        ASSERT_TRUE(waitFor([&] {
            for (int host = 1; host <= owing; ++host) {
                if (!logText().contains(heldBack(host)) || storedNode(host).m_vykSilentAt != m_fleet->processorAddress(host))
                    return false;
            }
            return true;
        }));
    } else {
        // A search has probed the stored addresses, and a poll has taken what it found.
        const QString searched = QStringLiteral(" nodes took ");
        const int searches = logText().count(searched);
        ASSERT_TRUE(waitForLog(searched, searches + 1, kCycleBoundMs));
    }
    ASSERT_TRUE(waitForMorePolls(2));
    if (!hanging) {
        for (int host = 1; host <= owing; ++host) {
            EXPECT_FALSE(logText().contains(heldBack(host))) << host << " was held back";
            EXPECT_TRUE(storedNode(host).m_vykSilentAt.isEmpty()) << host << " is held silent";
        }
    }
    int sessionsBefore = sessionsAtTheSilent();
    if (c.fault != OwingFault::RefusingTheConnection) {
        EXPECT_GE(sessionsBefore - sessionsAtHang, owing) << "each silent processor was sent its Activated";
    }
    if (c.restart) {
        m_service->kill();
        ASSERT_TRUE(m_service->waitForFinished(kCycleBoundMs));
        sessionsBefore = sessionsAtTheSilent();
        m_service = startDemoService();
    }

    // The last host's new order, as the appliance writes it.
    const QString baseline = QStringLiteral("FLEET-2");
    replaceBaseline(last, baseline);
    setPendingOn(last, baseline);
    const int pollsAtOrder = polls();
    int pollsAtHandOver = -1;
    ASSERT_TRUE(waitFor([&] {
        const int now = polls();
        if (storedNode(last).m_qomId != baseline)
            return false;
        pollsAtHandOver = now;
        return true;
    })) << "the new order was never handed over";
    // The poll under way when the order was written, and the one that read it.
    EXPECT_LE(pollsAtHandOver - pollsAtOrder, 2) << "handed over within a poll of its reading";
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(last);
        return node.m_qomId == baseline && node.m_state == CNodeData::NODE_ACTIVATED
               && node.m_risSyncState == CNodeData::RIS_IN_SYNC;
    })) << CNodeData::convertNodeStateToString(storedNode(last).m_state).toStdString();
    EXPECT_EQ(requestStatusOn(last), QStringLiteral("Activated"));
    if (hanging) {
        EXPECT_EQ(sessionsAtTheSilent(), sessionsBefore) << "a publication waited on a processor that never answers";
    } else if (c.fault == OwingFault::ClosingItAtOnce) {
        EXPECT_GT(sessionsAtTheSilent(), sessionsBefore) << "the owed Activated is published again at every poll";
    }
    for (int host = 1; host <= owing; ++host) {
        EXPECT_EQ(storedNode(host).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << host;
        EXPECT_EQ(requestStatusOn(host), QStringLiteral("Activating")) << host;
    }

    // They answer again: the owed Activated reaches each, at its own address.
    const int pollsAtComeback = pollsDone();
    for (int host = 1; host <= owing; ++host) {
        CFakeManagementProcessor* processor = silent.at(host - 1);
        if (c.fault == OwingFault::Hanging)
            processor->setHanging(false);
        else if (c.fault == OwingFault::ClosingItAtOnce)
            processor->setDown(false);
        else
            ASSERT_TRUE(processor->start(QHostAddress(m_fleet->processorAddress(host)), m_fleet->port()));
    }
    ASSERT_TRUE(waitFor([&] {
        for (int host = 1; host <= owing; ++host) {
            if (storedNode(host).m_risSyncState != CNodeData::RIS_IN_SYNC || requestStatusOn(host) != QLatin1String("Activated"))
                return false;
        }
        return true;
    })) << requestStatusOn(1).toStdString();
    // The poll under way when they came back, and the next one, whose recovery publishes there.
    if (!hanging) {
        EXPECT_LE(pollsDone() - pollsAtComeback, 2) << "published at the poll after they answer again";
    }
    for (int host = 1; host <= last; ++host) {
        const CNodeData node = storedNode(host);
        EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED) << host;
        EXPECT_EQ(node.m_vykIp, m_fleet->processorAddress(host)) << host;
        EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC) << host;
        const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(host)).object();
        EXPECT_EQ(shown.value(QStringLiteral("RequestStatus")).toString(), CNodeData::convertNodeStateToString(node.m_state))
            << host;
        EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(node.m_messageId)) << host;
        EXPECT_EQ(applianceStateOn(host).value(QStringLiteral("State")).toString(), QStringLiteral("Activated")) << host;
        EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(m_hosts.at(host - 1)), host == last ? 2 : 1) << host;
    }
    expectBaselinesAgree(last, baseline);
    EXPECT_EQ(deployRuns(), 2) << m_fleet->engineRuns().join(' ').toStdString();
    for (int host = 1; host <= owing; ++host)
        EXPECT_TRUE(storedNode(host).m_vykSilentAt.isEmpty()) << host << " is still held silent";
}

INSTANTIATE_TEST_SUITE_P(
    AtTheirStoredAddress, FleetSilentOwingTest,
    ::testing::Values(CSilentOwingCase{"WhileTheServiceRuns", false}, CSilentOwingCase{"AfterAStart", true},
                      CSilentOwingCase{"RefusingTheConnection", false, OwingFault::RefusingTheConnection},
                      CSilentOwingCase{"ClosingItAtOnce", false, OwingFault::ClosingItAtOnce}),
    [](const ::testing::TestParamInfo<CSilentOwingCase>& info) { return std::string(info.param.name); });

// ---- the processor back at its old address ----

namespace {

struct CComebackCase {
    const char* name;
    bool resultsOwed; // the run's deploy results are owed; otherwise its Activated
};

void PrintTo(const CComebackCase& c, std::ostream* os)
{
    *os << c.name;
}

// The requests among these that wrote `page`.
int writesTo(const QList<CFakeHttpRequest>& requests, const QString& page)
{
    int count = 0;
    for (const CFakeHttpRequest& request : requests) {
        if (request.path == page && (request.method == "PUT" || request.method == "PATCH"))
            ++count;
    }
    return count;
}

} // namespace

class FleetProcessorComebackTest : public FleetOwedAddressTest, public ::testing::WithParamInterface<CComebackCase>
{
};

// In the reboot wait another server's processor takes the first host's address and the owed
// publication finds the processor at its second address. Then the other processor leaves, the
// first processor answers at its old address only, and its second address closes: what is owed
// when the host comes back (its Activated, or the run's deploy results) reaches it there within
// a few polls, with no restart, and a new order then runs there once.
TEST_P(FleetProcessorComebackTest, TheOwedOutcomeReachesTheProcessorBackAtItsOldAddress)
{
    const CComebackCase c = GetParam();
    startInRebootWait({}, c.resultsOwed);
    const QString first = m_fleet->processorAddress(1);

    m_processor->stop();
    CFakeManagementProcessor taker;
    taker.setSessionToken("session-of-another-server");
    ASSERT_TRUE(taker.start(QHostAddress(first), m_fleet->port()));
    // Owed results are republished at every poll; an owed Activating is left by a kill.
    if (!c.resultsOwed)
        restartOwing();
    ASSERT_TRUE(waitFor([&] { return storedFirstNode().m_vykIp == QLatin1String(kSecondAddress); }))
        << storedFirstNode().m_vykIp.toStdString();
    EXPECT_GE(carrying(taker.server().requests(), m_session), 1) << "the taker refused the session";
    if (!c.resultsOwed) {
        ASSERT_TRUE(waitFor([&] { return storedFirstNode().m_risSyncState == CNodeData::RIS_IN_SYNC; }));
    }

    // The comeback: the taker leaves, the processor answers at its old address only.
    taker.stop();
    m_processor->stopSecondAddress();
    m_processor->clearScripts();
    m_processor->server().clearRequests();
    ASSERT_TRUE(m_processor->start(QHostAddress(first), m_fleet->port()));
    const int pollsAtComeback = polls();
    bringHostsBack();

    ASSERT_TRUE(waitFor([&] { return storedFirstNode().m_vykIp == first; })) << storedFirstNode().m_vykIp.toStdString();
    // The back-off bounds how many polls the search takes to find it there; its finding is
    // published by the poll after the search.
    EXPECT_LE(polls() - pollsAtComeback, 6) << "within a few polls";
    const QMap<QString, QString> final = waitForStates(m_hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : m_hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    EXPECT_TRUE(waitFor([&] { return storedFirstNode().m_risSyncState == CNodeData::RIS_IN_SYNC; }));
    EXPECT_TRUE(waitFor([&] { return requestStatusOn(1) == QLatin1String("Activated"); }))
        << m_fleet->stateDocument(1).toStdString();
    EXPECT_TRUE(askedToShow(*m_processor, m_processor->server().requests(), QStringLiteral("Activated")))
        << "published at the old address";
    if (c.resultsOwed) {
        EXPECT_TRUE(waitForActivatedResults(1)) << QJsonDocument(inventoryOn(1)).toJson().toStdString();
        EXPECT_GE(writesTo(m_processor->server().requests(), inventoryPage()), 1) << "the results went to the old address";
    }
    const CNodeData node = storedFirstNode();
    EXPECT_EQ(node.m_vykIp, first);
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(1)).object();
    EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(node.m_messageId));
    EXPECT_EQ(applianceStateOn(1).value(QStringLiteral("State")).toString(), QStringLiteral("Activated"))
        << "the appliance learns the outcome";
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(rebooted(), m_hosts) << "each host rebooted once";
    EXPECT_EQ(requestStatusOn(2), QStringLiteral("Activated"));

    // A new order runs at the old address, once.
    const QString baseline = QStringLiteral("FLEET-2");
    m_fleet->appliance().setFirmwareBundle(baseline, m_fleet->baselineServer().bundleUrl());
    QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
    servers[0].baselineId = baseline;
    m_fleet->appliance().setServers(servers);
    const QString settings = settingsPage(*m_processor);
    QJsonObject pending = QJsonDocument::fromJson(m_processor->document(settings)).object();
    pending.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
    // As the appliance writes a new order: it names its baseline.
    pending.insert(QStringLiteral("BaselineUri"), QStringLiteral("/rest/firmware-drivers/") + baseline);
    m_processor->setDocument(settings, QJsonDocument(pending).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(waitFor([&] { return deployRuns() == 2; })) << m_fleet->engineRuns().join(' ').toStdString();
    ASSERT_TRUE(waitFor([&] {
        return storedFirstNode().m_state == CNodeData::NODE_ACTIVATED && storedFirstNode().m_qomId == baseline
               && storedFirstNode().m_risSyncState == CNodeData::RIS_IN_SYNC;
    }));
    EXPECT_EQ(storedFirstNode().m_vykIp, first);
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activated"));
    EXPECT_EQ(deployRuns(), 2);
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(m_hosts.first()), 2) << "rebooted once for each order";
}

INSTANTIATE_TEST_SUITE_P(AfterTheTakerLeft, FleetProcessorComebackTest,
                         ::testing::Values(CComebackCase{"StateOwed", false}, CComebackCase{"ResultsOwed", true}),
                         [](const ::testing::TestParamInfo<CComebackCase>& info) { return std::string(info.param.name); });

// ---- a pending server's poll with its first address taken ----

namespace {

struct CPendingTakenCase {
    const char* name;
    bool writesTaken; // the processor takes the owed StageFailed at its second address
    // The taker comes while a poll is held at its start: that poll's settings read, not a
    // republication, is the first to meet it.
    bool atPollStart = false;
};

void PrintTo(const CPendingTakenCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class FleetPendingTakenAddressTest : public FleetOwedAddressTest, public ::testing::WithParamInterface<CPendingTakenCase>
{
};

// A StageFailed is owed while the appliance still shows the order pending and lists the processor
// at its first and its second address; another server's processor takes the first. The hardware
// step's settings read, the recovery's republication and the search take the processor's address
// from one place: the server's session goes to the taker once, in the poll that learns it refuses,
// never again while the second address accepts it, and the node never moves back to the taker's
// address on its answer to the reachability probe. Taken at the second address, the failure is
// shown everywhere; refused there, it stays owed there.
TEST_P(FleetPendingTakenAddressTest, TheSessionGoesToTheTakerOnceAndTheNodeStaysWhereItIsAccepted)
{
    const CPendingTakenCase c = GetParam();
    RetCode message = RC_SUCCESS;
    startWithStageFailedOwedWhilePending({}, &message);
    if (HasFatalFailure())
        return;
    const QString first = m_fleet->processorAddress(1);

    // The taker comes; the second address takes the failure, or refuses it too.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    if (c.atPollStart) {
        holdNextPollAt(released);
        ASSERT_TRUE(waitFor([&] { return m_fleet->appliance().heldAnswers() == 1; }, 60));
    }
    const qint64 takeover = CFakeHttpServer::lastOrder();
    m_processor->stop();
    CFakeManagementProcessor taker;
    taker.setSessionToken("session-of-another-server");
    ASSERT_TRUE(taker.start(QHostAddress(first), m_fleet->port()));
    if (c.writesTaken)
        m_processor->clearScripts();
    released->store(true);
    const int pollsAtTakeover = polls();
    ASSERT_TRUE(waitFor([&] { return storedNode(1).m_vykIp == QLatin1String(kSecondAddress); }))
        << storedNode(1).m_vykIp.toStdString();
    if (c.writesTaken) {
        expectFailureShownEverywhere(1, QStringLiteral("StageFailed"), message);
        EXPECT_EQ(storedNode(1).m_risSyncState, CNodeData::RIS_IN_SYNC);
    }
    if (c.writesTaken && c.atPollStart) {
        // The settings read met the taker, went on to the second address, which accepted the
        // session, and the node moved there before that poll's recovery: the owed failure
        // lands there in the same poll, not a poll later.
        qint64 refusedAt = 0;
        for (const CFakeHttpRequest& request : taker.server().requests()) {
            if (request.order > takeover && request.header("X-Auth-Token") == m_session.toUtf8()) {
                refusedAt = request.order;
                break;
            }
        }
        qint64 landedAt = 0;
        for (const CFakeHttpRequest& request : m_processor->secondServer()->requests()) {
            if (request.order > takeover && request.path == statePage(*m_processor)
                && (request.method == "PATCH" || request.method == "PUT") && request.body.contains("StageFailed")) {
                landedAt = request.order;
                break;
            }
        }
        ASSERT_GT(refusedAt, 0);
        ASSERT_GT(landedAt, refusedAt);
        EXPECT_EQ(pollOf(landedAt, takeover), pollOf(refusedAt, takeover)) << "published at the second address a poll late";
        EXPECT_EQ(pollOf(refusedAt, takeover), 0) << "the held poll's settings read met the taker";
    }
    const int takerSessions = carrying(taker.server().requests(), m_session);
    EXPECT_GE(takerSessions, 1) << "the settings read or the republication met the taker";
    EXPECT_LE(takerSessions, polls() - pollsAtTakeover + 1) << "at most once a poll";

    // The second address accepts the session: the taker gets it no more, and the node stays.
    ASSERT_TRUE(waitForMorePolls(4));
    EXPECT_EQ(carrying(taker.server().requests(), m_session), takerSessions) << "not again while another accepts it";
    // Also the poll whose settings read meets the refusal: its recovery does not publish there.
    QString seen;
    const QVector<int> perPoll = sessionsPerPoll(taker.server(), takeover, &seen);
    EXPECT_LE(*std::max_element(perPoll.begin(), perPoll.end()), 1)
        << "per poll: " << listed(perPoll) << " (" << seen.toStdString() << ")";
    const CNodeData node = storedNode(1);
    EXPECT_EQ(node.m_vykIp, QString::fromLatin1(kSecondAddress));
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(node.m_messageId, message);
    EXPECT_EQ(node.m_risSyncState, c.writesTaken ? CNodeData::RIS_IN_SYNC : CNodeData::RIS_MARKED_FOR_RECOVERY);
    const QString movedBack =
        QStringLiteral("Node ID %1: its processor answers on %2").arg(m_hosts.first(), first);
    EXPECT_EQ(logText().count(movedBack), 0) << "moved back on a reachability answer";
    EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("deploy")), 0);
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    if (!c.writesTaken) {
        EXPECT_NE(requestStatusOn(1), QStringLiteral("StageFailed")) << "refused at the second address too";
        EXPECT_GE(writesTo(m_processor->secondServer()->requests(), statePage(*m_processor)), 1) << "republished at the second address";
    }
}

INSTANTIATE_TEST_SUITE_P(WhileShownPending, FleetPendingTakenAddressTest,
                         ::testing::Values(CPendingTakenCase{"WritesTaken", true}, CPendingTakenCase{"WritesRefused", false},
                                           CPendingTakenCase{"WritesTakenInThePollTheSettingsReadMetTheTaker", true, true}),
                         [](const ::testing::TestParamInfo<CPendingTakenCase>& info) { return std::string(info.param.name); });

// ---- a pending server's processor silent beside another server's ----

namespace {

struct CPendingSilentCase {
    const char* name;
    bool storedTaken; // the other server's processor takes the stored address; otherwise one listed beside it
    // The taker comes while a poll is held at its start: that poll's settings read, not a
    // republication, is the first to meet it at the stored address.
    bool atPollStart = false;
};

void PrintTo(const CPendingSilentCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class FleetPendingSilentProcessorTest : public FleetOwedAddressTest,
                                        public ::testing::WithParamInterface<CPendingSilentCase>
{
};

// A StageFailed is owed while the appliance still shows the order pending; then the processor
// answers at none of its own addresses, and another server's processor answers at one listed for
// the hardware: the stored one (the recovery's republication goes there), or one beside it (the
// hardware step's settings read finds it). No address accepts the server's session, so the taker
// gets it once a poll, never twice: the settings read, the recovery and the search each ask the
// others' marks. The node never moves to the taker's address. When the processor answers again,
// the failure reaches it there and is shown everywhere, and the taker gets the session no more.
TEST_P(FleetPendingSilentProcessorTest, TheTakerGetsTheSessionOnceAPollUntilTheProcessorAnswersAgain)
{
    const CPendingSilentCase c = GetParam();
    const QString beside = QStringLiteral("127.0.0.203");
    RetCode message = RC_SUCCESS;
    startWithStageFailedOwedWhilePending(c.storedTaken ? QStringList() : QStringList{beside}, &message);
    if (HasFatalFailure())
        return;
    const QString first = m_fleet->processorAddress(1);
    const QString taken = c.storedTaken ? first : beside;
    // Where the processor answers again: its second address, or the stored one.
    const QString own = c.storedTaken ? QString::fromLatin1(kSecondAddress) : first;

    // The processor answers nowhere; another server's processor answers at `taken`.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    if (c.atPollStart) {
        holdNextPollAt(released);
        ASSERT_TRUE(waitFor([&] { return m_fleet->appliance().heldAnswers() == 1; }, 60));
    }
    m_processor->stop();
    m_processor->stopSecondAddress();
    m_processor->clearScripts();
    const qint64 takeover = CFakeHttpServer::lastOrder();
    CFakeManagementProcessor taker;
    taker.setSessionToken("session-of-another-server");
    ASSERT_TRUE(taker.start(QHostAddress(taken), m_fleet->port()));
    released->store(true);
    // Whole polls after the one that learns the taker refuses: each of them sends it the session
    // once. One more may fall into the count at either end, from a poll under way there (its
    // recovery or its search runs after its hand-over); twice a poll would pass these bounds.
    ASSERT_TRUE(waitForMorePolls(2));
    const int sessionsBefore = carrying(taker.server().requests(), m_session);
    const int pollsBefore = pollsDone();
    ASSERT_TRUE(waitForMorePolls(6));
    const int silentSessions = carrying(taker.server().requests(), m_session) - sessionsBefore;
    const int silentPolls = pollsDone() - pollsBefore;
    EXPECT_GE(silentSessions, 1) << "no address accepts the session: the taker gets it again";
    EXPECT_LE(silentSessions, silentPolls + 2) << "at most once a poll";
    EXPECT_EQ(storedNode(1).m_vykIp, first);
    EXPECT_EQ(storedNode(1).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);

    // The processor answers again at its own address.
    if (c.storedTaken) {
        ASSERT_TRUE(m_processor->startSecondAddress(QHostAddress(own), m_fleet->port()));
    } else {
        ASSERT_TRUE(m_processor->start(QHostAddress(own), m_fleet->port()));
    }
    expectFailureShownEverywhere(1, QStringLiteral("StageFailed"), message);
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(1);
        return node.m_vykIp == own && node.m_risSyncState == CNodeData::RIS_IN_SYNC;
    })) << storedNode(1).m_vykIp.toStdString();

    // An address accepts the session: the taker gets it no more (after a search under way when
    // the processor came back), and the node stays there.
    ASSERT_TRUE(waitForMorePolls(1));
    const int takerSessions = carrying(taker.server().requests(), m_session);
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(carrying(taker.server().requests(), m_session), takerSessions) << "not again while another accepts it";
    const CNodeData node = storedNode(1);
    EXPECT_EQ(node.m_vykIp, own);
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(node.m_messageId, message);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("StageFailed"));
    const QString movedThere = QStringLiteral("Node ID %1: its processor answers on %2").arg(m_hosts.first(), taken);
    EXPECT_EQ(logText().count(movedThere), 0) << "moved to the taker on a reachability answer";
    // Counted per poll from the takeover, the poll whose settings read first meets the refusal
    // included: its recovery does not publish there beside it.
    QString seen;
    const QVector<int> perPoll = sessionsPerPoll(taker.server(), takeover, &seen);
    EXPECT_LE(*std::max_element(perPoll.begin(), perPoll.end()), 1)
        << "per poll: " << listed(perPoll) << " (" << seen.toStdString() << ")";
    EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("deploy")), 0);
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(WhileShownPending, FleetPendingSilentProcessorTest,
                         ::testing::Values(CPendingSilentCase{"StoredAddressTaken", true},
                                           CPendingSilentCase{"TakenBesideTheStoredAddress", false},
                                           CPendingSilentCase{"StoredAddressTakenAtAPollsStart", true, true}),
                         [](const ::testing::TestParamInfo<CPendingSilentCase>& info) { return std::string(info.param.name); });
