/*
 * Checks that the Linux verifier accepts engine files and component packages only on the strength
 * of a key or hash list it already holds, never of one lying beside the files. The engine tests
 * sign a hash list with a publisher key made at test time, alter the folder in one way per case
 * and compare the 0 or 1 that comes back. The component tests fill a staging folder with small
 * fake packages and hand the verifier its trusted lists through setResource. Both kinds also watch
 * for side effects: a changed working directory, files left behind, or a file name run as a
 * command.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include "fakesignedhashlist.h"
#include "securityutilitylinux.h"

namespace {

// Truncating matters because the tests overwrite files that already exist. The result is true only
// if write accepted every byte.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A file that cannot be opened and an empty file give the same empty result, so a caller that must
// tell them apart has to check for existence itself.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds a line as sha512sum writes it: 128 lower-case hex digits, two blanks, the name, a line
// feed. The verifier's lists are made of such lines, so the spacing and the case of the digits
// count.
QByteArray sha512Line(const QByteArray& content, const QString& name)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex() + "  " + name.toUtf8() + '\n';
}

// The engine's publisher and an impostor, each with a key pair made at test time.
class EngineVerificationTest : public ::testing::Test
{
protected:
    // Runs once for the suite, so its tests share both key pairs. The outcome goes into s_ready,
    // which SetUp asserts before each test.
    static void SetUpTestSuite()
    {
        s_publisher.reset(new CTestSigningKey);
        s_impostor.reset(new CTestSigningKey);
        s_ready = s_publisher->create() && s_impostor->create();
    }
    static void TearDownTestSuite()
    {
        s_publisher.reset();
        s_impostor.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "openssl could not make the test keys";
        ASSERT_TRUE(m_dir.isValid());
        // The engine folder is a subfolder of the temporary directory, so that a case can delete
        // it whole and still keep files outside it.
        m_folder = m_dir.filePath(QStringLiteral("engine"));
        ASSERT_TRUE(writeEngineFiles(m_folder));
        QString why;
        ASSERT_TRUE(writeSignedHashList(m_folder, *s_publisher, &why)) << why.toStdString();
    }

    QString path(const QString& name) const { return QDir(m_folder).filePath(name); }
    QString hashList() const { return path(QLatin1String(CSecurityUtilityLinux::ENGINE_HASH_LIST)); }
    QString signature() const { return path(QLatin1String(CSecurityUtilityLinux::ENGINE_HASH_SIGNATURE)); }

    // Replaces the hash list with `list`, signed by `key`.
    void resign(const QByteArray& list, const CTestSigningKey& key) const
    {
        // The signature covers exactly these bytes, blanks and line feeds included. A failed
        // assertion here leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(writeFile(hashList(), list));
        ASSERT_TRUE(writeFile(signature(), key.signatureFile(list)));
    }

    static std::unique_ptr<CTestSigningKey> s_publisher;
    static std::unique_ptr<CTestSigningKey> s_impostor;
    static bool s_ready;
    QTemporaryDir m_dir;
    QString m_folder;
};

std::unique_ptr<CTestSigningKey> EngineVerificationTest::s_publisher;
std::unique_ptr<CTestSigningKey> EngineVerificationTest::s_impostor;
bool EngineVerificationTest::s_ready = false;

// Two cases must verify and the rest must fail. The two passing ones show that the fixture itself
// is good, so a 1 elsewhere comes from the change that the case makes.
TEST_F(EngineVerificationTest, OnlyTheUntouchedSignedFilesVerify)
{
    // Read before the loop, which deletes and rewrites the folder. The cases that sign this list
    // again rely on writeEngineFiles producing the same bytes each time.
    const QByteArray genuineList = readFile(hashList());
    const QString binary = path(QStringLiteral("x64/jyr_bin_x64"));
    const QByteArray binaryContent = readFile(binary);

    const struct {
        const char* what;
        std::function<void()> change;
        int result;
    } cases[] = {
        {"the signed fixture", [] {}, 0},
        {"blanks and a second line feed around the hash list",
         [&] { resign("  " + genuineList.trimmed() + " \n\n", *s_publisher); }, 0},
        {"one byte of a program flipped",
         [&] {
             QByteArray changed = binaryContent;
             // Flips the lowest bit of one byte, so the size stays the same and only the digest
             // can give the change away. The program must be longer than 100 bytes.
             changed[100] = char(changed.at(100) ^ 0x01);
             ASSERT_TRUE(writeFile(binary, changed));
         },
         1},
        {"signature missing", [&] { ASSERT_TRUE(QFile::remove(signature())); }, 1},
        {"hash list missing", [&] { ASSERT_TRUE(QFile::remove(hashList())); }, 1},
        {"a covered program missing", [&] { ASSERT_TRUE(QFile::remove(path(QStringLiteral("x64/jyr_migration_x64")))); },
         1},
        {"a covered program left out of the signed list",
         [&] {
             // Builds the listing as the publisher would, but without one program, then hashes it
             // into the one-line form with "-" for a name. The signature over that line is valid,
             // so the failure has to come from the program left out.
             QByteArray listing;
             for (const QString& name : CSecurityUtilityLinux::engineHashedFiles()) {
                 if (name != QLatin1String("x64/jyr_migration_x64"))
                     listing += sha512Line(readFile(path(name)), name);
             }
             resign(QCryptographicHash::hash(listing, QCryptographicHash::Sha512).toHex() + "  -\n", *s_publisher);
         },
         1},
        {"hash list in upper-case digits", [&] { resign(genuineList.toUpper(), *s_publisher); },
         1},
        {"list re-signed by an impostor who plants his key beside it",
         [&] {
             // The list is still the genuine one and matches the files. Signature and planted key
             // also match each other, so a verifier that took its key from the folder would pass
             // this case.
             resign(genuineList, *s_impostor);
             ASSERT_TRUE(writeFile(path(QLatin1String(CSecurityUtilityLinux::PUBLISHER_KEY)),
                                   s_impostor->publicKeyPem()));
         },
         1},
        {"a program replaced by a link to the genuine copy elsewhere",
         [&] {
             // The copy has the same bytes as the program, so a digest taken through the link
             // would match; the link itself has to be refused. The copy lies outside the folder
             // rebuilt for each case, and QFile::copy does not overwrite, so this step works only
             // once per test.
             const QString elsewhere = m_dir.filePath(QStringLiteral("copy"));
             ASSERT_TRUE(QFile::copy(binary, elsewhere));
             ASSERT_TRUE(QFile::remove(binary));
             ASSERT_TRUE(QFile::link(elsewhere, binary));
         },
         1},
    };
    const QString workingDirectory = QDir::currentPath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case.
        ASSERT_TRUE(QDir(m_folder).removeRecursively());
        ASSERT_TRUE(writeEngineFiles(m_folder));
        ASSERT_TRUE(writeSignedHashList(m_folder, *s_publisher));
        // An assertion that fails inside the change ends only the lambda, and the loop still goes
        // on to verify.
        c.change();
        CTestKeySecurityUtility verifier(s_publisher->publicKeyPem());
        // The folder is passed with a trailing slash here and without one in the next test; both
        // forms have to work.
        EXPECT_EQ(verifier.verifyDYVJYRFiles(m_folder + QLatin1Char('/')), c.result);
        EXPECT_EQ(QDir::currentPath(), workingDirectory);
    }
}

// The program's own key is the only one a production build trusts: a list signed with any
// other key fails, whatever key file lies in the folder.
TEST_F(EngineVerificationTest, TheBuiltInKeyIgnoresAKeyPlantedInTheFolder)
{
    // The planted key is the very one that signed the list. If the production verifier looked at
    // it, the folder would pass.
    ASSERT_TRUE(writeFile(path(QLatin1String(CSecurityUtilityLinux::PUBLISHER_KEY)), s_publisher->publicKeyPem()));
    CSecurityUtilityLinux production;
    EXPECT_EQ(production.verifyDYVJYRFiles(m_folder), 1);
    // The same folder passes with the key that signed it, so it was the key that failed it.
    CTestKeySecurityUtility trusting(s_publisher->publicKeyPem());
    EXPECT_EQ(trusting.verifyDYVJYRFiles(m_folder), 0);
}

TEST_F(EngineVerificationTest, TheDigestLineIsTheOneSha512sumPrintsForTheListing)
{
    QByteArray line;
    QString failure;
    ASSERT_TRUE(CSecurityUtilityLinux::engineListingDigest(m_folder, line, failure)) << failure.toStdString();
    // The file's line is trimmed but the computed one is not, so engineListingDigest must return
    // its line without a line feed.
    EXPECT_EQ(line, readFile(hashList()).trimmed());
}

// Component packages: trusted lists only, no shell, exact names.
class ComponentVerificationTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_staging.isValid()); }

    QString path(const QString& name) const { return m_staging.filePath(name); }

    void put(const QString& name, const QByteArray& content) const { ASSERT_TRUE(writeFile(path(name), content)); }

    QTemporaryDir m_staging;
};

// A name is confirmed only by a whole line that consists of it and ": OK". "ba.ravpak: OK"
// contains "a.ravpak: OK", so a plain substring search would confirm the wrong package.
TEST(ChecksumOutputTest, OnlyTheExactLineConfirmsAName)
{
    const struct {
        const char* output;
        const char* name;
        bool confirmed;
    } cases[] = {
        {"a.ravpak: OK\n", "a.ravpak", true},
        {"ba.ravpak: OK\n", "a.ravpak", false},
        {"x/a.ravpak: OK\n", "a.ravpak", false},
        {"a.ravpak: FAILED\nba.ravpak: OK\n", "a.ravpak", false},
        {"a.ravpak: OK but not really\n", "a.ravpak", false},
        {"a.ravpak: ok\n", "a.ravpak", false},
        {"a.ravpak: FAILED open or read\n", "a.ravpak", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSecurityUtilityLinux::checksumConfirms(c.output, QLatin1String(c.name)), c.confirmed)
            << c.output << " for " << c.name;

    const QString rpm = QStringLiteral("/s/a.rpm");
    EXPECT_TRUE(CSecurityUtilityLinux::checksigConfirms("/s/a.rpm: digests signatures OK\n", rpm));
    EXPECT_FALSE(CSecurityUtilityLinux::checksigConfirms("/s/ba.rpm: digests signatures OK\n", rpm));
    // Neither a signature reported as bad nor a line that speaks of digests alone may count: the
    // second, "digests OK", says nothing about a signature.
    EXPECT_FALSE(CSecurityUtilityLinux::checksigConfirms("/s/a.rpm: digests SIGNATURES NOT OK\n", rpm));
    EXPECT_FALSE(CSecurityUtilityLinux::checksigConfirms("/s/a.rpm: digests OK\n", rpm));
}

TEST_F(ComponentVerificationTest, OneFilesConfirmationNeverVouchesForAnother)
{
    put(QStringLiteral("a.ravpak"), "package a");
    put(QStringLiteral("ba.ravpak"), "package ba");
    const struct {
        const char* what;
        // "package A" differs from the stored "package a" in one letter, so in that case the name
        // is listed but its digest does not fit.
        QByteArray list;
        int result;
    } cases[] = {
        {"both listed", sha512Line("package a", QStringLiteral("a.ravpak")) + sha512Line("package ba", QStringLiteral("ba.ravpak")), 0},
        {"only ba listed", sha512Line("package ba", QStringLiteral("ba.ravpak")), 1},
        {"a listed with another digest",
         sha512Line("package A", QStringLiteral("a.ravpak")) + sha512Line("package ba", QStringLiteral("ba.ravpak")), 1},
        {"no list built in", QByteArray(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTestKeySecurityUtility verifier;
        verifier.setResource(QLatin1String(CSecurityUtilityLinux::COMPONENT_HASH_LIST), c.list);
        EXPECT_EQ(verifier.verifyComponents(m_staging.path()), c.result);
    }
    // A list that came with the packages is never used.
    put(QLatin1String(CSecurityUtilityLinux::COMPONENT_HASH_LIST),
        sha512Line("package a", QStringLiteral("a.ravpak")) + sha512Line("package ba", QStringLiteral("ba.ravpak")));
    // A new verifier with no list set. The file just written would cover both packages, so a
    // result of 0 could only come from reading it.
    CTestKeySecurityUtility verifier;
    EXPECT_EQ(verifier.verifyComponents(m_staging.path()), 1);
}

TEST_F(ComponentVerificationTest, FileNamesNeverReachAShell)
{
    // Passed through a shell, either name would run "touch CANARY" in the current folder. That
    // could be the staging folder or the test's own, so both are searched afterwards.
    const QString rpm = QStringLiteral("a;touch CANARY;.rpm");
    const QString ravpak = QStringLiteral("b;touch CANARY;.ravpak");
    put(rpm, "not really an rpm");
    put(ravpak, "package b");
    const QString workingDirectory = QDir::currentPath();

    // The package named like a command is checked as a name: it verifies against its own entry.
    CTestKeySecurityUtility verifier;
    verifier.setResource(QLatin1String(CSecurityUtilityLinux::COMPONENT_HASH_LIST), sha512Line("package b", ravpak));
    EXPECT_EQ(verifier.verifyComponents(m_staging.path()), 1); // the rpm has no good signature and no entry
    // Only a bare name is passed and setStagingDirectory is not called in this test, so the folder
    // has to be the one given to verifyComponents just before. Keep that order.
    EXPECT_EQ(verifier.verifyUnsignedComponents({ravpak}), 0);
    EXPECT_EQ(verifier.checkSigner(rpm), 1);

    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("CANARY"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(workingDirectory).filePath(QStringLiteral("CANARY"))));
    EXPECT_EQ(QDir::currentPath(), workingDirectory);
    // Nothing of the check is left beside the packages.
    EXPECT_EQ(QDir(m_staging.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
}

TEST_F(ComponentVerificationTest, PackagesWithoutAGoodSignatureFallBackToTheBuiltInList)
{
    put(QStringLiteral("listed.rpm"), "listed package");
    put(QStringLiteral("unlisted.rpm"), "unlisted package");
    CTestKeySecurityUtility verifier;
    verifier.setResource(QLatin1String(CSecurityUtilityLinux::COMPONENT_HASH_LIST),
                         sha512Line("listed package", QStringLiteral("listed.rpm")));
    verifier.setStagingDirectory(m_staging.path());
    EXPECT_EQ(verifier.verifyUnsignedComponents({QStringLiteral("listed.rpm")}), 0);
    // Neither file is a real rpm, so both depend on the list, and the unlisted one fails the whole
    // check. Once it is removed the same verifier returns 0, so the earlier failure must not
    // stick.
    EXPECT_EQ(verifier.verifySignedRPMComponents(), 1);
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("unlisted.rpm"))));
    EXPECT_EQ(verifier.verifySignedRPMComponents(), 0);
}

TEST_F(ComponentVerificationTest, EngineFilesAgainstABuiltInPerVersionList)
{
    put(QStringLiteral("jyr_bin_x64"), "engine 7.6.0");
    put(QStringLiteral("gatherlogs.sh"), "logs");
    const QByteArray list = sha512Line("engine 7.6.0", QStringLiteral("jyr_bin_x64")) +
                            sha512Line("logs", QStringLiteral("gatherlogs.sh"));
    CTestKeySecurityUtility verifier;
    verifier.setResource(QStringLiteral("jyr7.6.0.sha512"), list);
    verifier.setResource(QStringLiteral("jyr7.5.0.sha512"), sha512Line("engine 7.5.0", QStringLiteral("jyr_bin_x64")));
    verifier.setStagingDirectory(m_staging.path());

    // One fitting version is enough: the 7.5.0 list has another digest for jyr_bin_x64, while the
    // 7.6.0 list matches both files. With 7.5.0 alone, or with no version, the check fails.
    EXPECT_EQ(verifier.checkDYVJYRSignature({QStringLiteral("7.5.0"), QStringLiteral("7.6.0")}), 0);
    EXPECT_EQ(verifier.checkDYVJYRSignature({QStringLiteral("7.5.0")}), 1);
    EXPECT_EQ(verifier.checkDYVJYRSignature({}), 1);
    EXPECT_EQ(verifier.performSHA512SUMValidation(QString()), 1);
    // The version becomes part of a resource name, so one that holds a path is refused even though
    // it ends in a version that would pass.
    EXPECT_EQ(verifier.performSHA512SUMValidation(QStringLiteral("../7.6.0")), 1);
    // A list that came with the engine is not trusted.
    put(QStringLiteral("jyr7.7.0.sha512"), list);
    EXPECT_EQ(verifier.performSHA512SUMValidation(QStringLiteral("7.7.0")), 1);
    // Every listed file must be there.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("gatherlogs.sh"))));
    EXPECT_EQ(verifier.performSHA512SUMValidation(QStringLiteral("7.6.0")), 1);
}

TEST(EngineVersionNamesTest, VersionsComeFromBuildFileNames)
{
    CSecurityUtilityLinux utility;
    // 7.6.0 comes out once although two names carry it, and "dyvjyr8.1.0" gives nothing because it
    // lacks the "_x64" ending. The versions keep the order of the names.
    EXPECT_EQ(utility.determineDyvjyrVersion({QStringLiteral("dyvjyr7.6.0_x64"), QStringLiteral("DYVJYR7.6.0_x64"),
                                              QStringLiteral("dyvjyr8.1.0"), QStringLiteral("jyr8.2.0_x64")}),
              QStringList({QStringLiteral("7.6.0"), QStringLiteral("8.2.0")}));
}

} // namespace
