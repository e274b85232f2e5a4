// The SQLite connection layer: pool, statements, file set-up and the bounded busy wait.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"
#include "scopedenv.h"

namespace {

mode_t fileMode(const QString& path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

class DBConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    CTestDatabase m_db;
    CDBConnectionPool* mp_pool = CDBConnectionPool::getInstance();
};

TEST_F(DBConnectionTest, PoolHandsOutOldestFirstAndNeverPoolsDiscarded)
{
    QSharedPointer<CDBConnection> first = mp_pool->popDBConnection();
    QSharedPointer<CDBConnection> second = mp_pool->popDBConnection();
    ASSERT_NE(first, second);
    const int idle = mp_pool->idleCount();
    mp_pool->pushDBConnection(first, false);
    mp_pool->pushDBConnection(second, false);
    EXPECT_EQ(mp_pool->idleCount(), idle + 2);
    while (mp_pool->idleCount() > 2)
        mp_pool->popDBConnection();
    EXPECT_EQ(mp_pool->popDBConnection(), first);
    EXPECT_EQ(mp_pool->popDBConnection(), second);

    mp_pool->pushDBConnection(first, true);
    EXPECT_EQ(mp_pool->idleCount(), 0);
}

TEST_F(DBConnectionTest, ConnectionsThatFailedOrLeftATransactionAreNotReused)
{
    // A connection whose open failed is given out (its statements fail) but never pooled.
    CDBConnectionPool::getInstance()->reset();
    {
        ScopedLogCapture log;
        mp_pool->setFileName(m_db.dirPath() + QStringLiteral("/missing/folder/kytesxi.pdb"));
        QSharedPointer<CDBConnection> broken = mp_pool->popDBConnection();
        EXPECT_TRUE(broken->isIntialized());
        EXPECT_FALSE(broken->isUsable());
        mp_pool->pushDBConnection(broken, false);
        EXPECT_EQ(mp_pool->idleCount(), 0);
        EXPECT_TRUE(log.messages().contains(QStringLiteral("Failed to enable WAL journal mode")));
    }

    // A caller that gives a connection back inside a transaction does not pass its lock on.
    mp_pool->reset();
    mp_pool->setFileName(m_db.path());
    QSharedPointer<CDBConnection> connection = mp_pool->popDBConnection();
    ASSERT_TRUE(connection->beginTransaction(QString()));
    mp_pool->pushDBConnection(connection, false);
    ASSERT_EQ(mp_pool->idleCount(), 1);
    EXPECT_FALSE(mp_pool->popDBConnection()->inTransaction());
}

TEST_F(DBConnectionTest, StatementsReportTheirFailures)
{
    QSharedPointer<CDBConnection> connection = mp_pool->popDBConnection();
    ScopedLogCapture log;

    CDBStatement* bad = connection->createStatement(QStringLiteral("SELEC nonsense"));
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->execute());
    EXPECT_TRUE(connection->deleteStatement(&bad));
    EXPECT_EQ(bad, nullptr);

