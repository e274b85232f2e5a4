#ifndef KYTESXI_RISINTERFACETESTUTIL_H
#define KYTESXI_RISINTERFACETESTUTIL_H

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "constants.h"
#include "risinterface.h"
#include "common/rest/ristestutil.h"

// The fake processor with the service's provider registered (tool, Settings and SystemInventory
// pages) and an appliance provider with server settings, an initialised adapter and an
// interface over it. Request log cleared after set-up.
class RisInterfaceTest : public RisTest
{
protected:
    static constexpr const char* kTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"","ServiceState":"Running",
            "StagingDirectory":"/var/tmp/kytesxi/stagingdirectory"})";
    static constexpr const char* kSettings =
        R"({"RequestStatus":"Uninitialized","MessageID":"","IgnoreWarnings":false,"UriBaseline":"",
            "InstallationOptions":{"Rewrite":false,"Downgrade":false,"FirmwareOnly":false,"SoftwareOnly":false},
            "Schedule":{"DateTime":"","ScheduleType":"","Recurrence":0,"ScheduledDelayedDateTime":""},
            "OperationMode":"Online"})";
    static constexpr const char* kServerSettings =
        R"({"BaselineUri":"http://appliance/baselines/1","InstallType":"FirmwareOnly","ForceInstall":false,
            "InstallState":{"State":"Pending","MessageID":""}})";

    void SetUp() override
    {
        RisTest::SetUp();
        const QString osProvider =
            m_processor.addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        m_osPath = osProvider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings");
        QFile description(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/KYTProvider.json"));
        ASSERT_TRUE(description.open(QIODevice::ReadOnly));
        m_processor.addServiceProvider(description.readAll());
        m_toolPath = m_processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        ASSERT_FALSE(m_toolPath.isEmpty());
        m_settingsPath = m_toolPath + QStringLiteral("/settings");
        m_inventoryPath = m_toolPath + QStringLiteral("/systeminventory");
        m_processor.setDocument(m_toolPath, kTool);
        m_processor.setDocument(m_settingsPath, kSettings);
        m_processor.setDocument(m_osPath, kServerSettings);
        m_ris = adapter();
        ASSERT_EQ(m_ris->initialize(), RC_OK);
        m_processor.clearRequests();
        m_interface.reset(new CRISInterface(*m_ris));
    }

    // A new interface over the same adapter: nothing loaded.
    void freshInterface() { m_interface.reset(new CRISInterface(*m_ris)); }

    QJsonObject stored(const QString& path) const
    {
        return QJsonDocument::fromJson(m_processor.document(path)).object();
    }

    QStringList lines() const { return m_processor.requestLines(); }
    static QString line(const char* method, const QString& path) { return QString::fromLatin1(method) + ' ' + path; }
    // Bodies of the requests with this method and path, in order.
    QList<QJsonObject> bodies(const char* method, const QString& path) const
    {
        QList<QJsonObject> result;
        for (const CFakeHttpRequest& request : m_processor.requests()) {
            if (request.method == method && request.path == path)
                result.append(QJsonDocument::fromJson(request.body).object());
        }
        return result;
    }

    QString m_toolPath;
    QString m_settingsPath;
    QString m_inventoryPath;
    QString m_osPath;
    std::unique_ptr<CRISAdapter> m_ris;
    std::unique_ptr<CRISInterface> m_interface; // declared after the adapter it refers to
};

#endif
