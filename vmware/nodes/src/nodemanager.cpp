#include "nodemanager.h"

#include "log.h"
#include "nodecommonsettings.h"

namespace {
const QString kSettingsClass = QStringLiteral("CNodeCommonSettings");
const QString kSettingsKey = QStringLiteral("nodecommon_settings_id");
const QString kModeMember = QStringLiteral("nodecommon_settings_mode");

QString modeText(bool reboot)
{
    return QString::fromLatin1(reboot ? CNodeCommonSettings::MODE_AUTODEPLOYREBOOT : CNodeCommonSettings::MODE_AUTODEPLOY);
}

int stateOf(const CHIntent& node)
{
    bool ok = false;
    const int state = node.gi(QStringLiteral("node_state"), ok);
    return ok ? state : 0;
}
} // namespace

CNodeManager::CNodeManager()
    : CThreadedComponent(QStringLiteral("NodeManager"))
{
}

CNodeManager::~CNodeManager() = default;

int CNodeManager::initialize()
{
    bool ok = false;
    const HIntentList nodes = CHIntent::all(QStringLiteral("CNodeData"), ok, 0, -1, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Node Manager: the stored nodes could not be read"));
        return 1;
    }
    HIntentList kept;
    for (const HSharedPtr& node : nodes) {
        if (dynamic_cast<CNodeData*>(node.data()))
            kept.append(node);
    }
    const HSharedPtr settings = CHIntent::findOne(kSettingsClass, ok, kSettingsKey, QStringLiteral("1"));
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode could not be read"));
        return 1;
    }
    bool present = false;
    const QString mode = settings.isNull() ? QString() : settings->gs(kModeMember, present);
    QMutexLocker locker(&m_mutex);
    m_nodeRows = kept;
    m_autoMode = mode.compare(QLatin1String(CNodeCommonSettings::MODE_AUTODEPLOYREBOOT), Qt::CaseInsensitive) == 0;
    KYT_LOG_INFO(QStringLiteral("Node Manager: %1 nodes loaded, mode %2").arg(kept.size()).arg(modeText(m_autoMode)));
    return 0;
}

bool CNodeManager::getAutoMode()
{
    QMutexLocker locker(&m_mutex);
    return m_autoMode;
}

bool CNodeManager::setAutoMode(bool reboot)
{
    QMutexLocker locker(&m_mutex);
    if (m_autoMode == reboot) {
        KYT_LOG_INFO(QStringLiteral("Mode is already set to %1").arg(modeText(reboot)));
        return false;
    }
    bool ok = false;
    HSharedPtr settings = CHIntent::findOne(kSettingsClass, ok, kSettingsKey, QStringLiteral("1"));
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode could not be read"));
        return false;
    }
    if (settings.isNull())
        settings = HSharedPtr(new CNodeCommonSettings());
    settings->amm(kModeMember, modeText(reboot));
    if (settings->update(true) == 0) {
        KYT_LOG_ERROR(QStringLiteral("Node Manager: the deploy mode %1 could not be stored").arg(modeText(reboot)));
        return false;
    }
    m_autoMode = reboot;
    KYT_LOG_INFO(QStringLiteral("Node Manager: deploy mode set to %1").arg(modeText(reboot)));
    const NodeDataList nodes = snapshotsLocked();
    if (!nodes.isEmpty())
        emit signalSetAutoModeInRis(nodes, reboot);
    return true;
}

bool CNodeManager::isBusyState(int state)
{
    // Judged by the state's text, so that every number displayed as one of these counts.
    const QString text = CNodeData::convertNodeStateToString(static_cast<CNodeData::nodeStatus>(state));
    return text == QLatin1String("Staging") || text == QLatin1String("Staged") || text == QLatin1String("Installing")
           || text == QLatin1String("Activating");
}

int CNodeManager::isCommandAllowed()
{
    QMutexLocker locker(&m_mutex);
    return busyNodeAddressesLocked().isEmpty() ? 0 : 1;
}

void CNodeManager::getNodeDataList(QStringList& ids, NodeDataList& nodes)
{
    QMutexLocker locker(&m_mutex);
    if (ids.isEmpty()) {
        for (const HSharedPtr& row : qAsConst(m_nodeRows)) {
            bool ok = false;
            const QString id = row->gs(QStringLiteral("node_id"), ok);
            if (!ids.contains(id))
                ids.append(id);
        }
    }
    for (const QString& id : qAsConst(ids)) {
        for (const HSharedPtr& row : qAsConst(m_nodeRows)) {
            bool ok = false;
            if (row->gs(QStringLiteral("node_id"), ok) == id) {
                nodes.append(snapshotOf(*row));
                break;
            }
        }
    }
}

NodeDataPtr CNodeManager::snapshotOf(const CHIntent& row)
{
    // Only CNodeData rows are kept in the table (initialize()).
    return NodeDataPtr(new CNodeData(static_cast<const CNodeData&>(row)));
}

