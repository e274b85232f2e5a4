// The report processor turns the engine's report files into one result per node. What matters
// to the operator: a result is a success only when a readable report says so, every node of the
// entry gets exactly one result, and a file from another run or outside the report folders is
// never read.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "dyvjyrfileprocessor.h"
#include "enginereportwriter.h"
#include "eventwait.h"
#include "jobexecutorentry.h"

namespace {

typedef CEngineReportWriter::Host Host;
typedef CEngineReportWriter::Component Component;

// The ok flag is dropped, so this helper cannot tell a missing member from whatever gs returns for
// one. Tests that care about absence ask hasMember instead.
QString text(const HSharedPtr& object, const char* name)
{
    bool ok = false;
    return object->gs(QLatin1String(name), ok);
}

// One execution entry with its nodes in a temporary staging root and log folders, and one run of
// the processor over it on the test's thread.
class ReportProcessorTest : public ::testing::Test
{
protected:
    // The staging root and both log folders lie inside m_dir. A fixture folder must therefore have
    // the same layout below its own root (staging, logs/jyr, logs/dyv), because copyFixture
    // carries relative paths over unchanged.
    QString staging() const { return m_dir.path() + QStringLiteral("/staging"); }
    QString newLogs() const { return m_dir.path() + QStringLiteral("/logs/jyr"); }
    QString oldLogs() const { return m_dir.path() + QStringLiteral("/logs/dyv"); }

    // Each call builds a new writer over the same folders, so settings made on one do not reach
    // the next; only the files on disk carry over. The generation picks the folder of the install
    // details, while execution details go to newLogs() for both generations unless a test
    // redirects them.
    CEngineReportWriter writer(CEngineReportWriter::Generation generation = CEngineReportWriter::NewEngine) const
    {
        CEngineReportWriter result(staging(), QStringLiteral("BL-100"),
                                   generation == CEngineReportWriter::NewEngine ? newLogs() : oldLogs(), generation);
        result.setExecutionDetailsFolder(newLogs());
        return result;
    }

    // The ASSERT macros leave only the function they stand in and need it to return void, so a
    // failed copy is reported here while the calling test runs on.
    void copyFixture(const QString& name)
    {
        const QString source = QStringLiteral(KYTESXI_SOURCE_DIR "/tests/fixtures/reports/") + name;
        ASSERT_TRUE(QFileInfo(source).isDir()) << source.toStdString();
        QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            // Cutting off the source prefix leaves a path that still starts with a slash: for
            // source .../reports/all_success, the file .../reports/all_success/logs/x becomes
            // m_dir/logs/x. QFile::copy refuses to overwrite, so the target tree must not already
            // hold the file.
            const QString to = m_dir.path() + from.mid(source.size());
            ASSERT_TRUE(QDir().mkpath(QFileInfo(to).absolutePath()));
            ASSERT_TRUE(QFile::copy(from, to)) << to.toStdString();
        }
    }

    // Nodes as {node ID, address}.
    JobExecutorEntryPtr entry(const QList<QPair<QString, QString>>& nodes, const QString& baseline = QStringLiteral("BL-100"))
    {
        // The job gets raw pointers to nodes that m_nodes owns. They stay valid when the vector
        // grows, since only the unique_ptrs move, and nodes of earlier entries are kept until the
        // fixture ends.
        JobExecutorEntryPtr made = JobExecutorEntryPtr::create();
        made->m_qomId = baseline;
        made->m_stagingRoot = staging();
        made->m_installType = QStringLiteral("FirmwareAndDrivers");
        made->m_forceInstall = true;
        for (const auto& node : nodes) {
            m_nodes.push_back(std::make_unique<CNodeData>());
            m_nodes.back()->m_nodeId = node.first;
            m_nodes.back()->m_nodeIp = node.second;
            m_nodes.back()->m_vykIp = QStringLiteral("192.168.1.") + QString::number(m_nodes.size());
            m_nodes.back()->m_operationRequestor = QStringLiteral("Appliance ") + QString::number(m_nodes.size());
            made->m_nodes.append(m_nodes.back().get());
        }
        return made;
    }

    // The run is taken to have started at m_createdAt.
    NodeDataList run(const JobExecutorEntryPtr& job)
    {
        const QDateTime startedAt = m_createdAt;
        // The spies are connected before the call, and the processor lives on the test's thread,
        // so both signals have been recorded by the time slotExecute returns and no event loop is
        // needed.
        QSignalSpy combined(&m_processor, &CDYVJYRFileProcessor::finishedCombinedRepProcessing);
        QSignalSpy finished(&m_processor, &CDYVJYRFileProcessor::signalFinishedExec);
        m_processor.slotExecute(job, startedAt);
        // Exactly one of each signal is expected per run, also for an empty entry. These are
        // EXPECTs, so a missing signal is reported and the run still returns; the list is then
        // empty, which is why callers assert its size before indexing.
        EXPECT_EQ(combined.count(), 1);
        EXPECT_EQ(finished.count(), 1);
        m_combinedCode = combined.isEmpty() ? RC_OK : combined.first().first().value<RetCode>();
        return finished.isEmpty() ? NodeDataList() : finished.first().first().value<NodeDataList>();
    }

