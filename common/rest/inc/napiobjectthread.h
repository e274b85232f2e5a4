#ifndef KYTESXI_NAPIOBJECTTHREAD_H
#define KYTESXI_NAPIOBJECTTHREAD_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

#include "napi.h"

// REST worker: performs one HTTPS request per slot call through a connection facade of its
// own, built and freed for that request. Lives on a thread of its own (its owner moves it there);
// the requests of management-processor adapters and of the appliance interface arrive by queued
// signals and are answered through completion hooks. Requests run strictly one after another,
// also when one arrives while another is being awaited.
class CNapiObjectThread : public QObject
{
    Q_OBJECT
public:
    // Bounds before time scaling. The total limit of one exchange is also the bound of its
    // wait; a request that outlives it is cut short.
    static constexpr int kLoginBoundSeconds = 60;
    static constexpr int kRequestBoundSeconds = 120;

    // Receiver of the appliance requests' outcome: completion code, response body, response
    // header lines. Set once by the appliance interface before its first request.
    typedef void (*TessuraCompletionHook)(Napi::NapiConnectionErrorCode, QByteArray, QByteArray);
    static void setTessuraCompletionHook(TessuraCompletionHook hook);

    CNapiObjectThread();
    ~CNapiObjectThread() override;

signals:
    // Declared for the owner's clean-up wiring; the worker lasts as long as the process.
    void finished();

public slots:
    // One request to a management processor: full "https://" URL, method (GET, POST, PUT, PATCH,
    // DELETE in any letter case), session token, body bytes and the number under which the
    // adapter awaits the answer (CRISAdapter::updateExecuteNapiOperationCompleted).
    void slotExecuteNapiOperation(QString urlPath, QString operation, QString vykSession, QByteArray body,
                                  quint64 requestId);
    // One request to an appliance at tessuraIP: method GET or POST, full URL, comma-separated
    // request header text and body bytes; answered through the Tessura completion hook.
    void slotExecuteTessuraRestOperation(QString tessuraIP, QString operation, QString urlPath, QString header,
                                         QByteArray request);

private:
    void runSerially(const std::function<void()>& request);
    void executeNapiOperation(const QString& urlPath, const QString& operation, const QString& vykSession,
                              const QByteArray& body, quint64 requestId);
    void executeTessuraRestOperation(const QString& tessuraIP, const QString& operation, const QString& urlPath,
                                     const QString& header, const QByteArray& request);

    Q_DISABLE_COPY(CNapiObjectThread)

    bool m_busy = false;
    QList<std::function<void()>> m_pending; // requests that arrived while one was awaited
};

#endif
