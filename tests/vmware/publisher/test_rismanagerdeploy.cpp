// The deploy publication over two processors: "Installing" before the engine runs, then each
// node's result; the node and sync states the nodes carry back; the one completion signal.
#include <QDateTime>

#include "vmware/publisher/publicationtestutil.h"

namespace {

typedef QPair<QString, QStringList> Entry;

} // namespace

class RisManagerDeployTest : public RisPublicationTest
{
};

TEST_F(RisManagerDeployTest, EachProcessorShowsItsResultAndTheCallerHearsWhatItAskedFor)
{
    const int intake = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE; // sync state before the pass
    enum Ask { Installing, Results, RecoveryResults };
    struct Row {
        const char* name;
        Ask ask;
        QList<int> states;
        Fault fault; // on processor 0
        QStringList shown;
        QList<int> statesAfter;
        QList<int> syncAfter;
        const char* heard;
        QString messageId0;       // checked when not null
        QList<Entry> additional0; // checked when not empty
    };
    const QList<Row> rows = {
        {"installing", Installing, {22, 22}, NoFault, {"Installing", "Installing"}, {22, 22}, {intake, intake},
         "deploying", QStringLiteral("Success"), {}},
        {"installed", Results, {9}, NoFault, {"Activated"}, {18}, {1}, "deployed", QStringLiteral("Success"), {}},
        {"up to date", Results, {11}, NoFault, {"Activated"}, {18}, {1}, "deployed", QStringLiteral("Success"), {}},
        {"reboot required", Results, {10}, NoFault, {"InstalledPendingReboot"}, {10}, {1}, "deployed",
         QStringLiteral("Success"), {}},
        {"install failed with failed components", Results, {13}, NoFault, {"InstallFailed"}, {13}, {1},
         "deployed", QStringLiteral("DYVJYRDeploymentFailed"),
         {Entry(QStringLiteral("DYVJYRDeploymentFailed"), {QStringLiteral("ComponentFailedToDeploy")})}},
        // The install succeeded: a refused write is a publication to do again, not a failure.
        {"installed, status write refused", Results, {9}, SettingsRefused, {"Before"}, {18}, {2}, "deployed",
         QString(), {}},
        {"reboot required, status write refused", Results, {10}, SettingsRefused, {"Before"}, {10}, {2}, "deployed",
         QString(), {}},
        {"session refused", Results, {9}, SessionRefused, {"Before"}, {9}, {2}, "deployed", QString(), {}},
        {"version read answered with an error", Installing, {22}, ErrorAnswer, {"Before"}, {22}, {2}, "deploying",
         QString(), {}},
        {"old firmware", Results, {12}, OldFirmware, {"Before"}, {28}, {intake}, "deployed", QString(), {}},
        // A node without a deploy result is not published as a failed install.
        {"pending node in a result pass", Results, {1, 9}, NoFault, {"Before", "Activated"}, {1, 18}, {intake, 1},
         "deployed", QString(), {}},
        {"empty recovery", RecoveryResults, {}, NoFault, {}, {}, {}, "deployRecovery", QString(), {}},
        // A recovery pass takes its copies as it comes to this step: a node whose deploy results
        // were owed may have moved on since (its reboot asked for, the host back). Its state has
        // no deploy result, and no failed install is made up for it.
        {"nodes moved on to their reboot in a recovery pass", RecoveryResults, {24, 18}, NoFault, {"Before", "Before"},
         {24, 18}, {intake, intake}, "deployRecovery", QString(), {}},
        {"nodes moved on past their deployment in a result pass", Results, {24, 25}, NoFault, {"Before", "Before"},
         {24, 25}, {intake, intake}, "deployed", QString(), {}},
        // Recovery is answered to the node manager, installing nodes or not.
        {"recovery with an installing node", RecoveryResults, {22, 12}, NoFault, {"Installing", "InstallFailed"},
         {22, 12}, {intake, 1}, "deployRecovery", QString(), {}},
        // A result pass with an installing node still answers as a result pass.
        {"installing node in a result pass", Results, {22}, NoFault, {"Installing"}, {22}, {intake}, "deployed",
         QString(), {}},
        {"empty installing pass", Installing, {}, NoFault, {}, {}, {}, "deploying", QString(), {}},
    };
    const qint64 upTimeSeconds = 7200;
    m_publisher->setHostServices(nullptr, [&](const QString& hostId, QString& upTime) {
        if (hostId != QLatin1String("esx-1"))
            return 1;
        upTime = QString::number(upTimeSeconds);
        return 0;
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        inject(0, row.fault);
        NodeDataList nodes;
        for (int i = 0; i < row.states.size(); ++i) {
            NodeDataPtr each = nodeIn(i, row.states.at(i));
            each->m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
            each->m_failedComponentNames = QStringList{QStringLiteral("nic-driver")};
            each->m_componentCount = 4;
            nodes.append(each);
        }

        const QDateTime before = QDateTime::currentDateTime().addSecs(-upTimeSeconds);
        if (row.ask == Installing)
            m_publisher->slotUpdateRISForDeployExecute(nodes);
        else
            m_publisher->slotUpdateRISForDeployExecute(nodes, row.ask == RecoveryResults);
        const QDateTime after = QDateTime::currentDateTime().addSecs(-upTimeSeconds);

        EXPECT_EQ(m_heard, QStringList{QString::fromLatin1(row.heard)});
        EXPECT_EQ(m_heardNodes, nodes);
        for (int i = 0; i < row.states.size(); ++i) {
            SCOPED_TRACE(i);
            const QString shown = row.shown.at(i);
            EXPECT_EQ(settings(i).value(QStringLiteral("RequestStatus")).toString(), shown);
            EXPECT_EQ(int(nodes.at(i)->m_state), row.statesAfter.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_risSyncState), row.syncAfter.at(i));
            if (shown == QLatin1String("Before") && row.fault != SettingsRefused) {
                EXPECT_EQ(writes(fake(i)), QStringList());
            }
            if (shown == QLatin1String("Installing")) {
                EXPECT_EQ(settings(i).value(QStringLiteral("InstallOrStageOccurredViaMode")).toString(),
                          QStringLiteral("DeployedInAutoMode"));
                EXPECT_EQ(inventory(i).value(QStringLiteral("NodeStatus")).toString(), QStringLiteral("Before"));
            }
            if (shown == QLatin1String("Activated") || shown == QLatin1String("InstallFailed")) {
                EXPECT_EQ(inventory(i).value(QStringLiteral("ComponentCount")).toInt(), 4);
            }
            // The boot time is the ESXi host's, from its uptime in vCenter.
            const QString bootTime = tool(i).value(QStringLiteral("LastBootUptime")).toString();
            if (shown == QLatin1String("InstalledPendingReboot")) {
                const QDateTime boot = QDateTime::fromString(bootTime, QStringLiteral("yyyyMMddhhmmss"));
                ASSERT_TRUE(boot.isValid()) << bootTime.toStdString();
                EXPECT_GE(boot, before.addSecs(-1));
                EXPECT_LE(boot, after.addSecs(1));
            } else {
                EXPECT_EQ(bootTime, QStringLiteral("Before"));
            }
        }
        if (!row.messageId0.isNull()) {
            EXPECT_EQ(settings(0).value(QStringLiteral("MessageID")).toString(), row.messageId0);
        }
        const QList<Entry> entries = additional(settings(0));
        for (const Entry& expected : row.additional0)
            EXPECT_TRUE(entries.contains(expected)) << expected.first.toStdString();
    }
}

