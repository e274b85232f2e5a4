// The FTP client against private servers on loopback (pyftpdlib, vsftpd), through the facade:
// listing, download and upload round trips with progress, downloads and uploads that fail or are
// cut short (also on servers that refuse renaming), FTPS with the server verified, plain servers refused where TLS is required, and
// listings through an HTTP proxy. The servers must be installed (python3-pyftpdlib, vsftpd); a
// missing one fails with the reason.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <curl/curl.h>

#include <memory>

#include "clients/napitestutil.h"
#include "fakehttpserver.h"
#include "ftpserverrunner.h"
#include "ftptestutil.h"

namespace {

class FtpApiTest : public ::testing::Test
{
protected:
    void SetUp() override { startServer(0); }

    void startServer(int bytesPerSecond)
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_local.isValid());
        m_server = std::make_unique<CFtpServerRunner>(bytesPerSecond);
        QString error;
        ASSERT_TRUE(m_server->start(&error)) << error.toStdString();
        ASSERT_TRUE(QDir().mkpath(m_server->root() + QStringLiteral("/pub/sub dir")));
    }

    void TearDown() override { EXPECT_TRUE(waitForNoWorkers()); }

    std::unique_ptr<Napi> login(const QString& user, const QString& password,
                                const Napi::ProxyHostData* proxy = nullptr)
    {
        auto napi = std::make_unique<Napi>(Napi::FTP, QStringLiteral("127.0.0.1"), m_server->port(), user, password);
        if (proxy) {
            EXPECT_EQ(napi->SetProxySettings(*proxy), Napi::NAPI_NO_ERROR);
        }
        EXPECT_EQ(napi->Login(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
        return napi;
    }

    std::unique_ptr<Napi> login() { return login(QString::fromLatin1(CFtpServerRunner::kUser), m_server->password()); }

    void close(Napi& napi)
    {
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    }

    QTemporaryDir m_local;
    std::unique_ptr<CFtpServerRunner> m_server;
};

// Upload, listing and download on one connection: each operation runs as what it is, whatever
// ran before it on the same handle, and reports its progress to the end.
TEST_F(FtpApiTest, PutListGetRoundTripWithProgress)
{
    const QByteArray content = randomBytes(300 * 1024);
    const QString original = m_local.filePath(QStringLiteral("original.bin"));
    const QString copy = m_local.filePath(QStringLiteral("copy.bin"));
    ASSERT_TRUE(writeFile(original, content));
    std::unique_ptr<Napi> napi = login();

    ASSERT_EQ(napi->PutFile(m_server->url(QStringLiteral("/pub/up.bin")), original, nullptr), Napi::NAPI_NO_ERROR);
    Napi::NapiStatusStruct status = waitForCompletion(*napi, 60000);
    ASSERT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(status.done, content.size());
    EXPECT_EQ(status.total, content.size());
    EXPECT_EQ(readFile(m_server->root() + QStringLiteral("/pub/up.bin")), content);

    QList<QUrlInfo> listing;
    ASSERT_EQ(napi->ListDirectory(QStringLiteral("pub"), &listing, nullptr, false), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi, 60000).code, CE_SUCCESS);
    ASSERT_EQ(listing.size(), 2);
    const QUrlInfo& dir = listing.at(listing.at(0).isDir() ? 0 : 1);
    const QUrlInfo& file = listing.at(listing.at(0).isDir() ? 1 : 0);
    EXPECT_EQ(dir.name(), QStringLiteral("sub dir"));
    EXPECT_TRUE(dir.isDir());
    EXPECT_EQ(file.name(), QStringLiteral("up.bin"));
    EXPECT_TRUE(file.isFile());
    EXPECT_EQ(file.size(), content.size());

    ASSERT_EQ(napi->GetFile(m_server->url(QStringLiteral("/pub/up.bin")), copy, nullptr), Napi::NAPI_NO_ERROR);
    status = waitForCompletion(*napi, 60000);
    ASSERT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(status.done, content.size());
    EXPECT_EQ(status.total, content.size());
    EXPECT_EQ(readFile(copy), content);
    // The download left the remote file as it was.
    EXPECT_EQ(readFile(m_server->root() + QStringLiteral("/pub/up.bin")), content);
    close(*napi);
}

