#include "commandclient.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include "commanddata.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"
#include "hintent.h"
#include "log.h"
#include "recordmembers.h"

namespace {
const QString kCommandClass = QStringLiteral("CCommandData");
}

QString CCommandClient::buildRequest(int commandIndex, const QList<Parameter>& parameters)
{
    CHIntent request;
    request.amm(QStringLiteral("command_index"), commandIndex);
    HIntentList list;
    for (const Parameter& parameter : parameters) {
        HSharedPtr entry(new CHIntent(QStringLiteral("parameter")));
        entry->amm(QStringLiteral("parameter_index"), parameter.first);
        entry->amm(QStringLiteral("parameter_value"), parameter.second);
        list.append(entry);
    }
    HSharedPtr holder(new CHIntent(QStringLiteral("parameters")));
    holder->amm(QStringLiteral("parameter"), list, true);
    request.amm(QStringLiteral("parameters"), holder, true);
    return request.toJsonFromHIntent();
}

bool CCommandClient::encipher(const QString& plainText, QString& cipherText)
{
    // CGlobal answers false on success.
    return !CGlobal::encrypt(plainText, cipherText, QString());
}

bool CCommandClient::writeCommand(const QString& requestText, qlonglong& rowId)
{
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        // The row key only has to be unique; the command itself travels in the request.
        bool ok = false;
        const HIntentList last = CHIntent::all(kCommandClass, ok, 0, 1, QStringLiteral("command_index"), false);
        if (!ok) {
            KYT_LOG_ERROR(QStringLiteral("Command table could not be read"));
            return false;
        }
        qlonglong key = 1;
        if (!last.isEmpty())
            key = last.first()->gll(QStringLiteral("command_index"), ok) + 1;
        CCommandData row;
        row.amm(QStringLiteral("command_index"), key);
        row.amm(QStringLiteral("command_request"), requestText);
        row.amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_PENDING));
        const int id = row.save(-1, QString());
        if (id > 0) {
            rowId = id;
            return true;
        }
    }
    KYT_LOG_ERROR(QStringLiteral("Command row could not be written after %1 attempts").arg(kWriteAttempts));
    return false;
}

bool CCommandClient::waitForAnswer(qlonglong rowId, int boundMs, QString& responseText, int pollMs)
{
    return awaitAnswer(rowId, boundMs, responseText, WaitProgress(), pollMs) == WAIT_ANSWERED;
}

CCommandClient::WaitResult CCommandClient::awaitAnswer(qlonglong rowId, int boundMs, QString& responseText,
                                                       const WaitProgress& progress, int pollMs,
                                                       const ServiceGone& serviceGone)
{
    const QDeadlineTimer deadline(qMax(boundMs, 0));
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QString status;
        QString response;
        if (!readRow(rowId, status, response))
            return WAIT_ROW_UNREADABLE;
        if (status == QLatin1String(CCommandData::STATUS_COMPLETED)) {
            responseText = response;
            return WAIT_ANSWERED;
        }
        if (serviceGone && serviceGone())
            return WAIT_SERVICE_GONE;
        if (deadline.hasExpired())
            return WAIT_TIMED_OUT;
        if (progress)
            progress(waited.elapsed());
        QThread::msleep(static_cast<unsigned long>(qMax<qint64>(1, qMin<qint64>(pollMs, deadline.remainingTime()))));
    }
}

bool CCommandClient::readRow(qlonglong rowId, QString& status, QString& responseText)
{
    bool ok = false;
    const HSharedPtr row =
        CHIntent::findOne(kCommandClass, ok, QStringLiteral("%1 = {%2}").arg(RecordMembers::kId).arg(rowId));
    if (!ok || row.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("Command row %1 could not be read").arg(rowId));
        return false;
    }
    status = row->gs(QStringLiteral("command_status"), ok);
    responseText = row->gs(QStringLiteral("command_response"), ok);
    return true;
}

bool CCommandClient::withdrawPending(qlonglong rowId, const QString& responseText, bool& withdrawn)
{
    withdrawn = false;
    // Table and column names as the record class stores them.
    const CCommandData record;
    const QString statusColumn = CDBStatement::quoteIdentifier(record.makeColumnName(QStringLiteral("command_status")));
    const QString sql =
        QStringLiteral("UPDATE %1 SET %2=?1, %3=?2, %4=?3 WHERE %5=?4 AND %2=?5")
            .arg(CDBStatement::quoteIdentifier(kCommandClass), statusColumn,
                 CDBStatement::quoteIdentifier(record.makeColumnName(QStringLiteral("command_response"))),
                 CDBStatement::quoteIdentifier(record.makeColumnName(RecordMembers::kUpdateAt)),
                 CDBStatement::quoteIdentifier(RecordMembers::kIdColumn));
    // The record's own time stamp form, as every write of the store leaves it.
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
    CDBConnectionPool::CLease lease;
    if (!lease.isUsable()) {
        KYT_LOG_ERROR(QStringLiteral("Command row %1 could not be withdrawn: no database connection").arg(rowId));
        return false;
    }
    // One statement: the status is compared and changed under the same write lock, so a row
    // that is no longer pending keeps whatever its service wrote.
    CDBConnection::CStatementRef statement(lease.connection().data(), sql);
    if (!statement
        || !statement->bindAll({QString::fromLatin1(CCommandData::STATUS_COMPLETED), responseText, now, rowId,
                                QString::fromLatin1(CCommandData::STATUS_PENDING)})
        || !statement->execute()) {
        KYT_LOG_ERROR(QStringLiteral("Command row %1 could not be withdrawn: %2")
                          .arg(rowId)
                          .arg(statement ? statement->getStatusMsg() : QStringLiteral("no statement")));
        return false;
    }
    withdrawn = statement->changes() == 1;
    return true;
}
