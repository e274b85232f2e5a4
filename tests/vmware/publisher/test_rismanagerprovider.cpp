// The service's provider on the processors: the version and mode check with its migration, the
// check for a changed request, the registration pass and the removal pass.
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>

#include "constants.h"
#include "orderverdict.h"
#include "risinterface.h"
#include "vmware/publisher/rismanagertestutil.h"

namespace {

const QString kProviders = QStringLiteral("/rest/v1/Providers");

QString toolWith(const char* version)
{
    return QStringLiteral(R"({"Mode":"autodeploy","ServiceVersion":"%1","ServiceState":"Running"})")
        .arg(QLatin1String(version));
}

} // namespace

class RisManagerProviderTest : public RisManagerTest
{
};

// Current version and an online provider need no request beyond the two reads; an older or
// merely similar version, an offline provider or the registration's force migrate.
TEST_F(RisManagerProviderTest, MigrationFollowsVersionModeAndForce)
{
    struct Case {
        const char* name;
        const char* version;
        const char* mode;
        bool force;
        bool migrates;
    };
    const Case cases[] = {
        {"current", "2.8.0.0", "Online", false, false},
        {"current inside a longer text", "KYT 2.8.0.0 build 7", "Online", false, false},
        {"older", "2.7.0.0", "Online", false, true},
        {"similar", "2.8.0.1", "Online", false, true},
        {"offline", "2.8.0.0", "oFFline", false, true},
        {"forced", "2.8.0.0", "Online", true, true},
    };
    for (const Case& c : cases) {
        CFakeManagementProcessor fake;
        ASSERT_TRUE(fake.start(QHostAddress(address(3)), m_processor.port()));
        const Paths paths = prepare(fake, true, toolWith(c.version).toUtf8());
        fake.setDocument(paths.settings,
                         QStringLiteral(R"({"RequestStatus":"Pending","OperationMode":"%1"})").arg(c.mode).toUtf8());
        auto ris = adapter(address(3));
        CRISInterface risInterface(*ris);
        NodeDataPtr target = node(address(3), QStringLiteral("esx"));
        target->m_state = CNodeData::NODE_SCHEDULED;
        fake.clearRequests();

        EXPECT_EQ(m_publisher->checkAndMigrateProvider(target.data(), *ris, risInterface, true, c.force), int(RC_OK))
            << c.name;
        const QStringList lines = fake.requestLines();
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^DELETE "))).size(), c.migrates ? 1 : 0) << c.name;
        if (!c.migrates) {
            EXPECT_TRUE(lines.filter(QRegularExpression(QStringLiteral("^(PUT|PATCH|POST) "))).isEmpty()) << c.name;
            continue;
        }
        // Rebuilt from the node: a fresh provider with the node's state and the mode of the flag.
        Paths rebuilt;
        fillPaths(fake, rebuilt);
        EXPECT_EQ(fake.providerCount(CFakeManagementProcessor::kProviderId), 1) << c.name;
        EXPECT_EQ(stored(fake, rebuilt.settings).value(QStringLiteral("RequestStatus")).toString(),
                  QStringLiteral("Scheduled"))
            << c.name;
        EXPECT_EQ(stored(fake, rebuilt.tool).value(QStringLiteral("Mode")).toString(),
                  QStringLiteral("autodeployreboot"))
            << c.name;
        EXPECT_EQ(stored(fake, rebuilt.tool).value(QStringLiteral("ServiceVersion")).toString(),
                  QStringLiteral("2.8.0.0"))
            << c.name;
    }
}

