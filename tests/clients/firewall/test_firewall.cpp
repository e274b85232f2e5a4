// Local firewall control against fake iptables, ip6tables and lsmod programs, first (and only)
// on PATH: the exact commands for adding and removing ports, the only rule texts taken, the
// listing parser, the answers when a command fails, and waits that nest or outlive their
// firewall. The real packet filter is never touched.
#include <gtest/gtest.h>

#include <type_traits>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "common/logcapture.h"
#include "linuxfirewall.h"
#include "napi.h"
#include "napilog.h"
#include "scopedenv.h"

namespace {

const QByteArray kHeader = "Chain INPUT (policy ACCEPT)\n"
                           "target     prot opt source               destination         \n";

QByteArray acceptLine(const char* protocol, const char* port)
{
    return QByteArray("ACCEPT     ") + protocol + "  --  anywhere             anywhere             " + protocol
        + " dpt:" + port + "\n";
}

class FirewallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bin.isValid());
        // Only the fakes can be found: nothing reaches the real filter programs.
        m_path.reset(new CScopedEnv("PATH", QFile::encodeName(m_bin.path())));
        fake(QStringLiteral("iptables"));
        fake(QStringLiteral("ip6tables"));
        fake(QStringLiteral("lsmod"), "Module                  Size  Used by\nxt_tcpudp 16384 0\n");
    }

    // A fake program that records its arguments (one per line, then "--end--") and prints
    // `listing` when it is asked to list (-L) or, for lsmod, always. Shell built-ins only,
    // so it runs with PATH pointing at the fakes alone.
    // `before` runs first (a shell command line; absolute paths only), `ruleOutput` is printed by
    // every call that is not a listing.
    void fake(const QString& name, const QByteArray& listing = QByteArray(), int exitCode = 0, bool hang = false,
              const QByteArray& before = QByteArray(), const QByteArray& ruleOutput = QByteArray())
    {
        const QString listingFile = m_bin.filePath(name + QStringLiteral(".listing"));
        QFile out(listingFile);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(listing);
        out.close();
        const QByteArray calls = QFile::encodeName(m_bin.filePath(name + QStringLiteral(".calls")));
        const QByteArray list = QFile::encodeName(listingFile);
        QByteArray script = "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + calls + "'; done\n"
                            "printf '%s\\n' '--end--' >> '" + calls + "'\n";
        if (hang)
            script += "while :; do :; done\n";
        if (!before.isEmpty())
            script += before + "\n";
        const QByteArray condition = name == QLatin1String("lsmod") ? "true" : "[ \"$1\" = \"-L\" ]";
        script += "if " + condition + "; then\n"
                  "  while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" + list + "'\n"
                  "else\n"
                  "  printf '%s' '" + ruleOutput + "'\n"
                  "fi\n"
                  "exit " + QByteArray::number(exitCode) + "\n";
        QFile file(m_bin.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(script);
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Every call of one fake program, each as its argument list.
    QList<QStringList> calls(const QString& name) const
    {
        QList<QStringList> result;
        QFile file(m_bin.filePath(name + QStringLiteral(".calls")));
        if (!file.open(QIODevice::ReadOnly))
            return result;
        QStringList current;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line == "--end--") {
                result.append(current);
                current.clear();
            } else if (!line.isEmpty()) {
                current.append(QString::fromLatin1(line));
            }
        }
        return result;
    }

    QString napiLog() const
    {
        QFile file(NapiLog::logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static QStringList rule(const char* action, const char* protocol, const char* port)
    {
        return {QLatin1String(action), QStringLiteral("INPUT"), QStringLiteral("-p"), QLatin1String(protocol),
                QStringLiteral("--dport"), QLatin1String(port), QStringLiteral("-j"), QStringLiteral("ACCEPT")};
    }

    const QStringList m_listCall = {QStringLiteral("-L")};
    ScopedLogCapture m_log;
    CScopedEnv m_root{"KYTESXI_ROOT", m_log.dir().toLocal8Bit()};
    QTemporaryDir m_bin;
    std::unique_ptr<CScopedEnv> m_path;
};

} // namespace

