// The request path of the management-processor REST client against the fake processor: status
// mapping and retries, writes, bodies, headers, misuse, and links that would carry the session
// token to another host.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QWaitCondition>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "constants.h"
#include "eventwait.h"
#include "common/rest/ristestutil.h"

namespace {

const QString kStatePath = QStringLiteral("/rest/v1/state");

int countOf(const QStringList& lines, const QString& line)
{
    return lines.count(line);
}

} // namespace

// A REST worker that sends nothing: it records the requests it is handed and leaves them
// outstanding until the test answers them, in the order the test chooses. It must live on a
// thread of its own, as the adapters block while they wait.
class CHeldRestWorker : public QObject
{
    Q_OBJECT
public:
    struct Request {
        QString url;
        CRestReplyPtr reply;
    };
    // Only something broken makes a test wait this long.
    static constexpr int kWaitBoundMs = 30000;

    // Waits, bounded, until `count` requests have been handed over.
    bool waitForRequests(int count)
    {
        QDeadlineTimer deadline(kWaitBoundMs);
        QMutexLocker locker(&m_mutex);
        while (m_requests.size() < count) {
            if (!m_arrived.wait(&m_mutex, deadline))
                return false;
        }
        return true;
    }

    QList<Request> requests()
    {
        QMutexLocker locker(&m_mutex);
        return m_requests;
    }

    // Completes a request as the real worker does after a 200 with this body.
    static void answer(const Request& request, const QByteArray& body)
    {
        CRestOutcome outcome;
        outcome.code = RC_OK;
        outcome.connectionCode = CE_SUCCESS;
        outcome.httpStatus = 200;
        outcome.body = body;
        outcome.headers = QByteArray("HTTP/1.1 200 OK\r\n");
        (void)request.reply->complete(outcome);
    }

public slots:
    void slotExecuteNapiOperation(QString urlPath, QString operation, QString vykSession, QByteArray body,
                                  CRestReplyPtr reply)
    {
        Q_UNUSED(operation);
        Q_UNUSED(vykSession);
        Q_UNUSED(body);
        QMutexLocker locker(&m_mutex);
        m_requests.append(Request{urlPath, reply});
        m_arrived.wakeAll();
    }

private:
    QMutex m_mutex;
    QWaitCondition m_arrived;
    QList<Request> m_requests;
};

class RisAdapterRequestTest : public RisTest
{
protected:
    void SetUp() override
    {
        RisTest::SetUp();
        m_heldWorker.moveToThread(&m_heldWorkerThread);
        m_heldWorkerThread.start();
    }

    void TearDown() override
    {
        m_heldWorkerThread.quit();
        m_heldWorkerThread.wait(30000);
        RisTest::TearDown();
    }

    // An adapter for the fake processor whose requests go to the held worker.
    std::unique_ptr<CRISAdapter> heldAdapter()
    {
        std::unique_ptr<CRISAdapter> result(new CRISAdapter(QStringLiteral("https://") + firstAddress(),
                                                            QString::fromLatin1(CFakeManagementProcessor::kDefaultToken)));
        // Queued, as the real worker is connected: the adapter's thread waits on the reply.
        EXPECT_TRUE(QObject::connect(result.get(), &CRISAdapter::signalExecuteNapiOperation, &m_heldWorker,
                                     &CHeldRestWorker::slotExecuteNapiOperation, Qt::QueuedConnection));
        return result;
    }

    QThread m_heldWorkerThread;
    CHeldRestWorker m_heldWorker; // lives on m_heldWorkerThread while it runs
};

