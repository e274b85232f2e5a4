#include "fakehttpserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakehttpserverprivate.h"
#include "faketls.h"

namespace {

// Shared by every fake server of the process: each runs on a thread of its own.
std::atomic<qint64> g_requestOrder{0};

const qint64 PATTERN_PERIOD = 251;
const qint64 STREAM_BLOCK = 256 * 1024;
const qint64 HIGH_WATER = 1024 * 1024;

// STREAM_BLOCK bytes of pattern plus one period, so any offset can be served as one slice.
const QByteArray& patternBlock()
{
    static const QByteArray block = [] {
        QByteArray bytes(int(STREAM_BLOCK + PATTERN_PERIOD), Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i % PATTERN_PERIOD);
        return bytes;
    }();
    return block;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool pathMatches(const QString& pattern, const QString& path)
{
    if (pattern.endsWith(QLatin1Char('*')))
        return path.startsWith(pattern.left(pattern.size() - 1));
    return pattern == path;
}

} // namespace

// ---- request and response helpers ----

QByteArray CFakeHttpRequest::header(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QByteArray();
}

bool CFakeHttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

CFakeHttpResponse& CFakeHttpResponse::withHeader(const QByteArray& name, const QByteArray& value)
{
    headers.append(qMakePair(name, value));
    return *this;
}

CFakeHttpResponse CFakeHttpResponse::text(int status, const QByteArray& body, const QByteArray& contentType)
{
    CFakeHttpResponse response;
    response.status = status;
    response.body = body;
    response.withHeader("Content-Type", contentType);
    return response;
}

CFakeHttpResponse CFakeHttpResponse::json(int status, const QByteArray& body)
{
    return text(status, body, "application/json");
}

CFakeHttpResponse CFakeHttpResponse::redirect(int status, const QByteArray& location)
{
    CFakeHttpResponse response;
    response.status = status;
    response.withHeader("Location", location);
    return response;
}

CFakeHttpResponse CFakeHttpResponse::stream(qint64 size)
{
    CFakeHttpResponse response;
    response.streamSize = size;
    response.withHeader("Content-Type", "application/octet-stream");
    return response;
}

CFakeHttpHandler CFakeHttpState::handlerFor(const CFakeHttpRequest& request) const
{
    QMutexLocker locker(&mutex);
    for (int i = routes.size() - 1; i >= 0; --i) {
        const Route& route = routes.at(i);
        const bool methodMatches = route.method.isEmpty() || route.method == "*" || route.method == request.method;
        if (methodMatches && pathMatches(route.path, request.path))
            return route.handler;
    }
    if (fallback)
        return fallback;
    return [](const CFakeHttpRequest&) { return CFakeHttpResponse::text(404, "not found\n"); };
}

// ---- listener and connections ----

namespace {

// Runs as each client hello is read, with or without a server name in it.
int checkServerName(SSL* ssl, int* alert, void* arg)
{
    auto* state = static_cast<CFakeHttpState*>(arg);
    const char* presented = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const QByteArray name(presented ? presented : "");
    QMutexLocker locker(&state->mutex);
    state->presentedServerNames.append(name);
    if (state->requiredServerName.isEmpty() || name == state->requiredServerName)
        return SSL_TLSEXT_ERR_OK;
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

} // namespace

CFakeHttpState::~CFakeHttpState()
{
    SSL_CTX_free(context);
}

void CFakeHttpListener::incomingConnection(qintptr descriptor)
{
    SSL_CTX* context = nullptr;
    {
        QMutexLocker locker(&m_state->mutex);
        if (m_state->tls)
            context = m_state->context;
    }
    QTcpSocket* socket = new QTcpSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // An answer leaves in pieces (TLS records, stream blocks) that the event loop may write one
    // at a time; held back until the client acknowledges the first, which it delays, a piece
    // would arrive some 40 ms late and make the timings of the client's requests a lottery.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    new CFakeHttpConnection(m_state, socket, context, this);
}

CFakeHttpConnection::CFakeHttpConnection(QSharedPointer<CFakeHttpState> state, QTcpSocket* socket,
                                         SSL_CTX* context, QObject* parent)
    : QObject(parent), m_state(std::move(state)), mp_socket(socket), m_tls(context != nullptr)
{
    const bool tls = m_tls;
    if (tls)
        mp_channel.reset(new CFakeTlsChannel(context));
    const int open = ++m_state->openConnections;
    int peak = m_state->peakConnections.load();
    while (open > peak && !m_state->peakConnections.compare_exchange_weak(peak, open)) {
    }
    ++m_state->connections;
    m_serial = ++m_state->serials;
    mp_socket->setParent(this);
    m_silent = m_state->silent.load();
    m_request.tls = tls;
    m_request.connection = m_serial;
    m_request.localAddress = mp_socket->localAddress();
    m_request.localPort = mp_socket->localPort();
    connect(mp_socket, &QTcpSocket::readyRead, this, &CFakeHttpConnection::slotRead);
    connect(mp_socket, &QTcpSocket::bytesWritten, this, &CFakeHttpConnection::slotPump);
    connect(mp_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // A client that gives up during a handshake or a stall leaves through an error.
    connect(mp_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (mp_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
}

CFakeHttpConnection::~CFakeHttpConnection()
{
    --m_state->openConnections;
}

void CFakeHttpConnection::drop()
{
    m_streaming = false;
    m_requestDone = true;
    mp_socket->abort();
    deleteLater();
}

void CFakeHttpConnection::slotRead()
{
    // What the client sends stays unread: no handshake, no request, no answer.
    if (m_silent)
        return;
    if (m_relaying) {
        mp_upstream->write(mp_socket->readAll());
        return;
    }
    if (!mp_channel) {
        m_buffer.append(mp_socket->readAll());
        processBuffer();
        return;
    }
    const bool wasDone = mp_channel->handshakeDone();
    const bool fine = mp_channel->receive(mp_socket->readAll(), m_buffer);
    // Handshake answers, session tickets and alerts go out whatever happens next.
    const QByteArray outgoing = mp_channel->takeOutgoing();
    if (!outgoing.isEmpty())
        mp_socket->write(outgoing);
    if (!fine) {
        // A client that gave up on the handshake, or sent what is no TLS.
        mp_socket->disconnectFromHost();
        return;
    }
    if (!wasDone && mp_channel->handshakeDone()) {
        ++m_state->handshakes;
        if (mp_channel->sessionReused())
            ++m_state->resumed;
    }
    processBuffer();
}

void CFakeHttpConnection::write(const char* data, qint64 size)
{
    if (!mp_channel) {
        mp_socket->write(data, size);
        return;
    }
    mp_channel->send(data, size);
    const QByteArray outgoing = mp_channel->takeOutgoing();
    if (!outgoing.isEmpty())
        mp_socket->write(outgoing);
}

void CFakeHttpConnection::closeWhenSent()
{
    if (mp_channel) {
        mp_channel->shutdown();
        const QByteArray outgoing = mp_channel->takeOutgoing();
        if (!outgoing.isEmpty())
            mp_socket->write(outgoing);
    }
    mp_socket->disconnectFromHost();
}

qint64 CFakeHttpConnection::pendingBytes() const
{
    return mp_socket->bytesToWrite();
}

void CFakeHttpConnection::processBuffer()
{
    if (m_requestDone)
        return;
    if (!m_headDone && !parseHead())
        return;
    if (!parseBody())
        return;
    m_requestDone = true;
    dispatch();
}

bool CFakeHttpConnection::parseHead()
{
    const int end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    m_request.method = requestLine.value(0);
    m_request.target = requestLine.value(1);
    m_request.version = requestLine.value(2);
    const QUrl url = m_request.target.startsWith('/') ? QUrl(QStringLiteral("http://fake") + QString::fromLatin1(m_request.target))
                                                       : QUrl(QString::fromLatin1(m_request.target));
    m_request.path = url.path(QUrl::FullyDecoded);
    m_request.query = url.query(QUrl::FullyEncoded).toLatin1();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        m_request.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }
    m_headDone = true;
    m_chunkedRequest = m_request.header("Transfer-Encoding").toLower().contains("chunked");
    m_expectedBody = m_chunkedRequest ? 0 : m_request.header("Content-Length").toLongLong();
    if (m_request.header("Expect").toLower() == "100-continue")
        write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    return true;
}

bool CFakeHttpConnection::parseBody()
{
    if (!m_chunkedRequest) {
        if (m_buffer.size() < m_expectedBody)
            return false;
        m_request.body = m_buffer.left(int(m_expectedBody));
        m_buffer.remove(0, int(m_expectedBody));
        return true;
    }
    while (true) {
        const int lineEnd = m_buffer.indexOf("\r\n");
        if (lineEnd < 0)
            return false;
        bool ok = false;
        const qint64 size = m_buffer.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok) {
            // Malformed: take what arrived; where the next request would begin is unknown.
            m_buffer.clear();
            m_mustClose = true;
            return true;
        }
        if (size == 0) {
            // The last chunk, then trailer lines up to an empty line.
            const int end = m_buffer.indexOf("\r\n\r\n", lineEnd);
            if (end < 0)
                return false;
            m_buffer.remove(0, end + 4);
            return true;
        }
        if (m_buffer.size() < lineEnd + 2 + size + 2)
            return false;
        m_request.body.append(m_buffer.mid(lineEnd + 2, int(size)));
        m_buffer.remove(0, int(lineEnd + 2 + size + 2));
    }
}

void CFakeHttpConnection::dispatch()
{
    {
        QMutexLocker locker(&m_state->mutex);
        m_request.order = ++g_requestOrder;
        m_state->log.append(m_request);
    }
    if (proxyRequest())
        return;
    const CFakeHttpHandler handler = m_state->handlerFor(m_request);
    m_response = handler(m_request);
    if (m_response.hang)
        return;
    if (m_response.holdUntil) {
        // Asked again on this thread's timer: the other connections are served meanwhile.
        auto* check = new QTimer(this);
        QDeadlineTimer bound(m_response.holdBoundMs);
        connect(check, &QTimer::timeout, this, [this, check, bound] {
            if (!m_response.holdUntil() && !bound.hasExpired())
                return;
            check->stop();
            check->deleteLater();
            m_response.holdUntil = nullptr;
            if (m_response.delayMs > 0)
                QTimer::singleShot(m_response.delayMs, this, &CFakeHttpConnection::sendResponse);
            else
                sendResponse();
        });
        check->start(10);
        return;
    }
    if (m_response.delayMs > 0) {
        QTimer::singleShot(m_response.delayMs, this, &CFakeHttpConnection::sendResponse);
        return;
    }
    sendResponse();
}

bool CFakeHttpConnection::proxyRequest()
{
    const bool tunnel = m_request.method == "CONNECT";
    if (!tunnel && !m_request.target.startsWith("http://"))
        return false;
    QHash<QString, QHostAddress> names;
    {
        QMutexLocker locker(&m_state->mutex);
        if (!m_state->proxying)
            return false;
        names = m_state->proxyNames;
    }
    const QUrl url(tunnel ? QStringLiteral("http://") + QString::fromLatin1(m_request.target)
                          : QString::fromLatin1(m_request.target));
    const QString host = url.host().toLower();
    QHostAddress address = names.value(host);
    if (address.isNull())
        address.setAddress(host);
    const int port = url.port(80);
    if (address.isNull() || port < 1) {
        m_response = CFakeHttpResponse::text(502, "unknown host\n");
        sendResponse();
        return true;
    }
    mp_upstream = new QTcpSocket(this);
    connect(mp_upstream, &QTcpSocket::connected, this, &CFakeHttpConnection::upstreamConnected);
    connect(mp_upstream, &QTcpSocket::readyRead, this, [this] { mp_socket->write(mp_upstream->readAll()); });
    connect(mp_upstream, &QTcpSocket::disconnected, this, [this] {
        mp_socket->write(mp_upstream->readAll());
        mp_socket->disconnectFromHost();
    });
    connect(mp_upstream, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_relaying)
            return; // a close: told by disconnected
        m_response = CFakeHttpResponse::text(502, "connection refused\n");
        m_response.closeAfterAnswer = true;
        sendResponse();
    });
    mp_upstream->connectToHost(address, quint16(port));
    return true;
}

void CFakeHttpConnection::upstreamConnected()
{
    m_relaying = true;
    if (m_request.method == "CONNECT") {
        write(QByteArrayLiteral("HTTP/1.1 200 Connection established\r\n\r\n"));
    } else {
        // The request in origin form, on a connection that ends with its answer.
        const QUrl url(QString::fromLatin1(m_request.target));
        QByteArray head = m_request.method + ' ' + url.path(QUrl::FullyEncoded).toLatin1();
        if (head.endsWith(' '))
            head += '/';
        if (url.hasQuery())
            head += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        head += " HTTP/1.1\r\n";
        for (const auto& header : qAsConst(m_request.headers)) {
            const QByteArray name = header.first.toLower();
            if (name.startsWith("proxy-") || name == "connection" || name == "content-length"
                || name == "transfer-encoding")
                continue;
            head += header.first + ": " + header.second + "\r\n";
        }
        if (!m_request.body.isEmpty() || m_request.method == "POST" || m_request.method == "PUT")
            head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        mp_upstream->write(head + m_request.body);
    }
    // What the client sent meanwhile goes on.
    if (!m_buffer.isEmpty()) {
        mp_upstream->write(m_buffer);
        m_buffer.clear();
    }
}

void CFakeHttpConnection::sendResponse()
{
    if (m_response.closeWithoutAnswer) {
        closeWhenSent();
        return;
    }
    m_bodySize = m_response.streamSize >= 0 ? m_response.streamSize : m_response.body.size();
    m_bodyLimit = m_bodySize;
    if (m_response.truncateAfter >= 0)
        m_bodyLimit = qMin(m_bodyLimit, m_response.truncateAfter);
    if (m_response.stallAfter >= 0)
        m_bodyLimit = qMin(m_bodyLimit, m_response.stallAfter);

    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status) + ' '
        + (m_response.reason.isEmpty() ? reasonPhrase(m_response.status) : m_response.reason) + "\r\n";
    for (const auto& entry : qAsConst(m_response.headers))
        head += entry.first + ": " + entry.second + "\r\n";
    const bool noBody = m_request.method == "HEAD" || m_response.status == 204 || m_response.status == 304;
    if (m_response.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!m_response.omitContentLength)
        head += "Content-Length: " + QByteArray::number(m_bodySize) + "\r\n";
    // A peer that closes right after answering does not say so beforehand.
    if (!keepsOpen() && !m_response.closeAfterAnswer)
        head += "Connection: close\r\n";
    head += "\r\n";
    write(head);
    if (noBody) {
        m_bodyLimit = 0;
        m_bodySize = 0;
    }
    m_streaming = true;
    m_sent = 0;
    slotPump();
}

