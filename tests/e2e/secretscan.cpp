/*
 * Searches files and texts for given byte strings, and gathers texts of running descendant
 * processes that can be searched the same way. The add calls fill a list of needles that the scans
 * only read, so needles must be added before the scan meant to find them. Folder scans pass
 * through the file scan to one byte search that records findings. Separately, a sampler thread
 * reads /proc until stopped and keeps labelled texts under a mutex.
 */
#include "secretscan.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shorter needles would find themselves in unrelated text by chance.
const int kShortestNeedle = 8;
// The process list is looked at this often while a run goes on.
const int kSampleIntervalMs = 20;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The parent of a process, from /proc/<pid>/stat; -1 when it is gone.
qint64 parentOf(qint64 pid)
{
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. "42 (a b) S 7" leaves "S 7", whose second field is the parent, 7.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : -1;
}

} // namespace

void CSecretScan::addSecret(const QString& kind, const QByteArray& secret, const QByteArray& user)
{
    if (secret.size() < kShortestNeedle)
        return;
    m_needles.append({kind, secret});
    // Base64 encodes three bytes at a time, so a user name in front can shift the secret's
    // encoding; the joined form needs its own needle.
    m_needles.append({kind + QStringLiteral(" (Base64)"), secret.toBase64()});
    if (!user.isEmpty())
        m_needles.append({kind + QStringLiteral(" (Basic authentication)"), (user + ':' + secret).toBase64()});
}

void CSecretScan::addPrivateKey(const QString& kind, const QByteArray& pem)
{
    QByteArray body;
    for (const QByteArray& raw : pem.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith("-----"))
            continue;
        body += line;
        // The last line of a body is short and may be padding only.
        if (line.size() >= 40)
            m_needles.append({kind, line});
    }
    // Finds a key whose line breaks were taken out: lines of 64, 64 and 20 characters give two
    // line needles and this one of 148.
    if (body.size() >= kShortestNeedle)
        m_needles.append({kind + QStringLiteral(" (one line)"), body});
}

void CSecretScan::scanFolder(const QString& folder, const QStringList& leftOut)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const bool skipped = std::any_of(leftOut.cbegin(), leftOut.cend(), [&](const QString& out) {
            // The slash keeps siblings in: leaving out /a/log skips /a/log/x but not /a/logs/x.
            return path == out || path.startsWith(out + QLatin1Char('/'));
        });
        if (!skipped)
            scanFile(path);
    }
}

void CSecretScan::scanFile(const QString& path)
{
    // Only regular files: a pipe would block the read, a link is found where it points.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    ++m_files;
    scanText(path, readAll(path));
}

void CSecretScan::scanText(const QString& where, const QByteArray& text)
{
    for (const auto& needle : qAsConst(m_needles)) {
        // Only the first occurrence counts, so a needle gives at most one finding per text.
        const int at = text.indexOf(needle.second);
        if (at >= 0)
            m_findings.append(QStringLiteral("%1 in %2 at byte %3").arg(needle.first, where).arg(at));
    }
}

// The thread may run before the constructor returns; m_thread is declared last so that the members
// it uses already exist.
CProcessListSampler::CProcessListSampler()
    : m_thread([this] {
          while (!m_stop.load()) {
              sampleOnce();
              std::this_thread::sleep_for(std::chrono::milliseconds(kSampleIntervalMs));
          }
      })
{
}

CProcessListSampler::~CProcessListSampler()
{
    stop();
}

void CProcessListSampler::stop()
{
    m_stop.store(true);
    // A second call, as from the destructor after an explicit stop, finds nothing to join.
    if (m_thread.joinable())
        m_thread.join();
}

QList<QPair<QString, QByteArray>> CProcessListSampler::samples() const
{
    QMutexLocker locker(&m_mutex);
    return m_samples;
}

int CProcessListSampler::processesSeen() const
{
    QMutexLocker locker(&m_mutex);
    return m_pids.size();
}

void CProcessListSampler::sampleOnce()
{
    const qint64 self = ::getpid();
    QHash<qint64, qint64> parents;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number)
            parents.insert(pid, parentOf(pid));
    }
    for (auto it = parents.constBegin(); it != parents.constEnd(); ++it) {
        // A descendant of this process, not this process itself.
        qint64 ancestor = it.value();
        int depth = 0;
        // If this process is 100, a process 300 whose parent is 200, itself started by 100, climbs
        // to 200, then 100, and is kept. A parent missing from the table gives -1 and ends the
        // climb; the depth limit ends any loop.
        while (ancestor > 1 && ancestor != self && depth++ < 64)
            ancestor = parents.value(ancestor, -1);
        if (ancestor != self || it.key() == self)
            continue;
        const QString program = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(it.key()))).fileName();
        for (const char* part : {"cmdline", "environ"}) {
            const QByteArray text = readAll(QStringLiteral("/proc/%1/%2").arg(it.key()).arg(QLatin1String(part)));
            QMutexLocker locker(&m_mutex);
            // Recorded before the text is checked, so a process with no readable text still counts
            // as seen.
            m_pids.insert(it.key());
            if (text.isEmpty() || m_seen.contains(text))
                continue;
            m_seen.insert(text);
            m_samples.append({QStringLiteral("%1 %2").arg(program, QLatin1String(part)), text});
        }
    }
}
