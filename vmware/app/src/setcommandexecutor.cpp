#include "setcommandexecutor.h"

#include <QHostAddress>

#include "log.h"
#include "managerdata.h"
#include "nodecommonsettings.h"
#include "nodemanager.h"
#include "retcode.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"
#include "vcenterserverdata.h"

namespace {
const QString kResponse = QStringLiteral("response");

// IPv6 literals are kept in brackets, the form in which they join a URL.
QString addressForUrl(const QString& value)
{
    QHostAddress address;
    if (address.setAddress(value) && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + value + QLatin1Char(']');
    return value;
}

QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record->gs(QLatin1String(name), ok);
}
} // namespace

CSetCommandExecutor::CSetCommandExecutor(const HIntentList& parameters, const QString& programPath,
                                         const CCommandContext& context)
    : m_parameters(parameters),
      m_programPath(programPath),
      m_context(context)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

int CSetCommandExecutor::execute(HSharedPtr& response)
{
    HSharedPtr appliance(new CManagerData());
    HSharedPtr vcenter(new CVcenterServerData());
    bool applianceGiven = false;
    bool vcenterGiven = false;

    for (const HSharedPtr& parameter : qAsConst(m_parameters)) {
        if (parameter.isNull())
            continue;
        bool ok = false;
        const int index = parameter->gi(QStringLiteral("parameter_index"), ok);
        if (!ok || parameter->type(QStringLiteral("parameter_index")) == QMetaType::QString)
            continue;
        if (parameter->type(QStringLiteral("parameter_value")) != QMetaType::QString)
            continue;
        const QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
        switch (index) {
        case PARAM_APPLIANCE_IP:
            appliance->amm(QStringLiteral("manager_ip"), addressForUrl(value));
            appliance->amm(QStringLiteral("manager_type"), QStringLiteral("TESSURA"));
            applianceGiven = true;
            break;
        case PARAM_APPLIANCE_USER: appliance->amm(QStringLiteral("manager_username"), value); break;
        case PARAM_APPLIANCE_PASSWORD: appliance->amm(QStringLiteral("manager_password"), value); break;
        case PARAM_VCENTER_IP:
            vcenter->amm(QStringLiteral("vcenter_ip"), addressForUrl(value));
            vcenterGiven = true;
            break;
        case PARAM_VCENTER_USER: vcenter->amm(QStringLiteral("vcenter_username"), value); break;
        case PARAM_VCENTER_PASSWORD: vcenter->amm(QStringLiteral("vcenter_password"), value); break;
        case PARAM_APPLIANCE_LOGIN_DOMAIN: appliance->amm(QStringLiteral("manager_ldapdomainname"), value); break;
        case PARAM_MODE: {
            KYT_LOG_INFO(QStringLiteral("Set auto mode"));
            const bool reboot =
                value.compare(QLatin1String(CNodeCommonSettings::MODE_AUTODEPLOYREBOOT), Qt::CaseInsensitive) == 0;
            const QString mode = QLatin1String(reboot ? CNodeCommonSettings::MODE_AUTODEPLOYREBOOT
                                                      : CNodeCommonSettings::MODE_AUTODEPLOY);
            const int changed = m_context.nodeManager->setAutoMode(reboot);
            if (changed == CNodeManager::MODE_NOT_STORED) {
                response->amm(kResponse, QStringLiteral("Failed to set Mode: %1").arg(mode));
                return 1;
            }
            if (changed == CNodeManager::MODE_CHANGED)
                response->amm(kResponse, QStringLiteral("Set Mode: %1").arg(mode));
            else
                response->amm(kResponse, QStringLiteral("Mode already set to %1").arg(mode));
            break;
        }
        default: break;
        }
    }

    if (vcenterGiven)
        return changeVcenter(vcenter, response);
    if (applianceGiven)
        return changeAppliance(appliance, response);
    return 0;
}

