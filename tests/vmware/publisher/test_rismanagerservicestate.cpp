// The service's own state on the processors: the last-operation stamp of every poll walked over a
// live processor, one without the service's provider and a dead address; the stop and the mode.
#include <QRegularExpression>
#include <QSignalSpy>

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