    CDBStatement* rows = connection->createStatement(QStringLiteral("SELECT 1 UNION ALL SELECT 2"));
    ASSERT_TRUE(rows->execute());
    EXPECT_EQ(rows->numColumns(), 1);
    bool ok = false;
    EXPECT_EQ(rows->getInt(0, ok), 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rows->getInt(2, ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(rows->execute()); // runs once: the status is now 100
    EXPECT_TRUE(connection->deleteStatement(&rows));

    rows = connection->createStatement(QStringLiteral("SELECT 1 UNION ALL SELECT 2"));
    ASSERT_TRUE(rows->execute());
    EXPECT_TRUE(rows->nextRow());
    EXPECT_EQ(rows->getInt(0, ok), 2);
    EXPECT_FALSE(rows->nextRow());
    EXPECT_FALSE(rows->nextRow());
    EXPECT_EQ(rows->getText(0, ok), QString());
    EXPECT_FALSE(ok);
    connection->deleteStatement(&rows);

    CDBStatement* bind = connection->createStatement(QStringLiteral("SELECT ?1"));
    EXPECT_FALSE(bind->bindInt(5, 1)); // out of range: 25
    EXPECT_FALSE(bind->bindInt(1, 1));
    EXPECT_FALSE(bind->execute());
    connection->deleteStatement(&bind);

    QSharedPointer<CDBConnection> other = mp_pool->popDBConnection();
    CDBStatement* foreign = other->createStatement(QStringLiteral("SELECT 1"));
    EXPECT_FALSE(connection->deleteStatement(&foreign));
    EXPECT_NE(foreign, nullptr);
    EXPECT_TRUE(other->deleteStatement(&foreign));

    const QString out = log.text();
    EXPECT_TRUE(out.contains(QStringLiteral("Error while executing the statement  1 :: near \"SELEC\": syntax error")));
    EXPECT_TRUE(out.contains(QStringLiteral("Error while executing the statement  100 :: ")));
    EXPECT_TRUE(out.contains(QStringLiteral("Error while executing the statement  25 :: ")));
}

// A statement used again and again keeps the buffers of its text parameters: every row it
// writes holds exactly the UTF-8 of the text bound for it (what SQLite stored when it copied
// each text), whatever was bound before on the statement, longer or shorter, ASCII or not.
TEST_F(DBConnectionTest, TextsAreStoredByteForByteWhateverTheStatementBoundBefore)
{
    ASSERT_TRUE(m_db.exec(QStringLiteral("CREATE TABLE bound_texts (n INTEGER, v)")));
    QSharedPointer<CDBConnection> connection = mp_pool->popDBConnection();
    CDBStatement* insert = connection->createStatement(QStringLiteral("INSERT INTO bound_texts (n, v) VALUES(?2, ?1)"));
    ASSERT_NE(insert, nullptr);

    const QString longText = QString(5000, QLatin1Char('x')) + QStringLiteral("end");
    const QString texts[] = {
        longText,                                              // more than a kept buffer holds
        QStringLiteral("ab"),                                  // shorter, after a long one
        QString(),                                             // a null text is an empty text
        QStringLiteral(""),
        QStringLiteral("ésx-ü01 名前"),                        // not ASCII
        QStringLiteral("plain ascii after it"),
        QString::fromUcs4(U"face \U0001F600 end"),             // outside the basic plane
        QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")), // a zero inside
        QString(QChar(0xd800)) + QStringLiteral("lone"),       // a lone surrogate
        QStringLiteral("x"),
    };
    const int count = int(sizeof(texts) / sizeof(texts[0]));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(insert->bindText(1, texts[i])) << i;
        ASSERT_TRUE(insert->bindInt(2, i));
        ASSERT_TRUE(insert->execute()) << i;
        ASSERT_TRUE(insert->rewind());
    }
    // Bound twice before a run: the second text is the one stored.
    ASSERT_TRUE(insert->bindText(1, longText));
    ASSERT_TRUE(insert->bindText(1, QStringLiteral("second")));
    ASSERT_TRUE(insert->bindInt(2, count));
    ASSERT_TRUE(insert->execute());
    ASSERT_TRUE(insert->rewind());
    // A literal flag text.
    ASSERT_TRUE(insert->bindStaticText(1, "TRUE", 4));
    ASSERT_TRUE(insert->bindInt(2, count + 1));
    ASSERT_TRUE(insert->execute());
    connection->deleteStatement(&insert);
    mp_pool->pushDBConnection(connection, false);

    QList<QByteArray> expected;
    for (const QString& text : texts)
        expected.append(text.toUtf8());
    expected << QByteArray("second") << QByteArray("TRUE");
    sqlite3_stmt* read = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m_db.raw(), "SELECT n, v, typeof(v) FROM bound_texts ORDER BY n", -1, &read, nullptr),
              SQLITE_OK);
    int rows = 0;
    while (sqlite3_step(read) == SQLITE_ROW) {
        const int n = sqlite3_column_int(read, 0);
        ASSERT_EQ(n, rows);
        const QByteArray stored(static_cast<const char*>(sqlite3_column_blob(read, 1)), sqlite3_column_bytes(read, 1));
        EXPECT_EQ(stored, expected.at(n)) << n;
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(read, 2)), "text") << n;
        ++rows;
    }
    sqlite3_finalize(read);
    EXPECT_EQ(rows, expected.size());
}

