#ifndef KYTESXI_DYVKYTESXIAPPLICATION_H
#define KYTESXI_DYVKYTESXIAPPLICATION_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QStringList>

#include "componentwiring.h"
#include "hostdata.h"
#include "pollcyclestate.h"

class CCommandInterface;
class CJobManager;
class CNodeManager;
class CRisManager;
class CTessuraInterface;
class CVcenterInterface;
class QSocketNotifier;
class QThread;
class QTimer;

// The service's application object: start-up sequence, the long-lived components on their
// threads and their wiring, the poll and command timers, and the quit path. Lives on the main
// thread; owns the timers and the component threads' wiring, not the components (process-wide
// singletons).
class CDYVKYTESXiApplication : public QCoreApplication
{
    Q_OBJECT
public:
    // Intervals and waits before time scaling.
    static constexpr int kPollIntervalMs = 300000;
    static constexpr int kPollIntervalMinutes = 5;
    static constexpr int kCommandIntervalMs = 10000;
    // The command tick is logged once per this many ticks.
    static constexpr int kCommandLogPeriodTicks = 12;
    static constexpr int kQuitWaitMs = 5000;
    // A poll cycle whose completion has not arrived after this long is given up, so one lost
    // completion cannot stop every later poll.
    static constexpr int kPollCycleBoundMs = 30 * 60 * 1000;
    static constexpr int kPollCycleBoundMinutes = 30;
    // Bound of the wait for each component thread to end in the quit path.
    static constexpr int kThreadStopBoundMs = 10000;
    // The management appliance, the only manager type.
    static constexpr int kManagerTypeTessura = 1;
    // Exit statuses of the service. A stop (command or signal) ends with 1, as it always has;
    // a start that failed ends with a status of its own, so that a service manager can tell
    // the two apart and start it again only after a failure.
    static constexpr int kExitSchemaCreated = 0;
    static constexpr int kExitStopped = 1;
    static constexpr int kExitUsage = 2;
    static constexpr int kExitStartFailed = 3;

    CDYVKYTESXiApplication(int& argc, char** argv);
    ~CDYVKYTESXiApplication() override;

    // The pre-loop checks of main: 0 when the standard channels point at /dev/null, the update
    // engine's hand-over folder is the service's own and the pid file is written, 1 otherwise.
    static int initializeApp();
    // SIGTERM, SIGINT and SIGHUP stop the service through its quit path instead of ending it
    // where it stands; SIGUSR1 makes the command interface look for pending rows at once
    // (slotCommandWake). False (logged) when they cannot be caught.
    bool installStopSignalHandlers();
    // The process arguments, program path first.
    void getArgumentsOnLinux(QStringList& arguments) const;

    int initializeInterfaces();
    int getManagerType() const;
    int populateManagerTable();
    int populateTessuraDataTable();
    int initializeTessuraInterface();

    int setupInterfaces();
    int setupCommandInterface();
    int setupVcenterInterface();
    int setupTessuraInterface();
    int setupNodeManager();
    int setupJobManager();
    int setupRISManager();
    void registerArgTypeWithQt();
    int setupPolling();

    // Every connection the setup functions have made so far, in the order they were made.
    const CComponentWiring& wiring() const { return m_wiring; }
    // Test seam: takes these components and makes the connections of all six setup functions
    // between them and this object, but gives no component a thread. True when all were made.
    bool wireComponentsForTest(CCommandInterface* commandInterface, CVcenterInterface* vcenterInterface,
                               CTessuraInterface* tessuraInterface, CNodeManager* nodeManager,
                               CJobManager* jobManager, CRisManager* risManager);

    // Test seam: the quit path then waits for what the components queued, as after a start that
    // began to make the interfaces.
    void setInterfacesBegunForTest() { m_interfacesBegun = true; }
    // KYTESXI_TEST_NO_STATE_WRITE_STORE, the benchmarks' switch that keeps state-write records in
    // memory only, is read only where a build allows it before main runs (the demo build the
    // benchmarks run); the installed service ignores it.
    static void allowNoStateWriteStoreSwitch();

