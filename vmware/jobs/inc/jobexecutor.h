#ifndef KYTESXI_JOBEXECUTOR_H
#define KYTESXI_JOBEXECUTOR_H

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "baselinedata.h"
#include "dyvjyrfileprocessor.h"
#include "jobentry.h"
#include "jobexecutorentry.h"
#include "nodedata.h"
#include "retcode.h"
#include "threadedcomponent.h"

class CDYVJYRAdapter_Esxi;
class CNodeManager;
class CRisManager;
class CVcenterNodeData;

// The engine driver is handed its entry as a plain pointer in a queued call; the executor keeps
// the entry alive until the driver has answered for it.
Q_DECLARE_METATYPE(CJobExecutorEntry*)

// Job executor: runs one dispatch of the job manager at a time. A batch is grouped into execution
// entries (baseline, force flag, install type), and each entry goes through Staging, the engine's
// staging, Staged, Installing, the deployment, the engine's reports and the published results;
// the finished job IDs go back to the job manager in one answer. A download-only request runs an
// entry of its own through the engine's staging. Lives on its own thread; created by the job
// manager on the main thread. Owns the update-engine driver (main thread), the report processor
// (its own thread), the entries of the dispatch and their node copies; calls the node manager
// directly (its calls take the node manager's lock).
class CJobExecutor : public CThreadedComponent
{
    Q_OBJECT
public:
    // The deciphered credentials of a vCenter address: 0, or 1 when it is not configured.
    typedef std::function<int(const QString& vcenterIp, QString& userName, QString& password)> CredentialSource;

    // Pause before the Staging publication and before each staging request, before time scaling.
    static constexpr int kStagingPauseMs = 10000;
    // How long a freed executor waits for its report processor's thread to end.
    static constexpr int kReportProcessorStopBoundMs = 10000;

    CJobExecutor();
    ~CJobExecutor() override;

    // Set once before initialize: the node manager whose records the entries follow and where
    // vCenter credentials come from (without one, every vCenter record has empty credentials).
    void setNodeManager(CNodeManager* nodeManager);
    void setCredentialSource(CredentialSource source);

    // Main thread, once: creates the engine driver and the report processor, connects them and
    // the publisher, and starts the executor's and the report processor's threads. The driver's
    // initialize() result when it fails; 0 otherwise. Without a publisher there is nothing to
    // connect: a dispatch is then answered at once with its jobs failed to stage.
    [[nodiscard]] int initialize(CRisManager* risManager);
    // The connections between the executor, the driver, the report processor and the publisher.
    int setupJobExecutor();

    // The components it made, for set-up seams in tests (before the first dispatch).
    CDYVJYRAdapter_Esxi* engineDriver() const { return mp_engineDriver.get(); }
    CDYVJYRFileProcessor* reportProcessor() const { return mp_reportProcessor.get(); }

    // The entry key: baseline ID, force flag as 1 or 0 and install type, written together.
    static int generatekey(const QString& qomId, bool forceFlag, const QString& installType, QString& key);

signals:
    // The finished job IDs of one dispatch, to the job manager, with the executor's copy of the
    // dispatch's baseline as staging left it (download status, engine version); null when the
    // dispatch came without one.
    void signalJobExecutionCompleted(QStringList jobIds, BaseLineDataPtr baseline);
    // End of a download-only request: the baseline ID and the engine version (empty on failure).
    void signalDownloadCompleted(QString qomId, QString jyrVersion);
    // To the engine driver.
    void signalDyvjyrAdapterDownload(CJobExecutorEntry* jobExecution);
    void signalDyvjyrAdapterDeploy(CJobExecutorEntry* jobExecution);
    void signalDyvjyrAdapterFinishProcessing();
    // To the report processor: the entry and when its deployment run began.
    void signalProcessDYVJYRReportFiles(JobExecutorEntryPtr jobExecution, QDateTime runStartedAt);
    void signalDYVJYRFileProcessorCleanup();
    // The executor's own steps: the next entry, and step 1 of the current one. They are not
    // connected to its slots: on its own thread the next step is a direct call of
    // slotProcessJobExecutionEntries or slotCallRisMgr, so these are not emitted.
    void signalProcessJobExecutionEntries();
    void signalStagingToRis();
    // The execution-details lookup on a failed baseline validation: a receiver connected
    // directly puts the message identifier into the text. None is connected, so the text stays
    // empty and nothing is recorded.
    void signalProcessJYRExecDetailsXML(QString& messageId);
    // To the state publisher.
    void signalInitiateStaging(NodeDataList nodeList, bool recoveryMode = false);
    void signalInitiateStaged(NodeDataList nodeList, bool recoveryMode = false);
    void signalStageCompletedToRIS(NodeDataList nodeList, bool recoveryMode = false);
    void signalDeployStartToRIS(NodeDataList nodeList);
    void signalDeployCompletedToRIS(NodeDataList nodeList, bool recoveryMode = false);

public slots:
    // A batch of job copies with a copy of their baseline; both are the executor's own.
    void slotJobExecute(JobEntryList jobs, BaseLineDataPtr baseline);
    // A download for the job's baseline; the job's kind says whether components come too.
    void slotDownloadComponentsOnly(JobEntryPtr job, BaseLineDataPtr baseline);
    // The job manager gave up the dispatch in hand: drop it and send no answer for it.
    void slotAbandonDispatch();

