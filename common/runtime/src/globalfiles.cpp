#include "global.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "constants.h"
#include "log.h"

namespace {

// How often writeToPipeDevice looks again for a reader.
const int kPipeOpenRetryMs = 20;

QString errnoText(int error)
{
    return QStringLiteral("%1 (%2)").arg(error).arg(QString::fromLocal8Bit(strerror(error)));
}

// Removes every entry of a folder, hidden ones included. Symbolic links are unlinked, never
// followed: the staging and engine trees hold downloaded content, and a link there must not
// make clean-up delete anything outside them.
bool removeFolderContent(const QString& folder)
{
    const QDir dir(folder);
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QFileInfoList entries = dir.entryInfoList(all, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            continue;
        if (!QFile::remove(entry.filePath()))
            return false;
    }
    for (const QFileInfo& entry : entries) {
        if (!entry.isDir() || entry.isSymLink())
            continue;
        if (!removeFolderContent(entry.filePath()) || !dir.rmdir(entry.fileName()))
            return false;
    }
    return true;
}

bool isSymLink(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes all of data to a blocking descriptor. SIGPIPE is held back on this thread while it
// writes, so a reader that goes away makes the write fail instead of ending the service.
bool writeAll(int fd, const QByteArray& data)
{
    sigset_t pipeSignal;
    sigset_t previousMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    int error = 0;
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += n;
    }

    if (error == EPIPE && !wasPending) {
        const struct timespec noWait = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return error == 0;
}

QString modeText(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// Why a folder or file of the given status may not be used by the service, or an empty text.
QString foreignOwner(const QString& path, const struct stat& st)
{
    if (st.st_uid == ::geteuid())
        return QString();
    return QStringLiteral("%1 is owned by another user (uid %2)").arg(path).arg(st.st_uid);
}

// Creates the missing parents of path, each mode 0755 whatever the file-creation mask allows
// beyond it, so that no parent the service makes could be refused as open to others; the last
// folder is left to the caller.
bool makeParents(const QString& path, QString& failure)
{
    const QString parent = QFileInfo(path).absolutePath();
    const QStringList parts = parent.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(current);
        if (::mkdir(name.constData(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) != 0 && errno != EEXIST) {
            const int cause = errno;
            failure = QStringLiteral("the folder %1 cannot be created: %2").arg(current, errnoText(cause));
            return false;
        }
    }
    return true;
}

// Why a folder above one of the service's may not be trusted, or an empty text: as for a login
// program's strict modes, anyone who may rename or replace a folder on the way may swap what
// lies below it.
QString unsafeParent(const QString& path, const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("%1 is owned by another user (uid %2)").arg(path).arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return QStringLiteral("%1 is writable by group or others (mode %2)").arg(path, modeText(st.st_mode));
    return QString();
}

} // namespace

bool CGlobal::makePrivateFolder(const QString& path, QString& failure)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!makeParents(folder, failure))
        return false;
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        const int cause = errno;
        failure = QStringLiteral("the folder %1 cannot be created: %2").arg(folder, errnoText(cause));
        return false;
    }
    // Looked at through a descriptor of the folder itself, opened without following a link:
    // another user may have put anything under this name before us.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        struct stat st;
        if (::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            failure = QStringLiteral("%1 is a symbolic link").arg(folder);
        else if (cause == ENOTDIR)
            failure = QStringLiteral("%1 is not a folder").arg(folder);
        else
            failure = QStringLiteral("the folder %1 cannot be opened: %2").arg(folder, errnoText(cause));
        return false;
    }
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    const int cause = errno;
    ::close(fd);
    if (!statted) {
        failure = QStringLiteral("the folder %1 cannot be examined: %2").arg(folder, errnoText(cause));
        return false;
    }
    failure = foreignOwner(folder, st);
    if (failure.isEmpty() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        failure = QStringLiteral("%1 is writable by group or others (mode %2)").arg(folder, modeText(st.st_mode));
    return failure.isEmpty() && checkParentFolders(folder, failure);
}

