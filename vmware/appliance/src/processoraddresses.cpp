// What the session checks learnt about the addresses of each node's processor, and the order
// the server's session is offered in from it.
#include "processoraddresses.h"

#include <QDateTime>

#include <algorithm>

qint64 CProcessorAddresses::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void CProcessorAddresses::keepOrder(const QString& nodeId, const QString& profileUuid)
{
    auto it = m_nodes.find(nodeId);
    if (it == m_nodes.end()) {
        m_nodes[nodeId].profileUuid = profileUuid;
        return;
    }
    if (it->profileUuid.compare(profileUuid, Qt::CaseInsensitive) != 0) {
        *it = CNode();
        it->profileUuid = profileUuid;
    }
}

void CProcessorAddresses::forget(const QString& nodeId)
{
    m_nodes.remove(nodeId);
}

void CProcessorAddresses::keepListed(const QString& nodeId, const QStringList& listed)
{
    auto it = m_nodes.find(nodeId);
    if (it == m_nodes.end())
        return;
    if (!it->accepted.isEmpty() && !listed.contains(it->accepted))
        it->accepted.clear();
    for (auto refused = it->refused.begin(); refused != it->refused.end();) {
        if (listed.contains(*refused)) {
            ++refused;
        } else {
            it->offeredAtPoll.remove(*refused);
            refused = it->refused.erase(refused);
        }
    }
    for (auto silent = it->silent.begin(); silent != it->silent.end();) {
        if (listed.contains(silent.key()))
            ++silent;
        else
            silent = it->silent.erase(silent);
    }
    for (auto learnt = it->learntMs.begin(); learnt != it->learntMs.end();) {
        if (listed.contains(learnt.key()))
            ++learnt;
        else
            learnt = it->learntMs.erase(learnt);
    }
}

QStringList CProcessorAddresses::sessionOrder(const QString& nodeId, const QStringList& listed) const
{
    const auto it = m_nodes.constFind(nodeId);
    if (it == m_nodes.constEnd())
        return listed;
    QStringList first;
    QStringList last;
    for (const QString& address : listed) {
        if (address == it->accepted)
            first.prepend(address);
        else if (it->refused.contains(address))
            last.append(address);
        else
            first.append(address);
    }
    return first + last;
}

bool CProcessorAddresses::isRefused(const QString& nodeId, const QString& address) const
{
    const auto it = m_nodes.constFind(nodeId);
    return it != m_nodes.constEnd() && it->refused.contains(address);
}

bool CProcessorAddresses::mayOffer(const QString& nodeId, const QString& address) const
{
    const auto it = m_nodes.constFind(nodeId);
    if (it == m_nodes.constEnd() || !it->refused.contains(address))
        return true;
    return it->offeredAtPoll.value(address, -1) != m_poll;
}

bool CProcessorAddresses::isBackingOff(const QString& nodeId, const QString& address) const
{
    const auto it = m_nodes.constFind(nodeId);
    if (it == m_nodes.constEnd())
        return false;
    const auto silence = it->silent.constFind(address);
    return silence != it->silent.constEnd() && silence->askAtPoll > m_poll;
}

bool CProcessorAddresses::isSilent(const QString& nodeId, const QString& address) const
{
    const auto it = m_nodes.constFind(nodeId);
    return it != m_nodes.constEnd() && it->silent.contains(address);
}

QString CProcessorAddresses::acceptedAddress(const QString& nodeId) const
{
    return m_nodes.value(nodeId).accepted;
}

void CProcessorAddresses::noteOffered(const QString& nodeId, const QString& address)
{
    auto it = m_nodes.find(nodeId);
    if (it != m_nodes.end() && it->refused.contains(address))
        it->offeredAtPoll.insert(address, m_poll);
}

void CProcessorAddresses::noteAccepted(const QString& nodeId, const QString& address)
{
    CNode& node = m_nodes[nodeId];
    node.accepted = address;
    node.learntMs.insert(address, nowMs());
    node.refused.remove(address);
    node.offeredAtPoll.remove(address);
    node.silent.remove(address);
}

void CProcessorAddresses::noteRefused(const QString& nodeId, const QString& address)
{
    CNode& node = m_nodes[nodeId];
    if (node.accepted == address)
        node.accepted.clear();
    node.refused.insert(address);
    node.learntMs.insert(address, nowMs());
    node.silent.remove(address);
}

void CProcessorAddresses::noteSilent(const QString& nodeId, const QString& address)
{
    CNode& node = m_nodes[nodeId];
    // Silent now: whoever accepted or refused the session there is not there any more.
    if (node.accepted == address)
        node.accepted.clear();
    node.refused.remove(address);
    node.offeredAtPoll.remove(address);
    node.learntMs.insert(address, nowMs());
    CSilence& silence = node.silent[address];
    ++silence.times;
    silence.askAtPoll = m_poll + 1 + std::min(silence.times, int(kMaxSilentPollsSkipped));
}

void CProcessorAddresses::noteAnswered(const QString& nodeId, const QString& address)
{
    auto it = m_nodes.find(nodeId);
    if (it == m_nodes.end())
        return;
    it->silent.remove(address);
    it->learntMs.insert(address, nowMs());
}

bool CProcessorAddresses::noteSilentOnRecord(const QString& nodeId, const QString& address, qint64 sinceMs)
{
    CNode& node = m_nodes[nodeId];
    if (node.silent.contains(address))
        return true;
    // What a check of this book's learnt there since is newer than the record.
    if (node.learntMs.value(address, -1) >= sinceMs)
        return false;
    if (node.accepted == address)
        node.accepted.clear();
    node.refused.remove(address);
    node.offeredAtPoll.remove(address);
    node.learntMs.insert(address, sinceMs);
    // Asked in this poll: the record may be older than the processor's comeback, and only a
    // check tells.
    CSilence& silence = node.silent[address];
    silence.times = 1;
    silence.askAtPoll = m_poll;
    return true;
}

bool CProcessorAddresses::holdsOrder(const QString& nodeId, const QString& profileUuid) const
{
    const auto it = m_nodes.constFind(nodeId);
    return it != m_nodes.constEnd() && it->profileUuid.compare(profileUuid, Qt::CaseInsensitive) == 0;
}
