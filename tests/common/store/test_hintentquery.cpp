// Record queries: all, find by condition, by member values and by value lists, findOne,
// counting; values from outside select exactly the rows that hold them.
#include <gtest/gtest.h>

#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"
#include "registerhelper.h"

// Saves a small fixed set of records and checks which of them each search form returns, in what
// order, and what the ok flag says afterwards. Expected results are written as lists of node_id
// values, which ids() reads from the returned records. The fixture saves five nodes before each of
// its tests, and one test adds more rows while another adds a link row that breaks a record. An
// empty result with ok true means nothing matched, while ok false means the search or a load
// failed. The last test checks only the SQL text and needs no fixture.
REGISTER_HINTENT_CLASS(CDbtNode);

namespace {

// The searches take the class by name, and the same text is the table name in the generated SQL.
const QString kNode = QStringLiteral("CDbtNode");

// Keeps the order of the records, so comparing the result checks sorting and paging as well as the
// selection. Entries must not be null, since each one is dereferenced.
QStringList ids(const HIntentList& records)
{
    QStringList result;
    bool ok = false;
    for (const HSharedPtr& record : records)
        result.append(record->gs(QStringLiteral("node_id"), ok));
    return result;
}

// The tests count on exactly the five rows of SetUp at their start: recordCount expects 5, and the
// expected lists name every match.
class HIntentQueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes googletest skip the test body, so no search runs on a
        // database that is not ready or only partly filled.
        ASSERT_TRUE(m_db.ready());
        // Saved in this order, so h_id follows it.
        const QList<QPair<QString, int>> nodes = {{QStringLiteral("esx-b"), 3}, {QStringLiteral("esx-a"), 1},
                                                  {QStringLiteral("esx-d"), 2}, {QStringLiteral("esx-c"), 3},
                                                  {QStringLiteral("esx host 1"), 5}};
        for (const auto& node : nodes) {
            // Only the two nodes with state 3, esx-b and esx-c, get the label "three"; the other
            // three have an empty label. Searches by state and label together rely on this.
            CDbtNode record = CDbtNode::make(node.first, node.second, node.second == 3 ? QStringLiteral("three") : QString());
            ASSERT_GT(record.save(-1, QString()), 0);
        }
    }

    CTestDatabase m_db;
};

TEST_F(HIntentQueryTest, ConditionSearchesOrderAndPage)
{
    bool ok = false;
    // Braces enclose a value, and a bare word names a member. Only esx-a, with state 1, falls
    // outside the condition.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("state >= {2}"), 0, 9999, QStringLiteral("h_id"), true)),
              (QStringList{QStringLiteral("esx-b"), QStringLiteral("esx-d"), QStringLiteral("esx-c"),
                           QStringLiteral("esx host 1")}));
    EXPECT_TRUE(ok);
    // Descending text order puts "esx host 1" last, because a blank sorts before the hyphen in the
    // other names.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("state >= {2}"), 0, 9999, QStringLiteral("node_id"), false)),
              (QStringList{QStringLiteral("esx-d"), QStringLiteral("esx-c"), QStringLiteral("esx-b"),
                           QStringLiteral("esx host 1")}));
    // The two numbers are the rows to skip and the most to return. Of the four matches b, d, c and
    // "esx host 1", skipping one and taking two leaves d and c.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("state >= {2}"), 1, 2, QStringLiteral("h_id"), true)),
              (QStringList{QStringLiteral("esx-d"), QStringLiteral("esx-c")}));
    // The group selects esx-b and esx-c by state 3 and esx-a by state 1; the label test then drops
    // the two labelled "three". Without the grouping, AND would bind tighter than OR and the state
    // 3 rows would stay.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("( state = {3} OR state < {2} ) AND label != {three}"), 0,
                                 9999, QStringLiteral("h_id"), true)),
              QStringList{QStringLiteral("esx-a")});
    // The hyphen in the pattern leaves out "esx host 1". Sorting by an unknown member falls back
    // to h_id and keeps the requested direction, so the last saved match, esx-c, comes first.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("node_id LIKE {esx-%}"), 0, 9999, QStringLiteral("nosuch"),
                                 false)),
              (QStringList{QStringLiteral("esx-c"), QStringLiteral("esx-d"), QStringLiteral("esx-a"), QStringLiteral("esx-b")}));
    // A value with blanks is compared as written.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("node_id = {esx host 1}"), 0, 9999, QStringLiteral("h_id"), true)),
              QStringList{QStringLiteral("esx host 1")});
    // Comparing two members.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("node_id = label"), 0, 9999, QStringLiteral("h_id"), true)),
              QStringList());
    EXPECT_TRUE(ok);

    // Both esx-b and esx-c have state 3; the one saved first is expected.
    const HSharedPtr first = CHIntent::findOne(kNode, ok, QStringLiteral("state = {3}"));
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids({first}), QStringList{QStringLiteral("esx-b")});
    // No match gives a null pointer but leaves ok true, which is how callers tell it from a search
    // that could not run.
    EXPECT_TRUE(CHIntent::findOne(kNode, ok, QStringLiteral("state = {42}")).isNull());
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids({CHIntent::findOne(kNode, ok, QStringLiteral("label"), QStringLiteral("three"))}),
              QStringList{QStringLiteral("esx-b")});
    EXPECT_EQ(ids({CHIntent::findOne(kNode, ok, QStringList{QStringLiteral("state"), QStringLiteral("label")},
                                     QStringList{QStringLiteral("3"), QStringLiteral("three")})}),
              QStringList{QStringLiteral("esx-b")});
}

