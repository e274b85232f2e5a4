#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "common/logcapture.h"
#include "constants.h"
#include "eventwait.h"
#include "fakebaselineserver.h"
#include "faketls.h"
#include "scopedenv.h"
#include "filesdownloader.h"
#include "servicestop.h"

namespace {

// Long enough for any download of these tests on a loaded machine; reaching it fails the test.
const int kAnswerWaitMs = 120000;

struct DownloadOutcome {
    bool answered = false;
    int answers = 0;
    QList<CDownloadFailure> failures;
};

class FilesDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_target.isValid());
        ASSERT_TRUE(m_server.start());
        m_server.addEngineFiles();
        // Bounds for tests: a stalled transfer ends after a second, a whole download after a
        // minute.
        m_bounds.stallSeconds = 1;
        m_bounds.connectSeconds = 10;
        m_bounds.transferMs = 60000;
        m_bounds.overallMs = 60000;
        m_bounds.cancelGraceMs = 15000;
    }

    // Runs one download as its owner does, on a coordinator thread of its own, and stops it
    // once it has answered. Answers are counted until every thread of the download has ended.
    // `whileRunning` runs on the test's thread once the download has started.
    DownloadOutcome download(const QStringList& urls, int connectionType = Napi::HTTP,
                             const QString& baseUrl = QString(), bool stopAtFirstRequest = false,
                             const std::function<void()>& whileRunning = {})
    {
        DownloadOutcome outcome;
        auto* coordinator = new CFilesDownloader(connectionType);
        coordinator->setBaseUrl(baseUrl.isEmpty() ? m_server.baseUrl() : baseUrl);
        coordinator->setTargetDirectory(m_target.path());
        coordinator->setFileUrlList(urls);
        coordinator->setBounds(m_bounds);
        std::atomic<int> answers{0};
        QObject::connect(coordinator, &CFilesDownloader::downloadFinished, coordinator, [&answers] { ++answers; },
                         Qt::DirectConnection);
        {
            CFilesDownloaderThread thread(coordinator);
            thread.start();
            if (stopAtFirstRequest) {
                EXPECT_TRUE(m_server.http().waitForRequests(1, kAnswerWaitMs));
                QMetaObject::invokeMethod(coordinator, &CFilesDownloader::QuitDownLoad, Qt::QueuedConnection);
            }
            if (whileRunning)
                whileRunning();
            outcome.answered = CEventWait::until(kAnswerWaitMs, [&answers] { return answers.load() > 0; });
            outcome.failures = coordinator->failures();
            thread.quit();
            EXPECT_TRUE(thread.wait(kAnswerWaitMs));
        } // the thread object deletes the coordinator, which waits for its workers
        outcome.answers = answers.load();
        return outcome;
    }

    QString targetOf(const QString& relativePath) const
    {
        return m_target.filePath(relativePath.section(QLatin1Char('/'), -1));
    }

    QByteArray readTarget(const QString& relativePath) const
    {
        QFile file(targetOf(relativePath));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList partFiles() const
    {
        return QDir(m_target.path()).entryList({QStringLiteral("*.part")}, QDir::Files);
    }

    QTemporaryDir m_target;
    CFakeBaselineServer m_server;
    CDownloadBounds m_bounds;
};

TEST_F(FilesDownloaderTest, ThirteenFilesArriveWhole_AtMostFiveAtOnce_EachRequestedOnce_OneAnswer)
{
    const QStringList files = dyvjyrFilesList_Linux_X64;
    ASSERT_EQ(files.size(), 13);
    // Every answer is held back a while, so the workers' transfers overlap.
    m_server.setSlowDelayMs(300);
    for (const QString& file : files)
        m_server.setFault(file, CFakeBaselineServer::Slow);

    const DownloadOutcome outcome = download(m_server.urlsOf(files));

    ASSERT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.answers, 1);
    EXPECT_TRUE(outcome.failures.isEmpty());
    for (const QString& file : files) {
        EXPECT_EQ(readTarget(file), m_server.contentOf(file)) << file.toStdString();
        EXPECT_EQ(m_server.requestCount(file), 1) << file.toStdString();
    }
    EXPECT_LE(m_server.peakConnections(), CFilesDownloader::MAX_WORKERS);
    EXPECT_GE(m_server.peakConnections(), 2) << "the files were not fetched in parallel";
    EXPECT_TRUE(partFiles().isEmpty());
}

