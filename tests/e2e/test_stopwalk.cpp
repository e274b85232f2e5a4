// A stop given while a set command's login test waits for a management host that never answers
// is taken after that command's answer, and the service then ends with a clean log. (The stop's
// walk against a processor a publication hangs at is a row of the stop table, FleetStopTableTest.)
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <iostream>

#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "e2e/stopbounds.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "global.h"
#include "scopedenv.h"
#include "setcommandexecutor.h"
#include "sidebysidewalk.h"

namespace {

class StopWalkTest : public FleetCycleTest
{
protected:
    void setServiceScale(int scale)
    {
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(scale));
    }

    // What the service logged from `from` on, without white space (the logger breaks lines).
    QString logFrom(int from) const { return logText().mid(from).remove(QRegularExpression(QStringLiteral("\\s"))); }

    void expectCleanEnd(const QString& stopLog)
    {
        EXPECT_TRUE(stopLog.contains(QStringLiteral("Closingesxiapplication"))) << stopLog.toStdString();
        for (const char* unclean : {"stillrun", "withoutclean-up", "didnotendwithin"})
            EXPECT_FALSE(stopLog.contains(QLatin1String(unclean))) << unclean;
    }
};

} // namespace

// A `kytesxi stop` given while a set command's login test waits for a management host that takes
// the connection and never answers is queued behind that command: it is taken once the set is
// answered (timed out, at the test's bound), and the service then ends in order, with its
// clean-up, within its quit wait and a second of the stop's answer.
TEST_F(StopWalkTest, AStopGivenDuringALoginTestIsTakenAfterThatCommandsAnswer)
{
    // Slow enough that the quit path's bounds (2 s a thread) hold a cut request's end, fast
    // enough that the test's bound (90 s) passes in 18.
    const int scale = 5;
    CFakeFleetOptions options;
    options.hosts = 1;
    startFleet(options);
    setServiceScale(scale);
    QProcess* service = startDemoService();
    const int logSizeBefore = logText().size();
    m_fleet->appliance().http().setSilentConnections(true);
    QProcess* set = startFrontEnd(
        {QStringLiteral("set"), QStringLiteral("--appliance-ip"), m_settings.value(QStringLiteral("FLEET_APPLIANCE_IP")),
         QStringLiteral("--appliance-user"), m_settings.value(QStringLiteral("FLEET_APPLIANCE_USER")),
         QStringLiteral("--appliance-password-file"), m_settings.value(QStringLiteral("FLEET_APPLIANCE_PASSWORD_FILE"))},
        120);
    ASSERT_TRUE(waitFor([&] { return m_fleet->appliance().http().connectionCount() > 0; }))
        << "the login test never reached the management host";
    QElapsedTimer sinceStop;
    sinceStop.start();
    QProcess* stop = startFrontEnd({QStringLiteral("stop")}, 120);
    const int testBoundMs = serviceBoundMs(CSetCommandExecutor::kPeerTestBoundMs, scale);
    QString stopOutput;
    EXPECT_EQ(frontEndResult(stop, &stopOutput, testBoundMs + walkBoundMs(scale)), 0)
        << "not answered within the login test's bound (" << testBoundMs << " ms) and the stop's walk: "
        << stopOutput.toStdString();
    std::cout << "[ stop     ] QueuedBehindALoginTest: the command was answered " << sinceStop.elapsed()
              << " ms after it was given (bound " << testBoundMs + walkBoundMs(scale) << " ms)" << std::endl;
    QString setOutput;
    EXPECT_EQ(frontEndResult(set, &setOutput), 1) << setOutput.toStdString();
    EXPECT_TRUE(setOutput.contains(QStringLiteral("timed out"))) << setOutput.toStdString();
    const int exitStatus = waitForExit(service, quitBoundMs(scale));
    std::cout << "[ stop     ] QueuedBehindALoginTest: the service ended " << sinceStop.elapsed()
              << " ms after the stop was given (bound " << quitBoundMs(scale) << " ms after it was answered)"
              << std::endl;
    EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
    if (exitStatus == -1)
        (void)waitForExit(service);
    const QString stopLog = logFrom(logSizeBefore);
    // Taken after the set's answer, never beside it; the stop's own end is clean (the test's
    // bound is the set's to report).
    const int setAnswered = stopLog.indexOf(QStringLiteral("thesetcommandanswersthatittimedout"));
    const int stopTaken = stopLog.indexOf(QStringLiteral("signaltosettheservicestateasstopped"));
    ASSERT_GE(setAnswered, 0) << stopLog.toStdString();
    EXPECT_GT(stopTaken, setAnswered) << stopLog.toStdString();
    expectCleanEnd(stopLog.mid(setAnswered + 1));
    m_fleet->appliance().http().setSilentConnections(false);
}
