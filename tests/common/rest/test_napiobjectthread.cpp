// The REST worker on its own thread: the appliance path with its completion hook, TLS
// verification on both paths, and requests that outlive their bound.
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>

#include "constants.h"
#include "common/rest/ristestutil.h"

namespace {

struct ApplianceOutcome {
    bool arrived = false;
    Napi::NapiConnectionErrorCode code = CE_SUCCESS;
    QByteArray body;
    QByteArray header;
};

QMutex g_outcomeMutex;
ApplianceOutcome g_outcome;

void receiveApplianceOutcome(Napi::NapiConnectionErrorCode code, QByteArray body, QByteArray header)
{
    QMutexLocker locker(&g_outcomeMutex);
    g_outcome.arrived = true;
    g_outcome.code = code;
    g_outcome.body = body;
    g_outcome.header = header;
}

} // namespace

class NapiObjectThreadTest : public RisTest
{
protected:
    void SetUp() override
    {
        RisTest::SetUp();
        CNapiObjectThread::setTessuraCompletionHook(&receiveApplianceOutcome);
        ASSERT_TRUE(m_appliance.setTls(CFakeTls::files()));
        ASSERT_TRUE(m_appliance.listen(QHostAddress(QStringLiteral("127.0.0.5")), m_processor.port()));
    }

    void TearDown() override
    {
        CNapiObjectThread::setTessuraCompletionHook(nullptr);
        RisTest::TearDown();
    }

    // Hands one appliance request to the worker and waits, bounded, for the hook.
    ApplianceOutcome applianceRequest(const QString& method, const QString& path, const QString& header,
                                      const QByteArray& body)
    {
        {
            QMutexLocker locker(&g_outcomeMutex);
            g_outcome = ApplianceOutcome();
        }
        const QString url = QStringLiteral("https://127.0.0.5:%1%2").arg(m_processor.port()).arg(path);
        EXPECT_TRUE(QMetaObject::invokeMethod(mp_worker, "slotExecuteTessuraRestOperation", Qt::QueuedConnection,
                                              Q_ARG(QString, QStringLiteral("127.0.0.5")), Q_ARG(QString, method),
                                              Q_ARG(QString, url), Q_ARG(QString, header), Q_ARG(QByteArray, body)));
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            {
                QMutexLocker locker(&g_outcomeMutex);
                if (g_outcome.arrived)
                    return g_outcome;
            }
            QThread::msleep(5);
        }
        ADD_FAILURE() << "no completion for " << method.toStdString() << " " << path.toStdString();
        return ApplianceOutcome();
    }

    CFakeHttpServer m_appliance{CFakeHttpServer::OwnThread};
};

TEST_F(NapiObjectThreadTest, ApplianceRequestsReachTheHookWithTheirAnswer)
{
    m_appliance.answer("GET", QStringLiteral("/rest/version"), CFakeHttpResponse::json(200, R"({"currentVersion":800})"));
    m_appliance.answer("POST", QStringLiteral("/rest/login-sessions"), CFakeHttpResponse::json(200, R"({"sessionID":"s"})"));

    ApplianceOutcome got = applianceRequest(QStringLiteral("get"), QStringLiteral("/rest/version"),
                                            QStringLiteral("X-API-Version: 800,Content-Type: application/json"), QByteArray());
    EXPECT_EQ(got.code, CE_SUCCESS);
    EXPECT_EQ(got.body, QByteArray(R"({"currentVersion":800})"));
    EXPECT_TRUE(got.header.startsWith("HTTP/1.1 200"));
    EXPECT_EQ(m_appliance.lastRequest().header("X-API-Version"), QByteArray("800"));

    got = applianceRequest(QStringLiteral("POST"), QStringLiteral("/rest/login-sessions"),
                           QStringLiteral("Content-Type: application/json"), QByteArray(R"({"userName":"u"})"));
    EXPECT_EQ(got.code, CE_SUCCESS);
    EXPECT_EQ(m_appliance.lastRequest().method, QByteArray("POST"));
    EXPECT_EQ(m_appliance.lastRequest().body, QByteArray(R"({"userName":"u"})"));

    // Methods the appliance interface never sends are refused without a request.
    const int before = m_appliance.requestCount();
    got = applianceRequest(QStringLiteral("DELETE"), QStringLiteral("/rest/login-sessions"), QString(), QByteArray());
    EXPECT_NE(got.code, CE_SUCCESS);
    EXPECT_EQ(m_appliance.requestCount(), before);

    // An appliance that is not there: libcurl's connection failure, nothing received.
    m_appliance.close();
    got = applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(), QByteArray());
    EXPECT_EQ(got.code, ConnectionError(7));
    EXPECT_TRUE(got.body.isEmpty());
    EXPECT_TRUE(got.header.isEmpty());
}

// Without the test CA the peers' certificates are not trusted: nothing reaches them.
TEST_F(NapiObjectThreadTest, UntrustedPeersGetNoRequest)
{
    CScopedEnv noCa("KYTESXI_CA_FILE", QByteArray());
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->checkVYKConnectivity(), RC_FAILURE);
    EXPECT_EQ(m_processor.requests().size(), 0);

    const ApplianceOutcome got =
        applianceRequest(QStringLiteral("GET"), QStringLiteral("/rest/version"), QString(), QByteArray());
    EXPECT_EQ(got.code, ConnectionError(60));
    EXPECT_EQ(m_appliance.requestCount(), 0);
}

// A processor that never answers costs one bounded wait; the retry then gets through.
TEST_F(NapiObjectThreadTest, RequestThatOutlivesItsBoundIsCutShortAndRetried)
{
    CFakeHttpResponse hang;
    hang.hang = true;
    m_processor.script("GET", QStringLiteral("/rest/v1/state"), {hang});
    m_processor.setDocument(QStringLiteral("/rest/v1/state"), R"({"State":"ok"})");
    auto ris = adapter();
    HSharedPtr result;
    EXPECT_EQ(ris->funcRISGet(QStringLiteral("/rest/v1/state"), result), RC_OK);
    EXPECT_FALSE(result.isNull());
    EXPECT_EQ(m_processor.requests().size(), 2);
}

// A URL with user information is refused, and neither the refusal nor the request log shows it.
TEST_F(NapiObjectThreadTest, UrlWithUserInformationIsRefusedAndLoggedMasked)
{
    const QString url = QStringLiteral("https://user:s3cret@127.0.0.2:%1/rest/v1/state").arg(m_processor.port());
    ASSERT_TRUE(QMetaObject::invokeMethod(mp_worker, "slotExecuteNapiOperation", Qt::BlockingQueuedConnection,
                                          Q_ARG(QString, url), Q_ARG(QString, QStringLiteral("GET")),
                                          Q_ARG(QString, QStringLiteral("token")), Q_ARG(QByteArray, QByteArray()),
                                          Q_ARG(quint64, quint64(0))));
    EXPECT_EQ(m_processor.requests().size(), 0);
    const QString logged = m_log.text();
    EXPECT_TRUE(logged.contains(QStringLiteral("https://***@127.0.0.2")));
    EXPECT_FALSE(logged.contains(QStringLiteral("s3cret")));
}
