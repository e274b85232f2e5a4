// Provider discovery, registration, its completion after an interruption and removal, against
// the fake processor and with the shipped files from ../schemas.
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <zlib.h>

#include <atomic>

#include "constants.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "global.h"
#include "httpapi.h"
#include "operatingsystemsettingsns.h"
#include "risinterface.h"
#include "risprocessorcache.h"
#include "servicestop.h"
#include "common/rest/ristestutil.h"

namespace {

const QString kServerSettingsProvider = QStringLiteral("DYVSERVERSETTINGS");

QByteArray shippedFile(const QString& name)
{
    QFile file(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray gunzip(const QByteArray& data)
{
    z_stream stream = {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return QByteArray();
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    char buffer[4096];
    int rc = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof(buffer) - stream.avail_out));
    } while (rc == Z_OK);
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : QByteArray();
}

QJsonObject jsonOf(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

QStringList uploadLines()
{
    return {QStringLiteral("PUT ") + DYVTOOLS_REGISTRY_PATH_EN, QStringLiteral("PUT ") + DYVTOOLS_REGISTRY_PATH_JP,
            QStringLiteral("PUT ") + DYVTOOLS_SCHEMA_DYVTOOLS_NS,
            QStringLiteral("PUT ") + DYVTOOLS_SCHEMA_DYVTOOLS_SETTINGS_NS,
            QStringLiteral("PUT ") + DYVTOOLS_SCHEMA_DYVTOOLS_INVENTORYRESULTS_NS};
}

} // namespace

class RisRegistrationTest : public RisTest
{
protected:
    void SetUp() override
    {
        RisTest::SetUp();
        m_osSettingsProvider = m_processor.addProvider(kServerSettingsProvider, {QStringLiteral("dyvserversettings")});
    }

    QString sequenceFile(const QString& address = firstAddress()) const
    {
        return QDir(m_log.dir()).absoluteFilePath(QStringLiteral("KYTRegisterSequence_%1.json").arg(address));
    }

