// The application object's start-up: pre-loop checks, the start-up sequence, creation of the
// components and the copy of the configured appliance into the appliance table.
#include "dyvkytesxiapplication.h"

#include "commandinterface.h"
#include "dbconnection.h"
#include "enginerunrecovery.h"
#include "global.h"
#include "hintent.h"
#include "jobexecutor.h"
#include "jobmanager.h"
#include "log.h"
#include "napi.h"
#include "nodemanager.h"
#include "rismanager.h"
#include "tessuraappliancedata.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"

namespace {

// "1": a state write's record is kept with its node in memory only (the store's benchmark).
const char kNoStateWriteStoreVariable[] = "KYTESXI_TEST_NO_STATE_WRITE_STORE";

// Why the components could not be set up, said so that the operator can act on it: stored
// credentials that do not decipher under the key in use mean a KYTESXI_KEY_FILE changed after
// they were stored, and no command can reach a service that does not start.
QString interfacesFailure(const CTessuraInterface* appliance)
{
    const QString failed = QStringLiteral("Initializing Interfaces failed");
    const QStringList undecipherable = appliance ? appliance->undecipherableAppliances() : QStringList();
    if (undecipherable.isEmpty())
        return failed;
    const QString keyFile = qEnvironmentVariable("KYTESXI_KEY_FILE");
    const QString key = keyFile.isEmpty() ? QStringLiteral("the built-in key (KYTESXI_KEY_FILE is unset)")
                                          : QStringLiteral("the key in KYTESXI_KEY_FILE %1").arg(keyFile);
    return QStringLiteral("%1: Cannot decipher the stored credentials of management host %2 with %3; they were "
                          "stored under another key. Start the service with the KYTESXI_KEY_FILE they were stored "
                          "with, or clear the stored credentials (README, \"Installing\": \"Stored credentials that "
                          "no longer decipher\"), start it and set both endpoints again")
        .arg(failed, undecipherable.join(QStringLiteral(", ")), key);
}

} // namespace

CDYVKYTESXiApplication::CDYVKYTESXiApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv),
      m_argc(argc),
      m_argv(argv),
      m_pollCycle(CGlobal::scaledMs(kPollCycleBoundMs))
{
    m_clock.start();
}

// The process ends through the quit path; the components are never deleted.
CDYVKYTESXiApplication::~CDYVKYTESXiApplication() = default;

int CDYVKYTESXiApplication::initializeApp()
{
    if (!CGlobal::closeStandardFds()) {
        KYT_LOG_ERROR(QStringLiteral("KYT ESXi Service startup failed while closing the standard channels"));
        return 1;
    }
    // The update engine's key passes through this folder: it is the service's own from the start.
    QString failure;
    if (!CGlobal::makePrivateFolder(CGlobal::getPipeDeviceFolder(), failure)) {
        const QString message = QStringLiteral("KYT ESXi Service startup failed: %1").arg(failure);
        KYT_LOG_ERROR(message);
        CGlobal::printOnConsole(QStringLiteral("ERROR :: ") + message, true);
        return 1;
    }
    if (!CGlobal::writeLinuxServicePidToFile()) {
        KYT_LOG_ERROR(QStringLiteral("KYT ESXi Service startup Failed while creating the PID file"));
        return 1;
    }
    return 0;
}

void CDYVKYTESXiApplication::getArgumentsOnLinux(QStringList& arguments) const
{
    arguments.clear();
    for (int i = 0; i < m_argc; ++i)
        arguments.append(QString::fromLocal8Bit(m_argv[i]));
}

void CDYVKYTESXiApplication::failStartUp(const QString& record)
{
    KYT_LOG_ERROR(record);
    // An idle process would look like a running service whose commands are never answered;
    // ending lets the service manager start it again.
    const QString ending = QStringLiteral("KYT ESXi Service start-up failed; the service ends");
    KYT_LOG_ERROR(ending);
    CGlobal::printOnConsole(QStringLiteral("ERROR :: %1: %2").arg(ending, record), true);
    m_exitStatus = kExitStartFailed;
    slotQuitEventLoop();
}