TEST_F(HIntentQueryTest, SearchesThatCannotRunReportItThroughOk)
{
    // An empty logged text means the search has to fail without logging anything.
    struct Case
    {
        const char* name;
        QString condition;
        const char* logged; // what the search logs, if anything
    };
    // In "state = 5" the right side has no braces, so it is not a value, and no member has that
    // name. Only the condition that does not parse is expected to log a message.
    const QList<Case> cases = {
        {"misspelt member", QStringLiteral("stat = {1}"), ""},
        {"class.member form", QStringLiteral("CDbtNode.state = {1}"), ""},
        {"number as right side", QStringLiteral("state = 5"), ""},
        {"condition that does not parse", QStringLiteral("state = {1} XOR label = {x}"),
         "Error parsing string operator at state = {1}"},
    };
    for (const Case& c : cases) {
        // Starts as true, so the check below passes only if the search itself cleared it. The
        // capture is also new for each case, so messages do not carry over.
        bool ok = true;
        ScopedLogCapture log;
        EXPECT_TRUE(CHIntent::find(kNode, ok, c.condition, 0, 9999, QStringLiteral("h_id"), true).isEmpty()) << c.name;
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(log.messages().join(QLatin1Char('\n')).toStdString(), std::string(c.logged)) << c.name;
    }

    bool ok = true;
    // One capture spans the calls below, and the final check for an empty list shows that none of
    // them logged.
    ScopedLogCapture log;
    EXPECT_TRUE(CHIntent::find(QStringLiteral("NoSuchClass"), ok, QStringLiteral("a = {1}"), 0, 9, QString(), true).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(CHIntent::all(QStringLiteral("NoSuchClass"), ok, 0, 9, QString(), true).isEmpty());
    EXPECT_FALSE(ok);
    // With a single member and value, a null value makes the search fail. The form taking lists
    // accepts one and matches the empty text.
    EXPECT_TRUE(CHIntent::find(kNode, ok, QStringLiteral("label"), QString(), 0, 9, QString(), true).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(CHIntent::find(kNode, ok, QStringLiteral("nosuch"), QStringLiteral("x"), 0, 9, QString(), true).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(CHIntent::findOne(kNode, ok, QString()).isNull());
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.messages(), QStringList());
    // An unknown class counts as -1, which keeps it apart from a table with no rows.
    EXPECT_EQ(CHIntent::recordCount(QStringLiteral("NoSuchClass")), -1);
}

TEST_F(HIntentQueryTest, MemberValueAndListSearches)
{
    bool ok = false;
    EXPECT_EQ(ids(CHIntent::all(kNode, ok, 0, 9999, QStringLiteral("h_id"), true)).size(), 5);
    EXPECT_EQ(ids(CHIntent::all(kNode, ok, 2, 2, QStringLiteral("h_id"), true)),
              (QStringList{QStringLiteral("esx-d"), QStringLiteral("esx-c")}));
    EXPECT_EQ(CHIntent::recordCount(kNode), 5);

    // The value is passed as text but matches the integer member state. Descending h_id puts esx-c
    // before esx-b.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("state"), QStringLiteral("3"), 0, 9999,
                                 QStringLiteral("h_id"), false)),
              (QStringList{QStringLiteral("esx-c"), QStringLiteral("esx-b")}));
    // A listed value that no row holds, here "none", adds nothing to the result and does not stop
    // the others from matching.
    EXPECT_EQ(ids(CHIntent::findValuesInList(kNode, ok, QStringLiteral("node_id"),
                                             {QStringLiteral("esx-a"), QStringLiteral("esx host 1"), QStringLiteral("none")},
                                             0, 9999, QStringLiteral("h_id"), true)),
              (QStringList{QStringLiteral("esx-a"), QStringLiteral("esx host 1")}));

    // Every pair narrows the search, an empty value included: it matches the empty text.
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringList{QStringLiteral("state"), QStringLiteral("label")},
                                 QStringList{QStringLiteral("3"), QString()}, 0, 9999, QStringLiteral("h_id"), true)),
              QStringList());
    // The empty result above is a real answer: both nodes with state 3 are labelled "three", so
    // none has an empty label. Had the empty value been skipped, both would have been returned.
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringList{QStringLiteral("state"), QStringLiteral("label")},
                                 QStringList{QStringLiteral("1"), QString()}, 0, 9999, QStringLiteral("h_id"), true)),
              QStringList{QStringLiteral("esx-a")});
    // A pair naming no member makes the search unusable rather than wider.
    EXPECT_TRUE(CHIntent::find(kNode, ok, QStringList{QStringLiteral("state"), QStringLiteral("nosuch")},
                               QStringList{QStringLiteral("3"), QStringLiteral("x")}, 0, 9999, QStringLiteral("h_id"), true)
                    .isEmpty());
    EXPECT_FALSE(ok);
    // One member with no value for it is refused, as the two lists have to pair up.
    EXPECT_TRUE(CHIntent::find(kNode, ok, QStringList{QStringLiteral("state")}, QStringList(), 0, 9, QString(), true).isEmpty());
    EXPECT_FALSE(ok);
}

