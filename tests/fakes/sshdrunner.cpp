/*
 * Runs an SSH server as a child process in one of two ways, chosen by start(): sshd with generated
 * account files and configuration, or a Python script when keyboard rounds are given. Both begin
 * with makeHostKey(), which creates the temporary folder, the host key and the password that the
 * later steps rely on. Both servers log to sshd.log in that folder, where log() and waitForLog()
 * read it back. stop() ends the process but keeps the folder, so the log stays readable until the
 * next start or destruction.
 */
#include "sshdrunner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTcpServer>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include "pythonserverstart.h"

namespace {

// Owner of the test user's files; the account exists only inside the server's namespace.
constexpr int kUid = 47301;
constexpr int kGid = 47301;

bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return file.setPermissions(permissions);
}

// A file that cannot be opened reads as empty, so log() gives an empty text, not an error, while
// the server has yet to create its log.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose an unused port. The probe closes when it goes out of scope,
    // which frees the number for sshd to bind.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

CSshdRunner::CSshdRunner(Options options) : m_options(options) {}

CSshdRunner::~CSshdRunner()
{
    // The process has to end before the members are destroyed, because destroying mp_dir removes
    // the files the server works with.
    stop();
}

QString CSshdRunner::home() const
{
    return mp_dir ? mp_dir->path() + QStringLiteral("/home") : QString();
}

QString CSshdRunner::clientKeyFile() const
{
    return mp_dir ? mp_dir->path() + QStringLiteral("/client_key") : QString();
}

// The key part is filled in by makeFiles(), so this line and the foreign one are complete only
// after a start with sshd.
QString CSshdRunner::knownHostsLine() const
{
    return QStringLiteral("[127.0.0.1]:%1 %2").arg(m_port).arg(m_hostKeyPublic);
}

QString CSshdRunner::foreignKnownHostsLine() const
{
    return QStringLiteral("[127.0.0.1]:%1 %2").arg(m_port).arg(m_foreignKeyPublic);
}

QString CSshdRunner::log() const
{
    return mp_dir ? QString::fromLocal8Bit(readFile(mp_dir->path() + QStringLiteral("/sshd.log"))) : QString();
}

