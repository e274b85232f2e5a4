// The host inventory of each poll against the fake vCenter: which hosts are taken, resolved and
// handed on; hosts that vanish, fail to be listed or belong to another vCenter; and hosts whose
// names or the server's XML are not plain ASCII with "xsi".
#include "vmware/vcenter/vcentertestutil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <thread>

#include "clients/lookuptestutil.h"
#include "napilog.h"
#include "scopedenv.h"
#include "servicestop.h"

TEST_F(VcenterInterfaceTest, FirstPollTakesTheHostsItCanUseAndHandsOnTheNewOne)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    for (const CFakeVcenter::NamespaceStyle style : {CFakeVcenter::XsiOnEnvelope, CFakeVcenter::PrefixOnValue}) {
        SCOPED_TRACE(style == CFakeVcenter::XsiOnEnvelope ? "xsi on the envelope" : "prefix declared on each value");
        makeInterface();
        ASSERT_EQ(m_interface->initialize(), 0);
        m_vcenter.setNamespaceStyle(style);

        CFakeVcenterHost literal = CFakeVcenterHost::numbered(1);
        literal.name = QStringLiteral("10.20.0.7"); // listed by its address: no look-up
        literal.version = QStringLiteral("7.0.3");
        literal.apiVersion = QStringLiteral("7.0.3");
        CFakeVcenterHost older = CFakeVcenterHost::numbered(2); // ESXi 6.7 with API 6.7: not supported
        CFakeVcenterHost unresolvable = CFakeVcenterHost::numbered(3);
        unresolvable.apiVersion = QStringLiteral("6.7.2");
        m_vcenter.setHosts({literal, older, unresolvable});

        const HostDataList changed = poll();
        ASSERT_EQ(changed.size(), 1);
        const hostData& entry = changed.first();
        EXPECT_EQ(entry.hostId, literal.name);
        EXPECT_EQ(entry.hostIp, literal.name);
        EXPECT_EQ(entry.profileUuid, literal.uuid);
        EXPECT_TRUE(m_vcenter.showedUptime(literal.name, literal.uptimeSeconds, entry.upTime)) << entry.upTime.toStdString();
        EXPECT_EQ(entry.vCenterIp, firstAddress());
        EXPECT_FALSE(entry.removed);
        EXPECT_TRUE(entry.osVersion.isEmpty() && entry.build.isEmpty() && entry.apiVersion.isEmpty());
        EXPECT_EQ(ids(m_interface->cachedHosts()), QStringList{literal.name});
        EXPECT_EQ(status(), QStringLiteral("ConnectionSuccess"));
        // One session for the poll.
        EXPECT_EQ(count(m_vcenter.operations(), "Login"), 1);

        // Only the uptime moved: renewed in the cache, nothing handed on.
        literal.uptimeSeconds = 5;
        m_vcenter.setHosts({literal, older, unresolvable});
        EXPECT_TRUE(poll().isEmpty());
        QString upTime;
        ASSERT_EQ(m_interface->getUpTimeForHostIP(literal.name, upTime), 0);
        EXPECT_TRUE(m_vcenter.showedUptime(literal.name, 5, upTime)) << upTime.toStdString();
        m_vcenter.clearLog();
    }
    const QString log = m_log.text();
    EXPECT_TRUE(log.contains(QStringLiteral("KYTESXi does not support OS version 6.7.0")));
    EXPECT_TRUE(log.contains(QStringLiteral("failed to translate to an IP")));
}

