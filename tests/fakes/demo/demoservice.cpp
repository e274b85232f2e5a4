// What the demo build adds to the service besides its key: the management processors of the
// demo fleet are fakes on loopback addresses, which the production service refuses to send a
// processor token to. The switch is made before main runs and cannot be reached from outside.
#include "tessurainterface.h"

namespace {

[[maybe_unused]] const bool g_loopbackProcessorsAllowed = [] {
    CTessuraInterface::setLoopbackProcessorsAllowed(true);
    return true;
}();

} // namespace
