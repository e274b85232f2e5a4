// The vim25 client's connect: each SOAP call opens a connection of its own, and the runtime's
// look-up of the name, connect and TLS handshake wait inside the runtime, out of reach of the
// hooks that see the cancel flag while a call sends or waits for its answer.
#include "soapvmwareapi.h"

#include "hostlookup.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

// The shared Fault module first: the binding only declares the Fault types it refers to.
#include "envH.h"
#include "dyvvim25ServiceVimBindingProxy.h"

#define VIM_DEBUG(text) SoapVMwareApi::writeDebugLog((text), QStringLiteral(__FILE__), QString::number(__LINE__))

int SoapVMwareApi::openHook(struct soap* context, const char* endpoint, const char* host, int port)
{
    SoapVMwareApi* self = static_cast<SoapVMwareApi*>(context->user);
    self->m_callEndLogged = false;
    self->m_callDeadline = QDeadlineTimer(self->m_callTimeLimitMs);
    if (self->callMustEnd()) {
        // Reported like a receive timeout: end of input without a system error.
        context->errnum = 0;
        context->error = SOAP_EOF;
        return SOAP_INVALID_SOCKET;
    }
    const int socket = self->openByAddress(context, endpoint, host, port);
    // A connect the cancel cut is no failure of vCenter's: it is told as a cancelled wait is,
    // not as a refused connection or a broken handshake. One that got through all the same is
    // ended by the send's look at the flag.
    if (!soap_valid_socket(socket) && self->callCut()) {
        (void)self->callMustEnd();
        context->errnum = 0;
        context->error = SOAP_EOF;
    }
    return socket;
}

int SoapVMwareApi::openByAddress(struct soap* context, const char* endpoint, const char* host, int port)
{
    const QString name = QString::fromLatin1(host ? host : "");
    if (name.isEmpty() || HostLookup::isNumeric(name))
        return openWatched(context, endpoint, host, port);
    // The runtime would look the name up inside its connect, where nothing reaches it; here the
    // look-up runs on a thread of its own that the cancel walks away from. The runtime is then
    // handed each address in turn; the TLS context keeps the name for SNI and the certificate
    // check, the request's Host line keeps it as the endpoint gave it.
    qint64 boundMs = m_callDeadline.isForever() ? qint64(INT_MAX) : m_callDeadline.remainingTime();
    if (context->connect_timeout > 0)
        boundMs = qMin(boundMs, qint64(context->connect_timeout) * 1000);
    const HostLookup::Answer answer = m_lookup.resolve(
        name, int(qBound<qint64>(0, boundMs, INT_MAX)), [this] { return callCut() || m_callDeadline.hasExpired(); });
    switch (answer.outcome) {
    case HostLookup::RESOLVED:
        break;
    case HostLookup::CUT:
    case HostLookup::TIMED_OUT:
        if (callMustEnd()) {
            // As openHook reports a call that had to end before its connect.
            context->errnum = 0;
            context->error = SOAP_EOF;
            return SOAP_INVALID_SOCKET;
        }
        // As the runtime reports a connect that passed its limit, nothing reached vCenter; but
        // with a fault of its own, so that the resolver's silence is not told as vCenter's.
        VIM_DEBUG(QStringLiteral("The name %1 was not looked up within %2 ms").arg(name).arg(boundMs));
        soap_set_receiver_error(context, FAULT_LOOKUP_TIMED_OUT, "name look-up timed out in tcp_connect()",
                                SOAP_TCP_ERROR);
        context->errnum = 0;
        return SOAP_INVALID_SOCKET;
    case HostLookup::NOT_FOUND:
    case HostLookup::FAILED:
        VIM_DEBUG(QStringLiteral("The name %1 does not resolve: %2").arg(name, answer.failure));
        soap_set_receiver_error(context, soap_strdup(context, answer.failure.toUtf8().constData()),
                                "getaddrinfo failed in tcp_connect()", SOAP_TCP_ERROR);
        context->errnum = 0;
        return SOAP_INVALID_SOCKET;
    }
    int socket = SOAP_INVALID_SOCKET;
    for (const QString& address : answer.addresses) {
        const QByteArray numeric = address.toLatin1();
        socket = openWatched(context, endpoint, numeric.constData(), port);
        if (soap_valid_socket(socket)) {
            // An earlier address's failure is no longer the call's.
            context->error = SOAP_OK;
            context->errnum = 0;
            break;
        }
        if (callCut() || m_callDeadline.hasExpired())
            break;
    }
    return socket;
}

int SoapVMwareApi::openWatched(struct soap* context, const char* endpoint, const char* host, int port)
{
    // The farewell logout sets the caller's flag aside and has a short limit of its own; the
    // service's stop cuts it all the same, as it cuts any call.
    bool opened = false;
    std::condition_variable openEnded;
    const auto watch = [this, context, &opened, &openEnded] {
        std::unique_lock<std::mutex> lock(m_socketMutex);
        while (!opened) {
            if (callCut()) {
                // The runtime writes the socket it opens on its own thread; read as a whole
                // value here. Under the lock it cannot be closed meanwhile, so this descriptor is
                // still the connection's. A connect or a handshake waiting on it ends at once;
                // the next address of the host, if the runtime tries one, is cut the same way.
                const int socket = __atomic_load_n(&context->socket, __ATOMIC_RELAXED);
                if (soap_valid_socket(socket))
                    (void)::shutdown(socket, SHUT_RDWR);
            }
            openEnded.wait_for(lock, std::chrono::milliseconds(CANCEL_POLL_MS));
        }
    };
    std::thread watcher;
    try {
        watcher = std::thread(watch);
    } catch (const std::system_error&) {
        // No thread to be had: the connect runs as before, ended by its own limit.
        VIM_DEBUG(QStringLiteral("Connect to %1 runs without its cancel watcher: no thread could be started").arg(m_host));
        return mp_defaultOpen(context, endpoint, host, port);
    }
    const int socket = mp_defaultOpen(context, endpoint, host, port);
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        opened = true;
    }
    openEnded.notify_one();
    watcher.join();
    return socket;
}

int SoapVMwareApi::closeSocketHook(struct soap* context, int socket)
{
    SoapVMwareApi* self = static_cast<SoapVMwareApi*>(context->user);
    std::lock_guard<std::mutex> lock(self->m_socketMutex);
    const int closed = self->mp_defaultCloseSocket(context, socket);
    // The runtime forgets the closed socket only after this returns: until then the watcher
    // must not take the number, which another file may get at once.
    if (context->socket == socket)
        __atomic_store_n(&context->socket, SOAP_INVALID_SOCKET, __ATOMIC_RELAXED);
    return closed;
}
