// Operations of the REST client outside the service's own cycle, against the fake processor:
// virtual-media insert and eject, the server reset, the DeployResults page and the look-up of
// the tool namespace that never registers anything.
#include "dyvtoolsdeployresultns.h"
#include "common/rest/risinterfacetestutil.h"

namespace {

// Paths of the fake processor, spelt out: statics of another file are not yet built while
// this one's are.
const QString kDrivesPath = QStringLiteral("/rest/v1/Managers/1/VirtualMedia");
const QString kCdDrive = QStringLiteral("/rest/v1/Managers/1/VirtualMedia/2");
const QString kSystemsPath = QStringLiteral("/rest/v1/Systems");
const QString kSystemPath = QStringLiteral("/rest/v1/Systems/1");

} // namespace

class RisOperationsTest : public RisInterfaceTest
{
protected:
    QStringList postsTo(const QString& path) const
    {
        QStringList actions;
        for (const QJsonObject& body : bodies("POST", path))
            actions.append(QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
        return actions;
    }
};

TEST_F(RisOperationsTest, VirtualMediaInsertAndEjectReachTheCdDrive)
{
    // The image URL carries credentials for the processor's download: they never reach the log.
    const QString image = QStringLiteral("https://depot:s3cret@127.0.0.1:8443/isos/custom.iso");
    EXPECT_EQ(m_ris->mountISOViaVYK(image), RC_OK);
    EXPECT_EQ(lines(), (QStringList{line("GET", QStringLiteral("/rest/v1/Managers")),
                                    line("GET", CFakeManagementProcessor::kManagerPath), line("GET", kDrivesPath),
                                    line("GET", kDrivesPath + QStringLiteral("/1")), line("GET", kCdDrive),
                                    line("GET", kCdDrive), line("POST", kCdDrive)}));
    ASSERT_EQ(bodies("POST", kCdDrive).size(), 1);
    EXPECT_EQ(bodies("POST", kCdDrive).first(),
              (QJsonObject{{QStringLiteral("Action"), QStringLiteral("InsertVirtualMedia")},
                           {QStringLiteral("Image"), image}}));
    EXPECT_EQ(m_processor.virtualMediaImage(2), image);
    EXPECT_EQ(m_processor.virtualMediaImage(1), QString());

    // The drive is known now; the same image again sends no second insert, another one is refused.
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->mountISOViaVYK(image), RC_OK);
    EXPECT_EQ(m_ris->mountISOViaVYK(QStringLiteral("http://127.0.0.1/other.iso")), RC_VIRTUAL_MEDIA_BUSY);
    EXPECT_EQ(lines(), (QStringList{line("GET", kCdDrive), line("GET", kCdDrive)}));
    EXPECT_EQ(m_processor.virtualMediaImage(2), image);

    m_processor.clearRequests();
    EXPECT_EQ(m_ris->disMountISO(), RC_OK);
    EXPECT_EQ(lines(), (QStringList{line("GET", kCdDrive), line("POST", kCdDrive)}));
    EXPECT_EQ(postsTo(kCdDrive), QStringList{QStringLiteral(R"({"Action":"EjectVirtualMedia"})")});
    EXPECT_EQ(m_processor.virtualMediaImage(2), QString());

    // An empty drive needs no eject.
    m_processor.clearRequests();
    EXPECT_EQ(m_ris->disMountISO(), RC_OK);
    EXPECT_EQ(lines(), QStringList{line("GET", kCdDrive)});

    const QString logged = m_log.text();
    EXPECT_TRUE(logged.contains(QStringLiteral("https://***@127.0.0.1:8443/isos/custom.iso")));
    EXPECT_FALSE(logged.contains(QStringLiteral("s3cret")));
}

TEST_F(RisOperationsTest, VirtualMediaFailuresInsertNothing)
{
    struct Case {
        const char* name;
        QString image;
        QString mediaLink;    // as the manager hands it out
        int insertStatus;     // scripted answer to the insert, 0 for none
        RetCode expected;
        int expectedPosts;
    };
    const QList<Case> cases = {
        {"image that is no http URL", QStringLiteral("file:///etc/shadow"), kDrivesPath, 0,
         RC_VIRTUAL_MEDIA_MOUNTING_FAILED, 0},
        {"image with a blank", QStringLiteral("http://127.0.0.1/a b.iso"), kDrivesPath, 0,
         RC_VIRTUAL_MEDIA_MOUNTING_FAILED, 0},
        {"media link on another host", QStringLiteral("http://127.0.0.1/a.iso"),
         QStringLiteral("https://elsewhere.example/rest/v1/Managers/1/VirtualMedia"), 0,
         RC_VIRTUAL_MEDIA_MOUNTING_FAILED, 0},
        {"media link without scheme", QStringLiteral("http://127.0.0.1/a.iso"),
         QStringLiteral("//elsewhere.example/VirtualMedia"), 0, RC_VIRTUAL_MEDIA_MOUNTING_FAILED, 0},
        {"manager without virtual media", QStringLiteral("http://127.0.0.1/a.iso"), QString(), 0,
         RC_VIRTUAL_MEDIA_MOUNTING_FAILED, 0},
        // A refused insert is reported and never sent twice.
        {"insert answered by 500", QStringLiteral("http://127.0.0.1/a.iso"), kDrivesPath, 500,
         RC_VIRTUAL_MEDIA_MOUNTING_FAILED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_processor.setVirtualMediaLink(c.mediaLink);
        if (c.insertStatus)
            m_processor.scriptStatuses("POST", kCdDrive, {c.insertStatus});
        const std::unique_ptr<CRISAdapter> fresh = adapter();
        m_processor.clearRequests();
        EXPECT_EQ(fresh->mountISOViaVYK(c.image), c.expected);
        EXPECT_EQ(bodies("POST", kCdDrive).size(), c.expectedPosts);
        for (const QString& request : lines())
            EXPECT_FALSE(request.contains(QStringLiteral("elsewhere"))) << request.toStdString();
        EXPECT_EQ(m_processor.virtualMediaImage(2), QString());
    }
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("only paths on the same processor are followed")));
}

