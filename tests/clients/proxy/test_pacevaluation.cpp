// PAC scripts evaluated for a URL: a table of scripts and their answers, the split of an answer
// into proxy host and port, what a script can reach, and the time limit on outside code.
#include <gtest/gtest.h>

#include <QHash>
#include <QHostInfo>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include "common/logcapture.h"
#include "napilog.h"
#include "proxysettings.h"
#include "scopedenv.h"

namespace {

// Monday 22 July 2024, 12:15 local (two hours ahead of UTC).
const QDateTime kInstant(QDate(2024, 7, 22), QTime(12, 15), Qt::OffsetFromUTC, 2 * 3600);

// Scripts resolve names from this table only; nothing reaches a real resolver.
PacFunctions::Resolver tableResolver()
{
    // The machine's own name maps to loopback, the range in which the corporate script looks for
    // myIpAddress().
    const QHash<QString, QString> table = {
        {QStringLiteral("intranet.corp.test"), QStringLiteral("10.1.2.3")},
        {QStringLiteral("www.example.test"), QStringLiteral("192.0.2.10")},
        {QStringLiteral("files.example.test"), QStringLiteral("192.0.2.20")},
        {QStringLiteral("build.lab.test"), QStringLiteral("10.9.9.9")},
        {QHostInfo::localHostName(), QStringLiteral("127.0.0.1")},
    };
    // The lambda holds its own copy of the table, so it stays usable after this function returns.
    // A name that is not listed yields a null QString, which stands for a failed lookup.
    return [table](const QString& name) { return table.value(name); };
}

class PacEvaluationTest : public ::testing::Test
{
protected:
    // Clock and resolver are both injected, so date and name functions answer the same on every
    // run and machine. The instant is 12:15 at two hours ahead, thus 10:15 UTC, which is why
    // timeRange(10, "GMT") holds in the table below.
    PacEvaluationTest()
        : m_proxy([] { return kInstant; }, tableResolver())
    {
    }

    // Evaluates the script for the URL; the outputs start from recognisable values.
    bool evaluate(const QString& script, const QString& url, QString& host, unsigned& port)
    {
        // No successful case expects "unchanged" or 7, so finding them afterwards proves that the
        // outputs were not written. Whatever the caller put into host and port before is
        // overwritten here.
        host = QStringLiteral("unchanged");
        port = 7;
        m_proxy.SetPacScript(script);
        return m_proxy.GetProxyAutoConfigData(url, QStringLiteral("caller-host"), host, port);
    }

    // The library's own log, in the capture's folder.
    QString napiLog() const
    {
        QFile file(NapiLog::logFilePath());
        // A log that cannot be opened reads as empty text, so a check for a message then fails
        // instead of passing unnoticed.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    ScopedLogCapture m_log;
    // The initializer reads m_log.dir(), so this member must stay declared after m_log. Members
    // are destroyed in reverse order, which means the variable's guard goes before the folder's
    // owner does.
    CScopedEnv m_root{"KYTESXI_ROOT", m_log.dir().toLocal8Bit()};
    ProxySettings m_proxy;
};

// A typical script, using the PAC functions the way published scripts do: several
// resolutions, a helper function of its own, a declared hostIP, "host" in a comment.
const char* const kCorporateScript = R"(
// Every host in the corp domain goes direct.
function inCorp(host) {
    return dnsDomainIs(host, ".corp.test") || isInNet(dnsResolve(host), "10.0.0.0", "255.0.0.0");
}
function FindProxyForURL(url, host) {
    var hostIP = dnsResolve(host);
    if (isPlainHostName(host) || inCorp(host))
        return "DIRECT";
    if (localHostOrDomainIs(host, "www.example.test"))
        return "PROXY web.proxy.test:3128";
    if (shExpMatch(url, "*.pdf"))
        return "PROXY pdf.proxy.test:8081; DIRECT";
    if (hostIP && isInNet(hostIP, "192.0.2.0", "255.255.255.0") && isResolvable(host))
        return "PROXY doc.proxy.test:8082";
    if (dnsDomainLevels(host) > 2)
        return "PROXY deep.proxy.test";
    if (isInNet(myIpAddress(), "127.0.0.0", "255.0.0.0"))
        return "PROXY loop.proxy.test:8083";
    return "DIRECT";
}
)";

} // namespace

