// The appliance side of a poll against the appliance, vCenter and processor fakes: server
// profiles and hardware collected page by page, update requests only for known hosts, processor
// tokens through the appliance, the whole poll from vCenter's hosts to the hand-over to the node
// and job managers (stand-ins here), and the provider registration batches after it.
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QVector>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "eventwait.h"
#include "fakeappliance.h"
#include "fakemanagementprocessor.h"
#include "hintent.h"
#include "managerdata.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "rismanager.h"
#include "servicestop.h"
#include "statewriterecord.h"
#include "tessurainterface.h"
#include "vykprobebatch.h"
#include "vmware/vcenter/vcentertestutil.h"

// Stand-in for the node manager: answers the appliance interface's hand-offs the way the node
// manager does, at once, and records what it was handed. Lives on the test's thread; the
// interface reaches it through queued connections, as in the service.
class CNodeManagerStandIn : public QObject
{
    Q_OBJECT
public:
    // Batches answered with a node for every request; false: answered with no node, as the
    // node manager answers when it could prepare none or holds none.
    bool registerAll = true;
    bool cleanupAll = true;
    // A slow recovery: asked for and never answered while set.
    bool holdRecovery = false;
    int heldRecoveries = 0;
    QList<TessuraRequestList> registrationBatches;
    QList<TessuraRequestList> cleanupBatches;
    QList<TessuraRequestList> pendingFailed;
    QList<QStringList> keptProfiles;

signals:
    void signalRecoverySucceeded();
    void signalSetLastOperationTimeCompleted();
    void signalProviderRegistrationCompleted(NodeDataList nodes);
    void signalDeregisterProviderCompleted(NodeDataList nodes);

public slots:
    void slotRecover()
    {
        if (holdRecovery) {
            ++heldRecoveries;
            return;
        }
        emit signalRecoverySucceeded();
    }
    void slotSetLastOperationTime()
    {
        emit signalSetLastOperationTimeCompleted();
    }
    void slotRegisterKYTProvider(TessuraRequestList requests)
    {
        registrationBatches.append(requests);
        emit signalProviderRegistrationCompleted(registerAll ? nodesOf(requests) : NodeDataList());
    }
    void slotCleanupNodeDetails(TessuraRequestList requests)
    {
        cleanupBatches.append(requests);
        emit signalDeregisterProviderCompleted(cleanupAll ? nodesOf(requests) : NodeDataList());
    }
    void slotPendingFailedTessuraRequests(TessuraRequestList requests)
    {
        pendingFailed.append(requests);
    }
    void slotRemoveNodeDataExceptThisList(QStringList profileIds)
    {
        keptProfiles.append(profileIds);
    }

private:
    static NodeDataList nodesOf(const TessuraRequestList& requests)
    {
        NodeDataList nodes;
        for (const TessuraRequestPtr& request : requests) {
            NodeDataPtr node(new CNodeData());
            node->m_jobId = request->m_serverProfileUuid;
            node->m_nodeId = request->m_hostId;
            nodes.append(node);
        }
        return nodes;
    }
};

// A whole appliance poll on loopback: the vCenter fake on 127.0.0.1 with the hosts, the
// appliance fake on 127.0.0.5, processor fakes on 127.0.0.2 and 127.0.0.3 (one port for all
// peers), a state publisher with its REST worker, the appliance interface with its own, and
// stand-ins for the node and job managers.
class AppliancePollTest : public VcenterInterfaceTest
{
protected:
    static constexpr int kPollBoundMs = 120000;
    static QString applianceAddress() { return QStringLiteral("127.0.0.5"); }
    static QString vykAddress(int host) { return QStringLiteral("127.0.0.%1").arg(host); }
    static constexpr const char* kApplianceUser = "Administrator";
    static constexpr const char* kAppliancePassword = "appliance-secret-Pw1";
    // What the appliance wrote into a processor's server settings: the order its profile names
    // (the fake's profiles name this install type), forced, "Pending".
    static constexpr const char* kVykSettings =
        R"({"ForceInstall":true,"InstallType":"FirmwareAndOSDrivers","InstallState":{"State":"Pending"}})";

    void SetUp() override
    {
        VcenterInterfaceTest::SetUp();
        addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
        ASSERT_EQ(m_interface->initialize(), 0);
        const quint16 port = m_vcenter.port();
        for (int host : {2, 3}) {
            m_vyks.emplace_back(new CFakeManagementProcessor());
            ASSERT_TRUE(m_vyks.back()->start(QHostAddress(vykAddress(host)), port));
            prepareProcessor(*m_vyks.back(), kVykSettings);
        }
        ASSERT_TRUE(m_appliance.start(QHostAddress(applianceAddress()), port));
        m_appliance.setCredentials(QLatin1String(kApplianceUser), QLatin1String(kAppliancePassword));
        ASSERT_TRUE(configureAppliance());

        CTessuraInterface::setLoopbackProcessorsAllowed(true);
        m_publisher.reset(new CRisManager());
        ASSERT_EQ(m_publisher->initialize(), 0);
        restartInterface();
    }

    // The node table as a start loads it: the host's stored row, judged as the service judges
    // its node manager's copy.
    static COrderVerdict::Verdict storedOrderVerdict(const CTessuraRequest& order)
    {
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), order.m_hostId);
        if (!ok || !row)
            return COrderVerdict::Verdict();
        CNodeData stored;
        (void)CNodeManager::loadNodeDataByHIntent(stored, *row);
        return COrderVerdict::judge(order, stored);
    }

    // Fresh vCenter and appliance interfaces over the same database, as a service start makes
    // them: they remember no host and no request.
    void restartInterfaces()
    {
        makeInterface();
        ASSERT_EQ(m_interface->initialize(), 0);
        restartInterface();
    }

    // A fresh appliance interface: it remembers no request.
    void restartInterface()
    {
        m_tessura.reset(new CTessuraInterface());
        ASSERT_EQ(m_tessura->initialize(), 0);
        m_tessura->setOrderVerdictSource(&storedOrderVerdict);
        m_tessura->setRisManager(m_publisher.get());
        wire();
        m_queued.clear();
        m_events.clear();
    }

    void TearDown() override
    {
        m_tessura.reset();
        m_publisher.reset();
        CTessuraInterface::setLoopbackProcessorsAllowed(false);
        m_vyks.clear();
        VcenterInterfaceTest::TearDown();
    }

    CFakeManagementProcessor& vyk(int host) { return *m_vyks.at(host == 2 ? 0 : 1); }

    // The appliance's settings provider on a processor, with what the appliance wrote there.
    static void prepareProcessor(CFakeManagementProcessor& fake, const QByteArray& settings)
    {
        const QString provider =
            fake.addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        fake.setDocument(provider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings"), settings);
    }

    bool configureAppliance()
    {
        CManagerData row;
        row.amm(QStringLiteral("manager_type"), QStringLiteral("TESSURA"));
        row.amm(QStringLiteral("manager_ip"), applianceAddress());
        row.amm(QStringLiteral("manager_username"), cipher(QLatin1String(kApplianceUser)));
        row.amm(QStringLiteral("manager_password"), cipher(QLatin1String(kAppliancePassword)));
        row.amm(QStringLiteral("manager_xapi_version"), QStringLiteral("800"));
        row.amm(QStringLiteral("manager_status"), QStringLiteral("needs_update"));
        return row.save(-1, QString()) != 0;
    }

    // The interface's signals into the stand-ins, queued as the service wires them; every
    // signal also notes itself in m_events as it leaves.
    void wire()
    {
        CTessuraInterface* const t = m_tessura.get();
        CNodeManagerStandIn* const n = &m_nodes;
        QObject::connect(t, &CTessuraInterface::signalRecover, n, &CNodeManagerStandIn::slotRecover, Qt::QueuedConnection);
        QObject::connect(n, &CNodeManagerStandIn::signalRecoverySucceeded, t, &CTessuraInterface::slotRecoverySucceeded,
                Qt::QueuedConnection);
        QObject::connect(t, &CTessuraInterface::signalSetLastOperationTime, n, &CNodeManagerStandIn::slotSetLastOperationTime,
                Qt::QueuedConnection);
        QObject::connect(n, &CNodeManagerStandIn::signalSetLastOperationTimeCompleted, t,
                &CTessuraInterface::slotSetLastOperationTimeCompleted, Qt::QueuedConnection);
        QObject::connect(t, &CTessuraInterface::signalRegisterKYTProvider, n, &CNodeManagerStandIn::slotRegisterKYTProvider,
                Qt::QueuedConnection);
        QObject::connect(n, &CNodeManagerStandIn::signalProviderRegistrationCompleted, t,
                &CTessuraInterface::slotProviderRegistrationCompleted, Qt::QueuedConnection);
        QObject::connect(t, &CTessuraInterface::signalCleanupNodeDetails, n, &CNodeManagerStandIn::slotCleanupNodeDetails,
                Qt::QueuedConnection);
        QObject::connect(n, &CNodeManagerStandIn::signalDeregisterProviderCompleted, t,
                &CTessuraInterface::slotDeregisterProviderCompleted, Qt::QueuedConnection);
        QObject::connect(t, &CTessuraInterface::signalPendingFailedTessuraRequests, n,
                &CNodeManagerStandIn::slotPendingFailedTessuraRequests, Qt::QueuedConnection);
        QObject::connect(t, &CTessuraInterface::signalRemoveNodeDataExceptThisList, n,
                &CNodeManagerStandIn::slotRemoveNodeDataExceptThisList, Qt::QueuedConnection);
        // The job manager's stand-in only records what it is handed.
        QObject::connect(t, &CTessuraInterface::signalTessuraQueueRead, t,
                [this](TessuraRequestList requests) {
                    // Every poll ends with a hand-over; an empty one hands nothing.
                    if (!requests.isEmpty())
                        m_queued.append(requests);
                });
        // Every signal in the order it leaves the interface.
        const auto note = [this](const QString& event) { m_events.append(event); };
        QObject::connect(t, &CTessuraInterface::signalRemoveNodeDataExceptThisList, t,
                [note](QStringList ids) { note(QStringLiteral("keep %1 profiles").arg(ids.size())); });
        QObject::connect(t, &CTessuraInterface::signalRecover, t, [note] { note(QStringLiteral("recover")); });
        QObject::connect(t, &CTessuraInterface::signalSetLastOperationTime, t,
                [note] { note(QStringLiteral("last-operation time")); });
        QObject::connect(t, &CTessuraInterface::signalPendingFailedTessuraRequests, t,
                [note](TessuraRequestList r) { note(QStringLiteral("pending failed %1").arg(r.size())); });
        QObject::connect(t, &CTessuraInterface::signalTessuraOrdersShown, t,
                [note](QStringList ids) { note(QStringLiteral("shown %1").arg(ids.size())); });
        QObject::connect(t, &CTessuraInterface::signalTessuraQueueRead, t,
                [note](TessuraRequestList r) { note(QStringLiteral("job manager %1").arg(r.size())); });
        QObject::connect(t, &CTessuraInterface::signalRegisterKYTProvider, t,
                [note](TessuraRequestList r) { note(QStringLiteral("register %1").arg(r.size())); });
        QObject::connect(t, &CTessuraInterface::signalCleanupNodeDetails, t,
                [note](TessuraRequestList r) { note(QStringLiteral("clean up %1").arg(r.size())); });
        QObject::connect(t, &CTessuraInterface::signalRemoveHostData, t,
                [note](QStringList ids) { note(QStringLiteral("remove hosts %1").arg(ids.join(QLatin1Char(',')))); });
        QObject::connect(t, &CTessuraInterface::signalPollingOperationCompleted, t, [note] { note(QStringLiteral("poll complete")); });
    }

    // One vCenter poll and one appliance poll with its hosts, until the poll completes.
    bool pollOnce()
    {
        const HostDataList hosts = poll();
        QSignalSpy completed(m_tessura.get(), &CTessuraInterface::signalPollingOperationCompleted);
        m_tessura->slotPollPendingTessuraRequests(hosts);
        return completed.count() > 0 || completed.wait(kPollBoundMs);
    }

    // One poll, then the owed-address search it started (beside it) to its end: the next poll
    // takes what the search found.
    bool pollAndSearch()
    {
        return pollOnce() && eventually([this] { return !m_tessura->isOwedSearchRunning(); });
    }

    // Serves events until the condition holds, within the poll bound.
    static bool eventually(const std::function<bool()>& condition)
    {
        return CEventWait::until(kPollBoundMs, condition);
    }

    // A vCenter host and the appliance's server for it, with the processor addresses given.
    CFakeApplianceServer server(int number, const QStringList& mpAddresses)
    {
        const CFakeVcenterHost host = resolvableHost(number);
        m_hosts.append(host);
        CFakeApplianceServer entry = CFakeApplianceServer::numbered(number);
        entry.uuid = host.uuid;
        entry.mpAddresses = mpAddresses;
        entry.consoleSessionKey = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        return entry;
    }

    void publish(const QList<CFakeApplianceServer>& servers)
    {
        m_vcenter.setHosts(m_hosts);
        m_appliance.setServers(servers);
    }

    static QString bundleUrl(const QString& baseline)
    {
        return QStringLiteral("https://127.0.0.5/bundles/%1/bp.xml").arg(baseline);
    }

    // The first host's order for SPP-1 (SPP-2 offered too) handed over by one poll and taken in
    // by the node manager given; the order's server and its host's id are given back.
    ::testing::AssertionResult handOverTheFirstOrder(CNodeManager& nodes, CFakeApplianceServer& entry, QString& hostId)
    {
        entry = server(1, {vykAddress(2)});
        publish({entry});
        m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
        m_appliance.setFirmwareBundle(QStringLiteral("SPP-2"), bundleUrl(QStringLiteral("SPP-2")));
        if (!pollOnce())
            return ::testing::AssertionFailure() << "the poll did not complete";
        if (m_queued.size() != 1)
            return ::testing::AssertionFailure() << m_queued.size() << " orders handed over, not 1";
        if (nodes.initialize() != 0)
            return ::testing::AssertionFailure() << "the node manager did not start";
        nodes.slotNodeManagerUpdateNodeData(m_queued.first());
        hostId = m_queued.first().first()->m_hostId;
        return ::testing::AssertionSuccess();
    }

    int countRequests(const QString& pathPrefix) const
    {
        int count = 0;
        for (const QString& line : m_appliance.requestLines()) {
            if (line.startsWith(QStringLiteral("GET ") + pathPrefix))
                ++count;
        }
        return count;
    }

    CScopedEnv m_schemaDir{"KYTESXI_SCHEMA_DIR", QByteArray()};
    std::vector<std::unique_ptr<CFakeManagementProcessor>> m_vyks;
    CFakeAppliance m_appliance;
    QList<CFakeVcenterHost> m_hosts;
    std::unique_ptr<CRisManager> m_publisher;
    std::unique_ptr<CTessuraInterface> m_tessura;
    CNodeManagerStandIn m_nodes;
    QStringList m_events;
    QList<TessuraRequestList> m_queued;
};

