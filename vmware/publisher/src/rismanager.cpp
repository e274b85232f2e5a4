// The state publisher object: its REST worker and thread, the working lists of one operation,
// the lookups by processor address, the REST connection of one processor, the walk over the
// processors of an operation, and the user messages.
#include "rismanager.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <algorithm>

#include "global.h"
#include "log.h"
#include "napiobjectthread.h"
#include "orderverdict.h"
#include "risadapter.h"
#include "risinterface.h"

CRisManager::CRisManager()
    : CThreadedComponent(QStringLiteral("RisManager"))
{
}

CRisManager::CRisManager(const NodeDataList& nodes)
    : CThreadedComponent(QStringLiteral("RisManager"))
{
    m_nodeDataList.append(nodes);
    indexNodes();
    populateVykIP(false);
    m_startTime = QTime::currentTime();
    m_lastStatus = QStringLiteral("");
    m_recoveryMode = false;
}

CRisManager::~CRisManager()
{
    // The service's instance lasts as long as the process (its quit path ends the worker);
    // instances of tests end here, and their worker with them once its thread has stopped.
    (void)stopRestWorker(CGlobal::scaledMs(kWorkerStopBoundMs));
}

bool CRisManager::stopRestWorker(int boundMs)
{
    QThread* thread = m_napiObjecthelperThread;
    if (!thread)
        return true;
    thread->quit();
    if (!thread->wait(QDeadlineTimer(std::max(boundMs, 0)))) {
        KYT_LOG_ERROR(QStringLiteral("RIS Manager: the REST worker's thread did not end within %1 ms; it is left "
                                     "running")
                          .arg(boundMs));
        return false;
    }
    // The kept connections and the requests still queued go with the worker.
    delete m_napiObjectThread.data();
    delete thread;
    return true;
}

void CRisManager::cutTransfersForStop()
{
    if (m_stopCut.exchange(true))
        return;
    KYT_LOG_INFO(QStringLiteral("The service stops: the state publisher's transfer under way is cut, and its walks "
                                "send nothing more"));
    // The thread is not ended here: it still serves the stop's walk, which runs its steps on
    // threads of their own.
    QThread* thread = ownThread();
    if (thread && thread->isRunning())
        thread->requestInterruption();
}

// ---- set-up ----

int CRisManager::initialize()
{
    const int result = setupRisManagerInterfaces();
    if (result == 1)
        KYT_LOG_INFO(QStringLiteral("RIS Manager Setup Failed"));
    return result;
}

int CRisManager::setupRisManagerInterfaces()
{
    KYT_LOG_DEBUG(QStringLiteral("setupRisManagerInterfaces"));
    if (m_napiObjectThread) {
        KYT_LOG_WARN(QStringLiteral("RIS Manager: REST worker already set up"));
        return 0;
    }
    CNapiObjectThread* worker = new CNapiObjectThread();
    KYT_LOG_DEBUG(QStringLiteral("Allocated m_napiObjectThread"));
    QThread* thread = new QThread();
    thread->setObjectName(QStringLiteral("RisManagerRestWorker"));
    KYT_LOG_DEBUG(QStringLiteral("Allocated m_napiObjecthelperThread"));
    worker->moveToThread(thread);
    // The worker never announces its end while the service runs (it lasts as long as the
    // process); should it, its thread ends and both are freed.
    const bool connected = connect(worker, &CNapiObjectThread::finished, thread, &QThread::quit)
                           && connect(worker, &CNapiObjectThread::finished, worker, &QObject::deleteLater);
    if (!connected) {
        KYT_LOG_ERROR(QStringLiteral("RIS Manager: the REST worker's end could not be wired"));
        delete worker;
        delete thread;
        return 1;
    }
    m_napiObjectThread = worker;
    m_napiObjecthelperThread = thread;
    thread->start(QThread::InheritPriority);
    return 0;
}

// ---- working lists ----

void CRisManager::initializeRisMGr(const NodeDataList& nodes, bool recoveryMode, bool candidates)
{
    m_nodeDataList.clear();
    m_vykIPList.clear();
    m_nodeDataList.append(nodes);
    indexNodes();
    populateVykIP(candidates);
    resetOperationState(recoveryMode);
}

