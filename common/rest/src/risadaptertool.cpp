// Runs of the external REST tool: its argument list and a bounded run without a shell, with
// the session key handed over where other users of the machine cannot read it.
#include "risadapter.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "constants.h"
#include "global.h"
#include "log.h"

const char* const CRISAdapter::kToolDirVariable = "KYTESXI_TOOL_DIR";
const char* const CRISAdapter::kToolUrlVariable = "DYVBLOB_URL";

namespace {

// Time a killed tool gets to be reaped before the run gives up on it.
constexpr int kToolReapBoundMs = 5000;
// At most this much of the tool's error output goes into the log.
constexpr int kLoggedErrorChars = 1000;

} // namespace

void CRISAdapter::createArgsList(QStringList& args, const QString& path, const QString& method,
                                 const QString& payloadFile)
{
    args << REST_COMMAND_ARG << method << path << PAYLOAD_ARG << payloadFile << CONTENT_ARG << CONTENT_TYPE_VALUE;
}

QString CRISAdapter::toolPath() const
{
    const QString overridden = qEnvironmentVariable(kToolDirVariable);
    const QString folder = overridden.isEmpty() ? m_baseDirectory : overridden;
    return QDir(QDir::cleanPath(folder)).absoluteFilePath(DYVBLOBEXENAME);
}

RetCode CRISAdapter::runDYVBLOB(const QStringList& args, QByteArray& output)
{
    const QString program = toolPath();
    const QFileInfo tool(program);
    if (!tool.isAbsolute() || !tool.isFile() || !tool.isExecutable()) {
        KYT_LOG_ERROR(QStringLiteral("REST tool %1 is missing or not executable").arg(program));
        return RC_FAILURE;
    }
    // Any local user can read a command line (/proc/<pid>/cmdline); the key never goes there.
    if (!m_session.isEmpty()) {
        for (const QString& arg : args) {
            if (arg.contains(m_session)) {
                KYT_LOG_ERROR(QStringLiteral("REST tool run refused: an argument holds the session key"));
                return RC_FAILURE;
            }
        }
    }

    QProcess process;
    process.setWorkingDirectory(tool.absolutePath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The processor's URL is no secret; it goes in the environment so that the command line
    // stays what the caller built. A value inherited from elsewhere never reaches the tool.
    environment.remove(QString::fromLatin1(kToolUrlVariable));
    if (m_processorUrl.isValid())
        environment.insert(QString::fromLatin1(kToolUrlVariable), requestUrl(QString()));
    process.setProcessEnvironment(environment);
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(CGlobal::kProcessStartBoundMs)) {
        KYT_LOG_ERROR(QStringLiteral("Could not start the REST tool %1: %2").arg(program, process.errorString()));
        return RC_FAILURE;
    }
    // The key travels through a pipe that only this process and the tool hold; an adapter without
    // a session hands over an empty input.
    if (!m_session.isNull()) {
        process.write(m_session.toUtf8() + '\n');
        process.waitForBytesWritten(CGlobal::kProcessStartBoundMs);
    }
    process.closeWriteChannel();

    const int boundMs = CGlobal::scaledBoundMs(kToolRunBoundMs);
    if (!process.waitForFinished(boundMs)) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kToolReapBoundMs);
            KYT_LOG_ERROR(QStringLiteral("REST tool %1 did not end within %2 ms and was killed").arg(program).arg(boundMs));
        } else {
            KYT_LOG_ERROR(QStringLiteral("Waiting for the REST tool %1 failed: %2").arg(program, process.errorString()));
        }
        return RC_FAILURE;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        QString errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (!m_session.isEmpty())
            errors.replace(m_session, REPLACINGSTRING);
        if (errors.size() > kLoggedErrorChars)
            errors = errors.left(kLoggedErrorChars) + QStringLiteral("...");
        KYT_LOG_ERROR(QStringLiteral("REST tool %1 failed (%2, exit code %3): %4")
                          .arg(program,
                               process.exitStatus() == QProcess::NormalExit ? QStringLiteral("ended")
                                                                            : QStringLiteral("crashed"),
                               QString::number(process.exitCode()), errors));
        return RC_FAILURE;
    }
    output = process.readAllStandardOutput();
    return RC_OK;
}
