// A deployment run left behind by an earlier start: found by its record, waited for through its
// process group, judged by the reports it wrote since it began.
#include "enginerunrecovery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "constants.h"
#include "dyvjyradapter.h"
#include "dyvjyrfileprocessor.h"
#include "global.h"
#include "jobexecutorentry.h"
#include "log.h"

namespace {

// The m_debranded flag of the loaded record picks between these pairs: the JYR names go with the
// first log root, the DYVJYR names with the second. The execution details have one pattern, which
// is searched for under either root.
const QString kNewEngineLogRoot = QStringLiteral("/var/log/jyr");
const QString kOlderEngineLogRoot = QStringLiteral("/var/dyv/log");
const QString kNewCombinedReport = QStringLiteral("JYR_Combined_Report*.xml");
const QString kOlderCombinedReport = QStringLiteral("DYVJYR_Combined_Report*.xml");
const QString kNewInstallDetails = QStringLiteral("JYR_InstallDetails.xml");
const QString kOlderInstallDetails = QStringLiteral("DYVJYR_InstallDetails.xml");
const QString kExecutionDetails = QStringLiteral("JYR_Execution_Details*.xml");

// When the newest file of the folder matching the filter that was written at or after the
// second given was written (milliseconds since the epoch); -1 when there is none.
qint64 newestSince(const QDir& folder, const QString& filter, qint64 sinceSecs)
{
    // Below any time since the epoch, so the first matching file replaces it and an untouched
    // value means that no file matched.
    qint64 newest = -1;
    // Qt matches name filters without regard to case unless CaseSensitive is given.
    const QFileInfoList files = folder.entryInfoList(QStringList{filter}, QDir::Files | QDir::CaseSensitive);
    for (const QFileInfo& file : files) {
        const QDateTime written = file.lastModified();
        // The test is in whole seconds but the result keeps milliseconds. For a run begun at 5900
        // ms the caller passes 5, so a report stamped 5000 ms by a file system with whole-second
        // times still counts.
        if (written.toSecsSinceEpoch() >= sinceSecs)
            newest = qMax(newest, written.toMSecsSinceEpoch());
    }
    return newest;
}

void removeLeftFile(const QString& path)
{
    // exists() follows links and is false for a link whose target is gone, so isSymLink() is asked
    // as well; otherwise a dangling link would stay behind.
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    // A link is removed itself, never what it points at.
    if (QFile::remove(path))
        KYT_LOG_INFO(QStringLiteral("Removed %1, left by an earlier update engine run").arg(path));
    else
        KYT_LOG_ERROR(QStringLiteral("Unable to delete the file %1").arg(path));
}

// Whether the process is a member of one of the groups, or descends from one: a helper that an
// engine run started in a group of its own still belongs to that run while its parent lives.
bool belongsToGroups(qint64 pid, const QList<qint64>& groups)
{
    if (groups.isEmpty())
        return false;
    // Deeper than any engine's helpers go; the walk ends at the first process of the machine.
    const int kDeepestAncestry = 64;
    // Each pass tests one process and then moves to its parent. With recorded group 400, a helper
    // 500 in its own group 500 fails the first pass; its parent 400, in group 400, matches on the
    // second.
    for (int depth = 0; depth < kDeepestAncestry && pid > 1; ++depth) {
        qint64 group = -1;
        qint64 parent = -1;
        // When the group and parent cannot be had, the walk stops and the process counts as not
        // belonging.
        if (!CEngineRunRecord::processGroupAndParent(pid, group, parent))
            return false;
        if (groups.contains(group))
            return true;
        pid = parent;
    }
    return false;
}

} // namespace

CEngineRunRecovery::CEngineRunRecovery()
    : m_newEngineLogRoot(CGlobal::rootPath(kNewEngineLogRoot))
    , m_olderEngineLogRoot(CGlobal::rootPath(kOlderEngineLogRoot))
{
}

CEngineRunRecovery::~CEngineRunRecovery() = default;

// Replaces both default roots. results() hands the same pair to the report processor, so the
// search for reports and their reading look in the same place; a change is only of use before
// those calls.
void CEngineRunRecovery::setLogRoots(const QString& newEngineLogRoot, const QString& olderEngineLogRoot)
{
    m_newEngineLogRoot = newEngineLogRoot;
    m_olderEngineLogRoot = olderEngineLogRoot;
}

