// One full poll of the whole service against a simulated fleet of 10, 100 and 2,500 hosts (by
// default): the demo build of the service runs as a program of its own against the fleet's fakes
// in this process, is configured through its front end, and the first poll that starts after
// the set command's answer is timed from the service's own log lines. Prints per host count the
// poll's wall time, the service's CPU time in it, the service's peak memory, the requests the
// fakes logged and, beside them, the time of the same requests made with bare libcurl (trusting
// what the service trusts) and the poll's wall time as a multiple of it.
//
// The bare requests run while the service runs, so that both meet the same load: a thread
// follows the fakes' request logs and replays each slice of new requests (what arrived since its
// last look) on a twin of the fleet (same hosts, passwords, tokens and vCenter session keys, on a
// port of its own), which answers them as the fleet answered the service without its state ever
// reaching the service. The twin is also sent what came before the poll (untimed), so that its
// sessions are the service's. The replay's own load falls on the service as well. The replay
// works as the service does: each peer's requests in their order on a handle of its own that
// opens a new connection exactly where the service opened one and otherwise keeps it, up to
// as many peers at once as the service probes at once; a slice counts for its wall time.
//
//   bench_fleet [sizes ...] [--time-scale N] [--update]     e.g. bench_fleet 10 100 2500
//
// The time scale (default 2) shortens the wait for the poll after the set command; it also
// divides the service's 30-minute bound on a poll, which must stay longer than the poll itself:
// a poll cut short by it is started again and never counts as complete here.
//
// With --update the service goes on after that poll until every host is "Activated" (as its
// front end's status reports it, asked every 500 ms, or every 2 ms per host for larger fleets):
// staging, the engine's run, the reports, a reboot per host through vCenter and the activation.
// Printed beside the poll: the wall time from the poll's start to the last activation, the
// service's CPU time in it (user and system, from /proc/<pid>/stat of the service's process, all
// its threads) in total and per host, the requests the processor fakes received from the poll's
// start to the end per host, the connections they were sent on per host, their writes of the
// last-operation time per host (each poll's stamp of the waiting and finished hosts, and the
// steps that write it too), the appliance's requests per host, and the peak memory at its end.
// Then the polls that started in the update (the timed one included) and "net cpu/h": the update's
// CPU a host less each of those polls charged at the timed poll's CPU. Every poll reads and stamps
// every host, and a larger fleet's update lasts through more polls, so the update's CPU a host
// grows with the fleet by the polls alone; the net figure is an estimate of what the hosts' own
// updates cost (a later poll is dearer or cheaper than the timed one by what changed in between).
// A second line splits the update's CPU a host by the service's thread names (threads that
// ended before the update did, such as the REST workers made for one processor, under "ended").
// The front end's status reports the bench asks for are work of the service too: the CPU time
// of the service's command thread, which answers them, over the update is shown apart ("status
// cpu") and left out of "update cpu" and its per-host figure (it holds the thread's own look at
// the command table each tick too). The cycle waits for polls and the reboot check, so a larger
// time scale (say 50) keeps it short; the poll's bound shrinks with it, so the largest fleets
// want a smaller one.
//
// With --beside-no-store [--pairs N] each size runs N pairs (default 3) of the same run, one with
// the service as it is and one with the record of each state write kept in memory only
// (KYTESXI_TEST_NO_STATE_WRITE_STORE=1), taken in turn (the pair's first run alternating) on
// fleets of the same fakes, so that both meet the same load; each pair prints the update's wall
// time (the poll's without --update) of both and their ratio, and the last line the ratio of the
// medians (goal: at most 1.1 for the 50-host cycle, e.g. bench_fleet 50 --time-scale 100 --update
// --beside-no-store).
//
// With --synced-writers N, N other programs run beside each run (started before the service,
// ended after it), each committing small synced writes without pause to a file of its own on
// the disk that holds the service's database (4 KiB rewritten in place, fdatasync after each):
// a service host's disk is seldom its own. Each run also prints how long the node table's
// readers (the front end's status, the appliance poll's verdict, the publisher's look at a
// state-write record, the job threads' node copies) waited for the table's lock from the timed
// poll's start to the service's stop, as the demo service counts and logs them: the waits, the
// 99th percentile (the upper bound of the bucket it falls in) and the waits over 2 ms; with
// --beside-no-store the last line gives the same over every run with the store (goal: at most
// 2 ms at p99), e.g.
//   bench_fleet 50 --time-scale 100 --update --beside-no-store --pairs 6 --synced-writers 4
//
// With KYTESXI_BENCH_KEEP set, each run's folder (the service's root with its log) is kept and named.
//
// Beyond 252 hosts the servers share the processor fakes in turn.
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMap>
#include <QProcessEnvironment>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchreplay.h"
#include "vykprobebatch.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "faketls.h"
#include "fakevcenter.h"

