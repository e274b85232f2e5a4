#ifndef KYTESXI_NODEMANAGERJOBACCESS_H
#define KYTESXI_NODEMANAGERJOBACCESS_H

#include "jobnodeaccess.h"

class CNodeManager;

// The job manager's view of the node manager, called from the job manager's thread; each call
// is answered under the node manager's own mutex.
class CNodeManagerJobAccess : public CJobNodeAccess
{
public:
    explicit CNodeManagerJobAccess(CNodeManager* nodeManager);

    [[nodiscard]] int getNodeData(const QString& nodeId, CNodeData& copy) override;
    int updateStageResults(NodeDataList& nodes, CNodeData::nodeStatus state, bool fetchToken,
                           const QString& bundleVersion) override;
    void updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state) override;
    [[nodiscard]] int updateNodeDataScheduleStatus(NodeDataList& nodes) override;
    bool serviceReboots() override;

private:
    CNodeManager* mp_nodeManager = nullptr; // not owned
};

#endif