TEST_F(VcenterInterfaceTest, VersionRuleAndTheChoiceOfAddress)
{
    struct Version {
        const char* os;
        const char* api;
        bool accepted;
    };
    const Version versions[] = {
        {"6.7.0", "6.7", false}, {"6.7.0", "6.7.0", false}, {"6.7.0", "6.7.2", true}, {"6.5.0", "6.5", true},
    };
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    QList<CFakeVcenterHost> hosts;
    QStringList accepted;
    for (int i = 0; i < 4; ++i) {
        CFakeVcenterHost host = resolvableHost(i + 1);
        host.version = QLatin1String(versions[i].os);
        host.apiVersion = QLatin1String(versions[i].api);
        hosts << host;
        if (versions[i].accepted)
            accepted << host.name;
    }
    m_vcenter.setHosts(hosts);
    EXPECT_EQ(ids(poll()), accepted);

    struct Choice {
        const char* what;
        QStringList addresses;
        int result;
        const char* chosen;
    };
    const Choice choices[] = {
        {"IPv4 before IPv6, whatever the order", {QStringLiteral("2001:db8::5"), QStringLiteral("10.1.1.5")}, 0, "10.1.1.5"},
        {"IPv6 alone", {QStringLiteral("2001:db8::5")}, 0, "2001:db8::5"},
        {"loopback and link-local only", {QStringLiteral("::1"), QStringLiteral("127.0.0.1"), QStringLiteral("fe80::1")}, 1, ""},
        {"scoped addresses dropped", {QStringLiteral("fe80::2%eth0"), QStringLiteral("10.1.1.6")}, 0, "10.1.1.6"},
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.what);
        QList<QHostAddress> addresses;
        for (const QString& text : c.addresses)
            addresses << QHostAddress(text);
        QString hostIp = QStringLiteral("kept");
        EXPECT_EQ(CVcenterInterface::selectHostAddress(addresses, hostIp), c.result);
        EXPECT_EQ(hostIp, c.result == 0 ? QLatin1String(c.chosen) : QStringLiteral("kept"));
    }
    QString hostIp;
    ASSERT_EQ(m_interface->resolveIPAddress(QStringLiteral("2001:db8::9"), hostIp), 0);
    EXPECT_EQ(hostIp, QStringLiteral("2001:db8::9"));
    EXPECT_EQ(m_interface->resolveIPAddress(QStringLiteral("unknown.lab"), hostIp), 1);
}

// Without a resolver of the test's own, names go to the system's look-up, here one that the
// machine answers itself; its only addresses are loopback ones, which no host is reached by.
TEST_F(VcenterInterfaceTest, TheSystemLookUpAnswersWithinItsBound)
{
    CVcenterInterface plain;
    QString hostIp = QStringLiteral("kept");
    EXPECT_EQ(plain.resolveIPAddress(QStringLiteral("localhost"), hostIp), 1);
    EXPECT_EQ(hostIp, QStringLiteral("kept"));
    const QString log = m_log.text();
    EXPECT_FALSE(log.contains(QStringLiteral("empty IP address list"))) << "addresses came back";
    EXPECT_FALSE(log.contains(QStringLiteral("did not resolve within")));

    // One name on its own, answered by the machine itself within the bound.
    const QList<QHostAddress> local = CVcenterInterface::fromName(QStringLiteral("localhost"), 30000);
    ASSERT_FALSE(local.isEmpty());
    EXPECT_TRUE(local.first().isLoopback());
}

