// Staging a baseline end to end: the baseline server fixture serves the engine's files with a
// hash list signed by a test key, the fake update engine stands in for the engine, and every
// path lies in a temporary root.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include "common/logcapture.h"
#include "enginestagingfixture.h"
#include "httpapi.h"

namespace {

// The driver's one answer to a stage, as stage() shows it.
QString failed(int code)
{
    return QStringLiteral("failed|") + QString::number(code);
}

QString staged(const QString& bundleVersion, const QString& baselineId, const QString& engineVersion)
{
    return QStringList{QStringLiteral("staged"), bundleVersion, baselineId, engineVersion}.join(QLatin1Char('|'));
}

class EngineStagingTest : public CEngineStagingFixture
{
protected:
    QString completeMark() const
    {
        return engineFolder() + QLatin1Char('/') + QLatin1String(CDYVJYRAdapter_Esxi::kEngineCompleteMark);
    }

    // Entries of the engine folder that a download in progress leaves (".part" files).
    QStringList partialFiles() const
    {
        return QDir(engineFolder()).entryList({QStringLiteral("*") + QLatin1String(HttpApi::PARTIAL_SUFFIX)},
                                              QDir::Files | QDir::Hidden);
    }

    // Writes the first `count` files of the download list flat into the engine folder, as a
    // download cut short leaves them.
    bool leaveDownloadedFiles(int count)
    {
        if (!QDir().mkpath(engineFolder()))
            return false;
        const QStringList list = CFakeBaselineServer::engineDownloadList();
        for (int i = 0; i < count && i < list.size(); ++i) {
            QFile file(engineFolder() + QLatin1Char('/') + list.at(i).section(QLatin1Char('/'), -1));
            if (!file.open(QIODevice::WriteOnly) || file.write(m_server.contentOf(list.at(i))) < 0)
                return false;
        }
        return true;
    }
};

TEST_F(EngineStagingTest, StagesWithEngineAndBundleVersions)
{
    EXPECT_EQ(stage(), staged(QStringLiteral("2026.12.0 1"), QStringLiteral("b1"), QStringLiteral("8.10")));
    EXPECT_EQ(m_script.commandWords(),
              (QStringList{QStringLiteral("-v"), QStringLiteral("login"), QStringLiteral("shutdownengine"),
                           QStringLiteral("-v"), QStringLiteral("add"), QStringLiteral("validate"),
                           QStringLiteral("shutdownengine")}));
    // The newer generation's runs carry the debug-log folder; the add names the bundle and the
    // component store as single arguments.
    const QStringList add = m_script.invocations().at(4);
    EXPECT_EQ(add.mid(1, 3), (QStringList{QStringLiteral("--debuglogdir"), QDir(m_script.tmpDir()).canonicalPath(),
                                          QStringLiteral("add")}));
    EXPECT_TRUE(add.contains(QStringLiteral("bundle=") + m_server.bundleUrl()));
    EXPECT_TRUE(add.contains(QStringLiteral("save_location=") + engineFolder() + QStringLiteral("/swpackages")));
    EXPECT_TRUE(QFileInfo(engineFolder() + QStringLiteral("/x64/jyr_bin_x64")).isExecutable());
    EXPECT_EQ(CDYVJYRAdapter_Esxi::pid.load(), -1);
    EXPECT_TRUE(QFileInfo(completeMark()).isFile());

    // A later stage of the baseline reuses the folder, after checking it again.
    m_script.setScript({QStringLiteral("version=Jyrline 8.10.0")});
    QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
    EXPECT_EQ(stage().section(QLatin1Char('|'), 0, 0), QStringLiteral("staged"));
    EXPECT_EQ(m_server.requestCount(QStringLiteral("x64/jyr_bin_x64")), 1);
    EXPECT_EQ(m_script.commandWords(), (QStringList{QStringLiteral("login"), QStringLiteral("-v"),
                                                    QStringLiteral("validate"), QStringLiteral("shutdownengine")}));

    // An engine changed on disk after its check is refused before it runs.
    QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
    QFile binary(engineFolder() + QStringLiteral("/x64/jyr_bin_x64"));
    ASSERT_TRUE(binary.open(QIODevice::Append));
    binary.write("tampered");
    binary.close();
    EXPECT_EQ(stage(), failed(RC_ENGINE_VERIFICATION_FAILED));
    EXPECT_TRUE(m_script.invocations().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(engineFolder()));
}

// The binary runs as the very bytes its check read: a rewrite of the file after the check (in
// place, so that even a descriptor opened before it would see the change) never runs.
TEST_F(EngineStagingTest, AnEngineRewrittenAfterItsCheckNeverRuns)
{
    ASSERT_EQ(stage().section(QLatin1Char('|'), 0, 0), QStringLiteral("staged"));
    const QString marker = m_script.root() + QStringLiteral("/rewritten-engine-ran");
    QFile binary(engineFolder() + QStringLiteral("/x64/jyr_bin_x64"));
    ASSERT_TRUE(binary.open(QIODevice::WriteOnly | QIODevice::Truncate));
    binary.write(QStringLiteral("#!/bin/sh\ntouch '%1'\nexit 0\n").arg(marker).toUtf8());
    binary.close();
    QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));

    EXPECT_EQ(m_driver.loginDYVJYR(), RC_ENGINE_SUCCESS);

    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(m_script.commandWords(), QStringList{QStringLiteral("login")});
    // The run still carries the file's name.
    ASSERT_EQ(m_script.invocations().size(), 1);
    EXPECT_EQ(m_script.invocations().first().first(), engineFolder() + QStringLiteral("/x64/jyr_bin_x64"));
}

