// Reading records back: a stored row and its children into an object, and existence checks.
#include "hintent.h"

#include <QSharedPointer>
#include <QVarLengthArray>
#include <QVector>

#include <utility>

#include <sqlite3.h>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "storelog.h"

namespace {

using RecordMembers::kId;
using RecordMembers::kIdColumn;
using RecordMembers::kTagSeparator;

const QString kListSeparator = QStringLiteral("|$|");

QStringList splitList(const QString& text)
{
    return text.isEmpty() ? QStringList() : text.split(kListSeparator, Qt::KeepEmptyParts);
}

// The parts of a stored number list, read where they lie in the text.
QVector<QStringRef> splitNumbers(const QString& text)
{
    return text.isEmpty() ? QVector<QStringRef>() : text.splitRef(kListSeparator, Qt::KeepEmptyParts);
}

// Which member each column fills, for objects whose member tables walk one order of names. The
// objects of a record class are made by its constructor, so row after row meets the same order,
// and the member of each column is then found without a look-up of its name.
struct CMemberOrder
{
    QStringList names;           // member names in the order the object's table walks them
    QVector<int> memberOfColumn; // per column: the index of its member in names, -1 for none
};

// The member and kind each result column of a record's row holds, worked out once per
// prepared statement and kept on it. The member order is worked out again when an object walks
// another one; a statement serves one thread at a time, like the connection that holds it.
struct CColumnLayout
{
    QStringList members;
    QVector<int> typeIds;
    mutable CMemberOrder order;
};

typedef QVarLengthArray<QVariant*, 64> MemberValues;

// The object's member values in the order its table walks them, and the member order of the
// layout made to match it.
void walkMembers(const CColumnLayout& layout, CHIntent::MemberTable& members, MemberValues& values)
{
    CMemberOrder& order = layout.order;
    bool same = order.names.size() == members.size();
    int k = 0;
    for (auto it = members.begin(); it != members.end(); ++it, ++k) {
        if (same && !CMemberTable::sameName(order.names.at(k), it.key()))
            same = false;
        values.append(&it.value());
    }
    if (same)
        return;
    order.names = members.keys();
    QHash<QString, int> index;
    index.reserve(order.names.size());
    for (int i = 0; i < order.names.size(); ++i)
        index.insert(order.names.at(i), i);
    order.memberOfColumn.resize(layout.members.size());
    for (int i = 0; i < layout.members.size(); ++i)
        order.memberOfColumn[i] = layout.typeIds.at(i) ? index.value(layout.members.at(i), -1) : -1;
}

} // namespace

Q_DECLARE_METATYPE(QSharedPointer<const CColumnLayout>)

