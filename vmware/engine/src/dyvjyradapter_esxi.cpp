// The ESXi engine driver: the object, its entry, the engine commands, the clean-up and the
// staging sequence after the engine files are in place.
#include "dyvjyradapter_esxi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "constants.h"
#include "engineimage.h"
#include "eventwait.h"
#include "global.h"
#include "jobexecutorentry.h"
#include "log.h"

// runDetachedCommand() sets this once its run has started and puts it back to -1 when the wait
// returns. It is static, so one value serves all instances, and atomic, so it can be read on
// another thread.
std::atomic<long long> CDYVJYRAdapter_Esxi::pid{-1};

namespace {
// One flag for the whole process, not one per adapter: setServiceStopping() writes it and every
// step that asks leftToTheNextStart() reads it, on whatever thread either runs.
std::atomic<bool> g_serviceStopping{false};

// The store lies inside the engine folder. The add saves into it, the validation and the deletion
// work on it, and it goes when the engine folder is removed.
const QString kComponentStoreName = QStringLiteral("swpackages");
const QString kDebugLogFolderName = QStringLiteral("jyr");
const QString kX64FolderName = QStringLiteral("x64");
} // namespace

// Three exit codes count as done, so a caller must not compare with RC_ENGINE_SUCCESS alone.
// deleteBaseline() is stricter and does not use this test.
bool CDYVJYRAdapter_Esxi::isEngineSuccess(int code)
{
    return code == RC_ENGINE_SUCCESS || code == RC_ENGINE_SUCCESS_REBOOT_REQUIRED || code == RC_ENGINE_UP_TO_DATE;
}

// The base starts without an engine directory and no job is known yet; slotExecute() fills in the
// job. Free space comes from CGlobal::getFreeDiskSpace until setFreeSpaceSource() replaces it.
CDYVJYRAdapter_Esxi::CDYVJYRAdapter_Esxi()
    : QObject(nullptr), CDYVJYRAdapter(QString()), m_freeSpaceSource(&CGlobal::getFreeDiskSpace)
{
}

CDYVJYRAdapter_Esxi::~CDYVJYRAdapter_Esxi() = default;

void CDYVJYRAdapter_Esxi::setServiceStopping(bool stopping)
{
    g_serviceStopping.store(stopping);
}

bool CDYVJYRAdapter_Esxi::serviceStopping()
{
    return g_serviceStopping.load();
}

// True means the caller must return at once, with no clean-up and no signal. Steps ask this before
// they start and again after an engine run, because the wait for a run serves events and a stop
// can arrive during it.
bool CDYVJYRAdapter_Esxi::leftToTheNextStart(const QString& what) const
{
    if (!serviceStopping())
        return false;
    KYT_LOG_WARN(QStringLiteral("%1 (baseline \"%2\") came while the service stops: nothing more is done with it; "
                                "the next start takes it up")
                     .arg(what, m_jobMetaData.baselineId));
    return true;
}

// True means the call has been queued and the caller must return; false means the caller carries
// on now. The queued call enters its slot from the top, so the checks there are made again with
// the state of that later moment.
bool CDYVJYRAdapter_Esxi::putOffWhileARunIsAwaited(const QString& what, std::function<void()> call)
{
    // The order matters: the call is moved into the queue only when a run is awaited, so nothing
    // is deferred when there is no wait to finish it.
    if (!awaitsRun() || !CEventWait::deferWhileServing(this, std::move(call)))
        return false;
    KYT_LOG_INFO(
        QStringLiteral("%1 came while an engine run is awaited: it is taken up once that wait is over").arg(what));
    return true;
}

// Call this once, before a download can finish. Without the connection a finished download is
// never staged, and a second call would connect again and run slotStage() twice for each signal.
int CDYVJYRAdapter_Esxi::initialize()
{
    connect(this, &CDYVJYRAdapter_Esxi::finishedDownloadMove, this, &CDYVJYRAdapter_Esxi::slotStage);
    return 0;
}

// The marker file's presence alone decides the generation, and with it the binary, the list of
// required files and the debug-log option. An empty dir is ruled out first, because QDir would
// take it as the current directory.
bool CDYVJYRAdapter_Esxi::checkDebranding(const QString& dir)
{
    const bool debranded = !dir.isEmpty() && QFileInfo::exists(QDir(dir).filePath(DYVJYRNAME_DEBRANDED));
    KYT_LOG_INFO(QStringLiteral("Is JYR debranded = %1:").arg(debranded ? 1 : 0));
    return debranded;
}

