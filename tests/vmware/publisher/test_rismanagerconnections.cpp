// What the publisher's steps cost each processor: one connection (one TLS handshake) per
// processor step, and the provider discovery and firmware check once per poll, asked again
// once a request to the processor failed, was refused or found nothing.
#include <QDateTime>

#include <functional>

#include "eventwait.h"

#include "vmware/publisher/rismanagertestutil.h"

namespace {

const QStringList kDiscoveryAndFirmware = {
    QStringLiteral("GET /rest/v1/Providers"), QStringLiteral("GET /rest/v1/Providers/1"),
    QStringLiteral("GET /rest/v1/Providers/2"), QStringLiteral("GET /rest/v1/Managers"),
    QStringLiteral("GET /rest/v1/Managers/1")};

// How often each discovery and firmware request reached the processor.
QList<int> discoveryCounts(const CFakeManagementProcessor& fake)
{
    const QStringList lines = fake.requestLines();
    QList<int> counts;
    for (const QString& request : kDiscoveryAndFirmware)
        counts << lines.count(request);
    return counts;
}

} // namespace

class RisManagerConnectionsTest : public RisManagerTest
{
protected:
    // A processor as the service left it: its provider with the tool and Settings pages.
    static Paths prepareRegistered(CFakeManagementProcessor& fake)
    {
        const Paths paths = prepare(fake, true);
        fake.setDocument(paths.settings, R"({"RequestStatus":"Scheduled","MessageID":"","OperationMode":"Online"})");
        return paths;
    }
};

TEST_F(RisManagerConnectionsTest, EachProcessorStepTakesOneConnectionAndAPollDiscoversOnce)
{
    prepareRegistered(m_processor);
    CFakeManagementProcessor& second = addProcessor(3);
    prepareRegistered(second);
    const NodeDataList nodes = {node(address(2), QStringLiteral("esx-a")), node(address(3), QStringLiteral("esx-b"))};

    m_publisher->slotSetLastOperationTimeInRis(nodes, false);
    for (CFakeManagementProcessor* fake : {&m_processor, &second}) {
        SCOPED_TRACE(fake->address().toStdString());
        CFakeHttpServer& server = fake->server();
        EXPECT_GT(server.requestCount(), 5);
        EXPECT_EQ(server.connectionsUsed(), 1) << fake->requestLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(server.handshakeCount(), 1);
        EXPECT_EQ(discoveryCounts(*fake), QList<int>({1, 1, 1, 1, 1}));
    }

    // Two more steps in the same poll: each a connection of its own, nothing asked again.
    m_publisher->slotSetAutoModeInRis(nodes, true);
    m_publisher->slotSetLastOperationTimeInRis(nodes, true);
    for (CFakeManagementProcessor* fake : {&m_processor, &second}) {
        SCOPED_TRACE(fake->address().toStdString());
        EXPECT_EQ(fake->server().connectionsUsed(), 3);
        EXPECT_EQ(discoveryCounts(*fake), QList<int>({1, 1, 1, 1, 1}));
    }
    EXPECT_EQ(stored(m_processor, toolPath(m_processor)).value(QStringLiteral("Mode")).toString(),
              QStringLiteral("autodeployreboot"));
    // The connection of each step is closed once the step is over.
    EXPECT_TRUE(CEventWait::until(CScopedEnv::slowedBoundMs(10000),
                                  [this] { return m_publisher->restWorker()->keptConnections() == 0; }));
}

