#include "tessurarequest.h"

#include "nodedata.h"
#include "registerhelper.h"
#include "scheduletime.h"

REGISTER_HINTENT_CLASS(CTessuraRequest);

CTessuraRequest::CTessuraRequest()
{
    setName(QStringLiteral("CTessuraRequest"));
    addModifyMember(QStringLiteral("tessura_serverprofile_uuid"), QStringLiteral(""));
    addModifyMember(QStringLiteral("host_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("host_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vyk_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("qom_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("force_install_flag"), false);
    addModifyMember(QStringLiteral("install_type"), false);
    addModifyMember(QStringLiteral("update_status"), -1);
    addPrimaryKey(QStringLiteral("tessura_serverprofile_uuid"));
    enableActiveRecord();
}

CTessuraRequest::CTessuraRequest(const CTessuraRequest& other) = default;

CTessuraRequest& CTessuraRequest::operator=(const CTessuraRequest& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CTessuraRequest::~CTessuraRequest() = default;


bool CTessuraRequest::hasReachedDeployment(int nodeState)
{
    return (nodeState >= CNodeData::NODE_INSTALL_SUCCESS && nodeState <= CNodeData::NODE_ACTIVATED)
           || nodeState == CNodeData::NODE_ACTIVATING || nodeState == CNodeData::NODE_ACTIVATE_FAILED;
}

bool CTessuraRequest::holdsOutcome(const CNodeData& node)
{
    switch (node.m_state) {
    case CNodeData::NODE_SCHEDULE_FAILED:
        return true;
    case CNodeData::NODE_STAGE_FAILED:
        // A plain order whose staging failed before this start is taken up again by it; a
        // scheduled one is not, its time has passed.
        return node.m_stageFailedSinceStart || !node.m_scheduleDateTime.isEmpty();
    default:
        return (node.m_state >= CNodeData::NODE_STAGED && node.m_state <= CNodeData::NODE_ACTIVATED)
               || (node.m_state >= CNodeData::NODE_STAGING && node.m_state <= CNodeData::NODE_ACTIVATE_FAILED);
    }
}

bool CTessuraRequest::isSameSchedule(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
    // The same instant may come back written another way (fractions, offsets).
    if (CScheduleTime::isValid(a) && CScheduleTime::isValid(b))
        return CScheduleTime::parse(a) == CScheduleTime::parse(b);
    return a == b;
}

bool CTessuraRequest::isRunBy(const CNodeData& node) const
{
    const auto same = [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; };
    // The flag and the schedule count only when this poll read them from the processor's
    // settings; otherwise the node's stand.
    return same(node.m_jobId, m_serverProfileUuid) && same(node.m_nodeId, m_hostId) && same(node.m_qomId, m_qomId)
           && node.m_installType == m_installType && (!m_forceFlagRead || node.m_forceFlag == m_forceInstall)
           && (!m_forceFlagRead || isSameSchedule(node.m_scheduleDateTime, m_scheduleDateTime))
           && holdsOutcome(node) && !node.m_orderShownFinished;
}
