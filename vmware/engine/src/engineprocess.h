#ifndef KYTESXI_ENGINEPROCESS_H
#define KYTESXI_ENGINEPROCESS_H

#include <QProcess>

// One run of the update engine, in a process group of its own: the engine starts helpers of its
// own (its background service among them), and a run that outlives its bound is ended with all
// of them. Lives on the thread that starts it.
class CEngineProcess : public QProcess
{
    Q_OBJECT
public:
    // Time a killed run gets to be reaped.
    static constexpr int kReapBoundMs = 5000;

    CEngineProcess() = default;
    ~CEngineProcess() override;

    // Kills the whole group of the run and reaps it within kReapBoundMs.
    void killGroup();

protected:
    void setupChildProcess() override;

private:
    Q_DISABLE_COPY(CEngineProcess)
};

#endif
