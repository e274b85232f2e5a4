// The appliance interface against the appliance fake: its REST requests through its REST worker
// (callers on several threads at once each get the answer to their own request), the judgement
// of the appliance's answers, the API version, the login test, the session kept and checked,
// the clock, the appliance list that follows the configuration, and the set command through
// the real service.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#include <thread>

#include "clients/napitestutil.h"
#include "common/logcapture.h"
#include "common/store/dbtesthelpers.h"
#include "eventwait.h"
#include "fakeappliance.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "global.h"
#include "managerdata.h"
#include "napiobjectthread.h"
#include "scopedenv.h"
#include "servicestop.h"
#include "tessurainterface.h"
#include "vmware/app/servicetestutil.h"

namespace {

const QString kApplianceAddress = QStringLiteral("127.0.0.5");
const QString kUser = QStringLiteral("Administrator");
const QString kPassword = QStringLiteral("clear-appliance-secret");
constexpr int kRequestLoggedBoundMs = 10000;

QString cipher(const QString& plain)
{
    QString text;
    EXPECT_FALSE(CGlobal::encrypt(plain, text, QString()));
    return text;
}

} // namespace

// ---- judging the appliance's answers ----

TEST(TessuraInterfaceJudgementTest, StatusLinesAndErrorBodiesGiveTheirCodes)
{
    struct HeaderCase {
        const char* header;
        RetCode expected;
    };
    const HeaderCase headers[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", RC_OK},
        {"HTTP/1.1 200 ok\r\n", RC_OK},
        {"HTTP/1.1 200\r\n", RC_OK},
        {"HTTP/2 200\r\n", RC_OK},
        {"HTTP/1.1 201 Created\r\n", RC_OK},
        // The final status line is the answer; a reason phrase elsewhere proves nothing.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\n", RC_APPLIANCE_AUTHENTICATION_FAILED},
        {"HTTP/1.1 200 OK\r\nX-Note: 401 Unauthorized\r\n", RC_OK},
        {"HTTP/1.1 401 unauthorized\r\n", RC_APPLIANCE_AUTHENTICATION_FAILED},
        {"HTTP/1.1 401 Access denied\r\n", RC_APPLIANCE_AUTHENTICATION_FAILED},
        {"HTTP/1.1 500 Internal Server Error\r\nX-Note: 200 OK\r\n", RC_FAILURE},
        {"HTTP/1.1 404 Not Found\r\n", RC_FAILURE},
        {"", RC_FAILURE},
        {"garbage 200 OK", RC_FAILURE},
    };
    for (const HeaderCase& c : headers) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(CTessuraInterface::validateHttpResponseCode(QByteArray(c.header)), c.expected);
    }

    ScopedLogCapture log;
    struct BodyCase {
        const char* body;
        RetCode expected;
    };
    const BodyCase bodies[] = {
        {R"({"errorCode":"AUTHN_AUTH_DIR_FAIL","message":"directory down"})", RC_APPLIANCE_AUTHENTICATION_FAILED},
        {R"({"errorCode":"authn_auth_dir_fail"})", RC_APPLIANCE_AUTHENTICATION_FAILED},
        {R"({"errorCode":"AUTHN_AUTH_FAIL"})", RC_FAILURE},
        {R"({"message":"no code"})", RC_FAILURE},
        {"not json", RC_FAILURE},
    };
    for (const BodyCase& c : bodies) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(CTessuraInterface::validateTessuraRestResponseCode(QByteArray(c.body)), c.expected);
    }
    EXPECT_TRUE(log.text().contains(QStringLiteral("Failed to convert Tessura Rest response JSON data")));

    const QList<QPair<int, QString>> texts = {{RC_OK, QStringLiteral("ConnectionSuccess")},
                                              {RC_APPLIANCE_CONNECTION_FAILED, QStringLiteral("ConnectionFailed")},
                                              {RC_APPLIANCE_AUTHENTICATION_FAILED, QStringLiteral("AuthenticationFailed")},
                                              {RC_FAILURE, QStringLiteral("Unknown")},
                                              {75, QStringLiteral("Unknown")}};
    for (const auto& entry : texts) {
        QString status;
        EXPECT_EQ(CTessuraInterface::convertTessuraStatusToString(entry.first, status), 0);
        EXPECT_EQ(status, entry.second);
    }
}

TEST(TessuraInterfaceJudgementTest, OnlyAHostCanStandForTheAppliance)
{
    for (const char* address : {"127.0.0.1", "[::1]", "[fe80::1%25eth0]", "appliance.lab.local"})
        EXPECT_TRUE(CTessuraInterface::isUsableAddress(QLatin1String(address))) << address;
    for (const char* address :
         {"", "::1", "evil.example/x?", "a@b", "host:8443", "host/rest", "host#x", " 127.0.0.1", "host?x=1"})
        EXPECT_FALSE(CTessuraInterface::isUsableAddress(QLatin1String(address))) << address;
}

// ---- the REST worker path ----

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

// ---- the interface against the appliance fake ----