TEST_F(FtpApiTest, FailedDownloadLeavesTheTargetAsItWas)
{
    const QString target = m_local.filePath(QStringLiteral("target.bin"));
    ASSERT_TRUE(writeFile(target, "older content"));
    std::unique_ptr<Napi> napi = login();
    QByteArray errors;
    ASSERT_EQ(napi->GetFile(m_server->url(QStringLiteral("/pub/missing.bin")), target, &errors), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*napi, 60000).code, ConnectionError(78));
    EXPECT_EQ(readFile(target), QByteArray("older content"));
    EXPECT_EQ(QDir(m_local.path()).entryList(QDir::Files), QStringList{QStringLiteral("target.bin")});
    EXPECT_TRUE(errors.startsWith("====> Error (GetFile): Comunication finished with error 78")) << errors.constData();
    close(*napi);
}

class FtpSlowServerTest : public FtpApiTest
{
protected:
    void SetUp() override { startServer(64 * 1024); }
};

// A download cut short keeps nothing under the target's name: the older file stays whole, the
// part file goes, and the bytes that came are handed back with the error.
TEST_F(FtpSlowServerTest, CutShortDownloadLeavesNoPartialFile)
{
    const QByteArray content = randomBytes(2 * 1024 * 1024);
    ASSERT_TRUE(writeFile(m_server->root() + QStringLiteral("/pub/big.bin"), content));
    const QString target = m_local.filePath(QStringLiteral("big.bin"));
    ASSERT_TRUE(writeFile(target, "older content"));
    std::unique_ptr<Napi> napi = login();

    QByteArray received;
    ASSERT_EQ(napi->GetFile(m_server->url(QStringLiteral("/pub/big.bin")), target, &received), Napi::NAPI_NO_ERROR);
    QElapsedTimer elapsed;
    elapsed.start();
    Napi::NapiStatusStruct status = napi->GetCurrentStatus();
    while (status.done == 0 && !status.completed && elapsed.elapsed() < 30000)
        status = napi->GetCurrentStatus();
    ASSERT_GT(status.done, 0);
    ASSERT_FALSE(status.completed);
    // The wait gives up at once: the transfer is cancelled and awaited.
    EXPECT_TRUE(napi->WaitCurrentOperationCompleted(0));
    EXPECT_EQ(napi->GetCurrentStatus().code, CE_TIMED_OUT);
    EXPECT_EQ(readFile(target), QByteArray("older content"));
    EXPECT_EQ(QDir(m_local.path()).entryList(QDir::Files), QStringList{QStringLiteral("big.bin")});
    const int errorAt = received.indexOf("====> Error (GetFile)");
    ASSERT_GT(errorAt, 0);
    EXPECT_EQ(received.left(errorAt), content.left(errorAt));
    close(*napi);
}

// Without FTP credentials a proxy fetches the listing and answers with its HTML page; with
// them it only relays the connection, so the credentials never travel inside a request to it.
TEST_F(FtpApiTest, ProxyFetchesAnonymousListingsAndOnlyRelaysLogins)
{
    CFakeHttpServer proxy;
    ASSERT_TRUE(proxy.listen());
    proxy.setFallback([](const CFakeHttpRequest& request) {
        if (request.method == "CONNECT")
            return CFakeHttpResponse::text(403, "no relay here");
        return CFakeHttpResponse::text(200,
                                       "<HTML><BODY><PRE>\n"
                                       "Mar 10 2024 12:15PM Directory <A HREF=\"/pub/docs/\">docs/</A>\n"
                                       "Mar 10 2024 09:05AM 1,234 <A HREF=\"/pub/a.txt\">a.txt</A>\n"
                                       "</PRE></BODY></HTML>\n",
                                       "text/html");
    });
    Napi::ProxyHostData slot;
    slot.host = QStringLiteral("127.0.0.1");
    slot.port = proxy.port();

    std::unique_ptr<Napi> anonymous = login(QString(), QString(), &slot);
    QList<QUrlInfo> listing;
    ASSERT_EQ(anonymous->ListDirectory(m_server->url(QStringLiteral("/pub")), &listing, nullptr, false),
              Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*anonymous, 60000).code, CE_SUCCESS);
    ASSERT_EQ(listing.size(), 2);
    EXPECT_EQ(listing.at(0).name(), QStringLiteral("docs"));
    EXPECT_TRUE(listing.at(0).isDir());
    EXPECT_EQ(listing.at(1).name(), QStringLiteral("a.txt"));
    EXPECT_EQ(listing.at(1).size(), 1234);
    ASSERT_EQ(proxy.requestCount(), 1);
    EXPECT_EQ(proxy.lastRequest().method, QByteArray("GET"));
    EXPECT_TRUE(proxy.lastRequest().target.startsWith("ftp://127.0.0.1:"));
    close(*anonymous);

    proxy.clearRequests();
    std::unique_ptr<Napi> named = login(QString::fromLatin1(CFtpServerRunner::kUser), m_server->password(), &slot);
    ASSERT_EQ(named->ListDirectory(m_server->url(QStringLiteral("/pub")), &listing, nullptr, false),
              Napi::NAPI_NO_ERROR);
    EXPECT_NE(waitForCompletion(*named, 60000).code, CE_SUCCESS);
    ASSERT_GE(proxy.requestCount(), 1);
    const QByteArray password = m_server->password().toLatin1();
    const QByteArray basic = (QByteArray(CFtpServerRunner::kUser) + ':' + password).toBase64();
    for (const CFakeHttpRequest& request : proxy.requests()) {
        EXPECT_EQ(request.method, QByteArray("CONNECT"));
        EXPECT_FALSE(request.target.contains(password));
        for (const auto& header : request.headers) {
            EXPECT_FALSE(header.second.contains(password));
            EXPECT_FALSE(header.second.contains(basic));
        }
    }
    close(*named);
}