namespace {

using namespace benchreplay;

const int kStartBoundMs = 60000;
const int kPollBoundMs = 30 * 60 * 1000;
const char* const kPollStart = "Signal to start polling operation";
// The appliance interface's record at the end of each poll's hand-over, once a poll. (The
// application logs "Polling operation is complete" too when it hears of it: the bare text is in
// both records, and counting it would count each poll twice.)
const char* const kPollEnd = "Signalling Polling operation is complete";
// The service's thread that answers the front end's commands.
const QString kCommandThread = QStringLiteral("CommandInterface");

// The node table readers' waits as the demo service logs them: a count per bucket, each bucket
// named by its upper bound in microseconds ("inf" for the last).
struct ReaderWaits {
    QList<QPair<QString, quint64>> buckets;
    bool valid() const { return !buckets.isEmpty(); }
    quint64 total() const
    {
        quint64 n = 0;
        for (const auto& bucket : buckets)
            n += bucket.second;
        return n;
    }
    // The bucket bound the fraction q of the waits falls in.
    QString quantile(double q) const
    {
        const quint64 n = total();
        quint64 seen = 0;
        for (const auto& bucket : buckets) {
            seen += bucket.second;
            if (n > 0 && double(seen) >= q * double(n))
                return bucket.first;
        }
        return QStringLiteral("-");
    }
    // The waits above the bound in microseconds.
    quint64 above(int boundUs) const
    {
        quint64 n = 0;
        for (const auto& bucket : buckets) {
            if (bucket.first == QLatin1String("inf") || bucket.first.toInt() > boundUs)
                n += bucket.second;
        }
        return n;
    }
    ReaderWaits minus(const ReaderWaits& before) const
    {
        ReaderWaits d = *this;
        for (int i = 0; i < d.buckets.size() && i < before.buckets.size(); ++i)
            d.buckets[i].second -= before.buckets.at(i).second;
        return d;
    }
    void add(const ReaderWaits& other)
    {
        if (!valid()) {
            *this = other;
            return;
        }
        for (int i = 0; i < buckets.size() && i < other.buckets.size(); ++i)
            buckets[i].second += other.buckets.at(i).second;
    }
    QString text() const
    {
        if (!valid())
            return QStringLiteral("not logged");
        return QStringLiteral("%1 waits, p50 <= %2 us, p99 <= %3 us, %4 over 2 ms")
            .arg(total())
            .arg(quantile(0.5), quantile(0.99))
            .arg(above(2000));
    }
};

// "Node table readers' waits: <n> waits; 10:<count> 20:<count> ... inf:<count>"
ReaderWaits readerWaitsOf(const QByteArray& line)
{
    ReaderWaits waits;
    const int from = line.indexOf("waits; ");
    if (from < 0)
        return waits;
    for (const QByteArray& item : line.mid(from + 7).trimmed().split(' ')) {
        const int colon = item.indexOf(':');
        if (colon <= 0)
            continue;
        bool ok = false;
        const quint64 count = item.mid(colon + 1).toULongLong(&ok);
        if (ok)
            waits.buckets.append(qMakePair(QString::fromLatin1(item.left(colon)), count));
    }
    return waits;
}

// Programs beside the run that commit small synced writes without pause, each to its own file
// in `folder`: this benchmark started again with --synced-writer <file>, ended with the run (and
// with this process, should it die first).
class SyncedWriters
{
public:
    SyncedWriters(int count, const QString& folder)
    {
        for (int i = 0; i < count; ++i) {
            m_writers.emplace_back(new QProcess());
            m_writers.back()->start(QCoreApplication::applicationFilePath(),
                                    {QStringLiteral("--synced-writer"), QStringLiteral("%1/synced-%2").arg(folder).arg(i)});
            if (!m_writers.back()->waitForStarted(kStartBoundMsForWriters))
                std::fprintf(stderr, "a synced writer did not start\n");
        }
    }
    ~SyncedWriters()
    {
        for (const std::unique_ptr<QProcess>& writer : m_writers) {
            writer->kill();
            writer->waitForFinished(kStartBoundMsForWriters);
        }
    }

private:
    static constexpr int kStartBoundMsForWriters = 30000;
    std::vector<std::unique_ptr<QProcess>> m_writers;
};

// The child of SyncedWriters: rewrites 4 KiB of its file and syncs it, again and again.
int runSyncedWriter(const char* path)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 1;
    char block[4096];
    for (unsigned long n = 0;; ++n) {
        std::memset(block, int(n & 0xff), sizeof block);
        if (::pwrite(fd, block, sizeof block, off_t(n % 16) * off_t(sizeof block)) != ssize_t(sizeof block)
            || ::fdatasync(fd) != 0)
            return 1;
    }
}

