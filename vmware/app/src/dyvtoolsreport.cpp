/*
 * Builds a report tree about the managed nodes: one entry per node with its status and, once
 * installing has got far enough, its deploy results, plus a summary of the appliance, the vCenter
 * server and the node states. initializeReportContent() starts a fresh tree, readResults() fills
 * it, and getStatus() or createResponse() hands it on. The per-node readers pass results through
 * members rather than return values: readStatusFields() sets the state text that readResults()
 * counts and that getUserActionNeededFromState() uses to pick its advice. Advice for failures is
 * looked up by message ID in a JSON catalog on disk.
 */
#include "dyvtoolsreport.h"

#include <QDateTime>
#include <QDir>
#include <QList>
#include <QStringList>

#include "constants.h"
#include "global.h"
#include "jobmanager.h"
#include "log.h"
#include "nodemanager.h"
#include "programpaths.h"
#include "rismanager.h"
#include "retcode.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"

namespace {
// Stands in for each appliance or vCenter value when its status query returns non-zero.
const QString kUnknown = QStringLiteral("Unknown");
const QString kUserActionUnknown = QStringLiteral("User Action is Unknown");
// Appended to whichever time is in force, the delayed one if there is one, otherwise the scheduled
// one.
const QString kWindow = QStringLiteral("%1(+15 minutes window to execute the schedule)");
// The poll interval the report names, in minutes.
const int kPollingIntervalMinutes = 5;

// Accepts a time with or without milliseconds. Empty text fails both parses, so a time that was
// never filled in counts as invalid.
bool isValidTime(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs).isValid() || QDateTime::fromString(text, Qt::ISODate).isValid();
}
} // namespace

// The root exists from construction on, so getStatus() returns an empty tree rather than a null
// pointer before the first run.
CDYVToolsReport::CDYVToolsReport(const CCommandContext& context)
    : m_context(context),
      m_reportRoot(new CHIntent(QStringLiteral("nodereport")))
{
}

CDYVToolsReport::~CDYVToolsReport() = default;

void CDYVToolsReport::initializeReportContent()
{
    // A new root replaces the old one instead of being emptied, so a caller still holding the tree
    // from getStatus() does not see the next run written into it.
    m_reportRoot = HSharedPtr(new CHIntent(QStringLiteral("nodereport")));
    m_summaryPart.reset();
    m_statusPart.reset();
    m_deployPart.reset();
    m_stateText.clear();
}

// Hands out the root itself, not a copy. It has no content until readResults() has run.
HSharedPtr CDYVToolsReport::getStatus() const
{
    return m_reportRoot;
}

// m_statusPart and m_deployPart serve as scratch space for the current node. The readers put a new
// object in them on each call, so filling in one node does not overwrite the record placed in an
// earlier entry.
void CDYVToolsReport::readResults()
{
    QStringList ids;
    NodeDataList nodes;
    m_context.nodeManager->getNodeDataList(ids, nodes);

    // Deploy results are reported only from these states. A node in StageFailed, for example, gets
    // a STATUSREPORT but no DEPLOYREPORT.
    static const QStringList deployStates = {QStringLiteral("InstallFailed"), QStringLiteral("InstalledPendingReboot"),
                                             QStringLiteral("Activating"), QStringLiteral("Activated"),
                                             QStringLiteral("ActivateFailed")};
    QHash<QString, int> stateCounts;
    HIntentList entries;
    for (const NodeDataPtr& node : qAsConst(nodes)) {
        // Has to come first in the loop: it sets m_stateText, which the count and the deploy check
        // below depend on.
        readStatusFields(node.data());
        // A state seen for the first time starts at 0 in the hash, so its first node makes it 1.
        stateCounts[m_stateText] += 1;
        const bool withDeploy = deployStates.contains(m_stateText);
        if (withDeploy)
            readDeployResults(node.data());
        HSharedPtr entry(new CHIntent(QStringLiteral("nodereportentry")));
        entry->amm(QStringLiteral("STATUSREPORT"), m_statusPart, true);
        // The check is repeated because m_deployPart may still hold the previous node's results
        // when this node has none of its own.
        if (withDeploy)
            entry->amm(QStringLiteral("DEPLOYREPORT"), m_deployPart, true);
        entries.append(entry);
    }
    // Runs after the loop because it needs the finished counts. Two Activated nodes and one
    // Pending node give "3 number of nodes, 2 Activated, 1 Pending".
    readStatusSummary(nodes.size(), stateCounts);
    m_reportRoot->amm(QStringLiteral("statussummary"), m_summaryPart, true);
    m_reportRoot->amm(QStringLiteral("nodecount"), entries.size());
    m_reportRoot->amm(QStringLiteral("nodereportlist"), entries, true);
}

