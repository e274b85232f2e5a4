// Publications outside the stage, deploy and activation sequence: the schedule states of the job
// manager and the re-publication of nodes whose last publication failed.
#include "rismanager.h"

#include <QMutexLocker>

#include "constants.h"
#include "log.h"
#include "risadapter.h"
#include "risinterface.h"

// Publishes node states to the processors one address at a time, either as a schedule change or as
// a repeat of a publication that is still owed. Each slot takes m_mutex, fills the working lists
// through initializeRisMGr and runs one step per address. A step writes the Settings namespace
// first and copies it to the server settings with syncDYVToolstoOS only after Settings took the
// state; a refused state or an unsettled copy marks the node for recovery. The completion signal
// follows whatever happened on the processors, so the outcome has to be read from the nodes.
void CRisManager::slotUpdateRISForStateChange(NodeDataList nodes, bool recoveryMode)
{
    QMutexLocker locker(&m_mutex);
    initializeRisMGr(nodes, recoveryMode, false);
    sendStateChangeCommand();
}

void CRisManager::sendStateChangeCommand()
{
    KYT_LOG_INFO(QStringLiteral("Number of Vyk IP's to process is %1").arg(m_vykIPList.size()));
    // The loop runs over its own copy of the addresses, so a step that changed m_vykIPList could
    // not disturb the iteration.
    const QList<QString> addresses = m_vykIPList;
    for (const QString& vykIp : addresses) {
        KYT_LOG_DEBUG(QStringLiteral("Vyk IP currently under processing is  %1").arg(vykIp));
        updateStateInRIS(vykIp);
    }
    KYT_LOG_DEBUG(QStringLiteral("State change to %1 completed for all IP's").arg(m_lastStatus));
    // Emitted while the slot still holds m_mutex, so a receiver connected directly runs under that
    // lock.
    emit signalStateChangeCompleted(m_nodeDataList);
}

void CRisManager::updateStateInRIS(QString vykIp)
{
    runOnProcessor(vykIp, [this](const QString& address, CRISAdapter& adapter, CRISInterface& risInterface) {
        stateChangeStep(address, adapter, risInterface);
    }, true);
}

void CRisManager::stateChangeStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    const NodeDataPtr node = nodeForStep(vykIp, adapter);
    if (!node)
        return;
    // Nothing was staged: a failed migration keeps the schedule the node's, and the message
    // names the cause.
    if (!migrateProviderAndSync(*node, vykIp, adapter, risInterface, false)) {
        adapter.logStepFailure(QStringLiteral("Providers mismatch, migration failed."));
        return;
    }
    KYTParameters parameters;
    parameters.expectedState = CNodeData::convertNodeStateToString(node->m_state);
    parameters.baselineId = node->m_qomId;
    parameters.installType = node->m_installType;
    // takeBackOverChangedPage is asked only when the check reports a change. If it returns true
    // the step ends here with nothing published; if it returns false the publication goes on over
    // the changed page.
    if (!checkRisDataForChange(adapter, risInterface, parameters) && takeBackOverChangedPage(vykIp, *node))
        return;

    // The branch follows the node's state by way of the status table: state 29, for example,
    // becomes code 107 and then the return code compared below.
    const int status = getNodeStatus(vykIp);
    // Stays null for ScheduleFailed and StageFailed, and the write chain below then leaves out the
    // Schedule object and starts with RequestStatus.
    QSharedPointer<CHIntent> schedule;
    if (status == RC_NODE_SCHEDULED) {
        m_lastStatus = QStringLiteral("Scheduled");
        schedule.reset(new CHIntent());
        schedule->amm(QStringLiteral("Recurrence"), node->m_scheduledRecurrence);
        schedule->amm(QStringLiteral("ScheduleType"), node->m_scheduledType);
        schedule->amm(QStringLiteral("DateTime"), node->m_scheduleDateTime);
        schedule->amm(QStringLiteral("ScheduledDelayedDateTime"), node->m_scheduleDelayedDateTime);
    } else if (status == RC_NODE_SCHEDULE_DELAYED) {
        m_lastStatus = QStringLiteral("ScheduleDelayed");
        schedule.reset(new CHIntent());
        schedule->amm(QStringLiteral("DateTime"), node->m_scheduleDateTime);
        schedule->amm(QStringLiteral("Recurrence"), node->m_scheduledRecurrence);
        schedule->amm(QStringLiteral("ScheduleType"), node->m_scheduledType);
        schedule->amm(QStringLiteral("ScheduledDelayedDateTime"), node->m_scheduleDelayedDateTime);
    } else if (status == RC_NODE_SCHEDULE_FAILED) {
        m_lastStatus = QStringLiteral("ScheduleFailed");
    } else if (status == RC_NODE_STAGE_FAILED) {
        // A dispatch the job manager gave up: its nodes never staged, and the processor must
        // say so, or the request would look as if it were still waiting.
        m_lastStatus = QStringLiteral("StageFailed");
    } else {
        // A node that is staging, installing or pending has no schedule to show; calling it a
        // failed schedule would be wrong.
        KYT_LOG_WARN(QStringLiteral("Node %1 of Vyk %2 is in state %3, which is no schedule state; nothing is "
                                    "published for it")
                         .arg(node->m_nodeId, vykIp)
                         .arg(int(node->m_state)));
        // Leaving here comes before the last operation time and the Settings writes, and
        // m_lastStatus keeps its earlier word.
        return;
    }
    // Also writes the service state as running. A failure is only logged there and does not hold
    // up the state itself.
    setLastOperationTime(risInterface, false);

    QList<QStringList> argumentLists;
    const QStringList arguments = failureArguments(*node);
    // Lists are matched to codes by index, so the failure arguments belong to the node's first
    // additional code. With two codes and one list, object 0 gets its code and the arguments,
    // object 1 only its code, and objects 2 to 9 are fillers without a code.
    if (!arguments.isEmpty())
        argumentLists.append(arguments);
    // A copy, because getAdditionalMessageIdsPtr takes the codes by non-const reference and the
    // node's own list must not be exposed to it.
    QList<RetCode> additionalCodes = node->m_additionalMessageIds;
    const QList<QSharedPointer<CHIntent>> additional =
        getAdditionalMessageIdsPtr(additionalCodes, argumentLists, QString());
    const QString messageId = convertRetCodeToMessageID(runMessageOf(*node));

    // Each write only after the one before it was taken: a schedule state without its schedule
    // or messages is published again as a whole.
    const bool written =
        (schedule.isNull() || risInterface.setHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("Schedule"), schedule) == RC_OK)
        && risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), m_lastStatus) == RC_OK
        && risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                                  messageId.isNull() ? QStringLiteral("") : messageId)
               == RC_OK
        && risInterface.setHIntentList(DYVTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"), additional)
               == RC_OK;
    // Members taken before the refusal stay in Settings, but this step does not copy them on to
    // the server settings. The recovery has to write the whole set again.
    if (!written) {
        adapter.logStepFailure(
            QStringLiteral("Failed to update DYVKYT Settings state/MessageID/AdditionalMessageID to %1").arg(m_lastStatus));
        markForRecovery(vykIp);
        return;
    }
    const CRISInterface::StateCopy copied = risInterface.syncDYVToolstoOS();
    if (!serverSettingsSettled(copied)) {
        tellUnsettled(adapter, copied, QStringLiteral("Failed to sync DYVKYT Settings to DYVE Server Settings"));
        markForRecovery(vykIp);
        return;
    }
    printUserMessage(QStringLiteral("State change success"), true, true, MSG_INFO);
    // The node can be passed as in sync outright, without owedAfter: the chain above has already
    // ended the step unless Settings took the messages as well as the state.
    noteServerSettingsSettled(vykIp, copied, CNodeData::RIS_IN_SYNC);
    // Reached only after the Settings writes were taken and the copy settled; the earlier returns
    // leave the flag as it was.
    node->m_stateChanged = true;
}

