// Record tables: creation, extension of tables made by an earlier class definition, column
// naming, the transaction primitives and the compliance check.
#include <gtest/gtest.h>

#include <functional>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"
#include "commanddata.h"
#include "hintentinheritor.h"
#include "registerhelper.h"

namespace {

// The current definition of a class whose stored table came from an older one that had only
// name (the key) and count.
class CDbtMigrated : public CHIntentInheritor
{
public:
    // The migration test stores rows that know just name and count, then expects note, active,
    // serial and ratio to read as the defaults set here: "none", true, 7 and 0.25. Changing a
    // default here means changing those expectations too.
    CDbtMigrated()
    {
        setName(QStringLiteral("CDbtMigrated"));
        addModifyMember(QStringLiteral("name"), QString());
        addModifyMember(QStringLiteral("count"), 0);
        addModifyMember(QStringLiteral("note"), QStringLiteral("none"));
        addModifyMember(QStringLiteral("active"), true);
        addModifyMember(QStringLiteral("serial"), 7);
        addModifyMember(QStringLiteral("ratio"), 0.25);
        addPrimaryKey(QStringLiteral("name"));
        // Old rows read 7 for this added key, so name is what keeps the key pairs apart: (alpha,
        // 7) and (beta, 7). With serial as the sole key the two stored rows would collide.
        addPrimaryKey(QStringLiteral("serial"));
        enableActiveRecord();
    }
    CDbtMigrated(const CDbtMigrated&) = default;
    ~CDbtMigrated() override = default;
    // clone copies the current member values, while instance runs the constructor and so starts
    // from the defaults. Both hand back a raw pointer to a new object that the caller has to take
    // over.
    CDbtMigrated* clone() const override { return new CDbtMigrated(*this); }
    CDbtMigrated* instance() const override { return new CDbtMigrated(); }
};
// The migration test fetches its prototype with getRegisteredClass under this name, so the class
// has to be registered under the same name that the constructor sets.
REGISTER_HINTENT_CLASS(CDbtMigrated);

// Gained its first key member; the older definition had none.
class CDbtNewKey : public CHIntentInheritor
{
public:
    CDbtNewKey()
    {
        setName(QStringLiteral("CDbtNewKey"));
        addModifyMember(QStringLiteral("label"), QString());
        addModifyMember(QStringLiteral("code"), QStringLiteral("unset"));
        // The key has a constant default, so two rows stored before it existed would both get
        // "unset". That collision is what the test on rows that cannot be unique relies on.
        addPrimaryKey(QStringLiteral("code"));
        enableActiveRecord();
    }
    CDbtNewKey(const CDbtNewKey&) = default;
    ~CDbtNewKey() override = default;
    CDbtNewKey* clone() const override { return new CDbtNewKey(*this); }
    CDbtNewKey* instance() const override { return new CDbtNewKey(); }
};
REGISTER_HINTENT_CLASS(CDbtNewKey);

// Its member level was a text in the older definition and is a number now.
class CDbtRetyped : public CHIntentInheritor
{
public:
    CDbtRetyped()
    {
        setName(QStringLiteral("CDbtRetyped"));
        addModifyMember(QStringLiteral("label"), QString());
        // Column names carry the kind of the member. The number goes to level_h_LONGLONG, while
        // the text of the older definition sits in level_h_STRING, so the two can stand side by
        // side in one table.
        addModifyMember(QStringLiteral("level"), 3);
        enableActiveRecord();
    }
    CDbtRetyped(const CDbtRetyped&) = default;
    ~CDbtRetyped() override = default;
    CDbtRetyped* clone() const override { return new CDbtRetyped(*this); }
    CDbtRetyped* instance() const override { return new CDbtRetyped(); }
};
REGISTER_HINTENT_CLASS(CDbtRetyped);

// A record of the given table made the way an older class definition made it.
CHIntent olderDefinition(const QString& table, const QList<QPair<QString, QVariant>>& members, const QStringList& keys)
{
    // A plain CHIntent carrying the table name of the class stands in for the older class, so its
    // createTable makes the table that the current class later finds in its place.
    CHIntent record(table);
    for (const auto& member : members) {
        // The kind of the default value picks the column kind. A QString makes a text member and
        // anything else goes through toLongLong, so an int 0 gives a LONGLONG column, and a bool
        // or double in the list would give one as well.
        if (member.second.userType() == QMetaType::QString)
            record.amm(member.first, member.second.toString());
        else
            record.amm(member.first, member.second.toLongLong());
    }
    for (const QString& key : keys)
        record.addPrimaryKey(key);
    record.enableActiveRecord();
    return record;
}

// GoogleTest builds a new fixture object for each test, so tables dropped or altered in one test
// are reached through a database helper of that test alone.
class HIntentSchemaTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with a database that did not come up.
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    // Replaces the table of a class by one made from an older definition.
    void makeOlderTable(CHIntent& older)
    {
        const QString table = older.getName();
        // dropTables returns false when a named table is absent, as PrimitivesAndTableUtilities
        // shows. Both the class table and its _polymorphic companion must therefore exist before
        // this call, which holds once the fixture database has been set up.
        ASSERT_TRUE(CHIntent::dropTables({table, table + QStringLiteral("_polymorphic")}));
        ASSERT_TRUE(older.createTable());
    }

