#include "nodedata.h"

#include <QElapsedTimer>

#include "global.h"
#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CNodeData);

CNodeData::CNodeData()
{
    // Nodes are made by the thousand (a poll's intake, the load at start-up). Once the class's
    // prototype is registered, a node takes its members from it: the names, kinds, defaults and
    // key that the code below gives the prototype, copied as they stand instead of added one
    // name at a time.
    const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CNodeData"));
    if (!prototype.isNull()) {
        copyHIntent(*prototype);
        return;
    }
    setName(QStringLiteral("CNodeData"));
    // Every node of the table is made here: room for its 43 members and the 5 every record
    // carries at once.
    reserveMembers(48);
    addModifyMember(QStringLiteral("node_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_vyk_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_vcenter_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_job_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_state"), 1);
    addModifyMember(QStringLiteral("node_ris_sync_state"), 1);
    addModifyMember(QStringLiteral("node_qom_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_qom_version"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_qom_uri"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_force_flag"), false);
    addModifyMember(QStringLiteral("node_install_type"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_uptime"), -1);
    addModifyMember(QStringLiteral("node_prev_uptime"), -1);
    addModifyMember(QStringLiteral("node_has_failed_dependency"), false);
    addModifyMember(QStringLiteral("node_has_omitted_components"), false);
    addModifyMember(QStringLiteral("node_installer_success"), false);
    addModifyMember(QStringLiteral("node_status"), QStringLiteral(""));
    // Both lists are kept as JSON text: a plain object whose one list member bears the
    // column's name.
    addModifyMember(QStringLiteral("node_deployed_component_list"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_failed_dependency_list"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_component_count"), 0);
    addModifyMember(QStringLiteral("node_firmware_comp_count"), 0);
    addModifyMember(QStringLiteral("node_software_comp_count"), 0);
    addModifyMember(QStringLiteral("node_appliance_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_server_hardware_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_message_id"), 0);
    addModifyMember(QStringLiteral("node_message_ids"), IntList());
    addModifyMember(QStringLiteral("node_scheduled_node"), false);
    addModifyMember(QStringLiteral("node_schedule_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_schedule_datetime"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_schedule_delayed_datetime"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_scheduled_type"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_scheduled_recurrence"), 1);
    // Added later: a database of an earlier version gains them with 0 (unknown).
    addModifyMember(QStringLiteral("node_uptime_collected_at"), qlonglong(0));
    addModifyMember(QStringLiteral("node_deploy_end"), qlonglong(0));
    // Added later still: an earlier version's database gains it unset (no node watched).
    addModifyMember(QStringLiteral("node_reboot_watched"), false);
    // Added later again: an earlier version's database gains them as "not shown finished" and
    // no held message.
    addModifyMember(QStringLiteral("node_order_shown_finished"), false);
    addModifyMember(QStringLiteral("node_run_message_id"), 0);
    // Added later again: an earlier version's database gains it as -1 (not known), which every
    // row this version writes replaces. A node read with -1 that holds an outcome not noted shown
    // finished is owed to its server settings (COrderVerdict::owesOutcomeWithoutTakenTime): the
    // first recovery writes it there again, and a Pending counts as a retry only from the answer
    // of that write.
    addModifyMember(QStringLiteral("node_outcome_taken_at"), qlonglong(-1));
    // Added later again: an earlier version's database gains it empty (no address known silent).
    addModifyMember(QStringLiteral("node_vyk_silent"), QStringLiteral(""));
    // Added later again: an earlier version's database gains it empty (no reboot-required text
    // known, as that version showed after a start).
    addModifyMember(QStringLiteral("node_reboot_required"), QStringLiteral(""));
    // Added later again: an earlier version's database gains it empty (no state write known, and
    // none owed).
    addModifyMember(QStringLiteral("node_state_write"), QStringLiteral(""));
    // Added later again: an earlier version's database gains it as -1. Every row this version
    // writes holds 2: its outcome was stored owed before its publication went out, its taken time
    // noted at the answer of the write that put it into the server settings, also where its
    // results or message were still owed, and its "shown finished" mark ended at every change of
    // state. A row with 1 is of the release that began the first two but kept the mark across
    // changes of state; a row with -1 is of a version that noted that time only once nothing else
    // was owed: its outcome without a time is read owed, whatever its sync state, as one of a
    // table without the time (COrderVerdict::owesOutcomeWithoutTakenTime). On a row below 2 a mark
    // without a taken time is read as none (CNodeManager::loadNodeDataByHIntent).
    addModifyMember(QStringLiteral("node_owed_rule"), -1);
    // Added later again: an earlier version's database gains it as -1 (the flag the profile named
    // not known): such a node's order is compared by the rest of what it asks until it takes
    // another, so no run starts again on a flag that release may have taken from the page alone.
    addModifyMember(QStringLiteral("node_profile_force_flag"), -1);
    addPrimaryKey(QStringLiteral("node_id"));
    enableActiveRecord();
}

CNodeData::CNodeData(const CNodeData& other)
    : CHIntentInheritor(other)
{
}

CNodeData& CNodeData::operator=(const CNodeData& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CNodeData::~CNodeData() = default;


QString CNodeData::convertNodeStateToString(nodeStatus state)
{
    switch (state) {
    case NODE_PENDING:
    case NODE_REQUEST_ACCEPTED:
    case NODE_REQUEST_CHANGED:
    case NODE_PENDING_UNUSED_4:
    case NODE_PENDING_UNUSED_5:
        return QStringLiteral("Pending");
    case NODE_STAGED:
        return QStringLiteral("Staged");
    case NODE_INSTALLING_UNUSED_7:
    case NODE_INSTALLING_UNUSED_8:
    case NODE_INSTALL_SUCCESS:
    case NODE_INSTALL_UP_TO_DATE:
    case NODE_INSTALLING_UNUSED_16:
    case NODE_DEPLOYING:
        return QStringLiteral("Installing");
    case NODE_INSTALL_SUCCESS_REBOOT_REQUIRED:
    case NODE_INSTALLED_PENDING_REBOOT:
        return QStringLiteral("InstalledPendingReboot");
    case NODE_INSTALL_GENERAL_FAILURE:
    case NODE_INSTALL_BAD_PARAMETER:
    case NODE_INSTALL_COMPONENT_FAILED:
    case NODE_INSTALL_LAUNCH_FAILED:
        return QStringLiteral("InstallFailed");
    case NODE_ACTIVATED:
    case NODE_ACTIVATED_UNUSED_19:
        return QStringLiteral("Activated");
    case NODE_STAGE_FAILED:
        return QStringLiteral("StageFailed");
    case NODE_STAGING:
        return QStringLiteral("Staging");
    case NODE_ACTIVATING:
        return QStringLiteral("Activating");
    case NODE_ACTIVATE_FAILED:
        return QStringLiteral("ActivateFailed");
    case NODE_SCHEDULED:
        return QStringLiteral("Scheduled");
    case NODE_SCHEDULE_DELAYED:
        return QStringLiteral("ScheduleDelayed");
    case NODE_SCHEDULE_FAILED:
        return QStringLiteral("ScheduleFailed");
    case NODE_UNINITIALIZED:
        return QStringLiteral("Uninitialized");
    case NODE_UNUSED_20:
    case NODE_FORCE_FLAG_READ:
    case NODE_FORCE_FLAG_UNREADABLE:
    case NODE_VYK_UNREACHABLE:
        break;
    }
    return QString();
}

qint64 CNodeData::tokenClockMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

void CNodeData::markTokenObtained(qint64 nowMs)
{
    m_tokenObtainedMs = nowMs;
}

bool CNodeData::isTokenDue(qint64 nowMs) const
{
    return isTokenDue(nowMs, CGlobal::scaledMs(TOKEN_MAX_AGE_MS));
}

bool CNodeData::isTokenDue(qint64 nowMs, qint64 maxAgeMs) const
{
    if (m_vykToken.isEmpty() || m_tokenObtainedMs < 0 || maxAgeMs < 0)
        return true;
    // A stamp later than now tells nothing about the age: the token is replaced, not trusted.
    const qint64 age = nowMs - m_tokenObtainedMs;
    return age < 0 || age > maxAgeMs;
}
