// The stage publication over two processors: what each processor shows afterwards, the node and
// sync states the nodes carry back, and which one completion signal the caller hears; a stage step
// whose provider another client removed earlier in the same poll; a failure whose own state never
// reached the server settings; and the service's stop during the provider check.
#include <QRegularExpression>

#include "servicestop.h"
#include "vmware/publisher/publicationtestutil.h"

namespace {

typedef QPair<QString, QStringList> Entry;

HSharedPtr dependency(const QString& fileName)
{
    HSharedPtr result(new CHIntent());
    result->amm(QStringLiteral("ComponentFileName"), fileName);
    return result;
}

} // namespace

class RisManagerStageTest : public RisPublicationTest
{
};

TEST_F(RisManagerStageTest, EachProcessorShowsItsNodeAndTheCallerHearsWhatItAskedFor)
{
    const int untouched = -1;
    const int intake = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE; // sync state before the pass
    struct Row {
        const char* name;
        QList<int> states; // node of processor 0, then of processor 1
        bool recovery;
        Fault fault;       // on processor 0
        QStringList shown; // RequestStatus afterwards, per processor
        QList<int> statesAfter;
        QList<int> syncAfter;
        const char* heard;
        QList<Entry> additional0; // checked when not empty
        QString messageId0;       // checked when not null
    };
    const QList<Row> rows = {
        {"staging", {23}, false, NoFault, {"Staging"}, {23}, {1}, "staging", {}, QString()},
        {"staged and staging", {6, 23}, false, NoFault, {"Staged", "Staging"}, {6, 23}, {1, 1}, "staged", {}, QString()},
        {"stage failed with failed dependencies", {21}, false, NoFault, {"StageFailed"}, {21}, {1}, "stageFailed",
         {Entry(QStringLiteral("FailedDependencyComponent"), {QStringLiteral(",x,y")}),
          Entry(convertRetCodeToMessageID(RC_DYVJYR_BASE_LINE_VALIDATION_FAILED),
                {QStringLiteral("ComponentFailedToDeploy")})},
         convertRetCodeToMessageID(RC_DYVJYR_BASE_LINE_VALIDATION_FAILED)},
        {"stage failed in recovery", {21}, true, NoFault, {"StageFailed"}, {21}, {1}, "stageFailedRecovery", {}, QString()},
        // Recovery is answered to the node manager even when there is nothing to publish.
        {"empty recovery", {}, true, NoFault, {}, {}, {}, "stageFailedRecovery", {}, QString()},
        {"empty", {}, false, NoFault, {}, {}, {}, "staging", {}, QString()},
        // Nothing was written, but the caller asked about Staged and hears about Staged.
        {"staged, session refused", {6}, false, SessionRefused, {"Before"}, {6}, {2}, "staged", {}, QString()},
        {"staged, version read answered with an error", {6}, false, ErrorAnswer, {"Before"}, {6}, {2}, "staged", {}, QString()},
        {"staged, old firmware", {6, 6}, false, OldFirmware, {"Before", "Staged"}, {28, 6}, {intake, 1}, "staged", {}, QString()},
        // The provider cannot be migrated: the node fails, the executor still hears about Staged
        // and sees the failure on the node.
        {"staged, provider stuck", {6, 6}, false, ProviderStuck, {"StageFailed", "Staged"}, {21, 6}, {5, 1}, "staged",
         {}, QStringLiteral("ProviderVersionModeMismatch")},
        // A node in no staging state is neither published nor taken for in sync.
        {"pending node in a staging pass", {1, 23}, false, NoFault, {"Before", "Staging"}, {1, 23}, {intake, 1},
         "staging", {}, QString()},
        {"status write refused", {23}, false, SettingsRefused, {"Before"}, {23}, {2}, "staging", {}, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        inject(0, row.fault);
        NodeDataList nodes;
        for (int i = 0; i < row.states.size(); ++i) {
            NodeDataPtr each = nodeIn(i, row.states.at(i));
            each->m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
            nodes.append(each);
        }
        if (!row.messageId0.isNull())
            nodes.first()->m_messageId = RC_DYVJYR_BASE_LINE_VALIDATION_FAILED;
        if (!row.additional0.isEmpty()) {
            nodes.first()->m_failedDependencies = {dependency(QStringLiteral("x")), dependency(QStringLiteral("y"))};
            nodes.first()->m_failedComponentNames = QStringList{QStringLiteral("nic")};
        }

        m_publisher->slotUpdateRISForStageExecute(nodes, row.recovery);

        EXPECT_EQ(m_heard, QStringList{QString::fromLatin1(row.heard)});
        EXPECT_EQ(m_heardNodes, nodes);
        for (int i = 0; i < row.states.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(settings(i).value(QStringLiteral("RequestStatus")).toString(), row.shown.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_state), row.statesAfter.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_risSyncState), row.syncAfter.at(i) == untouched ? intake : row.syncAfter.at(i));
            if (row.shown.at(i) == QLatin1String("Before") && row.fault != SettingsRefused) {
                EXPECT_EQ(writes(fake(i)), QStringList());
            }
            if (row.shown.at(i) == QLatin1String("Staging") || row.shown.at(i) == QLatin1String("Staged")) {
                EXPECT_EQ(settings(i).value(QStringLiteral("MessageID")).toString(), QStringLiteral("Success"));
            }
        }
        if (!row.messageId0.isNull()) {
            EXPECT_EQ(settings(0).value(QStringLiteral("MessageID")).toString(), row.messageId0);
        }
        if (!row.additional0.isEmpty()) {
            const QList<Entry> entries = additional(settings(0));
            for (const Entry& expected : row.additional0)
                EXPECT_TRUE(entries.contains(expected)) << expected.first.toStdString();
        }
    }
}