// An interface of the test's own over a database of its own, started as the service starts it
// (its REST worker on its own thread), and the appliance fake on 127.0.0.5 over TLS.
class TessuraApplianceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_db.ready());
        ASSERT_TRUE(m_appliance.start(QHostAddress(kApplianceAddress))) << CFakeTls::files().error.toStdString();
        m_appliance.setCredentials(kUser, kPassword);
        m_peerPort.reset(new CScopedEnv("KYTESXI_PEER_PORT", QByteArray::number(m_appliance.port())));
        mp_interface.reset(new CTessuraInterface());
        ASSERT_EQ(mp_interface->initialize(), 0);
    }

    void TearDown() override { mp_interface.reset(); }

    // The manager row as the set command stores it.
    static bool configure(const QString& address, const QString& password = kPassword,
                          const QString& version = QStringLiteral("800"))
    {
        bool ok = false;
        HSharedPtr row = CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                           QStringLiteral("TESSURA"));
        const bool stored = !row.isNull();
        if (!stored)
            row = HSharedPtr(new CManagerData());
        row->amm(QStringLiteral("manager_type"), QStringLiteral("TESSURA"));
        row->amm(QStringLiteral("manager_ip"), address);
        row->amm(QStringLiteral("manager_username"), cipher(kUser));
        row->amm(QStringLiteral("manager_password"), cipher(password));
        row->amm(QStringLiteral("manager_xapi_version"), version);
        row->amm(QStringLiteral("manager_status"), QStringLiteral("needs_update"));
        return stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
    }

    // The configured fake appliance, listed and logged in.
    TessuraAppliancePtr loggedIn()
    {
        EXPECT_TRUE(configure(kApplianceAddress));
        EXPECT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
        const TessuraAppliancePtr record = mp_interface->applianceRecord(kApplianceAddress);
        EXPECT_FALSE(record.isNull());
        if (record) {
            EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
        }
        m_appliance.clearRequests();
        return record;
    }

    static HSharedPtr applianceRow(const QString& address)
    {
        bool ok = false;
        return CHIntent::findOne(QStringLiteral("CTessuraApplianceData"), ok, QStringLiteral("tessura_appliance_ip"),
                                 address);
    }

    static QString member(const HSharedPtr& row, const char* name)
    {
        bool ok = false;
        return row ? row->gs(QLatin1String(name), ok) : QString();
    }

    // Everything the database keeps on disk, its write-ahead log too.
    QByteArray databaseBytes() const
    {
        QByteArray bytes;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            QFile file(m_db.path() + QLatin1String(suffix));
            if (file.open(QIODevice::ReadOnly))
                bytes += file.readAll();
        }
        return bytes;
    }

    QString status()
    {
        QString address;
        QString text;
        if (mp_interface->readTessuraStatus(address, text) != 0)
            return QStringLiteral("<none>");
        return address + QLatin1Char(' ') + text;
    }

    ScopedLogCapture m_log{ScopedLogCapture::Unwrapped};
    CTestDatabase m_db;
    CScopedEnv m_caFile{"KYTESXI_CA_FILE", CFakeTls::files().caCertificate.toLocal8Bit()};
    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray()};
    CFakeAppliance m_appliance;
    std::unique_ptr<CScopedEnv> m_peerPort;
    std::unique_ptr<CTessuraInterface> mp_interface;
};

TEST_F(TessuraApplianceTest, ApiVersionIsReadAndOnlyAVersionNumberIsTaken)
{
    struct Case {
        const char* name;
        bool fault;
        CFakeHttpResponse answer;
        int expected;
        QString version; // what the out-parameter holds afterwards; it starts as "kept"
    };
    const Case cases[] = {
        {"version served", false, CFakeHttpResponse(), 0, QStringLiteral("800")},
        {"text version", true, CFakeHttpResponse::json(200, R"({"currentVersion":"1200"})"), 0, QStringLiteral("1200")},
        {"empty version", true, CFakeHttpResponse::json(200, R"({"currentVersion":""})"), 1, QString()},
        {"no version", true, CFakeHttpResponse::json(200, R"({"minimumVersion":120})"), 1, QString()},
        {"version that would add a header", true,
         CFakeHttpResponse::json(200, R"({"currentVersion":"800,Auth: stolen"})"), 1, QStringLiteral("kept")},
        {"server error", true, CFakeHttpResponse::text(500, "down"), 1, QStringLiteral("kept")},
        {"refused", true, CFakeAppliance::errorResponse(401, "AUTHN_AUTH_FAIL"), 74, QStringLiteral("kept")},
        {"directory failure", true, CFakeAppliance::errorResponse(400, "AUTHN_AUTH_DIR_FAIL"), 74,
         QStringLiteral("kept")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appliance.clearFaults();
        m_appliance.clearRequests();
        if (c.fault)
            m_appliance.injectFault("GET", CFakeAppliance::kVersionPath, c.answer);
        QString version = QStringLiteral("kept");
        EXPECT_EQ(mp_interface->getAndUpdateXApiVersion(version, kApplianceAddress, true), c.expected);
        EXPECT_EQ(version, c.version);
        const QList<CFakeHttpRequest> requests = m_appliance.requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests.first().header("Content-Type"), QByteArray("application/json"));
        EXPECT_FALSE(requests.first().hasHeader("Auth"));
    }
}

