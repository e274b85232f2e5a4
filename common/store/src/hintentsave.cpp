// Writing records: insert and update with their child objects and the link rows that tie them
// to their parent, all in one transaction per top-level call.
#include "hintent.h"

#include <QDateTime>
#include <QLocale>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <vector>
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordsnapshot.h"
#include "recordwritebatch.h"
#include "storelog.h"

namespace {

using RecordMembers::kAttachableId;
using RecordMembers::kAttachableType;
using RecordMembers::kChildId;
using RecordMembers::kChildName;
using RecordMembers::kChildType;
using RecordMembers::kCreatedAt;
using RecordMembers::kId;
using RecordMembers::kIdColumn;
using RecordMembers::kLinkRowId;
using RecordMembers::kLinkTableSuffix;
using RecordMembers::kParentId;
using RecordMembers::kTagSeparator;
using RecordMembers::kUpdateAt;

const QString kListSeparator = QStringLiteral("|$|");

QString nowText()
{
    // Local time costs a look at the time zone on every call; a pass that writes thousands of
    // records within one millisecond needs the text once.
    thread_local qint64 lastMs = -1;
    thread_local QString lastText;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (nowMs != lastMs) {
        lastText = QDateTime::fromMSecsSinceEpoch(nowMs).toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
        lastMs = nowMs;
    }
    return lastText;
}

int idOf(const CHIntent& object)
{
    bool ok = false;
    const int id = object.getintMember(kId, ok);
    return ok ? id : -1;
}

// Members in a fixed order, so that the statement text of a class is always the same and its
// prepared form can be reused.
QStringList orderedMembers(const CHIntent& object)
{
    QStringList members = object.getMemberList();
    std::sort(members.begin(), members.end());
    return members;
}

bool isChildKind(int typeId)
{
    return typeId == qMetaTypeId<HSharedPtr>() || typeId == qMetaTypeId<HIntentList>();
}

QString linkTable(const QString& table)
{
    return CDBStatement::quoteIdentifier(table + kLinkTableSuffix);
}

// The texts that read a record's link rows, all of them or one member's; made once per table
// and thread.
const QString& linkQuery(const QString& table, bool oneMember)
{
    thread_local QHash<QString, QString> texts[2];
    QHash<QString, QString>& known = texts[oneMember ? 1 : 0];
    auto found = known.constFind(table);
    if (found != known.constEnd())
        return found.value();
    QString sql = QStringLiteral("SELECT %1 , %2 , %3 FROM %4 WHERE %5=?1")
                      .arg(kChildId, kChildType, kChildName, linkTable(table), kParentId);
    if (oneMember)
        sql += QStringLiteral(" AND %1=?2").arg(kChildName);
    sql += QStringLiteral(" ORDER BY %1").arg(kLinkRowId);
    return known.insert(table, sql).value();
}

// The INSERT (insert true) or UPDATE text of a record with these members, made once per class,
// member list and thread: a pass that writes thousands of records of one class builds it once.
// The column names depend on the members' types, so a member whose type changed gives a list
// that is looked up apart.
const QString& writeText(const CHIntent& record, const QStringList& members, const QVector<const QVariant*>& values,
                         bool insert)
{
    struct Text {
        QStringList members;
        QVector<int> types;
        QString sql;
    };
    thread_local QHash<QString, QList<Text>> texts;
    QVector<int> types;
    types.reserve(values.size());
    for (const QVariant* value : values)
        types.append(value ? value->userType() : 0);
    QList<Text>& known = texts[(insert ? QStringLiteral("I|") : QStringLiteral("U|")) + record.getName()];
    for (const Text& text : qAsConst(known)) {
        if (text.types == types && text.members == members)
            return text.sql;
    }
    QStringList columns;
    columns.reserve(members.size());
    for (const QString& member : members)
        columns.append(CDBStatement::quoteIdentifier(record.makeColumnName(member)));
    const QString table = CDBStatement::quoteIdentifier(record.getName());
    QString sql;
    if (insert) {
        QStringList parameters;
        for (int i = 0; i < columns.size(); ++i)
            parameters.append(QLatin1Char('?') + QString::number(i + 1));
        sql = QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                  .arg(table, columns.join(QLatin1Char(',')), parameters.join(QLatin1Char(',')));
    } else {
        QStringList assignments;
        for (int i = 0; i < columns.size(); ++i)
            assignments.append(columns.at(i) + QStringLiteral("=?") + QString::number(i + 1));
        sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3=?%4")
                  .arg(table, assignments.join(QLatin1Char(',')), CDBStatement::quoteIdentifier(kIdColumn),
                       QString::number(columns.size() + 1));
    }
    known.append(Text{members, types, sql});
    return known.last().sql;
}

// One write of a record and its children. Only the top of the tree owns the transaction; on
// failure it rolls back and puts the tree's identity members back, so that no object claims a
// row that was never stored.
class CTreeWrite
{
public:
    CTreeWrite(CHIntent* record, CDBConnection* connection, const QString& caller, bool ownTransaction)
        : m_ownTransaction(ownTransaction), m_snapshot(ownTransaction ? record : nullptr),
          m_transaction(connection, caller)
    {
    }
    bool begin() { return !m_ownTransaction || m_transaction.begin(); }
    int fail()
    {
        if (m_ownTransaction) {
            m_transaction.rollback();
            m_snapshot.restore();
        }
        return 0;
    }
    // The record's id once the owned transaction is committed; 0 when the commit fails.
    int finish(int id)
    {
        if (m_ownTransaction && !m_transaction.commit()) {
            m_snapshot.restore();
            return 0;
        }
        return id;
    }

private:
    Q_DISABLE_COPY(CTreeWrite)

