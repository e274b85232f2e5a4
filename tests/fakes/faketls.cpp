/*
 * Builds a small certificate set with the openssl command: two self-signed CAs and a server
 * certificate signed by the first. The first call of files() runs the whole chain while other
 * callers wait on its mutex; later calls get the same stored result. That result may be a failure,
 * which is kept for the rest of the process and not tried again, so callers check `valid` before
 * they use a path.
 */
#include "faketls.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Runs one command with `directory` as working folder, which lets the callers pass bare file
// names. `error` must not be null, since a failure writes to it unconditionally.
bool runOpenssl(const QString& directory, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    // openssl reports problems on standard error; merging the channels brings that text into the
    // message below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// Leaves <name>.key and <name>.pem in `dir`. The key is made first because the request command
// reads it to sign the certificate with itself.
bool makeCa(const QString& dir, const QString& name, const QString& subject, QString* error)
{
    return runOpenssl(dir, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key"}, error)
        && runOpenssl(dir,
                      {"req", "-x509", "-new", "-key", name + ".key", "-sha256", "-days", "2", "-subj", subject,
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign", "-out", name + ".pem"},
                      error);
}

CFakeTlsFiles makeFiles()
{
    CFakeTlsFiles files;
    // Static, so that the folder outlives this function and the returned paths stay usable until
    // the process ends.
    static QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/kytesxi-tls-XXXXXX"));
    if (!directory.isValid()) {
        files.error = QStringLiteral("no temporary folder");
        return files;
    }
    const QString dir = directory.path();
    QFile extensions(dir + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        files.error = QStringLiteral("cannot write server.ext");
        return files;
    }
    QByteArray names = "subjectAltName=DNS:localhost,IP:::1";
    // Enough addresses for a fleet of processor fakes on one port: every host of a fleet of 250 has
    // a processor of its own.
    for (int i = 1; i <= CFakeTls::kLoopbackHostsInCertificate; ++i)
        names += ",IP:127.0.0." + QByteArray::number(i);
    extensions.write(names + "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\n");
    // Closing flushes the text to disk before openssl, a separate process, reads it.
    extensions.close();

    QString error;
    // Each step needs files from earlier ones: the request needs server.key, and the signing needs
    // the request, the extension file and the first CA's pair. The chain stops at the first
    // failure, so `error` describes that command.
    const bool made = makeCa(dir, QStringLiteral("ca"), QStringLiteral("/CN=kytesxi test CA"), &error)
        && makeCa(dir, QStringLiteral("other-ca"), QStringLiteral("/CN=kytesxi other test CA"), &error)
        && runOpenssl(dir, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key"}, &error)
        && runOpenssl(dir, {"req", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-out", "server.csr"},
                      &error)
        && runOpenssl(dir,
                      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-days", "2", "-sha256", "-extfile", "server.ext", "-out", "server.pem"},
                      &error);
    if (!made) {
        files.error = error;
        return files;
    }
    // Set only once every command has succeeded; on the earlier returns the paths stay empty.
    files.valid = true;
    files.directory = dir;
    files.caCertificate = dir + QStringLiteral("/ca.pem");
    files.otherCaCertificate = dir + QStringLiteral("/other-ca.pem");
    files.serverCertificate = dir + QStringLiteral("/server.pem");
    files.serverKey = dir + QStringLiteral("/server.key");
    return files;
}

} // namespace

const CFakeTlsFiles& CFakeTls::files()
{
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    static const CFakeTlsFiles files = makeFiles();
    return files;
}
