/*
 * Gives a store test a throwaway SQLite file that is reached in two ways: the code under test uses
 * the shared connection pool, while the test's own checks go through exec(), value() and count()
 * on one separate raw handle. The pool and the busy bound belong to the whole process, so two of
 * these objects must not be alive at once. Tests check ready() before they rely on the tables.
 */
#ifndef KYTESXI_TESTS_DBTESTHELPERS_H
#define KYTESXI_TESTS_DBTESTHELPERS_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <sqlite3.h>

#include "common/logcapture.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "hintent.h"

// A database file of its own for one test, named in the pool with every registered record
// table created; the pool is emptied again afterwards. Raw access goes through a connection
// of its own, outside the pool, as another program would see the file.
class CTestDatabase
{
public:
    explicit CTestDatabase(int busyBoundMs = 5000)
    {
        // The bound is set first so that it already holds while the tables are created.
        CDBConnection::setBusyRetryBoundMs(busyBoundMs);
        m_path = m_dir.filePath(QStringLiteral("kytesxi.pdb"));
        CDBConnectionPool::getInstance()->reset();
        m_ready = CHIntent::setUpDatabase(m_path);
    }

    ~CTestDatabase()
    {
        // This body runs before m_dir is destroyed, so the connections are closed before the
        // folder is removed.
        if (m_raw)
            sqlite3_close(m_raw);
        CDBConnectionPool::getInstance()->reset();
        CDBConnection::setBusyRetryBoundMs(CDBConnection::BUSY_RETRY_BOUND_MS);
    }

    bool ready() const { return m_ready; }
    QString path() const { return m_path; }
    QString dirPath() const { return m_dir.path(); }

    sqlite3* raw()
    {
        // Opened on first use and without the create flag, so a missing file is an error. The full
        // mutex lets a test's second thread use the handle, but the first call must come before
        // the threads share it.
        if (!m_raw)
            sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                            nullptr);
        return m_raw;
    }

    bool exec(const QString& sql)
    {
        return sqlite3_exec(raw(), sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // The first column of the first row, or an invalid value when there is none.
    QVariant value(const QString& sql, const QVariantList& parameters = QVariantList())
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(raw(), sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
            return QVariant();
        for (int i = 0; i < parameters.size(); ++i) {
            const QByteArray text = parameters.at(i).toString().toUtf8();
            // Anything but an int or a qlonglong is bound as text, so a bool would arrive as
            // "true". SQLITE_TRANSIENT makes SQLite copy the bytes, which die with this iteration.
            if (parameters.at(i).userType() == QMetaType::Int || parameters.at(i).userType() == QMetaType::LongLong)
                sqlite3_bind_int64(statement, i + 1, parameters.at(i).toLongLong());
            else
                sqlite3_bind_text(statement, i + 1, text.constData(), text.size(), SQLITE_TRANSIENT);
        }
        QVariant result;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER)
                result = static_cast<qlonglong>(sqlite3_column_int64(statement, 0));
            else if (sqlite3_column_type(statement, 0) != SQLITE_NULL)
                result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
        return result;
    }

    qlonglong count(const QString& table, const QString& where = QString(), const QVariantList& parameters = QVariantList())
    {
        QString sql = QStringLiteral("SELECT count(*) FROM \"%1\"").arg(table);
        if (!where.isEmpty())
            sql += QStringLiteral(" WHERE ") + where;
        const QVariant result = value(sql, parameters);
        // count(*) yields a row even for an empty table, so -1 means that the query failed, not
        // that nothing matched.
        return result.isValid() ? result.toLongLong() : -1;
    }

private:
    Q_DISABLE_COPY(CTestDatabase)
    QTemporaryDir m_dir;
    QString m_path;
    bool m_ready = false;
    sqlite3* m_raw = nullptr;
};

#endif
