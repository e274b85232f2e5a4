#ifndef KYTESXI_SERVICETESTUTIL_H
#define KYTESXI_SERVICETESTUTIL_H

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "commandclient.h"
#include "commanddata.h"
#include "common/store/dbtesthelpers.h"
#include "dbconnectionpool.h"
#include "hintent.h"
#include "scopedenv.h"

// The real service and front-end programs in a temporary root of their own, with the service's
// intervals shrunk (command tick 50 ms, poll 1.5 s, quit wait 25 ms). The test process reaches
// the service's database through its own object store, as the front end does.
class ServiceProcessTest : public ::testing::Test
{
protected:
    static constexpr int kTimeScale = 200;
    static constexpr int kStartBoundMs = 15000;
    static constexpr int kExitBoundMs = 15000;
    static constexpr int kAnswerBoundMs = 15000;

    // The time scale given to the service (smaller for a slower build).
    static int timeScale(int fastest = kTimeScale) { return CScopedEnv::slowedTimeScale(fastest); }

    static QString serviceProgram() { return QStringLiteral(KYTESXI_BINARY_DIR "/vmware/kytesxiservice"); }
    static QString frontEndProgram() { return QStringLiteral(KYTESXI_BINARY_DIR "/tools/kytesxi"); }

    // What a whole test may spend waiting for the service, well below ctest's limit of 300 s:
    // each wait takes the smaller of its own bound and what is left of this, so that a test that
    // fails ends with its own message rather than under ctest's kill.
    static constexpr int kTestBudgetMs = 200000;

    void SetUp() override
    {
        m_budget = QDeadlineTimer(qMin(CScopedEnv::slowedBoundMs(kTestBudgetMs), 800000));
        ASSERT_TRUE(m_root.isValid());
    }

