// Where the processor of a node that owes it a publication answers now. A processor the
// appliance lists under several addresses may stop answering on the one the node stored, in the
// middle of a run or while the host reboots; the appliance then shows the service's own progress
// ("Installing", "Activating"), not a pending order, so the hardware step's probes never look at
// the server again and the outcome would never reach the processor. Another server's processor
// may also take the stored address over: it answers there, but refuses this server's session.
// Each poll's hardware read picks such nodes and the addresses the appliance lists for their
// hardware; the search itself runs beside the poll (COwedAddressSearch), one at a time, and
// takes only an address that accepts the session the appliance issued for the hardware. What it
// finds is taken at the start of a later poll's pass, so the node manager moves the node between
// two recovery passes and the next one publishes there.
#include "tessurainterface.h"

#include <QSet>

#include <memory>

#include "hintent.h"
#include "log.h"
#include "owedaddresssearch.h"
#include "processoraddresses.h"
#include "rismanager.h"
#include "servicestop.h"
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
    // One search at a time: the one under way goes on, and what it finds is taken at a later
    // poll; this poll's read picks no new one.
    const bool searching = mp_owedSearch->isRunning();
    if (searching)
        KYT_LOG_INFO(QStringLiteral("The owed-address search of an earlier poll still runs; the processors of %1 nodes "
                                    "owing a publication are looked for once it has ended")
                         .arg(owing.size()));
    QHash<QString, HSharedPtr> serverById;
    for (const HSharedPtr& server : servers) {
        const QString id = hardwareIdOf(server);
        if (!id.isEmpty() && !serverById.contains(id))
            serverById.insert(id, server);
    }
    // The nodes a search found elsewhere, taken at the start of this pass: the node manager
    // moves them before this poll's recovery.
    QSet<QString> moving;
    for (const CProcessorMove& move : qAsConst(m_processorMoves))
        moving.insert(move.nodeId);

    CProcessorAddresses& book = *mp_processorAddresses;
    for (const NodeDataPtr& node : owing) {
        if (!node || node->m_serverHardwareId.isEmpty() || moving.contains(node->m_nodeId))
            continue;
        if (!node->m_applianceIp.isEmpty() && node->m_applianceIp != applianceAddress)
            continue;
        const HSharedPtr server = serverById.value(node->m_serverHardwareId);
        if (!server)
            continue;
        bool ok = false;
        COwedSearchTarget target;
        target.nodeId = node->m_nodeId;
        target.profileUuid = node->m_jobId;
        target.applianceAddress = applianceAddress;
        target.hardwareId = node->m_serverHardwareId;
        target.stored = node->m_vykIp;
        QStringList listed;
        collectVykAddresses(server->gh(QStringLiteral("mpHostInfo"), ok), listed, false);
        book.keepOrder(node->m_nodeId, node->m_jobId);
        book.keepListed(node->m_nodeId, listed);
        // Silence a publication met there, or one learnt before this start: the recovery would
        // wait there once more, one such address after another, before the search learnt it.
        if (!node->m_vykIp.isEmpty() && node->m_vykSilentAt == node->m_vykIp && listed.contains(node->m_vykIp))
            (void)book.noteSilentOnRecord(node->m_nodeId, node->m_vykIp, node->m_vykSilentSinceMs);
        // The recovery's republication goes to the stored address: not to one the appliance no
        // longer ties to this hardware. (One that refused the session keeps its once a poll,
        // which learnFromOwingNodes left to the recovery.)
        if (!node->m_vykIp.isEmpty() && !listed.isEmpty() && !listed.contains(node->m_vykIp)) {
            m_heldBackNodes.append(node->m_nodeId);
        } else if (!node->m_vykIp.isEmpty() && node->m_sessionRefusedAt != node->m_vykIp
                   && book.isRefused(node->m_nodeId, node->m_vykIp) && !book.mayOffer(node->m_nodeId, node->m_vykIp)
                   && !movesOnAnswer(*node)) {
            // This poll's settings read met the refusal there (the recovery's own offer was not
            // kept for it: the node's last publication there was not refused), and the node
            // stays there: the recovery's republication would offer the session a second time
            // in the poll. The next poll's offer there is the settings read's or the recovery's.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored address %2 refused its server's session in this poll; "
                                        "the owed publication is not sent there again in it")
                             .arg(node->m_nodeId, node->m_vykIp));
            m_heldBackNodes.append(node->m_nodeId);
        } else if (!node->m_vykIp.isEmpty() && book.isSilent(node->m_nodeId, node->m_vykIp)) {
            // Nor to one the search found silent that has not answered since: a processor that
            // takes the connection and never answers holds a publication for a request's bound,
            // the recovery's walk one such node after another, and with it the poll's hand-over
            // of new orders. The search probes it again at its turn; the pass after the one that
            // finds it answering publishes there.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored address %2 was found silent; the owed publication "
                                        "waits until the owed-address search finds its processor answering")
                             .arg(node->m_nodeId, node->m_vykIp));
            m_heldBackNodes.append(node->m_nodeId);
            if (node->m_vykSilentAt != node->m_vykIp) {
                m_storedSilentIds.append(node->m_nodeId);
                m_storedSilentAddresses.append(node->m_vykIp);
            }
        } else if (!node->m_vykSilentAt.isEmpty()) {
            m_storedAnsweringIds.append(node->m_nodeId);
        }
        // In the order the session is offered: an address that refused it comes after every
        // other, and gets it at most once a poll; a silent one waits for its turn.
        for (const QString& address : book.sessionOrder(node->m_nodeId, listed)) {
            if (address != node->m_vykIp && book.mayOffer(node->m_nodeId, address)
                && !book.isBackingOff(node->m_nodeId, address))
                target.others.append(address);
        }
        if (target.others.isEmpty()) {
            // Nowhere else to look: the stored address alone is probed, so that its silence is
            // learnt and the recovery does not wait there at every poll, nor for long once its
            // processor answers again. One that refused the session answers; a silent one waits
            // for its turn.
            if (searching || node->m_vykIp.isEmpty() || !listed.contains(node->m_vykIp)
                || node->m_sessionRefusedAt == node->m_vykIp || book.isRefused(node->m_nodeId, node->m_vykIp)
                || book.isBackingOff(node->m_nodeId, node->m_vykIp))
                continue;
            target.probeStored = true;
            mp_owedSearch->pick(target);
            continue;
        }
        // Any processor answers the reachability probe: the address a pending server's probe
        // found in this pass is not taken for this node on that alone, only the session decides
        // (in the search, or at the hardware step's settings read).
        for (auto it = m_answeredRequests.begin(); it != m_answeredRequests.end();) {
            const TessuraRequestPtr& request = *it;
            if (request && request->m_hostId == node->m_nodeId && request->m_vykIp != node->m_vykIp
                && request->m_vykIp != book.acceptedAddress(node->m_nodeId)
                && request->m_serverProfileUuid.compare(node->m_jobId, Qt::CaseInsensitive) == 0) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 answered the reachability probe; it is taken only if it "
                                            "accepts the server's session")
                                 .arg(node->m_nodeId, request->m_vykIp));
                it = m_answeredRequests.erase(it);
            } else {
                ++it;
            }
        }
        if (searching)
            continue;
        if (node->m_vykIp.isEmpty()) {
            target.reason = QStringLiteral("no stored address");
        } else if (!listed.contains(node->m_vykIp)) {
            // The appliance ties the address to this hardware no more: whoever answers there,
            // the server's session does not go there again.
            target.reason = QStringLiteral("%1 is no longer listed for its hardware").arg(node->m_vykIp);
        } else if (node->m_sessionRefusedAt == node->m_vykIp || book.isRefused(node->m_nodeId, node->m_vykIp)) {
            // It answers, but as another server's processor: the probe would say nothing.
            target.reason = QStringLiteral("%1 refused its server's session").arg(node->m_vykIp);
            target.storedRefused = true;
        } else if (book.isBackingOff(node->m_nodeId, node->m_vykIp)) {
            // Silent lately: it is probed again when its turn comes, and meanwhile the others are
            // asked.
            target.reason = QStringLiteral("%1 does not answer").arg(node->m_vykIp);
        } else {
            // Probed first: only once the search finds it silent does it ask the appliance for a
            // session and the others with it, so a processor that still answers there costs none.
            target.probeStored = true;
            for (const QString& address : qAsConst(target.others))
                book.noteOffered(node->m_nodeId, address);
            mp_owedSearch->pick(target);
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("Node ID %1 owes its processor a publication and %2; the %3 other addresses Tessura "
                                    "Appliance IP %4 lists for server hardware %5 are tried with a session for that "
                                    "hardware")
                         .arg(node->m_nodeId, target.reason)
                         .arg(target.others.size())
                         .arg(applianceAddress, node->m_serverHardwareId));
        // Asked here, while the hardware read has the appliance at hand, once for the hardware
        // in this poll, under no lock that other work waits for.
        const int result =
            generateVykToken(node->m_jobId, target.token, false, applianceAddress, node->m_serverHardwareId);
        if (result != RC_OK || target.token.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1: no session for server hardware %2; its processor is looked for at "
                                        "the next poll")
                             .arg(node->m_nodeId, node->m_serverHardwareId));
            continue;
        }
        for (const QString& address : qAsConst(target.others))
            book.noteOffered(node->m_nodeId, address);
        mp_owedSearch->pick(target);
    }
}

