#include <gtest/gtest.h>

#include "napienv.h"
#include "napilog.h"
#include "scopedenv.h"

TEST(NapiLogMask, UrlsLoseTheirUserInformation)
{
    const struct {
        const char* url;
        const char* masked;
    } cases[] = {
        {"https://admin:s3cret@10.0.0.5/rest/v1", "https://***@10.0.0.5/rest/v1"},
        {"http://user@host:8080/x?y=1", "http://***@host:8080/x?y=1"},
        {"http://us@er:p@ss@host/x", "http://***@host/x"},
        {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
        // A raw "/", "?" or "#" in the password: better to lose the host than to show the password.
        {"https://user:pa/ss@host/x", "https://***@host/x"},
        {"https://user:p?w@host/x", "https://***@host/x"},
        {"https://user:p#w@host:443/x", "https://***@host:443/x"},
        {"https://[::1]:443/a@b", "https://[::1]:443/a@b"},
        {"https://host:443/a@b", "https://host:443/a@b"},
        {"https://10.0.0.5/rest/v1", "https://10.0.0.5/rest/v1"},
        {"10.0.0.5", "10.0.0.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NapiLog::maskUrl(QString::fromLatin1(c.url)).toStdString(), std::string(c.masked)) << c.url;
}

TEST(NapiLogMask, CredentialHeadersLoseTheirValues)
{
    EXPECT_EQ(NapiLog::maskHeaderText(QStringLiteral("X-Auth-Token: abc123,Content-Type: application/json")),
              QStringLiteral("X-Auth-Token: ***,Content-Type: application/json"));
    EXPECT_EQ(NapiLog::maskHeaderLine(QStringLiteral("authorization: Basic dXNlcjpwdw==")),
              QStringLiteral("authorization: ***"));
    EXPECT_EQ(NapiLog::maskHeaderLine(QStringLiteral("Cookie: vmware_soap_session=abc")), QStringLiteral("Cookie: ***"));
    EXPECT_EQ(NapiLog::maskHeaderLine(QStringLiteral("Accept: text/xml")), QStringLiteral("Accept: text/xml"));
}

TEST(NapiEnvTest, RootPrefixAndTrustSettings)
{
    {
        CScopedEnv root("KYTESXI_ROOT", QByteArray("/tmp/root/"));
        EXPECT_EQ(NapiLog::logFilePath(), QStringLiteral("/tmp/root/var/tmp/kytesxi/kytesxi_napi.log"));
    }
    {
        CScopedEnv root("KYTESXI_ROOT", QByteArray());
        EXPECT_EQ(NapiLog::logFilePath(), QStringLiteral("/var/tmp/kytesxi/kytesxi_napi.log"));
    }
    {
        CScopedEnv insecure("KYTESXI_TLS_INSECURE", QByteArray("yes"));
        EXPECT_FALSE(NapiEnv::tlsInsecure()); // only "1" switches verification off
    }
    EXPECT_GE(NapiEnv::scaledSeconds(0), 1);
}