NodeDataList CNodeManager::snapshotsLocked() const
{
    NodeDataList nodes;
    for (const HSharedPtr& row : m_nodeRows)
        nodes.append(snapshotOf(*row));
    return nodes;
}

QStringList CNodeManager::busyNodeAddressesLocked() const
{
    QStringList addresses;
    for (const HSharedPtr& row : m_nodeRows) {
        if (isBusyState(stateOf(*row))) {
            bool ok = false;
            addresses.append(row->gs(QStringLiteral("node_ip"), ok));
        }
    }
    return addresses;
}

// ---- stop and deregister ----

void CNodeManager::slotSetStopService()
{
    NodeDataList nodes;
    QStringList busy;
    {
        QMutexLocker locker(&m_mutex);
        nodes = snapshotsLocked();
        busy = busyNodeAddressesLocked();
    }
    if (nodes.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No nodes available, signal to set the service state as stopped is completed"));
        emit signalSetServiceStopCompleted();
        return;
    }
    if (!busy.isEmpty()) {
        emit signalSetServiceStopFailed(QString::fromLatin1(STOP_REFUSED_TEXT).arg(busy.join(QLatin1Char('\n'))));
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Signalling to set the service state as stopped for %1 nodes").arg(nodes.size()));
    emit signalSetServiceStopInRis(nodes);
}

void CNodeManager::slotSetServiceStopInRisCompleted()
{
    emit signalSetServiceStopCompleted();
}

void CNodeManager::slotDeregisterProvider()
{
    NodeDataList nodes;
    {
        QMutexLocker locker(&m_mutex);
        nodes = snapshotsLocked();
    }
    if (nodes.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No nodes available, deregister completed"));
        emit signalDeregisterProviderCompleted();
        return;
    }
    emit signalDeregisterProviderInRis(nodes);
}

void CNodeManager::slotDeregisterProviderInRisCompleted(QStringList vykAddresses)
{
    Q_UNUSED(vykAddresses)
    // Only the deregister command removes providers so far: no profile clean-up collects nodes.
    emit signalDeregisterProviderCompleted();
}

void CNodeManager::slotCleanupNodeDetails(TessuraRequestList requests)
{
    if (!requests.isEmpty())
        KYT_LOG_WARN(QStringLiteral("Node Manager: clean-up of %1 removed profiles is not available yet").arg(requests.size()));
}

// ---- poll cycle ----

void CNodeManager::slotRecover()
{
    emit signalRecoverySucceeded();
}

void CNodeManager::slotSetLastOperationTime()
{
    // Choosing the nodes whose state calls for a stamp belongs to the recovery work; none yet.
    emit signalSetLastOperationTimeInRis(NodeDataList(), getAutoMode());
}

void CNodeManager::slotSetLastOperationTimeInRisCompleted()
{
    emit signalSetLastOperationTimeCompleted();
}

void CNodeManager::slotNodeManagerUpdateNodeData(TessuraRequestList requests)
{
    if (!requests.isEmpty())
        KYT_LOG_WARN(QStringLiteral("Node Manager: node creation for %1 requests is not available yet").arg(requests.size()));
    emit signalNodeUpdateDone();
}

void CNodeManager::slotRegisterKYTProviderInRisCompleted(NodeDataList nodes)
{
    emit signalProviderRegistrationCompleted(nodes);
}

// ---- not built yet: requests, recovery chain, activation and reboot handling ----

void CNodeManager::slotNodeManagerUpdateHostData(HostDataMultiHash hostDataMultiHash)
{
    Q_UNUSED(hostDataMultiHash)
}

void CNodeManager::slotPendingFailedTessuraRequests(TessuraRequestList requests)
{
    Q_UNUSED(requests)
}

void CNodeManager::slotRecoverStage(NodeDataList nodes)
{
    Q_UNUSED(nodes)
}

void CNodeManager::slotRecoverDeploy(NodeDataList nodes)
{
    Q_UNUSED(nodes)
}

void CNodeManager::slotRegisterKYTProvider(TessuraRequestList requests)
{
    Q_UNUSED(requests)
}

void CNodeManager::slotRemoveNodeDataExceptThisList(QStringList profileIds)
{
    Q_UNUSED(profileIds)
}

void CNodeManager::slotReviewActivationStatus(NodeDataList nodes)
{
    Q_UNUSED(nodes)
}

void CNodeManager::slotUpdateSyncInRIS()
{
}

void CNodeManager::slotUpdateTSActivatedNodes(NodeDataList nodes)
{
    Q_UNUSED(nodes)
}

void CNodeManager::slotSetNodeStateToStageFailed()
{
}

void CNodeManager::slotSetNodeStateToDeployFailed()
{
}

void CNodeManager::slotSetNodeStateToActivated()
{
}

void CNodeManager::slotHandlePendingRebootNodes()
{
}

void CNodeManager::slotUpdateRISForSyncFailedNodes()
{
}

void CNodeManager::moveRebootPendingToActivated()
{
}

void CNodeManager::slotNodeManagerKillTimer()
{
}

void CNodeManager::slotNodeManagerStartTimer()
{
}
