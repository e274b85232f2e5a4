#include "metatypes.h"

#include <QList>
#include <QMetaType>

#include "napi.h"
#include "retcode.h"

void registerMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<RetCode>("RetCode");
        qRegisterMetaType<QList<RetCode>>("QList<RetCode>");
        Napi::registerMetaTypes();
        return true;
    }();
    (void)registered;
}
