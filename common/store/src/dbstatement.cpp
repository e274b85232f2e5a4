#include "dbstatement.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>

#include <sqlite3.h>

#include "dbconnection.h"
#include "storelog.h"

namespace {

bool isBusyOrLocked(int status)
{
    return status == SQLITE_BUSY || status == SQLITE_LOCKED;
}

// Errors after which the handle cannot be trusted for the next caller.
bool isFatal(int status)
{
    switch (status) {
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
        return true;
    default:
        return false;
    }
}

// A text buffer of a parameter bigger than this is freed at the rewind instead of kept.
constexpr int kKeptTextBytes = 4096;

// Longest pause between two tries for a busy database.
constexpr int kMaxRetryPauseMs = 10;

// Sleeps a random 1 to kMaxRetryPauseMs ms so that waiting writers do not retry in lock step;
// never past the bound. SQLite queues no one: a writer that commits again and again leaves the
// lock free only for a moment between two transactions, and a waiter gets it only if it tries in
// such a moment. Short pauses give it enough tries; with pauses of up to a quarter second a
// writer committing back to back kept a removal out for more than ten seconds.
void sleepBeforeRetry(qint64 remainingMs)
{
    qint64 pause = 1 + QRandomGenerator::global()->bounded(kMaxRetryPauseMs);
    if (pause > remainingMs)
        pause = remainingMs;
    if (pause > 0)
        QThread::msleep(static_cast<unsigned long>(pause));
}

} // namespace

void CDBStatement::CStatementFinalizer::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

CDBStatement::CDBStatement() = default;

CDBStatement::CDBStatement(const QString& sql, CDBConnection* connection)
    : m_sql(sql.toUtf8()), m_sqlText(sql), mp_connection(connection)
{
}

CDBStatement::~CDBStatement() = default;

bool CDBStatement::init()
{
    sqlite3* db = mp_connection ? mp_connection->getDatabaseHandle() : nullptr;
    if (!db) {
        m_status = SQLITE_MISUSE;
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    const int bound = CDBConnection::busyWaitBoundMs();
    for (;;) {
        sqlite3_stmt* prepared = nullptr;
        m_status = sqlite3_prepare_v2(db, m_sql.constData(), m_sql.size(), &prepared, nullptr);
        mp_statement.reset(prepared);
        // Reading the schema can meet a writer that holds it; that is waited out like a step.
        if (!isBusyOrLocked(m_status) || waited.elapsed() >= bound)
            break;
        sleepBeforeRetry(bound - waited.elapsed());
    }
    if (m_status != SQLITE_OK)
        pr_noteFailure();
    return m_status == SQLITE_OK;
}

bool CDBStatement::pr_bindResult(int result)
{
    m_status = result;
    return result == SQLITE_OK;
}

bool CDBStatement::bindInt(int index, int value)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    return pr_bindResult(sqlite3_bind_int(mp_statement.get(), index, value));
}

bool CDBStatement::bindInt64(int index, long long value)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    return pr_bindResult(sqlite3_bind_int64(mp_statement.get(), index, value));
}

bool CDBStatement::bindDouble(int index, double value)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    return pr_bindResult(sqlite3_bind_double(mp_statement.get(), index, value));
}

bool CDBStatement::bindText(int index, const char* data, int length)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    // A null pointer would bind NULL; an empty text is what the record layer means.
    return pr_bindResult(sqlite3_bind_text(mp_statement.get(), index, data ? data : "", data ? length : 0,
                                           SQLITE_TRANSIENT));
}

bool CDBStatement::bindText(int index, const QString& text)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    // A record's write binds dozens of texts: SQLite reads their UTF-8 in place, from a buffer
    // of this statement kept for the parameter, instead of copying it into one of its own. An
    // index SQLite does not know is refused by it.
    if (index < 1 || index > sqlite3_bind_parameter_count(mp_statement.get())) {
        const QByteArray utf8 = text.toUtf8();
        return bindText(index, utf8.constData(), utf8.size());
    }
    if (m_boundTexts.size() < index) {
        m_boundTexts.resize(index);
        m_textBound.resize(index);
    }
    QByteArray& kept = m_boundTexts[index - 1];
    if (m_textBound.at(index - 1)) {
        // Bound again before a rewind: SQLite points at the kept text until the new one is bound.
        const QByteArray utf8 = text.toUtf8();
        const int result = sqlite3_bind_text(mp_statement.get(), index, utf8.constData(), utf8.size(), SQLITE_STATIC);
        kept = utf8;
        return pr_bindResult(result);
    }
    const int size = text.size();
    const QChar* chars = text.constData();
    bool ascii = true;
    for (int i = 0; i < size && ascii; ++i)
        ascii = chars[i].unicode() < 0x80;
    if (ascii) {
        // ASCII is its own UTF-8: copied into the kept buffer, which keeps its room.
        kept.resize(size);
        char* bytes = kept.data();
        for (int i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(chars[i].unicode());
    } else {
        kept = text.toUtf8();
    }
    m_textBound[index - 1] = true;
    return pr_bindResult(sqlite3_bind_text(mp_statement.get(), index, kept.constData(), kept.size(), SQLITE_STATIC));
}

