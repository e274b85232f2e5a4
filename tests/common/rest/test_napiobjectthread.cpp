// The REST worker: the appliance path on the worker's own thread, answered through each
// request's own reply; processor requests on their requester's thread, one at a time; TLS
// verification on both paths, requests that outlive their bound, the quit's cut of the stop's own
// requests and the cut of a walk's step at its own bound.
#include "constants.h"
#include "common/rest/ristestutil.h"
#include "eventwait.h"
#include "httpapi.h"
#include "servicestop.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <ostream>

namespace {

// Bound of a test's wait for one answer; far beyond the worker's own (time-scaled) bounds.
constexpr int kAnswerBoundMs = 30000;

} // namespace

class NapiObjectThreadTest : public RisTest
{
protected:
    void SetUp() override
    {
        RisTest::SetUp();
        ASSERT_TRUE(m_appliance.setTls(CFakeTls::files()));
        ASSERT_TRUE(m_appliance.listen(QHostAddress(QStringLiteral("127.0.0.5")), m_processor.port()));
    }

    // Hands one appliance request to the worker, as the appliance interface does; the returned
    // reply receives its answer.
    CRestReplyPtr sendApplianceRequest(const QString& method, const QString& path, const QString& header = QString(),
                                       const QByteArray& body = QByteArray())
    {
        const CRestReplyPtr reply = CRestReply::create();
        const QString url = QStringLiteral("https://127.0.0.5:%1%2").arg(m_processor.port()).arg(path);
        EXPECT_TRUE(QMetaObject::invokeMethod(mp_worker, "slotExecuteTessuraRestOperation", Qt::QueuedConnection,
                                              Q_ARG(QString, QStringLiteral("127.0.0.5")), Q_ARG(QString, method),
                                              Q_ARG(QString, url), Q_ARG(QString, header), Q_ARG(QByteArray, body),
                                              Q_ARG(CRestReplyPtr, reply)));
        return reply;
    }

    // One appliance request and its answer, waited for with a bound.
    CRestOutcome applianceRequest(const QString& method, const QString& path, const QString& header,
                                  const QByteArray& body)
    {
        CRestOutcome outcome;
        if (!sendApplianceRequest(method, path, header, body)->await(CScopedEnv::slowedBoundMs(kAnswerBoundMs),
                                                                    outcome))
            ADD_FAILURE() << "no answer for " << method.toStdString() << " " << path.toStdString();
        return outcome;
    }

    CFakeHttpServer m_appliance{CFakeHttpServer::OwnThread};
};

TEST_F(NapiObjectThreadTest, ApplianceRequestsReachTheirRequesterWithTheirAnswer)
{
    m_appliance.answer("GET", QStringLiteral("/rest/version"), CFakeHttpResponse::json(200, R"({"currentVersion":800})"));
    m_appliance.answer("POST", QStringLiteral("/rest/login-sessions"), CFakeHttpResponse::json(200, R"({"sessionID":"s"})"));

    CRestOutcome got = applianceRequest(QStringLiteral("get"), QStringLiteral("/rest/version"),
                                        QStringLiteral("X-API-Version: 800,Content-Type: application/json"), QByteArray());
    EXPECT_EQ(got.connectionCode, CE_SUCCESS);
    EXPECT_EQ(got.code, RC_OK);
    EXPECT_EQ(got.httpStatus, 200);
    EXPECT_EQ(got.body, QByteArray(R"({"currentVersion":800})"));
    EXPECT_TRUE(got.headers.startsWith("HTTP/1.1 200"));
    EXPECT_EQ(m_appliance.lastRequest().header("X-API-Version"), QByteArray("800"));

    got = applianceRequest(QStringLiteral("POST"), QStringLiteral("/rest/login-sessions"),
                           QStringLiteral("Content-Type: application/json"), QByteArray(R"({"userName":"u"})"));
    EXPECT_EQ(got.connectionCode, CE_SUCCESS);
    EXPECT_EQ(m_appliance.lastRequest().method, QByteArray("POST"));
    EXPECT_EQ(m_appliance.lastRequest().body, QByteArray(R"({"userName":"u"})"));

    // Methods the appliance interface never sends are refused without a request.
    const int before = m_appliance.requestCount();
    got = applianceRequest(QStringLiteral("DELETE"), QStringLiteral("/rest/login-sessions"), QString(), QByteArray());
    EXPECT_NE(got.connectionCode, CE_SUCCESS);
    EXPECT_EQ(got.code, RC_FAILURE);
    EXPECT_EQ(m_appliance.requestCount(), before);

    // An appliance that is not there: libcurl's connection failure, nothing received.
    m_appliance.close();
    got = applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(), QByteArray());
    EXPECT_EQ(got.connectionCode, ConnectionError(7));
    EXPECT_EQ(got.code, RC_FAILURE);
    EXPECT_TRUE(got.body.isEmpty());
    EXPECT_TRUE(got.headers.isEmpty());
}

