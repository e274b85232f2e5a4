#ifndef KYTESXI_DYVJYRADAPTER_ESXI_H
#define KYTESXI_DYVJYRADAPTER_ESXI_H

#include <QObject>

#include <atomic>

// Update-engine driver for ESXi hosts: launches the engine, stages and deploys baselines and
// watches the runs. Lives on the main thread, whose events its long waits keep serving; created
// by the job executor.
//
// Engine runs are not built yet; only the process id of the last run exists.
class CDYVJYRAdapter_Esxi : public QObject
{
    Q_OBJECT
public:
    CDYVJYRAdapter_Esxi();
    ~CDYVJYRAdapter_Esxi() override;

    // Process id of the engine run started last; -1 while none has been started. Written on
    // the main thread, read by the stop command on the command thread.
    static std::atomic<long long> pid;

private:
    Q_DISABLE_COPY(CDYVJYRAdapter_Esxi)
};

#endif
