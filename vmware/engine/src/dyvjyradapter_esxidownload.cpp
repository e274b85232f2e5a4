// The first step of a stage: free space, the engine folder reused or downloaded, its files
// placed into their sub-folders and verified before any engine program runs.
#include "dyvjyradapter_esxi.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "constants.h"
#include "engineimage.h"
#include "filesdownloader.h"
#include "global.h"
#include "httpapi.h"
#include "log.h"
#include "napi.h"
#include "securityutilitylinux.h"

const char* const CDYVJYRAdapter_Esxi::kEngineCompleteMark = ".kytesxi-engine-complete";

namespace {
const QString kComponentStoreName = QStringLiteral("swpackages");

QStringList downloadList()
{
    return dyvjyrFilesList_Linux + dyvjyrFilesList_Linux_X64 + dyvrestFilesList_X64;
}

qint64 effectiveMaxBytes(qint64 configured)
{
    return configured > 0 ? configured : CGlobal::downloadMaxBytes();
}

qint64 effectiveReserveBytes(qint64 configured)
{
    return configured >= 0 ? configured : CGlobal::downloadReserveBytes();
}

// Flushes one file or folder to the disk; links are not followed.
bool syncPath(const QString& path, bool folder)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    int result = ::fsync(fd);
    while (result != 0 && errno == EINTR)
        result = ::fsync(fd);
    ::close(fd);
    return result == 0;
}

bool syncTree(const QString& root)
{
    bool synced = true;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || (!info.isFile() && !info.isDir()))
            continue;
        if (!syncPath(info.filePath(), info.isDir())) {
            KYT_LOG_ERROR(QStringLiteral("Could not sync %1 to the disk").arg(info.filePath()));
            synced = false;
        }
    }
    return syncPath(root, true) && synced;
}
} // namespace

void CDYVJYRAdapter_Esxi::setDownloadLimits(qint64 maxFileBytes, qint64 reserveBytes)
{
    m_downloadMaxBytes = maxFileBytes;
    m_downloadReserveBytes = reserveBytes;
}

bool CDYVJYRAdapter_Esxi::isEngineFolderComplete(const QString& folder, QString& why)
{
    const QFileInfo mark(QDir(folder).filePath(QLatin1String(kEngineCompleteMark)));
    if (!mark.isFile() || mark.isSymLink()) {
        why = QStringLiteral("it has no completion mark");
        return false;
    }
    const QStringList partial = QDir(folder).entryList({QStringLiteral("*") + QLatin1String(HttpApi::PARTIAL_SUFFIX)},
                                                       QDir::AllEntries | QDir::Hidden | QDir::System);
    if (!partial.isEmpty()) {
        why = QStringLiteral("it holds the partial file %1").arg(partial.first());
        return false;
    }
    return true;
}

bool CDYVJYRAdapter_Esxi::writeCompletionMark() const
{
    const QString folder = engineFolder();
    // The files reach the disk before the mark does: a mark that survives a power cut must
    // never vouch for files whose bytes did not.
    if (!syncTree(folder))
        return false;
    const QString path = QDir(folder).filePath(QLatin1String(kEngineCompleteMark));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0)
        return false;
    static const char text[] = "verified\n";
    const bool written = ::write(fd, text, sizeof(text) - 1) == ssize_t(sizeof(text) - 1) && ::fsync(fd) == 0;
    ::close(fd);
    return written && syncPath(folder, true);
}

RetCode CDYVJYRAdapter_Esxi::downloadBoundFailure(QString& why) const
{
    if (!mp_engineDownload)
        return RC_OK;
    const QList<CDownloadFailure> failures = mp_engineDownload->failures();
    // Space first: once the disk ran low, a file that also ran long is the lesser news.
    for (const CDownloadFailure& failure : failures) {
        if (failure.errorCode == CE_DISK_RESERVE) {
            why = QStringLiteral("Engine download stopped: %1 would have left less than the free-space reserve of %2 "
                                 "bytes on the file system of %3")
                      .arg(failure.url)
                      .arg(effectiveReserveBytes(m_downloadReserveBytes))
                      .arg(engineFolder());
            return RC_DOWNLOAD_DISK_RESERVE;
        }
    }
    for (const CDownloadFailure& failure : failures) {
        if (failure.errorCode == CE_FILE_TOO_LARGE) {
            why = QStringLiteral("Engine download refused: %1 passed the download size bound of %2 bytes")
                      .arg(failure.url)
                      .arg(effectiveMaxBytes(m_downloadMaxBytes));
            return RC_DOWNLOAD_SIZE_EXCEEDED;
        }
    }
    return RC_OK;
}

