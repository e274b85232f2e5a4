// Record tables: creation and extension at start-up, column names and types, the transaction
// primitives and the check that a record matches its registered class.
#include "hintent.h"

#include <QSet>

#include <sqlite3.h>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "storelog.h"

namespace {

using RecordMembers::kChildId;
using RecordMembers::kChildName;
using RecordMembers::kChildType;
using RecordMembers::kId;
using RecordMembers::kLinkRowId;
using RecordMembers::kLinkTableSuffix;
using RecordMembers::kParentId;
using RecordMembers::kTagSeparator;

QString quoted(const QString& name)
{
    return CDBStatement::quoteIdentifier(name);
}

// A text literal for DDL, where SQLite accepts no parameters. The text comes from a registered
// prototype's default value, never from outside, and is escaped all the same.
QString textLiteral(const QString& text)
{
    // Doubling comes first and the outer quotes after, or those would be doubled too: it's turns
    // into 'it''s'.
    QString escaped = text;
    escaped.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// The DEFAULT of a column added to a table that already holds rows: the prototype's own
// default in its stored form, so old rows read what a new record would hold.
QString defaultLiteral(const QVariant* value)
{
    QVariant stored;
    // A null pointer or a value without a stored form gives the bare word NULL. migrationCheck
    // relies on always getting some literal to put after DEFAULT.
    if (!value || !CHIntent::toStoredValue(value, stored))
        return QStringLiteral("NULL");
    switch (stored.userType()) {
    case QMetaType::LongLong:
        return QString::number(stored.toLongLong());
    case QMetaType::Double:
        // Seventeen significant digits are enough to read any double back bit for bit; 0.1 is
        // written as 0.10000000000000001.
        return QString::number(stored.toDouble(), 'g', 17);
    default:
        // Every stored form that is neither an integer nor a double ends up as quoted text,
        // matching the TEXT and VARCHAR columns made by makeColumnType.
        return textLiteral(stored.toString());
    }
}

struct CTableColumn
{
    QString name;
    bool notNull = false;
};

} // namespace

bool CHIntent::setUpDatabase(const QString& filePath)
{
    // The pool must know the file before the first lease, and createTable takes its leases from
    // this pool.
    CDBConnectionPool::getInstance()->setFileName(filePath);
    return initializeDataBase();
}

// Walks the registered prototypes and lets each active record create or extend its own table. One
// failure does not stop the walk: the other classes still get their tables, and the result is
// false if any failed. With nothing registered there is nothing to do, which counts as success.
bool CHIntent::initializeDataBase()
{
    if (!mp_registeredClasses)
        return true;
    bool allCreated = true;
    for (auto it = mp_registeredClasses->cbegin(); it != mp_registeredClasses->cend(); ++it) {
        const HSharedPtr& prototype = it.value();
        if (prototype.isNull() || !prototype->isActiveRecord())
            continue;
        if (!prototype->createTable()) {
            STORE_LOG_ERROR(QStringLiteral("Error creating table for class %1").arg(prototype->getName()));
            allCreated = false;
        }
    }
    return allCreated;
}

// Brings the tables of one class up to date inside one transaction. migrationCheck first tells
// whether the record table is absent, usable or broken; then the record table is created if
// needed, followed by the link table and the search indexes. It runs at every start, so the
// statements for things that may already exist carry IF NOT EXISTS.
bool CHIntent::createTable()
{
    // Columns are "<member>_h_<kind>" and link keys "<child type>_h_<member>": a member name
    // holding the separator would be read back as another member. Record classes name their
    // members in code, so this stops a wrong class at start-up instead of corrupting rows.
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        // For example, a text member a_h_b would get the column a_h_b_h_STRING, and cutting that
        // at the first separator yields the member a.
        if (it.key().contains(kTagSeparator)) {
            STORE_LOG_ERROR(QStringLiteral("Error %1 member name %2 holds the column separator %3")
                                .arg(m_name, it.key(), kTagSeparator));
            return false;
        }
    }
    CDBConnectionPool::CLease lease;
    QSharedPointer<CDBConnection>& connection = lease.connection();
    if (connection.isNull())
        return false;
    CDBConnection::CTransaction transaction(connection.data(), m_name);
    if (!transaction.begin())
        return false;

