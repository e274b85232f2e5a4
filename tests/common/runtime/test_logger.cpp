#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include "buildversion.h"
#include "common/logcapture.h"
#include "global.h"
#include "log.h"
#include "logger.h"
#include "loggerprivate.h"

namespace {

const int kBannerLines = 5;
const int kBannerWidth = 123;

QString readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The file's text after the banner.
QString records(const QString& path)
{
    const QString text = readAll(path);
    int at = 0;
    for (int i = 0; i < kBannerLines && at >= 0; ++i)
        at = text.indexOf(QLatin1Char('\n'), at) + 1;
    return at > 0 ? text.mid(at) : QString();
}

QString threadIdText()
{
    return QString::number(static_cast<qint64>(reinterpret_cast<quintptr>(QThread::currentThreadId())));
}

// A logger with its own file in a temporary folder.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_savedTmpDir = CGlobal::g_engineTmpDir;
        CGlobal::g_engineTmpDir = QDir(m_dir.path());
        m_path = m_dir.filePath(QStringLiteral("test.log"));
    }

    void TearDown() override { CGlobal::g_engineTmpDir = m_savedTmpDir; }

    std::unique_ptr<CLogger> makeLogger(bool source, bool thread, CLogger::LogFormat format)
    {
        auto logger = std::make_unique<CLogger>(QStringLiteral("Global"), 1, source, thread, format);
        EXPECT_TRUE(logger->initialize());
        EXPECT_TRUE(logger->registerLogFile(m_path, QStringLiteral("KYT ESXi Log")));
        return logger;
    }

    // Posts one record and returns it together with every time stamp it may carry.
    QString postAndRead(CLogger& logger, CLogger::LogType type, const QString& message, QStringList& stamps)
    {
        const QDateTime before = QDateTime::currentDateTime();
        logger.postLog(m_path, type, QByteArray("/src/some/dir/component.cpp"), 42, message);
        const QDateTime after = QDateTime::currentDateTime();
        for (QDateTime t = before; t <= after; t = t.addMSecs(1))
            stamps << CLogger::timeStamp(t);
        return records(m_path);
    }

    QTemporaryDir m_dir;
    QDir m_savedTmpDir;
    QString m_path;
};

} // namespace

TEST(LoggerTimeStamp, UsesTwelveHourClockWithMillisecondsAndLowerCaseAmPm)
{
    const QLocale locale = QLocale::system();
    const QString am = locale.amText().toLower();
    const QString pm = locale.pmText().toLower();
    struct Case
    {
        QDateTime time;
        QString expected;
    };
    const Case cases[] = {
        {QDateTime(QDate(2024, 1, 5), QTime(13, 4, 5, 7)),
         locale.monthName(1, QLocale::ShortFormat) + QStringLiteral("-05-2024 01:04:05:007 ") + pm},
        {QDateTime(QDate(2023, 11, 30), QTime(0, 30, 0, 0)),
         locale.monthName(11, QLocale::ShortFormat) + QStringLiteral("-30-2023 12:30:00:000 ") + am},
        {QDateTime(QDate(2025, 7, 1), QTime(12, 0, 59, 999)),
         locale.monthName(7, QLocale::ShortFormat) + QStringLiteral("-01-2025 12:00:59:999 ") + pm},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLogger::timeStamp(c.time).toStdString(), c.expected.toStdString());
}

TEST(LoggerTypeText, NamesEveryTypeAndUnknownValues)
{
    EXPECT_EQ(CLogger::typeToString(CLogger::LOG_INFO), QStringLiteral("[INFO]"));
    EXPECT_EQ(CLogger::typeToString(CLogger::LOG_WARN), QStringLiteral("[WARN]"));
    EXPECT_EQ(CLogger::typeToString(CLogger::LOG_ERROR), QStringLiteral("[ERROR]"));
    EXPECT_EQ(CLogger::typeToString(CLogger::LOG_DEBUG), QStringLiteral("[DEBUG]"));
    // Only a fixed underlying type makes 7 a value of the type; otherwise the cast alone is
    // undefined behaviour, which the sanitizer run reports.
    static_assert(std::is_same<std::underlying_type<CLogger::LogType>::type, int>::value, "LogType holds any int");
    EXPECT_EQ(CLogger::typeToString(static_cast<CLogger::LogType>(7)), QStringLiteral("UNKNOWN"));
}