bool CGlobal::checkParentFolders(const QString& folder, QString& failure)
{
    // The chain as the file system resolves it: a link on the way leads to folders that count.
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty()) {
        failure = QStringLiteral("the folder %1 cannot be resolved").arg(folder);
        return false;
    }
    // Under a root prefix the folders above it are the caller's business, not the service's.
    QString last = QStringLiteral("/");
    const QString root = qEnvironmentVariable("KYTESXI_ROOT");
    if (!root.isEmpty()) {
        const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
        if (!resolvedRoot.isEmpty() && resolved.startsWith(resolvedRoot + QLatin1Char('/')))
            last = resolvedRoot;
    }
    QString current = resolved;
    while (current != last && current != QLatin1String("/")) {
        current = QFileInfo(current).path();
        struct stat st;
        if (::stat(QFile::encodeName(current).constData(), &st) != 0) {
            const int cause = errno;
            failure = QStringLiteral("the folder %1 cannot be examined: %2").arg(current, errnoText(cause));
            return false;
        }
        failure = unsafeParent(current, st);
        if (!failure.isEmpty())
            return false;
    }
    return true;
}

bool CGlobal::checkSystemFolder(const QString& path, QString& failure)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!makeParents(folder, failure))
        return false;
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        const int cause = errno;
        failure = QStringLiteral("the folder %1 cannot be created: %2").arg(folder, errnoText(cause));
        return false;
    }
    struct stat st;
    if (::stat(name.constData(), &st) != 0) {
        const int cause = errno;
        failure = QStringLiteral("the folder %1 cannot be examined: %2").arg(folder, errnoText(cause));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        failure = QStringLiteral("%1 is not a folder").arg(folder);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        failure = QStringLiteral("%1 is owned by another user (uid %2)").arg(folder).arg(st.st_uid);
        return false;
    }
    // In a sticky folder others may add files but not replace ours; a file they added under
    // our name is refused when it is opened.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        failure = QStringLiteral("%1 is writable by group or others (mode %2)").arg(folder, modeText(st.st_mode));
        return false;
    }
    return checkParentFolders(folder, failure);
}

int CGlobal::openOwnFile(const QString& path, int flags, unsigned mode, QString& failure)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int cause = errno;
        failure = cause == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                                 : QStringLiteral("%1 cannot be opened: %2").arg(path, errnoText(cause));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int cause = errno;
        failure = QStringLiteral("%1 cannot be examined: %2").arg(path, errnoText(cause));
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode))
        failure = QStringLiteral("%1 is not a plain file").arg(path);
    else
        failure = foreignOwner(path, st);
    const mode_t granted = static_cast<mode_t>(mode) & 07777;
    if (failure.isEmpty() && (st.st_mode & 07777 & ~granted) != 0 && ::fchmod(fd, st.st_mode & granted) != 0) {
        const int cause = errno;
        failure = QStringLiteral("the access of %1 cannot be narrowed: %2").arg(path, errnoText(cause));
    }
    if (!failure.isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CGlobal::readFromFile(QString& content, const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    content = stream.readAll();
    return true;
}

bool CGlobal::writeToFile(const QString& content, const QString& path)
{
    const int end = content.indexOf(QChar(0));
    const QByteArray data = (end < 0 ? content : content.left(end)).toUtf8();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // A full disk must not pass for a complete file: the engine would read a truncated input.
    const bool written = file.write(data) == data.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        KYT_LOG_ERROR(QStringLiteral("Failed to write the file %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool CGlobal::deleteFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    return QFile::remove(path);
}

bool CGlobal::copyFile(const QString& source, const QString& destination)
{
    return QFile::copy(source, destination);
}

bool CGlobal::deleteFiles(const QString& folder, const QStringList& nameFilters)
{
    const QDir dir(folder);
    const QStringList names = dir.entryList(nameFilters, QDir::Files, QDir::Name);
    for (const QString& name : names)
        deleteFile(folder + QLatin1Char('/') + name);
    return dir.exists();
}

bool CGlobal::copyFolder(const QString& source, const QString& destination, const QStringList& nameFilters,
                         bool recurse, bool addOwnerExecute)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    if (!QDir(destination).exists() && !QDir().mkdir(destination))
        return false;

    // Links are not copied: a link in a downloaded tree must not pull outside files into ours.
    bool result = true;
    const QStringList files = sourceDir.entryList(nameFilters, QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : files) {
        const QString target = destination + QLatin1Char('/') + name;
        result = QFile::copy(source + QLatin1Char('/') + name, target);
        if (!result)
            break;
        if (addOwnerExecute) {
            QFile copy(target);
            copy.setPermissions(copy.permissions() | QFileDevice::ExeOwner);
        }
    }

    if (recurse && result) {
        const QStringList folders = sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString& name : folders) {
            result = copyFolder(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name, nameFilters,
                                true, addOwnerExecute);
            if (!result)
                break;
        }
    }
    return result;
}

bool CGlobal::removeFolder(const QString& folder)
{
    // A link in place of the folder goes itself; what it points at is not ours to delete.
    if (isSymLink(folder))
        return QFile::remove(folder);
    if (!QDir(folder).exists())
        return false;
    if (!removeFolderContent(folder))
        return false;
    return QDir().rmdir(folder);
}

bool CGlobal::clearFolder(const QString& folder)
{
    if (isSymLink(folder)) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to clear %1: it is a symbolic link").arg(folder));
        return false;
    }
    if (!QDir(folder).exists())
        return false;
    return removeFolderContent(folder);
}

