/*
 * Sets up a request record with its defaults, keyed by the server profile's uuid, so that one
 * profile has one row.
 */
#include "tessurarequest.h"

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

// Forwards to the base only. A data member added to this class must be assigned here as well,
// whereas the defaulted copy constructor would pick it up by itself.
CTessuraRequest& CTessuraRequest::operator=(const CTessuraRequest& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CTessuraRequest::~CTessuraRequest() = default;

