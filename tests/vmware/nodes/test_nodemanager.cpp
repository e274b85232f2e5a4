// Which node states stop a command that would disturb a running deployment.
#include <gtest/gtest.h>

#include "nodedata.h"
#include "nodemanager.h"

TEST(NodeManagerTest, EveryStateShownAsStagingStagedInstallingOrActivatingIsBusy)
{
    for (int state = 0; state <= 33; ++state) {
        SCOPED_TRACE(state);
        const QString text = CNodeData::convertNodeStateToString(static_cast<CNodeData::nodeStatus>(state));
        const bool expected = text == QLatin1String("Staging") || text == QLatin1String("Staged")
                              || text == QLatin1String("Installing") || text == QLatin1String("Activating");
        EXPECT_EQ(CNodeManager::isBusyState(state), expected);
    }
    // The states that show as "Installing" without being one of the deployment's own steps.
    for (int state : {7, 8, 9, 11, 16})
        EXPECT_TRUE(CNodeManager::isBusyState(state)) << state;
    for (int state : {1, 10, 12, 18, 21, 25, 29, 32})
        EXPECT_FALSE(CNodeManager::isBusyState(state)) << state;
}
