#include "global.h"

#include <QFile>

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "aescipher.h"
#include "log.h"

// The credential scheme is fixed by the rows already stored and by the front end: AES-128-CBC
// with a zero IV and no cipher padding over a layout of whole blocks. The leading block holds
// sixteen bytes of the pad value p, then come the text and p trailing bytes of value p, where
// p = 16 - (n mod 16), or 0 when n is a multiple of 16 (an empty text included). The cipher
// text is written as lowercase hexadecimal.

// The service's long-standing default key; $KYTESXI_KEY_FILE replaces it on installations
// that keep their own. The service and its front end must agree on it.
const QString CGlobal::g_dyvkytESXIEncryptionKey = QStringLiteral("6b79747833737869c3a5f1d04e7b2c98");

namespace {

const int kBlock = 16;
const int kKeyChars = 32;

// A key file is tiny; anything bigger is not one.
const qint64 kKeyFileLimit = 4096;

class CKeyBytes
{
public:
    CKeyBytes() { std::fill(m_bytes, m_bytes + kBlock, 0); }
    ~CKeyBytes() { OPENSSL_cleanse(m_bytes, sizeof(m_bytes)); }
    unsigned char* data() { return m_bytes; }
    const unsigned char* data() const { return m_bytes; }

private:
    Q_DISABLE_COPY(CKeyBytes)
    unsigned char m_bytes[kBlock];
};

// Clears a buffer that held plain text or key material before it is released.
struct CCleansedBuffer {
    QByteArray bytes;
    ~CCleansedBuffer()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
};

bool isHexKey(const QByteArray& text)
{
    if (text.size() != kKeyChars)
        return false;
    for (char c : text) {
        if (CGlobal::hexDigitValue(c) < 0)
            return false;
    }
    return true;
}

// The key text of the file named by $KYTESXI_KEY_FILE; false with the cause in `failure` when
// the file cannot be read or holds no key.
bool readKeyFile(const QString& path, QByteArray& keyText, QString& failure)
{
    CCleansedBuffer content;
    QString cause;
    // Read without blocking: a FIFO named here would otherwise hold every decryption (and the
    // start-up) for good.
    if (!CGlobal::readRegularFile(path, kKeyFileLimit, content.bytes, cause)) {
        failure = QStringLiteral("Cannot read the encryption key file %1: %2").arg(path, cause);
        return false;
    }
    const QByteArray trimmed = content.bytes.trimmed();
    if (!isHexKey(trimmed)) {
        failure = QStringLiteral("The encryption key file %1 does not hold a key of 32 hexadecimal characters").arg(path);
        return false;
    }
    keyText = trimmed;
    return true;
}

// The key text of an empty key argument: the content of $KYTESXI_KEY_FILE when that is set,
// otherwise the built-in value. A set but unusable key file is an error, never a silent
// fall-back, since another key would make every stored credential unreadable.
bool defaultKeyText(QByteArray& keyText)
{
    const QByteArray keyFile = qgetenv("KYTESXI_KEY_FILE");
    if (keyFile.isEmpty()) {
        keyText = CGlobal::g_dyvkytESXIEncryptionKey.toLatin1();
        return true;
    }
    QString failure;
    if (!readKeyFile(QFile::decodeName(keyFile), keyText, failure)) {
        KYT_LOG_ERROR(failure);
        return false;
    }
    return true;
}

// Turns a key text into 16 key bytes: the first 32 characters, two per byte, high half first.
// A character that is not a hexadecimal digit counts as 0, as it always has.
bool keyBytes(const QString& key, CKeyBytes& bytes)
{
    CCleansedBuffer text;
    if (key.isEmpty()) {
        if (!defaultKeyText(text.bytes))
            return false;
    } else {
        text.bytes = key.toLatin1();
    }
    if (text.bytes.size() < kKeyChars) {
        KYT_LOG_ERROR(QStringLiteral("The encryption key has fewer than 32 characters"));
        return false;
    }
    for (int i = 0; i < kBlock; ++i) {
        const int high = CGlobal::hexDigitValue(text.bytes.at(2 * i));
        const int low = CGlobal::hexDigitValue(text.bytes.at(2 * i + 1));
        bytes.data()[i] = static_cast<unsigned char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
    }
    return true;
}

// One pass of AES-128-CBC with the zero IV over whole blocks.
bool aesCbc(bool encrypting, const CKeyBytes& key, const QByteArray& input, QByteArray& output)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const unsigned char iv[kBlock] = {0};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypting ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    output.resize(input.size() + kBlock);
    int updated = 0;
    int finished = 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(ctx.get(), out, &updated, reinterpret_cast<const unsigned char*>(input.constData()),
                         input.size()) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + updated, &finished) != 1)
        return false;
    output.resize(updated + finished);
    return true;
}

} // namespace