TEST_F(HIntentQueryTest, OutsideValuesMatchExactlyTheRowsHoldingThem)
{
    // Values that would change the query if pasted into its text: quotes, a percent sequence,
    // conditions that are true for every row, and the column names of two members.
    const QStringList awkward = {QStringLiteral("it's"),
                                 QStringLiteral("say \"hi\""),
                                 QStringLiteral("a%20b"),
                                 QStringLiteral("x' OR '1'='1"),
                                 QStringLiteral("x\" OR \"1\"=\"1"),
                                 QStringLiteral("node_id_h_STRING"),
                                 QStringLiteral("label_h_STRING"),
                                 QStringLiteral("v|$|w")};
    // All of them are saved before the first search, so each search has to pick its one row from
    // among the other awkward values and the fixture's nodes.
    for (const QString& id : awkward)
        ASSERT_GT(CDbtNode::make(id, 9).save(-1, QString()), 0) << id.toStdString();

    for (const QString& id : awkward) {
        bool ok = false;
        // The condition language cannot carry braces; every other value goes through it verbatim.
        const QString condition = QStringLiteral("node_id = {%1}").arg(id);
        // Comparing with a list of exactly one id catches both a missed row and extra ones. If "x'
        // OR '1'='1" were read as SQL, every row would come back.
        EXPECT_EQ(ids(CHIntent::find(kNode, ok, condition, 0, 9999, QStringLiteral("h_id"), true)), QStringList{id})
            << id.toStdString();
        EXPECT_EQ(ids({CHIntent::findOne(kNode, ok, condition)}), QStringList{id}) << id.toStdString();
        EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringLiteral("node_id"), id, 0, 9999, QStringLiteral("h_id"), true)),
                  QStringList{id});
        EXPECT_EQ(ids(CHIntent::find(kNode, ok, QStringList{QStringLiteral("node_id")}, QStringList{id}, 0, 9999,
                                     QStringLiteral("h_id"), true)),
                  QStringList{id});
        EXPECT_EQ(ids(CHIntent::findValuesInList(kNode, ok, QStringLiteral("node_id"), {id}, 0, 9999,
                                                 QStringLiteral("h_id"), true)),
                  QStringList{id});
        EXPECT_TRUE(CHIntent::isPresent(kNode, ok, QStringLiteral("node_id"), id));
    }
    // "a%20b" is not "a b".
    bool ok = false;
    EXPECT_TRUE(CHIntent::find(kNode, ok, QStringLiteral("node_id = {a b}"), 0, 9, QString(), true).isEmpty());
    EXPECT_TRUE(ok);
}

