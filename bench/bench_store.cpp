// Object store against bare prepared SQLite statements doing the same work in the same
// transaction pattern: save, load and update of node-like records (about 30 members, one
// child, a list of two children). Prints each figure and the store/bare ratio.
//
// Then finds records by key and by a condition in tables of 1,000 and 100,000 rows and prints
// the time per lookup and its growth from the small table to the large one.
//
//   bench_store [records] [large table rows]        (defaults 10000, 100000)
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "dbconnectionpool.h"
#include "hintent.h"
#include "hintentinheritor.h"
#include "registerhelper.h"

namespace {

// These counts shape both sides: the CBenchNode constructor and fillNode loop over them, and so do
// the column list, the binds and the child inserts in CBare. Changing one here keeps the store and
// the bare statements on equal work.
const int kStrings = 18;
const int kNumbers = 7;
const int kFlags = 3;
const int kListElements = 2;
// Reads are not bound by the disk: the best of a few passes hides other load on the machine, and
// the store's and the bare passes alternate.
const int kLoadPasses = 5;

// The child record: one sits under a node's "current" member and kListElements more in its
// "components" list. CBare spells this class's columns out in its SQL, so a member added, renamed
// or retyped here needs the same change in m_insertPart and m_updatePart.
class CBenchPart : public CHIntentInheritor
{
public:
    CBenchPart()
    {
        setName(QStringLiteral("CBenchPart"));
        addModifyMember(QStringLiteral("component"), QString());
        addModifyMember(QStringLiteral("version"), QString());
        addModifyMember(QStringLiteral("result"), 0);
        enableActiveRecord();
    }
    CBenchPart(const CBenchPart&) = default;
    ~CBenchPart() override = default;
    // clone() carries the current member values over, while instance() starts from what the
    // constructor sets.
    CBenchPart* clone() const override { return new CBenchPart(*this); }
    CBenchPart* instance() const override { return new CBenchPart(); }
};
REGISTER_HINTENT_CLASS(CBenchPart);

// Member names are built once, as a real record class spells them as literals.
QStringList memberNames(const char* prefix, int count)
{
    // The index is padded to two digits: the prefix "text" with a count of 18 gives text_00 to
    // text_17.
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("%1_%2").arg(QLatin1String(prefix)).arg(i, 2, 10, QLatin1Char('0')));
    return names;
}

// The list is built on the first call and then handed out by reference, so the timed loops don't
// pay for spelling names. The index must lie in 0 to kStrings - 1, as at() does not extend the
// list; the two functions below work the same way with their own counts.
const QString& stringMember(int i)
{
    static const QStringList names = memberNames("text", kStrings);
    return names.at(i);
}

const QString& numberMember(int i)
{
    static const QStringList names = memberNames("number", kNumbers);
    return names.at(i);
}

const QString& flagMember(int i)
{
    static const QStringList names = memberNames("flag", kFlags);
    return names.at(i);
}

// The parent record, with 33 members of its own. CBare lists the matching columns by hand in its
// constructor and binds them in bindNode, so a member added here has to be added in fillNode and
// in both of those places too.
class CBenchNode : public CHIntentInheritor
{
public:
    CBenchNode()
    {
        // As the node record class does: once the class is registered, a new record copies the
        // registered prototype's members; the prototype itself is built member by member, its
        // table made once at its full size.
        const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CBenchNode"));
        if (!prototype.isNull()) {
            // Returning here skips the whole set-up below, so a member added there reaches later
            // nodes through the prototype's copy and not through this constructor.
            copyHIntent(*prototype);
            return;
        }
        setName(QStringLiteral("CBenchNode"));
        // One key, 18 texts, 7 numbers, 3 flags and the 4 members ratio, message_ids, current and
        // components make 33; with 5 further slots the table is reserved for 38. Raise the count
        // along with any member added below.
        reserveMembers(1 + kStrings + kNumbers + kFlags + 4 + 5);
        addModifyMember(QStringLiteral("node_id"), QString());
        for (int i = 0; i < kStrings; ++i)
            addModifyMember(stringMember(i), QString());
        for (int i = 0; i < kNumbers; ++i)
            addModifyMember(numberMember(i), 0);
        for (int i = 0; i < kFlags; ++i)
            addModifyMember(flagMember(i), false);
        addModifyMember(QStringLiteral("ratio"), 0.0);
        addModifyMember(QStringLiteral("message_ids"), IntList());
        CBenchPart part;
        addModifyMember(QStringLiteral("current"), &part, true);
        addModifyMember(QStringLiteral("components"), HIntentList(), false);
        addPrimaryKey(QStringLiteral("node_id"));
        enableActiveRecord();
    }
    CBenchNode(const CBenchNode&) = default;
    ~CBenchNode() override = default;
    CBenchNode* clone() const override { return new CBenchNode(*this); }
    CBenchNode* instance() const override { return new CBenchNode(); }
};
REGISTER_HINTENT_CLASS(CBenchNode);

