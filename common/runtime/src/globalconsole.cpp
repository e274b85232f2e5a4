/*
 * Reads typed input from the terminal and finds, mounts and unmounts a virtual DVD on Linux. Input
 * goes byte by byte through readByte while a CRawConsole holds the terminal in raw mode. For
 * media, getCDROMDevicesOnLinux yields bare names, isVMediaDevice turns a matching one into its
 * /dev path, and mountNewDeviceOnLinux takes that path. The bool results of readLinuxFile,
 * isVMediaDevice and mountNewDeviceOnLinux are inverted: true means failure or no match, false
 * means success.
 */
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QTime>

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "log.h"

namespace {

const char kCdromInfo[] = "/proc/sys/dev/cdrom/info";
const char kMountPoint[] = "/media/dyvkytvmediaiso";

// mount and umount of a virtual DVD over the management network can be slow, but not endless.
const int kMountTimeoutMs = 120000;

void writeOut(const char* bytes, size_t length)
{
    // One write may take only part of the bytes, so the loop goes on with the rest; an interrupted
    // call is repeated, and on another error the remainder is dropped.
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// One byte of standard input; -1 at its end or on a read error.
int readByte()
{
    for (;;) {
        // Unsigned, so that byte 0xFF comes back as 255 and cannot be mistaken for the -1 that
        // marks the end.
        unsigned char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// Switches the terminal on standard input to byte-wise reading without echo while it lives.
// Standard input that is not a terminal is read as it is.
class CRawConsole
{
public:
    CRawConsole()
    {
        // Fails when standard input is no terminal; m_active then stays false and the destructor
        // restores nothing.
        m_active = ::tcgetattr(STDIN_FILENO, &m_saved) == 0;
        if (!m_active)
            return;
        struct termios raw = m_saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With these two values a read blocks until one byte is there, without a timeout.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~CRawConsole()
    {
        if (m_active)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }

private:
    Q_DISABLE_COPY(CRawConsole)
    struct termios m_saved;
    bool m_active = false;
};

// A device name from the kernel's tables becomes part of a path and a command argument.
bool isPlainDeviceName(const QString& device)
{
    // A slash, "." or ".." would lead the /sys/block path to another folder, and a leading dash
    // could be read as an option.
    return !device.isEmpty() && !device.contains(QLatin1Char('/')) && device != QLatin1String(".") &&
           device != QLatin1String("..") && !device.startsWith(QLatin1Char('-'));
}

// Runs a program with its output discarded and answers its exit status: -2 when it cannot be
// started, -1 when it crashed or outlived its bound.
int runQuietly(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted())
        return -2;
    // A program past its bound is killed, then given up to a second to be reaped before the
    // process object goes.
    if (!process.waitForFinished(kMountTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void removeMountPoint()
{
    // rmpath removes only empty folders, the mount point first and then its parents as far as they
    // are empty, so a folder with content stays and is just logged.
    const QString mountPoint = CGlobal::rootPath(QString::fromLatin1(kMountPoint));
    if (!QDir().rmpath(mountPoint))
        KYT_LOG_INFO(QStringLiteral("Removing path [%1] failed").arg(mountPoint));
}

} // namespace

void CGlobal::printOnConsoleT(const QString& text)
{
    CGlobal::printOnConsole(QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz::")) + text, true);
}

int CGlobal::getch()
{
    CRawConsole raw;
    return readByte();
}

QString CGlobal::getContentFromConsole(const QString& prompt, bool echo)
{
    CGlobal::printOnConsole(prompt, true);
    // writeOut goes past stdio's buffer straight to the descriptor, so a prompt still buffered
    // would show up after the typed characters.
    std::fflush(stdout);

    // Echo stays off for the whole line, so nothing typed between two keys shows on screen.
    QByteArray collected;
    {
        CRawConsole raw;
        for (;;) {
            // The end of input closes the line just as Enter does, and what was collected until
            // then is still returned.
            const int c = readByte();
            if (c < 0 || c == '\n')
                break;
            // 127 is the DEL byte that terminals commonly send for Backspace. On an empty line it
            // does nothing, so the prompt is not rubbed out; otherwise "\b \b" steps back, blanks
            // the character and steps back again.
            if (c == 127) {
                if (!collected.isEmpty()) {
                    collected.chop(1);
                    if (echo)
                        writeOut("\b \b", 3);
                }
                continue;
            }
            // Bytes are kept raw and decoded together at the end, since a UTF-8 character may
            // arrive in several reads.
            collected.append(static_cast<char>(c));
            if (echo) {
                const char byte = static_cast<char>(c);
                writeOut(&byte, 1);
            }
        }
    }
    // The Enter key was not echoed, so the cursor is moved to the next line here.
    writeOut("\n", 1);

    // The text ends at the first NUL byte: "ab\0cd" gives "ab".
    const int zero = collected.indexOf('\0');
    if (zero >= 0)
        collected.truncate(zero);
    return QString::fromUtf8(collected);
}

QString CGlobal::getPassword(const QString& prompt)
{
    const QString shown = prompt.isEmpty() ? QStringLiteral("Password: ") : prompt;
    // Blanks at either end are dropped, so a password cannot begin or end with one.
    return getContentFromConsole(shown, false).trimmed();
}

bool CGlobal::readLinuxFile(const QString& path, QStringList& lines)
{
    // Appends the file's non-blank lines to the caller's list, blanks collapsed. False guarantees
    // at least one new line, which lets callers use first() on a list that was empty.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KYT_LOG_INFO(QStringLiteral("Failed to open file [%1] in read only mode").arg(path));
        return true;
    }
    // Whether the file said anything is judged on what this call added, not on what the caller
    // already held.
    const int before = lines.size();
    QTextStream stream(&file);
    QString line;
    // Files under /proc report a size of 0, so the loop relies on reads that succeed, not on the
    // size.
    while (stream.readLineInto(&line)) {
        const QString simplified = line.simplified();
        if (!simplified.isEmpty())
            lines.append(simplified);
    }
    file.close();
    if (lines.size() == before) {
        KYT_LOG_INFO(QStringLiteral("Failed to read file [%1] or file is empty").arg(path));
        return true;
    }
    return false;
}

void CGlobal::getCDROMDevicesOnLinux(QStringList& names)
{
    const QString path = CGlobal::rootPath(QString::fromLatin1(kCdromInfo));
    QStringList lines;
    if (readLinuxFile(path, lines))
        return;
    KYT_LOG_INFO(QStringLiteral("Searching file [%1] contents").arg(path));
    for (const QString& line : qAsConst(lines)) {
        KYT_LOG_INFO(QStringLiteral("Line %1").arg(line));
        if (line.startsWith(QLatin1String("drive name:"), Qt::CaseInsensitive)) {
            // "drive name: sr1 sr0" gives the list sr1, sr0, replacing what names held. Without
            // such a line names is left as it was.
            names = line.mid(line.indexOf(QLatin1Char(':')) + 1).simplified().split(QLatin1Char(' '));
            break;
        }
    }
    KYT_LOG_INFO(QStringLiteral("Found [%1] number of CDROm devices").arg(names.size()));
}

bool CGlobal::isVMediaDevice(QString& device)
{
    if (!isPlainDeviceName(device)) {
        KYT_LOG_ERROR(QStringLiteral("Refusing the device name [%1]").arg(device));
        return true;
    }
    const QString folder = CGlobal::rootPath(QStringLiteral("/sys/block/%1/device/").arg(device));
    QStringList vendor;
    QStringList model;
    if (readLinuxFile(folder + QLatin1String("vendor"), vendor) || readLinuxFile(folder + QLatin1String("model"), model))
        return true;
    KYT_LOG_INFO(QStringLiteral("CDROM device %1 vendor %2 model %3").arg(device, vendor.first(), model.first()));
    // The comparison is exact, but blanks that pad the kernel's fields are already gone through
    // readLinuxFile.
    if (vendor.first() == QLatin1String("DYV") && model.first() == QLatin1String("Virtual DVD-ROM")) {
        // Rewrites the caller's name in place, "sr0" to "/dev/sr0". The result contains slashes,
        // so passing it in again is refused.
        device = QStringLiteral("%1%2%3").arg(QStringLiteral("/dev"), QStringLiteral("/"), device);
        KYT_LOG_INFO(QStringLiteral("Found Vyk virtual media created device at %1").arg(device));
        return false;
    }
    return true;
}

bool CGlobal::mountNewDeviceOnLinux(const QString& device)
{
    const QString mountPoint = CGlobal::rootPath(QString::fromLatin1(kMountPoint));
    if (device.isEmpty() || device.startsWith(QLatin1Char('-'))) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to mount the device [%1]").arg(device));
        return true;
    }
    if (!QDir().mkpath(mountPoint)) {
        KYT_LOG_INFO(QStringLiteral("Creating path [%1] failed").arg(mountPoint));
        return true;
    }
    // No shell: the device name travels as one argument and the output is discarded here.
    const QStringList arguments = {device, mountPoint};
    KYT_LOG_INFO(QStringLiteral("Mounting virtual media using command [%1]")
                     .arg(QStringLiteral("mount ") + arguments.join(QLatin1Char(' '))));
    const int status = runQuietly(QStringLiteral("mount"), arguments);
    // Covers the negative results of runQuietly too: not started, crashed or timed out. The folder
    // made above is then taken away again.
    if (status != 0) {
        KYT_LOG_INFO(QStringLiteral("Mount command failed with status [%1]").arg(status));
        removeMountPoint();
        return true;
    }
    return false;
}

void CGlobal::unMountNewDeviceOnLinux(const QString& deviceOrMountPoint)
{
    if (deviceOrMountPoint.isEmpty() || deviceOrMountPoint.startsWith(QLatin1Char('-'))) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to unmount [%1]").arg(deviceOrMountPoint));
    } else {
        KYT_LOG_INFO(QStringLiteral("Unmounting virtual media using command [%1]")
                         .arg(QStringLiteral("umount ") + deviceOrMountPoint));
        const int status = runQuietly(QStringLiteral("umount"), {deviceOrMountPoint});
        if (status != 0)
            KYT_LOG_INFO(QStringLiteral("Unmount command failed with status [%1]").arg(status));
    }
    // Runs after a refusal or a failed umount as well; a folder still in use as a mount point is
    // not removed.
    removeMountPoint();
}
