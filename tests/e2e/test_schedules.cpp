// Scheduled orders through the whole service and the fleet's fakes: an order the appliance
// schedules waits for its time and runs once when the appliance's clock reaches it, whatever
// other orders come and go meanwhile; a schedule removed makes it a plain order, a cancelled one
// is withdrawn, and one that has run is not taken again after a start. An order waiting across a
// start whose first polls fail, one moved or changed while it waits and one shown again after a
// withdrawal run as the appliance now asks; one the service itself delayed keeps its delay. One
// whose engine download fails at its time fails its staging once; one whose download ahead of
// the time failed is tried once more at it. A failure (StageFailed of a plain or a scheduled
// order, ScheduleFailed) that a refusing or silent processor could not be shown stays with its
// host until the processor shows it; set again by the operator, or replaced by a new order, the
// order runs once. A delayed order keeps the time the service set for it, across a start whose
// processor still shows what the service could not write there, and over a changed baseline. A
// failed scheduled order set again at its same time is taken once through the slot rule, and one
// moved over a ScheduleFailed its processor has not taken runs once at its new time, the old
// failure never written over it. The appliance's clock is a fixed one that the test moves:
// schedules are judged by it, never by this machine's clock. An order shown pending again with a
// new time while its host's run goes on waits for the run's end, and then runs once at that time.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVector>

#include <algorithm>
#include <climits>
#include <functional>

#include "dbconnectionpool.h"
#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"
#include "scheduletime.h"
#include "statewriterecord.h"

namespace {

// One step of a case: the appliance's clock moves, some orders appear, and the hosts settle.
struct ScheduleStep {
    int clockMinutes = 0;       // the appliance's clock, in minutes from the schedule time T
    QList<int> showOrders;      // hosts whose orders the appliance shows from this step on
    QMap<QString, int> wanted;  // how many hosts then stand in each state (hosts without a node left out)
    // Hosts whose orders the appliance shows "Pending" again from this step on, each with the
    // schedule it then has, in minutes from T (the operator set the order again, perhaps moved).
    QMap<int, int> pendingAgainAt = {};
    QList<int> withdrawOrders = {}; // hosts whose orders the appliance stops showing at this step
};

struct ScheduleCase {
    const char* name;
    int hosts;
    QMap<int, int> scheduledAt; // host -> its schedule, in minutes from T; the others are plain orders
    QList<int> hiddenAtStart;   // hosts whose orders the appliance shows only from a later step
    QList<ScheduleStep> steps;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString kScheduled = QStringLiteral("Scheduled");
const QString kDelayed = QStringLiteral("ScheduleDelayed");
const QString kActivated = QStringLiteral("Activated");
const QString kWithdrawn = QStringLiteral("are removed from Tessura by user");
const QString kDelayedPublished = QStringLiteral("To RisManager for state ScheduleDelayed");

} // namespace

class ScheduleFleetTest : public FleetCycleTest
{
protected:
    void SetUp() override
    {
        FleetCycleTest::SetUp();
        // A whole minute a day ahead: any time will do, as long as it is the appliance's.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        m_t = QDateTime(now.date().addDays(1), QTime(now.time().hour(), now.time().minute()), Qt::UTC);
    }

    QString timeText(int minutes) const { return CFakeAppliance::dateTimeText(m_t.addSecs(minutes * 60)); }

    void setClock(int minutes) { m_fleet->appliance().setDateTime(m_t.addSecs(minutes * 60)); }

    // The appliance writes a schedule into the server's profile and into its processor's
    // settings, where the service reads it; an empty text removes it from both.
    void setSchedule(int host, const QString& when)
    {
        m_fleet->appliance().setScheduleDateTime(m_fleet->hostUuid(host), when);
        editServerSettings(host, [&](QJsonObject& settings) { writeSchedule(settings, when, !when.isEmpty()); });
    }

    // The operator sets the order again: the appliance shows it "Pending" with this schedule, in
    // the server's profile and in the settings on its processor, where the service reads both.
    void showPendingAgain(int host, const QString& when)
    {
        m_fleet->appliance().setScheduleDateTime(m_fleet->hostUuid(host), when);
        editServerSettings(host, [&](QJsonObject& settings) {
            writeSchedule(settings, when, true);
            settings.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
        });
        showOnAppliance(host, QString());
    }

    static void writeSchedule(QJsonObject& settings, const QString& when, bool oneTime)
    {
        QJsonObject schedule = settings.value(QStringLiteral("InstallSchedule")).toObject();
        schedule.insert(QStringLiteral("DateTime"), when);
        schedule.insert(QStringLiteral("ScheduleType"), oneTime ? QStringLiteral("OneTime") : QString());
        settings.insert(QStringLiteral("InstallSchedule"), schedule);
    }

    // What the appliance shows as the host's install state whatever its processor says; empty:
    // what the processor says.
    void showOnAppliance(int host, const QString& installState)
    {
        m_fleet->appliance().setInstallStateOverride(m_fleet->hostUuid(host), installState);
    }

    // The fleet with its orders as the appliance has them, the service started and configured;
    // tune changes the fleet's options, beforeService the fleet before the service first reads it.
    void startWith(int hosts, const QMap<int, int>& scheduledAt, const QList<int>& hidden, int clockMinutes,
                   const std::function<void(CFakeFleetOptions&)>& tune = {},
                   const std::function<void()>& beforeService = {})
    {
        CFakeFleetOptions options;
        options.hosts = hosts;
        // Every deployment leaves the hosts it named and its baseline: each host's runs are counted.
        options.engineRecordFolder = rootPath(QStringLiteral("/fleet/engine-record"));
        if (tune)
            tune(options);
        startFleet(options);
        setClock(clockMinutes);
        for (auto it = scheduledAt.cbegin(); it != scheduledAt.cend(); ++it)
            setSchedule(it.key(), timeText(it.value()));
        for (int host : hidden)
            showOnAppliance(host, QStringLiteral("Idle"));
        if (beforeService)
            beforeService();
        startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    }

    // How many hosts stand in each state (hosts without a node are left out).
    // A status that got no answer (on a loaded machine the front end can pass its own bound while
    // the service is busy with a poll) is asked again: it says nothing of the hosts' states.
    QMap<QString, int> stateCounts(QMap<QString, QString>* seen = nullptr)
    {
        QMap<QString, int> counts;
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        bool answered = false;
        QMap<QString, QString> now = states(nullptr, &answered);
        while (!answered && !deadline.hasExpired()) {
            QThread::msleep(200);
            now = states(nullptr, &answered);
        }
        EXPECT_TRUE(answered) << "the status was never answered";
        for (const QString& state : now) {
            if (!state.isEmpty())
                ++counts[state];
        }
        if (seen)
            *seen = now;
        return counts;
    }

    QMap<QString, int> waitForCounts(const QMap<QString, int>& wanted, QMap<QString, QString>* seen)
    {
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        QMap<QString, int> counts = stateCounts(seen);
        while (counts != wanted && !deadline.hasExpired()) {
            QThread::msleep(200);
            counts = stateCounts(seen);
        }
        return counts;
    }

    static std::string text(const QMap<QString, int>& counts)
    {
        QStringList parts;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
        return parts.join(QStringLiteral(", ")).toStdString();
    }

    static std::string text(const QMap<QString, QString>& states)
    {
        QStringList parts;
        for (auto it = states.cbegin(); it != states.cend(); ++it)
            parts << it.key() + QLatin1Char('=') + it.value();
        return parts.join(QLatin1Char(' ')).toStdString();
    }

    QStringList rebootedHosts() const
    {
        QStringList rebooted = m_fleet->vcenter().rebootedHosts();
        rebooted.sort();
        return rebooted;
    }

    // The appliance's server settings on the host's processor (where the service reads the order),
    // changed by `edit`.
    void editServerSettings(int host, const std::function<void(QJsonObject&)>& edit)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr) << host;
        const QString path = processor->resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
                             + QStringLiteral("/firmwaredriverbaselinesettings");
        QJsonObject settings = QJsonDocument::fromJson(processor->document(path)).object();
        ASSERT_FALSE(settings.isEmpty()) << host;
        edit(settings);
        processor->setDocument(path, QJsonDocument(settings).toJson(QJsonDocument::Compact));
    }

    // The order shown pending again on both pages, as the appliance does when it writes an order
    // anew: the server settings the appliance reads and the service's own state page.
    void showPendingOnProcessor(int host)
    {
        editServerSettings(host, [](QJsonObject& settings) {
            settings.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
        });
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr) << host;
        const QString page =
            processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")) + QStringLiteral("/settings");
        QJsonObject shown = QJsonDocument::fromJson(processor->document(page)).object();
        shown.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
        processor->setDocument(page, QJsonDocument(shown).toJson(QJsonDocument::Compact));
    }

    // Stops the running service in order.
    void stopService()
    {
        QProcess* running = m_processes.back().get();
        running->terminate();
        ASSERT_TRUE(running->waitForFinished(kCycleBoundMs));
    }

    // The appliance asks for another install type: in the server's profile and in the settings on
    // its processor, which staging checks.
    void replaceInstallType(int host, const QString& installType)
    {
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        ASSERT_GE(servers.size(), host);
        servers[host - 1].installType = installType;
        m_fleet->appliance().setServers(servers);
        editServerSettings(host, [&](QJsonObject& settings) { settings.insert(QStringLiteral("InstallType"), installType); });
    }

    // Host name -> the baselines of its deployments, in order, as text.
    std::string deployments()
    {
        QStringList parts;
        const QMap<QString, QStringList> byHost = m_fleet->deploymentsByHost();
        for (auto it = byHost.cbegin(); it != byHost.cend(); ++it)
            parts << it.key() + QLatin1Char('=') + it.value().join(QLatin1Char('+'));
        return parts.join(QLatin1Char(' ')).toStdString();
    }

    // Each of hosts 1 ... count deployed once with this baseline.
    std::string deployedOnce(int count, const QString& baseline = QLatin1String(CFakeFleet::kBaselineId))
    {
        QStringList parts;
        for (const QString& host : hostNames(count))
            parts << host + QLatin1Char('=') + baseline;
        parts.sort();
        return parts.join(QLatin1Char(' ')).toStdString();
    }

    // Steps the appliance's clock; at each step the hosts settle in the states wanted and stay
    // there a poll longer. False once a step failed.
    bool runSteps(const QList<ScheduleStep>& steps)
    {
        int index = 0;
        for (const ScheduleStep& step : steps) {
            ++index;
            setClock(step.clockMinutes);
            for (int host : step.showOrders)
                showOnAppliance(host, QString());
            QMap<QString, QString> seen;
            EXPECT_EQ(text(waitForCounts(step.wanted, &seen)), text(step.wanted)) << "step " << index << ": " << text(seen);
            if (!waitForMorePolls(1)) {
                ADD_FAILURE() << "step " << index << ": no further poll";
                return false;
            }
            EXPECT_EQ(text(stateCounts(&seen)), text(step.wanted)) << "step " << index << " a poll later: " << text(seen);
            if (::testing::Test::HasFailure())
                return false;
        }
        return true;
    }

    QDateTime m_t;
};

class ScheduledOrdersTest : public ScheduleFleetTest, public ::testing::WithParamInterface<ScheduleCase>
{
};

