// HttpApi against the loopback fake: URL acceptance, header lists, REST methods and their
// results, redirects, downloads with progress and every way a download can fail.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "curlsessionshare.h"
#include "curltruststore.h"
#include "eventwait.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "htmlreader.h"
#include "eventwait.h"
#include "httpapi.h"
#include "scopedenv.h"
#include "servicestop.h"
#include "clients/lookuptestutil.h"
#include "clients/napitestutil.h"

namespace {

QStringList slistLines(curl_slist* list)
{
    QStringList lines;
    for (curl_slist* item = list; item; item = item->next)
        lines << QString::fromLatin1(item->data);
    return lines;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A client logged in to the fake, which serves on its own thread while the client blocks.
class HttpApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_server.listen());
        ASSERT_TRUE(m_dir.isValid());
    }

    std::unique_ptr<HttpApi> client(const QString& host = QStringLiteral("127.0.0.1"))
    {
        auto api = std::make_unique<HttpApi>(false);
        api->SetHost(host, m_server.port());
        api->SetScheme(QStringLiteral("http"));
        EXPECT_EQ(api->Login(false, QString(), QString()), CE_SUCCESS);
        return api;
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    CFakeHttpServer m_server{CFakeHttpServer::OwnThread};
    QTemporaryDir m_dir;
};

} // namespace

TEST(HttpApiUrl, AcceptsOnlyTheConfiguredHostAndScheme)
{
    struct Case {
        const char* host;
        const char* scheme;
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", "http", "http://127.0.0.1:8080/a", true},
        // Containment would take these: a longer and a shorter address are other hosts.
        {"127.0.0.1", "http", "http://127.0.0.12/a", false},
        {"127.0.0.12", "http", "http://127.0.0.1/a", false},
        // The REST worker configures a whole URL as host.
        {"https://10.0.0.5", "https", "https://10.0.0.5/rest/v1", true},
        {"https://10.0.0.5", "https", "https://10.0.0.50/rest/v1", false},
        // A peer-supplied link glued to the base URL must not lead to another host.
        {"https://10.0.0.5", "https", "https://10.0.0.5@other.example/x", false},
        {"Host.Example", "http", "http://host.example/x", true},
        {"[::1]", "http", "http://[0:0:0:0:0:0:0:1]/x", true},
        {"::1", "http", "http://[::1]/x", true},
        {"127.0.0.1", "https", "http://127.0.0.1/x", false},
        {"127.0.0.1", "http", "https://127.0.0.1/x", false},
        {"127.0.0.1", "http", "/relative/path", false},
        {"127.0.0.1", "http", "http://[bad/x", false},
        {"", "http", "http://127.0.0.1/x", false},
    };
    for (const Case& c : cases) {
        HttpApi api(QLatin1String(c.scheme) == QLatin1String("https"));
        api.SetHost(QString::fromLatin1(c.host), 443);
        api.SetScheme(QString::fromLatin1(c.scheme));
        EXPECT_EQ(!api.ParseUrl(QString::fromLatin1(c.url)).isEmpty(), c.accepted) << c.host << " " << c.url;
    }
}

// A client's requests name its host again and again; once the client is set to another host,
// the first one is refused like any other, and the scheme is still checked.
TEST(HttpApiUrls, AClientSetToAnotherHostRefusesTheOneBefore)
{
    HttpApi api(true);
    api.SetScheme(QStringLiteral("https"));
    api.SetHost(QStringLiteral("127.0.0.2"), 443);
    EXPECT_FALSE(api.ParseUrl(QStringLiteral("https://127.0.0.2/a")).isEmpty());
    EXPECT_FALSE(api.ParseUrl(QStringLiteral("https://127.0.0.2/b")).isEmpty());
    EXPECT_TRUE(api.ParseUrl(QStringLiteral("http://127.0.0.2/a")).isEmpty());
    EXPECT_TRUE(api.ParseUrl(QStringLiteral("https://127.0.0.3/a")).isEmpty());

    api.SetHost(QStringLiteral("127.0.0.3"), 443);
    EXPECT_TRUE(api.ParseUrl(QStringLiteral("https://127.0.0.2/a")).isEmpty());
    EXPECT_FALSE(api.ParseUrl(QStringLiteral("https://127.0.0.3/a")).isEmpty());
    EXPECT_TRUE(api.ParseUrl(QStringLiteral("https://127.0.0.2/a")).isEmpty());
}

TEST(HttpApiHeaders, CallerLinesFirstThenTheMissingDefaults)
{
    struct Case {
        const char* text;
        QStringList lines;
    };
    const Case cases[] = {
        {"", {"Content-Type: text/xml", "Accept: text/xml"}},
        {"X-Auth-Token: abc,Content-Type: application/json",
         {"X-Auth-Token: abc", "Content-Type: application/json", "Accept: text/xml"}},
        // The default is replaced only by a name with the same letter case.
        {"content-type: application/json", {"content-type: application/json", "Content-Type: text/xml", "Accept: text/xml"}},
        {"Accept: application/json", {"Accept: application/json", "Content-Type: text/xml"}},
        // Lines go as written, empty ones and values holding ":" included; a name is what stands
        // before the first ":".
        {"Auth: a:b,,Accept: text/json", {"Auth: a:b", "", "Accept: text/json", "Content-Type: text/xml"}},
        {"Accept,Content-Type: x,", {"Accept", "Content-Type: x", ""}},
    };
    for (const Case& c : cases) {
        curl_slist* raw = nullptr;
        HttpApi::appendCustomHeader(QString::fromLatin1(c.text), &raw);
        CurlSlistPtr list(raw);
        EXPECT_EQ(slistLines(list.get()), c.lines) << c.text;
    }
}

TEST(HttpApiLogin, RefusesWhatCannotWork)
{
    {
        HttpApi api(false);
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_NO_HOST);
    }
    {
        HttpApi api(false);
        api.SetHost(QStringLiteral("127.0.0.1"), 80);
        EXPECT_EQ(api.Login(true, QString(), QString()), CE_NO_PROXY_HOST);
        EXPECT_FALSE(api.IsLoggedIn());
    }
    {
        HttpApi api(false);
        api.SetHost(QStringLiteral("127.0.0.1"), 80);
        EXPECT_EQ(api.Login(false, QString(), QStringLiteral("secret")), CE_LOGIN_DENIED);
    }
    {
        HttpApi api(false);
        api.SetHost(QStringLiteral("127.0.0.1"), 80);
        api.SetScheme(QStringLiteral("http"));
        QByteArray body;
        // Before any login there is no handle: nothing is sent, whatever the operation.
        EXPECT_EQ(api.GetRestDataExt(QStringLiteral("http://127.0.0.1/x"), QString(), nullptr, &body, nullptr,
                                     nullptr, 5),
                  CE_LOGIN_DENIED);
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_ALREADY_LOGGED_IN);
    }
}

TEST_F(HttpApiTest, RestMethodsSendWhatTheCallerAsked)
{
    m_server.route("*", QStringLiteral("/rest/item"),
                   [](const CFakeHttpRequest&) { return CFakeHttpResponse::json(200, "{\"ok\":true}"); });
    auto api = client();
    const QString url = m_server.url(QStringLiteral("/rest/item"));
    const QString headers = QStringLiteral("X-Auth-Token: tok-123,Content-Type: application/json");
    const QByteArray payload("{\"a\":1}");

    struct Case {
        const char* name;
        std::function<ConnectionError(QByteArray*, QByteArray*)> call;
        QByteArray method;
        QByteArray body;
        QByteArray userAgentStart;
    };
    const QByteArray empty("");
    const std::vector<Case> cases = {
        {"GET", [&](QByteArray* b, QByteArray* h) { return api->GetRestDataExt(url, headers, &payload, b, h, nullptr, 5); },
         "GET", "", "Mozilla/4.0"},
        {"POST (empty method)",
         [&](QByteArray* b, QByteArray* h) { return api->PostRestDataExt(url, headers, &payload, b, h, nullptr, 5, QString()); },
         "POST", payload, "Mozilla/5.0"},
        {"PUT",
         [&](QByteArray* b, QByteArray* h) { return api->PostRestDataExt(url, headers, &payload, b, h, nullptr, 5, "PUT"); },
         "PUT", payload, "Mozilla/5.0"},
        {"patch in lower case",
         [&](QByteArray* b, QByteArray* h) { return api->PostRestDataExt(url, headers, &payload, b, h, nullptr, 5, "patch"); },
         "PATCH", payload, "Mozilla/5.0"},
        {"DELETE with body",
         [&](QByteArray* b, QByteArray* h) { return api->DeleteRestData(url, headers, &payload, b, h, nullptr, 5); },
         "DELETE", payload, "Mozilla/5.0"},
        {"DELETE without body",
         [&](QByteArray* b, QByteArray* h) { return api->DeleteRestData(url, headers, &empty, b, h, nullptr, 5); },
         "DELETE", "", "Mozilla/5.0"},
    };
    for (const Case& c : cases) {
        m_server.clearRequests();
        QByteArray body;
        QByteArray responseHeaders;
        EXPECT_EQ(c.call(&body, &responseHeaders), CE_SUCCESS) << c.name;
        ASSERT_EQ(m_server.requestCount(), 1) << c.name;
        const CFakeHttpRequest request = m_server.lastRequest();
        EXPECT_EQ(request.method, c.method) << c.name;
        EXPECT_EQ(request.version, QByteArray("HTTP/1.1")) << c.name;
        EXPECT_EQ(request.body, c.body) << c.name;
        EXPECT_EQ(request.header("X-Auth-Token"), QByteArray("tok-123")) << c.name;
        EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json")) << c.name;
        EXPECT_EQ(request.header("Accept"), QByteArray("text/xml")) << c.name;
        EXPECT_TRUE(request.header("User-Agent").startsWith(c.userAgentStart)) << c.name;
        if (c.method == "DELETE") {
            EXPECT_EQ(request.header("Content-Length"), QByteArray::number(c.body.size())) << c.name;
        }
        EXPECT_EQ(body, QByteArray("{\"ok\":true}")) << c.name;
        EXPECT_TRUE(responseHeaders.startsWith("HTTP/1.1 200 OK\r\n")) << c.name;
        EXPECT_EQ(api->lastResponseCode(), 200) << c.name;
    }
}