    // These two addresses are the ones the fixture folders are written for; the index in
    // NodeExpectation refers to this order.
    NodeDataList runTwoNodes() { return run(entry({{"h1", "10.0.0.1"}, {"h2", "10.0.0.2"}})); }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_processor.setLogRoots(newLogs(), oldLogs());
    }

    QTemporaryDir m_dir;
    // Files written by the test are newer than this; the run is taken to start here.
    QDateTime m_createdAt = QDateTime::currentDateTime().addSecs(-2);
    // Declared before m_processor, so that the nodes are destroyed after it: members go in reverse
    // order, and the processor has been handed entries that point at these nodes.
    std::vector<std::unique_ptr<CNodeData>> m_nodes;
    CDYVJYRFileProcessor m_processor;
    // Result of the combined report from the latest run() only; each call replaces it.
    RetCode m_combinedCode = RC_OK;
};

// ---- fixture folders: what each node ends with ----

struct NodeExpectation
{
    const char* fixture;
    int node; // index in the entry {h1 10.0.0.1, h2 10.0.0.2}
    // Belongs to the whole run, not to the node, so rows of the same fixture carry the same value.
    RetCode combinedCode;
    CNodeData::nodeStatus state;
    // Empty when the node had no install details to read, as opposed to "Unknown", which a
    // readable file with an unusable return code gives.
    const char* status;
    RetCode message;
    const char* reboot;
    // The count the node result publishes, which need not match the size of its inventory: node 0
    // of all_success has 3 here and 4 listed components, and node 1 of missing_install_details has
    // 0 and 1.
    int componentCount;
    int deployed;
    // Firmware and software need not add up to the inventory either. Node 0 of all_success lists
    // two Firmware components, one driver and one Software, yet expects 1 and 2: this fits
    // skip.zip, which was not selected for deployment, being left out and the driver counting as
    // software.
    int firmware;
    int software;
    // The node's engine error codes joined with commas, in order; an empty string stands for none.
    const char* engineCodes;
};