    void writeSequenceFile(const QByteArray& content, const QString& address = firstAddress())
    {
        QFile file(sequenceFile(address));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // The service's provider as a finished registration leaves it.
    QString registerServiceProvider()
    {
        const QString href = m_processor.addServiceProvider(shippedFile(QStringLiteral("KYTProvider.json")));
        m_processor.setDocument(toolPath(), R"({"ServiceVersion":"2.8.0.0","ServiceState":"Running"})");
        return href;
    }

    QString toolPath() const { return m_processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")); }

    QString m_osSettingsProvider;
};

TEST_F(RisRegistrationTest, FreshRegistrationSendsEveryStepInOrder)
{
    auto ris = adapter();
    ASSERT_EQ(ris->initialize(), RC_OK);
    const QString tool = toolPath();
    ASSERT_FALSE(tool.isEmpty());
    const QString service = ris->providerLink();
    const QStringList expected = QStringList{
        QStringLiteral("GET /rest/v1/Providers"),
        QStringLiteral("GET ") + m_osSettingsProvider,
        QStringLiteral("POST /rest/v1/Providers"),
        QStringLiteral("GET /rest/v1/Providers"),
        QStringLiteral("GET ") + m_osSettingsProvider,
        QStringLiteral("GET ") + service,
        QStringLiteral("PUT ") + tool,
        QStringLiteral("PUT ") + tool + QStringLiteral("/settings"),
    } + uploadLines();
    EXPECT_EQ(m_processor.requestLines(), expected);

    EXPECT_TRUE(ris->isInitialized());
    EXPECT_EQ(ris->toolNamespaceLink(), tool);
    EXPECT_EQ(ris->osSettingsLink(), m_osSettingsProvider + QStringLiteral("/dyvserversettings"));
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);

    // The pages come from the templates, the tool page with where and which service runs.
    const QJsonObject toolPage = jsonOf(m_processor.document(tool));
    EXPECT_EQ(toolPage.value(QStringLiteral("ServiceVersion")).toString(), QStringLiteral("2.8.0.0"));
    EXPECT_EQ(toolPage.value(QStringLiteral("StagingDirectory")).toString(),
              QDir(m_log.dir()).absoluteFilePath(QStringLiteral("stagingdirectory")));
    EXPECT_EQ(toolPage.value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeploy"));
    const QJsonObject settingsPage = jsonOf(m_processor.document(tool + QStringLiteral("/settings")));
    EXPECT_EQ(settingsPage.value(QStringLiteral("OperationMode")).toString(), QStringLiteral("Online"));

    // Payloads arrive byte for byte; each registry path gets its own language.
    EXPECT_EQ(m_processor.storedPayload(DYVTOOLS_REGISTRY_PATH_EN), shippedFile(QStringLiteral("KYTRegistryEN.gz")));
    EXPECT_EQ(m_processor.storedPayload(DYVTOOLS_REGISTRY_PATH_JP), shippedFile(QStringLiteral("KYTRegistryJP.gz")));
    EXPECT_EQ(m_processor.storedPayload(DYVTOOLS_SCHEMA_DYVTOOLS_INVENTORYRESULTS_NS),
              shippedFile(QStringLiteral("KYTSystemInventorySchema.gz")));

    // Already initialised: the settings link is known without another request.
    m_processor.clearRequests();
    EXPECT_TRUE(ris->checkOSSettingsExists());
    EXPECT_EQ(m_processor.requests().size(), 0);
    EXPECT_FALSE(QFileInfo::exists(sequenceFile()));
}

TEST_F(RisRegistrationTest, RegisteredProviderIsOnlyDiscovered)
{
    // Suffixes match in any letter case.
    const QString service = m_processor.addProvider(CFakeManagementProcessor::kProviderId, {QStringLiteral("DYVKYT")});
    auto ris = adapter();
    ASSERT_EQ(ris->initialize(), RC_OK);
    EXPECT_EQ(m_processor.requestLines(),
              (QStringList{QStringLiteral("GET /rest/v1/Providers"), QStringLiteral("GET ") + m_osSettingsProvider,
                           QStringLiteral("GET ") + service}));
    EXPECT_EQ(ris->providerLink(), service);
    EXPECT_EQ(ris->toolNamespaceLink(), service + QStringLiteral("/DYVKYT"));
}

TEST_F(RisRegistrationTest, ToolNamespaceWithoutServerSettingsProvider)
{
    CFakeManagementProcessor bare;
    ASSERT_TRUE(bare.start(QHostAddress(QStringLiteral("127.0.0.3")), m_processor.port()));
    bare.addServiceProvider(shippedFile(QStringLiteral("KYTProvider.json")));
    bare.addProvider(QStringLiteral("OTHER"), {QStringLiteral("something")});
    auto ris = adapter(QStringLiteral("127.0.0.3"));
    EXPECT_EQ(ris->initialize(), RC_OK);
    EXPECT_FALSE(ris->checkOSSettingsExists());
    EXPECT_EQ(bare.requests().size(), 3); // the list and both providers

    // A server-settings write with no known link is a failure, and nothing is sent.
    COperatingSystemSettingsNS settings;
    settings.amm(QStringLiteral("InstallType"), QStringLiteral("FirmwareOnly"));
    bare.clearRequests();
    EXPECT_EQ(ris->patchOperatingSystemSettingsNS(settings, QStringLiteral("InstallType"), MEMBER_STRING), RC_FAILURE);
    EXPECT_EQ(ris->getOperatingSystemSettingsNS(settings), RC_FAILURE);
    EXPECT_EQ(bare.requests().size(), 0);
}

// A processor that lists no provider at all has been read whole: the service registers there.
TEST_F(RisRegistrationTest, EmptyProviderListLeadsToRegistration)
{
    CFakeManagementProcessor bare;
    ASSERT_TRUE(bare.start(QHostAddress(QStringLiteral("127.0.0.3")), m_processor.port()));
    auto ris = adapter(QStringLiteral("127.0.0.3"));
    EXPECT_EQ(ris->initialize(), RC_OK);
    EXPECT_EQ(bare.providerCount(CFakeManagementProcessor::kProviderId), 1);
    EXPECT_EQ(bare.requestLines().count(QStringLiteral("POST /rest/v1/Providers")), 1);
}

TEST_F(RisRegistrationTest, InterruptedRegistrationIsCompletedByTheNextAdapter)
{
    struct Case {
        const char* name;
        QByteArray file;
        QStringList uploads;
    };
    const QStringList all = uploadLines();
    const Case cases[] = {
        {"settings page failed", R"({"RegisterSequence":3})", all},
        {"registries failed", R"({"RegisterSequence":2})", all},
        {"schemas failed", R"({"RegisterSequence":1})", all.mid(2)},
        {"unreadable", "{not json", all},
    };
    registerServiceProvider();
    for (const Case& c : cases) {
        writeSequenceFile(c.file);
        writeSequenceFile(R"({"RegisterSequence":2})", QStringLiteral("127.0.0.3"));
        m_processor.clearRequests();
        auto ris = adapter();
        CDYVToolsNS tool;
        ASSERT_EQ(ris->getDYVToolsNS(tool), RC_OK) << c.name; // first use: discovery only
        m_processor.clearRequests();
        ASSERT_EQ(ris->getDYVToolsNS(tool), RC_OK) << c.name; // second: completion first
        EXPECT_EQ(m_processor.requestLines(), c.uploads + QStringList{QStringLiteral("GET ") + toolPath()}) << c.name;
        EXPECT_FALSE(QFileInfo::exists(sequenceFile())) << c.name;
        // Another processor's record is left for that processor.
        EXPECT_TRUE(QFileInfo::exists(sequenceFile(QStringLiteral("127.0.0.3")))) << c.name;
    }
    EXPECT_TRUE(QFileInfo::exists(sequenceFile() + QStringLiteral(".corrupt")));
}

TEST_F(RisRegistrationTest, FailedCompletionKeepsTheRecordAndTheNamespacesUsable)
{
    registerServiceProvider();
    writeSequenceFile(R"({"RegisterSequence":3})");
    m_processor.scriptStatuses("PUT", DYVTOOLS_SCHEMA_DYVTOOLS_SETTINGS_NS, {500});
    auto ris = adapter();
    CDYVToolsNS tool;
    ASSERT_EQ(ris->getDYVToolsNS(tool), RC_OK);
    EXPECT_EQ(ris->getDYVToolsNS(tool), RC_OK);
    // Registries are in; the schemas are left for the next adapter.
    QString content;
    ASSERT_TRUE(CGlobal::readFromFile(content, sequenceFile()));
    EXPECT_EQ(jsonOf(content.toUtf8()).value(QStringLiteral("RegisterSequence")).toInt(), 1);
    // One try per adapter.
    m_processor.clearRequests();
    EXPECT_EQ(ris->getDYVToolsNS(tool), RC_OK);
    EXPECT_EQ(m_processor.requests().size(), 1);
}

// An adapter that looked for a record of an interrupted registration and found none looks
// again once its own registration was interrupted: its next namespace access completes it.
TEST_F(RisRegistrationTest, AnAdapterWhoseOwnRegistrationIsInterruptedCompletesItAtItsNextAccess)
{
    registerServiceProvider();
    auto ris = adapter();
    CDYVToolsNS tool;
    ASSERT_EQ(ris->getDYVToolsNS(tool), RC_OK);
    ASSERT_EQ(ris->getDYVToolsNS(tool), RC_OK); // looks for the record: there is none
    ASSERT_FALSE(QFileInfo::exists(sequenceFile()));
    ASSERT_EQ(ris->deregisterDYVToolsNS(), RC_OK);
    // Registers again; the processor stops answering after the first schema, so the provider
    // cannot be removed and the step is recorded.
    m_processor.goDownAfter("PUT", DYVTOOLS_SCHEMA_DYVTOOLS_NS);
    CDYVToolsSettingsNS settings;
    (void)ris->getDYVToolsSettingsNS(settings);
    ASSERT_TRUE(QFileInfo::exists(sequenceFile()));

    m_processor.setDown(false);
    m_processor.clearRequests();
    EXPECT_EQ(ris->getDYVToolsNS(tool), RC_OK); // discovers the provider left behind
    EXPECT_EQ(ris->getDYVToolsNS(tool), RC_OK); // completes the registration first
    EXPECT_TRUE(m_processor.requestLines().contains(QStringLiteral("PUT ") + DYVTOOLS_SCHEMA_DYVTOOLS_SETTINGS_NS));
    EXPECT_FALSE(QFileInfo::exists(sequenceFile()));
}

TEST_F(RisRegistrationTest, RemovalDeletesTheProviderAndTheNextAccessRegistersAgain)
{
    const QString service = registerServiceProvider();
    auto ris = adapter();
    ASSERT_EQ(ris->initialize(), RC_OK);
    m_processor.clearRequests();
    EXPECT_EQ(ris->deregisterDYVToolsNS(), RC_OK);
    ASSERT_EQ(m_processor.requests().size(), 1);
    const CFakeHttpRequest removal = m_processor.requests().first();
    EXPECT_EQ(removal.method, QByteArray("DELETE"));
    EXPECT_EQ(removal.path, service);
    EXPECT_EQ(removal.header("X-WVLM-RIS-Provider-ID"), QByteArray("DYVKYT-PROVIDER"));
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
    EXPECT_FALSE(ris->isInitialized());
    EXPECT_TRUE(ris->providerLink().isEmpty());
    EXPECT_TRUE(ris->toolNamespaceLink().isEmpty());
    EXPECT_FALSE(ris->osSettingsLink().isEmpty());

    CDYVToolsSettingsNS settings;
    EXPECT_EQ(ris->getDYVToolsSettingsNS(settings), RC_OK);
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
    EXPECT_EQ(settings.getName(), QStringLiteral("CDYVToolsSettingsNS"));
    bool ok = false;
    EXPECT_EQ(settings.gs(QStringLiteral("RequestStatus"), ok), QStringLiteral("Uninitialized"));

    // Nothing to remove on a processor that has no provider of ours.
    CFakeManagementProcessor bare;
    ASSERT_TRUE(bare.start(QHostAddress(QStringLiteral("127.0.0.3")), m_processor.port()));
    auto other = adapter(QStringLiteral("127.0.0.3"));
    EXPECT_EQ(other->deregisterDYVToolsNS(), RC_FAILURE);
    EXPECT_EQ(bare.requestLines(), QStringList{QStringLiteral("GET /rest/v1/Providers")});
}

// A walk's step whose request the service cuts (its stop, as the quit cuts the stop's own walk, or
// the walk at the step's bound) while the processor holds the provider: what the step still asks
// after the cut learns nothing of the processor and blames it for nothing. The removal's own look
// for the provider, cut, finds no "provider known" to report; the Settings read after the cut
// fails as the service's, not as an ERROR of the processor's. The provider stays.
TEST_F(RisRegistrationTest, WhatAStepAsksAfterTheServicesCutLogsNoError)
{
    struct Row {
        const char* name;
        bool byTheStop; // else the step's bound
        std::function<int(CRISAdapter&)> afterTheCut;
    };
    const auto removal = [](CRISAdapter& ris) { return int(ris.deregisterDYVToolsNS()); };
    const auto settingsRead = [](CRISAdapter& ris) {
        HSharedPtr providers;
        (void)ris.funcRISGet(PROVIDER_URI, providers);
        CRISInterface risInterface(ris);
        return risInterface.syncDYVToolstoOS().code;
    };
    const Row rows[] = {
        {"the stop, the removal's own look for the provider", true, removal},
        {"the stop, the Settings read after the cut", true, settingsRead},
        {"the step's bound, the removal's own look for the provider", false, removal},
        {"the step's bound, the Settings read after the cut", false, settingsRead},
    };
    registerServiceProvider();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFakeHttpResponse hang;
        hang.hang = true;
        m_processor.script("GET", PROVIDER_URI, {hang});
        m_processor.clearRequests();
        const int logFrom = m_log.text().size();
        std::atomic<int> code{-1};
        std::unique_ptr<QThread> step(QThread::create([&] {
            std::unique_ptr<CServiceStop::OwnWork> stopsOwnWork(row.byTheStop ? new CServiceStop::OwnWork() : nullptr);
            auto ris = adapter();
            ris->setStepEndsWhenProcessorLost(true);
            code = row.afterTheCut(*ris);
        }));
        // A walk's step: the end of its thread cuts its transfers.
        step->setProperty(HttpApi::CUT_WHEN_THREAD_ENDS_PROPERTY, true);
        step->start();
        QElapsedTimer reached;
        reached.start();
        while (m_processor.server().requestCount(PROVIDER_URI) == 0 && !step->isFinished()
               && reached.elapsed() < CScopedEnv::slowedBoundMs(10000))
            QThread::msleep(5);
        ASSERT_GT(m_processor.server().requestCount(PROVIDER_URI), 0) << "the provider list was never asked";

        if (row.byTheStop)
            CServiceStop::quit();
        step->requestInterruption();
        ASSERT_TRUE(step->wait(CScopedEnv::slowedBoundMs(30000)));
        EXPECT_NE(code.load(), RC_OK);
        const QString log = m_log.text().mid(logFrom);
        EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("No KYT provider known"))) << log.toStdString();
        EXPECT_EQ(m_processor.requestLines(), QStringList{QStringLiteral("GET ") + PROVIDER_URI});
        EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
        m_processor.clearScripts();
        CServiceStop::resetForTest();
    }
}