// A changed request is the server settings naming another install type than the node's, in any
// letter case, or none at all; a moved schedule, another force flag or another baseline is the
// order verdict's to judge at the poll, never this check's. Without the appliance's state, or
// without an install type to check, nothing changed.
TEST_F(RisManagerProviderTest, ChangedRequestIsAnotherInstallType)
{
    struct Case {
        const char* name;
        QByteArray serverSettings; // empty: the page cannot be read
        const char* installType;
        const char* schedule; // the node's
        bool unchanged;
    };
    const QByteArray uri = R"("BaselineUri":"/rest/firmware-drivers/Baseline-1")";
    const Case cases[] = {
        {"same", R"({"InstallType":"FirmwareOnly","InstallState":{"State":"Pending"}})", "FirmwareOnly", "", true},
        {"letter case", R"({"InstallType":"firmwareonly","InstallState":{"State":"Pending"}})", "FirmwareOnly", "", true},
        {"different", R"({"InstallType":"SoftwareOnly","InstallState":{"State":"Pending"}})", "FirmwareOnly", "", false},
        {"type absent", R"({"InstallState":{"State":"Pending"}})", "FirmwareOnly", "", false},
        {"no expected type", R"({"InstallType":"SoftwareOnly","InstallState":{"State":"Pending"}})", "", "", true},
        {"no state", R"({"InstallType":"SoftwareOnly","InstallState":{}})", "FirmwareOnly", "", true},
        {"no install state", R"({"InstallType":"SoftwareOnly"})", "FirmwareOnly", "", true},
        {"unreadable", QByteArray(), "FirmwareOnly", "", true},
        {"another baseline",
         R"({"InstallType":"FirmwareOnly","BaselineUri":"/rest/firmware-drivers/Baseline-2","InstallState":{"State":"Pending"}})",
         "FirmwareOnly", "", true},
        {"another force flag", R"({"InstallType":"FirmwareOnly",)" + uri + R"(,"ForceInstall":true,"InstallState":{"State":"Pending"}})",
         "FirmwareOnly", "", true},
        {"same force flag", R"({"InstallType":"FirmwareOnly",)" + uri + R"(,"ForceInstall":false,"InstallState":{"State":"Pending"}})",
         "FirmwareOnly", "", true},
        {"same schedule written without a zone",
         R"({"InstallType":"FirmwareOnly",)" + uri
             + R"(,"InstallSchedule":{"DateTime":"2026-12-16T12:00:00.000"},"InstallState":{"State":"Scheduled"}})",
         "FirmwareOnly", "2026-12-16T12:00:00Z", true},
        {"moved schedule",
         R"({"InstallType":"FirmwareOnly",)" + uri
             + R"(,"InstallSchedule":{"DateTime":"2026-12-16T13:00:00Z"},"InstallState":{"State":"Pending"}})",
         "FirmwareOnly", "2026-12-16T12:00:00Z", true},
        {"an empty schedule",
         R"({"InstallType":"FirmwareOnly",)" + uri + R"(,"InstallSchedule":{"DateTime":""},"InstallState":{"State":"Pending"}})",
         "FirmwareOnly", "", true},
    };
    const Paths paths = prepare(m_processor, true);
    for (const Case& c : cases) {
        if (c.serverSettings.isEmpty())
            m_processor.scriptStatuses("GET", paths.serverSettings, {400});
        else
            m_processor.setDocument(paths.serverSettings, c.serverSettings);
        auto ris = adapter();
        CRISInterface risInterface(*ris);
        NodeDataPtr accepted = node(address(2), QStringLiteral("esx"));
        accepted->m_qomId = QStringLiteral("Baseline-1");
        accepted->m_installType = QString::fromLatin1(c.installType);
        accepted->m_forceFlag = false;
        accepted->m_scheduleDateTime = QString::fromLatin1(c.schedule);
        CRisManager::KYTParameters parameters;
        parameters.expectedState = QStringLiteral("Pending");
        parameters.baselineId = accepted->m_qomId;
        parameters.installType = accepted->m_installType;
        EXPECT_EQ(m_publisher->checkRisDataForChange(*ris, risInterface, parameters), c.unchanged) << c.name;
    }
}