// Depends on m_record, so the answer means something only once check() has loaded a record.
QString CEngineRunRecovery::logRoot() const
{
    return m_record.m_debranded ? m_newEngineLogRoot : m_olderEngineLogRoot;
}

// True only while the recorded group lives within its bound. On the other paths where a record was
// found it is discarded, so that it is not judged again at the next check. The caller goes on
// using step after a false answer, to recognise members of a group that was just killed.
bool CEngineRunRecovery::stepRunGoesOn(CEngineRunRecord& step)
{
    // The flag true selects the record of the other engine runs, apart from the deployment record
    // that check() loads without it. The discards below must pass the same flag, or they would
    // remove the deployment record.
    const CEngineRunRecord::LoadResult loaded = CEngineRunRecord::load(step, true);
    if (loaded == CEngineRunRecord::ABSENT)
        return false;
    if (loaded == CEngineRunRecord::UNREADABLE) {
        (void)CEngineRunRecord::discard(true);
        return false;
    }
    const QString started = QDateTime::fromMSecsSinceEpoch(step.m_startedAtMs).toString(Qt::ISODate);
    if (!step.groupAlive()) {
        KYT_LOG_INFO(QStringLiteral("The update engine run \"%1\" of an earlier start (process group %2, begun %3) has "
                                    "ended")
                         .arg(step.m_kind)
                         .arg(step.m_processGroup)
                         .arg(started));
        (void)CEngineRunRecord::discard(true);
        return false;
    }
    if (step.pastBound(QDateTime::currentMSecsSinceEpoch())) {
        KYT_LOG_ERROR(QStringLiteral("The update engine run \"%1\" of an earlier start (process group %2, begun %3) ran "
                                     "past its bound of %4 ms and is stopped")
                          .arg(step.m_kind)
                          .arg(step.m_processGroup)
                          .arg(started)
                          .arg(step.m_boundMs));
        step.killGroup();
        (void)CEngineRunRecord::discard(true);
        return false;
    }
    // check() can come by here many times during one wait; the flag keeps the message to one line.
    if (!m_stepReported) {
        KYT_LOG_INFO(QStringLiteral("The update engine run \"%1\" of an earlier start (process group %2, begun %3, in %4) "
                                    "is still running; it is waited for")
                         .arg(step.m_kind)
                         .arg(step.m_processGroup)
                         .arg(started, step.m_engineFolder));
        m_stepReported = true;
    }
    return true;
}

// Looks through /proc for processes whose program or working folder lies below one of the roots.
// Both kinds are returned; held marks those worth waiting for, and the caller only logs the
// others.
QList<CEngineRunRecovery::FolderProcess> CEngineRunRecovery::processesInFolders(const QStringList& roots,
                                                                              const QList<qint64>& recordedGroups)
{
    QStringList prefixes;
    for (const QString& root : roots) {
        // The links in /proc show resolved paths, so the roots are resolved too; one that does not
        // exist gives an empty path and is dropped. The closing slash keeps a root /a/staging from
        // matching /a/staging2/tool.
        const QString canonical = QFileInfo(root).canonicalFilePath();
        if (!canonical.isEmpty())
            prefixes.append(canonical.endsWith(QLatin1Char('/')) ? canonical : canonical + QLatin1Char('/'));
    }
    QList<FolderProcess> found;
    if (prefixes.isEmpty())
        return found;
    const auto below = [&prefixes](const QString& path) {
        for (const QString& prefix : prefixes) {
            if (path.startsWith(prefix))
                return true;
        }
        return false;
    };
    // The engine runs from a sealed in-memory copy of its program, which /proc names after the
    // file it was taken from.
    const QString sealedEngine =
        QStringLiteral("/memfd:%1 (deleted)").arg(QFileInfo(CDYVJYRAdapter::kEngineBinary).fileName());
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (entry.isEmpty() || !entry.at(0).isDigit() || entry == self)
            continue;
        FolderProcess process;
        process.pid = entry;
        // A link that cannot be read, as when the process has just ended, gives an empty path,
        // which matches no prefix. A program deleted while running still matches, since /proc only
        // adds a suffix to its path.
        process.program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry));
        const QString workingFolder = QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(entry));
        const bool programBelow = below(process.program);
        const bool workingBelow = below(workingFolder);
        if (!programBelow && !workingBelow)
            continue;
        if (workingBelow)
            process.workingFolder = workingFolder;
        // A program from below the roots is enough by itself. A process that only stands there
        // needs more: it must be the sealed engine or belong to a recorded group. A shell such as
        // /bin/sh opened in a staging folder is therefore found but not held.
        process.held = programBelow || (workingBelow && process.program == sealedEngine)
                       || belongsToGroups(entry.toLongLong(), recordedGroups);
        found.append(process);
    }
    return found;
}

