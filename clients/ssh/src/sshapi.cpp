/*
 * Runs an SSH connection as a chain of non-blocking libssh2 calls, from TCP connect through
 * handshake, host key check and login to one shell or exec channel. A step that gets "try again"
 * goes through waitSocket and repeats the same call, so waitSocket is where deadlines and the
 * abort flag take effect. The host key check sets m_hostKeyVerified, and both login methods refuse
 * to start without it. Reads share one loop that decides when output counts as finished. A failed
 * step leaves what it had already opened in the members, so cleanup is CloseChannel, then
 * disconnectSession, in that order.
 */
#include "sshapi.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <libssh2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "global.h"
#include "napienv.h"
#include "napilog.h"
#include "socketwait.h"

// Held while a session is created and its handshake runs (defined with the facade).
extern QMutex globalSyncMutex;

namespace {

// libssh2 keeps process-wide crypto state: it is set up once for the process and never torn
// down by a connection, so closing one session cannot pull it from under another worker.
void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A failure is only logged, since a constructor has no code to return. std::call_once
        // counts the attempt as done, so later clients do not try again.
        if (libssh2_init(0) != 0)
            NAPI_LOG_ERROR(QStringLiteral("SSH: libssh2 could not be initialised"));
    });
}

// Size in bytes of the stack buffer in readChannel, and so the most that one libssh2 read can add
// to the output.
constexpr int READ_PIECE = 1024;

// Overwrites a secret before its memory goes back.
void wipe(QByteArray& secret)
{
    if (!secret.isEmpty()) {
        // Writes through a volatile pointer must be carried out. Plain writes to memory that is
        // about to be released could be optimised away.
        volatile char* p = secret.data();
        for (int i = 0; i < secret.size(); ++i)
            p[i] = 0;
    }
    secret.clear();
}

// What a key type is called in the known-hosts file and by ssh-keygen.
QString knownHostKeyName(int knownHostTypeMask)
{
    // A typemask also carries the host name format and the key encoding. The mask leaves just the
    // key type bits, so the typemask of a recorded entry can be passed in as it is.
    switch (knownHostTypeMask & LIBSSH2_KNOWNHOST_KEY_MASK) {
    case LIBSSH2_KNOWNHOST_KEY_RSA1: return QStringLiteral("rsa1");
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA: return QStringLiteral("ssh-rsa");
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS: return QStringLiteral("ssh-dss");
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256: return QStringLiteral("ecdsa-sha2-nistp256");
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384: return QStringLiteral("ecdsa-sha2-nistp384");
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521: return QStringLiteral("ecdsa-sha2-nistp521");
    case LIBSSH2_KNOWNHOST_KEY_ED25519: return QStringLiteral("ssh-ed25519");
    default: return QStringLiteral("another type");
    }
}

// Translates the key type reported by the session into the bit that the known-hosts functions
// expect; the two sets of constants are numbered differently. A type without a case becomes
// UNKNOWN, which knownHostKeyName prints as "another type".
int knownHostKeyType(int hostKeyType)
{
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// A pinned fingerprint as raw SHA-256 bytes; empty when it is neither form.
QByteArray pinnedDigest(const QString& pin)
{
    QString text = pin.trimmed();
    if (text.startsWith(QLatin1String("SHA256:"), Qt::CaseInsensitive)) {
        // mid(7) skips the seven characters of "SHA256:". The decoder accepts text without
        // padding, so the 43 characters that ssh-keygen prints give 32 bytes. It also skips
        // characters outside the alphabet, which is why the decoded length is checked afterwards.
        const QByteArray digest = QByteArray::fromBase64(text.mid(7).toLatin1());
        return digest.size() == 32 ? digest : QByteArray();
    }
    // Colons are dropped so that hex written in pairs, such as "ab:cd:...", is accepted too. What
    // remains must be 64 characters, two for each of the 32 bytes.
    text.remove(QLatin1Char(':'));
    if (text.size() != 64)
        return QByteArray();
    // QByteArray::fromHex skips characters that are not hex digits instead of failing, so a
    // mistyped pin would come out shorter. Refusing here makes the caller report an unreadable
    // pin.
    for (const QChar c : text)
        if (!c.isDigit() && !QStringLiteral("abcdefABCDEF").contains(c))
            return QByteArray();
    return QByteArray::fromHex(text.toLatin1());
}

QString fingerprintText(const QByteArray& digest)
{
    QByteArray base64 = digest.toBase64();
    // A 32-byte digest encodes to 44 characters ending in one "=". Removing it gives the
    // 43-character form of ssh-keygen, so a logged fingerprint can be compared with its output or
    // used as a pin.
    while (base64.endsWith('='))
        base64.chop(1);
    return QStringLiteral("SHA256:") + QString::fromLatin1(base64);
}

// The known-hosts file is read, extended and written whole: one worker at a time.
QMutex g_knownHostsMutex;

} // namespace

