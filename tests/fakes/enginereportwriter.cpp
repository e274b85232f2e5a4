/*
 * Turns plain Host and Component values into the XML files of an engine run, so their readers can
 * be tried without the engine. Each writer derives its path from the staging root, baseline, log
 * folder and generation, then passes a lambda to writeDocument, which makes the folder and commits
 * the file. The object holds just paths and the generation, so the writers can be called singly
 * and repeated over the same path. writeRun chains them and stops at the first failure, leaving
 * what was already written. Field texts go out unchecked, which lets a test write values a reader
 * has to reject.
 */
#include "enginereportwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include <functional>

namespace {

// Writes through a QSaveFile: the content goes to a temporary file that takes the target's name at
// commit, so a reader sees the previous report or the complete new one, not a half-written one.
// The body runs before this returns, so callers may capture by reference.
bool writeDocument(const QString& path, const std::function<void(QXmlStreamWriter&)>& body)
{
    // The folder comes first because QSaveFile makes its temporary file next to the target. mkpath
    // also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    body(xml);
    xml.writeEndDocument();
    // hasError is tested before commit so that a failed write is not put in place. Without the
    // commit, the QSaveFile drops its temporary file and an earlier report stays as it was.
    return !xml.hasError() && file.commit();
}

} // namespace

CEngineReportWriter::CEngineReportWriter(const QString& stagingRoot, const QString& baselineId,
                                         const QString& logFolder, Generation generation)
    : m_stagingRoot(stagingRoot)
    , m_baselineId(baselineId)
    , m_logFolder(logFolder)
    , m_generation(generation)
{
}

QString CEngineReportWriter::defaultLogFolder(Generation generation)
{
    const QString folder = generation == NewEngine ? QStringLiteral("/var/log/jyr") : QStringLiteral("/var/dyv/log");
    const QString root = qEnvironmentVariable("KYTESXI_ROOT");
    // cleanPath folds the double slash a root with a trailing slash would give: "/tmp/r/" and
    // "/var/log/jyr" become "/tmp/r/var/log/jyr". An unset and an empty variable both mean no
    // prefix.
    return root.isEmpty() ? folder : QDir::cleanPath(root + folder);
}

QString CEngineReportWriter::hostFolderName(const QString& address)
{
    QHostAddress parsed;
    QString folder = address;
    // The address must parse as IPv6 for its colons to change: "fe80::1" gives "fe80..1", while an
    // IPv4 address or a host name comes back as it was.
    if (parsed.setAddress(address) && parsed.protocol() == QAbstractSocket::IPv6Protocol)
        folder.replace(QLatin1Char(':'), QLatin1Char('.'));
    return folder;
}

QString CEngineReportWriter::engineFolder() const
{
    return m_stagingRoot + QLatin1Char('/') + m_baselineId;
}

QString CEngineReportWriter::combinedReportPath(const QString& suffix) const
{
    const QString prefix = m_generation == NewEngine ? QStringLiteral("JYR_Combined_Report")
                                                     : QStringLiteral("DYVJYR_Combined_Report");
    // With staging root "/s", baseline "B1", the newer engine and suffix "_2" this is
    // "/s/B1/JYR_Combined_Report_2.xml".
    return engineFolder() + QLatin1Char('/') + prefix + suffix + QStringLiteral(".xml");
}

QString CEngineReportWriter::installDetailsPath(const QString& address) const
{
    const QString name = m_generation == NewEngine ? QStringLiteral("JYR_InstallDetails.xml")
                                                   : QStringLiteral("DYVJYR_InstallDetails.xml");
    // The address is what keeps hosts apart here: two hosts with the same address share one file,
    // and the later write replaces the earlier.
    return m_logFolder + QLatin1Char('/') + hostFolderName(address) + QLatin1Char('/') + name;
}

QString CEngineReportWriter::executionDetailsPath(const QString& suffix) const
{
    // The generation plays no part in this path; a caller modelling the older engine sets the
    // folder through setExecutionDetailsFolder.
    const QString folder = m_executionDetailsFolder.isEmpty() ? m_logFolder : m_executionDetailsFolder;
    return folder + QStringLiteral("/JYR_Execution_Details") + suffix + QStringLiteral(".xml");
}