// Without an uptime from vCenter no boot time is made up: the service machine's own is not the
// host's.
TEST_F(RisManagerDeployTest, UnknownHostUptimeWritesNoBootTime)
{
    reset();
    NodeDataPtr pending = nodeIn(0, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    m_publisher->slotUpdateRISForDeployExecute({pending}, false);
    EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("InstalledPendingReboot"));
    EXPECT_EQ(tool(0).value(QStringLiteral("LastBootUptime")).toString(), QStringLiteral("Before"));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("LastBootUptime is not written")));

    m_publisher->setHostServices(nullptr, [](const QString&, QString& upTime) {
        upTime = QStringLiteral("not a number");
        return 0;
    });
    reset();
    m_publisher->slotUpdateRISForDeployExecute({pending}, false);
    EXPECT_EQ(tool(0).value(QStringLiteral("LastBootUptime")).toString(), QStringLiteral("Before"));
}

// The node's deploy results belong to what a result publication shows: when they do not reach
// the processor the node stays owed (sync state 2) whatever the status write did, and a page
// nobody has written yet is filled rather than taken for a failure. The failed-dependency
// message does not depend on the page holding the results. The outcome counts as taken by the
// server settings from the answer of the write that put its state there, whatever of the
// results is still owed; a state write the server settings refused leaves it owed, not taken.
TEST_F(RisManagerDeployTest, DeployResultsThatDoNotReachTheProcessorLeaveTheNodeOwingThem)
{
    enum PageFault { PageAsUsual, PageNeverWritten, PageReadRefused, PageWriteRefused, StateWriteRefused };
    struct Row {
        const char* name;
        int state;
        PageFault fault;
        const char* shown;
        int syncAfter;
        bool resultsOnPage;
        bool taken;
    };
    const QList<Row> rows = {
        {"installed", 9, PageAsUsual, "Activated", CNodeData::RIS_IN_SYNC, true, true},
        {"installed, page never written", 9, PageNeverWritten, "Activated", CNodeData::RIS_IN_SYNC, true, true},
        {"reboot required, page never written", 10, PageNeverWritten, "InstalledPendingReboot", CNodeData::RIS_IN_SYNC,
         true, true},
        {"installed, page read refused", 9, PageReadRefused, "Activated", CNodeData::RIS_MARKED_FOR_RECOVERY, false,
         true},
        {"reboot required, page read refused", 10, PageReadRefused, "InstalledPendingReboot",
         CNodeData::RIS_MARKED_FOR_RECOVERY, false, true},
        {"install failed, page read refused", 14, PageReadRefused, "InstallFailed", CNodeData::RIS_MARKED_FOR_RECOVERY,
         false, true},
        {"installed, page write refused", 9, PageWriteRefused, "Activated", CNodeData::RIS_MARKED_FOR_RECOVERY, false,
         true},
        {"reboot required, page write refused", 10, PageWriteRefused, "InstalledPendingReboot",
         CNodeData::RIS_MARKED_FOR_RECOVERY, false, true},
        {"install failed, page write refused", 12, PageWriteRefused, "InstallFailed", CNodeData::RIS_MARKED_FOR_RECOVERY,
         false, true},
        // Another state than the row before: the publisher keeps what the page last took of a node.
        {"install failed, server settings refused", 13, StateWriteRefused, "InstallFailed",
         CNodeData::RIS_MARKED_FOR_RECOVERY, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        switch (row.fault) {
        case PageAsUsual:
            break;
        case PageNeverWritten:
            fake(0).setDocument(paths(0).inventory, QByteArray());
            break;
        case PageReadRefused:
            fake(0).scriptStatuses("GET", paths(0).inventory, {400});
            break;
        case PageWriteRefused:
            fake(0).scriptStatuses("PUT", paths(0).inventory, {400});
            break;
        case StateWriteRefused:
            // With its condition and without it: the processor refuses the write itself.
            fake(0).scriptStatuses("PATCH", paths(0).serverSettings, {400, 400});
            break;
        }
        NodeDataPtr node = nodeIn(0, row.state);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        node->m_componentCount = 4;
        node->m_hasFailedDependency = true;
        const QString mismatch = QStringLiteral("Type mismatch when reading field HasFailedDependencies");
        const int mismatchesBefore = m_log.text().count(mismatch);

        m_publisher->slotUpdateRISForDeployExecute({node}, true);

        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QLatin1String(row.shown));
        EXPECT_EQ(int(node->m_risSyncState), row.syncAfter);
        EXPECT_EQ(node->m_outcomeTakenMs > 0, row.taken);
        EXPECT_EQ(inventory(0).value(QStringLiteral("ComponentCount")).toInt() == 4, row.resultsOnPage)
            << QJsonDocument(inventory(0)).toJson().toStdString();
        // Whether the page holds the results or not, the message names the failed dependencies.
        bool named = false;
        for (const Entry& entry : additional(settings(0)))
            named = named || entry.first == QLatin1String("FailedDependencyComponent");
        EXPECT_TRUE(named) << QJsonDocument(settings(0)).toJson().toStdString();
        EXPECT_EQ(m_log.text().count(mismatch), mismatchesBefore);
    }
}

