#ifndef KYTESXI_SOCKETWAIT_H
#define KYTESXI_SOCKETWAIT_H

#include <QDeadlineTimer>
#include <QString>

// TCP set-up and readiness waits of the clients that run their own sockets (SSH, TLS). poll()
// throughout, so descriptors above 1024 are as safe as any other. Callable from any thread.
class SocketWait
{
public:
    // Connects to host:port, trying every address the name resolves to in turn, each attempt
    // bounded by `deadline`. Answers the connected socket in non-blocking mode, or -1 with the
    // cause in `failure`.
    [[nodiscard]] static int connectTcp(const QString& host, int port, const QDeadlineTimer& deadline,
                                        QString& failure);

    // Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the wait has lasted `maxMs`
    // or `deadline` has passed, whichever is first. True when it became ready (or reported an
    // error or hang-up, which the caller's next call turns into a result).
    [[nodiscard]] static bool waitReady(int fd, short events, int maxMs, const QDeadlineTimer& deadline);

    // Host text as the resolver takes it: an IPv6 literal loses its brackets.
    static QString bareHost(const QString& host);

private:
    SocketWait() = delete;
};

#endif
