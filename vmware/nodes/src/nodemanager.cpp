#include "nodemanager.h"

#include <QDateTime>

#include "global.h"
#include "log.h"
#include "nodecommonsettings.h"

namespace {
const QString kSettingsClass = QStringLiteral("CNodeCommonSettings");
const QString kModeMember = QStringLiteral("nodecommon_settings_mode");

QString modeText(bool reboot)
{
    return QString::fromLatin1(reboot ? CNodeCommonSettings::MODE_AUTODEPLOYREBOOT : CNodeCommonSettings::MODE_AUTODEPLOY);
}

HIntentList deepCopies(const HIntentList& list)
{
    HIntentList copies;
    copies.reserve(list.size());
    for (const HSharedPtr& item : list)
        copies.append(item ? HSharedPtr(item->clone()) : HSharedPtr());
    return copies;
}
} // namespace

CNodeManager::CNodeManager()
    : CThreadedComponent(QStringLiteral("NodeManager"))
    , m_tokenMaxAgeMs(CGlobal::scaledMs(CNodeData::TOKEN_MAX_AGE_MS))
{
}

CNodeManager::~CNodeManager() = default;

void CNodeManager::setVcenterInterface(CVcenterInterface* vcenter)
{
    QMutexLocker locker(&m_mutex);
    mp_vcenter = vcenter;
}

void CNodeManager::setSessionRefusals(QSharedPointer<CSessionRefusals> refusals)
{
    if (refusals)
        m_sessionRefusals = std::move(refusals);
}

void CNodeManager::setUpTimeSource(UpTimeSource source)
{
    QMutexLocker locker(&m_mutex);
    m_upTimeSource = std::move(source);
}

void CNodeManager::setRebootSource(RebootSource source)
{
    QMutexLocker locker(&m_mutex);
    m_rebootSource = std::move(source);
}

void CNodeManager::setLeftEngineRun(QSharedPointer<LeftEngineRun> run)
{
    QMutexLocker locker(&m_mutex);
    m_leftRun = std::move(run);
}

int CNodeManager::initialize()
{
    if (populateNodeDataObjects() != 0)
        return 1;
    return populateNodeCommonSettings();
}

