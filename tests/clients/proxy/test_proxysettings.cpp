// The browser's proxy settings read from a fake home folder, and the facade's proxy detection
// calls over them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include "napi.h"
#include "proxysettings.h"
#include "proxyutils.h"
#include "scopedenv.h"

namespace {

// HOME points at a folder with capital letters in its name, holding a browser profile.
class BrowserSettingsTest : public ::testing::Test
{
protected:
    // Runs before each test on a new fixture, so no test sees the files of another. It creates the
    // profile folder but no files in it, so a test that skips writeProfile() starts with a home
    // that has no readable settings.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_home = m_dir.filePath(QStringLiteral("Home Of User"));
        // Creates the missing parent folders as well. QFile::open() does not create folders, so
        // write() relies on this step.
        ASSERT_TRUE(QDir().mkpath(m_home + QStringLiteral("/.mozilla/firefox/Abc123.default")));
        // Set last, once the folder exists. encodeName() turns the path into the bytes that the
        // file system uses.
        m_env.reset(new CScopedEnv("HOME", QFile::encodeName(m_home)));
    }

    // Replaces the whole file, so a test can call it again to switch to other settings. The file
    // is closed when the function returns, so the content is on disk before the code under test
    // opens it.
    void write(const QString& relativePath, const QByteArray& content)
    {
        QFile file(m_home + QLatin1Char('/') + relativePath);
        // A failed ASSERT leaves only this helper; the test that called it carries on with the
        // failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    // Writes the two files that are read one after the other: profiles.ini names the default
    // profile folder, and prefs.js in that folder holds the settings. The Path entry is relative
    // to the folder of profiles.ini and has to match the folder made in SetUp().
    void writeProfile(const QByteArray& prefs)
    {
        write(QStringLiteral(".mozilla/firefox/profiles.ini"),
              "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
              "Path=Abc123.default\nDefault=1\n");
        write(QStringLiteral(".mozilla/firefox/Abc123.default/prefs.js"), prefs);
    }

    QString prefsPath() const { return m_home + QStringLiteral("/.mozilla/firefox/Abc123.default/prefs.js"); }

    QTemporaryDir m_dir;
    QString m_home;
    // Declared after the folder and therefore destroyed before it, since members go in reverse
    // order. It is a pointer because the value for HOME is not known until SetUp() runs.
    std::unique_ptr<CScopedEnv> m_env;
};

// Each host and port has a value of its own, so a mixed-up field shows in the comparison. The
// proxy type is 2, which leaves the script URL in place; type 1 after the URL would clear it.
const QByteArray kPrefs =
    "// Mozilla User Preferences\n"
    "user_pref(\"browser.startup.homepage\", \"about:home\");\n"
    "user_pref(\"network.proxy.autoconfig_url\", \"http://wpad.corp.test/proxy.pac\");\n"
    "user_pref(\"network.proxy.ftp\", \"ftp.proxy.test\");\n"
    "user_pref(\"network.proxy.ftp_port\", 2121);\n"
    "user_pref(\"network.proxy.gopher\", \"gopher.proxy.test\");\n"
    "user_pref(\"network.proxy.gopher_port\", 70);\n"
    "user_pref(\"network.proxy.http\", \"http.proxy.test\");\n"
    "user_pref(\"network.proxy.http_port\", 3128);\n"
    "user_pref(\"network.proxy.socks\", \"socks.proxy.test\");\n"
    "user_pref(\"network.proxy.socks_port\", 1080);\n"
    "user_pref(\"network.proxy.ssl\", \"ssl.proxy.test\");\n"
    "user_pref(\"network.proxy.ssl_port\", 8443);\n"
    "user_pref(\"network.proxy.type\", 2);\n";

} // namespace