    // Returns the column names in table order, so comparing two results also compares the order. A
    // table that does not exist gives no rows and hence an empty list.
    QStringList columns(const QString& table)
    {
        QStringList names;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(m_db.raw(), QStringLiteral("PRAGMA table_info(\"%1\")").arg(table).toUtf8().constData(), -1,
                           &statement, nullptr);
        // Field 1 of a table_info row is the column name. SQLite's text pointer holds only until
        // the next step, so fromUtf8 copies it at once.
        while (sqlite3_step(statement) == SQLITE_ROW)
            names.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))));
        sqlite3_finalize(statement);
        return names;
    }

    // Gives the CREATE statement that SQLite keeps for an index, so tests can look for column
    // names and their order in it. The tests take an empty result to mean that there is no such
    // index.
    QString indexSql(const QString& index)
    {
        return m_db.value(QStringLiteral("SELECT sql FROM sqlite_master WHERE name=?1"), {index}).toString();
    }

    CTestDatabase m_db;
};

TEST_F(HIntentSchemaTest, EveryRecordClassGetsItsTablesAndASecondStartChangesNothing)
{
    const QStringList tables = CHIntent::getTableList();
    for (const QString& table : {QStringLiteral("CDbtHost"), QStringLiteral("CDbtPart"), QStringLiteral("CDbtItem")}) {
        EXPECT_TRUE(tables.contains(table)) << table.toStdString();
        EXPECT_TRUE(tables.contains(table + QStringLiteral("_polymorphic"))) << table.toStdString();
        // These three indexes are expected for CDbtItem too, which has no key members, so they do
        // not depend on keys the way the plain _index does.
        for (const QString& suffix : {QStringLiteral("_index_ONE"), QStringLiteral("_index_TWO"), QStringLiteral("_index_THREE")})
            EXPECT_FALSE(indexSql(table + suffix).isEmpty()) << (table + suffix).toStdString();
    }
    EXPECT_TRUE(indexSql(QStringLiteral("CDbtHost_index")).contains(QStringLiteral("\"host_id_h_STRING\"")));
    EXPECT_TRUE(indexSql(QStringLiteral("CDbtItem_index")).isEmpty()); // no keys, no index
    // A plain document class gets no table.
    EXPECT_FALSE(tables.contains(QStringLiteral("CHintentTestDocument")));

    const QStringList hostColumns = columns(QStringLiteral("CDbtHost"));
    // The columns are tested one by one with contains, so the host class may gain further members
    // without breaking this. The list mixes bookkeeping columns such as h_id and created_at with
    // one column for several member kinds.
    for (const QString& column : {QStringLiteral("h_id_h_LONGLONG"), QStringLiteral("attachable_id_h_LONGLONG"),
                                  QStringLiteral("attachable_type_h_STRING"), QStringLiteral("created_at_h_STRING"),
                                  QStringLiteral("update_at_h_STRING"), QStringLiteral("codes_h_INTLIST"),
                                  QStringLiteral("part_h_HINTENT"), QStringLiteral("items_h_HINTENTLIST"),
                                  QStringLiteral("enabled_h_BOOL"), QStringLiteral("levels_h_DOUBLELIST")})
        EXPECT_TRUE(hostColumns.contains(column)) << column.toStdString();

    // The tables already exist at this point, so this call has to succeed without altering them.
    // The answer 2 from migrationCheck is also what the migration test expects once its table has
    // caught up with the class.
    EXPECT_TRUE(CHIntent::initializeDataBase());
    CDBConnectionPool::CLease lease;
    EXPECT_EQ(CHIntent::getRegisteredClass(QStringLiteral("CDbtHost"))->migrationCheck(lease.connection()), 2);
    EXPECT_EQ(columns(QStringLiteral("CDbtHost")), hostColumns);
}

