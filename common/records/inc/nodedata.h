#ifndef KYTESXI_NODEDATA_H
#define KYTESXI_NODEDATA_H

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "hintentinheritor.h"
#include "retcode.h"

// One ESXi server under update: its stored members and the working state the node manager and
// its helpers keep beside them. The node manager's mutex serialises access; the object itself
// takes no lock.
class CNodeData : public CHIntentInheritor
{
public:
    // The node state, stored in node_state: the numbers are persistent and never move. Several
    // numbers share a display text; see convertNodeStateToString().
    enum nodeStatus : int {
        NODE_PENDING = 1,
        NODE_REQUEST_ACCEPTED = 2,
        NODE_REQUEST_CHANGED = 3,
        NODE_PENDING_UNUSED_4 = 4,
        NODE_PENDING_UNUSED_5 = 5,
        NODE_STAGED = 6,
        NODE_INSTALLING_UNUSED_7 = 7,
        NODE_INSTALLING_UNUSED_8 = 8,
        NODE_INSTALL_SUCCESS = 9,
        NODE_INSTALL_SUCCESS_REBOOT_REQUIRED = 10,
        NODE_INSTALL_UP_TO_DATE = 11,
        NODE_INSTALL_GENERAL_FAILURE = 12,
        NODE_INSTALL_BAD_PARAMETER = 13,
        NODE_INSTALL_COMPONENT_FAILED = 14,
        NODE_INSTALL_LAUNCH_FAILED = 15,
        NODE_INSTALLING_UNUSED_16 = 16,
        // Not set by the service; the reboot handling treats it like 10.
        NODE_INSTALLED_PENDING_REBOOT = 17,
        NODE_ACTIVATED = 18,
        NODE_ACTIVATED_UNUSED_19 = 19,
        NODE_UNUSED_20 = 20,
        NODE_STAGE_FAILED = 21,
        NODE_DEPLOYING = 22,
        NODE_STAGING = 23,
        NODE_ACTIVATING = 24,
        NODE_ACTIVATE_FAILED = 25,
        NODE_FORCE_FLAG_READ = 26,
        NODE_FORCE_FLAG_UNREADABLE = 27,
        NODE_VYK_UNREACHABLE = 28,
        NODE_SCHEDULED = 29,
        NODE_SCHEDULE_DELAYED = 30,
        NODE_SCHEDULE_FAILED = 31,
        // The processor needs the service's REST provider registered.
        NODE_UNINITIALIZED = 32,
    };

    // The node's synchronisation with its management processor, stored in node_ris_sync_state.
    enum RISSyncStatus : int {
        RIS_IN_SYNC = 1,
        RIS_MARKED_FOR_RECOVERY = 2,
        RIS_VYK_UNREACHABLE_AT_INTAKE = 4,
        RIS_PROVIDER_REGISTRATION_FAILED = 5,
    };

    // A processor token older than this is replaced before use.
    static constexpr int TOKEN_MAX_AGE_MS = 20 * 60 * 1000;

    CNodeData();
    // Copies and assignments carry the members only; the working state below starts afresh
    // (the node manager copies the fields it needs one by one).
    CNodeData(const CNodeData& other);
    CNodeData& operator=(const CNodeData& other);
    ~CNodeData() override;

    KYT_HINTENT_CLASS(CNodeData)

    // The display text of a state; a null string for the numbers without one and for any
    // value outside 1 to 32.
    static QString convertNodeStateToString(nodeStatus state);

    // Milliseconds of a monotonic clock: token ages must survive changes of the wall clock.
    static qint64 tokenClockMs();
    // Notes that m_vykToken was obtained at nowMs (tokenClockMs()).
    void markTokenObtained(qint64 nowMs);
    // True when there is no token yet or it was obtained more than TOKEN_MAX_AGE_MS (scaled by
    // the service's time scale) before nowMs.
    bool isTokenDue(qint64 nowMs) const;
    // The same with another age limit (milliseconds, already scaled); below 0 every token is due.
    bool isTokenDue(qint64 nowMs, qint64 maxAgeMs) const;
    // The run's own message: a force flag not yet read (47) and a silent processor (77) are shown
    // beside it in the node table and the status report, never told as the run's outcome.
    RetCode runMessage() const
    {
        return m_messageId == RC_FORCE_FLAG_UNREAD || m_messageId == RC_VYK_NOT_REACHABLE ? m_runMessageId : m_messageId;
    }

