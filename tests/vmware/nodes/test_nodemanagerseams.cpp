// The node manager with its real partners on loopback: the vCenter interface against the vCenter
// fake (uptimes, reboots), the appliance interface against the appliance fake (processor tokens)
// and the state publisher against a management-processor fake. What one side leaves to the other
// shows only here: which uptime a reboot is measured against, whether a refused reboot reaches
// the processor, whether a recovery pass ends when the publisher answers, and how often the
// appliance is asked for a token.
#include "vmware/nodes/nodeseamtest.h"

#include <QRegularExpression>

// A host counts as rebooted only when its uptime falls below the one this tracking saw before:
// a fresh tracking has seen none, start-up recovery takes the one the tracking stored before the
// restart, and an uptime an earlier run left in the row never counts.
TEST_F(NodeSeamTest, OnlyAnUptimeBelowThisTrackingsOwnActivatesTheNode)
{
    enum Source {
        FreshTracking,      // handed over by a deploy run; first reading 5000, then the reading
        StartUpRecovery,    // the row holds 5000 stored by this tracking; the service restarts
        EarlierRunsUptime,  // the row holds 5000 from an earlier run; a deploy run hands it over
        RestartAfterHandOver, // as before, but the first check read nothing and the service restarts
    };
    struct Case {
        const char* name;
        Source source;
        qint64 reading; // -1: vCenter reports no uptime for the host
        bool activated;
    };
    const Case cases[] = {
        {"fresh, same", FreshTracking, 5000, false},
        {"fresh, higher", FreshTracking, 5100, false},
        {"fresh, lower", FreshTracking, 40, true},
        {"fresh, unknown", FreshTracking, -1, false},
        {"start-up, same", StartUpRecovery, 5000, false},
        {"start-up, higher", StartUpRecovery, 5100, false},
        {"start-up, lower", StartUpRecovery, 40, true},
        {"start-up, unknown", StartUpRecovery, -1, false},
        {"earlier run, same", EarlierRunsUptime, 5000, false},
        {"earlier run, higher", EarlierRunsUptime, 5100, false},
        {"earlier run, lower", EarlierRunsUptime, 40, false},
        {"earlier run, unknown", EarlierRunsUptime, -1, false},
        {"restart after hand-over, same", RestartAfterHandOver, 5000, false},
        {"restart after hand-over, higher", RestartAfterHandOver, 5100, false},
        {"restart after hand-over, lower", RestartAfterHandOver, 40, false},
        {"restart after hand-over, unknown", RestartAfterHandOver, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessor();
        store(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, 5000);
        CNodeManager* nodes = start();
        std::unique_ptr<QSignalSpy> activation;
        const auto handOver = [&] {
            CNodeData given = storedNode();
            nodes->handlePendingRebootNodes({CNodeManager::snapshotOf(given)});
        };
        switch (c.source) {
        case FreshTracking:
            store(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, -1);
            nodes = start();
            setUpTime(5000);
            handOver();
            activation.reset(new QSignalSpy(nodes, &CNodeManager::signalRisUpdateForActivation));
            setUpTime(c.reading);
            nodes->moveRebootPendingToActivated();
            break;
        case StartUpRecovery:
            setUpTime(c.reading);
            activation.reset(new QSignalSpy(nodes, &CNodeManager::signalRisUpdateForActivation));
            nodes->slotRecover();
            break;
        case EarlierRunsUptime:
            setUpTime(c.reading);
            activation.reset(new QSignalSpy(nodes, &CNodeManager::signalRisUpdateForActivation));
            handOver();
            break;
        case RestartAfterHandOver:
            setUpTime(-1);
            handOver();
            nodes = start();
            setUpTime(c.reading);
            activation.reset(new QSignalSpy(nodes, &CNodeManager::signalRisUpdateForActivation));
            nodes->slotRecover();
            break;
        }
        if (!c.activated) {
            EXPECT_EQ(activation->count(), 0);
            EXPECT_EQ(storedNode().m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
            EXPECT_EQ(nodes->pendingRebootIds().size() + nodes->rebootCompletedIds().size(), 1);
            continue;
        }
        ASSERT_EQ(activation->count(), 1);
        EXPECT_TRUE(CEventWait::until(kBoundMs, [&] {
            return requestStatus() == QLatin1String("Activated") && storedNode().m_state == CNodeData::NODE_ACTIVATED;
        })) << requestStatus().toStdString();
        EXPECT_TRUE(nodes->pendingRebootIds().isEmpty());
    }
}

// vCenter refuses the reboot and the appliance has no token for the processor at that moment:
// the node is ActivateFailed, marked, and the next recovery pass writes it on the processor.
TEST_F(NodeSeamTest, ARefusedRebootWithoutATokenIsPublishedByTheNextRecovery)
{
    store(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, -1);
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    m_vcenter.failStep(QStringLiteral("RebootHost_Task"));
    m_appliance.injectFault("GET", QStringLiteral("/rest/server-hardware/%1/remoteConsoleUrl").arg(hardwareId()),
                            CFakeAppliance::errorResponse(500, "INTERNAL_ERROR"));
    QSignalSpy activating(nodes, &CNodeManager::signalRisUpdateForActivating);
    nodes->handlePendingRebootNodes({CNodeManager::snapshotOf(storedNode())});
    EXPECT_EQ(activating.count(), 0) << "nothing could be published";
    CNodeData node = storedNode();
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_EQ(requestStatus(), QLatin1String("Before"));

    // A restarted service finds the mark in the row.
    m_appliance.clearFaults();
    m_vcenter.clearFailures();
    nodes = start();
    nodes->slotRecover();
    EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return requestStatus() == QLatin1String("ActivateFailed"); }))
        << requestStatus().toStdString();
    EXPECT_TRUE(m_vcenter.rebootedHosts().isEmpty());
}

