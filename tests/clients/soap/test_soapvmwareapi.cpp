// The vim25 client against the loopback vCenter: the host inventory and host reboot through the
// connection facade as the vCenter interface drives them, the session and its cookie, failures
// at every step with the session always ended, TLS trust, and what the debug log holds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients/lookuptestutil.h"
#include "clients/soap/soapvmwaretestutil.h"
#include "global.h"
#include "napithread.h"

namespace {

const QStringList INVENTORY_SEQUENCE = {
    QStringLiteral("RetrieveServiceContent"), QStringLiteral("Login"),
    QStringLiteral("CreateContainerView"),    QStringLiteral("RetrieveProperties"),
    QStringLiteral("RetrieveServiceContent"), QStringLiteral("Logout")};

} // namespace

TEST_F(SoapVMwareApiTest, InventoryListsEveryHostWithIdentityUptimeAndVersions)
{
    QList<CFakeVcenterHost> hosts;
    for (int i = 1; i <= 3; ++i) {
        CFakeVcenterHost host = CFakeVcenterHost::numbered(i);
        host.version = QStringLiteral("6.%1.0").arg(4 + i);
        host.build = QString::number(8000000 + i);
        host.apiVersion = QStringLiteral("6.%1").arg(4 + i);
        hosts << host;
    }
    m_vcenter.setHosts(hosts);

    vmwCommonDataRecord record;
    const FacadeRun result = listHosts(record);
    EXPECT_EQ(result.code, CE_SUCCESS);
    EXPECT_EQ(result.close, Napi::NAPI_NO_ERROR);
    ASSERT_EQ(record.hosts.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const hostData& entry = record.hosts.at(i);
        SCOPED_TRACE(entry.hostId.toStdString());
        EXPECT_EQ(entry.hostId, hosts.at(i).name);
        EXPECT_EQ(entry.profileUuid, hosts.at(i).uuid);
        EXPECT_TRUE(m_vcenter.showedUptime(entry.hostId, hosts.at(i).uptimeSeconds, entry.upTime)) << entry.upTime.toStdString();
        EXPECT_EQ(entry.osVersion, hosts.at(i).version);
        EXPECT_EQ(entry.build, hosts.at(i).build);
        EXPECT_EQ(entry.apiVersion, hosts.at(i).apiVersion);
        // Addresses and the removed flag are the vCenter interface's to fill.
        EXPECT_TRUE(entry.hostIp.isEmpty());
        EXPECT_TRUE(entry.vCenterIp.isEmpty());
        EXPECT_FALSE(entry.removed);
    }
    EXPECT_EQ(record.errorCode, 0);
    EXPECT_EQ(m_vcenter.openSessions(), 0);
}

TEST_F(SoapVMwareApiTest, ExactOperationSequenceAndTheCookieOnEveryCallAfterLogin)
{
    m_vcenter.setHostCount(2);
    vmwCommonDataRecord record;
    ASSERT_EQ(listHosts(record).code, CE_SUCCESS);
    EXPECT_EQ(m_vcenter.operations(), INVENTORY_SEQUENCE);

    const QList<CFakeVcenterCall> calls = m_vcenter.calls();
    ASSERT_EQ(calls.size(), INVENTORY_SEQUENCE.size());
    EXPECT_TRUE(calls.at(0).cookie.isEmpty());
    EXPECT_TRUE(calls.at(1).cookie.isEmpty());
    // Every call after Login, the service content of Close included, carries the session.
    for (int i = 2; i < calls.size(); ++i) {
        EXPECT_TRUE(calls.at(i).liveSession) << qPrintable(calls.at(i).operation);
        EXPECT_EQ(calls.at(i).cookie, calls.at(2).cookie);
    }
    EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
    EXPECT_EQ(m_vcenter.openSessions(), 0);

    // The login check ends in the same way.
    m_vcenter.clearLog();
    vmwCommonDataRecord unused;
    EXPECT_EQ(run(Napi::CMD_LOGIN, unused).code, CE_SUCCESS);
    EXPECT_EQ(m_vcenter.operations(),
              (QStringList{QStringLiteral("RetrieveServiceContent"), QStringLiteral("Login"),
                           QStringLiteral("RetrieveServiceContent"), QStringLiteral("Logout")}));
    EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
    EXPECT_EQ(m_vcenter.openSessions(), 0);
}

TEST_F(SoapVMwareApiTest, WrongPasswordIsRefusedAndLeavesTheRecordAlone)
{
    m_vcenter.setHostCount(2);
    vmwCommonDataRecord record;
    const FacadeRun result = listHosts(record, QStringLiteral("wrong"));
    EXPECT_EQ(result.code, CE_LOGIN_DENIED);
    EXPECT_EQ(result.close, Napi::NAPI_NOT_CONNECTED) << "a failed request ends the worker";
    EXPECT_TRUE(record.hosts.isEmpty());
    EXPECT_EQ(record.errorCode, 0);
    EXPECT_TRUE(record.errorText.empty());
    EXPECT_EQ(m_vcenter.operations(), (QStringList{QStringLiteral("RetrieveServiceContent"), QStringLiteral("Login")}));
    EXPECT_EQ(m_vcenter.openSessions(), 0);

    SoapVMwareApi direct(QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT);
    EXPECT_EQ(direct.login(QLatin1String(USER), QStringLiteral("wrong")), CE_LOGIN_DENIED);
    EXPECT_TRUE(direct.getLastErrorMessage().isEmpty());
    EXPECT_FALSE(direct.isLoggedIn());
}

