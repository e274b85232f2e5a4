// The appliance interface's REST requests through its REST worker: callers on several threads
// at once each get the answer to their own request.
#include <QHostAddress>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "clients/napitestutil.h"
#include "common/logcapture.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "napiobjectthread.h"
#include "scopedenv.h"
#include "tessurainterface.h"

namespace {

const QString kApplianceAddress = QStringLiteral("127.0.0.5");
constexpr int kRequestLoggedBoundMs = 10000;

} // namespace

// A fake appliance (TLS, trusted through KYTESXI_CA_FILE, its port as KYTESXI_PEER_PORT) and a
// REST worker on its own thread, handed to the interface for the test.
class TessuraInterfaceRestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(CFakeTls::files().valid) << CFakeTls::files().error.toStdString();
        ASSERT_TRUE(m_appliance.setTls(CFakeTls::files()));
        ASSERT_TRUE(m_appliance.listen(QHostAddress(kApplianceAddress)));
        m_peerPort.reset(new CScopedEnv("KYTESXI_PEER_PORT", QByteArray::number(m_appliance.port())));
        mp_worker = new CNapiObjectThread();
        mp_worker->moveToThread(&m_workerThread);
        m_workerThread.start();
        ASSERT_TRUE(CTessuraInterface::getInstance()->setRestWorker(mp_worker));
    }

    void TearDown() override
    {
        EXPECT_TRUE(CTessuraInterface::getInstance()->setRestWorker(nullptr));
        m_workerThread.quit();
        m_workerThread.wait(30000);
        delete mp_worker;
        mp_worker = nullptr;
    }

    QString url(const QString& path) const
    {
        return QStringLiteral("https://%1:%2%3").arg(kApplianceAddress).arg(m_appliance.port()).arg(path);
    }

    bool get(const QString& path, CRestOutcome& outcome)
    {
        return CTessuraInterface::getInstance()->executeTessuraRestOperation(
            kApplianceAddress, QStringLiteral("GET"), url(path), QStringLiteral("X-API-Version: 800"), QByteArray(),
            outcome);
    }

    ScopedLogCapture m_log{ScopedLogCapture::Unwrapped};
    CScopedEnv m_caFile{"KYTESXI_CA_FILE", CFakeTls::files().caCertificate.toLocal8Bit()};
    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray()};
    CFakeHttpServer m_appliance{CFakeHttpServer::OwnThread};
    std::unique_ptr<CScopedEnv> m_peerPort;
    QThread m_workerThread;
    CNapiObjectThread* mp_worker = nullptr; // owned; lives on m_workerThread
};

// The poll waits for a slow answer while the set command's login test asks for a quick one:
// each waiter receives its own answer, not the first one to arrive.
TEST_F(TessuraInterfaceRestTest, ConcurrentWaitersEachReceiveTheirOwnAnswer)
{
    CFakeHttpResponse slow = CFakeHttpResponse::json(200, R"({"who":"poll"})");
    slow.delayMs = 400;
    m_appliance.answer("GET", QStringLiteral("/rest/server-profiles"), slow);
    m_appliance.answer("GET", QStringLiteral("/rest/login-sessions"),
                       CFakeHttpResponse::json(401, R"({"who":"login test"})"));

    CRestOutcome pollOutcome;
    bool pollAnswered = false;
    std::thread poll([&] { pollAnswered = get(QStringLiteral("/rest/server-profiles"), pollOutcome); });
    // The second request is made while the first is on its way.
    const bool firstSent = m_appliance.waitForRequests(1, kRequestLoggedBoundMs);
    CRestOutcome loginOutcome;
    const bool loginAnswered = get(QStringLiteral("/rest/login-sessions"), loginOutcome);
    poll.join();

    ASSERT_TRUE(firstSent);
    ASSERT_TRUE(pollAnswered);
    ASSERT_TRUE(loginAnswered);
    EXPECT_EQ(pollOutcome.connectionCode, CE_SUCCESS);
    EXPECT_EQ(pollOutcome.httpStatus, 200);
    EXPECT_EQ(pollOutcome.body, QByteArray(R"({"who":"poll"})"));
    EXPECT_EQ(loginOutcome.connectionCode, CE_SUCCESS);
    EXPECT_EQ(loginOutcome.httpStatus, 401);
    EXPECT_EQ(loginOutcome.body, QByteArray(R"({"who":"login test"})"));
    EXPECT_TRUE(loginOutcome.headers.startsWith("HTTP/1.1 401"));
    // One request each, one after the other.
    const QList<CFakeHttpRequest> requests = m_appliance.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).path, QStringLiteral("/rest/server-profiles"));
    EXPECT_EQ(requests.at(1).path, QStringLiteral("/rest/login-sessions"));
}

// Without a worker nothing could ever answer: the request fails at once instead of waiting.
TEST_F(TessuraInterfaceRestTest, RequestWithoutWorkerFailsAtOnce)
{
    ASSERT_TRUE(CTessuraInterface::getInstance()->setRestWorker(nullptr));
    CRestOutcome outcome;
    EXPECT_FALSE(get(QStringLiteral("/rest/version"), outcome));
    EXPECT_EQ(outcome.code, RC_FAILURE);
    EXPECT_EQ(m_appliance.requestCount(), 0);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("no REST worker")));
}
