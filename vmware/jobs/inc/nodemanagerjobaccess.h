#ifndef KYTESXI_NODEMANAGERJOBACCESS_H
#define KYTESXI_NODEMANAGERJOBACCESS_H

#include "jobnodeaccess.h"

class CNodeManager;

// The job manager's view of the node manager, called from the job manager's thread. Node copies
// come from the node manager's snapshots; the operations that store schedule states on nodes are
// not offered by the node manager yet, so they log that the state was not stored and report the
// failure.
class CNodeManagerJobAccess : public CJobNodeAccess
{
public:
    explicit CNodeManagerJobAccess(CNodeManager* nodeManager);

    [[nodiscard]] int getNodeData(const QString& nodeId, CNodeData& copy) override;
    int updateStageResults(NodeDataList& nodes, CNodeData::nodeStatus state, bool fetchToken,
                           const QString& bundleVersion) override;
    void updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state) override;
    [[nodiscard]] int updateNodeDataScheduleStatus(NodeDataList& nodes) override;

private:
    CNodeManager* mp_nodeManager = nullptr; // not owned
};

#endif
