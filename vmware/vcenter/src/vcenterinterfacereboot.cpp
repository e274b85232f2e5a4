// Host reboots through vCenter and the uptime lookup, both for the node manager's thread. What
// they need of the tables is copied under the mutex, which is released before vCenter is asked:
// the caller's thread serves its events while it waits, and a reboot or uptime lookup reached
// from one of them must find the mutex free.
#include "vcenterinterface.h"

#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

#include "log.h"
#include "soapvmwareapi.h"
#include "vcenterrequest.h"

namespace {

// One host to reboot, as the cache had it.
struct RebootTarget {
    QString hostId;
    QString profileUuid;
};

} // namespace

RetCode CVcenterInterface::rebootHost(const QString& vCenterIp, const QString& hostId)
{
    return rebootHosts(vCenterIp, {hostId}).value(hostId, RC_FAILURE);
}

QHash<QString, RetCode> CVcenterInterface::rebootHosts(const QString& vCenterIp, const QStringList& hostIds,
                                                      const std::function<bool(const QString& hostId)>& beforeRequest)
{
    QHash<QString, RetCode> results;
    VcenterEntry vcenter;
    QList<RebootTarget> targets;
    {
        QMutexLocker locker(&m_mutex);
        const VcenterEntry* known = findVcenter(vCenterIp);
        if (!known || !known->usable) {
            KYT_LOG_ERROR(QStringLiteral("vCenter Interface does not exist for vCenter IP %1").arg(vCenterIp));
            for (const QString& id : hostIds)
                results.insert(id, RC_FAILURE);
            return results;
        }
        vcenter = *known;
        for (const QString& id : hostIds) {
            const auto cached = m_hostCache.constFind(id);
            if (cached == m_hostCache.constEnd()) {
                KYT_LOG_ERROR(QStringLiteral("HOST %1 is not managed by the vCenter %2.").arg(id, vcenter.address));
                results.insert(id, RC_FAILURE);
            } else if (cached->removed) {
                // A forced reboot is not sent on what an earlier poll knew of a host that vCenter
                // no longer lists.
                KYT_LOG_ERROR(QStringLiteral("HOST %1 is no longer listed by a vCenter; it is not rebooted").arg(id));
                results.insert(id, RC_FAILURE);
            } else if (cached->profileUuid.isEmpty()) {
                KYT_LOG_ERROR(QStringLiteral("HOST %1 has no hardware UUID to be found by; it is not rebooted").arg(id));
                results.insert(id, RC_FAILURE);
            } else if (std::none_of(targets.cbegin(), targets.cend(),
                                    [&id](const RebootTarget& target) { return target.hostId == id; })) {
                // Its result comes with its request; a host the walk does not reach gets none.
                targets.append(RebootTarget{id, cached->profileUuid});
            }
        }
    }
    if (targets.isEmpty())
        return results;
    (void)endAnsweredLogins();

    // One session for every host: a login, the reboots on the same connection, the logout.
    const auto session = std::make_shared<CVcenterRequest>(vcenter.address, vcenter.userName, vcenter.password,
                                                           QStringLiteral("VC_REBOOT_HOST"), VC_REBOOT_HOST);
    CVcenterRequest& request = *session;
    // A call vCenter took no connection for is told below, as what it means for the walk: no
    // host judged after a login, a host back to waiting after its own call.
    request.setNotTakenToldByCaller(true);
    if (!request.created()) {
        for (const RebootTarget& target : qAsConst(targets))
            results.insert(target.hostId, RC_VCENTER_CLIENT_ALLOCATION_FAILED);
        return results;
    }
    const RetCode login =
        request.run([](Napi& napi) { return napi.Login(); }, kLoginBoundMs, CVcenterRequest::KeepRunningAtBound);
    if (login != RC_OK && request.timedOut()) {
        // No answer is no refusal: vCenter was slow, took no connection, or the stop cut the
        // wait. No host of this walk was asked, so none is judged: each keeps waiting and is
        // asked at the next check, in a new session.
        if (request.cutByStop()) {
            // The stop waits for no peer, and the session key comes only with the answer: a
            // session vCenter opens for this login ends at vCenter's own expiry.
            KYT_LOG_WARN(QStringLiteral("The stop cut the login to vCenter %1 short; none of its %2 hosts is asked or "
                                        "judged in this session")
                             .arg(vcenter.address)
                             .arg(targets.size()));
            request.close();
            return results;
        }
        if (request.notTaken()) {
            // Nothing of the login reached vCenter: no session to log out later.
            const QString why = request.nameNotLookedUp()
                                    ? QStringLiteral("The name of vCenter %1 was not looked up for the login within the "
                                                     "connect limit")
                                    : QStringLiteral("vCenter %1 took no connection for the login");
            KYT_LOG_ERROR(why.arg(vcenter.address)
                          + QStringLiteral("; none of its %1 hosts is asked or judged in this session, each is asked "
                                           "at the next check")
                                .arg(targets.size()));
            request.close();
            return results;
        }
        KYT_LOG_ERROR(QStringLiteral("vCenter %1 did not answer the login within its bound; none of its %2 hosts is "
                                     "asked or judged in this session, each is asked at the next check")
                          .arg(vcenter.address)
                          .arg(targets.size()));
        // The login goes on: once vCenter answers it, the session it opened is logged out.
        QMutexLocker locker(&m_mutex);
        m_leftLogins.append(LeftLogin{session, QThread::currentThread(), vcenter.address});
        return results;
    }
    if (login != RC_OK) {
        for (const RebootTarget& target : qAsConst(targets))
            results.insert(target.hostId, login);
        request.close();
        return results;
    }
    // Each host's command record. It lives until the connection is closed below: a command cut
    // on an interrupted thread may still be running after its wait, and its completion writes the
    // record back until the close detaches it.
    vmwCommonDataRecord record;
    for (const RebootTarget& target : qAsConst(targets)) {
        if (request.timedOut()) {
            // vCenter stopped answering, or the stop cut the session: the hosts left are not
            // tried on this session, so the caller is not held up once per host. They were not
            // asked and get no result: the caller asks for them again in a session of their own.
            if (request.cutByStop()) {
                KYT_LOG_WARN(QStringLiteral("HOST %1 is not asked in this session: the stop cut the session with "
                                            "vCenter %2")
                                 .arg(target.hostId, vcenter.address));
                continue;
            }
            KYT_LOG_ERROR(QStringLiteral("HOST %1 is not asked in this session: vCenter %2 stopped answering")
                              .arg(target.hostId, vcenter.address));
            continue;
        }
        if (beforeRequest && !beforeRequest(target.hostId)) {
            KYT_LOG_INFO(QStringLiteral("HOST %1 is not rebooted: its request was held back").arg(target.hostId));
            results.insert(target.hostId, RC_FAILURE);
            continue;
        }
        // The host is found by its hardware UUID, and only under the name the cache knows it
        // by: an address learnt from DNS at an earlier poll may by now belong to another host.
        record = vmwCommonDataRecord();
        record.command = VC_REBOOT_HOST;
        record.hostUuid = target.profileUuid.toStdString();
        record.hostName = target.hostId.toStdString();
        // Read through a copy of its own: a command still running writes the record back.
        const std::shared_ptr<std::atomic<bool>> rebootCallBegun = record.rebootCallBegun;
        KYT_LOG_INFO(QStringLiteral("Calling rebootHost NAPI function to execute command %1(VC_REBOOT_HOST) for HOST %2")
                         .arg(int(VC_REBOOT_HOST))
                         .arg(target.hostId));
        const RetCode result =
            request.run([&record](Napi& napi) { return napi.SendRawData(static_cast<void*>(&record)); }, kRebootBoundMs);
        if (request.timedOut() && request.cutByStop()) {
            // The service's stop cut the wait, not vCenter. Cut while the host was still being
            // found (its connection, finding it, reading its name), the command never began its
            // reboot call, and now never will (the command was cancelled before this look):
            // nothing of the reboot reached vCenter, and the caller puts the host back to
            // waiting, to be asked after the next start.
            if (!rebootCallBegun->load()) {
                KYT_LOG_WARN(QStringLiteral("HOST %1: the stop cut its reboot request before its reboot call began; "
                                            "nothing of the reboot reached vCenter %2, and it is asked after the next "
                                            "start")
                                 .arg(target.hostId, vcenter.address));
                results.insert(target.hostId, RC_VCENTER_NOT_TAKEN);
                continue;
            }
            // Cut in the reboot call itself, the request may have reached vCenter. The host is
            // given no result, so it stays in Activating as stored before its request left, in
            // doubt as after a kill, and is watched for its reboot after the next start; it is
            // never asked again, and not stored as refused for a refusal nobody gave.
            KYT_LOG_WARN(QStringLiteral("HOST %1: the stop cut its reboot request short; it may have reached vCenter %2 "
                                        "and stays in Activating")
                             .arg(target.hostId, vcenter.address));
            continue;
        }
        if (request.notTaken()) {
            // vCenter took no connection for one of its calls (finding the host, reading its
            // name, or the reboot itself): nothing of the reboot reached it. No answer and no
            // refusal: the caller puts the host back to waiting and asks at the next check.
            const QString why = request.nameNotLookedUp()
                                    ? QStringLiteral("HOST %1: the name of vCenter %2 was not looked up for its reboot "
                                                     "request within the connect limit")
                                    : QStringLiteral("HOST %1: vCenter %2 took no connection for its reboot request");
            KYT_LOG_WARN(why.arg(target.hostId, vcenter.address)
                         + QStringLiteral("; the request never left and is asked again at the next check"));
            results.insert(target.hostId, RC_VCENTER_NOT_TAKEN);
            continue;
        }
        results.insert(target.hostId, result);
        if (result == RC_OK)
            KYT_LOG_INFO(QStringLiteral("vCenter %1 accepted the reboot of HOST %2").arg(vcenter.address, target.hostId));
    }
    request.close();
    return results;
}

