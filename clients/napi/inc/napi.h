#ifndef KYTESXI_NAPI_H
#define KYTESXI_NAPI_H

#include <QObject>
#include <QString>

// Connection facade of the network client library: one object per remote endpoint and
// protocol, used by the thread that created it. This is the part that connection owners rely
// on to dispose of it (close, wait for completion, delete); the requests and the worker thread
// join it with the network library. Close and GetCurrentStatus are virtual so that the worker
// and tests can stand in for a live connection.
class Napi : public QObject
{
    Q_OBJECT
public:
    // Immediate result of every facade call.
    enum NapiError {
        NAPI_ACCEPTED = 0,
        NAPI_WORKER_EXISTS = 1,
        NAPI_NO_WORKER = 2,
        NAPI_WORKER_NOT_CREATED = 3,
        NAPI_UNUSABLE = 4,
        NAPI_NO_HOST = 5,
        NAPI_INVALID_URL = 6,
        NAPI_UNUSED_ERROR = 7,
        NAPI_BUSY = 8,
        NAPI_SETTING_AFTER_LOGIN = 9
    };

    // Completion code of a request: libcurl's numbers below 1000, the library's own from 1000.
    enum NapiConnectionErrorCode { NAPI_CONNECTION_OK = 0, NAPI_CONNECTION_NOT_ESTABLISHED = 1006 };

    // The status record callers poll until completed is set.
    struct NapiStatusStruct
    {
        bool completed = true;
        NapiConnectionErrorCode code = NAPI_CONNECTION_NOT_ESTABLISHED;
        QString remoteText;
        QString localText;
        int transferState = 2;
        qint64 done = 0;
        qint64 total = 0;
    };

    explicit Napi(QObject* parent = nullptr);
    ~Napi() override;

    // Asks the worker to close the connection and end; returns at once.
    virtual NapiError Close();
    // A copy of the status record.
    virtual NapiStatusStruct GetCurrentStatus();

private:
    Q_DISABLE_COPY(Napi)

    NapiStatusStruct m_status;
};

#endif