// Final status to outcome, with how often a GET is sent before the outcome stands.
TEST_F(RisAdapterRequestTest, StatusMappingAndRetryCounts)
{
    struct Case {
        const char* name;
        QList<int> statuses; // answers in order; the processor answers 200 once they run out
        RetCode expected;
        int attempts;
    };
    const Case cases[] = {
        {"200", {200}, RC_OK, 1},
        {"201 Created", {201}, RC_OK, 1},
        {"204 No Content", {204}, RC_HTTP_NO_CONTENT, 1},
        {"400", {400}, RC_HTTP_BAD_REQUEST, 1},
        {"401", {401}, RC_HTTP_UNAUTHORIZED, 1},
        {"412", {412}, RC_STATE_CHANGED_IN_SERVER_SETTINGS, 1},
        {"500 then 200", {500}, RC_OK, 2},
        {"404 then 200", {404}, RC_OK, 2},
        {"503 twice then 200", {503, 503}, RC_OK, 3},
        {"500 seven times", {500, 500, 500, 500, 500, 500, 500}, RC_FAILURE, 7},
        {"404 seven times", {404, 404, 404, 404, 404, 404, 404}, RC_FAILURE, 7},
        {"503 seven times", {503, 503, 503, 503, 503, 503, 503}, RC_FAILURE, 7},
    };
    for (const Case& c : cases) {
        m_processor.clearRequests();
        m_processor.scriptStatuses("GET", kStatePath, c.statuses);
        m_processor.setDocument(kStatePath, R"({"State":"ok"})");
        auto ris = adapter();
        HSharedPtr result;
        EXPECT_EQ(ris->funcRISGet(kStatePath, result), c.expected) << c.name;
        EXPECT_EQ(m_processor.requests().size(), c.attempts) << c.name;
    }
    EXPECT_TRUE(m_log.text().contains(
        QStringLiteral("HTTP response is 500 or unknown after 6 retries; failed to interact with RIS")));
}

// An adapter for a check its caller makes again at its next poll asks once, whatever the answer:
// the answers a GET otherwise sends again (500, 503, 404, no answer) cost one request.
TEST_F(RisAdapterRequestTest, ASingleAttemptAdapterAsksOnceWhateverTheAnswer)
{
    struct Case {
        const char* name;
        int status; // 0: the connection is closed without an answer
        bool ok;
    };
    const Case cases[] = {
        {"200", 200, true}, {"500", 500, false}, {"503", 503, false},
        {"404", 404, false}, {"401", 401, false}, {"no answer", 0, false},
    };
    for (const Case& c : cases) {
        m_processor.clearRequests();
        m_processor.clearScripts();
        if (c.status == 0) {
            CFakeHttpResponse closed;
            closed.closeWithoutAnswer = true;
            m_processor.script("GET", kStatePath, {closed});
        } else {
            m_processor.scriptStatuses("GET", kStatePath, {c.status});
        }
        m_processor.setDocument(kStatePath, R"({"State":"ok"})");
        auto ris = adapter();
        ris->setSingleAttempt(true);
        HSharedPtr result;
        EXPECT_EQ(ris->funcRISGet(kStatePath, result) == RC_OK, c.ok) << c.name;
        EXPECT_EQ(m_processor.requests().size(), 1) << c.name;
    }
}

// No answer at all (the connection is closed) is a failure that is retried like a 500, and
// each attempt is one request: the first goes out on the connection kept from the request
// before and, closed under it, is not sent again by the transport.
TEST_F(RisAdapterRequestTest, TransportFailuresAreRetriedAndBounded)
{
    CFakeHttpResponse closed;
    closed.closeWithoutAnswer = true;
    m_processor.script("GET", kStatePath, {closed});
    m_processor.setDocument(kStatePath, R"({"State":"ok"})");
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_OK);
    ASSERT_FALSE(result.isNull());
    EXPECT_EQ(m_processor.requests().size(), 2);

    m_processor.clearRequests();
    m_processor.setDown(true);
    const int logFrom = m_log.text().size();
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_FAILURE);
    EXPECT_TRUE(result.isNull());
    EXPECT_EQ(m_processor.requests().size(), CRISAdapter::kMaxAttempts);
    EXPECT_EQ(m_processor.server().connectionsUsed(), CRISAdapter::kMaxAttempts);
    // Nothing came back: the failure is told, and no record shows a header or body of nothing.
    const QString log = m_log.text().mid(logFrom);
    EXPECT_TRUE(log.contains(QStringLiteral("HTTP response is 500 or unknown after"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QRegularExpression(QStringLiteral("HTTP response +(header +)?is *\\|")))) << log.toStdString();
    // An answer that came is shown.
    m_processor.setDown(false);
    m_processor.scriptStatuses("GET", kStatePath, QList<int>() << 404 << 404 << 404 << 404 << 404 << 404 << 404);
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_FAILURE);
    EXPECT_TRUE(m_log.text().mid(logFrom).contains(QStringLiteral("HTTP response header is HTTP/1.1 404")))
        << m_log.text().mid(logFrom).toStdString();
}