namespace {

typedef QSharedPointer<const CColumnLayout> ColumnLayoutPtr;

// The layout of the statement's result columns. Every load of a row asks for it: the kept one is
// used where it lies, without a copy; a new one is made (held by `made`) when the statement has
// none for its current columns.
const CColumnLayout* columnLayout(CDBStatement* statement, ColumnLayoutPtr& made)
{
    const QVariant& kept = statement->columnLayout();
    if (kept.userType() == qMetaTypeId<ColumnLayoutPtr>())
        return static_cast<const ColumnLayoutPtr*>(kept.constData())->data();
    QSharedPointer<CColumnLayout> layout(new CColumnLayout());
    for (const QString& column : statement->columnNames()) {
        const int split = column.indexOf(kTagSeparator);
        layout->members.append(split > 0 ? column.left(split) : QString());
        layout->typeIds.append(split > 0 ? CHIntent::stringToType(column.mid(split + kTagSeparator.size())) : 0);
    }
    made = layout;
    statement->setColumnLayout(QVariant::fromValue(made));
    return made.data();
}

// The text that reads one row of a table; made once per table and thread.
const QString& rowQuery(const QString& table)
{
    thread_local QHash<QString, QString> texts;
    auto found = texts.constFind(table);
    if (found != texts.constEnd())
        return found.value();
    return texts
        .insert(table, QStringLiteral("SELECT * FROM %1 WHERE %2  = ?1")
                           .arg(CDBStatement::quoteIdentifier(table), CDBStatement::quoteIdentifier(kIdColumn)))
        .value();
}

// Reads a column of one of the kinds most members hold straight into a value that already holds
// that kind, without a variant made to carry it; `ok` tells whether the column could be read (a
// column that cannot be read leaves the value as it was). False for the other kinds.
bool readScalarInPlace(int typeId, CDBStatement* statement, int column, QVariant* value, bool& ok)
{
    ok = false;
    switch (typeId) {
    case QMetaType::QString: {
        const QString text = statement->getText(column, ok);
        if (ok)
            value->setValue(text);
        return true;
    }
    case QMetaType::LongLong: {
        const qlonglong number = statement->getInt64(column, ok);
        if (ok)
            value->setValue(number);
        return true;
    }
    case QMetaType::Double: {
        const double number = statement->getDouble(column, ok);
        if (ok)
            value->setValue(number);
        return true;
    }
    case QMetaType::Bool: {
        const bool flag = statement->getText(column, ok) == QLatin1String("TRUE");
        if (ok)
            value->setValue(flag);
        return true;
    }
    default:
        return false;
    }
}

void printLoadFailure(const QString& table, int id)
{
    STORE_LOG_ERROR(QStringLiteral("%1 Error :: stored record %2 could not be loaded").arg(table).arg(id));
}

} // namespace

int CHIntent::load_internal(QSharedPointer<CDBConnection>& connection)
{
    if (connection.isNull())
        return 0;
    bool ok = false;
    const int id = getintMember(kId, ok);
    if (!ok)
        return 0;
    // Reading the row changes the members' values, never the table, so the pointers stay good.
    MemberValues values;
    {
        CDBConnection::CStatementRef statement(connection.data(), rowQuery(m_name));
        if (!statement)
            return 0;
        if (!statement->bindInt64(1, id) || !statement->execute()) {
            statement->printStatusMsg(QString());
            return 0;
        }
        if (statement->numColumns() == 0)
            return 0;
        ColumnLayoutPtr made;
        const CColumnLayout& layout = *columnLayout(statement.get(), made);
        walkMembers(layout, m_members, values);
        const QVector<int>& memberOfColumn = layout.order.memberOfColumn;
        for (int i = 0; i < layout.members.size(); ++i) {
            const int typeId = layout.typeIds.at(i);
            const int member = memberOfColumn.at(i);
            QVariant* value = member >= 0 ? values[member] : nullptr;
            // A member whose kind changed has a column of its own; the old column is not read.
            if (!value || value->userType() != typeId)
                continue;
            bool read = false;
            if (readScalarInPlace(typeId, statement.get(), i, value, read))
                continue;
            QVariant loaded;
            if (readColumn(typeId, statement.get(), i, loaded))
                *value = std::move(loaded);
        }
    }

    // List elements come only from the link rows.
    const int listType = qMetaTypeId<HIntentList>();
    for (QVariant* value : values) {
        if (value->userType() == listType)
            *value = QVariant::fromValue(HIntentList());
    }

    const ChildLinks links = getChildLinks(connection, QString(), m_name, id, ok);
    if (!ok)
        return 0;
    for (const auto& link : links) {
        const int split = link.second.lastIndexOf(kTagSeparator);
        const QString childType = link.second.left(split);
        const QString member = link.second.mid(split + kTagSeparator.size());
        QVariant* value = pr_findMember(member);
        if (!value)
            continue;
        if (value->userType() == qMetaTypeId<HSharedPtr>()) {
            const HSharedPtr child = value->value<HSharedPtr>();
            if (child.isNull())
                continue;
            child->addModifyMember(kId, link.first);
            if (!child->load_internal(connection))
                printLoadFailure(childType, link.first);
        } else if (value->userType() == listType) {
            CHIntent* child = factory(childType, false);
            if (!child || child->getName() != childType) {
                delete child;
                return 0;
            }
            child->addModifyMember(kId, link.first);
            // A link to a row that is gone would otherwise come back as a blank element.
            if (!child->load_internal(connection)) {
                printLoadFailure(childType, link.first);
                delete child;
                continue;
            }
            child->setParent(this);
            HIntentList* list = static_cast<HIntentList*>(value->data());
            list->append(HSharedPtr(child));
        }
    }
    return id;
}

