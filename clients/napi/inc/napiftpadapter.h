#ifndef KYTESXI_NAPIFTPADAPTER_H
#define KYTESXI_NAPIFTPADAPTER_H

#include "napiclientadapter.h"

class FtpApi;

// The worker's command table for FTP connections over FtpApi. Lives on the worker's thread with
// the client it owns.
class NapiFtpAdapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    explicit NapiFtpAdapter(QObject* parent);

    QString scheme() const override { return QStringLiteral("ftp"); }
    int defaultPort() const override;
    void configure(const Napi::NapiInternalSettigs& settings) override;
    void setAbortFlag(const std::atomic<bool>* flag) override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;

    FtpApi* client() const { return mp_client; }

private:
    FtpApi* mp_client = nullptr; // owned (child)
};

#endif