TEST_F(HttpApiTest, HttpErrorStatusIsNoFailureOfTheClient)
{
    for (int status : {201, 204, 400, 401, 404, 412, 500}) {
        m_server.answer("GET", QStringLiteral("/status"), CFakeHttpResponse::text(status, status == 204 ? "" : "x"));
        auto api = client();
        QByteArray body;
        QByteArray headers;
        QByteArray error("stale");
        EXPECT_EQ(api->GetRestDataExt(m_server.url(QStringLiteral("/status")), QString(), nullptr, &body, &headers,
                                      &error, 5),
                  CE_SUCCESS)
            << status;
        EXPECT_TRUE(headers.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' ')) << status;
        EXPECT_EQ(api->lastResponseCode(), status);
        EXPECT_TRUE(error.isEmpty()) << status;
    }
}

TEST_F(HttpApiTest, TransportFailuresBecomeLibcurlCodesWithText)
{
    CFakeHttpServer closed(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(closed.listen());
    const quint16 closedPort = closed.port();
    closed.close();

    m_server.answer("POST", QStringLiteral("/slow"), [] {
        CFakeHttpResponse r = CFakeHttpResponse::text(200, "late");
        r.delayMs = 5000;
        return r;
    }());
    m_server.answer("GET", QStringLiteral("/drop"), [] {
        CFakeHttpResponse r;
        r.closeWithoutAnswer = true;
        return r;
    }());

    struct Case {
        const char* name;
        QString url;
        bool post;
        int totalTimeout;
        ConnectionError expected;
    };
    const QString refusedUrl = QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort);
    const Case cases[] = {
        {"connection refused", refusedUrl, false, 5, ConnectionError(CURLE_COULDNT_CONNECT)},
        {"total limit reached", m_server.url(QStringLiteral("/slow")), true, 1, CE_TIMED_OUT},
        {"closed without answer", m_server.url(QStringLiteral("/drop")), false, 5, CE_NOTHING_RETURNED},
        {"URL of another host", QStringLiteral("http://127.0.0.2:%1/x").arg(m_server.port()), false, 5, CE_INVALID_URL},
    };
    for (const Case& c : cases) {
        auto api = std::make_unique<HttpApi>(false);
        api->SetHost(QStringLiteral("127.0.0.1"), 80);
        api->SetScheme(QStringLiteral("http"));
        ASSERT_EQ(api->Login(false, QString(), QString()), CE_SUCCESS);
        QByteArray body;
        QByteArray headers;
        QByteArray error;
        const ConnectionError result = c.post
            ? api->PostRestDataExt(c.url, QString(), nullptr, &body, &headers, &error, c.totalTimeout, QStringLiteral("POST"))
            : api->GetRestDataExt(c.url, QString(), nullptr, &body, &headers, &error, c.totalTimeout);
        EXPECT_EQ(result, c.expected) << c.name;
        if (c.expected == CE_INVALID_URL) {
            EXPECT_TRUE(error.isEmpty()) << c.name;
            continue;
        }
        const QByteArray operation = c.post ? "PostRestDataExt" : "GetRestDataExt";
        EXPECT_TRUE(error.startsWith("====> Error (" + operation + "): Protocol error " + QByteArray::number(int(c.expected))
                                     + " : "))
            << c.name << ": " << error.constData();
    }
}