// Uploads on every server configuration, those that refuse renaming included: pyftpdlib and
// vsftpd with every right, pyftpdlib without the rename right, and vsftpd's usual anonymous
// upload (new files only: no rename, delete or overwrite).
class FtpUploadTest : public ::testing::TestWithParam<CFtpServerRunner::Options>
{
protected:
    static QStringList entries(CFtpServerRunner& server, const QString& folder)
    {
        return QDir(server.root() + QLatin1Char('/') + folder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Whether the server lets the client delete what it uploaded.
    bool deletes() const { return GetParam().otherWrite || GetParam().server == CFtpServerRunner::Server::PyFtpdLib; }
};

// The file goes straight to its name: nothing else appears in the folder, and a server that
// refuses renaming takes it as well.
TEST_P(FtpUploadTest, UploadLandsUnderItsNameAlone)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    CFtpServerRunner::Options options = GetParam();
    options.bytesPerSecond = 0;
    CFtpPeer peer(options);
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    CFtpServerRunner& server = peer.server();
    ASSERT_TRUE(server.makeFolder(QStringLiteral("pub")));
    const QByteArray content = randomBytes(100 * 1000);
    const QString upload = local.filePath(QStringLiteral("up.bin"));
    ASSERT_TRUE(writeFile(upload, content));
    std::unique_ptr<Napi> napi = peer.login();

    QByteArray errors;
    EXPECT_EQ(CFtpPeer::put(*napi, server.url(QStringLiteral("/pub/up.bin")), upload, &errors), CE_SUCCESS)
        << errors.constData() << server.log().toStdString();
    EXPECT_EQ(readFile(server.root() + QStringLiteral("/pub/up.bin")), content);
    EXPECT_EQ(entries(server, QStringLiteral("pub")), QStringList{QStringLiteral("up.bin")});
    CFtpPeer::close(*napi);
    napi.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

// A cancelled upload that the server had taken leaves its partial file only where the server
// refuses to delete it, and the error line says which it was.
TEST_P(FtpUploadTest, CancelledUploadIsDeletedWhereTheServerAllows)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    CFtpPeer peer(GetParam());
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    CFtpServerRunner& server = peer.server();
    ASSERT_TRUE(server.makeFolder(QStringLiteral("pub")));
    // Far more than the socket buffers hold at the server's pace: the upload is still running
    // when it is cancelled.
    const QString upload = local.filePath(QStringLiteral("big.bin"));
    ASSERT_TRUE(writeFile(upload, randomBytes(8 * 1024 * 1024)));
    std::unique_ptr<Napi> napi = peer.login();

    QByteArray errors;
    ASSERT_EQ(napi->PutFile(server.url(QStringLiteral("/pub/big.bin")), upload, &errors), Napi::NAPI_NO_ERROR);
    QElapsedTimer elapsed;
    elapsed.start();
    Napi::NapiStatusStruct status = napi->GetCurrentStatus();
    while (status.done == 0 && !status.completed && elapsed.elapsed() < 30000)
        status = napi->GetCurrentStatus();
    ASSERT_GT(status.done, 0);
    ASSERT_FALSE(status.completed);
    // The wait gives up at once: the transfer is cancelled, cleaned up and awaited.
    EXPECT_TRUE(napi->WaitCurrentOperationCompleted(0));
    EXPECT_EQ(napi->GetCurrentStatus().code, CE_TIMED_OUT);
    EXPECT_TRUE(errors.startsWith("====> Error (PutFile): Comunication finished with error ")) << errors.constData();
    if (deletes()) {
        EXPECT_TRUE(errors.endsWith(" The partial file on the server was removed.")) << errors.constData();
        EXPECT_EQ(entries(server, QStringLiteral("pub")), QStringList()) << server.log().toStdString();
    } else {
        EXPECT_TRUE(errors.contains(" The partial file on the server could not be removed: error 21 : "))
            << errors.constData();
        EXPECT_TRUE(errors.endsWith("Extended error 550")) << errors.constData();
        EXPECT_EQ(entries(server, QStringLiteral("pub")), QStringList{QStringLiteral("big.bin")});
    }
    CFtpPeer::close(*napi);
    napi.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

// An upload the server refuses before it takes any data never deletes what stands under the
// name: a folder, or (where the server never overwrites) the server's own file.
TEST_P(FtpUploadTest, RefusedUploadLeavesTheServersFilesAlone)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    CFtpServerRunner::Options options = GetParam();
    options.bytesPerSecond = 0;
    CFtpPeer peer(options);
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    CFtpServerRunner& server = peer.server();
    ASSERT_TRUE(server.makeFolder(QStringLiteral("pub/taken")));
    ASSERT_TRUE(server.writeFile(QStringLiteral("pub/taken/inside.txt"), "inside"));
    ASSERT_TRUE(server.writeFile(QStringLiteral("pub/existing.bin"), "older content"));
    const QString upload = local.filePath(QStringLiteral("upload.bin"));
    ASSERT_TRUE(writeFile(upload, randomBytes(64 * 1024)));
    std::unique_ptr<Napi> napi = peer.login();

    QStringList targets{QStringLiteral("taken")};
    if (!deletes())
        targets << QStringLiteral("existing.bin");
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        QByteArray errors;
        EXPECT_EQ(CFtpPeer::put(*napi, server.url(QStringLiteral("/pub/") + target), upload, &errors),
                  ConnectionError(CURLE_UPLOAD_FAILED));
        EXPECT_TRUE(errors.startsWith("====> Error (PutFile): Comunication finished with error 25")) << errors.constData();
        EXPECT_FALSE(errors.contains("partial file")) << errors.constData();
        EXPECT_EQ(readFile(server.root() + QStringLiteral("/pub/taken/inside.txt")), QByteArray("inside"));
        EXPECT_EQ(readFile(server.root() + QStringLiteral("/pub/existing.bin")), QByteArray("older content"));
        EXPECT_EQ(entries(server, QStringLiteral("pub")), QStringList({QStringLiteral("existing.bin"), QStringLiteral("taken")}));
    }
    EXPECT_FALSE(server.log().contains(QLatin1String("DELE"))) << server.log().toStdString();
    CFtpPeer::close(*napi);
    napi.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpUploadTest,
    ::testing::Values(
        ftpServer(CFtpServerRunner::Server::PyFtpdLib, CFtpServerRunner::Tls::None, 64 * 1024),
        ftpServer(CFtpServerRunner::Server::Vsftpd, CFtpServerRunner::Tls::None, 64 * 1024),
        ftpServer(CFtpServerRunner::Server::PyFtpdLib, CFtpServerRunner::Tls::None, 64 * 1024, false),
        ftpServer(CFtpServerRunner::Server::Vsftpd, CFtpServerRunner::Tls::None, 64 * 1024, false)),
    ftpServerName);

