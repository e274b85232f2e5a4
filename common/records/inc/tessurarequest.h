#ifndef KYTESXI_TESSURAREQUEST_H
#define KYTESXI_TESSURAREQUEST_H

#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QSharedPointer>
#include <QString>

#include "hintentinheritor.h"

class CNodeData;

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

    // Whether the node holds an outcome of this very order, so that taking the order again
    // would take the node back over it (stage, deploy or reboot its host a second time, or
    // show a failure as pending): the node holds the same order (profile, host, baseline,
    // install type; the force flag and the schedule as an instant only where this poll read
    // them from the processor, otherwise the node's count), is in a state of that order's run or
    // its failure (holdsOutcome), and the appliance has not shown the order finished since
    // (after which a pending order is an operator's retry). The processor and vCenter
    // addresses are where the order is carried out, not what it asks for.
    bool isRunBy(const CNodeData& node) const;
    // The node states a run reaches once its host has been deployed.
    static bool hasReachedDeployment(int nodeState);
    // Whether the node's state is an outcome of its order that a request of that same order
    // must not take back: any state of its run (Staged to Activated, Staging to
    // ActivateFailed), ScheduleFailed, and StageFailed of a scheduled order or one failed since
    // this start.
    static bool holdsOutcome(const CNodeData& node);
    // Two schedule texts name the same instant (both empty: no schedule).
    static bool isSameSchedule(const QString& a, const QString& b);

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
    bool m_forceInstall = false;
    // The force flag was read from the processor in this poll; otherwise m_forceInstall is the
    // last one read, or the profile's.
    bool m_forceFlagRead = false;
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