int CNodeManager::populateNodeCommonSettings()
{
    bool ok = false;
    const HIntentList rows = CHIntent::all(kSettingsClass, ok, 0, 9999, QStringLiteral("h_id"), true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode could not be read"));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("Number of node settings found in database is %1").arg(rows.size()));
    QMutexLocker locker(&m_mutex);
    if (rows.isEmpty()) {
        // A database without the row gets it now, so that the mode has a home from the start.
        HSharedPtr settings(new CNodeCommonSettings());
        settings->amm(kModeMember, modeText(false));
        if (settings->save(-1, QString()) == 0) {
            KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode %1 could not be stored").arg(modeText(false)));
            return 1;
        }
        m_nodeCommonSettings = settings;
        m_autoMode = false;
    } else {
        // Should a database ever hold more than one, the oldest row is the one that counts.
        m_nodeCommonSettings = rows.first();
        bool present = false;
        const QString mode = m_nodeCommonSettings->gs(kModeMember, present);
        m_autoMode = mode.compare(QLatin1String(CNodeCommonSettings::MODE_AUTODEPLOYREBOOT), Qt::CaseInsensitive) == 0;
    }
    KYT_LOG_INFO(QStringLiteral("Node Manager: %1 nodes loaded, mode %2").arg(m_nodes.size()).arg(modeText(m_autoMode)));
    return 0;
}

void CNodeManager::setVykTokenSource(VykTokenSource source)
{
    QMutexLocker locker(&m_mutex);
    m_tokenSource = std::move(source);
}

bool CNodeManager::getAutoMode()
{
    QMutexLocker locker(&m_mutex);
    return m_autoMode;
}

int CNodeManager::setAutoMode(bool reboot)
{
    NodeDataList nodes;
    {
        QMutexLocker locker(&m_mutex);
        if (m_autoMode == reboot) {
            KYT_LOG_INFO(QStringLiteral("Node mode is set to %1 already, skipping setting the value").arg(modeText(reboot)));
            return MODE_ALREADY_SET;
        }
        // The row the start-up chose; a manager that was never initialised looks it up the same way.
        HSharedPtr settings = m_nodeCommonSettings;
        if (settings.isNull()) {
            bool ok = false;
            const HIntentList rows = CHIntent::all(kSettingsClass, ok, 0, 1, QStringLiteral("h_id"), true);
            if (!ok) {
                KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode could not be read"));
                return MODE_NOT_STORED;
            }
            settings = rows.isEmpty() ? HSharedPtr(new CNodeCommonSettings()) : rows.first();
        }
        settings = HSharedPtr(settings->clone());
        settings->amm(kModeMember, modeText(reboot));
        if (settings->update(true) == 0) {
            // The mode that counts is the stored one: a mode that a restart would lose is no change.
            KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode %1 could not be stored").arg(modeText(reboot)));
            return MODE_NOT_STORED;
        }
        m_nodeCommonSettings = settings;
        m_autoMode = reboot;
        KYT_LOG_INFO(QStringLiteral("Node Manager: deploy mode set to %1").arg(modeText(reboot)));
        nodes = snapshotsLocked();
    }
    if (nodes.isEmpty())
        KYT_LOG_INFO(QStringLiteral("No nodes available to set Auto Mode"));
    else
        emit signalSetAutoModeInRis(nodes, reboot);
    return MODE_CHANGED;
}

// ---- queries ----

bool CNodeManager::isBusyState(int state, bool serviceReboots)
{
    // The states in which a step of a run is really going on, as the verdict on an order counts
    // them: in the mode with reboots also the wait for the reboot the service is about to ask
    // for. A finished result that happens to show as "Installing" (9 success, 11 up to date, 8
    // and 16) must not block a stop or a configuration change for good while its publication
    // waits for the next poll.
    return COrderVerdict::isRunState(state, serviceReboots);
}

int CNodeManager::isCommandAllowed()
{
    QMutexLocker locker(&m_mutex);
    return busyNodeAddressesLocked().isEmpty() ? 0 : 1;
}

int CNodeManager::getNodeData(const QString& nodeId, CNodeData* out)
{
    if (!out)
        return 1;
    const CReaderLock locker(*this);
    const NodeDataPtr stored = m_nodes.value(nodeId);
    if (!stored) {
        KYT_LOG_INFO(QStringLiteral("Node Data with node ID %1 does not exist").arg(nodeId));
        return 1;
    }
    copyNodeFields(*stored, *out);
    return 0;
}

void CNodeManager::getNodeDataList(QStringList& ids, NodeDataList& nodes)
{
    const CReaderLock locker(*this);
    if (ids.isEmpty())
        ids = m_nodeOrder;
    for (const QString& id : qAsConst(ids)) {
        const NodeDataPtr stored = m_nodes.value(id);
        if (stored) {
            nodes.append(snapshotOf(*stored));
            continue;
        }
        NodeDataPtr blank(new CNodeData());
        blank->m_nodeId = id;
        nodes.append(blank);
    }
    KYT_LOG_INFO(QStringLiteral("Node data for %1 number of nodes returned").arg(nodes.size()));
}

void CNodeManager::copyNodeFields(const CNodeData& from, CNodeData& to, bool shareComponents)
{
    if (&from == &to)
        return;
    to.m_nodeId = from.m_nodeId;
    to.m_nodeIp = from.m_nodeIp;
    to.m_vykIp = from.m_vykIp;
    to.m_vykIpCandidates = from.m_vykIpCandidates;
    to.m_vykToken = from.m_vykToken;
    to.m_vykInstallState = from.m_vykInstallState;
    to.m_jobId = from.m_jobId;
    to.m_vcenterIp = from.m_vcenterIp;
    to.m_state = from.m_state;
    to.m_qomId = from.m_qomId;
    to.m_qomVersion = from.m_qomVersion;
    to.m_qomUri = from.m_qomUri;
    to.m_installType = from.m_installType;
    to.m_scheduleDateTime = from.m_scheduleDateTime;
    to.m_scheduledType = from.m_scheduledType;
    to.m_scheduleDelayedDateTime = from.m_scheduleDelayedDateTime;
    to.m_scheduleStatus = from.m_scheduleStatus;
    to.m_scheduledRecurrence = from.m_scheduledRecurrence;
    to.m_uptime = from.m_uptime;
    to.m_prevUptime = from.m_prevUptime;
    to.m_uptimeCollectedMs = from.m_uptimeCollectedMs;
    to.m_deployEndMs = from.m_deployEndMs;
    to.m_rebootWatched = from.m_rebootWatched;
    to.m_orderShownFinished = from.m_orderShownFinished;
    to.m_runMessageId = from.m_runMessageId;
    to.m_outcomeTakenMs = from.m_outcomeTakenMs;
    to.m_stateWriteRecord = from.m_stateWriteRecord;
    to.m_stateSinceMs = from.m_stateSinceMs;
    to.m_operationRequestor = from.m_operationRequestor;
    to.m_applianceIp = from.m_applianceIp;
    to.m_serverHardwareId = from.m_serverHardwareId;
    to.m_forceFlag = from.m_forceFlag;
    to.m_profileForceFlag = from.m_profileForceFlag;
    to.m_hasFailedDependency = from.m_hasFailedDependency;
    to.m_hasOmittedComponents = from.m_hasOmittedComponents;
    to.m_componentCount = from.m_componentCount;
    to.m_scheduledNode = from.m_scheduledNode;
    to.m_installerSuccess = from.m_installerSuccess;
    to.m_nodeStatusText = from.m_nodeStatusText;
    to.m_rebootRequired = from.m_rebootRequired;
    to.m_stateChanged = from.m_stateChanged;
    // The receiver may write into the components (activation results): it gets its own, unless
    // it only reads them.
    to.m_deployedComponents = shareComponents ? from.m_deployedComponents : deepCopies(from.m_deployedComponents);
    to.m_failedDependencies = shareComponents ? from.m_failedDependencies : deepCopies(from.m_failedDependencies);
    to.m_firmwareCompCount = from.m_firmwareCompCount;
    to.m_softwareCompCount = from.m_softwareCompCount;
    to.m_messageId = from.m_messageId;
    to.m_additionalMessageIds = from.m_additionalMessageIds;
    to.m_failedComponentNames = from.m_failedComponentNames;
    to.m_engineErrorCodes = from.m_engineErrorCodes;
    to.m_engineErrorCode = from.m_engineErrorCode;
    to.m_risSyncState = from.m_risSyncState;
    to.m_tokenObtainedMs = from.m_tokenObtainedMs;
    to.m_sessionRefusedAt = from.m_sessionRefusedAt;
    to.m_vykSilentAt = from.m_vykSilentAt;
    to.m_vykSilentSinceMs = from.m_vykSilentSinceMs;
}

NodeDataPtr CNodeManager::snapshotOf(const CNodeData& node)
{
    NodeDataPtr copy(new CNodeData());
    copyNodeFields(node, *copy);
    copy->m_handedOutState = int(node.m_state);
    return copy;
}

NodeDataList CNodeManager::snapshotsLocked() const
{
    NodeDataList nodes;
    for (const QString& id : m_nodeOrder)
        nodes.append(snapshotOf(*m_nodes.value(id)));
    return nodes;
}

QStringList CNodeManager::busyNodeAddressesLocked() const
{
    QStringList addresses;
    for (const QString& id : m_nodeOrder) {
        const NodeDataPtr& node = m_nodes[id];
        // A stop and the commands that change the configuration wait only for a step in flight,
        // not for the wait for a reboot the service has yet to ask for (the mode with reboots):
        // a stop parks that wait (no reboot walk begins once it is on its way, and the next
        // start asks for the reboot), and a stop accepted while the reboot walk waits for
        // vCenter keeps its bound whatever vCenter does.
        if (isBusyState(node->m_state, false))
            addresses.append(node->m_nodeIp);
    }
    return addresses;
}

// ---- tokens ----

CNodeManager::TokenQuery CNodeManager::tokenQueryOf(const CNodeData& node)
{
    return TokenQuery{node.m_nodeId, node.m_jobId, node.m_applianceIp, node.m_serverHardwareId};
}

QHash<QString, QString> CNodeManager::fetchTokens(const QList<TokenQuery>& queries, QStringList& failed,
                                                 QHash<QString, int>* failureCodes) const
{
    VykTokenSource source;
    {
        QMutexLocker locker(&m_mutex);
        source = m_tokenSource;
    }
    QHash<QString, QString> tokens;
    for (const TokenQuery& query : queries) {
        if (!source) {
            KYT_LOG_ERROR(QStringLiteral("Node ID %1: no source of processor tokens is set").arg(query.nodeId));
            failed.append(query.nodeId);
            if (failureCodes)
                failureCodes->insert(query.nodeId, RC_FAILURE);
            continue;
        }
        QString token;
        const int result = source(query.jobId, token, query.applianceIp, query.serverHardwareId);
        if (result == RC_CUT_BY_STOP) {
            // The appliance neither refused nor kept silent: the stop cut the request.
            KYT_LOG_WARN(QStringLiteral("Node ID %1: the service's stop cut its Vyk token request").arg(query.nodeId));
            failed.append(query.nodeId);
            if (failureCodes)
                failureCodes->insert(query.nodeId, result);
            continue;
        }
        if (result != 0 || token.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("Node ID %1 failed to generate an Vyk token (%2)").arg(query.nodeId).arg(result));
            failed.append(query.nodeId);
            // A success without a token is no token either: a generic failure.
            if (failureCodes)
                failureCodes->insert(query.nodeId, result != 0 ? result : int(RC_FAILURE));
            continue;
        }
        tokens.insert(query.nodeId, token);
    }
    return tokens;
}

