// The facade's forwarding to proxy detection and to the local firewall. None of it touches the
// connection or its worker; everything runs synchronously on the caller's thread.
#include "napi.h"

#include <QUrl>

#include "linuxfirewall.h"
#include "napilog.h"
#include "proxysettings.h"

namespace {

// Picks the proxy entry for a connection type out of the detected settings. HTTPS and SFTP share
// the SSL entry, and a type without a case yields a default ProxyHostData, the same result callers
// give when detection fails.
Napi::ProxyHostData browserEntry(const ProxyDetails& details, int type)
{
    Napi::ProxyHostData result;
    switch (type) {
    case Napi::FTP:
        result.host = details.ftpHost;
        result.port = details.ftpPort;
        break;
    case Napi::HTTP:
        result.host = details.httpHost;
        result.port = details.httpPort;
        break;
    case Napi::HTTPS:
    case Napi::SFTP:
        result.host = details.sslHost;
        result.port = details.sslPort;
        break;
    default:
        break;
    }
    return result;
}

// Ports and protocols arrive as plain integers; only real ones reach the filter programs.
bool firewallArguments(int port, Napi::ProtocolType protocol, unsigned short& filterPort,
                       LinuxFirewall::NET_PROTOCOL& filterProtocol)
{
    // The range is checked before the cast to unsigned short, which would otherwise turn 65537
    // into port 1. On refusal the output arguments keep their values, so callers must not use them
    // after false.
    if (port < 1 || port > 65535 || (protocol != Napi::TCP && protocol != Napi::UDP)) {
        NAPI_LOG_ERROR(QStringLiteral("Firewall: port %1 with protocol %2 refused").arg(port).arg(int(protocol)));
        return false;
    }
    filterPort = static_cast<unsigned short>(port);
    filterProtocol = protocol == Napi::UDP ? LinuxFirewall::NET_UDP : LinuxFirewall::NET_TCP;
    return true;
}

} // namespace

// ---- proxy detection ----

ProxySettings* Napi::proxySettings()
{
    // Created on first use and kept for later calls. The nothrow form yields null when memory runs
    // out, which is why each caller tests the pointer before using it.
    if (!mp_proxySettings)
        mp_proxySettings = new (std::nothrow) ProxySettings();
    return mp_proxySettings;
}

Napi::ProxyHostData Napi::DetectSystemProxyData(ConnectionTypes type)
{
    if (m_unusable)
        return ProxyHostData();
    ProxyDetails details;
    ProxySettings* settings = proxySettings();
    // A failed read returns the same default data as an unusable facade, so the caller cannot tell
    // the two apart.
    if (!settings || !settings->GetProxySettings(details))
        return ProxyHostData();
    return browserEntry(details, type);
}

// Detects the proxy for the current connection. With a script, the script decides by way of the
// current host URL; without one, the overload above looks up the browser entry for the connection
// type. NFS and SMB connections get an empty result in both cases.
Napi::ProxyHostData Napi::DetectSystemProxyData(QString script, QString host)
{
    if (m_unusable)
        return ProxyHostData();
    const int type = GetCurrentConnectionType();
    if (type == NFS || type == SMB || type == 7 || type == 8)
        return ProxyHostData();
    if (script.isEmpty())
        return DetectSystemProxyData(static_cast<ConnectionTypes>(type));
    ProxyHostData result;
    ProxySettings* settings = proxySettings();
    if (!settings)
        return result;
    // The script has to be set first, because GetProxyAutoConfigData is given only the URL and the
    // host.
    settings->SetPacScript(script);
    QString proxyHost;
    unsigned int proxyPort = 0;
    // Host and port are taken over only on success; after a failure the result keeps its default
    // values.
    if (settings->GetProxyAutoConfigData(GeCurrentHostURL(), host, proxyHost, proxyPort)) {
        result.host = proxyHost;
        result.port = int(proxyPort);
    }
    return result;
}

// Evaluates the script for a given URL, whatever the current connection is. Unlike the overload
// above, an empty script does not fall back to the browser entries but returns default data.
Napi::ProxyHostData Napi::DetectSystemProxyData(QUrl url, QString script, QString host)
{
    ProxyHostData result;
    if (m_unusable || url.isEmpty() || !url.isValid() || script.isEmpty())
        return result;
    ProxySettings* settings = proxySettings();
    if (!settings)
        return result;
    settings->SetPacScript(script);
    QString proxyHost;
    unsigned int proxyPort = 0;
    if (settings->GetProxyAutoConfigData(url.toString(), host, proxyHost, proxyPort)) {
        result.host = proxyHost;
        result.port = int(proxyPort);
    }
    return result;
}

