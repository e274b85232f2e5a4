/*
 * Checks engine files and component packages against keys and hash lists compiled into the program
 * as Qt resources. Engine files pass when the signature of their hash list verifies with the
 * built-in key and the list equals a digest computed over the files. Packages pass by the RPM
 * signature of an allow-listed signer or by a built-in SHA-512 list, and engine versions by a list
 * of their own. The sha512sum and rpmkeys runs use the staging directory that verifyComponents()
 * stores, so it has to be set before them. The verify and check methods that return int give 0 for
 * success and 1 for failure.
 */
#include "securityutilitylinux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "engineimage.h"
#include "global.h"
#include "log.h"

// The resources live in a static library; they are registered by hand before first use.
static void initDownloadResources()
{
    // This function stays outside any namespace because Q_INIT_RESOURCE cannot be used inside one.
    // call_once() lets several threads arrive at the first use together.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(publisherkey); });
}

namespace {

// Large enough for the disk to stream, small enough to stay off the heap's mapped-page path.
const qint64 kHashChunk = 1 << 16;
// A genuine hash list is one line; anything longer is not read whole.
const qint64 kHashListReadLimit = 65536;

struct CMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, CMdCtxFree>;

// SHA-512 of a whole file in lower-case hex; false with the cause when it cannot be read. Only
// a plain file counts: a link in the engine folder could point the check at another file than
// the one that runs later.
bool sha512OfFile(const QString& path, QByteArray& hex, QString& failure)
{
    const QFileInfo info(path);
    // isFile() follows links, so a link to a plain file is caught only by the separate isSymLink()
    // test.
    if (info.isSymLink() || !info.isFile()) {
        failure = QStringLiteral("%1 is missing or not a plain file").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failure = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
        failure = QStringLiteral("SHA-512 is not available");
        return false;
    }
    QByteArray chunk(int(kHashChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(chunk.data(), kHashChunk);
        if (n < 0) {
            failure = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
            return false;
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), chunk.constData(), size_t(n)) != 1) {
            failure = QStringLiteral("SHA-512 of %1 failed").arg(path);
            return false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        failure = QStringLiteral("SHA-512 of %1 failed").arg(path);
        return false;
    }
    hex = QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    return true;
}

QByteArray sha512Hex(const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_sha512(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

// Text up to its first zero byte, without surrounding white space.
QByteArray trimmedText(QByteArray bytes)
{
    // The trim matters because verifyJYRUsingHash() compares byte for byte, and a text file
    // commonly ends in a newline: "ab12\n" has to become "ab12".
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    return bytes.trimmed();
}

// A resource name or engine version that may become part of a resource or file name.
bool isPlainName(const QString& name)
{
    // Between 1 and 128 characters, the first a letter or digit. A slash never matches, so a name
    // such as "../key.pem" cannot lead out of the resource root or of the folder it is joined to.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return plain.match(name).hasMatch() && name != QLatin1String("..");
}

// Permissions are set before the content is written, and a short write counts as failure.
bool writePrivateFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(content) == content.size();
}

} // namespace

const char* const CSecurityUtilityLinux::ENGINE_HASH_LIST = "jyr_linux64.hash";
const char* const CSecurityUtilityLinux::ENGINE_HASH_SIGNATURE = "jyr_linux64.compsig";
const char* const CSecurityUtilityLinux::PUBLISHER_KEY = "NEWVYK5.pem";
const char* const CSecurityUtilityLinux::COMPONENT_HASH_LIST = "qomUnsignedComponents.sha512";
const char* const CSecurityUtilityLinux::PACKAGE_SIGNERS = "packagesigners.list";

// The order is part of the result: engineListingDigest() hashes the lines in this sequence, so
// adding, dropping or moving a name changes the digest, and hash lists made for the old set no
// longer match.
QStringList CSecurityUtilityLinux::engineHashedFiles()
{
    return {QStringLiteral("gatherlogs.sh"),         QStringLiteral("x64/dyvoncfg"),
            QStringLiteral("x64/jyr_bin_x64"),       QStringLiteral("x64/jyr_service_x64"),
            QStringLiteral("x64/jyr_drop_table_x64"), QStringLiteral("x64/libdyvoncfg64.so"),
            QStringLiteral("x64/jyr_migration_x64")};
}

// An empty array stands for an unusable name, a resource that is not built in or one without
// content. Callers have to treat it as a refusal.
QByteArray CSecurityUtilityLinux::trustedResource(const QString& name) const
{
    if (!isPlainName(name))
        return QByteArray();
    initDownloadResources();
    QFile resource(QStringLiteral(":/") + name);
    if (!resource.open(QIODevice::ReadOnly))
        return QByteArray();
    return resource.readAll();
}

// ---- engine files ----

int CSecurityUtilityLinux::verifyDYVJYRFiles(const QString& engineFolder)
{
    const QString hashList = QDir(engineFolder).filePath(QLatin1String(ENGINE_HASH_LIST));
    if (!QFileInfo(hashList).isFile()) {
        KYT_LOG_ERROR(QStringLiteral("The JYR Hash file not found at stagingDirectory=[%1]. Staging will fail.")
                          .arg(engineFolder));
        return 1;
    }
    return verifyJYRUsingHash(engineFolder);
}

// As the method above, but with the sealed copy standing for one of the files. imageName must be
// spelled as in engineHashedFiles(), for example "x64/jyr_bin_x64"; for another name the image is
// not looked at and the file on disk is hashed.
int CSecurityUtilityLinux::verifyDYVJYRFiles(const QString& engineFolder, const QString& imageName,
                                             const CEngineImage& image)
{
    const QString hashList = QDir(engineFolder).filePath(QLatin1String(ENGINE_HASH_LIST));
    if (!QFileInfo(hashList).isFile()) {
        KYT_LOG_ERROR(QStringLiteral("The JYR Hash file not found at stagingDirectory=[%1]. Staging will fail.")
                          .arg(engineFolder));
        return 1;
    }
    return verifyJYRUsingHash(engineFolder, imageName, &image);
}

// Digests in two steps: a line for each file, then the SHA-512 of all lines together, so a changed
// byte in one file shows in the final digest. digestLine is set only on success; on false, failure
// tells the cause.
bool CSecurityUtilityLinux::engineListingDigest(const QString& engineFolder, QByteArray& digestLine,
                                                QString& failure, const QString& imageName,
                                                const CEngineImage* image)
{
    // The same listing that "sha512sum <files>" prints, digested as "sha512sum" of its
    // standard input would be, so hash lists made by the publisher's tools compare equal.
    QByteArray listing;
    const QDir folder(engineFolder);
    for (const QString& name : engineHashedFiles()) {
        QByteArray hex;
        if (image && name == imageName) {
            // The program that runs is this sealed copy, so the copy is what is checked.
            hex = image->sha512Hex();
            if (hex.isEmpty()) {
                failure = QStringLiteral("the sealed copy of %1 cannot be read").arg(name);
                return false;
            }
        } else if (!sha512OfFile(folder.filePath(name), hex, failure)) {
            return false;
        }
        // For "gatherlogs.sh" the line has 128 + 2 + 13 + 1 = 144 bytes. The two spaces and the
        // newline are hashed too, so the layout cannot change without breaking the match.
        listing += hex + "  " + QFile::encodeName(name) + '\n';
    }
    const QByteArray hex = sha512Hex(listing);
    if (hex.isEmpty()) {
        failure = QStringLiteral("SHA-512 is not available");
        return false;
    }
    digestLine = hex + "  -";
    return true;
}

// The steps build on each other: the built-in key vouches for the hash list, and the list for the
// files. The signature therefore comes before the comparison, as an unsigned list could be written
// to fit any files. A step that fails ends the check with 1.
int CSecurityUtilityLinux::verifyJYRUsingHash(const QString& engineFolder, const QString& imageName,
                                              const CEngineImage* image)
{
    const QDir folder(engineFolder);
    const QString hashList = folder.filePath(QLatin1String(ENGINE_HASH_LIST));
    const QString signature = folder.filePath(QLatin1String(ENGINE_HASH_SIGNATURE));

    // The key is the one built into the program, held in memory; a key file in the engine
    // folder came with the download and proves nothing.
    const QByteArray key = trustedResource(QLatin1String(PUBLISHER_KEY));
    if (key.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("The publisher's key %1 is not built into the program; the engine files at %2 "
                                     "cannot be verified")
                          .arg(QLatin1String(PUBLISHER_KEY), engineFolder));
        return 1;
    }
    if (!CGlobal::verifyHashSignature(hashList, signature, key, true)) {
        KYT_LOG_ERROR(QStringLiteral("The signature of %1 does not verify with the publisher's key").arg(hashList));
        return 1;
    }