// A file that fails is tried three times, leaves nothing under its name, and is reported to
// the owner with the cause; the other files are not affected and nothing is asked twice.
TEST_F(FilesDownloaderTest, FailedFilesAreTriedThreeTimesAndRecorded)
{
    const struct {
        const char* what;
        CFakeBaselineServer::Fault fault;
        int code;
    } cases[] = {
        {"404", CFakeBaselineServer::NotFound, 22},
        {"truncated body", CFakeBaselineServer::Truncate, 18},
        {"stalled body, ended by the stall bound", CFakeBaselineServer::Stall, CE_TIMED_OUT},
    };
    const QString broken = QStringLiteral("x64/jyr_bin_x64");
    const QStringList files = {QStringLiteral("gatherlogs.sh"), broken, QStringLiteral("x64/dyvoncfg")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.http().clearRequests();
        // An older copy under the name must not survive a failed download either.
        QFile stale(targetOf(broken));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
        stale.write("stale copy");
        stale.close();
        m_server.setFault(broken, c.fault);

        const DownloadOutcome outcome = download(m_server.urlsOf(files));

        ASSERT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.answers, 1);
        ASSERT_EQ(outcome.failures.size(), 1);
        EXPECT_EQ(outcome.failures.first().errorCode, c.code);
        EXPECT_EQ(outcome.failures.first().url, m_server.urlOf(broken));
        EXPECT_EQ(outcome.failures.first().target, targetOf(broken));
        EXPECT_EQ(m_server.requestCount(broken), CDownloader::ATTEMPTS_PER_FILE);
        EXPECT_FALSE(QFileInfo::exists(targetOf(broken)));
        EXPECT_TRUE(partFiles().isEmpty());
        for (const QString& good : {files.at(0), files.at(2)}) {
            EXPECT_EQ(m_server.requestCount(good), 1);
            EXPECT_EQ(readTarget(good), m_server.contentOf(good));
        }
        m_server.setFault(broken, CFakeBaselineServer::NoFault);
    }
}

// Bounds that end the work however the server behaves: every file still gets its record and
// the owner its one answer.
TEST_F(FilesDownloaderTest, BoundsEndSlowAndStalledDownloadsWithOneAnswer)
{
    const QStringList files = dyvjyrFilesList_Linux_X64;
    const QString stalled = QStringLiteral("x64/jyr_bin_x64");

    SCOPED_TRACE("a transfer that outlives its own bound");
    m_server.setSlowDelayMs(30000);
    m_server.setFault(stalled, CFakeBaselineServer::Slow);
    m_bounds.transferMs = 500;
    DownloadOutcome outcome = download(m_server.urlsOf({stalled}));
    ASSERT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.answers, 1);
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_EQ(outcome.failures.first().errorCode, CE_TIMED_OUT);

    SCOPED_TRACE("a download that outlives the overall bound");
    m_server.http().clearRequests();
    m_bounds.transferMs = 60000;
    m_bounds.stallSeconds = 600;
    m_bounds.overallMs = 1000;
    // Every file hangs: the first five are cut short in flight, the other eight never start.
    for (const QString& file : files)
        m_server.setFault(file, CFakeBaselineServer::Stall);
    outcome = download(m_server.urlsOf(files));
    ASSERT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.answers, 1);
    EXPECT_EQ(outcome.failures.size(), files.size());
    for (const CDownloadFailure& failure : outcome.failures)
        EXPECT_EQ(failure.errorCode, CE_TIMED_OUT) << failure.url.toStdString();
    EXPECT_LE(m_server.http().requestCount(), CFilesDownloader::MAX_WORKERS);
    EXPECT_TRUE(partFiles().isEmpty());
}

