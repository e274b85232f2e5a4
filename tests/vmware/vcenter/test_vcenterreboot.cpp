// Host reboots through vCenter and uptime lookups for the node manager: the right host, found
// by its hardware UUID under its name, several hosts in one session, refusals that send
// nothing, and no lock held while the caller's thread waits and serves its events.
#include "vmware/vcenter/vcentertestutil.h"

#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include "clients/lookuptestutil.h"
#include "eventwait.h"
#include "servicestop.h"

namespace {

class VcenterRebootTest : public VcenterInterfaceTest
{
protected:
    void SetUp() override
    {
        VcenterInterfaceTest::SetUp();
        addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
        ASSERT_EQ(m_interface->initialize(), 0);
        for (int i = 1; i <= 4; ++i)
            m_hosts << resolvableHost(i);
        m_vcenter.setHosts(m_hosts);
        ASSERT_EQ(poll().size(), 4);
        m_vcenter.clearLog();
    }

    QString name(int number) const { return m_hosts.at(number - 1).name; }
    // The log breaks a long message into lines.
    static QString withoutSpaces(QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); }

    QList<CFakeVcenterHost> m_hosts;
};

} // namespace

TEST_F(VcenterRebootTest, SeveralHostsAreRebootedInOneSession)
{
    const QHash<QString, RetCode> results = m_interface->rebootHosts(firstAddress(), {name(1), name(3)});
    EXPECT_EQ(results.value(name(1), RC_FAILURE), RC_OK);
    EXPECT_EQ(results.value(name(3), RC_FAILURE), RC_OK);
    EXPECT_EQ(m_vcenter.rebootedHosts(), (QStringList{name(1), name(3)}));
    const QStringList operations = m_vcenter.operations();
    EXPECT_EQ(count(operations, "Login"), 1);
    EXPECT_EQ(count(operations, "Logout"), 1);
    EXPECT_EQ(count(operations, "FindByUuid"), 2);
    EXPECT_EQ(count(operations, "FindByIp"), 0);
    EXPECT_TRUE(m_vcenter.callsWithoutSession().isEmpty());
    // The reboot changes nothing cached: the uptime stays the last poll's until the next one.
    QString upTime;
    ASSERT_EQ(m_interface->getUpTimeForHostIP(name(1), upTime), 0);
    EXPECT_TRUE(m_vcenter.showedUptime(name(1), m_hosts.at(0).uptimeSeconds, upTime)) << upTime.toStdString();
}

// vCenter answers the first reboot request after its bound: that host has its result (its
// request left), the session is given up, and the hosts after it are not asked and get no
// result. Asked again, they go out in a session of their own, one request each.
TEST_F(VcenterRebootTest, AWalkCutByALateAnswerLeavesTheHostsAfterItUnasked)
{
    m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"),
                             CGlobal::scaledBoundMs(CVcenterInterface::kRebootBoundMs) + 2000, 1);
    const QHash<QString, RetCode> cut = m_interface->rebootHosts(firstAddress(), {name(1), name(2), name(3)});
    EXPECT_EQ(cut.value(name(1), RC_OK), RC_VCENTER_QUERY_FAILED);
    EXPECT_FALSE(cut.contains(name(2)));
    EXPECT_FALSE(cut.contains(name(3)));
    EXPECT_EQ(m_vcenter.rebootRequests(name(1)), 1);
    EXPECT_EQ(m_vcenter.rebootRequests(name(2)), 0);

    const QHash<QString, RetCode> again = m_interface->rebootHosts(firstAddress(), {name(2), name(3)});
    EXPECT_EQ(again.value(name(2), RC_FAILURE), RC_OK);
    EXPECT_EQ(again.value(name(3), RC_FAILURE), RC_OK);
    for (int number = 1; number <= 3; ++number)
        EXPECT_EQ(m_vcenter.rebootRequests(name(number)), 1) << number;
    EXPECT_EQ(count(m_vcenter.operations(), "Login"), 2);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("HOST %1 is not asked in this session").arg(name(2))));
}

