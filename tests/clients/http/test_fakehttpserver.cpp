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