// The registration pass: the live processor's old provider is removed and rebuilt, then stamped;
// a processor that refuses the session is left out, its node as it was.
TEST_F(RisManagerProviderTest, RegistrationReplacesTheProviderAndLeavesOutARefusingProcessor)
{
    const Paths old = prepare(m_processor, true, toolWith("2.7.0.0").toUtf8());
    const QString oldProvider = old.tool.left(old.tool.lastIndexOf('/'));
    CFakeManagementProcessor& refusing = addProcessor(3);
    prepare(refusing, false);
    refusing.setSessionToken("another-session");
    NodeDataPtr fresh = node(address(2), QStringLiteral("esx-new"));
    fresh->m_state = CNodeData::NODE_UNINITIALIZED;
    NodeDataPtr refused = node(address(3), QStringLiteral("esx-refused"));
    refused->m_state = CNodeData::NODE_UNINITIALIZED;
    refused->m_messageId = RC_VYK_NOT_REACHABLE;
    refused->m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
    QSignalSpy completed(m_publisher.get(), &CRisManager::signalRegisterKYTProviderInRisCompleted);
    m_processor.clearRequests();

    m_publisher->slotRegisterKYTProviderInRis({fresh, refused});

    ASSERT_EQ(completed.count(), 1);
    const NodeDataList registered = completed.first().first().value<NodeDataList>();
    ASSERT_EQ(registered.size(), 1);
    EXPECT_EQ(registered.first(), fresh);

    const QStringList lines = m_processor.requestLines();
    Paths rebuilt;
    fillPaths(m_processor, rebuilt);
    const int removed = lines.indexOf(QStringLiteral("DELETE ") + oldProvider);
    const int posted = lines.indexOf(QStringLiteral("POST ") + kProviders, removed);
    const int stamped = lines.indexOf(QStringLiteral("PATCH ") + rebuilt.tool, posted);
    EXPECT_GE(removed, 0) << lines.join('\n').toStdString();
    EXPECT_GT(posted, removed);
    EXPECT_GT(stamped, posted);
    QJsonObject stamp;
    for (const CFakeHttpRequest& request : m_processor.requests()) {
        if (request.method == "PATCH" && request.path == rebuilt.tool)
            stamp = QJsonDocument::fromJson(request.body).object();
    }
    EXPECT_TRUE(stamp.value(QStringLiteral("LastOperationTime")).toString().endsWith('Z'));
    const QJsonObject tool = stored(m_processor, rebuilt.tool);
    EXPECT_TRUE(tool.value(QStringLiteral("LastOperationTime")).toString().endsWith('Z'));
    EXPECT_EQ(tool.value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Running"));
    EXPECT_EQ(tool.value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeploy"));
    EXPECT_EQ(tool.value(QStringLiteral("ServiceVersion")).toString(), QStringLiteral("2.8.0.0"));
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
    EXPECT_EQ(fresh->m_risSyncState, CNodeData::RIS_IN_SYNC);

    EXPECT_EQ(refused->m_messageId, RC_VYK_NOT_REACHABLE);
    EXPECT_EQ(refused->m_risSyncState, CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE);
    EXPECT_EQ(refusing.providerCount(CFakeManagementProcessor::kProviderId), 0);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Failed to check Vyk version and UDC")));
}

// A registration that fails on a processor that passes its check marks the node and says why.
TEST_F(RisManagerProviderTest, FailedRegistrationOnAUsableProcessorMarksTheNode)
{
    const Paths old = prepare(m_processor, true, toolWith("2.8.0.0").toUtf8());
    m_processor.setDocument(old.settings, R"({"RequestStatus":"Pending","MessageID":"","OperationMode":"Online"})");
    m_processor.scriptStatuses("DELETE", old.tool.left(old.tool.lastIndexOf('/')), {400});
    NodeDataPtr target = node(address(2), QStringLiteral("esx"));
    QSignalSpy completed(m_publisher.get(), &CRisManager::signalRegisterKYTProviderInRisCompleted);

    m_publisher->slotRegisterKYTProviderInRis({target});

    ASSERT_EQ(completed.count(), 1);
    EXPECT_TRUE(completed.first().first().value<NodeDataList>().isEmpty());
    EXPECT_EQ(target->m_messageId, RC_PROVIDER_VERSION_MODE_MISMATCH);
    EXPECT_EQ(target->m_risSyncState, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
    EXPECT_EQ(stored(m_processor, old.settings).value(QStringLiteral("MessageID")).toString(),
              QStringLiteral("ProviderVersionModeMismatch"));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Failed to registers PROVIDER")));
}

// Only processors that no longer hold the provider are reported: removed now, already gone, or
// removed though its answer said otherwise; a refused removal, an unreachable one and a node
// without processor address are not, and the log names each that keeps it (the last by its node).
// A processor that never held the provider is written nothing: no provider is registered there
// to be removed again.
TEST_F(RisManagerProviderTest, RemovalReportsOnlyProcessorsWithoutTheProvider)
{
    // Each processor's part gets the service's own bound, which no load reaches: the row is about
    // what each part reports, and the only processor that does not answer refuses the connection.
    struct BoundRestored {
        ~BoundRestored() { CSideBySideWalk::setStepBoundForTest(0); }
    } restored;
    CSideBySideWalk::setStepBoundForTest(CScopedEnv::slowedBoundMs(CSideBySideWalk::kStepBoundMs));
    prepare(m_processor, true);
    CFakeManagementProcessor& gone = addProcessor(3);
    prepare(gone, false);
    CFakeManagementProcessor& refusing = addProcessor(5);
    const Paths kept = prepare(refusing, true);
    refusing.scriptStatuses("DELETE", kept.tool.left(kept.tool.lastIndexOf('/')), {400});
    QSignalSpy completed(m_publisher.get(), &CRisManager::signalDeregisterProviderInRisCompleted);

    m_publisher->slotDeregisterProviderInRis({node(address(2), QStringLiteral("a")), node(address(3), QStringLiteral("b")),
                                              node(address(4), QStringLiteral("dead")),
                                              node(address(5), QStringLiteral("c")),
                                              node(QString(), QStringLiteral("esx-unknown"))});

    ASSERT_EQ(completed.count(), 1);
    EXPECT_EQ(completed.first().first().toStringList(), QStringList({address(2), address(3)}));
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
    EXPECT_EQ(refusing.providerCount(CFakeManagementProcessor::kProviderId), 1);
    EXPECT_EQ(gone.providerCount(CFakeManagementProcessor::kProviderId), 0);
    const QStringList goneWrites = gone.requestLines().filter(QRegularExpression(QStringLiteral("^(?!GET )")));
    EXPECT_TRUE(goneWrites.isEmpty()) << goneWrites.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_log.text().contains(
        QStringLiteral("The KYT provider could not be removed from Vyk %1 (code 19); its node is kept").arg(address(5))));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("The KYT provider was not removed from 3 management processor(s), "
                                                     "which may keep it: %1 (no answer), %2 (not done; the lines above say "
                                                     "why), node esx-unknown (processor address unknown); remove it "
                                                     "there by hand")
                                          .arg(address(4), address(5))))
        << m_log.text().toStdString();

    m_publisher->slotDeregisterProviderInRis({});
    ASSERT_EQ(completed.count(), 2);
    EXPECT_TRUE(completed.last().first().toStringList().isEmpty());
}