struct Result {
    bool ok = false;
    ReaderWaits readerWaits;
    double wallMs = 0;
    double cpuMs = 0;
    long peakMb = 0;
    size_t requests = 0;
    double bareMs = 0;
    double updateWallMs = -1;
    double updateCpuMs = -1;
    double statusCpuMs = 0;
    long updatePeakMb = -1;
    qint64 updateProcessorRequests = -1;
    // Over the whole run (set command, poll, update): the appliance's requests and the
    // connections they came on, and the TLS handshakes each kind of fake completed, with how
    // many of them resumed an earlier session.
    int applianceRequests = 0;
    int applianceConnections = 0;
    struct Handshakes {
        int total = 0;
        int resumed = 0;
    };
    Handshakes applianceHandshakes;
    Handshakes vcenterHandshakes;
    Handshakes processorHandshakes;
    Handshakes baselineHandshakes;
    qint64 updateProcessorConnections = -1;
    qint64 updateStampWrites = -1;
    qint64 updateApplianceRequests = -1;
    // Polls that started from the timed poll's start to the last activation, the timed one
    // included, and the CPU time of the long-lived threads over the update, by thread name.
    int updatePolls = -1;
    QMap<QString, double> updateThreadCpuMs;
};

Result::Handshakes handshakesOf(const CFakeHttpServer& server)
{
    Result::Handshakes counted;
    counted.total = server.handshakeCount();
    counted.resumed = server.resumedHandshakeCount();
    return counted;
}

// The bare replay that runs beside the service: a thread that looks at the fleet's request logs
// every few milliseconds and replays what arrived since its last look, in that slice, on the
// twin. Requests before the window (what the set command caused) are sent untimed to bring the
// twin's sessions in step; those inside it are timed and summed; the replay stops at the window's
// end.
class ShadowReplay
{
public:
    struct Source {
        std::function<QList<CFakeHttpRequest>()> requests; // thread-safe log of one fake
        QString address;
        int seen = 0;
        int windowStart = -1; // -1: the window has not opened
        int windowEnd = -1;   // -1: the window has not closed
        int lastConnection = -1; // the fake's connection of the last request replayed
        // Keeps the connection to this peer from one slice to the next, as the service does.
        std::shared_ptr<KeptHandle> handle = std::make_shared<KeptHandle>(); // owned
    };

    ShadowReplay(std::vector<Source> sources, quint16 twinPort, const QByteArray& trust)
        : m_sources(std::move(sources)), m_twinPort(twinPort), m_store(loadStore(trust))
    {
    }
    // A run given up before its window closed stops the replay where it is.
    ~ShadowReplay()
    {
        m_stop = true;
        finish();
    }

    void start() { m_worker = std::thread([this] { run(); }); }

    // Sets each source's window start or end at its log's current length; the lengths, in the
    // order of the sources.
    std::vector<int> openWindow() { return markWindow(true); }
    std::vector<int> closeWindow() { return markWindow(false); }

    // Waits until the replay has caught up with the window's end (or stopped on a failure).
    void finish()
    {
        if (m_worker.joinable())
            m_worker.join();
    }

    bool failed() const { return m_failed || !m_store; }
    double timedMs() const { return m_timedMs; }
    size_t timedRequests() const { return m_timedRequests; }

private:
    static constexpr int kLookEveryMs = 5;
    // As many peers at once as the service probes at once.
    static constexpr int kParallel = CVykProbeBatch::kMaxParallelProbes;

    std::vector<int> markWindow(bool opening)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> lengths;
        for (Source& source : m_sources) {
            const int length = source.requests().size();
            (opening ? source.windowStart : source.windowEnd) = length;
            lengths.push_back(length);
        }
        return lengths;
    }

    void run()
    {
        if (!m_store)
            return;
        // Per source, the requests of this look before the window and in it.
        std::vector<std::vector<Replayed>> untimed(m_sources.size());
        std::vector<std::vector<Replayed>> timed(m_sources.size());
        for (;;) {
            std::vector<ReplayJob> untimedJobs;
            std::vector<ReplayJob> timedJobs;
            size_t timedCount = 0;
            bool done = true;
            {
                // Under the lock, so that a window mark falls wholly before or after this look.
                std::lock_guard<std::mutex> lock(m_mutex);
                for (size_t i = 0; i < m_sources.size(); ++i) {
                    Source& source = m_sources[i];
                    untimed[i].clear();
                    timed[i].clear();
                    const QList<CFakeHttpRequest> log = source.requests();
                    const int end = source.windowEnd >= 0 ? std::min(source.windowEnd, log.size()) : log.size();
                    const int windowStart = source.windowStart >= 0 ? source.windowStart : end;
                    const int untimedEnd = std::min(windowStart, end);
                    if (source.seen < untimedEnd) {
                        record(log.mid(source.seen, untimedEnd - source.seen), source.address, m_twinPort, untimed[i],
                               source.lastConnection);
                        source.seen = untimedEnd;
                        untimedJobs.push_back({&untimed[i], source.handle.get()});
                    }
                    if (source.seen < end) {
                        record(log.mid(source.seen, end - source.seen), source.address, m_twinPort, timed[i],
                               source.lastConnection);
                        source.seen = end;
                        timedJobs.push_back({&timed[i], source.handle.get()});
                        timedCount += timed[i].size();
                    }
                    done = done && source.windowEnd >= 0 && source.seen >= source.windowEnd;
                }
            }
            if (!untimedJobs.empty()
                && replayParallelMs(untimedJobs, m_store.get(), kParallel, Connections::AsRecorded) < 0)
                m_failed = true;
            if (!timedJobs.empty()) {
                const double ms = replayParallelMs(timedJobs, m_store.get(), kParallel, Connections::AsRecorded);
                if (ms < 0)
                    m_failed = true;
                m_timedMs = m_timedMs + ms;
                m_timedRequests += timedCount;
            }
            if (done || m_failed || m_stop)
                return;
            if (untimedJobs.empty() && timedJobs.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(kLookEveryMs));
        }
    }

    std::mutex m_mutex;
    std::vector<Source> m_sources;
    const quint16 m_twinPort;
    const Store m_store;
    std::thread m_worker;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_timedMs{0};
    std::atomic<size_t> m_timedRequests{0};
};