    // 0 means there is no table yet, 1 that reading or extending it failed, 2 that it exists and
    // now has a column for each member.
    const int state = migrationCheck(connection);
    if (state == 1)
        return false;
    const QString table = quoted(m_name);
    if (state == 0) {
        QStringList columns;
        QStringList keyColumns;
        for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
            const QString column = makeColumnName(it.key(), &it.value());
            columns.append(quoted(column) + QLatin1Char(' ') + makeColumnType(it.key(), &it.value()));
            // Key columns are collected in member order and go into one index, so the combination
            // of their values has to be unique, not each value alone.
            if (m_primaryKeys.contains(it.key()))
                keyColumns.append(quoted(column));
        }
        if (!executeStatement(connection,
                              QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(table, columns.join(QLatin1Char(','))),
                              true))
            return false;
        if (!keyColumns.isEmpty()
            && !executeStatement(connection,
                                 QStringLiteral("CREATE UNIQUE INDEX %1 ON %2 (%3)")
                                     .arg(quoted(m_name + QStringLiteral("_index")), table,
                                          keyColumns.join(QLatin1Char(','))),
                                 true))
            return false;
    }
    // The link table is made whenever it is missing, also beside an older record table.
    const QString links = quoted(m_name + kLinkTableSuffix);
    // The table comes first because the three indexes refer to it. Each link row ties a parent id
    // to a child by id, type and member name, and all the indexes start with the parent id, the
    // value from which children are looked up.
    const QStringList linkStatements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ( %2 INTEGER PRIMARY KEY AUTOINCREMENT,%3 INTEGER NOT "
                       "NULL,%4 INTEGER NOT NULL,%5 TEXT NOT NULL,%6 TEXT NOT NULL)")
            .arg(links, kLinkRowId, kParentId, kChildId, kChildType, kChildName),
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 ( %3 ,%4)")
            .arg(quoted(m_name + QStringLiteral("_index_ONE")), links, kParentId, kChildName),
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 ( %3 )")
            .arg(quoted(m_name + QStringLiteral("_index_TWO")), links, kParentId),
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 ( %3 ,%4,%5)")
            .arg(quoted(m_name + QStringLiteral("_index_THREE")), links, kParentId, kChildId, kChildType),
    };
    // SQLite's DDL is transactional, so the rollback after a failed execution here also undoes the
    // record table or the columns added earlier in this call.
    for (const QString& sql : linkStatements) {
        if (!executeStatement(connection, sql, true))
            return false;
    }
    // Also beside a table an older definition made: the index is what keeps its searches cheap.
    for (const QString& member : m_searchIndexes) {
        // This has to follow migrationCheck, which may only just have added the column. A class
        // Foo with a LongLong member bar gets the index Foo_bar_index on bar_h_LONGLONG.
        const QString sql = QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                                .arg(quoted(m_name + QLatin1Char('_') + member + QStringLiteral("_index")), table,
                                     quoted(makeColumnName(member, pr_findMember(member))));
        if (!executeStatement(connection, sql, true))
            return false;
    }
    // Nothing above is kept until this commit; the early returns all leave before it.
    return transaction.commit();
}

