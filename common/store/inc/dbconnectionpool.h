#ifndef KYTESXI_DBCONNECTIONPOOL_H
#define KYTESXI_DBCONNECTIONPOOL_H

#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

class CDBConnection;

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
    // Forgets the file name and closes the idle connections.
    void reset();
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
    mutable QMutex m_poolMutex;
};

#endif
