// The raw TLS client against a TLS peer that sends scripted records: each buffer out with its zero
// byte, chunked answers whatever their record boundaries, reads bounded against a peer that never
// stops, verified peers, and the facade's wiring.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "clients/napitestutil.h"
#include "common/logcapture.h"
#include "faketls.h"
#include "faketlssocketserver.h"
#include "napilog.h"
#include "scopedenv.h"
#include "sslapi.h"

namespace {

QString napiLogText()
{
    QFile file(NapiLog::logFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

const QByteArray kRequest = "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const QByteArray kHeaders = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

class SslApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const CFakeTlsFiles& files = CFakeTls::files();
        ASSERT_TRUE(files.valid) << files.error.toStdString();
        m_ca = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", files.caCertificate.toLocal8Bit());
        m_insecure = std::make_unique<CScopedEnv>("KYTESXI_TLS_INSECURE", QByteArray());
    }

    void startServer(const CFakeTlsSocketServer::Script& script, const QString& address = QStringLiteral("127.0.0.1"))
    {
        QString error;
        m_server.setScript(script);
        ASSERT_TRUE(m_server.start(address, &error)) << error.toStdString();
    }

    std::unique_ptr<CScopedEnv> m_ca;
    std::unique_ptr<CScopedEnv> m_insecure;
    CFakeTlsSocketServer m_server;
};

// The same answer cut into TLS records in ways that never line up with its chunks.
TEST_F(SslApiTest, ChunkedAnswerIsDecodedWhateverItsRecords)
{
    struct Case {
        const char* name;
        QList<QByteArray> records;
    };
    const QByteArray expected = kHeaders + "hello, world and more";
    const Case cases[] = {
        {"one chunk per record", {kHeaders, "5\r\nhello\r\n", "10\r\n, world and more\r\n", "0\r\n\r\n"}},
        {"size line split", {kHeaders + "5\r", "\nhel", "lo\r\n1", "0\r\n, world and more\r\n0\r\n", "\r\n"}},
        {"chunk data across three records", {kHeaders + "15\r\nhello, w", "orld an", "d more\r\n0\r\n\r\n"}},
        {"headers split, body in the header record", {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\n, world and more\r\n0\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeTlsSocketServer server;
        QString error;
        server.setScript({c.records, true});
        ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), &error)) << error.toStdString();
        SslAPI api;
        api.SetTimeoutValue(10);
        ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(server.port())), CE_SUCCESS);
        ASSERT_TRUE(api.WriteData(kRequest));
        QByteArray answer;
        EXPECT_EQ(api.ReadData(answer), CE_SUCCESS);
        EXPECT_EQ(answer, expected);
    }
}

TEST_F(SslApiTest, PeerClosingInsideAChunkIsAFailureThatKeepsTheData)
{
    startServer({{kHeaders + "a\r\nhello"}, true});
    SslAPI api;
    api.SetTimeoutValue(10);
    ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(m_server.port())), CE_SUCCESS);
    ASSERT_TRUE(api.WriteData(kRequest));
    QByteArray answer;
    EXPECT_EQ(api.ReadData(answer), CE_RECEIVE_ERROR);
    EXPECT_EQ(answer, kHeaders + "hello");
}

TEST_F(SslApiTest, UnverifiedPeersAreRefused)
{
    struct Case {
        const char* name;
        QString address;  // where the peer listens and the client connects
        bool trustOtherCa; // the deployment trusts a CA that did not sign the peer
    };
    // The address just past those the test certificate names is loopback but not named by it.
    const Case cases[] = {
        {"certificate from an untrusted CA", QStringLiteral("127.0.0.1"), true},
        {"certificate for another address", QStringLiteral("127.0.0.%1").arg(CFakeTls::kLoopbackHostsInCertificate + 1),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CScopedEnv ca("KYTESXI_CA_FILE",
                      (c.trustOtherCa ? CFakeTls::files().otherCaCertificate : CFakeTls::files().caCertificate)
                          .toLocal8Bit());
        CFakeTlsSocketServer server;
        QString error;
        server.setScript({{"HTTP/1.1 200 OK\r\n\r\n"}, true});
        ASSERT_TRUE(server.start(c.address, &error)) << error.toStdString();
        SslAPI api;
        EXPECT_EQ(api.CreateConnection(c.address, unsigned(server.port())), CE_SSL_PEER_UNVERIFIED);
        EXPECT_FALSE(api.WriteData(kRequest));
    }
}

TEST_F(SslApiTest, SwitchedOffVerificationIsTheOnlyWayToAnUnverifiedPeer)
{
    startServer({{"HTTP/1.1 204 No Content\r\n\r\n"}, true});
    CScopedEnv ca("KYTESXI_CA_FILE", CFakeTls::files().otherCaCertificate.toLocal8Bit());
    CScopedEnv insecure("KYTESXI_TLS_INSECURE", "1");
    SslAPI api;
    api.SetTimeoutValue(10);
    ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(m_server.port())), CE_SUCCESS);
    ASSERT_TRUE(api.WriteData(kRequest));
    QByteArray answer;
    EXPECT_EQ(api.ReadData(answer), CE_SUCCESS);
    EXPECT_EQ(answer, QByteArray("HTTP/1.1 204 No Content\r\n\r\n"));
}

