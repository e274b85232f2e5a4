// The vim25 client as other vim25 servers and real fleets meet it: whatever prefix the server
// declares for the schema-instance namespace, text outside ASCII both ways, a reboot that finds
// its host by hardware UUID and checks the name, several commands in one session, and a
// session that is logged out on every path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>

#include "clients/soap/soapvmwaretestutil.h"
#include "napithread.h"

namespace {

// What the inventory read of one host, as one comparable text.
std::string fields(const hostData& host)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(host.hostId, host.profileUuid, host.upTime, host.osVersion, host.build, host.apiVersion)
        .toStdString();
}

int count(const QStringList& operations, const char* operation)
{
    return operations.count(QLatin1String(operation));
}

} // namespace

TEST_F(SoapVMwareApiTest, SummaryReadsTheSameWhicheverPrefixTheServerDeclares)
{
    QList<CFakeVcenterHost> hosts;
    for (int i = 1; i <= 3; ++i) {
        CFakeVcenterHost host = CFakeVcenterHost::numbered(i);
        host.version = QStringLiteral("7.0.%1").arg(i);
        host.apiVersion = QStringLiteral("7.0");
        hosts << host;
    }
    // A typed member inside the summary, as servers send them, besides the nil member of the
    // generated summary.
    hosts[1].summaryXml = CFakeVcenter::summaryXml(hosts[1]).replace(
        QStringLiteral("<host type="), QStringLiteral("<customValue xsi:type=\"CustomFieldStringValue\"><key>1</key>"
                                                      "<value>rack 4</value></customValue><host type="));
    m_vcenter.setHosts(hosts);

    // The uptime runs on between reads: it is checked on its own.
    std::vector<std::string> expected;
    for (const CFakeVcenterHost& host : hosts)
        expected.push_back(QStringLiteral("%1|%2||%3|%4|%5")
                               .arg(host.name, host.uuid, host.version, host.build, host.apiVersion)
                               .toStdString());
    for (const CFakeVcenter::NamespaceStyle style : {CFakeVcenter::XsiOnEnvelope, CFakeVcenter::PrefixOnValue}) {
        SCOPED_TRACE(style == CFakeVcenter::XsiOnEnvelope ? "xsi on the envelope" : "prefix declared on each value");
        m_vcenter.setNamespaceStyle(style);
        vmwCommonDataRecord record;
        ASSERT_EQ(listHosts(record).code, CE_SUCCESS);
        ASSERT_EQ(record.hosts.size(), 3);
        for (int i = 0; i < 3; ++i) {
            hostData entry = record.hosts.at(i);
            EXPECT_TRUE(m_vcenter.showedUptime(entry.hostId, hosts.at(i).uptimeSeconds, entry.upTime))
                << entry.upTime.toStdString();
            entry.upTime.clear();
            EXPECT_EQ(fields(entry), expected.at(size_t(i)));
        }
    }
    EXPECT_FALSE(debugLog().contains(QStringLiteral("could not be read")));
    EXPECT_EQ(m_vcenter.openSessions(), 0);
}

TEST_F(SoapVMwareApiTest, PasswordAndHostNamesOutsideAsciiRoundTrip)
{
    const QString password = QStringLiteral("Pässwörd-ü€-1");
    m_vcenter.setCredentials(QLatin1String(USER), password);
    CFakeVcenterHost host = CFakeVcenterHost::numbered(1);
    host.name = QStringLiteral("ésx-ü01.lab");
    m_vcenter.setHosts({host, CFakeVcenterHost::numbered(2)});

    vmwCommonDataRecord record;
    ASSERT_EQ(listHosts(record, password).code, CE_SUCCESS) << "the login went out as the server reads it";
    ASSERT_EQ(m_vcenter.logins().size(), 1);
    EXPECT_EQ(m_vcenter.logins().first().second, password);
    ASSERT_EQ(record.hosts.size(), 2);
    EXPECT_EQ(record.hosts.first().hostId, host.name);

    // The name goes back out just as well: the reboot finds the host and recognises its name.
    m_vcenter.clearLog();
    vmwCommonDataRecord reboot;
    reboot.command = VC_REBOOT_HOST;
    reboot.hostUuid = host.uuid.toStdString();
    reboot.hostName = record.hosts.first().hostId.toStdString();
    EXPECT_EQ(run(Napi::CMD_REBOOT_HOST, reboot, password).code, CE_SUCCESS);
    EXPECT_EQ(m_vcenter.rebootedHosts(), QStringList{host.name});
    EXPECT_EQ(m_vcenter.openSessions(), 0);
}