// A request of a later step that is refused (401), finds nothing (404) or fails in transport
// makes the next step ask the processor again; a step without such a request does not. A page
// missing at a link of this poll has the step itself look for the provider again at once.
TEST_F(RisManagerConnectionsTest, WhatAPollLearntIsAskedAgainAfterAFailureARefusalOrAMissingPage)
{
    struct Case {
        const char* what;
        std::function<CFakeHttpResponse()> fault; // null: no fault
        QList<int> askedInFaultyStep;             // discovery and firmware requests after two steps
        int askedAfter;                           // discovery and firmware rounds after three steps
    };
    const QList<int> once = {1, 1, 1, 1, 1};
    const Case cases[] = {
        {"no fault", nullptr, once, 1},
        {"session refused", [] { return CFakeHttpResponse::json(401, "{}"); }, once, 2},
        {"page missing", [] { return CFakeHttpResponse::json(404, "{}"); }, {2, 2, 2, 1, 1}, 2},
        {"answer cut short",
         [] {
             CFakeHttpResponse r = CFakeHttpResponse::json(200, R"({"InstallType":"FirmwareOnly"})");
             r.truncateAfter = 5;
             return r;
         },
         once, 2},
    };
    const Paths paths = prepareRegistered(m_processor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRisManager publisher;
        ASSERT_EQ(publisher.initialize(), 0);
        m_processor.clearRequests();
        // Each stamp gets snapshots of its own, as the node manager hands them over, in a poll of
        // its own: a session refused in one poll is offered again in the next.
        const auto nodes = [] { return NodeDataList{node(address(2), QStringLiteral("esx-a"))}; };
        const auto stampInANewPoll = [&publisher, &nodes] {
            const qint64 last = QDateTime::currentMSecsSinceEpoch();
            ASSERT_TRUE(CEventWait::until(CScopedEnv::slowedBoundMs(1000),
                                          [last] { return QDateTime::currentMSecsSinceEpoch() > last; }));
            publisher.slotPollBegun({}, QDateTime::currentMSecsSinceEpoch());
            publisher.slotSetLastOperationTimeInRis(nodes(), false);
        };

        stampInANewPoll();
        if (c.fault)
            m_processor.script("GET", paths.serverSettings, {c.fault()});
        stampInANewPoll();
        EXPECT_EQ(discoveryCounts(m_processor), c.askedInFaultyStep)
            << m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        stampInANewPoll();
        const int n = c.askedAfter;
        EXPECT_EQ(discoveryCounts(m_processor), QList<int>({n, n, n, n, n}))
            << m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        m_processor.clearScripts();
    }
}

