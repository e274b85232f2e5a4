// What one publisher step asks of a processor: the appliance's server settings are read afresh
// wherever the step asks whether the appliance changed its order (the change check, and before
// every copy of the service's state into them), so an order placed while the step runs is seen
// and never overwritten; every other page is read at most once per step.
#include <QHash>

#include <functional>

#include "statewriterecord.h"
#include "vmware/publisher/publicationtestutil.h"

namespace {

QJsonObject installStateOf(const QJsonObject& page)
{
    return page.value(QStringLiteral("InstallState")).toObject();
}

} // namespace

class RisManagerStepReadsTest : public RisPublicationTest
{
protected:
    struct Row {
        const char* name;
        std::function<void(CRisManager&, const NodeDataList&)> step;
        int state;
    };

    static QList<Row> rows()
    {
        return {
            {"staging", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStageExecute(n, false); },
             CNodeData::NODE_STAGING},
            {"staged", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStageExecute(n, false); },
             CNodeData::NODE_STAGED},
            {"deploying", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n); },
             CNodeData::NODE_DEPLOYING},
            {"deploy results",
             [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n, false); },
             CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED},
            {"activation results",
             [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForActivateResultsExecute(n); },
             CNodeData::NODE_ACTIVATED},
            {"state change", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStateChange(n, false); },
             CNodeData::NODE_SCHEDULED},
        };
    }

    // Methods of the requests to one page of processor 0, in order.
    QStringList requestsOf(const QString& path) const
    {
        QStringList methods;
        for (const QString& line : m_processor.requestLines()) {
            if (line.section(QLatin1Char(' '), 1) == path)
                methods.append(line.section(QLatin1Char(' '), 0, 0));
        }
        return methods;
    }
};

TEST_F(RisManagerStepReadsTest, ServerSettingsAreReadAfreshBeforeEveryWriteBackAndOtherPagesOncePerStep)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        reset();
        row.step(*m_publisher, {nodeIn(0, row.state)});
        const QStringList serverSettings = requestsOf(paths(0).serverSettings);
        const QString log = m_processor.requestLines().join(QLatin1Char('\n'));
        // The step's own copy is read once, then every write-back is judged on a read of its
        // own: no PATCH follows a PATCH, and the page is read more often than written.
        ASSERT_FALSE(serverSettings.isEmpty()) << log.toStdString();
        EXPECT_EQ(serverSettings.first(), QStringLiteral("GET")) << log.toStdString();
        int gets = 0;
        for (int i = 0; i < serverSettings.size(); ++i) {
            if (serverSettings.at(i) == QLatin1String("GET")) {
                ++gets;
                continue;
            }
            EXPECT_EQ(serverSettings.value(i - 1), QStringLiteral("GET")) << "write-back without a fresh read\n"
                                                                          << log.toStdString();
        }
        EXPECT_GE(gets, 2) << log.toStdString();
        // The service's own pages: one read each, whatever the step writes to them.
        for (const QString& page : {paths(0).tool, paths(0).settings, paths(0).inventory})
            EXPECT_LE(requestsOf(page).count(QStringLiteral("GET")), 1) << page.toStdString() << "\n" << log.toStdString();
    }
}

TEST_F(RisManagerStepReadsTest, AnOrderTheAppliancePlacesDuringAStepIsNotOverwritten)
{
    // The service's copy says its own request is on the way; then the appliance places a new
    // order for another baseline: seen first by the change check, or only after it, when the
    // step is about to copy its state back. That page can take nothing of the node's run, so
    // nothing of it is owed there any more: the node is not published again for it.
    const QByteArray ours =
        R"({"BaselineUri":"http://appliance/baselines/baseline-1","InstallType":"FirmwareOnly","ForceInstall":false,
            "InstallState":{"State":"Staging","MessageID":""}})";
    const QByteArray newOrder =
        R"({"BaselineUri":"http://appliance/baselines/2","InstallType":"FirmwareOnly","ForceInstall":false,
            "InstallState":{"State":"Pending","MessageID":""}})";
    const auto staged = [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStageExecute(n, false); };
    const auto deployed = [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n, false); };
    struct Case {
        const char* name;
        std::function<void(CRisManager&, const NodeDataList&)> step;
        int state;
        int readsBefore;           // reads of the server settings still answered with the service's copy
        const char* requestStatus; // what the service's Settings say of its own request afterwards: what happened
        int syncState;
    };
    const QList<Case> cases = {
        // The step's own copy is the first read, the change check the second.
        {"staged, order seen by the change check", staged, CNodeData::NODE_STAGED, 1, "Staged",
         CNodeData::RIS_IN_SYNC},
        {"staged, order placed after the change check", staged, CNodeData::NODE_STAGED, 2, "Staged",
         CNodeData::RIS_IN_SYNC},
        {"deploy results, order seen by the change check", deployed, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, 1,
         "InstalledPendingReboot", CNodeData::RIS_IN_SYNC},
        {"deploy results, order placed after the change check", deployed,
         CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, 2, "InstalledPendingReboot", CNodeData::RIS_IN_SYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const QString path = paths(0).serverSettings;
        m_processor.setDocument(path, newOrder);
        // The reads after the row's copies see the order.
        QList<CFakeHttpResponse> copies;
        for (int i = 0; i < c.readsBefore; ++i)
            copies << CFakeHttpResponse::json(200, ours);
        m_processor.script("GET", path, copies);
        const NodeDataPtr node = nodeIn(0, c.state);
        c.step(*m_publisher, {node});
        const std::string log = m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        // The new order was there to be seen by a read of the step.
        EXPECT_GT(requestsOf(path).count(QStringLiteral("GET")), c.readsBefore) << log;
        const QJsonObject order = stored(m_processor, path);
        EXPECT_EQ(order.value(QStringLiteral("BaselineUri")).toString(), QStringLiteral("http://appliance/baselines/2"));
        EXPECT_EQ(order.value(QStringLiteral("InstallState")).toObject().value(QStringLiteral("State")).toString(),
                  QStringLiteral("Pending"))
            << log;
        EXPECT_EQ(settings(0).value(QStringLiteral("RequestStatus")).toString(), QLatin1String(c.requestStatus));
        EXPECT_EQ(int(node->m_risSyncState), c.syncState);
        EXPECT_EQ(int(node->m_state), c.state);
    }
}

