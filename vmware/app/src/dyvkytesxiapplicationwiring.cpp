// The application object's wiring: each component gets a thread of its own and its signals are
// connected to the slots of the others; the queued argument types are registered.
#include "dyvkytesxiapplication.h"

#include <QByteArray>
#include <QThread>

#include "commandinterface.h"
#include "jobmanager.h"
#include "log.h"
#include "metatypes.h"
#include "nodemanager.h"
#include "rismanager.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"

namespace {
const char kApp[] = "CDYVKYTESXiApplication";
const char kCommand[] = "CCommandInterface";
const char kVcenter[] = "CVcenterInterface";
const char kTessura[] = "CTessuraInterface";
const char kNode[] = "CNodeManager";
const char kJob[] = "CJobManager";
const char kRis[] = "CRisManager";

// Connection numbers made by each setup function.
constexpr int kCommandFirst = 1, kCommandLast = 10;
constexpr int kVcenterFirst = 11, kVcenterLast = 11;
constexpr int kTessuraFirst = 12, kTessuraLast = 14;
constexpr int kNodeFirst = 15, kNodeLast = 56;
constexpr int kJobFirst = 57, kJobLast = 58;

// The method signature in the form QObject::connect takes by text (SIGNAL() and SLOT()).
QByteArray signalText(const char* signature)
{
    return QByteArray("2") + signature;
}

QByteArray slotText(const char* signature)
{
    return QByteArray("1") + signature;
}

bool connectChecked(QObject* sender, const char* signal, QObject* receiver, const char* slot, const QString& what)
{
    // A component talks to another one on another thread; an object talking to itself runs the
    // slot inside the emitting call when it emits from its own thread.
    const Qt::ConnectionType type = sender == receiver ? Qt::AutoConnection : Qt::QueuedConnection;
    if (!sender || !receiver || !QObject::connect(sender, signalText(signal).constData(), receiver,
                                                  slotText(slot).constData(), type)) {
        KYT_LOG_ERROR(QStringLiteral("Connection %1 failed: %2 to %3").arg(what, QLatin1String(signal), QLatin1String(slot)));
        return false;
    }
    return true;
}
} // namespace

