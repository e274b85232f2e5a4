// The appliance interface's two reads: which candidate address of a processor answers, and the
// force flag, schedule and install state the appliance wrote into the processor.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>

#include <memory>

#include "vmware/publisher/rismanagertestutil.h"
#include "eventwait.h"
#include "servicestop.h"
#include "vykprobebatch.h"

class RisManagerReachabilityTest : public RisManagerTest
{
protected:
    // The probe lanes of this process whose threads still run, found by their threads' names.
    static int runningProbeLanes()
    {
        int lanes = 0;
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& task : tasks) {
            QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("VykProbeLane"))
                ++lanes;
        }
        return lanes;
    }
};

// Candidates are probed in order until one answers; a dead one costs one refused connection.
TEST_F(RisManagerReachabilityTest, FirstAnsweringCandidateBecomesTheAddress)
{
    CFakeManagementProcessor& second = addProcessor(3);
    struct Case {
        const char* name;
        QStringList candidates;
        int result;
        QString chosen;
        int probesOnFirst;
        int probesOnSecond;
    };
    const Case cases[] = {
        {"dead then live", {address(4), address(2)}, RC_OK, address(2), 1, 0},
        {"both live", {address(2), address(3)}, RC_OK, address(2), 1, 0},
        {"no IP address, then live", {QStringLiteral("evil.example/x?"), QStringLiteral("a@b"), address(3)}, RC_OK,
         address(3), 0, 1},
        {"none answers", {address(4), address(6)}, RC_FAILURE, QString(), 0, 0},
        {"no candidate", {}, RC_FAILURE, QString(), 0, 0},
    };
    for (const Case& c : cases) {
        m_processor.clearRequests();
        second.clearRequests();
        NodeDataPtr probed = node(QStringLiteral("10.1.1.1"), QStringLiteral("esx"));
        probed->m_vykIpCandidates = c.candidates;
        QElapsedTimer took;
        took.start();
        EXPECT_EQ(m_publisher->checkVykConnectivity(probed), c.result) << c.name;
        const qint64 elapsedMs = took.elapsed();
        EXPECT_EQ(probed->m_vykIp, c.chosen) << c.name;
        EXPECT_EQ(m_processor.requests().size(), c.probesOnFirst) << c.name;
        EXPECT_EQ(second.requests().size(), c.probesOnSecond) << c.name;
        // A dead candidate is refused at once and never asked again: well within one probe's
        // connect limit, let alone the retry sequence.
        EXPECT_LT(elapsedMs, qint64(CRisManager::kProbeConnectLimitSeconds) * 1000) << c.name;
        for (const CFakeHttpRequest& request : m_processor.requests() + second.requests()) {
            EXPECT_EQ(request.path, QStringLiteral("/")) << c.name;
            EXPECT_FALSE(request.hasHeader("X-Auth-Token")) << c.name;
        }
    }
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("before retrying")));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Vyk candidate address \"evil.example/x?\" is no IP address")));
}