bool CDBStatement::bindStaticText(int index, const char* literal, int length)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    return pr_bindResult(sqlite3_bind_text(mp_statement.get(), index, literal ? literal : "", literal ? length : 0,
                                           SQLITE_STATIC));
}

bool CDBStatement::bindBLOB(int index, const void* data, int length)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    return pr_bindResult(sqlite3_bind_blob(mp_statement.get(), index, data, length, SQLITE_TRANSIENT));
}

bool CDBStatement::bindNull(int index)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return false;
    return pr_bindResult(sqlite3_bind_null(mp_statement.get(), index));
}

bool CDBStatement::bindVariant(int index, const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return bindInt64(index, value.toLongLong());
    case QMetaType::Double:
        return bindDouble(index, value.toDouble());
    case QMetaType::Bool:
        return bindText(index, value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    case QMetaType::UnknownType:
        return bindNull(index);
    default:
        return bindText(index, value.toString());
    }
}

bool CDBStatement::bindAll(const QVariantList& values)
{
    for (int i = 0; i < values.size(); ++i) {
        if (!bindVariant(i + 1, values.at(i)))
            return false;
    }
    return true;
}

int CDBStatement::bindParameterIndex(const QString& name)
{
    if (m_status != SQLITE_OK || !mp_statement)
        return 0;
    return sqlite3_bind_parameter_index(mp_statement.get(), name.toUtf8().constData());
}

bool CDBStatement::execute()
{
    if (m_status == SQLITE_OK && mp_statement) {
        QElapsedTimer waited;
        waited.start();
        const int bound = CDBConnection::busyWaitBoundMs();
        m_status = sqlite3_step(mp_statement.get());
        while (isBusyOrLocked(m_status)) {
            sqlite3* db = mp_connection->getDatabaseHandle();
            // A write that meets a snapshot older than the last commit can never succeed by
            // waiting; the caller's transaction has to start again.
            if (sqlite3_extended_errcode(db) == SQLITE_BUSY_SNAPSHOT)
                break;
            const qint64 elapsed = waited.elapsed();
            if (elapsed >= bound) {
                STORE_LOG_ERROR(QStringLiteral("Gave up waiting for the database after %1 ms").arg(elapsed));
                break;
            }
            sleepBeforeRetry(bound - elapsed);
            m_status = sqlite3_step(mp_statement.get());
        }
        if (m_status == SQLITE_OK || m_status == SQLITE_DONE) {
            m_columnCount = 0;
            return true;
        }
        if (m_status == SQLITE_ROW) {
            m_columnCount = sqlite3_data_count(mp_statement.get());
            return true;
        }
    }
    STORE_LOG_ERROR(QStringLiteral("Error while executing the statement  %1 :: %2").arg(m_status).arg(getStatusMsg()));
    pr_noteFailure();
    return false;
}

bool CDBStatement::nextRow()
{
    if ((m_status != SQLITE_ROW && m_status != SQLITE_OK) || !mp_statement)
        return false;
    m_status = sqlite3_step(mp_statement.get());
    if (m_status == SQLITE_ROW) {
        m_columnCount = sqlite3_data_count(mp_statement.get());
        return true;
    }
    m_columnCount = 0;
    if (m_status == SQLITE_DONE)
        return false;
    STORE_LOG_ERROR(QStringLiteral("Failed getting the next row %1 :: %2").arg(m_status).arg(getStatusMsg()));
    pr_noteFailure();
    return false;
}

int CDBStatement::numColumns() const
{
    return m_columnCount;
}

int CDBStatement::getStatus() const
{
    return m_status;
}

bool CDBStatement::pr_hasColumn(int column) const
{
    return mp_statement && m_status == SQLITE_ROW && column >= 0 && column < m_columnCount;
}

