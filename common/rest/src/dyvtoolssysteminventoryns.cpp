/*
 * Only the default constructor sets the name here; the copy constructor is the member-wise
 * default.
 */
#include "dyvtoolssysteminventoryns.h"

CDYVToolsSystemInventoryNS::CDYVToolsSystemInventoryNS()
{
    setName(QStringLiteral("CDYVToolsSystemInventoryNS"));
}

CDYVToolsSystemInventoryNS::CDYVToolsSystemInventoryNS(const CDYVToolsSystemInventoryNS& other) = default;

CDYVToolsSystemInventoryNS::~CDYVToolsSystemInventoryNS() = default;

