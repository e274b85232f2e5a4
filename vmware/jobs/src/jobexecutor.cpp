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