TEST_F(LoggerTest, BannerNamesTitleTimeAndVersionInBoxOfColumnWidth)
{
    makeLogger(true, true, CLogger::LOG_FORMAT_LINE);
    const QStringList lines = readAll(m_path).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), kBannerLines + 1);
    const QString stars(kBannerWidth, QLatin1Char('*'));
    auto boxed = [](const QString& text) { return text.leftJustified(kBannerWidth - 1) + QLatin1Char('*'); };
    EXPECT_EQ(lines.at(0), stars);
    EXPECT_EQ(lines.at(1), boxed(QStringLiteral("*          KYT ESXi Log")));
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("*          ")));
    EXPECT_EQ(lines.at(2).size(), kBannerWidth);
    EXPECT_TRUE(lines.at(2).endsWith(QLatin1Char('*')));
    // The build fills its number in; nothing of a placeholder is left.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^2\\.8\\.0\\.0\\.19\\.[0-9]+\\.x64$")).match(CBuildVersion::text()).hasMatch())
        << CBuildVersion::text().toStdString();
    EXPECT_EQ(lines.at(3), boxed(QStringLiteral("*          KYT ESXi Version: ") + CBuildVersion::text()));
    EXPECT_EQ(lines.at(4), stars);
    EXPECT_EQ(lines.at(5), QString());
}

TEST_F(LoggerTest, LineFormatWritesTypeTimeSourceThreadAndTextSeparatedByColons)
{
    auto logger = makeLogger(true, true, CLogger::LOG_FORMAT_LINE);
    QStringList stamps;
    const QString written = postAndRead(*logger, CLogger::LOG_INFO, QStringLiteral("hello world"), stamps);

    bool matched = false;
    for (const QString& stamp : stamps) {
        const QString expected = QStringLiteral("[INFO] :: %1 :: [component.cpp:42] :: Thread id: %2 :: hello world\n\n")
                                     .arg(stamp, threadIdText());
        matched = matched || written == expected;
    }
    EXPECT_TRUE(matched) << written.toStdString();
}

TEST_F(LoggerTest, LineFormatCutsTextIntoHundredCharacterLinesAndEndsWithEmptyLine)
{
    QString digits;
    while (digits.size() < 250)
        digits += QStringLiteral("0123456789");
    digits.truncate(250);

    struct Case
    {
        const char* name;
        QString message;
        QString body; // what follows the header's last " :: "
    };
    const Case cases[] = {
        {"250 characters", digits,
         digits.left(100) + QLatin1Char('\n') + digits.mid(100, 100) + QLatin1Char('\n') + digits.mid(200) + QStringLiteral("\n\n")},
        {"exactly 100 characters", digits.left(100), digits.left(100) + QStringLiteral("\n\n")},
        // Line breaks in the text are escaped: a record's lines end only at its cuts.
        {"three lines, middle one empty", QStringLiteral("first\n\nthird"), QStringLiteral("first\\n\\nthird\n\n")},
        {"empty text", QString(), QStringLiteral("\n\n")},
        {"blanks only", QStringLiteral("     "), QStringLiteral("\n\n")},
        {"not ASCII, cut like any other text", QString(150, QChar(0x00e9)),
         QString(100, QChar(0x00e9)) + QLatin1Char('\n') + QString(50, QChar(0x00e9)) + QStringLiteral("\n\n")},
        {"blanks at the edges of pieces are lost", QStringLiteral("  padded  ") + QString(90, QLatin1Char('p')) + QStringLiteral("   next  "),
         QStringLiteral("padded  ") + QString(90, QLatin1Char('p')) + QStringLiteral("\nnext\n\n")},
    };
    for (const Case& c : cases) {
        QFile::remove(m_path);
        auto logger = makeLogger(false, false, CLogger::LOG_FORMAT_LINE);
        QStringList stamps;
        const QString written = postAndRead(*logger, CLogger::LOG_WARN, c.message, stamps);
        bool matched = false;
        for (const QString& stamp : stamps)
            matched = matched || written == QStringLiteral("[WARN] :: %1 :: ").arg(stamp) + c.body;
        EXPECT_TRUE(matched) << c.name << ": " << written.toStdString();
    }
}

