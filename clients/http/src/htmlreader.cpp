#include "htmlreader.h"

#include <QIODevice>

QString HtmlReader::readHtmlPage()
{
    if (!mp_device)
        return QString();
    return QString::fromLatin1(mp_device->readAll());
}

QString HtmlReader::readTag(const QString& tag)
{
    const QString page = readHtmlPage();
    const QString open = QLatin1Char('<') + tag + QLatin1Char('>');
    const QString close = QStringLiteral("</") + tag + QLatin1Char('>');
    const int start = page.indexOf(open, 0, Qt::CaseInsensitive);
    const int end = page.indexOf(close, 0, Qt::CaseInsensitive);
    if (start < 0 || end < 0)
        return QString();
    const int textStart = start + open.size();
    if (end < textStart)
        return QString();
    return page.mid(textStart, end - textStart);
}
