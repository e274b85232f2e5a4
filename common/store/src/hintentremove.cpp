// Removing records: one record object with everything stored below it, or every record a search
// finds, together with the link rows that name them.
#include "hintent.h"

#include <sqlite3.h>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordsnapshot.h"
#include "storelog.h"

namespace {

using RecordMembers::kAttachableId;
using RecordMembers::kAttachableIdColumn;
using RecordMembers::kAttachableType;
using RecordMembers::kAttachableTypeColumn;
using RecordMembers::kChildId;
using RecordMembers::kChildType;
using RecordMembers::kId;
using RecordMembers::kIdColumn;
using RecordMembers::kLinkTableSuffix;
using RecordMembers::kParentId;
using RecordMembers::kTagSeparator;

// Upper bound of the records one search-based removal deletes.
const int kRemoveLimit = 9999;

QString quoted(const QString& name)
{
    return CDBStatement::quoteIdentifier(name);
}

// The suffix is added before quoting, so that the whole link table name becomes one identifier.
QString linkTable(const QString& table)
{
    return quoted(table + kLinkTableSuffix);
}

// Gives -1, the value addDefaultMembers sets for a record not yet stored, also when the member
// cannot be read as an integer.
int idOf(const CHIntent& object)
{
    bool ok = false;
    const int id = object.getintMember(kId, ok);
    return ok ? id : -1;
}

// A row a removal query found.
struct CFoundRecord
{
    // Stays 0 when a row yields no id, and the search then drops that row because it keeps only
    // ids above 0.
    int id = 0;
    int attachableId = -1;
    QString attachableType;
};

// Deletes a record's row, its own link rows and the link row its parent holds for it.
bool deleteRecordRows(CHIntent& caller, QSharedPointer<CDBConnection>& connection, const QString& table,
                      const CFoundRecord& record)
{
    // An empty type or an id of -1 means that no parent holds this record, so there is no parent
    // link row to delete.
    if (!record.attachableType.isEmpty() && record.attachableId != -1) {
        // The parent's table comes from the row: only a registered record's table is touched.
        if (!CHIntent::isRecordTable(record.attachableType)) {
            STORE_LOG_ERROR(QStringLiteral("%1 Error :: record %2 names no record table as its parent")
                                .arg(table)
                                .arg(record.id));
            return false;
        }
        // The child type has to be matched as well as the id. If parent 3 links row 7 of this
        // table and row 7 of another class's table, only the first link may go.
        if (!caller.executeStatement(connection,
                                     QStringLiteral("DELETE FROM %1 WHERE %2=?1 AND %3=?2 AND %4=?3")
                                         .arg(linkTable(record.attachableType), kParentId, kChildId, kChildType),
                                     {record.attachableId, record.id, table}, false))
            return false;
    }
    if (!caller.executeStatement(connection, QStringLiteral("DELETE FROM %1 WHERE %2=?1").arg(linkTable(table), kParentId),
                                 {record.id}, false))
        return false;
    return caller.executeStatement(
        connection, QStringLiteral("DELETE FROM %1 WHERE %2=?1").arg(quoted(table), quoted(kIdColumn)), {record.id}, false);
}

} // namespace

// The top of a removal: it owns the transaction, while the calls it causes for child objects run
// inside it.
bool CHIntent::remove()
{
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return false;
    return remove_internal(lease.connection(), true);
}

