// Where the processor of a node that owes it a publication answers now. A processor the
// appliance lists under several addresses may stop answering on the one the node stored, in the
// middle of a run or while the host reboots; the appliance then shows the service's own progress
// ("Installing", "Activating"), not a pending order, so the hardware step's probes never look at
// the server again and the outcome would never reach the processor. Another server's processor
// may also take the stored address over: it answers there, but refuses this server's session.
// Each poll looks for such a node's processor at the addresses the appliance lists for its
// hardware, and takes only one that accepts the session the appliance issued for it.
#include "tessurainterface.h"

#include <memory>

#include "hintent.h"
#include "log.h"
#include "processoraddresses.h"
#include "rismanager.h"
#include "vykprobebatch.h"

namespace {

QString hardwareIdOf(const HSharedPtr& server)
{
    bool present = false;
    const QString uri = server ? server->gs(QStringLiteral("uri"), present) : QString();
    if (!present)
        return QString();
    return uri.mid(uri.lastIndexOf(QLatin1Char('/')) + 1);
}

// Why the owed-address search looks past a node's stored address.
enum class PastStored { Unanswered, NoStoredAddress, Unlisted, SessionRefused };

struct COwedTarget {
    NodeDataPtr node;
    QStringList others; // the listed addresses other than the stored one, in the appliance's order
    int probe = -1;     // the stored address's reachability probe; -1: there is none to probe
    PastStored why = PastStored::Unanswered;
    QString token;      // the session the appliance issued for the node's hardware
};

QString reasonText(const COwedTarget& target)
{
    const CNodeData& node = *target.node;
    switch (target.why) {
    case PastStored::NoStoredAddress:
        return QStringLiteral("no stored address");
    case PastStored::Unlisted:
        return QStringLiteral("%1 is no longer listed for its hardware").arg(node.m_vykIp);
    case PastStored::SessionRefused:
        return QStringLiteral("%1 refused its server's session").arg(node.m_vykIp);
    case PastStored::Unanswered:
        break;
    }
    return QStringLiteral("%1 does not answer").arg(node.m_vykIp);
}

} // namespace

void CTessuraInterface::setOwedPublicationSource(OwedPublicationSource source)
{
    m_owedPublicationSource = std::move(source);
}

