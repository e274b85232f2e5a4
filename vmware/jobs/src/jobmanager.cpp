#include "jobmanager.h"

#include "jobexecutor.h"
#include "log.h"

CJobManager::CJobManager()
    : CThreadedComponent(QStringLiteral("JobManager"))
{
}

CJobManager::~CJobManager() = default;

int CJobManager::initialize(CRisManager* publisher)
{
    mp_risManager = publisher;
    if (!mp_jobExecutor)
        mp_jobExecutor = new CJobExecutor();
    if (mp_jobExecutor->initialize(publisher) != 0) {
        KYT_LOG_ERROR(QStringLiteral("Job Manager Initialization Failed"));
        return 1;
    }
    return 0;
}

void CJobManager::slotNodeUpdateDone()
{
}

void CJobManager::slotRemoveNodesFromJobQueue(QStringList jobIds)
{
    Q_UNUSED(jobIds)
}

void CJobManager::slotTessuraQueueRead(TessuraRequestList requests)
{
    if (!requests.isEmpty())
        KYT_LOG_WARN(QStringLiteral("Job Manager: %1 update requests received; job dispatch is not available yet")
                         .arg(requests.size()));
}