// The service's stop cuts a walk's wait for a reboot answer: that request may have reached
// vCenter, so its host gets no result (it stays in the Activating stored before its request, in
// doubt, as after a kill), and neither do the hosts after it, which were never asked. A walk cut
// by vCenter's own slowness is the control: there the late host's request counts as failed.
TEST_F(VcenterRebootTest, AWalkTheStopCutsJudgesNoHostItDidNotHearAbout)
{
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "cut by the stop" : "cut by a late answer");
        m_vcenter.clearLog();
        const int logBefore = m_log.text().size();
        m_vcenter.setAnswerDelay(QStringLiteral("RebootHost_Task"),
                                 CGlobal::scaledBoundMs(CVcenterInterface::kRebootBoundMs) + 2000, 1);
        QHash<QString, RetCode> results;
        std::unique_ptr<QThread> walker(QThread::create(
            [&] { results = m_interface->rebootHosts(firstAddress(), {name(1), name(2), name(3)}); }));
        walker->start();
        ASSERT_TRUE(CEventWait::until(30000, [this] { return m_vcenter.rebootRequests(name(1)) == 1; }));
        if (byStop)
            walker->requestInterruption();
        ASSERT_TRUE(CEventWait::until(60000, [&] { return walker->isFinished(); }));
        if (byStop)
            EXPECT_FALSE(results.contains(name(1)));
        else
            EXPECT_EQ(results.value(name(1), RC_OK), RC_VCENTER_QUERY_FAILED);
        EXPECT_FALSE(results.contains(name(2)));
        EXPECT_FALSE(results.contains(name(3)));
        EXPECT_EQ(m_vcenter.rebootRequests(name(2)), 0);
        // The hosts the walk did not reach are told as left by the stop, never as left by a
        // vCenter that stopped answering.
        const QString text = withoutSpaces(m_log.text().mid(logBefore));
        EXPECT_EQ(text.count(QStringLiteral("stoppedanswering")), byStop ? 0 : 2) << text.toStdString();
        EXPECT_EQ(text.count(QStringLiteral("thestopcutthesession")), byStop ? 2 : 0) << text.toStdString();
    }
}