// Compares the existing table with the members of this object, adds the missing columns and widens
// the unique index when key members are new. Columns that no longer match a member are left alone.
// It expects the caller's transaction on the same connection and neither commits nor rolls back
// itself: on 1 the caller returns before its commit.
int CHIntent::migrationCheck(QSharedPointer<CDBConnection>& connection)
{
    if (connection.isNull())
        return 1;
    QList<CTableColumn> tableColumns;
    {
        CDBConnection::CStatementRef info(connection.data(), QStringLiteral("PRAGMA table_info(%1)").arg(quoted(m_name)));
        if (!info || !info->execute())
            return 0;
        // A result without columns is taken to mean that the table does not exist, and createTable
        // then builds it from scratch.
        if (info->numColumns() == 0)
            return 0;
        const QStringList& names = info->columnNames();
        const int nameColumn = names.indexOf(QStringLiteral("name"));
        const int notNullColumn = names.indexOf(QStringLiteral("notnull"));
        do {
            bool ok = false;
            CTableColumn column;
            column.name = info->getText(nameColumn, ok);
            column.notNull = info->getInt(notNullColumn, ok) != 0;
            tableColumns.append(column);
        } while (info->nextRow());
        // The loop stops at the last row but also on an error. After an error the list may be
        // incomplete, and columns that do exist would be added a second time.
        if (info->getStatus() != SQLITE_DONE)
            return 1;
    }

    QSet<QString> existing;
    QSet<QString> existingNotNull;
    // Kept as a list beside the set: the set answers look-ups, the list gives the index text a
    // fixed column order. makeColumnType writes NOT NULL only for key members, so these are the
    // key columns the table already had.
    QStringList notNullColumns;
    for (const CTableColumn& column : tableColumns) {
        existing.insert(column.name);
        if (column.notNull) {
            existingNotNull.insert(column.name);
            notNullColumns.append(quoted(column.name));
        }
    }

    // A member whose kind changed names a column with another tag: it gets a column of its own
    // and the old one stays with the values it held.
    QStringList missing;
    const QStringList members = getMemberList();
    for (const QString& member : members) {
        // The comparison includes the tag. If count changes from LongLong to Double, the table has
        // count_h_LONGLONG while count_h_DOUBLE is sought, so the mismatch is logged and count is
        // still added as missing.
        const QString column = makeColumnName(member);
        if (existing.contains(column))
            continue;
        for (const CTableColumn& old : tableColumns) {
            const int split = old.name.indexOf(kTagSeparator);
            if (split > 0 && old.name.left(split) == member) {
                STORE_LOG_ERROR(QStringLiteral("Error %1 data mismatch for variable %2 got %3 type from table")
                                    .arg(m_name, member, old.name.mid(split + kTagSeparator.size())));
            }
        }
        missing.append(member);
    }

    QStringList keysLeft;
    for (const QString& key : m_primaryKeys) {
        // A key counts as new if its column is absent or was declared without NOT NULL. The sets
        // were filled before any ALTER, so columns about to be added are included.
        const QString column = makeColumnName(key);
        if (!column.isEmpty() && !existingNotNull.contains(column))
            keysLeft.append(quoted(column));
    }

    const QString table = quoted(m_name);
    for (const QString& member : missing) {
        const QVariant* value = pr_findMember(member);
        // All four texts are filled in by one arg call, so a default that itself contains %1 is
        // not substituted again. For a key member the type ends in NOT NULL, and SQLite then
        // refuses a NULL default on a table with rows. It also cannot add a PRIMARY KEY column
        // this way, so a table lacking the id column ends in 1.
        const QString sql = QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3 DEFAULT %4")
                                .arg(table, quoted(makeColumnName(member, value)), makeColumnType(member, value),
                                     defaultLiteral(value));
        if (!executeStatement(connection, sql, false))
            return 1;
    }

    if (!keysLeft.isEmpty()) {
        const QString index = quoted(m_name + QStringLiteral("_index"));
        // The old index has the same name. Left in place, it would turn the CREATE with IF NOT
        // EXISTS below into a no-op and the new keys would go unenforced.
        if (!executeStatement(connection, QStringLiteral("DROP INDEX IF EXISTS %1").arg(index), false))
            return 1;
        // New keys come first, then the earlier ones: with a stored key a and a new key b, both
        // text, the index covers b_h_STRING, a_h_STRING.
        const QString sql = QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                                .arg(index, table, (keysLeft + notNullColumns).join(QLatin1Char(',')));
        // Run directly instead of through executeStatement, because the statement's status is
        // needed afterwards to tell duplicate rows from other failures.
        CDBConnection::CStatementRef create(connection.data(), sql);
        if (!create || !create->execute()) {
            if (create)
                create->printStatusMsg(m_name);
            // Rows stored before the key existed all hold its default: the class cannot keep
            // them unique. Starting with the key unenforced would be worse than not starting.
            if (create && create->getStatus() == SQLITE_CONSTRAINT) {
                STORE_LOG_ERROR(QStringLiteral("Error %1 stored rows are not unique over the new key members %2")
                                    .arg(m_name, m_primaryKeys.join(QLatin1Char(','))));
            }
            return 1;
        }
    }
    return 2;
}

