#include "restreply.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <functional>

namespace {

std::atomic<quint64> g_lastRequestId{0};

// How often a waiting requester looks whether its thread is being stopped.
const qint64 kStopCheckMs = 50;

// The one wait of the reply path: blocks the calling thread, serving none of its events, until
// `done` holds or the deadline passes; `mutex` is held on entry and on return. It stands apart so
// that the service's common wait helper can take its place. True when `done` holds; otherwise
// `stopped` says whether the thread's stop ended the wait before the deadline.
bool waitUntil(QMutex& mutex, QWaitCondition& condition, const QDeadlineTimer& deadline,
               const std::function<bool()>& done, bool& stopped)
{
    // A requester whose thread is being stopped gives its answer up, as at the deadline: it
    // looks at the stop between slices.
    const QThread* self = QThread::currentThread();
    stopped = false;
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        if (self && self->isInterruptionRequested()) {
            stopped = true;
            return done();
        }
        const qint64 remaining = deadline.isForever() ? kStopCheckMs : qMin<qint64>(deadline.remainingTime(), kStopCheckMs);
        (void)condition.wait(&mutex, QDeadlineTimer(remaining));
    }
    return true;
}

} // namespace

QSharedPointer<CRestReply> CRestReply::create(int connectLimitSeconds, const QByteArray& ifMatch)
{
    return QSharedPointer<CRestReply>(new CRestReply(++g_lastRequestId, qMax(connectLimitSeconds, 0), ifMatch));
}

void CRestReply::registerMetaType()
{
    static const bool registered = [] {
        qRegisterMetaType<CRestReplyPtr>("CRestReplyPtr");
        return true;
    }();
    Q_UNUSED(registered);
}

CRestReply::CRestReply(quint64 id, int connectLimitSeconds, const QByteArray& ifMatch)
    : m_id(id), m_connectLimitSeconds(connectLimitSeconds), m_ifMatch(ifMatch)
{
}

bool CRestReply::complete(const CRestOutcome& outcome)
{
    QMutexLocker locker(&m_mutex);
    if (m_completed || m_abandoned)
        return false;
    m_outcome = outcome;
    m_completed = true;
    m_completedCondition.wakeAll();
    return true;
}

bool CRestReply::await(int boundMs, CRestOutcome& outcome, WaitEnd* end)
{
    QMutexLocker locker(&m_mutex);
    QElapsedTimer waited;
    waited.start();
    const QDeadlineTimer deadline(qMax(boundMs, 0));
    bool stopped = false;
    if (!waitUntil(m_mutex, m_completedCondition, deadline, [this] { return m_completed; }, stopped)) {
        m_abandoned = true;
        if (end) {
            end->cutByStop = stopped;
            end->waitedMs = waited.elapsed();
        }
        return false;
    }
    outcome = m_outcome;
    return true;
}