// Writes go out once and report their outcome: a refusal is a failure for the caller and shows
// in the log with its code; every 2xx answer to a method other than GET is success, while a
// GET's 204 stays "no content" (an empty page).
TEST_F(RisAdapterRequestTest, WritesAreSentOnceAndReportTheirOutcome)
{
    struct Case {
        const char* method;
        int status;
        RetCode expected;
    };
    const Case cases[] = {
        {"PUT", 400, RC_HTTP_BAD_REQUEST},
        {"PATCH", 401, RC_HTTP_UNAUTHORIZED},
        {"patch", 500, RC_HTTP_SERVER_ERROR},
        {"put", 404, RC_FAILURE},
        {"PATCH", 412, RC_STATE_CHANGED_IN_SERVER_SETTINGS},
        {"PUT", 204, RC_OK},
        {"PATCH", 202, RC_OK},
        {"DELETE", 204, RC_OK},
        {"POST", 202, RC_OK},
        {"GET", 204, RC_HTTP_NO_CONTENT},
    };
    for (const Case& c : cases) {
        m_processor.clearRequests();
        m_processor.scriptStatuses(QByteArray(c.method).toUpper(), kStatePath, {c.status});
        auto ris = adapter();
        HSharedPtr result;
        EXPECT_EQ(ris->executeNAPIClient(url(kStatePath), QString::fromLatin1(CFakeManagementProcessor::kDefaultToken),
                                         QString::fromLatin1(c.method), result, QStringLiteral(R"({"a":1})")),
                  c.expected)
            << c.method << " " << c.status;
        EXPECT_EQ(m_processor.requests().size(), 1) << c.method << " " << c.status;
        const bool refusalLogged =
            m_log.text().contains(QStringLiteral("%1 %2 was refused by the processor: code %3, HTTP status %4")
                                      .arg(QString::fromLatin1(c.method).toUpper(), url(kStatePath))
                                      .arg(int(c.expected))
                                      .arg(c.status));
        const bool write = QByteArray(c.method).toUpper() == "PUT" || QByteArray(c.method).toUpper() == "PATCH";
        EXPECT_EQ(refusalLogged, write && c.expected != RC_OK) << c.method << " " << c.status;
    }
}

// A write that gets no answer is sent once as well, and is never told as the processor's
// refusal: nobody knows whether it landed.
TEST_F(RisAdapterRequestTest, AWriteWithoutAnswerIsNotToldAsARefusal)
{
    struct Case {
        const char* name;
        bool down;
    };
    const Case cases[] = {{"closed without an answer", false}, {"nothing listens", true}};
    for (const Case& c : cases) {
        m_processor.clearRequests();
        m_processor.setDown(c.down);
        CFakeHttpResponse closed;
        closed.closeWithoutAnswer = true;
        m_processor.script("PUT", kStatePath, {closed});
        auto ris = adapter();
        HSharedPtr result;
        EXPECT_NE(ris->executeNAPIClient(url(kStatePath), QString::fromLatin1(CFakeManagementProcessor::kDefaultToken),
                                         REST_PUT, result, QStringLiteral(R"({"a":1})")),
                  RC_OK)
            << c.name;
        EXPECT_LE(m_processor.requests().size(), 1) << c.name;
        EXPECT_FALSE(m_log.text().contains(QStringLiteral("was refused by the processor"))) << c.name;
        EXPECT_TRUE(m_log.text().contains(QStringLiteral("PUT %1 got no answer from processor").arg(url(kStatePath))))
            << c.name;
    }
    m_processor.setDown(false);
}

