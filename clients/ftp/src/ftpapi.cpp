/*
 * Runs FTP downloads, uploads and directory listings over one libcurl easy handle, which Login
 * creates and CloseConnection frees. The setters only store values; prepareHandle resets the
 * handle and applies them anew for each operation, which then adds its own options and blocks in
 * curl_easy_perform. Static callbacks get back to the object through the pointer given to libcurl,
 * move the bytes, keep the counts in m_transfer and poll the cancel flags. A host must be set
 * before Login, and Login must succeed before a transfer. Results are both returned and emitted as
 * a signal.
 */
#include "ftpapi.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <curl/curl.h>

#include <cstdio>

#include "ftplistingparser.h"
#include "ftpremotepath.h"
#include "curldebug.h"
#include "napienv.h"
#include "napilog.h"

namespace {

// FTP has no such field: this text goes out only in HTTP requests, so only an HTTP proxy gets to
// see it.
const char* const USER_AGENT = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";

// Overwrites the bytes before releasing them, since clear() alone would leave the text in freed
// memory. The array must not share its data with another one: data() would detach, and only the
// new copy would be zeroed.
void wipe(QByteArray& secret)
{
    if (!secret.isEmpty()) {
        // Writes through a volatile pointer count as visible effects, so the compiler cannot drop
        // them as dead stores ahead of clear().
        volatile char* p = secret.data();
        for (int i = 0; i < secret.size(); ++i)
            p[i] = 0;
    }
    secret.clear();
}

// Frees the whole list on each return path. Ownership matters because libcurl keeps only the
// pointer given to CURLOPT_QUOTE, so the list has to outlive the transfer that uses it.
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// What ReceiveDataHandlerMemory needs for one listing: where the bytes go and whose cancel flags
// to poll. Both pointers are borrowed; `bytes` points at a local of ListDir.
struct ListingSink {
    QByteArray* bytes = nullptr;
    const FtpApi* owner = nullptr;
};

} // namespace

FtpApi::FtpApi(QObject* parent) : QObject(parent) {}

FtpApi::~FtpApi()
{
    CloseConnection();
    wipe(m_password);
    wipe(m_proxyPassword);
}

// The flag drops first, so a refused call (empty host, or a port such as 0) leaves the earlier
// host stored but makes a following Login answer CE_NO_HOST.
bool FtpApi::SetHost(const QString& host, const int& port)
{
    m_hostSet = false;
    if (host.isEmpty() || port < 1)
        return false;
    m_host = host;
    m_port = port;
    m_hostSet = true;
    return true;
}

// A refused call keeps the previous proxy. Storing one does not route anything through it yet:
// that starts when Login is called with useProxy.
bool FtpApi::SetProxyServer(const QString& host, const int& port, ConnectionProxyType type)
{
    if (host.isEmpty() || port < 1)
        return false;
    m_proxyHost = host;
    m_proxyPort = port;
    m_proxyType = type;
    return true;
}

// A password without a user is refused and changes nothing. Both empty is accepted and means no
// credentials, for which libcurl logs in as anonymous. The old password is zeroed before the new
// one takes its place.
bool FtpApi::SetUserCredentials(const QString& user, const QString& password)
{
    if (user.isEmpty() && !password.isEmpty())
        return false;
    m_user = user;
    wipe(m_password);
    m_password = password.toLatin1();
    return true;
}

bool FtpApi::SetProxyCredentials(const QString& user, const QString& password)
{
    if (user.isEmpty() && !password.isEmpty())
        return false;
    // Null and empty differ here: prepareHandle sends no proxy credentials for a null user, but
    // does send them for an empty one.
    m_proxyUser = user.isNull() ? QString() : user;
    wipe(m_proxyPassword);
    m_proxyPassword = password.toLatin1();
    return true;
}

// checkedUrl compares this exactly with the scheme QUrl parsed, which is in lower case, so it has
// to be given as "ftp", not "FTP".
void FtpApi::SetScheme(QString scheme)
{
    m_scheme = scheme;
}