// Answers keyboard-interactive challenges with the password held by the client. libssh2 calls
// respond from inside libssh2_userauth_keyboard_interactive_ex, so AuthenticateHost must keep
// m_password filled until that call has stopped returning "try again".
struct SshKeyboardAnswer {
    static LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(respond)
    {
        Q_UNUSED(name);
        Q_UNUSED(name_len);
        Q_UNUSED(instruction);
        Q_UNUSED(instruction_len);
        // createSession passed the client's own pointer as the session's abstract value; libssh2
        // hands over the address of that value, hence the extra dereference.
        SshAPI* api = abstract ? static_cast<SshAPI*>(*abstract) : nullptr;
        Q_UNUSED(prompts);
        // The password of this session goes only to a server whose key passed, as the answer
        // to a challenge of exactly one prompt, whatever its text ("Password:", "Passcode:").
        // A challenge of any other count gets no answer: none for a zero-prompt challenge, with
        // which the login goes on, and none for several prompts.
        if (!api || !api->m_hostKeyVerified || num_prompts != 1 || !responses)
            return;
        const QByteArray& password = api->m_password;
        // libssh2 releases the answer with the session's allocator. createSession leaves the
        // allocators at their defaults, so the memory has to come from malloc; new or a
        // QByteArray's buffer would not match.
        char* copy = static_cast<char*>(std::malloc(size_t(password.size()) + 1));
        if (!copy)
            return;
        std::memcpy(copy, password.constData(), size_t(password.size()));
        copy[password.size()] = 0;
        responses[0].text = copy; // libssh2 frees it
        responses[0].length = unsigned(password.size());
    }
};

SshAPI::SshAPI(QObject* parent) : QObject(parent)
{
    initLibraryOnce();
}

// The channel goes first because closing it still needs the session and the socket. Each closing
// step may wait for the server up to the step bound, so destruction can take noticeable time on a
// dead connection.
SshAPI::~SshAPI()
{
    CloseChannel();
    disconnectSession();
    clearSecrets();
}

// The login methods call this on every exit after they have stored a secret, but not before the
// last retry: each repeated libssh2 call is given the same buffers again.
void SshAPI::clearSecrets()
{
    wipe(m_password);
    wipe(m_passphrase);
}

// Must be set before createSession, because the host key is checked at the end of that call. A
// later change has no effect on a session whose key has already passed.
void SshAPI::SetHostKeyPolicy(const QString& pinnedFingerprint, bool trustNewHost)
{
    m_pinnedFingerprint = pinnedFingerprint;
    m_trustNewHost = trustNewHost;
}

QString SshAPI::knownHostsPath()
{
    return CGlobal::rootPath(QStringLiteral("/var/tmp/kytesxi/known_hosts"));
}

// Also works after checkHostKey refused the key, since the session stays until disconnectSession.
// A caller can thus show the fingerprint that was turned down.
QString SshAPI::HostKeyFingerprint() const
{
    if (!mp_session)
        return QString();
    const char* hash = libssh2_hostkey_hash(mp_session, LIBSSH2_HOSTKEY_HASH_SHA256);
    // The hash is 32 raw bytes that may contain zeros and have no terminator, so the length is
    // given explicitly.
    return hash ? fingerprintText(QByteArray(hash, 32)) : QString();
}

void SshAPI::SetTimeoutValue(unsigned seconds)
{
    // Zero is stored as it is. idleMs raises it to one second for reads and shell writes, while
    // IsDataAvailable uses it unchanged and then does not wait.
    m_timeout = seconds;
}

unsigned SshAPI::GetTimeoutValue() const
{
    return m_timeout;
}

void SshAPI::SetAbortFlag(const std::atomic<bool>* flag)
{
    // The flag is looked at only inside waitSocket, so the caller must keep it alive while it is
    // set here. A null pointer turns cancelling off.
    mp_abort = flag;
}

void SshAPI::SetReadBounds(qint64 maxBytes, int deadlineMs)
{
    // Zero and negative values are both stored as 0, which readChannel takes as the sign to use
    // the library's bound.
    m_readMaxBytes = maxBytes > 0 ? maxBytes : 0;
    m_readDeadlineMs = deadlineMs > 0 ? deadlineMs : 0;
}

int SshAPI::stepMs() const
{
    return NapiEnv::scaledSeconds(STEP_TIMEOUT_S) * 1000;
}

int SshAPI::idleMs() const
{
    // The lower limit of one second keeps a configured timeout of 0 from ending a read before the
    // server could answer.
    return int(qMax(1u, m_timeout)) * 1000;
}

int SshAPI::stallMs() const
{
    return qMax(idleMs(), stepMs());
}

QString SshAPI::lastError() const
{
    if (!mp_session)
        return QStringLiteral("no session");
    char* message = nullptr;
    int length = 0;
    // The last argument, 0, leaves the message buffer with libssh2, so it must not be freed here.
    // The text is copied into the QString before another call on the session can replace it.
    const int code = libssh2_session_last_error(mp_session, &message, &length, 0);
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(message, length)).arg(code);
}

// Ready means that the libssh2 call is worth repeating, not that data has arrived. TimedOut covers
// both the end of maxMs and the end of the deadline; a caller that must tell them apart asks the
// deadline itself, as readChannel does.
SshAPI::Wait SshAPI::waitSocket(int maxMs, const QDeadlineTimer& deadline)
{
    // libssh2 may need to send while the caller is reading, or the other way round, for example
    // during a key exchange. Asking the session for the direction avoids waiting for an event that
    // will not come.
    const int directions = mp_session ? libssh2_session_block_directions(mp_session) : 0;
    short events = 0;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND)
        events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        events |= POLLOUT;
    // Without a direction there is nothing definite to wait for, so the pause is cut to 20 ms.
    const QDeadlineTimer own(events ? maxMs : qMin(maxMs, 20));
    // The earlier of the two ends counts. With maxMs at 1000 and 300 ms left on the deadline, the
    // wait lasts at most 300 ms.
    const QDeadlineTimer limit = deadline < own ? deadline : own;
    for (;;) {
        // Checked before each slice of at most 200 ms, so a cancel is noticed within about that
        // time. It is also checked before the first slice, so a flag that is already set ends the
        // wait at once.
        if (mp_abort && mp_abort->load())
            return Wait::Aborted;
        if (limit.hasExpired())
            // Try-again without a direction is looked at again after a short pause, not spun on.
            return (!events && !deadline.hasExpired()) ? Wait::Ready : Wait::TimedOut;
        // Short slices, so that a cancel from the facade is seen while a wait runs.
        if (SocketWait::waitReady(m_socket, events ? events : short(POLLIN), 200, limit))
            return Wait::Ready;
    }
}

