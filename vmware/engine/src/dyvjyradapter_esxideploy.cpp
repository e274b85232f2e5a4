// The deployment of a staged baseline: the reports of the previous run removed, the engine's
// input file written and enciphered with a key made for the run, the engine started with its
// standard input on the key pipe, the key handed over, the run awaited within its bound, and the
// run's files removed whatever the outcome.
#include "dyvjyradapter_esxi.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include "constants.h"
#include "enginerunrecord.h"
#include "global.h"
#include "jobexecutorentry.h"
#include "log.h"
#include "nodedata.h"
#include "vcenternodedata.h"

namespace {
// Matched anywhere in an entry's name and without regard to case, so numbered or suffixed copies
// of the report are caught as well.
const QString kCombinedReportMark = QStringLiteral("JYR_Combined_Report");
// The log roots and the install details names below go in pairs: removeCombinedReports() picks New
// or Older for both by m_isDebranded, and a mixed pair would point at a file no engine writes.
const QString kNewEngineLogRoot = QStringLiteral("/var/log/jyr");
const QString kOlderEngineLogRoot = QStringLiteral("/var/dyv/log");
const QString kNewInstallDetails = QStringLiteral("JYR_InstallDetails.xml");
const QString kOlderInstallDetails = QStringLiteral("DYVJYR_InstallDetails.xml");
const QString kDeployLogTag = QStringLiteral("Deploy");

// A line break or NUL in a value would start a line of the engine's input of its own.
bool holdsLineBreak(const QString& value)
{
    return value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0));
}

// QFileInfo::exists() follows a link and answers false when its target is gone. Asking isSymLink()
// too makes a dangling link count as present, so callers remove it instead of passing it over.
bool isSymLinkOrExists(const QString& path)
{
    const QFileInfo info(path);
    return info.isSymLink() || info.exists();
}

} // namespace

// The bound is given unscaled: handOverAndWait() passes it through CGlobal::scaledMs() for the run
// record and hands the plain value to waitForDetachedRun().
void CDYVJYRAdapter_Esxi::setDeployBoundMs(int boundMs)
{
    m_deployBoundMs = boundMs;
}

// Changes only what the engine gets as its standard input. The key still goes to
// CGlobal::getPipeDevicePath(), so with another path set here the engine does not read the key
// from that pipe. An empty path means the usual pipe.
void CDYVJYRAdapter_Esxi::setEngineInputPipe(const QString& path)
{
    m_engineInputPipe = path;
}

// Accepts whatever QHostAddress parses, else a host name of at most 253 characters. A label has 1
// to 63 characters: one first, up to 61 inner, one last. So "esx-01.lab" passes, while "-esx",
// "esx_01" and "esx..lab" fail. The pattern ends in \z because $ would also match before a closing
// line feed.
bool CDYVJYRAdapter_Esxi::isTargetAddress(const QString& address)
{
    if (address.isEmpty() || holdsLineBreak(address))
        return false;
    QHostAddress parsed;
    if (parsed.setAddress(address))
        return true;
    // A host name: dot-separated labels of letters, digits and inner hyphens.
    static const QRegularExpression hostName(
        QStringLiteral("\\A[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\z"));
    return address.size() <= 253 && hostName.match(address).hasMatch();
}

