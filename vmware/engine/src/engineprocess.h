#ifndef KYTESXI_ENGINEPROCESS_H
#define KYTESXI_ENGINEPROCESS_H

#include <QByteArray>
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
    // The run's standard input becomes the reading end of this named pipe, opened by the run
    // itself before the program starts, without blocking and without following a link; only a
    // FIFO of this user is taken. When it cannot be taken the run keeps the closed input of an
    // ordinary run, so it never holds the pipe and a writer sees no reader. Set before start.
    void setStandardInputPipe(const QString& path);

protected:
    void setupChildProcess() override;

private:
    Q_DISABLE_COPY(CEngineProcess)

    // Encoded once before the fork: the child may only make async-signal-safe calls.
    QByteArray m_standardInputPipe;
};

#endif
