#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "common/logcapture.h"
#include "napienv.h"
#include "napilog.h"
#include "scopedenv.h"
#include "soapvmwareapi.h"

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

// The library's log grows with every vCenter poll; it is archived under the rule of the
// service's main log, and both of its writers (the logger and the vim25 client's lines) go on in
// the emptied log afterwards.
TEST(NapiLogArchive, TheLibrarysLogIsArchivedLikeTheServicesLog)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    CScopedEnv rootEnv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    ScopedLogCapture capture;
    CGlobal::gp_logger->setArchiveThreshold(4000);
    const QString live = NapiLog::logFilePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(live).absolutePath()));

    NAPI_LOG_INFO(QStringLiteral("through the logger"));
    SoapVMwareApi::writeDebugLog(QStringLiteral("a line of the vim25 client"), QStringLiteral(__FILE__),
                                 QString::number(__LINE__));
    QString name = QStringLiteral("untouched");
    EXPECT_FALSE(NapiLog::archiveIfFull(name));
    EXPECT_EQ(name, QStringLiteral("untouched"));
    while (QFileInfo(live).size() < 4000)
        SoapVMwareApi::writeDebugLog(QString(100, QLatin1Char('x')), QStringLiteral(__FILE__), QString::number(__LINE__));

    ASSERT_TRUE(NapiLog::archiveIfFull(name));
    EXPECT_EQ(name, QStringLiteral("kytesxi_napi_1.zip"));
    const QString archive = QFileInfo(live).absoluteDir().filePath(name);
    EXPECT_TRUE(QFileInfo::exists(archive));
    EXPECT_EQ(QFileInfo(live).size(), 0);
    EXPECT_EQ(QFileInfo(live).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), archive});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    const QByteArray archived = unzip.readAllStandardOutput();
    EXPECT_TRUE(archived.contains("through the logger"));
    EXPECT_TRUE(archived.contains("a line of the vim25 client"));
    // The service's own log is another file with archives of its own.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(live).absoluteDir().filePath(QStringLiteral("kytesxi_service_1.zip"))));

    NAPI_LOG_INFO(QStringLiteral("logger after archiving"));
    SoapVMwareApi::writeDebugLog(QStringLiteral("client after archiving"), QStringLiteral(__FILE__),
                                 QString::number(__LINE__));
    QFile file(live);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("logger after archiving"));
    EXPECT_TRUE(text.contains("client after archiving"));
    EXPECT_FALSE(text.contains("through the logger"));
}

// The vim25 client keeps its debug log open between lines. A file renamed away (rotated) or
// removed under it must not swallow later lines: they go to a new file of the log's name, made
// for the service's user alone, and a line with a line break in it stays one line.
TEST(NapiLogDebugLog, LinesFollowTheLogsNameAfterItIsRotatedOrRemoved)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    CScopedEnv rootEnv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    const QString live = NapiLog::logFilePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(live).absolutePath()));
    const auto write = [](const char* text) {
        SoapVMwareApi::writeDebugLog(QString::fromUtf8(text), QStringLiteral(__FILE__), QString::number(__LINE__));
    };
    const auto contentOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    write("first line");
    const QString rotated = live + QStringLiteral(".1");
    ASSERT_TRUE(QFile::rename(live, rotated));
    write("after rotation");
    EXPECT_TRUE(contentOf(rotated).contains("first line"));
    EXPECT_FALSE(contentOf(rotated).contains("after rotation"));
    EXPECT_TRUE(contentOf(live).contains("after rotation"));

    ASSERT_TRUE(QFile::remove(live));
    write("after removal\nstill the same line");
    const QByteArray text = contentOf(live);
    EXPECT_TRUE(text.contains("after removal\\nstill the same line")) << text.toStdString();
    EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
    EXPECT_TRUE(text.startsWith("[INFO] :: ")) << text.toStdString();
    EXPECT_EQ(QFileInfo(live).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);

    // Lines keep coming to the same open file while nothing happens to it.
    write("one");
    write("two");
    EXPECT_EQ(contentOf(live).count('\n'), 3);
}
