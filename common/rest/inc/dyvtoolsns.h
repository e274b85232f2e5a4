#ifndef KYTESXI_DYVTOOLSNS_H
#define KYTESXI_DYVTOOLSNS_H

#include "hintentinheritor.h"

// The service's tool namespace on a management processor ("DYVKYT"): identity, mode and state.
// A plain document: members exactly as the processor's JSON holds them, no record behaviour, never
// stored. Used on one thread at a time, like any CHIntent tree.
class CDYVToolsNS : public CHIntentInheritor
{
public:
    CDYVToolsNS();
    CDYVToolsNS(const CDYVToolsNS& other);
    // Copies the given tree whatever its class.
    explicit CDYVToolsNS(const CHIntentInheritor& other);
    CDYVToolsNS& operator=(const CDYVToolsNS& other) = default;
    ~CDYVToolsNS() override;

    // The service polls every five minutes; the page's "PollingIntervalInMinutes" says so when
    // its template gives no value of its own.
    static constexpr int DEFAULT_POLLING_INTERVAL_MINUTES = 5;

    KYT_HINTENT_CLASS(CDYVToolsNS)
};

#endif