namespace {

QStringList starts(const QStringList& lines, const QString& path)
{
    QStringList result;
    const QRegularExpression start(QStringLiteral("[?&]start=([0-9]+)"));
    for (const QString& line : lines) {
        if (!line.startsWith(QStringLiteral("GET ") + path + QLatin1Char('?')))
            continue;
        result.append(start.match(line).captured(1));
    }
    return result;
}

QStringList profileIds(const TessuraRequestList& requests)
{
    QStringList ids;
    for (const TessuraRequestPtr& request : requests)
        ids.append(request->m_serverProfileUuid);
    return ids;
}

} // namespace

// ---- rules without a peer ----

TEST(TessuraRequestRulesTest, InstallStatesProcessorAddressesTokensAndPathSegments)
{
    ScopedLogCapture log;
    const QList<QPair<QString, int>> states = {
        {QStringLiteral("Pending"), 1},         {QStringLiteral("pending"), 1},  {QStringLiteral("Scheduled"), 5},
        {QStringLiteral("SCHEDULEDELAYED"), 6}, {QStringLiteral("Idle"), 4},     {QStringLiteral("Uninitialized"), 8},
        {QStringLiteral("uninitialized"), 8},   {QStringLiteral("Activated"), 7}, {QString(), 7}};
    for (const auto& state : states)
        EXPECT_EQ(CTessuraInterface::getRequestStatusFromString(state.first), state.second) << state.first.toStdString();

    struct AddressCase {
        const char* name;
        QStringList given;
        bool loopbackAllowed;
        QStringList expected;
    };
    const AddressCase addressCases[] = {
        {"link-local left out, IPv6 without brackets",
         {QStringLiteral("fe80::1"), QStringLiteral("10.0.0.5"), QStringLiteral("2001:db8::5")}, false,
         {QStringLiteral("10.0.0.5"), QStringLiteral("2001:db8::5")}},
        {"only link-local", {QStringLiteral("FE80::2"), QStringLiteral("169.254.3.4")}, false, {}},
        {"texts that could redirect the token",
         {QStringLiteral("evil.example/x?"), QStringLiteral("a@b"), QStringLiteral("10.0.0.6:8443"),
          QStringLiteral("[2001:db8::7]"), QStringLiteral(" 10.0.0.8 ")},
         false, {QStringLiteral("10.0.0.8")}},
        {"unspecified, multicast and repeated", {QStringLiteral("0.0.0.0"), QStringLiteral("::"),
          QStringLiteral("224.0.0.1"), QStringLiteral("10.0.0.9"), QStringLiteral("10.0.0.9")}, false,
         {QStringLiteral("10.0.0.9")}},
        {"loopback only where allowed", {QStringLiteral("127.0.0.2"), QStringLiteral("::1")}, false, {}},
        {"loopback for the test fakes", {QStringLiteral("127.0.0.2")}, true, {QStringLiteral("127.0.0.2")}},
    };
    for (const AddressCase& c : addressCases) {
        CTessuraInterface::setLoopbackProcessorsAllowed(c.loopbackAllowed);
        HSharedPtr info(new CHIntent());
        HIntentList entries;
        for (const QString& address : c.given) {
            HSharedPtr entry(new CHIntent());
            entry->amm(QStringLiteral("address"), address);
            entries.append(entry);
        }
        info->amm(QStringLiteral("mpIpAddresses"), entries, false);
        QStringList addresses{QStringLiteral("stale")};
        CTessuraInterface::getVykIpList(info, addresses);
        EXPECT_EQ(addresses, c.expected) << c.name;
    }
    CTessuraInterface::setLoopbackProcessorsAllowed(false);
    QStringList none{QStringLiteral("stale")};
    CTessuraInterface::getVykIpList(HSharedPtr(), none);
    EXPECT_TRUE(none.isEmpty()) << "no mpHostInfo: no usable address";

    const QList<QPair<QString, QString>> consoles = {
        {QStringLiteral("hplocons://addr=10.0.0.5&sessionkey=abc123"), QStringLiteral("abc123")},
        {QStringLiteral("hplocons://addr=10.0.0.5&sessionkey=abc123&lang=en"), QStringLiteral("abc123")},
        {QStringLiteral("https://10.0.0.5/console?sessionkey=k1#frag"), QStringLiteral("k1")},
        {QStringLiteral("hplocons://addr=10.0.0.5&SessionKey=abc"), QString()},
        {QStringLiteral("hplocons://addr=10.0.0.5&sessionkey="), QString()},
        {QStringLiteral("hplocons://addr=10.0.0.5&xsessionkey=abc"), QString()},
        {QString(), QString()}};
    for (const auto& console : consoles)
        EXPECT_EQ(CTessuraInterface::tokenFromConsoleUrl(console.first), console.second) << console.first.toStdString();

    for (const char* segment : {"SPP-2024.09.0", "hw-1", "30373237-3132-4d32-3232-000000000001"})
        EXPECT_TRUE(CTessuraInterface::isUsablePathSegment(QLatin1String(segment))) << segment;
    for (const char* segment : {"", ".", "..", "../x", "a/b", "a?b", "a#b", "a%2Fb", "a b"})
        EXPECT_FALSE(CTessuraInterface::isUsablePathSegment(QLatin1String(segment))) << segment;
}

// ---- collections ----

class ApplianceCollectionTest : public AppliancePollTest
{
protected:
    void SetUp() override
    {
        AppliancePollTest::SetUp();
        ASSERT_EQ(m_tessura->updateTessuraApplianceHash(), 0);
        m_record = m_tessura->applianceRecord(applianceAddress());
        ASSERT_FALSE(m_record.isNull());
        ASSERT_EQ(m_tessura->loginTessura(m_record, false), 0);
        ASSERT_EQ(m_tessura->openApplianceClient(m_record), 0);
        m_appliance.clearRequests();
    }

    void TearDown() override
    {
        m_tessura->closeApplianceClient();
        AppliancePollTest::TearDown();
    }

    QStringList collectedUuids() const
    {
        QStringList uuids;
        bool ok = false;
        const HSharedPtr tree = m_tessura->serverProfileData();
        if (!tree)
            return uuids;
        for (const HSharedPtr& member : tree->ghl(QStringLiteral("members"), ok))
            uuids.append(member->gs(QStringLiteral("uuid"), ok));
        return uuids;
    }

    TessuraAppliancePtr m_record;
};

// 600 profiles 256 a page: pages at 0, 256 and 512, joined in order; an appliance that pages
// smaller is asked from where its last page ended, so nothing in between is skipped.
TEST_F(ApplianceCollectionTest, EveryPageIsJoinedInOrderAndTheNextStartsWhereTheLastEnded)
{
    m_appliance.setServerCount(600);
    QStringList expected;
    for (const CFakeApplianceServer& entry : m_appliance.servers())
        expected.append(entry.uuid);

    ASSERT_EQ(m_tessura->getTessuraServerProfiles(m_record), 0);
    EXPECT_EQ(starts(m_appliance.requestLines(), CFakeAppliance::kProfilesPath),
              (QStringList{QStringLiteral("0"), QStringLiteral("256"), QStringLiteral("512")}));
    EXPECT_EQ(collectedUuids(), expected);
    EXPECT_TRUE(m_tessura->isLastCollectionComplete());
    bool ok = false;
    EXPECT_EQ(m_tessura->serverProfileData()->gi(QStringLiteral("total"), ok), 600);
    EXPECT_TRUE(m_tessura->serverHardwareData().isNull()) << "the profile collection touches only its own tree";

    m_appliance.clearRequests();
    m_appliance.setPageLimit(100);
    ASSERT_EQ(m_tessura->getTessuraServerProfiles(m_record), 0);
    EXPECT_EQ(starts(m_appliance.requestLines(), CFakeAppliance::kProfilesPath),
              (QStringList{QStringLiteral("0"), QStringLiteral("100"), QStringLiteral("200"), QStringLiteral("300"),
                           QStringLiteral("400"), QStringLiteral("500")}));
    EXPECT_EQ(collectedUuids(), expected);
    EXPECT_TRUE(m_tessura->isLastCollectionComplete());
    EXPECT_FALSE(m_log.text().contains(m_appliance.liveSessions().first())) << "the session reached the log";
}