TEST_F(DBConnectionTest, UnopenedConnectionAndBackup)
{
    CDBConnection unopened;
    EXPECT_TRUE(unopened.cleanUpDB());
    {
        ScopedLogCapture log;
        EXPECT_EQ(unopened.createStatement(QStringLiteral("SELECT 1")), nullptr);
        EXPECT_EQ(log.messages(), QStringList{QStringLiteral("ERROR :: Database not yet initialized")});
    }

    QSharedPointer<CDBConnection> connection = mp_pool->popDBConnection();
    EXPECT_EQ(connection->backupDB(QString()), 1);
    ASSERT_TRUE(m_db.exec(QStringLiteral("CREATE TABLE copied(x); INSERT INTO copied VALUES(7)")));
    const QString copy = m_db.dirPath() + QStringLiteral("/copy.pdb");
    // The copy holds the credentials too: owner-only even under a umask that allows everything.
    const mode_t savedMask = ::umask(0);
    EXPECT_EQ(connection->backupDB(copy), 0);
    ::umask(savedMask);
    EXPECT_EQ(fileMode(copy), 0600u);
    CDBConnection reader(copy);
    ASSERT_TRUE(reader.initDB());
    CDBStatement* statement = reader.createStatement(QStringLiteral("SELECT x FROM copied"));
    ASSERT_TRUE(statement->execute());
    bool ok = false;
    EXPECT_EQ(statement->getInt(0, ok), 7);
    reader.deleteStatement(&statement);
}

// The service points its standard channels at /dev/null: what the store reports goes to the
// database log once start-up has registered it, to the main log before that, and never to
// standard output.
TEST(StoreDiagnostics, GoToTheDatabaseLogOnceRegisteredAndToTheMainLogBefore)
{
    CDBConnection unopened;
    CDBStatement* none = nullptr;
    const QStringList reported = {QStringLiteral("ERROR :: Database not yet initialized")};
    ::testing::internal::CaptureStdout();
    {
        ScopedLogCapture log;
        EXPECT_EQ(unopened.createStatement(QStringLiteral("SELECT 1")), nullptr);
        EXPECT_EQ(log.messages(), reported);
        EXPECT_TRUE(log.registerDatabaseLog());
        EXPECT_FALSE(unopened.deleteStatement(&none));
        EXPECT_EQ(log.databaseLogMessages(), reported);
        EXPECT_EQ(log.messages(), reported); // nothing more in the main log
    }
    EXPECT_EQ(unopened.createStatement(QStringLiteral("SELECT 1")), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string());
}