TEST_F(RisAdapterRequestTest, DeleteAnsweredWithUnauthorizedReturnsAtOnce)
{
    m_processor.scriptStatuses("DELETE", kStatePath, {401});
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->executeNAPIClient(url(kStatePath), QStringLiteral("t"), REST_DELETE, result, QString()),
              RC_HTTP_UNAUTHORIZED);
    EXPECT_EQ(m_processor.requests().size(), 1);
}

TEST_F(RisAdapterRequestTest, NullSessionTokenSendsNothing)
{
    auto ris = adapter(firstAddress(), QString());
    HSharedPtr result;
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_HTTP_UNAUTHORIZED);
    EXPECT_EQ(ris->executeNAPIClientForSchema(url(kStatePath), QString(), REST_PUT, result, QByteArray("x")),
              RC_FAILURE);
    EXPECT_EQ(m_processor.requests().size(), 0);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("VYK Session key is NULL")));
}

// A body that is no object with members leaves no document while the status decides the code.
TEST_F(RisAdapterRequestTest, AnswerBodiesAreParsedUpToTheirFirstZeroByte)
{
    struct Case {
        const char* name;
        QByteArray body;
        bool document;
    };
    const Case cases[] = {
        {"object", R"({"State":"ok"})", true},
        {"empty object", "{}", false},
        {"empty body", QByteArray(), false},
        {"no JSON", "<html>busy</html>", false},
        {"zero byte inside", QByteArray(R"({"State":"ok"})") + '\0' + "trailing garbage", true},
    };
    auto ris = adapter();
    for (const Case& c : cases) {
        m_processor.script("GET", kStatePath, {CFakeHttpResponse::json(200, c.body)});
        HSharedPtr result;
        EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_OK) << c.name;
        EXPECT_EQ(!result.isNull(), c.document) << c.name;
        if (result) {
            bool ok = false;
            EXPECT_EQ(result->gs(QStringLiteral("State"), ok), QStringLiteral("ok")) << c.name;
        }
    }
}

// Every request carries the token and the JSON content type; only the ones that change a
// provider's data carry the provider header.
TEST_F(RisAdapterRequestTest, RequestHeadersFollowTheMethod)
{
    const QStringList methods = {REST_GET, REST_POST, REST_PUT, REST_PATCH, REST_DELETE};
    auto ris = adapter();
    for (const QString& method : methods) {
        m_processor.clearRequests();
        m_processor.scriptStatuses(method.toLatin1(), kStatePath, {200});
        HSharedPtr result;
        const QString body = method == REST_GET || method == REST_DELETE ? QString() : QStringLiteral(R"({"Ä":"ü"})");
        ris->executeNAPIClient(url(kStatePath), QStringLiteral("tok-1"), method, result, body);
        ASSERT_EQ(m_processor.requests().size(), 1) << method.toStdString();
        const CFakeHttpRequest request = m_processor.requests().first();
        EXPECT_EQ(request.method, method.toLatin1());
        EXPECT_TRUE(request.tls);
        EXPECT_EQ(request.header("X-Auth-Token"), QByteArray("tok-1"));
        EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
        const bool providerHeader = method != REST_GET && method != REST_POST;
        EXPECT_EQ(request.header("X-WVLM-RIS-Provider-ID"),
                  providerHeader ? QByteArray("DYVKYT-PROVIDER") : QByteArray())
            << method.toStdString();
        EXPECT_EQ(request.body, body.toUtf8()) << method.toStdString();
    }
    // The token never reaches the log.
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("tok-1")));
}

// A token that could split or end a header line is never sent.
TEST_F(RisAdapterRequestTest, TokenThatCouldInjectHeadersIsRefused)
{
    for (const QString& token : {QStringLiteral("a,X-Other: 1"), QStringLiteral("a\r\nX-Other: 1")}) {
        auto ris = adapter(firstAddress(), token);
        HSharedPtr result;
        EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_FAILURE);
    }
    EXPECT_EQ(m_processor.requests().size(), 0);
}

