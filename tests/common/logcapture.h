#ifndef KYTESXI_TESTS_LOGCAPTURE_H
#define KYTESXI_TESTS_LOGCAPTURE_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "global.h"
#include "scopedenv.h"
#include "logger.h"

// Points the global logger at a main log of its own in a fresh temporary folder, which is
// also the service temporary folder, for the life of the object; restores everything after.
// Unwrapped uses the table form with a very wide message column, so that a test can search
// for a long message without meeting the line form's 100-character cuts.
class ScopedLogCapture
{
public:
    enum Layout { LineFormat, Unwrapped };

    explicit ScopedLogCapture(Layout layout = LineFormat)
        : m_savedLogger(CGlobal::gp_logger),
          m_savedLogPath(CGlobal::g_gLogFilepath),
          m_savedTmpDir(CGlobal::g_engineTmpDir)
    {
        CGlobal::g_engineTmpDir = QDir(m_dir.path());
        CGlobal::g_gLogFilepath = m_dir.filePath(QStringLiteral("kytesxi_service.log"));
        CGlobal::gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true,
                                         layout == Unwrapped ? CLogger::LOG_FORMAT_TABLE : CLogger::LOG_FORMAT_LINE);
        if (layout == Unwrapped)
            CGlobal::gp_logger->setColumnLength(1, 4000);
        CGlobal::gp_logger->initialize();
        CGlobal::gp_logger->registerLogFile(CGlobal::g_gLogFilepath, QStringLiteral("KYT ESXi Log"));
    }

    ~ScopedLogCapture()
    {
        delete CGlobal::gp_logger;
        CGlobal::gp_logger = m_savedLogger;
        CGlobal::g_gLogFilepath = m_savedLogPath;
        CGlobal::g_engineTmpDir = m_savedTmpDir;
    }

    QString dir() const { return m_dir.path(); }

    QString text() const { return readFile(CGlobal::g_gLogFilepath); }

    // The database log beside the main log, registered as the service's set-up registers it.
    bool registerDatabaseLog()
    {
        return CGlobal::gp_logger->registerLogFile(CGlobal::databaseLogPath(), QStringLiteral("Database Log"));
    }
    QString databaseLogText() const { return readFile(CGlobal::databaseLogPath()); }

    // The message of every record, in order (line layout). The log keeps no blanks at the ends
    // of a line, and a message longer than a line comes back in its pieces, one per line.
    QStringList messages() const { return messagesOf(text()); }
    QStringList databaseLogMessages() const { return messagesOf(databaseLogText()); }

private:
    static QString readFile(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }

    // A record is "[TYPE] :: time :: [source] :: Thread id: n :: message", its further pieces
    // on the lines below, and a blank line.
    static QStringList messagesOf(const QString& log)
    {
        static const QRegularExpression header(
            QStringLiteral("^\\[[A-Z]+\\] :: .+? :: \\[[^\\]]*\\] :: Thread id: -?\\d+ :: (.*)$"));
        QStringList messages;
        bool inRecord = false;
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = header.match(line);
            if (match.hasMatch()) {
                messages.append(match.captured(1));
                inRecord = true;
            } else if (line.isEmpty()) {
                inRecord = false;
            } else if (inRecord) {
                messages.last() += QLatin1Char('\n') + line;
            }
        }
        return messages;
    }

    Q_DISABLE_COPY(ScopedLogCapture)

    QTemporaryDir m_dir;
    CLogger* m_savedLogger;
    QString m_savedLogPath;
    QDir m_savedTmpDir;
};

#endif