// Each case steps the appliance's clock past its schedule times; at each step the hosts settle
// in the states wanted and stay there for another poll (nothing runs early). In the end every
// host has run once: rebooted once, Activated, none withdrawn but those the case withdraws, and
// none shown ScheduleDelayed unless a step wants it.
TEST_P(ScheduledOrdersTest, RunOnceWithinAPollOfTheirTime)
{
    const ScheduleCase& c = GetParam();
    startWith(c.hosts, c.scheduledAt, c.hiddenAtStart, c.steps.first().clockMinutes);
    int index = 0;
    int withdrawals = 0;
    bool delayWanted = false;
    for (const ScheduleStep& step : c.steps) {
        ++index;
        setClock(step.clockMinutes);
        for (int host : step.showOrders)
            showOnAppliance(host, QString());
        for (int host : step.withdrawOrders) {
            showOnAppliance(host, QStringLiteral("Idle"));
            ASSERT_TRUE(waitForLog(QStringLiteral("Requests %1 %2").arg(m_fleet->hostUuid(host), kWithdrawn), 1,
                                   kCycleBoundMs))
                << "step " << index << ": host " << host << " withdrawn";
            ++withdrawals;
        }
        for (auto it = step.pendingAgainAt.cbegin(); it != step.pendingAgainAt.cend(); ++it)
            showPendingAgain(it.key(), timeText(it.value()));
        delayWanted = delayWanted || step.wanted.contains(kDelayed);
        QMap<QString, QString> seen;
        EXPECT_EQ(text(waitForCounts(step.wanted, &seen)), text(step.wanted)) << "step " << index << ": " << text(seen);
        ASSERT_TRUE(waitForMorePolls(1));
        EXPECT_EQ(text(stateCounts(&seen)), text(step.wanted)) << "step " << index << " a poll later: " << text(seen);
        if (HasFailure())
            return;
    }
    QStringList all = hostNames(c.hosts);
    all.sort();
    EXPECT_EQ(rebootedHosts(), all) << "every host rebooted once";
    EXPECT_EQ(logText().count(kWithdrawn), withdrawals);
    EXPECT_FALSE(logText().contains(QStringLiteral("missed for next batch")));
    if (!delayWanted) {
        EXPECT_EQ(logText().count(kDelayedPublished), 0) << "no host shown ScheduleDelayed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduledOrdersTest,
    ::testing::Values(
        ScheduleCase{"ALoneOrder", 1, {{1, 0}}, {},
                     {{-90, {}, {{kScheduled, 1}}}, {1, {}, {{kActivated, 1}}}}},
        // The other host's order, a plain one, runs at once: the schedule is more than an hour
        // away. The scheduled order is missing from that poll's hand-over and stays.
        ScheduleCase{"AnotherHostsOrderBeforeItsTime", 2, {{1, 0}}, {2},
                     {{-90, {}, {{kScheduled, 1}}},
                      {-90, {2}, {{kScheduled, 1}, {kActivated, 1}}},
                      {1, {}, {{kActivated, 2}}}}},
        ScheduleCase{"AnotherHostsOrderAfterItsTime", 2, {{1, 0}}, {2},
                     {{-90, {}, {{kScheduled, 1}}}, {1, {2}, {{kActivated, 2}}}}},
        // A batch takes ten; the other two wait an hour as ScheduleDelayed.
        ScheduleCase{"TwelveAtOneTime", 12,
                     {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},
                     {},
                     {{-90, {}, {{kScheduled, 10}, {kDelayed, 2}}},
                      {1, {}, {{kActivated, 10}, {kDelayed, 2}}},
                      {61, {}, {{kActivated, 12}}}}},
        ScheduleCase{"TwoBatchesAtDifferentTimes", 3, {{1, 0}, {2, 0}, {3, 120}}, {},
                     {{-90, {}, {{kScheduled, 3}}},
                      {1, {}, {{kScheduled, 1}, {kActivated, 2}}},
                      {121, {}, {{kActivated, 3}}}}},
        // Two real batches less than an hour apart: the later one waits an hour after the first.
        ScheduleCase{"TwoBatchesFortyMinutesApart", 2, {{1, 0}, {2, 40}}, {},
                     {{-90, {}, {{kScheduled, 1}, {kDelayed, 1}}},
                      {1, {}, {{kActivated, 1}, {kDelayed, 1}}},
                      {41, {}, {{kActivated, 1}, {kDelayed, 1}}},
                      {61, {}, {{kActivated, 2}}}}},
        // The order shown pending again with its schedule moved, and no other batch anywhere: the
        // batch it leaves holds no hour, so it runs at its new time, never shown ScheduleDelayed.
        ScheduleCase{"MovedFortyMinutesLater", 1, {{1, 0}}, {},
                     {{-90, {}, {{kScheduled, 1}}},
                      {-90, {}, {{kScheduled, 1}}, {{1, 40}}},
                      {1, {}, {{kScheduled, 1}}},
                      {41, {}, {{kActivated, 1}}}}},
        ScheduleCase{"MovedTenMinutesLater", 1, {{1, 0}}, {},
                     {{-90, {}, {{kScheduled, 1}}},
                      {-90, {}, {{kScheduled, 1}}, {{1, 10}}},
                      {1, {}, {{kScheduled, 1}}},
                      {11, {}, {{kActivated, 1}}}}},
        ScheduleCase{"MovedThirtyMinutesEarlier", 1, {{1, 0}}, {},
                     {{-90, {}, {{kScheduled, 1}}},
                      {-90, {}, {{kScheduled, 1}}, {{1, -30}}},
                      {-29, {}, {{kActivated, 1}}}}},
        // Withdrawn, then shown pending again at the very time of its emptied batch: runs then.
        // Another host's batch comes first, so the dispatcher never comes across the emptied one.
        ScheduleCase{"WithdrawnAndShownAgainAtItsTime", 2, {{1, 0}, {2, -70}}, {},
                     {{-90, {}, {{kScheduled, 2}}},
                      {-90, {}, {{kScheduled, 2}}, {}, {1}},
                      {-90, {}, {{kScheduled, 2}}, {{1, 0}}},
                      {-69, {}, {{kScheduled, 1}, {kActivated, 1}}},
                      {1, {}, {{kActivated, 2}}}}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

// A schedule removed on the appliance while the order stays pending: a plain order, which runs
// at once, long before the time it had.
TEST_F(ScheduleFleetTest, AScheduleRemovedWhileTheOrderStaysPendingRunsAtOnce)
{
    startWith(1, {{1, 0}}, {}, -20);
    QMap<QString, QString> seen;
    ASSERT_EQ(text(waitForCounts({{kScheduled, 1}}, &seen)), text(QMap<QString, int>{{kScheduled, 1}})) << text(seen);
    // The appliance goes on showing the state the service published ("Scheduled").
    setSchedule(1, QString());
    EXPECT_EQ(text(waitForCounts({{kActivated, 1}}, &seen)), text(QMap<QString, int>{{kActivated, 1}})) << text(seen);
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(rebootedHosts(), hostNames(1));
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
}

// An order cancelled on the appliance while it waits for its time is withdrawn and never runs;
// another order of the same time runs at it.
TEST_F(ScheduleFleetTest, AnOrderCancelledOnTheApplianceIsWithdrawnAndNotRun)
{
    startWith(2, {{1, 0}, {2, 0}}, {}, -90);
    QMap<QString, QString> seen;
    ASSERT_EQ(text(waitForCounts({{kScheduled, 2}}, &seen)), text(QMap<QString, int>{{kScheduled, 2}})) << text(seen);
    showOnAppliance(1, QStringLiteral("Idle"));
    ASSERT_TRUE(waitForLog(QStringLiteral("Requests %1 %2").arg(m_fleet->hostUuid(1), kWithdrawn), 1, kCycleBoundMs));
    setClock(1);
    const QMap<QString, QString> final = waitForStates({CFakeFleet::hostName(2)}, {kActivated}, kCycleBoundMs);
    EXPECT_EQ(final.value(CFakeFleet::hostName(2)), kActivated) << text(final);
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(rebootedHosts(), QStringList{CFakeFleet::hostName(2)});
    EXPECT_NE(states().value(CFakeFleet::hostName(1)), kActivated);
    EXPECT_EQ(requestStatusOn(1), kScheduled) << "nothing is published for a withdrawn order";
    EXPECT_EQ(logText().count(kWithdrawn), 1) << "only the cancelled order is withdrawn";
}

// The operator cancels a scheduled order in the moment between the service's read of the server
// settings and its write of "Scheduled" there, on an appliance that shows the page's own words.
// The page gives a strong entity tag: the write carries the tag of that read and is refused, so the
// cancel stands on the page and at the appliance, the order is withdrawn and never runs when its
// time comes. Without the tag the write would land over the cancel and the order would run.
TEST_F(ScheduleFleetTest, AnOrderCancelledBetweenTheReadAndTheStateWriteIsWithdrawnWhereThePageGivesAStrongTag)
{
    const auto writesScheduled = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject()
                   .value(QStringLiteral("State")).toString()
               == kScheduled;
    };
    const QByteArray cancel = R"({"InstallState":{"State":"Uninitialized"}})";
    startWith(1, {{1, 0}}, {}, -90, [](CFakeFleetOptions& options) { options.applianceShowsPageState = true; },
              [&] {
                  CFakeManagementProcessor* processor = m_fleet->processorOf(1);
                  ASSERT_NE(processor, nullptr);
                  processor->setEntityTags(CFakeManagementProcessor::StrongEntityTags);
                  processor->mergeBeforeWriteWhenBody("PATCH", settingsPage(*processor), writesScheduled, cancel);
              });
    ASSERT_TRUE(waitForLog(QStringLiteral("Requests %1 %2").arg(m_fleet->hostUuid(1), kWithdrawn), 1, kCycleBoundMs));
    setClock(1);
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(rebootedHosts(), QStringList());
    EXPECT_EQ(deployRuns(), 0) << m_fleet->engineRuns().join(' ').toStdString();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    const QString page = settingsPage(*processor);
    int sent = 0;
    for (const CFakeHttpRequest& request : processor->requests()) {
        if (request.method != "PATCH" || request.path != page || !writesScheduled(request.body))
            continue;
        ++sent;
        EXPECT_TRUE(request.header("If-Match").startsWith('"')) << request.header("If-Match").toStdString();
    }
    EXPECT_EQ(sent, 1) << "refused once, never sent again";
    int taken = 0;
    for (const QByteArray& body : processor->takenWrites(page))
        taken += writesScheduled(body) ? 1 : 0;
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Uninitialized"));
    EXPECT_NE(states().value(CFakeFleet::hostName(1)), kActivated);
    EXPECT_FALSE(CStateWriteRecord::fromText(storedNode(1).m_stateWriteRecord).isOwed());
}

// A scheduled order that has run, with the appliance still showing it scheduled (it has not
// learnt the outcome) and the processor still holding its schedule, across a start long after
// its time: not run again, not failed as a missed schedule, its results kept.
TEST_F(ScheduleFleetTest, AScheduledOrderThatRanIsNotTakenAgainAfterAStart)
{
    startWith(1, {{1, 0}}, {}, -90);
    // The appliance never learns the outcome: at no poll does it show the order finished, which
    // would make the same order shown scheduled again an operator's retry.
    showOnAppliance(1, kScheduled);
    QMap<QString, QString> seen;
    ASSERT_EQ(text(waitForCounts({{kScheduled, 1}}, &seen)), text(QMap<QString, int>{{kScheduled, 1}})) << text(seen);
    setClock(1);
    ASSERT_EQ(text(waitForCounts({{kActivated, 1}}, &seen)), text(QMap<QString, int>{{kActivated, 1}})) << text(seen);
    expectPublished(1, kActivated);
    QMap<QString, QString> results;
    const QMap<QString, QString> ran = states(&results);
    ASSERT_FALSE(results.value(CFakeFleet::hostName(1)).isEmpty());
    const QStringList engineRuns = m_fleet->engineRuns();
    ASSERT_TRUE(waitForMorePolls(2));

    QProcess* first = m_processes.back().get();
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(kCycleBoundMs));
    // Long enough after its time that the order, taken again, would count as a missed schedule.
    setClock(30);
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(4));

    QMap<QString, QString> resultsAfter;
    EXPECT_EQ(text(states(&resultsAfter)), text(ran));
    EXPECT_EQ(resultsAfter, results) << "results kept";
    EXPECT_EQ(m_fleet->engineRuns(), engineRuns) << "no staging or deployment again";
    EXPECT_EQ(rebootedHosts(), hostNames(1)) << "rebooted once";
    EXPECT_EQ(requestStatusOn(1), kActivated);
    EXPECT_FALSE(logText().contains(QStringLiteral("Unable to honor the schedule request")));
    EXPECT_FALSE(logText().contains(QStringLiteral("ScheduleFailed")));
}

// The service is killed in the middle of a scheduled order's "Scheduled" publication: the
// processor's state page took it, and the read of the server settings that follows is held, so
// the appliance still shows the order pending. The node's Scheduled was stored owed before the
// publication went out: started again, the service publishes it, every peer shows the order
// scheduled, and it runs once at its time. Stored without being owed, the node was "in sync" and
// nothing was published again until its run began.
TEST_F(ScheduleFleetTest, AKillDuringAScheduledPublicationLeavesItOwedAndTheOrderRunsOnceAtItsTime)
{
    // Hidden until the provider is registered, so that the state page's path is known.
    startWith(1, {{1, 60}}, {1}, 0);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    ASSERT_TRUE(waitFor([&] {
        return !processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")).isEmpty();
    }));
    processor->holdReadAfterWrite(
        statePage(*processor),
        [](const QByteArray& body) {
            return QJsonDocument::fromJson(body).object().value(QStringLiteral("RequestStatus")).toString() == kScheduled;
        },
        settingsPage(*processor), kCycleBoundMs);
    showOnAppliance(1, QString());
    ASSERT_TRUE(processor->waitForHeldRead(kCycleBoundMs)) << "the Scheduled was never published";
    QProcess* first = m_processes.back().get();
    first->kill();
    ASSERT_TRUE(first->waitForFinished(kCycleBoundMs));
    processor->releaseHeldRead();
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_SCHEDULED);
    EXPECT_NE(applianceViewOn(1), kScheduled) << "the appliance learnt it before the kill";

    startDemoService();
    EXPECT_TRUE(waitFor([&] { return applianceViewOn(1) == kScheduled; })) << applianceViewOn(1).toStdString();
    expectEveryPeerShows(1, kScheduled);
    EXPECT_EQ(deployRuns(), 0) << "run before its time";
    setClock(61);
    QMap<QString, QString> seen;
    EXPECT_EQ(text(waitForCounts({{kActivated, 1}}, &seen)), text(QMap<QString, int>{{kActivated, 1}})) << text(seen);
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(rebootedHosts(), hostNames(1));
    expectBaselinesAgree(1, storedNode(1).m_qomId);
}

