// Component results after the reboot that activated them.
#include "activationresults.h"

#include "dyvtoolssysteminventoryns.h"
#include "hintent.h"
#include "log.h"

namespace {

// Compares the whole text, ignoring case, so a plain "Success" does not match
// "SuccessRebootRequired" and such a result stays as it is.
bool equalsAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

// Returns 0 only when at least one result was rewritten. 1 means either that ComponentInventory
// was unreadable or empty, which leaves the inventory untouched, or that nothing needed rewriting,
// where the list is still written back and NodeStatus may still be set.
int CActivationResults::update(CDYVToolsSystemInventoryNS& inventory, QString& failedComponents)
{
    KYT_LOG_DEBUG(QStringLiteral("Updating the activation results of the system inventory"));

    bool ok = false;
    const HIntentList components = inventory.ghl(QStringLiteral("ComponentInventory"), ok);
    if (!ok || components.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }

    bool rewritten = false;
    bool anyFailed = false;
    HIntentList processed;
    processed.reserve(components.size());
    for (const HSharedPtr& component : components) {
        if (component.isNull())
            continue;
        // The list holds shared pointers, so the rewrite goes to a new object, not to the entry
        // read.
        HSharedPtr copy(new CHIntent(*component));
        bool present = false;
        const QString result = copy->gs(QStringLiteral("DeploymentResult"), present);
        if (present
            && equalsAny(result, {"SuccessRebootRequired", "Success, reboot required to activate new version"})) {
            copy->amm(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
            rewritten = true;
        } else if (present && equalsAny(result, {"FailedToRunComponent", "UpdateReturnedError", "GeneralFailure"})) {
            bool named = false;
            const QString name = copy->gs(QStringLiteral("ComponentName"), named);
            anyFailed = true;
            // The comma precedes each name: failed components A and B append ",A,B" to the
            // caller's text, and an unnamed one adds just its comma.
            failedComponents.append(QLatin1Char(','));
            failedComponents.append(named ? name : QString());
        }
        processed.append(copy);
    }
    inventory.amm(QStringLiteral("ComponentInventory"), processed, false);
    // A node with a failed component is not a success, whatever the others did: its status
    // stays what the deployment left, and the failed components are published by name.
    if (!anyFailed)
        inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    // One rewritten and one failed component still give 0; failedComponents carries the failure.
    return rewritten ? 0 : 1;
}