// Meant to be called again for as long as it answers RUNNING; the members carry the reported flags
// and the waiting clock from one call to the next. It looks at the deployment record first, then
// at the record of other runs, then at processes in the engine folders, and the first of them
// still to be waited for ends the call. nodeIds is filled whenever the deployment record loads,
// also with RUNNING, and is otherwise left alone.
CNodeManager::LeftEngineRun::State CEngineRunRecovery::check(QStringList& nodeIds)
{
    CEngineRunRecord record;
    const CEngineRunRecord::LoadResult loaded = CEngineRunRecord::load(record);
    if (loaded == CEngineRunRecord::UNREADABLE) {
        // Nothing in it can be trusted, not even the group: it is not waited for.
        KYT_LOG_ERROR(QStringLiteral("The unreadable record of an update engine run is removed; no run is waited for"));
        m_unreadableFound = true;
        (void)CEngineRunRecord::discard();
    }
    m_loaded = loaded == CEngineRunRecord::LOADED;
    if (m_loaded) {
        // Kept as a member because results(), reportsEndMs() and settled() work from it after this
        // call.
        m_record = record;
        nodeIds = record.m_nodeIds;
        const QString started = QDateTime::fromMSecsSinceEpoch(record.m_startedAtMs).toString(Qt::ISODate);
        if (record.groupAlive()) {
            if (!record.pastBound(QDateTime::currentMSecsSinceEpoch())) {
                if (!m_runningReported) {
                    KYT_LOG_INFO(QStringLiteral("The update engine run of an earlier start (process group %1, begun %2, %3 "
                                                "nodes) is still running; it is waited for at most until %4")
                                     .arg(record.m_processGroup)
                                     .arg(started)
                                     .arg(record.m_nodeIds.size())
                                     .arg(QDateTime::fromMSecsSinceEpoch(record.m_startedAtMs + record.m_boundMs)
                                              .toString(Qt::ISODate)));
                    m_runningReported = true;
                }
                return RUNNING;
            }
            KYT_LOG_ERROR(QStringLiteral("The update engine run of an earlier start (process group %1, begun %2) ran past "
                                         "its bound of %3 ms and is stopped")
                              .arg(record.m_processGroup)
                              .arg(started)
                              .arg(record.m_boundMs));
            // Unlike a stopped step run, this one keeps its record: the call can still end in
            // ENDED, and the reports written before the stop are then judged like those of a run
            // that ended by itself.
            record.killGroup();
        }
    }
    // Any other run of the engine that an earlier start left (staging, a shutdown) is waited for
    // as well: until it ends, its engine folder is still in use.
    CEngineRunRecord step;
    if (stepRunGoesOn(step))
        return RUNNING;
    // A recorded run stopped just now may still have members on their way out; they, and the
    // helpers they started, belong to it.
    QList<qint64> recordedGroups;
    if (m_loaded && record.groupAlive())
        recordedGroups.append(record.m_processGroup);
    // stepRunGoesOn() has already discarded the record of a step run it stopped, so this copy is
    // what still names the group.
    if (step.groupAlive())
        recordedGroups.append(step.m_processGroup);
    // The default staging folder is searched in any case; the recorded run may have used another
    // one, which is added below.
    const QString stagingRoot = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory"));
    QStringList roots{stagingRoot};
    if (m_loaded && !m_record.m_stagingRoot.isEmpty())
        roots.append(m_record.m_stagingRoot);
    QStringList unrecorded;
    for (const FolderProcess& process : processesInFolders(roots, recordedGroups)) {
        if (process.held) {
            unrecorded.append(process.pid);
        } else if (!m_workingOnlyReported.contains(process.pid)) {
            // A shell or a tool that merely stands in an engine folder runs no engine: waiting
            // for it could hold the start-up for hours.
            KYT_LOG_WARN(QStringLiteral("Process %1 (%2) works in %3, below the update engine's folders, but runs no "
                                        "engine program and belongs to no recorded engine run; it is not waited for")
                             .arg(process.pid, process.program, process.workingFolder));
            // One warning per process number, however often the check is repeated.
            m_workingOnlyReported.insert(process.pid);
        }
    }
    if (!unrecorded.isEmpty()) {
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        // The clock starts at the first sighting and is not restarted when other processes turn up
        // later, so the wait as a whole is bounded, not the wait for each process.
        if (m_unrecordedSinceMs < 0) {
            m_unrecordedSinceMs = nowMs;
            KYT_LOG_WARN(QStringLiteral("Processes %1 run the update engine's programs from its folders without a "
                                        "record, or belong to a run of it that was stopped; they are waited for")
                             .arg(unrecorded.join(QLatin1Char(','))));
        }
        // Once the bound is passed the code goes on to the ordinary answer below, ENDED or NO_RUN,
        // although the processes still run.
        if (nowMs - m_unrecordedSinceMs <= CGlobal::scaledBoundMs(kUnrecordedRunBoundMs))
            return RUNNING;
        KYT_LOG_ERROR(QStringLiteral("Processes %1 still run from the update engine's folders after %2 ms; they are no "
                                     "longer waited for")
                          .arg(unrecorded.join(QLatin1Char(',')))
                          .arg(CGlobal::scaledBoundMs(kUnrecordedRunBoundMs)));
    } else if (CGlobal::checkForRunningDYVJYRInstance()) {
        // Only logged: an engine outside the folders does not change the answer.
        KYT_LOG_WARN(QStringLiteral("An update engine process is running outside this service's folders; it is not "
                                    "waited for"));
    }
    // With ENDED the record and the run's files stay in place until settled() is called, since the
    // results have yet to be read. With NO_RUN there is nothing to judge, so leftovers are cleared
    // at once.
    if (m_loaded) {
        KYT_LOG_INFO(QStringLiteral("The update engine run of an earlier start (process group %1, baseline %2) has ended")
                         .arg(record.m_processGroup)
                         .arg(record.m_baselineId));
        return ENDED;
    }
    removeRunFiles(stagingRoot);
    return NO_RUN;
}

