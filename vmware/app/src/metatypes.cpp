#include "metatypes.h"

#include <QList>
#include <QMetaType>

#include "baselinedata.h"
#include "dyvjyrfileprocessor.h"
#include "hostdata.h"
#include "jobentry.h"
#include "jobexecutor.h"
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
        // Registered under the names the components' signals use, which is what a queued
        // connection looks them up by. Records travel as shared snapshots, hosts as values:
        // nothing that crosses a thread points into another component's data.
        qRegisterMetaType<hostData>("hostData");
        qRegisterMetaType<HostDataMultiHash>("HostDataMultiHash");
        qRegisterMetaType<HostDataList>("HostDataList");
        qRegisterMetaType<TessuraRequestList>("TessuraRequestList");
        qRegisterMetaType<NodeDataList>("NodeDataList");
        qRegisterMetaType<JobEntryList>("JobEntryList");
        qRegisterMetaType<JobEntryPtr>("JobEntryPtr");
        qRegisterMetaType<BaseLineDataPtr>("BaseLineDataPtr");
        qRegisterMetaType<JobEntryHash>("JobEntryHash");
        qRegisterMetaType<BaseLineDataHash>("BaseLineDataHash");
        qRegisterMetaType<JobEntryMultiHash>("JobEntryMultiHash");
        qRegisterMetaType<TessuraRequestMultiHash>("TessuraRequestMultiHash");
        qRegisterMetaType<JobExecutorEntryPtr>("JobExecutorEntryPtr");
        // The engine driver's entry: kept alive by the job executor until the driver answers.
        qRegisterMetaType<CJobExecutorEntry*>("CJobExecutorEntry*");
        Napi::registerMetaTypes();
        // The reply that each REST request carries to the REST worker and that the worker fills.
        CRestReply::registerMetaType();
        return true;
    }();
    (void)registered;
}
