// The reply of one REST request between its requester's thread and the worker's thread.
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>

#include "eventwait.h"
#include "restreply.h"

namespace {

constexpr int kAnswerBoundMs = 30000;

CRestOutcome outcomeWithBody(const QByteArray& body)
{
    CRestOutcome outcome;
    outcome.code = RC_OK;
    outcome.connectionCode = CE_SUCCESS;
    outcome.httpStatus = 200;
    outcome.body = body;
    return outcome;
}

} // namespace

// An answer handed over before the requester starts to wait is not missed, and the first answer
// is the one that counts.
TEST(RestReplyTest, FirstAnswerCountsAlsoWhenItCameBeforeTheWait)
{
    const CRestReplyPtr reply = CRestReply::create();
    std::thread worker([reply] {
        EXPECT_TRUE(reply->complete(outcomeWithBody("first")));
        EXPECT_FALSE(reply->complete(outcomeWithBody("second")));
    });
    worker.join();
    CRestOutcome outcome;
    ASSERT_TRUE(reply->await(kAnswerBoundMs, outcome));
    EXPECT_EQ(outcome.body, QByteArray("first"));
    EXPECT_EQ(outcome.httpStatus, 200);
    EXPECT_NE(CRestReply::create()->id(), reply->id());
}

// A requester whose bound passed takes nothing later; the worker learns that its answer is
// dropped.
TEST(RestReplyTest, AnswerAfterTheBoundIsDropped)
{
    const CRestReplyPtr reply = CRestReply::create();
    CRestOutcome outcome;
    EXPECT_FALSE(reply->await(0, outcome));
    EXPECT_FALSE(reply->complete(outcomeWithBody("late")));
    EXPECT_FALSE(reply->await(0, outcome));
    EXPECT_TRUE(outcome.body.isEmpty());
}

// A requester whose thread is being stopped (a slow appliance at the service's stop) gives its
// answer up at once, as at its bound, so its component can end.
TEST(RestReplyTest, ARequesterBeingStoppedGivesItsAnswerUp)
{
    const CRestReplyPtr reply = CRestReply::create();
    std::atomic<bool> waiting{false};
    std::atomic<bool> answered{true};
    QThread* requester = QThread::create([&] {
        CRestOutcome outcome;
        waiting = true;
        answered = reply->await(600000, outcome);
    });
    requester->start();
    ASSERT_TRUE(CEventWait::until(10000, [&waiting] { return waiting.load(); }));
    requester->requestInterruption();
    EXPECT_TRUE(requester->wait(10000));
    EXPECT_FALSE(answered.load());
    EXPECT_FALSE(reply->complete(outcomeWithBody("late")));
    delete requester;
}