void CTessuraInterface::findOwedProcessors(const QString& applianceAddress, const HIntentList& servers)
{
    if (!m_owedPublicationSource || !mp_risManager)
        return;
    const NodeDataList owing = m_owingNodes;
    if (owing.isEmpty())
        return;
    if (!m_lastCollectionComplete) {
        // A server missing from a partial read is not one whose addresses are known.
        KYT_LOG_INFO(QStringLiteral("The server hardware of Tessura Appliance IP %1 was not read whole; the processors "
                                    "of %2 nodes owing a publication are looked for at a later poll")
                         .arg(applianceAddress)
                         .arg(owing.size()));
        return;
    }
    QHash<QString, HSharedPtr> serverById;
    for (const HSharedPtr& server : servers) {
        const QString id = hardwareIdOf(server);
        if (!id.isEmpty() && !serverById.contains(id))
            serverById.insert(id, server);
    }

    CProcessorAddresses& book = *mp_processorAddresses;
    QList<COwedTarget> targets;
    QList<QStringList> storedAddresses;
    for (const NodeDataPtr& node : owing) {
        if (!node || node->m_serverHardwareId.isEmpty())
            continue;
        if (!node->m_applianceIp.isEmpty() && node->m_applianceIp != applianceAddress)
            continue;
        const HSharedPtr server = serverById.value(node->m_serverHardwareId);
        if (!server)
            continue;
        bool ok = false;
        COwedTarget target;
        target.node = node;
        QStringList listed;
        collectVykAddresses(server->gh(QStringLiteral("mpHostInfo"), ok), listed, false);
        book.keepOrder(node->m_nodeId, node->m_jobId);
        book.keepListed(node->m_nodeId, listed);
        // In the order the session is offered: an address that refused it comes after every
        // other, and gets it at most once a poll; a silent one waits for its turn.
        for (const QString& address : book.sessionOrder(node->m_nodeId, listed)) {
            if (address != node->m_vykIp && book.mayOffer(node->m_nodeId, address)
                && !book.isBackingOff(node->m_nodeId, address))
                target.others.append(address);
        }
        // Nowhere else to look: the recovery keeps trying the stored address.
        if (target.others.isEmpty())
            continue;
        if (node->m_vykIp.isEmpty()) {
            target.why = PastStored::NoStoredAddress;
        } else if (!listed.contains(node->m_vykIp)) {
            // The appliance ties the address to this hardware no more: whoever answers there,
            // the server's session does not go there again.
            target.why = PastStored::Unlisted;
        } else if (node->m_sessionRefusedAt == node->m_vykIp || book.isRefused(node->m_nodeId, node->m_vykIp)) {
            // It answers, but as another server's processor: the probe would say nothing.
            target.why = PastStored::SessionRefused;
        } else if (book.isBackingOff(node->m_nodeId, node->m_vykIp)) {
            // Silent lately: it is probed again when its turn comes.
            target.why = PastStored::Unanswered;
        } else {
            target.probe = storedAddresses.size();
            storedAddresses.append(QStringList{node->m_vykIp});
        }
        targets.append(target);
    }
    if (targets.isEmpty())
        return;

    // The stored addresses first, side by side: a processor that still answers there is where
    // the recovery publishes, and costs no session.
    QList<COwedTarget> searches;
    {
        const std::unique_ptr<CVykProbeBatch> probes =
            storedAddresses.isEmpty() ? nullptr : std::make_unique<CVykProbeBatch>(storedAddresses);
        for (COwedTarget& target : targets) {
            const CNodeData& node = *target.node;
            QString answered;
            if (probes && target.probe >= 0) {
                if (probes->result(target.probe, answered) == RC_OK) {
                    book.noteAnswered(node.m_nodeId, node.m_vykIp);
                    continue;
                }
                book.noteSilent(node.m_nodeId, node.m_vykIp);
            }
            searches.append(target);
        }
    }
    QList<QStringList> searchLists;
    QStringList searchSessions;
    QList<COwedTarget> searched;
    for (COwedTarget& target : searches) {
        const CNodeData& node = *target.node;
        KYT_LOG_INFO(QStringLiteral("Node ID %1 owes its processor a publication and %2; the %3 other addresses Tessura "
                                    "Appliance IP %4 lists for server hardware %5 are tried with a session for that "
                                    "hardware")
                         .arg(node.m_nodeId, reasonText(target))
                         .arg(target.others.size())
                         .arg(applianceAddress, node.m_serverHardwareId));
        // Any processor answers the reachability probe: the address a pending server's probe
        // found in this pass is not taken for this node on that alone, only the session decides
        // (here, or at the hardware step's settings read).
        for (auto it = m_answeredRequests.begin(); it != m_answeredRequests.end();) {
            const TessuraRequestPtr& request = *it;
            if (request && request->m_hostId == node.m_nodeId && request->m_vykIp != node.m_vykIp
                && request->m_vykIp != book.acceptedAddress(node.m_nodeId)
                && request->m_serverProfileUuid.compare(node.m_jobId, Qt::CaseInsensitive) == 0) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 answered the reachability probe; it is taken only if it "
                                            "accepts the server's session")
                                 .arg(node.m_nodeId, request->m_vykIp));
                it = m_answeredRequests.erase(it);
            } else {
                ++it;
            }
        }
        int result = RC_FAILURE;
        {
            QMutexLocker locker(&m_mutex);
            result = generateVykToken(node.m_jobId, target.token, false, applianceAddress, node.m_serverHardwareId);
        }
        if (result != RC_OK || target.token.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1: no session for server hardware %2; its processor is looked for at "
                                        "the next poll")
                             .arg(node.m_nodeId, node.m_serverHardwareId));
            continue;
        }
        for (const QString& address : qAsConst(target.others))
            book.noteOffered(node.m_nodeId, address);
        searchLists.append(target.others);
        searchSessions.append(target.token);
        searched.append(target);
    }
    if (searched.isEmpty())
        return;

    // Side by side on lanes of their own, each address asked once: publications meanwhile go
    // on, and an address answering 500 ahead of the processor's own costs one request a poll.
    CVykProbeBatch checks(searchLists, searchSessions);
    for (int i = 0; i < searched.size(); ++i) {
        const CNodeData& node = *searched.at(i).node;
        QString accepted;
        const int result = checks.result(i, accepted);
        for (const QString& address : checks.refused(i)) {
            book.noteRefused(node.m_nodeId, address);
            book.noteOffered(node.m_nodeId, address);
        }
        for (const QString& address : checks.silent(i))
            book.noteSilent(node.m_nodeId, address);
        if (result != RC_OK || accepted.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1: no address listed for server hardware %2 accepts its session; the "
                                        "owed publication waits for its processor")
                             .arg(node.m_nodeId, node.m_serverHardwareId));
            continue;
        }
        if (searched.at(i).why == PastStored::SessionRefused)
            book.noteRefused(node.m_nodeId, node.m_vykIp);
        book.noteAccepted(node.m_nodeId, accepted);
        m_processorMoves.append(CProcessorMove{node.m_nodeId, node.m_jobId, node.m_vykIp, accepted});
    }
}