// ---- connecting ----

int SshAPI::connectSSH(QString host, QString user, QString password, int port)
{
    // The steps depend on each other: login needs the verified key from createSession, and the
    // shell needs the login. When the handshake or a later step fails, session and socket stay
    // open, and another attempt gets CE_ALREADY_LOGGED_IN until disconnectSession has run.
    int rc = createSession(host, port);
    if (rc == CE_SUCCESS)
        rc = AuthenticateHost(user, password);
    if (rc == CE_SUCCESS)
        rc = OpenShell();
    return rc;
}

int SshAPI::connectSSHExecMode(QString host, QString user, QString password, int port)
{
    int rc = createSession(host, port);
    if (rc == CE_SUCCESS)
        rc = AuthenticateHost(user, password);
    if (rc == CE_SUCCESS)
        rc = OpenChannel();
    return rc;
}

int SshAPI::connectSSH(QString host, QString user, QString spare, QString privateKeyFile, QString passphrase,
                       int port)
{
    int rc = createSession(host, port);
    if (rc == CE_SUCCESS)
        rc = AuthenticateWithKeys(user, spare, privateKeyFile, passphrase);
    if (rc == CE_SUCCESS)
        rc = OpenShell();
    return rc;
}

int SshAPI::connectSSHExecMode(QString host, QString user, QString spare, QString privateKeyFile,
                               QString passphrase, int port)
{
    int rc = createSession(host, port);
    if (rc == CE_SUCCESS)
        rc = AuthenticateWithKeys(user, spare, privateKeyFile, passphrase);
    if (rc == CE_SUCCESS)
        rc = OpenChannel();
    return rc;
}

int SshAPI::createSession(QString host, int port)
{
    if (mp_session)
        return CE_ALREADY_LOGGED_IN;
    m_host = host;
    // A port of 0 or below means the default, 22. The corrected value is also the one used for the
    // known-hosts lookup and the log.
    m_port = port > 0 ? port : DEFAULT_PORT;
    // A result from an earlier connection must not open the way for a login on this one.
    m_hostKeyVerified = false;
    // One deadline covers the TCP connect, the wait for the lock and the handshake. If the step
    // bound is 30 s and connecting took 10 s, 20 s remain for the other two.
    const QDeadlineTimer deadline(stepMs());
    if (connect_to_host(host, m_port, deadline) < 0)
        return CE_COULDNT_CONNECT;
    {
        // Session set-up of all connections runs one at a time; the handshake is bounded, so
        // the lock is too.
        QMutexLocker locker(&globalSyncMutex);
        // Null allocators select malloc and free, on which the keyboard-interactive answer relies.
        // The last argument becomes the abstract pointer through which that callback finds this
        // client.
        mp_session = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
        if (!mp_session) {
            NAPI_LOG_ERROR(QStringLiteral("SSH session for %1:%2 could not be created").arg(host).arg(m_port));
            return CE_COULDNT_CONNECT;
        }
        // Has to come before the handshake. In blocking mode libssh2 would do its own waiting, and
        // neither the deadline nor the abort flag would be seen.
        libssh2_session_set_blocking(mp_session, 0);
        int rc;
        while ((rc = libssh2_session_handshake(mp_session, m_socket)) == LIBSSH2_ERROR_EAGAIN) {
            if (waitSocket(stepMs(), deadline) != Wait::Ready) {
                NAPI_LOG_ERROR(QStringLiteral("SSH handshake with %1:%2 timed out").arg(host).arg(m_port));
                return CE_TIMED_OUT;
            }
        }
        if (rc != 0) {
            NAPI_LOG_ERROR(QStringLiteral("SSH handshake with %1:%2 failed: %3").arg(host).arg(m_port).arg(lastError()));
            return rc == LIBSSH2_ERROR_SOCKET_NONE ? CE_SOCKET_NOT_READY : CE_COULDNT_CONNECT;
        }
    }
    // Runs after the set-up lock has been released; the known-hosts file has a mutex of its own,
    // so file access does not hold up the handshakes of other connections.
    return checkHostKey(host, m_port);
}

int SshAPI::connect_to_host(const QString& host, int port, const QDeadlineTimer& deadline)
{
    m_socket = BSD_Sock(host, port, deadline);
    return m_socket;
}

int SshAPI::BSD_Sock(const QString& host, int port, const QDeadlineTimer& deadline)
{
    QString failure;
    const int socket = SocketWait::connectTcp(host, port, deadline, failure);
    if (socket < 0)
        NAPI_LOG_ERROR(QStringLiteral("SSH connect to %1:%2 failed: %3").arg(host).arg(port).arg(failure));
    return socket;
}

