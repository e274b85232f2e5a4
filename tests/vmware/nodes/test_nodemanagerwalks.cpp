// The reboot walk of "autodeployreboot" through the real node manager, vCenter interface and
// publisher on the fakes, when vCenter's login or the service's stop gets in its way: what is
// stored for a host nobody asked, or asked without hearing back, and how often vCenter is asked.
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include "servicestop.h"
#include "vmware/nodes/nodeseamtest.h"

namespace {

class NodeWalkTest : public NodeSeamTest
{
protected:
    // Three hosts that vCenter lists, stored waiting for their reboots and handed to the reboot
    // check of a fresh start. Auto mode is off for that first check, which only reads the
    // uptimes: the test runs the walks itself, on the thread it chooses.
    CNodeManager* startTracking()
    {
        m_hosts = {resolvableHost(1), resolvableHost(2), resolvableHost(3)};
        m_vcenter.clearFailures();
        m_vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        m_vcenter.setAnswerDelay(QStringLiteral("Login"), 0);
        m_vcenter.setHosts(m_hosts);
        (void)poll();
        resetProcessor();
        storeWaitingForReboot(m_hosts);
        CNodeManager* nodes = start();
        (void)nodes->setAutoMode(false);
        nodes->setRebootCheckIntervalMs(24 * 60 * 60 * 1000);
        NodeDataList handed;
        handOut(nodes, m_hosts, handed);
        nodes->handlePendingRebootNodes(handed);
        EXPECT_EQ(nodes->pendingRebootIds().size(), m_hosts.size());
        EXPECT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
        m_vcenter.clearLog();
        return nodes;
    }

    // A reboot check on a thread of its own, as the node manager's thread runs it in the service,
    // that the stop ends once `cutWhen` holds: the wait it is in gives up at once.
    void checkCutByTheStop(CNodeManager* nodes, const std::function<bool()>& cutWhen)
    {
        std::unique_ptr<QThread> walker(QThread::create([nodes] { nodes->moveRebootPendingToActivated(); }));
        walker->start();
        ASSERT_TRUE(CEventWait::until(kBoundMs, cutWhen));
        walker->requestInterruption();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return walker->isFinished(); }));
    }

    CNodeData stored(CNodeManager* nodes, int host) const
    {
        CNodeData node;
        EXPECT_EQ(nodes->getNodeData(m_hosts.at(host - 1).name, &node), 0);
        return node;
    }

    int requests(int host) const { return m_vcenter.rebootRequests(m_hosts.at(host - 1).name); }

    QList<CFakeVcenterHost> m_hosts;
};

} // namespace

