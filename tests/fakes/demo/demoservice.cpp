// What the demo build adds to the service besides its key: the management processors of the
// demo fleet are fakes on loopback addresses, which the production service refuses to send a
// processor token to; and the benchmarks that run it may keep state-write records in memory only
// (KYTESXI_TEST_NO_STATE_WRITE_STORE) and read the node table readers' waits from its log. The
// switches are made before main runs and cannot be reached from outside.
#include "dyvkytesxiapplication.h"
#include "nodemanager.h"
#include "tessurainterface.h"

namespace {

[[maybe_unused]] const bool g_loopbackProcessorsAllowed = [] {
    CTessuraInterface::setLoopbackProcessorsAllowed(true);
    return true;
}();

[[maybe_unused]] const bool g_benchmarkSwitchesAllowed = [] {
    CDYVKYTESXiApplication::allowNoStateWriteStoreSwitch();
    CNodeManager::setReaderWaitsCounted(true);
    return true;
}();

} // namespace
