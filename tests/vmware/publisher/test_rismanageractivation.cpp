// The activation publication over two processors, the component results after a reboot, and
// the reboot of a processor's host through the vCenter seam.
#include "activationresults.h"
#include "common/logcapture.h"
#include "dyvtoolssysteminventoryns.h"
#include "statewriterecord.h"
#include "vmware/publisher/publicationtestutil.h"

namespace {

typedef QPair<QString, QStringList> Entry;

// A SystemInventory document with one component per (name, result).
QByteArray inventoryWith(const QList<QPair<const char*, const char*>>& components)
{
    QJsonArray list;
    for (const auto& component : components)
        list.append(QJsonObject{{QStringLiteral("ComponentName"), QLatin1String(component.first)},
                                {QStringLiteral("DeploymentResult"), QLatin1String(component.second)}});
    return QJsonDocument(QJsonObject{{QStringLiteral("NodeStatus"), QStringLiteral("SuccessRebootRequired")},
                                     {QStringLiteral("ComponentInventory"), list}})
        .toJson(QJsonDocument::Compact);
}

QStringList resultsOf(const QJsonObject& inventoryDocument)
{
    QStringList results;
    for (const QJsonValue& value : inventoryDocument.value(QStringLiteral("ComponentInventory")).toArray())
        results.append(value.toObject().value(QStringLiteral("DeploymentResult")).toString());
    return results;
}

} // namespace

class RisManagerActivationTest : public RisPublicationTest
{
};

TEST(ActivationResultsTest, RebootRequiredBecomesSuccessAndFailuresAreNamed)
{
    struct Row {
        const char* name;
        QList<QPair<const char*, const char*>> components;
        int result;
        QString failed;
        QStringList after;
    };
    const QList<Row> rows = {
        {"mixed",
         {{"A", "SuccessRebootRequired"}, {"B", "failedtoruncomponent"},
          {"C", "Success, reboot required to activate new version"}, {"D", "GeneralFailure"}},
         0, QStringLiteral(",B,D"),
         {QStringLiteral("Success"), QStringLiteral("failedtoruncomponent"), QStringLiteral("Success"),
          QStringLiteral("GeneralFailure")}},
        {"nothing to rewrite", {{"A", "Success"}, {"B", "UpdateReturnedError"}}, 1, QStringLiteral(",B"),
         {QStringLiteral("Success"), QStringLiteral("UpdateReturnedError")}},
        {"letter case", {{"A", "SUCCESSREBOOTREQUIRED"}}, 0, QString(), {QStringLiteral("Success")}},
        {"empty inventory", {}, 1, QString(), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CDYVToolsSystemInventoryNS inventory;
        HIntentList components;
        for (const auto& component : row.components) {
            HSharedPtr entry(new CHIntent());
            entry->amm(QStringLiteral("ComponentName"), component.first);
            entry->amm(QStringLiteral("DeploymentResult"), component.second);
            components.append(entry);
        }
        inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("SuccessRebootRequired"));
        inventory.amm(QStringLiteral("ComponentInventory"), components, false);
        QString failed;
        EXPECT_EQ(CActivationResults::update(inventory, failed), row.result);
        EXPECT_EQ(failed, row.failed);
        const QJsonObject json = QJsonDocument::fromJson(inventory.toJsonFromHIntent().toUtf8()).object();
        // Success only when no component failed; otherwise the status the deployment left.
        EXPECT_EQ(json.value(QStringLiteral("NodeStatus")).toString(),
                  row.failed.isEmpty() && !row.components.isEmpty() ? QStringLiteral("Success")
                                                                      : QStringLiteral("SuccessRebootRequired"));
        EXPECT_EQ(resultsOf(json), row.after);
    }
}

