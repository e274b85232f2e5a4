// The service killed with SIGKILL at many points of a fleet's deployment and started again on
// the same root each time, until every host is done. The points come from a seed, printed first
// so that a failing run can be replayed: KYTESXI_KILL_SEED (else a random one) and
// KYTESXI_KILL_POINTS (the number of kills in the run, default kDefaultPoints); scripts/killpoints.sh
// runs many such runs. A point is a random delay after a (re)start or the nth new occurrence of a
// log line of one stage of the deployment (staging, the engine run, its reports, the reboot,
// the activation) plus a short random delay. A quarter of the starts are write-failure points as
// well: their store refuses a run of node writes (KYTESXI_TEST_FAIL_WRITES), as a full disk
// would, and then takes writes again.
//
// After each kill the database passes its integrity check; at the end every host is in its
// final state (the good ones Activated, the one with a failing component InstallFailed), no
// host was rebooted twice nor the failing one at all (a host whose reboot request left before a
// kill is never asked again), no deployment of a batch followed one that had ended, and every
// command row the front ends wrote was answered, none left pending or lost, and the node table
// agrees with the hosts: stored Activated exactly for the rebooted ones, and only for a host
// that booted after the end of the deployment whose results its node holds; every host's last
// state is written on its processor (sync state 1), and the status report's result is
// "Success" exactly for the activated hosts, whose processors come to hold the run's results
// (their components, every one "Success"). The fake vCenter counts the RebootHost requests that
// named each host: a host asked more than once for its one order fails the run by name.
//
// With KYTESXI_KILL_DROPS=<percent> the management processors drop that share of their
// connections (at the request, or after the request took effect and before its answer), seeded
// from the run's seed, and the run follows one order through its whole way: a kill at the
// deployment, one in the middle of the reboot walk, one in the activation publication, and one
// orderly restart (`kytesxi stop`, SIGTERM when the stop command is refused for a node in the
// middle of a step, or SIGTERM alone; then a start) among the other points. Before the
// end check the links heal, and each Activated host's processor must come to show Activated.
// KYTESXI_KILL_HOSTS sets the size of the fleet (default kHosts; the last host's component
// fails). Both stay off in ctest; scripts/killpoints.sh --drops and --hosts set them.
//
// With KYTESXI_KILL_LATE_LOGIN=<ms> every vCenter login answers that late, and the run's orderly
// restart lands as a reboot walk begins: while the walk's login waits for its answer. A host
// stored ActivateFailed whose RebootHost never reached vCenter fails the run, unless it was
// given up at a bound (it is then stored as watched for its reboot).
// With KYTESXI_KILL_SILENT=<percent> that share of the good hosts' processors goes silent (every
// connection read and closed unanswered) right before the kill in the activation publication and
// stays silent for several polls of the next start. Every run counts the deployment runs that
// named each host at the fake engine: a host run twice for its one order fails the run, as one
// asked twice to reboot does.
//
// Before the end check the run waits for a defined settle: a recovery pass begun after the
// links healed that finds nothing to publish again, and its end. After it every stored row must
// read sync state 1.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QThread>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>

#include <signal.h>
#include <sqlite3.h>

#include "commanddata.h"
#include "dyvjyradapter_esxi.h"
#include "e2e/fleetcycletest.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "recordmembers.h"
#include "statewriterecord.h"

namespace {

const int kDefaultPoints = 6;
const int kHosts = 4;
// Every run asks each host for one update: the appliance's order stays as the fleet began.
const int kOrdersPerHost = 1;
// The points a run with dropping links needs at least: the deployment, the reboot walk, the
// activation publication and the orderly restart.
const int kTourPoints = 4;
// A reboot walk's requests and an activation's writes come a few milliseconds apart: a kill
// meant to land between two of them follows its log line at once.
const int kLongestWalkExtraMs = 10;
const int kLongestPublicationExtraMs = 20;
// How long an orderly stop may take before it counts as one that never ended.
const int kOrderlyStopBoundMs = 60000;
// What a run with dropping links may spend waiting, all in all (scripts/killpoints.sh gives a
// run 900 s).
const int kTourBudgetMs = 780000;
// How long healed links give the processors to show what the node table holds: several polls.
const int kProcessorCatchUpMs = 60000;
// How long healed links give the recovery to find nothing left to publish again.
const int kSettleBoundMs = 90000;
// A late vCenter login answers within these bounds (ms), picked per run; the service's own
// bound on a login is longer at the kill-point time scale.
const int kShortestLateLoginMs = 1500;
// Polls a silenced processor stays silent after the start that follows its silence.
const int kFewestSilentPolls = 2;
const int kMostSilentPolls = 4;
// Longest random delay after a (re)start; longest wait for a log line; extra delay after it.
const int kLongestDelayMs = 3000;
const int kMilestoneBoundMs = 45000;
const int kLongestExtraMs = 250;
// The service's intervals shrink half as much as in the other service tests: every restart
// starts its processes again on a machine the kills leave busy, and a bound shrunk too far (the
// engine's version answer, say) would fail a staging that no kill touched.
const int kKillTimeScale = 100;
// A deployment run of the fake engine lasts this long after it has its key, so that kills
// land while it runs and leave it running.
const int kEngineRunMs = 3000;

// Log lines that mark the stages of a deployment, in their order.
const char* const kMilestones[] = {
    "Polling operation is complete",
    "Signal RIS Manager to set state to Staging",
    "Signal JYR adapter to download and deploy the components",
    "Calling Ris Manager to set the state to Staged",
    "Emitting signal for Deploy",
    "Deploy: JYR PID",
    "Deploy completed",
    "Signal JYR File Processor to process the JYR generated reports",
    "Signal RIS adapter to update the RIS with deploy results",
    "Starting the reboot timer.",
    "Calling rebootHost NAPI function",
    "accepted the reboot of HOST",
    "Connecting to RisManager for Activating",
    "completed reboot",
    "Node recovery is verifying whether recovery is required",
    // The Activated state written on a host's processor, in the middle of its publication; last
    // in the list so that the stages of a run without dropping links stay as they were.
    "stateStr=Activated",
};
const int kRebootTimerMilestone = 9;
const int kRecoveryMilestone = 14;
const int kActivatedWrittenMilestone = 15;

// Where each log line comes in a deployment: its position in kMilestones but for the last one.
int stageRank(int milestone)
{
    if (milestone == kActivatedWrittenMilestone)
        return kRecoveryMilestone;
    return milestone >= kRecoveryMilestone ? milestone + 1 : milestone;
}

// The part of an order's way a log line belongs to, as the figures name it; empty for the
// poll, the staging, the start of the reboot checks and the recovery.
QString stageOf(int milestone)
{
    if (milestone >= 4 && milestone <= 8)
        return QStringLiteral("deployment");
    if (milestone == 10 || milestone == 11)
        return QStringLiteral("reboot walk");
    if (milestone == 12 || milestone == 13 || milestone == kActivatedWrittenMilestone)
        return QStringLiteral("activation publication");
    return QString();
}

int envNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

// "ok", or what the check found (or why it could not run).
QString integrityOf(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const QString why = QString::fromUtf8(db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return QStringLiteral("cannot open: ") + why;
    }
    sqlite3_busy_timeout(db, 10000);
    QStringList lines;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            lines << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    } else {
        lines << QStringLiteral("cannot check: ") + QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return lines.join(QLatin1Char('\n'));
}

// Two members of every row of the table whose definition names `marker`, read straight from the
// file: the first member's value -> the second's. A member's column is its name with the kind of
// its value after it.
QMap<QString, QString> storedPairs(const QString& path, const QString& marker, const QString& keyMember,
                                   const QString& valueMember, QString* why)
{
    QMap<QString, QString> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *why = QStringLiteral("cannot open the database");
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10000);
    QString table;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE ?1", -1, &statement, nullptr)
        == SQLITE_OK) {
        const QByteArray pattern = (QLatin1Char('%') + marker + QLatin1Char('%')).toUtf8();
        sqlite3_bind_text(statement, 1, pattern.constData(), pattern.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
            table = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    statement = nullptr;
    // The table's name comes from the file itself, never from outside the test.
    const QByteArray sql = QStringLiteral("SELECT * FROM \"%1\"").arg(table).toUtf8();
    if (table.isEmpty() || sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
        *why = QStringLiteral("no table with %1: ").arg(marker) + QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        int keyColumn = -1;
        int valueColumn = -1;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const QString name = QString::fromUtf8(sqlite3_column_name(statement, i));
            if (name.startsWith(keyMember + RecordMembers::kTagSeparator))
                keyColumn = i;
            else if (name.startsWith(valueMember + RecordMembers::kTagSeparator))
                valueColumn = i;
        }
        if (keyColumn < 0 || valueColumn < 0)
            *why = QStringLiteral("the table has no %1 or %2 column").arg(keyMember, valueMember);
        while (why->isEmpty() && sqlite3_step(statement) == SQLITE_ROW)
            rows.insert(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, keyColumn))),
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, valueColumn))));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// A stored flag: the store writes TRUE or FALSE.
bool storedTrue(const QString& value)
{
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || value == QLatin1String("1");
}

