#include "tessuraappliancedata.h"

#include "recordclasses.h"
#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CTessuraApplianceData);

namespace {

// A function, not a static: the prototype is built during static initialisation.
QString sessionMember()
{
    return QStringLiteral("tessura_appliance_sessionid");
}

} // namespace

CTessuraApplianceData::CTessuraApplianceData()
{
    setName(QStringLiteral("CTessuraApplianceData"));
    addModifyMember(QStringLiteral("tessura_appliance_id"), QString::fromLatin1(DEFAULT_ID));
    addModifyMember(QStringLiteral("tessura_appliance_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("tessura_appliance_username"), QStringLiteral(""));
    addModifyMember(QStringLiteral("tessura_appliance_password"), QStringLiteral(""));
    addModifyMember(QStringLiteral("tessura_appliance_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("tessura_appliance_datetime"), QStringLiteral(""));
    addModifyMember(QStringLiteral("tessura_appliance_xapiversion"), QStringLiteral(""));
    addModifyMember(QStringLiteral("tessura_appliance_ldapdomainname"), QStringLiteral(""));
    // Kept so that the table keeps its columns; setSessionId() leaves it empty.
    addModifyMember(sessionMember(), QStringLiteral(""));
    // One row per appliance address. A table made when the fixed id was the key keeps its rows:
    // its unique index is rebuilt over the address and the id, which every row holds alike.
    addPrimaryKey(QStringLiteral("tessura_appliance_ip"));
    enableActiveRecord();
}

CTessuraApplianceData::CTessuraApplianceData(const CTessuraApplianceData& other)
    : CHIntentInheritor(other)
{
}

CTessuraApplianceData& CTessuraApplianceData::operator=(const CTessuraApplianceData& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

// The REST client belongs to the appliance interface, which releases it after the poll.
CTessuraApplianceData::~CTessuraApplianceData() = default;


bool CTessuraApplianceData::fillPlainFields()
{
    bool ok = false;
    m_applianceIp = getStringMember(QStringLiteral("tessura_appliance_ip"), ok);
    m_ldapDomainName = getStringMember(QStringLiteral("tessura_appliance_ldapdomainname"), ok);
    m_xApiVersion = getStringMember(QStringLiteral("tessura_appliance_xapiversion"), ok);
    return decipherCredentials(*this, QStringLiteral("tessura_appliance_username"),
                               QStringLiteral("tessura_appliance_password"),
                               QStringLiteral("appliance %1").arg(m_applianceIp), m_userName, m_password);
}

void CTessuraApplianceData::setSessionId(const QString& sessionId)
{
    m_sessionId = sessionId;
    addModifyMember(sessionMember(), QStringLiteral(""));
}