void CDYVKYTESXiApplication::slot_startUpSequence()
{
    const bool databaseFailed = CGlobal::setDatabase();

    QStringList arguments;
    getArgumentsOnLinux(arguments);
    KYT_LOG_INFO(QStringLiteral("Commands are %1 ").arg(arguments.join(QStringLiteral(", "))));
    for (const QString& argument : qAsConst(arguments)) {
        if (argument.compare(QLatin1String("-createschema"), Qt::CaseInsensitive) == 0) {
            // Tables that could not be made are a failed run, not a finished one: a script or an
            // installer must be able to tell.
            if (databaseFailed) {
                failStartUp(QStringLiteral("Initializing the database failed"));
                return;
            }
            KYT_LOG_INFO(QStringLiteral("createschema executed, exit the service."));
            m_exitStatus = kExitSchemaCreated;
            slotQuitEventLoop();
            return;
        }
    }

    if (databaseFailed) {
        failStartUp(QStringLiteral("Initializing the database failed"));
        return;
    }
    // Test runs make chosen writes fail; counted from here, after the tables are set up.
    if (!CDBConnection::setWriteFailuresFromEnvironment()) {
        failStartUp(QStringLiteral("%1 is not <first>:<count> or <first>:<count>:<record class>")
                        .arg(QLatin1String(CDBConnection::WRITE_FAILURES_VARIABLE)));
        return;
    }
    // A trust bundle, key file or bound that cannot be used would otherwise surface only at the
    // first request that needs it, in the guise of a network fault or an unreadable credential.
    QString settingFailure;
    if (!CGlobal::checkStartUpSettings(settingFailure)) {
        failStartUp(settingFailure);
        return;
    }
    if (Napi::startUp() != 0) {
        failStartUp(QStringLiteral("NAPI startup failed"));
        return;
    }
    m_interfacesBegun = true;
    if (initializeInterfaces() != 0) {
        failStartUp(interfacesFailure(mp_tessuraInterface));
        return;
    }
    if (setupInterfaces() != 0) {
        failStartUp(QStringLiteral("Setting up Interfaces failed"));
        return;
    }
    registerArgTypeWithQt();
    if (setupPolling() != 0) {
        failStartUp(QStringLiteral("Setting Polling Interval failed"));
        return;
    }
    // The first poll starts right here, without waiting for the timer's first tick.
    slotPollingIntervalReached();
    KYT_LOG_INFO(QStringLiteral("First signal is emitted to trigger the polling interval"));
    // Started: from here on the log is the only place the service reports to.
    CGlobal::releaseStartUpConsole();
}

int CDYVKYTESXiApplication::getManagerType() const
{
    return kManagerTypeTessura;
}

