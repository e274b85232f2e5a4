/*
 * Makes, with the openssl and sha512sum programs, a signing key and an engine folder whose hash
 * list carries a signature by that key. The key object holds a public PEM that came from openssl
 * and signs through scratch files in its temporary folder, so create() or load() has to succeed
 * before signatureFile(). The engine files must exist before writeSignedHashList() runs, because
 * sha512sum reads them from disk. Failures come back as false or an empty array.
 */
#include "fakesignedhashlist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>

namespace {

// Milliseconds allowed for one run of openssl or sha512sum; a run that takes longer counts as
// failed.
const int kOpensslBoundMs = 60000;

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// An unreadable file and an empty one both give an empty array, which create() takes as failure.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool CTestSigningKey::openssl(const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    // The wait also returns false when the program could not be started, so a missing openssl ends
    // here too.
    if (!process.waitForFinished(kOpensslBoundMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

bool CTestSigningKey::create()
{
    if (!m_dir.isValid())
        return false;
    const QString publicPath = m_dir.filePath(QStringLiteral("public.pem"));
    // The second command derives the public half from the file the first one writes, so the order
    // matters.
    if (!openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                  QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                  privateKeyPath()}) ||
        !openssl({QStringLiteral("pkey"), QStringLiteral("-in"), privateKeyPath(), QStringLiteral("-pubout"),
                  QStringLiteral("-out"), publicPath}))
        return false;
    m_publicPem = readFile(publicPath);
    return !m_publicPem.isEmpty();
}

bool CTestSigningKey::load(const QString& privateKeyPath)
{
    QByteArray publicPem;
    if (!m_dir.isValid() || !QFileInfo(privateKeyPath).isFile()
        || !openssl({QStringLiteral("pkey"), QStringLiteral("-in"), privateKeyPath, QStringLiteral("-pubout")}, &publicPem)
        || publicPem.isEmpty())
        return false;
    // The members change only after openssl has derived the public half, so a failed load leaves
    // the earlier key in place.
    m_loadedKeyPath = privateKeyPath;
    m_publicPem = publicPem;
    return true;
}

QByteArray CTestSigningKey::signatureFile(const QByteArray& hashList) const
{
    // The explicit length 9 keeps the zero byte after the eight letters; without it the array
    // would end at that byte.
    const QByteArray trailer = QByteArray("DYVIMAGE\0", 9) + QByteArray("signed image trailer\n");
    const QString message = m_dir.filePath(QStringLiteral("message.bin"));
    const QString signature = m_dir.filePath(QStringLiteral("signature.bin"));
    // The trailer comes first in the signed message although it stands last in the signature file.
    if (!writeFile(message, trailer + hashList) ||
        !openssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"), privateKeyPath(),
                  QStringLiteral("-out"), signature, message}))
        return QByteArray();
    // A 2048-bit RSA signature has 256 bytes, hence 344 Base64 characters: five lines of 64 and
    // one of 24.
    const QByteArray base64 = readFile(signature).toBase64();
    QByteArray wrapped;
    for (int i = 0; i < base64.size(); i += 64)
        wrapped += base64.mid(i, 64) + '\n';
    return "Version: 1\nSignature: " + wrapped + "Fingerprint Length: 64\n" + trailer;
}

bool writeEngineFiles(const QString& engineFolder)
{
    const QDir folder(engineFolder);
    for (const QString& name : CSecurityUtilityLinux::engineHashedFiles()) {
        const QString path = folder.filePath(name);
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        // The name in the second line keeps the contents distinct even where names of equal length
        // get the same filler. A name of 10 characters is followed by 4096 + 130 = 4226 times 'K'.
        QByteArray content = "#!/bin/sh\n# engine program " + name.toUtf8() + "\n";
        content += QByteArray(4096 + name.size() * 13, char('A' + name.size() % 26));
        if (!writeFile(path, content))
            return false;
    }
    return true;
}

bool writeSignedHashList(const QString& engineFolder, const CTestSigningKey& key, QString* why)
{
    // The listing comes from the sha512sum program itself, not from the code under test.
    QProcess sha;
    // The names are passed relative to the engine folder, so the listing shows them without the
    // folder's own path.
    sha.setWorkingDirectory(engineFolder);
    sha.start(QStringLiteral("sha512sum"), CSecurityUtilityLinux::engineHashedFiles());
    if (!sha.waitForFinished(kOpensslBoundMs) || sha.exitStatus() != QProcess::NormalExit || sha.exitCode() != 0) {
        if (why)
            *why = QStringLiteral("sha512sum failed: %1").arg(QString::fromUtf8(sha.readAllStandardError()));
        return false;
    }
    const QByteArray listing = sha.readAllStandardOutput();
    // The two spaces and the dash are what sha512sum prints when it digests standard input.
    const QByteArray hashList = QCryptographicHash::hash(listing, QCryptographicHash::Sha512).toHex() + "  -\n";
    const QByteArray signature = key.signatureFile(hashList);
    const QDir folder(engineFolder);
    // Signing comes before both writes, so a failed signature leaves no new list behind.
    if (signature.isEmpty() ||
        !writeFile(folder.filePath(QLatin1String(CSecurityUtilityLinux::ENGINE_HASH_LIST)), hashList) ||
        !writeFile(folder.filePath(QLatin1String(CSecurityUtilityLinux::ENGINE_HASH_SIGNATURE)), signature)) {
        if (why)
            *why = QStringLiteral("the signed hash list could not be written");
        return false;
    }
    return true;
}