// Polls that cannot read the appliance's server hardware say nothing about its orders: the
// waiting order is not withdrawn and runs at its time once the appliance answers again.
TEST_F(ScheduleFleetTest, PollsThatCannotReadTheApplianceWithdrawNothing)
{
    startWith(1, {{1, 0}}, {}, -90);
    QMap<QString, QString> seen;
    ASSERT_EQ(text(waitForCounts({{kScheduled, 1}}, &seen)), text(QMap<QString, int>{{kScheduled, 1}})) << text(seen);
    m_fleet->appliance().injectFault("GET", CFakeAppliance::kHardwarePath + QLatin1Char('*'),
                                     CFakeAppliance::errorResponse(500, "INTERNAL_ERROR"));
    const QString unread = QStringLiteral("Getting Server Hardware data from Tessura Appliance Failed");
    ASSERT_TRUE(waitForLog(unread, logText().count(unread) + 3, kCycleBoundMs));
    m_fleet->appliance().clearFaults();
    setClock(1);
    EXPECT_EQ(text(waitForCounts({{kActivated, 1}}, &seen)), text(QMap<QString, int>{{kActivated, 1}})) << text(seen);
    EXPECT_EQ(logText().count(kWithdrawn), 0);
    EXPECT_EQ(rebootedHosts(), hostNames(1));
}

// Hardware collections that list fewer servers than their total, for three polls, while an
// order waits: an incomplete listing cannot tell that an order is gone, so the orders the
// appliance showed before stay shown, nothing is withdrawn and the order runs at its time.
TEST_F(ScheduleFleetTest, IncompleteHardwareCollectionsWithdrawNothing)
{
    // The second host has no order; its server is listed all along.
    startWith(2, {{1, 0}}, {2}, -90);
    QMap<QString, QString> seen;
    ASSERT_EQ(text(waitForCounts({{kScheduled, 1}}, &seen)), text(QMap<QString, int>{{kScheduled, 1}})) << text(seen);
    const QString incomplete = QStringLiteral("Collecting Server Hardware from Tessura Appliance IP %1 : 1 of 2 members read")
                                   .arg(m_settings.value(QStringLiteral("FLEET_APPLIANCE_IP")));
    const int before = logText().count(incomplete);
    m_fleet->appliance().setHardwareShortfall({m_fleet->hostUuid(1)}, 3);
    ASSERT_TRUE(waitForLog(incomplete, before + 3, kCycleBoundMs));
    ASSERT_TRUE(waitForMorePolls(1));
    EXPECT_EQ(logText().count(kWithdrawn), 0);
    setClock(1);
    EXPECT_EQ(text(waitForCounts({{kActivated, 1}}, &seen)), text(QMap<QString, int>{{kActivated, 1}})) << text(seen);
    ASSERT_TRUE(waitForMorePolls(1));
    EXPECT_EQ(logText().count(kWithdrawn), 0);
    EXPECT_EQ(rebootedHosts(), hostNames(1));
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
}

// ---- a start whose first polls fail ----

namespace {

enum class StartFault { HardwareRead500, LoginRefused, ProcessorSilent };

struct StartCase {
    const char* name;
    StartFault fault;
    bool anotherHostFirst; // another host's plain order is handed over before the scheduled one
};

// Test names carry the case's name, not its bytes.
void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class StartWithFailingPollsTest : public ScheduleFleetTest, public ::testing::WithParamInterface<StartCase>
{
};

// An order accepted and shown "Scheduled"; the service stopped in order and started again while
// it waits, and the first polls after the start hand the job manager nothing of it (the
// appliance's hardware read answered 500, its login refused, or the host's processor silent),
// alone or with another host's order handed over first. It runs once, within a poll of its time.
TEST_P(StartWithFailingPollsTest, TheScheduledOrderRunsOnceAtItsTime)
{
    const StartCase& c = GetParam();
    const int hosts = c.anotherHostFirst ? 2 : 1;
    startWith(hosts, {{1, 0}}, c.anotherHostFirst ? QList<int>{2} : QList<int>{}, -90);
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));

    QProcess* first = m_processes.back().get();
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(kCycleBoundMs));
    const QString hardwareFailed = QStringLiteral("Getting Server Hardware data from Tessura Appliance Failed");
    switch (c.fault) {
    case StartFault::HardwareRead500:
        m_fleet->appliance().injectFault("GET", CFakeAppliance::kHardwarePath + QLatin1Char('*'),
                                         CFakeAppliance::errorResponse(500, "INTERNAL_ERROR"));
        break;
    case StartFault::LoginRefused:
        m_fleet->appliance().injectFault("POST", CFakeAppliance::kLoginPath,
                                         CFakeAppliance::errorResponse(401, "AUTHN_AUTH_FAIL"));
        break;
    case StartFault::ProcessorSilent:
        break;
    }
    // With another host's order first, the scheduled order's processor stays silent a while longer.
    if (c.fault == StartFault::ProcessorSilent || c.anotherHostFirst)
        m_fleet->setProcessorsSilent({1}, true);
    if (c.anotherHostFirst)
        showOnAppliance(2, QString());
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(2));
    m_fleet->appliance().clearFaults();
    if (c.anotherHostFirst) {
        ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}, {kActivated, 1}}}}));
        EXPECT_EQ(states().value(CFakeFleet::hostName(2)), kActivated);
    }
    m_fleet->setProcessorsSilent({1}, false);
    QMap<QString, int> waiting{{kScheduled, 1}};
    if (c.anotherHostFirst)
        waiting.insert(kActivated, 1);
    ASSERT_TRUE(runSteps({{-90, {}, waiting}, {1, {}, {{kActivated, hosts}}}}));
    EXPECT_EQ(deployments(), deployedOnce(hosts));
    QStringList all = hostNames(hosts);
    all.sort();
    EXPECT_EQ(rebootedHosts(), all) << "every host rebooted once";
    EXPECT_FALSE(logText().contains(QStringLiteral("Unable to honor the schedule request")));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartWithFailingPollsTest,
                         ::testing::Values(StartCase{"HardwareRead500", StartFault::HardwareRead500, false},
                                           StartCase{"HardwareRead500AnotherHostFirst", StartFault::HardwareRead500, true},
                                           StartCase{"LoginRefused", StartFault::LoginRefused, false},
                                           StartCase{"LoginRefusedAnotherHostFirst", StartFault::LoginRefused, true},
                                           StartCase{"ProcessorSilent", StartFault::ProcessorSilent, false},
                                           StartCase{"ProcessorSilentAnotherHostFirst", StartFault::ProcessorSilent, true}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- a changed scheduled order ----

namespace {

struct ChangeCase {
    std::string name;
    bool pendingOnAppliance; // the order shown "Pending" again; else the processor still shows "Scheduled"
    int movedTo;             // the new schedule, in minutes from T; INT_MIN: the schedule stays
    const char* baseline;    // the profile's new baseline; empty: it stays
    QList<ScheduleStep> steps;
    int deployed;            // deployments of the host in the end (0 or 1)
    const char* installType = ""; // the profile's new install type; empty: it stays
};

// Test names carry the case's name, not its bytes.
void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString kFailed = QStringLiteral("ScheduleFailed");
const QString kSecondBaseline = QStringLiteral("FLEET-2");

QList<ChangeCase> changeCases()
{
    QList<ChangeCase> cases;
    for (bool pending : {false, true}) {
        const QString how = pending ? QStringLiteral("Pending") : QStringLiteral("Scheduled");
        const auto name = [&](const char* what) { return (how + QLatin1String(what)).toStdString(); };
        // The clock stands at T - 120 when the order changes.
        cases << ChangeCase{name("MovedLater"), pending, 90, "",
                            {{-120, {}, {{kScheduled, 1}}}, {1, {}, {{kScheduled, 1}}}, {91, {}, {{kActivated, 1}}}}, 1};
        cases << ChangeCase{name("MovedEarlier"), pending, -60, "",
                            {{-120, {}, {{kScheduled, 1}}}, {-59, {}, {{kActivated, 1}}}}, 1};
        cases << ChangeCase{name("MovedTenMinutesIntoThePast"), pending, -130, "", {{-120, {}, {{kActivated, 1}}}}, 1};
        cases << ChangeCase{name("MovedThirtyMinutesIntoThePast"), pending, -150, "",
                            {{-120, {}, {{kFailed, 1}}}, {1, {}, {{kFailed, 1}}}}, 0};
        cases << ChangeCase{name("BaselineReplaced"), pending, INT_MIN, "FLEET-2",
                            {{-120, {}, {{kScheduled, 1}}}, {1, {}, {{kActivated, 1}}}}, 1};
        cases << ChangeCase{name("InstallTypeChanged"), pending, INT_MIN, "",
                            {{-120, {}, {{kScheduled, 1}}}, {1, {}, {{kActivated, 1}}}}, 1, "FirmwareOnly"};
    }
    return cases;
}

} // namespace

class ChangedScheduledOrderTest : public ScheduleFleetTest, public ::testing::WithParamInterface<ChangeCase>
{
};

// A waiting order whose schedule moves (later, earlier, into the past) or whose baseline is
// replaced, while its processor still shows "Scheduled" or with the appliance showing it
// "Pending" again: it runs once at its new time with its new baseline, runs at once when the
// time passed less than 15 minutes ago, and fails as a missed schedule when longer ago; the old
// time and the old baseline are never run.
TEST_P(ChangedScheduledOrderTest, RunsAsItNowAsks)
{
    const ChangeCase& c = GetParam();
    startWith(1, {{1, 0}}, {}, -120);
    ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
    if (c.pendingOnAppliance)
        showPendingOnProcessor(1);
    if (c.movedTo != INT_MIN)
        setSchedule(1, timeText(c.movedTo));
    if (*c.baseline)
        replaceBaseline(1, QLatin1String(c.baseline));
    if (*c.installType)
        replaceInstallType(1, QLatin1String(c.installType));
    if (!runSteps(c.steps))
        return;
    const QString baseline = *c.baseline ? QLatin1String(c.baseline) : QLatin1String(CFakeFleet::kBaselineId);
    EXPECT_EQ(deployments(), c.deployed ? deployedOnce(1, baseline) : std::string());
    EXPECT_EQ(rebootedHosts(), c.deployed ? hostNames(1) : QStringList());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedScheduledOrderTest, ::testing::ValuesIn(changeCases()),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// A scheduled order withdrawn on the appliance for several polls (the order no longer shown
// pending, or its profile removed; its job goes) and shown again unchanged before its time: it
// runs once, at its time.
class WithdrawnOrderTest : public ScheduleFleetTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(WithdrawnOrderTest, ShownAgainItRunsOnceAtItsTime)
{
    const bool profileRemoved = GetParam();
    startWith(1, {{1, 0}}, {}, -90);
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
    const QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
    if (profileRemoved) {
        QList<CFakeApplianceServer> withdrawn = servers;
        withdrawn[0].hasProfile = false;
        m_fleet->appliance().setServers(withdrawn);
    } else {
        showOnAppliance(1, QStringLiteral("Idle"));
    }
    ASSERT_TRUE(waitForMorePolls(3));
    if (profileRemoved)
        m_fleet->appliance().setServers(servers);
    else
        showOnAppliance(1, QString());
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(deployRuns(), 0) << "nothing runs before its time";
    setClock(1);
    QMap<QString, QString> seen;
    EXPECT_EQ(text(waitForCounts({{kActivated, 1}}, &seen)), text(QMap<QString, int>{{kActivated, 1}})) << text(seen);
    ASSERT_TRUE(waitForMorePolls(1));
    EXPECT_EQ(deployments(), deployedOnce(1));
    EXPECT_EQ(rebootedHosts(), hostNames(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, WithdrawnOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ProfileRemoved" : "NoLongerShownPending");
                         });

// A control: a waiting order whose processor refuses the settings read at some polls (its force
// flag and schedule unread there) is not scheduled anew, and runs at its time with its force flag.
TEST_F(ScheduleFleetTest, AWaitingOrderWhoseSettingsReadIsRefusedKeepsItsTimeAndForceFlag)
{
    startWith(1, {{1, 0}}, {}, -90, {}, [this] {
        editServerSettings(1, [](QJsonObject& settings) { settings.insert(QStringLiteral("ForceInstall"), true); });
    });
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));

    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString path = processor->resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
                         + QStringLiteral("/firmwaredriverbaselinesettings");
    processor->scriptStatuses("GET", path, QVector<int>(1000, 500).toList());
    const QString unread = QStringLiteral("Failed to read the force flag from Vyk");
    ASSERT_TRUE(waitForLog(unread, 2, kCycleBoundMs));
    processor->clearScripts();
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}, {1, {}, {{kActivated, 1}}}}));
    EXPECT_EQ(deployments(), deployedOnce(1));
    QFile input(rootPath(QStringLiteral("/fleet/engine-record/input")));
    ASSERT_TRUE(input.open(QIODevice::ReadOnly));
    EXPECT_TRUE(input.readAll().contains("FORCEALL=YES")) << "the force flag kept";
    EXPECT_FALSE(logText().contains(QStringLiteral("it is scheduled anew")));
}

