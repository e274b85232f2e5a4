/*
 * Checks CGlobal::verifyHashSignature against signatures that the openssl command makes while the
 * tests run. The fixture creates two RSA key pairs once for the suite. Each test then works in its
 * own temporary folder, where sign() signs the optional signed part followed by the hash list, and
 * signatureFile() wraps the result in a text header with the signed part behind it. The tests
 * write both files, pass their paths with the PEM bytes of a key to the verifier, and compare its
 * verdict. Where several causes would give the same false, they also look at the captured log
 * text.
 */
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include "global.h"
#include "common/logcapture.h"

namespace {

// Keys and signatures are made with the openssl command at test time; nothing is committed.
class GlobalSignatureTest : public ::testing::Test
{
protected:
    // Runs once before the first test, because generating 2048-bit RSA keys is too slow to repeat
    // for each one. A failure is only recorded in s_ready; SetUp() reports it.
    static void SetUpTestSuite()
    {
        s_keys.reset(new QTemporaryDir);
        // The && chain stops at the first command that fails, and its order matters: private.pem
        // must exist before spki.pem and pkcs1.pem are derived from it, as must other.pem before
        // otherspki.pem. The first two public files hold the same key in two encodings,
        // SubjectPublicKeyInfo and PKCS#1; the last belongs to an unrelated key.
        s_ready = s_keys->isValid() &&
                  openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                           keyPath(QStringLiteral("private.pem"))}) &&
                  openssl({QStringLiteral("pkey"), QStringLiteral("-in"), keyPath(QStringLiteral("private.pem")),
                           QStringLiteral("-pubout"), QStringLiteral("-out"), keyPath(QStringLiteral("spki.pem"))}) &&
                  openssl({QStringLiteral("rsa"), QStringLiteral("-in"), keyPath(QStringLiteral("private.pem")),
                           QStringLiteral("-RSAPublicKey_out"), QStringLiteral("-out"),
                           keyPath(QStringLiteral("pkcs1.pem"))}) &&
                  openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                           keyPath(QStringLiteral("other.pem"))}) &&
                  openssl({QStringLiteral("pkey"), QStringLiteral("-in"), keyPath(QStringLiteral("other.pem")),
                           QStringLiteral("-pubout"), QStringLiteral("-out"),
                           keyPath(QStringLiteral("otherspki.pem"))});
    }

    // Destroying the QTemporaryDir removes the folder, and the private keys with it.
    static void TearDownTestSuite() { s_keys.reset(); }

    // A fatal failure in SetUp() makes gtest skip the test body, so no test runs with incomplete
    // keys.
    void SetUp() override { ASSERT_TRUE(s_ready) << "openssl could not make the test keys"; }

    // Usable only between SetUpTestSuite() and TearDownTestSuite(), since s_keys is null outside
    // them.
    static QString keyPath(const QString& name) { return s_keys->filePath(name); }

    // True only if the command started, ended by itself within 60 seconds and returned 0. A
    // missing openssl program also gives false, because waitForFinished() fails for a process that
    // never started.
    static bool openssl(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // A file that cannot be opened gives an empty array, the same as an empty file.
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper: the
    // test is marked as failed, but its body goes on. Truncating lets a loop reuse one file name
    // with shorter content.
    void write(const QString& name, const QByteArray& content) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    // Signs signedPart + hashList with the private key and returns the Base64 signature.
    QByteArray sign(const QByteArray& signedPart, const QByteArray& hashList) const
    {
        // The order is part of the format under test: the signed part is hashed first, then the
        // hash list, although the two end up in different files.
        write(QStringLiteral("message.bin"), signedPart + hashList);
        // An openssl failure gives an empty result, which callers can tell from a real signature.
        if (!openssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"),
                      keyPath(QStringLiteral("private.pem")), QStringLiteral("-out"), path(QStringLiteral("sig.bin")),
                      path(QStringLiteral("message.bin"))}))
            return QByteArray();
        return readAll(path(QStringLiteral("sig.bin"))).toBase64();
    }

    // A signature file whose text part is padded to textLength bytes, so the marker can be put
    // anywhere, with the Base64 signature broken into lines as a signer writes it.
    QByteArray signatureFile(const QByteArray& base64, const QByteArray& signedPart, int textLength) const
    {
        QByteArray wrapped;
        // A 2048-bit key gives a 256-byte signature, so 344 Base64 characters: five lines of 64
        // and a last one of 24, as mid() stops at the end.
        for (int i = 0; i < base64.size(); i += 64)
            wrapped += base64.mid(i, 64) + '\n';
        QByteArray text = "Version: 1\nSignature: " + wrapped + "Fingerprint Length: 64\n";
        // The 10 counts "Comment: " (9) and its line feed (1), so the text ends up exactly
        // textLength bytes long. With a 344-character signature the text has 395 bytes; for
        // textLength 1000 that means 595 filler characters. The gap to fill must be at least 10
        // bytes. A textLength not above the natural size, such as 0, adds nothing.
        if (text.size() < textLength)
            text = "Comment: " + QByteArray(textLength - text.size() - 10, 'c') + '\n' + text;
        return text + signedPart;
    }

    QByteArray m_hashList = "0123abcd  jyr_linux64\nfeedbeef  lib/engine.so\n";
    // The lengths are given explicitly because a QByteArray built from a plain C string would end
    // at the first NUL, and both pieces contain one.
    QByteArray m_signedPart = QByteArray("DYVIMAGE\0", 9) + QByteArray("\x01\x02 signed trailer\0\xff", 19);
    // gtest builds a new fixture object for each test, so files written here never carry over to
    // another test.
    QTemporaryDir m_dir;

    static std::unique_ptr<QTemporaryDir> s_keys;
    static bool s_ready;
};

