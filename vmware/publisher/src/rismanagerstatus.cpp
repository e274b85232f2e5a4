// Processor status codes of node states, their return codes and result words, the message
// identifiers written into the Settings namespace and the deploy results copied into a
// SystemInventory document.
#include "rismanager.h"

#include "constants.h"
#include "dyvtoolssysteminventoryns.h"
#include "log.h"
#include "risinterface.h"

namespace {

// Translates node states into what the processor's pages and the publication steps use: status
// codes, return codes, result words and message objects. A state is looked up in
// kStatusCodeOfState; the code then becomes either the return code a step branches on or the
// NodeStatus word of the inventory. Messages go through putMessageID, which writes MessageID and
// then the additional objects into Settings. It chooses the codes to append by m_lastStatus, so
// that word must be set before the call. setMessageID and setAdditionalMessageID also copy
// Settings to the server settings, while messageWritten leaves the copy to its caller.
constexpr int kFirstMappedState = 6;

// Status code of the node states 6 to 31, indexed by state minus 6.
const int kStatusCodeOfState[] = {
    104,                          // 6 Staged
    CRisManager::kNoStatusCode,   // 7
    CRisManager::kNoStatusCode,   // 8
    0,                            // 9 installed (engine result 0)
    1,                            // 10 installed, reboot pending (engine result 1)
    3,                            // 11 up to date (engine result 3)
    255,                          // 12 install failed (engine result -1)
    254,                          // 13 install failed (engine result -2)
    253,                          // 14 install failed (engine result -3)
    252,                          // 15 install failed (engine result -4)
    CRisManager::kNoStatusCode,   // 16
    CRisManager::kNoStatusCode,   // 17
    106,                          // 18 Activated
    CRisManager::kNoStatusCode,   // 19
    CRisManager::kNoStatusCode,   // 20
    102,                          // 21 StageFailed
    103,                          // 22 Installing
    101,                          // 23 Staging
    105,                          // 24 Activating
    110,                          // 25 ActivateFailed
    CRisManager::kNoStatusCode,   // 26 force flag read
    CRisManager::kNoStatusCode,   // 27 force flag unreadable
    CRisManager::kNoStatusCode,   // 28 processor firmware too old
    107,                          // 29 Scheduled
    108,                          // 30 ScheduleDelayed
    109,                          // 31 ScheduleFailed
};
constexpr int kMappedStates = int(sizeof(kStatusCodeOfState) / sizeof(kStatusCodeOfState[0]));
// Guards only the number of entries: 6 + 26 - 1 = 31 is the last state covered. A row added or
// dropped stops the build, but two rows swapped would still compile, so the order needs care.
static_assert(kMappedStates == 26, "one entry per state 6 to 31");

// Compares whole words without regard to case: "stagefailed" matches "StageFailed", while "Staged"
// does not.
bool equalsAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

// State 29 gives index 23 and so code 107. State 5 gives index -1 and state 32 gives index 26;
// both lie outside the table and yield kNoStatusCode, as do the gaps inside it.
int CRisManager::convertRISNodeStatusToCode(CNodeData::nodeStatus state) const
{
    KYT_LOG_DEBUG(QStringLiteral("In CRisManager::convertRISNodeStatusToCode():%1")
                      .arg(m_startTime.toString(QStringLiteral("H:m:s"))));
    const int index = int(state) - kFirstMappedState;
    if (index < 0 || index >= kMappedStates)
        return kNoStatusCode;
    return kStatusCodeOfState[index];
}

bool CRisManager::hasProcessorStatusCode(CNodeData::nodeStatus state)
{
    const int index = int(state) - kFirstMappedState;
    // The range tests stand first so that the table is never read outside its bounds. A state
    // inside the range can still have no code: state 7 has index 1, which holds kNoStatusCode.
    return index >= 0 && index < kMappedStates && kStatusCodeOfState[index] != kNoStatusCode;
}

RetCode CRisManager::validateCommandResponse(int statusCode) const
{
    KYT_LOG_DEBUG(QStringLiteral("In CRisManager::validateCommandResponse() with status %1").arg(statusCode));
    // kNoStatusCode is none of the table's codes: it falls to "any other", 1.
    return convertNodeStatusCode(statusCode);
}

// Where several nodes share the address, the last one decides: with states 23 and 6 the codes are
// 101 and 104, and the result comes from 104. An address without nodes gives RC_FAILURE.
int CRisManager::getNodeStatus(const QString& vykIp) const
{
    int result = RC_FAILURE;
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        const int statusCode = convertRISNodeStatusToCode(node->m_state);
        // Only a warning: the missing code is still converted below and can become the result.
        if (statusCode == kNoStatusCode)
            KYT_LOG_WARN(QStringLiteral("Node %1 of Vyk %2 is in state %3, which has no processor status code")
                             .arg(node->m_nodeId, vykIp)
                             .arg(int(node->m_state)));
        result = validateCommandResponse(statusCode);
    }
    return result;
}

