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
#include "retcode.h"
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
    // What the appliance did with this walk's session requests so far.
    enum class Appliance { Unknown, Asked, Answers, GaveNone };

    QMutex mutex;
    QWaitCondition stepEnded;
    // Wakes the steps that wait for the first session request's end; also as a step is cut.
    QWaitCondition sessionSettled;
    QList<CSideBySideWalk::Target> targets;
    CSideBySideWalk::Step step;
    CSideBySideWalk::SessionSource sessions;
    QVector<CSideBySideWalk::Outcome> outcomes;
    QVector<bool> ended;         // the step's own end, cut or not
    QVector<bool> askingSession; // the step waits for a session from the appliance
    Appliance appliance = Appliance::Unknown;
    bool quit = false; // the quit reached this walk (under the mutex)
};

// The quit: raised once, and the walks under way, woken so that they see it.
std::atomic<bool> g_quit{false};

QMutex& liveWalksMutex()
{
    static QMutex mutex;
    return mutex;
}

QList<WalkState*>& liveWalks()
{
    static QList<WalkState*> walks;
    return walks;
}

// Keeps a walk known to the quit while run() waits on it.
class LiveWalk
{
public:
    explicit LiveWalk(WalkState* state) : mp_state(state)
    {
        QMutexLocker locker(&liveWalksMutex());
        liveWalks().append(mp_state);
    }
    ~LiveWalk()
    {
        QMutexLocker locker(&liveWalksMutex());
        liveWalks().removeOne(mp_state);
    }
    LiveWalk(const LiveWalk&) = delete;
    LiveWalk& operator=(const LiveWalk&) = delete;

private:
    WalkState* mp_state; // not owned
};

// The step's session: the target's own, or one the appliance gives it now. False, with
// `outcome` set, when the step has none to go on with; without a node or a source of sessions
// the step goes on without one, and sends nothing that needs it.
bool sessionFor(const QSharedPointer<WalkState>& state, int index, CNapiObjectThread& worker, QString& session,
                CSideBySideWalk::Outcome& outcome)
{
    const CSideBySideWalk::Target& target = state->targets.at(index);
    session = target.session;
    if (!session.isNull() || !target.node || !state->sessions)
        return true;
    if (target.heldSilent) {
        KYT_LOG_INFO(QStringLiteral("Vyk %1 has no session, and the node table holds the address silent: none is "
                                    "asked for it")
                         .arg(target.vykIp));
        outcome = CSideBySideWalk::Outcome::SessionHeldBack;
        return false;
    }
    QThread* self = QThread::currentThread();
    {
        QMutexLocker locker(&state->mutex);
        // A cut at the bound from here on tells that the step waited for its session.
        state->askingSession[index] = true;
        // Until the appliance has answered one request of this walk, one asks at a time: an
        // appliance that is gone is asked once, not once a lane.
        while (state->appliance == WalkState::Appliance::Asked && !self->isInterruptionRequested()
               && !CServiceStop::cutsHere())
            state->sessionSettled.wait(&state->mutex);
        if (self->isInterruptionRequested())
            return false;
        // Taken after the quit: nothing more goes to the appliance.
        if (CServiceStop::cutsHere()) {
            state->askingSession[index] = false;
            outcome = CSideBySideWalk::Outcome::QuitCut;
            return false;
        }
        if (state->appliance == WalkState::Appliance::GaveNone) {
            state->askingSession[index] = false;
            outcome = CSideBySideWalk::Outcome::SessionNotAsked;
            return false;
        }
        if (state->appliance == WalkState::Appliance::Unknown)
            state->appliance = WalkState::Appliance::Asked;
    }
    QString token;
    const int result = state->sessions(*target.node, worker, token);
    const bool given = result == 0 && !token.isEmpty();
    QMutexLocker locker(&state->mutex);
    state->askingSession[index] = false;
    if (!given && (result == RC_CUT_BY_STOP || CServiceStop::cutsHere())) {
        // The quit cut the request: no answer of the appliance's, and the walk ends anyway.
        outcome = CSideBySideWalk::Outcome::QuitCut;
    } else if (given) {
        if (state->appliance == WalkState::Appliance::Asked)
            state->appliance = WalkState::Appliance::Answers;
    } else {
        state->appliance = WalkState::Appliance::GaveNone;
        outcome = CSideBySideWalk::Outcome::NoSession;
        // Logged as it is: the quit's or the bound's cut is no refusal of the appliance's.
        if (!self->isInterruptionRequested())
            KYT_LOG_WARN(QStringLiteral("The appliance gave no session for Vyk %1 (code %2); this walk asks it no "
                                        "more")
                             .arg(target.vykIp)
                             .arg(result));
    }
    state->sessionSettled.wakeAll();
    session = token;
    return given;
}