TEST_F(SslApiTest, ReadWithNothingSentEndsAfterTheTimeoutWithNoData)
{
    startServer({{}, false});
    SslAPI api;
    api.SetTimeoutValue(1);
    ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(m_server.port())), CE_SUCCESS);
    ASSERT_TRUE(api.WriteData(kRequest));
    ASSERT_TRUE(m_server.waitServed(10000));
    QByteArray answer;
    EXPECT_EQ(api.ReadData(answer), CE_SUCCESS);
    EXPECT_TRUE(answer.isEmpty());
}

// Every buffer written reaches the peer followed by one zero byte, and nothing else does: four
// bytes in, five bytes out; in list form each buffer gets its own.
TEST_F(SslApiTest, EachWriteEndsWithAZeroByte)
{
    struct Case {
        const char* name;
        QList<QByteArray> buffers;
        QByteArray expected;
    };
    const Case cases[] = {
        {"four bytes", {"abcd"}, QByteArray("abcd\0", 5)},
        {"empty buffer", {QByteArray()}, QByteArray("\0", 1)},
        {"two writes", {"ab", "cd"}, QByteArray("ab\0cd\0", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeTlsSocketServer server;
        CFakeTlsSocketServer::Script script;
        script.readUntilClose = true;
        server.setScript(script);
        QString error;
        ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), &error)) << error.toStdString();
        SslAPI api;
        api.SetTimeoutValue(10);
        ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(server.port())), CE_SUCCESS);
        for (const QByteArray& buffer : c.buffers)
            ASSERT_TRUE(api.WriteData(buffer));
        api.CloseConnection();
        ASSERT_TRUE(server.waitServed(10000));
        EXPECT_EQ(server.lastRequest().toHex().toStdString(), c.expected.toHex().toStdString());
    }
}

// A TLS 1.3 peer sends its session tickets after the handshake and here reads slowly: the client
// never reads the tickets, and a close that left them unread would reset the connection and
// take with it what of the last writes the peer had not read yet. Every byte of three writes
// arrives, through the client and through the facade, round after round, as the loss depends
// on timing.
TEST_F(SslApiTest, CloseLosesNoWrittenByteToASlowTls13PeerWithTickets)
{
    clearProxyEnvironment();
    const QList<QByteArray> buffers{QByteArray(16 * 1024, 'a'), QByteArray(16 * 1024, 'b'),
                                    QByteArray(16 * 1024, 'c')};
    QByteArray expected;
    for (const QByteArray& buffer : buffers)
        expected += buffer + '\0';
    CFakeTlsSocketServer::Script script;
    script.readUntilClose = true;
    script.sessionTickets = 2;
    script.slowReadBytes = 1024;
    script.slowReadPauseMs = 2;
    for (const bool throughFacade : {false, true}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(::testing::Message() << (throughFacade ? "facade" : "client") << " round " << round);
            CFakeTlsSocketServer server;
            server.setScript(script);
            QString error;
            ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), &error)) << error.toStdString();
            if (throughFacade) {
                Napi napi(Napi::SSL, QStringLiteral("127.0.0.1"), server.port(), QString(), QString());
                napi.SetSendDataTimeout(10);
                ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
                ASSERT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
                QList<QByteArray> parts = buffers;
                ASSERT_EQ(napi.SendRawData(&parts), Napi::NAPI_NO_ERROR);
                ASSERT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
                ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
                EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
                EXPECT_TRUE(waitForNoWorkers());
            } else {
                SslAPI api;
                api.SetTimeoutValue(10);
                ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(server.port())), CE_SUCCESS);
                for (const QByteArray& buffer : buffers)
                    ASSERT_TRUE(api.WriteData(buffer));
                api.CloseConnection();
            }
            ASSERT_TRUE(server.waitServed(10000));
            // The versions stay open to the peer: this one chose TLS 1.3.
            EXPECT_EQ(server.lastVersion(), QStringLiteral("TLSv1.3"));
            const QByteArray received = server.lastRequest();
            EXPECT_EQ(received.size(), expected.size());
            EXPECT_TRUE(received == expected);
        }
    }
}