void CRisManager::slotUpdateRISForSyncFailed(NodeDataList nodes)
{
    QMutexLocker locker(&m_mutex);
    initializeRisMGr(nodes, false, false);
    // Taken after the lists are filled and before the first step, since changedMarks can find only
    // what changed after this snapshot.
    const QList<NodeMarks> marks = marksOf(m_nodeDataList);
    const QList<QString> addresses = m_vykIPList;
    for (const QString& vykIp : addresses)
        syncStateInRIS(vykIp);
    // Changed marks are announced before the completion signal, so a receiver of both has them
    // first. With no change only the completion goes out.
    const NodeDataList marked = changedMarks(marks);
    if (!marked.isEmpty())
        emit signalRisMarksChanged(marked);
    emit signalUpdateRISForSyncProcessingCompleted();
}

void CRisManager::syncStateInRIS(QString vykIp)
{
    runOnProcessor(vykIp, [this](const QString& address, CRISAdapter& adapter, CRISInterface& risInterface) {
        syncStep(address, adapter, risInterface);
    }, true);
}

void CRisManager::syncStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    // The same gate as for stage publication; without a node from it the step ends and the state
    // is not written.
    const NodeDataPtr node = nodeReadyForStaging(vykIp, adapter, risInterface);
    if (!node)
        return;

    const QString text = CNodeData::convertNodeStateToString(node->m_state);
    KYT_LOG_INFO(QStringLiteral("Node state = %1").arg(text));
    const RetCode messageCode = RetCode(getMessageIDForIP(vykIp));
    KYT_LOG_INFO(QStringLiteral("Message id = %1").arg(int(messageCode)));
    if (risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), text) != RC_OK) {
        adapter.logStepFailure(QStringLiteral("Failed to update DYVKYT Settings state to %1").arg(text));
        markForRecovery(vykIp);
        return;
    }
    // The state goes into the server settings in one write with its message (putMessageID); a
    // message Settings refused is owed with it.
    const bool messageTaken = messageWritten(risInterface, messageCode, {messageCode}, {}, {});
    // The copy is made even when the message was refused, so the state reaches the server settings
    // now and only the message is still owed.
    const CRISInterface::StateCopy copied = risInterface.syncDYVToolstoOS();
    if (!serverSettingsSettled(copied)) {
        tellUnsettled(adapter, copied, QStringLiteral("Failed to sync DYVKYT Settings to DYVE Server Settings"));
        markForRecovery(vykIp);
        return;
    }
    printUserMessage(QStringLiteral("Stage operation success"), true, true, MSG_INFO);
    // This step writes no deploy results, hence the fixed true. With the message taken the node is
    // in sync; without it owedAfter returns the recovery mark and the state is published again.
    noteServerSettingsSettled(vykIp, copied, owedAfter(vykIp, text, true, messageTaken));
}
