#ifndef KYTESXI_DYVJYRFILEPROCESSOR_H
#define KYTESXI_DYVJYRFILEPROCESSOR_H

#include <QDateTime>
#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTime>

#include "hintent.h"
#include "jobexecutorentry.h"
#include "nodedata.h"
#include "retcode.h"
#include "threadedcomponent.h"

// An execution entry handed to the report processor: shared, so that the entry outlives the
// queued call whatever its maker does meanwhile.
typedef QSharedPointer<CJobExecutorEntry> JobExecutorEntryPtr;
Q_DECLARE_METATYPE(JobExecutorEntryPtr)

// Report processor: reads the update engine's XML reports of one deployment run into one result
// per node of an execution entry. Lives on its own thread; created by the job executor.
//
// Every batch ends with exactly one signalFinishedExec carrying a result for every node of the
// entry, in the entry's order. A result starts as a failed installation ("DYVJYRDeploymentFailed")
// and changes only by what a report that could be read says, so a missing, stale or garbled
// report never turns into a success. The results are written into the working fields of the
// records (m_state, m_messageId, ...); their stored members are the node manager's to copy.
class CDYVJYRFileProcessor : public CThreadedComponent
{
    Q_OBJECT
public:
    // What a batch takes from its entry.
    struct jobMetaData
    {
        QString baselineID;
        QString saveLocation;
        bool forceFlag = false;
        QString installType;
        // When the deploy run began; an execution-details file older than this belongs to an
        // earlier run. Invalid: no such file can be trusted.
        QDateTime runStartedAt;
    };

    CDYVJYRFileProcessor();
    // Drops the references to any results still held; the executor keeps its own.
    ~CDYVJYRFileProcessor() override;

    // The engine's log folders (new generation, older generation). By default /var/log/jyr and
    // /var/dyv/log under the service's root prefix. Set before the thread starts.
    void setLogRoots(const QString& newEngineLogRoot, const QString& olderEngineLogRoot);
    // The report folder of the generation found by the last combined-report pass, with the
    // closing "/".
    QString getDefaultDirectoryFilePath() const;

    // Per-batch set-up: drops the results of an earlier batch that was never cleaned up (they
    // would otherwise be reported again) and makes a failed result per node. Nodes whose
    // address cannot name a report folder, and every node of an entry whose baseline ID cannot
    // name an engine folder, are logged and keep that failed result untouched by any file.
    void initialize(const JobExecutorEntryPtr& entry, const QDateTime& runStartedAt);
    // One batch on the calling thread: set-up, the three passes, and the results, which are the
    // caller's (the processor keeps its references until the clean-up or the next batch). What
    // slotExecute does, for a caller that reads the reports of a run itself.
    NodeDataList processReports(const JobExecutorEntryPtr& entry, const QDateTime& runStartedAt);

    // Return-code conversions of a node's install details. A return code that is missing, empty
    // or not a decimal integer (after trimming) is reported as such through ok and takes the
    // "Unknown" row.
    static int parseNodeReturnCode(const QString& text, bool& ok);
    static RetCode validateCommandResponse(int code, bool known = true);
    static RetCode convertNodeReturnCodeMessageId(RetCode code);
    static CNodeData::nodeStatus convertToNodeDataStatus(int code, bool known = true);
    static void convertToNodeDataStatusString(int code, QString& text, bool known = true);

    // Strict boolean text: true/false/1/0, trimmed, any letter case. Anything else sets ok
    // false and value false.
    static bool parseBoolText(const QString& text, bool& ok);
    // Two host names as the engine and the service write them: as addresses when both parse
    // (so "FE80::1" and "fe80:0::1" match), otherwise ignoring letter case.
    static bool sameHost(const QString& left, const QString& right);
    // The form in which sameHost compares: an address in its canonical text, a name in lower case.
    static QString hostKey(const QString& name);
    // Names that may become one path component: the baseline ID ([A-Za-z0-9._-], not "." or
    // ".."), and a node address (an IP address, or a host name of [A-Za-z0-9.-]).
    static bool isSafeBaselineId(const QString& baselineId);
    static bool isSafeNodeAddress(const QString& address);

signals:
    // Progress of a batch inside slotExecute, for whoever watches: the outcome of the combined
    // report (RC_OK, RC_FAILURE for several reports or one that cannot be read,
    // RC_COMBINED_REPORT_NOT_FOUND), then, when some node's install details were missing or
    // unreadable, the turn to the execution details.
    void finishedCombinedRepProcessing(RetCode code);
    void signalParseJYRExecDetailsXML();
    // Every result of the batch. The records are the receiver's to read and copy; the processor
    // never touches them again and only drops its references at the clean-up.
    void signalFinishedExec(NodeDataList results);

public slots:
    // One batch: set-up, the combined report, every node's install details and, when one of
    // those could not be read, the newest execution details written since runStartedAt.
    void slotExecute(JobExecutorEntryPtr entry, QDateTime runStartedAt);
    void slotFileProcessorCleanUp();

private:
    Q_DISABLE_COPY(CDYVJYRFileProcessor)

    QString pr_trace() const;
    NodeDataList pr_results() const;
    // The results whose address names the same host as name.
    NodeDataList pr_resultsForHost(const QString& name) const;
    bool pr_engineFolderUsable() const;
    // The passes of one batch, called in turn by processReports: the combined report, every
    // node's install details, and the execution details when some install details were missing.
    [[nodiscard]] RetCode slotProcessDYVJYRData();
    // False when some node's install details could not be read.
    [[nodiscard]] bool slotProcessInstallDetailsData();
    void slotgetMessageIDFromJYRExecutionDetailsXML();
    void pr_readNeedsInstall(const HSharedPtr& report);
    void pr_readFailedDependencies(const HSharedPtr& report, const QString& path);
    // False when the node's file could not be read.
    [[nodiscard]] bool pr_readInstallDetails(CNodeData& node);
    // The names of the components whose IsComponentSuccess is false, in file order.
    QStringList updateComponentDetailsListFromInstallDetails(const HIntentList& components, const QString& path) const;
    void pr_applyComponentResults(CNodeData& node, const HIntentList& components, const QString& path);
    // False when the text is neither true nor false (logged); value is then false.
    [[nodiscard]] bool pr_readBool(const HSharedPtr& object, const QString& name, const QString& path, bool& value) const;
    QString pr_findExecutionDetails() const;

    bool m_debranded = false;
    jobMetaData m_jobMetaData;
    QTime m_startTime = QTime::currentTime();
    QString m_newEngineLogRoot;
    QString m_olderEngineLogRoot;
    // The batch's results by node ID, so that two nodes that share an address both get one;
    // files name hosts by address, which pr_resultsForHost looks up. m_order keeps the entry's
    // order for the hand-over.
    QHash<QString, NodeDataPtr> m_nodeHashByNodeId;
    QStringList m_order;
    // hostKey of each result's address -> the node IDs with that address.
    QHash<QString, QStringList> m_nodeKeysByHost;
    // Node IDs whose address cannot be a folder name: no file is read for them.
    QSet<QString> m_unsafeNodes;
};

#endif
