/*
 * Turns each request on a connection into one command for a worker and keeps the record, guarded
 * by a shared mutex, through which the two exchange settings, caller's buffers and status. The
 * first request builds the worker, on a thread of its own or on the caller's thread; later ones
 * are checked, written into the record and sent to it by signal. A busy flag admits one command at
 * a time, and the request methods report only whether a command was posted: its outcome is read
 * through the status calls, which can serve this thread's events while they wait. Connection
 * settings such as host and credentials can change only while no worker exists. The libraries
 * underneath are initialised before the first connection and released only when no worker is left.
 */
#include "napi.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>
#include <libssh2.h>

#include <cstdio>

#include "linuxfirewall.h"
#include "eventwait.h"
#include "log.h"
#include "napienv.h"
#include "napilog.h"
#include "napishared.h"
#include "napisshadapter.h"
#include "napithread.h"
#include "proxysettings.h"

QMutex globalSyncMutex;

namespace {

// OpenSSL 3 does its own locking: the thread set-up of the TLS library has nothing left to do,
// and stays as the step of the start-up sequence that may report a failure.
bool g_cryptoThreadSetUp = false;

bool cryptoThreadSetup()
{
    g_cryptoThreadSetUp = true;
    return true;
}

void cryptoThreadCleanup()
{
    g_cryptoThreadSetUp = false;
}

// A new request starts from a clean status; the transfer state stays until a transfer sets it.
void resetStatus(Napi::NapiStatusStruct& status)
{
    // From here until completion is recorded, the waiting calls take the request as still running.
    // The callers of this function hold the shared mutex, so a reader never sees a half-cleared
    // status.
    status.completed = false;
    status.code = CE_SUCCESS;
    status.remoteText.clear();
    status.localText.clear();
    status.done = 0;
    status.total = 0;
    status.httpStatus = 0;
}

// Counts a facade's status call for as long as it runs (IsWaiting).
class CWaitingScope
{
public:
    // Holds a reference, so the facade's own counter changes, and the destructor takes the count
    // back on every way out of the status call, early returns included.
    explicit CWaitingScope(int& waiting) : m_waiting(waiting) { ++m_waiting; }
    ~CWaitingScope() { --m_waiting; }
    Q_DISABLE_COPY(CWaitingScope)

private:
    int& m_waiting;
};

} // namespace

// ---- process-wide ----

void Napi::registerMetaTypes()
{
    // A function-local static is initialised exactly once, even when several threads arrive
    // together, so repeated calls cost nothing and register nothing twice.
    static const bool registered = [] {
        // The command travels to the worker's thread as the argument of a queued signal, and Qt
        // can store such an argument only when its type is registered under the name used in the
        // signal.
        qRegisterMetaType<Napi::NapiCommands>("Napi::NapiCommands");
        qRegisterMetaType<ConnectionError>("ConnectionError");
        qRegisterMetaType<Napi::NapiConnectionErrorCode>("Napi::NapiConnectionErrorCode");
        return true;
    }();
    Q_UNUSED(registered);
}

// Returns 0 on success and stops at the first step that fails, with that step's code. Call it
// before other threads run: libcurl's global initialisation is not thread-safe in every build.
int Napi::startUp()
{
    registerMetaTypes();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        KYT_LOG_ERROR(QStringLiteral("Network API start-up: libcurl could not be initialised"));
        return NAPI_SERVICE_INIT_FAILED;
    }
    // Flag 0 lets libssh2 initialise its crypto library as well.
    if (libssh2_init(0) != 0) {
        KYT_LOG_ERROR(QStringLiteral("Network API start-up: libssh2 could not be initialised"));
        return NAPI_SERVICE_INIT_FAILED;
    }
    if (!cryptoThreadSetup()) {
        std::fputs("SSL mutex lock initialization failed", stdout);
        return 12;
    }
    // Read now so that switched-off TLS verification is logged at start-up.
    NapiEnv::tlsInsecure();
    return 0;
}

// Returns 0 once the libraries are released. NAPI_COMMAND_IN_PROGRESS means that nothing was
// released, so the caller can end its connections and call again.
int Napi::shutdown()
{
    // A worker (a transfer on a thread of its own, or a kept connection) still holds handles of
    // these libraries: cleaning them up under it would pull them away mid-use.
    const int workers = NapiThread::liveCount();
    if (workers > 0) {
        NAPI_LOG_ERROR(QStringLiteral("Network API shutdown refused: %1 connection workers still exist").arg(workers));
        return NAPI_COMMAND_IN_PROGRESS;
    }
    libssh2_exit();
    cryptoThreadCleanup();
    curl_global_cleanup();
    return 0;
}

// ---- construction ----

Napi::Napi(ConnectionTypes type, QString host, int port, QString user, QString password, QString keyFile1,
           QString keyFile2)
    : QObject(nullptr)
{
    // The record is held jointly with each worker, so it outlives the facade for as long as a
    // worker still uses it. If there is no memory for it, the facade is still constructed, and
    // m_unusable keeps its methods from following the null pointer.
    m_shared = QSharedPointer<NapiShared>(new (std::nothrow) NapiShared);
    if (!m_shared) {
        m_unusable = true;
        return;
    }
    NapiInternalSettigs& s = m_shared->settings;
    s.connectionType = type;
    s.host = host;
    s.port = port;
    s.user = user;
    s.password = password;
    s.keyFile1 = keyFile1;
    s.keyFile2 = keyFile2;
    // In seconds, as the setters name them: an SSH facade starts with 1, an HTTPS one with 60.
    // Both directions start with the same value and can be set apart afterwards.
    const unsigned timeout = (type == SSH || type == SSL) ? 1 : 60;
    s.receiveTimeout = timeout;
    s.sendTimeout = timeout;
    m_shared->status = NapiStatusStruct();
    m_shared->facade = this;
    // The proxy settings are made when first asked for: most facades never ask, and making
    // them reads the local time.
    mp_firewall = new (std::nothrow) LinuxFirewall();
}