namespace {

// The words of a shell command line as the shell splits them: blanks part words, single quotes
// hold text as it stands, a backslash at a line's end goes on to the next line.
QStringList shellWords(QString line)
{
    line.replace(QStringLiteral("\\\n"), QStringLiteral(" "));
    QStringList words;
    QString word;
    bool quoted = false;
    bool inWord = false;
    for (const QChar c : line) {
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

// The search of the log that the README gives under "Reading the log": its command's words.
QStringList readmeLogSearch()
{
    QFile readme(QStringLiteral(KYTESXI_SOURCE_DIR "/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return QStringList();
    const QString text = QString::fromUtf8(readme.readAll());
    const int section = text.indexOf(QStringLiteral("**Reading the log.**"));
    const int start = text.indexOf(QStringLiteral("\n    awk "), section);
    if (section < 0 || start < 0)
        return QStringList();
    const int end = text.indexOf(QStringLiteral("\n\n"), start + 1);
    return shellWords(text.mid(start + 1, end - start - 1));
}

} // namespace

// A text the README quotes from the log stands across a cut wherever the cut falls in it, where
// a search of single lines misses it: the search the README gives finds it in every record that
// holds it, wherever the cut fell, and in no other, and shows each record on one line.
TEST_F(LoggerTest, TheReadmesSearchFindsAQuotedTextWhereverTheCutFalls)
{
    QStringList command = readmeLogSearch();
    ASSERT_GE(command.size(), 3) << "README.md gives no search under \"Reading the log\"";
    ASSERT_EQ(command.takeFirst(), QStringLiteral("awk"));
    const QString sought = QStringLiteral("got no answer");
    ASSERT_TRUE(command.contains(QStringLiteral("text=") + sought)) << command.join(QLatin1Char('|')).toStdString();
    command.last() = m_path;

    auto logger = makeLogger(true, true, CLogger::LOG_FORMAT_LINE);
    QStringList stamps;
    // A record without the text first: the banner stands right before the first record.
    (void)postAndRead(*logger, CLogger::LOG_INFO, QStringLiteral("nothing sought here"), stamps);
    QStringList expected;
    // The text begins at `at` of the record's text: the cut after its 100th character falls before
    // it, in each of its words and blanks, and after it.
    for (int at = 86; at <= 101; ++at) {
        const QString head = QStringLiteral("record %1 ").arg(at, 3, 10, QLatin1Char('0'));
        const QString message = head + QString(at - head.size(), QLatin1Char('x')) + sought + QStringLiteral(" in the end");
        (void)postAndRead(*logger, CLogger::LOG_ERROR, message, stamps);
        expected << head.trimmed();
    }
    (void)postAndRead(*logger, CLogger::LOG_WARN, QString(120, QLatin1Char('y')) + QStringLiteral(" got no reply"), stamps);
    const QString written = records(m_path);
    // Plain lines miss the text where the cut falls inside it.
    EXPECT_LT(written.count(sought), expected.size()) << written.toStdString();

    QProcess search;
    search.start(QStringLiteral("awk"), command);
    ASSERT_TRUE(search.waitForFinished(10000)) << search.errorString().toStdString();
    EXPECT_EQ(search.exitCode(), 0) << search.readAllStandardError().toStdString();
    const QStringList found = QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList foundRecords;
    for (const QString& line : found) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("[ERROR] :: "))) << line.toStdString();
        const int at = line.indexOf(QStringLiteral("record "));
        foundRecords << (at < 0 ? line : line.mid(at, 10));
    }
    EXPECT_EQ(foundRecords, expected);
}

// Texts from peers cannot forge a record: every control character is escaped, and a cut never
// leaves a line that begins like a record. Each hostile text is logged as the service logs a
// vCenter's host name; the table holds the lines the record must be written as.
TEST_F(LoggerTest, HostileTextsCannotForgeRecordLines)
{
    const QString forged = QStringLiteral("[ERROR] :: Jan-01-2025 09:00:00:000 am :: [x.cpp:1] :: FORGED");
    struct Case {
        const char* name;
        QString text;
        QStringList lines; // the record's lines after the header's last " :: ", blank line excluded
    };
    const QString padding(100 - QStringLiteral("Host name = ").size(), QLatin1Char('p'));
    const Case cases[] = {
        {"line feed and ESC in a vCenter host name",
         QStringLiteral("esx01\n") + forged + QStringLiteral("\x1b[31m"),
         {QStringLiteral("Host name = esx01\\n[ERROR] :: Jan-01-2025 09:00:00:000 am :: [x.cpp:1] :: FORGED\\x1b[31m")}},
        {"carriage return, tab, NUL, DEL", QStringLiteral("a\rb\tc") + QChar(0) + QStringLiteral("d\x7f"),
         {QStringLiteral("Host name = a\\rb\\tc\\x00d\\x7f")}},
        {"C1 controls and line separators", QStringLiteral("a\u0085b\u009bc\u2028d\u2029e"),
         {QStringLiteral("Host name = a\\x85b\\x9bc\\u2028d\\u2029e")}},
        {"other text kept as it is", QStringLiteral("ésx-ü01 名前 C:\\path \\n \"q\""),
         {QStringLiteral("Host name = ésx-ü01 名前 C:\\path \\n \"q\"")}},
        {"a record's start placed at a cut", padding + forged, {QStringLiteral("Host name = ") + padding, QLatin1Char(' ') + forged}},
        {"a cut made of blanks, then a record's start", padding + QString(100, QLatin1Char(' ')) + forged,
         {QStringLiteral("Host name = ") + padding, QLatin1Char(' ') + forged}},
        {"a zero-width space before a record's start at a cut", padding + QChar(0x200b) + forged,
         {QStringLiteral("Host name = ") + padding, QStringLiteral("\\u200b") + forged}},
        {"bidirectional overrides, isolates, byte order mark and a tag",
         QStringLiteral("a\u202eb\u2066c\u2069d\ufeffe\u200df") + QString::fromUcs4(U"\U000E0041") + QStringLiteral("g"),
         {QStringLiteral("Host name = a\\u202eb\\u2066c\\u2069d\\ufeffe\\u200df\\ue0041g")}},
        {"an unknown type's start placed at a cut", padding + QStringLiteral("UNKNOWN :: FORGED"),
         {QStringLiteral("Host name = ") + padding, QStringLiteral(" UNKNOWN :: FORGED")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_path);
        auto logger = makeLogger(true, true, CLogger::LOG_FORMAT_LINE);
        QStringList stamps;
        const QString written = postAndRead(*logger, CLogger::LOG_INFO, QStringLiteral("Host name = ") + c.text, stamps);
        QStringList lines = written.split(QLatin1Char('\n'));
        // The record's lines, then its blank line.
        ASSERT_EQ(lines.size(), c.lines.size() + 2) << written.toStdString();
        EXPECT_EQ(lines.takeLast(), QString());
        EXPECT_EQ(lines.takeLast(), QString());
        const QString header = lines.takeFirst();
        const QString prefix = QStringLiteral(" :: [component.cpp:42] :: Thread id: %1 :: ").arg(threadIdText());
        ASSERT_TRUE(header.startsWith(QStringLiteral("[INFO] :: ")) && header.contains(prefix)) << header.toStdString();
        lines.prepend(header.mid(header.indexOf(prefix) + prefix.size()));
        EXPECT_EQ(lines, c.lines);
        // Whatever a reader searches for, one line starts a record.
        EXPECT_EQ(written.count(QRegularExpression(QStringLiteral("^(\\[|UNKNOWN)"), QRegularExpression::MultilineOption)), 1);
    }
}

// Characters of no width that are not escaped (combining marks, variation selectors, Hangul
// fillers) still stand at the start of a line the reader sees begin with the type text: such a
// line is set in like any other. Each case places its characters right at the cut, before a
// record's start.
TEST_F(LoggerTest, InvisibleCharactersAtACutDoNotHideARecordsStart)
{
    const QString forged = QStringLiteral("[ERROR] :: FORGED");
    const QString padding(100 - QStringLiteral("Host name = ").size(), QLatin1Char('p'));
    struct Case {
        const char* name;
        QString invisible; // placed at the cut
    };
    const Case cases[] = {
        {"nothing", QString()},
        {"combining grapheme joiner", QString(QChar(0x034f))},
        {"variation selector 16", QString(QChar(0xfe0f))},
        {"Hangul jungseong filler", QString(QChar(0x1160))},
        {"Khmer inherent vowel", QString(QChar(0x17b4))},
        {"several of them, one outside the basic plane", QString(QChar(0x034f)) + QString::fromUcs4(U"\U000E0100")
                                                              + QChar(0x20dd) + QChar(0x3164)},
        // Marks of later Unicode versions than the logger's tables know: of no width, and not
        // known to be visible.
        {"Arabic small low word sakta (Unicode 14)", QString(QChar(0x0898))},
        {"combining doubled circumflex accent (Unicode 14)", QString(QChar(0x1ac1))},
        {"combining latin small letter insular t (Unicode 14)", QString(QChar(0x1ace))},
        {"Znamenny combining mark (Unicode 14), outside the basic plane", QString::fromUcs4(U"\U0001CF00")},
        {"last Znamenny combining mark (Unicode 14)", QString::fromUcs4(U"\U0001CF46")},
        {"Kawi sign (Unicode 15)", QString::fromUcs4(U"\U00011F00")},
        // Unassigned code points that will be default-ignorable, in each of their ranges.
        {"unassigned U+2065", QString(QChar(0x2065))},
        {"unassigned U+FFF0", QString(QChar(0xfff0))},
        {"unassigned U+FFF8", QString(QChar(0xfff8))},
        {"unassigned U+E0000", QString::fromUcs4(U"\U000E0000")},
        {"unassigned U+E001F", QString::fromUcs4(U"\U000E001F")},
        {"unassigned U+E0080", QString::fromUcs4(U"\U000E0080")},
        {"unassigned U+E01F0", QString::fromUcs4(U"\U000E01F0")},
        {"unassigned U+E0FFF", QString::fromUcs4(U"\U000E0FFF")},
        {"a mix of them", QString(QChar(0x0898)) + QString::fromUcs4(U"\U000E0FFF") + QChar(0x034f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_path);
        auto logger = makeLogger(true, true, CLogger::LOG_FORMAT_LINE);
        QStringList stamps;
        const QString written =
            postAndRead(*logger, CLogger::LOG_INFO, QStringLiteral("Host name = ") + padding + c.invisible + forged, stamps);
        QStringList lines = written.split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 4) << written.toStdString();
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("[INFO] :: "))) << lines.at(0).toStdString();
        EXPECT_TRUE(lines.at(0).endsWith(QStringLiteral(" :: Host name = ") + padding)) << lines.at(0).toStdString();
        EXPECT_EQ(lines.at(1), QLatin1Char(' ') + c.invisible + forged);
        // As a reader sees it: with the case's characters gone, only the header starts a record.
        for (int i = 1; i < lines.size(); ++i) {
            QString seen = lines.at(i);
            for (const QChar ch : c.invisible)
                seen.remove(ch);
            EXPECT_FALSE(seen.startsWith(QLatin1Char('['))) << i << ": " << lines.at(i).toStdString();
        }
    }
}