bool CTessuraInterface::movesOnAnswer(const CNodeData& node) const
{
    // What the node manager hears before this poll's recovery: an address of the node's order
    // that accepted the server's session in this poll.
    const QString accepted = mp_processorAddresses->acceptedAddress(node.m_nodeId);
    if (accepted.isEmpty() || accepted == node.m_vykIp)
        return false;
    for (const TessuraRequestPtr& request : m_answeredRequests) {
        if (request && request->m_hostId == node.m_nodeId && request->m_vykIp == accepted
            && request->m_serverProfileUuid.compare(node.m_jobId, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void CTessuraInterface::startOwedSearch()
{
    // What the stop cut rests on no answer: nothing starts after it.
    if (CServiceStop::hasBegun()) {
        mp_owedSearch->dropPicked();
        return;
    }
    if (!mp_owedSearch->startPicked())
        KYT_LOG_INFO(QStringLiteral("The owed-address search of an earlier poll still runs; the nodes this poll picked "
                                    "wait for a later one"));
}

void CTessuraInterface::takeOwedSearchFindings()
{
    CProcessorAddresses& book = *mp_processorAddresses;
    // A search still under way may offer the session in this poll: the addresses it asks count
    // as offered in it, so no other path offers a refusing one the session again beside it.
    for (const COwedSearchTarget& target : mp_owedSearch->targetsUnderWay()) {
        for (const QString& address : target.others)
            book.noteOffered(target.nodeId, address);
    }
    QList<COwedSearchFinding> findings;
    qint64 elapsedMs = 0;
    if (!mp_owedSearch->takeFindings(findings, &elapsedMs))
        return;
    m_pollTimings.owedSearchMs = elapsedMs;
    for (const COwedSearchFinding& finding : qAsConst(findings)) {
        const COwedSearchTarget& target = finding.target;
        // A new order of the node since (or its removal) ended what was learnt under the last.
        if (!book.holdsOrder(target.nodeId, target.profileUuid))
            continue;
        if (finding.storedAnswered)
            book.noteAnswered(target.nodeId, target.stored);
        if (finding.storedSilent)
            book.noteSilent(target.nodeId, target.stored);
        if (!finding.checked)
            continue;
        for (const QString& address : finding.refused)
            book.noteRefused(target.nodeId, address);
        for (const QString& address : finding.silent)
            book.noteSilent(target.nodeId, address);
        if (finding.accepted.isEmpty())
            continue;
        if (target.storedRefused)
            book.noteRefused(target.nodeId, target.stored);
        book.noteAccepted(target.nodeId, finding.accepted);
        m_processorMoves.append(CProcessorMove{target.nodeId, target.profileUuid, target.stored, finding.accepted});
    }
}

bool CTessuraInterface::isOwedSearchRunning() const
{
    return mp_owedSearch->isRunning();
}