TEST_F(SoapVMwareApiTest, RebootFindsTheHostByHardwareUuidAndOnlyUnderItsName)
{
    QList<CFakeVcenterHost> hosts;
    for (int i = 1; i <= 3; ++i)
        hosts << CFakeVcenterHost::numbered(i);
    // A board whose vendor repeats the UUID of another.
    hosts[2].uuid = hosts[1].uuid.toUpper();
    m_vcenter.setHosts(hosts);
    struct Case {
        const char* what;
        QString uuid;
        QString name;
        ConnectionError code;
        QString rebooted; // empty: nothing rebooted
    };
    const Case cases[] = {
        {"the host with its name", hosts[0].uuid, hosts[0].name, CE_SUCCESS, hosts[0].name},
        {"UUID in other letter case", hosts[0].uuid.toUpper(), hosts[0].name, CE_SUCCESS, hosts[0].name},
        {"the UUID names another host", hosts[0].uuid, hosts[1].name, CE_INVALID_HOST, QString()},
        {"a repeated UUID finds the first board, not the one meant", hosts[2].uuid, hosts[2].name, CE_INVALID_HOST,
         QString()},
        {"no host has the UUID", QStringLiteral("00000000-0000-0000-0000-000000000000"), hosts[0].name,
         CE_INVALID_HOST, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearLog();
        vmwCommonDataRecord record;
        record.command = VC_REBOOT_HOST;
        record.hostUuid = c.uuid.toStdString();
        record.hostName = c.name.toStdString();
        record.hostAddress = hosts[0].ipAddress.toStdString(); // not used when the UUID is given
        EXPECT_EQ(run(Napi::CMD_REBOOT_HOST, record).code, c.code);
        EXPECT_EQ(m_vcenter.rebootedHosts(), c.rebooted.isEmpty() ? QStringList() : QStringList{c.rebooted});
        const QStringList operations = m_vcenter.operations();
        EXPECT_EQ(count(operations, "FindByUuid"), 1);
        EXPECT_EQ(count(operations, "FindByIp"), 0);
        EXPECT_EQ(operations.last(), QStringLiteral("Logout"));
        EXPECT_EQ(m_vcenter.openSessions(), 0);
    }
}

// A login followed by commands on the same connection: one session for all of them, and a
// command that fails on the way still leaves no session behind.
TEST_F(SoapVMwareApiTest, CommandsAfterALoginShareItsSession)
{
    m_vcenter.setHostCount(4);
    struct Case {
        const char* what;
        QList<int> hosts; // host numbers to reboot; 0 for one that vCenter does not have
        int logins;
        QStringList rebooted;
    };
    const Case cases[] = {
        {"three reboots", {1, 2, 3}, 1, {CFakeVcenterHost::numbered(1).name, CFakeVcenterHost::numbered(2).name,
                                         CFakeVcenterHost::numbered(3).name}},
        // The failed command ends its session; the next command opens another.
        {"one of them fails", {1, 0, 3}, 2, {CFakeVcenterHost::numbered(1).name, CFakeVcenterHost::numbered(3).name}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearLog();
        Napi napi(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
                  QLatin1String(PASSWORD));
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(napi, WAIT_MS).code, CE_SUCCESS);
        for (const int number : c.hosts) {
            const CFakeVcenterHost host = CFakeVcenterHost::numbered(number == 0 ? 99 : number);
            vmwCommonDataRecord record;
            record.command = VC_REBOOT_HOST;
            record.hostUuid = host.uuid.toStdString();
            record.hostName = host.name.toStdString();
            ASSERT_EQ(napi.SendRawData(static_cast<void*>(&record)), Napi::NAPI_NO_ERROR);
            const Napi::NapiStatusStruct status = waitForCompletion(napi, WAIT_MS);
            ASSERT_TRUE(status.completed);
            EXPECT_EQ(status.code, number == 0 ? CE_INVALID_HOST : CE_SUCCESS);
        }
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi, WAIT_MS).code, CE_SUCCESS);
        EXPECT_EQ(m_vcenter.rebootedHosts(), c.rebooted);
        EXPECT_EQ(count(m_vcenter.operations(), "Login"), c.logins);
        EXPECT_EQ(count(m_vcenter.operations(), "Logout"), c.logins);
        EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
        EXPECT_EQ(m_vcenter.openSessions(), 0);
    }
}

// A session that nobody closes (the facade goes before its close command, or a client used
// directly is destroyed) is logged out all the same.
TEST_F(SoapVMwareApiTest, ASessionLeftOpenIsLoggedOutWhenItsClientGoes)
{
    m_vcenter.setHostCount(2);
    {
        SoapVMwareApi client(QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT);
        ASSERT_EQ(client.login(QLatin1String(USER), QLatin1String(PASSWORD)), CE_SUCCESS);
        EXPECT_EQ(m_vcenter.openSessions(), 1);
    }
    EXPECT_EQ(m_vcenter.openSessions(), 0);
    EXPECT_EQ(m_vcenter.operations().last(), QStringLiteral("Logout"));

    m_vcenter.clearLog();
    {
        vmwCommonDataRecord record;
        record.command = VC_GET_CIM_MANAGED_HOSTS;
        Napi napi(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
                  QLatin1String(PASSWORD));
        ASSERT_EQ(napi.getManagedHostList(&record), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(napi, WAIT_MS).code, CE_SUCCESS);
        EXPECT_EQ(record.hosts.size(), 2);
    }
    EXPECT_TRUE(waitForNoWorkers(WAIT_MS));
    EXPECT_EQ(m_vcenter.openSessions(), 0);
    EXPECT_EQ(m_vcenter.operations().last(), QStringLiteral("Logout"));
}