// A file past a bound is asked for once (another attempt would only bring the same again), and
// the whole download stops with it: the transfers in flight are cut short, the files not yet
// started are never asked for, nothing is left behind, and the file's record keeps the cause.
TEST_F(FilesDownloaderTest, AFilePastABoundStopsTheWholeDownload)
{
    const QString culprit = QStringLiteral("x64/jyr_bin_x64");
    QStringList files = dyvjyrFilesList_Linux_X64;
    files.removeAll(culprit);
    files.prepend(culprit);
    const qint64 reserve = qint64(100) << 20;
    const qint64 plenty = qint64(1) << 40;
    const struct {
        const char* what;
        CFakeBaselineServer::Fault fault;
        qint64 maxFileBytes;
        qint64 freeBeyondReserve; // what the download writes comes off it
        int code;
    } cases[] = {
        {"an endless file past the size bound", CFakeBaselineServer::Endless, qint64(1) << 20, plenty, CE_FILE_TOO_LARGE},
        {"a length announced past the size bound", CFakeBaselineServer::Oversized, qint64(1) << 20, plenty,
         CE_FILE_TOO_LARGE},
        {"an endless file eating the free-space reserve", CFakeBaselineServer::Endless, plenty, qint64(2) << 20,
         CE_DISK_RESERVE},
    };
    // The other files are still waiting for their answers when the culprit is stopped.
    m_server.setSlowDelayMs(60000);
    for (const QString& file : files)
        m_server.setFault(file, CFakeBaselineServer::Slow);
    m_bounds.stallSeconds = 600;
    const QString folder = m_target.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.http().clearRequests();
        m_server.setFault(culprit, c.fault);
        m_bounds.maxFileBytes = c.maxFileBytes;
        m_bounds.freeSpaceReserveBytes = reserve;
        const qint64 beyond = c.freeBeyondReserve;
        m_bounds.freeSpaceProbe = [folder, reserve, beyond](const QString&, quint64& freeBytes) {
            qint64 written = 0;
            for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
                written += file.size();
            freeBytes = quint64(qMax<qint64>(0, reserve + beyond - written));
            return true;
        };

        const DownloadOutcome outcome = download(m_server.urlsOf(files));

        ASSERT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.answers, 1);
        EXPECT_EQ(outcome.failures.size(), files.size());
        ASSERT_FALSE(outcome.failures.isEmpty());
        // The first failure is the bound that stopped the download. Past the free-space reserve
        // it may be a file that starts after the culprit has eaten the space: its own check
        // before its first byte refuses it, and that is as right.
        if (c.code != CE_DISK_RESERVE) {
            EXPECT_EQ(outcome.failures.first().url, m_server.urlOf(culprit));
        }
        EXPECT_EQ(outcome.failures.first().errorCode, c.code);
        EXPECT_EQ(m_server.requestCount(culprit), 1);
        EXPECT_LE(m_server.http().requestCount(), CFilesDownloader::MAX_WORKERS);
        EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

TEST_F(FilesDownloaderTest, OwnersStopCutsTheDownloadShortWithOneAnswer)
{
    const QStringList files = dyvjyrFilesList_Linux_X64;
    m_bounds.stallSeconds = 600;
    for (const QString& file : files)
        m_server.setFault(file, CFakeBaselineServer::Stall);

    const DownloadOutcome outcome = download(m_server.urlsOf(files), Napi::HTTP, QString(), true);

    ASSERT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.answers, 1);
    EXPECT_EQ(outcome.failures.size(), files.size());
    EXPECT_TRUE(partFiles().isEmpty());
}

// The service's stop cuts a transfer in flight: the cut is the stop's, not the server's. The file
// is not tried again while the service stops (the next start fetches it), no file starts after
// it, and nothing is logged as a failure: a warning per file and one for the download. A file
// that arrived before the stop stays whole.
TEST_F(FilesDownloaderTest, TheServicesStopCutsATransferWithoutBlamingTheServer)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    m_bounds.stallSeconds = 600;
    const QString first = QStringLiteral("gatherlogs.sh");
    const QString cut = QStringLiteral("x64/jyr_bin_x64");
    const QStringList files = {first, cut};
    m_server.setFault(cut, CFakeBaselineServer::Stall);

    const DownloadOutcome outcome = download(m_server.urlsOf(files), Napi::HTTP, QString(), false, [&] {
        EXPECT_TRUE(CEventWait::until(kAnswerWaitMs, [&] {
            return m_server.requestCount(cut) == 1 && QFileInfo::exists(targetOf(first));
        }));
        CServiceStop::begin();
    });
    CServiceStop::resetForTest();

    ASSERT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.answers, 1);
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_EQ(outcome.failures.first().errorCode, CE_CUT_BY_STOP);
    EXPECT_EQ(outcome.failures.first().url, m_server.urlOf(cut));
    EXPECT_EQ(m_server.requestCount(cut), 1) << "not tried again while the service stops";
    EXPECT_FALSE(QFileInfo::exists(targetOf(cut)));
    EXPECT_TRUE(partFiles().isEmpty());
    EXPECT_EQ(readTarget(first), m_server.contentOf(first));
    const QString text = log.text();
    for (const char* blame : {"failed", "did not arrive"})
        EXPECT_FALSE(text.contains(QLatin1String(blame))) << blame << ": " << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("1 files of the download were cut by the service's stop")))
        << text.toStdString();
    m_server.setFault(cut, CFakeBaselineServer::NoFault);
}