    QByteArray computed;
    QString failure;
    if (!engineListingDigest(engineFolder, computed, failure, imageName, image)) {
        KYT_LOG_ERROR(QStringLiteral("Unable to compute the hash of the JYR files: %1").arg(failure));
        return 1;
    }
    QFile expectedFile(hashList);
    if (!expectedFile.open(QIODevice::ReadOnly)) {
        KYT_LOG_ERROR(QStringLiteral("Unable to read hash from %1").arg(hashList));
        return 1;
    }
    // The whole text must equal the computed line, the closing "  -" included; a bare digest or a
    // list with a second line does not match.
    const QByteArray expected = trimmedText(expectedFile.read(kHashListReadLimit));
    if (expected != computed) {
        KYT_LOG_ERROR(QStringLiteral("JYR hash strings did not match. Staging will fail."));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("Verification of jyr files hash has succeeded"));
    return 0;
}

// ---- component packages ----

bool CSecurityUtilityLinux::run(const QString& workDir, const QString& program, const QStringList& args,
                                QByteArray& output, int& exitCode)
{
    // True says only that the program ran to its end; the exit code is passed on unjudged, so
    // callers must look at both. Error output is added after a newline, so it cannot run into the
    // last line of the normal output.
    QByteArray error;
    if (!CGlobal::runProcessBounded(workDir, program, args, output, error, exitCode, PROGRAM_BOUND_MS)) {
        KYT_LOG_ERROR(QStringLiteral("%1 did not run to its end").arg(program));
        return false;
    }
    if (!error.isEmpty())
        output += '\n' + error;
    return true;
}

