#include "metatypes.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMultiHash>

#include "baselinedata.h"
#include "hintent.h"
#include "hostdata.h"
#include "jobentry.h"
#include "napi.h"
#include "nodedata.h"
#include "recordclasses.h"
#include "restreply.h"
#include "retcode.h"
#include "tessurarequest.h"

void registerMetaTypes()
{
    registerRecordTypes();
    static const bool registered = [] {
        // The pointer containers the components pass between their threads; the objects pointed
        // to are shared, not copied.
        qRegisterMetaType<QMultiHash<QString, hostData*>>("QMultiHash<QString,hostData*>");
        qRegisterMetaType<QList<hostData*>>("QList<hostData*>");
        qRegisterMetaType<QList<CTessuraRequest*>>("QList<CTessuraRequest*>");
        qRegisterMetaType<QList<CNodeData*>>("QList<CNodeData*>");
        qRegisterMetaType<QList<CJobEntry*>>("QList<CJobEntry*>");
        qRegisterMetaType<QHash<QString, CJobEntry*>>("QHash<QString,CJobEntry*>");
        qRegisterMetaType<QHash<QString, CBaseLineData*>>("QHash<QString,CBaseLineData*>");
        qRegisterMetaType<QMultiHash<QString, CJobEntry*>>("QMultiHash<QString,CJobEntry*>");
        qRegisterMetaType<QMultiHash<QString, CTessuraRequest*>>("QMultiHash<QString,CTessuraRequest*>");
        Napi::registerMetaTypes();
        // The reply that each REST request carries to the REST worker and that the worker fills.
        CRestReply::registerMetaType();
        return true;
    }();
    (void)registered;
}