// The set command's login test: its code, the row it leaves (cipher text only), and nothing of
// it in the list, the log or the database file in the clear.
TEST_F(TessuraApplianceTest, LoginTestGivesItsCodeAndLeavesOnlyCipherText)
{
    m_appliance.setCredentials(kUser, kPassword, QStringLiteral("corp"));
    struct Case {
        const char* name;
        QString password;
        QString domain;
        bool directoryFails;
        int expected;
    };
    const Case cases[] = {
        {"wrong password", QStringLiteral("not-the-password-7f3"), QStringLiteral("corp"), false,
         RC_APPLIANCE_AUTHENTICATION_FAILED},
        {"directory failure", kPassword, QStringLiteral("corp"), true, RC_APPLIANCE_AUTHENTICATION_FAILED},
        {"right password", kPassword, QStringLiteral("corp"), false, RC_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appliance.setDirectoryFailure(c.directoryFails);
        m_appliance.clearRequests();
        EXPECT_EQ(mp_interface->connectTessura(kApplianceAddress, cipher(kUser), cipher(c.password),
                                               QStringLiteral("800"), c.domain, true),
                  c.expected);
        ASSERT_EQ(m_appliance.requestLines(), QStringList{QStringLiteral("POST /rest/login-sessions")});
        const CFakeHttpRequest login = m_appliance.requests().first();
        EXPECT_EQ(login.header("X-Api-Version"), QByteArray("800"));
        EXPECT_EQ(login.header("Content-Type"), QByteArray("application/json"));
    }
    ASSERT_EQ(m_appliance.liveSessions().size(), 1);
    const QString session = m_appliance.liveSessions().first();

    const HSharedPtr row = applianceRow(kApplianceAddress);
    ASSERT_FALSE(row.isNull());
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(member(row, "tessura_appliance_username"), plain, QString()));
    EXPECT_EQ(plain, kUser);
    EXPECT_FALSE(CGlobal::decrypt(member(row, "tessura_appliance_password"), plain, QString()));
    EXPECT_EQ(plain, kPassword);
    EXPECT_EQ(member(row, "tessura_appliance_ldapdomainname"), QStringLiteral("corp"));
    EXPECT_EQ(member(row, "tessura_appliance_xapiversion"), QStringLiteral("800"));
    EXPECT_EQ(member(row, "tessura_appliance_sessionid"), QString());
    const QByteArray stored = databaseBytes();
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_FALSE(stored.contains(kPassword.toUtf8()));
    EXPECT_FALSE(stored.contains(session.toUtf8()));

    // The tested appliance is not configured: nothing is listed, nothing dangles.
    EXPECT_TRUE(mp_interface->applianceAddresses().isEmpty());
    EXPECT_EQ(status(), QStringLiteral("<none>"));
    EXPECT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
    EXPECT_TRUE(mp_interface->applianceAddresses().isEmpty());

    const QString log = m_log.text();
    EXPECT_FALSE(log.contains(kPassword));
    EXPECT_FALSE(log.contains(session));
    EXPECT_FALSE(log.contains(QStringLiteral("not-the-password-7f3")));
    EXPECT_EQ(mp_interface->populateTessuraApplianceList(), 0);
    EXPECT_TRUE(mp_interface->applianceAddresses().isEmpty());
}

TEST_F(TessuraApplianceTest, LoginTestWithCredentialsThatDoNotDecipherSendsNothing)
{
    EXPECT_EQ(mp_interface->connectTessura(kApplianceAddress, cipher(kUser), QStringLiteral("0123"),
                                           QStringLiteral("800"), QString(), true),
              RC_FAILURE);
    EXPECT_TRUE(m_appliance.requests().isEmpty());
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("could not be deciphered")));
}

// A held session costs one GET while the appliance accepts it, and exactly one login once it
// does not; the checks carry the version and the session.
TEST_F(TessuraApplianceTest, HeldSessionIsCheckedWithOneGetAndAStaleOneCostsOneLogin)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    ASSERT_EQ(m_appliance.liveSessions().size(), 1);
    const QString session = m_appliance.liveSessions().first();

    EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
    ASSERT_EQ(m_appliance.requestLines(), QStringList{QStringLiteral("GET /rest/appliance/configuration/time-locale")});
    const CFakeHttpRequest check = m_appliance.requests().first();
    EXPECT_EQ(check.header("Auth"), session.toUtf8());
    EXPECT_EQ(check.header("X-Api-Version"), QByteArray("800"));
    EXPECT_EQ(m_appliance.loginCount(), 1);

    m_appliance.expireSessions();
    m_appliance.clearRequests();
    EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
    EXPECT_EQ(m_appliance.requestLines(), QStringList({QStringLiteral("GET /rest/appliance/configuration/time-locale"),
                                                       QStringLiteral("POST /rest/login-sessions")}));
    EXPECT_EQ(m_appliance.loginCount(), 2);
    EXPECT_EQ(status(), kApplianceAddress + QStringLiteral(" ConnectionSuccess"));

    const QString log = m_log.text();
    EXPECT_FALSE(log.contains(session));
    EXPECT_FALSE(log.contains(m_appliance.liveSessions().first()));
    EXPECT_FALSE(log.contains(kPassword));
}

// Two callers that need a session at once (the poll and a token request) cost one login: the
// second finds the first one's session and checks it.
TEST_F(TessuraApplianceTest, ConcurrentLoginsShareOneNewSession)
{
    ASSERT_TRUE(configure(kApplianceAddress));
    ASSERT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
    const TessuraAppliancePtr record = mp_interface->applianceRecord(kApplianceAddress);
    ASSERT_FALSE(record.isNull());
    m_appliance.delayAnswers("POST", CFakeAppliance::kLoginPath, 300);

    int first = -1;
    std::thread poll([&] { first = mp_interface->loginTessura(record, false); });
    const bool loginSent = m_appliance.waitForRequests(1, kRequestLoggedBoundMs);
    const int second = mp_interface->loginTessura(record, true);
    poll.join();

    ASSERT_TRUE(loginSent);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(m_appliance.loginCount(), 1);
    EXPECT_EQ(m_appliance.requestLines(), QStringList({QStringLiteral("POST /rest/login-sessions"),
                                                       QStringLiteral("GET /rest/appliance/configuration/time-locale")}));
}