// Searches the folders anew on each call; reportsEndMs() is called for the m_reportsFound it sets,
// not for its time.
bool CEngineRunRecovery::wroteReports() const
{
    if (!m_loaded)
        return false;
    (void)reportsEndMs();
    return m_reportsFound;
}

// Takes the newest write time among the combined report in the engine folder, the execution
// details in the log root and the install details of each host. For a run begun at 5000 ms with
// reports of 7200 and 9100 it gives 9100; without reports it gives the start, 5000, and leaves
// m_reportsFound false. It gives 0 when no record is loaded.
qint64 CEngineRunRecovery::reportsEndMs() const
{
    m_reportsFound = false;
    if (!m_loaded)
        return 0;
    // Whole seconds, since some file systems keep no finer times.
    const qint64 since = m_record.m_startedAtMs / 1000;
    qint64 newest = -1;
    const QDir engineFolder(m_record.m_engineFolder);
    newest = qMax(newest, newestSince(engineFolder, m_record.m_debranded ? kNewCombinedReport : kOlderCombinedReport, since));
    const QDir logFolder(logRoot());
    newest = qMax(newest, newestSince(logFolder, kExecutionDetails, since));
    const QString detailsName = m_record.m_debranded ? kNewInstallDetails : kOlderInstallDetails;
    for (const QString& host : m_record.m_hostAddresses) {
        // The address becomes part of a folder path, so one that fails this check is left out of
        // the search.
        if (!CDYVJYRFileProcessor::isSafeNodeAddress(host))
            continue;
        QString hostFolder;
        CGlobal::getNodeDirectory(host, hostFolder);
        newest = qMax(newest, newestSince(QDir(logFolder.filePath(hostFolder)), detailsName, since));
    }
    m_reportsFound = newest >= 0;
    return m_reportsFound ? newest : m_record.m_startedAtMs;
}

