// Directory listings in both forms they arrive in: FTP LIST lines and a proxy's HTML page.
#include <gtest/gtest.h>

#include "ftplistingparser.h"

namespace {

// The parser gets this fixed clock instead of the real one, because a LIST line with a clock time
// names no year. At this moment "Mar 10 12:00" means 2026. It is local time, as are the expected
// dates built without a time spec.
const QDateTime kNow(QDate(2026, 6, 15), QTime(10, 0), Qt::LocalTime);

constexpr int RW_R__R__ = QUrlInfo::ReadOwner | QUrlInfo::WriteOwner | QUrlInfo::ReadGroup | QUrlInfo::ReadOther;
constexpr int RWXR_XR_X = RW_R__R__ | QUrlInfo::ExeOwner | QUrlInfo::ExeGroup | QUrlInfo::ExeOther;

enum Kind { None, Dir, File, Link };

// The checks run in order, so an entry that reports itself as both a folder and a link comes back
// as Dir. None means that no kind is set at all.
Kind kindOf(const QUrlInfo& info)
{
    if (info.isDir())
        return Dir;
    if (info.isFile())
        return File;
    return info.isSymLink() ? Link : None;
}

TEST(FtpListingParserTest, ListLinesGiveTheirEntries)
{
    struct Case {
        const char* line;
        // Each row has its own clock, since the year given to a line without one depends on it.
        QDateTime now;
        QString name;
        Kind kind;
        int permissions;
        qint64 size;
        // A default QDateTime stands for a date that cannot be read; the entry is still expected
        // with its name, kind and size.
        QDateTime modified;
    };
    // The rows cover blanks inside a name, a trailing carriage return that must not reach the
    // name, and a link whose name ends before " -> ". A year in place of the clock gives midnight.
    // "JUN 15 09:00" is an hour before kNow, so it stays in 2026.
    const Case cases[] = {
        {"drwxr-xr-x   2 owner group     4096 Mar 10 12:00 pub dir", kNow, "pub dir", Dir, RWXR_XR_X, 4096,
         QDateTime(QDate(2026, 3, 10), QTime(12, 0))},
        {"-rw-r--r-- 1 a b 1234 Jan 02 2019 old.bin\r", kNow, "old.bin", File, RW_R__R__, 1234,
         QDateTime(QDate(2019, 1, 2), QTime(0, 0))},
        // A clock time more than a day ahead belongs to last year (a December entry in January).
        {"-rw-r--r-- 1 a b 10 Dec 31 23:59 notes.txt", QDateTime(QDate(2026, 1, 5), QTime(8, 0)), "notes.txt", File,
         RW_R__R__, 10, QDateTime(QDate(2025, 12, 31), QTime(23, 59))},
        {"-rw-r--r-- 1 a b 10 JUN 15 09:00 today.txt", kNow, "today.txt", File, RW_R__R__, 10,
         QDateTime(QDate(2026, 6, 15), QTime(9, 0))},
        {"lrwxrwxrwx 1 a b 7 Feb 1 2020 current -> releases/7", kNow, "current", Link, RWXR_XR_X | QUrlInfo::WriteGroup | QUrlInfo::WriteOther, 7,
         QDateTime(QDate(2020, 2, 1), QTime(0, 0))},
        // Permission positions that are missing are not set.
        {"d 2 a b 0 Feb 1 2020 bare", kNow, "bare", Dir, 0, 0, QDateTime(QDate(2020, 2, 1), QTime(0, 0))},
        {"-rw-r--r-- 1 a b 5 Foo 1 2020 odd-month", kNow, "odd-month", File, RW_R__R__, 5, QDateTime()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const QList<QUrlInfo> entries = FtpListingParser::parseFtpList(c.line, false, c.now);
        // This must be an ASSERT, because first() on an empty list is undefined. A failure also
        // ends the test, so later rows are not run.
        ASSERT_EQ(entries.size(), 1);
        const QUrlInfo& e = entries.first();
        EXPECT_EQ(e.name(), c.name);
        EXPECT_EQ(kindOf(e), c.kind);
        EXPECT_EQ(e.permissions(), c.permissions);
        EXPECT_EQ(e.size(), c.size);
        EXPECT_EQ(e.lastModified(), c.modified);
    }
}

TEST(FtpListingParserTest, WholeListingSkipsSummaryAndBlankLines)
{
    const QByteArray listing = "total 8\r\n"
                               "drwxr-xr-x 2 o g 4096 Mar 10 2024 docs\r\n"
                               "\r\n"
                               "brw-rw---- 1 root disk 8, 0 Jan 1 2020 sda\r\n"
                               "-rw-r--r-- 1 o g 3 Mar 10 2024 a.txt\r\n";
    const QList<QUrlInfo> entries = FtpListingParser::parseFtpList(listing, false, kNow);
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.at(0).name(), QStringLiteral("docs"));
    EXPECT_EQ(entries.at(0).owner(), QStringLiteral("o"));
    EXPECT_EQ(entries.at(0).group(), QStringLiteral("g"));
    EXPECT_TRUE(entries.at(0).isReadable());
    EXPECT_TRUE(entries.at(0).isWritable());
    // A kind the listing cannot express (a block device) stays an entry with nothing set.
    EXPECT_FALSE(entries.at(1).isValid());
    // The block device keeps its place at index 1, so the file after it is at index 2.
    EXPECT_EQ(entries.at(2).name(), QStringLiteral("a.txt"));
}

TEST(FtpListingParserTest, VersionFilterKeepsVersionFoldersOnly)
{
    // Only the name may decide: "data" is dropped although its owner starts with "v", and "v1234"
    // with its four digits is dropped too. The last line is a bare name without any LIST columns
    // and is still kept.
    const QByteArray listing = "drwxr-xr-x 2 o g 4096 Mar 10 2024 v12345\n"
                               "drwxr-xr-x 2 vendor g 4096 Mar 10 2024 data\n"
                               "drwxr-xr-x 2 o g 4096 Mar 10 2024 v1234\n"
                               "v54321\r\n";
    const QList<QUrlInfo> entries = FtpListingParser::parseFtpList(listing, true, kNow);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).name(), QStringLiteral("v12345"));
    EXPECT_TRUE(entries.at(0).isDir());
    EXPECT_EQ(entries.at(1).name(), QStringLiteral("v54321"));
}

