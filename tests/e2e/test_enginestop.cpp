// The service stopped while a staging goes on: in the update engine's staging check, held by the
// fake engine for as long as the test needs it (a staging check that would take an hour takes no
// longer to stop for), or with the hosts' "Installing" stored and its publication held by their
// processors, the deployment not yet handed to the engine. The service's own pace (time scale 1),
// where its stop bound is the point.
//
// While the hosts stage the service answers `kytesxi status` and refuses `kytesxi stop`, both at
// once; SIGTERM then ends it within its quit wait and a second with a clean log, and leaves a held
// engine run going in its own process group. Nothing is deployed. While the service is stopped the
// operator sets the first host's order pending again and orders another baseline for the third.
// The next start waits for the left run, and shows the hosts whose staging the stop cut
// StageFailed with the restart's message on every peer (the pending order set meanwhile included:
// that failure is written over it); the third host's new order runs once. Nothing is staged again
// on its own; the operator's retry once StageFailed shows runs once: one staging, one deployment
// and one reboot of that host alone.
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

const int kHosts = 3;
// The host whose order the operator replaces with another baseline while the service is stopped.
const int kChangedHost = 3;
const char* const kNextBaseline = "BL-NEXT";

// One moment of a staging a stop may come at, with how the hosts stand meanwhile.
struct EngineStopRow {
    const char* name;
    const char* word;               // the engine's command word of the held run; empty: none is held
    CNodeData::nodeStatus heldState; // the hosts' state while it is held
    // The processors hold the write of "Installing" on the service's page: the hosts are stored
    // Installing, their deployment not yet handed to the engine.
    bool holdInstalling = false;
};

bool showsInstalling(const QByteArray& body)
{
    return body.contains("\"Installing\"");
}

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

    // The operator sets the host's order pending again: the server settings on its processor,
    // which the appliance writes its order into, show it "Pending".
    void setPendingAgain(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_TRUE(processor);
        QJsonObject order = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
        order.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
        processor->setDocument(settingsPage(*processor), QJsonDocument(order).toJson(QJsonDocument::Compact));
    }

    // The operator orders another baseline for the host: its profile names it, and the server
    // settings show the new order pending.
    void orderAnotherBaseline(int host, const QString& baseline)
    {
        replaceBaseline(host, baseline);
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_TRUE(processor);
        QJsonObject order = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
        order.insert(QStringLiteral("BaselineUri"), QStringLiteral("/rest/firmware-drivers/") + baseline);
        processor->setDocument(settingsPage(*processor), QJsonDocument(order).toJson(QJsonDocument::Compact));
        setPendingAgain(host);
    }

    int runsCounted(const QString& word) const { return int(m_fleet->engineRuns().count(word)); }
};

