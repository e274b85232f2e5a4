#include "dbconnection.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QStringList>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbstatement.h"
#include "storelog.h"

std::atomic<int> CDBConnection::g_busyRetryBoundMs{CDBConnection::BUSY_RETRY_BOUND_MS};

namespace {

thread_local QDeadlineTimer t_busyDeadline(QDeadlineTimer::Forever);
thread_local CDBConnection::CStatementFailures t_statementFailures;

// The write-failure seam, shared by every connection of the process. Its mutex is a leaf:
// nothing is taken or logged under it.
struct CWriteFailures
{
    QMutex mutex;
    qint64 first = 0;
    qint64 last = 0;
    QString table;
    QString whilePath; // refusals only while this file exists, when set
    int counted = 0;
    int refused = 0;
};

CWriteFailures& writeFailures()
{
    static CWriteFailures failures;
    return failures;
}

// Shared cache is left out on purpose: it turns concurrent access into table-level LOCKED
// results that the write-ahead log would otherwise avoid.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

bool isPlainFile(const QString& fileName)
{
    return fileName != QLatin1String(":memory:") && !fileName.startsWith(QLatin1String("file:"));
}

// The database holds credentials: it is created owner-only before SQLite opens it, so it never
// exists with wider bits. The write-ahead log and shared-memory files take this mode over. A
// file left by an older version with wider bits is narrowed, but only when it is ours: the
// mode of another user's file is not ours to change. A link in its place is refused (false),
// and so is another user's file when ownOnly is set.
// An existing file is looked at only through an O_PATH descriptor: closing any ordinary
// descriptor of the file would drop every POSIX lock this process holds on it, among them the
// shared locks of the connections already open, and another process closing its last
// connection would then take the file for unused and delete the write-ahead log under them.
bool preparePlainFile(const QByteArray& path, bool ownOnly)
{
    const int fd = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A new file: no connection can hold a lock on it yet.
        const int created = ::open(path.constData(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created < 0)
            return errno != ELOOP;
        ::close(created);
        return true;
    }
    if (fd < 0)
        return true; // SQLite's own open reports what is wrong with the path
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return !ownOnly;
    }
    if (S_ISLNK(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return !ownOnly;
    }
    // Through the descriptor's own entry, so the file narrowed is the one just looked at.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    if (S_ISREG(st.st_mode) && (st.st_mode & 0177) != 0 && ::chmod(self.constData(), S_IRUSR | S_IWUSR) != 0) {
        STORE_LOG_ERROR(QStringLiteral("Failed to narrow the access of the database file %1: %2")
                            .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno))));
    }
    ::close(fd);
    return true;
}

struct CStatusLabel
{
    int op;
    const char* label;
};

QString statusLine(const char* label, int current, int highest)
{
    return QStringLiteral("%1 :: pCurrent=%2 , Max reached = %3").arg(QLatin1String(label)).arg(current).arg(highest);
}

} // namespace

void CDBConnection::CHandleCloser::operator()(sqlite3* handle) const
{
    // The last resort when a close failed earlier: v2 finishes the close once nothing uses it.
    sqlite3_close_v2(handle);
}

CDBConnection::CDBConnection() = default;

CDBConnection::CDBConnection(const QString& fileName)
    : m_fileName(fileName)
{
}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    cleanUpDB();
}

bool CDBConnection::initDB()
{
    if (m_fileName.isEmpty() || m_openStatus != -1)
        return false;
    if (isPlainFile(m_fileName) && !preparePlainFile(QFile::encodeName(m_fileName), false)) {
        STORE_LOG_ERROR(QStringLiteral("ERROR :: the database file %1 is a symbolic link").arg(m_fileName));
        m_openStatus = SQLITE_CANTOPEN;
        m_broken = true;
        return false;
    }

    sqlite3* handle = nullptr;
    m_openStatus = sqlite3_open_v2(m_fileName.toUtf8().constData(), &handle, kOpenFlags, nullptr);
    mp_db.reset(handle);
    if (m_openStatus != SQLITE_OK) {
        STORE_LOG_ERROR(QStringLiteral("ERROR %1 :: %2")
                            .arg(m_openStatus)
                            .arg(QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(m_openStatus))));
        m_broken = true;
        return false;
    }
    return true;
}

