// The host inventory of each poll: every configured vCenter's hosts collected in one session
// each, their names resolved, merged into the host cache and the new, changed and vanished
// hosts handed on; and the hosts that the appliance interface has finished with dropped.
#include "vcenterinterface.h"

#include <QDateTime>
#include <QThread>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>

#include "eventwait.h"
#include "global.h"
#include "hostlookup.h"
#include "log.h"
#include "servicestop.h"
#include "soapvmwareapi.h"
#include "vcenterrequest.h"

namespace {

// ESXi 6.7 with the API of its first release is not supported.
bool isRefusedVersion(const hostData& host)
{
    return host.osVersion.contains(QLatin1String("6.7"), Qt::CaseInsensitive)
        && (host.apiVersion.compare(QLatin1String("6.7"), Qt::CaseInsensitive) == 0
            || host.apiVersion.compare(QLatin1String("6.7.0"), Qt::CaseInsensitive) == 0);
}

QString describe(const hostData& host)
{
    return QStringLiteral("HOST ID : %1 HOST IP : %2 Ts Profile UUID : %3 UPTIME : %4 OS Version : %5")
        .arg(host.hostId, host.hostIp, host.profileUuid, host.upTime, host.osVersion);
}

} // namespace

void CVcenterInterface::slotGetHostInformation()
{
    KYT_LOG_INFO(QStringLiteral("vCenter slot to collect host information is starting"));
    if (m_collecting) {
        // Reached from an event served while the running collection waits for vCenter: that
        // collection still answers for the poll.
        KYT_LOG_WARN(QStringLiteral("A host collection is running already; this request is left to it"));
        return;
    }
    m_collecting = true;
    HostDataList changed;
    if (getEsxiHostsFromVcenters(changed) != 0)
        KYT_LOG_INFO(QStringLiteral("Failed to get the host information from vCenter"));
    m_collecting = false;
    // Every poll is answered, whatever failed on the way, so the poll cycle always completes.
    (void)updateHostInformation(changed);
}

int CVcenterInterface::getEsxiHostsFromVcenters(HostDataList& changed)
{
    // A row that cannot be deciphered (or rows that cannot be read) does not stop the poll: the
    // vCenters that can be asked are asked, the others keep their status.
    int result = 0;
    if (updateVcenterList() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Failed to update vCenter list"));
        result = 1;
    }
    QList<VcenterEntry> vcenters;
    {
        QMutexLocker locker(&m_mutex);
        vcenters = m_vcenters;
    }
    KYT_LOG_INFO(QStringLiteral("Starting collection of host information from %1 number of vCenters").arg(vcenters.size()));
    QSet<QString> seen;
    QStringList judged;
    for (const VcenterEntry& vcenter : qAsConst(vcenters)) {
        if (!vcenter.usable) {
            KYT_LOG_ERROR(QStringLiteral("vCenter %1 is not asked: its stored credentials cannot be deciphered")
                              .arg(vcenter.address));
            continue;
        }
        bool complete = false;
        if (getEsxiHostsFromVcenter(vcenter, changed, seen, complete) == RC_OK && complete)
            judged.append(vcenter.address);
    }
    // Only once every vCenter has answered: a host that moved from one vCenter to another is
    // a change of its vCenter, never a removal.
    sweepRemovedHosts(judged, seen, changed);
    // Read by the appliance interface before it lets the node manager drop nodes whose host
    // is not listed: a vCenter that did not answer whole lists none of its hosts.
    m_lastInventoryComplete = result == 0 && !vcenters.isEmpty() && judged.size() == vcenters.size();
    return result;
}

