// kytesxiservice: keeps the firmware and drivers of a vCenter's ESXi fleet at the level the
// management appliance prescribes.
#include <QTimer>

#include <cstdlib>

#include "dyvkytesxiapplication.h"
#include "global.h"
#include "log.h"
#include "metatypes.h"

int main(int argc, char** argv)
{
    CDYVKYTESXiApplication app(argc, argv);
    CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_service.log"));
    installQtMessageHandler();
    registerMetaTypes();

    // The running instance holds the pid file's lock, so asking before writing leaves its pid
    // file alone, and the operator still sees the answer on the console.
    if (CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE)) {
        const QString text = QStringLiteral("Another Instance of KYT ESXi service is running already");
        CGlobal::printOnConsole(text, true);
        KYT_LOG_INFO(text);
        std::exit(1);
    }
    if (CDYVKYTESXiApplication::initializeApp() != 0) {
        const QString text = QStringLiteral("KYT ESXi Service Initialization Failed");
        CGlobal::printOnConsole(text, true);
        KYT_LOG_INFO(text);
        // Only a pid file this process wrote goes; a running instance's stays.
        CGlobal::deleteLinuxServicePidFile();
        std::exit(1);
    }

    KYT_LOG_INFO(QStringLiteral("KYT ESXi Service: Main: Exit"));
    QTimer::singleShot(0, &app, SLOT(slot_startUpSequence()));
    app.exec();
    // The service ends through its quit path; should the loop ever return, it ends the same way.
    CGlobal::cleanUp();
    return 1;
}