TEST_F(HttpApiTest, RedirectNeverCarriesTokensToAnotherHost)
{
    CFakeHttpServer other(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(other.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    other.answer("GET", QStringLiteral("/elsewhere"), CFakeHttpResponse::text(200, "from the other host"));
    m_server.answer("*", QStringLiteral("/moved"),
                    CFakeHttpResponse::redirect(302, other.url(QStringLiteral("/elsewhere")).toLatin1()));
    auto api = client();

    QByteArray body;
    QByteArray headers;
    EXPECT_EQ(api->GetRestDataExt(m_server.url(QStringLiteral("/moved")), QStringLiteral("X-Auth-Token: secret-session"),
                                  nullptr, &body, &headers, nullptr, 5),
              CE_SUCCESS);
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 302")) << headers.constData();
    EXPECT_EQ(api->PostRestDataExt(m_server.url(QStringLiteral("/moved")), QStringLiteral("X-Auth-Token: secret-session"),
                                   nullptr, &body, &headers, nullptr, 5, QStringLiteral("POST")),
              CE_SUCCESS);
    QByteArray error;
    api->GetFile(m_server.url(QStringLiteral("/moved")), path(QStringLiteral("token.bin")), &error,
                 QStringLiteral("entitlement-secret"), nullptr, true);
    EXPECT_EQ(other.requestCount(), 0);

    // A plain download still follows its redirect.
    EXPECT_EQ(api->GetFile(m_server.url(QStringLiteral("/moved")), path(QStringLiteral("plain.bin")), &error,
                           QStringLiteral("no_token_id"), nullptr, false),
              CE_SUCCESS);
    EXPECT_EQ(readFile(path(QStringLiteral("plain.bin"))), QByteArray("from the other host"));
    ASSERT_EQ(other.requestCount(), 1);
    EXPECT_FALSE(other.lastRequest().hasHeader("Entitlement-Token"));
    EXPECT_FALSE(other.lastRequest().hasHeader("X-Auth-Token"));
}

TEST_F(HttpApiTest, DownloadOfKnownSizeReportsOneHundredSteps)
{
    const qint64 size = 1000000;
    m_server.answer("GET", QStringLiteral("/file.bin"), CFakeHttpResponse::stream(size));
    auto api = client();
    api->SetChunkSize(1024); // every piece below one percent
    QSignalSpy progress(api.get(), &HttpApi::TransferProgress);
    QByteArray buffer;
    const QString target = path(QStringLiteral("file.bin"));
    ASSERT_EQ(api->GetFile(m_server.url(QStringLiteral("/file.bin")), target, &buffer, QStringLiteral("no_token_id"),
                           nullptr, false),
              CE_SUCCESS);
    EXPECT_EQ(progress.count(), 100);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toLongLong(), size);
    EXPECT_EQ(progress.last().at(1).toLongLong(), size);
    QString why;
    EXPECT_TRUE(CFakeHttpServer::verifyPatternFile(target, size, &why)) << why.toStdString();
    EXPECT_FALSE(QFile::exists(target + QLatin1String(HttpApi::PARTIAL_SUFFIX)));
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(HttpApiTest, DownloadWithoutAnnouncedSizeReportsEveryPieceWithoutTotal)
{
    CFakeHttpResponse response = CFakeHttpResponse::stream(300000);
    response.chunked = true;
    m_server.answer("GET", QStringLiteral("/chunked.bin"), response);
    auto api = client();
    QSignalSpy progress(api.get(), &HttpApi::TransferProgress);
    ASSERT_EQ(api->GetFile(m_server.url(QStringLiteral("/chunked.bin")), path(QStringLiteral("c.bin")), nullptr,
                           QString(), nullptr, false),
              CE_SUCCESS);
    ASSERT_FALSE(progress.isEmpty());
    for (const QList<QVariant>& signal : qAsConst(progress))
        EXPECT_EQ(signal.at(1).toLongLong(), 0);
    EXPECT_EQ(progress.last().at(0).toLongLong(), 300000);
}

TEST(HttpApiContentLength, HeaderValuesAreReadWithTheirBlanks)
{
    struct Case {
        const char* line;
        qint64 total;
    };
    const Case cases[] = {
        {"Content-Length: 123\r\n", 123},
        {"content-length:  77\r\n", 77},
        {"Content-Length:55\r\n", 55},
        {"Content-Length: abc\r\n", 9},
        {"HTTP/1.1 200 OK\r\n", 0},
    };
    for (const Case& c : cases) {
        HttpApi::TransferData transfer;
        transfer.total = 9;
        QByteArray line(c.line);
        EXPECT_EQ(HttpApi::GetContentLength(line.data(), 1, size_t(line.size()), &transfer), size_t(line.size()));
        EXPECT_EQ(transfer.total, c.total) << c.line;
    }
}

TEST_F(HttpApiTest, FailedDownloadLeavesNoFileBehind)
{
    const qint64 size = 1000000;
    CFakeHttpResponse truncated = CFakeHttpResponse::stream(size);
    truncated.truncateAfter = 500000;
    CFakeHttpResponse truncatedChunked = truncated;
    truncatedChunked.chunked = true;
    CFakeHttpResponse stalled = CFakeHttpResponse::stream(size);
    stalled.stallAfter = 1000;
    m_server.answer("GET", QStringLiteral("/missing"), CFakeHttpResponse::text(404, "no such file"));
    m_server.answer("GET", QStringLiteral("/truncated"), truncated);
    m_server.answer("GET", QStringLiteral("/truncated-chunked"), truncatedChunked);
    m_server.answer("GET", QStringLiteral("/stalled"), stalled);

    struct Case {
        const char* path;
        ConnectionError expected;
        int httpCode;
    };
    const Case cases[] = {
        {"/missing", ConnectionError(CURLE_HTTP_RETURNED_ERROR), 404},
        {"/truncated", ConnectionError(CURLE_PARTIAL_FILE), 200},
        {"/truncated-chunked", ConnectionError(CURLE_PARTIAL_FILE), 200},
        {"/stalled", CE_TIMED_OUT, 200},
    };
    for (const Case& c : cases) {
        auto api = client();
        api->SetStallTimeout(1);
        const QString target = path(QStringLiteral("download.bin"));
        {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("an older copy");
        }
        QByteArray buffer;
        int httpCode = -1;
        EXPECT_EQ(api->GetFile(m_server.url(QString::fromLatin1(c.path)), target, &buffer, QString(), &httpCode, false),
                  c.expected)
            << c.path;
        EXPECT_FALSE(QFile::exists(target)) << c.path;
        EXPECT_FALSE(QFile::exists(target + QLatin1String(HttpApi::PARTIAL_SUFFIX))) << c.path;
        EXPECT_EQ(httpCode, c.httpCode) << c.path;
        const QByteArray text = "====> Error (GetFile): Communication finished with error "
            + QByteArray::number(int(c.expected)) + " : ";
        const int at = buffer.indexOf(text);
        EXPECT_GE(at, 0) << c.path << ": " << buffer.left(200).constData();
        // At most an excerpt of what arrived precedes the text, never the whole partial body.
        EXPECT_LE(at, HttpApi::ERROR_EXCERPT_BYTES) << c.path;
        EXPECT_TRUE(buffer.endsWith(". Extended error " + QByteArray::number(c.httpCode))) << c.path;
    }
}

// Downloads into files are bounded. A length announced past the size bound is refused before
// any byte of the body; a body of unannounced length is cut at the bound. A download that would
// leave less than the reserve free stops: before the request when the disk is already there,
// before the body when the announced length tells, else as the bytes come (read once a MiB).
// Whatever stops it, nothing is left under the name or as ".part", and the cause is its code.
TEST_F(HttpApiTest, DownloadsAreHeldToTheSizeBoundAndTheFreeSpaceReserve)
{
    const qint64 bound = 300000;
    const qint64 reserve = qint64(100) << 20;
    const qint64 plenty = qint64(1) << 40;
    const auto stream = [](qint64 size, bool chunked) {
        CFakeHttpResponse response = CFakeHttpResponse::stream(size);
        response.chunked = chunked;
        return response;
    };
    m_server.answer("GET", QStringLiteral("/exact"), stream(bound, false));
    m_server.answer("GET", QStringLiteral("/exact-chunked"), stream(bound, true));
    m_server.answer("GET", QStringLiteral("/one-over"), stream(bound + 1, false));
    m_server.answer("GET", QStringLiteral("/huge-length"), stream(qint64(64) << 30, false));
    m_server.answer("GET", QStringLiteral("/endless"), stream(std::numeric_limits<qint64>::max() / 2, true));
    m_server.answer("GET", QStringLiteral("/two-mib"), stream(qint64(2) << 20, false));

    struct Case {
        const char* name;
        const char* path;
        qint64 maxBytes;
        qint64 freeBeyondReserve; // before the download; what the download writes comes off it
        ConnectionError expected;
        qint64 mostBodyBytes;     // 0: not one byte of the body may reach the file
    };
    const Case cases[] = {
        {"exactly the bound, announced", "/exact", bound, plenty, CE_SUCCESS, bound},
        {"exactly the bound, chunked", "/exact-chunked", bound, plenty, CE_SUCCESS, bound},
        {"one byte over, announced", "/one-over", bound, plenty, CE_FILE_TOO_LARGE, 0},
        {"a huge wrong length", "/huge-length", bound, plenty, CE_FILE_TOO_LARGE, 0},
        {"an endless body", "/endless", bound, plenty, CE_FILE_TOO_LARGE, bound},
        {"announced past the reserve", "/two-mib", plenty, qint64(1) << 20, CE_DISK_RESERVE, 0},
        {"endless body eating the reserve", "/endless", plenty, qint64(3) << 19, CE_DISK_RESERVE,
         (qint64(3) << 19) + HttpApi::FREE_SPACE_CHECK_BYTES},
        {"disk already down to the reserve", "/exact", plenty, -1, CE_DISK_RESERVE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = client();
        api->SetDownloadLimits(c.maxBytes, reserve);
        const QString target = path(QStringLiteral("bounded.bin"));
        const QString partial = target + QLatin1String(HttpApi::PARTIAL_SUFFIX);
        std::atomic<int> probes{0};
        api->SetFreeSpaceProbe([&](const QString& folder, quint64& freeBytes) {
            ++probes;
            EXPECT_EQ(folder, m_dir.path());
            freeBytes = quint64(qMax<qint64>(0, reserve + c.freeBeyondReserve - QFileInfo(partial).size()));
            return true;
        });
        QSignalSpy progress(api.get(), &HttpApi::TransferProgress);
        const int requestsBefore = m_server.requestCount(QString::fromLatin1(c.path));
        QByteArray buffer;
        EXPECT_EQ(api->GetFile(m_server.url(QString::fromLatin1(c.path)), target, &buffer, QString(), nullptr, false),
                  c.expected);
        EXPECT_GE(probes.load(), 1);
        const qint64 bodyBytes = progress.isEmpty() ? 0 : progress.last().at(0).toLongLong();
        EXPECT_LE(bodyBytes, c.mostBodyBytes);
        EXPECT_FALSE(QFile::exists(partial));
        if (c.expected == CE_SUCCESS) {
            QString why;
            EXPECT_TRUE(CFakeHttpServer::verifyPatternFile(target, bound, &why)) << why.toStdString();
            ASSERT_TRUE(QFile::remove(target));
            continue;
        }
        EXPECT_FALSE(QFile::exists(target));
        const QByteArray cause = c.expected == CE_FILE_TOO_LARGE ? QByteArray("error 63 : ")
                                                                  : QByteArray("reserve of 104857600 bytes");
        EXPECT_TRUE(buffer.contains(cause)) << buffer.right(300).constData();
        if (c.freeBeyondReserve < 0) {
            EXPECT_EQ(m_server.requestCount(QString::fromLatin1(c.path)), requestsBefore) << "the server was asked";
        }
    }
}

TEST_F(HttpApiTest, DownloadRefusesBadTargetsBeforeTouchingTheFile)
{
    auto api = client();
    const QString target = path(QStringLiteral("kept.bin"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    EXPECT_EQ(api->GetFile(m_server.url(QString()), target, nullptr, QString(), nullptr, false), CE_INVALID_URL);
    EXPECT_EQ(api->GetFile(m_server.url(QStringLiteral("/x")), QString(), nullptr, QString(), nullptr, false),
              CE_FILE_WRITE);
    EXPECT_EQ(readFile(target), QByteArray("kept"));
    HttpApi loggedOut(false);
    EXPECT_EQ(loggedOut.GetFile(m_server.url(QStringLiteral("/x")), target, nullptr, QString(), nullptr, false),
              CE_LOGIN_DENIED);
}

TEST_F(HttpApiTest, UploadsAndMemoryTransfers)
{
    m_server.route("*", QStringLiteral("/up/*"), [](const CFakeHttpRequest& r) {
        return CFakeHttpResponse::text(200, r.method + ' ' + QByteArray::number(r.body.size()));
    });
    m_server.answer("GET", QStringLiteral("/pac"), CFakeHttpResponse::text(200, "function FindProxyForURL(){}"));
    auto api = client();

    const QString source = path(QStringLiteral("source.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(70000, 'u'));
    }
    QByteArray error;
    EXPECT_EQ(api->PutFile(source, m_server.url(QStringLiteral("/up/file")), &error), CE_SUCCESS);
    EXPECT_EQ(m_server.lastRequest().method, QByteArray("PUT"));
    EXPECT_EQ(m_server.lastRequest().body, QByteArray(70000, 'u'));
    EXPECT_EQ(api->PutFile(path(QStringLiteral("absent")), m_server.url(QStringLiteral("/up/file")), &error),
              CE_FILE_READ);

    QByteArray data("chunked body");
    EXPECT_EQ(api->WriteHttpData(m_server.url(QStringLiteral("/up/raw")), &data, &error), CE_SUCCESS);
    EXPECT_EQ(m_server.lastRequest().method, QByteArray("POST"));
    EXPECT_EQ(m_server.lastRequest().header("Transfer-Encoding"), QByteArray("chunked"));
    EXPECT_EQ(m_server.lastRequest().body, data);

    // Read into memory: appended to what the buffer already holds.
    QByteArray pac("prefix:");
    EXPECT_EQ(api->ReadHttpData(m_server.url(QStringLiteral("/pac")), &pac, &error), CE_SUCCESS);
    EXPECT_EQ(pac, QByteArray("prefix:function FindProxyForURL(){}"));
    EXPECT_EQ(api->ReadHttpData(m_server.url(QStringLiteral("/pac")), nullptr, &error), CE_NO_TARGET_BUFFER);
    QByteArray missing;
    EXPECT_EQ(api->ReadHttpData(m_server.url(QStringLiteral("/none")), &missing, &error),
              ConnectionError(CURLE_HTTP_RETURNED_ERROR));
    EXPECT_TRUE(error.contains("Comunication finished with error 22")) << error.constData();
}

// Responses kept in memory are bounded: one byte past the limit fails the transfer with
// libcurl's write error instead of growing the buffer; exactly the limit still arrives whole.
TEST_F(HttpApiTest, ResponsesKeptInMemoryAreBounded)
{
    const qint64 limit = 100000;
    m_server.answer("*", QStringLiteral("/fits"), CFakeHttpResponse::stream(limit));
    m_server.answer("*", QStringLiteral("/over"), CFakeHttpResponse::stream(limit + 1));
    CFakeHttpResponse chunked = CFakeHttpResponse::stream(limit + 1);
    chunked.chunked = true;
    m_server.answer("*", QStringLiteral("/over-chunked"), chunked);
    auto api = client();
    EXPECT_EQ(api->memoryBodyLimit(), HttpApi::DEFAULT_MEMORY_BODY_LIMIT);
    api->SetMemoryBodyLimit(limit);

    struct Case {
        const char* name;
        std::function<ConnectionError(const QString&, QByteArray*)> call;
    };
    const std::vector<Case> cases = {
        {"GetRestDataExt",
         [&](const QString& url, QByteArray* b) { return api->GetRestDataExt(url, QString(), nullptr, b, nullptr, nullptr, 5); }},
        {"PostRestDataExt",
         [&](const QString& url, QByteArray* b) {
             return api->PostRestDataExt(url, QString(), nullptr, b, nullptr, nullptr, 5, QString());
         }},
        {"GetRestData", [&](const QString& url, QByteArray* b) { return api->GetRestData(url, nullptr, b, nullptr); }},
        {"ReadHttpData", [&](const QString& url, QByteArray* b) { return api->ReadHttpData(url, b, nullptr); }},
    };
    for (const Case& c : cases) {
        QByteArray body;
        EXPECT_EQ(c.call(m_server.url(QStringLiteral("/fits")), &body), CE_SUCCESS) << c.name;
        EXPECT_EQ(body.size(), limit) << c.name;
        EXPECT_TRUE(CFakeHttpServer::verifyPattern(body)) << c.name;
        for (const char* over : {"/over", "/over-chunked"}) {
            body.clear();
            EXPECT_EQ(c.call(m_server.url(QLatin1String(over)), &body), ConnectionError(CURLE_WRITE_ERROR))
                << c.name << " " << over;
            EXPECT_LE(body.size(), limit) << c.name << " " << over;
        }
    }
    // Without a buffer to keep it, nothing is bounded.
    EXPECT_EQ(api->GetRestDataExt(m_server.url(QStringLiteral("/over")), QString(), nullptr, nullptr, nullptr, nullptr, 5),
              CE_SUCCESS);
    api->SetMemoryBodyLimit(0);
    EXPECT_EQ(api->memoryBodyLimit(), HttpApi::DEFAULT_MEMORY_BODY_LIMIT);
}

TEST_F(HttpApiTest, FileOperationsGoThroughTheProxy)
{
    m_server.setFallback([](const CFakeHttpRequest& r) { return CFakeHttpResponse::text(200, "via proxy " + r.target); });
    HttpApi api(false);
    api.SetHost(QStringLiteral("127.0.0.2"), 8081);
    api.SetScheme(QStringLiteral("http"));
    ASSERT_TRUE(api.SetProxyServer(QStringLiteral("127.0.0.1"), m_server.port(), PROXY_HTTP));
    ASSERT_EQ(api.Login(true, QString(), QString()), CE_SUCCESS);
    QByteArray data;
    EXPECT_EQ(api.ReadHttpData(QStringLiteral("http://127.0.0.2:8081/file.txt"), &data, nullptr), CE_SUCCESS);
    EXPECT_EQ(data, QByteArray("via proxy http://127.0.0.2:8081/file.txt"));
}

TEST(HtmlReaderTest, ReadsTheElementTextOnce)
{
    QByteArray page("<html><PRE>a.bin 12\nb.bin 34</PRE></html>");
    QBuffer device(&page);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    HtmlReader reader(&device);
    EXPECT_EQ(reader.readTag(QStringLiteral("pre")), QStringLiteral("a.bin 12\nb.bin 34"));
    EXPECT_TRUE(reader.readTag(QStringLiteral("pre")).isEmpty());
    HtmlReader none(nullptr);
    EXPECT_TRUE(none.readHtmlPage().isEmpty());
}

namespace {

// A directory index as nginx writes it (a "pre" block) and as Apache's fancy index writes it
// (a table, each entry linked by its icon and its name).
const char* const PRE_INDEX =
    "<html><head><title>Index of /fw/</title></head><body><h1>Index of /fw/</h1><hr><pre>"
    "<a href=\"../\">../</a>\n"
    "<a href=\"drivers/\">drivers/</a>                                           01-Jan-2026 10:00       -\n"
    "<a href=\"fw%20pack.zip\">fw pack.zip</a>                                   01-Jan-2026 10:00    1234\n"
    "<a href='notes.txt?x=1'>notes.txt</a>                                       01-Jan-2026 10:00      12\n"
    "<a href=\"a&amp;b.bin\">a&amp;b.bin</a>                                     01-Jan-2026 10:00      12\n"
    "<a href=\"..%2Fetc%2Fpasswd\">evil</a>  <a href=\"https://elsewhere/x\">x</a>  <a href=\"/abs\">abs</a>\n"
    "</pre><hr></body></html>";
const char* const TABLE_INDEX =
    "<html><body><h1>Index of /fw</h1><table>"
    "<tr><th><a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=M;O=A\">Last modified</a></th></tr>"
    "<tr><td><a href=\"/\">Parent Directory</a></td></tr>"
    "<tr><td><a href=\"image.iso\"><img src=\"/icons/f.gif\"></a></td><td><a href=\"image.iso\">image.iso</a></td>"
    "<td align=\"right\">2026-01-01 10:00</td><td>4.0M</td></tr>"
    "<tr><td><a href=\"sub/\"><img src=\"/icons/d.gif\"></a></td><td><a href=\"sub/\">sub/</a></td></tr>"
    "</table></body></html>";

QStringList entryNames(const QList<QUrlInfo>& entries)
{
    QStringList names;
    for (const QUrlInfo& entry : entries)
        names << entry.name() + (entry.isDir() ? QStringLiteral("/") : QString());
    return names;
}

} // namespace

TEST(HtmlReaderTest, ListingHoldsTheEntriesOfTheIndexOnly)
{
    struct Case {
        const char* page;
        bool parsed;
        QStringList names;
    };
    const Case cases[] = {
        {PRE_INDEX, true,
         {QStringLiteral("drivers/"), QStringLiteral("fw pack.zip"), QStringLiteral("notes.txt"),
          QStringLiteral("a&b.bin")}},
        {TABLE_INDEX, true, {QStringLiteral("image.iso"), QStringLiteral("sub/")}},
        {"<html><pre>\n<a href=\"../\">../</a>\n</pre></html>", true, {}},
        {"<html><body>Not Found</body></html>", false, {}},
    };
    for (const Case& c : cases) {
        QByteArray page(c.page);
        QBuffer device(&page);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        HtmlReader reader(&device);
        QStringList names(QStringLiteral("stale"));
        EXPECT_EQ(reader.readListing(&names), c.parsed) << c.page;
        if (c.parsed) {
            EXPECT_EQ(names, c.names) << c.page;
        }
    }
}

TEST_F(HttpApiTest, ListingIsFetchedAsideParsedAndRemoved)
{
    m_server.answer("GET", QStringLiteral("/fw/"), CFakeHttpResponse::text(200, PRE_INDEX, "text/html"));
    m_server.answer("GET", QStringLiteral("/apache/"), CFakeHttpResponse::text(200, TABLE_INDEX, "text/html"));
    m_server.answer("GET", QStringLiteral("/plain/"), CFakeHttpResponse::text(200, "just text"));
    auto api = client();
    // Nothing lands in the working folder.
    struct WorkingFolder {
        const QString previous = QDir::currentPath();
        ~WorkingFolder() { QDir::setCurrent(previous); }
    } restore;
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));

    QList<QUrlInfo> entries;
    EXPECT_EQ(api->ListDir(m_server.url(QStringLiteral("/fw")), &entries), CE_SUCCESS);
    EXPECT_EQ(m_server.lastRequest().path, QStringLiteral("/fw/"));
    EXPECT_EQ(entryNames(entries), (QStringList{QStringLiteral("drivers/"), QStringLiteral("fw pack.zip"),
                                                QStringLiteral("notes.txt"), QStringLiteral("a&b.bin")}));
    ASSERT_EQ(entries.size(), 4);
    EXPECT_TRUE(entries.at(0).isDir());
    EXPECT_TRUE(entries.at(1).isFile());

    entries.clear();
    EXPECT_EQ(api->ListDir(m_server.url(QStringLiteral("/apache/")), &entries), CE_SUCCESS);
    EXPECT_EQ(entryNames(entries), (QStringList{QStringLiteral("image.iso"), QStringLiteral("sub/")}));

    // A page that is no index, and no page at all, are failures without entries.
    entries.clear();
    EXPECT_EQ(api->ListDir(m_server.url(QStringLiteral("/plain")), &entries), CE_NOTHING_RETURNED);
    EXPECT_EQ(api->ListDir(m_server.url(QStringLiteral("/missing")), &entries),
              ConnectionError(CURLE_HTTP_RETURNED_ERROR));
    EXPECT_TRUE(entries.isEmpty());

    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

namespace {

// A TLS fake answering "/rest/version", and a CA file of the test's own that the clients trust.
class HttpApiTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(tls.valid) << tls.error.toStdString();
        ASSERT_TRUE(server.setTls(tls));
        ASSERT_TRUE(server.listen());
        server.answer("GET", QStringLiteral("/rest/version"), CFakeHttpResponse::json(200, "{\"v\":1}"));
        ASSERT_TRUE(m_dir.isValid());
        caFile = m_dir.filePath(QStringLiteral("ca.pem"));
    }

    // Each version a second apart: a coarse file system clock must not hide the change.
    bool writeCa(const QByteArray& content)
    {
        QFile file(caFile);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
               && file.flush()
               && file.setFileTime(QDateTime::currentDateTime().addSecs(++m_writes), QFileDevice::FileModificationTime);
    }

    const CFakeTlsFiles& tls = CFakeTls::files();
    CFakeHttpServer server{CFakeHttpServer::OwnThread};
    QString caFile;

private:
    QTemporaryDir m_dir;
    int m_writes = 0;
};

} // namespace

// Every handshake of a new client verifies against one store parsed from the trusted files,
// and the trust still follows the files: a changed CA file is read again on the next request.
TEST_F(HttpApiTrust, HandshakesShareTheParsedStoreUntilTheCaFileChanges)
{
    const QByteArray ca = readFile(tls.caCertificate);
    const QByteArray otherCa = readFile(tls.otherCaCertificate);
    ASSERT_FALSE(ca.isEmpty());
    ASSERT_FALSE(otherCa.isEmpty());
    ASSERT_TRUE(writeCa(ca));
    CScopedEnv caSetting("KYTESXI_CA_FILE", QFile::encodeName(caFile));
    CScopedEnv insecure("KYTESXI_TLS_INSECURE", QByteArray());

    auto get = [&]() {
        HttpApi api(false);
        api.SetHost(QStringLiteral("127.0.0.1"), server.port());
        api.SetScheme(QStringLiteral("https"));
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        QByteArray body;
        QByteArray headers;
        return api.GetRestDataExt(server.url(QStringLiteral("/rest/version")), QString(), nullptr, &body, &headers,
                                  nullptr, 10);
    };

    const int before = CurlTrustStore::storesBuilt();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get(), CE_SUCCESS) << i;
    EXPECT_EQ(CurlTrustStore::storesBuilt(), before + 1);

    // Another authority added beside it: read again, still trusted.
    ASSERT_TRUE(writeCa(ca + otherCa));
    EXPECT_EQ(get(), CE_SUCCESS);
    EXPECT_EQ(get(), CE_SUCCESS);
    EXPECT_EQ(CurlTrustStore::storesBuilt(), before + 2);

    // Only the other authority left: the fake's certificate is no longer trusted.
    ASSERT_TRUE(writeCa(otherCa));
    EXPECT_EQ(get(), ConnectionError(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(CurlTrustStore::storesBuilt(), before + 3);
}

// One client whose trusted file is rewritten between two of its requests: the next request
// verifies against what the file holds now, not against the store its earlier requests used.
TEST_F(HttpApiTrust, AClientFollowsItsCaFileFromOneRequestToTheNext)
{
    ASSERT_TRUE(writeCa(readFile(tls.caCertificate)));
    CScopedEnv caSetting("KYTESXI_CA_FILE", QFile::encodeName(caFile));
    CScopedEnv insecure("KYTESXI_TLS_INSECURE", QByteArray());
    HttpApi api(true);
    api.SetHost(QStringLiteral("127.0.0.1"), server.port());
    api.SetScheme(QStringLiteral("https"));
    ASSERT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
    auto get = [&]() {
        QByteArray body;
        QByteArray headers;
        return api.GetRestDataExt(server.url(QStringLiteral("/rest/version")), QString(), nullptr, &body, &headers,
                                  nullptr, 10);
    };
    const int before = CurlTrustStore::storesBuilt();
    EXPECT_EQ(get(), CE_SUCCESS);
    EXPECT_EQ(get(), CE_SUCCESS);
    EXPECT_LE(CurlTrustStore::storesBuilt(), before + 1);

    ASSERT_TRUE(writeCa(readFile(tls.otherCaCertificate)));
    EXPECT_EQ(get(), ConnectionError(CURLE_PEER_FAILED_VERIFICATION));
    ASSERT_TRUE(writeCa(readFile(tls.caCertificate)));
    EXPECT_EQ(get(), CE_SUCCESS);
}

namespace {

// A client of a TLS fake that trusts the fake's authority.
class HttpApiKeepAliveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(CFakeTls::files().valid) << CFakeTls::files().error.toStdString();
        ASSERT_TRUE(m_server.setTls(CFakeTls::files()));
        ASSERT_TRUE(m_server.listen());
        newClient();
        ASSERT_TRUE(m_api->IsLoggedIn());
    }

    void newClient()
    {
        m_api.reset(new HttpApi(true));
        m_api->SetHost(QStringLiteral("127.0.0.1"), m_server.port());
        m_api->SetScheme(QStringLiteral("https"));
        EXPECT_EQ(m_api->Login(false, QString(), QString()), CE_SUCCESS);
    }

    ConnectionError get(const QString& path)
    {
        QByteArray body;
        QByteArray headers;
        return m_api->GetRestDataExt(m_server.url(path), QString(), nullptr, &body, &headers, nullptr, 10);
    }

    ConnectionError send(const QString& method, const QString& path)
    {
        const QByteArray payload("{\"a\":1}");
        QByteArray body;
        QByteArray headers;
        if (method == QLatin1String("DELETE"))
            return m_api->DeleteRestData(m_server.url(path), QString(), &payload, &body, &headers, nullptr, 10);
        return m_api->PostRestDataExt(m_server.url(path), QString(), &payload, &body, &headers, nullptr, 10, method);
    }

    CScopedEnv m_caFile{"KYTESXI_CA_FILE", CFakeTls::files().caCertificate.toLocal8Bit()};
    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray()};
    CFakeHttpServer m_server{CFakeHttpServer::OwnThread};
    std::unique_ptr<HttpApi> m_api;
};

} // namespace

// The REST operations of one client travel on one verified TLS connection: one handshake for
// the lot, not one per request.
TEST_F(HttpApiKeepAliveTest, RestRequestsOfOneClientShareOneConnection)
{
    m_server.setFallback([](const CFakeHttpRequest& r) { return CFakeHttpResponse::json(200, "{\"m\":\"" + r.method + "\"}"); });
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(get(QStringLiteral("/rest/v1/Managers")), CE_SUCCESS) << i;
    EXPECT_EQ(send(QStringLiteral("PATCH"), QStringLiteral("/rest/v1/a")), CE_SUCCESS);
    EXPECT_EQ(send(QStringLiteral("PUT"), QStringLiteral("/rest/v1/a")), CE_SUCCESS);
    EXPECT_EQ(send(QStringLiteral("DELETE"), QStringLiteral("/rest/v1/a")), CE_SUCCESS);
    EXPECT_EQ(m_server.requestCount(), 8);
    EXPECT_EQ(m_server.connectionCount(), 1);
    EXPECT_EQ(m_server.handshakeCount(), 1);
    EXPECT_EQ(m_server.connectionsUsed(), 1);

    // Verification stays as it was: a peer that the trust no longer covers is refused, also
    // on the connection already open.
    CScopedEnv otherCa("KYTESXI_CA_FILE", CFakeTls::files().otherCaCertificate.toLocal8Bit());
    EXPECT_EQ(get(QStringLiteral("/rest/v1/Managers")), ConnectionError(CURLE_PEER_FAILED_VERIFICATION));
}

// The peer ends a kept connection: after answering (its keep-alive ran out), or under the next
// request without answering it. A connection the peer closed before the request costs only a new
// one (also after a TLS close, which libcurl alone takes for a live connection); a request the
// peer took and left unanswered fails, whatever its method, and reaches the
// peer once: the transport never sends it again (its caller counts the attempt). A POST rides
// on a kept connection only where its client allows it, under the same rule.
TEST_F(HttpApiKeepAliveTest, ARequestTheClosingPeerLeftUnansweredReachesItOnce)
{
    struct Case {
        const char* what;
        const char* method;
        bool closeAfterFirstAnswer; // the peer closes once it answered the first request
        bool dropSecond;            // the peer closes under the second request, unanswered
        ConnectionError result;
        int secondLogged;           // how often the second request reached the peer
        int connections;
        bool postsKept;             // the client lets POSTs ride its kept connection
        bool sameConnection;        // the second request came on the first one's connection
    };
    const Case cases[] = {
        {"GET after a peer that closed after answering", "GET", true, false, CE_SUCCESS, 1, 2, false, false},
        {"GET dropped on the kept connection", "GET", false, true, ConnectionError(CURLE_GOT_NOTHING), 1, 2, false,
         true},
        {"PATCH dropped on the kept connection", "PATCH", false, true, ConnectionError(CURLE_GOT_NOTHING), 1, 2, false,
         true},
        {"PUT dropped on the kept connection", "PUT", false, true, ConnectionError(CURLE_GOT_NOTHING), 1, 2, false,
         true},
        {"DELETE dropped on the kept connection", "DELETE", false, true, ConnectionError(CURLE_GOT_NOTHING), 1, 2,
         false, true},
        {"POST goes on a new connection, never twice", "POST", false, true, ConnectionError(CURLE_GOT_NOTHING), 1, 2,
         false, false},
        {"POST on a kept connection, dropped", "POST", false, true, ConnectionError(CURLE_GOT_NOTHING), 1, 2, true,
         true},
        {"POST on a kept connection", "POST", false, false, CE_SUCCESS, 1, 1, true, true},
        {"POST after a peer that closed after answering", "POST", true, false, CE_SUCCESS, 1, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.clearRoutes();
        m_server.clearRequests();
        newClient();
        m_api->SetPostsOnKeptConnection(c.postsKept);
        ASSERT_TRUE(m_api->IsLoggedIn());
        m_server.route("GET", QStringLiteral("/first"), [&c](const CFakeHttpRequest&) {
            CFakeHttpResponse r = CFakeHttpResponse::json(200, "{}");
            r.closeAfterAnswer = c.closeAfterFirstAnswer;
            return r;
        });
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        m_server.route("*", QStringLiteral("/second"), [&c, dropped](const CFakeHttpRequest&) {
            CFakeHttpResponse r = CFakeHttpResponse::json(200, "{}");
            if (c.dropSecond && !dropped->exchange(true))
                r.closeWithoutAnswer = true;
            return r;
        });
        ASSERT_EQ(get(QStringLiteral("/first")), CE_SUCCESS);
        // Its keep-alive ran out: the peer has closed the connection before the next request.
        if (c.closeAfterFirstAnswer) {
            ASSERT_TRUE(CEventWait::until(10000, [this] { return m_server.openConnections() == 0; }));
        }
        const QString method = QLatin1String(c.method);
        const ConnectionError result =
            method == QLatin1String("GET") ? get(QStringLiteral("/second")) : send(method, QStringLiteral("/second"));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(m_server.requestCount(QStringLiteral("/second")), c.secondLogged);
        EXPECT_EQ(m_server.connectionCount(), c.connections);
        const QList<CFakeHttpRequest> logged = m_server.requests();
        ASSERT_EQ(logged.size(), 2);
        EXPECT_EQ(logged.at(0).connection == logged.at(1).connection, c.sameConnection);
    }
}

// A new connection of another client resumes the TLS session its trust set already holds, so
// a peer that closed a kept connection costs no full handshake; a client that trusts another
// set (here the same authority in a file that changed) makes a full handshake of its own.
// Against OpenSSL's own test server, which reports for every page whether the session was new.
TEST(HttpApiTlsSessions, NewConnectionsResumeOnlyTheSessionsOfTheirTrust)
{
    clearProxyEnvironment();
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral("openssl"), {QStringLiteral("s_server"), QStringLiteral("-accept"),
                                             QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"),
                                             tls.serverCertificate, QStringLiteral("-key"), tls.serverKey,
                                             QStringLiteral("-www")});
    if (!server.waitForStarted(10000))
        GTEST_SKIP() << "openssl cannot be run";
    QByteArray output;
    int port = 0;
    QElapsedTimer waited;
    waited.start();
    while (port == 0 && waited.elapsed() < 10000 && server.state() == QProcess::Running) {
        server.waitForReadyRead(200);
        output += server.readAll();
        const int at = output.indexOf("ACCEPT 127.0.0.1:");
        const int end = at < 0 ? -1 : output.indexOf('\n', at);
        if (end > 0)
            port = output.mid(at + 17, end - at - 17).trimmed().toInt();
    }
    ASSERT_GT(port, 0) << output.constData();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString caCopy = dir.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(tls.caCertificate, caCopy));
    CScopedEnv caSetting("KYTESXI_CA_FILE", QFile::encodeName(tls.caCertificate));
    CScopedEnv insecure("KYTESXI_TLS_INSECURE", QByteArray());

    // What the page says of the session: "New" or "Reused".
    auto session = [port]() -> QByteArray {
        HttpApi api(true);
        api.SetHost(QStringLiteral("127.0.0.1"), port);
        api.SetScheme(QStringLiteral("https"));
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        QByteArray body;
        QByteArray headers;
        EXPECT_EQ(api.GetRestDataExt(QStringLiteral("https://127.0.0.1:%1/").arg(port), QString(), nullptr, &body,
                                     &headers, nullptr, 10),
                  CE_SUCCESS);
        if (body.contains("\nReused,"))
            return "Reused";
        return body.contains("\nNew,") ? QByteArray("New") : body;
    };
    EXPECT_EQ(session(), QByteArray("New"));
    EXPECT_EQ(session(), QByteArray("Reused"));
    EXPECT_EQ(session(), QByteArray("Reused"));
    {
        CScopedEnv otherTrust("KYTESXI_CA_FILE", QFile::encodeName(caCopy));
        EXPECT_EQ(session(), QByteArray("New"));
    }

    // A CA file rewritten in place with other content of the same size, its modification time
    // set back, is another trust set: no session of the old one is resumed under it.
    QFile original(tls.caCertificate);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray certificate = original.readAll();
    const QString rewritten = dir.filePath(QStringLiteral("rewritten.pem"));
    auto writeCa = [&rewritten, &certificate](const QByteArray& note) {
        QFile file(rewritten);
        return file.open(QIODevice::WriteOnly) && file.write(note + '\n' + certificate) > 0;
    };
    ASSERT_TRUE(writeCa("# trust a"));
    struct stat before = {};
    ASSERT_EQ(::stat(QFile::encodeName(rewritten).constData(), &before), 0);
    {
        CScopedEnv rewrittenTrust("KYTESXI_CA_FILE", QFile::encodeName(rewritten));
        EXPECT_EQ(session(), QByteArray("New"));
        EXPECT_EQ(session(), QByteArray("Reused"));
        ASSERT_TRUE(writeCa("# trust b"));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(rewritten).constData(), times, 0), 0);
        EXPECT_EQ(session(), QByteArray("New"));

        // A session is resumed only for the share's time; then every peer is verified anew.
        CurlSessionShare::setReuseBoundForTest(200);
        CEventWait::serveFor(300);
        EXPECT_EQ(session(), QByteArray("New"));
        CurlSessionShare::setReuseBoundForTest(0);
    }

    // The HTTP fakes resume sessions as a real server does, counted on their side: every
    // connection after the first resumes, until the share has served its time.
    CFakeHttpServer fake(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(fake.setTls(tls));
    ASSERT_TRUE(fake.listen());
    fake.answer("GET", QStringLiteral("/"), CFakeHttpResponse::json(200, "{}"));
    const auto connect = [&fake]() {
        HttpApi api(true);
        api.SetHost(QStringLiteral("127.0.0.1"), fake.port());
        api.SetScheme(QStringLiteral("https"));
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        QByteArray body;
        QByteArray headers;
        EXPECT_EQ(api.GetRestDataExt(fake.url(), QString(), nullptr, &body, &headers, nullptr, 10), CE_SUCCESS);
    };
    for (int i = 0; i < 3; ++i)
        connect();
    EXPECT_EQ(fake.connectionCount(), 3);
    EXPECT_EQ(fake.handshakeCount(), 3);
    EXPECT_EQ(fake.resumedHandshakeCount(), 2);
    CurlSessionShare::setReuseBoundForTest(200);
    CEventWait::serveFor(300);
    connect();
    connect();
    CurlSessionShare::setReuseBoundForTest(0);
    EXPECT_EQ(fake.handshakeCount(), 5);
    EXPECT_EQ(fake.resumedHandshakeCount(), 3) << "the first connection after the share's time resumed";

    // A fleet's peers, met in turn: each resumes its own session on the next round, however
    // many others were met in between (more than libcurl keeps in one share).
    constexpr int kPeers = 20;
    std::vector<std::unique_ptr<CFakeHttpServer>> fleet;
    for (int i = 0; i < kPeers; ++i) {
        fleet.emplace_back(new CFakeHttpServer(CFakeHttpServer::OwnThread));
        ASSERT_TRUE(fleet.back()->setTls(tls));
        ASSERT_TRUE(fleet.back()->listen());
        fleet.back()->answer("GET", QStringLiteral("/"), CFakeHttpResponse::json(200, "{}"));
    }
    const auto meet = [](CFakeHttpServer& peer) {
        HttpApi api(true);
        api.SetHost(QStringLiteral("127.0.0.1"), peer.port());
        api.SetScheme(QStringLiteral("https"));
        EXPECT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        QByteArray body;
        QByteArray headers;
        EXPECT_EQ(api.GetRestDataExt(peer.url(), QString(), nullptr, &body, &headers, nullptr, 10), CE_SUCCESS);
    };
    for (int round = 0; round < 2; ++round) {
        for (auto& peer : fleet)
            meet(*peer);
    }
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_EQ(fleet[size_t(i)]->handshakeCount(), 2) << i;
        EXPECT_EQ(fleet[size_t(i)]->resumedHandshakeCount(), 1) << i;
    }
    server.kill();
    server.waitForFinished(10000);
}