// The process's end closes the pool's connections without the checkpoint SQLite's last close
// runs in WAL mode, so that the end itself writes nothing to the database file; what the log
// holds stays in the -wal file and the next open reads it. A connection given back afterwards is
// closed the same way rather than pooled.
TEST_F(DBConnectionTest, ClosedForTheEndTheConnectionsLeaveTheLogToTheNextOpen)
{
    const QString path = m_db.dirPath() + QStringLiteral("/end.pdb");
    mp_pool->reset();
    mp_pool->setFileName(path);
    QSharedPointer<CDBConnection> late = mp_pool->popDBConnection();
    {
        CDBConnectionPool::CLease lease;
        ASSERT_TRUE(lease.isUsable());
        CDBConnection::CStatementRef create(lease.connection().data(), QStringLiteral("CREATE TABLE t(x)"));
        ASSERT_TRUE(create->execute());
        CDBConnection::CStatementRef insert(lease.connection().data(), QStringLiteral("INSERT INTO t VALUES(1)"));
        ASSERT_TRUE(insert->execute());
    }
    const auto contents = [](const QString& name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray before = contents(path);
    mp_pool->closeForEnd();
    EXPECT_EQ(mp_pool->idleCount(), 0);
    mp_pool->pushDBConnection(late, false);
    late.reset();
    EXPECT_EQ(mp_pool->idleCount(), 0);
    EXPECT_EQ(contents(path), before);
    EXPECT_GT(QFileInfo(path + QStringLiteral("-wal")).size(), 0);

    sqlite3* next = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &next, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    int rows = -1;
    EXPECT_EQ(sqlite3_exec(
                  next, "SELECT count(*) FROM t",
                  [](void* out, int, char** values, char**) {
                      *static_cast<int*>(out) = std::atoi(values[0]);
                      return 0;
                  },
                  &rows, nullptr),
              SQLITE_OK);
    sqlite3_close(next);
    EXPECT_EQ(rows, 1);
}

TEST_F(DBConnectionTest, FileIsOwnerOnlyFromTheStartAndUsesTheWriteAheadLog)
{
    // Even with a umask that allows everything, the file never exists with wider bits.
    const QString path = m_db.dirPath() + QStringLiteral("/fresh.pdb");
    const mode_t savedMask = ::umask(0);
    mp_pool->reset();
    mp_pool->setFileName(path);
    CDBConnectionPool::CLease lease;
    ::umask(savedMask);
    ASSERT_TRUE(lease.isUsable());
    EXPECT_EQ(fileMode(path), 0600u);

    CDBConnection::CStatementRef create(lease.connection().data(), QStringLiteral("CREATE TABLE t(x)"));
    ASSERT_TRUE(create->execute());
    ASSERT_TRUE(QFileInfo::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(fileMode(path + QStringLiteral("-wal")), 0600u);
    EXPECT_EQ(fileMode(path + QStringLiteral("-shm")), 0600u);

    CDBConnection::CStatementRef mode(lease.connection().data(), QStringLiteral("PRAGMA journal_mode"));
    ASSERT_TRUE(mode->execute());
    bool ok = false;
    EXPECT_EQ(mode->getText(0, ok), QStringLiteral("wal"));

    // A file left with wider bits by an older version is narrowed on open.
    const QString wide = m_db.dirPath() + QStringLiteral("/wide.pdb");
    QFile file(wide);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ::chmod(QFile::encodeName(wide).constData(), 0644);
    CDBConnection connection(wide);
    ASSERT_TRUE(connection.initDB());
    EXPECT_EQ(fileMode(wide), 0600u);
}

TEST_F(DBConnectionTest, TransactionRollsBackUnlessCommitted)
{
    ASSERT_TRUE(m_db.exec(QStringLiteral("CREATE TABLE t(x)")));
    CDBConnectionPool::CLease lease;
    {
        CDBConnection::CTransaction transaction(lease.connection().data(), QString());
        ASSERT_TRUE(transaction.begin());
        CDBConnection::CStatementRef insert(lease.connection().data(), QStringLiteral("INSERT INTO t VALUES(1)"));
        ASSERT_TRUE(insert->execute());
    }
    EXPECT_FALSE(lease->inTransaction());
    EXPECT_EQ(m_db.count(QStringLiteral("t")), 0);
    {
        CDBConnection::CTransaction transaction(lease.connection().data(), QString());
        ASSERT_TRUE(transaction.begin());
        CDBConnection::CStatementRef insert(lease.connection().data(), QStringLiteral("INSERT INTO t VALUES(2)"));
        ASSERT_TRUE(insert->execute());
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(m_db.count(QStringLiteral("t")), 1);
}

// Another program (or connection) holds the write lock.
class BusyDatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        ASSERT_TRUE(m_db.exec(QStringLiteral("BEGIN IMMEDIATE")));
    }

    void TearDown() override
    {
        if (m_holder.joinable())
            m_holder.join();
        m_db.exec(QStringLiteral("ROLLBACK"));
    }

    CDbtHost host(const QString& id)
    {
        CDbtHost record;
        record.amm(QStringLiteral("host_id"), id);
        CDbtPart part = CDbtPart::make(id + QStringLiteral("-part"), 1.0);
        record.amm(QStringLiteral("part"), &part, true);
        return record;
    }

    CTestDatabase m_db{3000};
    std::thread m_holder;
};

TEST_F(BusyDatabaseTest, SaveWaitsForTheWriteLockAndThenSucceeds)
{
    std::atomic<bool> released{false};
    m_holder = std::thread([this, &released]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        m_db.exec(QStringLiteral("COMMIT"));
    });
    CDbtHost record = host(QStringLiteral("waiting"));
    const int id = record.save(-1, QString());
    EXPECT_TRUE(released.load());
    EXPECT_GT(id, 0);
    m_holder.join();
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtHost"), QStringLiteral("host_id_h_STRING='waiting'")), 1);
}

