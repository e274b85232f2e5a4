// libcurl's trace into the library's debug log: what could carry a secret is masked, bodies are
// never written, and nothing is traced while debug logging is off.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "common/logcapture.h"
#include "clients/napitestutil.h"
#include "curldebug.h"
#include "fakehttpserver.h"
#include "httpapi.h"
#include "napilog.h"
#include "scopedenv.h"

TEST(CurlDebugTest, TracedLinesLoseTheirSecrets)
{
    struct Case {
        curl_infotype type;
        const char* line;
        const char* written;
    };
    const Case cases[] = {
        {CURLINFO_HEADER_OUT, "Authorization: Basic dXNlcjpodW50ZXIy\r", "Authorization: ***"},
        {CURLINFO_HEADER_OUT, "X-Auth-Token: tok-123", "X-Auth-Token: ***"},
        {CURLINFO_HEADER_IN, "Set-Cookie: session=abc", "Set-Cookie: ***"},
        {CURLINFO_HEADER_OUT, "PASS hunter2", "PASS ***"},
        {CURLINFO_HEADER_OUT, "USER admin", "USER admin"},
        {CURLINFO_HEADER_OUT, "Accept: text/xml", "Accept: text/xml"},
        {CURLINFO_TEXT, "Issue another request to this URL: 'http://admin:hunter2@10.0.0.5/x'",
         "Issue another request to this URL: 'http://<********>10.0.0.5/x'"},
        {CURLINFO_TEXT, "  \r", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CurlDebug::maskedLine(c.type, QByteArray(c.line)).toStdString(), std::string(c.written)) << c.line;
}

TEST(CurlDebugTest, ExchangesAreTracedOnlyWithDebugLoggingOn)
{
    clearProxyEnvironment();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const CScopedEnv rootEnv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    CFakeHttpServer server(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(server.listen());
    server.answer("POST", QStringLiteral("/login"), CFakeHttpResponse::json(200, "{\"token\":\"answer-secret\"}"));

    for (const bool debug : {false, true}) {
        ScopedLogCapture log;
        CGlobal::gp_logger->setDebugMode(debug);
        QFile::remove(NapiLog::logFilePath());
        HttpApi api(false);
        api.SetHost(QStringLiteral("127.0.0.1"), server.port());
        api.SetScheme(QStringLiteral("http"));
        ASSERT_EQ(api.Login(false, QString(), QString()), CE_SUCCESS);
        const QByteArray body("{\"password\":\"body-secret\"}");
        QByteArray response;
        QByteArray headers;
        ASSERT_EQ(api.PostRestDataExt(server.url(QStringLiteral("/login")), QStringLiteral("X-Auth-Token: tok-123"), &body,
                                      &response, &headers, nullptr, 10, QString()),
                  CE_SUCCESS);
        QFile file(NapiLog::logFilePath());
        const QByteArray trace = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        EXPECT_EQ(trace.contains("HTTP > POST /login HTTP/1.1"), debug) << debug;
        EXPECT_EQ(trace.contains("HTTP < HTTP/1.1 200"), debug) << debug;
        EXPECT_EQ(trace.contains("X-Auth-Token: ***"), debug) << debug;
        EXPECT_EQ(trace.contains(QByteArray("HTTP => ") + QByteArray::number(body.size()) + " bytes"), debug) << debug;
        EXPECT_FALSE(trace.contains("tok-123"));
        EXPECT_FALSE(trace.contains("body-secret"));
        EXPECT_FALSE(trace.contains("answer-secret"));
    }
}