// The response must already point to an object, since it is dereferenced without a null check.
void CDYVToolsReport::createResponse(HSharedPtr& response)
{
    response->amm(QStringLiteral("nodereport"), m_reportRoot, true);
}

// Leaves its results in m_statusPart and m_stateText. The node pointer must not be null.
void CDYVToolsReport::readStatusFields(CNodeData* node)
{
    // The node manager's copies carry the node's fields, not its record members.
    m_statusPart = HSharedPtr(new CHIntent(QStringLiteral("STATUSREPORT")));
    m_stateText = CNodeData::convertNodeStateToString(node->m_state);
    // Replaces a null text with an empty one. An empty state matches none of the known states, so
    // such a node gets no deploy results and an empty user action.
    if (m_stateText.isNull())
        m_stateText = QStringLiteral("");

    m_statusPart->amm(QStringLiteral("Host Header"),
                      QStringLiteral("%1 : %2").arg(QStringLiteral("Host ID"), node->m_nodeId));
    KYT_LOG_INFO(QStringLiteral("State = %1 Update Manager = %2").arg(m_stateText, QString()));
    m_statusPart->amm(QStringLiteral("Force Deploy"), node->m_forceFlag);
    const QString qomId = node->m_qomId;
    // "NA" in any letter case is reported as it stands, not turned into a path. Otherwise an ID
    // such as ab12 becomes <engine temp dir>/stagingdirectory/ab12.
    const QString stagingDirectory = qomId.compare(QLatin1String("NA"), Qt::CaseInsensitive) == 0
                                         ? qomId
                                         : CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory"))
                                               + QLatin1Char('/') + qomId;
    m_statusPart->amm(QStringLiteral("Staging Directory"), stagingDirectory);
    m_statusPart->amm(QStringLiteral("Deploy Status"), m_stateText);
    m_statusPart->amm(QStringLiteral("Baseline URI"), node->m_qomUri);
    m_statusPart->amm(QStringLiteral("Baseline Version"), node->m_qomVersion);

    if (node->m_scheduledNode) {
        // The remaining minutes are measured against the appliance's time, not this host's clock,
        // and the same value is shown in the report, so the two figures agree.
        const QString now = m_context.tessura->getTessuraDateTime(node->m_applianceIp, false);
        const QString scheduled = node->m_scheduleDateTime;
        const QString delayed = node->m_scheduleDelayedDateTime;
        // A delayed time supersedes the original one for the countdown, although the report still
        // shows both.
        const QString due = delayed.isEmpty() ? scheduled : delayed;
        if (delayed.isEmpty()) {
            m_statusPart->amm(QStringLiteral("Scheduled Time in UTC"), kWindow.arg(scheduled));
        } else {
            m_statusPart->amm(QStringLiteral("Scheduled Time in UTC"), scheduled);
            m_statusPart->amm(QStringLiteral("Schedule Delayed Time in UTC"), kWindow.arg(delayed));
        }
        QString status = node->m_scheduleStatus;
        if (status.compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0) {
            // Without both times the minutes would read 0 and the text would claim the time has
            // come: the status then stays as it is.
            if (!isValidTime(due) || !isValidTime(now)) {
                KYT_LOG_WARN(QStringLiteral("Schedule time [%1] or appliance time [%2] of node %3 is not a valid time")
                                 .arg(due, now, node->m_nodeId));
            } else {
                // The sign picks the wording: 12 gives "12 minutes remaining", while -3 is negated
                // to give "3 minutes have passed". Exactly 0 counts as passed.
                const int minutes = CJobManager::minutesRemainingForSchedule(due, now);
                if (minutes > 0)
                    status = QStringLiteral("%1 (%2 minutes remaining until deployment)").arg(status).arg(minutes);
                else
                    status = QStringLiteral("%1 (%2 minutes have passed since the scheduled time, schedule will be "
                                            "executed in next polling interval)")
                                 .arg(status)
                                 .arg(-minutes);
            }
        } else if (status.compare(QLatin1String("Missed"), Qt::CaseInsensitive) == 0) {
            status = QStringLiteral("%1 (More than 15 minutes have passed since the scheduled time, schedule could "
                                    "not be honored)")
                         .arg(status);
        }
        m_statusPart->amm(QStringLiteral("Current Tessura Time in UTC"), now);
        m_statusPart->amm(QStringLiteral("Scheduled Status"), status);
    }

    // A node that already ran an order and whose processor stopped answering, or whose next
    // order waits for its force flag, holds the run's own message: both are shown, the
    // processor's first.
    const RetCode heldBy = node->m_messageId;
    // Pending is excluded because such a node has no earlier run to report: its own message is
    // shown, and getUserActionNeededFromState() looks up the remedy for it.
    const bool runHeld = (heldBy == RC_VYK_NOT_REACHABLE || heldBy == RC_FORCE_FLAG_UNREAD)
                         && m_stateText != QLatin1String("Pending");
    const RetCode shownCode = runHeld ? node->m_runMessageId : node->m_messageId;
    const int messageCode = int(shownCode);
    QString messageId = convertRetCodeToMessageID(shownCode);
    QStringList additional;
    for (RetCode code : qAsConst(node->m_additionalMessageIds))
        additional.append(convertRetCodeToMessageID(code));
    // An empty ID is only logged here. It may still be replaced by the engine's message below, and
    // getUserActionNeededFromState() copes with an empty one in the failed states.
    if (messageId.isEmpty())
        KYT_LOG_WARN(QStringLiteral("Message code is empty for message ID = %1").arg(messageCode));
    const QString engineMessage = node->m_engineErrorCode;
    if (!engineMessage.isEmpty()) {
        // The fifth dot-separated piece carries the message ID. "a.b.c.d.Timeout" replaces
        // messageId with "Timeout", while a text with fewer than five pieces, an empty fifth piece
        // or "Success" there leaves messageId unchanged.
        const QStringList parts = engineMessage.split(QLatin1Char('.'));
        if (parts.size() < 5) {
            KYT_LOG_INFO(QStringLiteral("Additional message ID is = %1").arg(engineMessage));
        } else if (!parts.at(4).isEmpty() && parts.at(4) != QLatin1String("Success")) {
            KYT_LOG_INFO(QStringLiteral("Additional message ID = %1").arg(engineMessage));
            messageId = parts.at(4);
        }
    }
    QString userAction;
    // A non-zero result means the catalog has no entry for the message, and the field is then left
    // out of the report.
    if (getUserActionNeededFromState(userAction, messageId, additional) == 0) {
        QString unreachable;
        // For a held run, the remedy for the holding message goes in front of the one for the
        // run's own message. If the latter is empty it stands alone, without a trailing space.
        if (runHeld && getResolutionForMessageID(convertRetCodeToMessageID(heldBy), unreachable) == 0)
            userAction = userAction.isEmpty() ? unreachable : unreachable + QLatin1Char(' ') + userAction;
        m_statusPart->amm(QStringLiteral("User Action Needed"), userAction);
    }
}