TEST_F(SoapVMwareApiTest, UnreachableVcenterIsAConnectionError)
{
    // A TLS peer that cannot be trusted is told apart from this (see the certificate test).
    usePort(closedPort());
    vmwCommonDataRecord record;
    const FacadeRun result = listHosts(record);
    EXPECT_EQ(result.code, CE_CONNECTION_FAILED);
    EXPECT_EQ(result.close, Napi::NAPI_NOT_CONNECTED);
    // The request failed before the record was adopted.
    EXPECT_EQ(record.errorCode, 0);

    SoapVMwareApi direct(QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT);
    EXPECT_EQ(direct.login(QLatin1String(USER), QLatin1String(PASSWORD)), CE_CONNECTION_FAILED);
    EXPECT_EQ(direct.getLastErrorMessage(), QLatin1String(SoapVMwareApi::TEXT_CONNECTION_FAILED));
    EXPECT_EQ(direct.Close(), CE_SUCCESS) << "no session was opened, so none is ended";
    EXPECT_EQ(m_vcenter.calls().size(), 0);
}

// An answer that came but cannot be taken is a refused answer, never a connection failure: the
// caller must not send the operator looking at the network.
TEST_F(SoapVMwareApiTest, AnAnswerThatCannotBeTakenIsRefusedNotAConnectionFailure)
{
    m_vcenter.failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::DtdReply);
    vmwCommonDataRecord record;
    const FacadeRun result = listHosts(record);
    EXPECT_EQ(result.code, CE_ANSWER_REFUSED);
    EXPECT_TRUE(record.hosts.isEmpty());
    EXPECT_EQ(m_vcenter.operations(), QStringList{QStringLiteral("RetrieveServiceContent")}) << "no login follows";

    SoapVMwareApi direct(QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT);
    EXPECT_EQ(direct.login(QLatin1String(USER), QLatin1String(PASSWORD)), CE_ANSWER_REFUSED);
    EXPECT_EQ(direct.getLastErrorMessage(), QLatin1String(SoapVMwareApi::TEXT_ANSWER_REFUSED));
    EXPECT_FALSE(direct.isLoggedIn());
}

TEST_F(SoapVMwareApiTest, FaultInAMiddleStepEndsTheSession)
{
    struct Case {
        const char* operation;
        CFakeVcenter::FaultKind kind;
        ConnectionError code;
        int recordCode;          // what the conversion wrote into the caller's record
        const char* recordText;  // its start
        QStringList tail;        // operations after the failing one
    };
    const Case cases[] = {
        {"CreateContainerView", CFakeVcenter::SoapFault, CE_CONNECTION_FAILED, 1014, "Incorrect SOAP Version",
         {QStringLiteral("Logout")}},
        {"RetrieveProperties", CFakeVcenter::SoapFault, CE_CONNECTION_FAILED, 1014, "Incorrect SOAP Version",
         {QStringLiteral("DestroyView"), QStringLiteral("Logout")}},
        {"RetrieveProperties", CFakeVcenter::HttpError, CE_CONNECTION_FAILED, 1014, "Incorrect SOAP Version",
         {QStringLiteral("DestroyView"), QStringLiteral("Logout")}},
        {"RetrieveProperties", CFakeVcenter::MalformedReply, CE_TIMED_OUT, -1, "Soap Internal Error",
         {QStringLiteral("DestroyView"), QStringLiteral("Logout")}},
        {"RetrieveProperties", CFakeVcenter::CloseConnection, CE_TIMED_OUT, 1015, "Connection timed out",
         {QStringLiteral("DestroyView"), QStringLiteral("Logout")}},
    };
    m_vcenter.setHostCount(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " kind " + std::to_string(int(c.kind)));
        m_vcenter.clearLog();
        m_vcenter.clearFailures();
        m_vcenter.failStep(QLatin1String(c.operation), c.kind);
        vmwCommonDataRecord record;
        const FacadeRun result = listHosts(record);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.close, Napi::NAPI_NOT_CONNECTED);
        EXPECT_TRUE(record.hosts.isEmpty());
        if (c.recordCode >= 0)
            EXPECT_EQ(record.errorCode, c.recordCode);
        else
            EXPECT_GT(record.errorCode, 0);
        EXPECT_EQ(QString::fromStdString(record.errorText).left(int(qstrlen(c.recordText))), QLatin1String(c.recordText));

        const QStringList operations = m_vcenter.operations();
        const int failed = operations.indexOf(QLatin1String(c.operation));
        ASSERT_GE(failed, 0);
        EXPECT_EQ(operations.mid(failed + 1), c.tail);
        EXPECT_EQ(m_vcenter.openSessions(), 0) << "no session left behind";
        EXPECT_EQ(m_vcenter.openViews(), 0);
        EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
    }
}

TEST_F(SoapVMwareApiTest, RebootFindsTheHostByItsAddress)
{
    m_vcenter.setHostCount(3);
    const CFakeVcenterHost second = CFakeVcenterHost::numbered(2);
    vmwCommonDataRecord record;
    EXPECT_EQ(reboot(record, second.ipAddress).code, CE_SUCCESS);
    EXPECT_EQ(m_vcenter.rebootedHosts(), QStringList{second.name});
    EXPECT_EQ(m_vcenter.operations(),
              (QStringList{QStringLiteral("RetrieveServiceContent"), QStringLiteral("Login"), QStringLiteral("FindByIp"),
                           QStringLiteral("RebootHost_Task"), QStringLiteral("RetrieveServiceContent"),
                           QStringLiteral("Logout")}));
    EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
    EXPECT_EQ(m_vcenter.openSessions(), 0);
}