// A requester that gave up leaves its late answer behind: the next requester gets its own.
TEST_F(NapiObjectThreadTest, LateAnswerIsDroppedAndNeverReachesTheNextRequester)
{
    CFakeHttpResponse hang;
    hang.hang = true;
    m_appliance.answer("GET", QStringLiteral("/rest/hang"), hang);
    m_appliance.answer("GET", QStringLiteral("/rest/version"), CFakeHttpResponse::json(200, R"({"currentVersion":800})"));

    // The worker answers a hanging request only when its own bound has cut it short, long after
    // this requester's bound.
    const CRestReplyPtr abandoned = sendApplianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/hang"));
    CRestOutcome outcome;
    ASSERT_FALSE(abandoned->await(0, outcome));

    const CRestOutcome got = applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(),
                                              QByteArray());
    EXPECT_EQ(got.connectionCode, CE_SUCCESS);
    EXPECT_EQ(got.body, QByteArray(R"({"currentVersion":800})"));
    EXPECT_EQ(m_appliance.requestCount(), 2);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("arrived after its requester stopped waiting; dropped")));
    // Given up for good: the late answer is not kept for anyone.
    EXPECT_FALSE(abandoned->await(0, outcome));
}

// Without the test CA the peers' certificates are not trusted: nothing reaches them.
TEST_F(NapiObjectThreadTest, UntrustedPeersGetNoRequest)
{
    CScopedEnv noCa("KYTESXI_CA_FILE", QByteArray());
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->checkVYKConnectivity(), RC_FAILURE);
    EXPECT_EQ(m_processor.requests().size(), 0);

    const CRestOutcome got =
        applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(), QByteArray());
    EXPECT_EQ(got.connectionCode, ConnectionError(60));
    EXPECT_EQ(m_appliance.requestCount(), 0);
}

// A processor that never answers costs one bounded wait and is not asked again within the
// same call (each attempt would hold the caller for the whole bound); the worker is free for
// the next request at once.
TEST_F(NapiObjectThreadTest, RequestThatOutlivesItsBoundIsCutShortAndNotRepeated)
{
    CFakeHttpResponse hang;
    hang.hang = true;
    m_processor.script("GET", QStringLiteral("/rest/v1/state"), {hang});
    m_processor.setDocument(QStringLiteral("/rest/v1/state"), R"({"State":"ok"})");
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_FAILURE);
    EXPECT_TRUE(result.isNull());
    EXPECT_EQ(m_processor.requests().size(), 1);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("not reachable (connection code 28); not asked again")));

    EXPECT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK);
    EXPECT_FALSE(result.isNull());
    EXPECT_EQ(m_processor.requests().size(), 2);
}