namespace {

// Runs one GET of `url` on a thread of its own, as a REST worker or a probe lane does.
struct TransferOnThread {
    // totalTimeout: the transfer's own bound in seconds (0: the client's default).
    explicit TransferOnThread(HttpApi& api, const QString& url, int totalTimeout = 20)
        : api(api), thread([this, &api, url, totalTimeout] {
              result = api.GetRestDataExt(url, QString(), nullptr, &body, &headers, &error, totalTimeout);
              ended = true;
          })
    {
    }
    ~TransferOnThread()
    {
        // A transfer the test gave up on still ends, at the client's next look at its flags.
        if (!ended)
            api.CancelTransfer();
        if (thread.joinable())
            thread.join();
    }
    // Waits, bounded, for the transfer's end.
    bool waitForEnd()
    {
        QElapsedTimer waited;
        waited.start();
        while (!ended && waited.elapsed() < 30000)
            QThread::msleep(5);
        if (ended)
            thread.join();
        return ended;
    }

    std::atomic<bool> ended{false};
    ConnectionError result = CE_INTERNAL_ERROR;
    QByteArray body;
    QByteArray headers;
    QByteArray error;
    HttpApi& api;
    std::thread thread;
};

// Leaves the stop's cut to its hook alone while it lives: libcurl's progress callback, which
// would end the transfer about a second later, no longer looks at the cut.
struct OnlyTheHookCuts {
    OnlyTheHookCuts() { HttpApi::setStopCutAtProgressForTest(false); }
    ~OnlyTheHookCuts() { HttpApi::setStopCutAtProgressForTest(true); }
    OnlyTheHookCuts(const OnlyTheHookCuts&) = delete;
    OnlyTheHookCuts& operator=(const OnlyTheHookCuts&) = delete;
};

} // namespace

