/*
 * Turns listing bytes into records by splitting each line at blanks and reading the fields by
 * position. A LIST line gives its name as the untouched rest after eight fields; an HTML line
 * gives it from the link target, after one of three date layouts has been recognised. In both
 * parsers the version filter fills in a folder record first, and the fields read later overwrite
 * it. A line that passes the filters but is too short for full reading therefore still gives a
 * record, holding what was known by then.
 */
#include "ftplistingparser.h"

#include <QStringList>

namespace {

// The order is the month number less one, and monthToInt counts on exactly twelve entries.
const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// Text up to the first zero byte, as UTF-8.
QString listingText(const QByteArray& data)
{
    const int end = data.indexOf('\0');
    return QString::fromUtf8(end < 0 ? data : data.left(end));
}

// Runs of blanks and tabs collapse to one separator, so the original spacing is lost; names that
// may contain blanks are cut from the raw line with afterFields instead.
QStringList fieldsOf(const QString& line)
{
    return line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Where the text after the first `count` blank-separated fields of `line` starts.
int afterFields(const QString& line, int count)
{
    // For "a  b   c" and a count of 2 the scan stops at 4, just behind b, and the result 5 leaves
    // "  c". A line with too few fields gives its length, so mid() yields an empty text.
    int at = 0;
    for (int field = 0; field < count; ++field) {
        while (at < line.size() && line.at(at).isSpace())
            ++at;
        while (at < line.size() && !line.at(at).isSpace())
            ++at;
    }
    // One blank separates the last field from what follows; further blanks belong to it.
    return at < line.size() ? at + 1 : at;
}

void setType(QUrlInfo& info, bool dir, bool file, bool link)
{
    info.setDir(dir);
    info.setFile(file);
    info.setSymLink(link);
}

// Owner, group and others from "rwxr-xr-x": a position is set only by its own letter; a
// missing position is not set.
int permissionBits(const QString& field)
{
    // The order follows the letters in the mode field. The field's first character is the entry
    // type, hence the offset of one below: in "-rw-r--r--" i = 0 looks at character 1 and sets
    // ReadOwner, and i = 3 looks at character 4 and sets ReadGroup.
    static const int bits[9] = {QUrlInfo::ReadOwner, QUrlInfo::WriteOwner, QUrlInfo::ExeOwner,
                                QUrlInfo::ReadGroup, QUrlInfo::WriteGroup, QUrlInfo::ExeGroup,
                                QUrlInfo::ReadOther, QUrlInfo::WriteOther, QUrlInfo::ExeOther};
    int result = 0;
    for (int i = 0; i < 9; ++i) {
        if (i + 1 >= field.size())
            break;
        const QChar c = field.at(i + 1);
        const int kind = i % 3;
        // Lower-case s and t stand for a special bit together with execute, so they set it.
        // Upper-case S and T mean the special bit without execute and set nothing.
        const bool set = (kind == 0 && c == QLatin1Char('r')) || (kind == 1 && c == QLatin1Char('w'))
            || (kind == 2 && (c == QLatin1Char('x') || c == QLatin1Char('s') || c == QLatin1Char('t')));
        if (set)
            result |= bits[i];
    }
    return result;
}

// Gives 0 for text that is no number. As a year, month or day that makes the QDate invalid, so a
// bad date needs no check of its own.
int toNumber(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

// The whole name has to match: "MAR" gives 3, "March" gives -1.
int FtpListingParser::monthToInt(const QString& name)
{
    for (int i = 0; i < 12; ++i)
        if (name.compare(QLatin1String(MONTHS[i]), Qt::CaseInsensitive) == 0)
            return i + 1;
    return -1;
}

// Tries each "v" in turn. In "server v12345/" the first one is followed by "er", which is no
// number, so the search goes on and finds "v12345". Only a lower-case "v" counts.
QString FtpListingParser::findVNumber(const QString& line)
{
    int from = 0;
    for (;;) {
        const int v = line.indexOf(QLatin1Char('v'), from);
        if (v < 0)
            return QString();
        int end = v + 1;
        while (end < line.size()) {
            const QChar c = line.at(end);
            // These characters end a folder name in a path, a quoted link target or a column of
            // the listing.
            if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char(' ')
                || c == QLatin1Char('\n'))
                break;
            ++end;
        }
        const QString digits = line.mid(v + 1, end - v - 1);
        bool ok = false;
        digits.toInt(&ok, 10);
        // "v1234" is too short, and "v99999999999" does not fit an int; in both cases the search
        // goes on behind this "v".
        if (digits.size() >= 5 && ok)
            return QLatin1Char('v') + digits.trimmed();
        from = v + 1;
    }
}

QList<QUrlInfo> FtpListingParser::parseFtpList(const QByteArray& data, bool vNumberOnly, const QDateTime& now)
{
    QList<QUrlInfo> result;
    const QStringList lines = listingText(data).split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        // Blank lines and the summary line carry no entry.
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("total "), Qt::CaseInsensitive))
            continue;
        QUrlInfo info;
        // The name and folder type set here last only for lines that the field check below turns
        // away; a full LIST line replaces them with its own values.
        if (vNumberOnly) {
            const QString version = findVNumber(line);
            if (version.isNull())
                continue;
            info.setSize(0);
            setType(info, true, false, false);
            info.setName(version);
        }
        const QStringList fields = fieldsOf(line);
        const QString mode = fields.value(0);
        // Nine fields are the least a full line has: mode, links, owner, group, size, month, day,
        // time or year, name. Shorter lines and other entry types, such as devices, are added with
        // no more than the filter set.
        if (fields.size() < 9 || !(mode.startsWith(QLatin1Char('d')) || mode.startsWith(QLatin1Char('l'))
                                   || mode.startsWith(QLatin1Char('-')))) {
            result.append(info);
            continue;
        }
        const bool link = mode.startsWith(QLatin1Char('l'));
        setType(info, mode.startsWith(QLatin1Char('d')), mode.startsWith(QLatin1Char('-')), link);
        const int bits = permissionBits(mode);
        info.setPermissions(bits);
        // True if anyone at all may read; whether the logged-in user is among them is not worked
        // out. The writable flag below follows the same rule.
        info.setReadable(bits & (QUrlInfo::ReadOwner | QUrlInfo::ReadGroup | QUrlInfo::ReadOther));
        info.setWritable(bits & (QUrlInfo::WriteOwner | QUrlInfo::WriteGroup | QUrlInfo::WriteOther));
        info.setOwner(fields.at(2).trimmed());
        info.setGroup(fields.at(3).trimmed());
        bool sizeOk = false;
        const qint64 size = fields.at(4).toLongLong(&sizeOk, 10);
        info.setSize(sizeOk ? size : 0);