// Decides in a fixed order: a pin, then the recorded keys, then trust at first contact. Each path
// that accepts the key sets m_hostKeyVerified, and every refusal leaves it false, so a login
// called after a refusal is turned away too.
int SshAPI::checkHostKey(const QString& host, int port)
{
    size_t keyLength = 0;
    int keyType = 0;
    const char* key = libssh2_session_hostkey(mp_session, &keyLength, &keyType);
    const char* hash = libssh2_hostkey_hash(mp_session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!key || !hash) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2 presented no usable host key").arg(host).arg(port));
        return CE_SSH_ERROR;
    }
    const QByteArray digest(hash, 32);
    const QString fingerprint = fingerprintText(digest);
    if (!m_pinnedFingerprint.isEmpty()) {
        const QByteArray pinned = pinnedDigest(m_pinnedFingerprint);
        // A pin that cannot be read refuses the connection. Falling back to the known-hosts file
        // would silently replace the stricter rule the caller asked for.
        if (pinned.isEmpty()) {
            NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: the pinned host key fingerprint is not readable")
                               .arg(host)
                               .arg(port));
            return CE_SSH_HOST_KEY_MISMATCH;
        }
        if (pinned != digest) {
            NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2 refused: its host key %3 is not the pinned one")
                               .arg(host)
                               .arg(port)
                               .arg(fingerprint));
            return CE_SSH_HOST_KEY_MISMATCH;
        }
        m_hostKeyVerified = true;
        return CE_SUCCESS;
    }

    // Held from reading to writing. Otherwise two workers meeting new hosts at the same time could
    // each write back the list they had read, and the later write would lose the other's entry.
    QMutexLocker locker(&g_knownHostsMutex);
    const QString path = knownHostsPath();
    const QByteArray nativePath = QFile::encodeName(path);
    LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(mp_session);
    if (!hosts) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: known hosts could not be set up").arg(host).arg(port));
        return CE_SSH_ERROR;
    }
    // Frees the collection on each of the many returns below. It is declared after the locker and
    // so is destroyed before the mutex is released.
    struct HostsGuard {
        LIBSSH2_KNOWNHOSTS* hosts;
        ~HostsGuard() { libssh2_knownhost_free(hosts); }
    } guard{hosts};
    // A missing file simply means that no host is recorded yet. A file that exists but cannot be
    // read ends the connection, because going on with an empty list would make a recorded host
    // look new.
    if (QFile::exists(path)
        && libssh2_knownhost_readfile(hosts, nativePath.constData(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: known-hosts file %3 is not readable").arg(host).arg(port).arg(path));
        return CE_SSH_ERROR;
    }
    const QByteArray name = SocketWait::bareHost(host).toLatin1();
    // The name is given in plain text rather than hashed, and the key as raw bytes rather than
    // base64. The same mask serves the lookups and the new entry.
    const int typeMask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
    // Given a port, libssh2 looks for "[name]:port" first and then for the bare name, so a key
    // recorded without a port also counts for a server on another port. With the key type in the
    // mask, entries of other types are passed over and the answer is NOTFOUND.
    const int check = libssh2_knownhost_checkp(hosts, name.constData(), port, key, keyLength,
                                               typeMask | knownHostKeyType(keyType), nullptr);
    switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
        m_hostKeyVerified = true;
        return CE_SUCCESS;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2 refused: its host key %3 differs from the one recorded in %4")
                           .arg(host)
                           .arg(port)
                           .arg(fingerprint, path));
        return CE_SSH_HOST_KEY_MISMATCH;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
        // No key of the offered type is recorded, but one of another type may be: a server that
        // now shows only another type of key is a changed identity, refused as any changed key,
        // never taken for a new host. Without a key type, libssh2 compares every key recorded
        // for the host, whatever its type.
        struct libssh2_knownhost* recorded = nullptr;
        const int anyType = libssh2_knownhost_checkp(hosts, name.constData(), port, key, keyLength, typeMask, &recorded);
        // The same key bytes are on record, just not under the type bit used in the first lookup,
        // so the identity is unchanged.
        if (anyType == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
            m_hostKeyVerified = true;
            return CE_SUCCESS;
        }
        if (anyType == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
            NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2 refused: it offers a %3 host key %4, but a %5 key is "
                                          "recorded for it in %6")
                               .arg(host)
                               .arg(port)
                               .arg(knownHostKeyName(knownHostKeyType(keyType)), fingerprint,
                                    recorded ? knownHostKeyName(recorded->typemask) : QStringLiteral("different"),
                                    path));
            return CE_SSH_HOST_KEY_MISMATCH;
        }
        // What is left here is libssh2's failure result. It must not pass for "not found", which
        // could lead to the key being recorded.
        if (anyType != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
            NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: host key check failed").arg(host).arg(port));
            return CE_SSH_ERROR;
        }
        break;
    }
    default:
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: host key check failed").arg(host).arg(port));
        return CE_SSH_ERROR;
    }
    // Reached only when neither lookup found an entry for the host.
    if (!m_trustNewHost) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2 refused: its host key %3 is not known; pin it or record it")
                           .arg(host)
                           .arg(port)
                           .arg(fingerprint));
        return CE_SSH_HOST_KEY_UNKNOWN;
    }
    // First contact with trust-on-first-use: the key is recorded and enforced from now on.
    const QByteArray entryName =
        port == DEFAULT_PORT ? name : QByteArray("[") + name + "]:" + QByteArray::number(port);
    QString failure;
    if (!CGlobal::makePrivateFolder(QFileInfo(path).absolutePath(), failure)) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: cannot record host key: %3").arg(host).arg(port).arg(failure));
        return CE_SSH_ERROR;
    }
    // Creates the file with mode 0600 before libssh2 writes to it by path, because libssh2 takes
    // no mode. O_TRUNC is left out, so the recorded keys stay in place until the full list is
    // written. The descriptor itself is not needed further.
    const int fd = CGlobal::openOwnFile(path, O_WRONLY | O_CREAT, 0600, failure);
    if (fd < 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: cannot record host key: %3").arg(host).arg(port).arg(failure));
        return CE_SSH_ERROR;
    }
    ::close(fd);
    // The new key joins the entries read above, and the whole collection is written back. Port 22
    // is recorded under the bare name, port 2222 as "[name]:2222", which are the forms the lookup
    // searches for.
    if (libssh2_knownhost_addc(hosts, entryName.constData(), nullptr, key, keyLength, nullptr, 0,
                               typeMask | knownHostKeyType(keyType), nullptr)
            != 0
        || libssh2_knownhost_writefile(hosts, nativePath.constData(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH host %1:%2: cannot record host key in %3").arg(host).arg(port).arg(path));
        return CE_SSH_ERROR;
    }
    NAPI_LOG_WARN(QStringLiteral("SSH host %1:%2 was not known; its host key %3 is now recorded in %4")
                      .arg(host)
                      .arg(port)
                      .arg(fingerprint, path));
    // Set only after the key has been written. If recording fails, the connection is refused,
    // since the next contact would have nothing to compare with.
    m_hostKeyVerified = true;
    return CE_SUCCESS;
}

int SshAPI::AuthenticateHost(QString user, QString password)
{
    if (!mp_session)
        return CE_COULDNT_CONNECT;
    // Keeps the credentials here until the host key has passed. This matters to callers that run
    // the steps one by one and might ignore the result of createSession.
    if (!m_hostKeyVerified)
        return CE_SSH_HOST_KEY_UNKNOWN;
    m_user = user.toUtf8();
    m_password = password.toUtf8();
    const QDeadlineTimer deadline(stepMs());
    char* methods = nullptr;
    for (;;) {
        // A null result has three meanings: try again, an error, or a server that let the user in
        // without any credential. The checks that follow separate them.
        methods = libssh2_userauth_list(mp_session, m_user.constData(), unsigned(m_user.size()));
        if (methods || libssh2_session_last_errno(mp_session) != LIBSSH2_ERROR_EAGAIN)
            break;
        if (waitSocket(stepMs(), deadline) != Wait::Ready) {
            clearSecrets();
            return CE_TIMED_OUT;
        }
    }
    if (!methods) {
        clearSecrets();
        // Asking for the list is itself a login attempt without credentials. If the server
        // accepted it, there is no list and the login is already complete.
        if (libssh2_userauth_authenticated(mp_session))
            return CE_SUCCESS;
        NAPI_LOG_ERROR(QStringLiteral("SSH login to %1:%2: no authentication methods offered").arg(m_host).arg(m_port));
        return CE_LOGIN_DENIED;
    }
    // The list belongs to the session, so it is copied before further calls are made on it.
    const QString offered = QString::fromLatin1(methods);
    // Stays in place when the server offers neither method handled below, for instance only
    // "publickey", and the login then ends as denied.
    int rc = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    // Password login is preferred when both methods are offered. Keyboard-interactive is used only
    // if "password" is missing from the list, not as a second try after a refusal.
    if (offered.contains(QLatin1String("password"))) {
        while ((rc = libssh2_userauth_password_ex(mp_session, m_user.constData(), unsigned(m_user.size()),
                                                  m_password.constData(), unsigned(m_password.size()), nullptr))
               == LIBSSH2_ERROR_EAGAIN) {
            if (waitSocket(stepMs(), deadline) != Wait::Ready) {
                clearSecrets();
                return CE_TIMED_OUT;
            }
        }
    } else if (offered.contains(QLatin1String("keyboard-interactive"))) {
        while ((rc = libssh2_userauth_keyboard_interactive_ex(mp_session, m_user.constData(),
                                                              unsigned(m_user.size()), &SshKeyboardAnswer::respond))
               == LIBSSH2_ERROR_EAGAIN) {
            if (waitSocket(stepMs(), deadline) != Wait::Ready) {
                clearSecrets();
                return CE_TIMED_OUT;
            }
        }
    }
    clearSecrets();
    if (rc < 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH login to %1:%2 as %3 denied (offered: %4)")
                           .arg(m_host)
                           .arg(m_port)
                           .arg(QString::fromUtf8(m_user), offered));
        return CE_LOGIN_DENIED;
    }
    return CE_SUCCESS;
}