// Zero does not mean unlimited: prepareHandle then uses 60 seconds. A change takes effect with the
// next operation.
void FtpApi::SetTimeoutValue(unsigned int seconds)
{
    m_timeout = seconds;
}

unsigned int FtpApi::GetTimeoutValue() const
{
    return m_timeout;
}

// Size of libcurl's receive buffer; 0 leaves the library's default in place.
void FtpApi::SetChunkSize(unsigned long bytes)
{
    m_chunkSize = bytes;
}

void FtpApi::SetRequireTls(bool require)
{
    m_requireTls = require;
}

// Only raises a flag; the running transfer ends when a callback next polls it. Each operation
// lowers the flag as it starts, so a call made before that has no effect on it.
void FtpApi::CancelTransfer()
{
    m_cancelled = true;
}

// The flag is borrowed and must stay alive while it is set here; null detaches it. Unlike
// m_cancelled it is never lowered by this class, so while it is raised it stops later transfers
// too.
void FtpApi::SetAbortFlag(const std::atomic<bool>* flag)
{
    mp_abort = flag;
}

bool FtpApi::cancelled() const
{
    return m_cancelled.load() || (mp_abort && mp_abort->load());
}

bool FtpApi::IsLoggedIn() const
{
    return m_loggedIn;
}

// Cleaning up the handle also closes the connections it kept open. Setting the pointer to null
// makes a second call harmless, which the destructor relies on after an explicit close.
void FtpApi::CloseConnection()
{
    if (mp_handle) {
        curl_easy_cleanup(mp_handle);
        mp_handle = nullptr;
    }
    m_proxyInUse = false;
}

QString FtpApi::GetHostName() const
{
    return m_host;
}

int FtpApi::GetPortNumber() const
{
    return m_port;
}

QString FtpApi::GetHostUsername() const
{
    return m_user;
}

QString FtpApi::GetProxyServer() const
{
    return m_proxyHost;
}

QString FtpApi::GetProxyUsername() const
{
    return m_proxyUser;
}

// Each exit of Login, GetFile, PutFile and ListDir passes through here, so one call gives exactly
// one signal. Directly connected slots run before the caller gets the code. libcurl results and
// CE_ values share one number range and pass unchanged.
int FtpApi::finish(int code)
{
    emit RequestCompleted(ConnectionError(code));
    return code;
}

// Makes no network contact: it checks the settings, creates the handle and marks the object as
// logged in. Wrong credentials therefore show up only in the first transfer.
int FtpApi::Login(bool useProxy, QString user, QString password)
{
    if (m_loggedIn)
        return finish(CE_ALREADY_LOGGED_IN);
    if (!m_hostSet)
        return finish(CE_NO_HOST);
    // The handle is created once and kept, so that later operations can reuse its open
    // connections.
    if (!mp_handle)
        mp_handle = curl_easy_init();
    if (!mp_handle)
        return finish(CE_FACADE_UNUSABLE);
    if (useProxy) {
        if (m_proxyHost.isEmpty())
            return finish(CE_NO_PROXY_HOST);
        m_proxyInUse = true;
    }
    if (!user.isEmpty())
        m_user = user;
    // A null password keeps the stored one, while an empty one that is not null replaces it with
    // nothing.
    if (!password.isNull()) {
        wipe(m_password);
        m_password = password.toLatin1();
    }
    if (m_user.isEmpty() && !m_password.isEmpty())
        return finish(CE_LOGIN_DENIED);
    m_loggedIn = true;
    return finish(CE_SUCCESS);
}

QUrl FtpApi::checkedUrl(const QString& url) const
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.scheme().isEmpty() || m_host.isEmpty() || m_port < 0)
        return QUrl();
    // The comparison is exact and QUrl lower-cases both parts, so the stored host has to be in
    // lower case to match.
    if (parsed.host() != m_host || parsed.scheme() != m_scheme)
        return QUrl();
    return parsed;
}