// A control: an order the dispatch watchdog delayed (the executor still busy with another host's
// long deployment as its time came near) is shown "ScheduleDelayed" with the delayed time on its
// processor and handed over again so; it is not scheduled anew by its own publication, and runs
// at the delayed time, not at its own.
TEST_F(ScheduleFleetTest, AnOrderTheWatchdogDelayedRunsAtItsDelayedTime)
{
    startWith(2, {{1, 0}}, {2}, -90, [](CFakeFleetOptions& options) {
        // Longer than the batch watchdog (an hour, time-scaled), well inside the deployment's bound.
        options.engineDeployMs = CScopedEnv::slowedBoundMs(25000);
    });
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));

    // Host 2's plain order goes out at once (the batch is more than an hour away); while its
    // deployment runs, the batch comes within the hour.
    showOnAppliance(2, QString());
    ASSERT_TRUE(waitForLog(QStringLiteral("Sending 1 non-schedule jobs to Job Executor"), 1, kCycleBoundMs));
    setClock(-30);
    const QMap<QString, QString> delayed = waitForStates({CFakeFleet::hostName(1)}, {kDelayed}, kCycleBoundMs);
    ASSERT_EQ(delayed.value(CFakeFleet::hostName(1)), kDelayed);
    ASSERT_TRUE(runSteps({{-30, {}, {{kDelayed, 1}, {kActivated, 1}}},
                          {1, {}, {{kDelayed, 1}, {kActivated, 1}}},
                          {61, {}, {{kActivated, 2}}}}));
    EXPECT_EQ(deployments(), deployedOnce(2));
    EXPECT_FALSE(logText().contains(QStringLiteral("it is scheduled anew")));
}

// A control: a scheduled order whose staging failed at its time while its processor refuses the
// service's writes, so that it still shows the order "Scheduled" and the order is handed over
// again: its node holds the failure, so it is neither staged a second time nor failed as a
// missed schedule over its StageFailed.
TEST_F(ScheduleFleetTest, AScheduledOrderWhoseStagingFailedIsNotTakenAgain)
{
    startWith(1, {{1, 0}}, {}, -90, [](CFakeFleetOptions& options) { options.engineValidateFailure = 10; });
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
    // The batch's time comes only once the download ahead of it (validated twice, in vain) has
    // ended: a batch that comes due while the executor is still busy is delayed, as it should be,
    // and then it would not be staged at its time at all.
    ASSERT_TRUE(waitForLog(QStringLiteral("Component download Completed for qom FLEET-1"), 1, kCycleBoundMs));

    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QList<int> refusals = QVector<int>(1000, 500).toList();
    const QString page =
        processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")) + QStringLiteral("/settings");
    const QString serverSettings = processor->resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
                                   + QStringLiteral("/firmwaredriverbaselinesettings");
    for (const QString& path : {page, serverSettings}) {
        processor->scriptStatuses("PATCH", path, refusals);
        processor->scriptStatuses("PUT", path, refusals);
    }
    ASSERT_TRUE(runSteps({{1, {}, {{QStringLiteral("StageFailed"), 1}}}}));
    const QString stageFailed = QStringLiteral("Signalling JYR download failed to fail the staging");
    const int stagings = int(logText().count(stageFailed));
    const int validations = int(m_fleet->engineRuns().count(QStringLiteral("validate")));
    ASSERT_TRUE(waitForMorePolls(2));
    // Long enough after its time that the order, taken again, would count as a missed schedule.
    setClock(30);
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(states().value(CFakeFleet::hostName(1)), QStringLiteral("StageFailed"));
    EXPECT_EQ(logText().count(stageFailed), stagings) << "not staged again";
    EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("validate")), validations)
        << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_EQ(requestStatusOn(1), kScheduled) << "the processor refused every write";
    EXPECT_FALSE(logText().contains(QStringLiteral("Unable to honor the schedule request")));
    EXPECT_FALSE(logText().contains(QStringLiteral("missed for next batch")));
}

// ---- a scheduled batch whose download fails ----

namespace {

const QString kStageFailed = QStringLiteral("StageFailed");
// Each staging of an entry begins with it, once.
const QString kStagingBegins = QStringLiteral("Signal RIS Manager to update the state to Staging");

} // namespace

class FailedDownloadScheduleTest : public ScheduleFleetTest
{
protected:
    // One engine file answers 404; another, served, counts the downloads (each asks for it once).
    static QString faultyFile() { return CFakeBaselineServer::engineDownloadList().last(); }
    static QString countedFile() { return CFakeBaselineServer::engineDownloadList().first(); }
    int downloads() { return m_fleet->baselineServer().requestCount(countedFile()); }
    void setFileMissing(bool missing)
    {
        m_fleet->baselineServer().setFault(faultyFile(), missing ? CFakeBaselineServer::NotFound : CFakeBaselineServer::NoFault);
    }

    // The install state the appliance reads from the host's processor.
    QString applianceStateOf(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        if (!processor)
            return QString();
        const QString path = processor->resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
                             + QStringLiteral("/firmwaredriverbaselinesettings");
        return QJsonDocument::fromJson(processor->document(path))
            .object()
            .value(QStringLiteral("InstallState"))
            .toObject()
            .value(QStringLiteral("State"))
            .toString();
    }

    QString messageShownOn(int host)
    {
        return QJsonDocument::fromJson(m_fleet->stateDocument(host)).object().value(QStringLiteral("MessageID")).toString();
    }

    // Every peer holds the host StageFailed with the message its node row holds.
    void expectStageFailedEverywhere(int host)
    {
        SCOPED_TRACE(host);
        expectPublished(host, kStageFailed);
        const CNodeData node = storedNode(host);
        EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
        EXPECT_EQ(messageShownOn(host), convertRetCodeToMessageID(node.m_messageId));
        EXPECT_EQ(applianceStateOf(host), kStageFailed) << "the appliance learns the outcome";
        EXPECT_EQ(states().value(CFakeFleet::hostName(host)), kStageFailed);
    }
};

// A scheduled batch whose engine download fails at its time is staged once and its host fails
// its staging, shown StageFailed with the message a plain order gets from the same fault, on the
// processor, to the appliance, in the status report and in the node row; it is not downloaded
// or staged again, not failed as a missed schedule, also not after a start within its window.
TEST_F(FailedDownloadScheduleTest, ADownloadThatFailsAtItsTimeFailsTheStagingOnce)
{
    // Less than half an hour ahead no download is made before the time; host 2's plain order is
    // shown only at the end.
    startWith(2, {{1, 0}}, {2}, -20, {}, [this] { setFileMissing(true); });
    ASSERT_TRUE(runSteps({{-20, {}, {{kScheduled, 1}}}}));
    EXPECT_EQ(downloads(), 0) << "nothing downloaded ahead";
    setClock(1);
    QMap<QString, QString> seen;
    ASSERT_EQ(text(waitForCounts({{kStageFailed, 1}}, &seen)), text(QMap<QString, int>{{kStageFailed, 1}})) << text(seen);
    ASSERT_TRUE(waitForMorePolls(2));
    const int downloaded = downloads();
    // The engine download the batch asks for first, then its staging's, as for a plain order
    // (below), and no more.
    EXPECT_EQ(downloaded, 2);
    EXPECT_EQ(logText().count(kStagingBegins), 1) << "staged once";
    expectStageFailedEverywhere(1);

    // A start while the batch's window lasts: the order, taken again, would be staged again.
    QProcess* first = m_processes.back().get();
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(kCycleBoundMs));
    setClock(5);
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(downloads(), downloaded) << "not downloaded again";
    EXPECT_EQ(logText().count(kStagingBegins), 1) << "not staged again";
    expectStageFailedEverywhere(1);
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_TRUE(rebootedHosts().isEmpty());
    EXPECT_FALSE(logText().contains(QStringLiteral("missed for next batch")));
    EXPECT_FALSE(logText().contains(QStringLiteral("ScheduleFailed")));

    // A plain order with the same fault: the same downloads, outcome and message.
    showOnAppliance(2, QString());
    const QMap<QString, QString> plain = waitForStates({CFakeFleet::hostName(2)}, {kStageFailed}, kCycleBoundMs);
    ASSERT_EQ(plain.value(CFakeFleet::hostName(2)), kStageFailed) << text(plain);
    ASSERT_TRUE(waitForMorePolls(1));
    EXPECT_EQ(downloads() - downloaded, downloaded);
    expectStageFailedEverywhere(2);
    EXPECT_EQ(storedNode(1).m_messageId, storedNode(2).m_messageId);
    EXPECT_EQ(messageShownOn(1), messageShownOn(2));
    EXPECT_EQ(logText().count(kStagingBegins), 2) << "each order staged once";
}

