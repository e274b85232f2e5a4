// The job manager against a clock the test sets, a node table of its own and no executor: what a
// poll turns into jobs, what is dispatched and when, how schedule states are published one at a
// time, and how a silent executor or an unknown node is kept from stopping the dispatcher.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include <QSet>
#include <QSignalSpy>

#include "jobmanager.h"
#include "metatypes.h"
#include "orderverdict.h"
#include "scheduletime.h"

namespace {

// The node table as the job manager sees it: the nodes it knows, and what was stored on them.
class FakeNodeTable : public CJobNodeAccess
{
public:
    QSet<QString> known;
    // The order each known node holds and its state, as the node manager stored them.
    struct Held {
        QString jobId, qomId, installType;
        bool force = false;
        int state = CNodeData::NODE_REQUEST_ACCEPTED;
        QString schedule = QString(); // the schedule it was accepted under; empty: none stored
        QString delayed = QString();
    };
    QHash<QString, Held> held;
    QList<QPair<int, QStringList>> stageResults;
    QList<QPair<int, QStringList>> storedStates;
    QStringList scheduleStatuses; // "node=status"
    // The mode with reboots, in which the service asks for a deployed host's reboot itself.
    bool serviceReboots = false;

    bool serviceRebootsHosts() override { return serviceReboots; }

    int getNodeData(const QString& nodeId, CNodeData& copy) override
    {
        if (!known.contains(nodeId))
            return 1;
        copy.m_nodeId = nodeId;
        // As a node whose previous state change was published.
        copy.m_stateChanged = true;
        const Held order = held.value(nodeId);
        copy.m_jobId = order.jobId;
        copy.m_qomId = order.qomId;
        copy.m_installType = order.installType;
        copy.m_forceFlag = order.force;
        copy.m_state = CNodeData::nodeStatus(order.state);
        copy.m_scheduleDateTime = order.schedule;
        copy.m_scheduleDelayedDateTime = order.delayed;
        return 0;
    }
    int updateStageResults(NodeDataList& nodes, CNodeData::nodeStatus state, bool, const QString&) override
    {
        stageResults.append({int(state), ids(nodes)});
        return 0;
    }
    void updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state) override
    {
        storedStates.append({int(state), ids(nodes)});
    }
    int updateNodeDataScheduleStatus(NodeDataList& nodes) override
    {
        int known = 0;
        for (const NodeDataPtr& node : nodes) {
            scheduleStatuses.append(node->m_nodeId + QLatin1Char('=') + node->m_scheduleStatus);
            known += this->known.contains(node->m_nodeId) ? 1 : 0;
        }
        return known > 0 ? 0 : 1;
    }
    static QStringList ids(const NodeDataList& nodes)
    {
        QStringList list;
        for (const NodeDataPtr& node : nodes)
            list.append(node->m_nodeId);
        list.sort();
        return list;
    }
};

QString utc(const char* hhmm, int day = 1)
{
    return QStringLiteral("2026-03-%1T%2:00Z").arg(day, 2, 10, QLatin1Char('0')).arg(QLatin1String(hhmm));
}

// Gives the job manager a fake node table and an appliance clock reading `now`; the table.
FakeNodeTable* withNodeTable(CJobManager& jobs, const std::function<QString()>& now)
{
    auto table = std::make_unique<FakeNodeTable>();
    FakeNodeTable* nodes = table.get();
    jobs.setNodeAccess(std::move(table));
    jobs.setApplianceClock([now](const QString&, bool) { return now(); });
    return nodes;
}

class JobManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMetaTypes();
        mp_nodes = withNodeTable(m_jobs, [this] { return m_now; });
    }

    // A request as the appliance interface hands it over; host and node IDs follow the job ID.
    TessuraRequestPtr request(const QString& id, const QString& schedule = QString(),
                              const QString& qom = QStringLiteral("QOM-1"), int status = 1)
    {
        TessuraRequestPtr r(new CTessuraRequest());
        r->m_serverProfileUuid = id;
        r->m_hostId = QStringLiteral("host-") + id;
        r->m_hostIp = QStringLiteral("10.0.0.1");
        r->m_vykIp = QStringLiteral("10.0.1.1");
        r->m_qomId = qom;
        r->m_installType = QStringLiteral("FirmwareOnly");
        r->m_applianceIp = QStringLiteral("127.0.0.1");
        r->m_scheduleDateTime = schedule;
        r->m_updateStatus = status;
        mp_nodes->known.insert(r->m_hostId);
        // The node holds the order as the node manager stores a request's node.
        mp_nodes->held.insert(r->m_hostId, {id, qom, r->m_installType, false,
                                            status == 5   ? CNodeData::NODE_SCHEDULED
                                            : status == 6 ? CNodeData::NODE_SCHEDULE_DELAYED
                                                          : CNodeData::NODE_REQUEST_ACCEPTED});
        return r;
    }

    TessuraRequestList requests(int count, const QString& schedule, const QString& qom = QStringLiteral("QOM-1"))
    {
        TessuraRequestList list;
        for (int i = 0; i < count; ++i)
            list.append(request(QStringLiteral("job-%1").arg(m_nextId++), schedule, qom));
        return list;
    }

    // One poll as the service runs it: the node manager answers at once when it was asked.
    void poll(const TessuraRequestList& list)
    {
        const int asked = m_nodeUpdates.count();
        m_jobs.slotTessuraQueueRead(list);
        if (m_nodeUpdates.count() > asked)
            m_jobs.slotNodeUpdateDone();
    }

    // Whether a hand-over to the node manager since the first `since` ones carried the job's order.
    bool handedOverSince(int since, const QString& jobId) const
    {
        for (int n = since; n < m_nodeUpdates.count(); ++n) {
            for (const TessuraRequestPtr& sent : m_nodeUpdates.at(n).at(0).value<TessuraRequestList>()) {
                if (sent->m_serverProfileUuid == jobId)
                    return true;
            }
        }
        return false;
    }

    // Answers the publication in flight, as the state publisher does.
    void answerPublication()
    {
        ASSERT_FALSE(m_published.isEmpty());
        m_jobs.slotStateChangeCompleted(m_published.last().at(0).value<NodeDataList>());
    }

    // The states and nodes of each publication so far.
    QList<QPair<int, QStringList>> publications() const { return mp_nodes->stageResults; }

    JobEntryList lastBatch() const { return m_executed.last().at(0).value<JobEntryList>(); }
    JobEntryPtr lastDownload() const { return m_downloads.last().at(0).value<JobEntryPtr>(); }

    // Brings a baseline's engine version in through the engine-only download the dispatcher asks for.
    void completeEngineDownload(const QString& version)
    {
        ASSERT_FALSE(m_downloads.isEmpty());
        ASSERT_EQ(m_jobs.dispatchKind(), CJobManager::DISPATCH_ENGINE_DOWNLOAD);
        m_jobs.slotComponentDownloadCompleted(lastDownload()->m_qomId, version);
    }

    CJobManager m_jobs;
    FakeNodeTable* mp_nodes = nullptr; // owned by m_jobs
    QString m_now = utc("08:00");
    int m_nextId = 1;
    QSignalSpy m_executed{&m_jobs, &CJobManager::signalJobExecute};
    QSignalSpy m_downloads{&m_jobs, &CJobManager::signalDownloadComponents};
    QSignalSpy m_published{&m_jobs, &CJobManager::signalUpdateRISForStateChange};
    QSignalSpy m_nodeUpdates{&m_jobs, &CJobManager::signalNodeManagerUpdateNodeData};
    QSignalSpy m_deployCompleted{&m_jobs, &CJobManager::signalDeployCompleted};
    QSignalSpy m_abandoned{&m_jobs, &CJobManager::signalAbandonDispatch};
};

} // namespace

// ---- intake ----