// The command rows by id -> status.
QMap<qlonglong, QString> commandRows(const QString& path, QString* why)
{
    QMap<qlonglong, QString> rows;
    const QMap<QString, QString> pairs =
        storedPairs(path, QStringLiteral("command_status"), RecordMembers::kId, QStringLiteral("command_status"), why);
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        rows.insert(it.key().toLongLong(), it.value());
    return rows;
}

// The stored node states by host ID.
QMap<QString, int> storedNodeStates(const QString& path, QString* why)
{
    QMap<QString, int> states;
    const QMap<QString, QString> pairs =
        storedPairs(path, QStringLiteral("node_ris_sync_state"), QStringLiteral("node_id"), QStringLiteral("node_state"), why);
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        states.insert(it.key(), it.value().toInt());
    return states;
}

} // namespace

class KillPointsTest : public FleetCycleTest
{
protected:
    // How a point ends the service: killed, or stopped in order and started again.
    enum class End { Kill, StopCommand, Terminate };

    struct Point {
        int milestone = -1; // index into kMilestones; -1: a plain delay
        int occurrence = 1; // the nth new occurrence since the (re)start
        int delayMs = 0;    // after the start, or after the log line
        End end = End::Kill;
        // The point ends once a new vCenter login comes in after its log line: the login of the
        // reboot walk that the reboot check begins, whose answer is late.
        bool walkLogin = false;
        // The chosen processors go silent right before the point ends, until several polls of
        // the next start have passed.
        bool silence = false;
        // A write-failure point: this start's store refuses node writes first..first+count-1
        // (as a full disk would), then takes them again; empty for none.
        QString failWrites;
        QString describe() const
        {
            QString writes = failWrites.isEmpty() ? QString() : QStringLiteral(", node writes %1 refused").arg(failWrites);
            if (walkLogin)
                writes += QStringLiteral(", at the next vCenter login");
            if (silence)
                writes += QStringLiteral(", processors silenced");
            if (end == End::StopCommand)
                writes += QStringLiteral(", ended by kytesxi stop");
            else if (end == End::Terminate)
                writes += QStringLiteral(", ended by SIGTERM");
            if (milestone < 0)
                return QStringLiteral("%1 ms after the start%2").arg(delayMs).arg(writes);
            const QString stage = stageOf(milestone);
            return QStringLiteral("%1 ms after new \"%2\" #%3%4%5")
                .arg(delayMs)
                .arg(QLatin1String(kMilestones[milestone]))
                .arg(occurrence)
                .arg(writes)
                .arg(stage.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(stage));
        }
    };

    // A quarter of the starts refuse a run of node writes: the first one among the first
    // writes of the start (the reboot check's, the recovery's, the results'), for a few writes.
    static QString chooseWriteFailures(std::mt19937& random)
    {
        if (std::uniform_int_distribution<int>(0, 3)(random) != 0)
            return QString();
        const int first = std::uniform_int_distribution<int>(1, 16)(random);
        const int count = std::uniform_int_distribution<int>(1, 8)(random);
        return QStringLiteral("%1:%2:CNodeData").arg(first).arg(count);
    }

    void setWriteFailures(const QString& failWrites)
    {
        if (failWrites.isEmpty())
            m_extraEnvironment.remove(QStringLiteral("KYTESXI_TEST_FAIL_WRITES"));
        else
            m_extraEnvironment.insert(QStringLiteral("KYTESXI_TEST_FAIL_WRITES"), failWrites);
    }

    // The stages one run follows closely (indexes into kMilestones, both ends included): a kill
    // in the middle of staging or of the engine run ends the deployment there, so a run that
    // began with such a kill would never reach the reboot. The later windows weigh more, as
    // they are only reached by runs that leave the earlier stages alone.
    struct Window {
        int first;
        int last;
        int weight;
    };
    static constexpr Window kWindows[] = {{0, 3, 1}, {4, 8, 2}, {9, 12, 3}, {11, 14, 2}};
    // A run with dropping links: every point from the engine's run on (a kill before it starts
    // fails the batch, which then never reaches its reboot).
    static constexpr Window kTourWindow = {5, kActivatedWrittenMilestone, 1};

    static Window chooseWindow(std::mt19937& random)
    {
        int total = 0;
        for (const Window& window : kWindows)
            total += window.weight;
        int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
        for (const Window& window : kWindows) {
            if (pick < window.weight)
                return window;
            pick -= window.weight;
        }
        return kWindows[0];
    }

