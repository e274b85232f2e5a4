#ifndef KYTESXI_NAPISSLADAPTER_H
#define KYTESXI_NAPISSLADAPTER_H

#include "napiclientadapter.h"

class SslAPI;

// The worker's command table for raw TLS connections over SslAPI. Lives on the worker's thread
// with the client it owns.
class NapiSslAdapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_PORT = 443;

    explicit NapiSslAdapter(QObject* parent);

    QString scheme() const override { return QStringLiteral("ssl"); }
    int defaultPort() const override { return DEFAULT_PORT; }
    void setAbortFlag(const std::atomic<bool>* flag) override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;
    void close() override;

    SslAPI* client() const { return mp_client; }

private:
    SslAPI* mp_client = nullptr; // owned (child)
};

#endif
