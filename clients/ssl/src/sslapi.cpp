#include "sslapi.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "global.h"
#include "napienv.h"
#include "napilog.h"
#include "socketwait.h"

namespace {

// Most bytes of a caller's CA file; a bundle is a few hundred kilobytes.
const qint64 kMaxCaFileBytes = qint64(64) << 20;

QString sslErrors()
{
    QStringList texts;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        texts << QString::fromLatin1(text);
    }
    return texts.isEmpty() ? QStringLiteral("no detail") : texts.join(QStringLiteral("; "));
}

} // namespace

SslAPI::SslAPI(QObject* parent) : QObject(parent) {}

SslAPI::~SslAPI()
{
    CloseConnection();
}

bool SslAPI::SetSSLCertificates(QString certificateFile, QString keyFile, QString caFile, QString fourth)
{
    Q_UNUSED(fourth);
    m_certificateFile = certificateFile;
    m_keyFile = keyFile;
    m_caFile = caFile;
    if (!certificateFile.isEmpty() && !keyFile.isEmpty())
        m_clientCertificate = true;
    if (!caFile.isEmpty())
        m_caSet = true;
    return m_caSet ? true : m_clientCertificate;
}

void SslAPI::SetTimeoutValue(unsigned seconds)
{
    m_timeout = seconds;
}

unsigned SslAPI::GetTimeoutValue() const
{
    return m_timeout;
}

void SslAPI::SetAbortFlag(const std::atomic<bool>* flag)
{
    mp_abort = flag;
}

SslAPI::Io SslAPI::waitFor(int sslResult, int maxMs, const QDeadlineTimer& deadline)
{
    const int error = SSL_get_error(mp_connection, sslResult);
    short events;
    switch (error) {
    case SSL_ERROR_NONE:
        return Io::Done;
    case SSL_ERROR_WANT_READ:
        events = POLLIN;
        break;
    case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        break;
    case SSL_ERROR_ZERO_RETURN:
        return Io::Closed;
    default:
        return Io::Failed;
    }
    const QDeadlineTimer own(maxMs);
    const QDeadlineTimer limit = deadline < own ? deadline : own;
    for (;;) {
        if (mp_abort && mp_abort->load())
            return Io::Failed;
        if (limit.hasExpired())
            return Io::Again;
        // Short slices, so that a cancel from the facade is seen while a wait runs.
        if (SocketWait::waitReady(m_socket, events, 200, limit))
            return Io::Done;
    }
}

int SslAPI::ConnectToHost(const QString& host, int port, const QDeadlineTimer& deadline)
{
    QString failure;
    const int socket = SocketWait::connectTcp(host, port, deadline, failure);
    if (socket < 0)
        NAPI_LOG_ERROR(QStringLiteral("TLS connect to %1:%2 failed: %3").arg(host).arg(port).arg(failure));
    return socket;
}

