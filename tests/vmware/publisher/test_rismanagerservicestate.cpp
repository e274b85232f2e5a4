// The service's own state on the processors: the last-operation stamp of every poll walked over a
// live processor, one without the service's provider and a dead address; the stop and the mode.
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <functional>

#include "eventwait.h"
#include "sidebysidewalk.h"

#include "vmware/publisher/rismanagertestutil.h"

namespace {

const QRegularExpression kUtcStamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

} // namespace

class RisManagerServiceStateTest : public RisManagerTest
{
};

// One dead processor neither stalls the walk nor marks anything: the live one is stamped, the
// one without provider gets the provider and then the stamp, the dead one is skipped at its
// first refused connection, and the completion comes once.
TEST_F(RisManagerServiceStateTest, StampWalkOverLiveProviderlessAndDeadProcessors)
{
    const Paths live = prepare(m_processor, true);
    CFakeManagementProcessor& bare = addProcessor(3);
    Paths fresh = prepare(bare, false);
    const NodeDataList nodes = {node(address(2), QStringLiteral("esx-live")),
                                node(address(3), QStringLiteral("esx-bare")),
                                node(address(4), QStringLiteral("esx-dead"))};
    QSignalSpy completed(m_publisher.get(), &CRisManager::signalSetLastOperationTimeInRisCompleted);

    m_publisher->slotSetLastOperationTimeInRis(nodes, false);

    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(m_publisher->vykIPList(), QStringList({address(2), address(3), address(4)}));
    const QJsonObject liveTool = stored(m_processor, live.tool);
    EXPECT_TRUE(kUtcStamp.match(liveTool.value(QStringLiteral("LastOperationTime")).toString()).hasMatch())
        << liveTool.value(QStringLiteral("LastOperationTime")).toString().toStdString();
    EXPECT_EQ(liveTool.value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Running"));
    EXPECT_EQ(liveTool.value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeploy"));
    EXPECT_EQ(m_processor.requestLines().count(QStringLiteral("POST /rest/v1/Providers")), 0);
    EXPECT_TRUE(m_processor.requestLines().filter(QRegularExpression(QStringLiteral("^DELETE "))).isEmpty());

    EXPECT_EQ(bare.providerCount(CFakeManagementProcessor::kProviderId), 1);
    fillPaths(bare, fresh);
    const QJsonObject bareTool = stored(bare, fresh.tool);
    EXPECT_TRUE(kUtcStamp.match(bareTool.value(QStringLiteral("LastOperationTime")).toString()).hasMatch());
    EXPECT_EQ(bareTool.value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Running"));

    const QString log = m_log.text();
    EXPECT_TRUE(log.contains(QStringLiteral("processor %1 not reachable (connection code 7)").arg(address(4))));
    EXPECT_FALSE(log.contains(QStringLiteral("before retrying")));
    for (const NodeDataPtr& each : nodes) {
        EXPECT_EQ(each->m_risSyncState, CNodeData::RIS_IN_SYNC) << each->m_nodeId.toStdString();
        EXPECT_EQ(each->m_messageId, RC_SUCCESS) << each->m_nodeId.toStdString();
    }
}

// A provider whose migration fails marks the node (78, sync state 5) and says so on the processor;
// a request whose install type the appliance changed is not touched.
TEST_F(RisManagerServiceStateTest, FailedMigrationMarksTheNodeAndChangedRequestsAreLeftAlone)
{
    const Paths old = prepare(m_processor, true,
                              R"({"Mode":"autodeploy","ServiceVersion":"2.7.0.0","ServiceState":"Running",
                                  "LastOperationTime":""})");
    m_processor.setDocument(old.settings, R"({"RequestStatus":"Pending","MessageID":"","OperationMode":"Online"})");
    const QString provider = old.tool.left(old.tool.lastIndexOf('/'));
    m_processor.scriptStatuses("DELETE", provider, {400});
    CFakeManagementProcessor& changed = addProcessor(3);
    const Paths other = prepare(changed, true);
    NodeDataPtr migrating = node(address(2), QStringLiteral("esx-old"));
    NodeDataPtr reordered = node(address(3), QStringLiteral("esx-changed"));
    reordered->m_installType = QStringLiteral("SoftwareOnly");

    m_publisher->slotSetLastOperationTimeInRis({migrating, reordered}, false);

    EXPECT_EQ(migrating->m_messageId, RC_PROVIDER_VERSION_MODE_MISMATCH);
    EXPECT_EQ(migrating->m_risSyncState, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
    EXPECT_EQ(stored(m_processor, old.settings).value(QStringLiteral("MessageID")).toString(),
              QStringLiteral("ProviderVersionModeMismatch"));
    EXPECT_EQ(stored(m_processor, old.tool).value(QStringLiteral("LastOperationTime")).toString(), QString());
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Failed to migrate DYVKYT namespace")));

    EXPECT_EQ(reordered->m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(reordered->m_messageId, RC_SUCCESS);
    EXPECT_EQ(stored(changed, other.tool).value(QStringLiteral("LastOperationTime")).toString(), QString());
    for (const QString& line : changed.requestLines())
        EXPECT_TRUE(line.startsWith(QLatin1String("GET "))) << line.toStdString();
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Change in request detected, skipped updating last operation time")));
}

// The stamp with auto mode on writes "autodeployreboot"; the stop walk writes "Stopped" and keeps it.
TEST_F(RisManagerServiceStateTest, StopWalkWritesStoppedAndKeepsTheMode)
{
    const Paths paths = prepare(m_processor, true);
    const NodeDataList nodes = {node(address(2), QStringLiteral("esx-1"))};
    QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);

    m_publisher->slotSetLastOperationTimeInRis(nodes, true);
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("Mode")).toString(),
              QStringLiteral("autodeployreboot"));
    m_publisher->slotSetServiceStopInRis(nodes);

    EXPECT_EQ(stopped.count(), 1);
    const QJsonObject tool = stored(m_processor, paths.tool);
    EXPECT_EQ(tool.value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Stopped"));
    EXPECT_EQ(tool.value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeployreboot"));
    EXPECT_TRUE(kUtcStamp.match(tool.value(QStringLiteral("LastOperationTime")).toString()).hasMatch());
}

// A stop walk over nodes that hold no session: each step asks the walk's source of sessions for
// its own node's (appliance and hardware as the node has them) and writes "Stopped" with it; a
// node whose address the node table holds silent gets none asked for, nothing goes there, and its
// processor is named with that reason in the walk's ERROR line.
TEST_F(RisManagerServiceStateTest, AStopWalkStepWithoutSessionAsksForItsOwnUnlessTheAddressIsHeldSilent)
{
    const Paths paths = prepare(m_processor, true);
    CFakeManagementProcessor& silent = addProcessor(3);
    const Paths silentPaths = prepare(silent, true);
    NodeDataPtr live = node(address(2), QStringLiteral("esx-live"), QString());
    live->m_applianceIp = QStringLiteral("10.9.9.9");
    live->m_serverHardwareId = QStringLiteral("hw-live");
    NodeDataPtr held = node(address(3), QStringLiteral("esx-held"), QString());
    held->m_serverHardwareId = QStringLiteral("hw-held");
    held->m_vykSilentAt = address(3);
    QMutex mutex;
    QStringList asked;
    m_publisher->setWalkSessionSource([&](const CNodeData& of, CNapiObjectThread&, QString& token) {
        QMutexLocker locker(&mutex);
        asked << QStringLiteral("%1/%2").arg(of.m_applianceIp, of.m_serverHardwareId);
        token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        return 0;
    });
    QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);

    m_publisher->slotSetServiceStopInRis({live, held});

    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(asked, QStringList({QStringLiteral("10.9.9.9/hw-live")}));
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Stopped"));
    EXPECT_EQ(silent.requests().size(), 0) << silent.requestLines().join(' ').toStdString();
    EXPECT_EQ(stored(silent, silentPaths.tool).value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Running"));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("The service state was not set as stopped on 1 management "
                                                     "processor(s), which still show the service running, or stopped "
                                                     "where a write whose answer was cut or lost had landed: %1 (no "
                                                     "session: its address is held silent)")
                                          .arg(address(3))))
        << m_log.text().toStdString();
}