// Fills *path in both cases; on false the reason is already logged, with the URL masked, and the
// caller only has to end with its error code.
bool FtpApi::remotePath(const QUrl& url, const char* operation, FtpRemotePath* path) const
{
    *path = FtpRemotePath::fromUrl(url);
    if (path->isValid())
        return true;
    NAPI_LOG_ERROR(QStringLiteral("FTP %1 of %2 refused: %3")
                       .arg(QLatin1String(operation), NapiLog::maskUrl(url.toString()), path->error()));
    return false;
}

// Has to come before an operation's own options, because the reset discards whatever was set
// earlier. The reset keeps open connections, so a control connection can serve several operations.
// Needs the handle made by Login.
void FtpApi::prepareHandle(const QByteArray& url)
{
    CURL* h = mp_handle;
    // Nothing of the previous operation stays: callbacks, upload flag, buffers.
    curl_easy_reset(h);
    CurlDebug::attach(h, "FTP");
    // One value serves for connecting, for waiting on a server reply and for a stalled transfer.
    const long timeout = long(m_timeout > 0 ? m_timeout : 60);
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    if (m_chunkSize != 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(m_chunkSize));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    // A transfer that stops moving ends after the same time instead of waiting for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Only standstill counts: no total limit is set, so a large file may take far longer than the
    // timeout as long as bytes keep moving.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Matters when an HTTP proxy fetches for us: a status of 400 or above becomes an error instead
    // of its error page being stored as the file.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Binary transfer; text mode would convert line ends and change the file's bytes.
    curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
    // Other schemes fail, both in the URL itself and, through the next option, in a redirect that
    // ListDir follows.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // CURLUSESSL_TRY asks for TLS but goes on in plain text if the server declines; CURLUSESSL_ALL
    // makes the transfer fail in that case.
    curl_easy_setopt(h, CURLOPT_USE_SSL, long(m_requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    // FTPS stays at TLS 1.2. Under TLS 1.3 the server's session tickets arrive after the
    // handshake: an upload's data connection closes with them unread, which resets it under
    // the server before it has read the whole file, and a data connection of a kept control
    // connection cannot resume its session, which servers such as vsftpd insist on ("522 ...
    // session reuse required").
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2));
    if (NapiEnv::tlsInsecure()) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        // The first option checks the certificate chain, the second, with the value 2, that the
        // certificate names the host connected to. Each covers what the other does not.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const QString caFile = NapiEnv::caFile();
        const QList<QByteArray> extra = caFile.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{QFile::encodeName(caFile)};
        // The fallback below runs only if a CA file is configured and apply() reports failure.
        // Without a CA file libcurl's own default store stays in use.
        if (!m_trust.apply(h, extra, QStringLiteral("FTP: ")) && !extra.isEmpty()) {
            // A TLS backend without the context hook: the bundle replaces the system store,
            // handed over as the bytes judged so that libcurl never opens the file itself (an
            // empty one, while the file is unusable, trusts nothing).
            QString failure;
            if (!NapiEnv::caBundle(m_caFile, failure))
                m_caFile.clear();
            // CURL_BLOB_COPY makes libcurl take its own copy, so m_caFile may change after this
            // call.
            curl_blob blob{m_caFile.data(), size_t(m_caFile.size()), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    if (!m_user.isEmpty()) {
        // libcurl copies string options, which is why the temporary arrays may die at the end of
        // the statement.
        curl_easy_setopt(h, CURLOPT_USERNAME, m_user.toLatin1().constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, m_password.constData());
    }
    if (m_proxyInUse) {
        // The enumerator goes to libcurl as a plain number, so the values of ConnectionProxyType
        // have to equal libcurl's proxy type constants.
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(m_proxyType));
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        curl_easy_setopt(h, CURLOPT_PROXY, m_proxyHost.toLatin1().constData());
        curl_easy_setopt(h, CURLOPT_PROXYPORT, long(m_proxyPort));
        if (!m_proxyUser.isNull()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxyUser.toLatin1().constData());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
        }
        // With FTP credentials the proxy only relays the connection: a proxied request would
        // hand it the credentials.
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, m_user.isEmpty() ? 0L : 1L);
    } else {
        // No proxy from the environment either.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    // Without this libcurl would not call the function below. It is what lets a cancel work while
    // no data flows, for example during connecting.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                     +[](void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         // A nonzero result makes curl_easy_perform end with
                         // CURLE_ABORTED_BY_CALLBACK.
                         return static_cast<FtpApi*>(client)->cancelled() ? 1 : 0;
                     });
}