TEST_F(PacEvaluationTest, TableOfScriptsAndAnswers)
{
    struct Case {
        const char* label;
        QString script;
        QString url;
        QString host;
        unsigned port;
    };
    const QString corp = QString::fromLatin1(kCorporateScript);
    // Wraps bare statements into a complete script, so that a case can use url and host without
    // spelling out the function.
    auto body = [](const char* statements) {
        return QStringLiteral("function FindProxyForURL(url, host) {\n%1\n}\n").arg(QLatin1String(statements));
    };
    const Case cases[] = {
        {"plain host name goes direct", corp, QStringLiteral("http://intranet/"), QStringLiteral("DIRECT"), 0},
        {"corp domain by name", corp, QStringLiteral("http://wiki.corp.test/x"), QStringLiteral("DIRECT"), 0},
        {"corp network by address", corp, QStringLiteral("http://build.lab.test/"), QStringLiteral("DIRECT"), 0},
        {"one web host", corp, QStringLiteral("https://www.example.test/index"), QStringLiteral("web.proxy.test"), 3128},
        {"first entry of a list", corp, QStringLiteral("http://other.test/a/b.pdf"), QStringLiteral("pdf.proxy.test"), 8081},
        {"resolved into the documentation network", corp, QStringLiteral("http://files.example.test/"), QStringLiteral("doc.proxy.test"), 8082},
        {"proxy without a port", corp, QStringLiteral("http://a.b.c.test/"), QStringLiteral("deep.proxy.test"), 0},
        {"myIpAddress on loopback only", corp, QStringLiteral("http://outside.test/"), QStringLiteral("loop.proxy.test"), 8083},
        {"port that is not a number", body("return \"PROXY p.test:http\";"), QStringLiteral("http://x.test/"), QStringLiteral("p.test"), 0},
        {"weekday and time of the clock",
         body("if (weekdayRange(\"MON\", \"FRI\") && timeRange(8, 30, 0, 17, 0, 0)) return \"PROXY work.test:1\";"
              " return \"DIRECT\";"),
         QStringLiteral("http://x.test/"), QStringLiteral("work.test"), 1},
        {"date overloads by argument kinds",
         body("var ok = dateRange(\"JUN\", \"AUG\") && dateRange(1, \"JUN\", 15, \"AUG\") && dateRange(22, \"JUL\", 2024)"
              " && dateRange(2024) && dateRange(1, \"JAN\", 2024, 31, \"DEC\", 2024) && !dateRange(\"NOV\", \"FEB\")"
              " && timeRange(10, \"GMT\") && !weekdayRange(\"SAT\", \"SUN\");"
              " return ok ? \"PROXY dates.test:2\" : \"DIRECT\";"),
         QStringLiteral("http://x.test/"), QStringLiteral("dates.test"), 2},
        {"URL without port 80 and the URL's host",
         body("return \"PROXY \" + (url == \"http://Www.Example.TEST/p\" ? host : \"wrong\") + \":3\";"),
         QStringLiteral("http://Www.Example.TEST:80/p"), QStringLiteral("www.example.test"), 3},
        {"URL with port 8080 kept",
         body("return \"PROXY \" + (url == \"http://x.test:8080/p\" ? \"kept\" : \"cut\") + \":4\";"),
         QStringLiteral("http://x.test:8080/p"), QStringLiteral("kept"), 4},
    };
    for (const Case& c : cases) {
        QString host;
        unsigned port = 0;
        // One ProxySettings serves all cases, so each script must fully replace the one before it.
        EXPECT_TRUE(evaluate(c.script, c.url, host, port)) << c.label;
        EXPECT_EQ(host, c.host) << c.label;
        EXPECT_EQ(port, c.port) << c.label;
    }
}

