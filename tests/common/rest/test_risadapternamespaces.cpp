// Namespace documents read and written through the URL rule, and the firmware check.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

#include "constants.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "dyvtoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"
#include "common/rest/ristestutil.h"

namespace {

QJsonObject jsonOf(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

HSharedPtr child(const QStringList& names, const QStringList& values)
{
    HSharedPtr object(new CHIntent());
    for (int i = 0; i < names.size(); ++i)
        object->amm(names.at(i), values.at(i));
    return object;
}

} // namespace

class RisNamespaceTest : public RisTest
{
protected:
    void SetUp() override
    {
        RisTest::SetUp();
        const QString osProvider =
            m_processor.addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        m_osPath = osProvider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings");
        m_processor.setDocument(m_osPath, R"({"InstallType":"FirmwareOnly","ForceInstall":false,
                                              "InstallState":{"State":"Pending","MessageID":""}})");
        QFile description(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/KYTProvider.json"));
        ASSERT_TRUE(description.open(QIODevice::ReadOnly));
        m_processor.addServiceProvider(description.readAll());
        m_toolPath = m_processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        m_processor.setDocument(m_toolPath, R"({"ServiceState":"Running","Mode":"autodeploy","ServiceVersion":"2.8.0.0"})");
        m_ris = adapter();
        ASSERT_EQ(m_ris->initialize(), RC_OK);
        m_processor.clearRequests();
    }

    QString m_toolPath;
    QString m_osPath;
    std::unique_ptr<CRISAdapter> m_ris;
};

TEST_F(RisNamespaceTest, InventoryIsWrittenWholeAndReadBack)
{
    CDYVToolsSystemInventoryNS inventory;
    inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    inventory.amm(QStringLiteral("ComponentCount"), qlonglong(2));
    inventory.amm(QStringLiteral("HasFailedDependencies"), false);
    inventory.amm(QStringLiteral("ComponentInventory"),
                  HIntentList{child({QStringLiteral("ComponentName"), QStringLiteral("DeploymentResult")},
                                    {QStringLiteral("nic-fw"), QStringLiteral("Success")}),
                              child({QStringLiteral("ComponentName"), QStringLiteral("DeploymentResult")},
                                    {QStringLiteral("raid-drv"), QStringLiteral("Failed")})},
                  true);

    // The body goes out from memory, byte for byte the document's JSON text, and no copy of it
    // lands on disk while the write is in flight or after it.
    const QString inventoryPath = m_toolPath + QStringLiteral("/systeminventory");
    QStringList filesInFlight;
    m_processor.server().route("PUT", inventoryPath, [&](const CFakeHttpRequest& request) {
        filesInFlight = QDir(m_log.dir()).entryList(QDir::Files);
        m_processor.setDocument(inventoryPath, request.body);
        return CFakeHttpResponse::json(200, "{}");
    });
    const QStringList filesBefore = QDir(m_log.dir()).entryList(QDir::Files);
    EXPECT_EQ(m_ris->putDYVToolsSystemInventoryNS(inventory), RC_OK);
    ASSERT_EQ(m_processor.requestLines(), QStringList{QStringLiteral("PUT ") + inventoryPath});
    EXPECT_EQ(m_processor.requests().first().body, inventory.toJsonFromHIntent().toUtf8());
    EXPECT_EQ(filesInFlight, filesBefore);
    EXPECT_EQ(QDir(m_log.dir()).entryList(QDir::Files), filesBefore);

    CDYVToolsSystemInventoryNS readBack;
    EXPECT_EQ(m_ris->getDYVToolsSystemInventoryNS(readBack), RC_OK);
    EXPECT_EQ(readBack.getName(), QStringLiteral("CDYVToolsSystemInventoryNS"));
    // Member order follows hash iteration: the documents are compared, not their texts.
    const QJsonObject readBackJson = jsonOf(readBack.toJsonFromHIntent().toUtf8());
    EXPECT_FALSE(readBackJson.isEmpty());
    EXPECT_EQ(readBackJson, jsonOf(inventory.toJsonFromHIntent().toUtf8()));
    bool ok = false;
    EXPECT_EQ(readBack.ghlAt(QStringLiteral("ComponentInventory"), 1, ok)->gs(QStringLiteral("ComponentName"), ok),
              QStringLiteral("raid-drv"));

    // A fresh document clears the inventory.
    CDYVToolsSystemInventoryNS cleared;
    EXPECT_EQ(m_ris->putDYVToolsSystemInventoryNS(cleared), RC_OK);
    EXPECT_EQ(m_processor.document(inventoryPath), QByteArray("{}"));
}

// Whatever already stands under a payload file's name (here a link to a file elsewhere, under
// every name the next seconds can give) is neither written through nor deleted; the write
// itself still goes out.
TEST_F(RisNamespaceTest, PayloadFileIsNeverWrittenThroughAnExistingName)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("target.txt"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("original");
    }
    const QDir folder(m_log.dir());
    const QDateTime start = QDateTime::currentDateTime();
    for (int ms = 0; ms < 5000; ++ms) {
        const QDateTime at = start.addMSecs(ms);
        const QString name = QStringLiteral("%1_%2_%3.txt")
                                 .arg(PAYLOAD_FILENAME, at.toString(QStringLiteral("dd-MM-yyyy")),
                                      at.toString(QStringLiteral("hh-mm-ss-z")));
        if (!folder.exists(name)) {
            ASSERT_TRUE(QFile::link(target, folder.filePath(name)));
        }
    }
    CDYVToolsSystemInventoryNS inventory;
    inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    EXPECT_EQ(m_ris->putDYVToolsSystemInventoryNS(inventory), RC_OK);
    ASSERT_LT(start.msecsTo(QDateTime::currentDateTime()), 5000) << "the write fell outside the prepared names";
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("original"));
    EXPECT_EQ(folder.entryList({QStringLiteral("JsonPayload_*.txt")}, QDir::System | QDir::Files).size(), 5000);
}

