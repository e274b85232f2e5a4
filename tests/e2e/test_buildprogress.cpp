// The demo's build filter (scripts/build-progress.sh, between the build and the operator's
// console in scripts/run.sh) shows each progress line while the build still runs. mawk, the awk
// of many distributions, reads a pipe in whole blocks unless told otherwise, so a first build's
// progress came minutes late, in bursts.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>

namespace {

// Far beyond the moment a line-by-line reader passes a line on; only a filter that waits for
// more input (or its end) reaches it.
const int kShownBoundMs = 20000;
const int kExitBoundMs = 10000;

const char kFilter[] = KYTESXI_SOURCE_DIR "/scripts/build-progress.sh";

} // namespace

TEST(BuildProgress, EachProgressLineIsShownWhileTheBuildOutputGoesOn)
{
    struct Case {
        const char* build;
        QByteArray output;
        QByteArray shown;
    };
    const Case cases[] = {
        {"Make", "[ 10%] Linking CXX executable foo\n[ 10%] Built target foo\n", "run.sh: [ 10%] built foo\n"},
        {"Ninja", "[5/10] Building CXX object a.o\n", "run.sh: [ 50%] building\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        QProcess filter;
        filter.start(QString::fromLatin1(kFilter), QStringList());
        ASSERT_TRUE(filter.waitForStarted(kExitBoundMs)) << filter.errorString().toStdString();
        // The build's output stays open, as a build that runs on keeps it.
        filter.write(c.output);
        QByteArray shown;
        const QDeadlineTimer deadline(kShownBoundMs);
        while (!shown.contains(c.shown) && filter.state() == QProcess::Running && !deadline.hasExpired()) {
            filter.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 200))));
            shown += filter.readAllStandardOutput();
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(filter.state(), QProcess::Running);

        filter.closeWriteChannel();
        ASSERT_TRUE(filter.waitForFinished(kExitBoundMs));
        EXPECT_EQ(filter.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(filter.exitCode(), 0);
        // Shown once: nothing more once the build has ended.
        EXPECT_EQ(shown + filter.readAllStandardOutput(), c.shown);
        EXPECT_TRUE(filter.readAllStandardError().isEmpty());
    }
}
