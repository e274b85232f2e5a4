// Reading one host summary of the inventory: the five texts of well-formed summaries of every
// shape the service's plain-XML trees give meaning to, summaries that lack a member, and
// summaries that are not well-formed or pass the bounds of those trees, which leave the texts
// as they were and cost one short line in the debug log.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <iterator>
#include <memory>

#include "common/logcapture.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "scopedenv.h"
#include "soapvmwareapi.h"

namespace {

// Goes into each reading and is expected back in both kinds of debug output: the "Host name = ..."
// line after an empty member and the line that refuses a summary.
const QString HOST = QStringLiteral("esx7.lab.local");
// What the five texts hold before a reading: a summary that does not set one leaves it so.
const QString BEFORE = QStringLiteral("before");

// Its three values are repeated in withProduct(), so the two must change together. One copy gives
// a product; two copies in a row make two configs, from which no product is read.
const QString PRODUCT = QStringLiteral("<config><product><version>7.0.3</version><build>21930508</build>"
                                       "<apiVersion>7.0.3.0</apiVersion></product></config>");

// One row of the table for summaries that are read. The scope is a run of namespace declarations
// that the summary's names may rely on, each with its own leading space; an empty scope adds none.
struct SummaryCase {
    const char* name;
    QString summaryXml;
    QString scope;
    bool read;
    // Profile UUID, uptime, OS version, build, API version after the reading.
    QStringList texts;
    // Debug lines that the reading writes, in order (the host name lines included).
    QStringList lines;
};

// The expected texts when a reading sets nothing, either because the summary has none of the
// members or because it was refused.
QStringList kept()
{
    return {BEFORE, BEFORE, BEFORE, BEFORE, BEFORE};
}

// The order is that of the array readSummary() fills: UUID and uptime first, then the three texts
// of PRODUCT.
QStringList withProduct(const QString& uuid, const QString& uptime)
{
    return {uuid, uptime, QStringLiteral("7.0.3"), QStringLiteral("21930508"), QStringLiteral("7.0.3.0")};
}

// An empty member costs two lines, its own and one naming the host. The first is compared in full,
// so callers pass the exact wording, such as the two spaces in "Host uptime  is Empty". Two empty
// members are expected as two of these lists joined with +.
QStringList emptyLines(const char* what)
{
    return {QLatin1String(what), QStringLiteral("Host name = %1").arg(HOST)};
}

// Gives each test a root directory of its own, so the debug log starts out absent and holds only
// what that test's readings wrote. A case calls read() and then newLines(), which returns just the
// lines that reading added.
class SoapVMwareSummaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // The log directory is made up front, at the path newLines() later reads from.
        ASSERT_TRUE(QDir().mkpath(m_root.filePath(QStringLiteral("var/tmp/kytesxi"))));
        // Set only once the directory is known to be valid. encodeName() gives the path in the
        // bytes the file system uses, as an environment variable needs.
        m_rootEnv = std::make_unique<CScopedEnv>("KYTESXI_ROOT", QFile::encodeName(m_root.path()));
    }

    // The debug lines written since the last call, without their level, time and source.
    QStringList newLines()
    {
        // A log that does not exist yet is no failure: the open fails, the list stays empty and
        // m_seen keeps its value.
        QFile file(m_root.filePath(QStringLiteral("var/tmp/kytesxi/kytesxi_napi.log")));
        QStringList lines;
        if (file.open(QIODevice::ReadOnly)) {
            // Skips what earlier calls returned, so a case is compared with its own lines only.
            file.seek(m_seen);
            for (const QByteArray& line : file.readAll().split('\n')) {
                // The newline that ends the log leaves an empty last piece after the split, which
                // is dropped here. section() from field 3 on cuts the first three fields and keeps
                // any later separator: "a :: b :: c :: text :: more" gives "text :: more".
                if (!line.isEmpty())
                    lines << QString::fromUtf8(line).section(QStringLiteral(" :: "), 3);
            }
            m_seen = file.size();
        }
        return lines;
    }

    // Reads one summary into texts that start as BEFORE; the texts come back in `texts`.
    bool read(const QString& summaryXml, const QString& scope, QStringList& texts)
    {
        // Sized by the reader's own constant. The expected lists hold five texts, so a change of
        // that constant makes the comparisons fail until the lists follow.
        QString values[SoapVMwareApi::SUMMARY_TEXTS];
        for (QString& value : values)
            value = BEFORE;
        const bool read = SoapVMwareApi::readSummary(summaryXml, scope, HOST, values);
        // Clearing first lets a caller pass a list that already holds an earlier result.
        texts.clear();
        for (const QString& value : values)
            texts << value;
        return read;
    }

    // Declared before m_rootEnv and so destroyed after it: the directory outlives the object that
    // points the environment at it.
    QTemporaryDir m_root;
    std::unique_ptr<CScopedEnv> m_rootEnv;
    // Byte offset into the debug log up to which newLines() has read.
    qint64 m_seen = 0;
};

} // namespace

