#include "jobexecutor.h"

#include "dyvjyradapter_esxi.h"
#include "dyvjyrfileprocessor.h"
#include "log.h"

CJobExecutor::CJobExecutor()
    : CThreadedComponent(QStringLiteral("JobExecutor"))
{
}

// Never reached while the service runs: the executor lasts as long as the process.
CJobExecutor::~CJobExecutor() = default;

int CJobExecutor::initialize(CRisManager* publisher)
{
    mp_risManager = publisher;
    if (!mp_engineDriver)
        mp_engineDriver = new CDYVJYRAdapter_Esxi();
    if (!mp_reportProcessor) {
        mp_reportProcessor = new CDYVJYRFileProcessor();
        mp_reportProcessor->moveToOwnThread();
        if (!mp_reportProcessor->startOwnThread())
            return 1;
    }
    moveToOwnThread();
    return startOwnThread() ? 0 : 1;
}

void CJobExecutor::slotJobExecute(JobEntryList jobs, BaseLineDataPtr baseline)
{
    KYT_LOG_WARN(QStringLiteral("Job Executor: deployment of %1 jobs of baseline %2 is not available yet")
                     .arg(jobs.size())
                     .arg(baseline ? baseline->m_qomId : QString()));
}

void CJobExecutor::slotDownloadComponentsOnly(JobEntryPtr job, BaseLineDataPtr baseline)
{
    Q_UNUSED(baseline)
    const QString qomId = job ? job->m_qomId : QString();
    KYT_LOG_WARN(QStringLiteral("Job Executor: downloads are not available yet; nothing fetched for %1").arg(qomId));
    emit signalDownloadCompleted(qomId, QString());
}

void CJobExecutor::slotAbandonDispatch()
{
    KYT_LOG_WARN(QStringLiteral("Job Executor: the dispatch in hand was given up by the Job Manager"));
}
