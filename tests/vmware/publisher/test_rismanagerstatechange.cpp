// The schedule states of the job manager and the re-publication of nodes whose last publication
// failed, over two processors.
#include "vmware/publisher/publicationtestutil.h"

namespace {

typedef QPair<QString, QStringList> Entry;

} // namespace

class RisManagerStateChangeTest : public RisPublicationTest
{
};

TEST_F(RisManagerStateChangeTest, ScheduleStatesAreWrittenWithTheirScheduleAndOthersAreLeftAlone)
{
    const int intake = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
    struct Row {
        const char* name;
        QList<int> states;
        Fault fault;
        QStringList shown;
        QList<int> statesAfter;
        QList<int> syncAfter;
        bool schedule0; // processor 0 holds the schedule object afterwards
    };
    const QList<Row> rows = {
        {"scheduled", {29}, NoFault, {"Scheduled"}, {29}, {1}, true},
        {"delayed and failed", {30, 31}, NoFault, {"ScheduleDelayed", "ScheduleFailed"}, {30, 31}, {1, 1}, true},
        {"failed", {31}, NoFault, {"ScheduleFailed"}, {31}, {1}, false},
        // A dispatch that was given up: the processor learns that the node never staged.
        {"stage failed", {21}, NoFault, {"StageFailed"}, {21}, {1}, false},
        // Only a failed schedule is one; a node in another state is not published.
        {"staging node", {23, 29}, NoFault, {"Before", "Scheduled"}, {23, 29}, {intake, 1}, false},
        // The schedule stays the node's: a provider failure is its message, not a staging failure.
        {"provider stuck", {29}, ProviderStuck, {"Before"}, {29}, {5}, false},
        {"old firmware", {29}, OldFirmware, {"Before"}, {28}, {intake}, false},
        {"version read answered with an error", {29}, ErrorAnswer, {"Before"}, {29}, {2}, false},
        {"status write refused", {29}, SettingsRefused, {"Before"}, {29}, {2}, false},
        {"empty", {}, NoFault, {}, {}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        inject(0, row.fault);
        NodeDataList nodes;
        for (int i = 0; i < row.states.size(); ++i) {
            NodeDataPtr each = nodeIn(i, row.states.at(i));
            each->m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
            each->m_scheduleDateTime = QStringLiteral("2026-12-24T10:00:00Z");
            each->m_scheduledType = QStringLiteral("Once");
            each->m_scheduleDelayedDateTime = QStringLiteral("2026-12-24T11:00:00Z");
            each->m_scheduledRecurrence = 3;
            each->m_messageId = RC_SCHEDULE_DELAYED;
            each->m_additionalMessageIds = {RC_INVALID_SCHEDULE_TIME};
            nodes.append(each);
        }

        m_publisher->slotUpdateRISForStateChange(nodes, false);

        EXPECT_EQ(m_heard, QStringList{QStringLiteral("stateChange")});
        EXPECT_EQ(m_heardNodes, nodes);
        for (int i = 0; i < row.states.size(); ++i) {
            SCOPED_TRACE(i);
            const QJsonObject shown = settings(i);
            EXPECT_EQ(shown.value(QStringLiteral("RequestStatus")).toString(), row.shown.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_state), row.statesAfter.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_risSyncState), row.syncAfter.at(i));
            // Only a change that reached the processor counts as published.
            EXPECT_EQ(nodes.at(i)->m_stateChanged, row.syncAfter.at(i) == CNodeData::RIS_IN_SYNC);
            if (nodes.at(i)->m_risSyncState == CNodeData::RIS_IN_SYNC) {
                EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(),
                          convertRetCodeToMessageID(RC_SCHEDULE_DELAYED));
                EXPECT_EQ(shown.value(QStringLiteral("AdditionalMessageIDs")).toArray().size(), 10);
                EXPECT_EQ(additional(shown),
                          QList<Entry>{Entry(convertRetCodeToMessageID(RC_INVALID_SCHEDULE_TIME), {})});
            }
        }
        if (row.states.isEmpty())
            continue;
        const QJsonObject schedule = settings(0).value(QStringLiteral("Schedule")).toObject();
        EXPECT_EQ(!schedule.isEmpty(), row.schedule0);
        if (row.schedule0) {
            EXPECT_EQ(schedule.value(QStringLiteral("Recurrence")).toInt(), 3);
            EXPECT_EQ(schedule.value(QStringLiteral("ScheduleType")).toString(), QStringLiteral("Once"));
            EXPECT_EQ(schedule.value(QStringLiteral("DateTime")).toString(), QStringLiteral("2026-12-24T10:00:00Z"));
            EXPECT_EQ(schedule.value(QStringLiteral("ScheduledDelayedDateTime")).toString(),
                      QStringLiteral("2026-12-24T11:00:00Z"));
        }
        if (row.fault == ProviderStuck) {
            EXPECT_EQ(settings(0).value(QStringLiteral("MessageID")).toString(),
                      QStringLiteral("ProviderVersionModeMismatch"));
        }
        if (row.shown.at(0) == QLatin1String("Before") && row.fault != SettingsRefused && row.fault != ProviderStuck) {
            EXPECT_EQ(writes(fake(0)), QStringList());
        }
    }
}

