#include "dyvtoolssysteminventoryns.h"

CDYVToolsSystemInventoryNS::CDYVToolsSystemInventoryNS()
{
    setName(QStringLiteral("CDYVToolsSystemInventoryNS"));
}

CDYVToolsSystemInventoryNS::CDYVToolsSystemInventoryNS(const CDYVToolsSystemInventoryNS& other) = default;

CDYVToolsSystemInventoryNS::~CDYVToolsSystemInventoryNS() = default;

CDYVToolsSystemInventoryNS* CDYVToolsSystemInventoryNS::clone() const
{
    return new CDYVToolsSystemInventoryNS(*this);
}

CDYVToolsSystemInventoryNS* CDYVToolsSystemInventoryNS::instance() const
{
    return new CDYVToolsSystemInventoryNS();
}
