#ifndef KYTESXI_LOGGERPRIVATE_H
#define KYTESXI_LOGGERPRIVATE_H

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QStringList>

class QFile;

// The writer behind CLogger: owns the open log files and formats records. Called only by
// CLogger, on the caller's thread, with the logger's mutex held.
class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    CLoggerPrivate();
    CLoggerPrivate(const CLoggerPrivate& other);
    CLoggerPrivate& operator=(const CLoggerPrivate& other);
    ~CLoggerPrivate() override;

    void setColumns(int leftWidth, int rightWidth, int format);

    void slot_addFile(const QString& path, const QString& title, QFile* file);
    void slot_removeFile(const QString& path);
    void slot_close();
    // Writes one record; control characters in the message and the source are escaped first
    // (CLogger::escapeControls).
    void slot_logMessage(const QString& path, const QString& typeText, const QString& stamp,
                         const QString& source, const QString& thread, const QString& rawMessage);
    bool hasFile(const QString& path) const;
    // Closes the file registered under path and opens a new file of that name in its place
    // (the old one has been renamed away). False, with the old file kept, when that fails.
    bool reopenFile(const QString& path);

    static QStringList columnize(const QString& text, int width, bool boxed);
    // The lines of an unboxed message: its pieces, each from `firstGuarded` on set in by a
    // blank when it would begin like a record.
    static QStringList messageLines(const QString& message, int firstGuarded);
    // A log file opened for appending: created mode 0600, not readable by others; never opened
    // through a link in its place or when another user owns it. Null, with the reason, then.
    static QFile* openLogFile(const QString& path, QString& failure);

private:
    void writeLogType1(QFile* file, const QString& typeText, const QString& stamp,
                       const QString& source, const QString& thread, const QString& message);
    void writeLogType2(QFile* file, const QString& typeText, const QString& stamp,
                       const QString& source, const QString& thread, const QString& message);
    void writeLogType3(QFile* file, const QString& typeText, const QString& stamp,
                       const QString& source, const QString& thread, const QString& message);
    void closeAll();

    QHash<QString, QFile*> m_files; // owned
    int m_leftWidth = 33;
    int m_rightWidth = 90;
    int m_format = 3;
    QByteArray m_record; // the line-format record being written, kept for the next one
};

#endif
