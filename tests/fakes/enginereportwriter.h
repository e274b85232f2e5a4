#ifndef KYTESXI_ENGINEREPORTWRITER_H
#define KYTESXI_ENGINEREPORTWRITER_H

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// Writes the report files the update engine leaves after a deployment run: the combined report
// in the baseline's engine folder, one install-details file per host under the engine's log
// folder and the execution-details file beside those folders. Used by the report processor's
// tests, its benchmark and the fake engine program; depends on Qt only, so any of them can link
// it. Plain value object, used on one thread.
class CEngineReportWriter
{
public:
    // The engine generation decides the file names and the log folder.
    enum Generation { NewEngine, OlderEngine };

    struct Component
    {
        QString fileName;        // key shared by the combined report and the install details
        QString name;
        QString version;         // version in the baseline
        QString type = QStringLiteral("Firmware"); // inventory type; empty leaves it out of the inventory
        QString rebootRequired = QStringLiteral("false");
        QString previousVersion;
        QString installedVersion;
        QString returnCode = QStringLiteral("0");
        // Written as the text of IsComponentSuccess, so a test can write "no" or "maybe".
        QString success = QStringLiteral("true");
        // False: the combined report selects it but the install details do not list it.
        bool inInstallDetails = true;
    };

    struct FailedDependency
    {
        QString fileName;
        QString name;
        QString version;
        QString reason;
    };

    struct Host
    {
        QString address;                          // as the engine names the host
        QString returnCode = QStringLiteral("0"); // NodeReturnCode text
        bool writeReturnCode = true;              // false leaves NodeReturnCode out
        QString componentCount;                   // empty: the number of components
        bool writeComponentCount = true;
        QString installerSuccess = QStringLiteral("true");
        QString omittedComponents = QStringLiteral("false");
        QString hasFailedDependencies = QStringLiteral("false");
        QList<Component> components;
        QList<FailedDependency> failedDependencies;
        bool writeInstallDetails = true;          // false: no install-details file for the host
        QString errorCode;                        // non-empty: named in the execution details
    };

    CEngineReportWriter(const QString& stagingRoot, const QString& baselineId, const QString& logFolder,
                        Generation generation = NewEngine);

    // The engine's log folder under the root prefix of the service ($KYTESXI_ROOT), the folder the
    // service reads by default: /var/log/jyr or /var/dyv/log.
    static QString defaultLogFolder(Generation generation);
    // The folder of one host's install details: an IPv6 address has each ":" turned into ".".
    static QString hostFolderName(const QString& address);

    QString engineFolder() const;
    QString combinedReportPath(const QString& suffix = QString()) const;
    QString installDetailsPath(const QString& address) const;
    QString executionDetailsPath(const QString& suffix) const;
    // Both generations leave the execution details in the newer engine's log folder, whatever
    // folder their other reports go to; the log folder given at construction until this is set.
    void setExecutionDetailsFolder(const QString& folder) { m_executionDetailsFolder = folder; }

    // Every write creates the folders it needs; false when a file cannot be written.
    // The engine folder with the new engine's launcher file (an empty stand-in) when the
    // generation is the new one.
    [[nodiscard]] bool prepareEngineFolder() const;
    [[nodiscard]] bool writeCombinedReport(const QList<Host>& hosts, const QString& suffix = QString()) const;
    [[nodiscard]] bool writeInstallDetails(const Host& host) const;
    // Hosts with an error code are listed; a non-empty startupErrorCode writes a start-up
    // failure instead. modified, when valid, becomes the file's modification time.
    [[nodiscard]] bool writeExecutionDetails(const QList<Host>& hosts, const QString& suffix,
                                             const QString& startupErrorCode = QString(),
                                             const QDateTime& modified = QDateTime()) const;
    // The whole output of one run: engine folder, combined report, the install details of every
    // host that has them and, when any host has an error code, the execution details.
    [[nodiscard]] bool writeRun(const QList<Host>& hosts) const;

private:
    QString m_stagingRoot;
    QString m_baselineId;
    QString m_logFolder;
    Generation m_generation;
    QString m_executionDetailsFolder;
};

#endif
