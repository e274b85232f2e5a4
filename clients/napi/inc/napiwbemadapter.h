#ifndef KYTESXI_NAPIWBEMADAPTER_H
#define KYTESXI_NAPIWBEMADAPTER_H

#include "napiclientadapter.h"

class WBEMApi;

// The worker's command table for WBEM (CIM-XML) connections over WBEMApi. Lives on the worker's
// thread with the client it owns.
class NapiWbemAdapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    explicit NapiWbemAdapter(QObject* parent);

    QString scheme() const override { return QStringLiteral("wbem"); }
    int defaultPort() const override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;
    void close() override;

    WBEMApi* client() const { return mp_client; }

private:
    WBEMApi* mp_client = nullptr; // owned (child)
};

#endif