// A URL with user information is refused, and neither the refusal nor the request log shows it.
TEST_F(NapiObjectThreadTest, UrlWithUserInformationIsRefusedAndLoggedMasked)
{
    const QString url = QStringLiteral("https://user:s3cret@127.0.0.2:%1/rest/v1/state").arg(m_processor.port());
    const CRestReplyPtr reply = CRestReply::create();
    ASSERT_TRUE(QMetaObject::invokeMethod(mp_worker, "slotExecuteNapiOperation", Qt::BlockingQueuedConnection,
                                          Q_ARG(QString, url), Q_ARG(QString, QStringLiteral("GET")),
                                          Q_ARG(QString, QStringLiteral("token")), Q_ARG(QByteArray, QByteArray()),
                                          Q_ARG(CRestReplyPtr, reply)));
    CRestOutcome outcome;
    ASSERT_TRUE(reply->await(0, outcome));
    EXPECT_EQ(outcome.code, RC_FAILURE);
    EXPECT_EQ(m_processor.requests().size(), 0);
    const QString logged = m_log.text();
    EXPECT_TRUE(logged.contains(QStringLiteral("https://***@127.0.0.2")));
    EXPECT_FALSE(logged.contains(QStringLiteral("s3cret")));
}

// The requests of one processor step travel on one connection: one TLS handshake for all of
// them. The owner's release closes it; a request that fails leaves nothing kept; the next
// request then opens a new connection, and a peer that closed the kept one costs only that.
TEST_F(NapiObjectThreadTest, RequestsToOneProcessorShareOneConnectionUntilReleased)
{
    m_processor.setDocument(QStringLiteral("/rest/v1/state"), R"({"State":"ok"})");
    CFakeHttpServer& server = m_processor.server();
    auto ris = adapter();
    HSharedPtr result;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK) << i;
    EXPECT_EQ(ris->VykversionAndUDCcheck(), RC_OK);
    EXPECT_EQ(server.requestCount(), 8);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.handshakeCount(), 1);
    EXPECT_EQ(mp_worker->keptConnections(), 1);

    // Released by its owner: closed, after what was queued before the release.
    ASSERT_TRUE(QMetaObject::invokeMethod(mp_worker, &CNapiObjectThread::slotCloseKeptConnections,
                                          Qt::QueuedConnection));
    const int boundMs = CScopedEnv::slowedBoundMs(kAnswerBoundMs);
    EXPECT_TRUE(CEventWait::until(boundMs, [&] { return mp_worker->keptConnections() == 0; }));
    EXPECT_TRUE(CEventWait::until(boundMs, [&] { return server.openConnections() == 0; }));
    ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK);
    EXPECT_EQ(server.connectionCount(), 2);

    // The peer closes the kept connection after answering (its keep-alive ran out): the next
    // request sees it closed and opens another, and the processor sees the request once.
    CFakeHttpResponse closing = CFakeHttpResponse::json(200, R"({"State":"ok"})");
    closing.closeAfterAnswer = true;
    m_processor.script("GET", QStringLiteral("/rest/v1/state"), {closing});
    ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK);
    ASSERT_TRUE(CEventWait::until(boundMs, [&] { return server.openConnections() == 0; }));
    const int requestsBefore = server.requestCount();
    ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK);
    EXPECT_EQ(server.requestCount(), requestsBefore + 1);
    EXPECT_EQ(server.connectionCount(), 3);

    // A failed request leaves no connection kept.
    CFakeHttpResponse truncated = CFakeHttpResponse::json(200, R"({"State":"ok"})");
    truncated.truncateAfter = 4;
    m_processor.script("GET", QStringLiteral("/rest/v1/state"), {truncated});
    (void)ris->funcRISGet(QStringLiteral("/rest/v1/state"), result);
    EXPECT_EQ(mp_worker->keptConnections(), 1) << "the retry after the failure kept its own connection";
    EXPECT_EQ(server.connectionCount(), 4);
}

