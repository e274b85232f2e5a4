#ifndef KYTESXI_TESTS_NODESEAMTEST_H
#define KYTESXI_TESTS_NODESEAMTEST_H

// The node manager with its real partners on loopback: the vCenter interface against the vCenter
// fake (uptimes, reboots), the appliance interface against the appliance fake (processor tokens)
// and the state publisher against a management-processor fake, wired as the application wires
// them. Shared by the seam tests of the reboot check and of the walks.
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>

#include <memory>

#include "eventwait.h"
#include "fakeappliance.h"
#include "fakemanagementprocessor.h"
#include "managerdata.h"
#include "nodemanager.h"
#include "rismanager.h"
#include "tessurainterface.h"
#include "vmware/vcenter/vcentertestutil.h"

class NodeSeamTest : public VcenterInterfaceTest
{
protected:
    static constexpr int kBoundMs = 120000;
    static constexpr const char* kApplianceUser = "Administrator";
    static constexpr const char* kAppliancePassword = "appliance-secret-Pw1";
    static constexpr const char* kServerSettings =
        R"({"BaselineUri":"/rest/firmware-drivers/Baseline-1","InstallType":"FirmwareOnly","ForceInstall":false,
            "InstallState":{"State":"Pending","MessageID":""}})";
    static constexpr const char* kTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"","ServiceState":"Running",
            "LastOperationTime":"","StagingDirectory":"","LastBootUptime":"Before"})";
    static constexpr const char* kSettings = R"({"RequestStatus":"Before","MessageID":"Before","OperationMode":"Online"})";
    static constexpr const char* kInventory = R"({"NodeStatus":"Before","ComponentInventory":[]})";
    static QString vykAddress() { return QStringLiteral("127.0.0.2"); }
    static QString applianceAddress() { return QStringLiteral("127.0.0.5"); }
    static QString hardwareId() { return QStringLiteral("hw-1"); }

    void SetUp() override
    {
        VcenterInterfaceTest::SetUp();
        addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
        ASSERT_EQ(m_interface->initialize(), 0);
        m_host = resolvableHost(1);
        setUpTime(5000);

        const quint16 port = m_vcenter.port();
        ASSERT_TRUE(m_vyk.start(QHostAddress(vykAddress()), port));
        prepareProcessor();
        ASSERT_TRUE(m_appliance.start(QHostAddress(applianceAddress()), port));
        m_appliance.setCredentials(QLatin1String(kApplianceUser), QLatin1String(kAppliancePassword));
        CFakeApplianceServer server = CFakeApplianceServer::numbered(1);
        server.uuid = m_host.uuid;
        server.hardwareId = hardwareId();
        server.mpAddresses = QStringList{vykAddress()};
        server.consoleSessionKey = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        m_appliance.setServers({server});
        ASSERT_TRUE(configureAppliance());

        m_publisher.reset(new CRisManager());
        ASSERT_EQ(m_publisher->initialize(), 0);
        m_tessura.reset(new CTessuraInterface());
        ASSERT_EQ(m_tessura->initialize(), 0);
        // The appliance as the set command leaves it configured.
        ASSERT_EQ(m_tessura->updateTessuraApplianceHash(), 0);
    }

    void TearDown() override
    {
        m_nodes.reset();
        m_tessura.reset();
        m_publisher.reset();
        VcenterInterfaceTest::TearDown();
    }

    // The host as vCenter lists it, with this uptime (-1: its summary carries none), taken into
    // the vCenter interface's host cache by a poll.
    void setUpTime(qint64 seconds)
    {
        m_host.summaryXml.clear();
        m_host.bootTime = QDateTime();
        m_host.uptimeSeconds = qMax<qint64>(seconds, 1);
        if (seconds < 0)
            m_host.summaryXml =
                CFakeVcenter::summaryXml(m_host).remove(QRegularExpression(QStringLiteral("<uptime>[0-9]*</uptime>")));
        m_vcenter.setHosts({m_host});
        (void)poll();
    }

    QString hostId() const { return m_host.name; }

    bool configureAppliance()
    {
        CManagerData row;
        row.amm(QStringLiteral("manager_type"), QStringLiteral("TESSURA"));
        row.amm(QStringLiteral("manager_ip"), applianceAddress());
        row.amm(QStringLiteral("manager_username"), cipher(QLatin1String(kApplianceUser)));
        row.amm(QStringLiteral("manager_password"), cipher(QLatin1String(kAppliancePassword)));
        row.amm(QStringLiteral("manager_xapi_version"), QStringLiteral("800"));
        row.amm(QStringLiteral("manager_status"), QStringLiteral("needs_update"));
        return row.save(-1, QString()) != 0;
    }

    // The appliance's settings provider and the service's provider with its documents.
    void prepareProcessor()
    {
        const QString osProvider =
            m_vyk.addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        m_vyk.setDocument(osProvider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings"),
                          kServerSettings);
        QFile description(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/KYTProvider.json"));
        ASSERT_TRUE(description.open(QIODevice::ReadOnly));
        m_vyk.addServiceProvider(description.readAll());
        resetProcessor();
    }

    QString toolPath() const { return m_vyk.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")); }
    QString settingsPath() const { return toolPath() + QStringLiteral("/settings"); }

    void resetProcessor()
    {
        m_vyk.setDocument(toolPath(), kTool);
        m_vyk.setDocument(settingsPath(), kSettings);
        m_vyk.setDocument(toolPath() + QStringLiteral("/systeminventory"), kInventory);
        m_vyk.clearRequests();
    }

    QString requestStatus() const
    {
        return QJsonDocument::fromJson(m_vyk.document(settingsPath())).object().value(QStringLiteral("RequestStatus")).toString();
    }

    // Fills a node of a host that vCenter lists, its processor and appliance the fakes. (A node
    // is filled in place: a copy carries its members, not the fields.)
    void fillNode(CNodeData& node, const CFakeVcenterHost& host) const
    {
        node.m_nodeId = host.name;
        node.m_nodeIp = host.ipAddress;
        node.m_vykIp = vykAddress();
        node.m_vcenterIp = firstAddress();
        node.m_jobId = QStringLiteral("profile-1");
        node.m_applianceIp = applianceAddress();
        node.m_serverHardwareId = hardwareId();
    }

    // The node's row as a run leaves it; with rebootResults, as a deployment that waits for the
    // reboot leaves it: the engine's word and a component whose new version takes effect then.
    void store(CNodeData::nodeStatus state, int upTime, CNodeData::RISSyncStatus sync = CNodeData::RIS_IN_SYNC,
               bool rebootResults = false)
    {
        CNodeData node;
        fillNode(node, m_host);
        if (rebootResults) {
            node.m_nodeStatusText = QStringLiteral("SuccessRebootRequired");
            HSharedPtr component(new CHIntent());
            component->amm(QStringLiteral("ComponentName"), QStringLiteral("A"));
            component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("SuccessRebootRequired"));
            node.m_deployedComponents = {component};
            node.m_componentCount = 1;
        }
        node.m_qomId = QStringLiteral("Baseline-1");
        node.m_installType = QStringLiteral("FirmwareOnly");
        node.m_state = state;
        node.m_risSyncState = sync;
        node.m_uptime = upTime;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
    }

    // A service start: a node manager loaded from the database, wired to its partners as the
    // application wires it (queued; everything here lives on the test's thread).
    CNodeManager* start()
    {
        m_nodes.reset();
        m_nodes = std::make_unique<CNodeManager>();
        EXPECT_EQ(m_nodes->initialize(), 0);
        CNodeManager* const nodes = m_nodes.get();
        CRisManager* const publisher = m_publisher.get();
        CTessuraInterface* const tessura = m_tessura.get();
        nodes->setVcenterInterface(m_interface.get());
        nodes->setSessionRefusals(publisher->sessionRefusals());
        nodes->setVykTokenSource([tessura](const QString& profile, QString& token, const QString& appliance,
                                           const QString& hardware) {
            return tessura->getVykToken(profile, token, appliance, hardware);
        });
        const auto queued = Qt::QueuedConnection;
        QObject::connect(nodes, &CNodeManager::signalRisUpdateForActivating, publisher,
                         &CRisManager::slotUpdateRISForActivateResultsExecute, queued);
        QObject::connect(publisher, &CRisManager::signalActivatingProcessingCompleted, nodes,
                         &CNodeManager::slotReviewActivationStatus, queued);
        QObject::connect(nodes, &CNodeManager::signalRisUpdateForActivation, publisher,
                         &CRisManager::slotUpdateRISForActivateResultsExecute, queued);
        QObject::connect(publisher, &CRisManager::signalActivateResultsProcessingCompleted, nodes,
                         &CNodeManager::slotUpdateTSActivatedNodes, queued);
        QObject::connect(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS, publisher,
                         &CRisManager::slotUpdateRISForSyncFailed, queued);
        QObject::connect(publisher, &CRisManager::signalUpdateRISForSyncProcessingCompleted, nodes,
                         &CNodeManager::slotUpdateSyncInRIS, queued);
        QObject::connect(nodes, &CNodeManager::signalSetLastOperationTimeInRis, publisher,
                         &CRisManager::slotSetLastOperationTimeInRis, queued);
        QObject::connect(publisher, &CRisManager::signalSetLastOperationTimeInRisCompleted, nodes,
                         &CNodeManager::slotSetLastOperationTimeInRisCompleted, queued);
        QObject::connect(publisher, &CRisManager::signalRisMarksChanged, nodes, &CNodeManager::slotStoreRisMarks,
                         queued);
        return nodes;
    }

    // Counts the publisher's activation answers once the node manager has taken them: connected
    // after the node manager, so it runs after its slot.
    void countActivationAnswers(int& answers)
    {
        const auto count = [&answers] { ++answers; };
        QObject::connect(m_publisher.get(), &CRisManager::signalActivateResultsProcessingCompleted, m_nodes.get(), count,
                         Qt::QueuedConnection);
        QObject::connect(m_publisher.get(), &CRisManager::signalActivatingProcessingCompleted, m_nodes.get(), count,
                         Qt::QueuedConnection);
    }

    // The hosts' nodes stored as a finished deployment leaves them: waiting for their reboots.
    void storeWaitingForReboot(const QList<CFakeVcenterHost>& hosts)
    {
        for (const CFakeVcenterHost& host : hosts) {
            CNodeData node;
            fillNode(node, host);
            node.m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
    }

    // Copies of the hosts' stored nodes as the job executor hands them to the reboot check.
    static void handOut(CNodeManager* nodes, const QList<CFakeVcenterHost>& hosts, NodeDataList& handed)
    {
        for (const CFakeVcenterHost& host : hosts) {
            CNodeData node;
            ASSERT_EQ(nodes->getNodeData(host.name, &node), 0);
            handed.append(CNodeManager::snapshotOf(node));
        }
    }

    // Hands the stored node, in 10, to the reboot check and lets it see the reboot: the
    // activation is handed to the publisher (queued, not yet walked).
    void rebootSeen(CNodeManager* nodes)
    {
        setUpTime(5000);
        nodes->handlePendingRebootNodes({CNodeManager::snapshotOf(storedNode())});
        QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
        setUpTime(40);
        nodes->moveRebootPendingToActivated();
        ASSERT_EQ(activation.count(), 1);
    }

    QString nodeStatusOf(const CNodeData& node) const
    {
        QStringList results{node.m_nodeStatusText};
        bool ok = false;
        for (const HSharedPtr& component : node.m_deployedComponents)
            results.append(component->gs(QStringLiteral("DeploymentResult"), ok));
        return results.join(QLatin1Char('/'));
    }

    CNodeData storedNode()
    {
        CNodeData node;
        EXPECT_EQ(m_nodes->getNodeData(hostId(), &node), 0);
        return node;
    }

    // A new poll begins, as the appliance interface tells the node manager before the poll's
    // recovery: a processor address that refused the server's session in an earlier poll may be
    // offered it once again.
    void beginPoll(CNodeManager* nodes)
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [before] { return QDateTime::currentMSecsSinceEpoch() > before; }));
        const qint64 begun = QDateTime::currentMSecsSinceEpoch();
        nodes->slotOwedPublicationsHeldBack({}, begun);
        // The publisher hears of it too, as the service wires it: a session refused in the poll
        // before is offered again once.
        m_publisher->slotPollBegun({}, begun);
    }

    int tokenRequests() const
    {
        int count = 0;
        for (const QString& line : m_appliance.requestLines()) {
            if (line.startsWith(QStringLiteral("GET /rest/server-hardware/%1/remoteConsoleUrl").arg(hardwareId())))
                ++count;
        }
        return count;
    }

    // The state the store holds for a node; -1 when it holds none.
    static int storedRowState(const QString& id)
    {
        bool ok = false;
        const HSharedPtr row =
            CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), id);
        return row.isNull() ? -1 : row->gi(QStringLiteral("node_state"), ok);
    }

    CFakeVcenterHost m_host;
    CScopedEnv m_schemaDir{"KYTESXI_SCHEMA_DIR", QByteArray()};
    CFakeManagementProcessor m_vyk;
    CFakeAppliance m_appliance;
    std::unique_ptr<CRisManager> m_publisher;
    std::unique_ptr<CTessuraInterface> m_tessura;
    std::unique_ptr<CNodeManager> m_nodes;
};

#endif
