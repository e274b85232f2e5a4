#include "vcenterinterface.h"

#include "hintent.h"
#include "log.h"
#include "retcode.h"
#include "vcenterserverdata.h"

namespace {
const QString kUnknownStatus = QStringLiteral("Unknown");
}

CVcenterInterface::CVcenterInterface()
    : CThreadedComponent(QStringLiteral("VcenterInterface"))
{
}

CVcenterInterface::~CVcenterInterface() = default;

int CVcenterInterface::initialize()
{
    return loadVcenters(false) ? 0 : 1;
}

bool CVcenterInterface::loadVcenters(bool onlyChanged)
{
    bool ok = false;
    const HIntentList found =
        CHIntent::all(QStringLiteral("CVcenterServerData"), ok, 0, 9999, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("vCenter Interface: the configured vCenter rows could not be read"));
        return false;
    }
    QStringList addresses;
    bool marked = true;
    for (const HSharedPtr& row : qAsConst(found)) {
        bool present = false;
        addresses.append(row->gs(QStringLiteral("vcenter_ip"), present));
        if (onlyChanged
            && row->gs(QStringLiteral("vcenter_status"), present) == QLatin1String(CVcenterServerData::STATUS_NEEDS_UPDATE)) {
            row->amm(QStringLiteral("vcenter_status"), QString::fromLatin1(CVcenterServerData::STATUS_UPTODATE));
            if (row->update(true) == 0) {
                KYT_LOG_ERROR(QStringLiteral("vCenter Interface: vCenter %1 could not be marked up to date")
                                  .arg(addresses.last()));
                marked = false;
            }
        }
    }
    QMutexLocker locker(&m_mutex);
    m_vcenterAddresses = addresses;
    return marked;
}

int CVcenterInterface::connectVcenter(const QString& address, const QString& user, const QString& password)
{
    Q_UNUSED(user)
    Q_UNUSED(password)
    KYT_LOG_ERROR(QStringLiteral("vCenter Interface: login test to %1 is not available yet").arg(address));
    return RC_VCENTER_ERROR;
}

int CVcenterInterface::readvCenterStatus(QString& address, QString& status)
{
    QMutexLocker locker(&m_mutex);
    if (m_vcenterAddresses.isEmpty())
        return 1;
    address = m_vcenterAddresses.first();
    // No host collection has run yet, so nothing is known about the connection.
    status = kUnknownStatus;
    return 0;
}

int CVcenterInterface::updateVcenterHash()
{
    return loadVcenters(true) ? 0 : 1;
}

void CVcenterInterface::slotGetHostInformation()
{
    if (updateVcenterHash() != 0)
        KYT_LOG_ERROR(QStringLiteral("Failed to get the host information from vCenter"));
    // The cycle is passed on on every path, so the application always sees it complete.
    emit signalPollPendingTessuraRequests(HostDataList());
}

void CVcenterInterface::slotRemoveHostData(QStringList hostIds)
{
    Q_UNUSED(hostIds)
}
