// Removing records: one object with everything below it, and every record a search finds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"

namespace {

const QString kNode = QStringLiteral("CDbtNode");

constexpr int kRaceRounds = 10;
// Each step of the handshake below only waits for the other side; its bound is reached only when
// something is broken.
constexpr std::chrono::seconds kHandshakeBound(60);

// The two sides of a removal that meets another program's write: which round's write the writer
// holds, which removal is done, and whether the removal was refused the lock.
struct CWriteLockRace {
    std::mutex mutex;
    std::condition_variable changed;
    int held = -1;
    int done = -1;
    bool refused = false;
    bool stopped = false;

    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        changed.notify_all();
    }

    // SQLite's busy handler: 0 gives SQLITE_BUSY back at once, so the store's own retry waits.
    static int noteRefused(void* context, int)
    {
        auto* race = static_cast<CWriteLockRace*>(context);
        std::lock_guard<std::mutex> lock(race->mutex);
        race->refused = true;
        race->changed.notify_all();
        return 0;
    }
};

class HIntentRemoveTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    // A host with a part and two items, the first holding two parts of its own.
    CDbtHost storedHost(const QString& id)
    {
        CDbtHost host;
        host.amm(QStringLiteral("host_id"), id);
        CDbtPart part = CDbtPart::make(id + QStringLiteral("-main"), 1.0);
        host.amm(QStringLiteral("part"), &part, true);
        host.appendSampleItems(id);
        EXPECT_GT(host.save(-1, QString()), 0);
        return host;
    }

    qlonglong rows(const QString& table) { return m_db.count(table); }

    // Installs SQLite's busy handler on every idle pooled connection; how many there were.
    static int setPooledBusyHandler(int (*handler)(void*, int), void* context)
    {
        CDBConnectionPool* pool = CDBConnectionPool::getInstance();
        QList<QSharedPointer<CDBConnection>> idle;
        while (pool->idleCount() > 0)
            idle.append(pool->popDBConnection());
        for (const QSharedPointer<CDBConnection>& connection : qAsConst(idle)) {
            sqlite3_busy_handler(connection->getDatabaseHandle(), handler, context);
            pool->pushDBConnection(connection, false);
        }
        return idle.size();
    }

    qlonglong allLinkRows()
    {
        return rows(QStringLiteral("CDbtHost_polymorphic")) + rows(QStringLiteral("CDbtItem_polymorphic"))
            + rows(QStringLiteral("CDbtPart_polymorphic"));
    }

    CTestDatabase m_db;
};

TEST_F(HIntentRemoveTest, ARecordGoesWithEverythingBelowIt)
{
    CDbtHost keep = storedHost(QStringLiteral("keep"));
    const qlonglong keptLinks = allLinkRows();
    CDbtHost host = storedHost(QStringLiteral("gone"));
    bool ok = false;
    const HSharedPtr item = host.ghlAt(QStringLiteral("items"), 0, ok);

    EXPECT_TRUE(host.remove());
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 1);
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), 3);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 2);
    EXPECT_EQ(allLinkRows(), keptLinks);
    EXPECT_EQ(idOf(host), -1);
    EXPECT_EQ(idOf(*item), -1);
    EXPECT_EQ(idOf(*item->ghlAt(QStringLiteral("parts"), 1, ok)), -1);
    // Unsaved again: the next save inserts it anew.
    EXPECT_GT(host.save(-1, QString()), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 2);
}

TEST_F(HIntentRemoveTest, StoredChildrenTheObjectNoLongerHoldsGoToo)
{
    CDbtHost host = storedHost(QStringLiteral("h"));
    // Dropped in memory only: its rows and those of its parts are still stored.
    ASSERT_TRUE(host.lremove(QStringLiteral("items"), 0));
    EXPECT_TRUE(host.remove());
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), 0);
    EXPECT_EQ(allLinkRows(), 0);
}

TEST_F(HIntentRemoveTest, AChildRemovedByItselfLeavesNoLinkInItsParent)
{
    CDbtHost host = storedHost(QStringLiteral("h"));
    bool ok = false;
    const HSharedPtr second = host.ghlAt(QStringLiteral("items"), 1, ok);
    EXPECT_TRUE(second->remove());
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 1);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtHost_polymorphic"), QStringLiteral("child_type='CDbtItem'")), 1);

    CDbtHost reloaded;
    reloaded.amm(QStringLiteral("h_id"), idOf(host));
    ASSERT_GT(reloaded.update(false), 0);
    EXPECT_EQ(reloaded.lcount(QStringLiteral("items")), 1);
}

