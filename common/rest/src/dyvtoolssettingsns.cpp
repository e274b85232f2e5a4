/*
 * Sets its own name on construction, except in the defaulted copy.
 */
#include "dyvtoolssettingsns.h"

CDYVToolsSettingsNS::CDYVToolsSettingsNS()
{
    setName(QStringLiteral("CDYVToolsSettingsNS"));
}

CDYVToolsSettingsNS::CDYVToolsSettingsNS(const CDYVToolsSettingsNS& other) = default;

CDYVToolsSettingsNS::CDYVToolsSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor()
{
    // The base starts out default-constructed; this assignment brings over the CHIntent part.
    CHIntent::operator=(other);
    setName(QStringLiteral("CDYVToolsSettingsNS"));
}

CDYVToolsSettingsNS::~CDYVToolsSettingsNS() = default;