// A login that the stop cuts, that vCenter answers only after its bound, whose connection
// vCenter never takes (its connect left unanswered up to the client's connect limit, also when
// only the Login's own connection is, after the service content was answered), or whose
// TLS handshake vCenter takes and never answers (waited for up to the login's bound) is no
// answer: no host of the walk was asked, so none has a result, and asked again each goes out
// once, in a new session. A login given up at its bound is logged out once
// vCenter's late answer comes. A refused login and a closed connection are answers: every host
// has the failure (controls).
TEST_F(VcenterRebootTest, ALoginCutByTheStopOrItsBoundJudgesNoHost)
{
    enum Cut { ByStop, ByBound, ConnectNotTaken, LoginConnectNotTaken, HandshakeNotAnswered, Refused, Closed };
    struct Case {
        const char* name;
        Cut cut;
        bool judged; // every host has a (failed) result
    };
    const Case cases[] = {
        {"cut by the stop", ByStop, false},
        {"answered after its bound", ByBound, false},
        {"connection never taken", ConnectNotTaken, false},
        {"the Login's own connection never taken", LoginConnectNotTaken, false},
        {"TLS handshake never answered", HandshakeNotAnswered, false},
        {"refused", Refused, true},
        {"connection closed", Closed, true},
    };
    const QStringList hosts{name(1), name(2), name(3)};
    const QString login = QStringLiteral("Login");
    // The waits below run through the interface's own bounds (a login's, a handshake's), which
    // the slowed time scale of a slower build stretches.
    const int waitMs = CScopedEnv::slowedBoundMs(60000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_vcenter.clearFailures();
        m_vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        m_vcenter.clearLog();
        const int openBefore = m_vcenter.openSessions();
        switch (c.cut) {
        case ByStop:
        case ByBound:
            m_vcenter.setAnswerDelay(login, CGlobal::scaledBoundMs(CVcenterInterface::kLoginBoundMs) + 2000, 1);
            break;
        case Refused:
            m_vcenter.setCredentials(QLatin1String(USER), QStringLiteral("changed-in-vcenter"));
            break;
        case Closed:
            m_vcenter.failStep(login, CFakeVcenter::CloseConnection, 1);
            break;
        case ConnectNotTaken:
        case HandshakeNotAnswered:
            ASSERT_TRUE(m_vcenter.http().holdNewConnections(c.cut == ConnectNotTaken ? CFakeHttpServer::HeldInConnect
                                                                                     : CFakeHttpServer::HeldInHandshake))
                << "the accept queue could not be filled";
            break;
        case LoginConnectNotTaken:
            (void)m_vcenter.holdConnectionsAfter(QStringLiteral("RetrieveServiceContent"), CFakeHttpServer::HeldInConnect);
            break;
        }
        const int notTakenBefore = withoutSpaces(m_log.text()).count(QStringLiteral("tooknoconnectionforthelogin"));
        QHash<QString, RetCode> results;
        if (c.cut == ByStop) {
            std::unique_ptr<QThread> walker(
                QThread::create([&] { results = m_interface->rebootHosts(firstAddress(), hosts); }));
            walker->start();
            ASSERT_TRUE(CEventWait::until(CScopedEnv::slowedBoundMs(30000),
                                          [&] { return m_vcenter.operations().contains(login); }));
            walker->requestInterruption();
            ASSERT_TRUE(CEventWait::until(waitMs, [&] { return walker->isFinished(); }));
        } else {
            results = m_interface->rebootHosts(firstAddress(), hosts);
        }
        for (const QString& host : hosts) {
            EXPECT_EQ(results.contains(host), c.judged) << host.toStdString();
            EXPECT_NE(results.value(host, RC_FAILURE), RC_OK) << host.toStdString();
            EXPECT_EQ(m_vcenter.rebootRequests(host), 0) << host.toStdString();
        }
        if (c.cut == ByBound) {
            // vCenter opened the session when it read the login; its answer comes after all.
            EXPECT_EQ(m_vcenter.openSessions(), openBefore + 1);
            EXPECT_TRUE(CEventWait::until(waitMs, [&] { return m_interface->endAnsweredLogins() == 0; }));
            EXPECT_EQ(m_vcenter.openSessions(), openBefore) << "the late session is logged out";
        }
        if (c.cut == ByStop) {
            // The stop waited for no answer, so the service never learnt the session's key: the
            // session vCenter opened is left to its expiry of idle sessions.
            EXPECT_EQ(m_vcenter.openSessions(), openBefore + 1);
            m_vcenter.expireSessions();
        }
        if (c.cut == ConnectNotTaken || c.cut == LoginConnectNotTaken) {
            // Nothing reached vCenter: no session, none left to log out later. It is told once,
            // as the login's, never as a failed reboot command: no reboot was asked.
            EXPECT_EQ(m_vcenter.openSessions(), openBefore);
            EXPECT_EQ(m_interface->endAnsweredLogins(), 0);
            const QString text = withoutSpaces(m_log.text());
            EXPECT_EQ(text.count(QStringLiteral("tooknoconnectionforthelogin")), notTakenBefore + 1);
            EXPECT_EQ(text.count(QStringLiteral("command7(VC_REBOOT_HOST)-noconnection")), 0) << text.toStdString();
        }
        if (c.cut == LoginConnectNotTaken) {
            EXPECT_EQ(count(m_vcenter.operations(), "RetrieveServiceContent"), 1);
            EXPECT_EQ(count(m_vcenter.operations(), "Login"), 0);
        }
        if (c.cut == ConnectNotTaken || c.cut == LoginConnectNotTaken || c.cut == HandshakeNotAnswered) {
            ASSERT_TRUE(m_vcenter.http().releaseHeldConnections());
            // A login given up at its bound in its handshake ends once its wait does.
            EXPECT_TRUE(CEventWait::until(waitMs, [&] { return m_interface->endAnsweredLogins() == 0; }));
            EXPECT_EQ(m_vcenter.openSessions(), openBefore);
        }

        m_vcenter.clearFailures();
        m_vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        const QHash<QString, RetCode> again = m_interface->rebootHosts(firstAddress(), hosts);
        for (const QString& host : hosts) {
            EXPECT_EQ(again.value(host, RC_FAILURE), RC_OK) << host.toStdString();
            EXPECT_EQ(m_vcenter.rebootRequests(host), 1) << host.toStdString();
        }
        m_vcenter.setAnswerDelay(login, 0);
    }
}

