#ifndef KYTESXI_FAKESIGNEDHASHLIST_H
#define KYTESXI_FAKESIGNEDHASHLIST_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "securityutilitylinux.h"

// A publisher key pair made at test time with the openssl command; nothing is committed.
class CTestSigningKey
{
public:
    // Makes the pair (RSA 2048); false when openssl failed.
    [[nodiscard]] bool create();
    // Takes an existing private key (PEM) instead, such as the demo build's key made at build
    // time; false when openssl cannot derive its public half.
    [[nodiscard]] bool load(const QString& privateKeyPath);
    bool isValid() const { return !m_publicPem.isEmpty(); }
    QByteArray publicKeyPem() const { return m_publicPem; }
    QString privateKeyPath() const
    {
        return m_loadedKeyPath.isEmpty() ? m_dir.filePath(QStringLiteral("private.pem")) : m_loadedKeyPath;
    }

    // A signature file over `hashList` in the publisher's format: a text part with the Base64
    // signature, then the signed trailer from the "DYVIMAGE" marker on.
    QByteArray signatureFile(const QByteArray& hashList) const;

    static bool openssl(const QStringList& arguments, QByteArray* output = nullptr);

private:
    QTemporaryDir m_dir;
    QByteArray m_publicPem;
    QString m_loadedKeyPath; // set by load(): the key stays where its owner keeps it
};

// Writes the engine folder's signed hash list the way the publisher's tools make it: the
// listing that "sha512sum" prints for the covered files, digested again, signed with `key`.
// `why` tells what failed.
[[nodiscard]] bool writeSignedHashList(const QString& engineFolder, const CTestSigningKey& key,
                                       QString* why = nullptr);

// Creates every engine file that the hash list covers under `engineFolder`, each with its own
// content; false when one could not be written.
[[nodiscard]] bool writeEngineFiles(const QString& engineFolder);

// The verification component trusting only what a test gives it: the publisher key, hash
// lists and signer keys by resource name. Test builds only; the service has no such seam.
class CTestKeySecurityUtility : public CSecurityUtilityLinux
{
public:
    CTestKeySecurityUtility() = default;
    explicit CTestKeySecurityUtility(const QByteArray& publisherKeyPem)
    {
        setResource(QLatin1String(PUBLISHER_KEY), publisherKeyPem);
    }
    void setResource(const QString& name, const QByteArray& content) { m_resources.insert(name, content); }

protected:
    QByteArray trustedResource(const QString& name) const override { return m_resources.value(name); }

private:
    QHash<QString, QByteArray> m_resources;
};

#endif