// Works in two stages. Under the lock the facade is marked as gone, the caller's pointers are
// dropped and the worker is asked to end. The threads are awaited only after the lock is released,
// because the worker's destructor takes the same mutex and could otherwise never finish.
Napi::~Napi()
{
    delete mp_proxySettings;
    delete mp_firewall;
    if (!m_shared)
        return;
    {
        QMutexLocker locker(&m_shared->mutex);
        m_shared->facadeAlive = false;
        // The caller's objects die with the facade: a late completion copies nothing into them,
        // and the worker itself only ever writes into objects of its own.
        m_shared->clearCallerResults();
        if (m_shared->busy)
            m_shared->abort = true;
        // Posted under the lock: the worker's destructor takes it first, so the worker is alive.
        NapiThread* worker = m_shared->settings.worker;
        // Queued, so the worker handles it in its own event loop after the running command has
        // returned. A worker on this thread is left out because it is deleted directly below.
        if (worker && worker != mp_callerThreadWorker)
            QMetaObject::invokeMethod(worker, [worker] { worker->stopThisThread(); }, Qt::QueuedConnection);
    }
    // A worker on this thread has no command running (each one ends inside its call).
    delete mp_callerThreadWorker;
    mp_callerThreadWorker = nullptr;
    // No worker thread outlives its facade: each one is awaited, with a bound.
    for (const QPointer<QThread>& thread : qAsConst(m_threads)) {
        // A thread object already removed by its own deleteLater leaves a null QPointer here. Its
        // entry can still be in the list when the queued slot_threadFinished has not been served
        // yet.
        if (!thread)
            continue;
        if (!thread->wait(WORKER_END_WAIT_MS)) {
            NAPI_LOG_ERROR(QStringLiteral("Connection to %1: worker thread did not end within %2 ms")
                               .arg(NapiLog::maskUrl(m_shared->settings.host))
                               .arg(WORKER_END_WAIT_MS));
            // Deleting a QThread that still runs makes Qt end the process, so the object is left
            // alone. Its finished signal stays connected to its own deleteLater.
            continue;
        }
        // Deleted directly, because a deferred deletion would depend on this thread serving events
        // again. Qt discards a pending deferred deletion together with the object.
        delete thread.data();
    }
}

// ---- helpers ----

Napi::NapiError Napi::checkStandard(const QString& url) const
{
    // Must come first: an unusable facade has no shared record, so even taking the lock would
    // follow a null pointer.
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    QMutexLocker locker(&m_shared->mutex);
    if (QUrl(url).host().isEmpty() && m_shared->settings.host.isEmpty())
        return NAPI_NO_HOST;
    if (!m_shared->settings.worker)
        return NAPI_NOT_CONNECTED;
    // The lock is released on return and postCommand takes it anew, so the answer holds only as
    // long as no other thread posts on the same facade in between.
    if (m_shared->busy)
        return NAPI_COMMAND_IN_PROGRESS;
    return NAPI_NO_ERROR;
}

// Common path of all requests on an existing worker; the caller has done the checks. The prepare
// function runs with the shared mutex held, so it should only fill in fields and not call a getter
// that takes the lock itself.
template <typename Fn>
Napi::NapiError Napi::postCommand(NapiCommands command, Fn prepare)
{
    {
        QMutexLocker locker(&m_shared->mutex);
        // Set before the signal goes out, so that a request made straight afterwards is refused
        // with NAPI_COMMAND_IN_PROGRESS.
        m_shared->busy = true;
        m_shared->currentCommand = command;
        // Drops the pointers of the previous request before prepare stores the new ones. In the
        // opposite order the new request would lose its result objects.
        m_shared->clearCallerResults();
        resetStatus(m_shared->status);
        // A wait that timed out leaves this flag set; without the reset it would cut short the new
        // command too.
        m_shared->abort = false;
        prepare(*m_shared, m_shared->settings.command);
    }
    // Sent after the lock is released: a worker on the caller's thread runs the whole command
    // inside this emit and takes the shared mutex to report its result.
    emit sig_postCommandToThread(command);
    reapCallerThreadWorker();
    return NAPI_NO_ERROR;
}

// Removes a worker on the caller's thread once the record no longer names it, as after a close or
// a failed login. Called only after the emit has returned, when none of the worker's own code is
// on the stack any more.
void Napi::reapCallerThreadWorker()
{
    if (!mp_callerThreadWorker)
        return;
    {
        QMutexLocker locker(&m_shared->mutex);
        if (m_shared->settings.worker == mp_callerThreadWorker)
            return;
    }
    // Its destructor takes the shared lock.
    delete mp_callerThreadWorker;
    mp_callerThreadWorker = nullptr;
}

// Common path of the requests that open a connection. It needs a stored host and no existing
// worker; prepare then writes the request's values into the settings under the lock, and
// createWorker builds the worker and posts the command.
template <typename Fn>
Napi::NapiError Napi::startConnection(NapiCommands command, bool postBeforeStart, Fn prepare)
{
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    {
        QMutexLocker locker(&m_shared->mutex);
        NapiInternalSettigs& s = m_shared->settings;
        if (s.host.isEmpty())
            return NAPI_NO_HOST;
        // Held against any existing worker, idle or busy: a second connection needs a Close first,
        // or a facade of its own.
        if (s.worker)
            return NAPI_ANOTHER_CONNECTION;
        if (m_shared->busy)
            return NAPI_COMMAND_IN_PROGRESS;
        // Has to come before prepare, because startSoapConnection stores its record pointer there
        // and createWorker clears no pointers later.
        m_shared->clearCallerResults();
        prepare(s);
    }
    return createWorker(command, postBeforeStart);
}

