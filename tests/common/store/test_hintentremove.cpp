// Removing records: one object with everything below it, and every record a search finds.
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"

namespace {

const QString kNode = QStringLiteral("CDbtNode");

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

TEST_F(HIntentRemoveTest, ASearchRemovalRacingACommittingWriterFinishesWithinItsBound)
{
    CDBConnection::setBusyRetryBoundMs(5000);
    for (int i = 0; i < 40; ++i)
        ASSERT_GT(CDbtNode::make(QStringLiteral("target-%1").arg(i), 7).save(-1, QString()), 0);

    // Another program keeps committing to the same table.
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([this, &stop, &commits]() {
        sqlite3* db = nullptr;
        sqlite3_open_v2(QFile::encodeName(m_db.path()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 5000);
        for (int i = 0; !stop.load(); ++i) {
            const QByteArray sql = QStringLiteral("BEGIN IMMEDIATE; INSERT INTO CDbtNode (node_id_h_STRING, state_h_LONGLONG) "
                                                  "VALUES ('writer-%1', 1); COMMIT;")
                                       .arg(i)
                                       .toUtf8();
            if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
                ++commits;
            else
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
    });

    QElapsedTimer timer;
    timer.start();
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        int removed = 0;
        if (!CHIntent::remove(kNode, QStringList{QStringLiteral("node_id")},
                              QStringList{QStringLiteral("target-%1").arg(i)}, &removed)
            || removed != 1)
            ++failures;
    }
    const qint64 elapsed = timer.elapsed();
    stop = true;
    writer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(commits.load(), 0);
    EXPECT_EQ(m_db.count(kNode, QStringLiteral("node_id_h_STRING LIKE 'target-%'")), 0);
    // Generous: only waits that never end could take this long.
    EXPECT_LT(elapsed, 60000);
}

} // namespace
