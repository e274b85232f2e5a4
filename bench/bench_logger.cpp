// Cost of log records, the part of the update's processor time that logging takes:
//  - the time stamp of a record, looked up with the zone as it used to be (QDateTime's local time,
//    a tzset and a stat of /etc/localtime each) and through the kept offset of CLogClock;
//  - a whole record through CLogger (line format, source column) into a file;
//  - a DEBUG record while debug mode is off, as the service runs: its text built and then
//    dropped, as it used to be, and not built at all;
//  - a line of the vim25 client's debug log, with an open and a close per line as it used to be,
//    and through the kept-open file.
//
//   bench_logger [records=200000]
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "global.h"
#include "log.h"
#include "logclock.h"
#include "logger.h"
#include "scopedenv.h"
#include "soapvmwareapi.h"

namespace {

// Operations per second of fn, run count times.
double perSecond(int count, const std::function<void(int)>& fn)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        fn(i);
    return count / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
}

void row(const char* what, double before, double after)
{
    std::printf("%-44s %12.0f/s %12.0f/s %7.1fx\n", what, before, after, after / before);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_logger [records]\n");
        return 1;
    }
    QTemporaryDir root;
    CScopedEnv rootEnv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    const QString text = QStringLiteral("Performing GET for https://10.0.0.5/rest/v1/Managers/1 with a body of 412 bytes");

    std::printf("%-44s %14s %14s %8s\n", "", "before", "after", "");
    volatile int sink = 0;
    const double stampOld = perSecond(count, [&](int) {
        sink += CLogger::timeStamp(QDateTime::currentDateTime()).size();
    });
    CLogClock clock;
    const double stampNew = perSecond(count, [&](int) { sink += clock.stamp().size(); });
    row("time stamp", stampOld, stampNew);

    // A whole record; before: the record with the old stamp's cost added in front.
    CLogger logger(QStringLiteral("Bench"), 1, true, false, CLogger::LOG_FORMAT_LINE);
    const QString logPath = root.path() + QStringLiteral("/bench.log");
    if (!logger.initialize() || !logger.registerLogFile(logPath, QStringLiteral("bench"))) {
        std::fprintf(stderr, "the log %s could not be opened\n", qPrintable(logPath));
        return 1;
    }
    const double recordsNew = perSecond(count, [&](int) {
        logger.postLog(logPath, CLogger::LOG_INFO, QByteArray(__FILE__), __LINE__, text);
    });
    const double perRecordOld = 1.0 / recordsNew - 1.0 / stampNew + 1.0 / stampOld;
    row("log record (line format, to a file)", 1.0 / perRecordOld, recordsNew);

    // A DEBUG record with debug mode off; before: its text built, then dropped by the logger.
    CLogger* const savedLogger = CGlobal::gp_logger;
    CGlobal::gp_logger = &logger;
    const double debugOld = perSecond(count, [&](int i) {
        kytLog(CLogger::LOG_DEBUG, __FILE__, __LINE__,
               QStringLiteral("messageID=%1 for %2").arg(i).arg(text));
    });
    const double debugNew = perSecond(count, [&](int i) {
        KYT_LOG_DEBUG(QStringLiteral("messageID=%1 for %2").arg(i).arg(text));
    });
    CGlobal::gp_logger = savedLogger;
    row("DEBUG record, debug mode off", debugOld, debugNew);

    // The vim25 debug log: one open, write and close per line as before, and the kept-open file.
    QString failure;
    if (!CGlobal::makePrivateFolder(root.path() + QStringLiteral("/var/tmp/kytesxi"), failure)) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }
    const QString napiPath = root.path() + QStringLiteral("/var/tmp/kytesxi/kytesxi_napi_before.log");
    const double napiOld = perSecond(count, [&](int) {
        QString reason;
        const int fd = CGlobal::openOwnFile(napiPath, O_WRONLY | O_APPEND | O_CREAT, 0600, reason);
        if (fd < 0)
            return;
        const QByteArray record = QStringLiteral("[INFO] :: %1 :: %2:%3 :: %4\n")
                                      .arg(CLogger::timeStamp(QDateTime::currentDateTime()),
                                           QFileInfo(QStringLiteral(__FILE__)).fileName(), QString::number(__LINE__),
                                           CLogger::escapeControls(text))
                                      .toUtf8();
        sink += static_cast<int>(::write(fd, record.constData(), size_t(record.size())));
        ::close(fd);
    });
    const double napiNew = perSecond(count, [&](int) {
        SoapVMwareApi::writeDebugLog(text, QStringLiteral(__FILE__), QString::number(__LINE__));
    });
    row("vim25 debug-log line", napiOld, napiNew);
    return 0;
}