// A processor that refuses the session on any request of a step, also after this poll's firmware
// check passed, ends the step as a refused check does: nothing more is sent (no provider is
// removed for a version it could not read), the node keeps its state, is marked to be published
// again and loses the refused token.
TEST_F(RisManagerConnectionsTest, ASessionRefusedAfterTheCheckEndsTheStepAsARefusedCheckDoes)
{
    const Paths paths = prepareRegistered(m_processor);
    m_publisher->slotSetLastOperationTimeInRis({node(address(2), QStringLiteral("esx-a"))}, false);
    ASSERT_EQ(m_publisher->processorCache().size(), 1);
    m_processor.clearRequests();
    m_processor.scriptStatuses("GET", paths.tool, {401});

    const NodeDataPtr staged = node(address(2), QStringLiteral("esx-a"));
    staged->m_state = CNodeData::NODE_STAGED;
    staged->m_messageId = RC_SUCCESS;
    m_publisher->slotUpdateRISForStageExecute({staged}, false);

    EXPECT_EQ(m_processor.requestLines(), QStringList{QStringLiteral("GET ") + paths.tool});
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
    EXPECT_EQ(staged->m_state, CNodeData::NODE_STAGED);
    EXPECT_EQ(staged->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_EQ(int(staged->m_messageId), int(RC_SUCCESS));
    EXPECT_TRUE(staged->m_vykToken.isEmpty());
    EXPECT_TRUE(staged->m_risMarks & CNodeData::RIS_MARK_TOKEN_REFUSED);
    EXPECT_EQ(m_publisher->processorCache().size(), 0);
}

// A PATCH that the processor took and left without answer, on the step's kept connection,
// reaches it once: neither the transport nor the REST client sends it again, and the step sends
// nothing more to that processor.
TEST_F(RisManagerConnectionsTest, APatchTheProcessorLeftUnansweredReachesItOnce)
{
    const Paths paths = prepareRegistered(m_processor);
    CFakeHttpResponse dropped;
    dropped.closeWithoutAnswer = true;
    m_processor.script("PATCH", paths.settings, {dropped});

    const NodeDataPtr staged = node(address(2), QStringLiteral("esx-a"));
    staged->m_state = CNodeData::NODE_STAGED;
    m_publisher->slotUpdateRISForStageExecute({staged}, false);

    const QStringList lines = m_processor.requestLines();
    const QString patch = QStringLiteral("PATCH ") + paths.settings;
    EXPECT_EQ(lines.count(patch), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.lastIndexOf(patch), lines.size() - 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(staged->m_state, CNodeData::NODE_STAGED);
    EXPECT_EQ(staged->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
}

// A processor that takes a request and never answers is given up for the rest of the walk after
// that one request, its duplicate address included: its nodes keep their state and are marked to
// be published again, and the other processors of the walk are published as usual.
TEST_F(RisManagerConnectionsTest, ASilentProcessorGetsOneRequestPerWalk)
{
    const Paths first = prepareRegistered(m_processor);
    CFakeManagementProcessor& silent = addProcessor(3);
    prepareRegistered(silent);
    CFakeManagementProcessor& third = addProcessor(4);
    const Paths last = prepareRegistered(third);
    CFakeHttpResponse hang;
    hang.hang = true;
    silent.script("GET", QStringLiteral("/rest/v1/Managers"), {hang});

    NodeDataList nodes;
    for (int host : {2, 3, 4, 3}) {
        NodeDataPtr n = node(address(host), QStringLiteral("esx-%1-%2").arg(host).arg(nodes.size()));
        n->m_state = CNodeData::NODE_STAGING;
        nodes.append(n);
    }
    m_publisher->slotUpdateRISForStageExecute(nodes, false);

    EXPECT_EQ(silent.requestLines(), QStringList{QStringLiteral("GET /rest/v1/Managers")});
    for (int i : {1, 3}) {
        EXPECT_EQ(nodes.at(i)->m_state, CNodeData::NODE_STAGING) << i;
        EXPECT_EQ(nodes.at(i)->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << i;
    }
    for (int i : {0, 2})
        EXPECT_EQ(nodes.at(i)->m_risSyncState, CNodeData::RIS_IN_SYNC) << i;
    EXPECT_EQ(stored(m_processor, first.settings).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Staging"));
    EXPECT_EQ(stored(third, last.settings).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Staging"));
}

// Another server's processor answers at a node's address and refuses the node's server session.
// The steps of one poll that carry that session there (the recovery's republication, the
// last-operation stamp, the reboot check's publication), queued before the node table heard of
// the refusal, reach it once in all, whichever comes first, also before the poll's start reached
// the publisher after a start; what a publication held back owes stays owed. The next poll
// offers the session there once again.
TEST_F(RisManagerConnectionsTest, ASessionRefusedAtAnAddressReachesItOnceAPollWhicheverStepComesFirst)
{
    prepareRegistered(m_processor);
    m_processor.setSessionToken("session-of-another-server");
    enum Step { Republication, Stamp, RebootCheck };
    struct Case {
        const char* name;
        QList<Step> steps;
        bool pollBegun; // false: the first poll after a start, whose begin has not reached the publisher
    };
    const Case cases[] = {
        {"after a start: republication, stamp, reboot check", {Republication, Stamp, RebootCheck}, false},
        {"republication, stamp", {Republication, Stamp}, true},
        {"stamp, republication, reboot check", {Stamp, Republication, RebootCheck}, true},
        {"reboot check, stamp, republication", {RebootCheck, Stamp, Republication}, true},
        {"stamp, reboot check", {Stamp, RebootCheck}, true},
    };
    const auto carried = [this] {
        int count = 0;
        for (const CFakeHttpRequest& request : m_processor.requests())
            count += request.header("X-Auth-Token") == CFakeManagementProcessor::kDefaultToken ? 1 : 0;
        return count;
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("esx-%1").arg(++row);
        // Each walk is handed its own copy of the node, with the session the table holds.
        const auto run = [&](Step step) {
            const NodeDataPtr copy = node(address(2), id);
            switch (step) {
            case Republication:
                copy->m_state = CNodeData::NODE_ACTIVATING;
                m_publisher->slotUpdateRISForSyncFailed({copy});
                break;
            case Stamp:
                copy->m_state = CNodeData::NODE_ACTIVATING;
                m_publisher->slotSetLastOperationTimeInRis({copy}, true);
                break;
            case RebootCheck:
                copy->m_state = CNodeData::NODE_ACTIVATED;
                m_publisher->slotUpdateRISForActivateResultsExecute({copy});
                break;
            }
            return copy;
        };
        m_publisher->processorCache().clear();
        if (c.pollBegun)
            m_publisher->slotPollBegun({}, QDateTime::currentMSecsSinceEpoch());
        m_processor.clearRequests();
        for (Step step : c.steps) {
            const NodeDataPtr copy = run(step);
            if (step != Stamp) {
                EXPECT_EQ(copy->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << int(step);
            }
        }
        const std::string log = m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(carried(), 1) << log;

        // The next poll.
        const qint64 refusedBy = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(CEventWait::until(CScopedEnv::slowedBoundMs(1000), [&] { return QDateTime::currentMSecsSinceEpoch() > refusedBy; }));
        m_publisher->slotPollBegun({}, QDateTime::currentMSecsSinceEpoch());
        m_processor.clearRequests();
        (void)run(c.steps.last());
        EXPECT_EQ(carried(), 1) << m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
    }
}

// The processor at a node's old address refuses the node's server session; in the same poll the
// appliance lists the node's processor at a new address, which takes it. The refusal belongs to
// the address it was met at: the publication at the new address goes out and is taken, while the
// old address gets nothing more in that poll.
TEST_F(RisManagerConnectionsTest, ASessionRefusedAtANodesOldAddressHoldsNothingBackAtItsNewOne)
{
    prepareRegistered(m_processor);
    m_processor.setSessionToken("session-of-another-server");
    CFakeManagementProcessor& moved = addProcessor(3);
    const Paths movedPaths = prepareRegistered(moved);
    const QString id = QStringLiteral("esx-moved");
    const auto republish = [&](const QString& vykIp) {
        const NodeDataPtr copy = node(vykIp, id);
        copy->m_state = CNodeData::NODE_ACTIVATING;
        m_publisher->slotUpdateRISForSyncFailed({copy});
        return copy;
    };
    const auto carried = [](const CFakeManagementProcessor& fake) {
        int count = 0;
        for (const CFakeHttpRequest& request : fake.requests())
            count += request.header("X-Auth-Token") == CFakeManagementProcessor::kDefaultToken ? 1 : 0;
        return count;
    };
    m_publisher->slotPollBegun({}, QDateTime::currentMSecsSinceEpoch());

    const NodeDataPtr atOld = republish(address(2));
    ASSERT_TRUE(atOld->m_risMarks & CNodeData::RIS_MARK_TOKEN_REFUSED) << m_processor.requestLines().join(' ').toStdString();
    ASSERT_EQ(carried(m_processor), 1);

    const NodeDataPtr atNew = republish(address(3));
    EXPECT_GT(carried(moved), 0) << moved.requestLines().join(' ').toStdString();
    EXPECT_EQ(atNew->m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(stored(moved, movedPaths.settings).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Activating"));

    m_processor.clearRequests();
    const NodeDataPtr again = republish(address(2));
    EXPECT_EQ(carried(m_processor), 0) << m_processor.requestLines().join(' ').toStdString();
    EXPECT_EQ(again->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
}