TEST_F(HIntentSchemaTest, MigrationAddsMembersAndAKeyAndKeepsTheRows)
{
    CHIntent older = olderDefinition(QStringLiteral("CDbtMigrated"),
                                     {{QStringLiteral("name"), QString()}, {QStringLiteral("count"), 0}},
                                     {QStringLiteral("name")});
    makeOlderTable(older);
    // The insert names just columns the older table has. It leaves out h_id, so SQLite numbers the
    // rows itself through the AUTOINCREMENT key, and the loop below has to look the ids up by
    // name.
    ASSERT_TRUE(m_db.exec(QStringLiteral(
        "INSERT INTO CDbtMigrated (name_h_STRING, count_h_LONGLONG, attachable_id_h_LONGLONG, attachable_type_h_STRING, "
        "created_at_h_STRING, update_at_h_STRING) VALUES ('alpha', 1, -1, '', '', ''), ('beta', 2, -1, '', '', '')")));

    const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CDbtMigrated"));
    // The table is already there, so createTable has to extend it in place; dropping and making it
    // anew would lose alpha and beta.
    ASSERT_TRUE(prototype->createTable());
    const QStringList migrated = columns(QStringLiteral("CDbtMigrated"));
    EXPECT_TRUE(migrated.contains(QStringLiteral("note_h_STRING")));
    EXPECT_TRUE(migrated.contains(QStringLiteral("active_h_BOOL")));
    EXPECT_TRUE(migrated.contains(QStringLiteral("serial_h_LONGLONG")));
    // The key index is rebuilt with the new key first, then the old one.
    const QString index = indexSql(QStringLiteral("CDbtMigrated_index"));
    EXPECT_LT(index.indexOf(QStringLiteral("serial_h_LONGLONG")), index.indexOf(QStringLiteral("name_h_STRING")));
    // indexOf gives -1 for an absent text, and -1 would also pass the "less than" check above.
    // This line makes sure that the new key is in the index at all.
    EXPECT_NE(index.indexOf(QStringLiteral("serial_h_LONGLONG")), -1);

    // Old rows are intact and read the defaults of the current definition for what they lacked.
    for (const auto& row : {qMakePair(QStringLiteral("alpha"), 1), qMakePair(QStringLiteral("beta"), 2)}) {
        // A fresh record starts with the class defaults and gets nothing but the row id.
        // update(false) then loads the stored row, so name and count can come from nowhere but the
        // table.
        CDbtMigrated record;
        record.amm(QStringLiteral("h_id"),
                   m_db.value(QStringLiteral("SELECT h_id_h_LONGLONG FROM CDbtMigrated WHERE name_h_STRING=?1"), {row.first})
                       .toLongLong());
        ASSERT_GT(record.update(false), 0);
        bool ok = false;
        EXPECT_EQ(record.gs(QStringLiteral("name"), ok), row.first);
        EXPECT_EQ(record.gll(QStringLiteral("count"), ok), row.second);
        EXPECT_EQ(record.gs(QStringLiteral("note"), ok), QStringLiteral("none"));
        EXPECT_TRUE(record.gb(QStringLiteral("active"), ok));
        EXPECT_EQ(record.gll(QStringLiteral("serial"), ok), 7);
        EXPECT_DOUBLE_EQ(record.gd(QStringLiteral("ratio"), ok), 0.25);
    }

    // New records go into the extended table; the migration is done once.
    CDbtMigrated fresh;
    // The serial stays at its default 7, so gamma differs from the migrated rows in name alone,
    // which is enough for the two-member key.
    fresh.amm(QStringLiteral("name"), QStringLiteral("gamma"));
    EXPECT_GT(fresh.save(-1, QString()), 0);
    CDBConnectionPool::CLease lease;
    EXPECT_EQ(prototype->migrationCheck(lease.connection()), 2);
}