bool CSecurityUtilityLinux::checksumConfirms(const QByteArray& output, const QString& name)
{
    // Whole lines are compared: for "a.ravpak" neither "xa.ravpak: OK" nor "a.ravpak: FAILED"
    // counts.
    const QByteArray wanted = QFile::encodeName(name) + ": OK";
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray& line : lines) {
        if (line == wanted)
            return true;
    }
    return false;
}

bool CSecurityUtilityLinux::checksigConfirms(const QByteArray& output, const QString& path)
{
    // For a package without a signature rpmkeys says only "digests OK", which does not match. The
    // path must be the very string given on the command line, as rpmkeys repeats it in its output.
    const QByteArray wanted = QFile::encodeName(path) + ": digests signatures OK";
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray& line : lines) {
        if (line == wanted)
            return true;
    }
    return false;
}

// Returns bare names, not paths, which suits sha512sum running in the staging directory. QDir
// matches the patterns without regard to case here, so "*.rpm" also finds "A.RPM".
QStringList CSecurityUtilityLinux::listFiles(const QStringList& patterns) const
{
    return QDir(m_stagingDirectory)
        .entryList(patterns, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

bool CSecurityUtilityLinux::runChecksumList(const QByteArray& listBytes, bool ignoreMissing, QByteArray& output)
{
    // The list is written into a private folder of this check, never beside the packages.
    QTemporaryDir scratch;
    const QString listPath = scratch.filePath(QStringLiteral("list.sha512"));
    if (!scratch.isValid() || !writePrivateFile(listPath, listBytes)) {
        KYT_LOG_ERROR(QStringLiteral("Unable to write the hash list into a private folder"));
        return false;
    }
    // --strict turns a malformed list line into a failing exit status, where sha512sum would
    // otherwise only warn.
    QStringList args{QStringLiteral("--check"), QStringLiteral("--strict")};
    // With this option a listed file that is absent is no error, so it falls to the caller to see
    // that each file it cares about was really checked.
    if (ignoreMissing)
        args << QStringLiteral("--ignore-missing");
    args << QStringLiteral("--") << listPath;
    int exitCode = -1;
    // The staging directory is the working directory, so relative names in the list are looked up
    // there.
    if (!run(m_stagingDirectory, QStringLiteral("sha512sum"), args, output, exitCode))
        return false;
    return exitCode == 0;
}

int CSecurityUtilityLinux::verifyUnsignedComponents(const QStringList& names)
{
    const QByteArray list = trustedResource(QLatin1String(COMPONENT_HASH_LIST));
    if (list.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("No component hash list is built into the program; %1 components cannot be "
                                     "verified: %2")
                          .arg(names.size())
                          .arg(names.join(QStringLiteral("##"))));
        return 1;
    }
    QByteArray output;
    const bool allGood = runChecksumList(list, true, output);
    QStringList unverified;
    for (const QString& name : names) {
        // The exit status is not enough, as a package that is not in the list leaves it at 0. With
        // "a" and "b" staged and only "a" listed, the run succeeds but prints no line for "b",
        // which stays unverified. A failing run leaves every name unverified, even one with an OK
        // line.
        if (!allGood || !checksumConfirms(output, name))
            unverified << name;
    }
    if (!unverified.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("The verification failed. The components not verified are=[%1].")
                          .arg(unverified.join(QStringLiteral("##"))));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("The verification of the entire component list has succeeded."));
    return 0;
}

