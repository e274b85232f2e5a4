#ifndef KYTESXI_DYVTOOLSSYSTEMINVENTORYNS_H
#define KYTESXI_DYVTOOLSSYSTEMINVENTORYNS_H

#include "hintentinheritor.h"

// The service's SystemInventory namespace: results of the last deployment, always written whole.
// A plain document: members exactly as the processor's JSON holds them, no record behaviour, never
// stored. Used on one thread at a time, like any CHIntent tree.
class CDYVToolsSystemInventoryNS : public CHIntentInheritor
{
public:
    CDYVToolsSystemInventoryNS();
    CDYVToolsSystemInventoryNS(const CDYVToolsSystemInventoryNS& other);
    CDYVToolsSystemInventoryNS& operator=(const CDYVToolsSystemInventoryNS& other) = default;
    ~CDYVToolsSystemInventoryNS() override;

    KYT_HINTENT_CLASS(CDYVToolsSystemInventoryNS)
};

#endif