TEST_F(HIntentSchemaTest, AKeyAddedOverRowsThatCannotBeUniqueStopsLoudly)
{
    CHIntent older = olderDefinition(QStringLiteral("CDbtNewKey"), {{QStringLiteral("label"), QString()}}, {});
    makeOlderTable(older);
    // Two rows are the least that can collide over the new key. With a single row "unset" would
    // still be unique.
    ASSERT_TRUE(m_db.exec(QStringLiteral("INSERT INTO CDbtNewKey (label_h_STRING) VALUES ('one'), ('two')")));
    const QStringList before = columns(QStringLiteral("CDbtNewKey"));

    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    // A table that cannot be extended makes the whole start return false, and the log has to name
    // both the class and the key member concerned.
    EXPECT_FALSE(CHIntent::initializeDataBase());
    const QString out = log.text();
    EXPECT_TRUE(out.contains(QStringLiteral("CDbtNewKey stored rows are not unique over the new key members code")));
    EXPECT_TRUE(out.contains(QStringLiteral("Error creating table for class CDbtNewKey")));
    // Rolled back as a whole: the older table and its rows are as they were.
    EXPECT_EQ(columns(QStringLiteral("CDbtNewKey")), before);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNewKey")), 2);
}

TEST_F(HIntentSchemaTest, AMemberOfAnotherKindGetsAColumnOfItsOwn)
{
    CHIntent older = olderDefinition(QStringLiteral("CDbtRetyped"),
                                     {{QStringLiteral("label"), QString()}, {QStringLiteral("level"), QStringLiteral("high")}},
                                     {});
    makeOlderTable(older);
    ASSERT_TRUE(m_db.exec(QStringLiteral("INSERT INTO CDbtRetyped (label_h_STRING, level_h_STRING) VALUES ('old', 'high')")));

    ScopedLogCapture log;
    // The change of kind is logged as an error, yet createTable succeeds: a mismatch does not stop
    // the start, unlike the key conflict in the test before.
    ASSERT_TRUE(CHIntent::getRegisteredClass(QStringLiteral("CDbtRetyped"))->createTable());
    EXPECT_TRUE(log.messages().contains(
        QStringLiteral("Error CDbtRetyped data mismatch for variable level got STRING type from table")));
    const QStringList migrated = columns(QStringLiteral("CDbtRetyped"));
    // The old column stays beside the new one, so the stored text "high" is not thrown away even
    // though the class no longer reads it.
    EXPECT_TRUE(migrated.contains(QStringLiteral("level_h_STRING")));
    EXPECT_TRUE(migrated.contains(QStringLiteral("level_h_LONGLONG")));

    CDbtRetyped record;
    record.amm(QStringLiteral("label"), QStringLiteral("new"));
    // 9 differs from the default 3, so reading 9 back proves that the value went through the
    // number column and did not come from the constructor.
    record.amm(QStringLiteral("level"), 9);
    const int id = record.save(-1, QString());
    ASSERT_GT(id, 0);
    CDbtRetyped reloaded;
    reloaded.amm(QStringLiteral("h_id"), id);
    ASSERT_EQ(reloaded.update(false), id);
    bool ok = false;
    EXPECT_EQ(reloaded.gll(QStringLiteral("level"), ok), 9);

    CDbtRetyped old;
    // Row 1 is the one inserted by raw SQL, the first in the newly made table. Its text "high" is
    // not converted, so level reads as the default 3.
    old.amm(QStringLiteral("h_id"), 1);
    ASSERT_EQ(old.update(false), 1);
    EXPECT_EQ(old.gs(QStringLiteral("label"), ok), QStringLiteral("old"));
    EXPECT_EQ(old.gll(QStringLiteral("level"), ok), 3);
}