int CDBStatement::columnType(int column) const
{
    if (!pr_hasColumn(column))
        return 0;
    return sqlite3_column_type(mp_statement.get(), column);
}

QString CDBStatement::columnName(int column) const
{
    if (!pr_hasColumn(column))
        return QString();
    return QString::fromUtf8(sqlite3_column_name(mp_statement.get(), column));
}

bool CDBStatement::pr_layoutIsCurrent()
{
    if (!mp_statement)
        return false;
    const int prepared = sqlite3_stmt_status(mp_statement.get(), SQLITE_STMTSTATUS_REPREPARE, 0);
    if (m_columnNamesRead && prepared == m_prepareCount)
        return true;
    m_columnNames.clear();
    m_columnLayout.clear();
    m_columnNamesRead = false;
    m_prepareCount = prepared;
    return false;
}

const QStringList& CDBStatement::columnNames()
{
    if (!pr_layoutIsCurrent() && pr_hasColumn(0)) {
        for (int i = 0; i < m_columnCount; ++i)
            m_columnNames.append(columnName(i));
        m_columnNamesRead = true;
    }
    return m_columnNames;
}

const QVariant& CDBStatement::columnLayout()
{
    pr_layoutIsCurrent();
    return m_columnLayout;
}

void CDBStatement::setColumnLayout(const QVariant& layout)
{
    if (pr_layoutIsCurrent())
        m_columnLayout = layout;
}

QString CDBStatement::getText(int column, bool& ok) const
{
    ok = pr_hasColumn(column);
    if (!ok)
        return QString();
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(mp_statement.get(), column));
    const int length = sqlite3_column_bytes(mp_statement.get(), column);
    return QString::fromUtf8(text, length);
}

int CDBStatement::getInt(int column, bool& ok) const
{
    ok = pr_hasColumn(column);
    return ok ? sqlite3_column_int(mp_statement.get(), column) : 0;
}

long long CDBStatement::getInt64(int column, bool& ok) const
{
    ok = pr_hasColumn(column);
    return ok ? sqlite3_column_int64(mp_statement.get(), column) : 0;
}

double CDBStatement::getDouble(int column, bool& ok) const
{
    ok = pr_hasColumn(column);
    return ok ? sqlite3_column_double(mp_statement.get(), column) : 0.0;
}

QByteArray CDBStatement::getBLOB(int column, bool& ok) const
{
    ok = pr_hasColumn(column);
    if (!ok)
        return QByteArray();
    const char* data = static_cast<const char*>(sqlite3_column_blob(mp_statement.get(), column));
    const int length = sqlite3_column_bytes(mp_statement.get(), column);
    return QByteArray(data, length);
}

QString CDBStatement::getStatusMsg() const
{
    sqlite3* db = mp_connection ? mp_connection->getDatabaseHandle() : nullptr;
    if (!db)
        return QString::fromUtf8(sqlite3_errstr(m_status));
    return QString::fromUtf8(sqlite3_errmsg(db));
}

void CDBStatement::printStatusMsg(const QString& caller) const
{
    if (m_status == SQLITE_OK)
        STORE_LOG_ERROR(QStringLiteral("Everthing is fine. No last error messages"));
    else
        STORE_LOG_ERROR(QStringLiteral("%1 Error %2 :: %3").arg(caller).arg(m_status).arg(getStatusMsg()));
}

bool CDBStatement::rewind()
{
    if (!mp_statement)
        return false;
    // The outcome of the last step was already reported; reset only repeats it.
    sqlite3_reset(mp_statement.get());
    sqlite3_clear_bindings(mp_statement.get());
    // No parameter points at the kept texts any more; their buffers serve the next run, but a
    // large one (a long text bound once) is not kept.
    for (int i = 0; i < m_boundTexts.size(); ++i) {
        m_textBound[i] = false;
        if (m_boundTexts.at(i).capacity() > kKeptTextBytes)
            m_boundTexts[i] = QByteArray();
    }
    m_status = SQLITE_OK;
    m_columnCount = 0;
    return true;
}

int CDBStatement::changes() const
{
    sqlite3* db = mp_connection ? mp_connection->getDatabaseHandle() : nullptr;
    return db ? sqlite3_changes(db) : 0;
}

QString CDBStatement::quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void CDBStatement::pr_noteFailure() const
{
    CDBConnection::noteStatementFailure(m_status);
    if (mp_connection && isFatal(m_status))
        mp_connection->markBroken();
}
