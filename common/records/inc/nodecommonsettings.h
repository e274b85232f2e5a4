#ifndef KYTESXI_NODECOMMONSETTINGS_H
#define KYTESXI_NODECOMMONSETTINGS_H

#include "hintentinheritor.h"

// The single row of service-wide node settings: the deploy mode. Used by the node manager's
// thread; not locked.
class CNodeCommonSettings : public CHIntentInheritor
{
public:
    // Deploy; hosts that need a reboot wait for one.
    static constexpr char MODE_AUTODEPLOY[] = "autodeploy";
    // Deploy, and reboot the hosts that need it.
    static constexpr char MODE_AUTODEPLOYREBOOT[] = "autodeployreboot";

    CNodeCommonSettings();
    CNodeCommonSettings(const CNodeCommonSettings& other);
    ~CNodeCommonSettings() override;

    KYT_HINTENT_CLASS(CNodeCommonSettings)
};

#endif
