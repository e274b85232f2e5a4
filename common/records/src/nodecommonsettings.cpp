/*
 * Defines the database record holding the one mode setting that applies to nodes in common.
 */
#include "nodecommonsettings.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CNodeCommonSettings);

CNodeCommonSettings::CNodeCommonSettings()
{
    setName(QStringLiteral("CNodeCommonSettings"));
    // The key never changes: there is exactly one settings row.
    addModifyMember(QStringLiteral("nodecommon_settings_id"), QStringLiteral("1"));
    // A newly made record starts in this mode, so it also applies wherever a default-constructed
    // object is used before a stored row is loaded.
    addModifyMember(QStringLiteral("nodecommon_settings_mode"), QString::fromLatin1(MODE_AUTODEPLOY));
    addPrimaryKey(QStringLiteral("nodecommon_settings_id"));
    enableActiveRecord();
}

CNodeCommonSettings::CNodeCommonSettings(const CNodeCommonSettings& other) = default;

CNodeCommonSettings::~CNodeCommonSettings() = default;

