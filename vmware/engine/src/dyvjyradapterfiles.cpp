// Files around the engine's runs: the bundle description and its version, the collection of
// the engine's logs, and the inventory document after an activation.
#include "dyvjyradapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "activationresults.h"
#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "log.h"
#include "programpaths.h"
#include "retcode.h"

namespace {
// Qt matches such wildcards without regard to case unless QDir::CaseSensitive is set, so "BP1.XML"
// is found too.
const QString kBundleDescriptionFilter = QStringLiteral("bp*.xml");
// Serves twice in gatherLogs(): alone it finds the script's output, and behind a tag and "_" it
// finds the earlier copies of that tag.
const QString kLogArchiveFilter = QStringLiteral("*JYR_KYT_Logs_*.tar.gz");
const QString kLogFolderName = QStringLiteral("logs");
} // namespace

// Takes the first match in name order, ignoring case, when several exist. On false, xmlPath keeps
// its former value.
bool CDYVJYRAdapter::getBPXMLFile(const QString& folder, QString& xmlPath) const
{
    const QDir dir(folder);
    const QFileInfoList found =
        dir.entryInfoList(QStringList{kBundleDescriptionFilter}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                          QDir::Name | QDir::IgnoreCase);
    if (found.isEmpty())
        return false;
    xmlPath = found.first().absoluteFilePath();
    return true;
}

// Returns 0 on success and 1 on every failure, and writes versionText only on success. An empty
// folder means m_engineDirectory.
int CDYVJYRAdapter::readQOMVersion(QString& versionText, const QString& folder) const
{
    QString xmlPath;
    if (!getBPXMLFile(folder.isEmpty() ? m_engineDirectory : folder, xmlPath)) {
        KYT_LOG_ERROR(QStringLiteral("Bundle XML file is not found in the given HTTP location %1").arg(m_engineDirectory));
        return 1;
    }
    const HSharedPtr document = CHIntent::toHIntentFromNormalXMLFile(xmlPath);
    if (!document) {
        KYT_LOG_ERROR(QStringLiteral("Failed to read the contents of file %1").arg(xmlPath));
        return 1;
    }
    bool ok = false;
    const HSharedPtr version = document->gh(QStringLiteral("version"), ok);
    // Both the flag and the pointer are checked because the attributes are read through the
    // pointer below.
    if (!ok || !version) {
        KYT_LOG_INFO(QStringLiteral("version field is empty in xml file %1").arg(xmlPath));
        return 1;
    }
    bool valueOk = false;
    bool revisionOk = false;
    const QString value = version->gs(QStringLiteral("value__attr"), valueOk);
    const QString revision = version->gs(QStringLiteral("revision__attr"), revisionOk);
    // A value of "8.0" with revision "12" gives "8.0 12"; with an empty revision the result is
    // "8.0", without a trailing blank.
    versionText = revision.isEmpty() ? value : value + QLatin1Char(' ') + revision;
    return 0;
}

// The name is whatever follows the last slash: "a/b/c.zip" gives "c.zip", and a location without a
// slash is taken whole. A location that is empty or ends in a slash returns 1 and leaves fileName
// alone.
int CDYVJYRAdapter::getbpFileNameFromHttpPath(const QString& location, QString& fileName) const
{
    const QString last = location.split(QLatin1Char('/')).last();
    if (last.isEmpty())
        return 1;
    fileName = last;
    KYT_LOG_INFO(QStringLiteral("Extracted bundle file name %1 from http location %2").arg(last, CGlobal::maskedUrl(location)));
    return 0;
}

void CDYVJYRAdapter::setProgramFolder(const QString& folder)
{
    m_programFolder = folder;
}

QString CDYVJYRAdapter::programFolder() const
{
    // The fallback is chosen at each call, so setting an empty folder brings the application's own
    // folder back.
    return m_programFolder.isEmpty() ? CProgramPaths::applicationDirPath() : m_programFolder;
}

