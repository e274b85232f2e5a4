// Entry point of every test executable: tests need a running QCoreApplication for timers,
// queued connections and QSignalSpy, and the same metatypes as the service. The service's own
// tests run under its application object, so that they can wire the components to it as the
// service does.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <ostream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "metatypes.h"
#include "servicestop.h"
#include "sidebysidewalk.h"

#ifdef KYTESXI_TEST_SERVICE_APPLICATION
#include "dyvkytesxiapplication.h"
typedef CDYVKYTESXiApplication TestApplication;
#else
typedef QCoreApplication TestApplication;
#endif

void PrintTo(const QString& text, std::ostream* os)
{
    *os << ::testing::PrintToString(text.toStdString());
}

void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(bytes.constData(), std::size_t(bytes.size())));
}

namespace {

// Set for the test process and inherited by what it starts (a death test's child among them):
// the per-process temporary folder that TMPDIR names.
const char kTestTmpVariable[] = "KYTESXI_TEST_TMPDIR";

// Every temporary folder of a test process (its roots, the fakes' CA and its private keys, the
// sshd and FTP servers' folders, and those of the programs it starts) lies below one folder of
// its own, <temp>/kytesxi-tests/<pid>, through TMPDIR. It is removed at the end, and a process
// that was killed leaves it to the next test process, which removes the folders of processes
// that are gone. Empty when the folder cannot be made (the temporary folders stay where they
// were), or when a parent test process owns it.
QString takeProcessTempFolder()
{
    const QString inherited = qEnvironmentVariable(kTestTmpVariable);
    if (!inherited.isEmpty() && QDir(inherited).exists())
        return QString();
    const QString base = QDir::tempPath() + QStringLiteral("/kytesxi-tests");
    if (!QDir().mkpath(base))
        return QString();
    // Shared by the test processes of every user, as the temporary folder itself is.
    ::chmod(QFile::encodeName(base).constData(), 01777);
    static const QRegularExpression number(QStringLiteral("\\A[0-9]{1,9}\\z"));
    const QStringList entries = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        if (!number.match(name).hasMatch())
            continue;
        const pid_t pid = pid_t(name.toInt());
        if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH))
            QDir(base + QLatin1Char('/') + name).removeRecursively();
    }
    const QString folder = base + QLatin1Char('/') + QString::number(::getpid());
    if (!QDir().mkpath(folder))
        return QString();
    // Others may pass through (a test runs a program as "nobody" in a root below it), not list.
    ::chmod(QFile::encodeName(folder).constData(), 0711);
    qputenv("TMPDIR", QFile::encodeName(folder));
    qputenv(kTestTmpVariable, QFile::encodeName(folder));
    return folder;
}

// The service's stop is one for the whole process: a test that began it (a node manager that
// accepted a stop command, say) takes it back, so that the next test's transfers are not cut; and
// so is the quit's cut of the processor walks (a test of the quit path).
class CServiceStopReset : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        CServiceStop::resetForTest();
        CSideBySideWalk::resetQuitForTest();
    }
};

} // namespace

int main(int argc, char** argv)
{
    const QString tempFolder = takeProcessTempFolder();
    // Every fixed path of the service (/var/tmp/kytesxi, /var/run, /opt/kytesxi) lies below
    // this root for the whole test process, so a test that names no root of its own still
    // writes nothing outside it. A root chosen by the caller is kept, and so is the one a death
    // test's child inherits from its parent.
    std::unique_ptr<QTemporaryDir> root;
    if (qEnvironmentVariableIsEmpty("KYTESXI_ROOT")) {
        root = std::make_unique<QTemporaryDir>();
        if (!root->isValid()) {
            std::fprintf(stderr, "No temporary root folder for the tests: %s\n", qPrintable(root->errorString()));
            return 1;
        }
        qputenv("KYTESXI_ROOT", QFile::encodeName(root->path()));
    }
    TestApplication app(argc, argv);
    registerMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CServiceStopReset());
    const int status = RUN_ALL_TESTS();
    root.reset();
    if (!tempFolder.isEmpty())
        QDir(tempFolder).removeRecursively();
    return status;
}
