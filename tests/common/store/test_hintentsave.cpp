// Saving, updating and reloading records with their child objects and link rows.
#include <gtest/gtest.h>

#include <algorithm>

#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"
#include "registerhelper.h"

// Stores small trees of records in a test database and checks both sides of each operation: the
// rows and link rows, read with plain SQL through m_db, and the objects left in memory. A tree is
// built with amm and append, written by save or update(true), then read into an empty object by
// setting its h_id and calling update(false). save and update give the row id on success and 0 on
// failure. Members land in columns such as state_h_LONGLONG of a table named after the class,
// while a parent's children are listed in its _polymorphic table. The expected counts are exact,
// so they depend on a test starting with empty tables.
REGISTER_HINTENT_CLASS(CDbtPart);
REGISTER_HINTENT_CLASS(CDbtItem);
REGISTER_HINTENT_CLASS(CDbtHost);

namespace {

// Three members that hold the same kind of child, so that a child can change members.
class CDbtShelf : public CHIntentInheritor
{
public:
    // The single member is declared with a default-made part and the two lists empty. All three
    // take CDbtPart children in the tests, so a moved child keeps its class and its table, and
    // just the member name in its link row has to change.
    CDbtShelf()
    {
        setName(QStringLiteral("CDbtShelf"));
        addModifyMember(QStringLiteral("shelf_id"), QString());
        CDbtPart part;
        addModifyMember(QStringLiteral("part"), &part, true);
        addModifyMember(QStringLiteral("items"), HIntentList(), false);
        addModifyMember(QStringLiteral("spares"), HIntentList(), false);
        addPrimaryKey(QStringLiteral("shelf_id"));
        enableActiveRecord();
    }
    KYT_HINTENT_CLASS(CDbtShelf)
};

// Two texts, one of them the key: a member of its row can be written alone.
class CDbtNote : public CHIntentInheritor
{
public:
    // note_id picks the row and note_text is the member that gets rewritten. There are no children
    // here, so a write to this record concerns one row and no link rows.
    CDbtNote()
    {
        setName(QStringLiteral("CDbtNote"));
        addModifyMember(QStringLiteral("note_id"), QString());
        addModifyMember(QStringLiteral("note_text"), QString());
        addPrimaryKey(QStringLiteral("note_id"));
        enableActiveRecord();
    }
    KYT_HINTENT_CLASS(CDbtNote)
};

} // namespace

// The unnamed namespace is closed before these two lines and opened again after them, so the
// registrations stand at global scope like the three at the top.
REGISTER_HINTENT_CLASS(CDbtShelf);
REGISTER_HINTENT_CLASS(CDbtNote);

namespace {

// The member that holds a record's row id. Set on an otherwise empty record, it tells
// update(false) which row to read.
const QString kId = QStringLiteral("h_id");

// The lookup's ok flag is dropped, so call this only for an index the test knows to exist, since
// callers dereference the result directly.
HSharedPtr childAt(const CHIntent& record, const QString& member, int index)
{
    bool ok = false;
    return record.ghlAt(member, index, ok);
}

// Gives the child the record itself holds, not a detached one: a change made through this pointer
// is written by the next update(true) of the parent, as the weight change in the first test shows.
HSharedPtr partOf(const CHIntent& record)
{
    bool ok = false;
    return record.gh(QStringLiteral("part"), ok);
}

// ok is dropped here too, so an empty result does not tell an empty member from one that was not
// found. Call gs directly where that difference matters.
QString text(const CHIntent& record, const QString& member)
{
    bool ok = false;
    return record.gs(member, ok);
}

class HIntentSaveTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a database
    // that did not open.
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    // A host with a part and two items, the first item holding two parts of its own.
    CDbtHost makeHost(const QString& id)
    {
        // The values are picked for what storing could damage, and later tests rely on some of
        // them: state 4 is what a rolled-back update must leave in the row, and the existence
        // check searches for it.
        CDbtHost host;
        host.amm(QStringLiteral("host_id"), id);
        host.amm(QStringLiteral("state"), 4);
        host.amm(QStringLiteral("enabled"), false);
        host.amm(QStringLiteral("ratio"), 0.1);
        // An empty element in the middle must not vanish when the list is joined into one text and
        // split again, and the quotes must survive being written by SQL.
        host.amm(QStringLiteral("names"), QStringList{QStringLiteral("a"), QString(), QStringLiteral("it's \"q\"")});
        // 1700000000000 does not fit in 32 bits, so a list that went through int on its way would
        // come back changed.
        host.amm(QStringLiteral("codes"), IntList{1, -2, 1700000000000LL});
        // 0.1 and -2/3 have no exact binary form and need up to 17 significant digits as text to
        // come back as the same double; the usual six digits would turn 1700000000000.5 into
        // another number.
        host.amm(QStringLiteral("levels"), DoubleList{0.1, 1700000000000.5, -2.0 / 3.0});
        host.amm(QStringLiteral("switches"), BoolList{true, false, true});
        // A part's serial is unique in its table, so it is derived from the host's id: hosts with
        // different ids can be stored side by side, and a test that wants a clash reuses an id or
        // a serial on purpose.
        CDbtPart part = CDbtPart::make(id + QStringLiteral("-main"), 2.5);
        part.amm(QStringLiteral("tags"), QStringList{QStringLiteral("x"), QStringLiteral("y")});
        host.amm(QStringLiteral("part"), &part, true);
        host.appendSampleItems(id);
        return host;
    }