int CSetCommandExecutor::changeVcenter(const HSharedPtr& vcenter, HSharedPtr& response)
{
    const QString failed = QStringLiteral("Failed to add or update vCenter host and credentials.");
    if (m_context.nodeManager->isCommandAllowed() != 0) {
        response->amm(kResponse, QStringLiteral("Failed to add or update vCenter host and credentials as some nodes are "
                                                "in staging/staged/installing/activating state."));
        return 1;
    }
    const QString address = member(vcenter, "vcenter_ip");
    const int result = CVcenterInterface::connectVcenter(address, member(vcenter, "vcenter_username"),
                                                         member(vcenter, "vcenter_password"));
    if (result == RC_VCENTER_CONNECTION_FAILED) {
        response->amm(kResponse, QStringLiteral("Failed to connect to vCenter server. <vCenter server is unreachable "
                                                "over the network. Ensure that IP assigned to the vCenter server is "
                                                "reachable.>"));
        return 1;
    }
    if (result == RC_VCENTER_AUTHENTICATION_FAILED) {
        response->amm(kResponse, QStringLiteral("Failed to connect to vCenter server. <Incorrect credentials are "
                                                "provided. Please enter the correct credentials.>"));
        return 1;
    }
    if (result == 0)
        KYT_LOG_ERROR(QStringLiteral("Storing the vCenter %1 is not available yet").arg(address));
    response->amm(kResponse, failed);
    return 1;
}

int CSetCommandExecutor::changeAppliance(const HSharedPtr& appliance, HSharedPtr& response)
{
    if (m_context.nodeManager->isCommandAllowed() != 0) {
        response->amm(kResponse, QStringLiteral("Failed to add or update management host and credentials as some "
                                                "nodes are in staging/staged/installing/activating state"));
        return 1;
    }
    CTessuraInterface* tessura = m_context.tessura;
    const QString address = member(appliance, "manager_ip");
    QString version;
    const int versionResult = tessura->getAndUpdateXApiVersion(version, address, true);
    KYT_LOG_INFO(QStringLiteral("X-Api-Version retrieved  for the management host is [%1]").arg(version));
    if (versionResult != 0) {
        response->amm(kResponse, QStringLiteral("Failed to get X-Api-Version from the management host"));
        return 1;
    }
    const int result = tessura->connectTessura(address, member(appliance, "manager_username"),
                                               member(appliance, "manager_password"), version,
                                               member(appliance, "manager_ldapdomainname"), true);
    if (result == RC_APPLIANCE_CONNECTION_FAILED) {
        response->amm(kResponse, QStringLiteral("Failed to connect to management host. <Management host is unreachable "
                                                "over the network. Ensure that IP assigned to the management host is "
                                                "reachable.>"));
        return 1;
    }
    if (result == RC_APPLIANCE_AUTHENTICATION_FAILED) {
        response->amm(kResponse, QStringLiteral("Failed to connect to management host. <Incorrect credentials are "
                                                "provided. Please enter the correct credentials.>"));
        return 1;
    }
    if (result != 0) {
        response->amm(kResponse, QStringLiteral("Failed to add or update management host and credentials"));
        return 1;
    }
    const QString failed = QStringLiteral("Failed to add or update management host and credentials.");
    if (!storeAppliance(appliance, version)) {
        response->amm(kResponse, failed);
        return 1;
    }
    if (tessura->updateTessuraApplianceHash() != 0) {
        response->amm(kResponse, failed);
        return 1;
    }
    response->amm(kResponse, QStringLiteral("Successfully added or updated management host and credentials."));
    return 0;
}

bool CSetCommandExecutor::storeAppliance(const HSharedPtr& appliance, const QString& version)
{
    // One manager row per manager type: a new address replaces the configured appliance.
    const QString address = member(appliance, "manager_ip");
    bool ok = false;
    const HSharedPtr stored = CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                                QLatin1String(CManagerData::TYPE_TESSURA));
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("The management host row could not be read"));
        return false;
    }
    const HSharedPtr row = stored ? stored : HSharedPtr(new CManagerData());
    row->amm(QStringLiteral("manager_type"), QLatin1String(CManagerData::TYPE_TESSURA));
    row->amm(QStringLiteral("manager_ip"), address);
    // The credentials stay the cipher text the front end wrote.
    row->amm(QStringLiteral("manager_username"), member(appliance, "manager_username"));
    row->amm(QStringLiteral("manager_password"), member(appliance, "manager_password"));
    row->amm(QStringLiteral("manager_ldapdomainname"), member(appliance, "manager_ldapdomainname"));
    row->amm(QStringLiteral("manager_xapi_version"), version);
    row->amm(QStringLiteral("manager_status"), QLatin1String(CManagerData::STATUS_NEEDS_UPDATE));
    const bool written = stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
    if (!written)
        KYT_LOG_ERROR(QStringLiteral("The management host %1 could not be stored").arg(address));
    return written;
}
