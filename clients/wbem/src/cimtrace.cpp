/*
 * Appends time-stamped trace lines to a file, filtered by level and component. The settings are
 * static and shared by all threads, so setters, getters and write() take the same mutex. write()
 * stores its text as given, so XML that may hold secrets has to go through redact() first. The
 * file is opened and closed again for each line.
 */
#include "cimtrace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include "global.h"

QMutex CimTrace::s_mutex;
QString CimTrace::s_file;
int CimTrace::s_level = CimTrace::LEVEL_OFF;
int CimTrace::s_components = CimTrace::COMPONENT_ALL;

QString CimTrace::defaultFilePath()
{
    return CGlobal::rootPath(QStringLiteral("/var/tmp/kytesxi/WBEMApi_trace.trc"));
}

void CimTrace::setTraceFile(const QString& path)
{
    QMutexLocker locker(&s_mutex);
    s_file = path;
}

void CimTrace::setTraceLevel(int level)
{
    QMutexLocker locker(&s_mutex);
    s_level = level;
}

// Replaces the mask instead of adding to it. Unknown names are ignored, so a list without a known
// name gives 0, and write() then drops everything.
void CimTrace::setTraceComponents(const QString& list)
{
    int components = 0;
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (name.compare(QLatin1String("ALL"), Qt::CaseInsensitive) == 0)
            components |= COMPONENT_ALL;
        else if (name.compare(QLatin1String("Http"), Qt::CaseInsensitive) == 0)
            components |= COMPONENT_HTTP;
        else if (name.compare(QLatin1String("Actions"), Qt::CaseInsensitive) == 0)
            components |= COMPONENT_ACTIONS;
    }
    QMutexLocker locker(&s_mutex);
    s_components = components;
}

int CimTrace::traceComponents()
{
    QMutexLocker locker(&s_mutex);
    return s_components;
}

int CimTrace::traceLevel()
{
    QMutexLocker locker(&s_mutex);
    return s_level;
}

QString CimTrace::traceFile()
{
    QMutexLocker locker(&s_mutex);
    return s_file;
}

// The \2 back-reference ties the closing tag to the opening one, and the dot option lets content
// span lines. <PROPERTY NAME="Password"><VALUE>x</VALUE></PROPERTY> becomes <PROPERTY
// NAME="Password">***</PROPERTY>.
QByteArray CimTrace::redact(const QByteArray& xml)
{
    // An element named after a password or secret keeps its name and loses its content.
    static const QRegularExpression secret(
        QStringLiteral("(<(PARAMVALUE|PROPERTY|PROPERTY\\.ARRAY|IPARAMVALUE|KEYBINDING)\\s+NAME=\"[^\"]*"
                       "(?:password|passwd|secret|credential)[^\"]*\"[^>]*>).*?(</\\2>)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    QString text = QString::fromUtf8(xml);
    text.replace(secret, QStringLiteral("\\1***\\3"));
    return text.toUtf8();
}

void CimTrace::write(int level, const QString& text, Component component)
{
    // Held until the line is written, so lines from different threads do not mix and the settings
    // cannot change halfway.
    QMutexLocker locker(&s_mutex);
    if (s_level == LEVEL_OFF || level > s_level || s_file.isEmpty() || !(s_components & component))
        return;
    QFile file(s_file);
    const bool existed = file.exists();
    if (existed && file.size() >= MAX_FILE_BYTES)
        return;
    if (!existed)
        QDir().mkpath(QFileInfo(s_file).absolutePath());
    // Created owner-only from the first byte: no window in which others could open it.
    const int fd = ::open(QFile::encodeName(s_file).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // AutoCloseHandle makes the QFile close the descriptor when it goes out of scope. If open()
    // fails it has not taken ownership, so the descriptor is closed by hand.
    if (fd < 0 || !file.open(fd, QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + " " + text.toUtf8() + "\n";
    const qint64 room = MAX_FILE_BYTES - file.size();
    if (line.size() > room) {
        // Leaves 32 bytes for the 28-byte marker: with 100 bytes of room, 68 are kept and 96
        // written. qMax() keeps the cut from going negative when less than 32 remain.
        line = line.left(int(qMax<qint64>(0, room - 32)));
        line += "\n[trace size limit reached]\n";
    }
    file.write(line);
}