int CNodeManager::generateVykToken(const QString& nodeId)
{
    QList<TokenQuery> queries;
    {
        QMutexLocker locker(&m_mutex);
        const NodeDataPtr node = m_nodes.value(nodeId);
        if (!node) {
            KYT_LOG_INFO(QStringLiteral("Node Data with node ID %1 does not exist").arg(nodeId));
            return RC_FAILURE;
        }
        if (!node->isTokenDue(CNodeData::tokenClockMs(), m_tokenMaxAgeMs))
            return 0;
        queries.append(tokenQueryOf(*node));
    }
    QStringList failed;
    QHash<QString, int> codes;
    const QHash<QString, QString> tokens = fetchTokens(queries, failed, &codes);
    // The appliance's own result: its caller tells a generic failure (1) from the others.
    if (!failed.isEmpty())
        return codes.value(nodeId, RC_FAILURE);
    QMutexLocker locker(&m_mutex);
    // The node may have been removed while the appliance answered.
    const NodeDataPtr node = m_nodes.value(nodeId);
    if (!node)
        return RC_FAILURE;
    node->m_vykToken = tokens.value(nodeId);
    node->markTokenObtained(CNodeData::tokenClockMs());
    return 0;
}

void CNodeManager::setTokenMaxAgeMs(qint64 maxAgeMs)
{
    QMutexLocker locker(&m_mutex);
    m_tokenMaxAgeMs = maxAgeMs;
}

