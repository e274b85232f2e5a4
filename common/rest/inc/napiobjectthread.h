#ifndef KYTESXI_NAPIOBJECTTHREAD_H
#define KYTESXI_NAPIOBJECTTHREAD_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

#include "restreply.h"

// REST worker: performs one HTTPS request per slot call through a connection facade of its
// own, built and freed for that request. Lives on a thread of its own (its owner moves it there);
// the requests of management-processor adapters and of the appliance interface arrive by queued
// signals, each with the reply (CRestReply) that its requester waits on, and every request is
// answered through its own reply, whatever its outcome. Requests run strictly one after another,
// also when one arrives while another is being awaited.
class CNapiObjectThread : public QObject
{
    Q_OBJECT
public:
    // Bounds before time scaling. The total limit of one exchange is also the bound of its
    // wait; a request that outlives it is cut short.
    static constexpr int kLoginBoundSeconds = 60;
    static constexpr int kRequestBoundSeconds = 120;

    CNapiObjectThread();
    ~CNapiObjectThread() override;

signals:
    // Declared for the owner's clean-up wiring; the worker lasts as long as the process.
    void finished();

public slots:
    // One request to a management processor: full "https://" URL, method (GET, POST, PUT, PATCH,
    // DELETE in any letter case), session token, body bytes and the reply the adapter awaits.
    // An empty token sends no token header. The reply's connect limit, when it has one, bounds
    // the connection phase. The outcome's code is RC_OK when a complete HTTP answer arrived;
    // body and header lines are handed over only then.
    void slotExecuteNapiOperation(QString urlPath, QString operation, QString vykSession, QByteArray schemaData,
                                  CRestReplyPtr reply);
    // One request to an appliance at tessuraIP: method GET or POST, full URL, comma-separated
    // request header text, body bytes and the reply the appliance interface awaits. The
    // outcome's connection code is the login's or the request's completion code.
    void slotExecuteTessuraRestOperation(QString tessuraIP, QString operation, QString urlPath, QString header,
                                         QByteArray request, CRestReplyPtr reply);

private:
    void runSerially(const std::function<void()>& request);
    static CRestOutcome executeNapiOperation(const QString& urlPath, const QString& operation,
                                             const QString& vykSession, const QByteArray& body,
                                             int connectLimitSeconds);
    static CRestOutcome executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                    const QString& urlPath, const QString& header,
                                                    const QByteArray& request);
    // Hands the outcome to the request's own requester; a requester that stopped waiting gets
    // nothing, and nobody else does.
    static void answer(const CRestReplyPtr& reply, const CRestOutcome& outcome, const QString& what);

    Q_DISABLE_COPY(CNapiObjectThread)

    bool m_busy = false;
    QList<std::function<void()>> m_pending; // requests that arrived while one was awaited
};

#endif
