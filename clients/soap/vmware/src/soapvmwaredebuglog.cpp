// The vim25 client's debug log: one line per record, appended to the file that the log's name
// stands for at the moment of writing.
#include "soapvmwareapi.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "global.h"
#include "logclock.h"
#include "logger.h"
#include "napilog.h"

namespace {

// The debug log stays open between lines (an open and a close per line cost more than the line).
// Before each write (a line, or the lines an inventory held) the name is looked at again: once
// the file has been archived, rotated or removed, the lines go to a new file of that name, as
// with an open per line.
struct CDebugLogFile
{
    std::mutex mutex;
    int fd = -1;
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    CLogClock clock;

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // The open file that the path names now; false (nothing open) when it cannot be opened.
    bool current(const QString& wanted)
    {
        struct stat named = {};
        if (fd >= 0 && wanted == path && ::stat(QFile::encodeName(wanted).constData(), &named) == 0
            && named.st_dev == device && named.st_ino == inode)
            return true;
        close();
        // Like every log of the service: never through a link, never another user's file,
        // readable by the service's user only.
        QString failure;
        fd = CGlobal::openOwnFile(wanted, O_WRONLY | O_APPEND | O_CREAT, 0600, failure);
        if (fd < 0)
            return false;
        struct stat opened = {};
        if (::fstat(fd, &opened) != 0) {
            close();
            return false;
        }
        path = wanted;
        device = opened.st_dev;
        inode = opened.st_ino;
        return true;
    }
};

CDebugLogFile& debugLogFile()
{
    static CDebugLogFile file;
    return file;
}

// Lines that this thread holds back while it reads an inventory (SoapVMwareApi::HeldDebugLines);
// null when every line is written at once.
thread_local QByteArray* t_heldLines = nullptr;

// Writes `lines` (whole lines) to the debug log as the file name stands now; called with the
// log's lock held. Lines that cannot be written are dropped.
void writeLines(CDebugLogFile& log, const QByteArray& lines)
{
    if (lines.isEmpty() || !log.current(NapiLog::logFilePath()))
        return;
    const char* data = lines.constData();
    size_t left = size_t(lines.size());
    while (left > 0) {
        const ssize_t written = ::write(log.fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= size_t(written);
    }
}

} // namespace

SoapVMwareApi::HeldDebugLines::HeldDebugLines()
{
    if (!t_heldLines)
        t_heldLines = &m_lines;
}

SoapVMwareApi::HeldDebugLines::~HeldDebugLines()
{
    if (t_heldLines != &m_lines)
        return;
    t_heldLines = nullptr;
    CDebugLogFile& log = debugLogFile();
    const std::lock_guard<std::mutex> guard(log.mutex);
    writeLines(log, m_lines);
}

void SoapVMwareApi::writeDebugLog(QString text, QString file, QString line)
{
    CDebugLogFile& log = debugLogFile();
    // One write per line (or per batch of held lines) under the lock, so lines of several
    // clients never mix; a line that cannot be written is dropped.
    const std::lock_guard<std::mutex> guard(log.mutex);
    // The source's name after its last folder separator, as QFileInfo::fileName gives it,
    // without a QFileInfo for every line.
    const QString source = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    // The text names what vCenter sent (host names, faults): escaped as the logger escapes every
    // record, so that the one line ends only here.
    const QByteArray record = QStringLiteral("[INFO] :: %1 :: %2:%3 :: %4\n")
                                  .arg(log.clock.stamp(), source, line, CLogger::escapeControls(text))
                                  .toUtf8();
    if (!t_heldLines) {
        writeLines(log, record);
        return;
    }
    t_heldLines->append(record);
    // Held lines stay within a bound of their own, whatever the inventory's size.
    if (t_heldLines->size() >= HeldDebugLines::kMostHeldBytes) {
        writeLines(log, *t_heldLines);
        t_heldLines->clear();
    }
}
