// The service's provider on a processor: the version and mode check with its migration, the
// check that the appliance has not changed the request, and the registration and removal walks.
#include "rismanager.h"

#include <QHash>
#include <QMutexLocker>
#include <QSet>

#include "constants.h"
#include "global.h"
#include "log.h"
#include "operatingsystemsettingsns.h"
#include "risadapter.h"
#include "risinterface.h"
#include "servicestop.h"

int CRisManager::checkAndMigrateProvider(CNodeData* node, CRISAdapter& adapter, CRISInterface& risInterface,
                                         bool autoDeployMode, bool force)
{
    return checkAndMigrateProvider(node, adapter, risInterface, autoDeployMode, force, RebuildRecord());
}

int CRisManager::checkAndMigrateProvider(CNodeData* node, CRISAdapter& adapter, CRISInterface& risInterface,
                                         bool autoDeployMode, bool force, const RebuildRecord& rebuildRecord)
{
    // The first read runs the provider discovery, which registers a missing provider.
    const QString version = risInterface.getString(DYVTOOLS_NS, QStringLiteral("ServiceVersion"));
    const QString mode = risInterface.getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("OperationMode"));
    const QString ownVersion = CGlobal::g_dyvkytESXIVersion;
    KYT_LOG_DEBUG(QStringLiteral("Provider dyvkyt version : %1 dyvkyt version : %2 and dyvkyt mode : %3")
                      .arg(version, ownVersion, mode));
    if (adapter.stepEnd() != CRISAdapter::StepEnd::None) {
        // The processor refused the session or went silent: an unread version says nothing
        // about the provider, and nothing is removed on its account.
        adapter.logStepFailure(QStringLiteral("The provider version could not be read; the provider is left as it is"));
        return adapter.stepEnd() == CRISAdapter::StepEnd::SessionRefused ? RC_HTTP_UNAUTHORIZED : RC_FAILURE;
    }
    const bool offline = mode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0;
    if (version.contains(ownVersion) && !offline && !force)
        return RC_OK;

    KYT_LOG_INFO(QStringLiteral("Provider Migration Required from dyvkyt version : %1 to dyvkyt version : %2 and "
                                "dyvkyt mode : %3")
                     .arg(version, ownVersion, mode));
    KYT_LOG_DEBUG(QStringLiteral("Deregistering DYVKYT RIS Provider"));
    int code = adapter.deregisterDYVToolsNS();
    if (code != RC_OK) {
        adapter.logStepFailure(QStringLiteral("Failed to deregister the DYVKYT RIS Provider type %1 mode %2").arg(version, mode));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("Successfully deregistered DYVKYT RIS Provider"));
    (void)risInterface.unInitialize(DYVTOOLS_NS);
    (void)risInterface.unInitialize(DYVTOOLS_SETTINGS_NS);
    (void)risInterface.unInitialize(DYVTOOLS_SYSTEM_INVENTORY_NS);

    KYT_LOG_DEBUG(QStringLiteral("Importing settings from backup"));
    // Read only now, right before it is written: whatever was published meanwhile is in it.
    const NodeDataPtr record = rebuildRecord ? rebuildRecord() : NodeDataPtr();
    code = risInterface.initializeWithNodeData(record ? record.data() : node, autoDeployMode);
    if (code != RC_OK)
        adapter.logStepFailure(QStringLiteral("Failed to import the DYVKYT RIS Provider settings type %1 mode %2")
                          .arg(version, mode));
    return code;
}

