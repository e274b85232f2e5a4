#include "global.h"

#include <QFile>

#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "log.h"

// A signature file is text up to the marker "DYVIMAGE" followed by a zero byte; the marker and
// everything after it are signed together with the hash list. The text carries the Base64
// signature after "Signature: ", ending one character before the last "Fingerprint Length".

namespace {

const QByteArray kMarker("DYVIMAGE\0", 9);
const QByteArray kSignatureTag("Signature: ");
const QByteArray kFingerprintTag("Fingerprint Length");
const qint64 kChunk = 16384;

struct CPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CBioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CDecoderFree {
    void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, CPkeyFree>;

// The first PEM block of the requested kind, decoded into an RSA key. The two PEM forms are
// told apart by their labels; there is no fall-back from one to the other.
PkeyPtr readPublicKey(const QByteArray& pem, bool subjectPublicKeyInfo)
{
    const char* wanted = subjectPublicKeyInfo ? PEM_STRING_PUBLIC : PEM_STRING_RSA_PUBLIC;
    std::unique_ptr<BIO, CBioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1)
            return nullptr;
        const bool match = qstrcmp(name, wanted) == 0;
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (!match) {
            OPENSSL_free(der);
            continue;
        }
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<OSSL_DECODER_CTX, CDecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
            &raw, "DER", subjectPublicKeyInfo ? "SubjectPublicKeyInfo" : "type-specific", "RSA",
            OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
        const unsigned char* cursor = der;
        size_t left = static_cast<size_t>(length);
        const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &cursor, &left) == 1;
        OPENSSL_free(der);
        PkeyPtr key(raw);
        if (!decoded || !key || !EVP_PKEY_is_a(key.get(), "RSA"))
            return nullptr;
        return key;
    }
}

// Reads a whole file that must not exceed the size limit. A file that grows while it is read
// is refused as well. It is read in chunks, so a small file costs small memory rather than a
// buffer of the limit's size.
bool readBoundedFile(QFile& file, QByteArray& content)
{
    content.clear();
    if (file.size() > CGlobal::SIGNATURE_FILE_SIZE_LIMIT)
        return false;
    char chunk[kChunk];
    for (;;) {
        const qint64 n = file.read(chunk, kChunk);
        if (n <= 0)
            return n == 0;
        if (content.size() + n > CGlobal::SIGNATURE_FILE_SIZE_LIMIT)
            return false;
        content.append(chunk, static_cast<int>(n));
    }
}

bool verify(const QString& fileToVerify, const QString& signatureFile, const QByteArray& publicKeyPem,
            bool subjectPublicKeyInfo)
{
    const PkeyPtr key = readPublicKey(publicKeyPem, subjectPublicKeyInfo);
    if (!key) {
        KYT_LOG_ERROR(QStringLiteral("Unable to read an RSA public key in the %1 form")
                          .arg(subjectPublicKeyInfo ? QStringLiteral("SubjectPublicKeyInfo") : QStringLiteral("PKCS#1")));
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, CMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        KYT_LOG_ERROR(QStringLiteral("Unable to initialize EVP context"));
        return false;
    }
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1) {
        KYT_LOG_ERROR(QStringLiteral("Verify init mdctx failed"));
        return false;
    }

    QFile signature(signatureFile);
    if (!signature.open(QIODevice::ReadOnly)) {
        KYT_LOG_ERROR(QStringLiteral("Error opening the hash signature file at %1").arg(signatureFile));
        return false;
    }
    QByteArray content;
    if (!readBoundedFile(signature, content)) {
        KYT_LOG_ERROR(QStringLiteral("The hash signature file %1 could not be read or is larger than %2 bytes")
                          .arg(signatureFile).arg(CGlobal::SIGNATURE_FILE_SIZE_LIMIT));
        return false;
    }
    // The whole file is in memory, so the marker is found wherever it lies.
    const int markerAt = content.indexOf(kMarker);
    const QByteArray textPart = markerAt < 0 ? content : content.left(markerAt);
    const QByteArray signedPart = markerAt < 0 ? QByteArray() : content.mid(markerAt);
    if (EVP_DigestVerifyUpdate(ctx.get(), signedPart.constData(), static_cast<size_t>(signedPart.size())) != 1) {
        KYT_LOG_ERROR(QStringLiteral("Failed to hash the data"));
        return false;
    }

    // Nothing beyond the limit may follow the signed bytes: a list that is longer than any
    // genuine one is refused rather than partly trusted.
    QFile data(fileToVerify);
    if (!data.open(QIODevice::ReadOnly)) {
        KYT_LOG_ERROR(QStringLiteral("Error in opening %1").arg(fileToVerify));
        return false;
    }
    if (data.size() > CGlobal::SIGNATURE_FILE_SIZE_LIMIT) {
        KYT_LOG_ERROR(QStringLiteral("The file %1 is larger than %2 bytes and is refused")
                          .arg(fileToVerify).arg(CGlobal::SIGNATURE_FILE_SIZE_LIMIT));
        return false;
    }
    QByteArray chunk(static_cast<int>(kChunk), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 n = data.read(chunk.data(), kChunk);
        if (n < 0) {
            KYT_LOG_ERROR(QStringLiteral("Error in reading %1: %2").arg(fileToVerify, data.errorString()));
            return false;
        }
        if (n == 0)
            break;
        total += n;
        if (total > CGlobal::SIGNATURE_FILE_SIZE_LIMIT) {
            KYT_LOG_ERROR(QStringLiteral("The file %1 is larger than %2 bytes and is refused")
                              .arg(fileToVerify).arg(CGlobal::SIGNATURE_FILE_SIZE_LIMIT));
            return false;
        }
        if (EVP_DigestVerifyUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(n)) != 1) {
            KYT_LOG_ERROR(QStringLiteral("Failed to hash the data"));
            return false;
        }
    }

    QByteArray encoded;
    const int tagAt = textPart.indexOf(kSignatureTag);
    const int fingerprintAt = textPart.lastIndexOf(kFingerprintTag);
    if (tagAt >= 0 && fingerprintAt >= 0) {
        const int from = tagAt + kSignatureTag.size();
        const int to = fingerprintAt - 1;
        if (to > from)
            encoded = textPart.mid(from, to - from);
    }
    const QByteArray signatureBytes = QByteArray::fromBase64(encoded);
    if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signatureBytes.constData()),
                              static_cast<size_t>(signatureBytes.size())) != 1) {
        KYT_LOG_ERROR(QStringLiteral("EVP_DigestVerifyFinal failure"));
        return false;
    }
    return true;
}

} // namespace

bool CGlobal::verifyHashSignature(const QString& fileToVerify, const QString& signatureFile,
                                  const QByteArray& publicKeyPem, bool subjectPublicKeyInfo)
{
    KYT_LOG_INFO(QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                     .arg(fileToVerify, signatureFile));
    const bool valid = verify(fileToVerify, signatureFile, publicKeyPem, subjectPublicKeyInfo);
    // Leave no failure of this check in the thread's queue for the next TLS or cipher call.
    ERR_clear_error();
    return valid;
}
