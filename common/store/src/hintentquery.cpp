// Searches: SELECT statements over one record table, whose values are bound and never written
// into the text, and the loading of what they find.
#include "hintent.h"

#include <sqlite3.h>

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "storelog.h"

namespace {

using RecordMembers::kAttachableIdColumn;
using RecordMembers::kAttachableTypeColumn;
using RecordMembers::kId;
using RecordMembers::kIdColumn;

// Separates the left side, operator and right side within one token of the text that
// CConditionParser::start() returns; the tokens themselves are separated by spaces.
const QString kMarker = QStringLiteral("|$|");

// The record id must stay the first column, because both find_internal overloads read it with
// getInt(0). The text ends in WHERE, so the caller has to append a condition; all(), which has
// none, builds its own SELECT.
QString selectHead(const QString& table, bool withAttachment)
{
    QString columns = kIdColumn;
    if (withAttachment)
        columns += QLatin1Char(',') + kAttachableTypeColumn + QLatin1Char(',') + kAttachableIdColumn;
    return QStringLiteral("SELECT %1 FROM %2 WHERE ").arg(columns, CDBStatement::quoteIdentifier(table));
}

// SQLite numbers its parameters from 1, so the size of the list is the number of the value
// appended last. Append first, then call this: after the third append it gives ?3. Called before
// the append, it would point at the previous value.
QString placeholder(const QVariantList& parameters)
{
    return QLatin1Char('?') + QString::number(parameters.size());
}

// These tokens go into the SQL unchanged. The match is exact: a lower-case "and" is taken for a
// comparison instead, has fewer than three parts and makes the whole condition fail.
bool isJoinerToken(const QString& token)
{
    return token == QLatin1String("AND") || token == QLatin1String("OR") || token == QLatin1String("(")
        || token == QLatin1String(")");
}

// One comparison token of a marked condition. A value containing the marker would split into
// more parts; everything after the operator is the right side.
struct CComparison
{
    QString left;
    QString op;
    // A leading double quote marks a value to be bound; anything else is read as a column name.
    QString right;
    bool valid = false;
};

// A token a|$|=|$|"x|$|y" splits into four parts; the last two are joined again, so right becomes
// "x|$|y" in full. With fewer than three parts the result stays invalid, and the caller must test
// valid before using the fields. Empty parts are kept so that an empty left side cannot shift the
// operator into its place.
CComparison splitComparison(const QString& token)
{
    CComparison comparison;
    const QStringList parts = token.split(kMarker, Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return comparison;
    comparison.left = parts.at(0);
    comparison.op = parts.at(1);
    comparison.right = parts.mid(2).join(kMarker);
    comparison.valid = true;
    return comparison;
}

// The prototype of a registered record class, or null.
HSharedPtr registeredPrototype(const QString& className)
{
    // Callers use the prototype to build SQL or to see that the class exists. The records they
    // return are separate objects from factory(), so a search does not change the registered one.
    if (!CHIntent::isClassRegistered(className))
        return HSharedPtr();
    return CHIntent::getRegisteredClass(className);
}

void printNotLoaded(const QString& table, int id)
{
    STORE_LOG_ERROR(QStringLiteral("%1 Error :: found record %2 could not be loaded").arg(table).arg(id));
}

} // namespace

// An order that names no column falls back to the id instead of failing the search, unlike an
// unknown search member, which yields no query at all. The last fallback, the plain id column,
// covers a class for which even kId gives no column name. The result starts with a space, so it
// can be put directly after a condition.
QString CHIntent::sortOrderString(const QString& order, bool ascending) const
{
    QString column = order.isEmpty() ? QString() : makeColumnName(order);
    if (column.isEmpty())
        column = makeColumnName(kId);
    if (column.isEmpty())
        column = kIdColumn;
    return QStringLiteral(" ORDER BY %1 %2")
        .arg(CDBStatement::quoteIdentifier(column), ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
}

// In SQLite's two-number form the offset comes first: offset 20 and limit 10 give LIMIT 20 , 10,
// which skips twenty rows and returns up to ten. A negative limit means no upper bound.
QString CHIntent::limitString(int offset, int limit)
{
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(limit);
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(limit);
}

// An empty result means that the member has no column; the parameters are then left as they were.
// Otherwise the value is appended before placeholder() runs, so with an empty list on entry the
// condition reads column=?1.
QString CHIntent::makeSearchQuery(const QString& member, const QString& value, int offset, int limit,
                                  const QString& order, bool ascending, bool withAttachment,
                                  QVariantList& parameters) const
{
    const QString column = makeColumnName(member);
    if (column.isEmpty())
        return QString();
    parameters.append(value);
    return selectHead(m_name, withAttachment) + CDBStatement::quoteIdentifier(column) + QLatin1Char('=')
        + placeholder(parameters) + sortOrderString(order, ascending) + limitString(offset, limit);
}

// Two pairs give a=?1 AND b=?2, with the column names quoted. Lists of different length are
// refused, since a value could not be matched to its member. When a later name is unknown, the
// values of earlier pairs are already in parameters, so the list must be dropped whenever the
// returned text is empty.
QString CHIntent::makeSearchQuery(const QStringList& members, const QStringList& values, int offset, int limit,
                                  const QString& order, bool ascending, bool withAttachment,
                                  QVariantList& parameters) const
{
    if (members.isEmpty() || members.size() != values.size())
        return QString();
    // Every pair narrows the search: a pair that were skipped (an empty value, a name that is
    // no member) would widen it, and a removal built on it would delete more than was asked.
    QStringList conditions;
    for (int i = 0; i < members.size(); ++i) {
        const QString column = makeColumnName(members.at(i));
        if (column.isEmpty())
            return QString();
        parameters.append(values.at(i));
        conditions.append(QStringLiteral(" %1=%2 ").arg(CDBStatement::quoteIdentifier(column), placeholder(parameters)));
    }
    return selectHead(m_name, withAttachment) + conditions.join(QStringLiteral(" AND "))
        + sortOrderString(order, ascending) + limitString(offset, limit);
}

// Each value gets its own placeholder, so three values give IN (?1,?2,?3). A repeated value takes
// another placeholder but does not return a row twice. SQLite limits the parameters of one
// statement, which bounds how long the list can be.
QString CHIntent::makeInListSearchQuery(const QString& member, const QStringList& values, int offset, int limit,
                                        const QString& order, bool ascending, bool withAttachment,
                                        QVariantList& parameters) const
{
    const QString column = makeColumnName(member);
    if (column.isEmpty() || values.isEmpty())
        return QString();
    QStringList marks;
    for (const QString& value : values) {
        parameters.append(value);
        marks.append(placeholder(parameters));
    }
    return selectHead(m_name, withAttachment) + CDBStatement::quoteIdentifier(column) + QStringLiteral(" IN (")
        + marks.join(QLatin1Char(',')) + QLatin1Char(')') + sortOrderString(order, ascending)
        + limitString(offset, limit);
}

// Rebuilds the condition as SQL from the parser's tokens: a|$|=|$|"x" AND b|$|>|$|c becomes a = ?1
// AND b > c, with the column names quoted. One token that cannot be resolved refuses the whole
// condition, because leaving it out would change which records match.
QString CHIntent::makeConditionSearchQuery(const QString& condition, int offset, int limit, const QString& order,
                                           bool ascending, QVariantList& parameters) const
{
    if (condition.isEmpty())
        return QString();
    CConditionParser parser(condition);
    const QString marked = parser.start();
    if (marked.isEmpty())
        return QString();
    // The values are used up in order, one for each quoted right side, so their order must be that
    // of the comparisons in the marked text.
    const QStringList values = parser.getValues();
    int nextValue = 0;
    QString sql = selectHead(m_name, false);
    // A token may hold no space of its own: the split would cut it, and a piece with fewer than
    // three parts ends the search.
    const QStringList tokens = marked.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        if (isJoinerToken(token)) {
            sql += QLatin1Char(' ') + token + QLatin1Char(' ');
            continue;
        }
        const CComparison comparison = splitComparison(token);
        const QString left = makeColumnName(comparison.left);
        if (!comparison.valid || left.isEmpty())
            return QString();
        QString right;
        if (comparison.right.startsWith(QLatin1Char('"'))) {
            // The marked text only says that a value stands here; the value itself is bound.
            if (nextValue >= values.size())
                return QString();
            parameters.append(values.at(nextValue++));
            right = placeholder(parameters);
        } else {
            // An unquoted right side compares two columns of the same record and has to resolve
            // like the left one.
            right = makeColumnName(comparison.right);
            if (right.isEmpty())
                return QString();
            right = CDBStatement::quoteIdentifier(right);
        }
        // The operator is copied as the parser delivered it; names are quoted and values appear
        // only as placeholders.
        sql += CDBStatement::quoteIdentifier(left) + QLatin1Char(' ') + comparison.op + QLatin1Char(' ') + right;
    }
    return sql + sortOrderString(order, ascending) + limitString(offset, limit);
}

// Lists records without a condition, so there is nothing to bind and the parameter list is empty.
// The class name is also the table name.
HIntentList CHIntent::all(const QString& className, bool& ok, int offset, int limit, const QString& order,
                          bool ascending)
{
    ok = false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (prototype.isNull())
        return HIntentList();
    QString sql = QStringLiteral("SELECT %1 FROM %2 %3")
                      .arg(kIdColumn, CDBStatement::quoteIdentifier(className), prototype->sortOrderString(order, ascending));
    sql += offset != 0 ? QStringLiteral(" LIMIT %1, %2").arg(offset).arg(limit) : QStringLiteral(" LIMIT %1").arg(limit);
    return find_internal(sql, QVariantList(), className, ok);
}

// In the find functions, ok tells an empty result from a failure: an empty list with ok true means
// that nothing matched, with ok false that the search was refused or failed. It is cleared first
// so that every early return reports failure.
HIntentList CHIntent::find(const QString& className, bool& ok, const QString& condition, int offset, int limit,
                           const QString& order, bool ascending)
{
    ok = false;
    if (condition.isEmpty())
        return HIntentList();
    const HSharedPtr prototype = registeredPrototype(className);
    if (prototype.isNull())
        return HIntentList();
    QVariantList parameters;
    const QString sql = prototype->makeConditionSearchQuery(condition, offset, limit, order, ascending, parameters);
    if (sql.isEmpty())
        return HIntentList();
    return find_internal(sql, parameters, className, ok);
}

HIntentList CHIntent::find(const QString& className, bool& ok, const QString& member, const QString& value,
                           int offset, int limit, const QString& order, bool ascending)
{
    ok = false;
    // An empty value is refused here, before makeSearchQuery, which would bind it like any other.
    if (member.isEmpty() || value.isEmpty())
        return HIntentList();
    const HSharedPtr prototype = registeredPrototype(className);
    if (prototype.isNull())
        return HIntentList();
    QVariantList parameters;
    const QString sql = prototype->makeSearchQuery(member, value, offset, limit, order, ascending, false, parameters);
    if (sql.isEmpty())
        return HIntentList();
    return find_internal(sql, parameters, className, ok);
}

// Only the lists as a whole are checked here. Different lengths and unknown members are caught by
// makeSearchQuery, whose empty text leaves ok false.
HIntentList CHIntent::find(const QString& className, bool& ok, const QStringList& members, const QStringList& values,
                           int offset, int limit, const QString& order, bool ascending)
{
    ok = false;
    if (members.isEmpty() || values.isEmpty())
        return HIntentList();
    const HSharedPtr prototype = registeredPrototype(className);
    if (prototype.isNull())
        return HIntentList();
    QVariantList parameters;
    const QString sql = prototype->makeSearchQuery(members, values, offset, limit, order, ascending, false, parameters);
    if (sql.isEmpty())
        return HIntentList();
    return find_internal(sql, parameters, className, ok);
}

HIntentList CHIntent::findValuesInList(const QString& className, bool& ok, const QString& member,
                                       const QStringList& values, int offset, int limit, const QString& order,
                                       bool ascending)
{
    ok = false;
    if (member.isEmpty() || values.isEmpty())
        return HIntentList();
    const HSharedPtr prototype = registeredPrototype(className);
    if (prototype.isNull())
        return HIntentList();
    QVariantList parameters;
    const QString sql =
        prototype->makeInListSearchQuery(member, values, offset, limit, order, ascending, false, parameters);
    if (sql.isEmpty())
        return HIntentList();
    return find_internal(sql, parameters, className, ok);
}

// One new object serves twice: it builds the query, then find_internal loads the record into it.
// It comes from factory() because loading changes it, which must not happen to the registered
// prototype. With ascending id order and a limit of 1, the match with the lowest id wins.
HSharedPtr CHIntent::findOne(const QString& className, bool& ok, const QString& condition)
{
    ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HSharedPtr();
    const HSharedPtr object(factory(className, false));
    if (object.isNull())
        return HSharedPtr();
    QVariantList parameters;
    const QString sql = object->makeConditionSearchQuery(condition, 0, 1, kId, true, parameters);
    if (sql.isEmpty())
        return HSharedPtr();
    return find_internal(object, sql, parameters, ok);
}

HSharedPtr CHIntent::findOne(const QString& className, bool& ok, const QString& member, const QString& value)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return HSharedPtr();
    const HSharedPtr object(factory(className, false));
    if (object.isNull())
        return HSharedPtr();
    QVariantList parameters;
    const QString sql = object->makeSearchQuery(member, value, 0, 1, kId, true, false, parameters);
    if (sql.isEmpty())
        return HSharedPtr();
    return find_internal(object, sql, parameters, ok);
}