// A step of the stop's own walk that takes the session lock once the service quits (the steps of
// one round queue there for their processors' sessions) asks the appliance nothing: neither the
// check of the held session nor a login nor a token leaves, the step is told the stop's cut, and
// the appliance's connection status stays as it was.
TEST_F(TessuraApplianceTest, AWalkStepThatTakesTheSessionLockAfterTheQuitSendsNothing)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    const QString before = status();
    const int connections = m_appliance.http().connectionCount();
    const int logBefore = m_log.text().size();
    CServiceStop::quit();
    int result = -1;
    QString token;
    std::thread step([&] {
        const CServiceStop::OwnWork stopsOwnWork;
        CNapiObjectThread worker;
        result = mp_interface->getVykTokenOnWorker(QStringLiteral("profile-1"), token, kApplianceAddress,
                                                   QStringLiteral("hardware-1"), worker);
    });
    step.join();
    EXPECT_EQ(result, RC_CUT_BY_STOP);
    EXPECT_TRUE(token.isEmpty());
    EXPECT_TRUE(m_appliance.requests().isEmpty()) << m_appliance.requestLines().join(' ').toStdString();
    EXPECT_EQ(m_appliance.http().connectionCount(), connections);
    EXPECT_EQ(status(), before);
    const QString log = m_log.text().mid(logBefore);
    EXPECT_TRUE(log.contains(QStringLiteral("The stop cut the login to Tessura Appliance"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
}

// An appliance that cannot be reached: the login and the check of a held session each give 73,
// no login follows a check that did not complete, and the status report says so.
TEST_F(TessuraApplianceTest, UnreachableApplianceGivesConnectionFailed)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    m_appliance.stop();

    const QString loginLine = QStringLiteral("to create sessionID");
    ASSERT_EQ(m_log.text().count(loginLine), 1);
    EXPECT_EQ(mp_interface->loginTessura(record, false), RC_APPLIANCE_CONNECTION_FAILED);
    EXPECT_EQ(status(), kApplianceAddress + QStringLiteral(" ConnectionFailed"));
    EXPECT_EQ(m_log.text().count(loginLine), 1);

    const QString password = QStringLiteral("never-sent");
    EXPECT_EQ(mp_interface->connectTessura(kApplianceAddress, cipher(kUser), cipher(password), QStringLiteral("800"),
                                           QString(), true),
              RC_APPLIANCE_CONNECTION_FAILED);
    QString version = QStringLiteral("kept");
    EXPECT_EQ(mp_interface->getAndUpdateXApiVersion(version, kApplianceAddress, true), RC_APPLIANCE_CONNECTION_FAILED);
    EXPECT_EQ(version, QStringLiteral("kept"));
    EXPECT_TRUE(m_appliance.requests().isEmpty());
    EXPECT_FALSE(m_log.text().contains(password));
}

// An appliance whose certificate nothing trusts is never sent the credentials.
TEST_F(TessuraApplianceTest, UntrustedApplianceIsNotSentTheCredentials)
{
    CScopedEnv noCa("KYTESXI_CA_FILE", QByteArray());
    QString version = QStringLiteral("kept");
    EXPECT_EQ(mp_interface->getAndUpdateXApiVersion(version, kApplianceAddress, true),
              RC_APPLIANCE_CERTIFICATE_UNTRUSTED);
    EXPECT_EQ(version, QStringLiteral("kept"));
    EXPECT_EQ(mp_interface->connectTessura(kApplianceAddress, cipher(kUser), cipher(kPassword), QStringLiteral("800"),
                                           QString(), true),
              RC_APPLIANCE_CONNECTION_FAILED);
    EXPECT_TRUE(m_appliance.requests().isEmpty());
    EXPECT_EQ(m_appliance.loginCount(), 0);
}

// A session ID that would add a header line to every later request is refused and never sent.
TEST_F(TessuraApplianceTest, SessionIdThatWouldBreakTheHeaderTextIsRefused)
{
    ASSERT_TRUE(configure(kApplianceAddress));
    ASSERT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
    const TessuraAppliancePtr record = mp_interface->applianceRecord(kApplianceAddress);
    ASSERT_FALSE(record.isNull());
    m_appliance.setNextSessionId(QStringLiteral("abc,X-Injected: 1"));

    EXPECT_EQ(mp_interface->loginTessura(record, false), RC_FAILURE);
    EXPECT_EQ(mp_interface->loginTessura(record, false), RC_OK);
    EXPECT_EQ(mp_interface->loginTessura(record, false), RC_OK);
    EXPECT_EQ(m_appliance.requestLines(),
              QStringList({QStringLiteral("POST /rest/login-sessions"), QStringLiteral("POST /rest/login-sessions"),
                           QStringLiteral("GET /rest/appliance/configuration/time-locale")}));
    for (const CFakeHttpRequest& request : m_appliance.requests()) {
        EXPECT_FALSE(request.hasHeader("X-Injected"));
        EXPECT_FALSE(request.header("Auth").contains("abc"));
    }
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("X-Injected")));
}