    // Starts from a new object holding nothing but the id, so what the caller sees afterwards came
    // from the database and not from the object that was saved. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    CDbtHost reload(qlonglong id)
    {
        CDbtHost host;
        host.amm(kId, id);
        EXPECT_EQ(host.update(false), id);
        return host;
    }

    qlonglong rows(const QString& table) { return m_db.count(table); }

    // gtest builds a new fixture object for every test, so this member is constructed and
    // destroyed around each one.
    CTestDatabase m_db;
};

TEST_F(HIntentSaveTest, SaveUpdateAndReloadATreeWithAChildAndAList)
{
    CDbtHost host = makeHost(QStringLiteral("esx-1"));
    // -1 and the empty text stand for no parent: this record is the root of its tree. Its children
    // get their parent from the save itself, as the attachable_type check below shows.
    const int id = host.save(-1, QString());
    ASSERT_GT(id, 0);
    EXPECT_EQ(idOf(host), id);
    EXPECT_FALSE(text(host, QStringLiteral("created_at")).isEmpty());
    const QString created = text(host, QStringLiteral("created_at"));
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 1);
    // Three parts: the host's own and the two below the first item. The host has three links, one
    // part plus two items, and the two links in the item table belong to the first item's parts.
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), 3);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 2);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost_polymorphic")), 3);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem_polymorphic")), 2);
    // The stored forms other programs read.
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT enabled_h_BOOL FROM CDbtHost")).toString(), QStringLiteral("FALSE"));
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT part_h_HINTENT FROM CDbtHost")).toString(), QStringLiteral("CDbtPart"));
    // A text list is kept in one column, its elements joined by |$|, so x and y become x|$|y.
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT tags_h_STRINGLIST FROM CDbtPart WHERE serial_h_STRING='esx-1-main'"))
                  .toString(),
              QStringLiteral("x|$|y"));
    // The child carries its parent, the link row names child and member.
    const HSharedPtr part = partOf(host);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT attachable_type_h_STRING FROM CDbtPart WHERE h_id_h_LONGLONG=?1"),
                         {idOf(*part)})
                  .toString(),
              QStringLiteral("CDbtHost"));
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtHost_polymorphic"),
                         QStringLiteral("parent_id=?1 AND child_id=?2 AND child_type='CDbtPart' AND child_name='part'"),
                         {id, idOf(*part)}),
              1);

    CDbtHost loaded = reload(id);
    bool ok = false;
    EXPECT_EQ(text(loaded, QStringLiteral("host_id")), QStringLiteral("esx-1"));
    EXPECT_EQ(loaded.gll(QStringLiteral("state"), ok), 4);
    EXPECT_FALSE(loaded.gb(QStringLiteral("enabled"), ok));
    EXPECT_EQ(loaded.gd(QStringLiteral("ratio"), ok), 0.1);
    EXPECT_EQ(loaded.gsl(QStringLiteral("names"), ok),
              (QStringList{QStringLiteral("a"), QString(), QStringLiteral("it's \"q\"")}));
    EXPECT_EQ(loaded.gil(QStringLiteral("codes"), ok), (IntList{1, -2, 1700000000000LL}));
    // Doubles in lists come back exactly.
    EXPECT_EQ(loaded.gdl(QStringLiteral("levels"), ok), (DoubleList{0.1, 1700000000000.5, -2.0 / 3.0}));
    EXPECT_EQ(loaded.gbl(QStringLiteral("switches"), ok), (BoolList{true, false, true}));
    EXPECT_EQ(text(*partOf(loaded), QStringLiteral("serial")), QStringLiteral("esx-1-main"));
    EXPECT_EQ(partOf(loaded)->gsl(QStringLiteral("tags"), ok), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    // The child must point at this very object, although reload built the record in a local
    // variable and returned it by value. A pointer left on that local would dangle.
    EXPECT_EQ(partOf(loaded)->getParent(), &loaded);
    ASSERT_EQ(loaded.lcount(QStringLiteral("items")), 2);
    EXPECT_EQ(text(*childAt(loaded, QStringLiteral("items"), 0), QStringLiteral("label")), QStringLiteral("first"));
    EXPECT_EQ(childAt(loaded, QStringLiteral("items"), 0)->lcount(QStringLiteral("parts")), 2);
    EXPECT_EQ(text(*childAt(loaded, QStringLiteral("items"), 1), QStringLiteral("label")), QStringLiteral("second"));

    // Update: scalar, child and list element changes reach their rows; created_at stays.
    loaded.amm(QStringLiteral("state"), 9);
    // The child and the list element are changed through their own pointers and never saved
    // themselves; the parent's update(true) has to find and write them.
    partOf(loaded)->amm(QStringLiteral("weight"), 7.5);
    childAt(loaded, QStringLiteral("items"), 1)->amm(QStringLiteral("label"), QStringLiteral("renamed"));
    EXPECT_EQ(loaded.update(true), id);
    EXPECT_EQ(loaded.save(-1, QString()), id); // a stored record is updated, not inserted again
    CDbtHost again = reload(id);
    EXPECT_EQ(again.gll(QStringLiteral("state"), ok), 9);
    EXPECT_EQ(partOf(again)->gd(QStringLiteral("weight"), ok), 7.5);
    EXPECT_EQ(text(*childAt(again, QStringLiteral("items"), 1), QStringLiteral("label")), QStringLiteral("renamed"));
    EXPECT_EQ(text(again, QStringLiteral("created_at")), created);
    // Unchanged counts show that the two writes reused the child rows and links instead of adding
    // new ones beside them.
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), 3);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost_polymorphic")), 3);
}

