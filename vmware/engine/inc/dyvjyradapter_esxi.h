#ifndef KYTESXI_DYVJYRADAPTER_ESXI_H
#define KYTESXI_DYVJYRADAPTER_ESXI_H

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

#include "dyvjyradapter.h"
#include "engineimage.h"
#include "retcode.h"

class CFilesDownloader;
class CEngineRunRecord;
class CJobExecutorEntry;
class CSecurityUtility;
class CVcenterNodeData;

// Update-engine driver for ESXi hosts: for one execution entry at a time it fetches or reuses the
// engine of the entry's baseline, verifies it, has it add and validate the baseline, and answers
// the job executor with exactly one signalFinishedDownloadBaseline or signalDownloadFailed per
// stage; then it deploys the staged baseline to the entry's hosts and answers with exactly one
// finishedExec. Once the service stops (setServiceStopping) a step that has not begun is not
// begun and not answered: the process is ending; a run that ends after the stop began goes no
// further either. Lives on the main thread, whose events (the stop signals, the command ticks)
// every wait for an engine run keeps serving; created by the job executor, reached by queued
// signals. A stage, a deployment or a clean-up that reaches it while it awaits a run starts once
// that wait is over.
//
// No engine program runs before the engine folder has been verified against its signed hash
// list, on every stage and every deployment, also for a folder left by an earlier one.
class CDYVJYRAdapter_Esxi : public QObject, public CDYVJYRAdapter
{
    Q_OBJECT
public:
    // The entry being staged or deployed, copied from the execution entry.
    struct jobMetaData {
        QString baselineId;
        QString stagingDirectory;
        QHash<QString, CVcenterNodeData*>* vcenterNodeHash = nullptr; // not owned: the entry's
        QString baselineUrl;
    };

    // Bounds of the detached runs (before the time scale) and the steps of their waits.
    static constexpr int kAddBoundMs = 7200000;
    static constexpr int kAddStepMs = 30000;
    static constexpr int kShutdownBoundMs = 600000;
    static constexpr int kShutdownStepMs = 10000;
    // The deployment's bound and the step of its wait (before the time scale); the failed key
    // hand-overs after which the engine is given up; the attempts to remove the key pipe.
    static constexpr int kDeployBoundMs = 7200000;
    static constexpr int kDeployStepMs = 30000;
    static constexpr int kKeyWriteAttempts = 4;
    static constexpr int kPipeDeleteAttempts = 3;
    // Free space the stage needs under the staging root.
    static constexpr unsigned long long kRequiredFreeMiB = 4096;
    // Written into the engine folder, and synced, once its files are all there and have passed
    // their signed hash-list check; a folder without it is left over from a download that was
    // cut short and is downloaded again.
    static const char* const kEngineCompleteMark;

    typedef std::function<bool(const QString& path, unsigned long long& bytes)> FreeSpaceSource;

    CDYVJYRAdapter_Esxi();
    ~CDYVJYRAdapter_Esxi() override;

    // Connects finishedDownloadMove() to slotStage(); 0.
    int initialize();

    // Process id of the detached engine run being awaited; -1 while none. Written on the main
    // thread, read by the stop command on the command thread.
    static std::atomic<long long> pid;

    // Set by the service's quit path before it serves its last events, so that nothing served
    // then starts a step on this thread: a stage, a download's next step, a deployment or a
    // clean-up run is logged and left where it stands, and the next start's recovery takes its
    // nodes up. Once the quit path has begun the process is ending, and an engine program forked
    // then would only be left behind, unsupervised, by the process's end.
    static void setServiceStopping(bool stopping);
    static bool serviceStopping();

    // Whether the folder holds the newer generation's launcher ("jyrlaunch").
    static bool checkDebranding(const QString& dir);
    static QStringList addHTTPLocationToFiles(const QString& base, const QStringList& files);
    // Whether a baseline ID from the appliance may name a folder below the staging root: letters,
    // digits, ".", "_" and "-", starting with a letter or digit, at most 128 characters.
    static bool isSafeBaselineId(const QString& id);
    // Whether path lies strictly below root, links resolved.
    static bool liesStrictlyBelow(const QString& path, const QString& root);

    // Seams: where the free space is read, which verifier checks the engine folder, which
    // folder holds gatherlogs.sh (CDYVJYRAdapter::setProgramFolder).
    void setFreeSpaceSource(const FreeSpaceSource& source);
    void setVerifier(const QSharedPointer<CSecurityUtility>& verifier);
    // The step that seals the engine's copy before its check (CEngineImage::SealStep); the
    // kernel's unless set.
    void setSealStep(const CEngineImage::SealStep& seal);
    // Bounds of the engine downloads: the most bytes one file may bring (0 or less: the
    // service's setting) and the free space they must leave (negative: the service's setting).
    // A free-space source set above is read while the files arrive too.
    void setDownloadLimits(qint64 maxFileBytes, qint64 reserveBytes);
    // The deployment's bound before the time scale (kDeployBoundMs unless set).
    void setDeployBoundMs(int boundMs);
    // The named pipe the engine's standard input is taken from; the key pipe unless set. Tests
    // name another to play an engine that never holds the key pipe.
    void setEngineInputPipe(const QString& path);