// Each row starts from an empty folder, copies its fixture, runs both nodes and checks one of
// them, so a fixture with two rows is processed twice.
TEST_F(ReportProcessorTest, FixtureFoldersGiveEachNodeItsStateStatusMessageAndCounts)
{
    const NodeExpectation cases[] = {
        {"all_success", 0, RC_OK, CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No", 3, 4, 1, 2, ""},
        {"all_success", 1, RC_OK, CNodeData::NODE_INSTALL_UP_TO_DATE, "UptoDate", RC_SUCCESS, "No", 2, 2, 1, 1, ""},
        {"one_reboot", 0, RC_OK, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, "SuccessRebootRequired", RC_SUCCESS,
         "Yes", 1, 1, 1, 0, ""},
        {"one_reboot", 1, RC_OK, CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No", 1, 1, 1, 0, ""},
        {"missing_install_details", 0, RC_OK, CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No", 1, 1, 1, 0,
         ""},
        {"missing_install_details", 1, RC_OK, CNodeData::NODE_INSTALL_GENERAL_FAILURE, "", RC_DYVJYR_DEPLOYMENT_FAILED,
         "No", 0, 1, 0, 0, "JYR-1001,JYR-1002"},
        // Two reports cannot tell which one is this run's: no components, yet the node's own
        // install details still give its result.
        {"two_combined_reports", 0, RC_FAILURE, CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No", 1, 0, 0, 0,
         ""},
        {"older_engine", 0, RC_OK, CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No", 1, 1, 1, 0, ""},
        {"no_reports", 0, RC_COMBINED_REPORT_NOT_FOUND, CNodeData::NODE_INSTALL_GENERAL_FAILURE, "",
         RC_DYVJYR_DEPLOYMENT_FAILED, "No", 0, 0, 0, 0, ""},
        {"no_reports", 1, RC_COMBINED_REPORT_NOT_FOUND, CNodeData::NODE_INSTALL_GENERAL_FAILURE, "",
         RC_DYVJYR_DEPLOYMENT_FAILED, "No", 0, 0, 0, 0, ""},
    };
    for (const NodeExpectation& expected : cases) {
        SCOPED_TRACE(std::string(expected.fixture) + " node " + std::to_string(expected.node));
        // Emptying the folder between rows is needed twice over: copyFixture cannot overwrite
        // files, and reports left from the previous fixture would mix with the new ones. The path
        // stays the same after remove(), so mkpath can create the folder again and the log roots
        // set in SetUp still fit.
        m_dir.remove();
        ASSERT_TRUE(QDir().mkpath(m_dir.path()));
        copyFixture(QLatin1String(expected.fixture));
        const NodeDataList results = runTwoNodes();
        ASSERT_EQ(results.size(), 2);
        EXPECT_EQ(m_combinedCode, expected.combinedCode);
        const CNodeData& node = *results[expected.node];
        // Results come back in the order of the entry, which is what allows indexing them by
        // expected.node.
        EXPECT_EQ(node.m_nodeId, expected.node == 0 ? QStringLiteral("h1") : QStringLiteral("h2"));
        EXPECT_EQ(node.m_state, expected.state);
        EXPECT_EQ(node.m_nodeStatusText, QLatin1String(expected.status));
        EXPECT_EQ(node.m_messageId, expected.message);
        EXPECT_EQ(node.m_rebootRequired, QLatin1String(expected.reboot));
        EXPECT_EQ(node.m_componentCount, expected.componentCount);
        EXPECT_EQ(node.m_deployedComponents.size(), expected.deployed);
        EXPECT_EQ(node.m_firmwareCompCount, expected.firmware);
        EXPECT_EQ(node.m_softwareCompCount, expected.software);
        EXPECT_EQ(node.m_engineErrorCodes.join(QLatin1Char(',')), QLatin1String(expected.engineCodes));
        EXPECT_TRUE(node.m_failedComponentNames.isEmpty());
        // Both values were set on the job by entry(). They are expected in the no_reports rows
        // too, where there is no report to take them from.
        EXPECT_EQ(node.m_installType, QStringLiteral("FirmwareAndDrivers"));
        EXPECT_TRUE(node.m_forceFlag);
        m_processor.slotFileProcessorCleanUp();
    }
}

// Covers the merge of two sources: the combined report says which components belong to the node,
// the install details say how each one ended. Four components come back for node 0, three with an
// outcome and one without.
TEST_F(ReportProcessorTest, ComponentInventoryCarriesEachComponentsResultAndFailedDependencies)
{
    copyFixture(QStringLiteral("all_success"));
    const NodeDataList results = runTwoNodes();
    ASSERT_EQ(results.size(), 2);

    const QList<HSharedPtr>& components = results[0]->m_deployedComponents;
    ASSERT_EQ(components.size(), 4);
    struct Row
    {
        const char* file;
        const char* name;
        const char* type;
        const char* baseline;
        // A null pointer means the member must be absent, which differs from the text
        // "NotInstalled" that the driver row expects for a component with no earlier version.
        const char* previous;
        const char* installed;
        // Text, not a number: either the component's return code or a word saying why it has none.
        const char* result;
        const char* reboot;
    };
    const Row rows[] = {
        {"fw.zip", "System ROM", "Firmware", "2.10", "2.00", "2.10", "0", "true"},
        {"drv.vib", "NIC driver", "driver", "5.1", "NotInstalled", "5.1", "0", "false"},
        {"sw.vib", "Agent", "Software", "3.0", "2.9", "3.0", "0", "false"},
        // Selected by the combined report but absent from the install details.
        {"skip.zip", "PSU firmware", "Firmware", "1.4", nullptr, nullptr, "ComponentNotSelectedForDeploy", "false"},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].file);
        const HSharedPtr& component = components[i];
        EXPECT_EQ(text(component, "ComponentFileName"), QLatin1String(rows[i].file));
        EXPECT_EQ(text(component, "ComponentName"), QLatin1String(rows[i].name));
        EXPECT_EQ(text(component, "ComponentType"), QLatin1String(rows[i].type));
        EXPECT_EQ(text(component, "VersionInBaseline"), QLatin1String(rows[i].baseline));
        EXPECT_EQ(text(component, "DeploymentResult"), QLatin1String(rows[i].result));
        EXPECT_EQ(text(component, "RebootRequired"), QLatin1String(rows[i].reboot));
        // Ties absence to the null rows: a component that was never deployed must not carry an
        // empty previous version, which could be taken for a value.
        EXPECT_EQ(component->hasMember(QStringLiteral("PreviousInstalledVersion")), rows[i].previous != nullptr);
        if (rows[i].previous) {
            EXPECT_EQ(text(component, "PreviousInstalledVersion"), QLatin1String(rows[i].previous));
            EXPECT_EQ(text(component, "InstalledVersion"), QLatin1String(rows[i].installed));
        }
        // These are lower-case keys that must not remain in the finished inventory, where the same
        // facts are expected under names such as ComponentFileName and ComponentName.
        for (const char* gone : {"filename", "name", "version", "reboot_required", "description", "device",
                                 "installedversion"})
            EXPECT_FALSE(component->hasMember(QLatin1String(gone))) << gone;
    }
    EXPECT_FALSE(results[0]->m_hasFailedDependency);
    EXPECT_TRUE(results[0]->m_failedDependencies.isEmpty());

    // Node 1 of all_success ends as up to date in the fixture test above, so a failed dependency
    // is reported beside the node's state and does not turn it into a failure.
    EXPECT_TRUE(results[1]->m_hasFailedDependency);
    ASSERT_EQ(results[1]->m_failedDependencies.size(), 1);
    const HSharedPtr& failed = results[1]->m_failedDependencies.first();
    // Unlike a deployed component, a failed dependency keeps its filename key, while its name and
    // version do appear under ComponentName and VersionInBaseline.
    EXPECT_EQ(text(failed, "filename"), QStringLiteral("ilo.fwpkg"));
    EXPECT_EQ(text(failed, "ComponentName"), QStringLiteral("iLO firmware"));
    EXPECT_EQ(text(failed, "VersionInBaseline"), QStringLiteral("3.1"));
    EXPECT_EQ(text(failed, "ReasonForFailedDependency"), QStringLiteral("needs System ROM 2.10"));
    // Each node's inventory is its own: rewriting one leaves the other's objects alone.
    EXPECT_NE(results[0]->m_deployedComponents.first().data(), results[1]->m_deployedComponents.first().data());
}

TEST_F(ReportProcessorTest, AComponentListedTwiceTakesTheLaterResult)
{
    copyFixture(QStringLiteral("one_reboot"));
    const NodeDataList results = runTwoNodes();
    ASSERT_EQ(results.size(), 2);
    // The two listings end as one inventory entry, and an outcome from the earlier listing must
    // not linger, neither in the entry nor in the list of failed component names checked below.
    ASSERT_EQ(results[0]->m_deployedComponents.size(), 1);
    const HSharedPtr& component = results[0]->m_deployedComponents.first();
    EXPECT_EQ(text(component, "InstalledVersion"), QStringLiteral("2.10"));
    EXPECT_EQ(text(component, "DeploymentResult"), QStringLiteral("0"));
    EXPECT_TRUE(results[0]->m_failedComponentNames.isEmpty());
}

// ---- the return code of a node ----

struct ReturnCodeRow
{
    const char* code; // nullptr: no NodeReturnCode element
    CNodeData::nodeStatus state;
    const char* status;
    RetCode message;
    // Published as the words "Yes" and "No"; a component's own RebootRequired is the text "true"
    // or "false" instead.
    const char* reboot;
};

// Only the return code changes from row to row, around one component with default results, so
// differences in the node's result come from the code alone.
TEST_F(ReportProcessorTest, ReturnCodeDecidesStateStatusMessageAndRebootAndGarbageIsNeverSuccess)
{
    // The failure codes come in pairs because a negative exit code kept in one unsigned byte reads
    // as 256 minus its size: -1 becomes 255, -2 becomes 254, -3 becomes 253 and -4 becomes 252.
    // Surrounding white space is accepted, but the whole text must be a number, so "0abc" and
    // "1.0" are not 0 and 1. Numbers without a meaning here, such as 2 and 4, end as "Unknown"
    // like plain garbage does.
    const ReturnCodeRow rows[] = {
        {"0", CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No"},
        {" 0\n", CNodeData::NODE_INSTALL_SUCCESS, "Success", RC_SUCCESS, "No"},
        {"1", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, "SuccessRebootRequired", RC_SUCCESS, "Yes"},
        {"3", CNodeData::NODE_INSTALL_UP_TO_DATE, "UptoDate", RC_SUCCESS, "No"},
        {"-1", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "GeneralFailure", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"255", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "GeneralFailure", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"-2", CNodeData::NODE_INSTALL_BAD_PARAMETER, "BadParameter", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"254", CNodeData::NODE_INSTALL_BAD_PARAMETER, "BadParameter", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"-3", CNodeData::NODE_INSTALL_COMPONENT_FAILED, "FailedToRunComponent", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"253", CNodeData::NODE_INSTALL_COMPONENT_FAILED, "FailedToRunComponent", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"-4", CNodeData::NODE_INSTALL_LAUNCH_FAILED, "FailedToLaunchJyr", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"252", CNodeData::NODE_INSTALL_LAUNCH_FAILED, "FailedToLaunchJyr", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"2", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"4", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"abc", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"0abc", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {"1.0", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
        {nullptr, CNodeData::NODE_INSTALL_GENERAL_FAILURE, "Unknown", RC_DYVJYR_DEPLOYMENT_FAILED, "No"},
    };
    for (const ReturnCodeRow& row : rows) {
        SCOPED_TRACE(row.code ? std::string("\"") + row.code + "\"" : std::string("missing"));
        Host host;
        host.address = QStringLiteral("10.0.0.1");
        // Keeps two inputs apart: a null code leaves the element out of the file, while "" writes
        // it empty. Both must end as "Unknown".
        host.writeReturnCode = row.code != nullptr;
        host.returnCode = row.code ? QString::fromLatin1(row.code) : QString();
        Component component;
        component.fileName = QStringLiteral("fw.zip");
        component.name = QStringLiteral("System ROM");
        host.components = {component};
        ASSERT_TRUE(writer().writeRun({host}));

        const NodeDataList results = run(entry({{"h1", "10.0.0.1"}}));
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results[0]->m_state, row.state);
        EXPECT_EQ(results[0]->m_nodeStatusText, QLatin1String(row.status));
        EXPECT_EQ(results[0]->m_messageId, row.message);
        EXPECT_EQ(results[0]->m_rebootRequired, QLatin1String(row.reboot));
        // The file was read: its components still carry their results.
        ASSERT_EQ(results[0]->m_deployedComponents.size(), 1);
        // The component's result stays "0" even in rows where the node fails, so the node's return
        // code is not spread over its components.
        EXPECT_EQ(text(results[0]->m_deployedComponents.first(), "DeploymentResult"), QStringLiteral("0"));
        m_processor.slotFileProcessorCleanUp();
    }
}

TEST_F(ReportProcessorTest, AMissingOrGarbledComponentCountIsNotPublishedAsAValue)
{
    // Three ways to have no usable count: "" leaves the element out, "abc" is no number, and
    // "-3276890" is a number but negative. Each gives 0, and the node still succeeds, since the
    // count has no say in its state.
    for (const char* count : {"", "abc", "-3276890"}) {
        SCOPED_TRACE(count);
        Host host;
        host.address = QStringLiteral("10.0.0.1");
        host.writeComponentCount = *count != '\0';
        host.componentCount = QLatin1String(count);
        ASSERT_TRUE(writer().writeRun({host}));
        const NodeDataList results = run(entry({{"h1", "10.0.0.1"}}));
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results[0]->m_componentCount, 0);
        EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_SUCCESS);
        m_processor.slotFileProcessorCleanUp();
    }
}

// ---- booleans and failed components ----

TEST_F(ReportProcessorTest, OnlyTrueOrOneReadsAsTrueAndAFailedComponentFailsTheNode)
{
    struct Row
    {
        const char* text;
        bool success;
    };
    // Case and surrounding blanks do not matter, but the only accepted words are "true" and "1".
    // Anything else is false, including "yes", so an unexpected word counts against a component's
    // success rather than for it.
    const Row rows[] = {{"true", true}, {" TRUE ", true}, {"1", true},  {"false", false}, {"0", false},
                        {"no", false},  {"N", false},     {"off", false}, {"yes", false},  {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        Host host;
        host.address = QStringLiteral("10.0.0.1");
        // One text feeds three flags at once: failed dependencies, installer success and the
        // firmware's success. In the true rows the node therefore has a failed dependency and
        // still succeeds.
        host.hasFailedDependencies = QLatin1String(row.text);
        host.installerSuccess = QLatin1String(row.text);
        Component firmware;
        firmware.fileName = QStringLiteral("fw.zip");
        firmware.name = QStringLiteral("System ROM");
        firmware.success = QLatin1String(row.text);
        // The driver keeps the default outcome, so the false rows show that exactly the failing
        // component is named and not the whole list.
        Component driver;
        driver.fileName = QStringLiteral("drv.vib");
        driver.name = QStringLiteral("NIC driver");
        driver.type = QStringLiteral("Driver");
        host.components = {firmware, driver};
        ASSERT_TRUE(writer().writeRun({host}));

        const NodeDataList results = run(entry({{"h1", "10.0.0.1"}}));
        ASSERT_EQ(results.size(), 1);
        const CNodeData& node = *results[0];
        EXPECT_EQ(node.m_hasFailedDependency, row.success);
        EXPECT_EQ(node.m_installerSuccess, row.success);
        if (row.success) {
            EXPECT_TRUE(node.m_failedComponentNames.isEmpty());
            EXPECT_EQ(node.m_state, CNodeData::NODE_INSTALL_SUCCESS);
            EXPECT_EQ(node.m_messageId, RC_SUCCESS);
        } else {
            EXPECT_EQ(node.m_failedComponentNames, QStringList{QStringLiteral("fw.zip")});
            // The host keeps the writer's default return code, which gives success in the count
            // test above. The state here thus comes from the false flags, which outweigh a good
            // return code.
            EXPECT_EQ(node.m_state, CNodeData::NODE_INSTALL_COMPONENT_FAILED);
            EXPECT_EQ(node.m_nodeStatusText, QStringLiteral("FailedToRunComponent"));
            EXPECT_EQ(node.m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
        }
        m_processor.slotFileProcessorCleanUp();
    }
}

// ---- host names and addresses ----

TEST_F(ReportProcessorTest, IPv6NodesFindTheirFolderAndMatchHowEverTheEngineWritesTheAddress)
{
    // The same address as fe80::1, written in upper case and with one zero group spelled out, so
    // comparing the texts, even without regard to case, would not match them.
    Host reported;
    reported.address = QStringLiteral("FE80:0::1"); // as the engine names the host
    reported.errorCode = QStringLiteral("JYR-7");
    Component component;
    component.fileName = QStringLiteral("fw.zip");
    component.name = QStringLiteral("System ROM");
    reported.components = {component};
    // The parts are written one by one instead of through writeRun, because the combined report
    // and the install details folder have to use different spellings of the address.
    ASSERT_TRUE(writer().prepareEngineFolder());
    ASSERT_TRUE(writer().writeCombinedReport({reported}));
    // The install details lie in the folder made of the node's own address.
    Host own = reported;
    own.address = QStringLiteral("fe80::1");
    ASSERT_TRUE(writer().writeInstallDetails(own));
    // Colons become dots in the folder name, so fe80::1 gives fe80..1. The two dots stand inside a
    // longer name and do not lead to a parent folder.
    EXPECT_TRUE(QFileInfo::exists(newLogs() + QStringLiteral("/fe80..1/JYR_InstallDetails.xml")));
    // A second node whose file is missing brings in the execution details.
    ASSERT_TRUE(writer().writeExecutionDetails({reported}, QStringLiteral("_1")));

    const NodeDataList results = run(entry({{"h1", "fe80::1"}, {"h2", "10.0.0.2"}}));
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_SUCCESS);
    EXPECT_EQ(results[0]->m_deployedComponents.size(), 1);
    // An error code is matched to its host by address and is kept even though the node succeeded;
    // the second node, which the file does not name, gets none.
    EXPECT_EQ(results[0]->m_engineErrorCodes, QStringList{QStringLiteral("JYR-7")});
    EXPECT_EQ(results[1]->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_TRUE(results[1]->m_engineErrorCodes.isEmpty());

    EXPECT_TRUE(CDYVJYRFileProcessor::sameHost(QStringLiteral("esx-1.Example.com"), QStringLiteral("ESX-1.example.com")));
    // One address is a prefix of the other, so a comparison that stopped early would give one node
    // the result of another.
    EXPECT_FALSE(CDYVJYRFileProcessor::sameHost(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.10")));
}

TEST_F(ReportProcessorTest, TwoNodesWithOneAddressBothGetAResult)
{
    // A single reported host serves both h1 and h2. Lookup must go from node to report: going from
    // report to node could stop at h1 and leave h2 without a result.
    Host host;
    host.address = QStringLiteral("10.0.0.1");
    host.returnCode = QStringLiteral("1");
    ASSERT_TRUE(writer().writeRun({host}));
    const NodeDataList results = run(entry({{"h1", "10.0.0.1"}, {"h2", "10.0.0.1"}, {"h3", "10.0.0.3"}}));
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[0]->m_nodeId, QStringLiteral("h1"));
    EXPECT_EQ(results[1]->m_nodeId, QStringLiteral("h2"));
    EXPECT_EQ(results[2]->m_nodeId, QStringLiteral("h3"));
    EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(results[1]->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(results[2]->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    // Separate objects, so that changing one node's result later does not change the other's.
    EXPECT_NE(results[0].data(), results[1].data());
    // Each result names the appliance that manages its own node, reported or not.
    for (int i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i]->m_operationRequestor, QStringLiteral("Appliance %1").arg(i + 1)) << i;
}

TEST_F(ReportProcessorTest, ANameThatWouldLeaveTheReportFoldersIsNeverRead)
{
    // Reports that say success wait where a crafted name would lead.
    Host host;
    host.address = QStringLiteral("10.0.0.1");
    ASSERT_TRUE(writer().writeRun({host}));
    // Rooted one level above staging(), this second run lies where the baseline "../BL-100" would
    // lead from there, so following the name would yield a success and fail the test.
    ASSERT_TRUE(CEngineReportWriter(m_dir.path(), QStringLiteral("BL-100"), m_dir.path()).writeRun({host}));

    // The names climb out, name the parent itself, add a folder level, or are empty, which would
    // make the path end at the staging root.
    for (const char* baseline : {"../BL-100", "..", "BL/100", ""}) {
        SCOPED_TRACE(baseline);
        const NodeDataList results = run(entry({{"h1", "10.0.0.1"}}, QLatin1String(baseline)));
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(m_combinedCode, RC_FAILURE);
        EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
        EXPECT_EQ(results[0]->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
        EXPECT_TRUE(results[0]->m_deployedComponents.isEmpty());
    }
    // logs/jyr/../../10.0.0.1 is where the second writer put its install details.
    const NodeDataList results = run(entry({{"h1", "../../10.0.0.1"}, {"h2", "10.0.0.1"}}));
    ASSERT_EQ(results.size(), 2);
    // Only the node with the crafted address fails; its neighbour in the same entry keeps its own
    // result.
    EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(results[1]->m_state, CNodeData::NODE_INSTALL_SUCCESS);

    // Besides plain addresses, an IPv6 zone such as %eth0 and host names with dashes are accepted.
    // The second list shows the limits: nothing empty, no name made of dots alone, no slash,
    // underscore or blank.
    for (const char* address : {"10.0.0.1", "fe80::1", "fe80::1%eth0", "esx-1.example.com"})
        EXPECT_TRUE(CDYVJYRFileProcessor::isSafeNodeAddress(QLatin1String(address))) << address;
    for (const char* address : {"", ".", "..", "a/b", "../x", "esx_1", "esx 1"})
        EXPECT_FALSE(CDYVJYRFileProcessor::isSafeNodeAddress(QLatin1String(address))) << address;
}

// ---- execution details ----

TEST_F(ReportProcessorTest, ExecutionDetailsComeOnlyFromTheNewestFileOfThisRun)
{
    Host missing;
    missing.address = QStringLiteral("10.0.0.1");
    // Without install details the node has no result of its own, which is what makes the processor
    // turn to the execution details.
    missing.writeInstallDetails = false;
    ASSERT_TRUE(writer().writeRun({missing}));

    Host named = missing;
    named.errorCode = QStringLiteral("STALE");
    // One hour before the run's start, so the code STALE belongs to an earlier run and must not
    // reach the node.
    const QDateTime before = m_createdAt.addSecs(-3600);
    ASSERT_TRUE(writer().writeExecutionDetails({named}, QStringLiteral("_old"), QString(), before));
    NodeDataList results = run(entry({{"h1", "10.0.0.1"}}));
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0]->m_engineErrorCodes.isEmpty()) << results[0]->m_engineErrorCodes.join(',').toStdString();

    named.errorCode = QStringLiteral("OLDER");
    // Both files are stamped after the run's start, at 5 and 60 seconds, so age alone rules out
    // neither. The newest one wins outright: its code is the only one in the list, and codes of
    // several files are not gathered.
    ASSERT_TRUE(writer().writeExecutionDetails({named}, QStringLiteral("_a"), QString(), m_createdAt.addSecs(5)));
    named.errorCode = QStringLiteral("NEWEST");
    ASSERT_TRUE(writer().writeExecutionDetails({named}, QStringLiteral("_b"), QString(), m_createdAt.addSecs(60)));
    results = run(entry({{"h1", "10.0.0.1"}}));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]->m_engineErrorCodes, QStringList{QStringLiteral("NEWEST")});
    EXPECT_EQ(results[0]->m_engineErrorCode, QStringLiteral("NEWEST"));
    EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(results[0]->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);

    // Without the run's start no file can be shown to be this run's.
    QSignalSpy finished(&m_processor, &CDYVJYRFileProcessor::signalFinishedExec);
    // Called directly because run() always passes m_createdAt. The files that gave NEWEST a moment
    // ago are still there, so the empty list below comes from the invalid start time alone.
    m_processor.slotExecute(entry({{"h1", "10.0.0.1"}}), QDateTime());
    ASSERT_EQ(finished.count(), 1);
    results = finished.first().first().value<NodeDataList>();
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0]->m_engineErrorCodes.isEmpty());
}