const QList<CDYVKYTESXiApplication::SConnection>& CDYVKYTESXiApplication::connectionTable()
{
    static const QList<SConnection> table = {
        // setupCommandInterface
        {1, kApp, "signalPollCommandsFromDB()", kCommand, "slotPollDBForCommandsCI()"},
        {2, kCommand, "signalExecuteCommand()", kCommand, "slotExecuteCommand()"},
        {3, kCommand, "signalCommandResponse(HSharedPtr)", kCommand, "slotCommandResponse(HSharedPtr)"},
        {4, kCommand, "signalSetStopService()", kNode, "slotSetStopService()"},
        {5, kNode, "signalSetServiceStopCompleted()", kCommand, "slotSetStopServiceCompleted()"},
        {6, kNode, "signalSetServiceStopFailed(QString)", kCommand, "slotSetStopServiceFailed(QString)"},
        {7, kApp, "signalExitService()", kApp, "slotQuitEventLoop()"},
        {8, kCommand, "signalDeregisterProvider()", kNode, "slotDeregisterProvider()"},
        {9, kNode, "signalDeregisterProviderCompleted()", kCommand, "slotDeregisterProviderCompleted()"},
        {10, kCommand, "signalQuitEventLoop()", kApp, "slotQuitEventLoop()"},
        // setupVcenterInterface
        {11, kApp, "signalCollectHostInfoFromVCenter()", kVcenter, "slotGetHostInformation()"},
        // setupTessuraInterface
        {12, kVcenter, "signalPollPendingTessuraRequests(HostDataList)", kTessura,
         "slotPollPendingTessuraRequests(HostDataList)"},
        {13, kTessura, "signalRemoveHostData(QStringList)", kVcenter, "slotRemoveHostData(QStringList)"},
        {14, kTessura, "signalPollingOperationCompleted()", kApp, "slotPollingOperationCompleted()"},
        // setupNodeManager
        {15, kVcenter, "signalNodeManagerUpdateHostData(HostDataMultiHash)", kNode,
         "slotNodeManagerUpdateHostData(HostDataMultiHash)"},
        {16, kJob, "signalNodeManagerUpdateNodeData(TessuraRequestList)", kNode,
         "slotNodeManagerUpdateNodeData(TessuraRequestList)"},
        {17, kNode, "signalNodeUpdateDone()", kJob, "slotNodeUpdateDone()"},
        {18, kNode, "signalTessuraRequestCompleted(QStringList)", kTessura, "slotTessuraRequestCompleted(QStringList)"},
        {19, kTessura, "signalRecover()", kNode, "slotRecover()"},
        {20, kNode, "signalSetNodeStateToStageFailed()", kNode, "slotSetNodeStateToStageFailed()"},
        {21, kNode, "signalSetNodeStateToDeployFailed()", kNode, "slotSetNodeStateToDeployFailed()"},
        {22, kNode, "signalSetNodeStateToActivated()", kNode, "slotSetNodeStateToActivated()"},
        {23, kNode, "signalHandlePendingRebootNodes()", kNode, "slotHandlePendingRebootNodes()"},
        {24, kNode, "signalRecoverySucceeded()", kTessura, "slotRecoverySucceeded()"},
        {25, kNode, "signalUpdateRISForSyncFailedNodes()", kNode, "slotUpdateRISForSyncFailedNodes()"},
        {26, kNode, "signalFirstMoveRebootPending()", kNode, "moveRebootPendingToActivated()"},
        {27, kNode, "stopTimer()", kNode, "slotNodeManagerKillTimer()"},
        {28, kNode, "startTimer()", kNode, "slotNodeManagerStartTimer()"},
        {29, kNode, "signalRisUpdateForActivating(NodeDataList)", kRis,
         "slotUpdateRISForActivateResultsExecute(NodeDataList)"},
        {30, kRis, "signalActivatingProcessingCompleted(NodeDataList)", kNode,
         "slotReviewActivationStatus(NodeDataList)"},
        {31, kNode, "signalRisUpdateForActivation(NodeDataList)", kRis,
         "slotUpdateRISForActivateResultsExecute(NodeDataList)"},
        {32, kRis, "signalActivateResultsProcessingCompleted(NodeDataList)", kNode,
         "slotUpdateTSActivatedNodes(NodeDataList)"},
        {33, kNode, "signalUpdateRISForSyncCompletedToRIS(NodeDataList)", kRis,
         "slotUpdateRISForSyncFailed(NodeDataList)"},
        {34, kRis, "signalUpdateRISForSyncProcessingCompleted()", kNode, "slotUpdateSyncInRIS()"},
        {35, kNode, "signalRecoveryStageCompletedToRIS(NodeDataList,bool)", kRis,
         "slotUpdateRISForStageExecute(NodeDataList,bool)"},
        {36, kRis, "signalStageFailedRecoveryProcessingCompleted(NodeDataList)", kNode,
         "slotRecoverStage(NodeDataList)"},
        {37, kNode, "signalRecoveryDeployCompletedToRIS(NodeDataList,bool)", kRis,
         "slotUpdateRISForDeployExecute(NodeDataList,bool)"},
        {38, kRis, "signalDeployProcessingRecoveryCompleted(NodeDataList)", kNode,
         "slotRecoverDeploy(NodeDataList)"},
        {39, kTessura, "signalSetLastOperationTime()", kNode, "slotSetLastOperationTime()"},
        {40, kNode, "signalSetLastOperationTimeInRis(NodeDataList,bool)", kRis,
         "slotSetLastOperationTimeInRis(NodeDataList,bool)"},
        {41, kRis, "signalSetLastOperationTimeInRisCompleted()", kNode, "slotSetLastOperationTimeInRisCompleted()"},
        {42, kNode, "signalSetLastOperationTimeCompleted()", kTessura, "slotSetLastOperationTimeCompleted()"},
        {43, kNode, "signalSetAutoModeInRis(NodeDataList,bool)", kRis, "slotSetAutoModeInRis(NodeDataList,bool)"},
        {44, kNode, "signalSetServiceStopInRis(NodeDataList)", kRis, "slotSetServiceStopInRis(NodeDataList)"},
        {45, kRis, "signalSetServiceStopInRisCompleted()", kNode, "slotSetServiceStopInRisCompleted()"},
        {46, kNode, "signalDeregisterProviderInRis(NodeDataList)", kRis,
         "slotDeregisterProviderInRis(NodeDataList)"},
        {47, kRis, "signalDeregisterProviderInRisCompleted(QStringList)", kNode,
         "slotDeregisterProviderInRisCompleted(QStringList)"},
        {48, kTessura, "signalPendingFailedTessuraRequests(TessuraRequestList)", kNode,
         "slotPendingFailedTessuraRequests(TessuraRequestList)"},
        {49, kTessura, "signalRegisterKYTProvider(TessuraRequestList)", kNode,
         "slotRegisterKYTProvider(TessuraRequestList)"},
        {50, kNode, "signalRegisterKYTProviderInRis(NodeDataList)", kRis,
         "slotRegisterKYTProviderInRis(NodeDataList)"},
        {51, kRis, "signalRegisterKYTProviderInRisCompleted(NodeDataList)", kNode,
         "slotRegisterKYTProviderInRisCompleted(NodeDataList)"},
        {52, kNode, "signalProviderRegistrationCompleted(NodeDataList)", kTessura,
         "slotProviderRegistrationCompleted(NodeDataList)"},
        {53, kTessura, "signalRemoveNodeDataExceptThisList(QStringList)", kNode,
         "slotRemoveNodeDataExceptThisList(QStringList)"},
        {54, kNode, "signalRemoveNodesFromJobQueue(QStringList)", kJob, "slotRemoveNodesFromJobQueue(QStringList)"},
        {55, kTessura, "signalCleanupNodeDetails(TessuraRequestList)", kNode,
         "slotCleanupNodeDetails(TessuraRequestList)"},
        {56, kNode, "signalDeregisterProviderCompleted(NodeDataList)", kTessura,
         "slotDeregisterProviderCompleted(NodeDataList)"},
        // setupJobManager
        {57, kTessura, "signalTessuraQueueRead(TessuraRequestList)", kJob,
         "slotTessuraQueueRead(TessuraRequestList)"},
        {58, kJob, "signalDeployCompleted()", kTessura, "slotDeployCompleted()"},
    };
    return table;
}

