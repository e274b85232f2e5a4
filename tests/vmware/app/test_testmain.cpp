// The tests' own root: the suites that once wrote into the real /var/tmp/kytesxi, run with no
// root chosen by the caller, write nothing into the service's real folders.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "scopedenv.h"

namespace {

const int kSuitesBoundMs = 300000;
// The exit status of the script below when this machine lets it make no mount of its own.
const int kNoMountNamespace = 90;

} // namespace

TEST(TestRootTest, SuitesWithoutARootOfTheirOwnWriteNothingIntoTheServiceFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";

    // In a mount namespace of their own the service's folders are empty file systems, so
    // whatever the suites write there shows afterwards, and the machine's real folders are not
    // touched even if they do. The mounts are not recorded (-n), so mount itself writes nothing
    // into /run.
    const QString script = QStringLiteral(
        "for folder in /var/tmp /opt \"$(readlink -f /var/run)\"; do\n"
        "  [ -d \"$folder\" ] && mount -n -t tmpfs kytesxi-test \"$folder\" || exit %1\n"
        "done\n"
        "status=0\n"
        "while [ $# -ge 2 ]; do\n"
        "  \"$1\" --gtest_filter=\"$2\" >/dev/null 2>&1 || status=1\n"
        "  shift 2\n"
        "done\n"
        "find /var/tmp /opt \"$(readlink -f /var/run)\" -mindepth 1\n"
        "exit $status\n").arg(kNoMountNamespace);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KYTESXI_ROOT"));
    // The child runs the named suites whole, whatever this run was asked for.
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("GTEST_")))
            environment.remove(name);
    }
    QProcess suites;
    suites.setProcessEnvironment(environment);
    suites.start(QStringLiteral("unshare"),
                 {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                  QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                  // The REST client's suites live in the REST library's test program.
                  QStringLiteral(KYTESXI_BINARY_DIR "/tests/test_rest"),
                  QStringLiteral("NapiObjectThreadTest.*:RisAdapterRequestTest.*:RisRegistrationTest.*"),
                  QCoreApplication::applicationFilePath(), QStringLiteral("RisManagerServiceStateTest.*")});
    if (!suites.waitForStarted(30000))
        GTEST_SKIP() << "unshare cannot be run: " << suites.errorString().toStdString();
    // The suites wait through the REST worker's bounds, which a slowed build stretches.
    ASSERT_TRUE(suites.waitForFinished(CScopedEnv::slowedBoundMs(kSuitesBoundMs))) << "the suites did not end in time";
    const QByteArray error = suites.readAllStandardError();
    if (suites.exitStatus() == QProcess::NormalExit
        && (suites.exitCode() == kNoMountNamespace || error.contains("unshare failed")))
        GTEST_SKIP() << "no mount namespace here: " << error.toStdString();
    EXPECT_EQ(suites.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(suites.exitCode(), 0) << "the suites failed";
    EXPECT_EQ(suites.readAllStandardOutput().toStdString(), std::string()) << "written outside the test root";
}
