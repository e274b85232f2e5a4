// The SSH client against a private OpenSSH server on loopback: commands and their output, shell
// reads that end after a second of silence, shell writes that drop unread output, reads bounded
// in size and time, SCP copies both ways, host key trust before any credential leaves, logins,
// and the facade's wiring; keyboard-interactive challenges of any prompt against a paramiko
// server. The servers must be installed (openssh-server, python3-paramiko); a missing one fails
// with the reason.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <memory>

#include "clients/napitestutil.h"
#include "common/logcapture.h"
#include "napilog.h"
#include "scopedenv.h"
#include "sshapi.h"
#include "sshdrunner.h"

namespace {

QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

class SshApiTest : public ::testing::Test
{
protected:
    void SetUp() override { startServer(CSshdRunner::Options()); }

    void startServer(CSshdRunner::Options options)
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_root.isValid());
        // The known-hosts file lives under the test's own root.
        m_rootEnv = std::make_unique<CScopedEnv>("KYTESXI_ROOT", QFile::encodeName(m_root.path()));
        m_sshd = std::make_unique<CSshdRunner>(options);
        QString error;
        ASSERT_TRUE(m_sshd->start(&error)) << error.toStdString();
    }

    void TearDown() override { EXPECT_TRUE(waitForNoWorkers()); }

    QString password() const { return m_sshd->password(); }
    int port() const { return m_sshd->port(); }

    // A facade logged in as the test user with the server's key pinned.
    std::unique_ptr<Napi> login(bool shellMode)
    {
        auto napi = std::make_unique<Napi>(Napi::SSH, QStringLiteral("127.0.0.1"), port(),
                                           QString::fromLatin1(CSshdRunner::kUser), password());
        EXPECT_EQ(napi->SetConsole(shellMode), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(napi->SetSshHostKeyPolicy(m_sshd->hostKeyFingerprint(), false), Napi::NAPI_NO_ERROR);
        // An exec read ends when the command does or falls silent; the bound only has to outlast
        // a slow sshd on a loaded machine (10 s was seen to run out on two busy cores).
        napi->SetReceiveDataTimeout(30);
        napi->SetSendDataTimeout(30);
        EXPECT_EQ(napi->Login(), Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        EXPECT_EQ(status.code, CE_SUCCESS) << m_sshd->log().toStdString();
        return napi;
    }

    // Runs a command on an exec connection and answers its output.
    QByteArray run(Napi& napi, const QByteArray& command)
    {
        QByteArray text = command;
        EXPECT_EQ(napi.SendRawData(&text), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
        QByteArray output;
        EXPECT_EQ(napi.ReadRawData(&output), Napi::NAPI_NO_ERROR);
        // Longer than the receive timeout: a read that ends at its own bound is seen to end,
        // and its buffer is never left to a worker still writing into it.
        EXPECT_EQ(waitForCompletion(napi, 60000).code, CE_SUCCESS);
        return output;
    }

    void close(Napi& napi)
    {
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    }

    void writeKnownHosts(const QString& line)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(SshAPI::knownHostsPath()).absolutePath()));
        QFile file(SshAPI::knownHostsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(line.toLatin1() + '\n');
    }

    QTemporaryDir m_root;
    QTemporaryDir m_local;
    std::unique_ptr<CScopedEnv> m_rootEnv;
    std::unique_ptr<CSshdRunner> m_sshd;
};

TEST_F(SshApiTest, ExecCommandsReturnTheirOutputOnTheConfiguredPort)
{
    std::unique_ptr<Napi> napi = login(false);
    EXPECT_EQ(run(*napi, "echo hello; id -un"), QByteArray("hello\nkytesxitest\n"));
    // A second command on the same connection gets a channel of its own.
    EXPECT_EQ(run(*napi, "printf 'second'"), QByteArray("second"));
    // Output that is not there yet is waited for, up to the receive timeout.
    EXPECT_EQ(run(*napi, "sleep 1; printf late"), QByteArray("late"));
    // A command that prints nothing: the read finds no data and completes with 52.
    QByteArray silent = "true";
    ASSERT_EQ(napi->SendRawData(&silent), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    QByteArray output = "stale";
    ASSERT_EQ(napi->ReadRawData(&output), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*napi, 60000).code, CE_NOTHING_RETURNED);
    EXPECT_TRUE(output.isEmpty());
    close(*napi);
}