TEST_F(HIntentSaveTest, ReplacingAChildOrDroppingAnElementRemovesItsRowsAndEverythingBelow)
{
    CDbtHost host = makeHost(QStringLiteral("esx-2"));
    const int id = host.save(-1, QString());
    ASSERT_GT(id, 0);
    // Taken before the replacement, because afterwards partOf gives the new part and the old row's
    // id could no longer be asked for.
    const qlonglong oldPart = idOf(*partOf(host));

    CDbtPart replacement = CDbtPart::make(QStringLiteral("esx-2-new"), 3.0);
    host.amm(QStringLiteral("part"), &replacement, true);
    ASSERT_TRUE(host.lremove(QStringLiteral("items"), 0)); // the item that holds two parts
    ASSERT_EQ(host.update(true), id);

    EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart"), QStringLiteral("h_id_h_LONGLONG=?1"), {oldPart}), 0);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart"), QStringLiteral("serial_h_STRING LIKE 'esx-2-sub%'")), 0);
    // Of three parts the old main one and the two below the dropped item are gone and the
    // replacement is added, which leaves one. The host's links go from three to two: the new part
    // and the remaining item.
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), 1);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 1);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem_polymorphic")), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost_polymorphic")), 2);
    CDbtHost loaded = reload(id);
    EXPECT_EQ(text(*partOf(loaded), QStringLiteral("serial")), QStringLiteral("esx-2-new"));
    EXPECT_EQ(loaded.lcount(QStringLiteral("items")), 1);
}