// A later page that keeps failing ends the collection after a bounded number of attempts (a
// refused session at once); an empty or null "nextPageUri" ends it; fewer members than "total"
// leave it incomplete.
TEST_F(ApplianceCollectionTest, CollectionEndsWithinItsBoundAndKnowsWhenItIsIncomplete)
{
    m_appliance.setServerCount(300);
    const QByteArray shortFirstPage =
        R"({"uri":"/rest/server-profiles?start=0&count=256","total":3,"nextPageUri":null,
            "members":[{"uuid":"a"},{"uuid":"b"}]})";
    const QByteArray emptyNext =
        R"({"uri":"/rest/server-profiles?start=0&count=256","total":5,"nextPageUri":"","members":[{"uuid":"a"}]})";
    struct Case {
        const char* name;
        CFakeHttpResponse fault;
        int afterCalls;
        int result;
        QStringList asked;
        bool complete;
    };
    const Case cases[] = {
        {"401 on the second page", CFakeAppliance::errorResponse(401, "AUTHORIZATION"), 1,
         RC_APPLIANCE_AUTHENTICATION_FAILED, {QStringLiteral("0"), QStringLiteral("256")}, false},
        {"500 on the second page", CFakeAppliance::errorResponse(500, "INTERNAL_ERROR"), 1, RC_FAILURE,
         {QStringLiteral("0"), QStringLiteral("256"), QStringLiteral("256"), QStringLiteral("256")}, false},
        {"page without uri", CFakeHttpResponse::json(200, R"({"members":[{"uuid":"x"}]})"), 1, RC_FAILURE,
         {QStringLiteral("0"), QStringLiteral("256"), QStringLiteral("256"), QStringLiteral("256")}, false},
        {"empty nextPageUri", CFakeHttpResponse::json(200, emptyNext), 0, RC_OK, {QStringLiteral("0")}, false},
        {"fewer members than total", CFakeHttpResponse::json(200, shortFirstPage), 0, RC_OK, {QStringLiteral("0")},
         false},
        {"401 on the first page", CFakeAppliance::errorResponse(401, "AUTHORIZATION"), 0,
         RC_APPLIANCE_AUTHENTICATION_FAILED, {QStringLiteral("0")}, false},
        // More members than the reader takes: refused, never half read.
        {"first page refused", CFakeAppliance::floodedPage(CFakeAppliance::kProfilesPath, CHIntent::m_maxNodes), 0,
         RC_FAILURE, {QStringLiteral("0")}, false},
        {"second page refused", CFakeAppliance::floodedPage(CFakeAppliance::kProfilesPath, CHIntent::m_maxNodes), 1,
         RC_FAILURE, {QStringLiteral("0"), QStringLiteral("256"), QStringLiteral("256"), QStringLiteral("256")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appliance.clearFaults();
        m_appliance.clearRequests();
        m_appliance.injectFault("GET", CFakeAppliance::kProfilesPath, c.fault, c.afterCalls == 0 ? 1 : -1, c.afterCalls);
        EXPECT_EQ(m_tessura->getTessuraServerProfiles(m_record), c.result);
        EXPECT_EQ(starts(m_appliance.requestLines(), CFakeAppliance::kProfilesPath), c.asked);
        EXPECT_EQ(m_tessura->isLastCollectionComplete(), c.complete);
        QString status;
        QString address;
        ASSERT_EQ(m_tessura->readTessuraStatus(address, status), 0);
        QString expectedStatus;
        (void)CTessuraInterface::convertTessuraStatusToString(c.result, expectedStatus);
        EXPECT_EQ(status, expectedStatus);
    }
}

// ---- a whole poll ----

namespace {

// Records of the log whose message holds the phrase; the line layout may break a long message
// over lines and drops blanks at their ends, so blanks are not compared.
int countMessages(const ScopedLogCapture& log, const QString& phrase)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString wanted = QString(phrase).remove(blanks);
    int count = 0;
    for (const QString& message : log.messages())
        count += QString(message).remove(blanks).contains(wanted) ? 1 : 0;
    return count;
}

} // namespace

// An appliance whose answer the reader refuses (a page of more members than it takes) costs
// that collection and no more: the poll logs why, hands nothing over, takes nothing as gone and
// completes; the next poll reads the appliance as before.
TEST_F(AppliancePollTest, RefusedAnswerCostsItsCollectionAndTheNextPollGoesOn)
{
    publish({server(1, {vykAddress(2)}), server(2, {vykAddress(3)})});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_tessura->requestKeys().size(), 2);
    const QString refusal =
        QStringLiteral("JSON conversion failed: more than %1 values").arg(CHIntent::m_maxNodes);

    for (const QString& collection : {CFakeAppliance::kProfilesPath, CFakeAppliance::kHardwarePath}) {
        SCOPED_TRACE(collection.toStdString());
        const int refusals = countMessages(m_log, refusal);
        m_appliance.injectFault("GET", collection, CFakeAppliance::floodedPage(collection, CHIntent::m_maxNodes), 1);
        m_appliance.clearRequests();
        m_events.clear();
        m_nodes.cleanupBatches.clear();
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(countMessages(m_log, refusal), refusals + 1);
        EXPECT_EQ(countMessages(m_log, QStringLiteral("the document is refused")), refusals + 1);
        EXPECT_EQ(starts(m_appliance.requestLines(), collection), QStringList{QStringLiteral("0")})
            << "a refused first page is not asked again";
        EXPECT_FALSE(m_tessura->isLastCollectionComplete());
        EXPECT_EQ(m_events.value(m_events.size() - 1), QStringLiteral("poll complete"))
            << m_events.join(QStringLiteral(" | ")).toStdString();
        EXPECT_FALSE(m_events.contains(QStringLiteral("job manager 1")));
        EXPECT_TRUE(m_tessura->removedProfileUUIDs().isEmpty());
        EXPECT_TRUE(m_nodes.cleanupBatches.isEmpty());
        EXPECT_EQ(m_tessura->requestKeys().size(), 2);
        EXPECT_EQ(m_tessura->pollState(), CTessuraInterface::PollState::Idle);

        // The fault was served once: the next poll reads both collections whole.
        m_appliance.clearRequests();
        m_events.clear();
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(countMessages(m_log, refusal), refusals + 1);
        EXPECT_EQ(starts(m_appliance.requestLines(), CFakeAppliance::kProfilesPath), QStringList{QStringLiteral("0")});
        EXPECT_EQ(starts(m_appliance.requestLines(), CFakeAppliance::kHardwarePath), QStringList{QStringLiteral("0")});
        EXPECT_TRUE(m_tessura->isLastCollectionComplete());
        EXPECT_EQ(m_events.value(m_events.size() - 1), QStringLiteral("poll complete"));
        EXPECT_EQ(m_tessura->requestKeys().size(), 2);
    }
}

// vCenter lists five hosts; the appliance has a pending server whose first processor address is
// link-local and whose second answers, one whose only address is dead, an uninitialised one, one
// powered off and one whose profile is an offline request. One poll hands each to the right
// receiver, with the processor's force flag, and reports itself complete last.
TEST_F(AppliancePollTest, OnePollHandsEachServerToItsReceiverAndCompletesLast)
{
    CFakeApplianceServer pending = server(1, {QStringLiteral("fe80::1"), vykAddress(2)});
    pending.forceInstall = false; // the processor's flag (true) wins
    CFakeApplianceServer dead = server(2, {vykAddress(9)});
    CFakeApplianceServer uninitialised = server(3, {vykAddress(3)});
    uninitialised.installState = QStringLiteral("Uninitialized");
    CFakeApplianceServer off = server(4, {vykAddress(2)});
    off.powerState = QStringLiteral("Off");
    CFakeApplianceServer offline = server(5, {vykAddress(2)});
    offline.installType = QStringLiteral("firmwareonlyofflinemode");
    CFakeApplianceServer unknownHost = CFakeApplianceServer::numbered(6); // no vCenter host
    unknownHost.mpAddresses = QStringList{vykAddress(2)};
    publish({pending, dead, uninitialised, off, offline, unknownHost});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));

    ASSERT_TRUE(pollOnce());

    EXPECT_EQ(m_events, (QStringList{QStringLiteral("keep 4 profiles"), QStringLiteral("recover"),
                                     QStringLiteral("last-operation time"), QStringLiteral("pending failed 1"),
                                     QStringLiteral("shown 3"), QStringLiteral("job manager 1"), QStringLiteral("register 1"),
                                     QStringLiteral("poll complete")}))
        << m_events.join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(eventually([&] { return !m_nodes.pendingFailed.isEmpty() && !m_nodes.registrationBatches.isEmpty(); }));
    ASSERT_EQ(m_queued.size(), 1);
    ASSERT_EQ(m_queued.first().size(), 1);
    const TessuraRequestPtr queued = m_queued.first().first();
    EXPECT_EQ(queued->m_serverProfileUuid, pending.uuid);
    EXPECT_EQ(queued->m_vykIp, vykAddress(2));
    EXPECT_TRUE(queued->m_forceInstall);
    EXPECT_EQ(queued->m_updateStatus, CTessuraInterface::kStatusPending);
    EXPECT_EQ(queued->m_hostId, m_hosts.at(0).name);
    EXPECT_EQ(queued->m_qomId, QStringLiteral("SPP-1"));
    EXPECT_EQ(queued->m_qomUri, bundleUrl(QStringLiteral("SPP-1")));
    EXPECT_EQ(queued->m_serverHardwareId, pending.hardwareId);
    EXPECT_EQ(queued->m_vykConnectivity, 0);
    EXPECT_NE(queued.data(), m_tessura->request(pending.uuid).data()) << "receivers get copies";

    ASSERT_EQ(m_nodes.pendingFailed.size(), 1);
    ASSERT_EQ(m_nodes.pendingFailed.first().size(), 1);
    EXPECT_EQ(m_nodes.pendingFailed.first().first()->m_serverProfileUuid, dead.uuid);
    EXPECT_EQ(m_nodes.pendingFailed.first().first()->m_vykConnectivity, 2);

    ASSERT_EQ(m_nodes.registrationBatches.size(), 1);
    ASSERT_EQ(m_nodes.registrationBatches.first().size(), 1);
    const TessuraRequestPtr registered = m_nodes.registrationBatches.first().first();
    EXPECT_EQ(registered->m_serverProfileUuid, uninitialised.uuid);
    EXPECT_EQ(registered->m_updateStatus, CTessuraInterface::kStatusUninitialized);
    EXPECT_EQ(registered->m_qomId, QStringLiteral("NA"));
    EXPECT_EQ(registered->m_vykIp, vykAddress(3));

    EXPECT_TRUE(m_tessura->request(offline.uuid).isNull()) << "offline profiles make no request";
    EXPECT_TRUE(m_tessura->request(unknownHost.uuid).isNull()) << "only hosts vCenter lists get requests";
    EXPECT_EQ(m_nodes.keptProfiles.value(0).size(), 4);
    EXPECT_EQ(m_tessura->pollState(), CTessuraInterface::PollState::Idle);

    // The token reached the processor, never the log; nor did the appliance's session.
    bool tokenSent = false;
    for (const CFakeHttpRequest& request : vyk(2).requests())
        tokenSent = tokenSent || request.header("X-Auth-Token") == CFakeManagementProcessor::kDefaultToken;
    EXPECT_TRUE(tokenSent);
    const QString log = m_log.text();
    EXPECT_FALSE(log.contains(QString::fromLatin1(CFakeManagementProcessor::kDefaultToken)));
    for (const QString& session : m_appliance.liveSessions())
        EXPECT_FALSE(log.contains(session));
    EXPECT_FALSE(log.contains(QLatin1String(kAppliancePassword)));

    // A recovery report that no poll waits for (the reboot check sends them too) is ignored.
    QSignalSpy lastOperation(m_tessura.get(), &CTessuraInterface::signalSetLastOperationTime);
    m_tessura->slotRecoverySucceeded();
    m_tessura->slotSetLastOperationTimeCompleted();
    EXPECT_EQ(lastOperation.count(), 0);
    EXPECT_EQ(m_events.count(QStringLiteral("poll complete")), 1);
}

