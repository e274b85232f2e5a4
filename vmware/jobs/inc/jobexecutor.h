#ifndef KYTESXI_JOBEXECUTOR_H
#define KYTESXI_JOBEXECUTOR_H

#include <QString>
#include <QStringList>

#include "baselinedata.h"
#include "jobentry.h"
#include "threadedcomponent.h"

class CDYVJYRAdapter_Esxi;
class CDYVJYRFileProcessor;
class CRisManager;

// Job executor: runs one batch of jobs from staging to published results. Lives on its own
// thread; created by the job manager on the main thread during start-up. Owns the update-engine
// driver and the report processor; the jobs and nodes of a batch reach it as snapshots, which
// are then its own.
//
// The pipeline is not built yet: it creates its update-engine driver and report processor, and
// it answers the job manager's dispatches only where it can do so truthfully: a download reports
// no engine version (nothing was fetched); a batch gets no answer, so the job manager gives it up
// at its limit and fails its jobs.
class CJobExecutor : public CThreadedComponent
{
    Q_OBJECT
public:
    CJobExecutor();
    ~CJobExecutor() override;

    // Creates the update-engine driver (main thread) and the report processor (its own thread)
    // and starts the executor's thread; 0 on success.
    int initialize(CRisManager* publisher);

signals:
    // The job IDs of the batch it handled.
    void signalJobExecutionCompleted(QStringList jobIds);
    // A download for that baseline ended; the engine version is empty when it failed.
    void signalDownloadCompleted(QString qomId, QString jyrVersion);

public slots:
    // A batch of job copies with a copy of their baseline; both are the executor's own.
    void slotJobExecute(JobEntryList jobs, BaseLineDataPtr baseline);
    // A download for the job's baseline; the job's kind says whether components come too.
    void slotDownloadComponentsOnly(JobEntryPtr job, BaseLineDataPtr baseline);
    // The job manager gave up the dispatch in hand: drop it and send no answer for it.
    void slotAbandonDispatch();

private:
    Q_DISABLE_COPY(CJobExecutor)

    CDYVJYRAdapter_Esxi* mp_engineDriver = nullptr;    // owned; lives on the main thread
    CDYVJYRFileProcessor* mp_reportProcessor = nullptr; // owned; lives on its own thread
    CRisManager* mp_risManager = nullptr;               // not owned
};

#endif