// Answers true when all targets may go into the engine's input file, which has one setting per
// line and no quoting; otherwise why names the first offender. deploy() calls it before
// buildInputFileText(), which checks nothing itself. The messages never show a user name or
// password.
bool CDYVJYRAdapter_Esxi::checkTargets(const QHash<QString, CVcenterNodeData*>* targets, QString& why)
{
    // No targets is no error here; the input file then simply carries no target block.
    if (!targets)
        return true;
    for (auto it = targets->constBegin(); it != targets->constEnd(); ++it) {
        QString vcenter;
        // The check runs on the cleaned form because that is what prepareInputFileContents()
        // writes: a bracketed IPv6 key passes, where the raw key would not.
        cleanupVcenterAddress(it.key(), vcenter);
        // The address is named in the message only when it is safe to write into the log.
        if (!isTargetAddress(vcenter)) {
            why = holdsLineBreak(it.key()) ? QStringLiteral("a vCenter address holds a line break")
                                            : QStringLiteral("the vCenter address \"%1\" is no address or host name").arg(it.key());
            return false;
        }
        const CVcenterNodeData* record = it.value();
        // A null record is accepted, as prepareInputFileContents() treats it as a vCenter without
        // hosts.
        if (!record)
            continue;
        if (holdsLineBreak(record->vcenterUserName)) {
            why = QStringLiteral("the user name for vCenter %1 holds a line break").arg(vcenter);
            return false;
        }
        // A password such as "a", line feed, "[END]" would close its target block early, and what
        // follows would be read outside it.
        if (holdsLineBreak(record->vcenterPassword)) {
            why = QStringLiteral("the password for vCenter %1 holds a line break").arg(vcenter);
            return false;
        }
        for (const QString& host : record->hostList) {
            // Hosts are tested as they stand, without the bracket removal given to vCenter keys,
            // since they are also written as they stand.
            if (!isTargetAddress(host)) {
                why = holdsLineBreak(host) ? QStringLiteral("a host address of vCenter %1 holds a line break").arg(vcenter)
                                           : QStringLiteral("the host address \"%1\" of vCenter %2 is no address or host name")
                                                 .arg(host, vcenter);
                return false;
            }
        }
    }
    return true;
}

// Strips the brackets of an IPv6 literal only: "[::1]" has 5 characters, so mid(1, 3) gives "::1".
// Brackets around an IPv4 address or a name stay, and isTargetAddress() then turns the value down.
void CDYVJYRAdapter_Esxi::cleanupVcenterAddress(const QString& address, QString& cleaned)
{
    // Set first, so that each early return hands back the address unchanged.
    cleaned = address;
    if (address.size() < 2 || !address.startsWith(QLatin1Char('[')) || !address.endsWith(QLatin1Char(']')))
        return;
    const QString inner = address.mid(1, address.size() - 2);
    QHostAddress parsed;
    if (parsed.setAddress(inner) && parsed.protocol() == QAbstractSocket::IPv6Protocol)
        cleaned = inner;
}

// Writes one [TARGETS] block per host, so a vCenter with two hosts yields two blocks that repeat
// its name and credentials, and one without hosts yields none. The order of vCenters follows the
// QHash and is not fixed. The result holds passwords in clear: it must be enciphered before it is
// stored and must not be logged.
QString CDYVJYRAdapter_Esxi::prepareInputFileContents(const QHash<QString, CVcenterNodeData*>* targets)
{
    QString text;
    if (!targets) {
        KYT_LOG_INFO(QStringLiteral("Number of vCenters: 0"));
        return text;
    }
    KYT_LOG_INFO(QStringLiteral("Number of vCenters: %1").arg(targets->size()));
    const QLatin1Char lineFeed('\n');
    for (auto it = targets->constBegin(); it != targets->constEnd(); ++it) {
        QString vcenter;
        cleanupVcenterAddress(it.key(), vcenter);
        const CVcenterNodeData* record = it.value();
        // The empty list for a null record also keeps the loop below from running, which is what
        // allows it to use record without a further test.
        const QStringList hosts = record ? record->hostList : QStringList();
        KYT_LOG_INFO(QStringLiteral("vCenter %1 with %2 hosts").arg(vcenter).arg(hosts.size()));
        for (const QString& host : hosts) {
            KYT_LOG_INFO(QStringLiteral("Host: %1").arg(host));
            // The line feed leads each line instead of ending it, because buildInputFileText()
            // appends this text to a last line that has no line feed.
            text += lineFeed + QStringLiteral("[TARGETS]");
            text += lineFeed + QStringLiteral("HOST=") + host;
            text += lineFeed + QStringLiteral("VCENTER_HOST=") + vcenter;
            text += lineFeed + QStringLiteral("VCENTER_USERNAME=") + record->vcenterUserName;
            text += lineFeed + QStringLiteral("VCENTER_PASSWORD=") + record->vcenterPassword;
            text += lineFeed + QStringLiteral("TARGETTYPE=vmware");
            text += lineFeed + QStringLiteral("[END]");
        }
    }
    return text;
}

