/*
 * Remembers, per processor address, the discovered links and the firmware check result, both tied
 * to one session token and a limited lifetime. Lookups and stores go through find, which discards
 * a stale entry; stores then create a new one through entryFor. The public methods hold m_mutex,
 * while find and entryFor rely on their caller holding it.
 */
#include "risprocessorcache.h"

#include <QMutexLocker>

#include "global.h"

CRISProcessorCache::CRISProcessorCache()
{
    m_clock.start();
}

// The pointer leads into m_entries, so it is good only while the caller keeps the lock and the map
// is unchanged.
const CRISProcessorCache::Entry* CRISProcessorCache::find(const QString& address, const QString& session) const
{
    const auto it = m_entries.constFind(address);
    if (it == m_entries.constEnd())
        return nullptr;
    // Another token is another session: what was learnt with the old one vouches for nothing.
    if (it->session != session || session.isNull()
        || m_clock.elapsed() - it->createdMs >= CGlobal::scaledMs(kLifetimeMs)) {
        m_entries.erase(it);
        return nullptr;
    }
    return &it.value();
}

CRISProcessorCache::Entry& CRISProcessorCache::entryFor(const QString& address, const QString& session)
{
    // The creation time is set only here, so storing the second result in a live entry does not
    // prolong its life.
    if (!find(address, session)) {
        Entry fresh;
        fresh.session = session;
        fresh.createdMs = m_clock.elapsed();
        m_entries.insert(address, fresh);
    }
    return m_entries[address];
}

bool CRISProcessorCache::discovery(const QString& address, const QString& session, Links& links) const
{
    QMutexLocker locker(&m_mutex);
    const Entry* entry = find(address, session);
    // An entry may hold just the firmware result; links is then left untouched.
    if (!entry || !entry->discovered)
        return false;
    links = entry->links;
    return true;
}

void CRISProcessorCache::storeDiscovery(const QString& address, const QString& session, const Links& links)
{
    if (address.isEmpty() || session.isNull() || links.toolNamespace.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    Entry& entry = entryFor(address, session);
    entry.discovered = true;
    entry.links = links;
}

bool CRISProcessorCache::firmwareCheck(const QString& address, const QString& session, RetCode& code) const
{
    QMutexLocker locker(&m_mutex);
    const Entry* entry = find(address, session);
    if (!entry || !entry->firmwareChecked)
        return false;
    code = entry->firmwareCode;
    return true;
}

void CRISProcessorCache::storeFirmwareCheck(const QString& address, const QString& session, RetCode code)
{
    // Other outcomes are not kept, and a result stored earlier stays as it was.
    if (address.isEmpty() || session.isNull() || (code != RC_OK && code != RC_VYK_VERSION_TOO_LOW))
        return;
    QMutexLocker locker(&m_mutex);
    Entry& entry = entryFor(address, session);
    entry.firmwareChecked = true;
    entry.firmwareCode = code;
}

void CRISProcessorCache::drop(const QString& address)
{
    QMutexLocker locker(&m_mutex);
    m_entries.remove(address);
}

void CRISProcessorCache::clear()
{
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
}

int CRISProcessorCache::size() const
{
    QMutexLocker locker(&m_mutex);
    // Stale entries count too until a lookup of their address removes them.
    return m_entries.size();
}
