#ifndef KYTESXI_DYVTOOLSSETTINGSNS_H
#define KYTESXI_DYVTOOLSSETTINGSNS_H

#include "hintentinheritor.h"

// The service's Settings namespace: the request being carried out and its outcome.
// A plain document: members exactly as the processor's JSON holds them, no record behaviour, never
// stored. Used on one thread at a time, like any CHIntent tree.
class CDYVToolsSettingsNS : public CHIntentInheritor
{
public:
    CDYVToolsSettingsNS();
    CDYVToolsSettingsNS(const CDYVToolsSettingsNS& other);
    // Copies the given tree whatever its class.
    explicit CDYVToolsSettingsNS(const CHIntentInheritor& other);
    CDYVToolsSettingsNS& operator=(const CDYVToolsSettingsNS& other) = default;
    ~CDYVToolsSettingsNS() override;

    KYT_HINTENT_CLASS(CDYVToolsSettingsNS)
};

#endif
