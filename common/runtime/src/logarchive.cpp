// Archiving of the service's logs (the main log, the network library's log): numbered zip
// archives beside the log, named after it, the newest as number 1, at most 20 per log.
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>

#include "global.h"
#include "log.h"
#include "loggerprivate.h"

namespace {
const char kLiveLogName[] = "kytesxi_service.log";
const unsigned kHighestKeptNumber = 19; // moved up to 20, the last number kept
const int kZipStartBoundMs = 30000;
const int kZipRunBoundMs = 5 * 60 * 1000;

QString numberedName(const QString& base, unsigned number, const QString& extension)
{
    return QStringLiteral("%1_%2.%3").arg(base).arg(number).arg(extension);
}

// Moves every numbered archive (and every log kept uncompressed) up by one number, from the
// highest down so that each new name has been vacated first; beyond the last kept number they
// are deleted. Every file of a number moves, so a zip and a log of one number both survive.
void shiftArchives(const QDir& dir, const QString& base)
{
    // The wildcards ignore letter case, the numbering does not.
    const QStringList names = dir.entryList({base + QStringLiteral("_*.zip"), base + QStringLiteral("_*.log")},
                                            QDir::Files, QDir::Unsorted);
    const QRegularExpression numbering(QRegularExpression::escape(base) + QStringLiteral("_*(\\d+).*"));
    QMap<unsigned, QStringList> byNumber;
    for (const QString& name : names) {
        const QRegularExpressionMatch match = numbering.match(name);
        bool ok = false;
        const unsigned number = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0;
        if (ok)
            byNumber[number] << name;
    }
    for (auto it = byNumber.constEnd(); it != byNumber.constBegin();) {
        --it;
        for (const QString& name : it.value()) {
            const QString path = dir.absoluteFilePath(name);
            if (it.key() > kHighestKeptNumber) {
                if (!QFile::remove(path))
                    KYT_LOG_WARN(QStringLiteral("Could not delete the old log archive %1").arg(path));
                continue;
            }
            QString extension;
            if (name.endsWith(QLatin1String("zip"), Qt::CaseInsensitive))
                extension = QStringLiteral("zip");
            else if (name.endsWith(QLatin1String("log"), Qt::CaseInsensitive))
                extension = QStringLiteral("log");
            const QString target = dir.absoluteFilePath(numberedName(base, it.key() + 1, extension));
            if (!QFile::rename(path, target))
                KYT_LOG_WARN(QStringLiteral("Could not move the log archive %1 to %2").arg(path, target));
        }
    }
}

// Number 1 must be free before the new archive is made there: zip would otherwise add the
// log to an older archive. What is still there could not be moved up and gives way.
void clearFirstNumber(const QDir& dir, const QString& base)
{
    for (const QString& extension : {QStringLiteral("zip"), QStringLiteral("log")}) {
        const QString path = dir.absoluteFilePath(numberedName(base, 1, extension));
        if (!QFileInfo::exists(path))
            continue;
        if (QFile::remove(path))
            KYT_LOG_WARN(QStringLiteral("Deleted the log archive %1, which could not be moved up").arg(path));
        else
            KYT_LOG_WARN(QStringLiteral("Could not delete the log archive %1").arg(path));
    }
}

bool zipFile(const QString& archivePath, const QString& filePath, QString& failure)
{
    QProcess zip;
    zip.start(QStringLiteral("zip"), {QStringLiteral("-r"), archivePath, filePath});
    if (!zip.waitForStarted(kZipStartBoundMs)) {
        failure = zip.errorString();
        return false;
    }
    zip.closeWriteChannel();
    if (!zip.waitForFinished(kZipRunBoundMs)) {
        zip.kill();
        zip.waitForFinished(kZipStartBoundMs);
        failure = QStringLiteral("no end within %1 ms").arg(kZipRunBoundMs);
        return false;
    }
    if (zip.exitStatus() != QProcess::NormalExit || zip.exitCode() != 0) {
        failure = QStringLiteral("exit status %1: %2")
                      .arg(zip.exitCode())
                      .arg(QString::fromLocal8Bit(zip.readAllStandardError().trimmed()));
        return false;
    }
    return true;
}
} // namespace

bool CLogger::reopenHeld(const QString& path)
{
    // A log that other writers open line by line (the network library's) is not held open here:
    // its next line starts the new file by itself.
    return !mp_writer->hasFile(path) || mp_writer->reopenFile(path);
}

void CLogger::setArchiveThreshold(qint64 bytes)
{
    m_archiveThreshold = bytes;
}

bool CLogger::checkLogFileSizeAndArchive(QString& archiveName)
{
    return archiveLogFile(CGlobal::g_engineTmpDir.absoluteFilePath(QString::fromLatin1(kLiveLogName)), archiveName);
}

bool CLogger::archiveLogFile(const QString& livePath, QString& archiveName)
{
    const QFileInfo live(livePath);
    if (live.size() < m_archiveThreshold)
        return false;
    const QDir dir = live.absoluteDir();
    const QString base = live.completeBaseName();

    shiftArchives(dir, base);
    clearFirstNumber(dir, base);

    const QString zipName = numberedName(base, 1, QStringLiteral("zip"));
    const QString zipPath = dir.absoluteFilePath(zipName);
    const QString firstLogPath = dir.absoluteFilePath(numberedName(base, 1, QStringLiteral("log")));

    // Nothing may be logged while the mutex is held (it is not recursive): the outcome is
    // reported once it has been released.
    enum Outcome { NoWriter, NotMoved, Archived, KeptUncompressed, Restored };
    Outcome outcome = NoWriter;
    QString failure;
    {
        QMutexLocker locker(&m_mutex);
        if (!mp_writer)
            return false;
        // The logger's open file moves with the rename and keeps appending under the new name.
        if (!QFile::rename(livePath, firstLogPath)) {
            outcome = NotMoved;
        } else {
            if (zipFile(zipPath, firstLogPath, failure)) {
                archiveName = zipName;
                // zip makes the archive by the umask; it holds the log, which only the
                // service's user may read.
                QFile::setPermissions(zipPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
                // Same file as the logger's, opened for appending: the next record starts the
                // emptied live log.
                QFile::resize(firstLogPath, 0);
                if (!QFile::rename(firstLogPath, livePath) && reopenHeld(livePath))
                    QFile::remove(firstLogPath);
                outcome = Archived;
            } else {
                // The log is rotated all the same, kept uncompressed under number 1, so a zip
                // that keeps failing never lets the live log grow without limit.
                QFile::remove(zipPath);
                if (reopenHeld(livePath)) {
                    outcome = KeptUncompressed;
                } else {
                    QFile::rename(firstLogPath, livePath);
                    outcome = Restored;
                }
            }
        }
    }

    switch (outcome) {
    case NoWriter:
    case Archived:
        break;
    case NotMoved:
        KYT_LOG_ERROR(QStringLiteral("Could not move %1 to %2 for archiving").arg(livePath, firstLogPath));
        break;
    case KeptUncompressed:
        KYT_LOG_WARN(QStringLiteral("Could not compress the log file (%1); kept uncompressed as %2")
                         .arg(failure, firstLogPath));
        break;
    case Restored:
        KYT_LOG_ERROR(QStringLiteral("Could not compress the log file (%1) nor start a new one; kept as %2")
                          .arg(failure, livePath));
        break;
    }
    return outcome == Archived;
}