        const int month = monthToInt(fields.at(5));
        bool dayOk = false;
        const int day = fields.at(6).toInt(&dayOk, 10);
        const QString timeOrYear = fields.at(7);
        QDateTime modified;
        // If the month or the day cannot be read the time stays null, but the entry is still kept.
        if (month > 0 && dayOk) {
            if (timeOrYear.contains(QLatin1Char(':'))) {
                const QStringList parts = timeOrYear.split(QLatin1Char(':'));
                bool hourOk = false, minuteOk = false;
                const int hour = parts.value(0).toInt(&hourOk, 10);
                const int minute = parts.value(1).toInt(&minuteOk, 10);
                if (hourOk && minuteOk) {
                    // A clock time means "within the last half year": a date more than a day
                    // ahead of now belongs to the year before.
                    const QTime time(hour, minute);
                    // With now at 10 January 2024, "Dec 24 18:00" first becomes December 2024,
                    // which lies beyond 11 January, so it ends up as 24 December 2023. The day of
                    // slack keeps an entry from a server whose clock runs slightly ahead in the
                    // current year.
                    modified = QDateTime(QDate(now.date().year(), month, day), time, Qt::LocalTime);
                    if (modified.isValid() && modified > now.addDays(1))
                        modified = QDateTime(QDate(now.date().year() - 1, month, day), time, Qt::LocalTime);
                }
            } else {
                bool yearOk = false;
                // Lines that show a year carry no clock time, so midnight stands in for it.
                const int year = timeOrYear.toInt(&yearOk, 10);
                if (yearOk)
                    modified = QDateTime(QDate(year, month, day), QTime(0, 0), Qt::LocalTime);
            }
        }
        info.setLastModified(modified);

        // Taken from the raw line, not from `fields`, so that "a  b.txt" keeps both blanks.
        QString name = line.mid(afterFields(line, 8));
        if (link) {
            // A link is shown as "name -> target"; "current -> v12345" is cut to "current".
            const int arrow = name.indexOf(QLatin1String(" -> "));
            if (arrow >= 0)
                name.truncate(arrow);
        }
        if (!name.isEmpty())
            info.setName(name);
        result.append(info);
    }
    return result;
}