TEST_F(BusyDatabaseTest, ALockNeverReleasedFailsTheSaveWithinItsBound)
{
    CDBConnection::setBusyRetryBoundMs(400);
    const int idle = CDBConnectionPool::getInstance()->idleCount();
    CDbtHost record = host(QStringLiteral("blocked"));
    ScopedLogCapture log;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(record.save(-1, QString()), 0);
    // Generous: only an unbounded wait could take this long.
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Gave up waiting for the database")));
    bool ok = false;
    EXPECT_EQ(record.gll(QStringLiteral("h_id"), ok), -1);
    EXPECT_GE(CDBConnectionPool::getInstance()->idleCount(), qMax(idle, 1));
}

} // namespace

namespace {

// Whether another process could take a write lock on the whole file right now: what SQLite's
// last-connection check on close asks before it deletes the write-ahead log.
bool anotherProcessCouldLockExclusively(const QString& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        const bool free = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
        ::_exit(free ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST_F(DBConnectionTest, OpeningAnotherConnectionKeepsTheLocksOfThoseOpen)
{
    const QString path = m_db.dirPath() + QStringLiteral("/locks.pdb");
    CDBConnection first(path);
    ASSERT_TRUE(first.initDB());
    CDBConnection::CStatementRef wal(&first, QStringLiteral("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(wal->execute());
    CDBConnection::CStatementRef create(&first, QStringLiteral("CREATE TABLE t(x)"));
    ASSERT_TRUE(create->execute());
    // In write-ahead-log mode an open connection holds a shared lock on the file for good.
    ASSERT_FALSE(anotherProcessCouldLockExclusively(path));
    // Opening a second connection of the same process, on an existing file, drops none of it.
    CDBConnection second(path);
    ASSERT_TRUE(second.initDB());
    EXPECT_FALSE(anotherProcessCouldLockExclusively(path));
    // A link in the database's place is still refused.
    const QString link = m_db.dirPath() + QStringLiteral("/link.pdb");
    ASSERT_TRUE(QFile::link(path, link));
    CDBConnection linked(link);
    EXPECT_FALSE(linked.initDB());
}

namespace {

// The write-failure seam: chosen writes refused as a full disk refuses them.
class WriteFailureTest : public DBConnectionTest
{
protected:
    void TearDown() override { CDBConnection::setWriteFailures(0, 0); }

    // A host record three levels deep.
    static CDbtHost sampleHost(const QString& id)
    {
        CDbtHost host;
        host.amm(QStringLiteral("host_id"), id);
        CDbtPart part = CDbtPart::make(id + QStringLiteral("-part"), 1.0);
        host.amm(QStringLiteral("part"), &part, true);
        host.appendSampleItems(id);
        return host;
    }

    // "+" for each node saved, "-" for each refused; the rows of the refused ones must not exist.
    QString saveNodes(const QString& prefix, int count)
    {
        QString outcome;
        for (int i = 1; i <= count; ++i) {
            const QString id = QStringLiteral("%1-%2").arg(prefix).arg(i);
            CDbtNode node = CDbtNode::make(id, i);
            const bool saved = node.save(-1, QString()) > 0;
            outcome += saved ? QLatin1Char('+') : QLatin1Char('-');
            bool ok = false;
            // A refused write leaves no row, and no object claims one.
            EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("node_id_h_STRING=?1"), {id}), saved ? 1 : 0);
            EXPECT_EQ(node.getintMember(QStringLiteral("h_id"), ok) > 0, saved) << id.toStdString();
        }
        return outcome;
    }
};

} // namespace

TEST_F(WriteFailureTest, TheChosenWritesOfAClassAreRefusedWholeAndTheOthersGoThrough)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    CDBConnection::setWriteFailures(2, 2, QStringLiteral("CDbtNode"));
    // Another class is neither refused nor counted.
    CDbtHost host = sampleHost(QStringLiteral("h-1"));
    EXPECT_GT(host.save(-1, QString()), 0);
    EXPECT_EQ(saveNodes(QStringLiteral("a"), 4), QStringLiteral("+--+"));
    EXPECT_EQ(CDBConnection::countedWrites(), 4);
    EXPECT_EQ(CDBConnection::refusedWrites(), 2);
    EXPECT_TRUE(log.text().contains(QStringLiteral("CDbtNode Error :: write 2 refused by KYTESXI_TEST_FAIL_WRITES")))
        << log.text().toStdString();

    // Updates and removals are writes too; a refused one changes nothing.
    CDBConnection::setWriteFailures(1, 2, QStringLiteral("CDbtNode"));
    bool ok = false;
    const HSharedPtr stored = CHIntent::findOne(QStringLiteral("CDbtNode"), ok, QStringLiteral("node_id"), QStringLiteral("a-1"));
    ASSERT_TRUE(ok && stored);
    stored->amm(QStringLiteral("state"), 99);
    EXPECT_EQ(stored->update(true), 0);
    EXPECT_FALSE(stored->remove());
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("node_id_h_STRING='a-1' AND state_h_LONGLONG=1")), 1);
    EXPECT_GT(stored->update(true), 0);
    EXPECT_TRUE(stored->remove());

