#include "jobmanager.h"

#include <QDateTime>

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

int CJobManager::minutesRemainingForSchedule(const QString& schedule, const QString& now)
{
    auto parse = [](const QString& text) {
        QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (time.isValid() && time.timeSpec() == Qt::LocalTime)
            time.setTimeSpec(Qt::UTC);
        return time;
    };
    const QDateTime scheduled = parse(schedule);
    const QDateTime current = parse(now);
    if (!scheduled.isValid() || !current.isValid())
        return 0;
    return int(current.msecsTo(scheduled) / 60000);
}
