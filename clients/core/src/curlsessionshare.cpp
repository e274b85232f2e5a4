#include "curlsessionshare.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>

#include "napienv.h"
#include "napilog.h"

namespace {

std::atomic<int> g_sharesMade{0};
std::atomic<qint64> g_reuseBoundForTestMs{0};

// One share and a lock for each kind of data libcurl keeps in it.
struct Share {
    CURLSH* handle = nullptr;
    QMutex locks[CURL_LOCK_DATA_LAST];
    QElapsedTimer age; // since the share was made
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<Share*>(user)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user)
{
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<Share*>(user)->locks[data].unlock();
}

Share* makeShare()
{
    Share* share = new Share;
    share->handle = curl_share_init();
    // TLS sessions only, never connections: the service's stop reaches a transfer through the
    // sockets its own client opened, so a connection must never pass from one client to another.
    const bool ready = share->handle
        && curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &lockShare) == CURLSHE_OK
        && curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &unlockShare) == CURLSHE_OK
        && curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share) == CURLSHE_OK
        && curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ready) {
        if (share->handle)
            curl_share_cleanup(share->handle);
        delete share;
        return nullptr;
    }
    ++g_sharesMade;
    share->age.start();
    return share;
}

qint64 reuseBoundMs()
{
    const qint64 forTest = g_reuseBoundForTestMs.load();
    if (forTest > 0)
        return forTest;
    return qint64(NapiEnv::scaledSeconds(CurlSessionShare::kSessionReuseBoundMs / 1000)) * 1000;
}

// Frees the replaced shares that no handle holds any more (libcurl refuses the others).
void freeIdleRetired(QList<Share*>& retired)
{
    for (int i = retired.size() - 1; i >= 0; --i) {
        if (curl_share_cleanup(retired.at(i)->handle) == CURLSHE_OK)
            delete retired.takeAt(i);
    }
}

// How often the shares are swept: the replaced ones freed, the ones that served their time
// retired. Not at every transfer: a fleet's peers make thousands of shares.
constexpr qint64 kSweepIntervalMs = 1000;

} // namespace

CURLSH* CurlSessionShare::forTrust(const QByteArray& trustKey, const QByteArray& peer)
{
    static QMutex mutex;
    // Never freed by the exit's destructors: handles of any thread may hold a share until the
    // very end of the process. Held through pointers, so the shares stay reachable.
    static QHash<QByteArray, QHash<QByteArray, Share*>>* const sharesByTrust =
        new QHash<QByteArray, QHash<QByteArray, Share*>>();
    static QList<Share*>* const retiredShares = new QList<Share*>();
    static QElapsedTimer* const sweepClock = new QElapsedTimer();
    QHash<QByteArray, QHash<QByteArray, Share*>>& trustSets = *sharesByTrust;
    QMutexLocker locker(&mutex);
    const qint64 boundMs = reuseBoundMs();
    if (!sweepClock->isValid() || sweepClock->elapsed() >= kSweepIntervalMs) {
        sweepClock->start();
        for (auto set = trustSets.begin(); set != trustSets.end(); ++set) {
            for (auto it = set->begin(); it != set->end();) {
                if (it.value()->age.elapsed() >= boundMs) {
                    retiredShares->append(it.value());
                    it = set->erase(it);
                } else {
                    ++it;
                }
            }
        }
        freeIdleRetired(*retiredShares);
    }
    auto set = trustSets.find(trustKey);
    if (set == trustSets.end()) {
        if (trustSets.size() >= kMaxShares)
            return nullptr;
        set = trustSets.insert(trustKey, QHash<QByteArray, Share*>());
    }
    if (Share* known = set->value(peer, nullptr)) {
        if (known->age.elapsed() < boundMs)
            return known->handle;
        // Served its time: the handles that hold it keep it until their next transfer.
        set->remove(peer);
        retiredShares->append(known);
    }
    if (set->size() >= kMaxPeersPerTrust)
        return nullptr;
    Share* share = makeShare();
    if (!share) {
        NAPI_LOG_WARN(QStringLiteral("TLS session share could not be made; connections make full handshakes"));
        return nullptr;
    }
    set->insert(peer, share);
    return share->handle;
}

void CurlSessionShare::setReuseBoundForTest(qint64 ms)
{
    g_reuseBoundForTestMs = ms;
}

int CurlSessionShare::sharesMade()
{
    return g_sharesMade.load();
}