bool CHIntent::setMemberFromColumn(const QString& member, int typeId, CDBStatement* statement, int column)
{
    QVariant loaded;
    if (!readColumn(typeId, statement, column, loaded))
        return false;
    return pr_setValue(member, loaded);
}

bool CHIntent::readColumn(int typeId, CDBStatement* statement, int column, QVariant& loaded)
{
    if (!statement)
        return false;
    bool ok = false;
    if (typeId == QMetaType::LongLong || typeId == QMetaType::Double || typeId == QMetaType::Bool
        || typeId == QMetaType::QString) {
        loaded = QVariant(typeId, nullptr);
        readScalarInPlace(typeId, statement, column, &loaded, ok);
    } else if (typeId == QMetaType::QStringList) {
        loaded = QVariant(splitList(statement->getText(column, ok)));
    } else if (typeId == qMetaTypeId<IntList>()) {
        IntList list;
        const QString text = statement->getText(column, ok);
        for (const QStringRef& part : splitNumbers(text))
            list.append(part.toLongLong(nullptr, 10));
        loaded = QVariant::fromValue(list);
    } else if (typeId == qMetaTypeId<DoubleList>()) {
        DoubleList list;
        const QString text = statement->getText(column, ok);
        for (const QStringRef& part : splitNumbers(text))
            list.append(part.toDouble());
        loaded = QVariant::fromValue(list);
    } else if (typeId == qMetaTypeId<BoolList>()) {
        BoolList list;
        const QString text = statement->getText(column, ok);
        for (const QStringRef& part : splitNumbers(text))
            list.append(part.toLongLong(nullptr, 10) != 0);
        loaded = QVariant::fromValue(list);
    } else if (typeId == qMetaTypeId<HSharedPtr>()) {
        CHIntent* child = factory(statement->getText(column, ok), false);
        if (!child)
            return false;
        child->setParent(this);
        loaded = QVariant::fromValue(HSharedPtr(child));
    } else if (typeId == qMetaTypeId<HIntentList>()) {
        ok = true;
        loaded = QVariant::fromValue(HIntentList());
    }
    return ok;
}

bool CHIntent::isPresent(const QString& className, bool& ok, const QStringList& keys, const QStringList& values)
{
    ok = false;
    if (!isClassRegistered(className) || keys.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull())
        return false;
    QVariantList parameters;
    const QString query = prototype->makeSearchQuery(keys, values, 0, 1, kId, true, false, parameters);
    if (query.isEmpty())
        return false;
    return isPresent_internal(query, parameters, ok);
}

bool CHIntent::isPresent(const QString& className, bool& ok, const QString& key, const QString& value)
{
    ok = false;
    if (!isClassRegistered(className) || key.isEmpty() || value.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull())
        return false;
    QVariantList parameters;
    const QString query = prototype->makeSearchQuery(key, value, 0, 1, kId, true, false, parameters);
    if (query.isEmpty())
        return false;
    return isPresent_internal(query, parameters, ok);
}

bool CHIntent::isPresent_internal(const QString& query, const QVariantList& parameters, bool& ok)
{
    ok = false;
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return false;
    CDBConnection::CStatementRef statement(lease.connection().data(), query);
    if (!statement)
        return false;
    if (!statement->bindAll(parameters) || !statement->execute()) {
        statement->printStatusMsg(QString());
        return false;
    }
    ok = true;
    return statement->numColumns() > 0;
}