bool CRisManager::checkRisDataForChange(CRISAdapter& adapter, CRISInterface& risInterface, KYTParameters parameters)
{
    Q_UNUSED(adapter)
    KYT_LOG_DEBUG(QStringLiteral("Expected State %1").arg(parameters.expectedState));
    COperatingSystemSettingsNS settings;
    // Through the interface: a read of the page checks the node's last state write there first.
    if (risInterface.readOSSettingsNS(settings) != RC_OK)
        return true;
    bool ok = false;
    const HSharedPtr installState = settings.gh(QStringLiteral("InstallState"), ok);
    if (!ok || installState.isNull())
        return true;
    const QString state = installState->gs(QStringLiteral("State"), ok);
    if (!ok)
        return true;
    KYT_LOG_DEBUG(QStringLiteral("OperatingSystemSettingsNS state %1").arg(state));
    if (parameters.installType.isEmpty())
        return true;
    // The install type alone, compared as the order verdict compares it (case-blind): a moved
    // schedule or another force flag is judged by the verdict at the poll, against what the node
    // was accepted under; the copy a step holds may predate that judgement, so comparing them here
    // would end a run, or an owed outcome's write, over an order the verdict has already taken.
    const COrderVerdict::Order shown = CRISInterface::orderOfServerSettings(settings);
    // A page that holds a state but no install type has lost the order the run was started
    // for: the step is abandoned rather than written over whatever the page now is.
    if (shown.installType.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("%1 install type mismatch: the server settings name none").arg(parameters.installType));
        return false;
    }
    COrderVerdict::Order accepted = shown;
    accepted.installType = parameters.installType;
    if (COrderVerdict::isOwnOrder(accepted, shown))
        return true;
    KYT_LOG_INFO(QStringLiteral("%1 install type mismatch %2").arg(parameters.installType, shown.installType));
    return false;
}

