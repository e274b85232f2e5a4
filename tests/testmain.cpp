// Entry point of every test executable: tests need a running QCoreApplication for timers,
// queued connections and QSignalSpy, and the same metatypes as the service.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "metatypes.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