TEST_F(RisNamespaceTest, PatchCarriesOnlyTheNamedMembers)
{
    CDYVToolsNS tool;
    ASSERT_EQ(m_ris->getDYVToolsNS(tool), RC_OK);
    tool.amm(QStringLiteral("ServiceState"), QStringLiteral("Stopped"));
    tool.amm(QStringLiteral("Mode"), QStringLiteral("autodeployreboot"));
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->patchDYVToolsNS(tool, QStringLiteral("ServiceState"), MEMBER_STRING), RC_OK);
    ASSERT_EQ(m_processor.requests().size(), 1);
    EXPECT_EQ(m_processor.requests().first().method, QByteArray("PATCH"));
    EXPECT_EQ(m_processor.requests().first().path, m_toolPath);
    EXPECT_EQ(m_processor.requests().first().body, QByteArray(R"({"ServiceState":"Stopped"})"));

    CDYVToolsNS readBack;
    ASSERT_EQ(m_ris->getDYVToolsNS(readBack), RC_OK);
    bool ok = false;
    EXPECT_EQ(readBack.gs(QStringLiteral("ServiceState"), ok), QStringLiteral("Stopped"));
    EXPECT_EQ(readBack.gs(QStringLiteral("Mode"), ok), QStringLiteral("autodeploy"));

    // Settings: one child object.
    CDYVToolsSettingsNS settings;
    settings.amm(QStringLiteral("Schedule"),
                 child({QStringLiteral("DateTime"), QStringLiteral("ScheduleType")},
                       {QStringLiteral("2026-01-02T03:04:05Z"), QStringLiteral("Once")}),
                 true);
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->patchDYVToolsSettingsNS(settings, QStringLiteral("Schedule"), MEMBER_HINTENT), RC_OK);
    ASSERT_EQ(m_processor.requests().size(), 1);
    EXPECT_EQ(m_processor.requests().first().path, m_toolPath + QStringLiteral("/settings"));
    EXPECT_EQ(jsonOf(m_processor.requests().first().body).value(QStringLiteral("Schedule")).toObject()
                  .value(QStringLiteral("ScheduleType")).toString(),
              QStringLiteral("Once"));

    // A member the document lacks, or lacks in that kind, sends nothing.
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->patchDYVToolsNS(tool, QStringLiteral("LastBootUptime"), MEMBER_STRING), RC_FAILURE);
    EXPECT_EQ(m_ris->patchDYVToolsNS(tool, QStringLiteral("ServiceState"), MEMBER_HINTENT), RC_FAILURE);
    EXPECT_EQ(m_processor.requests().size(), 0);
}

