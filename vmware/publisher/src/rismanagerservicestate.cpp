// The service's own state on every processor: last-operation time, running or stopped, and the
// deployment mode, with the three walks of the node manager that write them.
#include "rismanager.h"

#include <QDateTime>
#include <QMutexLocker>

#include "constants.h"
#include "log.h"
#include "risadapter.h"
#include "risinterface.h"
#include "servicestop.h"

namespace {

QString modeWord(bool autoDeployMode)
{
    return autoDeployMode ? QStringLiteral("autodeployreboot") : QStringLiteral("autodeploy");
}

} // namespace

void CRisManager::setStoredNodeSource(StoredNodeSource source)
{
    m_storedNode = std::move(source);
}

void CRisManager::setStateWriteRecords(StateWriteSource source, StateWriteSink sink)
{
    m_stateWriteSource = std::move(source);
    m_stateWriteSink = std::move(sink);
}

void CRisManager::setOutcomeTakenSink(OutcomeTakenSink sink)
{
    m_outcomeTakenSink = std::move(sink);
}

void CRisManager::setLastOperationTime(CRISInterface& risInterface, bool stopped)
{
    writeServiceState(risInterface, stopped, m_autoDeployMode);
}

void CRisManager::writeServiceState(CRISInterface& risInterface, bool stopped, bool autoDeployMode)
{
    KYT_LOG_DEBUG(QStringLiteral("Setting Last Operation Time"));
    // UTC, seconds, "Z" at the end, whatever the machine's time zone.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    (void)risInterface.setString(DYVTOOLS_NS, QStringLiteral("LastOperationTime"), now);
    (void)risInterface.setString(DYVTOOLS_NS, QStringLiteral("ServiceState"),
                                 stopped ? QStringLiteral("Stopped") : QStringLiteral("Running"));
    if (risInterface.setString(DYVTOOLS_NS, QStringLiteral("Mode"), modeWord(autoDeployMode)) != RC_OK)
        KYT_LOG_WARN(QStringLiteral("Setting Last Operation Time is failed"));
}

void CRisManager::setAutoMode(CRISInterface& risInterface, bool autoDeployMode)
{
    const QString word = modeWord(autoDeployMode);
    KYT_LOG_INFO(QStringLiteral("Setting auto mode to %1").arg(word));
    if (risInterface.setString(DYVTOOLS_NS, QStringLiteral("Mode"), word) != RC_OK)
        risInterface.adapter().logStepFailure(QStringLiteral("Changing the mode failed on processor %1: %2 not written")
                                                  .arg(risInterface.adapter().processorAddress(), word));
}

void CRisManager::slotSetLastOperationTimeInRis(NodeDataList nodes, bool autoDeployMode)
{
    {
        QMutexLocker locker(&m_mutex);
        KYT_LOG_DEBUG(QStringLiteral("In %1 ").arg(QStringLiteral("slotSetLastOperationTimeInRis")));
        if (m_stampActive) {
            // A poll cut short by its bound starts the next one while the walk goes on. The walk
            // under way ends first (restarting it would leave the processors at the end of a large
            // fleet unstamped for good); the newest request follows it, and one it replaces in the
            // wait is answered now, so that every request is answered once.
            if (m_stampPendingSet) {
                KYT_LOG_INFO(QStringLiteral("A newer last-operation walk replaces the one waiting"));
                emit signalSetLastOperationTimeInRisCompleted();
            }
            KYT_LOG_INFO(QStringLiteral("A last-operation walk is under way (%1 of %2 processors); the new one "
                                        "follows it")
                             .arg(m_stampNext)
                             .arg(m_stampNodes.size()));
            m_stampPending = nodes;
            m_stampPendingMode = autoDeployMode;
            m_stampPendingSet = true;
            return;
        }
        startStampWalk(nodes, autoDeployMode);
    }
    stampNextSlice();
}

void CRisManager::startStampWalk(const NodeDataList& nodes, bool autoDeployMode)
{
    m_autoDeployMode = autoDeployMode;
    m_stampNodes = nodes;
    m_stampMarks = marksOf(nodes);
    m_stampRebuilt.clear();
    m_stampSilent.clear();
    m_stampNext = 0;
    m_stampActive = true;
    initializeRisMGr(m_stampNodes, false, false);
    m_stampListsGeneration = m_listsGeneration;
    KYT_LOG_INFO(QStringLiteral("Set the last operation time for %1 number of Vyk").arg(m_vykIPList.size()));
}