// The fleet's fakes whose requests the bare replay repeats, in the order of the recorded sequence.
std::vector<ShadowReplay::Source> sourcesOf(CFakeFleet& fleet)
{
    std::vector<ShadowReplay::Source> sources;
    CFakeAppliance* appliance = &fleet.appliance();
    sources.push_back({[appliance] { return appliance->requests(); }, QLatin1String(CFakeFleet::kApplianceAddress)});
    CFakeHttpServer* vcenter = &fleet.vcenter().http();
    sources.push_back({[vcenter] { return vcenter->requests(); }, QLatin1String(CFakeFleet::kVcenterAddress)});
    for (int i = 0; i < fleet.processorCount(); ++i) {
        CFakeManagementProcessor* processor = &fleet.processor(i);
        sources.push_back({[processor] { return processor->requests(); }, processor->address()});
    }
    return sources;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Log lines that hold `text`, in order.
QList<QByteArray> linesWith(const QByteArray& log, const char* text)
{
    QList<QByteArray> found;
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains(text))
            found << line;
    }
    return found;
}

// The time stamp of a log record: its second field, "MMM-dd-yyyy hh:mm:ss:zzz ap".
QDateTime stampOf(const QByteArray& line)
{
    const int start = line.indexOf(" :: ");
    const int end = start < 0 ? -1 : line.indexOf(" :: ", start + 4);
    if (end < 0)
        return QDateTime();
    return QLocale::c().toDateTime(QString::fromLatin1(line.mid(start + 4, end - start - 4)),
                                   QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

// User and system CPU time so far, in ms, from a /proc stat file: a process's (all its threads)
// or one thread's.
double statCpuMs(const QString& path)
{
    const QByteArray stat = readFile(path);
    // The fields after the command name, which sits in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) * 1000.0 / ticks;
}

double processCpuMs(qint64 pid)
{
    return statCpuMs(QStringLiteral("/proc/%1/stat").arg(pid));
}

// User and system CPU time so far, in ms, of each thread name of a process (threads of one name
// summed; the kernel keeps the first 15 characters of a name). Threads that have ended are gone
// from the list: their time is only in the process's.
QMap<QString, double> threadCpuByName(qint64 pid)
{
    QMap<QString, double> byName;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray comm = readFile(tasks.filePath(task + QStringLiteral("/comm"))).trimmed();
        const double ms = statCpuMs(tasks.filePath(task + QStringLiteral("/stat")));
        if (!comm.isEmpty() && ms > 0)
            byName[QString::fromLatin1(comm)] += ms;
    }
    return byName;
}

// The same for the threads whose name starts `name`.
double threadsCpuMs(qint64 pid, const QString& name)
{
    double total = 0;
    const QMap<QString, double> byName = threadCpuByName(pid);
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        if (name.startsWith(it.key()))
            total += it.value();
    }
    return total;
}

long processPeakMb(qint64 pid)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const QRegularExpressionMatch match = peak.match(QString::fromLatin1(status));
    return match.hasMatch() ? match.captured(1).toLong() / 1024 : -1;
}

// Waits until the log holds `text` `count` times; false at the bound or as soon as the log
// holds `failure`, when one is given.
bool waitForCount(const QString& logPath, const char* text, int count, int boundMs, const char* failure = nullptr)
{
    const QDeadlineTimer deadline(boundMs);
    for (;;) {
        const QByteArray log = readFile(logPath);
        if (linesWith(log, text).size() >= count)
            return true;
        if (deadline.hasExpired() || (failure && log.contains(failure)))
            return false;
        QThread::msleep(10);
    }
}