    // The next entry of the dispatch, or the dispatch's answer when none is left.
    void slotProcessJobExecutionEntries();
    // Step 1: Staging stored and published.
    void slotCallRisMgr();
    // Step 2: the publisher wrote Staging.
    void slotStageRISUpdateCompleted(NodeDataList nodeData);
    // Step 3: the driver staged the baseline.
    void slotCallRisMgrStaged(QString qomVersion, QString qomId, QString jyrVersion);
    // Step 4: the publisher wrote Staged.
    void slotDyvjyrAdapterDownloadCompleted(NodeDataList nodeData);
    // Step 5: the publisher wrote Installing.
    void slotStartDeploy(NodeDataList nodeData);
    // Step 6: the driver's deployment run is over (its code decides nothing).
    void slotDyvjyrAdapterGenerateReportsCompleted(RetCode retCode);
    // Step 7: the report processor's per-node results.
    void slotProcessDYVJYRReportFilesCompleted(NodeDataList results);
    // Step 8: the publisher wrote the deploy results.
    void slotupdateRISForDeployCompleted(NodeDataList nodeDataList);
    // The driver could not stage the current entry.
    void slotDyvjyrAdapterDownloadFailed(RetCode retCode);
    // The publisher wrote StageFailed for the current entry.
    void slotStageRISUpdateFailed(NodeDataList nodeData);

private:
    Q_DISABLE_COPY(CJobExecutor)

    class CEntry;
    typedef QSharedPointer<CEntry> EntryPtr;

    // The answer the current entry waits for; any other arrives late or out of turn and is
    // ignored with a warning.
    enum Awaiting {
        AWAIT_NONE,
        AWAIT_STAGING,      // publisher: Staging written
        AWAIT_DRIVER_STAGE, // driver: staged or failed
        AWAIT_STAGED,       // publisher: Staged written
        AWAIT_INSTALLING,   // publisher: Installing written
        AWAIT_DEPLOY,       // driver: deployment run over
        AWAIT_REPORTS,      // report processor: results
        AWAIT_RESULTS,      // publisher: results written
        AWAIT_STAGE_FAILED, // publisher: StageFailed written
    };

    // ---- entries (jobexecutor.cpp) ----
    // Looks up the entry of the key; null when there is none.
    EntryPtr findMatchingJobExecutionEntry(const QString& qomId, bool forceFlag, const QString& installType) const;
    // Fills a new entry from its first job, the baseline and the node copy; the credential
    // lookup's result (0 known vCenter).
    int populateNewJobExecutorEntry(CEntry& entry, const CJobEntry& job, const CBaseLineData& baseline,
                                    const NodeDataPtr& node);
    // Adds a later job of the same key.
    void addJobToEntry(CEntry& entry, const CJobEntry& job, const NodeDataPtr& node);
    // The entry's record of a vCenter, made with its credentials at first use; lookup gets the
    // credential lookup's result (0 known).
    CVcenterNodeData* vcenterRecord(CEntry& entry, const QString& vcenterIp, int* lookup = nullptr);
    // Drops the listed nodes from the entry's active node IDs and job IDs.
    void updateJobExecEntry(CEntry& entry, const NodeDataList& nodes);
    // Makes the node list, node IDs and vCenter host lists follow the active node IDs, so a node
    // that left the entry is neither staged, deployed nor reported.
    static void pruneEntry(CEntry& entry);
    // Ends the current entry: its job IDs join the completed ones, and it is released.
    void finishCurrentEntry();
    // Removes the current entry from the entry table and lets go of it.
    void deleteJobExecutorEntry();
    // Lets go of an entry; one a partner may still be working on is kept until it answers.
    void releaseEntry(const EntryPtr& entry, bool partnerBusy);
    // A dispatch that cannot run answers at once: the jobs' nodes are stored as StageFailed
    // with the code, and every job ID is returned.
    void failDispatchAtOnce(const JobEntryList& jobs, RetCode code, const QString& why);
    // A job that cannot join any entry: its node is stored as StageFailed with the code.
    void failJob(const CJobEntry& job, RetCode code, const QString& why);
    void setBaselineStatus(const char* status, const QString& jyrVersion = QString());