bool CEngineReportWriter::prepareEngineFolder() const
{
    if (!QDir().mkpath(engineFolder()))
        return false;
    // The older generation needs nothing beyond the folder.
    if (m_generation == OlderEngine)
        return true;
    QFile launcher(engineFolder() + QStringLiteral("/jyrlaunch"));
    // Opening for writing is what creates the empty file. The exists test goes first because
    // WriteOnly would truncate a launcher that is already there.
    return launcher.exists() || launcher.open(QIODevice::WriteOnly);
}

// Builds three sections from the same hosts: what to install per host, a flat inventory of
// component types, and the failed dependencies. Readers join the sections by file name, and by
// host address where a system element is present.
bool CEngineReportWriter::writeCombinedReport(const QList<Host>& hosts, const QString& suffix) const
{
    return writeDocument(combinedReportPath(suffix), [&hosts](QXmlStreamWriter& xml) {
        xml.writeStartElement(QStringLiteral("combinedreport"));
        xml.writeStartElement(QStringLiteral("updatetobeappliedreport"));
        // A host without components still gets its system element, with an empty needs_install.
        for (const Host& host : hosts) {
            xml.writeStartElement(QStringLiteral("system"));
            xml.writeTextElement(QStringLiteral("name"), host.address);
            xml.writeStartElement(QStringLiteral("needs_install"));
            for (const Component& component : host.components) {
                xml.writeStartElement(QStringLiteral("component"));
                xml.writeTextElement(QStringLiteral("filename"), component.fileName);
                xml.writeTextElement(QStringLiteral("name"), component.name);
                xml.writeTextElement(QStringLiteral("version"), component.version);
                xml.writeTextElement(QStringLiteral("reboot_required"), component.rebootRequired);
                xml.writeTextElement(QStringLiteral("description"), component.name + QStringLiteral(" package"));
                xml.writeTextElement(QStringLiteral("installedversion"), component.previousVersion);
                xml.writeEndElement();
            }
            xml.writeEndElement();
            xml.writeTextElement(QStringLiteral("has_failed_dependencies"), host.hasFailedDependencies);
            xml.writeEndElement();
        }
        xml.writeEndElement();

        xml.writeStartElement(QStringLiteral("inventoryreport"));
        for (const Host& host : hosts) {
            // The inventory names no host, so a component held by two hosts is listed twice.
            for (const Component& component : host.components) {
                if (component.type.isEmpty())
                    continue;
                xml.writeStartElement(QStringLiteral("component"));
                xml.writeTextElement(QStringLiteral("filename"), component.fileName);
                xml.writeTextElement(QStringLiteral("typeofcomponent"), component.type);
                xml.writeEndElement();
            }
        }
        xml.writeEndElement();

        xml.writeStartElement(QStringLiteral("faileddependencyreport"));
        for (const Host& host : hosts) {
            if (host.failedDependencies.isEmpty())
                continue;
            xml.writeStartElement(QStringLiteral("system"));
            xml.writeTextElement(QStringLiteral("name"), host.address);
            // One component element is written per failed dependency, so two reasons for the same
            // file name give two elements with one reason each.
            for (const FailedDependency& failed : host.failedDependencies) {
                xml.writeStartElement(QStringLiteral("component"));
                xml.writeTextElement(QStringLiteral("filename"), failed.fileName);
                xml.writeTextElement(QStringLiteral("name"), failed.name);
                xml.writeTextElement(QStringLiteral("version"), failed.version);
                xml.writeStartElement(QStringLiteral("failed_dependencies_list"));
                xml.writeTextElement(QStringLiteral("failed_dependency"), failed.reason);
                xml.writeEndElement();
                xml.writeEndElement();
            }
            xml.writeEndElement();
        }
        xml.writeEndElement();
        xml.writeEndElement();
    });
}