int CDYVKYTESXiApplication::initializeInterfaces()
{
    mp_commandInterface = CCommandInterface::getInstance();
    if (!mp_commandInterface) {
        KYT_LOG_ERROR(QStringLiteral("Unable to allocate Command Interface Object"));
        return 1;
    }
    int code = mp_commandInterface->initialize();
    if (code != 0) {
        KYT_LOG_ERROR(QStringLiteral("Command Interface Initialization failed with return Code %1").arg(code));
        return code;
    }

    mp_vcenterInterface = CVcenterInterface::getInstance();
    if (!mp_vcenterInterface) {
        KYT_LOG_ERROR(QStringLiteral("Unable to allocate vCenter Interface Object"));
        return 1;
    }
    code = mp_vcenterInterface->initialize();
    if (code != 0) {
        KYT_LOG_ERROR(QStringLiteral("vCenter Initialization failed with return Code %1").arg(code));
        return code;
    }

    m_managerType = getManagerType();
    code = populateManagerTable();
    if (code != 0) {
        KYT_LOG_ERROR(QStringLiteral("Populating Manager Table failed"));
        return code;
    }
    if (m_managerType == kManagerTypeTessura) {
        code = initializeTessuraInterface();
        if (code != 0)
            return code;
    }

    mp_risManager = CRisManager::getInstance();
    if (!mp_risManager) {
        KYT_LOG_ERROR(QStringLiteral("Unable to allocate RIS Manager Object"));
        return 1;
    }
    code = mp_risManager->initialize();
    if (code != 0) {
        KYT_LOG_ERROR(QStringLiteral("Initializing RIS Manager Failed"));
        return code;
    }
    if (mp_tessuraInterface) {
        mp_tessuraInterface->setRisManager(mp_risManager);
        // The first poll's clean-up of unknown nodes waits for a poll in which every vCenter
        // answered whole; the flag is set before the hosts are handed on.
        CVcenterInterface* const vcenter = mp_vcenterInterface;
        if (vcenter)
            mp_tessuraInterface->setInventoryCompleteSource([vcenter] { return vcenter->lastInventoryComplete(); });
    }
    // vCenter sits above the publisher, which reaches host reboots and uptimes only through
    // these calls; both lock the vCenter interface's own mutex and run on the caller's thread.
    {
        CVcenterInterface* const vcenter = mp_vcenterInterface;
        mp_risManager->setHostServices(
            [vcenter](const QString& vCenterIp, const QString& hostId) {
                return int(vcenter->rebootHost(vCenterIp, hostId));
            },
            [vcenter](const QString& hostId, QString& upTime) { return vcenter->getUpTimeForHostIP(hostId, upTime); });
    }

    mp_nodeManager = CNodeManager::getInstance();
    if (!mp_nodeManager) {
        KYT_LOG_ERROR(QStringLiteral("Unable to allocate Node Manager Object"));
        KYT_LOG_ERROR(QStringLiteral("Initializing Node Manager Failed"));
        return 1;
    }
    code = mp_nodeManager->initialize();
    if (code != 0) {
        KYT_LOG_ERROR(QStringLiteral("Initializing Node Manager Failed"));
        return code;
    }
    // Uptimes and reboots of the hosts it waits for come from the vCenter interface.
    mp_nodeManager->setVcenterInterface(mp_vcenterInterface);
    // A stamp that rebuilds a processor's provider writes the node as the node table holds it at
    // that moment, not as the walk's copy showed it when the walk began.
    {
        CNodeManager* const nodes = mp_nodeManager;
        mp_risManager->setStoredNodeSource([nodes](const QString& nodeId) {
            NodeDataPtr record(new CNodeData());
            return nodes->getNodeData(nodeId, record.data()) == 0 ? record : NodeDataPtr();
        });
        // An outcome's taken time is stored at the answer of the write that put it into the
        // server settings, not only once the walk hands its nodes back.
        mp_risManager->setOutcomeTakenSink([nodes](const QString& nodeId, int state, qint64 takenMs) {
            nodes->storeOutcomeTaken(nodeId, state, takenMs);
        });
    }
    // A state write into a processor's server settings is recorded with its node before it goes
    // out, so that a kill or a restart keeps the check the write owes.
    {
        CNodeManager* const nodes = mp_nodeManager;
        mp_risManager->setStateWriteRecords(
            [nodes](const QString& nodeId) { return nodes->stateWriteRecordOf(nodeId); },
            [nodes](const QString& nodeId, const QString& record) {
                return nodes->storeStateWriteRecord(nodeId, record);
            });
        // The store's benchmark measures a fleet's update beside the same update without the
        // record's write; nothing else may run so.
        if (qEnvironmentVariable(kNoStateWriteStoreVariable) == QLatin1String("1")) {
            KYT_LOG_WARN(QStringLiteral("%1 is set: state writes into the server settings go out without their record "
                                        "in the database; for benchmarks only")
                             .arg(QLatin1String(kNoStateWriteStoreVariable)));
            nodes->setStateWriteColumnWriter([](const QString&, const QString&) { return 1; });
        }
    }
    // The stop's walk (and deregister's) writes to the processors once the publisher's transfer
    // under way is cut, rather than behind it.
    {
        CRisManager* const publisher = mp_risManager;
        mp_nodeManager->setStopCut([publisher] { publisher->cutTransfersForStop(); });
    }
    // A deployment run a killed service left behind is found by its record and judged by its
    // reports at the first recovery; the reading runs on the node manager's thread.
    mp_nodeManager->setLeftEngineRun(QSharedPointer<CNodeManager::LeftEngineRun>(new CEngineRunRecovery()));
    // "This address refused the session in this poll" is one record, which the publisher's steps
    // and the node manager's publications both ask.
    mp_nodeManager->setSessionRefusals(mp_risManager->sessionRefusals());
    // Processor tokens come through the appliance, on the asking thread and outside the node
    // table's lock; the appliance interface takes its own locks.
    if (mp_tessuraInterface) {
        CTessuraInterface* const tessura = mp_tessuraInterface;
        mp_nodeManager->setVykTokenSource([tessura](const QString& profileUuid, QString& token,
                                                    const QString& applianceIp, const QString& serverHardwareId) {
            return tessura->getVykToken(profileUuid, token, applianceIp, serverHardwareId);
        });
        // The stop's walk (and deregister's) asks for the session of a processor whose node holds
        // none yet in the processor's own step, on the step's thread and worker.
        mp_risManager->setWalkSessionSource([tessura](const CNodeData& node, CNapiObjectThread& worker, QString& token) {
            return tessura->getVykTokenOnWorker(node.m_jobId, token, node.m_applianceIp, node.m_serverHardwareId,
                                                worker);
        });
        // Every poll judges its orders against the node table (its copy, under the node table's
        // lock, on the appliance's thread): a node whose run goes on or whose outcome stands is
        // not staged or rebooted again, and a retry or a changed order is handed over.
        CNodeManager* const nodes = mp_nodeManager;
        tessura->setOrderVerdictSource([nodes](const CTessuraRequest& order) { return nodes->judgeOrder(order); });
        // The nodes that owe their processor a publication, so that each poll looks for their
        // processor at the other addresses the appliance lists (same thread and lock as above).
        tessura->setOwedPublicationSource([nodes] { return nodes->nodesOwingPublication(); });
    }

    mp_jobManager = CJobManager::getInstance();
    if (!mp_jobManager) {
        KYT_LOG_ERROR(QStringLiteral("Unable to allocate Job Manager Object"));
        KYT_LOG_ERROR(QStringLiteral("Initializing Job Manager Failed"));
        return 1;
    }
    // The executor stores its entries' states through the node manager and gives the engine the
    // vCenter credentials; both calls run on the executor's thread under the callee's own lock.
    {
        CVcenterInterface* const vcenter = mp_vcenterInterface;
        CJobExecutor* const executor = mp_jobManager->jobExecutor();
        executor->setNodeManager(mp_nodeManager);
        executor->setCredentialSource([vcenter](const QString& vcenterIp, QString& userName, QString& password) {
            return vcenter ? vcenter->getVcenterCredentails(vcenterIp, userName, password) : 1;
        });
    }
    code = mp_jobManager->initialize(mp_risManager);
    if (code == 1)
        KYT_LOG_ERROR(QStringLiteral("Initializing Job Manager Failed"));
    // The commands' executors and the status report work with the components made here.
    CCommandContext context;
    context.nodeManager = mp_nodeManager;
    context.tessura = mp_tessuraInterface ? mp_tessuraInterface : CTessuraInterface::getInstance();
    context.vcenter = mp_vcenterInterface;
    mp_commandInterface->setCommandContext(context);
    return code;
}