// A login to vCenter that the stop cuts, or that vCenter answers only after its bound, asked no
// host: none is stored ActivateFailed, each keeps waiting and the next check asks each once, in
// a new session; the late session is logged out by that next walk once its answer has come. A host no login could
// ask for within the bound (an hour in the service) is given up as ActivateFailed, to be rebooted
// by hand, and watched like any other given up. A closed connection is an answer (control): every
// host is ActivateFailed at once, not watched, never asked.
TEST_F(NodeWalkTest, ALoginCutByTheStopOrItsBoundJudgesNoHost)
{
    enum Login { CutByTheStop, AnsweredLate, NeverAnswered, ConnectionClosed };
    struct Case {
        const char* name;
        Login login;
        int afterFirst;  // each host's state after the first walk
        int afterSecond; // and after the next check
        bool watched;    // given up and watched after the next check
        int requests;    // reboot requests that named each host, in all
    };
    const int waiting = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    const int asked = CNodeData::NODE_ACTIVATING;
    const int failed = CNodeData::NODE_ACTIVATE_FAILED;
    const Case cases[] = {
        {"login cut by the stop", CutByTheStop, waiting, asked, false, 1},
        {"login answered after its bound", AnsweredLate, waiting, asked, false, 1},
        {"login unanswered past the hosts' bound", NeverAnswered, waiting, failed, true, 0},
        {"connection closed", ConnectionClosed, failed, failed, false, 0},
    };
    const QString login = QStringLiteral("Login");
    const int lateMs = CGlobal::scaledBoundMs(CVcenterInterface::kLoginBoundMs) + 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeManager* nodes = startTracking();
        const int openBefore = m_vcenter.openSessions();
        switch (c.login) {
        case CutByTheStop:
        case AnsweredLate:
            m_vcenter.setAnswerDelay(login, lateMs, 1);
            break;
        case NeverAnswered:
            m_vcenter.failStep(login, CFakeVcenter::Hang);
            // An hour in the service; the first check that finds it passed gives the hosts up.
            nodes->setRebootUnaskedBoundMs(CGlobal::timeScale() * 1000);
            break;
        case ConnectionClosed:
            m_vcenter.failStep(login, CFakeVcenter::CloseConnection, 1);
            break;
        }

        if (c.login == CutByTheStop)
            ASSERT_NO_FATAL_FAILURE(checkCutByTheStop(nodes, [&] { return m_vcenter.operations().contains(login); }));
        else
            nodes->moveRebootPendingToActivated();
        for (int host = 1; host <= 3; ++host) {
            const CNodeData node = stored(nodes, host);
            EXPECT_EQ(int(node.m_state), c.afterFirst) << host;
            EXPECT_EQ(storedRowState(node.m_nodeId), c.afterFirst) << host;
            EXPECT_FALSE(node.m_rebootWatched) << host;
            EXPECT_EQ(requests(host), 0) << host;
        }
        if (c.login == AnsweredLate) {
            // vCenter opened a session when it read the login, and answers it after all; nothing
            // logs it out before the next walk.
            EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return m_interface->answeredLeftLogins() == 1; }));
            EXPECT_EQ(m_vcenter.openSessions(), openBefore + 1);
        }
        if (c.login == CutByTheStop) {
            // The stop waited for no answer: the session is left to vCenter's expiry.
            EXPECT_EQ(m_vcenter.openSessions(), openBefore + 1);
            m_vcenter.expireSessions();
        }

        nodes->moveRebootPendingToActivated();
        for (int host = 1; host <= 3; ++host) {
            const CNodeData node = stored(nodes, host);
            EXPECT_EQ(int(node.m_state), c.afterSecond) << host;
            EXPECT_EQ(storedRowState(node.m_nodeId), c.afterSecond) << host;
            EXPECT_EQ(node.m_rebootWatched, c.watched) << host;
            EXPECT_EQ(nodes->watchedGivenUpIds().contains(node.m_nodeId), c.watched) << host;
            // Every ActivateFailed tells one message, watched or not.
            EXPECT_EQ(node.m_messageId, c.afterSecond == failed ? RC_REBOOT_COMMAND_EXECUTION_FAILED : RC_SUCCESS) << host;
            EXPECT_EQ(requests(host), c.requests) << host;
        }
        if (c.login == AnsweredLate) {
            EXPECT_EQ(m_vcenter.openSessions(), openBefore) << "the next walk logged the late login's session out";
            EXPECT_EQ(m_interface->answeredLeftLogins(), 0);
        }
        if (c.watched) {
            // Given up, the hosts are published as ActivateFailed.
            EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return requestStatus() == QLatin1String("ActivateFailed"); }))
                << requestStatus().toStdString();
        }
        m_vcenter.clearFailures();
        m_nodes.reset();
    }
}