// A download ahead of the batch's time that failed is not repeated before the time; a server
// that serves the files again by then serves the batch's staging, and the order runs once.
TEST_F(FailedDownloadScheduleTest, APreDownloadThatFailedIsTriedOnceMoreAtTheTime)
{
    startWith(1, {{1, 0}}, {}, -90, {}, [this] { setFileMissing(true); });
    ASSERT_TRUE(waitForLog(QStringLiteral("Component download Completed for qom FLEET-1"), 1, kCycleBoundMs));
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}, {-40, {}, {{kScheduled, 1}}}, {-5, {}, {{kScheduled, 1}}}}));
    EXPECT_EQ(downloads(), 1) << "the failed pre-download is not repeated ahead of the time";
    setFileMissing(false);
    ASSERT_TRUE(runSteps({{1, {}, {{kActivated, 1}}}}));
    EXPECT_EQ(downloads(), 2) << "one more download, at the time";
    EXPECT_EQ(logText().count(kStagingBegins), 1);
    EXPECT_EQ(deployments(), deployedOnce(1));
    EXPECT_EQ(rebootedHosts(), hostNames(1));
    expectPublished(1, kActivated);
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_FALSE(logText().contains(QStringLiteral("missed for next batch")));
}

// ---- a scheduled order whose processor is silent as its time passes ----

