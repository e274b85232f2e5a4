#ifndef KYTESXI_SOAPVMWARETESTUTIL_H
#define KYTESXI_SOAPVMWARETESTUTIL_H

// The vim25 client's tests share one fixture: a trusted loopback vCenter and a temporary root.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

#include "clients/napitestutil.h"
#include "faketls.h"
#include "fakevcenter.h"
#include "scopedenv.h"
#include "soapvmwareapi.h"

inline const char* const USER = "administrator@vsphere.local";
inline const char* const PASSWORD = "S3cret-vc-pw";
inline const int WAIT_MS = 30000;

// Outcome of one request through a fresh facade.
struct FacadeRun {
    ConnectionError code = CE_NOT_CONNECTED;
    Napi::NapiError close = Napi::NAPI_INTERNAL_ERROR; // what Close answered at once
};

// A fake vCenter over TLS that the client trusts, reached through the peer-port override; the
// client's debug log goes to a temporary root.
class SoapVMwareApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(m_root.filePath(QStringLiteral("var/tmp/kytesxi"))));
        m_rootEnv = std::make_unique<CScopedEnv>("KYTESXI_ROOT", QFile::encodeName(m_root.path()));
        ASSERT_TRUE(CFakeTls::files().valid) << qPrintable(CFakeTls::files().error);
        m_caEnv = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", QFile::encodeName(CFakeTls::files().caCertificate));
        ASSERT_TRUE(m_vcenter.start());
        m_vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        usePort(m_vcenter.port());
    }

    void TearDown() override { EXPECT_TRUE(waitForNoWorkers()); }

    void usePort(quint16 port)
    {
        m_portEnv.reset();
        m_portEnv = std::make_unique<CScopedEnv>("KYTESXI_PEER_PORT", QByteArray::number(port));
    }

    // As the vCenter interface does it: a new facade, the request, its completion, then Close.
    FacadeRun run(Napi::NapiCommands command, vmwCommonDataRecord& record, const QString& password = PASSWORD,
                  const QString& host = QStringLiteral("127.0.0.1"))
    {
        FacadeRun result;
        Napi napi(Napi::SOAP_VIM25, host, SoapVMwareApi::DEFAULT_SOAP_PORT, QLatin1String(USER), password);
        Napi::NapiError posted = Napi::NAPI_INTERNAL_ERROR;
        if (command == Napi::CMD_GET_MANAGED_HOST_LIST)
            posted = napi.getManagedHostList(&record);
        else if (command == Napi::CMD_REBOOT_HOST)
            posted = napi.rebootHost(&record);
        else
            posted = napi.Login();
        EXPECT_EQ(posted, Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(napi, WAIT_MS);
        EXPECT_TRUE(status.completed);
        result.code = status.code;
        // A failed request has ended the worker; a successful one waits for Close.
        result.close = napi.Close();
        if (result.close == Napi::NAPI_NO_ERROR) {
            const Napi::NapiStatusStruct closed = waitForCompletion(napi, WAIT_MS);
            EXPECT_TRUE(closed.completed);
            EXPECT_EQ(closed.code, CE_SUCCESS);
        }
        return result;
    }

    FacadeRun listHosts(vmwCommonDataRecord& record, const QString& password = PASSWORD)
    {
        record.command = VC_GET_CIM_MANAGED_HOSTS;
        return run(Napi::CMD_GET_MANAGED_HOST_LIST, record, password);
    }

    FacadeRun reboot(vmwCommonDataRecord& record, const QString& address)
    {
        record.command = VC_REBOOT_HOST;
        record.hostAddress = address.toStdString();
        return run(Napi::CMD_REBOOT_HOST, record);
    }

    QString debugLog() const
    {
        QFile file(m_root.filePath(QStringLiteral("var/tmp/kytesxi/kytesxi_napi.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

    QTemporaryDir m_root;
    std::unique_ptr<CScopedEnv> m_rootEnv;
    std::unique_ptr<CScopedEnv> m_caEnv;
    std::unique_ptr<CScopedEnv> m_portEnv;
    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray()};
    CFakeVcenter m_vcenter;
};

#endif
