// The query over several record classes.
#include <QMap>
#include <gtest/gtest.h>

#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"
#include "registerhelper.h"

// Fills a test database with nodes, their items and peers, then asks CHIntent::join for columns of
// one or both record classes and checks the rows it returns. SetUp runs before every test, and the
// expected counts and texts follow from its data, so a change there changes the expectations
// below. Two of the three peers refer to a stored node, which makes a join of the classes smaller
// than either table. The last test passes requests that have to fail and compares the captured log
// as well.
REGISTER_HINTENT_CLASS(CDbtPeer);

namespace {

// Drops the ok flag, so a failed read shows up only as a text that differs from the expected one.
QString text(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    return record->gs(member, ok);
}

// GoogleTest builds a new fixture object for each test, so no test sees rows that another one
// stored.
class HIntentJoinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        // The number n is also passed to make, and the tests select by it through CDbtNode.state:
        // state >= 2 leaves node-2 and node-3, state = 3 only node-3.
        for (int n = 1; n <= 3; ++n) {
            CDbtNode node = CDbtNode::make(QStringLiteral("node-%1").arg(n), n);
            // Node n gets n items, so the child count identifies its parent: node-3 holds item-3-0
            // to item-3-2.
            for (int i = 0; i < n; ++i) {
                CDbtItem item = CDbtItem::make(QStringLiteral("item-%1-%2").arg(n).arg(i), i);
                node.append(QStringLiteral("items"), &item, true);
            }
            ASSERT_GT(node.save(-1, QString()), 0);
        }
        addPeer(QStringLiteral("p1"), QStringLiteral("node-2"), QStringLiteral("it's \"two\""));
        addPeer(QStringLiteral("p2"), QStringLiteral("node-3"), QStringLiteral("three"));
        // No node is called node-9, so this peer has to drop out of every join on node_ref.
        addPeer(QStringLiteral("p3"), QStringLiteral("node-9"), QStringLiteral("nobody"));
    }

    // A failed assertion here leaves only this helper and SetUp goes on, but GoogleTest then skips
    // the test body because the failure is fatal.
    void addPeer(const QString& id, const QString& node, const QString& note)
    {
        CDbtPeer peer;
        peer.amm(QStringLiteral("peer_id"), id);
        peer.amm(QStringLiteral("node_ref"), node);
        peer.amm(QStringLiteral("note"), note);
        ASSERT_GT(peer.save(-1, QString()), 0);
    }

    CTestDatabase m_db;
};

TEST_F(HIntentJoinTest, TwoClassesWithTheChildrenOfTheirRecords)
{
    bool ok = false;
    // Traced through the fixture: p1 pairs with node-2, p2 with node-3, p3 with nothing, and
    // node-1 fails the state condition, which leaves two rows.
    const HIntentList rows = CHIntent::join(
        {QStringLiteral("CDbtNode.node_id"), QStringLiteral("CDbtNode.items"), QStringLiteral("CDbtPeer.note (comment)")}, ok,
        QStringLiteral("CDbtNode.node_id = CDbtPeer.node_ref AND CDbtNode.state >= {2}"), QString(), false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 2);
    // Keyed by node_id so that the checks do not depend on the order of the rows.
    QMap<QString, HSharedPtr> byNode;
    for (const HSharedPtr& row : rows)
        byNode.insert(text(row, QStringLiteral("node_id")), row);
    ASSERT_TRUE(byNode.contains(QStringLiteral("node-2")));
    const HSharedPtr two = byNode.value(QStringLiteral("node-2"));
    EXPECT_EQ(two->getName(), QStringLiteral("CHIntent"));
    EXPECT_EQ(text(two, QStringLiteral("comment")), QStringLiteral("it's \"two\""));
    ASSERT_EQ(two->lcount(QStringLiteral("items")), 2);
    bool itemOk = false;
    EXPECT_EQ(text(two->ghlAt(QStringLiteral("items"), 1, itemOk), QStringLiteral("label")), QStringLiteral("item-2-1"));
    EXPECT_EQ(byNode.value(QStringLiteral("node-3"))->lcount(QStringLiteral("items")), 3);
    // The row ids used to find the children are not part of the result.
    EXPECT_FALSE(two->hasMember(QStringLiteral("h_id")));
    // The three are node_id, items and comment, the name given in parentheses for CDbtPeer.note.
    EXPECT_EQ(two->getMemberList().size(), 3);
}

