#ifndef KYTESXI_NAPIVIM25ADAPTER_H
#define KYTESXI_NAPIVIM25ADAPTER_H

#include "napiclientadapter.h"
#include "soapvmwareapi.h"

// The worker's command table for vim25 connections over SoapVMwareApi. Created with its worker
// on the facade's thread, used on the worker's thread afterwards, together with the client it
// owns.
class NapiVim25Adapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    // The client gets the host and the port as the facade holds them, before the worker fills
    // in the default port.
    NapiVim25Adapter(const Napi::NapiInternalSettigs& settings, QObject* parent);
    ~NapiVim25Adapter() override;

    QString scheme() const override;
    int defaultPort() const override;
    // The flag reaches the client, which checks it before every SOAP call and while it waits
    // for vCenter's answer.
    void setAbortFlag(const std::atomic<bool>* flag) override;
    // The client works on m_record, a copy of the caller's, which goes back to the caller on
    // completion; the host entries are values, so a caller that is gone leaves nothing to free.
    void* takeRecord(void* callerRecord) override;
    void returnRecord(void* callerRecord) override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;
    void close() override;
    // A failed login or vim25 request ends the worker; the client has ended its session already.
    bool endsWorker(Napi::NapiCommands command, ConnectionError code) const override;

    SoapVMwareApi* client() const { return mp_client; }

private:
    SoapVMwareApi* mp_client = nullptr; // owned (child)
    vmwCommonDataRecord m_record;       // the running command's copy of the caller's record
    bool m_recordTaken = false;
};

#endif
