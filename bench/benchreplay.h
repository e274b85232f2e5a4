#ifndef KYTESXI_BENCHREPLAY_H
#define KYTESXI_BENCHREPLAY_H

// What the benchmarks set the service's figures beside: the requests a run made, as the loopback
// fakes logged them, replayed with bare libcurl (one new connection each, one kept-alive handle,
// or connections opened exactly where the service opened them; one peer after another or several
// peers at once, as the service's probes run), and the process's own CPU time and peak memory.
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakehttpserver.h"
#include "faketls.h"
#include "global.h"
#include "logger.h"

namespace benchreplay {

struct Replayed {
    QByteArray url;
    QByteArray method;
    QList<QByteArray> headers;
    QByteArray body;
    // The service sent it on a connection it had just opened (the first request of each of the
    // fake's connections).
    bool newConnection = false;
};

// Appends the logged requests of one fake, addressed as `address`:`port` over `scheme`, with the
// headers that shape the answer (sessions, tokens, content type, SOAP action and cookie).
// `lastConnection` is the fake's connection that the request before these came on (-1: none), and
// leaves as that of the last one: a log read in slices marks a new connection only where the
// service opened one.
inline void record(const QList<CFakeHttpRequest>& requests, const QString& address, quint16 port,
                   std::vector<Replayed>& sequence, int& lastConnection, const QString& scheme = QStringLiteral("https"))
{
    for (const CFakeHttpRequest& request : requests) {
        Replayed one;
        one.newConnection = request.connection != lastConnection;
        lastConnection = request.connection;
        one.url = QStringLiteral("%1://%2:%3").arg(scheme, address).arg(port).toLatin1() + request.target;
        one.method = request.method;
        for (const auto& header : request.headers) {
            const QByteArray name = header.first.toLower();
            if (name == "x-auth-token" || name == "content-type" || name == "auth" || name == "x-api-version"
                || name == "x-wvlm-ris-provider-id" || name == "soapaction" || name == "cookie")
                one.headers.append(header.first + ": " + header.second);
        }
        one.body = request.body;
        sequence.push_back(one);
    }
}

inline void record(const QList<CFakeHttpRequest>& requests, const QString& address, quint16 port,
                   std::vector<Replayed>& sequence, const QString& scheme = QStringLiteral("https"))
{
    int lastConnection = -1;
    record(requests, address, port, sequence, lastConnection, scheme);
}

inline size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// One new connection per request, HTTP/1.1, the given CA bundle, no proxy; the summed time in
// ms, or -1 when a request failed (also on a 5xx answer when `serverErrorFails`: a replay whose
// sessions are still live must be answered as the run was). The CA bundle is parsed once into a
// store every handshake shares, as the service does with its trust: parsing it per handshake
// costs more than the request.
inline CURLcode shareStore(CURL*, void* sslContext, void* store)
{
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// How a replay connects: a new connection for every request, as the service's clients do; one
// handle that keeps its connections open and reuses them while the server allows it (HTTP/1.1
// keep-alive; a server that answers "Connection: close" makes it connect again); or that handle
// opening a new connection exactly where the service did (one per processor, say, where two
// processors share one fake), so both pay the same handshakes.
enum class Connections { FreshEach, Reuse, AsRecorded };

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The CA bundle parsed once; null when it cannot be read.
inline Store loadStore(const QByteArray& caFile)
{
    Store store(X509_STORE_new(), &X509_STORE_free);
    if (store && X509_STORE_load_file(store.get(), caFile.constData()) != 1)
        store.reset();
    return store;
}

// TLS sessions kept per peer for as long as the object lives, across handles and rounds, as the
// service keeps them (one share per trust set and peer): a replay that made a full handshake on
// every new connection while the service resumed its sessions would flatter the service. A
// handle's own session cache holds only a few peers, so each peer gets a share of its own.
// Handles on several threads may use it at once.
class SessionShares
{
public:
    SessionShares() = default;
    SessionShares(const SessionShares&) = delete;
    SessionShares& operator=(const SessionShares&) = delete;
    ~SessionShares()
    {
        for (auto& peer : m_shares)
            curl_share_cleanup(peer.second->handle);
    }

    // The share of the peer ("host:port") that `url` names, made on first use; null when none
    // could be made.
    CURLSH* forUrl(const QByteArray& url)
    {
        const int hostStart = url.indexOf("://");
        const int pathStart = hostStart < 0 ? -1 : url.indexOf('/', hostStart + 3);
        const std::string peer = (hostStart < 0 ? url : url.mid(hostStart + 3, pathStart - hostStart - 3)).toStdString();
        std::lock_guard<std::mutex> lock(m_mutex);
        auto known = m_shares.find(peer);
        if (known != m_shares.end())
            return known->second->handle;
        std::unique_ptr<Share> share(new Share);
        share->handle = curl_share_init();
        if (!share->handle)
            return nullptr;
        curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &SessionShares::lock);
        curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &SessionShares::unlock);
        curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get());
        curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        CURLSH* handle = share->handle;
        m_shares.emplace(peer, std::move(share));
        return handle;
    }