    Point choosePoint(std::mt19937& random, const Window& window)
    {
        Point point;
        point.failWrites = chooseWriteFailures(random);
        // A third of the points are plain delays: start-up and the poll are covered too.
        if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
            point.delayMs = std::uniform_int_distribution<int>(0, kLongestDelayMs)(random);
            return point;
        }
        point.milestone = std::uniform_int_distribution<int>(window.first, window.last)(random);
        // The lines of a poll or a recovery pass come again and again, a reboot request once per
        // host of the walk (a kill between two of them cuts the walk); the others once a run.
        const bool repeats = point.milestone == 0 || point.milestone == kRecoveryMilestone;
        const bool perHost = QLatin1String(kMilestones[point.milestone]).startsWith(QLatin1String("Calling rebootHost"));
        point.occurrence = repeats   ? std::uniform_int_distribution<int>(1, 2)(random)
                           : perHost ? std::uniform_int_distribution<int>(1, m_hosts - 1)(random)
                                     : 1;
        point.delayMs = std::uniform_int_distribution<int>(0, kLongestExtraMs)(random);
        return point;
    }

    // The points of a run with dropping links: one at the deployment (the engine's run, its
    // reports, the publication of its results: each leaves the hosts on their way to the
    // reboot), one right after the first request of a reboot walk, one in the activation
    // publication, one orderly restart, and the rest chosen as usual; those last two from the
    // engine's run on. In the order of their stages, the plain delays last: a delay of seconds
    // lets the order run to its end, after which no stage's line comes again.
    std::vector<Point> tourPlan(std::mt19937& random, int points, bool lateLogin, bool silence)
    {
        std::vector<Point> staged;
        std::vector<Point> delays;
        Point deployment;
        deployment.milestone = std::uniform_int_distribution<int>(5, 8)(random);
        // The engine runs for seconds; after its end the reports, their publication and the
        // reboot walk follow within a few milliseconds.
        deployment.delayMs =
            std::uniform_int_distribution<int>(0, deployment.milestone == 5 ? kLongestExtraMs : kLongestWalkExtraMs)(random);
        deployment.failWrites = chooseWriteFailures(random);
        staged.push_back(deployment);
        Point walk;
        walk.milestone = std::uniform_int_distribution<int>(10, 11)(random);
        // Drops and earlier kills spread the hosts over several checks, so a walk often asks only
        // one: a kill right after the first request of a walk, which cuts it when it asks more.
        walk.occurrence = 1;
        walk.delayMs = std::uniform_int_distribution<int>(0, kLongestWalkExtraMs)(random);
        walk.failWrites = chooseWriteFailures(random);
        staged.push_back(walk);
        Point publication;
        const int publications[] = {12, 13, kActivatedWrittenMilestone};
        publication.milestone = publications[std::uniform_int_distribution<int>(0, 2)(random)];
        publication.occurrence = 1;
        publication.delayMs = std::uniform_int_distribution<int>(0, kLongestPublicationExtraMs)(random);
        publication.failWrites = chooseWriteFailures(random);
        // Silenced while hosts are stored Activating or Activated, their activation not yet shown
        // and the appliance still showing their order: the next start's first polls meet silent
        // processors (with dropping links the publication is slow, so the point lands in it).
        publication.silence = silence;
        staged.push_back(publication);
        for (int i = 3; i < points; ++i) {
            Point point = choosePoint(random, kTourWindow);
            if (i == 3)
                point.end = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? End::StopCommand : End::Terminate;
            if (i == 3 && lateLogin) {
                // The orderly restart as a reboot walk begins: once the reboot checks run, at the
                // next login, before its late answer.
                point.milestone = kRebootTimerMilestone;
                point.occurrence = 1;
                point.walkLogin = true;
                point.delayMs = std::uniform_int_distribution<int>(0, kShortestLateLoginMs / 3)(random);
            }
            (point.milestone >= 0 ? staged : delays).push_back(point);
        }
        std::stable_sort(staged.begin(), staged.end(),
                         [](const Point& a, const Point& b) { return stageRank(a.milestone) < stageRank(b.milestone); });
        std::vector<Point> plan = staged;
        plan.insert(plan.end(), delays.begin(), delays.end());
        return plan;
    }

    // Waits for the point; false when its log line did not come within the bound (the process
    // is killed all the same: the deployment may be past that stage).
    // With `commands`, a front end is started on the way, shortly before the kill.
    // With `later` (a run with dropping links), a new line of a later stage ends the wait too:
    // the order went past the point's stage while the service started, and the kill lands
    // where it now is; `came` tells which line came (the point's own, a later one, or -1).
    bool reachPoint(const Point& point, const QString& logBefore, QProcess* service, std::mt19937* commands,
                    bool later = false, int* came = nullptr)
    {
        bool reached = true;
        if (came)
            *came = point.milestone;
        if (point.milestone >= 0) {
            const QString line = QLatin1String(kMilestones[point.milestone]);
            const int before = logBefore.count(line);
            QList<QPair<int, int>> laterLines; // milestone, its count before the start
            for (int m = 0; later && m < int(sizeof(kMilestones) / sizeof(kMilestones[0])); ++m) {
                if (!stageOf(m).isEmpty() && stageRank(m) > stageRank(point.milestone))
                    laterLines.append({m, int(logBefore.count(QLatin1String(kMilestones[m])))});
            }
            const QDeadlineTimer deadline = boundWithinBudget(kMilestoneBoundMs);
            int found = -1;
            while (found < 0 && !deadline.hasExpired() && service->state() == QProcess::Running) {
                const QString text = logText();
                if (text.count(line) >= before + point.occurrence) {
                    found = point.milestone;
                    break;
                }
                for (const auto& other : qAsConst(laterLines)) {
                    if (text.count(QLatin1String(kMilestones[other.first])) > other.second) {
                        found = other.first;
                        break;
                    }
                }
                if (found < 0)
                    QThread::msleep(later ? 10 : 5);
                noteEngineRecord();
            }
            if (found < 0 && logText().count(line) >= before + point.occurrence)
                found = point.milestone;
            reached = found >= 0;
            if (came)
                *came = found;
        }
        if (point.walkLogin && reached) {
            // The reboot checks run: the next login vCenter reads is a walk's (or a poll's, which
            // the figures tell apart by what the stop cut).
            const int logins = vcenterLogins();
            const QDeadlineTimer deadline = boundWithinBudget(kMilestoneBoundMs);
            while (vcenterLogins() == logins && !deadline.hasExpired() && service->state() == QProcess::Running)
                QThread::msleep(5);
            reached = vcenterLogins() > logins;
        }
        const int lead = point.milestone >= 0 ? 0 : point.delayMs / 2;
        QThread::msleep(static_cast<unsigned long>(lead));
        if (commands)
            startCommand(*commands);
        QThread::msleep(static_cast<unsigned long>(point.delayMs - lead));
        return reached;
    }

    // Waits for a recovery pass whose first line comes after `from` (a length of the joined log)
    // and that finds nothing to publish again, and for its end; its number, 0 when none came
    // within the bound.
    int waitForQuietRecoveryPass(int from, int boundMs) const
    {
        // The logger cuts a long record into lines, and a space where it cuts is gone.
        const auto acrossCuts = [](const QString& text) {
            return QRegularExpression::escape(text).replace(QStringLiteral("\\ "), QStringLiteral(" ?"));
        };
        static const QRegularExpression quiet(
            acrossCuts(QStringLiteral("Recovery pass 123: 0 states, 0 stage failures, 0 deploy results and 0 activations "
                                      "to publish again"))
                .replace(QStringLiteral("123"), QStringLiteral("(\\d+)")));
        const QDeadlineTimer deadline = boundWithinBudget(boundMs);
        while (true) {
            const QString text = joinedLogText().mid(from);
            QRegularExpressionMatchIterator it = quiet.globalMatch(text);
            while (it.hasNext()) {
                const QRegularExpressionMatch match = it.next();
                // The pass begins by saving again the nodes whose rows a refused write left behind
                // their memory; a pass after which some stay unsaved is no settle.
                const QRegularExpression began(
                    acrossCuts(QStringLiteral("recovery is required (pass %1)").arg(match.captured(1))));
                int start = 0;
                QRegularExpressionMatchIterator starts = began.globalMatch(text.left(match.capturedStart()));
                while (starts.hasNext())
                    start = starts.next().capturedEnd();
                static const QRegularExpression unsaved(acrossCuts(QStringLiteral("still unsaved")));
                if (unsaved.match(text.mid(start, match.capturedStart() - start)).hasMatch())
                    continue;
                const QRegularExpression ended(acrossCuts(QStringLiteral("Recovery pass %1 ended:").arg(match.captured(1))));
                if (ended.match(text, match.capturedEnd()).hasMatch())
                    return match.captured(1).toInt();
            }
            if (deadline.hasExpired())
                return 0;
            QThread::msleep(200);
        }
    }

    int vcenterLogins() const
    {
        const QStringList operations = m_fleet->vcenter().operations();
        return int(operations.count(QStringLiteral("Login")));
    }

    // The deployment runs of the fake engine as its record shows them: each run's process id ->
    // the hosts its input named (empty while the run has not read its input yet). The record
    // holds the last run only, so it is looked at after every point and while points wait.
    void noteEngineRecord()
    {
        if (m_deployRecord.isEmpty())
            return;
        QFile pidFile(m_deployRecord + QStringLiteral("/pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return;
        const qint64 pid = pidFile.readAll().trimmed().toLongLong();
        if (pid <= 0 || !m_deployHosts.value(pid).isEmpty())
            return;
        QStringList hosts;
        QFile input(m_deployRecord + QStringLiteral("/input"));
        // The input is the run's own only once it was written after the run's pid.
        if (input.open(QIODevice::ReadOnly)
            && QFileInfo(input).lastModified() >= QFileInfo(pidFile).lastModified()) {
            for (const QByteArray& line : input.readAll().split('\n')) {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.startsWith("HOST="))
                    hosts << QString::fromUtf8(trimmed.mid(5)).trimmed();
            }
        }
        m_deployHosts.insert(pid, hosts);
    }

    // A front end asking the running service something, left to finish on its own: its row is
    // answered, or waits for the next start when the kill cuts it off.
    void startCommand(std::mt19937& random)
    {
        m_commands.emplace_back(new QProcess());
        QProcess* process = m_commands.back().get();
        process->setProcessEnvironment(environment());
        const bool set = std::uniform_int_distribution<int>(0, 3)(random) == 0;
        const QStringList arguments = set ? QStringList{QStringLiteral("set"), QStringLiteral("--mode"),
                                                        QStringLiteral("autodeployreboot")}
                                          : QStringList{QStringLiteral("status")};
        process->start(frontEndProgram(), arguments + QStringList{QStringLiteral("--timeout"), QStringLiteral("3")});
        process->closeWriteChannel();
    }

    // Ends the service in order, through its stop command or SIGTERM; true when it ended by
    // itself within the bound. One that did not is killed, so that the run goes on. The stop
    // command is refused while a node is in the middle of a step or the engine runs: SIGTERM
    // then, which stops whatever runs.
    bool stopInOrder(QProcess* service, End how, int* refused)
    {
        if (service->state() != QProcess::Running)
            return true;
        bool terminate = how == End::Terminate;
        if (how == End::StopCommand) {
            QString output;
            const int status = runFrontEnd({QStringLiteral("stop")}, &output);
            if (status != 0) {
                ++*refused;
                terminate = true;
                std::cout << "kytesxi stop: status " << status << ", SIGTERM instead: "
                          << output.simplified().left(160).toStdString() << std::endl;
            }
        }
        if (terminate)
            ::kill(pid_t(service->processId()), SIGTERM);
        const bool ended = service->waitForFinished(kOrderlyStopBoundMs);
        if (!ended)
            killService(service);
        return ended;
    }

    void killService(QProcess* service)
    {
        if (service->state() == QProcess::Running)
            ::kill(pid_t(service->processId()), SIGKILL);
        service->waitForFinished(kExitBoundMs);
    }

    void TearDown() override
    {
        // A failed run's logs are kept where KYTESXI_KILL_KEEP says, named by its seed.
        const QString keep = qEnvironmentVariable("KYTESXI_KILL_KEEP");
        if (HasFailure() && !keep.isEmpty() && QDir().mkpath(keep)) {
            QFile::copy(logFile(), QStringLiteral("%1/kill-%2-service.log").arg(keep).arg(m_seed));
            if (m_fleet)
                QFile::copy(m_fleet->engineLogPath(), QStringLiteral("%1/kill-%2-engine.log").arg(keep).arg(m_seed));
        }
        for (const std::unique_ptr<QProcess>& process : m_commands) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kExitBoundMs);
            }
        }
        FleetCycleTest::TearDown();
        const int left = killLeftBehind();
        if (left > 0)
            std::cout << "processes left behind by killed services and ended now: " << left << std::endl;
    }

    // What killed services left running on this root: engine runs, and copies of the service
    // that a kill caught between a fork and its exec (they wait for the killed parent for
    // ever). Found by the root in their environment; the count.
    int killLeftBehind() const
    {
        const QByteArray mark = "KYTESXI_ROOT=" + QFile::encodeName(m_root.path());
        int found = 0;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || pid == QCoreApplication::applicationPid())
                continue;
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(mark))
                continue;
            ::kill(pid_t(pid), SIGKILL);
            ++found;
        }
        return found;
    }

    std::vector<std::unique_ptr<QProcess>> m_commands;
    QString m_deployRecord;
    QMap<qint64, QStringList> m_deployHosts;
    quint32 m_seed = 0;
    int m_hosts = kHosts;
};

