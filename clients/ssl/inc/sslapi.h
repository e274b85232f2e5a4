#ifndef KYTESXI_SSLAPI_H
#define KYTESXI_SSLAPI_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>

#include "chunkeddecoder.h"
#include "connectionerror.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// Raw data over TLS on a socket of its own: whole buffers out, everything the peer sends back in,
// with HTTP chunked answers decoded. The peer is verified (system store, KYTESXI_CA_FILE and a
// configured CA file; host name or address checked; TLS 1.2 or later) unless
// KYTESXI_TLS_INSECURE=1. Lives on its connection worker's thread and is used only there.
class SslAPI : public QObject
{
    Q_OBJECT
public:
    // Bound of connect and handshake, in seconds before time scaling.
    static constexpr int CONNECT_TIMEOUT_S = 30;
    // Bound of one write, in seconds before time scaling.
    static constexpr int WRITE_LIMIT_S = 300;
    // Bound of the wait at close for the peer to end its side, in seconds before time scaling,
    // and the most bytes read and dropped meanwhile.
    static constexpr int CLOSE_LINGER_S = 2;
    static constexpr qint64 CLOSE_DRAIN_MAX_BYTES = qint64(1024) * 1024;

    explicit SslAPI(QObject* parent = nullptr);
    ~SslAPI() override;

    // Client certificate and key (PEM), and a CA file trusted besides the system store. Answers
    // whether a CA file is set, else whether a client certificate is.
    bool SetSSLCertificates(QString certificateFile, QString keyFile, QString caFile, QString fourth);

    // 0, or 7 (no TCP connection), 58 (local certificate or trust set-up), 60 (peer not
    // verified), 64 (handshake failed), 28 (timed out).
    [[nodiscard]] int CreateConnection(QString host, unsigned port);
    // Sends the buffer's bytes followed by one zero byte, which ends the message for peers that
    // read up to it.
    [[nodiscard]] bool WriteData(QByteArray data);
    // Reads what the peer sends until it closes, a chunked answer ends, or the peer stays silent
    // for the configured timeout. 0, or 56 (receive failure, broken chunk framing), 1087 (the
    // answer reached the size bound) and 1088 (the read reached its deadline), with what was
    // read before kept in `out`; `out` never passes the size bound.
    [[nodiscard]] int ReadData(QByteArray& out);
    // Bounds of each read: the most bytes it collects and how long it may take in all. 0 or less
    // for either: the library's bound (NapiEnv::READ_MAX_BYTES, NapiEnv::READ_DEADLINE_S scaled).
    void SetReadBounds(qint64 maxBytes, int deadlineMs = 0);
    // Data buffered by TLS already, or the socket readable within the timeout.
    bool IsDataAvailabe();
    void SetTimeoutValue(unsigned seconds);
    unsigned GetTimeoutValue() const;
    void SetAbortFlag(const std::atomic<bool>* flag);
    // Ends an established session so that no byte written before is lost: close_notify and end
    // of stream out, then what the peer still sends read and dropped until it closes (bounded),
    // then the socket closed.
    void CloseConnection();

private:
    enum class Io { Done, Again, Closed, Failed };
    // One step of an OpenSSL call's result: waits for the direction it needs.
    Io waitFor(int sslResult, int maxMs, const class QDeadlineTimer& deadline);
    // A connected TCP socket to host:port within the deadline, or -1 (logged).
    int ConnectToHost(const QString& host, int port, const class QDeadlineTimer& deadline);
    // The polite end of an established session, bounded by CLOSE_LINGER_S and CLOSE_DRAIN_MAX_BYTES.
    void finishSession();

    Q_DISABLE_COPY(SslAPI)

    int m_socket = -1;
    SSL_CTX* mp_context = nullptr; // owned
    SSL* mp_connection = nullptr;  // owned
    QString m_certificateFile;
    QString m_keyFile;
    QString m_caFile;
    bool m_clientCertificate = false;
    bool m_caSet = false;
    unsigned m_timeout = 1;
    QString m_host;
    ChunkedDecoder m_decoder;
    qint64 m_readMaxBytes = 0; // 0: NapiEnv::READ_MAX_BYTES
    int m_readDeadlineMs = 0;  // 0: NapiEnv::READ_DEADLINE_S, scaled
    const std::atomic<bool>* mp_abort = nullptr; // not owned
};

#endif
