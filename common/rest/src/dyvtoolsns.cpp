/*
 * Objects built by default or from a CHIntentInheritor get this class's name.
 */
#include "dyvtoolsns.h"

CDYVToolsNS::CDYVToolsNS()
{
    setName(QStringLiteral("CDYVToolsNS"));
}

CDYVToolsNS::CDYVToolsNS(const CDYVToolsNS& other) = default;

CDYVToolsNS::CDYVToolsNS(const CHIntentInheritor& other) : CHIntentInheritor()
{
    CHIntent::operator=(other);
    // Set last, so it stands whatever the assignment copied.
    setName(QStringLiteral("CDYVToolsNS"));
}

CDYVToolsNS::~CDYVToolsNS() = default;

