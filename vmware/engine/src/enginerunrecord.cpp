// The deployment run's record: one small JSON file of the service's own, replaced whole.
#include "enginerunrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "global.h"
#include "log.h"

namespace {

// Two files, so that a step's record never overwrites a deployment's. store() picks the file by
// m_kind, while load() and discard() pick it by their step flag; the two choices must agree.
const QString kFileName = QStringLiteral("enginerun.json");
const QString kStepFileName = QStringLiteral("enginestep.json");
// A record is a few hundred bytes per node; anything far larger is no record of ours.
const qint64 kLargestRecord = 1 << 20;
// Field of /proc/<pid>/stat after the command's closing parenthesis: state, parent, group, start
// ticks.
const int kStateField = 0;
const int kParentField = 1;
const int kGroupField = 2;
// In the proc format the state is field 3 and the start time field 22. Counting from the state as
// 0, the start time is 22 - 3 = 19.
const int kStartTicksField = 19;

QJsonArray toArray(const QStringList& values)
{
    QJsonArray array;
    for (const QString& value : values)
        array.append(value);
    return array;
}

// A missing key is no array and fails too, while an empty array is accepted. On failure out may be
// partly filled, so load() reads into a temporary record.
bool fromArray(const QJsonValue& value, QStringList& out)
{
    if (!value.isArray())
        return false;
    out.clear();
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString())
            return false;
        out.append(item.toString());
    }
    return true;
}

// The fields of /proc/<pid>/stat after the command name; empty when unreadable.
QStringList statFields(const QString& pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    const QByteArray text = file.readAll();
    // The command name may hold blanks and parentheses: the fields start after the last ")".
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return QStringList();
    // For "12 (a) b) S 1 12" the text after the last parenthesis is " S 1 12". Skipping empty
    // parts drops the leading blank, which puts the state at index 0.
    return QString::fromLatin1(text.mid(close + 1)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Syncing a file does not secure its name: the folder entry changed by a rename needs an fsync of
// the folder itself.
bool syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

QString CEngineRunRecord::path()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(kFileName);
}

QString CEngineRunRecord::stepPath()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(kStepFileName);
}

// Writes a partial file, syncs it, renames it over the target and syncs the folder. A crash
// between these steps leaves either the old record or the new one under the target name.
bool CEngineRunRecord::store(QString& failure) const
{
    // Only the kind "deploy" goes to the deployment file; a step such as "-v" goes to the other.
    const QString target = m_kind == QLatin1String("deploy") ? path() : stepPath();
    const QString folder = QFileInfo(target).absolutePath();
    if (!CGlobal::makePrivateFolder(folder, failure))
        return false;
    // JSON numbers are stored as doubles, exact for whole numbers up to 2^53. Milliseconds since
    // the epoch, about 1.7 * 10^12, fit with ample room.
    QJsonObject object{{QStringLiteral("process_group"), double(m_processGroup)},
                       {QStringLiteral("leader_start_ticks"), double(m_leaderStartTicks)},
                       {QStringLiteral("boot_id"), m_bootId},
                       {QStringLiteral("baseline_id"), m_baselineId},
                       {QStringLiteral("staging_root"), m_stagingRoot},
                       {QStringLiteral("engine_folder"), m_engineFolder},
                       {QStringLiteral("debranded"), m_debranded},
                       {QStringLiteral("force_flag"), m_forceFlag},
                       {QStringLiteral("install_type"), m_installType},
                       {QStringLiteral("node_ids"), toArray(m_nodeIds)},
                       {QStringLiteral("host_addresses"), toArray(m_hostAddresses)},
                       {QStringLiteral("started_at_ms"), double(m_startedAtMs)},
                       {QStringLiteral("bound_ms"), double(m_boundMs)},
                       {QStringLiteral("kind"), m_kind}};
    const QByteArray content = QJsonDocument(object).toJson(QJsonDocument::Compact);

    const QString partial = target + QStringLiteral(".part");
    (void)QFile::remove(partial);
    const int fd = CGlobal::openOwnFile(partial, O_WRONLY | O_CREAT | O_TRUNC, 0600, failure);
    if (fd < 0)
        return false;
    qint64 done = 0;
    // write() may take only part of the data, so the loop goes on from done. An interrupted call
    // is repeated; a result of 0 ends the loop, which could otherwise spin forever.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool written = done == content.size() && ::fsync(fd) == 0;
    // Saved at once, because close() and the removal may change errno before the message is built.
    const int cause = errno;
    ::close(fd);
    if (!written) {
        failure = QStringLiteral("%1 could not be written: %2").arg(partial, QString::fromLocal8Bit(std::strerror(cause)));
        (void)QFile::remove(partial);
        return false;
    }
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
        failure = QStringLiteral("%1 could not be put in place: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        (void)QFile::remove(partial);
        return false;
    }
    // The new record is already in place here, so this failure means only that it might not
    // survive a crash.
    if (!syncFolder(folder)) {
        failure = QStringLiteral("the folder of %1 could not be synced").arg(target);
        return false;
    }
    return true;
}

