#ifndef KYTESXI_SECURITYUTILITYLINUX_H
#define KYTESXI_SECURITYUTILITYLINUX_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "securityutility.h"

// Verification of downloaded code on Linux. No thread of its own: every operation runs on the
// caller's thread, never changes the process's working directory and writes no file outside a
// private temporary folder of its own. Programs (sha512sum, gpg, rpmkeys) run without a shell.
//
// Trust comes only from material built into the program (trustedResource): the publisher's key
// that signs the engine's hash lists, and any hash lists and package-signing keys shipped with
// it. Nothing found beside the files under check (a key file, a hash list, a key archive) is
// ever used. Tests reach their own key through a subclass of their own that overrides
// trustedResource; a production build contains no such subclass, and no setting, file or
// environment variable changes what is trusted.
class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    // The engine folder's signed hash list and its detached signature.
    static const char* const ENGINE_HASH_LIST;      // "jyr_linux64.hash"
    static const char* const ENGINE_HASH_SIGNATURE; // "jyr_linux64.compsig"
    // The publisher's RSA public key (SubjectPublicKeyInfo PEM) among the embedded resources.
    static const char* const PUBLISHER_KEY;         // "NEWVYK5.pem"
    // Embedded hash list of the component packages, in "sha512sum -c" format.
    static const char* const COMPONENT_HASH_LIST;   // "qomUnsignedComponents.sha512"
    // Embedded allow-list of package signers: one line per key, "<full fingerprint> <resource
    // name of its armoured public key>".
    static const char* const PACKAGE_SIGNERS;       // "packagesigners.list"
    // Bound of each program run.
    static constexpr int PROGRAM_BOUND_MS = 10 * 60 * 1000;

    CSecurityUtilityLinux() = default;
    ~CSecurityUtilityLinux() override = default;

    // The engine files that the signed hash list covers, relative to the engine folder, in the
    // order of its listing. The engine's other files (its launcher "jyrlaunch", the REST tool
    // under x64/rest, the audit library) are not covered by the publisher's signing format: a
    // caller that runs anything else runs unverified code.
    static QStringList engineHashedFiles();

    // 0 when the folder's hash list carries a valid signature by the publisher's key and
    // equals the SHA-512 of the listing "<hex>  <name>\n" of engineHashedFiles(); 1 otherwise.
    [[nodiscard]] int verifyDYVJYRFiles(const QString& engineFolder) override;
    [[nodiscard]] int verifyDYVJYRFiles(const QString& engineFolder, const QString& imageName,
                                        const CEngineImage& image) override;
    [[nodiscard]] int verifyJYRUsingHash(const QString& engineFolder, const QString& imageName = QString(),
                                         const CEngineImage* image = nullptr);
    // The digest line that a genuine hash list holds for the folder ("<128 hex>  -"), with the
    // file `imageName` read from `image` when one is given; false with the cause when an engine
    // file cannot be read.
    [[nodiscard]] static bool engineListingDigest(const QString& engineFolder, QByteArray& digestLine,
                                                  QString& failure, const QString& imageName = QString(),
                                                  const CEngineImage* image = nullptr);

    // 0 when every "*.ravpak" of the folder is confirmed by the embedded component hash list
    // and every "*.rpm" by its signature from an allow-listed signer or by that list.
    [[nodiscard]] int verifyComponents(const QString& stagingDirectory) override;
    void setStagingDirectory(const QString& folder) { m_stagingDirectory = folder; }
    // Names of files in the staging directory; 0 when each is confirmed by the embedded list.
    [[nodiscard]] int verifyUnsignedComponents(const QStringList& names);
    [[nodiscard]] int verifySignedRPMComponents();
    // 0 when the RPM package (a name in the staging directory) carries a valid signature by
    // one of the allow-listed signers.
    [[nodiscard]] int checkSigner(const QString& packageName);
    // 0 as soon as the staging directory's engine files match the embedded hash list of one of
    // the versions ("jyr<version>.sha512"); 1 when none does or the list is empty.
    [[nodiscard]] int checkDYVJYRSignature(const QStringList& versions);
    [[nodiscard]] int performSHA512SUMValidation(const QString& version);
    // Engine versions read from build file names such as "dyvjyr7.6.0_x64" (7.6.0).
    QStringList determineDyvjyrVersion(const QStringList& fileNames) const;

    // Whether "sha512sum -c" output confirms `name`: one line that is exactly "<name>: OK".
    static bool checksumConfirms(const QByteArray& output, const QString& name);
    // Whether "rpmkeys --checksig" output for `path` reports good digests and signatures: one
    // line that is exactly "<path>: digests signatures OK".
    static bool checksigConfirms(const QByteArray& output, const QString& path);

protected:
    // Trusted material built into the program, by resource name; empty when there is none.
    virtual QByteArray trustedResource(const QString& name) const;

private:
    // Runs `program` with `args` in `workDir` (no shell); false when it did not start or end.
    [[nodiscard]] static bool run(const QString& workDir, const QString& program, const QStringList& args,
                                  QByteArray& output, int& exitCode);
    // "sha512sum -c" of the trusted list `listBytes` in the staging directory; the output and
    // whether it ended with status 0.
    [[nodiscard]] bool runChecksumList(const QByteArray& listBytes, bool ignoreMissing, QByteArray& output);
    // Imports the allow-listed signers' keys into a private keyring in `dbFolder`; the number
    // imported.
    int importTrustedSigners(const QString& dbFolder, const QString& gpgHome);
    QStringList listFiles(const QStringList& patterns) const;

    QString m_stagingDirectory;
};

#endif
