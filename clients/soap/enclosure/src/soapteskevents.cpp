// Firmware-update events: the copies of their payloads into the caller's EventExData, and the
// command codes that read them (31, one event; 32, every pending event, condensed).

#include "soapteskapi.h"

#include "soapteskcall.h"

using namespace dyvteskService;
using namespace teskcopy;

namespace {

// The firmware version the client announces to the enclosure manager's event operations.
char kTeskFwVersion[] = "2.45";

// A null array means the element was absent and leaves out as it was. Entries are added in answer
// order and nothing is cleared, so repeated calls on the same list accumulate.
void appendFrus(QList<fwuFruInfo>& out, const dyvtesk__fwuFruInfoArray* in)
{
    if (!in)
        return;
    for (const dyvtesk__fwuFruInfo& entry : in->fwuFruInfo) {
        fwuFruInfo fru;
        // The cast is needed because the copy function takes a plain void pointer; it only reads
        // through it.
        if (SoapTeskApi::copyFwuFruInfo(fru, const_cast<dyvtesk__fwuFruInfo*>(&entry)))
            out.append(fru);
    }
}

void appendNpars(QList<fwuNparInfo>& out, const dyvtesk__fwuNparInfoArray* in)
{
    if (!in)
        return;
    for (const dyvtesk__fwuNparInfo& entry : in->fwuNparInfo) {
        fwuNparInfo npar;
        if (SoapTeskApi::copyFwuNparInfo(npar, const_cast<dyvtesk__fwuNparInfo*>(&entry)))
            out.append(npar);
    }
}

// Single values are overwritten by each analysis while lists grow. After two analyses with 2 and 3
// entries in cplxFwUpdateList, the caller's list is 5 longer, but estimatedMinutes is that of the
// second alone.
void copyAnalysis(EventExData& d, const dyvtesk__fwuAnalysis* a)
{
    if (!a)
        return;
    d.targetBundleVersion = unicode(a->targetBundleVersion);
    d.analysisResult = a->analysisResult;
    d.updateType = a->updateType;
    d.estimatedMinutes = a->estimatedMinutes;
    // Each payload kind stores its nonce in a field of its own, so a later progress or completion
    // event does not overwrite the nonce of the analysis.
    d.analysisProcessNonce = a->processNonce;
    // The answer carries these flags as integers, so any value other than 0 counts as true.
    d.noExecute = a->noExecute != 0;
    d.nothingToUpdate = a->nothingToUpdate != 0;
    d.parFwCplxFwCompatWarning = a->parFwCplxFwCompatWarning != 0;
    d.forceReinstallErr = a->forceReinstallErr != 0;
    d.fwDowngradeWarning = a->fwDowngradeWarning != 0;
    d.reinstallPowerOffErr = a->reinstallPowerOffErr != 0;
    d.parFwCplxFwCompatErr = a->parFwCplxFwCompatErr != 0;
    // Lists add to what earlier analyses left; the notices and unassigned blades are not kept.
    appendFrus(d.hwCompatibilityErr, a->hwCompatibilityErr);
    appendFrus(d.cplxFwInstParFwWarn, a->cplxFwInstParFwWarn);
    appendFrus(d.cplxFwInstParFwErr, a->cplxFwInstParFwErr);
    appendFrus(d.cplxFwBladeIoxFpgaWarn, a->cplxFwBladeIoxFpgaWarn);
    appendFrus(d.cplxFwBladeIoxFpgaErr, a->cplxFwBladeIoxFpgaErr);
    appendFrus(d.cplxFwXfmFpgaWarn, a->cplxFwXfmFpgaWarn);
    appendFrus(d.cplxFwXfmFpgaErr, a->cplxFwXfmFpgaErr);
    appendFrus(d.bladeCpuRevisionErr, a->bladeCpuRevisionErr);
    appendFrus(d.parFwInstCplxFwWarn, a->parFwInstCplxFwWarn);
    appendFrus(d.parFwInstCplxFwErr, a->parFwInstCplxFwErr);
    appendNpars(d.cplxFwActiveParFwErr, a->cplxFwActiveParFwErr);
    appendNpars(d.cplxFwConfigParFwWarn, a->cplxFwConfigParFwWarn);
    appendFrus(d.cplxFwUpdateList, a->cplxFwUpdateList);
    appendFrus(d.parFwUpdateList, a->parFwUpdateList);
    appendNpars(d.nparUpdateList, a->nparUpdateList);
}

// A template because component entries, started updates and completed updates are different types
// that take the same four location fields. Without a location the entry keeps the values it was
// created with.
template <typename Entry>
void copyLocation(Entry& out, const dyvtesk__fwuLocation* location)
{
    if (!location)
        return;
    out.presence = location->presence;
    out.fruType = unicode(location->fruType);
    out.fruNumber = location->fruNumber;
    out.enclosureNumber = location->enclosureNumber;
}

// Condenses an event to its type, time stamp and number; the payload has to be copied separately
// through copyEventExResponseData.
eventStruct entryOf(const dyvtesk__eventInfo& e)
{
    eventStruct entry;
    entry.event = e.event;
    entry.eventTimeStamp = text(e.eventTimeStamp);
    entry.numValue = e.numValue;
    return entry;
}

// Both commands use this choice: code 31 to decide whether a payload is copied, code 32 to decide
// which events are listed at once in answer order. Progress and component events are left out
// because the callers treat them separately.
bool isStateChange(int event)
{
    switch (event) {
    case EVENT_FW_UPDATE_CANCELED:
    case EVENT_FW_UPDATE_PENDING:
    case EVENT_FW_UPDATE_STARTED:
    case EVENT_FW_UPDATE_COMPLETE:
    case EVENT_FW_UPDATE_CONFLICT:
        return true;
    default:
        return false;
    }
}

} // namespace