void CGlobal::getNodeDirectory(const QString& address, QString& folderName)
{
    QHostAddress host;
    const bool isIPv6 = host.setAddress(address) && host.protocol() == QAbstractSocket::IPv6Protocol;
    folderName = address;
    if (isIPv6 && address.contains(QLatin1Char(':')))
        folderName.replace(QLatin1Char(':'), QLatin1Char('.'));
}

int CGlobal::urlUserInfoEnd(const QString& text, int start, int end)
{
    // The last "@" of the authority ends the user information, so a password holding "@" is
    // hidden whole and the host stays readable. An authority without "@" that is not a plain
    // host and port means a password holding "/", "?" or "#": then the URL's last "@" ends it,
    // which may hide the host but never the password.
    static const QRegularExpression plainHost(QStringLiteral("^(\\[[^\\]]*\\]|[^:\\[\\]]*)(:[0-9]*)?$"));
    int authorityEnd = end;
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = text.indexOf(stop, start);
        if (at >= 0 && at < authorityEnd)
            authorityEnd = at;
    }
    int lastAt = authorityEnd > start ? text.lastIndexOf(QLatin1Char('@'), authorityEnd - 1) : -1;
    if (lastAt >= start)
        return lastAt;
    if (plainHost.match(text.midRef(start, authorityEnd - start)).hasMatch())
        return -1;
    lastAt = end > start ? text.lastIndexOf(QLatin1Char('@'), end - 1) : -1;
    return lastAt >= start ? lastAt : -1;
}

QString CGlobal::maskedUrl(const QString& url)
{
    // No "@" anywhere, no user information: most URLs, logged with every request.
    if (!url.contains(QLatin1Char('@')))
        return url;
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const int start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    const int at = urlUserInfoEnd(url, start, url.size());
    if (at < 0)
        return url;
    return url.left(start) + QStringLiteral("***@") + url.mid(at + 1);
}

void CGlobal::maskUsernameAndPassword(QString& uri)
{
    static const QRegularExpression check(REGEX_URI_CHECK);
    if (!check.match(uri).hasMatch())
        return;

    static const QRegularExpression scheme(QStringLiteral("htt[ps]+://"));
    static const QRegularExpression space(QStringLiteral("\\s"));
    QString masked;
    int copied = 0;
    QRegularExpressionMatchIterator it = scheme.globalMatch(uri);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const int start = match.capturedEnd();
        if (start < copied)
            continue;
        int urlEnd = uri.indexOf(space, start);
        if (urlEnd < 0)
            urlEnd = uri.size();
        const int lastAt = urlUserInfoEnd(uri, start, urlEnd);
        if (lastAt < 0)
            continue;
        masked += uri.midRef(copied, start - copied);
        masked += REPLACINGSTRING;
        copied = lastAt + 1;
    }
    if (copied == 0)
        return;
    masked += uri.midRef(copied);
    uri = masked;
    KYT_LOG_INFO(QStringLiteral("the masked uri is : %1").arg(uri));
}

