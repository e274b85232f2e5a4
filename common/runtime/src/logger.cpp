#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include "global.h"
#include "loggerprivate.h"

CLogger::CLogger() = default;

CLogger::CLogger(const QString& name, LogMode mode, bool sourceColumn, bool threadColumn, LogFormat format)
    : m_name(name), m_mode(mode), m_format(format), m_sourceColumn(sourceColumn), m_threadColumn(threadColumn)
{
}

CLogger::CLogger(const CLogger& other)
    : m_name(other.m_name),
      m_mode(other.m_mode),
      m_format(other.m_format),
      m_leftWidth(other.m_leftWidth),
      m_rightWidth(other.m_rightWidth),
      m_debugMode(other.m_debugMode.load(std::memory_order_relaxed)),
      m_sourceColumn(other.m_sourceColumn),
      m_threadColumn(other.m_threadColumn)
{
}

CLogger& CLogger::operator=(const CLogger& other)
{
    if (this == &other)
        return *this;
    m_name = other.m_name;
    m_mode = other.m_mode;
    m_debugMode.store(other.m_debugMode.load(std::memory_order_relaxed), std::memory_order_relaxed);
    QMutexLocker locker(&m_mutex);
    closeWriter();
    return *this;
}

CLogger::~CLogger()
{
    QMutexLocker locker(&m_mutex);
    closeWriter();
}

void CLogger::closeWriter()
{
    if (!mp_writer)
        return;
    mp_writer->slot_close();
    // Deleted at once: the writer may live on a thread without an event loop.
    delete mp_writer;
    mp_writer = nullptr;
}

bool CLogger::initialize()
{
    QMutexLocker locker(&m_mutex);
    closeWriter();
    mp_writer = new CLoggerPrivate();
    mp_writer->setColumns(m_leftWidth, m_rightWidth, m_format);
    return true;
}

void CLogger::setDebugMode(bool debugMode) { m_debugMode.store(debugMode, std::memory_order_relaxed); }
bool CLogger::getDebugMode() const { return m_debugMode.load(std::memory_order_relaxed); }
void CLogger::setLogFormat(LogFormat format) { m_format = format; }
CLogger::LogFormat CLogger::getLogFormat() const { return m_format; }

void CLogger::setColumnLength(int index, int width)
{
    if (index == 0)
        m_leftWidth = width;
    else if (index == 1)
        m_rightWidth = width;
}

int CLogger::getColumnLength(int index) const
{
    if (index == 0)
        return m_leftWidth;
    if (index == 1)
        return m_rightWidth;
    return 0;
}

bool CLogger::registerLogFile(const QString& path, const QString& title, QString* failure)
{
    if (path.isEmpty())
        return false;
    QMutexLocker locker(&m_mutex);
    if (!mp_writer)
        return false;
    return addFile(path, title, failure);
}

bool CLogger::addFile(const QString& path, const QString& title, QString* failure)
{
    // A relative path names a file in the service's temporary folder; the file is opened and
    // keyed under that one resolved path, so records posted with either form reach it.
    const QString resolved = QFileInfo(path).isAbsolute() ? path : CGlobal::g_engineTmpDir.absoluteFilePath(path);
    if (mp_writer->hasFile(resolved))
        return false;
    QString reason;
    QFile* file = CLoggerPrivate::openLogFile(resolved, reason);
    if (!file) {
        if (failure)
            *failure = reason;
        return false;
    }
    if (mp_fileThread)
        file->moveToThread(mp_fileThread);
    mp_writer->slot_addFile(resolved, title, file);
    return true;
}

void CLogger::unregisterLogFile(const QString& path)
{
    QMutexLocker locker(&m_mutex);
    if (!mp_writer)
        return;
    const QString resolved = QFileInfo(path).isAbsolute() ? path : CGlobal::g_engineTmpDir.absoluteFilePath(path);
    mp_writer->slot_removeFile(resolved);
}

bool CLogger::hasLogFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    QMutexLocker locker(&m_mutex);
    if (!mp_writer)
        return false;
    return mp_writer->hasFile(QFileInfo(path).isAbsolute() ? path : CGlobal::g_engineTmpDir.absoluteFilePath(path));
}

