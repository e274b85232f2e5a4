#ifndef KYTESXI_ACTIVATIONRESULTS_H
#define KYTESXI_ACTIVATIONRESULTS_H

#include <QString>

class CDYVToolsSystemInventoryNS;

// The component results of a SystemInventory document once the host has rebooted into the new
// versions: "reboot required" results become "Success", and the components that failed are
// named. Pure: no state, no thread of its own; callable from any thread on a document it owns.
// The state publisher uses it for the activation step and the engine driver delegates to it.
class CActivationResults
{
public:
    // Sets "NodeStatus" to "Success"; rewrites every component's "DeploymentResult" that says
    // "SuccessRebootRequired" or "Success, reboot required to activate new version" (any letter
    // case) to "Success"; appends "," and "ComponentName" to failedComponents for each
    // component whose result is "FailedToRunComponent", "UpdateReturnedError" or
    // "GeneralFailure" (any letter case). 0 when at least one result was rewritten, else 1
    // (also for an empty or missing "ComponentInventory").
    [[nodiscard]] static int update(CDYVToolsSystemInventoryNS& inventory, QString& failedComponents);

private:
    CActivationResults() = delete;
};

#endif