// A recovery step that republishes only ActivateFailed nodes is answered by the publisher with its
// "Activating" completion; the pass goes on from there and ends at once, not at its watchdog.
TEST_F(NodeSeamTest, ARecoveryStepOfActivateFailedNodesEndsThePassWhenThePublisherAnswers)
{
    store(CNodeData::NODE_ACTIVATE_FAILED, -1, CNodeData::RIS_MARKED_FOR_RECOVERY);
    CNodeManager* nodes = start();
    QSignalSpy answered(nodes, &CNodeManager::signalRecoverySucceeded);
    nodes->slotRecover();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return answered.count() > 0; }));
    EXPECT_EQ(answered.count(), 1);
    EXPECT_EQ(requestStatus(), QLatin1String("ActivateFailed"));
    EXPECT_FALSE(m_log.text().contains(QLatin1String("did not answer step"))) << "the pass waited for its watchdog";
    EXPECT_EQ(storedNode().m_state, CNodeData::NODE_ACTIVATE_FAILED);
}

// Every poll stamps the last-operation time; within its age a processor token is used again
// rather than asked of the appliance at every stamp.
TEST_F(NodeSeamTest, StampsWithinATokensAgeAskTheApplianceOnce)
{
    store(CNodeData::NODE_REQUEST_ACCEPTED, -1);
    CNodeManager* nodes = start();
    QSignalSpy completed(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
    for (int stamp = 1; stamp <= 2; ++stamp) {
        nodes->slotSetLastOperationTime();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return completed.count() == stamp; })) << stamp;
    }
    int stampWrites = 0;
    for (const QString& line : m_vyk.requestLines()) {
        if (line.startsWith(QLatin1String("PATCH ")) && line.contains(toolPath()))
            ++stampWrites;
    }
    EXPECT_GE(stampWrites, 2) << m_vyk.requestLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(tokenRequests(), 1) << m_log.text().toStdString();
}

// The job pipeline's steps (staging, installing, the deploy results) each hand the publisher a
// token fetched for that step: only the last-operation stamp uses one again.
TEST_F(NodeSeamTest, EveryJobStepAsksTheApplianceForItsOwnToken)
{
    store(CNodeData::NODE_REQUEST_ACCEPTED, -1);
    CNodeManager* nodes = start();
    const auto snapshot = [&] {
        NodeDataPtr node(new CNodeData());
        EXPECT_EQ(nodes->getNodeData(hostId(), node.data()), 0);
        return NodeDataList{node};
    };
    for (CNodeData::nodeStatus state : {CNodeData::NODE_STAGING, CNodeData::NODE_STAGED}) {
        NodeDataList list = snapshot();
        EXPECT_FALSE(nodes->updateStageResultsWithNodeManager(list, state, true, QString())) << int(state);
        ASSERT_EQ(list.size(), 1);
        EXPECT_FALSE(list.first()->m_vykToken.isEmpty()) << int(state);
    }
    NodeDataList results = snapshot();
    results.first()->m_state = CNodeData::NODE_INSTALL_SUCCESS;
    EXPECT_FALSE(nodes->updateDeployResultsWithNodeManager(results, true));
    ASSERT_EQ(results.size(), 1);
    EXPECT_FALSE(results.first()->m_vykToken.isEmpty());
    // Owed to the processor until the publication's answer is stored.
    EXPECT_EQ(storedNode().m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_EQ(tokenRequests(), 3) << m_log.text().toStdString();
}

// A processor that refuses the token a stamp used again hears it once: the node forgets it, and
// the next hand-over (here a recovery pass) carries a token fetched for it.
TEST_F(NodeSeamTest, ATokenTheProcessorRefusedIsNeverOfferedAgain)
{
    store(CNodeData::NODE_ACTIVATED, -1);
    CNodeManager* nodes = start();
    QSignalSpy stamped(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
    nodes->slotSetLastOperationTime();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() == 1; }));

    // The processor's session ends; the appliance hands out the new one.
    const QByteArray refused = CFakeManagementProcessor::kDefaultToken;
    const QByteArray renewed("token-renewed");
    m_vyk.setSessionToken(renewed);
    CFakeApplianceServer server = m_appliance.servers().first();
    server.consoleSessionKey = QString::fromLatin1(renewed);
    m_appliance.setServers({server});
    m_vyk.clearRequests();

    nodes->slotSetLastOperationTime();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() == 2; }));
    // The stamp's step ended at the refusal: nothing migrated, the node's marks as they were.
    EXPECT_EQ(storedNode().m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(storedNode().m_risSyncState, CNodeData::RIS_IN_SYNC);

    // Its state must be published again, which a recovery pass does.
    NodeDataList marked{NodeDataPtr(new CNodeData(storedNode()))};
    marked.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    nodes->updateNodeDataStates(marked, CNodeData::NODE_ACTIVATED);
    QSignalSpy recovered(nodes, &CNodeManager::signalRecoverySucceeded);
    // At the next poll: the address that refused gets the session once in a poll.
    ASSERT_NO_FATAL_FAILURE(beginPoll(nodes));
    nodes->slotRecover();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return recovered.count() > 0; })) << m_log.text().toStdString();
    nodes->slotSetLastOperationTime();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() == 3; }));

    int withRefused = 0;
    int withRenewed = 0;
    for (const CFakeHttpRequest& request : m_vyk.requests()) {
        const QByteArray token = request.header("X-Auth-Token");
        withRefused += token == refused ? 1 : 0;
        withRenewed += token == renewed ? 1 : 0;
    }
    EXPECT_EQ(withRefused, 1) << m_vyk.requestLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(withRenewed, 0);
    EXPECT_EQ(requestStatus(), QLatin1String("Activated"));
}