// Reads only the node's own fields and not m_stateText, which is what lets readInventoryReport()
// call it without readStatusFields() having run.
void CDYVToolsReport::readDeployResults(CNodeData* node)
{
    m_deployPart = HSharedPtr(new CHIntent(QStringLiteral("DEPLOYREPORT")));
    const bool failedDependency = node->m_hasFailedDependency;
    m_deployPart->amm(QStringLiteral("HasFailedDependencies"), failedDependency ? QStringLiteral("Yes") : QStringLiteral("No"));
    m_deployPart->amm(QStringLiteral("HasOmittedComponents"),
                      node->m_hasOmittedComponents ? QStringLiteral("Yes")
                                                                                  : QStringLiteral("No"));
    const QString status = node->m_nodeStatusText;
    KYT_LOG_INFO(QStringLiteral("Node Status is %1").arg(status));
    m_deployPart->amm(QStringLiteral("NodeStatus"), status);
    const int count = node->m_componentCount;
    m_deployPart->amm(QStringLiteral("ComponentCount"), count);
    // The inventory member is absent, not empty, when the count is zero; the failed dependency
    // list below is likewise present only when the flag is set. Readers of the report must allow
    // for both.
    if (count > 0)
        m_deployPart->amm(QStringLiteral("ComponentInventory"), node->m_deployedComponents,
                          true);
    if (failedDependency)
        m_deployPart->amm(QStringLiteral("FailedDependencyComponents"),
                          node->m_failedDependencies, true);
    m_deployPart->amm(QStringLiteral("RebootRequiredAfterDeploy"), node->m_rebootRequired.isNull() ? QStringLiteral("")
                                                                                                 : node->m_rebootRequired);
    m_deployPart->amm(QStringLiteral("SoftwareAndDriverComponentCount"), node->m_softwareCompCount);
    m_deployPart->amm(QStringLiteral("FirmwareComponentCount"), node->m_firmwareCompCount);
}