const char* CFakeHttpConnection::bodyBytes(qint64 offset) const
{
    if (m_response.streamSize >= 0)
        return patternBlock().constData() + (offset % PATTERN_PERIOD);
    return m_response.body.constData() + offset;
}

void CFakeHttpConnection::slotPump()
{
    if (!m_streaming)
        return;
    auto pending = [this] { return pendingBytes(); };
    if (m_trickleWait)
        return;
    while (m_sent < m_bodyLimit && pending() < HIGH_WATER) {
        qint64 count = qMin(STREAM_BLOCK, m_bodyLimit - m_sent);
        if (m_response.trickleBytes > 0)
            count = qMin(count, m_response.trickleBytes);
        const char* data = bodyBytes(m_sent);
        if (m_response.chunked) {
            write(QByteArray::number(count, 16) + "\r\n");
            write(data, count);
            write(QByteArrayLiteral("\r\n"));
        } else {
            write(data, count);
        }
        m_sent += count;
        if (m_response.trickleBytes > 0 && m_sent < m_bodyLimit) {
            // One slice per interval: slow, yet fast enough never to count as a stall.
            m_trickleWait = true;
            QTimer::singleShot(qMax(1, m_response.trickleIntervalMs), this, [this] {
                m_trickleWait = false;
                slotPump();
            });
            return;
        }
    }
    if (m_sent < m_bodyLimit)
        return;
    m_streaming = false;
    if (m_bodyLimit < m_bodySize) {
        // Truncation closes once the sent part has left; a stall keeps the connection open.
        if (m_response.truncateAfter >= 0 && m_sent >= m_response.truncateAfter)
            closeWhenSent();
        else
            ++m_state->stalledResponses;
        return;
    }
    if (m_response.chunked)
        write(QByteArrayLiteral("0\r\n\r\n"));
    responseDone();
}