TEST_F(HIntentRemoveTest, UnsavedRecordsAndMissingTables)
{
    CDbtHost host = storedHost(QStringLiteral("h"));
    // An unsaved record removes no row of its own, but the stored children it holds.
    CDbtHost unsaved;
    bool ok = false;
    unsaved.amm(QStringLiteral("part"), host.gh(QStringLiteral("part"), ok), false);
    EXPECT_TRUE(unsaved.remove());
    EXPECT_EQ(rows(QStringLiteral("CDbtHost")), 1);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtPart"), QStringLiteral("serial_h_STRING='h-main'")), 0);

    CHIntent orphan(QStringLiteral("NoSuchTable"));
    orphan.enableActiveRecord();
    ScopedLogCapture log;
    EXPECT_FALSE(orphan.remove());
    EXPECT_TRUE(log.text().contains(QStringLiteral("no such table: NoSuchTable")));
}

TEST_F(HIntentRemoveTest, ExactlyTheRowWhoseKeyHoldsQuotesAndEscapes)
{
    const QString awkward = QStringLiteral("it's \"x\"%20y");
    const QStringList others = {QStringLiteral("it's \"x\" y"), QStringLiteral("it's"), QStringLiteral("\"x\""),
                                QStringLiteral("%20"), QStringLiteral("node_id_h_STRING"), QString()};
    for (const QString& id : others + QStringList{awkward})
        ASSERT_GT(CDbtNode::make(id, 1).save(-1, QString()), 0);

    int removed = -1;
    EXPECT_TRUE(CHIntent::remove(kNode, QStringList{QStringLiteral("node_id")}, QStringList{awkward}, &removed));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(rows(kNode), others.size());
    EXPECT_EQ(m_db.count(kNode, QStringLiteral("node_id_h_STRING=?1"), {awkward}), 0);

    // The same through the single-pair and the list forms.
    EXPECT_TRUE(CHIntent::remove(kNode, QStringLiteral("node_id"), QStringLiteral("it's"), &removed));
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(CHIntent::removeValuesInList(kNode, QStringLiteral("node_id"),
                                             {QStringLiteral("\"x\""), QStringLiteral("absent")}, &removed));
    EXPECT_EQ(removed, 1);
    // An empty value matches the record whose member holds the empty text, and no other.
    EXPECT_TRUE(CHIntent::remove(kNode, QStringLiteral("node_id"), QString(), &removed));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(rows(kNode), others.size() - 3);
}

TEST_F(HIntentRemoveTest, NothingFoundIsNoFailureButBadRequestsAre)
{
    ASSERT_GT(CDbtNode::make(QStringLiteral("a"), 1, QStringLiteral("x")).save(-1, QString()), 0);
    ASSERT_GT(CDbtNode::make(QStringLiteral("b"), 1).save(-1, QString()), 0);
    int removed = -1;
    EXPECT_TRUE(CHIntent::remove(kNode, QStringLiteral("node_id"), QStringLiteral("absent"), &removed));
    EXPECT_EQ(removed, 0);
    // A pair with an empty value narrows the removal instead of being dropped.
    EXPECT_TRUE(CHIntent::remove(kNode, QStringList{QStringLiteral("state"), QStringLiteral("label")},
                                 QStringList{QStringLiteral("1"), QString()}, &removed));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(rows(kNode), 1);

    EXPECT_FALSE(CHIntent::remove(QStringLiteral("NoSuchClass"), QStringLiteral("a"), QStringLiteral("b")));
    EXPECT_FALSE(CHIntent::remove(kNode, QStringList(), QStringList()));
    EXPECT_FALSE(CHIntent::remove(kNode, QStringList{QStringLiteral("state"), QStringLiteral("nosuch")},
                                  QStringList{QStringLiteral("1"), QStringLiteral("x")}));
    EXPECT_FALSE(CHIntent::remove(kNode, QStringLiteral("nosuch"), QStringLiteral("x")));
    EXPECT_FALSE(CHIntent::removeValuesInList(kNode, QStringLiteral("node_id"), QStringList()));
    EXPECT_EQ(rows(kNode), 1);
}

