// Engine runs of CDYVJYRAdapter: program choice, bounded synchronous and detached runs, exit
// codes, the version answer and the wrapper script.
#include "dyvjyradapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "constants.h"
#include "engineimage.h"
#include "engineprocess.h"
#include "eventwait.h"
#include "global.h"
#include "log.h"
#include "retcode.h"

namespace {

// Waits at most boundMs for the run's end while this thread serves its events: the engine's runs
// are started on the thread that takes the service's stop signals and its command ticks, and a
// run of hours must hold neither. True once the run has ended.
//
// Re-entry: a stop served in here ends the process from inside the wait, and the run, in a process
// group of its own and on record, goes on to be waited for by the next start; the driver's slots
// that would start or free an engine step put themselves off until the wait has returned.
bool awaitRunEnd(CEngineProcess& run, qint64 boundMs)
{
    return CEventWait::until(boundMs, [&run] { return run.state() == QProcess::NotRunning; });
}

} // namespace

// Marks the adapter as awaiting one of its runs for the scope of that wait.
class CDYVJYRAdapter::CRunWaitScope
{
public:
    explicit CRunWaitScope(CDYVJYRAdapter& adapter) : m_adapter(adapter) { ++m_adapter.m_runsAwaited; }
    ~CRunWaitScope() { --m_adapter.m_runsAwaited; }
    Q_DISABLE_COPY(CRunWaitScope)

private:
    CDYVJYRAdapter& m_adapter;
};

const QString CDYVJYRAdapter::kEngineBinary = QStringLiteral("x64/jyr_bin_x64");
const QString CDYVJYRAdapter::kOldEngineBinary = QStringLiteral("x64/dyvjyr_bin_x64");

CDYVJYRAdapter::CDYVJYRAdapter() = default;

CDYVJYRAdapter::CDYVJYRAdapter(const QString& engineDirectory)
    : m_engineDirectory(engineDirectory), m_creationTime(QTime::currentTime())
{
}

CDYVJYRAdapter::~CDYVJYRAdapter() = default;

bool CDYVJYRAdapter::runsEngineImage(bool debranded) const
{
    return debranded && m_engineImage;
}

QString CDYVJYRAdapter::launcherPath(bool debranded) const
{
    // The engine binary itself, not the launcher script beside it: the binary is what the
    // publisher's signed hash list covers, and the launcher does nothing but start it.
    return QDir(QDir(m_engineDirectory).absolutePath())
        .absoluteFilePath(debranded ? kEngineBinary : kOldEngineBinary);
}

QString CDYVJYRAdapter::loggableArguments(const QStringList& args)
{
    // The baseline's location may carry the baseline server's user and password.
    QStringList shown;
    shown.reserve(args.size());
    for (const QString& arg : args)
        shown << (arg.contains(QLatin1String("://")) ? CGlobal::maskedUrl(arg) : arg);
    return shown.join(QLatin1Char(' '));
}

QString CDYVJYRAdapter::debugLogRoot()
{
    return CGlobal::g_engineTmpDir.canonicalPath();
}

int CDYVJYRAdapter::runDYVJYR(const QStringList& args, int timeLimitMs, bool debranded)
{
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter::runDYVJYR():%1").arg(m_creationTime.toString(QStringLiteral("H:m:s"))));
    const QString program = launcherPath(debranded);
    KYT_LOG_INFO(QStringLiteral("In runDYVJYR(); programName=%1 argList=%2").arg(program, loggableArguments(args)));

    CEngineProcess process;
    process.setWorkingDirectory(QDir(m_engineDirectory).absolutePath());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (runsEngineImage(debranded))
        process.setExecutableImage(m_engineImage->fd(), program, args);
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(CGlobal::kProcessStartBoundMs)) {
        KYT_LOG_ERROR(QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
        return RC_FAILURE;
    }
    process.closeWriteChannel();
    const int boundMs = CGlobal::scaledBoundMs(timeLimitMs > 0 ? timeLimitMs : kLongRunBoundMs);
    bool ended = false;
    {
        const CRunWaitScope awaiting(*this);
        ended = awaitRunEnd(process, boundMs);
    }
    if (!ended) {
        process.killGroup();
        KYT_LOG_ERROR(QStringLiteral("%1 did not end within %2 ms and was killed").arg(program).arg(boundMs));
        return RC_FAILURE;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        KYT_LOG_ERROR(QStringLiteral("%1 ended abnormally").arg(program));
        return RC_FAILURE;
    }
    return validateCommandResponse(process.exitCode());
}