// Global settings first, then the target blocks. FirmwareOnly gives ROMONLY, and with the force
// flag also REWRITE and DOWNGRADE. FirmwareAndOSDrivers adds nothing by itself, but with the force
// flag FORCEALL, REWRITE and DOWNGRADE. Under another install type the force flag has no effect.
// The store path and the targets are written unchecked.
QString CDYVJYRAdapter_Esxi::buildInputFileText(bool debranded, bool forceFlag, const QString& installType,
                                                const QString& componentStore,
                                                const QHash<QString, CVcenterNodeData*>* targets)
{
    QStringList lines{QStringLiteral("SILENT=YES"), QStringLiteral("DRYRUN=NO"),
                      QStringLiteral("SOURCEPATH=") + componentStore};
    const bool firmwareOnly = installType.compare(QLatin1String("FirmwareOnly"), Qt::CaseInsensitive) == 0;
    const bool firmwareAndDrivers = installType.compare(QLatin1String("FirmwareAndOSDrivers"), Qt::CaseInsensitive) == 0;
    if (firmwareOnly)
        lines << QStringLiteral("ROMONLY=YES");
    else if (forceFlag && firmwareAndDrivers)
        lines << QStringLiteral("FORCEALL=YES");
    if (forceFlag && (firmwareOnly || firmwareAndDrivers))
        lines << QStringLiteral("REWRITE=YES") << QStringLiteral("DOWNGRADE=YES");
    // A debranded engine is told to ignore all errors, the older one just unreachable servers and
    // bad passwords.
    lines << QStringLiteral("ONFAILEDDEPENDENCY = OmitComponent") << QStringLiteral("COMBINED_REPORT = YES")
          << (debranded ? QStringLiteral("IGNOREERRORS = All") : QStringLiteral("IGNOREERRORS = ServerNotFound,BadPassword"));
    return lines.join(QLatin1Char('\n')) + prepareInputFileContents(targets);
}

// Clears both kinds of result a run leaves: combined reports in the engine folder and install
// details per host in the log root. It needs m_jobMetaData and m_isDebranded set for the current
// entry. A failed removal is logged and does not stop the deployment.
void CDYVJYRAdapter_Esxi::removeCombinedReports()
{
    const QString folder = engineFolder();
    const QDir engineDir(folder);
    // Nothing is deleted by a baseline id that fails this check. The per-host part below still
    // runs, as it does not depend on the id.
    if (isSafeBaselineId(m_jobMetaData.baselineId) && engineDir.exists()) {
        // The mark is looked for in the entry's own name: the folder's path is not the report's.
        const QFileInfoList entries =
            engineDir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        // QDir::System in the listing brings in dangling links, which AllEntries alone leaves out.
        for (const QFileInfo& entry : entries) {
            if (!entry.fileName().contains(kCombinedReportMark, Qt::CaseInsensitive))
                continue;
            // isDir() is true for a link to a folder too; without the second test the linked
            // folder's contents would be cleared.
            if (entry.isDir() && !entry.isSymLink()) {
                KYT_LOG_INFO(QStringLiteral("Deleting folder %1").arg(entry.absoluteFilePath()));
                (void)CGlobal::clearFolder(entry.absoluteFilePath());
                if (entry.exists() && !CGlobal::removeFolder(entry.absoluteFilePath()))
                    KYT_LOG_ERROR(QStringLiteral("Failed to delete Combined Reports,duplicates may exist"));
                continue;
            }
            // A link is removed itself, never what it points at.
            KYT_LOG_INFO(QStringLiteral("Deleting file %1").arg(entry.absoluteFilePath()));
            if (QFile::remove(entry.absoluteFilePath()))
                KYT_LOG_INFO(QStringLiteral("Successfully deleted the old combined report"));
            else
                KYT_LOG_ERROR(QStringLiteral("Failed to delete Combined Reports,duplicates may exist"));
        }
    }

    const QHash<QString, CVcenterNodeData*>* targets = m_jobMetaData.vcenterNodeHash;
    if (!targets)
        return;
    // The same folder the report processor reads a host's install details from.
    const QString logRoot = CGlobal::rootPath(m_isDebranded ? kNewEngineLogRoot : kOlderEngineLogRoot);
    const QString fileName = m_isDebranded ? kNewInstallDetails : kOlderInstallDetails;
    for (const CVcenterNodeData* record : *targets) {
        if (!record)
            continue;
        for (const QString& host : record->hostList) {
            // The host becomes part of a path that is deleted, and deploy() calls this method
            // before checkTargets(), so the test is needed here as well. A bad host is skipped and
            // the others are still served.
            if (!isTargetAddress(host)) {
                KYT_LOG_ERROR(QStringLiteral("Not looking for install details of a host address that is no address or "
                                             "host name"));
                continue;
            }
            QString hostFolder;
            CGlobal::getNodeDirectory(host, hostFolder);
            const QString path = logRoot + QLatin1Char('/') + hostFolder + QLatin1Char('/') + fileName;
            if (!isSymLinkOrExists(path)) {
                KYT_LOG_INFO(QStringLiteral("InstallDetails file doesnot exist for %1").arg(host));
                continue;
            }
            KYT_LOG_INFO(QStringLiteral("%1's InstallDetailsXML file is: %2").arg(host, path));
            if (QFile::remove(path))
                KYT_LOG_INFO(QStringLiteral("Successfully deleted the old %1's Install Details").arg(host));
            else
                KYT_LOG_ERROR(QStringLiteral("Failed to delete %1's Install Details,data might be improper").arg(host));
        }
    }
}

