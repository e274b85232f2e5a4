#ifndef KYTESXI_LOGGER_H
#define KYTESXI_LOGGER_H

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QString>

#include <atomic>

#include "logclock.h"

class CLoggerPrivate;
class QThread;

// The service's logger. Used from every thread: one mutex serialises whole records, and files
// are written synchronously on the caller's thread (the logger owns no thread).
class CLogger
{
public:
    // A fixed underlying type, so that any int cast to it is a value of the type: typeToString
    // names one outside the four "UNKNOWN" instead of reading an invalid enumerator.
    enum LogType : int { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2, LOG_DEBUG = 3 };
    enum LogFormat { LOG_FORMAT_TABLE = 1, LOG_FORMAT_BLOCK = 2, LOG_FORMAT_LINE = 3 };
    typedef int LogMode;

    CLogger();
    CLogger(const QString& name, LogMode mode, bool sourceColumn, bool threadColumn, LogFormat format);
    CLogger(const CLogger& other);
    CLogger& operator=(const CLogger& other);
    ~CLogger();

    bool initialize();

    void setDebugMode(bool debugMode);
    bool getDebugMode() const;
    void setLogFormat(LogFormat format);
    LogFormat getLogFormat() const;
    void setColumnLength(int index, int width);
    int getColumnLength(int index) const;

    // Opens the file for appending (created mode 0600, never through a link, never another
    // user's) and writes its banner. False when it is registered already, and when it cannot be
    // opened: then with the reason in failure, when given.
    bool registerLogFile(const QString& path, const QString& title, QString* failure = nullptr);
    void unregisterLogFile(const QString& path);
    // Whether a file is registered under path (resolved as registerLogFile resolves it).
    bool hasLogFile(const QString& path);

    void postLog(const QString& path, LogType type, const QByteArray& sourceFile, int line, const QString& text);

    static QString typeToString(LogType type);

    // A text as every record carries it: each control character is written as an escape, so
    // that no text (a peer's host name, an address, an answer) can end a record's line early,
    // start a line that looks like a record of its own, or reach a terminal as a control
    // sequence. Line feed, carriage return and tab become "\n", "\r" and "\t" (a tab too: a
    // value should read the same in the log as it was sent, and a tab is easily taken for
    // blanks); every other C0 character, DEL and the C1 characters become "\xHH"; the line and
    // paragraph separators U+2028 and U+2029, which some viewers break lines at, and every
    // format character (zero-width characters, bidirectional embeddings, overrides and isolates,
    // U+FEFF, tags), which shows nothing or turns what follows around, "\uHHHH" (more digits
    // past U+FFFF). Everything else, a backslash included, is kept as it is.
    static QString escapeControls(const QString& text);

    // Most characters of a peer's text that an excerpt shows.
    static constexpr int kExcerptChars = 200;
    // A short excerpt of a text that a peer sent (an answer body, an error page) for a log
    // record: its first kExcerptChars characters, escaped as every record is, followed by
    // "…(N bytes)" with the text's full size when anything was left out. Read as UTF-8.
    static QString excerpt(const QByteArray& peerText);
    // The same for a text already decoded (and perhaps masked); `bytes` is the size to report.
    static QString excerpt(const QString& peerText, qint64 bytes);

    // Time stamp of records, banners and record members: local time, 12-hour clock.
    static QString timeStamp(const QDateTime& time);
    // The same with `milliseconds` written in place of the time's milliseconds.
    static QString timeStamp(const QDateTime& time, const QString& milliseconds);

    // Archives the main log of the service temporary folder once it has reached the archive
    // threshold: zipped into kytesxi_service_1.zip, older archives moved up one number, none
    // kept beyond 20. True with the archive's file name when an archive was made.
    bool checkLogFileSizeAndArchive(QString& archiveName);
    // The same for any log of the service under the same rule: `livePath` ("<folder>/<name>.log")
    // is archived into "<name>_1.zip" in its folder once it has reached the threshold.
    bool archiveLogFile(const QString& livePath, QString& archiveName);
    static constexpr qint64 kArchiveThresholdBytes = 30000000;
    // Lets tests archive small files.
    void setArchiveThreshold(qint64 bytes);

    // Runs fn with the logger's mutex held, so that no record is written meanwhile (log
    // archiving renames and truncates the open main log under it).
    template <typename Fn>
    void withLockHeld(Fn fn)
    {
        QMutexLocker locker(&m_mutex);
        fn();
    }

private:
    bool addFile(const QString& path, const QString& title, QString* failure);
    void closeWriter();
    // After the log at path was renamed away: the writer's open file, if it holds one, is
    // replaced by a new one of that name. Called with m_mutex held.
    bool reopenHeld(const QString& path);

    CLogClock m_clock;                   // stamps of the records, under m_mutex
    CLoggerPrivate* mp_writer = nullptr; // owned
    QThread* mp_fileThread = nullptr;    // not owned
    QString m_name = QStringLiteral("General");
    LogMode m_mode = 0;
    LogFormat m_format = LOG_FORMAT_LINE;
    int m_leftWidth = 33;
    int m_rightWidth = 90;
    // Read without the mutex by every record before anything else is done for it.
    std::atomic<bool> m_debugMode{false};
    bool m_sourceColumn = true;
    bool m_threadColumn = false;
    qint64 m_archiveThreshold = kArchiveThresholdBytes;
    QMutex m_mutex;
};

#endif