QString CRisManager::convertRISNodeStatusToQString(int engineCode) const
{
    KYT_LOG_DEBUG(QStringLiteral("In CRisManager::convertRISNodeStatusToQString():%1")
                      .arg(m_startTime.toString(QStringLiteral("H:m:s"))));
    switch (engineCode) {
    case 0: return QStringLiteral("Success");
    case 1: return QStringLiteral("SuccessRebootRequired");
    case 3: return QStringLiteral("UptoDate");
    // Both forms of an engine result are accepted, the signed one and the unsigned byte the status
    // table holds: -1 and 255 are the same eight bits. Stage and schedule codes such as 102 are no
    // engine results and end as "Unknown".
    case 255: case -1: return QStringLiteral("GeneralFailure");
    case 254: case -2: return QStringLiteral("BadParameter");
    case 253: case -3: return QStringLiteral("FailedToRunComponent");
    case 252: case -4: return QStringLiteral("FailedToLaunchJyr");
    default: return QStringLiteral("Unknown");
    }
}

// Reports failure only in the log. A caller that must know whether the message was taken uses
// messageWritten and makes the copy itself. When putMessageID returns false no copy is made. The
// reference parameter demands a variable from the caller, but its value is not changed here.
void CRisManager::setMessageID(CRISInterface risInterface, RetCode& messageId, QList<RetCode> additionalIds,
                               QStringList messageArgs, QList<QStringList> additionalArgs,
                               const QString& engineMessageId)
{
    if (!putMessageID(risInterface, messageId, additionalIds, messageArgs, additionalArgs, engineMessageId))
        return;
    // A page naming another order is left off, not failed: its WARN was logged once.
    if (!serverSettingsSettled(risInterface.syncDYVToolstoOS()))
        KYT_LOG_INFO(QStringLiteral("Failed to sync data from KYT namespace to Ts namespace"));
}