// Empty lists send nothing: the stamp and the stop still answer, the mode walk keeps the new mode.
TEST_F(RisManagerServiceStateTest, EmptyListsAnswerAtOnceAndTheModeIsKept)
{
    QSignalSpy stamped(m_publisher.get(), &CRisManager::signalSetLastOperationTimeInRisCompleted);
    QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);
    m_publisher->slotSetLastOperationTimeInRis({}, false);
    m_publisher->slotSetServiceStopInRis({});
    m_publisher->slotSetAutoModeInRis({}, true);
    EXPECT_EQ(stamped.count(), 1);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(m_publisher->autoDeployMode());
    EXPECT_EQ(m_processor.requests().size(), 0);

    // The mode walk writes the word, and the next stamp writes it again from what it kept.
    const Paths paths = prepare(m_processor, true);
    m_publisher->slotSetAutoModeInRis({node(address(2), QStringLiteral("esx-1"))}, false);
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeploy"));
    EXPECT_FALSE(m_publisher->autoDeployMode());
    m_publisher->slotSetAutoModeInRis({node(address(2), QStringLiteral("esx-1"))}, true);
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("Mode")).toString(),
              QStringLiteral("autodeployreboot"));
}

// ---- the walk in slices, on the publisher's own thread as in the service ----

