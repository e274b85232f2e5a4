#ifndef KYTESXI_TESTS_GLOBALTESTHELPERS_H
#define KYTESXI_TESTS_GLOBALTESTHELPERS_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "global.h"
#include "logger.h"

// Points the global logger at a file of its own for the lifetime of a test, so the test can
// read what was logged; the previous logger comes back afterwards.
class CGlobalLogCapture
{
public:
    CGlobalLogCapture()
        : m_savedLogger(CGlobal::gp_logger), m_savedPath(CGlobal::g_gLogFilepath),
          m_logger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_TABLE)
    {
        m_path = m_dir.filePath(QStringLiteral("capture.log"));
        // The table form with a wide message column wraps no message, so a test can search it whole.
        m_logger.setColumnLength(1, 4000);
        m_logger.initialize();
        m_logger.registerLogFile(m_path, QStringLiteral("Capture"));
        CGlobal::gp_logger = &m_logger;
        CGlobal::g_gLogFilepath = m_path;
    }

    ~CGlobalLogCapture()
    {
        CGlobal::gp_logger = m_savedLogger;
        CGlobal::g_gLogFilepath = m_savedPath;
    }

    QString text() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }

private:
    Q_DISABLE_COPY(CGlobalLogCapture)
    CLogger* m_savedLogger;
    QString m_savedPath;
    QTemporaryDir m_dir;
    QString m_path;
    CLogger m_logger;
};

// Sets or clears an environment variable for the lifetime of a test and restores it afterwards.
class CEnvGuard
{
public:
    CEnvGuard(const char* name, const QByteArray& value)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_saved(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    ~CEnvGuard()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }

private:
    Q_DISABLE_COPY(CEnvGuard)
    const char* m_name;
    bool m_wasSet;
    QByteArray m_saved;
};

#endif