// Gives each index its own key. The lookup table is filled and searched through this same
// function, which is why a picked index finds exactly one row.
QString nodeId(int i)
{
    return QStringLiteral("esx-host-%1.example.lan").arg(i);
}

// Gives the node the values that CBare::save and bindNode write for the same i, so both sides
// store equal payloads. For i = 3 the numbers are 30 to 36, the flags false, true, false, the
// ratio 1.5 and the message ids 3, 4, 5.
void fillNode(CHIntent& node, int i)
{
    node.amm(QStringLiteral("node_id"), nodeId(i));
    for (int s = 0; s < kStrings; ++s)
        node.amm(stringMember(s), QStringLiteral("value %1 of node %2 with some length").arg(s).arg(i));
    for (int n = 0; n < kNumbers; ++n)
        node.amm(numberMember(n), i * 10 + n);
    for (int f = 0; f < kFlags; ++f)
        node.amm(flagMember(f), (i + f) % 2 == 0);
    node.amm(QStringLiteral("ratio"), i * 0.5);
    node.amm(QStringLiteral("message_ids"), IntList{i, i + 1, i + 2});
    CBenchPart part;
    part.amm(QStringLiteral("component"), QStringLiteral("firmware-%1").arg(i));
    part.amm(QStringLiteral("version"), QStringLiteral("2.8.%1").arg(i % 100));
    node.amm(QStringLiteral("current"), &part, true);
    HIntentList components;
    for (int c = 0; c < kListElements; ++c) {
        CBenchPart element;
        element.amm(QStringLiteral("component"), QStringLiteral("driver-%1-%2").arg(i).arg(c));
        element.amm(QStringLiteral("version"), QStringLiteral("1.%1").arg(c));
        // element dies at the end of this turn of the loop, so the list gets a heap copy that the
        // shared pointer owns.
        components.append(HSharedPtr(element.clone()));
    }
    node.amm(QStringLiteral("components"), components, true);
}

