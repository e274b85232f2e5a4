#ifndef KYTESXI_FAKEHTTPSERVER_H
#define KYTESXI_FAKEHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>

#include <functional>

class CFakeHttpListener;
class QThread;
struct CFakeHttpState;
struct CFakeTlsFiles;

// One request as the fake received it.
struct CFakeHttpRequest {
    QByteArray method;
    QByteArray target;   // as on the request line: "/path?query", or a whole URL through a proxy
    QString path;        // decoded path of the target
    QByteArray query;    // query text without "?"
    QByteArray version;  // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;     // chunked bodies arrive decoded
    bool tls = false;
    int connection = 0;  // serial number of the connection it came on (1, 2, ...), in accept order
    QHostAddress localAddress; // the address the client connected to (127.0.0.2 ...)
    quint16 localPort = 0;
    // Its place among the requests every fake server of this process received (1, 2, ...): what
    // one peer received can be set in order against what another did.
    qint64 order = 0;

    // First value of a header, name compared without letter case; null when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// What the fake answers, with the faults it can inject.
struct CFakeHttpResponse {
    int status = 200;
    QByteArray reason;   // empty: the standard phrase
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 streamSize = -1;   // >= 0: a generated body of this many bytes (patternByte), never held whole
    bool chunked = false;     // chunked transfer coding instead of Content-Length
    bool omitContentLength = false;
    int delayMs = 0;          // wait before the status line
    bool hang = false;        // read the request, never answer, keep the connection open
    bool closeWithoutAnswer = false;
    // Answer as usual (no "Connection: close"), then close the connection: a peer whose
    // keep-alive ran out just after answering.
    bool closeAfterAnswer = false;
    qint64 truncateAfter = -1; // send this many body bytes, then close (the full length was announced)
    qint64 stallAfter = -1;    // send this many body bytes, then send nothing more and keep the connection
    qint64 trickleBytes = 0;   // > 0: the body goes out this many bytes at a time, trickleIntervalMs apart
    int trickleIntervalMs = 100;
    // Set: the answer waits until this says true (asked on the serving thread every 10 ms, which
    // keeps serving other connections meanwhile) or holdBoundMs have passed, then goes out (after
    // delayMs). A peer held in the middle of an exchange while a test lets another one happen.
    std::function<bool()> holdUntil;
    int holdBoundMs = 60000;

    CFakeHttpResponse& withHeader(const QByteArray& name, const QByteArray& value);

    static CFakeHttpResponse text(int status, const QByteArray& body,
                                  const QByteArray& contentType = QByteArrayLiteral("text/plain"));
    static CFakeHttpResponse json(int status, const QByteArray& body);
    static CFakeHttpResponse redirect(int status, const QByteArray& location);
    static CFakeHttpResponse stream(qint64 size);
};

using CFakeHttpHandler = std::function<CFakeHttpResponse(const CFakeHttpRequest&)>;

// HTTP/1.1 server for tests, on 127.0.0.1 with a free port unless told otherwise, optionally
// over TLS. Answers per method and path come from handlers (canned answers are handlers too);
// every request is logged. Routes and the log may be used from any thread. CallerThread serves
// through the constructing thread's event loop (the test's own polling pumps it); OwnThread
// serves on a thread of its own, for big transfers and for callers that block.
// Connections persist (HTTP/1.1 keep-alive) unless the client asks to close, the request is
// HTTP/1.0, keep-alive is switched off, or the answer is one whose end only a close can mark
// (no length, truncated); then the response carries "Connection: close" and ends it. A stalled
// or hanging answer keeps its connection and takes no further request on it.
class CFakeHttpServer
{
public:
    enum ThreadMode { CallerThread, OwnThread };
    // How long the destructor waits for an own serving thread to end.
    static constexpr int SHUTDOWN_WAIT_MS = 5000;

    explicit CFakeHttpServer(ThreadMode mode = CallerThread);
    ~CFakeHttpServer();

    // Serve TLS with this certificate and key (PEM files); before listen().
    bool setTls(const QString& certificateFile, const QString& keyFile);
    bool setTls(const CFakeTlsFiles& files);

    // TLS: a client hello that does not present `name` as its server name (SNI) is refused with
    // a fatal alert, as a server that tells the sites it serves apart by that name refuses a
    // hello it cannot place; empty (the default) takes any hello. After setTls().
    void requireServerName(const QByteArray& name);
    // The server name every client hello presented since the start or the last
    // clearRequests(), in order; an empty one for a hello without.
    QList<QByteArray> presentedServerNames() const;