TEST(HIntentSchemaNames, TagsTypesAndColumnTypes)
{
    // Tags are matched without regard to case or surrounding blanks. INT is no tag and gives 0,
    // and QMetaType::Int likewise has no tag text, because whole numbers are kept as LONGLONG.
    EXPECT_EQ(CHIntent::stringToType(QStringLiteral("  intlist ")), qMetaTypeId<IntList>());
    EXPECT_EQ(CHIntent::stringToType(QStringLiteral("INT")), 0);
    EXPECT_EQ(CHIntent::stringToType(QStringLiteral("hintentlist")), qMetaTypeId<HIntentList>());
    EXPECT_EQ(CHIntent::typeToString(QMetaType::Bool), QStringLiteral("BOOL"));
    EXPECT_EQ(CHIntent::typeToString(QMetaType::Int), QString());

    CDbtHost host;
    EXPECT_EQ(host.makeColumnName(QStringLiteral("switches")), QStringLiteral("switches_h_BOOLLIST"));
    EXPECT_EQ(host.makeColumnName(QStringLiteral("missing")), QString());
    EXPECT_EQ(host.makeColumnType(QStringLiteral("h_id")), QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"));
    // host_id is a key member of CDbtHost, as its index shows, and its text column is declared NOT
    // NULL.
    EXPECT_EQ(host.makeColumnType(QStringLiteral("host_id")), QStringLiteral("TEXT NOT NULL"));
    EXPECT_EQ(host.makeColumnType(QStringLiteral("enabled")), QStringLiteral("VARCHAR(6)"));
    EXPECT_EQ(host.makeColumnType(QStringLiteral("ratio")), QStringLiteral("DOUBLE"));
    // Member names are case sensitive: H_ID is an ordinary number member with a plain INTEGER
    // column, while just the exact name h_id becomes the primary key.
    host.amm(QStringLiteral("H_ID"), 5);
    EXPECT_EQ(host.makeColumnType(QStringLiteral("H_ID")), QStringLiteral("INTEGER"));
}

// A member name holding the separator of column names and link keys would be stored under one
// member and read back as another: such a class gets no table.
TEST_F(HIntentSchemaTest, AMemberNameHoldingTheColumnSeparatorIsRefused)
{
    CHIntent record(QStringLiteral("CDbtSeparated"));
    record.amm(QStringLiteral("label"), QString());
    // Split at the separator, this name would look like a member "part" with the tag "name". The
    // valid member label beside it shows that one bad name is enough to refuse the whole class.
    record.amm(QStringLiteral("part_h_name"), QString());
    record.enableActiveRecord();
    ScopedLogCapture log;
    EXPECT_FALSE(record.createTable());
    EXPECT_EQ(log.messages(),
              QStringList{QStringLiteral("Error CDbtSeparated member name part_h_name holds the column separator _h_")});
    EXPECT_FALSE(CHIntent::getTableList().contains(QStringLiteral("CDbtSeparated")));
}

TEST_F(HIntentSchemaTest, PrimitivesAndTableUtilities)
{
    CDBConnectionPool::CLease lease;
    CHIntent probe(QStringLiteral("probe"));
    {
        // The inner block ends the capture before the next step. An empty statement fails but logs
        // nothing, so callers have to look at the return value.
        ScopedLogCapture log;
        EXPECT_FALSE(probe.executeStatement(lease.connection(), QString(), false));
        EXPECT_EQ(log.messages(), QStringList());
    }
    EXPECT_TRUE(CHIntent::dropTables({}));
    ASSERT_TRUE(m_db.exec(QStringLiteral("CREATE TABLE doomed(x)")));
    {
        ScopedLogCapture log;
        // A failure on the first name does not end the run: absent is reported, doomed is still
        // dropped, and the result is false because one of the two failed.
        EXPECT_FALSE(CHIntent::dropTables({QStringLiteral("absent"), QStringLiteral("doomed")}));
        EXPECT_TRUE(log.messages().contains(QStringLiteral("absent Error 1 :: no such table: absent")));
    }
    EXPECT_FALSE(CHIntent::getTableList().contains(QStringLiteral("doomed")));

    // A failing statement with roll-back asked ends the transaction.
    ASSERT_TRUE(probe.sqlTransaction(lease.connection(), true));
    ScopedLogCapture log;
    EXPECT_FALSE(probe.executeStatement(lease.connection(), QStringLiteral("INSERT INTO absent VALUES(1)"), true));
    EXPECT_FALSE(lease->inTransaction());
    EXPECT_TRUE(log.messages().contains(QStringLiteral("probe Error 1 :: no such table: absent")));
}

TEST(HIntentCompliance, RecordsThatDoNotMatchTheirClassAreRefused)
{
    // Each case takes a valid CDbtHost, applies one change and names the text that the log must
    // then hold. A new rule needs just another entry in the table.
    struct Case
    {
        const char* name;
        std::function<void(CHIntent&)> change;
        const char* message;
    };
    const QList<Case> cases = {
        {"unregistered name", [](CHIntent& r) { r.setName(QStringLiteral("NoSuchTable")); },
         "Save failed : class NoSuchTable is not registered with CHIntent"},
        {"extra member", [](CHIntent& r) { r.amm(QStringLiteral("extra"), 1); },
         "Save failed : Original registered members list:"},
        {"member of another kind",
         [](CHIntent& r) {
             // The member is removed and added anew so that it comes back as a text. The record
             // then has the right member names and differs from its class in the kind of state
             // alone.
             r.removeMember(QStringLiteral("state"));
             r.amm(QStringLiteral("state"), QStringLiteral("one"));
         },
         "Save failed : CDbtHost registered member state type is different from the saving member type"},
        {"child that is no valid record",
         [](CHIntent& r) {
             bool ok = false;
             // gh returns a shared pointer to the child inside the record, so adding to it changes
             // the record itself. The check has to go down into children to notice it.
             r.gh(QStringLiteral("part"), ok)->amm(QStringLiteral("extra"), 1);
         },
         "Save failed : Original registered members list:"},
        {"list element of another class",
         [](CHIntent& r) {
             CDbtItem item;
             CHIntent stranger(QStringLiteral("Stranger"));
             // The first element sets the class for the list, so the stranger is reported at index
             // 1. The objects are cloned because a shared pointer deletes what it holds, which
             // must not happen to locals.
             r.amm(QStringLiteral("items"), HIntentList{HSharedPtr(item.clone()), HSharedPtr(stranger.clone())}, false);
         },
         "Save failed : HIntent array items has mismatched objects. Array start with = CDbtItem got one Stranger at "
         "index 1"},
    };
    for (const Case& c : cases) {
        CDbtHost record;
        c.change(record);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(record.checkActiveRecordCompliant()) << c.name;
        EXPECT_TRUE(log.text().contains(QLatin1String(c.message))) << c.name << ": " << log.text().toStdString();
    }
    // An unchanged record has to pass, which shows that the refusals above come from the single
    // change made in each case.
    CDbtHost valid;
    EXPECT_TRUE(valid.checkActiveRecordCompliant());
}

} // namespace

