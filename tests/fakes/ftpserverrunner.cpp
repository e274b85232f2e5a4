#include "ftpserverrunner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "faketls.h"
#include "pythonserverstart.h"

namespace {

// The server: the root, the user and the rate come as arguments, the password on standard
// input; it says "READY <port>" once it listens.
const char* const SERVER_SCRIPT = R"PY(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

root, user, rate, perm = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
password = sys.stdin.readline().rstrip("\n")
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm=perm)
handler = FTPHandler
handler.authorizer = authorizer
if rate > 0:
    class Slow(ThrottledDTPHandler):
        read_limit = rate
        write_limit = rate
    handler.dtp_handler = Slow
server = FTPServer(("127.0.0.1", 0), handler)
print("READY %d" % server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
)PY";

// How long a server may take to come up on a busy machine.
const int START_TIMEOUT_MS = 15000;
// Tries at a free port: another process may take the one picked before vsftpd binds it.
const int VSFTPD_PORT_ATTEMPTS = 5;

int freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

const char* const SETPRIV = "/usr/bin/setpriv";

// Starts `program` so that it ends with the test process even when that is killed: through
// setpriv's parent-death signal where util-linux has it.
void startServer(QProcess& process, const QString& program, const QStringList& arguments)
{
    if (QFileInfo(QString::fromLatin1(SETPRIV)).isExecutable())
        process.start(QString::fromLatin1(SETPRIV),
                      QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("--"), program}
                          + arguments);
    else
        process.start(program, arguments);
}

// The live processes whose command line is exactly `arguments`.
QList<pid_t> processesRunning(const QStringList& arguments)
{
    QList<pid_t> found;
    const QByteArray wanted = arguments.join(QLatin1Char('\0')).toLocal8Bit() + '\0';
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toLongLong(&number));
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll() == wanted)
            found.append(pid);
    }
    return found;
}

bool setMode(const QString& path, QFileDevice::Permissions mode)
{
    return QFile::setPermissions(path, mode);
}

const QFileDevice::Permissions READABLE = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
    | QFileDevice::ReadOther;
const QFileDevice::Permissions TRAVERSABLE = READABLE | QFileDevice::ExeOwner | QFileDevice::ExeGroup
    | QFileDevice::ExeOther;
const QFileDevice::Permissions WRITABLE = TRAVERSABLE | QFileDevice::WriteGroup | QFileDevice::WriteOther;

} // namespace

CFtpServerRunner::CFtpServerRunner(Options options) : m_options(options) {}

CFtpServerRunner::CFtpServerRunner(int bytesPerSecond)
{
    m_options.bytesPerSecond = bytesPerSecond;
}

CFtpServerRunner::~CFtpServerRunner()
{
    stop();
}

QString CFtpServerRunner::root() const
{
    return mp_dir ? mp_dir->path() + QStringLiteral("/root") : QString();
}