bool CFakeHttpConnection::keepsOpen() const
{
    if (!m_state->keepAlive.load() || m_response.closeAfterAnswer || m_mustClose)
        return false;
    // HTTP/1.0 and a client that asks to close end the connection, as does an answer whose end
    // only the close marks or that is cut short.
    if (m_request.version != "HTTP/1.1" || m_request.header("Connection").toLower().contains("close"))
        return false;
    const bool noBody = m_request.method == "HEAD" || m_response.status == 204 || m_response.status == 304;
    if (m_response.omitContentLength && !m_response.chunked && !noBody)
        return false;
    return m_response.truncateAfter < 0 && m_response.stallAfter < 0;
}

void CFakeHttpConnection::responseDone()
{
    if (!keepsOpen()) {
        closeWhenSent();
        return;
    }
    // The connection waits for its next request; what the client already sent is taken now.
    const CFakeHttpRequest previous = m_request;
    m_request = CFakeHttpRequest();
    m_request.tls = previous.tls;
    m_request.connection = previous.connection;
    m_request.localAddress = previous.localAddress;
    m_request.localPort = previous.localPort;
    m_headDone = false;
    m_requestDone = false;
    m_chunkedRequest = false;
    m_expectedBody = 0;
    m_mustClose = false;
    m_response = CFakeHttpResponse();
    m_streaming = false;
    m_bodySize = 0;
    m_bodyLimit = 0;
    m_sent = 0;
    m_trickleWait = false;
    if (!m_buffer.isEmpty())
        processBuffer();
}

