/*
 * Turns the XML files an update engine leaves on disk into one result record per node. A batch
 * starts in initialize, which builds failed results plus two indexes, one by node key and one by
 * host key. The combined report then gives nodes their component lists, the install details give
 * status and per-component versions, and the execution details add engine error codes. The order
 * matters: the first pass sets m_debranded, which picks the folder and file names of the second,
 * and fills m_deployedComponents, which the second matches and rewrites. The passes share this
 * state through members without a lock, so a batch and its clean-up belong on one thread.
 */
#include "dyvjyrfileprocessor.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

#include "constants.h"
#include "global.h"
#include "jobexecutorentry.h"
#include "log.h"

namespace {

const QString kNewEngineLogRoot = QStringLiteral("/var/log/jyr");
const QString kOlderEngineLogRoot = QStringLiteral("/var/dyv/log");
// The combined report and the execution details are found by wildcard, because part of their name
// varies; the install details have one fixed name inside each node's folder.
const QString kNewCombinedReport = QStringLiteral("JYR_Combined_Report*.xml");
const QString kOlderCombinedReport = QStringLiteral("DYVJYR_Combined_Report*.xml");
const QString kNewInstallDetails = QStringLiteral("JYR_InstallDetails.xml");
const QString kOlderInstallDetails = QStringLiteral("DYVJYR_InstallDetails.xml");
const QString kExecutionDetails = QStringLiteral("JYR_Execution_Details*.xml");
const QString kNotInstalled = QStringLiteral("NotInstalled");

// A section that holds one element or several of a kind reads as a list either way.
HIntentList listOf(const HSharedPtr& parent, const QString& name)
{
    // A null parent and an absent section both give an empty list, so callers can loop over the
    // outcome of a failed lookup without a check of their own.
    if (parent.isNull() || !parent->hasMember(name))
        return HIntentList();
    // This changes the parsed tree itself, not a copy, and has to come before the list is read:
    // without it a section with a single element would not be a list yet.
    parent->changeBasicToList(name);
    bool ok = false;
    return parent->ghl(name, ok);
}

// Null-tolerant read that drops the success flag. Callers therefore treat an empty text as "not
// given" and cannot tell an absent member from an empty one.
QString textOf(const HSharedPtr& object, const QString& name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(name, ok);
}

// The components of a section are shared by every result that names the host, and the
// install-details pass rewrites them per node: each result gets copies of its own.
QList<HSharedPtr> copiesOf(const HIntentList& components)
{
    QList<HSharedPtr> copies;
    copies.reserve(components.size());
    for (const HSharedPtr& component : components) {
        // Null entries are dropped, so the copy can be shorter than the source and positions in
        // the two lists need not agree.
        if (!component.isNull())
            copies.append(HSharedPtr(component->clone()));
    }
    return copies;
}

// Hands over the parsed objects without copying them, so later edits through the result act on the
// very objects of the report. That is only right when a single node takes them; copiesOf serves
// hosts that several nodes share.
QList<HSharedPtr> detached(const HIntentList& components)
{
    QList<HSharedPtr> objects;
    objects.reserve(components.size());
    for (const HSharedPtr& component : components) {
        if (component.isNull())
            continue;
        // Its parent in the report goes away with the report.
        component->setParent(nullptr);
        objects.append(component);
    }
    return objects;
}

} // namespace

// Both default roots go through CGlobal::rootPath here, once. Roots given later to setLogRoots
// replace these values and are stored as they are, with no prefix added.
CDYVJYRFileProcessor::CDYVJYRFileProcessor()
    : CThreadedComponent(QStringLiteral("JobReportProcessor"))
    , m_newEngineLogRoot(CGlobal::rootPath(kNewEngineLogRoot))
    , m_olderEngineLogRoot(CGlobal::rootPath(kOlderEngineLogRoot))
{
}

CDYVJYRFileProcessor::~CDYVJYRFileProcessor() = default;

// Give the folders without a closing slash: getDefaultDirectoryFilePath adds one, and
// pr_findExecutionDetails uses the newer root as it stands.
void CDYVJYRFileProcessor::setLogRoots(const QString& newEngineLogRoot, const QString& olderEngineLogRoot)
{
    m_newEngineLogRoot = newEngineLogRoot;
    m_olderEngineLogRoot = olderEngineLogRoot;
}

// The answer depends on m_debranded, which is false after initialize and is set by the
// combined-report pass. Asked before that pass, it names the older generation's folder whatever is
// on disk.
QString CDYVJYRFileProcessor::getDefaultDirectoryFilePath() const
{
    return (m_debranded ? m_newEngineLogRoot : m_olderEngineLogRoot) + QLatin1Char('/');
}

// The text is the time at which the processor was constructed, not the time of the call, so the
// trace lines of one processor all carry the same value. The format has no leading zeros: five
// past nine and three seconds reads "9:5:3".
QString CDYVJYRFileProcessor::pr_trace() const
{
    return m_startTime.toString(QStringLiteral("H:m:s"));
}

// ---- names that become paths ----

bool CDYVJYRFileProcessor::isSafeBaselineId(const QString& baselineId)
{
    // A slash is not in the allowed set, so the ID cannot add a folder level. Dots are allowed
    // inside a name, hence the separate tests: "8.0-U2" passes, while "." and "a..b" are refused.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return allowed.match(baselineId).hasMatch() && baselineId != QLatin1String(".")
           && !baselineId.contains(QLatin1String(".."));
}