// Another client removes the service's provider while the session stays valid. Links that an
// adapter takes from what the poll learnt are asked once: finding nothing there, the adapter
// looks for the provider itself and, for a namespace access, registers it again, as a fresh
// adapter would; nothing is removed on their account. Links the adapter found itself keep the
// retry rule: a page that is gone is asked again and the access fails.
TEST_F(RisRegistrationTest, AProviderGoneFromLinksOfThisPollIsLookedForAgain)
{
    enum Access { ReadTool, WriteSettings, Remove };
    struct Row {
        const char* name;
        bool linksOfThisPoll; // the second adapter takes them from the processor cache
        Access access;
        RetCode code;
        int onOldLinks;       // requests to the removed provider and its pages
        int registrations;    // provider POSTs
    };
    const Row rows[] = {
        {"read, links of this poll", true, ReadTool, RC_OK, 1, 1},
        {"write, links of this poll", true, WriteSettings, RC_OK, 1, 1},
        // Nothing of ours is listed any more: nothing to remove, nothing registered.
        {"removal, links of this poll", true, Remove, RC_FAILURE, 1, 0},
        {"read, links found by the adapter", false, ReadTool, RC_FAILURE, CRISAdapter::kMaxAttempts, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_processor.removeProvider(CFakeManagementProcessor::kProviderId);
        const QString removed = registerServiceProvider();
        CRISProcessorCache cache;
        auto first = adapter();
        first->setProcessorCache(&cache);
        ASSERT_EQ(first->initialize(), RC_OK);
        ASSERT_EQ(cache.size(), 1);

        auto ris = adapter();
        if (row.linksOfThisPoll)
            ris->setProcessorCache(&cache);
        m_processor.clearRequests();
        ASSERT_EQ(ris->initialize(), RC_OK);
        EXPECT_EQ(m_processor.requestLines().isEmpty(), row.linksOfThisPoll);
        ASSERT_EQ(m_processor.removeProvider(CFakeManagementProcessor::kProviderId), 1);
        m_processor.clearRequests();

        RetCode code = RC_FAILURE;
        CDYVToolsNS tool;
        CDYVToolsSettingsNS settings;
        switch (row.access) {
        case ReadTool:
            code = ris->getDYVToolsNS(tool);
            break;
        case WriteSettings:
            settings.amm(QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
            code = ris->patchDYVToolsSettingsNS(settings, QStringLiteral("RequestStatus"), MEMBER_STRING);
            break;
        case Remove:
            code = ris->deregisterDYVToolsNS();
            break;
        }

        const QStringList lines = m_processor.requestLines();
        const std::string log = lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(code, row.code) << log;
        int onOldLinks = 0;
        int deletes = 0;
        for (const QString& line : lines) {
            const QString path = line.section(QLatin1Char(' '), 1);
            if (path == removed || path.startsWith(removed + QLatin1Char('/')))
                ++onOldLinks;
            if (line.startsWith(QLatin1String("DELETE ")))
                ++deletes;
        }
        EXPECT_EQ(onOldLinks, row.onOldLinks) << log;
        EXPECT_EQ(deletes, row.access == Remove ? 1 : 0) << log;
        EXPECT_EQ(lines.count(QStringLiteral("POST ") + PROVIDER_URI), row.registrations) << log;
        EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), row.registrations);
        if (row.access == ReadTool && row.code == RC_OK) {
            bool ok = false;
            EXPECT_EQ(tool.gs(QStringLiteral("ServiceVersion"), ok), CGlobal::g_dyvkytESXIVersion);
        }
        if (row.access == WriteSettings) {
            EXPECT_EQ(jsonOf(m_processor.document(toolPath() + QStringLiteral("/settings")))
                          .value(QStringLiteral("RequestStatus"))
                          .toString(),
                      QStringLiteral("Staged"));
        }
    }
}

