/*
 * Checks the process-wide settings and start-up functions of CGlobal: environment overrides, the
 * CA bundle, log and database set-up, the pid file's lock and the search for running programs.
 * Tests that change CGlobal's static members run on a fixture that points KYTESXI_ROOT at a
 * temporary folder, saves those members and puts them back. What is read once per process, or
 * would cost the test its own output, runs in death tests, where a fresh child reports through its
 * exit code. Two helpers stand in for the surroundings: one records events posted to the
 * application object, the other is a second process that owns the pid file. A QCoreApplication has
 * to exist before the recorder is built.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/logcapture.h"
#include "faketls.h"
#include "global.h"
#include "log.h"
#include "logger.h"

namespace {

// A file that cannot be opened and an empty one give the same empty array, so a test that must
// tell them apart needs a check of its own.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file took the whole content. The local QFile closes on return, which flushes
// it, so the code under test can read the file straight after the call.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Catches, without running them, the events posted to the application object: queued calls
// (an orderly stop) and the shutdown request.
class PostedEventRecorder : public QObject
{
public:
    // The filter goes on the application object itself, so that object must exist before and
    // outlive the recorder.
    PostedEventRecorder() { QCoreApplication::instance()->installEventFilter(this); }
    ~PostedEventRecorder() override { QCoreApplication::instance()->removeEventFilter(this); }

    // Sends what is queued for the application object at once, without an event loop; type 0
    // stands for every event type. The list is kept between calls, so a second call returns the
    // earlier types as well. Call it before the recorder goes, or the caught calls stay queued and
    // run later.
    QList<int> deliver()
    {
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), 0);
        return m_types;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A filter on the application object is offered the events of other objects too; those
        // pass through unrecorded.
        if (watched != QCoreApplication::instance())
            return false;
        // MetaCall is the type Qt posts for a queued call. Returning true ends the delivery, so
        // neither a stop nor a shutdown takes effect in the test process.
        if (event->type() == QEvent::MetaCall || event->type() == kShutDownEvent) {
            m_types << event->type();
            return true;
        }
        return false;
    }

private:
    // Must stay equal to the number ShutDownRequestPostsEventToApplication expects; with another
    // value here the event would pass unrecorded and that test would see an empty list.
    static const int kShutDownEvent = 192;
    QList<int> m_types;
};

// Another process that holds the pid file's lock, as a running instance does. The child only
// makes system calls that are safe after fork in a threaded process.
class PidLockHolder
{
public:
    // Forks a child that locks the file, writes its pid there and answers over one pipe, then
    // lives until the other pipe is closed. The constructor returns after the answer or after ten
    // seconds at most. A failure shows only in holding(), so check that before relying on the
    // lock.
    explicit PidLockHolder(const QString& path)
    {
        // Encoded before the fork because the child may not allocate memory: another thread could
        // have held the allocator's lock at the moment of the fork.
        const QByteArray file = QFile::encodeName(path);
        int ready[2];
        int release[2];
        // Close-on-exec keeps programs started later from inheriting the write end of the release
        // pipe, which would keep the child waiting after stop(). If a pipe cannot be made, m_pid
        // stays -1 and stop() has nothing to do.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Stays 'n' until both the lock and the pid are in place, so the parent never takes a
            // half-prepared file for a held one.
            char ok = 'n';
            const int fd = ::open(file.constData(), O_RDWR | O_CREAT, 0644);
            // Zeroed start and length, counted from the start of the file, cover the whole file
            // however long it grows.
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // F_SETLK fails at once instead of waiting when another process has the lock. A record
            // lock belongs to the process and is lost when that process closes any descriptor of
            // the file, so fd stays open until the child exits.
            if (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) {
                // Room for the 19 digits of the largest 64-bit value. The number is converted by
                // hand because the printf family is not on the list of calls allowed after fork.
                char digits[24];
                int length = 0;
                // Digits come out lowest first: 4071 is stored as 1, 7, 0, 4, and the swaps below
                // turn it into 4, 0, 7, 1.
                for (long value = ::getpid(); value > 0; value /= 10)
                    digits[length++] = char('0' + value % 10);
                for (int i = 0; i < length / 2; ++i)
                    std::swap(digits[i], digits[length - 1 - i]);
                // Cutting the file first removes a longer number left in it. No line end is
                // written, since the tests compare the content with the bare pid.
                if (::ftruncate(fd, 0) == 0 && ::write(fd, digits, size_t(length)) == length)
                    ok = 'y';
            }
            // Sent after the pid is written, so the parent may read the file as soon as it has the
            // answer.
            if (::write(ready[1], &ok, 1) == 1) {
                char c;
                // Blocks until the last write end of the release pipe is closed, then read returns
                // 0. The child closed its own copy above; otherwise it would wait for itself. The
                // end of the test process releases it as well.
                while (::read(release[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // This open descriptor is what keeps the child, and with it the lock, alive.
        m_release = release[1];
        struct pollfd wait = {ready[0], POLLIN, 0};
        char answer = 'n';
        // A child that ended without answering also wakes poll, but read then returns 0 and
        // m_holding stays false. The same happens when fork failed, because no write end is left
        // open.
        if (::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &answer, 1) == 1)
            m_holding = answer == 'y';
        ::close(ready[0]);
    }

    ~PidLockHolder() { stop(); }

    bool holding() const { return m_holding; }
    // Turns to -1 once stop() has run, so take the number while the child is alive.
    pid_t pid() const { return m_pid; }

    // Ends the child, which releases the lock.
    void stop()
    {
        // The destructor calls stop() again after an explicit call. Setting -1 keeps that second
        // call from closing a descriptor number that has been given out anew.
        if (m_release >= 0) {
            ::close(m_release);
            m_release = -1;
        }
        // Also guards the calls below: with -1, waitpid would take any child and kill would signal
        // every process it may reach.
        if (m_pid <= 0)
            return;
        // Waits up to 200 times 25 ms, five seconds, for the child to leave by itself before
        // killing it. Either way the child has been reaped on return, so its lock is gone and the
        // next check of the pid file is not a race.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            QThread::msleep(25);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

// Runs under a fresh root folder and restores the process-wide settings afterwards.
class GlobalSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Has to be set before the code under test asks for a path. It is held by pointer so that
        // TearDown can end it at a chosen moment.
        m_rootEnvironment = std::make_unique<CScopedEnv>("KYTESXI_ROOT", m_root.path().toUtf8());
        m_savedLogger = CGlobal::gp_logger;
        m_savedLogPath = CGlobal::g_gLogFilepath;
        m_savedTmpDir = CGlobal::g_engineTmpDir;
        m_savedDatabaseDir = CGlobal::g_databaseDir;
        m_savedStep = CGlobal::g_databaseSetUpStep;
        // Starting from null lets a test prove that setAppSettings made a logger.
        CGlobal::gp_logger = nullptr;
    }

    void TearDown() override
    {
        // Done while KYTESXI_ROOT still names the temporary folder; after the reset below the path
        // would lead out of it. The result is ignored because many tests leave no pid file.
        CGlobal::deleteLinuxServicePidFile();
        // Runs before the pointer is put back, so that it works on the test's logger and not on
        // the saved one.
        CGlobal::cleanUp();
        CGlobal::gp_logger = m_savedLogger;
        CGlobal::g_gLogFilepath = m_savedLogPath;
        CGlobal::g_engineTmpDir = m_savedTmpDir;
        CGlobal::g_databaseDir = m_savedDatabaseDir;
        CGlobal::g_databaseSetUpStep = m_savedStep;
        m_rootEnvironment.reset();
    }

    // Joins the two as text because QDir::filePath would return an absolute path unchanged and
    // drop the root.
    QString under(const QString& absolutePath) const { return QDir::cleanPath(m_root.path() + absolutePath); }

    QTemporaryDir m_root;
    std::unique_ptr<CScopedEnv> m_rootEnvironment;
    CLogger* m_savedLogger = nullptr;
    QString m_savedLogPath;
    QDir m_savedTmpDir;
    QDir m_savedDatabaseDir;
    CGlobal::DatabaseSetUpStep m_savedStep = nullptr;
};

// Set by the two steps below, which are plain functions and have no object to keep it in. It
// survives from one test to the next, so clear it before checking that no step ran.
QString g_stepFile;
bool recordingStep(const QString& file)
{
    g_stepFile = file;
    return true;
}
// Records the path although it fails, so that a step that ran and failed differs from one that was
// never called.
bool failingStep(const QString& file)
{
    g_stepFile = file;
    return false;
}

} // namespace

TEST(GlobalEnvironment, RootPrefixGoesInFrontOfFixedAbsolutePaths)
{
    struct Case
    {
        QByteArray root; // null: unset
        QString path;
        QString expected;
    };
    // An unset and an empty root both leave the path alone, as does a relative path. A slash at
    // the end of the root is not doubled, and one at the end of the path is kept.
    const Case cases[] = {
        {QByteArray("/tmp/root"), QStringLiteral("/var/run/kytesxid.pid"), QStringLiteral("/tmp/root/var/run/kytesxid.pid")},
        {QByteArray("/tmp/root/"), QStringLiteral("/var/tmp"), QStringLiteral("/tmp/root/var/tmp")},
        {QByteArray(), QStringLiteral("/var/tmp/kytesxi"), QStringLiteral("/var/tmp/kytesxi")},
        {QByteArray(""), QStringLiteral("/opt/kytesxi/temp"), QStringLiteral("/opt/kytesxi/temp")},
        {QByteArray("/tmp/root"), QStringLiteral("relative/name"), QStringLiteral("relative/name")},
        {QByteArray("/tmp/root"), QStringLiteral("/sys/block/sr0/device/"), QStringLiteral("/tmp/root/sys/block/sr0/device/")},
        {QByteArray(), QStringLiteral("/sys/block/sr0/device/"), QStringLiteral("/sys/block/sr0/device/")},
    };
    for (const Case& c : cases) {
        CScopedEnv root("KYTESXI_ROOT", c.root);
        // Streaming the unset root is fine, since constData() of a null QByteArray points at an
        // empty string.
        EXPECT_EQ(CGlobal::rootPath(c.path), c.expected) << c.root.constData() << " " << c.path.toStdString();
    }
}

TEST(GlobalEnvironment, PeerPortOverrideOnlyWhenValid)
{
    struct Case
    {
        QByteArray value;
        int expected;
    };
    // The argument 443 comes back for every value that is no port: unset, 0, above 65535 or a
    // word.
    const Case cases[] = {
        {QByteArray(), 443}, {QByteArray("8443"), 8443}, {QByteArray("0"), 443},
        {QByteArray("70000"), 443}, {QByteArray("https"), 443},
    };
    for (const Case& c : cases) {
        CScopedEnv port("KYTESXI_PEER_PORT", c.value);
        EXPECT_EQ(CGlobal::peerPort(443), c.expected) << c.value.constData();
    }
}

// The time scale is read once per process, so each value is tried in a fresh process.
TEST(GlobalEnvironmentDeathTest, TimeScaleDividesIntervalsButNeverBelowOneMillisecond)
{
    // This style starts the test program anew for each death test. A mere fork would inherit a
    // scale that an earlier test had already caused to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        CScopedEnv scale("KYTESXI_TIME_SCALE", "1000");
        // The division is in whole numbers: 300000 / 1000 is 300, while 999 / 1000 is 0 and is
        // raised to 1. Only a true 0 stays 0. The outcome travels as an exit code because the
        // parent cannot see the child's variables.
        EXPECT_EXIT(::_exit(CGlobal::timeScale() == 1000 && CGlobal::scaledMs(300000) == 300
                                    && CGlobal::scaledMs(10000) == 10 && CGlobal::scaledMs(999) == 1
                                    && CGlobal::scaledMs(1) == 1 && CGlobal::scaledMs(0) == 0
                                ? 0
                                : 1),
                    ::testing::ExitedWithCode(0), "");
    }
    // A scale that cannot be used counts as 1 here, so intervals keep their full length. The
    // refusal of such values lies in checkStartUpSettings, tested below.
    for (const char* invalid : {"0", "-4", "fast"}) {
        CScopedEnv scale("KYTESXI_TIME_SCALE", invalid);
        EXPECT_EXIT(::_exit(CGlobal::timeScale() == 1 && CGlobal::scaledMs(300000) == 300000 ? 0 : 1),
                    ::testing::ExitedWithCode(0), "")
            << invalid;
    }
}

// An integer setting the service would read as its default when it does not parse ends the start
// instead, with the setting and the value named.
TEST(GlobalEnvironment, IntegerSettingsThatAreNoPositiveIntRefuseTheStart)
{
    struct Case {
        const char* variable;
        const char* value;
        bool usable;
    };
    // Limits come in pairs, the last value accepted and the first refused: 2147483647 and
    // 2147483648 for the scale, 65535 and 65536 for the port.
    const Case cases[] = {
        {"KYTESXI_TIME_SCALE", "20", true},
        // Digits only: set to nothing, or with a blank around the digits, is no value to start at.
        {"KYTESXI_TIME_SCALE", "", false},
        {"KYTESXI_TIME_SCALE", " 5", false},
        {"KYTESXI_TIME_SCALE", "200 ", false},
        {"KYTESXI_TIME_SCALE", "2 0", false},
        {"KYTESXI_TIME_SCALE", "2147483647", true},
        // Leading zeros, however many, leave the value that fits in an int.
        {"KYTESXI_TIME_SCALE", "00000000005", true},
        {"KYTESXI_TIME_SCALE", "0000000000000000000002147483647", true},
        {"KYTESXI_TIME_SCALE", "0000000000000000000002147483648", false},
        {"KYTESXI_TIME_SCALE", "00000000000", false},
        {"KYTESXI_TIME_SCALE", "abc", false},
        {"KYTESXI_TIME_SCALE", "0", false},
        {"KYTESXI_TIME_SCALE", "-4", false},
        {"KYTESXI_TIME_SCALE", "1.5", false},
        {"KYTESXI_TIME_SCALE", "+20", false},
        {"KYTESXI_TIME_SCALE", "2147483648", false},
        {"KYTESXI_TIME_SCALE", "99999999999999999999", false},
        {"KYTESXI_PEER_PORT", "8443", true},
        {"KYTESXI_PEER_PORT", "65535", true},
        {"KYTESXI_PEER_PORT", "65536", false},
        {"KYTESXI_PEER_PORT", "0", false},
        {"KYTESXI_PEER_PORT", "", false},
        {"KYTESXI_PEER_PORT", " 8443", false},
        {"KYTESXI_PEER_PORT", "https", false},
        {"KYTESXI_PEER_PORT", "4294967739", false}, // 443 once it wraps round 32 bits
    };
    // Only the setting under test is set.
    const CScopedEnv scale("KYTESXI_TIME_SCALE", QByteArray());
    const CScopedEnv port("KYTESXI_PEER_PORT", QByteArray());
    const CScopedEnv ca("KYTESXI_CA_FILE", QByteArray());
    const CScopedEnv key("KYTESXI_KEY_FILE", QByteArray());
    const CScopedEnv maxBytes("KYTESXI_DOWNLOAD_MAX_BYTES", QByteArray());
    const CScopedEnv reserve("KYTESXI_DOWNLOAD_RESERVE_BYTES", QByteArray());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        const CScopedEnv setting(c.variable, c.value);
        QString failure;
        EXPECT_EQ(CGlobal::checkStartUpSettings(failure), c.usable) << failure.toStdString();
        if (!c.usable) {
            EXPECT_TRUE(failure.contains(QLatin1String(c.variable))) << failure.toStdString();
            // The value must appear between double quotes, so an empty setting still shows in the
            // message, as a pair of quotes with nothing between.
            EXPECT_TRUE(failure.contains(QStringLiteral("\"%1\"").arg(QLatin1String(c.value)))) << failure.toStdString();
        }
    }
    // The arguments are the text, the largest value allowed and the fallback. Leading zeros
    // neither hide that 70000 is above 65535 nor spoil 8443 below.
    for (const char* value : {"abc", "0", "70000", "000000000070000"})
        EXPECT_EQ(CGlobal::parsePositiveInt(QLatin1String(value), 65535, 443), 443) << value;
    EXPECT_EQ(CGlobal::parsePositiveInt(QStringLiteral("000000000008443"), 65535, 443), 8443);
}

// The CA bundle is judged as the TLS clients load it (OpenSSL reading the whole file into a
// store): a bundle with one good certificate and one malformed block is refused by them, so it
// is refused at the start and named; files that are not regular files are refused without being
// read.
TEST(GlobalEnvironment, TheCaBundleIsJudgedAsTheTlsClientsLoadIt)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    const QByteArray good = readBytes(tls.caCertificate);
    const QByteArray other = readBytes(tls.otherCaCertificate);
    // readBytes gives an empty array on failure, and then the cases built from a good certificate
    // and a bad block would be refused for the wrong reason.
    ASSERT_TRUE(good.contains("-----BEGIN CERTIFICATE-----"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Three kinds of damage: text outside the base64 alphabet, valid base64 that holds no
    // certificate, and a block that begins with real certificate text but has no END line.
    const QByteArray badBase64 = "-----BEGIN CERTIFICATE-----\nthis is not base64 at all!\n-----END CERTIFICATE-----\n";
    const QByteArray notACertificate = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
    const QByteArray unterminated = "-----BEGIN CERTIFICATE-----\n" + good.mid(good.indexOf('\n') + 1, 64) + "\n";
    struct Case {
        const char* name;
        QByteArray content;
        bool usable;
    };
    // Plain text between certificates does no harm, but one bad block spoils the whole bundle
    // whether it comes first or last. A file without any certificate is refused too.
    const Case cases[] = {
        {"one certificate", good, true},
        {"two certificates with text between", good + "\nsome comment\n" + other, true},
        {"good certificate, then a block that is not base64", good + badBase64, false},
        {"a block that is not base64, then a good certificate", badBase64 + good, false},
        {"good certificate, then a block that is no certificate", good + notACertificate, false},
        {"good certificate, then an unterminated block", good + unterminated, false},
        {"text without a certificate", QByteArray("not a certificate\n"), false},
        {"empty file", QByteArray(), false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file of its own, so nothing of an earlier bundle can be read again.
        const QString path = dir.filePath(QStringLiteral("bundle%1.pem").arg(index++));
        ASSERT_TRUE(writeBytes(path, c.content));
        // What the clients' own loader makes of the file.
        X509_STORE* store = X509_STORE_new();
        ASSERT_NE(store, nullptr);
        const bool openSslLoads = X509_STORE_load_file(store, QFile::encodeName(path).constData()) == 1;
        X509_STORE_free(store);
        // Holds the table itself against OpenSSL. If this fails, the expectation is wrong for the
        // library in use; if only the check below fails, checkCaFile disagrees with the library.
        EXPECT_EQ(openSslLoads, c.usable);

        const CScopedEnv ca("KYTESXI_CA_FILE", QFile::encodeName(path));
        QString failure;
        EXPECT_EQ(CGlobal::checkCaFile(failure), c.usable) << failure.toStdString();
        if (!c.usable) {
            EXPECT_TRUE(failure.contains(QStringLiteral("KYTESXI_CA_FILE names %1").arg(path))) << failure.toStdString();
        }
    }

    // Not a regular file: refused, and said what it is. (A FIFO, which would block a reader that
    // waits for a writer, is tried on the service itself, within a bound.)
    const struct {
        const char* name;
        QString path;
        const char* cause;
    } specials[] = {
        {"folder", dir.path(), "it is a folder, not a regular file"},
        {"device", QStringLiteral("/dev/null"), "it is a device or a socket, not a regular file"},
    };
    // Opening /dev/null succeeds and reads as empty, so only a look at the file's type can give
    // the cause expected here.
    for (const auto& special : specials) {
        SCOPED_TRACE(special.name);
        const CScopedEnv ca("KYTESXI_CA_FILE", QFile::encodeName(special.path));
        QString failure;
        EXPECT_FALSE(CGlobal::checkCaFile(failure));
        EXPECT_TRUE(failure.contains(QLatin1String(special.cause))) << failure.toStdString();
        QByteArray content;
        QString cause;
        // Called directly, the reader gives the bare cause, compared whole; checkCaFile wraps the
        // same words in a longer message, so there only containment is checked.
        EXPECT_FALSE(CGlobal::readRegularFile(special.path, 4096, content, cause));
        EXPECT_EQ(cause, QLatin1String(special.cause));
    }
}

TEST(GlobalEnvironment, ByteCountsAreDecimalBytesWithinBounds)
{
    struct Case
    {
        const char* text;
        bool zeroAllowed;
        qint64 expected;
    };
    // The fallback -7 is no possible count, so a refusal cannot be mistaken for an accepted 0. The
    // largest count accepted is 2 to the power 62, and one more is refused. Unlike the settings
    // judged at the start, blanks around the digits are allowed here.
    const Case cases[] = {
        {"1048576", false, 1048576},  {" 4096 ", false, 4096},      {"0", true, 0},
        {"0", false, -7},             {"", true, -7},               {"-1", true, -7},
        {"4G", false, -7},            {"1e9", false, -7},           {"0x10", false, -7},
        {"4611686018427387904", false, qint64(1) << 62},             {"4611686018427387905", false, -7},
        {"99999999999999999999", false, -7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CGlobal::parseByteCount(QString::fromLatin1(c.text), -7, c.zeroAllowed), c.expected) << c.text;
}

// The download bounds are read once per process, so each value is tried in a fresh process.
TEST(GlobalEnvironmentDeathTest, DownloadBoundsComeFromTheEnvironmentOrTheirDefaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        // A null pointer becomes a null QByteArray, which leaves the variable unset.
        const char* maxBytes;
        const char* reserveBytes;
        qint64 expectedMax;
        qint64 expectedReserve;
    };
    // The first row spells the defaults as numbers, 4294967296 and 536870912 bytes, and the last
    // uses the constants, so together they pin the constants' values. Zero is a valid reserve but
    // no valid maximum.
    const Case cases[] = {
        {nullptr, nullptr, qint64(4) << 30, qint64(512) << 20},
        {"1048576", "0", 1048576, 0},
        {"0", "lots", CGlobal::kDefaultDownloadMaxBytes, CGlobal::kDefaultDownloadReserveBytes},
    };
    for (const Case& c : cases) {
        CScopedEnv maxBytes("KYTESXI_DOWNLOAD_MAX_BYTES", c.maxBytes);
        CScopedEnv reserve("KYTESXI_DOWNLOAD_RESERVE_BYTES", c.reserveBytes);
        EXPECT_EXIT(::_exit(CGlobal::downloadMaxBytes() == c.expectedMax
                                    && CGlobal::downloadReserveBytes() == c.expectedReserve
                                ? 0
                                : 1),
                    ::testing::ExitedWithCode(0), "")
            << (c.maxBytes ? c.maxBytes : "unset");
    }
}

TEST(GlobalStartupDeathTest, StandardChannelsPointAtDevNullSoNewFilesNeverTakeTheirNumbers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs only in the death test's child, since it replaces the channels the test program reports
    // on. Each step returns its own number, so the exit code tells which one failed.
    auto check = [] {
        ::close(STDOUT_FILENO); // a channel already closed is reopened as well
        if (!CGlobal::closeStandardFds())
            return 1;
        struct stat devNull;
        if (::stat("/dev/null", &devNull) != 0)
            return 2;
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            struct stat channel;
            // st_rdev names the device behind a channel, so equal values mean that the channel
            // leads to the null device.
            if (::fstat(fd, &channel) != 0 || channel.st_rdev != devNull.st_rdev)
                return 3;
        }
        // open returns the lowest free number, so a result above 2 shows that all three standard
        // numbers are taken.
        const int opened = ::open("/dev/zero", O_RDONLY);
        return opened > STDERR_FILENO ? 0 : 4;
    };
    EXPECT_EXIT(::_exit(check()), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalSettingsTest, AppSettingsCreateFolderLoggerAndMainLogUnderRoot)
{
    ASSERT_TRUE(CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_service.log")));
    EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), under(QStringLiteral("/var/tmp/kytesxi")));
    EXPECT_EQ(CGlobal::g_gLogFilepath, under(QStringLiteral("/var/tmp/kytesxi/kytesxi_service.log")));
    ASSERT_NE(CGlobal::gp_logger, nullptr);

    KYT_LOG_INFO(QStringLiteral("started under a test root"));
    // Read while the logger still exists, so a record must have reached the file by the time the
    // macro returns.
    const QString text = QString::fromUtf8(readBytes(CGlobal::g_gLogFilepath));
    EXPECT_TRUE(text.contains(QStringLiteral("*          KYT ESXi Log")));
    // The record carries this source file's name; renaming the file means changing this text.
    EXPECT_TRUE(text.contains(QStringLiteral(":: [test_globalsettings.cpp:")));
    EXPECT_TRUE(text.contains(QStringLiteral(":: Thread id: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("started under a test root")));
}

TEST_F(GlobalSettingsTest, AppSettingsWithoutTemporaryFolderStillLeaveALogger)
{
    // A file where the root folder should be: no folder can be made below it.
    const QString blocked = m_root.filePath(QStringLiteral("blocked"));
    ASSERT_TRUE(writeBytes(blocked, "file"));
    CScopedEnv root("KYTESXI_ROOT", blocked.toUtf8());
    // A leftover path shows that a failed set-up empties the member instead of leaving it as it
    // was.
    CGlobal::g_gLogFilepath = QStringLiteral("/left/over/from/before.log");

    EXPECT_FALSE(CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_service.log")));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    EXPECT_TRUE(CGlobal::g_gLogFilepath.isEmpty());
    KYT_LOG_ERROR(QStringLiteral("goes nowhere, does not crash"));
}

TEST_F(GlobalSettingsTest, TempDirFallsBackToVarTmpUnderRoot)
{
    const QString baseFile = m_root.filePath(QStringLiteral("not-a-folder"));
    ASSERT_TRUE(writeBytes(baseFile, "file"));
    // The base is a regular file and cannot hold a folder, yet the result is true: falling back to
    // /var/tmp below the root counts as success.
    EXPECT_TRUE(CGlobal::setTempDir(baseFile, QStringLiteral("kytesxi")));
    EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), under(QStringLiteral("/var/tmp/kytesxi")));

    // A usable base is taken as given and replaces the folder set by the call before.
    EXPECT_TRUE(CGlobal::setTempDir(m_root.path(), QStringLiteral("given")));
    EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), m_root.filePath(QStringLiteral("given")));
}

TEST_F(GlobalSettingsTest, DatabaseSetUpCreatesVersionFolderAndHandsDatabaseFileToDatabaseLayer)
{
    ASSERT_TRUE(CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_service.log")));
    // Has to be in place before setDatabase, which calls it with the database file's path.
    CGlobal::g_databaseSetUpStep = &recordingStep;
    PostedEventRecorder events;

    // False is the good outcome: setDatabase returns true when the set-up failed and a stop was
    // requested, as the next test shows.
    EXPECT_FALSE(CGlobal::setDatabase());
    const QString folder = under(QStringLiteral("/var/tmp/kytesxi/2_8_0_0"));
    EXPECT_EQ(CGlobal::g_databaseDir.absolutePath(), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(g_stepFile, folder + QStringLiteral("/kytesxi.pdb"));
    EXPECT_TRUE(readBytes(under(QStringLiteral("/var/tmp/kytesxi/database.log"))).contains("*          Database Log"));
    EXPECT_TRUE(events.deliver().isEmpty());
}

TEST_F(GlobalSettingsTest, FailedDatabaseSetUpRequestsOrderlyStop)
{
    struct Case
    {
        const char* name;
        bool blockFolder;
        CGlobal::DatabaseSetUpStep step;
        const char* logged;
    };
    const Case cases[] = {
        {"folder cannot be created", true, &recordingStep,
         "Failed to the create the database version folder 2.8.0.0 in directory "},
        {"database layer fails", false, &failingStep, "Failed to set up the database "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind; the file that blocks the folder in the first
        // case would otherwise make the second fail at the wrong step.
        QDir(under(QStringLiteral("/var/tmp/kytesxi"))).removeRecursively();
        ASSERT_TRUE(CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_service.log")));
        if (c.blockFolder) {
            ASSERT_TRUE(writeBytes(under(QStringLiteral("/var/tmp/kytesxi/2_8_0_0")), "file"));
        }
        CGlobal::g_databaseSetUpStep = c.step;
        // Emptied so that an empty value after the call means the step was not run.
        g_stepFile.clear();
        // Keeps the requested stop from reaching the application. deliver() below also takes it
        // off the queue, so it cannot run during a later test.
        PostedEventRecorder events;

        EXPECT_TRUE(CGlobal::setDatabase());
        const QString text = QString::fromUtf8(readBytes(CGlobal::g_gLogFilepath));
        EXPECT_TRUE(text.contains(QStringLiteral("[ERROR] :: "))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(c.logged))) << text.toStdString();
        // Without the version folder the step must not be called; with it, the step must have run,
        // even though it fails.
        EXPECT_EQ(g_stepFile.isEmpty(), c.blockFolder);
        // The database log is made only once the step has succeeded, so neither failure may leave
        // one.
        EXPECT_FALSE(QFile::exists(under(QStringLiteral("/var/tmp/kytesxi/database.log"))));
        // A queued call to the application's stop, not the shutdown event nothing handles.
        EXPECT_EQ(events.deliver(), QList<int>{QEvent::MetaCall});
    }
}

TEST_F(GlobalSettingsTest, ShutDownRequestPostsEventToApplication)
{
    PostedEventRecorder events;
    CGlobal::initiateShutDown();
    EXPECT_EQ(events.deliver(), QList<int>{192});
}

TEST_F(GlobalSettingsTest, PidFileHoldsPidWithoutLineEndUntilDeleted)
{
    const QString pidFile = under(QStringLiteral("/var/run/kytesxid.pid"));
    EXPECT_EQ(CGlobal::pidFilePath(), pidFile);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pidFile).absolutePath()));
    ASSERT_TRUE(writeBytes(pidFile, "123456789012345")); // longer, left by an earlier run

    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    // Compares the whole content: if the old text were not cut off, a pid of 4071 would leave
    // 407156789012345.
    EXPECT_EQ(readBytes(pidFile), pid);
    int read = 0;
    EXPECT_TRUE(CGlobal::readLinuxServicePidFile(read));
    EXPECT_EQ(read, QCoreApplication::applicationPid());
    EXPECT_FALSE(CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE))
        << "the running instance is this process";

    EXPECT_TRUE(CGlobal::deleteLinuxServicePidFile());
    EXPECT_FALSE(QFile::exists(pidFile));
    // With the file already gone there is nothing to delete, and that is reported as false.
    EXPECT_FALSE(CGlobal::deleteLinuxServicePidFile());

    ASSERT_TRUE(writeBytes(pidFile, "not a number\n"));
    // Set to -1 so that the 0 below is known to come from the call. True means that the file could
    // be read, and 0 that it held no number.
    read = -1;
    EXPECT_TRUE(CGlobal::readLinuxServicePidFile(read));
    EXPECT_EQ(read, 0);
    EXPECT_TRUE(CGlobal::deleteLinuxServicePidFile()) << "a stale file may go";
}

// A child the instance forked keeps its copy of the pid file open (an engine run stuck between
// its fork and its exec when the service was killed): once the instance is gone, the child does
// not hold the next start off. The file is linked under a second name so that, after the
// instance has removed it and let go of it, the same file is put back where the next start
// looks, still open in the child.
TEST_F(GlobalSettingsTest, AForkedChildLeftBehindDoesNotHoldTheInstanceLock)
{
    const QString pidFile = under(QStringLiteral("/var/run/kytesxid.pid"));
    const QString kept = under(QStringLiteral("/var/run/kept.pid"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pidFile).absolutePath()));
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    // A hard link keeps the same file alive under a second name when the first is removed.
    ASSERT_EQ(::link(QFile::encodeName(pidFile).constData(), QFile::encodeName(kept).constData()), 0);

    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // Forked while this process has the pid file open and locked, so the child gets a copy of that
    // descriptor.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls: waits with every descriptor of the parent still open.
        ::close(release[1]);
        char c;
        while (::read(release[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(release[0]);

    EXPECT_TRUE(CGlobal::deleteLinuxServicePidFile());
    // Puts back the very file the child has open. A newly made file would prove nothing, as the
    // child would have no descriptor of it.
    ASSERT_EQ(::rename(QFile::encodeName(kept).constData(), QFile::encodeName(pidFile).constData()), 0);
    // A lock tied to the open file itself would live on through the child's copy of the
    // descriptor. A record lock belongs to the process that took it, and fork does not pass it on.
    EXPECT_FALSE(CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE))
        << "the child that still has the file open is no running instance";
    EXPECT_TRUE(CGlobal::writeLinuxServicePidToFile()) << "the next start takes the lock";
    EXPECT_EQ(readBytes(pidFile), QByteArray::number(QCoreApplication::applicationPid()));
    int read = 0;
    EXPECT_TRUE(CGlobal::readLinuxServicePidFile(read));
    EXPECT_EQ(read, QCoreApplication::applicationPid());

    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
}

TEST_F(GlobalSettingsTest, SecondInstanceIsRefusedWithoutTouchingRunningInstancesPidFile)
{
    const QString pidFile = under(QStringLiteral("/var/run/kytesxid.pid"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pidFile).absolutePath()));
    PidLockHolder running(pidFile);
    ASSERT_TRUE(running.holding());
    // Taken before running.stop(), after which pid() no longer gives the child's number.
    const QByteArray runningPid = QByteArray::number(running.pid());
    ASSERT_EQ(readBytes(pidFile), runningPid);

    EXPECT_TRUE(CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE));
    EXPECT_FALSE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_FALSE(CGlobal::deleteLinuxServicePidFile());
    // The unchanged content shows that the refused write did not cut the file before it found the
    // lock taken.
    EXPECT_EQ(readBytes(pidFile), runningPid);

    // Once the running instance has gone, a new start takes over.
    running.stop();
    EXPECT_FALSE(CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE));
    EXPECT_TRUE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_EQ(readBytes(pidFile), QByteArray::number(QCoreApplication::applicationPid()));
}

TEST_F(GlobalSettingsTest, ProcessListingCountsProgramsByExactNameUpToTwo)
{
    // A program of a name no other process carries: a copy of sleep.
    const QString name = QStringLiteral("kyts%1").arg(QCoreApplication::applicationPid());
    const QString program = m_root.filePath(name);
    // Copying the program lets the test choose the name under which the process runs.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

    EXPECT_EQ(CGlobal::countInstanceisRunninginLinux(name), 0);
    EXPECT_FALSE(CGlobal::checkInstanceisRunninginLinux(name));

    std::vector<std::unique_ptr<QProcess>> running;
    // Three are started, one more than the limit, so the 2 below shows that counting stops there
    // and does not merely match the number running.
    for (int i = 0; i < 3; ++i) {
        running.push_back(std::make_unique<QProcess>());
        running.back()->start(program, {QStringLiteral("30")});
        ASSERT_TRUE(running.back()->waitForStarted(10000));
    }
    EXPECT_EQ(CGlobal::countInstanceisRunninginLinux(name), 2);
    EXPECT_TRUE(CGlobal::checkInstanceisRunninginLinux(name));
    // The name is a word, not a pattern or a prefix.
    QString pattern = name;
    // Changes the fourth letter: kyts4071 becomes kyt.4071, which would match the running program
    // if the name were read as a regular expression. The line after next drops the last digit to
    // try a mere prefix.
    pattern[3] = QLatin1Char('.');
    EXPECT_FALSE(CGlobal::checkInstanceisRunninginLinux(pattern));
    EXPECT_FALSE(CGlobal::checkInstanceisRunninginLinux(name.left(name.size() - 1)));

    for (auto& process : running) {
        process->kill();
        // Waiting also reaps the process, so none of the copies is left in the process list for
        // later tests.
        EXPECT_TRUE(process->waitForFinished(10000));
    }
}

// The engine's program is seen by name in both generations, the newer one's included. (Whether
// none is found is not asserted: other tests on the machine may run a fake engine meanwhile.)
TEST_F(GlobalSettingsTest, TheEngineIsFoundByNameInEitherGeneration)
{
    for (const char* name : {"jyr_bin_x64", "dyvjyr_bin_x64"}) {
        SCOPED_TRACE(name);
        const QString folder = m_root.filePath(QLatin1String(name) + QStringLiteral("-folder"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString program = folder + QLatin1Char('/') + QLatin1String(name);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
        ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        QProcess engine;
        engine.start(program, {QStringLiteral("30")});
        ASSERT_TRUE(engine.waitForStarted(10000));
        EXPECT_TRUE(CGlobal::checkForRunningDYVJYRInstance());
        // Ended and reaped before the next name is tried, so this engine cannot be what the second
        // round finds.
        engine.kill();
        EXPECT_TRUE(engine.waitForFinished(10000));
    }
}
