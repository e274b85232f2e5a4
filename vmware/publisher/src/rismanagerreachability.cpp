// The two reads the appliance interface makes directly from its own thread: which candidate
// address of a server's processor answers, and what the appliance last wrote into the
// processor's server settings (force flag, schedule, install state, the order it names).
#include "rismanager.h"

#include <QMutexLocker>

#include "constants.h"
#include "log.h"
#include "operatingsystemsettingsns.h"
#include "risadapter.h"
#include "risinterface.h"

int CRisManager::checkVykConnectivity(const NodeDataPtr& node)
{
    KYT_LOG_DEBUG(QStringLiteral("In %1 ").arg(QStringLiteral("checkVykConnectivity")));
    if (!node) {
        KYT_LOG_ERROR(QStringLiteral("Vyk connectivity check without a node"));
        return RC_FAILURE;
    }
    QMutexLocker locker(&m_mutex);
    node->m_vykIp.clear();
    initializeRisMGr(NodeDataList{node}, false, true);
    KYT_LOG_INFO(QStringLiteral("Check the Vyk connectivity for %1 number of Vyk's").arg(m_vykIPList.size()));
    if (!m_napiObjectThread && !m_vykIPList.isEmpty())
        KYT_LOG_ERROR(QStringLiteral("RIS Manager has no REST worker (not initialised); the probes of %1 fail")
                          .arg(m_vykIPList.join(QStringLiteral(", "))));
    QString answered;
    const int result = probeCandidates(m_vykIPList, m_napiObjectThread, answered);
    if (result == RC_OK) {
        node->m_vykIp = answered;
        // The node is now found under the address that answered, not under the empty one.
        indexNodes();
    }
    KYT_LOG_DEBUG(QStringLiteral("Vyk to check the connectivity completed"));
    return result;
}

int CRisManager::probeCandidates(const QStringList& candidates, CNapiObjectThread* worker, QString& answered,
                                 QStringList* silent)
{
    answered.clear();
    if (silent)
        silent->clear();
    int result = RC_FAILURE;
    for (const QString& candidate : candidates) {
        KYT_LOG_DEBUG(QStringLiteral("Connecting to Vyk %1 to check the connectivity").arg(candidate));
        const QString baseUrl = processorBaseUrl(candidate);
        if (baseUrl.isEmpty()) {
            // The candidates come from the appliance: a text that is no IP address never
            // becomes the host of a request.
            KYT_LOG_ERROR(QStringLiteral("Vyk candidate address \"%1\" is no IP address; not probed").arg(candidate));
            result = RC_FAILURE;
            continue;
        }
        // The probe reads the processor's root, which needs no session: it carries no token.
        CRISAdapter adapter(baseUrl, QStringLiteral(""));
        adapter.setConnectLimitSeconds(kProbeConnectLimitSeconds);
        if (worker)
            (void)adapter.connectWorker(worker);
        result = adapter.checkVYKConnectivity();
        if (worker)
            (void)adapter.disconnectWorker(worker);
        if (result == RC_OK) {
            KYT_LOG_DEBUG(QStringLiteral("Successfully connected to Vyk %1").arg(candidate));
            answered = candidate;
            break;
        }
        // Only a wait that ran its bound tells of a silent processor: a connection refused or
        // closed at once costs the caller nothing the next time.
        if (silent && adapter.lastRequestWaitedItsBound())
            silent->append(candidate);
        if (adapter.cutByStop())
            KYT_LOG_DEBUG(QStringLiteral("The service's stop cut the probe of Vyk %1").arg(candidate));
        else
            KYT_LOG_INFO(QStringLiteral("Not able to connect to Vyk %1").arg(candidate));
    }
    // The probe's requests are answered: the next processor gets a connection of its own.
    if (worker)
        worker->slotCloseKeptConnections();
    return result;
}

