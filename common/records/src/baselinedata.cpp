/*
 * Defines a database record that ties a qom_id and a bundle_id to a location, a save location and
 * a download status, each column defaulting to empty text.
 */
#include "baselinedata.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CBaseLineData);

CBaseLineData::CBaseLineData()
{
    setName(QStringLiteral("CBaselineData"));
    addModifyMember(QStringLiteral("qom_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("bundle_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("location"), QStringLiteral(""));
    addModifyMember(QStringLiteral("save_location"), QStringLiteral(""));
    addModifyMember(QStringLiteral("download_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("jyr_version"), QStringLiteral(""));
    // The two columns form one key together: the same qom_id may appear in several rows as long as
    // the bundle_id differs.
    addPrimaryKey(QStringLiteral("qom_id"));
    addPrimaryKey(QStringLiteral("bundle_id"));
    enableActiveRecord();
}

CBaseLineData::CBaseLineData(const CBaseLineData& other) = default;

CBaseLineData& CBaseLineData::operator=(const CBaseLineData& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CBaseLineData::~CBaseLineData() = default;