// What a stage cut short leaves in the engine folder (a kill in the middle of the download, or
// before the check) is no engine that failed its check: the stage clears it, downloads the
// engine again and stages as usual.
TEST_F(EngineStagingTest, AnIncompleteEngineFolderIsDownloadedAgainInTheSameStage)
{
    const int listSize = CFakeBaselineServer::engineDownloadList().size();
    const struct {
        const char* name;
        std::function<bool()> arrange;
    } cases[] = {
        {"download cut short", [this] { return leaveDownloadedFiles(7); }},
        {"download cut short in the middle of a file",
         [this] {
             const QByteArray binary = m_server.contentOf(QStringLiteral("x64/jyr_bin_x64"));
             return leaveDownloadedFiles(12)
                 && CGlobal::writeToFile(QString::fromLatin1(binary.left(binary.size() / 2)),
                                         engineFolder() + QStringLiteral("/jyr_bin_x64.part"));
         }},
        {"every file there, the check not yet made", [this, listSize] { return leaveDownloadedFiles(listSize); }},
        {"a partial file beside a completion mark",
         [this] {
             return leaveDownloadedFiles(3) && CGlobal::writeToFile(QStringLiteral("verified\n"), completeMark())
                 && CGlobal::writeToFile(QStringLiteral("half"), engineFolder() + QStringLiteral("/dyvoncfg.part"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(engineFolder()).removeRecursively();
        ASSERT_TRUE(c.arrange());
        const int fetchedBefore = m_server.requestCount(QStringLiteral("x64/jyr_bin_x64"));
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));

        EXPECT_EQ(stage(), staged(QStringLiteral("2026.12.0 1"), QStringLiteral("b1"), QStringLiteral("8.10")));
        EXPECT_EQ(m_server.requestCount(QStringLiteral("x64/jyr_bin_x64")), fetchedBefore + 1);
        EXPECT_TRUE(QFileInfo(completeMark()).isFile());
        EXPECT_TRUE(partialFiles().isEmpty());
        EXPECT_EQ(m_script.commandWords().value(0), QStringLiteral("-v"));
    }
}

// A folder whose download completed and passed its check carries the mark; when its files no
// longer agree with the signed list, that is what the stage says, and it runs nothing of it.
TEST_F(EngineStagingTest, ACompleteFolderThatNoLongerMatchesItsSignedListFailsItsCheck)
{
    const struct {
        const char* name;
        std::function<bool()> tamper;
    } cases[] = {
        {"a binary changed",
         [this] {
             QFile binary(engineFolder() + QStringLiteral("/x64/jyr_bin_x64"));
             return binary.open(QIODevice::Append) && binary.write("tampered") == 8;
         }},
        {"a hashed file removed", [this] { return QFile::remove(engineFolder() + QStringLiteral("/x64/dyvoncfg")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_entry.m_jobKind = 2;
        ASSERT_EQ(stage().section(QLatin1Char('|'), 0, 0), QStringLiteral("staged"));
        ASSERT_TRUE(QFileInfo(completeMark()).isFile());
        ASSERT_TRUE(c.tamper());
        const int fetchedBefore = m_server.requestCount(QStringLiteral("x64/jyr_bin_x64"));
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));

        EXPECT_EQ(stage(), failed(RC_ENGINE_VERIFICATION_FAILED));
        EXPECT_TRUE(m_script.invocations().isEmpty());
        EXPECT_EQ(m_server.requestCount(QStringLiteral("x64/jyr_bin_x64")), fetchedBefore);
        EXPECT_FALSE(QFileInfo::exists(engineFolder()));
    }
}

// Every engine download is bounded: a file past the size bound, or a download that would leave
// less than the free-space reserve, fails the stage with its own code and its own log record,
// is asked for once, and leaves nothing in the staging root; the engine never runs.
TEST_F(EngineStagingTest, DownloadsPastTheirBoundsFailTheStageWithTheirOwnCode)
{
    const QString culprit = QStringLiteral("x64/jyr_bin_x64");
    const unsigned long long required = CDYVJYRAdapter_Esxi::kRequiredFreeMiB << 20;
    const QString folder = engineFolder();
    // The free space as a disk of `total` free bytes would show it while the download fills it.
    const auto diskOf = [folder](unsigned long long total) {
        return [folder, total](const QString&, unsigned long long& bytes) {
            unsigned long long written = 0;
            for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
                written += static_cast<unsigned long long>(file.size());
            bytes = written < total ? total - written : 0;
            return true;
        };
    };
    const struct {
        const char* name;
        CFakeBaselineServer::Fault fault;
        qint64 maxFileBytes;
        qint64 reserveBytes;
        unsigned long long freeBytes;
        RetCode code;
        const char* record;
        int requests;
    } cases[] = {
        {"an endless file", CFakeBaselineServer::Endless, qint64(1) << 20, -1, kPlentyBytes,
         RC_DOWNLOAD_SIZE_EXCEEDED, "passed the download size bound of 1048576 bytes", 1},
        {"a length announced past the bound", CFakeBaselineServer::Oversized, qint64(1) << 20, -1, kPlentyBytes,
         RC_DOWNLOAD_SIZE_EXCEEDED, "passed the download size bound of 1048576 bytes", 1},
        {"an endless file eating the reserve", CFakeBaselineServer::Endless, 0, qint64(required),
         required + (3 << 20), RC_DOWNLOAD_DISK_RESERVE,
         "would have left less than the free-space reserve of 4294967296 bytes", 1},
        {"a disk already below the reserve", CFakeBaselineServer::NoFault, 0, qint64(kPlentyBytes) + 1, kPlentyBytes,
         RC_DOWNLOAD_DISK_RESERVE, "Engine download not started", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        m_server.http().clearRequests();
        m_server.setFault(culprit, c.fault);
        m_driver.setDownloadLimits(c.maxFileBytes, c.reserveBytes);
        m_driver.setFreeSpaceSource(diskOf(c.freeBytes));
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));

        EXPECT_EQ(stage(), failed(c.code));
        EXPECT_TRUE(log.text().contains(QLatin1String(c.record))) << log.text().right(3000).toStdString();
        EXPECT_EQ(m_server.requestCount(culprit), c.requests);
        EXPECT_TRUE(m_script.invocations().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(engineFolder()));
        EXPECT_TRUE(QDir(m_stagingRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }

    // With the bounds met again, the same stage goes through.
    m_server.setFault(culprit, CFakeBaselineServer::NoFault);
    m_driver.setDownloadLimits(0, -1);
    m_driver.setFreeSpaceSource(diskOf(kPlentyBytes));
    EXPECT_EQ(stage().section(QLatin1Char('|'), 0, 0), QStringLiteral("staged"));
}

TEST_F(EngineStagingTest, EngineOnlyStageReportsTheEngineVersionAlone)
{
    m_entry.m_jobKind = 2;
    EXPECT_EQ(stage(), staged(QString(), QStringLiteral("b1"), QStringLiteral("8.10")));
    EXPECT_FALSE(m_script.commandWords().contains(QStringLiteral("add")));
    EXPECT_TRUE(QFileInfo::exists(engineFolder()));
}

// Failed stages: each answers with its code, leaves no engine folder, and some never run the
// engine at all.
TEST_F(EngineStagingTest, FailedStagesAnswerWithTheirCode)
{
    const struct {
        const char* name;
        std::function<void()> arrange;
        QStringList script;
        RetCode code;
        bool engineRuns;
    } cases[] = {
        {"required file missing",
         [this] { m_server.setFault(QStringLiteral("x64/jyr_service_x64"), CFakeBaselineServer::NotFound); },
         {}, RC_DYVJYR_BINARY_DOWNLOAD_FAILED, false},
        {"tampered binary",
         [this] {
             m_server.addFile(QStringLiteral("x64/jyr_bin_x64"),
                                readAll(CFakeEngineScript::fakeEngineProgram()) + QByteArray("tampered"));
         },
         {}, RC_ENGINE_VERIFICATION_FAILED, false},
        {"older generation without a signed list",
         [this] { m_server.setFault(QStringLiteral("jyrlaunch"), CFakeBaselineServer::NotFound); },
         {}, RC_ENGINE_VERIFICATION_FAILED, false},
        {"too little free space", [this] { m_freeBytes = 4095ULL << 20; }, {},
         RC_INSUFFICIENT_DISK_SPACE, false},
        {"engine that cannot launch", [] {}, {QStringLiteral("exit.login=252")}, RC_DYVJYR_LAUNCH_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The genuine engine served again, no faults, plenty of space, an empty engine log.
        ASSERT_TRUE(publishEngine());
        for (const QString& path : CFakeBaselineServer::engineDownloadList())
            m_server.setFault(path, CFakeBaselineServer::NoFault);
        m_freeBytes = kPlentyBytes;
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
        m_script.setScript(c.script);
        c.arrange();

        EXPECT_EQ(stage(), failed(c.code));
        EXPECT_EQ(!m_script.invocations().isEmpty(), c.engineRuns);
        EXPECT_FALSE(QFileInfo::exists(engineFolder()));
        EXPECT_EQ(CDYVJYRAdapter_Esxi::pid.load(), -1);
    }
}

// Only an engine that cannot launch ends the staging at its login. Any other login outcome and
// the add's outcome are logged, and the validation decides: it passes here, so the baseline is
// staged.
TEST_F(EngineStagingTest, OnlyALaunchFailureEndsTheStagingBeforeTheValidation)
{
    const struct {
        const char* name;
        QStringList script;
        const char* version;
    } cases[] = {
        {"login general failure", {QStringLiteral("exit.login=255")}, "8.10"},
        {"add that ended with a failure", {QStringLiteral("exit.add=255")}, "8.10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(publishEngine());
        QStringList script{QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0")};
        script += c.script;
        m_script.setScript(script);
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
        EXPECT_EQ(stage(), staged(QStringLiteral("2026.12.0"), QStringLiteral("b1"), QString::fromLatin1(c.version)));
        EXPECT_EQ(m_script.commandWords().count(QStringLiteral("validate")), 1);
        // The next case stages afresh.
        ASSERT_TRUE(CGlobal::removeFolder(engineFolder()));
    }
}

// A freshly downloaded engine that cannot answer its version (it hangs past the check's bound or
// crashes) is no engine to stage with: the stage fails at once with the launch failure, before
// any login, for an engine-only entry as for a staging one, and the engine folder goes.
TEST_F(EngineStagingTest, ADownloadedEngineThatCannotAnswerItsVersionFailsTheStage)
{
    const struct {
        const char* name;
        QString fault;
        int jobKind;
    } cases[] = {
        {"hangs, staging entry", QStringLiteral("hang.-v=60000"), 1},
        {"hangs, engine-only entry", QStringLiteral("hang.-v=60000"), 2},
        {"crashes, staging entry", QStringLiteral("crash.-v=1"), 1},
        {"crashes, engine-only entry", QStringLiteral("crash.-v=1"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_entry.m_jobKind = c.jobKind;
        m_script.setScript(
            {QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"), c.fault});
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
        // Each case downloads the engine afresh.
        (void)CGlobal::removeFolder(engineFolder());

        EXPECT_EQ(stage(), failed(RC_DYVJYR_LAUNCH_FAILED));
        EXPECT_EQ(m_script.commandWords(), QStringList{QStringLiteral("-v")});
        EXPECT_FALSE(QFileInfo::exists(engineFolder()));
        EXPECT_EQ(CDYVJYRAdapter_Esxi::pid.load(), -1);
    }
}

// ---- the waits for the engine's runs serve the thread's events ----

// The fake engine's runs of one command word held until a file of the test's exists, and the
// runs as its log shows them: each start, and each end with its exit code.
class EngineRunHoldTest : public EngineStagingTest
{
protected:
    // Longest a held run waits for its release: past it, it ends by itself.
    static constexpr int kHoldBoundMs = 20000;

    void hold(const QString& word)
    {
        QFile::remove(releaseFile());
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
        m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"),
                            QStringLiteral("logends=1"), QStringLiteral("release.%1=%2").arg(word, releaseFile()),
                            QStringLiteral("hang.%1=%2").arg(word).arg(kHoldBoundMs)});
    }

    QString releaseFile() const { return m_script.root() + QStringLiteral("/release"); }
    void release() { QFile(releaseFile()).open(QIODevice::WriteOnly); }

    // The command words of the runs started so far, in order.
    QStringList started() const { return words(false); }
    // "<word> <exit code>" of the runs that ended so far, in order.
    QStringList ended() const { return words(true); }

private:
    QStringList words(bool ends) const
    {
        static const QStringList known = {QStringLiteral("-v"), QStringLiteral("login"), QStringLiteral("add"),
                                          QStringLiteral("validate"), QStringLiteral("delete"),
                                          QStringLiteral("shutdownengine")};
        QStringList found;
        for (const QStringList& run : m_script.invocations()) {
            const bool isEnd = run.value(0) == QLatin1String("#end");
            if (isEnd && ends) {
                found << run.value(2) + QLatin1Char(' ') + run.value(3);
            } else if (!isEnd && !ends) {
                for (const QString& arg : run.mid(1)) {
                    if (known.contains(arg)) {
                        found << arg;
                        break;
                    }
                }
            }
        }
        return found;
    }
};

// A stop that begins while the staging awaits one of the engine's runs (its login, its add, its
// check) is taken while that run goes on: every wait for a run keeps serving the thread's events,
// the service's stop signals and command ticks among them. The stage then goes no further: the
// run ends by itself, no engine run starts after it and the stage is not answered, so nothing
// after it can deploy; the next start settles its hosts.
TEST_F(EngineRunHoldTest, AStopWhileTheStagingAwaitsAnEngineRunTakesItNoFurther)
{
    struct StoppingScope {
        ~StoppingScope() { CDYVJYRAdapter_Esxi::setServiceStopping(false); }
    };
    for (const char* word : {"login", "add", "validate"}) {
        SCOPED_TRACE(word);
        // Each kind of run from a fresh stage: a download, then every step up to the held run.
        if (QFileInfo::exists(engineFolder())) {
            ASSERT_TRUE(CGlobal::removeFolder(engineFolder()));
        }
        hold(QLatin1String(word));
        const StoppingScope stopping;
        bool takenWhileHeld = false;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!started().contains(QLatin1String(word)))
                return;
            watch.stop();
            takenWhileHeld = ended().isEmpty() || !ended().last().startsWith(QLatin1String(word));
            CDYVJYRAdapter_Esxi::setServiceStopping(true);
            release();
        });
        watch.start();
        m_answers.clear();
        m_driver.slotExecute(&m_entry);
        const QString heldEnd = QLatin1String(word) + QStringLiteral(" 0");
        EXPECT_TRUE(CEventWait::until(kStageBoundMs, [&] { return ended().contains(heldEnd); }))
            << ended().join(',').toStdString();
        EXPECT_TRUE(takenWhileHeld) << "the stop was taken only after the " << word << " run had ended";
        EXPECT_EQ(started().last(), QLatin1String(word)) << started().join(',').toStdString();
        EXPECT_TRUE(m_answers.isEmpty()) << m_answers.value(0).join('|').toStdString();
    }
}

// A stage handed over (a queued call, as the job executor makes it) while the driver awaits a run
// of the last one would replace the entry and the engine folder that run works on: it starts once
// that stage is over. Each stage is answered for its own baseline, first the one that was under
// way, and no run of the second begins before the first one's last run has ended. The stages run
// from the thread's own event loop, as in the service, not inside a wait of the test's: the
// driver's waits are then the thread's outermost ones.
TEST_F(EngineRunHoldTest, AStageHandedOverWhileARunIsAwaitedStartsOnceThatStageIsOver)
{
    hold(QStringLiteral("validate"));
    CJobExecutorEntry second;
    second.m_stagingRoot = m_stagingRoot;
    second.m_qomId = QStringLiteral("b2");
    second.m_qomUri = m_entry.m_qomUri;
    second.m_jobKind = m_entry.m_jobKind;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!started().contains(QStringLiteral("validate")))
            return;
        watch.stop();
        // Served within the held run's wait; the run is let go once the call has been served.
        QMetaObject::invokeMethod(
            &m_driver,
            [this, &second] {
                m_driver.slotExecute(&second);
                release();
            },
            Qt::QueuedConnection);
    });
    watch.start();
    m_answers.clear();
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (m_answers.size() >= 2)
            loop.quit();
    });
    QMetaObject::invokeMethod(&m_driver, [this] { m_driver.slotExecute(&m_entry); }, Qt::QueuedConnection);
    bound.start(kStageBoundMs);
    check.start(10);
    loop.exec();
    ASSERT_EQ(m_answers.size(), 2);
    EXPECT_EQ(m_answers.at(0).join('|'), staged(QStringLiteral("2026.12.0"), QStringLiteral("b1"), QStringLiteral("8.10")));
    EXPECT_EQ(m_answers.at(1).join('|'), staged(QStringLiteral("2026.12.0"), QStringLiteral("b2"), QStringLiteral("8.10")));
    // The first stage's runs all end before the second one's first run: no run of b2 began while
    // b1's check was held.
    const QList<QStringList> runs = m_script.invocations();
    int firstValidateEnd = -1;
    int secondFirstRun = -1;
    for (int i = 0; i < runs.size(); ++i) {
        const QStringList& run = runs.at(i);
        if (run.value(0) == QLatin1String("#end") && run.value(2) == QLatin1String("validate") && firstValidateEnd < 0)
            firstValidateEnd = i;
        if (run.value(0) != QLatin1String("#end") && run.value(0).contains(QStringLiteral("/b2/")) && secondFirstRun < 0)
            secondFirstRun = i;
    }
    ASSERT_GE(firstValidateEnd, 0);
    ASSERT_GE(secondFirstRun, 0);
    EXPECT_LT(firstValidateEnd, secondFirstRun);
    ASSERT_TRUE(CGlobal::removeFolder(m_stagingRoot + QStringLiteral("/b2")));
}

TEST_F(EngineStagingTest, ValidationFailingOnceIsRetriedWithAFullDownload)
{
    m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("exit.validate=255,0"),
                        QStringLiteral("bundleversion=2026.12.0")});
    EXPECT_EQ(stage(), staged(QStringLiteral("2026.12.0"), QStringLiteral("b1"), QStringLiteral("8.10")));
    EXPECT_EQ(m_server.requestCount(QStringLiteral("x64/jyr_bin_x64")), 2);
    EXPECT_EQ(m_server.requestCount(QStringLiteral("gatherlogs.sh")), 2);
    EXPECT_EQ(m_script.commandWords().count(QStringLiteral("delete")), 1);
}

