// List and child-object members, stored copies, member transfer and the path walk.
#include <gtest/gtest.h>

#include <memory>

#include "hintent.h"
#include "hintentinheritor.h"
#include "registerhelper.h"

namespace {

// Exercises list and child-object members of CHIntent with Google Test, using a small record class
// as the child that gets stored. Setters and append are expected to copy the objects they receive,
// while getters hand out shared pointers to the stored copies, so the checks compare addresses,
// parents and ids. A copy made as a new record shows an h_id of -1, and one kept as it is shows
// the original id. Fixture tests start from a shared tree layout, and the others build their own
// holders. Refused calls must report false and leave existing members untouched.
class CHintentListTestRecord : public CHIntentInheritor
{
public:
    CHintentListTestRecord()
    {
        setName(QStringLiteral("CHintentListTestRecord"));
        addModifyMember(QStringLiteral("value"), 0);
        enableActiveRecord();
    }
    CHintentListTestRecord(const CHintentListTestRecord&) = default;
    ~CHintentListTestRecord() override = default;
    // Copying through the derived copy constructor keeps the dynamic type and the member values;
    // the dynamic_cast checks on stored children below would fail on an object that came back as a
    // plain base.
    CHintentListTestRecord* clone() const override { return new CHintentListTestRecord(*this); }
    CHintentListTestRecord* instance() const override { return new CHintentListTestRecord(); }
};
REGISTER_HINTENT_CLASS(CHintentListTestRecord);

// Lets the case tables below hold plain char pointers, which print directly in failure messages,
// and turns them into QString at the call.
QString n(const char* name)
{
    return QLatin1String(name);
}

// Gives every child a known, non-negative h_id, so a copy that kept its id is told apart from one
// that was reset to -1. The caller owns the result, and storing it in a holder must leave this
// object as it was.
HSharedPtr record(qlonglong hId, qlonglong value)
{
    HSharedPtr made(new CHintentListTestRecord());
    made->amm(n("h_id"), hId);
    made->amm(n("value"), value);
    return made;
}

// The object must not be null. The lookup flag is dropped here, so callers judge by the returned
// number alone.
qlonglong hIdOf(const HSharedPtr& object)
{
    bool ok = false;
    return object->gll(n("h_id"), ok);
}

// One member of every list kind, a child and a few scalars.
class HIntentListTest : public ::testing::Test
{
protected:
    // A fatal assertion here keeps the test body from running, so no test works on a half-built
    // tree.
    void SetUp() override
    {
        ASSERT_TRUE(m_tree.amm(n("strings"), QStringList{n("a"), n("b")}));
        ASSERT_TRUE(m_tree.amm(n("ints"), IntList{5, 6, 7}));
        ASSERT_TRUE(m_tree.amm(n("doubles"), DoubleList{0.5}));
        ASSERT_TRUE(m_tree.amm(n("bools"), BoolList{true, false}));
        // Passing false keeps the ids 1 and 2 on the stored copies; true would reset them.
        ASSERT_TRUE(m_tree.amm(n("children"), HIntentList{record(1, 10), record(2, 20)}, false));
        ASSERT_TRUE(m_tree.amm(n("child"), record(3, 30), false));
        // An empty list must count as 0, whereas a missing or non-list member counts as -1;
        // CountAndRemove relies on this member to tell the two apart.
        ASSERT_TRUE(m_tree.amm(n("emptyStrings"), QStringList()));
        ASSERT_TRUE(m_tree.amm(n("number"), 4));
        ASSERT_TRUE(m_tree.amm(n("text"), n("t")));
    }