// Also replaces m_deployPart as a side effect. The returned object is not refilled by later calls,
// as each one creates its own.
HSharedPtr CDYVToolsReport::readInventoryReport(CNodeData* node)
{
    readDeployResults(node);
    return m_deployPart;
}

void CDYVToolsReport::readStatusSummary(int nodeCount, QHash<QString, int>& stateCounts)
{
    m_summaryPart = HSharedPtr(new CHIntent(QStringLiteral("statussummary")));
    QString address;
    QString status;
    // Zero means success for both status queries. A failure of one does not stop the other or the
    // rest of the summary.
    if (m_context.tessura->readTessuraStatus(address, status) == 0) {
        m_summaryPart->amm(QStringLiteral("Management Host"), QStringLiteral("Dyve Tessura"));
        // The appliance is only ever reached over HTTPS.
        m_summaryPart->amm(QStringLiteral("Management Host URL"), QStringLiteral("https://%1").arg(address));
        m_summaryPart->amm(QStringLiteral("Management Host Status"), status);
    } else {
        m_summaryPart->amm(QStringLiteral("Management Host"), kUnknown);
        m_summaryPart->amm(QStringLiteral("Management Host URL"), kUnknown);
        m_summaryPart->amm(QStringLiteral("Management Host Status"), kUnknown);
    }
    // The two strings are reused, so the appliance's values are dropped before the vCenter query.
    address.clear();
    status.clear();
    if (m_context.vcenter->readvCenterStatus(address, status) == 0) {
        m_summaryPart->amm(QStringLiteral("vCenter Server"), address);
        m_summaryPart->amm(QStringLiteral("vCenter Server Status"), status);
    } else {
        m_summaryPart->amm(QStringLiteral("vCenter Server"), kUnknown);
        m_summaryPart->amm(QStringLiteral("vCenter Server Status"), kUnknown);
    }
    m_summaryPart->amm(QStringLiteral("Mode of Operation"),
                       m_context.nodeManager->getAutoMode() ? QStringLiteral("autodeployreboot")
                                                                  : QStringLiteral("autodeploy"));
    m_summaryPart->amm(QStringLiteral("Polling Interval In Minutes"), kPollingIntervalMinutes);
    QString summary = QStringLiteral("%1 number of nodes").arg(nodeCount);
    // With no nodes the text is just "0 number of nodes".
    if (nodeCount > 0) {
        for (const QString& piece : createTypeList(stateCounts))
            summary += QStringLiteral(", ") + piece;
    }
    m_summaryPart->amm(QStringLiteral("Node Summary"), summary);
}