    // Without a class every record's writes count; a tree is one write, refused whole.
    CDBConnection::setWriteFailures(1, 1);
    CDbtHost second = sampleHost(QStringLiteral("h-2"));
    const qlonglong parts = m_db.count(QStringLiteral("CDbtPart"));
    EXPECT_EQ(second.save(-1, QString()), 0);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart")), parts);
    EXPECT_GT(second.save(-1, QString()), 0);

    // Off: nothing is refused or counted.
    CDBConnection::setWriteFailures(0, 5);
    EXPECT_EQ(saveNodes(QStringLiteral("b"), 2), QStringLiteral("++"));
    EXPECT_EQ(CDBConnection::countedWrites(), 0);
}

// Many records in one transaction: one counted write; refused, none of them is stored and every
// record is as before (new ones claim no row); taken, a record without a row of its own lands on
// the stored row of its key (no second row) and a new key gets a row.
TEST_F(WriteFailureTest, ManyRecordsAreOneWriteStoredWholeOrNotAtAll)
{
    CDbtNode first = CDbtNode::make(QStringLiteral("k-1"), 1);
    ASSERT_GT(first.save(-1, QString()), 0);
    bool ok = false;
    const int firstId = first.getintMember(QStringLiteral("h_id"), ok);
    const QString created = first.gs(QStringLiteral("created_at"), ok);

    // Fresh objects for k-1 (stored) and k-2 (new), keyed by node_id, and a stored one updated.
    CDbtNode again = CDbtNode::make(QStringLiteral("k-1"), 7);
    CDbtNode added = CDbtNode::make(QStringLiteral("k-2"), 8);
    first.amm(QStringLiteral("label"), QStringLiteral("changed"));
    const QList<CHIntent*> records = {&again, &added};

    CDBConnection::setWriteFailures(1, 1, QStringLiteral("CDbtNode"));
    EXPECT_FALSE(CHIntent::saveAll(records, QStringLiteral("CDbtNode"), QStringLiteral("node_id")));
    EXPECT_EQ(CDBConnection::countedWrites(), 1);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("node_id_h_STRING='k-1' AND state_h_LONGLONG=1")), 1);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("node_id_h_STRING='k-2'")), 0);
    EXPECT_EQ(again.getintMember(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(added.getintMember(QStringLiteral("h_id"), ok), -1);

    EXPECT_TRUE(CHIntent::saveAll(records, QStringLiteral("CDbtNode"), QStringLiteral("node_id")));
    EXPECT_TRUE(CHIntent::saveAll({&first}, QStringLiteral("CDbtNode")));
    EXPECT_EQ(CDBConnection::countedWrites(), 3);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("node_id_h_STRING='k-1'")), 1);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"),
                         QStringLiteral("node_id_h_STRING='k-1' AND state_h_LONGLONG=1 AND label_h_STRING='changed'")),
              1);
    EXPECT_EQ(again.getintMember(QStringLiteral("h_id"), ok), firstId);
    EXPECT_EQ(again.gs(QStringLiteral("created_at"), ok), created) << "the stored row keeps when it was made";
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("node_id_h_STRING='k-2' AND state_h_LONGLONG=8")), 1);

    // A list with anything but records is refused before anything is written.
    CHIntent plain(QStringLiteral("Plain"));
    EXPECT_FALSE(CHIntent::saveAll({&added, &plain}, QStringLiteral("CDbtNode")));
    EXPECT_FALSE(CHIntent::saveAll({&added, nullptr}, QStringLiteral("CDbtNode")));
    EXPECT_EQ(CDBConnection::countedWrites(), 3);
}