bool CDYVJYRFileProcessor::isSafeNodeAddress(const QString& address)
{
    // The slash test has to come first, because a text that parses as an IP address is accepted
    // just below without passing the character set for host names.
    if (address.isEmpty() || address.contains(QLatin1Char('/')))
        return false;
    // Addresses are tried before host names since an IPv6 address holds colons, which the
    // host-name pattern does not allow.
    QHostAddress parsed;
    if (parsed.setAddress(address))
        return true;
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9.-]+$"));
    return hostName.match(address).hasMatch() && !address.contains(QLatin1String(".."))
           && address != QLatin1String(".");
}

QString CDYVJYRFileProcessor::hostKey(const QString& name)
{
    // Both the index built by initialize and the lookup in pr_resultsForHost go through this form,
    // so a change here changes both sides together. A name such as " Host01.Lab " becomes
    // "host01.lab".
    const QString trimmed = name.trimmed();
    QHostAddress address;
    if (address.setAddress(trimmed))
        return address.toString().toLower();
    return trimmed.toLower();
}

bool CDYVJYRFileProcessor::sameHost(const QString& left, const QString& right)
{
    // Two empty names would have equal keys, so the left one is tested first: an unnamed host
    // matches nothing, not even another unnamed host.
    return !left.trimmed().isEmpty() && hostKey(left) == hostKey(right);
}

bool CDYVJYRFileProcessor::parseBoolText(const QString& text, bool& ok)
{
    const QString value = text.trimmed();
    // ok is set up front and withdrawn only at the end, so a returned false means a real "false"
    // or "0" when ok is true and an unusable text, such as "yes", when it is not.
    ok = true;
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || value == QLatin1String("1"))
        return true;
    if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || value == QLatin1String("0"))
        return false;
    ok = false;
    return false;
}

// ---- return-code conversions ----

int CDYVJYRFileProcessor::parseNodeReturnCode(const QString& text, bool& ok)
{
    // Strictly decimal: an empty, garbled or partly numeric text is no return code at all,
    // never the 0 of success.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString value = text.trimmed();
    // ok stays false until the conversion succeeds, so the 0 returned for bad text must not be
    // read without it. "+3" gives 3, "0x0" fails the pattern, and a digit string too large for an
    // int passes the pattern but fails in toInt and also ends as 0 with ok false.
    ok = false;
    if (!decimal.match(value).hasMatch())
        return 0;
    const int code = value.toInt(&ok, 10);
    return ok ? code : 0;
}

// First step of every conversion below; the others switch on its outcome rather than on the raw
// number, so a new engine code is added here first. An unknown code is turned away before the
// switch, because the 0 that comes with it would otherwise count as success.
RetCode CDYVJYRFileProcessor::validateCommandResponse(int code, bool known)
{
    if (!known)
        return RC_FAILURE;
    switch (code) {
    case 0:
        return RC_ENGINE_SUCCESS;
    case 1:
        return RC_ENGINE_SUCCESS_REBOOT_REQUIRED;
    case 3:
        return RC_ENGINE_UP_TO_DATE;
    // Each negative code is paired with the value it takes as an unsigned 8-bit exit status: -1 is
    // 255, -2 is 254, -3 is 253 and -4 is 252. Both spellings must map to the same result.
    case -1:
    case 255:
        return RC_ENGINE_GENERAL_FAILURE;
    case -2:
    case 254:
        return RC_ENGINE_BAD_PARAMETER;
    case -3:
    case 253:
        return RC_COMPONENT_FAILED_TO_DEPLOY;
    case -4:
    case 252:
        return RC_ENGINE_FAILED_TO_LAUNCH;
    // Codes without a row, 2 for example, end as a failure and not as a success.
    default:
        return RC_FAILURE;
    }
}

// Reduces the engine outcome to success or failed deployment. Nothing to install counts as
// success: code 3 becomes RC_ENGINE_UP_TO_DATE and then RC_SUCCESS.
RetCode CDYVJYRFileProcessor::convertNodeReturnCodeMessageId(RetCode code)
{
    switch (code) {
    case RC_ENGINE_SUCCESS:
    case RC_ENGINE_SUCCESS_REBOOT_REQUIRED:
    case RC_ENGINE_UP_TO_DATE:
        return RC_SUCCESS;
    default:
        return RC_DYVJYR_DEPLOYMENT_FAILED;
    }
}

CNodeData::nodeStatus CDYVJYRFileProcessor::convertToNodeDataStatus(int code, bool known)
{
    switch (validateCommandResponse(code, known)) {
    case RC_ENGINE_SUCCESS:
        return CNodeData::NODE_INSTALL_SUCCESS;
    case RC_ENGINE_SUCCESS_REBOOT_REQUIRED:
        return CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    case RC_ENGINE_UP_TO_DATE:
        return CNodeData::NODE_INSTALL_UP_TO_DATE;
    case RC_ENGINE_BAD_PARAMETER:
        return CNodeData::NODE_INSTALL_BAD_PARAMETER;
    case RC_COMPONENT_FAILED_TO_DEPLOY:
        return CNodeData::NODE_INSTALL_COMPONENT_FAILED;
    case RC_ENGINE_FAILED_TO_LAUNCH:
        return CNodeData::NODE_INSTALL_LAUNCH_FAILED;
    // The engine's general failure and an unknown code share this state; only the status text
    // keeps them apart. Code 255 gives "GeneralFailure" and code 7 gives "Unknown", both with
    // NODE_INSTALL_GENERAL_FAILURE.
    default:
        return CNodeData::NODE_INSTALL_GENERAL_FAILURE;
    }
}

