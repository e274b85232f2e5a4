/*
 * Finds the Firefox preferences file of the current user and turns its proxy lines into a
 * ProxyDetails record. ParseScript asks GetMozillaProfilePath for the path, reads the file line by
 * line and hands each line to applyLine, which looks for a known key and lets the Readvalue
 * overload that fits the target field cut the value out. ParseProxyList fills the same record from
 * a list of "protocol=host:port" texts instead, and ReadRegKeyValue looks up one entry in the
 * user's native settings. No state is kept between calls, so each ParseScript call reads the files
 * again.
 */
#include "proxyutils.h"

#include <QFile>
#include <QSettings>

#include "proxysettings.h"

namespace {

// Settings files are read as Latin-1, each line up to its first NUL byte.
QString latin1Line(const QByteArray& raw)
{
    const int nul = raw.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? raw : raw.left(nul));
}

// A key counts only with its enclosing double quotes, so "network.proxy.ftp" does not match
// the line of "network.proxy.ftp_port".
bool holdsKey(const QString& line, const char* key)
{
    return line.contains(QLatin1Char('"') + QLatin1String(key) + QLatin1Char('"'));
}

// The type of the field picks the parsing rule: host fields are QString and take the last quoted
// text, port fields are int and take the last run of digits. A key that turns up again on a later
// line overwrites the earlier value.
void applyLine(ProxyDetails& details, QString& line)
{
    if (holdsKey(line, "network.proxy.autoconfig_url"))
        Utils::Readvalue(details.autoConfigUrl, line);
    else if (holdsKey(line, "network.proxy.type"))
        Utils::Readvalue(details.proxyType, line);

    if (holdsKey(line, "network.proxy.ftp"))
        Utils::Readvalue(details.ftpHost, line);

    if (holdsKey(line, "network.proxy.ftp_port")) {
        Utils::Readvalue(details.ftpPort, line);
    } else if (holdsKey(line, "network.proxy.gopher")) {
        Utils::Readvalue(details.gopherHost, line);
    } else if (holdsKey(line, "network.proxy.gopher_port")) {
        Utils::Readvalue(details.gopherPort, line);
    } else if (holdsKey(line, "network.proxy.http")) {
        Utils::Readvalue(details.httpHost, line);
    } else if (holdsKey(line, "network.proxy.http_port")) {
        Utils::Readvalue(details.httpPort, line);
    } else if (holdsKey(line, "network.proxy.socks")) {
        Utils::Readvalue(details.socksHost, line);
    } else if (holdsKey(line, "network.proxy.socks_port")) {
        Utils::Readvalue(details.socksPort, line);
    } else if (holdsKey(line, "network.proxy.ssl")) {
        Utils::Readvalue(details.sslHost, line);
    } else if (holdsKey(line, "network.proxy.ssl_port")) {
        Utils::Readvalue(details.sslPort, line);
    } else if (holdsKey(line, "network.proxy.type")) {
        // Manual proxies (type 1) replace an auto-config URL read on an earlier line.
        int type = 0;
        Utils::Readvalue(type, line);
        if (type == 1)
            details.autoConfigUrl.clear();
    }
}

} // namespace

