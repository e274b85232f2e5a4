/*
 * Sets up a vCenter record, keyed by an id that starts at a fixed default, and fills its plain
 * fields from the stored members on request.
 */
#include "vcenterserverdata.h"

#include "recordclasses.h"
#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CVcenterServerData);

CVcenterServerData::CVcenterServerData()
{
    setName(QStringLiteral("CVcenterServerData"));
    addModifyMember(QStringLiteral("vcenter_id"), QString::fromLatin1(DEFAULT_ID));
    addModifyMember(QStringLiteral("vcenter_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vcenter_username"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vcenter_password"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vcenter_status"), QStringLiteral(""));
    addPrimaryKey(QStringLiteral("vcenter_id"));
    enableActiveRecord();
}

// Copies the base part only: the plain fields are not taken over, so a copy needs its own
// fillPlainFields().
CVcenterServerData::CVcenterServerData(const CVcenterServerData& other)
    : CHIntentInheritor(other)
{
}

CVcenterServerData& CVcenterServerData::operator=(const CVcenterServerData& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CVcenterServerData::~CVcenterServerData() = default;


// The result speaks for the credentials alone. The address is read first because it names the
// vCenter in the error log, and it stays set when deciphering fails.
bool CVcenterServerData::fillPlainFields()
{
    bool ok = false;
    m_vcenterIp = getStringMember(QStringLiteral("vcenter_ip"), ok);
    return decipherCredentials(*this, QStringLiteral("vcenter_username"), QStringLiteral("vcenter_password"),
                               QStringLiteral("vCenter %1").arg(m_vcenterIp), m_userName, m_password);
}