// An appliance and a processor at one address and port keep a connection each: the appliance's
// (which carries its login POSTs) never serves the processor, nor the processor's the appliance,
// and each goes on serving its own peer.
TEST_F(NapiObjectThreadTest, AnApplianceAndAProcessorAtOneAddressKeepConnectionsOfTheirOwn)
{
    m_appliance.answer("GET", QStringLiteral("/rest/version"), CFakeHttpResponse::json(200, R"({"currentVersion":800})"));
    EXPECT_EQ(applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(), QByteArray()).code,
              RC_OK);
    auto ris = adapter(QStringLiteral("127.0.0.5"));
    HSharedPtr result;
    ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/version"), result), RC_OK);
    EXPECT_EQ(mp_worker->keptConnections(), 2);
    EXPECT_EQ(applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(), QByteArray()).code,
              RC_OK);
    ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/version"), result), RC_OK);

    const QList<CFakeHttpRequest> requests = m_appliance.requests();
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(m_appliance.connectionCount(), 2);
    // Appliance, processor, appliance, processor: each request on its own peer's connection.
    EXPECT_NE(requests.at(0).connection, requests.at(1).connection);
    EXPECT_EQ(requests.at(0).connection, requests.at(2).connection);
    EXPECT_EQ(requests.at(1).connection, requests.at(3).connection);
    EXPECT_TRUE(requests.at(0).header("X-Auth-Token").isEmpty());
    EXPECT_EQ(requests.at(3).header("X-Auth-Token"), QByteArray(CFakeManagementProcessor::kDefaultToken));
}

// A processor request runs on its requester's thread: the requester's own queued events do not
// run in the middle of it (a walk's slot never runs inside another), and requests that two
// threads send through one worker at the same time run one after another, each with its own
// answer: the processor's one kept connection passes from request to request, where requests
// running at once would each need a connection of their own and leave two kept.
TEST_F(NapiObjectThreadTest, ProcessorRequestsRunOnTheirRequestersThreadOneAtATime)
{
    m_processor.setDocument(QStringLiteral("/rest/v1/state"), R"({"State":"first"})");
    m_processor.setDocument(QStringLiteral("/rest/v1/other"), R"({"State":"second"})");

    auto ris = adapter();
    bool served = false;
    QTimer::singleShot(0, [&served] { served = true; });
    HSharedPtr result;
    ASSERT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK);
    EXPECT_FALSE(served) << "the requester's events ran inside its request";
    CEventWait::serveFor(0);
    EXPECT_TRUE(served);
    EXPECT_EQ(mp_worker->keptConnections(), 1);

    constexpr int kRounds = 25;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    const auto requester = [&](const QString& path, const QString& expected) {
        return QThread::create([&, path, expected] {
            auto own = adapter();
            for (int i = 0; i < kRounds; ++i) {
                HSharedPtr state;
                bool ok = false;
                if (own->funcRISGet(path, state) == RC_OK && state && state->gs(QStringLiteral("State"), ok) == expected)
                    ++answered;
                else
                    ++wrong;
            }
        });
    };
    std::unique_ptr<QThread> one(requester(QStringLiteral("/rest/v1/state"), QStringLiteral("first")));
    std::unique_ptr<QThread> two(requester(QStringLiteral("/rest/v1/other"), QStringLiteral("second")));
    one->start();
    two->start();
    const int boundMs = CScopedEnv::slowedBoundMs(kAnswerBoundMs);
    ASSERT_TRUE(one->wait(boundMs));
    ASSERT_TRUE(two->wait(boundMs));
    EXPECT_EQ(answered.load(), 2 * kRounds);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(mp_worker->keptConnections(), 1);
    EXPECT_EQ(m_processor.requests().size(), 2 * kRounds + 1);
}