int SshAPI::AuthenticateWithKeys(QString user, QString spare, QString privateKeyFile, QString passphrase)
{
    Q_UNUSED(spare);
    if (!mp_session)
        return CE_COULDNT_CONNECT;
    if (!m_hostKeyVerified)
        return CE_SSH_HOST_KEY_UNKNOWN;
    m_user = user.toUtf8();
    m_privateKeyFile = privateKeyFile.toUtf8();
    m_passphrase = passphrase.toUtf8();
    const QDeadlineTimer deadline(stepMs());
    int rc;
    // With no public key file given, libssh2 derives the public key from the private one. The call
    // is repeated with the same arguments until it stops answering "try again", so user, path and
    // passphrase must not change in between.
    while ((rc = libssh2_userauth_publickey_fromfile_ex(mp_session, m_user.constData(), unsigned(m_user.size()),
                                                        nullptr, m_privateKeyFile.constData(),
                                                        m_passphrase.constData()))
           == LIBSSH2_ERROR_EAGAIN) {
        if (waitSocket(stepMs(), deadline) != Wait::Ready) {
            clearSecrets();
            return CE_TIMED_OUT;
        }
    }
    clearSecrets();
    if (rc < 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH key login to %1:%2 as %3 denied: %4")
                           .arg(m_host)
                           .arg(m_port)
                           .arg(QString::fromUtf8(m_user), lastError()));
        return CE_LOGIN_DENIED;
    }
    return CE_SUCCESS;
}

