// Settings synchronisation against the fake processor: an appliance's pending order taken over
// into Settings, the service's state written back into the server settings (or kept out of
// them), the operation requestor, and the tool namespaces rebuilt from a node record.
#include <QDateTime>
#include <QRegularExpression>

#include <functional>
#include <ostream>
#include <thread>

#include "conditionalwrites.h"
#include "global.h"
#include "nodedata.h"
#include "statewriterecord.h"
#include "operatingsystemsettingsns.h"
#include "common/rest/risinterfacetestutil.h"

namespace {

QByteArray serverSettings(const QString& state, const QString& baselineUri, const QString& extra = QString())
{
    QString text = QStringLiteral(R"({"InstallType":"FirmwareOnly","ForceInstall":false)");
    if (!baselineUri.isNull())
        text += QStringLiteral(R"(,"BaselineUri":"%1")").arg(baselineUri);
    if (!state.isNull())
        text += QStringLiteral(R"(,"InstallState":{"State":"%1","MessageID":""%2})").arg(state, extra);
    return (text + QLatin1Char('}')).toUtf8();
}

QJsonObject installStateOf(const QJsonObject& document)
{
    return document.value(QStringLiteral("InstallState")).toObject();
}

QJsonObject optionsOf(bool rewrite, bool downgrade, bool firmwareOnly, bool softwareOnly)
{
    return QJsonObject{{QStringLiteral("Rewrite"), rewrite},
                       {QStringLiteral("Downgrade"), downgrade},
                       {QStringLiteral("FirmwareOnly"), firmwareOnly},
                       {QStringLiteral("SoftwareOnly"), softwareOnly}};
}

} // namespace

TEST(RisInstallationOptions, FromInstallTypeAndForceFlag)
{
    struct Case {
        const char* document;
        QJsonObject expected;
    };
    const Case cases[] = {
        {R"({"ForceInstall":true,"InstallType":"FirmwareOnly"})", optionsOf(true, true, true, false)},
        {R"({"ForceInstall":true,"InstallType":"firmwareandosdrivers"})", optionsOf(true, true, true, true)},
        {R"({"ForceInstall":true,"InstallType":"Everything"})", optionsOf(false, false, false, false)},
        {R"({"ForceInstall":true})", optionsOf(false, false, false, false)},
        {R"({"ForceInstall":false,"InstallType":"FIRMWAREONLY"})", optionsOf(false, false, true, false)},
        {R"({"InstallType":"FirmwareOnly"})", optionsOf(false, false, true, false)},
        {R"({"ForceInstall":false,"InstallType":"FirmwareAndOSDrivers"})", optionsOf(false, false, false, false)},
    };
    for (const Case& c : cases) {
        COperatingSystemSettingsNS os;
        static_cast<CHIntent&>(os) = *CHIntent::toHIntentFromJson(QString::fromUtf8(c.document));
        HSharedPtr options;
        EXPECT_EQ(CRISInterface::setInstallForceType(os, options), RC_OK) << c.document;
        ASSERT_FALSE(options.isNull());
        EXPECT_EQ(QJsonDocument::fromJson(options->toJsonFromHIntent().toUtf8()).object(), c.expected) << c.document;
    }
}

// A pending order of the appliance goes over into Settings; anything else leaves Settings alone.
TEST_F(RisInterfaceTest, TakeOverTable)
{
    struct Case {
        const char* name;
        QByteArray serverSettings;
        int expected;
        QJsonObject settingsAfter; // members checked on the processor's Settings page
    };
    const QJsonObject untouched{{QStringLiteral("RequestStatus"), QStringLiteral("Uninitialized")},
                                {QStringLiteral("MessageID"), QStringLiteral("Old")},
                                {QStringLiteral("IgnoreWarnings"), false},
                                {QStringLiteral("InstallationOptions"), optionsOf(false, false, false, false)}};
    const Case cases[] = {
        {"pending in capitals, forced drivers",
         R"({"InstallState":{"State":"PENDING"},"BaselineUri":"http://appliance/baselines/2",
             "InstallType":"FirmwareAndOSDrivers","ForceInstall":true})",
         RC_OK,
         {{QStringLiteral("RequestStatus"), QStringLiteral("PENDING")},
          {QStringLiteral("MessageID"), QStringLiteral("")},
          {QStringLiteral("IgnoreWarnings"), true},
          {QStringLiteral("UriBaseline"), QStringLiteral("http://appliance/baselines/2")},
          {QStringLiteral("InstallationOptions"), optionsOf(true, true, true, true)}}},
        {"pending without baseline or force flag",
         R"({"InstallState":{"State":"pending"},"InstallType":"FirmwareOnly"})",
         RC_OK,
         {{QStringLiteral("RequestStatus"), QStringLiteral("pending")},
          {QStringLiteral("UriBaseline"), QStringLiteral("")},
          {QStringLiteral("InstallationOptions"), optionsOf(false, false, true, false)}}},
        {"staged: no order to take", serverSettings(QStringLiteral("Staged"), QStringLiteral("b1")), RC_FAILURE,
         untouched},
        {"no InstallState", serverSettings(QString(), QStringLiteral("b1")), RC_FAILURE, untouched},
        {"InstallState without State", R"({"InstallState":{"MessageID":""}})", RC_FAILURE, untouched},
    };
    for (const Case& c : cases) {
        QJsonObject settings = QJsonDocument::fromJson(kSettings).object();
        settings.insert(QStringLiteral("MessageID"), QStringLiteral("Old"));
        m_processor.setDocument(m_settingsPath, QJsonDocument(settings).toJson());
        m_processor.setDocument(m_osPath, c.serverSettings);
        freshInterface();
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->syncOStoDYVTools(), c.expected) << c.name;
        const QJsonObject after = stored(m_settingsPath);
        for (auto it = c.settingsAfter.begin(); it != c.settingsAfter.end(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << c.name << " " << it.key().toStdString();
        if (c.expected != RC_OK) {
            EXPECT_TRUE(bodies("PATCH", m_settingsPath).isEmpty()) << c.name;
        }
    }

    // The same order taken over again rewrites only the installation options.
    m_processor.setDocument(m_osPath, R"({"InstallState":{"State":"Pending"},"BaselineUri":"b3"})");
    freshInterface();
    ASSERT_EQ(m_interface->syncOStoDYVTools(), RC_OK);
    m_processor.clearRequests();
    EXPECT_EQ(m_interface->syncOStoDYVTools(), RC_OK);
    ASSERT_EQ(lines(), QStringList{line("PATCH", m_settingsPath)});
    EXPECT_EQ(bodies("PATCH", m_settingsPath).first().keys(), QStringList{QStringLiteral("InstallationOptions")});
}