QString CDYVJYRAdapter_Esxi::inputFilePath() const
{
    return QDir(engineFolder()).absoluteFilePath(DYVJYR_INPUT_FILENAME);
}

// Takes text that is already enciphered; nothing here protects the content except the file mode.
// False means the engine must not be started, as the file may be absent or cut short.
bool CDYVJYRAdapter_Esxi::writeInputFile(const QString& cipherText) const
{
    // Only the service's user may read it, and a link in its place is never written through.
    QString failure;
    const int fd = CGlobal::openOwnFile(inputFilePath(), O_WRONLY | O_CREAT | O_TRUNC, 0600, failure);
    if (fd < 0) {
        KYT_LOG_ERROR(QStringLiteral("Unable to write the JYR input file: %1").arg(failure));
        return false;
    }
    QFile file;
    // With AutoCloseHandle the QFile owns the descriptor once open() succeeds, so it is closed by
    // hand only on the failure path.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        KYT_LOG_ERROR(QStringLiteral("Unable to write the JYR input file %1").arg(inputFilePath()));
        return false;
    }
    // One byte per character, which holds only while the cipher text stays within Latin-1.
    const QByteArray content = cipherText.toLatin1();
    // A short write counts as failure, and flush() pushes out QFile's buffer so that a full disk
    // shows up here and not unnoticed in close().
    const bool written = file.write(content) == content.size() && file.flush();
    file.close();
    if (!written) {
        KYT_LOG_ERROR(QStringLiteral("Unable to write the JYR input file %1").arg(inputFilePath()));
        return false;
    }
    return true;
}