int CVcenterInterface::endAnsweredLogins(bool cancelUnanswered)
{
    QList<LeftLogin> answered;
    int kept = 0;
    {
        QMutexLocker locker(&m_mutex);
        for (auto it = m_leftLogins.begin(); it != m_leftLogins.end();) {
            if (it->thread == QThread::currentThread() && (cancelUnanswered || it->request->leftCommandEnded())) {
                answered.append(*it);
                it = m_leftLogins.erase(it);
            } else {
                ++it;
            }
        }
        kept = m_leftLogins.size();
    }
    // Closed outside the lock: the logout waits for vCenter.
    for (const LeftLogin& left : qAsConst(answered)) {
        if (!left.request->leftCommandEnded())
            // Its session key would come only with the answer: a session vCenter opens for it
            // ends at vCenter's own expiry of idle sessions.
            KYT_LOG_WARN(QStringLiteral("A reboot login to vCenter %1 given up at its bound is still unanswered as the "
                                        "service stops; it is cancelled")
                             .arg(left.address));
        else if (left.request->leftCommandSucceeded())
            KYT_LOG_INFO(QStringLiteral("vCenter %1 answered a reboot login given up at its bound; its session is "
                                        "logged out")
                             .arg(left.address));
        else
            KYT_LOG_INFO(QStringLiteral("vCenter %1 answered a reboot login given up at its bound with a failure; no "
                                        "session is left open")
                             .arg(left.address));
        left.request->close();
    }
    return kept;
}

int CVcenterInterface::answeredLeftLogins() const
{
    QMutexLocker locker(&m_mutex);
    return int(std::count_if(m_leftLogins.cbegin(), m_leftLogins.cend(),
                             [](const LeftLogin& left) { return left.request->leftCommandEnded(); }));
}

int CVcenterInterface::getUpTimeForHostIP(const QString& hostId, QString& upTime)
{
    qint64 collectedAtMs = 0;
    return getUpTimeForHostIP(hostId, upTime, collectedAtMs);
}

int CVcenterInterface::getUpTimeForHostIP(const QString& hostId, QString& upTime, qint64& collectedAtMs)
{
    QMutexLocker locker(&m_mutex);
    const auto cached = m_hostCache.constFind(hostId);
    if (cached == m_hostCache.constEnd())
        return 1;
    upTime = cached->upTime;
    collectedAtMs = cached->upTimeCollectedMs;
    return 0;
}
