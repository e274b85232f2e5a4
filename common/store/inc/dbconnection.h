#ifndef KYTESXI_DBCONNECTION_H
#define KYTESXI_DBCONNECTION_H

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

struct sqlite3;
class CDBStatement;

// One open connection to the database file with the statements prepared on it. Used by one
// thread at a time: the thread that took it from the pool.
class CDBConnection
{
public:
    // Upper bound of the wait for a busy or locked database in one statement; reaching it
    // fails the statement.
    static constexpr int BUSY_RETRY_BOUND_MS = 30000;
    // Prepared statements kept for reuse per connection; more are deleted after use.
    static constexpr int STATEMENT_CACHE_SIZE = 256;
    // Returns to the pool between two releases of the connection's spare memory. Releasing it
    // empties the page cache, so doing it on every return would send every read to the file;
    // SQLite's cache size bounds the memory in between.
    static constexpr int SHRINK_EVERY_RETURNS = 256;

    CDBConnection();
    explicit CDBConnection(const QString& fileName);
    virtual ~CDBConnection();

    // Opens the file (created mode 0600 when missing). False when there is no file name, the
    // connection is already open or the open fails.
    [[nodiscard]] bool initDB();
    // Whether an existing file can serve as the database: it is opened as the connections open
    // it, its schema is read and the write lock is taken and given back. False with the file
    // name and SQLite's own message in failure otherwise.
    [[nodiscard]] static bool checkFile(const QString& fileName, QString& failure);
    // True once an open was attempted, whether or not it succeeded.
    [[nodiscard]] bool isIntialized() const;
    // True when the open succeeded and no statement has met an error that spoils the handle.
    [[nodiscard]] bool isUsable() const;
    void markBroken();
    // True while an explicit transaction is open on the handle.
    [[nodiscard]] bool inTransaction() const;
    // Row id given by the last successful INSERT on this connection.
    [[nodiscard]] qint64 lastInsertRowId() const;

    sqlite3* getDatabaseHandle() const;
    QString getFileName() const;
    void setFileName(const QString& fileName);

    // A new statement, registered and prepared; a failed preparation shows at execute().
    CDBStatement* createStatement(const QString& sql);
    bool deleteStatement(CDBStatement** statement);
    // A prepared statement for sql ready to run, reused from an earlier call when one is idle.
    // Give it back with releaseStatement.
    CDBStatement* acquireStatement(const QString& sql);
    void releaseStatement(CDBStatement** statement);

    void shrinkMemory();
    // Copies what the write-ahead log holds into the database file as far as no reader or
    // writer is in the way (a passive checkpoint); true when it ran.
    [[nodiscard]] bool checkpoint();
    // The close of this connection leaves the write-ahead log as it is, even as the file's last
    // one: its frames stay in the -wal file, which the next open reads.
    void keepLogAtClose();
    // Counts a return to the pool and releases spare memory on every SHRINK_EVERY_RETURNS-th.
    void noteReturnedToPool();
    void cleanUpStatements();
    // Deletes the statements that are not kept for reuse and rewinds the kept ones, so that an
    // idle connection holds no read snapshot.
    void releaseUnusedStatements();
    bool cleanUpDB();
    [[nodiscard]] int backupDB(const QString& destination);
    void printSQLliteStatus();
    void printDBStatus();

    // Transaction primitives. Writers take the write lock at the start ("BEGIN IMMEDIATE"),
    // so no write inside the transaction can meet a stale read snapshot. caller prefixes the
    // failure message.
    [[nodiscard]] bool beginTransaction(const QString& caller);
    // A read transaction: one consistent snapshot for several statements, no write lock.
    [[nodiscard]] bool beginReadTransaction(const QString& caller);
    [[nodiscard]] bool commitTransaction(const QString& caller);
    [[nodiscard]] bool rollbackTransaction(const QString& caller);

    // The wait bound of busy retries, shared by every connection; tests shorten it.
    [[nodiscard]] static int busyRetryBoundMs();
    static void setBusyRetryBoundMs(int ms);
    // A moment past which no statement of the calling thread waits for a lock, whatever is left
    // of its own bound: a caller that has one deadline for a run of statements (the front end's
    // --timeout over its set-up and its command row) sets it, so their waits do not add up.
    // QDeadlineTimer::Forever (the default) leaves every statement its whole bound.
    static void setBusyDeadline(const QDeadlineTimer& deadline);
    // How long a statement that starts now may wait for a lock: the bound, or what is left
    // before the calling thread's deadline when that is less.
    [[nodiscard]] static int busyWaitBoundMs();

