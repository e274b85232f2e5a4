// Entry point of every test executable: tests need a running QCoreApplication for timers,
// queued connections and QSignalSpy, and the same metatypes as the service. The service's own
// tests run under its application object, so that they can wire the components to it as the
// service does.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "metatypes.h"

#ifdef KYTESXI_TEST_SERVICE_APPLICATION
#include "dyvkytesxiapplication.h"
typedef CDYVKYTESXiApplication TestApplication;
#else
typedef QCoreApplication TestApplication;
#endif

int main(int argc, char** argv)
{
    // Every fixed path of the service (/var/tmp/kytesxi, /var/run, /opt/kytesxi) lies below
    // this root for the whole test process, so a test that names no root of its own still
    // writes nothing outside it. A root chosen by the caller is kept, and so is the one a death
    // test's child inherits from its parent.
    std::unique_ptr<QTemporaryDir> root;
    if (qEnvironmentVariableIsEmpty("KYTESXI_ROOT")) {
        root = std::make_unique<QTemporaryDir>();
        if (!root->isValid()) {
            std::fprintf(stderr, "No temporary root folder for the tests: %s\n", qPrintable(root->errorString()));
            return 1;
        }
        qputenv("KYTESXI_ROOT", QFile::encodeName(root->path()));
    }
    TestApplication app(argc, argv);
    registerMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