TEST_F(RisAdapterRequestTest, MisuseFailsLoudlyInsteadOfWaiting)
{
    // Not connected to a worker: nothing would ever answer.
    CRISAdapter unconnected(QStringLiteral("https://") + firstAddress(), QStringLiteral("t"));
    HSharedPtr result;
    EXPECT_EQ(unconnected.checkVYKConnectivity(), RC_FAILURE);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("is not connected to a REST worker")));

    // A second request on the same adapter while the first is outstanding: the first is answered
    // only once the second has been refused.
    auto ris = heldAdapter();
    RetCode second = RC_OK;
    std::thread intruder([&] {
        if (!m_heldWorker.waitForRequests(1))
            return;
        HSharedPtr other;
        second = ris->funcRISGet(QStringLiteral("/rest/v1/other"), other);
        CHeldRestWorker::answer(m_heldWorker.requests().first(), R"({"State":"ok"})");
    });
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_OK);
    intruder.join();
    EXPECT_EQ(second, RC_FAILURE);
    ASSERT_EQ(m_heldWorker.requests().size(), 1);
    EXPECT_EQ(m_heldWorker.requests().first().url, url(kStatePath));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("already has a request outstanding")));
}

// A request whose thread is stopped while it waits (the service's stop, a slow processor) says
// in the log that the stop cut the wait, not that the worker failed to answer within its bound.
TEST_F(RisAdapterRequestTest, AWaitCutByTheStopIsLoggedAsSuch)
{
    auto ris = heldAdapter();
    std::atomic<int> code{RC_OK};
    std::unique_ptr<QThread> requester(QThread::create([&] {
        HSharedPtr result;
        code = ris->funcRISGet(kStatePath, result);
    }));
    requester->start();
    const bool sent = m_heldWorker.waitForRequests(1);
    requester->requestInterruption();
    ASSERT_TRUE(requester->wait(CHeldRestWorker::kWaitBoundMs));
    ASSERT_TRUE(sent);
    EXPECT_EQ(code.load(), RC_FAILURE);
    const QString log = m_log.text();
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral("The stop cut the wait for the REST worker's answer after \\d+ ms; request \\d+, GET "))))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("No answer from the REST worker within"))) << log.toStdString();
    EXPECT_EQ(m_heldWorker.requests().size(), 1);
}

// Two adapters used at once from two threads each get their own answer, even when the answers
// come back in the other order.
TEST_F(RisAdapterRequestTest, AnswersNeverCrossBetweenAdapters)
{
    auto first = heldAdapter();
    auto second = heldAdapter();
    HSharedPtr firstResult;
    HSharedPtr secondResult;
    RetCode secondCode = RC_FAILURE;
    std::thread other([&] {
        if (m_heldWorker.waitForRequests(1))
            secondCode = second->funcRISGet(QStringLiteral("/rest/v1/second"), secondResult);
    });
    std::thread answerer([&] {
        if (!m_heldWorker.waitForRequests(2))
            return;
        const QList<CHeldRestWorker::Request> requests = m_heldWorker.requests();
        CHeldRestWorker::answer(requests.at(1), R"({"Who":"second"})");
        CHeldRestWorker::answer(requests.at(0), R"({"Who":"first"})");
    });
    EXPECT_EQ(first->funcRISGet(QStringLiteral("/rest/v1/first"), firstResult), RC_OK);
    other.join();
    answerer.join();
    EXPECT_EQ(secondCode, RC_OK);
    const QList<CHeldRestWorker::Request> requests = m_heldWorker.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).url, url(QStringLiteral("/rest/v1/first")));
    EXPECT_EQ(requests.at(1).url, url(QStringLiteral("/rest/v1/second")));
    bool ok = false;
    ASSERT_FALSE(firstResult.isNull());
    ASSERT_FALSE(secondResult.isNull());
    EXPECT_EQ(firstResult->gs(QStringLiteral("Who"), ok), QStringLiteral("first"));
    EXPECT_EQ(secondResult->gs(QStringLiteral("Who"), ok), QStringLiteral("second"));
}