void CRisManager::resetOperationState(bool recoveryMode)
{
    m_recoveryMode = recoveryMode;
    m_startTime = QTime::currentTime();
    m_lastStatus = QStringLiteral("");
    m_walkSilent.clear();
}

void CRisManager::indexNodes()
{
    m_nodesByAddress.clear();
    for (const NodeDataPtr& node : qAsConst(m_nodeDataList)) {
        if (node)
            m_nodesByAddress[node->m_vykIp].append(node);
    }
    ++m_listsGeneration;
}

const QVector<NodeDataPtr>& CRisManager::nodesAt(const QString& vykIp) const
{
    static const QVector<NodeDataPtr> none;
    const auto found = m_nodesByAddress.constFind(vykIp);
    return found == m_nodesByAddress.constEnd() ? none : *found;
}

void CRisManager::populateVykIP(bool candidates)
{
    if (!candidates) {
        // One address per node, duplicates and empty ones included: the walk follows the list.
        for (const NodeDataPtr& node : qAsConst(m_nodeDataList))
            m_vykIPList.append(node ? node->m_vykIp : QString());
        return;
    }
    if (m_nodeDataList.isEmpty() || !m_nodeDataList.first())
        return;
    m_vykIPList = m_nodeDataList.first()->m_vykIpCandidates;
}

// ---- lookups by processor address ----

NodeDataPtr CRisManager::getNodeData(const QString& vykIp) const
{
    const QVector<NodeDataPtr>& nodes = nodesAt(vykIp);
    return nodes.isEmpty() ? NodeDataPtr() : nodes.last();
}

void CRisManager::updateNodeState(const QString& vykIp, CNodeData::nodeStatus state)
{
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        // Another state is another outcome: the server settings have not yet taken it.
        if (node->m_state != state) {
            node->m_outcomeTakenMs = 0;
            node->m_stateSinceMs = QDateTime::currentMSecsSinceEpoch();
            m_takenByNode.remove(node->m_nodeId.toLower());
        }
        node->m_state = state;
    }
}

void CRisManager::updateRISSyncStatus(const QString& vykIp, CNodeData::RISSyncStatus syncState)
{
    // Only what the step leaves owed: that the server settings took a state is said by
    // noteStateTaken alone, which sets the sync state through here.
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        node->m_risSyncState = syncState;
        // A publication of another state, taken or not, ends what an earlier one took: the taken
        // time belongs to that state of that run only.
        const QString key = node->m_nodeId.toLower();
        if (syncState != CNodeData::RIS_IN_SYNC && m_takenByNode.value(key).state != int(node->m_state))
            m_takenByNode.remove(key);
    }
}

void CRisManager::noteStateTaken(const QString& vykIp, CNodeData::RISSyncStatus left)
{
    noteStateWriteTaken(vykIp, QString());
    updateRISSyncStatus(vykIp, left);
}

void CRisManager::noteStateWriteTaken(const QString& vykIp, const QString& writtenState)
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        // A write of another state (Settings kept an earlier one where this step's write of the
        // state was refused) takes nothing of the node's.
        if (!writtenState.isEmpty()
            && writtenState.compare(CNodeData::convertNodeStateToString(node->m_state), Qt::CaseInsensitive) != 0)
            continue;
        const bool outcome = COrderVerdict::isOutcomeState(node->m_state);
        const bool newlyTaken = outcome && node->m_outcomeTakenMs <= 0;
        if (newlyTaken)
            node->m_outcomeTakenMs = nowMs;
        // What the page took last, whatever copy of the node a later walk is handed.
        m_takenByNode.insert(node->m_nodeId.toLower(), {int(node->m_state), outcome ? node->m_outcomeTakenMs : 0});
        // Stored at once: a kill before the walk hands its nodes back would otherwise leave the
        // outcome owed, and the next start would write it over a retry set meanwhile.
        if (newlyTaken && m_outcomeTakenSink)
            m_outcomeTakenSink(node->m_nodeId, int(node->m_state), node->m_outcomeTakenMs);
    }
}

void CRisManager::adoptTakenOutcome(CNodeData& node) const
{
    if (node.m_outcomeTakenMs > 0)
        return;
    const auto found = m_takenByNode.constFind(node.m_nodeId.toLower());
    if (found != m_takenByNode.constEnd() && COrderVerdict::holdsOutcomeTakenAt(node, found->state, found->outcomeTakenMs))
        node.m_outcomeTakenMs = found->outcomeTakenMs;
}

