#include "metatypes.h"

#include <QList>
#include <QMetaType>

#include "hintent.h"
#include "napi.h"
#include "retcode.h"

void registerMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<RetCode>("RetCode");
        qRegisterMetaType<QList<RetCode>>("QList<RetCode>");
        qRegisterMetaType<HSharedPtr>("HSharedPtr");
        qRegisterMetaType<HIntentList>("HIntentList");
        qRegisterMetaType<IntList>("IntList");
        qRegisterMetaType<DoubleList>("DoubleList");
        qRegisterMetaType<BoolList>("BoolList");
        Napi::registerMetaTypes();
        return true;
    }();
    (void)registered;
}