QString CGlobal::extractStringWithinSubstrings(const QString& text, const QString& start, const QString& end)
{
    QString result = text;
    const int startAt = text.indexOf(start);
    const int endAt = text.lastIndexOf(end);
    if (endAt >= 0)
        result.remove(endAt, end.size());
    if (startAt >= 0)
        result.remove(startAt, start.size());
    return result.trimmed();
}

bool CGlobal::checkStringWithinSubstrings(const QString& text, const QString& start, const QString& end)
{
    return !extractStringWithinSubstrings(text, start, end).isEmpty();
}

bool CGlobal::getAppDataStagingDirPath(QString& path)
{
    Q_UNUSED(path);
    return false;
}

QString CGlobal::getPipeDeviceFolder()
{
    return CGlobal::rootPath(DYVJYR_STDIN_DIR);
}

QString CGlobal::getPipeDevicePath()
{
    return getPipeDeviceFolder() + QLatin1Char('/') + DYVJYR_STDIN_PIPE;
}

bool CGlobal::createPipeDevice(const QString& path)
{
    // The pipe carries the key of the engine's input file: only the service's own user may
    // open it, and nothing but a FIFO of that user is accepted in its place, in a folder that
    // only that user may change.
    QString failure;
    if (!makePrivateFolder(QFileInfo(path).absolutePath(), failure)) {
        KYT_LOG_ERROR(QStringLiteral("Failed to create pipe device %1: %2").arg(path, failure));
        return true;
    }
    const QByteArray name = QFile::encodeName(path);
    if (::mkfifo(name.constData(), S_IRUSR | S_IWUSR) == 0)
        return false;
    const int error = errno;
    if (error != EEXIST) {
        KYT_LOG_ERROR(QStringLiteral("Failed to create pipe device %1 using mkfifo, errno is %2").arg(path).arg(error));
        return true;
    }

    struct stat st;
    if (::lstat(name.constData(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        KYT_LOG_ERROR(QStringLiteral("Failed to create pipe device %1: the path exists and is not a pipe of this "
                                     "service").arg(path));
        return true;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Left by an earlier version with wider access: replace it rather than hand the key over it.
        if (::unlink(name.constData()) != 0 || ::mkfifo(name.constData(), S_IRUSR | S_IWUSR) != 0) {
            KYT_LOG_ERROR(QStringLiteral("Failed to create pipe device %1 using mkfifo, errno is %2").arg(path).arg(errno));
            return true;
        }
        KYT_LOG_WARN(QStringLiteral("pipe device %1 was open to other users and has been recreated").arg(path));
        return false;
    }
    KYT_LOG_ERROR(QStringLiteral("pipe device %1 already exists").arg(path));
    return false;
}

bool CGlobal::writeToPipeDevice(const QString& path, const QString& text, int timeoutMs)
{
    const QByteArray name = QFile::encodeName(path);

    // Opening without blocking fails with ENXIO until a reader has the pipe open; retrying
    // until the deadline keeps a failed engine start from hanging the calling thread.
    QElapsedTimer clock;
    clock.start();
    int fd = -1;
    for (;;) {
        fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || clock.elapsed() >= timeoutMs)
            break;
        QThread::msleep(kPipeOpenRetryMs);
    }
    if (fd < 0) {
        const int error = errno;
        KYT_LOG_INFO(QStringLiteral("Failed to open the pipe device %1").arg(path));
        KYT_LOG_ERROR(error == ENXIO
                          ? QStringLiteral("No reader opened the pipe device %1 within %2 ms").arg(path).arg(timeoutMs)
                          : QStringLiteral("Cannot open the pipe device %1: %2").arg(path, errnoText(error)));
        return true;
    }

    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to write the key to %1: it is not a pipe of this service").arg(path));
        ::close(fd);
        return true;
    }

    bool result = false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !writeAll(fd, text.toLatin1())) {
        KYT_LOG_INFO(QStringLiteral("Failed to write the key to pipe device %1").arg(path));
        result = true;
    }
    if (::close(fd) != 0)
        KYT_LOG_INFO(QStringLiteral("Failed to close pipe device %1").arg(path));
    return result;
}

bool CGlobal::deletePipeDevice(const QString& path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return false;
    KYT_LOG_INFO(QStringLiteral("Failed to unlink/delete the pipe device %1").arg(path));
    return true;
}