void CRisManager::stampNextSlice()
{
    QMutexLocker locker(&m_mutex);
    if (!m_stampActive)
        return;
    // An operation that ran since the last slice replaced the working lists; when none did, they
    // are still this walk's, and only what an operation starts from is set again.
    if (m_listsGeneration != m_stampListsGeneration) {
        initializeRisMGr(m_stampNodes, false, false);
        m_stampListsGeneration = m_listsGeneration;
    } else {
        resetOperationState(false);
    }
    const int end = qMin(m_vykIPList.size(), m_stampNext + kStampSliceHosts);
    m_stampSliceRunning = true;
    while (m_stampNext < end) {
        const QString vykIp = m_vykIPList.at(m_stampNext++);
        runOnProcessor(vykIp, [this](const QString& ip, CRISAdapter& adapter, CRISInterface& risInterface) {
            stampStep(ip, adapter, risInterface);
        });
    }
    m_stampSliceRunning = false;
    if (m_stampNext < m_vykIPList.size()) {
        // Behind whatever was queued meanwhile (a batch's publication), not before it.
        QMetaObject::invokeMethod(this, &CRisManager::stampNextSlice, Qt::QueuedConnection);
        return;
    }
    m_stampActive = false;
    m_stampNodes.clear();
    emitStampMarks();
    KYT_LOG_DEBUG(QStringLiteral("Signal set last operation time in RIS completed"));
    emit signalSetLastOperationTimeInRisCompleted();
    if (m_stampPendingSet) {
        m_stampPendingSet = false;
        startStampWalk(m_stampPending, m_stampPendingMode);
        m_stampPending.clear();
        QMetaObject::invokeMethod(this, &CRisManager::stampNextSlice, Qt::QueuedConnection);
    }
}

void CRisManager::emitStampMarks()
{
    // The rebuilds after the walk's own marks: the node table weighs each against what it has
    // stored since the rebuild read it.
    const NodeDataList marked = changedMarks(m_stampMarks) + m_stampRebuilt;
    m_stampMarks.clear();
    m_stampRebuilt.clear();
    if (!marked.isEmpty())
        emit signalRisMarksChanged(marked);
}

NodeDataPtr CRisManager::stampRebuildRecord(const CNodeData& node)
{
    if (!m_storedNode)
        return NodeDataPtr();
    const NodeDataPtr record = m_storedNode(node.m_nodeId);
    if (!record) {
        KYT_LOG_INFO(QStringLiteral("Node ID %1 is no longer in the node table; its processor's provider is rebuilt "
                                    "from the walk's copy")
                         .arg(node.m_nodeId));
        return NodeDataPtr();
    }
    KYT_LOG_INFO(QStringLiteral("Node ID %1: its processor's provider is rebuilt from the node table's record (state "
                                "%2; the walk's copy has state %3)")
                     .arg(node.m_nodeId)
                     .arg(int(record->m_state))
                     .arg(int(node.m_state)));
    // The copy is the walk's own: once the rebuild has written it, it goes back to the node
    // table's thread as it is, without the token, which the rebuild does not use.
    record->m_vykToken.clear();
    record->m_risMarks = CNodeData::RIS_MARK_REBUILT;
    m_stampRebuilt.append(record);
    return record;
}

void CRisManager::stampStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    KYT_LOG_DEBUG(QStringLiteral("Set the last operation time for Vyk %1").arg(vykIp));
    if (adapter.VykversionAndUDCcheck() != RC_OK)
        return;
    const NodeDataPtr node = getNodeData(vykIp);
    if (!node) {
        KYT_LOG_ERROR(QStringLiteral("Node data is NULL for Vyk IP %1").arg(vykIp));
        return;
    }
    KYTParameters parameters;
    parameters.expectedState = QStringLiteral("");
    parameters.baselineId = node->m_qomId;
    parameters.installType = node->m_installType;
    if (!checkRisDataForChange(adapter, risInterface, parameters)) {
        KYT_LOG_INFO(QStringLiteral("Change in request detected, skipped updating last operation time"));
        return;
    }
    const CNodeData* const walked = node.data();
    const RebuildRecord fromTable = [this, walked] { return stampRebuildRecord(*walked); };
    if (checkAndMigrateProvider(node.data(), adapter, risInterface, m_autoDeployMode, false, fromTable) == RC_OK) {
        (void)risInterface.syncOStoDYVTools();
        // An outcome left off a page that named another order is owed nowhere while it does;
        // this read is the one every poll makes of that page, and where it names the node's
        // order again, the recovery publishes the outcome there.
        if (risInterface.pageNamesNodeOrderAgain())
            markForRecovery(vykIp);
        setLastOperationTime(risInterface, false);
        return;
    }
    node->m_messageId = RC_PROVIDER_VERSION_MODE_MISMATCH;
    RetCode messageId = RC_PROVIDER_VERSION_MODE_MISMATCH;
    setMessageID(risInterface, messageId, {}, {}, {}, QString());
    updateRISSyncStatus(vykIp, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
    KYT_LOG_ERROR(QStringLiteral("Failed to migrate DYVKYT namespace"));
}