// ABSENT means there is nothing to read, UNREADABLE that something is there but cannot be used.
// The caller's record changes only with LOADED.
CEngineRunRecord::LoadResult CEngineRunRecord::load(CEngineRunRecord& record, bool step)
{
    const QString source = step ? stepPath() : path();
    const QFileInfo info(source);
    // exists() follows links and is false for a dangling one. The second test keeps such a link
    // from passing as ABSENT.
    if (!info.exists() && !info.isSymLink())
        return ABSENT;
    QString failure;
    const int fd = CGlobal::openOwnFile(source, O_RDONLY, 0600, failure);
    if (fd < 0) {
        KYT_LOG_ERROR(QStringLiteral("The record of the update engine's run cannot be read: %1").arg(failure));
        return UNREADABLE;
    }
    QFile file;
    QByteArray content;
    // One byte beyond the limit is requested, so an oversized file shows as 1048577 bytes and is
    // refused below. QFile closes the descriptor once it has opened it; otherwise it is closed by
    // hand. Empty content then fails the JSON parse.
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        content = file.read(kLargestRecord + 1);
    else
        ::close(fd);
    file.close();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    const QJsonObject object = document.object();
    CEngineRunRecord read;
    // A missing or non-numeric group becomes -1 and is refused below. The start ticks may stay -1,
    // which means unknown.
    read.m_processGroup = qint64(object.value(QStringLiteral("process_group")).toDouble(-1));
    read.m_leaderStartTicks = qint64(object.value(QStringLiteral("leader_start_ticks")).toDouble(-1));
    read.m_bootId = object.value(QStringLiteral("boot_id")).toString();
    read.m_baselineId = object.value(QStringLiteral("baseline_id")).toString();
    read.m_stagingRoot = object.value(QStringLiteral("staging_root")).toString();
    read.m_engineFolder = object.value(QStringLiteral("engine_folder")).toString();
    read.m_debranded = object.value(QStringLiteral("debranded")).toBool();
    read.m_forceFlag = object.value(QStringLiteral("force_flag")).toBool();
    read.m_installType = object.value(QStringLiteral("install_type")).toString();
    read.m_startedAtMs = qint64(object.value(QStringLiteral("started_at_ms")).toDouble(0));
    read.m_boundMs = qint64(object.value(QStringLiteral("bound_ms")).toDouble(0));
    // A record of an earlier version names no kind: it was a deployment's.
    read.m_kind = object.value(QStringLiteral("kind")).toString(QStringLiteral("deploy"));
    const bool lists = fromArray(object.value(QStringLiteral("node_ids")), read.m_nodeIds)
                       && fromArray(object.value(QStringLiteral("host_addresses")), read.m_hostAddresses);
    // Groups up to 1 must be refused because the number is later negated for kill(): -1 would
    // address every process the service may signal, and 0 the service's own group.
    if (content.size() > kLargestRecord || error.error != QJsonParseError::NoError || !document.isObject() || !lists
        || read.m_processGroup <= 1 || read.m_startedAtMs <= 0 || read.m_boundMs <= 0 || read.m_baselineId.isEmpty()
        || read.m_engineFolder.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("%1 is no record of an update engine run").arg(source));
        return UNREADABLE;
    }
    record = read;
    return LOADED;
}

