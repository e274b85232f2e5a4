// Search texts: SELECT statements over one record table whose values are bound, never written
// into the text.
#include "hintent.h"

#include "dbstatement.h"

namespace {

const QString kIdMember = QStringLiteral("h_id");

// The text ends at WHERE, so the caller must append at least one condition. Without the
// attachment, rows carry the id column alone.
QString selectHead(const QString& table, bool withAttachment)
{
    const QString columns = withAttachment
                                ? QStringLiteral("h_id_h_LONGLONG,attachable_type_h_STRING,attachable_id_h_LONGLONG")
                                : QStringLiteral("h_id_h_LONGLONG");
    return QStringLiteral("SELECT %1 FROM %2 WHERE ").arg(columns, CDBStatement::quoteIdentifier(table));
}

// Numbers the marker by the list's size, so the value must be appended first: after the second
// append this gives ?2, which binds the second entry.
QString placeholder(const QVariantList& parameters)
{
    return QLatin1Char('?') + QString::number(parameters.size());
}

} // namespace

// An empty order, or one that yields no column, falls back to the id column, so the rows that
// LIMIT cuts still come in a defined order.
QString CHIntent::sortOrderString(const QString& order, bool ascending) const
{
    QString column = order.isEmpty() ? QString() : makeColumnName(order);
    if (column.isEmpty())
        column = makeColumnName(kIdMember);
    if (column.isEmpty())
        column = QStringLiteral("h_id_h_LONGLONG");
    return QStringLiteral(" ORDER BY %1 %2")
        .arg(CDBStatement::quoteIdentifier(column), ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
}

// SQLite's comma form takes the offset first: offset 40 with limit 20 gives " LIMIT 40 , 20",
// while offset 0 gives " LIMIT 20 ".
QString CHIntent::limitString(int offset, int limit)
{
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(limit);
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(limit);
}

QString CHIntent::makeSearchQuery(const QString& member, const QString& value, int offset, int limit,
                                  const QString& order, bool ascending, bool withAttachment,
                                  QVariantList& parameters) const
{
    const QString column = makeColumnName(member);
    // Returns before the append, so parameters stays as it was when the text is empty.
    if (column.isEmpty())
        return QString();
    parameters.append(value);
    return selectHead(m_name, withAttachment) + CDBStatement::quoteIdentifier(column) + QLatin1Char('=')
        + placeholder(parameters) + sortOrderString(order, ascending) + limitString(offset, limit);
}

QString CHIntent::makeSearchQuery(const QStringList& members, const QStringList& values, int offset, int limit,
                                  const QString& order, bool ascending, bool withAttachment,
                                  QVariantList& parameters) const
{
    // No members would leave WHERE without a condition, and unequal lists would leave a name or a
    // value unpaired.
    if (members.isEmpty() || members.size() != values.size())
        return QString();
    // Every pair narrows the search: a pair that were skipped (an empty value, a name that is
    // no member) would widen it, and a removal built on it would delete more than was asked.
    QStringList conditions;
    for (int i = 0; i < members.size(); ++i) {
        const QString column = makeColumnName(members.at(i));
        // Values of earlier pairs are already in parameters here; the empty text tells the caller
        // that they belong to no query.
        if (column.isEmpty())
            return QString();
        parameters.append(values.at(i));
        conditions.append(QStringLiteral(" %1=%2 ").arg(CDBStatement::quoteIdentifier(column), placeholder(parameters)));
    }
    return selectHead(m_name, withAttachment) + conditions.join(QStringLiteral(" AND "))
        + sortOrderString(order, ascending) + limitString(offset, limit);
}