TEST_F(SoapVMwareApiTest, RebootFailuresSendNoRebootOrReportIt)
{
    m_vcenter.setHostCount(3);
    struct Case {
        const char* what;
        QString address;
        bool failReboot;
        ConnectionError code;
        QString lastOperationBeforeLogout;
    };
    const Case cases[] = {
        {"no host has the address", QStringLiteral("192.0.2.99"), false, CE_INVALID_HOST, QStringLiteral("FindByIp")},
        {"the reboot is refused", CFakeVcenterHost::numbered(1).ipAddress, true, CE_NOTHING_RETURNED,
         QStringLiteral("RebootHost_Task")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearLog();
        m_vcenter.clearFailures();
        if (c.failReboot)
            m_vcenter.failStep(QStringLiteral("RebootHost_Task"));
        vmwCommonDataRecord record;
        const FacadeRun result = reboot(record, c.address);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.close, Napi::NAPI_NOT_CONNECTED);
        // Neither failure goes through the conversion: the caller's record stays as it was.
        EXPECT_EQ(record.errorCode, 0);
        EXPECT_TRUE(m_vcenter.rebootedHosts().isEmpty());
        const QStringList operations = m_vcenter.operations();
        ASSERT_GE(operations.size(), 2);
        EXPECT_EQ(operations.last(), QLatin1String("Logout"));
        EXPECT_EQ(operations.at(operations.size() - 2), c.lastOperationBeforeLogout);
        EXPECT_EQ(operations.count(QLatin1String("RebootHost_Task")), c.failReboot ? 1 : 0);
        EXPECT_EQ(m_vcenter.openSessions(), 0);
    }
}

