// The application object's timers: the poll cycle, the command tick, the quit path with the
// stop signals that lead into it, and the wait that keeps the calling thread's events served.
#include "dyvkytesxiapplication.h"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dbconnectionpool.h"
#include "downloader.h"
#include "dyvjyradapter_esxi.h"
#include "eventwait.h"
#include "global.h"
#include "log.h"
#include "logger.h"
#include "napi.h"
#include "napilog.h"
#include "nodemanager.h"
#include "peertest.h"
#include "processthreads.h"
#include "rismanager.h"
#include "servicestop.h"
#include "tessurainterface.h"
#include "threadedcomponent.h"

namespace {

// The pipe through which a stop signal or a wake-up reaches the main thread's event loop: a
// signal handler may do hardly more than write(2), so the orderly stop and the command look-up
// run from the loop. Read end first.
int g_stopSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int number)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe holds a request already; a lost wake-up is caught by the command tick.
    const ssize_t written = ::write(g_stopSignalPipe[1], &byte, 1);
    static_cast<void>(written);
    errno = savedErrno;
}

QString stopSignalName(int number)
{
    if (number == SIGTERM)
        return QStringLiteral("SIGTERM");
    if (number == SIGINT)
        return QStringLiteral("SIGINT");
    if (number == SIGHUP)
        return QStringLiteral("SIGHUP");
    if (number == SIGUSR1)
        return QStringLiteral("SIGUSR1");
    return QStringLiteral("signal %1").arg(number);
}

} // namespace

