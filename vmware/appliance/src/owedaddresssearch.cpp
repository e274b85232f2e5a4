// The owed-address search on a thread of its own: the probes of the stored addresses, then the
// session checks of the other listed addresses, each batch on lanes of its own.
#include "owedaddresssearch.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include "global.h"
#include "log.h"
#include "retcode.h"
#include "servicestop.h"
#include "vykprobebatch.h"

struct COwedAddressSearch::CState {
    mutable QMutex mutex;
    bool running = false;
    bool ready = false; // findings wait to be taken
    QList<COwedSearchTarget> underWay;
    QList<COwedSearchFinding> findings;
    qint64 elapsedMs = 0;
};

namespace {

COwedSearchTarget withoutToken(COwedSearchTarget target)
{
    target.token.clear();
    return target;
}

} // namespace

COwedAddressSearch::COwedAddressSearch() : m_state(new CState()) {}

COwedAddressSearch::~COwedAddressSearch()
{
    if (!mp_thread)
        return;
    // A search under way ends within the bounds of its lanes' probes; the stop cuts them.
    const int boundMs = CGlobal::scaledBoundMs(CVykProbeBatch::kLaneStopBoundMs) * 2;
    if (mp_thread->wait(QDeadlineTimer(boundMs))) {
        delete mp_thread;
        mp_thread = nullptr;
        return;
    }
    KYT_LOG_ERROR(QStringLiteral("The owed-address search did not end within %1 ms; it is left to end by itself").arg(boundMs));
    QObject::connect(mp_thread, &QThread::finished, mp_thread, &QObject::deleteLater);
    mp_thread = nullptr;
}

void COwedAddressSearch::reapThread()
{
    if (mp_thread && mp_thread->isFinished()) {
        mp_thread->wait();
        delete mp_thread;
        mp_thread = nullptr;
    }
}

bool COwedAddressSearch::startPicked()
{
    const QList<COwedSearchTarget> targets = m_picked;
    m_picked.clear();
    {
        QMutexLocker locker(&m_state->mutex);
        if (m_state->running)
            return false;
    }
    reapThread();
    if (mp_thread)
        return false;
    if (targets.isEmpty())
        return true;
    {
        QMutexLocker locker(&m_state->mutex);
        m_state->running = true;
        m_state->underWay.clear();
        for (const COwedSearchTarget& target : targets)
            m_state->underWay.append(withoutToken(target));
    }
    const QSharedPointer<CState> state = m_state;
    const SessionSource sessions = m_sessionSource;
    mp_thread = QThread::create([state, targets, sessions] { run(state, targets, sessions); });
    mp_thread->setObjectName(QStringLiteral("OwedAddressSearch"));
    mp_thread->start();
    return true;
}

bool COwedAddressSearch::isRunning() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->running;
}

QList<COwedSearchTarget> COwedAddressSearch::targetsUnderWay() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->running ? m_state->underWay : QList<COwedSearchTarget>();
}

bool COwedAddressSearch::takeFindings(QList<COwedSearchFinding>& findings, qint64* elapsedMs)
{
    findings.clear();
    QMutexLocker locker(&m_state->mutex);
    if (!m_state->ready)
        return false;
    m_state->ready = false;
    findings.swap(m_state->findings);
    if (elapsedMs)
        *elapsedMs = m_state->elapsedMs;
    return true;
}

bool COwedAddressSearch::wait(int boundMs)
{
    if (!mp_thread)
        return true;
    if (!mp_thread->wait(QDeadlineTimer(std::max(0, boundMs))))
        return false;
    reapThread();
    return true;
}

