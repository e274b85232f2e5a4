#ifndef KYTESXI_FAKETLSCHANNEL_H
#define KYTESXI_FAKETLSCHANNEL_H

#include <QByteArray>
#include <QString>

#include <openssl/ssl.h>

// Server side of TLS for the HTTP fake, over a plain socket through OpenSSL memory buffers:
// what the client sent goes in, plaintext comes out, and what the client must get waits in the
// outgoing buffer for the socket. Lives on its connection's thread. The connections of one
// server share one context (`context()`), hence one session cache and one ticket key, so a
// client that comes back resumes its session as it would with a real server.
class CFakeTlsChannel
{
public:
    // A server context for the certificate chain and key in these PEM files; null (with the
    // reason in `error`) when they are not usable. The caller frees it with SSL_CTX_free.
    static SSL_CTX* makeServerContext(const QString& certificateFile, const QString& keyFile, QString* error);

    explicit CFakeTlsChannel(SSL_CTX* context);
    ~CFakeTlsChannel();

    // Takes bytes that arrived from the client and appends the plaintext they end in to
    // `plain`. False when the TLS exchange failed: the connection is to be dropped.
    bool receive(const QByteArray& cipher, QByteArray& plain);
    // Encrypts application bytes; before the handshake has completed they wait for it.
    void send(const char* data, qint64 size);
    // The close alert that ends the session cleanly.
    void shutdown();
    // What is to go on the wire now (taken out of the channel).
    QByteArray takeOutgoing();

    bool handshakeDone() const { return m_handshakeDone; }
    // Whether the completed handshake resumed an earlier session.
    bool sessionReused() const;

private:
    CFakeTlsChannel(const CFakeTlsChannel&) = delete;
    CFakeTlsChannel& operator=(const CFakeTlsChannel&) = delete;

    SSL* mp_ssl = nullptr;   // owned; owns both memory buffers
    BIO* mp_in = nullptr;    // not owned: the client's bytes for OpenSSL
    BIO* mp_out = nullptr;   // not owned: OpenSSL's bytes for the client
    bool m_handshakeDone = false;
    bool m_failed = false;
    QByteArray m_waiting;    // plaintext sent before the handshake completed
};

#endif