namespace {

// Where a request of a walk's step waits when its cut comes.
enum class CutPhase { Connect, Handshake, Answer, Receiving };

struct CutPhaseRow {
    const char* name;
    CutPhase phase;
};

const CutPhaseRow kCutPhaseRows[] = {
    {"Connect", CutPhase::Connect},
    {"Handshake", CutPhase::Handshake},
    {"WaitingForTheAnswer", CutPhase::Answer},
    {"Receiving", CutPhase::Receiving},
};

void PrintTo(const CutPhaseRow& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

// A step of a processor walk on a thread of its own (whose end cuts its transfers), its request
// held by the processor where the row has it.
class NapiObjectThreadHeldStepTest : public NapiObjectThreadTest, public ::testing::WithParamInterface<CutPhaseRow>
{
protected:
    static QString path() { return QStringLiteral("/rest/v1/state"); }

    // Holds the step's first request where the row has it; `waiting` tells once it waits there.
    void holdTheRequest(std::function<bool()>& waiting)
    {
        m_processor.setDocument(path(), R"({"State":"ok"})");
        CFakeHttpServer& server = m_processor.server();
        switch (GetParam().phase) {
        case CutPhase::Connect:
            waiting = server.holdNewConnections(CFakeHttpServer::HeldInConnect);
            ASSERT_TRUE(waiting) << "the accept queue could not be filled";
            break;
        case CutPhase::Handshake:
            waiting = server.holdNewConnections(CFakeHttpServer::HeldInHandshake);
            ASSERT_TRUE(waiting);
            break;
        case CutPhase::Answer: {
            CFakeHttpResponse hang;
            hang.hang = true;
            m_processor.script("GET", path(), {hang});
            const QString held = path();
            waiting = [&server, held] { return server.requestCount(held) > 0; };
            break;
        }
        case CutPhase::Receiving: {
            CFakeHttpResponse stalled =
                CFakeHttpResponse::json(200, QByteArray(R"({"State":")") + QByteArray(4096, 'x') + "\"}");
            stalled.stallAfter = 100;
            m_processor.script("GET", path(), {stalled});
            waiting = [&server] { return server.waitForStalledResponses(1, 0); };
            break;
        }
        }
    }

    // Starts `step` on a walk step's thread and waits until its request waits where the row has it.
    std::unique_ptr<QThread> startStep(const std::function<bool()>& waiting, std::function<void()> step)
    {
        std::unique_ptr<QThread> thread(QThread::create(std::move(step)));
        thread->setProperty(HttpApi::CUT_WHEN_THREAD_ENDS_PROPERTY, true);
        thread->start();
        QElapsedTimer reached;
        reached.start();
        while (!waiting() && !thread->isFinished() && reached.elapsed() < CScopedEnv::slowedBoundMs(5000))
            QThread::msleep(5);
        return thread;
    }

    void releaseHeldConnections()
    {
        if (GetParam().phase == CutPhase::Connect || GetParam().phase == CutPhase::Handshake) {
            EXPECT_TRUE(m_processor.server().releaseHeldConnections());
        }
    }
};

// The service quits while a step of the stop's own walk waits.
class NapiObjectThreadQuitTest : public NapiObjectThreadHeldStepTest
{
};

// A walk's step passes its own bound while it waits.
class NapiObjectThreadStepBoundTest : public NapiObjectThreadHeldStepTest
{
};

// A request of the stop's own walk (a step's thread inside the stop's own work, whose end cuts
// its transfers) waits in its connect, its TLS handshake, for its answer or in the middle of its
// body when the service quits, as the quit cuts the walk: it ends as the stop's cut, logged as a
// WARN that says so and with no ERROR, and nothing more of the step reaches the processor: not
// the step's next request, nor the first of a step that begins after the quit.
TEST_P(NapiObjectThreadQuitTest, TheQuitCutsAStopWalkRequestInEveryPhaseAsTheStopsAndNothingFollowsIt)
{
    std::function<bool()> waiting;
    ASSERT_NO_FATAL_FAILURE(holdTheRequest(waiting));
    std::atomic<int> cutCode{-1};
    std::atomic<int> nextCode{-1};
    std::atomic<int> laterCode{-1};
    std::atomic<bool> toldAsTheStops{false};
    const std::unique_ptr<QThread> step = startStep(waiting, [&] {
        const CServiceStop::OwnWork stopsOwnWork;
        auto ris = adapter();
        ris->setStepEndsWhenProcessorLost(true);
        HSharedPtr result;
        cutCode = ris->funcRISGet(path(), result);
        nextCode = ris->funcRISGet(path(), result);
        auto later = adapter();
        laterCode = later->funcRISGet(path(), result);
        toldAsTheStops = ris->stepEnd() == CRISAdapter::StepEnd::CutByStop && ris->cutByStop() && later->cutByStop();
    });
    ASSERT_TRUE(waiting()) << "the request never waited where the row has it";
    const int requests = m_processor.requests().size();
    const int logBefore = m_log.text().size();

    // As the service quits: the stop's cut reaches the stop's own work, and the walk asks its
    // step's thread to end.
    CServiceStop::quit();
    step->requestInterruption();
    ASSERT_TRUE(step->wait(CScopedEnv::slowedBoundMs(kAnswerBoundMs)));
    EXPECT_EQ(cutCode.load(), RC_FAILURE);
    EXPECT_EQ(nextCode.load(), RC_FAILURE);
    EXPECT_EQ(laterCode.load(), RC_FAILURE);
    EXPECT_TRUE(toldAsTheStops.load());
    EXPECT_EQ(m_processor.requests().size(), requests) << m_processor.requestLines().join(' ').toStdString();
    if (GetParam().phase == CutPhase::Connect || GetParam().phase == CutPhase::Handshake) {
        EXPECT_EQ(requests, 0);
    }
    const QString log = m_log.text().mid(logBefore);
    EXPECT_TRUE(log.contains(QStringLiteral("cut by the service's stop"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("The service's stop cut a request to processor"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("aborted by an application callback"))) << log.toStdString();
    releaseHeldConnections();
}

// A walk's step passes its own bound while its request waits in its connect, its TLS handshake,
// for its answer or in the middle of its body: the walk asks the step's thread to end, which ends
// the transfer. That is the service's cut, not the processor's failure: the REST worker and the
// adapter each record it as one, at INFO, with no ERROR, and nothing more of the step goes to the
// processor.
TEST_P(NapiObjectThreadStepBoundTest, AStepCutAtItsOwnBoundIsLoggedAsTheServicesCutInEveryPhase)
{
    std::function<bool()> waiting;
    ASSERT_NO_FATAL_FAILURE(holdTheRequest(waiting));
    std::atomic<int> cutCode{-1};
    std::atomic<int> nextCode{-1};
    std::atomic<bool> endedAsLost{false};
    const std::unique_ptr<QThread> step = startStep(waiting, [&] {
        auto ris = adapter();
        ris->setStepEndsWhenProcessorLost(true);
        HSharedPtr result;
        cutCode = ris->funcRISGet(path(), result);
        nextCode = ris->funcRISGet(path(), result);
        endedAsLost = ris->stepEnd() == CRISAdapter::StepEnd::NoAnswer && !ris->cutByStop();
    });
    ASSERT_TRUE(waiting()) << "the request never waited where the row has it";
    const int requests = m_processor.requests().size();
    const int logBefore = m_log.text().size();

    // The step's bound: the walk asks its thread to end, and nothing else.
    step->requestInterruption();
    ASSERT_TRUE(step->wait(CScopedEnv::slowedBoundMs(kAnswerBoundMs)));
    EXPECT_EQ(cutCode.load(), RC_FAILURE);
    EXPECT_EQ(nextCode.load(), RC_FAILURE);
    EXPECT_TRUE(endedAsLost.load());
    EXPECT_EQ(m_processor.requests().size(), requests) << m_processor.requestLines().join(' ').toStdString();
    const QString log = m_log.text().mid(logBefore);
    EXPECT_EQ(log.count(QStringLiteral("cut short by the service: the work it served has ended")), 1)
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("was cut short by the service; nothing more is sent"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("cut by the service's stop"))) << log.toStdString();
    releaseHeldConnections();
}

namespace {

std::string rowName(const ::testing::TestParamInfo<CutPhaseRow>& info)
{
    return info.param.name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Phases, NapiObjectThreadQuitTest, ::testing::ValuesIn(kCutPhaseRows), rowName);
INSTANTIATE_TEST_SUITE_P(Phases, NapiObjectThreadStepBoundTest, ::testing::ValuesIn(kCutPhaseRows), rowName);