int CRisManager::getMessageIDForIP(const QString& vykIp) const
{
    const QVector<NodeDataPtr>& nodes = nodesAt(vykIp);
    return nodes.isEmpty() ? int(RC_SUCCESS) : int(runMessageOf(*nodes.last()));
}

RetCode CRisManager::runMessageOf(const CNodeData& node)
{
    return node.runMessage();
}

QString CRisManager::getSessionValue(const QString& vykIp) const
{
    const QVector<NodeDataPtr>& nodes = nodesAt(vykIp);
    if (!nodes.isEmpty() && !nodes.first()->m_vykToken.isEmpty())
        return nodes.first()->m_vykToken;
    KYT_LOG_INFO(QStringLiteral("Empty Vyk token for Vyk %1").arg(vykIp));
    // Null, not merely empty: the REST client then sends nothing with it.
    return QString();
}

// ---- REST connection of one processor ----

QString CRisManager::processorBaseUrl(const QString& vykIp)
{
    // Addresses come from the appliance: only a literal IP address may name the host that
    // receives the session token, and setHost puts an IPv6 address in brackets.
    const QString trimmed = vykIp.trimmed();
    QHostAddress address;
    if (trimmed.isEmpty() || !address.setAddress(trimmed))
        return QString();
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(address.toString());
    return url.toString(QUrl::FullyEncoded);
}

void CRisManager::setupNapiConnection(CRISAdapter* adapter)
{
    KYT_LOG_DEBUG(QStringLiteral("Connecting RIS Adapter to NAPI Object Thread"));
    if (!adapter)
        return;
    if (!m_napiObjectThread) {
        KYT_LOG_ERROR(QStringLiteral("RIS Manager has no REST worker (not initialised); requests for %1 fail")
                          .arg(adapter->processorAddress()));
        return;
    }
    (void)adapter->connectWorker(m_napiObjectThread);
    adapter->setProcessorCache(&m_processorCache);
}

void CRisManager::cleanNapiConnection(CRISAdapter* adapter)
{
    if (adapter && m_napiObjectThread)
        (void)adapter->disconnectWorker(m_napiObjectThread);
}

void CRisManager::walkProcessors(const ProcessorStep& step)
{
    for (const QString& vykIp : qAsConst(m_vykIPList))
        runOnProcessor(vykIp, step);
}

