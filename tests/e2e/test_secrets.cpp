// No credential in the clear on the service's side after a whole fleet cycle: the process list
// while the cycle runs, and afterwards the service's logs, its database files, every file under
// its root and the temporary folders it and the engine used are searched for the fleet's
// passwords, the processor tokens and sessions the fakes handed out, the key the service handed
// the engine for its input file, and the private keys of the test set-up.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "e2e/fleetcycletest.h"
#include "e2e/secretscan.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakevcenter.h"
#include "faketls.h"

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SecretsTest : public FleetCycleTest
{
protected:
    QString fleetFolder() const { return rootPath(QStringLiteral("/fleet")); }
    QString engineRecord() const { return rootPath(QStringLiteral("/fleet/engine-record")); }
};

TEST_F(SecretsTest, AFleetCycleLeavesNoCredentialInTheClear)
{
    // The service and its front ends take their temporary files under the root, so that the
    // search sees them.
    ASSERT_TRUE(QDir().mkpath(rootPath(QStringLiteral("/tmp"))));
    m_extraEnvironment.insert(QStringLiteral("TMPDIR"), rootPath(QStringLiteral("/tmp")));
    CFakeFleetOptions options;
    options.hosts = 3;
    options.engineRecordFolder = engineRecord();
    // Long enough for the process list to be looked at while the deployment runs.
    options.engineDeployMs = 1000;
    startFleet(options);

    CProcessListSampler sampler;
    startDemoService();
    const QStringList hosts = hostNames(3);
    const QMap<QString, QString> final = runToActivated(hosts);
    for (const QString& host : hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    ASSERT_TRUE(waitForMorePolls(1));
    QString output;
    ASSERT_EQ(runFrontEnd({QStringLiteral("status")}, &output), 0) << output.toStdString();
    sampler.stop();

    CSecretScan scan;
    const QByteArray applianceUser = m_settings.value(QStringLiteral("FLEET_APPLIANCE_USER")).toUtf8();
    const QByteArray vcenterUser = m_settings.value(QStringLiteral("FLEET_VCENTER_USER")).toUtf8();
    for (const auto& secret : m_fleet->secrets()) {
        const QByteArray user = secret.first == QLatin1String("appliance password") ? applianceUser
                                : secret.first == QLatin1String("vCenter password") ? vcenterUser
                                                                                    : QByteArray();
        scan.addSecret(secret.first, secret.second.toUtf8(), user);
    }
    // The deployment ran and took its key from the service's pipe.
    const QByteArray engineKey = readFile(engineRecord() + QStringLiteral("/key"));
    ASSERT_EQ(engineKey.size(), 32) << m_fleet->engineRuns().join(' ').toStdString();
    ASSERT_TRUE(readFile(engineRecord() + QStringLiteral("/input")).contains("VCENTER_PASSWORD="));
    scan.addSecret(QStringLiteral("engine key"), engineKey);
    scan.addPrivateKey(QStringLiteral("TLS server key"), readFile(CFakeTls::files().serverKey));
    scan.addPrivateKey(QStringLiteral("engine signing key"), readFile(demoKeyDir() + QStringLiteral("/private.pem")));
    // Three processor tokens, both passwords, at least one session of each peer and the keys.
    ASSERT_GE(m_fleet->secrets().size(), 7);
    EXPECT_FALSE(m_fleet->appliance().issuedSessions().isEmpty());
    EXPECT_FALSE(m_fleet->vcenter().issuedSessions().isEmpty());

    // The process list: the service, its front ends and the engine's runs were all seen.
    const QList<QPair<QString, QByteArray>> samples = sampler.samples();
    QStringList programs;
    for (const auto& sample : samples) {
        programs << sample.first.section(QLatin1Char(' '), 0, 0);
        scan.scanText(QStringLiteral("the process list (%1)").arg(sample.first), sample.second);
    }
    // The engine runs as the sealed copy of its verified binary.
    for (const char* program : {"kytesxiservice-demo", "kytesxi", "memfd:jyr_bin_x64"})
        EXPECT_TRUE(programs.contains(QLatin1String(program))) << program << ": " << programs.join(' ').toStdString();

    // The files: logs, the database with its -wal and -shm, the engine's folders and reports,
    // the temporary folders, every file under the root. The fleet's own folder is the peers'
    // side (the password files the operator wrote, the fake engine's record) and stays out.
    // The search itself finds what it looks for: the fleet's folder holds both passwords and the
    // fake engine's record of its key and input.
    CSecretScan control = scan;
    control.scanFolder(fleetFolder());
    for (const char* kind : {"appliance password in ", "vCenter password in ", "engine key in "})
        EXPECT_TRUE(control.findings().filter(QLatin1String(kind)).size() > 0) << kind;

    EXPECT_TRUE(QFile::exists(databaseFile() + QStringLiteral("-wal")));
    scan.scanFolder(m_root.path(), {fleetFolder()});
    EXPECT_GT(scan.filesScanned(), 3);
    EXPECT_TRUE(scan.findings().isEmpty()) << scan.findings().join('\n').toStdString();
}
