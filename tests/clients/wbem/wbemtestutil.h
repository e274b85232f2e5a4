#ifndef KYTESXI_WBEMTESTUTIL_H
#define KYTESXI_WBEMTESTUTIL_H

#include <gtest/gtest.h>

#include <QDomDocument>
#include <QString>

#include <memory>

#include "clients/napitestutil.h"
#include "fakecimserver.h"
#include "faketls.h"
#include "scopedenv.h"
#include "wbemapi.h"

inline QString wbemFixture(const char* name)
{
    return QStringLiteral(KYTESXI_SOURCE_DIR "/tests/fixtures/wbem/") + QLatin1String(name);
}

// A fake WBEM server with the fixture model, trusted through KYTESXI_CA_FILE, and the
// credentials the tests log in with; every request it received must have kept the CIM-XML DTD's
// rules.
class WbemServerTest : public ::testing::Test
{
protected:
    static constexpr const char* kUser = "root";
    static constexpr const char* kPassword = "s3cret-Pa55";

    void SetUp() override
    {
        clearProxyEnvironment();
        const CFakeTlsFiles& files = CFakeTls::files();
        ASSERT_TRUE(files.valid) << files.error.toStdString();
        m_ca = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", files.caCertificate.toLocal8Bit());
        m_insecure = std::make_unique<CScopedEnv>("KYTESXI_TLS_INSECURE", QByteArray());
        QString error;
        ASSERT_TRUE(m_server.loadModel(wbemFixture("model.xml"), &error)) << error.toStdString();
        m_server.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        ASSERT_TRUE(m_server.start());
    }

    // Whatever a test did, the client sent only requests a validating server reads.
    void TearDown() override
    {
        EXPECT_EQ(m_server.violations().join(QLatin1Char('\n')).toStdString(), std::string());
    }

    // A client logged in to the fake.
    void connect(WBEMApi& api)
    {
        api.SetHost(QStringLiteral("127.0.0.1"), m_server.port());
        api.SetUserCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        ASSERT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_CONNECTED);
        m_server.clearCalls();
    }

    // Runs one request document given as text.
    static int run(WBEMApi& api, const QString& text)
    {
        QDomDocument document;
        EXPECT_TRUE(document.setContent(text)) << text.toStdString();
        return api.InvokeAction(document);
    }

    std::unique_ptr<CScopedEnv> m_ca;
    std::unique_ptr<CScopedEnv> m_insecure;
    CFakeCimServer m_server;
};

#endif
