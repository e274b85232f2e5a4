// The service stopped while an update engine run of a staging goes on: the run held by the fake
// engine for as long as the test needs it (a staging check that would take an hour takes no
// longer to stop for). The service's own pace (time scale 1), where its stop bound is the point.
//
// Each row holds one kind of run. While it is held the service answers `kytesxi status` and
// refuses `kytesxi stop` (the hosts stage), both at once; SIGTERM then ends it within its quit
// wait and a second with a clean log, and leaves the run going in its own process group. Nothing
// is deployed or shown Installing. The next start waits for the left run, and shows the hosts
// whose staging the stop cut StageFailed with the restart's message on every peer.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>
#include <iostream>
#include <string>

#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "nodedata.h"
#include "retcode.h"
#include "scopedenv.h"

namespace {

const int kHosts = 2;

// One engine run a stop may come during, with how the hosts it works for stand meanwhile.
struct EngineStopRow {
    const char* name;
    const char* word;               // the engine's command word of the held run
    CNodeData::nodeStatus heldState; // the hosts' state while it is held
};

class EngineRunStopTest : public FleetCycleTest, public ::testing::WithParamInterface<EngineStopRow>
{
protected:
    void TearDown() override
    {
        // A held run left by a failed check ends now rather than at its own bound.
        release();
        FleetCycleTest::TearDown();
    }

    QString releaseFile() const { return rootPath(QStringLiteral("/fleet/release-engine-run")); }
    void release() const { QFile(releaseFile()).open(QIODevice::WriteOnly); }

    // The engine's runs of the word so far, started and ended.
    QList<CFakeFleet::EngineRun> runsOf(const QString& word) const
    {
        QList<CFakeFleet::EngineRun> runs;
        for (const CFakeFleet::EngineRun& run : m_fleet->engineRunLog()) {
            if (run.word == word)
                runs << run;
        }
        return runs;
    }

    // The process group the service recorded for the run under way; -1 when none is recorded.
    qint64 recordedStepGroup() const
    {
        QFile file(rootPath(QStringLiteral("/var/tmp/kytesxi/enginestep.json")));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        return qint64(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("process_group")).toDouble(-1));
    }

    bool askedToShowAnywhere(const QString& state)
    {
        for (int host = 1; host <= kHosts; ++host) {
            CFakeManagementProcessor* processor = m_fleet->processorOf(host);
            if (processor && askedToShow(*processor, processor->requests(), state))
                return true;
        }
        return false;
    }
};

TEST_P(EngineRunStopTest, ASigtermEndsTheServiceAndLeavesTheRunToTheNextStart)
{
    const EngineStopRow& row = GetParam();
    const QString word = QLatin1String(row.word);
    CFakeFleetOptions options;
    options.hosts = kHosts;
    options.engineHoldWord = word;
    options.engineHoldRelease = releaseFile();
    startFleet(options);
    const QStringList hosts = hostNames(kHosts);

    // Configured at the service's own pace; its first poll comes with its next start.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    QProcess* service = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
    ASSERT_EQ(waitForExit(service, kExitBoundMs), CDYVKYTESXiApplication::kExitStopped);
    service = startDemoService();
    ASSERT_TRUE(waitFor([&] { return !runsOf(word).isEmpty(); }, 20)) << m_fleet->engineRuns().join(' ').toStdString();
    ASSERT_FALSE(runsOf(word).first().ended);

    // Held: the service answers its commands at once, the run still going.
    bool answered = false;
    const QMap<QString, QString> shown = states(nullptr, &answered);
    EXPECT_TRUE(answered) << "kytesxi status was not answered while the engine ran";
    for (const QString& host : hosts)
        EXPECT_EQ(shown.value(host), CNodeData::convertNodeStateToString(row.heldState)) << host.toStdString();
    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Return code 13"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Service cannot be stopped as following nodes are in "
                                               "staging/installing/activating state.")))
        << output.toStdString();
    for (const QString& host : hosts)
        EXPECT_TRUE(output.contains(host)) << output.toStdString();
    EXPECT_EQ(service->state(), QProcess::Running) << "a refused stop ended the service";
    EXPECT_FALSE(runsOf(word).first().ended);

    // SIGTERM: the service ends within its bound with its clean-up; the run goes on.
    const int logSizeBefore = logText().size();
    QElapsedTimer stopping;
    stopping.start();
    ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
    const int exitStatus = waitForExit(service, quitBoundMs);
    // For the record of the stop's length; the bound above is the check.
    std::cout << "[ stop     ] " << row.name << ": the service ended " << stopping.elapsed()
              << " ms after the stop was given (bound " << quitBoundMs << " ms)" << std::endl;
    EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
    if (exitStatus == -1)
        (void)waitForExit(service);
    const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
    EXPECT_TRUE(stopLog.contains(QStringLiteral("SIGTERMreceived:theservicestops"))) << stopLog.toStdString();
    EXPECT_TRUE(stopLog.contains(QStringLiteral("Closingesxiapplication"))) << stopLog.toStdString();
    for (const char* unclean : {"stillrun", "withoutclean-up", "didnotendwithin"})
        EXPECT_FALSE(stopLog.contains(QLatin1String(unclean))) << unclean << ": " << stopLog.toStdString();
    EXPECT_FALSE(runsOf(word).first().ended);
    const qint64 group = recordedStepGroup();
    EXPECT_GT(group, 1) << "the run under way is not on record";
    EXPECT_TRUE(group > 1 && ::kill(pid_t(-group), 0) == 0) << "the engine run did not outlive the service";
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_FALSE(askedToShowAnywhere(QStringLiteral("Installing")));
    for (int host = 1; host <= kHosts; ++host)
        EXPECT_EQ(storedNode(host).m_state, row.heldState) << host;

    // The next start waits for the run left going; a faster pace from here.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(timeScale()));
    const int runsBefore = m_fleet->engineRuns().size();
    service = startDemoService(false);
    EXPECT_TRUE(waitForLog(QStringLiteral("is still running; it is waited for"), 1, kCycleBoundMs, true));
    EXPECT_EQ(m_fleet->engineRuns().size(), runsBefore) << "an engine run began beside the left one";
    release();
    ASSERT_TRUE(waitFor([&] { return runsOf(word).first().ended; }));
    EXPECT_EQ(runsOf(word).first().exitCode, 0) << "the left run did not end by itself";

    // The hosts whose staging the stop cut are shown StageFailed with the restart's message on
    // every peer, and stay so: nothing of the cut staging is deployed or rebooted.
    for (int host = 1; host <= kHosts; ++host)
        expectFailureShownEverywhere(host, QStringLiteral("StageFailed"), RC_RECOVERY_STAGE_FAILED);
    ASSERT_TRUE(waitForMorePolls(2));
    for (int host = 1; host <= kHosts; ++host)
        EXPECT_EQ(storedNode(host).m_state, CNodeData::NODE_STAGE_FAILED) << host;
    EXPECT_EQ(deployRuns(), 0) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_FALSE(askedToShowAnywhere(QStringLiteral("Installing")));
    EXPECT_EQ(rebooted(), QStringList());
}

const EngineStopRow kEngineStopRows[] = {
    {"StagingCheck", "validate", CNodeData::NODE_STAGING},
};

INSTANTIATE_TEST_SUITE_P(EngineRuns, EngineRunStopTest, ::testing::ValuesIn(kEngineStopRows),
                         [](const ::testing::TestParamInfo<EngineStopRow>& info) { return std::string(info.param.name); });

} // namespace