TEST_F(SoapVMwareApiTest, CertificateOfAnUnknownCaOrAnotherNameIsRefused)
{
    // The address just past those the test certificate names.
    const QString unnamed = QStringLiteral("127.0.0.%1").arg(CFakeTls::kLoopbackHostsInCertificate + 1);
    const QByteArray unnamedHost = unnamed.toLatin1();
    CFakeVcenter elsewhere;
    ASSERT_TRUE(elsewhere.start(QHostAddress(unnamed), m_vcenter.port()))
        << qPrintable(unnamed) << " must be usable on this machine";
    elsewhere.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
    const QByteArray otherCa = QFile::encodeName(CFakeTls::files().otherCaCertificate);
    const QByteArray rightCa = QFile::encodeName(CFakeTls::files().caCertificate);
    // A name is looked up by the client, which connects to the address: the certificate must
    // still carry the name.
    CScopedTestResolver resolver(CScopedTestResolver::Answers{{"localhost", "127.0.0.1"}, {"other.example", "127.0.0.1"}});
    struct Case {
        const char* what;
        const char* host;
        QByteArray caFile;
        QByteArray insecure;
        ConnectionError code;
    };
    const Case cases[] = {
        // Told apart from a connection failure: the remedy is to trust the authority, not the network.
        {"CA file of another CA", "127.0.0.1", otherCa, QByteArray(), CE_SSL_PEER_UNVERIFIED},
        {"system store only", "127.0.0.1", QByteArray(), QByteArray(), CE_SSL_PEER_UNVERIFIED},
        {"trusted CA, other name", unnamedHost.constData(), rightCa, QByteArray(), CE_SSL_PEER_UNVERIFIED},
        {"trusted CA, its name", "127.0.0.1", rightCa, QByteArray(), CE_SUCCESS},
        {"trusted CA, its name looked up", "localhost", rightCa, QByteArray(), CE_SUCCESS},
        {"trusted CA, another name for its address", "other.example", rightCa, QByteArray(), CE_SSL_PEER_UNVERIFIED},
        {"checks switched off", unnamedHost.constData(), otherCa, QByteArrayLiteral("1"), CE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CScopedEnv caFile("KYTESXI_CA_FILE", c.caFile);
        CScopedEnv insecure("KYTESXI_TLS_INSECURE", c.insecure);
        m_vcenter.clearLog();
        elsewhere.clearLog();
        vmwCommonDataRecord record;
        EXPECT_EQ(run(Napi::CMD_LOGIN, record, PASSWORD, QLatin1String(c.host)).code, c.code);
        // A refused peer never sees the password: no request reached it.
        const int requests = m_vcenter.calls().size() + elsewhere.calls().size();
        if (c.code == CE_SUCCESS)
            EXPECT_GT(requests, 0);
        else
            EXPECT_EQ(requests, 0);
    }
}

// vCenter given by name is looked up by the client, which then connects to an address: every TLS
// hello still presents the name (SNI), which a server that serves several sites needs to place
// it. This vCenter refuses a hello that presents another name or none: the hello of a client
// given the address presents the address, and is refused before any call reaches it.
TEST_F(SoapVMwareApiTest, EveryHandshakePresentsTheNameItLookedUp)
{
    CScopedTestResolver resolver(CScopedTestResolver::Answers{{"localhost", "127.0.0.1"}});
    m_vcenter.http().requireServerName(QByteArrayLiteral("localhost"));
    vmwCommonDataRecord record;
    EXPECT_EQ(run(Napi::CMD_LOGIN, record, PASSWORD, QStringLiteral("localhost")).code, CE_SUCCESS);
    const QList<QByteArray> presented = m_vcenter.http().presentedServerNames();
    EXPECT_GE(presented.size(), 2) << "a login is more than one call, each on a connection of its own";
    for (const QByteArray& name : presented)
        EXPECT_EQ(name, QByteArrayLiteral("localhost"));
    EXPECT_EQ(m_vcenter.openSessions(), 0);

    m_vcenter.http().clearRequests();
    m_vcenter.clearLog();
    EXPECT_NE(run(Napi::CMD_LOGIN, record, PASSWORD, QStringLiteral("127.0.0.1")).code, CE_SUCCESS);
    ASSERT_EQ(m_vcenter.http().presentedServerNames().size(), 1);
    EXPECT_NE(m_vcenter.http().presentedServerNames().first(), QByteArrayLiteral("localhost"));
    EXPECT_TRUE(m_vcenter.calls().isEmpty());
}

TEST_F(SoapVMwareApiTest, UnusableHostOrUnknownCommandSendsNothing)
{
    struct Case {
        const char* host;
        int command;
        int code;
    };
    const Case cases[] = {
        {"", VC_GET_CIM_MANAGED_HOSTS, CE_LOGIN_DENIED},
        {"127.0.0.1/evil", VC_GET_CIM_MANAGED_HOSTS, CE_LOGIN_DENIED},
        {"user@127.0.0.1", VC_REBOOT_HOST, CE_LOGIN_DENIED},
        {"vcenter.example\r\nX-Injected: 1", VC_LOGIN, CE_LOGIN_DENIED},
        {"127.0.0.1", 3, CE_SUCCESS},
        {"127.0.0.1", 8, CE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " command " + std::to_string(c.command));
        SoapVMwareApi client(QString::fromLatin1(c.host), SoapVMwareApi::DEFAULT_SOAP_PORT);
        vmwCommonDataRecord record;
        record.command = c.command;
        EXPECT_EQ(client.getManagedHostList(QLatin1String(USER), QLatin1String(PASSWORD), &record), c.code);
        EXPECT_EQ(client.Close(), CE_SUCCESS);
    }
    EXPECT_EQ(m_vcenter.calls().size(), 0);
    EXPECT_TRUE(debugLog().contains(QStringLiteral("Command name = 8")));
}

TEST_F(SoapVMwareApiTest, OddHostObjectsAreReadSafely)
{
    QList<CFakeVcenterHost> hosts;
    CFakeVcenterHost twoBoards = CFakeVcenterHost::numbered(1);
    twoBoards.summaryXml = QStringLiteral("<hardware><uuid>first</uuid></hardware><hardware><uuid>second</uuid>"
                                          "</hardware><quickStats><uptime>77</uptime></quickStats>"
                                          "<config><product><version>7.0.3</version><build>1</build>"
                                          "<apiVersion>7.0</apiVersion></product></config>");
    CFakeVcenterHost emptyUuid = CFakeVcenterHost::numbered(2);
    emptyUuid.uuid.clear();
    CFakeVcenterHost broken = CFakeVcenterHost::numbered(3);
    // Accepted inside the envelope, but its prefix is declared nowhere.
    broken.summaryXml = QStringLiteral("<hardware><nowhere:uuid>x</nowhere:uuid></hardware>") + QString(3000, QLatin1Char(' '));
    CFakeVcenterHost padded = CFakeVcenterHost::numbered(4);
    padded.name = QStringLiteral("  esx4 & co.lab.local \t");
    CFakeVcenterHost nameless = CFakeVcenterHost::numbered(5);
    nameless.withoutName = true;
    CFakeVcenterHost envelopePrefix = CFakeVcenterHost::numbered(6);
    // Its prefix is declared on the envelope only, which is in scope for the summary too.
    envelopePrefix.summaryXml = QStringLiteral("<hardware><soapenc:uuid>declared-outside</soapenc:uuid></hardware>");
    hosts << twoBoards << emptyUuid << broken << padded << nameless << envelopePrefix;
    m_vcenter.setHosts(hosts);
    // The summary comes before the name in every object.
    m_vcenter.setPropertyOrder({QStringLiteral("summary"), QStringLiteral("name")});

    vmwCommonDataRecord record;
    hostData earlier;
    earlier.hostId = QStringLiteral("kept");
    record.hosts.append(earlier);
    ASSERT_EQ(listHosts(record).code, CE_SUCCESS);

    ASSERT_EQ(record.hosts.size(), 6) << "the earlier entry plus five named hosts";
    EXPECT_EQ(record.hostsLeftOut, 1) << "the nameless object is counted, so the list is known to be partial";
    EXPECT_EQ(record.hosts.at(0).hostId, QLatin1String("kept"));
    const hostData& first = record.hosts.at(1);
    EXPECT_EQ(first.profileUuid, QLatin1String("second"));
    EXPECT_EQ(first.upTime, QLatin1String("77"));
    EXPECT_EQ(first.osVersion, QLatin1String("7.0.3"));
    EXPECT_EQ(first.apiVersion, QLatin1String("7.0"));
    const hostData& second = record.hosts.at(2);
    EXPECT_TRUE(second.profileUuid.isEmpty());
    EXPECT_TRUE(m_vcenter.showedUptime(second.hostId, emptyUuid.uptimeSeconds, second.upTime)) << second.upTime.toStdString();
    const hostData& third = record.hosts.at(3);
    EXPECT_EQ(third.hostId, broken.name);
    EXPECT_TRUE(third.profileUuid.isEmpty() && third.upTime.isEmpty() && third.osVersion.isEmpty()
                && third.build.isEmpty() && third.apiVersion.isEmpty());
    EXPECT_EQ(record.hosts.at(4).hostId, QLatin1String("esx4 & co.lab.local"));
    EXPECT_EQ(record.hosts.at(4).build, padded.build);
    EXPECT_EQ(record.hosts.at(5).profileUuid, QLatin1String("declared-outside"));

    // The summary that cannot be read costs one short line, never its text.
    const QString log = debugLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Profile UUID is Empty")));
    const QStringList unreadable = log.split(QLatin1Char('\n')).filter(QStringLiteral("could not be read"));
    ASSERT_EQ(unreadable.size(), 1) << qPrintable(log);
    EXPECT_TRUE(unreadable.first().contains(broken.name));
    EXPECT_LT(unreadable.first().size(), 300) << qPrintable(unreadable.first());
    EXPECT_FALSE(log.contains(QStringLiteral("nowhere:uuid")));
}

TEST_F(SoapVMwareApiTest, DebugLogHoldsNeitherPasswordNorSessionCookie)
{
    m_vcenter.setHostCount(2);
    vmwCommonDataRecord record;
    ASSERT_EQ(listHosts(record).code, CE_SUCCESS);
    vmwCommonDataRecord refused;
    ASSERT_EQ(listHosts(refused, QStringLiteral("Wrong-pw-123")).code, CE_LOGIN_DENIED);
    const QByteArray cookie = m_vcenter.calls().at(2).cookie;
    ASSERT_FALSE(cookie.isEmpty());

    const QString log = debugLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Command name = 6")));
    EXPECT_TRUE(log.contains(QStringLiteral("Login on 127.0.0.1 failed")));
    EXPECT_FALSE(log.contains(QLatin1String(PASSWORD)));
    EXPECT_FALSE(log.contains(QStringLiteral("Wrong-pw-123")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(cookie)));
    // The record layout: level, time, source file and line, text.
    const QString firstLine = log.section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(firstLine.startsWith(QStringLiteral("[INFO] :: "))) << qPrintable(firstLine);
    EXPECT_EQ(firstLine.count(QStringLiteral(" :: ")), 3) << qPrintable(firstLine);
    EXPECT_TRUE(firstLine.contains(QStringLiteral("soapvmwareapi.cpp:"))) << qPrintable(firstLine);
}

// The reading writes its lines together at its end, and more than the held bound on the way:
// none is lost, none is written twice, and they keep the order of the hosts.
TEST_F(SoapVMwareApiTest, EveryDebugLineOfALargeInventoryIsWrittenInOrder)
{
    QList<CFakeVcenterHost> hosts;
    for (int i = 1; i <= 120; ++i) {
        CFakeVcenterHost host = CFakeVcenterHost::numbered(i);
        // Long names, so the lines pass the bound of the held lines.
        host.name = QStringLiteral("esx%1-%2.lab.local").arg(i).arg(QString(9000, QLatin1Char('n')));
        hosts << host;
    }
    m_vcenter.setHosts(hosts);
    vmwCommonDataRecord record;
    ASSERT_EQ(listHosts(record).code, CE_SUCCESS);
    ASSERT_EQ(record.hosts.size(), hosts.size());

    const QString log = debugLog();
    ASSERT_GT(log.toUtf8().size(), 1 << 20);
    QStringList named;
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const int at = line.indexOf(QStringLiteral(" :: Host name = "));
        if (at >= 0)
            named << line.mid(at + 16);
    }
    QStringList expected;
    for (const CFakeVcenterHost& host : hosts)
        expected << host.name;
    EXPECT_EQ(named, expected);
    EXPECT_EQ(log.count(QStringLiteral(" :: propertyName = summary")), hosts.size());
    EXPECT_EQ(log.count(QStringLiteral(" :: Command name = 6")), 1);
}

