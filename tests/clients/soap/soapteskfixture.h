/*
 * Gives each test a fake TLS enclosure manager on loopback and a client pointed at its port. The
 * CA setting is in place before the client is built. logIn opens a session, and send reuses one
 * record whose other fields carry over between calls.
 */
#ifndef KYTESXI_TESTS_SOAPTESKFIXTURE_H
#define KYTESXI_TESTS_SOAPTESKFIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "enclosurebinding.h"
#include "fakeenclosuremanager.h"
#include "faketls.h"
#include "scopedenv.h"
#include "soapteskapi.h"

inline char* dup(struct soap* soap, const char* text)
{
    return soap_strdup(soap, text);
}

// A fake enclosure manager and a client that trusts its certificate.
class SoapTeskApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(m_fake.start(&error)) << error.toStdString();
        m_caFile = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", CFakeTls::files().caCertificate.toLocal8Bit());
        m_insecure = std::make_unique<CScopedEnv>("KYTESXI_TLS_INSECURE", QByteArray());
        m_client = std::make_unique<SoapTeskApi>(QStringLiteral("127.0.0.1"), m_fake.port());
    }

    void logIn()
    {
        teskCommonDataRecord* own = m_client->initData();
        ASSERT_EQ(m_client->login(QStringLiteral("admin"), QStringLiteral("secret")), 0) << own->errorText;
        // Drops the log-in's own requests, so a test can count from its first command.
        m_fake.clearRequests();
    }

    int send(int code, void* result = nullptr, void* result2 = nullptr)
    {
        m_record.command = code;
        m_record.result = result;
        m_record.result2 = result2;
        return m_client->sendMessage(&m_record);
    }

    // Declared first and so destroyed last, which leaves a peer for any log-out the client sends
    // while it goes.
    CFakeEnclosureManager m_fake;
    std::unique_ptr<CScopedEnv> m_caFile;
    std::unique_ptr<CScopedEnv> m_insecure;
    std::unique_ptr<SoapTeskApi> m_client;
    teskCommonDataRecord m_record;
};


#endif