class RisManagerStampSliceTest : public RisManagerTest
{
protected:
    // Twenty nodes on one processor: the walk stamps it twenty times, in slices.
    static NodeDataList fleet()
    {
        NodeDataList nodes;
        for (int i = 0; i < 20; ++i)
            nodes.append(node(address(2), QStringLiteral("esx-%1").arg(i)));
        return nodes;
    }

    // Every operation on a processor runs on a connection of its own: the number of connections
    // is the number of processors an operation reached. Counted up to the first request for
    // which stop() is true, or over all when none is.
    int operationsBefore(const std::function<bool(const CFakeHttpRequest&)>& stop = {}) const
    {
        QSet<int> connections;
        for (const CFakeHttpRequest& request : m_processor.requests()) {
            if (stop && stop(request))
                break;
            connections.insert(request.connection);
        }
        return connections.size();
    }

    void queue(const char* slot, const NodeDataList& nodes, bool autoDeployMode = false)
    {
        if (qstrcmp(slot, "slotSetServiceStopInRis") == 0)
            ASSERT_TRUE(QMetaObject::invokeMethod(m_publisher.get(), slot, Qt::QueuedConnection,
                                                  Q_ARG(NodeDataList, nodes)));
        else
            ASSERT_TRUE(QMetaObject::invokeMethod(m_publisher.get(), slot, Qt::QueuedConnection,
                                                  Q_ARG(NodeDataList, nodes), Q_ARG(bool, autoDeployMode)));
    }

    void stopThread(QThread* thread)
    {
        ASSERT_TRUE(m_publisher->stopOwnThread(30000));
        // The service frees a component's thread through its finished(); nothing wires that here.
        delete thread;
    }
};