// Appends, so the text follows whatever the buffer already holds; a null buffer is allowed. The
// extended error is the last reply code, such as 550. It is read from the handle, so the call has
// to come before the handle is used again, as PutFile does ahead of its clean-up.
void FtpApi::appendError(QByteArray* buffer, const char* operation, int code) const
{
    long response = 0;
    if (mp_handle)
        curl_easy_getinfo(mp_handle, CURLINFO_RESPONSE_CODE, &response);
    const QString line = QStringLiteral("====> Error (%1): Comunication finished with error %2 : %3. Extended error %4")
                             .arg(QLatin1String(operation))
                             .arg(code)
                             .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(code))))
                             .arg(response);
    if (buffer)
        buffer->append(line.toUtf8());
}

// Thins the signals out to about one per percent. A call advances by one step at most: with a
// total of 50000 the step is 500, and a first block of 16384 bytes gives current 32 but sets
// stepsReported to 1. The following blocks report as well until the count catches up.
void FtpApi::reportProgress()
{
    TransferContext& t = m_transfer;
    const qint64 step = t.total / 100;
    if (t.total != 0 && t.done != 0 && step != 0 && t.done > step) {
        const int current = int(t.done / step);
        if (t.stepsReported < current) {
            ++t.stepsReported;
            emit TransferProgress(t.done, t.total);
        }
        // The last block always reports, so the end is never missed.
        else if (t.done == t.total) {
            emit TransferProgress(t.done, t.total);
        }
        return;
    }
    // Reached while no more than one step is done, or if the total is below 100 and the step is 0.
    // A 40-byte file reports when 40 is reached, an empty upload reports 0 of 0, and a download of
    // unknown size (total 0) reports nothing once bytes have come in.
    if (t.done == t.total && !(t.total != 0 && t.done == 0))
        emit TransferProgress(t.done, t.done);
}

// Write callback of GetFile. A short write, as on a full disk, counts as failure, and returning
// CURL_WRITEFUNC_ERROR makes libcurl end the transfer.
size_t FtpApi::receiveData(char* data, size_t size, size_t count, void* context)
{
    FtpApi* self = static_cast<FtpApi*>(context);
    const size_t length = size * count;
    if (self->cancelled() || !self->m_transfer.device)
        return CURL_WRITEFUNC_ERROR;
    if (self->m_transfer.device->write(data, qint64(length)) != qint64(length))
        return CURL_WRITEFUNC_ERROR;
    self->m_transfer.done += qint64(length);
    self->reportProgress();
    return length;
}

// Read callback of PutFile. It may return fewer bytes than asked for; 0 tells libcurl that the
// file has ended, and a read error aborts the upload.
size_t FtpApi::sendData(char* data, size_t size, size_t count, void* context)
{
    FtpApi* self = static_cast<FtpApi*>(context);
    // libcurl asks for data only once the server has taken the upload.
    self->m_transfer.storAccepted = true;
    // Tested only after the flag above is set: a cancel noticed at the very first block still
    // counts as an accepted upload, so PutFile goes on to remove what it left.
    if (self->cancelled() || !self->m_transfer.device)
        return CURL_READFUNC_ABORT;
    const qint64 got = self->m_transfer.device->read(data, qint64(size * count));
    if (got < 0)
        return CURL_READFUNC_ABORT;
    self->m_transfer.done += got;
    self->reportProgress();
    return size_t(got);
}