// Called before a run to clear leftovers, with false, and after it with what deploy() reported. It
// works when some or none of the files exist, and failures only lead to warnings.
void CDYVJYRAdapter_Esxi::removeRunFiles(bool pipeCreated)
{
    const QString pipe = CGlobal::getPipeDevicePath();
    if (pipeCreated || isSymLinkOrExists(pipe)) {
        bool deleted = false;
        // deletePipeDevice() answers true on failure, hence the negation. The loop ends at the
        // first success or after kPipeDeleteAttempts tries.
        for (int attempt = 0; attempt < kPipeDeleteAttempts && !deleted; ++attempt)
            deleted = !CGlobal::deletePipeDevice(pipe);
        if (!deleted)
            KYT_LOG_WARN(QStringLiteral("Unable to delete the pipe device %1").arg(pipe));
    }
    // The pipe lies outside the engine folder and is removed regardless; the files below are not
    // touched under an id that fails the check.
    if (!isSafeBaselineId(m_jobMetaData.baselineId))
        return;
    // The run's own files: the wrapper, and the input file, whose key is gone with the run.
    for (const QString& name : {DYVJYRNAME_CREATED, DYVJYR_INPUT_FILENAME}) {
        const QString path = QDir(engineFolder()).absoluteFilePath(name);
        if (isSymLinkOrExists(path) && !QFile::remove(path))
            KYT_LOG_WARN(QStringLiteral("Unable to delete the file %1").arg(path));
    }
}

// Expects the pipe to exist already and the enciphered input file to be in place. It starts the
// engine, offers the key during the wait and turns the outcome into one code. Removing the pipe
// and the files is left to slotDeploy().
RetCode CDYVJYRAdapter_Esxi::handOverAndWait(const QStringList& args, const QString& key, const CEngineRunRecord& run)
{
    QString version;
    (void)checkDYVJYRVersion(m_isDebranded, version, false);
    long long started = -1;
    const QString enginePipe = m_engineInputPipe.isEmpty() ? CGlobal::getPipeDevicePath() : m_engineInputPipe;
    // The engine outlives a service that is killed: its run is on record before its program
    // runs, so the next start waits for it and takes its results instead of failing its hosts.
    CEngineRunRecord record = run;
    record.m_boundMs = CGlobal::scaledMs(m_deployBoundMs);
    // Handed to runDYVJYRDetached(), which supplies the process group. Answering false refuses the
    // start, so no engine runs without a stored record.
    const auto recordStart = [&record](qint64 group) {
        record.m_processGroup = group;
        record.m_startedAtMs = QDateTime::currentMSecsSinceEpoch();
        // The system can reuse a process group number, so the start time is recorded with it.
        // Failing to read it gives a warning only; failing to store the record is what blocks the
        // run.
        if (!record.takeIdentity())
            KYT_LOG_WARN(QStringLiteral("The start time of JYR process group %1 could not be read").arg(group));
        QString failure;
        if (!record.store(failure)) {
            KYT_LOG_ERROR(QStringLiteral("The JYR run could not be recorded, it is not started: %1").arg(failure));
            return false;
        }
        KYT_LOG_INFO(QStringLiteral("JYR run recorded: process group %1, %2 nodes").arg(group).arg(record.m_nodeIds.size()));
        return true;
    };
    // The record may already be stored when the start fails, so it is discarded; otherwise the
    // next start would wait for a run that does not exist.
    if (runDYVJYRDetached(args, started, m_isDebranded, version, enginePipe, recordStart) != 0) {
        KYT_LOG_ERROR(QStringLiteral("JYR could not be started for the deployment"));
        (void)CEngineRunRecord::discard();
        return RC_FAILURE;
    }
    pid = started;
    KYT_LOG_INFO(QStringLiteral("Deploy: JYR PID %1").arg(started));

    const QString pipe = CGlobal::getPipeDevicePath();
    int failedWrites = 0;
    bool keyPending = true;
    bool gaveUp = false;
    // Called from within the wait; true means carry on waiting, false means stop. Once the key is
    // written keyPending is false and later calls do nothing, so the key is delivered at most
    // once.
    const auto handOver = [&]() -> bool {
        if (!keyPending)
            return true;
        if (!CGlobal::writeToPipeDevice(pipe, key, CGlobal::scaledMs(CGlobal::PIPE_WRITE_TIMEOUT_MS))) {
            keyPending = false;
            return true;
        }
        // Failures up to the limit are left for the next call. With a limit of 3, the first two
        // raise failedWrites to 1 and 2, and the third finds 2 < 2 false and gives up, logging 2
        // retries.
        if (failedWrites < kKeyWriteAttempts - 1) {
            ++failedWrites;
            return true;
        }
        KYT_LOG_ERROR(QStringLiteral("Exceeded the retry limit for writing the key to JYR, retries: %1").arg(failedWrites));
        KYT_LOG_INFO(QStringLiteral("Attempting to kill JYR Binary"));
        gaveUp = true;
        return false;
    };
    const int result = waitForDetachedRun(m_deployBoundMs, kDeployStepMs, handOver);
    // Tested before result, which after an abandoned wait says nothing about the deployment
    // itself.
    if (gaveUp)
        return RC_FAILURE;
    // Without the key the engine could not decipher its targets, so even an exit code of success
    // is reported as a failure.
    if (keyPending) {
        KYT_LOG_ERROR(QStringLiteral("JYR ended before it took the key of its input file"));
        return RC_FAILURE;
    }
    if (isEngineSuccess(result))
        return RC_OK;
    KYT_LOG_ERROR(QStringLiteral("The JYR deployment failed with %1").arg(result));
    // The engine's own code is passed on as it is, so finishedExec() may carry a number that is no
    // named RetCode.
    return static_cast<RetCode>(result);
}