    const jobMetaData& metaData() const { return m_jobMetaData; }
    bool isDebranded() const { return m_isDebranded; }

    // The engine commands for the current entry.
    [[nodiscard]] int loginDYVJYR();
    // 0 when the add run started and ended well; RC_DYVJYR_LAUNCH_FAILED when it did not start;
    // the run's failure code otherwise.
    [[nodiscard]] int addBaseline();
    [[nodiscard]] int validateBaseline();
    void deleteBaseline();
    void shutDownEngine(bool requireEngineFiles);
    // True when the folder or an entry needed to run the engine is missing.
    bool validateDYVJYRBinFilesRunTime(const QString& dir) const;
    // True when the folder or a file required after a download is missing.
    bool validateDownloadedDYVJYRBinFiles(const QString& dir) const;
    // Shuts the engine down and removes the entry's engine folder, never anything outside the
    // staging root.
    void cleanup();
    // Whether an engine folder holds a whole download: its completion mark and no partial file.
    // False with the reason otherwise.
    static bool isEngineFolderComplete(const QString& folder, QString& why);

    // Stage steps, also called again for the entry's one re-download.
    void downloadDYVJYR();

    // ---- deployment ----
    // The target blocks of the engine's input: per vCenter (hash order) and host (list order)
    // seven lines, each preceded by a line feed; empty for no targets.
    static QString prepareInputFileContents(const QHash<QString, CVcenterNodeData*>* targets);
    // An IPv6 address in square brackets loses them; anything else is copied unchanged.
    static void cleanupVcenterAddress(const QString& address, QString& cleaned);
    // The whole plain text of the engine's input: run options, the option lines of force flag
    // and install type (letter case ignored), the generation's error policy, the target blocks;
    // lines joined by a line feed, none after the last.
    static QString buildInputFileText(bool debranded, bool forceFlag, const QString& installType,
                                      const QString& componentStore, const QHash<QString, CVcenterNodeData*>* targets);
    // Whether a value may stand as a host or vCenter address in the engine's input: an IP
    // address or a host name.
    static bool isTargetAddress(const QString& address);
    // Every value of the targets may go into the engine's input: addresses are addresses or host
    // names, and no value holds a CR, LF or NUL (it would add lines of its own). False with the
    // reason, which never quotes a credential.
    [[nodiscard]] static bool checkTargets(const QHash<QString, CVcenterNodeData*>* targets, QString& why);
    // Removes the reports of an earlier run before a deployment: the combined reports in the
    // engine folder and each target host's install details in the folder the report processor
    // reads (CGlobal::getNodeDirectory). Failures are logged; a host value that is no address is
    // skipped.
    void removeCombinedReports();

signals:
    void quitDownloaderThread();
    void doneProcessing();
    void finished();
    // The one answer to slotDeploy, after the engine's logs were gathered. RC_OK when the engine
    // took its key and ended with a success exit code (0, 1 reboot needed, 3 up to date). Else a
    // failure: RC_FAILURE when no staged baseline matches the entry, a target value was refused,
    // the input file or the key pipe could not be made, the engine did not start, never took
    // its key (it ended first, or four hand-overs failed and it was stopped), crashed, or ran
    // past its bound (it is then stopped); RC_ENGINE_VERIFICATION_FAILED when the engine
    // folder failed its check; RC_DYVJYR_LAUNCH_FAILED when no sealed copy of its binary could
    // be made (the engine did not run); the engine's own failure code mapped (RC_ENGINE_GENERAL_FAILURE,
    // RC_ENGINE_BAD_PARAMETER, RC_COMPONENT_FAILED_TO_DEPLOY, RC_ENGINE_FAILED_TO_LAUNCH).
    void finishedExec(RetCode code);
    void downloadFinished();
    void finishedDownloadMove();
    void signalFinishedDownloadBaseline(QString qomVersion, QString qomId, QString jyrVersion);
    void deployComplete();
    void abort(RetCode code);
    void signalDownloadFailed(RetCode code);

public slots:
    void slotExecute(CJobExecutorEntry* jobExecutionEntry);
    void slotStage();
    void slotfinishedProcessing();
    void slotDownLoadCompleted();
    // Deploys the baseline staged last to the targets of the entry, which must be that staged
    // entry (its baseline ID; its force flag and install type are read). Runs on the main
    // thread and returns once the run is over: the engine is awaited at most kDeployBoundMs
    // (time-scaled) while this thread's events are served, and `pid` names it meanwhile. The
    // run is on record (CEngineRunRecord) before the engine's program runs, and stays so until
    // its results have been taken. The input file, the key pipe and the wrapper are removed
    // whatever the outcome; always ends with exactly one finishedExec, unless the service stops
    // before it begins (then nothing runs and nothing is answered).
    void slotDeploy(CJobExecutorEntry* jobExecutionEntry);
    void slotAborted();

private:
    Q_DISABLE_COPY(CDYVJYRAdapter_Esxi)