// ---- server ----

CFakeHttpServer::CFakeHttpServer(ThreadMode mode) : m_mode(mode), m_state(new CFakeHttpState)
{
}

CFakeHttpServer::~CFakeHttpServer()
{
    for (int filler : qAsConst(m_queueFillers))
        ::close(filler);
    if (!mp_listener)
        return;
    if (m_mode == OwnThread) {
        CFakeHttpListener* listener = mp_listener;
        // Closed on its own thread, which then ends; the listener and every connection (its
        // children) go with the thread's last deferred deletions.
        QMetaObject::invokeMethod(
            listener,
            [listener] {
                listener->close();
                listener->deleteLater();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        // A handler that never returns must not hold the test for ever: the thread is then left
        // to end on its own, and deletes itself when it does.
        if (mp_thread->wait(QDeadlineTimer(SHUTDOWN_WAIT_MS))) {
            delete mp_thread;
        } else {
            qWarning("CFakeHttpServer: serving thread did not end within %d ms; left running", SHUTDOWN_WAIT_MS);
            QObject::connect(mp_thread, &QThread::finished, mp_thread, &QObject::deleteLater);
        }
        mp_thread = nullptr;
    } else {
        delete mp_listener;
    }
    mp_listener = nullptr;
}

bool CFakeHttpServer::setTls(const QString& certificateFile, const QString& keyFile)
{
    QString error;
    SSL_CTX* context = CFakeTlsChannel::makeServerContext(certificateFile, keyFile, &error);
    if (!context) {
        qWarning("CFakeHttpServer: %s", qPrintable(error));
        return false;
    }
    // The state owns the context: it is there as long as any of its handshakes.
    SSL_CTX_set_tlsext_servername_callback(context, &checkServerName);
    SSL_CTX_set_tlsext_servername_arg(context, m_state.data());
    QMutexLocker locker(&m_state->mutex);
    SSL_CTX_free(m_state->context);
    m_state->tls = true;
    m_state->context = context;
    return true;
}

void CFakeHttpServer::requireServerName(const QByteArray& name)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->requiredServerName = name;
}

QList<QByteArray> CFakeHttpServer::presentedServerNames() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->presentedServerNames;
}