double elapsedMs(const QElapsedTimer& timer)
{
    // Nanoseconds divided by 1e6 keep the fraction of a millisecond, which elapsed() would cut
    // off.
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// ---- bare SQLite: the same rows through statements prepared once -------------------------

class CBare
{
public:
    // The tables must exist before this runs, because SQLite compiles a statement against the
    // schema it finds; main calls setUpBare on the same path first.
    explicit CBare(const QString& path)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        // The order of this list is a contract with bindNode, which binds by position: column k of
        // the list, counted from 1, is parameter ?k. With the present counts it holds 37 columns:
        // the key, 28 generated ones and the 8 appended last.
        QStringList nodeColumns{QStringLiteral("node_id_h_STRING")};
        for (int s = 0; s < kStrings; ++s)
            nodeColumns.append(stringMember(s) + QStringLiteral("_h_STRING"));
        for (int n = 0; n < kNumbers; ++n)
            nodeColumns.append(numberMember(n) + QStringLiteral("_h_LONGLONG"));
        for (int f = 0; f < kFlags; ++f)
            nodeColumns.append(flagMember(f) + QStringLiteral("_h_BOOL"));
        nodeColumns << QStringLiteral("ratio_h_DOUBLE") << QStringLiteral("message_ids_h_INTLIST")
                    << QStringLiteral("current_h_HINTENT") << QStringLiteral("components_h_HINTENTLIST")
                    << QStringLiteral("attachable_id_h_LONGLONG") << QStringLiteral("attachable_type_h_STRING")
                    << QStringLiteral("created_at_h_STRING") << QStringLiteral("update_at_h_STRING");
        m_nodeColumnCount = nodeColumns.size();
        QStringList marks;
        QStringList sets;
        for (int i = 0; i < nodeColumns.size(); ++i) {
            // INSERT and UPDATE number their parameters alike, so one bindNode serves both. The
            // second column, for example, appears as ?2 in the INSERT and as text_00_h_STRING=?2
            // in the UPDATE.
            marks.append(QLatin1Char('?') + QString::number(i + 1));
            sets.append(nodeColumns.at(i) + QStringLiteral("=?") + QString::number(i + 1));
        }
        m_insertNode = prepare(QStringLiteral("INSERT INTO CBenchNode (%1) VALUES(%2)")
                                   .arg(nodeColumns.join(QLatin1Char(',')), marks.join(QLatin1Char(','))));
        // The row id comes after the column values, as ?38 with 37 columns; update() works out the
        // same position from m_nodeColumnCount.
        m_updateNode = prepare(QStringLiteral("UPDATE CBenchNode SET %1 WHERE h_id_h_LONGLONG=?%2")
                                   .arg(sets.join(QLatin1Char(',')))
                                   .arg(nodeColumns.size() + 1));
        m_insertPart = prepare(QStringLiteral(
            "INSERT INTO CBenchPart (component_h_STRING,version_h_STRING,result_h_LONGLONG,attachable_id_h_LONGLONG,"
            "attachable_type_h_STRING,created_at_h_STRING,update_at_h_STRING) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
        m_updatePart = prepare(QStringLiteral(
            "UPDATE CBenchPart SET component_h_STRING=?1,version_h_STRING=?2,result_h_LONGLONG=?3,"
            "attachable_id_h_LONGLONG=?4,attachable_type_h_STRING=?5,created_at_h_STRING=?6,update_at_h_STRING=?7 "
            "WHERE h_id_h_LONGLONG=?8"));
        // One row here ties a child to its parent and records in child_name which member of the
        // parent holds it.
        m_insertLink = prepare(QStringLiteral(
            "INSERT INTO CBenchNode_polymorphic (parent_id,child_id,child_type,child_name) VALUES(?1,?2,?3,?4)"));
        m_selectNode = prepare(QStringLiteral("SELECT * FROM CBenchNode WHERE h_id_h_LONGLONG = ?1"));
        m_selectPart = prepare(QStringLiteral("SELECT * FROM CBenchPart WHERE h_id_h_LONGLONG = ?1"));
        m_nodeLinks = prepare(QStringLiteral(
            "SELECT child_id, child_type, child_name FROM CBenchNode_polymorphic WHERE parent_id=?1 ORDER BY h_id"));
        m_partLinks = prepare(QStringLiteral(
            "SELECT child_id, child_type, child_name FROM CBenchPart_polymorphic WHERE parent_id=?1 ORDER BY h_id"));
        // Narrowed to a single member, unlike m_nodeLinks, which returns the children of all
        // members together.
        m_nodeMemberLinks = prepare(QStringLiteral("SELECT child_id, child_type, child_name FROM CBenchNode_polymorphic "
                                                   "WHERE parent_id=?1 AND child_name=?2 ORDER BY h_id"));
        // BEGIN IMMEDIATE takes the write lock at once, so a writing transaction doesn't have to
        // upgrade from a read lock midway. Plain BEGIN, used by load(), takes no lock until the
        // first read.
        m_begin = prepare(QStringLiteral("BEGIN IMMEDIATE"));
        m_beginRead = prepare(QStringLiteral("BEGIN"));
        m_commit = prepare(QStringLiteral("COMMIT"));
    }

    ~CBare()
    {
        // Statements go before the connection: sqlite3_close refuses to close while any are still
        // open. A null entry left by a failed prepare is harmless, since finalizing null does
        // nothing.
        for (sqlite3_stmt* statement : m_all)
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }

    // Writes node i with its children in one transaction, seven inserts in all: the node row, then
    // a row and a link for each of three parts. The node comes first because the parts and links
    // store its id. Returns that id, which load() and update() take later.
    int save(int i)
    {
        run(m_begin);
        bindNode(m_insertNode, i);
        run(m_insertNode);
        // Has to be read before insertPart runs, as each further insert on this connection
        // replaces the last row id.
        const qint64 id = sqlite3_last_insert_rowid(m_db);
        insertPart(id, QStringLiteral("firmware-%1").arg(i), QStringLiteral("2.8.%1").arg(i % 100), "current");
        for (int c = 0; c < kListElements; ++c)
            insertPart(id, QStringLiteral("driver-%1-%2").arg(i).arg(c), QStringLiteral("1.%1").arg(c), "components");
        run(m_commit);
        return static_cast<int>(id);
    }

    // Reads the row, its links and each child's row and links into values.
    int load(qint64 id, std::vector<QVariant>& values)
    {
        // clear() keeps the vector's capacity, so after the first record the loads seldom pay for
        // growing it.
        values.clear();
        // One read transaction around the selects gives them a single view of the database and
        // spares a lock and unlock for each statement.
        run(m_beginRead);
        readRow(m_selectNode, id, values);
        std::vector<qint64> children;
        // The child ids are collected in full before any child row is read, so the link statement
        // is already reset when the loop below starts.
        readLinks(m_nodeLinks, id, children, nullptr);
        for (qint64 child : children) {
            readRow(m_selectPart, child, values);
            std::vector<qint64> none;
            // save() writes no links below a part, so this comes back empty; the query is still
            // run as part of loading a child.
            readLinks(m_partLinks, child, none, nullptr);
        }
        run(m_commit);
        return static_cast<int>(values.size());
    }

    // Rewrites the whole node row and its three children in one transaction. The node gets the
    // values for i again, while the parts get a new component, version and result.
    void update(qint64 id, int i)
    {
        run(m_begin);
        bindNode(m_updateNode, i);
        // Follows the values bound by bindNode: parameter 38 when there are 37 columns.
        sqlite3_bind_int64(m_updateNode, m_nodeColumnCount + 1, id);
        run(m_updateNode);
        // One link query per member: the first finds the two list elements, the second the single
        // child. The ids are gathered before the writes, so no link query is still open while the
        // parts change.
        for (const char* member : {"components", "current"}) {
            std::vector<qint64> children;
            readLinks(m_nodeMemberLinks, id, children, member);
            for (qint64 child : children) {
                // Parameters 1 to 7 follow the SET list of m_updatePart and 8 picks the row.
                // Bindings survive a reset, so a parameter left out here would silently keep the
                // previous child's value.
                bindText(m_updatePart, 1, QStringLiteral("changed-%1").arg(i));
                bindText(m_updatePart, 2, QStringLiteral("3.0"));
                sqlite3_bind_int64(m_updatePart, 3, 1);
                sqlite3_bind_int64(m_updatePart, 4, id);
                bindText(m_updatePart, 5, QStringLiteral("CBenchNode"));
                bindText(m_updatePart, 6, now());
                bindText(m_updatePart, 7, now());
                sqlite3_bind_int64(m_updatePart, 8, child);
                run(m_updatePart);
            }
        }
        run(m_commit);
    }

private:
    // Each statement is also recorded in m_all, which is what the destructor finalizes; the named
    // members merely point to the same statements. On failure the message is printed and the null
    // statement is still recorded and returned.
    sqlite3_stmt* prepare(const QString& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
            std::printf("bare prepare failed: %s\n", sqlite3_errmsg(m_db));
        m_all.push_back(statement);
        return statement;
    }

    // Runs a statement for its effect and discards any row it yields. The reset makes it ready for
    // the next round: SQLite rejects new bindings on a statement that has been stepped and not
    // reset.
    void run(sqlite3_stmt* statement)
    {
        const int result = sqlite3_step(statement);
        if (result != SQLITE_DONE && result != SQLITE_ROW)
            std::printf("bare step failed: %s\n", sqlite3_errmsg(m_db));
        sqlite3_reset(statement);
    }

    static void bindText(sqlite3_stmt* statement, int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because utf8 is
        // destroyed on return, before the statement is stepped.
        sqlite3_bind_text(statement, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }

    // Called anew for each time column, so the cost of formatting two timestamps per written row
    // is part of the bare figures.
    static QString now() { return QDateTime::currentDateTime().toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap")); }

    // Fills parameters 1 to 37 in the order of nodeColumns from the constructor. The running index
    // keeps the positions right when a count changes, but a column moved there must move here as
    // well.
    void bindNode(sqlite3_stmt* statement, int i)
    {
        int index = 1;
        bindText(statement, index++, nodeId(i));
        for (int s = 0; s < kStrings; ++s)
            bindText(statement, index++, QStringLiteral("value %1 of node %2 with some length").arg(s).arg(i));
        for (int n = 0; n < kNumbers; ++n)
            sqlite3_bind_int64(statement, index++, i * 10 + n);
        // Flags are stored as the words TRUE and FALSE, not as 1 and 0.
        for (int f = 0; f < kFlags; ++f)
            bindText(statement, index++, (i + f) % 2 == 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
        sqlite3_bind_double(statement, index++, i * 0.5);
        // An integer list is kept as one text with |$| between the numbers: for i = 3 it is
        // 3|$|4|$|5.
        bindText(statement, index++, QStringLiteral("%1|$|%2|$|%3").arg(i).arg(i + 1).arg(i + 2));
        // The columns for current and components hold just the class name of the children; the
        // children live in their own table and are reached through the links.
        bindText(statement, index++, QStringLiteral("CBenchPart"));
        bindText(statement, index++, QStringLiteral("CBenchPart"));
        // An attachable id of -1 with an empty type marks a record without a parent, matching the
        // save(-1, QString()) call on the store's side. The empty QString is bound as empty text,
        // not as NULL.
        sqlite3_bind_int64(statement, index++, -1);
        bindText(statement, index++, QString());
        bindText(statement, index++, now());
        bindText(statement, index++, now());
    }

    // Ties parent and child in both directions: the part's row carries the parent's id and class,
    // and a link row carries the child's id and the member name. Must run inside the caller's
    // transaction, or each insert would commit by itself.
    void insertPart(qint64 parent, const QString& component, const QString& version, const char* member)
    {
        bindText(m_insertPart, 1, component);
        bindText(m_insertPart, 2, version);
        sqlite3_bind_int64(m_insertPart, 3, 0);
        sqlite3_bind_int64(m_insertPart, 4, parent);
        bindText(m_insertPart, 5, QStringLiteral("CBenchNode"));
        bindText(m_insertPart, 6, now());
        bindText(m_insertPart, 7, now());
        run(m_insertPart);
        // Taken between the two inserts, since after the link insert the last row id would be that
        // of the link.
        const qint64 child = sqlite3_last_insert_rowid(m_db);
        sqlite3_bind_int64(m_insertLink, 1, parent);
        sqlite3_bind_int64(m_insertLink, 2, child);
        bindText(m_insertLink, 3, QStringLiteral("CBenchPart"));
        bindText(m_insertLink, 4, QString::fromLatin1(member));
        run(m_insertLink);
    }

    // Appends the columns to values without clearing it, so load() can gather a node and its
    // children in one vector. An id with no row adds nothing.
    void readRow(sqlite3_stmt* statement, qint64 id, std::vector<QVariant>& values)
    {
        sqlite3_bind_int64(statement, 1, id);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const int columns = sqlite3_data_count(statement);
            for (int c = 0; c < columns; ++c) {
                // Chosen by the type of the stored value, not by the column's declaration. Text
                // takes the default branch, and so does NULL, which becomes a null string.
                switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    values.emplace_back(static_cast<qlonglong>(sqlite3_column_int64(statement, c)));
                    break;
                case SQLITE_FLOAT:
                    values.emplace_back(sqlite3_column_double(statement, c));
                    break;
                default:
                    values.emplace_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                                                          sqlite3_column_bytes(statement, c)));
                }
            }
        }
        sqlite3_reset(statement);
    }

    // Appends the child ids in h_id order, which is the order of their inserts. member must be
    // null for the statements that have just the parent parameter, and given for
    // m_nodeMemberLinks.
    void readLinks(sqlite3_stmt* statement, qint64 parent, std::vector<qint64>& children, const char* member)
    {
        sqlite3_bind_int64(statement, 1, parent);
        // SQLITE_STATIC makes no copy, so the text must outlive the steps below; update() passes
        // string literals, which do.
        if (member)
            sqlite3_bind_text(statement, 2, member, -1, SQLITE_STATIC);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            children.push_back(sqlite3_column_int64(statement, 0));
            // The link key as the store builds it.
            const QString key = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)))
                + QStringLiteral("_h_")
                + QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
            // The key, for example CBenchPart_h_current, is dropped again; building it puts the
            // same string work into the bare timing.
            Q_UNUSED(key);
        }
        sqlite3_reset(statement);
    }

    sqlite3* m_db = nullptr;
    // Holds each prepared statement once for clean-up; a new statement member is covered as soon
    // as it comes from prepare().
    std::vector<sqlite3_stmt*> m_all;
    int m_nodeColumnCount = 0;
    sqlite3_stmt* m_insertNode = nullptr;
    sqlite3_stmt* m_updateNode = nullptr;
    sqlite3_stmt* m_insertPart = nullptr;
    sqlite3_stmt* m_updatePart = nullptr;
    sqlite3_stmt* m_insertLink = nullptr;
    sqlite3_stmt* m_selectNode = nullptr;
    sqlite3_stmt* m_selectPart = nullptr;
    sqlite3_stmt* m_nodeLinks = nullptr;
    sqlite3_stmt* m_partLinks = nullptr;
    sqlite3_stmt* m_nodeMemberLinks = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_beginRead = nullptr;
    sqlite3_stmt* m_commit = nullptr;
};