int CRisManager::findAddressAcceptingSession(const QStringList& candidates, const QString& token,
                                             CNapiObjectThread* worker, QString& accepted, QStringList* refused,
                                             QStringList* silent)
{
    accepted.clear();
    if (refused)
        refused->clear();
    if (silent)
        silent->clear();
    if (token.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("No session to try the Vyk addresses %1 with").arg(candidates.join(QStringLiteral(", "))));
        return RC_FAILURE;
    }
    int result = RC_FAILURE;
    for (const QString& candidate : candidates) {
        const QString baseUrl = processorBaseUrl(candidate);
        if (baseUrl.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("Vyk candidate address \"%1\" is no IP address; not tried").arg(candidate));
            result = RC_FAILURE;
            continue;
        }
        CRISAdapter adapter(baseUrl, token);
        // A refused session (401) and an address that cannot be reached are not asked again;
        // nor is any other answer: the next poll asks again.
        adapter.setConnectLimitSeconds(kProbeConnectLimitSeconds);
        adapter.setSingleAttempt(true);
        if (worker)
            (void)adapter.connectWorker(worker);
        HSharedPtr managers;
        result = adapter.funcRISGet(MANAGER_URI, managers);
        if (worker)
            (void)adapter.disconnectWorker(worker);
        if (result == RC_OK) {
            KYT_LOG_INFO(QStringLiteral("Vyk %1 accepts the session of its server").arg(candidate));
            accepted = candidate;
            break;
        }
        if (result == RC_HTTP_UNAUTHORIZED && refused)
            refused->append(candidate);
        // No answer within the bounds: a processor that holds whoever asks there. One that
        // refused or closed the connection at once is asked again at the next poll, at no cost.
        if (result == RC_FAILURE && silent && adapter.lastRequestWaitedItsBound())
            silent->append(candidate);
        KYT_LOG_INFO(QStringLiteral("Vyk %1 does not accept the session of the server (code %2)").arg(candidate).arg(result));
    }
    // The next address's owner gets a connection of its own.
    if (worker)
        worker->slotCloseKeptConnections();
    return result;
}

void CRisManager::getForceFlagInfo(NodeDataList& nodes, QList<COrderVerdict::Order>* pageOrders)
{
    QMutexLocker locker(&m_mutex);
    KYT_LOG_DEBUG(QStringLiteral("In %1 ").arg(QStringLiteral("getForceFlagInfo")));
    if (pageOrders)
        pageOrders->clear();
    for (NodeDataPtr& node : nodes) {
        COrderVerdict::Order pageOrder;
        updateForceFlagForVyk(node, &pageOrder);
        if (pageOrders)
            pageOrders->append(pageOrder);
        releaseProcessorConnection();
    }
}