bool CFakeHttpServer::setTls(const CFakeTlsFiles& files)
{
    return files.valid && setTls(files.serverCertificate, files.serverKey);
}

bool CFakeHttpServer::listen(const QHostAddress& address, quint16 port)
{
    if (mp_listener && mp_listener->isListening())
        return false;
    if (!mp_listener) {
        mp_listener = new CFakeHttpListener(m_state);
        if (m_mode == OwnThread) {
            mp_thread = new QThread();
            mp_listener->moveToThread(mp_thread);
            mp_thread->start();
        }
    }
    // A server closed before listens again on the same listener: a peer that comes back, with
    // its state and log.
    if (m_mode == CallerThread)
        return mp_listener->listen(address, port);
    bool listening = false;
    CFakeHttpListener* listener = mp_listener;
    QMetaObject::invokeMethod(
        listener, [&] { listening = listener->listen(address, port); }, Qt::BlockingQueuedConnection);
    return listening;
}

void CFakeHttpServer::close()
{
    if (!mp_listener)
        return;
    CFakeHttpListener* listener = mp_listener;
    // A server that is gone takes its kept-alive connections with it.
    const auto closeAll = [listener] {
        listener->close();
        const QList<CFakeHttpConnection*> connections =
            listener->findChildren<CFakeHttpConnection*>(QString(), Qt::FindDirectChildrenOnly);
        for (CFakeHttpConnection* connection : connections)
            connection->drop();
    };
    if (m_mode == OwnThread)
        QMetaObject::invokeMethod(listener, closeAll, Qt::BlockingQueuedConnection);
    else
        closeAll();
}