TEST_F(HIntentRemoveTest, RemovingAllRecordsOfAClassClearsTheLinksToThem)
{
    CDbtHost host = storedHost(QStringLiteral("h"));
    int removed = -1;
    EXPECT_TRUE(CHIntent::removeAll(QStringLiteral("CDbtItem"), &removed));
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem")), 0);
    EXPECT_EQ(rows(QStringLiteral("CDbtItem_polymorphic")), 0);
    EXPECT_EQ(m_db.count(QStringLiteral("CDbtHost_polymorphic"), QStringLiteral("child_type='CDbtItem'")), 0);
    // The parts below the items went with them; the host's own part stays.
    EXPECT_EQ(rows(QStringLiteral("CDbtPart")), 1);
    EXPECT_TRUE(CHIntent::removeAll(QStringLiteral("CDbtItem"), &removed));
    EXPECT_EQ(removed, 0);
}

// Another program holds the write lock when each removal starts and commits only once the
// removal has been refused the lock, so every removal meets a commit while it waits. A removal
// that searched before taking the lock would read a snapshot that this commit outdates, and its
// deletions could then never succeed.
TEST_F(HIntentRemoveTest, ASearchRemovalRacingACommittingWriterFinishesWithinItsBound)
{
    CDBConnection::setBusyRetryBoundMs(CDBConnection::BUSY_RETRY_BOUND_MS);
    for (int i = 0; i < kRaceRounds; ++i)
        ASSERT_GT(CDbtNode::make(QStringLiteral("target-%1").arg(i), 7).save(-1, QString()), 0);

    CWriteLockRace race;
    // The removal takes one of the pooled connections; each tells the writer when the write lock
    // was refused to it (and lets the store's own retry do the waiting).
    ASSERT_GT(setPooledBusyHandler(&CWriteLockRace::noteRefused, &race), 0);

    int commitsWhileRefused = 0;
    std::thread writer([this, &race, &commitsWhileRefused]() {
        sqlite3* db = nullptr;
        sqlite3_open_v2(QFile::encodeName(m_db.path()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 5000);
        for (int round = 0; round < kRaceRounds; ++round) {
            const QByteArray insert = QStringLiteral("BEGIN IMMEDIATE; INSERT INTO CDbtNode (node_id_h_STRING, "
                                                     "state_h_LONGLONG) VALUES ('writer-%1', 1);")
                                          .arg(round)
                                          .toUtf8();
            if (sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                race.stop();
                break;
            }
            bool refused = false;
            {
                std::unique_lock<std::mutex> lock(race.mutex);
                race.held = round;
                race.refused = false;
                race.changed.notify_all();
                race.changed.wait_for(lock, kHandshakeBound,
                                      [&] { return race.refused || race.done >= round || race.stopped; });
                refused = race.refused;
            }
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            else if (refused)
                ++commitsWhileRefused;
            std::unique_lock<std::mutex> lock(race.mutex);
            if (!race.changed.wait_for(lock, kHandshakeBound, [&] { return race.done >= round || race.stopped; })
                || race.stopped)
                break;
        }
        sqlite3_close(db);
    });

    int failures = 0;
    for (int round = 0; round < kRaceRounds; ++round) {
        {
            std::unique_lock<std::mutex> lock(race.mutex);
            if (!race.changed.wait_for(lock, kHandshakeBound, [&] { return race.held >= round || race.stopped; })
                || race.stopped) {
                ADD_FAILURE() << "the writer did not take the write lock for round " << round;
                break;
            }
        }
        int removed = 0;
        const bool ok = CHIntent::remove(kNode, QStringList{QStringLiteral("node_id")},
                                         QStringList{QStringLiteral("target-%1").arg(round)}, &removed);
        if (!ok || removed != 1)
            ++failures;
        std::lock_guard<std::mutex> lock(race.mutex);
        race.done = round;
        race.changed.notify_all();
        if (!ok)
            break;
    }
    race.stop();
    writer.join();
    setPooledBusyHandler(nullptr, nullptr);
    EXPECT_EQ(failures, 0);
    // Every removal really met the writer's lock and its commit.
    EXPECT_EQ(commitsWhileRefused, kRaceRounds);
    EXPECT_EQ(m_db.count(kNode, QStringLiteral("node_id_h_STRING LIKE 'target-%'")), 0);
    EXPECT_EQ(m_db.count(kNode, QStringLiteral("node_id_h_STRING LIKE 'writer-%'")), kRaceRounds);
}

} // namespace
