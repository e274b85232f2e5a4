#ifndef KYTESXI_FTPREMOTEPATH_H
#define KYTESXI_FTPREMOTEPATH_H

#include <QByteArray>
#include <QList>
#include <QString>

class QUrl;

// The remote file or folder that an FTP URL names, with its names as the server has them: the
// bytes of each path segment once percent-decoded, non-ASCII text as UTF-8. libcurl gets the URL
// with every segment percent-encoded exactly once from those bytes, so it sends each name to the
// server as it stands (blanks, leading blanks, "?", "#", ";" and non-ASCII included). A value
// type without threads.
class FtpRemotePath
{
public:
    // Reads `url` (already parsed); a "?" or "#" part belongs to the last name, as an FTP URL has
    // no query. Invalid when a name holds a byte that an FTP command line cannot carry (carriage
    // return, line feed, NUL) or a "/" of its own; error() then says which.
    static FtpRemotePath fromUrl(const QUrl& url);

    bool isValid() const { return m_valid; }
    QString error() const { return m_error; }

    // The last name (empty for a URL that ends with "/") and the folders before it.
    const QByteArray& name() const { return m_name; }
    // The URL for libcurl, as is or with another last name in the same folder.
    QByteArray url() const { return urlWithName(m_name); }
    QByteArray urlWithName(const QByteArray& name) const;
    // `name` in the URL's folder as a command argument read from the login folder.
    QByteArray pathFromLogin(const QByteArray& name) const;

private:
    bool m_valid = false;
    QString m_error;
    QByteArray m_origin;           // "ftp://host:port", encoded
    QList<QByteArray> m_folders;   // raw names
    QByteArray m_name;             // raw name
};

#endif
