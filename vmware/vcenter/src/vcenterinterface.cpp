// The vCenter interface's table of configured vCenters, its login test, the credentials for the
// job executor and the status for the status report.
#include "vcenterinterface.h"

#include <QMutexLocker>

#include "global.h"
#include "hintent.h"
#include "log.h"
#include "vcenterrequest.h"
#include "vcenterserverdata.h"

CVcenterInterface::CVcenterInterface()
    : CThreadedComponent(QStringLiteral("VcenterInterface"))
{
}

CVcenterInterface::~CVcenterInterface()
{
    // A login still unanswered is cancelled with its connection. The session key vCenter gives
    // comes only with its answer, so a session it opens for it cannot be logged out from here
    // and ends at vCenter's own expiry of idle sessions.
    for (const LeftLogin& left : qAsConst(m_leftLogins)) {
        if (!left.request->leftCommandEnded())
            KYT_LOG_WARN(QStringLiteral("A reboot login to vCenter %1 given up at its bound is still unanswered; it is "
                                        "cancelled, and a session vCenter opens for it ends at vCenter's expiry")
                             .arg(left.address));
    }
}

int CVcenterInterface::initialize()
{
    bool allUsable = false;
    return loadVcenterTable(true, allUsable) ? 0 : 1;
}

int CVcenterInterface::populateVcenterList()
{
    bool allUsable = false;
    return loadVcenterTable(true, allUsable) && allUsable ? 0 : 1;
}

int CVcenterInterface::updateVcenterHash()
{
    return updateVcenterList();
}

int CVcenterInterface::updateVcenterList()
{
    bool allUsable = false;
    return loadVcenterTable(false, allUsable) && allUsable ? 0 : 1;
}

bool CVcenterInterface::loadVcenterTable(bool atStart, bool& allUsable)
{
    allUsable = true;
    QMutexLocker refresh(&m_refreshMutex);
    bool ok = false;
    const HIntentList rows =
        CHIntent::all(QStringLiteral("CVcenterServerData"), ok, 0, 9999, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("vCenter Interface: the configured vCenter rows could not be read"));
        allUsable = false;
        return false;
    }
    const QString needsUpdate = QString::fromLatin1(CVcenterServerData::STATUS_NEEDS_UPDATE);
    if (atStart) {
        KYT_LOG_INFO(QStringLiteral("populating %1 number of vCenter servers into vCenter server objects").arg(rows.size()));
    } else {
        int changed = 0;
        for (const HSharedPtr& row : rows)
            changed += row->gs(QStringLiteral("vcenter_status"), ok) == needsUpdate ? 1 : 0;
        KYT_LOG_INFO(QStringLiteral("vCenter data changed for %1 number of vCenters").arg(changed));
    }

    // The table mirrors the rows: a set command that changes the address leaves the old vCenter
    // out, and every other row stays in. Entries are values, so a reboot on another thread that
    // copied one is not disturbed.
    QList<VcenterEntry> table;
    for (const HSharedPtr& row : rows) {
        auto* record = dynamic_cast<CVcenterServerData*>(row.data());
        const QString address = row->gs(QStringLiteral("vcenter_ip"), ok);
        if (!record || address.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("vCenter Interface: a vCenter row without an address is left out"));
            continue;
        }
        VcenterEntry entry;
        entry.address = address;
        // A row that cannot be deciphered (fillPlainFields has said why) stays in the table, so
        // the status report shows it, but no request is made with it; it keeps "needs_update".
        // Its status stays unknown: the vCenter was never asked, so it refused nothing.
        entry.usable = record->fillPlainFields();
        if (entry.usable) {
            entry.userName = record->m_userName;
            entry.password = record->m_password;
        } else {
            allUsable = false;
        }
        for (int i = 0; i < table.size(); ++i) {
            // A later row of the same address replaces the earlier one.
            if (table.at(i).address.compare(address, Qt::CaseInsensitive) == 0)
                table.removeAt(i--);
        }
        table.append(entry);
        if (!entry.usable)
            continue;
        const bool applied = row->gs(QStringLiteral("vcenter_status"), ok) != QLatin1String(CVcenterServerData::STATUS_UPTODATE);
        if (applied) {
            row->amm(QStringLiteral("vcenter_status"), QString::fromLatin1(CVcenterServerData::STATUS_UPTODATE));
            if (row->update(true) == 0)
                KYT_LOG_ERROR(QStringLiteral("vCenter Interface: vCenter %1 could not be marked up to date").arg(address));
        }
        if (atStart)
            KYT_LOG_INFO(QStringLiteral("Vcenter Server Data created from DB for vcenter IP %1").arg(address));
        else if (applied)
            KYT_LOG_INFO(QStringLiteral("vCenter data updated to vCenter Server Data from DB for vcenter IP %1").arg(address));
    }

    QMutexLocker locker(&m_mutex);
    // A vCenter that stays keeps the outcome of its last collection.
    for (VcenterEntry& entry : table) {
        const VcenterEntry* before = findVcenter(entry.address);
        if (entry.usable && before && before->usable) {
            entry.collected = before->collected;
            entry.status = before->status;
        }
    }
    m_vcenters = table;
    return true;
}