// A token a processor refuses is dropped from the node table whichever walk or hand-over saw it
// refused: the next stamp asks the appliance for a new one instead of sending the refused one.
TEST_F(NodeSeamTest, ATokenRefusedInAnyWalkIsNotSentAgainByTheNextStamp)
{
    enum Walk { AutoMode, CleanUp, Staging, DeployResults, StateChange, RecoveryStep };
    const QList<QPair<const char*, Walk>> cases = {
        {"auto mode", AutoMode},           {"clean-up", CleanUp},         {"staging publication", Staging},
        {"deploy publication", DeployResults}, {"state change", StateChange}, {"recovery step", RecoveryStep},
    };
    const QByteArray refused = CFakeManagementProcessor::kDefaultToken;
    const QByteArray renewed("token-renewed");
    const auto handOut = [this](const QByteArray& key) {
        CFakeApplianceServer server = m_appliance.servers().first();
        server.consoleSessionKey = QString::fromLatin1(key);
        m_appliance.setServers({server});
    };
    const auto sentWith = [this](const QByteArray& token) {
        int count = 0;
        for (const CFakeHttpRequest& request : m_vyk.requests())
            count += request.header("X-Auth-Token") == token ? 1 : 0;
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Processor and appliance agree on the session, and a stamp leaves the node holding it.
        m_vyk.setSessionToken(refused);
        handOut(refused);
        resetProcessor();
        store(CNodeData::NODE_ACTIVATED, -1);
        CNodeManager* nodes = start();
        CRisManager* const publisher = m_publisher.get();
        const auto queued = Qt::QueuedConnection;
        QObject::connect(nodes, &CNodeManager::signalSetAutoModeInRis, publisher, &CRisManager::slotSetAutoModeInRis,
                         queued);
        QObject::connect(nodes, &CNodeManager::signalDeregisterProviderInRis, publisher,
                         &CRisManager::slotDeregisterProviderInRis, queued);
        QObject::connect(publisher, &CRisManager::signalDeregisterProviderInRisCompleted, nodes,
                         &CNodeManager::slotDeregisterProviderInRisCompleted, queued);
        QSignalSpy stamped(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
        nodes->slotSetLastOperationTime();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() == 1; }));
        ASSERT_EQ(storedNode().m_vykToken, QString::fromLatin1(refused));

        // The processor's session ends; the appliance hands out the old one a while longer.
        m_vyk.setSessionToken(renewed);
        m_vyk.clearRequests();
        const auto snapshot = [this] { return NodeDataList{CNodeManager::snapshotOf(storedNode())}; };
        QSignalSpy recovered(nodes, &CNodeManager::signalRecoverySucceeded);
        QSignalSpy cleanedUp(nodes, qOverload<NodeDataList>(&CNodeManager::signalDeregisterProviderCompleted));
        switch (c.second) {
        case AutoMode:
            ASSERT_EQ(nodes->setAutoMode(!nodes->getAutoMode()), CNodeManager::MODE_CHANGED);
            break;
        case CleanUp: {
            TessuraRequestPtr vanished(new CTessuraRequest());
            vanished->m_hostId = hostId();
            nodes->slotCleanupNodeDetails({vanished});
            break;
        }
        case Staging: {
            NodeDataList list = snapshot();
            (void)nodes->updateStageResultsWithNodeManager(list, CNodeData::NODE_STAGE_FAILED, true, QString());
            publisher->slotUpdateRISForStageExecute(list, false);
            break;
        }
        case DeployResults: {
            NodeDataList list = snapshot();
            list.first()->m_state = CNodeData::NODE_INSTALL_UP_TO_DATE;
            ASSERT_FALSE(nodes->updateDeployResultsWithNodeManager(list, true));
            publisher->slotUpdateRISForDeployExecute(list, false);
            break;
        }
        case StateChange:
            publisher->slotUpdateRISForStateChange(snapshot(), false);
            break;
        case RecoveryStep: {
            NodeDataList marked = snapshot();
            marked.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            nodes->updateNodeDataStates(marked, CNodeData::NODE_ACTIVATED);
            nodes->slotRecover();
            break;
        }
        }
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] {
            return sentWith(refused) > 0 && (c.second != RecoveryStep || recovered.count() > 0)
                   && (c.second != CleanUp || cleanedUp.count() > 0);
        })) << m_log.text().toStdString();
        if (c.second == CleanUp) {
            // The processor keeps the provider: the clean-up's advice fits a service that goes on,
            // not the deregister command's, which would end it.
            // Compared without white space: the logger breaks long records into lines.
            const QString log = m_log.text().remove(QRegularExpression(QStringLiteral("\\s")));
            EXPECT_TRUE(log.contains(QStringLiteral("removeittherebyhand,orleaveittothenextpolls,whichtryagainwhile"
                                                    "theirhostorprofilestaysremoved")))
                << log.toStdString();
            EXPECT_FALSE(log.contains(QStringLiteral("runderegisteragain"))) << log.toStdString();
        }
        // What the walk queued for the node manager arrives before the next stamp is asked for.
        bool settled = false;
        ASSERT_TRUE(QMetaObject::invokeMethod(nodes, [&settled] { settled = true; }, Qt::QueuedConnection));
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return settled; }));

        handOut(renewed);
        const int asked = tokenRequests();
        m_vyk.clearRequests();
        // The next poll's stamp: within the poll of the refusal the address gets nothing more.
        ASSERT_NO_FATAL_FAILURE(beginPoll(nodes));
        nodes->slotSetLastOperationTime();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() == 2; }));
        EXPECT_EQ(sentWith(refused), 0) << m_vyk.requestLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_GT(sentWith(renewed), 0);
        EXPECT_EQ(tokenRequests(), asked + 1);
    }
}

// vCenter answers each reboot request more slowly than the reboot check's interval. The check
// that comes due while the first one waits runs after it, not inside it: the walk asks for every
// host once, in order, in one session, and no host whose request left is stored as refused.
TEST_F(NodeSeamTest, ACheckDueWhileAWalkWaitsForVcenterRunsAfterIt)
{
    const QList<CFakeVcenterHost> hosts{m_host, resolvableHost(2), resolvableHost(3)};
    m_vcenter.setHosts(hosts);
    (void)poll();
    ASSERT_NO_FATAL_FAILURE(storeWaitingForReboot(hosts));
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    nodes->setRebootCheckIntervalMs(50 * CGlobal::timeScale());
    const int delayMs = 400;
    m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"), delayMs);
    m_vcenter.clearLog();
    QSignalSpy published(m_publisher.get(), &CRisManager::signalActivatingProcessingCompleted);

    NodeDataList handed;
    ASSERT_NO_FATAL_FAILURE(handOut(nodes, hosts, handed));
    // On this thread: the first check runs at once, and the timer's run while it waits.
    nodes->handlePendingRebootNodes(handed);

    EXPECT_EQ(m_vcenter.rebootedHosts(), (QStringList{hosts.at(0).name, hosts.at(1).name, hosts.at(2).name}));
    EXPECT_EQ(count(m_vcenter.operations(), "Login"), 1);
    for (const CFakeVcenterHost& host : hosts) {
        CNodeData node;
        ASSERT_EQ(nodes->getNodeData(host.name, &node), 0);
        EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATING) << host.name.toStdString();
    }
    EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return published.count() > 0; }));
    m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"), 0);
}