// The service's state goes back into the server settings unless the appliance's state forbids
// it; an order changed by the appliance (state and baseline) fails the running request.
TEST_F(RisInterfaceTest, WriteBackTable)
{
    struct Case {
        const char* name;
        QByteArray cached;  // server settings when the interface read them
        QByteArray fresh;   // server settings at the time of the synchronisation
        QString requestStatus;
        int expected;
        QString requestStatusAfter;
        QString serverStateAfter; // null: the server settings are not written
    };
    const QString b1 = QStringLiteral("http://appliance/baselines/1");
    const QString b2 = QStringLiteral("http://appliance/baselines/2");
    const Case cases[] = {
        {"state moved on, same baseline in other letters", serverSettings(QStringLiteral("Pending"), b1),
         serverSettings(QStringLiteral("Staging"), b1.toUpper()), QStringLiteral("Staged"), RC_OK,
         QStringLiteral("Staged"), QStringLiteral("Staged")},
        {"baseline alone changed", serverSettings(QStringLiteral("Staging"), b1),
         serverSettings(QStringLiteral("Staging"), b2), QStringLiteral("Staging"), RC_OK, QStringLiteral("Staging"),
         QStringLiteral("Staging")},
        {"new order while staging", serverSettings(QStringLiteral("Staging"), b1),
         serverSettings(QStringLiteral("Pending"), b2), QStringLiteral("Staging"), RC_STATE_CHANGED_IN_SERVER_SETTINGS,
         QStringLiteral("StageFailed"), QString()},
        {"order changed while installing", serverSettings(QStringLiteral("Installing"), b1),
         serverSettings(QStringLiteral("Scheduled"), b2), QStringLiteral("installedPendingReboot"),
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QStringLiteral("InstallFailed"), QStringLiteral("InstallFailed")},
        {"order reset while activated", serverSettings(QStringLiteral("Activated"), b1),
         serverSettings(QStringLiteral("Uninitialized"), b2), QStringLiteral("Activated"),
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QStringLiteral("ActivateFailed"), QString()},
        {"order changed while scheduled", serverSettings(QStringLiteral("Scheduled"), b1),
         serverSettings(QStringLiteral("Staging"), b2), QStringLiteral("Scheduled"),
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QStringLiteral("Scheduled"), QStringLiteral("Scheduled")},
        // A Pending placed there is a request the state is not written over: not published.
        {"appliance state uninitialized", serverSettings(QStringLiteral("Uninitialized"), b1),
         serverSettings(QStringLiteral("uninitialized"), b1), QStringLiteral("Staging"), RC_OK,
         QStringLiteral("Staging"), QString()},
        {"pending placed since the read", serverSettings(QStringLiteral("Staged"), b1),
         serverSettings(QStringLiteral("Pending"), b1), QStringLiteral("Staged"), RC_STATE_CHANGED_IN_SERVER_SETTINGS,
         QStringLiteral("Staged"), QString()},
        {"pending order that was taken over", serverSettings(QStringLiteral("Pending"), b1),
         serverSettings(QStringLiteral("PENDING"), b1), QStringLiteral("Staging"), RC_OK, QStringLiteral("Staging"),
         QStringLiteral("Staging")},
    };
    const QRegularExpression isoUtc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    for (const Case& c : cases) {
        QJsonObject settings = QJsonDocument::fromJson(kSettings).object();
        settings.insert(QStringLiteral("RequestStatus"), c.requestStatus);
        settings.insert(QStringLiteral("MessageID"), QStringLiteral("StagingInProgress"));
        m_processor.setDocument(m_settingsPath, QJsonDocument(settings).toJson());
        m_processor.setDocument(m_osPath, c.cached);
        freshInterface();
        ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK) << c.name;
        m_processor.setDocument(m_osPath, c.fresh);
        m_processor.clearRequests();

        EXPECT_EQ(m_interface->syncDYVToolstoOS().code, c.expected) << c.name;
        EXPECT_EQ(stored(m_settingsPath).value(QStringLiteral("RequestStatus")).toString(), c.requestStatusAfter)
            << c.name;
        const QJsonObject server = stored(m_osPath);
        if (c.serverStateAfter.isNull()) {
            EXPECT_TRUE(bodies("PATCH", m_osPath).isEmpty()) << c.name;
            EXPECT_EQ(server, QJsonDocument::fromJson(c.fresh).object()) << c.name;
            continue;
        }
        ASSERT_EQ(bodies("PATCH", m_osPath).size(), 1) << c.name;
        EXPECT_EQ(bodies("PATCH", m_osPath).first().keys(), QStringList{QStringLiteral("InstallState")}) << c.name;
        const QJsonObject state = installStateOf(server);
        EXPECT_EQ(state.value(QStringLiteral("State")).toString(), c.serverStateAfter) << c.name;
        EXPECT_EQ(state.value(QStringLiteral("MessageID")).toString(), QStringLiteral("StagingInProgress")) << c.name;
        EXPECT_TRUE(isoUtc.match(state.value(QStringLiteral("InstalledStateTimestamp")).toString()).hasMatch())
            << c.name;
        EXPECT_FALSE(state.contains(QStringLiteral("AdditionalMessageIDs"))) << c.name;
        EXPECT_EQ(server.value(QStringLiteral("BaselineUri")), QJsonDocument::fromJson(c.fresh).object()
                                                                   .value(QStringLiteral("BaselineUri")))
            << c.name;
    }
}

// Optional members of InstallState are written only where the appliance has them, and the
// delayed schedule time only when it differs.
TEST_F(RisInterfaceTest, WriteBackOptionalMembersAndSchedule)
{
    struct Case {
        const char* name;
        QString installStateExtra; // further members of the cached InstallState
        QString serverDelayed;     // ScheduledDelayedDateTime of the server settings' InstallSchedule
        QStringList patchedMembers;
        QStringList stateMembers;
    };
    const QStringList basic{QStringLiteral("InstalledStateTimestamp"), QStringLiteral("MessageID"),
                            QStringLiteral("State")};
    const Case cases[] = {
        {"no optional members, equal schedule", QString(), QStringLiteral("2026-05-01T00:00:00Z"),
         {QStringLiteral("InstallState")}, basic},
        {"appliance keeps messages and mode", QStringLiteral(R"(,"AdditionalMessageIDs":[],"InstallOrStageOccurredViaMode":"")"),
         QStringLiteral("2026-05-01T00:00:00Z"), {QStringLiteral("InstallState")},
         basic + QStringList{QStringLiteral("AdditionalMessageIDs"), QStringLiteral("InstallOrStageOccurredViaMode")}},
        {"delayed schedule differs", QString(), QStringLiteral(""),
         {QStringLiteral("InstallSchedule"), QStringLiteral("InstallState")}, basic},
    };
    for (const Case& c : cases) {
        m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Staging","MessageID":"",
            "AdditionalMessageIDs":[{"MessageID":"ComponentFailedToDeploy","MessageArgs":["nic-fw"]}],
            "InstallOrStageOccurredViaMode":"StagedInAutoDeployMode",
            "Schedule":{"DateTime":"2026-04-30T00:00:00Z","ScheduledDelayedDateTime":"2026-05-01T00:00:00Z"}})");
        const QByteArray server =
            QStringLiteral(R"({"BaselineUri":"b1","InstallState":{"State":"Staging"%1},
                              "InstallSchedule":{"DateTime":"2026-04-30T00:00:00Z","ScheduledDelayedDateTime":"%2"}})")
                .arg(c.installStateExtra, c.serverDelayed)
                .toUtf8();
        m_processor.setDocument(m_osPath, server);
        freshInterface();
        ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK) << c.name;
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->syncDYVToolstoOS().code, RC_OK) << c.name;
        ASSERT_EQ(bodies("PATCH", m_osPath).size(), 1) << c.name;
        const QJsonObject body = bodies("PATCH", m_osPath).first();
        EXPECT_EQ(body.keys(), c.patchedMembers) << c.name;
        QStringList stateMembers = installStateOf(body).keys();
        QStringList expectedMembers = c.stateMembers;
        stateMembers.sort();
        expectedMembers.sort();
        EXPECT_EQ(stateMembers, expectedMembers) << c.name;
        const QJsonObject after = stored(m_osPath);
        EXPECT_EQ(after.value(QStringLiteral("InstallSchedule")).toObject()
                      .value(QStringLiteral("ScheduledDelayedDateTime")).toString(),
                  QStringLiteral("2026-05-01T00:00:00Z"))
            << c.name;
        if (c.stateMembers.contains(QStringLiteral("AdditionalMessageIDs"))) {
            EXPECT_EQ(installStateOf(after).value(QStringLiteral("AdditionalMessageIDs")).toArray().first().toObject()
                          .value(QStringLiteral("MessageID")).toString(),
                      QStringLiteral("ComponentFailedToDeploy"));
            EXPECT_EQ(installStateOf(after).value(QStringLiteral("InstallOrStageOccurredViaMode")).toString(),
                      QStringLiteral("StagedInAutoDeployMode"));
        }
    }
}

// The state write carries the schedule as the read right before it shows it, with only the
// service's delayed time set: a schedule time the appliance moved after the step's first read is
// not put back.
TEST_F(RisInterfaceTest, TheStateWriteKeepsAScheduleTheApplianceMovedAfterTheStepsFirstRead)
{
    m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"ScheduleDelayed","MessageID":"",
        "Schedule":{"DateTime":"2026-04-30T00:00:00Z","ScheduledDelayedDateTime":"2026-05-01T00:00:00Z"}})");
    const QString page = QStringLiteral(R"({"BaselineUri":"b1","InstallState":{"State":"Scheduled"},
        "InstallSchedule":{"DateTime":"%1","ScheduledDelayedDateTime":""}})");
    m_processor.setDocument(m_osPath, page.arg(QStringLiteral("2026-04-30T00:00:00Z")).toUtf8());
    freshInterface();
    ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
    m_processor.setDocument(m_osPath, page.arg(QStringLiteral("2026-06-30T00:00:00Z")).toUtf8());
    EXPECT_EQ(m_interface->syncDYVToolstoOS().code, RC_OK);
    const QJsonObject schedule = stored(m_osPath).value(QStringLiteral("InstallSchedule")).toObject();
    EXPECT_EQ(schedule.value(QStringLiteral("DateTime")).toString(), QStringLiteral("2026-06-30T00:00:00Z"));
    EXPECT_EQ(schedule.value(QStringLiteral("ScheduledDelayedDateTime")).toString(),
              QStringLiteral("2026-05-01T00:00:00Z"));
}

// Server settings that this interface never read are no changed order: the running request is
// not failed, and a pending order the service has not taken over is left alone (and the state
// counts as not written there).
TEST_F(RisInterfaceTest, NeverLoadedServerSettingsAreNoChange)
{
    struct Case {
        const char* name;
        QString serverState;
        QString serverStateAfter; // null: not written
    };
    const Case cases[] = {
        {"running order", QStringLiteral("Staging"), QStringLiteral("Installing")},
        {"new pending order", QStringLiteral("Pending"), QString()},
    };
    for (const Case& c : cases) {
        m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Installing","MessageID":""})");
        m_processor.setDocument(m_osPath, serverSettings(c.serverState, QStringLiteral("b1")));
        freshInterface();
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->syncDYVToolstoOS().code,
                  c.serverStateAfter.isNull() ? int(RC_STATE_CHANGED_IN_SERVER_SETTINGS) : int(RC_OK))
            << c.name;
        EXPECT_TRUE(m_interface->isLoaded(OS_SETTINGS_NS)) << c.name;
        EXPECT_EQ(stored(m_settingsPath).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Installing"))
            << c.name;
        EXPECT_TRUE(bodies("PATCH", m_settingsPath).isEmpty()) << c.name;
        const QString stateAfter = installStateOf(stored(m_osPath)).value(QStringLiteral("State")).toString();
        if (c.serverStateAfter.isNull()) {
            EXPECT_TRUE(bodies("PATCH", m_osPath).isEmpty()) << c.name;
            EXPECT_EQ(stateAfter, c.serverState) << c.name;
        } else {
            EXPECT_EQ(stateAfter, c.serverStateAfter) << c.name;
        }
    }
}

