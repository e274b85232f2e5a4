/*
 * Opens TCP connections and waits for socket readiness against a caller's deadline. Connecting
 * resolves the host, then tries its addresses in turn on non-blocking sockets until one succeeds,
 * using the readiness wait for connects still in progress. All addresses share the one deadline,
 * so time spent on an early address is lost to later ones.
 */
#include "socketwait.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int remainingMs(int maxMs, const QDeadlineTimer& deadline)
{
    // An expired deadline gives 0, which makes waitReady give up without polling; with 200 ms left
    // and maxMs 500 the result is 200.
    qint64 left = deadline.remainingTime();
    if (left < 0) // a forever deadline
        left = maxMs;
    return int(qMin<qint64>(left, maxMs));
}

bool setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

QString SocketWait::bareHost(const QString& host)
{
    // Brackets belong to the URL form of an IPv6 address, not to the address the resolver takes:
    // "[::1]" becomes "::1".
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2);
    return host;
}

bool SocketWait::waitReady(int fd, short events, int maxMs, const QDeadlineTimer& deadline)
{
    for (;;) {
        const int ms = remainingMs(maxMs, deadline);
        if (ms <= 0)
            return false;
        pollfd entry{};
        entry.fd = fd;
        entry.events = events;
        const int rc = ::poll(&entry, 1, ms);
        // Also reached when poll reports an error or hang-up, so true means the socket has
        // something to tell, not that it is healthy.
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        // A signal only interrupts the wait; the next turn works out the time left to the deadline
        // again.
        if (errno != EINTR)
            return false;
    }
}

// Returns a descriptor that the caller must close and that stays non-blocking, or -1. The failure
// text has meaning only with -1, since it is also written on the way to a success.
int SocketWait::connectTcp(const QString& host, int port, const QDeadlineTimer& deadline, QString& failure)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray name = bareHost(host).toLatin1();
    const QByteArray service = QByteArray::number(port);
    const int resolved = ::getaddrinfo(name.constData(), service.constData(), &hints, &found);
    if (resolved != 0) {
        failure = QStringLiteral("cannot resolve host: %1").arg(QString::fromLocal8Bit(gai_strerror(resolved)));
        return -1;
    }
    failure = QStringLiteral("no address");
    int connected = -1;
    for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            continue;
        }
        if (!setNonBlocking(fd)) {
            failure = QStringLiteral("socket mode: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // A refused connect also ends this wait, so the real outcome is read from SO_ERROR.
            if (waitReady(fd, POLLOUT, INT32_MAX, deadline)) {
                int error = 0;
                socklen_t length = sizeof(error);
                rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ? 0 : -1;
                errno = error;
            } else {
                errno = ETIMEDOUT;
                rc = -1;
            }
        }
        if (rc == 0) {
            connected = fd;
            break;
        }
        failure = QStringLiteral("connect: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return connected;
}