// Joins member, separator and type tag, so a LongLong member count becomes count_h_LONGLONG.
// Without a value the member is looked up here. The result is empty for an unknown member or a
// type that typeToString has no tag for.
QString CHIntent::makeColumnName(const QString& member, const QVariant* value) const
{
    if (!value)
        value = pr_findMember(member);
    if (!value)
        return QString();
    const QString tag = typeToString(value->userType());
    if (tag.isEmpty())
        return QString();
    return member + kTagSeparator + tag;
}

// Gives the SQL type that follows the column name in CREATE and ALTER. Lists and child records are
// declared TEXT, like strings; a type without a tag yields an empty text.
QString CHIntent::makeColumnType(const QString& member, const QVariant* value) const
{
    if (!value)
        value = pr_findMember(member);
    if (!value)
        return QString();
    const int typeId = value->userType();
    QString type;
    // SQLite accepts AUTOINCREMENT only on a column spelled exactly INTEGER PRIMARY KEY. It also
    // keeps ids of deleted rows from being handed out again, which matters because link rows refer
    // to records by id.
    if (typeId == QMetaType::LongLong)
        type = member == kId ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                               : QStringLiteral("INTEGER");
    else if (typeId == QMetaType::Bool)
        type = QStringLiteral("VARCHAR(6)");
    else if (typeId == QMetaType::Double)
        type = QStringLiteral("DOUBLE");
    else if (!typeToString(typeId).isEmpty())
        type = QStringLiteral("TEXT");
    // More than a constraint: migrationCheck reads this NOT NULL back from the table to learn
    // which columns were already keys.
    if (!type.isEmpty() && m_primaryKeys.contains(member))
        type += QStringLiteral(" NOT NULL");
    return type;
}

// The inverse of typeToString, tolerant of case and surrounding blanks. An unknown tag gives 0,
// Qt's unknown type. A new kind must be added to both functions.
int CHIntent::stringToType(const QString& tag)
{
    const QString upper = tag.trimmed().toUpper();
    if (upper == QLatin1String("STRING"))
        return QMetaType::QString;
    if (upper == QLatin1String("LONGLONG"))
        return QMetaType::LongLong;
    if (upper == QLatin1String("DOUBLE"))
        return QMetaType::Double;
    if (upper == QLatin1String("BOOL"))
        return QMetaType::Bool;
    if (upper == QLatin1String("STRINGLIST"))
        return QMetaType::QStringList;
    if (upper == QLatin1String("INTLIST"))
        return qMetaTypeId<IntList>();
    if (upper == QLatin1String("DOUBLELIST"))
        return qMetaTypeId<DoubleList>();
    if (upper == QLatin1String("BOOLLIST"))
        return qMetaTypeId<BoolList>();
    if (upper == QLatin1String("HINTENT"))
        return qMetaTypeId<HSharedPtr>();
    if (upper == QLatin1String("HINTENTLIST"))
        return qMetaTypeId<HIntentList>();
    return 0;
}

// These tags are part of the column names in stored databases. Changing one would make
// migrationCheck miss the existing column and add an empty-handed new one holding only defaults.
// Types outside this list, such as a plain int, give an empty text and so no column name.
QString CHIntent::typeToString(int typeId)
{
    switch (typeId) {
    case QMetaType::QString:
        return QStringLiteral("STRING");
    case QMetaType::LongLong:
        return QStringLiteral("LONGLONG");
    case QMetaType::Double:
        return QStringLiteral("DOUBLE");
    case QMetaType::Bool:
        return QStringLiteral("BOOL");
    case QMetaType::QStringList:
        return QStringLiteral("STRINGLIST");
    default:
        break;
    }
    // The ids of these types are assigned when they are registered at run time, so they are
    // compared one by one and not used as case labels.
    if (typeId == qMetaTypeId<IntList>())
        return QStringLiteral("INTLIST");
    if (typeId == qMetaTypeId<DoubleList>())
        return QStringLiteral("DOUBLELIST");
    if (typeId == qMetaTypeId<BoolList>())
        return QStringLiteral("BOOLLIST");
    if (typeId == qMetaTypeId<HSharedPtr>())
        return QStringLiteral("HINTENT");
    if (typeId == qMetaTypeId<HIntentList>())
        return QStringLiteral("HINTENTLIST");
    return QString();
}