// Child ids are row ids of each child's own table, so children of two classes under one parent
// share ids: dropping one must leave the other's link row alone.
TEST_F(HIntentSaveTest, DroppingAChildKeepsTheLinkOfAnotherClassWithTheSameId)
{
    CDbtHost host;
    host.amm(QStringLiteral("host_id"), QStringLiteral("esx-11"));
    CDbtPart part = CDbtPart::make(QStringLiteral("esx-11-old"), 1.0);
    host.amm(QStringLiteral("part"), &part, true);
    const int id = host.save(-1, QString());
    ASSERT_GT(id, 0);
    const qlonglong oldPart = idOf(*partOf(host));

    // One update replaces the part and adds the first item, which takes the dropped part's id.
    CDbtPart replacement = CDbtPart::make(QStringLiteral("esx-11-new"), 2.0);
    host.amm(QStringLiteral("part"), &replacement, true);
    CDbtItem item = CDbtItem::make(QStringLiteral("first"), 1);
    ASSERT_TRUE(host.append(QStringLiteral("items"), &item, true));
    ASSERT_EQ(host.update(true), id);
    // Guards the setup rather than the result: the part and the item are each the first row of
    // their own table, so their ids coincide. Without that coincidence the checks below would pass
    // even if links were deleted by id alone.
    ASSERT_EQ(idOf(*childAt(host, QStringLiteral("items"), 0)), oldPart);

    EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart"), QStringLiteral("h_id_h_LONGLONG=?1"), {oldPart}), 0);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtHost_polymorphic"),
                         QStringLiteral("parent_id=?1 AND child_id=?2 AND child_type='CDbtItem' AND child_name='items'"),
                         {id, oldPart}),
              1);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost_polymorphic")), 2);
    CDbtHost loaded = reload(id);
    EXPECT_EQ(text(*partOf(loaded), QStringLiteral("serial")), QStringLiteral("esx-11-new"));
    ASSERT_EQ(loaded.lcount(QStringLiteral("items")), 1);
    EXPECT_EQ(text(*childAt(loaded, QStringLiteral("items"), 0), QStringLiteral("label")), QStringLiteral("first"));
}

