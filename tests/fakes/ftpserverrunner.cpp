#include "ftpserverrunner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace {

// The server: the root, the user and the rate come as arguments, the password on standard
// input; it says "READY <port>" once it listens.
const char* const SERVER_SCRIPT = R"PY(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

root, user, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
password = sys.stdin.readline().rstrip("\n")
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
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

} // namespace

CFtpServerRunner::CFtpServerRunner(int bytesPerSecond) : m_rate(bytesPerSecond) {}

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

bool CFtpServerRunner::start(QString* error)
{
    if (!QFileInfo(QString::fromLatin1(kPython)).isExecutable()) {
        *error = QStringLiteral("%1 is missing: install python3 (scripts/install-deps.sh does)").arg(kPython);
        return false;
    }
    mp_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kytesxi-ftp-XXXXXX"));
    if (!mp_dir->isValid() || !QDir().mkpath(root())) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    QFile script(mp_dir->path() + QStringLiteral("/server.py"));
    if (!script.open(QIODevice::WriteOnly) || script.write(SERVER_SCRIPT) < 0) {
        *error = QStringLiteral("cannot write the server script");
        return false;
    }
    script.close();
    m_password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    mp_process = std::make_unique<QProcess>();
    mp_process->setProcessChannelMode(QProcess::SeparateChannels);
    mp_process->start(QString::fromLatin1(kPython),
                      {script.fileName(), root(), QString::fromLatin1(kUser), QString::number(m_rate)});
    if (!mp_process->waitForStarted(10000)) {
        *error = QStringLiteral("python3 did not start");
        return false;
    }
    mp_process->write(m_password.toUtf8() + '\n');
    const QDeadlineTimer deadline(15000);
    QByteArray output;
    while (!deadline.hasExpired()) {
        output += mp_process->readAllStandardOutput();
        const int ready = output.indexOf("READY ");
        if (ready >= 0 && output.indexOf('\n', ready) > 0) {
            m_port = output.mid(ready + 6, output.indexOf('\n', ready) - ready - 6).trimmed().toInt();
            if (m_port > 0)
                return true;
        }
        if (mp_process->state() == QProcess::NotRunning)
            break;
        mp_process->waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 500)));
    }
    const QByteArray errors = mp_process->readAllStandardError();
    *error = errors.contains("No module named 'pyftpdlib'")
        ? QStringLiteral("pyftpdlib is missing: install python3-pyftpdlib (scripts/install-deps.sh does)")
        : QStringLiteral("the FTP server did not come up: %1").arg(QString::fromLocal8Bit(errors));
    stop();
    return false;
}

void CFtpServerRunner::stop()
{
    if (!mp_process)
        return;
    if (mp_process->state() != QProcess::NotRunning) {
        mp_process->terminate();
        if (!mp_process->waitForFinished(5000)) {
            mp_process->kill();
            (void)mp_process->waitForFinished(5000);
        }
    }
    mp_process.reset();
}