    const bool m_ownTransaction;
    CRecordSnapshot m_snapshot;
    CDBConnection::CTransaction m_transaction;
};

// The values of the members, in the order given, each looked up once for the whole write.
QVector<const QVariant*> valuesOf(const CHIntent& record, const QStringList& members, bool& anyChild)
{
    QVector<const QVariant*> values;
    values.reserve(members.size());
    anyChild = false;
    for (const QString& member : members) {
        const QVariant* value = record.pr_findMember(member);
        values.append(value);
        if (value && isChildKind(value->userType()))
            anyChild = true;
    }
    return values;
}

// The members a write stores (all but the row id) in their fixed order, with their values. A
// pass writes thousands of records of one class with the same members: the order is sorted once
// per class and thread and reused while a record holds exactly those members (as many, each
// found), which gives the same order as sorting them again.
void writtenMembers(const CHIntent& record, QStringList& members, QVector<const QVariant*>& values, bool& anyChild)
{
    thread_local QHash<QString, QStringList> sortedByClass;
    QStringList& sorted = sortedByClass[record.getName()];
    if (sorted.size() == record.memberCount()) {
        members.clear();
        members.reserve(sorted.size());
        values.clear();
        values.reserve(sorted.size());
        anyChild = false;
        bool same = true;
        for (const QString& member : qAsConst(sorted)) {
            const QVariant* value = record.pr_findMember(member);
            if (!value) {
                same = false;
                break;
            }
            if (member == kId)
                continue;
            members.append(member);
            values.append(value);
            if (isChildKind(value->userType()))
                anyChild = true;
        }
        if (same)
            return;
    }
    sorted = orderedMembers(record);
    members = sorted;
    members.removeOne(kId);
    values = valuesOf(record, members, anyChild);
}

// Binds the members' stored forms to the parameters ?1..?n, in the order given.
bool bindMembers(CHIntent& record, const QStringList& members, const QVector<const QVariant*>& values,
                 CDBStatement* statement)
{
    for (int i = 0; i < members.size(); ++i) {
        if (!record.bindValue(members.at(i), i + 1, statement, values.at(i)))
            return false;
    }
    return true;
}

// The children a member holds, in order; one-child members give a list of one.
HIntentList childrenOf(const CHIntent& object, const QString& member, bool& isList)
{
    bool ok = false;
    isList = object.type(member) == qMetaTypeId<HIntentList>();
    if (isList)
        return object.ghl(member, ok);
    HIntentList children;
    const HSharedPtr child = object.gh(member, ok);
    if (!child.isNull())
        children.append(child);
    return children;
}

// A stored child by class and row id: rows of different classes share ids.
typedef QPair<QString, int> StoredChild;

// The stored children a record holds in any of its members.
QSet<StoredChild> heldChildren(const CHIntent& object, const QStringList& members)
{
    QSet<StoredChild> held;
    for (const QString& member : members) {
        if (!isChildKind(object.type(member)))
            continue;
        bool isList = false;
        for (const HSharedPtr& child : childrenOf(object, member, isList)) {
            if (!child.isNull() && idOf(*child) > 0)
                held.insert(qMakePair(child->getName(), idOf(*child)));
        }
    }
    return held;
}

// The child type and member of a link key "<child type>_h_<member>". Member names never hold
// the separator (the schema refuses them), so the last one is the split.
void splitLinkKey(const QString& key, QString& childType, QString& member)
{
    const int split = key.lastIndexOf(kTagSeparator);
    childType = key.left(split);
    member = key.mid(split + kTagSeparator.size());
}

bool insertLinkRow(CHIntent& parent, QSharedPointer<CDBConnection>& connection, const QString& parentTable,
                   int parentId, int childId, const QString& childType, const QString& memberName)
{
    const QString sql = QStringLiteral("INSERT INTO %1 (%2,%3,%4,%5) VALUES(?1,?2,?3,?4)")
                            .arg(linkTable(parentTable), kParentId, kChildId, kChildType, kChildName);
    return parent.executeStatement(connection, sql, {parentId, childId, childType, memberName}, false);
}

// Brings the stored children of one member in line with the member: new ones are inserted,
// held ones updated, dropped ones deleted with everything below them. A child that left this
// member for another member of the record (held) has moved: only its link row here goes, and
// the other member links it.
bool reconcileChildren(CHIntent& self, QSharedPointer<CDBConnection>& connection, const QString& member, int id,
                       const QSet<StoredChild>& held)
{
    const QString table = self.getName();
    bool ok = false;
    const CHIntent::ChildLinks links = self.getChildLinks(connection, member, table, id, ok);
    if (!ok)
        return false;
    bool isList = false;
    HIntentList children = childrenOf(self, member, isList);
    QVector<bool> kept(links.size(), false);
    QList<int> wanted;
    QList<int> added;
    for (HSharedPtr& child : children) {
        if (child.isNull())
            continue;
        const int childId = idOf(*child);
        if (childId == -1) {
            if (!self.addToPolymorphicTable(connection, child, table, id, member))
                return false;
            added.append(idOf(*child));
        } else {
            const QString key = (child->getName() + kTagSeparator + member).trimmed();
            bool linked = false;
            for (int i = 0; i < links.size(); ++i) {
                if (!kept.at(i) && links.at(i).first == childId && links.at(i).second == key) {
                    kept[i] = true;
                    linked = true;
                }
            }
            if (linked) {
                if (!child->update_internal(connection, true, false))
                    return false;
            } else {
                if (!self.addToPolymorphicTable(connection, child, table, id, member))
                    return false;
                added.append(childId);
            }
        }
        wanted.append(idOf(*child));
    }
    // Stored children the member no longer holds go, with everything below them.
    QList<int> order;
    CHIntent::ChildLinks dropped;
    for (int i = 0; i < links.size(); ++i) {
        if (kept.at(i)) {
            order.append(links.at(i).first);
            continue;
        }
        QString childType;
        QString linkMember;
        splitLinkKey(links.at(i).second, childType, linkMember);
        if (!held.contains(qMakePair(childType, links.at(i).first))) {
            dropped.append(links.at(i));
            continue;
        }
        if (!self.executeStatement(connection,
                                   QStringLiteral("DELETE FROM %1 WHERE %2=?1 AND %3=?2 AND %4=?3 AND %5=?4")
                                       .arg(linkTable(table), kParentId, kChildId, kChildType, kChildName),
                                   {id, links.at(i).first, childType, linkMember}, false))
            return false;
    }
    if (!self.deleteLinkedChildren(connection, dropped, id, table))
        return false;
    // Lists load in the order of their link rows: when the list was reordered, or an element
    // came in anywhere but at the end, its links are written again in list order.
    order.append(added);
    if (!isList || order == wanted)
        return true;
    if (!self.executeStatement(connection,
                               QStringLiteral("DELETE FROM %1 WHERE %2=?1 AND %3=?2").arg(linkTable(table), kParentId, kChildName),
                               {id, member}, false))
        return false;
    for (const HSharedPtr& child : children) {
        if (!child.isNull()
            && !insertLinkRow(self, connection, table, id, idOf(*child), child->getName(), member))
            return false;
    }
    return true;
}

} // namespace