// Reports nothing to the caller: each failure is logged and ends the collection. The script's
// archive goes from a temporary folder to "<tag>_<archive>" in the log folder, replacing earlier
// archives of the same tag.
void CDYVJYRAdapter::gatherLogs(const QString& tag, bool debranded)
{
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter::gatherLogs():%1").arg(m_creationTime.toString(QStringLiteral("H:m:s"))));
    const QString script = QDir(programFolder()).absoluteFilePath(GATHERLOGSNAME);
    if (!QFileInfo(script).isFile()) {
        KYT_LOG_WARN(QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist"));
        return;
    }

    // The script works in a folder of its own rather than in the program folder, which then
    // never has to be writable by the service.
    const QString logFolder = CGlobal::g_engineTmpDir.absoluteFilePath(kLogFolderName);
    QString failure;
    if (!CGlobal::makePrivateFolder(logFolder, failure)) {
        KYT_LOG_ERROR(QStringLiteral("Gatherlogs copy failed: %1").arg(failure));
        return;
    }
    // The X's are replaced by random characters, so each collection has its own folder. The folder
    // and its contents vanish when this object goes out of scope, unless setAutoRemove(false) was
    // called.
    QTemporaryDir work(CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("gatherlogs-XXXXXX")));
    if (!work.isValid()) {
        KYT_LOG_ERROR(QStringLiteral("Unable to collect logs: no working folder: %1").arg(work.errorString()));
        return;
    }

    QStringList args{DYVJYR_BINARY_SILENT};
    if (debranded)
        args << DYVJYR_DEBUGLOGDIR_COMMAND + QLatin1Char(' ') + debugLogRoot();
    QByteArray output;
    QByteArray error;
    int exitCode = 0;
    // A failed or timed-out run does not return here, since the script may already have left an
    // archive. It runs in work.path(), the same folder searched below.
    if (!CGlobal::runProcessBounded(work.path(), script, args, output, error, exitCode,
                                    CGlobal::scaledBoundMs(kGatherLogsBoundMs)))
        KYT_LOG_WARN(QStringLiteral("The log collection script did not complete; collecting what it left"));

    // Links are skipped, so only a regular file can be copied. If the script left several
    // archives, the first by name is taken.
    const QStringList archives =
        QDir(work.path()).entryList(QStringList{kLogArchiveFilter}, QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    if (archives.isEmpty()) {
        KYT_LOG_WARN(QStringLiteral("*JYR_KYT_Logs_*.zip doesn't exist"));
        return;
    }
    const QString source = QDir(work.path()).absoluteFilePath(archives.first());
    const QString targetName = tag + QLatin1Char('_') + archives.first();
    const QString target = QDir(logFolder).absoluteFilePath(targetName);
    const QString partial = target + QStringLiteral(".part");

    // The archive of the tag is replaced only once its successor lies complete beside it.
    QFile::remove(partial);
    // QFile::copy() refuses to overwrite, so a partial file left by an earlier collection has to
    // be gone first.
    if (!QFile::copy(source, partial)) {
        QFile::remove(partial);
        // The working folder must outlive this call, because it holds the only complete copy of
        // the new archive.
        work.setAutoRemove(false);
        KYT_LOG_ERROR(QStringLiteral("Gatherlogs copy failed; the archive stays at %1").arg(source));
        return;
    }
    // For tag "7" the pattern is "7_*JYR_KYT_Logs_*.tar.gz". The partial file ends in ".part" and
    // so escapes the removal. QFile::rename() does not overwrite either, so a previous archive
    // with the target's name must go before it.
    const QStringList previous = QDir(logFolder).entryList(QStringList{tag + QLatin1Char('_') + kLogArchiveFilter},
                                                           QDir::Files, QDir::Name);
    for (const QString& name : previous)
        QFile::remove(QDir(logFolder).absoluteFilePath(name));
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        work.setAutoRemove(false);
        KYT_LOG_ERROR(QStringLiteral("Gatherlogs copy failed; the archive stays at %1").arg(source));
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Gatherlogs copied to %1 directory successfully").arg(logFolder));
}

// Passes both references on and returns the shared rewrite's result unchanged.
int CDYVJYRAdapter::updateActivationResults(CDYVToolsSystemInventoryNS& inventory, QString& failedComponents)
{
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter::updateActivationResults():%1")
                     .arg(m_creationTime.toString(QStringLiteral("H:m:s"))));
    // One rewrite for the service: the state publisher's activation step uses the same one.
    return CActivationResults::update(inventory, failedComponents);
}