// A stored child that one update takes out of one member and puts into another member of the
// same parent has moved: its row stays, and its one link row names the new member.
TEST_F(HIntentSaveTest, AChildMovedToAnotherMemberKeepsItsRow)
{
    // One move: the child at index of member from goes to member to. The index is not used when
    // from is the single child member.
    struct Case
    {
        const char* name;
        const char* from;
        int index;
        const char* to;
    };
    // Members are written in name order (items, part, spares): the new member comes first in
    // some cases and last in others.
    const Case cases[] = {
        {"single child to list", "part", 0, "items"},
        {"list to single child", "items", 0, "part"},
        {"list to a later list", "items", 1, "spares"},
        {"list to an earlier list", "spares", 0, "items"},
    };
    const QStringList members = {QStringLiteral("part"), QStringLiteral("items"), QStringLiteral("spares")};
    // Reads a member's serials whether it is a list or a single child: ghl clears ok when the
    // member is not a list, and gh then supplies the one child. The order is kept, so joined
    // results can be compared directly.
    auto serials = [](const CHIntent& shelf, const QString& member) {
        bool ok = false;
        HIntentList children = shelf.ghl(member, ok);
        if (!ok)
            children = {shelf.gh(member, ok)};
        QStringList result;
        for (const HSharedPtr& child : children)
            result.append(child->gs(QStringLiteral("serial"), ok));
        return result;
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The four cases share one database and serials are unique, so each gets its own prefix.
        // The prefix also limits the LIKE count further down to the parts of this case.
        const QString prefix = QStringLiteral("shelf-%1-").arg(++round);
        CDbtShelf shelf;
        shelf.amm(QStringLiteral("shelf_id"), prefix);
        CDbtPart part = CDbtPart::make(prefix + QStringLiteral("part"), 1.0);
        shelf.amm(QStringLiteral("part"), &part, true);
        for (const QString& serial : {QStringLiteral("item0"), QStringLiteral("item1")}) {
            CDbtPart item = CDbtPart::make(prefix + serial, 2.0);
            ASSERT_TRUE(shelf.append(QStringLiteral("items"), &item, true));
        }
        CDbtPart spare = CDbtPart::make(prefix + QStringLiteral("spare0"), 3.0);
        ASSERT_TRUE(shelf.append(QStringLiteral("spares"), &spare, true));
        const int id = shelf.save(-1, QString());
        ASSERT_GT(id, 0);

        const QString from = QLatin1String(c.from);
        const QString to = QLatin1String(c.to);
        bool ok = false;
        // Holding the pointer keeps the child alive while it belongs to no member, between leaving
        // the old one and entering the new one.
        const HSharedPtr moved = from == QLatin1String("part") ? shelf.gh(from, ok) : shelf.ghlAt(from, c.index, ok);
        ASSERT_FALSE(moved.isNull());
        const qlonglong movedId = idOf(*moved);
        const QString movedSerial = moved->gs(QStringLiteral("serial"), ok);
        // A single child member always holds one: the part it leaves gets a new one, and the
        // part it replaces is dropped for good.
        if (from == QLatin1String("part")) {
            CDbtPart replacement = CDbtPart::make(prefix + QStringLiteral("new"), 4.0);
            shelf.amm(from, &replacement, true);
        } else {
            ASSERT_TRUE(shelf.lremove(from, c.index));
        }
        // The same object, with its stored id, is handed to the new member. That id is how the
        // update can tell a move from a new child.
        if (to == QLatin1String("part"))
            ASSERT_TRUE(shelf.amm(to, moved, false));
        else
            ASSERT_TRUE(shelf.append(to, moved, false));
        ASSERT_EQ(shelf.update(true), id);

        // Id and serial are checked together: a row deleted and inserted again could have the
        // serial under another id, and a new row could take over a freed id with another serial.
        EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart"), QStringLiteral("h_id_h_LONGLONG=?1 AND serial_h_STRING=?2"),
                             {movedId, movedSerial}),
                  1);
        // Exactly one link to the child under this parent, whatever member it names. With the next
        // check, which asks for the new member's name, this rules out an old link left beside the
        // new one.
        EXPECT_EQ(m_db.count(QStringLiteral("CDbtShelf_polymorphic"),
                             QStringLiteral("parent_id=?1 AND child_id=?2 AND child_type='CDbtPart'"), {id, movedId}),
                  1);
        EXPECT_EQ(m_db.count(QStringLiteral("CDbtShelf_polymorphic"),
                             QStringLiteral("parent_id=?1 AND child_id=?2 AND child_name=?3"), {id, movedId, to}),
                  1);
        // Every part row left is one the shelf holds: none lost, none left behind.
        const qlonglong held = 1 + shelf.lcount(QStringLiteral("items")) + shelf.lcount(QStringLiteral("spares"));
        EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart"), QStringLiteral("serial_h_STRING LIKE ?1"), {prefix + QLatin1Char('%')}),
                  held);
        EXPECT_EQ(m_db.count(QStringLiteral("CDbtShelf_polymorphic"), QStringLiteral("parent_id=?1"), {id}), held);

        CDbtShelf loaded;
        loaded.amm(kId, id);
        ASSERT_EQ(loaded.update(false), id);
        // Memory and database must agree on every member, order included. The texts are converted
        // to std::string so that gtest prints them readably when they differ.
        for (const QString& member : members) {
            EXPECT_EQ(serials(loaded, member).join(QLatin1Char(',')).toStdString(),
                      serials(shelf, member).join(QLatin1Char(',')).toStdString())
                << member.toStdString();
        }
        EXPECT_TRUE(serials(loaded, to).contains(movedSerial));
    }
}