void CRisManager::runOnProcessor(const QString& vykIp, const ProcessorStep& step, bool publication)
{
    const QString baseUrl = processorBaseUrl(vykIp);
    if (baseUrl.isEmpty()) {
        // Nothing can be sent there; the operation treats it like a processor that failed its
        // check, which skips it.
        KYT_LOG_ERROR(QStringLiteral("Management processor address \"%1\" is no IP address; skipped").arg(vykIp));
        return;
    }
    if (m_stopCut.load()) {
        // Nothing starts once the stop has begun; what a publication owes is published again by
        // the next start, as for a processor that did not answer.
        KYT_LOG_INFO(QStringLiteral("The service stops: nothing is sent to Vyk %1").arg(vykIp));
        if (publication)
            markForRecovery(vykIp);
        return;
    }
    QSet<QString>& silent = m_stampSliceRunning ? m_stampSilent : m_walkSilent;
    if (silent.contains(vykIp)) {
        // It left a request of this walk without answer: asking it again would hold every
        // other processor of the walk for another request bound.
        // The request it left unanswered has its record; this is only what follows from it.
        KYT_LOG_INFO(QStringLiteral("Vyk %1 did not answer earlier in this walk; nothing is sent to it now").arg(vykIp));
        if (publication)
            markForRecovery(vykIp);
        return;
    }
    if (sessionRefusedThisPoll(vykIp)) {
        // At most once a poll, whichever step comes first: another server's processor may answer
        // there, and each request with this server's session reaches it. The next poll offers it
        // again once; what a publication owes waits for it.
        KYT_LOG_INFO(QStringLiteral("Vyk %1 refused the session of node %2's server in this poll; nothing more is sent "
                                    "there with it before the next poll")
                         .arg(vykIp, nodesAt(vykIp).first()->m_nodeId));
        if (publication)
            markForRecovery(vykIp);
        return;
    }
    // Carried to an address that refused it before, the session is this poll's one offer there.
    QStringList offeredAfterRefusal;
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        if (node && !node->m_vykToken.isEmpty() && node->m_sessionRefusedAt == vykIp) {
            m_sessionRefusals->note(node->m_nodeId, vykIp);
            offeredAfterRefusal.append(node->m_nodeId);
        }
    }
    // Only this address's nodes: the marks of the whole list, taken per step, cost a walk over a
    // large fleet time in proportion to the square of its size.
    QList<NodeMarks> before;
    for (const NodeDataPtr& node : nodesAt(vykIp))
        before.append({node, int(node->m_state), int(node->m_risSyncState), int(node->m_messageId)});
    CRISAdapter adapter(baseUrl, getSessionValue(vykIp));
    adapter.setConnectLimitSeconds(kWalkConnectLimitSeconds);
    // The adapter serves this one step: a page it read is not asked for again until the step
    // writes to it, unless the step asks for a fresh read.
    adapter.setStepReadsRemembered(true);
    adapter.setStepEndsWhenProcessorLost(true);
    CRISInterface risInterface(adapter);
    for (const NodeDataPtr& node : nodesAt(vykIp))
        adoptTakenOutcome(*node);
    // The order this step publishes is the one its node holds, as the step leaves it.
    if (const NodeDataPtr node = getNodeData(vykIp)) {
        // What the service last wrote into the server settings, as the node table holds it now.
        if (m_stateWriteSource)
            node->m_stateWriteRecord = m_stateWriteSource(node->m_nodeId);
        risInterface.setNodeOfOrder(node);
        // What the step writes into the server settings is recorded with the node in the node
        // table before it goes out; the walk's copy follows.
        risInterface.setStateWriteStore([this, node](const CStateWriteRecord& record) {
            const QString text = record.toText();
            if (m_stateWriteSink && !m_stateWriteSink(node->m_nodeId, text))
                return false;
            node->m_stateWriteRecord = text;
            return true;
        });
    }
    risInterface.setServiceReboots(m_autoDeployMode);
    risInterface.setConditionalWrites(m_conditionalWrites);
    risInterface.setStateTakenHook([this, vykIp](const QString& state) { noteStateWriteTaken(vykIp, state); });
    setupNapiConnection(&adapter);
    const QString outerStep = m_stepVykIp;
    m_stepVykIp = vykIp;
    step(vykIp, adapter, risInterface);
    m_stepVykIp = outerStep;
    cleanNapiConnection(&adapter);
    releaseProcessorConnection();
    if (adapter.stepEnd() != CRISAdapter::StepEnd::None) {
        endLostStep(vykIp, adapter, before, publication, silent);
        return;
    }
    // The step ran without a refusal: the address takes the session again.
    for (const QString& nodeId : qAsConst(offeredAfterRefusal))
        m_sessionRefusals->forget(nodeId, vykIp);
}

void CRisManager::slotPollBegun(QStringList heldBackIds, qint64 pollStartMs)
{
    Q_UNUSED(heldBackIds)
    // Refusals of earlier polls decide nothing any more.
    m_sessionRefusals->pollBegun(pollStartMs);
}

void CRisManager::noteSessionRefused(const QString& vykIp, const QList<NodeDataPtr>& nodes)
{
    for (const NodeDataPtr& node : nodes) {
        if (node && !node->m_nodeId.isEmpty() && !node->m_vykToken.isEmpty())
            m_sessionRefusals->note(node->m_nodeId, vykIp);
    }
}

bool CRisManager::sessionRefusedThisPoll(const QString& vykIp) const
{
    const QVector<NodeDataPtr>& nodes = nodesAt(vykIp);
    if (nodes.isEmpty() || !nodes.first())
        return false;
    return m_sessionRefusals->refusedThisPoll(nodes.first()->m_nodeId, vykIp);
}