    // Google Test builds a new fixture object for each test, so appends and removals in one test
    // are not seen by the next.
    CHIntent m_tree{n("tree")};
};

TEST_F(HIntentListTest, WholeMemberGettersAcceptOnlyTheirOwnKind)
{
    bool ok = false;
    EXPECT_EQ(m_tree.gsl(n("strings"), ok), (QStringList{n("a"), n("b")}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_tree.gil(n("ints"), ok), (IntList{5, 6, 7}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_tree.gdl(n("doubles"), ok), DoubleList{0.5});
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_tree.gbl(n("bools"), ok), (BoolList{true, false}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_tree.ghl(n("children"), ok).size(), 2);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(m_tree.gh(n("child"), ok).isNull());
    EXPECT_TRUE(ok);

    // No conversion between kinds: each getter refuses every other member.
    const char* members[] = {"strings", "ints", "doubles", "bools", "children", "child", "number", "text", "missing"};
    for (const char* member : members) {
        const QString name = n(member);
        // Starts as true so that the first getter that refuses this member has to clear the flag
        // itself.
        ok = true;
        if (name != n("strings")) {
            EXPECT_TRUE(m_tree.gsl(name, ok).isEmpty()) << member;
            EXPECT_FALSE(ok) << member;
        }
        if (name != n("ints")) {
            EXPECT_TRUE(m_tree.gil(name, ok).isEmpty()) << member;
            EXPECT_FALSE(ok) << member;
        }
        if (name != n("doubles")) {
            EXPECT_TRUE(m_tree.gdl(name, ok).isEmpty()) << member;
            EXPECT_FALSE(ok) << member;
        }
        if (name != n("bools")) {
            EXPECT_TRUE(m_tree.gbl(name, ok).isEmpty()) << member;
            EXPECT_FALSE(ok) << member;
        }
        if (name != n("children")) {
            EXPECT_TRUE(m_tree.ghl(name, ok).isEmpty()) << member;
            EXPECT_FALSE(ok) << member;
        }
        if (name != n("child")) {
            EXPECT_TRUE(m_tree.gh(name, ok).isNull()) << member;
            EXPECT_FALSE(ok) << member;
            // These two variants must refuse the same members as gh, also by returning a null
            // pointer.
            EXPECT_TRUE(m_tree.ghsw(name, ok).isNull()) << member;
            EXPECT_TRUE(m_tree.ghsr(name, ok).isNull()) << member;
        }
    }
}

TEST_F(HIntentListTest, ElementGettersCheckKindAndIndex)
{
    struct Case {
        const char* member;
        qlonglong index;
        bool ok;
    };
    // Each getter against its own list (valid, last, count, -1), another kind and a missing name.
    const Case strings[] = {{"strings", 1, true}, {"strings", 2, false}, {"strings", -1, false},
                            {"ints", 0, false}, {"missing", 0, false}};
    for (const Case& c : strings) {
        // Starts as the opposite of the expected result, so a getter that never writes the flag
        // fails. For index 2 of the two strings, ok begins as true and has to become false.
        bool ok = !c.ok;
        const QString value = m_tree.gslAt(n(c.member), c.index, ok);
        EXPECT_EQ(ok, c.ok) << c.member << c.index;
        EXPECT_EQ(value, c.ok ? n("b") : QString()) << c.member << c.index;
    }
    const Case ints[] = {{"ints", 2, true}, {"ints", 3, false}, {"ints", -1, false},
                         {"strings", 0, false}, {"number", 0, false}, {"missing", 0, false}};
    for (const Case& c : ints) {
        bool ok = !c.ok;
        // A failed read gives -32768 instead of an element. With {5, 6, 7}, index 2 yields 7,
        // while index 3 equals the count and falls back.
        EXPECT_EQ(m_tree.gilAt(n(c.member), c.index, ok), c.ok ? 7 : -32768) << c.member << c.index;
        EXPECT_EQ(ok, c.ok) << c.member << c.index;
    }
    const Case doubles[] = {{"doubles", 0, true}, {"doubles", 1, false}, {"doubles", -1, false},
                            {"ints", 0, false}, {"missing", 0, false}};
    for (const Case& c : doubles) {
        bool ok = !c.ok;
        // The double getter has its own fallback, -65335.0, which differs from the one for
        // integers.
        EXPECT_EQ(m_tree.gdlAt(n(c.member), c.index, ok), c.ok ? 0.5 : -65335.0) << c.member << c.index;
        EXPECT_EQ(ok, c.ok) << c.member << c.index;
    }
    const Case bools[] = {{"bools", 0, true}, {"bools", 2, false}, {"bools", -1, false},
                          {"ints", 0, false}, {"missing", 0, false}};
    for (const Case& c : bools) {
        bool ok = !c.ok;
        // One expected value serves both checks: the valid case reads the true at index 0, and a
        // refused read returns false.
        EXPECT_EQ(m_tree.gblAt(n(c.member), c.index, ok), c.ok) << c.member << c.index;
        EXPECT_EQ(ok, c.ok) << c.member << c.index;
    }
    // Beyond an int index: a qlonglong far past the end is refused, not truncated into range.
    const Case children[] = {{"children", 1, true}, {"children", 2, false}, {"children", -1, false},
                             {"children", Q_INT64_C(4294967297), false}, {"child", 0, false},
                             {"missing", 0, false}};
    // Holds the stored pointers so the loop can check identity: ghlAt must return the very object
    // that the whole-list getter returns, not another copy.
    bool listOk = false;
    const HIntentList stored = m_tree.ghl(n("children"), listOk);
    for (const Case& c : children) {
        // The large index is 2^32 + 1. Cut down to 32 bits it would become 1, a valid position in
        // this two-element list, so a narrowing cast would show up as a wrong success.
        bool ok = !c.ok;
        const HSharedPtr element = m_tree.ghlAt(n(c.member), c.index, ok);
        EXPECT_EQ(ok, c.ok) << c.member << c.index;
        EXPECT_EQ(element.data(), c.ok ? stored[1].data() : nullptr) << c.member << c.index;
        bool aliasOk = !c.ok;
        EXPECT_EQ(m_tree.ghlAtsw(n(c.member), c.index, aliasOk), element);
        EXPECT_EQ(m_tree.ghlAtsr(n(c.member), c.index, aliasOk), element);
        EXPECT_EQ(aliasOk, c.ok);
    }
}

TEST_F(HIntentListTest, ValueListSettersFollowTheKindRule)
{
    // Setting an existing list with the same kind replaces all of it: {5, 6, 7} becomes {1} and is
    // not extended.
    EXPECT_TRUE(m_tree.amm(n("ints"), IntList{1}));
    bool ok = false;
    EXPECT_EQ(m_tree.gil(n("ints"), ok), IntList{1});
    // No exceptions between list kinds, nor between lists and scalars.
    EXPECT_FALSE(m_tree.amm(n("ints"), DoubleList{1.0}));
    EXPECT_FALSE(m_tree.amm(n("strings"), BoolList{true}));
    EXPECT_FALSE(m_tree.amm(n("number"), IntList{1}));
    // An empty member name is refused even when the value itself is acceptable.
    EXPECT_FALSE(m_tree.amm(QString(), QStringList{n("x")}));
    EXPECT_EQ(m_tree.gsl(n("strings"), ok), (QStringList{n("a"), n("b")}));
    // The refused setters above must not have changed the member kinds either.
    EXPECT_EQ(m_tree.type(n("ints")), CHIntent::m_intlist_id);
    EXPECT_EQ(m_tree.type(n("doubles")), CHIntent::m_doublelist_id);
    EXPECT_EQ(m_tree.type(n("bools")), CHIntent::m_boollist_id);
    EXPECT_EQ(m_tree.type(n("children")), CHIntent::m_hintentlist_id);

    // A returned list is a copy: changing it leaves the member alone.
    IntList copy = m_tree.gil(n("ints"), ok);
    copy.append(99);
    // Still 1, since the 99 went into the local copy. Child lists differ in that the copied list
    // shares its element pointers with the tree.
    EXPECT_EQ(m_tree.lcount(n("ints")), 1);
}

TEST(HIntentChildTest, StoredChildIsACopyOptionallyResetAsNewRecord)
{
    CHIntent formerParent(n("former"));
    CHintentListTestRecord child;
    child.amm(n("h_id"), 12);
    // Gives the original a parent of its own, so the test can show that storing neither moves the
    // original nor carries this parent over to the copy.
    child.setParent(&formerParent);

    for (const bool asNewRecord : {true, false}) {
        SCOPED_TRACE(asNewRecord);
        CHIntent holder(n("holder"));
        // The child lives on the stack, so the holder may not take ownership of this address; it
        // has to store a copy.
        ASSERT_TRUE(holder.amm(n("child"), &child, asNewRecord));
        bool ok = false;
        const HSharedPtr stored = holder.gh(n("child"), ok);
        ASSERT_TRUE(ok);
        EXPECT_NE(stored.data(), &child);
        EXPECT_EQ(stored->getParent(), &holder);
        EXPECT_NE(dynamic_cast<CHintentListTestRecord*>(stored.data()), nullptr);
        // With asNewRecord the id 12 becomes -1 in the copy; without it 12 is kept. The original
        // keeps 12 in both passes.
        EXPECT_EQ(hIdOf(stored), asNewRecord ? -1 : 12);
        EXPECT_EQ(child.gll(n("h_id"), ok), 12);
        EXPECT_EQ(child.getParent(), &formerParent);

        // The shared-pointer form stores a copy as well.
        const HSharedPtr given = record(8, 1);
        // The name already holds a child, so this is a replacement of the same kind and is
        // accepted.
        ASSERT_TRUE(holder.amm(n("child"), given, asNewRecord));
        const HSharedPtr replaced = holder.gh(n("child"), ok);
        EXPECT_NE(replaced.data(), given.data());
        EXPECT_EQ(hIdOf(replaced), asNewRecord ? -1 : 8);
        EXPECT_EQ(hIdOf(given), 8);
        EXPECT_EQ(replaced->getParent(), &holder);
        EXPECT_EQ(given->getParent(), nullptr);
    }

    // asNewRecord leaves plain objects alone: they have no record members to reset.
    CHIntent plain(n("plain"));
    plain.amm(n("h_id"), 4);
    CHIntent holder;
    ASSERT_TRUE(holder.amm(n("plain"), &plain, true));
    bool ok = false;
    EXPECT_EQ(hIdOf(holder.gh(n("plain"), ok)), 4);
}

TEST(HIntentChildTest, NullChildrenAndWrongKindsAreRefused)
{
    CHIntent holder;
    holder.amm(n("text"), n("t"));
    // An empty list still creates the member, which gives the append calls below a real list to
    // refuse null elements for.
    holder.amm(n("list"), HIntentList(), false);
    CHIntent child;
    // Taken before the refused calls, so a name left behind by a failed setter, such as "child",
    // would show up in the comparison.
    const QStringList before = holder.getMemberList();

    // The cast selects the raw-pointer overload; the next line covers the shared-pointer one.
    EXPECT_FALSE(holder.amm(n("child"), static_cast<const CHIntent*>(nullptr), false));
    EXPECT_FALSE(holder.amm(n("child"), HSharedPtr(), true));
    EXPECT_FALSE(holder.amm(n("text"), &child, false));
    EXPECT_FALSE(holder.amm(n("list"), &child, false));
    EXPECT_FALSE(holder.amm(QString(), &child, false));
    EXPECT_FALSE(holder.amm(n("text"), HIntentList{HSharedPtr(new CHIntent())}, false));
    EXPECT_FALSE(holder.amm(QString(), HIntentList(), false));
    EXPECT_FALSE(holder.append(n("list"), static_cast<const CHIntent*>(nullptr), false));
    EXPECT_FALSE(holder.append(n("list"), HSharedPtr(), false));
    EXPECT_EQ(holder.getMemberList(), before);
    EXPECT_EQ(holder.lcount(n("list")), 0);
    bool ok = false;
    EXPECT_EQ(holder.gs(n("text"), ok), n("t"));
}

TEST(HIntentChildTest, ChildListSkipsNullElementsAndCopiesTheRest)
{
    const HSharedPtr first = record(1, 100);
    const HSharedPtr third = record(3, 300);
    CHIntent holder(n("holder"));
    // The setter succeeds despite the null element. The remaining children close up, so the third
    // input ends at index 1 and the stored size is 2.
    ASSERT_TRUE(holder.amm(n("list"), HIntentList{first, HSharedPtr(), third}, false));
    bool ok = false;
    const HIntentList stored = holder.ghl(n("list"), ok);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_NE(stored[0].data(), first.data());
    EXPECT_NE(stored[1].data(), third.data());
    EXPECT_EQ(stored[0]->gll(n("value"), ok), 100);
    EXPECT_EQ(stored[1]->gll(n("value"), ok), 300);
    for (const HSharedPtr& element : stored)
        EXPECT_EQ(element->getParent(), &holder);

    // Replacing the list with asNewRecord resets every record copy; the old children go.
    const QWeakPointer<CHIntent> oldElement = stored[0].toWeakRef();
    // The list is replaced, not appended to, so its count falls from 2 to 1.
    ASSERT_TRUE(holder.amm(n("list"), HIntentList{first}, true));
    EXPECT_EQ(holder.lcount(n("list")), 1);
    EXPECT_EQ(hIdOf(holder.ghlAt(n("list"), 0, ok)), -1);
    EXPECT_EQ(hIdOf(first), 1);
    EXPECT_FALSE(oldElement.isNull()); // still held by `stored`
}

TEST(HIntentChildTest, GettersHandOutTheStoredChildren)
{
    CHIntent root(n("root"));
    CHIntent level1(n("level1"));
    CHIntent level2(n("level2"));
    level2.amm(n("deep"), 1);
    // The tree has to be built from the innermost level outwards. Each setter copies its child, so
    // anything added to level2 after this line would not reach the copy inside level1.
    level1.amm(n("level2"), &level2, false);
    root.amm(n("level1"), &level1, false);
    root.amm(n("list"), HIntentList{record(1, 1)}, false);

    bool ok = false;
    const HSharedPtr child = root.gh(n("level1"), ok);
    // Writing through the returned pointer changes the child inside the tree; the local level1 was
    // copied earlier and must not gain the member.
    ASSERT_TRUE(child->amm(n("added"), n("yes")));
    EXPECT_EQ(root.gh(n("level1"), ok)->gs(n("added"), ok), n("yes"));
    EXPECT_FALSE(level1.hasMember(n("added")));

    // The list container is returned by value, but its elements are shared pointers, so a change
    // to an element reaches the stored child.
    root.ghl(n("list"), ok).first()->amm(n("value"), 42);
    EXPECT_EQ(root.ghlAt(n("list"), 0, ok)->gll(n("value"), ok), 42);

    // The path walk reaches the same stored objects.
    const HSharedPtr deep = root.getTreePathHIntent({n("level1"), n("level2")});
    ASSERT_FALSE(deep.isNull());
    EXPECT_EQ(deep.data(), child->gh(n("level2"), ok).data());
    EXPECT_EQ(deep->getParent(), child.data());
    deep->amm(n("deep"), 2);
    EXPECT_EQ(root.gh(n("level1"), ok)->gh(n("level2"), ok)->gll(n("deep"), ok), 2);
    EXPECT_EQ(root.getTreePathHIntent({n("level1")}).data(), child.data());

    // Each path must end in a null result: an empty path, a missing last or first step, a step
    // onto a list, and a last step onto a scalar. A path has to name single children all the way.
    const QList<QStringList> deadEnds = {
        {},
        {n("level1"), n("missing")},
        {n("missing")},
        {n("list")},
        {n("level1"), n("level2"), n("deep")},
    };
    for (const QStringList& path : deadEnds)
        EXPECT_TRUE(root.getTreePathHIntent(path).isNull()) << path.join(QLatin1Char('/')).toStdString();
}

TEST_F(HIntentListTest, AppendNeedsAnExistingListOfTheRightKind)
{
    const QStringList before = m_tree.getMemberList();
    // Unlike amm, append does not create the member, so an unknown name fails.
    EXPECT_FALSE(m_tree.append(n("nothing"), n("x")));
    EXPECT_FALSE(m_tree.append(n("nothing"), &m_tree, false));
    EXPECT_FALSE(m_tree.append(QString(), n("x")));
    // No numeric conversion takes place: a double is refused by an integer list, and an integer by
    // a double list.
    EXPECT_FALSE(m_tree.append(n("ints"), 1.5));
    EXPECT_FALSE(m_tree.append(n("doubles"), Q_INT64_C(1)));
    EXPECT_FALSE(m_tree.append(n("strings"), true));
    EXPECT_FALSE(m_tree.append(n("number"), Q_INT64_C(1)));
    EXPECT_FALSE(m_tree.append(n("child"), record(1, 1), false));
    EXPECT_EQ(m_tree.getMemberList().size(), before.size());

    EXPECT_TRUE(m_tree.append(n("strings"), n("c")));
    // C++ prefers converting a char pointer to bool over building a QString, so this checks that a
    // literal still arrives as text.
    EXPECT_TRUE(m_tree.append(n("strings"), "d"));
    EXPECT_TRUE(m_tree.append(n("ints"), Q_INT64_C(8)));
    // A plain int is accepted by the integer list alongside the 64-bit form.
    EXPECT_TRUE(m_tree.append(n("ints"), 9));
    EXPECT_TRUE(m_tree.append(n("doubles"), 1.5));
    EXPECT_TRUE(m_tree.append(n("bools"), true));
    const HSharedPtr given = record(6, 60);
    // The same object is appended twice with different flags: index 2 is reset to -1, index 3
    // keeps 6, and the original stays at 6.
    EXPECT_TRUE(m_tree.append(n("children"), given, true));
    EXPECT_TRUE(m_tree.append(n("children"), given.data(), false));
    bool ok = false;
    EXPECT_EQ(m_tree.gsl(n("strings"), ok), (QStringList{n("a"), n("b"), n("c"), n("d")}));
    EXPECT_EQ(m_tree.gil(n("ints"), ok), (IntList{5, 6, 7, 8, 9}));
    EXPECT_EQ(m_tree.gdl(n("doubles"), ok), (DoubleList{0.5, 1.5}));
    EXPECT_EQ(m_tree.gbl(n("bools"), ok), (BoolList{true, false, true}));
    const HIntentList children = m_tree.ghl(n("children"), ok);
    ASSERT_EQ(children.size(), 4);
    EXPECT_EQ(hIdOf(children[2]), -1);
    EXPECT_EQ(hIdOf(children[3]), 6);
    EXPECT_NE(children[3].data(), given.data());
    EXPECT_EQ(children[2]->getParent(), &m_tree);
    EXPECT_EQ(hIdOf(given), 6);
}

TEST_F(HIntentListTest, CountAndRemove)
{
    // Here -1 means that there is no list under that name, whether the member is missing or of
    // another kind, while 0 is a real but empty list.
    const std::pair<const char*, qlonglong> counts[] = {
        {"strings", 2}, {"ints", 3}, {"doubles", 1}, {"bools", 2}, {"children", 2},
        {"emptyStrings", 0}, {"missing", -1}, {"number", -1}, {"text", -1}, {"child", -1},
    };
    for (const auto& c : counts)
        EXPECT_EQ(m_tree.lcount(n(c.first)), c.second) << c.first;

    struct Case {
        const char* member;
        qlonglong index;
        bool result;
    };
    // The rows run in order on one tree. Removing index 1 from {5, 6, 7} leaves {5, 7}. The index
    // 2^32 + 1 would also turn into 1 if narrowed to 32 bits, so it must be refused.
    const Case removals[] = {
        {"ints", 3, false}, {"ints", -1, false}, {"ints", Q_INT64_C(4294967297), false},
        {"ints", 1, true}, {"strings", 0, true}, {"doubles", 0, true}, {"bools", 1, true},
        {"emptyStrings", 0, false}, {"number", 0, false}, {"child", 0, false}, {"missing", 0, false},
    };
    for (const Case& c : removals)
        EXPECT_EQ(m_tree.lremove(n(c.member), c.index), c.result) << c.member << " " << c.index;
    bool ok = false;
    EXPECT_EQ(m_tree.gil(n("ints"), ok), (IntList{5, 7}));
    EXPECT_EQ(m_tree.gsl(n("strings"), ok), QStringList{n("b")});
    // Removing the last element keeps the member as an empty list, which is why the getter still
    // reports success.
    EXPECT_TRUE(m_tree.gdl(n("doubles"), ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_tree.gbl(n("bools"), ok), BoolList{true});

    // A removed child that a caller still holds survives; the tree's list is empty.
    HSharedPtr held = m_tree.ghlAt(n("children"), 0, ok);
    // Keeps just a weak reference, since the temporary shared pointer ends with this statement.
    // The pointer turning null after the removal proves that the tree held the last strong
    // reference.
    const QWeakPointer<CHIntent> dropped = m_tree.ghlAt(n("children"), 1, ok).toWeakRef();
    // Index 1 goes first, so index 0 still names the held child in the next removal.
    EXPECT_TRUE(m_tree.lremove(n("children"), 1));
    EXPECT_TRUE(dropped.isNull());
    EXPECT_TRUE(m_tree.lremove(n("children"), 0));
    EXPECT_EQ(m_tree.lcount(n("children")), 0);
    EXPECT_EQ(held->gll(n("value"), ok), 10);
}

TEST(HIntentChangeToListTest, ScalarsAndChildBecomeOneElementLists)
{
    CHIntent object(n("object"));
    object.amm(n("text"), n("a"));
    // 2^32 + 1 would become 1 if the conversion passed through a 32-bit integer.
    object.amm(n("number"), Q_INT64_C(4294967297));
    object.amm(n("real"), 2.5);
    object.amm(n("flag"), true);
    object.amm(n("child"), record(5, 50), false);
    object.amm(n("list"), QStringList{n("x")});

    bool ok = false;
    // A weak reference does not keep the old child alive, so the final check can show that the
    // conversion released it.
    const QWeakPointer<CHIntent> oldChild = object.gh(n("child"), ok).toWeakRef();
    for (const char* member : {"text", "number", "real", "flag", "child"})
        EXPECT_TRUE(object.changeBasicToList(n(member))) << member;
    // A second pass over the same names must fail because they are lists by now; a member that was
    // a list from the start and a missing name fail too.
    for (const char* member : {"text", "number", "real", "flag", "child", "list", "missing"})
        EXPECT_FALSE(object.changeBasicToList(n(member))) << member;

    EXPECT_EQ(object.gsl(n("text"), ok), QStringList{n("a")});
    EXPECT_EQ(object.gil(n("number"), ok), IntList{Q_INT64_C(4294967297)});
    EXPECT_EQ(object.gdl(n("real"), ok), DoubleList{2.5});
    EXPECT_EQ(object.gbl(n("flag"), ok), BoolList{true});
    EXPECT_EQ(object.gsl(n("list"), ok), QStringList{n("x")});

    // The child is copied again, keeps its record members and names this object as parent.
    const HIntentList children = object.ghl(n("child"), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(children.size(), 1);
    // The id 5 survives, so the conversion does not treat the child as a new record.
    EXPECT_EQ(hIdOf(children[0]), 5);
    EXPECT_EQ(children[0]->getParent(), &object);
    EXPECT_NE(dynamic_cast<CHintentListTestRecord*>(children[0].data()), nullptr);
    EXPECT_TRUE(oldChild.isNull());
}

TEST(HIntentMembersCopyTest, FiltersAndKinds)
{
    const HSharedPtr source(new CHIntent(n("source")));
    source->enableActiveRecord();
    source->amm(n("h_id"), 77);
    source->amm(n("xml__attr"), n("skipped"));
    source->amm(n("big"), Q_INT64_C(4294967297));
    source->amm(n("real"), 1.25);
    source->amm(n("flag"), true);
    source->amm(n("text"), n("t"));
    source->amm(n("strings"), QStringList{n("s")});
    // 2^33 has no bits set in its low 32, so a narrowed copy would arrive as 0.
    source->amm(n("ints"), IntList{Q_INT64_C(8589934592)});
    source->amm(n("doubles"), DoubleList{0.5});
    source->amm(n("bools"), BoolList{false});
    source->amm(n("child"), record(9, 90), false);
    source->amm(n("children"), HIntentList{record(10, 100)}, false);
    source->amm(n("excluded"), 1);
    source->amm(n("clash"), 5);

    const HSharedPtr target(new CHIntent(n("target")));
    // Sets up a kind conflict: the source holds an integer under this name and the target a
    // string, and the target's value has to win.
    target->amm(n("clash"), n("kept"));
    target->amm(n("h_id"), 3);

    // Success does not mean that every member arrived: the call returns true although the
    // conflicting, filtered and excluded members are left out.
    EXPECT_TRUE(CHIntent::membersCopy(source, target, {n("excluded")}));
    bool ok = false;
    // The full 64-bit value arrives.
    EXPECT_EQ(target->gll(n("big"), ok), Q_INT64_C(4294967297));
    EXPECT_EQ(target->type(n("big")), int(QMetaType::LongLong));
    EXPECT_EQ(target->gd(n("real"), ok), 1.25);
    EXPECT_TRUE(target->gb(n("flag"), ok));
    EXPECT_EQ(target->gs(n("text"), ok), n("t"));
    EXPECT_EQ(target->gsl(n("strings"), ok), QStringList{n("s")});
    EXPECT_EQ(target->gil(n("ints"), ok), IntList{Q_INT64_C(8589934592)});
    EXPECT_EQ(target->gdl(n("doubles"), ok), DoubleList{0.5});
    EXPECT_EQ(target->gbl(n("bools"), ok), BoolList{false});
    // Children arrive as new records with the target as parent.
    const HSharedPtr child = target->gh(n("child"), ok);
    ASSERT_FALSE(child.isNull());
    EXPECT_NE(child.data(), source->gh(n("child"), ok).data());
    EXPECT_EQ(hIdOf(child), -1);
    EXPECT_EQ(child->getParent(), target.data());
    ASSERT_EQ(target->lcount(n("children")), 1);
    EXPECT_EQ(hIdOf(target->ghlAt(n("children"), 0, ok)), -1);
    // The reset applies to the target's copy alone; the source's child keeps its id 10.
    EXPECT_EQ(hIdOf(source->ghlAt(n("children"), 0, ok)), 10);
    // Filtered members and a member of another kind in the target stay as they were.
    EXPECT_EQ(target->gll(n("h_id"), ok), 3);
    EXPECT_FALSE(target->hasMember(n("attachable_id")));
    EXPECT_FALSE(target->hasMember(n("xml__attr")));
    EXPECT_FALSE(target->hasMember(n("excluded")));
    EXPECT_EQ(target->gs(n("clash"), ok), n("kept"));

    // The member form copies this object's members.
    const HSharedPtr second(new CHIntent());
    // With an empty exclusion list the member called "excluded" is copied too, so its earlier
    // absence came from the list and not from its name.
    EXPECT_TRUE(source->membersCopy(second, {}));
    EXPECT_EQ(second->gll(n("big"), ok), Q_INT64_C(4294967297));
    EXPECT_EQ(second->gll(n("excluded"), ok), 1);
    // A null source or target is reported as false in both forms.
    EXPECT_FALSE(source->membersCopy(HSharedPtr(), {}));
    EXPECT_FALSE(CHIntent::membersCopy(HSharedPtr(), target, {}));
    EXPECT_FALSE(CHIntent::membersCopy(source, HSharedPtr(), {}));
}

TEST(HIntentMembersCopyTest, NothingPassingTheFiltersIsAFailure)
{
    const HSharedPtr source(new CHIntent());
    source->enableActiveRecord();
    source->amm(n("id__attr"), n("1"));
    source->amm(n("skip"), 1);
    const HSharedPtr target(new CHIntent(n("target")));
    target->amm(n("own"), 1);
    // The one ordinary member is excluded and the others are filtered, so nothing is left to copy.
    // The result is false, and the target keeps exactly the member it had.
    EXPECT_FALSE(CHIntent::membersCopy(source, target, {n("skip")}));
    EXPECT_EQ(target->getMemberList(), QStringList{n("own")});
    // A source to which no members were added counts as a failure as well, even with no
    // exclusions.
    EXPECT_FALSE(CHIntent::membersCopy(HSharedPtr(new CHIntent()), target, {}));
}

} // namespace
