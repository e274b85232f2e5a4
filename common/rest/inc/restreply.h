#ifndef KYTESXI_RESTREPLY_H
#define KYTESXI_RESTREPLY_H

#include <QByteArray>
#include <QMetaType>
#include <QMutex>
#include <QSharedPointer>
#include <QWaitCondition>

#include "connectionerror.h"
#include "retcode.h"

// What the REST worker found for one request.
struct CRestOutcome {
    RetCode code = RC_FAILURE;                    // RC_OK only when a complete HTTP answer arrived
    ConnectionError connectionCode = CE_INTERNAL_ERROR; // the connection's completion code
    long httpStatus = 0;                          // final HTTP status; 0 for none
    QByteArray body;                              // response body
    QByteArray headers;                           // response header lines, status lines included
};

// The answer of one request to the REST worker. The requester creates it, hands it to the worker
// together with the request and waits on it; the worker fills it once. Every request has a reply
// of its own, so an answer reaches only the requester that asked for it, whichever thread asked
// and however many ask at once; an answer that comes after its requester gave up is dropped
// with the reply. Shared by the requester's thread and the worker's thread; every member is
// guarded by m_mutex.
class CRestReply
{
public:
    // A new reply with a request number of its own, unique in the process. connectLimitSeconds
    // bounds the connection phase of its request (TCP and TLS, before time scaling); 0 leaves the
    // client's own limit. ifMatch: the entity tag a write is conditional on (sent as its
    // If-Match header); empty for an unconditional request. Both set once here, read by the worker.
    static QSharedPointer<CRestReply> create(int connectLimitSeconds = 0, const QByteArray& ifMatch = QByteArray());
    // Registers the shared pointer for queued signals; called by the service's one registration
    // function.
    static void registerMetaType();

    // Number of the request in the logs of requester and worker.
    quint64 id() const { return m_id; }
    // The requester's bound on connecting, in seconds before time scaling; 0 for none of its own.
    int connectLimitSeconds() const { return m_connectLimitSeconds; }
    // The entity tag the request's write is conditional on; empty for none.
    QByteArray ifMatch() const { return m_ifMatch; }

    // Worker side: hands the outcome over and wakes the requester. False when nobody takes it
    // any more (the requester's bound passed, or an outcome was handed over already): the
    // outcome is dropped.
    [[nodiscard]] bool complete(const CRestOutcome& outcome);
    // How a requester's wait that brought no outcome ended, for its log: a wait the stop of its
    // thread cut short is no sign of a slow or lost worker.
    struct WaitEnd {
        bool cutByStop = false; // the requester's thread was asked to stop
        qint64 waitedMs = 0;    // how long the requester waited
    };
    // Requester side: waits for the outcome at most boundMs (0 or less: does not wait). False
    // when it did not arrive in time, or the requester's thread is being stopped; the reply is
    // then given up and a later outcome dropped. `end`, when given, says which of the two.
    [[nodiscard]] bool await(int boundMs, CRestOutcome& outcome, WaitEnd* end = nullptr);

private:
    CRestReply(quint64 id, int connectLimitSeconds, const QByteArray& ifMatch);
    Q_DISABLE_COPY(CRestReply)

    const quint64 m_id;
    const int m_connectLimitSeconds; // fixed at creation, so it needs no lock
    const QByteArray m_ifMatch;      // the same
    QMutex m_mutex;
    QWaitCondition m_completedCondition;
    bool m_completed = false; // the worker handed its outcome over
    bool m_abandoned = false; // the requester stopped waiting
    CRestOutcome m_outcome;
};

typedef QSharedPointer<CRestReply> CRestReplyPtr;
Q_DECLARE_METATYPE(CRestReplyPtr)

#endif