// Returns the number of keys put into the keyring at dbFolder, so here 0 means that no signer is
// available. An unusable entry is skipped and does not stop the rest.
int CSecurityUtilityLinux::importTrustedSigners(const QString& dbFolder, const QString& gpgHome)
{
    const QList<QByteArray> lines = trustedResource(QLatin1String(PACKAGE_SIGNERS)).split('\n');
    int imported = 0;
    for (const QByteArray& raw : lines) {
        // A usable entry is a fingerprint and a key's resource name with white space between them;
        // blank lines and lines with another number of fields are passed over.
        const QList<QByteArray> fields = raw.simplified().split(' ');
        if (fields.size() != 2)
            continue;
        const QByteArray fingerprint = fields.at(0).toUpper();
        const QString keyName = QString::fromUtf8(fields.at(1));
        const QByteArray key = trustedResource(keyName);
        // trustedResource() gives nothing for a name that is not plain, so this test also keeps
        // such a name from becoming a file path below.
        if (fingerprint.size() != 40 || key.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("Package signer entry for %1 is not usable").arg(keyName));
            continue;
        }
        const QString keyPath = QDir(gpgHome).filePath(keyName);
        if (!writePrivateFile(keyPath, key))
            continue;
        // The key file must hold exactly the allow-listed key: its full fingerprint is compared.
        QByteArray shown;
        int exitCode = -1;
        if (!run(gpgHome, QStringLiteral("gpg"),
                 {QStringLiteral("--homedir"), gpgHome, QStringLiteral("--batch"), QStringLiteral("--with-colons"),
                  QStringLiteral("--show-keys"), QStringLiteral("--"), keyPath},
                 shown, exitCode) ||
            exitCode != 0) {
            KYT_LOG_ERROR(QStringLiteral("The package signer key %1 cannot be read").arg(keyName));
            continue;
        }
        // In gpg's colon output an fpr record holds the fingerprint in its tenth field, index 9.
        // The first record belongs to the primary key and those of its subkeys follow, so the
        // first one is compared.
        QList<QByteArray> fingerprints;
        for (const QByteArray& line : shown.split('\n')) {
            if (line.startsWith("fpr:"))
                fingerprints << line.split(':').value(9).toUpper();
        }
        if (fingerprints.isEmpty() || fingerprints.first() != fingerprint) {
            KYT_LOG_ERROR(QStringLiteral("The package signer key %1 does not carry its listed fingerprint").arg(keyName));
            continue;
        }
        QByteArray output;
        if (!run(gpgHome, QStringLiteral("rpmkeys"),
                 {QStringLiteral("--dbpath"), dbFolder, QStringLiteral("--import"), QStringLiteral("--"), keyPath},
                 output, exitCode) ||
            exitCode != 0) {
            KYT_LOG_ERROR(QStringLiteral("The package signer key %1 could not be imported").arg(keyName));
            continue;
        }
        ++imported;
    }
    return imported;
}

int CSecurityUtilityLinux::checkSigner(const QString& packageName)
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    // A keyring of this check alone: the host's RPM database is never changed, and only the
    // allow-listed signers can make a signature good.
    const QString dbFolder = scratch.filePath(QStringLiteral("rpmdb"));
    const QString gpgHome = scratch.filePath(QStringLiteral("gnupg"));
    if (!QDir().mkpath(dbFolder) || !QDir().mkpath(gpgHome))
        return 1;
    QFile::setPermissions(gpgHome, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (importTrustedSigners(dbFolder, gpgHome) == 0) {
        KYT_LOG_ERROR(QStringLiteral("No allow-listed package signer is available; the signer of %1 cannot be verified")
                          .arg(packageName));
        return 1;
    }
    const QString path = QDir(m_stagingDirectory).filePath(packageName);
    QByteArray output;
    int exitCode = -1;
    // Exit code 0 can also come from a package with good digests but no signature, so the
    // confirming output line is required as well.
    if (!run(m_stagingDirectory, QStringLiteral("rpmkeys"),
             {QStringLiteral("--dbpath"), dbFolder, QStringLiteral("--checksig"), QStringLiteral("--"), path}, output,
             exitCode) ||
        exitCode != 0 || !checksigConfirms(output, path)) {
        KYT_LOG_ERROR(QStringLiteral("Signer could not be verified for %1").arg(packageName));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("Passed signer verification for component [%1].").arg(packageName));
    return 0;
}