TEST_F(HIntentSaveTest, ADuplicateKeyLeavesNoRowOfTheTreeAndTheNextSaveInserts)
{
    // This stored tree owns the serial esx-3-main that the second host's part will clash with. The
    // counts taken after it are what the failed save has to leave behind.
    CDbtHost first = makeHost(QStringLiteral("esx-3"));
    ASSERT_GT(first.save(-1, QString()), 0);
    const qlonglong parts = rows(QStringLiteral("CDbtPart"));
    const qlonglong links = rows(QStringLiteral("CDbtHost_polymorphic"));

    // The host is new, but its part's serial is taken: the host row was already written when
    // the part failed.
    CDbtHost second = makeHost(QStringLiteral("esx-4"));
    CDbtPart clash = CDbtPart::make(QStringLiteral("esx-3-main"), 1.0);
    second.amm(QStringLiteral("part"), &clash, true);
    {
        // The capture lives just for this block, so it covers the failing save and not the later
        // ones. 19 is SQLITE_CONSTRAINT, SQLite's code for a violated constraint.
        ScopedLogCapture log;
        EXPECT_EQ(second.save(-1, QString()), 0);
        EXPECT_TRUE(log.text().contains(QStringLiteral("CDbtPart Error 19 :: UNIQUE constraint failed")));
    }
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 1);
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), parts);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 2);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost_polymorphic")), links);
    // Nothing in memory claims a row that was rolled back.
    EXPECT_EQ(idOf(second), -1);
    // Items and the parts below them must be without an id as well: one left over would make the
    // next save treat the object as stored and look for a row that does not exist.
    EXPECT_EQ(idOf(*childAt(second, QStringLiteral("items"), 0)), -1);
    EXPECT_EQ(idOf(*childAt(*childAt(second, QStringLiteral("items"), 0), QStringLiteral("parts"), 0)), -1);
    EXPECT_EQ(text(second, QStringLiteral("created_at")), QString());

    // Only the clashing serial is corrected, in the same objects. That the save then succeeds and
    // reloads with both items shows the failed attempt left the tree fit for inserting.
    partOf(second)->amm(QStringLiteral("serial"), QStringLiteral("esx-4-main"));
    const int id = second.save(-1, QString());
    ASSERT_GT(id, 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 2);
    CDbtHost loaded = reload(id);
    EXPECT_EQ(text(*partOf(loaded), QStringLiteral("serial")), QStringLiteral("esx-4-main"));
    EXPECT_EQ(loaded.lcount(QStringLiteral("items")), 2);

    // A whole record with a taken key fails the same way.
    CDbtHost duplicate = makeHost(QStringLiteral("esx-3"));
    // With a serial of its own the part is not what clashes; the host_id esx-3 is already taken.
    partOf(duplicate)->amm(QStringLiteral("serial"), QStringLiteral("unused"));
    EXPECT_EQ(duplicate.save(-1, QString()), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 2);
}

TEST_F(HIntentSaveTest, AFailureBelowTheFirstLevelRollsBackTheWholeUpdate)
{
    CDbtHost host = makeHost(QStringLiteral("esx-5"));
    const int id = host.save(-1, QString());
    ASSERT_GT(id, 0);
    const qlonglong parts = rows(QStringLiteral("CDbtPart"));

    // A valid change to the root goes along with the clash two levels below it, so the stored
    // state must still be 4 after the failure: the root's row is undone with the rest.
    host.amm(QStringLiteral("state"), 42);
    CDbtPart clash = CDbtPart::make(QStringLiteral("esx-5-main"), 1.0);
    ASSERT_TRUE(childAt(host, QStringLiteral("items"), 0)->append(QStringLiteral("parts"), &clash, true));
    EXPECT_EQ(host.update(true), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), parts);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT state_h_LONGLONG FROM CDbtHost")).toLongLong(), 4);
    // The host keeps its id because its row was there before the update. The appended part, at
    // index 2 behind the two sample parts, was never stored and must show -1.
    EXPECT_EQ(idOf(host), id);
    EXPECT_EQ(idOf(*childAt(*childAt(host, QStringLiteral("items"), 0), QStringLiteral("parts"), 2)), -1);
}

TEST_F(HIntentSaveTest, UpdatingARecordWhoseRowIsGoneFails)
{
    CDbtHost host = makeHost(QStringLiteral("esx-6"));
    const int id = host.save(-1, QString());
    ASSERT_GT(id, 0);
    // The rows are deleted behind the object's back with plain SQL, so the object still carries
    // ids that no longer lead to a row. The link tables are not touched.
    ASSERT_TRUE(m_db.exec(QStringLiteral("DELETE FROM CDbtHost; DELETE FROM CDbtPart; DELETE FROM CDbtItem")));
    ScopedLogCapture log;
    EXPECT_EQ(host.update(true), 0);
    EXPECT_TRUE(log.text().contains(QStringLiteral("CDbtHost Error :: no stored row with h_id")));
    EXPECT_EQ(idOf(host), id);

    // Reloading it fails too and leaves the object as it was.
    host.amm(QStringLiteral("state"), 77);
    EXPECT_EQ(host.update(false), 0);
    bool ok = false;
    EXPECT_EQ(host.gll(QStringLiteral("state"), ok), 77);
    CDbtHost unsaved;
    EXPECT_EQ(unsaved.update(false), 0);

    // Once reset, the record is stored anew.
    host.resetActiveRecord();
    EXPECT_EQ(idOf(*partOf(host)), -1);
    EXPECT_GT(host.save(-1, QString()), 0);
}