// Each of these summaries must be read, even where its shape yields no text. The expected texts
// tell a member that was left alone (BEFORE) from one that was set to nothing (an empty string).
TEST_F(SoapVMwareSummaryTest, WellFormedSummariesGiveTheirTextsByShape)
{
    CFakeVcenterHost host = CFakeVcenterHost::numbered(7);
    host.version = QStringLiteral("6.7.0");
    // Built after the version is changed, since the list copies the values; the order is that of
    // the texts array.
    const QStringList fakeTexts = {host.uuid, QString::number(host.uptimeSeconds), host.version, host.build,
                                   host.apiVersion};
    const QString uuid = QStringLiteral("<hardware><uuid>%1</uuid></hardware>");
    const QString uptime = QStringLiteral("<quickStats><uptime>%1</uptime></quickStats>");
    // The leading space lets it follow another declaration directly, as the second case does.
    const QString xsi = QStringLiteral(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");

    // Repeats count differently by level. Of two boards the last one gives the UUID, yet an empty
    // first board still writes its two lines, so that case expects "second" together with the
    // lines. Two uuid members inside one board make no text, so the UUID becomes empty instead of
    // staying BEFORE. In the nesting case the wrapping root is one level and the x elements add
    // m_maxNestingDepth - 1, which lands exactly on the limit.
    const SummaryCase cases[] = {
        {"as vCenter sends it", CFakeVcenter::summaryXml(host), QString(), true, fakeTexts, {}},
        {"with the declarations of the answer", CFakeVcenter::summaryXml(host),
         QStringLiteral(" xmlns=\"urn:vim25\" xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"") + xsi,
         true, fakeTexts, {}},
        {"members in another order, among others", PRODUCT + uptime.arg(55) + QStringLiteral("<runtime><x/></runtime>")
             + uuid.arg(QStringLiteral("u-1")),
         QString(), true, withProduct(QStringLiteral("u-1"), QStringLiteral("55")), {}},
        {"text kept as it stands, references resolved",
         uuid.arg(QStringLiteral(" a&amp;b<![CDATA[<c>]]> ")) + uptime.arg(QStringLiteral("&#49;2")), QString(), true,
         {QStringLiteral(" a&b<c> "), QStringLiteral("12"), BEFORE, BEFORE, BEFORE}, {}},
        {"two boards: the second counts", uuid.arg(QStringLiteral("first")) + uuid.arg(QStringLiteral("second")),
         QString(), true, {QStringLiteral("second"), BEFORE, BEFORE, BEFORE, BEFORE}, {}},
        {"an empty board among two", uuid.arg(QString()) + uuid.arg(QStringLiteral("second")), QString(), true,
         {QStringLiteral("second"), BEFORE, BEFORE, BEFORE, BEFORE}, emptyLines("Profile UUID is Empty")},
        {"a first board of text only makes the boards a list of texts",
         QStringLiteral("<hardware>plain</hardware>") + uuid.arg(QStringLiteral("second")), QString(), true, kept(), {}},
        {"a board with attributes is an object", QStringLiteral("<hardware xsi:type=\"HostHardwareSummary\"><uuid>u-2"
                                                                "</uuid></hardware>"),
         QString(), true, {QStringLiteral("u-2"), BEFORE, BEFORE, BEFORE, BEFORE}, {}},
        {"a uuid given twice, or with an attribute, is no text",
         QStringLiteral("<hardware><uuid>a</uuid><uuid>b</uuid></hardware><quickStats><uptime unit=\"s\">9</uptime>"
                        "</quickStats>"),
         QString(), true, {QString(), QString(), BEFORE, BEFORE, BEFORE},
         emptyLines("Profile UUID is Empty") + emptyLines("Host uptime  is Empty")},
        {"prefixed names go by their local names",
         QStringLiteral("<p:hardware><xsi:uuid>u-3</xsi:uuid></p:hardware>"), QStringLiteral(" xmlns:p=\"urn:p\""), true,
         {QStringLiteral("u-3"), BEFORE, BEFORE, BEFORE, BEFORE}, {}},
        {"two configs: no product", PRODUCT + PRODUCT, QString(), true, kept(), {}},
        {"two products in the config: none", QStringLiteral("<config><product><version>1</version></product>"
                                                            "<product><version>2</version></product></config>"),
         QString(), true, kept(), {}},
        {"a product without its texts empties them", QStringLiteral("<config><product><name>x</name></product></config>"),
         QString(), true, {BEFORE, BEFORE, QString(), QString(), QString()}, {}},
        {"nesting as deep as the trees allow",
         QStringLiteral("<x>").repeated(CHIntent::m_maxNestingDepth - 1)
             + QStringLiteral("</x>").repeated(CHIntent::m_maxNestingDepth - 1) + uuid.arg(QStringLiteral("deep")),
         QString(), true, {QStringLiteral("deep"), BEFORE, BEFORE, BEFORE, BEFORE}, {}},
        {"an empty summary", QString(), QString(), true, kept(), {}},
    };
    // The checks in the loop do not stop the test, so newLines() runs in each round and a failed
    // case leaves no lines behind for the next.
    for (const SummaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList texts;
        EXPECT_EQ(read(c.summaryXml, c.scope, texts), c.read);
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(newLines(), c.lines);
    }
}

// What counts is whether the parent is there. Without hardware or quickStats the text stays BEFORE
// and nothing is logged; with the parent but no usable child the text becomes empty and two lines
// name it. A config without a product follows the first pattern: its texts stay and the log is
// silent.
TEST_F(SoapVMwareSummaryTest, MissingMembersLeaveTheirTextsAndSayWhichIsEmpty)
{
    // Has no scope or result column, because each case is read with an empty scope and must
    // succeed.
    const struct {
        const char* name;
        QString summaryXml;
        QStringList texts;
        QStringList lines;
    } cases[] = {
        {"no members at all", QStringLiteral("<runtime><powerState>poweredOn</powerState></runtime>"), kept(), {}},
        {"a board without its uuid", QStringLiteral("<hardware><vendor>Kyt</vendor></hardware>") + PRODUCT,
         withProduct(QString(), BEFORE), emptyLines("Profile UUID is Empty")},
        {"an empty uuid", QStringLiteral("<hardware><uuid/></hardware><quickStats><uptime>1</uptime></quickStats>"),
         {QString(), QStringLiteral("1"), BEFORE, BEFORE, BEFORE}, emptyLines("Profile UUID is Empty")},
        {"statistics without the uptime", QStringLiteral("<quickStats><overallCpuUsage>7</overallCpuUsage></quickStats>"),
         {BEFORE, QString(), BEFORE, BEFORE, BEFORE}, emptyLines("Host uptime  is Empty")},
        {"a config without a product", QStringLiteral("<config><name>esx7</name></config>"), kept(), {}},
        {"a config of text only", QStringLiteral("<config>none</config>"), kept(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList texts;
        EXPECT_TRUE(read(c.summaryXml, QString(), texts));
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(newLines(), c.lines);
    }
}

// A refusal must be all or nothing: false is returned, the five texts are untouched and a single
// debug line is written, however much of the summary was valid before the fault.
TEST_F(SoapVMwareSummaryTest, MalformedOrOversizedSummariesAreRefusedWithOneShortLine)
{
    // Valid members placed ahead of a fault. A reader that stored texts as it went would leave
    // "u-1" or the product behind, and the comparison with kept() would show it.
    const QString good = QStringLiteral("<hardware><uuid>u-1</uuid></hardware>") + PRODUCT;
    // Adding nodesLeft empty elements to the three fills the tree exactly to m_maxNodes; one more
    // passes the bound.
    const int nodesLeft = CHIntent::m_maxNodes - 3; // the wrapping root, hardware and uuid
    // The last case passes the bound through text: nodesLeft - 10 elements leave room for ten
    // nodes, t takes one of them, and its text is long enough to count for ten more. In the
    // nesting case m_maxNestingDepth elements below the wrapping root go one level too deep.
    const struct {
        const char* name;
        QString summaryXml;
        QString scope;
    } cases[] = {
        {"an element left open", good + QStringLiteral("<quickStats><uptime>5</uptime>"), QString()},
        {"end tags crossed", QStringLiteral("<hardware><uuid>u-1</hardware></uuid>"), QString()},
        {"an undeclared prefix", good + QStringLiteral("<hardware><nowhere:uuid>x</nowhere:uuid></hardware>"), QString()},
        {"a prefix undeclared in its scope", QStringLiteral("<p:hardware/>"), QStringLiteral(" xmlns:q=\"urn:q\"")},
        {"an undefined entity", QStringLiteral("<hardware><uuid>&kyt;</uuid></hardware>"), QString()},
        {"a stray markup character", good + QStringLiteral("<quickStats><uptime>1 < 2</uptime></quickStats>"), QString()},
        {"a section end in text", QStringLiteral("<hardware><uuid>u]]>1</uuid></hardware>"), QString()},
        {"an attribute twice", QStringLiteral("<hardware a=\"1\" a=\"2\"><uuid>u-1</uuid></hardware>"), QString()},
        {"a control character", QStringLiteral("<hardware><uuid>u\x01</uuid></hardware>"), QString()},
        {"content after the summary's end", good + QStringLiteral("</parent><parent/>"), QString()},
        {"nesting deeper than the trees allow",
         good + QStringLiteral("<x>").repeated(CHIntent::m_maxNestingDepth)
             + QStringLiteral("</x>").repeated(CHIntent::m_maxNestingDepth),
         QString()},
        {"more elements than a tree may hold",
         QStringLiteral("<hardware><uuid>u-1</uuid></hardware>") + QStringLiteral("<x/>").repeated(nodesLeft + 1),
         QString()},
        {"a text that takes the nodes past the bound",
         QStringLiteral("<hardware><uuid>u-1</uuid></hardware>") + QStringLiteral("<x/>").repeated(nodesLeft - 10)
             + QStringLiteral("<t>") + QString(10 * CHIntent::m_textCharsPerNode, QLatin1Char('u'))
             + QStringLiteral("</t>"),
         QString()},
    };
    // Opened before the loop so that it gathers the records of all the cases, which are counted
    // together afterwards.
    ScopedLogCapture serviceLog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList texts;
        EXPECT_FALSE(read(c.summaryXml, c.scope, texts));
        EXPECT_EQ(texts, kept());
        const QStringList lines = newLines();
        // Has to stop the test on failure, because the checks below call first(), which must not
        // be used on an empty list.
        ASSERT_EQ(lines.size(), 1) << qPrintable(lines.join(QLatin1Char('\n')));
        // The length expected in the line is that of the summary text alone, without the scope or
        // the wrapping root.
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Summary of host %1 could not be read (%2 characters): ")
                                                 .arg(HOST)
                                                 .arg(c.summaryXml.size())))
            << qPrintable(lines.first());
        // A fixed limit for all cases, including the summaries made of thousands of repeated
        // elements, so the line cannot grow with its input.
        EXPECT_LT(lines.first().size(), 300) << "the line names the fault, never the summary";
    }
    // Each refusal is an ERROR record of the service's log as well.
    EXPECT_EQ(serviceLog.text().count(QRegularExpression(QStringLiteral("^\\[ERROR\\] :: .*Summary of host"),
                                                         QRegularExpression::MultilineOption)),
              int(std::size(cases)));

    // At the bounds themselves the summary is still read.
    QStringList texts;
    // The counterpart of the case with nodesLeft + 1 elements: together they pin the bound from
    // both sides, so a check that is off by one fails one of the two.
    EXPECT_TRUE(read(QStringLiteral("<hardware><uuid>u-1</uuid></hardware>") + QStringLiteral("<x/>").repeated(nodesLeft),
                     QString(), texts));
    EXPECT_EQ(texts.first(), QLatin1String("u-1"));
}