// With the node whose order the step publishes, a Pending in the server settings is judged by
// the order verdict: the node's own order whose outcome the page has not yet taken is no request
// (the take-over leaves Settings with the outcome, and the outcome is written over it); the
// operator's retry after the outcome was taken is a request: taken over, and nothing of the
// node's run is written over it. Another order's Pending is neither: the intake takes orders
// from the profile, so Settings keep the node's state, and the page, which can take nothing of
// the node's, is left off (told to the step) rather than owed.
TEST_F(RisInterfaceTest, APendingIsTakenOverAndWrittenOverByTheOrderVerdict)
{
    const QString own = QStringLiteral("/rest/firmware-drivers/BL-1");
    const QString other = QStringLiteral("/rest/firmware-drivers/BL-2");
    const qint64 longAgo = QDateTime::currentMSecsSinceEpoch() - 60000;
    struct Case {
        const char* name;
        int nodeState;
        qint64 takenMs;
        QString pageBaseline;
        int takeOver;   // syncOStoDYVTools
        int writeBack;  // syncDYVToolstoOS
        QString serverStateAfter; // null: the server settings are not written
        // The service asks for the hosts' reboots: a node waiting for it is still in its run.
        bool serviceReboots = false;
    };
    const Case cases[] = {
        {"activated owed, own order", CNodeData::NODE_ACTIVATED, 0, own, RC_FAILURE, RC_OK,
         QStringLiteral("Activated")},
        {"stage failed owed, own order", CNodeData::NODE_STAGE_FAILED, 0, own, RC_FAILURE, RC_OK,
         QStringLiteral("StageFailed")},
        {"stage failed taken, own order again", CNodeData::NODE_STAGE_FAILED, longAgo, own, RC_OK,
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QString()},
        // A run going on keeps its state in Settings; the other order's Pending stays where the
        // appliance wrote it.
        {"deploying, another order", CNodeData::NODE_DEPLOYING, 0, other, RC_FAILURE,
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QString()},
        {"reboot still to ask, another order", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, 0, other, RC_FAILURE,
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QString(), true},
        {"reboot not asked by the service, another order", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, 0, other,
         RC_FAILURE, RC_STATE_CHANGED_IN_SERVER_SETTINGS, QString(), false},
        {"activated, another order", CNodeData::NODE_ACTIVATED, 0, other, RC_FAILURE,
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, QString()},
        {"accepted, own order", CNodeData::NODE_REQUEST_ACCEPTED, 0, own, RC_OK, RC_OK, QStringLiteral("Staging")},
    };
    for (const Case& c : cases) {
        const QSharedPointer<CNodeData> node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-1");
        node->m_qomId = QStringLiteral("BL-1");
        node->m_installType = QStringLiteral("FirmwareOnly");
        node->m_state = CNodeData::nodeStatus(c.nodeState);
        node->m_outcomeTakenMs = c.takenMs;
        const QString status = c.nodeState == CNodeData::NODE_REQUEST_ACCEPTED
                                   ? QStringLiteral("Staging")
                                   : CNodeData::convertNodeStateToString(node->m_state);
        m_processor.setDocument(m_settingsPath, QStringLiteral(R"({"RequestStatus":"%1","MessageID":""})").arg(status).toUtf8());
        m_processor.setDocument(m_osPath, serverSettings(QStringLiteral("Pending"), c.pageBaseline));
        freshInterface();
        m_interface->setNodeOfOrder(node);
        m_interface->setServiceReboots(c.serviceReboots);
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->syncOStoDYVTools(), c.takeOver) << c.name;
        EXPECT_EQ(stored(m_settingsPath).value(QStringLiteral("RequestStatus")).toString(),
                  c.takeOver == RC_OK ? QStringLiteral("Pending") : status)
            << c.name;
        // The walk then writes the node's state into Settings and copies it over.
        ASSERT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), status), RC_OK) << c.name;
        m_processor.clearRequests();
        const CRISInterface::StateCopy copied = m_interface->syncDYVToolstoOS();
        EXPECT_EQ(copied.code, c.writeBack) << c.name;
        EXPECT_EQ(copied.leftOff(), c.pageBaseline == other) << c.name;
        const QString stateAfter = installStateOf(stored(m_osPath)).value(QStringLiteral("State")).toString();
        if (c.serverStateAfter.isNull()) {
            EXPECT_TRUE(bodies("PATCH", m_osPath).isEmpty()) << c.name;
            EXPECT_EQ(stateAfter, QStringLiteral("Pending")) << c.name;
        } else {
            EXPECT_EQ(stateAfter, c.serverStateAfter) << c.name;
        }
    }
}

// The overwrite rule is the state-write verdict's answer and nothing beside it: true exactly where
// the verdict lets the state go there, and the writer writes exactly there. Where the verdict
// answers otherwise than the rule's own three lines would (another order's page in any state, the
// retry of an outcome already taken, a Pending still owed back), the page is left alone.
TEST_F(RisInterfaceTest, TheOverwriteRuleAnswersAsTheStateWriteVerdict)
{
    const QString own = QStringLiteral("/rest/firmware-drivers/BL-1");
    const QString other = QStringLiteral("/rest/firmware-drivers/BL-2");
    const qint64 longAgo = QDateTime::currentMSecsSinceEpoch() - 60000;
    struct Case {
        const char* name;
        bool withNode;
        int nodeState;
        qint64 takenMs;
        bool pendingOwed; // the node's record owes State "Pending" back to another order
        QByteArray cached; // the step's first read
        QByteArray fresh;  // the read the write follows
        bool overwrite;
    };
    const Case cases[] = {
        {"no node, the state moved on", false, 0, 0, false, serverSettings(QStringLiteral("Staging"), own),
         serverSettings(QStringLiteral("Installing"), own), true},
        {"no node, uninitialized", false, 0, 0, false, serverSettings(QStringLiteral("Staging"), own),
         serverSettings(QStringLiteral("Uninitialized"), own), false},
        {"no node, no install state", false, 0, 0, false, serverSettings(QStringLiteral("Staging"), own),
         serverSettings(QString(), own), false},
        {"no node, pending read pending", false, 0, 0, false, serverSettings(QStringLiteral("Pending"), own),
         serverSettings(QStringLiteral("pending"), own), true},
        {"no node, pending placed since the read", false, 0, 0, false, serverSettings(QStringLiteral("Staged"), own),
         serverSettings(QStringLiteral("Pending"), own), false},
        {"no node, pending over a page read without install state", false, 0, 0, false, serverSettings(QString(), own),
         serverSettings(QStringLiteral("Pending"), own), false},
        {"outcome owed, own order pending", true, CNodeData::NODE_ACTIVATED, 0, false,
         serverSettings(QStringLiteral("Pending"), own), serverSettings(QStringLiteral("Pending"), own), true},
        // The three lines would write in each of these.
        {"another order placed since the step's first read, not pending", true, CNodeData::NODE_ACTIVATED, 0, false,
         serverSettings(QStringLiteral("Activated"), own), serverSettings(QStringLiteral("Activated"), other), false},
        {"outcome taken, own order pending again", true, CNodeData::NODE_ACTIVATED, longAgo, false,
         serverSettings(QStringLiteral("Pending"), own), serverSettings(QStringLiteral("Pending"), own), false},
        {"a Pending owed back", true, CNodeData::NODE_STAGING, 0, true, serverSettings(QStringLiteral("Staging"), own),
         serverSettings(QStringLiteral("Staging"), own), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSharedPointer<CNodeData> node;
        if (c.withNode) {
            node.reset(new CNodeData());
            node->m_nodeId = QStringLiteral("esx-1");
            node->m_qomId = QStringLiteral("BL-1");
            node->m_installType = QStringLiteral("FirmwareOnly");
            node->m_state = CNodeData::nodeStatus(c.nodeState);
            node->m_outcomeTakenMs = c.takenMs;
            node->m_stateSinceMs = longAgo - 1000;
            if (c.pendingOwed) {
                CStateWriteRecord record;
                record.state = QStringLiteral("Staging");
                record.stamp = QStringLiteral("2026-01-01T00:00:00Z");
                record.pendingOwed = true;
                record.placed.baseline = QStringLiteral("BL-3");
                node->m_stateWriteRecord = record.toText();
            }
        }
        m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Activated","MessageID":""})");
        m_processor.setDocument(m_osPath, c.cached);
        freshInterface();
        ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
        // Only now: the rule alone is asked here, not the check every read of the page makes.
        m_interface->setNodeOfOrder(node);
        const COperatingSystemSettingsNS cached = m_interface->getOperatingSystemSettingsNS();
        m_processor.setDocument(m_osPath, c.fresh);
        COperatingSystemSettingsNS fresh;
        ASSERT_EQ(m_ris->getOperatingSystemSettingsNS(fresh), RC_OK);
        const QString freshState = installStateOf(QJsonDocument::fromJson(c.fresh).object())
                                       .value(QStringLiteral("State")).toString();
        const QString cachedState = installStateOf(QJsonDocument::fromJson(c.cached).object())
                                        .value(QStringLiteral("State")).toString();
        const qint64 readMs = QDateTime::currentMSecsSinceEpoch();
        const CStateWriteRecord record = CStateWriteRecord::fromText(node ? node->m_stateWriteRecord : QString());
        const COrderVerdict::StateWrite verdict = COrderVerdict::stateWriteOf(
            node.data(), record, CRISInterface::orderOfServerSettings(cached), cachedState,
            CRISInterface::orderOfServerSettings(fresh), freshState, readMs);

        COrderVerdict::StateWrite kind = COrderVerdict::NOTHING_TO_SHOW;
        const bool answer = m_interface->isOverWriteOSSettingsNSState(fresh, cached, readMs, &kind);
        EXPECT_EQ(answer, c.overwrite);
        EXPECT_EQ(answer, verdict == COrderVerdict::WRITE_STATE);
        EXPECT_EQ(kind, verdict);
        EXPECT_EQ(m_interface->isOverWriteOSSettingsNSState(fresh, cached), c.overwrite);

        m_processor.clearRequests();
        (void)m_interface->setTSState(fresh);
        EXPECT_EQ(bodies("PATCH", m_osPath).size(), c.overwrite ? 1 : 0);
    }
}