// FTPS against vsftpd, whether it only offers TLS or insists on it: with TLS required by the
// client too, a whole round trip runs with the server verified against the test CA; a server
// whose certificate no trusted CA signed is refused before anything is sent.
class FtpsTest : public ::testing::TestWithParam<CFtpServerRunner::Options>
{
};

TEST_P(FtpsTest, RoundTripWithTheServerVerified)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    CFtpPeer peer(GetParam());
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    CFtpServerRunner& server = peer.server();
    ASSERT_TRUE(server.makeFolder(QStringLiteral("pub")));
    // Several files on one connection, each upload and download on a data connection of its own.
    const QList<QPair<QString, QByteArray>> files = {{QStringLiteral("small.bin"), randomBytes(1024)},
                                                     {QStringLiteral("medium.bin"), randomBytes(200 * 1024)},
                                                     {QStringLiteral("large.bin"), randomBytes(2 * 1024 * 1024)}};

    std::unique_ptr<Napi> napi = peer.login(true);
    QByteArray errors;
    for (const auto& file : files) {
        SCOPED_TRACE(file.first.toStdString());
        const QString original = local.filePath(file.first);
        ASSERT_TRUE(writeFile(original, file.second));
        ASSERT_EQ(CFtpPeer::put(*napi, server.url(QStringLiteral("/pub/") + file.first), original, &errors), CE_SUCCESS)
            << errors.constData() << server.log().toStdString();
        EXPECT_EQ(readFile(server.root() + QStringLiteral("/pub/") + file.first), file.second);
    }
    QList<QUrlInfo> listing;
    ASSERT_EQ(napi->ListDirectory(QStringLiteral("pub"), &listing, nullptr, false), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi, 60000).code, CE_SUCCESS);
    ASSERT_EQ(listing.size(), files.size());
    for (const QUrlInfo& entry : listing) {
        const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == entry.name(); });
        ASSERT_NE(file, files.end()) << entry.name().toStdString();
        EXPECT_EQ(entry.size(), file->second.size());
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file.first.toStdString());
        const QString copy = local.filePath(QStringLiteral("copy-") + file.first);
        ASSERT_EQ(CFtpPeer::get(*napi, server.url(QStringLiteral("/pub/") + file.first), copy, &errors), CE_SUCCESS)
            << errors.constData() << server.log().toStdString();
        EXPECT_EQ(readFile(copy), file.second);
    }
    CFtpPeer::close(*napi);
    // Every command after the greeting went over TLS: the server saw the login only after AUTH.
    const QString log = server.log();
    const int auth = log.indexOf(QLatin1String("\"AUTH "));
    const int user = log.indexOf(QLatin1String("USER anonymous"));
    EXPECT_GE(auth, 0) << log.toStdString();
    EXPECT_GT(user, auth) << log.toStdString();

    // Trusting only a CA that did not sign the server's certificate: refused.
    {
        CScopedEnv otherCa("KYTESXI_CA_FILE", QFile::encodeName(CFakeTls::files().otherCaCertificate));
        std::unique_ptr<Napi> untrusting = peer.login();
        const QString copy = local.filePath(QStringLiteral("untrusted.bin"));
        EXPECT_EQ(CFtpPeer::get(*untrusting, server.url(QStringLiteral("/pub/small.bin")), copy), CE_SSL_PEER_UNVERIFIED);
        EXPECT_FALSE(QFile::exists(copy));
        CFtpPeer::close(*untrusting);
    }
    napi.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