// An activation answer belongs to the state its node was handed out in. The node moves on while
// the publisher walks (scheduled anew, a new staging failed or runs): the answer, late for it,
// sets no state back; the processor now shows a state the node left, so the node is published
// again, but only where a pass publishes its new state (a stage failure or a run of its own
// shows itself). Through the reboot check's hand-over and through a recovery pass's step alike.
TEST_F(NodeSeamTest, ALateActivationAnswerSetsNoStateBackOnANodeThatMovedOn)
{
    enum Source { RebootCheck, RecoveryStep };
    struct Case {
        const char* name;
        Source source;
        int movedTo; // 0: the node stays where it was handed out
        int state;   // stored afterwards
        int sync;
    };
    const int none = 0;
    const Case cases[] = {
        {"reboot check, stays", RebootCheck, none, CNodeData::NODE_ACTIVATED, CNodeData::RIS_IN_SYNC},
        {"reboot check, scheduled anew", RebootCheck, CNodeData::NODE_SCHEDULED, CNodeData::NODE_SCHEDULED,
         CNodeData::RIS_MARKED_FOR_RECOVERY},
        {"reboot check, stage failed", RebootCheck, CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_STAGE_FAILED,
         CNodeData::RIS_IN_SYNC},
        {"reboot check, staging", RebootCheck, CNodeData::NODE_STAGING, CNodeData::NODE_STAGING, CNodeData::RIS_IN_SYNC},
        {"recovery, stays", RecoveryStep, none, CNodeData::NODE_ACTIVATED, CNodeData::RIS_IN_SYNC},
        {"recovery, scheduled anew", RecoveryStep, CNodeData::NODE_SCHEDULED, CNodeData::NODE_SCHEDULED,
         CNodeData::RIS_MARKED_FOR_RECOVERY},
        {"recovery, stage failed", RecoveryStep, CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_STAGE_FAILED,
         CNodeData::RIS_IN_SYNC},
        {"recovery, staging", RecoveryStep, CNodeData::NODE_STAGING, CNodeData::NODE_STAGING, CNodeData::RIS_IN_SYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessor();
        CNodeManager* nodes = nullptr;
        std::unique_ptr<QSignalSpy> passes;
        if (c.source == RebootCheck) {
            store(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, -1);
            nodes = start();
            rebootSeen(nodes);
            if (HasFatalFailure())
                return;
        } else {
            store(CNodeData::NODE_ACTIVATED, -1, CNodeData::RIS_MARKED_FOR_RECOVERY);
            nodes = start();
            passes.reset(new QSignalSpy(nodes, &CNodeManager::signalRecoverySucceeded));
            QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
            nodes->slotRecover();
            ASSERT_EQ(activation.count(), 1);
        }
        int answers = 0;
        countActivationAnswers(answers);
        if (c.movedTo != none) {
            // Its new state published and stored while the activation waits for the publisher.
            NodeDataList movedOn{CNodeManager::snapshotOf(storedNode())};
            movedOn.first()->m_risSyncState = CNodeData::RIS_IN_SYNC;
            nodes->updateNodeDataStates(movedOn, static_cast<CNodeData::nodeStatus>(c.movedTo));
        }
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return answers > 0; })) << m_log.text().toStdString();
        EXPECT_EQ(requestStatus(), QLatin1String("Activated"));
        const CNodeData node = storedNode();
        EXPECT_EQ(int(node.m_state), c.state);
        EXPECT_EQ(int(node.m_risSyncState), c.sync);
        if (passes) {
            EXPECT_EQ(passes->count(), 1) << "the pass goes on when its step is answered";
        }
        // The answer count's connection ends with the node manager, before `answers` does.
        m_nodes.reset();
    }
}

