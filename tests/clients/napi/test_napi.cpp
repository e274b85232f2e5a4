// The connection facade and its worker against the loopback fake: immediate results, requests
// on the worker while the caller's events flow, completion codes, downloads, TLS trust, and
// the end of workers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <memory>

#include "eventwait.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "global.h"
#include "httpapi.h"
#include "clients/napitestutil.h"
#include "napithread.h"
#include "scopedenv.h"

namespace {

class NapiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_server.listen());
        ASSERT_TRUE(m_dir.isValid());
    }

    void TearDown() override { EXPECT_TRUE(waitForNoWorkers()); }

    // A logged-in facade for the fake.
    std::unique_ptr<Napi> connect(Napi::ConnectionTypes type = Napi::HTTP, CFakeHttpServer* server = nullptr)
    {
        CFakeHttpServer& target = server ? *server : m_server;
        auto napi = std::make_unique<Napi>(type, QStringLiteral("127.0.0.1"), int(target.port()), QString(), QString());
        EXPECT_EQ(napi->Login(), Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        EXPECT_TRUE(status.completed);
        EXPECT_EQ(status.code, CE_SUCCESS);
        return napi;
    }

    void close(std::unique_ptr<Napi>& napi)
    {
        ASSERT_EQ(napi->Close(), Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        EXPECT_TRUE(status.completed);
        EXPECT_EQ(status.code, CE_SUCCESS);
        napi.reset();
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    CFakeHttpServer m_server; // served by this thread's events, which the status polls pump
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(NapiTest, ImmediateResultsBeforeAndAfterLogin)
{
    Napi napi(Napi::HTTP, QString(), 0, QString(), QString());
    Napi::NapiStatusStruct status = napi.GetCurrentStatus();
    EXPECT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_NOT_CONNECTED);
    EXPECT_EQ(napi.Close(), Napi::NAPI_NOT_CONNECTED);
    EXPECT_EQ(napi.Login(), Napi::NAPI_NO_HOST);
    EXPECT_EQ(NapiThread::liveCount(), 0);
    EXPECT_EQ(napi.GetFile(QStringLiteral("http://[::1"), path(QStringLiteral("x")), nullptr), Napi::NAPI_INVALID_URL);
    EXPECT_EQ(napi.GetFile(QStringLiteral("/no/host"), path(QStringLiteral("x")), nullptr), Napi::NAPI_NO_HOST);
    EXPECT_EQ(napi.SetHostAddress(QStringLiteral("127.0.0.1"), int(m_server.port())), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(napi.SetHostAddress(QStringLiteral("127.0.0.1"), 0), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(napi.GetCurrentPort(), int(m_server.port()));
    EXPECT_EQ(napi.GetFile(m_server.url(QStringLiteral("/x")), path(QStringLiteral("x")), nullptr),
              Napi::NAPI_NOT_CONNECTED);
    status = napi.GetCurrentStatus();
    EXPECT_EQ(status.code, CE_NOT_CONNECTED);

    ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(napi.Login(), Napi::NAPI_ANOTHER_CONNECTION);
    status = waitForCompletion(napi);
    ASSERT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(napi.SetHostAddress(QStringLiteral("127.0.0.9"), 1), Napi::NAPI_CLOSE_REQUIRED);
    EXPECT_EQ(napi.GetCurrentHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(napi.GeCurrentHostURL(), QStringLiteral("http://127.0.0.1:%1").arg(m_server.port()));
    EXPECT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(waitForCompletion(napi).completed);
}

TEST_F(NapiTest, RepeatedLoginRunsOnlyOnAnIdleWorkerAndReportsItsOwnOutcome)
{
    Napi unconnected(Napi::HTTP, QStringLiteral("127.0.0.1"), int(m_server.port()), QString(), QString());
    EXPECT_EQ(unconnected.NewLogin(), Napi::NAPI_NOT_CONNECTED);
    EXPECT_EQ(unconnected.NewLoginSessionKey(), Napi::NAPI_NOT_CONNECTED);
    EXPECT_EQ(NapiThread::liveCount(), 0);

    CFakeHttpResponse hang;
    hang.hang = true;
    m_server.answer("GET", QStringLiteral("/hang"), hang);
    auto napi = connect();
    QByteArray body;
    QByteArray headers;
    ASSERT_EQ(napi->GetRestDataExt(m_server.url(QStringLiteral("/hang")), QString(), nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    EXPECT_EQ(napi->NewLogin(), Napi::NAPI_COMMAND_IN_PROGRESS);
    EXPECT_EQ(napi->NewLoginSessionKey(), Napi::NAPI_COMMAND_IN_PROGRESS);
    EXPECT_TRUE(napi->WaitCurrentOperationCompleted(1));

    // The status is that of the new login, not the one the cut-short request left.
    ASSERT_EQ(napi->NewLogin(), Napi::NAPI_NO_ERROR);
    const Napi::NapiStatusStruct status = waitForCompletion(*napi);
    ASSERT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_ALREADY_LOGGED_IN);
    close(napi);
}

TEST_F(NapiTest, RequestRunsOnTheWorkerWhileTheCallerServesItsEvents)
{
    // The fake answers through this thread's event loop: the request can only complete if the
    // caller keeps serving events while the worker waits for the answer.
    CFakeHttpResponse slow = CFakeHttpResponse::json(200, "{\"state\":\"ok\"}");
    slow.delayMs = 300;
    m_server.answer("GET", QStringLiteral("/rest/v1/state"), slow);
    auto napi = connect();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(5);

    QByteArray body;
    QByteArray headers;
    ASSERT_EQ(napi->GetRestDataExt(m_server.url(QStringLiteral("/rest/v1/state")), QStringLiteral("X-Auth-Token: t1"),
                                   nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    EXPECT_EQ(napi->GetRestDataExt(QString(), QString(), nullptr, &body, &headers), Napi::NAPI_COMMAND_IN_PROGRESS);
    const Napi::NapiStatusStruct status = waitForCompletion(*napi);
    ASSERT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(status.httpStatus, 200);
    EXPECT_EQ(body, QByteArray("{\"state\":\"ok\"}"));
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 200 OK"));
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(m_server.lastRequest().header("X-Auth-Token"), QByteArray("t1"));
    close(napi);
}

TEST_F(NapiTest, RestCallsMapToMethodsAndStatus)
{
    m_server.route("*", QStringLiteral("/rest/*"), [](const CFakeHttpRequest& r) {
        const int status = r.path.section(QLatin1Char('/'), -1).toInt();
        return CFakeHttpResponse::json(status, "{\"method\":\"" + r.method + "\"}");
    });
    auto napi = connect();
    const QByteArray payload("{\"v\":2}");
    struct Case {
        const char* name;
        std::function<Napi::NapiError(const QString&, QByteArray*, QByteArray*)> call;
        QByteArray method;
        int status;
    };
    const QString token = QStringLiteral("X-Auth-Token: abc,Content-Type: application/json");
    Napi* n = napi.get();
    const std::vector<Case> cases = {
        {"GET 200", [&](const QString& u, QByteArray* b, QByteArray* h) { return n->GetRestDataExt(u, token, &payload, b, h); }, "GET", 200},
        {"GET 404", [&](const QString& u, QByteArray* b, QByteArray* h) { return n->GetRestDataExt(u, token, &payload, b, h); }, "GET", 404},
        {"POST 201", [&](const QString& u, QByteArray* b, QByteArray* h) { return n->PostRestDataExt(u, token, &payload, b, h, 0, "POST"); }, "POST", 201},
        {"PUT 200", [&](const QString& u, QByteArray* b, QByteArray* h) { return n->PostRestDataExt(u, token, &payload, b, h, 30, "PUT"); }, "PUT", 200},
        {"PATCH 412", [&](const QString& u, QByteArray* b, QByteArray* h) { return n->PostRestDataExt(u, token, &payload, b, h, 30, "PATCH"); }, "PATCH", 412},
        {"DELETE 500", [&](const QString& u, QByteArray* b, QByteArray* h) { return n->DeleteRestData(u, token, &payload, b, h); }, "DELETE", 500},
    };
    for (const Case& c : cases) {
        QByteArray body;
        QByteArray headers;
        ASSERT_EQ(c.call(m_server.url(QStringLiteral("/rest/%1").arg(c.status)), &body, &headers), Napi::NAPI_NO_ERROR)
            << c.name;
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        ASSERT_TRUE(status.completed) << c.name;
        // An HTTP error status is an answer, not a failure: the status line tells the caller.
        EXPECT_EQ(status.code, CE_SUCCESS) << c.name;
        EXPECT_EQ(status.httpStatus, c.status) << c.name;
        EXPECT_TRUE(headers.startsWith("HTTP/1.1 " + QByteArray::number(c.status))) << c.name;
        EXPECT_EQ(body, "{\"method\":\"" + c.method + "\"}") << c.name;
        EXPECT_EQ(m_server.lastRequest().method, c.method) << c.name;
        EXPECT_EQ(m_server.lastRequest().header("X-Auth-Token"), QByteArray("abc")) << c.name;
    }

    // An empty URL repeats the previous command's URL.
    QByteArray body;
    QByteArray headers;
    ASSERT_EQ(napi->GetRestDataExt(QString(), QString(), nullptr, &body, &headers), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*napi).httpStatus, 500);
    EXPECT_EQ(m_server.lastRequest().path, QStringLiteral("/rest/500"));

    // A URL on another host is refused by the client.
    ASSERT_EQ(napi->GetRestDataExt(QStringLiteral("http://127.0.0.2:%1/rest/200").arg(m_server.port()), QString(),
                                   nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*napi).code, CE_INVALID_URL);
    close(napi);
}

// The worker collects results in objects of its own and hands them over on completion: REST
// bodies and header lines are appended, GetFile's response code is set only when it failed.
TEST_F(NapiTest, ResultsReachTheCallersObjectsOnCompletion)
{
    m_server.answer("*", QStringLiteral("/item"), CFakeHttpResponse::json(200, "{\"a\":1}"));
    m_server.answer("GET", QStringLiteral("/file"), CFakeHttpResponse::text(200, "content"));
    auto napi = connect();

    QByteArray body("prefix:");
    QByteArray headers;
    ASSERT_EQ(napi->GetRestDataExt(m_server.url(QStringLiteral("/item")), QString(), nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    EXPECT_EQ(body, QByteArray("prefix:{\"a\":1}"));
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 200 OK\r\n"));

    QByteArray headLines;
    QByteArray headBody;
    ASSERT_EQ(napi->GetHead(m_server.url(QStringLiteral("/item")), &headLines, &headBody, nullptr), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    EXPECT_TRUE(headLines.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(napi->GetCurrentStatus().httpStatus, 200);

    int httpCode = -1;
    QByteArray buffer;
    ASSERT_EQ(napi->GetFile(m_server.url(QStringLiteral("/file")), path(QStringLiteral("file")), &buffer, QString(),
                            &httpCode),
              Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    EXPECT_EQ(httpCode, -1);
    ASSERT_EQ(napi->GetFile(m_server.url(QStringLiteral("/absent")), path(QStringLiteral("absent")), &buffer,
                            QString(), &httpCode),
              Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(*napi).code, ConnectionError(CURLE_HTTP_RETURNED_ERROR));
    EXPECT_EQ(httpCode, 404);
    close(napi);
}

TEST_F(NapiTest, DownloadOfOneHundredMegabytesWithProgress)
{
    const qint64 size = 100LL * 1024 * 1024;
    CFakeHttpServer big(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(big.listen());
    big.answer("GET", QStringLiteral("/baseline/engine.bin"), CFakeHttpResponse::stream(size));
    auto napi = connect(Napi::HTTP, &big);
    const QString url = big.url(QStringLiteral("/baseline/engine.bin"));
    const QString target = path(QStringLiteral("engine.bin"));
    QByteArray buffer;
    ASSERT_EQ(napi->GetFile(url, target, &buffer, QStringLiteral("no_token_id")), Napi::NAPI_NO_ERROR);

    bool sawRunning = false;
    qint64 lastDone = 0;
    bool monotonic = true;
    QElapsedTimer elapsed;
    elapsed.start();
    Napi::NapiStatusStruct status = napi->GetCurrentStatus();
    while (!status.completed && elapsed.elapsed() < 60000) {
        if (status.transferState == Napi::TRANSFER_DOWNLOAD && status.remoteText == url && status.localText == target)
            sawRunning = true;
        if (status.done < lastDone)
            monotonic = false;
        if (status.done > 0) {
            EXPECT_EQ(status.total, size);
        }
        lastDone = status.done;
        status = napi->GetCurrentStatus();
    }
    ASSERT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_SUCCESS);
    EXPECT_TRUE(sawRunning);
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(status.done, size);
    EXPECT_EQ(status.total, size);
    EXPECT_EQ(status.transferState, Napi::TRANSFER_OTHER);
    EXPECT_TRUE(buffer.isEmpty());
    QString why;
    EXPECT_TRUE(CFakeHttpServer::verifyPatternFile(target, size, &why)) << why.toStdString();
    EXPECT_FALSE(QFile::exists(target + QLatin1String(HttpApi::PARTIAL_SUFFIX)));
    close(napi);
}

TEST_F(NapiTest, FailedDownloadsEndByCodeAndLeaveNoFile)
{
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server.listen());
    CFakeHttpResponse truncated = CFakeHttpResponse::stream(4000000);
    truncated.truncateAfter = 1000000;
    CFakeHttpResponse stalled = CFakeHttpResponse::stream(4000000);
    stalled.stallAfter = 1000;
    server.answer("GET", QStringLiteral("/truncated"), truncated);
    server.answer("GET", QStringLiteral("/stalled"), stalled);
    const struct {
        const char* path;
        ConnectionError code;
    } cases[] = {{"/truncated", ConnectionError(CURLE_PARTIAL_FILE)}, {"/stalled", CE_TIMED_OUT}};
    for (const auto& c : cases) {
        Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), int(server.port()), QString(), QString());
        napi.SetTransferStallTimeout(1);
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
        const QString target = path(QStringLiteral("failed.bin"));
        QByteArray buffer;
        ASSERT_EQ(napi.GetFile(server.url(QString::fromLatin1(c.path)), target, &buffer), Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(napi);
        ASSERT_TRUE(status.completed) << c.path;
        EXPECT_EQ(status.code, c.code) << c.path;
        EXPECT_FALSE(QFile::exists(target)) << c.path;
        EXPECT_FALSE(QFile::exists(target + QLatin1String(HttpApi::PARTIAL_SUFFIX))) << c.path;
        EXPECT_TRUE(buffer.contains("====> Error (GetFile): Communication finished with error")) << c.path;
        EXPECT_LT(buffer.size(), HttpApi::ERROR_EXCERPT_BYTES + 200) << c.path;
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_TRUE(waitForCompletion(napi).completed);
    }
}

TEST_F(NapiTest, TlsPeersAreVerifiedAgainstTheConfiguredTrust)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    CFakeHttpServer secure(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(secure.setTls(tls));
    ASSERT_TRUE(secure.listen());
    secure.answer("GET", QStringLiteral("/rest/version"), CFakeHttpResponse::json(200, "{\"v\":1}"));

    struct Case {
        const char* name;
        QByteArray caFile;
        QByteArray insecure;
        ConnectionError code;
    };
    const Case cases[] = {
        {"unknown CA", QByteArray(), QByteArray(), ConnectionError(CURLE_PEER_FAILED_VERIFICATION)},
        {"test CA trusted", tls.caCertificate.toLocal8Bit(), QByteArray(), CE_SUCCESS},
        {"another CA trusted", tls.otherCaCertificate.toLocal8Bit(), QByteArray(), ConnectionError(CURLE_PEER_FAILED_VERIFICATION)},
        {"missing CA file", QByteArray("/nonexistent/ca.pem"), QByteArray(), ConnectionError(CURLE_SSL_CACERT_BADFILE)},
        {"verification switched off", QByteArray(), QByteArray("1"), CE_SUCCESS},
    };
    for (const Case& c : cases) {
        CScopedEnv caFile("KYTESXI_CA_FILE", c.caFile);
        CScopedEnv insecure("KYTESXI_TLS_INSECURE", c.insecure);
        secure.clearRequests();
        auto napi = connect(Napi::HTTPS, &secure);
        QByteArray body;
        QByteArray headers;
        ASSERT_EQ(napi->GetRestDataExt(secure.url(QStringLiteral("/rest/version")), QString(), nullptr, &body, &headers),
                  Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        ASSERT_TRUE(status.completed) << c.name;
        EXPECT_EQ(status.code, c.code) << c.name;
        if (c.code == CE_SUCCESS) {
            EXPECT_EQ(body, QByteArray("{\"v\":1}")) << c.name;
            EXPECT_TRUE(secure.lastRequest().tls) << c.name;
        } else {
            EXPECT_EQ(secure.requestCount(), 0) << c.name;
        }
        close(napi);
    }
}

TEST_F(NapiTest, CloseAndDeleteLeaveNoWorkerBehind)
{
    m_server.answer("GET", QStringLiteral("/ping"), CFakeHttpResponse::text(200, "pong"));
    auto napi = connect();
    EXPECT_EQ(NapiThread::liveCount(), 1);
    QByteArray body;
    QByteArray headers;
    ASSERT_EQ(napi->GetRestDataExt(m_server.url(QStringLiteral("/ping")), QString(), nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
    ASSERT_EQ(napi->Close(), Napi::NAPI_NO_ERROR);
    const Napi::NapiStatusStruct status = waitForCompletion(*napi);
    EXPECT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_SUCCESS);
    // Once Close has completed the facade takes no command, and can log in again.
    EXPECT_EQ(napi->Close(), Napi::NAPI_NOT_CONNECTED);
    EXPECT_EQ(napi->GetRestDataExt(QString(), QString(), nullptr, &body, &headers), Napi::NAPI_NOT_CONNECTED);
    napi.reset();
    EXPECT_EQ(NapiThread::liveCount(), 0);
}

// A facade whose commands run on the caller's thread: each one has ended when its call returns,
// no worker thread exists, the caller's queued events are not served in the middle of its work,
// and the worker is freed the moment Close returns. Settings stay fixed while connected.
TEST_F(NapiTest, CommandsOnTheCallersThreadEndInsideTheirCall)
{
    CFakeHttpServer server(CFakeHttpServer::OwnThread); // answers without this thread's events
    ASSERT_TRUE(server.listen());
    server.answer("GET", QStringLiteral("/ping"), CFakeHttpResponse::text(200, "pong"));
    server.answer("DELETE", QStringLiteral("/ping"), CFakeHttpResponse::text(404, "gone"));
    auto napi = std::make_unique<Napi>(Napi::HTTP, QStringLiteral("127.0.0.1"), int(server.port()), QString(), QString());
    ASSERT_EQ(napi->SetWorkOnCallerThread(true), Napi::NAPI_NO_ERROR);
    bool served = false;
    QTimer::singleShot(0, [&served] { served = true; });

    ASSERT_EQ(napi->Login(), Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(napi->HasCurrentOperationCompleted());
    EXPECT_EQ(NapiThread::liveCount(), 1);
    EXPECT_EQ(napi->SetWorkOnCallerThread(false), Napi::NAPI_CLOSE_REQUIRED);

    struct Case {
        const char* method;
        ConnectionError code;
        long status;
        QByteArray body;
    };
    const Case cases[] = {
        {"GET", CE_SUCCESS, 200, "pong"},
        {"DELETE", CE_SUCCESS, 404, "gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        QByteArray body;
        QByteArray headers;
        const QString url = server.url(QStringLiteral("/ping"));
        const Napi::NapiError posted = QByteArray(c.method) == "GET"
            ? napi->GetRestDataExt(url, QString(), nullptr, &body, &headers)
            : napi->DeleteRestData(url, QString(), nullptr, &body, &headers);
        ASSERT_EQ(posted, Napi::NAPI_NO_ERROR);
        // Ended and handed over inside the call, without a single event served.
        ASSERT_TRUE(napi->HasCurrentOperationCompleted());
        EXPECT_EQ(body, c.body);
        const Napi::NapiStatusStruct status = napi->GetCurrentStatus();
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.httpStatus, c.status);
        EXPECT_TRUE(napi->WaitCurrentOperationCompleted(1));
    }
    EXPECT_FALSE(served) << "the caller's events ran inside its requests";

    ASSERT_EQ(napi->Close(), Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(napi->HasCurrentOperationCompleted());
    EXPECT_EQ(NapiThread::liveCount(), 0);
    EXPECT_EQ(napi->Close(), Napi::NAPI_NOT_CONNECTED);
    // A new login gets a new worker on this thread; deleting the facade frees it.
    ASSERT_EQ(napi->Login(), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(NapiThread::liveCount(), 1);
    napi.reset();
    EXPECT_EQ(NapiThread::liveCount(), 0);
    EXPECT_EQ(server.requestCount(), 2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(served);
}

// The caller's buffers die with the facade: what the worker had already received of the
// answer never reaches them, neither while the transfer runs nor when it is cut short.
TEST_F(NapiTest, DeletingABusyFacadeEndsItsWorker)
{
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server.listen());
    // Far more than the socket buffers between the two hold: once the fake has sent it all, the
    // worker has received most of it.
    const qint64 partial = 32 * 1024 * 1024;
    CFakeHttpResponse stalled = CFakeHttpResponse::stream(partial + 1024);
    stalled.stallAfter = partial;
    server.answer("GET", QStringLiteral("/stall"), stalled);
    auto napi = connect(Napi::HTTP, &server);
    QByteArray body("untouched");
    QByteArray headers("untouched");
    ASSERT_EQ(napi->GetRestDataExt(server.url(QStringLiteral("/stall")), QString(), nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    ASSERT_TRUE(server.waitForStalledResponses(1, 30000));
    EXPECT_EQ(body, QByteArray("untouched")) << "nothing is written into the caller's buffer while it runs";
    napi.reset();
    EXPECT_EQ(NapiThread::liveCount(), 0);
    EXPECT_EQ(body, QByteArray("untouched"));
    EXPECT_EQ(headers, QByteArray("untouched"));
}

TEST_F(NapiTest, WaitLimitCancelsTheRequestBeforeReportingTimeout)
{
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server.listen());
    CFakeHttpResponse hang;
    hang.hang = true;
    server.answer("GET", QStringLiteral("/hang"), hang);
    server.answer("GET", QStringLiteral("/ok"), CFakeHttpResponse::text(200, "fine"));
    auto napi = connect(Napi::HTTP, &server);
    QByteArray body;
    QByteArray headers;
    ASSERT_EQ(napi->GetRestDataExt(server.url(QStringLiteral("/hang")), QString(), nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(napi->WaitCurrentOperationCompleted(1));
    Napi::NapiStatusStruct status = napi->GetCurrentStatus();
    EXPECT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_TIMED_OUT);
    // The request has really ended: the worker takes the next one.
    ASSERT_EQ(napi->GetRestDataExt(server.url(QStringLiteral("/ok")), QString(), nullptr, &body, &headers),
              Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(napi->WaitCurrentOperationCompleted(10));
    EXPECT_EQ(napi->GetCurrentStatus().code, CE_SUCCESS);
    EXPECT_TRUE(body.endsWith("fine"));
    close(napi);
}

TEST_F(NapiTest, ConnectionTypesWithoutClientCompleteAndEnd)
{
    struct Case {
        Napi::ConnectionTypes type;
        ConnectionError code;
    };
    const Case cases[] = {
        {Napi::SFTP, CE_NOTHING_RETURNED},
        {Napi::SMB, CE_NOTHING_RETURNED},
        // WBEM has its client now: nothing listens on its default port here, so its login
        // fails with the client's connect code (2004) and ends the worker just the same.
        {Napi::WBEM, ConnectionError(2004)},
    };
    for (const Case& c : cases) {
        Napi napi(c.type, QStringLiteral("127.0.0.1"), 0, QStringLiteral("user"), QStringLiteral("pw"));
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR) << c.type;
        const Napi::NapiStatusStruct status = waitForCompletion(napi);
        ASSERT_TRUE(status.completed) << c.type;
        EXPECT_EQ(status.code, c.code) << c.type;
        // The failed login ended the worker: the facade is back to "not connected".
        EXPECT_EQ(napi.Close(), Napi::NAPI_NOT_CONNECTED) << c.type;
    }

}

TEST_F(NapiTest, ProxySlotServesHttpConnectionsOnly)
{
    CFakeHttpServer proxy;
    ASSERT_TRUE(proxy.listen());
    proxy.setFallback([](const CFakeHttpRequest& r) { return CFakeHttpResponse::text(200, "proxied " + r.target); });
    Napi::ProxyHostData slot;
    slot.host = QStringLiteral("127.0.0.1");
    slot.port = proxy.port();

    Napi http(Napi::HTTP, QStringLiteral("127.0.0.2"), 8081, QString(), QString());
    EXPECT_EQ(http.SetProxySettings(slot), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(http.Login(), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(http).code, CE_SUCCESS);
    QByteArray data;
    ASSERT_EQ(http.ReadRawData(&data, QStringLiteral("http://127.0.0.2:8081/proxy.pac")), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(http).code, CE_SUCCESS);
    EXPECT_EQ(data, QByteArray("proxied http://127.0.0.2:8081/proxy.pac"));
    ASSERT_EQ(http.Close(), Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(waitForCompletion(http).completed);

    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    CScopedEnv caFile("KYTESXI_CA_FILE", tls.caCertificate.toLocal8Bit());
    CFakeHttpServer secure;
    ASSERT_TRUE(secure.setTls(tls));
    ASSERT_TRUE(secure.listen());
    secure.answer("GET", QStringLiteral("/pac"), CFakeHttpResponse::text(200, "direct"));
    Napi https(Napi::HTTPS, QStringLiteral("127.0.0.1"), int(secure.port()), QString(), QString());
    EXPECT_EQ(https.SetProxySettings(slot), Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(https.GetCurrentProxySettings().host == slot.host);
    ASSERT_EQ(https.Login(), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(https).code, CE_SUCCESS);
    const int before = proxy.requestCount();
    data.clear();
    ASSERT_EQ(https.ReadRawData(&data, secure.url(QStringLiteral("/pac"))), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(https).code, CE_SUCCESS);
    EXPECT_EQ(data, QByteArray("direct"));
    EXPECT_EQ(proxy.requestCount(), before);
    ASSERT_EQ(https.Close(), Napi::NAPI_NO_ERROR);
    EXPECT_TRUE(waitForCompletion(https).completed);
}

namespace {

// In a process whose time scale is set: REST reads and deletes against a peer that never
// answers end by themselves, well before an unscaled limit would end them.
bool restCallsEndWithinTheirScaledLimit()
{
    clearProxyEnvironment();
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    if (!server.listen())
        return false;
    CFakeHttpResponse hang;
    hang.hang = true;
    server.answer("*", QStringLiteral("/hang"), hang);
    Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), int(server.port()), QString(), QString());
    if (napi.Login() != Napi::NAPI_NO_ERROR || waitForCompletion(napi).code != CE_SUCCESS)
        return false;
    QByteArray body;
    QByteArray headers;
    bool ended = true;
    for (int i = 0; i < 2 && ended; ++i) {
        const Napi::NapiError posted =
            i == 0 ? napi.GetRestDataExt(server.url(QStringLiteral("/hang")), QString(), nullptr, &body, &headers)
                   : napi.DeleteRestData(server.url(QStringLiteral("/hang")), QString(), nullptr, &body, &headers);
        const Napi::NapiStatusStruct status = waitForCompletion(napi, 20000);
        ended = posted == Napi::NAPI_NO_ERROR && status.completed && status.code == CE_TIMED_OUT;
    }
    return ended;
}

} // namespace

// The time scale is read once per process, so the bound is tried in a fresh one.
TEST(NapiScaledBoundDeathTest, RestReadsAndDeletesEndWithinTheScaledTotalLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 120 s become one second.
    CScopedEnv scale("KYTESXI_TIME_SCALE", "120");
    EXPECT_EXIT(::_exit(restCallsEndWithinTheirScaledLimit() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(NapiTest, WmiCommandsArePostedAndCompleteWithNothingReturned)
{
    struct Case {
        const char* name;
        Napi::NapiError (*call)(Napi&);
    };
    const Case cases[] = {
        {"ExecuteWMICommand", [](Napi& n) { return n.ExecuteWMICommand(QStringLiteral("hostname")); }},
        {"ExecuteWMICommandandWait",
         [](Napi& n) { return n.ExecuteWMICommandandWait(QStringLiteral("hostname"), 5); }},
        {"WMICheckLastProcessStatus", [](Napi& n) { return n.WMICheckLastProcessStatus(); }},
        {"WMICheckProcessStatus", [](Napi& n) { return n.WMICheckProcessStatus(QStringLiteral("42")); }},
        {"CleanWMIExecuteLogFiles", [](Napi& n) { return n.CleanWMIExecuteLogFiles(); }},
    };

    // Without a worker nothing is posted.
    Napi unconnected(Napi::HTTP, QStringLiteral("127.0.0.1"), int(m_server.port()), QString(), QString());
    for (const Case& c : cases)
        EXPECT_EQ(c.call(unconnected), Napi::NAPI_NOT_CONNECTED) << c.name;
    EXPECT_EQ(NapiThread::liveCount(), 0);

    // With one, each call is accepted, completes with "nothing returned" and leaves the session
    // usable for the next.
    auto napi = connect();
    for (const Case& c : cases) {
        ASSERT_EQ(c.call(*napi), Napi::NAPI_NO_ERROR) << c.name;
        const Napi::NapiStatusStruct status = waitForCompletion(*napi);
        ASSERT_TRUE(status.completed) << c.name;
        EXPECT_EQ(status.code, CE_NOTHING_RETURNED) << c.name;
    }
    close(napi);
}

// A facade freed by code that its own wait serves (a component's quit slot, say) goes only once
// that wait has returned: the wait still reads the facade after the event.
TEST_F(NapiTest, AFacadeFreedFromInsideItsOwnWaitGoesOnceTheWaitHasReturned)
{
    CFakeHttpResponse late = CFakeHttpResponse::text(200, "late");
    late.delayMs = 300;
    m_server.answer("*", QStringLiteral("/late"), late);
    Napi* napi = connect().release();
    const QPointer<Napi> watched(napi);
    QByteArray response;
    ASSERT_EQ(napi->GetRestData(m_server.url(QStringLiteral("/late")), nullptr, &response), Napi::NAPI_NO_ERROR);
    Napi* owner = napi;
    QTimer::singleShot(0, [&owner] { CGlobal::cleanUpNapiObject(owner, 30000); });

    EXPECT_TRUE(napi->WaitCurrentOperationCompleted(30));

    EXPECT_EQ(owner, nullptr);
    EXPECT_TRUE(CEventWait::until(10000, [&watched] { return watched.isNull(); }));
}

// The network libraries are released only once no worker is left to be inside them.
TEST_F(NapiTest, TheNetworkLibrariesAreReleasedOnlyWithNoWorkerLeft)
{
    m_server.answer("*", QStringLiteral("/ok"), CFakeHttpResponse::text(200, "ok"));
    auto napi = connect();
    EXPECT_EQ(Napi::shutdown(), int(Napi::NAPI_COMMAND_IN_PROGRESS));
    // The connection goes on working.
    QByteArray response;
    ASSERT_EQ(napi->GetRestData(m_server.url(QStringLiteral("/ok")), nullptr, &response), Napi::NAPI_NO_ERROR);
    const Napi::NapiStatusStruct status = waitForCompletion(*napi);
    EXPECT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(response, QByteArray("ok"));
    close(napi);

    ASSERT_TRUE(waitForNoWorkers());
    EXPECT_EQ(Napi::shutdown(), 0);
    EXPECT_EQ(Napi::startUp(), 0);
}

// A facade given up with its request still running (its close did not come in time) forgets
// the caller's buffers: the late completion writes only into the worker's own copies, so the
// caller frees them at once instead of leaving them to the transfer.
TEST_F(NapiTest, AFacadeGivenUpMidRequestNeverWritesTheCallersFreedBuffers)
{
    CFakeHttpResponse late = CFakeHttpResponse::text(200, QByteArray(4096, 'x'));
    late.delayMs = 500;
    m_server.answer("*", QStringLiteral("/late"), late);
    Napi* napi = connect().release();
    Napi* kept = napi;
    auto body = std::make_unique<QByteArray>();
    auto headers = std::make_unique<QByteArray>();
    ASSERT_EQ(napi->GetRestDataExt(m_server.url(QStringLiteral("/late")), QString(), nullptr, body.get(), headers.get()),
              Napi::NAPI_NO_ERROR);

    CGlobal::cleanUpNapiObject(napi, 50);
    ASSERT_EQ(napi, nullptr);
    body.reset();
    headers.reset();

    // The request completes later, into nothing of the caller's.
    EXPECT_TRUE(CEventWait::until(10000, [kept] { return kept->HasCurrentOperationCompleted(); }));
    delete kept;
}

// A thread that is asked to stop waits for no peer, but a connection it left running would keep
// its worker thread alive past the process's end: the clean-up cancels the request and, once the
// cancel has ended it within a short grace, frees the facade and its worker as usual.
TEST_F(NapiTest, AConnectionWhoseThreadIsStoppedIsCancelledAndFreed)
{
    CFakeHttpResponse hang;
    hang.hang = true;
    m_server.answer("*", QStringLiteral("/hang"), hang);
    const QString url = m_server.url(QStringLiteral("/hang"));
    const int port = int(m_server.port());
    std::atomic<bool> posted{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> freed{false};
    std::unique_ptr<QThread> thread(QThread::create([&] {
        Napi* napi = new Napi(Napi::HTTP, QStringLiteral("127.0.0.1"), port, QString(), QString());
        const QPointer<Napi> watched(napi);
        QByteArray response;
        posted = napi->Login() == Napi::NAPI_NO_ERROR && napi->WaitCurrentOperationCompleted(30)
                 && napi->GetRestData(url, nullptr, &response) == Napi::NAPI_NO_ERROR;
        // The fake serves on the test's thread: it says when the request has reached it.
        QElapsedTimer waited;
        waited.start();
        while (posted && !reached && waited.elapsed() < 30000)
            QThread::msleep(5);
        QThread::currentThread()->requestInterruption();
        CGlobal::cleanUpNapiObject(napi, 30000);
        freed = watched.isNull();
    }));
    thread->start();
    EXPECT_TRUE(CEventWait::until(30000, [this] { return m_server.requestCount(QStringLiteral("/hang")) > 0; }));
    reached = true;
    ASSERT_TRUE(CEventWait::until(60000, [&thread] { return thread->isFinished(); }));
    EXPECT_TRUE(posted);
    EXPECT_TRUE(freed) << "the facade was abandoned with its request";
}