// An install failure is written with the message its node holds for the run: a deployment a
// restart cut off is told as such, every failure the engine gave as the engine's failed
// deployment. A waiting force flag (47) or a silent processor (77) shown beside the run's
// message is the node table's and the status report's, never what the processor is told.
TEST_F(RisManagerDeployTest, AnInstallFailureIsWrittenWithItsRunsMessage)
{
    struct Row {
        const char* name;
        RetCode message;
        RetCode runMessage; // held beside 47 or 77
        bool recovery;
        const char* written;
    };
    const QList<Row> rows = {
        {"the engine's failure", RC_DYVJYR_DEPLOYMENT_FAILED, RC_SUCCESS, false, "DYVJYRDeploymentFailed"},
        {"the engine's failure, results owed", RC_DYVJYR_DEPLOYMENT_FAILED, RC_SUCCESS, true, "DYVJYRDeploymentFailed"},
        {"another message of the engine's", RC_DYVJYR_EXECUTION_ERROR, RC_SUCCESS, true, "DYVJYRDeploymentFailed"},
        {"cut off by a restart", RC_RECOVERY_DEPLOY_FAILED, RC_SUCCESS, true, "RecoveryDeployFailed"},
        {"cut off by a restart, processor silent beside it", RC_VYK_NOT_REACHABLE, RC_RECOVERY_DEPLOY_FAILED, true,
         "RecoveryDeployFailed"},
        {"the engine's failure, processor silent beside it", RC_VYK_NOT_REACHABLE, RC_DYVJYR_DEPLOYMENT_FAILED, true,
         "DYVJYRDeploymentFailed"},
        {"cut off by a restart, force flag waited for beside it", RC_FORCE_FLAG_UNREAD, RC_RECOVERY_DEPLOY_FAILED, true,
         "RecoveryDeployFailed"},
        {"the engine's failure, force flag waited for beside it", RC_FORCE_FLAG_UNREAD, RC_DYVJYR_DEPLOYMENT_FAILED,
         true, "DYVJYRDeploymentFailed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        NodeDataPtr node = nodeIn(0, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        node->m_messageId = row.message;
        node->m_runMessageId = row.runMessage;

        m_publisher->slotUpdateRISForDeployExecute({node}, row.recovery);

        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("InstallFailed"));
        EXPECT_EQ(settings(0).value(QStringLiteral("MessageID")).toString(), QLatin1String(row.written));
        const QJsonObject shown =
            stored(m_processor, paths(0).serverSettings).value(QStringLiteral("InstallState")).toObject();
        EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), QLatin1String(row.written))
            << "the appliance is shown what the processor is";
        // What the node shows stays the node's.
        EXPECT_EQ(node->m_messageId, row.message);
        EXPECT_EQ(node->m_runMessageId, row.runMessage);
    }
}