RetCode CDYVJYRAdapter_Esxi::verifyEngineFolder()
{
    // The older generation's files are not covered by the publisher's signed hash list, and
    // nothing else that this service trusts describes them: such an engine is never run.
    if (!m_isDebranded) {
        KYT_LOG_ERROR(QStringLiteral("DYVJYR Verification failed: the older JYR in %1 has no signed hash list")
                          .arg(engineFolder()));
        return RC_ENGINE_VERIFICATION_FAILED;
    }
    if (!m_verifier)
        m_verifier = QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux());
    setEngineImage(QSharedPointer<CEngineImage>());
    // The binary is checked and run as one sealed copy, so a change to the file after the check
    // never runs.
    const QString folder = QDir(engineFolder()).absolutePath() + QLatin1Char('/');
    QString failure;
    CEngineImage::Failure kind = CEngineImage::Failure::None;
    const QSharedPointer<CEngineImage> image = CEngineImage::capture(folder + kEngineBinary, failure, &kind, m_sealStep);
    if (!image && kind == CEngineImage::Failure::Copy) {
        // Our own hardening failed, not the engine: nothing was checked, and nothing may run
        // unchecked.
        KYT_LOG_ERROR(QStringLiteral("No sealed copy of the JYR binary in %1 could be made, so it was not checked and "
                                     "is not run: %2")
                          .arg(engineFolder(), failure));
        return RC_DYVJYR_LAUNCH_FAILED;
    }
    if (!image) {
        KYT_LOG_ERROR(QStringLiteral("DYVJYR Verification failed for %1: %2").arg(engineFolder(), failure));
        return RC_ENGINE_VERIFICATION_FAILED;
    }
    if (m_verifier->verifyDYVJYRFiles(folder, kEngineBinary, *image) != 0) {
        KYT_LOG_ERROR(QStringLiteral("DYVJYR Verification failed for %1").arg(engineFolder()));
        return RC_ENGINE_VERIFICATION_FAILED;
    }
    setEngineImage(image);
    m_engineVerified = true;
    return RC_OK;
}

QString CDYVJYRAdapter_Esxi::verifyFailureText(RetCode code, const QString& what) const
{
    return code == RC_DYVJYR_LAUNCH_FAILED
               ? QStringLiteral("%1 in %2 was not run: its binary's sealed copy could not be made").arg(what, engineFolder())
               : QStringLiteral("%1 in %2 failed its check").arg(what, engineFolder());
}

