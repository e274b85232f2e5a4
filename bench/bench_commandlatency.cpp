// Time from writing a command row to its answer, as the front end sees it: runs the real
// service in a temporary root and writes status commands one after another, each at a random
// moment of the command tick, as an operator would.
//
//   bench_commandlatency [count=100] [timeScale=1]
//
// With the default tick of 10 s the expected average is about 5 s.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "commandclient.h"
#include "dbconnectionpool.h"
#include "hintent.h"
#include "metatypes.h"

namespace {

const int kCommandTickMs = 10000;
const int kAnswerPollMs = 5;

bool waitForLog(const QString& path, const QString& text, int boundMs)
{
    const QDeadlineTimer deadline(boundMs);
    while (!deadline.hasExpired()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    const QStringList args = QCoreApplication::arguments();
    const int count = args.size() > 1 ? args.at(1).toInt() : 100;
    const int scale = args.size() > 2 ? args.at(2).toInt() : 1;
    if (count <= 0 || scale <= 0) {
        std::fprintf(stderr, "usage: bench_commandlatency [count] [timeScale]\n");
        return 1;
    }
    const int tickMs = qMax(1, kCommandTickMs / scale);

    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KYTESXI_ROOT"), root.path());
    env.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(scale));
    QProcess service;
    service.setProcessEnvironment(env);
    const QString program =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../vmware/kytesxiservice"));
    service.start(program, QStringList());
    const QString log = root.path() + QStringLiteral("/var/tmp/kytesxi/kytesxi_service.log");
    if (!service.waitForStarted(10000)) {
        std::fprintf(stderr, "the service %s did not start: %s\n", qPrintable(program), qPrintable(service.errorString()));
        return 1;
    }
    if (!waitForLog(log, QStringLiteral("First signal is emitted to trigger the polling interval"), 30000)) {
        // The root is kept so that the log can be read.
        root.setAutoRemove(false);
        std::fprintf(stderr, "the service %s did not finish its start-up within 30 s; see its log %s\n",
                     qPrintable(program), qPrintable(log));
        return 1;
    }
    CDBConnectionPool::getInstance()->reset();
    if (!CHIntent::setUpDatabase(root.path() + QStringLiteral("/var/tmp/kytesxi/2_8_0_0/kytesxi.pdb"))) {
        std::fprintf(stderr, "the database could not be opened\n");
        return 1;
    }

    const QString request = CCommandClient::buildRequest(8, {});
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        QThread::msleep(QRandomGenerator::global()->bounded(tickMs));
        qlonglong row = 0;
        QElapsedTimer clock;
        clock.start();
        QString answer;
        if (!CCommandClient::writeCommand(request, row)
            || !CCommandClient::waitForAnswer(row, 6 * tickMs + 5000, answer, kAnswerPollMs)) {
            std::fprintf(stderr, "command %d was not answered\n", i);
            return 1;
        }
        latencies.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    qlonglong stopRow = 0;
    QString answer;
    if (!CCommandClient::writeCommand(CCommandClient::buildRequest(4, {}), stopRow)
        || !CCommandClient::waitForAnswer(stopRow, 6 * tickMs + 5000, answer, kAnswerPollMs))
        std::fprintf(stderr, "bench_commandlatency: the service did not answer the stop command\n");
    service.waitForFinished(30000);

    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double value : latencies)
        sum += value;
    const auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
    std::printf("status commands: %d, command tick: %d ms (time scale %d)\n", count, tickMs, scale);
    std::printf("row written -> answer read, ms: mean %.1f  min %.1f  median %.1f  p95 %.1f  max %.1f\n",
                sum / latencies.size(), latencies.front(), at(0.5), at(0.95), latencies.back());
    return 0;
}
