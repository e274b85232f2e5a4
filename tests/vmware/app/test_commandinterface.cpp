// The command queue in this process: the order in which rows are served, the refusal of a stop
// while the update engine runs, and of an endpoint change while a node is busy.
#include <QCoreApplication>
#include <QDeadlineTimer>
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

TEST_F(CommandInterfaceTest, OnePollServesEveryPendingRowOldestFirst)
{
    qlonglong rows[3] = {};
    // An unsupported index between two status requests: its record shows the order of service.
    const int indexes[3] = {8, 5, 8};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(indexes[i], {}), rows[i]));

    mp_queue->slotPollDBForCommandsCI();
    for (int i = 0; i < 3; ++i) {
        QString response;
        EXPECT_EQ(statusOf(rows[i], &response), QLatin1String(CCommandData::STATUS_COMPLETED)) << i;
        EXPECT_EQ(response.contains(QStringLiteral("\"returncode\":0")), indexes[i] == 8) << response.toStdString();
    }
    const QString log = m_log.text();
    const int first = log.indexOf(QStringLiteral("Execute the command with index 8"));
    const int second = log.indexOf(QStringLiteral("Execute the command with index 5"));
    ASSERT_GE(first, 0);
    EXPECT_GT(second, first);
    EXPECT_GT(log.indexOf(QStringLiteral("Execute the command with index 8"), second), second);
    // Nothing left: a poll finds no row and writes nothing.
    const int records = log.size();
    mp_queue->slotPollDBForCommandsCI();
    EXPECT_EQ(m_log.text().size(), records);
}

TEST_F(CommandInterfaceTest, RowsBehindAStopThatWaitsForTheNodeManagerStayPendingUntilItIsAnswered)
{
    CCommandInterface queue;
    QSignalSpy stopAsked(&queue, &CCommandInterface::signalSetStopService);
    qlonglong stop = 0;
    qlonglong status = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(4, {}), stop));
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(8, {}), status));

    queue.slotPollDBForCommandsCI();
    EXPECT_EQ(stopAsked.count(), 1);
    EXPECT_EQ(statusOf(stop), QLatin1String(CCommandData::STATUS_INPROGRESS));
    EXPECT_EQ(statusOf(status), QLatin1String(CCommandData::STATUS_PENDING));
    // A wake-up while the stop waits (the front end wrote another row) leaves both alone.
    queue.slotPollDBForCommandsCI();
    EXPECT_EQ(statusOf(status), QLatin1String(CCommandData::STATUS_PENDING));

    // Refused: the row behind is served without waiting for the next tick.
    queue.slotSetStopServiceFailed(QStringLiteral("refused for the test"));
    EXPECT_EQ(statusOf(stop), QLatin1String(CCommandData::STATUS_COMPLETED));
    const QDeadlineTimer deadline(10000);
    while (statusOf(status) != QLatin1String(CCommandData::STATUS_COMPLETED) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(statusOf(status), QLatin1String(CCommandData::STATUS_COMPLETED));
}

// A service started as the old one ended reads a stop as pending; its front end, having seen its
// own service end, withdraws it before the new service's take is written (the take waiting on
// a database that its start keeps busy). The take lands only on a row still pending: the stop
// keeps its withdrawal and never runs, and the status behind it is served.
TEST_F(CommandInterfaceTest, ARowWithdrawnAfterTheTakeReadItStaysWithdrawnAndIsNotRun)
{
    CCommandInterface queue;
    QSignalSpy stopAsked(&queue, &CCommandInterface::signalSetStopService);
    qlonglong stop = 0;
    qlonglong status = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(4, {}), stop));
    ASSERT_TRUE(CCommandClient::writeCommand(CCommandClient::buildRequest(8, {}), status));
    const QString withdrawal = QStringLiteral("{\"response\":\"Command withdrawn\",\"returncode\":1}");
    int landed = 0;
    queue.setTakeObserverForTest([&](qlonglong rowId) {
        if (rowId != stop)
            return;
        bool withdrawn = false;
        EXPECT_TRUE(CCommandClient::withdrawPending(rowId, withdrawal, withdrawn));
        EXPECT_TRUE(withdrawn);
        ++landed;
    });

    queue.slotPollDBForCommandsCI();
    EXPECT_EQ(landed, 1);
    EXPECT_EQ(stopAsked.count(), 0);
    QString response;
    EXPECT_EQ(statusOf(stop, &response), QLatin1String(CCommandData::STATUS_COMPLETED));
    EXPECT_EQ(response, withdrawal);
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("Execute the command with index 4")));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Command row %1 was no longer pending").arg(stop)));
    EXPECT_EQ(statusOf(status, &response), QLatin1String(CCommandData::STATUS_COMPLETED));
    EXPECT_TRUE(response.contains(QStringLiteral("\"returncode\":0"))) << response.toStdString();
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