// A peer that sends without end never holds a read past its bounds: the size bound stops it
// before the answer passes it, the deadline stops one that trickles (never silent for the
// timeout), each with a code of its own and a log line.
TEST_F(SslApiTest, EndlessPeerStopsAtTheReadBounds)
{
    ScopedLogCapture log;
    CScopedEnv root("KYTESXI_ROOT", log.dir().toLocal8Bit());
    struct Case {
        const char* name;
        QByteArray record;
        int pauseMs;
        qint64 maxBytes;
        int deadlineMs;
        int expected;
        const char* logged;
    };
    const Case cases[] = {
        {"floods", QByteArray(16 * 1024, 'x'), 0, 1024 * 1024 + 7, 0, CE_READ_SIZE_BOUND,
         "stopped at its size bound"},
        {"trickles", "tick\n", 50, 0, 1500, CE_READ_DEADLINE, "stopped at its deadline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeTlsSocketServer server;
        CFakeTlsSocketServer::Script script;
        script.records = {c.record};
        script.endless = true;
        script.pauseMs = c.pauseMs;
        server.setScript(script);
        QString error;
        ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), &error)) << error.toStdString();
        SslAPI api;
        api.SetTimeoutValue(5);
        api.SetReadBounds(c.maxBytes, c.deadlineMs);
        ASSERT_EQ(api.CreateConnection(QStringLiteral("127.0.0.1"), unsigned(server.port())), CE_SUCCESS);
        ASSERT_TRUE(api.WriteData(kRequest));
        QByteArray answer;
        EXPECT_EQ(api.ReadData(answer), c.expected);
        EXPECT_FALSE(answer.isEmpty());
        if (c.maxBytes > 0) {
            EXPECT_LE(answer.size(), c.maxBytes);
            // Stopped at the first block that did not fit, not earlier.
            EXPECT_GT(answer.size(), c.maxBytes - c.record.size());
        }
        api.CloseConnection();
        EXPECT_TRUE(napiLogText().contains(QLatin1String(c.logged))) << napiLogText().toStdString();
    }
}

// Through the facade: the worker creates the client for the type, the peer receives the bytes
// sent (list form in order, each buffer with its zero byte), and the read returns the decoded
// answer.
TEST_F(SslApiTest, FacadeSendsEachBufferWithItsZeroByteAndReadsTheAnswer)
{
    clearProxyEnvironment();
    startServer({{kHeaders + "3\r\nab", "c\r\n0\r\n\r\n"}, true});
    Napi napi(Napi::SSL, QStringLiteral("127.0.0.1"), m_server.port(), QString(), QString());
    napi.SetReceiveDataTimeout(10);
    napi.SetSendDataTimeout(10);
    ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(napi).code, CE_SUCCESS);

    QList<QByteArray> parts{kRequest.left(10), kRequest.mid(10)};
    ASSERT_EQ(napi.SendRawData(&parts), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    ASSERT_TRUE(m_server.waitServed(10000));
    EXPECT_EQ(m_server.lastRequest(), kRequest.left(10) + '\0' + kRequest.mid(10) + '\0');

    QByteArray answer;
    ASSERT_EQ(napi.ReadRawData(&answer), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    EXPECT_EQ(answer, kHeaders + "abc");

    ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    EXPECT_TRUE(waitForNoWorkers());
}

TEST_F(SslApiTest, FacadeLoginToAnUnverifiedPeerFailsAndEndsTheWorker)
{
    clearProxyEnvironment();
    CScopedEnv ca("KYTESXI_CA_FILE", CFakeTls::files().otherCaCertificate.toLocal8Bit());
    startServer({{"HTTP/1.1 200 OK\r\n\r\n"}, true});
    Napi napi(Napi::SSL, QStringLiteral("127.0.0.1"), m_server.port(), QString(), QString());
    ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
    EXPECT_EQ(waitForCompletion(napi).code, CE_SSL_PEER_UNVERIFIED);
    EXPECT_TRUE(waitForNoWorkers());
}

} // namespace