TEST_F(PacEvaluationTest, FailuresLeaveTheOutputsAlone)
{
    struct Case {
        const char* label;
        QString script;
        QString url;
    };
    // The cases fail at different stages: nothing to run or no URL, a load that leaves no
    // FindProxyForURL, a call that throws, and a call that returns no usable text.
    const Case cases[] = {
        {"no script", QString(), QStringLiteral("http://x.test/")},
        {"empty URL", QStringLiteral("function FindProxyForURL(u, h) { return \"DIRECT\"; }"), QString()},
        {"no FindProxyForURL", QStringLiteral("function other(u, h) { return \"DIRECT\"; }"), QStringLiteral("http://x.test/")},
        {"syntax error", QStringLiteral("function FindProxyForURL(u, h) { return \"DIRECT\" "), QStringLiteral("http://x.test/")},
        {"exception in FindProxyForURL", QStringLiteral("function FindProxyForURL(u, h) { return noSuchFunction(h); }"),
         QStringLiteral("http://x.test/")},
        {"no answer at all", QStringLiteral("function FindProxyForURL(u, h) { }"), QStringLiteral("http://x.test/")},
        {"empty answer", QStringLiteral("function FindProxyForURL(u, h) { return \"\"; }"), QStringLiteral("http://x.test/")},
    };
    for (const Case& c : cases) {
        QString host;
        unsigned port = 0;
        EXPECT_FALSE(evaluate(c.script, c.url, host, port)) << c.label;
        EXPECT_EQ(host, QStringLiteral("unchanged")) << c.label;
        EXPECT_EQ(port, 7u) << c.label;
    }
    // An empty host argument is refused before anything runs.
    QString host = QStringLiteral("unchanged");
    unsigned port = 7;
    m_proxy.SetPacScript(QStringLiteral("function FindProxyForURL(u, h) { return \"DIRECT\"; }"));
    // Called directly because the evaluate helper always passes a host that is not empty.
    EXPECT_FALSE(m_proxy.GetProxyAutoConfigData(QStringLiteral("http://x.test/"), QString(), host, port));
    EXPECT_EQ(host, QStringLiteral("unchanged"));

    // The log gathers the messages of the whole test, so this shows that at least one case above
    // was logged, not which one.
    EXPECT_TRUE(napiLog().contains(QStringLiteral("FindProxyForURL failed"))) << napiLog().toStdString();
}

TEST_F(PacEvaluationTest, ErrorAfterTheFunctionIsDefinedStillAnswers)
{
    QString host;
    unsigned port = 0;
    // The function is already defined when the second statement throws, so the load error is
    // logged and the call still goes ahead. The syntax error case above differs in that nothing
    // gets defined at all.
    EXPECT_TRUE(evaluate(QStringLiteral("function FindProxyForURL(u, h) { return \"PROXY p.test:5\"; }\n"
                                        "undefinedAtLoad();\n"),
                         QStringLiteral("http://x.test/"), host, port));
    EXPECT_EQ(host, QStringLiteral("p.test"));
    EXPECT_EQ(port, 5u);
    EXPECT_TRUE(napiLog().contains(QStringLiteral("error while loading the script")));
}

TEST_F(PacEvaluationTest, ScriptReachesOnlyThePacFunctions)
{
    QString host;
    unsigned port = 0;
    // Every global the script can enumerate, besides its own function.
    ASSERT_TRUE(evaluate(QStringLiteral("function FindProxyForURL(u, h) {\n"
                                        "  var names = [];\n"
                                        "  for (var k in this) names.push(k);\n"
                                        "  return names.sort().join(\",\");\n"
                                        "}\n"),
                         QStringLiteral("http://x.test/"), host, port));
    // An exact comparison catches a missing PAC function as well as an extra global. Both lists
    // are sorted by character code, so they line up. The script's answer has no PROXY prefix and
    // therefore arrives whole in host.
    QStringList expected = PacFunctions::scriptFunctionNames();
    expected << QStringLiteral("FindProxyForURL");
    expected.sort();
    EXPECT_EQ(host, expected.join(QLatin1Char(',')));

    // The engine's own extras are gone, and nothing of QObject is reachable through a PAC
    // function.
    ASSERT_TRUE(evaluate(QStringLiteral("function FindProxyForURL(u, h) {\n"
                                        "  return [typeof print, typeof gc, typeof version, typeof qsTr,\n"
                                        "          typeof deleteLater, typeof objectName, typeof dnsResolve].join(\",\");\n"
                                        "}\n"),
                         QStringLiteral("http://x.test/"), host, port));
    // The last entry is the control: dnsResolve must show up as a function, which proves that the
    // probe can see globals that do exist.
    EXPECT_EQ(host, QStringLiteral("undefined,undefined,undefined,undefined,undefined,undefined,function"));
}

