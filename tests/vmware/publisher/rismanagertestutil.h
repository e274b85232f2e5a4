#ifndef KYTESXI_RISMANAGERTESTUTIL_H
#define KYTESXI_RISMANAGERTESTUTIL_H

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "rismanager.h"
#include "common/rest/ristestutil.h"

// The state publisher with its own REST worker, and management-processor fakes: m_processor on
// 127.0.0.2 and more on 127.0.0.3, ... with the same port. Time scaled a hundredfold (see
// ristestutil.h), so retry waits and bounds are short.
class RisManagerTest : public RisTest
{
protected:
    // The page names the order of the nodes node() makes: a page naming another one takes none
    // of their states.
    static constexpr const char* kServerSettings =
        R"({"BaselineUri":"http://appliance/baselines/baseline-1","InstallType":"FirmwareOnly","ForceInstall":false,
            "InstallState":{"State":"Scheduled","MessageID":""}})";

    // Paths of one fake's provider documents.
    struct Paths {
        QString tool;
        QString settings;
        QString inventory;
        QString serverSettings;
    };

    void SetUp() override
    {
        RisTest::SetUp();
        m_publisher.reset(new CRisManager());
        ASSERT_EQ(m_publisher->initialize(), 0);
    }

    void TearDown() override
    {
        m_publisher.reset();
        m_extra.clear();
        RisTest::TearDown();
    }

    // Another fake processor on 127.0.0.<host>, same port as m_processor.
    CFakeManagementProcessor& addProcessor(int host)
    {
        m_extra.emplace_back(new CFakeManagementProcessor());
        CFakeManagementProcessor& fake = *m_extra.back();
        EXPECT_TRUE(fake.start(QHostAddress(address(host)), m_processor.port()));
        return fake;
    }

    static QString address(int host) { return QStringLiteral("127.0.0.%1").arg(host); }

    // The appliance's server-settings provider (always there on a managed server) and, when
    // asked, the service's provider with its tool document.
    static Paths prepare(CFakeManagementProcessor& fake, bool withServiceProvider,
                         const QByteArray& tool = QByteArray(
                             R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"",
                                 "ServiceState":"Running","LastOperationTime":"","StagingDirectory":""})"),
                         const QByteArray& serverSettings = QByteArray(kServerSettings))
    {
        Paths paths;
        const QString osProvider =
            fake.addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        paths.serverSettings = osProvider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings");
        fake.setDocument(paths.serverSettings, serverSettings);
        if (withServiceProvider) {
            QFile description(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/KYTProvider.json"));
            EXPECT_TRUE(description.open(QIODevice::ReadOnly));
            fake.addServiceProvider(description.readAll());
            fake.setDocument(toolPath(fake), tool);
        }
        fillPaths(fake, paths);
        return paths;
    }

    // The service provider's documents as they are now (after a registration they move).
    static void fillPaths(const CFakeManagementProcessor& fake, Paths& paths)
    {
        paths.tool = toolPath(fake);
        paths.settings = paths.tool.isEmpty() ? QString() : paths.tool + QStringLiteral("/settings");
        paths.inventory = paths.tool.isEmpty() ? QString() : paths.tool + QStringLiteral("/systeminventory");
    }

    static QString toolPath(const CFakeManagementProcessor& fake)
    {
        return fake.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
    }

    static QJsonObject stored(const CFakeManagementProcessor& fake, const QString& path)
    {
        return QJsonDocument::fromJson(fake.document(path)).object();
    }

    // A node of the service for the processor at vykIp, with the fake's session token.
    static NodeDataPtr node(const QString& vykIp, const QString& id,
                            const QString& token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken))
    {
        NodeDataPtr result(new CNodeData());
        result->m_nodeId = id;
        result->m_vykIp = vykIp;
        result->m_vykToken = token;
        result->m_state = CNodeData::NODE_PENDING;
        result->m_qomId = QStringLiteral("baseline-1");
        result->m_installType = QStringLiteral("FirmwareOnly");
        return result;
    }

    std::unique_ptr<CRisManager> m_publisher;
    std::vector<std::unique_ptr<CFakeManagementProcessor>> m_extra;
};

#endif