// The context here is a ListingSink, not the FtpApi the other callbacks take, so this function and
// its WRITEDATA pointer have to be set as a pair.
size_t FtpApi::ReceiveDataHandlerMemory(char* data, size_t size, size_t count, void* sink)
{
    ListingSink* target = static_cast<ListingSink*>(sink);
    if (target->owner->cancelled())
        return CURL_WRITEFUNC_ERROR;
    target->bytes->append(data, int(size * count));
    return size * count;
}

// Finds the expected size for the progress signals in the reply lines. "213 5000", the answer to
// SIZE, and "Content-Length: 5000" from an HTTP proxy both give 5000. A missing or unreadable
// number leaves the total as it was. The full length is always returned, since any other value
// would abort the transfer.
size_t FtpApi::readHeader(char* data, size_t size, size_t count, void* context)
{
    FtpApi* self = static_cast<FtpApi*>(context);
    const QByteArray block(data, int(size * count));
    const QList<QByteArray> lines = block.left(block.indexOf('\0') < 0 ? block.size() : block.indexOf('\0')).split('\n');
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("content-length: ") || line.startsWith("213 ")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            bool ok = false;
            const qint64 total = parts.value(1).trimmed().toLongLong(&ok, 10);
            if (ok)
                self->m_transfer.total = total;
            break;
        }
    }
    return size * count;
}

// On success the file is in place and the buffer, if given, is empty. On a failed transfer the
// buffer gets the partial content followed by the error text, and no ".part" file is meant to
// stay.
int FtpApi::GetFile(const QString& url, QString localFile, QByteArray* buffer)
{
    const QUrl checked = checkedUrl(url);
    // Comes before the URL checks, so a missing login is reported as such even if the URL is bad
    // too.
    if (!m_loggedIn)
        return finish(CE_LOGIN_DENIED);
    if (checked.isEmpty() || checked.path().isEmpty())
        return finish(CE_INVALID_URL);
    if (localFile.isEmpty())
        return finish(CE_FILE_WRITE);
    FtpRemotePath remote;
    if (!remotePath(checked, "download", &remote))
        return finish(CE_INVALID_URL);
    const QByteArray urlBytes = remote.url();
    const QString accepted = QString::fromLatin1(urlBytes);
    if (buffer)
        buffer->clear();
    // The download lands beside the target and takes its name only when complete: an older
    // file under the name stays intact, and a broken transfer never looks like a whole file.
    const QString target = QFileInfo(localFile).absoluteFilePath();
    // "/tmp/a.bin" is written as "/tmp/a.bin.part". Being in the same folder keeps the final
    // rename within one file system. Truncating discards what an earlier broken download left.
    QFile part(target + QStringLiteral(".part"));
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        NAPI_LOG_ERROR(QStringLiteral("FTP download of %1: cannot create %2: %3")
                           .arg(NapiLog::maskUrl(accepted), part.fileName(), part.errorString()));
        return finish(CE_FILE_WRITE);
    }
    m_cancelled = false;
    prepareHandle(urlBytes);
    // The host localhost is reached directly even with a proxy in use. Setting the option also
    // overrides a no_proxy variable of the environment.
    curl_easy_setopt(mp_handle, CURLOPT_NOPROXY, "localhost");
    curl_easy_setopt(mp_handle, CURLOPT_HEADERFUNCTION, &FtpApi::readHeader);
    curl_easy_setopt(mp_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(mp_handle, CURLOPT_WRITEFUNCTION, &FtpApi::receiveData);
    curl_easy_setopt(mp_handle, CURLOPT_WRITEDATA, this);
    // A fresh context clears the counts and the STOR flag of the previous transfer; without it
    // progress would start from old numbers.
    m_transfer = TransferContext();
    m_transfer.owner = this;
    m_transfer.device = &part;
    int rc = curl_easy_perform(mp_handle);
    // `part` is a local, so the pointer must not outlive this call; the callbacks treat a null
    // device as a reason to abort.
    m_transfer.device = nullptr;
    // QFile buffers its writes, so a full disk may show only here, after libcurl has reported
    // success.
    if (rc == CURLE_OK && !part.flush())
        rc = CE_WRITE_ERROR;
    if (rc != CURLE_OK) {
        part.close();
        // The file was open for writing only, so it has to be closed and opened again to read back
        // what arrived.
        if (buffer && part.open(QIODevice::ReadOnly)) {
            buffer->append(part.readAll());
            part.close();
        }
        part.remove();
        appendError(buffer, "GetFile", rc);
        NAPI_LOG_ERROR(QStringLiteral("FTP download of %1 failed: %2 (%3)")
                           .arg(NapiLog::maskUrl(accepted))
                           .arg(rc)
                           .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(rc)))));
        return finish(rc);
    }
    part.close();
    // On POSIX systems this replaces an existing target in one step, whereas QFile::rename refuses
    // if the name is taken. The file is closed first so that its whole content is out of Qt's
    // buffer.
    if (std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        NAPI_LOG_ERROR(QStringLiteral("FTP download of %1: cannot move it to %2").arg(NapiLog::maskUrl(accepted), target));
        part.remove();
        return finish(CE_FILE_WRITE);
    }
    return finish(CE_SUCCESS);
}

