// Figures of the downloads subsystem, each beside a reference tool run in the same process on
// the same data, in alternating rounds; the best round of each counts.
//
//   bench_downloads verify [MiB, default 1024] [rounds, default 3]
//       the engine file check (signature and in-process SHA-512 of the covered files) against
//       "openssl dgst -sha512" of the same files
//   bench_downloads download [rounds, default 3]
//       25 small files, then 5 files of 200 MB, through the parallel downloader (five workers,
//       each on a thread of its own) against as many curl processes side by side, each fetching
//       every fifth file in turn (five transfers on five threads, as the workers are), on the
//       same URLs from the loopback fake: the ratio against them is the one that counts. Shown
//       apart, for comparison only, one "curl --parallel --parallel-max 5" process: five
//       transfers on one thread, which a downloader with five threads outruns on large files.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "eventwait.h"
#include "fakehttpserver.h"
#include "fakesignedhashlist.h"
#include "filesdownloader.h"
#include "securityutilitylinux.h"

namespace {

const int kRunLimitMs = 30 * 60 * 1000;

void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
}

double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// ---- verification ----

// Writes the covered engine files, `total` bytes between them, with generated content.
bool writeLargeEngine(const QString& folder, qint64 total)
{
    const QStringList names = CSecurityUtilityLinux::engineHashedFiles();
    const qint64 each = total / names.size();
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = CFakeHttpServer::patternByte(i);
    for (const QString& name : names) {
        const QString path = QDir(folder).filePath(name);
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        for (qint64 written = 0; written < each; written += block.size()) {
            const qint64 n = qMin<qint64>(block.size(), each - written);
            if (file.write(block.constData(), n) != n)
                return false;
        }
    }
    return true;
}

int benchVerify(qint64 mebibytes, int rounds)
{
    QTemporaryDir dir;
    CTestSigningKey key;
    if (!dir.isValid() || !key.create()) {
        std::fprintf(stderr, "no temporary folder or no test key\n");
        return 1;
    }
    const QString folder = dir.filePath(QStringLiteral("engine"));
    const qint64 total = mebibytes * 1024 * 1024;
    QString why;
    if (!writeLargeEngine(folder, total) || !writeSignedHashList(folder, key, &why)) {
        std::fprintf(stderr, "fixture failed: %s\n", qPrintable(why));
        return 1;
    }
    CTestKeySecurityUtility verifier(key.publicKeyPem());
    double bestOurs = 0;
    double bestOpenssl = 0;
    // Round 0 only warms the page cache for both.
    for (int round = 0; round <= rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (verifier.verifyDYVJYRFiles(folder) != 0) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        const double ours = seconds(timer);

        QProcess openssl;
        openssl.setWorkingDirectory(folder);
        timer.restart();
        openssl.start(QStringLiteral("openssl"), QStringList{QStringLiteral("dgst"), QStringLiteral("-sha512")}
                                                     + CSecurityUtilityLinux::engineHashedFiles());
        if (!openssl.waitForFinished(kRunLimitMs) || openssl.exitCode() != 0) {
            std::fprintf(stderr, "openssl dgst failed\n");
            return 1;
        }
        const double theirs = seconds(timer);
        if (round == 0)
            continue;
        const double oursRate = double(total) / ours / 1e6;
        const double theirRate = double(total) / theirs / 1e6;
        std::printf("round %d: verification %.1f MB/s (%.2f s), openssl dgst -sha512 %.1f MB/s (%.2f s)\n", round,
                    oursRate, ours, theirRate, theirs);
        bestOurs = qMax(bestOurs, oursRate);
        bestOpenssl = qMax(bestOpenssl, theirRate);
    }
    std::printf("verification of %lld MiB: %.1f MB/s, openssl %.1f MB/s, ratio %.0f%% (goal >= 90%%)\n",
                static_cast<long long>(mebibytes), bestOurs, bestOpenssl, 100.0 * bestOurs / bestOpenssl);
    return 0;
}

// ---- parallel download ----

// Seconds for one download of `urls` into `folder`, or a negative value when a file failed.
double downloadWithCoordinator(const QString& baseUrl, const QStringList& urls, const QString& folder)
{
    auto* coordinator = new CFilesDownloader(Napi::HTTP);
    coordinator->setBaseUrl(baseUrl);
    coordinator->setTargetDirectory(folder);
    coordinator->setFileUrlList(urls);
    std::atomic<bool> answered{false};
    QObject::connect(coordinator, &CFilesDownloader::downloadFinished, coordinator, [&answered] { answered = true; },
                     Qt::DirectConnection);
    CFilesDownloaderThread thread(coordinator);
    QElapsedTimer timer;
    timer.start();
    thread.start();
    const bool done = CEventWait::until(kRunLimitMs, [&answered] { return answered.load(); });
    const double took = seconds(timer);
    const bool good = done && coordinator->succeeded();
    thread.quit();
    thread.wait(kRunLimitMs);
    return good ? took : -1;
}

double downloadWithCurl(const QStringList& urls, const QString& folder)
{
    QStringList args{QStringLiteral("--silent"),  QStringLiteral("--show-error"),   QStringLiteral("--fail"),
                     QStringLiteral("--http1.1"), QStringLiteral("--noproxy"),      QStringLiteral("*"),
                     QStringLiteral("--parallel"), QStringLiteral("--parallel-max"),
                     QString::number(CFilesDownloader::MAX_WORKERS)};
    for (const QString& url : urls)
        args << QStringLiteral("--output") << QDir(folder).filePath(url.section(QLatin1Char('/'), -1)) << url;
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), args);
    if (!curl.waitForFinished(kRunLimitMs) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return -1;
    }
    return seconds(timer);
}

