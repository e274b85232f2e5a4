#ifndef KYTESXI_NAPISSHADAPTER_H
#define KYTESXI_NAPISSHADAPTER_H

#include "napiclientadapter.h"

class SshAPI;

// The worker's command table for SSH connections over SshAPI. Lives on the worker's thread with
// the client it owns.
class NapiSshAdapter : public NapiClientAdapter
{
    Q_OBJECT
public:
    explicit NapiSshAdapter(QObject* parent);

    QString scheme() const override { return QStringLiteral("ssh"); }
    int defaultPort() const override;
    void setAbortFlag(const std::atomic<bool>* flag) override;
    ConnectionError run(Napi::NapiCommands command, NapiThread& worker) override;
    void close() override;

    SshAPI* client() const { return mp_client; }

private:
    SshAPI* mp_client = nullptr; // owned (child)
};

#endif