RetCode CVcenterInterface::getEsxiHostsFromVcenter(const VcenterEntry& vcenter, HostDataList& changed,
                                                   QSet<QString>& seen, bool& complete)
{
    KYT_LOG_INFO(QStringLiteral("Starting collection of host information from vcenter IP : %1").arg(vcenter.address));
    vmwCommonDataRecord record;
    record.command = VC_GET_CIM_MANAGED_HOSTS;
    RetCode result = RC_VCENTER_CLIENT_ALLOCATION_FAILED;
    qint64 collectedAtMs = 0;
    {
        // One session: the inventory logs in, the close logs out.
        CVcenterRequest request(vcenter.address, vcenter.userName, vcenter.password,
                                QStringLiteral("VC_GET_CIM_MANAGED_HOSTS"), VC_GET_CIM_MANAGED_HOSTS);
        if (request.created()) {
            KYT_LOG_INFO(QStringLiteral("Calling getManagedHostList NAPI function to execute command %1(VC_GET_CIM_MANAGED_HOSTS)")
                             .arg(int(VC_GET_CIM_MANAGED_HOSTS)));
            // The uptimes are taken as of the moment the listing is asked for: vCenter reads them
            // after that, so a boot time worked out from them is never later than the host's,
            // however long vCenter takes to answer.
            collectedAtMs = QDateTime::currentMSecsSinceEpoch();
            result = request.run([&record](Napi& napi) { return napi.getManagedHostList(&record); }, kHostListBoundMs);
        }
        request.close();
    }
    // A failed collection leaves the cache alone: nothing is flagged removed by it.
    complete = false;
    if (result == RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Vcenter %1 is managing %2 number of hosts").arg(vcenter.address).arg(record.hosts.size()));
        mergeHosts(vcenter.address, record.hosts, collectedAtMs, changed, seen);
        // Hosts that vCenter left out of its answer cannot be told from hosts that are gone.
        complete = record.hostsLeftOut == 0;
        if (!complete)
            KYT_LOG_WARN(QStringLiteral("vCenter %1 left %2 hosts out of its answer; none of its hosts is flagged "
                                        "removed in this poll")
                             .arg(vcenter.address)
                             .arg(record.hostsLeftOut));
    }
    QMutexLocker locker(&m_mutex);
    if (VcenterEntry* entry = findVcenter(vcenter.address)) {
        entry->status = result;
        entry->collected = true;
    }
    return result;
}

void CVcenterInterface::mergeHosts(const QString& vCenterIp, const HostDataList& listed, qint64 collectedAtMs,
                                   HostDataList& changed, QSet<QString>& seen)
{
    HostDataList accepted;
    QStringList names;
    for (const hostData& host : listed) {
        KYT_LOG_INFO(QStringLiteral("OS version = %1 API Version = %2").arg(host.osVersion, host.apiVersion));
        if (isRefusedVersion(host)) {
            // Left out of this poll: a cached host that now runs it counts as no longer listed.
            KYT_LOG_INFO(QStringLiteral("KYTESXi does not support OS version %1, ignoring the Firmware update request for %2")
                             .arg(host.osVersion, host.hostId));
            continue;
        }
        accepted.append(host);
        if (!names.contains(host.hostId))
            names.append(host.hostId);
    }
    // The look-ups run before the cache is locked: the uptime and reboot calls of other threads
    // never wait for DNS.
    const QHash<QString, QString> addresses = resolveHostAddresses(names);

    QMutexLocker locker(&m_mutex);
    for (const hostData& host : qAsConst(accepted)) {
        // Seen whether or not its name resolves: an unresolvable host is not taken for gone.
        seen.insert(host.hostId);
        const QString hostIp = addresses.value(host.hostId);
        if (hostIp.isEmpty()) {
            // Its cache entry, if any, keeps every value and is not flagged removed.
            KYT_LOG_INFO(QStringLiteral("HOST ID %1 failed to translate to an IP").arg(host.hostId));
            continue;
        }
        auto cached = m_hostCache.find(host.hostId);
        if (cached != m_hostCache.end()) {
            hostData& entry = cached.value();
            entry.upTime = host.upTime;
            entry.upTimeCollectedMs = collectedAtMs;
            if (host.profileUuid.isEmpty() || host.upTime.isEmpty() || host.osVersion.isEmpty())
                KYT_LOG_INFO(QStringLiteral("HOST ID : %1 HOST IP : %2 Ts Profile UUID : %3 UPTIME : %4 OS Version : %5")
                                 .arg(host.hostId, hostIp, host.profileUuid, host.upTime, host.osVersion));
            bool isChanged = isHostDataChanged(entry, host, vCenterIp, hostIp);
            if (entry.removed) {
                // Back in the listing: it is reported again, so it is not dropped as gone.
                entry.removed = false;
                isChanged = true;
                KYT_LOG_INFO(QStringLiteral("HOST ID %1 is listed again by vCenter %2").arg(host.hostId, vCenterIp));
            }
            if (isChanged) {
                changed.append(entry);
                KYT_LOG_INFO(QStringLiteral("Change - ") + describe(entry));
            }
            continue;
        }
        hostData entry;
        entry.hostId = host.hostId;
        entry.hostIp = hostIp;
        entry.profileUuid = host.profileUuid;
        entry.upTime = host.upTime;
        entry.upTimeCollectedMs = collectedAtMs;
        entry.vCenterIp = vCenterIp;
        m_hostCache.insert(entry.hostId, entry);
        changed.append(entry);
        KYT_LOG_INFO(QStringLiteral("New - ") + describe(entry));
    }
}