// A processor that answers too late for its step's bound while it holds the provider: the walk
// cuts the step, and that cut is the service's, whether it came while the step read the provider
// list or while it removed the provider. It is told once, as what it is; no ERROR blames the
// processor (a failed exchange, a provider it lacks, a removal it refused), and the walk's one
// ERROR line names it with its bound, among those that may keep the provider, which it does.
TEST_F(RisManagerProviderTest, AStepCutAtItsOwnBoundIsToldOnceAsTheServicesCut)
{
    struct BoundRestored {
        ~BoundRestored() { CSideBySideWalk::setStepBoundForTest(0); }
    } restored;
    // Long enough for the steps to reach the late request on a busy machine.
    const int boundMs = CScopedEnv::slowedBoundMs(4000);
    CSideBySideWalk::setStepBoundForTest(boundMs);
    struct Row {
        const char* name;
        QByteArray method; // of the request that answers late: the provider's read, or its removal
    };
    const Row rows[] = {{"reading the provider list", "GET"}, {"removing the provider", "DELETE"}};
    int host = 3;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFakeManagementProcessor& slow = addProcessor(host);
        const Paths paths = prepare(slow, true);
        const QString provider = paths.tool.left(paths.tool.lastIndexOf('/'));
        slow.answerLateThenClose(row.method, provider, 20 * boundMs);
        CFakeManagementProcessor& live = addProcessor(host + 1);
        prepare(live, true);
        QSignalSpy completed(m_publisher.get(), &CRisManager::signalDeregisterProviderInRisCompleted);
        const int logFrom = m_log.text().size();

        m_publisher->slotDeregisterProviderInRis({node(address(host), QStringLiteral("esx-slow")),
                                                  node(address(host + 1), QStringLiteral("esx-live"))});

        ASSERT_EQ(completed.count(), 1);
        EXPECT_EQ(completed.first().first().toStringList(), QStringList{address(host + 1)});
        EXPECT_EQ(live.providerCount(CFakeManagementProcessor::kProviderId), 0);
        EXPECT_TRUE(slow.server().requestCount(provider) > 0) << "the late request was never sent";
        const QString log = m_log.text().mid(logFrom);
        const QString flat = QString(log).remove(QLatin1Char('\n'));
        EXPECT_FALSE(flat.contains(QStringLiteral("No KYT provider known"))) << log.toStdString();
        EXPECT_EQ(log.count(QStringLiteral("[ERROR]")), 1) << log.toStdString();
        EXPECT_TRUE(flat.contains(QStringLiteral("The KYT provider was not removed from 1 management processor(s), "
                                                 "which may keep it: %1 (no answer within %2 ms)")
                                      .arg(address(host))
                                      .arg(boundMs)))
            << log.toStdString();
        if (row.method == "GET") {
            EXPECT_EQ(slow.providerCount(CFakeManagementProcessor::kProviderId), 1);
        }
        slow.clearScripts();
        host += 2;
    }
}