Napi::NapiError Napi::startSoapConnection(NapiCommands command, void* record)
{
    return startConnection(command, false, [&](NapiInternalSettigs& s) {
        // Under the lock that startConnection holds.
        m_shared->callerRecord = record;
        // The command doubles as the kind of SOAP request. On a connection that already exists,
        // readSoapData puts its own kind into this same field.
        s.command.soapValue = command;
        s.command.listMode = false;
    });
}

// For settings that must not change under a live connection: while a worker exists the change is
// not made and NAPI_CLOSE_REQUIRED is returned.
template <typename Fn>
Napi::NapiError Napi::changeSettings(Fn change)
{
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    QMutexLocker locker(&m_shared->mutex);
    if (m_shared->settings.worker)
        return NAPI_CLOSE_REQUIRED;
    change(m_shared->settings);
    return NAPI_NO_ERROR;
}

// Returns a copy taken under the lock, so the value stays intact if the setting changes
// afterwards. An unusable facade yields the type's empty value: 0, false or an empty string.
template <typename T>
T Napi::readSetting(T NapiInternalSettigs::*field) const
{
    if (m_unusable)
        return T();
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->settings.*field;
}

// Unlike changeSettings, this also works while a worker exists. On an unusable facade the value is
// dropped without a report, since the setters built on it return nothing.
template <typename T>
void Napi::writeSetting(T NapiInternalSettigs::*field, T value)
{
    if (m_unusable)
        return;
    QMutexLocker locker(&m_shared->mutex);
    m_shared->settings.*field = value;
}

// Builds the worker, records it and posts the first command. The caller, startConnection, has
// already made sure that a host is set and that no other worker exists.
Napi::NapiError Napi::createWorker(NapiCommands command, bool postBeforeStart)
{
    // Takes the shared mutex itself, so it runs before any lock here. A wait begun right after the
    // request then sees it as unfinished instead of reading the previous result.
    ResetConnectionStatus();
    NapiShared& shared = *m_shared;
    NapiThread* worker = new NapiThread(m_shared, shared.settings.connectionType);
    // The command that goes with a session-key login is a login; the facade remembers which.
    const NapiCommands posted = command == CMD_LOGIN_SESSION_KEY ? CMD_LOGIN : command;
    bool onCallerThread = false;
    {
        QMutexLocker locker(&shared.mutex);
        onCallerThread = shared.settings.onCallerThread;
    }
    // On the caller's thread there is no thread to start or to end: the worker stays here and
    // each command runs inside the call that posts it.
    QThread* thread = onCallerThread ? nullptr : new QThread();
    if (onCallerThread) {
        // Kept outside the locked blocks, because the worker's destructor takes the shared mutex.
        delete mp_callerThreadWorker; // an earlier one that ended
        mp_callerThreadWorker = worker;
    }
    {
        QMutexLocker locker(&shared.mutex);
        // The record is complete before the command can be sent. With a worker on the caller's
        // thread the command runs inside the emit and would otherwise find the values of an
        // earlier connection.
        shared.settings.worker = worker;
        shared.settings.thread = thread;
        shared.busy = true;
        shared.currentCommand = command;
        shared.abort.store(false);
    }
    bool wired = false;
    if (thread) {
        // The worker's child objects move with it, so the client it owns arrives on the same
        // thread. Qt moves only objects without a parent, which is why the worker is created with
        // none.
        worker->moveToThread(thread);
        worker->m_commandConnection = connect(this, &Napi::sig_postCommandToThread, worker,
                                              &NapiThread::slot_threadProcessNewCommand, Qt::QueuedConnection);
        // The worker's end stops its thread directly, so ending never waits for the caller's events.
        wired = worker->m_commandConnection
            && connect(worker, &QObject::destroyed, thread, &QThread::quit, Qt::DirectConnection)
            && connect(thread, &QThread::finished, thread, &QObject::deleteLater)
            && connect(thread, &QThread::finished, this, &Napi::slot_threadFinished, Qt::QueuedConnection);
    } else {
        // A direct connection makes the emit return only when the command has ended, so a request
        // on the caller's thread is finished when its call returns.
        worker->m_commandConnection = connect(this, &Napi::sig_postCommandToThread, worker,
                                              &NapiThread::slot_threadProcessNewCommand, Qt::DirectConnection);
        wired = bool(worker->m_commandConnection);
    }
    if (!wired) {
        NAPI_LOG_ERROR(QStringLiteral("Connection to %1: worker could not be wired")
                           .arg(NapiLog::maskUrl(m_shared->settings.host)));
        {
            // Puts the record back as if no connection had been tried. Otherwise the next login
            // would be refused as a second connection, and a wait would run on for a command that
            // was never sent.
            QMutexLocker locker(&m_shared->mutex);
            m_shared->settings.worker = nullptr;
            m_shared->settings.thread = nullptr;
            m_shared->busy = false;
            m_shared->currentCommand = CMD_NONE;
            m_shared->status.completed = true;
        }
        if (thread) {
            worker->moveToThread(QThread::currentThread());
            // The worker goes before the thread, because its destroyed signal may already be
            // connected to the thread's quit, which needs a living thread object.
            delete worker;
            delete thread;
        } else {
            // The record no longer names the worker at this point, so this call deletes it.
            reapCallerThreadWorker();
        }
        return NAPI_THREAD_CREATION_FAILED;
    }
    if (!thread) {
        // The whole login runs here. NAPI_NO_ERROR below says only that it was posted; whether it
        // succeeded stands in the status. A login that failed has ended its worker, which the next
        // call removes.
        emit sig_postCommandToThread(posted);
        reapCallerThreadWorker();
        return NAPI_NO_ERROR;
    }
    // Listed before it starts, so the destructor knows every thread it has to wait for.
    m_threads.append(QPointer<QThread>(thread));
    if (postBeforeStart)
        emit sig_postCommandToThread(posted);
    // Both orders deliver the command: an event posted before the start stays in the worker's
    // queue until its event loop runs. Only the session-key login posts first.
    thread->start(QThread::InheritPriority);
    if (!postBeforeStart)
        emit sig_postCommandToThread(posted);
    return NAPI_NO_ERROR;
}

