#include "ftpremotepath.h"

#include <QUrl>

FtpRemotePath FtpRemotePath::fromUrl(const QUrl& url)
{
    FtpRemotePath path;
    path.m_origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                        .toString(QUrl::FullyEncoded)
                        .toLatin1();
    // The encoded form keeps an encoded "/" apart from the separators.
    QString encoded = url.path(QUrl::FullyEncoded);
    if (url.hasQuery())
        encoded += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    if (url.hasFragment())
        encoded += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
    // libcurl reads the path after the one "/" that ends the host part.
    if (encoded.startsWith(QLatin1Char('/')))
        encoded.remove(0, 1);
    QList<QByteArray> names;
    if (!encoded.isEmpty()) {
        for (const QString& segment : encoded.split(QLatin1Char('/')))
            names.append(QByteArray::fromPercentEncoding(segment.toLatin1()));
    }
    for (const QByteArray& name : names) {
        // A line end or NUL would end the command early or start another one; a "/" would
        // name a different path than the one asked for.
        const char* what = name.contains('\r') ? "a carriage return"
            : name.contains('\n')              ? "a line feed"
            : name.contains('\0')              ? "a NUL byte"
            : name.contains('/')                ? "a \"/\" of its own"
                                                : nullptr;
        if (what) {
            path.m_error = QStringLiteral("the remote name \"%1\" holds %2, which an FTP command cannot carry")
                               .arg(QString::fromLatin1(name.toPercentEncoding(" ")), QLatin1String(what));
            return path;
        }
    }
    if (!names.isEmpty())
        path.m_name = names.takeLast();
    path.m_folders = names;
    path.m_valid = true;
    return path;
}

QByteArray FtpRemotePath::urlWithName(const QByteArray& name) const
{
    QByteArray url = m_origin;
    url += '/';
    for (const QByteArray& folder : m_folders)
        url += folder.toPercentEncoding() + '/';
    url += name.toPercentEncoding();
    return url;
}

QByteArray FtpRemotePath::pathFromLogin(const QByteArray& name) const
{
    QByteArray path;
    for (const QByteArray& folder : m_folders)
        path += folder + '/';
    return path + name;
}
