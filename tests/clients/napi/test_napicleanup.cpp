/*
 * Puts CGlobal::cleanUpNapiObject through a null pointer, an idle connection, one that closes
 * after a few polls and one that stays open. The fake connection counts close and status calls and
 * reports its own destruction through a flag the test owns, which tells a deleted object from one
 * that was only let go.
 */
#include <gtest/gtest.h>

#include "common/logcapture.h"
#include "global.h"
#include "napi.h"

namespace {

class NapiCleanUpTest : public ::testing::Test
{
protected:
    ScopedLogCapture m_log;
};

// A connection whose worker reports itself closed after a number of status calls (never
// when negative).
class FakeNapi : public Napi
{
public:
    FakeNapi(int roundsUntilClosed, bool* deleted)
        : Napi(Napi::HTTP, QStringLiteral("127.0.0.1"), 80, QString(), QString()),
          m_rounds(roundsUntilClosed), mp_deleted(deleted)
    {
    }
    // The flag is written during destruction, so the bool passed in must outlive the object.
    ~FakeNapi() override { *mp_deleted = true; }

    NapiError Close() override
    {
        ++m_closeCalls;
        return NAPI_NO_ERROR;
    }

    NapiStatusStruct GetCurrentStatus() override
    {
        ++m_statusCalls;
        NapiStatusStruct status;
        // With m_rounds at 3, the first two calls report an open connection and the third a
        // completed one.
        status.completed = m_rounds >= 0 && m_statusCalls >= m_rounds;
        return status;
    }

    int m_closeCalls = 0;
    int m_statusCalls = 0;

private:
    int m_rounds;
    bool* mp_deleted;
};

} // namespace

TEST_F(NapiCleanUpTest, NapiCleanUpClosesWaitsDeletesAndClearsPointer)
{
    Napi* none = nullptr;
    CGlobal::cleanUpNapiObject(none);
    EXPECT_EQ(none, nullptr);

    // Without a worker the connection counts as closed at once.
    Napi* idle = new Napi(Napi::HTTP, QStringLiteral("127.0.0.1"), 80, QString(), QString());
    CGlobal::cleanUpNapiObject(idle);
    EXPECT_EQ(idle, nullptr);

    bool deleted = false;
    FakeNapi* fake = new FakeNapi(3, &deleted);
    Napi* closing = fake;
    CGlobal::cleanUpNapiObject(closing);
    EXPECT_EQ(closing, nullptr);
    EXPECT_TRUE(deleted);
}

TEST_F(NapiCleanUpTest, NapiCleanUpGivesUpOnConnectionThatNeverCloses)
{
    bool deleted = false;
    FakeNapi* fake = new FakeNapi(-1, &deleted);
    Napi* hanging = fake;
    CGlobal::cleanUpNapiObject(hanging, 100);
    EXPECT_EQ(hanging, nullptr);
    EXPECT_FALSE(deleted) << "a worker may still use it";
    // The object was not deleted, so its counters can still be read here, and the test has to free
    // it itself.
    EXPECT_EQ(fake->m_closeCalls, 1);
    EXPECT_GT(fake->m_statusCalls, 1);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Network connection did not close within 100 ms")));
    delete fake;
}
