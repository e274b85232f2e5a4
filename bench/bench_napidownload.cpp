// Download throughput of the network client library against the curl command: both fetch the
// same generated body from the loopback fake (served on its own thread) into a temporary
// folder, in alternating rounds; the best round of each counts.
//
//   bench_napidownload [size in MiB, default 1024] [rounds, default 2] [--https] [--parallel N]
//
// --https serves the body over TLS with the test certificate, and both sides verify the peer
// against the same trust: the system store and the fakes' CA (the client through
// KYTESXI_CA_FILE, curl through one bundle that holds both).
// --parallel N fetches N files of that size at once (default 1): N facades, each on a thread of
// its own, against N curl processes side by side, the same concurrency on as many threads. The
// rate printed is the sum over the N files.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "benchreplay.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "napi.h"

namespace {

const int DOWNLOAD_LIMIT_MS = 600000;

void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "KYTESXI_TLS_INSECURE"})
        qunsetenv(name);
}

// Seconds for one download through a fresh facade, or a negative value on failure.
double downloadWithNapi(Napi::ConnectionTypes type, quint16 port, const QString& url, const QString& target,
                        qint64 size)
{
    Napi napi(type, QStringLiteral("127.0.0.1"), int(port), QString(), QString());
    if (napi.Login() != Napi::NAPI_NO_ERROR)
        return -1;
    QElapsedTimer limit;
    limit.start();
    Napi::NapiStatusStruct status = napi.GetCurrentStatus();
    while (!status.completed && limit.elapsed() < 10000)
        status = napi.GetCurrentStatus();
    if (!status.completed || status.code != CE_SUCCESS)
        return -1;

    QByteArray buffer;
    QElapsedTimer elapsed;
    elapsed.start();
    if (napi.GetFile(url, target, &buffer, QStringLiteral("no_token_id")) != Napi::NAPI_NO_ERROR)
        return -1;
    status = napi.GetCurrentStatus();
    while (!status.completed && elapsed.elapsed() < DOWNLOAD_LIMIT_MS)
        status = napi.GetCurrentStatus();
    const double seconds = double(elapsed.nsecsElapsed()) / 1e9;
    if (!status.completed || status.code != CE_SUCCESS) {
        std::fprintf(stderr, "Napi download failed: code %d %s\n", int(status.code), buffer.constData());
        return -1;
    }
    napi.Close();
    status = napi.GetCurrentStatus();
    while (!status.completed && limit.elapsed() < DOWNLOAD_LIMIT_MS)
        status = napi.GetCurrentStatus();
    return QFile(target).size() == size ? seconds : -1;
}

// The N downloads at once, each through its own facade on its own thread; seconds until the
// last one ends, or a negative value when one failed.
double downloadAllWithNapi(Napi::ConnectionTypes type, quint16 port, const QStringList& urls,
                           const QStringList& targets, qint64 size)
{
    if (urls.size() == 1)
        return downloadWithNapi(type, port, urls.first(), targets.first(), size);
    std::atomic<int> failed{0};
    std::vector<std::unique_ptr<QThread>> threads;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < urls.size(); ++i) {
        const QString url = urls.at(i);
        const QString target = targets.at(i);
        threads.emplace_back(QThread::create([type, port, url, target, size, &failed] {
            if (downloadWithNapi(type, port, url, target, size) < 0)
                ++failed;
        }));
        threads.back()->start();
    }
    for (const auto& thread : threads) {
        if (!thread->wait(DOWNLOAD_LIMIT_MS + 30000)) {
            // A thread still running holds references into this frame: nothing can go on.
            std::fprintf(stderr, "a download thread did not end\n");
            std::abort();
        }
    }
    return failed == 0 ? double(elapsed.nsecsElapsed()) / 1e9 : -1;
}

// The N downloads at once, one curl process each; seconds until the last one ends, or a
// negative value when one failed.
double downloadAllWithCurl(const QStringList& urls, const QStringList& targets, qint64 size, const QByteArray& caFile)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < urls.size(); ++i) {
        QStringList args{QStringLiteral("--silent"),  QStringLiteral("--show-error"), QStringLiteral("--fail"),
                         QStringLiteral("--http1.1"), QStringLiteral("--noproxy"),    QStringLiteral("*")};
        if (!caFile.isEmpty())
            args << QStringLiteral("--cacert") << QFile::decodeName(caFile);
        args << QStringLiteral("--output") << targets.at(i) << urls.at(i);
        processes.emplace_back(new QProcess());
        processes.back()->start(QStringLiteral("curl"), args);
    }
    bool good = true;
    for (const auto& curl : processes) {
        if (!curl->waitForFinished(DOWNLOAD_LIMIT_MS) || curl->exitStatus() != QProcess::NormalExit
            || curl->exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl->readAllStandardError().constData());
            good = false;
        }
    }
    const double seconds = double(elapsed.nsecsElapsed()) / 1e9;
    for (const QString& target : targets)
        good = good && QFile(target).size() == size;
    return good ? seconds : -1;
}