TEST_F(ReportProcessorTest, AStartUpErrorOfTheEngineReachesEveryNode)
{
    Host first;
    first.address = QStringLiteral("10.0.0.1");
    first.writeInstallDetails = false;
    // Copied after writeInstallDetails is cleared, so the second host has no install details
    // either.
    Host second = first;
    second.address = QStringLiteral("10.0.0.2");
    ASSERT_TRUE(writer().writeRun({first, second}));
    // The host list is empty and the code is passed as the start-up error, so it belongs to no
    // address. Both nodes are therefore expected to carry it as their own.
    ASSERT_TRUE(writer().writeExecutionDetails({}, QStringLiteral("_1"), QStringLiteral("JYR-START-9")));

    const NodeDataList results = runTwoNodes();
    ASSERT_EQ(results.size(), 2);
    for (const NodeDataPtr& node : results) {
        EXPECT_EQ(node->m_engineErrorCodes, QStringList{QStringLiteral("JYR-START-9")});
        EXPECT_EQ(node->m_engineErrorCode, QStringLiteral("JYR-START-9"));
        EXPECT_EQ(node->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    }
}

// The older engine keeps its install details in a folder of its own, but its execution details
// lie beside the newer engine's: a file in the older engine's log folder is none of them.
TEST_F(ReportProcessorTest, BothEnginesLeaveTheirExecutionDetailsInTheNewerEnginesLogFolder)
{
    Host host;
    host.address = QStringLiteral("10.0.0.1");
    host.writeInstallDetails = false;
    host.errorCode = QStringLiteral("DYV-3");
    ASSERT_TRUE(writer(CEngineReportWriter::OlderEngine).writeRun({host}));
    host.errorCode = QStringLiteral("WRONG-FOLDER");
    CEngineReportWriter olderFolder = writer(CEngineReportWriter::OlderEngine);
    olderFolder.setExecutionDetailsFolder(oldLogs());
    // Stamped 60 seconds after the run's start to make it the newest file: if the older engine's
    // folder were searched as well, WRONG-FOLDER would win over DYV-3.
    ASSERT_TRUE(olderFolder.writeExecutionDetails({host}, QStringLiteral("_9"), QString(), m_createdAt.addSecs(60)));

    const NodeDataList results = run(entry({{"h1", "10.0.0.1"}}));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]->m_engineErrorCodes, QStringList{QStringLiteral("DYV-3")});
}

