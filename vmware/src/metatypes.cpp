/*
 * Registers types with Qt's meta-type system by name, so that queued signals can carry them
 * between threads.
 */
#include "metatypes.h"

#include <QList>
#include <QMetaType>

#include "hintent.h"
#include "napi.h"
#include "nodedata.h"
#include "recordclasses.h"
#include "retcode.h"
#include "tessurarequest.h"

void registerMetaTypes()
{
    // Every program calls this, so naming the record classes here keeps their registrations.
    (void)linkRecordClasses();
    // The static's initialiser runs on the first call only; a concurrent caller waits for it to
    // finish.
    static const bool registered = [] {
        // Queued connections look argument types up by name, so each string must match the
        // signal's spelling.
        qRegisterMetaType<RetCode>("RetCode");
        qRegisterMetaType<QList<RetCode>>("QList<RetCode>");
        qRegisterMetaType<HSharedPtr>("HSharedPtr");
        qRegisterMetaType<HIntentList>("HIntentList");
        qRegisterMetaType<IntList>("IntList");
        qRegisterMetaType<DoubleList>("DoubleList");
        qRegisterMetaType<BoolList>("BoolList");
        // Copying such a list copies only pointers, so the nodes must outlive a queued delivery.
        qRegisterMetaType<QList<CNodeData*>>("QList<CNodeData*>");
        qRegisterMetaType<QList<CTessuraRequest*>>("QList<CTessuraRequest*>");
        Napi::registerMetaTypes();
        return true;
    }();
    (void)registered;
}