// Works from m_stateText, so readStatusFields() must have set it for the same node. The checks run
// from fixed texts to catalog lookups, and the return value is 0 except where a lookup reports a
// missing message.
int CDYVToolsReport::getUserActionNeededFromState(QString& userAction, QString messageId, QStringList additionalMessageIds)
{
    const QString& state = m_stateText;
    // A pending node whose processor does not answer, or whose order waits for its force flag,
    // asks something of the operator: its message's remedy is shown instead of the queue text.
    const bool messageAsksOperator = messageId.compare(QLatin1String("VykNotReachable"), Qt::CaseInsensitive) == 0
                                 || messageId.compare(QLatin1String("ForceFlagUnread"), Qt::CaseInsensitive) == 0;
    // Only the first additional message is considered, and an empty list counts as no failure.
    const bool firstAdditionalFails = !additionalMessageIds.isEmpty() && additionalMessageIds.first() != QLatin1String("Success");
    const bool autoMode = m_context.nodeManager->getAutoMode();

    // A Pending node whose message does ask something of the operator passes this check and
    // reaches the catalog lookup near the end.
    if (state == QLatin1String("Pending") && !messageAsksOperator) {
        userAction = QStringLiteral("Firmware deploy request is in queue, user needs to wait for the operation to complete");
        return 0;
    }
    // States whose advice depends on neither the message nor the mode. The table is built once, on
    // first use.
    static const QHash<QString, QString> fixed = {
        {QStringLiteral("Staging"), QStringLiteral("Staging is in progress and will take several minutes to complete")},
        {QStringLiteral("Staged"), QStringLiteral("Components required are staged")},
        {QStringLiteral("Installing"),
         QStringLiteral("Deploy is in progress, user needs to wait for the operation to complete")},
        {QStringLiteral("InstalledPendingReboot"),
         QStringLiteral("Set the mode to autodeployreboot or manualy reboot the system to activate the components")},
        {QStringLiteral("Activating"), QStringLiteral("None. Node is being rebooted. Node reboot detection may take 2-3 "
                                                      "polling intervals, which is around 15-20 minutes")},
        {QStringLiteral("Activated"),
         QStringLiteral("None. Activation is complete and node is updated with the current baseline")},
        {QStringLiteral("Uninitialized"),
         QStringLiteral("Server is set to \"Manage manually\" in the management host, deploy will not be performed "
                        "until a firmware update request is received.")},
    };
    const auto found = fixed.constFind(state);
    if (found != fixed.constEnd()) {
        userAction = found.value();
        return 0;
    }
    if (state == QLatin1String("Scheduled") || state == QLatin1String("ScheduleDelayed")) {
        // A failing additional message replaces the schedule text only when automatic mode is off.
        // In automatic mode the schedule text stands.
        if (!autoMode && firstAdditionalFails)
            return getResolutionForMessageID(additionalMessageIds.first(), userAction);
        userAction = state == QLatin1String("Scheduled")
                         ? QStringLiteral("Firmware deploy request is scheduled as per schedule date and time, deploy "
                                          "will be performed at scheduled time")
                         : QStringLiteral("Firmware deploy request is delayed and scheduled as per delayed schedule "
                                          "date and time, deploy will be performed at delayed schedule time");
        return 0;
    }
    // Here the additional message wins in either mode, with the node's own message as the
    // fallback.
    if (state == QLatin1String("ScheduleFailed"))
        return getResolutionForMessageID(firstAdditionalFails ? additionalMessageIds.first() : messageId, userAction);
    if (state == QLatin1String("StageFailed") || state == QLatin1String("InstallFailed")
        || state == QLatin1String("ActivateFailed") || state == QLatin1String("Pending")) {
        if (messageId.isEmpty()) {
            KYT_LOG_WARN(QStringLiteral("User action needed is set to unknown due to an empty message code"));
            userAction = kUserActionUnknown;
            return 0;
        }
        return getResolutionForMessageID(messageId, userAction);
    }
    // Reached by any state not handled above, including an empty one. The field is then shown with
    // no text.
    userAction = QStringLiteral("");
    return 0;
}