// Follows m_shared unchecked, so every caller has to rule out an unusable facade beforehand.
bool Napi::isCompleted() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->status.completed;
}

// Serves this thread's events for up to the given time and returns early once the command
// completes. It reports nothing itself; callers read the status afterwards and must not hold the
// shared mutex, which the worker needs in order to complete.
void Napi::serveWhileRunning(int milliseconds)
{
    {
        // A command on the caller's thread has ended before anybody can ask: its caller's
        // events are not served in the middle of the caller's own work.
        QMutexLocker locker(&m_shared->mutex);
        if (m_shared->settings.onCallerThread)
            return;
    }
    // What is queued for this thread is always served; the wait itself lasts only while the
    // request runs, and the worker wakes this thread the moment it completes.
    CEventWait::serveFor(0);
    (void)CEventWait::until(milliseconds, [this] { return isCompleted(); });
}

// ---- requests ----

Napi::NapiError Napi::Login(QString user, QString password, QString keyFile1, QString keyFile2)
{
    // A null argument keeps the stored value, while an empty string that is not null replaces it:
    // QString() leaves the user as it was, QString("") clears it.
    return startConnection(CMD_LOGIN, false, [&](NapiInternalSettigs& s) {
        if (!user.isNull())
            s.user = user;
        // With key login the password argument is ignored; without it the two key files are.
        // SetSshKeyLogin therefore has to be called before this request.
        if (s.sshKeyLogin) {
            if (!keyFile1.isNull())
                s.keyFile1 = keyFile1;
            if (!keyFile2.isNull())
                s.keyFile2 = keyFile2;
        } else if (!password.isNull()) {
            s.password = password;
        }
    });
}

Napi::NapiError Napi::LoginSessionKey(QByteArray key)
{
    // The facade keeps CMD_LOGIN_SESSION_KEY as its current command, while createWorker sends the
    // worker a plain CMD_LOGIN.
    return startConnection(CMD_LOGIN_SESSION_KEY, true, [&](NapiInternalSettigs& s) { s.sessionKey = key; });
}

// Logs in again through the worker that already exists, so it fails with NAPI_NOT_CONNECTED where
// Login would build one. It takes no arguments and leaves the stored credentials as they are.
Napi::NapiError Napi::NewLogin()
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_LOGIN, [](NapiShared&, CommandDataStruct&) {});
}

Napi::NapiError Napi::NewLoginSessionKey()
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_LOGIN_SESSION_KEY, [](NapiShared&, CommandDataStruct&) {});
}

// Makes its own checks instead of using checkStandard, because closing needs no host. With a
// worker thread it returns as soon as the command is posted; a new connection is refused until the
// record no longer names the worker.
Napi::NapiError Napi::Close()
{
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    {
        QMutexLocker locker(&m_shared->mutex);
        if (!m_shared->settings.worker)
            return NAPI_NOT_CONNECTED;
        if (m_shared->busy)
            return NAPI_COMMAND_IN_PROGRESS;
    }
    return postCommand(CMD_CLOSE, [](NapiShared&, CommandDataStruct&) {});
}

namespace {

// A URL is good enough to post when Qt reads it strictly. An FTP URL names files as the server
// has them, blanks included, and the FTP client encodes each name itself: there only what even
// tolerant reading refuses is refused.
bool isValidUrl(const QString& text, int connectionType)
{
    return QUrl(text, connectionType == Napi::FTP ? QUrl::TolerantMode : QUrl::StrictMode).isValid();
}

// The remote side of a copy: an SSH copy takes a plain remote path as it stands or an ssh://
// URL (the adapter's rule); every other protocol a strict URL.
bool isValidRemote(Napi::ConnectionTypes type, const QString& remote)
{
    if (type == Napi::SSH) {
        QString path;
        // Only the verdict is used and the decoded path is dropped. The command carries the
        // caller's text unchanged, so a percent-encoded path is not decoded twice.
        return NapiSshAdapter::remotePathOf(remote, path);
    }
    return isValidUrl(remote, type);
}

// What every REST request carries; an empty URL keeps the one of the previous request. The
// response goes to the caller's objects on completion.
void setRestRequest(NapiShared& shared, Napi::CommandDataStruct& c, const QString& url, const QByteArray* body,
                    QByteArray* responseBody)
{
    // The body is taken by value, so the caller may change or free its own object once the request
    // is posted. A null pointer means an empty body.
    c.dataBuffer = body ? *body : QByteArray();
    // Only the pointer is kept: the object has to live until the request completes or
    // DetachCallerResults is called.
    shared.callerResponseBody = responseBody;
    // Removes the blocks that an earlier SendRawData with a list may have left, matching the list
    // mode switched off below.
    c.bufferList.clear();
    if (!url.isEmpty())
        c.url = url;
    c.listMode = false;
}

void setRestRequestExt(NapiShared& shared, Napi::CommandDataStruct& c, const QString& url, const QString& headers,
                       const QByteArray* body, QByteArray* responseBody, QByteArray* responseHeaders)
{
    setRestRequest(shared, c, url, body, responseBody);
    shared.callerResponseHeaders = responseHeaders;
    // Replaced on each request, even by an empty text, whereas an empty URL keeps the previous
    // one.
    c.headerText = headers;
}

} // namespace

