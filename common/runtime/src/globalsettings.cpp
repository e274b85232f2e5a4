// Process-wide settings and start-up of CGlobal: temporary folder, global logger, database
// folder, standard channels, pid file and instance checks, and the environment seams.
#include "global.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextCodec>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"
#include "logger.h"

// The object store sits above this layer: registerRecordTypes() installs its set-up here.
CGlobal::DatabaseSetUpStep CGlobal::g_databaseSetUpStep = nullptr;
CGlobal::DatabaseCheckStep CGlobal::g_databaseCheckStep = nullptr;

namespace {
const char kTempBase[] = "/var/tmp";
const char kPidFile[] = "/var/run/kytesxid.pid";
const char kDatabaseFileName[] = "kytesxi.pdb";
const char kDatabaseLogName[] = "database.log";
const char kServiceProgram[] = "kytesxiservice";
// The demo build of the service: the same program over loopback peers, woken the same way.
const char kDemoServiceProgram[] = "kytesxiservice-demo";
const char kFrontEndProgram[] = "kytesxi";
const char kToolsProgram[] = "kyt";
const int kShutDownEventType = 192;
// The quit path of the service ends the process with this status.
const int kOrderlyStopExitCode = 1;
const int kListingBoundMs = 5000;

// The pid file may be read by anyone; nobody but the service writes it.
const unsigned kPidFileMode = 0644;
// The database and its companions hold credentials.
const unsigned kDatabaseFileMode = 0600;

// Descriptor of the locked pid file while this process is the running instance. Written on
// the main thread during start-up and at the orderly stop only.
int g_pidFileFd = -1;

// The copy of standard output kept while the service starts (-1 when none), and the lock that
// keeps it from being closed under a writer.
int g_startUpConsoleFd = -1;
QMutex g_consoleMutex;

bool writeFully(int fd, const QByteArray& data)
{
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// Outcome of trying the pid file's lock from a new descriptor.
enum class PidLock { Free, HeldElsewhere, NoFile, Refused, Error };

// The pid file is opened without following a link. Only a plain file of the service's own user
// is ever written or removed (own set; why another is refused goes to failure); merely looking
// for the running instance's lock does not ask whose file it is, so a front end of another user
// still learns that the service runs.
//
// The lock is a record lock (fcntl), which belongs to the process that took it and is not taken
// along by fork. A child the service forks (an engine run between its fork and its exec) shares
// the open file but not the lock: when the service is killed at the wrong moment and such a
// child is left stuck, the lock still ends with the service, and the next start is not refused
// for ever as it was with a lock on the shared open file (flock). A descriptor opened for reading
// only can look at the lock but not take it. The one rule of record locks: the holder loses the
// lock when it closes any descriptor of the file, so the holder reads the file through its own.
PidLock probePidLock(const QString& path, int flags, bool own, int* fdOut, QString* failure = nullptr)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    if (own) {
        if (!(flags & O_CREAT) && ::access(name.constData(), F_OK) != 0 && errno == ENOENT)
            return PidLock::NoFile;
        QString reason;
        fd = CGlobal::openOwnFile(path, flags, kPidFileMode, reason);
        if (fd < 0) {
            if (failure)
                *failure = reason;
            return PidLock::Refused;
        }
    } else {
        fd = ::open(name.constData(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? PidLock::NoFile : PidLock::Error;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file
    if ((flags & O_ACCMODE) == O_RDONLY) {
        if (::fcntl(fd, F_GETLK, &lock) != 0) {
            ::close(fd);
            return PidLock::Error;
        }
        if (lock.l_type != F_UNLCK) {
            ::close(fd);
            return PidLock::HeldElsewhere;
        }
    } else if (::fcntl(fd, F_SETLK, &lock) != 0) {
        const int cause = errno;
        ::close(fd);
        return cause == EACCES || cause == EAGAIN ? PidLock::HeldElsewhere : PidLock::Error;
    }
    if (fdOut)
        *fdOut = fd;
    else
        ::close(fd);
    return PidLock::Free;
}

bool checkDatabaseFiles(const QString& databaseFile, QString& failure)
{
    const int fd = CGlobal::openOwnFile(databaseFile, O_RDWR | O_CREAT, kDatabaseFileMode, failure);
    if (fd < 0)
        return false;
    ::close(fd);
    // SQLite opens its companions by name and, run by root, hands them to the database's owner;
    // only ours are taken.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QString companion = databaseFile + QLatin1String(suffix);
        struct stat st;
        if (::lstat(QFile::encodeName(companion).constData(), &st) != 0)
            continue;
        const int companionFd = CGlobal::openOwnFile(companion, O_RDWR, kDatabaseFileMode, failure);
        if (companionFd < 0)
            return false;
        ::close(companionFd);
    }
    return true;
}

// The process listing as ps prints it, one trimmed line per entry; ps runs without a shell.
bool readProcessListing(const QStringList& psArgs, QStringList& lines)
{
    QByteArray output;
    QByteArray error;
    int exitCode = 0;
    if (!CGlobal::runProcessBounded(QString(), QStringLiteral("ps"), psArgs, output, error, exitCode, kListingBoundMs))
        return false;
    lines.clear();
    for (const QByteArray& line : output.split('\n'))
        lines << QString::fromLocal8Bit(line).trimmed();
    return true;
}
} // namespace

// ---- environment seams ----

QString CGlobal::rootPath(const QString& absolutePath)
{
    const QString root = qEnvironmentVariable("KYTESXI_ROOT");
    if (root.isEmpty() || !QFileInfo(absolutePath).isAbsolute())
        return absolutePath;
    QString prefixed = QDir::cleanPath(root + QLatin1Char('/') + absolutePath);
    // Callers append file names to folder paths that end in a separator; keep it.
    if (absolutePath.endsWith(QLatin1Char('/')) && !prefixed.endsWith(QLatin1Char('/')))
        prefixed += QLatin1Char('/');
    return prefixed;
}

int CGlobal::timeScale()
{
    static const int scale = parsePositiveInt(qEnvironmentVariable("KYTESXI_TIME_SCALE"), INT_MAX, 1);
    return scale;
}

int CGlobal::scaledMs(int ms)
{
    if (ms <= 0)
        return ms;
    return qMax(1, ms / timeScale());
}

int CGlobal::scaledBoundMs(int ms)
{
    if (ms <= 0)
        return ms;
    return qMax(scaledMs(ms), ms / kMaxBoundScale);
}

namespace {
const int kMostPort = 65535;
}

int CGlobal::peerPort(int defaultPort)
{
    return parsePositiveInt(qEnvironmentVariable("KYTESXI_PEER_PORT"), kMostPort, defaultPort);
}

int CGlobal::parsePositiveInt(const QString& text, int most, int fallback)
{
    // Digits only, nothing around them: a value with a blank in it is a mistyped setting, and a
    // start at what it seems to say would hide that.
    static const QRegularExpression decimal(QStringLiteral("\\A[0-9]+\\z"));
    if (!decimal.match(text).hasMatch())
        return fallback;
    // Leading zeros say nothing: "0005" is 5 however many of them there are.
    int first = 0;
    while (first < text.size() - 1 && text.at(first) == QLatin1Char('0'))
        ++first;
    const QStringRef digits = text.midRef(first);
    if (digits.size() > 10)
        return fallback;
    bool ok = false;
    // Ten digits may still pass an int: read wider, then bounded.
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || value < 1 || value > qMin<qint64>(most, INT_MAX))
        return fallback;
    return int(value);
}

qint64 CGlobal::parseByteCount(const QString& text, qint64 fallback, bool zeroAllowed)
{
    const QString digits = text.trimmed();
    static const QRegularExpression decimal(QStringLiteral("\\A[0-9]{1,19}\\z"));
    if (!decimal.match(digits).hasMatch())
        return fallback;
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    // Far beyond any disk, and still clear of overflow when sizes are added to it.
    if (!ok || value > (qint64(1) << 62) || (value == 0 && !zeroAllowed))
        return fallback;
    return value;
}

namespace {

qint64 byteSetting(const char* variable, qint64 fallback, bool zeroAllowed)
{
    const QString text = qEnvironmentVariable(variable);
    if (text.isEmpty())
        return fallback;
    const qint64 value = CGlobal::parseByteCount(text, -1, zeroAllowed);
    if (value < 0) {
        KYT_LOG_WARN(QStringLiteral("%1=\"%2\" is no valid number of bytes; %3 is used")
                         .arg(QLatin1String(variable), text)
                         .arg(fallback));
        return fallback;
    }
    return value;
}

} // namespace

qint64 CGlobal::downloadMaxBytes()
{
    static const qint64 bound = byteSetting("KYTESXI_DOWNLOAD_MAX_BYTES", kDefaultDownloadMaxBytes, false);
    return bound;
}

qint64 CGlobal::downloadReserveBytes()
{
    static const qint64 reserve = byteSetting("KYTESXI_DOWNLOAD_RESERVE_BYTES", kDefaultDownloadReserveBytes, true);
    return reserve;
}

namespace {

// A CA bundle far bigger than this is not one; reading stops there.
const qint64 kCaFileLimit = qint64(16) << 20;

// False with the cause when a byte setting is set but is no number of bytes: the service would
// otherwise first notice it at its first download, hours after the start.
bool checkByteSetting(const char* variable, bool zeroAllowed, QString& failure)
{
    const QString text = qEnvironmentVariable(variable);
    if (text.isEmpty() || CGlobal::parseByteCount(text, -1, zeroAllowed) >= 0)
        return true;
    failure = QStringLiteral("%1=\"%2\" is no %3number of bytes")
                  .arg(QLatin1String(variable), text, zeroAllowed ? QString() : QStringLiteral("positive "));
    return false;
}

// The same for an integer setting: one that does not parse would otherwise be read as its
// default without a word (a time scale of "abc" as 1).
bool checkIntSetting(const char* variable, int most, QString& failure)
{
    // Only an unset variable means the default: one set to nothing is a value like any other
    // that is no number.
    const QString text = qEnvironmentVariable(variable);
    if (!qEnvironmentVariableIsSet(variable) || CGlobal::parsePositiveInt(text, most, -1) > 0)
        return true;
    failure = QStringLiteral("%1=\"%2\" is no whole number from 1 to %3").arg(QLatin1String(variable), text).arg(most);
    return false;
}

// What OpenSSL said last on this thread, its queue emptied.
QString openSslError()
{
    QString text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = QString::fromLatin1(buffer);
    }
    return text.isEmpty() ? QStringLiteral("no reason given") : text;
}

// The bundle read as libcurl and gSOAP have OpenSSL load a CA file into their store: every PEM
// block of the file in one pass, where a block that does not parse fails the whole file, and a
// file without a certificate is refused as well. Qt keeps the blocks it can read and would pass
// a file the clients then refuse.
bool judgeCaBundle(const QByteArray& content, QString& cause)
{
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.constData(), content.size()), &BIO_free);
    if (!bio) {
        cause = QStringLiteral("no memory to read it");
        return false;
    }
    const auto freeInfos = [](STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); };
    std::unique_ptr<STACK_OF(X509_INFO), decltype(freeInfos)> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr), freeInfos);
    if (!infos) {
        cause = QStringLiteral("OpenSSL refuses the whole file, as the TLS clients would (%1)").arg(openSslError());
        return false;
    }
    ERR_clear_error();
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        if (sk_X509_INFO_value(infos.get(), i)->x509)
            return true;
    }
    cause = QStringLiteral("it holds no PEM certificate");
    return false;
}

} // namespace