// ---- batches ----

TEST_F(ReportProcessorTest, EveryBatchHandsOverItsOwnNodesOnly)
{
    // An entry without nodes is still answered: run() expects both signals here too, the second
    // with an empty list, so a waiting caller is not left hanging.
    EXPECT_TRUE(run(entry({})).isEmpty());

    const NodeDataList first = run(entry({{"h1", "10.0.0.1"}}));
    ASSERT_EQ(first.size(), 1);
    // No clean-up in between: the earlier batch's results are not reported again.
    const NodeDataList second = run(entry({{"h2", "10.0.0.2"}, {"h3", "10.0.0.3"}}));
    ASSERT_EQ(second.size(), 2);
    EXPECT_EQ(second[0]->m_nodeId, QStringLiteral("h2"));
    EXPECT_EQ(second[1]->m_nodeId, QStringLiteral("h3"));
    // The receiver's results outlive the clean-up.
    m_processor.slotFileProcessorCleanUp();
    // The second call finds nothing left to clean and must do no harm.
    m_processor.slotFileProcessorCleanUp();
    EXPECT_EQ(first[0]->m_nodeId, QStringLiteral("h1"));
    // The third node made in this test, counting h1 of the earlier batch, hence the .3.
    EXPECT_EQ(second[1]->m_vykIp, QStringLiteral("192.168.1.3"));
}