// The clock goes into the record and its row as the appliance wrote it; a read without refresh
// sends nothing, and a failed read keeps the last value.
TEST_F(TessuraApplianceTest, ClockIsReadIntoTheRecordAndItsRow)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    const QDateTime clock(QDate(2024, 5, 1), QTime(10, 30, 15, 250), Qt::UTC);
    m_appliance.setDateTime(clock);
    const QString expected = CFakeAppliance::dateTimeText(clock);

    EXPECT_EQ(mp_interface->getTessuraDateTime(kApplianceAddress, true), expected);
    EXPECT_EQ(member(applianceRow(kApplianceAddress), "tessura_appliance_datetime"), expected);
    m_appliance.clearRequests();
    EXPECT_EQ(mp_interface->getTessuraDateTime(kApplianceAddress, false), expected);
    EXPECT_TRUE(m_appliance.requests().isEmpty());

    struct Case {
        const char* name;
        CFakeHttpResponse answer;
        int expected;
        const char* status;
    };
    const Case cases[] = {
        {"no dateTime", CFakeHttpResponse::json(200, R"({"locale":"en_US.UTF-8"})"), RC_FAILURE, "Unknown"},
        {"empty dateTime", CFakeHttpResponse::json(200, R"({"dateTime":""})"), RC_FAILURE, "Unknown"},
        {"session refused", CFakeAppliance::errorResponse(401, "AUTHORIZATION"), RC_APPLIANCE_AUTHENTICATION_FAILED,
         "AuthenticationFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appliance.clearFaults();
        m_appliance.injectFault("GET", CFakeAppliance::kTimeLocalePath, c.answer);
        EXPECT_EQ(mp_interface->getAndUpdateTessuraDateTime(record), c.expected);
        EXPECT_EQ(mp_interface->getTessuraDateTime(kApplianceAddress, false), expected);
        EXPECT_EQ(status(), kApplianceAddress + QLatin1Char(' ') + QLatin1String(c.status));
    }

    // An appliance that is no longer listed answers from its row, without a request; an unknown
    // one with nothing.
    ASSERT_TRUE(configure(QStringLiteral("127.0.0.6")));
    ASSERT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
    ASSERT_TRUE(mp_interface->applianceRecord(kApplianceAddress).isNull());
    m_appliance.clearRequests();
    EXPECT_EQ(mp_interface->getTessuraDateTime(kApplianceAddress, true), expected);
    EXPECT_EQ(mp_interface->getTessuraDateTime(QStringLiteral("127.0.0.9"), true), QString());
    EXPECT_TRUE(m_appliance.requests().isEmpty());
}

// The list follows the configuration: a set command's row is copied once (the manager row is
// then up to date, so the listed record and its session stay), and a changed address replaces
// the old appliance while both rows stay stored; the start-up load lists the configured one.
TEST_F(TessuraApplianceTest, ListFollowsTheConfiguredAppliance)
{
    const TessuraAppliancePtr first = loggedIn();
    ASSERT_FALSE(first.isNull());
    bool ok = false;
    const HSharedPtr manager = CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                                 QStringLiteral("TESSURA"));
    EXPECT_EQ(member(manager, "manager_status"), QStringLiteral("uptodate"));
    EXPECT_EQ(member(applianceRow(kApplianceAddress), "tessura_appliance_status"), QStringLiteral("uptodate"));

    EXPECT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
    EXPECT_EQ(mp_interface->applianceRecord(kApplianceAddress).data(), first.data());
    EXPECT_EQ(mp_interface->loginTessura(first, false), 0);
    EXPECT_EQ(m_appliance.loginCount(), 1);

    const QString other = QStringLiteral("[::1]");
    ASSERT_TRUE(configure(other));
    EXPECT_EQ(mp_interface->updateTessuraApplianceHash(), 0);
    EXPECT_EQ(mp_interface->applianceAddresses(), QStringList{other});
    EXPECT_FALSE(applianceRow(kApplianceAddress).isNull());
    EXPECT_FALSE(applianceRow(other).isNull());
    EXPECT_EQ(status(), other + QStringLiteral(" ConnectionSuccess"));
    EXPECT_EQ(mp_interface->populateTessuraApplianceList(), 0);
    EXPECT_EQ(mp_interface->applianceAddresses(), QStringList{other});
}

// A row whose credentials do not decipher is not listed and stays marked for the next reload.
TEST_F(TessuraApplianceTest, RowWhoseCredentialsDoNotDecipherIsNotListed)
{
    ASSERT_TRUE(configure(kApplianceAddress));
    bool ok = false;
    HSharedPtr manager = CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                           QStringLiteral("TESSURA"));
    ASSERT_FALSE(manager.isNull());
    manager->amm(QStringLiteral("manager_password"), QStringLiteral("0123"));
    ASSERT_NE(manager->update(true), 0);

    EXPECT_EQ(mp_interface->updateTessuraApplianceHash(), RC_FAILURE);
    EXPECT_TRUE(mp_interface->applianceAddresses().isEmpty());
    EXPECT_EQ(member(applianceRow(kApplianceAddress), "tessura_appliance_status"), QStringLiteral("needs_update"));
    EXPECT_EQ(mp_interface->populateTessuraApplianceList(), RC_FAILURE);
    EXPECT_TRUE(mp_interface->applianceAddresses().isEmpty());
}

