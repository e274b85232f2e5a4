// The state publisher object: working lists and lookups by address, the URLs it builds from
// addresses, its messages, and its life on a thread of its own with queued requests.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <type_traits>

#include "eventwait.h"
#include "global.h"
#include "vmware/publisher/rismanagertestutil.h"

class RisManagerObjectTest : public RisManagerTest
{
};

// Two nodes with one address: the walk visits it twice, the later node answers the lookups, the
// earlier one lends its token, and both take state changes.
TEST_F(RisManagerObjectTest, WorkingListsAndLookupsByAddress)
{
    NodeDataPtr early = node(QStringLiteral("10.0.0.7"), QStringLiteral("early"), QStringLiteral("token-early"));
    NodeDataPtr late = node(QStringLiteral("10.0.0.7"), QStringLiteral("late"), QStringLiteral("token-late"));
    late->m_messageId = RC_REBOOT_COMMAND_EXECUTION_FAILED;
    NodeDataPtr empty = node(QString(), QStringLiteral("no-address"), QString());
    m_publisher->initializeRisMGr({early, late, empty}, true, false);

    EXPECT_EQ(m_publisher->vykIPList(), QStringList({QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.7"), QString()}));
    EXPECT_TRUE(m_publisher->recoveryMode());
    EXPECT_EQ(m_publisher->getNodeData(QStringLiteral("10.0.0.7")), late);
    EXPECT_TRUE(m_publisher->getNodeData(QStringLiteral("10.0.0.70")).isNull());
    EXPECT_EQ(m_publisher->getSessionValue(QStringLiteral("10.0.0.7")), QStringLiteral("token-early"));
    // No token is a null text, which the REST client refuses to send.
    EXPECT_TRUE(m_publisher->getSessionValue(QString()).isNull());
    EXPECT_TRUE(m_publisher->getSessionValue(QStringLiteral("10.9.9.9")).isNull());
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Empty Vyk token for Vyk 10.9.9.9")));
    EXPECT_EQ(m_publisher->getMessageIDForIP(QStringLiteral("10.0.0.7")), int(RC_REBOOT_COMMAND_EXECUTION_FAILED));
    EXPECT_EQ(m_publisher->getMessageIDForIP(QStringLiteral("10.9.9.9")), int(RC_SUCCESS));

    m_publisher->updateNodeState(QStringLiteral("10.0.0.7"), CNodeData::NODE_STAGING);
    m_publisher->updateRISSyncStatus(QStringLiteral("10.0.0.7"), CNodeData::RIS_MARKED_FOR_RECOVERY);
    for (const NodeDataPtr& each : {early, late}) {
        EXPECT_EQ(each->m_state, CNodeData::NODE_STAGING);
        EXPECT_EQ(each->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    }
    EXPECT_EQ(empty->m_state, CNodeData::NODE_PENDING);

    // Candidates: those of the first node only, possibly none.
    early->m_vykIpCandidates = QStringList{QStringLiteral("10.0.0.8"), QStringLiteral("10.0.0.9")};
    m_publisher->initializeRisMGr({early, late}, false, true);
    EXPECT_EQ(m_publisher->vykIPList(), early->m_vykIpCandidates);
    m_publisher->initializeRisMGr({late}, false, true);
    EXPECT_TRUE(m_publisher->vykIPList().isEmpty());
    m_publisher->initializeRisMGr({}, false, true);
    EXPECT_TRUE(m_publisher->vykIPList().isEmpty());

    // The constructor that takes nodes builds the lists the same way.
    CRisManager withNodes(NodeDataList{early, empty});
    EXPECT_EQ(withNodes.vykIPList(), QStringList({QStringLiteral("10.0.0.7"), QString()}));
    EXPECT_FALSE(withNodes.recoveryMode());
}

// Only literal IP addresses become the host of a request; IPv6 in brackets.
TEST_F(RisManagerObjectTest, ProcessorUrlsAreBuiltFromIpAddressesOnly)
{
    const QPair<QString, QString> cases[] = {
        {QStringLiteral("10.0.0.5"), QStringLiteral("https://10.0.0.5")},
        {QStringLiteral(" 10.0.0.5 "), QStringLiteral("https://10.0.0.5")},
        {QStringLiteral("fe80::1"), QStringLiteral("https://[fe80::1]")},
        {QStringLiteral("2001:db8::7"), QStringLiteral("https://[2001:db8::7]")},
        {QString(), QString()},
        {QStringLiteral("evil.example"), QString()},
        {QStringLiteral("evil.example/x?"), QString()},
        {QStringLiteral("a@b"), QString()},
        {QStringLiteral("10.0.0.5/rest"), QString()},
        {QStringLiteral("10.0.0.5:8443"), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CRisManager::processorBaseUrl(c.first), c.second) << c.first.toStdString();
}

// The service has no console: every message goes to the log at its level.
TEST_F(RisManagerObjectTest, MessagesGoToTheLog)
{
    m_publisher->printUserMessage(QStringLiteral("Stage   operation\tsuccess"), true, true, CRisManager::MSG_INFO);
    m_publisher->printUserMessage(QStringLiteral("Deploy failed"), false, true, CRisManager::MSG_ERROR);
    m_publisher->printUserMessage(QStringLiteral("Mode differs"), false, false, CRisManager::MSG_WARNING);
    // 7 is a value of the type only because its underlying type is fixed.
    static_assert(std::is_same<std::underlying_type<CRisManager::MsgType>::type, int>::value, "MsgType holds any int");
    m_publisher->printUserMessage(QStringLiteral("Other kind"), false, false, static_cast<CRisManager::MsgType>(7));
    m_publisher->printStatusToFile();
    const QString before = m_log.text();
    EXPECT_TRUE(before.contains(QStringLiteral("Stage operation success")));
    EXPECT_TRUE(before.contains(QStringLiteral("Deploy failed")));
    EXPECT_TRUE(before.contains(QStringLiteral("Mode differs")));
    EXPECT_TRUE(before.contains(QStringLiteral("Other kind")));
    EXPECT_TRUE(before.contains(QStringLiteral("For more details use kyt -status command")));
    EXPECT_FALSE(before.contains(QStringLiteral("or review")));

    ASSERT_TRUE(QDir(m_log.dir()).mkpath(QStringLiteral("logs")));
    QFile results(m_log.dir() + QStringLiteral("/logs/kyt_deploy_results.txt"));
    ASSERT_TRUE(results.open(QIODevice::WriteOnly));
    results.close();
    m_publisher->printStatusToFile();
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("For more details use kyt -status command or review %1")
                                          .arg(QFileInfo(results).absoluteFilePath())));
}

// On its own thread, as in the service: a request arrives queued and is answered by signal, while
// the appliance interface's direct call from another thread takes its turn at the lock.
TEST_F(RisManagerObjectTest, QueuedRequestsOnItsOwnThreadAndADirectCallBeside)
{
    const Paths paths = prepare(m_processor, true);
    // The answer is queued to an object of this thread, as the service queues it: a spy
    // would count it on the publisher's thread while this one reads the count.
    QObject receiver;
    int stamped = 0;
    QObject::connect(
        m_publisher.get(), &CRisManager::signalSetLastOperationTimeInRisCompleted, &receiver,
        [&stamped] { ++stamped; }, Qt::QueuedConnection);
    QThread* thread = m_publisher->moveToOwnThread();
    ASSERT_TRUE(m_publisher->startOwnThread());
    ASSERT_TRUE(QMetaObject::invokeMethod(m_publisher.get(), "slotSetLastOperationTimeInRis", Qt::QueuedConnection,
                                          Q_ARG(NodeDataList, NodeDataList{node(address(2), QStringLiteral("esx"))}),
                                          Q_ARG(bool, true)));
    NodeDataPtr probed = node(QString(), QStringLiteral("probe"));
    probed->m_vykIpCandidates = QStringList{address(2)};
    EXPECT_EQ(m_publisher->checkVykConnectivity(probed), int(RC_OK));
    EXPECT_EQ(probed->m_vykIp, address(2));
    EXPECT_TRUE(CEventWait::until(30000, [&] { return stamped == 1; }));
    EXPECT_EQ(stored(m_processor, paths.tool).value(QStringLiteral("Mode")).toString(),
              QStringLiteral("autodeployreboot"));
    ASSERT_TRUE(m_publisher->stopOwnThread(30000));
    // The service frees a component's thread through its finished(); nothing wires that here.
    delete thread;
}

// Without its REST worker nothing is sent, and every walk still answers.
TEST_F(RisManagerObjectTest, WithoutWorkerNothingIsSentAndWalksStillAnswer)
{
    prepare(m_processor, true);
    CRisManager bare;
    QSignalSpy stopped(&bare, &CRisManager::signalSetServiceStopInRisCompleted);
    bare.slotSetServiceStopInRis({node(address(2), QStringLiteral("esx"))});
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(m_processor.requests().size(), 0);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("RIS Manager has no REST worker")));
}
