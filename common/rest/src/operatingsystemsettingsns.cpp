/*
 * Default construction names the object after its class; the defaulted copy skips that call and
 * copies memberwise.
 */
#include "operatingsystemsettingsns.h"

COperatingSystemSettingsNS::COperatingSystemSettingsNS()
{
    setName(QStringLiteral("COperatingSystemSettingsNS"));
}

COperatingSystemSettingsNS::COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other) = default;

COperatingSystemSettingsNS::~COperatingSystemSettingsNS() = default;

