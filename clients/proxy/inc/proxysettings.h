#ifndef KYTESXI_PROXYSETTINGS_H
#define KYTESXI_PROXYSETTINGS_H

#include <QString>

#include "pacfunctions.h"

// Which proxy entry of the browser settings a per-protocol query reads.
enum Protocol {
    PROTOCOL_FTP = 0,
    PROTOCOL_HTTP = 1,
    PROTOCOL_GOPHER = 2,
    PROTOCOL_HTTPS = 3,
    PROTOCOL_SOCKS = 4
};

// The proxy settings of the user's browser, and the PAC script in use.
struct ProxyDetails {
    QString autoConfigUrl;
    int proxyType = 0;
    QString ftpHost;
    int ftpPort = 0;
    QString gopherHost;
    int gopherPort = 0;
    QString httpHost;
    int httpPort = 0;
    QString socksHost;
    int socksPort = 0;
    QString sslHost;
    int sslPort = 0;
    QString pacScript;
};

// Proxy detection of one connection facade: the browser's proxy settings, and the answer of a
// proxy auto-config (PAC) script for a URL. Used synchronously on the facade caller's thread.
//
// A PAC script is outside code. It runs in a fresh script engine per evaluation, sees only the
// PAC functions (as globals bound to a helper object that exposes nothing else), and is cut
// off after evaluationLimitMs.
class ProxySettings : public PacFunctions
{
    Q_OBJECT
public:
    // Upper bound of one PAC evaluation, loading and the FindProxyForURL call together.
    static constexpr int PAC_EVALUATION_LIMIT_MS = 10000;
    // How often a running script lets the thread's events (among them the limit's timer) in.
    static constexpr int PAC_EVENTS_INTERVAL_MS = 10;

    // The clock and resolver are handed to the helper of every evaluation.
    explicit ProxySettings(Clock clock = Clock(), Resolver resolver = Resolver(), QObject* parent = nullptr);
    ~ProxySettings() override;

    void SetPacScript(QString script);
    bool GetProxyAutoConfigData(QString url, QString host, QString& proxyHost, unsigned int& proxyPort);
    bool GetProxySettings(ProxyDetails& details);
    QString GetProxyName(Protocol protocol);
    int GetProxyPort(Protocol protocol);
    QString DetectDefaultBrowser();
    QString PacParser(QString url);
    QString ScriptEngine(QString& script, QString url);
    bool DownloadPacScript(QString url);

    void setEvaluationLimitMs(int ms) { m_evaluationLimitMs = ms; }
    int evaluationLimitMs() const { return m_evaluationLimitMs; }

    // What a script receives for a URL: the URL without an explicit port 80 or 21 (the ports
    // the answers do not depend on), and the URL's host.
    static QString urlForScript(const QString& url);
    static QString hostForScript(const QString& url);

private slots:
    // Left from the time the script came over a request of its own; nothing connects them.
    void slotRequestFinished(int requestId, bool error);
    void slotDataReadProgress(int bytesRead, int totalBytes);
    // Keeps the script's bytes as the last fetched result; nothing connects it either.
    void slotDone(bool error);

private:
    Q_DISABLE_COPY(ProxySettings)

    QString m_pacScript;
    QString m_preparedScript;   // the script of the last evaluation, as it ran
    QByteArray m_fetchedScript; // what slotDone kept
    ProxyDetails m_browserProxy;
    ProxyDetails m_protocolProxy;
    int m_evaluationLimitMs = PAC_EVALUATION_LIMIT_MS;
};

#endif