QList<CSideBySideWalk::Target> CRisManager::sideBySideTargets(const NodeDataList& nodes)
{
    QList<CSideBySideWalk::Target> targets;
    QSet<QString> taken;
    for (const NodeDataPtr& node : nodes) {
        const QString vykIp = node ? node->m_vykIp : QString();
        if (taken.contains(vykIp))
            continue;
        taken.insert(vykIp);
        if (processorBaseUrl(vykIp).isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("Management processor address \"%1\" is no IP address; skipped").arg(vykIp));
            continue;
        }
        // The node table holds no session before the first poll's stamp has fetched one: the
        // step asks the appliance for it, unless the table holds the address silent.
        const bool heldSilent = !node->m_vykSilentAt.isEmpty() && node->m_vykSilentAt == vykIp;
        if (node->m_vykToken.isEmpty())
            KYT_LOG_INFO(QStringLiteral("Empty Vyk token for Vyk %1").arg(vykIp));
        // The step's own copy. A CNodeData copy carries the stored members only: the fields the
        // take-over's verdict reads (the node's state, its order and when its outcome was taken)
        // and the session request go over one by one, or every walk of this kind would judge a
        // node holding nothing.
        QSharedPointer<CNodeData> copy(new CNodeData(*node));
        copy->m_nodeId = node->m_nodeId;
        copy->m_jobId = node->m_jobId;
        copy->m_vykIp = node->m_vykIp;
        copy->m_state = node->m_state;
        copy->m_qomId = node->m_qomId;
        copy->m_installType = node->m_installType;
        copy->m_forceFlag = node->m_forceFlag;
        copy->m_profileForceFlag = node->m_profileForceFlag;
        copy->m_scheduleDateTime = node->m_scheduleDateTime;
        copy->m_outcomeTakenMs = node->m_outcomeTakenMs;
        copy->m_stateSinceMs = node->m_stateSinceMs;
        copy->m_orderShownFinished = node->m_orderShownFinished;
        // What a step without session names the server by when it asks the appliance for one.
        copy->m_applianceIp = node->m_applianceIp;
        copy->m_serverHardwareId = node->m_serverHardwareId;
        // Null, not merely empty, without a token: the REST client then sends nothing with it.
        targets.append({vykIp, node->m_vykToken.isEmpty() ? QString() : node->m_vykToken,
                        QSharedPointer<const CNodeData>(copy), heldSilent});
    }
    return targets;
}

QVector<CSideBySideWalk::Outcome> CRisManager::runSideBySide(const QList<CSideBySideWalk::Target>& targets,
                                                             const CSideBySideWalk::Step& step) const
{
    if (!m_napiObjectThread) {
        for (const CSideBySideWalk::Target& target : targets)
            KYT_LOG_ERROR(QStringLiteral("RIS Manager has no REST worker (not initialised); requests for %1 fail")
                              .arg(target.vykIp));
        return QVector<CSideBySideWalk::Outcome>(targets.size(), CSideBySideWalk::Outcome::NotDone);
    }
    return CSideBySideWalk::run(targets, step, m_walkSessions);
}

void CRisManager::setWalkSessionSource(CSideBySideWalk::SessionSource source)
{
    m_walkSessions = std::move(source);
}

QStringList CRisManager::endSideBySideWalk(const NodeDataList& nodes, const QList<CSideBySideWalk::Target>& targets,
                                           const QVector<CSideBySideWalk::Outcome>& outcomes)
{
    QStringList notReached;
    NodeDataList refused;
    for (int i = 0; i < targets.size() && i < outcomes.size(); ++i) {
        const QString text = CSideBySideWalk::notReached(targets.at(i), outcomes.at(i));
        if (!text.isEmpty())
            notReached.append(text);
        if (outcomes.at(i) != CSideBySideWalk::Outcome::Done)
            m_processorCache.drop(targets.at(i).vykIp);
        if (outcomes.at(i) != CSideBySideWalk::Outcome::SessionRefused)
            continue;
        for (const NodeDataPtr& node : nodes) {
            if (!node || node->m_vykIp != targets.at(i).vykIp || node->m_vykToken.isEmpty())
                continue;
            NodeDataPtr handBack(new CNodeData());
            handBack->m_nodeId = node->m_nodeId;
            handBack->m_vykToken = node->m_vykToken;
            handBack->m_vykIp = node->m_vykIp;
            handBack->m_risMarks = CNodeData::RIS_MARK_TOKEN_REFUSED;
            refused.append(handBack);
        }
    }
    if (!refused.isEmpty())
        emit signalRisMarksChanged(refused);
    return notReached;
}