Napi::NapiError Napi::GetFile(QString remoteUrl, QString localPath, QByteArray* buffer, QString token,
                              int* responseCode, bool useToken)
{
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    // Comes before the connection check, so a malformed address gives NAPI_INVALID_URL even when
    // nothing is connected.
    if (!isValidRemote(ConnectionTypes(GetCurrentConnectionType()), remoteUrl))
        return NAPI_INVALID_URL;
    // The address is passed along because its host can stand in for a missing host in the
    // settings.
    const NapiError check = checkStandard(remoteUrl);
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_GET_FILE, [&](NapiShared& shared, CommandDataStruct& c) {
        c.remoteUrl = remoteUrl;
        c.localPath = localPath;
        // An empty token keeps the one stored by an earlier download; useToken is set anew each
        // time.
        if (!token.isEmpty())
            c.token = token;
        shared.callerResponseCode = responseCode;
        c.useToken = useToken;
        shared.callerFileBuffer = buffer;
    });
}

Napi::NapiError Napi::PutFile(QString remoteUrl, QString localPath, QByteArray* buffer)
{
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    if (!isValidRemote(ConnectionTypes(GetCurrentConnectionType()), remoteUrl))
        return NAPI_INVALID_URL;
    const NapiError check = checkStandard(remoteUrl);
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_PUT_FILE, [&](NapiShared& shared, CommandDataStruct& c) {
        c.remoteUrl = remoteUrl;
        c.localPath = localPath;
        // The buffer is recorded by pointer, not copied as in SendRawData, so it has to stay alive
        // until the upload completes or DetachCallerResults is called.
        shared.callerFileBuffer = buffer;
    });
}

Napi::NapiError Napi::ListDirectory(QString path, QList<QUrlInfo>* listing, QByteArray* buffer, bool flag)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    // Fetched here and not in the prepare function, because the getter takes the shared mutex that
    // postCommand holds while prepare runs.
    const QString base = GeCurrentHostURL();
    QString scheme;
    {
        QMutexLocker locker(&m_shared->mutex);
        scheme = m_shared->settings.scheme;
    }
    QString listingPath = path;
    if (!path.contains(base) && QUrl(path).scheme() != scheme)
        listingPath = QStringLiteral("%1/%2").arg(base, path);
    return postCommand(CMD_LIST_DIRECTORY, [&](NapiShared& shared, CommandDataStruct& c) {
        c.listingPath = listingPath;
        c.listingFlag = flag;
        shared.callerListing = listing;
        shared.callerFileBuffer = buffer;
    });
}

Napi::NapiError Napi::ReadRawData(QByteArray* out, QString url)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_READ_RAW_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        if (!url.isEmpty())
            c.url = url;
        // Tells the worker which kind of result object was given: one byte array here, a list of
        // them in the overload below.
        c.listMode = false;
        shared.callerData = out;
    });
}

Napi::NapiError Napi::ReadRawData(QList<QByteArray>* out, QString url)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_READ_RAW_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        if (!url.isEmpty())
            c.url = url;
        c.listMode = true;
        shared.callerList = out;
    });
}

Napi::NapiError Napi::SendRawData(QByteArray* data, QString url)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_SEND_RAW_DATA, [&](NapiShared&, CommandDataStruct& c) {
        if (!url.isEmpty())
            c.url = url;
        // A copy, so the caller's data need not outlive this call. The list form is emptied with
        // it, so that only one of the two forms holds data.
        c.dataBuffer = data ? *data : QByteArray();
        c.bufferList.clear();
        c.listMode = false;
    });
}

Napi::NapiError Napi::SendRawData(QList<QByteArray>* data, QString url)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_SEND_RAW_DATA, [&](NapiShared&, CommandDataStruct& c) {
        if (!url.isEmpty())
            c.url = url;
        c.dataBuffer.clear();
        c.bufferList = data ? *data : QList<QByteArray>();
        c.listMode = true;
    });
}

Napi::NapiError Napi::SendRawData(void* record)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_SEND_RAW_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        // Passed on by pointer, unlike the byte data of the other two overloads, so the record has
        // to stay valid until completion or until DetachCallerResults.
        shared.callerRecord = record;
        c.listMode = false;
    });
}

Napi::NapiError Napi::GetRestData(QString url, const QByteArray* body, QByteArray* response)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_GET_REST_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        // GET and POST fill in the same fields, a body included; only the posted command tells
        // them apart.
        setRestRequest(shared, c, url, body, response);
    });
}

Napi::NapiError Napi::PostRestData(QString url, const QByteArray* body, QByteArray* response)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_POST_REST_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        setRestRequest(shared, c, url, body, response);
    });
}

Napi::NapiError Napi::GetRestDataExt(QString url, QString headers, const QByteArray* body, QByteArray* responseBody,
                                     QByteArray* responseHeaders)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_GET_REST_DATA_EXT, [&](NapiShared& shared, CommandDataStruct& c) {
        setRestRequestExt(shared, c, url, headers, body, responseBody, responseHeaders);
    });
}

