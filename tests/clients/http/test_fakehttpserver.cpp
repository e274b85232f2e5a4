// The loopback HTTP fake itself: its end never holds a test for ever.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QStringList>
#include <QTcpSocket>

#include <atomic>
#include <functional>
#include <memory>

#include "fakehttpserver.h"

namespace {

QMutex g_warningsMutex;
QStringList g_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtWarningMsg)
        return;
    QMutexLocker locker(&g_warningsMutex);
    g_warnings.append(text);
}

} // namespace

// A handler stuck on the serving thread: the destructor gives up after its bound, says so, and
// returns while the handler still runs.
TEST(FakeHttpServerTest, DestructorGivesUpOnAServingThreadThatDoesNotEnd)
{
    struct Handshake {
        QSemaphore entered;
        QSemaphore release;
        std::atomic<bool> releasedInTime{false};
    };
    auto handshake = std::make_shared<Handshake>();
    auto server = std::make_unique<CFakeHttpServer>(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server->listen());
    // Far longer than the destructor's bound: only a destructor that gives up releases it in time.
    constexpr int handlerBoundMs = CFakeHttpServer::SHUTDOWN_WAIT_MS * 4;
    server->route("GET", QStringLiteral("/stuck"), [handshake](const CFakeHttpRequest&) {
        handshake->entered.release();
        handshake->releasedInTime = handshake->release.tryAcquire(1, handlerBoundMs);
        return CFakeHttpResponse::text(200, "late");
    });

    QTcpSocket client;
    client.connectToHost(server->address(), server->port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("GET /stuck HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_TRUE(client.waitForBytesWritten(5000));
    ASSERT_TRUE(handshake->entered.tryAcquire(1, 10000));

    {
        QMutexLocker locker(&g_warningsMutex);
        g_warnings.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    server.reset();
    qInstallMessageHandler(previous);
    handshake->release.release();
    {
        QMutexLocker locker(&g_warningsMutex);
        ASSERT_EQ(g_warnings.size(), 1);
        EXPECT_TRUE(g_warnings.first().contains(QStringLiteral("did not end")));
    }

    // The handler ran on to its end and the thread went with it.
    QElapsedTimer waited;
    waited.start();
    while (handshake.use_count() > 1 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(handshake->releasedInTime);
    EXPECT_EQ(handshake.use_count(), 1) << "the route (and its listener) were never released";
}

namespace {

// Bound of every socket wait of these tests; generous for a busy machine.
constexpr int kSocketBoundMs = 10000;

// One answer as it arrived: head and body (by its Content-Length), or what came before the
// connection ended.
struct Answer {
    QByteArray head;
    QByteArray body;
    bool whole = false;
};

// `received` carries what arrived beyond one answer over to the next.
Answer readAnswer(QTcpSocket& socket, QByteArray& received)
{
    Answer answer;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kSocketBoundMs) {
        received += socket.readAll();
        const int headEnd = received.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            answer.head = received.left(headEnd + 4);
            const QList<QByteArray> lines = answer.head.split('\n');
            qint64 length = -1;
            for (const QByteArray& line : lines) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            answer.body = received.mid(headEnd + 4);
            if (length >= 0 && answer.body.size() >= length) {
                answer.body.truncate(int(length));
                answer.whole = true;
                received.remove(0, headEnd + 4 + int(length));
                return answer;
            }
        }
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            return answer;
        socket.waitForReadyRead(100);
    }
    return answer;
}

bool closedByPeer(QTcpSocket& socket)
{
    if (socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    return socket.waitForDisconnected(kSocketBoundMs);
}

} // namespace

// A connection carries request after request unless the client, the protocol version, the
// server's setting or the answer itself calls for its end; then the answer says so (except a
// peer that closes right after answering) and the connection ends.
TEST(FakeHttpServerTest, ConnectionsPersistUnlessTheirEndIsCalledFor)
{
    struct Case {
        const char* what;
        bool serverKeepAlive;
        QByteArray requestExtra; // version and headers after the path
        std::function<CFakeHttpResponse()> answer;
        bool kept;
        bool announcesClose;
    };
    const auto plain = [] { return CFakeHttpResponse::text(200, "ok"); };
    const Case cases[] = {
        {"HTTP/1.1", true, "HTTP/1.1\r\nHost: t\r\n", plain, true, false},
        {"keep-alive switched off", false, "HTTP/1.1\r\nHost: t\r\n", plain, false, true},
        {"HTTP/1.0", true, "HTTP/1.0\r\nHost: t\r\n", plain, false, true},
        {"client asks to close", true, "HTTP/1.1\r\nHost: t\r\nConnection: close\r\n", plain, false, true},
        {"answer without length", true, "HTTP/1.1\r\nHost: t\r\n",
         [] {
             CFakeHttpResponse r = CFakeHttpResponse::text(200, "ok");
             r.omitContentLength = true;
             return r;
         },
         false, true},
        {"truncated answer", true, "HTTP/1.1\r\nHost: t\r\n",
         [] {
             CFakeHttpResponse r = CFakeHttpResponse::text(200, "hello world");
             r.truncateAfter = 3;
             return r;
         },
         false, true},
        {"peer closes after answering", true, "HTTP/1.1\r\nHost: t\r\n",
         [] {
             CFakeHttpResponse r = CFakeHttpResponse::text(200, "ok");
             r.closeAfterAnswer = true;
             return r;
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFakeHttpServer server(CFakeHttpServer::OwnThread);
        server.setKeepAlive(c.serverKeepAlive);
        ASSERT_TRUE(server.listen());
        server.route("GET", QStringLiteral("/first"), [&c](const CFakeHttpRequest&) { return c.answer(); });
        server.answer("GET", QStringLiteral("/second"), CFakeHttpResponse::text(200, "again"));

        QTcpSocket client;
        client.connectToHost(server.address(), server.port());
        ASSERT_TRUE(client.waitForConnected(kSocketBoundMs));
        client.write("GET /first " + c.requestExtra + "\r\n");
        QByteArray received;
        const Answer first = readAnswer(client, received);
        ASSERT_FALSE(first.head.isEmpty());
        EXPECT_EQ(first.head.toLower().contains("connection: close"), c.announcesClose) << first.head.constData();
        if (!c.kept) {
            EXPECT_TRUE(closedByPeer(client));
            EXPECT_EQ(server.connectionCount(), 1);
            continue;
        }
        // A chunked request body, then the next request right behind it on the same connection.
        client.write("POST /second HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                     "GET /second HTTP/1.1\r\nHost: t\r\n\r\n");
        const Answer post = readAnswer(client, received);
        EXPECT_TRUE(post.whole);
        const Answer second = readAnswer(client, received);
        EXPECT_TRUE(second.whole);
        EXPECT_EQ(second.body, QByteArray("again"));
        EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(server.connectionCount(), 1);
        EXPECT_EQ(server.connectionsUsed(), 1);
        ASSERT_EQ(server.requestCount(), 3);
        EXPECT_EQ(server.requests().at(1).body, QByteArray("abc"));
        EXPECT_EQ(server.requests().at(2).method, QByteArray("GET"));
    }
}
