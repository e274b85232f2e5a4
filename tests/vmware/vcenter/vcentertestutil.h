#ifndef KYTESXI_VCENTERTESTUTIL_H
#define KYTESXI_VCENTERTESTUTIL_H

#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QSignalSpy>

#include <memory>

#include "clients/napitestutil.h"
#include "common/logcapture.h"
#include "common/store/dbtesthelpers.h"
#include "faketls.h"
#include "fakevcenter.h"
#include "global.h"
#include "scopedenv.h"
#include "vcenterinterface.h"
#include "vcenterserverdata.h"

// The vCenter interface's waits (minutes for a hung vCenter) shrink twentyfold in this test
// program: enough for the hang cases to end in seconds, while one TLS exchange with a fake (the
// appliance tests share this program and its scale) keeps room on a busy machine. The scale is
// read once per process, so it is set before any test runs, unless the caller has chosen one.
inline const bool g_vcenterTestsTimeScaled = [] {
    if (!qEnvironmentVariableIsSet("KYTESXI_TIME_SCALE"))
        qputenv("KYTESXI_TIME_SCALE", QByteArray::number(CScopedEnv::slowedTimeScale(20)));
    return true;
}();

// A vCenter interface of its own over a database of its own, a trusted fake vCenter on
// 127.0.0.1 (a second one can join on 127.0.0.2, same port), host names resolved from a table
// the test fills, and the main log in a temporary folder. Every test ends with no vCenter
// session left open.
class VcenterInterfaceTest : public ::testing::Test
{
protected:
    static constexpr const char* USER = "administrator@vsphere.local";
    static constexpr const char* PASSWORD = "Vc-secret-1";
    static QString firstAddress() { return QStringLiteral("127.0.0.1"); }
    static QString secondAddress() { return QStringLiteral("127.0.0.2"); }

    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(m_database.ready());
        ASSERT_TRUE(CFakeTls::files().valid) << qPrintable(CFakeTls::files().error);
        m_caEnv = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", QFile::encodeName(CFakeTls::files().caCertificate));
        ASSERT_TRUE(m_vcenter.start(QHostAddress(firstAddress())));
        m_vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        m_portEnv = std::make_unique<CScopedEnv>("KYTESXI_PEER_PORT", QByteArray::number(m_vcenter.port()));
        makeInterface();
    }

    // A fresh interface whose names resolve from m_dns only: no test asks a real resolver.
    void makeInterface()
    {
        m_interface = std::make_unique<CVcenterInterface>();
        m_interface->setHostResolver([this](const QStringList& names, int) {
            QHash<QString, QList<QHostAddress>> found;
            for (const QString& name : names) {
                if (m_dns.contains(name))
                    found.insert(name, m_dns.value(name));
            }
            return found;
        });
    }

    void TearDown() override
    {
        m_interface.reset();
        EXPECT_TRUE(waitForNoWorkers(30000));
        EXPECT_EQ(m_vcenter.openSessions(), 0) << "a vCenter session was left open";
        if (m_second) {
            EXPECT_EQ(m_second->openSessions(), 0) << "a session of the second vCenter was left open";
        }
    }

    // The second fake vCenter, on the same port as the first.
    CFakeVcenter& second()
    {
        if (!m_second) {
            m_second = std::make_unique<CFakeVcenter>();
            EXPECT_TRUE(m_second->start(QHostAddress(secondAddress()), m_vcenter.port()));
            m_second->setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
        }
        return *m_second;
    }

    static QString cipher(const QString& plain)
    {
        QString text;
        EXPECT_FALSE(CGlobal::encrypt(plain, text, QString()));
        return text;
    }

    // A configured vCenter as the set command stores it (credentials enciphered).
    static void addVcenterRow(const QString& id, const QString& address, const QString& userCipher,
                              const QString& passwordCipher)
    {
        CVcenterServerData row;
        row.amm(QStringLiteral("vcenter_id"), id);
        row.amm(QStringLiteral("vcenter_ip"), address);
        row.amm(QStringLiteral("vcenter_username"), userCipher);
        row.amm(QStringLiteral("vcenter_password"), passwordCipher);
        row.amm(QStringLiteral("vcenter_status"), QString::fromLatin1(CVcenterServerData::STATUS_NEEDS_UPDATE));
        ASSERT_GT(row.save(-1, QString()), 0);
    }

    static void addVcenterRow(const QString& id, const QString& address, const QString& password = PASSWORD)
    {
        addVcenterRow(id, address, cipher(QLatin1String(USER)), cipher(password));
    }

    static QString rowMember(const QString& id, const char* member)
    {
        bool ok = false;
        const HIntentList rows = CHIntent::find(QStringLiteral("CVcenterServerData"), ok, QStringLiteral("vcenter_id"),
                                                id, 0, 9999, QStringLiteral("h_id"), true);
        return rows.isEmpty() ? QString() : rows.first()->gs(QLatin1String(member), ok);
    }

    // A host of the fake whose name resolves to its own address.
    CFakeVcenterHost resolvableHost(int number)
    {
        CFakeVcenterHost host = CFakeVcenterHost::numbered(number);
        host.version = QStringLiteral("7.0.3");
        host.apiVersion = QStringLiteral("7.0.3");
        m_dns.insert(host.name, {QHostAddress(host.ipAddress)});
        return host;
    }

    // One poll of the interface: the hosts it hands on (it must hand on exactly once).
    HostDataList poll()
    {
        QSignalSpy spy(m_interface.get(), &CVcenterInterface::signalPollPendingTessuraRequests);
        m_interface->slotGetHostInformation();
        EXPECT_EQ(spy.count(), 1) << "every poll is answered once";
        return spy.isEmpty() ? HostDataList() : qvariant_cast<HostDataList>(spy.first().first());
    }

    QString status()
    {
        QString address;
        QString text;
        EXPECT_EQ(m_interface->readvCenterStatus(address, text), 0);
        return text;
    }

    static QStringList ids(const HostDataList& hosts)
    {
        QStringList list;
        for (const hostData& host : hosts)
            list << host.hostId;
        return list;
    }

    static int count(const QStringList& operations, const char* operation)
    {
        return operations.count(QLatin1String(operation));
    }

    CTestDatabase m_database;
    ScopedLogCapture m_log;
    std::unique_ptr<CScopedEnv> m_caEnv;
    std::unique_ptr<CScopedEnv> m_portEnv;
    CScopedEnv m_insecure{"KYTESXI_TLS_INSECURE", QByteArray()};
    CFakeVcenter m_vcenter;
    std::unique_ptr<CFakeVcenter> m_second;
    QHash<QString, QList<QHostAddress>> m_dns;
    std::unique_ptr<CVcenterInterface> m_interface;
};

#endif