// The files dealt in turn to `transfers` curl processes that run side by side, each fetching its
// share one after another; seconds until the last one ends, or a negative value on a failure.
double downloadWithCurlSideBySide(const QStringList& urls, const QString& folder, int transfers)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    QElapsedTimer timer;
    timer.start();
    for (int t = 0; t < transfers && t < urls.size(); ++t) {
        QStringList args{QStringLiteral("--silent"),  QStringLiteral("--show-error"), QStringLiteral("--fail"),
                         QStringLiteral("--http1.1"), QStringLiteral("--noproxy"),    QStringLiteral("*")};
        for (int i = t; i < urls.size(); i += transfers)
            args << QStringLiteral("--output") << QDir(folder).filePath(urls.at(i).section(QLatin1Char('/'), -1))
                 << urls.at(i);
        processes.emplace_back(new QProcess());
        processes.back()->start(QStringLiteral("curl"), args);
    }
    bool good = true;
    for (const auto& curl : processes) {
        if (!curl->waitForFinished(kRunLimitMs) || curl->exitStatus() != QProcess::NormalExit || curl->exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl->readAllStandardError().constData());
            good = false;
        }
    }
    return good ? seconds(timer) : -1;
}

bool allArrived(const QString& folder, const QStringList& urls, qint64 size)
{
    for (const QString& url : urls) {
        if (QFileInfo(QDir(folder).filePath(url.section(QLatin1Char('/'), -1))).size() != size)
            return false;
    }
    return true;
}

int benchDownload(int rounds)
{
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    if (!server.listen()) {
        std::fprintf(stderr, "fake server did not start\n");
        return 1;
    }
    const qint64 smallSize = 64 * 1024;
    const qint64 bigSize = 200LL * 1000 * 1000;
    server.answer("GET", QStringLiteral("/small/*"), CFakeHttpResponse::stream(smallSize));
    server.answer("GET", QStringLiteral("/big/*"), CFakeHttpResponse::stream(bigSize));
    const struct {
        const char* what;
        QString prefix;
        int count;
        qint64 size;
    } sets[] = {
        {"25 files of 64 KiB", QStringLiteral("/small/"), 25, smallSize},
        {"5 files of 200 MB", QStringLiteral("/big/"), 5, bigSize},
    };
    for (const auto& set : sets) {
        QStringList urls;
        for (int i = 0; i < set.count; ++i)
            urls << server.url(set.prefix + QStringLiteral("file%1.bin").arg(i));
        double bestOurs = 1e30;
        double bestCurl = 1e30;
        double bestSideBySide = 1e30;
        for (int round = 1; round <= rounds; ++round) {
            QTemporaryDir ours;
            QTemporaryDir theirs;
            QTemporaryDir sideBySide;
            if (!ours.isValid() || !theirs.isValid() || !sideBySide.isValid())
                return 1;
            const double oursSeconds = downloadWithCoordinator(server.url(set.prefix), urls, ours.path());
            const bool oursWhole = allArrived(ours.path(), urls, set.size);
            const double curlSeconds = downloadWithCurl(urls, theirs.path());
            const double sideSeconds =
                downloadWithCurlSideBySide(urls, sideBySide.path(), CFilesDownloader::MAX_WORKERS);
            if (oursSeconds <= 0 || curlSeconds <= 0 || sideSeconds <= 0 || !oursWhole
                || !allArrived(theirs.path(), urls, set.size) || !allArrived(sideBySide.path(), urls, set.size)) {
                std::fprintf(stderr, "%s: round %d failed\n", set.what, round);
                return 1;
            }
            std::printf("%s, round %d: downloader %.3f s, %d curl side by side %.3f s (one curl --parallel %.3f s)\n",
                        set.what, round, oursSeconds, CFilesDownloader::MAX_WORKERS, sideSeconds, curlSeconds);
            bestOurs = qMin(bestOurs, oursSeconds);
            bestCurl = qMin(bestCurl, curlSeconds);
            bestSideBySide = qMin(bestSideBySide, sideSeconds);
        }
        const double total = double(set.size) * set.count;
        std::printf("%s: downloader %.1f MB/s, %d curl side by side %.1f MB/s: ratio %.0f%% (goal >= 90%%); "
                    "apart, one curl --parallel (one thread) %.1f MB/s (%.0f%%)\n",
                    set.what, total / bestOurs / 1e6, CFilesDownloader::MAX_WORKERS, total / bestSideBySide / 1e6,
                    100.0 * bestSideBySide / bestOurs, total / bestCurl / 1e6, 100.0 * bestCurl / bestOurs);
    }
    return 0;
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
    const QString mode = args.value(1);
    int result = 2;
    if (mode == QLatin1String("verify"))
        result = benchVerify(args.size() > 2 ? args.at(2).toLongLong() : 1024, args.size() > 3 ? args.at(3).toInt() : 3);
    else if (mode == QLatin1String("download"))
        result = benchDownload(args.size() > 2 ? args.at(2).toInt() : 3);
    else
        std::fprintf(stderr, "usage: bench_downloads verify [MiB] [rounds] | download [rounds]\n");
    Napi::shutdown();
    return result;
}
