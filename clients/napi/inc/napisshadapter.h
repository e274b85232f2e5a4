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

    // The remote file a copy names: an ssh:// URL, whose path is percent-encoded and decoded
    // here exactly once, or a plain remote path, taken as it stands (blanks, quotes, "%" and
    // text outside ASCII included). False for a URL that is not strictly valid and for a path
    // that is empty or holds a control character, which would break the copy protocol's lines.
    static bool remotePathOf(const QString& remote, QString& path);

private:
    SshAPI* mp_client = nullptr; // owned (child)
};

#endif