// True once the front end's status counts every host as activated; bounded by its own timeout.
bool allActivated(const QString& frontEnd, const QProcessEnvironment& env, int hosts)
{
    QProcess status;
    status.setProcessEnvironment(env);
    status.start(frontEnd, {QStringLiteral("status"), QStringLiteral("--timeout"), QStringLiteral("60")});
    status.closeWriteChannel();
    if (!status.waitForFinished(90000)) {
        status.kill();
        status.waitForFinished(kStartBoundMs);
        return false;
    }
    return status.readAllStandardOutput().contains(
        QStringLiteral("Node Summary: %1 number of nodes, %1 Activated").arg(hosts).toUtf8());
}

Result runOne(int hosts, int timeScale, bool update, const QString& binaryDir, bool noStore, int syncedWriters)
{
    Result result;
    QTemporaryDir root;
    if (!root.isValid())
        return result;
    // To read the service's log of a run afterwards.
    if (qEnvironmentVariableIsSet("KYTESXI_BENCH_KEEP")) {
        root.setAutoRemove(false);
        std::fprintf(stderr, "the run of %d hosts keeps its folder %s\n", hosts, qPrintable(root.path()));
    }
    const QString work = root.filePath(QStringLiteral("fleet"));
    const QString serviceRoot = root.filePath(QStringLiteral("root"));
    QDir().mkpath(work);
    QDir().mkpath(serviceRoot);
    CFakeFleetOptions options;
    options.hosts = hosts;
    options.workFolder = work;
    options.schemaFolder = binaryDir + QStringLiteral("/schemas");
    options.engineProgram = binaryDir + QStringLiteral("/tests/fakes/fakeengine/fakeengine");
    options.signingKey = binaryDir + QStringLiteral("/tests/fakes/demo/key/private.pem");
    options.timeScale = timeScale;
    // The twin answers the bare replay as the fleet answers the service: the same vCenter session
    // keys, passwords and tokens.
    options.sessionSeed = QRandomGenerator::global()->generate64() | 1;
    CFakeFleet fleet;
    QString why;
    if (!fleet.start(options, &why)) {
        std::fprintf(stderr, "the fleet of %d did not start: %s\n", hosts, qPrintable(why));
        return result;
    }
    CFakeFleetOptions twinOptions = options;
    twinOptions.workFolder = root.filePath(QStringLiteral("twin"));
    twinOptions.secretsFrom = &fleet;
    QDir().mkpath(twinOptions.workFolder);
    CFakeFleet twin;
    if (!twin.start(twinOptions, &why)) {
        std::fprintf(stderr, "the twin fleet of %d did not start: %s\n", hosts, qPrintable(why));
        return result;
    }
    const QByteArray trust = serviceTrustBundle(root.path(), CFakeTls::files().caCertificate);
    if (trust.isEmpty()) {
        std::fprintf(stderr, "libcurl's CA bundle could not be combined with the fakes' CA\n");
        return result;
    }
    ShadowReplay shadow(sourcesOf(fleet), twin.port(), trust);
    shadow.start();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "KYTESXI_TLS_INSECURE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("KYTESXI_ROOT"), serviceRoot);
    if (noStore)
        env.insert(QStringLiteral("KYTESXI_TEST_NO_STATE_WRITE_STORE"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("KYTESXI_TEST_NO_STATE_WRITE_STORE"));
    const QMap<QString, QString> settings = CFakeFleet::readSettings(fleet.settingsPath());
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("KYTESXI_")))
            env.insert(it.key(), it.value());
    }

    const QString logPath = serviceRoot + QStringLiteral("/var/tmp/kytesxi/kytesxi_service.log");
    // Beside the run from before the service starts until it has ended.
    const SyncedWriters writers(syncedWriters, root.path());
    QProcess service;
    service.setProcessEnvironment(env);
    service.start(binaryDir + QStringLiteral("/vmware/kytesxiservice-demo"), QStringList());
    if (!service.waitForStarted(kStartBoundMs)
        || !waitForCount(logPath, "First signal is emitted to trigger the polling interval", 1, kStartBoundMs)) {
        std::fprintf(stderr, "the demo service did not start\n");
        return result;
    }

    QProcess frontEnd;
    frontEnd.setProcessEnvironment(env);
    frontEnd.start(binaryDir + QStringLiteral("/tools/kytesxi"),
                   {QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeployreboot"),
                    QStringLiteral("--appliance-ip"), settings.value(QStringLiteral("FLEET_APPLIANCE_IP")),
                    QStringLiteral("--appliance-user"), settings.value(QStringLiteral("FLEET_APPLIANCE_USER")),
                    QStringLiteral("--appliance-password-file"), settings.value(QStringLiteral("FLEET_APPLIANCE_PASSWORD_FILE")),
                    QStringLiteral("--vcenter-ip"), settings.value(QStringLiteral("FLEET_VCENTER_IP")),
                    QStringLiteral("--vcenter-user"), settings.value(QStringLiteral("FLEET_VCENTER_USER")),
                    QStringLiteral("--vcenter-password-file"), settings.value(QStringLiteral("FLEET_VCENTER_PASSWORD_FILE")),
                    QStringLiteral("--timeout"), QStringLiteral("300")});
    frontEnd.closeWriteChannel();
    if (!frontEnd.waitForFinished(330000) || frontEnd.exitCode() != 0) {
        std::fprintf(stderr, "the set command failed: %s\n", frontEnd.readAll().constData());
        return result;
    }
    // Only the poll that starts after the answer counts; what the fakes saw before is left out.
    const int startsBefore = linesWith(readFile(logPath), kPollStart).size();
    const int endsBefore = linesWith(readFile(logPath), kPollEnd).size();
    const std::vector<int> windowStart = shadow.openWindow();
    if (!waitForCount(logPath, kPollStart, startsBefore + 1, kPollBoundMs)) {
        std::fprintf(stderr, "no poll started\n");
        return result;
    }
    const double cpuBefore = processCpuMs(service.processId());
    const QMap<QString, double> threadsBefore = threadCpuByName(service.processId());
    // The end of that poll: a poll never overlaps another, so the next end line is its own.
    const int endsWanted = qMax(endsBefore, startsBefore) + 1;
    // A poll cut short by the service's own bound is started again and does not count.
    if (!waitForCount(logPath, kPollEnd, endsWanted, kPollBoundMs, "did not complete within")) {
        std::fprintf(stderr, "the poll of %d hosts did not complete within its bound (time scale %d)\n", hosts,
                     timeScale);
        service.terminate();
        if (!service.waitForFinished(kStartBoundMs))
            service.kill();
        return result;
    }
    result.cpuMs = processCpuMs(service.processId()) - cpuBefore;
    result.peakMb = processPeakMb(service.processId());
    const QByteArray log = readFile(logPath);
    const QDateTime started = stampOf(linesWith(log, kPollStart).at(startsBefore));
    const QDateTime ended = stampOf(linesWith(log, kPollEnd).at(endsWanted - 1));
    result.wallMs = double(started.msecsTo(ended));
    // The poll's requests, counted before the update adds its own; the replay catches up with them.
    const std::vector<int> windowEnd = shadow.closeWindow();
    for (size_t i = 0; i < windowEnd.size(); ++i)
        result.requests += size_t(windowEnd[i] - windowStart[i]);
    shadow.finish();
    if (update) {
        // A status report of a large fleet is itself work for the service: asked for less often
        // as the fleet grows, so that it does not weigh on the update it watches.
        const qint64 boundMs = kPollBoundMs + qint64(hosts) * 2000;
        const unsigned long intervalMs = qMax<unsigned long>(500, static_cast<unsigned long>(hosts) * 2);
        const QDeadlineTimer deadline(boundMs);
        const double statusBefore = threadsCpuMs(service.processId(), kCommandThread);
        bool activated = false;
        while (!(activated = allActivated(binaryDir + QStringLiteral("/tools/kytesxi"), env, hosts)) && !deadline.hasExpired())
            QThread::msleep(intervalMs);
        result.statusCpuMs = threadsCpuMs(service.processId(), kCommandThread) - statusBefore;
        if (!activated) {
            std::fprintf(stderr, "the fleet of %d was not activated within %lld ms\n", hosts, boundMs);
        } else {
            result.updateWallMs = double(started.msecsTo(QDateTime::currentDateTime()));
            result.updateCpuMs = processCpuMs(service.processId()) - cpuBefore - result.statusCpuMs;
            const QMap<QString, double> threadsAfter = threadCpuByName(service.processId());
            for (auto it = threadsAfter.cbegin(); it != threadsAfter.cend(); ++it)
                result.updateThreadCpuMs[it.key()] = it.value() - threadsBefore.value(it.key());
            double listed = 0;
            for (double ms : qAsConst(result.updateThreadCpuMs))
                listed += ms;
            result.updateThreadCpuMs.remove(kCommandThread.left(15));
            // Threads made for a while (a REST worker per processor, downloads) and gone by now.
            result.updateThreadCpuMs[QStringLiteral("(ended threads)")] =
                result.updateCpuMs + result.statusCpuMs - listed;
            result.updatePeakMb = processPeakMb(service.processId());
            // The processors follow the appliance and vCenter among the replay's sources.
            result.updateProcessorRequests = 0;
            result.updateProcessorConnections = 0;
            result.updateStampWrites = 0;
            for (int i = 0; i < fleet.processorCount(); ++i) {
                const QList<CFakeHttpRequest> requests = fleet.processor(i).requests();
                const int from = windowStart[size_t(i) + 2];
                result.updateProcessorRequests += requests.size() - from;
                // The connections the update opened to this processor, and its writes of the
                // last-operation time (the poll's stamp and the steps that write it too).
                QSet<int> connections;
                for (int r = from; r < requests.size(); ++r) {
                    connections.insert(requests.at(r).connection);
                    if (requests.at(r).method != "GET" && requests.at(r).body.contains("LastOperationTime"))
                        ++result.updateStampWrites;
                }
                result.updateProcessorConnections += connections.size();
            }
            const QList<CFakeHttpRequest> applianceRequests = fleet.appliance().requests();
            result.updateApplianceRequests = applianceRequests.size() - windowStart[0];
            // Each poll reads the appliance's server profiles from their first page on; the
            // service's log cannot tell, as it is archived on the way.
            result.updatePolls = 0;
            for (int r = windowStart[0]; r < applianceRequests.size(); ++r) {
                const CFakeHttpRequest& request = applianceRequests.at(r);
                if (request.method == "GET" && request.path == CFakeAppliance::kProfilesPath
                    && QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("start")) == QLatin1String("0"))
                    ++result.updatePolls;
            }
        }
    }
    service.terminate();
    if (!service.waitForFinished(kStartBoundMs))
        service.kill();
    {
        // The readers' waits from the timed poll's start (logged right before it) to the stop.
        const QByteArray log = readFile(logPath);
        QByteArray atStart;
        QByteArray atStop;
        int pollStarts = 0;
        for (const QByteArray& line : log.split('\n')) {
            if (line.contains(kPollStart) && ++pollStarts == startsBefore + 1)
                atStart = atStop;
            if (line.contains("Node table readers' waits:"))
                atStop = line;
        }
        if (!atStart.isEmpty() && !atStop.isEmpty())
            result.readerWaits = readerWaitsOf(atStop).minus(readerWaitsOf(atStart));
    }
    result.applianceRequests = fleet.appliance().http().requestCount();
    result.applianceConnections = fleet.appliance().http().connectionCount();
    result.applianceHandshakes = handshakesOf(fleet.appliance().http());
    result.vcenterHandshakes = handshakesOf(fleet.vcenter().http());
    result.baselineHandshakes = handshakesOf(fleet.baselineServer().http());
    for (int i = 0; i < fleet.processorCount(); ++i) {
        const Result::Handshakes processor = handshakesOf(fleet.processor(i).server());
        result.processorHandshakes.total += processor.total;
        result.processorHandshakes.resumed += processor.resumed;
    }

    result.bareMs = shadow.failed() ? -1 : shadow.timedMs();
    if (shadow.timedRequests() != result.requests) {
        std::fprintf(stderr, "the bare replay made %zu of the poll's %zu requests\n", shadow.timedRequests(),
                     result.requests);
        result.bareMs = -1;
    }
    result.ok = result.bareMs >= 0 && started.isValid() && ended.isValid() && (!update || result.updateWallMs >= 0);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--synced-writer")
        return runSyncedWriter(argv[2]);
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    int timeScale = 2;
    bool update = false;
    bool besideNoStore = false;
    int pairs = 3;
    int syncedWriters = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--synced-writers" && i + 1 < argc) {
            syncedWriters = std::max(0, std::atoi(argv[++i]));
            continue;
        }
        if (std::string(argv[i]) == "--update") {
            update = true;
            continue;
        }
        if (std::string(argv[i]) == "--beside-no-store") {
            besideNoStore = true;
            continue;
        }
        if (std::string(argv[i]) == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        if (std::string(argv[i]) == "--time-scale" && i + 1 < argc) {
            timeScale = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        const int size = std::atoi(argv[i]);
        if (size > 0)
            sizes.push_back(size);
    }
    if (sizes.empty())
        sizes = {10, 100, 2500};
    if (!CFakeTls::files().valid) {
        std::fprintf(stderr, "no test certificate: %s\n", qPrintable(CFakeTls::files().error));
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const QString binaryDir = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalPath();
    std::printf("%-6s %9s %9s %8s %9s %9s %6s %9s %9s", "hosts", "wall ms", "cpu ms", "peak MB", "requests", "bare ms",
                "ratio", "wall/host", "cpu/host");
    if (update)
        std::printf(" %10s %10s %10s %9s %9s %9s %9s %9s %8s %6s %9s", "update ms", "update cpu", "status cpu", "upd. cpu/h",
                    "mp req/h", "mp conn/h", "stamps/h", "appl req/h", "upd. MB", "polls", "net cpu/h");
    if (besideNoStore)
        std::printf(" %s", "state-write store");
    std::printf("\n");
    if (syncedWriters > 0)
        std::printf("beside every run: %d programs committing small synced writes without pause\n", syncedWriters);
    for (int size : sizes) {
        std::vector<double> withStore;
        std::vector<double> withoutStore;
        ReaderWaits withStoreWaits;
        for (int run = 0; run < (besideNoStore ? 2 * pairs : 1); ++run) {
            // The pair's first run alternates, so that neither side always meets the later load.
            const bool noStore = besideNoStore && (run % 2 == 0) == ((run / 2) % 2 == 1);
            const Result r = runOne(size, timeScale, update, binaryDir, noStore, syncedWriters);
            if (!r.ok) {
                std::fprintf(stderr, "the run of %d hosts failed\n", size);
                return 1;
            }
            if (besideNoStore)
                (noStore ? withoutStore : withStore).push_back(update ? r.updateWallMs : r.wallMs);
            if (!noStore)
                withStoreWaits.add(r.readerWaits);
            std::printf("%-6d %9.0f %9.0f %8ld %9zu %9.0f %6.2f %9.2f %9.2f", size, r.wallMs, r.cpuMs, r.peakMb, r.requests,
                        r.bareMs, r.wallMs / r.bareMs, r.wallMs / size, r.cpuMs / size);
            if (update)
                std::printf(" %10.0f %10.0f %10.0f %9.1f %9.1f %9.1f %9.1f %9.1f %8ld", r.updateWallMs, r.updateCpuMs,
                            r.statusCpuMs, r.updateCpuMs / size, double(r.updateProcessorRequests) / size,
                            double(r.updateProcessorConnections) / size, double(r.updateStampWrites) / size,
                            double(r.updateApplianceRequests) / size, r.updatePeakMb);
            if (update) {
                // Each poll reads and stamps every host, and a larger fleet's update lasts through
                // more polls: the update's CPU a host less its polls, each charged at the timed poll's
                // CPU, is what the hosts' own updates cost.
                std::printf(" %6d %9.1f", r.updatePolls, (r.updateCpuMs - r.updatePolls * r.cpuMs) / size);
            }
            if (besideNoStore)
                std::printf(" %s", noStore ? "none (memory only)" : "stored");
            std::printf("\n");
            if (update) {
                std::printf("       update cpu a host by thread (ms):");
                for (auto it = r.updateThreadCpuMs.cbegin(); it != r.updateThreadCpuMs.cend(); ++it) {
                    if (it.value() >= 0.05 * size)
                        std::printf(" %s %.1f", qPrintable(it.key()), it.value() / size);
                }
                std::printf("\n");
            }
            const auto share = [](const Result::Handshakes& h) {
                return QStringLiteral("%1/%2 (%3%)").arg(h.resumed).arg(h.total).arg(h.total > 0 ? 100.0 * h.resumed / h.total : 0.0, 0, 'f', 0);
            };
            const Result::Handshakes all{r.applianceHandshakes.total + r.vcenterHandshakes.total
                                             + r.processorHandshakes.total + r.baselineHandshakes.total,
                                         r.applianceHandshakes.resumed + r.vcenterHandshakes.resumed
                                             + r.processorHandshakes.resumed + r.baselineHandshakes.resumed};
            std::printf("       node table readers, timed poll to stop: %s\n", qPrintable(r.readerWaits.text()));
            std::printf("       whole run: appliance %d requests on %d connections; TLS handshakes resumed: appliance %s, "
                        "vCenter %s, processors %s, baseline %s, all %s\n",
                        r.applianceRequests, r.applianceConnections, qPrintable(share(r.applianceHandshakes)),
                        qPrintable(share(r.vcenterHandshakes)), qPrintable(share(r.processorHandshakes)),
                        qPrintable(share(r.baselineHandshakes)), qPrintable(share(all)));
            if (besideNoStore && withStore.size() == withoutStore.size()) {
                const size_t pair = withStore.size() - 1;
                std::printf("       pair %zu: %s wall %.0f ms with the store, %.0f ms without; ratio %.3f\n", pair + 1,
                            update ? "update" : "poll", withStore[pair], withoutStore[pair],
                            withStore[pair] / withoutStore[pair]);
            }
            std::fflush(stdout);
        }
        if (besideNoStore) {
            const auto median = [](std::vector<double> values) {
                std::sort(values.begin(), values.end());
                const size_t n = values.size();
                return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
            };
            const double a = median(withStore);
            const double b = median(withoutStore);
            std::printf("%-6d %zu pairs, %s wall median: with the state-write store %.0f ms, without %.0f ms; ratio %.3f "
                        "(goal <= 1.1)\n",
                        size, withStore.size(), update ? "update" : "poll", a, b, a / b);
            std::printf("%-6d node table readers over the runs with the store: %s (goal: p99 <= 2000 us)\n", size,
                        qPrintable(withStoreWaits.text()));
            std::fflush(stdout);
        }
    }
    curl_global_cleanup();
    return 0;
}