// A republication writes the node's state into the server settings of a processor whose page gives
// no entity tag; the appliance places another order right under that write (with a tag the write
// would be refused instead), and the read after it fails: the write stays open. The next read
// of the page, by whatever step makes it (the last-operation stamp, also where it then stops at a
// changed install type; the mode walk), checks it first: the order under the write gets its
// Pending back there, and the record of the write is closed.
TEST_F(RisManagerStepReadsTest, TheNextReadOfThePageByAnyStepChecksAStateWriteLeftOpen)
{
    struct Case {
        const char* name;
        const char* placed; // the appliance's order, merged in right before the state write
        std::function<void(CRisManager&, const NodeDataList&)> nextStep;
    };
    const char* const newBaseline =
        R"({"BaselineUri":"http://appliance/baselines/2","InstallState":{"State":"Pending"}})";
    const char* const newInstallType =
        R"({"BaselineUri":"http://appliance/baselines/2","InstallType":"SoftwareOnly","InstallState":{"State":"Pending"}})";
    const Case cases[] = {
        {"the last-operation stamp", newBaseline,
         [](CRisManager& p, const NodeDataList& n) { p.slotSetLastOperationTimeInRis(n, false); }},
        {"the last-operation stamp, another install type", newInstallType,
         [](CRisManager& p, const NodeDataList& n) { p.slotSetLastOperationTimeInRis(n, false); }},
        {"the mode walk", newBaseline, [](CRisManager& p, const NodeDataList& n) { p.slotSetAutoModeInRis(n, true); }},
    };
    QHash<QString, QString> records; // the node table's
    m_publisher->setStateWriteRecords([&records](const QString& id) { return records.value(id); },
                                      [&records](const QString& id, const QString& text) {
                                          records.insert(id, text);
                                          return true;
                                      });
    const QString path = paths(0).serverSettings;
    const auto writesActivating = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject()
                   .value(QStringLiteral("State")).toString() == QLatin1String("Activating");
    };
    const auto isPendingAlone = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object()
               == QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        records.clear();
        m_processor.setEntityTags(CFakeManagementProcessor::NoEntityTags);
        m_processor.mergeBeforeWriteWhenBody("PATCH", path, writesActivating, QByteArray(c.placed));
        m_processor.failReadsAfterWrite(path, writesActivating, path, {CFakeHttpResponse::json(400, "{}")});
        const NodeDataPtr node = nodeIn(0, CNodeData::NODE_ACTIVATING);
        m_publisher->slotUpdateRISForSyncFailed({node});
        const std::string before = m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        ASSERT_EQ(installStateOf(stored(m_processor, path)).value(QStringLiteral("State")).toString(),
                  QStringLiteral("Activating"))
            << before;
        ASSERT_TRUE(CStateWriteRecord::fromText(records.value(node->m_nodeId)).open) << before;
        EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);

        m_processor.clearRequests();
        c.nextStep(*m_publisher, {node});
        const std::string log = m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        int pendingBack = 0;
        for (const CFakeHttpRequest& request : m_processor.requests()) {
            if (request.method == "PATCH" && request.path == path)
                pendingBack += isPendingAlone(request.body) ? 1 : 1000;
        }
        EXPECT_EQ(pendingBack, 1) << log;
        const QJsonObject page = stored(m_processor, path);
        EXPECT_EQ(page.value(QStringLiteral("BaselineUri")).toString(), QStringLiteral("http://appliance/baselines/2"));
        EXPECT_EQ(installStateOf(page).value(QStringLiteral("State")).toString(), QStringLiteral("Pending")) << log;
        EXPECT_FALSE(CStateWriteRecord::fromText(records.value(node->m_nodeId)).isOwed());
    }
}