// This is plain concatenation, so base must bring its own final slash: "dir/" and "a.xml" give
// "dir/a.xml", while "dir" would give "dira.xml". The order of files is kept.
QStringList CDYVJYRAdapter_Esxi::addHTTPLocationToFiles(const QString& base, const QStringList& files)
{
    QStringList urls;
    urls.reserve(files.size());
    for (const QString& file : files)
        urls << base + file;
    return urls;
}

// One letter or digit, then up to 127 more characters, so at most 128 in all and never a slash.
// "QOM-1.2" passes, "../x" and ".x" fail on their first character. The \z anchor also refuses a
// trailing newline, which $ would let through.
bool CDYVJYRAdapter_Esxi::isSafeBaselineId(const QString& id)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9._-]{0,127}\\z"));
    return id != QLatin1String(".") && id != QLatin1String("..") && pattern.match(id).hasMatch();
}

// Both paths are resolved through their links before they are compared. A path that does not exist
// resolves to an empty string and gives false, so callers must handle a missing folder themselves.
bool CDYVJYRAdapter_Esxi::liesStrictlyBelow(const QString& path, const QString& root)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonicalPath.isEmpty())
        return false;
    // The closing slash keeps siblings apart: with root "/data/st", the path "/data/stage" does
    // not start with "/data/st/". The root itself fails too, as it lacks that slash. A root of "/"
    // already ends in one and gets no second.
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    return canonicalPath.startsWith(prefix) && canonicalPath.size() > prefix.size();
}

void CDYVJYRAdapter_Esxi::setFreeSpaceSource(const FreeSpaceSource& source)
{
    m_freeSpaceSource = source;
    m_freeSpaceSourceSet = true;
}

void CDYVJYRAdapter_Esxi::setVerifier(const QSharedPointer<CSecurityUtility>& verifier)
{
    m_verifier = verifier;
}

void CDYVJYRAdapter_Esxi::setSealStep(const CEngineImage::SealStep& seal)
{
    m_sealStep = seal;
}

// Built afresh from the current job on each call, without any check of its parts. It is therefore
// valid only after slotExecute() has accepted the baseline ID, and it changes as soon as the next
// stage replaces the job.
QString CDYVJYRAdapter_Esxi::engineFolder() const
{
    return m_jobMetaData.stagingDirectory + QLatin1Char('/') + m_jobMetaData.baselineId;
}

QString CDYVJYRAdapter_Esxi::componentStore() const
{
    return engineFolder() + QLatin1Char('/') + kComponentStoreName;
}

// Gives an empty list for the older generation, so callers can add the result to their arguments
// without asking which engine they run.
QStringList CDYVJYRAdapter_Esxi::debugLogOption() const
{
    if (!m_isDebranded)
        return QStringList();
    return QStringList{DYVJYR_DEBUGLOGDIR_COMMAND, debugLogRoot()};
}

// The gate before the engine commands here. slotExecute() and removeEngineFolder() both withdraw
// the verification, so after a clean-up these commands are refused until an engine has been
// verified again.
bool CDYVJYRAdapter_Esxi::mayRunEngine(const QString& what) const
{
    if (m_engineVerified)
        return true;
    KYT_LOG_ERROR(QStringLiteral("Not running JYR %1: the engine in %2 has not been verified").arg(what, engineFolder()));
    return false;
}

// Blocks until the run ends or its bound is reached, serving events meanwhile. The result is
// RC_DYVJYR_LAUNCH_FAILED when nothing was started, RC_FAILURE when the run was killed or ended
// abnormally, and otherwise the converted exit code. No engine version is passed, so the binary
// itself is started and not the wrapper script.
int CDYVJYRAdapter_Esxi::runDetachedCommand(const QStringList& args, int boundMs, int stepMs, const QString& what)
{
    long long started = -1;
    if (runDYVJYRDetached(args, started, m_isDebranded, QString()) != 0)
        return RC_DYVJYR_LAUNCH_FAILED;
    // Set before the wait, since events served during it may need the ID, and cleared right after,
    // because the system can give the number to another process.
    pid = started;
    KYT_LOG_INFO(QStringLiteral("%1 JYR PID %2").arg(what).arg(started));
    const int result = waitForDetachedRun(boundMs, stepMs);
    pid = -1;
    return result;
}