// A package whose signer cannot be verified gets a second chance through the built-in checksum
// list. Of 3 packages with 1 unsigned, that 1 must be listed there with its hash, or the whole
// check fails. Having no packages at all counts as success.
int CSecurityUtilityLinux::verifySignedRPMComponents()
{
    const QStringList packages = listFiles({QStringLiteral("*.rpm")});
    QStringList left;
    for (const QString& package : packages) {
        if (checkSigner(package) != 0)
            left << package;
    }
    if (left.isEmpty())
        return 0;
    KYT_LOG_INFO(QStringLiteral("%1 components could not be verified through signature; verifying them using checksum")
                     .arg(left.size()));
    return verifyUnsignedComponents(left);
}

int CSecurityUtilityLinux::verifyComponents(const QString& stagingDirectory)
{
    // checkSigner() runs rpmkeys inside this folder and also gives it the folder as part of the
    // package's path; a relative path would then be resolved from the wrong place.
    m_stagingDirectory = QFileInfo(stagingDirectory).absoluteFilePath();
    const QStringList packages = listFiles({QStringLiteral("*.ravpak")});
    if (!packages.isEmpty() && verifyUnsignedComponents(packages) != 0) {
        KYT_LOG_ERROR(QStringLiteral("SHA512SUM verification of RAVPAKs has failed."));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("SHA512SUM verification of RAVPAKs has succeeded. Proceeding to RPM verification."));
    if (verifySignedRPMComponents() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Checksig verification of RPMs has failed."));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("Checksig verification of RPMs has succeeded."));
    return 0;
}

// ---- engine files against a per-version list ----

int CSecurityUtilityLinux::performSHA512SUMValidation(const QString& version)
{
    if (version.isEmpty() || !isPlainName(version)) {
        KYT_LOG_ERROR(QStringLiteral("The version string [%1] is not usable. verification will fail.").arg(version));
        return 1;
    }
    // The version becomes part of a resource name: "8.1" gives "jyr8.1.sha512".
    const QString listName = QStringLiteral("jyr%1.sha512").arg(version);
    const QByteArray list = trustedResource(listName);
    if (list.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("The SHA512 file=[%1] is not built into the program. verification will fail.")
                          .arg(listName));
        return 1;
    }
    QByteArray output;
    // Every listed file must be there and match; the status and each line are both read.
    bool good = runChecksumList(list, false, output);
    if (good) {
        for (const QByteArray& line : list.split('\n')) {
            const QByteArray entry = line.trimmed();
            if (entry.isEmpty())
                continue;
            // The name starts after the two spaces that follow the hash. A line without that gap
            // leaves the name empty and fails the whole list.
            const int gap = entry.indexOf("  ");
            QByteArray name = gap < 0 ? QByteArray() : entry.mid(gap + 2);
            if (name.startsWith('*'))
                name.remove(0, 1);
            if (name.isEmpty() || !checksumConfirms(output, QFile::decodeName(name))) {
                good = false;
                break;
            }
        }
    }
    if (!good) {
        KYT_LOG_ERROR(QStringLiteral("The SHA512 verification of version=[%1] has failed. JYR not verified.").arg(version));
        KYT_LOG_ERROR(QStringLiteral("The Output of the JYR verification command is [%1].")
                          .arg(QString::fromUtf8(output.left(4096))));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("The SHA512 verification of version=[%1] has succeeded.").arg(version));
    return 0;
}

int CSecurityUtilityLinux::checkDYVJYRSignature(const QStringList& versions)
{
    // One matching version is enough and the rest are not tried; an empty list gives 1. Versions
    // refused before the match still leave their errors in the log.
    for (const QString& version : versions) {
        if (performSHA512SUMValidation(version) == 0) {
            KYT_LOG_INFO(QStringLiteral("The verification of JYR Files for version=[%1] has succeeded.").arg(version));
            return 0;
        }
    }
    return 1;
}

QStringList CSecurityUtilityLinux::determineDyvjyrVersion(const QStringList& fileNames) const
{
    QStringList versions;
    for (const QString& name : fileNames) {
        if (!name.contains(QLatin1Char('_'))) {
            KYT_LOG_ERROR(QStringLiteral("The DYVJYR build filename is not correctly formatted at "
                                         "stagingDirectory=[%1]. Staging will fail.")
                              .arg(m_stagingDirectory));
            continue;
        }
        // The version is what follows "jyr" before the first underscore: "jyr80_files.zip" gives
        // "jyr80", which splits into "" and "80". A name without "jyr" there is passed over
        // without a message, and "jyr_x" yields an empty version, which
        // performSHA512SUMValidation() refuses.
        const QStringList pieces = name.section(QLatin1Char('_'), 0, 0).split(QStringLiteral("jyr"));
        if (pieces.size() >= 2)
            versions << pieces.at(1);
    }
    return versions;
}