std::unique_ptr<QTemporaryDir> GlobalSignatureTest::s_keys;
bool GlobalSignatureTest::s_ready = false;

TEST_F(GlobalSignatureTest, GenuineSignatureVerifiesAndAnyChangeFails)
{
    const QByteArray base64 = sign(m_signedPart, m_hashList);
    ASSERT_FALSE(base64.isEmpty());
    const QByteArray genuine = signatureFile(base64, m_signedPart, 0);
    // Offset of the signed part within the file; it is the base for the byte flipped in the table
    // below.
    const int markerAt = genuine.indexOf(QByteArray("DYVIMAGE\0", 9));
    // 11 is the length of "Signature: ", so this is the first Base64 character.
    const int base64At = genuine.indexOf("Signature: ") + 11;

    // Takes the array by value, so the caller's bytes stay as they are. Flipping the lowest bit
    // always changes the byte: at offset 5 of the hash list 'b' becomes 'c'.
    auto flipped = [](QByteArray bytes, int at) {
        bytes[at] = static_cast<char>(bytes.at(at) ^ 0x01);
        return bytes;
    };
    // The header text is not among the signed bytes, so this altered file is still expected to
    // verify.
    QByteArray otherHeader = genuine;
    otherHeader.replace("Version: 1", "Version: 2");

    // Each row changes one thing from the genuine case, so a wrong verdict points to its cause.
    // The flip at markerAt + 12 skips the 9-byte marker and three more bytes and hits the 's' of
    // "signed", leaving the marker intact. The flag states which public key encoding the verifier
    // should expect; a PEM file of the other kind must fail even though it holds the right key.
    const struct {
        const char* what;
        QByteArray hashList;
        QByteArray signature;
        QString key;
        bool subjectPublicKeyInfo;
        bool valid;
    } cases[] = {
        {"genuine", m_hashList, genuine, QStringLiteral("spki.pem"), true, true},
        {"PKCS#1 key", m_hashList, genuine, QStringLiteral("pkcs1.pem"), false, true},
        {"another header line", m_hashList, otherHeader, QStringLiteral("spki.pem"), true, true},
        {"hash list byte flipped", flipped(m_hashList, 5), genuine, QStringLiteral("spki.pem"), true, false},
        {"hash list extended", m_hashList + "cafe  extra\n", genuine, QStringLiteral("spki.pem"), true, false},
        {"signed part byte flipped", m_hashList, flipped(genuine, markerAt + 12), QStringLiteral("spki.pem"), true,
         false},
        {"signature byte changed", m_hashList, flipped(genuine, base64At + 3), QStringLiteral("spki.pem"), true,
         false},
        {"other key", m_hashList, genuine, QStringLiteral("otherspki.pem"), true, false},
        {"PKCS#1 key read as SubjectPublicKeyInfo", m_hashList, genuine, QStringLiteral("pkcs1.pem"), true, false},
        {"SubjectPublicKeyInfo key read as PKCS#1", m_hashList, genuine, QStringLiteral("spki.pem"), false, false},
        {"private key only", m_hashList, genuine, QStringLiteral("private.pem"), true, false},
    };
    for (const auto& c : cases) {
        write(QStringLiteral("jyr_linux64.hash"), c.hashList);
        write(QStringLiteral("jyr_linux64.compsig"), c.signature);
        EXPECT_EQ(CGlobal::verifyHashSignature(path(QStringLiteral("jyr_linux64.hash")),
                                               path(QStringLiteral("jyr_linux64.compsig")), readAll(keyPath(c.key)),
                                               c.subjectPublicKeyInfo),
                  c.valid)
            << c.what;
    }
}

TEST_F(GlobalSignatureTest, MarkerIsFoundWhereverItLies)
{
    const QByteArray base64 = sign(m_signedPart, m_hashList);
    ASSERT_FALSE(base64.isEmpty());
    write(QStringLiteral("list.hash"), m_hashList);
    // Marker starting before, across and after a 1000-byte boundary.
    for (int textLength : {0, 995, 996, 999, 1000, 1001, 2990}) {
        // The marker starts at textLength, or at 395 for 0. With 995, 996 and 999 its 9 bytes
        // straddle offset 1000, with 1000 they begin right on it, and with 2990 they end just
        // before 3000. A search that handled pieces separately would miss the straddling ones.
        const QByteArray content = signatureFile(base64, m_signedPart, textLength);
        write(QStringLiteral("list.compsig"), content);
        EXPECT_TRUE(CGlobal::verifyHashSignature(path(QStringLiteral("list.hash")), path(QStringLiteral("list.compsig")),
                                                 readAll(keyPath(QStringLiteral("spki.pem"))), true))
            << "marker at " << content.indexOf("DYVIMAGE");
    }
}