// Held by a file instead of a count: writes in the range are refused while the file exists and
// go through once it is gone, however many came before; setting the seam again lets go of it.
TEST_F(WriteFailureTest, WritesAreRefusedWhileTheNamedFileExists)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString holder = folder.filePath(QStringLiteral("hold"));
    QFile file(holder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    CScopedEnv variable(CDBConnection::WRITE_FAILURES_VARIABLE, QByteArray("1:1000000:CDbtNode"));
    CScopedEnv whileVariable(CDBConnection::WRITE_FAILURES_WHILE_VARIABLE, QFile::encodeName(holder));
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    ASSERT_TRUE(CDBConnection::setWriteFailuresFromEnvironment());
    EXPECT_TRUE(log.text().contains(QStringLiteral("while %1 exists").arg(holder))) << log.text().toStdString();
    EXPECT_EQ(saveNodes(QStringLiteral("w"), 3), QStringLiteral("---"));
    ASSERT_TRUE(QFile::remove(holder));
    EXPECT_EQ(saveNodes(QStringLiteral("x"), 2), QStringLiteral("++"));
    EXPECT_EQ(CDBConnection::refusedWrites(), 3);

    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    CDBConnection::setWriteFailures(1, 5, QStringLiteral("CDbtNode"));
    EXPECT_EQ(saveNodes(QStringLiteral("y"), 1), QStringLiteral("-"));
    ASSERT_TRUE(QFile::remove(holder));
    EXPECT_EQ(saveNodes(QStringLiteral("z"), 1), QStringLiteral("-")) << "a count set since holds no file";
}

