#ifndef KYTESXI_DYVJYRADAPTER_H
#define KYTESXI_DYVJYRADAPTER_H

#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <memory>

class CDYVToolsSystemInventoryNS;
class CEngineImage;
class CEngineProcess;

// Starts the update engine of one engine folder: synchronous and detached runs, each bounded,
// exit codes turned into return codes, the engine's version read and judged, the wrapper script;
// around the runs, the bundle description and the collection of the engine's logs. A plain class
// used on the thread of its owner (the engine driver's: the main thread).
//
// It starts whatever lies in the engine folder: the driver verifies the folder before any run.
class CDYVJYRAdapter
{
public:
    // Bounds of the engine's runs (before the time scale): login and validation, deletion, the
    // version answer and the log collection script.
    static constexpr int kLongRunBoundMs = 21600000;
    static constexpr int kDeleteBoundMs = 600000;
    static constexpr int kVersionBoundMs = 60000;
    static constexpr int kGatherLogsBoundMs = 600000;
    // The oldest engine accepted, and the first whose deployment goes through the wrapper.
    static constexpr int kOldestMajor = 7;
    static constexpr int kOldestMinor = 4;
    static constexpr int kWrapperMajor = 8;
    static constexpr int kWrapperMinor = 4;
    // The program of every run, relative to the engine folder, by generation.
    static const QString kEngineBinary;
    static const QString kOldEngineBinary;

    CDYVJYRAdapter();
    explicit CDYVJYRAdapter(const QString& engineDirectory);
    virtual ~CDYVJYRAdapter();

    // Runs the engine with the arguments and waits for its end at most timeLimitMs (time-scaled)
    // while this thread's events are served; a run still busy then is killed with everything it
    // started. RC_FAILURE when the engine did not start, did not end in time or crashed; else its
    // exit code mapped.
    [[nodiscard]] int runDYVJYR(const QStringList& args, int timeLimitMs, bool debranded);
    // Records a detached run before its program runs: given the run's process group, true once
    // the record is durable. False keeps the program from running.
    typedef std::function<bool(qint64 processGroup)> StartRecorder;
    // Starts the engine and returns at once: 0 with its process id, 1 when it did not start. An
    // engine version of 8.4 or later (compared as numbers) goes through the wrapper script.
    // With standardInputPipe the run reads its standard input from that named pipe of ours
    // (CEngineProcess::setStandardInputPipe); otherwise its input is closed. With recordStart
    // the run's process is made and held until recordStart has recorded its group: a program
    // that outlives the service is always one whose group was recorded.
    // One detached run at a time; waitForDetachedRun ends it.
    [[nodiscard]] int runDYVJYRDetached(const QStringList& args, long long& processId, bool debranded,
                                        const QString& engineVersion, const QString& standardInputPipe = QString(),
                                        const StartRecorder& recordStart = StartRecorder());
    // Called before each step of waitForDetachedRun while the run is alive; false ends the run.
    typedef std::function<bool()> StepAction;
    // Waits for the detached run while serving this thread's events, logging every stepMs, for at
    // most boundMs (both time-scaled); beforeEachStep, when given, runs first at every step. A
    // run still busy at the bound, or that beforeEachStep gave up, is killed with everything it
    // started. RC_FAILURE when nothing was started, the run was killed or it crashed; else its
    // exit code mapped.
    [[nodiscard]] int waitForDetachedRun(int boundMs, int stepMs, const StepAction& beforeEachStep = StepAction());
    // Writes the wrapper that starts x64/jyr_bin_x64 of its own folder with the arguments as
    // they were given; mode 0755. False when it could not be written.
    [[nodiscard]] bool createJyrlaunchScript(const QString& scriptPath);
    // Asks the engine for its version, serving this thread's events while it answers: 0 (7.4 or
    // later), 37 (older or unreadable) or 34 (the engine did not answer, versionText untouched);
    // 93 under the third flag for 8.2 and later.
    [[nodiscard]] int checkDYVJYRVersion(bool debranded, QString& versionText, bool reportNewerThan82);
    int validateCommandResponse(int exitCode) const;

    // "major.minor" read as two numbers; false when the text holds no such pair.
    [[nodiscard]] static bool parseVersion(const QString& text, int& major, int& minor);
    // Whether a version text names at least major.minor (a text that is no version does not).
    static bool versionAtLeast(const QString& text, int major, int minor);

    // The bundle description ("bp*.xml") in the folder, first by name without regard to case.
    [[nodiscard]] bool getBPXMLFile(const QString& folder, QString& xmlPath) const;
    // The bundle's version (with its revision behind a blank) from its description in the folder
    // (the engine folder when empty): 0 when read, 1 otherwise (text untouched).
    [[nodiscard]] int readQOMVersion(QString& versionText, const QString& folder) const;
    // The last path segment of a bundle location: 0 with the name, 1 when it has none.
    [[nodiscard]] int getbpFileNameFromHttpPath(const QString& location, QString& fileName) const;
    // Runs the log collection script of the program folder in a private folder of its own and
    // keeps its archive as "<tag>_<name>" in the "logs" folder of the service temp folder, the
    // previous archive of that tag replaced. An archive that cannot be copied is kept where it is.
    void gatherLogs(const QString& tag, bool debranded);
    // The folder of gatherlogs.sh; the service executable's folder unless set.
    void setProgramFolder(const QString& folder);
    QString programFolder() const;

    // The inventory document of an activated node rewritten to its after-activation form; 0 when
    // a component was turned from reboot-pending to success, 1 otherwise.
    [[nodiscard]] int updateActivationResults(CDYVToolsSystemInventoryNS& inventory, QString& failedComponents);

    QString engineDirectory() const { return m_engineDirectory; }

protected:
    // The engine binary of the generation in the engine folder (absolute).
    QString launcherPath(bool debranded) const;
    // The sealed copy of the debranded engine binary that passed the engine check: every run of
    // that generation executes it rather than the file (which only names the run). Null: the
    // file itself runs (the driver runs nothing unverified, so it has a copy whenever it runs).
    void setEngineImage(const QSharedPointer<CEngineImage>& image) { m_engineImage = image; }
    bool hasEngineImage() const { return !m_engineImage.isNull(); }
    // Whether a run of this generation executes the sealed copy.
    bool runsEngineImage(bool debranded) const;
    // Whether this adapter is inside its wait for one of its runs (this thread then serves its
    // events: a slot it runs meanwhile runs nested above that wait).
    bool awaitsRun() const { return m_runsAwaited > 0; }
    // Argument list as it may be logged: the user information of URLs hidden.
    static QString loggableArguments(const QStringList& args);
    // The canonical service temp folder: the engine's debug-log root.
    static QString debugLogRoot();

    QString m_engineDirectory;
    QTime m_creationTime;
    QString m_programFolder;
    QSharedPointer<CEngineImage> m_engineImage;

private:
    CDYVJYRAdapter(const CDYVJYRAdapter&) = delete;
    CDYVJYRAdapter& operator=(const CDYVJYRAdapter&) = delete;

    class CRunWaitScope;

    std::unique_ptr<CEngineProcess> mp_detachedRun; // owned; the detached run being awaited
    // The waits for a run this adapter is inside (they nest when a slot served in one starts a run).
    int m_runsAwaited = 0;
};

#endif