// A changed baseline costs one bundle-path request; unchanged polls cost none. A path that is no
// http or https URL is refused, and the request is offered again once the path is usable.
TEST_F(AppliancePollTest, ChangedBaselineFetchesItsBundlePathOnceAndOnlyAUrlIsTaken)
{
    CFakeApplianceServer entry = server(1, {vykAddress(2)});
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    const QString bundlePaths = CFakeAppliance::kFirmwareDriversPath;
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(countRequests(bundlePaths), 1);
    ASSERT_EQ(m_queued.size(), 1);

    m_appliance.clearRequests();
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(countRequests(bundlePaths), 0) << "an unchanged baseline is not asked for again";
    EXPECT_EQ(m_queued.size(), 1) << "an unchanged request is not handed over again";

    // Quoted and padded, as some appliances send it.
    entry.baselineId = QStringLiteral("SPP-2");
    m_appliance.setServers({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-2"), "  \"" + bundleUrl(QStringLiteral("SPP-2")) + "\"\n");
    m_appliance.clearRequests();
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(countRequests(bundlePaths + QStringLiteral("/SPP-2/bpMetaFilePath")), 1);
    ASSERT_EQ(m_queued.size(), 2);
    EXPECT_EQ(m_queued.last().first()->m_qomUri, bundleUrl(QStringLiteral("SPP-2")));

    for (const QString& refused : {QStringLiteral("file:///etc/passwd"), QStringLiteral("/bundles/SPP-3/bp.xml"),
                                   QStringLiteral("https://127.0.0.5/a b"), QStringLiteral("https://x/\"$(id)\"")}) {
        SCOPED_TRACE(refused.toStdString());
        entry.baselineId = QStringLiteral("SPP-3-%1").arg(qHash(refused));
        m_appliance.setServers({entry});
        m_appliance.setFirmwareBundle(entry.baselineId, refused);
        const int before = m_queued.size();
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(m_queued.size(), before) << "a request without a usable bundle path is not handed over";
        EXPECT_TRUE(m_tessura->request(entry.uuid)->m_qomUri.isEmpty());
    }
    m_appliance.setFirmwareBundle(entry.baselineId, bundleUrl(QStringLiteral("SPP-3")));
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.last().first()->m_qomUri, bundleUrl(QStringLiteral("SPP-3")))
        << "the request stays marked until its bundle path can be read";
}

// A job that ends while a poll is between reading the appliance and handing its requests over
// (its own recovery reports a staging cut short by a restart as failed, or publishes an
// activation to a processor that came back after the probe) is not started again from what that
// poll read, nor shown with its processor silent; the next poll asks the appliance again and
// hands the request over only if it is still pending there. A job that ended before a poll read
// the appliance holds nothing back.
TEST_F(AppliancePollTest, AJobEndedAfterThePollReadTheApplianceIsNotHandedOverAgain)
{
    CFakeApplianceServer ended = server(1, {vykAddress(2)});
    CFakeApplianceServer other = server(2, {vykAddress(3)});
    CFakeApplianceServer endedSilent = server(3, {vykAddress(9)});
    CFakeApplianceServer silent = server(4, {vykAddress(9)});
    publish({ended, other, endedSilent, silent});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    // The recovery that the pass asks for ends the first and third hosts' jobs before it answers.
    const QMetaObject::Connection ending = QObject::connect(
        m_tessura.get(), &CTessuraInterface::signalRecover, m_tessura.get(),
        [this, &ended, &endedSilent] { m_tessura->slotTessuraRequestCompleted({ended.uuid, endedSilent.uuid}); });
    ASSERT_TRUE(pollOnce());
    QObject::disconnect(ending);
    ASSERT_EQ(m_queued.size(), 1);
    EXPECT_EQ(profileIds(m_queued.first()).join(QLatin1Char(',')), other.uuid);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Tessura profile UUID %1 ended its job after this poll read it")
                                          .arg(ended.uuid)));
    ASSERT_TRUE(eventually([&] { return !m_nodes.pendingFailed.isEmpty(); }));
    ASSERT_EQ(m_nodes.pendingFailed.size(), 1);
    EXPECT_EQ(profileIds(m_nodes.pendingFailed.first()).join(QLatin1Char(',')), silent.uuid)
        << "a processor found silent whose job ended since is not told silent";
    m_nodes.pendingFailed.clear();

    // The appliance has learnt the outcome by the next poll: nothing to hand over.
    ended.installState = QStringLiteral("StageFailed");
    m_appliance.setServers({ended, other});
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.size(), 1);

    // A new baseline for both, the second host's job ended before this poll: both are handed over.
    m_tessura->slotTessuraRequestCompleted({other.uuid});
    ended.installState = QStringLiteral("Pending");
    ended.baselineId = QStringLiteral("SPP-2");
    other.baselineId = QStringLiteral("SPP-2");
    m_appliance.setServers({ended, other});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-2"), bundleUrl(QStringLiteral("SPP-2")));
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 2);
    QStringList handed = profileIds(m_queued.last());
    handed.sort();
    QStringList both{ended.uuid, other.uuid};
    both.sort();
    EXPECT_EQ(handed.join(QLatin1Char(',')), both.join(QLatin1Char(',')));
}

// After a start the interface remembers no order, the node table does: an order the appliance
// still shows pending whose host's node holds the same request and has been deployed (a deploy
// result, a reboot state, Activated, ActivateFailed) is the order that node ran, and is not
// handed to the job manager again, to be staged, deployed and rebooted once more. A node that
// has not got that far, or holds another request, is handed over as before. The cases differ
// by one input each.
TEST_F(AppliancePollTest, AfterARestartAnOrderItsNodeAlreadyDeployedIsNotHandedOverAgain)
{
    // The run before the restart: the order handed over and taken in by the node manager.
    CNodeManager nodes;
    CFakeApplianceServer entry;
    QString hostId;
    ASSERT_TRUE(handOverTheFirstOrder(nodes, entry, hostId));

    struct Case {
        const char* what;
        CNodeData::nodeStatus state;
        const char* baseline;
        bool handedOver;
        // Handed over again at the next poll: an order changed over an outcome is judged again
        // at every poll until its node takes it (here the node never does).
        bool handedAgain = false;
    };
    const Case cases[] = {
        {"Activated, its publication still to repeat", CNodeData::NODE_ACTIVATED, "SPP-1", false},
        {"Activating: its reboot asked for", CNodeData::NODE_ACTIVATING, "SPP-1", false},
        {"deployed, waiting for its reboot", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, "SPP-1", false},
        {"ActivateFailed", CNodeData::NODE_ACTIVATE_FAILED, "SPP-1", false},
        {"deploy failed", CNodeData::NODE_INSTALL_COMPONENT_FAILED, "SPP-1", false},
        // A failed staging stands like any failure until the operator's retry.
        {"StageFailed: never deployed", CNodeData::NODE_STAGE_FAILED, "SPP-1", false},
        {"Pending: not yet staged", CNodeData::NODE_REQUEST_ACCEPTED, "SPP-1", true},
        {"Scheduled", CNodeData::NODE_SCHEDULED, "SPP-1", true},
        {"Activated, but the appliance now asks for another baseline", CNodeData::NODE_ACTIVATED, "SPP-2", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The node as the intake stored it, in the state the run left.
        CNodeData node;
        ASSERT_EQ(nodes.getNodeData(hostId, &node), 0);
        node.m_state = c.state;
        node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        entry.baselineId = QLatin1String(c.baseline);
        m_appliance.setServers({entry});
        restartInterfaces();

        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(m_queued.size(), c.handedOver ? 1 : 0);
        if (c.handedOver && !m_queued.isEmpty()) {
            EXPECT_EQ(profileIds(m_queued.first()), QStringList{entry.uuid});
        }
        // The next poll leaves it as the first decided.
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(m_queued.size(), (c.handedOver ? 1 : 0) + (c.handedAgain ? 1 : 0));
    }

    // A kept order whose run the service itself then reports finished, while the appliance
    // still shows it pending, is still the order the node ran: the report alone runs nothing.
    // Once the appliance has shown it finished, the same order pending again is an operator's
    // retry: it runs, also when the appliance interface first sees it after a start.
    entry.baselineId = QStringLiteral("SPP-1");
    m_appliance.setServers({entry});
    CNodeData activated;
    ASSERT_EQ(nodes.getNodeData(hostId, &activated), 0);
    activated.m_state = CNodeData::NODE_ACTIVATED;
    activated.m_deployEndMs = QDateTime::currentMSecsSinceEpoch() - 1000;
    ASSERT_EQ(CNodeManager::saveNodeDataToDB(activated), 0);
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "retry seen after a start" : "retry seen by the running interface");
        // The node table as a start loads it.
        CNodeManager later;
        ASSERT_EQ(later.initialize(), 0);
        restartInterfaces();
        QObject::connect(m_tessura.get(), &CTessuraInterface::signalOrdersShownFinished, &later,
                         &CNodeManager::slotOrdersShownFinished, Qt::QueuedConnection);
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(m_queued.size(), 0);
        m_tessura->slotTessuraRequestCompleted({entry.uuid});
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(m_queued.size(), 0) << "a completion report alone is no new order";

        entry.installState = QStringLiteral("Activated");
        m_appliance.setServers({entry});
        ASSERT_TRUE(pollOnce());
        ASSERT_TRUE(eventually([&] {
            CNodeData node;
            return later.getNodeData(hostId, &node) == 0 && node.m_orderShownFinished;
        }));
        if (restart)
            restartInterfaces();
        entry.installState = QStringLiteral("Pending");
        m_appliance.setServers({entry});
        ASSERT_TRUE(pollOnce());
        ASSERT_EQ(m_queued.size(), 1);
        EXPECT_EQ(profileIds(m_queued.first()), QStringList{entry.uuid});
        // Taken up again: the node starts the new run, whose end the next case waits for.
        later.slotNodeManagerUpdateNodeData(m_queued.first());
        CNodeData rerun;
        ASSERT_EQ(later.getNodeData(hostId, &rerun), 0);
        EXPECT_FALSE(rerun.m_orderShownFinished);
        rerun.m_state = CNodeData::NODE_ACTIVATED;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(rerun), 0);
    }
}

// The appliance asks for another baseline while the host's run goes on: each poll judges the
// order again and lets it wait. Once the node has been taken back from its run over the change
// ("request changed", by whatever path), the next poll hands the order over, though no poll since
// the first found it changed itself; and it is handed over only once the node is there.
TEST_F(AppliancePollTest, AnOrderChangedDuringARunIsHandedOverOnceItsNodeIsTakenBack)
{
    CNodeManager nodes;
    CFakeApplianceServer entry;
    QString hostId;
    ASSERT_TRUE(handOverTheFirstOrder(nodes, entry, hostId));
    CNodeData node;
    ASSERT_EQ(nodes.getNodeData(hostId, &node), 0);
    node.m_state = CNodeData::NODE_ACTIVATING;
    ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);

    entry.baselineId = QStringLiteral("SPP-2");
    m_appliance.setServers({entry});
    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.size(), 1) << "handed over while the run goes on";

    node.m_state = CNodeData::NODE_REQUEST_CHANGED;
    ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 2) << "the changed order was never handed over once its node was taken back";
    EXPECT_EQ(profileIds(m_queued.last()), QStringList{entry.uuid});
    EXPECT_EQ(m_queued.last().first()->m_qomId, QStringLiteral("SPP-2"));
}

