/*
 * Runs the server side of a TLS connection without touching a socket. The owner passes arriving
 * bytes to receive(), hands plaintext to send(), and fetches the resulting records with
 * takeOutgoing(). The handshake advances inside receive(), so its replies also wait in the
 * outgoing buffer, and they have to be fetched even when no plaintext came out. Once a channel is
 * marked failed, receive() returns false and send() does nothing.
 */
#include "faketlschannel.h"

#include <QFile>

#include <openssl/err.h>

namespace {

const unsigned char kSessionContext[] = "kytesxi-fake";

} // namespace

SSL_CTX* CFakeTlsChannel::makeServerContext(const QString& certificateFile, const QString& keyFile, QString* error)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const QByteArray certificate = QFile::encodeName(certificateFile);
    const QByteArray key = QFile::encodeName(keyFile);
    // The context is tested first, so the later calls never see null. The last check confirms that
    // the key belongs to the certificate.
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_use_certificate_chain_file(context, certificate.constData()) != 1
        || SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1) {
        if (error)
            *error = QStringLiteral("server certificate or key not usable: %1").arg(certificateFile);
        // SSL_get_error() also looks at the thread's error queue, so entries left there could make
        // a later, unrelated call look failed.
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    // As a web server does: a session cache (TLS 1.2) and tickets (both versions, on by
    // default) under one context for every connection.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    // The length leaves out the terminating zero, giving 12 bytes.
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof(kSessionContext) - 1);
    return context;
}

CFakeTlsChannel::CFakeTlsChannel(SSL_CTX* context)
{
    mp_ssl = SSL_new(context);
    mp_in = BIO_new(BIO_s_mem());
    mp_out = BIO_new(BIO_s_mem());
    // The buffers have not been handed to the SSL object yet, so they are freed here. Clearing the
    // pointers lets takeOutgoing() recognise a channel without buffers.
    if (!mp_ssl || !mp_in || !mp_out) {
        m_failed = true;
        BIO_free(mp_in);
        BIO_free(mp_out);
        mp_in = nullptr;
        mp_out = nullptr;
        return;
    }
    // An empty input buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(mp_in, -1);
    // From here the SSL object owns both buffers, and the destructor frees just that object.
    SSL_set_bio(mp_ssl, mp_in, mp_out);
    SSL_set_accept_state(mp_ssl);
}

CFakeTlsChannel::~CFakeTlsChannel()
{
    SSL_free(mp_ssl);
}

bool CFakeTlsChannel::receive(const QByteArray& cipher, QByteArray& plain)
{
    if (m_failed)
        return false;
    if (!cipher.isEmpty())
        BIO_write(mp_in, cipher.constData(), cipher.size());
    if (!m_handshakeDone) {
        const int done = SSL_do_handshake(mp_ssl);
        if (done != 1) {
            const int reason = SSL_get_error(mp_ssl, done);
            // The handshake needs more bytes from the client, which is no failure; the next
            // receive() continues it.
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
                return true;
            ERR_clear_error();
            m_failed = true;
            return false;
        }
        // Must be set before send() is called below, or the waiting bytes would be queued again.
        m_handshakeDone = true;
        if (!m_waiting.isEmpty()) {
            const QByteArray waiting = m_waiting;
            m_waiting.clear();
            send(waiting.constData(), waiting.size());
        }
    }
    char buffer[16384];
    // Reads until OpenSSL wants more input, because one delivery can hold several records, or
    // application data right behind the client's last handshake message. A record carries at most
    // 16384 bytes of plaintext, so 40000 bytes take at least three rounds.
    while (true) {
        const int got = SSL_read(mp_ssl, buffer, int(sizeof(buffer)));
        if (got > 0) {
            plain.append(buffer, got);
            continue;
        }
        const int reason = SSL_get_error(mp_ssl, got);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return true;
        // The client's close alert ends the stream as its close would; anything else is a
        // failed exchange.
        ERR_clear_error();
        if (reason == SSL_ERROR_ZERO_RETURN)
            return true;
        m_failed = true;
        return false;
    }
}

void CFakeTlsChannel::send(const char* data, qint64 size)
{
    if (m_failed || size <= 0)
        return;
    if (!m_handshakeDone) {
        m_waiting.append(data, int(size));
        return;
    }
    // The output buffer grows as needed, so every write is taken whole.
    while (size > 0) {
        // SSL_write() takes an int, so the 64-bit size is cut into pieces of at most 1 MiB; 3 MiB
        // go out in three writes.
        const int piece = int(qMin<qint64>(size, 1 << 20));
        const int written = SSL_write(mp_ssl, data, piece);
        if (written <= 0) {
            ERR_clear_error();
            m_failed = true;
            return;
        }
        data += written;
        size -= written;
    }
}

void CFakeTlsChannel::shutdown()
{
    // The alert lands in the outgoing buffer, so takeOutgoing() must follow. The result is ignored
    // because the client's own alert is not waited for.
    if (!m_failed && m_handshakeDone)
        (void)SSL_shutdown(mp_ssl);
    ERR_clear_error();
}

QByteArray CFakeTlsChannel::takeOutgoing()
{
    QByteArray bytes;
    if (!mp_out)
        return bytes;
    const int pending = int(BIO_ctrl_pending(mp_out));
    if (pending > 0) {
        bytes.resize(pending);
        const int got = BIO_read(mp_out, bytes.data(), pending);
        // Trims the array to what was really read; a negative result gives an empty one.
        bytes.resize(qMax(0, got));
    }
    return bytes;
}

bool CFakeTlsChannel::sessionReused() const
{
    return mp_ssl && SSL_session_reused(mp_ssl) == 1;
}