// Works depth first: held children remove themselves, then stored children the object no longer
// holds go by their link rows, then the record's own rows. An object that was never stored is
// still walked, since it may hold stored children. On success the identity members of active
// records are back at their defaults, so a later save inserts a new row.
bool CHIntent::remove_internal(QSharedPointer<CDBConnection>& connection, bool ownTransaction)
{
    if (connection.isNull())
        return false;
    // Taken before any child is touched, because each removed child resets its own members long
    // before the commit decides whether the removal stands.
    CRecordSnapshot snapshot(ownTransaction ? this : nullptr);
    CDBConnection::CTransaction transaction(connection.data(), m_name);
    if (ownTransaction && !transaction.begin())
        return false;
    // A nested call only reports the failure. The top call receives it through the recursion and
    // undoes both the database work and the member changes of the whole tree.
    auto fail = [&]() {
        if (ownTransaction) {
            transaction.rollback();
            snapshot.restore();
        }
        return false;
    };

    const int id = idOf(*this);
    // Deletes nothing; fails when the table cannot be written, before anything else is done.
    if (!executeStatement(connection, QStringLiteral("DELETE FROM %1 WHERE 0").arg(quoted(m_name)), false))
        return fail();
    ChildLinks links;
    if (id > 0) {
        bool ok = false;
        // The empty member name asks for the links of all members at once.
        links = getChildLinks(connection, QString(), m_name, id, ok);
        if (!ok)
            return fail();
    }

    const int childType = qMetaTypeId<HSharedPtr>();
    const int listType = qMetaTypeId<HIntentList>();
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        HIntentList children;
        if (it.value().userType() == childType)
            children.append(it.value().value<HSharedPtr>());
        else if (it.value().userType() == listType)
            children = it.value().value<HIntentList>();
        for (const HSharedPtr& child : children) {
            if (child.isNull())
                continue;
            const int childId = idOf(*child);
            // A child without a stored row has nothing to delete. This also covers an active
            // record held twice: its first removal set the id to -1.
            if (childId <= 0)
                continue;
            // Through its attachment members the child also deletes the link row its parent has
            // for it. The id was read beforehand because this call may reset it.
            if (!child->remove_internal(connection, false))
                return fail();
            // Must be built exactly as getChildLinks builds its keys, child type, separator and
            // member name, or the comparison below finds nothing and the child is processed a
            // second time as a leftover.
            const QString key = (child->getName() + kTagSeparator + it.key()).trimmed();
            // Runs backwards so that removeAt does not shift entries still to be visited.
            for (int i = links.size() - 1; i >= 0; --i) {
                if (links.at(i).first == childId && links.at(i).second == key)
                    links.removeAt(i);
            }
        }
    }
    // What is left was stored below this record but is no longer held by it.
    if (!deleteLinkedChildren(connection, links, id, m_name))
        return fail();

    if (id > 0) {
        CFoundRecord record;
        record.id = id;
        bool ok = false;
        record.attachableId = getintMember(kAttachableId, ok);
        // An unreadable parent id counts as no parent, which makes deleteRecordRows skip the
        // parent's link table.
        if (!ok)
            record.attachableId = -1;
        record.attachableType = getStringMember(kAttachableType, ok);
        if (!deleteRecordRows(*this, connection, m_name, record))
            return fail();
    }
    // Has to come after the loop, which iterates over m_members, and after deleteRecordRows, which
    // needs the attachment values that are reset here.
    if (m_activeRecord)
        addDefaultMembers();
    // A failed commit leaves the rows in place, so the ids already reset in the tree must come
    // back too.
    if (ownTransaction && !transaction.commit()) {
        snapshot.restore();
        return false;
    }
    return true;
}

// Removes by rows without loading objects: the query yields ids and attachments, and the children
// are found through link rows. This object only lends its class name as the table and its helper
// methods; its own members stay as they are. The count is set after the commit, so every failure
// leaves it at 0.
bool CHIntent::remove_internal(QSharedPointer<CDBConnection>& connection, const QString& query,
                               const QVariantList& parameters, int* removedCount)
{
    if (removedCount)
        *removedCount = 0;
    if (connection.isNull())
        return false;
    // The write lock comes first: a search made before it could read a snapshot that a writer
    // on another connection outdates, and the deletions after it would then wait in vain.
    CDBConnection::CTransaction transaction(connection.data(), m_name);
    if (!transaction.begin())
        return false;

    // The rows are collected first and the statement's scope ends before the first deletion, since
    // SQLite does not define what a running SELECT sees of rows deleted from its table meanwhile.
    QList<CFoundRecord> found;
    {
        CDBConnection::CStatementRef statement(connection.data(), query);
        if (!statement)
            return false;
        if (!statement->bindAll(parameters) || !statement->execute()) {
            statement->printStatusMsg(QString());
            return false;
        }
        if (statement->numColumns() > 0) {
            const QStringList& columns = statement->columnNames();
            // execute() already stands on the first row, so it is read before nextRow() is called.
            do {
                CFoundRecord record;
                bool ok = false;
                for (int i = 0; i < columns.size(); ++i) {
                    const QString& column = columns.at(i);
                    // These are substring tests, so the order matters: an attachment column whose
                    // name also contains kId must be caught before the last branch, or its value
                    // would overwrite the record's id.
                    if (column.contains(kAttachableId))
                        record.attachableId = statement->getInt(i, ok);
                    else if (column.contains(kAttachableType))
                        record.attachableType = statement->getText(i, ok);
                    else if (column.contains(kId))
                        record.id = statement->getInt(i, ok);
                }
                if (record.id > 0)
                    found.append(record);
            } while (statement->nextRow());
        }
        // Any other status means the search broke off midway; deleting from a partial list is
        // refused.
        if (statement->getStatus() != SQLITE_DONE) {
            statement->printStatusMsg(QString());
            return false;
        }
    }

    for (const CFoundRecord& record : qAsConst(found)) {
        bool ok = false;
        // Links are read before deleteRecordRows, which deletes the very rows that lead to the
        // children.
        const ChildLinks links = getChildLinks(connection, QString(), m_name, record.id, ok);
        if (!ok || !deleteLinkedChildren(connection, links, record.id, m_name)
            || !deleteRecordRows(*this, connection, m_name, record))
            return false;
    }
    if (!transaction.commit())
        return false;
    if (removedCount)
        *removedCount = found.size();
    return true;
}

