// Download throughput of the network client library against the curl command: both fetch the
// same generated body from the loopback fake (served on its own thread) into a temporary
// folder, in alternating rounds; the best round of each counts.
//
//   bench_napidownload [size in MiB, default 1024] [rounds, default 2]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include "fakehttpserver.h"
#include "napi.h"

namespace {

const int DOWNLOAD_LIMIT_MS = 600000;

void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
}

// Seconds for one download through a fresh facade, or a negative value on failure.
double downloadWithNapi(const CFakeHttpServer& server, const QString& url, const QString& target, qint64 size)
{
    Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), int(server.port()), QString(), QString());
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

double downloadWithCurl(const QString& url, const QString& target, qint64 size)
{
    QProcess curl;
    QElapsedTimer elapsed;
    elapsed.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--show-error"),
                                        QStringLiteral("--fail"), QStringLiteral("--http1.1"),
                                        QStringLiteral("--noproxy"), QStringLiteral("*"), QStringLiteral("--output"),
                                        target, url});
    if (!curl.waitForFinished(DOWNLOAD_LIMIT_MS) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return -1;
    }
    const double seconds = double(elapsed.nsecsElapsed()) / 1e9;
    return QFile(target).size() == size ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    clearProxyEnvironment();
    if (Napi::startUp() != 0) {
        std::fprintf(stderr, "Napi::startUp failed\n");
        return 1;
    }
    const QStringList args = app.arguments();
    const qint64 mebibytes = args.size() > 1 ? args.at(1).toLongLong() : 1024;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 2;
    const qint64 size = mebibytes * 1024 * 1024;

    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    if (!server.listen()) {
        std::fprintf(stderr, "fake server did not start\n");
        return 1;
    }
    server.answer("GET", QStringLiteral("/big.bin"), CFakeHttpResponse::stream(size));
    const QString url = server.url(QStringLiteral("/big.bin"));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    double bestNapi = 0;
    double bestCurl = 0;
    for (int round = 0; round < rounds; ++round) {
        const QString napiTarget = dir.filePath(QStringLiteral("napi.bin"));
        const QString curlTarget = dir.filePath(QStringLiteral("curl.bin"));
        const double napiSeconds = downloadWithNapi(server, url, napiTarget, size);
        QFile::remove(napiTarget);
        const double curlSeconds = downloadWithCurl(url, curlTarget, size);
        QFile::remove(curlTarget);
        if (napiSeconds <= 0 || curlSeconds <= 0) {
            std::fprintf(stderr, "round %d failed\n", round + 1);
            return 1;
        }
        const double napiRate = double(size) / napiSeconds / 1e6;
        const double curlRate = double(size) / curlSeconds / 1e6;
        std::printf("round %d: Napi %.1f MB/s (%.2f s), curl %.1f MB/s (%.2f s)\n", round + 1, napiRate, napiSeconds,
                    curlRate, curlSeconds);
        bestNapi = qMax(bestNapi, napiRate);
        bestCurl = qMax(bestCurl, curlRate);
    }
    std::printf("download of %lld MiB: Napi %.1f MB/s, curl %.1f MB/s, ratio %.0f%% (target >= 80%%)\n",
                static_cast<long long>(mebibytes), bestNapi, bestCurl, 100.0 * bestNapi / bestCurl);
    Napi::shutdown();
    return 0;
}