TEST_F(SoapVMwareApiTest, InventoryAndRebootRunSideBySide)
{
    m_vcenter.setHostCount(40);
    const CFakeVcenterHost target = CFakeVcenterHost::numbered(7);
    vmwCommonDataRecord inventory;
    inventory.command = VC_GET_CIM_MANAGED_HOSTS;
    vmwCommonDataRecord boot;
    boot.command = VC_REBOOT_HOST;
    boot.hostAddress = target.ipAddress.toStdString();
    Napi lister(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
                QLatin1String(PASSWORD));
    Napi rebooter(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT,
                  QLatin1String(USER), QLatin1String(PASSWORD));
    ASSERT_EQ(lister.getManagedHostList(&inventory), Napi::NAPI_NO_ERROR);
    ASSERT_EQ(rebooter.rebootHost(&boot), Napi::NAPI_NO_ERROR);
    QElapsedTimer elapsed;
    elapsed.start();
    Napi::NapiStatusStruct listed = lister.GetCurrentStatus();
    Napi::NapiStatusStruct rebooted = rebooter.GetCurrentStatus();
    while ((!listed.completed || !rebooted.completed) && elapsed.elapsed() < WAIT_MS) {
        listed = lister.GetCurrentStatus();
        rebooted = rebooter.GetCurrentStatus();
    }
    ASSERT_TRUE(listed.completed && rebooted.completed);
    EXPECT_EQ(listed.code, CE_SUCCESS);
    EXPECT_EQ(rebooted.code, CE_SUCCESS);
    for (Napi* napi : {&lister, &rebooter}) {
        ASSERT_EQ(napi->Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(*napi, WAIT_MS).code, CE_SUCCESS);
    }
    EXPECT_EQ(inventory.hosts.size(), 40);
    EXPECT_EQ(m_vcenter.rebootedHosts(), QStringList{target.name});
    EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
    EXPECT_EQ(m_vcenter.openSessions(), 0);
}

TEST_F(SoapVMwareApiTest, Ipv6AddressIsBracketedAndChecked)
{
    CFakeVcenter v6;
    if (!v6.start(QHostAddress(QHostAddress::LocalHostIPv6)))
        GTEST_SKIP() << "no IPv6 loopback here";
    v6.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
    usePort(v6.port());
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        SoapVMwareApi client(QLatin1String(host), SoapVMwareApi::DEFAULT_SOAP_PORT);
        EXPECT_EQ(client.endpoint(), QStringLiteral("https://[::1]:%1/sdk").arg(v6.port()));
        EXPECT_EQ(client.login(QLatin1String(USER), QLatin1String(PASSWORD)), CE_SUCCESS);
        EXPECT_EQ(client.Close(), CE_SUCCESS);
    }
    EXPECT_EQ(v6.openSessions(), 0);
}

namespace {

// Bounded wait until the fake vCenter has received `operation`.
bool waitForOperation(const CFakeVcenter& vcenter, const QString& operation, int timeoutMs = WAIT_MS)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!vcenter.operations().contains(operation)) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