int CHIntent::save(int attachableId, const QString& attachableType)
{
    if (!checkActiveRecordCompliant())
        return 0;
    if (idOf(*this) != -1)
        return update(true);
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return 0;
    return save_internal(lease.connection(), attachableId, attachableType);
}

bool CHIntent::saveAll(const QList<CHIntent*>& records, const QString& writer, const QString& keyMember)
{
    for (CHIntent* record : records) {
        if (!record || !record->checkActiveRecordCompliant())
            return false;
    }
    if (records.isEmpty())
        return true;
    // Taken before anything is written: a rollback puts every record back as it was.
    std::vector<std::unique_ptr<CRecordSnapshot>> snapshots;
    snapshots.reserve(size_t(records.size()));
    for (CHIntent* record : records)
        snapshots.push_back(std::make_unique<CRecordSnapshot>(record));
    CRecordWriteBatch batch(writer);
    bool stored = batch.begin();
    for (int i = 0; stored && i < records.size(); ++i)
        stored = batch.write(*records.at(i), keyMember);
    if (stored && batch.commit())
        return true;
    for (auto& snapshot : snapshots)
        snapshot->restore();
    return false;
}

namespace {

// One connection's commits leave the write-ahead log unsynced while this lives (PRAGMA
// synchronous NORMAL), and get the connection's own setting back at its end. Set outside any
// transaction, where SQLite takes it.
class CUnsyncedCommits
{
public:
    CUnsyncedCommits(CDBConnection* connection, bool active)
    {
        if (!active || !connection)
            return;
        CDBConnection::CStatementRef read(connection, QStringLiteral("PRAGMA synchronous"));
        bool ok = false;
        if (!read || !read->execute())
            return;
        const long long level = read->getInt64(0, ok);
        if (!ok || level <= 1)
            return;
        CDBConnection::CStatementRef normal(connection, QStringLiteral("PRAGMA synchronous = NORMAL"));
        if (!normal || !normal->execute())
            return;
        mp_connection = connection;
        m_restore = level >= 3 ? QStringLiteral("PRAGMA synchronous = EXTRA") : QStringLiteral("PRAGMA synchronous = FULL");
    }
    ~CUnsyncedCommits()
    {
        if (!mp_connection)
            return;
        CDBConnection::CStatementRef restore(mp_connection, m_restore);
        if (!restore || !restore->execute())
            mp_connection->markBroken();
    }

private:
    Q_DISABLE_COPY(CUnsyncedCommits)
    CDBConnection* mp_connection = nullptr; // not owned
    QString m_restore;
};

} // namespace