TEST_F(EngineStagingTest, ValidationFailingTwiceEndsWithItsLogs)
{
    m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("exit.validate=255")});
    EXPECT_EQ(stage(), failed(RC_DYVJYR_BASE_LINE_VALIDATION_FAILED));
    EXPECT_EQ(m_server.requestCount(QStringLiteral("x64/jyr_bin_x64")), 2);
    EXPECT_EQ(m_script.commandWords().count(QStringLiteral("validate")), 2);
    EXPECT_EQ(QDir(m_script.tmpDir() + QStringLiteral("/logs")).entryList(QDir::Files),
              QStringList{QStringLiteral("Stage_run_JYR_KYT_Logs_1.tar.gz")});
    EXPECT_FALSE(QFileInfo::exists(engineFolder()));
}

TEST_F(EngineStagingTest, BaselineIdsThatAreNoFolderNameAreRefused)
{
    // Something of the service's beside the staging root, and in it, that must survive.
    ASSERT_TRUE(QDir().mkpath(m_stagingRoot + QStringLiteral("/other")));
    const QString sentinels[] = {m_script.tmpDir() + QStringLiteral("/kytesxi_service.log"),
                                 m_stagingRoot + QStringLiteral("/other/keep")};
    for (const QString& sentinel : sentinels)
        ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("keep"), sentinel));

    for (const char* id : {"..", ".", "", "a/b", "../kytesxi", "-x", "b1\n"}) {
        SCOPED_TRACE(id);
        m_entry.m_qomId = QString::fromLatin1(id);
        EXPECT_EQ(stage(), failed(RC_INVALID_BASELINE_URI));
    }
    for (const QString& sentinel : sentinels)
        EXPECT_TRUE(QFile::exists(sentinel)) << qPrintable(sentinel);
    EXPECT_EQ(m_server.requestCount(QStringLiteral("x64/jyr_bin_x64")), 0);
    EXPECT_TRUE(m_script.invocations().isEmpty());
}

