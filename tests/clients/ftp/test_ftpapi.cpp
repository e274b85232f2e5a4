// The FTP client against a private pyftpdlib server on loopback, through the facade: listing,
// download and upload round trips with progress, downloads that fail or are cut short, and
// listings through an HTTP proxy. The server must be installed (python3-pyftpdlib); a missing
// one fails with the reason.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

#include "clients/napitestutil.h"
#include "fakehttpserver.h"
#include "ftpserverrunner.h"

namespace {

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

} // namespace