TEST_F(RisNamespaceTest, ServerSettingsAreReadAndPatchedBelowTheirLink)
{
    COperatingSystemSettingsNS settings;
    EXPECT_EQ(m_ris->getOperatingSystemSettingsNS(settings), RC_OK);
    EXPECT_EQ(m_processor.requestLines(), QStringList{QStringLiteral("GET ") + m_osPath});
    bool ok = false;
    EXPECT_EQ(settings.gs(QStringLiteral("InstallType"), ok), QStringLiteral("FirmwareOnly"));
    EXPECT_EQ(settings.getName(), QStringLiteral("COperatingSystemSettingsNS"));

    settings.amm(QStringLiteral("InstallState"),
                 child({QStringLiteral("State"), QStringLiteral("MessageID")},
                       {QStringLiteral("Staging"), QStringLiteral("Success")}),
                 true);
    settings.amm(QStringLiteral("InstallSchedule"),
                 child({QStringLiteral("ScheduledDelayedDateTime")}, {QStringLiteral("2026-01-02T03:04:05Z")}), true);
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->patchOperatingSystemSettingsNS(
                  settings, QStringList{QStringLiteral("InstallState"), QStringLiteral("InstallSchedule")},
                  MEMBER_HINTENT),
              RC_OK);
    ASSERT_EQ(m_processor.requests().size(), 1);
    const QJsonObject body = jsonOf(m_processor.requests().first().body);
    EXPECT_EQ(body.keys(), (QStringList{QStringLiteral("InstallSchedule"), QStringLiteral("InstallState")}));
    const QJsonObject stored = jsonOf(m_processor.document(m_osPath));
    EXPECT_EQ(stored.value(QStringLiteral("InstallState")).toObject().value(QStringLiteral("State")).toString(),
              QStringLiteral("Staging"));
    EXPECT_EQ(stored.value(QStringLiteral("InstallType")).toString(), QStringLiteral("FirmwareOnly"));

    // An empty list, or one name the document lacks, sends nothing.
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->patchOperatingSystemSettingsNS(settings, QStringList(), MEMBER_HINTENT), RC_FAILURE);
    EXPECT_EQ(m_ris->patchOperatingSystemSettingsNS(
                  settings, QStringList{QStringLiteral("InstallState"), QStringLiteral("Missing")}, MEMBER_HINTENT),
              RC_FAILURE);
    EXPECT_EQ(m_processor.requests().size(), 0);
}

// The server settings' entity tag reaches the read's document through the REST worker (a read
// the step remembers keeps it too), and a PATCH made conditional on it lands only on the page as
// that read showed it: once the page changed, the processor refuses it (412, code 15) and the
// page stays as it is. Only a strong tag that can travel in the request's header text is ever a
// condition.
TEST_F(RisNamespaceTest, TheServerSettingsReadKeepsItsEntityTagForAWriteConditionalOnIt)
{
    using Tags = CFakeManagementProcessor::EntityTags;
    for (const Tags tags : {Tags::StrongEntityTags, Tags::WeakEntityTags, Tags::NoEntityTags}) {
        SCOPED_TRACE(int(tags));
        m_processor.setEntityTags(tags);
        m_ris->setStepReadsRemembered(true);
        COperatingSystemSettingsNS fresh;
        ASSERT_EQ(m_ris->getOperatingSystemSettingsNS(fresh), RC_OK);
        EXPECT_EQ(fresh.entityTag(), m_processor.entityTag(m_osPath));
        EXPECT_EQ(fresh.entityTag().isEmpty(), tags == Tags::NoEntityTags);
        EXPECT_EQ(fresh.entityTag().startsWith("W/"), tags == Tags::WeakEntityTags);
        m_processor.clearRequests();
        COperatingSystemSettingsNS remembered;
        ASSERT_EQ(m_ris->getOperatingSystemSettingsNS(remembered, CRISAdapter::ReadFreshness::StepRead), RC_OK);
        EXPECT_TRUE(m_processor.requests().isEmpty());
        EXPECT_EQ(remembered.entityTag(), fresh.entityTag());
        m_ris->setStepReadsRemembered(false);
        EXPECT_EQ(CRISAdapter::ifMatchOf(fresh.entityTag()).isEmpty(), tags != Tags::StrongEntityTags);
    }

    m_processor.setEntityTags(Tags::StrongEntityTags);
    COperatingSystemSettingsNS read;
    ASSERT_EQ(m_ris->getOperatingSystemSettingsNS(read), RC_OK);
    const QByteArray tag = CRISAdapter::ifMatchOf(read.entityTag());
    ASSERT_FALSE(tag.isEmpty());
    read.amm(QStringLiteral("InstallState"), child({QStringLiteral("State")}, {QStringLiteral("Staging")}), true);
    // The appliance writes the page after that read: the write judged on it is refused.
    const QByteArray cancelled = R"({"InstallState":{"State":"Uninitialized"}})";
    m_processor.setDocument(m_osPath, cancelled);
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->patchOperatingSystemSettingsNS(read, QStringLiteral("InstallState"), MEMBER_HINTENT, tag),
              RC_STATE_CHANGED_IN_SERVER_SETTINGS);
    ASSERT_EQ(m_processor.requests().size(), 1) << "a write is never sent twice";
    EXPECT_EQ(m_processor.requests().first().header("If-Match"), tag);
    EXPECT_EQ(jsonOf(m_processor.document(m_osPath)), jsonOf(cancelled));
    // On the page as read, the same write lands.
    COperatingSystemSettingsNS again;
    ASSERT_EQ(m_ris->getOperatingSystemSettingsNS(again), RC_OK);
    EXPECT_EQ(m_ris->patchOperatingSystemSettingsNS(read, QStringLiteral("InstallState"), MEMBER_HINTENT,
                                                    CRISAdapter::ifMatchOf(again.entityTag())),
              RC_OK);
    EXPECT_EQ(jsonOf(m_processor.document(m_osPath)).value(QStringLiteral("InstallState")).toObject()
                  .value(QStringLiteral("State")).toString(),
              QStringLiteral("Staging"));

    // The tag is the last answer's, and only a strong one that travels is a condition.
    EXPECT_EQ(CRISAdapter::entityTagOf("HTTP/1.1 100 Continue\r\nETag: \"old\"\r\n\r\nHTTP/1.1 200 OK\r\n"
                                       "Content-Type: application/json\r\netag:  \"new\" \r\n\r\n"),
              QByteArray("\"new\""));
    EXPECT_TRUE(CRISAdapter::entityTagOf("HTTP/1.1 100 Continue\r\nETag: \"old\"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")
                    .isEmpty());
    for (const char* refused : {"W/\"a\"", "a", "\"a", "\"a,b\"", "\"a b\"", "\"\x7f\"", ""})
        EXPECT_TRUE(CRISAdapter::ifMatchOf(refused).isEmpty()) << refused;
    EXPECT_EQ(CRISAdapter::ifMatchOf("\"page-7\""), QByteArray("\"page-7\""));
}