// Reads only the text between the PRE tags and there only the lines with a link. Both tags and
// "HREF" are matched in upper case; without the tags the result is empty.
QList<QUrlInfo> FtpListingParser::parseHtml(const QByteArray& data, const QString& path, bool vNumberOnly)
{
    QList<QUrlInfo> result;
    QString text = listingText(data);
    const int pre = text.indexOf(QLatin1String("<PRE>"));
    if (pre < 0)
        return result;
    // Skips the five characters of the opening tag, so that the closing tag is searched only
    // behind it.
    text = text.mid(pre + 5).trimmed();
    const int end = text.indexOf(QLatin1String("</PRE>"));
    if (end < 0)
        return result;
    const QStringList lines = text.left(end).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!line.contains(QLatin1String("HREF")))
            continue;
        QUrlInfo info;
        if (vNumberOnly) {
            const QString version = findVNumber(line);
            if (version.isNull())
                continue;
            info.setSize(0);
            setType(info, true, false, false);
            info.setName(version);
        }
        const QStringList fields = fieldsOf(line);
        if (fields.size() < 3) {
            result.append(info);
            continue;
        }
        // Stays null if no layout matches, which later gives the entry a null time.
        QDate date;
        int timeIndex;
        // The three layouts are "Mar 04 2024", "04 Mar 2024" and "03/04/2024", each of which means
        // 4 March 2024. timeIndex is the field right after the date, so it is 3 for the spaced
        // forms and 1 for the one with slashes.
        if (monthToInt(fields.at(0)) >= 1) {
            date = QDate(toNumber(fields.at(2)), monthToInt(fields.at(0)), toNumber(fields.at(1)));
            timeIndex = 3;
        } else if (monthToInt(fields.at(1)) >= 1) {
            date = QDate(toNumber(fields.at(2)), monthToInt(fields.at(1)), toNumber(fields.at(0)));
            timeIndex = 3;
        } else if (fields.at(0).count(QLatin1Char('/')) == 2) {
            const QStringList parts = fields.at(0).split(QLatin1Char('/'));
            date = QDate(toNumber(parts.at(2)), toNumber(parts.at(0)), toNumber(parts.at(1)));
            timeIndex = 1;
        } else {
            // No date was recognised, so the first field is taken as the time and the second as
            // the kind or size.
            timeIndex = 0;
        }
        if (timeIndex >= fields.size()) {
            result.append(info);
            continue;
        }
        QString timeField = fields.at(timeIndex);
        const QString upper = timeField.toUpper();
        const bool twelveHour = upper.contains(QLatin1String("AM")) || upper.contains(QLatin1String("PM"));
        const bool pm = upper.contains(QLatin1String("PM"));
        // The marker is attached to the minutes, as in "01:05PM". It has to go before the split,
        // or "05PM" would not read as a number; here the hour 1 becomes 13.
        timeField.remove(QLatin1String("AM"), Qt::CaseInsensitive);
        timeField.remove(QLatin1String("PM"), Qt::CaseInsensitive);
        const QStringList parts = timeField.trimmed().split(QLatin1Char(':'));
        QTime time(0, 0);
        if (parts.size() >= 2) {
            int hour = toNumber(parts.at(0));
            // 12 AM is midnight, 12 PM noon; other PM hours move on by twelve.
            if (twelveHour)
                hour = (hour % 12) + (pm ? 12 : 0);
            // An hour outside the day is set to 0, as QTime would reject it.
            if (hour > 23)
                hour = 0;
            time = QTime(hour, toNumber(parts.at(1)));
        }
        // A time without a valid date is dropped instead of being tied to some other day.
        info.setLastModified(date.isValid() ? QDateTime(date, time, Qt::LocalTime) : QDateTime());

        if (timeIndex + 1 >= fields.size()) {
            result.append(info);
            continue;
        }
        // The field after the time is either a word for the kind or the size of a plain file. It
        // also overrides the folder type that the version filter set.
        const QString kind = fields.at(timeIndex + 1).toUpper();
        if (kind == QLatin1String("DIRECTORY")) {
            info.setSize(0);
            setType(info, true, false, false);
        } else if (kind == QLatin1String("LINK")) {
            info.setSize(0);
            setType(info, false, false, true);
        } else {
            QString digits = fields.at(timeIndex + 1);
            // Removes grouping marks: "1,234,567" and "1.234.567" both give 1234567. Text that is
            // no number counts as size 0.
            digits.remove(QLatin1Char(','));
            digits.remove(QLatin1Char('.'));
            bool ok = false;
            const qint64 size = digits.toLongLong(&ok, 10);
            info.setSize(ok ? size : 0);
            setType(info, false, true, false);
        }
        // From HREF="/pub/a.txt" the part behind "=" is split at the quotes and its second piece
        // is /pub/a.txt. With the path "/pub/" removed, a.txt remains; a folder such as /pub/dir/
        // also loses its last slash and becomes dir. If the link has no quotes, the name set
        // before stays.
        const QStringList link = line.mid(line.indexOf(QLatin1String("HREF"))).split(QLatin1Char('='));
        if (link.size() >= 2) {
            const QStringList pieces = link.at(1).split(QLatin1Char('"'));
            if (pieces.size() >= 2) {
                QString name = pieces.at(1);
                if (!path.isEmpty())
                    name.remove(path);
                name.remove(QLatin1Char('/'));
                info.setName(name.trimmed());
            }
        }
        result.append(info);
    }
    return result;
}
