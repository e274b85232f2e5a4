// The application object's timers: the poll cycle, the command tick, the quit path and the
// wait that keeps the calling thread's events served.
#include "dyvkytesxiapplication.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "global.h"
#include "log.h"
#include "logger.h"
#include "napi.h"
#include "threadedcomponent.h"

int CDYVKYTESXiApplication::setupPolling()
{
    mp_pollTimer = new QTimer(this);
    mp_commandTimer = new QTimer(this);
    // The timers live on this thread: their ticks run the slots directly.
    if (!connect(mp_pollTimer, &QTimer::timeout, this, &CDYVKYTESXiApplication::slotPollingIntervalReached)
        || !connect(mp_commandTimer, &QTimer::timeout, this, &CDYVKYTESXiApplication::slotPollDBForCommands)) {
        KYT_LOG_ERROR(QStringLiteral("The poll and command timers could not be connected"));
        return 1;
    }
    mp_pollTimer->start(CGlobal::scaledMs(kPollIntervalMs));
    KYT_LOG_INFO(QStringLiteral("Polling interval is set to %1 minutes").arg(kPollIntervalMinutes));
    mp_commandTimer->start(CGlobal::scaledMs(kCommandIntervalMs));
    return 0;
}

void CDYVKYTESXiApplication::slotPollingIntervalReached()
{
    QString archiveName;
    if (CGlobal::gp_logger && CGlobal::gp_logger->checkLogFileSizeAndArchive(archiveName))
        KYT_LOG_INFO(QStringLiteral("Log file archived with name %1").arg(archiveName));
    KYT_LOG_INFO(QStringLiteral("Polling Interval Reached"));
    switch (m_pollCycle.onTick(m_clock.elapsed())) {
    case CPollCycleState::SKIP_TICK:
        KYT_LOG_INFO(QStringLiteral("Polling operation is in progress, skip this polling"));
        return;
    case CPollCycleState::RESTART_OVERDUE_CYCLE:
        KYT_LOG_WARN(QStringLiteral("Polling operation did not complete within %1 minutes; a new one starts")
                         .arg(kPollCycleBoundMinutes));
        break;
    case CPollCycleState::START_CYCLE: break;
    }
    KYT_LOG_INFO(QStringLiteral("Signal to start polling operation"));
    slotPollingOperation();
}

void CDYVKYTESXiApplication::slotPollingOperation()
{
    emit signalCollectHostInfoFromVCenter();
    KYT_LOG_INFO(QStringLiteral("Signal sent to collect host information from vCenter"));
}

void CDYVKYTESXiApplication::slotPollingOperationCompleted()
{
    KYT_LOG_INFO(QStringLiteral("Polling operation is complete"));
    m_pollCycle.onCompleted();
}

void CDYVKYTESXiApplication::slotPollDBForCommands()
{
    emit signalPollCommandsFromDB();
    if (++m_commandPollTicks >= kCommandLogPeriodTicks) {
        m_commandPollTicks = 0;
        KYT_LOG_INFO(QStringLiteral("Signal sent to check database for pending requests"));
    }
}

void CDYVKYTESXiApplication::slotRecoveryFailed()
{
}

void CDYVKYTESXiApplication::slotQuitEventLoop()
{
    // A second request (one queued by the database set-up, say) arrives inside the wait below.
    if (m_quitting)
        return;
    m_quitting = true;
    // Queued answers and log records of the components still get their turn.
    timeToWait(CGlobal::scaledMs(kQuitWaitMs));
    KYT_LOG_INFO(QStringLiteral("Closing esxi application"));
    if (mp_pollTimer)
        mp_pollTimer->stop();
    if (mp_commandTimer)
        mp_commandTimer->stop();
    // The components must not run on while the process tears down its globals.
    const bool threadsEnded = CThreadedComponent::stopAllThreads(CGlobal::scaledMs(kThreadStopBoundMs));
    CGlobal::deleteLinuxServicePidFile();
    if (!threadsEnded) {
        KYT_LOG_ERROR(QStringLiteral("Component threads still run; the service ends without clean-up"));
        std::fflush(nullptr);
        ::_exit(1);
    }
    if (m_napiStarted)
        Napi::shutdown();
    std::exit(1);
}

void CDYVKYTESXiApplication::timeToWait(int ms)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms <= 0)
        return;
    // Sleeps in the event loop instead of spinning: the thread's events and timers are served
    // as they come, without keeping a processor busy for the whole wait.
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (qint64 remaining = ms; remaining > 0; remaining = ms - clock.elapsed()) {
        timer.start(static_cast<int>(remaining));
        loop.exec();
    }
}