// Lists that give the workers nothing to fetch still get their answer at once.
TEST_F(FilesDownloaderTest, NothingToFetchStillAnswersOnce)
{
    const QString parent = QFileInfo(m_target.path()).absolutePath();
    const struct {
        const char* what;
        QStringList urls;
        int connectionType;
        int failures;
        int code;
    } cases[] = {
        {"empty list", {}, Napi::HTTP, 0, 0},
        {"connection type without a download client", m_server.urlsOf({QStringLiteral("gatherlogs.sh")}), Napi::SSH, 1,
         CE_UNSUPPORTED_PROTOCOL},
        {"URL that names a folder", {m_server.urlOf(QStringLiteral("x64/"))}, Napi::HTTP, 1, CE_INVALID_URL},
        {"URL whose name climbs out of the folder", {m_server.baseUrl() + QStringLiteral("x64/%2E%2E")}, Napi::HTTP, 1,
         CE_INVALID_URL},
        {"URL of another server than the baseline's",
         {m_server.baseUrl().replace(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")) +
          QStringLiteral("gatherlogs.sh")},
         Napi::HTTP, 1, CE_INVALID_URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DownloadOutcome outcome = download(c.urls, c.connectionType);
        ASSERT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.answers, 1);
        ASSERT_EQ(outcome.failures.size(), c.failures);
        if (c.failures > 0) {
            EXPECT_EQ(outcome.failures.first().errorCode, c.code);
        }
    }
    EXPECT_EQ(m_server.http().requestCount(), 0);
    EXPECT_TRUE(QDir(m_target.path()).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(parent + QStringLiteral("/x64")));
}

TEST_F(FilesDownloaderTest, TwoUrlsOfOneNameNeverShareTheFile)
{
    m_server.addFile(QStringLiteral("other/jyr_bin_x64"), "another file of the same name");
    const QStringList files = {QStringLiteral("x64/jyr_bin_x64"), QStringLiteral("other/jyr_bin_x64")};

    const DownloadOutcome outcome = download(m_server.urlsOf(files));

    ASSERT_TRUE(outcome.answered);
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_EQ(outcome.failures.first().url, m_server.urlOf(files.at(1)));
    EXPECT_EQ(readTarget(files.at(0)), m_server.contentOf(files.at(0)));
    EXPECT_EQ(m_server.requestCount(files.at(1)), 0);
}

// The baseline server's credentials reach neither the log nor the owner's failure records.
TEST_F(FilesDownloaderTest, CredentialsOfTheServerUrlAreNeverShown)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    m_server.setFault(QStringLiteral("x64/dyvoncfg"), CFakeBaselineServer::NotFound);
    QUrl base(m_server.baseUrl());
    base.setUserName(QStringLiteral("admin"));
    base.setPassword(QStringLiteral("pa@ss:word@secret"));
    const QString baseText = base.toString(QUrl::FullyEncoded);
    const QStringList urls = {baseText + QStringLiteral("gatherlogs.sh"), baseText + QStringLiteral("x64/dyvoncfg")};

    const DownloadOutcome outcome = download(urls, Napi::HTTP, baseText);

    ASSERT_TRUE(outcome.answered);
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_FALSE(outcome.failures.first().url.contains(QStringLiteral("secret")));
    EXPECT_FALSE(outcome.failures.first().url.contains(QStringLiteral("admin")));
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("x64/dyvoncfg")));
    for (const char* secret : {"secret", "word", "pa%40ss", "pa@ss"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
}

// What a server sent before a transfer failed reaches the log only as a short escaped excerpt,
// inside records of the downloader's own: no line of the log is the server's, and the failure
// still says what went wrong.
TEST_F(FilesDownloaderTest, ServerBytesOfAFailedTransferReachTheLogAsAShortExcerpt)
{
    ScopedLogCapture log;
    const QString broken = QStringLiteral("x64/jyr_bin_x64");
    const QByteArray content = QByteArray("\n[ERROR] :: FORGED by the server\x1b[2J") + QByteArray(20000, 'z');
    m_server.addFile(broken, content);
    m_server.setFault(broken, CFakeBaselineServer::Truncate);

    const DownloadOutcome outcome = download(m_server.urlsOf({broken}));

    ASSERT_TRUE(outcome.answered);
    ASSERT_EQ(outcome.failures.size(), 1);
    const QString failure = outcome.failures.first().errorText;
    EXPECT_EQ(outcome.failures.first().errorCode, 18);
    EXPECT_TRUE(failure.startsWith(QStringLiteral("====> Error (GetFile): Communication finished with error 18")))
        << failure.toStdString();
    // The client keeps at most 4096 bytes of the partial body; the record shows 200 characters.
    const QString excerpt = QStringLiteral("; the server sent: \\n[ERROR] :: FORGED by the server\\x1b[2J");
    EXPECT_TRUE(failure.contains(excerpt)) << failure.toStdString();
    EXPECT_TRUE(failure.endsWith(QStringLiteral("\u2026(4096 bytes)"))) << failure.toStdString();
    EXPECT_LE(failure.size(), 400);

    const QString text = log.text();
    EXPECT_FALSE(text.contains(QChar(0x1b)));
    int failureRecords = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR] :: FORGED"))) << line.toStdString();
    for (const QString& message : log.messages()) {
        // Every record stays short, however much the server sent.
        EXPECT_LE(message.size(), 600) << message.toStdString();
        // Cut into lines wherever the temporary folder's path puts the cut.
        failureRecords += QString(message).remove(QRegularExpression(QStringLiteral("\\s")))
                              .contains(QStringLiteral("FORGEDbytheserver")) ? 1 : 0;
    }
    // Each attempt's warning, the worker's error and the coordinator's error name it.
    EXPECT_EQ(failureRecords, CDownloader::ATTEMPTS_PER_FILE + 2);
}

