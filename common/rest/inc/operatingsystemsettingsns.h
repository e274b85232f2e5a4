#ifndef KYTESXI_OPERATINGSYSTEMSETTINGSNS_H
#define KYTESXI_OPERATINGSYSTEMSETTINGSNS_H

#include "hintentinheritor.h"

// The server-settings document that the management appliance writes and the service partly writes back.
// A plain document: members exactly as the processor's JSON holds them, no record behaviour, never
// stored. Used on one thread at a time, like any CHIntent tree.
class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS();
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other);
    COperatingSystemSettingsNS& operator=(const COperatingSystemSettingsNS& other) = default;
    ~COperatingSystemSettingsNS() override;

    KYT_HINTENT_CLASS(COperatingSystemSettingsNS)
};

#endif
