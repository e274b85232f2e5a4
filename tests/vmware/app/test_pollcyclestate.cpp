// A poll cycle whose completion never arrives must not stop the later polls for ever.
#include <gtest/gtest.h>

#include "pollcyclestate.h"

TEST(PollCycleStateTest, TicksWhileACycleRunsAreSkippedUntilItCompletes)
{
    CPollCycleState state(1000);
    EXPECT_EQ(state.onTick(0), CPollCycleState::START_CYCLE);
    EXPECT_TRUE(state.inProgress());
    EXPECT_EQ(state.onTick(300), CPollCycleState::SKIP_TICK);
    EXPECT_EQ(state.onTick(999), CPollCycleState::SKIP_TICK);
    state.onCompleted();
    EXPECT_FALSE(state.inProgress());
    EXPECT_EQ(state.onTick(1200), CPollCycleState::START_CYCLE);
}

TEST(PollCycleStateTest, ACycleWithoutCompletionIsGivenUpAtTheBound)
{
    CPollCycleState state(1000);
    ASSERT_EQ(state.onTick(0), CPollCycleState::START_CYCLE);
    EXPECT_EQ(state.onTick(1000), CPollCycleState::RESTART_OVERDUE_CYCLE);
    // The new cycle has a bound of its own, counted from its start.
    EXPECT_EQ(state.onTick(1900), CPollCycleState::SKIP_TICK);
    EXPECT_EQ(state.onTick(2000), CPollCycleState::RESTART_OVERDUE_CYCLE);
    state.onCompleted();
    EXPECT_EQ(state.onTick(2100), CPollCycleState::START_CYCLE);
}
