#ifndef KYTESXI_TESTS_NODETESTUTIL_H
#define KYTESXI_TESTS_NODETESTUTIL_H

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "scopedenv.h"
#include "global.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "tessurarequest.h"

// The service's database in a temporary root (KYTESXI_ROOT), and a node manager over it that a
// test can "restart": the pool is closed, the file opened again and a new manager loads it.
class CNodeDatabaseRoot
{
public:
    CNodeDatabaseRoot()
        : m_root("KYTESXI_ROOT", QFile::encodeName(m_dir.path()))
    {
        m_path = CGlobal::rootPath(QStringLiteral("/var/tmp/kytesxi/kytesxi.pdb"));
        QDir().mkpath(QFileInfo(m_path).path());
        m_ready = open();
    }

    ~CNodeDatabaseRoot()
    {
        m_manager.reset();
        CDBConnectionPool::getInstance()->reset();
    }

    bool ready() const { return m_ready; }
    QString path() const { return m_path; }

    // A node manager freshly loaded from the file, as at a service start.
    CNodeManager* restart()
    {
        m_manager.reset();
        m_ready = open();
        m_manager = std::make_unique<CNodeManager>();
        m_loaded = m_ready && m_manager->initialize() == 0;
        return m_manager.get();
    }
    bool loaded() const { return m_loaded; }
    CNodeManager* manager() const { return m_manager.get(); }

private:
    bool open()
    {
        CDBConnectionPool::getInstance()->reset();
        return CHIntent::setUpDatabase(m_path);
    }

    QTemporaryDir m_dir;
    CScopedEnv m_root;
    QString m_path;
    bool m_ready = false;
    bool m_loaded = false;
    std::unique_ptr<CNodeManager> m_manager;
};

// An appliance request for one host, as the appliance interface hands it over.
inline TessuraRequestPtr makeRequest(const QString& hostId, const QString& profile, int status = 4,
                                     int connectivity = 0)
{
    TessuraRequestPtr request(new CTessuraRequest());
    request->m_hostId = hostId;
    request->m_hostIp = QStringLiteral("10.0.0.%1").arg(hostId.right(1));
    request->m_vykIp = QStringLiteral("10.1.0.%1").arg(hostId.right(1));
    request->m_vcenterIp = QStringLiteral("vc-a");
    request->m_serverProfileUuid = profile;
    request->m_qomId = QStringLiteral("Baseline-1");
    request->m_qomUri = QStringLiteral("http://127.0.0.1/baseline-1.iso");
    request->m_installType = QStringLiteral("FirmwareOnly");
    request->m_applianceIp = QStringLiteral("appliance-1");
    request->m_serverHardwareId = QStringLiteral("hw-") + hostId;
    request->m_updateStatus = status;
    request->m_vykConnectivity = connectivity;
    return request;
}

// The request as a poll hands it over that read its processor's server settings showing it
// "Pending" under the order the request names, the read begun at readMs (now where 0).
inline TessuraRequestPtr readPendingOnItsPage(const TessuraRequestPtr& request, qint64 readMs = 0)
{
    request->m_forceFlagRead = true;
    request->m_settingsState = QStringLiteral("Pending");
    request->m_settingsReadMs = readMs > 0 ? readMs : QDateTime::currentMSecsSinceEpoch();
    request->m_settingsOrder = COrderVerdict::orderOf(*request);
    return request;
}

// A component object as the report processor makes them.
inline HSharedPtr makeComponent(const QString& name, const QString& result)
{
    HSharedPtr component(new CHIntent(QStringLiteral("Component")));
    component->amm(QStringLiteral("ComponentName"), name);
    component->amm(QStringLiteral("DeploymentResult"), result);
    return component;
}

#endif
