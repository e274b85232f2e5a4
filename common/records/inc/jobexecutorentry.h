#ifndef KYTESXI_JOBEXECUTORENTRY_H
#define KYTESXI_JOBEXECUTORENTRY_H

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "hintentinheritor.h"

class CNodeData;
class CVcenterNodeData;

// A batch of jobs with one baseline, force flag and install type that is staged and deployed
// together. Made and deleted by the job executor on its thread; not locked. The members are
// never given values, and the class is never stored: its table name is not its class name.
class CJobExecutorEntry : public CHIntentInheritor
{
public:
    typedef QHash<QString, CVcenterNodeData*> VcenterTargets;

    CJobExecutorEntry();
    // Copies carry the members only and get an empty target table of their own; assignment
    // replaces the members and keeps the target's working state.
    CJobExecutorEntry(const CJobExecutorEntry& other);
    CJobExecutorEntry& operator=(const CJobExecutorEntry& other);
    // Frees the target table but neither its values nor the node copies: the job orchestration
    // releases those once no queued signal can still carry them.
    ~CJobExecutorEntry() override;

    KYT_HINTENT_CLASS(CJobExecutorEntry)

    // The validation drops the ID of a node whose request changed.
    QStringList m_nodeIds;
    // Server-profile UUIDs of the entry's jobs.
    QStringList m_jobIds;
    QString m_qomId;
    // From the baseline record's location and save location.
    QString m_qomUri;
    QString m_stagingRoot;
    // The node list of the engine's report processing.
    QStringList m_hostIds;
    QList<CNodeData*> m_nodes; // not owned
    // Per vCenter address: its credentials and the entry's hosts it manages; input of the
    // engine's input file.
    VcenterTargets* mp_vcenterTargets = new VcenterTargets(); // owned; the values are not
    bool m_forceInstall = false;
    QString m_installType;
    // The entry only downloads (components or the engine) and deploys nothing.
    bool m_downloadOnly = false;
    // For a download-only entry, the job's download kind (1 components, 2 engine only).
    int m_jobKind = 0;
};

#endif