// A poll's look-up of the host names vCenter lists waits for no resolver once the service's stop
// has begun: it ends at once, long before its bound, with the names unanswered, logged as the
// stop's cut and not as names that did not resolve, also where the poll takes the addresses of
// the names vCenter listed; the look-ups left behind end with their resolver.
TEST_F(VcenterInterfaceTest, TheStopCutsThePollsLookUpOfHostNames)
{
    const int boundMs = CScopedEnv::slowedBoundMs(20000);
    CVcenterInterface listed;
    // The service's own look-up, with a bound the stop must come well within.
    listed.setHostResolver([boundMs](const QStringList& names, int) {
        QHash<QString, QList<QHostAddress>> found;
        for (const QString& name : names)
            found.insert(name, CVcenterInterface::fromName(name, boundMs));
        return found;
    });
    struct Case {
        const char* name;
        std::function<bool()> lookUp; // true when no address came back
    };
    const Case cases[] = {
        {"one name on its own",
         [boundMs] { return CVcenterInterface::fromName(QStringLiteral("slow.lab"), boundMs).isEmpty(); }},
        {"a name vCenter listed",
         [&listed] {
             QString hostIp;
             return listed.resolveIPAddress(QStringLiteral("slow.lab"), hostIp) == 1 && hostIp.isEmpty();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int logFrom = m_log.text().size();
        CScopedTestResolver resolver(CScopedTestResolver::Answers{{"esx1.lab", "10.0.0.11"}}, {"slow.lab"});
        std::atomic<bool> unanswered{false};
        std::atomic<bool> ended{false};
        std::thread poll([&] {
            unanswered = c.lookUp();
            ended = true;
        });
        ASSERT_TRUE(resolver.waitUntilAsked("slow.lab", CScopedEnv::slowedBoundMs(10000)));
        QElapsedTimer sinceStop;
        sinceStop.start();
        CServiceStop::begin();
        while (!ended && sinceStop.elapsed() < CScopedEnv::slowedBoundMs(30000))
            QThread::msleep(5);
        const qint64 tookMs = sinceStop.elapsed();
        poll.join();
        CServiceStop::resetForTest();
        EXPECT_LT(tookMs, CScopedEnv::slowedBoundMs(1000));
        EXPECT_TRUE(unanswered.load());
        const QString log = m_log.text().mid(logFrom);
        EXPECT_TRUE(log.contains(QStringLiteral("The service's stop cut the look-up of 1 host names"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("did not resolve within"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("failed to resolve"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
        // Without a stop the same look-up answers.
        const QList<QHostAddress> answered = CVcenterInterface::fromName(QStringLiteral("esx1.lab"), 600000);
        EXPECT_EQ(answered, QList<QHostAddress>{QHostAddress(QStringLiteral("10.0.0.11"))});
    }
}

// A host that vCenter stops listing is reported as removed at every poll until the appliance
// interface drops it; one that comes back is reported again and no longer flagged.
TEST_F(VcenterInterfaceTest, AVanishedHostIsFlaggedRemovedUntilDroppedAndClearedWhenBack)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    const CFakeVcenterHost first = resolvableHost(1);
    const CFakeVcenterHost second = resolvableHost(2);
    m_vcenter.setHosts({first, second});
    EXPECT_EQ(ids(poll()), (QStringList{first.name, second.name}));

    m_vcenter.setHosts({first});
    for (int round = 0; round < 2; ++round) {
        const HostDataList changed = poll();
        ASSERT_EQ(changed.size(), 1);
        EXPECT_EQ(changed.first().hostId, second.name);
        EXPECT_TRUE(changed.first().removed);
    }

    m_vcenter.setHosts({first, second});
    HostDataList changed = poll();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().hostId, second.name);
    EXPECT_FALSE(changed.first().removed) << "back in the listing";
    EXPECT_TRUE(poll().isEmpty());

    m_vcenter.setHosts({first});
    ASSERT_EQ(poll().size(), 1);
    m_interface->slotRemoveHostData({second.name, QStringLiteral("never-cached")});
    EXPECT_EQ(ids(m_interface->cachedHosts()), QStringList{first.name});
    EXPECT_TRUE(poll().isEmpty()) << "a dropped host is not reported again";
    QString upTime = QStringLiteral("kept");
    EXPECT_EQ(m_interface->getUpTimeForHostIP(second.name, upTime), 1);
    EXPECT_EQ(upTime, QStringLiteral("kept"));
}

// A collection that fails, or whose answer is not the whole inventory, flags no host removed;
// the status tells what happened, and the session is ended on every path.
TEST_F(VcenterInterfaceTest, AFailedOrPartialCollectionFlagsNothing)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    const QList<CFakeVcenterHost> hosts = {resolvableHost(1), resolvableHost(2)};
    m_vcenter.setHosts(hosts);
    ASSERT_EQ(poll().size(), 2);
    EXPECT_TRUE(m_interface->lastInventoryComplete());

    struct Case {
        const char* what;
        const char* failing;          // operation made to fail, or null
        CFakeVcenter::FaultKind kind;
        bool wrongPassword;
        bool namelessHost;            // the answer leaves a host out
        const char* status;
        bool untrusted = false;       // vCenter's certificate is signed by an authority not trusted
    };
    const Case cases[] = {
        {"vCenter answers with an HTTP error", "RetrieveServiceContent", CFakeVcenter::HttpError, false, false,
         "ConnectionFailed"},
        {"credentials refused", nullptr, CFakeVcenter::SoapFault, true, false, "AuthenticationFailed"},
        {"the inventory fails", "RetrieveProperties", CFakeVcenter::SoapFault, false, false, "ConnectionFailed"},
        {"the inventory never comes", "RetrieveProperties", CFakeVcenter::Hang, false, false, "ConnectionFailed"},
        {"an object without its name", nullptr, CFakeVcenter::SoapFault, false, true, "ConnectionSuccess"},
        {"the certificate is not trusted", nullptr, CFakeVcenter::SoapFault, false, false, "ConnectionFailed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearFailures();
        m_vcenter.clearLog();
        if (c.failing)
            m_vcenter.failStep(QLatin1String(c.failing), c.kind);
        m_vcenter.setCredentials(QLatin1String(USER), c.wrongPassword ? QStringLiteral("changed") : QLatin1String(PASSWORD));
        QList<CFakeVcenterHost> listed = {hosts.first()};
        if (c.namelessHost) {
            CFakeVcenterHost nameless = hosts.last();
            nameless.withoutName = true;
            listed << nameless;
        }
        m_vcenter.setHosts(listed);
        std::unique_ptr<CScopedEnv> trust;
        if (c.untrusted)
            trust = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", QFile::encodeName(CFakeTls::files().otherCaCertificate));
        EXPECT_TRUE(poll().isEmpty()) << "nothing is flagged removed";
        EXPECT_FALSE(m_interface->lastInventoryComplete()) << "the appliance must not drop nodes of this poll";
        EXPECT_EQ(status(), QLatin1String(c.status));
        EXPECT_EQ(m_vcenter.openSessions(), 0);
        for (const hostData& host : m_interface->cachedHosts())
            EXPECT_FALSE(host.removed) << qPrintable(host.hostId);
    }
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("none of its hosts is flagged removed in this poll")));
}

// Each vCenter judges only its own hosts: neither flags the other's as removed, a failure of
// one leaves the other's alone, and a host that moves between them is a change, not a removal.
TEST_F(VcenterInterfaceTest, TwoVcentersKeepTheirHostsApart)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    addVcenterRow(QStringLiteral("second"), secondAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    const CFakeVcenterHost a1 = resolvableHost(1);
    const CFakeVcenterHost a2 = resolvableHost(2);
    const CFakeVcenterHost b1 = resolvableHost(3);
    m_vcenter.setHosts({a1, a2});
    second().setHosts({b1});

    HostDataList changed = poll();
    EXPECT_EQ(ids(changed), (QStringList{a1.name, a2.name, b1.name}));
    for (const hostData& host : changed)
        EXPECT_EQ(host.vCenterIp, host.hostId == b1.name ? secondAddress() : firstAddress());
    EXPECT_TRUE(poll().isEmpty()) << "no vCenter flags the other's hosts";

    second().setCredentials(QLatin1String(USER), QStringLiteral("changed"));
    EXPECT_TRUE(poll().isEmpty());
    second().setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));

    // a2 moves to the second vCenter.
    m_vcenter.setHosts({a1});
    second().setHosts({b1, a2});
    changed = poll();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().hostId, a2.name);
    EXPECT_EQ(changed.first().vCenterIp, secondAddress());
    EXPECT_FALSE(changed.first().removed);
    EXPECT_TRUE(poll().isEmpty());

    // A reboot goes to the vCenter named, and only there.
    EXPECT_EQ(m_interface->rebootHost(secondAddress(), b1.name), RC_OK);
    EXPECT_EQ(second().rebootedHosts(), QStringList{b1.name});
    EXPECT_TRUE(m_vcenter.rebootedHosts().isEmpty());
}