bool CDBConnection::checkFile(const QString& fileName, QString& failure)
{
    sqlite3* handle = nullptr;
    // Not created here: the caller has made the file it means, so a missing one is a failure.
    int status = sqlite3_open_v2(fileName.toUtf8().constData(), &handle, kOpenFlags & ~SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, CHandleCloser> db(handle);
    const char* failedTo = "opened";
    if (status == SQLITE_OK) {
        sqlite3_busy_timeout(handle, busyWaitBoundMs());
        // Reading the schema makes SQLite look at the file's content; taking the write lock
        // shows a file that can only be read.
        failedTo = "read";
        status = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        if (status == SQLITE_OK) {
            failedTo = "written";
            status = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (status == SQLITE_OK)
                status = sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    if (status == SQLITE_OK)
        return true;
    const QString cause = QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(status));
    failure = QStringLiteral("the database %1 cannot be %2: %3 (SQLite code %4)")
                  .arg(fileName, QLatin1String(failedTo), cause)
                  .arg(handle ? sqlite3_extended_errcode(handle) : status);
    return false;
}

bool CDBConnection::isIntialized() const
{
    return m_openStatus != -1;
}

bool CDBConnection::isUsable() const
{
    return m_openStatus == SQLITE_OK && mp_db && !m_broken;
}

void CDBConnection::markBroken()
{
    m_broken = true;
}

bool CDBConnection::inTransaction() const
{
    return mp_db && sqlite3_get_autocommit(mp_db.get()) == 0;
}

qint64 CDBConnection::lastInsertRowId() const
{
    return mp_db ? sqlite3_last_insert_rowid(mp_db.get()) : 0;
}

sqlite3* CDBConnection::getDatabaseHandle() const
{
    return mp_db.get();
}

QString CDBConnection::getFileName() const
{
    return m_fileName;
}

void CDBConnection::setFileName(const QString& fileName)
{
    m_fileName = fileName;
}

CDBStatement* CDBConnection::createStatement(const QString& sql)
{
    if (!isIntialized()) {
        STORE_LOG_ERROR(QStringLiteral("ERROR :: Database not yet initialized"));
        return nullptr;
    }
    QMutexLocker locker(&m_statementMutex);
    CDBStatement* statement = new CDBStatement(sql, this);
    statement->setId(++m_lastStatementId);
    m_statements.insert(statement->getId(), statement);
    // A statement that could not be prepared keeps its status and fails at its first use.
    (void)statement->init();
    return statement;
}

bool CDBConnection::deleteStatement(CDBStatement** statement)
{
    QMutexLocker locker(&m_statementMutex);
    if (!statement || !*statement || !isIntialized()) {
        STORE_LOG_ERROR(QStringLiteral("ERROR :: Database not yet initialized"));
        return false;
    }
    CDBStatement* found = m_statements.value((*statement)->getId());
    if (found != *statement)
        return false;
    m_statements.remove(found->getId());
    const QString& sql = found->getSqlText();
    if (m_idleStatements.value(sql) == found)
        m_idleStatements.remove(sql);
    delete found;
    *statement = nullptr;
    return true;
}

CDBStatement* CDBConnection::acquireStatement(const QString& sql)
{
    CDBStatement* statement = nullptr;
    {
        QMutexLocker locker(&m_statementMutex);
        statement = m_idleStatements.take(sql);
    }
    if (statement)
        return statement;
    return createStatement(sql);
}

void CDBConnection::releaseStatement(CDBStatement** statement)
{
    if (!statement || !*statement)
        return;
    CDBStatement* released = *statement;
    // A statement that failed to prepare would fail again; only good ones are kept.
    const bool keep = released->rewind() && isUsable();
    if (keep) {
        QMutexLocker locker(&m_statementMutex);
        // One look-up of the text: a pass gives back the same long INSERT thousands of times.
        if (m_statements.value(released->getId()) == released && m_idleStatements.size() < STATEMENT_CACHE_SIZE) {
            CDBStatement*& idle = m_idleStatements[released->getSqlText()];
            if (!idle) {
                idle = released;
                *statement = nullptr;
                return;
            }
        }
    }
    deleteStatement(statement);
}

void CDBConnection::shrinkMemory()
{
    if (!mp_db)
        return;
    // What "PRAGMA shrink_memory" runs, without preparing a statement on every return to the
    // pool.
    if (sqlite3_db_release_memory(mp_db.get()) != SQLITE_OK)
        STORE_LOG_WARN(QStringLiteral("Warning :: Failed to shrink memory"));
}

bool CDBConnection::checkpoint()
{
    if (!isUsable())
        return false;
    const int result = sqlite3_wal_checkpoint_v2(mp_db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (result == SQLITE_OK)
        return true;
    STORE_LOG_WARN(QStringLiteral("Warning :: checkpoint of %1 failed: %2").arg(m_fileName, QString::fromUtf8(sqlite3_errstr(result))));
    return false;
}

void CDBConnection::keepLogAtClose()
{
    if (mp_db)
        (void)sqlite3_db_config(mp_db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void CDBConnection::noteReturnedToPool()
{
    if (++m_returnsSinceShrink < SHRINK_EVERY_RETURNS)
        return;
    m_returnsSinceShrink = 0;
    shrinkMemory();
}

void CDBConnection::cleanUpStatements()
{
    if (!isIntialized())
        return;
    qDeleteAll(m_statements);
    m_statements.clear();
    m_idleStatements.clear();
}

void CDBConnection::releaseUnusedStatements()
{
    if (!isIntialized())
        return;
    QMutexLocker locker(&m_statementMutex);
    // Statements kept for reuse were rewound when they were given back.
    if (m_statements.size() == m_idleStatements.size())
        return;
    QSet<CDBStatement*> kept;
    for (CDBStatement* statement : qAsConst(m_idleStatements))
        kept.insert(statement);
    for (auto it = m_statements.begin(); it != m_statements.end();) {
        if (kept.contains(it.value())) {
            ++it;
        } else {
            delete it.value();
            it = m_statements.erase(it);
        }
    }
}

bool CDBConnection::cleanUpDB()
{
    if (!isIntialized())
        return true;
    cleanUpStatements();
    if (!mp_db) {
        m_openStatus = -1;
        return true;
    }
    const int result = sqlite3_close(mp_db.get());
    if (result == SQLITE_OK) {
        mp_db.release();
        m_openStatus = -1;
        return true;
    }
    if (result == SQLITE_BUSY)
        STORE_LOG_WARN(QStringLiteral("Warning :: Sqlite database at %1 is busy. Please try again.").arg(m_fileName));
    else
        STORE_LOG_ERROR(QStringLiteral("ERROR %1 :: %2").arg(result).arg(QString::fromUtf8(sqlite3_errmsg(mp_db.get()))));
    return false;
}

int CDBConnection::backupDB(const QString& destination)
{
    if (destination.isEmpty())
        return 1;
    if (!mp_db)
        return SQLITE_MISUSE;
    // The copy holds what the database holds: owner-only before the first byte goes in, an
    // older copy it replaces is narrowed first, and nothing is written through a link or into
    // another user's file.
    const QByteArray path = QFile::encodeName(destination);
    if (isPlainFile(destination) && !preparePlainFile(path, true)) {
        STORE_LOG_ERROR(QStringLiteral("Refusing the backup %1: a link or another user's file").arg(destination));
        return SQLITE_CANTOPEN;
    }
    sqlite3* target = nullptr;
    int result = sqlite3_open(destination.toUtf8().constData(), &target);
    if (result == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", mp_db.get(), "main");
        if (backup) {
            sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        result = sqlite3_errcode(target);
    }
    sqlite3_close(target);
    return result;
}

void CDBConnection::printSQLliteStatus()
{
    static const CStatusLabel labels[] = {
        {0, "Memory used"},      {1, "Pagecache used"}, {2, "Pagecache overflow"}, {3, "Scratch used"},
        {4, "Scratch overflow"}, {5, "Malloc size"},    {6, "Parser stack"},       {7, "Pagecache size"},
        {8, "Scratch size"},     {9, "Malloc count"},
    };
    QStringList lines = {QStringLiteral("SQLlite usage statistics"), QStringLiteral("---------------------------")};
    for (const CStatusLabel& entry : labels) {
        int current = 0;
        int highest = 0;
        sqlite3_status(entry.op, &current, &highest, 0);
        lines.append(statusLine(entry.label, current, highest));
    }
    STORE_LOG_INFO(lines.join(QLatin1Char('\n')));
}

void CDBConnection::printDBStatus()
{
    static const CStatusLabel labels[] = {
        {0, "Lookaside used"}, {1, "Cache used"},          {2, "Schema overflow"},
        {3, "Statements used"}, {4, "Lookaside hit"},      {5, "Lookaside miss size"},
        {6, "Lookaside miss full"}, {7, "Cache hit"},      {8, "Cache miss"},
        {9, "Cache write"},
    };
    if (!isIntialized() || !mp_db) {
        STORE_LOG_ERROR(QStringLiteral("Database not yet initialized"));
        return;
    }
    QStringList lines = {QStringLiteral("Database usage statistics for file %1").arg(m_fileName),
                         QStringLiteral("-----------------------------------------")};
    for (const CStatusLabel& entry : labels) {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(mp_db.get(), entry.op, &current, &highest, 0);
        lines.append(statusLine(entry.label, current, highest));
    }
    STORE_LOG_INFO(lines.join(QLatin1Char('\n')));
}

bool CDBConnection::pr_runSimple(const char* sql, const QString& caller)
{
    // The transaction statements run around every record operation: their texts are made once.
    static const QString kTexts[] = {QStringLiteral("BEGIN IMMEDIATE"), QStringLiteral("BEGIN"), QStringLiteral("COMMIT"),
                                     QStringLiteral("ROLLBACK")};
    QString text;
    for (const QString& known : kTexts) {
        if (known == QLatin1String(sql)) {
            text = known;
            break;
        }
    }
    if (text.isNull())
        text = QString::fromLatin1(sql);
    CStatementRef statement(this, text);
    if (!statement)
        return false;
    if (!statement->execute()) {
        statement->printStatusMsg(caller);
        return false;
    }
    return true;
}

bool CDBConnection::beginTransaction(const QString& caller)
{
    return pr_runSimple("BEGIN IMMEDIATE", caller);
}

bool CDBConnection::beginReadTransaction(const QString& caller)
{
    return pr_runSimple("BEGIN", caller);
}

bool CDBConnection::commitTransaction(const QString& caller)
{
    return pr_runSimple("COMMIT", caller);
}

bool CDBConnection::rollbackTransaction(const QString& caller)
{
    return pr_runSimple("ROLLBACK", caller);
}

int CDBConnection::busyRetryBoundMs()
{
    return g_busyRetryBoundMs.load();
}

void CDBConnection::setBusyRetryBoundMs(int ms)
{
    g_busyRetryBoundMs.store(ms > 0 ? ms : 0);
}

void CDBConnection::setBusyDeadline(const QDeadlineTimer& deadline)
{
    t_busyDeadline = deadline;
}

int CDBConnection::busyWaitBoundMs()
{
    const int bound = busyRetryBoundMs();
    if (t_busyDeadline.isForever())
        return bound;
    return int(qBound<qint64>(0, t_busyDeadline.remainingTime(), bound));
}

CDBConnection::CStatementFailures CDBConnection::statementFailures()
{
    return t_statementFailures;
}

void CDBConnection::noteStatementFailure(int status)
{
    const int primary = status & 0xff;
    ++t_statementFailures.count;
    t_statementFailures.lastOnLock = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void CDBConnection::setWriteFailures(int first, int count, const QString& table)
{
    CWriteFailures& failures = writeFailures();
    QMutexLocker locker(&failures.mutex);
    const bool on = first > 0 && count > 0;
    failures.first = on ? first : 0;
    failures.last = on ? qint64(first) + count - 1 : 0;
    failures.table = on ? table : QString();
    failures.whilePath.clear();
    failures.counted = 0;
    failures.refused = 0;
}

bool CDBConnection::setWriteFailuresFromEnvironment()
{
    const QString value = qEnvironmentVariable(WRITE_FAILURES_VARIABLE).trimmed();
    if (value.isEmpty())
        return true;
    const QStringList parts = value.split(QLatin1Char(':'));
    bool firstOk = false;
    bool countOk = false;
    const int first = parts.value(0).toInt(&firstOk);
    const int count = parts.value(1).toInt(&countOk);
    const QString table = parts.value(2);
    if (parts.size() < 2 || parts.size() > 3 || !firstOk || !countOk || first < 1 || count < 1
        || (parts.size() == 3 && table.isEmpty())) {
        STORE_LOG_ERROR(QStringLiteral("%1 is \"%2\": expected <first>:<count> or <first>:<count>:<record class>, "
                                       "with first and count from 1")
                            .arg(QLatin1String(WRITE_FAILURES_VARIABLE), value));
        return false;
    }
    setWriteFailures(first, count, table);
    const QString whilePath = qEnvironmentVariable(WRITE_FAILURES_WHILE_VARIABLE);
    setWriteFailuresWhile(whilePath);
    STORE_LOG_WARN(QStringLiteral("%1: the store refuses writes %2 to %3 of %4 from now on%5 (a test setting)")
                       .arg(QLatin1String(WRITE_FAILURES_VARIABLE))
                       .arg(first)
                       .arg(qint64(first) + count - 1)
                       .arg(table.isEmpty() ? QStringLiteral("every record class") : table,
                            whilePath.isEmpty() ? QString() : QStringLiteral(", while %1 exists").arg(whilePath)));
    return true;
}

void CDBConnection::setWriteFailuresWhile(const QString& path)
{
    CWriteFailures& failures = writeFailures();
    QMutexLocker locker(&failures.mutex);
    failures.whilePath = path;
}

int CDBConnection::countedWrites()
{
    CWriteFailures& failures = writeFailures();
    QMutexLocker locker(&failures.mutex);
    return failures.counted;
}

int CDBConnection::refusedWrites()
{
    CWriteFailures& failures = writeFailures();
    QMutexLocker locker(&failures.mutex);
    return failures.refused;
}

bool CDBConnection::pr_writeRefused(const QString& caller)
{
    CWriteFailures& failures = writeFailures();
    int number = 0;
    {
        QMutexLocker locker(&failures.mutex);
        if (failures.first == 0 || (!failures.table.isEmpty() && failures.table != caller))
            return false;
        number = ++failures.counted;
        if (number < failures.first || number > failures.last)
            return false;
        if (!failures.whilePath.isEmpty() && !QFileInfo::exists(failures.whilePath))
            return false;
        ++failures.refused;
    }
    STORE_LOG_ERROR(QStringLiteral("%1 Error :: write %2 refused by %3 (a test setting)")
                        .arg(caller)
                        .arg(number)
                        .arg(QLatin1String(WRITE_FAILURES_VARIABLE)));
    return true;
}

CDBConnection::CStatementRef::CStatementRef(CDBConnection* connection, const QString& sql)
    : mp_connection(connection)
{
    if (mp_connection)
        mp_statement = mp_connection->acquireStatement(sql);
}

CDBConnection::CStatementRef::~CStatementRef()
{
    if (mp_connection && mp_statement)
        mp_connection->releaseStatement(&mp_statement);
}

CDBConnection::CTransaction::CTransaction(CDBConnection* connection, const QString& caller)
    : mp_connection(connection), m_caller(caller)
{
}

CDBConnection::CTransaction::CTransaction(CDBConnection* connection, const QString& caller, bool readOnly)
    : mp_connection(connection), m_caller(caller), m_readOnly(readOnly)
{
}

CDBConnection::CTransaction::~CTransaction()
{
    rollback();
}

bool CDBConnection::CTransaction::begin()
{
    if (!mp_connection || m_active)
        return false;
    m_active = m_readOnly ? mp_connection->beginReadTransaction(m_caller) : mp_connection->beginTransaction(m_caller);
    return m_active;
}

bool CDBConnection::CTransaction::commit()
{
    if (!m_active)
        return false;
    // Refused as a full disk refuses it: nothing of the write stays.
    if (!m_readOnly && pr_writeRefused(m_caller)) {
        rollback();
        return false;
    }
    if (!mp_connection->commitTransaction(m_caller)) {
        rollback();
        return false;
    }
    m_active = false;
    return true;
}

void CDBConnection::CTransaction::rollback()
{
    if (!m_active)
        return;
    m_active = false;
    // A failed statement may already have ended the transaction inside SQLite.
    if (mp_connection->inTransaction() && !mp_connection->rollbackTransaction(m_caller))
        mp_connection->markBroken();
}
