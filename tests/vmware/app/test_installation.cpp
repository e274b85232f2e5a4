// The installation as "cmake --install" makes it, into a folder of the test's own: the two
// programs, the shipped files beside them and a systemd unit that names them.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include "buildversion.h"
#include "dyvkytesxiapplication.h"

namespace {

const int kInstallBoundMs = 120000;
const int kProgramBoundMs = 60000;

struct CRun {
    int exitCode = -1;
    QString output;
};

CRun runProgram(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    CRun run;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(program.endsWith(QLatin1String("cmake")) ? kInstallBoundMs : kProgramBoundMs)
        || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(kProgramBoundMs);
        run.output = process.errorString();
        return run;
    }
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    return run;
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(InstallationTest, InstallsTheProgramsTheSchemasAndAUnitThatSystemdAccepts)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const CRun install = runProgram(QStringLiteral(KYTESXI_CMAKE_COMMAND),
                                    {QStringLiteral("--install"), QStringLiteral(KYTESXI_BINARY_DIR),
                                     QStringLiteral("--prefix"), prefix.path()});
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();

    const QDir root(prefix.path());
    for (const char* program : {"bin/kytesxiservice", "bin/kytesxi"}) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(QFileInfo(root.filePath(QLatin1String(program))).isExecutable());
    }
    // "../schemas" seen from the programs' folder.
    for (const char* file : {"schemas/KYTRegistryEN.json", "schemas/KYTProvider.json", "schemas/KYTSchema.gz"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(QFileInfo(root.filePath(QLatin1String(file))).isFile());
    }

    const QString unitPath = root.filePath(QStringLiteral("lib/systemd/system/kytesxi.service"));
    const QStringList unit = readText(unitPath).split(QLatin1Char('\n'));
    for (const QString& line :
         {QStringLiteral("Type=simple"), QStringLiteral("ExecStart=%1").arg(root.filePath(QStringLiteral("bin/kytesxiservice"))),
          // The orderly stop's status is a success, a failed start's is not.
          QStringLiteral("SuccessExitStatus=%1").arg(CDYVKYTESXiApplication::kExitStopped),
          QStringLiteral("Restart=on-failure"), QStringLiteral("RestartPreventExitStatus=%1").arg(CDYVKYTESXiApplication::kExitUsage)}) {
        EXPECT_TRUE(unit.contains(line)) << line.toStdString() << "\n" << unit.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_NE(CDYVKYTESXiApplication::kExitStartFailed, CDYVKYTESXiApplication::kExitStopped);

    // Its settings come from a file of this installation, of which a commented example is
    // installed; the example names this installation's paths, and no settings file is written.
    const QString settings = root.filePath(QStringLiteral("etc/kytesxi.env"));
    EXPECT_TRUE(unit.contains(QStringLiteral("EnvironmentFile=-%1").arg(settings)));
    EXPECT_FALSE(QFileInfo::exists(settings));
    const QString example = readText(settings + QStringLiteral(".example"));
    EXPECT_TRUE(example.contains(QStringLiteral("#KYTESXI_CA_FILE="))) << example.toStdString();
    EXPECT_TRUE(example.contains(QStringLiteral("#KYTESXI_KEY_FILE="))) << example.toStdString();
    EXPECT_TRUE(example.contains(root.filePath(QStringLiteral("bin/kytesxi")))) << example.toStdString();
    EXPECT_FALSE(example.contains(QLatin1Char('@'))) << example.toStdString();
    for (const QString& line : example.split(QLatin1Char('\n'))) {
        EXPECT_TRUE(line.isEmpty() || line.startsWith(QLatin1Char('#'))) << "a setting in force: " << line.toStdString();
    }
    // The limits the service runs under; the folders it writes stay writable, the database's
    // under /var/tmp shared with the front end (no private /tmp).
    for (const char* line : {"NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=read-only",
                             "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
                             "ProtectControlGroups=yes", "RestrictNamespaces=yes", "LockPersonality=yes",
                             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                             "ReadWritePaths=/var/tmp /tmp /run -/opt/kytesxi/temp -/var/log/jyr -/var/dyv/log",
                             "SystemCallFilter=@system-service", "SystemCallErrorNumber=EPERM"}) {
        EXPECT_TRUE(unit.contains(QLatin1String(line))) << line;
    }
    const QString bounding = unit.filter(QRegularExpression(QStringLiteral("^CapabilityBoundingSet="))).value(0);
    EXPECT_TRUE(bounding.contains(QStringLiteral("CAP_NET_ADMIN"))) << "the firewall's rules";
    EXPECT_FALSE(bounding.contains(QStringLiteral("CAP_SYS_ADMIN"))) << bounding.toStdString();
    EXPECT_TRUE(unit.filter(QRegularExpression(QStringLiteral("^PrivateTmp="))).isEmpty());

    // systemd's own check, where this machine has it: it reads the unit and finds its program.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        std::cout << "systemd-analyze is not installed: the unit is not verified by systemd" << std::endl;
    } else {
        const CRun verify = runProgram(analyze, {QStringLiteral("verify"), unitPath});
        EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
        // It reports what it ignores without failing.
        EXPECT_TRUE(verify.output.trimmed().isEmpty()) << verify.output.toStdString();
        // Its rating of the limits, where this systemd rates a unit file without a running
        // systemd: an exposure of 5.0 at most ("OK" or better).
        const CRun security =
            runProgram(analyze, {QStringLiteral("security"), QStringLiteral("--offline=yes"), unitPath});
        const QRegularExpressionMatch rated =
            QRegularExpression(QStringLiteral("Overall exposure level for \\S+: ([0-9.]+)")).match(security.output);
        if (security.exitCode != 0 || !rated.hasMatch()) {
            std::cout << "systemd-analyze does not rate unit files offline: " << security.output.toStdString()
                      << std::endl;
        } else {
            EXPECT_LE(rated.captured(1).toDouble(), 5.0) << security.output.toStdString();
        }
    }

    // The installed programs run from there: the version, and the tables of a new database.
    const CRun version = runProgram(root.filePath(QStringLiteral("bin/kytesxi")), {QStringLiteral("--version")});
    EXPECT_EQ(version.output, QStringLiteral("kytesxi %1\n").arg(CBuildVersion::text()));
    QTemporaryDir serviceRoot;
    ASSERT_TRUE(serviceRoot.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KYTESXI_ROOT"), serviceRoot.path());
    environment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("100"));
    const CRun schema =
        runProgram(root.filePath(QStringLiteral("bin/kytesxiservice")), {QStringLiteral("-createschema")}, environment);
    EXPECT_EQ(schema.exitCode, CDYVKYTESXiApplication::kExitSchemaCreated) << schema.output.toStdString();
    EXPECT_TRUE(QFileInfo(serviceRoot.path() + QStringLiteral("/var/tmp/kytesxi/2_8_0_0/kytesxi.pdb")).isFile());
}
