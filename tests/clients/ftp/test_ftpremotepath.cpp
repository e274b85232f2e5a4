// Remote names as the server has them, through the facade against both real servers (pyftpdlib,
// vsftpd plain and over FTPS): blanks plain and percent-encoded, leading blanks, text beyond
// ASCII literal and percent-encoded, and characters a URL would otherwise read as its own syntax.
// Each name downloads and uploads under exactly its own name and lists back as it is; a name no
// FTP command can carry is refused before anything is sent.
#include <gtest/gtest.h>

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include <memory>

#include "ftptestutil.h"

namespace {

struct NameCase {
    const char* inUrl;    // as the caller writes it after "/pub/"
    const char* onServer; // the name the server holds
};

const NameCase NAMES[] = {
    {"a b.txt", "a b.txt"},
    {"percent%20encoded%20blanks.txt", "percent encoded blanks.txt"},
    {" leading blank.txt", " leading blank.txt"},
    {"%20%20two leading blanks.txt", "  two leading blanks.txt"},
    // Within Latin-1: it must still go as UTF-8.
    {"été à Noël.txt", "été à Noël.txt"},
    // Beyond Latin-1.
    {"файл данных.txt", "файл данных.txt"},
    {"%E6%97%A5%E6%9C%AC%E8%AA%9E.txt", "日本語.txt"},
    // An FTP URL has no query, fragment or type suffix: these are part of the name.
    {"what?.txt", "what?.txt"},
    {"hash#tag.txt", "hash#tag.txt"},
    {"100%25 sure;type=a", "100% sure;type=a"},
    {"sub dir/in a folder.txt", "sub dir/in a folder.txt"},
};

class FtpRemoteNamesTest : public ::testing::TestWithParam<CFtpServerRunner::Options>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_local.isValid());
        m_peer = std::make_unique<CFtpPeer>(GetParam());
        QString error;
        ASSERT_TRUE(m_peer->start(&error)) << error.toStdString();
        ASSERT_TRUE(m_peer->server().makeFolder(QStringLiteral("pub/sub dir")));
    }

    void TearDown() override
    {
        m_peer.reset();
        EXPECT_TRUE(waitForNoWorkers());
    }

    QSet<QString> serverEntries(const QString& folder)
    {
        const QStringList entries = QDir(m_peer->server().root() + QLatin1Char('/') + folder)
                                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return QSet<QString>(entries.begin(), entries.end());
    }

    QSet<QString> listed(Napi& napi, const QString& folder)
    {
        QList<QUrlInfo> listing;
        QSet<QString> names;
        EXPECT_EQ(napi.ListDirectory(folder, &listing, nullptr, false), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi, 60000).code, CE_SUCCESS);
        for (const QUrlInfo& entry : listing)
            names.insert(entry.name());
        return names;
    }

    QTemporaryDir m_local;
    std::unique_ptr<CFtpPeer> m_peer;
};

TEST_P(FtpRemoteNamesTest, EveryNameGoesBothWaysAsTheServerHasIt)
{
    CFtpServerRunner& server = m_peer->server();
    std::unique_ptr<Napi> napi = m_peer->login();
    QSet<QString> inPub = {QStringLiteral("sub dir")};
    QSet<QString> inSubDir;
    int index = 0;
    for (const NameCase& c : NAMES) {
        SCOPED_TRACE(c.onServer);
        const QString name = QString::fromUtf8(c.onServer);
        const QString url = server.url(QStringLiteral("/pub/") + QString::fromUtf8(c.inUrl));
        (name.startsWith(QLatin1String("sub dir/")) ? inSubDir : inPub).insert(name.section(QLatin1Char('/'), -1));

        const QByteArray offered = QByteArray("offered by the server as ") + c.onServer;
        ASSERT_TRUE(server.writeFile(QStringLiteral("pub/") + name, offered, true));
        const QString downloaded = m_local.filePath(QStringLiteral("download-%1").arg(index));
        QByteArray errors;
        EXPECT_EQ(CFtpPeer::get(*napi, url, downloaded, &errors), CE_SUCCESS) << errors.constData() << server.log().toStdString();
        EXPECT_EQ(readFile(downloaded), offered);

        // The upload replaces the file that was there.
        const QByteArray sent = QByteArray("sent by the client as ") + c.onServer;
        const QString upload = m_local.filePath(QStringLiteral("upload-%1").arg(index++));
        ASSERT_TRUE(writeFile(upload, sent));
        EXPECT_EQ(CFtpPeer::put(*napi, url, upload, &errors), CE_SUCCESS) << errors.constData();
        EXPECT_EQ(readFile(server.root() + QStringLiteral("/pub/") + name), sent);
    }
    // Nothing else came to be: no name cut short or sent in another encoding.
    EXPECT_EQ(serverEntries(QStringLiteral("pub")), inPub);
    EXPECT_EQ(serverEntries(QStringLiteral("pub/sub dir")), inSubDir);
    // Listings give the names back as they are, of a folder named with a blank too.
    EXPECT_EQ(listed(*napi, QStringLiteral("pub")), inPub);
    EXPECT_EQ(listed(*napi, QStringLiteral("pub/sub dir")), inSubDir);
    CFtpPeer::close(*napi);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpRemoteNamesTest,
    ::testing::Values(ftpServer(CFtpServerRunner::Server::PyFtpdLib), ftpServer(CFtpServerRunner::Server::Vsftpd),
                      ftpServer(CFtpServerRunner::Server::Vsftpd, CFtpServerRunner::Tls::Required)),
    ftpServerName);

// A name with a line end, a NUL or a "/" of its own would send another command or another path
// than the one asked for: refused (1002) before any traffic, nothing made on either side.
TEST(FtpUnsendableNamesTest, RefusedBeforeAnythingIsSent)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    CFtpPeer peer(ftpServer(CFtpServerRunner::Server::PyFtpdLib));
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    CFtpServerRunner& server = peer.server();
    ASSERT_TRUE(server.makeFolder(QStringLiteral("pub")));
    const QString upload = local.filePath(QStringLiteral("upload.bin"));
    ASSERT_TRUE(writeFile(upload, "content"));
    std::unique_ptr<Napi> napi = peer.login();

    for (const char* name : {"line%0Afeed.txt", "carriage%0Dreturn.txt", "nul%00byte.txt", "slash%2Finside.txt",
                             "folder%0D%0ADELE x/file.txt"}) {
        SCOPED_TRACE(name);
        const QString url = server.url(QStringLiteral("/pub/") + QLatin1String(name));
        const QString target = local.filePath(QStringLiteral("download.bin"));
        EXPECT_EQ(CFtpPeer::get(*napi, url, target), CE_INVALID_URL);
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
        EXPECT_EQ(CFtpPeer::put(*napi, url, upload), CE_INVALID_URL);
        EXPECT_TRUE(QDir(server.root() + QStringLiteral("/pub")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QList<QUrlInfo> listing;
        ASSERT_EQ(napi->ListDirectory(QStringLiteral("pub/") + QLatin1String(name), &listing, nullptr, false),
                  Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(*napi, 60000).code, CE_INVALID_URL);
        EXPECT_TRUE(listing.isEmpty());
    }
    CFtpPeer::close(*napi);
    napi.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

} // namespace