// What the later steps of a poll will read, as the fake serves it in a session: pages of 256
// with "nextPageUri" until the last, the processor token in "remoteConsoleUrl", the bundle path
// as plain text, and a fault that starts after a number of answered calls.
TEST_F(TessuraApplianceTest, FakeServesPagesTokensAndBundlesInASession)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    m_appliance.setServerCount(600);
    CFakeApplianceServer server = CFakeApplianceServer::numbered(601);
    server.consoleSessionKey = QStringLiteral("processor-token-601");
    server.hasProfile = false;
    m_appliance.addServer(server);
    m_appliance.setFirmwareBundle(QStringLiteral("SPP-1"), QStringLiteral("/bundles/spp-1.iso"));
    const QString headers = QStringLiteral("X-Api-Version: 800,Auth: %1").arg(m_appliance.liveSessions().first());
    const auto get = [&](const QString& path, CRestOutcome& outcome) {
        return mp_interface->executeTessuraRestOperation(kApplianceAddress, QStringLiteral("GET"),
                                                         CTessuraInterface::applianceUrl(kApplianceAddress, path),
                                                         headers, QByteArray(), outcome);
    };

    struct Page {
        QString collection;
        int start;
        int members;
        bool last;
    };
    const Page pages[] = {{CFakeAppliance::kProfilesPath, 0, 256, false},
                          {CFakeAppliance::kProfilesPath, 512, 88, true},
                          {CFakeAppliance::kHardwarePath, 512, 89, true}};
    for (const Page& page : pages) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(page.collection).arg(page.start).toStdString());
        CRestOutcome outcome;
        ASSERT_TRUE(get(QStringLiteral("%1?start=%2&count=256").arg(page.collection).arg(page.start), outcome));
        bool ok = false;
        const HSharedPtr tree = CHIntent::toHIntentFromJson(QString::fromUtf8(outcome.body), ok);
        ASSERT_FALSE(tree.isNull());
        EXPECT_EQ(tree->ghl(QStringLiteral("members"), ok).size(), page.members);
        EXPECT_EQ(tree->gi(QStringLiteral("total"), ok), page.collection == CFakeAppliance::kProfilesPath ? 600 : 601);
        bool hasNext = false;
        tree->gs(QStringLiteral("nextPageUri"), hasNext);
        EXPECT_EQ(hasNext, !page.last);
    }

    CRestOutcome token;
    ASSERT_TRUE(get(CFakeAppliance::kHardwarePath + QStringLiteral("/hw-601/remoteConsoleUrl"), token));
    EXPECT_TRUE(token.body.contains("sessionkey=processor-token-601")) << token.body.constData();
    CRestOutcome bundle;
    ASSERT_TRUE(get(CFakeAppliance::kFirmwareDriversPath + QStringLiteral("/SPP-1/bpMetaFilePath"), bundle));
    EXPECT_EQ(bundle.body, QByteArray("/bundles/spp-1.iso"));

    m_appliance.injectFault("GET", CFakeAppliance::kHardwarePath, CFakeAppliance::errorResponse(401, "AUTHORIZATION"),
                            -1, 1);
    CRestOutcome answered;
    CRestOutcome refused;
    ASSERT_TRUE(get(CFakeAppliance::kHardwarePath + QStringLiteral("?start=0&count=256"), answered));
    ASSERT_TRUE(get(CFakeAppliance::kHardwarePath + QStringLiteral("?start=256&count=256"), refused));
    EXPECT_EQ(answered.httpStatus, 200);
    EXPECT_EQ(refused.httpStatus, 401);
}

// The appliance's requests travel on the connection the REST worker keeps, POSTs (login)
// included, and each is exactly one request on the wire: a connection the appliance closed
// between two requests is replaced before anything is sent on it, and a request that a kept
// connection loses unanswered fails without being sent again.
TEST_F(TessuraApplianceTest, RequestsShareTheKeptConnectionAndEachGoesOnTheWireOnce)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    m_appliance.setServerCount(2);
    CFakeHttpServer& http = m_appliance.http();
    const auto lines = [&] { return m_appliance.requestLines(); };
    const QString timeLocale = QStringLiteral("GET ") + CFakeAppliance::kTimeLocalePath;
    const QString login = QStringLiteral("POST ") + CFakeAppliance::kLoginPath;

    // Session check, clock, two tokens, and a login once the session has gone: no connection
    // beyond the one the first login left open.
    QString token;
    EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
    EXPECT_EQ(mp_interface->getAndUpdateTessuraDateTime(record), 0);
    for (int server : {1, 2}) {
        const CFakeApplianceServer entry = CFakeApplianceServer::numbered(server);
        EXPECT_EQ(mp_interface->getVykToken(entry.uuid, token, kApplianceAddress, entry.hardwareId), 0);
    }
    m_appliance.expireSessions();
    EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
    const QList<CFakeHttpRequest> kept = m_appliance.requests();
    ASSERT_EQ(kept.size(), 8) << lines().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(kept.last().method, QByteArray("POST"));
    EXPECT_EQ(http.connectionCount(), 0);
    EXPECT_EQ(http.connectionsUsed(), 1);
    EXPECT_EQ(m_appliance.loginCount(), 2);

    // The appliance ends the connection right after an answer (its keep-alive ran out): the
    // next request goes on a new connection, and the login after it follows on that one.
    m_appliance.clearRequests();
    CFakeHttpResponse closing = CFakeHttpResponse::json(
        200, R"({"dateTime":"2026-03-01T10:00:00.000Z","locale":"en_US.UTF-8","timezone":"UTC"})");
    closing.closeAfterAnswer = true;
    m_appliance.injectFault("GET", CFakeAppliance::kTimeLocalePath, closing, 1);
    EXPECT_EQ(mp_interface->getAndUpdateTessuraDateTime(record), 0);
    ASSERT_TRUE(CEventWait::until(kRequestLoggedBoundMs, [&] { return http.openConnections() == 0; }));
    m_appliance.expireSessions();
    EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
    EXPECT_EQ(lines(), QStringList({timeLocale, timeLocale, login}));
    EXPECT_EQ(http.connectionCount(), 1);
    EXPECT_EQ(m_appliance.loginCount(), 3);

    // The appliance drops the kept connection under the login without answering: that login
    // fails and is not sent again; the next login, on a new connection, gets the session.
    m_appliance.clearRequests();
    CFakeHttpResponse dropped;
    dropped.closeWithoutAnswer = true;
    m_appliance.injectFault("POST", CFakeAppliance::kLoginPath, dropped, 1);
    m_appliance.expireSessions();
    EXPECT_EQ(mp_interface->loginTessura(record, false), RC_APPLIANCE_CONNECTION_FAILED);
    EXPECT_EQ(status(), kApplianceAddress + QStringLiteral(" ConnectionFailed"));
    EXPECT_EQ(mp_interface->loginTessura(record, false), 0);
    const QList<CFakeHttpRequest> attempts = m_appliance.requests();
    ASSERT_EQ(lines(), QStringList({timeLocale, login, timeLocale, login}));
    EXPECT_EQ(attempts.at(0).connection, attempts.at(1).connection) << "the login did not ride the kept connection";
    EXPECT_NE(attempts.at(2).connection, attempts.at(1).connection) << "the failed connection was kept";
    EXPECT_EQ(attempts.at(2).connection, attempts.at(3).connection);
    EXPECT_EQ(m_appliance.loginCount(), 4);

    // A pause between two requests, as a busy machine makes one: long next to the service's
    // time-scaled intervals, short next to the appliance's own keep-alive, which runs on real
    // time. The kept connection serves on.
    m_appliance.clearRequests();
    EXPECT_EQ(mp_interface->getAndUpdateTessuraDateTime(record), 0);
    // The pause itself is what is tried here, not a wait for something.
    QThread::msleep(CNapiObjectThread::kKeptApplianceIdleMs / 4);
    EXPECT_EQ(mp_interface->getAndUpdateTessuraDateTime(record), 0);
    EXPECT_EQ(lines(), QStringList({timeLocale, timeLocale}));
    EXPECT_EQ(http.connectionCount(), 0) << "a pause the appliance would not notice closed the kept connection";
}