// A cut at the width never falls between the two halves of a character outside the basic plane:
// each half alone would be written as "?", on two lines. The character moves whole to the next
// line, in every format that cuts a text.
TEST_F(LoggerTest, ACutNeverSplitsASurrogatePair)
{
    const QString prefix = QStringLiteral("Host name = ");
    const QString face = QString::fromUcs4(U"\U0001F600");
    const QString music = QString::fromUcs4(U"\U0001D11E");
    struct Case {
        const char* name;
        CLogger::LogFormat format;
        QString message;
        QStringList pieces; // the message's lines as written
    };
    const QString before(100 - prefix.size() - 1, QLatin1Char('p')); // the pair takes units 100 and 101
    const QString full(100 - prefix.size(), QLatin1Char('p'));        // the pair starts the next cut
    const Case cases[] = {
        {"pair across the cut", CLogger::LOG_FORMAT_LINE, prefix + before + face + QStringLiteral("tail"),
         {prefix + before, face + QStringLiteral("tail")}},
        {"pair right after the cut", CLogger::LOG_FORMAT_LINE, prefix + full + face + QStringLiteral("tail"),
         {prefix + full, face + QStringLiteral("tail")}},
        {"pairs across two cuts", CLogger::LOG_FORMAT_LINE,
         prefix + before + music + QString(97, QLatin1Char('q')) + face + QStringLiteral("end"),
         {prefix + before, music + QString(97, QLatin1Char('q')), face + QStringLiteral("end")}},
        {"block format", CLogger::LOG_FORMAT_BLOCK, prefix + before + face + QStringLiteral("tail"),
         {prefix + before, face + QStringLiteral("tail")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_path);
        auto logger = makeLogger(true, true, c.format);
        QStringList stamps;
        const QString written = postAndRead(*logger, CLogger::LOG_INFO, c.message, stamps);
        EXPECT_FALSE(written.contains(QLatin1Char('?'))) << written.toStdString();
        EXPECT_FALSE(written.contains(QChar(QChar::ReplacementCharacter))) << written.toStdString();
        QStringList lines = written.split(QLatin1Char('\n'));
        if (c.format == CLogger::LOG_FORMAT_LINE) {
            ASSERT_EQ(lines.size(), c.pieces.size() + 2) << written.toStdString();
            const QString header = lines.takeFirst();
            EXPECT_TRUE(header.endsWith(QStringLiteral(" :: ") + c.pieces.first())) << header.toStdString();
            EXPECT_EQ(lines.mid(0, c.pieces.size() - 1), c.pieces.mid(1));
        } else {
            const int at = lines.indexOf(QStringLiteral("-- Message --"));
            ASSERT_GE(at, 0) << written.toStdString();
            EXPECT_EQ(lines.mid(at + 1, c.pieces.size()), c.pieces);
        }
    }
    // The boxed table keeps its width with a character that moved to the next row.
    QFile::remove(m_path);
    auto logger = makeLogger(true, true, CLogger::LOG_FORMAT_TABLE);
    QStringList stamps;
    const QString written = postAndRead(*logger, CLogger::LOG_INFO, QString(85, QLatin1Char('m')) + face + QStringLiteral("x"), stamps);
    EXPECT_FALSE(written.contains(QLatin1Char('?'))) << written.toStdString();
    EXPECT_TRUE(written.contains(face)) << written.toStdString();
}

// A peer's answer reaches a record only as a short escaped excerpt that says how long it was.
TEST(LoggerExcerpt, ShowsAShortEscapedStartAndTheFullSize)
{
    const QByteArray page = "<html><body>" + QByteArray(4077, 'x') + "</body>";
    struct Case {
        const char* name;
        QByteArray body;
        QString expected;
    };
    const Case cases[] = {
        {"short answer, whole", QByteArray("Not Found"), QStringLiteral("Not Found")},
        {"empty", QByteArray(), QString()},
        {"controls escaped", QByteArray("line\r\n\x1b[2Jnext\0end", 18), QStringLiteral("line\\r\\n\\x1b[2Jnext\\x00end")},
        {"long answer cut", page,
         QStringLiteral("<html><body>") + QString(188, QLatin1Char('x')) + QStringLiteral("\u2026(4096 bytes)")},
        {"an escape is never split", QByteArray(199, 'a') + "\x1b" + QByteArray(10, 'b'),
         QString(199, QLatin1Char('a')) + QStringLiteral("\u2026(210 bytes)")},
        {"characters outside ASCII kept whole", QString(150, QChar(0x00e9)).toUtf8() + QString(60, QChar(0x540d)).toUtf8(),
         QString(150, QChar(0x00e9)) + QString(50, QChar(0x540d)) + QStringLiteral("\u2026(480 bytes)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLogger::excerpt(c.body).toStdString(), c.expected.toStdString());
    }
    // A text passed on already decoded (and masked) reports the size it is given.
    EXPECT_EQ(CLogger::excerpt(QStringLiteral("masked ***"), 5000), QStringLiteral("masked ***\u2026(5000 bytes)"));
    EXPECT_EQ(CLogger::excerpt(QStringLiteral("whole"), 5), QStringLiteral("whole"));
}

TEST_F(LoggerTest, TableFormatBoxesLeftAndRightColumnsAndClosesWithRule)
{
    auto logger = makeLogger(true, true, CLogger::LOG_FORMAT_TABLE);
    const QString message(86, QLatin1Char('m'));
    QStringList stamps;
    const QStringList lines = postAndRead(*logger, CLogger::LOG_ERROR, message, stamps).split(QLatin1Char('\n'));

    ASSERT_EQ(lines.size(), 6); // four rows, the rule, the end of the last line
    auto cell = [](const QString& text, int width) {
        return QStringLiteral("| ") + text.leftJustified(width - 4) + QStringLiteral(" |");
    };
    const QString blankRight = cell(QString(), 90);
    EXPECT_EQ(lines.at(0), cell(QStringLiteral("[ERROR]"), 33) + cell(message, 90));
    EXPECT_TRUE(stamps.contains(lines.at(1).mid(2, 29).trimmed())) << lines.at(1).toStdString();
    EXPECT_EQ(lines.at(2), cell(QStringLiteral("component.cpp:42"), 33) + blankRight);
    EXPECT_EQ(lines.at(3), cell(QStringLiteral("Thread id: ") + threadIdText(), 33) + blankRight);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lines.at(i).size(), kBannerWidth) << i;
    EXPECT_EQ(lines.at(4), QString(kBannerWidth, QLatin1Char('=')));
}

TEST_F(LoggerTest, BlockFormatWritesHeaderMessageMarkerAndPieces)
{
    auto logger = makeLogger(true, false, CLogger::LOG_FORMAT_BLOCK);
    QStringList stamps;
    const QString written =
        postAndRead(*logger, CLogger::LOG_INFO, QStringLiteral("one\ntwo") + QString(92, QLatin1Char('x')) + QStringLiteral("[ERROR] three"), stamps);
    bool matched = false;
    // The line feed is escaped; a piece that would begin like a record is set in by a blank.
    for (const QString& stamp : stamps)
        matched = matched
                  || written == QStringLiteral("[INFO] %1 component.cpp:42  \n-- Message --\none\\ntwo%2\n [ERROR] three\n\n")
                                    .arg(stamp, QString(92, QLatin1Char('x')));
    EXPECT_TRUE(matched) << written.toStdString();
}

TEST_F(LoggerTest, RecordsReachOnlyRegisteredFilesAndDebugOnlyInDebugMode)
{
    auto logger = makeLogger(false, false, CLogger::LOG_FORMAT_LINE);
    EXPECT_FALSE(logger->registerLogFile(m_path, QStringLiteral("Again")));
    EXPECT_FALSE(logger->registerLogFile(QString(), QStringLiteral("Empty")));
    EXPECT_EQ(readAll(m_path).count(QStringLiteral("KYT ESXi Version")), 1);

    logger->postLog(m_path, CLogger::LOG_DEBUG, QByteArray(), 0, QStringLiteral("hidden"));
    EXPECT_FALSE(records(m_path).contains(QStringLiteral("hidden")));
    logger->setDebugMode(true);
    logger->postLog(m_path, CLogger::LOG_DEBUG, QByteArray(), 0, QStringLiteral("shown"));
    EXPECT_TRUE(records(m_path).startsWith(QStringLiteral("[DEBUG] :: ")));

    logger->postLog(m_dir.filePath(QStringLiteral("other.log")), CLogger::LOG_INFO, QByteArray(), 0, QStringLiteral("x"));
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("other.log"))));

    logger->unregisterLogFile(m_path);
    const QString before = readAll(m_path);
    logger->postLog(m_path, CLogger::LOG_INFO, QByteArray(), 0, QStringLiteral("after unregister"));
    EXPECT_EQ(readAll(m_path), before);
}