// What the appliance wrote is copied into the node (state 26); an unreadable document gives 27;
// a document without force flag leaves the state alone.
TEST_F(RisManagerReachabilityTest, ForceFlagScheduleAndInstallStateAreReadIntoTheNode)
{
    const Paths paths = prepare(m_processor, true, QByteArray(),
                                R"({"ForceInstall":true,"InstallType":"FirmwareOnly",
                                    "InstallSchedule":{"DateTime":"2030-01-02T03:04:05Z","ScheduleType":"Once",
                                                       "Recurrence":3,"ScheduledDelayedDateTime":"2030-01-02T04:04:05Z"},
                                    "InstallState":{"State":"Scheduled"}})");
    CFakeManagementProcessor& partial = addProcessor(3);
    prepare(partial, true, QByteArray(), R"({"ForceInstall":false,"InstallSchedule":{"DateTime":"2031-01-01T00:00:00Z"}})");
    CFakeManagementProcessor& silent = addProcessor(5);
    prepare(silent, true, QByteArray(), R"({"InstallState":{"State":"Pending"}})");

    NodeDataPtr full = node(address(2), QStringLiteral("full"));
    NodeDataPtr withoutRecurrence = node(address(3), QStringLiteral("partial"));
    NodeDataPtr refused = node(address(2), QStringLiteral("refused"), QStringLiteral("wrong-token"));
    NodeDataPtr dead = node(address(4), QStringLiteral("dead"));
    NodeDataPtr noFlag = node(address(5), QStringLiteral("no-flag"));
    NodeDataList nodes = {full, withoutRecurrence, refused, dead, noFlag};

    m_publisher->getForceFlagInfo(nodes);

    EXPECT_EQ(full->m_state, CNodeData::NODE_FORCE_FLAG_READ);
    EXPECT_TRUE(full->m_forceFlag);
    EXPECT_EQ(full->m_scheduleDateTime, QStringLiteral("2030-01-02T03:04:05Z"));
    EXPECT_EQ(full->m_scheduledType, QStringLiteral("Once"));
    EXPECT_EQ(full->m_scheduledRecurrence, 3);
    EXPECT_EQ(full->m_scheduleDelayedDateTime, QStringLiteral("2030-01-02T04:04:05Z"));
    EXPECT_EQ(full->m_vykInstallState, QStringLiteral("Scheduled"));

    EXPECT_EQ(withoutRecurrence->m_state, CNodeData::NODE_FORCE_FLAG_READ);
    EXPECT_FALSE(withoutRecurrence->m_forceFlag);
    EXPECT_EQ(withoutRecurrence->m_scheduleDateTime, QStringLiteral("2031-01-01T00:00:00Z"));
    EXPECT_EQ(withoutRecurrence->m_scheduledType, QStringLiteral(""));
    EXPECT_EQ(withoutRecurrence->m_scheduledRecurrence, 0);

    EXPECT_EQ(refused->m_state, CNodeData::NODE_FORCE_FLAG_UNREADABLE);
    EXPECT_EQ(dead->m_state, CNodeData::NODE_FORCE_FLAG_UNREADABLE);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Unable to find the value of the force flag for ip %1").arg(address(4))));

    EXPECT_EQ(noFlag->m_state, CNodeData::NODE_PENDING);
    EXPECT_EQ(noFlag->m_vykInstallState, QStringLiteral("Pending"));
    Q_UNUSED(paths)
}

// A poll's probes side by side: more probes than lanes, live, refused and silent processors and
// candidate lists mixing them. Each probe's outcome is the one the publisher's own check gives
// for the same candidates (first answering candidate in order), read in any order.
TEST_F(RisManagerReachabilityTest, ProbesSideBySideGiveWhatTheSingleCheckGives)
{
    addProcessor(3);
    // A processor that takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(address(7)), m_processor.port()));
    struct Case {
        const char* name;
        QStringList candidates;
        int result;
        QString chosen;
    };
    const Case cases[] = {
        {"live", {address(2)}, RC_OK, address(2)},
        {"refused then live", {address(4), address(3)}, RC_OK, address(3)},
        {"refused", {address(4)}, RC_FAILURE, QString()},
        {"silent", {address(7)}, RC_FAILURE, QString()},
        {"silent then live", {address(7), address(2)}, RC_OK, address(2)},
        {"live then silent", {address(3), address(7)}, RC_OK, address(3)},
        {"no candidate", {}, RC_FAILURE, QString()},
        {"no IP address", {QStringLiteral("a@b")}, RC_FAILURE, QString()},
    };
    const int caseCount = int(sizeof(cases) / sizeof(cases[0]));
    // More probes than run at once, so lanes take several each.
    const int probeCount = CVykProbeBatch::kMaxParallelProbes * 2 + 3;
    QList<QStringList> lists;
    for (int i = 0; i < probeCount; ++i)
        lists.append(cases[i % caseCount].candidates);
    CVykProbeBatch probes(lists);
    ASSERT_EQ(probes.size(), probeCount);
    for (int i = probeCount - 1; i >= 0; --i) {
        const Case& c = cases[i % caseCount];
        QString answered = QStringLiteral("stale");
        EXPECT_EQ(probes.result(i, answered), c.result) << c.name << " #" << i;
        EXPECT_EQ(answered, c.chosen) << c.name << " #" << i;
        EXPECT_EQ(probes.candidates(i), c.candidates) << c.name;
    }
    QString answered;
    EXPECT_EQ(probes.result(probeCount, answered), RC_FAILURE) << "no such probe";
    EXPECT_TRUE(answered.isEmpty());

    for (const Case& c : cases) {
        NodeDataPtr probed = node(QStringLiteral("10.1.1.1"), QStringLiteral("esx"));
        probed->m_vykIpCandidates = c.candidates;
        EXPECT_EQ(m_publisher->checkVykConnectivity(probed), c.result) << c.name;
        EXPECT_EQ(probed->m_vykIp, c.chosen) << c.name;
    }
    // A processor's probe carries no token, whichever way it went.
    for (const CFakeHttpRequest& request : m_processor.requests()) {
        EXPECT_EQ(request.path, QStringLiteral("/"));
        EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
    }
}