// ---- the set command through the service ----

// The service with the appliance fake as its management host: trusted through KYTESXI_CA_FILE,
// reached on the fake's port through KYTESXI_PEER_PORT.
class ApplianceSetCommandTest : public ServiceProcessTest
{
protected:
    void SetUp() override
    {
        ServiceProcessTest::SetUp();
        clearProxyEnvironment();
        ASSERT_TRUE(m_appliance.start(QHostAddress(QStringLiteral("127.0.0.1")))) << CFakeTls::files().error.toStdString();
        m_appliance.setCredentials(kUser, kPassword);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), CFakeTls::files().caCertificate);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_PEER_PORT"), QString::number(m_appliance.port()));
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TLS_INSECURE"), QString());
        QFile file(rootPath(QStringLiteral("/password")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kPassword.toUtf8() + '\n');
        file.close();
        QFile wrong(rootPath(QStringLiteral("/wrong")));
        ASSERT_TRUE(wrong.open(QIODevice::WriteOnly));
        wrong.write("not-the-password\n");
    }

    int set(const QString& passwordFile, QString* output)
    {
        return runFrontEnd({QStringLiteral("set"), QStringLiteral("--appliance-ip"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--appliance-user"), kUser, QStringLiteral("--appliance-password-file"),
                            rootPath(passwordFile)},
                           output);
    }

    CFakeAppliance m_appliance;
};

TEST_F(ApplianceSetCommandTest, SetWithTheApplianceStoresItAndTheStatusReportsIt)
{
    startServiceAndWait();
    QString output;
    EXPECT_EQ(set(QStringLiteral("/wrong"), &output), 1);
    EXPECT_TRUE(output.contains(QStringLiteral("Incorrect credentials are provided"))) << output.toStdString();

    EXPECT_EQ(set(QStringLiteral("/password"), &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Successfully added or updated management host and credentials."));
    // Once stored, the appliance may already be polled: only the set commands' own requests
    // come first.
    EXPECT_EQ(m_appliance.requestLines().mid(0, 4),
              QStringList({QStringLiteral("GET /rest/version"), QStringLiteral("POST /rest/login-sessions"),
                           QStringLiteral("GET /rest/version"), QStringLiteral("POST /rest/login-sessions")}));

    EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output), 0);
    const QString compact = output.simplified();
    EXPECT_TRUE(compact.contains(QStringLiteral("\"Management Host URL\": \"https://127.0.0.1\""))) << output.toStdString();
    EXPECT_TRUE(compact.contains(QStringLiteral("\"Management Host Status\": \"ConnectionSuccess\"")))
        << output.toStdString();

    ASSERT_TRUE(openDatabase());
    bool ok = false;
    const HSharedPtr manager = CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                                 QStringLiteral("TESSURA"));
    ASSERT_FALSE(manager.isNull());
    EXPECT_EQ(manager->gs(QStringLiteral("manager_ip"), ok), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(manager->gs(QStringLiteral("manager_xapi_version"), ok), QStringLiteral("800"));
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CTessuraApplianceData"), ok,
                                             QStringLiteral("tessura_appliance_ip"), QStringLiteral("127.0.0.1"));
    ASSERT_FALSE(row.isNull());
    EXPECT_EQ(row->gs(QStringLiteral("tessura_appliance_status"), ok), QStringLiteral("uptodate"));
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(row->gs(QStringLiteral("tessura_appliance_password"), ok), plain, QString()));
    EXPECT_EQ(plain, kPassword);
    EXPECT_FALSE(logText().contains(kPassword));
}