    // Whether a run of statements failed on a lock. Counted per thread, so that a caller reads
    // its own statements' failures: how many of them failed, and whether the last one failed
    // because another connection held the database (busy or locked) rather than for another
    // cause (a read-only file, a full disk, an open refused).
    struct CStatementFailures
    {
        quint64 count = 0;
        bool lastOnLock = false;
    };
    [[nodiscard]] static CStatementFailures statementFailures();
    static void noteStatementFailure(int status);

    // Test seam: chosen writes fail as they would on a full disk. Once set, the write
    // transactions that commit (a record's save, update or removal; only those of the record
    // class `table` when one is named) are counted from 1, and the commits of writes first to
    // first + count - 1 are refused: rolled back, logged, and reported to the writer as any
    // failed commit. Later writes go through. first or count below 1 switches it off; it is off
    // unless set, and setting it again starts the count anew.
    static void setWriteFailures(int first, int count, const QString& table = QString());
    // The environment variable that sets the seam in a process ("<first>:<count>" or
    // "<first>:<count>:<table>"), and the call that reads it: the service calls it once, after
    // its tables are set up. Unset or empty: nothing is set, true. A value that does not parse
    // sets nothing and is refused (false, logged).
    static constexpr char WRITE_FAILURES_VARIABLE[] = "KYTESXI_TEST_FAIL_WRITES";
    [[nodiscard]] static bool setWriteFailuresFromEnvironment();
    // A path that holds the refusals until an event of the test's own choosing rather than for a
    // number of writes: writes in the range are refused only while the file exists (the test
    // removes it to let them through). Read with the variable above; setting the seam clears it.
    static constexpr char WRITE_FAILURES_WHILE_VARIABLE[] = "KYTESXI_TEST_FAIL_WRITES_WHILE";
    static void setWriteFailuresWhile(const QString& path);
    // Writes counted and writes refused since the seam was last set.
    [[nodiscard]] static int countedWrites();
    [[nodiscard]] static int refusedWrites();

    // A statement taken with acquireStatement and given back when the guard goes.
    class CStatementRef
    {
    public:
        CStatementRef(CDBConnection* connection, const QString& sql);
        ~CStatementRef();
        CDBStatement* get() const { return mp_statement; }
        CDBStatement* operator->() const { return mp_statement; }
        explicit operator bool() const { return mp_statement != nullptr; }

    private:
        Q_DISABLE_COPY(CStatementRef)
        CDBConnection* mp_connection = nullptr; // not owned
        CDBStatement* mp_statement = nullptr;   // owned by the connection
    };

    // An explicit transaction that rolls back unless it was committed.
    class CTransaction
    {
    public:
        CTransaction(CDBConnection* connection, const QString& caller);
        // Takes the write lock at begin(), or with readOnly only a snapshot.
        CTransaction(CDBConnection* connection, const QString& caller, bool readOnly);
        ~CTransaction();
        [[nodiscard]] bool begin();
        [[nodiscard]] bool commit();
        void rollback();
        [[nodiscard]] bool isActive() const { return m_active; }

    private:
        Q_DISABLE_COPY(CTransaction)
        CDBConnection* mp_connection = nullptr; // not owned
        QString m_caller;
        bool m_readOnly = false;
        bool m_active = false;
    };

private:
    Q_DISABLE_COPY(CDBConnection)

    struct CHandleCloser
    {
        void operator()(sqlite3* handle) const;
    };

    [[nodiscard]] bool pr_runSimple(const char* sql, const QString& caller);
    // Counts a committing write of `caller` (a record class) and says whether the seam refuses it.
    [[nodiscard]] static bool pr_writeRefused(const QString& caller);

    QString m_fileName;
    std::unique_ptr<sqlite3, CHandleCloser> mp_db; // owned
    QHash<int, CDBStatement*> m_statements;        // owned
    QHash<QString, CDBStatement*> m_idleStatements; // not owned: entries of m_statements
    int m_lastStatementId = 0;
    int m_openStatus = -1;
    int m_returnsSinceShrink = 0;
    bool m_broken = false;
    QMutex m_statementMutex;

    static std::atomic<int> g_busyRetryBoundMs;
};

#endif