// With begin false this commits; undoing is left to rollBack. Both pass the class name along to
// the connection.
bool CHIntent::sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin)
{
    if (connection.isNull())
        return false;
    return begin ? connection->beginTransaction(m_name) : connection->commitTransaction(m_name);
}

bool CHIntent::rollBack(QSharedPointer<CDBConnection>& connection)
{
    if (connection.isNull())
        return false;
    return connection->rollbackTransaction(m_name);
}

bool CHIntent::executeStatement(QSharedPointer<CDBConnection>& connection, const QString& sql, bool rollBackOnFailure)
{
    return executeStatement(connection, sql, QVariantList(), rollBackOnFailure);
}

// Prepares, binds and runs one statement and reports whether it ran to success. The rollback
// option covers a failed bind or execution; a null connection, an empty text or a statement that
// cannot be made returns false before it. Callers that pass false, like migrationCheck, handle the
// transaction themselves.
bool CHIntent::executeStatement(QSharedPointer<CDBConnection>& connection, const QString& sql,
                                const QVariantList& parameters, bool rollBackOnFailure)
{
    if (connection.isNull() || sql.isEmpty())
        return false;
    // Declared outside the block so that the statement reference is gone before the rollback below
    // starts.
    bool executed = false;
    {
        CDBConnection::CStatementRef statement(connection.data(), sql);
        if (!statement)
            return false;
        executed = statement->bindAll(parameters) && statement->execute();
        if (!executed)
            statement->printStatusMsg(m_name);
    }
    if (!executed && rollBackOnFailure)
        rollBack(connection);
    return executed;
}

// Checks this object, and through recursion its child records, against the registered prototypes
// before saving. The columns were made from the prototype, so a missing member or another type
// would not fit the table.
bool CHIntent::checkActiveRecordCompliant()
{
    const HSharedPtr prototype = getRegisteredClass(m_name);
    if (prototype.isNull()) {
        STORE_LOG_ERROR(QStringLiteral("Save failed : class %1 is not registered with CHIntent").arg(m_name));
        return false;
    }
    if (prototype->m_members.isEmpty())
        return m_members.isEmpty();
    // Equal counts plus every prototype member being found below mean that both hold the same
    // names, so extra members need no search of their own.
    if (prototype->m_members.size() != m_members.size()) {
        STORE_LOG_ERROR(QStringLiteral("Save failed : Original registered members list:\n %1 \n Current saving members list: \n %2 ")
                            .arg(prototype->getMemberList().join(QLatin1Char('\n')), getMemberList().join(QLatin1Char('\n'))));
        return false;
    }
    const int childType = qMetaTypeId<HSharedPtr>();
    const int listType = qMetaTypeId<HIntentList>();
    // An object made by its class's constructor holds the members in the prototype's own order:
    // walking both side by side then finds each member without a look-up of its name. From the
    // first name that differs on, the rest is found by name.
    bool sideBySide = true;
    auto mine = m_members.cbegin();
    for (auto it = prototype->m_members.cbegin(); it != prototype->m_members.cend(); ++it) {
        const QVariant* own = nullptr;
        // With a, b, c in the prototype and a, c, b here, a is matched by walking and b and c by
        // name. The iterator advances once per matched member and is not read after the first
        // difference; as both tables are the same size, it cannot be read past the end.
        if (sideBySide && CMemberTable::sameName(mine.key(), it.key())) {
            own = &mine.value();
            ++mine;
        } else {
            sideBySide = false;
            own = pr_findMember(it.key());
        }
        const int typeId = it.value().userType();
        if (!own || own->userType() != typeId) {
            STORE_LOG_ERROR(QStringLiteral("Save failed : %1 registered member %2 type is different from the saving member type")
                                .arg(m_name, it.key()));
            return false;
        }
        if (typeId == childType) {
            const HSharedPtr child = own->value<HSharedPtr>();
            // An unset child is valid: the member exists, it just refers to no record.
            if (!child.isNull() && !child->checkActiveRecordCompliant())
                return false;
        } else if (typeId == listType) {
            const HIntentList children = own->value<HIntentList>();
            for (int i = 0; i < children.size(); ++i) {
                const HSharedPtr& child = children.at(i);
                // Empty slots in the list are skipped and do not fail the check.
                if (child.isNull())
                    continue;
                // Every element is stored as a row of its own: each must be a valid record.
                if (!child->checkActiveRecordCompliant()) {
                    if (child->getName() != children.first()->getName()) {
                        STORE_LOG_ERROR(QStringLiteral("Save failed : HIntent array %1 has mismatched objects. Array start "
                                                       "with = %2 got one %3 at index %4")
                                            .arg(it.key(), children.first()->getName(), child->getName())
                                            .arg(i));
                    }
                    return false;
                }
            }
        }
    }
    return true;
}

