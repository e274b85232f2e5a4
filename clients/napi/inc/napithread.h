#ifndef KYTESXI_NAPITHREAD_H
#define KYTESXI_NAPITHREAD_H

#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>

#include <atomic>

#include "napi.h"

class NapiClientAdapter;
struct NapiShared;

// Worker of one connection. Created by the facade on the caller's thread and moved to a QThread
// of its own, where it runs one command at a time through the protocol client of its type and
// reports the outcome into the shared records. It deletes itself after Close and after a failed
// login; its thread then ends.
class NapiThread : public QObject
{
    Q_OBJECT
public:
    NapiThread(QSharedPointer<NapiShared> shared, Napi::ConnectionTypes type);
    ~NapiThread() override;

    // Ends the command: results and code into the shared records; `ending` when the worker
    // ends after it.
    void ThreadProcessCompleted(ConnectionError code, bool ending = false);
    // Schedules the worker's deletion once the current command has returned to its event loop.
    void stopThisThread();

    // The working copy of the settings during a command; adapters read parameters and write
    // results here.
    Napi::NapiInternalSettigs& run() { return m_run; }
    // A file transfer starts: state (download 0, upload 1) and its two texts into the status.
    void setTransferTexts(int state, const QString& remote, const QString& local);

    // The command the facade is running (a session-key log-in reaches the worker as a log-in).
    Napi::NapiCommands facadeCommand() const;

    // Workers alive in the process (tests and diagnostics).
    static int liveCount();

signals:
    // Declared for the worker's interface, never emitted: completion and progress reach the
    // facade's slot_commandCompleted and slot_transferInProgress by direct calls.
    void sig_sendCompletedStatus(Napi::NapiConnectionErrorCode code);
    void sig_transferProgress(qint64 done, qint64 total);

private slots:
    void slot_threadProcessNewCommand(Napi::NapiCommands command);
    // Hands the client's progress to the facade's slot_transferInProgress.
    void slot_threadTransferInProgress(qint64 done, qint64 total);
    // Arms itself again as a 5-ms single-shot timer; nothing starts it.
    void slot_timerExpired();

private:
    friend class Napi;

    Q_DISABLE_COPY(NapiThread)

    QSharedPointer<NapiShared> m_shared;
    Napi::ConnectionTypes m_type;
    Napi::NapiCommands m_currentCommand = Napi::CMD_NONE;
    NapiClientAdapter* mp_client = nullptr; // owned (child)
    Napi::NapiInternalSettigs m_run;
    QMetaObject::Connection m_commandConnection;
    bool m_ending = false;
    static std::atomic<int> s_liveCount;
};

#endif