TEST_F(KillPointsTest, EveryHostEndsRightWhateverPointsTheServiceIsKilledAt)
{
    const quint32 seed = quint32(envNumber("KYTESXI_KILL_SEED", int(QRandomGenerator::system()->bounded(1u << 30))));
    const int drops = qMin(envNumber("KYTESXI_KILL_DROPS", 0), 100);
    const int lateLoginMs = envNumber("KYTESXI_KILL_LATE_LOGIN", 0);
    const int silentShare = qMin(envNumber("KYTESXI_KILL_SILENT", 0), 100);
    const bool tour = drops > 0 || lateLoginMs > 0 || silentShare > 0;
    int points = envNumber("KYTESXI_KILL_POINTS", kDefaultPoints);
    if (tour)
        points = qMax(points, kTourPoints);
    m_hosts = qBound(2, envNumber("KYTESXI_KILL_HOSTS", kHosts), CFakeFleet::kProcessorAddresses);
    const int failingHost = m_hosts;
    // First, so that a run that fails can be replayed.
    std::cout << "kill points: seed " << seed << ", " << points << " points" << std::endl;
    RecordProperty("seed", int(seed));
    m_seed = seed;
    std::mt19937 random(seed);

    CFakeFleetOptions options;
    options.hosts = m_hosts;
    options.failingComponents = {failingHost};
    options.engineDeployMs = kEngineRunMs;
    // Every deployment leaves the hosts it was handed: each host's runs are counted.
    options.engineRecordFolder = rootPath(QStringLiteral("/fleet/engine-record"));
    m_deployRecord = options.engineRecordFolder;
    int loginDelayMs = 0;
    int silentPolls = 0;
    quint64 silenceSeed = 0;
    if (tour) {
        options.processorDropPercent = drops;
        options.processorDropPoint = CFakeManagementProcessor::DropAtEither;
        options.processorDropSeed = (quint64(random()) << 32 | random()) | 1;
        // Dropped links make every stage slower, and a run of this kind is never one of ctest's.
        m_budget = QDeadlineTimer(kTourBudgetMs);
        std::cout << "kill points: " << m_hosts << " hosts, processors drop " << drops
                  << " % of their connections (drop seed " << options.processorDropSeed << ")" << std::endl;
        if (lateLoginMs > 0) {
            loginDelayMs = std::uniform_int_distribution<int>(qMin(kShortestLateLoginMs, lateLoginMs), lateLoginMs)(random);
            options.vcenterLoginDelayMs = loginDelayMs;
            std::cout << "kill points: every vCenter login answers " << loginDelayMs
                      << " ms late; the orderly restart comes as a reboot walk begins" << std::endl;
        }
        if (silentShare > 0) {
            silentPolls = std::uniform_int_distribution<int>(kFewestSilentPolls, kMostSilentPolls)(random);
            silenceSeed = (quint64(random()) << 32 | random()) | 1;
        }
    }
    startFleet(options);
    QList<int> silenced;
    if (silentShare > 0) {
        QList<int> goodHosts;
        for (int host = 1; host < failingHost; ++host)
            goodHosts << host;
        silenced = m_fleet->pickHosts(silentShare, silenceSeed, goodHosts);
        QStringList names;
        for (int host : qAsConst(silenced))
            names << CFakeFleet::hostName(host);
        std::cout << "kill points: the processors of " << names.join(' ').toStdString()
                  << " go silent before the kill in the activation publication and stay silent for " << silentPolls
                  << " polls of the next start" << std::endl;
    }
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(timeScale(kKillTimeScale)));

    std::vector<Point> plan;
    if (tour) {
        plan = tourPlan(random, points, lateLoginMs > 0, silentShare > 0);
        std::cout << "kill points: the deployment, the reboot walk, the activation publication and an orderly restart"
                  << std::endl;
    } else {
        // The log-line points go in the order of their stages, so that the kills of one run
        // follow the deployment through its window of stages; the plain delays fall in between,
        // never first, so that the deployment reaches the window before a kill can end it earlier.
        const Window window = chooseWindow(random);
        std::vector<Point> staged;
        std::vector<Point> delays;
        for (int i = 0; i < points; ++i) {
            const Point point = choosePoint(random, window);
            (point.milestone >= 0 ? staged : delays).push_back(point);
        }
        if (staged.empty()) {
            staged.push_back(delays.back());
            staged.back().milestone = window.first;
            delays.pop_back();
        }
        std::stable_sort(staged.begin(), staged.end(),
                         [](const Point& a, const Point& b) { return stageRank(a.milestone) < stageRank(b.milestone); });
        plan = staged;
        for (const Point& delay : delays)
            plan.insert(plan.begin() + std::uniform_int_distribution<int>(1, int(plan.size()))(random), delay);
        std::cout << "kill points: stages " << window.first << " to " << window.last << std::endl;
    }

    bool configured = false;
    int missed = 0;
    QMap<QString, int> landed; // stage -> points that reached their log line there
    int orderly = 0;
    int orderlyHung = 0;
    int stopsRefused = 0;
    int walkLogins = 0;
    bool silenceOn = false;
    // The processors silenced before the last end answer again once this start's polls passed.
    const auto endSilence = [&] {
        if (!silenceOn)
            return;
        const bool polled = waitForMorePolls(silentPolls);
        m_fleet->setProcessorsSilent(silenced, false);
        silenceOn = false;
        std::cout << "silenced processors answer again" << (polled ? "" : " (the polls did not come)") << std::endl;
    };
    for (int done = 0; done < points; ++done) {
        const QString logBefore = logText();
        setWriteFailures(plan[size_t(done)].failWrites);
        QProcess* service = startDemoService(!configured);
        if (!configured) {
            QString output;
            ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
            configured = true;
        }
        endSilence();
        Point point = plan[size_t(done)];
        // Once a log line did not come, the deployment is over or past it: the later points of
        // the run are plain delays. A run with dropping links waits for each of its stages all
        // the same: the drops slow a stage down, and a miss there says little of the next.
        if (missed > 0 && point.milestone >= 0 && !tour) {
            point.milestone = -1;
            point.delayMs = std::uniform_int_distribution<int>(0, kLongestDelayMs)(random);
        }
        const bool command = std::uniform_int_distribution<int>(0, 1)(random) == 0;
        int came = -1;
        const bool reached = reachPoint(point, logBefore, service, command ? &random : nullptr, tour, &came);
        if (!reached)
            ++missed;
        else if (!stageOf(came).isEmpty())
            ++landed[stageOf(came)];
        const QString instead = reached && came != point.milestone
                                    ? QStringLiteral(" (came at \"%1\" [%2] first)").arg(QLatin1String(kMilestones[came]), stageOf(came))
                                    : QString();
        std::cout << "kill point " << done + 1 << ": " << point.describe().toStdString()
                  << (reached ? instead.toStdString() : std::string(" (its line did not come)")) << std::endl;
        if (point.silence && !silenced.isEmpty()) {
            m_fleet->setProcessorsSilent(silenced, true);
            silenceOn = true;
        }
        const int walkCutsBefore = joinedLogText().count(QStringLiteral("(VC_REBOOT_HOST) - the stop cut the wait"));
        if (point.end == End::Kill) {
            killService(service);
        } else {
            ++orderly;
            if (!stopInOrder(service, point.end, &stopsRefused)) {
                ++orderlyHung;
                ADD_FAILURE() << "the service did not end within " << kOrderlyStopBoundMs << " ms of its orderly stop at point "
                              << done + 1 << " (seed " << seed << ")";
            }
        }
        if (point.walkLogin && joinedLogText().count(QStringLiteral("(VC_REBOOT_HOST) - the stop cut the wait")) > walkCutsBefore)
            ++walkLogins;
        noteEngineRecord();
        ASSERT_EQ(integrityOf(databaseFile()), QStringLiteral("ok")) << "after kill point " << done + 1;
    }
    std::cout << "kill points: " << points << " done, " << missed << " of them past their log line" << std::endl;
    std::cout << "kill stages: deployment " << landed.value(QStringLiteral("deployment")) << ", reboot walk "
              << landed.value(QStringLiteral("reboot walk")) << ", activation publication "
              << landed.value(QStringLiteral("activation publication")) << ", orderly restarts " << orderly << " ("
              << orderlyHung << " did not end, " << stopsRefused << " stop commands refused)" << std::endl;
    if (lateLoginMs > 0)
        std::cout << "walk sessions the orderly stop cut: " << walkLogins << std::endl;

    // The last start runs the deployment to its end; its store may refuse some node writes at
    // first too, which it must catch up on.
    const QString lastFailWrites = chooseWriteFailures(random);
    std::cout << "last start" << (lastFailWrites.isEmpty() ? std::string() : ": node writes " + lastFailWrites.toStdString() + " refused")
              << std::endl;
    setWriteFailures(lastFailWrites);
    startDemoService();
    endSilence();
    QStringList good;
    for (int host = 1; host <= m_hosts; ++host) {
        if (host != failingHost)
            good << CFakeFleet::hostName(host);
    }
    const QString failing = CFakeFleet::hostName(failingHost);
    // A host whose staging a kill cut short, or whose deployment left no report of the engine,
    // ends as the start-up's recovery left it, StageFailed or InstallFailed; one whose reboot
    // request a kill cut off before it left ends ActivateFailed once its reboot has not shown
    // within its bound; every other good host is Activated, also when the engine's run outlived
    // the service that started it.
    const QStringList ends = {QStringLiteral("Activated"), QStringLiteral("StageFailed"), QStringLiteral("InstallFailed"),
                              QStringLiteral("ActivateFailed")};
    waitForStates(good + QStringList{failing}, ends, kCycleBoundMs);
    // Read on every processor before the links heal: none took "Pending" after it took its order's
    // outcome (Activated or a failure). No retry is ever set here, so such a Pending would be a
    // take-over writing the server settings' stale order over what the service published, a
    // state that did not happen, shown for as long as the links drop.
    for (int host = 1; host <= m_hosts; ++host) {
        const QStringList since = requestStatusesSinceOutcomeOn(host);
        EXPECT_FALSE(since.contains(QStringLiteral("Pending")))
            << CFakeFleet::hostName(host).toStdString() << "'s processor took \"" << since.join(QStringLiteral(", ")).toStdString()
            << "\" from its outcome on (seed " << seed << ")";
    }
    // Where the settle is looked for: only a recovery pass that began after the links healed.
    const int healedAt = joinedLogText().size();
    if (tour) {
        // The links heal: what the drops left undone must be caught up from here on.
        int beforeAnswer = 0;
        const int dropped = m_fleet->droppedRequests(&beforeAnswer);
        for (int i = 0; i < m_fleet->processorCount(); ++i)
            m_fleet->processor(i).setDropShare(0);
        std::cout << "processor drops: " << dropped << " requests, " << beforeAnswer << " of them before the answer"
                  << std::endl;
    }
    ASSERT_TRUE(waitForMorePolls(2));
    // The settle: a recovery pass that finds nothing left to publish again, and its end. Until
    // then a publication the drops made fail may still be under way.
    const int settledPass = waitForQuietRecoveryPass(healedAt, kSettleBoundMs);
    EXPECT_GT(settledPass, 0) << "no recovery pass found nothing to publish again within " << kSettleBoundMs
                              << " ms after the links healed (seed " << seed << ")";
    std::cout << "settled at recovery pass " << settledPass << std::endl;
    noteEngineRecord();
    QMap<QString, QString> results;
    const QMap<QString, QString> final = states(&results);
    const QString log = logText();
    // Stored as watched for its reboot: given up at a bound (a request in doubt, an uptime that
    // stayed unreadable, a walk that could not ask it for too long).
    QString watchWhy;
    const QMap<QString, QString> watched = storedPairs(databaseFile(), QStringLiteral("node_ris_sync_state"),
                                                       QStringLiteral("node_id"), QStringLiteral("node_reboot_watched"), &watchWhy);
    ASSERT_TRUE(watchWhy.isEmpty()) << watchWhy.toStdString();
    const QMap<QString, int> asked = m_fleet->vcenter().rebootRequestCounts();
    QStringList activated;
    for (const QString& host : good) {
        const bool cut = log.contains(QStringLiteral("Node ID %1 marked to recover to").arg(host));
        // A host given up at a bound without a request: its walks could not ask it (a login that
        // never answered in time) until the bound ended its wait.
        const bool givenUpUnasked = asked.value(host) == 0 && storedTrue(watched.value(host));
        const bool notRebooted = givenUpUnasked
                                 || log.contains(QStringLiteral("The reboot of host %1 was asked for but has not shown").arg(host));
        // An engine run that a kill left running: its reports decide, as if the service had
        // stayed.
        const bool leftRun =
            log.contains(QStringLiteral("Node ID %1 takes the result of the update engine run of an earlier start").arg(host));
        std::cout << "host " << host.toStdString() << ": " << final.value(host).toStdString()
                  << (cut ? " (its run was cut short)" : "") << (notRebooted ? " (its reboot request was cut off)" : "")
                  << (leftRun ? " (its engine run finished after a kill)" : "") << std::endl;
        if (cut)
            EXPECT_TRUE(ends.contains(final.value(host))) << host.toStdString() << " (seed " << seed << ")";
        else if (notRebooted)
            EXPECT_EQ(final.value(host), QStringLiteral("ActivateFailed")) << host.toStdString() << " (seed " << seed << ")";
        else
            EXPECT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString() << " (seed " << seed << ")";
        if (final.value(host) == QLatin1String("Activated"))
            activated << host;
    }
    EXPECT_TRUE(final.value(failing) == QLatin1String("InstallFailed") || final.value(failing) == QLatin1String("StageFailed"))
        << final.value(failing).toStdString() << " (seed " << seed << ")";

    // Each host asked to reboot at most once for its order, whatever the kills and drops did.
    QStringList askedText;
    int askedAgain = 0;
    for (auto it = asked.cbegin(); it != asked.cend(); ++it) {
        askedText << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
        if (it.value() > kOrdersPerHost) {
            ++askedAgain;
            ADD_FAILURE() << "host " << it.key().toStdString() << " was asked to reboot " << it.value() << " times for "
                          << kOrdersPerHost << " order (seed " << seed << ")";
        }
    }
    std::cout << "reboot requests: " << askedText.join(' ').toStdString() << std::endl;
    std::cout << "hosts asked to reboot again: " << askedAgain << std::endl;

    // Each host deployed at most once for its order: the engine's runs by the hosts they named.
    QMap<QString, int> deployedRuns;
    int unread = 0;
    for (auto it = m_deployHosts.cbegin(); it != m_deployHosts.cend(); ++it) {
        unread += it.value().isEmpty() ? 1 : 0;
        for (const QString& host : it.value())
            ++deployedRuns[host];
    }
    QStringList deployedText;
    int deployedAgain = 0;
    for (auto it = deployedRuns.cbegin(); it != deployedRuns.cend(); ++it) {
        deployedText << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
        if (it.value() > kOrdersPerHost) {
            ++deployedAgain;
            ADD_FAILURE() << "host " << it.key().toStdString() << " was deployed by " << it.value() << " engine runs for "
                          << kOrdersPerHost << " order (seed " << seed << ")";
        }
    }
    const int deployRunsSeen = deployRuns();
    std::cout << "deployment runs by host: " << deployedText.join(' ').toStdString() << " (" << m_deployHosts.size()
              << " runs recorded, " << unread << " without their input, " << deployRunsSeen << " in the engine's log)"
              << std::endl;
    std::cout << "hosts deployed again: " << deployedAgain << std::endl;

    // No host judged ActivateFailed on a reboot nobody asked vCenter for: a walk that could not
    // ask a host (its login cut by a stop, or answered past its bound) leaves the host waiting,
    // and only the bound of its wait may give it up (watched for its reboot from then on).
    QString statesWhy;
    const QMap<QString, int> storedFinal = storedNodeStates(databaseFile(), &statesWhy);
    ASSERT_TRUE(statesWhy.isEmpty()) << statesWhy.toStdString();
    int failedUnasked = 0;
    for (const QString& host : good) {
        if (storedFinal.value(host) != CNodeData::NODE_ACTIVATE_FAILED || asked.value(host) > 0
            || storedTrue(watched.value(host)))
            continue;
        ++failedUnasked;
        ADD_FAILURE() << host.toStdString() << " is stored ActivateFailed, though no RebootHost for it reached vCenter and "
                      << "it was not given up at a bound (seed " << seed << ")";
    }
    std::cout << "hosts ActivateFailed unasked: " << failedUnasked << std::endl;

    // One reboot per activated host, none of any other (both sorted as text: from ten hosts on,
    // host order is not the names' order).
    QStringList rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    QStringList activatedSorted = activated;
    activatedSorted.sort();
    EXPECT_EQ(rebooted, activatedSorted) << "(seed " << seed << ")";

    // The node table agrees with what happened to the hosts: a stored Activated for exactly the
    // rebooted ones, and no host stored as in the middle of a step (a refused write is caught up).
    QString nodesWhy;
    const QMap<QString, int> stored = storedNodeStates(databaseFile(), &nodesWhy);
    ASSERT_TRUE(nodesWhy.isEmpty()) << nodesWhy.toStdString();
    for (const QString& host : good + QStringList{failing}) {
        ASSERT_TRUE(stored.contains(host)) << host.toStdString() << " has no row (seed " << seed << ")";
        const int state = stored.value(host);
        EXPECT_EQ(state == CNodeData::NODE_ACTIVATED, rebooted.contains(host))
            << host.toStdString() << " is stored in state " << state << " (seed " << seed << ")";
        EXPECT_EQ(state == CNodeData::NODE_ACTIVATED, final.value(host) == QLatin1String("Activated"))
            << host.toStdString() << " is stored in state " << state << " and shown " << final.value(host).toStdString()
            << " (seed " << seed << ")";
        EXPECT_FALSE(state == CNodeData::NODE_STAGING || state == CNodeData::NODE_DEPLOYING || state == CNodeData::NODE_ACTIVATING)
            << host.toStdString() << " is stored in state " << state << " (seed " << seed << ")";
    }
    // Every host's last state was written on its processor (a failed publication is repeated by
    // the polls until it is, and none is repeated for ever), and the status report gives each
    // host the result it has: "Success" for exactly the activated ones.
    const QMap<QString, QString> syncStates =
        storedPairs(databaseFile(), QStringLiteral("node_ris_sync_state"), QStringLiteral("node_id"),
                    QStringLiteral("node_ris_sync_state"), &nodesWhy);
    ASSERT_TRUE(nodesWhy.isEmpty()) << nodesWhy.toStdString();
    for (const QString& host : good + QStringList{failing}) {
        EXPECT_EQ(syncStates.value(host), QString::number(CNodeData::RIS_IN_SYNC))
            << host.toStdString() << " is stored with sync state " << syncStates.value(host).toStdString() << " (seed "
            << seed << ")";
        EXPECT_EQ(results.value(host) == QLatin1String("Success"), final.value(host) == QLatin1String("Activated"))
            << host.toStdString() << " is shown " << final.value(host).toStdString() << " with the result \""
            << results.value(host).toStdString() << "\" (seed " << seed << ")";
    }
    // Activated only for a host that booted after the end of the deployment whose results its
    // node holds: never on an uptime an earlier run or a stale reading left.
    const QMap<QString, QString> deployEnds =
        storedPairs(databaseFile(), QStringLiteral("node_ris_sync_state"), QStringLiteral("node_id"),
                    QStringLiteral("node_deploy_end"), &nodesWhy);
    ASSERT_TRUE(nodesWhy.isEmpty()) << nodesWhy.toStdString();
    QHash<QString, QDateTime> bootTimes;
    for (const CFakeVcenterHost& host : m_fleet->vcenter().hosts())
        bootTimes.insert(host.name, host.bootTime);
    for (const QString& host : qAsConst(activated)) {
        const qint64 end = deployEnds.value(host).toLongLong();
        const QDateTime booted = bootTimes.value(host);
        EXPECT_GT(end, 0) << host.toStdString() << " has no deployment end (seed " << seed << ")";
        EXPECT_TRUE(booted.isValid() && booted.toMSecsSinceEpoch() > end)
            << host.toStdString() << " is Activated but booted at " << booted.toString(Qt::ISODateWithMs).toStdString()
            << ", its deployment ended at " << end << " (seed " << seed << ")";
    }

    // With dropping links: once they heal, each Activated host's processor comes to show it (a
    // publication that was dropped is repeated), and none stays behind with an earlier state.
    if (tour) {
        const QDeadlineTimer deadline = boundWithinBudget(kProcessorCatchUpMs);
        QList<int> behind;
        while (true) {
            behind.clear();
            for (int host = 1; host <= m_hosts; ++host) {
                if (activated.contains(CFakeFleet::hostName(host)) && requestStatusOn(host) != QLatin1String("Activated"))
                    behind << host;
            }
            if (behind.isEmpty() || deadline.hasExpired())
                break;
            QThread::msleep(200);
        }
        for (int host : qAsConst(behind))
            ADD_FAILURE() << CFakeFleet::hostName(host).toStdString() << " is stored Activated but its processor shows \""
                          << requestStatusOn(host).toStdString() << "\" (seed " << seed << ")";
    }

    // Every Activated host's processor comes to hold the run's results: its components, every
    // one "Success" (results whose publication failed, or a kill cut, are published again).
    {
        const QDeadlineTimer deadline = boundWithinBudget(kProcessorCatchUpMs);
        QList<int> without;
        while (true) {
            without.clear();
            for (int host = 1; host <= m_hosts; ++host) {
                if (activated.contains(CFakeFleet::hostName(host)) && !holdsActivatedResults(host))
                    without << host;
            }
            if (without.isEmpty() || deadline.hasExpired())
                break;
            QThread::msleep(200);
        }
        for (int host : qAsConst(without))
            ADD_FAILURE() << CFakeFleet::hostName(host).toStdString()
                          << " is stored Activated but its processor holds no results of the run: "
                          << QJsonDocument(inventoryOn(host)).toJson(QJsonDocument::Compact).toStdString() << " (seed "
                          << seed << ")";
        std::cout << "Activated hosts without the run's results on their processor: " << without.size() << " of "
                  << activated.size() << std::endl;
    }

    // No deployment of a batch after one of it had ended.
    QSet<QString> ended;
    QStringList runs;
    for (const CFakeFleet::EngineRun& run : m_fleet->engineRunLog()) {
        runs << QStringLiteral("%1%2").arg(run.word, run.ended ? QStringLiteral("(%1)").arg(run.exitCode) : QStringLiteral("(cut)"));
        if (run.word != QLatin1String("deploy"))
            continue;
        EXPECT_FALSE(ended.contains(run.program)) << "a deployment of " << run.program.toStdString()
                                                  << " after one that ended (seed " << seed << ")";
        if (run.ended)
            ended.insert(run.program);
    }
    std::cout << "recovery waits for an engine run left behind: "
              << log.count(QStringLiteral("The update engine run of an earlier start is still running; recovery waits for it"))
              << std::endl;
    std::cout << "engine runs: " << runs.join(' ').toStdString() << std::endl;

    // Every front end has finished: answered, or told that its row stays queued (the service
    // was killed before it answered), or refused before it wrote a row (no service ran). A
    // queued row is answered by a later start; no row is left pending or lost.
    QList<qlonglong> queued;
    int answered = 0;
    const QRegularExpression queuedRow(QStringLiteral("stays queued as row (\\d+)"));
    for (const std::unique_ptr<QProcess>& process : m_commands) {
        EXPECT_TRUE(process->waitForFinished(kAnswerBoundMs));
        const QString output = QString::fromUtf8(process->readAllStandardOutput() + process->readAllStandardError());
        const QRegularExpressionMatch match = queuedRow.match(output);
        if (match.hasMatch())
            queued << match.captured(1).toLongLong();
        else if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0)
            ++answered;
        else
            std::cout << "front end: " << output.simplified().left(160).toStdString() << std::endl;
        EXPECT_FALSE(output.contains(QStringLiteral("could not be read back"))) << output.toStdString();
    }
    std::cout << "front ends: " << m_commands.size() << ", " << answered << " answered, " << queued.size() << " queued"
              << std::endl;
    ASSERT_TRUE(waitForMorePolls(1));
    QString why;
    const QMap<qlonglong, QString> rows = commandRows(databaseFile(), &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    for (qlonglong id : queued)
        EXPECT_TRUE(rows.contains(id)) << "row " << id << " is gone (seed " << seed << ")";
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        EXPECT_EQ(it.value(), QLatin1String(CCommandData::STATUS_COMPLETED)) << "row " << it.key() << " (seed " << seed << ")";
    EXPECT_EQ(integrityOf(databaseFile()), QStringLiteral("ok"));
}