// The appliance writes the server settings too, and on a page without an entity tag the service's
// write waits for nothing: a node's state is written only where the page names the node's order, whatever its state, and the
// page is read back after the write. An order placed between the service's read and its write is
// under the state just written: its Pending goes back alone, unless the appliance has written the
// state itself since (the page is then its own). A field the page left empty names no order, but
// one it names later does. A page that named another order from the step's start on, not pending,
// takes the state: the node moved on from it by its profile.
TEST_F(RisInterfaceTest, AnOrderPlacedWhileTheStateIsWrittenGetsItsPendingBack)
{
    const QString own = QStringLiteral("/rest/firmware-drivers/BL-1");
    const QString other = QStringLiteral("/rest/firmware-drivers/BL-2");
    const QJsonObject pending{{QStringLiteral("State"), QStringLiteral("Pending")}};
    const QJsonObject cancelled{{QStringLiteral("State"), QStringLiteral("Uninitialized")}};
    struct Case {
        const char* name;
        QByteArray pageBefore;
        // What the appliance writes into the page while the service's read before its write is
        // held, and then while its read after the write is held (empty: nothing, no hold).
        QJsonObject orderWritten;
        QJsonObject stateWrittenAfter;
        // The page as the step's own write-back reads it, where it changed since the step's
        // first read (empty: unchanged).
        QByteArray pageAtWriteBack;
        int expected;
        int serverWrites;           // PATCHes of the server settings
        QJsonObject installStateAfter; // empty: the service's own state, "Installing"
        QString baselineAfter;
    };
    const QJsonObject otherOrder{{QStringLiteral("BaselineUri"), other}, {QStringLiteral("InstallState"), pending}};
    const Case cases[] = {
        {"nothing placed", serverSettings(QStringLiteral("Staged"), own), {}, {}, {}, RC_OK, 1, {}, own},
        {"another order placed during the write", serverSettings(QStringLiteral("Staged"), own), otherOrder, {}, {},
         RC_STATE_CHANGED_IN_SERVER_SETTINGS, 2, pending, other},
        {"a baseline named where the page named none", serverSettings(QStringLiteral("Staged"), QString()), otherOrder,
         {}, {}, RC_STATE_CHANGED_IN_SERVER_SETTINGS, 2, pending, other},
        {"another order placed, then cancelled by the appliance", serverSettings(QStringLiteral("Staged"), own),
         otherOrder, {{QStringLiteral("InstallState"), cancelled}}, {}, RC_STATE_CHANGED_IN_SERVER_SETTINGS, 1,
         cancelled, other},
        // Named since the step's first read, not pending: still the appliance's order.
        {"another order named during the step", serverSettings(QStringLiteral("Staged"), own), {}, {},
         serverSettings(QStringLiteral("Staged"), other), RC_STATE_CHANGED_IN_SERVER_SETTINGS, 0,
         {{QStringLiteral("State"), QStringLiteral("Staged")}, {QStringLiteral("MessageID"), QStringLiteral("")}},
         other},
        // The page still names the order the node moved on from by its profile: it takes the state.
        {"the order the step began with, not pending", serverSettings(QStringLiteral("Staged"), other), {}, {}, {},
         RC_OK, 1, {}, other},
    };
    const int boundMs = 30000;
    const auto merge = [this](const QJsonObject& members) {
        QJsonObject page = stored(m_osPath);
        for (auto it = members.begin(); it != members.end(); ++it)
            page.insert(it.key(), it.value());
        m_processor.setDocument(m_osPath, QJsonDocument(page).toJson());
    };
    const auto writesState = [](const QString& member, const QString& state) {
        return [member, state](const QByteArray& body) {
            const QJsonValue value = QJsonDocument::fromJson(body).object().value(member);
            return (value.isObject() ? value.toObject().value(QStringLiteral("State")) : value).toString() == state;
        };
    };
    // A processor whose page gives no entity tag: nothing makes the service's write wait for the
    // appliance's (where it gives one, the write is refused instead).
    m_processor.setEntityTags(CFakeManagementProcessor::NoEntityTags);
    for (const Case& c : cases) {
        const QSharedPointer<CNodeData> node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-1");
        node->m_qomId = QStringLiteral("BL-1");
        node->m_installType = QStringLiteral("FirmwareOnly");
        node->m_state = CNodeData::NODE_DEPLOYING;
        m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Staged","MessageID":""})");
        m_processor.setDocument(m_osPath, c.pageBefore);
        freshInterface();
        m_interface->setNodeOfOrder(node);
        ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK) << c.name;
        if (!c.pageAtWriteBack.isEmpty())
            m_processor.setDocument(m_osPath, c.pageAtWriteBack);
        // The appliance acts while the processor holds the service's reads.
        std::thread appliance;
        if (!c.orderWritten.isEmpty()) {
            m_processor.holdReadAfterWrite(m_settingsPath, writesState(QStringLiteral("RequestStatus"),
                                                                       QStringLiteral("Installing")),
                                           m_osPath, boundMs);
            appliance = std::thread([&] {
                if (!m_processor.waitForHeldRead(boundMs))
                    return;
                merge(c.orderWritten);
                if (!c.stateWrittenAfter.isEmpty()) {
                    // The next hold lets the first read go; the read after the write then
                    // answers with what the appliance wrote meanwhile.
                    m_processor.holdReadAfterWrite(m_osPath, writesState(QStringLiteral("InstallState"),
                                                                         QStringLiteral("Installing")),
                                                   m_osPath, boundMs, CFakeManagementProcessor::AnswerAtRelease);
                    if (!m_processor.waitForHeldRead(boundMs))
                        return;
                    merge(c.stateWrittenAfter);
                }
                m_processor.releaseHeldRead();
            });
        }
        ASSERT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), QStringLiteral("Installing")),
                  RC_OK)
            << c.name;
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->syncDYVToolstoOS().code, c.expected) << c.name;
        if (appliance.joinable())
            appliance.join();
        m_processor.releaseHeldRead();

        const QList<QJsonObject> writes = bodies("PATCH", m_osPath);
        EXPECT_EQ(writes.size(), c.serverWrites) << c.name;
        if (!writes.isEmpty()) {
            EXPECT_EQ(installStateOf(writes.first()).value(QStringLiteral("State")).toString(), QStringLiteral("Installing"))
                << c.name;
        }
        if (writes.size() > 1) {
            EXPECT_EQ(writes.at(1), (QJsonObject{{QStringLiteral("InstallState"), pending}})) << c.name;
        }
        const QJsonObject page = stored(m_osPath);
        if (c.installStateAfter.isEmpty()) {
            EXPECT_EQ(installStateOf(page).value(QStringLiteral("State")).toString(), QStringLiteral("Installing")) << c.name;
        } else {
            EXPECT_EQ(installStateOf(page), c.installStateAfter) << c.name;
        }
        EXPECT_EQ(page.value(QStringLiteral("BaselineUri")).toString(), c.baselineAfter) << c.name;
    }
    // The service names both orders when it gives the page back.
    EXPECT_TRUE(m_log.text().contains(QRegularExpression(QStringLiteral(
        "WARN.*baseline \"BL-2\".*esx-1.*Installing.*baseline \"BL-1\".*\"Pending\" is written back"))))
        << m_log.text().toStdString();
}

// Without a readable Settings page or a fresh read of the server settings nothing is compared,
// marked or written.
TEST_F(RisInterfaceTest, ReadFailuresStopTheSynchronisation)
{
    QList<CFakeHttpResponse> notFound;
    for (int i = 0; i < CRISAdapter::kMaxAttempts; ++i)
        notFound.append(CFakeHttpResponse::json(404, "{}"));
    struct Case {
        const char* name;
        bool settingsFail; // else the fresh read of the server settings fails
    };
    const Case cases[] = {{"Settings unreadable", true}, {"server settings unreadable", false}};
    for (const Case& c : cases) {
        m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Staging","MessageID":""})");
        m_processor.setDocument(m_osPath, serverSettings(QStringLiteral("Staging"), QStringLiteral("b1")));
        freshInterface();
        if (!c.settingsFail) {
            ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
        }
        m_processor.setDocument(m_osPath, serverSettings(QStringLiteral("Pending"), QStringLiteral("b2")));
        m_processor.script("GET", c.settingsFail ? m_settingsPath : m_osPath, notFound);
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->syncDYVToolstoOS().code, RC_FAILURE) << c.name;
        EXPECT_TRUE(bodies("PATCH", m_settingsPath).isEmpty()) << c.name;
        EXPECT_TRUE(bodies("PATCH", m_osPath).isEmpty()) << c.name;
    }
}