bool CGlobal::readRegularFile(const QString& path, qint64 limit, QByteArray& content, QString& failure)
{
    const QByteArray name = QFile::encodeName(path);
    // Opened without blocking: a FIFO would wait in open() for a writer, with the start-up
    // stuck and deaf to SIGTERM. What is not a regular file is refused once it is open.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = S_ISFIFO(st.st_mode)  ? QStringLiteral("it is a FIFO, not a regular file")
                  : S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder, not a regular file")
                                        : QStringLiteral("it is a device or a socket, not a regular file");
        ::close(fd);
        return false;
    }
    content.clear();
    const qint64 most = limit + 1;
    char buffer[16384];
    while (content.size() < most) {
        const ssize_t n = ::read(fd, buffer, size_t(qMin<qint64>(sizeof buffer, most - content.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, int(n));
    }
    ::close(fd);
    return true;
}

bool CGlobal::checkCaFile(QString& failure)
{
    QByteArray content;
    return readCaFile(content, failure);
}

bool CGlobal::readCaFile(QByteArray& content, QString& failure)
{
    content.clear();
    const QString path = qEnvironmentVariable("KYTESXI_CA_FILE");
    if (path.isEmpty())
        return true;
    QString cause;
    if (!readRegularFile(path, kCaFileLimit, content, cause)) {
        failure = QStringLiteral("KYTESXI_CA_FILE names %1, which cannot be read: %2").arg(path, cause);
        content.clear();
        return false;
    }
    if (content.size() > kCaFileLimit) {
        failure = QStringLiteral("KYTESXI_CA_FILE names %1, which is larger than %2 bytes: no CA bundle").arg(path).arg(kCaFileLimit);
        content.clear();
        return false;
    }
    if (!judgeCaBundle(content, cause)) {
        failure = QStringLiteral("KYTESXI_CA_FILE names %1, which cannot be used: %2").arg(path, cause);
        content.clear();
        return false;
    }
    return true;
}

bool CGlobal::checkStartUpSettings(QString& failure)
{
    return checkIntSetting("KYTESXI_TIME_SCALE", INT_MAX, failure) && checkIntSetting("KYTESXI_PEER_PORT", kMostPort, failure)
        && checkByteSetting("KYTESXI_DOWNLOAD_MAX_BYTES", false, failure)
        && checkByteSetting("KYTESXI_DOWNLOAD_RESERVE_BYTES", true, failure) && checkCaFile(failure)
        && checkKeyFile(failure);
}

// ---- process-wide settings and start-up ----

void CGlobal::printOnConsole(const QString& text, bool lineEnd)
{
    QByteArray bytes = text.toUtf8();
    // Output ends at an embedded zero character, as for any C string.
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    {
        QMutexLocker locker(&g_consoleMutex);
        if (g_startUpConsoleFd >= 0) {
            // What was printed before through standard output comes first.
            std::fflush(stdout);
            if (lineEnd)
                bytes += '\n';
            writeFully(g_startUpConsoleFd, bytes);
        } else {
            std::fputs(bytes.constData(), stdout);
            if (lineEnd)
                std::fputc('\n', stdout);
        }
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

bool CGlobal::holdStartUpConsole()
{
    QMutexLocker locker(&g_consoleMutex);
    if (g_startUpConsoleFd >= 0)
        return true;
    std::fflush(stdout);
    // Above the standard numbers and not inherited by the programs the service starts.
    g_startUpConsoleFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return g_startUpConsoleFd >= 0;
}

void CGlobal::releaseStartUpConsole()
{
    QMutexLocker locker(&g_consoleMutex);
    if (g_startUpConsoleFd < 0)
        return;
    ::close(g_startUpConsoleFd);
    g_startUpConsoleFd = -1;
}

bool CGlobal::setTempDir(const QString& baseFolder, const QString& folderName)
{
    // The base folders (/var/tmp) are open to every local user: the service's folder in them is
    // its own or it is not used.
    const QString message = QStringLiteral("ERROR :: Not able to create the KYT directory in %1: %2");
    QString failure;
    if (!baseFolder.isEmpty()) {
        const QDir base(baseFolder);
        g_engineTmpDir = base;
        if (makePrivateFolder(base.absoluteFilePath(folderName), failure)) {
            g_engineTmpDir = QDir(base.absoluteFilePath(folderName));
            return true;
        }
        printOnConsole(message.arg(base.canonicalPath(), failure), true);
    }
    const QDir fallback(rootPath(QString::fromLatin1(kTempBase)));
    g_engineTmpDir = fallback;
    if (makePrivateFolder(fallback.absoluteFilePath(folderName), failure)) {
        g_engineTmpDir = QDir(fallback.absoluteFilePath(folderName));
        return true;
    }
    printOnConsole(message.arg(fallback.canonicalPath(), failure), true);
    return false;
}

bool CGlobal::setAppSettings(const QString& programName, const QString& logFileName)
{
    g_gLogFilepath.clear();
    const bool folderReady = setTempDir(QString(), programName);

    // A logger exists even when nothing can be written, so that every component may log.
    delete gp_logger;
    gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_LINE);
    if (!folderReady)
        return false;

    if (!gp_logger->initialize()) {
        printOnConsole(QStringLiteral("ERROR :: Failed to initialize the global logger"), true);
        return false;
    }
    g_gLogFilepath = g_engineTmpDir.absoluteFilePath(logFileName);
    QString failure;
    if (!gp_logger->registerLogFile(g_gLogFilepath, QStringLiteral("KYT ESXi Log"), &failure)) {
        printOnConsole(QStringLiteral("ERROR :: Failed to open the log file %1: %2").arg(g_gLogFilepath, failure), true);
        return false;
    }
    return true;
}

bool CGlobal::setDatabase()
{
    QString folderName = g_dyvkytESXIVersion;
    folderName.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString failure;
    if (!makePrivateFolder(g_engineTmpDir.absoluteFilePath(folderName), failure)) {
        const QString message = QStringLiteral("Failed to the create the database version folder %1 in directory %2: %3")
                                    .arg(g_dyvkytESXIVersion, g_engineTmpDir.absolutePath(), failure);
        KYT_LOG_ERROR(message);
        printOnConsole(QStringLiteral("ERROR :: ") + message, true);
        requestOrderlyStop();
        return true;
    }
    g_databaseDir = QDir(g_engineTmpDir.absoluteFilePath(folderName));
    const QString databaseFile = g_databaseDir.absoluteFilePath(QString::fromLatin1(kDatabaseFileName));

    // A database that another user left (with commands waiting in it) is never adopted, and a
    // file SQLite cannot use is named with SQLite's own reason before anything else is tried.
    // Without its tables the service could only fail every record operation: stop instead.
    if (!checkDatabaseFiles(databaseFile, failure) || (g_databaseCheckStep && !g_databaseCheckStep(databaseFile, failure))) {
        const QString message = QStringLiteral("Failed to set up the database: %1").arg(failure);
        KYT_LOG_ERROR(message);
        printOnConsole(QStringLiteral("ERROR :: ") + message, true);
        requestOrderlyStop();
        return true;
    }
    if (!g_databaseSetUpStep || !g_databaseSetUpStep(databaseFile)) {
        const QString message = QStringLiteral("Failed to set up the database %1").arg(databaseFile);
        KYT_LOG_ERROR(message);
        printOnConsole(QStringLiteral("ERROR :: ") + message, true);
        requestOrderlyStop();
        return true;
    }
    // A log registered by an earlier call stays as it is.
    QString logFailure;
    if (gp_logger
        && !gp_logger->registerLogFile(databaseLogPath(), QStringLiteral("Database Log"), &logFailure)
        && !logFailure.isEmpty()) {
        const QString message = QStringLiteral("Failed to open the database log: %1").arg(logFailure);
        KYT_LOG_ERROR(message);
        printOnConsole(QStringLiteral("ERROR :: ") + message, true);
        requestOrderlyStop();
        return true;
    }
    return false;
}

QString CGlobal::databaseLogPath()
{
    return g_engineTmpDir.absoluteFilePath(QString::fromLatin1(kDatabaseLogName));
}

bool CGlobal::closeStandardFds()
{
    KYT_LOG_INFO(QStringLiteral("KYT ESXi: closeStandardFds"));
    std::fflush(stdout);
    std::fflush(stderr);
    // Reopened on /dev/null rather than left closed: a file or socket opened later would
    // otherwise receive these numbers and everything still printed to them.
    const int nullFd = ::open("/dev/null", O_RDWR);
    if (nullFd < 0) {
        KYT_LOG_ERROR(QStringLiteral("Failed to open /dev/null: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    bool ok = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && ok; ++fd) {
        if (::dup2(nullFd, fd) < 0) {
            ok = false;
            if (fd == STDOUT_FILENO)
                KYT_LOG_INFO(QStringLiteral("Failed to close stdout"));
            else if (fd == STDERR_FILENO)
                KYT_LOG_INFO(QStringLiteral("Failed to close stderr"));
        }
    }
    if (nullFd > STDERR_FILENO)
        ::close(nullFd);
    return ok;
}

QString CGlobal::pidFilePath()
{
    return rootPath(QString::fromLatin1(kPidFile));
}

bool CGlobal::writeLinuxServicePidToFile()
{
    KYT_LOG_INFO(QStringLiteral("KYT ESXi: writeLinuxServicePidToFile"));
    const QString path = pidFilePath();
    if (g_pidFileFd < 0) {
        QString failure;
        if (!checkSystemFolder(QFileInfo(path).absolutePath(), failure)) {
            const QString message = QStringLiteral("Refusing the folder of the pid file: %1").arg(failure);
            KYT_LOG_ERROR(message);
            printOnConsole(QStringLiteral("ERROR :: ") + message, true);
            return false;
        }
        int fd = -1;
        const PidLock lock = probePidLock(path, O_RDWR | O_CREAT, true, &fd, &failure);
        if (lock == PidLock::HeldElsewhere) {
            KYT_LOG_ERROR(QStringLiteral("Pid file %1 is held by a running instance; left unchanged").arg(path));
            return false;
        }
        if (lock == PidLock::Refused) {
            const QString message = QStringLiteral("Refusing the pid file: %1").arg(failure);
            KYT_LOG_ERROR(message);
            printOnConsole(QStringLiteral("ERROR :: ") + message, true);
            return false;
        }
        if (lock != PidLock::Free)
            return false;
        g_pidFileFd = fd;
    }
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    if (::ftruncate(g_pidFileFd, 0) != 0 || ::pwrite(g_pidFileFd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
        KYT_LOG_ERROR(QStringLiteral("Failed to write the pid file %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    return true;
}

bool CGlobal::readLinuxServicePidFile(int& pid)
{
    // The holder reads through its own descriptor: closing another one would drop its lock.
    if (g_pidFileFd >= 0) {
        char buffer[32] = {};
        const ssize_t n = ::pread(g_pidFileFd, buffer, sizeof(buffer) - 1, 0);
        if (n < 0)
            return false;
        pid = QString::fromLatin1(buffer, int(n)).section(QLatin1Char('\n'), 0, 0).trimmed().toInt();
        return true;
    }
    QFile file(pidFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    pid = QString::fromLatin1(file.readLine()).trimmed().toInt();
    return true;
}

bool CGlobal::deleteLinuxServicePidFile()
{
    KYT_LOG_INFO(QStringLiteral("KYT ESXi: deleteLinuxServicePidFile"));
    const QString path = pidFilePath();
    const QByteArray encoded = QFile::encodeName(path);
    if (g_pidFileFd >= 0) {
        const bool removed = ::unlink(encoded.constData()) == 0;
        ::close(g_pidFileFd);
        g_pidFileFd = -1;
        return removed;
    }
    // Not ours: a stale file may go, a running instance's file stays.
    int fd = -1;
    // Opened for writing so that the lock is taken, not only looked at, while the file goes.
    const PidLock lock = probePidLock(path, O_RDWR, true, &fd);
    if (lock == PidLock::HeldElsewhere) {
        KYT_LOG_ERROR(QStringLiteral("Pid file %1 belongs to a running instance; not removed").arg(path));
        return false;
    }
    if (lock != PidLock::Free)
        return false;
    const bool removed = ::unlink(encoded.constData()) == 0;
    ::close(fd);
    return removed;
}

bool CGlobal::checkForRunningDYVKYTESXiInstance(InstanceToCheck which, ModeRunning mode)
{
    Q_UNUSED(mode)
    if (which == INSTANCE_SERVICE) {
        // The running instance holds the pid file's lock; the holder is this process when it
        // wrote the pid file itself.
        if (g_pidFileFd >= 0)
            return false;
        const QString path = pidFilePath();
        if (probePidLock(path, O_RDONLY, false, nullptr) != PidLock::HeldElsewhere)
            return false;
        KYT_LOG_INFO(QStringLiteral("Found a running instance of %1 holding %2")
                         .arg(QString::fromLatin1(kServiceProgram), path));
        return true;
    }
    if (which == INSTANCE_FRONTEND) {
        const QString name = QString::fromLatin1(kFrontEndProgram);
        const int count = countInstanceisRunninginLinux(name);
        if (count > 1) {
            KYT_LOG_INFO(QStringLiteral("Found %1 number of instance of %2 running").arg(count).arg(name));
            return true;
        }
    }
    return false;
}

namespace {

// The program file a process runs, without folders ("" when it cannot be read). A program
// replaced on disk while it runs reads as "name (deleted)".
QString programOfProcess(pid_t pid)
{
    char target[4096];
    const QByteArray link = QByteArrayLiteral("/proc/") + QByteArray::number(static_cast<qlonglong>(pid))
                            + QByteArrayLiteral("/exe");
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0)
        return QString();
    QString path = QFile::decodeName(QByteArray(target, static_cast<int>(n)));
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return QFileInfo(path).fileName();
}

bool signalProcessHandle(int handle, int number)
{
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0) == 0;
#else
    Q_UNUSED(handle)
    Q_UNUSED(number)
    errno = ENOSYS;
    return false;
#endif
}

// The pid of the process holding the pid file's lock, when that is also the pid the file names;
// 0 (why set) otherwise.
pid_t lockedServicePid(QString& why)
{
    const QString path = CGlobal::pidFilePath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = QStringLiteral("the pid file %1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return 0;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    char text[32] = {};
    const bool looked = ::fcntl(fd, F_GETLK, &lock) == 0;
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (!looked || lock.l_type == F_UNLCK || lock.l_pid <= 0) {
        // A holder in another pid namespace shows as 0: nothing this process may signal.
        why = QStringLiteral("no process of this system holds the pid file %1").arg(path);
        return 0;
    }
    bool ok = false;
    const qlonglong named = QByteArray(text, n > 0 ? static_cast<int>(n) : 0).trimmed().toLongLong(&ok);
    if (!ok || named != lock.l_pid) {
        why = QStringLiteral("the pid file %1 names another process than the one holding it (%2)").arg(path).arg(lock.l_pid);
        return 0;
    }
    return lock.l_pid;
}

} // namespace

bool CGlobal::wakeRunningService(QString& why)
{
    const pid_t pid = lockedServicePid(why);
    if (pid <= 0)
        return false;
    // The signal must reach the process that was checked, even when its number is taken by
    // another in between.
    const int handle = CGlobal::openProcessHandle(pid);
    // With a handle, the checks below are made on the process the handle names: had it ended
    // before, the lock would no longer be held by that number.
    const QString program = programOfProcess(pid);
    // The program's whole name, never a part of it: another program that merely starts with
    // the service's name is no service.
    bool verified = program == QLatin1String(kServiceProgram) || program == QLatin1String(kDemoServiceProgram);
    if (!verified)
        why = QStringLiteral("process %1 holding the pid file runs \"%2\", not the service").arg(pid).arg(program);
    else if (lockedServicePid(why) != pid) {
        verified = false;
        if (why.isEmpty())
            why = QStringLiteral("the pid file changed hands while it was checked");
    }
    if (!verified) {
        if (handle >= 0)
            ::close(handle);
        return false;
    }
    bool sent = false;
    if (handle >= 0) {
        sent = signalProcessHandle(handle, SIGUSR1);
        const int cause = errno;
        ::close(handle);
        if (!sent && cause != ENOSYS) {
            why = QStringLiteral("process %1 cannot be signalled: %2").arg(pid).arg(QString::fromLocal8Bit(std::strerror(cause)));
            return false;
        }
    }
    if (!sent && ::kill(pid, SIGUSR1) != 0) {
        why = QStringLiteral("process %1 cannot be signalled: %2").arg(pid).arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

int CGlobal::countInstanceisRunninginLinux(const QString& programName)
{
    QStringList lines;
    if (!readProcessListing({QStringLiteral("-fC"), programName}, lines))
        return 0;
    int count = 0;
    for (const QString& line : qAsConst(lines)) {
        KYT_LOG_DEBUG(QStringLiteral("Trying to search %1 in line %2").arg(programName, line));
        const int at = line.lastIndexOf(programName, -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        // The piece that starts at the last occurrence must be the name itself, so a name
        // inside a longer word (a folder, an argument) is not counted.
        const QString first = line.mid(at).trimmed().split(QLatin1Char(' ')).value(0);
        if (first == programName) {
            KYT_LOG_DEBUG(QStringLiteral("Match Found"));
            if (++count == 2)
                break;
        }
    }
    return count;
}

bool CGlobal::checkInstanceisRunninginLinux(const QString& name)
{
    QStringList lines;
    if (!readProcessListing({QStringLiteral("-efww")}, lines))
        return false;
    const QRegularExpression word(QRegularExpression::escape(name) + QStringLiteral("($|\\s)"));
    for (const QString& line : qAsConst(lines)) {
        // Lines of grep searches for the name are no sign of the program itself.
        if (line.contains(QLatin1String("grep")))
            continue;
        if (word.match(line).hasMatch())
            return true;
    }
    return false;
}

bool CGlobal::checkForRunningDYVJYRInstance()
{
    // The engine's program of either generation, and the older generation's service processes.
    static const char* const kEngineProcessNames[] = {"jyr_bin_x64", "dyvjyr_bin_x64", "dyvjyr_service_x64", "DovoruZidado"};
    QStringList lines;
    if (!readProcessListing({QStringLiteral("-efww")}, lines))
        return false;
    for (const char* name : kEngineProcessNames) {
        const QRegularExpression word(QRegularExpression::escape(QLatin1String(name)) + QStringLiteral("($|\\s)"));
        for (const QString& line : qAsConst(lines)) {
            if (!line.contains(QLatin1String("grep")) && word.match(line).hasMatch())
                return true;
        }
    }
    return false;
}

bool CGlobal::checkDYVKYTInstanceisRunninginLinux(int& serviceCount, int& onDemandCount)
{
    serviceCount = 0;
    onDemandCount = 0;
    const QString name = QString::fromLatin1(kToolsProgram);
    QStringList lines;
    if (!readProcessListing({QStringLiteral("-fC"), name}, lines))
        return false;
    for (const QString& rawLine : qAsConst(lines)) {
        const QString line = rawLine.simplified();
        const int at = line.lastIndexOf(name, -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString rest = line.mid(at).trimmed();
        const QStringList bySlash = rest.split(QLatin1Char('/'));
        if (bySlash.size() >= 2) {
            if (bySlash.at(0).trimmed() == name && bySlash.at(1).trimmed() == QLatin1String("svc"))
                ++serviceCount;
            continue;
        }
        const QStringList byDash = rest.split(QLatin1Char('-'));
        if (byDash.size() >= 2 && byDash.at(0).trimmed() == name)
            ++onDemandCount;
    }
    return true;
}

bool CGlobal::checkForRunningDYVToolsInstance(InstanceToCheck which, ModeRunning mode)
{
    Q_UNUSED(mode)
    int serviceCount = 0;
    int onDemandCount = 0;
    if (!checkDYVKYTInstanceisRunninginLinux(serviceCount, onDemandCount))
        return false;
    if (which == INSTANCE_SERVICE)
        return serviceCount > 1;
    if (which == INSTANCE_FRONTEND)
        return onDemandCount > 1;
    return true;
}

bool CGlobal::isDYVKYTOnDemandRunning(ModeRunning mode)
{
    Q_UNUSED(mode)
    int serviceCount = 0;
    int onDemandCount = 0;
    return checkDYVKYTInstanceisRunninginLinux(serviceCount, onDemandCount) && onDemandCount > 0;
}

bool CGlobal::isDYVKYTServiceRunning(ModeRunning mode)
{
    Q_UNUSED(mode)
    int serviceCount = 0;
    int onDemandCount = 0;
    return checkDYVKYTInstanceisRunninginLinux(serviceCount, onDemandCount) && serviceCount > 0;
}

void CGlobal::initiateShutDown()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app)
        QCoreApplication::postEvent(app, new QEvent(static_cast<QEvent::Type>(kShutDownEventType)));
}

bool CGlobal::requestOrderlyStop()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    KYT_LOG_INFO(QStringLiteral("Orderly stop of the service requested"));
    if (app->metaObject()->indexOfSlot("slotQuitEventLoop()") >= 0)
        return QMetaObject::invokeMethod(app, "slotQuitEventLoop", Qt::QueuedConnection);
    return QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(kOrderlyStopExitCode); }, Qt::QueuedConnection);
}

void CGlobal::cleanUp()
{
    delete gp_logger;
    gp_logger = nullptr;
}