// Sends a local file straight to its remote name. The buffer, if given, gets only error and
// clean-up text, so it stays empty on success.
int FtpApi::PutFile(QString localFile, QString url, QByteArray* buffer)
{
    QUrl checked = checkedUrl(url);
    if (!m_loggedIn)
        return finish(CE_LOGIN_DENIED);
    if (checked.isEmpty() || checked.path().isEmpty())
        return finish(CE_INVALID_URL);
    if (localFile.isEmpty())
        return finish(CE_FILE_READ);
    // Writes the port into the URL explicitly, so the address used for the upload, the clean-up
    // and the log carries one.
    if (checked.port() == -1)
        checked.setPort(DEFAULT_FTP_PORT);
    FtpRemotePath remote;
    if (!remotePath(checked, "upload", &remote))
        return finish(CE_INVALID_URL);
    const QString accepted = QString::fromLatin1(remote.url());
    // An upload needs a file name to store under, which a URL ending in "/" does not give.
    if (remote.name().isEmpty()) {
        NAPI_LOG_ERROR(QStringLiteral("FTP upload to %1 refused: the URL names a folder, not a file")
                           .arg(NapiLog::maskUrl(accepted)));
        return finish(CE_INVALID_URL);
    }
    if (buffer)
        buffer->clear();
    QFile file(QFileInfo(localFile).absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        NAPI_LOG_ERROR(QStringLiteral("FTP upload to %1: cannot open %2: %3")
                           .arg(NapiLog::maskUrl(accepted), file.fileName(), file.errorString()));
        return finish(CE_FILE_READ);
    }
    // The file goes straight to its name, so an upload works on every server that takes files,
    // also on one that refuses renaming. What a failed or cancelled upload left there is
    // removed again, but only once the server had taken the upload (STOR accepted): before
    // that the name may still hold the server's own file, which is never touched.
    m_cancelled = false;
    prepareHandle(remote.url());
    curl_easy_setopt(mp_handle, CURLOPT_NOPROXY, "localhost");
    curl_easy_setopt(mp_handle, CURLOPT_UPLOAD, 1L);
    // With the size announced libcurl can tell a complete upload from one whose data ended early.
    curl_easy_setopt(mp_handle, CURLOPT_INFILESIZE_LARGE, curl_off_t(file.size()));
    curl_easy_setopt(mp_handle, CURLOPT_READFUNCTION, &FtpApi::sendData);
    curl_easy_setopt(mp_handle, CURLOPT_READDATA, this);
    m_transfer = TransferContext();
    m_transfer.owner = this;
    m_transfer.device = &file;
    // Known before the start here, while a download learns its total from readHeader.
    m_transfer.total = file.size();
    const int rc = curl_easy_perform(mp_handle);
    // Only the device is cleared; storAccepted has to survive for the clean-up decision below.
    m_transfer.device = nullptr;
    file.close();
    if (rc != CURLE_OK) {
        appendError(buffer, "PutFile", rc);
        NAPI_LOG_ERROR(QStringLiteral("FTP upload to %1 failed: %2 (%3)")
                           .arg(NapiLog::maskUrl(accepted))
                           .arg(rc)
                           .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(rc)))));
        // A proxy that fetches for us speaks FTP itself and takes no commands of ours.
        if (m_transfer.storAccepted && !fetchedByProxy()) {
            const QString outcome = removePartialUpload(remote);
            if (buffer)
                buffer->append(outcome.toUtf8());
        }
    }
    // The upload's own result is returned, whatever became of the clean-up.
    return finish(rc);
}