    bool listen(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    // Stops listening and ends every open connection.
    void close();
    bool isListening() const;
    quint16 port() const;
    QHostAddress address() const;
    bool isTls() const;
    // "host:port", IPv6 in brackets.
    QString hostAndPort() const;
    // "http(s)://host:port" + path.
    QString url(const QString& path = QStringLiteral("/")) const;

    // `method` "*" (or empty) matches any method; a path ending in "*" matches by prefix. The
    // latest matching route wins.
    void route(const QByteArray& method, const QString& path, CFakeHttpHandler handler);
    void answer(const QByteArray& method, const QString& path, const CFakeHttpResponse& response);
    // Answer for requests no route takes (default: 404).
    void setFallback(CFakeHttpHandler handler);
    void clearRoutes();

    QList<CFakeHttpRequest> requests() const;
    // The order of the last request any fake server of this process received (0: none yet).
    static qint64 lastOrder();
    int requestCount() const;
    CFakeHttpRequest lastRequest() const;
    void clearRequests();
    // Waits, serving the calling thread's events, until `count` requests have been logged.
    bool waitForRequests(int count, int timeoutMs) const;
    // While set, a connection is accepted (and counted) but never served: nothing it sends is
    // read, no TLS handshake is answered, nothing is sent, and it stays open until the client
    // leaves. A peer whose service hangs while its system still takes connections. Connections
    // accepted before keep being served, and those accepted while set stay silent.
    void setSilentConnections(bool silent);
    // While set, the server accepts nothing and its accept queue is kept full by connections of
    // the fake's own, so that a client's connect waits unanswered (its SYN dropped): a peer whose
    // system is too busy to take a connection. False when the queue could not be filled.
    // Unset, the fake's own connections go and the queued clients are served.
    bool setAcceptQueueFull(bool full);
    // Connects to this server's address and port still waiting for the answer to their SYN
    // (dropped while the accept queue is full), as the kernel's table of TCP sockets shows them;
    // the fake's own queued filler among them.
    int pendingConnects() const;
    // Where a client's new connection to this server is held: in its connect (the accept queue
    // kept full) or in its TLS handshake (accepted, never answered).
    enum HeldPhase { HeldInConnect, HeldInHandshake };
    // Holds every connection made from now on in `phase`, and returns the test that tells once
    // a client's connection waits there (a connect beside the fake's own, or a connection
    // accepted since). A null function when the accept queue could not be filled. The server
    // must outlive the test; releaseHeldConnections() ends the hold. A handler may call it too.
    std::function<bool()> holdNewConnections(HeldPhase phase);
    // New connections are taken and served again, the queued ones among them.
    bool releaseHeldConnections();
    // Keep-alive on (the default) or off: off, every response ends its connection.
    void setKeepAlive(bool enabled);
    // Serves as a forward proxy too, on its plain side: a CONNECT opens a tunnel to the host and
    // port it names, a request for a whole URL ("GET http://host:port/x") goes on to that host on
    // a connection of its own, its answer comes back, and the connection ends with it. A name is
    // taken from `names` (letter case aside) or must be an address: the proxy looks nothing up,
    // so a name only it knows resolves nowhere else. Each request is logged as any other, a
    // CONNECT with its "host:port" as target; one to a name not known or a host that refuses the
    // connection is answered 502. Requests for a path go to the routes as before.
    void setForwardProxy(const QHash<QString, QHostAddress>& names);
    // Connections accepted since the start or the last clearRequests(); TLS handshakes completed
    // on them (a TLS connection that never finished its handshake counts only as a connection),
    // and of those the ones that resumed an earlier session (the connections of one server
    // share a session cache and ticket key, as a real server's do).
    int connectionCount() const;
    int handshakeCount() const;
    int resumedHandshakeCount() const;
    // Distinct connections among the logged requests.
    int connectionsUsed() const;
    int openConnections() const;
    // The most connections that were open at once since the start or the last reset.
    int peakConnections() const;
    void resetPeakConnections();
    // Logged requests for one decoded path.
    int requestCount(const QString& path) const;
    // Waits, serving the calling thread's events, until `count` responses have reached their
    // `stallAfter` point. The fake queues more only as the client reads, so a big part sent
    // means most of it is in the client's hands.
    bool waitForStalledResponses(int count, int timeoutMs) const;

    // Byte `offset` of every generated body.
    static char patternByte(qint64 offset);
    // Whether a file holds exactly `size` generated bytes; `why` tells where it differs.
    static bool verifyPatternFile(const QString& path, qint64 size, QString* why = nullptr);
    static bool verifyPattern(const QByteArray& data, qint64 offset = 0);

private:
    CFakeHttpServer(const CFakeHttpServer&) = delete;
    CFakeHttpServer& operator=(const CFakeHttpServer&) = delete;

    // Runs `call` on the serving thread and waits for it (at once when called there).
    void onListener(const std::function<void()>& call);

    ThreadMode m_mode;
    QList<int> m_queueFillers; // the fake's own connections that fill the accept queue
    QSharedPointer<CFakeHttpState> m_state;
    QThread* mp_thread = nullptr;          // owned, OwnThread only
    CFakeHttpListener* mp_listener = nullptr; // owned; lives on the serving thread
};

#endif
