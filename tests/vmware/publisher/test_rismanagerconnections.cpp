// What the publisher's steps cost each processor: one connection (one TLS handshake) per
// processor step, and the provider discovery and firmware check once per poll, asked again
// once a request to the processor failed, was refused or found nothing.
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
// makes the next step ask the processor again; a step without such a request does not.
TEST_F(RisManagerConnectionsTest, WhatAPollLearntIsAskedAgainAfterAFailureARefusalOrAMissingPage)
{
    struct Case {
        const char* what;
        std::function<CFakeHttpResponse()> fault; // null: no fault
        int askedAfter;                           // discovery and firmware rounds after three steps
    };
    const Case cases[] = {
        {"no fault", nullptr, 1},
        {"session refused", [] { return CFakeHttpResponse::json(401, "{}"); }, 2},
        {"page missing", [] { return CFakeHttpResponse::json(404, "{}"); }, 2},
        {"answer cut short",
         [] {
             CFakeHttpResponse r = CFakeHttpResponse::json(200, R"({"InstallType":"FirmwareOnly"})");
             r.truncateAfter = 5;
             return r;
         },
         2},
    };
    const Paths paths = prepareRegistered(m_processor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRisManager publisher;
        ASSERT_EQ(publisher.initialize(), 0);
        m_processor.clearRequests();
        const NodeDataList nodes = {node(address(2), QStringLiteral("esx-a"))};

        publisher.slotSetLastOperationTimeInRis(nodes, false);
        if (c.fault)
            m_processor.script("GET", paths.serverSettings, {c.fault()});
        publisher.slotSetLastOperationTimeInRis(nodes, false);
        EXPECT_EQ(discoveryCounts(m_processor), QList<int>({1, 1, 1, 1, 1}));
        publisher.slotSetLastOperationTimeInRis(nodes, false);
        const int n = c.askedAfter;
        EXPECT_EQ(discoveryCounts(m_processor), QList<int>({n, n, n, n, n}))
            << m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        m_processor.clearScripts();
    }
}