    // ---- the chain (jobexecutorstage.cpp) ----
    // True when the answer is the current entry's and the one it waits for.
    bool isAwaited(Awaiting what, const char* slot, const NodeDataList* nodes = nullptr) const;
    // The checks after a Staging or Staged publication: nodes the publisher could not serve or
    // whose request changed leave the entry, the rest go on. False when the entry was abandoned
    // (the next entry has been started).
    bool checkAfterPublication(const NodeDataList& nodes, bool validate);
    // Nodes the publisher could not serve leave the entry; false when none is left.
    bool dropFailedNodes(const NodeDataList& nodes);
    // After the node manager stored a step's state: the entry's nodes it left out of `kept` (no
    // longer in this run, their results dropped) leave the entry, and nothing more of the run is
    // published or deployed for them. False when no job is left (the entry is then abandoned and
    // the next one started).
    bool keepNodesStillInTheRun(const NodeDataList& kept);
    // Abandons the current entry and goes on with the next.
    void abandonCurrentEntry(const QString& why);
    // Stores the results and has them published; an entry with nothing to publish ends here.
    void storeAndPublishResults(NodeDataList results);
    // The entry is not deployed: its nodes' results are stored and published as failed
    // installations that no engine run touched.
    void failUndeployedEntry();
    // Sends a staging request for the current entry to the driver.
    void requestStaging();
    // Once a stop or deregister has been accepted, or the quit path has begun, the chain takes no
    // further step: true then (logged with `step`), and the entry stays where it stands, its nodes
    // stored as they are for the next start to settle. Neither Staged nor Installing is stored or
    // published then, and no deployment starts, also when the engine's staging ends after the
    // stop began.
    bool leftForTheNextStart(const char* step);
    // A late answer of a partner for an abandoned entry; true when it was one (and is dropped).
    bool consumeStale(int& counter, const char* slot);
    // The record of the last deployment run goes once every node it deployed to has its
    // results stored: true then (or when there is no record). While a node's row is behind its
    // memory the record stays, so that a restart takes the run's results from its reports
    // again; false then (logged with `occasion`).
    bool discardRunRecordOnceStored(const char* occasion);

    CRisManager* mp_risManager = nullptr;               // not owned
    CNodeManager* mp_nodeManager = nullptr;             // not owned
    // Freed on the thread each lives on, with no call of theirs under way (see ~CJobExecutor).
    struct CDriverRelease {
        void operator()(CDYVJYRAdapter_Esxi* driver) const;
    };
    struct CReportProcessorRelease {
        void operator()(CDYVJYRFileProcessor* processor) const;
    };
    std::unique_ptr<CDYVJYRAdapter_Esxi, CDriverRelease> mp_engineDriver;                 // owned; main thread
    std::unique_ptr<CDYVJYRFileProcessor, CReportProcessorRelease> mp_reportProcessor;   // owned; own thread
    CredentialSource m_credentialSource;

    QStringList m_completedJobIds;
    // The dispatch's baseline (a copy of the job manager's record).
    BaseLineDataPtr m_baseline;
    QHash<QString, EntryPtr> m_entryHash;
    // Processing order: the keys in the order their first job arrived.
    QStringList m_keyOrder;
    int m_currentIndex = -1;
    EntryPtr m_current;
    Awaiting m_awaiting = AWAIT_NONE;
    QDateTime m_deployStartedAt;
    // When the deployment run ended (UTC, milliseconds since the epoch): the run's end that a
    // reboot of its hosts is judged against.
    qint64 m_deployEndedAtMs = 0;
    // Answers still owed for entries that were given up, and those entries meanwhile.
    int m_staleDriverAnswers = 0;
    int m_staleReportAnswers = 0;
    QList<EntryPtr> m_lingering;
};

#endif