QString CFtpServerRunner::url(const QString& path) const
{
    return QStringLiteral("ftp://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QString CFtpServerRunner::user() const
{
    return QString::fromLatin1(m_options.server == Server::Vsftpd ? kAnonymous : kUser);
}

QString CFtpServerRunner::describe(const Options& options)
{
    if (options.server == Server::PyFtpdLib)
        return options.otherWrite ? QStringLiteral("pyftpdlib") : QStringLiteral("pyftpdlib_no_rename");
    switch (options.tls) {
    case Tls::None: return options.otherWrite ? QStringLiteral("vsftpd") : QStringLiteral("vsftpd_anonymous_upload");
    case Tls::Offered: return QStringLiteral("vsftpd_ftps_offered");
    case Tls::Required: return QStringLiteral("vsftpd_ftps_required");
    }
    return QString();
}

bool CFtpServerRunner::makeFolder(const QString& relative) const
{
    if (!mp_dir || !QDir().mkpath(root() + QLatin1Char('/') + relative))
        return false;
    // Every folder on the way, since vsftpd's sessions run as another user; the root itself
    // stays closed to them, as vsftpd refuses a chroot folder its session can write.
    QString path = root();
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (!setMode(path, WRITABLE))
            return false;
    }
    return true;
}

bool CFtpServerRunner::writeFile(const QString& relative, const QByteArray& content, bool replaceable) const
{
    if (!mp_dir)
        return false;
    QFile file(root() + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    // vsftpd's sessions run as another user, which must be let in to overwrite the file.
    return setMode(file.fileName(),
                   replaceable ? READABLE | QFileDevice::WriteGroup | QFileDevice::WriteOther : READABLE);
}

QString CFtpServerRunner::log() const
{
    if (!mp_dir || m_options.server != Server::Vsftpd)
        return QString();
    QFile file(mp_dir->path() + QStringLiteral("/vsftpd.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool CFtpServerRunner::start(QString* error)
{
    stop();
    mp_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kytesxi-ftp-XXXXXX"));
    if (!mp_dir->isValid() || !QDir().mkpath(root()) || !setMode(root(), TRAVERSABLE)) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    m_password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (m_options.server == Server::Vsftpd)
        return startVsftpd(error);
    if (m_options.tls != Tls::None) {
        *error = QStringLiteral("the pyftpdlib runner serves plain FTP only; TLS comes with vsftpd");
        return false;
    }
    return startPyFtpdLib(error);
}

bool CFtpServerRunner::startPyFtpdLib(QString* error)
{
    if (!QFileInfo(QString::fromLatin1(kPython)).isExecutable()) {
        *error = QStringLiteral("%1 is missing: install python3 (scripts/install-deps.sh does)").arg(kPython);
        return false;
    }
    QFile script(mp_dir->path() + QStringLiteral("/server.py"));
    if (!script.open(QIODevice::WriteOnly) || script.write(SERVER_SCRIPT) < 0) {
        *error = QStringLiteral("cannot write the server script");
        return false;
    }
    script.close();
    mp_process = std::make_unique<QProcess>();
    mp_process->setProcessChannelMode(QProcess::SeparateChannels);
    startServer(*mp_process, QString::fromLatin1(kPython),
                {script.fileName(), root(), QString::fromLatin1(kUser), QString::number(m_options.bytesPerSecond),
                 // every right, or every right but rename ("f")
                 m_options.otherWrite ? QStringLiteral("elradfmwMT") : QStringLiteral("elradmwMT")});
    if (!mp_process->waitForStarted(10000)) {
        *error = QStringLiteral("python3 did not start");
        return false;
    }
    QByteArray errors;
    m_port = awaitPythonServerReady(*mp_process, m_password, START_TIMEOUT_MS, &errors);
    if (m_port > 0)
        return true;
    *error = errors.contains("No module named 'pyftpdlib'")
        ? QStringLiteral("pyftpdlib is missing: install python3-pyftpdlib (scripts/install-deps.sh does)")
        : QStringLiteral("the FTP server did not come up: %1").arg(QString::fromLocal8Bit(errors));
    stop();
    return false;
}

bool CFtpServerRunner::writeVsftpdConfig(int port, QString* error) const
{
    const QString dir = mp_dir->path();
    QStringList lines = {
        QStringLiteral("listen=YES"),
        QStringLiteral("listen_ipv6=NO"),
        QStringLiteral("listen_address=127.0.0.1"),
        QStringLiteral("listen_port=%1").arg(port),
        QStringLiteral("background=NO"),
        QStringLiteral("connect_from_port_20=NO"),
        QStringLiteral("anonymous_enable=YES"),
        QStringLiteral("no_anon_password=NO"),
        QStringLiteral("local_enable=NO"),
        QStringLiteral("write_enable=YES"),
        QStringLiteral("anon_upload_enable=YES"),
        QStringLiteral("anon_mkdir_write_enable=YES"),
        // Rename, delete and overwrite, or the usual anonymous upload of new files only.
        QStringLiteral("anon_other_write_enable=%1").arg(m_options.otherWrite ? QStringLiteral("YES") : QStringLiteral("NO")),
        QStringLiteral("anon_world_readable_only=NO"),
        QStringLiteral("anon_umask=022"),
        QStringLiteral("anon_root=%1").arg(root()),
        QStringLiteral("secure_chroot_dir=%1/empty").arg(dir),
        QStringLiteral("utf8_filesystem=YES"),
        QStringLiteral("xferlog_enable=YES"),
        QStringLiteral("log_ftp_protocol=YES"),
        QStringLiteral("vsftpd_log_file=%1/vsftpd.log").arg(dir),
    };
    if (m_options.bytesPerSecond > 0)
        lines << QStringLiteral("anon_max_rate=%1").arg(m_options.bytesPerSecond);
    // As another user than root it cannot switch users or chroot; it then runs as that user.
    if (::geteuid() != 0)
        lines << QStringLiteral("run_as_launching_user=YES");
    if (m_options.tls != Tls::None) {
        const CFakeTlsFiles& tls = CFakeTls::files();
        if (!tls.valid) {
            *error = QStringLiteral("no test certificate: %1").arg(tls.error);
            return false;
        }
        const QString required = m_options.tls == Tls::Required ? QStringLiteral("YES") : QStringLiteral("NO");
        lines << QStringLiteral("ssl_enable=YES") << QStringLiteral("allow_anon_ssl=YES")
              << QStringLiteral("force_anon_logins_ssl=%1").arg(required)
              << QStringLiteral("force_anon_data_ssl=%1").arg(required)
              << QStringLiteral("rsa_cert_file=%1").arg(tls.serverCertificate)
              << QStringLiteral("rsa_private_key_file=%1").arg(tls.serverKey)
              // The built-in default is a cipher that OpenSSL 3 no longer offers.
              << QStringLiteral("ssl_ciphers=HIGH");
    }
    QFile config(vsftpdConfig());
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || config.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) < 0) {
        *error = QStringLiteral("cannot write the vsftpd configuration");
        return false;
    }
    return true;
}

bool CFtpServerRunner::startVsftpd(QString* error)
{
    if (!QFileInfo(QString::fromLatin1(kVsftpd)).isExecutable()) {
        *error = QStringLiteral("%1 is missing: install vsftpd (scripts/install-deps.sh does)").arg(kVsftpd);
        return false;
    }
    // The folder vsftpd's unprivileged helper is locked into: it must exist and stay empty.
    const QString empty = mp_dir->path() + QStringLiteral("/empty");
    if (!QDir().mkpath(empty) || !setMode(empty, TRAVERSABLE)) {
        *error = QStringLiteral("no folder for vsftpd's secure_chroot_dir");
        return false;
    }
    QString output;
    for (int attempt = 0; attempt < VSFTPD_PORT_ATTEMPTS; ++attempt) {
        const int port = freeLoopbackPort();
        if (port == 0) {
            *error = QStringLiteral("no free loopback port");
            return false;
        }
        if (!writeVsftpdConfig(port, error))
            return false;
        mp_process = std::make_unique<QProcess>();
        mp_process->setProcessChannelMode(QProcess::MergedChannels);
        startServer(*mp_process, QString::fromLatin1(kVsftpd), {vsftpdConfig()});
        if (!mp_process->waitForStarted(10000)) {
            *error = QStringLiteral("vsftpd did not start: %1").arg(mp_process->errorString());
            return false;
        }
        m_port = port;
        if (waitForGreeting(START_TIMEOUT_MS))
            return true;
        // vsftpd says nothing when it cannot bind: another process may have taken the port
        // since it was picked, so another one is tried.
        (void)mp_process->waitForFinished(1000);
        output = QStringLiteral("exit code %1 %2")
                     .arg(mp_process->exitCode())
                     .arg(QString::fromLocal8Bit(mp_process->readAll()).trimmed());
        stop();
    }
    *error = QStringLiteral("vsftpd did not come up (%1): %2").arg(output, log());
    return false;
}

bool CFtpServerRunner::waitForGreeting(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && mp_process->state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        if (probe.waitForConnected(500)) {
            QByteArray greeting;
            while (!greeting.contains('\n') && probe.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 2000))))
                greeting += probe.readAll();
            probe.abort();
            if (greeting.startsWith("220"))
                return true;
        }
        // Not listening yet: the next try waits on the process, not on a fixed sleep.
        (void)mp_process->waitForFinished(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
    }
    return false;
}

