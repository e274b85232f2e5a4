#ifndef KYTESXI_PROXYUTILS_H
#define KYTESXI_PROXYUTILS_H

#include <QChar>
#include <QString>
#include <QStringList>

struct ProxyDetails;

// Locating and reading the browser's proxy settings ("prefs.js" of the default browser
// profile under the home folder). Callable from any thread; nothing is cached.
namespace Utils {

// "prefs.js" of the default profile; "prefs.js" (working folder) when HOME is unset; empty
// when "profiles.ini" cannot be read or names no default profile.
QString GetMozillaProfilePath();
// Reads the browser settings into the record; fields whose keys do not occur keep their
// values. False, with the record untouched, when the settings file cannot be opened.
bool ParseScript(ProxyDetails& details);
// The last run of decimal digits of a settings line; 0 when there is none or it overflows.
void Readvalue(int& value, QString& line);
// The text between the last two double quotes of a settings line.
void Readvalue(QString& value, QString& line);
// One entry of a settings store of the platform's native format; empty when absent.
QString ReadRegKeyValue(QString organisation, QString application, QString entry);
// Entries "protocol=host:port" (ftp, http, https, socks, gopher); false, changing nothing,
// when any entry lacks the "=" or the ":".
bool ParseProxyList(QStringList& entries, ProxyDetails& details);
void ReplaceChar(QChar from, QChar to, QString& text);

} // namespace Utils

#endif
