#ifndef KYTESXI_JOBENTRY_H
#define KYTESXI_JOBENTRY_H

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QSharedPointer>
#include <QString>

#include "hintentinheritor.h"

// One deployment job made from an update request. The job orchestration works on the plain
// fields under its own mutex; the members are never given values. Not locked.
class CJobEntry : public CHIntentInheritor
{
public:
    enum JobStatus : int {
        JOB_NONE = 0,
        JOB_PENDING = 2,
        // Sent to the executor in a scheduled batch.
        JOB_DEPLOY_STARTED = 6,
        JOB_SCHEDULED = 12,
        JOB_SCHEDULE_DELAYED = 13,
    };

    // What m_kind asks of a job sent for a download only.
    enum DownloadKind : int {
        DOWNLOAD_NONE = 0,
        DOWNLOAD_COMPONENTS = 1,
        DOWNLOAD_ENGINE_ONLY = 2,
    };

    CJobEntry();
    // Copies and assignments carry the members only; the working state below starts afresh.
    CJobEntry(const CJobEntry& other);
    CJobEntry& operator=(const CJobEntry& other);
    ~CJobEntry() override;

    KYT_HINTENT_CLASS(CJobEntry)

    // The request's server-profile UUID.
    QString m_jobId;
    QString m_qomId;
    // Equals the node ID.
    QString m_hostId;
    QString m_hostIp;
    QString m_vykIp;
    QString m_vcenterIp;
    QString m_installType;
    QString m_applianceIp;
    // The page's force flag, which the run takes.
    bool m_forceInstall = false;
    // The profile's, by which the job's order is compared with a later request of it.
    bool m_profileForceInstall = false;
    JobStatus m_status = JOB_NONE;
    // A DownloadKind when the job is sent for a download only.
    int m_kind = DOWNLOAD_NONE;
};

// Jobs cross threads in shared pointers: once sent, a job is its receiver's and the sender no
// longer changes it. A copy carries the members only, so a sender that copies fills the fields.
typedef QSharedPointer<CJobEntry> JobEntryPtr;
typedef QList<JobEntryPtr> JobEntryList;
// Job ID -> job.
typedef QHash<QString, JobEntryPtr> JobEntryHash;
// Baseline ID -> its jobs.
typedef QMultiHash<QString, JobEntryPtr> JobEntryMultiHash;

Q_DECLARE_METATYPE(JobEntryPtr)
Q_DECLARE_METATYPE(JobEntryMultiHash)

#endif