QString CFtpServerRunner::vsftpdConfig() const
{
    return mp_dir ? mp_dir->path() + QStringLiteral("/vsftpd.conf") : QString();
}

void CFtpServerRunner::stopVsftpdSessions()
{
    // Each session is a fork of the listener (with a helper of its own) and outlives it: one
    // still draining a cancelled upload at the throttled rate would run on for minutes. They
    // carry the listener's command line, which names this runner's own configuration file.
    const QStringList commandLine = {QString::fromLatin1(kVsftpd), vsftpdConfig()};
    const pid_t listener = pid_t(mp_process->processId());
    const auto sessions = [&] {
        QList<pid_t> pids = processesRunning(commandLine);
        pids.removeAll(listener);
        return pids;
    };
    for (const pid_t pid : sessions())
        ::kill(pid, SIGKILL);
    // The listener reaps them; it is ended only after that, so that none is left unreaped.
    const QDeadlineTimer deadline(5000);
    while (!sessions().isEmpty() && !deadline.hasExpired())
        (void)mp_process->waitForFinished(20);
}

void CFtpServerRunner::stop()
{
    if (!mp_process)
        return;
    if (m_options.server == Server::Vsftpd && mp_process->state() == QProcess::Running)
        stopVsftpdSessions();
    if (mp_process->state() != QProcess::NotRunning) {
        mp_process->terminate();
        if (!mp_process->waitForFinished(5000)) {
            mp_process->kill();
            (void)mp_process->waitForFinished(5000);
        }
    }
    mp_process.reset();
    m_port = 0;
}
