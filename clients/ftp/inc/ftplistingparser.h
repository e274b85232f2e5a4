#ifndef KYTESXI_FTPLISTINGPARSER_H
#define KYTESXI_FTPLISTINGPARSER_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include "qurlinfo.h"

// The two forms a remote directory listing arrives in, turned into QUrlInfo records: the lines
// of an FTP LIST answer, and the HTML page an HTTP proxy makes of an FTP directory. Pure
// functions, callable from any thread.
//
// With the v-number filter only lines that carry a version folder name ("v" followed by at least
// five characters that read as a number) give records.
class FtpListingParser
{
public:
    // 1 to 12 for a three-letter English month name in any letter case, else -1.
    static int monthToInt(const QString& name);

    // LIST lines. `now` decides the year of entries shown with a clock time: the current one,
    // or the one before when that would put the entry more than a day ahead.
    static QList<QUrlInfo> parseFtpList(const QByteArray& data, bool vNumberOnly, const QDateTime& now);

    // The proxy's page; `path` is the listed URL's decoded path with its trailing "/".
    static QList<QUrlInfo> parseHtml(const QByteArray& data, const QString& path, bool vNumberOnly);

    // The first version folder name in `line` ("v" and what follows it), or a null text.
    static QString findVNumber(const QString& line);

private:
    FtpListingParser() = delete;
};

#endif