// A shell read waits the receive timeout for its first output, then ends after a second of
// silence, long before the receive timeout, which is far longer than the waits below.
TEST_F(SshApiTest, ShellReadEndsAfterASecondOfSilence)
{
    std::unique_ptr<Napi> napi = login(true);
    napi->SetReceiveDataTimeout(60);
    const auto readAnswer = [&](const QByteArray& command, const QByteArray& answer) {
        QByteArray text = command;
        ASSERT_EQ(napi->SendRawData(&text), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
        QByteArray collected;
        // The shell echoes and prompts in its own time: read until the answer is there.
        for (int i = 0; i < 5 && !collected.contains(answer); ++i) {
            QByteArray output;
            ASSERT_EQ(napi->ReadRawData(&output), Napi::NAPI_NO_ERROR);
            const Napi::NapiStatusStruct status = waitForCompletion(*napi, 20000);
            ASSERT_TRUE(status.completed);
            ASSERT_EQ(status.code, CE_SUCCESS) << collected.constData();
            collected += output;
        }
        EXPECT_TRUE(collected.contains(answer)) << collected.constData();
    };
    readAnswer("echo now-$((6*7))\n", "now-42\r\n");
    // Three silent seconds before the output: the first data is waited for.
    readAnswer("sleep 3; echo late-$((6*7))\n", "late-42\r\n");
    close(*napi);
}

// An exec read, too, waits the receive timeout for its first output and then ends after a
// second of silence, while the command runs on; and it ends after a run of wake-ups that bring
// only standard error, which it leaves unread. The receive timeout and the read's deadline are
// far longer than both commands' pauses, so a read that waited for either would see the late
// output, the end of the command or its deadline.
TEST_F(SshApiTest, ExecReadEndsAfterASecondOfSilenceWhileTheCommandRuns)
{
    const char* const commands[] = {
        "sleep 1; echo hi; sleep 8; echo late",
        "sleep 1; echo hi; while :; do echo chatter >&2; sleep 0.2; done",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        SshAPI api;
        api.SetHostKeyPolicy(m_sshd->hostKeyFingerprint(), false);
        api.SetTimeoutValue(30);
        api.SetReadBounds(0, 20000);
        ASSERT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser),
                                         password(), port()),
                  CE_SUCCESS);
        ASSERT_EQ(api.SShExecCommand(QString::fromLatin1(command)), CE_SUCCESS);
        QByteArray output;
        EXPECT_EQ(api.TryReadSshExecData(output), CE_SUCCESS);
        EXPECT_EQ(output, QByteArray("hi\n"));
        // The command has not ended: the read did not wait for it.
        EXPECT_TRUE(api.IsConnectionActive());
    }
}

// Output of an earlier shell command that nobody read is dropped when the next command is
// written, so the next read returns what that command brought.
TEST_F(SshApiTest, ShellWriteDropsOutputNobodyRead)
{
    SshAPI api;
    api.SetHostKeyPolicy(m_sshd->hostKeyFingerprint(), false);
    api.SetTimeoutValue(10);
    ASSERT_EQ(api.connectSSH(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser), password(), port()),
              CE_SUCCESS);
    const QString marker = m_sshd->home() + QStringLiteral("/printed");
    ASSERT_EQ(api.ExecCommand(QStringLiteral("echo old-$((1+1)); touch %1\n").arg(marker)), CE_SUCCESS);
    // Once the marker is there the shell has printed the old output; it is on its way or in.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!QFileInfo::exists(marker) && elapsed.elapsed() < 20000)
        QThread::msleep(20);
    ASSERT_TRUE(QFileInfo::exists(marker));
    ASSERT_TRUE(api.IsDataAvailableWithTime(10, 0));
    ASSERT_EQ(api.ExecCommand(QStringLiteral("echo new-$((2+2))\n")), CE_SUCCESS);
    QByteArray collected;
    for (int i = 0; i < 5 && !collected.contains("new-4\r\n"); ++i)
        ASSERT_EQ(api.ReadData(collected), CE_SUCCESS);
    EXPECT_TRUE(collected.contains("new-4\r\n")) << collected.constData();
    EXPECT_FALSE(collected.contains("old-2")) << collected.constData();
}

