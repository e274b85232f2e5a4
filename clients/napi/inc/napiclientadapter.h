#ifndef KYTESXI_NAPICLIENTADAPTER_H
#define KYTESXI_NAPICLIENTADAPTER_H

#include <QObject>
#include <QString>

#include <atomic>

#include "napi.h"

class NapiThread;

// The worker's view of the protocol client of one connection type: which client method each
// command calls with which settings. Created with its worker on the facade's thread, used only
// on the worker's thread afterwards. A new protocol client joins by an adapter of its own and
// one line in create().
class NapiClientAdapter : public QObject
{
    Q_OBJECT
public:
    // The adapter of `type`, or null for a type without client. `settings` are the facade's as
    // they stand before the worker fills in the default port.
    static NapiClientAdapter* create(Napi::ConnectionTypes type, const Napi::NapiInternalSettigs& settings,
                                     QObject* parent);

    explicit NapiClientAdapter(QObject* parent) : QObject(parent) {}

    // Scheme text and default port that the worker writes into the settings.
    virtual QString scheme() const = 0;
    virtual int defaultPort() const = 0;
    // Set-up once scheme and port are known.
    virtual void configure(const Napi::NapiInternalSettigs& settings) { Q_UNUSED(settings); }
    // Flag that cuts a running transfer short; owned by the facade's shared records.
    virtual void setAbortFlag(const std::atomic<bool>* flag) { Q_UNUSED(flag); }

    // A command on a caller's record works on a copy of the adapter's own, so that a facade
    // deleted while the command runs leaves nothing written into freed memory. takeRecord
    // copies the caller's record when the command starts and answers where the client writes
    // (null: the adapter takes no records); returnRecord hands the results over when it
    // completes, or, with null (the caller is gone, or none was taken), frees what the copy
    // alone owns. Both run on the worker's thread under the shared lock.
    virtual void* takeRecord(void* callerRecord) { Q_UNUSED(callerRecord); return nullptr; }
    virtual void returnRecord(void* callerRecord) { Q_UNUSED(callerRecord); }

    // Runs one command (never CMD_CLOSE) with the parameters in worker.run(); the result becomes
    // the completion code.
    virtual ConnectionError run(Napi::NapiCommands command, NapiThread& worker) = 0;
    // CMD_CLOSE: release the session before the worker ends.
    virtual void close() {}
    // Whether the worker ends after `command` completed with `code`.
    virtual bool endsWorker(Napi::NapiCommands command, ConnectionError code) const;
    // Final HTTP status of the last exchange, for the status record; 0 when not HTTP.
    virtual long lastHttpStatus() const { return 0; }

signals:
    void progress(qint64 done, qint64 total);
};

#endif
