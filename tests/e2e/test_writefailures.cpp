// The service against a fleet while its store refuses node writes (KYTESXI_TEST_FAIL_WRITES, as
// a full disk would): no host's reboot leaves before the Activating state that records it is
// stored, the rows catch up once writes work, and stops and restarts reboot no host twice.
#include <gtest/gtest.h>

#include <QFile>
#include <QMap>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "nodecommonsettings.h"
#include "nodedata.h"

namespace {

// Every node write of a start refused, for as long as the test holds the refusals.
const QString kRefusedNodeWrites = QStringLiteral("1:1000000:CNodeData");

QString heldBackLine(const QString& host)
{
    return QStringLiteral("The reboot of host %1 is held back").arg(host);
}

class WriteFailuresTest : public FleetCycleTest
{
protected:
    // Ends the running service through its stop command; its exit status.
    int stopService(QProcess* service)
    {
        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 0) << output.toStdString();
        return waitForExit(service);
    }

    // The stored state of each host, read from the file while no service runs.
    QMap<QString, int> storedStates(const QStringList& hosts)
    {
        QMap<QString, int> states;
        if (!openDatabase())
            return states;
        for (const QString& host : hosts) {
            bool ok = false;
            const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), host);
            states.insert(host, row ? row->gi(QStringLiteral("node_state"), ok) : -1);
        }
        CDBConnectionPool::getInstance()->reset();
        return states;
    }

    // Stores the reboot mode as a set command leaves it, while no service runs.
    bool storeRebootMode()
    {
        if (!openDatabase())
            return false;
        bool ok = false;
        HSharedPtr settings = CHIntent::findOne(QStringLiteral("CNodeCommonSettings"), ok,
                                                QStringLiteral("nodecommon_settings_id"), QStringLiteral("1"));
        if (!ok)
            return false;
        if (!settings)
            settings = HSharedPtr(new CNodeCommonSettings());
        settings->amm(QStringLiteral("nodecommon_settings_mode"), QString::fromLatin1(CNodeCommonSettings::MODE_AUTODEPLOYREBOOT));
        const bool stored = settings->update(true) > 0;
        CDBConnectionPool::getInstance()->reset();
        return stored;
    }
};

} // namespace

// Two hosts installed and waiting for their reboot (deploy-only mode), the service stopped and
// its mode turned to reboot. A start whose store refuses every node write reboots nothing and
// names at its stop what it could not store; the next one, whose store refuses node writes until
// both reboots have been held back, sends each once its Activating state is stored; its rows show what memory showed after an orderly stop, and a later start reboots
// nothing.
TEST_F(WriteFailuresTest, RebootsWaitForTheirStoredStateAndNoHostIsRebootedTwice)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    const QStringList hosts = hostNames(2);
    QProcess* first = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
    const QMap<QString, QString> installed = waitForStates(hosts, {QStringLiteral("InstalledPendingReboot")}, kCycleBoundMs);
    for (const QString& host : hosts)
        ASSERT_EQ(installed.value(host), QStringLiteral("InstalledPendingReboot")) << host.toStdString();
    EXPECT_EQ(stopService(first), 1);
    ASSERT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    ASSERT_TRUE(storeRebootMode());

    // Every node write refused: reboot checks come and go, and nothing is sent.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TEST_FAIL_WRITES"), kRefusedNodeWrites);
    QProcess* full = startDemoService();
    for (const QString& host : hosts)
        EXPECT_TRUE(waitForLog(heldBackLine(host), 2, kCycleBoundMs)) << host.toStdString();
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    const QMap<QString, QString> waiting = states();
    for (const QString& host : hosts)
        EXPECT_EQ(waiting.value(host), QStringLiteral("InstalledPendingReboot")) << host.toStdString();
    EXPECT_EQ(stopService(full), 1);
    for (const QString& host : hosts)
        EXPECT_TRUE(logText().contains(QStringLiteral("Stop: node %1 could not be stored").arg(host))) << host.toStdString();

    // Node writes refused until each host's reboot has been held back once more, then let
    // through: held back, then stored, then sent once. The refusals end at that event, not after
    // a number of writes: which writes of a start come first (a poll's, a retry of unsaved rows,
    // a reboot check's) is the machine's to choose.
    const QString holder = rootPath(QStringLiteral("/node-writes-refused"));
    {
        QFile file(holder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TEST_FAIL_WRITES_WHILE"), holder);
    QMap<QString, int> heldBefore;
    for (const QString& host : hosts)
        heldBefore.insert(host, logText().count(heldBackLine(host)));
    const QString storedAgain = QStringLiteral("is stored again");
    const int storedBefore = logText().count(storedAgain);
    const QString lacking = QStringLiteral("could not be stored; its row lacks");
    QProcess* second = startDemoService();
    for (const QString& host : hosts)
        EXPECT_TRUE(waitForLog(heldBackLine(host), heldBefore.value(host) + 1, kCycleBoundMs)) << host.toStdString();
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    const int lackingBefore = logText().count(lacking);
    ASSERT_TRUE(QFile::remove(holder));
    const QMap<QString, QString> activated = waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : hosts)
        EXPECT_EQ(activated.value(host), QStringLiteral("Activated")) << host.toStdString();
    EXPECT_TRUE(waitForLog(storedAgain, storedBefore + 1));
    QStringList rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts);

    // An orderly stop leaves every row as the service last showed it.
    EXPECT_EQ(stopService(second), 1);
    EXPECT_EQ(logText().count(lacking), lackingBefore);
    const QMap<QString, int> stored = storedStates(hosts);
    for (const QString& host : hosts)
        EXPECT_EQ(stored.value(host), int(CNodeData::NODE_ACTIVATED)) << host.toStdString();

    // A later start finds them done and reboots nothing.
    m_extraEnvironment.remove(QStringLiteral("KYTESXI_TEST_FAIL_WRITES"));
    m_extraEnvironment.remove(QStringLiteral("KYTESXI_TEST_FAIL_WRITES_WHILE"));
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(2));
    const QMap<QString, QString> after = states();
    for (const QString& host : hosts)
        EXPECT_EQ(after.value(host), QStringLiteral("Activated")) << host.toStdString();
    rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts);
}