// What an activation answer stores is the sync state the publisher's walk left, whatever the
// node was handed over with (here 2, as a recovery pass hands it, or as a run whose deploy
// results were still to be published leaves it): 1 once the processor took the state and the
// appliance's copy of it was made. Such a node leaves the republication, and a host that came
// back reads "Success"; one whose processor refused the state stays marked, reads as its
// deployment left it, and the next pass publishes it again. An ActivateFailed host never reads
// as activated.
TEST_F(NodeSeamTest, AnActivationAnswerStoresTheSyncStateItsWalkLeft)
{
    enum Source { RebootCheck, RecoveryStep };
    struct Case {
        const char* name;
        Source source;
        int handedOut; // the stored node's state when its activation is handed out
        bool refused;  // the processor refuses the status write
        int sync;
        const char* results; // node status / component results afterwards
        int republished;     // activation hand-overs of the next pass
    };
    const char* const success = "Success/Success";
    const char* const deployed = "SuccessRebootRequired/SuccessRebootRequired";
    const Case cases[] = {
        {"recovery, activated, written", RecoveryStep, CNodeData::NODE_ACTIVATED, false, CNodeData::RIS_IN_SYNC, success, 0},
        {"recovery, activated, refused", RecoveryStep, CNodeData::NODE_ACTIVATED, true, CNodeData::RIS_MARKED_FOR_RECOVERY,
         deployed, 1},
        {"recovery, activate failed, written", RecoveryStep, CNodeData::NODE_ACTIVATE_FAILED, false,
         CNodeData::RIS_IN_SYNC, deployed, 0},
        {"reboot check, written", RebootCheck, CNodeData::NODE_ACTIVATED, false, CNodeData::RIS_IN_SYNC, success, 0},
        {"reboot check, refused", RebootCheck, CNodeData::NODE_ACTIVATED, true, CNodeData::RIS_MARKED_FOR_RECOVERY,
         deployed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessor();
        m_vyk.clearScripts();
        if (c.refused)
            m_vyk.scriptStatuses("PATCH", settingsPath(), QList<int>() << 400 << 400 << 400 << 400);
        CNodeManager* nodes = nullptr;
        int answers = 0;
        if (c.source == RebootCheck) {
            store(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, -1, CNodeData::RIS_MARKED_FOR_RECOVERY, true);
            nodes = start();
            countActivationAnswers(answers);
            rebootSeen(nodes);
            if (HasFatalFailure())
                return;
        } else {
            store(static_cast<CNodeData::nodeStatus>(c.handedOut), -1, CNodeData::RIS_MARKED_FOR_RECOVERY, true);
            nodes = start();
            countActivationAnswers(answers);
            nodes->slotRecover();
        }
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return answers > 0; })) << m_log.text().toStdString();
        const CNodeData node = storedNode();
        EXPECT_EQ(int(node.m_state), c.handedOut);
        EXPECT_EQ(int(node.m_risSyncState), c.sync);
        EXPECT_EQ(nodeStatusOf(node), QLatin1String(c.results));

        // The next pass publishes only what was not written.
        m_vyk.clearScripts();
        QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
        QSignalSpy passes(nodes, &CNodeManager::signalRecoverySucceeded);
        nodes->slotRecover();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passes.count() > 0; })) << m_log.text().toStdString();
        EXPECT_EQ(activation.count(), c.republished);
        EXPECT_EQ(int(storedNode().m_risSyncState), int(CNodeData::RIS_IN_SYNC));
        EXPECT_EQ(requestStatus(), c.handedOut == CNodeData::NODE_ACTIVATED ? QLatin1String("Activated")
                                                                             : QLatin1String("ActivateFailed"));
        // The answer count's connection ends with the node manager, before `answers` does.
        m_nodes.reset();
    }
}

// A deployment a restart cut short fails and is published as InstallFailed by the first pass;
// once its processor shows it, the node leaves the republication and its request is reported
// finished, rather than being written again at every poll.
TEST_F(NodeSeamTest, ADeploymentARestartCutShortIsPublishedOnce)
{
    store(CNodeData::NODE_DEPLOYING, -1);
    CNodeManager* nodes = start();
    QObject::connect(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS, m_publisher.get(),
                     QOverload<NodeDataList, bool>::of(&CRisManager::slotUpdateRISForDeployExecute),
                     Qt::QueuedConnection);
    QObject::connect(m_publisher.get(), &CRisManager::signalDeployProcessingRecoveryCompleted, nodes,
                     &CNodeManager::slotRecoverDeploy, Qt::QueuedConnection);
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    QSignalSpy completed(nodes, &CNodeManager::signalTessuraRequestCompleted);
    QSignalSpy passes(nodes, &CNodeManager::signalRecoverySucceeded);
    for (int pass = 1; pass <= 2; ++pass) {
        nodes->slotRecover();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passes.count() == pass; })) << m_log.text().toStdString();
    }
    EXPECT_EQ(deploy.count(), 1);
    EXPECT_EQ(requestStatus(), QLatin1String("InstallFailed"));
    const CNodeData node = storedNode();
    EXPECT_EQ(node.m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(completed.count(), 1);
}

