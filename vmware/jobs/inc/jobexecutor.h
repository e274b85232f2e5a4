#ifndef KYTESXI_JOBEXECUTOR_H
#define KYTESXI_JOBEXECUTOR_H

#include "threadedcomponent.h"

class CDYVJYRAdapter_Esxi;
class CDYVJYRFileProcessor;
class CRisManager;

// Job executor: runs one batch of jobs from staging to published results. Lives on its own
// thread; created by the job manager on the main thread during start-up. Owns the update-engine
// driver and the report processor; the jobs and nodes of a batch reach it as snapshots, which
// are then its own.
//
// The pipeline is not built yet: it only creates its update-engine driver and report processor.
class CJobExecutor : public CThreadedComponent
{
    Q_OBJECT
public:
    CJobExecutor();
    ~CJobExecutor() override;

    // Creates the update-engine driver (main thread) and the report processor (its own thread)
    // and starts the executor's thread; 0 on success.
    int initialize(CRisManager* publisher);

private:
    Q_DISABLE_COPY(CJobExecutor)

    CDYVJYRAdapter_Esxi* mp_engineDriver = nullptr;    // owned; lives on the main thread
    CDYVJYRFileProcessor* mp_reportProcessor = nullptr; // owned; lives on its own thread
    CRisManager* mp_risManager = nullptr;               // not owned
};

#endif