// Output without end never holds a read past its bounds: the size bound (set small here) stops
// it before the data pass it, the deadline stops output that never falls silent; each with a
// code of its own and a log line.
TEST_F(SshApiTest, ReadsStopAtTheirBounds)
{
    ScopedLogCapture log;
    CScopedEnv root("KYTESXI_ROOT", log.dir().toLocal8Bit());
    const auto napiLogText = [] {
        QFile file(NapiLog::logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    {
        std::unique_ptr<Napi> napi = login(false);
        napi->SetReadLimit(64 * 1024);
        QByteArray command = "head -c 3000000 /dev/zero";
        ASSERT_EQ(napi->SendRawData(&command), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
        QByteArray output;
        ASSERT_EQ(napi->ReadRawData(&output), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(*napi, 60000).code, CE_READ_SIZE_BOUND);
        EXPECT_EQ(output, QByteArray(64 * 1024, '\0'));
        EXPECT_TRUE(napiLogText().contains(QLatin1String("stopped at its size bound"))) << napiLogText().toStdString();
        close(*napi);
    }
    SshAPI api;
    api.SetHostKeyPolicy(m_sshd->hostKeyFingerprint(), false);
    api.SetTimeoutValue(5);
    api.SetReadBounds(0, 1500);
    ASSERT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser), password(),
                                     port()),
              CE_SUCCESS);
    ASSERT_EQ(api.SShExecCommand(QStringLiteral("while :; do echo tick; sleep 0.1; done")), CE_SUCCESS);
    QByteArray output;
    EXPECT_EQ(api.TryReadSshExecData(output), CE_READ_DEADLINE);
    EXPECT_TRUE(output.startsWith("tick\n")) << output.constData();
    EXPECT_TRUE(napiLogText().contains(QLatin1String("stopped at its deadline"))) << napiLogText().toStdString();
}

