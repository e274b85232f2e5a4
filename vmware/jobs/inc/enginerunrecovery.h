#ifndef KYTESXI_ENGINERUNRECOVERY_H
#define KYTESXI_ENGINERUNRECOVERY_H

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "enginerunrecord.h"
#include "nodemanager.h"

// The start-up side of a deployment run that an earlier start of the service left behind, for
// the node manager's recovery: the run's record and process group, and its reports read as the
// report processor reads them after a run the service saw end. Used on the node manager's
// thread; made by the application's set-up.
class CEngineRunRecovery : public CNodeManager::LeftEngineRun
{
public:
    CEngineRunRecovery();
    ~CEngineRunRecovery() override;

    State check(QStringList& nodeIds) override;
    NodeDataList results(const NodeDataList& nodes) override;
    void settled(bool recordDone) override;
    bool recordsEveryDeployment() const override { return !m_unreadableFound; }

    // The engine's log folders (new generation, older generation); /var/log/jyr and /var/dyv/log
    // under the root prefix unless set.
    void setLogRoots(const QString& newEngineLogRoot, const QString& olderEngineLogRoot);
    // Whether the recorded run wrote a report since it began: a combined report in its engine
    // folder, an install-details file of one of its hosts, or an execution-details file.
    bool wroteReports() const;
    // When the recorded run ended as its reports show it: the newest of them (UTC, milliseconds
    // since the epoch); the run's start when it wrote none.
    qint64 reportsEndMs() const;
    // Removes what deployment runs leave in the engine folders below the staging root (the
    // input file, which holds the vCenter credentials enciphered, its debug copy and the
    // wrapper) and the key pipe. Only while no run is alive.
    static void removeRunFiles(const QString& stagingRoot);
    // A process other than this one that works in, or runs a program from, a folder below one
    // of the engine's roots.
    struct FolderProcess {
        QString pid;
        // Its working folder and its program, as /proc shows them.
        QString workingFolder;
        QString program;
        // Whether the start-up waits for it: it belongs to one of the given recorded runs (a
        // member of the run's process group, or a descendant of one), or it runs a program from
        // below a root (or the sealed copy of the engine's program while working there). A
        // process that only works there (an operator's shell) is not waited for.
        bool held = false;
    };
    static QList<FolderProcess> processesInFolders(const QStringList& roots, const QList<qint64>& recordedGroups);
    // How long processes that run from the engine's folders without a record are waited for
    // (before time scaling): the longest bound of an engine run.
    static constexpr int kUnrecordedRunBoundMs = 21600000;

private:
    CEngineRunRecovery(const CEngineRunRecovery&) = delete;
    CEngineRunRecovery& operator=(const CEngineRunRecovery&) = delete;

    QString logRoot() const;
    // Whether the recorded run of another kind than a deployment still goes on (one that ended
    // or ran past its bound is settled on the way); `step` gets its record when there was one.
    bool stepRunGoesOn(CEngineRunRecord& step);

    CEngineRunRecord m_record;
    bool m_loaded = false;
    // A deployment's record was found that could not be read: which nodes it deployed is unknown.
    bool m_unreadableFound = false;
    // Whether the last look for the run's reports found any.
    mutable bool m_reportsFound = false;
    // The wait is logged once; the node manager logs its length from then on.
    bool m_runningReported = false;
    bool m_stepReported = false;
    // When processes without a record were first seen in the engine's folders; -1 never.
    qint64 m_unrecordedSinceMs = -1;
    // The processes that only work in the engine's folders, each logged once.
    QSet<QString> m_workingOnlyReported;
    QString m_newEngineLogRoot;
    QString m_olderEngineLogRoot;
};

#endif
