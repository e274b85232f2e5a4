/*
 * Default construction sets the class name as the object's name; copying and destruction are
 * defaulted.
 */
#include "dyvtoolsdeployresultns.h"

CDYVToolsDeployResultNS::CDYVToolsDeployResultNS()
{
    setName(QStringLiteral("CDYVToolsDeployResultNS"));
}

CDYVToolsDeployResultNS::CDYVToolsDeployResultNS(const CDYVToolsDeployResultNS& other) = default;

CDYVToolsDeployResultNS::~CDYVToolsDeployResultNS() = default;