// A stop on its way begins no reboot walk: the hosts stay waiting for their reboots and are asked
// after the next start. Whether the stop or deregister command is accepted before the check, or
// the stop while the walk waits for vCenter's login, vCenter is asked to reboot no host; a stop
// accepted before the check, or the quit path begun, opens no vCenter session at all.
TEST_F(NodeWalkTest, AStopOnItsWayBeginsNoWalk)
{
    enum Stop { StopCommand, DeregisterCommand, StopDuringTheLogin, QuitPath };
    struct Case {
        const char* name;
        Stop stop;
        int logins; // vCenter logins of the check
    };
    const Case cases[] = {
        {"stop command accepted", StopCommand, 0},
        {"deregister command accepted", DeregisterCommand, 0},
        {"stop command accepted while the login waits", StopDuringTheLogin, 1},
        {"the quit path begun", QuitPath, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeManager* nodes = startTracking();
        QSignalSpy stopAnswered(nodes, &CNodeManager::signalSetServiceStopInRis);
        QTimer duringLogin;
        switch (c.stop) {
        case StopCommand:
            nodes->slotSetStopService();
            EXPECT_EQ(stopAnswered.count(), 1) << "accepted";
            break;
        case DeregisterCommand:
            nodes->slotDeregisterProvider();
            break;
        case StopDuringTheLogin:
            m_vcenter.setAnswerDelay(QStringLiteral("Login"), 400, 1);
            QObject::connect(&duringLogin, &QTimer::timeout, [&] {
                if (stopAnswered.isEmpty() && m_vcenter.operations().contains(QStringLiteral("Login")))
                    nodes->slotSetStopService();
            });
            duringLogin.start(5);
            break;
        case QuitPath:
            nodes->stopIsOnItsWay();
            break;
        }
        nodes->moveRebootPendingToActivated();
        duringLogin.stop();
        if (c.stop == StopDuringTheLogin) {
            EXPECT_EQ(stopAnswered.count(), 1) << "accepted while the walk waited";
        }
        for (int host = 1; host <= 3; ++host) {
            EXPECT_EQ(int(stored(nodes, host).m_state), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED) << host;
            EXPECT_EQ(requests(host), 0) << host;
        }
        EXPECT_EQ(nodes->pendingRebootIds().size(), 3);
        EXPECT_FALSE(m_vcenter.operations().contains(QStringLiteral("RebootHost_Task")));
        EXPECT_EQ(m_vcenter.operations().count(QStringLiteral("Login")), c.logins);

        // A session vCenter opened for a login the stop cut is never logged out by the service:
        // it ends at vCenter's own expiry of idle sessions.
        m_vcenter.expireSessions();
        // The next start, a process of its own whose stop has not begun, asks each host once.
        CServiceStop::resetForTest();
        nodes = start();
        (void)nodes->setAutoMode(true);
        nodes->setRebootCheckIntervalMs(24 * 60 * 60 * 1000);
        NodeDataList handed;
        handOut(nodes, m_hosts, handed);
        nodes->handlePendingRebootNodes(handed);
        for (int host = 1; host <= 3; ++host) {
            EXPECT_EQ(int(stored(nodes, host).m_state), CNodeData::NODE_ACTIVATING) << host;
            EXPECT_EQ(requests(host), 1) << host;
        }
        m_nodes.reset();
    }
}

// The stop cuts the wait for a reboot answer: that request may have reached vCenter, so its host
// stays in the Activating stored before it left, in doubt as after a kill: never asked again,
// watched, and Activated when its boot shows. The hosts after it were not asked and are asked at
// the next check, once each.
TEST_F(NodeWalkTest, ARebootRequestTheStopCutLeavesItsHostActivatingAndNeverAskedAgain)
{
    CNodeManager* nodes = startTracking();
    m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"), kBoundMs, 1);
    ASSERT_NO_FATAL_FAILURE(checkCutByTheStop(nodes, [&] { return requests(1) == 1; }));
    m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"), 0);

    EXPECT_EQ(int(stored(nodes, 1).m_state), CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(storedRowState(m_hosts.at(0).name), CNodeData::NODE_ACTIVATING);
    for (int host = 2; host <= 3; ++host) {
        EXPECT_EQ(int(stored(nodes, host).m_state), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED) << host;
        EXPECT_EQ(requests(host), 0) << host;
    }
    EXPECT_TRUE(nodes->pendingRebootIds().contains(m_hosts.at(0).name)) << "watched for its reboot";

    nodes->moveRebootPendingToActivated();
    for (int host = 1; host <= 3; ++host) {
        EXPECT_EQ(int(stored(nodes, host).m_state), CNodeData::NODE_ACTIVATING) << host;
        EXPECT_EQ(requests(host), 1) << host;
    }

    // Host 1 boots: its node becomes Activated, without another request.
    QList<CFakeVcenterHost> booted = m_hosts;
    booted[0].uptimeSeconds = 5;
    booted[0].bootTime = QDateTime();
    m_vcenter.setHosts(booted);
    (void)poll();
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(int(stored(nodes, 1).m_state), CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(requests(1), 1) << "never asked again";
}

// A host no walk could ask is given up once it has stayed unaskable for the whole bound, counted
// from its first unaskable check; that clock ends when its request leaves. A host asked for since,
// that waits again after a new run of its order, gets the whole bound again from its next
// unaskable check: it keeps waiting there, and only a check after the bound has passed gives it up.
TEST_F(NodeWalkTest, AHostAskedForSinceGetsTheWholeUnaskedBoundAgain)
{
    CNodeManager* nodes = startTracking();
    const int unaskedBoundMs = 200;
    nodes->setRebootUnaskedBoundMs(CGlobal::timeScale() * unaskedBoundMs);
    const QString login = QStringLiteral("Login");
    const int lateMs = CGlobal::scaledBoundMs(CVcenterInterface::kLoginBoundMs) + 2000;
    // A walk whose login the stop cuts: no host is asked, none is judged.
    const auto unaskableCheck = [&] {
        const int loginsBefore = m_vcenter.operations().count(login);
        m_vcenter.setAnswerDelay(login, lateMs, 1);
        ASSERT_NO_FATAL_FAILURE(
            checkCutByTheStop(nodes, [&] { return m_vcenter.operations().count(login) > loginsBefore; }));
        m_vcenter.expireSessions();
    };
    const auto boundPassed = [&] {
        QElapsedTimer since;
        since.start();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return since.elapsed() > unaskedBoundMs + 50; }));
    };

    ASSERT_NO_FATAL_FAILURE(unaskableCheck());
    nodes->moveRebootPendingToActivated();
    for (int host = 1; host <= 3; ++host) {
        EXPECT_EQ(int(stored(nodes, host).m_state), CNodeData::NODE_ACTIVATING) << host;
        EXPECT_EQ(requests(host), 1) << host;
    }
    ASSERT_NO_FATAL_FAILURE(boundPassed());

    // A new run of host 1's order ends waiting for the reboot, handed to the check as the job
    // executor hands it, with no check in between.
    const NodeDataPtr run = CNodeManager::snapshotOf(stored(nodes, 1));
    run->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    run->m_deployEndMs = QDateTime::currentMSecsSinceEpoch();
    NodeDataList results{run};
    ASSERT_FALSE(nodes->updateDeployResultsWithNodeManager(results, false));
    nodes->handlePendingRebootNodes(results);
    ASSERT_EQ(int(stored(nodes, 1).m_state), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);

    // Unaskable again: its clock starts now, so it keeps waiting.
    ASSERT_NO_FATAL_FAILURE(unaskableCheck());
    const CNodeData waiting = stored(nodes, 1);
    ASSERT_EQ(int(waiting.m_state), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED) << "given up at once";
    EXPECT_EQ(storedRowState(waiting.m_nodeId), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_FALSE(waiting.m_rebootWatched);
    EXPECT_EQ(waiting.m_messageId, RC_SUCCESS);

    // Still unaskable once the whole bound has passed: given up, and watched.
    ASSERT_NO_FATAL_FAILURE(boundPassed());
    ASSERT_NO_FATAL_FAILURE(unaskableCheck());
    const CNodeData givenUp = stored(nodes, 1);
    EXPECT_EQ(int(givenUp.m_state), CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_TRUE(givenUp.m_rebootWatched);
    EXPECT_EQ(givenUp.m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_EQ(requests(1), 1) << "never asked in the unaskable checks";
    for (int host = 2; host <= 3; ++host)
        EXPECT_EQ(int(stored(nodes, host).m_state), CNodeData::NODE_ACTIVATING) << host;
}