int CHIntent::writeMemberOfRow(const QString& className, const QString& keyMember, const QString& keyValue,
                               const QString& member, const QString& value, bool synced)
{
    // The text is made once per class, key and member and thread: the callers write the same
    // column of many rows.
    thread_local QHash<QString, QString> texts;
    const QString textKey = className + QLatin1Char('|') + keyMember + QLatin1Char('|') + member;
    auto found = texts.constFind(textKey);
    if (found == texts.constEnd()) {
        const HSharedPtr prototype = isClassRegistered(className) ? getRegisteredClass(className) : HSharedPtr();
        const QVariant* keyKind = prototype ? prototype->pr_findMember(keyMember) : nullptr;
        const QVariant* memberKind = prototype ? prototype->pr_findMember(member) : nullptr;
        if (!keyKind || !memberKind || keyKind->userType() != QMetaType::QString
            || memberKind->userType() != QMetaType::QString || member == keyMember || RecordMembers::kAll.contains(member)) {
            STORE_LOG_ERROR(QStringLiteral("%1 Error :: no text members %2 and %3 to write one of a row by")
                                .arg(className, keyMember, member));
            return -1;
        }
        const QString table = CDBStatement::quoteIdentifier(className);
        const QString id = CDBStatement::quoteIdentifier(kIdColumn);
        found = texts.insert(textKey,
                             QStringLiteral("UPDATE %1 SET %2=?1 WHERE %3=(SELECT %3 FROM %1 WHERE %4=?2 ORDER BY %3 ASC "
                                            "LIMIT 1)")
                                 .arg(table, CDBStatement::quoteIdentifier(prototype->makeColumnName(member)), id,
                                      CDBStatement::quoteIdentifier(prototype->makeColumnName(keyMember))));
    }
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull() || !lease.isUsable()) {
        STORE_LOG_ERROR(QStringLiteral("%1 Error :: no connection to write %2 of the row of %3").arg(className, member, keyValue));
        return -1;
    }
    // Taken back only after the transaction below has ended, committed or rolled back.
    const CUnsyncedCommits unsynced(lease.connection().data(), !synced);
    CDBConnection::CTransaction transaction(lease.connection().data(), className);
    if (!transaction.begin())
        return -1;
    {
        CDBConnection::CStatementRef statement(lease.connection().data(), found.value());
        if (!statement)
            return -1;
        if (!statement->bindText(1, value) || !statement->bindText(2, keyValue) || !statement->execute()) {
            statement->printStatusMsg(className);
            return -1;
        }
        if (statement->changes() == 0)
            return 0;
    }
    return transaction.commit() ? 1 : -1;
}

