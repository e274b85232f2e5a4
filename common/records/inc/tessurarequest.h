#ifndef KYTESXI_TESSURAREQUEST_H
#define KYTESXI_TESSURAREQUEST_H

#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QSharedPointer>
#include <QString>

#include "hintentinheritor.h"
#include "orderverdict.h"

// An update request that an appliance server profile asks for, made or refreshed by the
// appliance interface at every poll. The service works on the plain fields; the members are
// never given values. Used by one thread at a time; not locked.
class CTessuraRequest : public CHIntentInheritor
{
public:
    CTessuraRequest();
    // A copy carries the working state too, so a request keeps its progress across polls.
    CTessuraRequest(const CTessuraRequest& other);
    // Assignment replaces the members only; the target keeps its working state.
    CTessuraRequest& operator=(const CTessuraRequest& other);
    ~CTessuraRequest() override;

    KYT_HINTENT_CLASS(CTessuraRequest)

    // The request's identity.
    QString m_serverProfileUuid;
    QString m_vykIp;
    // Host ID of the server in vCenter.
    QString m_hostId;
    QString m_hostIp;
    QString m_vcenterIp;
    // Baseline ID and bundle URI from the profile's firmware settings.
    QString m_qomId;
    QString m_qomUri;
    // The force flag the server settings hold ("ForceInstall"): the one a run that starts takes.
    bool m_forceInstall = false;
    // The force flag was read from the processor in this poll; otherwise m_forceInstall is the
    // last one read, or the profile's.
    bool m_forceFlagRead = false;
    // The force flag the profile names ("forceInstallFirmware"), read at every poll as the
    // baseline and install type are: part of the order (COrderVerdict::orderOf), so its change is
    // a change of the order, while the page's flag alone changes none.
    bool m_profileForceInstall = false;
    // When this poll's read of the processor's server settings began (UTC, milliseconds since the
    // epoch), the install state that page itself held ("" where it held none) and the order it
    // named (CRISInterface::orderOfServerSettings); 0, "" and no order while this poll did not
    // read it. The verdict's sign of a retry reads these, never the appliance's own view of the
    // order, nor the profile's: a page that names another order retries nothing.
    qint64 m_settingsReadMs = 0;
    QString m_settingsState;
    COrderVerdict::Order m_settingsOrder;
    // New, or its profile changed since it was last queued; cleared when it is queued.
    bool m_newOrChanged = true;
    // Cleared when the appliance interface learns that the update completed.
    bool m_queued = false;
    QString m_installType;
    QString m_serverHardwareId;
    QString m_applianceIp;
    QString m_scheduleDateTime;
    QString m_scheduleDelayedDateTime;
    QString m_scheduleStatus;
    QString m_scheduledType;
    int m_scheduledRecurrence = 0;
    bool m_scheduled = false;
    // 1 pending, 3 update completed, 4 idle, 5 scheduled, 6 schedule delayed,
    // 7 any other install state, 8 uninitialized.
    int m_updateStatus = 4;
    // 2 when the management processor could not be reached or had no usable address.
    int m_vykConnectivity = 0;
};

// Requests cross threads as snapshots: the appliance interface keeps its own requests and hands
// copies on (a copy carries the working state too). Once sent, a copy is the receiver's.
typedef QSharedPointer<CTessuraRequest> TessuraRequestPtr;
typedef QList<TessuraRequestPtr> TessuraRequestList;
// Appliance address -> its requests.
typedef QMultiHash<QString, TessuraRequestPtr> TessuraRequestMultiHash;

Q_DECLARE_METATYPE(TessuraRequestPtr)
Q_DECLARE_METATYPE(TessuraRequestMultiHash)

#endif