// The application starts a new poll when the last one outlived its bound: the wait that poll
// was in is given up. The requests it found were never handed to the job manager, so they are
// still new for the next poll, which hands them over, once.
TEST_F(AppliancePollTest, RequestsOfAPollGivenUpAtItsBoundAreHandedOverByTheNext)
{
    CFakeApplianceServer first = server(1, {vykAddress(2)});
    CFakeApplianceServer second = server(2, {vykAddress(3)});
    publish({first, second});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));

    m_nodes.holdRecovery = true;
    m_tessura->slotPollPendingTessuraRequests(poll());
    ASSERT_TRUE(eventually([&] { return m_nodes.heldRecoveries == 1; }));
    EXPECT_EQ(m_tessura->pollState(), CTessuraInterface::PollState::WaitingForRecovery);
    EXPECT_TRUE(m_queued.isEmpty());

    m_nodes.holdRecovery = false;
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 1);
    QStringList handed = profileIds(m_queued.first());
    handed.sort();
    QStringList both{first.uuid, second.uuid};
    both.sort();
    EXPECT_EQ(handed, both);

    // Handed over: the next poll has nothing new.
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.size(), 1);
}

// A session the appliance stops accepting in the middle of a collection, or a collection that
// ends short of its total, never makes known servers look removed.
TEST_F(AppliancePollTest, FailedOrPartialCollectionDeregistersNothing)
{
    QList<CFakeApplianceServer> servers;
    for (int i = 1; i <= 3; ++i)
        servers.append(server(i, {vykAddress(2)}));
    publish(servers);
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    m_appliance.setPageLimit(1);
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_tessura->requestKeys().size(), 3);

    struct Case {
        const char* name;
        CFakeHttpResponse fault;
        int afterCalls;
    };
    const QByteArray partial = R"({"uri":"/rest/server-profiles","total":3,"nextPageUri":null,
                                   "members":[{"uuid":"a-profile-of-another-host"}]})";
    const Case cases[] = {
        {"401 mid-collection", CFakeAppliance::errorResponse(401, "AUTHORIZATION"), 1},
        {"ends short of its total", CFakeHttpResponse::json(200, partial), 0},
        {"empty collection", CFakeHttpResponse::json(200, R"({"uri":"/rest/server-profiles","total":0,"members":[]})"),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appliance.clearFaults();
        m_appliance.injectFault("GET", CFakeAppliance::kProfilesPath, c.fault, 1, c.afterCalls);
        m_nodes.cleanupBatches.clear();
        ASSERT_TRUE(pollOnce());
        EXPECT_TRUE(m_tessura->removedProfileUUIDs().isEmpty());
        EXPECT_TRUE(m_nodes.cleanupBatches.isEmpty());
        EXPECT_EQ(m_tessura->requestKeys().size(), 3);
    }

    // A complete collection without one of them does count it as gone.
    m_appliance.clearFaults();
    m_appliance.setServers(servers.mid(1));
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_tessura->removedProfileUUIDs(), QStringList{servers.first().uuid});
    ASSERT_TRUE(eventually([&] { return !m_nodes.cleanupBatches.isEmpty(); }));
    EXPECT_EQ(profileIds(m_nodes.cleanupBatches.first()), QStringList{servers.first().uuid});
}

// The first poll's clean-up of unknown nodes goes out only from a poll in which vCenter gave its
// whole inventory and every appliance its whole collection; before that, a host of a vCenter or
// appliance that failed has no request and its node would be dropped. It goes out once.
TEST_F(AppliancePollTest, FirstCleanUpWaitsForWholeInventoryAndCollections)
{
    publish({server(1, {vykAddress(2)}), server(2, {vykAddress(2)})});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    bool wholeInventory = false;
    m_tessura->setInventoryCompleteSource([&wholeInventory] { return wholeInventory; });

    ASSERT_TRUE(pollOnce());
    EXPECT_TRUE(m_nodes.keptProfiles.isEmpty()) << "a vCenter answered only in part";

    wholeInventory = true;
    m_appliance.injectFault("GET", CFakeAppliance::kProfilesPath,
                            CFakeAppliance::errorResponse(500, "INTERNAL_ERROR"), 1, 0);
    ASSERT_TRUE(pollOnce());
    EXPECT_TRUE(m_nodes.keptProfiles.isEmpty()) << "the appliance's collection failed";

    m_appliance.clearFaults();
    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(eventually([&] { return !m_nodes.keptProfiles.isEmpty(); }));
    EXPECT_EQ(m_nodes.keptProfiles.first().size(), 2);

    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_nodes.keptProfiles.size(), 1) << "sent once";
}

// Ten uninitialised servers with no deployment running: 8 go out at the end of the poll, the
// other 2 only after the first batch was answered; then nothing is left to send.
TEST_F(AppliancePollTest, RegistrationsGoOutEightThenTwoAfterTheFirstAnswer)
{
    QList<CFakeApplianceServer> servers;
    for (int i = 1; i <= 10; ++i) {
        CFakeApplianceServer entry = server(i, {vykAddress(3)});
        entry.installState = QStringLiteral("Uninitialized");
        servers.append(entry);
    }
    publish(servers);
    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(eventually([&] { return m_nodes.registrationBatches.size() == 2; }));
    EXPECT_EQ(m_nodes.registrationBatches.at(0).size(), 8);
    EXPECT_EQ(m_nodes.registrationBatches.at(1).size(), 2);
    EXPECT_EQ(m_tessura->batchIntervalMs(), CTessuraInterface::kBatchIntervalMs);
    QStringList all = profileIds(m_nodes.registrationBatches.at(0)) + profileIds(m_nodes.registrationBatches.at(1));
    all.removeDuplicates();
    EXPECT_EQ(all.size(), 10);
    const int firstBatch = m_events.indexOf(QStringLiteral("register 8"));
    const int secondBatch = m_events.indexOf(QStringLiteral("register 2"));
    EXPECT_LT(firstBatch, secondBatch);
    EXPECT_TRUE(eventually([&] { return m_tessura->uninitializedRequestKeys().isEmpty(); }));

    // Registered servers are not registered again at the next poll.
    ASSERT_TRUE(eventually([&] { return !m_tessura->isBatchTimerActive(); }));
    ASSERT_TRUE(pollOnce());
    CEventWait::serveFor(CGlobal::scaledMs(CTessuraInterface::kBatchIntervalMs) * 3);
    EXPECT_EQ(m_nodes.registrationBatches.size(), 2);
}

// A registration that keeps failing does not hold up deregistrations, and a deregistration the
// node manager answers without a node goes out once per poll, not at every batch step.
TEST_F(AppliancePollTest, FailingRegistrationsLetDeregistrationsThroughAndEachGoesOutOncePerPoll)
{
    CFakeApplianceServer leaving = server(1, {vykAddress(2)});
    CFakeApplianceServer uninitialised = server(2, {vykAddress(3)});
    uninitialised.installState = QStringLiteral("Uninitialized");
    publish({leaving, uninitialised});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    m_nodes.registerAll = false;
    m_nodes.cleanupAll = false;
    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(eventually([&] { return m_nodes.registrationBatches.size() == 1; }));

    m_appliance.setServers({uninitialised});
    m_nodes.registrationBatches.clear();
    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(eventually([&] { return m_nodes.cleanupBatches.size() == 1; }))
        << m_events.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(profileIds(m_nodes.cleanupBatches.first()), QStringList{leaving.uuid});
    // Many batch intervals later nothing has gone out again.
    CEventWait::serveFor(CGlobal::scaledMs(CTessuraInterface::kBatchIntervalMs) * 10);
    EXPECT_EQ(m_nodes.registrationBatches.size(), 1);
    EXPECT_EQ(m_nodes.cleanupBatches.size(), 1);
    EXPECT_FALSE(m_tessura->isBatchTimerActive());
    EXPECT_FALSE(m_tessura->request(leaving.uuid).isNull()) << "kept until a deregistration names its node";
}

// A host vCenter no longer lists: its node is cleaned up first, then the host is dropped.
TEST_F(AppliancePollTest, RemovedHostIsCleanedUpAndThenForgotten)
{
    CFakeApplianceServer kept = server(1, {vykAddress(2)});
    CFakeApplianceServer leaving = server(2, {vykAddress(2)});
    publish({kept, leaving});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_tessura->requestKeys().size(), 2);

    m_hosts.removeLast();
    m_vcenter.setHosts(m_hosts);
    m_events.clear();
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_tessura->removedHostProfileUUIDs(), QStringList{leaving.uuid});
    ASSERT_TRUE(eventually([&] { return m_events.filter(QStringLiteral("remove hosts")).size() == 1; }));
    const int cleanup = m_events.indexOf(QStringLiteral("clean up 1"));
    const int removal = m_events.indexOf(QStringLiteral("remove hosts %1").arg(CFakeVcenterHost::numbered(2).name));
    EXPECT_GE(cleanup, 0);
    EXPECT_GT(removal, cleanup) << m_events.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(profileIds(m_nodes.cleanupBatches.value(0)), QStringList{leaving.uuid});
    EXPECT_TRUE(m_tessura->request(leaving.uuid).isNull());
    EXPECT_FALSE(m_tessura->request(kept.uuid).isNull());
    EXPECT_FALSE(m_tessura->cachedHostUUIDs().contains(leaving.uuid, Qt::CaseInsensitive));
}

// An answer that arrives while the pass waits on the network (its waits serve the thread's
// events) is taken only after the pass: the pass never sees a request vanish under it.
TEST_F(AppliancePollTest, DeregistrationAnsweredDuringThePassIsTakenAfterIt)
{
    CFakeApplianceServer entry = server(1, {vykAddress(2)});
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    ASSERT_TRUE(pollOnce());
    ASSERT_FALSE(m_tessura->request(entry.uuid).isNull());

    NodeDataPtr node(new CNodeData());
    node->m_jobId = entry.uuid;
    node->m_nodeId = m_hosts.first().name;
    CTessuraInterface* const tessura = m_tessura.get();
    bool answeredInPass = false;
    const HostDataList hosts = poll();
    QMetaObject::invokeMethod(
        tessura,
        [tessura, node, &answeredInPass] {
            answeredInPass = tessura->pollState() == CTessuraInterface::PollState::Pass;
            tessura->slotDeregisterProviderCompleted(NodeDataList{node});
        },
        Qt::QueuedConnection);
    QSignalSpy completed(tessura, &CTessuraInterface::signalPollingOperationCompleted);
    tessura->slotPollPendingTessuraRequests(hosts);
    ASSERT_TRUE(completed.count() > 0 || completed.wait(kPollBoundMs));
    EXPECT_TRUE(answeredInPass) << "the answer was meant to arrive in the middle of the pass";
    EXPECT_TRUE(m_tessura->request(entry.uuid).isNull()) << "taken after the pass, not re-made by it";
}

