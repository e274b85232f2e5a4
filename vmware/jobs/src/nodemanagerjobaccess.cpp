/*
 * Forwards the job code's node lookups and updates to the node manager, reporting success as 0.
 * The manager is optional: without one, lookups and updates that return a code give 1, the state
 * update does nothing and serviceReboots answers false. The pointer is only stored, never deleted
 * here.
 */
#include "nodemanagerjobaccess.h"

#include "log.h"
#include "nodemanager.h"

CNodeManagerJobAccess::CNodeManagerJobAccess(CNodeManager* nodeManager)
    : mp_nodeManager(nodeManager)
{
}

int CNodeManagerJobAccess::getNodeData(const QString& nodeId, CNodeData& copy)
{
    if (!mp_nodeManager || mp_nodeManager->getNodeData(nodeId, &copy) != 0) {
        KYT_LOG_INFO(QStringLiteral("Node Data with node ID %1 does not exist").arg(nodeId));
        return 1;
    }
    return 0;
}

int CNodeManagerJobAccess::updateStageResults(NodeDataList& nodes, CNodeData::nodeStatus state, bool fetchToken,
                                              const QString& bundleVersion)
{
    if (!mp_nodeManager)
        return 1;
    // The states are stored either way; a failed token leaves its node marked for publishing again.
    return mp_nodeManager->updateStageResultsWithNodeManager(nodes, state, fetchToken, bundleVersion) ? 1 : 0;
}

void CNodeManagerJobAccess::updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state)
{
    if (mp_nodeManager)
        mp_nodeManager->updateNodeDataStates(nodes, state);
}

int CNodeManagerJobAccess::updateNodeDataScheduleStatus(NodeDataList& nodes)
{
    // The manager's own code is passed on unchanged, unlike the stage update, which is reduced to
    // 0 or 1.
    return mp_nodeManager ? mp_nodeManager->updateNodeDataScheduleStatus(nodes) : 1;
}

bool CNodeManagerJobAccess::serviceReboots()
{
    return mp_nodeManager && mp_nodeManager->getAutoMode();
}
