#ifndef KYTESXI_JOBMANAGER_H
#define KYTESXI_JOBMANAGER_H

#include <QList>
#include <QString>
#include <QStringList>

#include "tessurarequest.h"
#include "singleton.h"
#include "threadedcomponent.h"

class CJobExecutor;
class CRisManager;

// Job manager: turns update requests into jobs and dispatches them in batches to the job
// executor. Lives on its own thread; owns the request snapshots it is sent, its job queue and
// the job executor.
//
// Job intake and dispatch are not built yet: the requests of a poll are only counted.
class CJobManager : public CThreadedComponent, public CSingleton<CJobManager>
{
    Q_OBJECT
public:
    // The service uses getInstance(); tests make instances of their own.
    ~CJobManager() override;
    CJobManager();
    // Creates the job executor (and with it the update-engine driver and the report processor)
    // for the given state publisher; 0 on success, 1 when that set-up fails.
    int initialize(CRisManager* publisher);
    // Whole minutes from now to the schedule (both ISO 8601 texts, UTC when without zone),
    // truncated toward zero and negative once the schedule has passed; 0 when either is no
    // valid time.
    static int minutesRemainingForSchedule(const QString& schedule, const QString& now);

signals:
    void signalDeployCompleted();
    void signalNodeManagerUpdateNodeData(TessuraRequestList requests);

public slots:
    void slotNodeUpdateDone();
    void slotRemoveNodesFromJobQueue(QStringList jobIds);
    void slotTessuraQueueRead(TessuraRequestList requests);

private:
    Q_DISABLE_COPY(CJobManager)

    CJobExecutor* mp_jobExecutor = nullptr; // owned; lives on its own thread until the process ends
    CRisManager* mp_risManager = nullptr;   // not owned
};

#endif