// A vCenter that never answers: the wait's limit cancels the call, the request really ends, and
// its outcome reaches the caller's record.
TEST_F(SoapVMwareApiTest, CancelledRequestEndsAndReportsIntoTheRecord)
{
    m_vcenter.setHostCount(2);
    m_vcenter.failStep(QStringLiteral("RetrieveProperties"), CFakeVcenter::Hang);
    vmwCommonDataRecord record;
    record.command = VC_GET_CIM_MANAGED_HOSTS;
    Napi napi(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
              QLatin1String(PASSWORD));
    ASSERT_EQ(napi.getManagedHostList(&record), Napi::NAPI_NO_ERROR);
    ASSERT_TRUE(waitForOperation(m_vcenter, QStringLiteral("RetrieveProperties")));
    EXPECT_TRUE(napi.WaitCurrentOperationCompleted(1));
    const Napi::NapiStatusStruct status = napi.GetCurrentStatus();
    EXPECT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_TIMED_OUT);
    EXPECT_EQ(record.errorCode, 1015);
    EXPECT_TRUE(record.hosts.isEmpty());
    // After the cancel only the logout goes out: the view ends with the session.
    const QStringList operations = m_vcenter.operations();
    EXPECT_EQ(operations.mid(operations.indexOf(QStringLiteral("RetrieveProperties")) + 1),
              QStringList{QStringLiteral("Logout")});
    EXPECT_EQ(m_vcenter.openSessions(), 0);
    EXPECT_EQ(napi.Close(), Napi::NAPI_NOT_CONNECTED) << "the failed request ended the worker";
}

namespace {

// A loopback port that takes no connection to its end: its queue of accepted connections is
// full (two fillers behind a backlog of 0) and nothing accepts, so a further connect stays
// unanswered as to a host that has gone quiet. Closes its sockets when it goes.
class CFullListener
{
public:
    CFullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        for (int& filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~CFullListener()
    {
        for (int socket : m_fillers)
            if (socket >= 0)
                ::close(socket);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
    quint16 m_port = 0;
};

} // namespace

// A cancel ends a call that is still looking vCenter's name up, connecting or in its TLS
// handshake as it ends one waiting for an answer, long before the connect's own limit (30 s), which would outlast the facade's
// grace for a cancelled request: the request really ends, is told as a time-out, and no worker
// is left behind.
TEST_F(SoapVMwareApiTest, ACancelEndsACallThatStillConnectsOrShakesHands)
{
    CFullListener full;
    ASSERT_NE(full.port(), 0);
    CScopedTestResolver resolver(CScopedTestResolver::Answers(), {"slow.example"});
    struct Case {
        const char* name;
        quint16 port;
        std::function<bool()> reached;
        QString host;
    };
    const Case cases[] = {
        {"TLS handshake with a vCenter that took the connection and never answers", m_vcenter.port(),
         [this] { return m_vcenter.http().connectionCount() > 0; }, QStringLiteral("127.0.0.1")},
        {"connect to a host that takes no connection", full.port(), [] { return true; }, QStringLiteral("127.0.0.1")},
        {"look-up of a name its resolver never answers", m_vcenter.port(),
         [&resolver] { return resolver.asked("slow.example") > 0; }, QStringLiteral("slow.example")},
    };
    m_vcenter.setFrozen(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usePort(c.port);
        Napi napi(Napi::SOAP_VIM25, c.host, SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
                  QLatin1String(PASSWORD));
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        QElapsedTimer waited;
        waited.start();
        while (!c.reached() && waited.elapsed() < WAIT_MS)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(c.reached());
        // The request is still on its way after a second's wait, is cancelled, and has ended
        // within the grace.
        EXPECT_TRUE(napi.WaitCurrentOperationCompleted(1));
        const Napi::NapiStatusStruct status = napi.GetCurrentStatus();
        EXPECT_TRUE(status.completed);
        EXPECT_EQ(status.code, CE_TIMED_OUT);
        EXPECT_EQ(napi.Close(), Napi::NAPI_NOT_CONNECTED) << "the failed request ended the worker";
    }
    EXPECT_TRUE(m_vcenter.operations().isEmpty());
}

// The facade goes while its worker waits for vCenter: the worker ends with it, and the caller's
// record, which may go right after, is never written, also when vCenter answers later.
TEST_F(SoapVMwareApiTest, DeletingTheFacadeMidRequestLeavesTheRecordAlone)
{
    auto vcenter = std::make_unique<CFakeVcenter>();
    ASSERT_TRUE(vcenter->start());
    vcenter->setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
    vcenter->setHostCount(2);
    vcenter->failStep(QStringLiteral("RetrieveProperties"), CFakeVcenter::Hang);
    usePort(vcenter->port());
    vmwCommonDataRecord record;
    record.command = VC_GET_CIM_MANAGED_HOSTS;
    auto napi = std::make_unique<Napi>(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"),
                                       SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
                                       QLatin1String(PASSWORD));
    ASSERT_EQ(napi->getManagedHostList(&record), Napi::NAPI_NO_ERROR);
    ASSERT_TRUE(waitForOperation(*vcenter, QStringLiteral("RetrieveProperties")));
    napi.reset();
    EXPECT_EQ(NapiThread::liveCount(), 0) << "the worker ended with its facade";
    EXPECT_EQ(vcenter->openSessions(), 0) << "the worker logged out on its way";
    // A worker that had outlived its facade would complete now.
    vcenter.reset();
    EXPECT_TRUE(waitForNoWorkers(WAIT_MS));
    EXPECT_EQ(record.errorCode, 0);
    EXPECT_TRUE(record.errorText.empty());
    EXPECT_TRUE(record.hosts.isEmpty());
}

// Every SOAP call has a total limit, also while vCenter keeps the connection open and silent;
// the failure path still ends the session.
TEST_F(SoapVMwareApiTest, EachCallEndsAtItsTotalLimit)
{
    m_vcenter.setHostCount(2);
    m_vcenter.failStep(QStringLiteral("RetrieveProperties"), CFakeVcenter::Hang);
    SoapVMwareApi client(QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT);
    EXPECT_EQ(client.callTimeLimitMs(), SoapVMwareApi::CALL_TIMEOUT_SECONDS * 1000);
    client.setCallTimeLimitMs(1500);
    vmwCommonDataRecord record;
    record.command = VC_GET_CIM_MANAGED_HOSTS;
    EXPECT_EQ(client.getManagedHostList(QLatin1String(USER), QLatin1String(PASSWORD), &record), CE_TIMED_OUT);
    EXPECT_EQ(record.errorCode, 1015);
    EXPECT_TRUE(record.hosts.isEmpty());
    const QStringList operations = m_vcenter.operations();
    const int hung = operations.indexOf(QStringLiteral("RetrieveProperties"));
    ASSERT_GE(hung, 0);
    EXPECT_EQ(operations.mid(hung + 1), (QStringList{QStringLiteral("DestroyView"), QStringLiteral("Logout")}));
    EXPECT_EQ(m_vcenter.openSessions(), 0);
    EXPECT_TRUE(debugLog().contains(QStringLiteral("passed its limit of 1500 ms")));
    client.setCallTimeLimitMs(0);
    EXPECT_EQ(client.callTimeLimitMs(), SoapVMwareApi::CALL_TIMEOUT_SECONDS * 1000);
}

// ---- patch installation ----

namespace {

// The limit of a patch task, shortened for one test.
class TaskLimit
{
public:
    explicit TaskLimit(int milliseconds) { SoapVMwareApi::setTaskWaitLimitMs(milliseconds); }
    ~TaskLimit() { SoapVMwareApi::setTaskWaitLimitMs(0); }
};

const QStringList SESSION_CLOSE = {QStringLiteral("RetrieveServiceContent"), QStringLiteral("Logout")};

} // namespace

class SoapVMwarePatchTest : public SoapVMwareApiTest
{
protected:
    enum Route {
        AfterLogin, // the facade's Login, then the record through SendRawData
        OwnWorker   // the record through a call that makes its own worker and session
    };

