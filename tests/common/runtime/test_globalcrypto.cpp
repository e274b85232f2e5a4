#include <functional>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "aescipher.h"
#include "global.h"
#include "common/logcapture.h"

namespace {

const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kOtherKey = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");

// The layout the service must produce, built independently: a leading block of the pad value,
// the text, and the pad; the pad is 0 when the text fills whole blocks.
QByteArray expectedLayout(const QByteArray& text)
{
    const int p = text.size() % 16 == 0 ? 0 : 16 - text.size() % 16;
    return QByteArray(16, static_cast<char>(p)) + text + QByteArray(p, static_cast<char>(p));
}

// Encrypts with the openssl command, the reference the stored rows and the front end share.
bool opensslEncrypt(const QByteArray& layout, const QString& key, QByteArray& cipher)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-K"), key,
                   QStringLiteral("-iv"), QString(32, QLatin1Char('0')), QStringLiteral("-nopad")});
    if (!openssl.waitForStarted(30000))
        return false;
    openssl.write(layout);
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return false;
    cipher = openssl.readAllStandardOutput();
    return true;
}

TEST(GlobalCryptoTest, EncryptionMatchesOpensslForEveryPadLength)
{
    const struct {
        int length;
        int hexChars;
    } cases[] = {{0, 32}, {5, 64}, {15, 64}, {16, 64}, {17, 96}, {32, 96}};
    const QByteArray alphabet("abcdefghijklmnopqrstuvwxyz0123456789ABCDEF");
    for (const auto& c : cases) {
        const QByteArray text = alphabet.left(c.length);
        QByteArray reference;
        ASSERT_TRUE(opensslEncrypt(expectedLayout(text), kKey, reference)) << "openssl enc failed";

        QString cipher;
        EXPECT_FALSE(CGlobal::encrypt(QString::fromLatin1(text), cipher, kKey)) << c.length;
        EXPECT_EQ(cipher.size(), c.hexChars) << c.length;
        EXPECT_EQ(cipher, QString::fromLatin1(reference.toHex())) << c.length;

        // And openssl's cipher text decrypts back, in upper case as well.
        QString plain = QStringLiteral("untouched");
        const bool failed = CGlobal::decrypt(QString::fromLatin1(reference.toHex().toUpper()), plain, kKey);
        if (c.length == 0) {
            EXPECT_TRUE(failed) << "an empty text has no return buffer";
            EXPECT_EQ(plain, QStringLiteral("untouched"));
        } else {
            EXPECT_FALSE(failed) << c.length;
            EXPECT_EQ(plain, QString::fromLatin1(text)) << c.length;
        }
    }
}

TEST(GlobalCryptoTest, RoundTripsKeepEveryText)
{
    const QString texts[] = {
        QStringLiteral("admin"),
        QString::fromUtf8("P\xc3\xa4sswort-\xe2\x82\xac-\xe5\xaf\x86\xe7\xa0\x81"),
        // Sixteen bytes ending in a byte that looks like a pad value: kept whole.
        QStringLiteral("fifteen-chars!!") + QChar(1),
        QStringLiteral("exactly-16-chars") + QStringLiteral("exactly-16-chars"),
        QStringLiteral("p@ss:w/rd with spaces "),
    };
    for (const QString& text : texts) {
        QString cipher;
        ASSERT_FALSE(CGlobal::encrypt(text, cipher, kKey));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]+$")).match(cipher).hasMatch()) << cipher.toStdString();
        QString again;
        ASSERT_FALSE(CGlobal::encrypt(text, again, kKey));
        EXPECT_EQ(cipher, again) << "the scheme has no random element";
        QString plain;
        EXPECT_FALSE(CGlobal::decrypt(cipher, plain, kKey));
        EXPECT_EQ(plain, text);
    }
}

TEST(GlobalCryptoTest, WrongKeyIsRefused)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    const QString texts[] = {QStringLiteral("a"), QStringLiteral("vcenter-password"),
                             QStringLiteral("a longer credential text of 40 chars...")};
    for (const QString& text : texts) {
        QString cipher;
        ASSERT_FALSE(CGlobal::encrypt(text, cipher, kKey));
        QString plain = QStringLiteral("untouched");
        EXPECT_TRUE(CGlobal::decrypt(cipher, plain, kOtherKey)) << text.toStdString();
        EXPECT_EQ(plain, QStringLiteral("untouched"));
    }
    EXPECT_TRUE(log.text().contains(QStringLiteral("wrong key or damaged cipher text")));
}

TEST(GlobalCryptoTest, MalformedCipherTextsFail)
{
    QString valid;
    ASSERT_FALSE(CGlobal::encrypt(QStringLiteral("hello"), valid, kKey));
    ASSERT_EQ(valid.size(), 64);
    QString flipped = valid;
    flipped[40] = flipped[40] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');

    const struct {
        QString text;
        const char* what;
    } cases[] = {
        {QString(), "empty"},
        {valid.left(34), "17 bytes"},
        {valid.left(32), "one block only"},
        {QStringLiteral("zz") + valid.mid(2), "not hexadecimal"},
        {valid.left(30) + QStringLiteral(" \n") + valid.mid(32), "white space inside"},
        {flipped, "damaged last block"},
    };
    for (const auto& c : cases) {
        QString plain = QStringLiteral("untouched");
        EXPECT_TRUE(CGlobal::decrypt(c.text, plain, kKey)) << c.what;
        EXPECT_EQ(plain, QStringLiteral("untouched")) << c.what;
    }

    // A trailing odd character has never belonged to any byte.
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(valid + QLatin1Char('x'), plain, kKey));
    EXPECT_EQ(plain, QStringLiteral("hello"));
}