void COwedAddressSearch::run(const QSharedPointer<CState>& state, QList<COwedSearchTarget> targets,
                             const SessionSource& sessionSource)
{
    QElapsedTimer clock;
    clock.start();
    QList<COwedSearchFinding> findings;
    for (const COwedSearchTarget& target : qAsConst(targets)) {
        COwedSearchFinding finding;
        finding.target = withoutToken(target);
        findings.append(finding);
    }
    bool cut = false;

    // The stored addresses first, side by side: a processor that still answers there is where
    // the recovery publishes, and costs no session.
    QList<QStringList> storedLists;
    QList<int> probed;
    for (int i = 0; i < targets.size(); ++i) {
        if (targets.at(i).probeStored) {
            probed.append(i);
            storedLists.append(QStringList{targets.at(i).stored});
        }
    }
    if (!storedLists.isEmpty()) {
        CVykProbeBatch probes(storedLists);
        for (int k = 0; k < probed.size(); ++k) {
            QString answered;
            const int result = probes.result(k, answered);
            if (CServiceStop::hasBegun()) {
                cut = true;
                break;
            }
            COwedSearchFinding& finding = findings[probed.at(k)];
            finding.storedAnswered = result == RC_OK;
            // Held back only where a publication would wait: a processor that refused or closed
            // the connection at once is published to again at the next poll, at no cost.
            finding.storedSilent = result != RC_OK && probes.silent(k).contains(targets.at(probed.at(k)).stored);
        }
    }
    // A stored address that did not answer (silent, or refusing the connection): the others are
    // asked in this same search, with a session asked for now, one target after another (the
    // appliance answers at once, unlike a silent processor).
    for (int k = 0; !cut && k < probed.size(); ++k) {
        COwedSearchTarget& target = targets[probed.at(k)];
        const COwedSearchFinding& finding = findings.at(probed.at(k));
        if (finding.storedAnswered || target.others.isEmpty() || !sessionSource)
            continue;
        KYT_LOG_INFO(QStringLiteral("Node ID %1 owes its processor a publication and %2 does not answer; the %3 other "
                                    "addresses Tessura Appliance IP %4 lists for server hardware %5 are tried with a "
                                    "session for that hardware")
                         .arg(target.nodeId, target.stored)
                         .arg(target.others.size())
                         .arg(target.applianceAddress, target.hardwareId));
        target.token = sessionSource(target);
        if (CServiceStop::hasBegun()) {
            cut = true;
            break;
        }
        if (target.token.isEmpty())
            KYT_LOG_INFO(QStringLiteral("Node ID %1: no session for server hardware %2; its processor is looked for at "
                                        "a later poll")
                             .arg(target.nodeId, target.hardwareId));
    }

    // The others with the session: side by side on lanes of their own, each address asked once,
    // so publications meanwhile go on, and an address answering 500 ahead of the processor's own
    // costs one request a search.
    QList<QStringList> checkLists;
    QStringList sessions;
    QList<int> checked;
    for (int i = 0; !cut && i < targets.size(); ++i) {
        const COwedSearchTarget& target = targets.at(i);
        if (target.others.isEmpty() || target.token.isEmpty())
            continue;
        checked.append(i);
        checkLists.append(target.others);
        sessions.append(target.token);
    }
    if (!cut && !checkLists.isEmpty()) {
        CVykProbeBatch checks(checkLists, sessions);
        for (int k = 0; k < checked.size(); ++k) {
            QString accepted;
            const int result = checks.result(k, accepted);
            if (CServiceStop::hasBegun()) {
                cut = true;
                break;
            }
            COwedSearchFinding& finding = findings[checked.at(k)];
            finding.checked = true;
            finding.refused = checks.refused(k);
            finding.silent = checks.silent(k);
            if (result == RC_OK && !accepted.isEmpty()) {
                finding.accepted = accepted;
            } else {
                KYT_LOG_INFO(QStringLiteral("Node ID %1: no address listed for server hardware %2 accepts its session; "
                                            "the owed publication waits for its processor")
                                 .arg(finding.target.nodeId, finding.target.hardwareId));
            }
        }
    }

    const qint64 elapsed = clock.elapsed();
    if (cut) {
        // What the cut waits would tell is no processor's answer: nothing of it is kept.
        KYT_LOG_INFO(QStringLiteral("The service's stop cut the owed-address search of %1 nodes; its findings are "
                                    "dropped")
                         .arg(targets.size()));
    } else {
        KYT_LOG_INFO(QStringLiteral("The owed-address search of %1 nodes took %2 ms (%3 stored addresses probed, %4 "
                                    "nodes asked for at their other addresses)")
                         .arg(targets.size())
                         .arg(elapsed)
                         .arg(probed.size())
                         .arg(checked.size()));
    }
    QMutexLocker locker(&state->mutex);
    state->running = false;
    state->underWay.clear();
    state->elapsedMs = elapsed;
    state->ready = !cut;
    if (!cut)
        state->findings = findings;
}