// vCenter takes no connection for one of a host's calls after the login (finding the host, or
// the reboot itself): nothing of that host's reboot reached vCenter, so it gets the code that
// tells its request never left, not a failure, and the hosts after it are not asked. Asked
// again once vCenter takes connections, each goes out once.
TEST_F(VcenterRebootTest, AHostWhoseCallVcenterNeverTakesIsToldItsRequestNeverLeft)
{
    struct Case {
        const char* name;
        const char* heldAfter; // the call seen at vCenter after which new connections are held
        int seen;          // how many of that call
    };
    const Case cases[] = {
        {"finding the host", "RebootHost_Task", 1},
        {"the reboot itself", "FindByUuid", 2},
    };
    const QStringList hosts{name(1), name(2), name(3)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_vcenter.clearLog();
        const int openBefore = m_vcenter.openSessions();
        // The call's answer waits a little, so the hold is in place before the next call connects.
        m_vcenter.setAnswerDelay(QLatin1String(c.heldAfter), 500);
        QHash<QString, RetCode> results;
        std::unique_ptr<QThread> walker(
            QThread::create([&] { results = m_interface->rebootHosts(firstAddress(), hosts); }));
        walker->start();
        ASSERT_TRUE(CEventWait::until(30000, [&] { return count(m_vcenter.operations(), c.heldAfter) == c.seen; }));
        const bool held = bool(m_vcenter.http().holdNewConnections(CFakeHttpServer::HeldInConnect));
        if (!held) {
            (void)CEventWait::until(60000, [&] { return walker->isFinished(); });
            FAIL() << "the accept queue could not be filled";
        }
        ASSERT_TRUE(CEventWait::until(60000, [&] { return walker->isFinished(); }));
        m_vcenter.setAnswerDelay(QLatin1String(c.heldAfter), 0);
        EXPECT_EQ(results.value(name(1), RC_FAILURE), RC_OK);
        EXPECT_EQ(results.value(name(2), RC_FAILURE), RC_VCENTER_NOT_TAKEN);
        EXPECT_FALSE(results.contains(name(3)));
        EXPECT_EQ(m_vcenter.rebootRequests(name(2)), 0);
        EXPECT_EQ(m_vcenter.rebootRequests(name(3)), 0);
        ASSERT_TRUE(m_vcenter.http().releaseHeldConnections());
        (void)CEventWait::until(60000, [&] { return m_interface->endAnsweredLogins() == 0; });
        // The logout met the same held connect: the session is left to vCenter's expiry of idle
        // sessions.
        EXPECT_EQ(m_vcenter.openSessions(), openBefore + 1);
        m_vcenter.expireSessions();

        const QHash<QString, RetCode> again = m_interface->rebootHosts(firstAddress(), {name(2), name(3)});
        EXPECT_EQ(again.value(name(2), RC_FAILURE), RC_OK);
        EXPECT_EQ(again.value(name(3), RC_FAILURE), RC_OK);
        for (const QString& host : hosts)
            EXPECT_EQ(m_vcenter.rebootRequests(host), 1) << host.toStdString();
    }
}