// A record that is already gone counts as success, so repeated calls do no harm. A dangling link
// still counts as present and is removed.
bool CEngineRunRecord::discard(bool step)
{
    const QString target = step ? stepPath() : path();
    const QFileInfo info(target);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (QFile::remove(target))
        return true;
    KYT_LOG_ERROR(QStringLiteral("The record of the update engine's run %1 could not be removed").arg(target));
    return false;
}

// The kernel makes a new id at each boot. An empty result means it could not be read, and
// groupAlive() then skips the comparison.
QString CEngineRunRecord::currentBootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll()).trimmed();
}

qint64 CEngineRunRecord::processStartTicks(qint64 pid)
{
    if (pid <= 0)
        return -1;
    bool ok = false;
    // value() yields an empty string when the process is gone or the line is too short; the
    // conversion then fails and the result is -1.
    const qint64 ticks = statFields(QString::number(pid)).value(kStartTicksField).toLongLong(&ok);
    return ok ? ticks : -1;
}

// Both outputs are written only when both fields parse; on false they keep their values.
bool CEngineRunRecord::processGroupAndParent(qint64 pid, qint64& group, qint64& parent)
{
    if (pid <= 0)
        return false;
    const QStringList fields = statFields(QString::number(pid));
    bool groupOk = false;
    bool parentOk = false;
    const qint64 readGroup = fields.value(kGroupField).toLongLong(&groupOk);
    const qint64 readParent = fields.value(kParentField).toLongLong(&parentOk);
    if (!groupOk || !parentOk)
        return false;
    group = readGroup;
    parent = readParent;
    return true;
}

// Needs m_processGroup set first. A group's number is its leader's pid, so the leader's start time
// can be read with it. Only the start time decides the result; the boot id may stay empty.
bool CEngineRunRecord::takeIdentity()
{
    m_bootId = currentBootId();
    m_leaderStartTicks = processStartTicks(m_processGroup);
    return m_leaderStartTicks >= 0;
}

bool CEngineRunRecord::groupAlive() const
{
    if (m_processGroup <= 1)
        return false;
    // A machine that booted since knows nothing of the run.
    const QString boot = currentBootId();
    // An unknown id on either side proves nothing, so the checks below decide.
    if (!m_bootId.isEmpty() && !boot.isEmpty() && boot != m_bootId)
        return false;
    // The group's number can only come back for another process once the group is gone.
    const qint64 leaderTicks = processStartTicks(m_processGroup);
    // Recorded ticks of 5000 against 90000 now mean another process has the number. A leader that
    // cannot be read does not settle it, since its helpers may still be running in the group.
    if (leaderTicks >= 0 && m_leaderStartTicks >= 0 && leaderTicks != m_leaderStartTicks)
        return false;
    // Signal 0 delivers nothing and only tests for existence. Any error but ESRCH, such as a
    // missing permission, leaves the decision to the scan.
    if (::kill(-static_cast<pid_t>(m_processGroup), 0) != 0 && errno == ESRCH)
        return false;
    // A member that ended but was not reaped yet (its parent, the service, is gone) runs no more.
    const QString group = QString::number(m_processGroup);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (entry.isEmpty() || !entry.at(0).isDigit())
            continue;
        const QStringList fields = statFields(entry);
        // A process that ended since the listing yields no fields, and its empty group never
        // matches.
        if (fields.value(kGroupField) != group)
            continue;
        const QString state = fields.value(kStateField);
        // Z is a zombie and X a dead process. kill() still succeeds for a group of zombies, so one
        // member in another state is what makes it alive.
        if (state != QLatin1String("Z") && state != QLatin1String("X"))
            return true;
    }
    return false;
}

// The check comes first so that a number since taken by another process is not signalled. It does
// not wait for the group to end.
void CEngineRunRecord::killGroup() const
{
    if (groupAlive())
        ::kill(-static_cast<pid_t>(m_processGroup), SIGKILL);
}

// The bound itself is still within time: started at 1000 with a bound of 500, the run is past it
// at 1501 but not at 1500. CEngineProcess stores its bound already scaled, so none is applied
// here.
bool CEngineRunRecord::pastBound(qint64 nowMs) const
{
    return nowMs - m_startedAtMs > m_boundMs;
}