TEST_F(EngineStagingTest, CleanUpNeverFollowsAnEngineFolderOutOfTheStagingRoot)
{
    // An engine folder that is a link to a folder elsewhere: the stage fails, the link goes and
    // what it points at stays whole.
    const QString outside = m_script.root() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside + QStringLiteral("/swpackages")));
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("keep"), outside + QStringLiteral("/keep")));
    ASSERT_TRUE(QDir().mkpath(m_stagingRoot));
    ASSERT_TRUE(QFile::link(outside, engineFolder()));

    EXPECT_EQ(stage().section(QLatin1Char('|'), 0, 0), QStringLiteral("failed"));
    EXPECT_TRUE(QFile::exists(outside + QStringLiteral("/keep")));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/swpackages")));
    EXPECT_FALSE(QFileInfo(engineFolder()).isSymLink());
    EXPECT_TRUE(m_script.invocations().isEmpty());
}

TEST(EngineFolderPathTest, OnlyFoldersStrictlyBelowTheRootQualify)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + QStringLiteral("/staging");
    for (const char* folder : {"/staging/b1", "/staging2/b1", "/outside"})
        ASSERT_TRUE(QDir().mkpath(dir.path() + QString::fromLatin1(folder)));
    ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/outside"), root + QStringLiteral("/link")));
    const struct {
        const char* path;
        bool below;
    } cases[] = {{"/staging/b1", true},        {"/staging", false},      {"/staging/", false},
                 {"/staging/..", false},       {"/staging/b1/..", false}, {"/staging2/b1", false},
                 {"/staging/link", false},     {"/staging/missing", false}};
    for (const auto& c : cases)
        EXPECT_EQ(CDYVJYRAdapter_Esxi::liesStrictlyBelow(dir.path() + QString::fromLatin1(c.path), root), c.below) << c.path;
}

} // namespace