// Returns the browser's proxy entry only if the browser is configured with the same script URL. If
// the URLs differ or the settings cannot be read, the host is the marker
// UNMATCHED_SCRIPT_URL_PROXY_HOST, so callers have to check for it before using the host as a
// name.
Napi::ProxyHostData Napi::DetectSystemProxyDataWithScriptURL(QString scriptUrl, ConnectionTypes type)
{
    ProxyHostData result;
    if (m_unusable)
        return result;
    // One trailing slash is dropped before the comparison, which ignores case: "Proxy.pac/"
    // matches a configured "proxy.pac".
    if (scriptUrl.endsWith(QLatin1Char('/')))
        scriptUrl.chop(1);
    ProxySettings browser;
    ProxyDetails details;
    if (!browser.GetProxySettings(details) || details.autoConfigUrl.compare(scriptUrl, Qt::CaseInsensitive) != 0) {
        result.host = QLatin1String(UNMATCHED_SCRIPT_URL_PROXY_HOST);
        return result;
    }
    // From here on the script URL matched. A type without a case therefore returns default data
    // and not the marker.
    switch (type) {
    case HTTP:
        result.host = details.httpHost;
        result.port = details.httpPort;
        break;
    case SSL:
        result.host = details.sslHost;
        result.port = details.sslPort;
        break;
    case FTP:
        result.host = details.ftpHost;
        result.port = details.ftpPort;
        break;
    default:
        break;
    }
    return result;
}

// An empty string can mean an unusable facade, settings that could not be read, or a browser
// without a script URL.
QString Napi::GetProxyAutoConfigScriptUrl()
{
    if (m_unusable)
        return QString();
    ProxyDetails details;
    ProxySettings* settings = proxySettings();
    if (!settings || !settings->GetProxySettings(details))
        return QString();
    return details.autoConfigUrl;
}

// ---- firewall ----

bool Napi::IsFirewallEnabled()
{
    if (m_unusable || !mp_firewall)
        return false;
    return mp_firewall->isOn();
}

// A port counts as enabled only when it is open for both IPv4 and IPv6; with just one of them open
// the answer is false. The arguments are checked last, so a bad port is logged only when there is
// a firewall object to ask.
bool Napi::IsFirewallPortEnabled(int port, ProtocolType protocol)
{
    unsigned short filterPort = 0;
    LinuxFirewall::NET_PROTOCOL filterProtocol = LinuxFirewall::NET_TCP;
    if (m_unusable || !mp_firewall || !firewallArguments(port, protocol, filterPort, filterProtocol))
        return false;
    return mp_firewall->isPortEnabled(filterPort, filterProtocol, LinuxFirewall::IPV4)
        && mp_firewall->isPortEnabled(filterPort, filterProtocol, LinuxFirewall::IPV6);
}

bool Napi::EnableFirewallPort(int port, ProtocolType protocol, QString unused)
{
    Q_UNUSED(unused);
    unsigned short filterPort = 0;
    LinuxFirewall::NET_PROTOCOL filterProtocol = LinuxFirewall::NET_TCP;
    if (m_unusable || !mp_firewall || !firewallArguments(port, protocol, filterPort, filterProtocol))
        return false;
    // Each address family is opened on its own: an open IPv4 port says nothing about IPv6.
    const bool ipv4Open = mp_firewall->isPortEnabled(filterPort, filterProtocol, LinuxFirewall::IPV4);
    // Only a closed family gets a new rule, so repeating the call for a port that is already open
    // adds nothing.
    if (!ipv4Open)
        mp_firewall->addPort(filterPort, filterProtocol, LinuxFirewall::IPV4);
    const bool ipv6Open = mp_firewall->isPortEnabled(filterPort, filterProtocol, LinuxFirewall::IPV6);
    if (!ipv6Open)
        mp_firewall->addPort(filterPort, filterProtocol, LinuxFirewall::IPV6);
    return ipv4Open || ipv6Open;
}

// Closes the port for each address family in which it is open. The result describes the state
// before the call: true if at least one family was open, false if both were closed or the
// arguments were refused.
bool Napi::DisableFirewallPort(int port, ProtocolType protocol)
{
    unsigned short filterPort = 0;
    LinuxFirewall::NET_PROTOCOL filterProtocol = LinuxFirewall::NET_TCP;
    if (m_unusable || !mp_firewall || !firewallArguments(port, protocol, filterPort, filterProtocol))
        return false;
    const bool ipv4Open = mp_firewall->isPortEnabled(filterPort, filterProtocol, LinuxFirewall::IPV4);
    if (ipv4Open)
        mp_firewall->removePort(filterPort, filterProtocol, LinuxFirewall::IPV4);
    // Only a rule that is there is deleted: deleting a missing one is an error of the filter.
    const bool ipv6Open = mp_firewall->isPortEnabled(filterPort, filterProtocol, LinuxFirewall::IPV6);
    if (ipv6Open)
        mp_firewall->removePort(filterPort, filterProtocol, LinuxFirewall::IPV6);
    return ipv4Open || ipv6Open;
}
