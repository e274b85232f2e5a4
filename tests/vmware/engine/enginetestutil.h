#ifndef KYTESXI_ENGINETESTUTIL_H
#define KYTESXI_ENGINETESTUTIL_H

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

#include <csignal>
#include <unistd.h>

#include "fakebaselineserver.h"
#include "fakesignedhashlist.h"
#include "global.h"
#include "scopedenv.h"

// A temporary root with the service temp folder in it, the fake update engine scripted through
// its configuration file, and its invocation log. The service temp folder of CGlobal points into
// the root for the fixture's life.
class CFakeEngineScript
{
public:
    CFakeEngineScript()
        : m_previousTmpDir(CGlobal::g_engineTmpDir)
    {
        QString failure;
        m_tmpDir = m_root.path() + QStringLiteral("/kytesxi");
        m_ready = m_root.isValid() && CGlobal::makePrivateFolder(m_tmpDir, failure);
        CGlobal::g_engineTmpDir = QDir(m_tmpDir);
        m_configPath = m_root.path() + QStringLiteral("/fakeengine.conf");
        m_logPath = m_root.path() + QStringLiteral("/fakeengine.log");
        m_env = std::make_unique<CScopedEnv>("KYTESXI_FAKEENGINE_CONFIG", QFile::encodeName(m_configPath));
        setScript(QStringList());
    }
    ~CFakeEngineScript() { CGlobal::g_engineTmpDir = m_previousTmpDir; }

    bool ready() const { return m_ready; }
    QString root() const { return m_root.path(); }
    QString tmpDir() const { return m_tmpDir; }

    static QString fakeEngineProgram()
    {
        return QStringLiteral(KYTESXI_BINARY_DIR) + QStringLiteral("/tests/fakes/fakeengine/fakeengine");
    }

    // The configuration lines (see the fake's main.cpp); the log line is always added.
    void setScript(const QStringList& lines)
    {
        QFile file(m_configPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            return;
        QTextStream out(&file);
        out << "log=" << m_logPath << '\n';
        for (const QString& line : lines)
            out << line << '\n';
    }

    // Puts the fake engine into a folder as an engine of the generation: the binary under x64,
    // the launcher's name beside it.
    static bool installEngine(const QString& folder, bool debranded)
    {
        const QString binary = folder + (debranded ? QStringLiteral("/x64/jyr_bin_x64") : QStringLiteral("/x64/dyvjyr_bin_x64"));
        if (!QDir().mkpath(folder + QStringLiteral("/x64")) || !QFile::copy(fakeEngineProgram(), binary))
            return false;
        QFile launcher(folder + (debranded ? QStringLiteral("/jyrlaunch") : QStringLiteral("/dyvjyr")));
        return launcher.open(QIODevice::WriteOnly) && QFile::setPermissions(binary, QFile::permissions(binary) | QFileDevice::ExeOwner);
    }

    // Every run of the fake so far: the program path, then its arguments.
    QList<QStringList> invocations() const
    {
        QList<QStringList> runs;
        QFile file(m_logPath);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return runs;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine());
            runs << line.left(line.size() - (line.endsWith(QLatin1Char('\n')) ? 1 : 0)).split(QLatin1Char('\t'));
        }
        return runs;
    }

    // The command words of the runs so far, in order ("-v", "login", "add", ...).
    QStringList commandWords() const
    {
        static const QStringList words = {QStringLiteral("-v"), QStringLiteral("login"), QStringLiteral("add"),
                                          QStringLiteral("validate"), QStringLiteral("delete"),
                                          QStringLiteral("shutdownengine")};
        QStringList found;
        for (const QStringList& run : invocations()) {
            for (const QString& arg : run.mid(1)) {
                if (words.contains(arg)) {
                    found << arg;
                    break;
                }
            }
        }
        return found;
    }

private:
    QTemporaryDir m_root;
    QDir m_previousTmpDir;
    QString m_tmpDir;
    QString m_configPath;
    QString m_logPath;
    bool m_ready = false;
    std::unique_ptr<CScopedEnv> m_env;
};

// A program in a process group of its own, as an engine run is; killed with its group when it
// goes.
class CGroupLeaderProcess : public QProcess
{
public:
    ~CGroupLeaderProcess() override
    {
        if (state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(processId()), SIGKILL);
            waitForFinished(10000);
        }
    }

protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// The publisher's side of an engine download: the engine files with the fake engine as its
// binary and the signed hash list over them, written into folder and served under their
// download paths.
inline bool publishSignedFakeEngine(const QString& folder, CFakeBaselineServer& server, const CTestSigningKey& key)
{
    if (!writeEngineFiles(folder))
        return false;
    QFile::remove(folder + QStringLiteral("/x64/jyr_bin_x64"));
    if (!QFile::copy(CFakeEngineScript::fakeEngineProgram(), folder + QStringLiteral("/x64/jyr_bin_x64")))
        return false;
    QString why;
    if (!writeSignedHashList(folder, key, &why))
        return false;
    const auto readAll = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    server.addEngineFiles();
    for (const QString& name : CSecurityUtilityLinux::engineHashedFiles())
        server.addFile(name, readAll(folder + QLatin1Char('/') + name));
    for (const char* name : {"jyr_linux64.hash", "jyr_linux64.compsig"})
        server.addFile(QStringLiteral("assets/signature/") + QLatin1String(name),
                       readAll(folder + QLatin1Char('/') + QLatin1String(name)));
    return true;
}

#endif
