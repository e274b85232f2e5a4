// kytesxiservice: keeps the firmware and drivers of a vCenter's ESXi fleet at the level the
// management appliance prescribes. The start-up sequence grows with the components behind it.
#include <QCoreApplication>
#include <QTimer>

#include "metatypes.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kytesxi"));
    registerMetaTypes();

    // Nothing is wired yet: enter the event loop once so start and stop follow the real path.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