void CDYVJYRFileProcessor::convertToNodeDataStatusString(int code, QString& text, bool known)
{
    // Set before the switch so that the caller's text is overwritten in every case; the default
    // branch relies on it and leaves the text alone.
    text = QStringLiteral("Unknown");
    switch (validateCommandResponse(code, known)) {
    case RC_ENGINE_SUCCESS:
        text = QStringLiteral("Success");
        break;
    case RC_ENGINE_SUCCESS_REBOOT_REQUIRED:
        text = QStringLiteral("SuccessRebootRequired");
        break;
    case RC_ENGINE_UP_TO_DATE:
        text = QStringLiteral("UptoDate");
        break;
    case RC_ENGINE_GENERAL_FAILURE:
        text = QStringLiteral("GeneralFailure");
        break;
    case RC_ENGINE_BAD_PARAMETER:
        text = QStringLiteral("BadParameter");
        break;
    case RC_COMPONENT_FAILED_TO_DEPLOY:
        text = QStringLiteral("FailedToRunComponent");
        break;
    case RC_ENGINE_FAILED_TO_LAUNCH:
        text = QStringLiteral("FailedToLaunchJyr");
        break;
    default:
        break;
    }
}

// ---- batch set-up, hand-over and clean-up ----

void CDYVJYRFileProcessor::slotExecute(JobExecutorEntryPtr entry, QDateTime runStartedAt)
{
    KYT_LOG_INFO(QStringLiteral("Executing File Processor"));
    emit signalFinishedExec(processReports(entry, runStartedAt));
}

// The combined-report pass runs while the argument of the signal is evaluated, so watchers hear of
// it only once it is over. Its code goes to them alone and does not stop the batch. A null entry
// leaves no nodes, so the install-details pass returns true, the execution details are skipped and
// the result is an empty list.
NodeDataList CDYVJYRFileProcessor::processReports(const JobExecutorEntryPtr& entry, const QDateTime& runStartedAt)
{
    initialize(entry, runStartedAt);
    // The passes of one batch run back to back; whatever the combined report gave, every
    // node's install details are read.
    emit finishedCombinedRepProcessing(slotProcessDYVJYRData());
    if (!slotProcessInstallDetailsData()) {
        emit signalParseJYRExecDetailsXML();
        slotgetMessageIDFromJYRExecutionDetailsXML();
    }
    return pr_results();
}

void CDYVJYRFileProcessor::initialize(const JobExecutorEntryPtr& entry, const QDateTime& runStartedAt)
{
    if (!m_nodeHashByNodeId.isEmpty()) {
        KYT_LOG_WARN(QStringLiteral("Report processor: dropping %1 results of an earlier batch that was not cleaned up")
                         .arg(m_nodeHashByNodeId.size()));
    }
    // Everything is reset before the entry is looked at, so that even a null entry cannot report
    // nodes, unsafe marks or the engine generation of the previous batch.
    m_nodeHashByNodeId.clear();
    m_nodeKeysByHost.clear();
    m_order.clear();
    m_unsafeNodes.clear();
    m_debranded = false;
    m_jobMetaData = jobMetaData();
    if (entry.isNull())
        return;

    m_jobMetaData.baselineID = entry->m_qomId;
    m_jobMetaData.saveLocation = entry->m_stagingRoot;
    m_jobMetaData.forceFlag = entry->m_forceInstall;
    m_jobMetaData.installType = entry->m_installType;
    m_jobMetaData.runStartedAt = runStartedAt;

    // An unusable ID does not end the set-up: the results are still made, so that the batch can
    // report each node as failed. The nodes are marked in m_unsafeNodes further down instead.
    const bool baselineSafe = isSafeBaselineId(m_jobMetaData.baselineID);
    if (!baselineSafe) {
        KYT_LOG_ERROR(QStringLiteral("Report processor: baseline ID \"%1\" cannot name an engine folder; no report "
                                     "is read and every node of the entry is reported as failed")
                          .arg(m_jobMetaData.baselineID));
    }

    int position = 0;
    for (const CNodeData* source : entry->m_nodes) {
        // Null entries are counted although they get no result, so the position stays that of the
        // node in the entry.
        ++position;
        if (!source)
            continue;
        bool ok = false;
        NodeDataPtr result = NodeDataPtr::create();
        // The working field wins; the stored member "node_id" is the fallback when the field is
        // empty. The address below is chosen the same way.
        result->m_nodeId = source->m_nodeId.isEmpty() ? source->gs(QStringLiteral("node_id"), ok) : source->m_nodeId;
        result->m_nodeIp = source->m_nodeIp.isEmpty() ? source->gs(QStringLiteral("node_ip"), ok) : source->m_nodeIp;
        result->m_vykIp = source->m_vykIp;
        result->m_vcenterIp = source->m_vcenterIp;
        result->m_jobId = source->m_jobId;
        result->m_qomId = source->m_qomId;
        result->m_applianceIp = source->m_applianceIp;
        result->m_operationRequestor = source->m_operationRequestor;
        result->m_installType = m_jobMetaData.installType;
        result->m_forceFlag = m_jobMetaData.forceFlag;
        // The failed state is the starting point that the passes only replace on evidence, so a
        // node for which no file is read needs no further handling.
        result->m_state = CNodeData::NODE_INSTALL_GENERAL_FAILURE;
        result->m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
        result->m_rebootRequired = QStringLiteral("No");
        result->amm(QStringLiteral("node_id"), result->m_nodeId);
        result->amm(QStringLiteral("node_ip"), result->m_nodeIp);

        // A node without an ID still gets its own result.
        const QString key = result->m_nodeId.isEmpty() ? QStringLiteral("#%1").arg(position) : result->m_nodeId;
        // The key keeps its first place in m_order, so the node is reported once. Its old host
        // entry has to go because the two copies may differ in address: node A listed at h1 and
        // then at h2 must be found under h2 only. An ID-less third node has the key "#3".
        if (m_nodeHashByNodeId.contains(key)) {
            // The same node twice: the later copy replaces the earlier one.
            const QString earlierHost = hostKey(m_nodeHashByNodeId.value(key)->m_nodeIp);
            m_nodeKeysByHost[earlierHost].removeAll(key);
        } else {
            m_order.append(key);
        }
        m_nodeHashByNodeId.insert(key, result);
        // A host can carry several keys, so reports that name a host by address reach every node
        // that shares it.
        m_nodeKeysByHost[hostKey(result->m_nodeIp)].append(key);
        if (!baselineSafe) {
            m_unsafeNodes.insert(key);
        } else if (!isSafeNodeAddress(result->m_nodeIp)) {
            KYT_LOG_ERROR(QStringLiteral("Report processor: node %1 has the address \"%2\", which cannot name a "
                                         "report folder; it is reported as failed")
                              .arg(result->m_nodeId, result->m_nodeIp));
            m_unsafeNodes.insert(key);
        }
    }
}