// A refused run answers RC_ENGINE_FAILED_TO_LAUNCH, the one login result on which
// loginAndReadVersion() fails the stage.
int CDYVJYRAdapter_Esxi::loginDYVJYR()
{
    if (!mayRunEngine(DYVJYR_LOGIN_COMMAND))
        return RC_ENGINE_FAILED_TO_LAUNCH;
    QStringList args{DYVJYR_LOGIN_COMMAND, DYVJYR_OPEN_FIREWALL_OPTION};
    args << debugLogOption();
    const int result = runDYVJYR(args, kLongRunBoundMs, m_isDebranded);
    KYT_LOG_INFO(QStringLiteral("Login return code = %1").arg(result));
    return result;
}

// All three success codes come back as 0, so a caller cannot tell from the result that the engine
// asked for a reboot.
int CDYVJYRAdapter_Esxi::addBaseline()
{
    KYT_LOG_INFO(QStringLiteral("creating %1 folder").arg(m_jobMetaData.baselineId));
    QDir().mkpath(componentStore());
    if (!mayRunEngine(DYVJYR_ADD_CMD))
        return RC_DYVJYR_LAUNCH_FAILED;
    if (m_isDebranded)
        KYT_LOG_INFO(QStringLiteral("Path for jyr debug log directory: %1").arg(debugLogRoot()));
    QStringList args = debugLogOption();
    // Each list element reaches the engine as one argument without a shell between, so a path with
    // spaces needs no quotes. The element holding the URL is masked by loggableArguments() before
    // it is logged.
    args << DYVJYR_ADD_CMD << DYVJYR_BASELINE << DYVJYR_BASELINE_TYPE
         << DYVJYR_ADD_BASELINE_BUNDLE_INFO.arg(m_jobMetaData.baselineUrl)
         << QStringLiteral("save_location=") + componentStore() << DYVJYR_ADD_BASELINE_FILTER;
    const int result = runDetachedCommand(args, kAddBoundMs, kAddStepMs, QStringLiteral("Baseline:"));
    KYT_LOG_INFO(QStringLiteral("Add baseline operation completed"));
    // Returned without a further message, because runDYVJYRDetached() has already logged why
    // nothing was started.
    if (result == RC_DYVJYR_LAUNCH_FAILED)
        return result;
    if (!isEngineSuccess(result)) {
        KYT_LOG_ERROR(QStringLiteral("Add baseline operation failed with %1").arg(result));
        return result;
    }
    return 0;
}

// Works on the store that addBaseline() filled and returns the engine's code unjudged;
// finishValidation() decides with isEngineSuccess().
int CDYVJYRAdapter_Esxi::validateBaseline()
{
    if (!mayRunEngine(DYVJYR_VALIDATE_COMMAND))
        return RC_FAILURE;
    if (m_isDebranded)
        KYT_LOG_INFO(QStringLiteral("Path for jyr debug log directory: %1").arg(debugLogRoot()));
    QStringList args = debugLogOption();
    args << DYVJYR_VALIDATE_COMMAND << DYVJYR_BASELINES_OPTION << componentStore();
    const int result = runDYVJYR(args, kLongRunBoundMs, m_isDebranded);
    KYT_LOG_INFO(QStringLiteral("Return code of JYR Validate %1").arg(result));
    return result;
}

// Must come before cleanup(): it runs the engine out of the folder that cleanup() removes. A
// failure is only logged, so callers go on to remove the folder either way.
void CDYVJYRAdapter_Esxi::deleteBaseline()
{
    KYT_LOG_INFO(QStringLiteral("Deleting baseline located at : %1").arg(engineFolder()));
    if (validateDYVJYRBinFilesRunTime(engineFolder())) {
        KYT_LOG_ERROR(QStringLiteral("Deleting baseline Failed : Necessary files to run JYR are not present in location %1")
                          .arg(engineFolder()));
        return;
    }
    if (!mayRunEngine(DYVJYR_DELETE_COMMAND))
        return;
    if (m_isDebranded)
        KYT_LOG_INFO(QStringLiteral("Path for jyr debug log directory: %1").arg(debugLogRoot()));
    QStringList args = debugLogOption();
    args << DYVJYR_DELETE_COMMAND << DYVJYR_BASELINES_OPTION << componentStore();
    const int result = runDYVJYR(args, kDeleteBoundMs, m_isDebranded);
    // Exit code 1 (reboot required) means nothing for a deletion: only done or up to date count.
    if (result != RC_ENGINE_SUCCESS && result != RC_ENGINE_UP_TO_DATE)
        KYT_LOG_ERROR(QStringLiteral("Delete Baseline operation failed"));
}