int CHIntent::update(bool write)
{
    if (!checkActiveRecordCompliant())
        return 0;
    if (idOf(*this) == -1)
        return write ? save(-1, QString()) : 0;
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return 0;
    if (write)
        return update_internal(lease.connection(), true, true);
    // The record and its children are read from one snapshot.
    CDBConnection::CTransaction snapshot(lease.connection().data(), m_name, true);
    if (!snapshot.begin())
        return 0;
    const int id = update_internal(lease.connection(), false, false);
    return snapshot.commit() ? id : 0;
}

int CHIntent::save_internal(QSharedPointer<CDBConnection>& connection, int attachableId, const QString& attachableType)
{
    if (connection.isNull())
        return 0;
    // The call that finds no transaction open is the top of the tree.
    CTreeWrite treeWrite(this, connection.data(), m_name, !connection->inTransaction());
    if (!treeWrite.begin())
        return 0;

    addModifyMember(kAttachableId, attachableId);
    addModifyMember(kAttachableType, attachableType);
    addModifyMember(kCreatedAt, nowText());
    addModifyMember(kUpdateAt, nowText());

    QStringList members;
    QVector<const QVariant*> values;
    bool anyChild = false;
    writtenMembers(*this, members, values, anyChild);
    const QString& sql = writeText(*this, members, values, true);
    int newId = 0;
    {
        CDBConnection::CStatementRef statement(connection.data(), sql);
        if (!statement)
            return treeWrite.fail();
        if (!bindMembers(*this, members, values, statement.get()) || !statement->execute()) {
            statement->printStatusMsg(m_name);
            return treeWrite.fail();
        }
        newId = static_cast<int>(connection->lastInsertRowId());
    }
    if (newId <= 0)
        return treeWrite.fail();
    addModifyMember(kId, newId);

    for (int i = 0; anyChild && i < members.size(); ++i) {
        const QString& member = members.at(i);
        if (!values.at(i) || !isChildKind(values.at(i)->userType()))
            continue;
        bool isList = false;
        HIntentList children = childrenOf(*this, member, isList);
        for (HSharedPtr& child : children) {
            if (!child.isNull() && !addToPolymorphicTable(connection, child, m_name, newId, member))
                return treeWrite.fail();
        }
    }
    return treeWrite.finish(newId);
}

