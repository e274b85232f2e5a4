#ifndef KYTESXI_DBCONNECTIONPOOL_H
#define KYTESXI_DBCONNECTIONPOOL_H

#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

class CDBConnection;
struct sqlite3;

// The process-wide pool of connections on the service's one database file. Any thread may
// take and give back connections; the file is named once at start-up.
class CDBConnectionPool
{
public:
    static CDBConnectionPool* getInstance();

    // Names the database file and sets it up (write-ahead log); prints a line on failure.
    void setFileName(const QString& fileName);
    QString getFileName() const;
    bool init();
    // An idle connection (oldest first) or a newly opened one.
    QSharedPointer<CDBConnection> popDBConnection();
    // Gives a connection back. A connection that failed to open or met a fatal error is
    // dropped instead of pooled, as is one given back with discard set.
    void pushDBConnection(QSharedPointer<CDBConnection> connection, bool discard);
    // Forgets the file name and closes the idle connections; a pool closed for the end pools
    // again.
    void reset();
    // A passive checkpoint of the database (CDBConnection::checkpoint) on a connection of the
    // pool; true when it ran.
    bool checkpoint();
    // Ends a checkpoint under way on another thread at its next page (SQLite's interrupt); the
    // pages copied so far stay copied.
    void interruptCheckpoint();
    // The process ends: the idle connections are closed now, and any given back later is closed
    // rather than pooled, each without the checkpoint SQLite's last close runs in WAL mode (the
    // log's frames stay in the -wal file, which the next open reads), so that the end itself
    // writes nothing to the disk.
    void closeForEnd();
    int idleCount() const;

    // A connection taken from the pool for one operation and given back on every path.
    class CLease
    {
    public:
        CLease();
        ~CLease();
        QSharedPointer<CDBConnection>& connection() { return m_connection; }
        CDBConnection* operator->() const { return m_connection.data(); }
        // False when no connection could be made or its open failed.
        bool isUsable() const;

    private:
        Q_DISABLE_COPY(CLease)
        QSharedPointer<CDBConnection> m_connection;
    };

private:
    CDBConnectionPool() = default;
    virtual ~CDBConnectionPool();
    Q_DISABLE_COPY(CDBConnectionPool)

    QList<QSharedPointer<CDBConnection>> m_idle;
    QString m_fileName;
    bool m_ending = false;
    sqlite3* mp_checkpointing = nullptr; // not owned: the handle a checkpoint runs on
    mutable QMutex m_poolMutex;
};

#endif