// Lists all tables in the database file, not just those of registered classes: link tables are
// included, and so is sqlite_sequence, which SQLite creates for AUTOINCREMENT. An empty list can
// mean an empty database or a failed query.
QStringList CHIntent::getTableList()
{
    QStringList tables;
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return tables;
    CDBConnection::CStatementRef statement(lease.connection().data(),
                                           QStringLiteral("SELECT Name FROM sqlite_master WHERE type = ?1"));
    if (!statement)
        return tables;
    if (!statement->bindText(1, QStringLiteral("table")) || !statement->execute()) {
        statement->printStatusMsg(QStringLiteral("sqlite_master"));
        return tables;
    }
    if (statement->numColumns() == 0)
        return tables;
    do {
        for (int i = 0; i < statement->numColumns(); ++i) {
            if (statement->columnName(i) == QLatin1String("name")) {
                bool ok = false;
                tables.append(statement->getText(i, ok));
            }
        }
    } while (statement->nextRow());
    return tables;
}

// Drops each table on its own lease, without opening a transaction around them, so tables dropped
// before or after a failure stay dropped. There is no IF EXISTS: a name that is not in the
// database makes the result false, as does sqlite_sequence, which SQLite refuses to drop. An empty
// list succeeds.
bool CHIntent::dropTables(const QStringList& tables)
{
    bool allDropped = true;
    for (const QString& table : tables) {
        CDBConnectionPool::CLease lease;
        if (lease.connection().isNull()) {
            allDropped = false;
            continue;
        }
        CDBStatement* statement = lease->createStatement(QStringLiteral("DROP TABLE %1").arg(quoted(table)));
        if (!statement) {
            allDropped = false;
            continue;
        }
        if (!statement->execute()) {
            statement->printStatusMsg(table);
            allDropped = false;
        }
        // This statement was created by hand, not through CStatementRef, so it has to be given
        // back on success and failure alike, while the lease still holds the connection.
        lease->deleteStatement(&statement);
    }
    return allDropped;
}

// Tells whether a name is the record table of a registered active record class. Link tables do not
// count, as their names carry a suffix that no prototype is asked about. The comparison is
// case-sensitive.
bool CHIntent::isRecordTable(const QString& table)
{
    if (!mp_registeredClasses || table.isEmpty())
        return false;
    const HSharedPtr direct = mp_registeredClasses->value(table);
    if (!direct.isNull() && direct->isActiveRecord() && direct->getName() == table)
        return true;
    // The registry key may differ from the name the prototype reports, and tables are named after
    // the latter, so a failed direct look-up is followed by a scan of all prototypes.
    for (auto it = mp_registeredClasses->cbegin(); it != mp_registeredClasses->cend(); ++it) {
        if (!it.value().isNull() && it.value()->isActiveRecord() && it.value()->getName() == table)
            return true;
    }
    return false;
}