// A recovery pass republishes a stage failure or a deploy result whose publication failed, and the
// reboot check works on while the publisher is busy: it asks vCenter for the host's reboot (the
// node is Activating) or sees it (Activated). The step's answer, which comes after, writes nothing
// onto a node that moved on: the reboot is asked for once, an Activated node stays so, and the
// next pass publishes the state the late walk overwrote. Only a node still as it was handed out
// takes the answer. A stage failure reaches a reboot state only through a new run, whose results
// come while the answer is awaited.
TEST_F(NodeSeamTest, ARecoveryStepsAnswerWritesOnlyOntoANodeStillAsHandedOut)
{
    enum Step { Stage, Deploy };
    struct Case {
        const char* name;
        Step step;
        int movedTo;       // 0: the node stays as it was handed out; else what the reboot check stores
        int state;         // stored at the end
        const char* shown; // RequestStatus on its processor at the end
        int reboots;       // RebootHost requests at vCenter
    };
    const int stays = 0;
    const int asked = CNodeData::NODE_ACTIVATING;
    const int seen = CNodeData::NODE_ACTIVATED;
    const Case cases[] = {
        {"stage, stays", Stage, stays, CNodeData::NODE_STAGE_FAILED, "StageFailed", 0},
        {"stage, reboot asked", Stage, asked, CNodeData::NODE_ACTIVATING, "Activating", 1},
        {"stage, reboot seen", Stage, seen, CNodeData::NODE_ACTIVATED, "Activated", 1},
        {"deploy, stays", Deploy, stays, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, "InstalledPendingReboot", 0},
        {"deploy, reboot asked", Deploy, asked, CNodeData::NODE_ACTIVATING, "Activating", 1},
        {"deploy, reboot seen", Deploy, seen, CNodeData::NODE_ACTIVATED, "Activated", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessor();
        m_vcenter.clearLog();
        // vCenter has no uptime for the host yet: the reboot check waits.
        setUpTime(-1);
        store(CNodeData::NODE_REQUEST_ACCEPTED, -1);
        CNodeManager* nodes = start();
        CRisManager* const publisher = m_publisher.get();
        // "autodeployreboot": the reboot check asks vCenter for the reboots.
        if (!nodes->getAutoMode()) {
            ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
        }
        // The publisher takes the recovery's stage and deploy steps once the test lets it (busy
        // with other walks until then); its answers reach the node manager as wired.
        bool hold = true;
        NodeDataList held;
        const auto take = [&hold, &held, publisher](const NodeDataList& nodeList, bool stage) {
            const auto walk = [publisher, nodeList, stage] {
                if (stage)
                    publisher->slotUpdateRISForStageExecute(nodeList, true);
                else
                    publisher->slotUpdateRISForDeployExecute(nodeList, true);
            };
            if (hold)
                held = nodeList;
            else
                (void)QMetaObject::invokeMethod(publisher, walk, Qt::QueuedConnection);
        };
        QObject::connect(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS, publisher,
                         [&take](NodeDataList nodeList, bool) { take(nodeList, true); });
        QObject::connect(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS, publisher,
                         [&take](NodeDataList nodeList, bool) { take(nodeList, false); });
        const auto queued = Qt::QueuedConnection;
        QObject::connect(publisher, &CRisManager::signalStageFailedRecoveryProcessingCompleted, nodes,
                         &CNodeManager::slotRecoverStage, queued);
        QObject::connect(publisher, &CRisManager::signalDeployProcessingRecoveryCompleted, nodes,
                         &CNodeManager::slotRecoverDeploy, queued);
        QSignalSpy passes(nodes, &CNodeManager::signalRecoverySucceeded);
        nodes->slotRecover();
        ASSERT_EQ(passes.count(), 1) << "the first pass has nothing to do";

        // A run's results as the job executor stores them: the host waits for its reboot and is
        // handed to the reboot check.
        const auto runEndsWaitingForTheReboot = [&] {
            NodeDataList results{CNodeManager::snapshotOf(storedNode())};
            results.first()->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
            results.first()->m_risSyncState = CNodeData::RIS_IN_SYNC;
            EXPECT_FALSE(nodes->updateDeployResultsWithNodeManager(results, true));
            nodes->handlePendingRebootNodes(results);
            return results;
        };
        // Its publication failed: the result is stored again, marked.
        NodeDataList failed;
        if (c.step == Stage) {
            failed = {CNodeManager::snapshotOf(storedNode())};
            EXPECT_FALSE(nodes->updateStageResultsWithNodeManager(failed, CNodeData::NODE_STAGE_FAILED, true, QString()));
            failed.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            nodes->updateNodeDataStates(failed, CNodeData::NODE_STAGE_FAILED);
        } else {
            failed = runEndsWaitingForTheReboot();
            failed.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            EXPECT_FALSE(nodes->updateDeployResultsWithNodeManager(failed, false));
            nodes->updateTessuraCompletedList(failed);
        }
        ASSERT_EQ(int(storedNode().m_risSyncState), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
        int answers = 0;
        countActivationAnswers(answers);

        // The next poll's pass hands the node to the publisher.
        nodes->slotRecover();
        ASSERT_EQ(held.size(), 1);
        ASSERT_EQ(held.first()->m_state, c.step == Stage ? CNodeData::NODE_STAGE_FAILED
                                                         : CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);

        int activations = 0;
        if (c.movedTo != stays) {
            if (c.step == Stage)
                (void)runEndsWaitingForTheReboot();
            setUpTime(5000);
            nodes->moveRebootPendingToActivated();
            ASSERT_EQ(storedNode().m_state, CNodeData::NODE_ACTIVATING);
            ASSERT_EQ(m_vcenter.rebootedHosts().size(), 1);
            ++activations;
            if (c.movedTo == seen) {
                setUpTime(40);
                nodes->moveRebootPendingToActivated();
                ASSERT_EQ(storedNode().m_state, CNodeData::NODE_ACTIVATED);
                ++activations;
            }
        }
        // The publisher walks the step now, after the reboot check's publications.
        hold = false;
        take(held, c.step == Stage);
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passes.count() == 2 && answers >= activations; }))
            << m_log.text().toStdString();

        // The next poll's pass, and the next check.
        nodes->slotRecover();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passes.count() == 3; })) << m_log.text().toStdString();
        nodes->moveRebootPendingToActivated();
        bool settled = false;
        ASSERT_TRUE(QMetaObject::invokeMethod(nodes, [&settled] { settled = true; }, Qt::QueuedConnection));
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return settled; }));

        const CNodeData node = storedNode();
        EXPECT_EQ(int(node.m_state), c.state);
        EXPECT_EQ(int(node.m_risSyncState), int(CNodeData::RIS_IN_SYNC));
        EXPECT_EQ(requestStatus(), QLatin1String(c.shown));
        EXPECT_EQ(m_vcenter.rebootedHosts().size(), c.reboots) << m_vcenter.rebootedHosts().join(' ').toStdString();
        // Its timer and its connections end with it.
        m_nodes.reset();
    }
}