void runStep(const QSharedPointer<WalkState>& state, int index)
{
    const CSideBySideWalk::Target target = state->targets.at(index);
    CSideBySideWalk::Outcome outcome = CSideBySideWalk::Outcome::NotDone;
    // The stop's own work: the stop that runs this walk must not cut its steps; each step's own
    // bound does, and the quit's cut.
    const CServiceStop::OwnWork stopsOwnWork;
    {
        // A REST worker of the step's own: its requests run right here, on the step's thread,
        // where the cut at the bound reaches them.
        CNapiObjectThread worker;
        QString session;
        if (!sessionFor(state, index, worker, session, outcome)) {
            worker.slotCloseKeptConnections();
            QMutexLocker locker(&state->mutex);
            if (state->outcomes.at(index) == CSideBySideWalk::Outcome::QuitFirst)
                state->outcomes[index] = outcome;
            state->ended[index] = true;
            state->stepEnded.wakeAll();
            return;
        }
        CRISAdapter adapter(CRisManager::processorBaseUrl(target.vykIp), session);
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
        // The steps are the stop's own work, which only the quit cuts; a cut that reaches one
        // all the same leaves its processor as it was.
        case CRISAdapter::StepEnd::CutByStop:
            outcome = CServiceStop::hasQuit() ? CSideBySideWalk::Outcome::QuitCut : CSideBySideWalk::Outcome::NotDone;
            break;
        case CRISAdapter::StepEnd::None:
            outcome = done ? CSideBySideWalk::Outcome::Done : CSideBySideWalk::Outcome::NotDone;
            break;
        }
    }
    QMutexLocker locker(&state->mutex);
    // A step cut at its bound or by the quit stays cut, whatever it concluded afterwards.
    if (state->outcomes.at(index) == CSideBySideWalk::Outcome::QuitFirst)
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
    QString why;
    switch (outcome) {
    case Outcome::Done: return QString();
    case Outcome::NotDone: why = QStringLiteral("not done; the lines above say why"); break;
    case Outcome::Cut: why = QStringLiteral("no answer within %1 ms").arg(stepBoundMs()); break;
    case Outcome::NoAnswer: why = QStringLiteral("no answer"); break;
    case Outcome::SessionRefused: why = QStringLiteral("session refused"); break;
    case Outcome::NoSession: why = QStringLiteral("no session: the appliance gave none"); break;
    case Outcome::NoSessionInTime:
        why = QStringLiteral("no session: the appliance gave none within %1 ms").arg(stepBoundMs());
        break;
    case Outcome::SessionNotAsked:
        why = QStringLiteral("no session: not asked for, the appliance had given none");
        break;
    case Outcome::SessionHeldBack: why = QStringLiteral("no session: its address is held silent"); break;
    case Outcome::QuitCut: why = QStringLiteral("cut as the service quit"); break;
    case Outcome::QuitFirst: why = QStringLiteral("not reached before the service quit"); break;
    }
    return QStringLiteral("%1 (%2)").arg(target.vykIp, why);
}

void CSideBySideWalk::cutForQuit()
{
    // Raised before the steps' transfers are cut: a step that ends on that cut must find its walk
    // quitting already, or its lane would go to a step that starts after the quit.
    const bool first = !g_quit.exchange(true);
    // The steps' transfers end at once, in whatever phase they wait, and none starts from now
    // on; their threads' end, asked below by each walk, is what ends the steps themselves.
    CServiceStop::quit();
    if (!first)
        return;
    QMutexLocker locker(&liveWalksMutex());
    for (WalkState* state : qAsConst(liveWalks())) {
        QMutexLocker walkLocker(&state->mutex);
        state->stepEnded.wakeAll();
    }
}

void CSideBySideWalk::resetQuitForTest()
{
    g_quit = false;
}

QVector<CSideBySideWalk::Outcome> CSideBySideWalk::run(const QList<Target>& targets, const Step& step,
                                                       const SessionSource& sessions)
{
    const QSharedPointer<WalkState> state(new WalkState());
    state->targets = targets;
    state->step = step;
    state->sessions = sessions;
    // Until a step concludes, it is one the quit came before.
    state->outcomes = QVector<Outcome>(targets.size(), Outcome::QuitFirst);
    state->ended = QVector<bool>(targets.size(), false);
    state->askingSession = QVector<bool>(targets.size(), false);
    const LiveWalk live(state.data());
    const int boundMs = stepBoundMs();
    struct Running {
        int index = 0;
        QThread* thread = nullptr; // owned
        QDeadlineTimer deadline;
    };
    QList<Running> running;
    struct CutStep {
        QThread* thread = nullptr; // owned until it ends
        bool byQuit = false;
    };
    QList<CutStep> cut;
    int next = 0;
    {
        QMutexLocker locker(&state->mutex);
        for (;;) {
            // Seen under the walk's mutex, which the quit takes to wake the walk after it rose.
            const bool quit = g_quit.load();
            if (quit && !state->quit) {
                state->quit = true;
                KYT_LOG_WARN(QStringLiteral("The service quits: the processor walk cuts its %1 step(s) under way and "
                                            "starts none of the %2 left")
                                 .arg(running.size())
                                 .arg(targets.size() - next));
            }
            for (int i = running.size() - 1; i >= 0; --i) {
                const Running& lane = running.at(i);
                if (state->ended.at(lane.index)) {
                    // Its function has returned: the thread ends at once.
                    lane.thread->wait();
                    delete lane.thread;
                    running.removeAt(i);
                } else if (quit || lane.deadline.hasExpired()) {
                    // Left as it is: its transfer is cut, and its lane goes to the next one.
                    state->outcomes[lane.index] = quit ? Outcome::QuitCut
                                                  : state->askingSession.at(lane.index) ? Outcome::NoSessionInTime
                                                                                         : Outcome::Cut;
                    lane.thread->requestInterruption();
                    cut.append({lane.thread, quit});
                    running.removeAt(i);
                    // A step that waits for another's session request sees its own end.
                    state->sessionSettled.wakeAll();
                }
            }
            while (!quit && running.size() < kLanes && next < targets.size()) {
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
    for (const CutStep& step : qAsConst(cut)) {
        if (step.thread->wait(cutEnd)) {
            delete step.thread;
            continue;
        }
        KYT_LOG_ERROR(QStringLiteral("A processor step cut %1 did not end within %2 ms; it is left to end by itself")
                          .arg(step.byQuit ? QStringLiteral("as the service quit") : QStringLiteral("at its bound"))
                          .arg(kCutEndBoundMs));
        QObject::connect(step.thread, &QThread::finished, step.thread, &QObject::deleteLater);
    }
    QMutexLocker locker(&state->mutex);
    return state->outcomes;
}