TEST_F(HIntentSaveTest, UpdateOfAnUnsavedRecordSavesItAndReadModeRefuses)
{
    CDbtHost host = makeHost(QStringLiteral("esx-7"));
    // Reading needs a row id, which this record does not have yet: the call gives 0 and inserts
    // nothing. With true the same object is inserted as save would do it.
    EXPECT_EQ(host.update(false), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 0);
    const int id = host.update(true);
    EXPECT_GT(id, 0);
    bool ok = false;
    // A root stored through update has no parent, the same as one stored with save(-1, QString()).
    EXPECT_EQ(host.gll(QStringLiteral("attachable_id"), ok), -1);
    EXPECT_EQ(text(host, QStringLiteral("attachable_type")), QString());
}

TEST_F(HIntentSaveTest, ListsKeepTheirOrderThroughSaveReorderAndInsert)
{
    CDbtHost host = makeHost(QStringLiteral("esx-8"));
    HIntentList items;
    for (int i = 0; i < 20; ++i) {
        CDbtItem item = CDbtItem::make(QStringLiteral("item-%1").arg(i), i);
        // The loop's item ends with each pass, so the list gets a clone held by a shared pointer.
        items.append(HSharedPtr(item.clone()));
    }
    // Takes the place of the two sample items from makeHost before anything is stored, so 20 items
    // are the whole list.
    host.amm(QStringLiteral("items"), items, true);
    const int id = host.save(-1, QString());
    ASSERT_GT(id, 0);

    auto labels = [](const CHIntent& record) {
        QStringList result;
        bool ok = false;
        for (const HSharedPtr& item : record.ghl(QStringLiteral("items"), ok))
            result.append(item->gs(QStringLiteral("label"), ok));
        return result;
    };
    const QStringList stored = labels(host);
    EXPECT_EQ(labels(reload(id)), stored);

    // Reversed in memory, then a new element in the middle.
    bool ok = false;
    HIntentList reversed = host.ghl(QStringLiteral("items"), ok);
    std::reverse(reversed.begin(), reversed.end());
    host.amm(QStringLiteral("items"), reversed, false);
    CDbtItem middle = CDbtItem::make(QStringLiteral("middle"), 99);
    HIntentList withMiddle = host.ghl(QStringLiteral("items"), ok);
    // Reversed, index 9 holds item-10 and index 10 holds item-9; the new element goes between
    // them. A list read back in the order its elements were first stored would fail here.
    withMiddle.insert(10, HSharedPtr(middle.clone()));
    host.amm(QStringLiteral("items"), withMiddle, false);
    ASSERT_EQ(host.update(true), id);
    EXPECT_EQ(labels(reload(id)), labels(host));
    EXPECT_EQ(labels(reload(id)).at(10), QStringLiteral("middle"));
    // 20 stored items plus the new one: reordering must neither duplicate nor lose a row.
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 21);
}

TEST_F(HIntentSaveTest, ThePoolIsFullAgainAfterAFailingOperation)
{
    CDbtHost host = makeHost(QStringLiteral("esx-9"));
    ASSERT_GT(host.save(-1, QString()), 0);
    // Measured after a successful save, with at least one connection idle. A failing path that
    // kept its connection would lower this number.
    const int idle = CDBConnectionPool::getInstance()->idleCount();
    ASSERT_GE(idle, 1);
    CDbtHost duplicate = makeHost(QStringLiteral("esx-9"));
    EXPECT_EQ(duplicate.save(-1, QString()), 0);
    EXPECT_EQ(CDBConnectionPool::getInstance()->idleCount(), idle);
    CDbtHost mismatched = makeHost(QStringLiteral("esx-10"));
    // A second way to fail: the keys are free this time, but the record has a member that the
    // stored class does not have.
    mismatched.amm(QStringLiteral("extra"), 1);
    EXPECT_EQ(mismatched.save(-1, QString()), 0);
    EXPECT_EQ(CDBConnectionPool::getInstance()->idleCount(), idle);
}