// What the owed-address search learns of an address, by the stored address's probe and by the
// session check of the others alike: only a wait that ran its whole bound (a processor that takes
// the request and never answers, or never ends the handshake) is silence, which holds an owed
// publication back for polls; a connection refused or closed at once costs no wait and is no
// silence, nor is any answer (another server's processor refusing the session included).
TEST_F(RisManagerReachabilityTest, OnlyAWaitThatRanItsBoundIsSilence)
{
    CFakeManagementProcessor& closing = addProcessor(3);
    closing.setDown(true);
    CFakeManagementProcessor& hanging = addProcessor(5);
    hanging.setHanging(true);
    CFakeManagementProcessor& another = addProcessor(6);
    another.setSessionToken("another-servers-session");
    QTcpServer handshakeless;
    ASSERT_TRUE(handshakeless.listen(QHostAddress(address(7)), m_processor.port()));
    struct Case {
        const char* name;
        QString address;
        int probed;  // the probe's outcome
        int checked; // the session check's outcome
        bool silent;
        bool refused; // the session check names it refusing
    };
    const Case cases[] = {
        {"answers", address(2), RC_OK, RC_OK, false, false},
        {"refuses the connection", address(4), RC_FAILURE, RC_FAILURE, false, false},
        {"closes the connection at once", address(3), RC_FAILURE, RC_FAILURE, false, false},
        {"another server's processor", address(6), RC_OK, RC_HTTP_UNAUTHORIZED, false, true},
        {"takes the request and never answers", address(5), RC_FAILURE, RC_FAILURE, true, false},
        {"never ends the handshake", address(7), RC_FAILURE, RC_FAILURE, true, false},
    };
    QList<QStringList> lists;
    QStringList sessions;
    for (const Case& c : cases) {
        lists.append(QStringList{c.address});
        sessions.append(QString::fromLatin1(CFakeManagementProcessor::kDefaultToken));
    }
    // Side by side, as the search runs them: the waits overlap.
    CVykProbeBatch probes(lists);
    CVykProbeBatch checks(lists, sessions);
    for (int i = 0; i < lists.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QStringList named = QStringList{c.address};
        QString answered;
        EXPECT_EQ(probes.result(i, answered), c.probed);
        EXPECT_EQ(probes.silent(i), c.silent ? named : QStringList());
        EXPECT_EQ(checks.result(i, answered), c.checked);
        EXPECT_EQ(checks.silent(i), c.silent ? named : QStringList());
        EXPECT_EQ(checks.refused(i), c.refused ? named : QStringList());
    }
    EXPECT_GE(closing.requests().size(), 2) << "the closing processor took the probe and the check";
}