int SshAPI::openSessionChannel(LIBSSH2_CHANNEL** channel)
{
    *channel = nullptr;
    if (!mp_session)
        return CE_COULDNT_CONNECT;
    // The channel is opened with a receive window of 2 MiB, which is 2097152 bytes or 64 full
    // packets of 32768 bytes. The server may send that much before the window has to be extended.
    const QDeadlineTimer deadline(stepMs());
    for (;;) {
        *channel = libssh2_channel_open_ex(mp_session, "session", sizeof("session") - 1, 2 * 1024 * 1024, 32768,
                                           nullptr, 0);
        if (*channel)
            return CE_SUCCESS;
        // The open call returns null both for "try again" and for a real failure; only the
        // session's last error number tells them apart.
        if (libssh2_session_last_errno(mp_session) != LIBSSH2_ERROR_EAGAIN) {
            NAPI_LOG_ERROR(QStringLiteral("SSH channel to %1:%2 could not be opened: %3")
                               .arg(m_host)
                               .arg(m_port)
                               .arg(lastError()));
            return CE_COULDNT_CONNECT;
        }
        if (waitSocket(stepMs(), deadline) != Wait::Ready)
            return CE_TIMED_OUT;
    }
}

int SshAPI::OpenChannel()
{
    if (mp_channel)
        return CE_ALREADY_LOGGED_IN;
    const int rc = openSessionChannel(&mp_channel);
    if (rc != CE_SUCCESS)
        return rc;
    // Exec reads return the standard stream; standard error is dropped by libssh2 so that it
    // never fills the channel's window.
    libssh2_channel_handle_extended_data2(mp_channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    m_shellMode = false;
    // A fresh channel has not run a command yet, so the first SShExecCommand uses it directly
    // instead of replacing it.
    m_execStarted = false;
    return CE_SUCCESS;
}

int SshAPI::OpenShell()
{
    if (mp_channel)
        return CE_ALREADY_LOGGED_IN;
    int rc = openSessionChannel(&mp_channel);
    if (rc != CE_SUCCESS)
        return rc;
    // Terminal and shell requests share this deadline; opening the channel before them had its
    // own. If either request fails, the channel stays in mp_channel, and OpenShell refuses to run
    // again until CloseChannel has been called.
    const QDeadlineTimer deadline(stepMs());
    // The terminal has to be requested before the shell starts, because the shell is attached to
    // it at start-up. It begins with 80 columns and 24 rows, which modifyPtySize can change later.
    while ((rc = libssh2_channel_request_pty_ex(mp_channel, "vanilla", 7, nullptr, 0, 80, 24, 0, 0))
           == LIBSSH2_ERROR_EAGAIN) {
        if (waitSocket(stepMs(), deadline) != Wait::Ready)
            return CE_TIMED_OUT;
    }
    if (rc != 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH terminal on %1:%2 refused: %3").arg(m_host).arg(m_port).arg(lastError()));
        return CE_COULDNT_CONNECT;
    }
    while ((rc = libssh2_channel_process_startup(mp_channel, "shell", 5, nullptr, 0)) == LIBSSH2_ERROR_EAGAIN) {
        if (waitSocket(stepMs(), deadline) != Wait::Ready)
            return CE_TIMED_OUT;
    }
    if (rc < 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH shell on %1:%2 refused: %3").arg(m_host).arg(m_port).arg(lastError()));
        return CE_COULDNT_CONNECT;
    }
    // IsDataAvailableWithTime uses this to decide whether waiting standard error counts as output
    // too.
    m_shellMode = true;
    return CE_SUCCESS;
}

// ---- channel use ----

int SshAPI::ExecCommand(QString command)
{
    if (!mp_channel)
        return CE_COULDNT_CONNECT;
    const QByteArray text = command.toUtf8();
    const QDeadlineTimer deadline(NapiEnv::scaledSeconds(WRITE_LIMIT_S) * 1000);
    // Counts bytes of the UTF-8 text, not characters. An empty command never enters the loop: it
    // succeeds without writing or dropping anything.
    qsizetype written = 0;
    // A short write goes on with the rest, so the shell never gets half a command line.
    while (written < text.size()) {
        const ssize_t rc =
            libssh2_channel_write_ex(mp_channel, 0, text.constData() + written, size_t(text.size() - written));
        // Output of earlier commands that nobody read is dropped after every attempt, so the
        // next read returns what this command brought.
        (void)libssh2_channel_flush_ex(mp_channel, 0);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            // Two limits apply: a single wait lasts at most the configured timeout, and the whole
            // write ends at the deadline. A cancel is reported as CE_TIMED_OUT as well. Part of
            // the command may have reached the shell by then.
            const Wait wait = waitSocket(idleMs(), deadline);
            if (wait != Wait::Ready)
                return CE_TIMED_OUT;
            continue;
        }
        if (rc < 0) {
            NAPI_LOG_ERROR(QStringLiteral("SSH shell write to %1:%2 failed: %3").arg(m_host).arg(m_port).arg(lastError()));
            return CE_SSH_ERROR;
        }
        // If libssh2 takes 60 bytes of a 100-byte command, the next call gets the remaining 40.
        // After "try again" the count is unchanged, so the same bytes are offered again, as
        // libssh2 requires.
        written += rc;
    }
    return CE_SUCCESS;
}