// The processor goes away right after accepting the provider: the provider cannot be removed,
// so the failed step is recorded for this processor and completed once it is back.
TEST_F(RisRegistrationTest, ProcessorThatStopsAnsweringMidRegistration)
{
    m_processor.goDownAfter("POST", PROVIDER_URI);
    auto ris = adapter();
    EXPECT_EQ(ris->initialize(), RC_FAILURE);
    EXPECT_FALSE(ris->isInitialized());
    const QStringList lines = m_processor.requestLines();
    EXPECT_EQ(lines.count(QStringLiteral("POST /rest/v1/Providers")), 1);
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("PUT ")));
    QString content;
    ASSERT_TRUE(CGlobal::readFromFile(content, sequenceFile()));
    EXPECT_EQ(jsonOf(content.toUtf8()).value(QStringLiteral("RegisterSequence")).toInt(), 4);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Recovery file %1 is created").arg(sequenceFile())));

    m_processor.setDown(false);
    m_processor.clearRequests();
    auto next = adapter();
    CDYVToolsNS tool;
    EXPECT_EQ(next->initialize(), RC_OK);
    EXPECT_EQ(next->initialize(), RC_OK);
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
    for (const QString& upload : uploadLines())
        EXPECT_TRUE(m_processor.requestLines().contains(upload)) << upload.toStdString();
    EXPECT_FALSE(QFileInfo::exists(sequenceFile()));
    // The pages were never written: the processor answers 204 and the caller starts from the
    // template.
    EXPECT_EQ(next->getDYVToolsNS(tool), RC_HTTP_NO_CONTENT);
}