// A state write whose read-back failed stays open, and the next read of the server settings
// checks it before anything else, whichever reads the page: also the full read of syncFromRIS,
// where the step's own copy of the page was read before the write was known to be open. An order
// the appliance placed under the write gets its Pending back there, and the record is closed.
TEST_F(RisInterfaceTest, TheFullReadChecksAStateWriteLeftOpen)
{
    const QSharedPointer<CNodeData> node(new CNodeData());
    node->m_nodeId = QStringLiteral("esx-1");
    node->m_qomId = QStringLiteral("BL-1");
    node->m_installType = QStringLiteral("FirmwareOnly");
    node->m_state = CNodeData::NODE_ACTIVATING;
    QString storedRecord; // the node table's
    const auto useNode = [&] {
        freshInterface();
        m_interface->setNodeOfOrder(node);
        m_interface->setStateWriteStore([&storedRecord](const CStateWriteRecord& record) {
            storedRecord = record.toText();
            return true;
        });
    };
    const auto writesActivating = [](const QByteArray& body) {
        return installStateOf(QJsonDocument::fromJson(body).object()).value(QStringLiteral("State")).toString()
               == QLatin1String("Activating");
    };
    const auto isPendingAlone = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object()
               == QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
    };
    const QString placed = QStringLiteral("/rest/firmware-drivers/BL-2");
    // A page without an entity tag: the order placed under the write does not refuse it.
    m_processor.setEntityTags(CFakeManagementProcessor::NoEntityTags);
    m_processor.setDocument(m_osPath, serverSettings(QStringLiteral("InstalledPendingReboot"),
                                                     QStringLiteral("/rest/firmware-drivers/BL-1")));
    m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Activating","MessageID":""})");
    // The appliance places its order right under the state write, and the read after it fails.
    m_processor.mergeBeforeWriteWhenBody(
        "PATCH", m_osPath, writesActivating,
        QStringLiteral(R"({"BaselineUri":"%1","InstallState":{"State":"Pending"}})").arg(placed).toUtf8());
    m_processor.failReadsAfterWrite(m_osPath, writesActivating, m_osPath, {CFakeHttpResponse::json(400, "{}")});
    useNode();
    ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
    ASSERT_NE(m_interface->syncDYVToolstoOS().code, RC_OK);
    ASSERT_TRUE(CStateWriteRecord::fromText(storedRecord).open) << storedRecord.toStdString();
    const QString openRecord = storedRecord;

    // The next step's copy of the page, read while the node's record knew of no write.
    node->m_stateWriteRecord.clear();
    useNode();
    ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
    node->m_stateWriteRecord = openRecord;
    m_processor.clearRequests();

    (void)m_interface->syncFromRIS(false, true);

    EXPECT_EQ(bodies("PATCH", m_osPath).size(), 1) << lines().join(QLatin1Char('\n')).toStdString();
    for (const CFakeHttpRequest& request : m_processor.requests()) {
        if (request.method == "PATCH" && request.path == m_osPath) {
            EXPECT_TRUE(isPendingAlone(request.body)) << request.body.toStdString();
        }
    }
    const QJsonObject page = stored(m_osPath);
    EXPECT_EQ(page.value(QStringLiteral("BaselineUri")).toString(), placed);
    EXPECT_EQ(installStateOf(page).value(QStringLiteral("State")).toString(), QStringLiteral("Pending"));
    EXPECT_FALSE(CStateWriteRecord::fromText(storedRecord).isOwed()) << storedRecord.toStdString();
}

TEST_F(RisInterfaceTest, OperationRequestorFollowsTheApplianceState)
{
    struct Case {
        QString state; // null: no InstallState
        int expected;
        QString requestorAfter;
    };
    const Case cases[] = {
        {QStringLiteral("pending"), RC_OK, QStringLiteral("DYVTessura")},
        {QStringLiteral("Uninitialized"), RC_OK, QStringLiteral("OS Administrator")},
        {QStringLiteral("Staged"), RC_OK, QStringLiteral("")},
        {QString(), RC_FAILURE, QStringLiteral("")},
    };
    for (const Case& c : cases) {
        m_processor.setDocument(m_toolPath, kTool);
        m_processor.setDocument(m_osPath, serverSettings(c.state, QStringLiteral("b1")));
        freshInterface();
        EXPECT_EQ(m_interface->setOperationRequestor(), c.expected) << c.state.toStdString();
        EXPECT_EQ(stored(m_toolPath).value(QStringLiteral("OperationRequestor")).toString(), c.requestorAfter)
            << c.state.toStdString();
    }
    m_processor.setDocument(m_osPath, serverSettings(QStringLiteral("Pending"), QStringLiteral("b1")));
    freshInterface();
    EXPECT_EQ(m_interface->syncFromRIS(false, false), RC_OK);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Successfully set the Operation Requestor to DYVTessura")));
}

// A provider migration: the provider is removed and registered anew, then Settings,
// SystemInventory and the tool namespace are rebuilt from the node record.
TEST_F(RisInterfaceTest, MigrationRebuildsNamespacesFromNode)
{
    CGlobal::gp_logger->setDebugMode(true);
    CNodeData node;
    node.m_state = CNodeData::NODE_STAGED;
    node.m_qomId = QStringLiteral("baseline-7");
    node.m_qomUri = QStringLiteral("http://appliance/baselines/7");
    node.m_qomVersion = QStringLiteral("2026.03.0");
    node.m_hasOmittedComponents = true;
    node.m_hasFailedDependency = true;
    node.m_rebootRequired = QStringLiteral("Yes");
    node.m_componentCount = 3;
    node.m_firmwareCompCount = 2;
    node.m_softwareCompCount = 1;
    node.m_nodeStatusText = QStringLiteral("SuccessRebootRequired");
    node.m_operationRequestor = QStringLiteral("DYVE Tessura");
    HSharedPtr component(new CHIntent());
    component->amm(QStringLiteral("ComponentName"), QStringLiteral("nic-fw"));
    component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("SuccessRebootRequired"));
    node.m_deployedComponents.append(component);
    HSharedPtr failed(new CHIntent());
    failed->amm(QStringLiteral("ComponentFileName"), QStringLiteral("raid-drv.zip"));
    node.m_failedDependencies.append(failed);

    // The operation had read its namespaces before it found the provider outdated.
    ASSERT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")),
              QStringLiteral("Uninitialized"));
    ASSERT_EQ(m_interface->getString(DYVTOOLS_NS, QStringLiteral("Mode")), QStringLiteral("autodeploy"));
    ASSERT_EQ(m_ris->deregisterDYVToolsNS(), RC_OK);
    ASSERT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
    for (const QString& ns : {DYVTOOLS_NS, DYVTOOLS_SETTINGS_NS, DYVTOOLS_SYSTEM_INVENTORY_NS})
        m_interface->unInitialize(ns);
    m_processor.clearRequests();

    EXPECT_EQ(m_interface->initializeWithNodeData(&node, true), RC_OK);
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
    const QString toolPath = m_processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
    ASSERT_FALSE(toolPath.isEmpty());
    const QStringList requests = lines();
    ASSERT_GE(requests.size(), 4);
    EXPECT_EQ(requests.mid(requests.size() - 4),
              (QStringList{line("PUT", toolPath + QStringLiteral("/settings")),
                           line("PUT", toolPath + QStringLiteral("/systeminventory")), line("GET", toolPath),
                           line("PUT", toolPath)}));

    const QJsonObject settings = stored(toolPath + QStringLiteral("/settings"));
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Staged"));
    EXPECT_EQ(settings.value(QStringLiteral("UriBaseline")).toString(), node.m_qomUri);
    EXPECT_EQ(settings.value(QStringLiteral("UriBaselineVersion")).toString(), node.m_qomVersion);
    EXPECT_EQ(settings.value(QStringLiteral("OperationMode")).toString(), QStringLiteral("Online"));

    const QJsonObject inventory = stored(toolPath + QStringLiteral("/systeminventory"));
    const QJsonObject expectedInventory{
        {QStringLiteral("HasOmittedComponents"), true},
        {QStringLiteral("HasFailedDependencies"), true},
        {QStringLiteral("RebootRequiredAfterDeploy"), QStringLiteral("Yes")},
        {QStringLiteral("ComponentCount"), 3},
        {QStringLiteral("FirmwareComponentCount"), 2},
        {QStringLiteral("SoftwareAndDriverComponentCount"), 1},
        {QStringLiteral("FailedDependencyComponents"),
         QJsonArray{QJsonObject{{QStringLiteral("ComponentFileName"), QStringLiteral("raid-drv.zip")}}}},
        {QStringLiteral("ComponentInventory"),
         QJsonArray{QJsonObject{{QStringLiteral("ComponentName"), QStringLiteral("nic-fw")},
                                {QStringLiteral("DeploymentResult"), QStringLiteral("SuccessRebootRequired")}}}},
        {QStringLiteral("NodeStatus"), QStringLiteral("SuccessRebootRequired")}};
    EXPECT_EQ(inventory, expectedInventory);

    const QJsonObject tool = stored(toolPath);
    EXPECT_EQ(tool.value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeployreboot"));
    EXPECT_EQ(tool.value(QStringLiteral("StagingDirectory")).toString(),
              CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory/baseline-7")));
    EXPECT_EQ(tool.value(QStringLiteral("OperationRequestor")).toString(), QStringLiteral("DYVE Tessura"));
    EXPECT_EQ(tool.value(QStringLiteral("ServiceVersion")).toString(), QStringLiteral("2.8.0.0"));

    const QString log = m_log.text();
    EXPECT_EQ(log.count(QStringLiteral("DYVKYT get namespace successful")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("DYVKYT put namespace successful")));

    // The cache holds what was written: a later write of the value read before the rebuild is
    // sent, and reads need no request.
    m_processor.clearRequests();
    EXPECT_EQ(m_interface->getString(DYVTOOLS_NS, QStringLiteral("Mode")), QStringLiteral("autodeployreboot"));
    EXPECT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"),
                                     QStringLiteral("Uninitialized")),
              RC_OK);
    EXPECT_EQ(lines(), QStringList{line("PATCH", toolPath + QStringLiteral("/settings"))});
    EXPECT_EQ(stored(toolPath + QStringLiteral("/settings")).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Uninitialized"));
}

