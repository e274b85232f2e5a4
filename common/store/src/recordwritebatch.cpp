// Many record writes in one transaction: the lease, the transaction and the look-up of a
// record's stored row by its key.
#include "recordwritebatch.h"

#include <QList>

#include <sqlite3.h>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintent.h"
#include "storelog.h"

struct CRecordWriteBatch::CPrivate {
    CDBConnectionPool::CLease lease;
    std::unique_ptr<CDBConnection::CTransaction> transaction;
};

namespace {

// Takes the identity members of the stored row whose keyMember equals the record's, when there
// is one; false only when the lookup itself fails.
bool adoptStoredIdentity(CHIntent& record, CDBConnection* connection, const QString& keyMember)
{
    using namespace RecordMembers;
    // A pass looks up thousands of rows of one class by one key: the text is made once per
    // table, key member (the kinds of it and of the creation time, which name their columns)
    // and thread, and the last one used is found again without building anything.
    const QVariant* keyValue = record.pr_findMember(keyMember);
    const QVariant* createdValue = record.pr_findMember(kCreatedAt);
    if (!keyValue || !createdValue)
        return false;
    struct CText {
        QString table;
        QString keyMember;
        int keyType;
        int createdType;
        QString sql;
    };
    thread_local QList<CText> texts;
    thread_local int last = -1;
    const QString& table = record.getName();
    const int keyType = keyValue->userType();
    const int createdType = createdValue->userType();
    const auto fits = [&](const CText& text) {
        return text.keyType == keyType && text.createdType == createdType && text.table == table
               && text.keyMember == keyMember;
    };
    if (last < 0 || !fits(texts.at(last))) {
        last = -1;
        for (int i = 0; i < texts.size() && last < 0; ++i) {
            if (fits(texts.at(i)))
                last = i;
        }
    }
    if (last < 0) {
        const QString keyColumn = record.makeColumnName(keyMember, keyValue);
        const QString createdColumn = record.makeColumnName(kCreatedAt, createdValue);
        if (keyColumn.isEmpty() || createdColumn.isEmpty())
            return false;
        texts.append(CText{table, keyMember, keyType, createdType,
                           QStringLiteral("SELECT %1 , %2 , %3 , %4 FROM %5 WHERE %6=?1 ORDER BY %1 ASC LIMIT 1")
                               .arg(CDBStatement::quoteIdentifier(kIdColumn),
                                    CDBStatement::quoteIdentifier(kAttachableIdColumn),
                                    CDBStatement::quoteIdentifier(kAttachableTypeColumn),
                                    CDBStatement::quoteIdentifier(createdColumn),
                                    CDBStatement::quoteIdentifier(table),
                                    CDBStatement::quoteIdentifier(keyColumn))});
        last = texts.size() - 1;
    }
    CDBConnection::CStatementRef statement(connection, texts.at(last).sql);
    if (!statement)
        return false;
    if (!record.bindValue(keyMember, 1, statement.get(), keyValue) || !statement->execute()) {
        statement->printStatusMsg(record.getName());
        return false;
    }
    if (statement->getStatus() != SQLITE_ROW)
        return true;
    bool ok = false;
    const long long id = statement->getInt64(0, ok);
    if (!ok || id <= 0)
        return true;
    record.addModifyMember(kId, int(id));
    const long long attachableId = statement->getInt64(1, ok);
    if (ok)
        record.addModifyMember(kAttachableId, int(attachableId));
    const QString attachableType = statement->getText(2, ok);
    if (ok)
        record.addModifyMember(kAttachableType, attachableType);
    const QString created = statement->getText(3, ok);
    if (ok)
        record.addModifyMember(kCreatedAt, created);
    return true;
}

int idOf(const CHIntent& record)
{
    bool ok = false;
    const int id = record.getintMember(RecordMembers::kId, ok);
    return ok ? id : -1;
}

} // namespace

CRecordWriteBatch::CRecordWriteBatch(const QString& writer) : d(new CPrivate()), m_writer(writer) {}

CRecordWriteBatch::~CRecordWriteBatch()
{
    if (d->transaction)
        d->transaction->rollback();
}

bool CRecordWriteBatch::begin()
{
    if (d->transaction || d->lease.connection().isNull() || !d->lease.isUsable()) {
        STORE_LOG_ERROR(QStringLiteral("%1 Error :: no connection for a write of many records").arg(m_writer));
        return false;
    }
    d->transaction.reset(new CDBConnection::CTransaction(d->lease.connection().data(), m_writer));
    if (!d->transaction->begin()) {
        d->transaction.reset();
        return false;
    }
    return true;
}

bool CRecordWriteBatch::write(CHIntent& record, const QString& keyMember)
{
    if (!d->transaction || !d->transaction->isActive() || m_failed)
        return false;
    if (!m_checkedClasses.contains(record.getName())) {
        if (!record.checkActiveRecordCompliant()) {
            m_failed = true;
            return false;
        }
        m_checkedClasses.insert(record.getName());
    }
    QSharedPointer<CDBConnection>& connection = d->lease.connection();
    if (!keyMember.isEmpty() && idOf(record) == -1 && !adoptStoredIdentity(record, connection.data(), keyMember)) {
        STORE_LOG_ERROR(QStringLiteral("%1 Error :: the stored row of a record could not be looked up; none of the "
                                       "%2 records written so far is stored")
                            .arg(m_writer)
                            .arg(m_written + 1));
        m_failed = true;
        return false;
    }
    // The transaction is open: neither call owns one, so nothing is committed before the end.
    const int id = idOf(record) == -1 ? record.save_internal(connection, -1, QString())
                                      : record.update_internal(connection, true, false);
    if (id <= 0) {
        STORE_LOG_ERROR(QStringLiteral("%1 Error :: write %2 of a batch failed; none of them is stored")
                            .arg(m_writer)
                            .arg(m_written + 1));
        m_failed = true;
        return false;
    }
    ++m_written;
    return true;
}

bool CRecordWriteBatch::commit()
{
    if (!d->transaction || m_failed) {
        if (d->transaction)
            d->transaction->rollback();
        return false;
    }
    const bool committed = d->transaction->commit();
    d->transaction.reset();
    return committed;
}