TEST_F(JobManagerTest, ScheduleAtMostFifteenWholeMinutesPastIsAcceptedAndLaterIsMissed)
{
    m_now = QStringLiteral("2026-03-01T10:00:00.000Z");
    const struct {
        const char* schedule;
        const char* clock;
        const char* status;
    } cases[] = {
        {"2026-03-01T09:44:01.000Z", "2026-03-01T10:00:00.000Z", "Waiting"}, // 15 min 59 s ago
        {"2026-03-01T09:44:00.000Z", "2026-03-01T10:00:00.000Z", "Missed"},  // 16 min ago
        {"2026-03-01T12:00:00.000Z", "2026-03-01T10:00:00.000Z", "Waiting"},
        {"next tuesday", "2026-03-01T10:00:00.000Z", "Missed"},
        // An unreadable clock does not refuse a schedule; its batch is held later instead.
        {"2026-03-01T09:00:00.000Z", "", "Waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        CJobManager jobs;
        jobs.setApplianceClock([&c](const QString&, bool) { return QLatin1String(c.clock); });
        QSignalSpy toNodes(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
        jobs.slotTessuraQueueRead({request(QStringLiteral("p1"), QLatin1String(c.schedule))});
        ASSERT_EQ(toNodes.count(), 1);
        const TessuraRequestList sent = toNodes.first().at(0).value<TessuraRequestList>();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent.first()->m_scheduleStatus, QLatin1String(c.status));
        EXPECT_EQ(jobs.scheduleDateTimes().size(), QLatin1String(c.status) == QLatin1String("Waiting") ? 1 : 0);
    }
}

TEST_F(JobManagerTest, TheSameRequestInTwoPollsIsOneJobAtTheEndOfThePool)
{
    const TessuraRequestPtr first = request(QStringLiteral("a"), QString(), QStringLiteral("QOM-1"), 4);
    const TessuraRequestPtr other = request(QStringLiteral("b"), QString(), QStringLiteral("QOM-1"), 4);
    poll({first, other});
    EXPECT_EQ(m_nodeUpdates.count(), 1);
    EXPECT_EQ(m_jobs.pooledJobIds(), QStringList({QStringLiteral("a"), QStringLiteral("b")}));

    // The next poll brings copies of the same requests, unchanged and idle.
    TessuraRequestPtr again(new CTessuraRequest(*first));
    poll({TessuraRequestPtr(new CTessuraRequest(*other)), again});
    EXPECT_EQ(m_jobs.pooledJobIds(), QStringList({QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(m_nodeUpdates.count(), 1) << "an unchanged idle request is not sent to the node manager again";
    const QStringList table = m_jobs.jobTableLines();
    EXPECT_EQ(table.filter(QStringLiteral("\thost-")).size(), 2) << table.join(QLatin1Char('\n')).toStdString();

    // A pending one is, at every poll.
    again->m_updateStatus = 1;
    poll({again});
    EXPECT_EQ(m_nodeUpdates.count(), 2);
}

// A waiting scheduled order is handed over only when it changes: the orders the appliance still
// shows decide what is withdrawn, not the requests of one poll. Without that list (nothing told
// this intake what is shown), a scheduled job left out of the requests is withdrawn.
TEST_F(JobManagerTest, AScheduledJobIsWithdrawnExactlyWhenItsOrderIsNoLongerShown)
{
    m_now = utc("08:00");
    const QString t = utc("10:00");
    poll({request(QStringLiteral("a"), t), request(QStringLiteral("b"), t)});
    ASSERT_EQ(m_jobs.scheduledJobs(t).size(), 2);
    const auto scheduled = [&] {
        QStringList ids;
        for (const JobEntryPtr& job : m_jobs.scheduledJobs(t))
            ids << job->m_jobId;
        ids.sort();
        return ids.join(QLatin1Char(' ')).toStdString();
    };

    // Another host's order, handed over alone; then a poll with nothing new.
    m_jobs.slotTessuraOrdersShown({QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c")});
    poll({request(QStringLiteral("c"))});
    EXPECT_EQ(scheduled(), "a b");
    m_jobs.slotTessuraOrdersShown({QStringLiteral("a"), QStringLiteral("b")});
    poll({});
    EXPECT_EQ(scheduled(), "a b");

    // "b" cancelled on the appliance.
    m_jobs.slotTessuraOrdersShown({QStringLiteral("a")});
    poll({});
    EXPECT_EQ(scheduled(), "a");

    // The list serves one intake only.
    poll({});
    EXPECT_EQ(scheduled(), "");
}

// A schedule removed on the appliance while the order stays: the request comes without its time,
// still reported scheduled, and is a plain order that leaves its batch for the pool.
TEST_F(JobManagerTest, ARequestWhoseScheduleWasRemovedLeavesItsBatchForThePool)
{
    m_now = utc("09:40");
    const QString t = utc("10:00");
    const TessuraRequestPtr order = request(QStringLiteral("a"), t);
    poll({order});
    ASSERT_EQ(m_jobs.scheduledJobs(t).size(), 1);
    TessuraRequestPtr plain(new CTessuraRequest(*order));
    plain->m_scheduleDateTime.clear();
    plain->m_updateStatus = 5;
    poll({plain});
    EXPECT_TRUE(m_jobs.scheduledJobs(t).isEmpty());
    EXPECT_EQ(m_jobs.pooledJobIds(), QStringList{QStringLiteral("a")});
}

TEST_F(JobManagerTest, ARequestWhoseAddressOrBaselineCouldLeaveTheStagingTreeIsRefused)
{
    const struct {
        const char* hostIp;
        const char* qom;
        bool accepted;
    } cases[] = {
        {"10.0.0.7", "QOM_2024.03-1", true},
        {"fe80::1", "abc", true},
        {"esx-7.example.net", "abc", true},
        {"../../etc", "abc", false},
        {"..", "abc", false},
        {"10.0.0.7", "../qom", false},
        {"10.0.0.7", "a/b", false},
        {"10.0.0.7", "..", false},
        {"10.0.0.7", "", false},
        {"", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hostIp) + " " + c.qom);
        CJobManager jobs;
        QSignalSpy toNodes(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
        TessuraRequestPtr r = request(QStringLiteral("x"));
        r->m_hostIp = QLatin1String(c.hostIp);
        r->m_qomId = QLatin1String(c.qom);
        jobs.slotTessuraQueueRead({r});
        EXPECT_EQ(jobs.pooledJobIds().size(), c.accepted ? 1 : 0);
        EXPECT_EQ(toNodes.count(), c.accepted ? 1 : 0);
    }
}

// ---- scheduled batches ----

TEST_F(JobManagerTest, TwelveRequestsAtOneTimeMakeABatchOfTenAndADelayedBatchOfTwo)
{
    m_now = utc("08:00");
    const QString t = utc("10:00");
    const QString delayed = QStringLiteral("2026-03-01T11:00:00.000Z");
    poll(requests(12, t));

    EXPECT_EQ(m_jobs.scheduleDateTimes(), QStringList({t, delayed}));
    const JobEntryList atT = m_jobs.scheduledJobs(t);
    const JobEntryList later = m_jobs.scheduledJobs(delayed);
    ASSERT_EQ(atT.size(), 10);
    ASSERT_EQ(later.size(), 2);
    for (const JobEntryPtr& job : atT)
        EXPECT_EQ(job->m_status, CJobEntry::JOB_SCHEDULED);
    for (const JobEntryPtr& job : later)
        EXPECT_EQ(job->m_status, CJobEntry::JOB_SCHEDULE_DELAYED);
    // The two delayed requests reach their nodes with the delayed time.
    int carryingDelay = 0;
    for (const TessuraRequestPtr& sent : m_nodeUpdates.first().at(0).value<TessuraRequestList>())
        carryingDelay += sent->m_scheduleDelayedDateTime == delayed ? 1 : 0;
    EXPECT_EQ(carryingDelay, 2);

    // Scheduled (29) first, then ScheduleDelayed (30), one publication at a time.
    ASSERT_EQ(m_published.count(), 1);
    EXPECT_EQ(publications().at(0).first, 29);
    EXPECT_EQ(publications().at(0).second.size(), 10);
    answerPublication();
    ASSERT_EQ(m_published.count(), 2);
    EXPECT_EQ(publications().at(1).first, 30);
    EXPECT_EQ(publications().at(1).second.size(), 2);
    answerPublication();
    EXPECT_EQ(mp_nodes->storedStates.size(), 2);
    EXPECT_EQ(mp_nodes->storedStates.at(0).first, 29);
    EXPECT_EQ(mp_nodes->storedStates.at(1).first, 30);
}

TEST_F(JobManagerTest, ADelayedBatchPushesTheBatchesThatFollowWithinFortyFourMinutes)
{
    const struct {
        const char* second;
        QStringList after;
    } cases[] = {
        {"11:40",
         {QStringLiteral("2026-03-01T11:00:00.000Z"), QStringLiteral("2026-03-01T12:40:00.000Z"),
          QStringLiteral("2026-03-01T14:00:00.000Z")}},
        {"11:45", {QStringLiteral("2026-03-01T11:00:00.000Z"), utc("11:45"), utc("13:00")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        CJobManager jobs;
        QString now = utc("09:00");
        FakeNodeTable* nodes = withNodeTable(jobs, [&now] { return now; });
        QSignalSpy published(&jobs, &CJobManager::signalUpdateRISForStateChange);
        QSignalSpy executed(&jobs, &CJobManager::signalJobExecute);
        QSignalSpy downloads(&jobs, &CJobManager::signalDownloadComponents);

        TessuraRequestList list{request(QStringLiteral("pool"), QString(), QStringLiteral("QOM-N")),
                                request(QStringLiteral("s1"), utc("10:00")),
                                request(QStringLiteral("s2"), utc(c.second)), request(QStringLiteral("s3"), utc("13:00"))};
        nodes->known = mp_nodes->known;
        jobs.slotTessuraQueueRead(list);
        jobs.slotNodeUpdateDone();
        ASSERT_EQ(published.count(), 1);
        for (const NodeDataPtr& node : published.last().at(0).value<NodeDataList>())
            EXPECT_FALSE(node->m_stateChanged) << "a picked node starts its state change unflagged";
        jobs.slotStateChangeCompleted(published.last().at(0).value<NodeDataList>());
        // The pooled job goes first (the first batch is 60 minutes away): its engine, then itself.
        ASSERT_EQ(downloads.count(), 1);
        jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-N"), QStringLiteral("9.0"));
        ASSERT_EQ(executed.count(), 1);
        ASSERT_TRUE(jobs.isJobExecutorBusy());

        // Half an hour later the executor is still busy: the watchdog delays the first batch.
        now = utc("09:30");
        jobs.slotCheckJobCompletionStatus();
        EXPECT_EQ(jobs.scheduleDateTimes(), c.after);
        ASSERT_EQ(published.count(), 2);
        EXPECT_EQ(nodes->stageResults.last().first, 30);
        EXPECT_EQ(jobs.scheduledJobs(QStringLiteral("2026-03-01T11:00:00.000Z")).value(0)->m_status,
                  CJobEntry::JOB_SCHEDULE_DELAYED);
    }
}

// An order the appliance reports Scheduled or ScheduleDelayed that this manager does not hold (a
// start whose first polls handed nothing over, another host's order handed over first, an order
// shown again after it was withdrawn) is put back into its batch at whatever poll it comes,
// unless its host's node holds an outcome of it: a failed host is not tried again on its own.
TEST_F(JobManagerTest, AScheduledOrderThatIsNotHeldIsRebuiltUnlessItsNodeHoldsAnOutcome)
{
    const QString t = utc("10:00");
    const QString delayedTo = utc("11:00");
    enum Before { EmptyPolls, AnotherHostFirst, Withdrawn };
    const struct {
        const char* name;
        Before before;
        int status;     // as reported
        int nodeState;  // 0: its host has no node
        bool otherJob;  // the node holds another profile's order
        bool rebuilt;
    } cases[] = {
        {"empty first polls, node Scheduled", EmptyPolls, 5, CNodeData::NODE_SCHEDULED, false, true},
        {"empty first polls, no node", EmptyPolls, 5, 0, false, true},
        {"empty first polls, node ScheduleDelayed", EmptyPolls, 6, CNodeData::NODE_SCHEDULE_DELAYED, false, true},
        {"another host's order first", AnotherHostFirst, 5, CNodeData::NODE_SCHEDULED, false, true},
        {"shown again after its withdrawal, node gone", Withdrawn, 5, 0, false, true},
        {"node StageFailed", EmptyPolls, 5, CNodeData::NODE_STAGE_FAILED, false, false},
        {"node ScheduleFailed", EmptyPolls, 5, CNodeData::NODE_SCHEDULE_FAILED, false, false},
        {"node Activated", EmptyPolls, 5, CNodeData::NODE_ACTIVATED, false, false},
        {"node Staging", AnotherHostFirst, 5, CNodeData::NODE_STAGING, false, false},
        {"node waits for another order", EmptyPolls, 5, CNodeData::NODE_SCHEDULED, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJobManager jobs;
        FakeNodeTable* nodes = withNodeTable(jobs, [] { return utc("08:00"); });
        QSignalSpy toNodes(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
        const auto pollOnce = [&](const TessuraRequestList& list) {
            const int asked = toNodes.count();
            jobs.slotTessuraQueueRead(list);
            if (toNodes.count() > asked)
                jobs.slotNodeUpdateDone();
        };

        const TessuraRequestPtr order = request(QStringLiteral("a"), t, QStringLiteral("QOM-1"), c.status);
        order->m_scheduleDelayedDateTime = c.status == 6 ? delayedTo : QString();
        if (c.before == EmptyPolls) {
            pollOnce({});
            pollOnce({});
        } else if (c.before == AnotherHostFirst) {
            pollOnce({request(QStringLiteral("b"))});
        } else {
            pollOnce({request(QStringLiteral("a"), t)});
            ASSERT_EQ(jobs.scheduledJobs(t).size(), 1);
            jobs.slotTessuraOrdersShown({});
            pollOnce({});
            ASSERT_TRUE(jobs.scheduledJobs(t).isEmpty());
        }
        nodes->known.remove(order->m_hostId);
        nodes->held.remove(order->m_hostId);
        if (c.nodeState != 0) {
            nodes->known.insert(order->m_hostId);
            nodes->held.insert(order->m_hostId, {c.otherJob ? QStringLiteral("z") : QStringLiteral("a"),
                                                 QStringLiteral("QOM-1"), order->m_installType, false, c.nodeState});
        }
        const int asked = toNodes.count();
        pollOnce({TessuraRequestPtr(new CTessuraRequest(*order))});

        const QString key = c.status == 6 ? delayedTo : t;
        const JobEntryList batch = jobs.scheduledJobs(key);
        ASSERT_EQ(batch.size(), c.rebuilt ? 1 : 0);
        if (!c.rebuilt) {
            EXPECT_EQ(toNodes.count(), asked) << "nothing of it goes to the node manager";
            continue;
        }
        EXPECT_EQ(batch.first()->m_status, c.status == 6 ? CJobEntry::JOB_SCHEDULE_DELAYED : CJobEntry::JOB_SCHEDULED);
        ASSERT_EQ(toNodes.count(), asked + 1);
        const TessuraRequestList sent = toNodes.last().at(0).value<TessuraRequestList>();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent.first()->m_scheduleStatus, QStringLiteral("Waiting"));

        // Handed over again unchanged, it stays as it is: one job, not scheduled anew.
        pollOnce({TessuraRequestPtr(new CTessuraRequest(*order))});
        ASSERT_EQ(jobs.scheduledJobs(key).size(), 1);
        EXPECT_EQ(jobs.scheduledJobs(key).first(), batch.first());
    }
}

// An order reported Scheduled or ScheduleDelayed that nothing here holds, with its node waiting
// for it (a start, or a node a silent processor's poll refreshed to Pending), is compared with
// what the node was accepted under: one moved meanwhile is placed at its new time through the
// slot rule; one whose time lies more than 15 minutes behind the appliance's clock is failed as
// missed at once, never while that clock is unknown. That time is the node's (the delayed time
// the service set, else the schedule it was accepted with), whatever the processor still shows:
// a ScheduleDelayed or Scheduled write owed across a start, a delayed time the appliance emptied,
// or the appliance's own "Pending" over a node Scheduled or ScheduleDelayed for the order.
TEST_F(JobManagerTest, AnUnheldOrderIsJudgedByWhatItsNodeWasAcceptedUnderAndByTheTimeItWaitsFor)
{
    const QString t = utc("10:00");
    const QString delayedTo = utc("11:00");
    enum Outcome { Rebuilt, Placed, Missed };
    const struct {
        const char* name;
        int nodeState; // the node holds order "a"
        int status;           // as reported
        const char* schedule; // as reported; the node was accepted under 10:00
        const char* delayed;  // as reported (the node holds 11:00 when ScheduleDelayed)
        const char* now;      // empty: the clock unknown
        bool otherBatch;      // another host's batch stands at 10:00
        Outcome outcome;
        const char* batch;    // where it waits then
        CJobEntry::JobStatus job;
        const char* accepted = "10:00"; // the schedule the node was accepted under
    } cases[] = {
        {"Scheduled, 20 minutes past", CNodeData::NODE_SCHEDULED, 5, "10:00", "", "10:20", false, Missed, "", {}},
        {"refreshed to Pending, 20 minutes past", CNodeData::NODE_REQUEST_ACCEPTED, 5, "10:00", "", "10:20", false, Missed,
         "", {}},
        {"refreshed to Pending, 5 minutes past", CNodeData::NODE_REQUEST_ACCEPTED, 5, "10:00", "", "10:05", false, Rebuilt,
         "10:00", CJobEntry::JOB_SCHEDULED},
        {"Scheduled, 20 minutes past, clock unknown", CNodeData::NODE_SCHEDULED, 5, "10:00", "", "", false, Rebuilt,
         "10:00", CJobEntry::JOB_SCHEDULED},
        {"ScheduleDelayed, past its schedule before its delayed time", CNodeData::NODE_SCHEDULE_DELAYED, 6, "10:00",
         "11:00", "10:40", false, Rebuilt, "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"ScheduleDelayed, 20 minutes past its delayed time", CNodeData::NODE_SCHEDULE_DELAYED, 6, "10:00", "11:00",
         "11:20", false, Missed, "", {}},
        {"ScheduleDelayed unchanged", CNodeData::NODE_SCHEDULE_DELAYED, 6, "10:00", "11:00", "08:00", false, Rebuilt,
         "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"ScheduleDelayed moved later, delayed time kept", CNodeData::NODE_SCHEDULE_DELAYED, 6, "12:30", "11:00", "08:00",
         false, Placed, "12:30", CJobEntry::JOB_SCHEDULED},
        {"ScheduleDelayed moved later, delayed time emptied", CNodeData::NODE_SCHEDULE_DELAYED, 6, "12:30", "", "08:00",
         false, Placed, "12:30", CJobEntry::JOB_SCHEDULED},
        {"ScheduleDelayed, delayed time emptied, schedule kept", CNodeData::NODE_SCHEDULE_DELAYED, 6, "10:00", "",
         "08:00", false, Rebuilt, "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"ScheduleDelayed, delayed time unreadable, schedule kept", CNodeData::NODE_SCHEDULE_DELAYED, 6, "10:00", "soon",
         "08:00", false, Rebuilt, "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        // Its ScheduleDelayed owed across a start: the processor still shows what it showed before.
        {"delayed, still shown Scheduled, 56 minutes past its schedule", CNodeData::NODE_SCHEDULE_DELAYED, 5, "10:00",
         "", "10:56", false, Rebuilt, "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"delayed, still shown Scheduled, 10 minutes past its schedule", CNodeData::NODE_SCHEDULE_DELAYED, 5, "10:00",
         "", "10:10", false, Rebuilt, "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"delayed, still shown Pending, 56 minutes past its schedule", CNodeData::NODE_SCHEDULE_DELAYED, 1, "10:00", "",
         "10:56", false, Rebuilt, "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"Scheduled, still shown Pending", CNodeData::NODE_SCHEDULED, 1, "10:00", "", "08:00", false, Rebuilt, "10:00",
         CJobEntry::JOB_SCHEDULED},
        // Re-timed from its delay to 12:30, its Scheduled owed across a start: the processor still
        // shows ScheduleDelayed with the old delayed time.
        {"re-timed, still shown at its old delay, at that delay", CNodeData::NODE_SCHEDULED, 6, "12:30", "11:00", "11:00",
         false, Rebuilt, "12:30", CJobEntry::JOB_SCHEDULED, "12:30"},
        {"re-timed, still shown at its old delay, past that delay", CNodeData::NODE_SCHEDULED, 6, "12:30", "11:00",
         "11:20", false, Rebuilt, "12:30", CJobEntry::JOB_SCHEDULED, "12:30"},
        {"Scheduled moved 30 minutes into the past", CNodeData::NODE_SCHEDULED, 5, "07:30", "", "08:00", false, Missed,
         "", {}},
        {"Scheduled moved near another host's batch", CNodeData::NODE_SCHEDULED, 5, "10:20", "", "08:00", true, Placed,
         "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"Scheduled unchanged beside another host's batch", CNodeData::NODE_SCHEDULED, 5, "10:00", "", "08:00", true,
         Rebuilt, "10:00", CJobEntry::JOB_SCHEDULED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJobManager jobs;
        QString now = *c.now ? utc(c.now) : QString();
        FakeNodeTable* nodes = withNodeTable(jobs, [&now] { return now; });
        QSignalSpy toNodes(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
        QSignalSpy published(&jobs, &CJobManager::signalUpdateRISForStateChange);
        int answered = 0;
        const auto pollOnce = [&](const TessuraRequestList& list) {
            const int asked = toNodes.count();
            jobs.slotTessuraQueueRead(list);
            if (toNodes.count() > asked)
                jobs.slotNodeUpdateDone();
            while (answered < published.count())
                jobs.slotStateChangeCompleted(published.at(answered++).at(0).value<NodeDataList>());
        };
        TessuraRequestList list;
        if (c.otherBatch) {
            const TessuraRequestPtr other = request(QStringLiteral("b"), t, QStringLiteral("QOM-1"), 5);
            nodes->known.insert(other->m_hostId);
            nodes->held.insert(other->m_hostId, mp_nodes->held.value(other->m_hostId));
            nodes->held[other->m_hostId].schedule = t;
            list.append(other);
        }
        const TessuraRequestPtr order = request(QStringLiteral("a"), utc(c.schedule), QStringLiteral("QOM-1"), c.status);
        const QString delayed = QLatin1String(c.delayed);
        order->m_scheduleDelayedDateTime = delayed.size() == 5 ? utc(c.delayed) : delayed;
        nodes->known.insert(order->m_hostId);
        nodes->held.insert(order->m_hostId, {QStringLiteral("a"), QStringLiteral("QOM-1"), order->m_installType, false,
                                             c.nodeState, utc(c.accepted),
                                             c.nodeState == CNodeData::NODE_SCHEDULE_DELAYED ? delayedTo : QString()});
        list.append(order);
        pollOnce(list);

        const TessuraRequestList sent = toNodes.isEmpty() ? TessuraRequestList()
                                                          : toNodes.last().at(0).value<TessuraRequestList>();
        TessuraRequestPtr handed;
        for (const TessuraRequestPtr& r : sent)
            handed = r->m_serverProfileUuid == QLatin1String("a") ? r : handed;
        ASSERT_TRUE(handed) << "the order goes to the node manager";
        JobEntryPtr job;
        QString at;
        for (const QString& time : jobs.scheduleDateTimes()) {
            for (const JobEntryPtr& candidate : jobs.scheduledJobs(time)) {
                if (candidate->m_jobId == QLatin1String("a")) {
                    job = candidate;
                    at = time;
                }
            }
        }
        bool failed = false;
        for (const auto& publication : nodes->stageResults)
            failed = failed || (publication.first == CNodeData::NODE_SCHEDULE_FAILED
                                && publication.second.contains(order->m_hostId));
        if (c.outcome == Missed) {
            EXPECT_EQ(handed->m_scheduleStatus, QStringLiteral("Missed"));
            EXPECT_FALSE(job) << "no batch holds it";
            EXPECT_TRUE(failed) << "ScheduleFailed is published";
            continue;
        }
        EXPECT_FALSE(failed);
        EXPECT_EQ(handed->m_scheduleStatus, QStringLiteral("Waiting"));
        ASSERT_TRUE(job);
        EXPECT_EQ(CScheduleTime::parse(at), CScheduleTime::parse(utc(c.batch))) << at.toStdString();
        EXPECT_EQ(job->m_status, c.job);
        EXPECT_EQ(handed->m_scheduleDelayedDateTime.isEmpty(), c.job != CJobEntry::JOB_SCHEDULE_DELAYED)
            << handed->m_scheduleDelayedDateTime.toStdString();
        if (c.outcome != Rebuilt)
            continue;
        // The node manager stores the node's own time and state back, not what the processor showed.
        if (c.job == CJobEntry::JOB_SCHEDULE_DELAYED) {
            EXPECT_EQ(CScheduleTime::parse(handed->m_scheduleDelayedDateTime), CScheduleTime::parse(delayedTo));
        }
        EXPECT_EQ(handed->m_updateStatus, c.job == CJobEntry::JOB_SCHEDULE_DELAYED ? 6 : 5);
    }
}

// After the first poll a rebuilt order joins only a batch of its own baseline, install type and
// force flag; otherwise it is placed as a new scheduled order would be.
TEST_F(JobManagerTest, ARebuiltOrderJoinsOnlyABatchOfItsOwnKind)
{
    m_now = utc("08:00");
    const QString t = utc("10:00");
    poll({request(QStringLiteral("a"), t, QStringLiteral("QOM-1"))});
    const TessuraRequestPtr other = request(QStringLiteral("b"), t, QStringLiteral("QOM-2"), 5);
    m_jobs.slotTessuraOrdersShown({QStringLiteral("a"), QStringLiteral("b")});
    poll({other});
    ASSERT_EQ(m_jobs.scheduledJobs(t).size(), 1);
    EXPECT_EQ(m_jobs.scheduledJobs(t).first()->m_jobId, QStringLiteral("a"));
    const JobEntryList delayed = m_jobs.scheduledJobs(QStringLiteral("2026-03-01T11:00:00.000Z"));
    ASSERT_EQ(delayed.size(), 1);
    EXPECT_EQ(delayed.first()->m_jobId, QStringLiteral("b"));
    EXPECT_EQ(delayed.first()->m_status, CJobEntry::JOB_SCHEDULE_DELAYED);

    const TessuraRequestPtr same = request(QStringLiteral("c"), t, QStringLiteral("QOM-1"), 5);
    m_jobs.slotTessuraOrdersShown({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    poll({same});
    EXPECT_EQ(m_jobs.scheduledJobs(t).size(), 2);
}

// A waiting scheduled order whose schedule (as an instant), baseline, install type or profile's
// force flag changed is scheduled anew, whether it is reported "Scheduled" (the state this service
// published) or "Pending": its old job leaves its batch. What the service did to it itself (the
// batch it was delayed to, the delayed time it published) and a force flag the server settings
// alone hold (read or not) change nothing.
TEST_F(JobManagerTest, AChangedScheduledOrderIsScheduledAnew)
{
    const QString t = utc("10:00");
    enum Outcome { Unchanged, MovedTo, Missed };
    const struct {
        const char* name;
        const char* schedule; // empty: unchanged
        const char* baseline; // empty: unchanged
        const char* installType;
        int force;            // the page's flag; -1: not read in this poll
        bool forceRead;
        bool profileForce;    // the profile's flag
        const char* delayedTo; // a delayed time the request now carries
        Outcome outcome;
        const char* batch;    // where the order then waits
    } cases[] = {
        {"moved later", "12:00", "", "", 0, true, false, "", MovedTo, "12:00"},
        {"moved earlier", "09:00", "", "", 0, true, false, "", MovedTo, "09:00"},
        {"moved 10 minutes into the past", "07:50", "", "", 0, true, false, "", MovedTo, "07:50"},
        {"moved 30 minutes into the past", "07:30", "", "", 0, true, false, "", Missed, ""},
        {"baseline replaced", "", "QOM-2", "", 0, true, false, "", MovedTo, "10:00"},
        {"install type changed", "", "", "FirmwareAndOSDrivers", 0, true, false, "", MovedTo, "10:00"},
        {"force flag read set", "", "", "", 1, true, true, "", MovedTo, "10:00"},
        {"force flag set in the profile, the page not read", "", "", "", 0, false, true, "", MovedTo, "10:00"},
        {"force flag on the page alone", "", "", "", 1, true, false, "", Unchanged, "10:00"},
        {"force flag not read", "", "", "", 1, false, false, "", Unchanged, "10:00"},
        {"same instant written otherwise", "2026-03-01T10:00:00.000+00:00", "", "", 0, true, false, "", Unchanged, "10:00"},
        {"its delayed time published", "", "", "", 0, true, false, "2026-03-01T11:00:00.000Z", Unchanged, "10:00"},
    };
    for (int status : {5, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (status == 5 ? " (Scheduled)" : " (Pending)"));
            CJobManager jobs;
            FakeNodeTable* nodes = withNodeTable(jobs, [] { return utc("08:00"); });
            QSignalSpy toNodes(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
            QSignalSpy published(&jobs, &CJobManager::signalUpdateRISForStateChange);
            const TessuraRequestPtr order = request(QStringLiteral("a"), t);
            nodes->known.insert(order->m_hostId);
            jobs.slotTessuraQueueRead({order});
            jobs.slotNodeUpdateDone();
            // Its Scheduled is published and answered.
            ASSERT_EQ(published.count(), 1);
            jobs.slotStateChangeCompleted(published.last().at(0).value<NodeDataList>());
            ASSERT_EQ(jobs.scheduledJobs(t).size(), 1);
            const JobEntryPtr before = jobs.scheduledJobs(t).first();

            TessuraRequestPtr changed(new CTessuraRequest(*order));
            changed->m_updateStatus = status;
            const QString schedule = QLatin1String(c.schedule);
            if (!schedule.isEmpty())
                changed->m_scheduleDateTime = schedule.size() == 5 ? utc(c.schedule) : schedule;
            if (*c.baseline)
                changed->m_qomId = QLatin1String(c.baseline);
            if (*c.installType)
                changed->m_installType = QLatin1String(c.installType);
            changed->m_forceInstall = c.force == 1;
            changed->m_forceFlagRead = c.forceRead;
            changed->m_profileForceInstall = c.profileForce;
            changed->m_scheduleDelayedDateTime = QLatin1String(c.delayedTo);
            const int asked = toNodes.count();
            jobs.slotTessuraQueueRead({changed});

            const QString batch = *c.batch ? utc(c.batch) : QString();
            if (c.outcome == Unchanged) {
                EXPECT_EQ(toNodes.count(), asked);
                ASSERT_EQ(jobs.scheduledJobs(t).size(), 1);
                EXPECT_EQ(jobs.scheduledJobs(t).first(), before);
                continue;
            }
            ASSERT_EQ(toNodes.count(), asked + 1);
            const TessuraRequestList sent = toNodes.last().at(0).value<TessuraRequestList>();
            ASSERT_EQ(sent.size(), 1);
            jobs.slotNodeUpdateDone();
            if (c.outcome == Missed) {
                EXPECT_EQ(sent.first()->m_scheduleStatus, QStringLiteral("Missed"));
                for (const QString& time : jobs.scheduleDateTimes())
                    EXPECT_TRUE(jobs.scheduledJobs(time).isEmpty()) << time.toStdString();
                bool failed = false;
                for (const auto& publication : nodes->stageResults)
                    failed = failed || publication.first == CNodeData::NODE_SCHEDULE_FAILED;
                EXPECT_TRUE(failed) << "ScheduleFailed is published";
                continue;
            }
            EXPECT_EQ(sent.first()->m_scheduleStatus, QStringLiteral("Waiting"));
            const JobEntryList now = jobs.scheduledJobs(batch);
            ASSERT_EQ(now.size(), 1);
            EXPECT_NE(now.first(), before) << "a job of the order as it now is";
            EXPECT_EQ(now.first()->m_qomId, changed->m_qomId);
            EXPECT_EQ(now.first()->m_installType, changed->m_installType);
            EXPECT_EQ(now.first()->m_forceInstall, changed->m_forceInstall);
            int jobsOfOrder = 0;
            for (const QString& time : jobs.scheduleDateTimes())
                jobsOfOrder += jobs.scheduledJobs(time).size();
            EXPECT_EQ(jobsOfOrder, 1) << "the old job left its batch";
        }
    }
}

// A delayed order (10:40, delayed to 11:00 behind another host's 10:00 batch) whose baseline,
// install type or force flag changes at 10:56, more than 15 minutes past its schedule, while this
// manager holds it or after a start with only its node waiting for it: it keeps the time it
// waited for where a batch of its new kind may stand there, else the slot rule delays it from
// there. It is never taken back to its schedule and failed as missed. Only a moved schedule
// re-times it.
TEST_F(JobManagerTest, AChangeOtherThanItsScheduleKeepsTheTimeADelayedOrderWaitsFor)
{
    const QString delayedTo = QStringLiteral("2026-03-01T11:00:00.000Z");
    const struct {
        const char* name;
        bool afterStart;   // only its node holds it (ScheduleDelayed, 11:00)
        bool companion;    // another order of the old kind waits in the 11:00 batch
        const char* baseline;
        const char* installType;
        const char* schedule; // empty: unchanged
        const char* batch;    // where it waits then
        CJobEntry::JobStatus job;
    } cases[] = {
        {"baseline replaced", false, false, "QOM-2", "", "", "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"install type changed", false, false, "", "FirmwareAndOSDrivers", "", "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"baseline replaced, its batch holds the old kind", false, true, "QOM-2", "", "", "12:00",
         CJobEntry::JOB_SCHEDULE_DELAYED},
        {"moved later", false, false, "", "", "12:30", "12:30", CJobEntry::JOB_SCHEDULED},
        {"baseline replaced during a stop", true, false, "QOM-2", "", "", "11:00", CJobEntry::JOB_SCHEDULE_DELAYED},
        {"install type changed during a stop", true, false, "", "FirmwareAndOSDrivers", "", "11:00",
         CJobEntry::JOB_SCHEDULE_DELAYED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJobManager jobs;
        QString now = utc("08:00");
        FakeNodeTable* nodes = withNodeTable(jobs, [&now] { return now; });
        QSignalSpy toNodes(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
        QSignalSpy published(&jobs, &CJobManager::signalUpdateRISForStateChange);
        int answered = 0;
        const auto pollOnce = [&](const TessuraRequestList& list) {
            const int asked = toNodes.count();
            jobs.slotTessuraQueueRead(list);
            if (toNodes.count() > asked)
                jobs.slotNodeUpdateDone();
            while (answered < published.count())
                jobs.slotStateChangeCompleted(published.at(answered++).at(0).value<NodeDataList>());
        };
        const auto hold = [&](const TessuraRequestPtr& r, int state, const QString& delayed) {
            nodes->known.insert(r->m_hostId);
            nodes->held.insert(r->m_hostId, {r->m_serverProfileUuid, r->m_qomId, r->m_installType, false, state,
                                             r->m_scheduleDateTime, delayed});
        };
        const TessuraRequestPtr order = request(QStringLiteral("a"), utc("10:40"));
        if (c.afterStart) {
            hold(order, CNodeData::NODE_SCHEDULE_DELAYED, delayedTo);
        } else {
            const TessuraRequestPtr other = request(QStringLiteral("b"), utc("10:00"));
            hold(other, CNodeData::NODE_REQUEST_ACCEPTED, QString());
            hold(order, CNodeData::NODE_REQUEST_ACCEPTED, QString());
            TessuraRequestList list{other, order};
            if (c.companion) {
                const TessuraRequestPtr companion = request(QStringLiteral("c"), utc("10:50"));
                hold(companion, CNodeData::NODE_REQUEST_ACCEPTED, QString());
                list.append(companion);
            }
            pollOnce(list);
            ASSERT_EQ(jobs.scheduledJobs(delayedTo).size(), c.companion ? 2 : 1);
            // The node stores the delay as the node manager does.
            hold(order, CNodeData::NODE_SCHEDULE_DELAYED, delayedTo);
        }

        now = utc("10:56");
        TessuraRequestPtr changed(new CTessuraRequest(*order));
        changed->m_updateStatus = 6;
        changed->m_scheduleDelayedDateTime = delayedTo;
        if (*c.baseline)
            changed->m_qomId = QLatin1String(c.baseline);
        if (*c.installType)
            changed->m_installType = QLatin1String(c.installType);
        if (*c.schedule)
            changed->m_scheduleDateTime = utc(c.schedule);
        const int asked = toNodes.count();
        const int publications = nodes->stageResults.size();
        // The other orders are still shown, and keep their batches.
        jobs.slotTessuraOrdersShown({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        pollOnce({changed});

        ASSERT_GT(toNodes.count(), asked);
        TessuraRequestPtr handed;
        for (const TessuraRequestPtr& r : toNodes.at(asked).at(0).value<TessuraRequestList>())
            handed = r->m_serverProfileUuid == QLatin1String("a") ? r : handed;
        ASSERT_TRUE(handed);
        EXPECT_EQ(handed->m_scheduleStatus, QStringLiteral("Waiting"));
        JobEntryPtr job;
        QString at;
        for (const QString& time : jobs.scheduleDateTimes()) {
            for (const JobEntryPtr& candidate : jobs.scheduledJobs(time)) {
                if (candidate->m_jobId == QLatin1String("a")) {
                    job = candidate;
                    at = time;
                }
            }
        }
        ASSERT_TRUE(job) << "not failed as missed";
        EXPECT_EQ(CScheduleTime::parse(at), CScheduleTime::parse(utc(c.batch))) << at.toStdString();
        EXPECT_EQ(job->m_qomId, changed->m_qomId);
        EXPECT_EQ(job->m_installType, changed->m_installType);
        EXPECT_EQ(job->m_status, c.job);
        QList<int> statesOfOrder;
        for (int i = publications; i < nodes->stageResults.size(); ++i) {
            if (nodes->stageResults.at(i).second.contains(order->m_hostId))
                statesOfOrder.append(nodes->stageResults.at(i).first);
        }
        if (c.job == CJobEntry::JOB_SCHEDULE_DELAYED) {
            // Shown ScheduleDelayed with the time it now waits for, which its node stores.
            EXPECT_EQ(CScheduleTime::parse(handed->m_scheduleDelayedDateTime), CScheduleTime::parse(at));
            EXPECT_EQ(statesOfOrder, QList<int>{CNodeData::NODE_SCHEDULE_DELAYED});
        } else {
            EXPECT_TRUE(handed->m_scheduleDelayedDateTime.isEmpty()) << "the old delay is left behind";
            EXPECT_EQ(statesOfOrder, QList<int>{CNodeData::NODE_SCHEDULED});
        }
    }
}

TEST_F(JobManagerTest, ABatchRebuiltAfterARestartGoesOutInPartsTheEngineCanTake)
{
    // The appliance reports 25 servers as already scheduled for 10:00.
    TessuraRequestList list = requests(25, utc("10:00"));
    for (const TessuraRequestPtr& r : list) {
        r->m_updateStatus = 5;
        // Their nodes wait for them, as a start finds them.
        mp_nodes->held[r->m_hostId].state = CNodeData::NODE_SCHEDULED;
    }
    m_now = utc("09:59");
    poll(list);
    ASSERT_EQ(m_jobs.scheduledJobs(utc("10:00")).size(), 25);
    EXPECT_TRUE(m_published.isEmpty()) << "a rebuild publishes nothing";

    // The appliance goes on reporting them as scheduled.
    m_now = utc("10:00");
    m_jobs.slotTessuraQueueRead(list);
    completeEngineDownload(QStringLiteral("9.0"));
    ASSERT_EQ(m_executed.count(), 1);
    EXPECT_EQ(lastBatch().size(), 20);

    // The first part ran for two hours; the rest of the batch still follows, not "missed".
    m_now = utc("12:00");
    QStringList done;
    for (const JobEntryPtr& job : lastBatch())
        done.append(job->m_jobId);
    m_jobs.slotJobExecutionCompleted(done);
    ASSERT_EQ(m_executed.count(), 2);
    EXPECT_EQ(lastBatch().size(), 5);
    EXPECT_FALSE(mp_nodes->stageResults.size() > 0 && mp_nodes->stageResults.last().first == 31);
}

// A batch time stands for the jobs it holds. An order shown pending again at another time, or
// withdrawn and shown again at its own, leaves no empty batch behind to hold the hour around it:
// it takes its new time as Scheduled and nothing is published ScheduleDelayed. A batch that still
// holds another order keeps the slot rule.
TEST_F(JobManagerTest, AnEmptiedBatchHoldsNoTimeSlot)
{
    const QString delayed = QStringLiteral("2026-03-01T11:00:00.000Z");
    const struct {
        const char* name;
        bool otherOrder;      // a second order at 10:00 that stays there
        bool withdrawnFirst;  // the order is withdrawn at a poll before it is shown again
        const char* shownAt;  // the time it is shown pending again with
        QStringList times;    // the batch times afterwards
        CJobEntry::JobStatus status;
    } cases[] = {
        {"moved 40 minutes later", false, false, "10:40", {utc("10:40")}, CJobEntry::JOB_SCHEDULED},
        {"moved 10 minutes later", false, false, "10:10", {utc("10:10")}, CJobEntry::JOB_SCHEDULED},
        {"moved 30 minutes earlier", false, false, "09:30", {utc("09:30")}, CJobEntry::JOB_SCHEDULED},
        {"withdrawn and shown again at its time", false, true, "10:00", {utc("10:00")}, CJobEntry::JOB_SCHEDULED},
        {"moved 40 minutes later while another order stays", true, false, "10:40", {utc("10:00"), delayed},
         CJobEntry::JOB_SCHEDULE_DELAYED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJobManager jobs;
        FakeNodeTable* nodes = withNodeTable(jobs, [] { return utc("08:00"); });
        QSignalSpy published(&jobs, &CJobManager::signalUpdateRISForStateChange);
        QSignalSpy nodeUpdates(&jobs, &CJobManager::signalNodeManagerUpdateNodeData);
        // A poll as the service runs it, every publication answered in turn.
        int answered = 0;
        const auto pollWith = [&](const QStringList& shown, const TessuraRequestList& list) {
            jobs.slotTessuraOrdersShown(shown);
            const int asked = nodeUpdates.count();
            jobs.slotTessuraQueueRead(list);
            if (nodeUpdates.count() > asked)
                jobs.slotNodeUpdateDone();
            while (answered < published.count())
                jobs.slotStateChangeCompleted(published.at(answered++).at(0).value<NodeDataList>());
        };

        TessuraRequestList first{request(QStringLiteral("a"), utc("10:00"))};
        if (c.otherOrder)
            first.append(request(QStringLiteral("b"), utc("10:00")));
        nodes->known = mp_nodes->known;
        pollWith({QStringLiteral("a"), QStringLiteral("b")}, first);
        ASSERT_EQ(jobs.scheduleDateTimes(), QStringList{utc("10:00")});
        if (c.withdrawnFirst) {
            pollWith({}, {});
            ASSERT_TRUE(jobs.scheduledJobs(utc("10:00")).isEmpty());
        }
        pollWith({QStringLiteral("a"), QStringLiteral("b")}, {request(QStringLiteral("a"), utc(c.shownAt))});

        EXPECT_EQ(jobs.scheduleDateTimes(), c.times);
        JobEntryPtr job;
        for (const QString& t : jobs.scheduleDateTimes()) {
            for (const JobEntryPtr& candidate : jobs.scheduledJobs(t))
                job = candidate->m_jobId == QLatin1String("a") ? candidate : job;
        }
        ASSERT_TRUE(job);
        EXPECT_EQ(job->m_status, c.status);
        int delayedPublications = 0;
        for (const auto& publication : nodes->stageResults)
            delayedPublications += publication.first == CNodeData::NODE_SCHEDULE_DELAYED ? 1 : 0;
        EXPECT_EQ(delayedPublications, c.status == CJobEntry::JOB_SCHEDULE_DELAYED ? 1 : 0);
    }
}

// The batch being sent keeps the first place until its answer has been handled, also when its
// job has left it meanwhile (its node deleted): the watchdog still takes the batch after it as
// the next one. Once the answer is handled the emptied batch holds nothing.
TEST_F(JobManagerTest, TheBatchBeingSentKeepsItsPlaceUntilItsAnswer)
{
    m_now = utc("08:00");
    m_jobs.slotTessuraOrdersShown({QStringLiteral("a"), QStringLiteral("b")});
    poll({request(QStringLiteral("a"), utc("10:00")), request(QStringLiteral("b"), utc("11:30"))});
    answerPublication();
    ASSERT_EQ(m_jobs.scheduleDateTimes(), QStringList({utc("10:00"), utc("11:30")}));
    ASSERT_EQ(m_downloads.count(), 1);
    m_jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QStringLiteral("9.0"));

    m_now = utc("10:00");
    m_jobs.slotNodeUpdateDone();
    ASSERT_EQ(m_executed.count(), 1);
    ASSERT_EQ(m_jobs.dispatchKind(), CJobManager::DISPATCH_SCHEDULED_BATCH);
    m_jobs.slotRemoveNodesFromJobQueue({QStringLiteral("a")});
    EXPECT_EQ(m_jobs.scheduleDateTimes(), QStringList({utc("10:00"), utc("11:30")}));

    // Still busy 40 minutes on: the batch after the running one is delayed.
    m_now = utc("10:40");
    m_jobs.slotCheckJobCompletionStatus();
    const QString delayed = QStringLiteral("2026-03-01T12:30:00.000Z");
    EXPECT_EQ(m_jobs.scheduleDateTimes(), QStringList({utc("10:00"), delayed}));

    m_jobs.slotJobExecutionCompleted({QStringLiteral("a")});
    EXPECT_EQ(m_jobs.scheduleDateTimes(), QStringList{delayed});
    EXPECT_EQ(m_jobs.scheduledJobs(delayed).size(), 1);
}

// ---- dispatch ----

TEST(JobManagerStatusTextTest, StatusTextsAndUnknown)
{
    const QList<QPair<int, QString>> cases = {
        {2, QStringLiteral("Pending")},          {6, QStringLiteral("DeployStarted")},
        {12, QStringLiteral("Scheduled")},       {13, QStringLiteral("ScheduleDelayed")},
        {0, QStringLiteral("Unknown")},          {1, QStringLiteral("Unknown")},
        {7, QStringLiteral("Unknown")},          {-1, QStringLiteral("Unknown")},
        {INT_MAX, QStringLiteral("Unknown")},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        EXPECT_EQ(CJobManager::getJobStatusString(static_cast<CJobEntry::JobStatus>(item.first)), item.second);
    }
}

TEST_F(JobManagerTest, EngineVersionDecidesTheBatchSize)
{
    const struct {
        const char* version;
        int batch;
    } cases[] = {{"8.2", 20}, {"8.1", 10}, {"8.10", 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        CJobManager jobs;
        QSignalSpy executed(&jobs, &CJobManager::signalJobExecute);
        QSignalSpy downloads(&jobs, &CJobManager::signalDownloadComponents);
        jobs.slotTessuraQueueRead(requests(25, QString()));
        jobs.slotNodeUpdateDone();
        ASSERT_EQ(downloads.count(), 1) << "the engine version is learnt first";
        EXPECT_EQ(downloads.first().at(0).value<JobEntryPtr>()->m_kind, int(CJobEntry::DOWNLOAD_ENGINE_ONLY));
        EXPECT_TRUE(executed.isEmpty());
        jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QLatin1String(c.version));
        ASSERT_EQ(executed.count(), 1);
        EXPECT_EQ(executed.first().at(0).value<JobEntryList>().size(), c.batch);
        EXPECT_EQ(jobs.pooledJobIds().size(), 25 - c.batch);
        EXPECT_EQ(jobs.baseline(QStringLiteral("QOM-1"))->m_downloadStatus, QLatin1String("jyr_downloaded"));
    }
}

// After a failed engine download a pooled batch goes out with the smaller size, and so does a
// scheduled batch that is due: its staging tries the download once more, and no engine download
// is asked for again at once. A pre-download that failed ahead of the batch is not repeated
// before the batch's time; the batch then goes out once, and its staging is that new try.
TEST_F(JobManagerTest, AfterAFailedEngineDownloadPooledJobsAndADueBatchGoInTens)
{
    poll(requests(12, QString()));
    ASSERT_EQ(m_downloads.count(), 1);
    completeEngineDownload(QString());
    EXPECT_EQ(m_jobs.baseline(QStringLiteral("QOM-1"))->m_downloadStatus, QLatin1String("download_failed"));
    ASSERT_EQ(m_executed.count(), 1);
    EXPECT_EQ(lastBatch().size(), 10);
    EXPECT_EQ(m_downloads.count(), 1);

    {
        SCOPED_TRACE("the engine download of a due batch fails");
        CJobManager jobs;
        FakeNodeTable* nodes = withNodeTable(jobs, [this] { return m_now; });
        QSignalSpy executed(&jobs, &CJobManager::signalJobExecute);
        QSignalSpy downloads(&jobs, &CJobManager::signalDownloadComponents);
        TessuraRequestList due;
        for (int i = 0; i < 3; ++i) {
            due.append(request(QStringLiteral("due-%1").arg(i), utc("08:00")));
            nodes->known.insert(due.last()->m_hostId);
        }
        jobs.slotTessuraQueueRead(due);
        jobs.slotNodeUpdateDone();
        ASSERT_EQ(downloads.count(), 1);
        jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QString());
        EXPECT_EQ(downloads.count(), 1) << "no engine download asked for again";
        ASSERT_EQ(executed.count(), 1) << "the due batch is staged";
        EXPECT_EQ(executed.first().at(0).value<JobEntryList>().size(), 3);
        EXPECT_EQ(jobs.dispatchKind(), CJobManager::DISPATCH_SCHEDULED_BATCH);
    }
    {
        SCOPED_TRACE("the pre-download ahead of a batch fails");
        CJobManager jobs;
        QString now = utc("07:20");
        FakeNodeTable* nodes = withNodeTable(jobs, [&now] { return now; });
        QSignalSpy executed(&jobs, &CJobManager::signalJobExecute);
        QSignalSpy downloads(&jobs, &CJobManager::signalDownloadComponents);
        TessuraRequestList later;
        for (int i = 0; i < 3; ++i) {
            later.append(request(QStringLiteral("later-%1").arg(i), utc("08:00")));
            nodes->known.insert(later.last()->m_hostId);
        }
        QSignalSpy published(&jobs, &CJobManager::signalUpdateRISForStateChange);
        jobs.slotTessuraQueueRead(later);
        jobs.slotNodeUpdateDone();
        ASSERT_EQ(published.count(), 1) << "Scheduled is shown first";
        jobs.slotStateChangeCompleted(published.last().at(0).value<NodeDataList>());
        ASSERT_EQ(downloads.count(), 1);
        EXPECT_EQ(downloads.first().at(0).value<JobEntryPtr>()->m_kind, int(CJobEntry::DOWNLOAD_COMPONENTS));
        jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QString());
        for (const char* clock : {"07:30", "07:59"}) {
            now = utc(clock);
            jobs.slotTessuraQueueRead(later);
        }
        EXPECT_EQ(downloads.count(), 1) << "not downloaded again ahead of the batch";
        EXPECT_TRUE(executed.isEmpty());
        now = utc("08:00");
        jobs.slotTessuraQueueRead(later);
        EXPECT_EQ(downloads.count(), 1);
        ASSERT_EQ(executed.count(), 1) << "staged once at its time";
        EXPECT_EQ(executed.first().at(0).value<JobEntryList>().size(), 3);
        jobs.slotTessuraQueueRead(later);
        EXPECT_EQ(executed.count(), 1);
        EXPECT_EQ(downloads.count(), 1);
    }
}

TEST_F(JobManagerTest, AnUnreadableApplianceClockHoldsScheduledBatches)
{
    m_now = utc("08:00");
    const TessuraRequestList list = requests(2, utc("10:00"));
    poll(list);
    answerPublication();
    // The pre-download of the batch's baseline ran while the batch was two hours away.
    ASSERT_EQ(m_downloads.count(), 1);
    m_jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QStringLiteral("9.0"));

    for (const char* clock : {"", "garbage"}) {
        SCOPED_TRACE(clock);
        m_now = QLatin1String(clock);
        m_jobs.slotTessuraQueueRead(list);
        EXPECT_TRUE(m_executed.isEmpty()) << "never sent early";
        EXPECT_EQ(m_jobs.scheduleDateTimes(), QStringList({utc("10:00")})) << "never failed as missed";
    }
    m_now = utc("10:05");
    m_jobs.slotTessuraQueueRead(list);
    ASSERT_EQ(m_executed.count(), 1);
    EXPECT_EQ(lastBatch().size(), 2);
}

TEST_F(JobManagerTest, PendingStatesArePublishedFailuresFirstAndOnlyThenDoesTheDispatcherRun)
{
    m_now = utc("08:00");
    TessuraRequestList list{request(QStringLiteral("A"), utc("07:40")), // 20 minutes late: missed
                            request(QStringLiteral("B"), utc("10:00")), request(QStringLiteral("C"), utc("10:00")),
                            // 30 minutes after B's batch: no slot of its own, delayed to 11:00
                            request(QStringLiteral("D"), utc("10:30"))};
    poll(list);

    const QList<QPair<int, QStringList>> expected = {
        {31, {QStringLiteral("host-A")}},
        {29, {QStringLiteral("host-B"), QStringLiteral("host-C")}},
        {30, {QStringLiteral("host-D")}},
    };
    for (int i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(m_published.count(), i + 1);
        EXPECT_EQ(publications().at(i), expected.at(i));
        const NodeDataList nodes = m_published.last().at(0).value<NodeDataList>();
        const RetCode code = i == 0 ? RC_SCHEDULE_MISSED : RC_SUCCESS;
        EXPECT_EQ(nodes.first()->m_additionalMessageIds, QList<RetCode>({code}));
        if (i == 0) {
            EXPECT_EQ(nodes.first()->m_scheduleStatus, QStringLiteral("Missed"));
        }
        EXPECT_TRUE(m_downloads.isEmpty() && m_deployCompleted.isEmpty()) << "the dispatcher waits";
        answerPublication();
    }
    EXPECT_EQ(m_published.count(), 3);
    EXPECT_EQ(mp_nodes->storedStates, expected);
    EXPECT_EQ(m_downloads.count(), 1) << "the dispatcher ran: a pre-download for the 10:00 batch";
}

TEST_F(JobManagerTest, NoTwoPublicationsOverlap)
{
    m_now = utc("08:00");
    const TessuraRequestPtr a = request(QStringLiteral("A"), utc("10:00"));
    poll({a});
    ASSERT_EQ(m_published.count(), 1);

    // The next poll queues another state while the first publication is still out.
    poll({a, request(QStringLiteral("B"), utc("07:00"))});
    EXPECT_EQ(m_published.count(), 1);

    answerPublication();
    ASSERT_EQ(m_published.count(), 2);
    EXPECT_EQ(publications().at(1), qMakePair(31, QStringList{QStringLiteral("host-B")}));
    answerPublication();
    // Each completion stored the state of its own publication.
    EXPECT_EQ(mp_nodes->storedStates.at(0), qMakePair(29, QStringList{QStringLiteral("host-A")}));
    EXPECT_EQ(mp_nodes->storedStates.at(1), qMakePair(31, QStringList{QStringLiteral("host-B")}));
    // A stray answer with nothing in flight stores nothing.
    m_jobs.slotStateChangeCompleted({});
    EXPECT_EQ(mp_nodes->storedStates.size(), 2);
}

TEST_F(JobManagerTest, AnUnknownQueuedNodeDoesNotStallTheDispatcher)
{
    m_now = utc("08:00");
    const TessuraRequestPtr missed = request(QStringLiteral("gone"), utc("07:00"));
    mp_nodes->known.remove(missed->m_hostId);
    poll({missed, request(QStringLiteral("pooled"))});
    EXPECT_TRUE(m_published.isEmpty());
    EXPECT_EQ(m_downloads.count(), 1) << "the dispatcher ran on";

    // And at the next poll nothing of it is left to trip over.
    m_jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QStringLiteral("9.0"));
    EXPECT_EQ(m_executed.count(), 1);
}

TEST_F(JobManagerTest, ASilentExecutorIsGivenUpItsJobsFailAndTheNextDispatchGoesOut)
{
    poll({request(QStringLiteral("a"), QString(), QStringLiteral("QOM-1"))});
    completeEngineDownload(QStringLiteral("9.0"));
    ASSERT_EQ(m_executed.count(), 1);
    EXPECT_TRUE(m_jobs.isWatchdogArmed());
    EXPECT_TRUE(m_jobs.isGiveUpArmed());

    // A new request arrives while the executor stays silent.
    poll({request(QStringLiteral("b"), QString(), QStringLiteral("QOM-1"))});
    EXPECT_EQ(m_executed.count(), 1);

    m_jobs.slotGiveUpDispatch();
    EXPECT_EQ(m_abandoned.count(), 1);
    EXPECT_FALSE(m_jobs.isGiveUpArmed());
    ASSERT_EQ(m_published.count(), 1);
    EXPECT_EQ(publications().first(), qMakePair(21, QStringList{QStringLiteral("host-a")}));
    EXPECT_EQ(m_published.first().at(0).value<NodeDataList>().first()->m_messageId, RC_DYVJYR_EXECUTION_ERROR);
    answerPublication();
    EXPECT_EQ(mp_nodes->storedStates.first().first, 21);
    ASSERT_EQ(m_executed.count(), 2) << "the executor was freed";
    EXPECT_EQ(lastBatch().first()->m_jobId, QStringLiteral("b"));

    // The lost answer coming in late is not taken for the new dispatch.
    m_jobs.slotJobExecutionCompleted({QStringLiteral("a")});
    EXPECT_TRUE(m_jobs.isJobExecutorBusy());
}

// A scheduled batch whose dispatch is given up holds no time afterwards: an order placed within
// the hour after it, while the given-up batch's StageFailed is still being published, keeps its
// own time and goes out at it, never delayed by the batch that is gone.
TEST_F(JobManagerTest, AGivenUpScheduledBatchHoldsNoTimeSlot)
{
    m_now = utc("08:00");
    m_jobs.slotTessuraOrdersShown({QStringLiteral("a"), QStringLiteral("b")});
    poll({request(QStringLiteral("a"), utc("10:00"))});
    answerPublication();
    ASSERT_EQ(m_downloads.count(), 1);
    m_jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-1"), QStringLiteral("9.0"));
    m_now = utc("10:00");
    m_jobs.slotNodeUpdateDone();
    ASSERT_EQ(m_executed.count(), 1);
    ASSERT_EQ(m_jobs.dispatchKind(), CJobManager::DISPATCH_SCHEDULED_BATCH);

    m_jobs.slotGiveUpDispatch();
    ASSERT_EQ(m_published.count(), 2);
    EXPECT_EQ(publications().last(), qMakePair(21, QStringList{QStringLiteral("host-a")}));
    EXPECT_TRUE(m_jobs.scheduleDateTimes().isEmpty());

    m_now = utc("10:05");
    poll({request(QStringLiteral("b"), utc("10:30"))});
    EXPECT_EQ(m_jobs.scheduleDateTimes(), QStringList{utc("10:30")});
    const JobEntryList placed = m_jobs.scheduledJobs(utc("10:30"));
    ASSERT_EQ(placed.size(), 1);
    EXPECT_EQ(placed.first()->m_status, CJobEntry::JOB_SCHEDULED);
    for (int answered = 1; answered < m_published.count(); ++answered)
        m_jobs.slotStateChangeCompleted(m_published.at(answered).at(0).value<NodeDataList>());
    for (const auto& publication : publications())
        EXPECT_NE(publication.first, int(CNodeData::NODE_SCHEDULE_DELAYED));

    m_now = utc("10:30");
    m_jobs.slotNodeUpdateDone();
    ASSERT_EQ(m_executed.count(), 2) << "sent at its own time";
    EXPECT_EQ(lastBatch().first()->m_jobId, QStringLiteral("b"));
}

TEST_F(JobManagerTest, AFinishedBatchFreesTheExecutorAndWithNothingLeftTheDeploymentIsComplete)
{
    poll({request(QStringLiteral("a"))});
    completeEngineDownload(QStringLiteral("8.2"));
    ASSERT_EQ(m_executed.count(), 1);
    m_jobs.slotJobExecutionCompleted({QStringLiteral("a")});
    EXPECT_FALSE(m_jobs.isJobExecutorBusy());
    EXPECT_FALSE(m_jobs.isWatchdogArmed());
    EXPECT_EQ(m_jobs.dispatchKind(), CJobManager::DISPATCH_NONE);
    EXPECT_EQ(m_deployCompleted.count(), 1);
    EXPECT_TRUE(m_jobs.jobTableLines().isEmpty()) << "finished jobs are forgotten";
}

TEST_F(JobManagerTest, RemovedNodesLeaveThePoolAndTheBatchesAndStartNoDownload)
{
    m_now = utc("08:00");
    const TessuraRequestPtr scheduled = request(QStringLiteral("sched"), utc("10:00"), QStringLiteral("QOM-2"));
    poll({scheduled});
    answerPublication();
    ASSERT_EQ(m_downloads.count(), 1) << "the batch's baseline is fetched ahead";
    m_jobs.slotComponentDownloadCompleted(QStringLiteral("QOM-2"), QStringLiteral("9.0"));

    // A new pooled request of another baseline; its node is deleted before the node manager's
    // answer arrives, and by then the batch is 45 minutes away, the time for pre-downloads.
    m_jobs.slotTessuraQueueRead({scheduled, request(QStringLiteral("Pooled"), QString(), QStringLiteral("QOM-3"))});
    m_jobs.slotRemoveNodesFromJobQueue({QStringLiteral("pooled"), QStringLiteral("nowhere")});
    EXPECT_TRUE(m_jobs.pooledJobIds().isEmpty()) << "pooled job IDs compare without regard to case";
    EXPECT_TRUE(m_jobs.jobTableLines().filter(QStringLiteral("Non-Schedule")).isEmpty());
    m_now = utc("09:15");
    m_jobs.slotNodeUpdateDone();
    EXPECT_EQ(m_downloads.count(), 1) << "no download for the baseline of a deleted node";

    m_jobs.slotRemoveNodesFromJobQueue({QStringLiteral("sched")});
    EXPECT_TRUE(m_jobs.scheduledJobs(utc("10:00")).isEmpty());
    EXPECT_TRUE(m_jobs.scheduleDateTimes().isEmpty()) << "the emptied batch's time leaves with its last job";
    m_jobs.slotTessuraQueueRead({});
    EXPECT_TRUE(m_jobs.scheduleDateTimes().isEmpty());
    EXPECT_EQ(m_deployCompleted.count(), 1);
}

// A request whose node the node manager did not take to a waiting state, because the node holds
// an outcome of that very order, is neither pooled, batched nor dispatched; a node found missed
// again that already holds its ScheduleFailed has only that published again; nor is one whose run
// goes on. A node taken to a waiting state goes on as before.
TEST_F(JobManagerTest, ARequestWhoseNodeKeptAnOutcomeIsNotRunAndAMissedOneIsOnlyPublishedAgain)
{
    const QString future = utc("10:00");
    const QString missed = utc("07:30");
    const struct {
        const char* name;
        QString schedule;
        int nodeState; // as the node manager left it after the hand-over
        bool runs;
        int published; // the state published for it; 0: none
    } cases[] = {
        {"plain, node kept StageFailed", QString(), CNodeData::NODE_STAGE_FAILED, false, 0},
        {"plain, node kept InstallFailed", QString(), CNodeData::NODE_INSTALL_COMPONENT_FAILED, false, 0},
        {"plain, node kept Activated", QString(), CNodeData::NODE_ACTIVATED, false, 0},
        {"scheduled, node kept StageFailed", future, CNodeData::NODE_STAGE_FAILED, false, 0},
        {"missed, node kept ScheduleFailed", missed, CNodeData::NODE_SCHEDULE_FAILED, false,
         CNodeData::NODE_SCHEDULE_FAILED},
        {"missed, node kept StageFailed", missed, CNodeData::NODE_STAGE_FAILED, false, 0},
        // Nothing starts while a run goes on, the reboot wait included: a changed order is handed
        // over again once the run has ended.
        {"plain, a run the changed order waits for", QString(), CNodeData::NODE_ACTIVATING, false, 0},
        // Controls.
        {"plain, node refreshed", QString(), CNodeData::NODE_REQUEST_ACCEPTED, true, 0},
        {"scheduled, node refreshed", future, CNodeData::NODE_SCHEDULED, true, CNodeData::NODE_SCHEDULED},
        {"missed, node refreshed", missed, CNodeData::NODE_SCHEDULED, false, CNodeData::NODE_SCHEDULE_FAILED},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TessuraRequestPtr order = request(QStringLiteral("k%1").arg(i++), c.schedule);
        mp_nodes->held[order->m_hostId].state = c.nodeState;
        const int publicationsBefore = publications().size();
        poll({order});
        const bool pooled = m_jobs.pooledJobIds().contains(order->m_serverProfileUuid);
        const bool batched = !c.schedule.isEmpty() && !m_jobs.scheduledJobs(c.schedule).isEmpty();
        bool dispatched = false;
        for (const QList<QVariant>& download : qAsConst(m_downloads))
            dispatched |= download.at(0).value<JobEntryPtr>()->m_jobId == order->m_serverProfileUuid;
        for (const QList<QVariant>& batch : qAsConst(m_executed)) {
            for (const JobEntryPtr& job : batch.at(0).value<JobEntryList>())
                dispatched |= job->m_jobId == order->m_serverProfileUuid;
        }
        EXPECT_EQ(pooled || batched || dispatched, c.runs);
        QList<QPair<int, QStringList>> mine;
        for (int p = publicationsBefore; p < publications().size(); ++p) {
            if (publications().at(p).second.contains(order->m_hostId))
                mine.append(publications().at(p));
        }
        if (c.published == 0) {
            EXPECT_TRUE(mine.isEmpty());
        } else {
            ASSERT_EQ(mine.size(), 1);
            EXPECT_EQ(mine.first().first, c.published);
            answerPublication();
        }
        // Whatever was pooled goes: the next case starts from an empty pool.
        m_jobs.slotRemoveNodesFromJobQueue({order->m_serverProfileUuid});
    }
}

// A plain order shown again is handed to the node manager again exactly where the intake's change
// check finds it changed: where the order verdict finds it asks for something else than its job
// entry was made for, or where the appliance still shows it pending. Where it is carried out (its
// processor's and host's addresses) and a letter case are no change; a force flag this poll did
// not read is none either. A baseline that is another gets its baseline record.
TEST_F(JobManagerTest, APlainOrderShownAgainIsHandedOverWhereTheVerdictFindsItChanged)
{
    const struct {
        const char* name;
        std::function<void(CTessuraRequest&)> change;
        bool handedOver;
    } cases[] = {
        {"the same order", [](CTessuraRequest&) {}, false},
        {"still shown pending", [](CTessuraRequest& r) { r.m_updateStatus = 1; }, true},
        {"the baseline in other letter case", [](CTessuraRequest& r) { r.m_qomId = QStringLiteral("qom-1"); }, false},
        {"another baseline", [](CTessuraRequest& r) { r.m_qomId = QStringLiteral("QOM-2"); }, true},
        {"the install type in other letter case",
         [](CTessuraRequest& r) { r.m_installType = QStringLiteral("firmwareonly"); }, false},
        {"another install type", [](CTessuraRequest& r) { r.m_installType = QStringLiteral("SoftwareOnly"); }, true},
        {"another force flag in the profile and the page",
         [](CTessuraRequest& r) {
             r.m_profileForceInstall = true;
             r.m_forceInstall = true;
             r.m_forceFlagRead = true;
         },
         true},
        {"another force flag in the profile, the page not read",
         [](CTessuraRequest& r) { r.m_profileForceInstall = true; }, true},
        {"another force flag on the page alone",
         [](CTessuraRequest& r) {
             r.m_forceInstall = true;
             r.m_forceFlagRead = true;
         },
         false},
        {"other addresses",
         [](CTessuraRequest& r) {
             r.m_vykIp = QStringLiteral("10.0.1.9");
             r.m_hostIp = QStringLiteral("10.0.0.9");
         },
         false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("plain-%1").arg(i++);
        const TessuraRequestPtr first = request(id, QString(), QStringLiteral("QOM-1"), 4);
        poll({first});
        TessuraRequestPtr again(new CTessuraRequest(*first));
        c.change(*again);
        COrderVerdict::Order now = COrderVerdict::orderOf(*again);
        now.schedule.clear();
        // The order its job entry was made for: a plain one, its force flag taken as it was.
        COrderVerdict::Order made = COrderVerdict::orderOf(*first);
        made.forceKnown = true;
        made.schedule.clear();
        const bool verdictSaysChanged = !COrderVerdict::changeOf(now, made).isEmpty();
        ASSERT_EQ(verdictSaysChanged || again->m_updateStatus == 1, c.handedOver)
            << "the row must state what the verdict says";

        const int asked = m_nodeUpdates.count();
        poll({again});
        EXPECT_EQ(handedOverSince(asked, id), c.handedOver);
        EXPECT_EQ(m_jobs.pooledJobIds().count(id), 1) << "one job, in the pool";
        if (again->m_qomId == QLatin1String("QOM-2")) {
            EXPECT_TRUE(m_jobs.baseline(QStringLiteral("QOM-2"))) << "the new baseline's record";
        }
        m_jobs.slotRemoveNodesFromJobQueue({id});
    }
}

// A scheduled order shown pending again with a time (another or its own) after its batch ran: the
// intake takes it up and hands it over exactly where the order verdict does not find its host's
// run going on. Nothing starts while a run goes on (the reboot wait included where the service
// asks for the reboot itself); once the run has ended the order is handed over, and the node
// manager judges it there.
TEST_F(JobManagerTest, AScheduledOrderShownAgainIsTakenUpUnlessTheVerdictFindsItsHostsRunGoingOn)
{
    const QString ran = utc("09:00");
    const QString moved = utc("11:00");
    const struct {
        const char* name;
        int nodeState;
        bool serviceReboots;
        QString shown;
        bool takenUp;
    } cases[] = {
        {"moved while staging", CNodeData::NODE_STAGING, false, moved, false},
        {"moved while deploying", CNodeData::NODE_DEPLOYING, false, moved, false},
        {"moved while its reboot is asked", CNodeData::NODE_ACTIVATING, false, moved, false},
        {"its own time while its reboot is asked", CNodeData::NODE_ACTIVATING, false, ran, false},
        {"moved while the service is to ask its reboot", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true, moved,
         false},
        // Controls: the run has ended.
        {"moved while its reboot is only watched", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, moved, true},
        {"moved once Activated", CNodeData::NODE_ACTIVATED, false, moved, true},
        {"its own time once StageFailed", CNodeData::NODE_STAGE_FAILED, false, ran, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mp_nodes->serviceReboots = c.serviceReboots;
        const TessuraRequestPtr order = request(QStringLiteral("s%1").arg(i++), c.shown);
        // The node holds the run of the order as it was accepted, at 09:00.
        FakeNodeTable::Held& held = mp_nodes->held[order->m_hostId];
        held.state = c.nodeState;
        held.schedule = ran;
        CNodeData node;
        ASSERT_EQ(mp_nodes->getNodeData(order->m_hostId, node), 0);
        const COrderVerdict::Verdict verdict = COrderVerdict::judge(*order, node, c.serviceReboots);
        ASSERT_EQ(verdict.kind != COrderVerdict::RUN_GOES_ON, c.takenUp) << "the row must state what the verdict says";

        const int asked = m_nodeUpdates.count();
        poll({order});
        EXPECT_EQ(handedOverSince(asked, order->m_serverProfileUuid), c.takenUp);
        if (!c.takenUp) {
            EXPECT_TRUE(m_jobs.scheduledJobs(c.shown).isEmpty()) << "batched while the run goes on";
            EXPECT_TRUE(m_jobs.scheduleDateTimes().isEmpty());
        }
        m_jobs.slotRemoveNodesFromJobQueue({order->m_serverProfileUuid});
    }
}
