#include "metatypes.h"

#include <QList>
#include <QMetaType>

#include "retcode.h"

void registerMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<RetCode>("RetCode");
        qRegisterMetaType<QList<RetCode>>("QList<RetCode>");
        return true;
    }();
    (void)registered;
}
