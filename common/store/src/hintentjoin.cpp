// The query over several record classes at once: one plain object per result row.
#include "hintent.h"

#include <QScopedPointer>
#include <QVector>

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "storelog.h"

namespace {

using RecordMembers::kId;
using RecordMembers::kIdColumn;
using RecordMembers::kTagSeparator;

// Joins the table name to the alias in a result column's name. parseColumn splits at its first
// occurrence, so a later one stays part of the alias.
const QString kTableSeparator = QStringLiteral("___");
const QString kOriginal = QStringLiteral("_orig_");
// Stands between the left name, the operator and the right side in each comparison token that the
// condition parser returns.
const QString kMarker = QStringLiteral("|$|");

// "table.column" (or "table.*") quoted for SQL text.
QString quotedTableDot(const QString& tableDot)
{
    // Splits at the first dot. The star stays unquoted, because in quotes SQL would take it for a
    // column named "*".
    const int dot = tableDot.indexOf(QLatin1Char('.'));
    const QString column = tableDot.mid(dot + 1);
    return CDBStatement::quoteIdentifier(tableDot.left(dot)) + QLatin1Char('.')
        + (column == QLatin1String("*") ? column : CDBStatement::quoteIdentifier(column));
}

QString tableOf(const QString& tableDot)
{
    return tableDot.left(tableDot.indexOf(QLatin1Char('.')));
}

// Tables in the order they were first named; the FROM clause lists them so.
void addTable(QStringList& tables, const QString& table)
{
    if (!tables.contains(table))
        tables.append(table);
}

// What one result column says about itself through its name. An empty alias or a typeId of 0 marks
// a column that join skips, and parseColumn returns such a value when a name does not fit the
// pattern.
struct CJoinColumn
{
    QString table;
    QString alias;
    QString childMember; // for child kinds: the member of the table's record that holds them
    int typeId = 0;
};

// Splits a result column name "<table>___<alias>_h_<KIND>[_orig_<member>]".
CJoinColumn parseColumn(const QString& name)
{
    CJoinColumn column;
    // Peels the name from both ends. "T___x_h_K_orig_m" gives table "T", then childMember "m" from
    // behind the marker, and the remaining "x_h_K" splits into alias "x" and kind "K".
    const int tableEnd = name.indexOf(kTableSeparator);
    if (tableEnd <= 0)
        return column;
    column.table = name.left(tableEnd);
    QString rest = name.mid(tableEnd + kTableSeparator.size());
    const int original = rest.indexOf(kOriginal);
    if (original >= 0) {
        column.childMember = rest.mid(original + kOriginal.size());
        rest = rest.left(original);
    }
    // The last separator counts, so an alias that contains the separator itself is still kept
    // whole.
    const int tag = rest.lastIndexOf(kTagSeparator);
    if (tag <= 0)
        return column;
    column.alias = rest.left(tag);
    column.typeId = CHIntent::stringToType(rest.mid(tag + kTagSeparator.size()));
    return column;
}

} // namespace

// Turns "class.member" into "table.column" by asking the registered prototype, so a name reaches
// the SQL text only if its class is registered as an active record and knows the member. A star
// passes through unchanged. Every failure returns an empty string, which callers must check before
// they split or quote the result.
QString CHIntent::createTabledotVariable(const QString& name)
{
    const QStringList parts = name.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return QString();
    const QString className = parts.at(0).trimmed();
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull()) {
        STORE_LOG_ERROR(QStringLiteral("Class %1 not registered or doesn't exist").arg(parts.at(0)));
        return QString();
    }
    if (!prototype->isActiveRecord()) {
        STORE_LOG_ERROR(QStringLiteral("Class %1 is not an active record enabled class").arg(parts.at(0)));
        return QString();
    }
    const QString member = parts.at(1).trimmed();
    QString column = member;
    if (member != QLatin1String("*")) {
        column = prototype->makeColumnName(member);
        if (column.isEmpty()) {
            STORE_LOG_ERROR(QStringLiteral("Variable %1 not found in class %2").arg(parts.at(1), parts.at(0)));
            return QString();
        }
    }
    return prototype->getName() + QLatin1Char('.') + column;
}