// All pairs must match the same record; among several such records the lowest id is taken.
HSharedPtr CHIntent::findOne(const QString& className, bool& ok, const QStringList& members,
                             const QStringList& values)
{
    ok = false;
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return HSharedPtr();
    const HSharedPtr object(factory(className, false));
    if (object.isNull())
        return HSharedPtr();
    QVariantList parameters;
    const QString sql = object->makeSearchQuery(members, values, 0, 1, kId, true, false, parameters);
    if (sql.isEmpty())
        return HSharedPtr();
    return find_internal(object, sql, parameters, ok);
}

// Returns -1 for an unknown class or any failure, so 0 always means a table that was read and is
// empty. Callers must test for the negative value before calculating with the count.
int CHIntent::recordCount(const QString& className)
{
    if (className.isEmpty() || registeredPrototype(className).isNull())
        return -1;
    // Declared before the statement so that it is destroyed after it: the connection stays leased
    // as long as the statement uses it.
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return -1;
    CDBConnection::CStatementRef statement(
        lease.connection().data(), QStringLiteral("SELECT Count(*) FROM %1").arg(CDBStatement::quoteIdentifier(className)));
    if (!statement)
        return -1;
    if (!statement->execute()) {
        statement->printStatusMsg(QString());
        return -1;
    }
    if (statement->numColumns() != 1)
        return -1;
    bool ok = false;
    const int count = statement->getInt(0, ok);
    return ok ? count : -1;
}

