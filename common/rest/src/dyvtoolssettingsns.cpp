#include "dyvtoolssettingsns.h"

CDYVToolsSettingsNS::CDYVToolsSettingsNS()
{
    setName(QStringLiteral("CDYVToolsSettingsNS"));
}

CDYVToolsSettingsNS::CDYVToolsSettingsNS(const CDYVToolsSettingsNS& other) = default;

CDYVToolsSettingsNS::CDYVToolsSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor()
{
    CHIntent::operator=(other);
    setName(QStringLiteral("CDYVToolsSettingsNS"));
}

CDYVToolsSettingsNS::~CDYVToolsSettingsNS() = default;

CDYVToolsSettingsNS* CDYVToolsSettingsNS::clone() const
{
    return new CDYVToolsSettingsNS(*this);
}

CDYVToolsSettingsNS* CDYVToolsSettingsNS::instance() const
{
    return new CDYVToolsSettingsNS();
}
