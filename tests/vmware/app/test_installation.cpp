// The installation as "cmake --install" makes it, into a folder of the test's own: the two
// programs, the shipped files beside them and a systemd unit that names them.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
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

    // systemd's own check, where this machine has it: it reads the unit and finds its program.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        std::cout << "systemd-analyze is not installed: the unit is not verified by systemd" << std::endl;
    } else {
        const CRun verify = runProgram(analyze, {QStringLiteral("verify"), unitPath});
        EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
        // It reports what it ignores without failing.
        EXPECT_TRUE(verify.output.trimmed().isEmpty()) << verify.output.toStdString();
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