TEST_F(RisManagerActivationTest, EachProcessorShowsItsActivationAndTheNodeManagerAlwaysHears)
{
    const int intake = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
    // The sync state the walk leaves, whatever the node came with: 1 once the processor shows the
    // state and the copy into the appliance's document answered 0 (which it does even when the
    // appliance refused that copy), else 2.
    const int written = CNodeData::RIS_IN_SYNC;
    const int unwritten = CNodeData::RIS_MARKED_FOR_RECOVERY;
    const QByteArray rebootRequired = inventoryWith({{"A", "SuccessRebootRequired"}, {"B", "FailedToRunComponent"}});
    const QByteArray allSucceeded = inventoryWith({{"A", "Success"}});
    struct Row {
        const char* name;
        QList<int> states;
        Fault fault; // on processor 0
        QByteArray inventory0;
        QStringList shown;
        QList<int> statesAfter;
        QList<int> syncAfter;
        const char* heard;
        QStringList results0; // component results afterwards; empty: the document is not written
        QString messageId0;
        QList<Entry> additional0;
    };
    const QList<Row> rows = {
        {"activating", {24, 24}, NoFault, kInventory, {"Activating", "Activating"}, {24, 24}, {written, written},
         "activating", QStringList(), QStringLiteral("Success"), {}},
        {"activated, results rewritten", {18}, NoFault, rebootRequired, {"Activated"}, {18}, {written}, "activated",
         {QStringLiteral("Success"), QStringLiteral("FailedToRunComponent")}, QStringLiteral("Success"), {}},
        {"activated, nothing to rewrite", {18}, NoFault, allSucceeded, {"Activated"}, {18}, {written}, "activated",
         QStringList(), QStringLiteral("Success"), {}},
        // The node manager must hear about failed reboots too, last in the list or not.
        {"activate failed", {24, 25}, NoFault, kInventory, {"Activating", "ActivateFailed"}, {24, 25},
         {written, written}, "activating", QStringList(), QStringLiteral("Success"), {}},
        {"activate failed names the failed components", {25}, NoFault, rebootRequired, {"ActivateFailed"}, {25},
         {written}, "activating", QStringList(), QStringLiteral("RebootCommandExecutionFailed"),
         {Entry(QStringLiteral("RebootCommandExecutionFailed"), {QStringLiteral(",B")})}},
        // The host did come back: a refused write is published again later, not a failed reboot.
        {"activated, status write refused", {18}, SettingsRefused, rebootRequired, {"Before"}, {18}, {unwritten},
         "activated", {QStringLiteral("Success"), QStringLiteral("FailedToRunComponent")}, QString(), {}},
        // The status was taken, but the appliance's copy was not made: its new request stands, and
        // the service's own document keeps what happened, never a failure made up for it. That
        // page can take nothing of the node's, so nothing is owed to it any more.
        {"activated, the appliance's request changed meanwhile", {18}, OrderChanged, rebootRequired,
         {"Activated"}, {18}, {written}, "activated",
         {QStringLiteral("Success"), QStringLiteral("FailedToRunComponent")}, QString(), {}},
        {"session refused", {24}, SessionRefused, kInventory, {"Before"}, {24}, {unwritten}, "activating", QStringList(),
         QString(), {}},
        // A node that still waits for its reboot keeps its boot time and status.
        {"reboot pending", {10}, NoFault, kInventory, {"Before"}, {10}, {intake}, "activating", QStringList(),
         QString(), {}},
        {"empty", {}, NoFault, kInventory, {}, {}, {}, "activating", QStringList(), QString(), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        fake(0).setDocument(paths(0).inventory, row.inventory0);
        inject(0, row.fault);
        NodeDataList nodes;
        for (int i = 0; i < row.states.size(); ++i) {
            NodeDataPtr each = nodeIn(i, row.states.at(i));
            each->m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
            nodes.append(each);
        }

        m_publisher->slotUpdateRISForActivateResultsExecute(nodes);

        EXPECT_EQ(m_heard, QStringList{QString::fromLatin1(row.heard)});
        EXPECT_EQ(m_heardNodes, nodes);
        for (int i = 0; i < row.states.size(); ++i) {
            SCOPED_TRACE(i);
            const QString shown = row.shown.at(i);
            EXPECT_EQ(settings(i).value(QStringLiteral("RequestStatus")).toString(), shown);
            EXPECT_EQ(int(nodes.at(i)->m_state), row.statesAfter.at(i));
            EXPECT_EQ(int(nodes.at(i)->m_risSyncState), row.syncAfter.at(i));
            const bool published = shown != QLatin1String("Before") || row.fault == SettingsRefused;
            EXPECT_EQ(tool(i).value(QStringLiteral("LastBootUptime")).toString(),
                      published ? QStringLiteral("None") : QStringLiteral("Before"));
            if (!published) {
                EXPECT_EQ(writes(fake(i)), QStringList());
            }
        }
        if (!row.states.isEmpty()) {
            const bool inventoryWritten = writes(fake(0)).contains(QStringLiteral("PUT ") + paths(0).inventory);
            EXPECT_EQ(inventoryWritten, !row.results0.isEmpty());
            if (!row.results0.isEmpty()) {
                EXPECT_EQ(resultsOf(inventory(0)), row.results0);
                const bool allSucceeded = row.results0.count(QStringLiteral("Success")) == row.results0.size();
                EXPECT_EQ(inventory(0).value(QStringLiteral("NodeStatus")).toString(),
                          allSucceeded ? QStringLiteral("Success") : QStringLiteral("SuccessRebootRequired"));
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

// An activation shows the node's own deploy results, as they stand after it, whatever the page
// held: results that never reached the processor (a refused write, a kill during their
// publication, a page nobody emptied or wrote) get there now, and a node whose results are not
// on the page is not taken for shown (sync state 2), so the recovery publishes them again. Its
// state counts as taken by the server settings all the same, from the answer of that write.
TEST_F(RisManagerActivationTest, AnActivationShowsTheNodesOwnResults)
{
    const QByteArray rebootRequired = inventoryWith({{"A", "SuccessRebootRequired"}, {"B", "Success"}});
    enum PageFault { PageHolds, PageNeverWritten, PageReadRefused, PageWriteRefused };
    struct Row {
        const char* name;
        int state;
        QByteArray page; // before the step
        PageFault fault;
        QStringList results; // on the page afterwards
        bool written;        // the page was put (by the second activation, with twice)
        int syncAfter;
        bool twice = false; // published again once it has been shown
    };
    const QStringList bothSucceeded = {QStringLiteral("Success"), QStringLiteral("Success")};
    const QStringList waitedForReboot = {QStringLiteral("SuccessRebootRequired"), QStringLiteral("Success")};
    const QList<Row> rows = {
        {"activated, the deploy results on the page", 18, rebootRequired, PageHolds, bothSucceeded, true,
         CNodeData::RIS_IN_SYNC},
        {"activated, shown already", 18, rebootRequired, PageHolds, bothSucceeded, false, CNodeData::RIS_IN_SYNC, true},
        {"activated, page emptied by the staging", 18, "{}", PageHolds, bothSucceeded, true, CNodeData::RIS_IN_SYNC},
        {"activated, page never written", 18, QByteArray(), PageNeverWritten, bothSucceeded, true,
         CNodeData::RIS_IN_SYNC},
        {"activated, page read refused", 18, "{}", PageReadRefused, {}, false, CNodeData::RIS_MARKED_FOR_RECOVERY},
        {"activated, page write refused", 18, "{}", PageWriteRefused, {}, true, CNodeData::RIS_MARKED_FOR_RECOVERY},
        {"activate failed, page emptied by the staging", 25, "{}", PageHolds, waitedForReboot, true,
         CNodeData::RIS_IN_SYNC},
        {"activate failed, shown already", 25, "{}", PageHolds, waitedForReboot, false, CNodeData::RIS_IN_SYNC, true},
        {"activate failed, page write refused", 25, "{}", PageWriteRefused, {}, true,
         CNodeData::RIS_MARKED_FOR_RECOVERY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        fake(0).setDocument(paths(0).inventory, row.page);
        if (row.fault == PageReadRefused)
            fake(0).scriptStatuses("GET", paths(0).inventory, {400});
        else if (row.fault == PageWriteRefused)
            fake(0).scriptStatuses("PUT", paths(0).inventory, {400});
        NodeDataPtr node = nodeIn(0, row.state);
        // A host of its own: the publisher keeps what the page last took of each node.
        node->m_nodeId = QLatin1String(row.name);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        node->m_nodeStatusText = QStringLiteral("SuccessRebootRequired");
        node->m_componentCount = 2;
        const QList<QPair<const char*, const char*>> components = {{"A", "SuccessRebootRequired"}, {"B", "Success"}};
        for (const auto& component : components) {
            HSharedPtr deployed(new CHIntent());
            deployed->amm(QStringLiteral("ComponentName"), QLatin1String(component.first));
            deployed->amm(QStringLiteral("DeploymentResult"), QLatin1String(component.second));
            node->m_deployedComponents.append(deployed);
        }

        m_publisher->slotUpdateRISForActivateResultsExecute({node});
        if (row.twice) {
            fake(0).clearRequests();
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            m_publisher->processorCache().clear();
            m_publisher->slotUpdateRISForActivateResultsExecute({node});
        }

        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(),
                  row.state == 18 ? QStringLiteral("Activated") : QStringLiteral("ActivateFailed"));
        EXPECT_EQ(int(node->m_risSyncState), row.syncAfter);
        EXPECT_GT(node->m_outcomeTakenMs, 0);
        EXPECT_EQ(writes(fake(0)).contains(QStringLiteral("PUT ") + paths(0).inventory), row.written);
        EXPECT_EQ(resultsOf(inventory(0)), row.results) << QJsonDocument(inventory(0)).toJson().toStdString();
        if (!row.results.isEmpty()) {
            EXPECT_EQ(inventory(0).value(QStringLiteral("NodeStatus")).toString(),
                      row.state == 18 ? QStringLiteral("Success") : QStringLiteral("SuccessRebootRequired"));
        }
        // The node's results themselves are left as they are: the node table keeps them.
        bool ok = false;
        EXPECT_EQ(node->m_deployedComponents.first()->gs(QStringLiteral("DeploymentResult"), ok),
                  QStringLiteral("SuccessRebootRequired"));
    }
}

// An Activated owed to server settings that name another order than the node's (another install
// type, or another baseline, "Pending"): the page can take none of it. The one publication shows
// the outcome on the service's own page, never a "Pending" copied from that page, writes nothing
// into the server settings, logs one WARN naming the page's order and no ERROR, and leaves the
// node owing nothing there and without a taken time (the page's Pending is no retry of it).
// Published again while the page stays so: nothing goes there and nothing is logged again. The
// last-operation walk that reads the page finds it naming the node's order again: the outcome is
// owed once more, and its publication writes it there.
TEST_F(RisManagerActivationTest, AnActivationIsOwedToServerSettingsOnlyWhileTheyNameTheNodesOrder)
{
    const struct {
        const char* name;
        QByteArray page;
        const char* pageOrder;
    } rows[] = {
        {"another install type", R"({"BaselineUri":"http://appliance/baselines/baseline-1",
            "InstallType":"FirmwareAndOSDrivers","ForceInstall":false,"InstallState":{"State":"Pending"}})",
         "FirmwareAndOSDrivers"},
        {"another baseline pending", R"({"BaselineUri":"http://appliance/baselines/BL-OLD",
            "InstallType":"FirmwareOnly","ForceInstall":false,"InstallState":{"State":"Pending"}})",
         "BL-OLD"},
    };
    const QByteArray ownPending = R"({"BaselineUri":"http://appliance/baselines/baseline-1","InstallType":"FirmwareOnly",
        "ForceInstall":false,"InstallState":{"State":"Pending"}})";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        // What the node table keeps of each node's state writes, across the publications.
        QHash<QString, QString> records;
        m_publisher->setStateWriteRecords([&](const QString& id) { return records.value(id); },
                                          [&](const QString& id, const QString& text) {
                                              records.insert(id, text);
                                              return true;
                                          });
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        fake(0).setDocument(paths(0).serverSettings, row.page);
        fake(0).setDocument(paths(0).inventory, inventoryWith({{"A", "SuccessRebootRequired"}}));
        NodeDataPtr node = nodeIn(0, CNodeData::NODE_ACTIVATED);
        // A host of its own: the publisher keeps what the page last took of each node.
        node->m_nodeId = QLatin1String(row.name);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        HSharedPtr deployed(new CHIntent());
        deployed->amm(QStringLiteral("ComponentName"), QStringLiteral("A"));
        deployed->amm(QStringLiteral("DeploymentResult"), QStringLiteral("SuccessRebootRequired"));
        node->m_deployedComponents.append(deployed);
        node->m_componentCount = 1;
        node->m_nodeStatusText = QStringLiteral("SuccessRebootRequired");
        const auto serverSettingsWrites = [&] {
            int count = 0;
            for (const QString& line : writes(fake(0)))
                count += line.endsWith(paths(0).serverSettings) ? 1 : 0;
            return count;
        };
        const auto settingsStates = [&] {
            QStringList states;
            for (const CFakeHttpRequest& request : fake(0).requests()) {
                const QJsonObject body = QJsonDocument::fromJson(request.body).object();
                if (request.path == paths(0).settings && request.method != "GET" && body.contains("RequestStatus"))
                    states.append(body.value(QStringLiteral("RequestStatus")).toString());
            }
            return states;
        };
        const auto leftOffWarnings = [&] {
            return int(log.text().count(QStringLiteral("nothing of it is owed there")));
        };

        m_publisher->slotUpdateRISForActivateResultsExecute({node});
        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Activated"));
        EXPECT_EQ(settingsStates(), QStringList{QStringLiteral("Activated")}) << "the service's own page";
        EXPECT_EQ(serverSettingsWrites(), 0);
        EXPECT_EQ(int(node->m_risSyncState), int(CNodeData::RIS_IN_SYNC));
        EXPECT_EQ(node->m_outcomeTakenMs, 0) << "no retry counts from a page that took nothing";
        EXPECT_EQ(leftOffWarnings(), 1);
        EXPECT_TRUE(log.text().contains(QLatin1String(row.pageOrder)));
        EXPECT_FALSE(log.text().contains(QStringLiteral("[ERROR]"))) << log.text().toStdString();
        EXPECT_EQ(m_heard, QStringList{QStringLiteral("activated")});

        // Published again while the page stays as it is (a pass that finds it owed for another
        // reason): nothing goes there, nothing more is logged.
        fake(0).clearRequests();
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        m_publisher->processorCache().clear();
        m_publisher->slotUpdateRISForActivateResultsExecute({node});
        EXPECT_EQ(serverSettingsWrites(), 0);
        EXPECT_FALSE(settingsStates().contains(QStringLiteral("Pending")));
        EXPECT_EQ(int(node->m_risSyncState), int(CNodeData::RIS_IN_SYNC));
        EXPECT_EQ(leftOffWarnings(), 1);

        // The stamp that reads the page every poll: owed again only once it names the node's order.
        m_publisher->processorCache().clear();
        m_publisher->slotSetLastOperationTimeInRis({node}, false);
        EXPECT_EQ(int(node->m_risSyncState), int(CNodeData::RIS_IN_SYNC)) << "the page still names the other order";
        fake(0).setDocument(paths(0).serverSettings, ownPending);
        m_publisher->processorCache().clear();
        m_publisher->slotSetLastOperationTimeInRis({node}, false);
        EXPECT_EQ(int(node->m_risSyncState), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
        EXPECT_FALSE(CStateWriteRecord::fromText(records.value(node->m_nodeId)).leftOff);
        fake(0).clearRequests();
        m_publisher->processorCache().clear();
        m_publisher->slotUpdateRISForActivateResultsExecute({node});
        EXPECT_GE(serverSettingsWrites(), 1);
        EXPECT_EQ(stored(fake(0), paths(0).serverSettings).value(QStringLiteral("InstallState")).toObject().value(
                      QStringLiteral("State")).toString(),
                  QStringLiteral("Activated"));
        EXPECT_EQ(int(node->m_risSyncState), int(CNodeData::RIS_IN_SYNC));
        EXPECT_GT(node->m_outcomeTakenMs, 0);
        m_publisher->setStateWriteRecords({}, {});
    }
}

// Every node of the address is rebooted through the vCenter seam; no node, or no seam, is 1.
TEST_F(RisManagerActivationTest, ActivateHostRebootsThroughVcenter)
{
    NodeDataPtr first = nodeIn(0, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    NodeDataPtr other = nodeIn(1, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    m_publisher->initializeRisMGr({first, other}, false, false);
    EXPECT_EQ(m_publisher->activateHost(address(2)), 1);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("No vCenter reboot is available")));

    QStringList calls;
    int answer = 0;
    m_publisher->setHostServices(
        [&](const QString& vCenterIp, const QString& hostId) {
            calls.append(vCenterIp + QLatin1Char('/') + hostId);
            return answer;
        },
        nullptr);
    EXPECT_EQ(m_publisher->activateHost(address(9)), 1);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(m_publisher->activateHost(address(3)), 0);
    EXPECT_EQ(calls, QStringList{QStringLiteral("10.1.1.1/esx-2")});
    answer = 55;
    EXPECT_EQ(m_publisher->activateHost(address(2)), 55);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Failed reboot for host esx-1 error=55")));
    EXPECT_EQ(m_processor.requests().size(), 0);
}