TEST(FtpListingParserTest, MonthNamesInAnyCaseOnlyInEnglish)
{
    EXPECT_EQ(FtpListingParser::monthToInt(QStringLiteral("Jan")), 1);
    EXPECT_EQ(FtpListingParser::monthToInt(QStringLiteral("DEC")), 12);
    EXPECT_EQ(FtpListingParser::monthToInt(QStringLiteral("mAy")), 5);
    // Only the three-letter form counts; a full name is not matched by its prefix, and -1 stands
    // for no month.
    EXPECT_EQ(FtpListingParser::monthToInt(QStringLiteral("January")), -1);
    EXPECT_EQ(FtpListingParser::monthToInt(QStringLiteral("Okt")), -1);
}

const QByteArray kPage = "<HTML><HEAD><TITLE>FTP directory /pub/</TITLE></HEAD><BODY>\n"
                         "<H2>FTP directory /pub/</H2>\n"
                         "<PRE>\n"
                         "Parent directory\n"
                         "Mar 10 2024 12:15PM Directory <A HREF=\"/pub/docs/\">docs/</A>\n"
                         "10 Mar 2024 12:15am 1,234 <A HREF=\"/pub/a.txt\">a.txt</A>\n"
                         "03/10/2024 09:05PM link <A HREF=\"/pub/current\">current</A>\n"
                         "Mar 11 2024 07:30 2.048 <A HREF=\"/pub/b.bin\">b.bin</A>\n"
                         "</PRE></BODY></HTML>\n";

TEST(FtpListingParserTest, ProxyPageGivesItsLinkedEntries)
{
    struct Expected {
        QString name;
        Kind kind;
        qint64 size;
        QDateTime modified;
    };
    // Entries come in page order, and the unlinked "Parent directory" line gives none. 12:15PM is
    // 12:15, 12:15am is 00:15, 09:05PM is 21:05, and 07:30 without a suffix is read as it stands.
    // "03/10/2024" has the month first. Both "1,234" and "2.048" hold thousands separators, giving
    // 1234 and 2048. Rows with a word instead of a size expect 0.
    const Expected expected[] = {
        {"docs", Dir, 0, QDateTime(QDate(2024, 3, 10), QTime(12, 15))},
        {"a.txt", File, 1234, QDateTime(QDate(2024, 3, 10), QTime(0, 15))},
        {"current", Link, 0, QDateTime(QDate(2024, 3, 10), QTime(21, 5))},
        {"b.bin", File, 2048, QDateTime(QDate(2024, 3, 11), QTime(7, 30))},
    };
    const QList<QUrlInfo> entries = FtpListingParser::parseHtml(kPage, QStringLiteral("/pub/"), false);
    // The sizes must match before the loop, which indexes the expected array by the entry's
    // position.
    ASSERT_EQ(entries.size(), int(std::size(expected)));
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries.at(i).name(), expected[i].name);
        EXPECT_EQ(kindOf(entries.at(i)), expected[i].kind);
        EXPECT_EQ(entries.at(i).size(), expected[i].size);
        EXPECT_EQ(entries.at(i).lastModified(), expected[i].modified);
    }
}

TEST(FtpListingParserTest, PageWithoutPreformattedBlockGivesNothing)
{
    EXPECT_TRUE(FtpListingParser::parseHtml("<HTML><A HREF=\"/x\">x</A></HTML>", QStringLiteral("/"), false).isEmpty());
    // The row itself is well formed, but the block is never closed, so a page cut short gives no
    // partial listing.
    EXPECT_TRUE(FtpListingParser::parseHtml("<HTML><PRE>Mar 10 2024 12:15 Directory <A HREF=\"/x/\">x</A>",
                                            QStringLiteral("/"), false)
                    .isEmpty());
}

} // namespace