void CRisManager::endStampWalkForStop()
{
    // Its members are this thread's own (every slot that touches them runs here), so this needs
    // no lock: the stop never waits for one behind a direct call that does not end.
    if (!m_stampActive)
        return;
    KYT_LOG_INFO(QStringLiteral("The service stops: the last-operation walk ends after %1 of %2 processors")
                     .arg(m_stampNext)
                     .arg(m_stampNodes.size()));
    m_stampActive = false;
    m_stampNodes.clear();
    emitStampMarks();
    emit signalSetLastOperationTimeInRisCompleted();
    if (m_stampPendingSet) {
        m_stampPendingSet = false;
        m_stampPending.clear();
        emit signalSetLastOperationTimeInRisCompleted();
    }
}

void CRisManager::slotSetServiceStopInRis(NodeDataList nodes)
{
    KYT_LOG_DEBUG(QStringLiteral("In %1 ").arg(QStringLiteral("slotSetServiceStopInRis")));
    endStampWalkForStop();
    KYT_LOG_INFO(QStringLiteral("Set the service state as stopped in %1 number of nodes").arg(nodes.size()));
    const QList<CSideBySideWalk::Target> targets = sideBySideTargets(nodes);
    // The mode as this thread holds it, handed to the steps as a value: they run on threads of
    // their own.
    const bool autoDeployMode = m_autoDeployMode;
    const QVector<CSideBySideWalk::Outcome> outcomes = runSideBySide(
        targets, [autoDeployMode](const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface) {
            KYT_LOG_DEBUG(QStringLiteral("Set the service state as stopped for Vyk %1").arg(vykIp));
            if (adapter.VykversionAndUDCcheck() != RC_OK)
                return false;
            risInterface.setServiceReboots(autoDeployMode);
            (void)risInterface.syncOStoDYVTools();
            writeServiceState(risInterface, true, autoDeployMode);
            return true;
        });
    const QStringList notReached = endSideBySideWalk(nodes, targets, outcomes);
    if (!notReached.isEmpty()) {
        // The stop is answered all the same. A processor whose write went out before its answer
        // was cut (at its bound or by the quit) or lost may have taken it: it shows either state.
        KYT_LOG_ERROR(QStringLiteral("The service state was not set as stopped on %1 management processor(s), which "
                                     "still show the service running, or stopped where a write whose answer was cut "
                                     "or lost had landed: %2")
                          .arg(notReached.size())
                          .arg(notReached.join(QStringLiteral(", "))));
    }
    KYT_LOG_DEBUG(QStringLiteral("Signal set service stop in RIS completed"));
    emit signalSetServiceStopInRisCompleted();
}

void CRisManager::slotSetAutoModeInRis(NodeDataList nodes, bool autoDeployMode)
{
    QMutexLocker locker(&m_mutex);
    m_autoDeployMode = autoDeployMode;
    initializeRisMGr(nodes, false, false);
    KYT_LOG_INFO(QStringLiteral("RIS Manager to set Auto Mode to %1 number of Vyk nodes").arg(m_vykIPList.size()));
    walkProcessors([&](const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface) {
        KYT_LOG_DEBUG(QStringLiteral("RIS Manager to set Auto Mode to Vyk node %1").arg(vykIp));
        if (adapter.VykversionAndUDCcheck() != RC_OK)
            return;
        (void)risInterface.syncOStoDYVTools();
        setAutoMode(risInterface, autoDeployMode);
    });
    KYT_LOG_DEBUG(QStringLiteral("Set auto mode in RIS completed"));
}