// vCenter is known by its name, and the resolver stops answering for it: for the walk's login, or
// for a host's call after the login. Nothing reached vCenter, and that is told as the resolver's
// silence past the connect limit, never as vCenter taking no connection: no host is judged after
// the login's, the host goes back to waiting after its own. Once the name resolves again, each
// host goes out once.
TEST_F(VcenterInterfaceTest, AVcenterWhoseNameIsNotLookedUpIsNotToldAsTakingNoConnection)
{
    const std::string vcenterName = "localhost"; // the fake's certificate names it
    const CScopedTestResolver::Answers answers{{vcenterName, "127.0.0.1"}};
    const QString vcenter = QString::fromStdString(vcenterName);
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), vcenter);
    ASSERT_EQ(m_interface->initialize(), 0);
    QList<CFakeVcenterHost> fleet;
    for (int i = 1; i <= 3; ++i)
        fleet << resolvableHost(i);
    m_vcenter.setHosts(fleet);
    {
        CScopedTestResolver resolver(answers);
        ASSERT_EQ(poll().size(), 3);
    }
    const QStringList hosts{fleet.at(0).name, fleet.at(1).name, fleet.at(2).name};
    struct Case {
        const char* name;
        const char* heldAfter; // the call seen at vCenter after which the name is held; none: at once
        QString told;
        QString notTold;
    };
    const Case cases[] = {
        {"the login", nullptr,
         QStringLiteral("The name of vCenter %1 was not looked up for the login within the connect limit").arg(vcenter),
         QStringLiteral("took no connection for the login")},
        {"a host's call", "Login",
         QStringLiteral("HOST %1: the name of vCenter %2 was not looked up for its reboot request within the connect "
                        "limit")
             .arg(hosts.at(0), vcenter),
         QStringLiteral("took no connection for its reboot request")},
    };
    const auto squeezed = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CScopedTestResolver held(answers);
        m_vcenter.clearLog();
        const int logBefore = m_log.text().size();
        QHash<QString, RetCode> results;
        std::unique_ptr<QThread> walker;
        if (c.heldAfter) {
            // The call's answer waits a little, so the hold is in place before the next call's look-up.
            m_vcenter.setAnswerDelay(QLatin1String(c.heldAfter), 500, 1);
            walker.reset(QThread::create([&] { results = m_interface->rebootHosts(vcenter, hosts); }));
            walker->start();
            ASSERT_TRUE(CEventWait::until(30000, [&] { return count(m_vcenter.operations(), c.heldAfter) == 1; }));
            held.hold(vcenterName);
        } else {
            held.hold(vcenterName);
            walker.reset(QThread::create([&] { results = m_interface->rebootHosts(vcenter, hosts); }));
            walker->start();
        }
        ASSERT_TRUE(CEventWait::until(60000, [&] { return walker->isFinished(); }));
        held.release();
        m_vcenter.setAnswerDelay(QLatin1String("Login"), 0);
        if (c.heldAfter)
            EXPECT_EQ(results.value(hosts.at(0), RC_OK), RC_VCENTER_NOT_TAKEN);
        else
            EXPECT_FALSE(results.contains(hosts.at(0)));
        EXPECT_FALSE(results.contains(hosts.at(1)));
        EXPECT_EQ(count(m_vcenter.operations(), "Login"), c.heldAfter ? 1 : 0);
        for (const QString& host : hosts)
            EXPECT_EQ(m_vcenter.rebootRequests(host), 0) << host.toStdString();
        const QString log = squeezed(m_log.text().mid(logBefore));
        EXPECT_TRUE(log.contains(squeezed(c.told))) << log.toStdString();
        EXPECT_FALSE(log.contains(squeezed(c.notTold))) << log.toStdString();
        // The logout after a host's call met the same silence: the session ends at vCenter's expiry.
        (void)CEventWait::until(60000, [&] { return m_interface->endAnsweredLogins() == 0; });
        m_vcenter.expireSessions();
    }
    CScopedTestResolver resolver(answers);
    const QHash<QString, RetCode> again = m_interface->rebootHosts(vcenter, hosts);
    for (const QString& host : hosts) {
        EXPECT_EQ(again.value(host, RC_FAILURE), RC_OK) << host.toStdString();
        EXPECT_EQ(m_vcenter.rebootRequests(host), 1) << host.toStdString();
    }
}

