#ifndef KYTESXI_FAKETLSSOCKETSERVER_H
#define KYTESXI_FAKETLSSOCKETSERVER_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <thread>

// A TLS peer for the raw TLS client, under full control of the bytes and TLS records it sends.
// It runs on a thread of its own on one loopback address with a free port, presents the fake
// server certificate (CFakeTls), reads a request up to its blank line and the zero byte that
// ends every write of the client (or everything up to the client's close), records it, then
// sends the scripted answer with one TLS record per entry, once or over and over until the
// client goes, and closes (or keeps the connection open). It can read as slowly as a busy peer
// and send as many TLS 1.3 session tickets after the handshake as a test asks.
class CFakeTlsSocketServer
{
public:
    struct Script {
        QList<QByteArray> records;
        bool closeAfter = true;
        bool readUntilClose = false; // the request is every byte until the client closes
        bool endless = false;        // the records are sent again and again until a write fails
        int pauseMs = 0;             // pause after each record
        // TLS 1.3 session tickets sent right after the handshake; -1: the library's default (two).
        int sessionTickets = -1;
        // A slow reader: a small socket receive buffer and the request read at most this many
        // bytes at a time with `slowReadPauseMs` between reads, so a client's last writes still
        // wait in its own send queue when it closes. 0: read at full speed.
        int slowReadBytes = 0;
        int slowReadPauseMs = 0;
    };

    CFakeTlsSocketServer();
    ~CFakeTlsSocketServer();

    // Listens on `address` (a 127.x.y.z address); false with the reason in `error`.
    bool start(const QString& address, QString* error);
    void stop();
    void setScript(const Script& script);

    int port() const { return m_port; }
    // The request bytes of the last connection, as they arrived.
    QByteArray lastRequest() const;
    // The TLS version of the last connection as OpenSSL names it ("TLSv1.3"), empty before one.
    QString lastVersion() const;
    // Waits (bounded) until a connection has been served; false on timeout.
    bool waitServed(int timeoutMs);

private:
    void serve();
    void serveOne(int fd);

    CFakeTlsSocketServer(const CFakeTlsSocketServer&) = delete;
    CFakeTlsSocketServer& operator=(const CFakeTlsSocketServer&) = delete;

    void* mp_context = nullptr; // owned SSL_CTX
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable QMutex m_mutex;
    QWaitCondition m_served;
    Script m_script;
    QByteArray m_request;
    QString m_version;
    int m_servedCount = 0;
    QList<int> m_held; // connections kept open, closed at stop
};

#endif
