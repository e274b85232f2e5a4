// The application object's wiring: each component gets a thread of its own, and each setup
// function connects its component to the others (and to this object). Every component lives on a
// thread of its own, so every connection between two of them is queued: the slot runs on the
// receiver's thread, never inside the sender's, and what the signal carries is copied: strings,
// hosts as values and records as shared snapshots. An object never signals itself: its next step
// is a direct call on its own thread.
#include "dyvkytesxiapplication.h"

#include <memory>

#include <QThread>

#include "commandinterface.h"
#include "httpapi.h"
#include "jobmanager.h"
#include "log.h"
#include "metatypes.h"
#include "nodemanager.h"
#include "nodemanagerjobaccess.h"
#include "rismanager.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"

namespace {

// The end of a component's thread: when the component announces its end (on its own thread) the
// thread's loop quits, and the component and then the thread are freed. None of the components
// announces its end while the service runs; the quit path stops the threads instead.
template <typename Component, typename FinishedSignal>
bool connectThreadEnd(CComponentWiring& wiring, Component* component, FinishedSignal finished, QThread* thread)
{
    return wiring.connect(component, finished, thread, &QThread::quit, Qt::AutoConnection)
           && wiring.connect(component, finished, component, &QObject::deleteLater, Qt::AutoConnection)
           && wiring.connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::AutoConnection);
}

} // namespace

int CDYVKYTESXiApplication::setupInterfaces()
{
    if (setupCommandInterface() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Setting up Command Interface failed"));
        return 1;
    }
    if (setupVcenterInterface() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Setting up vCenter Interface failed"));
        return 1;
    }
    if (m_managerType == kManagerTypeTessura && setupTessuraInterface() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Setting up Tessura Interface failed"));
        return 1;
    }
    if (setupNodeManager() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Setting up Node Manager failed"));
        return 1;
    }
    if (setupJobManager() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Setting up Job Manager failed"));
        return 1;
    }
    if (setupRISManager() != 0) {
        KYT_LOG_ERROR(QStringLiteral("Setting up RIS Manager failed"));
        return 1;
    }
    return 0;
}

bool CDYVKYTESXiApplication::wireComponentsForTest(CCommandInterface* commandInterface,
                                                   CVcenterInterface* vcenterInterface,
                                                   CTessuraInterface* tessuraInterface, CNodeManager* nodeManager,
                                                   CJobManager* jobManager, CRisManager* risManager)
{
    mp_commandInterface = commandInterface;
    mp_vcenterInterface = vcenterInterface;
    mp_tessuraInterface = tessuraInterface;
    mp_nodeManager = nodeManager;
    mp_jobManager = jobManager;
    mp_risManager = risManager;
    m_managerType = kManagerTypeTessura;
    const int first = m_wiring.count();
    // Each set is made even when an earlier one failed, so the record shows every failure.
    bool made = connectCommandInterface();
    made = connectVcenterInterface() && made;
    made = connectTessuraInterface() && made;
    made = connectNodeManager() && made;
    made = connectJobManager() && made;
    return made && m_wiring.allMade(first);
}

// ---- setup functions: thread, connections, thread end, start ----