TEST_F(RisOperationsTest, RebootOptionPostsOneResetToTheSystem)
{
    // Any letter case names a known reset type; the processor gets its proper spelling.
    EXPECT_EQ(m_interface->setRebootOption(QStringLiteral("gracefulRESTART")), RC_OK);
    EXPECT_EQ(lines(), (QStringList{line("GET", kSystemsPath), line("POST", kSystemPath)}));
    EXPECT_EQ(bodies("POST", kSystemPath),
              (QList<QJsonObject>{QJsonObject{{QStringLiteral("Action"), QStringLiteral("Reset")},
                                              {QStringLiteral("ResetType"), QStringLiteral("GracefulRestart")}}}));

    // No option: the forced restart of the shipped request body.
    EXPECT_EQ(m_interface->setRebootOption(QString()), RC_OK);
    EXPECT_EQ(m_processor.resets(), (QStringList{QStringLiteral("GracefulRestart"), QStringLiteral("ForceRestart")}));

    // An unknown option sends nothing; a refused reset is reported after one attempt.
    m_processor.clearRequests();
    EXPECT_EQ(m_interface->setRebootOption(QStringLiteral("Explode")), RC_FAILURE);
    EXPECT_TRUE(lines().isEmpty());
    m_processor.scriptStatuses("POST", kSystemPath, {500});
    EXPECT_EQ(m_interface->setRebootOption(QStringLiteral("ForceOff")), RC_HTTP_SERVER_ERROR);
    EXPECT_EQ(lines().count(line("POST", kSystemPath)), 1);
    EXPECT_EQ(m_processor.resets().size(), 2);
}

TEST_F(RisOperationsTest, DeployResultsAreWrittenWholeAndReadBack)
{
    const QString deployPath = m_toolPath + QStringLiteral("/deployresults");
    m_processor.setDocument(deployPath, R"({"Stale":"left from before"})");

    CDYVToolsDeployResultNS results;
    results.amm(QStringLiteral("NodeStatus"), QStringLiteral("InstalledPendingReboot"));
    results.amm(QStringLiteral("ComponentCount"), qlonglong(2));
    results.amm(QStringLiteral("HasFailedDependencies"), false);
    HSharedPtr component(new CHIntent());
    component->amm(QStringLiteral("ComponentName"), QStringLiteral("nic-fw"));
    component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
    results.amm(QStringLiteral("ComponentInventory"), HIntentList{component}, true);
    EXPECT_EQ(m_ris->putDYVToolsDeployResultNS(results), RC_OK);
    EXPECT_EQ(lines(), QStringList{line("PUT", deployPath)});
    // A PUT replaces the page: nothing of the old content stays.
    EXPECT_EQ(stored(deployPath), QJsonDocument::fromJson(results.toJsonFromHIntent().toUtf8()).object());

    CDYVToolsDeployResultNS readBack;
    EXPECT_EQ(m_ris->getDYVToolsDeployResultNS(readBack), RC_OK);
    EXPECT_EQ(readBack.getName(), QStringLiteral("CDYVToolsDeployResultNS"));
    EXPECT_EQ(QJsonDocument::fromJson(readBack.toJsonFromHIntent().toUtf8()).object(), stored(deployPath));
    EXPECT_EQ(lines(), (QStringList{line("PUT", deployPath), line("GET", deployPath)}));
}

TEST_F(RisOperationsTest, ToolNamespaceLookupNeverRegisters)
{
    // Known to this adapter: answered without a request.
    QString link;
    EXPECT_EQ(m_ris->getDYVToolsNSRef(link), RC_OK);
    EXPECT_EQ(link, m_toolPath);
    EXPECT_TRUE(lines().isEmpty());

    // A new adapter reads the provider list.
    const std::unique_ptr<CRISAdapter> fresh = adapter();
    EXPECT_TRUE(fresh->doesDYVKYTNameSpaceExists());
    EXPECT_FALSE(lines().isEmpty());

    // Without the provider the answer is no, and no provider is registered for it.
    const std::unique_ptr<CRISAdapter> remover = adapter();
    ASSERT_EQ(remover->initialize(), RC_OK);
    ASSERT_EQ(remover->deregisterDYVToolsNS(), RC_OK);
    ASSERT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
    m_processor.clearRequests();
    const std::unique_ptr<CRISAdapter> late = adapter();
    link = QStringLiteral("untouched");
    EXPECT_EQ(late->getDYVToolsNSRef(link), RC_FAILURE);
    EXPECT_EQ(link, QStringLiteral("untouched"));
    EXPECT_FALSE(late->doesDYVKYTNameSpaceExists());
    EXPECT_EQ(bodies("POST", QStringLiteral("/rest/v1/Providers")).size(), 0);
    EXPECT_EQ(m_processor.providerCount(CFakeManagementProcessor::kProviderId), 0);
    for (const QString& request : lines())
        EXPECT_TRUE(request.startsWith(QLatin1String("GET "))) << request.toStdString();
}