NodeDataList CDYVJYRFileProcessor::pr_results() const
{
    // The list follows m_order because a QHash has no dependable order. It holds the same shared
    // records as the hash, not copies of them.
    NodeDataList results;
    results.reserve(m_order.size());
    for (const QString& key : m_order)
        results.append(m_nodeHashByNodeId.value(key));
    return results;
}

NodeDataList CDYVJYRFileProcessor::pr_resultsForHost(const QString& name) const
{
    NodeDataList matches;
    // Nodes without an address are indexed under the empty key; without this test a report element
    // that has no name would be applied to them.
    if (name.trimmed().isEmpty())
        return matches;
    for (const QString& key : m_nodeKeysByHost.value(hostKey(name)))
        matches.append(m_nodeHashByNodeId.value(key));
    return matches;
}

// Drops the references only; a receiver that still holds the results keeps them alive. m_debranded
// and m_jobMetaData stay as they are until the next initialize.
void CDYVJYRFileProcessor::slotFileProcessorCleanUp()
{
    KYT_LOG_INFO(QStringLiteral("Clearing the NodeDataList of size %1").arg(m_nodeHashByNodeId.size()));
    m_nodeHashByNodeId.clear();
    m_nodeKeysByHost.clear();
    m_order.clear();
    m_unsafeNodes.clear();
    KYT_LOG_INFO(QStringLiteral("Cleared the NodeDataList"));
}

bool CDYVJYRFileProcessor::pr_readBool(const HSharedPtr& object, const QString& name, const QString& path,
                                       bool& value) const
{
    // The value is false from the start, so callers that ignore the return value still get a
    // defined flag.
    value = false;
    // An absent member is not an error: the value is false and the return is true, without a
    // warning. Only a text that is present but unusable returns false.
    if (object.isNull() || !object->hasMember(name))
        return true;
    bool ok = false;
    const QString text = object->gs(name, ok);
    value = parseBoolText(text, ok);
    if (!ok) {
        KYT_LOG_WARN(QStringLiteral("The value \"%1\" of %2 in %3 is neither true nor false; it is taken as false")
                         .arg(text, name, path));
    }
    return ok;
}

// ---- combined report ----

bool CDYVJYRFileProcessor::pr_engineFolderUsable() const
{
    return isSafeBaselineId(m_jobMetaData.baselineID);
}

// Finds the one combined report of the baseline and feeds it to the two readers below. Every early
// return leaves the component lists empty, and the install details can still set the status of the
// nodes.
RetCode CDYVJYRFileProcessor::slotProcessDYVJYRData()
{
    if (!pr_engineFolderUsable()) {
        return RC_FAILURE;
    }
    const QDir engineFolder(m_jobMetaData.saveLocation + QLatin1Char('/') + m_jobMetaData.baselineID);
    // Decided by a marker file in the engine folder, before the search, because the report's name
    // pattern depends on it. The later install-details pass uses the same flag for its folder and
    // file name.
    m_debranded = QFileInfo::exists(engineFolder.filePath(DYVJYRNAME_DEBRANDED));
    KYT_LOG_INFO(QStringLiteral("Is JYR debranded = %1:").arg(m_debranded ? 1 : 0));

    // Folders, hidden entries and system entries are listed too, so anything with a matching name
    // counts towards the "more than one" case.
    const QStringList names =
        engineFolder.exists()
            ? engineFolder.entryList(QStringList{m_debranded ? kNewCombinedReport : kOlderCombinedReport},
                                     QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System |
                                         QDir::CaseSensitive)
            : QStringList();
    // With several reports there is no rule for which one belongs to this run, so none is read.
    if (names.size() > 1) {
        KYT_LOG_INFO(QStringLiteral("There are multiple combined reports found in directory %1").arg(engineFolder.absolutePath()));
        return RC_FAILURE;
    }
    if (names.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("The combined report xml file does not exists in directory %1")
                         .arg(engineFolder.absolutePath()));
        return RC_COMBINED_REPORT_NOT_FOUND;
    }
    const QString path = engineFolder.absolutePath() + QLatin1Char('/') + names.first();
    // A listed name need not lead to a file: the listing with QDir::System includes symbolic links
    // whose target is gone, and for those this test is false.
    if (!QFileInfo::exists(path)) {
        KYT_LOG_INFO(QStringLiteral("The combined report xml file does not exist"));
        return RC_FAILURE;
    }
    KYT_LOG_INFO(QStringLiteral("Reading the report xml file %1").arg(path));
    const HSharedPtr report = CHIntent::toHIntentFromNormalXMLFile(path);
    if (report.isNull()) {
        KYT_LOG_INFO(QStringLiteral("Error in reading the mapping file %1").arg(path));
        return RC_FAILURE;
    }
    pr_readNeedsInstall(report);
    pr_readFailedDependencies(report, path);
    return RC_OK;
}