int SshAPI::SShExecCommand(QString command)
{
    if (!mp_channel)
        return CE_COULDNT_CONNECT;
    if (m_execStarted) {
        // One command per channel: the next one gets a fresh channel.
        LIBSSH2_CHANNEL* used = mp_channel;
        // Cleared first because OpenChannel refuses to work while mp_channel is set. Output of the
        // previous command that was not read is lost with its channel.
        mp_channel = nullptr;
        freeChannel(used);
        const int rc = OpenChannel();
        if (rc != CE_SUCCESS)
            return rc;
    }
    const QByteArray text = command.toUtf8();
    const QDeadlineTimer deadline(stepMs());
    int rc;
    while ((rc = libssh2_channel_process_startup(mp_channel, "exec", 4, text.constData(), unsigned(text.size())))
           == LIBSSH2_ERROR_EAGAIN) {
        // Not started yet: the command has not run, so this is waited for, never taken as sent.
        if (waitSocket(stepMs(), deadline) != Wait::Ready) {
            NAPI_LOG_ERROR(QStringLiteral("SSH command on %1:%2 not started in time").arg(m_host).arg(m_port));
            return CE_TIMED_OUT;
        }
    }
    if (rc < 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH command on %1:%2 refused: %3").arg(m_host).arg(m_port).arg(lastError()));
        return CE_SSH_ERROR;
    }
    // Marks the channel as used up, so the next command replaces it. Success here means that the
    // server accepted the command, not that it has finished or what its exit status is.
    m_execStarted = true;
    return CE_SUCCESS;
}

// Each pass drains the wanted streams and then decides between ending, reading again and waiting.
// Data is appended to `out`, which is not cleared first, so bytes the caller left in it count
// towards the size bound. Without a channel it reports success and adds nothing.
int SshAPI::readChannel(bool withStandardError, QByteArray& out)
{
    if (!mp_channel)
        return CE_SUCCESS;
    char buffer[READ_PIECE];
    const qint64 maxBytes = m_readMaxBytes > 0 ? m_readMaxBytes : NapiEnv::READ_MAX_BYTES;
    const int deadlineMs =
        m_readDeadlineMs > 0 ? m_readDeadlineMs : NapiEnv::scaledSeconds(NapiEnv::READ_DEADLINE_S) * 1000;
    const QDeadlineTimer deadline(deadlineMs);
    // The receive timeout is waited for the first data, and once output has come, a second of
    // silence ends the read: a shell never ends its output, and an exec command may run on
    // long after it printed what it has to say.
    bool anyData = false;
    // Exec reads leave standard error unread, so a command chattering there wakes the socket
    // without ever giving data: a run of such passes ends the read.
    int emptyPasses = 0;
    for (;;) {
        bool gotData = false;
        bool again = true;
        // Stream 0 is standard output and stream 1 standard error. Each is read until it has
        // nothing more at the moment.
        for (int stream = 0; stream <= (withStandardError ? 1 : 0); ++stream) {
            for (;;) {
                // Output that never pauses still ends at the deadline.
                if (deadline.hasExpired()) {
                    NAPI_LOG_ERROR(QStringLiteral("SSH read from %1:%2 stopped at its deadline of %3 ms after %4 bytes")
                                       .arg(m_host)
                                       .arg(m_port)
                                       .arg(deadlineMs)
                                       .arg(out.size()));
                    return CE_READ_DEADLINE;
                }
                // Never more than the bound: the piece is asked for only when it still fits.
                const qint64 room = maxBytes - qint64(out.size());
                // With the bound reached, one byte is still asked for, to tell output that ends
                // exactly there from output that goes on. For a bound of 5000 and full pieces,
                // four reads give 4096 bytes and the fifth asks for 904. The next asks for 1: if a
                // byte comes, the bound is reported and that byte is dropped; if not, the read can
                // end normally.
                const ssize_t rc = libssh2_channel_read_ex(mp_channel, stream, buffer,
                                                           size_t(qMin<qint64>(qint64(sizeof(buffer)), qMax<qint64>(room, 1))));
                if (rc > 0) {
                    if (qint64(rc) > room) {
                        NAPI_LOG_ERROR(QStringLiteral("SSH read from %1:%2 stopped at its size bound of %3 bytes")
                                           .arg(m_host)
                                           .arg(m_port)
                                           .arg(maxBytes));
                        return CE_READ_SIZE_BOUND;
                    }
                    out.append(buffer, int(rc));
                    gotData = true;
                    continue;
                }
                // Zero from stream 0 means it has nothing further to give, while "try again" means
                // more may come. Only stream 0 sets `again`, so a quiet standard error does not
                // end the read.
                if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) {
                    if (stream == 0)
                        again = rc == LIBSSH2_ERROR_EAGAIN;
                    break;
                }
                // What was read before the failure stays with the caller; the failure is a code,
                // never text inside the data.
                NAPI_LOG_ERROR(QStringLiteral("SSH read from %1:%2 failed: %3").arg(m_host).arg(m_port).arg(lastError()));
                return CE_SSH_ERROR;
            }
        }
        anyData = anyData || gotData;
        if (libssh2_channel_eof(mp_channel) == 1 && !again)
            return CE_SUCCESS;
        if (!again && !gotData)
            return CE_SUCCESS;
        // After data the streams are tried again at once, without waiting: more may already be
        // held inside libssh2, where the socket would not show it.
        if (gotData) {
            emptyPasses = 0;
            continue;
        }
        if (!withStandardError && ++emptyPasses >= EXEC_EMPTY_PASSES)
            return CE_SUCCESS;
        // Nothing now: wait for more, and end the read when the channel stays silent.
        const int silenceMs = anyData ? SILENCE_MS : idleMs();
        const Wait wait = waitSocket(silenceMs, deadline);
        // A cancelled read returns a code, but the bytes collected so far remain in `out`.
        if (wait == Wait::Aborted)
            return CE_TIMED_OUT;
        // Silence before the deadline is the normal end of a read. If the deadline itself has
        // passed, the loop goes round once more and its check at the top logs that and returns
        // CE_READ_DEADLINE.
        if (wait == Wait::TimedOut && !deadline.hasExpired())
            return CE_SUCCESS;
    }
}