// A walk longer than a slice stamps every node and answers once; a publication queued while it
// runs is served between its slices, not after its end.
TEST_F(RisManagerStampSliceTest, AWalkLongerThanASliceEndsOnceAndLetsQueuedWorkThrough)
{
    const Paths paths = prepare(m_processor, true);
    QSignalSpy stamped(m_publisher.get(), &CRisManager::signalSetLastOperationTimeInRisCompleted);
    QThread* thread = m_publisher->moveToOwnThread();
    // Both queued before the thread runs: the mode walk waits behind the walk's first slice only.
    queue("slotSetLastOperationTimeInRis", fleet());
    queue("slotSetAutoModeInRis", {node(address(2), QStringLiteral("esx-mode"))}, true);
    ASSERT_TRUE(m_publisher->startOwnThread());
    EXPECT_TRUE(CEventWait::until(60000, [&] { return stamped.count() >= 1; }));
    stopThread(thread);
    EXPECT_EQ(stamped.count(), 1);
    // The walk's twenty and the mode walk's one; the stamps write no mode of their own (it is
    // already there), so the one "Mode" write is the mode walk's, and it came after one slice.
    EXPECT_EQ(operationsBefore(), 21);
    EXPECT_EQ(operationsBefore([](const CFakeHttpRequest& request) {
                  return request.method != "GET" && request.body.contains("autodeployreboot");
              }),
              CRisManager::kStampSliceHosts + 1);
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("Mode")).toString(),
              QStringLiteral("autodeployreboot"));
    EXPECT_TRUE(kUtcStamp.match(stored(m_processor, paths.tool).value(QStringLiteral("LastOperationTime")).toString())
                    .hasMatch());
}

// The stop that arrives during a walk ends it: no later slice writes "Running" over "Stopped",
// and the walk still answers once.
TEST_F(RisManagerStampSliceTest, TheStopEndsAWalkUnderWayAndIsNotOverwritten)
{
    const Paths paths = prepare(m_processor, true);
    QSignalSpy stamped(m_publisher.get(), &CRisManager::signalSetLastOperationTimeInRisCompleted);
    QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);
    QThread* thread = m_publisher->moveToOwnThread();
    queue("slotSetLastOperationTimeInRis", fleet());
    queue("slotSetServiceStopInRis", {node(address(2), QStringLiteral("esx-0"))});
    ASSERT_TRUE(m_publisher->startOwnThread());
    EXPECT_TRUE(CEventWait::until(60000, [&] { return stopped.count() == 1; }));
    // Queued behind the walk's next slice, had there been one: once this answers, nothing is left.
    queue("slotSetServiceStopInRis", {});
    EXPECT_TRUE(CEventWait::until(60000, [&] { return stopped.count() == 2; }));
    stopThread(thread);
    EXPECT_EQ(stamped.count(), 1);
    // One slice of stamps, then the stop's own.
    EXPECT_EQ(operationsBefore(), CRisManager::kStampSliceHosts + 1);
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("ServiceState")).toString(),
              QStringLiteral("Stopped"));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("the last-operation walk ends after 8 of 20 processors")));
}

// Requests that arrive during a walk (polls cut short by their bound) do not restart it, which
// would leave the end of a large fleet unstamped: the walk ends, the newest request follows, one
// replaced in the wait is answered without a walk, and every request is answered once.
TEST_F(RisManagerStampSliceTest, RequestsDuringAWalkFollowItAndEachIsAnsweredOnce)
{
    prepare(m_processor, true);
    QSignalSpy stamped(m_publisher.get(), &CRisManager::signalSetLastOperationTimeInRisCompleted);
    QThread* thread = m_publisher->moveToOwnThread();
    queue("slotSetLastOperationTimeInRis", fleet());
    queue("slotSetLastOperationTimeInRis", fleet());
    queue("slotSetLastOperationTimeInRis", {node(address(2), QStringLiteral("esx-last"))});
    ASSERT_TRUE(m_publisher->startOwnThread());
    EXPECT_TRUE(CEventWait::until(60000, [&] { return stamped.count() == 3; }));
    // Nothing more follows: a stop queued now answers with nothing left of the walks.
    QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);
    queue("slotSetServiceStopInRis", {});
    EXPECT_TRUE(CEventWait::until(60000, [&] { return stopped.count() == 1; }));
    stopThread(thread);
    EXPECT_EQ(stamped.count(), 3);
    EXPECT_EQ(operationsBefore(), 21);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("A newer last-operation walk replaces the one waiting")));
}