bool CEngineReportWriter::writeInstallDetails(const Host& host) const
{
    return writeDocument(installDetailsPath(host.address), [&host](QXmlStreamWriter& xml) {
        xml.writeStartElement(QStringLiteral("InstallDetails"));
        xml.writeTextElement(QStringLiteral("IsInstallerSuccess"), host.installerSuccess);
        xml.writeTextElement(QStringLiteral("HasOmittedComponents"), host.omittedComponents);
        if (host.writeReturnCode)
            xml.writeTextElement(QStringLiteral("NodeReturnCode"), host.returnCode);
        if (host.writeComponentCount) {
            // The default count covers the components listed below: three components, one with
            // inInstallDetails false, give 2. A componentCount text replaces it as it stands and
            // may disagree with the list on purpose.
            int listed = 0;
            for (const Component& component : host.components)
                listed += component.inInstallDetails ? 1 : 0;
            xml.writeTextElement(QStringLiteral("ComponentCount"),
                                 host.componentCount.isEmpty() ? QString::number(listed) : host.componentCount);
        }
        xml.writeStartElement(QStringLiteral("ComponentResults"));
        for (const Component& component : host.components) {
            if (!component.inInstallDetails)
                continue;
            xml.writeStartElement(QStringLiteral("Component"));
            xml.writeTextElement(QStringLiteral("ComponentName"), component.fileName);
            xml.writeTextElement(QStringLiteral("PreviousVersion"), component.previousVersion);
            xml.writeTextElement(QStringLiteral("InstalledVersion"), component.installedVersion);
            xml.writeTextElement(QStringLiteral("ComponentReturnCode"), component.returnCode);
            xml.writeTextElement(QStringLiteral("IsComponentSuccess"), component.success);
            xml.writeEndElement();
        }
        xml.writeEndElement();
        xml.writeEndElement();
    });
}

bool CEngineReportWriter::writeExecutionDetails(const QList<Host>& hosts, const QString& suffix,
                                                const QString& startupErrorCode, const QDateTime& modified) const
{
    const QString path = executionDetailsPath(suffix);
    const bool written = writeDocument(path, [&](QXmlStreamWriter& xml) {
        xml.writeStartElement(QStringLiteral("executiondetails"));
        // A start-up failure and node results exclude each other: with a start-up code the hosts
        // are not looked at, even those with an error code.
        const bool startupFailed = !startupErrorCode.isEmpty();
        xml.writeTextElement(QStringLiteral("startuperror"), startupFailed ? QStringLiteral("true") : QStringLiteral("false"));
        if (startupFailed) {
            xml.writeStartElement(QStringLiteral("errorreport"));
            xml.writeTextElement(QStringLiteral("errorcode"), startupErrorCode);
            xml.writeEndElement();
        } else {
            xml.writeStartElement(QStringLiteral("noderesults"));
            for (const Host& host : hosts) {
                if (host.errorCode.isEmpty())
                    continue;
                xml.writeStartElement(QStringLiteral("node"));
                xml.writeTextElement(QStringLiteral("name"), host.address);
                xml.writeStartElement(QStringLiteral("error"));
                xml.writeTextElement(QStringLiteral("code"), host.errorCode);
                xml.writeEndElement();
                xml.writeEndElement();
            }
            xml.writeEndElement();
        }
        xml.writeEndElement();
    });
    // The time is set after the commit, because the commit puts a new file in place of the old one
    // and an earlier time would be lost with it.
    if (!written || !modified.isValid())
        return written;
    QFile file(path);
    // setFileTime needs an open file, and ReadWrite opens it without the truncation that WriteOnly
    // alone would cause.
    return file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime);
}

bool CEngineReportWriter::writeRun(const QList<Host>& hosts) const
{
    if (!prepareEngineFolder() || !writeCombinedReport(hosts))
        return false;
    // Collected over all hosts, since one execution-details file serves the whole run.
    bool anyError = false;
    for (const Host& host : hosts) {
        if (host.writeInstallDetails && !writeInstallDetails(host))
            return false;
        anyError = anyError || !host.errorCode.isEmpty();
    }
    // Without an error code nothing is written here, and a "_run" file from an earlier call stays
    // in place; a test that reuses the folders must allow for it.
    return !anyError || writeExecutionDetails(hosts, QStringLiteral("_run"));
}
