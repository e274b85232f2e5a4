/*
 * Executes the commands of one connection facade on a protocol client and reports each outcome
 * through NapiShared. A command enters at slot_threadProcessNewCommand, runs in the client's run
 * and leaves through ThreadProcessCompleted, which also decides whether the worker goes away.
 * Settings shared with the facade are read and written here under the shared mutex, while the
 * client works on m_run. Once m_ending is set, further commands are ignored.
 */
#include "napithread.h"

#include <QMutexLocker>
#include <QTimer>

#include "napiclientadapter.h"
#include "napishared.h"

std::atomic<int> NapiThread::s_liveCount{0};

NapiThread::NapiThread(QSharedPointer<NapiShared> shared, Napi::ConnectionTypes type)
    : QObject(nullptr), m_shared(std::move(shared)), m_type(type)
{
    ++s_liveCount;
    Napi::NapiInternalSettigs snapshot;
    {
        // The client is created from a copy, so the mutex is not held while the factory runs.
        QMutexLocker locker(&m_shared->mutex);
        snapshot = m_shared->settings;
    }
    mp_client = NapiClientAdapter::create(type, snapshot, this);
    QMutexLocker locker(&m_shared->mutex);
    if (mp_client) {
        m_shared->settings.scheme = mp_client->scheme();
        // Port 0 means that no port was chosen, and the protocol's default takes its place before
        // the client is configured.
        if (m_shared->settings.port == 0)
            m_shared->settings.port = mp_client->defaultPort();
        mp_client->configure(m_shared->settings);
        // The client keeps a pointer into the shared object, so that object must outlive the
        // client.
        mp_client->setAbortFlag(&m_shared->abort);
        connect(mp_client, &NapiClientAdapter::progress, this, &NapiThread::slot_threadTransferInProgress);
    }
    m_shared->status.completed = false;
    m_shared->status.code = CE_SUCCESS;
}

NapiThread::~NapiThread()
{
    m_shared->workerGone(this);
    // Deleted here and not left to the QObject parent, whose children go only after m_shared has
    // been released, and with it possibly the abort flag the client points to.
    delete mp_client;
    mp_client = nullptr;
    --s_liveCount;
}

Napi::NapiCommands NapiThread::facadeCommand() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->currentCommand;
}

int NapiThread::liveCount()
{
    return s_liveCount.load();
}

static bool isWmiCommand(Napi::NapiCommands command)
{
    // The test relies on the WMI commands lying next to each other in the enum; a command inserted
    // between the two ends counts as one of them.
    return command >= Napi::CMD_EXECUTE_WMI_COMMAND && command <= Napi::CMD_CLEAN_WMI_EXECUTE_LOG_FILES;
}

void NapiThread::slot_threadProcessNewCommand(Napi::NapiCommands command)
{
    if (m_ending)
        return;
    m_currentCommand = command;
    m_shared->commandStarted(m_run, mp_client);
    if (command == Napi::CMD_CLOSE) {
        if (mp_client)
            mp_client->close();
        ThreadProcessCompleted(CE_SUCCESS, true);
        return;
    }
    if (!mp_client) {
        // No client serves this connection type: the request ends at once instead of leaving
        // the facade busy for ever.
        ThreadProcessCompleted(CE_NOTHING_RETURNED,
                               command == Napi::CMD_LOGIN || command == Napi::CMD_LOGIN_SESSION_KEY);
        return;
    }
    if (isWmiCommand(command)) {
        // No protocol client executes WMI commands; the session stays as it is.
        ThreadProcessCompleted(CE_NOTHING_RETURNED, false);
        return;
    }
    const ConnectionError result = mp_client->run(command, *this);
    // The client decides whether this result ends the session; a failed command need not do so.
    ThreadProcessCompleted(result, mp_client->endsWorker(command, result));
}

void NapiThread::ThreadProcessCompleted(ConnectionError code, bool ending)
{
    if (ending) {
        m_ending = true;
        // Later commands of the facade must not reach a worker that is going away.
        QObject::disconnect(m_commandConnection);
    }
    // Read before the completion is published, so that the status belongs to the command that has
    // just finished.
    const long httpStatus = mp_client ? mp_client->lastHttpStatus() : 0;
    m_currentCommand = Napi::CMD_NONE;
    m_shared->commandCompleted(code, m_run, httpStatus, ending ? this : nullptr, mp_client);
    // Drops the finished command's buffers and pointers, so the next command cannot pick them up.
    m_run.command = Napi::CommandDataStruct();
    if (ending)
        stopThisThread();
}

void NapiThread::stopThisThread()
{
    m_ending = true;
    QObject::disconnect(m_commandConnection);
    bool onCallerThread = false;
    {
        QMutexLocker locker(&m_shared->mutex);
        onCallerThread = m_shared->settings.onCallerThread;
    }
    // A worker on its caller's thread is freed by its facade, at once.
    if (!onCallerThread)
        deleteLater();
}

void NapiThread::setTransferTexts(int state, const QString& remote, const QString& local)
{
    m_shared->transferStarted(state, remote, local);
}

void NapiThread::slot_threadTransferInProgress(qint64 done, qint64 total)
{
    m_shared->transferProgress(done, total);
}

void NapiThread::slot_timerExpired()
{
    QTimer::singleShot(5, this, &NapiThread::slot_timerExpired);
}
