// The signed-hash-list reader decides whether a downloaded update engine may run. Any pair of
// hash list and signature file must give a clear yes or no; a yes only for a list signed by the
// trusted key that matches the engine files.
//
// Input: the hash list, the separator line "\n=====\n", then the signature file. Where the
// signature file holds "@SIGNATURE@", the target puts there the true signature (Base64) of the
// marker onward together with the list, made with a key of this process: so the fuzzer also
// reaches the reading of a list whose signature holds. The key is made at start-up; nothing
// secret is in the repository.
#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "fuzzsetup.h"
#include "securityutilitylinux.h"

namespace {

EVP_PKEY* g_key = nullptr;
QByteArray g_publicPem;

const QByteArray kPlaceholder("@SIGNATURE@");
const QByteArray kMarker("DYVIMAGE\0", 9);

// The engine folder's files, with contents that never change, so a seed can carry their digest.
QString engineFolder()
{
    return fuzzWorkFolder() + QStringLiteral("/engine");
}

class CFuzzSecurityUtility : public CSecurityUtilityLinux
{
protected:
    QByteArray trustedResource(const QString& name) const override
    {
        return name == QLatin1String(PUBLISHER_KEY) ? g_publicPem : CSecurityUtilityLinux::trustedResource(name);
    }
};

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

QByteArray sign(const QByteArray& data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, g_key) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) != 1)
        fail("cannot size a signature");
    QByteArray signature(int(length), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) != 1)
        fail("cannot sign");
    signature.truncate(int(length));
    return signature;
}

} // namespace

void fuzzTargetSetUp()
{
    g_key = EVP_RSA_gen(2048);
    if (!g_key)
        fail("cannot make an RSA key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), g_key) != 1)
        fail("cannot write the public key");
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    g_publicPem = QByteArray(pem, int(length));

    const QDir folder(engineFolder());
    if (!QDir().mkpath(folder.filePath(QStringLiteral("x64"))))
        fail("cannot make the engine folder");
    for (const QString& name : CSecurityUtilityLinux::engineHashedFiles())
        fuzzWriteFile(folder.filePath(name), name.toUtf8() + '\n');
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzzParts(data, size, 2);
    const QByteArray& list = parts.at(0);
    QByteArray signature = parts.at(1);
    const int placeholder = signature.indexOf(kPlaceholder);
    const int marker = signature.indexOf(kMarker);
    const bool genuine = placeholder >= 0 && (marker < 0 || placeholder < marker);
    if (genuine) {
        const QByteArray signedPart = marker < 0 ? QByteArray() : signature.mid(marker);
        signature.replace(placeholder, kPlaceholder.size(), sign(signedPart + list).toBase64());
    }

    const QDir folder(engineFolder());
    fuzzWriteFile(folder.filePath(QLatin1String(CSecurityUtilityLinux::ENGINE_HASH_LIST)), list);
    fuzzWriteFile(folder.filePath(QLatin1String(CSecurityUtilityLinux::ENGINE_HASH_SIGNATURE)), signature);

    CFuzzSecurityUtility utility;
    const int verdict = utility.verifyDYVJYRFiles(engineFolder());
    if (verdict != 0 && verdict != 1)
        fail("the engine check answered neither 0 nor 1");
    if (verdict == 0) {
        // A yes needs the list to be exactly the digest line of the engine files.
        QByteArray expected;
        QString failure;
        if (!CSecurityUtilityLinux::engineListingDigest(engineFolder(), expected, failure))
            fail("the engine files passed but their digest cannot be made");
        // The list's text ends at its first zero byte, as the reader takes it.
        const int end = list.indexOf('\0');
        if ((end < 0 ? list : list.left(end)).trimmed() != expected)
            fail("the engine files passed with a list that is not their digest");
    }
    return 0;
}
