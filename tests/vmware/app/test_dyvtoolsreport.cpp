// The status report's per-node texts: the user-action rules, the schedule's time texts, the
// engine message key that replaces the node's message, the staging folder, and an empty report.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "common/logcapture.h"
#include "dyvtoolsreport.h"
#include "scopedenv.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"
#include "vmware/nodes/nodetestutil.h"

namespace {

// Runs the status report on hand-built nodes and compares the texts it produces with exact
// expected strings. The fixture gives each test a temporary schema folder with a small message
// registry, a restarted node database and a stored appliance time, and a command context ties
// these together. A report is built on that context, fed one node through readStatusFields and
// read back through statusPart, or finished empty through readResults and getStatus. The summary's
// type list is checked by a static call that needs no fixture.
const char kRegistry[] = R"({"Messages": {
    "VykNotReachable": {"Resolution": "Check the processor network"},
    "InvalidScheduleTime": {"Resolution": "Give a valid schedule time"},
    "DYVJYRDeploymentFailed": {"Resolution": "See the engine log"},
    "EngineKey": {"Resolution": "Engine says retry"}}})";

const char kAppliance[] = "10.20.30.40";
// Serves both as the stored appliance time and as a schedule time, so the expected minutes are
// fixed differences: 10:10 gives 10 remaining and 09:55 gives 5 passed, whatever the machine's own
// clock says.
const char kNow[] = "2026-03-01T10:00:00.000Z";