int SshAPI::ReadData(QByteArray& out)
{
    // Within a pass standard error is appended after standard output, so the order in which the
    // two streams were written is not kept.
    return readChannel(true, out);
}

int SshAPI::TryReadSshExecData(QByteArray& out)
{
    return readChannel(false, out);
}

int SshAPI::ReadSshExecData(QByteArray& out)
{
    // A read that would block is no failure here: it ends the read with what has come.
    return TryReadSshExecData(out);
}

int SshAPI::modifyPtySize(int width, int height)
{
    if (!mp_session || !mp_channel)
        return CE_COULDNT_CONNECT;
    // Positive values are character cells, zero selects the default of 80 columns or 24 rows, and
    // negative values are pixels. A width of -640 thus sends 0 columns and a pixel width of 640.
    int columns = width, rows = height, pixelWidth = 0, pixelHeight = 0;
    if (width == 0)
        columns = 80;
    else if (width < 0) {
        pixelWidth = -width;
        columns = 0;
    }
    if (height == 0)
        rows = 24;
    else if (height < 0) {
        pixelHeight = -height;
        rows = 0;
    }
    const QDeadlineTimer deadline(stepMs());
    int rc;
    while ((rc = libssh2_channel_request_pty_size_ex(mp_channel, columns, rows, pixelWidth, pixelHeight))
           == LIBSSH2_ERROR_EAGAIN) {
        if (waitSocket(stepMs(), deadline) != Wait::Ready)
            return CE_TIMED_OUT;
    }
    if (rc != 0) {
        NAPI_LOG_ERROR(QStringLiteral("SSH terminal size on %1:%2 refused: %3").arg(m_host).arg(m_port).arg(lastError()));
        return CE_SSH_ERROR;
    }
    return CE_SUCCESS;
}

bool SshAPI::IsConnectionActive() const
{
    // Looks only at what libssh2 has already received and sends nothing. A peer that vanished
    // without closing the channel still counts as active.
    return mp_channel && libssh2_channel_eof(mp_channel) == 0;
}

bool SshAPI::IsDataAvailableWithTime(unsigned seconds, unsigned microseconds)
{
    if (!IsConnectionActive())
        return false;
    // Data that libssh2 already holds would never show on the socket.
    if (libssh2_poll_channel_read(mp_channel, 0) || (m_shellMode && libssh2_poll_channel_read(mp_channel, 1)))
        return true;
    // Rounded down to whole milliseconds: 1 s and 500999 microseconds give 1500 ms, and less than
    // 1000 microseconds alone gives no wait.
    const int ms = int(seconds * 1000 + microseconds / 1000);
    // A readable socket may also carry protocol messages without any output, so true is a hint to
    // try a read, not a promise of data.
    return SocketWait::waitReady(m_socket, POLLIN, ms, QDeadlineTimer(ms));
}

bool SshAPI::IsDataAvailable()
{
    return IsDataAvailableWithTime(m_timeout, 0);
}

// ---- closing ----

void SshAPI::freeChannel(LIBSSH2_CHANNEL* channel)
{
    if (!channel)
        return;
    // Closing and freeing share one deadline. If closing runs out of time, freeing is still tried,
    // so an unresponsive server holds the caller up for about one step bound. With the abort flag
    // set, neither loop waits.
    const QDeadlineTimer deadline(stepMs());
    while (libssh2_channel_close(channel) == LIBSSH2_ERROR_EAGAIN)
        if (waitSocket(stepMs(), deadline) != Wait::Ready)
            break;
    while (libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN)
        if (waitSocket(stepMs(), deadline) != Wait::Ready)
            break;
}

void SshAPI::CloseChannel()
{
    LIBSSH2_CHANNEL* channel = mp_channel;
    // Cleared before the channel is freed, so the member does not point to released memory and a
    // second call does nothing.
    mp_channel = nullptr;
    freeChannel(channel);
}

void SshAPI::disconnectSession()
{
    // Call CloseChannel first: freeing the session also releases its channels, and mp_channel is
    // not reset here. The goodbye message needs both session and socket, so the socket is closed
    // last.
    if (mp_session) {
        const QDeadlineTimer deadline(stepMs());
        while (libssh2_session_disconnect_ex(mp_session, SSH_DISCONNECT_BY_APPLICATION, "Goodbye", "")
               == LIBSSH2_ERROR_EAGAIN)
            if (waitSocket(stepMs(), deadline) != Wait::Ready)
                break;
        libssh2_session_free(mp_session);
        mp_session = nullptr;
    }
    // Tested apart from the session, since a socket can be open without one when creating the
    // session failed after the TCP connect.
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    // The next connection has to pass its own host key check before a login is allowed.
    m_hostKeyVerified = false;
}