TEST_F(SshApiTest, ShellCommandsAreWrittenAsGivenAndTheirOutputRead)
{
    std::unique_ptr<Napi> napi = login(true);
    // A shell never ends: each read ends after a second of silence.
    napi->SetReceiveDataTimeout(1);
    QByteArray command = "echo shell-$((6*7))\n";
    ASSERT_EQ(napi->SendRawData(&command), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    QByteArray collected;
    // The shell echoes and prompts in its own time: read until the answer is there (bounded).
    for (int i = 0; i < 10 && !collected.contains("shell-42\r\n"); ++i) {
        QByteArray output;
        ASSERT_EQ(napi->ReadRawData(&output), Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        ASSERT_TRUE(status.code == CE_SUCCESS || status.code == CE_NOTHING_RETURNED) << status.code;
        collected += output;
    }
    EXPECT_TRUE(collected.contains("shell-42\r\n")) << collected.constData();

    // A new terminal size reaches the far side's terminal (rows, then columns).
    ASSERT_EQ(napi->ModifyTermSize(132, 43), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    command = "stty size\n";
    ASSERT_EQ(napi->SendRawData(&command), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    collected.clear();
    for (int i = 0; i < 10 && !collected.contains("43 132\r\n"); ++i) {
        QByteArray output;
        ASSERT_EQ(napi->ReadRawData(&output), Napi::NAPI_NO_ERROR);
        (void)waitForCompletion(*napi);
        collected += output;
    }
    EXPECT_TRUE(collected.contains("43 132\r\n")) << collected.constData();
    close(*napi);
}

TEST_F(SshApiTest, ScpRoundTripOfTenMebibytesKeepsEveryByte)
{
    const QString original = m_local.filePath(QStringLiteral("original.bin"));
    const QString copy = m_local.filePath(QStringLiteral("copy.bin"));
    {
        QFile file(original);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < 10; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            ASSERT_EQ(file.write(block), block.size());
        }
    }
    const qint64 size = 10 * 1024 * 1024;
    const QString remote = m_sshd->home() + QStringLiteral("/remote.bin");
    std::unique_ptr<Napi> napi = login(false);

    ASSERT_EQ(napi->PutFile(remote, original, nullptr), Napi::NAPI_NO_ERROR);
    Napi::NapiStatusStruct status = waitForCompletion(*napi, 120000);
    ASSERT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(status.done, size);
    EXPECT_EQ(status.total, size);
    EXPECT_EQ(QFileInfo(remote).size(), size);

    ASSERT_EQ(napi->GetFile(remote, copy, nullptr), Napi::NAPI_NO_ERROR);
    status = waitForCompletion(*napi, 120000);
    ASSERT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(status.done, size);
    EXPECT_EQ(status.total, size);
    EXPECT_EQ(sha256Of(copy), sha256Of(original));
    close(*napi);
}

// Remote names with blanks, quotes, shell syntax, a "%" and text outside ASCII are copied both
// ways through the facade under exactly that name: a plain remote path as it stands, an ssh://
// URL percent-encoded and decoded exactly once.
TEST_F(SshApiTest, CopiesThroughTheFacadeKeepRemoteNamesAsGiven)
{
    const QString home = m_sshd->home();
    const auto sshUrl = [this](const QString& path) {
        QUrl url;
        url.setScheme(QStringLiteral("ssh"));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(port());
        url.setPath(path); // a "%" in the name is the character itself, encoded as %25
        return url.toString(QUrl::FullyEncoded);
    };
    const QString odd = QStringLiteral("a b \"double\" 'single' $(id) ünïcødé-名前 100%20.txt");
    struct Case {
        const char* name;
        QString remote;
        QString nameOnServer;
    };
    const Case cases[] = {
        {"plain path", home + QLatin1Char('/') + odd, odd},
        {"ssh URL", sshUrl(home + QStringLiteral("/url ") + odd), QStringLiteral("url ") + odd},
        {"ssh URL written by hand", QStringLiteral("ssh://127.0.0.1%1/once%2520%C3%A9%22.txt").arg(home),
         QStringLiteral("once%20é\".txt")},
    };
    ASSERT_TRUE(sshUrl(home + QLatin1Char('/') + odd).contains(QLatin1String("100%2520.txt")));
    std::unique_ptr<Napi> napi = login(false);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray content = QByteArray("content of ") + c.name;
        const QString original = m_local.filePath(QStringLiteral("original-%1").arg(++n));
        const QString copy = m_local.filePath(QStringLiteral("copy-%1").arg(n));
        {
            QFile file(original);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(content), content.size());
        }
        ASSERT_EQ(napi->PutFile(c.remote, original, nullptr), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
        QFile onServer(home + QLatin1Char('/') + c.nameOnServer);
        ASSERT_TRUE(onServer.open(QIODevice::ReadOnly)) << QDir(home).entryList(QDir::Files).join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(onServer.readAll(), content);

        ASSERT_EQ(napi->GetFile(c.remote, copy, nullptr), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
        QFile copied(copy);
        ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
        EXPECT_EQ(copied.readAll(), content);
    }
    // Every copy landed under its own name, and nothing in a name ran on the server.
    QStringList expected;
    for (const Case& c : cases)
        expected << c.nameOnServer;
    QStringList found = QDir(home).entryList(QDir::Files);
    expected.sort();
    found.sort();
    EXPECT_EQ(found, expected);

    // Names a copy cannot carry are refused at once, nothing posted: an URL with a blank that is
    // not encoded, and a line feed, plain or encoded.
    const QString refused[] = {
        QStringLiteral("ssh://127.0.0.1%1/a b.txt").arg(home),
        home + QStringLiteral("/line\nfeed.txt"),
        sshUrl(home + QStringLiteral("/line\nfeed.txt")),
        QString(),
    };
    for (const QString& remote : refused) {
        SCOPED_TRACE(remote.toStdString());
        EXPECT_EQ(napi->PutFile(remote, m_local.filePath(QStringLiteral("original-1")), nullptr), Napi::NAPI_INVALID_URL);
        EXPECT_EQ(napi->GetFile(remote, m_local.filePath(QStringLiteral("refused")), nullptr), Napi::NAPI_INVALID_URL);
    }
    EXPECT_FALSE(QFileInfo::exists(m_local.filePath(QStringLiteral("refused"))));
    close(*napi);
}

TEST_F(SshApiTest, FailedCopyLeavesTheTargetAsItWas)
{
    const QString target = m_local.filePath(QStringLiteral("target.txt"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("older content");
    }
    SshAPI api;
    api.SetHostKeyPolicy(m_sshd->hostKeyFingerprint(), false);
    api.SetTimeoutValue(10);
    ASSERT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser), password(),
                                     port()),
              CE_SUCCESS);
    EXPECT_EQ(api.GetFile(target, m_sshd->home() + QStringLiteral("/missing.bin")), CE_REMOTE_FILE_NOT_FOUND);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("older content"));
    EXPECT_EQ(QDir(m_local.path()).entryList(QDir::Files), QStringList{QStringLiteral("target.txt")});
    EXPECT_EQ(api.PutFile(m_local.filePath(QStringLiteral("absent.bin")), m_sshd->home() + QStringLiteral("/x")),
              CE_FILE_READ);
    // A line feed would end the copy protocol's line that names the file: refused both ways.
    EXPECT_EQ(api.PutFile(target, m_sshd->home() + QStringLiteral("/a\nC0644 1 b")), CE_INVALID_URL);
    EXPECT_EQ(api.GetFile(target, m_sshd->home() + QStringLiteral("/a\nb")), CE_INVALID_URL);
    EXPECT_TRUE(QDir(m_sshd->home()).entryList(QDir::Files).isEmpty());
}