int CHIntent::update_internal(QSharedPointer<CDBConnection>& connection, bool write, bool ownTransaction)
{
    if (!write)
        return load_internal(connection);
    if (connection.isNull())
        return 0;
    const int id = idOf(*this);
    CTreeWrite treeWrite(this, connection.data(), m_name, ownTransaction);
    if (!treeWrite.begin())
        return 0;

    addModifyMember(kUpdateAt, nowText());
    QStringList members;
    QVector<const QVariant*> values;
    bool anyChild = false;
    writtenMembers(*this, members, values, anyChild);
    const QString& sql = writeText(*this, members, values, false);
    {
        CDBConnection::CStatementRef statement(connection.data(), sql);
        if (!statement)
            return treeWrite.fail();
        if (!bindMembers(*this, members, values, statement.get()) || !statement->bindInt64(members.size() + 1, id)
            || !statement->execute()) {
            statement->printStatusMsg(m_name);
            return treeWrite.fail();
        }
        // An update that reaches no row stored nothing: reporting success would lose the record.
        if (statement->changes() != 1) {
            STORE_LOG_ERROR(QStringLiteral("%1 Error :: no stored row with h_id %2").arg(m_name).arg(id));
            return treeWrite.fail();
        }
    }

    if (anyChild) {
        const QSet<StoredChild> held = heldChildren(*this, members);
        for (int i = 0; i < members.size(); ++i) {
            if (!values.at(i) || !isChildKind(values.at(i)->userType()))
                continue;
            if (!reconcileChildren(*this, connection, members.at(i), id, held))
                return treeWrite.fail();
        }
    }
    return treeWrite.finish(id);
}

bool CHIntent::addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, HSharedPtr& child,
                                     const QString& parentTable, int parentId, const QString& memberName)
{
    if (child.isNull())
        return false;
    int childId = 0;
    if (idOf(*child) == -1) {
        childId = child->save_internal(connection, parentId, parentTable);
    } else {
        child->addModifyMember(kAttachableId, parentId);
        child->addModifyMember(kAttachableType, parentTable);
        childId = child->update_internal(connection, true, false);
    }
    if (childId <= 0)
        return false;
    return insertLinkRow(*this, connection, parentTable, parentId, childId, child->getName(), memberName);
}

CHIntent::ChildLinks CHIntent::getChildLinks(QSharedPointer<CDBConnection>& connection, const QString& memberName,
                                             const QString& table, int parentId, bool& ok)
{
    ChildLinks links;
    ok = true;
    if (table.isEmpty() || parentId <= 0)
        return links;
    ok = false;
    if (connection.isNull())
        return links;
    CDBConnection::CStatementRef statement(connection.data(), linkQuery(table, !memberName.isEmpty()));
    if (!statement)
        return links;
    bool bound = statement->bindInt64(1, parentId);
    if (bound && !memberName.isEmpty())
        bound = statement->bindText(2, memberName);
    if (!bound || !statement->execute()) {
        statement->printStatusMsg(m_name);
        return links;
    }
    if (statement->numColumns() > 0) {
        do {
            bool read = false;
            const int childId = statement->getInt(0, read);
            const QString childType = statement->getText(1, read);
            const QString childName = statement->getText(2, read);
            if (childId != 0 && !childType.isEmpty() && !childName.isEmpty())
                links.append(qMakePair(childId, (childType + kTagSeparator + childName).trimmed()));
        } while (statement->nextRow());
    }
    ok = statement->getStatus() == SQLITE_DONE;
    if (!ok)
        statement->printStatusMsg(m_name);
    return links;
}

QMultiHash<int, QString> CHIntent::getChildsFromPolymorphic(QSharedPointer<CDBConnection>& connection,
                                                            const QString& memberName, const QString& table,
                                                            int parentId)
{
    bool ok = false;
    const ChildLinks links = getChildLinks(connection, memberName, table, parentId, ok);
    QMultiHash<int, QString> map;
    for (const auto& link : links)
        map.insert(link.first, link.second);
    return map;
}

bool CHIntent::deleteChild(QSharedPointer<CDBConnection>& connection, int childId, const QString& childType,
                           const QString& memberName, int parentId, const QString& parentTable)
{
    Q_UNUSED(memberName);
    // The type comes from a stored link row: only tables of registered records are touched.
    if (!isRecordTable(childType)) {
        STORE_LOG_ERROR(QStringLiteral("%1 Error :: link row names no record table (child %2)").arg(childType).arg(childId));
        return false;
    }
    bool ok = false;
    const ChildLinks grandChildren = getChildLinks(connection, QString(), childType, childId, ok);
    if (!ok || !deleteLinkedChildren(connection, grandChildren, childId, childType))
        return false;
    if (!executeStatement(connection,
                          QStringLiteral("DELETE  FROM %1 WHERE %2=?1")
                              .arg(CDBStatement::quoteIdentifier(childType), CDBStatement::quoteIdentifier(kIdColumn)),
                          {childId}, false))
        return false;
    // Child ids are row ids of each child's own table: a child of another class under the same
    // parent can hold the same id, and its link row must stay.
    return executeStatement(connection,
                            QStringLiteral("DELETE FROM %1 WHERE %2=?1 AND %3=?2 AND %4=?3")
                                .arg(linkTable(parentTable), kParentId, kChildId, kChildType),
                            {parentId, childId, childType}, false);
}