int CDYVKYTESXiApplication::initializeTessuraInterface()
{
    mp_tessuraInterface = CTessuraInterface::getInstance();
    if (!mp_tessuraInterface) {
        KYT_LOG_INFO(QStringLiteral("Unable to allocate Tessura Interface Object"));
        return 1;
    }
    const int code = mp_tessuraInterface->initialize();
    if (code == 1)
        KYT_LOG_INFO(QStringLiteral("Unable to initialize Tessura Interface Object"));
    return code;
}

int CDYVKYTESXiApplication::populateManagerTable()
{
    return m_managerType == kManagerTypeTessura ? populateTessuraDataTable() : 1;
}

int CDYVKYTESXiApplication::populateTessuraDataTable()
{
    bool ok = false;
    const HIntentList managers = CHIntent::find(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                                QStringLiteral("TESSURA"), 0, 9999, RecordMembers::kId, true);
    KYT_LOG_INFO(QStringLiteral("Number of Tessura Appliances found is %1").arg(managers.size()));
    static const char* const kCopied[] = {"tessura_appliance_ip",       "tessura_appliance_username",
                                          "tessura_appliance_password", "tessura_appliance_ldapdomainname",
                                          "tessura_appliance_status",   "tessura_appliance_datetime",
                                          "tessura_appliance_xapiversion"};
    for (const HSharedPtr& manager : managers) {
        HSharedPtr appliance(new CTessuraApplianceData());
        bool present = false;
        const QString ip = manager->gs(QStringLiteral("manager_ip"), present);
        appliance->amm(QStringLiteral("tessura_appliance_ip"), ip);
        // The credentials stay cipher text: only the interfaces decipher them, when they log in.
        appliance->amm(QStringLiteral("tessura_appliance_username"), manager->gs(QStringLiteral("manager_username"), present));
        appliance->amm(QStringLiteral("tessura_appliance_password"), manager->gs(QStringLiteral("manager_password"), present));
        appliance->amm(QStringLiteral("tessura_appliance_ldapdomainname"),
                       manager->gs(QStringLiteral("manager_ldapdomainname"), present));
        appliance->amm(QStringLiteral("tessura_appliance_status"), QStringLiteral("needs_update"));
        appliance->amm(QStringLiteral("tessura_appliance_datetime"), QStringLiteral(""));
        appliance->amm(QStringLiteral("tessura_appliance_xapiversion"),
                       manager->gs(QStringLiteral("manager_xapi_version"), present));

        bool found = false;
        const HSharedPtr stored =
            CHIntent::findOne(QStringLiteral("CTessuraApplianceData"), found, QStringLiteral("tessura_appliance_ip"), ip);
        bool written = false;
        if (!stored.isNull()) {
            for (const char* name : kCopied) {
                const QString member = QLatin1String(name);
                stored->amm(member, appliance->gs(member, present));
            }
            written = stored->update(true) != 0;
        } else {
            written = appliance->save(-1, QString()) != 0;
        }
        if (!written)
            KYT_LOG_ERROR(QStringLiteral("The appliance record for IP %1 could not be stored").arg(ip));
        KYT_LOG_INFO(QStringLiteral("Tessura Appliance populated for IP : %1").arg(ip));
    }
    return 0;
}