private:
    struct Share {
        CURLSH* handle = nullptr;
        std::mutex locks[CURL_LOCK_DATA_LAST];
    };

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* share)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<Share*>(share)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* share)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<Share*>(share)->locks[data].unlock();
    }

    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Share>> m_shares;
};

// One libcurl handle that keeps its open connections and TLS sessions from one request to the
// next, as long as it lives: a peer's requests replayed in slices go on the connection they left.
class KeptHandle
{
public:
    KeptHandle() : m_handle(curl_easy_init(), &curl_easy_cleanup) {}

    // Sends one request; false when it failed (also on a 5xx answer when `serverErrorFails`).
    // The connections it opened are added to `opened`. With `sessions`, the request's new
    // connection resumes the TLS session of its peer kept there, and leaves its own there.
    bool perform(const Replayed& request, X509_STORE* store, bool serverErrorFails, Connections connections,
                 long& opened, SessionShares* sessions = nullptr)
    {
        CURL* curl = m_handle.get();
        if (!curl)
            return false;
        // A reset keeps the handle's open connections and TLS sessions (and its share); only the
        // options go.
        curl_easy_reset(curl);
        if (sessions) {
            CURLSH* share = sessions->forUrl(request.url);
            if (share != m_share) {
                curl_easy_setopt(curl, CURLOPT_SHARE, share);
                m_share = share;
            }
        }
        curl_slist* headers = nullptr;
        for (const QByteArray& header : request.headers)
            headers = curl_slist_append(headers, header.constData());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_URL, request.url.constData());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());
        if (request.method != "GET") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &shareStore);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        if (connections == Connections::FreshEach) {
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        } else if (connections == Connections::AsRecorded && request.newConnection) {
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        long newConnections = 0;
        if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections) == CURLE_OK)
            opened += newConnections;
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        if (code != CURLE_OK || (serverErrorFails && status >= 500)) {
            std::fprintf(stderr, "bare %s %s failed: curl %d, HTTP %ld\n", request.method.constData(),
                         request.url.constData(), int(code), status);
            return false;
        }
        return true;
    }

private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> m_handle;
    CURLSH* m_share = nullptr; // not owned: the share the handle is in (SessionShares')
};