TEST_F(HIntentQueryTest, ARecordThatCannotBeLoadedIsNotHandedOut)
{
    // A link row naming a class that does not exist: the record cannot be rebuilt.
    const qlonglong broken =
        m_db.value(QStringLiteral("SELECT h_id_h_LONGLONG FROM CDbtNode WHERE node_id_h_STRING='esx-d'")).toLongLong();
    // The link row hangs on esx-d through parent_id, so its own row still matches searches and the
    // failure appears only when the record is loaded.
    ASSERT_TRUE(m_db.exec(QStringLiteral("INSERT INTO CDbtNode_polymorphic (parent_id,child_id,child_type,child_name) "
                                         "VALUES (%1, 1, 'NoSuchClass', 'items')")
                              .arg(broken)));
    bool ok = true;
    ScopedLogCapture log;
    // One bad record does not empty the result: the four others are returned while ok turns false,
    // so a caller must check ok to know the list is incomplete.
    const HIntentList found = CHIntent::all(kNode, ok, 0, 9999, QStringLiteral("h_id"), true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(found.size(), 4);
    EXPECT_FALSE(ids(found).contains(QStringLiteral("esx-d")));
    EXPECT_TRUE(log.messages().contains(QStringLiteral("CDbtNode Error :: found record %1 could not be loaded").arg(broken)));
    // The row matches but cannot be loaded, so the pointer is null with ok false, unlike a plain
    // miss, which leaves ok true.
    EXPECT_TRUE(CHIntent::findOne(kNode, ok, QStringLiteral("node_id"), QStringLiteral("esx-d")).isNull());
    EXPECT_FALSE(ok);
}

TEST(HIntentQueryTexts, SortAndLimitClauses)
{
    CDbtNode node;
    EXPECT_EQ(node.sortOrderString(QStringLiteral("nosuch"), true), QStringLiteral(" ORDER BY \"h_id_h_LONGLONG\" ASC"));
    EXPECT_EQ(node.sortOrderString(QStringLiteral("state"), false), QStringLiteral(" ORDER BY \"state_h_LONGLONG\" DESC"));
    // Without rows to skip the clause holds only the count; otherwise the number to skip comes
    // first, as in "10 , 5".
    EXPECT_EQ(CHIntent::limitString(0, 5), QStringLiteral(" LIMIT 5 "));
    EXPECT_EQ(CHIntent::limitString(10, 5), QStringLiteral(" LIMIT 10 , 5"));
    QVariantList parameters;
    // The value leaves the SQL text: ?1 stands in its place and a"b goes into parameters
    // unchanged, so its quote needs no escaping. Member names become quoted column names.
    EXPECT_EQ(node.makeConditionSearchQuery(QStringLiteral("node_id = {a\"b}"), 0, 9999, QStringLiteral("h_id"), true,
                                            parameters),
              QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CDbtNode\" WHERE \"node_id_h_STRING\" = ?1 ORDER BY "
                             "\"h_id_h_LONGLONG\" ASC LIMIT 9999 "));
    EXPECT_EQ(parameters, QVariantList{QStringLiteral("a\"b")});
}

} // namespace