// The take-over of the removal walk and of the stop walk asks the one verdict on the node as the
// node manager holds it, with the service's mode: another order the server settings show pending
// is never taken over into Settings (the intake takes orders from the profile; the page can take
// nothing of the node's), whether the host waits for a reboot the service asks for (its run), for
// one it only watches for, or holds its outcome. The node's own order, pending there before its
// outcome was taken, is no request and stays out of Settings; set pending again after that, or
// for a node still waiting for it, it is taken over.
TEST_F(RisManagerProviderTest, TheRemovalAndStopWalksTakeOverAsksTheVerdictWithTheMode)
{
    const struct {
        const char* what;
        CNodeData::nodeStatus state;
        const char* pendingBaseline;
        bool serviceReboots;
        bool takenOver;
        bool outcomeTaken = false;
    } cases[] = {
        {"waiting for a reboot the service only watches for", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED,
         "baseline-2", false, false},
        {"waiting for the reboot the service asks for", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, "baseline-2",
         true, false},
        {"activating", CNodeData::NODE_ACTIVATING, "baseline-2", false, false},
        {"activated, another order", CNodeData::NODE_ACTIVATED, "baseline-2", true, false},
        {"activated, its own order before the outcome was taken", CNodeData::NODE_ACTIVATED, "baseline-1", true, false},
        {"activated, its own order after the outcome was taken", CNodeData::NODE_ACTIVATED, "baseline-1", true, true,
         true},
        {"accepted, its own order", CNodeData::NODE_REQUEST_ACCEPTED, "baseline-1", true, true},
    };
    int host = 2;
    for (bool stop : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(QStringLiteral("%1 walk, %2").arg(QLatin1String(stop ? "stop" : "removal"), QLatin1String(c.what))
                             .toStdString());
            CFakeManagementProcessor& fake = host == 2 ? m_processor : addProcessor(host);
            const Paths paths = prepare(
                fake, true,
                R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"","ServiceState":"Running",
                    "LastOperationTime":"","StagingDirectory":""})",
                QStringLiteral(R"({"BaselineUri":"http://appliance/baselines/%1","InstallType":"FirmwareOnly",
                                   "ForceInstall":false,"InstallState":{"State":"Pending","MessageID":""}})")
                    .arg(QLatin1String(c.pendingBaseline))
                    .toUtf8());
            fake.setDocument(paths.settings, R"({"RequestStatus":"InstallSuccessRebootRequired","MessageID":""})");
            m_publisher->slotSetAutoModeInRis({}, c.serviceReboots);
            NodeDataPtr deployed = node(address(host), QStringLiteral("esx-%1").arg(host));
            deployed->m_state = c.state;
            if (c.outcomeTaken)
                deployed->m_outcomeTakenMs = QDateTime::currentMSecsSinceEpoch() - 60000;
            QSignalSpy removed(m_publisher.get(), &CRisManager::signalDeregisterProviderInRisCompleted);
            QSignalSpy stopped(m_publisher.get(), &CRisManager::signalSetServiceStopInRisCompleted);

            if (stop)
                m_publisher->slotSetServiceStopInRis({deployed});
            else
                m_publisher->slotDeregisterProviderInRis({deployed});

            EXPECT_EQ(removed.count() + stopped.count(), 1);
            const QList<QByteArray> writes = fake.takenWrites(paths.settings);
            bool pendingWritten = false;
            for (const QByteArray& body : writes)
                pendingWritten |= body.contains("Pending");
            EXPECT_EQ(pendingWritten, c.takenOver) << writes.join("\n").toStdString();
            ++host;
        }
    }
}