TEST_F(RisNamespaceTest, ReadOutcomes)
{
    struct Case {
        const char* name;
        QList<CFakeHttpResponse> answers;
        RetCode expected;
        bool emptied; // the caller's document is emptied (else kept)
    };
    QList<CFakeHttpResponse> notFound;
    for (int i = 0; i < CRISAdapter::kMaxAttempts; ++i)
        notFound.append(CFakeHttpResponse::json(404, "{}"));
    CFakeHttpResponse noContent;
    noContent.status = 204;
    const Case cases[] = {
        {"204: page empty", {noContent}, RC_HTTP_NO_CONTENT, false},
        {"404 on every attempt", notFound, RC_FAILURE, false},
        {"400", {CFakeHttpResponse::json(400, "{}")}, RC_FAILURE, false},
        {"200 without a JSON object", {CFakeHttpResponse::json(200, "[1,2]")}, RC_OK, true},
    };
    for (const Case& c : cases) {
        m_processor.script("GET", m_toolPath, c.answers);
        CDYVToolsNS tool;
        tool.amm(QStringLiteral("ServiceState"), QStringLiteral("Kept"));
        EXPECT_EQ(m_ris->getDYVToolsNS(tool), c.expected) << c.name;
        EXPECT_EQ(tool.hasMember(QStringLiteral("ServiceState")), !c.emptied) << c.name;
    }
}

