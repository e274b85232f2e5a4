// A poll's reachability probes side by side: lanes that take the probes in list order, each
// with a REST worker of its own whose requests run on the lane, and the owner reading the
// outcomes in whatever order it needs.
#include "vykprobebatch.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>

#include "global.h"
#include "log.h"
#include "napiobjectthread.h"
#include "risadapter.h"
#include "rismanager.h"
#include "retcode.h"

struct CVykProbeBatch::CState {
    QMutex mutex;
    QWaitCondition probeEnded;
    QVector<QStringList> candidates; // fixed at construction
    QStringList sessions;            // fixed at construction; empty for reachability probes
    QVector<QStringList> refused;
    QVector<QStringList> silent;
    QVector<int> results;
    QVector<QString> answered;
    QVector<bool> ended;
    int next = 0;          // the next probe a lane takes
    bool stopping = false; // no probe starts any more
    bool cutByStop = false; // the service's stop has begun: nobody waits for an outcome any more
};

namespace {

// Set by tests only; 0 while the service runs.
std::atomic<int> g_laneStopBoundForTestMs{0};

// How long one candidate may hold its probe: every attempt of the REST client awaited to its
// bound, with the longest pause between attempts.
qint64 candidateBoundMs()
{
    return qint64(CRISAdapter::kMaxAttempts)
           * (CGlobal::scaledBoundMs(CRISAdapter::kCompletionWaitBoundMs)
              + CGlobal::scaledMs(CRISAdapter::kServerErrorRetryWaitMs));
}

// How long the lanes may still need once the batch stops: the probe each may have under way,
// of the longest candidate list, to its bound. Never less than the fixed stop bound.
qint64 laneStopBoundMs(const QVector<QStringList>& candidates)
{
    int longest = 0;
    for (const QStringList& list : candidates)
        longest = std::max(longest, int(list.size()));
    const int forTest = g_laneStopBoundForTestMs.load();
    const qint64 least = forTest > 0 ? forTest : CGlobal::scaledBoundMs(CVykProbeBatch::kLaneStopBoundMs);
    return std::max<qint64>(least, candidateBoundMs() * longest);
}

} // namespace

void CVykProbeBatch::setLaneStopBoundForTest(int ms)
{
    g_laneStopBoundForTestMs.store(std::max(ms, 0));
}

CVykProbeBatch::CVykProbeBatch(const QList<QStringList>& candidateLists) : m_state(new CState())
{
    m_state->candidates = QVector<QStringList>(candidateLists.cbegin(), candidateLists.cend());
    startLanes();
}

CVykProbeBatch::CVykProbeBatch(const QList<QStringList>& candidateLists, const QStringList& sessions)
    : m_state(new CState())
{
    m_state->candidates = QVector<QStringList>(candidateLists.cbegin(), candidateLists.cend());
    m_state->sessions = sessions;
    // A list without its session is tried with none, which fails without a request.
    while (m_state->sessions.size() < m_state->candidates.size())
        m_state->sessions.append(QString());
    startLanes();
}

void CVykProbeBatch::startLanes()
{
    const int count = m_state->candidates.size();
    m_state->results = QVector<int>(count, RC_FAILURE);
    m_state->answered = QVector<QString>(count);
    m_state->refused = QVector<QStringList>(count);
    m_state->silent = QVector<QStringList>(count);
    m_state->ended = QVector<bool>(count, false);
    const int lanes = std::min(count, int(kMaxParallelProbes));
    if (m_state->sessions.isEmpty())
        KYT_LOG_INFO(QStringLiteral("Checking the Vyk connectivity of %1 servers, %2 at a time").arg(count).arg(lanes));
    else
        KYT_LOG_INFO(QStringLiteral("Checking which address accepts the session of %1 servers, %2 at a time")
                         .arg(count)
                         .arg(lanes));
    for (int i = 0; i < lanes; ++i) {
        const QSharedPointer<CState> state = m_state;
        QThread* lane = QThread::create([state] { runLane(state); });
        lane->setObjectName(QStringLiteral("VykProbeLane%1").arg(i));
        m_lanes.append(lane);
        lane->start();
    }    // The lanes' transfers are cut by the stop where they run; the batch starts no probe after
    // it, and its reader waits no more.
    const QSharedPointer<CState> state = m_state;
    mp_stopHook = std::make_unique<CServiceStop::Hook>([state] {
        QMutexLocker locker(&state->mutex);
        state->stopping = true;
        state->cutByStop = true;
        state->probeEnded.wakeAll();
    });
}