TEST_F(RisInterfaceTest, MigrationStopsAtTheFirstFailedStep)
{
    CNodeData node;
    node.m_state = CNodeData::NODE_STAGED;
    QList<CFakeHttpResponse> answers{CFakeHttpResponse::json(200, kSettings)};
    for (int i = 0; i < CRISAdapter::kMaxAttempts; ++i)
        answers.append(CFakeHttpResponse::json(404, "{}"));
    m_processor.script("GET", m_settingsPath, answers);
    const QByteArray toolBefore = m_processor.document(m_toolPath);

    EXPECT_EQ(m_interface->initializeWithNodeData(&node, false), RC_FAILURE);
    for (const QString& request : lines())
        EXPECT_TRUE(request.startsWith(QStringLiteral("GET "))) << request.toStdString();
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("DYVKYT settings get namespace failed.")));
    EXPECT_EQ(m_processor.document(m_toolPath), toolBefore);
    EXPECT_EQ(m_interface->initializeWithNodeData(nullptr, false), RC_FAILURE);
}

// ---- the record of a state write ----

namespace {

// A state the service writes into the server settings, and what the page showed before it.
struct WrittenState {
    const char* name;
    CNodeData::nodeStatus state;
    const char* word;
    const char* wordBefore;
};

void PrintTo(const WrittenState& state, std::ostream* out)
{
    *out << state.name;
}

} // namespace

// The service's state write, an order the appliance places around it, and what goes wrong on the
// way (a lost answer, a failed read after the write, a refused write-back, the order written as
// two requests, a page that named an older order): each poll is one step through an interface of
// its own over the node whose record the node table keeps. An order placed under the write gets
// its Pending back and nothing more of the run goes there; the record stays owed until a read
// shows that. The page gives no entity tag unless a row says otherwise: a processor whose writes
// nothing makes wait for the appliance's.
class RisStateWriteTest : public RisInterfaceTest, public ::testing::WithParamInterface<WrittenState>
{
protected:
    enum Answer { TAKEN, LEFT_TO_THE_ORDER, OWED };
    struct Row {
        const char* name;
        const char* pageBaseline;
        // Before the first poll, and after each poll n (1, 2, ...) before the next one.
        std::function<void()> arm;
        std::function<void(int poll)> between;
        QList<Answer> answers; // one per poll
        int stateWrites;       // PATCHes of the state, sent
        int pendingWrites;     // PATCHes of State "Pending" alone, sent
        const char* baselineAfter;
        const char* stateAfter; // empty: the written state; kBefore: the state before it
        bool owedAfter;
        bool storeFails = false;
    };

    static constexpr const char* kOwn = "/rest/firmware-drivers/BL-1";
    static constexpr const char* kOlder = "/rest/firmware-drivers/BL-0";
    static constexpr const char* kPlaced = "/rest/firmware-drivers/BL-2";
    static constexpr const char* kBefore = "(before)";

    CFakeManagementProcessor::BodyMatch writesState() const
    {
        const QString word = QString::fromLatin1(GetParam().word);
        return [word](const QByteArray& body) {
            return installStateOf(QJsonDocument::fromJson(body).object()).value(QStringLiteral("State")).toString()
                   == word;
        };
    }
    static bool isPendingAlone(const QByteArray& body)
    {
        return QJsonDocument::fromJson(body).object()
               == QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
    }
    void mergeIntoPage(const QJsonObject& members)
    {
        QJsonObject page = stored(m_osPath);
        for (auto it = members.begin(); it != members.end(); ++it)
            page.insert(it.key(), it.value());
        m_processor.setDocument(m_osPath, QJsonDocument(page).toJson());
    }
    // The appliance's order, fields and Pending in one write, landing right before the state write.
    void placeUnderTheWrite()
    {
        m_processor.mergeBeforeWriteWhenBody("PATCH", m_osPath, writesState(), kPlacedOrder);
    }
    static QList<CFakeHttpResponse> answers(int status, int count)
    {
        QList<CFakeHttpResponse> list;
        for (int i = 0; i < count; ++i)
            list.append(CFakeHttpResponse::json(status, "{}"));
        return list;
    }

    // One publication step of the node's state, as the publisher runs it.
    CRISInterface::StateCopy poll(const QSharedPointer<CNodeData>& node, bool storeFails)
    {
        node->m_stateWriteRecord = m_storedRecord;
        m_processor.setDocument(m_settingsPath, QStringLiteral(R"({"RequestStatus":"%1","MessageID":""})")
                                                    .arg(QString::fromLatin1(GetParam().word))
                                                    .toUtf8());
        freshInterface();
        m_interface->setNodeOfOrder(node);
        m_interface->setConditionalWrites(m_learnt);
        m_interface->setStateWriteStore([this, storeFails](const CStateWriteRecord& record) {
            if (storeFails)
                return false;
            m_storedRecord = record.toText();
            return true;
        });
        (void)m_interface->initialize(OS_SETTINGS_NS);
        return m_interface->syncDYVToolstoOS();
    }

    static const QByteArray kPlacedOrder;
    QString m_storedRecord; // the node table's
    // What the publisher keeps of the processor's answers to conditional writes across its steps.
    QSharedPointer<CConditionalWrites> m_learnt{new CConditionalWrites()};
};

const QByteArray RisStateWriteTest::kPlacedOrder =
    R"({"BaselineUri":"/rest/firmware-drivers/BL-2","InstallState":{"State":"Pending"}})";