void CRisManager::slotRegisterKYTProviderInRis(NodeDataList nodes)
{
    QMutexLocker locker(&m_mutex);
    NodeDataList registered;
    initializeRisMGr(nodes, false, false);
    const QList<NodeMarks> marks = marksOf(m_nodeDataList);
    KYT_LOG_INFO(QStringLiteral("Provider registration for %1 number of Vyk received").arg(m_vykIPList.size()));
    walkProcessors([&](const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface) {
        const NodeDataPtr node = getNodeData(vykIp);
        if (!node) {
            KYT_LOG_ERROR(QStringLiteral("Node data is NULL for Vyk IP %1").arg(vykIp));
            return;
        }
        // Always a full migration: the provider is removed and rebuilt from the node record.
        if (checkAndMigrateProvider(node.data(), adapter, risInterface, m_autoDeployMode, true) == RC_OK) {
            KYT_LOG_INFO(QStringLiteral("Successfully registered PROVIDER"));
            setLastOperationTime(risInterface, false);
            registered.append(node);
            return;
        }
        if (adapter.VykversionAndUDCcheck() != RC_OK) {
            // Unreachable or the session refused: nothing could be written, nothing is marked.
            KYT_LOG_ERROR(QStringLiteral("Failed to check Vyk version and UDC"));
            return;
        }
        node->m_messageId = RC_PROVIDER_VERSION_MODE_MISMATCH;
        RetCode messageId = RC_PROVIDER_VERSION_MODE_MISMATCH;
        setMessageID(risInterface, messageId, {}, {}, {}, QString());
        updateRISSyncStatus(vykIp, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
        KYT_LOG_ERROR(QStringLiteral("Failed to registers PROVIDER"));
    });
    const NodeDataList marked = changedMarks(marks);
    if (!marked.isEmpty())
        emit signalRisMarksChanged(marked);
    emit signalRegisterKYTProviderInRisCompleted(registered);
}

bool CRisManager::providerGone(CRISAdapter& adapter)
{
    // The removal failed (or its answer was lost): what counts is whether the processor still
    // lists the service's namespace.
    QString providerLink;
    QString toolLink;
    QString osSettingsLink;
    bool complete = false;
    const RetCode code = adapter.getRISLinksForDYVToolsAndOSSettings(providerLink, toolLink, osSettingsLink, &complete);
    // A list that could not be read whole proves nothing.
    return code == RC_OK && complete && toolLink.isEmpty();
}

void CRisManager::slotDeregisterProviderInRis(NodeDataList nodes, bool forCommand)
{
    KYT_LOG_DEBUG(QStringLiteral("In %1 ").arg(QStringLiteral("slotDeregisterProviderInRis")));
    KYT_LOG_INFO(QStringLiteral("Deregister the KYT RIS provider from %1 number of nodes").arg(nodes.size()));
    const QList<CSideBySideWalk::Target> targets = sideBySideTargets(nodes);
    // The mode as this thread holds it, handed to the steps as a value: they run on threads of
    // their own. The take-over asks it whether a host waiting for its reboot is in its run.
    const bool autoDeployMode = m_autoDeployMode;
    const QVector<CSideBySideWalk::Outcome> outcomes = runSideBySide(
        targets, [autoDeployMode](const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface) {
            KYT_LOG_DEBUG(QStringLiteral("Deregister the KYT provider from Vyk %1").arg(vykIp));
            if (adapter.VykversionAndUDCcheck() != RC_OK)
                return false;
            // A processor that lists no provider of ours has none to remove. The take-over's first
            // page access would register one (an adapter registers a missing provider on first
            // use) only for the removal to delete it again: nine writes, and a step cut at its
            // bound between the two would leave the provider on a processor that never had it.
            if (providerGone(adapter)) {
                KYT_LOG_INFO(QStringLiteral("Vyk %1 holds no KYT provider; there is none to remove").arg(vykIp));
                return true;
            }
            risInterface.setServiceReboots(autoDeployMode);
            (void)risInterface.syncOStoDYVTools();
            // Only a processor that no longer holds the provider is reported: the node manager
            // forgets the node of every reported address.
            const int removed = adapter.deregisterDYVToolsNS();
            if (removed == RC_OK || (!adapter.cutByService() && providerGone(adapter)))
                return true;
            // A step the service cut (the stop, or the walk at the step's bound) ends there: what
            // the processor holds was not learnt, the cut was told where it came, and the walk
            // names the processor with the others.
            if (adapter.cutByService())
                return false;
            KYT_LOG_ERROR(QStringLiteral("The KYT provider could not be removed from Vyk %1 (code %2); its node is kept")
                              .arg(vykIp)
                              .arg(removed));
            return false;
        });
    QStringList handled;
    QHash<QString, QString> why; // address -> its entry in the ERROR line, with the reason
    for (int i = 0; i < targets.size(); ++i) {
        if (outcomes.at(i) == CSideBySideWalk::Outcome::Done)
            handled.append(targets.at(i).vykIp);
        else
            // With its reason: one cut at its bound may have had the removal land all the same.
            why.insert(targets.at(i).vykIp, CSideBySideWalk::notReached(targets.at(i), outcomes.at(i)));
    }
    (void)endSideBySideWalk(nodes, targets, outcomes);
    // The command is answered all the same; the operator learns here where to clean up by hand.
    const QSet<QString> removedFrom(handled.cbegin(), handled.cend());
    QStringList kept;
    // One address per node of the list, in its order.
    for (const NodeDataPtr& node : qAsConst(nodes)) {
        const QString vykIp = node ? node->m_vykIp : QString();
        if (removedFrom.contains(vykIp))
            continue;
        if (!vykIp.isEmpty()) {
            const QString entry = why.value(vykIp);
            kept.append(entry.isEmpty() ? vykIp : entry);
            continue;
        }
        // No address to name (never learnt, or lost): the operator finds the server by its node.
        kept.append(node && !node->m_nodeId.isEmpty()
                        ? QStringLiteral("node %1 (processor address unknown)").arg(node->m_nodeId)
                        : QStringLiteral("a node without ID (processor address unknown)"));
    }
    if (!kept.isEmpty()) {
        // The command ends the service, and a new start may run it again; a clean-up's nodes
        // stay, and each poll that still finds their host or profile gone asks for it again.
        const QString advice = forCommand ? QStringLiteral("run deregister again once they answer")
                                          : QStringLiteral("leave it to the next polls, which try again while their "
                                                           "host or profile stays removed");
        // "may": one the walk never reached, or cut while it read what the processor holds, may
        // hold none; which one does is not known.
        KYT_LOG_ERROR(QStringLiteral("The KYT provider was not removed from %1 management processor(s), which may keep "
                                     "it: %2; remove it there by hand, or %3")
                          .arg(kept.size())
                          .arg(kept.join(QStringLiteral(", ")), advice));
    }
    KYT_LOG_DEBUG(QStringLiteral("Signal deregister provider in RIS completed"));
    emit signalDeregisterProviderInRisCompleted(handled);
}
