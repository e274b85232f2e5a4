#ifndef KYTESXI_FAKEBASELINESERVER_H
#define KYTESXI_FAKEBASELINESERVER_H

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "fakehttpserver.h"

// The HTTP server that holds one baseline: the bundle file and the update engine's files below
// its folder, served on a thread of their own (several transfers at once), with faults per
// file and counts of requests and of connections open at once.
class CFakeBaselineServer
{
public:
    enum Fault {
        NoFault,
        NotFound,  // 404
        Truncate,  // the full length announced, half of it sent, then the connection closed
        Stall,     // half of it sent, then nothing more on an open connection
        Slow       // the answer starts only after the slow delay
    };

    // The bundle file's name, beside the engine's files.
    static const char* const BUNDLE_FILE;

    explicit CFakeBaselineServer(const QString& folder = QStringLiteral("/baselines/b1"));
    ~CFakeBaselineServer();

    // Over TLS with the test CA's server certificate (tests/fakes/faketls.h) when `tls` is set.
    [[nodiscard]] bool start(bool tls = false);
    CFakeHttpServer& http() { return m_http; }

    // "http(s)://127.0.0.1:<port><folder>/"
    QString baseUrl() const;
    QString bundleUrl() const;
    QString urlOf(const QString& relativePath) const;
    QStringList urlsOf(const QStringList& relativePaths) const;

    // Serves `content` under the folder; the latest content of a path wins.
    void addFile(const QString& relativePath, const QByteArray& content);
    // Every file of the engine's download list (each with content that names it) and the
    // bundle file.
    void addEngineFiles();
    // The engine's download list: common files, 64-bit files with the signed hash list, REST tool.
    static QStringList engineDownloadList();
    QByteArray contentOf(const QString& relativePath) const;

    void setFault(const QString& relativePath, Fault fault);
    void setSlowDelayMs(int ms);

    int requestCount(const QString& relativePath) const;
    int peakConnections() const { return m_http.peakConnections(); }

private:
    struct Shared {
        QMutex mutex;
        QHash<QString, QByteArray> files;
        QHash<QString, Fault> faults;
        int slowDelayMs = 2000;
    };

    CFakeBaselineServer(const CFakeBaselineServer&) = delete;
    CFakeBaselineServer& operator=(const CFakeBaselineServer&) = delete;

    QString m_folder;
    QSharedPointer<Shared> m_shared;
    CFakeHttpServer m_http{CFakeHttpServer::OwnThread};
};

#endif