TEST_P(RisStateWriteTest, AnOrderPlacedAroundTheWriteGetsItsPendingBackWhateverGoesWrong)
{
    const QJsonObject pendingOnly{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
    const QJsonObject placedBaseline{{QStringLiteral("BaselineUri"), QString::fromLatin1(kPlaced)}};
    const auto none = [](int) {};
    const Row rows[] = {
        {"nothing placed", kOwn, [] {}, none, {TAKEN}, 1, 0, kOwn, "", false},
        {"placed, every read answers", kOwn, [this] { placeUnderTheWrite(); }, none,
         {LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        {"placed, the write-back refused once", kOwn,
         [this] {
             placeUnderTheWrite();
             m_processor.scriptWhenBody("PATCH", m_osPath, isPendingAlone, answers(500, 1));
         },
         none, {OWED, LEFT_TO_THE_ORDER}, 1, 2, kPlaced, "Pending", false},
        {"placed, the write-back refused for three polls", kOwn,
         [this] {
             placeUnderTheWrite();
             m_processor.scriptWhenBody("PATCH", m_osPath, isPendingAlone, answers(409, 3));
         },
         none, {OWED, OWED, OWED, LEFT_TO_THE_ORDER}, 1, 4, kPlaced, "Pending", false},
        {"placed, the state write's answer lost", kOwn,
         [this] {
             placeUnderTheWrite();
             m_processor.loseAnswerWhenBody("PATCH", m_osPath, writesState());
         },
         none, {OWED, LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        {"placed, the read after the write refused once", kOwn,
         [this] {
             placeUnderTheWrite();
             m_processor.failReadsAfterWrite(m_osPath, writesState(), m_osPath, answers(400, 1));
         },
         none, {OWED, LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        {"placed, the page unreadable from the write on for a poll", kOwn,
         [this] {
             placeUnderTheWrite();
             m_processor.failReadsAfterWrite(m_osPath, writesState(), m_osPath,
                                               answers(404, CRISAdapter::kMaxAttempts));
         },
         [this](int poll) {
             if (poll == 1)
                 m_processor.script("GET", m_osPath, answers(404, 2 * CRISAdapter::kMaxAttempts));
         },
         {OWED, OWED, LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        // The page named an older order from the step's start on: the node moved on by its profile.
        {"the page named an older order, nothing placed", kOlder, [] {}, none, {TAKEN}, 1, 0,
         kOlder, "", false},
        {"the page named an older order, placed", kOlder, [this] { placeUnderTheWrite(); }, none,
         {LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        // The appliance's two requests: the baseline first, between two steps; its Pending lands
        // right before any later state write.
        {"two requests, the baseline first", kOwn, [] {},
         [this, placedBaseline, pendingOnly](int poll) {
             if (poll != 1)
                 return;
             mergeIntoPage(placedBaseline);
             m_processor.mergeBeforeWriteWhenBody("PATCH", m_osPath, writesState(),
                                                    QJsonDocument(pendingOnly).toJson());
         },
         {TAKEN, LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        // The Pending first, right before the write; the baseline after the write's read-back.
        {"two requests, the Pending first", kOwn,
         [this, pendingOnly] {
             m_processor.mergeBeforeWriteWhenBody("PATCH", m_osPath, writesState(),
                                                    QJsonDocument(pendingOnly).toJson());
         },
         [this, placedBaseline](int poll) {
             if (poll == 1)
                 mergeIntoPage(placedBaseline);
         },
         {TAKEN, LEFT_TO_THE_ORDER}, 1, 1, kPlaced, "Pending", false},
        {"the record cannot be stored", kOwn, [] {}, none, {OWED}, 0, 0, kOwn, kBefore, false,
         true},
    };
    const WrittenState& written = GetParam();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_processor.clearScripts();
        m_storedRecord.clear();
        const QSharedPointer<CNodeData> node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-1");
        node->m_qomId = QStringLiteral("BL-1");
        node->m_installType = QStringLiteral("FirmwareOnly");
        node->m_state = written.state;
        // An older order's page shows that order's outcome.
        const bool older = QString::fromLatin1(row.pageBaseline) == QString::fromLatin1(kOlder);
        const QString wordBefore = older ? QStringLiteral("Activated") : QString::fromLatin1(written.wordBefore);
        m_processor.setEntityTags(CFakeManagementProcessor::NoEntityTags);
        m_processor.setDocument(m_osPath, serverSettings(wordBefore, QString::fromLatin1(row.pageBaseline)));
        m_processor.clearRequests();
        row.arm();
        for (int i = 0; i < row.answers.size(); ++i) {
            const int code = poll(node, row.storeFails).code;
            switch (row.answers.at(i)) {
            case TAKEN:
                EXPECT_EQ(code, RC_OK) << "poll " << i + 1;
                break;
            case LEFT_TO_THE_ORDER:
                EXPECT_EQ(code, RC_STATE_CHANGED_IN_SERVER_SETTINGS) << "poll " << i + 1;
                break;
            case OWED:
                EXPECT_NE(code, RC_OK) << "poll " << i + 1;
                EXPECT_NE(code, RC_STATE_CHANGED_IN_SERVER_SETTINGS) << "poll " << i + 1;
                break;
            }
            row.between(i + 1);
        }
        int stateWrites = 0;
        int pendingWrites = 0;
        for (const CFakeHttpRequest& request : m_processor.requests()) {
            if (request.method != "PATCH" || request.path != m_osPath)
                continue;
            stateWrites += writesState()(request.body) ? 1 : 0;
            pendingWrites += isPendingAlone(request.body) ? 1 : 0;
        }
        EXPECT_EQ(stateWrites, row.stateWrites);
        EXPECT_EQ(pendingWrites, row.pendingWrites);
        const QJsonObject page = stored(m_osPath);
        EXPECT_EQ(page.value(QStringLiteral("BaselineUri")).toString(), QString::fromLatin1(row.baselineAfter));
        const QString stateAfter = QString::fromLatin1(row.stateAfter) == QString::fromLatin1(kBefore) ? wordBefore
                                   : QString::fromLatin1(*row.stateAfter ? row.stateAfter : written.word);
        EXPECT_EQ(installStateOf(page).value(QStringLiteral("State")).toString(), stateAfter);
        EXPECT_EQ(CStateWriteRecord::fromText(m_storedRecord).isOwed(), row.owedAfter);
    }
    // The service names both orders when it gives the page back, and says so where it could not.
    EXPECT_TRUE(m_log.text().contains(QRegularExpression(QStringLiteral(
        "WARN.*baseline \"BL-2\".*esx-1.*%1.*baseline \"BL-1\".*\"Pending\" is written back").arg(written.word))))
        << m_log.text().toStdString();
    EXPECT_TRUE(m_log.text().contains(QRegularExpression(
        QStringLiteral("WARN.*baseline \"BL-2\".*writing its State \"Pending\" back failed.*stays owed"))));
}

// The appliance writes the page between a read of the service's and the write that read was judged
// for: the operator's cancel ("Uninitialized"), right before the state write, or right before the
// Pending owed back to an order the appliance placed under an earlier state write (its baseline
// landed after that write, between two steps). Where the page gives a strong entity tag, the write
// carries the tag of the read it was judged on (If-Match) and the processor refuses it (412): the
// cancel stands, the write stays owed and the next step's read judges it afresh, which finds the
// page the appliance's and writes nothing more there. Where it gives a weak tag or none, the write
// goes as it always did, unconditional, and lands over the cancel. Counted at the fake processor:
// the PATCHes it received and the If-Match each carried. The refusal is the appliance's change,
// told once as such (no WARN of a refused write, no ERROR of the step that failed on it).
TEST_P(RisStateWriteTest, ACancelBetweenTheReadAndTheWriteStandsWhereThePageGivesAStrongTag)
{
    using Tags = CFakeManagementProcessor::EntityTags;
    const QByteArray cancel = R"({"InstallState":{"State":"Uninitialized"}})";
    const QJsonObject placedBaseline{{QStringLiteral("BaselineUri"), QString::fromLatin1(kPlaced)}};
    enum Cancelled { THE_STATE_WRITE, THE_PENDING_OWED_BACK };
    struct Row {
        const char* name;
        Tags tags;
        Cancelled before;
        QList<Answer> answers; // one per poll
        const char* baselineAfter;
        const char* stateAfter; // empty: the written state
    };
    const Row rows[] = {
        {"the state write, strong tag", Tags::StrongEntityTags, THE_STATE_WRITE, {OWED, TAKEN}, kOwn, "Uninitialized"},
        {"the state write, weak tag", Tags::WeakEntityTags, THE_STATE_WRITE, {TAKEN}, kOwn, ""},
        {"the state write, no tag", Tags::NoEntityTags, THE_STATE_WRITE, {TAKEN}, kOwn, ""},
        // Refused at the step's first read of the page; its next read, before the step's own write,
        // finds the page the appliance's.
        {"the Pending owed back, strong tag", Tags::StrongEntityTags, THE_PENDING_OWED_BACK, {TAKEN, LEFT_TO_THE_ORDER},
         kPlaced, "Uninitialized"},
        {"the Pending owed back, weak tag", Tags::WeakEntityTags, THE_PENDING_OWED_BACK, {TAKEN, LEFT_TO_THE_ORDER},
         kPlaced, "Pending"},
        {"the Pending owed back, no tag", Tags::NoEntityTags, THE_PENDING_OWED_BACK, {TAKEN, LEFT_TO_THE_ORDER},
         kPlaced, "Pending"},
    };
    const WrittenState& written = GetParam();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_processor.clearScripts();
        m_processor.setEntityTags(row.tags);
        m_storedRecord.clear();
        const QSharedPointer<CNodeData> node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-1");
        node->m_qomId = QStringLiteral("BL-1");
        node->m_installType = QStringLiteral("FirmwareOnly");
        node->m_state = written.state;
        m_processor.setDocument(m_osPath, serverSettings(QString::fromLatin1(written.wordBefore), kOwn));
        m_processor.clearRequests();
        // The page's tag as the read the cancelled write follows gives it.
        QByteArray tagRead;
        const auto cancelBefore = [&](const CFakeManagementProcessor::BodyMatch& write) {
            tagRead = m_processor.entityTag(m_osPath);
            m_processor.mergeBeforeWriteWhenBody("PATCH", m_osPath, write, cancel);
        };
        if (row.before == THE_STATE_WRITE)
            cancelBefore(writesState());
        for (int i = 0; i < row.answers.size(); ++i) {
            const int logFrom = m_log.text().size();
            const CRISInterface::StateCopy copied = poll(node, false);
            // The poll that met the cancel: the state write, or the Pending owed back.
            const bool refusedHere = row.tags == Tags::StrongEntityTags && i == (row.before == THE_STATE_WRITE ? 0 : 1);
            if (refusedHere) {
                // The step's own report of a state left owed, as the publisher's steps make it.
                if (copied.outcome == CRISInterface::StateCopy::NOT_TAKEN)
                    m_interface->adapter().logStepFailure(QStringLiteral("Failed to sync KYT Settings to Server Settings"));
                const QString log = m_log.text().mid(logFrom);
                int told = 0;
                for (const QString& line : log.split(QLatin1Char('\n')))
                    told += line.contains(QStringLiteral("the page changed since it was read; "))
                                    && line.contains(QStringLiteral("judges"))
                                    && !line.contains(QStringLiteral("[DEBUG]"))
                                ? 1
                                : 0;
                EXPECT_EQ(told, 1) << log.toStdString();
                // From the refused write up to the next request (a read that may meet news of
                // its own): no WARN, no ERROR.
                const int writeAt = log.indexOf(QStringLiteral("operation=PATCH"));
                ASSERT_GE(writeAt, 0) << log.toStdString();
                QString fromWrite = log.mid(writeAt);
                const int nextRead = fromWrite.indexOf(QStringLiteral("operation=GET"));
                if (nextRead >= 0)
                    fromWrite.truncate(nextRead);
                EXPECT_FALSE(fromWrite.contains(QStringLiteral("[ERROR]"))) << fromWrite.toStdString();
                EXPECT_FALSE(fromWrite.contains(QStringLiteral("[WARN]"))) << fromWrite.toStdString();
            }
            switch (row.answers.at(i)) {
            case TAKEN:
                EXPECT_EQ(copied.code, RC_OK) << "poll " << i + 1;
                break;
            case LEFT_TO_THE_ORDER:
                EXPECT_EQ(copied.code, RC_STATE_CHANGED_IN_SERVER_SETTINGS) << "poll " << i + 1;
                break;
            case OWED:
                // Refused like any write: open, or owed, for the next read to judge.
                EXPECT_EQ(copied.outcome, CRISInterface::StateCopy::NOT_TAKEN) << "poll " << i + 1;
                EXPECT_TRUE(CStateWriteRecord::fromText(m_storedRecord).isOwed()) << "poll " << i + 1;
                break;
            }
            if (i == 0 && row.before == THE_PENDING_OWED_BACK) {
                // The appliance's order, its baseline first: it lands after the state was written
                // and stands under it; its Pending would have come next.
                mergeIntoPage(placedBaseline);
                cancelBefore(&isPendingAlone);
            }
        }
        // Each PATCH of the page and what it was conditional on.
        QList<QByteArray> conditions;
        int cancelledWrites = 0;
        for (const CFakeHttpRequest& request : m_processor.requests()) {
            if (request.method != "PATCH" || request.path != m_osPath)
                continue;
            conditions.append(request.header("If-Match"));
            const bool cancelled = row.before == THE_STATE_WRITE ? writesState()(request.body) : isPendingAlone(request.body);
            if (!cancelled)
                continue;
            ++cancelledWrites;
            if (row.tags == Tags::StrongEntityTags) {
                EXPECT_EQ(request.header("If-Match"), tagRead) << "the tag of the read it was judged on";
            }
        }
        EXPECT_EQ(cancelledWrites, 1) << "sent once, never again";
        EXPECT_EQ(conditions.size(), row.before == THE_STATE_WRITE ? 1 : 2);
        for (const QByteArray& condition : conditions) {
            EXPECT_EQ(condition.isNull(), row.tags != Tags::StrongEntityTags) << condition.toStdString();
        }
        const QJsonObject page = stored(m_osPath);
        EXPECT_EQ(page.value(QStringLiteral("BaselineUri")).toString(), QString::fromLatin1(row.baselineAfter));
        EXPECT_EQ(installStateOf(page).value(QStringLiteral("State")).toString(),
                  QString::fromLatin1(*row.stateAfter ? row.stateAfter : written.word));
        EXPECT_FALSE(CStateWriteRecord::fromText(m_storedRecord).isOwed());
    }
}

// A processor that refuses the service's conditional writes although nothing changed on the page:
// its strong entity tag moves once each read is answered (it keeps an access time there), or right
// under each write, or it refuses If-Match itself (400, 428, 501) and takes the same write without
// it. Each poll's state still lands within its step: on a moved tag the write goes again on the new
// read's tag, then without the condition once a read shows nothing changed; a processor that
// refuses the condition gets the write without it, and from then on no condition at all. One WARN
// names the processor, not one per poll. Controls: the same processors with the appliance's cancel
// landing under the write, which a read shows, so the cancel stands and nothing is sent over it.
TEST_P(RisStateWriteTest, AStrongTagRefusedWithNothingChangedStillTakesTheState)
{
    using Processor = std::function<void(CFakeManagementProcessor&)>;
    const auto churn = [](CFakeManagementProcessor::TagChurn c) {
        return Processor([c](CFakeManagementProcessor& p) { p.setTagChurn(c); });
    };
    const auto refusing = [](int status) {
        return Processor([status](CFakeManagementProcessor& p) { p.refuseConditionalWrites(status); });
    };
    const QByteArray cancel = R"({"InstallState":{"State":"Uninitialized"}})";
    struct Row {
        const char* name;
        Processor processor;
        bool cancelUnderTheWrite;
        // Per poll, each PATCH of the page: whether it carried If-Match.
        QList<QList<bool>> conditional;
        int refused; // writes the processor refused for their condition, in all
        int warnings;
    };
    const Row rows[] = {
        {"tag moves at each read", churn(CFakeManagementProcessor::TagMovesAtEachRead), false,
         {{true, true, false}, {true, true, false}}, 4, 1},
        {"tag moves under each write", churn(CFakeManagementProcessor::TagMovesUnderEachWrite), false,
         {{true, true, false}, {true, true, false}}, 4, 1},
        {"condition refused with 400", refusing(400), false, {{true, false}, {false}}, 1, 1},
        {"condition refused with 428", refusing(428), false, {{true, false}, {false}}, 1, 1},
        {"condition refused with 501", refusing(501), false, {{true, false}, {false}}, 1, 1},
        // Controls: a read after the refusal shows the cancel.
        {"tag moves at each read, cancel under the write", churn(CFakeManagementProcessor::TagMovesAtEachRead), true,
         {{true}, {}}, 1, 0},
        {"condition refused with 428, cancel under the write", refusing(428), true, {{true}, {}}, 1, 0},
    };
    const WrittenState& written = GetParam();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_processor.clearScripts();
        m_processor.setEntityTags(CFakeManagementProcessor::StrongEntityTags);
        m_processor.setTagChurn(CFakeManagementProcessor::NoTagChurn);
        m_processor.refuseConditionalWrites(0);
        m_learnt.reset(new CConditionalWrites());
        m_storedRecord.clear();
        const QSharedPointer<CNodeData> node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-1");
        node->m_qomId = QStringLiteral("BL-1");
        node->m_installType = QStringLiteral("FirmwareOnly");
        node->m_state = written.state;
        row.processor(m_processor);
        const int logFrom = m_log.text().size();
        const int refusedBefore = m_processor.refusedConditionalWrites(m_osPath);
        for (int i = 0; i < row.conditional.size(); ++i) {
            // Each poll finds the page as the appliance left it before the state: the state is owed.
            if (i == 0 || !row.cancelUnderTheWrite)
                m_processor.setDocument(m_osPath, serverSettings(QString::fromLatin1(written.wordBefore), kOwn));
            if (i == 0 && row.cancelUnderTheWrite)
                m_processor.mergeBeforeWriteWhenBody("PATCH", m_osPath, writesState(), cancel);
            m_processor.clearRequests();
            const CRISInterface::StateCopy copied = poll(node, false);
            QList<bool> conditional;
            for (const CFakeHttpRequest& request : m_processor.requests()) {
                if (request.method == "PATCH" && request.path == m_osPath)
                    conditional.append(request.hasHeader("If-Match"));
            }
            EXPECT_EQ(conditional, row.conditional.at(i)) << "poll " << i + 1;
            const QString shown = installStateOf(stored(m_osPath)).value(QStringLiteral("State")).toString();
            if (row.cancelUnderTheWrite) {
                EXPECT_EQ(shown, QStringLiteral("Uninitialized")) << "poll " << i + 1 << ": the cancel stands";
                if (i == 0) {
                    EXPECT_EQ(copied.outcome, CRISInterface::StateCopy::NOT_TAKEN);
                }
            } else {
                EXPECT_EQ(copied.outcome, CRISInterface::StateCopy::TAKEN) << "poll " << i + 1;
                EXPECT_EQ(shown, QString::fromLatin1(written.word)) << "poll " << i + 1;
                EXPECT_FALSE(CStateWriteRecord::fromText(m_storedRecord).isOwed()) << "poll " << i + 1;
            }
        }
        EXPECT_EQ(m_processor.refusedConditionalWrites(m_osPath) - refusedBefore, row.refused);
        const QString log = m_log.text().mid(logFrom);
        int warnings = 0;
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("[WARN]"))) {
                EXPECT_TRUE(line.contains(m_ris->processorAddress())) << line.toStdString();
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, row.warnings);
        if (row.cancelUnderTheWrite) {
            EXPECT_EQ(log.count(QLatin1String("the page changed since it was read; ")), 1);
        }
    }
    m_processor.setTagChurn(CFakeManagementProcessor::NoTagChurn);
    m_processor.refuseConditionalWrites(0);
}

INSTANTIATE_TEST_SUITE_P(
    WrittenStates, RisStateWriteTest,
    ::testing::Values(WrittenState{"Installing", CNodeData::NODE_DEPLOYING, "Installing", "Staged"},
                      WrittenState{"Staging", CNodeData::NODE_STAGING, "Staging", "Pending"},
                      WrittenState{"Activating", CNodeData::NODE_ACTIVATING, "Activating", "InstalledPendingReboot"},
                      WrittenState{"InstallFailed", CNodeData::NODE_INSTALL_GENERAL_FAILURE, "InstallFailed",
                                   "Installing"}),
    [](const ::testing::TestParamInfo<WrittenState>& info) { return std::string(info.param.name); });