TEST_F(WriteFailureTest, TheVariableNamesFirstCountAndClassOrIsRefused)
{
    struct Case {
        const char* value;
        bool accepted;
        const char* outcome; // of three node saves right after
    };
    const Case cases[] = {
        {"", true, "+++"},          {"2:1", true, "+-+"},         {" 1:2:CDbtNode ", true, "--+"},
        {"1:2:CDbtHost", true, "+++"}, {"3:2147483647", true, "++-"}, {"0:1", false, "+++"},
        {"2", false, "+++"},        {"2:x", false, "+++"},        {"2:1:", false, "+++"},
        {"1:1:a:b", false, "+++"},  {"-1:3", false, "+++"},       {"1:0", false, "+++"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CDBConnection::setWriteFailures(0, 0);
        CScopedEnv variable(CDBConnection::WRITE_FAILURES_VARIABLE, QByteArray(c.value));
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_EQ(CDBConnection::setWriteFailuresFromEnvironment(), c.accepted);
        EXPECT_EQ(saveNodes(QStringLiteral("r%1").arg(++round), 3), QLatin1String(c.outcome));
        if (!c.accepted) {
            EXPECT_TRUE(log.text().contains(QStringLiteral("expected <first>:<count>"))) << log.text().toStdString();
        }
    }
}

// A pass writes many rows of one class through the same prepared statements: each row must get
// its own values, and a row that fails (a key already stored) leaves none of the pass behind
// and spoils nothing for the next pass.
TEST_F(WriteFailureTest, EveryRowOfAPassHoldsItsOwnValuesAndAFailedRowLeavesNoneOfThePass)
{
    CDbtNode taken = CDbtNode::make(QStringLiteral("k-3"), 30, QStringLiteral("stored first"));
    ASSERT_GT(taken.save(-1, QString()), 0);

    std::vector<std::unique_ptr<CDbtNode>> nodes;
    for (int i = 1; i <= 5; ++i) {
        nodes.push_back(std::make_unique<CDbtNode>(
            CDbtNode::make(QStringLiteral("k-%1").arg(i), i, QStringLiteral("label %1").arg(i))));
        nodes.back()->amm(QStringLiteral("enabled"), i % 2 == 0);
    }
    const auto pass = [&](bool withTakenKey) {
        QList<CHIntent*> records;
        for (const auto& node : nodes) {
            bool ok = false;
            if (withTakenKey || node->gs(QStringLiteral("node_id"), ok) != QStringLiteral("k-3"))
                records.append(node.get());
        }
        return records;
    };
    const auto rowMatches = [&](int i, int state, const QString& label) {
        return m_db.count(QStringLiteral("CDbtNode"),
                          QStringLiteral("node_id_h_STRING=?1 AND state_h_LONGLONG=?2 AND label_h_STRING=?3 AND "
                                         "enabled_h_BOOL=?4"),
                          {QStringLiteral("k-%1").arg(i), state, label,
                           i % 2 == 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE")});
    };

    {
        // Without the key look-up the fourth write inserts a second k-3: the whole pass goes.
        ScopedLogCapture log;
        EXPECT_FALSE(CHIntent::saveAll(pass(true), QStringLiteral("CDbtNode")));
        EXPECT_TRUE(log.text().contains(QStringLiteral("UNIQUE constraint failed")));
    }
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode")), 1);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode"), QStringLiteral("state_h_LONGLONG=30")), 1);
    bool ok = false;
    for (const auto& node : nodes)
        EXPECT_EQ(node->getintMember(QStringLiteral("h_id"), ok), -1);

    // The next pass, without the clash, stores each row with its own values.
    ASSERT_TRUE(CHIntent::saveAll(pass(false), QStringLiteral("CDbtNode")));
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode")), 5);
    for (int i : {1, 2, 4, 5})
        EXPECT_EQ(rowMatches(i, i, QStringLiteral("label %1").arg(i)), 1) << i;

    // Written again, each over its own row found by its key, the stored k-3 included.
    for (int i = 1; i <= 5; ++i) {
        nodes.at(size_t(i - 1))->amm(QStringLiteral("state"), 100 + i);
        nodes.at(size_t(i - 1))->amm(QStringLiteral("label"), QStringLiteral("again %1").arg(i));
    }
    ASSERT_TRUE(CHIntent::saveAll(pass(true), QStringLiteral("CDbtNode"), QStringLiteral("node_id")));
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtNode")), 5);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(rowMatches(i, 100 + i, QStringLiteral("again %1").arg(i)), 1) << i;
}