TEST_F(RisRegistrationTest, MissingTemplateRemovesTheProviderAgain)
{
    QTemporaryDir schemas;
    ASSERT_TRUE(schemas.isValid());
    for (const QString& name : QDir(QStringLiteral(KYTESXI_BINARY_DIR "/schemas")).entryList(QDir::Files)) {
        if (name != QLatin1String("KYT.json"))
            QFile::copy(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/") + name, schemas.filePath(name));
    }
    CScopedEnv schemaDir(CRISAdapter::kSchemaDirVariable, schemas.path().toLocal8Bit());
    auto ris = adapter();
    EXPECT_EQ(ris->initialize(), RC_FAILURE);
    const QStringList lines = m_processor.requestLines();
    EXPECT_EQ(lines.count(QStringLiteral("POST /rest/v1/Providers")), 1);
    EXPECT_EQ(lines.last().left(7), QStringLiteral("DELETE "));
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("PUT ")));
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
    EXPECT_FALSE(QFileInfo::exists(sequenceFile()));
}

TEST_F(RisRegistrationTest, ToolPageHoldsThePollingIntervalAlsoWhenTheTemplateLacksIt)
{
    QTemporaryDir schemas;
    ASSERT_TRUE(schemas.isValid());
    for (const QString& name : QDir(QStringLiteral(KYTESXI_BINARY_DIR "/schemas")).entryList(QDir::Files))
        QFile::copy(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/") + name, schemas.filePath(name));
    QFile file(schemas.filePath(QStringLiteral("KYT.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject page = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    ASSERT_TRUE(page.contains(QStringLiteral("PollingIntervalInMinutes")));
    page.remove(QStringLiteral("PollingIntervalInMinutes"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(page).toJson());
    file.close();

    CScopedEnv schemaDir(CRISAdapter::kSchemaDirVariable, schemas.path().toLocal8Bit());
    auto ris = adapter();
    ASSERT_EQ(ris->initialize(), RC_OK);
    const QJsonObject toolPage = jsonOf(m_processor.document(toolPath()));
    EXPECT_EQ(toolPage.value(QStringLiteral("PollingIntervalInMinutes")).toInt(-1),
              CDYVToolsNS::DEFAULT_POLLING_INTERVAL_MINUTES);
}

// A POST whose answer was lost may have registered the provider: it is looked for before the
// POST is repeated, so the processor never holds two.
TEST_F(RisRegistrationTest, UnansweredRegistrationIsNotRepeated)
{
    std::atomic<int> posts{0};
    m_processor.server().route("POST", PROVIDER_URI, [&](const CFakeHttpRequest& request) {
        ++posts;
        m_processor.addServiceProvider(request.body);
        CFakeHttpResponse lost;
        lost.closeWithoutAnswer = true;
        return lost;
    });
    auto ris = adapter();
    EXPECT_EQ(ris->initialize(), RC_OK);
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 1);
    EXPECT_TRUE(ris->isInitialized());
}

// A provider that answers without a document might be ours: no second registration.
TEST_F(RisRegistrationTest, UnreadableProviderPreventsRegistration)
{
    m_processor.script("GET", m_osSettingsProvider, {CFakeHttpResponse::json(200, "{}")});
    auto ris = adapter();
    EXPECT_EQ(ris->initialize(), RC_FAILURE);
    EXPECT_EQ(m_processor.requestLines().count(QStringLiteral("POST /rest/v1/Providers")), 0);

    // A provider read that fails outright ends the walk with its code.
    m_processor.scriptStatuses("GET", m_osSettingsProvider, {400});
    EXPECT_EQ(ris->initialize(), RC_HTTP_BAD_REQUEST);
}

TEST_F(RisRegistrationTest, ShippedFilesHoldWhatTheServiceReads)
{
    CRISAdapter files(QStringLiteral(KYTESXI_BINARY_DIR "/tests"));
    EXPECT_EQ(QDir(files.schemaDirectory()), QDir(QStringLiteral(KYTESXI_BINARY_DIR "/schemas")));

    CDYVToolsNS tool;
    ASSERT_EQ(files.getHIntentFromJSONFile(files.shippedFilePath(DYVKYT_JSON), tool), RC_OK);
    CDYVToolsSettingsNS settings;
    ASSERT_EQ(files.getHIntentFromJSONFile(files.shippedFilePath(DYVKYT_SETTINGS_JSON), settings), RC_OK);
    EXPECT_TRUE(tool.hasMember(QStringLiteral("PollingIntervalInMinutes")));
    EXPECT_TRUE(settings.hasMember(QStringLiteral("OperationMode")));
    bool ok = false;
    EXPECT_TRUE(settings.gh(QStringLiteral("InstallationOptions"), ok));
    EXPECT_TRUE(settings.gh(QStringLiteral("Schedule"), ok));

    // Every published message identifier has a resolution in both registries, and the
    // payloads are the registries and schemas in gzip form.
    const struct {
        const char* source;
        const char* payload;
    } pairs[] = {{"KYTRegistryEN.json", "KYTRegistryEN.gz"},
                 {"KYTRegistryJP.json", "KYTRegistryJP.gz"},
                 {"KYTSchema.json", "KYTSchema.gz"},
                 {"KYTSettingsSchema.json", "KYTSettingsSchema.gz"},
                 {"KYTSystemInventorySchema.json", "KYTSystemInventorySchema.gz"}};
    for (const auto& pair : pairs) {
        const QByteArray source = shippedFile(QString::fromLatin1(pair.source));
        ASSERT_FALSE(source.isEmpty()) << pair.source;
        EXPECT_EQ(gunzip(shippedFile(QString::fromLatin1(pair.payload))), source) << pair.payload;
        EXPECT_TRUE(QJsonDocument::fromJson(source).isObject()) << pair.source;
    }
    for (const char* registry : {"KYTRegistryEN.json", "KYTRegistryJP.json"}) {
        const QJsonObject messages =
            jsonOf(shippedFile(QString::fromLatin1(registry))).value(QStringLiteral("Messages")).toObject();
        for (int code = 0; code <= 100; ++code) {
            const QString id = convertRetCodeToMessageID(RetCode(code));
            if (id.isEmpty())
                continue;
            EXPECT_FALSE(messages.value(id).toObject().value(QStringLiteral("Resolution")).toString().isEmpty())
                << registry << " " << id.toStdString();
        }
    }
}