TEST_F(RisManagerStateChangeTest, SyncPublishesTheCurrentStateAgain)
{
    struct Row {
        const char* name;
        QList<int> states;
        Fault fault;
        QStringList shown;
        QList<int> statesAfter;
        QList<int> syncAfter;
    };
    const QList<Row> rows = {
        {"install failed and activated", {12, 18}, NoFault, {"InstallFailed", "Activated"}, {12, 18}, {1, 1}},
        // A state without a name (here 28, whose firmware was since updated) is written as the
        // empty status, and the node counts as published.
        {"state without a status text", {28}, NoFault, {""}, {28}, {1}},
        {"session refused", {12}, SessionRefused, {"Before"}, {12}, {2}},
        {"status write refused", {12}, SettingsRefused, {"Before"}, {12}, {2}},
        {"provider stuck", {12}, ProviderStuck, {"StageFailed"}, {21}, {5}},
        {"empty", {}, NoFault, {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        inject(0, row.fault);
        NodeDataList nodes;
        for (int i = 0; i < row.states.size(); ++i) {
            NodeDataPtr each = nodeIn(i, row.states.at(i));
            each->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            each->m_messageId = i == 0 ? RC_DYVJYR_DEPLOYMENT_FAILED : RC_SUCCESS;
            nodes.append(each);
        }

        m_publisher->slotUpdateRISForSyncFailed(nodes);

        EXPECT_EQ(m_heard, QStringList{QStringLiteral("sync")});
        for (int i = 0; i < row.states.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(settings(i).value(QStringLiteral("RequestStatus")).toString(), row.shown.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_state), row.statesAfter.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_risSyncState), row.syncAfter.at(i));
        }
        if (!row.states.isEmpty() && nodes.first()->m_risSyncState == CNodeData::RIS_IN_SYNC) {
            EXPECT_EQ(settings(0).value(QStringLiteral("MessageID")).toString(), QStringLiteral("DYVJYRDeploymentFailed"));
            const QList<Entry> entries = additional(settings(0));
            ASSERT_FALSE(entries.isEmpty());
            EXPECT_EQ(entries.first(), Entry(QStringLiteral("DYVJYRDeploymentFailed"), {}));
        }
    }
}

// The page took the failure, and the operator set the order pending again. A later walk handed a
// copy of the node made before that answer reached the node table (the outcome still owed on it)
// leaves the retry alone: the publisher judges with what it had taken there itself. A node of
// another state, one that entered the same state anew after the page took it (the retry taken and
// failed again), or one the page never took a state of, is no such copy: its state goes over.
TEST_F(RisManagerStateChangeTest, ALaterWalkWithACopyMadeBeforeTheOutcomeWasTakenLeavesTheRetryPending)
{
    const QByteArray retried =
        R"({"BaselineUri":"http://appliance/baselines/baseline-1","InstallType":"FirmwareOnly","ForceInstall":false,
            "InstallState":{"State":"Pending","MessageID":""}})";
    struct Row {
        const char* name;
        int takenState; // what the first walk had taken into the page; 0 for no first walk
        int copyState;  // the later walk's copy
        bool enteredAnew; // the copy's node entered its state after the first walk's answer
        const char* shown;
    };
    // One publisher for all rows, as for the service: the first row finds it fresh.
    const QList<Row> rows = {
        {"nothing taken before", 0, 12, false, "InstallFailed"},
        {"same failure, copy made before it was taken", 12, 12, false, "Pending"},
        {"another state since", 12, 18, false, "Activated"},
        {"same failure entered anew since", 12, 12, true, "InstallFailed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        const auto copy = [&](int state) {
            NodeDataPtr each = nodeIn(0, state);
            each->m_qomUri = QStringLiteral("http://appliance/baselines/baseline-1");
            each->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            each->m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
            return each;
        };
        if (row.takenState != 0) {
            const NodeDataPtr first = copy(row.takenState);
            m_publisher->slotUpdateRISForSyncFailed({first});
            ASSERT_EQ(first->m_risSyncState, CNodeData::RIS_IN_SYNC);
            ASSERT_GT(first->m_outcomeTakenMs, 0);
        }
        // Set after the first walk's write was answered.
        fake(0).setDocument(paths(0).serverSettings, retried);
        const NodeDataPtr later = copy(row.copyState);
        if (row.enteredAnew)
            later->m_stateSinceMs = QDateTime::currentMSecsSinceEpoch() + 1;
        ASSERT_EQ(later->m_outcomeTakenMs, 0);

        m_publisher->slotUpdateRISForSyncFailed({later});

        const QJsonObject page = stored(fake(0), paths(0).serverSettings);
        EXPECT_EQ(page.value(QStringLiteral("InstallState")).toObject().value(QStringLiteral("State")).toString(),
                  QString::fromLatin1(row.shown));
    }
}