void CFakeHttpServer::onListener(const std::function<void()>& call)
{
    // A handler of this server's own (a fake that changes how it serves as it answers) is on the
    // serving thread already.
    if (m_mode == OwnThread && QThread::currentThread() != mp_listener->thread())
        QMetaObject::invokeMethod(mp_listener, call, Qt::BlockingQueuedConnection);
    else
        call();
}

bool CFakeHttpServer::setAcceptQueueFull(bool full)
{
    if (!mp_listener)
        return false;
    CFakeHttpListener* listener = mp_listener;
    if (!full) {
        for (int filler : qAsConst(m_queueFillers))
            ::close(filler);
        m_queueFillers.clear();
        onListener([listener] { listener->resumeAccepting(); });
        return true;
    }
    if (!m_queueFillers.isEmpty())
        return true;
    onListener([listener] { listener->pauseAccepting(); });
    const QHostAddress address = listener->serverAddress();
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(listener->serverPort());
    target.sin_addr.s_addr = htonl(address.toIPv4Address());
    // The kernel completes connections into the queue until it holds its backlog; from then on
    // it drops a new connection's SYN, and that connect stays pending.
    constexpr int kMostFillers = 4096;
    constexpr int kPendingLookMs = 200;
    while (m_queueFillers.size() < kMostFillers) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0)
            return false;
        m_queueFillers.append(filler);
        if (::connect(filler, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0)
            continue;
        if (errno != EINPROGRESS)
            return false;
        pollfd done = {filler, POLLOUT, 0};
        if (::poll(&done, 1, kPendingLookMs) == 0)
            return true; // this one waits: the queue is full
    }
    return false;
}

int CFakeHttpServer::pendingConnects() const
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!mp_listener || !table.open(QIODevice::ReadOnly))
        return 0;
    // The kernel writes the address as the bytes of the 32-bit word in host order (little-endian).
    const quint32 value = address().toIPv4Address();
    const quint32 swapped = ((value & 0xff) << 24) | ((value & 0xff00) << 8) | ((value >> 8) & 0xff00) | (value >> 24);
    const QByteArray remote = QByteArray::number(swapped, 16).toUpper().rightJustified(8, '0') + ':'
                              + QByteArray::number(port(), 16).toUpper().rightJustified(4, '0');
    int pending = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local remote state ...; 02 is SYN_SENT.
        if (fields.size() > 3 && fields.at(2) == remote && fields.at(3) == "02")
            ++pending;
    }
    return pending;
}

std::function<bool()> CFakeHttpServer::holdNewConnections(HeldPhase phase)
{
    if (phase == HeldInConnect) {
        if (!setAcceptQueueFull(true))
            return {};
        const int fillers = pendingConnects();
        return [this, fillers] { return pendingConnects() > fillers; };
    }
    setSilentConnections(true);
    const int connections = connectionCount();
    return [this, connections] { return connectionCount() > connections; };
}

bool CFakeHttpServer::releaseHeldConnections()
{
    setSilentConnections(false);
    return setAcceptQueueFull(false);
}

bool CFakeHttpServer::isListening() const
{
    return mp_listener && mp_listener->isListening();
}

quint16 CFakeHttpServer::port() const
{
    return mp_listener ? mp_listener->serverPort() : 0;
}

QHostAddress CFakeHttpServer::address() const
{
    return mp_listener ? mp_listener->serverAddress() : QHostAddress();
}

bool CFakeHttpServer::isTls() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->tls;
}

QString CFakeHttpServer::hostAndPort() const
{
    const QHostAddress host = address();
    const QString text = host.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(host.toString())
        : host.toString();
    return QStringLiteral("%1:%2").arg(text).arg(port());
}

