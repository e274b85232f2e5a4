#include "nodemanagerjobaccess.h"

#include "log.h"
#include "nodemanager.h"

namespace {

QString textMember(const CNodeData& node, const char* name)
{
    bool ok = false;
    const QString value = node.getStringMember(QLatin1String(name), ok);
    return ok ? value : QString();
}

} // namespace

CNodeManagerJobAccess::CNodeManagerJobAccess(CNodeManager* nodeManager)
    : mp_nodeManager(nodeManager)
{
}

int CNodeManagerJobAccess::getNodeData(const QString& nodeId, CNodeData& copy)
{
    NodeDataList nodes;
    QStringList ids{nodeId};
    if (mp_nodeManager)
        mp_nodeManager->getNodeDataList(ids, nodes);
    if (nodes.isEmpty() || !nodes.first()) {
        KYT_LOG_INFO(QStringLiteral("Node Data with node ID %1 does not exist").arg(nodeId));
        return 1;
    }
    const CNodeData& stored = *nodes.first();
    copy = stored;
    // A snapshot carries the stored members; the fields the publisher reads are filled from them.
    copy.m_nodeId = nodeId;
    copy.m_nodeIp = textMember(stored, "node_ip");
    copy.m_vykIp = textMember(stored, "node_vyk_ip");
    copy.m_jobId = textMember(stored, "node_job_id");
    copy.m_qomId = textMember(stored, "node_qom_id");
    copy.m_installType = textMember(stored, "node_install_type");
    copy.m_applianceIp = textMember(stored, "node_appliance_ip");
    copy.m_scheduleDateTime = textMember(stored, "node_schedule_datetime");
    copy.m_scheduleDelayedDateTime = textMember(stored, "node_schedule_delayed_datetime");
    copy.m_scheduleStatus = textMember(stored, "node_schedule_status");
    return 0;
}

int CNodeManagerJobAccess::updateStageResults(NodeDataList& nodes, CNodeData::nodeStatus state, bool fetchToken,
                                              const QString& bundleVersion)
{
    Q_UNUSED(fetchToken)
    Q_UNUSED(bundleVersion)
    KYT_LOG_ERROR(QStringLiteral("Storing state %1 on %2 nodes failed: the node manager cannot store job states yet")
                      .arg(CNodeData::convertNodeStateToString(state))
                      .arg(nodes.size()));
    return 1;
}

void CNodeManagerJobAccess::updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state)
{
    KYT_LOG_ERROR(QStringLiteral("Storing published state %1 on %2 nodes failed: the node manager cannot store job states yet")
                      .arg(CNodeData::convertNodeStateToString(state))
                      .arg(nodes.size()));
}

int CNodeManagerJobAccess::updateNodeDataScheduleStatus(NodeDataList& nodes)
{
    KYT_LOG_ERROR(QStringLiteral("Storing the schedule status of %1 nodes failed: the node manager cannot store it yet")
                      .arg(nodes.size()));
    return 1;
}
