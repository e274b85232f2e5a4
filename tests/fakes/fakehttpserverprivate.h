#ifndef KYTESXI_FAKEHTTPSERVERPRIVATE_H
#define KYTESXI_FAKEHTTPSERVERPRIVATE_H

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>

#include <atomic>
#include <memory>

#include "fakehttpserver.h"
#include "faketlschannel.h"

class QTcpSocket;

// Routes, fallback, TLS identity and request log: shared by the server object and the
// connections on the serving thread.
struct CFakeHttpState {
    struct Route {
        QByteArray method;
        QString path;
        CFakeHttpHandler handler;
    };

    ~CFakeHttpState();

    mutable QMutex mutex;
    QList<Route> routes;
    CFakeHttpHandler fallback;
    QList<CFakeHttpRequest> log;
    bool tls = false;
    SSL_CTX* context = nullptr; // owned; every TLS connection of the server shares it
    std::atomic<int> openConnections{0};
    std::atomic<int> peakConnections{0}; // most connections open at once since the last reset
    std::atomic<int> stalledResponses{0};
    std::atomic<bool> keepAlive{true};
    std::atomic<bool> silent{false}; // connections accepted from now on are never served
    bool proxying = false;           // setForwardProxy: under `mutex`
    QHash<QString, QHostAddress> proxyNames; // lower case; under `mutex`
    std::atomic<int> connections{0}; // accepted since the start or the last reset of the log
    std::atomic<int> serials{0};     // accepted since the start: numbers the connections
    std::atomic<int> handshakes{0};  // TLS handshakes completed on them
    std::atomic<int> resumed{0};     // of those, the ones that resumed an earlier session
    // TLS: the name a client hello must present (SNI); empty: any hello, with a name or without.
    QByteArray requiredServerName;
    QList<QByteArray> presentedServerNames; // by every client hello, in order ("": none)

    CFakeHttpHandler handlerFor(const CFakeHttpRequest& request) const;
};

// The listening socket; lives on the serving thread.
class CFakeHttpListener : public QTcpServer
{
    Q_OBJECT
public:
    explicit CFakeHttpListener(QSharedPointer<CFakeHttpState> state) : m_state(std::move(state)) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSharedPointer<CFakeHttpState> m_state;
};

// One client connection: reads a request, answers it, and either takes the next request on
// the same connection or closes.
class CFakeHttpConnection : public QObject
{
    Q_OBJECT
public:
    // `context` null: plain HTTP.
    CFakeHttpConnection(QSharedPointer<CFakeHttpState> state, QTcpSocket* socket, SSL_CTX* context,
                        QObject* parent);
    ~CFakeHttpConnection() override;

    // Ends the connection at once, whatever it was doing (the server goes away).
    void drop();

private slots:
    void slotRead();
    void slotPump();

private:
    // Parses and dispatches the request that the buffer holds, once it is whole.
    void processBuffer();
    // A proxy's request (CONNECT, or one for a whole URL): true when it is one and is taken on.
    bool proxyRequest();
    // The proxy's connection to the request's host is up: the tunnel's answer or the request
    // goes out, and from then on bytes pass both ways as they come.
    void upstreamConnected();
    bool parseHead();
    bool parseBody();
    void dispatch();
    void sendResponse();
    // The answer has gone out whole: the next request on this connection, or the close.
    void responseDone();
    // Whether the connection stays open after the current answer.
    bool keepsOpen() const;
    const char* bodyBytes(qint64 offset) const;
    // Puts answer bytes on the wire, through TLS where the connection has it.
    void write(const char* data, qint64 size);
    void write(const QByteArray& data) { write(data.constData(), data.size()); }
    // Ends the connection once what was written has left (with TLS's close alert first).
    void closeWhenSent();
    // Answer bytes not yet handed to the network.
    qint64 pendingBytes() const;

    QSharedPointer<CFakeHttpState> m_state;
    QTcpSocket* mp_socket = nullptr; // owned (child)
    bool m_tls = false;
    bool m_silent = false; // accepted while the server was silent: nothing is read or sent
    std::unique_ptr<CFakeTlsChannel> mp_channel; // TLS connections only
    QByteArray m_buffer;
    CFakeHttpRequest m_request;
    int m_serial = 0;
    bool m_headDone = false;
    bool m_requestDone = false;
    bool m_chunkedRequest = false;
    bool m_mustClose = false; // the request could not be delimited: no further one on this connection
    qint64 m_expectedBody = 0;
    CFakeHttpResponse m_response;
    bool m_streaming = false;
    qint64 m_bodySize = 0;  // announced
    qint64 m_bodyLimit = 0; // actually sent before the end, truncation or stall
    qint64 m_sent = 0;
    bool m_trickleWait = false; // a trickled body waits for its next slice
    QTcpSocket* mp_upstream = nullptr; // owned (child): a proxied request's host
    bool m_relaying = false; // a proxied connection: what comes is passed on as it is
};

#endif