// The source must point to a dyvtesk__fwuFruInfo, as the void pointer gives the compiler nothing
// to check. Returns false only for a null source, and then out is untouched.
bool SoapTeskApi::copyFwuFruInfo(fwuFruInfo& out, void* source)
{
    const auto* in = static_cast<const dyvtesk__fwuFruInfo*>(source);
    if (!in)
        return false;
    // The reset matters when out is reused: copyLocation returns early without a location, and the
    // previous component's place would otherwise remain.
    out = fwuFruInfo();
    copyLocation(out, in->location);
    out.nParAssignment = in->nParAssignment;
    out.hwRevision = int(in->hwRevision); // a byte: 0 to 255
    out.cplxVersion = unicode(in->cplxVersion);
    out.nparVersion = unicode(in->nparVersion);
    return true;
}

// Same contract as copyFwuFruInfo. Both fields are assigned on every successful call, so no reset
// comes first.
bool SoapTeskApi::copyFwuNparInfo(fwuNparInfo& out, void* source)
{
    const auto* in = static_cast<const dyvtesk__fwuNparInfo*>(source);
    if (!in)
        return false;
    out.partitionNumber = in->partitionNumber;
    out.version = unicode(in->version);
    return true;
}

// The event must be a dyvtesk__eventInfo. True means only that both pointers were given: an
// unknown type or a missing payload also returns true and leaves data unchanged. Values from other
// event types stay, so one record can collect a whole update.
bool SoapTeskApi::copyEventExResponseData(EventExData* data, void* event)
{
    const auto* e = static_cast<const dyvtesk__eventInfo*>(event);
    if (!data || !e)
        return false;
    EventExData& d = *data;
    switch (e->event) {
    case EVENT_FW_UPLOAD_PROGRESS:
        // The type announces the payload, but the element is optional, so each case tests its
        // pointer before reading.
        if (const dyvtesk__fwuUploadProgress* p = e->fwuUploadProgress) {
            d.bytesUploaded = p->bytesUploaded;
            d.totalBytes = p->totalBytes;
            d.uploadProcessNonce = p->processNonce;
        }
        break;
    case EVENT_FW_UPDATE_PROGRESS:
        if (const dyvtesk__fwuProgress* p = e->fwuProgress) {
            d.progressTotalFrus = p->totalNumFrus;
            d.progressFrusSuccess = p->frusCompletedSuccess;
            d.progressFrusFailed = p->frusCompletedFailed;
            d.progressMinutesRemaining = p->minutesRemaining;
            d.progressProcessNonce = p->processNonce;
        }
        break;
    case EVENT_FW_UPDATE_CANCELED:
        if (const dyvtesk__fwuCanceled* p = e->fwuCanceled) {
            d.cancelResult = p->result;
            d.cancelReason = p->reason;
            d.cancelProcessNonce = p->processNonce;
        }
        break;
    case EVENT_FW_UPDATE_PENDING:
    case EVENT_FW_UPDATE_CONFLICT:
        copyAnalysis(d, e->fwuAnalysis);
        break;
    case EVENT_FW_UPDATE_STARTED:
        if (const dyvtesk__fwuStarted* p = e->fwuStarted) {
            d.startedFruCount = p->fruCount;
            d.startedNparCount = p->nparCount;
            d.startedEstimatedMinutes = p->estimatedMinutes;
            d.startedProcessNonce = p->processNonce;
        }
        break;
    case EVENT_FW_UPDATE_COMPLETE:
        if (const dyvtesk__fwuComplete* p = e->fwuComplete) {
            d.completedResult = p->result;
            d.teskRebooting = p->teskRebooting != 0;
            d.completedFrusSuccess = p->frusCompletedSuccess;
            d.completedFrusFailed = p->frusCompletedFailed;
            d.completedActualMinutes = p->actualMinutes;
            d.completedProcessNonce = p->processNonce;
        }
        break;
    case EVENT_FRU_UPDATE_STARTED:
        if (const dyvtesk__fwuFruUpdateStartedInfo* p = e->fwuFruUpdateStartedInfo) {
            // Component updates are appended, one entry per event, whereas the other payloads'
            // single values keep only the latest event.
            fwuFruUpdateStartedInfo started;
            copyLocation(started, p->fru);
            started.estimatedMinutes = p->estimatedMinutes;
            started.processNonce = p->processNonce;
            d.fruUpdatesStarted.append(started);
        }
        break;
    case EVENT_FRU_UPDATE_COMPLETE:
        if (const dyvtesk__fwuFruUpdateCompleteInfo* p = e->fwuFruUpdateCompleteInfo) {
            fwuFruUpdateCompleteInfo completed;
            copyLocation(completed, p->fru);
            completed.result = p->result;
            completed.actualMinutes = p->actualMinutes;
            completed.processNonce = p->processNonce;
            d.fruUpdatesCompleted.append(completed);
        }
        break;
    default:
        break;
    }
    return true;
}