// The processor token from the appliance's remote console address; what names no server, or
// cannot stand in a path, sends nothing.
TEST_F(AppliancePollTest, TokenComesFromTheApplianceAndRefusalsSendNothing)
{
    CFakeApplianceServer entry = server(1, {vykAddress(2)});
    entry.consoleSessionKey = QStringLiteral("processor-token-1");
    publish({entry});
    ASSERT_EQ(m_tessura->updateTessuraApplianceHash(), 0);

    QString token = QStringLiteral("previous");
    EXPECT_EQ(m_tessura->getVykToken(entry.uuid, token, applianceAddress(), entry.hardwareId), 0);
    EXPECT_EQ(token, QStringLiteral("processor-token-1"));

    struct Case {
        const char* name;
        QString address;
        QString hardwareId;
        int result;
    };
    const Case cases[] = {
        {"appliance not listed", QStringLiteral("127.0.0.6"), entry.hardwareId, RC_FAILURE},
        {"empty address", QString(), entry.hardwareId, RC_FAILURE},
        {"hardware ID that leaves its path", applianceAddress(), QStringLiteral("../../login-sessions"), RC_FAILURE},
        {"profile without request", QString(), QString(), RC_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appliance.clearRequests();
        token = QStringLiteral("previous");
        EXPECT_EQ(m_tessura->getVykToken(entry.uuid, token, c.address, c.hardwareId), c.result);
        EXPECT_EQ(token, QStringLiteral("previous"));
        EXPECT_EQ(countRequests(CFakeAppliance::kHardwarePath), 0);
    }

    m_appliance.injectFault("GET", CFakeAppliance::kHardwarePath + QStringLiteral("/*"),
                            CFakeAppliance::errorResponse(401, "AUTHORIZATION"), 1);
    EXPECT_EQ(m_tessura->getVykToken(entry.uuid, token, applianceAddress(), entry.hardwareId),
              RC_APPLIANCE_AUTHENTICATION_FAILED);
    EXPECT_EQ(token, QStringLiteral("previous"));
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("processor-token-1")));
}

// A poll reaches the appliance on two connections, however many requests it makes: one for the
// collections and bundle paths (the poll's own client), one that the REST worker keeps for the
// login, the clock and every processor token; each request is on the wire once.
TEST_F(AppliancePollTest, PollReachesTheApplianceOnTwoConnectionsWhateverItsRequests)
{
    QList<CFakeApplianceServer> servers;
    for (int number = 1; number <= 4; ++number)
        servers.append(server(number, {vykAddress(number % 2 == 0 ? 2 : 3)}));
    publish(servers);
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));

    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 1);
    EXPECT_EQ(m_queued.first().size(), 4);

    QSet<int> workerConnections;
    QSet<int> clientConnections;
    int tokens = 0;
    for (const CFakeHttpRequest& request : m_appliance.requests()) {
        const bool collection = request.path == CFakeAppliance::kProfilesPath
            || request.path == CFakeAppliance::kHardwarePath
            || request.path.startsWith(CFakeAppliance::kFirmwareDriversPath);
        (collection ? clientConnections : workerConnections).insert(request.connection);
        tokens += request.path.endsWith(QStringLiteral("/remoteConsoleUrl")) ? 1 : 0;
    }
    EXPECT_EQ(tokens, 4);
    EXPECT_EQ(m_appliance.loginCount(), 1);
    EXPECT_EQ(m_appliance.requestLines().count(QStringLiteral("POST ") + CFakeAppliance::kLoginPath), 1);
    EXPECT_EQ(workerConnections.size(), 1) << m_appliance.requestLines().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(clientConnections.size(), 1);
    EXPECT_EQ(m_appliance.http().connectionCount(), 2);
    EXPECT_GE(m_appliance.requests().size(), 10);
}

#include "test_tessurainterfacepoll.moc"

// A poll over many servers, some of whose processors are dead (nothing listens, or a listener
// that never answers) while others answer only at a later address: the probes run side by side,
// yet the poll completes and sorts every server as probing them one by one does: exactly the
// dead ones go to the node manager, marked, in the servers' order; the others go to the job
// manager with the first address that answered.
TEST_F(AppliancePollTest, ProbesSideBySideMarkExactlyTheDeadProcessors)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(vykAddress(7)), m_vcenter.port()));
    const QString refused = vykAddress(9);
    const QString quiet = vykAddress(7);
    QList<CFakeApplianceServer> servers;
    QStringList dead;
    QStringList live;
    QHash<QString, QString> expectedAddress;
    for (int number = 1; number <= 24; ++number) {
        QStringList addresses;
        switch (number % 6) {
        case 0: addresses = QStringList{refused}; break;
        case 3: addresses = QStringList{quiet}; break;
        case 4: addresses = QStringList{refused, vykAddress(3)}; break;
        case 5: addresses = QStringList{quiet, vykAddress(2)}; break;
        default: addresses = QStringList{vykAddress(2 + number % 2)}; break;
        }
        CFakeApplianceServer entry = server(number, addresses);
        if (number % 6 == 0 || number % 6 == 3) {
            dead.append(entry.uuid);
        } else {
            live.append(entry.uuid);
            expectedAddress.insert(entry.uuid, addresses.last());
        }
        servers.append(entry);
    }
    publish(servers);
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));

    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(eventually([&] { return !m_nodes.pendingFailed.isEmpty(); }));

    ASSERT_EQ(m_nodes.pendingFailed.size(), 1);
    EXPECT_EQ(profileIds(m_nodes.pendingFailed.first()), dead);
    for (const TessuraRequestPtr& request : m_nodes.pendingFailed.first()) {
        EXPECT_EQ(request->m_vykConnectivity, 2) << request->m_serverProfileUuid.toStdString();
        EXPECT_TRUE(request->m_vykIp.isEmpty()) << request->m_serverProfileUuid.toStdString();
    }
    ASSERT_EQ(m_queued.size(), 1);
    EXPECT_EQ(profileIds(m_queued.first()), live);
    for (const TessuraRequestPtr& request : m_queued.first()) {
        EXPECT_EQ(request->m_vykIp, expectedAddress.value(request->m_serverProfileUuid))
            << request->m_serverProfileUuid.toStdString();
        EXPECT_EQ(request->m_vykConnectivity, 0) << request->m_serverProfileUuid.toStdString();
    }
    EXPECT_EQ(m_events.count(QStringLiteral("poll complete")), 1);
}