void CDYVJYRFileProcessor::pr_readNeedsInstall(const HSharedPtr& report)
{
    bool ok = false;
    const HSharedPtr section = report->gh(QStringLiteral("updatetobeappliedreport"), ok);
    if (section.isNull())
        return;
    bool inventoryBuilt = false;
    // The inventory is the source of a component's type, which the needs_install section is not
    // relied on to give. The file name is the link between the two sections; for a name listed
    // twice the later type stays.
    QHash<QString, QString> typeByFileName;
    for (const HSharedPtr& system : listOf(section, QStringLiteral("system"))) {
        const QString name = textOf(system, QStringLiteral("name")).trimmed();
        // The match is by host, so one system element may serve several nodes; systems that are
        // not part of this batch are logged and passed over.
        const NodeDataList nodes = pr_resultsForHost(name);
        if (nodes.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("CNodeData for IP %1 not found in m_nodeHashbyNodeIP").arg(name));
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("Processing combined report for node %1").arg(name));
        if (!system->hasMember(QStringLiteral("needs_install"))) {
            KYT_LOG_INFO(QStringLiteral("needs to install components is empty in the combined report for node %1").arg(name));
            continue;
        }
        // An empty <needs_install/> reads as a text, not an object: no components.
        const HIntentList components = listOf(system->gh(QStringLiteral("needs_install"), ok), QStringLiteral("component"));
        if (components.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("There are no needs install components in the combined report"));
        } else {
            KYT_LOG_INFO(QStringLiteral("Combined report contains %1 components in needs install section for node %2")
                             .arg(components.size())
                             .arg(name));
            // Built on the first system that has components and then kept for the remaining ones.
            // The flag is set before the lookup, so a report without an inventory is not searched
            // again for each system.
            if (!inventoryBuilt) {
                inventoryBuilt = true;
                const HSharedPtr inventory = report->gh(QStringLiteral("inventoryreport"), ok);
                if (inventory.isNull())
                    KYT_LOG_INFO(QStringLiteral("There are no components in inventory report"));
                for (const HSharedPtr& item : listOf(inventory, QStringLiteral("component"))) {
                    bool hasName = false;
                    bool hasType = false;
                    const QString fileName = item->gs(QStringLiteral("filename"), hasName);
                    const QString type = item->gs(QStringLiteral("typeofcomponent"), hasType);
                    if (hasName && hasType)
                        typeByFileName.insert(fileName, type);
                }
            }
        }
        // Stays false when the report does not give the flag or gives it in an unusable form.
        bool hasFailedDependencies = false;
        (void)pr_readBool(system, QStringLiteral("has_failed_dependencies"), QStringLiteral("the combined report"),
                          hasFailedDependencies);
        for (const NodeDataPtr& node : nodes) {
            // The report's tree is dropped after this pass, so a host that one node names can take
            // the parsed objects themselves.
            node->m_deployedComponents = nodes.size() == 1 ? detached(components) : copiesOf(components);
            // The type is stored on the component because pr_applyComponentResults counts firmware
            // and software by it later, when the report is gone. A file name the inventory does
            // not know gets no type and ends up in neither count.
            for (const HSharedPtr& component : node->m_deployedComponents) {
                const auto type = typeByFileName.constFind(textOf(component, QStringLiteral("filename")));
                if (type != typeByFileName.constEnd())
                    component->amm(QStringLiteral("ComponentType"), *type);
            }
            node->m_hasFailedDependency = hasFailedDependencies;
        }
    }
}

void CDYVJYRFileProcessor::pr_readFailedDependencies(const HSharedPtr& report, const QString& path)
{
    bool ok = false;
    const HSharedPtr section = report->gh(QStringLiteral("faileddependencyreport"), ok);
    if (section.isNull()) {
        KYT_LOG_INFO(QStringLiteral("Failed to read failed dependency components from report xml file %1").arg(path));
        return;
    }
    // Entries are appended to the nodes, not replaced, so a host that appears in several system
    // elements collects the dependencies of all of them.
    for (const HSharedPtr& system : listOf(section, QStringLiteral("system"))) {
        const NodeDataList nodes = pr_resultsForHost(textOf(system, QStringLiteral("name")));
        if (nodes.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("Failed to read failed dependency from the List"));
            continue;
        }
        const HIntentList components = listOf(system, QStringLiteral("component"));
        KYT_LOG_INFO(QStringLiteral("Reading %1 number of failed dependency components").arg(components.size()));
        for (const HSharedPtr& component : components) {
            const HSharedPtr reasons = component->gh(QStringLiteral("failed_dependencies_list"), ok);
            QString reason;
            if (!reasons.isNull()) {
                // The single-text read is tried first and its flag decides whether the list is
                // read instead. Two reasons "needs A" and "needs B" end as "needs A; needs B";
                // without a reasons element the text stays empty and the component is still
                // recorded.
                bool single = false;
                reason = reasons->gs(QStringLiteral("failed_dependency"), single);
                // Several reasons read as a list of texts; all of them are kept.
                if (!single)
                    reason = reasons->gsl(QStringLiteral("failed_dependency"), ok).join(QStringLiteral("; "));
            }
            for (const NodeDataPtr& node : nodes) {
                // A new object for each node, so that nodes sharing a host do not share a record
                // that one of them may later change.
                HSharedPtr failed = HSharedPtr::create(QStringLiteral("component"));
                failed->amm(QStringLiteral("filename"), textOf(component, QStringLiteral("filename")));
                failed->amm(QStringLiteral("ComponentName"), textOf(component, QStringLiteral("name")));
                failed->amm(QStringLiteral("VersionInBaseline"), textOf(component, QStringLiteral("version")));
                failed->amm(QStringLiteral("ReasonForFailedDependency"), reason);
                node->m_failedDependencies.append(failed);
            }
        }
    }
}

