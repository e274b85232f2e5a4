#ifndef KYTESXI_RISTESTUTIL_H
#define KYTESXI_RISTESTUTIL_H

#include <QHostAddress>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#include "clients/napitestutil.h"
#include "common/logcapture.h"
#include "fakemanagementprocessor.h"
#include "faketls.h"
#include "napiobjectthread.h"
#include "risadapter.h"
#include "scopedenv.h"

// The REST client's retry waits (5 s, 30 s) and bounds shrink twentyfold in this test program.
// The scale shrinks the limits of one exchange too (120 s become 6 s): a hundredfold left one
// second, which a TLS exchange with the fake (each reads the system trust store) overran on a
// busy machine or under the sanitizers, and a request was then cut short and sent again. The
// scale is read once per process, so it is set before any test runs, unless the caller has
// chosen one.
inline const bool g_risTestsTimeScaled = [] {
    if (!qEnvironmentVariableIsSet("KYTESXI_TIME_SCALE"))
        qputenv("KYTESXI_TIME_SCALE", QByteArray::number(CScopedEnv::slowedTimeScale(20)));
    return true;
}();

// A fake management processor on 127.0.0.2 (TLS, trusted through KYTESXI_CA_FILE, its port as
// KYTESXI_PEER_PORT), a REST worker on its own thread, and the service's log and temporary
// folder in a fresh directory.
class RisTest : public ::testing::Test
{
protected:
    static QString firstAddress() { return QStringLiteral("127.0.0.2"); }

    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(CFakeTls::files().valid) << CFakeTls::files().error.toStdString();
        ASSERT_TRUE(m_processor.start(QHostAddress(firstAddress())));
        m_peerPort.reset(new CScopedEnv("KYTESXI_PEER_PORT", QByteArray::number(m_processor.port())));
        mp_worker = new CNapiObjectThread();
        mp_worker->moveToThread(&m_workerThread);
        m_workerThread.start();
    }

    void TearDown() override
    {
        m_workerThread.quit();
        m_workerThread.wait(30000);
        delete mp_worker;
        mp_worker = nullptr;
    }

    // An adapter for "https://<address>" with the fake's token, connected to the worker.
    std::unique_ptr<CRISAdapter> adapter(const QString& address = firstAddress(),
                                         const QString& token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken))
    {
        std::unique_ptr<CRISAdapter> result(new CRISAdapter(QStringLiteral("https://") + address, token));
        EXPECT_TRUE(result->connectWorker(mp_worker));
        return result;
    }

    QString url(const QString& path) const { return m_processor.baseUrl() + path; }

    ScopedLogCapture m_log{ScopedLogCapture::Unwrapped};
    CScopedEnv m_caFile{"KYTESXI_CA_FILE", CFakeTls::files().caCertificate.toLocal8Bit()};
    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray()};
    CScopedEnv m_schemaDir{"KYTESXI_SCHEMA_DIR", QByteArray()};
    CFakeManagementProcessor m_processor;
    std::unique_ptr<CScopedEnv> m_peerPort;
    QThread m_workerThread;
    CNapiObjectThread* mp_worker = nullptr; // owned; lives on m_workerThread
};

#endif