// The service killed while the engine deploys. The engine runs in a process group of its own
// and goes on; the next start finds its run on record and takes its results from the reports it
// wrote, without deploying the batch again. Each case kills the service once the engine has its
// key, then lets the engine end (or cuts it off) before or after the next start.
class EngineRunLeftBehindTest : public KillPointsTest
{
protected:
    static constexpr int kHostCount = 2;

    QString engineFolder() const
    {
        return rootPath(QStringLiteral("/var/tmp/kytesxi/stagingdirectory/%1").arg(QLatin1String(CFakeFleet::kBaselineId)));
    }
    QString runRecord() const { return rootPath(QStringLiteral("/var/tmp/kytesxi/enginerun.json")); }
    QStringList leftFiles() const
    {
        return {engineFolder() + QStringLiteral("/inputfile.txt"), engineFolder() + QStringLiteral("/jyrlaunch_new")};
    }

    // A fleet whose engine deploys for deployMs after it has its key; the service is killed once
    // the engine has it, and the run is checked to be left going, on record, with its input
    // file and wrapper beside it.
    void killWhileTheEngineDeploys(int deployMs, const QList<int>& failingHosts = {})
    {
        CFakeFleetOptions options;
        options.hosts = kHostCount;
        options.engineDeployMs = deployMs;
        options.failingComponents = failingHosts;
        options.engineRecordFolder = rootPath(QStringLiteral("/fleet/engine-record"));
        m_engineRecord = options.engineRecordFolder;
        startFleet(options);
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        const QString key = m_engineRecord + QStringLiteral("/key");
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (!QFile::exists(key) && !deadline.hasExpired())
            QThread::msleep(20);
        ASSERT_TRUE(QFile::exists(key));
        killService(service);
        const QList<CFakeFleet::EngineRun> runs = m_fleet->engineRunLog();
        ASSERT_FALSE(runs.isEmpty());
        ASSERT_EQ(runs.last().word, QStringLiteral("deploy"));
        ASSERT_FALSE(runs.last().ended) << "the engine run outlives the service";
        EXPECT_TRUE(QFile::exists(runRecord()));
        for (const QString& path : leftFiles())
            EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }

    // The engine's process (its group's first) as it recorded itself.
    qint64 enginePid() const
    {
        QFile file(m_engineRecord + QStringLiteral("/pid"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : -1;
    }

    bool waitForEngineEnd()
    {
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (!deadline.hasExpired()) {
            const QList<CFakeFleet::EngineRun> runs = m_fleet->engineRunLog();
            if (!runs.isEmpty() && runs.last().ended)
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // After the next start has settled: the batch was deployed once, the run's record and the
    // files it left are gone, the database is sound.
    void expectSettledOnce()
    {
        int deploys = 0;
        for (const CFakeFleet::EngineRun& run : m_fleet->engineRunLog())
            deploys += run.word == QLatin1String("deploy") ? 1 : 0;
        EXPECT_EQ(deploys, 1);
        EXPECT_FALSE(QFile::exists(runRecord()));
        for (const QString& path : leftFiles())
            EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_EQ(integrityOf(databaseFile()), QStringLiteral("ok"));
    }

    QString m_engineRecord;
};

// The engine still deploys when the service starts again: the start-up recovery waits for the
// run, then its success reports decide: both hosts Activated, each rebooted exactly once.
TEST_F(EngineRunLeftBehindTest, AnEngineRunLeftBehindIsWaitedForAndNotRepeated)
{
    killWhileTheEngineDeploys(8000);
    if (HasFatalFailure())
        return;
    startDemoService();
    const QStringList hosts = hostNames(kHostCount);
    EXPECT_TRUE(waitForLog(QStringLiteral("The update engine run of an earlier start is still running; recovery waits for it"),
                           1, kCycleBoundMs));
    const QMap<QString, QString> final = waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : hosts)
        EXPECT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    ASSERT_TRUE(waitForMorePolls(2));
    QStringList rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts);
    expectSettledOnce();
    for (int host = 1; host <= kHostCount; ++host)
        expectPublished(host, QStringLiteral("Activated"));
}

// The engine ended while no service ran: its reports decide at the next start, the good host's
// success and the other host's failed component alike; only the good host is rebooted.
TEST_F(EngineRunLeftBehindTest, AnEngineRunThatEndedWhileTheServiceWasDownIsJudgedByItsReports)
{
    killWhileTheEngineDeploys(1500, {2});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitForEngineEnd());
    startDemoService();
    const QString good = CFakeFleet::hostName(1);
    const QString failing = CFakeFleet::hostName(2);
    const QMap<QString, QString> final =
        waitForStates({good, failing}, {QStringLiteral("Activated"), QStringLiteral("InstallFailed")}, kCycleBoundMs);
    EXPECT_EQ(final.value(good), QStringLiteral("Activated"));
    EXPECT_EQ(final.value(failing), QStringLiteral("InstallFailed"));
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts(), QStringList{good});
    // The failure is the engine's, not an interrupted run's, and every peer tells it so.
    EXPECT_FALSE(logText().contains(QStringLiteral("Node ID %1 marked to recover to").arg(failing)));
    EXPECT_FALSE(logText().contains(QStringLiteral("recovery waits for it")));
    expectFailureShownEverywhere(2, QStringLiteral("InstallFailed"), RC_DYVJYR_DEPLOYMENT_FAILED);
    expectSettledOnce();
}

