#ifndef KYTESXI_RISPROCESSORCACHE_H
#define KYTESXI_RISPROCESSORCACHE_H

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include "retcode.h"

// What one poll learns about each management processor and need not ask again: where the
// service's provider and namespaces are (provider discovery) and whether the firmware is new
// enough. Kept per processor address and session token, for at most one poll interval; an
// entry goes as soon as any request to its processor fails, is refused (401) or finds nothing
// (404), and when the service's provider is removed. Another client may remove the provider
// within the poll while the session stays valid, so an adapter does not trust the links it takes
// from here as it trusts its own: a link that finds nothing sends it looking afresh (see
// CRISAdapter::setProcessorCache). Owned by the state publisher and handed to its adapters; used
// by its thread and by the appliance interface's direct calls, guarded by its own mutex.
class CRISProcessorCache
{
public:
    // How long an entry serves (before time scaling): one poll of the service.
    static constexpr int kLifetimeMs = 300000;

    struct Links {
        QString provider;
        QString toolNamespace;
        QString osSettings;
    };

    CRISProcessorCache();

    // The links a discovery on this processor found with this session; false when unknown.
    [[nodiscard]] bool discovery(const QString& address, const QString& session, Links& links) const;
    // Keeps the links of a discovery that found the service's tool namespace.
    void storeDiscovery(const QString& address, const QString& session, const Links& links);
    // The outcome of this processor's firmware check with this session; false when unknown.
    [[nodiscard]] bool firmwareCheck(const QString& address, const QString& session, RetCode& code) const;
    // Keeps a firmware check that the processor answered (usable, or too old).
    void storeFirmwareCheck(const QString& address, const QString& session, RetCode code);
    // Forgets everything about this processor.
    void drop(const QString& address);
    void clear();
    // Processors with an entry (tests).
    int size() const;

private:
    struct Entry {
        QString session;
        qint64 createdMs = 0;
        bool discovered = false;
        Links links;
        bool firmwareChecked = false;
        RetCode firmwareCode = RC_OK;
    };

    // The live entry of this processor and session, or null; an expired one is dropped.
    const Entry* find(const QString& address, const QString& session) const;
    Entry& entryFor(const QString& address, const QString& session);

    Q_DISABLE_COPY(CRISProcessorCache)

    mutable QMutex m_mutex;
    mutable QHash<QString, Entry> m_entries; // by processor address
    QElapsedTimer m_clock;
};

#endif