QString CFakeHttpServer::url(const QString& path) const
{
    return QStringLiteral("%1://%2%3")
        .arg(isTls() ? QStringLiteral("https") : QStringLiteral("http"), hostAndPort(), path);
}

void CFakeHttpServer::route(const QByteArray& method, const QString& path, CFakeHttpHandler handler)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->routes.append({method, path, std::move(handler)});
}

void CFakeHttpServer::answer(const QByteArray& method, const QString& path, const CFakeHttpResponse& response)
{
    route(method, path, [response](const CFakeHttpRequest&) { return response; });
}

void CFakeHttpServer::setFallback(CFakeHttpHandler handler)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->fallback = std::move(handler);
}

void CFakeHttpServer::clearRoutes()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->routes.clear();
    m_state->fallback = nullptr;
}

qint64 CFakeHttpServer::lastOrder()
{
    return g_requestOrder.load();
}

QList<CFakeHttpRequest> CFakeHttpServer::requests() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->log;
}

int CFakeHttpServer::requestCount() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->log.size();
}

CFakeHttpRequest CFakeHttpServer::lastRequest() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->log.isEmpty() ? CFakeHttpRequest() : m_state->log.last();
}

void CFakeHttpServer::clearRequests()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->log.clear();
    m_state->presentedServerNames.clear();
    m_state->connections.store(0);
    m_state->handshakes.store(0);
    m_state->resumed.store(0);
}

void CFakeHttpServer::setSilentConnections(bool silent)
{
    m_state->silent.store(silent);
}

void CFakeHttpServer::setKeepAlive(bool enabled)
{
    m_state->keepAlive.store(enabled);
}

void CFakeHttpServer::setForwardProxy(const QHash<QString, QHostAddress>& names)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->proxying = true;
    m_state->proxyNames.clear();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        m_state->proxyNames.insert(it.key().toLower(), it.value());
}

int CFakeHttpServer::connectionCount() const
{
    return m_state->connections.load();
}

int CFakeHttpServer::handshakeCount() const
{
    return m_state->handshakes.load();
}

int CFakeHttpServer::resumedHandshakeCount() const
{
    return m_state->resumed.load();
}

int CFakeHttpServer::connectionsUsed() const
{
    QSet<int> used;
    const QList<CFakeHttpRequest> all = requests();
    for (const CFakeHttpRequest& request : all)
        used.insert(request.connection);
    return used.size();
}

bool CFakeHttpServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (requestCount() < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

int CFakeHttpServer::openConnections() const
{
    return m_state->openConnections.load();
}

int CFakeHttpServer::peakConnections() const
{
    return m_state->peakConnections.load();
}

void CFakeHttpServer::resetPeakConnections()
{
    m_state->peakConnections.store(m_state->openConnections.load());
}

int CFakeHttpServer::requestCount(const QString& path) const
{
    int count = 0;
    const QList<CFakeHttpRequest> all = requests();
    for (const CFakeHttpRequest& request : all) {
        if (request.path == path)
            ++count;
    }
    return count;
}

bool CFakeHttpServer::waitForStalledResponses(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_state->stalledResponses.load() < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

char CFakeHttpServer::patternByte(qint64 offset)
{
    return char(offset % PATTERN_PERIOD);
}

bool CFakeHttpServer::verifyPattern(const QByteArray& data, qint64 offset)
{
    const QByteArray& block = patternBlock();
    qint64 checked = 0;
    while (checked < data.size()) {
        const qint64 count = qMin<qint64>(STREAM_BLOCK, data.size() - checked);
        if (memcmp(data.constData() + checked, block.constData() + ((offset + checked) % PATTERN_PERIOD),
                   size_t(count))
            != 0)
            return false;
        checked += count;
    }
    return true;
}

bool CFakeHttpServer::verifyPatternFile(const QString& path, qint64 size, QString* why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (why)
            *why = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    if (file.size() != size) {
        if (why)
            *why = QStringLiteral("size %1, expected %2").arg(file.size()).arg(size);
        return false;
    }
    qint64 offset = 0;
    while (offset < size) {
        const QByteArray chunk = file.read(4 * 1024 * 1024);
        if (chunk.isEmpty() || !verifyPattern(chunk, offset)) {
            if (why)
                *why = QStringLiteral("content differs in the 4 MiB block at %1").arg(offset);
            return false;
        }
        offset += chunk.size();
    }
    return true;
}