// A member written alone is stored whether its commit waits for the disk or not; the pooled
// connection that wrote it without waiting waits for the disk again afterwards, as every other
// write expects.
TEST_F(HIntentSaveTest, AMemberWrittenAloneWithoutWaitingForTheDiskIsStoredAndThePoolWaitsAgain)
{
    CDBConnectionPool* const pool = CDBConnectionPool::getInstance();
    // Gives the synchronous level of every idle connection. SQLite keeps this setting per
    // connection, so all are taken out before the first is read; pushing one back at once could
    // hand the same one out again. A level that cannot be read is reported as -1.
    const auto syncLevels = [pool] {
        QList<QSharedPointer<CDBConnection>> taken;
        while (pool->idleCount() > 0)
            taken.append(pool->popDBConnection());
        QList<long long> levels;
        for (const QSharedPointer<CDBConnection>& connection : qAsConst(taken)) {
            // Declared inside the loop body, so the statement is released before its connection
            // goes back to the pool.
            CDBConnection::CStatementRef read(connection.data(), QStringLiteral("PRAGMA synchronous"));
            bool ok = false;
            levels.append(read && read->execute() ? read->getInt64(0, ok) : -1);
        }
        for (const QSharedPointer<CDBConnection>& connection : qAsConst(taken))
            pool->pushDBConnection(connection, false);
        return levels;
    };
    CDbtNote note;
    note.amm(QStringLiteral("note_id"), QStringLiteral("n-1"));
    note.amm(QStringLiteral("note_text"), QStringLiteral("first"));
    ASSERT_GT(note.save(-1, QString()), 0);
    const QList<long long> before = syncLevels();
    // With no level to compare, the final loop would check nothing and first() would have no
    // element to give.
    ASSERT_FALSE(before.isEmpty());
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "waiting for the disk" : "not waiting for it");
        // Each pass writes a different text, so the second cannot pass on what the first one
        // stored.
        const QString value = synced ? QStringLiteral("synced") : QStringLiteral("unsynced");
        EXPECT_EQ(CHIntent::writeMemberOfRow(QStringLiteral("CDbtNote"), QStringLiteral("note_id"), QStringLiteral("n-1"),
                                             QStringLiteral("note_text"), value, synced),
                  1);
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CDbtNote"), ok, QStringLiteral("note_id"), QStringLiteral("n-1"));
        ASSERT_TRUE(row);
        EXPECT_EQ(text(*row, QStringLiteral("note_text")), value);
        // Checked on the whole pool, since the test does not know which connection did the write.
        // One left at a lower level would weaken whichever write used it next.
        for (const long long level : syncLevels())
            EXPECT_EQ(level, before.first());
    }
}

TEST_F(HIntentSaveTest, ExistenceChecks)
{
    CDbtHost host = makeHost(QStringLiteral("it's \"quoted\""));
    ASSERT_GT(host.save(-1, QString()), 0);
    bool ok = false;
    // The result and ok answer different questions: false with ok set means the search ran and
    // found nothing, false with ok cleared means it could not be carried out.
    EXPECT_TRUE(CHIntent::isPresent(QStringLiteral("CDbtHost"), ok, QStringLiteral("host_id"),
                                    QStringLiteral("it's \"quoted\"")));
    EXPECT_TRUE(ok);
    // A leading piece of the stored id must not match; the whole value is compared.
    EXPECT_FALSE(CHIntent::isPresent(QStringLiteral("CDbtHost"), ok, QStringLiteral("host_id"), QStringLiteral("it")));
    EXPECT_TRUE(ok);
    // Both pairs must hold for the same record. The number is given as text, and 4 still has to
    // match the integer column.
    EXPECT_TRUE(CHIntent::isPresent(QStringLiteral("CDbtHost"), ok,
                                    QStringList{QStringLiteral("host_id"), QStringLiteral("state")},
                                    QStringList{QStringLiteral("it's \"quoted\""), QStringLiteral("4")}));
    EXPECT_TRUE(ok);
    // A column name as value is a value, not a column.
    EXPECT_FALSE(CHIntent::isPresent(QStringLiteral("CDbtHost"), ok, QStringLiteral("host_id"),
                                     QStringLiteral("host_id_h_STRING")));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(CHIntent::isPresent(QStringLiteral("NoSuchClass"), ok, QStringLiteral("host_id"), QStringLiteral("x")));
    EXPECT_FALSE(ok);
    // No conditions at all is refused as a bad request instead of matching any record.
    EXPECT_FALSE(CHIntent::isPresent(QStringLiteral("CDbtHost"), ok, QStringList(), QStringList()));
    EXPECT_FALSE(ok);
}

} // namespace