void removeAll(const QStringList& files)
{
    for (const QString& file : files)
        QFile::remove(file);
}

int usage()
{
    std::fprintf(stderr, "usage: bench_napidownload [MiB] [rounds] [--https] [--parallel N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    clearProxyEnvironment();
    const QStringList args = app.arguments();
    bool https = false;
    int parallel = 1;
    QStringList positional;
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--https")) {
            https = true;
        } else if (args.at(i) == QLatin1String("--parallel") && i + 1 < args.size()) {
            parallel = args.at(++i).toInt();
            if (parallel < 1)
                return usage();
        } else if (args.at(i).startsWith(QLatin1String("--"))) {
            return usage();
        } else {
            positional << args.at(i);
        }
    }
    const qint64 mebibytes = positional.size() > 0 ? positional.at(0).toLongLong() : 1024;
    const int rounds = positional.size() > 1 ? positional.at(1).toInt() : 2;
    if (mebibytes <= 0 || rounds <= 0)
        return usage();
    const qint64 size = mebibytes * 1024 * 1024;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    QByteArray curlTrust;
    if (https) {
        const CFakeTlsFiles& tls = CFakeTls::files();
        if (!tls.valid || !server.setTls(tls)) {
            std::fprintf(stderr, "no test certificate: %s\n", qPrintable(tls.error));
            return 1;
        }
        // The client trusts the system store and the fakes' CA; curl is handed both in one file.
        qputenv("KYTESXI_CA_FILE", QFile::encodeName(tls.caCertificate));
        curl_global_init(CURL_GLOBAL_DEFAULT);
        curlTrust = benchreplay::serviceTrustBundle(dir.path(), tls.caCertificate);
        curl_global_cleanup();
        if (curlTrust.isEmpty()) {
            std::fprintf(stderr, "libcurl's CA bundle could not be combined with the fakes' CA\n");
            return 1;
        }
    }
    if (Napi::startUp() != 0) {
        std::fprintf(stderr, "Napi::startUp failed\n");
        return 1;
    }
    if (!server.listen()) {
        std::fprintf(stderr, "fake server did not start\n");
        return 1;
    }
    server.answer("GET", QStringLiteral("/big*"), CFakeHttpResponse::stream(size));
    const Napi::ConnectionTypes type = https ? Napi::HTTPS : Napi::HTTP;
    // One file keeps the name it always had; more are numbered.
    QStringList urls;
    QStringList napiTargets;
    QStringList curlTargets;
    for (int i = 0; i < parallel; ++i) {
        const QString name = parallel == 1 ? QStringLiteral("big") : QStringLiteral("big%1").arg(i);
        urls << server.url(QStringLiteral("/%1.bin").arg(name));
        napiTargets << dir.filePath(QStringLiteral("napi-%1.bin").arg(name));
        curlTargets << dir.filePath(QStringLiteral("curl-%1.bin").arg(name));
    }

    const qint64 total = size * parallel;
    double bestNapi = 0;
    double bestCurl = 0;
    for (int round = 0; round < rounds; ++round) {
        const double napiSeconds = downloadAllWithNapi(type, server.port(), urls, napiTargets, size);
        removeAll(napiTargets);
        const double curlSeconds = downloadAllWithCurl(urls, curlTargets, size, curlTrust);
        removeAll(curlTargets);
        if (napiSeconds <= 0 || curlSeconds <= 0) {
            std::fprintf(stderr, "round %d failed\n", round + 1);
            return 1;
        }
        const double napiRate = double(total) / napiSeconds / 1e6;
        const double curlRate = double(total) / curlSeconds / 1e6;
        std::printf("round %d: Napi %.1f MB/s (%.2f s), curl %.1f MB/s (%.2f s)\n", round + 1, napiRate, napiSeconds,
                    curlRate, curlSeconds);
        bestNapi = qMax(bestNapi, napiRate);
        bestCurl = qMax(bestCurl, curlRate);
    }
    const QString what = parallel == 1 ? QStringLiteral("download of %1 MiB").arg(mebibytes)
                                       : QStringLiteral("%1 downloads of %2 MiB at once").arg(parallel).arg(mebibytes);
    std::printf("%s over %s: Napi %.1f MB/s, curl %.1f MB/s, ratio %.0f%% (target >= 80%%)\n", qPrintable(what),
                https ? "HTTPS (verified)" : "HTTP", bestNapi, bestCurl, 100.0 * bestNapi / bestCurl);
    Napi::shutdown();
    return 0;
}
