// The condition language: accepted conditions with their marked form and values, and the
// messages of the ones refused.
#include <gtest/gtest.h>

#include "conditionparser.h"
#include "common/store/dbtesthelpers.h"

namespace {

// One condition with its expected result: an accepted one fills marked and values, a refused one
// has a null marked and fills message.
struct ParseCase
{
    const char* condition;
    const char* marked; // null when the condition is refused
    QStringList values;
    const char* message; // the message logged for a refused condition
};

// GoogleTest finds this through the argument's namespace and shows the condition as the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << '"' << c.condition << '"';
}

class ConditionParserTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ConditionParserTest, MarkedConditionOrMessage)
{
    const ParseCase& c = GetParam();
    CConditionParser parser(QString::fromUtf8(c.condition));
    // Capturing begins before start(), because the messages of a refused condition are logged
    // during that call and an accepted one must log nothing.
    ScopedLogCapture log;
    const QString marked = parser.start();
    const QStringList logged = log.messages();
    if (c.marked) {
        EXPECT_EQ(marked.toStdString(), std::string(c.marked));
        EXPECT_EQ(parser.getValues(), c.values);
        EXPECT_TRUE(logged.isEmpty()) << logged.join(QLatin1Char('\n')).toStdString();
    } else {
        // A refused condition must return no partly marked text; its values are not checked.
        EXPECT_EQ(marked, QString());
        // One record; the log keeps no blanks at the end of a line.
        EXPECT_EQ(logged.join(QLatin1Char('\n')).toStdString(), QString::fromUtf8(c.message).trimmed().toStdString());
    }
}

// The marked form puts |$| on both sides of the operator and sets parentheses off with blanks. A
// braced value is quoted with its blanks turned into %20, while getValues() keeps it as written:
// {x y} gives "x%20y" in the text and x y in the list. A bare word such as b or 5 stays unquoted
// and adds no value. The joining word is put in capitals, so "and" becomes AND, but an operator
// such as LiKe keeps its case.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ConditionParserTest,
    ::testing::Values(
        ParseCase{"a={1}", "a|$|=|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a = {1}", "a|$|=|$|\"1\"", {"1"}, nullptr},
        ParseCase{"  a = {1} \n", "a|$|=|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a = {x y}", "a|$|=|$|\"x%20y\"", {"x y"}, nullptr},
        ParseCase{"a = {x\ty}", "a|$|=|$|\"x\ty\"", {"x\ty"}, nullptr},
        // Values are kept as written: a "%20" in a value stays a "%20", quotes stay quotes.
        ParseCase{"path = {/a%20b/it's \"x\"}", "path|$|=|$|\"/a%20b/it's%20\"x\"\"", {"/a%20b/it's \"x\""}, nullptr},
        ParseCase{"a = {1} and b = {2}", "a|$|=|$|\"1\" AND b|$|=|$|\"2\"", {"1", "2"}, nullptr},
        ParseCase{"( a = {1} ) OR b = {2}", "( a|$|=|$|\"1\" ) OR b|$|=|$|\"2\"", {"1", "2"}, nullptr},
        ParseCase{"((a={1}))", "( ( a|$|=|$|\"1\" ) )", {"1"}, nullptr},
        ParseCase{"node_id = {esx host 1} AND ( node_state >= {3} OR node_force_flag != {true} )",
                  "node_id|$|=|$|\"esx%20host%201\" AND ( node_state|$|>=|$|\"3\" OR node_force_flag|$|!=|$|\"true\" )",
                  {"esx host 1", "3", "true"}, nullptr},
        ParseCase{"a = b", "a|$|=|$|b", {}, nullptr},
        ParseCase{"a = 5", "a|$|=|$|5", {}, nullptr},
        ParseCase{"a <> {1}", "a|$|<>|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a != {1}", "a|$|!=|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a == {1}", "a|$|==|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a < {1}", "a|$|<|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a <= {1}", "a|$|<=|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a > {1}", "a|$|>|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a>={1}", "a|$|>=|$|\"1\"", {"1"}, nullptr},
        ParseCase{"a LiKe {x%}", "a|$|LiKe|$|\"x%\"", {"x%"}, nullptr},
        ParseCase{"Class.member = {v}", "Class.member|$|=|$|\"v\"", {"v"}, nullptr}));

// Where the quoted text stops is part of what is expected: XOR is refused with "a = {1}", while
// ANY, which starts like AND, gets one letter further to "a = {1} A". In "a => {1}" the = is taken
// as the operator, so the > fails as a value. A joining word needs a blank on both sides, even
// before a parenthesis or the end. Empty braces are refused, and so is a line break before the
// operator, though the accepted list allows one at the end.
INSTANTIATE_TEST_SUITE_P(
    Refused, ConditionParserTest,
    ::testing::Values(ParseCase{"", nullptr, {}, "Error parsing ident at "},
                      ParseCase{"= {1}", nullptr, {}, "Error parsing ident at = {1}"},
                      ParseCase{"a {1}", nullptr, {}, "Error parsing operator at a"},
                      ParseCase{"a\n= {1}", nullptr, {}, "Error parsing operator at "},
                      ParseCase{"a => {1}", nullptr, {}, "Error parsing ident/value at a "},
                      ParseCase{"a = {}", nullptr, {}, "Error parsing ident/value at a = "},
                      ParseCase{"a = {1", nullptr, {}, "Error parsing ident/value at a = {"},
                      ParseCase{"a = {1}AND b = {2}", nullptr, {}, "Error parsing, expecting a space at a = {1}AN"},
                      ParseCase{"a = {1} AND", nullptr, {}, "Error parsing, expecting a space at a = {1} AN"},
                      ParseCase{"a = {1} AND(b = {2})", nullptr, {}, "Error parsing, expecting a space at a = {1} AN"},
                      ParseCase{"a = {1} XOR b = {2}", nullptr, {}, "Error parsing string operator at a = {1}"},
                      ParseCase{"a = {1} , b = {2}", nullptr, {}, "Error parsing string operator at a = {1}"},
                      ParseCase{"a = {1} ANY b = {2}", nullptr, {}, "Error parsing string operator at a = {1} A"},
                      ParseCase{"(a = {1}", nullptr, {}, "Error parsing, expecting a ) at (a = {1"},
                      ParseCase{"a = {1})", nullptr, {}, "Error parsing, additional parenthese  a = {1}"}));

TEST(ConditionParserCharacters, ReadingPastTheEndStaysPut)
{
    CConditionParser parser(QStringLiteral("ab"));
    // The parser starts in front of the first character, so there is no current one until
    // something is read.
    EXPECT_TRUE(parser.current().isNull());
    // Looking ahead does not move the position: the read that follows still returns the same 'a'.
    EXPECT_EQ(parser.lookAhead(1), QLatin1Char('a'));
    EXPECT_EQ(parser.readNext(), QLatin1Char('a'));
    EXPECT_EQ(parser.readNext(), QLatin1Char('b'));
    EXPECT_TRUE(parser.readNext().isNull());
    // The failed read returned a null character but left the position on 'b', the last one read.
    EXPECT_EQ(parser.current(), QLatin1Char('b'));
    EXPECT_TRUE(parser.lookAhead(1).isNull());
}

} // namespace
