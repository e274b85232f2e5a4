/*
 * Keeps for each node the last address noted as refusing, and tells whether that was in the
 * current poll. One mutex guards the notes and the poll start; node ids match whatever their case.
 */
#include "sessionrefusals.h"

#include <QDateTime>
#include <QMutexLocker>

void CSessionRefusals::pollBegun(qint64 pollStartMs)
{
    QMutexLocker locker(&m_mutex);
    // The start only moves forward: a repeated or older one drops no notes.
    if (pollStartMs <= m_pollStartMs)
        return;
    m_pollStartMs = pollStartMs;
    for (auto it = m_notes.begin(); it != m_notes.end();)
        it = it->atMs < pollStartMs ? m_notes.erase(it) : std::next(it);
}

void CSessionRefusals::note(const QString& nodeId, const QString& address)
{
    if (nodeId.isEmpty() || address.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    // A node has one note, so another address replaces the earlier one.
    Note& noted = m_notes[nodeId.toLower()];
    if (noted.address == address && noted.atMs >= m_pollStartMs && noted.atMs > 0)
        return;
    noted.address = address;
    noted.atMs = QDateTime::currentMSecsSinceEpoch();
}

void CSessionRefusals::forget(const QString& nodeId, const QString& address)
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_notes.find(nodeId.toLower());
    // A note that by now names another address stays.
    if (found != m_notes.end() && found->address == address)
        m_notes.erase(found);
}

void CSessionRefusals::forget(const QString& nodeId)
{
    QMutexLocker locker(&m_mutex);
    m_notes.remove(nodeId.toLower());
}

bool CSessionRefusals::refusedThisPoll(const QString& nodeId, const QString& address) const
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_notes.constFind(nodeId.toLower());
    // With a poll start of 1000, a note at 1000 counts, one at 999 does not.
    return found != m_notes.constEnd() && found->address == address && found->atMs >= m_pollStartMs;
}