TEST_F(LoggerTest, RelativePathIsOpenedAndKeyedInTemporaryFolder)
{
    CLogger logger;
    ASSERT_TRUE(logger.initialize());
    ASSERT_TRUE(logger.registerLogFile(QStringLiteral("relative.log"), QStringLiteral("Relative")));
    const QString absolute = m_dir.filePath(QStringLiteral("relative.log"));
    EXPECT_TRUE(QFile::exists(absolute));
    EXPECT_FALSE(logger.registerLogFile(absolute, QStringLiteral("Again")));
    logger.postLog(QStringLiteral("relative.log"), CLogger::LOG_INFO, QByteArray(), 1, QStringLiteral("by name"));
    logger.postLog(absolute, CLogger::LOG_INFO, QByteArray(), 2, QStringLiteral("by path"));
    const QString text = records(absolute);
    EXPECT_TRUE(text.contains(QStringLiteral("by name")));
    EXPECT_TRUE(text.contains(QStringLiteral("by path")));
}

// The log folder of the service lies where every local user may write: a log file is the
// service's own, never read by others, and never a link that sends the records elsewhere.
TEST_F(LoggerTest, LogFilesAreOwnerOnlyAndNeverWrittenThroughALink)
{
    CLogger logger;
    ASSERT_TRUE(logger.initialize());
    ASSERT_TRUE(logger.registerLogFile(m_path, QStringLiteral("New")));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(m_path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An older log that others could read is narrowed.
    const QString older = m_dir.filePath(QStringLiteral("older.log"));
    ASSERT_TRUE(QFile(older).open(QIODevice::WriteOnly));
    ASSERT_EQ(::chmod(QFile::encodeName(older).constData(), 0644), 0);
    ASSERT_TRUE(logger.registerLogFile(older, QStringLiteral("Older")));
    ASSERT_EQ(::stat(QFile::encodeName(older).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QString target = m_dir.filePath(QStringLiteral("target"));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("untouched");
    }
    const QString planted = m_dir.filePath(QStringLiteral("planted.log"));
    ASSERT_TRUE(QFile::link(target, planted));
    QString failure;
    EXPECT_FALSE(logger.registerLogFile(planted, QStringLiteral("Planted"), &failure));
    EXPECT_EQ(failure, planted + QStringLiteral(" is a symbolic link"));
    logger.postLog(planted, CLogger::LOG_INFO, QByteArray(), 1, QStringLiteral("must go nowhere"));
    EXPECT_EQ(readAll(target), QStringLiteral("untouched"));
}

TEST_F(LoggerTest, LoggerWithoutWriterWritesNothing)
{
    CLogger original(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_TABLE);
    EXPECT_FALSE(original.registerLogFile(m_path, QStringLiteral("Before initialize")));

    ASSERT_TRUE(original.initialize());
    ASSERT_TRUE(original.registerLogFile(m_path, QStringLiteral("Original")));
    CLogger copy(original);
    EXPECT_EQ(copy.getLogFormat(), CLogger::LOG_FORMAT_TABLE);
    EXPECT_FALSE(copy.registerLogFile(m_dir.filePath(QStringLiteral("copy.log")), QStringLiteral("Copy")));

    CLogger assigned;
    assigned = original; // leaves the target without writer
    const QString before = readAll(m_path);
    assigned.postLog(m_path, CLogger::LOG_INFO, QByteArray(), 0, QStringLiteral("dropped"));
    EXPECT_EQ(readAll(m_path), before);
}

TEST_F(LoggerTest, RecordsFromManyThreadsNeverInterleave)
{
    const int threadCount = 8;
    const int recordsPerThread = 200;
    // Every message spans three pieces, so a record cut by another would show.
    auto message = [](int thread, int record) {
        const QString head = QStringLiteral("T%1R%2:").arg(thread).arg(record, 3, 10, QLatin1Char('0'));
        return (head + QString(250, QLatin1Char('a' + thread))).left(250);
    };
    const QString thread = QStringLiteral("Thread id: (-?\\d+)");
    const QString text = QStringLiteral("(T(\\d)R(\\d{3}):[^\\n]*)");
    const QRegularExpression lineHeader(QStringLiteral("^\\[INFO\\] :: [^\\n]+ :: \\[test_logger\\.cpp:\\d+\\] :: ")
                                        + thread + QStringLiteral(" :: ") + text + QLatin1Char('$'));
    const QRegularExpression blockHeader(QStringLiteral("^\\[INFO\\] [^\\n]+ test_logger\\.cpp:\\d+  ") + thread
                                         + QLatin1Char('$'));
    const QRegularExpression firstPiece(QLatin1Char('^') + text + QLatin1Char('$'));

    // The line format writes a record at once; the block format writes it piece by piece,
    // which only the logger's lock keeps together.
    for (const CLogger::LogFormat format : {CLogger::LOG_FORMAT_LINE, CLogger::LOG_FORMAT_BLOCK}) {
        SCOPED_TRACE(format);
        QFile::remove(m_path);
        auto logger = makeLogger(true, true, format);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back(QThread::create([&, t] {
                for (int r = 0; r < recordsPerThread; ++r)
                    logger->postLog(m_path, CLogger::LOG_INFO, QByteArray(__FILE__), __LINE__, message(t, r));
            }));
            threads.back()->start();
        }
        for (auto& worker : threads)
            ASSERT_TRUE(worker->wait(60000));

        QStringList recordTexts = records(m_path).split(QStringLiteral("\n\n"));
        ASSERT_EQ(recordTexts.takeLast(), QString());
        ASSERT_EQ(recordTexts.size(), threadCount * recordsPerThread);

        QHash<int, QString> threadIds;
        QHash<int, int> nextRecord;
        for (const QString& record : qAsConst(recordTexts)) {
            QStringList lines = record.split(QLatin1Char('\n'));
            QString threadId;
            QRegularExpressionMatch match;
            if (format == CLogger::LOG_FORMAT_BLOCK) {
                ASSERT_EQ(lines.size(), 5) << record.toStdString();
                const QRegularExpressionMatch head = blockHeader.match(lines.at(0));
                ASSERT_TRUE(head.hasMatch()) << lines.at(0).toStdString();
                ASSERT_EQ(lines.at(1), QStringLiteral("-- Message --"));
                threadId = head.captured(1);
                lines = lines.mid(2);
                match = firstPiece.match(lines.at(0));
                ASSERT_TRUE(match.hasMatch()) << record.toStdString();
            } else {
                ASSERT_EQ(lines.size(), 3) << record.toStdString();
                match = lineHeader.match(lines.at(0));
                ASSERT_TRUE(match.hasMatch()) << lines.at(0).toStdString();
                threadId = match.captured(1);
                match = firstPiece.match(match.captured(2));
            }
            const int t = match.captured(2).toInt();
            const int r = match.captured(3).toInt();
            EXPECT_EQ(match.captured(1) + lines.at(1) + lines.at(2), message(t, r));
            if (!threadIds.contains(t))
                threadIds.insert(t, threadId);
            EXPECT_EQ(threadIds.value(t), threadId);
            EXPECT_EQ(r, nextRecord.value(t)) << "records of one thread keep their order";
            nextRecord[t] = r + 1;
        }
        EXPECT_EQ(threadIds.size(), threadCount);
    }
}

TEST(LoggerQtMessages, QtWarningsReachTheMainLog)
{
    installQtMessageHandler();
    ScopedLogCapture capture;
    qWarning("QObject::connect: No such signal CFake::signalMissing()");
    KYT_LOG_ERROR(QStringLiteral("after the warning"));
    const QString text = capture.text();
    EXPECT_TRUE(text.contains(QStringLiteral("[WARN] :: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("Qt: QObject::connect: No such signal CFake::signalMissing()")));
    EXPECT_TRUE(text.contains(QStringLiteral("after the warning")));
}

// A DEBUG record's text is built only when the record is written: with debug mode off (as the
// service runs) the formatting of every suppressed record costs nothing.
TEST(LoggerDebugRecords, TextIsBuiltOnlyInDebugMode)
{
    ScopedLogCapture capture;
    int built = 0;
    const auto text = [&built](const char* what) {
        ++built;
        return QStringLiteral("debug detail %1").arg(QLatin1String(what));
    };
    if (built == 0)
        KYT_LOG_DEBUG(text("while off"));
    else
        ADD_FAILURE() << "the record stands as one statement";
    EXPECT_EQ(built, 0);
    CGlobal::gp_logger->setDebugMode(true);
    KYT_LOG_DEBUG(text("while on"));
    EXPECT_EQ(built, 1);
    const QString log = capture.text();
    EXPECT_FALSE(log.contains(QStringLiteral("while off")));
    EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] :: "))) << qPrintable(log);
    EXPECT_TRUE(log.contains(QStringLiteral("debug detail while on")));
}