namespace Utils {

// Without HOME the result is a relative name, looked up in the working directory. An empty result
// means that profiles.ini could not be opened or that no line in it contains ".default".
QString GetMozillaProfilePath()
{
    if (!qEnvironmentVariableIsSet("HOME"))
        return QStringLiteral("prefs.js");
    // Only the browser's own folder names are fixed in lower case; the home folder is taken
    // as it is.
    const QString base = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.mozilla/firefox/");
    QFile profiles(base + QStringLiteral("profiles.ini"));
    if (!profiles.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    while (!profiles.atEnd()) {
        QString line = latin1Line(profiles.readLine());
        // The first match wins: "Path=ab12.default" gives base + "ab12.default/prefs.js".
        if (!line.contains(QLatin1String(".default")))
            continue;
        line.remove(QStringLiteral("Path="));
        line.remove(QLatin1Char('\n'));
        return base + line + QStringLiteral("/prefs.js");
    }
    return QString();
}

// True means only that the file was read, even if it held no proxy key. Fields without a matching
// line keep what the caller passed in, so a caller who wants nothing left over passes a fresh
// record, as ProxySettings::GetProxyName does.
bool ParseScript(ProxyDetails& details)
{
    const QString path = GetMozillaProfilePath();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (!file.atEnd()) {
        QString line = latin1Line(file.readLine());
        applyLine(details, line);
    }
    return true;
}

void Readvalue(int& value, QString& line)
{
    // Searching from the end skips closing characters such as ");" and keeps digits in the key out
    // of the way: a line ending in ", 8080);" gives 8080.
    int end = line.size();
    while (end > 0 && !line.at(end - 1).isDigit())
        --end;
    int start = end;
    while (start > 0 && line.at(start - 1).isDigit())
        --start;
    // A line without digits leaves an empty range, and a number too large for int fails to
    // convert; both give 0.
    bool ok = false;
    const int number = line.mid(start, end - start).toInt(&ok, 10);
    value = ok ? number : 0;
}

void Readvalue(QString& value, QString& line)
{
    // The value is the last quoted text, since the key is quoted too: in ("network.proxy.http",
    // "proxy1") the last two quotes enclose proxy1. An empty pair of quotes gives an empty value.
    const int last = line.lastIndexOf(QLatin1Char('"'));
    if (last < 0) {
        value = line;
        return;
    }
    const int previous = last > 0 ? line.lastIndexOf(QLatin1Char('"'), last - 1) : -1;
    if (previous < 0) {
        value = line.left(last);
        return;
    }
    value = line.mid(previous + 1, last - previous - 1);
}

// On Windows the organisation and application name a key below Software, and the entry "." is that
// key's default value.
QString ReadRegKeyValue(QString organisation, QString application, QString entry)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, organisation, application);
    if (!settings.contains(entry))
        return QString();
    return settings.value(entry).toString();
}

bool ParseProxyList(QStringList& entries, ProxyDetails& details)
{
    // All entries are checked before any is stored, so a list that is refused leaves the record
    // untouched. An empty list passes and changes nothing.
    for (const QString& entry : qAsConst(entries)) {
        if (!entry.contains(QLatin1Char('=')) || !entry.contains(QLatin1Char(':')))
            return false;
    }
    for (const QString& entry : qAsConst(entries)) {
        // "http=proxy1:8080" splits at index 4 into "http" and "proxy1:8080", then at the colon
        // into host "proxy1" and port 8080. A port that is no number becomes 0.
        const int equals = entry.indexOf(QLatin1Char('='));
        const QString protocol = entry.left(equals).trimmed();
        const QString address = entry.mid(equals + 1);
        const int colon = address.indexOf(QLatin1Char(':'));
        const QString host = address.left(colon).trimmed();
        const int port = address.mid(colon + 1).trimmed().toInt();
        // Names are compared case-sensitively. An unknown protocol is skipped without making the
        // call fail, and the last entry for a protocol wins.
        if (protocol == QLatin1String("ftp")) {
            details.ftpHost = host;
            details.ftpPort = port;
        } else if (protocol == QLatin1String("http")) {
            details.httpHost = host;
            details.httpPort = port;
        } else if (protocol == QLatin1String("https")) {
            details.sslHost = host;
            details.sslPort = port;
        } else if (protocol == QLatin1String("socks")) {
            details.socksHost = host;
            details.socksPort = port;
        } else if (protocol == QLatin1String("gopher")) {
            details.gopherHost = host;
            details.gopherPort = port;
        }
    }
    return true;
}

void ReplaceChar(QChar from, QChar to, QString& text)
{
    text.replace(from, to);
}

} // namespace Utils