// The earlier request flow's entry points answer 0 and change nothing: the configured appliance,
// its status and its session stay as they were, nothing is sent, and a password handed to the
// setter reaches neither the log nor the database.
TEST_F(TessuraApplianceTest, EarlierEntryPointsAnswerZeroAndChangeNothing)
{
    const TessuraAppliancePtr record = loggedIn();
    ASSERT_FALSE(record.isNull());
    const QString before = status();
    const QString secret = QStringLiteral("setter-secret-9f2");
    struct Case {
        const char* name;
        std::function<RetCode()> call;
    };
    const Case cases[] = {
        {"setTessuraUserName", [&] { return mp_interface->setTessuraUserName(QStringLiteral("other-user")); }},
        {"setTessuraPassword", [&] { return mp_interface->setTessuraPassword(secret); }},
        {"setTessuraIP", [&] { return mp_interface->setTessuraIP(QStringLiteral("127.0.0.99")); }},
        {"createLoginSession", [&] { return mp_interface->createLoginSession(); }},
        {"addPendingRequestsToQueue", [&] { return mp_interface->addPendingRequestsToQueue(); }},
        {"checkForTimeOut", [&] { return mp_interface->checkForTimeOut(); }},
        {"checkForQueueFill", [&] { return mp_interface->checkForQueueFill(); }},
        {"slotTessuraResignalRequestfromJobmanager",
         [&] { return mp_interface->slotTessuraResignalRequestfromJobmanager(); }},
        {"slotsignalTessuraProfileList",
         [&] { return mp_interface->slotsignalTessuraProfileList({QStringLiteral("profile-1")}); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), RC_OK) << c.name;
        EXPECT_EQ(status(), before) << c.name;
    }
    EXPECT_EQ(m_appliance.requests().size(), 0);
    EXPECT_FALSE(mp_interface->applianceRecord(kApplianceAddress).isNull());
    EXPECT_TRUE(mp_interface->applianceRecord(QStringLiteral("127.0.0.99")).isNull());
    EXPECT_FALSE(m_log.text().contains(secret));
    EXPECT_FALSE(databaseBytes().contains(secret.toUtf8()));
}

TEST(TessuraAddressTest, Ipv6AddressesAreBracketedForUrls)
{
    const struct {
        const char* address;
        const char* bracketed;
    } cases[] = {
        {"2001:db8::5", "[2001:db8::5]"},
        {"FE80::1%eth0", "[FE80::1%eth0]"},
        {"fe80::2", "[fe80::2]"},
        {"[2001:db8::6]", "[2001:db8::6]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTessuraInterface::convertToValidIPv6Address(QLatin1String(c.address)), QLatin1String(c.bracketed))
            << c.address;
}

namespace {
// Threads of this process that still run under a name (as the kernel keeps it: 15 characters).
int runningThreadsNamed(const QByteArray& name)
{
    int count = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.left(15))
            ++count;
    }
    return count;
}
} // namespace

// The stop ends the interface's own REST worker, but never under a request it is still making:
// the process would tear its globals down beneath it.
TEST_F(TessuraApplianceTest, ItsOwnRestWorkerEndsAtStopOnceNoRequestHoldsIt)
{
    const QByteArray workerThread("TessuraRestWorker");
    // A thread takes its name once it runs.
    ASSERT_TRUE(CEventWait::until(kRequestLoggedBoundMs, [&] { return runningThreadsNamed(workerThread) == 1; }));
    const QString path = QStringLiteral("/rest/version");
    m_appliance.delayAnswers("GET", path, 1500);

    CRestOutcome outcome;
    bool answered = false;
    std::thread request([&] {
        answered = mp_interface->executeTessuraRestOperation(kApplianceAddress, QStringLiteral("GET"),
                                                             CTessuraInterface::applianceUrl(kApplianceAddress, path),
                                                             QStringLiteral("X-Api-Version: 800"), QByteArray(), outcome);
    });
    const bool sent = m_appliance.waitForRequests(1, kRequestLoggedBoundMs);
    const bool endedUnderTheRequest = mp_interface->stopRestWorker(50);
    const int runningUnderTheRequest = runningThreadsNamed(workerThread);
    request.join();

    ASSERT_TRUE(sent);
    EXPECT_FALSE(endedUnderTheRequest);
    EXPECT_EQ(runningUnderTheRequest, 1);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("its REST worker did not end; left running")));
    EXPECT_TRUE(answered);
    EXPECT_EQ(outcome.connectionCode, CE_SUCCESS);

    EXPECT_TRUE(mp_interface->stopRestWorker(kRequestLoggedBoundMs));
    // An ended thread may linger in the kernel's list for a moment.
    EXPECT_TRUE(CEventWait::until(kRequestLoggedBoundMs, [&] { return runningThreadsNamed(workerThread) == 0; }));
    EXPECT_TRUE(mp_interface->stopRestWorker(0)) << "nothing left to end";
    // A request after the stop fails at once instead of waiting for a worker that is gone.
    CRestOutcome late;
    EXPECT_FALSE(mp_interface->executeTessuraRestOperation(kApplianceAddress, QStringLiteral("GET"),
                                                           CTessuraInterface::applianceUrl(kApplianceAddress, path),
                                                           QStringLiteral("X-Api-Version: 800"), QByteArray(), late));
}
