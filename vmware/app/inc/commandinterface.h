#ifndef KYTESXI_COMMANDINTERFACE_H
#define KYTESXI_COMMANDINTERFACE_H

#include <QString>

#include <functional>

#include "commandcontext.h"
#include "hintent.h"
#include "singleton.h"
#include "threadedcomponent.h"

// The command queue: on every command tick and every wake-up from the front end, serves the
// pending rows of the command table oldest first, running each command and writing its answer
// back into the row. Lives on its own thread; owns the
// rows it has read and the parsed request, and every member is touched on that thread only.
class CCommandInterface : public CThreadedComponent, public CSingleton<CCommandInterface>
{
    Q_OBJECT
public:
    // The service uses getInstance(); tests make instances of their own.
    CCommandInterface();
    ~CCommandInterface() override;
    // Return code of a refused stop.
    static constexpr int RETURNCODE_STOP_REFUSED = 13;
    // Rows served by one poll before the thread's other events get a turn.
    static constexpr int kRowsPerPoll = 100;

    // Completes the rows that an earlier run of the service left in progress; they are never
    // run again. 0 on success, 1 when the table cannot be read.
    int initialize();

    // The components the executors work with; the service's own instances until one is given.
    void setCommandContext(const CCommandContext& context);
    // Test seam: called with the row's id after the oldest pending row was read and before it is
    // taken, on the queue's thread; a test lands a front end's withdrawal there.
    void setTakeObserverForTest(std::function<void(qlonglong rowId)> observer);

    // signalExecuteCommand and signalCommandResponse are declared only: the queue runs a command
    // and stores its answer by calling the slots directly, on its own thread, within the tick.
signals:
    void finished();
    void signalSetStopService();
    void signalExecuteCommand();
    void signalCommandResponse(HSharedPtr response);
    void signalDeregisterProvider();
    void signalQuitEventLoop();

public slots:
    void slotPollDBForCommandsCI();
    void slotExecuteCommand();
    void slotCommandResponse(HSharedPtr response);
    void slotDeregisterProviderCompleted();
    void slotSetStopServiceCompleted();
    void slotSetStopServiceFailed(QString message);

private:
    Q_DISABLE_COPY(CCommandInterface)

    // Takes the oldest pending row and runs its command; false when there was none to take
    // (or the table could not be read or the row not marked).
    bool takeOldestPendingRow();
    void setCommandExecute();
    void statusCommandExecute();
    void stopCommandExecute();
    void deregisterCommandExecute();

    // Set and status: the executor's answer, written at once.
    void executeSynchronously();
    // Stop and deregister, once the node manager has reported back: the executor's answer with
    // return code 0, then the quit request.
    void completeAndQuit(const QString& record);
    // The request's "parameter" list; empty when the request has none.
    HIntentList parameterList() const;
    // Answers the stop being handled as refused, with the reason.
    void answerStopRefused(const QString& message);
    // Answers the row being handled with return code 1 and the text.
    void answerFailure(const QString& text);
    // Whether a stop or deregister of the row being handled waits for the node manager.
    bool awaitsNodeManager(int commandIndex, const char* slotName) const;
    CCommandContext commandContext() const;

    CCommandContext m_commandContext; // set by setCommandContext; empty means the service's own
    HSharedPtr mp_currentCommand;     // the parsed request of the row being handled
    HIntentList m_pendingRows;        // the row being handled (empty when none)
    int m_currentCommandIndex = 0;
    bool m_awaitingNodeManager = false; // a stop or deregister waits for the node manager's answer
    bool m_pollFailing = false;         // the last poll could not read the table (logged once)
    std::function<void(qlonglong)> m_takeObserver; // set by tests only
};

#endif
