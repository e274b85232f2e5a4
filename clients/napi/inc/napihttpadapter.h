#ifndef KYTESXI_NAPIHTTPADAPTER_H
#define KYTESXI_NAPIHTTPADAPTER_H

#include "napiclientadapter.h"

class HttpApi;

// The worker's command table for HTTP and HTTPS connections over HttpApi. Lives on the worker's
// thread with the client it owns.
class NapiHttpAdapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    // Total limit of the GET and DELETE REST commands, in seconds before time scaling.
    static constexpr int REST_TOTAL_TIMEOUT = 120;

    NapiHttpAdapter(bool https, QObject* parent);

    QString scheme() const override;
    int defaultPort() const override;
    void configure(const Napi::NapiInternalSettigs& settings) override;
    void setAbortFlag(const std::atomic<bool>* flag) override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;
    long lastHttpStatus() const override;

    HttpApi* client() const { return mp_client; }

private:
    bool m_https = false;
    HttpApi* mp_client = nullptr; // owned (child)
};

#endif