Napi::NapiError Napi::PostRestDataExt(QString url, QString headers, const QByteArray* body, QByteArray* responseBody,
                                      QByteArray* responseHeaders, int timeoutSeconds, QString method)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_POST_REST_DATA_EXT, [&](NapiShared& shared, CommandDataStruct& c) {
        setRestRequestExt(shared, c, url, headers, body, responseBody, responseHeaders);
        // The shared helper leaves the timeout and the method alone, so this request adds both
        // itself.
        c.timeout = timeoutSeconds;
        c.method = method;
    });
}

Napi::NapiError Napi::DeleteRestData(QString url, QString headers, const QByteArray* body, QByteArray* responseBody,
                                     QByteArray* responseHeaders)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_DELETE_REST_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        setRestRequestExt(shared, c, url, headers, body, responseBody, responseHeaders);
    });
}

Napi::NapiError Napi::GetHead(QString url, void* headers, void* body, QByteArray* buffer)
{
    // The buffer argument has no effect; results go only to the two objects named by headers and
    // body.
    Q_UNUSED(buffer);
    const NapiError check = checkStandard(url);
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_GET_HEAD, [&](NapiShared& shared, CommandDataStruct& c) {
        // Stored even when empty, whereas the REST requests keep the previous URL in that case.
        c.url = url;
        // The void pointers are cast without a check: both must point to a QByteArray or be null.
        shared.callerResponseHeaders = static_cast<QByteArray*>(headers);
        shared.callerResponseBody = static_cast<QByteArray*>(body);
    });
}

Napi::NapiError Napi::ReadDMTFData(RequestType type, QString request, QByteArray* out)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_READ_DMTF_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        c.requestText = request;
        c.requestType = type;
        c.listMode = false;
        shared.callerData = out;
    });
}

Napi::NapiError Napi::readSoapData(int kind, void* record)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_READ_SOAP_DATA, [&](NapiShared& shared, CommandDataStruct& c) {
        c.soapValue = kind;
        shared.callerRecord = record;
        c.listMode = false;
    });
}

Napi::NapiError Napi::ModifyTermSize(int width, int height)
{
    if (m_unusable)
        return NAPI_INTERNAL_ERROR;
    {
        QMutexLocker locker(&m_shared->mutex);
        if (!m_shared->settings.worker)
            return NAPI_NOT_CONNECTED;
        if (m_shared->busy)
            return NAPI_COMMAND_IN_PROGRESS;
        // The size goes into the connection's settings, not into the command, so it stays in place
        // after this command. It is written before the command is posted so that the worker finds
        // the new values.
        m_shared->settings.termWidth = width;
        m_shared->settings.termHeight = height;
    }
    return postCommand(CMD_MODIFY_TERM_SIZE, [](NapiShared&, CommandDataStruct&) {});
}

Napi::NapiError Napi::ExecuteWMICommand(QString command)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_EXECUTE_WMI_COMMAND,
                       [&](NapiShared&, CommandDataStruct& c) { c.requestText = command; });
}

Napi::NapiError Napi::ExecuteWMICommandandWait(QString command, int timeoutSeconds)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_EXECUTE_WMI_COMMAND_AND_WAIT, [&](NapiShared&, CommandDataStruct& c) {
        // The same text field also carries DMTF requests and process ids; the posted command
        // decides how it is read.
        c.requestText = command;
        // A limit handed to the worker. With a worker thread this call itself still returns at
        // once, and the end is awaited through the status calls.
        c.timeout = timeoutSeconds;
    });
}

Napi::NapiError Napi::WMICheckLastProcessStatus()
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_WMI_CHECK_LAST_PROCESS_STATUS, [](NapiShared&, CommandDataStruct&) {});
}

Napi::NapiError Napi::WMICheckProcessStatus(QString processId)
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_WMI_CHECK_PROCESS_STATUS,
                       [&](NapiShared&, CommandDataStruct& c) { c.requestText = processId; });
}

Napi::NapiError Napi::CleanWMIExecuteLogFiles()
{
    const NapiError check = checkStandard();
    if (check != NAPI_NO_ERROR)
        return check;
    return postCommand(CMD_CLEAN_WMI_EXECUTE_LOG_FILES, [](NapiShared&, CommandDataStruct&) {});
}

Napi::NapiError Napi::getManagedHostList(void* record)
{
    // Opens a connection of its own, like the two SOAP requests below: none of them needs a login
    // first, and each is refused with NAPI_ANOTHER_CONNECTION while a worker exists.
    return startSoapConnection(CMD_GET_MANAGED_HOST_LIST, record);
}

Napi::NapiError Napi::rebootHost(void* record)
{
    return startSoapConnection(CMD_REBOOT_HOST, record);
}

Napi::NapiError Napi::getCIMServicesTicket(void* record)
{
    return startSoapConnection(CMD_GET_CIM_SERVICES_TICKET, record);
}

// ---- status ----

Napi::NapiStatusStruct Napi::GetCurrentStatus()
{
    // Taken before the shared mutex and held while events are served, so status calls from several
    // threads take turns and the waiting counter changes under one lock.
    QMutexLocker pump(&m_pumpMutex);
    CWaitingScope waiting(m_waiting);
    if (m_unusable) {
        CEventWait::serveFor(0);
        NapiStatusStruct unusable;
        // Reported as completed, with its own error code, so that a caller polling for the end
        // does not loop forever.
        unusable.completed = true;
        unusable.code = CE_FACADE_UNUSABLE;
        return unusable;
    }
    // Waits up to one slice while the command runs, which keeps a polling loop from spinning. The
    // shared lock is taken only afterwards, since the worker needs it to record completion.
    serveWhileRunning(STATUS_SLICE_MS);
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->status;
}

bool Napi::IsCurrentOperationCompleted()
{
    if (m_unusable)
        return true;
    QMutexLocker pump(&m_pumpMutex);
    CWaitingScope waiting(m_waiting);
    serveWhileRunning(STATUS_SLICE_MS);
    return isCompleted();
}