// With requireEngineFiles the folder is checked first, for callers that may find it incomplete or
// gone; right after a login that check is left out. The outcome is only logged, so a failed
// shutdown never holds up what follows.
void CDYVJYRAdapter_Esxi::shutDownEngine(bool requireEngineFiles)
{
    if (requireEngineFiles && validateDYVJYRBinFilesRunTime(engineFolder())) {
        KYT_LOG_INFO(QStringLiteral("shutDownEngine failed as necessary files are not present in location %1")
                         .arg(engineFolder()));
        return;
    }
    if (!mayRunEngine(DYVJYR_SHUT_DOWN))
        return;
    if (m_isDebranded)
        KYT_LOG_INFO(QStringLiteral("Path for jyr debug log directory: %1").arg(debugLogRoot()));
    QStringList args = debugLogOption();
    args << DYVJYR_SHUT_DOWN;
    const int result = runDetachedCommand(args, kShutdownBoundMs, kShutdownStepMs, QStringLiteral("Shut down engine"));
    KYT_LOG_INFO(QStringLiteral("JYR shut down ended with %1").arg(result));
}

// Mind the sense of the result: true means something is missing, false means all required names
// are there. Only names are compared, case-sensitively; file contents are not looked at.
bool CDYVJYRAdapter_Esxi::validateDYVJYRBinFilesRunTime(const QString& dir) const
{
    const QDir folder(dir);
    if (dir.isEmpty() || !folder.exists()) {
        KYT_LOG_INFO(QStringLiteral("Target dir does not exist %1").arg(dir));
        return true;
    }
    const QStringList entries = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // A copy of the shared list, so adding the x64 folder here does not lengthen the list for
    // later calls.
    QStringList required = m_isDebranded ? dyvjyrFiles_Linux_debranded : dyvjyrFiles_Linux;
    required << kX64FolderName;
    for (const QString& name : required) {
        if (!entries.contains(name, Qt::CaseSensitive)) {
            KYT_LOG_INFO(QStringLiteral("Required file %1 is missing from dir").arg(name));
            return true;
        }
    }
    return false;
}

// The shutdown comes first because it needs the engine's files and its verification, and
// removeEngineFolder() takes away both. If the shutdown is refused, the folder is still removed.
void CDYVJYRAdapter_Esxi::cleanup()
{
    shutDownEngine(true);
    removeEngineFolder();
}

void CDYVJYRAdapter_Esxi::removeEngineFolder()
{
    // Withdrawn before anything is deleted, so that on every way out of here, refusals and failed
    // deletions included, no engine command runs from what may be left.
    m_engineVerified = false;
    setEngineImage(QSharedPointer<CEngineImage>());
    const QString folder = engineFolder();
    // exists() follows links and is false for a link whose target is gone; the second test keeps
    // such a link from being taken for an absent folder.
    if (!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink())
        return;
    // A link in the folder's place goes itself; what it points at is never ours to empty.
    if (QFileInfo(folder).isSymLink() && isSafeBaselineId(m_jobMetaData.baselineId)) {
        if (!QFile::remove(folder))
            KYT_LOG_ERROR(QStringLiteral("Deleting the QOM dir %1 failed").arg(folder));
        return;
    }
    // The folder name comes from the appliance: nothing but a folder strictly below the staging
    // root is ever emptied.
    if (!isSafeBaselineId(m_jobMetaData.baselineId) || !liesStrictlyBelow(folder, m_jobMetaData.stagingDirectory)) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to remove %1: it does not lie below the staging root %2")
                          .arg(folder, m_jobMetaData.stagingDirectory));
        return;
    }
    // Emptying and removing are tried separately: a failure to empty is logged and the removal is
    // still attempted. The existence test avoids a false error when the folder is already gone.
    if (!CGlobal::clearFolder(folder))
        KYT_LOG_ERROR(QStringLiteral("Emptying the QOM dir %1 failed").arg(folder));
    if (QFileInfo::exists(folder) && !CGlobal::removeFolder(folder))
        KYT_LOG_ERROR(QStringLiteral("Deleting the QOM dir %1 failed").arg(folder));
}