// Does without the fixture, whose processor stays on the test's thread. Here the call and the
// answer both cross threads as queued events, so the arguments are copied and their types must be
// known to Qt's meta-type system.
TEST(ReportProcessorThreadTest, AnEntryQueuedToTheProcessorsThreadIsAnsweredWithItsResults)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    CEngineReportWriter::Host host;
    host.address = QStringLiteral("10.0.0.1");
    ASSERT_TRUE(CEngineReportWriter(dir.path(), QStringLiteral("BL-1"), dir.path() + QStringLiteral("/jyr")).writeRun({host}));

    // Lives on this stack frame while the job holds its bare address, so it has to outlast the
    // processor's work on the other thread.
    CNodeData node;
    node.m_nodeId = QStringLiteral("h1");
    node.m_nodeIp = QStringLiteral("10.0.0.1");
    JobExecutorEntryPtr job = JobExecutorEntryPtr::create();
    job->m_qomId = QStringLiteral("BL-1");
    job->m_stagingRoot = dir.path();
    job->m_nodes = {&node};

    auto* processor = new CDYVJYRFileProcessor();
    // Set while the processor still belongs to this thread; after the move a direct call would run
    // beside its own thread's work.
    processor->setLogRoots(dir.path() + QStringLiteral("/jyr"), dir.path() + QStringLiteral("/dyv"));
    // The answer is queued to an object of this thread, as the executor receives it: a spy would
    // record it on the processor's thread while this one reads it.
    QObject receiver;
    NodeDataList results;
    int answers = 0;
    QObject::connect(
        processor, &CDYVJYRFileProcessor::signalFinishedExec, &receiver,
        [&](const NodeDataList& answer) {
            results = answer;
            ++answers;
        },
        Qt::QueuedConnection);
    processor->moveToOwnThread();
    ASSERT_TRUE(processor->startOwnThread());
    // A true result only says that the call was queued, not that it ran. The start time lies 5
    // seconds back so that the reports written just above count as newer than the run's start.
    ASSERT_TRUE(QMetaObject::invokeMethod(processor, "slotExecute", Qt::QueuedConnection,
                                          Q_ARG(JobExecutorEntryPtr, job),
                                          Q_ARG(QDateTime, QDateTime::currentDateTime().addSecs(-5))));
    // Waiting has to process this thread's events, since the lambda that raises answers runs here
    // and only when the queued signal is delivered. The wait gives up after 10 seconds.
    ASSERT_TRUE(CEventWait::until(10000, [&answers] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]->m_state, CNodeData::NODE_INSTALL_SUCCESS);
    // The thread must have ended before the delete: a QObject may not be destroyed from another
    // thread while its own may still be delivering events to it.
    EXPECT_TRUE(processor->stopOwnThread(10000));
    delete processor;
}

} // namespace
