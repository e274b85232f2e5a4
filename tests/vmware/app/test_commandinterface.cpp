// The command queue in this process: the order in which rows are served, the refusal of a stop
// while the update engine runs, and of an endpoint change while a node is busy.
#include <QSignalSpy>

#include <unistd.h>

#include <gtest/gtest.h>

#include "commandclient.h"
#include "commanddata.h"
#include "commandinterface.h"
#include "common/store/dbtesthelpers.h"
#include "common/logcapture.h"
#include "dyvjyradapter_esxi.h"
#include "nodedata.h"
#include "nodemanager.h"

namespace {

// The process-wide queue on a database of its own; a tick runs the command and stores its answer
// on the calling thread, as it does on the queue's own thread in the service.
class CommandInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_database.ready());
        mp_queue = CCommandInterface::getInstance();
    }

    void TearDown() override { CDYVJYRAdapter_Esxi::pid = -1; }

    static QString statusOf(qlonglong rowId, QString* response = nullptr)
    {
        bool ok = false;
        const HSharedPtr row =
            CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(rowId));
        if (row.isNull())
            return QString();
        if (response)
            *response = row->gs(QStringLiteral("command_response"), ok);
        return row->gs(QStringLiteral("command_status"), ok);
    }

    ScopedLogCapture m_log{ScopedLogCapture::Unwrapped};
    CTestDatabase m_database;
    CCommandInterface* mp_queue = nullptr; // not owned (process-wide singleton)
};

} // namespace

TEST_F(CommandInterfaceTest, OneRowPerTickOldestFirst)
{
    qlonglong first = 0;
    qlonglong second = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(8, {}), first));
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(8, {}), second));

    mp_queue->slotPollDBForCommandsCI();
    QString response;
    EXPECT_EQ(statusOf(first, &response), QLatin1String(CCommandData::STATUS_COMPLETED));
    EXPECT_TRUE(response.contains(QStringLiteral("\"returncode\":0"))) << response.toStdString();
    EXPECT_TRUE(response.contains(QStringLiteral("\"nodereport\"")));
    EXPECT_EQ(statusOf(second), QLatin1String(CCommandData::STATUS_PENDING));

    mp_queue->slotPollDBForCommandsCI();
    EXPECT_EQ(statusOf(second), QLatin1String(CCommandData::STATUS_COMPLETED));
    // Nothing left: a tick finds no row.
    mp_queue->slotPollDBForCommandsCI();
}

TEST_F(CommandInterfaceTest, StopIsRefusedWhileTheUpdateEngineRuns)
{
    CDYVJYRAdapter_Esxi::pid = ::getpid();
    QSignalSpy stopRequests(mp_queue, &CCommandInterface::signalSetStopService);
    QSignalSpy quitRequests(mp_queue, &CCommandInterface::signalQuitEventLoop);
    qlonglong row = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(4, {}), row));

    mp_queue->slotPollDBForCommandsCI();
    QString response;
    EXPECT_EQ(statusOf(row, &response), QLatin1String(CCommandData::STATUS_COMPLETED));
    EXPECT_TRUE(response.contains(QStringLiteral("\"returncode\":13"))) << response.toStdString();
    EXPECT_TRUE(response.contains(QStringLiteral("update engine is running")));
    EXPECT_EQ(stopRequests.count(), 0);
    EXPECT_EQ(quitRequests.count(), 0);

    // A completion that no stop waits for changes nothing.
    mp_queue->slotSetStopServiceCompleted();
    EXPECT_EQ(quitRequests.count(), 0);
}

// The set command asks the node manager whether a deployment runs. A node manager of the test's
// own, put in place of the service's, holds one installing node: the vCenter change is refused
// before any connection is tried, and the service's own node manager is never asked.
TEST_F(CommandInterfaceTest, EndpointChangeIsRefusedWhileTheNodeManagerInPlaceHoldsABusyNode)
{
    CNodeData busy;
    busy.amm(QStringLiteral("node_id"), QStringLiteral("node-1"));
    busy.amm(QStringLiteral("node_state"), static_cast<int>(CNodeData::NODE_DEPLOYING));
    ASSERT_GT(busy.save(-1, QString()), 0);
    CNodeManager nodes;
    ASSERT_EQ(nodes.initialize(), 0);
    ASSERT_EQ(nodes.isCommandAllowed(), 1);
    CNodeManager::setInstanceForTest(&nodes);
    struct Restore {
        ~Restore() { CNodeManager::setInstanceForTest(nullptr); }
    } restore;

    QString user;
    QString password;
    ASSERT_TRUE(CCommandClient::encipher(QStringLiteral("administrator"), user));
    ASSERT_TRUE(CCommandClient::encipher(QStringLiteral("secret"), password));
    qlonglong row = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(
        CCommandClient::buildRequest(2, {{4, QStringLiteral("127.0.0.9")}, {5, user}, {6, password}}), row));

    mp_queue->slotPollDBForCommandsCI();
    QString response;
    EXPECT_EQ(statusOf(row, &response), QLatin1String(CCommandData::STATUS_COMPLETED));
    EXPECT_TRUE(response.contains(QStringLiteral("in staging/staged/installing/activating state")))
        << response.toStdString();
    EXPECT_TRUE(response.contains(QStringLiteral("\"returncode\":1"))) << response.toStdString();
}