bool CDYVKYTESXiApplication::installStopSignalHandlers()
{
    if (mp_stopSignalNotifier)
        return true;
    if (::pipe2(g_stopSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        KYT_LOG_ERROR(QStringLiteral("The stop signal pipe cannot be made: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    mp_stopSignalNotifier = new QSocketNotifier(g_stopSignalPipe[0], QSocketNotifier::Read, this);
    connect(mp_stopSignalNotifier, &QSocketNotifier::activated, this, &CDYVKYTESXiApplication::slotStopSignalReceived);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls that other threads are in when the signal arrives go on instead of failing.
    action.sa_flags = SA_RESTART;
    // SIGHUP too: the service reads no configuration file to reload, and a closed terminal or
    // a stray hang-up must not end it without its pid file removed and a line in its log.
    // SIGUSR1 is the front end's wake-up after it has written a command row. Caught before the
    // pid file is written, so no front end can end the service with it.
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        if (::sigaction(number, &action, nullptr) != 0) {
            KYT_LOG_ERROR(QStringLiteral("The handler of %1 cannot be installed: %2")
                              .arg(stopSignalName(number), QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
    }
    return true;
}

void CDYVKYTESXiApplication::slotStopSignalReceived()
{
    int number = 0;
    bool wake = false;
    unsigned char byte = 0;
    // Every byte waiting is read: wake-ups that came together are served by one look-up.
    while (::read(g_stopSignalPipe[0], &byte, 1) == 1) {
        if (byte == SIGUSR1)
            wake = true;
        else if (number == 0)
            number = byte;
    }
    if (wake && number == 0 && !m_quitting)
        slotCommandWake();
    if (number == 0)
        return;
    KYT_LOG_INFO(QStringLiteral("%1 received: the service stops").arg(stopSignalName(number)));
    slotQuitEventLoop();
}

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
    // The network library's log follows the same rule.
    if (NapiLog::archiveIfFull(archiveName))
        KYT_LOG_INFO(QStringLiteral("Network API log file archived with name %1").arg(archiveName));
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
    // The benchmarks read the node table readers' waits from here to the stop.
    if (mp_nodeManager && CNodeManager::readerWaitsCounted())
        KYT_LOG_INFO(mp_nodeManager->readerWaitsText());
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

void CDYVKYTESXiApplication::slotCommandWake()
{
    // Before the start-up has wired the command interface the signal reaches nobody; the rows
    // are then served by the first command tick.
    emit signalPollCommandsFromDB();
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
    // Every transfer in flight is cut now, whichever thread makes it and whatever it waits for,
    // and no later one reaches its peer: the stop keeps its bound whatever a peer does.
    CServiceStop::begin();
    // The stop's own walk over the processors, spared by that, is cut by the quit's own cut: its
    // transfers end at once as the others did, it starts no further step or request, and the
    // steps under way end well within the wait below.
    CSideBySideWalk::cutForQuit();
    // From here on the wait below serves only what ends: no tick starts a poll or takes a command
    // row, and the engine driver leaves what its slots are handed (a download's end, a stage, a
    // deployment) to the next start. A step started now would hold the process in the middle of
    // its end, and an engine program forked now would be left unsupervised by it.
    CDYVJYRAdapter_Esxi::setServiceStopping(true);
    // A set command's login test waits for its peer on a thread of its own: its requests are cut
    // now, as the command's wait for it is, rather than held to their own bounds past the quit.
    CPeerTest::cutRunningTests();
    // Nor does a reboot walk begin: one the stop cut would leave a host in doubt for good.
    if (mp_nodeManager)
        mp_nodeManager->stopIsOnItsWay();
    if (mp_pollTimer)
        mp_pollTimer->stop();
    if (mp_commandTimer)
        mp_commandTimer->stop();
    // Queued answers and log records of the components still get their turn. A start that failed
    // before any interface was made has none: it ends at once, whatever the time scale (one that
    // is no number falls back to 1, where the wait is whole).
    QThread* checkpoint = nullptr;
    if (m_interfacesBegun) {
        // The database's write-ahead log is copied into its file during the wait, beside it on a
        // thread of its own: the process's end then has no disk work left to do (its connections
        // close without the checkpoint SQLite's last close would run), and a disk busy with other
        // programs' writes cannot hold it past its bound.
        checkpoint = QThread::create([] { (void)CDBConnectionPool::getInstance()->checkpoint(); });
        checkpoint->setObjectName(QStringLiteral("QuitCheckpoint"));
        checkpoint->start();
        timeToWait(CGlobal::scaledMs(kQuitWaitMs));
        // What it has not copied by the wait's end stays in the log for the next start.
        if (!checkpoint->isFinished())
            CDBConnectionPool::getInstance()->interruptCheckpoint();
    }
    if (mp_nodeManager && CNodeManager::readerWaitsCounted())
        KYT_LOG_INFO(mp_nodeManager->readerWaitsText());
    KYT_LOG_INFO(QStringLiteral("Closing esxi application"));
    const int boundMs = CGlobal::scaledBoundMs(kThreadStopBoundMs);
    // The components must not run on while the process tears down its globals, nor a set
    // command's login test that its bound left behind.
    bool threadsEnded = CThreadedComponent::stopAllThreads(boundMs) && CPeerTest::waitForLeftTests(boundMs);
    // Ended at its next page, or in its last sync; one still in it is counted below.
    if (checkpoint && checkpoint->wait(static_cast<unsigned long>(boundMs)))
        delete checkpoint;
    // The REST workers of the appliance interface and of the publisher run on threads of their
    // own that are no component: once nothing asks them any more, they end too, each within the
    // same bound, or the process leaves its globals alone. The appliance's cuts a request still
    // under way: its requesters have ended, and a management host that never answers would hold
    // the stop.
    if (threadsEnded && mp_tessuraInterface)
        threadsEnded = mp_tessuraInterface->stopRestWorker(boundMs, CTessuraInterface::CutRequest);
    if (threadsEnded && mp_risManager)
        threadsEnded = mp_risManager->stopRestWorker(boundMs);
    // Nodes whose last save failed get one more; those that still fail are named in the log.
    if (mp_nodeManager)
        (void)mp_nodeManager->saveUnsavedAtStop(boundMs);
    // A download worker runs on a thread of its own that no component ends. The stop cut its
    // transfer, and it ends once its coordinator, on a thread of its own too, has taken the
    // worker's report and retired it: a chain of hand-overs between threads that the quit wait
    // alone does not cover on a busy machine at a fast time scale. It gets the same bound as a
    // component; one still alive after it, left behind in a cancelled transfer that would not
    // end, may still be inside the network library.
    if (threadsEnded && !CEventWait::until(boundMs, [] { return CDownloader::liveWorkers() == 0; })) {
        KYT_LOG_ERROR(QStringLiteral("%1 download workers still run").arg(CDownloader::liveWorkers()));
        threadsEnded = false;
    }
    // Any other thread still alive (a probe lane, a connection's network worker) is counted too:
    // those that are ending get the same bound to finish, one still running after it may be
    // inside the network libraries or the logger that the clean-up would tear down.
    if (threadsEnded) {
        QStringList others;
        if (!CEventWait::until(boundMs, [&others] {
                others = CProcessThreads::othersThanCaller();
                return others.isEmpty();
            })) {
            KYT_LOG_ERROR(QStringLiteral("%1 other threads still run: %2")
                              .arg(others.size())
                              .arg(others.join(QStringLiteral(", "))));
            threadsEnded = false;
        }
    }
    CGlobal::deleteLinuxServicePidFile();
    if (!threadsEnded) {
        KYT_LOG_ERROR(QStringLiteral("Component threads still run; the service ends without clean-up"));
        std::fflush(nullptr);
        ::_exit(m_exitStatus);
    }
    // The database's connections close now, leaving the write-ahead log's last frames in its
    // file for the next open: the static clean-up of std::exit writes nothing to the disk.
    CDBConnectionPool::getInstance()->closeForEnd();
    // The network libraries stay initialised: the process ends here anyway.
    std::exit(m_exitStatus);
}

void CDYVKYTESXiApplication::timeToWait(int ms)
{
    // The thread's events and timers are served as they come, without keeping a processor busy.
    CEventWait::serveFor(ms);
}