void CRisManager::endLostStep(const QString& vykIp, const CRISAdapter& adapter, const QList<NodeMarks>& before,
                              bool publication, QSet<QString>& silent)
{
    const CRISAdapter::StepEnd end = adapter.stepEnd();
    // Whatever the step concluded after it lost the processor rests on answers that never came:
    // the nodes keep what they had, and the step ends as a refused firmware check ends it.
    NodeDataList handedBack;
    if (end == CRISAdapter::StepEnd::SessionRefused) {
        QList<NodeDataPtr> refused;
        for (const NodeMarks& mark : before)
            refused.append(mark.node);
        noteSessionRefused(vykIp, refused);
    }
    // A publication that waited its whole bound there without answer is owed, and the recovery
    // would wait as long there again: the node table learns the address silent, so that the next
    // poll holds the owed publication back until a check finds the processor answering. One whose
    // connection was refused or closed cost no wait, and is published again at the next poll.
    const bool silentToAPublication =
        publication && end == CRISAdapter::StepEnd::NoAnswer && adapter.stepEndWaitedItsBound();
    for (const NodeMarks& mark : before) {
        if (silentToAPublication) {
            NodeDataPtr handBack(new CNodeData());
            handBack->m_nodeId = mark.node->m_nodeId;
            handBack->m_vykIp = vykIp;
            handBack->m_risMarks = CNodeData::RIS_MARK_SILENT;
            handedBack.append(handBack);
        }
        mark.node->m_state = CNodeData::nodeStatus(mark.state);
        mark.node->m_risSyncState = CNodeData::RISSyncStatus(mark.syncState);
        mark.node->m_messageId = RetCode(mark.messageId);
        if (end == CRISAdapter::StepEnd::SessionRefused) {
            // Never offered again: not by this walk, and not by the node table, which would hand
            // it to the next stamp. Whoever receives this walk's nodes, the table hears of it now.
            if (!mark.node->m_vykToken.isEmpty()) {
                NodeDataPtr handBack(new CNodeData());
                handBack->m_nodeId = mark.node->m_nodeId;
                handBack->m_vykToken = mark.node->m_vykToken;
                handBack->m_vykIp = vykIp;
                handBack->m_risMarks = CNodeData::RIS_MARK_TOKEN_REFUSED;
                handedBack.append(handBack);
            }
            mark.node->m_vykToken.clear();
            mark.node->m_risMarks |= CNodeData::RIS_MARK_TOKEN_REFUSED;
        }
    }
    if (!handedBack.isEmpty())
        emit signalRisMarksChanged(handedBack);
    m_processorCache.drop(vykIp);
    if (end == CRISAdapter::StepEnd::NoAnswer)
        silent.insert(vykIp);
    if (publication)
        markForRecovery(vykIp);
}

void CRisManager::releaseProcessorConnection()
{
    if (!m_napiObjectThread)
        return;
    // The step's requests ran on this thread and are answered: its connection served them
    // whole, and closing it here, before the next processor's first request, gives that
    // processor one of its own.
    m_napiObjectThread->slotCloseKeptConnections();
}

// ---- messages ----

void CRisManager::printUserMessage(const QString& text, bool simplify, bool newline, MsgType type)
{
    Q_UNUSED(newline)
    // The standard channels of the service lead to /dev/null, so the log is the one place a
    // message can be read: there is no console line, and quiet mode has nothing to silence.
    const QString message = simplify ? text.simplified() : text;
    switch (type) {
    case MSG_INFO:
        KYT_LOG_INFO(message);
        break;
    case MSG_ERROR:
        KYT_LOG_ERROR(message);
        break;
    case MSG_WARNING:
        KYT_LOG_WARN(message);
        break;
    default:
        // Without a console this would be lost altogether.
        KYT_LOG_INFO(message);
        break;
    }
}

void CRisManager::printStatusToFile()
{
    const QString path = QDir(CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("logs"))).absolutePath()
                         + QStringLiteral("/kyt_deploy_results.txt");
    if (QFile::exists(path))
        printUserMessage(QStringLiteral("For more details use kyt -status command or review %1").arg(path), true, true,
                         MSG_INFO);
    else
        printUserMessage(QStringLiteral("For more details use kyt -status command"), true, true, MSG_INFO);
}