int CDYVJYRAdapter::runDYVJYRDetached(const QStringList& args, long long& processId, bool debranded,
                                      const QString& engineVersion, const QString& standardInputPipe,
                                      const StartRecorder& recordStart)
{
    KYT_LOG_INFO(
        QStringLiteral("In CDYVJYRAdapter::runDYVJYRDetached():%1").arg(m_creationTime.toString(QStringLiteral("H:m:s"))));
    if (mp_detachedRun && mp_detachedRun->state() != QProcess::NotRunning) {
        KYT_LOG_ERROR(QStringLiteral("An engine run (PID %1) is still in progress; no second one is started")
                          .arg(mp_detachedRun->processId()));
        return 1;
    }

    QString program = launcherPath(debranded);
    // The engine's version is compared as two numbers: 8.10 is later than 8.4. The wrapper only
    // starts the binary on disk: a run of the verified copy starts the copy itself instead.
    if (debranded && versionAtLeast(engineVersion, kWrapperMajor, kWrapperMinor)) {
        const QString wrapper = QDir(QDir(m_engineDirectory).absolutePath()).absoluteFilePath(DYVJYRNAME_CREATED);
        if (createJyrlaunchScript(wrapper) && !runsEngineImage(debranded))
            program = wrapper;
    }
    KYT_LOG_INFO(QStringLiteral("In runDYVJYR(); programName=%1 argList=%2").arg(program, loggableArguments(args)));

    mp_detachedRun = std::make_unique<CEngineProcess>();
    mp_detachedRun->setWorkingDirectory(QDir(m_engineDirectory).absolutePath());
    mp_detachedRun->setStandardOutputFile(QProcess::nullDevice());
    mp_detachedRun->setStandardErrorFile(QProcess::nullDevice());
    if (!standardInputPipe.isEmpty())
        mp_detachedRun->setStandardInputPipe(standardInputPipe);
    if (runsEngineImage(debranded))
        mp_detachedRun->setExecutableImage(m_engineImage->fd(), program, args);
    if (recordStart && !mp_detachedRun->holdStart()) {
        KYT_LOG_ERROR(QStringLiteral("Could not start %1: its start cannot be held until the run is recorded").arg(program));
        mp_detachedRun.reset();
        return 1;
    }
    mp_detachedRun->start(program, args, QIODevice::ReadWrite);
    if (recordStart) {
        // The process and its group exist, its program does not run yet.
        const qint64 group = mp_detachedRun->processId();
        const bool recorded = mp_detachedRun->state() != QProcess::NotRunning && group > 0 && recordStart(group);
        if (!recorded || !mp_detachedRun->releaseStart()) {
            mp_detachedRun->cancelStart();
            mp_detachedRun->killGroup();
            const QString why = recorded ? QStringLiteral("it could not be let go") : QStringLiteral("its run could not be recorded");
            KYT_LOG_ERROR(QStringLiteral("%1 was not started: %2").arg(program, why));
            mp_detachedRun.reset();
            return 1;
        }
    }
    if (!mp_detachedRun->waitForStarted(CGlobal::kProcessStartBoundMs)) {
        KYT_LOG_ERROR(QStringLiteral("Could not start %1: %2").arg(program, mp_detachedRun->errorString()));
        mp_detachedRun.reset();
        return 1;
    }
    mp_detachedRun->closeWriteChannel();
    processId = mp_detachedRun->processId();
    return 0;
}

int CDYVJYRAdapter::waitForDetachedRun(int boundMs, int stepMs, const StepAction& beforeEachStep)
{
    if (!mp_detachedRun)
        return RC_FAILURE;
    CEngineProcess& run = *mp_detachedRun;
    const qint64 pid = run.processId();
    const qint64 bound = CGlobal::scaledBoundMs(boundMs);
    const qint64 step = CGlobal::scaledMs(stepMs);
    QElapsedTimer clock;
    clock.start();
    const auto ended = [&run] { return run.state() == QProcess::NotRunning; };
    const CRunWaitScope awaiting(*this);
    bool givenUp = false;
    while (!ended() && clock.elapsed() < bound) {
        if (beforeEachStep && !beforeEachStep()) {
            givenUp = true;
            break;
        }
        KYT_LOG_INFO(QStringLiteral("Waiting for JYR to exit"));
        if (CEventWait::until(qMax<qint64>(0, qMin(step, bound - clock.elapsed())), ended))
            break;
    }
    int result = RC_FAILURE;
    if (!ended()) {
        run.killGroup();
        if (givenUp)
            KYT_LOG_ERROR(QStringLiteral("JYR with PID %1 was stopped").arg(pid));
        else
            KYT_LOG_ERROR(QStringLiteral("JYR with PID %1 did not exit within %2 ms and was stopped").arg(pid).arg(bound));
    } else if (run.exitStatus() != QProcess::NormalExit) {
        KYT_LOG_ERROR(QStringLiteral("JYR with PID %1 ended abnormally").arg(pid));
    } else {
        result = validateCommandResponse(run.exitCode());
    }
    mp_detachedRun.reset();
    return result;
}