// True only for a plain HTTP proxy without FTP credentials, the case in which prepareHandle leaves
// the tunnel off. The two conditions belong together: if the tunnel rule changes, this one has to
// follow. A tunnel or a SOCKS proxy only relays, so FTP commands still get to the server.
bool FtpApi::fetchedByProxy() const
{
    return m_proxyInUse && m_user.isEmpty() && (m_proxyType == PROXY_HTTP || m_proxyType == PROXY_HTTP_1_0);
}

// Deletes the remote file with a DELE command and returns a sentence for the caller's buffer; it
// emits no signal. It reuses the handle, so the reply code of the failed upload is gone
// afterwards.
QString FtpApi::removePartialUpload(const FtpRemotePath& remote)
{
    const QString where = NapiLog::maskUrl(QString::fromLatin1(remote.url()));
    // curl_slist_append copies the text, so the temporary array may go; it returns null when
    // memory runs out.
    CurlList remove(curl_slist_append(nullptr, QByteArray("DELE " + remote.pathFromLogin(remote.name())).constData()));
    if (!remove) {
        NAPI_LOG_WARN(QStringLiteral("FTP upload: the partial file %1 could not be removed: out of memory").arg(where));
        return QStringLiteral(" The partial file on the server could not be removed: out of memory.");
    }
    // A fresh connection starts in the login folder, where the path is read from; the one of
    // the failed upload may be in any state.
    prepareHandle(remote.urlWithName(QByteArray()));
    // The cancel that ended the upload must not end its clean-up too.
    curl_easy_setopt(mp_handle, CURLOPT_NOPROGRESS, 1L);
    // No listing and no file are requested: the exchange is connecting, logging in and the quoted
    // command.
    curl_easy_setopt(mp_handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(mp_handle, CURLOPT_FRESH_CONNECT, 1L);
    // Closes this connection when done, so that no later operation picks it up.
    curl_easy_setopt(mp_handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(mp_handle, CURLOPT_NOPROXY, "localhost");
    curl_easy_setopt(mp_handle, CURLOPT_CONNECTTIMEOUT_MS, long(UPLOAD_CLEANUP_TIMEOUT_MS));
    // With the progress callback off nothing can cancel this step, so the total limit is what
    // bounds the caller's wait.
    curl_easy_setopt(mp_handle, CURLOPT_TIMEOUT_MS, long(UPLOAD_CLEANUP_TIMEOUT_MS));
    // Quoted commands are sent right after login, before any change of folder, which fits a path
    // counted from the login folder.
    curl_easy_setopt(mp_handle, CURLOPT_QUOTE, remove.get());
    const int rc = curl_easy_perform(mp_handle);
    // The list is freed on return, so the handle must not keep pointing at it.
    curl_easy_setopt(mp_handle, CURLOPT_QUOTE, nullptr);
    if (rc != CURLE_OK) {
        long response = 0;
        curl_easy_getinfo(mp_handle, CURLINFO_RESPONSE_CODE, &response);
        NAPI_LOG_WARN(QStringLiteral("FTP upload: the partial file %1 could not be removed: %2 (%3), server answer %4")
                          .arg(where)
                          .arg(rc)
                          .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(rc))))
                          .arg(response));
        return QStringLiteral(" The partial file on the server could not be removed: error %1 : %2. Extended error %3")
            .arg(rc)
            .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(rc))))
            .arg(response);
    }
    NAPI_LOG_INFO(QStringLiteral("FTP upload: the partial file %1 was removed").arg(where));
    return QStringLiteral(" The partial file on the server was removed.");
}