// An empty list can mean that no record is loaded, that no nodes were given or that the run wrote
// no report; wroteReports() tells the last case apart.
NodeDataList CEngineRunRecovery::results(const NodeDataList& nodes)
{
    if (!m_loaded || nodes.isEmpty())
        return NodeDataList();
    if (!wroteReports()) {
        KYT_LOG_WARN(QStringLiteral("The update engine run of an earlier start (process group %1) wrote no report in %2 "
                                    "or %3: it was cut off, and its %4 nodes still installing have failed")
                         .arg(m_record.m_processGroup)
                         .arg(m_record.m_engineFolder, logRoot())
                         .arg(nodes.size()));
        return NodeDataList();
    }
    // The same reading as after a run the service saw end, for the nodes the run left installing.
    JobExecutorEntryPtr entry(new CJobExecutorEntry());
    // The entry the run was started from ended with the earlier process, so its settings are
    // rebuilt from the record.
    entry->m_qomId = m_record.m_baselineId;
    entry->m_stagingRoot = m_record.m_stagingRoot;
    entry->m_forceInstall = m_record.m_forceFlag;
    entry->m_installType = m_record.m_installType;
    for (const NodeDataPtr& node : nodes) {
        // Null nodes are left out of both lists, which keeps them in step. The entry holds plain
        // pointers, so the caller's list must keep the nodes alive until the reports are
        // processed.
        if (node) {
            entry->m_nodes.append(node.data());
            entry->m_nodeIds.append(node->m_nodeId);
        }
    }
    CDYVJYRFileProcessor processor;
    processor.setLogRoots(m_newEngineLogRoot, m_olderEngineLogRoot);
    KYT_LOG_INFO(QStringLiteral("Reading the reports of the update engine run of an earlier start for %1 nodes")
                     .arg(entry->m_nodes.size()));
    NodeDataList results = processor.processReports(entry, QDateTime::fromMSecsSinceEpoch(m_record.m_startedAtMs));
    // The run ended while the service was down: its end is when it wrote its last report, not
    // when the service came back.
    const qint64 endMs = reportsEndMs();
    for (const NodeDataPtr& result : results) {
        if (result)
            result->m_deployEndMs = endMs;
    }
    return results;
}

// Closes the recovery once the outcome has been dealt with. With recordDone false the record stays
// on disk for a later check(), but m_loaded is cleared either way, so results() and wroteReports()
// find nothing until a record is loaded again.
void CEngineRunRecovery::settled(bool recordDone)
{
    // The files first: a restart in between finds the record again and removes them then.
    removeRunFiles(m_loaded ? m_record.m_stagingRoot
                            : CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory")));
    if (!recordDone) {
        if (m_loaded)
            KYT_LOG_WARN(QStringLiteral("The record of the update engine run of an earlier start (process group %1) is "
                                        "kept until its results are stored")
                             .arg(m_record.m_processGroup));
        m_loaded = false;
        return;
    }
    if (m_loaded && CEngineRunRecord::discard())
        KYT_LOG_INFO(QStringLiteral("The update engine run of an earlier start (process group %1) is settled")
                         .arg(m_record.m_processGroup));
    m_loaded = false;
}

// Removes the engine's input and marker files from each folder directly below the staging root,
// then the pipe. The folders themselves and whatever else they hold stay.
void CEngineRunRecovery::removeRunFiles(const QString& stagingRoot)
{
    const QDir root(stagingRoot);
    // An empty path must be ruled out first: QDir takes it for the current directory, and the
    // folders there would be searched instead.
    if (!stagingRoot.isEmpty() && root.exists()) {
        const QFileInfoList folders = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QFileInfo& folder : folders) {
            // Following a linked folder would delete files outside the staging root.
            if (folder.isSymLink())
                continue;
            const QDir engineFolder(folder.absoluteFilePath());
            for (const QString& name : {DYVJYR_INPUT_FILENAME, DYVJYR_INPUT_DEBUG_FILENAME, DYVJYRNAME_CREATED})
                removeLeftFile(engineFolder.absoluteFilePath(name));
        }
    }
    // The pipe does not lie with the staging root's folders in this search, so it is dealt with
    // even when that root is empty or missing.
    const QString pipe = CGlobal::getPipeDevicePath();
    const QFileInfo pipeInfo(pipe);
    // A true result from deletePipeDevice() is taken as failure, hence the warning on that branch.
    if ((pipeInfo.exists() || pipeInfo.isSymLink()) && CGlobal::deletePipeDevice(pipe))
        KYT_LOG_WARN(QStringLiteral("Unable to delete the pipe device %1").arg(pipe));
}
