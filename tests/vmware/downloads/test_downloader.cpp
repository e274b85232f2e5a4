// The download worker's proxy: the one it is given reaches its network client, and a proxy
// auto-config script is fetched as bounded text from a verified server, never more. A file the
// coordinator cut short before it started is the stop's when the service stops.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>

#include "common/logcapture.h"
#include "downloader.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "scopedenv.h"
#include "servicestop.h"

namespace {

const QByteArray kScript = "function FindProxyForURL(url, host) { return \"PROXY 10.9.9.9:3128\"; }\n";

// Limits for the tests: a stall ends a transfer after a few seconds.
CDownloadBounds testBounds()
{
    CDownloadBounds bounds;
    bounds.stallSeconds = 5;
    bounds.connectSeconds = 10;
    bounds.transferMs = 60000;
    bounds.overallMs = 60000;
    bounds.cancelGraceMs = 15000;
    return bounds;
}

CDownloader* newWorker(const QString& serverUrl)
{
    return new CDownloader(QUrl(serverUrl), QStringLiteral("thread0"), Napi::HTTP, testBounds(),
                           QSharedPointer<std::atomic<bool>>(new std::atomic<bool>(false)));
}

QString failureLine(int code)
{
    return QString::fromLatin1(CDownloader::PAC_FETCH_FAILED_TEXT).arg(code);
}

} // namespace

TEST(DownloaderProxyTest, APacScriptComesBackAsTextOnlyWhenFetchedWholeFromATrustedServer)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server.listen());
    server.answer("GET", QStringLiteral("/proxy.pac"),
                  CFakeHttpResponse::text(200, kScript, "application/x-ns-proxy-autoconfig"));
    server.answer("GET", QStringLiteral("/big.pac"), CFakeHttpResponse::stream(2 * CDownloader::PAC_SCRIPT_MAX_BYTES));
    // The same without an announced length: the bound cuts it while it arrives.
    CFakeHttpResponse chunked = CFakeHttpResponse::stream(2 * CDownloader::PAC_SCRIPT_MAX_BYTES);
    chunked.chunked = true;
    server.answer("GET", QStringLiteral("/big-chunked.pac"), chunked);
    CFakeHttpServer secure(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(secure.setTls(tls));
    ASSERT_TRUE(secure.listen());
    secure.answer("GET", QStringLiteral("/proxy.pac"), CFakeHttpResponse::text(200, kScript));
    // A port nothing listens on any more.
    quint16 closedPort = 0;
    {
        CFakeHttpServer gone;
        ASSERT_TRUE(gone.listen());
        closedPort = gone.port();
    }
    QString withCredentials = server.url(QStringLiteral("/missing.pac"));
    withCredentials.replace(QStringLiteral("http://"), QStringLiteral("http://admin:s3cr%40t@"));

    const struct {
        const char* what;
        QString url;
        QString caFile;
        QByteArray script; // null: nothing comes back
        int code;          // the error the failure line names
    } cases[] = {
        {"script served", server.url(QStringLiteral("/proxy.pac")), tls.caCertificate, kScript, 0},
        {"script served over verified TLS", secure.url(QStringLiteral("/proxy.pac")), tls.caCertificate, kScript, 0},
        {"TLS server from a CA nobody trusts", secure.url(QStringLiteral("/proxy.pac")), tls.otherCaCertificate,
         QByteArray(), 60},
        {"no such script", server.url(QStringLiteral("/missing.pac")), tls.caCertificate, QByteArray(), 22},
        {"answer past the size bound", server.url(QStringLiteral("/big.pac")), tls.caCertificate, QByteArray(),
         CE_FILE_TOO_LARGE},
        {"answer of unannounced length past the size bound", server.url(QStringLiteral("/big-chunked.pac")),
         tls.caCertificate, QByteArray(), CE_FILE_TOO_LARGE},
        {"refused port", QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(closedPort), tls.caCertificate,
         QByteArray(), 7},
        {"credentials in the location", withCredentials, tls.caCertificate, QByteArray(), 22},
        {"location of another scheme", QStringLiteral("ftp://127.0.0.1/proxy.pac"), tls.caCertificate, QByteArray(),
         Napi::NAPI_INVALID_URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        CScopedEnv caFile("KYTESXI_CA_FILE", c.caFile.toLocal8Bit());
        QScopedPointer<CDownloader> worker(newWorker(server.url()));

        const QString script = worker->getProxyPacScript(c.url);

        EXPECT_EQ(script.toUtf8(), c.script);
        const QString text = log.text();
        if (c.script.isNull())
            EXPECT_TRUE(text.contains(failureLine(c.code))) << text.toStdString();
        else
            EXPECT_FALSE(text.contains(QStringLiteral("Failed to download proxy pac file"))) << text.toStdString();
        for (const char* secret : {"s3cr", "admin"})
            EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
        // The script went through a folder of its own, which is gone.
        EXPECT_TRUE(QDir(log.dir()).entryList({QStringLiteral("proxypac-*")}, QDir::Dirs).isEmpty());
    }
    // The oversized answer was cut short, not taken whole.
    EXPECT_EQ(server.requestCount(QStringLiteral("/big.pac")), 1);
}

// The proxy a worker is given is the one its network client fetches through: the request goes
// to the proxy, naming the server's whole URL.
TEST(DownloaderProxyTest, TheStoredProxyCarriesTheWorkersTransfers)
{
    CFakeHttpServer proxy(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(proxy.listen());
    proxy.setFallback([](const CFakeHttpRequest& r) { return CFakeHttpResponse::text(200, "via proxy " + r.target); });
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QString server = QStringLiteral("http://127.0.0.2:8081/");
    const QString file = server + QStringLiteral("x64/jyr_bin_x64");

    QScopedPointer<CDownloader> worker(newWorker(server));
    Napi::ProxyHostData settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = proxy.port();
    worker->setProxySettings(settings);
    EXPECT_EQ(worker->proxySettings().host, settings.host);
    EXPECT_EQ(worker->proxySettings().port, settings.port);

    int reports = 0;
    bool fetched = false;
    QObject::connect(worker.data(), &CDownloader::downloadFinished, worker.data(),
                     [&](QString, bool ok, QString, QString, int) {
                         ++reports;
                         fetched = ok;
                     });
    const QString destination = target.filePath(QStringLiteral("jyr_bin_x64"));
    worker->executeDownload(QStringLiteral("thread0"), file, destination);

    ASSERT_EQ(reports, 1);
    EXPECT_TRUE(fetched);
    ASSERT_EQ(proxy.requestCount(), 1);
    EXPECT_EQ(proxy.lastRequest().target, file.toUtf8());
    QFile result(destination);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), "via proxy " + file.toUtf8());
}

