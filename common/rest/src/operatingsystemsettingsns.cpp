#include "operatingsystemsettingsns.h"

COperatingSystemSettingsNS::COperatingSystemSettingsNS()
{
    setName(QStringLiteral("COperatingSystemSettingsNS"));
}

COperatingSystemSettingsNS::COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other) = default;

COperatingSystemSettingsNS::~COperatingSystemSettingsNS() = default;

COperatingSystemSettingsNS* COperatingSystemSettingsNS::clone() const
{
    return new COperatingSystemSettingsNS(*this);
}

COperatingSystemSettingsNS* COperatingSystemSettingsNS::instance() const
{
    return new COperatingSystemSettingsNS();
}