// A later step of a poll takes the provider links that an earlier step found. When another
// client removed the service's provider in between (the session still valid), the step finds it
// gone at its first request on those links, registers the provider again as a step without
// those links would, and publishes: the dead links are asked once, nothing is deleted on their
// account, and the node ends as it does when the provider stays.
TEST_F(RisManagerStageTest, AProviderRemovedBetweenTwoStepsOfAPollIsRegisteredAgainAndTheStepPublishes)
{
    struct Row {
        const char* name;
        bool removed;
    };
    const Row rows[] = {{"provider stays", false}, {"provider removed between the steps", true}};
    int host = 4;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        CFakeManagementProcessor& fake = addProcessor(host);
        const Paths before = prepare(fake, true, kTool);
        fake.setDocument(before.settings, kSettings);
        const QString ip = address(host++);

        const NodeDataPtr staging = node(ip, QStringLiteral("esx-a"));
        staging->m_state = CNodeData::NODE_STAGING;
        m_publisher->slotUpdateRISForStageExecute({staging}, false);
        ASSERT_EQ(staging->m_risSyncState, CNodeData::RIS_IN_SYNC);
        if (row.removed) {
            ASSERT_EQ(fake.removeProvider(CFakeManagementProcessor::kProviderId), 1);
        }
        fake.clearRequests();
        m_heard.clear();

        const NodeDataPtr staged = node(ip, QStringLiteral("esx-a"));
        staged->m_state = CNodeData::NODE_STAGED;
        m_publisher->slotUpdateRISForStageExecute({staged}, false);

        const QStringList lines = fake.requestLines();
        const std::string log = lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(staged->m_state, CNodeData::NODE_STAGED) << log;
        EXPECT_EQ(staged->m_risSyncState, CNodeData::RIS_IN_SYNC) << log;
        EXPECT_EQ(m_heard, QStringList{QStringLiteral("staged")});
        EXPECT_EQ(fake.providerCount(CFakeManagementProcessor::kProviderId), 1);
        Paths after = before;
        fillPaths(fake, after);
        EXPECT_EQ(stored(fake, after.settings).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Staged"));
        EXPECT_EQ(stored(fake, after.settings).value(QStringLiteral("MessageID")).toString(), QStringLiteral("Success"));
        EXPECT_EQ(lines.count(QStringLiteral("POST /rest/v1/Providers")), row.removed ? 1 : 0) << log;
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^DELETE "))), QStringList()) << log;
        int onOldLinks = 0;
        for (const QString& line : lines) {
            const QString path = line.section(QLatin1Char(' '), 1);
            if (path == before.tool || path.startsWith(before.tool + QLatin1Char('/')))
                ++onOldLinks;
        }
        if (row.removed) {
            EXPECT_EQ(onOldLinks, 1) << log;
        }
    }
}

// A stage failure is written with its run's message, also while the node shows a waiting force
// flag (47) or a silent processor (77) beside it: those are the node table's and the status
// report's, never the message of the failure on the processor.
TEST_F(RisManagerStageTest, AStageFailureIsWrittenWithItsRunsMessage)
{
    struct Row {
        const char* name;
        RetCode message;
        RetCode runMessage; // held beside 47 or 77
        RetCode written;
    };
    const QList<Row> rows = {
        {"the staging's own failure", RC_DYVJYR_BASE_LINE_VALIDATION_FAILED, RC_SUCCESS,
         RC_DYVJYR_BASE_LINE_VALIDATION_FAILED},
        {"cut off by a restart", RC_RECOVERY_STAGE_FAILED, RC_SUCCESS, RC_RECOVERY_STAGE_FAILED},
        {"processor silent beside it", RC_VYK_NOT_REACHABLE, RC_DYVJYR_BASE_LINE_VALIDATION_FAILED,
         RC_DYVJYR_BASE_LINE_VALIDATION_FAILED},
        {"force flag waited for beside it", RC_FORCE_FLAG_UNREAD, RC_RECOVERY_STAGE_FAILED, RC_RECOVERY_STAGE_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        NodeDataPtr node = nodeIn(0, CNodeData::NODE_STAGE_FAILED);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        node->m_messageId = row.message;
        node->m_runMessageId = row.runMessage;

        m_publisher->slotUpdateRISForStageExecute({node}, true);

        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("StageFailed"));
        EXPECT_EQ(settings(0).value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(row.written));
        const QJsonObject shown =
            stored(m_processor, paths(0).serverSettings).value(QStringLiteral("InstallState")).toObject();
        EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(row.written))
            << "the appliance is shown what the processor is";
        EXPECT_EQ(int(node->m_risSyncState), int(CNodeData::RIS_IN_SYNC));
        EXPECT_EQ(node->m_messageId, row.message);
        EXPECT_EQ(node->m_runMessageId, row.runMessage);
    }
}