// The engine was cut off before it wrote a report: its hosts were interrupted and fail, as
// ever, with no reboot and no second deployment; the node table, the status report, the
// processors and the appliance all tell the deployment was ended by the restart.
TEST_F(EngineRunLeftBehindTest, AnEngineRunCutOffWithoutReportsLeavesItsHostsInstallFailed)
{
    killWhileTheEngineDeploys(60000);
    if (HasFatalFailure())
        return;
    const qint64 engine = enginePid();
    ASSERT_GT(engine, 1);
    ASSERT_EQ(::kill(-pid_t(engine), SIGKILL), 0);
    const QDeadlineTimer gone(kExitBoundMs);
    while (QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(engine)) && !gone.hasExpired()) {
        // Reaped by whoever adopted it; a zombie left unreaped has no command line.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(engine));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().isEmpty())
            break;
        QThread::msleep(20);
    }
    startDemoService();
    const QStringList hosts = hostNames(kHostCount);
    const QMap<QString, QString> final = waitForStates(hosts, {QStringLiteral("InstallFailed")}, kCycleBoundMs);
    for (const QString& host : hosts) {
        EXPECT_EQ(final.value(host), QStringLiteral("InstallFailed")) << host.toStdString();
        EXPECT_TRUE(logText().contains(QStringLiteral("Node ID %1 marked to recover to deployFailed state").arg(host)));
    }
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    // Cut off by the restart, and told so on every peer.
    for (int host = 1; host <= kHostCount; ++host)
        expectFailureShownEverywhere(host, QStringLiteral("InstallFailed"), RC_RECOVERY_DEPLOY_FAILED);
    expectSettledOnce();
}