// A probe made with an empty token reads the base URL without any token header; a stopped
// processor (connection refused) is asked once, not seven times.
TEST_F(RisAdapterRequestTest, ReachabilityProbeReadsTheBaseUrl)
{
    auto probe = adapter(firstAddress(), QStringLiteral(""));
    EXPECT_EQ(probe->checkVYKConnectivity(), RC_OK);
    ASSERT_EQ(m_processor.requests().size(), 1);
    EXPECT_EQ(m_processor.requests().first().path, QStringLiteral("/"));
    EXPECT_FALSE(m_processor.requests().first().hasHeader("X-Auth-Token"));

    m_processor.stop();
    EXPECT_EQ(probe->checkVYKConnectivity(), RC_FAILURE);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("not reachable (connection code 7); not asked again")));
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("before retrying")));
}

// A peer that takes the connection but never completes the TLS handshake ends the request at
// the adapter's connect limit, once.
TEST_F(RisAdapterRequestTest, SilentPeerEndsAtTheConnectLimitAndIsNotAskedAgain)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.8")), m_processor.port()));
    auto ris = adapter(QStringLiteral("127.0.0.8"));
    ris->setConnectLimitSeconds(5);
    HSharedPtr result;
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_FAILURE);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("not reachable (connection code 28); not asked again")));
    int connections = 0;
    // The connections queued while this thread was blocked are taken now.
    (void)CEventWait::until(2000, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection()) {
            ++connections;
            socket->deleteLater();
        }
        return connections > 0;
    });
    CEventWait::serveFor(50);
    while (silent.nextPendingConnection())
        ++connections;
    EXPECT_EQ(connections, 1);
}

// The processor's address and the links it hands out decide where the token goes.
TEST_F(RisAdapterRequestTest, OnlyPlainPathsOnTheSameProcessorBecomeUrls)
{
    struct LinkCase {
        const char* link;
        bool accepted;
    };
    const LinkCase links[] = {
        {"/rest/v1/Providers/1", true},   {"/rest/v1/a b", true},     {"", true},
        {"@other.host/x", false},          {"//other/x", false},        {"https://other/x", false},
        {"rest/v1/x", false},              {"/\\other/x", false},       {"/x\r\nHost: other", false},
    };
    auto ris = adapter();
    for (const LinkCase& c : links) {
        const QString result = ris->requestUrl(QString::fromLatin1(c.link));
        EXPECT_EQ(!result.isEmpty(), c.accepted) << c.link;
        if (!result.isEmpty()) {
            EXPECT_TRUE(result.startsWith(m_processor.baseUrl())) << c.link << " -> " << result.toStdString();
        }
    }

    struct BaseCase {
        QString baseUrl;
        QString expectedFirstUrl; // empty: refused
    };
    const QString port = QString::number(m_processor.port());
    const BaseCase bases[] = {
        {QStringLiteral("https://127.0.0.2"), QStringLiteral("https://127.0.0.2:%1/x").arg(port)},
        {QStringLiteral("https://127.0.0.2:8443"), QStringLiteral("https://127.0.0.2:8443/x")},
        {QStringLiteral("https://[::1]"), QStringLiteral("https://[::1]:%1/x").arg(port)},
        {QStringLiteral("http://127.0.0.2"), QString()},
        {QStringLiteral("https://user:pw@127.0.0.2"), QString()},
        {QStringLiteral("https://user:s3cret/pw@127.0.0.2"), QString()},
        {QStringLiteral("https://127.0.0.2/rest"), QString()},
        {QStringLiteral("https://"), QString()},
    };
    for (const BaseCase& c : bases) {
        CRISAdapter candidate(c.baseUrl, QStringLiteral("t"));
        EXPECT_EQ(candidate.requestUrl(QStringLiteral("/x")), c.expectedFirstUrl) << c.baseUrl.toStdString();
    }
    // A URL refused for its user information is logged without it.
    const QString logged = m_log.text();
    EXPECT_TRUE(logged.contains(QStringLiteral("https://***@127.0.0.2")));
    EXPECT_FALSE(logged.contains(QStringLiteral("user:pw")));
    EXPECT_FALSE(logged.contains(QStringLiteral("s3cret")));
}