void CVcenterInterface::sweepRemovedHosts(const QStringList& judged, const QSet<QString>& seen, HostDataList& changed)
{
    QMutexLocker locker(&m_mutex);
    QStringList ids = m_hostCache.keys();
    std::sort(ids.begin(), ids.end());
    for (const QString& id : qAsConst(ids)) {
        hostData& entry = m_hostCache[id];
        if (seen.contains(id))
            continue;
        // Each host is judged by its own vCenter, and only when that vCenter gave its whole
        // inventory: another vCenter's failure or partial answer removes nothing.
        const bool judgedByItsVcenter = std::any_of(judged.cbegin(), judged.cend(), [&entry](const QString& address) {
            return entry.vCenterIp.compare(address, Qt::CaseInsensitive) == 0;
        });
        if (!judgedByItsVcenter)
            continue;
        entry.removed = true;
        changed.append(entry);
        KYT_LOG_INFO(QStringLiteral("HOST Data :%1 is removed from vCener.").arg(id));
    }
}

bool CVcenterInterface::isHostDataChanged(hostData& cached, const hostData& fresh, const QString& vCenterIp,
                                          const QString& hostIp)
{
    bool changed = false;
    if (cached.profileUuid != fresh.profileUuid) {
        KYT_LOG_INFO(QStringLiteral("Tessura profile UUID changed Old : %1 New : %2").arg(cached.profileUuid, fresh.profileUuid));
        cached.profileUuid = fresh.profileUuid;
        changed = true;
    }
    if (cached.vCenterIp.compare(vCenterIp, Qt::CaseInsensitive) != 0) {
        KYT_LOG_INFO(QStringLiteral("vCenter IP changed Old : %1 New : %2").arg(cached.vCenterIp, vCenterIp));
        cached.vCenterIp = vCenterIp;
        changed = true;
    }
    if (cached.hostIp.compare(hostIp, Qt::CaseInsensitive) != 0) {
        KYT_LOG_INFO(QStringLiteral("Host IP changed Old : %1 New : %2").arg(cached.hostIp, hostIp));
        cached.hostIp = hostIp;
        changed = true;
    }
    return changed;
}

int CVcenterInterface::updateHostInformation(const HostDataList& changed)
{
    emit signalPollPendingTessuraRequests(changed);
    KYT_LOG_INFO(QStringLiteral("Signalled Tessura request with the %1 number of Pending Tessura request").arg(changed.size()));
    return 0;
}

void CVcenterInterface::slotRemoveHostData(QStringList hostIds)
{
    QMutexLocker locker(&m_mutex);
    for (const QString& id : qAsConst(hostIds)) {
        if (m_hostCache.remove(id) > 0)
            KYT_LOG_INFO(QStringLiteral("Remove %1 host data from m_vCenterHostDataHashByHostId ").arg(id));
    }
}

HostDataList CVcenterInterface::cachedHosts() const
{
    QMutexLocker locker(&m_mutex);
    QStringList ids = m_hostCache.keys();
    std::sort(ids.begin(), ids.end());
    HostDataList hosts;
    for (const QString& id : qAsConst(ids))
        hosts.append(m_hostCache.value(id));
    return hosts;
}

// ---- names to addresses ----

int CVcenterInterface::resolveIPAddress(const QString& hostName, QString& hostIp)
{
    const QHash<QString, QString> found = resolveHostAddresses({hostName});
    if (!found.contains(hostName))
        return 1;
    hostIp = found.value(hostName);
    return 0;
}

