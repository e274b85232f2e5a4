#ifndef KYTESXI_DYVKYTESXIAPPLICATION_H
#define KYTESXI_DYVKYTESXIAPPLICATION_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QStringList>

#include "hostdata.h"
#include "pollcyclestate.h"

class CCommandInterface;
class CJobManager;
class CNodeManager;
class CRisManager;
class CThreadedComponent;
class CTessuraInterface;
class CVcenterInterface;
class QThread;
class QTimer;

// The service's application object: start-up sequence, the long-lived components on their
// threads and their wiring, the poll and command timers, and the quit path. Lives on the main
// thread.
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

    // One signal-slot connection between the application and the components, by class name and
    // normalised signature; connectionTable() lists them in the order they are made.
    struct SConnection {
        int number;
        const char* senderClass;
        const char* signal;
        const char* receiverClass;
        const char* slot;
    };
    static const QList<SConnection>& connectionTable();

    CDYVKYTESXiApplication(int& argc, char** argv);
    ~CDYVKYTESXiApplication() override;

    // The pre-loop checks of main: 0 when the standard channels point at /dev/null and the pid
    // file is written, 1 otherwise.
    static int initializeApp();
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

    // Waits ms milliseconds while the calling thread's events keep being served; pending events
    // are served at least once, also for 0.
    static void timeToWait(int ms);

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
    // removes the pid file and ends the process with status 1. Does not return.
    void slotQuitEventLoop();
    void slotRecoveryFailed();
    void slotPollingOperation();
    void slotPollingOperationCompleted();

private:
    Q_DISABLE_COPY(CDYVKYTESXiApplication)

    // Logs why start-up ended and leaves through the quit path.
    void failStartUp(const QString& record);
    // Makes the connections numbered first to last of connectionTable(); false (logged) when
    // one of them is refused.
    bool connectRange(int first, int last);
    // Moves a component to a thread of its own, makes its connections of the table range and
    // the thread-end links, and starts the thread; 0 on success.
    int setupOnOwnThread(CThreadedComponent* component, QPointer<QThread>& thread, int first, int last,
                         const char* finishedSignal);
    QObject* objectOfClass(const char* className) const;
    // The thread-end connections of a component; false (logged) when one is refused.
    bool connectThreadEnd(QObject* component, const char* finishedSignal, QThread* thread);

    int m_argc;
    char** m_argv;
    CPollCycleState m_pollCycle;
    QElapsedTimer m_clock; // monotonic time of the poll cycles
    int m_commandPollTicks = 0;
    int m_managerType = 2;
    bool m_napiStarted = false;
    bool m_quitting = false;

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
};

#endif