// Code 31. A failed call shows as time stamp "0" and event 0, and its code is returned: a
// caller that only looks at the completion code must not read it as an event received.
int SoapTeskApi::commandEventEx(teskCommonDataRecord& r)
{
    // Either area may be missing: event is tested before each use, and copyEventExResponseData
    // refuses null data.
    auto* data = area<EventExData>(r.result);
    auto* event = area<eventStruct>(r.result2);
    dyvtesk__getEventExResponse out;
    prepareCall();
    // The two flags are waitTilEventHappens (true) and lcdEvents (false), so the call may block
    // until the enclosure manager has an event. The version is a char array because the generated
    // call takes a non-const char pointer.
    if (soap_call_dyvtesk__getEventEx(mp_soap, endpoint(), "", r.eventPid, true, false, kTeskFwVersion, &out)
        != SOAP_OK) {
        if (event) {
            event->eventTimeStamp = "0";
            event->event = 0;
        }
        return fail();
    }
    const dyvtesk__eventInfo* e = out.eventInfo;
    // An answer without eventInfo becomes type 0 and still returns success. A type other than 0
    // therefore proves that e is not null, which the reads below rely on.
    const int type = e ? e->event : 0;
    if (event) {
        event->event = type;
        if (type != 0) {
            event->eventTimeStamp = text(e->eventTimeStamp);
            event->numValue = e->numValue;
        }
    }
    // Upload progress and component events pass only their type, time stamp and number through
    // this command; their payloads are not copied.
    if (isStateChange(type) || type == EVENT_FW_UPDATE_PROGRESS)
        (void)copyEventExResponseData(data, const_cast<dyvtesk__eventInfo*>(e));
    return CE_SUCCESS;
}

// Code 32: the state changes in answer order, the first start and the first completion of a
// component update, then the latest update progress and the latest upload progress.
int SoapTeskApi::commandAllEventsEx(teskCommonDataRecord& r)
{
    auto* data = area<EventExData>(r.result);
    auto* list = area<QList<eventStruct>>(r.result2);
    dyvtesk__getAllEventsExResponse out;
    prepareCall();
    if (soap_call_dyvtesk__getAllEventsEx(mp_soap, endpoint(), "", r.eventPid, true, false, kTeskFwVersion, &out)
        != SOAP_OK) {
        // On failure an entry is added to what the list already holds, while a successful answer
        // with events replaces the list.
        if (list) {
            eventStruct failed;
            failed.eventTimeStamp = "0";
            list->append(failed);
        }
        return fail();
    }
    // An answer without events succeeds and leaves both the list and data as the caller passed
    // them.
    if (!out.eventInfoArray || out.eventInfoArray->eventInfo.empty())
        return CE_SUCCESS;
    QList<eventStruct> entries;
    // Progress events are snapshots, so only the last of each kind is kept. The pointers refer to
    // elements of out, which must stay unchanged until the loop below has used them.
    const dyvtesk__eventInfo* lastProgress = nullptr;
    const dyvtesk__eventInfo* lastUpload = nullptr;
    bool fruStartedSeen = false;
    bool fruCompletedSeen = false;
    for (const dyvtesk__eventInfo& e : out.eventInfoArray->eventInfo) {
        auto* payload = const_cast<dyvtesk__eventInfo*>(&e);
        if (isStateChange(e.event)) {
            (void)copyEventExResponseData(data, payload);
            entries.append(entryOf(e));
        } else if (e.event == EVENT_FW_UPDATE_PROGRESS) {
            lastProgress = &e;
        } else if (e.event == EVENT_FW_UPLOAD_PROGRESS) {
            lastUpload = &e;
        } else if (e.event == EVENT_FRU_UPDATE_STARTED || e.event == EVENT_FRU_UPDATE_COMPLETE) {
            (void)copyEventExResponseData(data, payload);
            // Every component payload reaches data, but only the first of each kind gets a list
            // entry. Three starts and two completions add 3 and 2 records to data and just two
            // entries to the list.
            bool& seen = e.event == EVENT_FRU_UPDATE_STARTED ? fruStartedSeen : fruCompletedSeen;
            if (!seen)
                entries.append(entryOf(e));
            seen = true;
        }
    }
    // Progress comes last wherever it stood in the answer: pending, progress A, started, progress
    // B, upload gives pending, started, progress B, upload.
    for (const dyvtesk__eventInfo* e : {lastProgress, lastUpload}) {
        if (!e)
            continue;
        (void)copyEventExResponseData(data, const_cast<dyvtesk__eventInfo*>(e));
        entries.append(entryOf(*e));
    }
    if (list)
        *list = entries;
    return CE_SUCCESS;
}