// Fetches a folder into memory and appends its entries to `list`. On failure the list stays
// untouched and the buffer gets the error text.
int FtpApi::ListDir(QString url, QList<QUrlInfo>* list, QByteArray* buffer, bool vNumberOnly)
{
    m_vNumberOnly = vNumberOnly;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!m_loggedIn)
        return finish(CE_LOGIN_DENIED);
    if (url.isEmpty() || parsed.path().isEmpty() || !parsed.isValid())
        return finish(CE_INVALID_URL);
    FtpRemotePath remote;
    if (!remotePath(parsed, "listing", &remote))
        return finish(CE_INVALID_URL);
    if (buffer)
        buffer->clear();
    m_cancelled = false;
    QByteArray bytes;
    ListingSink sink;
    sink.bytes = &bytes;
    sink.owner = this;
    prepareHandle(remote.url());
    // A redirect can only come from an HTTP proxy's answer; prepareHandle has limited its target
    // to the FTP schemes.
    curl_easy_setopt(mp_handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(mp_handle, CURLOPT_HEADERFUNCTION, &FtpApi::readHeader);
    curl_easy_setopt(mp_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(mp_handle, CURLOPT_WRITEFUNCTION, &FtpApi::ReceiveDataHandlerMemory);
    curl_easy_setopt(mp_handle, CURLOPT_WRITEDATA, &sink);
    m_transfer = TransferContext();
    const int rc = curl_easy_perform(mp_handle);
    // The sink ends with this call; the handle must not point at it afterwards.
    curl_easy_setopt(mp_handle, CURLOPT_WRITEDATA, nullptr);
    if (rc != CURLE_OK) {
        appendError(buffer, "ListDir", rc);
        NAPI_LOG_ERROR(QStringLiteral("FTP listing of %1 failed: %2 (%3)")
                           .arg(NapiLog::maskUrl(QString::fromLatin1(remote.url())))
                           .arg(rc)
                           .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(rc)))));
        return finish(rc);
    }
    // A null list is allowed: the call then only tells whether the folder can be listed.
    if (list) {
        // The tags are matched in upper case and all three have to be present; anything else is
        // read as LIST lines.
        if (bytes.contains("<HTML>") && bytes.contains("<PRE>") && bytes.contains("</PRE>"))
            FtpHtmlDirListParse(&bytes, list, parsed.path(QUrl::FullyDecoded));
        else
            FtpFtpDirListParse(&bytes, list);
    }
    return finish(CE_SUCCESS);
}

// The clock is read once per listing, so all its entries are dated against the same moment.
void FtpApi::FtpFtpDirListParse(QByteArray* data, QList<QUrlInfo>* list)
{
    if (data && list)
        list->append(FtpListingParser::parseFtpList(*data, m_vNumberOnly, QDateTime::currentDateTime()));
}

void FtpApi::FtpHtmlDirListParse(QByteArray* data, QList<QUrlInfo>* list, QString path)
{
    if (data && list)
        list->append(FtpListingParser::parseHtml(*data, path, m_vNumberOnly));
}

int FtpApi::MonthToInt(QString name) const
{
    return FtpListingParser::monthToInt(name);
}
