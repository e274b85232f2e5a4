#include "dbconnectionpool.h"

#include <QMutexLocker>

#include <sqlite3.h>

#include "dbconnection.h"
#include "dbstatement.h"
#include "storelog.h"

namespace {

// Runs a pragma that sets a value, then reads the value back and compares it.
bool setAndCheckPragma(CDBConnection& connection, const QString& set, const QString& read, const QString& expected)
{
    CDBStatement* statement = connection.createStatement(set);
    if (!statement)
        return false;
    const bool setOk = statement->execute();
    connection.deleteStatement(&statement);
    if (!setOk)
        return false;

    statement = connection.createStatement(read);
    if (!statement)
        return false;
    bool ok = statement->execute();
    if (ok && statement->numColumns() >= 1) {
        bool readOk = false;
        const QString value = statement->getText(0, readOk);
        ok = value.toLower() == expected;
    }
    connection.deleteStatement(&statement);
    return ok;
}

} // namespace

CDBConnectionPool* CDBConnectionPool::getInstance()
{
    static CDBConnectionPool pool;
    return &pool;
}

CDBConnectionPool::~CDBConnectionPool() = default;

void CDBConnectionPool::setFileName(const QString& fileName)
{
    {
        QMutexLocker locker(&m_poolMutex);
        m_fileName = fileName;
    }
    if (!init())
        STORE_LOG_ERROR(QStringLiteral("Failed to enable WAL journal mode"));
}

QString CDBConnectionPool::getFileName() const
{
    QMutexLocker locker(&m_poolMutex);
    return m_fileName;
}

bool CDBConnectionPool::init()
{
    // The set-up connection is closed when this returns, not pooled: the journal mode stays in
    // the file, the cache size only on this connection.
    QSharedPointer<CDBConnection> connection = popDBConnection();
    if (connection.isNull() || !connection->isUsable())
        return false;
    if (!setAndCheckPragma(*connection, QStringLiteral("PRAGMA journal_mode = WAL"),
                           QStringLiteral("PRAGMA journal_mode"), QStringLiteral("wal")))
        return false;
    return setAndCheckPragma(*connection, QStringLiteral("PRAGMA cache_size = 10000"),
                             QStringLiteral("PRAGMA cache_size"), QStringLiteral("10000"));
}

QSharedPointer<CDBConnection> CDBConnectionPool::popDBConnection()
{
    QMutexLocker locker(&m_poolMutex);
    if (!m_idle.isEmpty())
        return m_idle.takeFirst();
    QSharedPointer<CDBConnection> connection(new CDBConnection(m_fileName));
    // A failed open is reported by the connection and shows at its first statement; the
    // connection is dropped when it comes back.
    (void)connection->initDB();
    return connection;
}

void CDBConnectionPool::pushDBConnection(QSharedPointer<CDBConnection> connection, bool discard)
{
    if (discard || connection.isNull())
        return;
    // A caller that left a transaction open must not hand its locks to the next one.
    if (connection->isUsable() && connection->inTransaction() && !connection->rollbackTransaction(QString()))
        connection->markBroken();
    if (!connection->isUsable() || connection->inTransaction())
        return;
    QMutexLocker locker(&m_poolMutex);
    if (m_ending) {
        connection->keepLogAtClose();
        return;
    }
    // A connection made for another file (before a reset) is not reused.
    if (connection->getFileName() != m_fileName)
        return;
    connection->noteReturnedToPool();
    connection->releaseUnusedStatements();
    m_idle.append(connection);
}

void CDBConnectionPool::reset()
{
    QList<QSharedPointer<CDBConnection>> closing;
    {
        QMutexLocker locker(&m_poolMutex);
        m_fileName.clear();
        m_ending = false;
        closing.swap(m_idle);
    }
}

bool CDBConnectionPool::checkpoint()
{
    CLease lease;
    if (!lease.isUsable())
        return false;
    {
        QMutexLocker locker(&m_poolMutex);
        mp_checkpointing = lease->getDatabaseHandle();
    }
    const bool done = lease->checkpoint();
    QMutexLocker locker(&m_poolMutex);
    mp_checkpointing = nullptr;
    return done;
}

void CDBConnectionPool::interruptCheckpoint()
{
    // Under the lock: the lease keeps the handle open until the checkpoint has let it go here.
    QMutexLocker locker(&m_poolMutex);
    if (mp_checkpointing)
        sqlite3_interrupt(mp_checkpointing);
}

void CDBConnectionPool::closeForEnd()
{
    QList<QSharedPointer<CDBConnection>> closing;
    {
        QMutexLocker locker(&m_poolMutex);
        m_ending = true;
        closing.swap(m_idle);
    }
    for (const QSharedPointer<CDBConnection>& connection : qAsConst(closing))
        connection->keepLogAtClose();
}

int CDBConnectionPool::idleCount() const
{
    QMutexLocker locker(&m_poolMutex);
    return m_idle.size();
}

CDBConnectionPool::CLease::CLease()
    : m_connection(CDBConnectionPool::getInstance()->popDBConnection())
{
}

CDBConnectionPool::CLease::~CLease()
{
    CDBConnectionPool::getInstance()->pushDBConnection(m_connection, false);
}

bool CDBConnectionPool::CLease::isUsable() const
{
    return !m_connection.isNull() && m_connection->isUsable();
}