// `connectionsMade`, when given, receives the number of connections the replay opened; `cpu`
// the CPU time in ms that the calling thread spent on the timed requests (the CA bundle is
// parsed before the clock starts); `sessions`, when given, the TLS sessions the replay resumes
// and keeps (see SessionShares), else it starts without any.
inline double replayMs(const std::vector<Replayed>& sequence, const QByteArray& caFile, bool serverErrorFails,
                       Connections connections, long* connectionsMade = nullptr, double* cpu = nullptr,
                       SessionShares* sessions = nullptr)
{
    const Store store = loadStore(caFile);
    if (!store)
        return -1;
    KeptHandle handle;
    long opened = 0;
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    QElapsedTimer clock;
    clock.start();
    for (const Replayed& request : sequence) {
        if (!handle.perform(request, store.get(), serverErrorFails, connections, opened, sessions))
            return -1;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (cpu) {
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        *cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e3
               + (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec)
                     / 1e3;
    }
    if (connectionsMade)
        *connectionsMade = opened;
    return ms;
}

// The requests of one peer, replayed in their order on a handle that the caller keeps (so that a
// later job to the same peer finds its connections).
struct ReplayJob {
    const std::vector<Replayed>* sequence = nullptr; // not owned
    KeptHandle* handle = nullptr;                    // not owned
};

// The jobs replayed side by side on up to `parallel` threads, each taking the next job when it
// is done with one: the service probes several processors at once and keeps each one's
// connection, and a reference that went one request after another on new connections would
// flatter it. The wall time in ms from the first request to the last answer, or -1 when a request
// failed; `connectionsMade`, when given, receives the connections opened.
inline double replayParallelMs(const std::vector<ReplayJob>& jobs, X509_STORE* store, int parallel,
                               Connections connections, bool serverErrorFails = false,
                               long* connectionsMade = nullptr)
{
    std::atomic<size_t> next{0};
    std::atomic<long> opened{0};
    std::atomic<bool> failed{false};
    const auto lane = [&] {
        long mine = 0;
        for (size_t i = next++; i < jobs.size() && !failed; i = next++) {
            for (const Replayed& request : *jobs[i].sequence) {
                if (!jobs[i].handle->perform(request, store, serverErrorFails, connections, mine)) {
                    failed = true;
                    break;
                }
            }
        }
        opened += mine;
    };
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> lanes;
    for (size_t i = 0; i < jobs.size() && int(i) < parallel; ++i)
        lanes.emplace_back(lane);
    for (std::thread& running : lanes)
        running.join();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (connectionsMade)
        *connectionsMade = opened;
    return failed ? -1 : ms;
}

inline double replayMs(const std::vector<Replayed>& sequence, const QByteArray& caFile, bool serverErrorFails = false)
{
    return replayMs(sequence, caFile, serverErrorFails, Connections::FreshEach);
}

// libcurl's own CA bundle with the fakes' CA added: the trust of the service in one file.
inline QByteArray serviceTrustBundle(const QString& folder, const QString& caFile)
{
    CURL* curl = curl_easy_init();
    char* systemBundle = nullptr;
    if (!curl || curl_easy_getinfo(curl, CURLINFO_CAINFO, &systemBundle) != CURLE_OK || !systemBundle) {
        if (curl)
            curl_easy_cleanup(curl);
        return QByteArray();
    }
    QFile system(QFile::decodeName(systemBundle));
    curl_easy_cleanup(curl);
    QFile extra(caFile);
    QFile bundle(folder + QStringLiteral("/trust.pem"));
    if (!system.open(QIODevice::ReadOnly) || !extra.open(QIODevice::ReadOnly) || !bundle.open(QIODevice::WriteOnly))
        return QByteArray();
    bundle.write(system.readAll() + '\n' + extra.readAll());
    return QFile::encodeName(bundle.fileName());
}

// CPU time (user and system) of RUSAGE_SELF or RUSAGE_THREAD, in ms.
inline double cpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

inline long peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Before the application exists: the service runs under `rootPath`, trusts the fakes' own CA,
// at real time and through no proxy. False (said on stderr) when no test certificate exists.
inline bool isolateOnLoopback(const QString& rootPath)
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "KYTESXI_TLS_INSECURE", "KYTESXI_TIME_SCALE"})
        qunsetenv(name);
    qputenv("KYTESXI_ROOT", QFile::encodeName(rootPath));
    const CFakeTlsFiles& tls = CFakeTls::files();
    if (!tls.valid) {
        std::fprintf(stderr, "no test certificate: %s\n", qPrintable(tls.error));
        return false;
    }
    qputenv("KYTESXI_CA_FILE", QFile::encodeName(tls.caCertificate));
    return true;
}

// The service's log under `rootPath`, written as the service writes it: every request adds lines.
inline void startServiceLog(const QString& rootPath)
{
    CGlobal::g_engineTmpDir = QDir(rootPath);
    CGlobal::g_gLogFilepath = QDir(rootPath).filePath(QStringLiteral("kytesxi_service.log"));
    CGlobal::gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_LINE);
    CGlobal::gp_logger->initialize();
    CGlobal::gp_logger->registerLogFile(CGlobal::g_gLogFilepath, QStringLiteral("KYT ESXi Log"));
}

} // namespace benchreplay

#endif