// ---- stop and deregister ----

void CNodeManager::slotSetStopService()
{
    NodeDataList nodes;
    QString refusal;
    bool canStop = true;
    {
        QMutexLocker locker(&m_mutex);
        nodes = snapshotsLocked();
        canStop = canServiceBeStopped(refusal);
    }
    if (nodes.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No nodes available, signal to set the service state as stopped is completed"));
        stopIsOnItsWay();
        emit signalSetServiceStopCompleted();
        return;
    }
    if (!canStop) {
        emit signalSetServiceStopFailed(refusal);
        return;
    }
    // Accepted: the service ends once its processors show it stopped, and no reboot is asked
    // meanwhile.
    stopIsOnItsWay();
    KYT_LOG_INFO(QStringLiteral("Signalling to set the service state as stopped for %1 nodes").arg(nodes.size()));
    emit signalSetServiceStopInRis(nodes);
}

bool CNodeManager::canServiceBeStopped(QString& reason) const
{
    const QStringList busy = busyNodeAddressesLocked();
    if (busy.isEmpty())
        return true;
    reason = QString::fromLatin1(STOP_REFUSED_TEXT).arg(busy.join(QLatin1Char('\n')));
    return false;
}

void CNodeManager::slotSetServiceStopInRisCompleted()
{
    emit signalSetServiceStopCompleted();
}


void CNodeManager::setNodeState(CNodeData& node, CNodeData::nodeStatus state, const QString& reason)
{
    // The Parts' own lines say what happened; this one follows every node through its states.
    if (node.m_state == state) {
        // One multi-argument arg(): a host's name or a reason holding "%2" must not be taken
        // for a place of the texts that follow it.
        KYT_LOG_DEBUG(QStringLiteral("Node %1 stays in state %2: %3").arg(node.m_nodeId, QString::number(int(state)), reason));
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Node %1 state %2 -> %3: %4")
                     .arg(node.m_nodeId, QString::number(int(node.m_state)), QString::number(int(state)), reason));
    node.m_state = state;
    node.m_stateSinceMs = QDateTime::currentMSecsSinceEpoch();
    // Another state is another outcome, which the server settings have not yet taken, nor the
    // appliance shown finished: what it showed belongs to the outcome it was read for (a reboot
    // the mode change asked for, and the Activated after it, included).
    node.m_outcomeTakenMs = 0;
    node.m_orderShownFinished = false;
    // A watch for a given-up reboot belongs to the ActivateFailed it was set with: any other
    // state (a new request, a reboot seen) ends it, and only a give-up sets it again.
    node.m_rebootWatched = false;
    // The reboot check's watch of a run belongs to that run's wait: a node that leaves it for
    // anything but what the check itself leads to (Activating, the reboot seen, a give-up) is in
    // another run from now on, which may reach its own wait before the check's next tick. It
    // must not inherit this run's watch, its readings or its boot time.
    if (!isRebootWatchState(state))
        endRebootWatchLocked(node.m_nodeId);
}
