/*
 * Extracts data from an HTML page with text search and patterns rather than a parser. One path
 * returns the text between a tag pair; the other takes the links of a directory index, decodes
 * them and keeps those naming a direct entry. Both read the device from its current position to
 * its end, so a second call needs a rewind to see the same page.
 */
#include "htmlreader.h"

#include <QIODevice>
#include <QRegularExpression>
#include <QUrl>

namespace {

QString decodeEntities(QString text)
{
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    // The ampersand goes last: "&amp;lt;" must become the text "&lt;", not "<".
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

// The entry a link names, or empty when it names none of this directory's entries.
QString entryOf(const QString& href)
{
    if (href.isEmpty() || href.startsWith(QLatin1Char('?')) || href.startsWith(QLatin1Char('#'))
        || href.startsWith(QLatin1Char('/')) || href.contains(QLatin1Char(':')))
        return QString();
    // The query is cut before decoding, so "a%3Fb?x=1" yields "a?b".
    QString name = QUrl::fromPercentEncoding(href.section(QLatin1Char('?'), 0, 0).toUtf8());
    if (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    const bool directory = name.endsWith(QLatin1Char('/'));
    if (directory)
        name.chop(1);
    // Checked after decoding, so that "..%2Fx", now "../x", is refused too.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')))
        return QString();
    return directory ? name + QLatin1Char('/') : name;
}

} // namespace

QString HtmlReader::readHtmlPage()
{
    if (!mp_device)
        return QString();
    return QString::fromLatin1(mp_device->readAll());
}

QString HtmlReader::readTag(const QString& tag)
{
    const QString page = readHtmlPage();
    // Matches only a tag without attributes, in either letter case.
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

bool HtmlReader::readListing(QStringList* names)
{
    // The lazy group ends at the first closing tag, and the dot must match newlines because a
    // listing spans lines.
    static const QRegularExpression pre(QStringLiteral("<pre\\b[^>]*>(.*?)</pre\\s*>"),
                                        QRegularExpression::CaseInsensitiveOption
                                            | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression table(QStringLiteral("<table\\b[^>]*>(.*?)</table\\s*>"),
                                          QRegularExpression::CaseInsensitiveOption
                                              | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression anchor(
        QStringLiteral("<a\\s[^>]*?\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
        QRegularExpression::CaseInsensitiveOption);
    const QString page = readHtmlPage();
    QRegularExpressionMatch block = pre.match(page);
    if (!block.hasMatch())
        block = table.match(page);
    // False means no index block was found and leaves the caller's list untouched; an index
    // without entries gives true and an empty list.
    if (!block.hasMatch())
        return false;
    QStringList found;
    QRegularExpressionMatchIterator links = anchor.globalMatch(block.captured(1));
    while (links.hasNext()) {
        const QRegularExpressionMatch link = links.next();
        QString href;
        // Only one of the three groups, one per quoting style, can hold the link.
        for (int i = 1; i <= 3 && href.isEmpty(); ++i)
            href = link.captured(i);
        const QString entry = entryOf(decodeEntities(href.trimmed()));
        // Fancy indexes link each entry twice (icon and name).
        if (!entry.isEmpty() && !found.contains(entry))
            found.append(entry);
    }
    if (names)
        *names = found;
    return true;
}