// Auto mode, three hosts handed over for their reboots; what befalls the first host's request is
// the one thing that differs. A host is judged only by a request that left for it: one answered
// after its bound cuts the walk, and the hosts after it, never asked, keep waiting and are asked
// at the next check in a session of their own, once each. A refused login or a host vCenter no
// longer lists is a refusal (ActivateFailed, not watched); a request that left and failed is
// ActivateFailed and watched for the reboot it may have started.
TEST_F(NodeSeamTest, AWalkCutByASlowVcenterJudgesOnlyTheHostsItAsked)
{
    enum Fault { LateFirstAnswer, RefusedLogin, FirstNotListed, FaultAfterTheRequestLeft };
    struct Case {
        const char* name;
        Fault fault;
        bool firstWatched;     // the first host is ActivateFailed either way
        int firstRequests;     // reboot requests that named it
        int othersAfterFirst;  // state of the other two after the first check
        int othersAfterSecond; // and after the next check
        int othersRequests;    // reboot requests that named each of them, in all
        int logins;            // reboot sessions asked for, in all
    };
    const int waiting = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    const int asked = CNodeData::NODE_ACTIVATING;
    const int failed = CNodeData::NODE_ACTIVATE_FAILED;
    const Case cases[] = {
        {"late first answer", LateFirstAnswer, true, 1, waiting, asked, 1, 2},
        {"refused login", RefusedLogin, false, 0, failed, failed, 0, 1},
        {"first host not listed", FirstNotListed, false, 0, asked, asked, 1, 1},
        // A fault ends the connection it came on: the walk goes on after a new login.
        {"fault after the request left", FaultAfterTheRequestLeft, true, 1, asked, asked, 1, 2},
    };
    const QList<CFakeVcenterHost> hosts{resolvableHost(1), resolvableHost(2), resolvableHost(3)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_vcenter.clearFailures();
        m_vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        m_vcenter.setHosts(hosts);
        (void)poll();
        resetProcessor();
        ASSERT_NO_FATAL_FAILURE(storeWaitingForReboot(hosts));
        CNodeManager* nodes = start();
        (void)nodes->setAutoMode(true);
        ASSERT_TRUE(nodes->getAutoMode());
        // The next check is the test's to run.
        nodes->setRebootCheckIntervalMs(24 * 60 * 60 * 1000);
        switch (c.fault) {
        case LateFirstAnswer:
            m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"),
                                     CGlobal::scaledBoundMs(CVcenterInterface::kRebootBoundMs) + 2000, 1);
            break;
        case RefusedLogin:
            m_vcenter.setCredentials(QLatin1String(USER), QStringLiteral("changed-in-vcenter"));
            break;
        case FirstNotListed:
            m_vcenter.setHosts(hosts.mid(1));
            (void)poll();
            break;
        case FaultAfterTheRequestLeft:
            m_vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::SoapFault, 1);
            break;
        }
        m_vcenter.clearLog();
        NodeDataList handed;
        ASSERT_NO_FATAL_FAILURE(handOut(nodes, hosts, handed));
        // On this thread the first check runs at once.
        nodes->handlePendingRebootNodes(handed);

        const auto stored = [nodes](const CFakeVcenterHost& host) {
            CNodeData node;
            EXPECT_EQ(nodes->getNodeData(host.name, &node), 0);
            return node;
        };
        const CNodeData first = stored(hosts.at(0));
        EXPECT_EQ(first.m_state, CNodeData::NODE_ACTIVATE_FAILED);
        EXPECT_EQ(first.m_rebootWatched, c.firstWatched);
        // Watched or not, an ActivateFailed tells one message.
        EXPECT_EQ(first.m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
        EXPECT_EQ(nodes->watchedGivenUpIds().contains(hosts.at(0).name), c.firstWatched);
        for (const CFakeVcenterHost& host : hosts.mid(1)) {
            const CNodeData other = stored(host);
            EXPECT_EQ(int(other.m_state), c.othersAfterFirst) << host.name.toStdString();
            EXPECT_EQ(other.m_messageId, int(other.m_state) == failed ? RC_REBOOT_COMMAND_EXECUTION_FAILED : RC_SUCCESS)
                << host.name.toStdString();
            EXPECT_EQ(storedRowState(host.name), c.othersAfterFirst) << host.name.toStdString();
        }

        nodes->moveRebootPendingToActivated();
        for (const CFakeVcenterHost& host : hosts.mid(1)) {
            EXPECT_EQ(int(stored(host).m_state), c.othersAfterSecond) << host.name.toStdString();
            EXPECT_EQ(m_vcenter.rebootRequests(host.name), c.othersRequests) << host.name.toStdString();
        }
        EXPECT_EQ(m_vcenter.rebootRequests(hosts.at(0).name), c.firstRequests);
        EXPECT_EQ(count(m_vcenter.operations(), "Login"), c.logins);
        m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"), 0);
    }
}