TEST_P(EngineRunStopTest, ASigtermEndsTheServiceAndLeavesTheRunToTheNextStart)
{
    const EngineStopRow& row = GetParam();
    const QString word = QLatin1String(row.word);
    const bool heldRun = !word.isEmpty();
    CFakeFleetOptions options;
    options.hosts = kHosts;
    options.engineHoldWord = word;
    options.engineHoldRelease = releaseFile();
    options.engineRecordFolder = rootPath(QStringLiteral("/fleet/engine-record"));
    startFleet(options);
    const QStringList hosts = hostNames(kHosts);
    if (row.holdInstalling) {
        CFakeHttpResponse hang;
        hang.hang = true;
        for (int host = 1; host <= kHosts; ++host) {
            CFakeManagementProcessor* processor = m_fleet->processorOf(host);
            ASSERT_TRUE(processor);
            for (const QByteArray& method : {QByteArray("PATCH"), QByteArray("PUT")})
                processor->scriptWhenBody(method, statePage(*processor), showsInstalling, {hang});
        }
    }
    const auto installingHeld = [&] {
        for (int host = 1; host <= kHosts; ++host) {
            CFakeManagementProcessor* processor = m_fleet->processorOf(host);
            if (processor && askedToShow(*processor, processor->requests(), QStringLiteral("Installing")))
                return true;
        }
        return false;
    };

    // Configured at the service's own pace; its first poll comes with its next start.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    QProcess* service = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
    ASSERT_EQ(waitForExit(service, kExitBoundMs), CDYVKYTESXiApplication::kExitStopped);
    service = startDemoService();
    if (heldRun) {
        ASSERT_TRUE(waitFor([&] { return !runsOf(word).isEmpty(); }, 20)) << m_fleet->engineRuns().join(' ').toStdString();
        ASSERT_FALSE(runsOf(word).first().ended);
    } else {
        // The first "Installing" write reached a processor, which holds it: every host of the
        // batch is stored Installing by then.
        ASSERT_TRUE(waitFor(installingHeld, 20)) << logText().right(3000).toStdString();
        // The write held stays held; no later one is.
        for (int host = 1; host <= kHosts; ++host)
            m_fleet->processorOf(host)->clearScripts();
    }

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
    EXPECT_TRUE(!heldRun || !runsOf(word).first().ended);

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
    if (heldRun) {
        EXPECT_FALSE(runsOf(word).first().ended);
        const qint64 group = recordedStepGroup();
        EXPECT_GT(group, 1) << "the run under way is not on record";
        EXPECT_TRUE(group > 1 && ::kill(pid_t(-group), 0) == 0) << "the engine run did not outlive the service";
        EXPECT_FALSE(askedToShowAnywhere(QStringLiteral("Installing")));
    }
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_FALSE(QFile::exists(rootPath(QStringLiteral("/var/tmp/kytesxi/enginerun.json")))) << "a deployment on record";
    for (int host = 1; host <= kHosts; ++host)
        EXPECT_EQ(storedNode(host).m_state, row.heldState) << host;

    // While the service is stopped the operator sets the first host's order pending again, and
    // orders another baseline for the third.
    setPendingAgain(1);
    const QString next = QLatin1String(kNextBaseline);
    orderAnotherBaseline(kChangedHost, next);
    const QString first = CFakeFleet::hostName(1);
    const QString second = CFakeFleet::hostName(2);
    const QString changed = CFakeFleet::hostName(kChangedHost);

    // The next start waits for the run left going; a faster pace from here.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(timeScale()));
    const int runsBefore = m_fleet->engineRuns().size();
    service = startDemoService(false);
    if (heldRun) {
        EXPECT_TRUE(waitForLog(QStringLiteral("is still running; it is waited for"), 1, kCycleBoundMs, true));
        EXPECT_EQ(m_fleet->engineRuns().size(), runsBefore) << "an engine run began beside the left one";
        release();
        ASSERT_TRUE(waitFor([&] { return runsOf(word).first().ended; }));
        EXPECT_EQ(runsOf(word).first().exitCode, 0) << "the left run did not end by itself";
    }

    // The new order set while the service was stopped runs once, with its own baseline.
    EXPECT_EQ(waitForStates({changed}, {QStringLiteral("Activated")}, kCycleBoundMs).value(changed),
              QStringLiteral("Activated"));

    // The hosts whose staging the stop cut are shown StageFailed with the restart's message on
    // every peer, the order set pending while the service was stopped included, and stay so:
    // nothing of the cut staging is staged again, deployed or rebooted.
    for (int host = 1; host <= kHosts; ++host) {
        if (host != kChangedHost)
            expectFailureShownEverywhere(host, QStringLiteral("StageFailed"), RC_RECOVERY_STAGE_FAILED);
    }
    const int validationsBefore = runsCounted(QStringLiteral("validate"));
    ASSERT_TRUE(waitForMorePolls(2));
    for (int host = 1; host <= kHosts; ++host) {
        EXPECT_TRUE(host == kChangedHost || storedNode(host).m_state == CNodeData::NODE_STAGE_FAILED) << host;
    }
    EXPECT_EQ(runsCounted(QStringLiteral("validate")), validationsBefore) << "staged again on its own";
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(changed), QStringList{next});
    EXPECT_EQ(rebooted(), QStringList{changed});

    // The operator's retry, once StageFailed shows: the first host is staged, deployed and
    // rebooted once; the second keeps its failure.
    setPendingAgain(1);
    EXPECT_EQ(waitForStates({first}, {QStringLiteral("Activated")}, kCycleBoundMs).value(first), QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(runsCounted(QStringLiteral("validate")), validationsBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(deployRuns(), 2) << m_fleet->engineRuns().join(' ').toStdString();
    const QMap<QString, QStringList> deployed = m_fleet->deploymentsByHost();
    EXPECT_EQ(deployed.value(first), QStringList{QLatin1String(CFakeFleet::kBaselineId)});
    EXPECT_TRUE(deployed.value(second).isEmpty());
    EXPECT_EQ(deployed.value(changed), QStringList{next});
    QStringList rebootedOnce{first, changed};
    rebootedOnce.sort();
    EXPECT_EQ(rebooted(), rebootedOnce);
    expectFailureShownEverywhere(2, QStringLiteral("StageFailed"), RC_RECOVERY_STAGE_FAILED);
    for (int host = 1; host <= kHosts; ++host)
        expectBaselinesAgree(host, host == kChangedHost ? next : QLatin1String(CFakeFleet::kBaselineId));
}

const EngineStopRow kEngineStopRows[] = {
    {"StagingCheck", "validate", CNodeData::NODE_STAGING},
    {"InstallingNotYetDeployed", "", CNodeData::NODE_DEPLOYING, true},
};

INSTANTIATE_TEST_SUITE_P(EngineRuns, EngineRunStopTest, ::testing::ValuesIn(kEngineStopRows),
                         [](const ::testing::TestParamInfo<EngineStopRow>& info) { return std::string(info.param.name); });

} // namespace