// Walks through the possible outcomes: a full path, a bare file name, and an empty string when no
// profile can be chosen.
TEST_F(BrowserSettingsTest, ProfilePathKeepsTheHomeFolderAsItIs)
{
    writeProfile(kPrefs);
    EXPECT_EQ(Utils::GetMozillaProfilePath(), prefsPath());
    {
        // With HOME empty no folder is put in front, so only the file name remains. The inner
        // block limits the change, and the checks after it need the fake home again.
        CScopedEnv noHome("HOME", QByteArray());
        EXPECT_EQ(Utils::GetMozillaProfilePath(), QStringLiteral("prefs.js"));
    }
    // No default profile named: nothing to read, and the reading ends with the file.
    write(QStringLiteral(".mozilla/firefox/profiles.ini"), "[Profile0]\nName=work\nPath=xyz.work\n");
    // The only section has neither the name "default" nor a Default entry, so no profile is
    // picked.
    EXPECT_EQ(Utils::GetMozillaProfilePath(), QString());
    ASSERT_TRUE(QFile::remove(m_home + QStringLiteral("/.mozilla/firefox/profiles.ini")));
    EXPECT_EQ(Utils::GetMozillaProfilePath(), QString());
}

// Each host key is also the beginning of its port key, and the port line comes later in the file.
// A loose match on "network.proxy.ftp" would therefore overwrite the host with text from the port
// line.
TEST_F(BrowserSettingsTest, EveryEntryOfTheSettingsFile)
{
    writeProfile(kPrefs);
    ProxyDetails details;
    ASSERT_TRUE(Utils::ParseScript(details));
    EXPECT_EQ(details.autoConfigUrl, QStringLiteral("http://wpad.corp.test/proxy.pac"));
    EXPECT_EQ(details.proxyType, 2);
    EXPECT_EQ(details.ftpHost, QStringLiteral("ftp.proxy.test")); // not the ftp_port line
    EXPECT_EQ(details.ftpPort, 2121);
    EXPECT_EQ(details.gopherHost, QStringLiteral("gopher.proxy.test"));
    EXPECT_EQ(details.gopherPort, 70);
    EXPECT_EQ(details.httpHost, QStringLiteral("http.proxy.test"));
    EXPECT_EQ(details.httpPort, 3128);
    EXPECT_EQ(details.socksHost, QStringLiteral("socks.proxy.test"));
    EXPECT_EQ(details.socksPort, 1080);
    EXPECT_EQ(details.sslHost, QStringLiteral("ssl.proxy.test"));
    EXPECT_EQ(details.sslPort, 8443);
}

// The lines take effect in file order, and this test gives the same two keys in both orders.
TEST_F(BrowserSettingsTest, ManualProxyTypeClearsAnEarlierAutoConfigUrlOnly)
{
    // The URL is stored first and then cleared by type 1.
    writeProfile("user_pref(\"network.proxy.autoconfig_url\", \"http://first.test/a.pac\");\n"
                 "user_pref(\"network.proxy.type\", 1);\n");
    ProxyDetails details;
    details.httpHost = QStringLiteral("kept");
    ASSERT_TRUE(Utils::ParseScript(details));
    EXPECT_EQ(details.autoConfigUrl, QString());
    EXPECT_EQ(details.proxyType, 1);
    EXPECT_EQ(details.httpHost, QStringLiteral("kept")); // keys that do not occur keep their values

    // Here type 1 comes first and finds nothing to clear, so the URL that follows stays.
    writeProfile("user_pref(\"network.proxy.type\", 1);\n"
                 "user_pref(\"network.proxy.autoconfig_url\", \"http://later.test/a.pac\");\n");
    // A new record, so that the URL can only come from the second file.
    ProxyDetails later;
    ASSERT_TRUE(Utils::ParseScript(later));
    EXPECT_EQ(later.autoConfigUrl, QStringLiteral("http://later.test/a.pac"));
}

// No profile is written, so the reading fails at its first step. The preset host shows that a
// failure does not reset the record.
TEST_F(BrowserSettingsTest, UnreadableSettingsLeaveTheRecordAlone)
{
    ProxyDetails details;
    details.httpHost = QStringLiteral("kept");
    EXPECT_FALSE(Utils::ParseScript(details)); // no profiles.ini
    EXPECT_EQ(details.httpHost, QStringLiteral("kept"));

    ProxySettings settings;
    EXPECT_FALSE(settings.GetProxySettings(details));
    EXPECT_EQ(settings.GetProxyName(PROTOCOL_HTTP), QString());
    EXPECT_EQ(settings.GetProxyPort(PROTOCOL_HTTP), 0);
}