// ---- lookups: find by key and by condition in a small and a large table ----------------

class CBenchLookup : public CHIntentInheritor
{
public:
    // fillLookupTable writes this class's table directly, so its column names have to follow the
    // members and types set here.
    CBenchLookup()
    {
        setName(QStringLiteral("CBenchLookup"));
        addModifyMember(QStringLiteral("node_id"), QString());
        addModifyMember(QStringLiteral("state"), 0);
        addModifyMember(QStringLiteral("label"), QString());
        addModifyMember(QStringLiteral("address"), QString());
        addModifyMember(QStringLiteral("enabled"), false);
        addPrimaryKey(QStringLiteral("node_id"));
        enableActiveRecord();
    }
    CBenchLookup(const CBenchLookup&) = default;
    ~CBenchLookup() override = default;
    CBenchLookup* clone() const override { return new CBenchLookup(*this); }
    CBenchLookup* instance() const override { return new CBenchLookup(); }
};
REGISTER_HINTENT_CLASS(CBenchLookup);

// The number of lookups in each timed loop and also the divisor that turns a loop's time into a
// time per lookup.
const int kLookups = 2000;

// Fills the store's table with rows in the store's own format, in one transaction.
void fillLookupTable(const QString& path, int rows)
{
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE: the file and its table must already be there from
    // setUpDatabase.
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // With one transaction around the inserts the table costs a single commit; without it each row
    // would be committed on its own, which is very slow for 100,000 rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO CBenchLookup (node_id_h_STRING,state_h_LONGLONG,label_h_STRING,address_h_STRING,"
                       "enabled_h_BOOL,attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
                       "update_at_h_STRING) VALUES (?1,?2,?3,?4,'TRUE',-1,'','','')",
                       -1, &insert, nullptr);
    for (int i = 0; i < rows; ++i) {
        const QByteArray id = nodeId(i).toUtf8();
        const QByteArray label = QStringLiteral("label of %1").arg(i).toUtf8();
        // The index is split in base 256 so that the rows differ: i = 70000 gives 1, 17 and 112 as
        // the last three parts.
        const QByteArray address = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256).toUtf8();
        sqlite3_bind_text(insert, 1, id.constData(), id.size(), SQLITE_TRANSIENT);
        // The state runs from 0 to 6, so the "state >= {0}" part of the condition in runLookups
        // holds for each row.
        sqlite3_bind_int64(insert, 2, i % 7);
        sqlite3_bind_text(insert, 3, label.constData(), label.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, address.constData(), address.size(), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

struct CLookupFigures
{
    double byKey = 0;       // us per findOne by member value
    double byCondition = 0; // us per find with a condition
};

// Builds a database of the given size and times both kinds of lookup on it. The set-up must come
// before the fill, as it creates the table that the fill writes to.
CLookupFigures runLookups(const QString& path, int rows)
{
    CDBConnectionPool::getInstance()->reset();
    if (!CHIntent::setUpDatabase(path))
        std::fprintf(stderr, "bench_store: the database %s could not be set up\n", qPrintable(path));
    fillLookupTable(path, rows);
    std::vector<int> picks(kLookups);
    // The step scatters the picks instead of walking the table in order: with 1,000 rows they
    // begin 0, 919, 838. As 7919 shares no factor with 1,000 or 100,000, the small table has each
    // row picked twice and the large one gives 2,000 different rows.
    for (int i = 0; i < kLookups; ++i)
        picks[i] = static_cast<int>((static_cast<long long>(i) * 7919) % rows);

    CLookupFigures figures;
    QElapsedTimer timer;
    for (int pass = 0; pass < kLoadPasses; ++pass) {
        timer.restart();
        for (int pick : picks) {
            bool ok = false;
            if (CHIntent::findOne(QStringLiteral("CBenchLookup"), ok, QStringLiteral("node_id"), nodeId(pick)).isNull())
                std::printf("lookup by key %d failed\n", pick);
        }
        // Milliseconds times 1000 give microseconds: a loop of 50 ms comes to 25 us per lookup.
        const double byKey = elapsedMs(timer) * 1000.0 / kLookups;
        // The first pass sets the figure outright, because the initial 0 would otherwise win each
        // comparison.
        figures.byKey = pass == 0 ? byKey : std::min(figures.byKey, byKey);

        timer.restart();
        for (int pick : picks) {
            bool ok = false;
            const QString condition = QStringLiteral("node_id = {%1} AND state >= {0}").arg(nodeId(pick));
            // The key decides the match and the state test excludes nothing, so exactly one record
            // is expected; another count is reported but doesn't stop the run.
            if (CHIntent::find(QStringLiteral("CBenchLookup"), ok, condition, 0, 9999, QStringLiteral("h_id"), true).size() != 1)
                std::printf("lookup by condition %d failed\n", pick);
        }
        const double byCondition = elapsedMs(timer) * 1000.0 / kLookups;
        figures.byCondition = pass == 0 ? byCondition : std::min(figures.byCondition, byCondition);
    }
    CDBConnectionPool::getInstance()->reset();
    return figures;
}

// The two load passes stay functions of their own, so that a profiler can count the
// instructions of each (valgrind --tool=callgrind --toggle-collect='*storeLoads*').
Q_NEVER_INLINE void bareLoads(CBare& bare, const std::vector<int>& ids, int records, std::vector<QVariant>& values)
{
    // values is reused from record to record and pass to pass, so its memory is mostly in place
    // after the first load.
    for (int i = 0; i < records; ++i)
        bare.load(ids[i], values);
}

Q_NEVER_INLINE void storeLoads(const std::vector<int>& ids, int records)
{
    for (int i = 0; i < records; ++i) {
        CBenchNode node;
        // The row to read is named by setting h_id on a fresh node; update(false) then loads it
        // and gives back its id. Building the node is inside the timed work.
        node.amm(QStringLiteral("h_id"), ids[i]);
        if (node.update(false) != ids[i])
            std::printf("store load %d failed\n", i);
    }
}

// Total milliseconds for a whole pass over the records; printRow turns them into a time per
// record.
struct CFigures
{
    double save = 0;
    double load = 0;
    double update = 0;
};

// Times save, load and update on the store and returns those figures. Of bareFigures it sets just
// load, since the bare load passes run in here; main measures the bare save and update itself.
// bareIds must hold at least records ids from earlier bare saves.
CFigures runStore(const QString& path, int records, CBare& bare, const std::vector<int>& bareIds, CFigures& bareFigures)
{
    CFigures figures;
    CDBConnectionPool::getInstance()->reset();
    if (!CHIntent::setUpDatabase(path))
        std::printf("store set-up failed\n");
    std::vector<int> ids(records);
    QElapsedTimer timer;

    timer.start();
    for (int i = 0; i < records; ++i) {
        // Building and filling the node is timed along with the save, as the bare side also makes
        // its strings inside its timed save.
        CBenchNode node;
        fillNode(node, i);
        ids[i] = node.save(-1, QString());
        if (ids[i] <= 0)
            std::printf("store save %d failed\n", i);
    }
    figures.save = elapsedMs(timer);

    // Loads alternate with the bare ones, so that both meet the same load of the machine.
    std::vector<QVariant> values;
    for (int pass = 0; pass < kLoadPasses; ++pass) {
        timer.restart();
        bareLoads(bare, bareIds, records, values);
        // Keeps the shortest pass, with the first one as the starting value.
        bareFigures.load = pass == 0 ? elapsedMs(timer) : std::min(bareFigures.load, elapsedMs(timer));
        timer.restart();
        storeLoads(ids, records);
        figures.load = pass == 0 ? elapsedMs(timer) : std::min(figures.load, elapsedMs(timer));
    }

    // Loading is part of how the service updates, but not part of this figure.
    std::vector<CBenchNode> loaded(records);
    // The nodes are created and loaded before the timer restarts, so the figure below covers the
    // changes and the writing back.
    for (int i = 0; i < records; ++i) {
        loaded[i].amm(QStringLiteral("h_id"), ids[i]);
        loaded[i].update(false);
    }
    timer.restart();
    for (int i = 0; i < records; ++i) {
        bool ok = false;
        // fillNode gave this member i * 10, which never equals i + 1 for a whole i, so the value
        // really changes in each record.
        loaded[i].amm(numberMember(0), i + 1);
        loaded[i].gh(QStringLiteral("current"), ok)->amm(QStringLiteral("component"), QStringLiteral("changed-%1").arg(i));
        // With true, update() writes the changed node back instead of loading it; the row's own id
        // is the sign of success.
        if (loaded[i].update(true) != ids[i])
            std::printf("store update %d failed\n", i);
    }
    figures.update = elapsedMs(timer);
    CDBConnectionPool::getInstance()->reset();
    return figures;
}

// The same schema and pragmas as the store's, made by the store, then left alone.
void setUpBare(const QString& path)
{
    CDBConnectionPool::getInstance()->reset();
    if (!CHIntent::setUpDatabase(path))
        std::fprintf(stderr, "bench_store: the database %s could not be set up\n", qPrintable(path));
    CDBConnectionPool::getInstance()->reset();
}

double bareSavesMs(CBare& bare, int records, std::vector<int>& ids)
{
    // Sized before the timer starts, so the allocation stays out of the figure. The ids stored
    // here are what the bare loads and updates use later.
    ids.assign(size_t(records), 0);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < records; ++i)
        ids[i] = bare.save(i);
    return elapsedMs(timer);
}

