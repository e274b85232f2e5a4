#include "tessurarequest.h"

#include "nodedata.h"
#include "registerhelper.h"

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

bool CTessuraRequest::isRunBy(const CNodeData& node) const
{
    const auto same = [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; };
    return same(node.m_jobId, m_serverProfileUuid) && same(node.m_nodeId, m_hostId) && same(node.m_qomId, m_qomId)
           && node.m_installType == m_installType && (!m_forceFlagRead || node.m_forceFlag == m_forceInstall)
           && hasReachedDeployment(node.m_state) && !node.m_orderShownFinished;
}
