#ifndef KYTESXI_NAPIOBJECTTHREAD_H
#define KYTESXI_NAPIOBJECTTHREAD_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <functional>

#include "restreply.h"

class Napi;

// REST worker: performs one HTTPS request per slot call through a connection facade. Lives on a
// thread of its own (its owner moves it there). Each request comes with the reply (CRestReply)
// that its requester waits on, and every request is answered through its own reply, whatever its
// outcome. The appliance interface's requests arrive by queued signals and run on the worker's
// thread. A management-processor adapter calls the request slot directly (its requester waits
// for the answer anyway, and two thread hand-offs per request cost more than the request), so
// that request runs on the requester's thread; its owner closes the kept connections directly
// as well.
// Requests run strictly one after another whatever thread calls: `m_requestMutex` admits one at
// a time. A peer's facade (its kept-alive connection; its commands run on the thread that sends
// them) serves every request to that peer until the owner closes the kept connections (the end
// of a walk), a request on it fails, or it has been idle too long. An appliance's facade also
// carries the POSTs (login) on its kept connection; each request is still exactly one request
// on the wire.
class CNapiObjectThread : public QObject
{
    Q_OBJECT
public:
    // Bounds before time scaling. The total limit of one exchange is also the bound of its
    // wait; a request that outlives it is cut short.
    static constexpr int kLoginBoundSeconds = 60;
    static constexpr int kRequestBoundSeconds = 120;
    // Connection limit of a request whose reply names none: the facade's own default (not time
    // scaled, as a new facade has it).
    static constexpr int kDefaultConnectLimitSeconds = 60;
    // Processors whose facade is kept at once; the least recently used one goes first.
    static constexpr int kMaxKeptConnections = 4;
    // A kept facade idle this long is closed before the next request: real time, as the peer
    // that closes an idle connection counts it (not time-scaled).
    static constexpr int kKeptConnectionIdleMs = 5000;
    // The same for an appliance's facade: well inside the few seconds that web servers commonly
    // keep an idle connection, so that its login POST does not meet a connection the appliance
    // is closing at that moment (such a request fails; it is never sent again).
    static constexpr int kKeptApplianceIdleMs = 2000;

    CNapiObjectThread();
    ~CNapiObjectThread() override;

signals:
    // Declared for the owner's clean-up wiring; the worker lasts as long as the process.
    void finished();

public slots:
    // One request to a management processor: full "https://" URL, method (GET, POST, PUT, PATCH,
    // DELETE in any letter case), session token, body bytes and the reply the adapter awaits.
    // An empty token sends no token header. The reply's connect limit, when it has one, bounds
    // the connection phase; its entity tag, when it has one, makes a PUT or PATCH conditional
    // (If-Match). The outcome's code is RC_OK when a complete HTTP answer arrived; body and
    // header lines are handed over only then.
    void slotExecuteNapiOperation(QString urlPath, QString operation, QString vykSession, QByteArray schemaData,
                                  CRestReplyPtr reply);
    // One request to an appliance at tessuraIP: method GET or POST, full URL, comma-separated
    // request header text, body bytes and the reply the appliance interface awaits. The
    // outcome's connection code is the login's or the request's completion code.
    void slotExecuteTessuraRestOperation(QString tessuraIP, QString operation, QString urlPath, QString header,
                                         QByteArray request, CRestReplyPtr reply);
    // Closes every kept processor connection (its owner's step or probe is over). The owner calls
    // it directly once its requests are answered, so it runs before the owner's next request.
    void slotCloseKeptConnections();

public:
    // Processor facades kept between requests at this moment; readable from any thread.
    int keptConnections() const { return m_keptCount.load(); }

private:
    struct KeptConnection {
        QString host;
        int port = 0;
        bool appliance = false; // an appliance's facade sends POSTs on its kept connection
        Napi* facade = nullptr; // owned
        qint64 lastUseMs = 0;
        qint64 idleBoundMs = 0; // real time
    };

    void runSerially(const std::function<void()>& request);
    // ifMatch: the entity tag a PUT or PATCH is conditional on (its If-Match header); empty for none.
    CRestOutcome executeNapiOperation(const QString& urlPath, const QString& operation, const QString& vykSession,
                                      const QByteArray& body, int connectLimitSeconds, const QByteArray& ifMatch);
    // A logged-in facade for this processor (or appliance): the kept one, or a new one; null
    // (with `code`, a connection completion code) when a new one could not log in.
    Napi* takeConnection(const QString& host, int port, int& code, bool appliance = false);
    // Keeps a facade whose last request completed for the next request to the same peer.
    void keepConnection(const QString& host, int port, Napi* facade, bool appliance = false);
    // Closes kept facades idle past their bound, or all of them.
    void closeKeptConnections(bool idleOnly);
    // Starts closing a facade that serves no more requests.
    void retireConnection(Napi* facade);
    // Frees the facades whose close has completed, or all that are closing.
    void freeClosedConnections(bool all);
    CRestOutcome executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                    const QString& urlPath, const QString& header,
                                                    const QByteArray& request);
    // Hands the outcome to the request's own requester; a requester that stopped waiting gets
    // nothing, and nobody else does.
    static void answer(const CRestReplyPtr& reply, const CRestOutcome& outcome, const QString& what);

    Q_DISABLE_COPY(CNapiObjectThread)

    // Held by every request and close, from whichever thread it runs on; recursive only so that
    // a request that arrives on the thread of one under way waits in m_pending instead of
    // blocking itself.
    QRecursiveMutex m_requestMutex;
    bool m_busy = false;
    QList<std::function<void()>> m_pending; // requests that arrived while one was awaited
    QList<KeptConnection> m_kept;           // least recently used first; under m_requestMutex
    QList<Napi*> m_closing;                 // owned; closing, freed after the current request
    QElapsedTimer m_clock;                  // time base of lastUseMs
    std::atomic<int> m_keptCount{0};
};

#endif