int CVcenterInterface::selectHostAddress(const QList<QHostAddress>& addresses, QString& hostIp)
{
    static const QStringList local = {QStringLiteral("localhost"),        QStringLiteral("127.0.0.1"),
                                      QStringLiteral("0:0:0:0:0:0:0:1"),  QStringLiteral("::1"),
                                      QStringLiteral("fe80:0:0:0:0:0:0:1"), QStringLiteral("fe80::1")};
    QStringList ipv4;
    QStringList ipv6;
    for (const QHostAddress& address : addresses) {
        const QString text = address.toString();
        if (text.contains(QLatin1Char('%')) || local.contains(text.toLower()))
            continue;
        (text.contains(QLatin1Char(':')) ? ipv6 : ipv4).append(text);
    }
    const QStringList candidates = ipv4 + ipv6;
    if (candidates.isEmpty())
        return 1;
    hostIp = candidates.first();
    return 0;
}

QHash<QString, QString> CVcenterInterface::resolveHostAddresses(const QStringList& names)
{
    QHash<QString, QString> result;
    QStringList lookups;
    for (const QString& name : names) {
        QHostAddress literal;
        if (literal.setAddress(name)
            && (literal.protocol() == QAbstractSocket::IPv4Protocol || literal.protocol() == QAbstractSocket::IPv6Protocol))
            result.insert(name, name);
        else if (!name.isEmpty())
            lookups.append(name);
    }
    if (lookups.isEmpty())
        return result;
    HostResolver resolver;
    {
        QMutexLocker locker(&m_mutex);
        resolver = m_resolver;
    }
    const int bound = CGlobal::scaledBoundMs(kHostLookupBoundMs);
    QHash<QString, QList<QHostAddress>> found;
    if (resolver)
        found = resolver(lookups, bound);
    else if (lookups.size() == 1)
        found.insert(lookups.first(), fromName(lookups.first(), bound));
    else
        found = lookUpHosts(lookups, bound);
    for (const QString& name : qAsConst(lookups)) {
        const QList<QHostAddress> addresses = found.value(name);
        if (addresses.isEmpty()) {
            // A look-up the stop cut says nothing of the name.
            if (CServiceStop::cutsHere())
                continue;
            KYT_LOG_ERROR(QStringLiteral("Host Name %1 received from vCenter failed to resolve, empty IP address list obtained")
                              .arg(name));
            continue;
        }
        QString hostIp;
        if (selectHostAddress(addresses, hostIp) == 0)
            result.insert(name, hostIp);
    }
    return result;
}

QList<QHostAddress> CVcenterInterface::fromName(const QString& name, int boundMs)
{
    return lookUpHosts({name}, boundMs).value(name);
}

QHash<QString, QList<QHostAddress>> CVcenterInterface::lookUpHosts(const QStringList& names, int boundMs)
{
    // All names are looked up side by side, and the whole waits one bound: a slow resolver costs
    // a poll that bound once, not once per host. The look-ups run on threads the service's stop
    // (and this thread's end) walks away from, and the thread's events are served meanwhile.
    const QThread* self = QThread::currentThread();
    bool cut = false;
    const auto abortAsked = [self, &cut] {
        cut = CServiceStop::cutsHere() || (self && self->isInterruptionRequested());
        return cut;
    };
    const auto serve = [](int ms) { (void)CEventWait::until(ms, [] { return false; }); };
    const QHash<QString, HostLookup::Answer> answers = HostLookup::resolveAll(names, boundMs, abortAsked, serve);
    QHash<QString, QList<QHostAddress>> found;
    int unanswered = 0;
    for (auto it = answers.constBegin(); it != answers.constEnd(); ++it) {
        if (it->outcome == HostLookup::TIMED_OUT || it->outcome == HostLookup::CUT)
            ++unanswered;
        if (it->outcome != HostLookup::RESOLVED)
            continue;
        QList<QHostAddress> addresses;
        for (const QString& address : it->addresses)
            addresses << QHostAddress(address);
        found.insert(it.key(), addresses);
    }
    if (unanswered > 0 && cut)
        KYT_LOG_WARN(QStringLiteral("The service's stop cut the look-up of %1 host names").arg(unanswered));
    else if (unanswered > 0)
        KYT_LOG_ERROR(QStringLiteral("%1 host names did not resolve within %2 ms").arg(unanswered).arg(boundMs));
    return found;
}