// The service's stop cuts one of a host's own calls after the login. Cut before its reboot call
// began (in the connect or TLS handshake of finding the host, or while reading its name), nothing
// of the reboot reached vCenter: the host is told its request never left, and asked again it goes
// out once. Cut in the reboot call itself, the request may have reached vCenter, even where the
// call was still connecting: the host has no result and stays in doubt. The hosts after it are
// never asked in this session. The same holds where the quit cuts the walk's thread, whose waits
// then give up at once, before the command has ended.
TEST_F(VcenterRebootTest, AHostCutByTheStopBeforeItsRebootCallIsToldItsRequestNeverLeft)
{
    enum Wait { HeldAfter, Hung };
    struct Case {
        const char* name;
        Wait wait;
        const char* operation; // held after it was read, or hung
        CFakeHttpServer::HeldPhase phase;
        bool begun;   // the reboot call had begun
        int requests; // RebootHost_Task requests vCenter read for the first host
    };
    const Case cases[] = {
        {"finding the host, in its connect", HeldAfter, "Login", CFakeHttpServer::HeldInConnect, false, 0},
        {"finding the host, in its TLS handshake", HeldAfter, "Login", CFakeHttpServer::HeldInHandshake, false, 0},
        {"reading its name, waiting for the answer", Hung, "RetrieveProperties", CFakeHttpServer::HeldInConnect, false, 0},
        {"the reboot call, in its connect", HeldAfter, "RetrieveProperties", CFakeHttpServer::HeldInConnect, true, 0},
        {"the reboot call, waiting for the answer", Hung, "RebootHost_Task", CFakeHttpServer::HeldInConnect, true, 1},
    };
    const QStringList hosts{name(1), name(2), name(3)};
    // Each case twice: cut by the stop, then by the quit.
    const int caseCount = int(sizeof(cases) / sizeof(cases[0]));
    for (int run = 0; run < 2 * caseCount; ++run) {
        const Case& c = cases[run % caseCount];
        const bool byQuit = run >= caseCount;
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(byQuit ? "cut by the quit" : "cut by the stop");
        m_vcenter.clearLog();
        const int logBefore = m_log.text().size();
        const QString operation = QLatin1String(c.operation);
        std::function<bool()> reached;
        if (c.wait == HeldAfter) {
            reached = m_vcenter.holdConnectionsAfter(operation, c.phase);
        } else {
            m_vcenter.failStep(operation, CFakeVcenter::Hang, 1);
            reached = [&] { return m_vcenter.operations().contains(operation); };
        }
        QHash<QString, RetCode> results;
        std::unique_ptr<QThread> walker(
            QThread::create([&] { results = m_interface->rebootHosts(firstAddress(), hosts); }));
        walker->start();
        const bool waits = CEventWait::until(60000, reached);
        // The quit asks the walk's thread to end as the stop begins: its waits give up at once.
        if (byQuit)
            walker->requestInterruption();
        CServiceStop::begin();
        ASSERT_TRUE(CEventWait::until(60000, [&] { return walker->isFinished(); }));
        CServiceStop::resetForTest();
        ASSERT_TRUE(m_vcenter.http().releaseHeldConnections());
        m_vcenter.clearFailures();
        ASSERT_TRUE(waits) << "the first host's call never waited there";

        if (c.begun)
            EXPECT_FALSE(results.contains(name(1)));
        else
            EXPECT_EQ(results.value(name(1), RC_OK), RC_VCENTER_NOT_TAKEN);
        EXPECT_FALSE(results.contains(name(2)));
        EXPECT_FALSE(results.contains(name(3)));
        EXPECT_EQ(m_vcenter.rebootRequests(name(1)), c.requests);
        EXPECT_EQ(m_vcenter.rebootRequests(name(2)), 0);
        const QString text = withoutSpaces(m_log.text().mid(logBefore));
        EXPECT_EQ(text.count(QStringLiteral("beforeitsrebootcallbegan")), c.begun ? 0 : 1) << text.toStdString();
        EXPECT_EQ(text.count(QStringLiteral("itmayhavereachedvCenter")), c.begun ? 1 : 0) << text.toStdString();
        // The stop sent no logout: the session is left to vCenter's expiry of idle sessions.
        m_vcenter.expireSessions();

        // Asked again, what was not asked goes out once.
        const QStringList left = c.begun ? QStringList{name(2), name(3)} : hosts;
        const QHash<QString, RetCode> again = m_interface->rebootHosts(firstAddress(), left);
        for (const QString& host : left) {
            EXPECT_EQ(again.value(host, RC_FAILURE), RC_OK) << host.toStdString();
            EXPECT_EQ(m_vcenter.rebootRequests(host), host == name(1) ? c.requests + 1 : 1) << host.toStdString();
        }
    }
}