// The stop's walk and the removal walk give each processor a bound of its own and write to the
// processors side by side: two processors that take the connection and never answer, listed
// first, still hold their connections when the live one listed after them is written; each of
// them is cut at its bound, left as it is and named in the walk's one ERROR line, and the walk
// answers once.
TEST_F(RisManagerServiceStateTest, TheStopAndRemovalWalksGiveEachProcessorItsOwnBoundSideBySide)
{
    struct Row {
        const char* name;
        bool removal;
    };
    const Row rows[] = {{"stop", false}, {"removal", true}};
    // Short enough to keep the row quick, long enough that the live processor's own step (whose
    // answer the count below holds up to 200 ms) ends well inside it on a loaded machine.
    CSideBySideWalk::setStepBoundForTest(2000);
    CFakeManagementProcessor& first = addProcessor(3);
    CFakeManagementProcessor& second = addProcessor(4);
    for (CFakeManagementProcessor* silent : {&first, &second}) {
        prepare(*silent, true);
        silent->server().setSilentConnections(true);
    }
    const Paths paths = prepare(m_processor, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_processor.clearRequests();
        const int logFrom = m_log.text().size();
        // Counted at the live processor: the most connections the silent ones held while its
        // requests came.
        std::atomic<int> heldWhenWritten{0};
        const CFakeManagementProcessor::BodyMatch count = [&](const QByteArray&) {
            // Their fakes take a connection on threads of their own: given a moment (well
            // inside the bound that ends their steps) to see both.
            int held = 0;
            for (int look = 0; look < 20; ++look) {
                held = first.server().openConnections() + second.server().openConnections();
                if (held >= 2)
                    break;
                QThread::msleep(10);
            }
            if (held > heldWhenWritten.load())
                heldWhenWritten = held;
            return false;
        };
        // Never taken: the count says no to every request.
        const QList<CFakeHttpResponse> unused{CFakeHttpResponse::json(500, QByteArrayLiteral("{}"))};
        m_processor.scriptWhenBody("GET", QStringLiteral("/rest/v1/Managers"), count, unused);
        m_processor.scriptWhenBody("PATCH", paths.tool, count, unused);
        m_processor.scriptWhenBody("DELETE", paths.tool.left(paths.tool.lastIndexOf('/')), count, unused);
        const NodeDataList nodes = {node(address(3), QStringLiteral("esx-silent-1")),
                                    node(address(4), QStringLiteral("esx-silent-2")),
                                    node(address(2), QStringLiteral("esx-live"))};
        QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);
        QSignalSpy removed(m_publisher.get(), &CRisManager::signalDeregisterProviderInRisCompleted);

        if (row.removal)
            m_publisher->slotDeregisterProviderInRis(nodes);
        else
            m_publisher->slotSetServiceStopInRis(nodes);

        EXPECT_EQ(stopped.count() + removed.count(), 1);
        EXPECT_EQ(heldWhenWritten.load(), 2) << "the silent processors were not walked beside the live one";
        const QString log = m_log.text().mid(logFrom).remove(QLatin1Char('\n'));
        const QString line = row.removal ? QStringLiteral("The KYT provider was not removed from 2 management processor(s)")
                                         : QStringLiteral("The service state was not set as stopped on 2 management "
                                                          "processor(s), which still show the service running, or "
                                                          "stopped where a write whose answer was cut or lost had "
                                                          "landed: ");
        EXPECT_EQ(log.count(line), 1) << line.toStdString();
        for (const QString& silent : {address(3), address(4)})
            EXPECT_TRUE(log.contains(silent + QStringLiteral(" (no answer"))) << silent.toStdString();
        if (row.removal) {
            EXPECT_EQ(removed.first().first().toStringList(), QStringList{address(2)});
            EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
            EXPECT_EQ(first.providerCount(CFakeManagementProcessor::kProviderId), 1);
        } else {
            EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("ServiceState")).toString(),
                      QStringLiteral("Stopped"));
        }
        m_processor.clearScripts();
    }
    CSideBySideWalk::setStepBoundForTest(0);
}
