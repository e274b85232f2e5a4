#ifndef KYTESXI_DYVTOOLSDEPLOYRESULTNS_H
#define KYTESXI_DYVTOOLSDEPLOYRESULTNS_H

#include "hintentinheritor.h"

// The service's DeployResults page below its tool namespace: the outcome of a deployment as one
// document, always written whole. A plain document: members exactly as the processor's JSON holds
// them, no record behaviour, never stored. Used on one thread at a time, like any CHIntent tree.
class CDYVToolsDeployResultNS : public CHIntentInheritor
{
public:
    CDYVToolsDeployResultNS();
    CDYVToolsDeployResultNS(const CDYVToolsDeployResultNS& other);
    CDYVToolsDeployResultNS& operator=(const CDYVToolsDeployResultNS& other) = default;
    ~CDYVToolsDeployResultNS() override;

    KYT_HINTENT_CLASS(CDYVToolsDeployResultNS)
};

#endif
