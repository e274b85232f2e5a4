// The check of the appliance's server-settings document: which members and words pass, and the
// ERROR lines that name the first member that does not.
#include "common/rest/risinterfacetestutil.h"

namespace {

// Messages of the ERROR records in a stretch of the (table-form) log, in order.
QStringList errorMessages(const QString& logText)
{
    QStringList messages;
    for (const QString& row : logText.split(QLatin1Char('\n'))) {
        if (!row.startsWith(QLatin1String("| [ERROR]")))
            continue;
        const int split = row.indexOf(QLatin1String(" || "));
        if (split < 0)
            continue;
        QString message = row.mid(split + 4).trimmed();
        if (message.endsWith(QLatin1Char('|')))
            message.chop(1);
        messages.append(message.trimmed());
    }
    return messages;
}

QString topLevel(const char* member)
{
    return QStringLiteral("KYT cannot understand member %1 on dyvserversettings").arg(QLatin1String(member));
}

QString inInstallState(const char* member)
{
    return QStringLiteral("KYT cannot understand member %1 in InstallState on dyvserversettings")
        .arg(QLatin1String(member));
}

} // namespace

TEST_F(RisInterfaceTest, ServerSettingsValidation)
{
    struct Case {
        const char* name;
        const char* document;
        int expected;
        QStringList errors;
    };
    const QList<Case> cases = {
        {"all ten members, names and words in any letter case",
         R"({"ApplianceUri":"https://appliance","BaselineUri":"http://appliance/baselines/1",
             "BaselineUriTimestamp":"2024-05-01T10:00:00Z","forceinstall":true,
             "InstallSchedule":{"DateTime":"","ScheduleType":""},
             "installstate":{"state":"installedPENDINGreboot","messageid":"","InstalledStateTimestamp":"x"},
             "InstallType":"FIRMWAREANDOSDRIVERS","Modified":"2024-05-01","Name":"Server settings",
             "Type":"DyvServerSettings.1.0"})",
         RC_OK, {}},
        {"unknown member", R"({"BaselineUri":"http://appliance/baselines/1","Colour":"blue"})", RC_FAILURE,
         {topLevel("Colour")}},
        {"only the first fault in name order", R"({"Zeta":1,"Colour":"blue","ForceInstall":"no"})", RC_FAILURE,
         {topLevel("Colour")}},
        {"ForceInstall of another kind", R"({"ForceInstall":"true"})", RC_FAILURE, {topLevel("ForceInstall")}},
        {"InstallType of another kind", R"({"InstallType":1})", RC_FAILURE, {topLevel("InstallType")}},
        {"unknown install type", R"({"InstallType":"SoftwareOnly"})", RC_FAILURE, {topLevel("InstallType")}},
        {"InstallState that is no object", R"({"InstallState":"Pending"})", RC_FAILURE, {topLevel("InstallState")}},
        {"unknown state word", R"({"InstallState":{"State":"Exploded","MessageID":""}})", RC_FAILURE,
         {inInstallState("State"), topLevel("InstallState")}},
        // The Settings page's word, not one of the server settings' own.
        {"state word of another page", R"({"InstallState":{"State":"StageFailed"}})", RC_FAILURE,
         {inInstallState("State"), topLevel("InstallState")}},
        {"state of another kind", R"({"InstallState":{"State":3}})", RC_FAILURE,
         {inInstallState("State"), topLevel("InstallState")}},
        {"unknown member inside InstallState",
         R"({"BaselineUri":"x","InstallState":{"State":"Pending","AdditionalMessageIDs":[]}})", RC_FAILURE,
         {inInstallState("AdditionalMessageIDs"), topLevel("InstallState")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_processor.setDocument(m_osPath, c.document);
        freshInterface();
        ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
        const int logStart = m_log.text().size();
        EXPECT_EQ(m_interface->validateTSNameSpace(), c.expected);
        EXPECT_EQ(errorMessages(m_log.text().mid(logStart)), c.errors);
    }
}

TEST_F(RisInterfaceTest, ServerSettingsValidationUsesTheCacheAsItStands)
{
    // Nothing loaded: an empty document passes and nothing is read for it.
    EXPECT_EQ(m_interface->validateTSNameSpace(), RC_OK);
    EXPECT_TRUE(lines().isEmpty());

    // Loaded, the processor's later change is not seen until the document is read again.
    ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
    m_processor.setDocument(m_osPath, R"({"Colour":"blue"})");
    EXPECT_EQ(m_interface->validateTSNameSpace(), RC_OK);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("installType=FirmwareOnly, ok=true")));
    m_interface->unInitialize(OS_SETTINGS_NS);
    ASSERT_EQ(m_interface->initialize(OS_SETTINGS_NS), RC_OK);
    EXPECT_EQ(m_interface->validateTSNameSpace(), RC_FAILURE);
    EXPECT_EQ(lines(), (QStringList{line("GET", m_osPath), line("GET", m_osPath)}));
}