CVcenterInterface::VcenterEntry* CVcenterInterface::findVcenter(const QString& address)
{
    for (VcenterEntry& entry : m_vcenters) {
        if (entry.address.compare(address, Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

RetCode CVcenterInterface::connectVcenter(const QString& vCenterIp, const QString& userName, const QString& password)
{
    KYT_LOG_INFO(QStringLiteral("Starting collection of host information from vcenter IP : %1").arg(vCenterIp));
    QString plainUser;
    QString plainPassword;
    // A login with whatever a failed decryption leaves would only be refused, and the user told
    // that the credentials are wrong when they were never read.
    if (CGlobal::decrypt(userName, plainUser, QString()) || CGlobal::decrypt(password, plainPassword, QString())) {
        KYT_LOG_ERROR(QStringLiteral("The credentials given for vCenter %1 could not be deciphered; no login is tried")
                          .arg(vCenterIp));
        return RC_VCENTER_ERROR;
    }
    CVcenterRequest request(vCenterIp, plainUser, plainPassword, QStringLiteral("VC_GET_CIM_MANAGED_HOSTS"), 6);
    if (!request.created())
        return RC_VCENTER_CLIENT_ALLOCATION_FAILED;
    KYT_LOG_INFO(QStringLiteral("Calling login NAPI function to test vCenter connectivity"));
    const RetCode result = request.run([](Napi& napi) { return napi.Login(); }, kLoginBoundMs);
    if (result == RC_OK)
        KYT_LOG_INFO(QStringLiteral("NapiStatus = %1").arg(0));
    request.close();
    return result;
}

int CVcenterInterface::getVcenterCredentails(const QString& vCenterIp, QString& userName, QString& password)
{
    QMutexLocker locker(&m_mutex);
    const VcenterEntry* entry = findVcenter(vCenterIp);
    if (!entry) {
        KYT_LOG_INFO(QStringLiteral("vCenter Interface does not exist for vCenter IP %1").arg(vCenterIp));
        return 1;
    }
    if (!entry->usable) {
        KYT_LOG_ERROR(QStringLiteral("vCenter %1 has no usable credentials: they cannot be deciphered").arg(vCenterIp));
        return 1;
    }
    userName = entry->userName;
    password = entry->password;
    KYT_LOG_INFO(QStringLiteral("vCenter Interface exists for vCenter IP %1").arg(vCenterIp));
    return 0;
}

int CVcenterInterface::readvCenterStatus(QString& vCenterIp, QString& status)
{
    QMutexLocker locker(&m_mutex);
    if (m_vcenters.isEmpty()) {
        // A service not configured yet is what the status report shows, not a failure of it:
        // every status would otherwise write an ERROR.
        KYT_LOG_DEBUG(QStringLiteral("vCenter server is not yet set"));
        return 1;
    }
    const VcenterEntry& first = m_vcenters.first();
    vCenterIp = first.address;
    if (!first.usable) {
        status = QStringLiteral("Unknown");
        KYT_LOG_WARN(QStringLiteral("vCenter %1 reads Unknown: its stored credentials cannot be deciphered with the "
                                    "service's key, so it is not asked")
                         .arg(first.address));
    } else if (first.collected) {
        convertVCenterStatusToString(first.status, status);
    } else {
        status = QStringLiteral("Unknown"); // no collection has run yet
    }
    return 0;
}

int CVcenterInterface::convertVCenterStatusToString(RetCode code, QString& status)
{
    switch (code) {
    case RC_OK: status = QStringLiteral("ConnectionSuccess"); break;
    case RC_VCENTER_CONNECTION_FAILED:
    case RC_VCENTER_ANSWER_REFUSED:
    case RC_VCENTER_CERTIFICATE_UNTRUSTED:
    case RC_VCENTER_QUERY_FAILED:
    case RC_VCENTER_ERROR: status = QStringLiteral("ConnectionFailed"); break;
    case RC_VCENTER_AUTHENTICATION_FAILED: status = QStringLiteral("AuthenticationFailed"); break;
    default: status = QStringLiteral("Unknown"); break;
    }
    return 0;
}

void CVcenterInterface::setHostResolver(HostResolver resolver)
{
    QMutexLocker locker(&m_mutex);
    m_resolver = std::move(resolver);
}