// A node that owes its processor a publication, whose stored address no longer answers: the poll
// tries the other addresses the appliance lists for the node's hardware with a session the
// appliance issues for that hardware, whatever the server's install and power state, and names
// the first that accepts it to the node manager. An address where another server's processor
// answers (any processor answers the reachability probe) is never taken, also not through a
// pending server's probe; a stored address that answers, a partial hardware read or no address
// that accepts the session moves nothing.
TEST_F(AppliancePollTest, AnOwingNodesProcessorIsTakenOnlyWhereItAcceptsItsServersSession)
{
    const QString own = vykAddress(2);
    const QString otherServers = vykAddress(3);
    const QString dead = vykAddress(9);
    vyk(3).setSessionToken("another-servers-session");
    struct Case {
        const char* name;
        QString installState;
        QString powerState;
        QString stored;
        QStringList listed;
        bool partialRead;
        QString expectedMove; // empty: none
    };
    const Case cases[] = {
        {"shown Activating", QStringLiteral("Activating"), QStringLiteral("On"), dead, {dead, otherServers, own}, false, own},
        {"powered off", QStringLiteral("Pending"), QStringLiteral("Off"), dead, {dead, otherServers, own}, false, own},
        {"pending, the probe answered first by another server's processor", QStringLiteral("Pending"),
         QStringLiteral("On"), dead, {dead, otherServers, own}, false, own},
        {"the stored address answers", QStringLiteral("Activating"), QStringLiteral("On"), own, {otherServers, own},
         false, QString()},
        {"partial hardware read", QStringLiteral("Activating"), QStringLiteral("On"), dead, {dead, otherServers, own},
         true, QString()},
        {"no listed address accepts the session", QStringLiteral("Activating"), QStringLiteral("On"), dead,
         {dead, otherServers}, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_hosts.clear();
        CFakeApplianceServer entry = server(1, c.listed);
        entry.installState = c.installState;
        entry.powerState = c.powerState;
        publish({entry});
        m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
        m_appliance.clearFaults();
        if (c.partialRead) {
            QJsonObject page = QJsonDocument::fromJson(CFakeAppliance::collectionPage({entry}, CFakeAppliance::kHardwarePath, 0, -1))
                                   .object();
            page.insert(QStringLiteral("total"), 2);
            m_appliance.injectFault("GET", CFakeAppliance::kHardwarePath,
                                    CFakeHttpResponse::json(200, QJsonDocument(page).toJson(QJsonDocument::Compact)));
        }
        // Fresh interfaces: the host is news to this poll.
        restartInterfaces();
        // The node as the node table holds it: the host the profile's request names.
        m_tessura->setOwedPublicationSource([&] {
            NodeDataPtr node(new CNodeData());
            const TessuraRequestPtr request = m_tessura->request(entry.uuid);
            node->m_nodeId = request ? request->m_hostId : QStringLiteral("unknown");
            node->m_jobId = entry.uuid;
            node->m_serverHardwareId = entry.hardwareId;
            node->m_applianceIp = applianceAddress();
            node->m_vykIp = c.stored;
            node->m_state = CNodeData::NODE_ACTIVATED;
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            return NodeDataList{node};
        });
        QStringList moves;
        QObject::connect(m_tessura.get(), &CTessuraInterface::signalProcessorAnswersElsewhere, m_tessura.get(),
                         [&](QString, QString profile, QString from, QString to) {
                             moves << QStringLiteral("%1 %2 -> %3").arg(profile, from, to);
                         });
        QStringList answered;
        QObject::connect(m_tessura.get(), &CTessuraInterface::signalProcessorsAnswered, m_tessura.get(),
                         [&](TessuraRequestList requests) {
                             for (const TessuraRequestPtr& request : requests)
                                 answered << request->m_vykIp;
                         });
        m_appliance.clearRequests();
        // The stored address is probed first; once it is found silent, a later poll's search asks
        // the others, and the poll after that one names what it found.
        for (int poll = 0; poll < 4 && moves.isEmpty(); ++poll)
            ASSERT_TRUE(pollAndSearch());
        EXPECT_EQ(moves, c.expectedMove.isEmpty() ? QStringList()
                                                  : QStringList{QStringLiteral("%1 %2 -> %3").arg(entry.uuid, c.stored, c.expectedMove)});
        EXPECT_FALSE(answered.contains(otherServers)) << answered.join(' ').toStdString();
        // A session is asked for only where the stored address did not answer.
        if (c.stored == own || c.partialRead) {
            EXPECT_EQ(countRequests(CFakeAppliance::kHardwarePath + QStringLiteral("/") + entry.hardwareId), 0);
        }
    }
}

// An address where another server's processor answers gets the server's session from the search
// only after every other listed address, and so not at all while an address that accepted it
// still does; once none does, it is offered the session again, once a poll, and taken as soon as
// the server's own processor accepts it there.
TEST_F(AppliancePollTest, AnAddressThatRefusedTheSessionGetsItOnlyOnceNoOtherListedAddressAcceptsIt)
{
    const QString own = vykAddress(2);
    const QString taken = vykAddress(3);
    const QString dead = vykAddress(9);
    vyk(3).setSessionToken("another-servers-session");
    CFakeApplianceServer entry = server(1, {dead, taken, own});
    entry.installState = QStringLiteral("Activating");
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    restartInterfaces();
    // The node stays where the poll found it owing: the stand-in node manager moves nothing.
    m_tessura->setOwedPublicationSource([&] {
        NodeDataPtr node(new CNodeData());
        const TessuraRequestPtr request = m_tessura->request(entry.uuid);
        node->m_nodeId = request ? request->m_hostId : QStringLiteral("unknown");
        node->m_jobId = entry.uuid;
        node->m_serverHardwareId = entry.hardwareId;
        node->m_applianceIp = applianceAddress();
        node->m_vykIp = dead;
        node->m_state = CNodeData::NODE_ACTIVATED;
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        return NodeDataList{node};
    });
    QStringList moves;
    QObject::connect(m_tessura.get(), &CTessuraInterface::signalProcessorAnswersElsewhere, m_tessura.get(),
                     [&](QString, QString, QString from, QString to) { moves << from + QStringLiteral(" -> ") + to; });
    // The requests at the taken address that carry the server's session.
    const auto sessionsAtTaken = [&] {
        int count = 0;
        for (const CFakeHttpRequest& request : vyk(3).server().requests())
            count += request.header("X-Auth-Token") == CFakeManagementProcessor::kDefaultToken ? 1 : 0;
        return count;
    };

    // Polls until the search found the processor somewhere (its findings are named a poll
    // after it ran), at most `most` polls; the polls it took.
    const auto pollUntilMoved = [&](int most) {
        int polls = 0;
        while (moves.isEmpty() && polls < most) {
            if (!pollAndSearch())
                return -1;
            ++polls;
        }
        return polls;
    };

    ASSERT_GT(pollUntilMoved(4), 0);
    EXPECT_EQ(moves, QStringList{dead + QStringLiteral(" -> ") + own});
    EXPECT_EQ(sessionsAtTaken(), 1) << "asked before the processor's own address, and refused";

    moves.clear();
    ASSERT_GT(pollUntilMoved(5), 0);
    EXPECT_EQ(moves, QStringList{dead + QStringLiteral(" -> ") + own});
    EXPECT_EQ(sessionsAtTaken(), 1) << "not again while the address that accepted it still does";

    // The processor's own address goes silent: the refusing address is the only one left, and
    // gets the session again, at most once a poll.
    vyk(2).stop();
    moves.clear();
    constexpr int kPolls = 5;
    int polls = 0;
    for (; polls < kPolls; ++polls) {
        const int before = sessionsAtTaken();
        ASSERT_TRUE(pollAndSearch());
        EXPECT_LE(sessionsAtTaken(), before + 1) << "once a poll";
    }
    EXPECT_TRUE(moves.isEmpty()) << moves.join(' ').toStdString();
    EXPECT_GT(sessionsAtTaken(), 1) << "offered again once no other address accepts it";

    // The server's own processor answers there now.
    vyk(3).setSessionToken(CFakeManagementProcessor::kDefaultToken);
    moves.clear();
    ASSERT_GT(pollUntilMoved(6), 0);
    EXPECT_EQ(moves, QStringList{dead + QStringLiteral(" -> ") + taken});
}

// The owed-address search holds no lock of the state publisher's: while a listed address ahead of
// the processor's own keeps the session check waiting (it then answers 500), a read of the
// publisher's, which waits on the lock every publication takes, goes through. The late address is
// asked once in the poll, and the processor's own address is taken.
TEST_F(AppliancePollTest, TheOwedAddressSearchHoldsNoPublisherLock)
{
    const QString own = vykAddress(2);
    const QString dead = vykAddress(9);
    const QString late = vykAddress(10);
    CFakeManagementProcessor lateProcessor;
    ASSERT_TRUE(lateProcessor.start(QHostAddress(late), m_vcenter.port()));
    QSemaphore checkArrived;
    QSemaphore readDone;
    std::atomic<bool> readWhileChecked{false};
    std::atomic<int> checks{0};
    // Runs on the fake's own thread; only the first check waits, within a bound.
    lateProcessor.server().route("GET", QStringLiteral("/rest/v1/Managers"), [&](const CFakeHttpRequest&) {
        if (checks.fetch_add(1) == 0) {
            checkArrived.release();
            readWhileChecked = readDone.tryAcquire(1, 5000);
        }
        return CFakeHttpResponse::text(500, "busy");
    });

    CFakeApplianceServer entry = server(1, {dead, late, own});
    entry.installState = QStringLiteral("Activating");
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    restartInterfaces();
    m_tessura->setOwedPublicationSource([&] {
        NodeDataPtr node(new CNodeData());
        const TessuraRequestPtr request = m_tessura->request(entry.uuid);
        node->m_nodeId = request ? request->m_hostId : QStringLiteral("unknown");
        node->m_jobId = entry.uuid;
        node->m_serverHardwareId = entry.hardwareId;
        node->m_applianceIp = applianceAddress();
        node->m_vykIp = dead;
        node->m_state = CNodeData::NODE_ACTIVATED;
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        return NodeDataList{node};
    });
    QStringList moves;
    QObject::connect(m_tessura.get(), &CTessuraInterface::signalProcessorAnswersElsewhere, m_tessura.get(),
                     [&](QString, QString, QString from, QString to) { moves << from + QStringLiteral(" -> ") + to; });

    // Another processor's read through the publisher, asked while the session check waits.
    NodeDataPtr other(new CNodeData());
    other->m_vykIp = vykAddress(3);
    other->m_vykToken = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
    std::thread reader([&] {
        if (!checkArrived.tryAcquire(1, kPollBoundMs))
            return;
        NodeDataList nodes{other};
        m_publisher->getForceFlagInfo(nodes);
        readDone.release();
    });
    // The stored address is found silent first; a later poll's search asks the others, and the
    // poll after it names what it found.
    bool polled = true;
    for (int poll = 0; polled && poll < 4 && moves.isEmpty(); ++poll)
        polled = pollAndSearch();
    reader.join();
    ASSERT_TRUE(polled);
    EXPECT_TRUE(readWhileChecked) << "the publisher's read waited for the search";
    EXPECT_EQ(other->m_state, CNodeData::NODE_FORCE_FLAG_READ);
    EXPECT_EQ(checks.load(), 1) << "the address answering 500 is asked once a search";
    EXPECT_EQ(moves, QStringList{dead + QStringLiteral(" -> ") + own});
}

namespace {

QString serverSettingsOf(const CFakeManagementProcessor& processor)
{
    return processor.resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
           + QStringLiteral("/firmwaredriverbaselinesettings");
}

// How a poll fails to read an order's force flag: its processor refuses the read of the settings
// it is in, or the appliance refuses the processor session the read needs.
enum class FlagUnread { SettingsReadRefused, SessionRefused };

// Failure messages name the case, not its bytes.
void PrintTo(FlagUnread how, std::ostream* os)
{
    *os << (how == FlagUnread::SettingsReadRefused ? "SettingsReadRefused" : "SessionRefused");
}

class UnreadForceFlagPollTest : public AppliancePollTest, public ::testing::WithParamInterface<FlagUnread>
{
protected:
    void refuseFlag(const CFakeApplianceServer& entry, CFakeManagementProcessor& processor)
    {
        if (GetParam() == FlagUnread::SettingsReadRefused) {
            processor.scriptStatuses("GET", serverSettingsOf(processor), QVector<int>(1000, 500).toList());
            return;
        }
        m_appliance.injectFault("GET", CFakeAppliance::kHardwarePath + QLatin1Char('/') + entry.hardwareId
                                           + QStringLiteral("/remoteConsoleUrl"),
                                CFakeAppliance::errorResponse(500, "INTERNAL_ERROR"));
    }

    void releaseFlag(CFakeManagementProcessor& processor)
    {
        processor.clearScripts();
        m_appliance.clearFaults();
    }
};

} // namespace

// A processor that refuses the read of the settings its order's force flag is in, or whose
// session the appliance refuses, holds the order back from the job manager for as long as it
// refuses, while the order stays among the orders shown (an accepted job is not withdrawn); the
// node manager hears of the wait, the log holds one error for it, and the order goes over with
// its flag once a poll reads it. Settings without "ForceInstall" are read all the same: flag
// false, handed over at once.
TEST_P(UnreadForceFlagPollTest, AnOrderWhoseForceFlagCannotBeReadWaitsUntilAPollReadsIt)
{
    const CFakeApplianceServer refused = server(1, {vykAddress(2)});
    const CFakeApplianceServer withoutFlag = server(2, {vykAddress(3)});
    publish({refused, withoutFlag});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    vyk(3).setDocument(serverSettingsOf(vyk(3)), R"({"InstallType":"FirmwareOnly","InstallState":{"State":"Pending"}})");
    refuseFlag(refused, vyk(2));
    QList<TessuraRequestList> waiting;
    QList<QStringList> released;
    QStringList shown;
    QObject::connect(m_tessura.get(), &CTessuraInterface::signalOrdersAwaitingForceFlag, m_tessura.get(),
                     [&](TessuraRequestList orders, QStringList hosts) {
                         waiting.append(orders);
                         released.append(hosts);
                     });
    QObject::connect(m_tessura.get(), &CTessuraInterface::signalTessuraOrdersShown, m_tessura.get(),
                     [&](QStringList ids) { shown = ids; });

    for (int poll = 0; poll < 3; ++poll)
        ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 1);
    ASSERT_EQ(profileIds(m_queued.first()), QStringList{withoutFlag.uuid});
    EXPECT_TRUE(m_queued.first().first()->m_forceFlagRead);
    EXPECT_FALSE(m_queued.first().first()->m_forceInstall);
    ASSERT_EQ(waiting.size(), 3) << "the node manager hears of the wait at every poll";
    for (const TessuraRequestList& orders : qAsConst(waiting))
        EXPECT_EQ(profileIds(orders), QStringList{refused.uuid});
    EXPECT_EQ(released, QList<QStringList>({{}, {}, {}}));
    EXPECT_TRUE(shown.contains(refused.uuid)) << "a waiting order is still shown";
    const QString waits = QStringLiteral("so the force flag of its order is unknown");
    EXPECT_EQ(m_log.text().remove(QLatin1Char('\n')).count(waits), 1) << "one error an order, not one a poll";

    releaseFlag(vyk(2));
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 2);
    ASSERT_EQ(profileIds(m_queued.last()), QStringList{refused.uuid});
    EXPECT_TRUE(m_queued.last().first()->m_forceFlagRead);
    EXPECT_TRUE(m_queued.last().first()->m_forceInstall) << "the flag the processor holds";
    ASSERT_EQ(released.size(), 4);
    EXPECT_EQ(released.last(), QStringList{m_queued.last().first()->m_hostId});
    EXPECT_TRUE(waiting.last().isEmpty());
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.size(), 2);
    EXPECT_EQ(waiting.size(), 4);
}

// A new scheduled order whose force flag stays unread waits past its time; once the appliance's
// clock is more than the job manager's 15 minutes of grace past it, it goes over, unread, for the
// job manager to fail as a missed schedule, which runs nothing.
TEST_P(UnreadForceFlagPollTest, AScheduledOrderStillWaitingForItsForceFlagPastItsGraceGoesOverToFail)
{
    CFakeApplianceServer entry = server(1, {vykAddress(2)});
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime t(now.date().addDays(1), QTime(now.time().hour(), now.time().minute()), Qt::UTC);
    entry.scheduleDateTime = CFakeAppliance::dateTimeText(t);
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    refuseFlag(entry, vyk(2));
    const struct {
        int clockMinutes;
        int handedOver;
    } steps[] = {{-30, 0}, {0, 0}, {15, 0}, {16, 1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.clockMinutes);
        m_appliance.setDateTime(t.addSecs(step.clockMinutes * 60));
        ASSERT_TRUE(pollOnce());
        ASSERT_EQ(m_queued.size(), step.handedOver);
    }
    const TessuraRequestPtr order = m_queued.first().first();
    EXPECT_EQ(order->m_serverProfileUuid, entry.uuid);
    EXPECT_FALSE(order->m_forceFlagRead);
    EXPECT_EQ(order->m_scheduleDateTime, entry.scheduleDateTime);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadForceFlagPollTest,
                         ::testing::Values(FlagUnread::SettingsReadRefused, FlagUnread::SessionRefused),
                         [](const ::testing::TestParamInfo<FlagUnread>& info) {
                             return std::string(info.param == FlagUnread::SettingsReadRefused ? "SettingsReadRefused"
                                                                                               : "SessionRefused");
                         });

