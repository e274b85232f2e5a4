// The demo's build filter (scripts/build-progress.sh, between the build and the operator's
// console in scripts/run.sh) shows each progress line while the build still runs. mawk, the awk
// of many distributions, reads a pipe in whole blocks unless told otherwise, so a first build's
// progress came minutes late, in bursts. Make counts each target given to the build on its own,
// so the figure covers the targets run.sh names to it.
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
        QStringList targets; // as run.sh gives them to the build and to the filter
    };
    const Case cases[] = {
        {"Make", "[ 10%] Linking CXX executable foo\n[ 10%] Built target foo\n", "run.sh: [ 10%] built foo\n", {}},
        {"Ninja", "[5/10] Building CXX object a.o\n", "run.sh: [ 50%] building\n", {"foo", "bar"}},
        // Make builds the targets given one after the other, each counted from 0% to 100% on its
        // own: the figure is the whole build's, so the first target's end is not shown as 100%.
        {"Make, two targets",
         "[ 40%] Building CXX object lib/CMakeFiles/lib.dir/a.cpp.o\n[ 50%] Built target lib\n"
         "[ 60%] Linking CXX executable foo\n[100%] Built target foo\n[ 50%] Built target lib\n"
         "[ 70%] Linking CXX executable bar\n[100%] Built target bar\n",
         "run.sh: [ 25%] built lib\nrun.sh: [ 50%] built foo\nrun.sh: [100%] built bar\n",
         {"foo", "bar"}},
        // The last target given is a dependency of an earlier one, built (and told) inside it:
        // its own end, with nothing left to build, still ends the figure at 100%.
        {"Make, the last target built inside an earlier one",
         "[ 40%] Building CXX object tools/CMakeFiles/engine.dir/main.cpp.o\n[ 50%] Built target engine\n"
         "[ 60%] Linking CXX executable fleet\n[100%] Built target fleet\n[100%] Built target engine\n",
         "run.sh: [ 25%] built engine\nrun.sh: [ 50%] built fleet\nrun.sh: [100%] built engine\n",
         {"fleet", "engine"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        QProcess filter;
        filter.start(QString::fromLatin1(kFilter), c.targets);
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