QObject* CDYVKYTESXiApplication::objectOfClass(const char* className) const
{
    const QByteArray name(className);
    if (name == kApp)
        return const_cast<CDYVKYTESXiApplication*>(this);
    if (name == kCommand)
        return mp_commandInterface;
    if (name == kVcenter)
        return mp_vcenterInterface;
    if (name == kTessura)
        return mp_tessuraInterface;
    if (name == kNode)
        return mp_nodeManager;
    if (name == kJob)
        return mp_jobManager;
    if (name == kRis)
        return mp_risManager;
    return nullptr;
}

bool CDYVKYTESXiApplication::connectRange(int first, int last)
{
    bool connected = true;
    for (const SConnection& connection : connectionTable()) {
        if (connection.number < first || connection.number > last)
            continue;
        const QString what = QStringLiteral("%1 (%2 to %3)")
                                 .arg(connection.number)
                                 .arg(QLatin1String(connection.senderClass), QLatin1String(connection.receiverClass));
        if (!connectChecked(objectOfClass(connection.senderClass), connection.signal,
                            objectOfClass(connection.receiverClass), connection.slot, what))
            connected = false;
    }
    return connected;
}

bool CDYVKYTESXiApplication::connectThreadEnd(QObject* component, const char* finishedSignal, QThread* thread)
{
    const QString what = QStringLiteral("thread end of %1").arg(thread ? thread->objectName() : QString());
    return connectChecked(component, finishedSignal, thread, "quit()", what)
           && connectChecked(component, finishedSignal, component, "deleteLater()", what)
           && connectChecked(thread, "finished()", thread, "deleteLater()", what);
}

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

int CDYVKYTESXiApplication::setupOnOwnThread(CThreadedComponent* component, QPointer<QThread>& thread,
                                             int first, int last, const char* finishedSignal)
{
    thread = component->moveToOwnThread();
    if (!connectRange(first, last) || !connectThreadEnd(component, finishedSignal, thread))
        return 1;
    return component->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupCommandInterface()
{
    return setupOnOwnThread(mp_commandInterface, mp_commandInterfaceThread, kCommandFirst, kCommandLast,
                            "finished()");
}

int CDYVKYTESXiApplication::setupVcenterInterface()
{
    return setupOnOwnThread(mp_vcenterInterface, mp_vcenterInterfaceThread, kVcenterFirst, kVcenterLast,
                            "finished()");
}

int CDYVKYTESXiApplication::setupTessuraInterface()
{
    return setupOnOwnThread(mp_tessuraInterface, mp_tessuraInterfaceThread, kTessuraFirst, kTessuraLast,
                            "finished()");
}

int CDYVKYTESXiApplication::setupNodeManager()
{
    return setupOnOwnThread(mp_nodeManager, mp_nodeManagerThread, kNodeFirst, kNodeLast, "signalFinished()");
}

int CDYVKYTESXiApplication::setupJobManager()
{
    mp_jobManagerThread = mp_jobManager->moveToOwnThread();
    QThread* thread = mp_jobManagerThread;
    const QString what = QStringLiteral("thread end of %1").arg(thread->objectName());
    if (!connectRange(kJobFirst, kJobLast) || !connectChecked(thread, "finished()", thread, "quit()", what)
        || !connectChecked(thread, "finished()", thread, "deleteLater()", what)
        || !connectChecked(thread, "finished()", mp_jobManager, "deleteLater()", what))
        return 1;
    return mp_jobManager->startOwnThread() ? 0 : 1;
}

int CDYVKYTESXiApplication::setupRISManager()
{
    mp_risManagerThread = mp_risManager->moveToOwnThread();
    return mp_risManager->startOwnThread() ? 0 : 1;
}

void CDYVKYTESXiApplication::registerArgTypeWithQt()
{
    // One registration function serves the service and the tests alike.
    registerMetaTypes();
}
