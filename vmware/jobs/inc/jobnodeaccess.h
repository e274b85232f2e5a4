#ifndef KYTESXI_JOBNODEACCESS_H
#define KYTESXI_JOBNODEACCESS_H

#include <QString>

#include "nodedata.h"

// What the job manager asks of the node table directly, from its own thread: node copies for the
// state publisher and the schedule states stored on the nodes. The node manager answers each
// call under its own mutex; tests put a table of their own in its place.
class CJobNodeAccess
{
public:
    virtual ~CJobNodeAccess();

    // Fills copy from the stored node with that node ID: 0 when the node is known, 1 when not
    // (copy then stays as it was).
    [[nodiscard]] virtual int getNodeData(const QString& nodeId, CNodeData& copy) = 0;
    // Sets state and the message codes of each copy on its stored node; with fetchToken each
    // copy also gets a fresh management-processor token. 0 when it was stored.
    virtual int updateStageResults(NodeDataList& nodes, CNodeData::nodeStatus state, bool fetchToken,
                                   const QString& bundleVersion) = 0;
    // Stores the state on the nodes of the copies once their publication is over (with 30 also
    // their schedule delayed date-time; with 31 their requests are reported finished).
    virtual void updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state) = 0;
    // Stores the schedule status text of each copy: 0 when at least one node was known.
    [[nodiscard]] virtual int updateNodeDataScheduleStatus(NodeDataList& nodes) = 0;
    // Whether the service asks for the hosts' reboots after their deployments, as the order
    // verdict weighs a host waiting for that reboot; false where no node manager answers.
    virtual bool serviceReboots();
};

#endif