void CRisManager::updateForceFlagForVyk(NodeDataPtr& node, COrderVerdict::Order* pageOrder)
{
    KYT_LOG_DEBUG(QStringLiteral("In %1 ").arg(QStringLiteral("updateForceFlagForVyk")));
    if (!node)
        return;
    const QString baseUrl = processorBaseUrl(node->m_vykIp);
    if (baseUrl.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Unable to find the value of the force flag for ip %1: no IP address")
                          .arg(node->m_vykIp));
        node->m_state = CNodeData::NODE_FORCE_FLAG_UNREADABLE;
        return;
    }
    // The node's own token: this read is not part of a walk's working lists. A null token
    // makes the read fail without a request.
    CRISAdapter adapter(baseUrl, node->m_vykToken.isEmpty() ? QString() : node->m_vykToken);
    adapter.setConnectLimitSeconds(kWalkConnectLimitSeconds);
    // Read at every poll; the appliance interface reports an order its failure holds back.
    adapter.setFailedReadsAreWarnings(true);
    setupNapiConnection(&adapter);
    // This is a read of the server settings like any step's: it checks what the service last
    // wrote there first (a write whose read-back was lost, an order the appliance placed under
    // it), against the record of the host's node as the node table holds it.
    CRISInterface risInterface(adapter);
    risInterface.setConditionalWrites(m_conditionalWrites);
    prepareForceFlagCheck(*node, risInterface);
    KYT_LOG_DEBUG(QStringLiteral("Processing the request to find the forceFlag for %1").arg(node->m_vykIp));
    COperatingSystemSettingsNS settings;
    const RetCode read = RetCode(risInterface.readOSSettingsNS(settings));
    if (read != RC_OK) {
        node->m_state = CNodeData::NODE_FORCE_FLAG_UNREADABLE;
        // Another server's processor may answer there: the caller looks elsewhere.
        if (read == RC_HTTP_UNAUTHORIZED)
            node->m_risMarks |= CNodeData::RIS_MARK_TOKEN_REFUSED;
        // Asked at every poll: the appliance interface logs the order this holds back as an
        // error, once; a read the stop cut it tells once for the whole poll.
        if (adapter.cutByStop())
            KYT_LOG_DEBUG(QStringLiteral("The service's stop cut the read of the force flag for ip %1").arg(node->m_vykIp));
        else
            KYT_LOG_WARN(QStringLiteral("Unable to find the value of the force flag for ip %1").arg(node->m_vykIp));
        cleanNapiConnection(&adapter);
        return;
    }
    // The order the page names, as every other step compares it with the node's: the sign of an
    // operator's retry counts a Pending only under the node's own order.
    if (pageOrder)
        *pageOrder = CRISInterface::orderOfServerSettings(settings);
    bool ok = false;
    if (settings.hasMember(QStringLiteral("ForceInstall"))) {
        node->m_forceFlag = settings.gb(QStringLiteral("ForceInstall"), ok);
        node->m_state = CNodeData::NODE_FORCE_FLAG_READ;
        KYT_LOG_DEBUG(QStringLiteral("value of the force flag is %1").arg(node->m_forceFlag ? 1 : 0));
    }
    const HSharedPtr schedule = settings.gh(QStringLiteral("InstallSchedule"), ok);
    if (ok && schedule) {
        // A member missing inside the object reads as the empty text or 0.
        const auto text = [&](const char* name) {
            bool present = false;
            const QString value = schedule->gs(QLatin1String(name), present);
            return present ? value : QStringLiteral("");
        };
        node->m_scheduleDateTime = text("DateTime");
        node->m_scheduledType = text("ScheduleType");
        bool present = false;
        const int recurrence = schedule->gi(QStringLiteral("Recurrence"), present);
        node->m_scheduledRecurrence = present ? recurrence : 0;
        node->m_scheduleDelayedDateTime = text("ScheduledDelayedDateTime");
    }
    const HSharedPtr installState = settings.gh(QStringLiteral("InstallState"), ok);
    if (ok && installState) {
        bool present = false;
        const QString state = installState->gs(QStringLiteral("State"), present);
        if (present)
            node->m_vykInstallState = state;
    }
    cleanNapiConnection(&adapter);
}

void CRisManager::prepareForceFlagCheck(const CNodeData& read, CRISInterface& risInterface)
{
    if (!m_storedNode || read.m_nodeId.isEmpty())
        return;
    // The host's node as the node table holds it now, its record included; only while it still
    // holds this order's server (the profile read), whose page this is.
    const NodeDataPtr stored = m_storedNode(read.m_nodeId);
    if (!stored || stored->m_jobId.compare(read.m_jobId, Qt::CaseInsensitive) != 0)
        return;
    risInterface.setNodeOfOrder(stored);
    // What the check finds (the record closed, a Pending owed back) is stored with the node
    // before anything goes out, as at any step's read.
    risInterface.setStateWriteStore([this, stored](const CStateWriteRecord& record) {
        const QString text = record.toText();
        if (m_stateWriteSink && !m_stateWriteSink(stored->m_nodeId, text))
            return false;
        stored->m_stateWriteRecord = text;
        return true;
    });
    risInterface.setServiceReboots(m_autoDeployMode);
}