// ---- install details ----

bool CDYVJYRFileProcessor::slotProcessInstallDetailsData()
{
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter::updateDeployResults():%1").arg(pr_trace()));
    bool fullyRead = true;
    // One unreadable node does not end the loop: the others are still read, and the false at the
    // end is what makes processReports turn to the execution details.
    for (const QString& key : m_order) {
        CNodeData& node = *m_nodeHashByNodeId[key];
        // The unsafe mark is tested first so that the address of such a node is never used to
        // build a path.
        if (m_unsafeNodes.contains(key) || !pr_readInstallDetails(node)) {
            fullyRead = false;
            node.m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
        }
    }
    return fullyRead;
}

bool CDYVJYRFileProcessor::pr_readInstallDetails(CNodeData& node)
{
    QString folder;
    CGlobal::getNodeDirectory(node.m_nodeIp, folder);
    // The default folder already ends in a slash and another is added here; cleanPath folds the
    // two. With the root /var/dyv/log and a node folder n1 the file is
    // /var/dyv/log/n1/DYVJYR_InstallDetails.xml.
    const QString folderPath = QDir::cleanPath(QDir(getDefaultDirectoryFilePath() + QLatin1Char('/') + folder).absolutePath());
    const QString path = folderPath + QLatin1Char('/') + (m_debranded ? kNewInstallDetails : kOlderInstallDetails);
    if (!QFileInfo::exists(path)) {
        KYT_LOG_INFO(QStringLiteral("The %1 file does not exists").arg(path));
        return false;
    }
    KYT_LOG_INFO(QStringLiteral("Reading the report xml file %1").arg(path));
    const HSharedPtr details = CHIntent::toHIntentFromNormalXMLFile(path);
    if (details.isNull()) {
        KYT_LOG_INFO(QStringLiteral("Error in reading the file %1").arg(path));
        return false;
    }

    (void)pr_readBool(details, QStringLiteral("IsInstallerSuccess"), path, node.m_installerSuccess);
    (void)pr_readBool(details, QStringLiteral("HasOmittedComponents"), path, node.m_hasOmittedComponents);

    bool present = false;
    const QString returnText = details->gs(QStringLiteral("NodeReturnCode"), present);
    // known stays false for a missing code as well as for an unreadable one, and must travel with
    // returnCode through the conversions: both cases carry a 0 that means success only when known
    // is true.
    bool known = false;
    const int returnCode = present ? parseNodeReturnCode(returnText, known) : 0;
    if (!known) {
        KYT_LOG_WARN(QStringLiteral("NodeReturnCode in %1 is %2; the node's result is unknown and counts as failed")
                         .arg(path, present ? QStringLiteral("\"%1\"").arg(returnText) : QStringLiteral("missing")));
    }
    // Message ID, reboot flag, state and text all come from the same code and have to agree. For
    // "1" they are RC_SUCCESS, "Yes", NODE_INSTALL_SUCCESS_REBOOT_REQUIRED and
    // "SuccessRebootRequired"; for an unreadable code they are the failed message ID, "No", the
    // general failure state and "Unknown".
    const RetCode engineCode = validateCommandResponse(returnCode, known);
    node.m_messageId = convertNodeReturnCodeMessageId(engineCode);
    node.m_rebootRequired = engineCode == RC_ENGINE_SUCCESS_REBOOT_REQUIRED ? QStringLiteral("Yes") : QStringLiteral("No");
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRFileProcessor::validateCommandResponse():%1").arg(pr_trace()));
    node.m_state = convertToNodeDataStatus(returnCode, known);
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRFileProcessor::convertToNodeDataStatus():%1").arg(pr_trace()));
    convertToNodeDataStatusString(returnCode, node.m_nodeStatusText, known);
    KYT_LOG_INFO(QStringLiteral("Node Status is %1").arg(node.m_nodeStatusText));

    // A count the file does not give stays 0: no marker value reaches the processor.
    const QString countText = details->gs(QStringLiteral("ComponentCount"), present);
    bool countOk = false;
    // Uses the return-code parser for its strict decimal rule. Since that accepts a sign, a
    // negative count has to be refused separately: "-1" parses, yet the count is left alone.
    const int count = present ? parseNodeReturnCode(countText, countOk) : 0;
    if (countOk && count >= 0) {
        node.m_componentCount = count;
    } else {
        KYT_LOG_WARN(QStringLiteral("ComponentCount in %1 is %2; the component count is left at 0")
                         .arg(path, present ? QStringLiteral("\"%1\"").arg(countText) : QStringLiteral("missing")));
    }

    // A file without component results has still been read, so the return is true and this node
    // does not cause the execution details to be consulted.
    if (!details->hasMember(QStringLiteral("ComponentResults"))) {
        KYT_LOG_INFO(QStringLiteral("ComponentResults section is empty in file %1").arg(path));
        return true;
    }
    bool ok = false;
    const HIntentList components = listOf(details->gh(QStringLiteral("ComponentResults"), ok), QStringLiteral("Component"));
    if (components.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No components found in %1").arg(path));
        return true;
    }
    pr_applyComponentResults(node, components, path);
    return true;
}