int CDYVKYTESXiApplication::setupCommandInterface()
{
    mp_commandInterfaceThread = mp_commandInterface->moveToOwnThread();
    if (!connectCommandInterface()
        || !connectThreadEnd(m_wiring, mp_commandInterface, &CCommandInterface::finished, mp_commandInterfaceThread.data()))
        return 1;
    return mp_commandInterface->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupVcenterInterface()
{
    mp_vcenterInterfaceThread = mp_vcenterInterface->moveToOwnThread();
    if (!connectVcenterInterface()
        || !connectThreadEnd(m_wiring, mp_vcenterInterface, &CVcenterInterface::finished, mp_vcenterInterfaceThread.data()))
        return 1;
    return mp_vcenterInterface->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupTessuraInterface()
{
    mp_tessuraInterfaceThread = mp_tessuraInterface->moveToOwnThread();
    if (!connectTessuraInterface()
        || !connectThreadEnd(m_wiring, mp_tessuraInterface, &CTessuraInterface::finished, mp_tessuraInterfaceThread.data()))
        return 1;
    return mp_tessuraInterface->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupNodeManager()
{
    mp_nodeManagerThread = mp_nodeManager->moveToOwnThread();
    if (!connectNodeManager()
        || !connectThreadEnd(m_wiring, mp_nodeManager, &CNodeManager::signalFinished, mp_nodeManagerThread.data()))
        return 1;
    return mp_nodeManager->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupJobManager()
{
    // The job manager reads the appliances' clocks and the node table directly, from its thread.
    CTessuraInterface* const appliance = mp_tessuraInterface;
    mp_jobManager->setApplianceClock([appliance](const QString& address, bool refresh) {
        return appliance ? appliance->getTessuraDateTime(address, refresh) : QString();
    });
    mp_jobManager->setNodeAccess(std::make_unique<CNodeManagerJobAccess>(mp_nodeManager));
    mp_jobManagerThread = mp_jobManager->moveToOwnThread();
    QThread* thread = mp_jobManagerThread;
    // Its thread's end frees the thread only: the job manager is the process's singleton, which
    // the quit path and the status report may still ask for after the thread has ended.
    if (!connectJobManager() || !m_wiring.connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::AutoConnection))
        return 1;
    return mp_jobManager->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupRISManager()
{
    // The state publisher's connections are made by the node manager's setup.
    mp_risManagerThread = mp_risManager->moveToOwnThread();
    // Its processor requests run on it: only a cut of that thread ends one in whatever phase it
    // waits (the stop's begin, CRisManager::cutTransfersForStop, and the quit path).
    if (mp_risManagerThread)
        mp_risManagerThread->setProperty(HttpApi::CUT_WHEN_THREAD_ENDS_PROPERTY, true);
    return mp_risManager->startOwnThread() ? 0 : 1;
}

// ---- connections, one function per setup ----

bool CDYVKYTESXiApplication::connectCommandInterface()
{
    CCommandInterface* const commands = mp_commandInterface;
    CNodeManager* const nodes = mp_nodeManager;
    const int first = m_wiring.count();

    // The command tick comes from the main thread's timer; the command interface reads and runs
    // the command on its own thread, so the main loop never waits for the database.
    m_wiring.queued(this, &CDYVKYTESXiApplication::signalPollCommandsFromDB, commands,
                    &CCommandInterface::slotPollDBForCommandsCI);

    // Stop and deregister need the nodes: the node manager looks at them on its own thread and
    // answers by signal, back on the command thread, which holds the command's row meanwhile.
    m_wiring.queued(commands, &CCommandInterface::signalSetStopService, nodes, &CNodeManager::slotSetStopService);
    m_wiring.queued(nodes, &CNodeManager::signalSetServiceStopCompleted, commands,
                    &CCommandInterface::slotSetStopServiceCompleted);
    m_wiring.queued(nodes, &CNodeManager::signalSetServiceStopFailed, commands,
                    &CCommandInterface::slotSetStopServiceFailed);
    m_wiring.queued(commands, &CCommandInterface::signalDeregisterProvider, nodes,
                    &CNodeManager::slotDeregisterProvider);
    m_wiring.queued(nodes, QOverload<>::of(&CNodeManager::signalDeregisterProviderCompleted), commands,
                    &CCommandInterface::slotDeregisterProviderCompleted);

    // The quit path runs on the main thread, which owns the timers, the threads and the pid file;
    // the command thread has stored its answer before it asks.
    m_wiring.queued(commands, &CCommandInterface::signalQuitEventLoop, this, &CDYVKYTESXiApplication::slotQuitEventLoop);

    return m_wiring.allMade(first);
}

bool CDYVKYTESXiApplication::connectVcenterInterface()
{
    const int first = m_wiring.count();
    // A poll starts on the main thread; the vCenter interface collects the hosts on its own
    // thread, where waiting for vCenter blocks nobody else.
    m_wiring.queued(this, &CDYVKYTESXiApplication::signalCollectHostInfoFromVCenter, mp_vcenterInterface,
                    &CVcenterInterface::slotGetHostInformation);
    return m_wiring.allMade(first);
}

bool CDYVKYTESXiApplication::connectTessuraInterface()
{
    CVcenterInterface* const vcenter = mp_vcenterInterface;
    CTessuraInterface* const appliance = mp_tessuraInterface;
    const int first = m_wiring.count();

    // The poll moves on from the vCenter interface's thread to the appliance interface's, with the
    // changed hosts as values; hosts the appliances no longer know go back the same way.
    m_wiring.queued(vcenter, &CVcenterInterface::signalPollPendingTessuraRequests, appliance,
                    &CTessuraInterface::slotPollPendingTessuraRequests);
    m_wiring.queued(appliance, &CTessuraInterface::signalRemoveHostData, vcenter, &CVcenterInterface::slotRemoveHostData);

    // The end of a poll is told to the main thread, which keeps the poll cycle's state.
    m_wiring.queued(appliance, &CTessuraInterface::signalPollingOperationCompleted, this,
                    &CDYVKYTESXiApplication::slotPollingOperationCompleted);

    return m_wiring.allMade(first);
}

bool CDYVKYTESXiApplication::connectNodeManager()
{
    CVcenterInterface* const vcenter = mp_vcenterInterface;
    CTessuraInterface* const appliance = mp_tessuraInterface;
    CNodeManager* const nodes = mp_nodeManager;
    CJobManager* const jobs = mp_jobManager;
    CRisManager* const publisher = mp_risManager;
    const int first = m_wiring.count();

    // The node manager's own steps (the recovery chain and the reboot timer) are not connected to
    // its own slots: it calls the next step directly on its thread (see nodemanager.h).

    // vCenter interface -> node manager: the hosts of a poll, as values, for the node table on the
    // node manager's thread.
    m_wiring.queued(vcenter, &CVcenterInterface::signalNodeManagerUpdateHostData, nodes,
                    &CNodeManager::slotNodeManagerUpdateHostData);

    // Job manager <-> node manager: the job manager hands over request snapshots for the node
    // table and learns on its own thread when the nodes are stored; job IDs of removed nodes
    // leave its queue there too.
    m_wiring.queued(jobs, &CJobManager::signalNodeManagerUpdateNodeData, nodes, &CNodeManager::slotNodeManagerUpdateNodeData);
    m_wiring.queued(nodes, &CNodeManager::signalNodeUpdateDone, jobs, &CJobManager::slotNodeUpdateDone);
    m_wiring.queued(nodes, &CNodeManager::signalRemoveNodesFromJobQueue, jobs, &CJobManager::slotRemoveNodesFromJobQueue);

    // Appliance interface <-> node manager: the steps of a poll and of provider registration go
    // back and forth between the two threads, each side working on what it owns: requests as
    // snapshots one way, node snapshots and profile IDs the other.
    m_wiring.queued(nodes, &CNodeManager::signalTessuraRequestCompleted, appliance,
                    &CTessuraInterface::slotTessuraRequestCompleted);
    m_wiring.queued(appliance, &CTessuraInterface::signalRecover, nodes, &CNodeManager::slotRecover);
    m_wiring.queued(nodes, &CNodeManager::signalRecoverySucceeded, appliance, &CTessuraInterface::slotRecoverySucceeded);
    m_wiring.queued(appliance, &CTessuraInterface::signalSetLastOperationTime, nodes, &CNodeManager::slotSetLastOperationTime);
    m_wiring.queued(nodes, &CNodeManager::signalSetLastOperationTimeCompleted, appliance,
                    &CTessuraInterface::slotSetLastOperationTimeCompleted);
    m_wiring.queued(appliance, &CTessuraInterface::signalPendingFailedTessuraRequests, nodes,
                    &CNodeManager::slotPendingFailedTessuraRequests);
    m_wiring.queued(appliance, &CTessuraInterface::signalProcessorsAnswered, nodes, &CNodeManager::slotProcessorsAnswered);
    m_wiring.queued(appliance, &CTessuraInterface::signalProcessorAnswersElsewhere, nodes,
                    &CNodeManager::slotProcessorAnswersElsewhere);
    m_wiring.queued(appliance, &CTessuraInterface::signalStoredAddressesLearnt, nodes,
                    &CNodeManager::slotStoredAddressesLearnt);
    m_wiring.queued(appliance, &CTessuraInterface::signalOwedPublicationsHeldBack, nodes,
                    &CNodeManager::slotOwedPublicationsHeldBack);
    m_wiring.queued(appliance, &CTessuraInterface::signalOrdersAwaitingForceFlag, nodes,
                    &CNodeManager::slotOrdersAwaitingForceFlag);
    m_wiring.queued(appliance, &CTessuraInterface::signalOrdersShownFinished, nodes, &CNodeManager::slotOrdersShownFinished);
    m_wiring.queued(appliance, &CTessuraInterface::signalRegisterKYTProvider, nodes, &CNodeManager::slotRegisterKYTProvider);
    m_wiring.queued(nodes, &CNodeManager::signalProviderRegistrationCompleted, appliance,
                    &CTessuraInterface::slotProviderRegistrationCompleted);
    m_wiring.queued(appliance, &CTessuraInterface::signalRemoveNodeDataExceptThisList, nodes,
                    &CNodeManager::slotRemoveNodeDataExceptThisList);
    m_wiring.queued(appliance, &CTessuraInterface::signalCleanupNodeDetails, nodes, &CNodeManager::slotCleanupNodeDetails);
    m_wiring.queued(nodes, QOverload<NodeDataList>::of(&CNodeManager::signalDeregisterProviderCompleted), appliance,
                    &CTessuraInterface::slotDeregisterProviderCompleted);

    // Node manager <-> state publisher: node snapshots go to the publisher's thread, which talks
    // to one management processor after another; its answers come back to the node manager's
    // thread, the only one that changes the node table.
    m_wiring.queued(nodes, &CNodeManager::signalRisUpdateForActivating, publisher,
                    &CRisManager::slotUpdateRISForActivateResultsExecute);
    m_wiring.queued(publisher, &CRisManager::signalActivatingProcessingCompleted, nodes,
                    &CNodeManager::slotReviewActivationStatus);
    m_wiring.queued(nodes, &CNodeManager::signalRisUpdateForActivation, publisher,
                    &CRisManager::slotUpdateRISForActivateResultsExecute);
    m_wiring.queued(publisher, &CRisManager::signalActivateResultsProcessingCompleted, nodes,
                    &CNodeManager::slotUpdateTSActivatedNodes);
    m_wiring.queued(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS, publisher,
                    &CRisManager::slotUpdateRISForSyncFailed);
    m_wiring.queued(publisher, &CRisManager::signalUpdateRISForSyncProcessingCompleted, nodes,
                    &CNodeManager::slotUpdateSyncInRIS);
    m_wiring.queued(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS, publisher,
                    QOverload<NodeDataList, bool>::of(&CRisManager::slotUpdateRISForStageExecute));
    m_wiring.queued(publisher, &CRisManager::signalStageFailedRecoveryProcessingCompleted, nodes,
                    &CNodeManager::slotRecoverStage);
    m_wiring.queued(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS, publisher,
                    QOverload<NodeDataList, bool>::of(&CRisManager::slotUpdateRISForDeployExecute));
    m_wiring.queued(publisher, &CRisManager::signalDeployProcessingRecoveryCompleted, nodes,
                    &CNodeManager::slotRecoverDeploy);
    m_wiring.queued(nodes, &CNodeManager::signalSetLastOperationTimeInRis, publisher,
                    &CRisManager::slotSetLastOperationTimeInRis);
    m_wiring.queued(publisher, &CRisManager::signalSetLastOperationTimeInRisCompleted, nodes,
                    &CNodeManager::slotSetLastOperationTimeInRisCompleted);
    m_wiring.queued(nodes, &CNodeManager::signalSetAutoModeInRis, publisher, &CRisManager::slotSetAutoModeInRis);
    m_wiring.queued(nodes, &CNodeManager::signalSetServiceStopInRis, publisher, &CRisManager::slotSetServiceStopInRis);
    m_wiring.queued(publisher, &CRisManager::signalSetServiceStopInRisCompleted, nodes,
                    &CNodeManager::slotSetServiceStopInRisCompleted);
    m_wiring.queued(nodes, &CNodeManager::signalDeregisterProviderInRis, publisher,
                    &CRisManager::slotDeregisterProviderInRis);
    m_wiring.queued(publisher, &CRisManager::signalDeregisterProviderInRisCompleted, nodes,
                    &CNodeManager::slotDeregisterProviderInRisCompleted);
    m_wiring.queued(nodes, &CNodeManager::signalRegisterKYTProviderInRis, publisher,
                    &CRisManager::slotRegisterKYTProviderInRis);
    m_wiring.queued(publisher, &CRisManager::signalRegisterKYTProviderInRisCompleted, nodes,
                    &CNodeManager::slotRegisterKYTProviderInRisCompleted);
    // Sent before the completion of the walk that set them, so the marks are stored first.
    m_wiring.queued(publisher, &CRisManager::signalRisMarksChanged, nodes, &CNodeManager::slotStoreRisMarks);
    // The poll's start reaches the publisher's thread before any step the poll's recovery sends
    // there: a session refused at an address in the poll goes there no more in it.
    m_wiring.queued(appliance, &CTessuraInterface::signalOwedPublicationsHeldBack, publisher,
                    &CRisManager::slotPollBegun);

    return m_wiring.allMade(first);
}

bool CDYVKYTESXiApplication::connectJobManager()
{
    CTessuraInterface* const appliance = mp_tessuraInterface;
    CJobManager* const jobs = mp_jobManager;
    CRisManager* const publisher = mp_risManager;
    const int first = m_wiring.count();

    // Schedule states go to the publisher's thread as node copies, one publication at a time;
    // its answer comes back to the job manager's thread, which stores the states and goes on.
    m_wiring.queued(jobs, &CJobManager::signalUpdateRISForStateChange, publisher, &CRisManager::slotUpdateRISForStateChange);
    m_wiring.queued(publisher, &CRisManager::signalStateChangeCompleted, jobs, &CJobManager::slotStateChangeCompleted);

    // The appliance interface hands the poll's requests, as snapshots, to the job manager's
    // thread; the end of a deployment goes back to the appliance interface's thread, which
    // changes its registration pace then. The orders still shown are made before the requests
    // and on the same two threads, so the intake they are meant for always has them.
    m_wiring.queued(appliance, &CTessuraInterface::signalTessuraOrdersShown, jobs, &CJobManager::slotTessuraOrdersShown);
    m_wiring.queued(appliance, &CTessuraInterface::signalTessuraQueueRead, jobs, &CJobManager::slotTessuraQueueRead);
    m_wiring.queued(jobs, &CJobManager::signalDeployCompleted, appliance, &CTessuraInterface::slotDeployCompleted);

    return m_wiring.allMade(first);
}

void CDYVKYTESXiApplication::registerArgTypeWithQt()
{
    // One registration function serves the service and the tests alike.
    registerMetaTypes();
}