// The host key decides before any credential leaves: a refused server never sees a login.
TEST_F(SshApiTest, HostKeyIsCheckedBeforeTheLogin)
{
    struct Case {
        const char* name;
        QString knownHosts; // empty: no file
        QString pinned;
        bool trustNewHost;
        int expected;
    };
    const Case cases[] = {
        {"pinned fingerprint of another key", QString(),
         QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"), false, CE_SSH_HOST_KEY_MISMATCH},
        {"recorded key differs", m_sshd->foreignKnownHostsLine(), QString(), true, CE_SSH_HOST_KEY_MISMATCH},
        {"unknown host without trust on first use", QString(), QString(), false, CE_SSH_HOST_KEY_UNKNOWN},
        {"recorded key matches", m_sshd->knownHostsLine(), QString(), false, CE_SUCCESS},
        {"pinned fingerprint matches", QString(), m_sshd->hostKeyFingerprint(), false, CE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(SshAPI::knownHostsPath());
        if (!c.knownHosts.isEmpty())
            writeKnownHosts(c.knownHosts);
        const int loginsBefore = m_sshd->log().count(QStringLiteral("for kytesxitest"));
        const int endsBefore = m_sshd->log().count(QStringLiteral("Disconnected from"));
        SshAPI api;
        api.SetHostKeyPolicy(c.pinned, c.trustNewHost);
        EXPECT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser),
                                         password(), port()),
                  c.expected);
        api.CloseChannel();
        api.disconnectSession();
        // Once the server has logged the end of this connection, its log shows every login try.
        ASSERT_TRUE(m_sshd->waitForLog(QStringLiteral("Disconnected from"), endsBefore + 1, 10000))
            << m_sshd->log().toStdString();
        if (c.expected != CE_SUCCESS)
            EXPECT_EQ(m_sshd->log().count(QStringLiteral("for kytesxitest")), loginsBefore)
                << m_sshd->log().toStdString();
        else
            EXPECT_GT(m_sshd->log().count(QStringLiteral("for kytesxitest")), loginsBefore);
    }
}

// A server that shows only an ECDSA key now, while an ed25519 key is recorded for it.
class SshEcdsaHostKeyTest : public SshApiTest
{
protected:
    void SetUp() override
    {
        CSshdRunner::Options options;
        options.hostKeyType = QStringLiteral("ecdsa");
        startServer(options);
    }
};