TEST_F(HIntentJoinTest, WholeClassesConditionsOnOtherClassesAndPaging)
{
    bool ok = false;
    // A value with quotes is bound, not written into the statement.
    HIntentList rows = CHIntent::join({QStringLiteral("CDbtPeer.*")}, ok,
                                      QStringLiteral("CDbtPeer.note = {it's \"two\"}"), QString(), false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    for (const char* member : {"peer_id", "node_ref", "note", "h_id", "attachable_id", "attachable_type", "created_at",
                               "update_at"})
        EXPECT_TRUE(rows.first()->hasMember(QLatin1String(member))) << member;
    // The names checked in the loop are the whole set, so a star that brought in anything else
    // fails here.
    EXPECT_EQ(rows.first()->getMemberList().size(), 8);

    // The condition names a class the columns do not: its table joins the FROM clause.
    rows = CHIntent::join({QStringLiteral("CDbtPeer.peer_id")}, ok,
                          QStringLiteral("CDbtPeer.node_ref = CDbtNode.node_id AND CDbtNode.state = {3}"), QString(),
                          false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(text(rows.first(), QStringLiteral("peer_id")), QStringLiteral("p2"));

    rows = CHIntent::join({QStringLiteral("CDbtNode.node_id")}, ok, QString(), QString(), false, 0, -1);
    EXPECT_EQ(rows.size(), 3);
    // With 1, 1 as the last arguments the three nodes shrink to one row; only the count is
    // checked, not which row it is.
    rows = CHIntent::join({QStringLiteral("CDbtNode.state(s)")}, ok, QString(), QString(), true, 1, 1);
    ASSERT_EQ(rows.size(), 1);
    // A last argument of 5, more than the three stored peers, still returns all of them without
    // failing.
    rows = CHIntent::join({QStringLiteral("CDbtPeer.note")}, ok, QString(), QStringLiteral("CDbtPeer.note"), false, 0, 5);
    EXPECT_EQ(rows.size(), 3);
    EXPECT_TRUE(ok);
}

TEST_F(HIntentJoinTest, ColumnsThatNameNothingFailWithTheirMessage)
{
    struct Case
    {
        QStringList columns;
        QString condition;
        const char* logged;
    };
    const QList<Case> cases = {
        {{}, QString(), ""},
        {{QStringLiteral("node_id")}, QString(), ""},
        {{QStringLiteral("NoSuchClass.x")}, QString(), "Class NoSuchClass not registered or doesn't exist"},
        {{QStringLiteral("CDbtNode.nosuch")}, QString(), "Variable nosuch not found in class CDbtNode"},
        {{QStringLiteral("CHintentTestDocument.body")}, QString(),
         "Class CHintentTestDocument is not an active record enabled class"},
        {{QStringLiteral("CDbtNode.node_id")}, QStringLiteral("CDbtNode.node_id = {a} XOR"),
         "Error parsing string operator at CDbtNode.node_id = {a}"},
        {{QStringLiteral("CDbtNode.node_id")}, QStringLiteral("CDbtNode.nosuch = {a}"),
         "Variable nosuch not found in class CDbtNode"},
    };
    for (const Case& c : cases) {
        // Starts as true so that join has to clear it itself.
        bool ok = true;
        // Created anew for each case, so the comparison with logged covers one call only; an empty
        // logged means the call fails silently.
        ScopedLogCapture log;
        EXPECT_TRUE(CHIntent::join(c.columns, ok, c.condition, QString(), false, 0, -1).isEmpty());
        EXPECT_FALSE(ok) << c.columns.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(log.messages().join(QLatin1Char('\n')).toStdString(), std::string(c.logged));
    }
    // A plain column gets a suffix for its type, a star stays as it is, and a name with two dots
    // gives an empty text.
    EXPECT_EQ(CHIntent::createTabledotVariable(QStringLiteral("CDbtNode.state")), QStringLiteral("CDbtNode.state_h_LONGLONG"));
    EXPECT_EQ(CHIntent::createTabledotVariable(QStringLiteral("CDbtNode.*")), QStringLiteral("CDbtNode.*"));
    EXPECT_EQ(CHIntent::createTabledotVariable(QStringLiteral("a.b.c")), QString());
}

} // namespace