namespace {

struct SilentCase {
    const char* name;
    int lateBy;   // minutes past its time the appliance's clock stands while the processor is silent
    bool restart; // the service is stopped and started again before the processor answers
};

// Test names carry the case's name, not its bytes.
void PrintTo(const SilentCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class SilentAcrossItsTimeTest : public ScheduleFleetTest, public ::testing::WithParamInterface<SilentCase>
{
};

// A Scheduled order whose processor goes silent before its time and answers again only once the
// appliance's clock stands past it, with or without a restart in between. More than 15 minutes
// late it is failed as a missed schedule, and every peer shows ScheduleFailed once the processor
// answers, for good; within 15 minutes it runs once.
TEST_P(SilentAcrossItsTimeTest, FailedAsMissedOnEveryPeerOrRunOnce)
{
    const SilentCase& c = GetParam();
    startWith(1, {{1, 0}}, {}, -90);
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
    m_fleet->setProcessorsSilent({1}, true);
    setClock(c.lateBy);
    ASSERT_TRUE(waitForMorePolls(3));
    if (c.restart) {
        stopService();
        startDemoService();
        ASSERT_TRUE(waitForMorePolls(2));
    }
    m_fleet->setProcessorsSilent({1}, false);
    const bool missed = c.lateBy > CScheduleTime::MISSED_AFTER_MINUTES;
    const QString wanted = missed ? kFailed : kActivated;
    ASSERT_TRUE(runSteps({{c.lateBy, {}, {{wanted, 1}}}}));
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(text(stateCounts()), text(QMap<QString, int>{{wanted, 1}})) << "for good";
    expectEveryPeerShows(1, wanted, missed ? RC_SCHEDULE_MISSED : RC_SUCCESS);
    EXPECT_EQ(deployments(), missed ? std::string() : deployedOnce(1));
    EXPECT_EQ(rebootedHosts(), missed ? QStringList() : hostNames(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentAcrossItsTimeTest,
                         ::testing::Values(SilentCase{"TwentyMinutesLate", 20, false},
                                           SilentCase{"TwentyMinutesLateAndARestart", 20, true},
                                           SilentCase{"FiveMinutesLate", 5, false},
                                           SilentCase{"FiveMinutesLateAndARestart", 5, true}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// A control: a scheduled order withdrawn on the appliance before its time, whose time then lies
// long past, across a restart: it is not failed as missed on any peer, and never runs.
TEST_F(ScheduleFleetTest, AWithdrawnScheduledOrderIsNotFailedAsMissed)
{
    startWith(1, {{1, 0}}, {}, -90);
    ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
    showOnAppliance(1, QStringLiteral("Idle"));
    ASSERT_TRUE(waitForLog(QStringLiteral("Requests %1 %2").arg(m_fleet->hostUuid(1), kWithdrawn), 1, kCycleBoundMs));
    setClock(30);
    ASSERT_TRUE(waitForMorePolls(2));
    stopService();
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_NE(states().value(CFakeFleet::hostName(1)), kFailed);
    EXPECT_NE(storedNode(1).m_state, CNodeData::NODE_SCHEDULE_FAILED);
    EXPECT_EQ(requestStatusOn(1), kScheduled) << "nothing is published for a withdrawn order";
    EXPECT_NE(applianceViewOn(1), kFailed);
    EXPECT_FALSE(logText().contains(QStringLiteral("it is failed as missed")));
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_TRUE(rebootedHosts().isEmpty());
}

// ---- an order changed while the service is stopped ----

namespace {

// How the orders wait when the service stops.
enum class Waiting {
    Scheduled,       // every order Scheduled at its own time
    DelayedBySlot,   // host 2, an hour's slot rule away from host 1's batch, ScheduleDelayed to T+60
    DelayedByWatchdog, // host 1 delayed to T+60 by the dispatch watchdog behind host 2's long run
};

// What the appliance does to the moved host's order while the service is stopped.
enum class Rewrite {
    None,
    Moved,          // its schedule moved, the delayed time on its processor kept
    MovedAnew,      // its schedule written anew: the delayed time on its processor emptied
    DelayEmptied,   // the same schedule written anew: the delayed time emptied
    Rebaselined,
    Retyped,
};

struct StoppedCase {
    const char* name;
    int hosts;
    QMap<int, int> scheduledAt;
    Waiting waiting;
    int stopAt;          // the appliance's clock when the service stops, in minutes from T
    int host;            // the host whose order is changed
    Rewrite rewrite;
    int movedTo;         // its new schedule with Moved and MovedAnew
    bool whileSilent;    // changed while its processor is silent, which stays silent across the start
    bool afterStart;     // changed only once the service has started again and holds the order anew
    int startAt;         // the appliance's clock when the service starts again
    QList<ScheduleStep> steps; // after the start
};

// Test names carry the case's name, not its bytes.
void PrintTo(const StoppedCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString kMissedLine = QStringLiteral("it is failed as missed");

} // namespace

class StoppedServiceTest : public ScheduleFleetTest, public ::testing::WithParamInterface<StoppedCase>
{
protected:
    void change(const StoppedCase& c)
    {
        switch (c.rewrite) {
        case Rewrite::None:
            break;
        case Rewrite::Moved:
            setSchedule(c.host, timeText(c.movedTo));
            break;
        case Rewrite::MovedAnew:
            setSchedule(c.host, timeText(c.movedTo));
            emptyDelayedTime(c.host);
            break;
        case Rewrite::DelayEmptied:
            emptyDelayedTime(c.host);
            break;
        case Rewrite::Rebaselined:
            replaceBaseline(c.host, kSecondBaseline);
            break;
        case Rewrite::Retyped:
            replaceInstallType(c.host, QStringLiteral("FirmwareOnly"));
            break;
        }
    }

    void emptyDelayedTime(int host)
    {
        editServerSettings(host, [](QJsonObject& settings) {
            QJsonObject schedule = settings.value(QStringLiteral("InstallSchedule")).toObject();
            schedule.insert(QStringLiteral("ScheduledDelayedDateTime"), QString());
            settings.insert(QStringLiteral("InstallSchedule"), schedule);
        });
    }
};

// Orders waiting as Scheduled or ScheduleDelayed (by the slot rule or by the dispatch watchdog)
// when the service stops; the appliance moves, re-baselines or re-types one of them while it is
// stopped (or while its processor is silent, or just after the start): after the start each order
// is compared with what its node was accepted under, as while the service runs. A moved order
// runs once at its new time, through the slot rule, never at a delayed time made for its old one
// and never failed as missed; an unchanged one keeps its delay.
TEST_P(StoppedServiceTest, EachOrderRunsOnceAsTheApplianceNowShowsIt)
{
    const StoppedCase& c = GetParam();
    if (c.waiting == Waiting::DelayedByWatchdog) {
        startWith(2, {{1, 0}}, {2}, -90, [](CFakeFleetOptions& options) {
            // Longer than the batch watchdog (an hour, time-scaled), well inside the deployment's bound.
            options.engineDeployMs = CScopedEnv::slowedBoundMs(25000);
        });
        ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
        showOnAppliance(2, QString());
        ASSERT_TRUE(waitForLog(QStringLiteral("Sending 1 non-schedule jobs to Job Executor"), 1, kCycleBoundMs));
        setClock(-30);
        ASSERT_EQ(waitForStates({CFakeFleet::hostName(1)}, {kDelayed}, kCycleBoundMs).value(CFakeFleet::hostName(1)),
                  kDelayed);
        ASSERT_TRUE(runSteps({{c.stopAt, {}, {{kDelayed, 1}, {kActivated, 1}}}}));
    } else {
        startWith(c.hosts, c.scheduledAt, {}, -90);
        QMap<QString, int> waiting{{kScheduled, c.hosts}};
        if (c.waiting == Waiting::DelayedBySlot)
            waiting = {{kScheduled, c.hosts - 1}, {kDelayed, 1}};
        ASSERT_TRUE(runSteps({{-90, {}, waiting}}));
        if (c.stopAt != -90) {
            // Host 1's batch runs first; the delayed order waits on.
            ASSERT_TRUE(runSteps({{c.stopAt, {}, {{kActivated, 1}, {kDelayed, 1}}}}));
        }
    }
    if (c.whileSilent) {
        m_fleet->setProcessorsSilent({c.host}, true);
        change(c);
        ASSERT_TRUE(waitForMorePolls(2));
    }
    stopService();
    if (!c.whileSilent && !c.afterStart)
        change(c);
    setClock(c.startAt);
    startDemoService();
    if (c.whileSilent) {
        ASSERT_TRUE(waitForMorePolls(2));
        m_fleet->setProcessorsSilent({c.host}, false);
    }
    if (c.afterStart) {
        ASSERT_TRUE(runSteps({c.steps.first()}));
        change(c);
    }
    ASSERT_TRUE(runSteps(c.steps));

    const bool rebaselined = c.rewrite == Rewrite::Rebaselined;
    EXPECT_EQ(deployments(), rebaselined ? deployedOnce(1, kSecondBaseline) : deployedOnce(c.hosts));
    QStringList all = hostNames(c.hosts);
    all.sort();
    EXPECT_EQ(rebootedHosts(), all) << "every host rebooted once";
    for (int host = 1; host <= c.hosts; ++host)
        expectEveryPeerShows(host, kActivated, RC_SUCCESS);
    EXPECT_FALSE(logText().contains(kMissedLine));
    EXPECT_FALSE(logText().contains(QStringLiteral("missed for next batch")));
    EXPECT_FALSE(logText().contains(QStringLiteral("Unable to honor the schedule request")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedServiceTest,
    ::testing::Values(
        // Host 2 at T+40, delayed by the slot rule to T+60, moved to T+150 while stopped: it
        // takes its new time, a free one, and is never run at T+60.
        StoppedCase{"DelayedBySlotMovedLater", 2, {{1, 0}, {2, 40}}, Waiting::DelayedBySlot, -90, 2, Rewrite::Moved, 150,
                    false, false, -60,
                    {{-60, {}, {{kScheduled, 2}}},
                     {1, {}, {{kActivated, 1}, {kScheduled, 1}}},
                     {61, {}, {{kActivated, 1}, {kScheduled, 1}}},
                     {151, {}, {{kActivated, 2}}}}},
        StoppedCase{"DelayedBySlotMovedLaterWrittenAnew", 2, {{1, 0}, {2, 40}}, Waiting::DelayedBySlot, -90, 2,
                    Rewrite::MovedAnew, 150, false, false, -60,
                    {{-60, {}, {{kScheduled, 2}}},
                     {1, {}, {{kActivated, 1}, {kScheduled, 1}}},
                     {61, {}, {{kActivated, 1}, {kScheduled, 1}}},
                     {151, {}, {{kActivated, 2}}}}},
        StoppedCase{"DelayedByWatchdogMovedLater", 2, {{1, 0}}, Waiting::DelayedByWatchdog, -30, 1, Rewrite::Moved, 150,
                    false, false, -20,
                    {{-20, {}, {{kScheduled, 1}, {kActivated, 1}}},
                     {61, {}, {{kScheduled, 1}, {kActivated, 1}}},
                     {151, {}, {{kActivated, 2}}}}},
        StoppedCase{"DelayedByWatchdogMovedLaterWrittenAnew", 2, {{1, 0}}, Waiting::DelayedByWatchdog, -30, 1,
                    Rewrite::MovedAnew, 150, false, false, -20,
                    {{-20, {}, {{kScheduled, 1}, {kActivated, 1}}},
                     {61, {}, {{kScheduled, 1}, {kActivated, 1}}},
                     {151, {}, {{kActivated, 2}}}}},
        // The same schedule written anew without its delayed time: placed at its schedule
        // through the slot rule, which delays it again behind host 1's batch.
        StoppedCase{"DelayedBySlotDelayEmptied", 2, {{1, 0}, {2, 40}}, Waiting::DelayedBySlot, -90, 2,
                    Rewrite::DelayEmptied, 0, false, false, -60,
                    {{-60, {}, {{kScheduled, 1}, {kDelayed, 1}}},
                     {1, {}, {{kActivated, 1}, {kDelayed, 1}}},
                     {41, {}, {{kActivated, 1}, {kDelayed, 1}}},
                     {61, {}, {{kActivated, 2}}}}},
        // Host 2 at T+120 moved to T+20 while stopped: an hour's slot from host 1's batch as
        // while the service runs, so it is delayed to T+60.
        StoppedCase{"ScheduledMovedNearAnotherBatch", 2, {{1, 0}, {2, 120}}, Waiting::Scheduled, -90, 2, Rewrite::Moved,
                    20, false, false, -90,
                    {{-90, {}, {{kScheduled, 1}, {kDelayed, 1}}},
                     {1, {}, {{kActivated, 1}, {kDelayed, 1}}},
                     {21, {}, {{kActivated, 1}, {kDelayed, 1}}},
                     {61, {}, {{kActivated, 2}}}}},
        // Moved while its processor is silent, which stays silent across the start: the node
        // kept the schedule it was accepted under, so the move is seen once the processor answers.
        StoppedCase{"DelayedBySlotMovedWhileSilent", 2, {{1, 0}, {2, 40}}, Waiting::DelayedBySlot, -90, 2,
                    Rewrite::Moved, 150, true, false, -90,
                    {{-90, {}, {{kScheduled, 2}}},
                     {1, {}, {{kActivated, 1}, {kScheduled, 1}}},
                     {61, {}, {{kActivated, 1}, {kScheduled, 1}}},
                     {151, {}, {{kActivated, 2}}}}},
        // Rebuilt after the start, then moved while the service runs: it runs at its new time.
        StoppedCase{"ScheduledMovedAfterTheStart", 1, {{1, 0}}, Waiting::Scheduled, -90, 1, Rewrite::Moved, 90, false,
                    true, -90,
                    {{-90, {}, {{kScheduled, 1}}}, {1, {}, {{kScheduled, 1}}}, {91, {}, {{kActivated, 1}}}}},
        // Controls: an unchanged delayed order keeps its delay, also started past its own time
        // (by more than 15 minutes) before its delayed time; a Scheduled order moved,
        // re-baselined or re-typed while stopped runs as the appliance now asks.
        StoppedCase{"DelayedBySlotUnchangedPastItsOwnTime", 2, {{1, 0}, {2, 40}}, Waiting::DelayedBySlot, 1, 2,
                    Rewrite::None, 0, false, false, 57,
                    {{57, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}},
        StoppedCase{"ScheduledMovedLater", 1, {{1, 0}}, Waiting::Scheduled, -90, 1, Rewrite::Moved, 90, false, false, -90,
                    {{-90, {}, {{kScheduled, 1}}}, {1, {}, {{kScheduled, 1}}}, {91, {}, {{kActivated, 1}}}}},
        StoppedCase{"ScheduledRebaselined", 1, {{1, 0}}, Waiting::Scheduled, -90, 1, Rewrite::Rebaselined, 0, false,
                    false, -90, {{-90, {}, {{kScheduled, 1}}}, {1, {}, {{kActivated, 1}}}}},
        StoppedCase{"ScheduledRetyped", 1, {{1, 0}}, Waiting::Scheduled, -90, 1, Rewrite::Retyped, 0, false, false, -90,
                    {{-90, {}, {{kScheduled, 1}}}, {1, {}, {{kActivated, 1}}}}}),
    [](const ::testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

// ---- a failure stays until its processor shows it ----

namespace {

struct SilentFailureCase {
    const char* name;
    bool scheduled;
    int silentPolls; // polls at which the processor, having refused the failure, does not answer
};

void PrintTo(const SilentFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString kStagingFailedLogged = QStringLiteral("Signalling JYR download failed to fail the staging");

} // namespace

class FailureFleetTest : public ScheduleFleetTest
{
protected:
    // The host's processor refuses the service's writes: its state page and the server settings
    // the appliance reads.
    void refuseWrites(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr);
        const QList<int> refusals = QVector<int>(1000, 500).toList();
        const QString page =
            processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")) + QStringLiteral("/settings");
        const QString serverSettings =
            processor->resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
            + QStringLiteral("/firmwaredriverbaselinesettings");
        for (const QString& path : {page, serverSettings}) {
            processor->scriptStatuses("PATCH", path, refusals);
            processor->scriptStatuses("PUT", path, refusals);
        }
    }

    // Serves `polls` polls, noting every state the status report showed the host in.
    QStringList statesOver(int host, int polls)
    {
        QStringList seen;
        const int target = pollsDone() + polls;
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (pollsDone() < target && !deadline.hasExpired()) {
            const QString state = states().value(CFakeFleet::hostName(host));
            if (!state.isEmpty() && !seen.contains(state))
                seen << state;
            QThread::msleep(200);
        }
        EXPECT_GE(pollsDone(), target);
        return seen;
    }

    // The host's stagings so far: the engine's validation runs and the failures logged.
    QString stagings() const
    {
        return QStringLiteral("%1 validations, %2 failures")
            .arg(m_fleet->engineRuns().count(QStringLiteral("validate")))
            .arg(logText().count(kStagingFailedLogged));
    }
};

class FailureOwedToASilentProcessorTest : public FailureFleetTest, public ::testing::WithParamInterface<SilentFailureCase>
{
};

// An order whose staging fails while its processor refuses the service's writes, so that the
// StageFailed is owed, and whose processor then does not answer at all for one poll or several:
// the node holds the StageFailed all along (never shown "Pending" or "Scheduled", its owed
// publication kept), and once the processor answers every peer shows it. Nothing is staged a
// second time while the service runs, and the scheduled order not after a start either.
TEST_P(FailureOwedToASilentProcessorTest, TheStageFailedReachesEveryPeerAndNothingIsStagedAgain)
{
    const SilentFailureCase& c = GetParam();
    const auto failingStaging = [](CFakeFleetOptions& options) { options.engineValidateFailure = 10; };
    if (c.scheduled) {
        startWith(1, {{1, 0}}, {}, -90, failingStaging);
        ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
        // The batch comes due only once the download ahead of it has ended (see above).
        ASSERT_TRUE(waitForLog(QStringLiteral("Component download Completed for qom FLEET-1"), 1, kCycleBoundMs));
        refuseWrites(1);
        setClock(1);
    } else {
        startWith(1, {}, {}, -90, failingStaging, [this] { refuseWrites(1); });
    }
    const QString host = CFakeFleet::hostName(1);
    ASSERT_EQ(waitForStates({host}, {kStageFailed}, kCycleBoundMs).value(host), kStageFailed);
    // A poll meets the refusing processor: the failure stays owed.
    ASSERT_TRUE(waitForMorePolls(1));
    ASSERT_EQ(storedNode(1).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    const QString staged = stagings();
    const QString otherState = QStringLiteral("state 21 -> ");
    ASSERT_FALSE(logText().contains(otherState));

    m_fleet->setProcessorsSilent({1}, true);
    QStringList shown = statesOver(1, c.silentPolls + 1);
    const CNodeData whileSilent = storedNode(1);
    EXPECT_EQ(whileSilent.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(whileSilent.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "still owed";
    EXPECT_EQ(whileSilent.m_messageId, RC_VYK_NOT_REACHABLE) << "the silence shown";

    // It answers, still refusing the writes, for a whole poll: the poll sees it answer.
    m_fleet->setProcessorsSilent({1}, false);
    shown += statesOver(1, 2);
    EXPECT_NE(storedNode(1).m_messageId, RC_VYK_NOT_REACHABLE) << "the silence lifted";
    m_fleet->processorOf(1)->clearScripts();
    expectEveryPeerShows(1, kStageFailed);
    shown += statesOver(1, 2);
    shown.removeDuplicates();
    EXPECT_EQ(shown, QStringList{kStageFailed});
    EXPECT_FALSE(logText().contains(otherState)) << "no other state stored in between";
    EXPECT_EQ(stagings(), staged) << "not staged again";
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_TRUE(rebootedHosts().isEmpty());
    EXPECT_TRUE(componentResultsOn(1).isEmpty()) << "no deploy results on the processor";
    if (!c.scheduled)
        return;

    // Long after its time, a start: still the failure, still not staged.
    QProcess* first = m_processes.back().get();
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(kCycleBoundMs));
    setClock(30);
    startDemoService();
    shown = statesOver(1, 3);
    EXPECT_EQ(shown, QStringList{kStageFailed});
    expectEveryPeerShows(1, kStageFailed);
    EXPECT_EQ(stagings(), staged) << "not staged again after a start";
    EXPECT_EQ(deployRuns(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureOwedToASilentProcessorTest,
                         ::testing::Values(SilentFailureCase{"PlainSilentOnePoll", false, 1},
                                           SilentFailureCase{"PlainSilentThreePolls", false, 3},
                                           SilentFailureCase{"ScheduledSilentOnePoll", true, 1},
                                           SilentFailureCase{"ScheduledSilentThreePolls", true, 3}),
                         [](const ::testing::TestParamInfo<SilentFailureCase>& info) { return std::string(info.param.name); });

// A missed schedule whose ScheduleFailed the processor refuses for several polls, the order
// still shown "Scheduled", or "Pending" as the operator set it again with a time long past: the
// node table holds ScheduleFailed all along (no request takes it back to "Pending" or
// "Scheduled" in between, however often the order is handed over), and once the processor
// takes it every peer shows it. Nothing runs.
class RefusedScheduleFailedTest : public FailureFleetTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RefusedScheduleFailedTest, StaysInTheNodeTable)
{
    const bool pendingAgain = GetParam();
    startWith(1, {{1, 0}}, {}, -120);
    ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
    refuseWrites(1);
    // Moved half an hour into the past: failed as a missed schedule.
    if (pendingAgain)
        showPendingAgain(1, timeText(-150));
    else
        setSchedule(1, timeText(-150));
    const QString host = CFakeFleet::hostName(1);
    const QString failed = QStringLiteral("ScheduleFailed");
    ASSERT_EQ(waitForStates({host}, {failed}, kCycleBoundMs).value(host), failed);
    QStringList shown = statesOver(1, 4);
    EXPECT_EQ(storedNode(1).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "refused, owed";
    const QString otherState = QStringLiteral("state 31 -> ");
    EXPECT_FALSE(logText().contains(otherState)) << "no other state stored in between";

    m_fleet->processorOf(1)->clearScripts();
    expectEveryPeerShows(1, failed);
    shown += statesOver(1, 2);
    shown.removeDuplicates();
    EXPECT_EQ(shown, QStringList{failed});
    EXPECT_FALSE(logText().contains(otherState));
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_TRUE(rebootedHosts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedScheduleFailedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ShownPendingAgain" : "ShownScheduled");
                         });

// ---- controls: a failed order the operator sets again, or a new order, runs ----

namespace {

enum class AgainHow {
    // The StageFailed published and shown finished, then the same order shown pending again.
    StageFailedShownPendingAgain,
    // The ScheduleFailed published, then the order shown pending again at a new time.
    ScheduleFailedAtANewTime,
    // An owed StageFailed, taken by the processor at last, and the profile then names another
    // baseline.
    AnotherBaselineForAFailedHost,
};

const char* nameOf(AgainHow how)
{
    switch (how) {
    case AgainHow::StageFailedShownPendingAgain: return "StageFailedShownPendingAgain";
    case AgainHow::ScheduleFailedAtANewTime: return "ScheduleFailedAtANewTime";
    case AgainHow::AnotherBaselineForAFailedHost: return "AnotherBaselineForAFailedHost";
    }
    return "Unknown";
}

// Failure messages name the case, not its bytes.
void PrintTo(AgainHow how, std::ostream* os)
{
    *os << nameOf(how);
}

} // namespace

class FailedOrderSetAgainTest : public FailureFleetTest, public ::testing::WithParamInterface<AgainHow>
{
};

TEST_P(FailedOrderSetAgainTest, RunsOnce)
{
    const AgainHow how = GetParam();
    const QString host = CFakeFleet::hostName(1);
    QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    QMap<QString, QString> seen;
    if (how == AgainHow::ScheduleFailedAtANewTime) {
        startWith(1, {{1, 0}}, {}, -120);
        ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
        setSchedule(1, timeText(-150));
        ASSERT_TRUE(runSteps({{-120, {}, {{kFailed, 1}}}}));
        expectEveryPeerShows(1, kFailed);
        ASSERT_TRUE(waitForMorePolls(2));
        showPendingAgain(1, timeText(-60));
        ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}, {-59, {}, {{kActivated, 1}}}}));
    } else {
        const bool owed = how == AgainHow::AnotherBaselineForAFailedHost;
        startWith(1, {}, {}, -90, [](CFakeFleetOptions& options) { options.engineValidateFailure = 10; },
                  [&] {
                      if (owed)
                          refuseWrites(1);
                  });
        ASSERT_EQ(waitForStates({host}, {kStageFailed}, kCycleBoundMs).value(host), kStageFailed);
        ASSERT_TRUE(waitForMorePolls(3));
        ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
        if (owed) {
            ASSERT_EQ(storedNode(1).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
            // The processor takes the failure; the operator then orders another baseline.
            m_fleet->processorOf(1)->clearScripts();
            expectEveryPeerShows(1, kStageFailed);
            baseline = kSecondBaseline;
            replaceBaseline(1, baseline);
            // As the appliance writes the new order into the server settings.
            editServerSettings(1, [&](QJsonObject& settings) {
                settings.insert(QStringLiteral("BaselineUri"), QStringLiteral("/rest/firmware-drivers/") + baseline);
            });
            showPendingOnProcessor(1);
        } else {
            expectEveryPeerShows(1, kStageFailed);
            ASSERT_TRUE(storedNode(1).m_orderShownFinished);
            showPendingOnProcessor(1);
        }
        EXPECT_EQ(waitForStates({host}, {kActivated}, kCycleBoundMs).value(host), kActivated);
    }
    ASSERT_TRUE(waitForMorePolls(2));
    expectEveryPeerShows(1, kActivated);
    EXPECT_EQ(deployments(), deployedOnce(1, baseline));
    EXPECT_EQ(rebootedHosts(), hostNames(1));
    expectBaselinesAgree(1, baseline);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedOrderSetAgainTest,
                         ::testing::Values(AgainHow::StageFailedShownPendingAgain, AgainHow::ScheduleFailedAtANewTime,
                                           AgainHow::AnotherBaselineForAFailedHost),
                         [](const ::testing::TestParamInfo<AgainHow>& info) { return std::string(nameOf(info.param)); });

// ---- a failed scheduled order the operator sets again, at its same time ----

namespace {

enum class ScheduledFailure {
    // Staged at its time, and the staging failed.
    StageFailed,
    // Moved half an hour into the past: failed as missed.
    ScheduleFailed,
};

struct ScheduledRetryCase {
    const char* name;
    ScheduledFailure failure;
    RetryAt at;
    // The appliance's clock when the operator sets the order again, in minutes from T.
    int retryClock;
    // Whether the order, set again at its same time, runs; otherwise its time lies more than 15
    // minutes behind the appliance's clock and it is failed as missed again.
    bool runs;
};

void PrintTo(const ScheduledRetryCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class ScheduledFailureRetryTest : public FailureFleetTest, public ::testing::WithParamInterface<ScheduledRetryCase>
{
};

// A scheduled order that failed (its staging at its time, or missed) and whose failure reached
// its processor's server settings is set pending again at its same time by the operator: at the
// first, second or third poll after the failure reached the processor, or while the service is
// stopped. It is taken once, through the slot rule: it runs at once where its time lies within
// 15 minutes behind the appliance's clock, and is failed as missed again beyond that (written
// once more where the appliance reads it, and then left alone). Every peer shows the outcome.
TEST_P(ScheduledFailureRetryTest, TakenOnceThroughTheSlotRule)
{
    const ScheduledRetryCase& c = GetParam();
    QString failed = kFailed;
    int schedule = -150;
    if (c.failure == ScheduledFailure::StageFailed) {
        startWith(1, {{1, 0}}, {}, -90, [](CFakeFleetOptions& options) { options.engineValidateFailure = 10; });
        ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
        // The batch comes due only once the download ahead of it has ended (see above).
        ASSERT_TRUE(waitForLog(QStringLiteral("Component download Completed for qom FLEET-1"), 1, kCycleBoundMs));
        setClock(1);
        failed = kStageFailed;
        schedule = 0;
    } else {
        startWith(1, {{1, 0}}, {}, -120);
        ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
        setSchedule(1, timeText(-150));
    }
    // The failure reached the server settings, and the node holds that it was taken there.
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == failed && storedNode(1).m_outcomeTakenMs > 0; }, 20))
        << applianceViewOn(1).toStdString();
    if (c.at == RetryAt::AfterARestart)
        stopService();
    else
        ASSERT_TRUE(waitForPollsBegunFromNow(pollsBeforeTheRetry(c.at)));
    setClock(c.retryClock);
    showPendingAgain(1, timeText(schedule));
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
    const QString staged = stagings();
    const int validations = int(m_fleet->engineRuns().count(QStringLiteral("validate")));
    // Each ScheduleFailed the server settings took, where the appliance reads it.
    const auto missedWrites = [this] {
        CFakeManagementProcessor* processor = m_fleet->processorOf(1);
        int taken = 0;
        for (const QByteArray& body : processor->takenWrites(settingsPage(*processor)))
            taken += body.contains("ScheduleFailed") ? 1 : 0;
        return taken;
    };
    const int missedBefore = missedWrites();
    if (c.at == RetryAt::AfterARestart)
        startDemoService();

    const QString host = CFakeFleet::hostName(1);
    if (c.runs) {
        EXPECT_EQ(waitForStates({host}, {kActivated}, kCycleBoundMs).value(host), kActivated);
        ASSERT_TRUE(waitForMorePolls(2));
        expectEveryPeerShows(1, kActivated, RC_SUCCESS);
        EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("validate")), validations + 1)
            << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(deployments(), deployedOnce(1));
        EXPECT_EQ(rebootedHosts(), hostNames(1));
        return;
    }
    // Failed as missed once more, where the appliance reads it: the retry was taken.
    ASSERT_TRUE(waitFor([&] { return missedWrites() > missedBefore && applianceViewOn(1) == kFailed; }))
        << missedWrites() << " / " << applianceViewOn(1).toStdString();
    ASSERT_TRUE(waitForMorePolls(3));
    expectEveryPeerShows(1, kFailed);
    EXPECT_EQ(missedWrites(), missedBefore + 1) << "failed as missed once, not at every poll";
    EXPECT_EQ(stagings(), staged) << "nothing staged";
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_TRUE(rebootedHosts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduledFailureRetryTest,
    ::testing::Values(
        ScheduledRetryCase{"StageFailedRetriedAtTheNextPoll", ScheduledFailure::StageFailed,
                           RetryAt::FirstPoll, 1, true},
        ScheduledRetryCase{"StageFailedRetriedAtTheThirdPoll", ScheduledFailure::StageFailed,
                           RetryAt::ThirdPoll, 1, true},
        ScheduledRetryCase{"StageFailedRetriedAcrossARestart", ScheduledFailure::StageFailed,
                           RetryAt::AfterARestart, 1, true},
        ScheduledRetryCase{"StageFailedRetriedPastItsTime", ScheduledFailure::StageFailed,
                           RetryAt::FirstPoll, 20, false},
        ScheduledRetryCase{"ScheduleFailedRetriedAtTheNextPoll", ScheduledFailure::ScheduleFailed,
                           RetryAt::FirstPoll, -120, false},
        ScheduledRetryCase{"ScheduleFailedRetriedAtTheSecondPoll", ScheduledFailure::ScheduleFailed,
                           RetryAt::SecondPoll, -120, false},
        ScheduledRetryCase{"ScheduleFailedRetriedAcrossARestart", ScheduledFailure::ScheduleFailed,
                           RetryAt::AfterARestart, -120, false}),
    [](const ::testing::TestParamInfo<ScheduledRetryCase>& info) { return std::string(info.param.name); });

// ---- a schedule moved over an owed ScheduleFailed ----

class MovedOverAnOwedScheduleFailedTest : public FailureFleetTest, public ::testing::WithParamInterface<bool>
{
};

// A missed schedule whose ScheduleFailed its processor refuses, so that the order still shows
// "Scheduled" there; the operator moves it an hour ahead, the order still shown "Scheduled", or
// shown "Pending" again with the poll that first sees the new time refused its settings read.
// It is a new order: it waits for its new time and runs once then. Once the processor takes writes
// again, the old ScheduleFailed is never written over it: every write the processor took shows the
// new order's states.
TEST_P(MovedOverAnOwedScheduleFailedTest, RunsOnceAtItsNewTime)
{
    const bool pendingAgain = GetParam();
    startWith(1, {{1, 0}}, {}, -120);
    ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
    refuseWrites(1);
    setSchedule(1, timeText(-150));
    const QString host = CFakeFleet::hostName(1);
    ASSERT_EQ(waitForStates({host}, {kFailed}, kCycleBoundMs).value(host), kFailed);
    ASSERT_TRUE(waitForMorePolls(1));
    ASSERT_EQ(storedNode(1).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "refused, owed";
    ASSERT_EQ(applianceViewOn(1), kScheduled);

    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString unread = QStringLiteral("Failed to read the force flag from Vyk");
    const int unreadBefore = int(logText().count(unread));
    if (pendingAgain) {
        // The poll that first sees the new time cannot read the server settings (its force flag
        // and schedule unread there); the profile shows the new time all the same.
        processor->scriptStatuses("GET", settingsPage(*processor), QVector<int>(1000, 500).toList());
        showPendingAgain(1, timeText(-60));
        ASSERT_TRUE(waitForPollsBegunFromNow(1));
        processor->clearScripts();
        refuseWrites(1);
    } else {
        setSchedule(1, timeText(-60));
    }
    ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
    if (pendingAgain) {
        EXPECT_GT(logText().count(unread), unreadBefore) << "the settings read was refused once";
    }
    EXPECT_EQ(CScheduleTime::parse(storedNode(1).m_scheduleDateTime), m_t.addSecs(-60 * 60));

    // The processor takes writes again: it is shown the new order, never the old failure.
    processor->clearScripts();
    ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
    expectPublished(1, kScheduled);
    EXPECT_EQ(deployRuns(), 0) << "not before its new time";
    ASSERT_TRUE(runSteps({{-59, {}, {{kActivated, 1}}}}));
    ASSERT_TRUE(waitForMorePolls(2));
    expectEveryPeerShows(1, kActivated, RC_SUCCESS);
    EXPECT_EQ(deployments(), deployedOnce(1));
    EXPECT_EQ(rebootedHosts(), hostNames(1));
    EXPECT_FALSE(requestStatusHistoryOn(1).contains(kFailed)) << requestStatusHistoryOn(1).join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedOverAnOwedScheduleFailedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ShownPendingWithOneRefusedRead" : "StillScheduled");
                         });

// ---- the time a delayed order waits for is the service's, whatever its processor still shows ----

namespace {

enum class Kept {
    // Host 2 at T+40, delayed by the slot rule to T+60 behind host 1's batch; its processor
    // refused the ScheduleDelayed, so it still shows the appliance's "Pending", across a start.
    DelayOwedBySlot,
    // Host 1 at T, delayed to T+60 by the dispatch watchdog behind host 2's long run; its
    // processor refused the ScheduleDelayed, so it still shows "Scheduled", across a start.
    DelayOwedByWatchdog,
    // Host 2 delayed to T+60 by the slot rule (published), then moved to T+150; its processor
    // refused that Scheduled, so it still shows ScheduleDelayed at T+60, across a start.
    RetimeOwed,
    // Host 2 delayed to T+60 by the slot rule; its profile names another baseline at the start
    // time, while the service runs (no start) or while it is stopped.
    Rebaselined,
};

struct KeptCase {
    const char* name;
    Kept what;
    int startAt;                // the appliance's clock when the service starts again; INT_MIN: no stop
    QList<ScheduleStep> steps;  // from the start (or the change) on
};

void PrintTo(const KeptCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class KeptTimeTest : public FailureFleetTest, public ::testing::WithParamInterface<KeptCase>
{
};

// A delayed order keeps the time the service set for it. A ScheduleDelayed or Scheduled that its
// processor has not taken before a stop never makes the stale page re-time it, fail it as missed
// or run it after the start; a changed baseline keeps it at its delayed time, while the service
// runs or across a stop, rather than taking it back to its schedule and failing it as missed.
// Every order runs once, at the time the service set, and every peer shows it.
TEST_P(KeptTimeTest, TheOrderRunsOnceAtTheTimeTheServiceSet)
{
    const KeptCase& c = GetParam();
    const int host = c.what == Kept::DelayOwedByWatchdog ? 1 : 2;
    if (c.what == Kept::DelayOwedByWatchdog) {
        startWith(2, {{1, 0}}, {2}, -90, [](CFakeFleetOptions& options) {
            // Longer than the batch watchdog (an hour, time-scaled), well inside the deployment's bound.
            options.engineDeployMs = CScopedEnv::slowedBoundMs(25000);
        });
        ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}}}}));
        refuseWrites(1);
        showOnAppliance(2, QString());
        ASSERT_TRUE(waitForLog(QStringLiteral("Sending 1 non-schedule jobs to Job Executor"), 1, kCycleBoundMs));
        setClock(-30);
        ASSERT_EQ(waitForStates({CFakeFleet::hostName(1)}, {kDelayed}, kCycleBoundMs).value(CFakeFleet::hostName(1)),
                  kDelayed);
        ASSERT_TRUE(runSteps({{-30, {}, {{kDelayed, 1}, {kActivated, 1}}}}));
        ASSERT_EQ(requestStatusOn(1), kScheduled) << "the ScheduleDelayed is owed";
    } else {
        startWith(2, {{1, 0}, {2, 40}}, {}, -90, {}, [&] {
            if (c.what == Kept::DelayOwedBySlot)
                refuseWrites(2);
        });
        ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 1}, {kDelayed, 1}}}}));
        if (c.what == Kept::RetimeOwed) {
            ASSERT_TRUE(waitForMorePolls(1));
            expectPublished(2, kDelayed);
            refuseWrites(2);
            setSchedule(2, timeText(150));
            ASSERT_TRUE(runSteps({{-90, {}, {{kScheduled, 2}}}}));
            ASSERT_EQ(requestStatusOn(2), kDelayed) << "the Scheduled is owed";
            ASSERT_TRUE(runSteps({{1, {}, {{kActivated, 1}, {kScheduled, 1}}}}));
        } else {
            ASSERT_TRUE(runSteps({{1, {}, {{kActivated, 1}, {kDelayed, 1}}}}));
        }
        if (c.what == Kept::DelayOwedBySlot) {
            ASSERT_NE(requestStatusOn(2), kDelayed) << "the ScheduleDelayed is owed";
        }
    }
    const CNodeData before = storedNode(host);

    if (c.startAt != INT_MIN) {
        stopService();
        if (c.what == Kept::Rebaselined)
            replaceBaseline(host, kSecondBaseline);
        setClock(c.startAt);
        startDemoService();
        if (c.what != Kept::Rebaselined) {
            // The stale page is what the first polls after the start read.
            ASSERT_TRUE(waitForMorePolls(2));
            m_fleet->processorOf(host)->clearScripts();
        }
    } else {
        setClock(c.steps.first().clockMinutes);
        replaceBaseline(host, kSecondBaseline);
    }
    ASSERT_TRUE(runSteps({c.steps.first()}));
    // Before its time every peer learns the time the service set, and the node still holds it.
    const QString waiting = c.what == Kept::RetimeOwed ? kScheduled : kDelayed;
    expectPublished(host, waiting);
    const CNodeData node = storedNode(host);
    EXPECT_EQ(CNodeData::convertNodeStateToString(node.m_state), waiting);
    EXPECT_EQ(CScheduleTime::parse(node.m_scheduleDateTime), CScheduleTime::parse(before.m_scheduleDateTime));
    if (c.what == Kept::RetimeOwed) {
        EXPECT_TRUE(node.m_scheduleDelayedDateTime.isEmpty()) << node.m_scheduleDelayedDateTime.toStdString();
    } else {
        EXPECT_EQ(CScheduleTime::parse(node.m_scheduleDelayedDateTime), m_t.addSecs(60 * 60));
    }
    ASSERT_TRUE(runSteps(c.steps.mid(1)));

    const bool rebaselined = c.what == Kept::Rebaselined;
    QStringList wanted;
    for (int each = 1; each <= 2; ++each)
        wanted << CFakeFleet::hostName(each) + QLatin1Char('=')
                      + (rebaselined && each == host ? kSecondBaseline : QLatin1String(CFakeFleet::kBaselineId));
    wanted.sort();
    EXPECT_EQ(deployments(), wanted.join(QLatin1Char(' ')).toStdString()) << "each host deployed once";
    EXPECT_EQ(rebootedHosts(), hostNames(2)) << "each host rebooted once";
    for (int each = 1; each <= 2; ++each)
        expectEveryPeerShows(each, kActivated, RC_SUCCESS);
    EXPECT_FALSE(logText().contains(kMissedLine));
    EXPECT_FALSE(logText().contains(QStringLiteral("missed for next batch")));
    EXPECT_FALSE(logText().contains(QStringLiteral("Unable to honor the schedule request")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptTimeTest,
    ::testing::Values(
        // Started 16 minutes past its schedule, before its delayed time: it is not missed.
        KeptCase{"DelayOwedBySlotStartedPastItsSchedule", Kept::DelayOwedBySlot, 56,
                 {{56, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}},
        // Started 10 minutes past its schedule: it does not run at once.
        KeptCase{"DelayOwedBySlotStartedNearItsSchedule", Kept::DelayOwedBySlot, 50,
                 {{50, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}},
        KeptCase{"DelayOwedByWatchdogStartedPastItsSchedule", Kept::DelayOwedByWatchdog, 56,
                 {{56, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}},
        KeptCase{"DelayOwedByWatchdogStartedNearItsSchedule", Kept::DelayOwedByWatchdog, 10,
                 {{10, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}},
        // Started at its old delayed time, or 20 minutes past it: it waits for its new time.
        KeptCase{"RetimeOwedStartedAtItsOldDelay", Kept::RetimeOwed, 60,
                 {{60, {}, {{kActivated, 1}, {kScheduled, 1}}},
                  {80, {}, {{kActivated, 1}, {kScheduled, 1}}},
                  {151, {}, {{kActivated, 2}}}}},
        KeptCase{"RetimeOwedStartedPastItsOldDelay", Kept::RetimeOwed, 80,
                 {{80, {}, {{kActivated, 1}, {kScheduled, 1}}}, {151, {}, {{kActivated, 2}}}}},
        KeptCase{"RebaselinedWhileRunningPastItsSchedule", Kept::Rebaselined, INT_MIN,
                 {{56, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}},
        KeptCase{"RebaselinedWhileStoppedPastItsSchedule", Kept::Rebaselined, 56,
                 {{56, {}, {{kActivated, 1}, {kDelayed, 1}}}, {61, {}, {{kActivated, 2}}}}}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// ---- an order shown pending with a new time while its host's run goes on ----

// A scheduled order runs at its time up to the host's reboot, which the service asks for and
// vCenter holds (the host does not go down). Meanwhile the operator shows the order "Pending"
// again with a time an hour later, and the appliance's clock reaches that time while the run
// still goes on. Nothing of the new order is batched or handed over before the run ends: no
// staging, no deployment, no second reboot request, nothing written on the processor but the
// run's own state, the appliance's Pending left where it wrote it, and the node still holding
// the run. Once the host is back the run ends Activated, and the order then runs once at its new
// time; every peer shows it against the node table.
TEST_F(ScheduleFleetTest, AnOrderShownPendingWithANewTimeWhileItsHostsRunGoesOnWaitsForTheRunsEnd)
{
    startWith(1, {{1, 0}}, {}, -120);
    CFakeVcenter& vcenter = m_fleet->vcenter();
    vcenter.setRebootsHeld(true);
    ASSERT_TRUE(runSteps({{-120, {}, {{kScheduled, 1}}}}));
    const QString host = CFakeFleet::hostName(1);
    const auto validations = [this] { return int(m_fleet->engineRuns().count(QStringLiteral("validate"))); };
    setClock(0);
    ASSERT_TRUE(waitFor([&] {
        return storedNode(1).m_state == CNodeData::NODE_ACTIVATING && vcenter.rebootRequests(host) == 1
               && applianceViewOn(1) == QLatin1String("Activating");
    }, 100)) << "the run never reached its reboot";
    const int validationsOfTheRun = validations();
    ASSERT_EQ(deployments(), deployedOnce(1));
    const int statusWritesBefore = requestStatusHistoryOn(1).size();
    const int logBefore = logText().size();

    showPendingAgain(1, timeText(60));
    ASSERT_TRUE(waitForPollsBegunFromNow(1));
    // The new time comes while the run still goes on: a batch made for it would be due now.
    setClock(60);
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    const QString duringTheRun = logText().mid(logBefore);
    EXPECT_FALSE(duringTheRun.contains(QStringLiteral("Processing Schedule Tessura Request")))
        << "taken while the run goes on";
    EXPECT_FALSE(duringTheRun.contains(QStringLiteral("added to the batches"))) << "batched while the run goes on";
    EXPECT_FALSE(duringTheRun.contains(QStringLiteral("its run goes on; order"))) << "handed over while the run goes on";
    EXPECT_EQ(validations(), validationsOfTheRun) << "nothing staged while the run goes on";
    EXPECT_EQ(deployments(), deployedOnce(1));
    EXPECT_EQ(vcenter.rebootRequests(host), 1) << "no reboot request but the run's";
    const CNodeData during = storedNode(1);
    EXPECT_EQ(during.m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(CScheduleTime::parse(during.m_scheduleDateTime), m_t) << "the node holds the run's order";
    EXPECT_EQ(states().value(host), QStringLiteral("Activating"));
    EXPECT_EQ(requestStatusHistoryOn(1).mid(statusWritesBefore), QStringList())
        << "written on the processor while the run goes on";
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activating"));
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending")) << "the order set is left alone";

    // The host comes back: the run ends, then the order runs once at its new time.
    vcenter.setRebootsHeld(false);
    ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(host).size() >= 2; }, 200))
        << "the order was never run after the run: " << deployments();
    EXPECT_EQ(waitForStates({host}, {kActivated}, kCycleBoundMs).value(host), kActivated);
    ASSERT_TRUE(waitForMorePolls(2));
    expectEveryPeerShows(1, kActivated, RC_SUCCESS);
    EXPECT_EQ(CScheduleTime::parse(storedNode(1).m_scheduleDateTime), m_t.addSecs(60 * 60));
    EXPECT_EQ(validations(), validationsOfTheRun + 1) << "staged once more: " << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host), (QStringList{QLatin1String(CFakeFleet::kBaselineId),
                                                                      QLatin1String(CFakeFleet::kBaselineId)}));
    EXPECT_EQ(vcenter.rebootRequests(host), 2) << "one reboot a run";
    EXPECT_EQ(vcenter.heldReboots(), 0);
}