// A recorded key of another type is a changed key, as for OpenSSH: refused before any
// credential leaves, whatever the trust-on-first-use setting, and never recorded over.
TEST_F(SshEcdsaHostKeyTest, KeyRecordedUnderAnotherTypeIsAChangedKey)
{
    QString otherPort = m_sshd->foreignKnownHostsLine();
    otherPort.replace(QStringLiteral("]:%1 ").arg(port()), QStringLiteral("]:%1 ").arg(port() + 1));
    ASSERT_TRUE(otherPort.startsWith(QStringLiteral("[127.0.0.1]:%1 ssh-ed25519 ").arg(port() + 1)));
    struct Case {
        const char* name;
        QString knownHosts;
        bool trustNewHost;
        int expected;
    };
    const Case cases[] = {
        {"ed25519 recorded, trust on first use on", m_sshd->foreignKnownHostsLine(), true, CE_SSH_HOST_KEY_MISMATCH},
        {"ed25519 recorded, trust on first use off", m_sshd->foreignKnownHostsLine(), false, CE_SSH_HOST_KEY_MISMATCH},
        {"ed25519 recorded beside the server's own ECDSA key",
         m_sshd->foreignKnownHostsLine() + QLatin1Char('\n') + m_sshd->knownHostsLine(), false, CE_SUCCESS},
        {"ed25519 recorded for another port only", otherPort, false, CE_SSH_HOST_KEY_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeKnownHosts(c.knownHosts);
        QFile file(SshAPI::knownHostsPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray recorded = file.readAll();
        file.close();
        const int loginsBefore = m_sshd->log().count(QStringLiteral("for kytesxitest"));
        const int endsBefore = m_sshd->log().count(QStringLiteral("Disconnected from"));
        SshAPI api;
        api.SetHostKeyPolicy(QString(), c.trustNewHost);
        EXPECT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser),
                                         password(), port()),
                  c.expected);
        api.CloseChannel();
        api.disconnectSession();
        ASSERT_TRUE(m_sshd->waitForLog(QStringLiteral("Disconnected from"), endsBefore + 1, 10000))
            << m_sshd->log().toStdString();
        const QString log = m_sshd->log();
        if (c.expected == CE_SUCCESS) {
            EXPECT_GT(log.count(QStringLiteral("Accepted password for kytesxitest")), 0);
        } else {
            // No password went out: the server saw neither a login nor a failed one.
            EXPECT_EQ(log.count(QStringLiteral("for kytesxitest")), loginsBefore) << log.toStdString();
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), recorded.toStdString());
        file.close();
    }
}

TEST_F(SshApiTest, TrustOnFirstUseRecordsTheKeyPrivatelyAndEnforcesIt)
{
    QFile::remove(SshAPI::knownHostsPath());
    {
        SshAPI api;
        api.SetHostKeyPolicy(QString(), true);
        ASSERT_EQ(api.createSession(QStringLiteral("127.0.0.1"), port()), CE_SUCCESS);
        EXPECT_EQ(api.HostKeyFingerprint(), m_sshd->hostKeyFingerprint());
    }
    const QFileInfo file(SshAPI::knownHostsPath());
    ASSERT_TRUE(file.exists());
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    // Recorded now: found without trust on first use.
    SshAPI again;
    again.SetHostKeyPolicy(QString(), false);
    EXPECT_EQ(again.createSession(QStringLiteral("127.0.0.1"), port()), CE_SUCCESS);
}

TEST_F(SshApiTest, LoginsByPasswordAndKeyAndTheirRefusals)
{
    struct Case {
        const char* name;
        bool key;
        QString secret;
        int expected;
    };
    const Case cases[] = {
        {"password", false, password(), CE_SUCCESS},
        {"wrong password", false, QStringLiteral("not-the-password"), CE_LOGIN_DENIED},
        {"private key", true, QString(), CE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshAPI api;
        api.SetHostKeyPolicy(m_sshd->hostKeyFingerprint(), false);
        const QString user = QString::fromLatin1(CSshdRunner::kUser);
        const int rc = c.key ? api.connectSSHExecMode(QStringLiteral("127.0.0.1"), user, QString(),
                                                      m_sshd->clientKeyFile(), QString(), port())
                             : api.connectSSHExecMode(QStringLiteral("127.0.0.1"), user, c.secret, port());
        EXPECT_EQ(rc, c.expected) << m_sshd->log().toStdString();
    }
}

TEST_F(SshApiTest, NothingListeningOnTheConfiguredPortCannotConnect)
{
    const int port = m_sshd->port();
    m_sshd->stop();
    SshAPI api;
    api.SetHostKeyPolicy(QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"), false);
    EXPECT_EQ(api.createSession(QStringLiteral("127.0.0.1"), port), CE_COULDNT_CONNECT);
}

// Closing one connection leaves the library's process-wide state to the others.
TEST_F(SshApiTest, ClosingOneConnectionLeavesAnotherWorking)
{
    std::unique_ptr<Napi> first = login(false);
    std::unique_ptr<Napi> second = login(false);
    close(*first);
    first.reset();
    EXPECT_EQ(run(*second, "echo still"), QByteArray("still\n"));
    close(*second);
}

class SshKeyboardInteractiveTest : public SshApiTest
{
protected:
    void SetUp() override
    {
        CSshdRunner::Options options;
        options.password = false;
        startServer(options);
    }
};

TEST_F(SshKeyboardInteractiveTest, PasswordPromptIsAnswered)
{
    SshAPI api;
    api.SetHostKeyPolicy(m_sshd->hostKeyFingerprint(), false);
    EXPECT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QString::fromLatin1(CSshdRunner::kUser), password(),
                                     port()),
              CE_SUCCESS)
        << m_sshd->log().toStdString();
    EXPECT_EQ(api.SShExecCommand(QStringLiteral("printf kbd")), CE_SUCCESS);
    api.SetTimeoutValue(10);
    QByteArray output;
    EXPECT_EQ(api.TryReadSshExecData(output), CE_SUCCESS);
    EXPECT_EQ(output, QByteArray("kbd"));
}