// The common end of the search-based removals. The prototype must be of the class the query
// selects from, because its name decides which table the found ids are deleted from. True with a
// count of 0 means that nothing matched; false means that nothing was committed.
bool CHIntent::executeRemoveQuery(HSharedPtr prototype, const QString& query, const QVariantList& parameters,
                                  int* removedCount)
{
    if (removedCount)
        *removedCount = 0;
    if (prototype.isNull() || query.isEmpty())
        return false;
    CDBConnectionPool::CLease lease;
    if (!lease.isUsable())
        return false;
    return prototype->remove_internal(lease.connection(), query, parameters, removedCount);
}

// Unlike the removals by key, this one sets no limit on the number of records.
bool CHIntent::removeAll(const QString& className, int* removedCount)
{
    if (removedCount)
        *removedCount = 0;
    // The class name becomes a table name in the query, so only registered classes get that far.
    if (!isClassRegistered(className))
        return false;
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull())
        return false;
    // With the attachment columns, so that the link rows parents hold for these records go too.
    const QString query = QStringLiteral("SELECT %1,%2,%3 FROM %4")
                              .arg(kIdColumn, kAttachableTypeColumn, kAttachableIdColumn, quoted(className));
    return executeRemoveQuery(prototype, query, QVariantList(), removedCount);
}

// One call deletes at most kRemoveLimit records: with 12000 matches, 9999 go at most and the call
// still returns true, so a caller that needs them all gone has to look at the count and repeat.
bool CHIntent::remove(const QString& className, const QStringList& keys, const QStringList& values, int* removedCount)
{
    if (removedCount)
        *removedCount = 0;
    if (!isClassRegistered(className) || keys.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull())
        return false;
    QVariantList parameters;
    // Fills parameters with the values to bind; they belong to this query text and must be passed
    // on with it.
    const QString query = prototype->makeSearchQuery(keys, values, 0, kRemoveLimit, kId, true, true, parameters);
    return executeRemoveQuery(prototype, query, parameters, removedCount);
}

bool CHIntent::remove(const QString& className, const QString& key, const QString& value, int* removedCount)
{
    if (removedCount)
        *removedCount = 0;
    // Only the key must be given; an empty value is passed on to the search.
    if (!isClassRegistered(className) || key.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull())
        return false;
    QVariantList parameters;
    const QString query = prototype->makeSearchQuery(key, value, 0, kRemoveLimit, kId, true, true, parameters);
    return executeRemoveQuery(prototype, query, parameters, removedCount);
}

bool CHIntent::removeValuesInList(const QString& className, const QString& key, const QStringList& values,
                                  int* removedCount)
{
    if (removedCount)
        *removedCount = 0;
    // An empty value list is refused with false and a count of 0 instead of being searched for.
    if (!isClassRegistered(className) || key.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull())
        return false;
    QVariantList parameters;
    const QString query =
        prototype->makeInListSearchQuery(key, values, 0, kRemoveLimit, kId, true, true, parameters);
    return executeRemoveQuery(prototype, query, parameters, removedCount);
}
