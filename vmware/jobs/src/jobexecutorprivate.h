#ifndef KYTESXI_JOBEXECUTORPRIVATE_H
#define KYTESXI_JOBEXECUTORPRIVATE_H

#include "jobexecutor.h"
#include "vcenternodedata.h"

// An execution entry as the executor keeps it: the entry that the driver and the report
// processor read, plus what it owns behind the entry's plain pointers (the node copies and the
// vCenter records). Freed when the last holder lets go, so a partner that still works on it
// never reads freed memory.
class CJobExecutor::CEntry : public CJobExecutorEntry
{
public:
    CEntry() = default;
    ~CEntry() override
    {
        // The credentials leave memory with the entry.
        for (CVcenterNodeData* vcenter : qAsConst(*mp_vcenterTargets)) {
            vcenter->vcenterPassword.fill(QLatin1Char('\0'));
            vcenter->vcenterPassword.clear();
            delete vcenter;
        }
        mp_vcenterTargets->clear();
    }

    // Keeps m_nodes (the plain pointers the driver and report processor read) in step.
    void setNodes(const NodeDataList& nodes)
    {
        m_ownedNodes = nodes;
        m_nodes.clear();
        for (const NodeDataPtr& node : nodes)
            m_nodes.append(node.data());
    }

    // The working node copies, in arrival order.
    NodeDataList m_ownedNodes;

private:
    Q_DISABLE_COPY(CEntry)
};

#endif