// A node given up while its host may still reboot (its request left and failed) stays watched
// whatever a later stamp leaves on it (a failed provider migration: sync state 5, message 78),
// across a restart too, and a boot that shows later makes it Activated. Only leaving
// ActivateFailed ends the watch: a boot seen, or a new request. It is never asked to reboot again.
// (Stamp and restart: its row holds 78 once a check has stored the node.)
TEST_F(NodeSeamTest, AGivenUpNodeStaysWatchedWhateverAStampLeavesOnIt)
{
    enum Next { Check, Restart, Boot, RestartThenBoot, NewRequestThenBoot };
    struct Case {
        const char* name;
        Next next;
        int state;
        bool watched;
    };
    const Case cases[] = {
        {"a check", Check, CNodeData::NODE_ACTIVATE_FAILED, true},
        {"a restart", Restart, CNodeData::NODE_ACTIVATE_FAILED, true},
        {"a boot", Boot, CNodeData::NODE_ACTIVATED, false},
        {"a restart, then a boot", RestartThenBoot, CNodeData::NODE_ACTIVATED, false},
        {"a new request, then a boot", NewRequestThenBoot, CNodeData::NODE_REQUEST_ACCEPTED, false},
    };
    const char* const oldTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.7.0.0","OperationRequestor":"","ServiceState":"Running",
            "LastOperationTime":"","StagingDirectory":"","LastBootUptime":"Before"})";
    const int aDay = 24 * 60 * 60 * 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_vcenter.clearFailures();
        m_vcenter.clearLog();
        setUpTime(5000);
        resetProcessor();
        store(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, -1);
        CNodeManager* nodes = start();
        (void)nodes->setAutoMode(true);
        nodes->setRebootCheckIntervalMs(aDay);
        int answers = 0;
        countActivationAnswers(answers);
        m_vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::SoapFault, 1);
        nodes->handlePendingRebootNodes({CNodeManager::snapshotOf(storedNode())});
        ASSERT_EQ(storedNode().m_state, CNodeData::NODE_ACTIVATE_FAILED);
        ASSERT_TRUE(storedNode().m_rebootWatched);
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return answers == 1; }));

        // The stamp finds a provider it cannot migrate.
        m_vyk.setDocument(toolPath(), oldTool);
        const QString provider = toolPath().left(toolPath().lastIndexOf(QLatin1Char('/')));
        m_vyk.scriptStatuses("DELETE", provider, QList<int>() << 400 << 400 << 400 << 400);
        QSignalSpy stamped(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
        nodes->slotSetLastOperationTime();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] {
            const CNodeData node = storedNode();
            return stamped.count() == 1 && node.m_messageId == RC_PROVIDER_VERSION_MODE_MISMATCH
                   && node.m_risSyncState == CNodeData::RIS_PROVIDER_REGISTRATION_FAILED;
        })) << m_log.text().toStdString();
        resetProcessor();

        // A check stores what the stamp left (78 and the watch) with the node's reading; the
        // host boots (or not) while the service is down; the restarted service finds 78 stored.
        const auto restart = [&](bool bootWhileDown) {
            nodes->moveRebootPendingToActivated();
            if (bootWhileDown)
                setUpTime(40);
            nodes = start();
            EXPECT_EQ(storedNode().m_messageId, RC_PROVIDER_VERSION_MODE_MISMATCH);
            EXPECT_EQ(storedNode().m_risSyncState, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
            nodes->setRebootCheckIntervalMs(aDay);
            QSignalSpy passed(nodes, &CNodeManager::signalRecoverySucceeded);
            nodes->slotRecover();
            EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return passed.count() > 0; }));
        };
        switch (c.next) {
        case Check:
            nodes->moveRebootPendingToActivated();
            break;
        case Restart:
            restart(false);
            nodes->moveRebootPendingToActivated();
            break;
        case Boot:
            setUpTime(40);
            nodes->moveRebootPendingToActivated();
            break;
        case RestartThenBoot:
            restart(true);
            break;
        case NewRequestThenBoot: {
            TessuraRequestPtr request(new CTessuraRequest());
            request->m_hostId = hostId();
            request->m_hostIp = m_host.ipAddress;
            request->m_vykIp = vykAddress();
            request->m_vcenterIp = firstAddress();
            request->m_serverProfileUuid = QStringLiteral("profile-1");
            request->m_qomId = QStringLiteral("Baseline-2");
            request->m_installType = QStringLiteral("FirmwareOnly");
            request->m_applianceIp = applianceAddress();
            request->m_serverHardwareId = hardwareId();
            request->m_updateStatus = 4;
            nodes->slotNodeManagerUpdateNodeData({request});
            setUpTime(40);
            nodes->moveRebootPendingToActivated();
            break;
        }
        }
        const CNodeData node = storedNode();
        EXPECT_EQ(int(node.m_state), c.state);
        EXPECT_EQ(storedRowState(hostId()), c.state);
        EXPECT_EQ(node.m_rebootWatched, c.watched);
        EXPECT_EQ(nodes->watchedGivenUpIds().contains(hostId()), c.watched);
        EXPECT_EQ(m_vcenter.rebootRequests(hostId()), 1) << "a given-up host is never asked again";
        if (c.state == CNodeData::NODE_ACTIVATED) {
            EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return requestStatus() == QLatin1String("Activated"); }))
                << requestStatus().toStdString();
        }
        // Its connections, the answer count's among them, end with it, before `answers` does: a
        // late answer must not reach this case's counter while the next case serves events.
        m_nodes.reset();
    }
}

// What a publisher's walk leaves on a node (its sync state, its state, its message) is stored
// with the node: the row never lags the node. A recovery pass publishes a host's Activating that
// failed before (the sync step), then a stamp finds a provider it cannot migrate; after each the
// row holds what the node holds, and a restarted service publishes nothing again.
TEST_F(NodeSeamTest, WhatAWalkLeavesOnANodeIsStoredWithIt)
{
    const int aDay = 24 * 60 * 60 * 1000;
    const auto rowOf = [this](const char* member) {
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), hostId());
        return row.isNull() ? -1 : row->gi(QLatin1String(member), ok);
    };
    // Its reboot asked for; the Activating publication failed.
    store(CNodeData::NODE_ACTIVATING, 5000, CNodeData::RIS_MARKED_FOR_RECOVERY);
    CNodeManager* nodes = start();
    nodes->setRebootCheckIntervalMs(aDay);
    {
        QSignalSpy passed(nodes, &CNodeManager::signalRecoverySucceeded);
        nodes->slotRecover();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passed.count() == 1; }));
    }
    EXPECT_EQ(requestStatus(), QLatin1String("Activating"));
    EXPECT_EQ(storedNode().m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(rowOf("node_ris_sync_state"), int(CNodeData::RIS_IN_SYNC)) << "the row lags its node";

    // A stamp that cannot migrate the provider leaves its mark and message: stored at once too.
    const char* const oldTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.7.0.0","OperationRequestor":"","ServiceState":"Running",
            "LastOperationTime":"","StagingDirectory":"","LastBootUptime":"Before"})";
    m_vyk.setDocument(toolPath(), oldTool);
    const QString provider = toolPath().left(toolPath().lastIndexOf(QLatin1Char('/')));
    m_vyk.scriptStatuses("DELETE", provider, QList<int>() << 400 << 400 << 400 << 400);
    {
        QSignalSpy stamped(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
        nodes->slotSetLastOperationTime();
        ASSERT_TRUE(CEventWait::until(kBoundMs, [&] {
            return stamped.count() == 1 && storedNode().m_risSyncState == CNodeData::RIS_PROVIDER_REGISTRATION_FAILED;
        })) << m_log.text().toStdString();
    }
    EXPECT_EQ(rowOf("node_ris_sync_state"), int(CNodeData::RIS_PROVIDER_REGISTRATION_FAILED)) << "the row lags its node";
    EXPECT_EQ(rowOf("node_message_id"), int(RC_PROVIDER_VERSION_MODE_MISMATCH));

    // A restart reads what the node held: nothing to publish again.
    resetProcessor();
    nodes = start();
    nodes->setRebootCheckIntervalMs(aDay);
    QSignalSpy passed(nodes, &CNodeManager::signalRecoverySucceeded);
    nodes->slotRecover();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passed.count() == 1; }));
    EXPECT_EQ(storedNode().m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(storedNode().m_risSyncState, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
    QStringList writes;
    for (const QString& line : m_vyk.requestLines()) {
        if (line.endsWith(settingsPath()) && !line.startsWith(QLatin1String("GET ")))
            writes << line;
    }
    EXPECT_TRUE(writes.isEmpty()) << "published again: " << writes.join(QLatin1Char(' ')).toStdString();
    m_nodes.reset();
}