// The poll's read of a pending server's settings builds its request: the order the page names
// (its force flag the one a run takes), the state the page held and when the read began, while
// the order the request names stays the profile's, its force flag included. Like every read of
// that page it first checks the service's last state write there against the host's node: a
// write the appliance placed another order under gives that order its Pending back. Then a force
// flag the page alone changes hands nothing over again; one the profile names does.
TEST_F(AppliancePollTest, TheForceFlagReadGivesTheRequestThePagesOrderAndChecksTheLastWrite)
{
    const QString stamp = QStringLiteral("2026-03-01T10:00:00Z");
    const struct {
        const char* name;
        // The service's Activating written there and left open, which the page still shows.
        bool writeLeftOpen;
        const char* page;
        const char* stateRead;
    } cases[] = {
        {"a page the appliance alone wrote", false,
         R"({"ForceInstall":true,"InstallType":"FirmwareOnly","BaselineUri":"/rest/firmware-drivers/SPP-2",
             "InstallState":{"State":"Pending"}})",
         "Pending"},
        {"an order placed under the service's write", true,
         R"({"ForceInstall":true,"InstallType":"FirmwareOnly","BaselineUri":"/rest/firmware-drivers/SPP-2",
             "InstallState":{"State":"Activating","InstalledStateTimestamp":"2026-03-01T10:00:00Z"}})",
         "Activating"},
    };
    const QString page = serverSettingsOf(vyk(2));
    const auto isPendingAlone = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object()
               == QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
    };
    CFakeApplianceServer entry = server(1, {vykAddress(2)});
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    // The node table's record of the host's last state write, as the read's check stores it.
    QString record;
    m_publisher->setStoredNodeSource([&](const QString& nodeId) {
        NodeDataPtr node(new CNodeData());
        node->m_nodeId = nodeId;
        node->m_jobId = entry.uuid;
        node->m_state = CNodeData::NODE_ACTIVATING;
        node->m_qomId = QStringLiteral("SPP-1");
        node->m_installType = entry.installType;
        node->m_forceFlag = false;
        node->m_profileForceFlag = 0;
        node->m_stateWriteRecord = record;
        return node;
    });
    m_publisher->setStateWriteRecords([&](const QString&) { return record; },
                                      [&](const QString&, const QString& text) {
                                          record = text;
                                          return true;
                                      });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restartInterfaces();
        entry.forceInstall = false;
        m_appliance.setServers({entry});
        CStateWriteRecord written;
        if (c.writeLeftOpen) {
            written.pageOrder.baseline = QStringLiteral("SPP-1");
            written.pageOrder.installType = entry.installType;
            written.pageOrder.force = false;
            written.state = QStringLiteral("Activating");
            written.stamp = stamp;
            written.open = true;
        }
        record = written.toText();
        vyk(2).setDocument(page, QJsonDocument::fromJson(QByteArray(c.page)).toJson(QJsonDocument::Compact));
        vyk(2).clearRequests();
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(pollOnce());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const TessuraRequestPtr request = m_tessura->request(entry.uuid);
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->m_forceFlagRead);
        EXPECT_EQ(request->m_settingsOrder.baseline, QStringLiteral("SPP-2"));
        EXPECT_EQ(request->m_settingsOrder.installType, QStringLiteral("FirmwareOnly"));
        EXPECT_TRUE(request->m_settingsOrder.forceKnown);
        EXPECT_TRUE(request->m_settingsOrder.force);
        EXPECT_EQ(request->m_settingsState, QLatin1String(c.stateRead));
        EXPECT_GE(request->m_settingsReadMs, before);
        EXPECT_LE(request->m_settingsReadMs, after);
        // The page's flag is the one a run takes; the order is the profile's.
        EXPECT_TRUE(request->m_forceInstall);
        EXPECT_FALSE(request->m_profileForceInstall);
        EXPECT_EQ(request->m_qomId, QStringLiteral("SPP-1"));
        EXPECT_EQ(request->m_installType, entry.installType);
        EXPECT_FALSE(COrderVerdict::orderOf(*request).force);
        int pendingBack = 0;
        for (const CFakeHttpRequest& sent : vyk(2).requests()) {
            if (sent.method == "PATCH" && sent.path == page)
                pendingBack += isPendingAlone(sent.body) ? 1 : 1000;
        }
        EXPECT_EQ(pendingBack, c.writeLeftOpen ? 1 : 0) << vyk(2).requestLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(CStateWriteRecord::fromText(record).isOwed()) << record.toStdString();
        if (c.writeLeftOpen)
            continue;

        // The order was handed over; then the page alone drops its flag: nothing is handed over
        // again.
        ASSERT_EQ(m_queued.size(), 1);
        EXPECT_EQ(profileIds(m_queued.first()), QStringList{entry.uuid});
        QJsonObject unforced = QJsonDocument::fromJson(vyk(2).document(page)).object();
        unforced.insert(QStringLiteral("ForceInstall"), false);
        unforced.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
        vyk(2).setDocument(page, QJsonDocument(unforced).toJson(QJsonDocument::Compact));
        ASSERT_TRUE(pollOnce());
        EXPECT_EQ(m_queued.size(), 1) << "a flag the page alone changes is no changed order";
        // The profile names the flag: the order changed, and goes with the page's flag.
        entry.forceInstall = true;
        m_appliance.setServers({entry});
        ASSERT_TRUE(pollOnce());
        ASSERT_EQ(m_queued.size(), 2);
        EXPECT_TRUE(m_queued.last().first()->m_profileForceInstall);
        EXPECT_FALSE(m_queued.last().first()->m_forceInstall);
    }
}

// The service's stop begins while a poll asks for its servers' sessions, one server held at its
// token: every request after it is cut. A cut request is no answer of the appliance's or of a
// processor's, and the stop is the one cause of all of them: no server's cut is told on its own
// (nothing above DEBUG names a cut server), the stop's cut of the pass is told once, and nothing
// of the pass is handed on.
TEST_F(AppliancePollTest, AStopDuringThePollTellsItsCutOnceAndNoServersCut)
{
    constexpr int kServers = 6;
    QList<CFakeApplianceServer> servers;
    for (int number = 1; number <= kServers; ++number)
        servers.append(server(number, {vykAddress(2 + number % 2)}));
    publish(servers);
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    // The first token asked for is held, and the stop begins meanwhile: the service cuts it.
    m_appliance.holdAnswer(
        [](const CFakeHttpRequest& request) { return request.path.endsWith(QLatin1String("/remoteConsoleUrl")); },
        [] {
            CServiceStop::begin();
            return false;
        },
        20000);
    const HostDataList hosts = poll();
    const int logBefore = m_log.text().size();
    m_tessura->slotPollPendingTessuraRequests(hosts);
    const bool ended = eventually([this] {
        return m_log.text().contains(QStringLiteral("this poll's findings are not handed on"))
               || m_log.text().contains(QStringLiteral("this poll's requests are not handed on"));
    });
    const QString log = m_log.text().mid(logBefore);
    CServiceStop::resetForTest();
    ASSERT_TRUE(ended) << log.toStdString();
    EXPECT_EQ(m_appliance.heldAnswers(), 1);
    EXPECT_TRUE(m_queued.isEmpty());

    // The log's records, each with its level.
    const QRegularExpression level(QStringLiteral("\\[(DEBUG|INFO|WARN|ERROR)\\] :: "));
    QStringList records;
    QStringList levels;
    QList<QRegularExpressionMatch> heads;
    for (auto match = level.globalMatch(log); match.hasNext();)
        heads.append(match.next());
    for (int i = 0; i < heads.size(); ++i) {
        const int end = i + 1 < heads.size() ? heads.at(i + 1).capturedStart() : log.size();
        records.append(log.mid(heads.at(i).capturedEnd(), end - heads.at(i).capturedEnd()));
        levels.append(heads.at(i).captured(1));
    }
    // From the moment the stop began: at the first server's token, right after its read began.
    int from = 0;
    while (from < records.size() && !records.at(from).contains(QStringLiteral("for forceFlag retrieval")))
        ++from;
    ASSERT_LT(from, records.size()) << log.toStdString();
    int warnings = 0;
    int toldCut = 0;
    int inFlight = 0;
    for (int i = from; i < records.size(); ++i) {
        const QString& record = records.at(i);
        if (levels.at(i) == QLatin1String("DEBUG"))
            continue;
        // The REST client's own record of a transfer the stop cut in flight: one a transfer, so at
        // most one a probe lane and the request held, never one a server.
        if (record.contains(QStringLiteral("REST request")) && record.contains(QStringLiteral("cut by the service's stop"))) {
            ++inFlight;
            continue;
        }
        if (levels.at(i) != QLatin1String("INFO")) {
            ++warnings;
            toldCut += record.contains(QStringLiteral("stop"), Qt::CaseInsensitive) ? 1 : 0;
        }
        const bool tellsACut = record.contains(QStringLiteral("stop"), Qt::CaseInsensitive)
                               || record.contains(QStringLiteral("cut"), Qt::CaseInsensitive)
                               || record.contains(QStringLiteral("fail"), Qt::CaseInsensitive)
                               || record.contains(QStringLiteral("Skipping"), Qt::CaseInsensitive)
                               || record.contains(QStringLiteral("Not able"), Qt::CaseInsensitive);
        for (const CFakeApplianceServer& entry : qAsConst(servers)) {
            const bool names = record.contains(entry.uuid, Qt::CaseInsensitive) || record.contains(entry.hardwareId);
            EXPECT_FALSE(names && tellsACut) << levels.at(i).toStdString() << " " << record.toStdString();
        }
    }
    EXPECT_EQ(warnings, 1) << log.toStdString();
    EXPECT_EQ(toldCut, 1) << log.toStdString();
    EXPECT_LE(inFlight, CVykProbeBatch::kMaxParallelProbes + 1) << log.toStdString();
}

// The profile names the force flag while the processor will not let its settings be read: the
// order changed, and it waits for the flag the page holds, as any order whose flag is unread (the
// node manager hears of the wait, nothing is handed over); once a poll reads the page it goes
// over once, with the profile's flag as its order's and the page's as the one its run takes.
TEST_F(AppliancePollTest, AProfileForceFlagSetWhileThePageIsUnreadableWaitsForThePage)
{
    CFakeApplianceServer entry = server(1, {vykAddress(2)});
    publish({entry});
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), bundleUrl(QStringLiteral("SPP-1")));
    QList<TessuraRequestList> waiting;
    QObject::connect(m_tessura.get(), &CTessuraInterface::signalOrdersAwaitingForceFlag, m_tessura.get(),
                     [&](TessuraRequestList orders, QStringList) { waiting.append(orders); });
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 1);
    EXPECT_FALSE(m_queued.last().first()->m_profileForceInstall);

    vyk(2).scriptStatuses("GET", serverSettingsOf(vyk(2)), QVector<int>(1000, 500).toList());
    entry.forceInstall = true;
    m_appliance.setServers({entry});
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.size(), 1) << "nothing goes over with its flag unread";
    ASSERT_FALSE(waiting.isEmpty());
    EXPECT_EQ(profileIds(waiting.last()), QStringList{entry.uuid});

    vyk(2).clearScripts();
    ASSERT_TRUE(pollOnce());
    ASSERT_EQ(m_queued.size(), 2);
    EXPECT_TRUE(m_queued.last().first()->m_forceFlagRead);
    EXPECT_TRUE(m_queued.last().first()->m_profileForceInstall);
    EXPECT_TRUE(m_queued.last().first()->m_forceInstall) << "the flag the page holds";
    ASSERT_TRUE(pollOnce());
    EXPECT_EQ(m_queued.size(), 2) << "once";
}
