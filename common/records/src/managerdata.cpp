/*
 * Defines the database record of a manager's address, login, status and API version, all held as
 * text.
 */
#include "managerdata.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CManagerData);

CManagerData::CManagerData()
{
    setName(QStringLiteral("CManagerData"));
    addModifyMember(QStringLiteral("manager_type"), QStringLiteral(""));
    addModifyMember(QStringLiteral("manager_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("manager_username"), QStringLiteral(""));
    addModifyMember(QStringLiteral("manager_password"), QStringLiteral(""));
    addModifyMember(QStringLiteral("manager_ldapdomainname"), QStringLiteral(""));
    addModifyMember(QStringLiteral("manager_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("manager_xapi_version"), QStringLiteral(""));
    // The type alone is the key, so two managers of one type cannot each have a row, even with
    // different manager_ip values.
    addPrimaryKey(QStringLiteral("manager_type"));
    enableActiveRecord();
}

CManagerData::CManagerData(const CManagerData& other) = default;

CManagerData::~CManagerData() = default;