// What a poll learnt from DNS may since have moved to another host: the reboot does not go by
// address, so it still reaches the host it was meant for.
TEST_F(VcenterRebootTest, TheHostIsFoundByItsIdentityNotByALaterAddress)
{
    m_dns.insert(name(2), {QHostAddress(m_hosts.at(3).ipAddress)});
    const HostDataList changed = poll();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().hostIp, m_hosts.at(3).ipAddress);
    m_vcenter.clearLog();
    EXPECT_EQ(m_interface->rebootHost(firstAddress(), name(2)), RC_OK);
    EXPECT_EQ(m_vcenter.rebootedHosts(), QStringList{name(2)});
}

TEST_F(VcenterRebootTest, RefusedRebootsSendNothingOrNothingHarmful)
{
    // The second host leaves vCenter's listing and is flagged removed.
    m_vcenter.setHosts({m_hosts.at(0), m_hosts.at(2), m_hosts.at(3)});
    ASSERT_EQ(poll().size(), 1);
    // The third host's board was swapped in vCenter since the last poll.
    QList<CFakeVcenterHost> swapped = {m_hosts.at(0), m_hosts.at(2), m_hosts.at(3)};
    swapped[1].uuid = QStringLiteral("4c4c4544-0000-0000-0000-00000000beef");
    m_vcenter.setHosts(swapped);
    m_vcenter.clearLog();
    struct Case {
        const char* what;
        QString vcenter;
        QString host;
        RetCode code;
        bool sent; // whether vCenter was asked at all
    };
    const Case cases[] = {
        {"vCenter not configured", QStringLiteral("127.0.0.9"), name(1), RC_FAILURE, false},
        {"host not cached", firstAddress(), QStringLiteral("esx-unknown.lab"), RC_FAILURE, false},
        {"host no longer listed", firstAddress(), name(2), RC_FAILURE, false},
        {"vCenter no longer has that board", firstAddress(), name(3), RC_VCENTER_QUERY_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearLog();
        EXPECT_EQ(m_interface->rebootHost(c.vcenter, c.host), c.code);
        EXPECT_EQ(!m_vcenter.calls().isEmpty(), c.sent);
        EXPECT_TRUE(m_vcenter.rebootedHosts().isEmpty());
    }
    const QString log = m_log.text();
    EXPECT_TRUE(log.contains(QStringLiteral("vCenter Interface does not exist for vCenter IP 127.0.0.9")));
    EXPECT_TRUE(log.contains(QStringLiteral("HOST esx-unknown.lab is not managed by the vCenter 127.0.0.1.")));
    EXPECT_TRUE(log.contains(QStringLiteral("is no longer listed by a vCenter")));
}

// While a reboot waits for vCenter, the node manager's thread serves its events; an uptime
// lookup or another reboot reached from one of them must not find the interface locked by its
// own thread. vCenter never answers the first reboot, which ends at its bound.
TEST_F(VcenterRebootTest, AWaitingRebootLeavesTheInterfaceFreeForItsOwnThread)
{
    m_vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::Hang, 1);
    int nestedUptime = -1;
    QString upTime;
    RetCode nestedReboot = RC_FAILURE;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (nestedUptime >= 0 || !m_vcenter.operations().contains(QStringLiteral("RebootHost_Task")))
            return;
        nestedUptime = m_interface->getUpTimeForHostIP(name(1), upTime);
        nestedReboot = m_interface->rebootHost(firstAddress(), name(2));
    });
    watcher.start(10);
    EXPECT_EQ(m_interface->rebootHost(firstAddress(), name(1)), RC_VCENTER_QUERY_FAILED);
    watcher.stop();
    EXPECT_EQ(nestedUptime, 0);
    EXPECT_TRUE(m_vcenter.showedUptime(name(1), m_hosts.at(0).uptimeSeconds, upTime)) << upTime.toStdString();
    EXPECT_EQ(nestedReboot, RC_OK);
    EXPECT_EQ(m_vcenter.rebootedHosts(), QStringList{name(2)});
}