TEST_F(GlobalSignatureTest, WithoutMarkerTheListAloneIsSigned)
{
    // With an empty signed part the signature covers the hash list alone, and the file written
    // below ends after its text header.
    const QByteArray base64 = sign(QByteArray(), m_hashList);
    ASSERT_FALSE(base64.isEmpty());
    write(QStringLiteral("list.hash"), m_hashList);
    write(QStringLiteral("list.compsig"), signatureFile(base64, QByteArray(), 0));
    EXPECT_TRUE(CGlobal::verifyHashSignature(path(QStringLiteral("list.hash")), path(QStringLiteral("list.compsig")),
                                             readAll(keyPath(QStringLiteral("spki.pem"))), true));
}

TEST_F(GlobalSignatureTest, OversizedAndMissingFilesAreRefused)
{
    const QByteArray key = readAll(keyPath(QStringLiteral("spki.pem")));
    const QByteArray base64 = sign(m_signedPart, m_hashList);
    write(QStringLiteral("list.compsig"), signatureFile(base64, m_signedPart, 0));

    // Sparse files: only the size matters. A list exactly at the limit is read; one byte more is refused.
    {
        // resize() extends the empty file, and the added range reads as zero bytes. The signature
        // does not match that content, so this case fails too, but only at the final check.
        QFile big(path(QStringLiteral("atlimit.hash")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(CGlobal::SIGNATURE_FILE_SIZE_LIMIT));
    }
    {
        QFile big(path(QStringLiteral("big.hash")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(CGlobal::SIGNATURE_FILE_SIZE_LIMIT + 1));
    }
    {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(CGlobal::verifyHashSignature(path(QStringLiteral("atlimit.hash")),
                                                  path(QStringLiteral("list.compsig")), key, true));
        // Both sizes return false, so the log has to tell them apart: reaching the final digest
        // check shows that the list was read and not turned away for its size.
        EXPECT_TRUE(log.text().contains(QStringLiteral("EVP_DigestVerifyFinal failure")));
        EXPECT_FALSE(log.text().contains(QStringLiteral("is refused")));
    }
    {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(CGlobal::verifyHashSignature(path(QStringLiteral("big.hash")), path(QStringLiteral("list.compsig")),
                                                  key, true));
        // 33554432 is 32 * 1024 * 1024. The number is spelled out here and in the next test, so a
        // change of the limit must be made in both texts.
        EXPECT_TRUE(log.text().contains(QStringLiteral("is larger than 33554432 bytes and is refused")));
    }
    {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        // This test never writes list.hash, so the expected message has to appear although the
        // list is absent as well.
        EXPECT_FALSE(CGlobal::verifyHashSignature(path(QStringLiteral("list.hash")),
                                                  path(QStringLiteral("missing.compsig")), key, true));
        EXPECT_TRUE(log.text().contains(QStringLiteral("Error opening the hash signature file at")));
    }
    {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(CGlobal::verifyHashSignature(path(QStringLiteral("missing.hash")),
                                                  path(QStringLiteral("list.compsig")), key, true));
        EXPECT_TRUE(log.text().contains(QStringLiteral("Error in opening")));
    }
    {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(CGlobal::verifyHashSignature(path(QStringLiteral("list.hash")), path(QStringLiteral("list.compsig")),
                                                  QByteArray("not a key"), true));
        EXPECT_TRUE(log.text().contains(QStringLiteral("Unable to read an RSA public key")));
    }
}

// The signature file has the same bound, read in pieces: one exactly at the limit is read whole
// (and then fails on its content), one byte more is refused before its content matters.
TEST_F(GlobalSignatureTest, SignatureFileIsReadUpToTheLimitAndRefusedBeyondIt)
{
    const QByteArray key = readAll(keyPath(QStringLiteral("spki.pem")));
    // The list and the key are good, which leaves the signature file as the only reason to fail.
    write(QStringLiteral("list.hash"), m_hashList);
    const struct {
        const char* name;
        qint64 size;
        bool refusedForSize;
    } cases[] = {{"atlimit.compsig", CGlobal::SIGNATURE_FILE_SIZE_LIMIT, false},
                 {"big.compsig", CGlobal::SIGNATURE_FILE_SIZE_LIMIT + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the file before the verifier opens it.
            QFile big(path(QString::fromLatin1(c.name)));
            ASSERT_TRUE(big.open(QIODevice::WriteOnly));
            ASSERT_TRUE(big.resize(c.size));
        }
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(CGlobal::verifyHashSignature(path(QStringLiteral("list.hash")),
                                                  path(QString::fromLatin1(c.name)), key, true));
        // Comparing with the flag checks both directions: the message must appear one byte over
        // the limit and must be absent exactly at it.
        EXPECT_EQ(log.text().contains(QStringLiteral("could not be read or is larger than 33554432 bytes")),
                  c.refusedForSize);
    }
}

} // namespace
