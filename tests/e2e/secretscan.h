#ifndef KYTESXI_SECRETSCAN_H
#define KYTESXI_SECRETSCAN_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

// Looks for secrets in the clear: a set of needles (each with what it is), searched for in
// files, folders and texts; each hit is one finding that names the needle's kind and where it
// was, never the secret itself.
class CSecretScan
{
public:
    // A secret as it stands, its Base64 form and, with a user, the Base64 of "user:secret" (what
    // Basic authentication carries).
    void addSecret(const QString& kind, const QByteArray& secret, const QByteArray& user = QByteArray());
    // A private key in PEM form: each of its full lines of key material, and the whole body on one
    // line.
    void addPrivateKey(const QString& kind, const QByteArray& pem);
    int needleCount() const { return m_needles.size(); }

    // Every regular file under the folder (links are not followed), except those under the
    // folders left out.
    void scanFolder(const QString& folder, const QStringList& leftOut = QStringList());
    void scanFile(const QString& path);
    void scanText(const QString& where, const QByteArray& text);

    QStringList findings() const { return m_findings; }
    int filesScanned() const { return m_files; }

private:
    QList<QPair<QString, QByteArray>> m_needles;
    QStringList m_findings;
    int m_files = 0;
};

// Samples the command lines and environments of this process's descendants (what `ps e` shows of
// the service, its front ends and the engine runs it starts) on a thread of its own, until
// stopped; each distinct text is kept once with the program it came from.
class CProcessListSampler
{
public:
    CProcessListSampler();
    ~CProcessListSampler();
    void stop();
    // "<program> cmdline|environ" -> the texts seen.
    QList<QPair<QString, QByteArray>> samples() const;
    int processesSeen() const;

private:
    void sampleOnce();

    std::atomic<bool> m_stop{false};
    mutable QMutex m_mutex;
    QSet<QByteArray> m_seen;
    QList<QPair<QString, QByteArray>> m_samples;
    QSet<qint64> m_pids;
    std::thread m_thread;
};

#endif