    // Engine results that mean done: success, success with a reboot needed, up to date.
    static bool isEngineSuccess(int code);
    QString engineFolder() const;
    QString componentStore() const;
    // "--debuglogdir" and the debug-log root for the newer generation, nothing for the older.
    QStringList debugLogOption() const;
    // True (and logged) when the service stops: `what` is not started.
    bool leftToTheNextStart(const QString& what) const;
    // True (and logged) when `call`, the slot `what` that starts an engine step or frees what one
    // holds, reached this driver while it awaits one of its runs, nested above that wait: it is
    // put off (CEventWait::deferWhileServing) and runs whole once the wait has returned.
    bool putOffWhileARunIsAwaited(const QString& what, std::function<void()> call);
    // Ends the stage: cleanup, the failure logged and answered.
    void failStage(RetCode code, const QString& why);
    // The removal half of cleanup(), for a folder whose engine never ran.
    void removeEngineFolder();
    // RC_DOWNLOAD_DISK_RESERVE or RC_DOWNLOAD_SIZE_EXCEEDED with its log text when a bound
    // stopped the engine download that just ended; RC_OK otherwise.
    RetCode downloadBoundFailure(QString& why) const;
    // Syncs the engine folder's files, then writes and syncs its completion mark.
    [[nodiscard]] bool writeCompletionMark() const;
    // The download of the engine files into the (new, empty) engine folder.
    void startEngineDownload(const QString& baseUrl, const QStringList& urls);
    // Sorts the downloaded files into their sub-folders; false after it has failed the stage.
    bool moveFilesToFolder(const QString& folder);
    bool copyFiles(const QString& sourceFolder, const QString& targetFolder);
    // RC_OK when the engine folder passes its signed hash-list check, its binary held as a
    // sealed copy; RC_ENGINE_VERIFICATION_FAILED when the folder fails it (its binary unreadable
    // included); RC_DYVJYR_LAUNCH_FAILED when no sealed copy of the binary could be made, a fault
    // of this machine that says nothing of the engine. Logged here.
    [[nodiscard]] RetCode verifyEngineFolder();
    // The failure text of a stage or deployment that verifyEngineFolder refused with `code`.
    QString verifyFailureText(RetCode code, const QString& what) const;
    // Whether an engine program may run: only once the current engine folder has been verified.
    bool mayRunEngine(const QString& what) const;
    // Logs in (shutting the engine's service down again when asked) and reads the engine's
    // version; false after it has failed the stage (92 or 37), or when the service stops.
    bool loginAndReadVersion(QString& version, bool shutDownAfterLogin);
    // Validates the baseline and finishes the stage with its outcome, unless the service stops.
    void validateAndFinish(const QString& version);
    // After a validation: the stage answered with success, a re-download, or 41.
    void finishValidation(int validation, const QString& version);
    // Runs a detached engine command and waits for it; its mapped result.
    int runDetachedCommand(const QStringList& args, int boundMs, int stepMs, const QString& what);
    // The deployment up to the end of the run; pipeCreated tells whether the key pipe was made.
    RetCode deploy(CJobExecutorEntry* entry, bool& pipeCreated);
    // Records the run, starts the engine on the key pipe, hands the key over and waits for the
    // run's end. The record stays until the run's results have been taken.
    RetCode handOverAndWait(const QStringList& args, const QString& key, const CEngineRunRecord& run);
    QString inputFilePath() const;
    // The cipher text as the input file: mode 0600, never through a link. False when not written.
    [[nodiscard]] bool writeInputFile(const QString& cipherText) const;
    // Removes the key pipe (when made or found), the wrapper and the input file.
    void removeRunFiles(bool pipeCreated);

    jobMetaData m_jobMetaData;
    bool m_isDebranded = false;
    bool m_retryDownload = false;
    // The current engine folder passed its signed hash-list check on this stage.
    bool m_engineVerified = false;
    int m_jobKind = 0;
    int m_deployBoundMs = kDeployBoundMs;
    QString m_engineInputPipe;
    FreeSpaceSource m_freeSpaceSource;
    bool m_freeSpaceSourceSet = false;
    qint64 m_downloadMaxBytes = 0;
    qint64 m_downloadReserveBytes = -1;
    QSharedPointer<CSecurityUtility> m_verifier;
    CEngineImage::SealStep m_sealStep;
    QPointer<CFilesDownloader> mp_engineDownload; // not owned: deleted with its thread
};

#endif