// The command queue keeps every answered row with its whole answer; the search for pending rows
// goes through an index on the status, also in a table made before the index existed, and a
// member that is no scalar (or no member) is refused as a search index.
TEST_F(HIntentSchemaTest, SearchedMembersGetAnIndexThatTheSearchUses)
{
    const QString index = QStringLiteral("CCommandData_command_status_index");
    EXPECT_TRUE(indexSql(index).contains(QStringLiteral("\"command_status_h_STRING\""))) << indexSql(index).toStdString();

    // olderDefinition sets keys but no search index, so this table has the columns of the command
    // class and lacks the index on the status.
    CHIntent older = olderDefinition(QStringLiteral("CCommandData"),
                                     {{QStringLiteral("command_index"), 1},
                                      {QStringLiteral("command_request"), QString()},
                                      {QStringLiteral("command_response"), QString()},
                                      {QStringLiteral("command_status"), QString()},
                                      {QStringLiteral("command_code"), 0}},
                                     {QStringLiteral("command_index")});
    makeOlderTable(older);
    // SQLite drops the indexes of a table together with it, so the index the fixture made is gone
    // by now and the next start has to create it anew.
    ASSERT_TRUE(indexSql(index).isEmpty());
    ASSERT_TRUE(CHIntent::initializeDataBase());
    EXPECT_FALSE(indexSql(index).isEmpty());

    const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CCommandData"));
    ASSERT_FALSE(prototype.isNull());
    QVariantList parameters;
    const QString sql = prototype->makeConditionSearchQuery(
        QStringLiteral("command_status = {%1}").arg(QLatin1String(CCommandData::STATUS_PENDING)), 0, 9999,
        QStringLiteral("h_id"), true, parameters);
    ASSERT_FALSE(sql.isEmpty());
    sqlite3_stmt* statement = nullptr;
    // EXPLAIN QUERY PLAN describes how SQLite would run the search without running it, so the
    // parameters need no values here. Field 3 of its rows holds the readable detail, which names
    // the index in use.
    ASSERT_EQ(sqlite3_prepare_v2(m_db.raw(), ("EXPLAIN QUERY PLAN " + sql).toUtf8().constData(), -1, &statement, nullptr),
              SQLITE_OK);
    QString plan;
    while (sqlite3_step(statement) == SQLITE_ROW)
        plan += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3))) + QLatin1Char('\n');
    sqlite3_finalize(statement);
    EXPECT_TRUE(plan.contains(index)) << plan.toStdString();

    CCommandData record;
    // addSearchIndex returns false both for an unknown member and for one already listed, and
    // neither call adds an entry to the list.
    EXPECT_FALSE(record.addSearchIndex(QStringLiteral("no_such_member")));
    EXPECT_FALSE(record.addSearchIndex(QStringLiteral("command_status"))); // already there
    EXPECT_EQ(record.getSearchIndexes(), QStringList{QStringLiteral("command_status")});
}