// An https location is fetched over TLS with the server's certificate checked.
TEST_F(FilesDownloaderTest, HttpsLocationsAreFetchedFromVerifiedServersOnly)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    CFakeBaselineServer secure;
    ASSERT_TRUE(secure.start(true));
    secure.addEngineFiles();
    const QStringList files = {QStringLiteral("gatherlogs.sh"), QStringLiteral("x64/jyr_bin_x64")};
    ASSERT_TRUE(secure.baseUrl().startsWith(QLatin1String("https://")));

    const struct {
        const char* what;
        QString caFile;
        int failures;
    } cases[] = {
        {"server certificate from the trusted CA", tls.caCertificate, 0},
        {"server certificate from a CA nobody trusts", tls.otherCaCertificate, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CScopedEnv caFile("KYTESXI_CA_FILE", c.caFile.toLocal8Bit());
        const DownloadOutcome outcome = download(secure.urlsOf(files), Napi::HTTPS, secure.baseUrl());
        ASSERT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.answers, 1);
        EXPECT_EQ(outcome.failures.size(), c.failures);
        for (const QString& file : files)
            EXPECT_EQ(QFileInfo::exists(targetOf(file)), c.failures == 0) << file.toStdString();
    }
}

// The coordinator retires a worker whose cancelled transfer outlived the grace period while
// the worker still waits for that transfer, inside the very wait that serves the retirement:
// the worker finishes its assignment first and frees its client only after it.
TEST_F(FilesDownloaderTest, AWorkerRetiredInTheMiddleOfItsTransferFreesItsClientAfterIt)
{
    const QString stalled = QStringLiteral("x64/jyr_bin_x64");
    m_server.setFault(stalled, CFakeBaselineServer::Stall);
    m_bounds.stallSeconds = 600;
    m_bounds.cancelGraceMs = 2000;
    QSharedPointer<std::atomic<bool>> abort(new std::atomic<bool>(false));
    auto* worker = new CDownloader(QUrl(m_server.baseUrl()), QStringLiteral("thread0"), Napi::HTTP, m_bounds, abort);
    QThread thread;
    worker->moveToThread(&thread);
    std::atomic<int> answers{0};
    std::atomic<int> code{0};
    QObject::connect(worker, &CDownloader::downloadFinished, worker,
                     [&](QString, bool, QString, QString, int errorCode) {
                         code = errorCode;
                         ++answers;
                     },
                     Qt::DirectConnection);
    QObject::connect(worker, &CDownloader::finished, &thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    QMetaObject::invokeMethod(worker, [worker, this, stalled] {
        worker->executeDownload(QStringLiteral("thread0"), m_server.urlOf(stalled), targetOf(stalled));
    }, Qt::QueuedConnection);
    ASSERT_TRUE(m_server.http().waitForRequests(1, kAnswerWaitMs));

    abort->store(true);
    QMetaObject::invokeMethod(worker, &CDownloader::QuitDownLoad, Qt::QueuedConnection);

    ASSERT_TRUE(thread.wait(kAnswerWaitMs));
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(code.load(), int(CE_TIMED_OUT));
    EXPECT_TRUE(partFiles().isEmpty());
}

TEST(DownloaderTest, ServerLocationsGetTheirSchemesPort)
{
    const struct {
        const char* url;
        int port;
    } cases[] = {
        {"http://host/b/", 80},
        {"https://host/b/", 443},
        {"http://host:8080/b/", 8080},
        {"ftp://host/b/", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDownloader::initializePort(QUrl(QLatin1String(c.url))).port(-1), c.port) << c.url;
}

} // namespace