// The clean-up is finished before the signal goes out, because a directly connected receiver runs
// inside the emit and may start the next stage.
void CDYVJYRAdapter_Esxi::failStage(RetCode code, const QString& why)
{
    KYT_LOG_ERROR(why);
    KYT_LOG_ERROR(QStringLiteral("Performing clean up"));
    cleanup();
    KYT_LOG_ERROR(QStringLiteral("Signaling JYR download failed to fail the staging"));
    emit signalDownloadFailed(code);
}

// The entry is kept as a bare pointer when the call is put off, so it must stay alive until the
// awaited run is over and the slot runs again.
void CDYVJYRAdapter_Esxi::slotExecute(CJobExecutorEntry* jobExecutionEntry)
{
    if (serviceStopping()) {
        KYT_LOG_WARN(QStringLiteral("A stage (baseline \"%1\") came while the service stops: nothing more is done with "
                                    "it; the next start takes it up")
                         .arg(jobExecutionEntry ? jobExecutionEntry->m_qomId : QString()));
        return;
    }
    // Served inside the wait for a run of the last stage, it would replace the entry, the engine
    // folder and the verified copy that run and the stage waiting for it hold.
    if (putOffWhileARunIsAwaited(QStringLiteral("A stage"),
                                 [this, jobExecutionEntry] { slotExecute(jobExecutionEntry); }))
        return;
    // Starts from a new value, so no field of the last stage survives in this one, even when the
    // entry turns out to be null.
    m_jobMetaData = jobMetaData();
    m_isDebranded = false;
    m_engineVerified = false;
    setEngineImage(QSharedPointer<CEngineImage>());
    if (!jobExecutionEntry) {
        KYT_LOG_ERROR(QStringLiteral("No execution entry to stage"));
        emit signalDownloadFailed(RC_FAILURE);
        return;
    }
    m_jobMetaData.stagingDirectory = jobExecutionEntry->m_stagingRoot;
    m_jobMetaData.baselineUrl = jobExecutionEntry->m_qomUri;
    m_jobMetaData.vcenterNodeHash = jobExecutionEntry->mp_vcenterTargets;
    m_jobMetaData.baselineId = jobExecutionEntry->m_qomId;
    m_retryDownload = true;
    m_jobKind = jobExecutionEntry->m_jobKind;
    // The ID becomes a folder name under the staging root: one that could name anything else
    // is refused before any path is built from it.
    if (!isSafeBaselineId(m_jobMetaData.baselineId) || m_jobMetaData.stagingDirectory.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to stage baseline ID \"%1\" under \"%2\": not a plain folder name")
                          .arg(m_jobMetaData.baselineId, m_jobMetaData.stagingDirectory));
        // failStage() would be wrong here: its clean-up builds the engine folder's path from the
        // very ID that has just been refused.
        emit signalDownloadFailed(RC_INVALID_BASELINE_URI);
        return;
    }
    downloadDYVJYR();
}

void CDYVJYRAdapter_Esxi::validateAndFinish(const QString& version)
{
    if (leftToTheNextStart(QStringLiteral("The engine's validation")))
        return;
    finishValidation(validateBaseline(), version);
}

// On success the engine is shut down but its folder and store stay in place for what follows. On
// failure both are removed, then the download is tried once more or the stage is failed.
void CDYVJYRAdapter_Esxi::finishValidation(int validation, const QString& version)
{
    // The check may end after the stop has begun: its stage goes no further, neither to its
    // answer (after which a deployment would follow) nor to a clean-up or a second download.
    if (leftToTheNextStart(QStringLiteral("The end of the engine's validation")))
        return;
    if (isEngineSuccess(validation)) {
        shutDownEngine(true);
        QString bundleVersion;
        // A version that cannot be read does not fail a validated baseline; it is reported as
        // empty.
        if (readQOMVersion(bundleVersion, componentStore()) != 0)
            bundleVersion.clear();
        KYT_LOG_INFO(QStringLiteral("Validated baseline version %1 successfully, location is %2")
                         .arg(bundleVersion, componentStore()));
        emit signalFinishedDownloadBaseline(bundleVersion, m_jobMetaData.baselineId, version);
        return;
    }
    KYT_LOG_INFO(QStringLiteral("JYR Validation failed, clean up staging directory and baseline and then retry download"));
    deleteBaseline();
    cleanup();
    // Allows one repeat per stage: slotExecute() sets the flag, the first failed validation clears
    // it and downloads again, and the second finds it false and signals the failure.
    if (m_retryDownload) {
        m_retryDownload = false;
        downloadDYVJYR();
        return;
    }
    gatherLogs(QStringLiteral("Stage"), m_isDebranded);
    KYT_LOG_ERROR(QStringLiteral("Signalling JYR download failed to fail the staging"));
    emit signalDownloadFailed(RC_DYVJYR_BASE_LINE_VALIDATION_FAILED);
}