int SslAPI::CreateConnection(QString host, unsigned port)
{
    CloseConnection();
    m_host = host;
    m_decoder.reset();
    mp_context = SSL_CTX_new(TLS_client_method());
    if (!mp_context) {
        NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: no context: %3").arg(host).arg(port).arg(sslErrors()));
        return CE_SSL_LOCAL_CERTIFICATE;
    }
    SSL_CTX_set_min_proto_version(mp_context, TLS1_2_VERSION);
    if (m_clientCertificate) {
        const QByteArray certificate = QFile::encodeName(m_certificateFile);
        const QByteArray key = QFile::encodeName(m_keyFile);
        if (SSL_CTX_use_certificate_chain_file(mp_context, certificate.constData()) <= 0
            || SSL_CTX_use_PrivateKey_file(mp_context, key.constData(), SSL_FILETYPE_PEM) <= 0
            || SSL_CTX_check_private_key(mp_context) != 1) {
            NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: client certificate %3 not usable: %4")
                               .arg(host)
                               .arg(port)
                               .arg(m_certificateFile, sslErrors()));
            return CE_SSL_LOCAL_CERTIFICATE;
        }
    }
    const bool insecure = NapiEnv::tlsInsecure();
    if (!insecure) {
        // The system store, then the bundles the deployment names.
        if (SSL_CTX_set_default_verify_paths(mp_context) != 1)
            NAPI_LOG_WARN(QStringLiteral("TLS: the system trust store could not be loaded: %1").arg(sslErrors()));
        // Both are read without blocking and only as regular files, KYTESXI_CA_FILE as judged:
        // a FIFO named as a bundle fails this connection at once instead of holding the thread.
        QByteArray pem;
        QString failure;
        if (!NapiEnv::caBundle(pem, failure)
            || (!pem.isEmpty() && !NapiEnv::addCertificates(SSL_CTX_get_cert_store(mp_context), pem, failure))) {
            NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: %3").arg(host).arg(port).arg(failure));
            return CE_SSL_LOCAL_CERTIFICATE;
        }
        if (m_caSet && !m_caFile.isEmpty()) {
            bool usable = CGlobal::readRegularFile(m_caFile, kMaxCaFileBytes, pem, failure);
            if (usable && pem.size() > kMaxCaFileBytes) {
                failure = QStringLiteral("it is larger than %1 bytes").arg(kMaxCaFileBytes);
                usable = false;
            }
            if (!usable || !NapiEnv::addCertificates(SSL_CTX_get_cert_store(mp_context), pem, failure)) {
                NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: CA file %3 not usable: %4").arg(host).arg(port).arg(m_caFile, failure));
                return CE_SSL_LOCAL_CERTIFICATE;
            }
        }
        SSL_CTX_set_verify(mp_context, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(mp_context, SSL_VERIFY_NONE, nullptr);
    }

    const QDeadlineTimer deadline(NapiEnv::scaledSeconds(CONNECT_TIMEOUT_S) * 1000);
    m_socket = ConnectToHost(host, int(port), deadline);
    if (m_socket < 0)
        return CE_COULDNT_CONNECT;
    mp_connection = SSL_new(mp_context);
    if (!mp_connection || SSL_set_fd(mp_connection, m_socket) != 1) {
        NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: no connection object: %3").arg(host).arg(port).arg(sslErrors()));
        return CE_SOCKET_WRITE_FAILED;
    }
    const QString name = SocketWait::bareHost(host);
    const QByteArray nameBytes = name.toLatin1();
    if (!QHostAddress(name).isNull()) {
        // An address is checked against the certificate's addresses; SNI carries names only.
        if (!insecure && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mp_connection), nameBytes.constData()) != 1) {
            NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: address check not set").arg(host).arg(port));
            return CE_SSL_LOCAL_CERTIFICATE;
        }
    } else {
        SSL_set_tlsext_host_name(mp_connection, nameBytes.constData());
        if (!insecure && SSL_set1_host(mp_connection, nameBytes.constData()) != 1) {
            NAPI_LOG_ERROR(QStringLiteral("TLS to %1:%2: host name check not set").arg(host).arg(port));
            return CE_SSL_LOCAL_CERTIFICATE;
        }
    }
    for (;;) {
        const int rc = SSL_connect(mp_connection);
        if (rc == 1)
            break;
        const Io io = waitFor(rc, int(deadline.remainingTime()), deadline);
        if (io == Io::Done)
            continue;
        if (io == Io::Again) {
            NAPI_LOG_ERROR(QStringLiteral("TLS handshake with %1:%2 timed out").arg(host).arg(port));
            return CE_TIMED_OUT;
        }
        const long verify = SSL_get_verify_result(mp_connection);
        if (verify != X509_V_OK) {
            NAPI_LOG_ERROR(QStringLiteral("TLS peer %1:%2 refused: %3")
                               .arg(host)
                               .arg(port)
                               .arg(QString::fromLatin1(X509_verify_cert_error_string(verify))));
            ERR_clear_error();
            return CE_SSL_PEER_UNVERIFIED;
        }
        NAPI_LOG_ERROR(QStringLiteral("TLS handshake with %1:%2 failed: %3").arg(host).arg(port).arg(sslErrors()));
        return CE_SOCKET_WRITE_FAILED;
    }
    return CE_SUCCESS;
}

void SslAPI::SetReadBounds(qint64 maxBytes, int deadlineMs)
{
    m_readMaxBytes = maxBytes > 0 ? maxBytes : 0;
    m_readDeadlineMs = deadlineMs > 0 ? deadlineMs : 0;
}

bool SslAPI::WriteData(QByteArray data)
{
    if (!mp_connection)
        return false;
    // The zero byte travels in the same write: a peer that reads up to it sees the whole
    // message at once.
    data.append('\0');
    const QDeadlineTimer deadline(NapiEnv::scaledSeconds(WRITE_LIMIT_S) * 1000);
    const int idle = int(qMax(1u, m_timeout)) * 1000;
    int written = 0;
    while (written < data.size()) {
        const int rc = SSL_write(mp_connection, data.constData() + written, data.size() - written);
        if (rc > 0) {
            written += rc;
            continue;
        }
        const Io io = waitFor(rc, idle, deadline);
        if (io == Io::Done)
            continue;
        NAPI_LOG_ERROR(QStringLiteral("TLS write to %1 failed after %2 of %3 bytes: %4")
                           .arg(m_host)
                           .arg(written)
                           .arg(data.size())
                           .arg(io == Io::Again ? QStringLiteral("timed out") : sslErrors()));
        return false;
    }
    return true;
}