bool CHIntent::deleteLinkedChildren(QSharedPointer<CDBConnection>& connection, const ChildLinks& links, int parentId,
                                    const QString& parentTable)
{
    for (const auto& link : links) {
        QString childType;
        QString member;
        splitLinkKey(link.second, childType, member);
        if (!deleteChild(connection, link.first, childType, member, parentId, parentTable))
            return false;
    }
    return true;
}

bool CHIntent::toStoredValue(const QVariant* value, QVariant& stored)
{
    if (!value)
        return false;
    const int typeId = value->userType();
    switch (typeId) {
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
        stored = *value;
        return true;
    case QMetaType::Bool:
        stored = value->toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        return true;
    case QMetaType::QStringList:
        stored = value->toStringList().join(kListSeparator);
        return true;
    default:
        break;
    }
    QStringList parts;
    if (typeId == qMetaTypeId<IntList>()) {
        for (qlonglong element : value->value<IntList>())
            parts.append(QString::number(element));
    } else if (typeId == qMetaTypeId<DoubleList>()) {
        // The shortest text that reads back as the same double: no digits are lost.
        for (double element : value->value<DoubleList>())
            parts.append(QString::number(element, 'g', QLocale::FloatingPointShortest));
    } else if (typeId == qMetaTypeId<BoolList>()) {
        for (bool element : value->value<BoolList>())
            parts.append(element ? QStringLiteral("1") : QStringLiteral("0"));
    } else if (typeId == qMetaTypeId<HSharedPtr>()) {
        const HSharedPtr child = value->value<HSharedPtr>();
        stored = child.isNull() ? QString() : child->getName();
        return true;
    } else if (typeId == qMetaTypeId<HIntentList>()) {
        const HIntentList children = value->value<HIntentList>();
        stored = children.isEmpty() || children.first().isNull() ? QString() : children.first()->getName();
        return true;
    } else {
        return false;
    }
    stored = parts.join(kListSeparator);
    return true;
}

bool CHIntent::bindValue(const QString& memberName, int index, CDBStatement* statement, const QVariant* value)
{
    Q_UNUSED(memberName);
    if (!statement || !value)
        return false;
    // The common kinds straight from the member, without a stored copy of its value.
    switch (value->userType()) {
    case QMetaType::LongLong:
        return statement->bindInt64(index, value->toLongLong());
    case QMetaType::Double:
        return statement->bindDouble(index, value->toDouble());
    case QMetaType::QString:
        return statement->bindText(index, *static_cast<const QString*>(value->constData()));
    case QMetaType::Bool:
        return value->toBool() ? statement->bindStaticText(index, "TRUE", 4)
                               : statement->bindStaticText(index, "FALSE", 5);
    default:
        break;
    }
    QVariant stored;
    if (!toStoredValue(value, stored))
        return false;
    switch (stored.userType()) {
    case QMetaType::LongLong:
        return statement->bindInt64(index, stored.toLongLong());
    case QMetaType::Double:
        return statement->bindDouble(index, stored.toDouble());
    default:
        return statement->bindText(index, stored.toString());
    }
}

void CHIntent::resetActiveRecord()
{
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        const int typeId = it.value().userType();
        if (typeId == qMetaTypeId<HSharedPtr>()) {
            const HSharedPtr child = it.value().value<HSharedPtr>();
            if (!child.isNull())
                child->resetActiveRecord();
        } else if (typeId == qMetaTypeId<HIntentList>()) {
            for (const HSharedPtr& child : it.value().value<HIntentList>()) {
                if (!child.isNull())
                    child->resetActiveRecord();
            }
        }
    }
    if (m_activeRecord)
        addDefaultMembers();
}
