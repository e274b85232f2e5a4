#include "curlsessionshare.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>

#include "napilog.h"

namespace {

std::atomic<int> g_sharesMade{0};

// One share and a lock for each kind of data libcurl keeps in it.
struct Share {
    CURLSH* handle = nullptr;
    QMutex locks[CURL_LOCK_DATA_LAST];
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
    return share;
}

} // namespace

CURLSH* CurlSessionShare::forTrust(const QByteArray& trustKey)
{
    static QMutex mutex;
    // Never freed, not even by the exit's destructors: handles of any thread may hold a share
    // until the very end of the process. Held through a pointer, so the shares stay reachable.
    static QHash<QByteArray, Share*>* const sharesByTrust = new QHash<QByteArray, Share*>();
    QHash<QByteArray, Share*>& shares = *sharesByTrust;
    QMutexLocker locker(&mutex);
    if (Share* known = shares.value(trustKey, nullptr))
        return known->handle;
    if (shares.size() >= kMaxShares)
        return nullptr;
    Share* share = makeShare();
    if (!share) {
        NAPI_LOG_WARN(QStringLiteral("TLS session share could not be made; connections make full handshakes"));
        return nullptr;
    }
    shares.insert(trustKey, share);
    return share->handle;
}

int CurlSessionShare::sharesMade()
{
    return g_sharesMade.load();
}