int CDYVJYRAdapter::validateCommandResponse(int exitCode) const
{
    KYT_LOG_INFO(QStringLiteral("In CDYVJYRAdapter::validateCommandResponse():%1")
                     .arg(m_creationTime.toString(QStringLiteral("H:m:s"))));
    return convertEngineExitCode(exitCode);
}

bool CDYVJYRAdapter::createJyrlaunchScript(const QString& scriptPath)
{
    if (QFileInfo(scriptPath).isSymLink() || QFile::exists(scriptPath))
        QFile::remove(scriptPath);
    // The arguments reach the engine binary exactly as they were given: "$@" quoted, never
    // evaluated again, so no value of ours is ever read as shell text. The engine's exit code is
    // handed on.
    const QString text = QStringLiteral("#!/bin/sh\n"
                                        "BASEDIR=$(dirname \"$0\")\n"
                                        "exec \"$BASEDIR\"/x64/jyr_bin_x64 \"$@\"\n");
    if (!CGlobal::writeToFile(text, scriptPath)) {
        KYT_LOG_ERROR(QStringLiteral("Unable to create %1.").arg(scriptPath));
        return false;
    }
    return QFile::setPermissions(scriptPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                 | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                 | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

bool CDYVJYRAdapter::parseVersion(const QString& text, int& major, int& minor)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    bool majorOk = false;
    bool minorOk = true;
    const int readMajor = parts.value(0).toInt(&majorOk, 10);
    const int readMinor = parts.size() > 1 ? parts.at(1).toInt(&minorOk, 10) : 0;
    if (!majorOk || !minorOk || readMajor < 0 || readMinor < 0)
        return false;
    major = readMajor;
    minor = readMinor;
    return true;
}

bool CDYVJYRAdapter::versionAtLeast(const QString& text, int major, int minor)
{
    int readMajor = 0;
    int readMinor = 0;
    if (!parseVersion(text, readMajor, readMinor))
        return false;
    return readMajor > major || (readMajor == major && readMinor >= minor);
}

int CDYVJYRAdapter::checkDYVJYRVersion(bool debranded, QString& versionText, bool reportNewerThan82)
{
    CEngineProcess process;
    process.setWorkingDirectory(QDir(m_engineDirectory).absolutePath());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (runsEngineImage(debranded))
        process.setExecutableImage(m_engineImage->fd(), launcherPath(debranded), QStringList{DYVJYR_VERSION});
    process.start(launcherPath(debranded), QStringList{DYVJYR_VERSION}, QIODevice::ReadWrite);
    if (!process.waitForStarted(CGlobal::kProcessStartBoundMs)) {
        KYT_LOG_ERROR(QStringLiteral("Could not start %1 for its version: %2")
                          .arg(launcherPath(debranded), process.errorString()));
        return RC_DYVJYR_EXECUTION_ERROR;
    }
    process.closeWriteChannel();
    bool ended = false;
    {
        const CRunWaitScope awaiting(*this);
        ended = awaitRunEnd(process, CGlobal::scaledBoundMs(kVersionBoundMs));
    }
    if (!ended) {
        process.killGroup();
        KYT_LOG_ERROR(QStringLiteral("%1 did not answer its version in time").arg(launcherPath(debranded)));
        return RC_DYVJYR_EXECUTION_ERROR;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        KYT_LOG_ERROR(QStringLiteral("%1 ended abnormally when asked for its version").arg(launcherPath(debranded)));
        return RC_DYVJYR_EXECUTION_ERROR;
    }

    QByteArray output = process.readAllStandardOutput();
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    const QString answer = QString::fromLatin1(output).trimmed();
    const int at = answer.indexOf(DYVJYR_DESC, 0, Qt::CaseInsensitive);
    const QString number = (at >= 0 ? answer.mid(at) : answer).trimmed().mid(DYVJYR_DESC.size()).trimmed();
    KYT_LOG_INFO(QStringLiteral("JYR version : %1").arg(number));

    const QStringList parts = number.split(QLatin1Char('.'));
    const QString majorText = parts.value(0);
    const QString minorText = parts.size() > 1 ? parts.at(1) : QStringLiteral("0");
    versionText = majorText + QLatin1Char('.') + minorText;

    int major = 0;
    int minor = 0;
    // Only an answer that names the product is a version; anything else is refused as one.
    if (at < 0 || !parseVersion(versionText, major, minor))
        return RC_DYVJYR_VERSION_MISMATCH;
    if (major < kOldestMajor || (major == kOldestMajor && minor < kOldestMinor))
        return RC_DYVJYR_VERSION_MISMATCH;
    if (reportNewerThan82 && major > 7 && minor >= 2)
        return 93;
    return RC_OK;
}
