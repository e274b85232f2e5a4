/*
 * Runs a TLS server for tests on one background thread. start() prepares the certificate context
 * and the listening socket on the caller's thread, and only then launches serve(), which takes
 * connections one at a time and lets serveOne() play the script against each. The script, the
 * recorded request, the version and the served count are shared under one mutex, and a wait
 * condition announces each finished connection to waitServed(). stop() joins the thread before it
 * releases what that thread uses.
 */
#include "faketlssocketserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "faketls.h"

CFakeTlsSocketServer::CFakeTlsSocketServer() = default;

CFakeTlsSocketServer::~CFakeTlsSocketServer()
{
    stop();
}

bool CFakeTlsSocketServer::start(const QString& address, QString* error)
{
    const CFakeTlsFiles& files = CFakeTls::files();
    if (!files.valid) {
        *error = files.error;
        return false;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Stored before the checks below, so that stop(), which the destructor runs, also frees it
    // when start() fails.
    mp_context = context;
    const QByteArray certificate = QFile::encodeName(files.serverCertificate);
    const QByteArray key = QFile::encodeName(files.serverKey);
    if (!context || SSL_CTX_use_certificate_file(context, certificate.constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1) {
        *error = QStringLiteral("server certificate not usable");
        return false;
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it took.
    bound.sin_port = 0;
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &bound.sin_addr) != 1
        || ::bind(m_listen, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || ::listen(m_listen, 8) != 0) {
        *error = QStringLiteral("cannot listen on %1").arg(address);
        return false;
    }
    socklen_t length = sizeof(bound);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.sin_port);
    // Started last, because the thread reads the context and the listening socket without a lock.
    m_thread = std::thread([this] { serve(); });
    return true;
}

void CFakeTlsSocketServer::stop()
{
    m_stop = true;
    // An idle serve() sees the flag within one poll round. The sockets and the context may go only
    // after the join, since the thread uses them until then.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
    }
    for (int fd : qAsConst(m_held))
        ::close(fd);
    m_held.clear();
    if (mp_context) {
        SSL_CTX_free(static_cast<SSL_CTX*>(mp_context));
        mp_context = nullptr;
    }
}

void CFakeTlsSocketServer::setScript(const Script& script)
{
    QMutexLocker locker(&m_mutex);
    m_script = script;
}

QByteArray CFakeTlsSocketServer::lastRequest() const
{
    QMutexLocker locker(&m_mutex);
    return m_request;
}

QString CFakeTlsSocketServer::lastVersion() const
{
    QMutexLocker locker(&m_mutex);
    return m_version;
}

bool CFakeTlsSocketServer::waitServed(int timeoutMs)
{
    QMutexLocker locker(&m_mutex);
    const QDeadlineTimer deadline(timeoutMs);
    // The count is not reset between connections, so once one has been served this returns true at
    // once. The loop also covers wakeups without a served connection.
    while (m_servedCount == 0 && !deadline.hasExpired())
        m_served.wait(&m_mutex, deadline);
    return m_servedCount > 0;
}

void CFakeTlsSocketServer::serve()
{
    // A write to a client that went away fails with EPIPE instead of ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!m_stop) {
        pollfd entry{m_listen, POLLIN, 0};
        // The 100 ms limit is what lets the loop look at m_stop while no client comes.
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            serveOne(fd);
    }
}

void CFakeTlsSocketServer::serveOne(int fd)
{
    // Every wait of the peer is bounded, so a test that goes wrong never hangs here.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // A copy, so the mutex is not held during network waits and a later setScript() affects only
    // later connections.
    Script script;
    {
        QMutexLocker locker(&m_mutex);
        script = m_script;
    }
    if (script.slowReadBytes > 0) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(mp_context));
    SSL_set_fd(ssl, fd);
    if (script.sessionTickets >= 0)
        SSL_set_num_tickets(ssl, size_t(script.sessionTickets));
    QByteArray request;
    QString version;
    bool held = false;
    if (SSL_accept(ssl) == 1) {
        version = QString::fromLatin1(SSL_get_version(ssl));
        char buffer[4096];
        const int piece =
            script.slowReadBytes > 0 ? qMin(script.slowReadBytes, int(sizeof(buffer))) : int(sizeof(buffer));
        // Both conditions count: a blank line alone keeps the loop reading until the zero byte is
        // the last byte received, or until a read fails or times out.
        while (script.readUntilClose || !(request.contains("\r\n\r\n") && request.endsWith('\0'))) {
            if (script.slowReadPauseMs > 0)
                ::poll(nullptr, 0, script.slowReadPauseMs);
            const int got = SSL_read(ssl, buffer, piece);
            if (got <= 0)
                break;
            request.append(buffer, got);
        }
        bool writing = true;
        do {
            for (const QByteArray& record : qAsConst(script.records)) {
                // One SSL_write() makes one TLS record only up to 16384 bytes; a longer entry is
                // split by the library.
                if (m_stop || SSL_write(ssl, record.constData(), record.size()) != record.size()) {
                    writing = false;
                    break;
                }
                if (script.pauseMs > 0)
                    ::poll(nullptr, 0, script.pauseMs);
            }
        } while (script.endless && writing && !script.records.isEmpty());
        if (script.closeAfter)
            SSL_shutdown(ssl);
        else
            held = true;
    }
    ERR_clear_error();
    // SSL_set_fd() leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    if (held)
        m_held.append(fd);
    else
        ::close(fd);
    // Published at the very end, so a woken waiter sees the data of a finished connection. A
    // failed handshake counts too, with an empty request and version.
    QMutexLocker locker(&m_mutex);
    m_request = request;
    m_version = version;
    ++m_servedCount;
    m_served.wakeAll();
}