// Hrefs and redirects that would take the token elsewhere are refused; a second processor on
// the same port would see any request that got through.
TEST_F(RisAdapterRequestTest, ForeignLinksAndRedirectsNeverCarryTheToken)
{
    CFakeManagementProcessor other;
    ASSERT_TRUE(other.start(QHostAddress(QStringLiteral("127.0.0.3")), m_processor.port()));
    const QString otherHost = QStringLiteral("127.0.0.3:%1").arg(m_processor.port());
    const QStringList foreign = {QStringLiteral("@") + otherHost + QStringLiteral("/rest/v1/Providers/1"),
                                 QStringLiteral("//") + otherHost + QStringLiteral("/rest/v1/Providers/1"),
                                 QStringLiteral("https://") + otherHost + QStringLiteral("/rest/v1/Providers/1")};
    other.addProvider(CFakeManagementProcessor::kProviderId, {QStringLiteral("dyvkyt")});

    for (const QString& href : foreign) {
        // As a provider in the list: the walk is incomplete, so nothing is registered either.
        m_processor.clearRequests();
        m_processor.addProviderListEntry(href);
        auto ris = adapter();
        EXPECT_EQ(ris->initialize(), RC_FAILURE) << href.toStdString();
        EXPECT_EQ(countOf(m_processor.requestLines(), QStringLiteral("POST /rest/v1/Providers")), 0);

        // As the manager link of the firmware check.
        m_processor.setManagerLink(href);
        EXPECT_EQ(ris->VykversionAndUDCcheck(), RC_FAILURE) << href.toStdString();
    }

    // As a namespace resource of a provider that is otherwise fine.
    CFakeManagementProcessor third;
    ASSERT_TRUE(third.start(QHostAddress(QStringLiteral("127.0.0.4")), m_processor.port()));
    const QString provider = third.addProvider(QStringLiteral("OTHER"), {});
    third.addResourceLink(provider, QStringLiteral("//") + otherHost + QStringLiteral("/rest/v1/Providers/1/dyvkyt"));
    auto viaResource = adapter(QStringLiteral("127.0.0.4"));
    EXPECT_EQ(viaResource->initialize(), RC_FAILURE);
    EXPECT_EQ(countOf(third.requestLines(), QStringLiteral("POST /rest/v1/Providers")), 0);

    // A redirect to the other processor is not followed.
    m_processor.clearRequests();
    m_processor.script("GET", kStatePath,
                       {CFakeHttpResponse::redirect(302, QStringLiteral("https://%1%2").arg(otherHost, kStatePath).toLatin1())});
    m_processor.setDocument(kStatePath, R"({"State":"ok"})");
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->funcRISGet(kStatePath, result), RC_OK);
    EXPECT_EQ(m_processor.requests().size(), 2); // the 302 counts as an unknown status and is retried

    EXPECT_EQ(other.requests().size(), 0);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("refused")));
}

// The probes of an appliance poll make their adapters on lanes of their own, side by side, and in
// a service that has just started these are the first adapters of the process: each asks for the
// program's folder, which Qt fills on first use. Only a process's first asks meet that, so each
// round runs in a child forked from this process, whose suite runs before any adapter of its own
// is made (death tests run first); a heap the asks tore down ends that child (a double free, which
// AddressSanitizer reports at once, or glibc's own abort at a later allocation).
TEST(RisAdapterConstructionDeathTest, AdaptersMadeFirstOnManyThreadsAtOnceLeaveTheHeapWhole)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr int kProcesses = 24;
    const auto makeAdaptersAtOnce = [] {
        constexpr int kThreads = 16;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<QString> folders(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                for (int round = 0; round < 20; ++round)
                    folders[size_t(i)] = CRISAdapter(QStringLiteral("https://127.0.0.2"), QString()).schemaDirectory();
            });
        }
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go = true;
        for (std::thread& thread : threads)
            thread.join();
        for (const QString& folder : folders) {
            if (folder.isEmpty() || folder != folders.front())
                return 1;
        }
        return 0;
    };
    for (int process = 0; process < kProcesses; ++process)
        EXPECT_EXIT(::_exit(makeAdaptersAtOnce()), ::testing::ExitedWithCode(0), "") << "process " << process;
}

#include "test_risadapter.moc"