int SslAPI::ReadData(QByteArray& out)
{
    if (!mp_connection)
        return CE_SUCCESS;
    // A new read starts a new answer unless the last one is still under way.
    if (!m_decoder.midResponse())
        m_decoder.reset();
    const qint64 maxBytes = m_readMaxBytes > 0 ? m_readMaxBytes : NapiEnv::READ_MAX_BYTES;
    const int deadlineMs =
        m_readDeadlineMs > 0 ? m_readDeadlineMs : NapiEnv::scaledSeconds(NapiEnv::READ_DEADLINE_S) * 1000;
    const QDeadlineTimer deadline(deadlineMs);
    const int idle = int(qMax(1u, m_timeout)) * 1000;
    char buffer[16384];
    for (;;) {
        // A peer that keeps sending never holds the read past its deadline.
        if (deadline.hasExpired()) {
            NAPI_LOG_ERROR(QStringLiteral("TLS read from %1 stopped at its deadline of %2 ms after %3 bytes")
                               .arg(m_host)
                               .arg(deadlineMs)
                               .arg(out.size()));
            return CE_READ_DEADLINE;
        }
        const int rc = SSL_read(mp_connection, buffer, sizeof(buffer));
        if (rc > 0) {
            QByteArray piece;
            const bool framed = m_decoder.feed(buffer, rc, piece);
            // What this block adds is taken whole or not at all, so the answer never passes the
            // bound.
            if (qint64(out.size()) + piece.size() > maxBytes) {
                NAPI_LOG_ERROR(QStringLiteral("TLS read from %1 stopped at its size bound of %2 bytes")
                                   .arg(m_host)
                                   .arg(maxBytes));
                return CE_READ_SIZE_BOUND;
            }
            out.append(piece);
            if (!framed) {
                NAPI_LOG_ERROR(QStringLiteral("TLS read from %1: the chunked answer is malformed").arg(m_host));
                return CE_RECEIVE_ERROR;
            }
            // A chunked answer that ended is complete, whether or not the peer closes.
            if (m_decoder.finished() && SSL_pending(mp_connection) == 0)
                return CE_SUCCESS;
            continue;
        }
        const int error = SSL_get_error(mp_connection, rc);
        const bool closed = error == SSL_ERROR_ZERO_RETURN
            || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        if (closed) {
            ERR_clear_error();
            if (m_decoder.inChunkedBody()) {
                NAPI_LOG_ERROR(QStringLiteral("TLS read from %1: the peer closed inside a chunked answer").arg(m_host));
                return CE_RECEIVE_ERROR;
            }
            return CE_SUCCESS;
        }
        const Io io = waitFor(rc, idle, deadline);
        if (io == Io::Done)
            continue;
        if (io == Io::Again) {
            if (deadline.hasExpired())
                continue; // logged and answered at the top of the loop
            // The peer went quiet: this read ends with what came.
            return CE_SUCCESS;
        }
        NAPI_LOG_ERROR(QStringLiteral("TLS read from %1 failed: %2").arg(m_host, sslErrors()));
        return CE_RECEIVE_ERROR;
    }
}

bool SslAPI::IsDataAvailabe()
{
    if (!mp_connection)
        return false;
    // Bytes TLS already decrypted never show on the socket.
    if (SSL_pending(mp_connection) > 0)
        return true;
    const int ms = int(m_timeout) * 1000;
    return SocketWait::waitReady(m_socket, POLLIN, ms, QDeadlineTimer(ms));
}

void SslAPI::finishSession()
{
    // Under TLS 1.3 the server sends its session tickets after the handshake, unasked. A socket
    // closed with received bytes unread is reset by the kernel instead of closed, and the reset
    // throws away what of our last writes still waits in our send queue or the peer's, though
    // every write returned success. So our close_notify and end of stream go first, then what the
    // peer still sends is read and dropped until it closes too, within a short bound and a size
    // bound. A peer that ends its side in time leaves nothing unread, so the close is a clean one.
    const QDeadlineTimer deadline(NapiEnv::scaledSeconds(CLOSE_LINGER_S) * 1000);
    const auto aborted = [this] { return mp_abort && mp_abort->load(); };
    bool sent = false;
    for (;;) {
        const int rc = SSL_shutdown(mp_connection);
        if (rc >= 0) {
            sent = true;
            break;
        }
        const int error = SSL_get_error(mp_connection, rc);
        if (error != SSL_ERROR_WANT_WRITE || aborted()
            || !SocketWait::waitReady(m_socket, POLLOUT, 200, deadline) || deadline.hasExpired())
            break;
    }
    if (sent)
        ::shutdown(m_socket, SHUT_WR);
    char buffer[16384];
    qint64 dropped = 0;
    while (dropped < CLOSE_DRAIN_MAX_BYTES) {
        const int rc = SSL_read(mp_connection, buffer, sizeof(buffer));
        if (rc > 0) {
            dropped += rc;
            continue;
        }
        if (SSL_get_error(mp_connection, rc) != SSL_ERROR_WANT_READ)
            break; // the peer closed, or the connection failed: nothing more will come
        if (aborted() || deadline.hasExpired())
            break;
        (void)SocketWait::waitReady(m_socket, POLLIN, 200, deadline);
    }
    if (dropped >= CLOSE_DRAIN_MAX_BYTES)
        NAPI_LOG_WARN(QStringLiteral("TLS close to %1: the peer was still sending after %2 bytes; closed anyway")
                          .arg(m_host)
                          .arg(dropped));
}

void SslAPI::CloseConnection()
{
    if (mp_connection) {
        // Only an established session is ended politely; a failed handshake has nothing to save.
        if (m_socket >= 0 && SSL_is_init_finished(mp_connection))
            finishSession();
        SSL_free(mp_connection);
        mp_connection = nullptr;
    }
    if (mp_context) {
        SSL_CTX_free(mp_context);
        mp_context = nullptr;
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    ERR_clear_error();
}