// A password outside ASCII reaches vCenter as typed (stored enciphered, deciphered, sent as
// UTF-8), and a host name outside ASCII comes back intact and is rebooted under that name.
TEST_F(VcenterInterfaceTest, PasswordAndHostNameOutsideAsciiRoundTrip)
{
    const QString password = QStringLiteral("Pässwörd-ü€-1");
    m_vcenter.setCredentials(QLatin1String(USER), password);
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress(), password);
    ASSERT_EQ(m_interface->initialize(), 0);
    EXPECT_EQ(CVcenterInterface::connectVcenter(firstAddress(), cipher(QLatin1String(USER)), cipher(password)), RC_OK);

    CFakeVcenterHost host = CFakeVcenterHost::numbered(1);
    host.name = QStringLiteral("ésx-ü01.lab");
    host.apiVersion = QStringLiteral("6.7.2");
    m_dns.insert(host.name, {QHostAddress(host.ipAddress)});
    m_vcenter.setHosts({host});
    const HostDataList changed = poll();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().hostId, host.name);
    EXPECT_EQ(changed.first().hostIp, host.ipAddress);
    EXPECT_EQ(m_interface->rebootHost(firstAddress(), host.name), RC_OK);
    EXPECT_EQ(m_vcenter.rebootedHosts(), QStringList{host.name});
    for (const auto& login : m_vcenter.logins())
        EXPECT_EQ(login.second, password);
}

