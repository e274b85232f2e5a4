/*
 * Hands commands to a service through rows of a database table and polls those rows for the
 * answers. A caller builds the JSON text with buildRequest, stores it as a pending row with
 * writeCommand, and passes the row id it gets back to awaitAnswer or waitForAnswer. A caller that
 * gives up can close a still pending row with withdrawPending. The table is the only state the
 * steps share.
 */
#include "commandclient.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include "commanddata.h"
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
    // Reading the last key and saving the new row are separate steps, so another writer can take
    // the key in between. Each attempt therefore reads the table anew; a failed read ends the call
    // at once.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        // The row key only has to be unique; the command itself travels in the request.
        bool ok = false;
        const HIntentList last = CHIntent::all(kCommandClass, ok, 0, 1, QStringLiteral("command_index"), false);
        if (!ok) {
            KYT_LOG_ERROR(QStringLiteral("Command table could not be read"));
            return false;
        }
        // An empty table starts at 1; a last key of 41 gives 42.
        qlonglong key = 1;
        if (!last.isEmpty())
            key = last.first()->gll(QStringLiteral("command_index"), ok) + 1;
        CCommandData row;
        row.amm(QStringLiteral("command_index"), key);
        row.amm(QStringLiteral("command_request"), requestText);
        row.amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_PENDING));
        const int id = row.save(-1, QString());
        if (id > 0) {
            // The caller gets the id from save, not command_index: readRow and withdrawPending
            // find the row by it.
            rowId = id;
            return true;
        }
    }
    KYT_LOG_ERROR(QStringLiteral("Command row could not be written after %1 attempts").arg(kWriteAttempts));
    return false;
}

// Folds timeout and unreadable row into false; call awaitAnswer where the reason matters.
bool CCommandClient::waitForAnswer(qlonglong rowId, int boundMs, QString& responseText, int pollMs)
{
    return awaitAnswer(rowId, boundMs, responseText, WaitProgress(), pollMs) == WAIT_ANSWERED;
}

CCommandClient::WaitResult CCommandClient::awaitAnswer(qlonglong rowId, int boundMs, QString& responseText,
                                                       const WaitProgress& progress, int pollMs,
                                                       const ServiceGone& serviceGone)
{
    // QDeadlineTimer takes -1 as "never expires", so a negative bound is raised to 0. The row is
    // still read once before the deadline is looked at.
    const QDeadlineTimer deadline(qMax(boundMs, 0));
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QString status;
        QString response;
        if (!readRow(rowId, status, response))
            return WAIT_ROW_UNREADABLE;
        // Checked first, so an answer already in the row wins over a vanished service or an
        // expired deadline. responseText is left untouched on every other result.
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
        // The sleep is cut to the time left: with pollMs 500 and 120 ms remaining it lasts 120 ms,
        // and the row is read once more before the timeout. The minimum of 1 ms keeps a zero
        // interval from spinning.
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

// The return value tells whether the statement ran, withdrawn whether it changed the row. Once
// withdrawn, the row counts as completed, so a waiting awaitAnswer returns responseText as the
// answer.
bool CCommandClient::withdrawPending(qlonglong rowId, const QString& responseText, bool& withdrawn)
{
    // One statement: a row that is no longer pending keeps whatever its service wrote.
    QString failure;
    if (!CCommandData::moveIfPending(rowId, CCommandData::STATUS_COMPLETED, &responseText, withdrawn, failure)) {
        KYT_LOG_ERROR(QStringLiteral("Command row %1 could not be withdrawn: %2").arg(rowId).arg(failure));
        return false;
    }
    return true;
}