    void SetUp() override
    {
        SoapVMwareApiTest::SetUp();
        // The second host answers to the address the client connects to.
        QList<CFakeVcenterHost> hosts;
        for (int i = 1; i <= 3; ++i)
            hosts << CFakeVcenterHost::numbered(i);
        hosts[1].ipAddress = QStringLiteral("127.0.0.1");
        m_vcenter.setHosts(hosts);
    }

    // A patch installation through a fresh facade, closed afterwards.
    FacadeRun install(vmwCommonDataRecord& record, Route route = AfterLogin)
    {
        record.command = VC_INSTALL_PATCH;
        FacadeRun result;
        Napi napi(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT,
                  QLatin1String(USER), QLatin1String(PASSWORD));
        if (route == AfterLogin) {
            EXPECT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
            const Napi::NapiStatusStruct login = waitForCompletion(napi, WAIT_MS);
            EXPECT_TRUE(login.completed);
            EXPECT_EQ(login.code, CE_SUCCESS);
            EXPECT_EQ(napi.SendRawData(static_cast<void*>(&record)), Napi::NAPI_NO_ERROR);
        } else {
            EXPECT_EQ(napi.getCIMServicesTicket(&record), Napi::NAPI_NO_ERROR);
        }
        const Napi::NapiStatusStruct status = waitForCompletion(napi, WAIT_MS);
        EXPECT_TRUE(status.completed);
        result.code = status.code;
        result.close = napi.Close();
        if (result.close == Napi::NAPI_NO_ERROR) {
            EXPECT_EQ(waitForCompletion(napi, WAIT_MS).code, CE_SUCCESS);
        }
        return result;
    }
};

TEST_F(SoapVMwarePatchTest, InstallSucceedsFailsFindsNoManagerOrGivesUpOnATaskThatNeverEnds)
{
    const QString resultText = QStringLiteral("<version>1.40</version><status><statusCode>installed</statusCode>"
                                              "</status><xmlResult>&lt;esxupdate-response&gt;&lt;reboot&gt;true"
                                              "&lt;/reboot&gt;&lt;/esxupdate-response&gt;</xmlResult>");
    const TaskLimit limit(1500);
    struct Case {
        const char* what;
        CFakeVcenter::PatchOutcome outcome;
        QString text;
        QString hostAddress; // empty: the client's own host
        Route route;
        int code;
        bool taskStarted;
        QString logLine;     // a line the debug log must hold
    };
    const CFakeVcenterHost third = CFakeVcenterHost::numbered(3);
    const Case cases[] = {
        {"succeeds on the named host", CFakeVcenter::PatchSucceeds, resultText, third.ipAddress, AfterLogin, 0, true,
         QStringLiteral("succeeded")},
        {"succeeds on the client's own host", CFakeVcenter::PatchSucceeds, resultText, QString(), AfterLogin, 0, true,
         QStringLiteral("succeeded")},
        {"succeeds in a session of its own", CFakeVcenter::PatchSucceeds, resultText, third.ipAddress, OwnWorker, 0,
         true, QStringLiteral("succeeded")},
        {"task fails", CFakeVcenter::PatchFails, QStringLiteral("Could not download from depot"), third.ipAddress,
         AfterLogin, 1012, true, QStringLiteral("failed: Could not download from depot")},
        {"no patch manager", CFakeVcenter::NoPatchManager, QString(), third.ipAddress, AfterLogin, 1015, false,
         QStringLiteral("No patch manager found for host")},
        {"no host has the address", CFakeVcenter::PatchSucceeds, QString(), QStringLiteral("192.0.2.7"), AfterLogin,
         1015, false, QStringLiteral("no host has the address 192.0.2.7")},
        {"task never ends", CFakeVcenter::PatchNeverEnds, QString(), third.ipAddress, AfterLogin, 1012, true,
         QStringLiteral("did not end within its limit of 1500 ms")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearLog();
        m_vcenter.setPatchOutcome(c.outcome, c.text, 2);
        vmwCommonDataRecord record;
        record.patchLocation = "https://depot.lab.local/bundles/esx-patch.zip";
        record.useHostAddress = !c.hostAddress.isEmpty();
        record.hostAddress = c.hostAddress.toStdString();
        record.taskResultText = "left from before";
        const FacadeRun result = install(record, c.route);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.close, Napi::NAPI_NO_ERROR) << "a patch request keeps the worker for Close";
        EXPECT_EQ(record.taskResultText, c.code == 0 ? c.text.toStdString() : std::string());

        const QList<CFakeVcenterPatchRequest> requests = m_vcenter.patchRequests();
        ASSERT_EQ(requests.size(), c.taskStarted ? 1 : 0);
        const QStringList operations = m_vcenter.operations();
        if (c.taskStarted) {
            // Only the host that was asked for is patched, never another of the vCenter.
            const QString patched = c.hostAddress.isEmpty() ? m_vcenter.hosts().at(1).name : third.name;
            EXPECT_EQ(requests.at(0).host.toStdString(), patched.toStdString());
            ASSERT_EQ(requests.at(0).vibUrls.size(), 1);
            EXPECT_EQ(requests.at(0).vibUrls.at(0).toStdString(), record.patchLocation);
            const int started = operations.indexOf(QStringLiteral("InstallHostPatchV2_Task"));
            ASSERT_GE(started, 0);
            EXPECT_EQ(operations.mid(started - 2, 2),
                      (QStringList{QStringLiteral("FindByIp"), QStringLiteral("RetrieveProperties")}));
            // The task is looked at until it ends: twice running, then once more.
            if (c.outcome != CFakeVcenter::PatchNeverEnds) {
                EXPECT_EQ(m_vcenter.taskLooks(), 3);
            } else {
                EXPECT_GE(m_vcenter.taskLooks(), 3);
            }
        } else {
            EXPECT_FALSE(operations.contains(QStringLiteral("InstallHostPatchV2_Task")));
        }
        // A success leaves the session to Close; a failure ends it at once, and Close sends nothing.
        if (c.code == 0) {
            EXPECT_EQ(operations.mid(operations.size() - 2), SESSION_CLOSE);
        } else {
            EXPECT_EQ(operations.last(), QStringLiteral("Logout"));
        }
        EXPECT_EQ(operations.count(QStringLiteral("Login")), 1);
        EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
        EXPECT_EQ(m_vcenter.openSessions(), 0);
        EXPECT_TRUE(debugLog().contains(c.logLine)) << qPrintable(c.logLine);
    }
}

// The caller's location goes as the text of the one vibUrls element whatever it holds, the
// signature check is switched off only when asked, and neither password reaches the log.
TEST_F(SoapVMwarePatchTest, LocationIsOneValueAndTheSignatureOptionOnlyWhenAsked)
{
    const QString location =
        QStringLiteral("https://depot:Depot-pw-77@depot.lab.local/b.zip?a=1&b=<x>\"y\"</vibUrls><vibUrls>evil\nnext");
    for (const bool noSigCheck : {false, true}) {
        SCOPED_TRACE(noSigCheck ? "no signature check" : "signature checked");
        m_vcenter.clearLog();
        vmwCommonDataRecord record;
        record.patchLocation = location.toStdString();
        record.noSigCheck = noSigCheck;
        record.useHostAddress = true;
        record.hostAddress = CFakeVcenterHost::numbered(1).ipAddress.toStdString();
        ASSERT_EQ(install(record).code, CE_SUCCESS);
        const QList<CFakeVcenterPatchRequest> requests = m_vcenter.patchRequests();
        ASSERT_EQ(requests.size(), 1);
        ASSERT_EQ(requests.at(0).vibUrls.size(), 1) << "the location's text made no element of its own";
        EXPECT_EQ(requests.at(0).vibUrls.at(0).toStdString(), location.toStdString());
        EXPECT_EQ(requests.at(0).withOptions, noSigCheck);
        EXPECT_EQ(requests.at(0).cmdOption.toStdString(), noSigCheck ? "--nosigcheck" : "");
        EXPECT_EQ(requests.at(0).host.toStdString(), CFakeVcenterHost::numbered(1).name.toStdString());
    }
    const QString log = debugLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Command name = 4")));
    EXPECT_TRUE(log.contains(QStringLiteral("https://***@depot.lab.local/b.zip")));
    EXPECT_FALSE(log.contains(QStringLiteral("Depot-pw-77")));
    EXPECT_FALSE(log.contains(QLatin1String(PASSWORD)));
    EXPECT_FALSE(log.contains(QStringLiteral("\nnext"))) << "the location's line end stays out of the log";
}

// A facade deleted while its worker follows a task that never ends: the worker sees the cancel
// between two looks and ends at once, not at the task's limit.
TEST_F(SoapVMwarePatchTest, DeletingTheFacadeEndsTheTaskFollowUp)
{
    m_vcenter.setPatchOutcome(CFakeVcenter::PatchNeverEnds);
    vmwCommonDataRecord record;
    record.command = VC_INSTALL_PATCH;
    record.patchLocation = "https://depot.lab.local/bundles/esx-patch.zip";
    auto napi = std::make_unique<Napi>(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"),
                                       SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER),
                                       QLatin1String(PASSWORD));
    ASSERT_EQ(napi->getCIMServicesTicket(&record), Napi::NAPI_NO_ERROR);
    QElapsedTimer elapsed;
    elapsed.start();
    while (m_vcenter.taskLooks() < 2 && elapsed.elapsed() < WAIT_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_GE(m_vcenter.taskLooks(), 2);
    napi.reset();
    EXPECT_EQ(NapiThread::liveCount(), 0) << "the worker ended with its facade";
    EXPECT_TRUE(record.taskResultText.empty());
    EXPECT_EQ(SoapVMwareApi::taskWaitLimitMs(), SoapVMwareApi::TASK_WAIT_SECONDS * 1000 / CGlobal::timeScale());
}