// Runs a query whose first column is the record id and loads each record found into a new object.
// The list can hold records even when ok comes back false, so a caller that needs the complete
// result has to check ok, not just the list.
HIntentList CHIntent::find_internal(const QString& query, const QVariantList& parameters, const QString& className,
                                    bool& ok)
{
    ok = false;
    HIntentList found;
    // Lease, snapshot and statement are destroyed in reverse order: the statement ends before its
    // transaction, and both before the connection is given up.
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return found;
    // The listing and every load read one snapshot, so the records found are the records loaded.
    CDBConnection::CTransaction snapshot(lease.connection().data(), QString(), true);
    if (!snapshot.begin())
        return found;
    CDBConnection::CStatementRef statement(lease.connection().data(), query);
    if (!statement)
        return found;
    if (!statement->bindAll(parameters) || !statement->execute()) {
        statement->printStatusMsg(QString());
        return found;
    }
    ok = true;
    // No columns after a successful execute is taken as no row: the search worked and found
    // nothing.
    if (statement->numColumns() == 0)
        return found;
    // execute() already stands on the first row, so the row is read before nextRow() is called. A
    // continue in this loop jumps to the condition and therefore still moves on to the next row.
    do {
        if (statement->numColumns() < 1)
            continue;
        bool read = false;
        const int id = statement->getInt(0, read);
        HSharedPtr object(factory(className, false));
        if (!read || object.isNull())
            continue;
        object->addModifyMember(kId, id);
        // Loading uses the leased connection, since another one would be outside the snapshot
        // begun above.
        if (!object->load_internal(lease.connection())) {
            // A record that cannot be read whole is not handed out as if it were.
            printNotLoaded(className, id);
            // One failed load does not stop the others: if the second of three records fails, the
            // list holds two and ok is false. A later success does not set ok back to true.
            ok = false;
            continue;
        }
        found.append(object);
    } while (statement->nextRow());
    // nextRow() also ends the loop on an error. Only SQLITE_DONE shows that the rows were read to
    // the end; with any other status the list may be cut short.
    if (statement->getStatus() != SQLITE_DONE)
        ok = false;
    return found;
}