// Writes MessageID first, then the additional objects. False means that MessageID was not written,
// either because the code has no identifier or because Settings refused it; in both cases the
// additional objects are not touched.
bool CRisManager::putMessageID(CRISInterface& risInterface, RetCode messageId, QList<RetCode> additionalIds,
                               const QStringList& messageArgs, QList<QStringList> additionalArgs,
                               const QString& engineMessageId)
{
    const QString text = convertRetCodeToMessageID(messageId);
    KYT_LOG_DEBUG(QStringLiteral("messageID=%1").arg(text));
    KYT_LOG_INFO(QStringLiteral("AdditionalMessageID count=%1").arg(additionalIds.size()));
    if (text.isEmpty())
        return false;
    if (risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), text) != RC_OK)
        return false;

    // Argument list i belongs to code i: a code appended here takes its arguments at its own
    // index, however many lists the caller gave.
    const auto appendCode = [&](RetCode code, const QStringList& args) {
        // Pads with empty lists. With two codes and no lists, two empty ones are added, so the new
        // code and its arguments both land at index 2.
        while (additionalArgs.size() < additionalIds.size())
            additionalArgs.append(QStringList());
        // Drops surplus lists. With no codes and one list, that list is removed; otherwise the new
        // code at index 0 would show arguments that are not its own.
        while (additionalArgs.size() > additionalIds.size())
            additionalArgs.removeLast();
        additionalIds.append(code);
        additionalArgs.append(args);
    };
    // For a failed request the message itself comes before the dependency code. InstallFailed with
    // failed dependencies and no codes from the caller gives the message at index 0 and the
    // dependency code at index 1.
    const bool failedRequest = equalsAny(m_lastStatus, {"StageFailed", "InstallFailed"});
    if (failedRequest)
        appendCode(messageId, messageArgs);
    // The word is tested first, so the inventory page is read only for these four states.
    // StageFailed is not among them: the stage step passes the dependency code itself, with the
    // component file names as arguments.
    if (equalsAny(m_lastStatus, {"Activated", "InstallFailed", "InstalledPendingReboot", "ActivateFailed"})
        && hasFailedDependencies(risInterface))
        appendCode(RC_FAILED_DEPENDENCY_COMPONENT, QStringList());
    // Here the message comes last. The dependency branch has just added a list of its own, so
    // Activated with failed dependencies and nothing from the caller gives the dependency code and
    // then the message. Without any lists the message is not repeated.
    if (!failedRequest && !additionalArgs.isEmpty())
        appendCode(messageId, messageArgs);
    // With neither codes nor an engine message the additional objects are not written at all, and
    // Settings keeps the ones it has.
    if (!additionalIds.isEmpty() || !engineMessageId.isEmpty()) {
        const QList<QSharedPointer<CHIntent>> objects =
            getAdditionalMessageIdsPtr(additionalIds, additionalArgs, engineMessageId);
        const int written = risInterface.setHIntentList(DYVTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"),
                                                        objects);
        KYT_LOG_INFO(QStringLiteral("RetCode for messageArgs for additional message id is %1")
                         .arg(convertRetCodeToMessageID(RetCode(written))));
    }
    // A refused list of additional objects shows only in the log line above; the result speaks for
    // MessageID alone.
    return true;
}

// A code without an identifier counts as written, because there is nothing to write and nothing to
// owe; otherwise such a node would be marked for recovery again and again. False therefore means
// that Settings refused an existing identifier.
bool CRisManager::messageWritten(CRISInterface& risInterface, RetCode messageId, const QList<RetCode>& additionalIds,
                                 const QStringList& messageArgs, const QList<QStringList>& additionalArgs)
{
    return putMessageID(risInterface, messageId, additionalIds, messageArgs, additionalArgs, QString())
           || convertRetCodeToMessageID(messageId).isEmpty();
}

// Decides the sync state but does not store it: the caller hands the result to
// noteServerSettingsSettled. Both flags must be true for RIS_IN_SYNC, and each missing part is
// logged on its own.
CNodeData::RISSyncStatus CRisManager::owedAfter(const QString& vykIp, const QString& statusText, bool resultsShown,
                                                bool messageTaken)
{
    if (!resultsShown)
        KYT_LOG_ERROR(QStringLiteral("The deploy results of the node of Vyk %1 are not on the processor; they are "
                                     "published again")
                          .arg(vykIp));
    if (!messageTaken)
        KYT_LOG_ERROR(QStringLiteral("The message of state %1 of the node of Vyk %2 was not written into Settings; the "
                                     "state is published again with it")
                          .arg(statusText, vykIp));
    if (resultsShown && messageTaken)
        return CNodeData::RIS_IN_SYNC;
    KYT_LOG_INFO(QStringLiteral("Node with Vyk IP %1 is marked for recovery").arg(vykIp));
    return CNodeData::RIS_MARKED_FOR_RECOVERY;
}