// Members are built in declaration order and destroyed in reverse. The log capture therefore comes
// first, and the context, which holds plain pointers to the two interfaces and the node manager,
// comes last so that it never outlives them.
class StatusReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        ASSERT_TRUE(m_schemas.isValid());
        // The registry has to be in the schema folder before a report looks up a resolution. A
        // test that needs another state of the file changes it after this point.
        writeRegistry(kRegistry);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        // The appliance's clock as its row last kept it.
        HSharedPtr row(CHIntent::factory(QStringLiteral("CTessuraApplianceData"), true));
        // The address is the link between this row and a node: the scheduled cases put the same
        // value in m_applianceIp, and so get their minutes from this row's time.
        row->amm(QStringLiteral("tessura_appliance_ip"), QLatin1String(kAppliance));
        row->amm(QStringLiteral("tessura_appliance_datetime"), QLatin1String(kNow));
        ASSERT_NE(row->save(-1, QString()), 0);
        m_context.nodeManager = mp_nodes;
        m_context.tessura = &m_tessura;
        m_context.vcenter = &m_vcenter;
    }

    // Truncates first, so a second call replaces the registry instead of appending to it. It
    // returns void because ASSERT_TRUE can only be used in such a function.
    void writeRegistry(const QByteArray& content)
    {
        QFile file(m_schemas.filePath(QStringLiteral("KYTRegistryEN.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    ScopedLogCapture m_log{ScopedLogCapture::Unwrapped};
    CNodeDatabaseRoot m_db;
    QTemporaryDir m_schemas;
    // Must stay below m_schemas, whose path its initializer reads. With the order swapped it would
    // read a folder object that is not yet constructed.
    CScopedEnv m_schemaEnv{"KYTESXI_SCHEMA_DIR", QFile::encodeName(m_schemas.path())};
    CNodeManager* mp_nodes = nullptr;
    CTessuraInterface m_tessura;
    CVcenterInterface m_vcenter;
    CCommandContext m_context;
};

} // namespace

TEST_F(StatusReportTest, UserActionsAndScheduleTextsFollowTheNodesStateMessagesAndClock)
{
    // Stands for "member absent", which differs from an empty string: the last case expects the
    // member to be present with an empty text. It must not equal any text the report can produce.
    const QString noMember = QStringLiteral("<no member>");
    struct Case {
        const char* what;
        CNodeData::nodeStatus state;
        bool autoMode;
        std::function<void(CNodeData&)> setUp;
        QString userAction;      // noMember: the member is left out
        QString scheduledStatus; // empty: not checked
        QString stagingFolder;   // empty: not checked
    };
    // Builds the setUp step of a scheduled node. The returned lambda keeps bare pointers, which is
    // fine for string literals and kNow because they live for the whole run, but a temporary
    // string's data would dangle.
    const auto scheduled = [](const char* at, const char* status) {
        return [at, status](CNodeData& node) {
            node.m_scheduledNode = true;
            node.m_applianceIp = QLatin1String(kAppliance);
            node.m_scheduleDateTime = QLatin1String(at);
            // The status text picks the wording and keeps its own letter case in the result, as
            // "waiting" and "Waiting" show. The missed case is scheduled at kNow, zero minutes
            // ago, yet expects "More than 15 minutes", so that text follows from the status and
            // not from the clock.
            node.m_scheduleStatus = QLatin1String(status);
        };
    };
    const QString scheduleText = QStringLiteral(
        "Firmware deploy request is scheduled as per schedule date and time, deploy will be performed at scheduled time");
    const Case cases[] = {
        {"pending", CNodeData::NODE_PENDING, false, [](CNodeData&) {},
         QStringLiteral("Firmware deploy request is in queue, user needs to wait for the operation to complete"), {}, {}},
        {"pending and unreachable", CNodeData::NODE_PENDING, false,
         [](CNodeData& n) { n.m_messageId = RC_VYK_NOT_REACHABLE; }, QStringLiteral("Check the processor network"), {}, {}},
        {"scheduled in auto mode ignores a failing additional message", CNodeData::NODE_SCHEDULED, true,
         [](CNodeData& n) { n.m_additionalMessageIds = {RC_INVALID_SCHEDULE_TIME}; }, scheduleText, {}, {}},
        {"scheduled without auto mode shows it", CNodeData::NODE_SCHEDULED, false,
         [](CNodeData& n) { n.m_additionalMessageIds = {RC_INVALID_SCHEDULE_TIME}; },
         QStringLiteral("Give a valid schedule time"), {}, {}},
        {"waiting, ten minutes ahead", CNodeData::NODE_SCHEDULED, false, scheduled("2026-03-01T10:10:00.000Z", "waiting"),
         scheduleText, QStringLiteral("waiting (10 minutes remaining until deployment)"), {}},
        {"waiting, at the minute", CNodeData::NODE_SCHEDULED, false, scheduled(kNow, "Waiting"), scheduleText,
         QStringLiteral("Waiting (0 minutes have passed since the scheduled time, schedule will be executed in next "
                        "polling interval)"),
         {}},
        {"waiting, five minutes past", CNodeData::NODE_SCHEDULED, false,
         scheduled("2026-03-01T09:55:00.000Z", "Waiting"), scheduleText,
         QStringLiteral("Waiting (5 minutes have passed since the scheduled time, schedule will be executed in next "
                        "polling interval)"),
         {}},
        {"waiting without a valid time stays as it is", CNodeData::NODE_SCHEDULED, false,
         scheduled("next tuesday", "Waiting"), scheduleText, QStringLiteral("Waiting"), {}},
        {"missed", CNodeData::NODE_SCHEDULED, false, scheduled(kNow, "Missed"), scheduleText,
         QStringLiteral("Missed (More than 15 minutes have passed since the scheduled time, schedule could not be "
                        "honored)"),
         {}},
        {"engine key's fifth part replaces the message", CNodeData::NODE_INSTALL_GENERAL_FAILURE, false,
         [](CNodeData& n) {
             n.m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
             // Split at the dots this gives JYR, 1, 0, Install and EngineKey. The fifth part is a
             // registry key, so its resolution wins over the one for m_messageId.
             n.m_engineErrorCode = QStringLiteral("JYR.1.0.Install.EngineKey");
         },
         QStringLiteral("Engine says retry"), {}, {}},
        {"engine key of four parts leaves it", CNodeData::NODE_INSTALL_GENERAL_FAILURE, false,
         [](CNodeData& n) {
             n.m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
             // EngineKey is the last part here but only the fourth. The registry knows it, so a
             // lookup by last part would wrongly give "Engine says retry" and fail this case.
             n.m_engineErrorCode = QStringLiteral("JYR.1.0.EngineKey");
         },
         QStringLiteral("See the engine log"), {}, {}},
        {"engine key whose fifth part is Success leaves it", CNodeData::NODE_INSTALL_GENERAL_FAILURE, false,
         [](CNodeData& n) {
             n.m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
             n.m_engineErrorCode = QStringLiteral("JYR.1.0.Install.Success");
         },
         QStringLiteral("See the engine log"), {}, {}},
        {"a code the registry lacks leaves the member out", CNodeData::NODE_STAGE_FAILED, false,
         [](CNodeData& n) { n.m_messageId = RC_INVALID_SCHEDULE_TIME; n.m_engineErrorCode = QStringLiteral("a.b.c.d.Unlisted"); },
         noMember, {}, {}},
        {"NA baseline is its own staging folder", CNodeData::NODE_STAGED, false,
         [](CNodeData& n) { n.m_qomId = QStringLiteral("na"); }, QStringLiteral("Components required are staged"), {},
         QStringLiteral("na")},
        {"no state text", CNodeData::nodeStatus(20), false, [](CNodeData&) {}, QString(""), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The node manager is shared by all cases, so the mode carries over from one to the next.
        // It is switched only on a difference, because the assertion expects MODE_CHANGED.
        if (mp_nodes->getAutoMode() != c.autoMode) {
            ASSERT_EQ(mp_nodes->setAutoMode(c.autoMode), CNodeManager::MODE_CHANGED);
        }
        CNodeData node;
        node.m_nodeId = QStringLiteral("esx-1");
        node.m_qomId = QStringLiteral("BL-1");
        node.m_state = c.state;
        // Runs after the defaults above so that a case can override them, as the "na" baseline
        // does with m_qomId.
        c.setUp(node);
        CDYVToolsReport report(m_context);
        report.readStatusFields(&node);
        const HSharedPtr status = report.statusPart();
        ASSERT_FALSE(status.isNull());
        bool ok = false;
        // The case expecting absence has a message id that the registry does list, but its engine
        // key's fifth part, Unlisted, takes over and has no entry, so no action is left to show.
        if (c.userAction == noMember) {
            EXPECT_FALSE(status->hasMember(QStringLiteral("User Action Needed")));
        } else {
            // Presence is asserted separately, since comparing values alone might not tell a
            // missing member from the empty text of the last case.
            ASSERT_TRUE(status->hasMember(QStringLiteral("User Action Needed")));
            EXPECT_EQ(status->gs(QStringLiteral("User Action Needed"), ok), c.userAction);
        }
        if (!c.scheduledStatus.isEmpty()) {
            EXPECT_EQ(status->gs(QStringLiteral("Scheduled Status"), ok), c.scheduledStatus);
        }
        if (!c.stagingFolder.isEmpty()) {
            EXPECT_EQ(status->gs(QStringLiteral("Staging Directory"), ok), c.stagingFolder);
        }
    }
}

// The counterpart of the unlisted code above: with no registry file at all, the member stays and
// says the action is unknown. The message id has a resolution in the file SetUp wrote, so the
// expected text also shows that the report depends on the file still being there.
TEST_F(StatusReportTest, AnUnreadableRegistryStillShowsThatTheActionIsUnknown)
{
    QFile::remove(m_schemas.filePath(QStringLiteral("KYTRegistryEN.json")));
    CNodeData node;
    node.m_nodeId = QStringLiteral("esx-1");
    node.m_state = CNodeData::NODE_STAGE_FAILED;
    node.m_messageId = RC_INVALID_SCHEDULE_TIME;
    CDYVToolsReport report(m_context);
    report.readStatusFields(&node);
    bool ok = false;
    EXPECT_EQ(report.statusPart()->gs(QStringLiteral("User Action Needed"), ok), QStringLiteral("User Action is Unknown"));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Reading Contents from file")));
}

// No node is read before readResults, so the totals must come out as a zero count, an empty list
// and a summary that is still present, with its host given as Unknown.
TEST_F(StatusReportTest, AnEmptyReportCountsNoNodes)
{
    CDYVToolsReport report(m_context);
    report.readResults();
    const HSharedPtr root = report.getStatus();
    bool ok = false;
    EXPECT_EQ(root->gll(QStringLiteral("nodecount"), ok), 0);
    EXPECT_TRUE(root->ghl(QStringLiteral("nodereportlist"), ok).isEmpty());
    const HSharedPtr summary = root->gh(QStringLiteral("statussummary"), ok);
    ASSERT_FALSE(summary.isNull());
    EXPECT_EQ(summary->gs(QStringLiteral("Node Summary"), ok), QStringLiteral("0 number of nodes"));
    EXPECT_EQ(summary->gs(QStringLiteral("Management Host"), ok), QStringLiteral("Unknown"));
}

TEST(StatusReportSummaryTest, TypeListNamesEachStateWithNodesInStateOrder)
{
    QHash<QString, int> counts;
    counts.insert(QStringLiteral("Staged"), 1);
    // Inserted after Staged but expected before it. QHash has no defined iteration order, so the
    // order must come from createTypeList. Sorting the finished texts would not do either, as "1
    // Staged" would then precede "2 Pending".
    counts.insert(QStringLiteral("Pending"), 2);
    // A zero count is dropped from the list, while the empty state name below is kept and yields
    // "1 " with its trailing space.
    counts.insert(QStringLiteral("Activated"), 0);
    counts.insert(QString(""), 1);
    EXPECT_EQ(CDYVToolsReport::createTypeList(counts),
              QStringList({QStringLiteral("1 "), QStringLiteral("2 Pending"), QStringLiteral("1 Staged")}));
    EXPECT_TRUE(CDYVToolsReport::createTypeList({}).isEmpty());
}