TEST_F(PacEvaluationTest, EndlessScriptsAreStoppedAtTheLimit)
{
    m_proxy.setEvaluationLimitMs(200);
    // The loops sit in three places: inside the call, at load time before the function is ever
    // called, and around a PAC function, where control keeps passing between script and native
    // code.
    const QString looping[] = {
        QStringLiteral("function FindProxyForURL(u, h) { while (true) {} }"),
        QStringLiteral("while (true) {}\nfunction FindProxyForURL(u, h) { return \"DIRECT\"; }"),
        QStringLiteral("function FindProxyForURL(u, h) { for (var i = 0; ; ++i) { dnsDomainLevels(h); } }"),
    };
    // All scripts run on the same m_proxy, so stopping one must not keep the next from being
    // started and stopped in turn.
    for (const QString& script : looping) {
        QString host;
        unsigned port = 0;
        EXPECT_FALSE(evaluate(script, QStringLiteral("http://x.test/"), host, port)) << script.toStdString();
        EXPECT_EQ(host, QStringLiteral("unchanged"));
    }
    // The number in the message is the limit set above, so the two must be changed together.
    EXPECT_TRUE(napiLog().contains(QStringLiteral("took longer than 200 ms")));

    // The next evaluation runs normally.
    QString host;
    unsigned port = 0;
    EXPECT_TRUE(evaluate(QStringLiteral("function FindProxyForURL(u, h) { return \"DIRECT\"; }"),
                         QStringLiteral("http://x.test/"), host, port));
    EXPECT_EQ(host, QStringLiteral("DIRECT"));
}

// Uses its own ProxySettings instead of the fixture's, because it needs a resolver that takes
// time.
TEST(PacEvaluationLimit, LimitReachedDuringASlowLookupStillStopsTheScript)
{
    // The lookup serves the thread's events while it waits, as the system resolver's bounded
    // wait does; the limit fires inside it.
    ProxySettings proxy([] { return kInstant; }, [](const QString&) {
        QEventLoop loop;
        // The lookup lasts 400 ms against a limit of 100 ms, so the limit passes about 300 ms
        // before the resolver returns. The script then enters its endless loop with the limit
        // already behind it; if the stop were lost during the lookup, this test would hang.
        QTimer::singleShot(400, &loop, &QEventLoop::quit);
        loop.exec();
        return QStringLiteral("10.1.2.3");
    });
    proxy.setEvaluationLimitMs(100);
    proxy.SetPacScript(QStringLiteral("function FindProxyForURL(u, h) { dnsResolve(h); while (true) {} }"));
    QString host = QStringLiteral("unchanged");
    unsigned port = 7;
    EXPECT_FALSE(proxy.GetProxyAutoConfigData(QStringLiteral("http://x.test/"), QStringLiteral("x.test"), host, port));
    EXPECT_EQ(host, QStringLiteral("unchanged"));
}

TEST(PacScriptInput, UrlAndHostHandedToTheScript)
{
    struct Case {
        const char* url;
        const char* scriptUrl;
        const char* host;
    };
    const Case cases[] = {
        {"https://h.test:443/x", "https://h.test:443/x", "h.test"},
        {"http://h.test:80/x", "http://h.test/x", "h.test"},
        {"http://h.test:8080/x", "http://h.test:8080/x", "h.test"},
        {"ftp://h.test:21/f", "ftp://h.test/f", "h.test"},
        {"ftp://h.test:2121/f", "ftp://h.test:2121/f", "h.test"},
        {"http://h.test/a:80", "http://h.test/a:80", "h.test"},
        {"http://[::1]:80/", "http://[::1]/", "::1"},
        {"http://h.test:80", "http://h.test", "h.test"},
        {"ftp.h.test/file", "ftp.h.test/file", "ftp.h.test"},
        {"www.h.test:80/page", "www.h.test/page", "www.h.test"},
    };
    for (const Case& c : cases) {
        // Both functions get the original URL, so the host is derived independently of the port
        // having been cut.
        EXPECT_EQ(ProxySettings::urlForScript(QLatin1String(c.url)), QLatin1String(c.scriptUrl)) << c.url;
        EXPECT_EQ(ProxySettings::hostForScript(QLatin1String(c.url)), QLatin1String(c.host)) << c.url;
    }
}