QList<QSharedPointer<CHIntent>> CRisManager::getAdditionalMessageIdsPtr(QList<RetCode>& codes,
                                                                        QList<QStringList> argLists,
                                                                        const QString& engineMessageId)
{
    // Always ten objects: the processor's schema holds a fixed array.
    QList<QSharedPointer<CHIntent>> result;
    int count = 10;
    if (!engineMessageId.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("JYRadditionalMessageID = %1").arg(engineMessageId));
        QSharedPointer<CHIntent> first(new CHIntent());
        first->amm(QStringLiteral("MessageID"), engineMessageId);
        result.append(first);
        // The engine message takes one of the ten places, so nine remain for codes. Given ten
        // codes beside it, those at index 0 to 8 are written and the last is left out.
        count = 9;
    }
    for (int i = 0; i < count; ++i) {
        QString identifier = QStringLiteral("");
        QStringList arguments;
        if (i < codes.size()) {
            identifier = convertRetCodeToMessageID(codes.at(i));
            // Arguments follow the index of the code, not the position of the object: behind an
            // engine message, code 0 and list 0 both go into the second object.
            if (i < argLists.size())
                arguments = argLists.at(i);
        }
        KYT_LOG_DEBUG(QStringLiteral("additionalMessageID = %1").arg(identifier));
        QSharedPointer<CHIntent> entry(new CHIntent());
        entry->amm(QStringLiteral("MessageID"), identifier.isNull() ? QStringLiteral("") : identifier);
        // MessageArgs is left out of an object that has no arguments.
        if (!arguments.isEmpty())
            entry->amm(QStringLiteral("MessageArgs"), arguments);
        result.append(entry);
    }
    return result;
}

// Sends the codes without arguments. The copy to the server settings is made whatever the write
// returned, and an empty list of codes still writes ten objects, all without a code.
void CRisManager::setAdditionalMessageID(CRISInterface risInterface, QList<RetCode> codes)
{
    const QList<QSharedPointer<CHIntent>> objects = getAdditionalMessageIdsPtr(codes, {}, QString());
    (void)risInterface.setHIntentList(DYVTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"), objects);
    if (!serverSettingsSettled(risInterface.syncDYVToolstoOS()))
        KYT_LOG_INFO(QStringLiteral("Failed to sync data from KYT namespace to Ts namespace"));
}

bool CRisManager::hasFailedDependencies(CRISInterface& risInterface)
{
    const QString member = QStringLiteral("HasFailedDependencies");
    CDYVToolsSystemInventoryNS inventory;
    // The page is believed only if the read succeeded and the member is a Bool. A missing member
    // or one of another type falls through to the node's own flag instead of counting as false.
    if (risInterface.getDYVToolsSystemInventoryNS(inventory) == RC_OK && inventory.type(member) == QMetaType::Bool) {
        bool ok = false;
        const bool failed = inventory.gb(member, ok);
        if (ok)
            return failed;
    }
    // A page that does not hold the results yet (its write failed, or they are still owed) must
    // not cost the message its failed dependencies: the page is written from the node's own.
    const NodeDataPtr node = m_stepVykIp.isEmpty() ? NodeDataPtr() : getNodeData(m_stepVykIp);
    // Without a current step address, or without a node there, the answer is false.
    return node && node->m_hasFailedDependency;
}

// Fills the document in memory only; nothing is sent to the processor here. The stage step reads
// FailedDependencyComponents back out of it for its message arguments. An address without nodes
// leaves the document as it was passed in.
void CRisManager::getInventoryResultsData(const QString& vykIp, CDYVToolsSystemInventoryNS& inventory)
{
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        inventory.amm(QStringLiteral("HasOmittedComponents"), node->m_hasOmittedComponents);
        // Read back from this page when the outcome's messages are published.
        inventory.amm(QStringLiteral("HasFailedDependencies"), node->m_hasFailedDependency);
        inventory.amm(QStringLiteral("RebootRequiredAfterDeploy"),
                      node->m_rebootRequired.isNull() ? QStringLiteral("") : node->m_rebootRequired);
        // State 12 goes through code 255 to "GeneralFailure" and state 9 through 0 to "Success".
        // StageFailed, state 21, has code 102 and so shows "Unknown".
        inventory.amm(QStringLiteral("NodeStatus"),
                      convertRISNodeStatusToQString(convertRISNodeStatusToCode(node->m_state)));
        inventory.amm(QStringLiteral("ComponentCount"), node->m_componentCount);
        inventory.amm(QStringLiteral("ComponentInventory"), node->m_deployedComponents, false);
        inventory.amm(QStringLiteral("FailedDependencyComponents"), node->m_failedDependencies, false);
        inventory.amm(QStringLiteral("FirmwareComponentCount"), node->m_firmwareCompCount);
        inventory.amm(QStringLiteral("SoftwareAndDriverComponentCount"), node->m_softwareCompCount);
    }
}
