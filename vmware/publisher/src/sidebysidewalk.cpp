// The stop's and deregister's walks: a processor a thread, side by side, each within its bound.
#include "sidebysidewalk.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSharedPointer>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>

#include "global.h"
#include "httpapi.h"
#include "log.h"
#include "napiobjectthread.h"
#include "nodedata.h"
#include "risadapter.h"
#include "risinterface.h"
#include "rismanager.h"
#include "servicestop.h"

namespace {

// Set by tests only; 0 while the service runs.
std::atomic<int> g_stepBoundForTestMs{0};

// What the caller and the steps share. A cut step's thread may outlive run(), so the steps own
// a reference, and nothing in here points into the caller.
struct WalkState {
    QMutex mutex;
    QWaitCondition stepEnded;
    QList<CSideBySideWalk::Target> targets;
    CSideBySideWalk::Step step;
    QVector<CSideBySideWalk::Outcome> outcomes;
    QVector<bool> ended; // the step's own end, cut or not
};

void runStep(const QSharedPointer<WalkState>& state, int index)
{
    const CSideBySideWalk::Target target = state->targets.at(index);
    CSideBySideWalk::Outcome outcome = CSideBySideWalk::Outcome::NotDone;
    // The stop's own work: the stop that runs this walk must not cut its steps; each step's own
    // bound does.
    const CServiceStop::OwnWork stopsOwnWork;
    {
        // A REST worker of the step's own: its requests run right here, on the step's thread,
        // where the cut at the bound reaches them.
        CNapiObjectThread worker;
        CRISAdapter adapter(CRisManager::processorBaseUrl(target.vykIp), target.session);
        adapter.setConnectLimitSeconds(CRisManager::kWalkConnectLimitSeconds);
        adapter.setStepReadsRemembered(true);
        adapter.setStepEndsWhenProcessorLost(true);
        (void)adapter.connectWorker(&worker);
        bool done = false;
        {
            CRISInterface risInterface(adapter);
            if (target.node)
                risInterface.setNodeOfOrder(target.node);
            done = state->step(target.vykIp, adapter, risInterface);
        }
        (void)adapter.disconnectWorker(&worker);
        worker.slotCloseKeptConnections();
        switch (adapter.stepEnd()) {
        case CRISAdapter::StepEnd::NoAnswer: outcome = CSideBySideWalk::Outcome::NoAnswer; break;
        case CRISAdapter::StepEnd::SessionRefused: outcome = CSideBySideWalk::Outcome::SessionRefused; break;
        // The steps are the stop's own work, which the stop never cuts; a cut that reaches one
        // all the same leaves its processor as it was.
        case CRISAdapter::StepEnd::CutByStop: outcome = CSideBySideWalk::Outcome::NotDone; break;
        case CRISAdapter::StepEnd::None:
            outcome = done ? CSideBySideWalk::Outcome::Done : CSideBySideWalk::Outcome::NotDone;
            break;
        }
    }
    QMutexLocker locker(&state->mutex);
    // A step cut at its bound stays cut, whatever it concluded afterwards.
    if (state->outcomes.at(index) != CSideBySideWalk::Outcome::Cut)
        state->outcomes[index] = outcome;
    state->ended[index] = true;
    state->stepEnded.wakeAll();
}

} // namespace

int CSideBySideWalk::stepBoundMs()
{
    const int forTest = g_stepBoundForTestMs.load();
    return forTest > 0 ? forTest : CGlobal::scaledBoundMs(kStepBoundMs);
}

void CSideBySideWalk::setStepBoundForTest(int ms)
{
    g_stepBoundForTestMs.store(std::max(ms, 0));
}

QString CSideBySideWalk::notReached(const Target& target, Outcome outcome)
{
    switch (outcome) {
    case Outcome::Cut: return QStringLiteral("%1 (no answer within %2 ms)").arg(target.vykIp).arg(stepBoundMs());
    case Outcome::NoAnswer: return QStringLiteral("%1 (no answer)").arg(target.vykIp);
    case Outcome::SessionRefused: return QStringLiteral("%1 (session refused)").arg(target.vykIp);
    case Outcome::Done:
    case Outcome::NotDone: break;
    }
    return QString();
}

QVector<CSideBySideWalk::Outcome> CSideBySideWalk::run(const QList<Target>& targets, const Step& step)
{
    const QSharedPointer<WalkState> state(new WalkState());
    state->targets = targets;
    state->step = step;
    state->outcomes = QVector<Outcome>(targets.size(), Outcome::NotDone);
    state->ended = QVector<bool>(targets.size(), false);
    const int boundMs = stepBoundMs();
    struct Running {
        int index = 0;
        QThread* thread = nullptr; // owned
        QDeadlineTimer deadline;
    };
    QList<Running> running;
    QList<QThread*> cut; // owned until they end
    int next = 0;
    {
        QMutexLocker locker(&state->mutex);
        for (;;) {
            for (int i = running.size() - 1; i >= 0; --i) {
                const Running& lane = running.at(i);
                if (state->ended.at(lane.index)) {
                    // Its function has returned: the thread ends at once.
                    lane.thread->wait();
                    delete lane.thread;
                    running.removeAt(i);
                } else if (lane.deadline.hasExpired()) {
                    // Left as it is: its transfer is cut, and its lane goes to the next one.
                    state->outcomes[lane.index] = Outcome::Cut;
                    lane.thread->requestInterruption();
                    cut.append(lane.thread);
                    running.removeAt(i);
                }
            }
            while (running.size() < kLanes && next < targets.size()) {
                const int index = next++;
                QThread* thread = QThread::create([state, index] { runStep(state, index); });
                thread->setObjectName(QStringLiteral("RisWalkStep"));
                // Its transfers run on it: only its own end can cut one.
                thread->setProperty(HttpApi::CUT_WHEN_THREAD_ENDS_PROPERTY, true);
                thread->start();
                running.append({index, thread, QDeadlineTimer(boundMs)});
            }
            if (running.isEmpty())
                break;
            QDeadlineTimer earliest = running.first().deadline;
            for (const Running& lane : qAsConst(running))
                earliest = std::min(earliest, lane.deadline);
            (void)state->stepEnded.wait(&state->mutex, earliest);
        }
    }
    // The cut steps end their requests at once; they are waited for, so that none of them still
    // talks to its processor once the walk is answered.
    const QDeadlineTimer cutEnd(kCutEndBoundMs);
    for (QThread* thread : qAsConst(cut)) {
        if (thread->wait(cutEnd)) {
            delete thread;
            continue;
        }
        KYT_LOG_ERROR(QStringLiteral("A processor step cut at its bound did not end within %1 ms; it is left to end "
                                     "by itself")
                          .arg(kCutEndBoundMs));
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    }
    QMutexLocker locker(&state->mutex);
    return state->outcomes;
}