// A plain query: it serves no events and does not wait, unlike IsCurrentOperationCompleted.
bool Napi::HasCurrentOperationCompleted() const
{
    return m_unusable || isCompleted();
}

// True means that the command has ended, though it may have been cut short; the status code tells
// which. False means that it still ran after the grace time, so the caller's result objects must
// stay alive.
bool Napi::WaitCurrentOperationCompleted(long seconds)
{
    if (m_unusable)
        return true;
    QMutexLocker pump(&m_pumpMutex);
    CWaitingScope waiting(m_waiting);
    const auto completed = [this] { return isCompleted(); };
    // Ends the moment the worker completes (it wakes this thread), not at the next slice.
    if (CEventWait::until(seconds > 0 ? qint64(seconds) * 1000 : 0, completed))
        return true;
    // The request outlived the wait. It is cut short and the timeout reported only once it has
    // really ended, so the caller never frees buffers that a transfer still writes.
    m_shared->abort = true;
    (void)CEventWait::until(CANCEL_GRACE_MS, completed);
    QMutexLocker locker(&m_shared->mutex);
    if (!m_shared->status.completed)
        return false;
    // A command that still succeeded during the grace time keeps its success. Any other code is
    // replaced, because the failure then most likely comes from the abort set above.
    if (m_shared->status.code != CE_SUCCESS)
        m_shared->status.code = CE_TIMED_OUT;
    return true;
}

// Lets a caller free its result objects before the command ends: the pointers are dropped under
// the lock, so a later completion has nowhere to copy to. The command itself is not stopped.
void Napi::DetachCallerResults()
{
    if (m_unusable)
        return;
    QMutexLocker locker(&m_shared->mutex);
    m_shared->clearCallerResults();
}

void Napi::ResetConnectionStatus()
{
    if (m_unusable)
        return;
    QMutexLocker locker(&m_shared->mutex);
    resetStatus(m_shared->status);
}

void Napi::slot_threadFinished()
{
    // The sender is known only while a signal is being delivered, so this slot cannot be called
    // directly to any effect; threadEnded ignores a null thread.
    threadEnded(qobject_cast<QThread*>(sender()));
}

void Napi::slot_threadTerminated()
{
    threadEnded(qobject_cast<QThread*>(sender()));
}

void Napi::threadEnded(QThread* thread)
{
    if (m_unusable || !thread)
        return;
    // Takes the ended thread off the list the destructor waits for. This happens before the check
    // below, so older threads are removed as well.
    m_threads.removeAll(QPointer<QThread>(thread));
    QMutexLocker locker(&m_shared->mutex);
    // Only the thread of the current worker: an older one may end after a new login.
    if (m_shared->settings.thread != thread)
        return;
    m_shared->settings.worker = nullptr;
    m_shared->settings.thread = nullptr;
    // The thread ended although its command was never reported as finished. The record is closed
    // here, since otherwise every wait would run to its limit and later requests would be refused
    // as busy.
    if (!m_shared->status.completed) {
        m_shared->busy = false;
        m_shared->currentCommand = CMD_NONE;
        m_shared->clearCallerResults();
        m_shared->status.completed = true;
    }
}

// ---- settings ----

Napi::NapiError Napi::SetHostAddress(QString host, int port)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.host = host;
        // Port 0 means no change: SetHostAddress("h", 0) replaces the host and keeps the stored
        // port.
        if (port != 0)
            s.port = port;
    });
}

Napi::NapiError Napi::SetProxySettings(ProxyHostData proxy)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        // Each of these four types has a proxy entry of its own. For the others, SFTP for
        // instance, nothing is stored and the call still returns NAPI_NO_ERROR.
        switch (s.connectionType) {
        case SSH: s.sshProxy = proxy; break;
        case FTP: s.ftpProxy = proxy; break;
        case HTTP: s.httpProxy = proxy; break;
        case HTTPS: s.httpsProxy = proxy; break;
        default: break;
        }
    });
}

Napi::NapiError Napi::SetCredentials(QString user, QString password)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.user = user;
        s.password = password;
    });
}

Napi::NapiError Napi::EnableHttpRedirect(bool enable)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.redirect = enable;
    });
}

Napi::NapiError Napi::SetWorkOnCallerThread(bool onCallerThread)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        // Read once, when createWorker builds the worker; it therefore has to be set before the
        // request that opens the connection.
        s.onCallerThread = onCallerThread;
    });
}

Napi::NapiError Napi::SetPostsOnKeptConnection(bool posts)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.postsOnKeptConnection = posts;
    });
}

Napi::NapiError Napi::SetConsole(bool shellMode)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.shellMode = shellMode;
    });
}

Napi::NapiError Napi::SetSSLCertificate(QString certificate1, QString certificate2, QString certificate3)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.certificate1 = certificate1;
        s.certificate2 = certificate2;
        s.certificate3 = certificate3;
    });
}

Napi::NapiError Napi::SetSshHostKeyPolicy(QString pinnedFingerprint, bool trustNewHost)
{
    return changeSettings([&](NapiInternalSettigs& s) {
        s.sshHostKeyFingerprint = pinnedFingerprint;
        s.sshTrustNewHostKey = trustNewHost;
    });
}

Napi::NapiError Napi::SetFtpRequireTls(bool require)
{
    return changeSettings([&](NapiInternalSettigs& s) { s.ftpRequireTls = require; });
}

void Napi::SetSshKeyLogin(bool keyLogin)
{
    // Can be changed while connected, but Login looks at it only when it opens a connection, to
    // choose between the password and the key files.
    writeSetting(&NapiInternalSettigs::sshKeyLogin, keyLogin);
}

