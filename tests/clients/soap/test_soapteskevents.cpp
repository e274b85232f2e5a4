/*
 * Checks how event answers are turned into the payload record EventExData and into eventStruct
 * entries. The first tests build gSOAP events in a context of their own and pass them straight to
 * the static copy functions. The later ones send the event commands to the fake, whose handlers
 * use the same builder functions. A payload record is mostly reused over several copies, because
 * lists grow with every event while single values are overwritten. The event list follows rules of
 * its own and can hold fewer entries than events were received.
 */
#include <gtest/gtest.h>

#include <QList>

#include <vector>

#include "clients/soap/soapteskfixture.h"
#include "soapteskapi.h"

using namespace dyvteskService;

namespace {

// The location belongs to the given soap context and is valid until that context is cleaned up.
// Presence 3 and enclosure 1 are fixed values which the copy test compares again.
dyvtesk__fwuLocation* location(struct soap* soap, int fruNumber, const char* type)
{
    dyvtesk__fwuLocation* where = soap_new_dyvtesk__fwuLocation(soap);
    where->presence = 3;
    where->fruType = dup(soap, type);
    where->fruNumber = fruNumber;
    where->enclosureNumber = 1;
    return where;
}

// The component number and hardware revision vary per call, so a test can tell entries apart; the
// remaining values are the same for each component.
dyvtesk__fwuFruInfo fru(struct soap* soap, int fruNumber, unsigned char hwRevision)
{
    dyvtesk__fwuFruInfo info;
    info.location = location(soap, fruNumber, "BLADE");
    info.nParAssignment = 4;
    info.hwRevision = hwRevision;
    info.cplxVersion = dup(soap, "c1");
    info.nparVersion = dup(soap, "n1");
    return info;
}

// The entries are taken by value and moved into the list, so callers can pass a braced list
// directly.
dyvtesk__fwuFruInfoArray* fruList(struct soap* soap, std::vector<dyvtesk__fwuFruInfo> entries)
{
    dyvtesk__fwuFruInfoArray* list = soap_new_dyvtesk__fwuFruInfoArray(soap);
    list->fwuFruInfo = std::move(entries);
    return list;
}

// Builds an analysis with three filled lists and leaves the other lists unset, which covers absent
// lists too. The component number goes into the compatibility list, where it later tells which
// event an entry came from.
dyvtesk__eventInfo analysisEvent(struct soap* soap, int type, int fruNumber)
{
    dyvtesk__eventInfo e;
    e.event = type;
    e.fwuAnalysis = soap_new_dyvtesk__fwuAnalysis(soap);
    e.fwuAnalysis->targetBundleVersion = dup(soap, "2024.1");
    e.fwuAnalysis->processNonce = 11;
    e.fwuAnalysis->fwDowngradeWarning = 2; // any number but 0 is true
    e.fwuAnalysis->hwCompatibilityErr = fruList(soap, {fru(soap, fruNumber, 200)});
    e.fwuAnalysis->nparUpdateList = soap_new_dyvtesk__fwuNparInfoArray(soap);
    dyvtesk__fwuNparInfo npar;
    npar.partitionNumber = 2;
    npar.version = dup(soap, "p2");
    e.fwuAnalysis->nparUpdateList->fwuNparInfo = {npar};
    // The copy is expected to keep these blades nowhere. Their numbers 9 and 10 differ from the
    // ones the tests pass in, so they would stand out in another list.
    e.fwuAnalysis->unassignedBladeErr = fruList(soap, {fru(soap, 9, 1), fru(soap, 10, 1)});
    return e;
}

// The value is stored in the event itself and, for the three types below, also in the matching
// payload. With any other type, for example 1, the event carries no payload at all.
dyvtesk__eventInfo progressEvent(struct soap* soap, int type, int value, const char* stamp)
{
    dyvtesk__eventInfo e;
    e.event = type;
    e.numValue = value;
    e.eventTimeStamp = dup(soap, stamp);
    if (type == EVENT_FW_UPDATE_PROGRESS) {
        e.fwuProgress = soap_new_dyvtesk__fwuProgress(soap);
        e.fwuProgress->minutesRemaining = value;
    } else if (type == EVENT_FW_UPLOAD_PROGRESS) {
        e.fwuUploadProgress = soap_new_dyvtesk__fwuUploadProgress(soap);
        e.fwuUploadProgress->bytesUploaded = value;
    } else if (type == EVENT_FRU_UPDATE_STARTED) {
        e.fwuFruUpdateStartedInfo = soap_new_dyvtesk__fwuFruUpdateStartedInfo(soap);
        e.fwuFruUpdateStartedInfo->fru = location(soap, value, "XFM");
        e.fwuFruUpdateStartedInfo->estimatedMinutes = 5;
    }
    return e;
}

// A soap context for building answer records outside a call.
struct Context {
    Context() : soap(soap_new()) {}
    // The order matters: soap_destroy deletes the objects made by the soap_new functions, soap_end
    // releases the remaining managed data, and only then may the context itself go. Events built
    // with this context must not be used after it.
    ~Context()
    {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    struct soap* soap;
};

} // namespace

// ---- copies of the payloads ----

TEST(SoapTeskEventCopy, NullPointersCopyNothing)
{
    Context c;
    EventExData data;
    // A value set in advance shows that the refused copies leave the record alone; a reset to the
    // default would be noticed.
    data.cancelResult = 5;
    dyvtesk__eventInfo e;
    e.event = EVENT_FW_UPDATE_CANCELED;
    EXPECT_FALSE(SoapTeskApi::copyEventExResponseData(&data, nullptr));
    EXPECT_FALSE(SoapTeskApi::copyEventExResponseData(nullptr, &e));
    EXPECT_EQ(data.cancelResult, 5);
    fwuFruInfo fruOut;
    fwuNparInfo nparOut;
    EXPECT_FALSE(SoapTeskApi::copyFwuFruInfo(fruOut, nullptr));
    EXPECT_FALSE(SoapTeskApi::copyFwuNparInfo(nparOut, nullptr));
    // An event without a kept payload is copied (as nothing) with success.
    e.event = 1234;
    EXPECT_TRUE(SoapTeskApi::copyEventExResponseData(&data, &e));
}

// Two analyses go into one record. Single values take the last one, so nonce 11 becomes 12, while
// each list gets the entries of both in order of arrival, here components 1 and 2.
TEST(SoapTeskEventCopy, AnalysesAddToTheListsAndKeepTheByteUnsigned)
{
    Context c;
    EventExData data;
    dyvtesk__eventInfo pending = analysisEvent(c.soap, EVENT_FW_UPDATE_PENDING, 1);
    dyvtesk__eventInfo conflict = analysisEvent(c.soap, EVENT_FW_UPDATE_CONFLICT, 2);
    conflict.fwuAnalysis->processNonce = 12;
    ASSERT_TRUE(SoapTeskApi::copyEventExResponseData(&data, &pending));
    ASSERT_TRUE(SoapTeskApi::copyEventExResponseData(&data, &conflict));
    EXPECT_EQ(data.targetBundleVersion, QStringLiteral("2024.1"));
    EXPECT_EQ(data.analysisProcessNonce, 12);
    EXPECT_TRUE(data.fwDowngradeWarning);
    EXPECT_FALSE(data.noExecute);
    ASSERT_EQ(data.hwCompatibilityErr.size(), 2);
    EXPECT_EQ(data.hwCompatibilityErr[0].fruNumber, 1);
    EXPECT_EQ(data.hwCompatibilityErr[1].fruNumber, 2);
    const fwuFruInfo& first = data.hwCompatibilityErr[0];
    // 200 would turn into -56 if the byte passed through a signed char on its way into the record.
    EXPECT_EQ(first.hwRevision, 200);
    EXPECT_EQ(first.presence, 3);
    EXPECT_EQ(first.fruType, QStringLiteral("BLADE"));
    EXPECT_EQ(first.enclosureNumber, 1);
    EXPECT_EQ(first.nParAssignment, 4);
    EXPECT_EQ(first.cplxVersion, QStringLiteral("c1"));
    EXPECT_EQ(first.nparVersion, QStringLiteral("n1"));
    // Both analyses name partition 2, and both entries stay: the list is not merged by partition
    // number.
    ASSERT_EQ(data.nparUpdateList.size(), 2);
    EXPECT_EQ(data.nparUpdateList[0].partitionNumber, 2);
    EXPECT_EQ(data.nparUpdateList[0].version, QStringLiteral("p2"));
    // Unassigned blades and absent lists add nothing anywhere.
    EXPECT_TRUE(data.cplxFwUpdateList.isEmpty());
    EXPECT_TRUE(data.parFwInstCplxFwErr.isEmpty());
}

// The event type alone decides which payload is read. Since one record takes all the events, the
// checks also show that a later copy does not disturb the slots of other types.
TEST(SoapTeskEventCopy, EachEventFillsItsOwnSlot)
{
    Context c;
    EventExData data;
    // This marker must survive. The completion event below also carries an analysis with nonce 5,
    // which would replace 77 if payloads were copied merely because they are present.
    data.analysisProcessNonce = 77;
    dyvtesk__eventInfo complete;
    complete.event = EVENT_FW_UPDATE_COMPLETE;
    complete.fwuComplete = soap_new_dyvtesk__fwuComplete(c.soap);
    complete.fwuComplete->teskRebooting = 1;
    complete.fwuComplete->frusCompletedFailed = 2;
    complete.fwuAnalysis = soap_new_dyvtesk__fwuAnalysis(c.soap); // not this event's payload
    complete.fwuAnalysis->processNonce = 5;
    ASSERT_TRUE(SoapTeskApi::copyEventExResponseData(&data, &complete));
    EXPECT_TRUE(data.teskRebooting);
    EXPECT_EQ(data.completedFrusFailed, 2);
    EXPECT_EQ(data.analysisProcessNonce, 77);

    dyvtesk__eventInfo canceled;
    canceled.event = EVENT_FW_UPDATE_CANCELED;
    canceled.fwuCanceled = soap_new_dyvtesk__fwuCanceled(c.soap);
    canceled.fwuCanceled->reason = 3;
    dyvtesk__eventInfo started;
    started.event = EVENT_FW_UPDATE_STARTED;
    started.fwuStarted = soap_new_dyvtesk__fwuStarted(c.soap);
    started.fwuStarted->nparCount = 4;
    for (dyvtesk__eventInfo* e : {&canceled, &started})
        ASSERT_TRUE(SoapTeskApi::copyEventExResponseData(&data, e));
    EXPECT_EQ(data.cancelReason, 3);
    EXPECT_EQ(data.startedNparCount, 4);

    // Component updates: one entry per event, in arrival order.
    dyvtesk__eventInfo one = progressEvent(c.soap, EVENT_FRU_UPDATE_STARTED, 6, "t1");
    dyvtesk__eventInfo two = progressEvent(c.soap, EVENT_FRU_UPDATE_STARTED, 8, "t2");
    dyvtesk__eventInfo done;
    done.event = EVENT_FRU_UPDATE_COMPLETE;
    done.fwuFruUpdateCompleteInfo = soap_new_dyvtesk__fwuFruUpdateCompleteInfo(c.soap);
    done.fwuFruUpdateCompleteInfo->fru = location(c.soap, 6, "XFM");
    done.fwuFruUpdateCompleteInfo->actualMinutes = 9;
    for (dyvtesk__eventInfo* e : {&one, &two, &done})
        ASSERT_TRUE(SoapTeskApi::copyEventExResponseData(&data, e));
    // Starts and completions are separate lists. The completion for component 6 does not remove
    // its start, so both starts remain next to the one completion.
    ASSERT_EQ(data.fruUpdatesStarted.size(), 2);
    EXPECT_EQ(data.fruUpdatesStarted[0].fruNumber, 6);
    EXPECT_EQ(data.fruUpdatesStarted[1].fruNumber, 8);
    EXPECT_EQ(data.fruUpdatesStarted[1].fruType, QStringLiteral("XFM"));
    EXPECT_EQ(data.fruUpdatesStarted[1].estimatedMinutes, 5);
    ASSERT_EQ(data.fruUpdatesCompleted.size(), 1);
    EXPECT_EQ(data.fruUpdatesCompleted[0].actualMinutes, 9);
}

// ---- codes 31 and 32 against the fake ----

namespace {

using EventList = std::vector<std::pair<int, int>>; // event type, value

// The handler keeps its own copy of the events, because it runs after this function has returned.
// With no events it still delivers an array, just an empty one.
void answerAllEvents(CFakeEnclosureManager& fake, EventList events)
{
    fake.setHandler("getAllEventsEx", [events](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getAllEventsExResponse*>(r);
        out->eventInfoArray = soap_new_dyvtesk__eventInfoArray(s);
        int stamp = 0;
        for (const auto& e : events) {
            // Stamps count up from "t1" with the position in the answer, so a stamp identifies its
            // event. An analysis event uses up a number without carrying it.
            const std::string text = "t" + std::to_string(++stamp);
            dyvtesk__eventInfo info = e.first == EVENT_FW_UPDATE_PENDING
                ? analysisEvent(s, e.first, e.second)
                : progressEvent(s, e.first, e.second, text.c_str());
            out->eventInfoArray->eventInfo.push_back(info);
        }
        return SOAP_OK;
    });
}

} // namespace

// All payloads reach the data record, but the list is condensed. In the first case the update
// progress values 30, 20 and 10 become a single entry with 10, placed ahead of the upload entry
// with 500. In the second case the second component start gets no entry of its own. Types 1 and 2
// give no entry.
TEST_F(SoapTeskApiTest, AllPendingEventsAreCondensed)
{
    struct Case {
        const char* name;
        EventList events;
        std::vector<int> entries; // event types of the list afterwards, in order
    } cases[] = {
        {"latest update progress, then latest upload progress",
         {{EVENT_FW_UPDATE_PROGRESS, 30}, {EVENT_FW_UPLOAD_PROGRESS, 500}, {EVENT_FW_UPDATE_PROGRESS, 20},
          {EVENT_FW_UPDATE_PROGRESS, 10}},
         {EVENT_FW_UPDATE_PROGRESS, EVENT_FW_UPLOAD_PROGRESS}},
        {"first component start only listed",
         {{EVENT_FRU_UPDATE_STARTED, 1}, {EVENT_FW_UPDATE_PENDING, 4}, {EVENT_FRU_UPDATE_STARTED, 2}},
         {EVENT_FRU_UPDATE_STARTED, EVENT_FW_UPDATE_PENDING}},
        {"other types only", {{1, 1}, {2, 2}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerAllEvents(m_fake, c.events);
        EventExData data;
        // The two default entries must be gone afterwards, even in the third case, where events
        // arrive but none is listed. Without any events the list is left alone, as the next test
        // shows.
        QList<eventStruct> list{eventStruct(), eventStruct()};
        // A new record in each round keeps values of the previous command out of the request. The
        // test sets just the process id; the other values in the request text below are not set
        // here.
        m_record = teskCommonDataRecord();
        m_record.eventPid = 5;
        EXPECT_EQ(send(TESK_GET_ALL_EVENTS_EX, &data, &list), 0);
        EXPECT_EQ(m_fake.requests().back().detail, "pid=5 wait=1 lcd=0 version=2.45");
        std::vector<int> types;
        for (const eventStruct& e : list)
            types.push_back(e.event);
        EXPECT_EQ(types, c.entries);
        // The first entry tells which case is running, as these values hold for that case only.
        if (c.entries.size() == 2 && c.entries[0] == EVENT_FW_UPDATE_PROGRESS) {
            EXPECT_EQ(data.progressMinutesRemaining, 10);
            EXPECT_EQ(list[0].numValue, 10);
            // "t4" belongs to the fourth event, so the entry carries the stamp of the latest
            // progress and not that of the first.
            EXPECT_EQ(list[0].eventTimeStamp, "t4");
            EXPECT_EQ(data.bytesUploaded, 500);
        }
        if (c.entries.size() == 2 && c.entries[0] == EVENT_FRU_UPDATE_STARTED) {
            // Both starts are copied though one is listed.
            EXPECT_EQ(data.fruUpdatesStarted.size(), 2);
            EXPECT_EQ(data.hwCompatibilityErr.size(), 1);
        }
    }
}

// An empty answer is a success that leaves the list as it was, so entry 42 stays. A failure does
// not clear the list either but adds an entry behind it.
TEST_F(SoapTeskApiTest, AllPendingEventsWithoutEventsOrOnFailure)
{
    answerAllEvents(m_fake, {});
    EventExData data;
    eventStruct kept;
    kept.event = 42;
    QList<eventStruct> list{kept};
    EXPECT_EQ(send(TESK_GET_ALL_EVENTS_EX, &data, &list), 0);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].event, 42);

    // A failed call adds one entry that says so, and the failure is returned.
    m_fake.failWithEmptyDetail("getAllEventsEx");
    EXPECT_NE(send(TESK_GET_ALL_EVENTS_EX, &data, &list), 0);
    ASSERT_EQ(list.size(), 2);
    // Event 0 with the time stamp "0" marks the failed call; the entry with 42 is still at index
    // 0.
    EXPECT_EQ(list[1].event, 0);
    EXPECT_EQ(list[1].eventTimeStamp, "0");
}

TEST_F(SoapTeskApiTest, OneEventWithItsPayload)
{
    // Captured by reference: assigning a new type between two calls changes the next answer
    // without registering the handler again.
    int type = 0;
    m_fake.setHandler("getEventEx", [&type](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getEventExResponse*>(r);
        out->eventInfo = soap_new_dyvtesk__eventInfo(s);
        *out->eventInfo = progressEvent(s, type, 15, "t9");
        return SOAP_OK;
    });
    // Both records are used for all the steps, so what one call leaves behind is the starting
    // point of the next. Keep the order of the steps when adding one.
    EventExData data;
    eventStruct event;
    event.eventTimeStamp = "before";
    event.numValue = 3;
    m_record.eventPid = 8;

    // Event 0: nothing pending; time stamp and value stay.
    type = 0;
    EXPECT_EQ(send(TESK_GET_EVENT_EX, &data, &event), 0);
    EXPECT_EQ(m_fake.requests().back().detail, "pid=8 wait=1 lcd=0 version=2.45");
    EXPECT_EQ(event.event, 0);
    EXPECT_EQ(event.eventTimeStamp, "before");
    // The answer does carry the stamp "t9" and the value 15. With event 0 they are ignored, and
    // only the event number is taken over.
    EXPECT_EQ(event.numValue, 3);

    type = EVENT_FW_UPDATE_PROGRESS;
    EXPECT_EQ(send(TESK_GET_EVENT_EX, &data, &event), 0);
    EXPECT_EQ(event.event, EVENT_FW_UPDATE_PROGRESS);
    EXPECT_EQ(event.eventTimeStamp, "t9");
    EXPECT_EQ(event.numValue, 15);
    EXPECT_EQ(data.progressMinutesRemaining, 15);

    // Upload progress is reported but its payload is not one code 31 copies.
    type = EVENT_FW_UPLOAD_PROGRESS;
    EXPECT_EQ(send(TESK_GET_EVENT_EX, &data, &event), 0);
    EXPECT_EQ(event.event, EVENT_FW_UPLOAD_PROGRESS);
    // The handler sent 15 uploaded bytes, so the 0 shows that the payload was passed over although
    // the call succeeded.
    EXPECT_EQ(data.bytesUploaded, 0);

    m_fake.failWithEmptyDetail("getEventEx");
    EXPECT_NE(send(TESK_GET_EVENT_EX, &data, &event), 0);
    // A failure also ends with event 0. What sets it apart from an answer with nothing pending is
    // the non-zero result and the time stamp, which becomes "0" instead of keeping its old text.
    EXPECT_EQ(event.event, 0);
    EXPECT_EQ(event.eventTimeStamp, "0");
}