CVykProbeBatch::~CVykProbeBatch()
{
    mp_stopHook.reset();
    {
        QMutexLocker locker(&m_state->mutex);
        m_state->stopping = true;
    }
    // The batch ends only after its lanes: a lane's probe ends within its requests' own bounds,
    // and all of them together within this one. Under way, a probe's requests, their log records
    // and their facades all belong to the batch's caller, which must not go on (and, say, end
    // the process or take the logger away) beneath them.
    const QDeadlineTimer deadline(laneStopBoundMs(m_state->candidates));
    for (QThread* lane : qAsConst(m_lanes)) {
        if (lane->wait(deadline)) {
            delete lane;
            continue;
        }
        // Only a request past its own bound gets here: the lane keeps the shared state alive
        // and frees itself at its end.
        KYT_LOG_ERROR(QStringLiteral("A Vyk probe lane did not end within %1 ms; it is left to end by itself")
                          .arg(laneStopBoundMs(m_state->candidates)));
        QObject::connect(lane, &QThread::finished, lane, &QObject::deleteLater);
    }
}

int CVykProbeBatch::size() const
{
    return m_state->candidates.size();
}

QStringList CVykProbeBatch::candidates(int index) const
{
    return m_state->candidates.value(index);
}

int CVykProbeBatch::result(int index, QString& answered)
{
    answered.clear();
    if (index < 0 || index >= size())
        return RC_FAILURE;
    // The probes before this one may still hold every lane: the bound covers one of them and
    // this probe after it.
    int longest = 0;
    for (const QStringList& list : qAsConst(m_state->candidates))
        longest = std::max(longest, int(list.size()));
    const qint64 boundMs = candidateBoundMs() * (qint64(longest) + m_state->candidates.at(index).size());
    QDeadlineTimer deadline(boundMs);
    QMutexLocker locker(&m_state->mutex);
    while (!m_state->ended.at(index)) {
        if (m_state->cutByStop) {
            // One of many the stop cuts at once: the caller's pass tells the stop's cut once.
            KYT_LOG_DEBUG(QStringLiteral("The service's stop cut the wait for the Vyk probe of %1")
                             .arg(m_state->candidates.at(index).join(QStringLiteral(", "))));
            return RC_FAILURE;
        }
        if (!m_state->probeEnded.wait(&m_state->mutex, deadline) && !m_state->ended.at(index)) {
            KYT_LOG_ERROR(QStringLiteral("The Vyk probe of %1 gave no outcome within %2 ms; taken as unreachable")
                              .arg(m_state->candidates.at(index).join(QStringLiteral(", ")))
                              .arg(boundMs));
            return RC_FAILURE;
        }
    }
    answered = m_state->answered.at(index);
    return m_state->results.at(index);
}

QStringList CVykProbeBatch::refused(int index) const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->refused.value(index);
}

QStringList CVykProbeBatch::silent(int index) const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->silent.value(index);
}

void CVykProbeBatch::runLane(const QSharedPointer<CState>& state)
{
    // The lane's own REST worker: its probe requests run right here, on the lane's thread.
    CNapiObjectThread worker;
    for (;;) {
        int index = -1;
        QStringList candidates;
        QString session;
        bool sessionCheck = false;
        {
            QMutexLocker locker(&state->mutex);
            if (state->stopping || state->next >= state->candidates.size())
                break;
            index = state->next++;
            candidates = state->candidates.at(index);
            sessionCheck = !state->sessions.isEmpty();
            if (sessionCheck)
                session = state->sessions.at(index);
        }
        QString answered;
        QStringList refused;
        QStringList silent;
        const int result = sessionCheck ? CRisManager::findAddressAcceptingSession(candidates, session, &worker,
                                                                                    answered, &refused, &silent)
                                        : CRisManager::probeCandidates(candidates, &worker, answered, &silent);
        QMutexLocker locker(&state->mutex);
        state->results[index] = result;
        state->answered[index] = answered;
        state->refused[index] = refused;
        state->silent[index] = silent;
        state->ended[index] = true;
        state->probeEnded.wakeAll();
    }
}