// Order matters: old results go first, then targets and engine are checked, and only then are key,
// input file and pipe made. Every early return leaves cleanup to slotDeploy(), which calls
// removeRunFiles() for each outcome.
RetCode CDYVJYRAdapter_Esxi::deploy(CJobExecutorEntry* entry, bool& pipeCreated)
{
    // The entry deployed is the one staged last: its engine folder and targets.
    if (!entry || m_jobMetaData.baselineId.isEmpty() || entry->m_qomId != m_jobMetaData.baselineId
        || !isSafeBaselineId(m_jobMetaData.baselineId)) {
        KYT_LOG_ERROR(QStringLiteral("No staged baseline matches the entry to deploy (staged: \"%1\")")
                          .arg(m_jobMetaData.baselineId));
        return RC_FAILURE;
    }
    // The pointer is shared, not the hash copied, so the entry's targets must stay alive while the
    // adapter uses them.
    m_jobMetaData.vcenterNodeHash = entry->mp_vcenterTargets;
    // Must come before removeCombinedReports(), which chooses log root and file name by this flag.
    m_isDebranded = checkDebranding(engineFolder());

    // Reports of an earlier run must never be read as this run's, whatever becomes of it.
    removeCombinedReports();
    m_engineDirectory = QDir(engineFolder()).absolutePath();
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter_Esxi::slotDeploy(): deploying baseline %1 from %2")
                     .arg(m_jobMetaData.baselineId, m_engineDirectory));
    removeRunFiles(false);
    // A debug copy of an earlier version held the run's key under the default key.
    const QString debugCopy = QDir(engineFolder()).absoluteFilePath(DYVJYR_INPUT_DEBUG_FILENAME);
    if (isSymLinkOrExists(debugCopy) && !QFile::remove(debugCopy))
        KYT_LOG_WARN(QStringLiteral("Unable to delete the file %1").arg(debugCopy));

    QString why;
    if (!checkTargets(m_jobMetaData.vcenterNodeHash, why)) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to deploy baseline %1: %2").arg(m_jobMetaData.baselineId, why));
        return RC_FAILURE;
    }
    // Verified again although the stage did so, since the folder lay on disk in between. It also
    // takes the sealed copy of the binary and sets it as the engine image. An engine that is not
    // debranded never gets past this point.
    const RetCode verified = verifyEngineFolder();
    if (verified != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Refusing to deploy: %1").arg(verifyFailureText(verified, QStringLiteral("the JYR"))));
        return verified;
    }

    const QString plainText = buildInputFileText(m_isDebranded, entry->m_forceInstall, entry->m_installType,
                                                 QDir(componentStore()).absolutePath(), m_jobMetaData.vcenterNodeHash);
    QString key;
    // generate16ByteKey() and encrypt() answer true on failure, like the pipe calls further down.
    if (CGlobal::generate16ByteKey(key)) {
        KYT_LOG_ERROR(QStringLiteral("Failed to generate random key for encryption"));
        return RC_FAILURE;
    }
    QString cipherText;
    if (CGlobal::encrypt(plainText, cipherText, key)) {
        KYT_LOG_ERROR(QStringLiteral("Failed to encrypt the JYR Input file contnents"));
        return RC_FAILURE;
    }
    if (!writeInputFile(cipherText))
        return RC_FAILURE;

    QStringList args = debugLogOption();
    if (m_isDebranded)
        KYT_LOG_INFO(QStringLiteral("Path for jyr debug log directory: %1").arg(debugLogRoot()));
    // The input file's path stays directly behind the option that announces an enciphered input.
    args << DYVJYR_OPEN_FIREWALL_OPTION << DYVJYR_INPUT_FILE_ENCRYPTED << inputFilePath();

    // What the next service start needs to take over the run; the key and the vCenter credentials
    // are not put into it.
    CEngineRunRecord run;
    run.m_baselineId = m_jobMetaData.baselineId;
    run.m_stagingRoot = QDir(m_jobMetaData.stagingDirectory).absolutePath();
    run.m_engineFolder = QDir(engineFolder()).absolutePath();
    run.m_debranded = m_isDebranded;
    run.m_forceFlag = entry->m_forceInstall;
    run.m_installType = entry->m_installType;
    for (const CNodeData* node : qAsConst(entry->m_nodes)) {
        if (!node)
            continue;
        // Id and address are appended together, so the same index in both lists means the same
        // node.
        run.m_nodeIds << node->m_nodeId;
        run.m_hostAddresses << node->m_nodeIp;
    }

    // A fresh pipe for every run, in the service's private folder.
    const QString pipe = CGlobal::getPipeDevicePath();
    QString failure;
    if (!CGlobal::makePrivateFolder(CGlobal::getPipeDeviceFolder(), failure)) {
        KYT_LOG_ERROR(QStringLiteral("Failed to create directory %1: %2").arg(CGlobal::getPipeDeviceFolder(), failure));
        return RC_FAILURE;
    }
    // removeRunFiles() above has already tried this and merely warned; here a leftover that cannot
    // be deleted ends the deployment.
    if (isSymLinkOrExists(pipe) && CGlobal::deletePipeDevice(pipe))
        return RC_FAILURE;
    if (CGlobal::createPipeDevice(pipe))
        return RC_FAILURE;
    // Set as soon as the pipe exists, so that slotDeploy() removes it even if the engine never
    // starts.
    pipeCreated = true;
    return handOverAndWait(args, key, run);
}

