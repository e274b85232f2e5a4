#include "commanddata.h"

#include <QDateTime>
#include <QVariantList>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordmembers.h"
#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CCommandData);

CCommandData::CCommandData()
{
    setName(QStringLiteral("CCommandData"));
    addModifyMember(QStringLiteral("command_index"), 1);
    addModifyMember(QStringLiteral("command_request"), QStringLiteral(""));
    addModifyMember(QStringLiteral("command_response"), QStringLiteral(""));
    addModifyMember(QStringLiteral("command_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("command_code"), 0);
    addPrimaryKey(QStringLiteral("command_index"));
    // Answered rows stay, each with its whole answer (a status report of a large fleet is
    // megabytes); the poll for pending rows must not read through them every ten seconds.
    addSearchIndex(QStringLiteral("command_status"));
    enableActiveRecord();
}

CCommandData::CCommandData(const CCommandData& other) = default;

CCommandData::~CCommandData() = default;


bool CCommandData::moveIfPending(qlonglong rowId, const char* status, const QString* responseText, bool& changed,
                                 QString& failure)
{
    changed = false;
    // Table and column names as the record class stores them; every value is bound.
    const CCommandData record;
    const auto column = [&record](const QString& member) {
        return CDBStatement::quoteIdentifier(record.makeColumnName(member));
    };
    const QString statusColumn = column(QStringLiteral("command_status"));
    // The record's own time stamp form, as every write of the store leaves it.
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
    QString assignments = QStringLiteral("%1=?1, %2=?2").arg(statusColumn, column(RecordMembers::kUpdateAt));
    QVariantList values{QString::fromLatin1(status), now, rowId, QString::fromLatin1(STATUS_PENDING)};
    if (responseText) {
        assignments += QStringLiteral(", %1=?5").arg(column(QStringLiteral("command_response")));
        values.append(*responseText);
    }
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3=?3 AND %4=?4")
                            .arg(CDBStatement::quoteIdentifier(QStringLiteral("CCommandData")), assignments,
                                 CDBStatement::quoteIdentifier(RecordMembers::kIdColumn), statusColumn);
    CDBConnectionPool::CLease lease;
    if (!lease.isUsable()) {
        failure = QStringLiteral("no database connection");
        return false;
    }
    CDBConnection::CStatementRef statement(lease.connection().data(), sql);
    if (!statement || !statement->bindAll(values) || !statement->execute()) {
        failure = statement ? statement->getStatusMsg() : QStringLiteral("no statement");
        return false;
    }
    changed = statement->changes() == 1;
    return true;
}