bool CGlobal::checkKeyFile(QString& failure)
{
    const QByteArray keyFile = qgetenv("KYTESXI_KEY_FILE");
    if (keyFile.isEmpty())
        return true;
    CCleansedBuffer keyText;
    QString cause;
    if (readKeyFile(QFile::decodeName(keyFile), keyText.bytes, cause))
        return true;
    failure = QStringLiteral("KYTESXI_KEY_FILE: %1").arg(cause);
    return false;
}

bool CGlobal::encrypt(const QString& plainText, QString& cipherText, const QString& key)
{
    const std::unique_ptr<CAescipher> cipher(new CAescipher);
    // UTF-8 both ways, so any text survives the round trip; ASCII is unchanged by it.
    CCleansedBuffer text;
    text.bytes = plainText.toUtf8();
    const int n = text.bytes.size();
    const int p = (n % kBlock == 0) ? 0 : kBlock - n % kBlock;

    CKeyBytes keyData;
    if (!keyBytes(key, keyData)) {
        KYT_LOG_ERROR(QStringLiteral("Data encryption failed: no usable key"));
        return true;
    }

    CCleansedBuffer layout;
    layout.bytes.reserve(kBlock + n + p);
    layout.bytes.append(kBlock, static_cast<char>(p));
    layout.bytes.append(text.bytes);
    layout.bytes.append(p, static_cast<char>(p));

    QByteArray encrypted;
    if (!aesCbc(true, keyData, layout.bytes, encrypted)) {
        KYT_LOG_ERROR(QStringLiteral("Data encryption failed in the cipher"));
        return true;
    }
    KYT_LOG_INFO(QStringLiteral("Data encryption success return buffer size is %1").arg(encrypted.size()));
    cipherText = QString::fromLatin1(encrypted.toHex());
    return false;
}

bool CGlobal::decrypt(const QString& cipherText, QString& plainText, const QString& key)
{
    const std::unique_ptr<CAescipher> cipher(new CAescipher);
    const QByteArray hex = cipherText.toLatin1();
    const int k = hex.size() / 2;
    if (k % kBlock != 0) {
        KYT_LOG_INFO(QStringLiteral("Data decryption failed"));
        return true;
    }
    // A trailing odd character has never been part of any byte; every other one must be a digit.
    QByteArray encrypted(k, Qt::Uninitialized);
    for (int i = 0; i < k; ++i) {
        const int high = CGlobal::hexDigitValue(hex.at(2 * i));
        const int low = CGlobal::hexDigitValue(hex.at(2 * i + 1));
        if (high < 0 || low < 0) {
            KYT_LOG_ERROR(QStringLiteral("Data decryption failed: the cipher text is not hexadecimal"));
            return true;
        }
        encrypted[i] = static_cast<char>((high << 4) | low);
    }
    if (k == 0) {
        KYT_LOG_INFO(QStringLiteral("Data decryption success but return buffer is empty"));
        return true;
    }

    CKeyBytes keyData;
    if (!keyBytes(key, keyData)) {
        KYT_LOG_ERROR(QStringLiteral("Data decryption failed: no usable key"));
        return true;
    }
    CCleansedBuffer layout;
    if (!aesCbc(false, keyData, encrypted, layout.bytes)) {
        KYT_LOG_ERROR(QStringLiteral("Data decryption failed in the cipher"));
        return true;
    }

    // The leading block names the pad; it and the trailing pad must agree with the layout.
    // A wrong key or a damaged text fails here instead of yielding a garbage credential, and
    // a text that ends in a byte of value 1 to 16 keeps that byte.
    const char* data = layout.bytes.constData();
    const int p = static_cast<unsigned char>(data[0]);
    bool consistent = p < kBlock && (p == 0 || k - kBlock >= kBlock);
    for (int i = 1; consistent && i < kBlock; ++i)
        consistent = data[i] == data[0];
    for (int i = k - p; consistent && i < k; ++i)
        consistent = static_cast<unsigned char>(data[i]) == p;
    if (!consistent) {
        KYT_LOG_ERROR(QStringLiteral("Data decryption failed: wrong key or damaged cipher text"));
        return true;
    }

    const int n = k - kBlock - p;
    if (n < 1) {
        KYT_LOG_INFO(QStringLiteral("Data decryption success but return buffer is empty"));
        return true;
    }
    QByteArray text = layout.bytes.mid(kBlock, n);
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    plainText = QString::fromUtf8(text);
    OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
    return false;
}

bool CGlobal::generate16ByteKey(QString& key)
{
    const std::unique_ptr<CAescipher> cipher(new CAescipher);
    CKeyBytes bytes;
    if (RAND_bytes(bytes.data(), kBlock) != 1) {
        KYT_LOG_ERROR(QStringLiteral("Failed to generate a random key to encrypt the input file"));
        return true;
    }
    key = QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), kBlock).toHex());
    return false;
}

int CGlobal::hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