// The environment variable replaces the whole directory part, and only the file name of
// REGISTRY_EN is kept. If REGISTRY_EN were schema/en.json, an override of /tmp/s would give
// /tmp/s/en.json. An empty variable counts as unset.
QString CDYVToolsReport::registryFilePath()
{
    const QString overridden = qEnvironmentVariable("KYTESXI_SCHEMA_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden + QLatin1Char('/') + QFileInfo(REGISTRY_EN).fileName());
    return QDir::cleanPath(CProgramPaths::applicationDirPath() + QLatin1Char('/') + REGISTRY_EN);
}

// Reads and parses the catalog on every call, so a changed file takes effect at the next lookup.
// An unreadable or unparsable catalog gives the unknown text with 0, and only a catalog without
// the message returns 1.
int CDYVToolsReport::getResolutionForMessageID(QString messageId, QString& resolution)
{
    const QString path = registryFilePath();
    QString content;
    if (!CGlobal::readFromFile(content, path)) {
        KYT_LOG_WARN(QStringLiteral("Reading Contents from file %1 failed").arg(path));
        resolution = kUserActionUnknown;
        return 0;
    }
    bool ok = false;
    const HSharedPtr registry = CHIntent::toHIntentFromJson(content, ok);
    if (!ok || registry.isNull()) {
        KYT_LOG_WARN(QStringLiteral("Converting from JSON to CHIntent failed for Message Catalog File %1").arg(path));
        resolution = kUserActionUnknown;
        return 0;
    }
    // Membership is tested before each fetch, so a missing "Messages" section and a missing
    // message both end as a null entry, handled in one place below.
    const HSharedPtr messages = registry->hasMember(QStringLiteral("Messages"))
                                    ? registry->gh(QStringLiteral("Messages"), ok)
                                    : HSharedPtr();
    const HSharedPtr entry = messages && messages->hasMember(messageId) ? messages->gh(messageId, ok) : HSharedPtr();
    if (entry.isNull()) {
        KYT_LOG_WARN(QStringLiteral("File %1 does not contain %2 code").arg(path, messageId));
        resolution = kUserActionUnknown;
        return 1;
    }
    resolution = entry->gs(QStringLiteral("Resolution"), ok);
    return 0;
}

int CDYVToolsReport::convertRISNodeStatusToCode(CNodeData::nodeStatus state)
{
    return CRisManager::getInstance()->convertRISNodeStatusToCode(state);
}

QString CDYVToolsReport::convertRISNodeStatusToQString(int engineCode)
{
    return CRisManager::getInstance()->convertRISNodeStatusToQString(engineCode);
}

// Turns counts of 2 for Staged and 1 for Activated into "1 Activated" and "2 Staged". States with
// a zero count are dropped.
QStringList CDYVToolsReport::createTypeList(const QHash<QString, int>& stateCounts)
{
    // Sorted by state text, so two reports over the same nodes read the same.
    QStringList states = stateCounts.keys();
    states.sort();
    QStringList pieces;
    for (const QString& state : qAsConst(states)) {
        const int count = stateCounts.value(state);
        if (count > 0)
            pieces.append(QStringLiteral("%1 %2").arg(count).arg(state));
    }
    return pieces;
}
