// Entry point of every test executable: tests need a running QCoreApplication for timers,
// queued connections and QSignalSpy, and the same metatypes as the service. The service's own
// tests run under its application object, so that they can wire the components to it as the
// service does.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "metatypes.h"

#ifdef KYTESXI_TEST_SERVICE_APPLICATION
#include "dyvkytesxiapplication.h"
typedef CDYVKYTESXiApplication TestApplication;
#else
typedef QCoreApplication TestApplication;
#endif

int main(int argc, char** argv)
{
    TestApplication app(argc, argv);
    registerMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