// Once the service's stop has begun, a transfer is cut in whatever phase it waits, whichever
// thread runs it: its connect to a peer whose accept queue is full, its TLS handshake with a
// peer that took the connection and says nothing, its wait for an answer that never comes, on a
// new connection or on one kept from the client's earlier request. The stop's hook reaches it
// through its socket at once: libcurl's progress callback is kept out of the cut here and the
// transfer's own bound is far beyond the wait for its end, so only the hook can end it. It is told
// as cut by the stop (not as the peer's failure), and nothing more reaches the peer: the
// client's next request is cut before it opens a connection. The stop's own work still goes
// through, and on the cut client it takes a new connection, never the one the cut shut down.
TEST_F(HttpApiTest, TheServicesStopCutsATransferInEveryPhaseAndNothingFollowsIt)
{
    enum Phase { Connect, Handshake, Answer };
    struct Case {
        const char* name;
        Phase phase;
        bool https;
        bool keptConnection; // the hung request rides the connection of an answered one
    };
    const Case cases[] = {
        {"connect, the accept queue full", Connect, false, false},
        {"TLS handshake never answered", Handshake, true, false},
        {"answer never given", Answer, false, false},
        {"answer never given on a kept connection", Answer, false, true},
        {"answer never given on a kept TLS connection", Answer, true, true},
    };
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    CScopedEnv caSetting("KYTESXI_CA_FILE", QFile::encodeName(tls.caCertificate));
    CScopedEnv insecure("KYTESXI_TLS_INSECURE", QByteArray());
    const OnlyTheHookCuts onlyTheHook;
    m_server.answer("GET", QStringLiteral("/ok"), CFakeHttpResponse::text(200, "ok"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeHttpServer peer(CFakeHttpServer::OwnThread);
        if (c.https) {
            ASSERT_TRUE(peer.setTls(tls));
        }
        ASSERT_TRUE(peer.listen());
        CFakeHttpResponse hang;
        hang.hang = true;
        peer.answer("GET", QStringLiteral("/x"), hang);
        peer.answer("GET", QStringLiteral("/first"), CFakeHttpResponse::text(200, "first"));
        if (c.phase == Handshake)
            peer.setSilentConnections(true);
        if (c.phase == Connect) {
            ASSERT_TRUE(peer.setAcceptQueueFull(true));
        }
        const int pendingBefore = c.phase == Connect ? peer.pendingConnects() : 0;
        auto api = std::make_unique<HttpApi>(c.https);
        api->SetHost(QStringLiteral("127.0.0.1"), peer.port());
        api->SetScheme(QLatin1String(c.https ? "https" : "http"));
        ASSERT_EQ(api->Login(false, QString(), QString()), CE_SUCCESS);
        if (c.keptConnection) {
            QByteArray body;
            QByteArray headers;
            QByteArray error;
            ASSERT_EQ(api->GetRestDataExt(peer.url(QStringLiteral("/first")), QString(), nullptr, &body, &headers,
                                          &error, 20),
                      CE_SUCCESS);
            ASSERT_EQ(body, QByteArray("first"));
        }
        const int requestsBefore = peer.requestCount();
        const QString url = peer.url(QStringLiteral("/x"));
        {
            // Bounded by the client's default, far beyond the wait for its end below.
            TransferOnThread transfer(*api, url, 0);
            // The transfer waits where the case has it before the stop begins.
            QElapsedTimer reached;
            reached.start();
            const auto waiting = [&] {
                switch (c.phase) {
                case Connect: return peer.pendingConnects() > pendingBefore;
                case Handshake: return peer.connectionCount() == 1;
                case Answer: return peer.requestCount() == requestsBefore + 1;
                }
                return false;
            };
            while (!waiting() && !transfer.ended && reached.elapsed() < 10000)
                QThread::msleep(5);
            ASSERT_TRUE(waiting());
            if (c.keptConnection) {
                ASSERT_EQ(peer.connectionCount(), 1);
            }
            CServiceStop::begin();
            ASSERT_TRUE(transfer.waitForEnd());
            EXPECT_EQ(transfer.result, CE_CUT_BY_STOP);
            EXPECT_EQ(transfer.error, QByteArray("====> Cut by the service's stop"));
        }
        // Nothing more goes to the peer: the next request ends before it opens a connection.
        const int connections = peer.connectionCount();
        const int requests = peer.requestCount();
        {
            TransferOnThread again(*api, url);
            ASSERT_TRUE(again.waitForEnd());
            EXPECT_EQ(again.result, CE_CUT_BY_STOP);
        }
        // The cut connect's own entry may stay in the kernel's table a moment after its close;
        // a connect made after the cut would stay there, as the accept queue is full.
        const int pendingAfter = c.phase == Connect ? pendingBefore : 0;
        QElapsedTimer settled;
        settled.start();
        while (peer.pendingConnects() > pendingAfter && settled.elapsed() < 2000)
            QThread::msleep(10);
        EXPECT_EQ(peer.pendingConnects(), pendingAfter);
        EXPECT_EQ(peer.connectionCount(), connections);
        EXPECT_EQ(peer.requestCount(), requests);
        if (c.phase == Answer) {
            // The stop's own work with the same client takes a new connection, never the one
            // the cut shut down.
            const CServiceStop::OwnWork stopsOwnWork;
            QByteArray body;
            QByteArray headers;
            QByteArray error;
            EXPECT_EQ(api->GetRestDataExt(peer.url(QStringLiteral("/first")), QString(), nullptr, &body, &headers,
                                          &error, 20),
                      CE_SUCCESS);
            EXPECT_EQ(body, QByteArray("first"));
            EXPECT_EQ(peer.connectionCount(), connections + 1);
        }
        // The stop's own work (its walk over the processors) is not cut.
        {
            const CServiceStop::OwnWork stopsOwnWork;
            auto own = client();
            QByteArray body;
            QByteArray headers;
            QByteArray error;
            EXPECT_EQ(own->GetRestDataExt(m_server.url(QStringLiteral("/ok")), QString(), nullptr, &body, &headers, &error, 20),
                      CE_SUCCESS);
            EXPECT_EQ(body, QByteArray("ok"));
        }
        CServiceStop::resetForTest();
        ASSERT_TRUE(peer.setAcceptQueueFull(false));
    }
}

namespace {

QByteArray headerValue(const CFakeHttpRequest& request, const QByteArray& name)
{
    for (const auto& header : request.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second.trimmed();
    }
    return QByteArray();
}

} // namespace

// A peer given by name: its look-up runs on a look-up thread, not inside libcurl, so the stop
// cuts a look-up that a resolver leaves unanswered as at once as any other phase of the transfer
// (libcurl's progress callback is kept out of the cut, and the transfer's own bound is far
// beyond the wait for its end): told as cut by the stop, nothing reaches the peer, and the look-up
// left behind ends with its resolver. Then, with the stop taken back, the same client looks the
// name up again; the request still names the host (its Host line), and a name that does not
// resolve is told as libcurl tells it.
TEST_F(HttpApiTest, TheStopCutsANameLookUpThatIsNotAnsweredAndTheNextTransferLooksItUpAgain)
{
    const OnlyTheHookCuts onlyTheHook;
    m_server.answer("GET", QStringLiteral("/ok"), CFakeHttpResponse::text(200, "ok"));
    const std::string name = "appliance.example";
    const QString url = QStringLiteral("http://%1:%2/ok").arg(QString::fromStdString(name)).arg(m_server.port());
    auto api = client(QString::fromStdString(name));
    {
        CScopedTestResolver resolver(CScopedTestResolver::Answers(), {name});
        TransferOnThread transfer(*api, url, 0);
        ASSERT_TRUE(resolver.waitUntilAsked(name, CScopedEnv::slowedBoundMs(10000)));
        QElapsedTimer sinceStop;
        sinceStop.start();
        CServiceStop::begin();
        ASSERT_TRUE(transfer.waitForEnd());
        EXPECT_LT(sinceStop.elapsed(), CScopedEnv::slowedBoundMs(1000));
        EXPECT_EQ(transfer.result, CE_CUT_BY_STOP);
        EXPECT_EQ(transfer.error, QByteArray("====> Cut by the service's stop"));
        EXPECT_EQ(m_server.connectionCount(), 0);
        EXPECT_EQ(HostLookup::threadsRunning(), 1) << "the look-up is left to its resolver";
        resolver.release();
        CServiceStop::resetForTest();
    }
    EXPECT_EQ(HostLookup::threadsRunning(), 0);

    CScopedTestResolver resolver(CScopedTestResolver::Answers{{name, "127.0.0.1"}});
    for (int request = 0; request < 2; ++request) {
        QByteArray body;
        QByteArray headers;
        QByteArray error;
        ASSERT_EQ(api->GetRestDataExt(url, QString(), nullptr, &body, &headers, &error, 20), CE_SUCCESS)
            << error.toStdString();
        EXPECT_EQ(body, QByteArray("ok"));
    }
    // The answer serves the client's next request as libcurl's own cache would.
    EXPECT_EQ(resolver.asked(name), 1);
    ASSERT_FALSE(m_server.requests().isEmpty());
    EXPECT_EQ(headerValue(m_server.requests().last(), "Host"),
              QByteArray::fromStdString(name) + ':' + QByteArray::number(m_server.port()));

    auto unknown = client(QStringLiteral("unknown.example"));
    QByteArray body;
    QByteArray headers;
    QByteArray error;
    EXPECT_EQ(unknown->GetRestDataExt(QStringLiteral("http://unknown.example:%1/ok").arg(m_server.port()), QString(),
                                      nullptr, &body, &headers, &error, 20),
              CE_NO_HOST);
    EXPECT_TRUE(error.contains("Protocol error 6 : Couldn't resolve host name")) << error.toStdString();
}

// The client hands libcurl the address it looked up, and the URL keeps the name: the peer's
// certificate must still name the host as given. A name the certificate carries is taken; another
// name that resolves to the same peer is refused before anything is sent.
TEST_F(HttpApiKeepAliveTest, ACertificateForAnotherNameIsRefusedWhenTheNameWasLookedUpHere)
{
    CScopedTestResolver resolver(CScopedTestResolver::Answers{{"localhost", "127.0.0.1"}, {"other.example", "127.0.0.1"}});
    struct Case {
        const char* host;
        ConnectionError result;
    };
    const Case cases[] = {
        {"localhost", CE_SUCCESS},
        {"other.example", CE_SSL_PEER_UNVERIFIED},
    };
    m_server.answer("GET", QStringLiteral("/x"), CFakeHttpResponse::text(200, "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        m_server.clearRequests();
        HttpApi api(true);
        api.SetHost(QLatin1String(c.host), m_server.port());
        api.SetScheme(QStringLiteral("https"));
        ASSERT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        QByteArray body;
        QByteArray headers;
        QByteArray error;
        EXPECT_EQ(api.GetRestDataExt(QStringLiteral("https://%1:%2/x").arg(QLatin1String(c.host)).arg(m_server.port()),
                                     QString(), nullptr, &body, &headers, &error, 10),
                  c.result)
            << error.toStdString();
        EXPECT_EQ(resolver.asked(c.host), 1);
        EXPECT_EQ(m_server.requestCount(), c.result == CE_SUCCESS ? 1 : 0);
    }
}

// A proxy named in the environment (as the unit's environment file hands it to the service) is
// the transfer's first hop, as libcurl reads it: the client looks the proxy's name up, never the
// URL's host, which only the proxy resolves, and every kind of transfer reaches that host
// through it. A host on the no-proxy list goes direct and is looked up here.
TEST_F(HttpApiTest, AProxyFromTheEnvironmentIsLookedUpInsteadOfTheHostOnlyItResolves)
{
    m_server.answer("GET", QStringLiteral("/file.txt"), CFakeHttpResponse::text(200, "the file"));
    CFakeHttpServer proxy(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(proxy.listen());
    proxy.setForwardProxy({{QStringLiteral("files.example"), QHostAddress(QHostAddress::LocalHost)}});
    CScopedTestResolver resolver(
        CScopedTestResolver::Answers{{"proxy.example", "127.0.0.1"}, {"localhost", "127.0.0.1"}});
    const CScopedEnv viaProxy("http_proxy", "http://proxy.example:" + QByteArray::number(proxy.port()));
    struct Case {
        const char* name;
        const char* host;
        bool throughProxy;
    };
    const Case cases[] = {
        {"a host only the proxy resolves", "files.example", true},
        {"a host of the no-proxy list", "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString host = QLatin1String(c.host);
        const QString url = QStringLiteral("http://%1:%2/file.txt").arg(host).arg(m_server.port());
        auto api = client(host);
        proxy.clearRequests();
        m_server.clearRequests();
        QByteArray body;
        QByteArray headers;
        QByteArray error;
        EXPECT_EQ(api->GetRestDataExt(url, QString(), nullptr, &body, &headers, &error, 20), CE_SUCCESS)
            << error.toStdString();
        EXPECT_EQ(body, QByteArray("the file"));
        QByteArray data;
        EXPECT_EQ(api->ReadHttpData(url, &data, &error), CE_SUCCESS) << error.toStdString();
        EXPECT_EQ(data, QByteArray("the file"));
        const QString target = path(QStringLiteral("%1.txt").arg(host));
        EXPECT_EQ(api->GetFile(url, target, nullptr, QString(), nullptr, false), CE_SUCCESS);
        EXPECT_EQ(readFile(target), QByteArray("the file"));
        // Each reached the host, through the proxy or straight.
        EXPECT_EQ(m_server.requestCount(QStringLiteral("/file.txt")), 3);
        EXPECT_EQ(proxy.requestCount(), c.throughProxy ? 3 : 0);
        for (const CFakeHttpRequest& request : proxy.requests())
            EXPECT_EQ(request.target, url.toLatin1());
        EXPECT_EQ(resolver.asked(c.host), c.throughProxy ? 0 : 1);
    }
    EXPECT_EQ(resolver.asked("proxy.example"), 1) << "the proxy's addresses serve the client's later transfers";
}

namespace {

// Where a transfer goes: through the proxy the environment names for it, through the decoy (a
// proxy named where it must not be taken), or straight to the host.
enum class Via { Proxy, Decoy, Direct };

struct ProxyVariable {
    const char* name;
    Via value; // Proxy, Decoy: that proxy's URL; Direct: the variable set but empty
};

struct ProxyEnvironmentRow {
    const char* name;
    const char* scheme;
    std::vector<ProxyVariable> variables;
    Via via;
};

void PrintTo(const ProxyEnvironmentRow& row, std::ostream* out)
{
    *out << row.name;
}

size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Two fake forward proxies, the only ones that know "files.example", and the host behind them
// on each scheme. The names of the proxies resolve in the client's look-ups; the host's does not.
class HttpApiEnvironmentProxy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(CFakeTls::files().valid) << CFakeTls::files().error.toStdString();
        ASSERT_TRUE(m_tls.setTls(CFakeTls::files()));
        for (CFakeHttpServer* server : {&m_plain, &m_tls, &m_proxy, &m_decoy})
            ASSERT_TRUE(server->listen());
        for (CFakeHttpServer* proxy : {&m_proxy, &m_decoy})
            proxy->setForwardProxy({{QStringLiteral("files.example"), QHostAddress(QHostAddress::LocalHost)}});
        for (CFakeHttpServer* server : {&m_plain, &m_tls})
            server->answer("GET", QStringLiteral("/file.txt"), CFakeHttpResponse::text(200, "the file"));
    }

    void TearDown() override { clearProxyEnvironment(); }

    QByteArray proxyUrl(Via via) const
    {
        if (via == Via::Direct)
            return QByteArray("");
        const bool proxy = via == Via::Proxy;
        return "http://" + QByteArray(proxy ? "proxy.example:" : "decoy.example:")
            + QByteArray::number(proxy ? m_proxy.port() : m_decoy.port());
    }

    void setVariables(const std::vector<ProxyVariable>& variables)
    {
        for (const ProxyVariable& variable : variables)
            qputenv(variable.name, proxyUrl(variable.value));
    }

    void clearRequests()
    {
        for (CFakeHttpServer* server : {&m_plain, &m_tls, &m_proxy, &m_decoy})
            server->clearRequests();
    }

    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray("1")}; // the fakes' certificate names localhost
    CFakeHttpServer m_plain{CFakeHttpServer::OwnThread};
    CFakeHttpServer m_tls{CFakeHttpServer::OwnThread};
    CFakeHttpServer m_proxy{CFakeHttpServer::OwnThread};
    CFakeHttpServer m_decoy{CFakeHttpServer::OwnThread};
};

class HttpApiEnvironmentProxyTest : public HttpApiEnvironmentProxy,
                                    public ::testing::WithParamInterface<ProxyEnvironmentRow>
{
};

} // namespace

// The service chooses the environment's proxy as libcurl would (a variable set but empty counts
// as unset), and libcurl, reading the same environment itself, takes the same way; the client's
// requests and downloads to a host only the proxy resolves reach it through that proxy, and the
// client looks up the proxy's name, never the host's.
TEST_P(HttpApiEnvironmentProxyTest, TheProxyChosenIsTheOneLibcurlWouldTakeAndTheTransferGoesThroughIt)
{
    const ProxyEnvironmentRow& row = GetParam();
    setVariables(row.variables);
    const QString scheme = QLatin1String(row.scheme);
    const bool https = scheme == QLatin1String("https");
    CFakeHttpServer& server = https ? m_tls : m_plain;
    const QString url = QStringLiteral("%1://files.example:%2/file.txt").arg(scheme).arg(server.port());

    QString proxyHost;
    int proxyPort = 0;
    ASSERT_EQ(HttpApi::environmentProxyFor(scheme, QStringLiteral("files.example"), proxyHost, proxyPort),
              row.via != Via::Direct);
    if (row.via != Via::Direct) {
        EXPECT_EQ(proxyHost, QLatin1String(row.via == Via::Proxy ? "proxy.example" : "decoy.example"));
        EXPECT_EQ(proxyPort, (row.via == Via::Proxy ? m_proxy : m_decoy).port());
    }

    // libcurl on its own, with every name it may look up answered here.
    {
        CurlEasyPtr handle(curl_easy_init());
        ASSERT_TRUE(handle);
        CURL* h = handle.get();
        curl_slist* names = nullptr;
        names = curl_slist_append(names, QByteArray("proxy.example:" + QByteArray::number(m_proxy.port())
                                                    + ":127.0.0.1").constData());
        names = curl_slist_append(names, QByteArray("decoy.example:" + QByteArray::number(m_decoy.port())
                                                    + ":127.0.0.1").constData());
        names = curl_slist_append(names, QByteArray("files.example:" + QByteArray::number(server.port())
                                                    + ":127.0.0.1").constData());
        CurlSlistPtr resolve(names);
        curl_easy_setopt(h, CURLOPT_URL, url.toLatin1().constData());
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
        ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
        EXPECT_EQ(m_proxy.requestCount(), row.via == Via::Proxy ? 1 : 0) << "libcurl's own choice";
        EXPECT_EQ(m_decoy.requestCount(), row.via == Via::Decoy ? 1 : 0) << "libcurl's own choice";
        EXPECT_EQ(server.requestCount(QStringLiteral("/file.txt")), 1);
    }
    clearRequests();

    CScopedTestResolver resolver(
        CScopedTestResolver::Answers{{"proxy.example", "127.0.0.1"}, {"decoy.example", "127.0.0.1"}});
    HttpApi api(https);
    api.SetHost(QStringLiteral("files.example"), server.port());
    api.SetScheme(scheme);
    ASSERT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
    QByteArray body;
    QByteArray headers;
    QByteArray error;
    const ConnectionError expected = row.via == Via::Direct ? CE_NO_HOST : CE_SUCCESS;
    EXPECT_EQ(api.GetRestDataExt(url, QString(), nullptr, &body, &headers, &error, 20), expected)
        << error.toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    EXPECT_EQ(api.GetFile(url, folder.filePath(QStringLiteral("file.txt")), nullptr, QString(), nullptr, false),
              expected);
    EXPECT_EQ(server.requestCount(QStringLiteral("/file.txt")), row.via == Via::Direct ? 0 : 2);
    // Through an HTTPS tunnel both ride on one CONNECT.
    EXPECT_EQ(m_proxy.requestCount() > 0, row.via == Via::Proxy);
    EXPECT_EQ(m_decoy.requestCount() > 0, row.via == Via::Decoy);
    EXPECT_EQ(resolver.asked("files.example") > 0, row.via == Via::Direct);
}

INSTANTIATE_TEST_SUITE_P(
    EnvironmentVariables, HttpApiEnvironmentProxyTest,
    ::testing::Values(
        ProxyEnvironmentRow{"https_proxy empty, HTTPS_PROXY set", "https",
                            {{"https_proxy", Via::Direct}, {"HTTPS_PROXY", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"https_proxy empty, ALL_PROXY set", "https",
                            {{"https_proxy", Via::Direct}, {"ALL_PROXY", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"HTTPS_PROXY empty, all_proxy set", "https",
                            {{"HTTPS_PROXY", Via::Direct}, {"all_proxy", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"all_proxy empty, ALL_PROXY set", "https",
                            {{"all_proxy", Via::Direct}, {"ALL_PROXY", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"http_proxy empty, all_proxy set", "http",
                            {{"http_proxy", Via::Direct}, {"all_proxy", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"every variable empty", "https",
                            {{"https_proxy", Via::Direct},
                             {"HTTPS_PROXY", Via::Direct},
                             {"all_proxy", Via::Direct},
                             {"ALL_PROXY", Via::Direct}},
                            Via::Direct},
        ProxyEnvironmentRow{"none set", "https", {}, Via::Direct},
        ProxyEnvironmentRow{"lower case before upper case", "https",
                            {{"https_proxy", Via::Proxy}, {"HTTPS_PROXY", Via::Decoy}}, Via::Proxy},
        ProxyEnvironmentRow{"upper case alone", "https", {{"HTTPS_PROXY", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"the scheme's variable before all_proxy", "https",
                            {{"all_proxy", Via::Decoy}, {"HTTPS_PROXY", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"HTTP_PROXY is never read for http", "http",
                            {{"HTTP_PROXY", Via::Decoy}, {"ALL_PROXY", Via::Proxy}}, Via::Proxy},
        ProxyEnvironmentRow{"http_proxy is not https's", "https", {{"http_proxy", Via::Decoy}}, Via::Direct}));

// The proxy chosen for the transfer's own URL carries its redirect to another scheme too: libcurl
// reads no proxy variable itself, so the name the client looked up is the one it connects to.
TEST_F(HttpApiEnvironmentProxy, ARedirectToAnotherSchemeKeepsTheProxyTheClientLookedUp)
{
    // The decoy is named by address, so that libcurl could reach it without any look-up here.
    qputenv("http_proxy", proxyUrl(Via::Proxy));
    qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(m_decoy.port()));
    const QString moved = QStringLiteral("https://files.example:%1/file.txt").arg(m_tls.port());
    m_plain.answer("GET", QStringLiteral("/moved.txt"), CFakeHttpResponse::redirect(302, moved.toLatin1()));
    CScopedTestResolver resolver(CScopedTestResolver::Answers{{"proxy.example", "127.0.0.1"}});
    HttpApi api(false);
    api.SetHost(QStringLiteral("files.example"), m_plain.port());
    api.SetScheme(QStringLiteral("http"));
    ASSERT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
    QByteArray data;
    QByteArray error;
    EXPECT_EQ(api.ReadHttpData(QStringLiteral("http://files.example:%1/moved.txt").arg(m_plain.port()), &data, &error),
              CE_SUCCESS)
        << error.toStdString();
    EXPECT_EQ(data, QByteArray("the file"));
    EXPECT_EQ(m_tls.requestCount(QStringLiteral("/file.txt")), 1);
    EXPECT_EQ(m_decoy.requestCount(), 0);
    EXPECT_EQ(m_proxy.requestCount(), 2) << "the request, then the redirect's tunnel";
    EXPECT_EQ(resolver.asked("files.example"), 0);
}