// The order of the calls matters: the name query reads the settings, and the port query answers
// from what has been read.
TEST_F(BrowserSettingsTest, PerProtocolQueries)
{
    writeProfile(kPrefs);
    ProxySettings settings;
    EXPECT_EQ(settings.GetProxyPort(PROTOCOL_HTTPS), 0); // nothing read yet
    // This call loads the file, which is why the same port query gives 0 before it and 8443 after
    // it. HTTPS takes its values from the "ssl" keys.
    EXPECT_EQ(settings.GetProxyName(PROTOCOL_HTTPS), QStringLiteral("ssl.proxy.test"));
    EXPECT_EQ(settings.GetProxyPort(PROTOCOL_HTTPS), 8443);
    EXPECT_EQ(settings.GetProxyName(PROTOCOL_SOCKS), QStringLiteral("socks.proxy.test"));
    EXPECT_EQ(settings.GetProxyPort(PROTOCOL_FTP), 2121);
    // A protocol number without a proxy entry gives an empty name and port 0, even though the
    // settings are loaded by now.
    EXPECT_EQ(settings.GetProxyName(static_cast<Protocol>(5)), QString());
    EXPECT_EQ(settings.GetProxyPort(static_cast<Protocol>(5)), 0);
}

// The type of the first argument selects the overload, text or number.
TEST(BrowserSettingsValues, SettingsLineValues)
{
    struct TextCase {
        const char* line;
        const char* value;
    };
    // The value is the last quoted text of the line. With one quote it is the text before that
    // quote, and without quotes it is the whole line.
    const TextCase texts[] = {
        {"user_pref(\"network.proxy.http\", \"proxy.test\");", "proxy.test"},
        {"user_pref(\"network.proxy.http\", \"\");", ""},
        {"only \"one quote", "only "},
        {"no quote at all", "no quote at all"},
    };
    for (const TextCase& c : texts) {
        QString line = QLatin1String(c.line);
        QString value;
        Utils::Readvalue(value, line);
        EXPECT_EQ(value, QLatin1String(c.value)) << c.line;
    }
    struct NumberCase {
        const char* line;
        int value;
    };
    // Anything that is not a number fitting an int becomes 0: 99999999999 is above 2147483647.
    const NumberCase numbers[] = {
        {"user_pref(\"network.proxy.http_port\", 3128);", 3128},
        {"user_pref(\"network.proxy.type\", 0);", 0},
        {"user_pref(\"network.proxy.http_port\", \"x\");", 0},
        {"user_pref(\"network.proxy.http_port\", 99999999999);", 0},
    };
    for (const NumberCase& c : numbers) {
        QString line = QLatin1String(c.line);
        // Starts at -1, so an expected 0 proves that the function wrote the value.
        int value = -1;
        Utils::Readvalue(value, line);
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(BrowserSettingsValues, ProxyListIsAllOrNothing)
{
    ProxyDetails details;
    // Each entry has the form protocol=host:port, and "https" fills the ssl fields.
    QStringList entries = {QStringLiteral("http=web.test:3128"), QStringLiteral("https=tls.test:8443"),
                           QStringLiteral("ftp=files.test:21")};
    ASSERT_TRUE(Utils::ParseProxyList(entries, details));
    EXPECT_EQ(details.httpHost, QStringLiteral("web.test"));
    EXPECT_EQ(details.httpPort, 3128);
    EXPECT_EQ(details.sslHost, QStringLiteral("tls.test"));
    EXPECT_EQ(details.sslPort, 8443);
    EXPECT_EQ(details.ftpHost, QStringLiteral("files.test"));

    ProxyDetails untouched;
    // The first entry is valid and the second lacks a port. In this order the empty socks host
    // shows that nothing is stored until the whole list has been accepted.
    QStringList bad = {QStringLiteral("socks=s.test:1080"), QStringLiteral("gopher=g.test")};
    EXPECT_FALSE(Utils::ParseProxyList(bad, untouched));
    EXPECT_EQ(untouched.socksHost, QString());
}

// The type passed to the call selects the entry, not the type of the facade: an HTTP facade asked
// for SFTP returns the ssl entry, and asked for SSH it returns an empty host.
TEST_F(BrowserSettingsTest, FacadeReadsTheBrowserEntryOfItsType)
{
    writeProfile(kPrefs);
    Napi http(Napi::HTTP, QStringLiteral("127.0.0.1"), 8080, QString(), QString());
    Napi::ProxyHostData entry = http.DetectSystemProxyData(Napi::HTTP);
    EXPECT_EQ(entry.host, QStringLiteral("http.proxy.test"));
    EXPECT_EQ(entry.port, 3128);
    entry = http.DetectSystemProxyData(Napi::SFTP);
    EXPECT_EQ(entry.host, QStringLiteral("ssl.proxy.test"));
    EXPECT_EQ(entry.port, 8443);
    entry = http.DetectSystemProxyData(Napi::SSH);
    EXPECT_EQ(entry.host, QString());
    EXPECT_EQ(http.GetProxyAutoConfigScriptUrl(), QStringLiteral("http://wpad.corp.test/proxy.pac"));

    // Without a script the facade's own type decides.
    Napi ftp(Napi::FTP, QStringLiteral("127.0.0.1"), 21, QString(), QString());
    // An empty script makes the call fall back to the browser settings.
    entry = ftp.DetectSystemProxyData(QString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(entry.host, QStringLiteral("ftp.proxy.test"));
    EXPECT_EQ(entry.port, 2121);
}

TEST_F(BrowserSettingsTest, FacadeComparesTheBrowsersScriptUrl)
{
    writeProfile(kPrefs);
    Napi napi(Napi::HTTP, QStringLiteral("127.0.0.1"), 8080, QString(), QString());
    // The URL differs from the stored one in the case of scheme and host and in a trailing slash,
    // and still counts as equal.
    Napi::ProxyHostData entry =
        napi.DetectSystemProxyDataWithScriptURL(QStringLiteral("HTTP://WPAD.corp.test/proxy.pac/"), Napi::HTTP);
    EXPECT_EQ(entry.host, QStringLiteral("http.proxy.test"));
    EXPECT_EQ(entry.port, 3128);
    entry = napi.DetectSystemProxyDataWithScriptURL(QStringLiteral("http://wpad.corp.test/proxy.pac"), Napi::SSL);
    EXPECT_EQ(entry.host, QStringLiteral("ssl.proxy.test"));
    // Another script URL gives a marker host with port 0, so a caller can tell it from the empty
    // host that means no proxy.
    entry = napi.DetectSystemProxyDataWithScriptURL(QStringLiteral("http://other.test/proxy.pac"), Napi::HTTP);
    EXPECT_EQ(entry.host, QLatin1String(Napi::UNMATCHED_SCRIPT_URL_PROXY_HOST));
    EXPECT_EQ(entry.port, 0);
}

TEST(FacadeProxyScript, ScriptAnswersForTheFacadesOwnUrlOrAGivenOne)
{
    // The first condition compares the whole URL, so it holds only if the facade builds exactly
    // this text from its type, address and port.
    const QString script = QStringLiteral(
        "function FindProxyForURL(url, host) {\n"
        "  if (url == \"http://127.0.0.1:8080\") return \"PROXY own.proxy.test:3128\";\n"
        "  if (shExpMatch(url, \"https://*/rest/*\")) return \"PROXY rest.proxy.test:8443; DIRECT\";\n"
        "  return \"DIRECT\";\n"
        "}\n");
    Napi http(Napi::HTTP, QStringLiteral("127.0.0.1"), 8080, QString(), QString());
    Napi::ProxyHostData entry = http.DetectSystemProxyData(script, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(entry.host, QStringLiteral("own.proxy.test"));
    EXPECT_EQ(entry.port, 3128);

    // The given URL replaces the facade's own and matches the "/rest/" pattern. Of the answer
    // "PROXY rest.proxy.test:8443; DIRECT" the first choice is returned.
    entry = http.DetectSystemProxyData(QUrl(QStringLiteral("https://127.0.0.2/rest/v1")), script,
                                       QStringLiteral("127.0.0.2"));
    EXPECT_EQ(entry.host, QStringLiteral("rest.proxy.test"));
    EXPECT_EQ(entry.port, 8443);
    entry = http.DetectSystemProxyData(QUrl(), script, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(entry.host, QString());

    Napi nfs(Napi::NFS, QStringLiteral("127.0.0.1"), 0, QString(), QString());
    entry = nfs.DetectSystemProxyData(script, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(entry.host, QString());
}