TEST(FirewallListing, ParserTable)
{
    struct Case {
        const char* label;
        QByteArray listing;
        unsigned short port;
        LinuxFirewall::NET_PROTOCOL protocol;
        bool expected;
    };
    const QByteArray http = kHeader + acceptLine("tcp", "http");
    const QByteArray https = kHeader + acceptLine("tcp", "https");
    const QByteArray alt = kHeader + acceptLine("tcp", "8080");
    const Case cases[] = {
        {"service name of port 80", http, 80, LinuxFirewall::NET_TCP, true},
        {"service name needs the protocol", http, 80, LinuxFirewall::NET_UDP, false},
        {"service name of port 443", https, 443, LinuxFirewall::NET_TCP, true},
        {"https is not http", https, 80, LinuxFirewall::NET_TCP, false},
        {"port number", alt, 8080, LinuxFirewall::NET_TCP, true},
        {"8080 is not 80", alt, 80, LinuxFirewall::NET_TCP, false},
        {"8080 is not 8", alt, 8, LinuxFirewall::NET_TCP, false},
        {"udp rule", kHeader + acceptLine("udp", "53"), 53, LinuxFirewall::NET_UDP, true},
        {"udp rule is no tcp rule", kHeader + acceptLine("udp", "53"), 53, LinuxFirewall::NET_TCP, false},
        {"specific source",
         kHeader + "ACCEPT     tcp  --  10.0.0.0/8           anywhere             tcp dpt:22\n", 22,
         LinuxFirewall::NET_TCP, false},
        {"specific destination",
         kHeader + "ACCEPT     tcp  --  anywhere             192.0.2.1            tcp dpt:22\n", 22,
         LinuxFirewall::NET_TCP, false},
        {"target is not ACCEPT", kHeader + "DROP       tcp  --  anywhere             anywhere             tcp dpt:22\n",
         22, LinuxFirewall::NET_TCP, false},
        {"fewer than five columns", kHeader + "ACCEPT tcp dpt:22\n", 22, LinuxFirewall::NET_TCP, false},
        {"protocol only in the last column", kHeader + "ACCEPT     tcp  --  anywhere             anywhere   tcp\n", 22,
         LinuxFirewall::NET_TCP, false},
        {"further match columns before the port",
         kHeader + "ACCEPT     tcp  --  anywhere             anywhere             ctstate NEW tcp dpt:8443\n", 8443,
         LinuxFirewall::NET_TCP, true},
        // ip6tables leaves the opt column empty.
        {"listing without opt column",
         kHeader + "ACCEPT     tcp      anywhere             anywhere             tcp dpt:8443\n", 8443,
         LinuxFirewall::NET_TCP, true},
        {"port among other rules",
         kHeader + "ACCEPT     all  --  anywhere             anywhere             state RELATED,ESTABLISHED\n"
             + acceptLine("tcp", "22") + acceptLine("tcp", "8443"),
         8443, LinuxFirewall::NET_TCP, true},
        {"empty listing", QByteArray(), 22, LinuxFirewall::NET_TCP, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinuxFirewall::listingAcceptsPort(c.listing, c.port, c.protocol), c.expected) << c.label;
}

TEST_F(FirewallTest, ExactCommandsForAddingAndRemovingPorts)
{
    LinuxFirewall firewall;
    EXPECT_TRUE(firewall.addPort(8443, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_TRUE(firewall.removePort(8443, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_TRUE(firewall.addPort(53, LinuxFirewall::NET_UDP, LinuxFirewall::IPV6));
    EXPECT_TRUE(firewall.removePort(53, LinuxFirewall::NET_UDP, LinuxFirewall::IPV6));
    EXPECT_EQ(calls(QStringLiteral("iptables")), QList<QStringList>({rule("-I", "tcp", "8443"), rule("-D", "tcp", "8443")}));
    EXPECT_EQ(calls(QStringLiteral("ip6tables")), QList<QStringList>({rule("-I", "udp", "53"), rule("-D", "udp", "53")}));

    // Values that are no port, protocol or address family run nothing. A fixed underlying type
    // makes such a cast a value of the type instead of undefined behaviour.
    static_assert(std::is_same<std::underlying_type<LinuxFirewall::NET_PROTOCOL>::type, int>::value
                      && std::is_same<std::underlying_type<LinuxFirewall::ipAddressType>::type, int>::value
                      && std::is_same<std::underlying_type<Napi::ProtocolType>::type, int>::value,
                  "the firewall's enumerations hold any int");
    EXPECT_FALSE(firewall.addPort(0, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_FALSE(firewall.addPort(80, static_cast<LinuxFirewall::NET_PROTOCOL>(2), LinuxFirewall::IPV4));
    EXPECT_FALSE(firewall.removePort(80, LinuxFirewall::NET_TCP, static_cast<LinuxFirewall::ipAddressType>(2)));
    EXPECT_FALSE(firewall.isPortEnabled(80, LinuxFirewall::NET_TCP, static_cast<LinuxFirewall::ipAddressType>(2)));
    EXPECT_EQ(calls(QStringLiteral("iptables")).size(), 2);
    EXPECT_EQ(calls(QStringLiteral("ip6tables")).size(), 2);
}

TEST_F(FirewallTest, ListingOfEachAddressFamily)
{
    fake(QStringLiteral("iptables"), kHeader + acceptLine("tcp", "http"));
    fake(QStringLiteral("ip6tables"), kHeader + "ACCEPT     tcp      anywhere             anywhere             tcp dpt:8443\n");
    LinuxFirewall firewall;
    EXPECT_TRUE(firewall.isPortEnabled(80, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_FALSE(firewall.isPortEnabled(8443, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_TRUE(firewall.isPortEnabled(8443, LinuxFirewall::NET_TCP, LinuxFirewall::IPV6));
    EXPECT_EQ(calls(QStringLiteral("iptables")), QList<QStringList>({m_listCall, m_listCall}));
    EXPECT_EQ(calls(QStringLiteral("ip6tables")), QList<QStringList>({m_listCall}));
}

TEST_F(FirewallTest, ListingThatCannotBeReadIsNotEnabled)
{
    const QByteArray open = kHeader + acceptLine("tcp", "22");
    LinuxFirewall firewall;

    // The program fails (no permission to read the filter, say) but printed a matching line.
    fake(QStringLiteral("iptables"), open, 4);
    EXPECT_FALSE(firewall.isPortEnabled(22, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));

    // The program hangs: it is stopped at the bound.
    fake(QStringLiteral("iptables"), open, 0, true);
    firewall.setRunBoundMs(300);
    EXPECT_FALSE(firewall.isPortEnabled(22, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_TRUE(napiLog().contains(QStringLiteral("did not end within 300 ms")));

    // The program is not there at all.
    ASSERT_TRUE(QFile::remove(m_bin.filePath(QStringLiteral("iptables"))));
    EXPECT_FALSE(firewall.isPortEnabled(22, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_FALSE(firewall.addPort(22, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_TRUE(napiLog().contains(QStringLiteral("iptables -L could not be started")));
}

TEST_F(FirewallTest, FilterModuleDetection)
{
    LinuxFirewall firewall;
    EXPECT_FALSE(firewall.isOn());
    fake(QStringLiteral("lsmod"), "Module                  Size  Used by\nIPTABLE_filter 16384 1\n");
    EXPECT_TRUE(firewall.isOn());
    fake(QStringLiteral("lsmod"), "iptable_nat 16384 1\n", 1);
    EXPECT_FALSE(firewall.isOn());
    EXPECT_EQ(calls(QStringLiteral("lsmod")).size(), 3);
    EXPECT_TRUE(calls(QStringLiteral("lsmod")).first().isEmpty());
}

TEST_F(FirewallTest, FacadeOpensEachAddressFamilyOnItsOwn)
{
    Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), 8080, QString(), QString());

    // Neither family open: both rules are added; the port was not open before.
    EXPECT_FALSE(napi.EnableFirewallPort(8443, Napi::TCP));
    EXPECT_EQ(calls(QStringLiteral("iptables")), QList<QStringList>({m_listCall, rule("-I", "tcp", "8443")}));
    EXPECT_EQ(calls(QStringLiteral("ip6tables")), QList<QStringList>({m_listCall, rule("-I", "tcp", "8443")}));

    // IPv4 open, IPv6 not: only the IPv6 rule is added.
    fake(QStringLiteral("iptables"), kHeader + acceptLine("udp", "5353"));
    fake(QStringLiteral("ip6tables"));
    QFile::remove(m_bin.filePath(QStringLiteral("iptables.calls")));
    QFile::remove(m_bin.filePath(QStringLiteral("ip6tables.calls")));
    EXPECT_TRUE(napi.EnableFirewallPort(5353, Napi::UDP));
    EXPECT_EQ(calls(QStringLiteral("iptables")), QList<QStringList>({m_listCall}));
    EXPECT_EQ(calls(QStringLiteral("ip6tables")), QList<QStringList>({m_listCall, rule("-I", "udp", "5353")}));
}

TEST_F(FirewallTest, FacadeClosesOnlyWhatIsOpen)
{
    Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), 8080, QString(), QString());
    fake(QStringLiteral("iptables"), kHeader + acceptLine("tcp", "8443"));
    fake(QStringLiteral("ip6tables"), kHeader + acceptLine("tcp", "8443"));
    EXPECT_TRUE(napi.IsFirewallPortEnabled(8443, Napi::TCP));

    fake(QStringLiteral("ip6tables"));
    QFile::remove(m_bin.filePath(QStringLiteral("iptables.calls")));
    QFile::remove(m_bin.filePath(QStringLiteral("ip6tables.calls")));
    EXPECT_TRUE(napi.DisableFirewallPort(8443, Napi::TCP));
    EXPECT_EQ(calls(QStringLiteral("iptables")), QList<QStringList>({m_listCall, rule("-D", "tcp", "8443")}));
    EXPECT_EQ(calls(QStringLiteral("ip6tables")), QList<QStringList>({m_listCall}));

    fake(QStringLiteral("iptables"));
    EXPECT_FALSE(napi.DisableFirewallPort(8443, Napi::TCP));
}

TEST_F(FirewallTest, FacadeRefusesValuesThatAreNoPortOrProtocol)
{
    Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), 8080, QString(), QString());
    EXPECT_FALSE(napi.EnableFirewallPort(0, Napi::TCP));
    EXPECT_FALSE(napi.EnableFirewallPort(70000, Napi::TCP));
    EXPECT_FALSE(napi.DisableFirewallPort(-1, Napi::UDP));
    EXPECT_FALSE(napi.IsFirewallPortEnabled(80, static_cast<Napi::ProtocolType>(7)));
    EXPECT_TRUE(calls(QStringLiteral("iptables")).isEmpty());
    EXPECT_TRUE(calls(QStringLiteral("ip6tables")).isEmpty());
    EXPECT_TRUE(napiLog().contains(QStringLiteral("port 70000 with protocol 0 refused")));

    EXPECT_FALSE(napi.IsFirewallEnabled());
    fake(QStringLiteral("lsmod"), "iptable_filter 16384 1\n");
    EXPECT_TRUE(napi.IsFirewallEnabled());
}

// Only the four rule texts that adding and removing a port build reach the filter programs, and
// the answer is the program's output; any other text or address type runs nothing.
TEST_F(FirewallTest, ChangeFirewallRuleTakesOnlyThePortRules)
{
    fake(QStringLiteral("iptables"), QByteArray(), 0, false, QByteArray(), "rule taken\n");
    fake(QStringLiteral("ip6tables"), QByteArray(), 0, false, QByteArray(), "rule6 taken\n");
    LinuxFirewall firewall;
    struct Accepted {
        const char* rule;
        LinuxFirewall::ipAddressType type;
        QStringList arguments;
    };
    const Accepted accepted[] = {
        {"-I INPUT -p tcp --dport 8443 -j ACCEPT", LinuxFirewall::IPV4, rule("-I", "tcp", "8443")},
        {"-D INPUT -p tcp --dport 1 -j ACCEPT", LinuxFirewall::IPV4, rule("-D", "tcp", "1")},
        {"-I INPUT -p udp --dport 65535 -j ACCEPT", LinuxFirewall::IPV6, rule("-I", "udp", "65535")},
        {"-D INPUT -p udp --dport 53 -j ACCEPT", LinuxFirewall::IPV6, rule("-D", "udp", "53")},
    };
    QList<QStringList> ipv4, ipv6;
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.rule);
        const bool v4 = a.type == LinuxFirewall::IPV4;
        EXPECT_EQ(firewall.ChangeFirewallRule(QLatin1String(a.rule), a.type),
                  v4 ? QStringLiteral("rule taken\n") : QStringLiteral("rule6 taken\n"));
        (v4 ? ipv4 : ipv6).append(a.arguments);
    }
    const char* const refused[] = {
        "",
        "-L",
        "-F INPUT",
        "-A INPUT -p tcp --dport 22 -j ACCEPT",
        "-I INPUT -p icmp --dport 22 -j ACCEPT",
        "-I INPUT -p tcp --dport 0 -j ACCEPT",
        "-I INPUT -p tcp --dport 022 -j ACCEPT",
        "-I INPUT -p tcp --dport 65536 -j ACCEPT",
        "-I INPUT -p tcp --dport 22 -j DROP",
        "-I INPUT -p tcp --dport 22 -j ACCEPT ",
        "-I INPUT  -p tcp --dport 22 -j ACCEPT",
        "-I INPUT -p tcp --dport 22 -j ACCEPT; reboot",
        "-I INPUT -p tcp --dport 22 -j ACCEPT\n-F",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(firewall.ChangeFirewallRule(QString::fromLatin1(text), LinuxFirewall::IPV4), QString());
    }
    EXPECT_EQ(firewall.ChangeFirewallRule(QStringLiteral("-I INPUT -p tcp --dport 22 -j ACCEPT"),
                                          static_cast<LinuxFirewall::ipAddressType>(2)),
              QString());
    EXPECT_EQ(calls(QStringLiteral("iptables")), ipv4);
    EXPECT_EQ(calls(QStringLiteral("ip6tables")), ipv6);
}

// A command waited for while another wait of the same firewall runs (a slot served by the
// outer wait asks again) ends on its own, and each wait answers for its own command.
TEST_F(FirewallTest, WaitInsideAWaitAnswersForItsOwnCommand)
{
    fake(QStringLiteral("iptables"), kHeader + acceptLine("tcp", "8443"), 0, false, "/bin/sleep 1");
    fake(QStringLiteral("lsmod"), "iptable_filter 16384 1\n");
    LinuxFirewall firewall;
    int innerAnswers = 0;
    bool innerOn = false;
    QTimer::singleShot(100, &firewall, [&] {
        innerOn = firewall.isOn();
        ++innerAnswers;
    });
    EXPECT_TRUE(firewall.isPortEnabled(8443, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_EQ(innerAnswers, 1);
    EXPECT_TRUE(innerOn);
    EXPECT_FALSE(napiLog().contains(QStringLiteral("did not end within"))) << napiLog().toStdString();
}

// A firewall deleted by a slot that its own wait serves: the wait ends, stops its command and
// touches nothing of the firewall; nothing waits for the run bound.
TEST_F(FirewallTest, FirewallDeletedDuringItsWait)
{
    fake(QStringLiteral("iptables"), QByteArray(), 0, true);
    LinuxFirewall* firewall = new LinuxFirewall();
    firewall->setRunBoundMs(60000);
    QObject context;
    QTimer::singleShot(200, &context, [&firewall] {
        delete firewall;
        firewall = nullptr;
    });
    EXPECT_FALSE(firewall->isPortEnabled(22, LinuxFirewall::NET_TCP, LinuxFirewall::IPV4));
    EXPECT_EQ(firewall, nullptr);
    EXPECT_FALSE(napiLog().contains(QStringLiteral("did not end within"))) << napiLog().toStdString();
    // The loop the wait ran goes with the next turn of this thread's events.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