// A batch left with probes unread and unstarted ends at once with its lanes and workers.
TEST_F(RisManagerReachabilityTest, ABatchEndsWithItsProbesUnread)
{
    QList<QStringList> lists;
    for (int i = 0; i < 100; ++i)
        lists.append(QStringList{address(2)});
    {
        CVykProbeBatch probes(lists);
        QString answered;
        // Sixteen handshakes at once with one fake can outlast a probe's connection limit on a
        // machine loaded far beyond its cores; the probe then fails as it would in the field.
        // What is tested here is the batch's end.
        const int first = probes.result(0, answered);
        if (first == RC_OK)
            EXPECT_EQ(answered, address(2));
        else
            EXPECT_TRUE(answered.isEmpty()) << "a failed probe names no address";
    }
    // The probes that had not started when it ended never start.
    const int probed = m_processor.requests().size();
    EXPECT_GE(probed, 1);
    EXPECT_LE(probed, 100);
    CEventWait::serveFor(50);
    EXPECT_EQ(m_processor.requests().size(), probed);
}

// A batch that ends while a probe is still under way (its processor takes its time to answer)
// ends only after that probe's lane, however short the least wait of its stop: no lane goes on
// with its requests and their records beneath a caller that has moved on.
TEST_F(RisManagerReachabilityTest, ABatchEndingUnderARunningProbeEndsAfterItsLane)
{
    struct LeastWaitRestored {
        ~LeastWaitRestored() { CVykProbeBatch::setLaneStopBoundForTest(0); }
    } restored;
    CVykProbeBatch::setLaneStopBoundForTest(1);
    // The processor answers its probe well within the probe's own limit, yet far past the
    // batch's least wait.
    CFakeHttpResponse late = CFakeHttpResponse::json(200, QByteArrayLiteral("{}"));
    late.delayMs = 1500;
    m_processor.script("GET", QStringLiteral("/"), {late});
    const int lanesBefore = runningProbeLanes();

    auto probes = std::make_unique<CVykProbeBatch>(QList<QStringList>{{address(2)}});
    // The batch ends once its probe has reached the processor.
    ASSERT_TRUE(m_processor.server().waitForRequests(1, 30000));
    probes.reset();

    // A thread whose wait has returned may linger in the kernel's list for a moment (longer on a
    // loaded machine); a lane still probing would stay there for the rest of the processor's 1.5 s.
    EXPECT_TRUE(CEventWait::until(1000, [&] { return runningProbeLanes() == lanesBefore; }))
        << runningProbeLanes() << " lanes run on";
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("A Vyk probe lane did not end")));
}

// The owed-address search's checks and a poll's probes wait on lanes of their own: once the
// service's stop has begun, every lane's request is cut where it waits, no further probe
// starts, the reader's waits end at once and the batch ends with its lanes, however long the
// processor would keep them. What the stop cut is told as the stop's, not as an address that
// gave no outcome.
TEST_F(RisManagerReachabilityTest, TheStopEndsABatchsWaitsAndItsLanes)
{
    CFakeHttpResponse hang;
    hang.hang = true;
    const int probeCount = CVykProbeBatch::kMaxParallelProbes + 4;
    QList<CFakeHttpResponse> hangs;
    QList<QStringList> lists;
    for (int i = 0; i < probeCount; ++i) {
        hangs.append(hang);
        lists.append(QStringList{address(2)});
    }
    m_processor.script("GET", QStringLiteral("/"), hangs);
    const int lanesBefore = runningProbeLanes();
    {
        CVykProbeBatch probes(lists);
        // Every lane waits on the processor.
        ASSERT_TRUE(m_processor.server().waitForRequests(CVykProbeBatch::kMaxParallelProbes, 30000));
        CServiceStop::begin();
        for (int i = 0; i < probeCount; ++i) {
            QString answered;
            EXPECT_NE(probes.result(i, answered), 0) << i;
            EXPECT_TRUE(answered.isEmpty()) << i;
        }
    }
    // No probe started after the stop, and the lanes have ended with the batch.
    EXPECT_EQ(m_processor.requests().size(), CVykProbeBatch::kMaxParallelProbes);
    EXPECT_TRUE(CEventWait::until(1000, [&] { return runningProbeLanes() == lanesBefore; }))
        << runningProbeLanes() << " lanes run on";
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("gave no outcome")));
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("A Vyk probe lane did not end")));
    CServiceStop::resetForTest();
}