namespace {

// The messages of the log's ERROR records (the table layout: "| [ERROR] ... || message |").
QStringList errorMessages(const QString& log)
{
    QStringList messages;
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("[ERROR]")))
            continue;
        QString message = line.section(QStringLiteral("||"), 1);
        if (message.endsWith(QLatin1Char('|')))
            message.chop(1);
        messages.append(message.trimmed());
    }
    return messages;
}

} // namespace

// A write the processor refuses or leaves unanswered, or a read it drops, is one record: the WARN
// that says what the processor did; the step that failed on it says so below ERROR. A mode that
// could not be written names its processor. So is an order the appliance placed under the state
// write, whose Pending goes back: the WARN that says so, and nothing above INFO after it.
TEST_F(RisManagerDeployTest, AFailedWriteOrReadOfAProcessorIsOneWarning)
{
    struct Row {
        const char* name;
        std::function<void(CFakeManagementProcessor&)> fault;
        std::function<void(CRisManager&, const NodeDataList&)> step;
        int state;
        const char* warning;  // the WARN of the event
        const char* stepText; // the step's own report, never an ERROR
        bool alone = false;   // the WARN is the step's one record above INFO
    };
    const auto isStateWrite = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object().contains(QStringLiteral("InstallState"));
    };
    const QString serverSettings = paths(0).serverSettings;
    const QString tool = paths(0).tool;
    const Row rows[] = {
        // Refused with its condition and again without it: the processor refuses the write itself.
        {"Installing, its state refused by the server settings",
         [serverSettings](CFakeManagementProcessor& p) { p.scriptStatuses("PATCH", serverSettings, {400, 400}); },
         [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n); }, CNodeData::NODE_DEPLOYING,
         "was refused by the processor: code 19, HTTP status 400", "Failed to sync KYT Settings to Server Settings"},
        {"a deploy result, the server settings not read back after its state",
         [serverSettings](CFakeManagementProcessor& p) {
             p.failReadsAfterWrite(serverSettings, [](const QByteArray&) { return true; }, serverSettings,
                                   {CFakeHttpResponse::json(400, "{}")});
         },
         [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n, false); },
         CNodeData::NODE_INSTALL_SUCCESS, "could not be read back after node esx-1's state was written",
         "Failed to sync KYT Settings to Server Settings"},
        {"an activation result, its state refused by the server settings",
         [serverSettings](CFakeManagementProcessor& p) { p.scriptStatuses("PATCH", serverSettings, {409}); },
         [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForActivateResultsExecute(n); },
         CNodeData::NODE_ACTIVATED, "was refused by the processor: code", "Failed to update OS Settings name space"},
        {"the mode, refused on the tool page",
         [tool](CFakeManagementProcessor& p) { p.scriptStatuses("PATCH", tool, {400}); },
         [](CRisManager& p, const NodeDataList& n) { p.slotSetAutoModeInRis(n, true); }, CNodeData::NODE_ACTIVATED,
         "was refused by the processor: code 19, HTTP status 400",
         "Changing the mode failed on processor 127.0.0.2: autodeployreboot not written"},
        {"a deploy result, the answer to its state write lost",
         [serverSettings, isStateWrite](CFakeManagementProcessor& p) {
             p.loseAnswerWhenBody("PATCH", serverSettings, isStateWrite);
         },
         [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n, false); },
         CNodeData::NODE_INSTALL_SUCCESS, "got no answer from processor", "Failed to sync KYT Settings to Server Settings",
         true},
        // Unconditional (the page gives no tag), the state lands over the order placed right before.
        {"a deploy result, an order placed under its state write",
         [serverSettings, isStateWrite](CFakeManagementProcessor& p) {
             p.setEntityTags(CFakeManagementProcessor::NoEntityTags);
             p.mergeBeforeWriteWhenBody("PATCH", serverSettings, isStateWrite,
                                        R"({"BaselineUri":"http://appliance/baselines/placed"})");
         },
         [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n, false); },
         CNodeData::NODE_INSTALL_SUCCESS, "State \"Pending\" is written back for that order",
         "Failed to sync KYT Settings to Server Settings", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        row.fault(fake(0));
        const int logFrom = m_log.text().size();

        row.step(*m_publisher, {nodeIn(0, row.state)});

        const QString log = m_log.text().mid(logFrom);
        EXPECT_EQ(log.count(QLatin1String(row.warning)), 1) << log.toStdString();
        EXPECT_TRUE(log.contains(QLatin1String(row.stepText))) << log.toStdString();
        for (const QString& error : errorMessages(log)) {
            EXPECT_FALSE(error.startsWith(QLatin1String(row.stepText))) << error.toStdString();
        }
        if (row.alone) {
            EXPECT_EQ(log.count(QLatin1String("[WARN]")), 1) << log.toStdString();
            // (The fixture's Settings page holds no schedule, which the step reads and logs.)
            QStringList errors = errorMessages(log);
            errors.removeAll(QStringLiteral("Unable to read Schedule from Settings name space"));
            EXPECT_EQ(errors, QStringList()) << log.toStdString();
        }
    }
}
