// Time from writing a command row to its answer, as the front end sees it: runs the real
// service in a temporary root and writes status commands one after another, each at a random
// moment of the command tick, as an operator would. In "wake" mode the bench wakes the service
// after each row as the front end does; in "tick" mode it leaves the row to the command tick
// (the average is then about half the tick, 5 s at the default 10 s). Beside the figures stands
// a bare reference: one row written into the same database and read back, no service involved.
//
//   bench_commandlatency [count=100] [timeScale=1] [wake|tick]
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
#include "commanddata.h"
#include "global.h"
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
    const QString mode = args.size() > 3 ? args.at(3) : QStringLiteral("wake");
    if (count <= 0 || scale <= 0 || (mode != QLatin1String("wake") && mode != QLatin1String("tick"))) {
        std::fprintf(stderr, "usage: bench_commandlatency [count] [timeScale] [wake|tick]\n");
        return 1;
    }
    const bool wake = mode == QLatin1String("wake");
    const int tickMs = qMax(1, kCommandTickMs / scale);

    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KYTESXI_ROOT"), root.path());
    env.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(scale));
    // The bench wakes the service the way the front end does: through its pid file.
    qputenv("KYTESXI_ROOT", QFile::encodeName(root.path()));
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
    std::vector<double> bare;
    for (int i = 0; i < count; ++i) {
        QThread::msleep(QRandomGenerator::global()->bounded(tickMs));
        qlonglong row = 0;
        QElapsedTimer clock;
        clock.start();
        QString answer;
        QString notWoken;
        if (!CCommandClient::writeCommand(request, row)) {
            std::fprintf(stderr, "command %d could not be written\n", i);
            return 1;
        }
        if (wake && !CGlobal::wakeRunningService(notWoken)) {
            std::fprintf(stderr, "the service could not be woken: %s\n", qPrintable(notWoken));
            return 1;
        }
        if (!CCommandClient::waitForAnswer(row, 6 * tickMs + 5000, answer, kAnswerPollMs)) {
            std::fprintf(stderr, "command %d was not answered\n", i);
            return 1;
        }
        latencies.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        // The reference: the same kind of row written and read back, nothing else. Written as
        // completed, so the service never takes it.
        clock.restart();
        // Keyed as the front end keys its rows.
        bool ok = false;
        const HIntentList last = CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 1, QStringLiteral("command_index"), false);
        CCommandData reference;
        reference.amm(QStringLiteral("command_index"), last.isEmpty() ? 1 : last.first()->gll(QStringLiteral("command_index"), ok) + 1);
        reference.amm(QStringLiteral("command_request"), request);
        reference.amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_COMPLETED));
        const qlonglong id = reference.save(-1, QString());
        const HSharedPtr readBack = CHIntent::findOne(QStringLiteral("CCommandData"), ok,
                                                      QStringLiteral("h_id = {%1}").arg(id));
        if (id <= 0 || readBack.isNull()) {
            std::fprintf(stderr, "the reference row could not be written and read back\n");
            return 1;
        }
        bare.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    qlonglong stopRow = 0;
    QString answer;
    if (!CCommandClient::writeCommand(CCommandClient::buildRequest(4, {}), stopRow)
        || !CCommandClient::waitForAnswer(stopRow, 6 * tickMs + 5000, answer, kAnswerPollMs))
        std::fprintf(stderr, "bench_commandlatency: the service did not answer the stop command\n");
    service.waitForFinished(30000);

    const auto report = [](const char* label, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double value : values)
            sum += value;
        const auto at = [&](double q) { return values[static_cast<size_t>(q * (values.size() - 1))]; };
        std::printf("%-34s mean %8.2f  min %8.2f  median %8.2f  p95 %8.2f  max %8.2f\n", label,
                    sum / values.size(), values.front(), at(0.5), at(0.95), values.back());
    };
    std::printf("status commands: %d, command tick: %d ms (time scale %d), %s\n", count, tickMs, scale,
                wake ? "service woken after each row" : "left to the command tick");
    std::printf("figures in ms\n");
    report("row written -> answer read", latencies);
    report("bare: one row written + read back", bare);
    return 0;
}