QStringList CDYVJYRFileProcessor::updateComponentDetailsListFromInstallDetails(const HIntentList& components,
                                                                          const QString& path) const
{
    // A component listed twice takes its success flag from the later entry and keeps the place
    // of the first.
    QStringList names;
    QHash<QString, bool> successByName;
    for (const HSharedPtr& component : components) {
        const QString name = textOf(component, QStringLiteral("ComponentName"));
        // A missing or unusable flag leaves this false, so such a component is listed as failed.
        bool success = false;
        (void)pr_readBool(component, QStringLiteral("IsComponentSuccess"), path, success);
        KYT_LOG_INFO(QStringLiteral("Component %1 IsComponentSuccess flag is %2").arg(name).arg(success ? 1 : 0));
        if (!successByName.contains(name))
            names.append(name);
        // insert overwrites, which is what lets the later entry decide. For A true, B true, A
        // false the names are A, B and the failed list is A alone.
        successByName.insert(name, success);
    }
    // The failures are gathered only after the whole list has been read, because a later entry can
    // still turn an earlier failure into a success or the reverse.
    QStringList failedNames;
    for (const QString& name : names) {
        if (!successByName.value(name))
            failedNames.append(name);
    }
    return failedNames;
}

void CDYVJYRFileProcessor::pr_applyComponentResults(CNodeData& node, const HIntentList& components, const QString& path)
{
    const QStringList failedNames = updateComponentDetailsListFromInstallDetails(components, path);
    // A component listed twice takes its results from the later entry.
    QHash<QString, int> positionByName;
    // ComponentName in the install details is compared below with the filename of the combined
    // report's components, so the index is built on it.
    for (int i = 0; i < components.size(); ++i)
        positionByName.insert(textOf(components[i], QStringLiteral("ComponentName")), i);
    if (!failedNames.isEmpty()) {
        node.m_failedComponentNames = failedNames;
        // The engine may call a host a success while a component of it failed; the node is
        // then not a success.
        if (node.m_messageId == RC_SUCCESS) {
            KYT_LOG_WARN(QStringLiteral("%1 reports success, but %2 of its components failed; the node's result is %3")
                             .arg(path)
                             .arg(failedNames.size())
                             .arg(QStringLiteral("FailedToRunComponent")));
            // These three fields change together so that message, state and text tell the same
            // story. The reboot flag is left as the return code set it: code 1 with a failed
            // component still asks for a reboot.
            node.m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
            node.m_state = CNodeData::NODE_INSTALL_COMPONENT_FAILED;
            node.m_nodeStatusText = QStringLiteral("FailedToRunComponent");
        }
    }

    // Without a combined report there is nothing to match the results against. The failed names
    // and the corrected status above have been set by then; only the per-component details and the
    // two counts are skipped.
    if (node.m_deployedComponents.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return;
    }
    int firmware = 0;
    int software = 0;
    for (const HSharedPtr& deployed : node.m_deployedComponents) {
        const QString fileName = textOf(deployed, QStringLiteral("filename"));
        const auto position = positionByName.constFind(fileName);
        if (position == positionByName.constEnd()) {
            // The combined report wanted this component but the install details have no entry for
            // it; it takes part in neither count.
            deployed->amm(QStringLiteral("DeploymentResult"), QStringLiteral("ComponentNotSelectedForDeploy"));
        } else {
            // A reference into the caller's list, valid because that list is not changed during
            // the loop.
            const HSharedPtr& result = components[*position];
            const QString previous = textOf(result, QStringLiteral("PreviousVersion"));
            // An empty version means there was none on the host before, and is shown as
            // "NotInstalled" instead of a blank; the installed version below follows the same
            // rule.
            deployed->amm(QStringLiteral("PreviousInstalledVersion"), previous.isEmpty() ? kNotInstalled : previous);
            // Drivers count as software, and letter case does not matter. A component with any
            // other type, or with none, is still updated but not counted.
            const QString type = textOf(deployed, QStringLiteral("ComponentType"));
            if (type.compare(QLatin1String("Firmware"), Qt::CaseInsensitive) == 0)
                ++firmware;
            else if (type.compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0
                     || type.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0)
                ++software;
            const QString installed = textOf(result, QStringLiteral("InstalledVersion"));
            deployed->amm(QStringLiteral("InstalledVersion"), installed.isEmpty() ? kNotInstalled : installed);
            deployed->amm(QStringLiteral("DeploymentResult"), textOf(result, QStringLiteral("ComponentReturnCode")));
        }
        // The report's own member names are moved to the names used in the results. The copies
        // have to be made before the removal below, which takes the sources away.
        deployed->amm(QStringLiteral("VersionInBaseline"), textOf(deployed, QStringLiteral("version")));
        deployed->amm(QStringLiteral("ComponentFileName"), fileName);
        deployed->amm(QStringLiteral("ComponentName"), textOf(deployed, QStringLiteral("name")));
        deployed->amm(QStringLiteral("RebootRequired"), textOf(deployed, QStringLiteral("reboot_required")));
        // After this the component has no "filename" any more, so this method can match a
        // component list only once; a second run over it would find no results.
        for (const char* removed : {"reboot_required", "name", "filename", "version", "device", "devices",
                                    "installedversion", "description"})
            deployed->removeMember(QLatin1String(removed));
    }
    // Only components with an entry in the install details are in these totals, so their sum can
    // be smaller than the number of deployed components.
    node.m_firmwareCompCount = firmware;
    node.m_softwareCompCount = software;
}