bool CSshdRunner::waitForLog(const QString& text, int count, int timeoutMs) const
{
    // The server appends to its log file in its own time; looked at every few milliseconds.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Each look counts over the whole log from its beginning, so `count` includes lines from
        // earlier logins. Looking before testing the deadline gives even a timeout of 0 one look.
        if (log().count(text) >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

// Succeeds only when the program exits normally with code 0. `output` may be null when the caller
// has no use for it, but `error` is written on every failure and must be valid.
bool CSshdRunner::run(const QString& program, const QStringList& arguments, QByteArray* output, QString* error,
                      const QByteArray& input)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start").arg(program);
        return false;
    }
    if (!input.isEmpty())
        process.write(input);
    // Closes only after the pending input has been written; the program then sees end of file
    // instead of waiting for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, arguments.join(QLatin1Char(' ')),
                          QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

bool CSshdRunner::makeHostKey(QString* error)
{
    // A new folder for every start: assigning it destroys the previous one with its files, so no
    // old log or key can be mistaken for this run's.
    mp_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kytesxi-sshd-XXXXXX"));
    if (!mp_dir->isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = mp_dir->path();
    if (!run(QStringLiteral("ssh-keygen"), {"-q", "-t", m_options.hostKeyType, "-N", "", "-f", dir + "/host_key"},
             nullptr, error))
        return false;
    QByteArray fingerprint;
    if (!run(QStringLiteral("ssh-keygen"), {"-l", "-E", "sha256", "-f", dir + "/host_key.pub"}, &fingerprint, error))
        return false;
    // ssh-keygen prints the key size, the fingerprint and then the comment, as in "256 SHA256:abc
    // name (ED25519)", so field 1 is "SHA256:abc". A missing field gives an empty text.
    m_fingerprint = QString::fromLatin1(fingerprint.split(' ').value(1));
    // A fresh password per run.
    m_password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return true;
}

bool CSshdRunner::makeFiles(QString* error)
{
    if (!makeHostKey(error))
        return false;
    const QString dir = mp_dir->path();
    // The server's children run as the test user and must reach its home below this folder.
    if (::chmod(QFile::encodeName(dir).constData(), 0755) != 0) {
        *error = QStringLiteral("cannot open up %1").arg(dir);
        return false;
    }
    // foreign_key never enters the server's configuration; only its public half is used, for a
    // known-hosts line that must not match. The public half of client_key becomes authorized_keys
    // below.
    if (!run(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/foreign_key"}, nullptr,
                error)
        || !run(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/client_key"}, nullptr,
                error))
        return false;
    // Keeps the key type and the base64 key and drops the trailing comment: "ssh-ed25519 AAAA
    // name" becomes "ssh-ed25519 AAAA".
    const auto publicPart = [](const QByteArray& line) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        return QString::fromLatin1(fields.value(0) + ' ' + fields.value(1));
    };
    m_hostKeyPublic = publicPart(readFile(dir + "/host_key.pub"));
    m_foreignKeyPublic = publicPart(readFile(dir + "/foreign_key.pub"));

    // The password, hashed for the private shadow file; it reaches openssl on its standard
    // input, never on a command line.
    QByteArray hash;
    if (!run(QStringLiteral("openssl"), {"passwd", "-6", "-stdin"}, &hash, error, m_password.toUtf8() + '\n'))
        return false;
    // openssl ends the hash with a newline, which would split the shadow entry built below into
    // two lines.
    hash = hash.trimmed();

    const QString homeDir = home();
    // The folder is created as root, so it has to be handed to the test user before that user can
    // write in it.
    if (!QDir().mkpath(homeDir) || ::chown(QFile::encodeName(homeDir).constData(), kUid, kGid) != 0) {
        *error = QStringLiteral("cannot make the test user's home");
        return false;
    }
    const QByteArray user(kUser);
    // The machine's own entries stay in front, because each copy hides the whole original file
    // inside the namespace and other accounts must still resolve there. The "x" sends password
    // checks to the shadow file.
    const QByteArray passwd = readFile(QStringLiteral("/etc/passwd")) + user + ":x:" + QByteArray::number(kUid) + ':'
        + QByteArray::number(kGid) + "::" + QFile::encodeName(homeDir) + ":/bin/sh\n";
    const QByteArray shadow = readFile(QStringLiteral("/etc/shadow")) + user + ':' + hash + ":19000:0:99999:7:::\n";
    const QByteArray group = readFile(QStringLiteral("/etc/group")) + user + ":x:" + QByteArray::number(kGid) + ":\n";
    // Account lookups by the test user's processes need passwd and group to be readable, and sshd
    // reads authorized_keys with that user's rights. Only the shadow copy is limited to its owner.
    const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (!writeFile(dir + "/passwd", passwd, readable) || !writeFile(dir + "/group", group, readable)
        || !writeFile(dir + "/shadow", shadow, QFile::ReadOwner | QFile::WriteOwner)
        || !writeFile(dir + "/authorized_keys", readFile(dir + "/client_key.pub"), readable)) {
        *error = QStringLiteral("cannot write the account files");
        return false;
    }

    m_port = freePort();
    if (m_port == 0) {
        *error = QStringLiteral("no free port");
        return false;
    }
    // StrictModes is off because sshd would otherwise refuse a key file below a folder that others
    // can write to, as a temporary folder's parent usually is. LogLevel must not drop below INFO,
    // the level of the "Server listening on" line that start() waits for.
    const QByteArray config = "Port " + QByteArray::number(m_port) + "\n"
        "ListenAddress 127.0.0.1\n"
        "HostKey " + QFile::encodeName(dir) + "/host_key\n"
        "PidFile none\n"
        "UsePAM yes\n"
        "PasswordAuthentication " + (m_options.password ? "yes" : "no") + "\n"
        "KbdInteractiveAuthentication " + (m_options.keyboardInteractive ? "yes" : "no") + "\n"
        "PubkeyAuthentication yes\n"
        "AuthorizedKeysFile " + QFile::encodeName(dir) + "/authorized_keys\n"
        "StrictModes no\n"
        "PermitRootLogin no\n"
        "AllowUsers " + user + "\n"
        "PrintMotd no\n"
        "UseDNS no\n"
        "LogLevel VERBOSE\n";
    if (!writeFile(dir + "/sshd_config", config, QFile::ReadOwner | QFile::WriteOwner)) {
        *error = QStringLiteral("cannot write the server configuration");
        return false;
    }
    return true;
}

namespace {

// The keyboard-interactive server: host key file, log file and the rounds (JSON) as arguments,
// the password on standard input; it says "READY <port>" once it listens.
const char* const PARAMIKO_SCRIPT = R"PY(
import json, socket, sys, threading, time
import paramiko

key_file, log_file, rounds = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
password = sys.stdin.readline().rstrip("\n")
host_key = paramiko.Ed25519Key(filename=key_file)
lock = threading.Lock()

def log(text):
    with lock, open(log_file, "a") as out:
        out.write(text + "\n")

class Server(paramiko.ServerInterface):
    def __init__(self):
        self.round = 0
        self.ok = True
    def get_allowed_auths(self, username):
        return "keyboard-interactive"
    def query(self):
        q = paramiko.InteractiveQuery("", "")
        for prompt in rounds[self.round]:
            q.add_prompt(prompt, False)
        return q
    def check_auth_interactive(self, username, submethods):
        self.round, self.ok = 0, True
        return self.query()
    def check_auth_interactive_response(self, responses):
        prompts = rounds[self.round]
        matching = sum(1 for r in responses if r == password)
        log("round %d: %d answers, %d the password" % (self.round, len(responses), matching))
        if len(responses) != len(prompts) or matching != len(prompts):
            self.ok = False
        self.round += 1
        if self.round < len(rounds):
            return self.query()
        log("login %s" % ("accepted" if self.ok else "refused"))
        return paramiko.AUTH_SUCCESSFUL if self.ok else paramiko.AUTH_FAILED
    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

def serve(conn):
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=Server())
        transport.accept(30)
        while transport.is_active():
            time.sleep(0.05)
    except Exception as error:
        log("session ended: %s" % error)
    finally:
        transport.close()

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print("READY %d" % listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

} // namespace

// The script binds port 0 itself and reports the number in its READY line, so freePort() is not
// needed. It loads the host key as Ed25519, so hostKeyType must stay "ed25519" here. A wrong
// answer does not end the login early: the remaining rounds are still asked, and the refusal comes
// after the last one.
bool CSshdRunner::startParamiko(QString* error)
{
    if (!QFileInfo(QString::fromLatin1(kPython)).isExecutable()) {
        *error = QStringLiteral("%1 is missing: install python3 (scripts/install-deps.sh does)").arg(kPython);
        return false;
    }
    if (!makeHostKey(error))
        return false;
    const QString dir = mp_dir->path();
    QFile script(dir + QStringLiteral("/server.py"));
    if (!script.open(QIODevice::WriteOnly) || script.write(PARAMIKO_SCRIPT) < 0) {
        *error = QStringLiteral("cannot write the server script");
        return false;
    }
    // Closing flushes the buffered script to disk before Python opens it.
    script.close();
    // One inner array per round: two rounds with one and two prompts become [["A"],["B","C"]],
    // which the script indexes by round number.
    QJsonArray rounds;
    for (const QStringList& round : qAsConst(m_options.keyboardRounds))
        rounds.append(QJsonArray::fromStringList(round));
    mp_process = std::make_unique<QProcess>();
    // The channels stay apart because standard output carries the READY line, while standard error
    // is searched for the missing module.
    mp_process->setProcessChannelMode(QProcess::SeparateChannels);
    mp_process->start(QString::fromLatin1(kPython), {script.fileName(), dir + QStringLiteral("/host_key"),
                                                     dir + QStringLiteral("/sshd.log"),
                                                     QString::fromUtf8(QJsonDocument(rounds).toJson(QJsonDocument::Compact))});
    if (!mp_process->waitForStarted(10000)) {
        *error = QStringLiteral("python3 did not start");
        return false;
    }
    QByteArray errors;
    m_port = awaitPythonServerReady(*mp_process, m_password, 15000, &errors);
    if (m_port > 0)
        return true;
    *error = errors.contains("No module named 'paramiko'")
        ? QStringLiteral("paramiko is missing: install python3-paramiko (scripts/install-deps.sh does)")
        : QStringLiteral("the SSH server did not come up: %1").arg(QString::fromLocal8Bit(errors));
    stop();
    return false;
}

bool CSshdRunner::start(QString* error)
{
    // Decided before the checks below, so this way needs neither sshd nor root.
    if (!m_options.keyboardRounds.isEmpty())
        return startParamiko(error);
    if (!QFileInfo(QString::fromLatin1(kSshd)).isExecutable()) {
        *error = QStringLiteral("%1 is missing: install openssh-server (scripts/install-deps.sh does)")
                     .arg(QString::fromLatin1(kSshd));
        return false;
    }
    if (::geteuid() != 0) {
        *error = QStringLiteral("the private SSH server needs root (a mount namespace for its test user)");
        return false;
    }
    if (!makeFiles(error))
        return false;
    const QString dir = mp_dir->path();
    // The account files replace the machine's only inside the new mount namespace; the paths
    // reach the shell as positional arguments.
    const QString script = QStringLiteral(
        "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && mount --bind \"$3\" /etc/group "
        "&& mkdir -p /run/sshd && exec \"$4\" -D -E \"$6\" -f \"$5\"");
    mp_process = std::make_unique<QProcess>();
    mp_process->setProcessChannelMode(QProcess::SeparateChannels);
    // The argument after the script becomes $0, so the passwd copy is $1 and the log file $6.
    // Private propagation keeps the bind mounts from spreading to the machine. unshare and the
    // shell each replace themselves by exec, and -D keeps sshd in the foreground, so mp_process is
    // sshd itself and stop() signals it directly.
    mp_process->start(QStringLiteral("unshare"),
                      {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sshd-runner",
                       dir + "/passwd", dir + "/shadow", dir + "/group", QString::fromLatin1(kSshd),
                       dir + "/sshd_config", dir + "/sshd.log"});
    // This shows only that unshare runs; a failed mount or a rejected configuration appears later,
    // as an early exit in the loop below.
    if (!mp_process->waitForStarted(10000)) {
        *error = QStringLiteral("unshare did not start");
        return false;
    }
    // Ready once it says it listens; bounded.
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (log().contains(QLatin1String("Server listening on")))
            return true;
        // Serves as the pause between two looks at the log and ends the loop at once if the
        // process exits, instead of using up the 15 seconds.
        if (mp_process->waitForFinished(20))
            break;
    }
    *error = QStringLiteral("sshd did not come up: %1 %2")
                 .arg(log(), QString::fromLocal8Bit(mp_process->readAllStandardError()));
    // Must follow the message above, which reads the error output of the process that stop()
    // destroys.
    stop();
    return false;
}

void CSshdRunner::stop()
{
    // Covers a runner that was never started and a second call, as when the destructor follows an
    // explicit stop().
    if (!mp_process)
        return;
    if (mp_process->state() != QProcess::NotRunning) {
        mp_process->terminate();
        // The server gets 5 seconds to end on the polite signal before it is killed, so stopping
        // may block for up to about 10 seconds.
        if (!mp_process->waitForFinished(5000)) {
            mp_process->kill();
            (void)mp_process->waitForFinished(5000);
        }
    }
    mp_process.reset();
}
