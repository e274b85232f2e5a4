// An owed outcome looked for past its stored address: one another server's processor took over
// (it answers, but refuses this server's session), one the appliance no longer lists for the
// hardware, and a search that meets an address answering 500 ahead of the processor's own.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <functional>
#include <memory>

#include "e2e/fleetcycletest.h"
#include "dbconnectionpool.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"

namespace {

const char kPollEnd[] = "Polling operation is complete";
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
    // and then its second address. The hosts stay in their reboot until bringHostsBack().
    void startInRebootWait(const QStringList& extra)
    {
        CFakeFleetOptions options;
        options.hosts = 2;
        startFleet(options);
        m_processor = m_fleet->processorOf(1);
        ASSERT_NE(m_processor, nullptr);
        ASSERT_TRUE(m_processor->startSecondAddress(QHostAddress(QString::fromLatin1(kSecondAddress)), m_fleet->port()));
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        servers[0].mpAddresses = QStringList{m_fleet->processorAddress(1)} + extra + QStringList{kSecondAddress};
        m_fleet->appliance().setServers(servers);
        m_session = servers[0].consoleSessionKey;
        ASSERT_FALSE(m_session.isEmpty());
        m_fleet->vcenter().setRebootsRestartHosts(false);
        m_service = startDemoService();
        m_hosts = hostNames(2);
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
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
        m_service->kill();
        ASSERT_TRUE(m_service->waitForFinished(kCycleBoundMs));
        ASSERT_TRUE(openDatabase());
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), m_hosts.first());
        ASSERT_TRUE(ok && row);
        CNodeData node;
        (void)CNodeManager::loadNodeDataByHIntent(node, *row);
        node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        CDBConnectionPool::getInstance()->reset();
        m_service = startDemoService();
    }

    CNodeData storedFirstNode() { return storedNode(m_hosts.first()); }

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
};

// ---- a stored address another server's processor took ----

namespace {

struct CTakenAddressCase {
    const char* name;
    bool restart;  // a kill and a start with the node stored owing, after the address was taken
    bool unlisted; // the appliance lists the first address for the hardware no more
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
// address the appliance no longer lists, once it read that.
TEST_P(FleetTakenAddressTest, TheOwedOutcomeGoesPastAnAddressThatRefusesTheServersSession)
{
    const CTakenAddressCase c = GetParam();
    const QString otherServers = QStringLiteral("127.0.0.4");
    startInRebootWait({otherServers});
    ASSERT_EQ(m_fleet->processorAddress(2), otherServers);
    CFakeManagementProcessor* other = m_fleet->processorOf(2);
    ASSERT_NE(other, nullptr);

    const int pollsAtTakeover = polls();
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
    if (c.restart) {
        takerBeforeStart = carrying(taker.server().requests(), m_session);
        restartOwing();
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
    EXPECT_EQ(storedFirstNode().m_vykIp, QString::fromLatin1(kSecondAddress));
    EXPECT_EQ(requestStatusOn(2), QStringLiteral("Activated"));
}

INSTANTIATE_TEST_SUITE_P(
    InTheRebootWait, FleetTakenAddressTest,
    ::testing::Values(CTakenAddressCase{"Taken", false, false}, CTakenAddressCase{"TakenAndARestart", true, false},
                      CTakenAddressCase{"TakenAndNoLongerListed", true, true}),
    [](const ::testing::TestParamInfo<CTakenAddressCase>& info) { return std::string(info.param.name); });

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
