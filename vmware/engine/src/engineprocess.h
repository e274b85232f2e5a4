#ifndef KYTESXI_ENGINEPROCESS_H
#define KYTESXI_ENGINEPROCESS_H

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <vector>

// One run of the update engine, in a process group of its own: the engine starts helpers of its
// own (its background service among them), and a run that outlives its bound is ended with all
// of them. Lives on the thread that starts it.
class CEngineProcess : public QProcess
{
    Q_OBJECT
public:
    // Time a killed run gets to be reaped.
    static constexpr int kReapBoundMs = 5000;
    // How long a held run waits for releaseStart() before it gives up without running.
    static constexpr int kHoldBoundMs = 60000;

    // How long a run of any kind but the deployment may be waited for by the next start of a
    // service killed while it ran (before time scaling): the longest bound of such a run.
    static constexpr int kStepRecordBoundMs = 21600000;

    // A run that is not held (every run but the deployment, which records itself) is recorded
    // as soon as it has started and its record removed once it has ended: a service killed
    // meanwhile finds it at its next start and waits for it.
    CEngineProcess();
    ~CEngineProcess() override;

    // Kills the whole group of the run and reaps it within kReapBoundMs.
    void killGroup();
    // The run's standard input becomes the reading end of this named pipe, opened by the run
    // itself before the program starts, without blocking and without following a link; only a
    // FIFO of this user is taken. When it cannot be taken the run keeps the closed input of an
    // ordinary run, so it never holds the pipe and a writer sees no reader. Set before start.
    void setStandardInputPipe(const QString& path);
    // The next start() makes the process and its group, then holds it before the program runs
    // until releaseStart(): its process group is known (processId()) and can be recorded first.
    // False when the hold could not be prepared (the run is then not held). Before start.
    [[nodiscard]] bool holdStart();
    // Lets a held run go on to its program; false when it could not be told (it then ends
    // without running the program, at the latest after kHoldBoundMs).
    [[nodiscard]] bool releaseStart();
    // A held run ends without running its program.
    void cancelStart();
    // The next start() executes the program held by this descriptor (a sealed copy of the
    // verified engine) instead of the file named by start()'s program, which only gives the run
    // its name (argv[0]); `args` must be start()'s arguments. The descriptor stays the caller's
    // and must stay open until the run has started. Before start.
    void setExecutableImage(int fd, const QString& shownProgram, const QStringList& args);

    // Exit code of a run whose program image could not be executed.
    static constexpr int kImageNotExecutedExit = 126;

protected:
    void setupChildProcess() override;

private:
    Q_DISABLE_COPY(CEngineProcess)

    void closeHold();
    void recordStep();
    void discardStep();
    // In the child: the named pipe becomes its standard input (see setStandardInputPipe).
    void takeStandardInputPipe();

    // Encoded once before the fork: the child may only make async-signal-safe calls.
    QByteArray m_standardInputPipe;
    // The program image to execute, -1 for none, and its argument vector, built before the fork.
    int m_imageFd = -1;
    QList<QByteArray> m_imageArgs;
    std::vector<char*> m_imageArgv;
    // The hold: the child waits for one byte on the reading end; -1 while there is none.
    int m_holdRead = -1;
    int m_holdWrite = -1;
    // A held run is a deployment, recorded by its starter.
    bool m_held = false;
    // The group of the run this object recorded; -1 when none.
    qint64 m_recordedGroup = -1;
};

#endif