TEST_F(RisNamespaceTest, FirmwareVersionTable)
{
    struct Case {
        QString version;
        RetCode expected;
    };
    const Case cases[] = {
        {QStringLiteral("Vyk 4 v2.30 Mar 01 2026"), RC_OK},
        {QStringLiteral("Vyk 4 v2.29"), RC_VYK_VERSION_TOO_LOW},
        {QStringLiteral("Vyk 4 v1.99"), RC_VYK_VERSION_TOO_LOW},
        {QStringLiteral("Vyk 4 v10.01"), RC_OK},
        {QStringLiteral("Vyk 4 v2.3"), RC_OK},   // not the two-decimal form: not recognised
        {QStringLiteral("Vyk 5 v1.40"), RC_OK},  // another generation
        {QStringLiteral("vyk 4 v1.10"), RC_OK},  // compared with letter case
        {QStringLiteral("Vyk 4 v99999999999999999999.00"), RC_OK},
        {QString(), RC_OK},                      // no firmware member at all
    };
    for (const Case& c : cases) {
        m_processor.setFirmwareVersion(c.version);
        m_processor.clearRequests();
        EXPECT_EQ(m_ris->VykversionAndUDCcheck(), c.expected) << c.version.toStdString();
        EXPECT_EQ(m_processor.requestLines(), (QStringList{QStringLiteral("GET /rest/v1/Managers"),
                                                           QStringLiteral("GET ") + CFakeManagementProcessor::kManagerPath}));
    }

    // A refused session on the first read, and failures of the second read as they are.
    auto stranger = adapter(firstAddress(), QStringLiteral("not-the-token"));
    EXPECT_EQ(stranger->VykversionAndUDCcheck(), RC_VYK_SESSION_REJECTED);
    m_processor.scriptStatuses("GET", CFakeManagementProcessor::kManagerPath, {401});
    EXPECT_EQ(m_ris->VykversionAndUDCcheck(), RC_HTTP_UNAUTHORIZED);
}