// An assignment that reaches a worker after its coordinator cut the download short is not
// fetched. When the service's stop is why, the file is the stop's to leave: reported with the
// stop's code and logged as a warning that says so, never as a failure. Otherwise (the owner's
// stop, a bound) it is a failure of the download.
TEST(DownloaderStopTest, AFileCutShortBeforeItStartedIsTheStopsOnlyWhenTheServiceStops)
{
    const struct {
        const char* what;
        bool serviceStops;
        int code;
        const char* logged;    // in the log
        const char* notLogged; // nowhere in the log
    } cases[] = {
        {"the service's stop", true, CE_CUT_BY_STOP, "was cut by the service's stop", "failed"},
        {"the owner's stop", false, CE_TIMED_OUT, "failed with error", "service's stop"},
    };
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server.listen());
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        auto abort = QSharedPointer<std::atomic<bool>>(new std::atomic<bool>(true));
        CDownloader worker(QUrl(server.url(QStringLiteral("/"))), QStringLiteral("thread0"), Napi::HTTP, testBounds(),
                           abort);
        if (c.serviceStops)
            CServiceStop::begin();
        int reports = 0;
        int code = 0;
        bool fetched = true;
        QObject::connect(&worker, &CDownloader::downloadFinished, &worker,
                         [&](QString, bool ok, QString, QString, int errorCode) {
                             ++reports;
                             fetched = ok;
                             code = errorCode;
                         });
        worker.executeDownload(QStringLiteral("thread0"), server.url(QStringLiteral("/x64/jyr_bin_x64")),
                               target.filePath(QStringLiteral("jyr_bin_x64")));
        CServiceStop::resetForTest();

        EXPECT_EQ(reports, 1);
        EXPECT_FALSE(fetched);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(server.requestCount(), 0);
        const QString text = log.text();
        EXPECT_TRUE(text.contains(QLatin1String(c.logged))) << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String(c.notLogged))) << text.toStdString();
    }
}