// Runs one deployment from start to cleanup and reports it through finishedExec(). A null entry is
// refused in deploy() and still reported, whereas a call dropped because the service stops emits
// nothing.
void CDYVJYRAdapter_Esxi::slotDeploy(CJobExecutorEntry* jobExecutionEntry)
{
    // No engine run starts once the service stops: it would run on unsupervised after the end.
    if (serviceStopping()) {
        KYT_LOG_WARN(QStringLiteral("A deployment (baseline \"%1\") came while the service stops: nothing more is done "
                                    "with it; the next start takes it up")
                         .arg(jobExecutionEntry ? jobExecutionEntry->m_qomId : QString()));
        return;
    }
    // Served inside the wait for a run of a stage, it would take that stage's engine folder.
    if (putOffWhileARunIsAwaited(QStringLiteral("A deployment"),
                                 [this, jobExecutionEntry] { slotDeploy(jobExecutionEntry); }))
        return;
    bool pipeCreated = false;
    const RetCode status = deploy(jobExecutionEntry, pipeCreated);
    removeRunFiles(pipeCreated);
    pid = -1;
    KYT_LOG_INFO(QStringLiteral("Deploy completed"));
    gatherLogs(kDeployLogTag, m_isDebranded);
    // Emitted last: a directly connected slot runs before emit returns, and it must find the run's
    // files removed, pid reset and the logs gathered.
    emit finishedExec(status);
}