class GlobalCryptoKeyFileTest : public ::testing::Test
{
protected:
    QString writeKeyFile(const QByteArray& content)
    {
        const QString path = m_dir.filePath(QStringLiteral("kytesxi.key"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        file.close();
        return path;
    }

    QTemporaryDir m_dir;
};

TEST_F(GlobalCryptoKeyFileTest, EmptyKeySelectsTheKeyFile)
{
    const CScopedEnv keyFile("KYTESXI_KEY_FILE", QFile::encodeName(writeKeyFile(kOtherKey.toLatin1() + "\n")));
    QString byDefault;
    QString explicitly;
    ASSERT_FALSE(CGlobal::encrypt(QStringLiteral("secret"), byDefault, QString()));
    ASSERT_FALSE(CGlobal::encrypt(QStringLiteral("secret"), explicitly, kOtherKey));
    EXPECT_EQ(byDefault, explicitly);
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(byDefault, plain, QString()));
    EXPECT_EQ(plain, QStringLiteral("secret"));
}

TEST_F(GlobalCryptoKeyFileTest, BuiltInKeyServesWhenNoFileIsNamed)
{
    const CScopedEnv keyFile("KYTESXI_KEY_FILE", QByteArray());
    QString cipher;
    ASSERT_FALSE(CGlobal::encrypt(QStringLiteral("secret"), cipher, QString()));
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(cipher, plain, QString()));
    EXPECT_EQ(plain, QStringLiteral("secret"));
    EXPECT_TRUE(CGlobal::decrypt(cipher, plain, kKey)) << "the built-in key is not the test key";

    // The built-in key is the published default: naming it explicitly gives the same text.
    ASSERT_EQ(CGlobal::g_dyvkytESXIEncryptionKey.size(), 32);
    QString explicitly;
    ASSERT_FALSE(CGlobal::encrypt(QStringLiteral("secret"), explicitly, CGlobal::g_dyvkytESXIEncryptionKey));
    EXPECT_EQ(explicitly, cipher);
}

TEST_F(GlobalCryptoKeyFileTest, MalformedKeyFileIsRefused)
{
    const QByteArray contents[] = {QByteArray("0011223344"), kKey.toLatin1() + "00",
                                   QByteArray("g0112233445566778899aabbccddeeff"), QByteArray()};
    for (const QByteArray& content : contents) {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        const CScopedEnv keyFile("KYTESXI_KEY_FILE", QFile::encodeName(writeKeyFile(content)));
        QString cipher = QStringLiteral("untouched");
        EXPECT_TRUE(CGlobal::encrypt(QStringLiteral("secret"), cipher, QString())) << content.constData();
        EXPECT_EQ(cipher, QStringLiteral("untouched"));
        EXPECT_TRUE(log.text().contains(QStringLiteral("does not hold a key of 32 hexadecimal characters")));
    }

    const CScopedEnv missing("KYTESXI_KEY_FILE", QFile::encodeName(m_dir.filePath(QStringLiteral("absent.key"))));
    QString cipher;
    EXPECT_TRUE(CGlobal::encrypt(QStringLiteral("secret"), cipher, QString()));
    EXPECT_TRUE(cipher.isEmpty());
}

TEST(GlobalCryptoTest, GeneratedKeysAreFreshLowercaseHex)
{
    QString first;
    QString second;
    ASSERT_FALSE(CGlobal::generate16ByteKey(first));
    ASSERT_FALSE(CGlobal::generate16ByteKey(second));
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    EXPECT_TRUE(hex.match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(first, second);

    QString cipher;
    ASSERT_FALSE(CGlobal::encrypt(QStringLiteral("input file"), cipher, first));
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(cipher, plain, first));
    EXPECT_EQ(plain, QStringLiteral("input file"));
}

TEST(GlobalCryptoTest, ShortKeyIsRefused)
{
    QString cipher;
    EXPECT_TRUE(CGlobal::encrypt(QStringLiteral("secret"), cipher, QStringLiteral("0011")));
    EXPECT_TRUE(cipher.isEmpty());
}

} // namespace

TEST(GlobalCryptoTest, EachOperationMakesAndFreesOneCipherScope)
{
    QString cipher;
    QString plain;
    QString key;
    struct Case {
        const char* what;
        std::function<bool()> run;
        bool fails;
    };
    const Case cases[] = {
        {"encrypt", [&] { return CGlobal::encrypt(QStringLiteral("secret"), cipher, kKey); }, false},
        {"decrypt", [&] { return CGlobal::decrypt(cipher, plain, kKey); }, false},
        {"generate16ByteKey", [&] { return CGlobal::generate16ByteKey(key); }, false},
        // Early failures free theirs too.
        {"encrypt with a short key", [&] { return CGlobal::encrypt(QStringLiteral("x"), cipher, QStringLiteral("ab")); },
         true},
        {"decrypt of a partial block", [&] { return CGlobal::decrypt(QStringLiteral("abcd"), plain, kKey); }, true},
    };
    for (const Case& c : cases) {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        const int made = CAescipher::madeCount();
        EXPECT_EQ(c.run(), c.fails) << c.what;
        EXPECT_EQ(CAescipher::madeCount(), made + 1) << c.what;
        EXPECT_EQ(CAescipher::liveCount(), 0) << c.what;
    }
    EXPECT_EQ(plain, QStringLiteral("secret"));
}