void CDYVJYRAdapter_Esxi::downloadDYVJYR()
{
    m_engineVerified = false;
    setEngineImage(QSharedPointer<CEngineImage>());
    const QString stagingRoot = m_jobMetaData.stagingDirectory;
    if (!QFileInfo::exists(stagingRoot))
        KYT_LOG_INFO(QStringLiteral("Creating Target Location"));
    QString failure;
    if (!CGlobal::makePrivateFolder(stagingRoot, failure)) {
        KYT_LOG_ERROR(QStringLiteral("The staging root cannot be used: %1").arg(failure));
        emit signalDownloadFailed(RC_ENGINE_FOLDER_CREATION_FAILED);
        return;
    }

    unsigned long long bytes = 0;
    if (!m_freeSpaceSource || !m_freeSpaceSource(stagingRoot, bytes)) {
        failStage(RC_LINUX_COMMAND_EXECUTION_FAILED, QStringLiteral("Unable to get free disk space for staging directory"));
        return;
    }
    const unsigned long long mib = bytes >> 20;
    if (mib < kRequiredFreeMiB) {
        failStage(RC_INSUFFICIENT_DISK_SPACE,
                  QStringLiteral("Available disk space is less than required space to copy JYR%1").arg(mib));
        return;
    }

    KYT_LOG_INFO(QStringLiteral("Location %1").arg(CGlobal::maskedUrl(m_jobMetaData.baselineUrl)));
    QString baseUrl = m_jobMetaData.baselineUrl.left(m_jobMetaData.baselineUrl.lastIndexOf(QLatin1Char('/')) + 1);
    if (baseUrl.startsWith(QLatin1Char('"')))
        baseUrl.remove(QLatin1Char('"'));
    const QStringList urls = addHTTPLocationToFiles(baseUrl, downloadList());

    const QString folder = engineFolder();
    const QFileInfo found(folder);
    QString incomplete;
    if (found.isDir() && !found.isSymLink() && !isEngineFolderComplete(folder, incomplete)) {
        // What a stage cut short left behind (a kill in the middle of the download, say) is no
        // engine that failed its check: it is cleared and fetched again. Its engine never ran.
        KYT_LOG_WARN(QStringLiteral("The engine folder %1 is incomplete (%2): it is removed and the engine downloaded again")
                         .arg(folder, incomplete));
        removeEngineFolder();
        if (QFileInfo::exists(folder)) {
            failStage(RC_ENGINE_FOLDER_CREATION_FAILED, QStringLiteral("The incomplete engine folder %1 cannot be removed").arg(folder));
            return;
        }
    }
    if (!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink()) {
        const qint64 reserve = effectiveReserveBytes(m_downloadReserveBytes);
        if (bytes < static_cast<unsigned long long>(reserve)) {
            failStage(RC_DOWNLOAD_DISK_RESERVE,
                      QStringLiteral("Engine download not started: %1 bytes are free under %2, less than the free-space "
                                     "reserve of %3 bytes")
                          .arg(bytes)
                          .arg(stagingRoot)
                          .arg(reserve));
            return;
        }
        if (!QDir().mkpath(folder)) {
            failStage(RC_ENGINE_FOLDER_CREATION_FAILED, QStringLiteral("unable to create %1").arg(folder));
            return;
        }
        m_engineDirectory = QDir(folder).absolutePath();
        startEngineDownload(baseUrl, urls);
        return;
    }

    // A folder left by an earlier stage of this baseline: it is checked again like a fresh
    // download, since anything may have changed it while it lay on disk.
    if (QFileInfo(folder).isSymLink() || !QFileInfo(folder).isDir()) {
        failStage(RC_ENGINE_VERIFICATION_FAILED, QStringLiteral("%1 is not a folder of ours").arg(folder));
        return;
    }
    m_isDebranded = checkDebranding(folder);
    m_engineDirectory = QDir(folder).absolutePath();
    const RetCode verified = verifyEngineFolder();
    if (verified != RC_OK) {
        failStage(verified, verifyFailureText(verified, QStringLiteral("The engine found")));
        return;
    }
    QString version;
    if (!loginAndReadVersion(version, false))
        return;
    if (m_jobKind == 2) {
        shutDownEngine(false);
        emit signalFinishedDownloadBaseline(QString(), m_jobMetaData.baselineId, version);
        return;
    }
    // The add's outcome is not judged on its own: the validation finds what it left.
    if (!QFileInfo::exists(componentStore()))
        (void)addBaseline();
    validateAndFinish(version);
}