void Napi::SetReceiveDataTimeout(unsigned seconds)
{
    writeSetting(&NapiInternalSettigs::receiveTimeout, seconds);
}

void Napi::SetSendDataTimeout(unsigned seconds)
{
    writeSetting(&NapiInternalSettigs::sendTimeout, seconds);
}

void Napi::SetTransferStallTimeout(unsigned seconds)
{
    writeSetting(&NapiInternalSettigs::stallTimeout, seconds);
}

void Napi::SetDownloadLimits(qint64 maxBytes, qint64 reserveBytes)
{
    writeSetting(&NapiInternalSettigs::downloadMaxBytes, maxBytes);
    writeSetting(&NapiInternalSettigs::downloadReserveBytes, reserveBytes);
}

void Napi::SetFreeSpaceProbe(FreeSpaceProbe probe)
{
    writeSetting(&NapiInternalSettigs::freeSpaceProbe, std::move(probe));
}

// Called directly on the worker's thread with the shared mutex held, so it must neither lock again
// nor touch the facade's unguarded members. QCoreApplication::postEvent may be called from any
// thread.
void Napi::slot_commandCompleted(Napi::NapiConnectionErrorCode code)
{
    // The shared records are locked by the worker that calls this.
    m_shared->completeLocked(code);
    // This thread's wait ends now. A command run on this thread has nobody waiting for it.
    if (!m_shared->settings.onCallerThread)
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void Napi::slot_transferInProgress(qint64 done, qint64 total)
{
    // The shared records are locked by the worker that calls this.
    if (m_unusable)
        return;
    // Both values change under one lock, so the copy returned by GetCurrentStatus never pairs a
    // new count with an old total.
    m_shared->status.done = done;
    m_shared->status.total = total;
}

void Napi::slot_timerExpired()
{
    QTimer::singleShot(5, this, &Napi::slot_timerExpired);
}

void Napi::SetReadLimit(qint64 maxBytes)
{
    // Negative values are stored as 0, so -5 and 0 have the same effect.
    writeSetting(&NapiInternalSettigs::readMaxBytes, maxBytes > 0 ? maxBytes : qint64(0));
}

QString Napi::GetCurrentHost() const
{
    return readSetting(&NapiInternalSettigs::host);
}

int Napi::GetCurrentPort() const
{
    return readSetting(&NapiInternalSettigs::port);
}

QString Napi::GetCurrentUser() const
{
    return readSetting(&NapiInternalSettigs::user);
}

int Napi::GetCurrentConnectionType() const
{
    // Has its own guard instead of using readSetting, so that an unusable facade answers with the
    // explicit NO_CONNECTION_TYPE and not with a zero-valued type.
    if (m_unusable)
        return NO_CONNECTION_TYPE;
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->settings.connectionType;
}

unsigned Napi::GetReceiveDataTimeout() const
{
    return readSetting(&NapiInternalSettigs::receiveTimeout);
}

unsigned Napi::GetSendDataTimeout() const
{
    return readSetting(&NapiInternalSettigs::sendTimeout);
}

unsigned Napi::GetTransferStallTimeout() const
{
    return readSetting(&NapiInternalSettigs::stallTimeout);
}

bool Napi::GetHttpRedirectStatus() const
{
    return readSetting(&NapiInternalSettigs::redirect);
}

QByteArray Napi::GetSessionKey() const
{
    return readSetting(&NapiInternalSettigs::sessionKey);
}

Napi::ProxyHostData Napi::GetCurrentProxySettings() const
{
    ProxyHostData result;
    if (m_unusable)
        return result;
    QMutexLocker locker(&m_shared->mutex);
    const NapiInternalSettigs& s = m_shared->settings;
    // Stays null for types without a proxy entry; the caller then gets a default-constructed
    // result, the same as from an unusable facade.
    const ProxyHostData* slot = nullptr;
    switch (s.connectionType) {
    case SSH: slot = &s.sshProxy; break;
    case FTP: slot = &s.ftpProxy; break;
    case HTTP: slot = &s.httpProxy; break;
    case HTTPS: slot = &s.httpsProxy; break;
    default: break;
    }
    if (slot) {
        // Only host and port are handed out; anything else SetProxySettings stored stays in the
        // settings.
        result.host = slot->host;
        result.port = slot->port;
    }
    return result;
}

QString Napi::GeCurrentHostURL() const
{
    if (m_unusable)
        return QString();
    QMutexLocker locker(&m_shared->mutex);
    const NapiInternalSettigs& s = m_shared->settings;
    const QString port = QString::number(s.port);
    switch (s.connectionType) {
    // Host and port go into a single arg call, which replaces both places at once; with two
    // chained calls, a %2 inside the host text would be taken for a placeholder.
    case SSH: return QStringLiteral("ssh://%1:%2").arg(s.host, port);
    case FTP: return QStringLiteral("ftp://%1:%2").arg(s.host, port);
    case SFTP: return QStringLiteral("sftp://%1:%2").arg(s.host, port);
    case NFS: return QStringLiteral("nfs://%1").arg(s.host);
    case HTTP: return QStringLiteral("http://%1:%2").arg(s.host, port);
    case HTTPS: return QStringLiteral("https://%1:%2").arg(s.host, port);
    case SMB: return QStringLiteral("smb://%1").arg(s.host);
    case SOAP_ENCLOSURE: return QStringLiteral("https://%1:%2/dyvtesk").arg(s.host, port);
    case WBEM:
    case SSL:
    case SOAP_VIM25: return QString();
    }
    // Reached for a type the switch does not list, such as NO_CONNECTION_TYPE.
    return QString();
}