    // Waits ms milliseconds while the calling thread's events keep being served; pending events
    // are served at least once, also for 0.
    static void timeToWait(int ms);

    // signalCollectHostInfoFromVCenter and signalPollCommandsFromDB reach the vCenter and the
    // command interface. The others are declared only: the first poll and each poll start call
    // their slots directly on this thread (firstSignalToVCenterInterface, signalPollingOperation),
    // the quit path is slotQuitEventLoop itself (signalExitService), and the rest are never
    // emitted.
signals:
    void signalCollectHostInfoFromVCenter();
    void signalPollPendingTessuraRequests(HostDataList hosts);
    void firstSignalToVCenterInterface();
    void firstSignalToCommandInterface();
    void signalPollCommandsFromDB();
    void signalPollingOperation();
    void signalSetLastOperationTime();
    void signalExitService();

public slots:
    void slot_startUpSequence();
    void slotPollingIntervalReached();
    void slotPollDBForCommands();
    // The only orderly way out: serves events for a while, stops the component threads,
    // removes the pid file and ends the process with the exit status set so far (kExitStopped
    // unless the start-up said otherwise). Does not return.
    void slotQuitEventLoop();
    void slotRecoveryFailed();
    void slotPollingOperation();
    void slotPollingOperationCompleted();
    // A signal has arrived through the self-pipe: a stop signal is logged and leads to the quit
    // path; SIGUSR1 alone to slotCommandWake.
    void slotStopSignalReceived();
    // The front end has written a command row: the command interface looks at the table now
    // instead of at the next tick, which stays as the fallback.
    void slotCommandWake();

private:
    Q_DISABLE_COPY(CDYVKYTESXiApplication)

    // Logs why start-up ended and leaves through the quit path.
    void failStartUp(const QString& record);
    // The connections of each setup function between the components (and this object), recorded
    // in m_wiring; false (logged) when one of them is refused.
    bool connectCommandInterface();
    bool connectVcenterInterface();
    bool connectTessuraInterface();
    bool connectNodeManager();
    bool connectJobManager();

    int m_argc;
    char** m_argv;
    CPollCycleState m_pollCycle;
    QElapsedTimer m_clock; // monotonic time of the poll cycles
    int m_commandPollTicks = 0;
    int m_managerType = 2;
    bool m_quitting = false;
    // The interfaces have begun to be made: from here on the quit waits for what they queued.
    bool m_interfacesBegun = false;
    int m_exitStatus = kExitStopped;
    CComponentWiring m_wiring;

    CCommandInterface* mp_commandInterface = nullptr; // not owned (process-wide singleton)
    CVcenterInterface* mp_vcenterInterface = nullptr; // not owned (process-wide singleton)
    CNodeManager* mp_nodeManager = nullptr;           // not owned (process-wide singleton)
    CTessuraInterface* mp_tessuraInterface = nullptr; // not owned (process-wide singleton)
    CJobManager* mp_jobManager = nullptr;             // not owned (process-wide singleton)
    CRisManager* mp_risManager = nullptr;             // not owned (process-wide singleton)

    QPointer<QThread> mp_commandInterfaceThread; // not owned: freed through its finished()
    QPointer<QThread> mp_vcenterInterfaceThread; // not owned: freed through its finished()
    QPointer<QThread> mp_tessuraInterfaceThread; // not owned: freed through its finished()
    QPointer<QThread> mp_nodeManagerThread;      // not owned: freed through its finished()
    QPointer<QThread> mp_jobManagerThread;       // not owned: freed through its finished()
    QPointer<QThread> mp_risManagerThread;       // not owned: freed through its finished()

    QTimer* mp_pollTimer = nullptr;    // owned (child of the application)
    QTimer* mp_commandTimer = nullptr; // owned (child of the application)
    QSocketNotifier* mp_stopSignalNotifier = nullptr; // owned (child of the application)
};

#endif