// Keyboard-interactive challenges of any prompt text and count, from a server that asks exactly
// these: one prompt gets the password whatever it says, a zero-prompt challenge gets no answer and
// the login goes on, two prompts get no password and the login fails.
TEST(SshKeyboardChallengeTest, OnePromptGetsThePasswordWhateverItsText)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    CScopedEnv rootEnv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    struct Case {
        const char* name;
        QList<QStringList> rounds;
        int expected;
        QStringList logged;
    };
    const Case cases[] = {
        {"one prompt that names no password", {{QStringLiteral("Passcode: ")}}, CE_SUCCESS,
         {QStringLiteral("round 0: 1 answers, 1 the password"), QStringLiteral("login accepted")}},
        {"a zero-prompt challenge, then one prompt", {{}, {QStringLiteral("Token:")}}, CE_SUCCESS,
         {QStringLiteral("round 0: 0 answers, 0 the password"), QStringLiteral("round 1: 1 answers, 1 the password"),
          QStringLiteral("login accepted")}},
        {"two prompts", {{QStringLiteral("Password: "), QStringLiteral("Passcode: ")}}, CE_LOGIN_DENIED,
         {QStringLiteral("round 0: 2 answers, 0 the password"), QStringLiteral("login refused")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSshdRunner::Options options;
        options.keyboardRounds = c.rounds;
        CSshdRunner server(options);
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
        SshAPI api;
        api.SetHostKeyPolicy(server.hostKeyFingerprint(), false);
        EXPECT_EQ(api.connectSSHExecMode(QStringLiteral("127.0.0.1"), QStringLiteral("anyone"), server.password(),
                                         server.port()),
                  c.expected);
        const QString last = c.logged.last();
        ASSERT_TRUE(server.waitForLog(last, 1, 10000)) << server.log().toStdString();
        for (const QString& line : c.logged)
            EXPECT_TRUE(server.log().contains(line)) << server.log().toStdString();
    }

    // Two logins at once on two workers, each answering with its own session's password.
    CSshdRunner::Options options;
    options.keyboardRounds = {{QStringLiteral("Passcode: ")}};
    CSshdRunner server(options);
    QString error;
    ASSERT_TRUE(server.start(&error)) << error.toStdString();
    const auto facade = [&](const QString& password) {
        auto napi = std::make_unique<Napi>(Napi::SSH, QStringLiteral("127.0.0.1"), server.port(),
                                           QStringLiteral("anyone"), password);
        EXPECT_EQ(napi->SetConsole(false), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(napi->SetSshHostKeyPolicy(server.hostKeyFingerprint(), false), Napi::NAPI_NO_ERROR);
        return napi;
    };
    std::unique_ptr<Napi> right = facade(server.password());
    std::unique_ptr<Napi> wrong = facade(QStringLiteral("not-the-password"));
    ASSERT_EQ(right->Login(), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(wrong->Login(), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*right).code, CE_SUCCESS) << server.log().toStdString();
    EXPECT_EQ(waitForCompletion(*wrong).code, CE_LOGIN_DENIED) << server.log().toStdString();
    ASSERT_EQ(right->Close(), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*right).code, CE_SUCCESS);
    right.reset();
    wrong.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

} // namespace