double bareUpdatesMs(CBare& bare, const std::vector<int>& ids)
{
    QElapsedTimer timer;
    timer.start();
    // Record i is updated with the index it was saved under, so the row and the values written to
    // it belong together.
    for (int i = 0; i < int(ids.size()); ++i)
        bare.update(ids[i], i);
    return elapsedMs(timer);
}

// A ratio above 1 means the store took longer. 500 ms over 10,000 records prints as 50 us per
// record, and a bare time of 0 prints a ratio of 0.00 instead of dividing by it.
void printRow(const char* what, double store, double bare, int records)
{
    std::printf("%-8s store %9.1f ms (%7.1f us/record)   bare %9.1f ms (%7.1f us/record)   ratio %.2f\n", what, store,
                store * 1000.0 / records, bare, bare * 1000.0 / records, bare > 0 ? store / bare : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
    // Declared ahead of the databases, so it is destroyed after the bare connection has closed;
    // its destructor removes the directory with the files in it.
    QTemporaryDir dir;
    std::printf("%d node-like records (%d own members, one child, a list of %d children), one transaction each\n",
                records, 1 + kStrings + kNumbers + kFlags + 4, kListElements);
    CFigures bare;
    const QString barePath = dir.filePath(QStringLiteral("bare.pdb"));
    // Must precede the CBare object below, whose constructor prepares statements against these
    // tables.
    setUpBare(barePath);
    std::vector<int> bareIds;
    CFigures store;
    {
        // The block ends the bare connection's life before the lookups start.
        CBare bareDb(barePath);
        bare.save = bareSavesMs(bareDb, records, bareIds);
        // Stands between the bare saves and the bare updates on purpose: it needs bareIds from the
        // saves, and its bare load passes should read the rows as saved, just as the store's loads
        // come before its updates.
        store = runStore(dir.filePath(QStringLiteral("store.pdb")), records, bareDb, bareIds, bare);
        bare.update = bareUpdatesMs(bareDb, bareIds);
    }
    printRow("save", store.save, bare.save, records);
    printRow("load", store.load, bare.load, records);
    printRow("update", store.update, bare.update, records);

    const int small = 1000;
    const int large = argc > 2 ? std::atoi(argv[2]) : 100000;
    // Both sizes go through the same steps on separate files, so the number of rows is what
    // differs between the two results.
    const CLookupFigures few = runLookups(dir.filePath(QStringLiteral("small.pdb")), small);
    const CLookupFigures many = runLookups(dir.filePath(QStringLiteral("large.pdb")), large);
    std::printf("\n%d lookups, each loading the record found\n", kLookups);
    // Growth is the large table's time over the small one's: near 1 means the lookup hardly
    // depends on the table's size, while a full scan would grow with the number of rows.
    std::printf("by key        %6d rows %7.1f us/lookup   %6d rows %7.1f us/lookup   growth %.2f\n", small, few.byKey,
                large, many.byKey, few.byKey > 0 ? many.byKey / few.byKey : 0.0);
    std::printf("by condition  %6d rows %7.1f us/lookup   %6d rows %7.1f us/lookup   growth %.2f\n", small,
                few.byCondition, large, many.byCondition, few.byCondition > 0 ? many.byCondition / few.byCondition : 0.0);
    return 0;
}