// The service killed right after the record of a state write was committed, while the write
// itself is on its way (the processor holds it unanswered, untaken): the row holds the write open,
// so the next start owes the page its check. It reads the page before it writes anything there,
// finds the write never landed and publishes the state again; nothing is deployed or rebooted
// twice.
TEST_F(KillPointsTest, AKillRightAfterAStateWritesRecordIsStoredLeavesItsCheckOwed)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString page = settingsPage(*processor);
    const auto writesActivated = [](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject()
                   .value(QStringLiteral("State")).toString()
               == QLatin1String("Activated");
    };
    CFakeHttpResponse hang;
    hang.hang = true;
    processor->scriptWhenBody("PATCH", page, writesActivated, {hang});
    QProcess* service = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const auto writeSent = [&] {
        for (const CFakeHttpRequest& request : processor->requests()) {
            if (request.method == "PATCH" && request.path == page && writesActivated(request.body))
                return true;
        }
        return false;
    };
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (!writeSent() && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_TRUE(writeSent()) << processor->requestLines().join(' ').toStdString();
    killService(service);

    const CNodeData killed = storedNode(1);
    const CStateWriteRecord record = CStateWriteRecord::fromText(killed.m_stateWriteRecord);
    EXPECT_TRUE(record.open) << killed.m_stateWriteRecord.toStdString();
    EXPECT_EQ(record.state, QStringLiteral("Activated"));
    EXPECT_EQ(killed.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    ASSERT_TRUE(processor->takenWrites(page).isEmpty() || !writesActivated(processor->takenWrites(page).last()));

    processor->clearScripts();
    const int requestsBefore = processor->requests().size();
    startDemoService();
    const QStringList hosts = {CFakeFleet::hostName(1), CFakeFleet::hostName(2)};
    const QMap<QString, QString> final = waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : hosts)
        EXPECT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    expectEveryPeerShows(1, QStringLiteral("Activated"));
    // The check comes first: the page is read before anything is written there again.
    QStringList sinceStart;
    const QList<CFakeHttpRequest> requests = processor->requests();
    for (int i = requestsBefore; i < requests.size(); ++i) {
        if (requests.at(i).path == page)
            sinceStart.append(QString::fromLatin1(requests.at(i).method));
    }
    ASSERT_FALSE(sinceStart.isEmpty());
    EXPECT_EQ(sinceStart.first(), QStringLiteral("GET")) << sinceStart.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(sinceStart.contains(QStringLiteral("PATCH")));
    EXPECT_EQ(deployRuns(), 1);
    EXPECT_EQ(rebooted(), hosts) << "each host rebooted once";
    EXPECT_EQ(integrityOf(databaseFile()), QStringLiteral("ok"));
}

// The service killed in the middle of the engine's download: the next start finds the engine
// folder as the kill left it, clears it and downloads the engine again within the stage, which
// then goes through; the cut-short folder is never taken for an engine that failed its check.
TEST_F(KillPointsTest, AnEngineDownloadCutShortByAKillIsDownloadedAgain)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    const QString slow = QStringLiteral("x64/jyr_bin_x64");
    m_fleet->baselineServer().setFault(slow, CFakeBaselineServer::Trickle);
    QProcess* service = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();

    // The engine's binary is arriving, a little at a time.
    const QString folder = rootPath(QStringLiteral("/var/tmp/kytesxi/stagingdirectory/")) + QLatin1String(CFakeFleet::kBaselineId);
    const QString partial = folder + QStringLiteral("/jyr_bin_x64.part");
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (QFileInfo(partial).size() == 0 && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_GT(QFileInfo(partial).size(), 0);
    killService(service);
    ASSERT_TRUE(QFileInfo(folder).isDir());
    ASSERT_FALSE(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(CDYVJYRAdapter_Esxi::kEngineCompleteMark)));

    m_fleet->baselineServer().setFault(slow, CFakeBaselineServer::NoFault);
    const QString failedStage = QStringLiteral("Signaling JYR download failed to fail the staging");
    const int failedBefore = logText().count(failedStage);
    startDemoService();
    const QStringList hosts = {CFakeFleet::hostName(1), CFakeFleet::hostName(2)};
    const QMap<QString, QString> final = waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : hosts)
        EXPECT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    const QString log = logText();
    // The log cuts the record into lines wherever the engine folder's path puts the cut.
    EXPECT_EQ(QString(log).remove(QRegularExpression(QStringLiteral("\\s"))).count(QStringLiteral("isincomplete(")), 1);
    EXPECT_EQ(log.count(failedStage), failedBefore);
    EXPECT_FALSE(log.contains(QStringLiteral("failed its check")));
    EXPECT_GE(m_fleet->baselineServer().requestCount(slow), 2);
    EXPECT_EQ(deployRuns(), 1);
    EXPECT_EQ(integrityOf(databaseFile()), QStringLiteral("ok"));
}