// ---- execution details ----

QString CDYVJYRFileProcessor::pr_findExecutionDetails() const
{
    // Both engine generations write their execution details into the newer engine's log folder.
    const QString folder = m_newEngineLogRoot;
    // Without a valid start time no file can be tied to this run, so none is used, not even the
    // newest.
    if (!m_jobMetaData.runStartedAt.isValid()) {
        KYT_LOG_WARN(QStringLiteral("The start of the deploy run is not known; no execution details of %1 are read").arg(folder));
        return QString();
    }
    // Execution-details files outlive their run: only one written since this run began
    // speaks for it. Whole seconds, since some file systems keep no finer times.
    const qint64 startedAt = m_jobMetaData.runStartedAt.toSecsSinceEpoch();
    QFileInfoList candidates;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QStringList{kExecutionDetails}, QDir::Files | QDir::CaseSensitive, QDir::Time);
    for (const QFileInfo& entry : entries) {
        // Both sides are cut to whole seconds and an equal second counts as this run. A run
        // started at 10:00:05.7 keeps a file stamped 10:00:05, which a comparison with fractions
        // would turn away.
        if (entry.lastModified().toSecsSinceEpoch() >= startedAt)
            candidates.append(entry);
        else
            KYT_LOG_INFO(QStringLiteral("%1 is older than the deploy run and is not read").arg(entry.absoluteFilePath()));
    }
    if (candidates.isEmpty())
        return QString();
    // Newest first. The sort is stable, so files with the same time keep the order of the folder
    // listing.
    std::stable_sort(candidates.begin(), candidates.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() > b.lastModified();
    });
    return candidates.first().absoluteFilePath();
}

// Adds the engine's error codes to the results and nothing else: state, message ID and status text
// stay as the earlier passes left them. When no file is found or it cannot be read, the results
// are unchanged.
void CDYVJYRFileProcessor::slotgetMessageIDFromJYRExecutionDetailsXML()
{
    // With an unusable baseline ID no file is searched for, which keeps the rule that such an
    // entry is not touched by any report.
    const QString path = pr_engineFolderUsable() ? pr_findExecutionDetails() : QString();
    HSharedPtr details;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        KYT_LOG_INFO(QStringLiteral("JYR_Execution_Details xml file does not exists.\n"));
    } else {
        KYT_LOG_INFO(QStringLiteral("JYR_Execution_Details xml %1 exists.\n").arg(path));
        details = CHIntent::toHIntentFromNormalXMLFile(path);
        if (details.isNull())
            KYT_LOG_WARN(QStringLiteral("Error in reading the file or the file  %1 is not xml formatted file.\n").arg(path));
    }
    if (!details.isNull()) {
        // A missing flag reads as false and leads to the per-node results, so only an explicit
        // start-up error takes the branch for the whole batch.
        bool startupError = false;
        (void)pr_readBool(details, QStringLiteral("startuperror"), path, startupError);
        bool ok = false;
        if (startupError) {
            const HSharedPtr report = details->gh(QStringLiteral("errorreport"), ok);
            if (report.isNull()) {
                KYT_LOG_INFO(QStringLiteral("<errorreport> element does not exist in file %1").arg(path));
            } else {
                // The engine never reached the hosts: its start-up code is the one diagnosis
                // every node of the batch has.
                const QString code = textOf(report, QStringLiteral("errorcode")).trimmed();
                if (!code.isEmpty()) {
                    KYT_LOG_INFO(QStringLiteral("The update engine failed to start with error code %1").arg(code));
                    // Goes to every node, including those whose install details were read. The
                    // list collects all codes, while m_engineErrorCode holds the last one set.
                    for (const QString& key : m_order) {
                        m_nodeHashByNodeId[key]->m_engineErrorCodes.append(code);
                        m_nodeHashByNodeId[key]->m_engineErrorCode = code;
                    }
                }
            }
        } else {
            // May be null, either because the element is absent or because it is not an object;
            // listOf then gives an empty list and the loop does nothing.
            const HSharedPtr results = details->gh(QStringLiteral("noderesults"), ok);
            if (!details->hasMember(QStringLiteral("noderesults")))
                KYT_LOG_INFO(QStringLiteral("<noderesults> element does not exist in file %1").arg(path));
            for (const HSharedPtr& host : listOf(results, QStringLiteral("node"))) {
                // Hosts that are not part of the batch give an empty list here and are passed over
                // without a message.
                for (const NodeDataPtr& node : pr_resultsForHost(textOf(host, QStringLiteral("name")))) {
                    const HSharedPtr error = host->gh(QStringLiteral("error"), ok);
                    if (error.isNull()) {
                        KYT_LOG_INFO(QStringLiteral("<error> element does not exist in file %1 for localhost node.").arg(path));
                        continue;
                    }
                    const QString code = textOf(error, QStringLiteral("code")).trimmed();
                    if (code.isEmpty())
                        continue;
                    // A host listed twice with the codes 5 and 7 ends with both in the list and 7
                    // as the single code.
                    node->m_engineErrorCodes.append(code);
                    node->m_engineErrorCode = code;
                }
            }
        }
    }
}