    // The stored member each field mirrors is named beside it; the node manager copies between
    // them. Fields without one live in memory only.
    QString m_nodeId;           // node_id: the host ID vCenter gives the server
    QString m_nodeIp;           // node_ip
    QString m_vykIp;            // node_vyk_ip
    // Tried in order; the first that answers becomes m_vykIp.
    QStringList m_vykIpCandidates;
    // Session token of the management processor's REST service, obtained through the appliance.
    QString m_vykToken;
    // Install-state text last read from the processor's operating-system settings.
    QString m_vykInstallState;
    QString m_jobId;            // node_job_id: the server profile whose request made the node
    QString m_vcenterIp;        // node_vcenter_ip
    nodeStatus m_state = NODE_PENDING; // node_state
    QString m_qomId;            // node_qom_id
    QString m_qomVersion;       // node_qom_version
    QString m_qomUri;           // node_qom_uri
    QString m_installType;      // node_install_type
    QString m_scheduleDateTime = QStringLiteral("");        // node_schedule_datetime
    QString m_scheduledType = QStringLiteral("");           // node_scheduled_type
    QString m_scheduleDelayedDateTime = QStringLiteral(""); // node_schedule_delayed_datetime
    QString m_scheduleStatus = QStringLiteral("");          // node_schedule_status
    int m_scheduledRecurrence = 1;                          // node_scheduled_recurrence
    int m_uptime = -1;          // node_uptime
    int m_prevUptime = -1;      // node_prev_uptime
    // When vCenter was asked for m_uptime (UTC, milliseconds since the epoch); 0 unknown.
    qint64 m_uptimeCollectedMs = 0; // node_uptime_collected_at
    // When the deployment run whose results the node holds ended (UTC, milliseconds since the
    // epoch); 0 unknown. A reboot counts for this run only when the host booted after it.
    qint64 m_deployEndMs = 0;       // node_deploy_end
    // The node was given up as ActivateFailed while its host's reboot may still come (its
    // request left, or it was never seen): the reboot check keeps watching the host's uptime, and
    // a boot after the deployment's end still makes the node Activated. Set only where the node
    // manager gives a reboot up; any later change of the node's state ends it.
    bool m_rebootWatched = false;   // node_reboot_watched
    // The appliance showed the node's order no longer pending at a poll after its deployment:
    // the same order pending again is an operator's retry. It belongs to the outcome it was read
    // for: any new request and any change of the node's state clear it.
    bool m_orderShownFinished = false; // node_order_shown_finished
    // While a node that already ran its order shows its processor unreachable (message 77),
    // the run's own message, shown again once the processor answers.
    RetCode m_runMessageId = RC_SUCCESS; // node_run_message_id
    // When the write of the node's outcome (a failure, a deployment's end, Activated) into the
    // server settings was answered as taken (UTC, milliseconds since the epoch); 0 while it is
    // owed or the node holds no outcome. Any change of state clears it. Only a read of that page
    // begun after it can show the operator's retry.
    qint64 m_outcomeTakenMs = 0; // node_outcome_taken_at
    // What the service last wrote into the server settings for this node and what of it is still
    // owed there (CStateWriteRecord's text; empty for none). Only the node table changes it, when
    // a publication step stores a record before its write goes out or once a read shows it taken.
    QString m_stateWriteRecord; // node_state_write
    // When the node manager last changed the node's state (UTC, milliseconds since the epoch); 0
    // for a state loaded at a start or never changed since. Not stored: a read the appliance
    // interface began before a start ends with that process, so every read a note of the
    // appliance's view comes from began after the states a start loads. A copy holding a state
    // entered no later than the server settings took that state holds that very outcome, not a
    // later one of the same name.
    qint64 m_stateSinceMs = 0;
    // Published to the processor as "OperationRequestor".
    QString m_operationRequestor;
    QString m_applianceIp;      // node_appliance_ip
    QString m_serverHardwareId; // node_server_hardware_id
    // The force flag the node's run takes: the one the server settings held when the node took
    // its order (the page's "ForceInstall"). node_force_flag.
    bool m_forceFlag = false;   // node_force_flag
    // The force flag the order's profile named when the node took it ("forceInstallFirmware"):
    // 1 or 0, -1 where not known (a row of an earlier release). What the verdict compares the
    // profile's flag at later polls with; node_profile_force_flag.
    int m_profileForceFlag = -1;
    bool m_hasFailedDependency = false;  // node_has_failed_dependency
    bool m_hasOmittedComponents = false; // node_has_omitted_components
    int m_componentCount = 0;   // node_component_count
    bool m_scheduledNode = false;        // node_scheduled_node
    bool m_installerSuccess = false;     // node_installer_success
    QString m_nodeStatusText;   // node_status: the engine's result word
    // "Yes" or "No", published as "RebootRequiredAfterDeploy"; node_reboot_required, empty
    // there for none.
    QString m_rebootRequired;
    QList<HSharedPtr> m_deployedComponents; // node_deployed_component_list
    QList<HSharedPtr> m_failedDependencies; // node_failed_dependency_list
    int m_firmwareCompCount = 0; // node_firmware_comp_count
    int m_softwareCompCount = 0; // node_software_comp_count
    RetCode m_messageId = RC_SUCCESS;       // node_message_id
    QList<RetCode> m_additionalMessageIds;  // node_message_ids
    // Sent with the additional message "ComponentFailedToDeploy".
    QStringList m_failedComponentNames;
    // The update engine's error codes (dot-separated message identifiers) for the node from its
    // execution details, oldest first, and the last of them; message arguments when no
    // component names failed, and the status report's hint key.
    QStringList m_engineErrorCodes;
    QString m_engineErrorCode;
    RISSyncStatus m_risSyncState = RIS_IN_SYNC; // node_ris_sync_state
    // Set by the state publisher once the node's state change is shown on its processor; the job
    // manager clears it on the copies it picks for the next state change. Not stored.
    bool m_stateChanged = false;
    // The processor address whose last answer to a publication of this node refused the
    // server's session (401): the owed-address search looks past it as past a dead one while
    // the node still holds it. Empty while none did. Not stored: a start learns it again from
    // the first publication there.
    QString m_sessionRefusedAt;
    // The stored address, when a check there found its processor silent (a publication left
    // without answer, or the owed-address search's probe) and nothing has answered there since;
    // empty while none did. Stored (node_vyk_silent), so that a start does not wait there again
    // before a check says otherwise.
    QString m_vykSilentAt;
    // When m_vykSilentAt was learnt by this process; 0 for one a start read from the table. Not
    // stored.
    qint64 m_vykSilentSinceMs = 0;
    // When m_vykToken was obtained, in tokenClockMs(); -1 before the first token.
    qint64 m_tokenObtainedMs = -1;
    // The node's state when the node manager handed this snapshot out: an answer that comes back
    // on it belongs to that state, whatever the answer itself says. -1 on a copy that was not
    // handed out. Not stored.
    int m_handedOutState = -1;
    // What the state publisher changed on a node that a walk of the node manager's own hands
    // back (RisMark flags), and whether a processor refused the node's token or left its publication
    // without answer. RIS_MARK_REBUILT
    // stands alone: the copy is the node table's record a provider rebuild wrote onto the
    // processor. Not stored.
    enum RisMark {
        RIS_MARK_STATE = 1,
        RIS_MARK_SYNC = 2,
        RIS_MARK_MESSAGE = 4,
        RIS_MARK_TOKEN_REFUSED = 8,
        RIS_MARK_REBUILT = 16,
        // The processor at m_vykIp left a publication of the node without answer.
        RIS_MARK_SILENT = 32
    };
    int m_risMarks = 0;
    // The state, sync state and message the walk found on the node when it began: a mark is
    // taken over only by a stored node that still holds them. Set with the marks. Not stored.
    int m_risStartState = 0;
    int m_risStartSyncState = 0;
    int m_risStartMessageId = 0;
};

// Nodes cross threads as snapshots: the node manager keeps its node table to itself and hands
// out copies made for the purpose (a copy carries the stored members; the sender fills in the
// working fields the receiver needs). Once sent, a copy is the receiver's: the sender never
// looks at it again, so no two threads ever share a node.
typedef QSharedPointer<CNodeData> NodeDataPtr;
typedef QList<NodeDataPtr> NodeDataList;

Q_DECLARE_METATYPE(NodeDataPtr)

#endif