// A host name that carries a line feed, the start of a record and an ESC byte, as vCenter lists
// it, reaches the main log and the network library's log only as escaped text inside records of
// the service's own: no line of either log starts the forged record, and no control byte lands.
TEST_F(VcenterInterfaceTest, HostNameWithControlCharactersCannotForgeALogLine)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    // The service's folder, where the library's log lives, as the service has it.
    QString failure;
    ASSERT_TRUE(CGlobal::makePrivateFolder(QFileInfo(NapiLog::logFilePath()).absolutePath(), failure))
        << failure.toStdString();
    QFile napiLog(NapiLog::logFilePath());
    const qint64 napiLogStart = napiLog.exists() ? napiLog.size() : 0;

    CFakeVcenterHost host = CFakeVcenterHost::numbered(1);
    host.name = QStringLiteral("esx\n[ERROR] :: FORGED\x1b[31m");
    host.apiVersion = QStringLiteral("6.7.2");
    m_vcenter.setHosts({host});
    // The name resolves nowhere: the host is not taken, and an error names it.
    EXPECT_TRUE(poll().isEmpty());

    const QString escapedName = QStringLiteral("esx\\n[ERROR] :: FORGED\\x1b[31m");
    ASSERT_TRUE(napiLog.open(QIODevice::ReadOnly));
    ASSERT_TRUE(napiLog.seek(napiLogStart));
    const struct {
        const char* name;
        QString text;
        QString record; // the record that names the host, on one line
    } logs[] = {
        {"main log", m_log.text(), QStringLiteral("Host Name %1 received from vCenter failed to resolve").arg(escapedName)},
        {"network library's log", QString::fromUtf8(napiLog.readAll()), QStringLiteral("Host name = %1").arg(escapedName)},
    };
    for (const auto& log : logs) {
        SCOPED_TRACE(log.name);
        const QStringList lines = log.text.split(QLatin1Char('\n'));
        int naming = 0;
        for (const QString& line : lines) {
            EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR] :: FORGED"))) << line.toStdString();
            naming += line.contains(log.record) ? 1 : 0;
        }
        EXPECT_GE(naming, 1) << log.text.toStdString();
        EXPECT_FALSE(log.text.contains(QChar(0x1b)));
        EXPECT_FALSE(log.text.contains(QStringLiteral("esx\n")));
    }
}

// An uptime is taken as of the moment its listing was asked for: vCenter reads it after that, so
// a boot time worked out from it is never later than the host's, however long vCenter takes to
// answer.
TEST_F(VcenterInterfaceTest, AnUptimeIsTakenAsOfTheMomentItsListingWasAskedFor)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    const CFakeVcenterHost host = resolvableHost(1);
    m_vcenter.setHosts({host});
    m_vcenter.setAnswerDelay(QStringLiteral("RetrieveProperties"), 300);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    (void)poll();
    QString upTime;
    qint64 collectedAtMs = 0;
    ASSERT_EQ(m_interface->getUpTimeForHostIP(host.name, upTime, collectedAtMs), 0);
    EXPECT_TRUE(m_vcenter.showedUptime(host.name, host.uptimeSeconds, upTime)) << upTime.toStdString();
    qint64 listedAtMs = 0;
    const QList<CFakeVcenterCall> calls = m_vcenter.calls();
    for (const CFakeVcenterCall& call : calls) {
        if (call.operation == QLatin1String("RetrieveProperties"))
            listedAtMs = call.receivedAtMs;
    }
    ASSERT_GT(listedAtMs, 0);
    EXPECT_GE(collectedAtMs, before);
    EXPECT_LE(collectedAtMs, listedAtMs) << "taken " << collectedAtMs - listedAtMs << " ms after vCenter read it";
}