// Builds one SELECT over all named tables, binds the condition's values, then fills one plain
// object per row and loads its child objects. ok turns true only at the very end, so an empty list
// with ok true means that no row matched, while an empty list with ok false means failure. The
// columns come by value because the list is expanded in place.
HIntentList CHIntent::join(QStringList columns, bool& ok, const QString& condition, const QString& groupBy,
                           bool distinct, int offset, int limit)
{
    ok = false;
    if (columns.isEmpty())
        return HIntentList();
    QString marked;
    QStringList values;
    if (!condition.isEmpty()) {
        CConditionParser parser(condition);
        marked = parser.start();
        // A condition was given, so empty text here is a failure; going on would run the query
        // without its WHERE clause and return every row.
        if (marked.isEmpty())
            return HIntentList();
        values = parser.getValues();
    }

    // Whole classes become one entry per member, walked like the others.
    for (int i = 0; i < columns.size();) {
        columns[i].remove(QLatin1Char(' '));
        const QString& entry = columns.at(i);
        if (!entry.contains(QLatin1Char('.')))
            return HIntentList();
        const QString member = entry.mid(entry.indexOf(QLatin1Char('.')) + 1);
        if (member == QLatin1String("*") || member.startsWith(QLatin1String("*("))) {
            // Copied out before the removal, since entry refers to the list element that removeAt
            // destroys.
            const QString className = entry.left(entry.indexOf(QLatin1Char('.')));
            columns.removeAt(i);
            if (!addAllElements(className, columns))
                return HIntentList();
            // Starts over because the list has changed under the index. The loop ends only if the
            // entries added for the class contain no star themselves.
            i = 0;
            continue;
        }
        ++i;
    }

    QStringList items;
    QStringList tables;
    QStringList idColumns;
    for (QString entry : qAsConst(columns)) {
        if (!entry.contains(QLatin1Char('.')))
            return HIntentList();
        QString tableDot;
        QString alias;
        // An alias may follow in parentheses: "A.b(c)" loses its closing one, then gives alias "c"
        // and name "A.b". Without parentheses "A.b" gets the alias "b".
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')'))) {
            entry.remove(QLatin1Char(')'));
            const int open = entry.indexOf(QLatin1Char('('));
            alias = entry.mid(open + 1);
            tableDot = createTabledotVariable(entry.left(open));
        } else {
            tableDot = createTabledotVariable(entry);
            alias = entry.mid(entry.indexOf(QLatin1Char('.')) + 1);
        }
        if (tableDot.isEmpty() || alias.isEmpty())
            return HIntentList();
        const QString table = tableOf(tableDot);
        const QString column = tableDot.mid(table.size() + 1);
        QString kind = column.mid(column.lastIndexOf(kTagSeparator) + kTagSeparator.size());
        const int typeId = stringToType(kind);
        // A child's links are looked up by the member's own name, which an alias would hide, so
        // that name travels along in the column name for parseColumn to recover.
        if (typeId == qMetaTypeId<HSharedPtr>() || typeId == qMetaTypeId<HIntentList>())
            kind += kOriginal + column.left(column.lastIndexOf(kTagSeparator));
        items.append(quotedTableDot(tableDot) + QStringLiteral(" AS ")
                     + CDBStatement::quoteIdentifier(table + kTableSeparator + alias + kTagSeparator + kind));
        // A table enters idColumns only when first seen and leaves it when its id column is
        // requested. As it stays in tables, later columns of the same table cannot put it back, so
        // the order of the requested columns does not matter.
        if (!tables.contains(table)) {
            tables.append(table);
            idColumns.append(table);
        }
        if (column == kIdColumn)
            idColumns.removeAll(table);
    }
    // Each table's row id, to find the children of its records; not part of the result.
    for (const QString& table : qAsConst(idColumns))
        items.append(quotedTableDot(table + QLatin1Char('.') + kIdColumn) + QStringLiteral(" AS ")
                     + CDBStatement::quoteIdentifier(table + kTableSeparator + kIdColumn));

    QVariantList parameters;
    QString where;
    QStringList furtherTables;
    int nextValue = 0;
    const QStringList tokens = marked.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        if (token == QLatin1String("AND") || token == QLatin1String("OR") || token == QLatin1String("(")
            || token == QLatin1String(")")) {
            where += QLatin1Char(' ') + token + QLatin1Char(' ');
            continue;
        }
        // A token such as A.b|$|=|$|"x" yields the left name, the operator and the right side. The
        // right side is joined again from all remaining parts, so a marker inside it survives.
        const QStringList parts = token.split(kMarker, Qt::KeepEmptyParts);
        if (parts.size() < 3)
            return HIntentList();
        const QString left = createTabledotVariable(parts.at(0));
        const QString rightSide = parts.mid(2).join(kMarker);
        QString right;
        // A leading quote only signals a literal: its text is ignored and the next parsed value is
        // bound instead, as ?1, ?2 and so on. The values must therefore come in the order of their
        // tokens.
        if (rightSide.startsWith(QLatin1Char('"'))) {
            if (nextValue >= values.size())
                return HIntentList();
            parameters.append(values.at(nextValue++));
            right = QLatin1Char('?') + QString::number(parameters.size());
        } else {
            const QString rightColumn = createTabledotVariable(rightSide);
            if (rightColumn.isEmpty())
                return HIntentList();
            right = quotedTableDot(rightColumn);
            // Tables named only in the condition must appear in FROM too, but they add no columns
            // to the result.
            if (!tables.contains(tableOf(rightColumn)))
                addTable(furtherTables, tableOf(rightColumn));
        }
        if (left.isEmpty())
            return HIntentList();
        if (!tables.contains(tableOf(left)))
            addTable(furtherTables, tableOf(left));
        where += quotedTableDot(left) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + right;
    }

    // The tables are simply listed with commas, so SQL pairs every row of one with every row of
    // the others unless the condition ties them together.
    QStringList from;
    for (const QString& table : qAsConst(tables) + furtherTables)
        from.append(CDBStatement::quoteIdentifier(table));
    QString sql = QStringLiteral("SELECT ") + (distinct ? QStringLiteral("DISTINCT ") : QString())
        + items.join(QLatin1Char(',')) + QStringLiteral(" FROM ") + from.join(QLatin1Char(','));
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    if (!groupBy.isEmpty()) {
        const QString group = createTabledotVariable(groupBy);
        if (group.isEmpty())
            return HIntentList();
        sql += QStringLiteral(" GROUP BY ") + quotedTableDot(group);
    }
    // A limit of -1 means no limit, and the offset is then ignored. In the two-number form the
    // offset comes first: offset 20 with limit 10 gives "LIMIT 20 , 10".
    if (limit != -1)
        sql += offset == 0 ? QStringLiteral(" LIMIT %1").arg(limit) : QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(limit);

    // Declared before the transaction and the statement, so it is destroyed after both. The child
    // loads below use the same connection while the transaction is still open.
    CDBConnectionPool::CLease lease;
    if (lease.connection().isNull())
        return HIntentList();
    CDBConnection::CTransaction snapshot(lease.connection().data(), QString(), true);
    if (!snapshot.begin())
        return HIntentList();
    CDBConnection::CStatementRef statement(lease.connection().data(), sql);
    if (!statement)
        return HIntentList();
    if (!statement->bindAll(parameters) || !statement->execute()) {
        statement->printStatusMsg(QString());
        return HIntentList();
    }

    HIntentList rows;
    if (statement->numColumns() > 0) {
        QVector<CJoinColumn> layout;
        for (const QString& name : statement->columnNames())
            layout.append(parseColumn(name));
        // Reads before it advances, so it relies on execute having left the statement on the first
        // row.
        do {
            HSharedPtr row(factory(QStringLiteral("CHIntent"), true));
            QHash<QString, int> currentIds;
            // Children wait until all columns of the row are read, because the row ids they need
            // may stand in the last columns.
            QList<QPair<QString, CJoinColumn>> childMembers;
            for (int i = 0; i < layout.size(); ++i) {
                const CJoinColumn& column = layout.at(i);
                if (column.alias.isEmpty() || column.typeId == 0)
                    continue;
                if (column.typeId == qMetaTypeId<HSharedPtr>()) {
                    bool read = false;
                    QScopedPointer<CHIntent> child(factory(statement->getText(i, read), true));
                    row->addModifyMember(column.alias, child.data(), true);
                    childMembers.append(qMakePair(column.alias, column));
                    continue;
                }
                if (column.typeId == qMetaTypeId<HIntentList>())
                    childMembers.append(qMakePair(column.alias, column));
                row->setMemberFromColumn(column.alias, column.typeId, statement.get(), i);
                // Notes the table's row id for the child look-up. If the caller did not ask for
                // the id, it is taken out of the row again.
                if (column.typeId == QMetaType::LongLong && column.alias.contains(kId)
                    && tables.contains(column.table)) {
                    bool read = false;
                    currentIds.insert(column.table, static_cast<int>(statement->getInt64(i, read)));
                    if (column.alias == kId && idColumns.contains(column.table))
                        row->removeMember(column.alias);
                }
            }
            for (const auto& child : qAsConst(childMembers)) {
                const CJoinColumn& column = child.second;
                if (getRegisteredClass(column.table).isNull())
                    return HIntentList();
                bool linksOk = false;
                const ChildLinks links = row->getChildLinks(lease.connection(), column.childMember, column.table,
                                                            currentIds.value(column.table), linksOk);
                if (!linksOk)
                    return HIntentList();
                for (const auto& link : links) {
                    const QString childType = link.second.left(link.second.lastIndexOf(kTagSeparator));
                    QScopedPointer<CHIntent> loaded(factory(childType, false));
                    if (!loaded)
                        return HIntentList();
                    // The id must be set before the load, as it is what tells the new object which
                    // record to read.
                    loaded->addModifyMember(kId, link.first);
                    // A child that cannot be loaded is left out of its member.
                    if (!loaded->load_internal(lease.connection()))
                        continue;
                    if (column.typeId == qMetaTypeId<HSharedPtr>())
                        row->addModifyMember(child.first, loaded.data(), false);
                    else
                        row->append(child.first, loaded.data(), false);
                }
            }
            rows.append(row);
        } while (statement->nextRow());
    }
    ok = true;
    return rows;
}
