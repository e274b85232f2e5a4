#ifndef KYTESXI_NAPIENCLOSUREADAPTER_H
#define KYTESXI_NAPIENCLOSUREADAPTER_H

#include "napiclientadapter.h"
#include "soapteskapi.h"

// The worker's command table for enclosure-manager connections over SoapTeskApi. Created with
// its worker on the facade's thread, used on the worker's thread afterwards, with the client it
// owns. A command works on a copy of the caller's record (its value members); the result areas
// the record points to are the caller's and must outlive the request.
class NapiEnclosureAdapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    NapiEnclosureAdapter(const Napi::NapiInternalSettigs& settings, QObject* parent);
    ~NapiEnclosureAdapter() override;

    QString scheme() const override { return QStringLiteral("soap"); }
    int defaultPort() const override { return SoapTeskApi::DEFAULT_SOAP_PORT; }
    void* takeRecord(void* callerRecord) override;
    void returnRecord(void* callerRecord) override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;

    SoapTeskApi* client() const { return mp_client; }

private:
    SoapTeskApi* mp_client = nullptr; // owned (child)
    teskCommonDataRecord m_record;
    bool m_recordTaken = false;
};

#endif