// A provider failure whose state could not be written into Settings (the page could not be read
// for it): the server settings are written from Settings as they are read afterwards, with the
// earlier state the run left there. That write shows the failure nowhere and takes nothing of it:
// the failure counts as taken only once its own state is written there, so a Pending the appliance
// shows meanwhile is no retry. Where Settings took it, its own write into the server settings takes
// it (control).
TEST_F(RisManagerStageTest, AnEarlierStateWrittenInPlaceOfAFailureTakesNothingOfIt)
{
    struct Row {
        const char* name;
        int failedSettingsReads; // the first reads of Settings in the step are answered 400
        const char* shown;       // the state in the server settings afterwards
        bool taken;
    };
    const Row rows[] = {
        {"Settings take the failure", 0, "StageFailed", true},
        {"Settings unread as the failure is written", 2, "Staging", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        inject(0, ProviderStuck);
        fake(0).setDocument(paths(0).settings,
                            R"({"RequestStatus":"Staging","MessageID":"Success","OperationMode":"Online"})");
        fake(0).scriptStatuses("GET", paths(0).settings, QVector<int>(row.failedSettingsReads, 400).toList());
        NodeDataPtr node = nodeIn(0, CNodeData::NODE_STAGING);

        m_publisher->slotUpdateRISForStageExecute({node}, false);

        EXPECT_EQ(node->m_state, CNodeData::NODE_STAGE_FAILED);
        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QLatin1String(row.shown));
        const QJsonObject shown =
            stored(fake(0), paths(0).serverSettings).value(QStringLiteral("InstallState")).toObject();
        EXPECT_EQ(shown.value(QStringLiteral("State")).toString(), QLatin1String(row.shown));
        EXPECT_EQ(node->m_outcomeTakenMs > 0, row.taken) << node->m_outcomeTakenMs;
    }
}

// The service's stop comes while a stage step checks the provider: as it reads the provider's
// version, or as it removes an old provider to bring it over. Nothing failed: the node stays as it
// was (no StageFailed, its sync state, message and times unchanged), nothing of a failure goes to
// the processor, and the next start publishes the node as it stands.
TEST_F(RisManagerStageTest, AStopDuringTheProviderCheckLeavesTheNodeAsItWas)
{
    struct Row {
        const char* name;
        bool oldProvider;
        QByteArray method; // the request the stop comes during
    };
    const Row rows[] = {
        {"reading the provider's version", false, "GET"},
        {"removing an old provider", true, "DELETE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        const QString provider = paths(0).tool.left(paths(0).tool.lastIndexOf('/'));
        if (row.oldProvider)
            fake(0).setDocument(paths(0).tool, kOldTool);
        // The stop begins as the processor reads the request, which is never answered.
        CFakeHttpResponse hang;
        hang.hang = true;
        fake(0).scriptWhenBody(
            row.method, row.method == "GET" ? paths(0).tool : provider,
            [](const QByteArray&) {
                CServiceStop::begin();
                return true;
            },
            {hang});
        NodeDataPtr node = nodeIn(0, CNodeData::NODE_STAGING);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        node->m_messageId = RC_SUCCESS;
        node->m_stateSinceMs = 1000;
        node->m_outcomeTakenMs = 0;
        const int logFrom = m_log.text().size();

        m_publisher->slotUpdateRISForStageExecute({node}, false);

        EXPECT_TRUE(CServiceStop::hasBegun()) << "the stop never came";
        EXPECT_EQ(node->m_state, CNodeData::NODE_STAGING);
        EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
        EXPECT_EQ(node->m_messageId, RC_SUCCESS);
        EXPECT_EQ(node->m_stateSinceMs, 1000);
        EXPECT_EQ(node->m_outcomeTakenMs, 0);
        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Before"));
        EXPECT_EQ(stored(fake(0), paths(0).serverSettings), QJsonDocument::fromJson(kServerSettings).object());
        const QStringList written = writes(fake(0));
        EXPECT_EQ(written, row.oldProvider ? QStringList{QStringLiteral("DELETE ") + provider} : QStringList())
            << written.join(QLatin1Char('\n')).toStdString();
        const QString log = m_log.text().mid(logFrom);
        EXPECT_FALSE(log.contains(QStringLiteral("StageFailed"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
        CServiceStop::resetForTest();
    }
}