// Loads the first row's record into the object passed in. There are three outcomes: the object
// with ok true, null with ok true when nothing matched, and null with ok false on failure. Further
// rows are not read, so the query should carry its own order and limit, as those from findOne do.
HSharedPtr CHIntent::find_internal(HSharedPtr object, const QString& query, const QVariantList& parameters, bool& ok)
{
    ok = false;
    if (object.isNull())
        return HSharedPtr();
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return HSharedPtr();
    CDBConnection::CTransaction snapshot(lease.connection().data(), QString(), true);
    if (!snapshot.begin())
        return HSharedPtr();
    CDBConnection::CStatementRef statement(lease.connection().data(), query);
    if (!statement)
        return HSharedPtr();
    if (!statement->bindAll(parameters) || !statement->execute()) {
        statement->printStatusMsg(QString());
        return HSharedPtr();
    }
    if (statement->numColumns() == 0) {
        ok = true;
        return HSharedPtr();
    }
    bool read = false;
    const int id = statement->getInt(0, read);
    if (!read)
        return HSharedPtr();
    // From here the passed object is changed even if loading then fails; in that case null is
    // returned, and the object should not be used as a record.
    object->addModifyMember(kId, id);
    if (!object->load_internal(lease.connection())) {
        printNotLoaded(object->getName(), id);
        return HSharedPtr();
    }
    ok = true;
    return object;
}