void CLogger::postLog(const QString& path, LogType type, const QByteArray& sourceFile, int line, const QString& text)
{
    if (type == LOG_DEBUG && !getDebugMode())
        return;
    QMutexLocker locker(&m_mutex);
    if (!mp_writer)
        return;

    // Built by hand, every record: the file name after the last folder separator, as
    // QFileInfo::fileName gives it, without a QFileInfo per record.
    QString source;
    if (m_sourceColumn) {
        int end = sourceFile.indexOf('\0');
        if (end < 0)
            end = sourceFile.size();
        const int slash = end > 0 ? sourceFile.lastIndexOf('/', end - 1) : -1;
        source = QString::fromUtf8(sourceFile.constData() + slash + 1, end - slash - 1) + QLatin1Char(':')
                 + QString::number(line);
    }
    QString thread;
    if (m_threadColumn) {
        // A thread's id does not change: its text is made once per thread.
        thread_local const QString threadText =
            QStringLiteral("Thread id: ")
            + QString::number(static_cast<qint64>(reinterpret_cast<quintptr>(QThread::currentThreadId())));
        thread = threadText;
    }
    // The service's logs are named by absolute paths; the general test is for the rare other.
    const QString resolved = path.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(path)
                                 ? path
                                 : CGlobal::g_engineTmpDir.absoluteFilePath(path);
    mp_writer->slot_logMessage(resolved, typeToString(type), m_clock.stamp(), source, thread, text);
}

QString CLogger::typeToString(LogType type)
{
    switch (type) {
    case LOG_INFO: return QStringLiteral("[INFO]");
    case LOG_WARN: return QStringLiteral("[WARN]");
    case LOG_ERROR: return QStringLiteral("[ERROR]");
    case LOG_DEBUG: return QStringLiteral("[DEBUG]");
    }
    return QStringLiteral("UNKNOWN");
}

namespace {

// The character at `i` as a whole (a surrogate pair read together) and how many units it takes.
uint characterAt(const QString& text, int i, int& units)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    units = 1;
    return c.unicode();
}

bool needsEscape(uint code)
{
    // Format characters (zero-width ones, bidirectional embeddings, overrides and isolates, the
    // byte order mark, tags) show nothing or reorder what follows: a record's line could read as
    // another text or begin with what looks like a record of its own.
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029
           || (code > 0x9f && QChar::category(code) == QChar::Other_Format);
}

} // namespace

QString CLogger::escapeControls(const QString& text)
{
    int first = 0;
    int units = 1;
    while (first < text.size() && !needsEscape(characterAt(text, first, units)))
        first += units;
    // Nearly every record holds nothing to escape: it is passed on untouched.
    if (first >= text.size())
        return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    escaped += text.leftRef(first);
    for (int i = first; i < text.size(); i += units) {
        const uint code = characterAt(text, i, units);
        if (!needsEscape(code)) {
            escaped += text.midRef(i, units);
            continue;
        }
        switch (code) {
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        default:
            if (code < 0x100)
                escaped += QLatin1String("\\x") + QString::number(code, 16).rightJustified(2, QLatin1Char('0'));
            else
                escaped += QLatin1String("\\u") + QString::number(code, 16).rightJustified(4, QLatin1Char('0'));
        }
    }
    return escaped;
}

QString CLogger::excerpt(const QByteArray& peerText)
{
    // Enough bytes for kExcerptChars characters of any length; the rest is only counted. Taken
    // with its size, so that a zero byte shows as "\x00" instead of ending the text.
    const QByteArray head = peerText.left(kExcerptChars * 4);
    return excerpt(QString::fromUtf8(head.constData(), head.size()), peerText.size());
}

QString CLogger::excerpt(const QString& peerText, qint64 bytes)
{
    QString shown;
    int at = 0;
    while (at < peerText.size()) {
        // A character outside the basic plane and an escape are never split.
        const int width = peerText.at(at).isHighSurrogate() && at + 1 < peerText.size()
                                  && peerText.at(at + 1).isLowSurrogate()
                              ? 2
                              : 1;
        const QString piece = escapeControls(peerText.mid(at, width));
        if (shown.size() + piece.size() > kExcerptChars)
            break;
        shown += piece;
        at += width;
    }
    const bool cut = at < peerText.size() || bytes > peerText.toUtf8().size();
    if (cut)
        shown += QStringLiteral("\u2026(%1 bytes)").arg(bytes);
    return shown;
}

QString CLogger::timeStamp(const QDateTime& time)
{
    return time.toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

QString CLogger::timeStamp(const QDateTime& time, const QString& milliseconds)
{
    // The same format with the milliseconds as quoted literal text.
    return time.toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:'%1' ap").arg(milliseconds));
}