// False means the caller must simply return: either the service is stopping, or failStage() has
// already cleaned up and signalled. A second signal from the caller would report the same failure
// twice.
bool CDYVJYRAdapter_Esxi::loginAndReadVersion(QString& version, bool shutDownAfterLogin)
{
    // Only an engine that could not be launched ends the staging here; any other login outcome
    // and the version's verdict are logged, and the validation of the staged baseline decides.
    const int login = loginDYVJYR();
    // Asked before the login's result is judged, so that a login cut short by a stop does not lead
    // to a clean-up.
    if (leftToTheNextStart(QStringLiteral("The end of the engine's login")))
        return false;
    if (login == RC_ENGINE_FAILED_TO_LAUNCH) {
        failStage(RC_DYVJYR_LAUNCH_FAILED, QStringLiteral("JYR failed to launch."));
        return false;
    }
    if (!isEngineSuccess(login))
        KYT_LOG_WARN(QStringLiteral("The JYR login ended with %1; staging goes on").arg(login));
    if (shutDownAfterLogin)
        shutDownEngine(false);
    // The last argument turns off the special answer 93 for newer engines: 8.4, once past the
    // oldest-version test, gives RC_OK here.
    const int check = checkDYVJYRVersion(m_isDebranded, version, false);
    KYT_LOG_INFO(QStringLiteral("JYR version is %1 ").arg(version));
    if (check != RC_OK)
        KYT_LOG_WARN(QStringLiteral("The JYR version check ended with %1 (version \"%2\"); staging goes on")
                         .arg(check)
                         .arg(version));
    return true;
}

// Runs the engine's steps in the order they depend on each other: login, version, add, validation.
// Each blocks while serving events, so other slots can be entered before this one returns.
void CDYVJYRAdapter_Esxi::slotStage()
{
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter_Esxi::slotStage()"));
    if (leftToTheNextStart(QStringLiteral("The engine's login, add and validation")))
        return;
    // Without a service temp folder there is no debug-log folder of ours to clear.
    const QString root = debugLogRoot();
    const QString debugLogFolder = root + QLatin1Char('/') + kDebugLogFolderName;
    // With an empty root the path would read "/jyr", directly under the file system's root, hence
    // the test on root first. The link test also catches a link whose target is gone.
    if (!root.isEmpty() && (QFileInfo::exists(debugLogFolder) || QFileInfo(debugLogFolder).isSymLink())) {
        KYT_LOG_INFO(QStringLiteral("JYR debug log dir folder - %1 is present. Removing it").arg(debugLogFolder));
        if (CGlobal::removeFolder(debugLogFolder))
            KYT_LOG_INFO(QStringLiteral("Successfully removed JYR debug log dir folder"));
        else
            KYT_LOG_INFO(QStringLiteral("Failed to remove JYR debug log dir folder"));
    }

    QString version;
    if (!loginAndReadVersion(version, true))
        return;
    // Kind 2 wants the engine's version only: it is answered with an empty bundle version, and no
    // baseline is added or validated.
    if (m_jobKind == 2) {
        KYT_LOG_INFO(QStringLiteral("Sending JYR version check signal completed"));
        emit signalFinishedDownloadBaseline(QString(), m_jobMetaData.baselineId, version);
        return;
    }
    // The add's outcome is not judged on its own: the validation finds what it left.
    (void)addBaseline();
    // A stop that arrived while the add was awaited is caught by the check at the start of this
    // call.
    validateAndFinish(version);
}

void CDYVJYRAdapter_Esxi::slotfinishedProcessing()
{
    emit finished();
}

// Cleans up without emitting a failure signal of its own. The stop is checked before the deferral
// and, since a deferred call starts over, again when it is taken up.
void CDYVJYRAdapter_Esxi::slotAborted()
{
    KYT_LOG_ERROR(QStringLiteral("Downloading the JYR components failed"));
    if (leftToTheNextStart(QStringLiteral("The clean-up of an engine download")))
        return;
    // The clean-up removes the engine folder, which a run awaited meanwhile works in.
    if (putOffWhileARunIsAwaited(QStringLiteral("The clean-up of an engine download"), [this] { slotAborted(); }))
        return;
    cleanup();
}