// Each read logs the lines that its request must leave in the service log at INFO; the note
// that a page is empty is a detail of one request, written only in debug mode.
TEST_F(RisNamespaceTest, ReadLinesKeepTheirLevels)
{
    struct Case {
        const char* name;
        QByteArray page;
        bool debugMode;
        QStringList info;  // messages that begin so, present at INFO
        QStringList debug; // present at DEBUG
        QStringList absent; // in no record
    };
    const QString empty = QStringLiteral("/dyvkyt name space is empty");
    const QStringList perRequest = {QStringLiteral("Performing requested napi operation=GET"),
                                    QStringLiteral("Update response and header received by Napi operation"),
                                    QStringLiteral("RetCode for NAPI operation 0")};
    const Case cases[] = {
        {"empty page", "{}", false, perRequest, {}, {empty}},
        {"empty page in debug mode", "{}", true, perRequest, {empty}, {}},
        {"page with members", R"({"ServiceState":"Running"})", true, perRequest, {}, {empty}},
    };
    const QRegularExpression record(QStringLiteral("^\\[([A-Z]+)\\] :: .+? :: \\[[^\\]]*\\] :: Thread id: -?\\d+ :: (.*)$"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList info;
        QStringList debug;
        QStringList all;
        {
            ScopedLogCapture log(ScopedLogCapture::LineFormat);
            CGlobal::gp_logger->setDebugMode(c.debugMode);
            m_processor.script("GET", m_toolPath, {CFakeHttpResponse::json(200, c.page)});
            CDYVToolsNS tool;
            EXPECT_EQ(m_ris->getDYVToolsNS(tool), RC_OK);
            // A record's message goes on over the lines below its header, cut every 100
            // characters; white space is left out of the comparison, since cuts lose it.
            QStringList* level = nullptr;
            for (const QString& line : log.text().split(QLatin1Char('\n'))) {
                const QRegularExpressionMatch match = record.match(line);
                if (match.hasMatch()) {
                    all << match.captured(2);
                    level = match.captured(1) == QLatin1String("INFO")    ? &info
                            : match.captured(1) == QLatin1String("DEBUG") ? &debug
                                                                          : nullptr;
                    if (level)
                        *level << match.captured(2);
                } else if (line.isEmpty()) {
                    level = nullptr;
                } else if (!all.isEmpty()) {
                    all.last() += line;
                    if (level)
                        level->last() += line;
                }
            }
            for (QStringList* messages : {&all, &info, &debug}) {
                for (QString& message : *messages)
                    message.remove(QRegularExpression(QStringLiteral("\\s")));
            }
        }
        const auto holds = [](const QStringList& messages, QString text) {
            text.remove(QRegularExpression(QStringLiteral("\\s")));
            for (const QString& message : messages) {
                if (message.startsWith(text) || message.endsWith(text))
                    return true;
            }
            return false;
        };
        for (const QString& text : c.info)
            EXPECT_TRUE(holds(info, text)) << qPrintable(text) << "\n" << qPrintable(all.join(QLatin1Char('\n')));
        for (const QString& text : c.debug) {
            EXPECT_TRUE(holds(debug, text)) << qPrintable(text) << "\n" << qPrintable(all.join(QLatin1Char('\n')));
            EXPECT_FALSE(holds(info, text)) << qPrintable(text);
        }
        for (const QString& text : c.absent)
            EXPECT_FALSE(holds(all, text)) << qPrintable(text);
    }
}

// An adapter that serves one processor step reads a page once and answers a second read of it
// from the first, until the step writes to that page or anything else may have changed it.
TEST_F(RisNamespaceTest, StepReadsAskAgainOnlyAfterAWriteThatMayHaveChangedThePage)
{
    struct Case {
        const char* name;
        bool remembered;
        std::function<void(CRISAdapter&)> between;
        int serverSettingsReads; // GETs of the server-settings page over both reads
    };
    const auto patchServerSettings = [](CRISAdapter& ris) {
        COperatingSystemSettingsNS settings;
        settings.amm(QStringLiteral("InstallType"), QStringLiteral("FirmwareAndOSDrivers"));
        EXPECT_EQ(ris.patchOperatingSystemSettingsNS(settings, QStringLiteral("InstallType"), MEMBER_STRING), RC_OK);
    };
    const auto patchSettings = [](CRISAdapter& ris) {
        CDYVToolsSettingsNS settings;
        settings.amm(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
        EXPECT_EQ(ris.patchDYVToolsSettingsNS(settings, QStringLiteral("RequestStatus"), MEMBER_STRING), RC_OK);
    };
    const Case cases[] = {
        {"nothing in between", true, [](CRISAdapter&) {}, 1},
        {"without remembering every read asks", false, [](CRISAdapter&) {}, 2},
        {"write to the page", true, patchServerSettings, 2},
        {"refused write to the page", true,
         [this, patchServerSettings](CRISAdapter& ris) {
             m_processor.scriptStatuses("PATCH", m_osPath, {400});
             COperatingSystemSettingsNS settings;
             settings.amm(QStringLiteral("InstallType"), QStringLiteral("FirmwareAndOSDrivers"));
             EXPECT_NE(ris.patchOperatingSystemSettingsNS(settings, QStringLiteral("InstallType"), MEMBER_STRING),
                       RC_OK);
         },
         2},
        {"write to another page", true, patchSettings, 1},
        {"another page's read fails", true,
         [this](CRISAdapter& ris) {
             m_processor.scriptStatuses("GET", m_toolPath, {400});
             CDYVToolsNS tool;
             EXPECT_NE(ris.getDYVToolsNS(tool), RC_OK);
         },
         2},
        {"server reset", true,
         [](CRISAdapter& ris) { EXPECT_EQ(ris.postRebootSettingNS(QStringLiteral("ForceRestart")), RC_OK); }, 2},
        {"remembering turned off", true, [](CRISAdapter& ris) { ris.setStepReadsRemembered(false); }, 2},
        {"a fresh read asks, and what it finds is remembered", true,
         [this](CRISAdapter& ris) {
             m_processor.setDocument(m_osPath,
                                     R"({"InstallType":"FirmwareAndOSDrivers","InstallState":{"State":"Pending"}})");
             COperatingSystemSettingsNS fresh;
             EXPECT_EQ(ris.getOperatingSystemSettingsNS(fresh), RC_OK);
         },
         2},
    };
    const QString read = QStringLiteral("GET ") + m_osPath;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_processor.setDocument(m_osPath, R"({"InstallType":"FirmwareOnly","InstallState":{"State":"Pending"}})");
        std::unique_ptr<CRISAdapter> ris = adapter();
        ris->setStepReadsRemembered(c.remembered);
        ASSERT_EQ(ris->initialize(), RC_OK);
        m_processor.clearRequests();

        const auto stepRead = CRISAdapter::ReadFreshness::StepRead;
        COperatingSystemSettingsNS first;
        ASSERT_EQ(ris->getOperatingSystemSettingsNS(first, stepRead), RC_OK);
        // A change to the caller's copy is no change of the page.
        first.removeMember(QStringLiteral("InstallType"));
        c.between(*ris);
        COperatingSystemSettingsNS second;
        ASSERT_EQ(ris->getOperatingSystemSettingsNS(second, stepRead), RC_OK);

        EXPECT_EQ(m_processor.requestLines().count(read), c.serverSettingsReads)
            << m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        bool ok = false;
        EXPECT_EQ(second.gs(QStringLiteral("InstallType"), ok),
                  jsonOf(m_processor.document(m_osPath)).value(QStringLiteral("InstallType")).toString());
        EXPECT_EQ(second.getName(), QStringLiteral("COperatingSystemSettingsNS"));
    }
}