void CDYVJYRAdapter_Esxi::startEngineDownload(const QString& baseUrl, const QStringList& urls)
{
    // The baseline server's credentials and the engine travel encrypted when it speaks https.
    const bool secure = QUrl(baseUrl).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    auto* coordinator = new CFilesDownloader(secure ? Napi::HTTPS : Napi::HTTP);
    coordinator->setBaseUrl(baseUrl);
    coordinator->setTargetDirectory(engineFolder());
    coordinator->setFileUrlList(urls);
    CDownloadBounds bounds = CDownloadBounds::scaledDefaults();
    bounds.maxFileBytes = effectiveMaxBytes(m_downloadMaxBytes);
    bounds.freeSpaceReserveBytes = effectiveReserveBytes(m_downloadReserveBytes);
    // The source the stage's own check reads is read while the files arrive, when one was set;
    // otherwise the network client reads the file system itself.
    if (m_freeSpaceSourceSet)
        bounds.freeSpaceProbe = m_freeSpaceSource;
    coordinator->setBounds(bounds);
    mp_engineDownload = coordinator;
    auto* thread = new CFilesDownloaderThread(coordinator);
    connect(coordinator, &CFilesDownloader::downloadFinished, this, &CDYVJYRAdapter_Esxi::slotDownLoadCompleted,
            Qt::QueuedConnection); // the coordinator answers from its own thread
    connect(this, &CDYVJYRAdapter_Esxi::quitDownloaderThread, thread, &QThread::quit);
    connect(this, &CDYVJYRAdapter_Esxi::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void CDYVJYRAdapter_Esxi::slotDownLoadCompleted()
{
    // Read before the coordinator's thread is told to end: the coordinator goes with it.
    QString boundWhy;
    const RetCode bound = downloadBoundFailure(boundWhy);
    emit quitDownloaderThread();
    mp_engineDownload.clear();
    // A completion the quit path serves: the folder has no completion mark, so the next stage
    // of this baseline clears it and downloads it again.
    if (leftToTheNextStart(QStringLiteral("The end of the engine download")))
        return;
    if (bound != RC_OK) {
        failStage(bound, boundWhy);
        return;
    }
    const QString folder = engineFolder();
    QStringList subFolders{folder + QStringLiteral("/x64"), folder + QStringLiteral("/cygwin/bin"),
                           folder + QStringLiteral("/cygwin/lib/rpm")};
    m_isDebranded = checkDebranding(folder);
    if (m_isDebranded)
        subFolders << folder + QStringLiteral("/x64/rest");

    if (validateDownloadedDYVJYRBinFiles(folder)) {
        failStage(RC_DYVJYR_BINARY_DOWNLOAD_FAILED, QStringLiteral("DYVJYRAdapter failed to download JYR binary files"));
        return;
    }
    for (const QString& subFolder : subFolders) {
        if (!moveFilesToFolder(subFolder))
            return;
    }
    for (const QString& entry : downloadList()) {
        QFile file(folder + QLatin1Char('/') + entry);
        if (file.exists() && !QFileInfo(file).isSymLink())
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }

    const RetCode verified = verifyEngineFolder();
    if (verified != RC_OK) {
        failStage(verified, verifyFailureText(verified, QStringLiteral("The downloaded JYR")));
        return;
    }
    // Without the mark a later stage only downloads the engine again.
    if (!writeCompletionMark())
        KYT_LOG_ERROR(QStringLiteral("The completion mark of %1 could not be written; a later stage downloads it again")
                          .arg(folder));
    QString version;
    const int check = checkDYVJYRVersion(m_isDebranded, version, false);
    // This answer means the engine just fetched did not start, did not end within the check's
    // bound or ended abnormally. Staging on with it would only wait out the login's and the
    // validation's far longer bounds on an engine that hangs, and an engine-only entry would be
    // reported staged without any engine version: the stage ends here.
    if (check == RC_DYVJYR_EXECUTION_ERROR) {
        failStage(RC_DYVJYR_LAUNCH_FAILED, QStringLiteral("JYR did not answer its version."));
        return;
    }
    if (check != RC_OK) {
        failStage(RC_DYVJYR_VERSION_MISMATCH, QStringLiteral("JYR version %1 is not supported").arg(version));
        return;
    }
    KYT_LOG_INFO(QStringLiteral("DYVJYR Verification completed. Emitting Finished Download signal"));
    emit finishedDownloadMove();
}

bool CDYVJYRAdapter_Esxi::validateDownloadedDYVJYRBinFiles(const QString& dir) const
{
    const QDir folder(dir);
    if (dir.isEmpty() || !folder.exists()) {
        KYT_LOG_INFO(QStringLiteral("Target dir does not exist %1").arg(dir));
        return true;
    }
    KYT_LOG_INFO(QStringLiteral("Target dir exists %1").arg(dir));
    const QStringList files = folder.entryList(QDir::Files | QDir::Hidden);
    KYT_LOG_INFO(QStringLiteral("size of files to compare is %1").arg(files.size()));
    const QStringList required = m_isDebranded ? dyvjyr_X64_Linux_debranded + dyvjyrFilesList_Linux_bin_validation_debranded
                                                     + dyvrestFilesList_X64_validate
                                               : dyvjyr_X64_Linux + dyvjyrFilesList_Linux_bin_validation;
    for (const QString& name : required) {
        if (!files.contains(name, Qt::CaseInsensitive)) {
            KYT_LOG_INFO(QStringLiteral("Required file %1 is missing from dir").arg(name));
            return true;
        }
    }
    return false;
}

bool CDYVJYRAdapter_Esxi::moveFilesToFolder(const QString& folder)
{
    if (!QDir().mkpath(folder)) {
        failStage(RC_FILE_COPY_ERROR, QStringLiteral("unable to create %1").arg(folder));
        return false;
    }
    return copyFiles(engineFolder(), folder);
}

bool CDYVJYRAdapter_Esxi::copyFiles(const QString& sourceFolder, const QString& targetFolder)
{
    const QString kind = targetFolder.section(QLatin1Char('/'), -1);
    QStringList names;
    if (kind.compare(QLatin1String("x64"), Qt::CaseInsensitive) == 0)
        names = m_isDebranded ? dyvjyr_X64_Linux_debranded : dyvjyr_X64_Linux;
    else if (kind.compare(QLatin1String("rest"), Qt::CaseInsensitive) == 0)
        names = dyvrestFilesList_X64_validate;
    for (const QString& name : names) {
        const QString source = sourceFolder + QLatin1Char('/') + name;
        // A link among downloaded files is never followed into a file of ours.
        if (QFileInfo(source).isSymLink() || !CGlobal::copyFile(source, targetFolder + QLatin1Char('/') + name)) {
            KYT_LOG_ERROR(QStringLiteral("copy operation failed for %1").arg(name));
            failStage(RC_QOM_FOLDER_CREATION_FAILED, QStringLiteral("copy operation failed,performing clean up"));
            return false;
        }
        QFile::remove(source);
    }
    return true;
}