INSTANTIATE_TEST_SUITE_P(Vsftpd, FtpsTest,
                         ::testing::Values(ftpServer(CFtpServerRunner::Server::Vsftpd, CFtpServerRunner::Tls::Offered),
                                           ftpServer(CFtpServerRunner::Server::Vsftpd, CFtpServerRunner::Tls::Required)),
                         ftpServerName);

// A client that requires TLS refuses a server that offers none before its credentials leave:
// nothing is downloaded or uploaded.
class FtpRequireTlsTest : public ::testing::TestWithParam<CFtpServerRunner::Options>
{
};

TEST_P(FtpRequireTlsTest, PlainServerRefused)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    CFtpPeer peer(GetParam());
    QString error;
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    CFtpServerRunner& server = peer.server();
    ASSERT_TRUE(server.makeFolder(QStringLiteral("pub")));
    ASSERT_TRUE(server.writeFile(QStringLiteral("pub/offered.bin"), "offered"));
    const QString upload = local.filePath(QStringLiteral("upload.bin"));
    ASSERT_TRUE(writeFile(upload, "sent"));
    const QString target = local.filePath(QStringLiteral("download.bin"));

    std::unique_ptr<Napi> napi = peer.login(true);
    QByteArray errors;
    EXPECT_EQ(CFtpPeer::get(*napi, server.url(QStringLiteral("/pub/offered.bin")), target, &errors),
              ConnectionError(CURLE_USE_SSL_FAILED));
    EXPECT_TRUE(errors.contains("====> Error (GetFile)")) << errors.constData();
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(CFtpPeer::put(*napi, server.url(QStringLiteral("/pub/sent.bin")), upload),
              ConnectionError(CURLE_USE_SSL_FAILED));
    EXPECT_EQ(QDir(server.root() + QStringLiteral("/pub")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("offered.bin")});
    CFtpPeer::close(*napi);
    EXPECT_FALSE(server.log().contains(QLatin1String("\"USER "))) << server.log().toStdString();
    // The same client without the requirement reaches the server.
    std::unique_ptr<Napi> plain = peer.login(false);
    EXPECT_EQ(CFtpPeer::get(*plain, server.url(QStringLiteral("/pub/offered.bin")), target), CE_SUCCESS);
    EXPECT_EQ(readFile(target), QByteArray("offered"));
    CFtpPeer::close(*plain);
    napi.reset();
    plain.reset();
    EXPECT_TRUE(waitForNoWorkers());
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpRequireTlsTest,
                         ::testing::Values(ftpServer(CFtpServerRunner::Server::PyFtpdLib),
                                           ftpServer(CFtpServerRunner::Server::Vsftpd)),
                         ftpServerName);

} // namespace