    void TearDown() override
    {
        // The service's log once per failed test, rather than with every failed check.
        if (HasFailure())
            printLog();
        CDBConnectionPool::getInstance()->reset();
        for (const std::unique_ptr<QProcess>& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kExitBoundMs);
            }
        }
    }

    QString rootPath(const QString& path) const { return m_root.path() + path; }
    QString pidFile() const { return rootPath(QStringLiteral("/var/run/kytesxid.pid")); }
    QString logFile() const { return rootPath(QStringLiteral("/var/tmp/kytesxi/kytesxi_service.log")); }
    QString databaseFolder() const { return rootPath(QStringLiteral("/var/tmp/kytesxi/2_8_0_0")); }
    QString databaseFile() const { return databaseFolder() + QStringLiteral("/kytesxi.pdb"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KYTESXI_ROOT"), m_root.path());
        env.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(timeScale()));
        for (const QString& name : m_extraEnvironment.keys())
            env.insert(name, m_extraEnvironment.value(name));
        return env;
    }

    // Starts the service (or another build of it, the demo's say); the process stays owned by the
    // fixture.
    QProcess* startService(const QStringList& arguments = QStringList(), const QString& program = QString())
    {
        m_processes.emplace_back(new QProcess());
        QProcess* process = m_processes.back().get();
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(m_root.path());
        process->start(program.isEmpty() ? serviceProgram() : program, arguments);
        EXPECT_TRUE(process->waitForStarted(kStartBoundMs)) << process->errorString().toStdString();
        return process;
    }

    // Starts the service and waits until its start-up sequence has finished.
    QProcess* startServiceAndWait()
    {
        QProcess* process = startService();
        EXPECT_TRUE(waitForLog(QStringLiteral("First signal is emitted to trigger the polling interval"), 1));
        return process;
    }

    // The exit status, or -1 when the process did not end within the bound.
    static int waitForExit(QProcess* process, int boundMs = kExitBoundMs)
    {
        if (!process->waitForFinished(boundMs) || process->exitStatus() != QProcess::NormalExit)
            return -1;
        return process->exitCode();
    }

    // Runs the front end to its end, with its standard input at end of file; its exit status
    // (-1 when it did not end in time) and output. A process object of the caller's may start it
    // (as another user, say), and another copy of the program may be run.
    int runFrontEnd(const QStringList& arguments, QString* output = nullptr, int timeoutSeconds = 15,
                    QProcess* runner = nullptr, const QString& program = QString())
    {
        QProcess own;
        QProcess& process = runner ? *runner : own;
        process.setProcessEnvironment(environment());
        process.start(program.isEmpty() ? frontEndProgram() : program,
                      arguments + QStringList{QStringLiteral("--timeout"), QString::number(timeoutSeconds)});
        if (!process.waitForStarted(kStartBoundMs))
            return -1;
        process.closeWriteChannel();
        if (!process.waitForFinished(timeoutSeconds * 1000 + kStartBoundMs))
            return -1;
        if (output)
            *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Starts the front end and leaves it waiting, its standard input at end of file; the process
    // stays owned by the fixture. frontEndResult collects it.
    QProcess* startFrontEnd(const QStringList& arguments, int timeoutSeconds)
    {
        m_processes.emplace_back(new QProcess());
        QProcess* process = m_processes.back().get();
        process->setProcessEnvironment(environment());
        process->start(frontEndProgram(),
                       arguments + QStringList{QStringLiteral("--timeout"), QString::number(timeoutSeconds)});
        EXPECT_TRUE(process->waitForStarted(kStartBoundMs)) << process->errorString().toStdString();
        process->closeWriteChannel();
        return process;
    }

    // The exit status of a front end started with startFrontEnd (-1 when it did not end within
    // the bound) and its output.
    static int frontEndResult(QProcess* process, QString* output, int boundMs = kExitBoundMs)
    {
        const bool ended = process->waitForFinished(boundMs);
        if (output)
            *output = QString::fromUtf8(process->readAllStandardOutput() + process->readAllStandardError());
        return ended && process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    // What the service told its console, standard output and error together.
    static QString consoleOf(QProcess* process)
    {
        return QString::fromUtf8(process->readAllStandardOutput() + process->readAllStandardError());
    }

    QString logText() const
    {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }

    // The log with its long lines joined again: the logger breaks a line at its width, so a text
    // of some length can stand across a break.
    QString joinedLogText() const { return logText().remove(QLatin1Char('\n')); }

    // Waits until the log holds the text at least count times (`joined`: across line breaks);
    // the service writes the log from another process, so it is looked at again every few
    // milliseconds within the bound.
    bool waitForLog(const QString& text, int count, int boundMs = kStartBoundMs, bool joined = false) const
    {
        const QDeadlineTimer deadline = boundWithinBudget(boundMs);
        while ((joined ? joinedLogText() : logText()).count(text) < count) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(10);
        }
        return true;
    }

    // A deadline `boundMs` from now, or the end of the test's budget when that comes first.
    QDeadlineTimer boundWithinBudget(int boundMs) const
    {
        const QDeadlineTimer own(boundMs);
        if (m_budget.deadline() < own.deadline()) {
            if (m_budget.hasExpired() && !m_budgetSpentTold) {
                m_budgetSpentTold = true;
                ADD_FAILURE() << "The test spent its budget of " << kTestBudgetMs / 1000
                              << " s waiting for the service; later waits give up at once";
            }
            return m_budget;
        }
        return own;
    }

    // The end of the service's log (its whole text up to a limit) on standard output.
    void printLog() const
    {
        static constexpr int kMostChars = 200000;
        const QString text = logText();
        std::printf("---- service log %s (%s) ----\n%s%s\n---- end of service log ----\n",
                    qPrintable(logFile()),
                    text.size() > kMostChars ? "its last 200000 characters" : "whole",
                    text.size() > kMostChars ? "...\n" : "", qPrintable(text.right(kMostChars)));
        std::fflush(stdout);
    }

    QString pidFileText() const
    {
        QFile file(pidFile());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromLatin1(file.readAll()).trimmed();
    }

#ifdef KYTESXI_FAKERESOLVER_LIBRARY
    // The programs started after this look names up through the fake resolver, so that a name
    // under the reserved domain "invalid" is answered as not found at once instead of going to
    // the machine's name server.
    void preloadFakeResolver()
    {
        const QProcessEnvironment inherited = environment();
        const auto joined = [&inherited](const char* name, const QString& value) {
            const QString before = inherited.value(QString::fromLatin1(name));
            return before.isEmpty() ? value : before + QLatin1Char(':') + value;
        };
        m_extraEnvironment.insert(QStringLiteral("LD_PRELOAD"),
                                  joined("LD_PRELOAD", QStringLiteral(KYTESXI_FAKERESOLVER_LIBRARY)));
        // gcc's shared AddressSanitizer runtime refuses to start behind another preloaded library
        // unless told not to check; the fake defines nothing but the lookup, so it can come first.
        // A program without the sanitizer ignores the setting.
        m_extraEnvironment.insert(QStringLiteral("ASAN_OPTIONS"),
                                  joined("ASAN_OPTIONS", QStringLiteral("verify_asan_link_order=0")));
    }
#endif

    // Opens the service's database in this process (creating it and its tables when the
    // service has not yet done so).
    bool openDatabase()
    {
        QDir().mkpath(databaseFolder());
        CDBConnectionPool::getInstance()->reset();
        return CHIntent::setUpDatabase(databaseFile());
    }

    // A command row in the given state, as a front end or an earlier run left it; its id.
    static qlonglong writeRow(const QString& request, const char* status = CCommandData::STATUS_PENDING)
    {
        qlonglong id = 0;
        if (!CCommandClient::writeCommand(request, id))
            return 0;
        if (qstrcmp(status, CCommandData::STATUS_PENDING) != 0) {
            bool ok = false;
            const HSharedPtr row = CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(id));
            if (row.isNull())
                return 0;
            row->amm(QStringLiteral("command_status"), QString::fromLatin1(status));
            if (row->update(true) == 0)
                return 0;
        }
        return id;
    }

    // The answer of a row as JSON, once the service has completed it; empty on time-out.
    static HSharedPtr answerOf(qlonglong rowId, QString* text = nullptr)
    {
        QString response;
        if (!CCommandClient::waitForAnswer(rowId, kAnswerBoundMs, response))
            return HSharedPtr();
        if (text)
            *text = response;
        bool ok = false;
        return CHIntent::toHIntentFromJson(response, ok);
    }

    QDeadlineTimer m_budget;
    mutable bool m_budgetSpentTold = false;
    QTemporaryDir m_root;
    // Set by a test before it starts the programs: their peers' port, trust and the like.
    QProcessEnvironment m_extraEnvironment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

#endif
