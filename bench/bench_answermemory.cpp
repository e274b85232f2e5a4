// Peak memory of reading one answer from a peer into a CHIntent tree, per shape and size, up to
// the HTTP client's body limit: hostile shapes (empty arrays or objects by the million, deep
// nesting, many tiny members, one long string) and realistic answers (a full page of 256 server
// profiles or server hardware as the fake appliance serves them, an engine report of 256 hosts).
//
// Every case runs in a child process of its own, so that what one case leaves in the heap cannot
// hide the cost of the next. The child makes the answer, gives its free heap back, resets its
// peak (VmHWM) and then reads the answer the way the service does: the appliance's and the
// processors' JSON from the received bytes, XML from its text. Printed per case: the answer's
// size, what came of it (a tree or a refusal), the peak RSS of the whole process while reading
// (the answer itself included), what reading added on top of the answer (and that as a multiple
// of the answer's size), the RSS once the tree is freed and the heap trimmed, and the time.
// Beside it, the peak the same case reached before the reader was bounded (measured on the
// earlier code with this program; "-" where that run was not made).
//
//   bench_answermemory              all cases: 1 MiB, 8 MiB and the body limit
//   bench_answermemory --quick      1 MiB and 8 MiB only
//   bench_answermemory <text>       only the cases whose label contains <text>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QXmlStreamWriter>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakeappliance.h"
#include "hintent.h"
#include "httpapi.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// What the HTTP client keeps of one answer at most; the largest case stays just below it.
constexpr qint64 kBodyLimit = HttpApi::DEFAULT_MEMORY_BODY_LIMIT;
// A child that runs away is stopped here rather than taking the machine with it.
constexpr rlim_t kChildAddressSpace = rlim_t(8) * 1024 * kMiB;
constexpr unsigned kChildSeconds = 600;
constexpr qint64 kPeakGoal = 512 * kMiB;
constexpr double kRealisticGoal = 10.0;

// ---- answers ----

// prefix, then items made by `item(i)` joined by commas until about `bytes`, then suffix.
QByteArray repeated(const QByteArray& prefix, const std::function<QByteArray(qint64)>& item,
                    const QByteArray& separator, const QByteArray& suffix, qint64 bytes)
{
    QByteArray out;
    out.reserve(int(bytes));
    out += prefix;
    for (qint64 i = 0;; ++i) {
        const QByteArray next = item(i);
        if (out.size() + separator.size() + next.size() + suffix.size() > bytes)
            break;
        if (i > 0)
            out += separator;
        out += next;
    }
    out += suffix;
    return out;
}

QByteArray same(const char* text)
{
    const QByteArray item(text);
    return item;
}

QByteArray jsonRepeated(const char* item, qint64 bytes)
{
    const QByteArray unit = same(item);
    return repeated("{\"a\":[", [&](qint64) { return unit; }, ",", "]}", bytes);
}

QByteArray jsonDeep(qint64 bytes)
{
    const qint64 levels = (bytes - 2) / 6;
    QByteArray out;
    out.reserve(int(bytes));
    for (qint64 i = 0; i < levels; ++i)
        out += "{\"a\":";
    out += "{}";
    out += QByteArray(int(levels), '}');
    return out;
}

QByteArray jsonTinyMembers(qint64 bytes)
{
    return repeated("{", [](qint64 i) { return QByteArray("\"k") + QByteArray::number(i) + "\":0"; }, ",", "}",
                    bytes);
}

QByteArray jsonLongString(qint64 bytes)
{
    return QByteArray("{\"a\":\"") + QByteArray(int(bytes - 8), 'x') + QByteArray("\"}");
}

// The same with an escape at its end, so the text cannot be taken over in one piece.
QByteArray jsonLongEscapedString(qint64 bytes)
{
    return QByteArray("{\"a\":\"") + QByteArray(int(bytes - 10), 'x') + QByteArray("\\n\"}");
}

// As many of the costliest values as the reader takes ({"k":0}: an object and a member), in at
// most half the answer, and a long string in the rest: the two costs together.
QByteArray jsonLimitAndString(qint64 bytes)
{
    const qint64 objects = qMin<qint64>(CHIntent::m_maxNodes / 2 - 2, bytes / 2 / 8);
    QByteArray out = repeated("{\"a\":[", [](qint64) { return QByteArray("{\"k\":0}"); }, ",", "]", objects * 8 + 6);
    out += ",\"s\":\"";
    out += QByteArray(int(bytes - out.size() - 2), 'x');
    out += "\"}";
    return out;
}

QByteArray appliancePage(const QString& collection)
{
    QList<CFakeApplianceServer> servers;
    for (int i = 1; i <= 256; ++i)
        servers.append(CFakeApplianceServer::realistic(i));
    return CFakeAppliance::collectionPage(servers, collection, 0, 256);
}

QByteArray xmlRepeated(const char* item, qint64 bytes)
{
    const QByteArray unit = same(item);
    return repeated("<r>", [&](qint64) { return unit; }, "", "</r>", bytes);
}

QByteArray xmlDeep(qint64 bytes)
{
    const qint64 levels = bytes / 7;
    QByteArray out;
    out.reserve(int(bytes));
    for (qint64 i = 0; i < levels; ++i)
        out += "<a>";
    for (qint64 i = 0; i < levels; ++i)
        out += "</a>";
    return out;
}

QByteArray xmlUniqueElements(qint64 bytes)
{
    return repeated("<r>", [](qint64 i) { return QByteArray("<k") + QByteArray::number(i) + "/>"; }, "", "</r>",
                    bytes);
}

QByteArray xmlLongText(qint64 bytes)
{
    return QByteArray("<r><a>") + QByteArray(int(bytes - 14), 'x') + QByteArray("</a></r>");
}

// As many elements with an attribute as the reader takes, in at most half the answer, and a long
// text in the rest.
QByteArray xmlLimitAndText(qint64 bytes)
{
    const qint64 elements = qMin<qint64>(CHIntent::m_maxNodes / 2 - 2, bytes / 2 / 10);
    QByteArray out = repeated("<r>", [](qint64) { return QByteArray("<a x=\"1\"/>"); }, "", "", elements * 10 + 3);
    out += "<t>";
    out += QByteArray(int(bytes - out.size() - 8), 'x');
    out += "</t></r>";
    return out;
}

// The update engine's execution report for 256 hosts, four components each.
QByteArray engineReport()
{
    QString out;
    QXmlStreamWriter writer(&out);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("report"));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("2.1"));
    for (int i = 0; i < 256; ++i) {
        writer.writeStartElement(QStringLiteral("node"));
        writer.writeAttribute(QStringLiteral("name"), QStringLiteral("esx%1.lab.local").arg(i));
        writer.writeTextElement(QStringLiteral("code"), QString::number(i % 5));
        writer.writeTextElement(QStringLiteral("message"), QStringLiteral("Deployed & verified <%1>").arg(i));
        for (int c = 0; c < 4; ++c) {
            writer.writeStartElement(QStringLiteral("component"));
            writer.writeAttribute(QStringLiteral("revision"), QStringLiteral("%1.%2").arg(c).arg(i % 50));
            writer.writeTextElement(QStringLiteral("name"), QStringLiteral("component-%1").arg(c));
            writer.writeTextElement(QStringLiteral("status"), QStringLiteral("Installed"));
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return out.toUtf8();
}

// ---- cases ----

enum class Format { Json, Xml };

struct Case {
    Format format;
    const char* shape;
    std::function<QByteArray(qint64)> make; // the answer of about that many bytes
    bool sized;                             // false: one natural size, the argument is ignored
    bool realistic;
};

std::vector<Case> cases()
{
    return {
        {Format::Json, "[] repeated", [](qint64 b) { return jsonRepeated("[]", b); }, true, false},
        {Format::Json, "{} repeated", [](qint64 b) { return jsonRepeated("{}", b); }, true, false},
        {Format::Json, "{} nested 4 deep, repeated",
         [](qint64 b) { return jsonRepeated("{\"b\":{\"b\":{\"b\":{}}}}", b); }, true, false},
        {Format::Json, "deep nesting", jsonDeep, true, false},
        {Format::Json, "tiny members, one object", jsonTinyMembers, true, false},
        {Format::Json, "tiny objects {\"k\":0}", [](qint64 b) { return jsonRepeated("{\"k\":0}", b); }, true, false},
        {Format::Json, "empty strings", [](qint64 b) { return jsonRepeated("\"\"", b); }, true, false},
        {Format::Json, "numbers", [](qint64 b) { return jsonRepeated("0", b); }, true, false},
        {Format::Json, "long string", jsonLongString, true, false},
        {Format::Json, "long string, escaped", jsonLongEscapedString, true, false},
        {Format::Json, "values at limit + string", jsonLimitAndString, true, false},
        {Format::Json, "256 server profiles", [](qint64) { return appliancePage(CFakeAppliance::kProfilesPath); },
         false, true},
        {Format::Json, "256 server hardware", [](qint64) { return appliancePage(CFakeAppliance::kHardwarePath); },
         false, true},
        {Format::Xml, "<a/> repeated", [](qint64 b) { return xmlRepeated("<a/>", b); }, true, false},
        {Format::Xml, "<a><b/></a> repeated", [](qint64 b) { return xmlRepeated("<a><b/></a>", b); }, true, false},
        {Format::Xml, "nested 4 deep, repeated", [](qint64 b) { return xmlRepeated("<a><b><c><d/></c></b></a>", b); },
         true, false},
        {Format::Xml, "deep nesting", xmlDeep, true, false},
        {Format::Xml, "attributes <a x=\"1\"/>", [](qint64 b) { return xmlRepeated("<a x=\"1\"/>", b); }, true, false},
        {Format::Xml, "unique elements", xmlUniqueElements, true, false},
        {Format::Xml, "long text", xmlLongText, true, false},
        {Format::Xml, "nodes at limit + text", xmlLimitAndText, true, false},
        {Format::Xml, "engine report, 256 hosts", [](qint64) { return engineReport(); }, false, true},
    };
}

// Peak RSS in MiB of each case before the readers were bounded, by format, shape and size in MiB
// (0 for the natural size): this program run on that code (the JSON and XML read from their
// text, as the service then did), on an 8-core machine with 23 GB.
struct Before {
    Format format;
    const char* shape;
    int sizeMiB;
    double peakMiB;
};

const Before kBefore[] = {
    {Format::Json, "[] repeated", 1, 64},
    {Format::Json, "[] repeated", 8, 465},
    {Format::Json, "[] repeated", 64, 3676},
    {Format::Json, "{} repeated", 1, 122},
    {Format::Json, "{} repeated", 8, 934},
    {Format::Json, "{} repeated", 64, 7430},
    {Format::Json, "{} nested 4 deep, repeated", 1, 122},
    {Format::Json, "{} nested 4 deep, repeated", 8, 934},
    {Format::Json, "{} nested 4 deep, repeated", 64, 7430},
    {Format::Json, "deep nesting", 1, 11},
    {Format::Json, "deep nesting", 8, 46},
    {Format::Json, "deep nesting", 64, 326},
    {Format::Json, "tiny members, one object", 1, 35},
    {Format::Json, "tiny members, one object", 8, 219},
    {Format::Json, "tiny members, one object", 64, 1672},
    {Format::Json, "tiny objects {\"k\":0}", 1, 110},
    {Format::Json, "tiny objects {\"k\":0}", 8, 838},
    {Format::Json, "tiny objects {\"k\":0}", 64, 6662},
    {Format::Json, "empty strings", 1, 72},
    {Format::Json, "empty strings", 8, 529},
    {Format::Json, "empty strings", 64, 4188},
    {Format::Json, "numbers", 1, 62},
    {Format::Json, "numbers", 8, 454},
    {Format::Json, "numbers", 64, 3590},
    {Format::Json, "long string", 1, 14},
    {Format::Json, "long string", 8, 70},
    {Format::Json, "long string", 64, 454},
    {Format::Json, "long string, escaped", 1, 14},
    {Format::Json, "long string, escaped", 8, 70},
    {Format::Json, "long string, escaped", 64, 454},
    {Format::Json, "values at limit + string", 1, 62},
    {Format::Json, "values at limit + string", 8, 248},
    {Format::Json, "values at limit + string", 64, 638},
    {Format::Json, "256 server profiles", 0, 27},
    {Format::Json, "256 server hardware", 0, 39},
    {Format::Xml, "<a/> repeated", 1, 14},
    {Format::Xml, "<a/> repeated", 8, 70},
    {Format::Xml, "<a/> repeated", 64, 518},
    {Format::Xml, "<a><b/></a> repeated", 1, 49},
    {Format::Xml, "<a><b/></a> repeated", 8, 351},
    {Format::Xml, "<a><b/></a> repeated", 64, 2764},
    {Format::Xml, "nested 4 deep, repeated", 1, 62},
    {Format::Xml, "nested 4 deep, repeated", 8, 451},
    {Format::Xml, "nested 4 deep, repeated", 64, 3565},
    {Format::Xml, "deep nesting", 1, 13},
    {Format::Xml, "deep nesting", 8, 55},
    {Format::Xml, "deep nesting", 64, 391},
    {Format::Xml, "attributes <a x=\"1\"/>", 1, 58},
    {Format::Xml, "attributes <a x=\"1\"/>", 8, 423},
    {Format::Xml, "attributes <a x=\"1\"/>", 64, 3343},
    {Format::Xml, "unique elements", 1, 34},
    {Format::Xml, "unique elements", 8, 213},
    {Format::Xml, "unique elements", 64, 1639},
    {Format::Xml, "long text", 1, 16},
    {Format::Xml, "long text", 8, 86},
    {Format::Xml, "long text", 64, 646},
    {Format::Xml, "nodes at limit + text", 1, 38},
    {Format::Xml, "nodes at limit + text", 8, 191},
    {Format::Xml, "nodes at limit + text", 64, 747},
    {Format::Xml, "engine report, 256 hosts", 0, 9},
};

double beforePeak(const Case& c, int sizeMiB, bool& known)
{
    for (const Before& b : kBefore) {
        if (b.format == c.format && std::strcmp(b.shape, c.shape) == 0 && b.sizeMiB == sizeMiB) {
            known = true;
            return b.peakMiB;
        }
    }
    known = false;
    return 0;
}

// ---- measuring in a child ----

qint64 statusKiB(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

struct Result {
    qint64 answerBytes = 0;
    qint64 beforeKiB = 0;  // RSS with the answer made, before reading
    qint64 peakKiB = 0;    // VmHWM while reading, the tree still held
    qint64 releasedKiB = 0; // RSS after the tree is freed and the heap trimmed
    double ms = 0;
    bool tree = false;
    bool peakReset = false;
};

HSharedPtr readAnswer(Format format, const QByteArray& answer)
{
    if (format == Format::Xml)
        return CHIntent::toHIntentFromNormalXMLBytes(answer);
    bool ok = false;
    return CHIntent::toHIntentFromJsonUtf8(answer, ok);
}

Result measureInChild(const Case& c, qint64 bytes)
{
    Result result;
    QByteArray answer = c.make(bytes);
    result.answerBytes = answer.size();
    // What the first reading of a process sets up once (codecs, the reader's tables) is no
    // cost of an answer: a small document goes first.
    const QByteArray warmUp = c.format == Format::Xml ? QByteArray("<r><a x=\"1\">t</a></r>")
                                                      : QByteArray("{\"a\":[{\"b\":\"t\"}]}");
    (void)readAnswer(c.format, warmUp);
    malloc_trim(0);
    result.beforeKiB = statusKiB("VmRSS");
    result.peakReset = resetPeak();
    const auto start = std::chrono::steady_clock::now();
    HSharedPtr tree = readAnswer(c.format, answer);
    result.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.peakKiB = statusKiB("VmHWM");
    result.tree = !tree.isNull();
    tree.reset();
    answer = QByteArray();
    malloc_trim(0);
    result.releasedKiB = statusKiB("VmRSS");
    return result;
}

// Runs one measurement in a child; false when the child did not report (killed, out of memory,
// timed out), with its peak from the kernel's accounting in `result`.
bool runInChild(const std::function<Result()>& measure, Result& result, int& signal)
{
    int channel[2];
    if (pipe(channel) != 0)
        return false;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const rlimit space{kChildAddressSpace, kChildAddressSpace};
        setrlimit(RLIMIT_AS, &space);
        alarm(kChildSeconds);
        const Result measured = measure();
        const ssize_t written = write(channel[1], &measured, sizeof(measured));
        _exit(written == ssize_t(sizeof(measured)) ? 0 : 1);
    }
    close(channel[1]);
    const ssize_t got = child > 0 ? read(channel[0], &result, sizeof(result)) : -1;
    close(channel[0]);
    int status = 0;
    rusage usage{};
    if (child > 0)
        wait4(child, &status, 0, &usage);
    signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (got != ssize_t(sizeof(result))) {
        result = Result();
        result.peakKiB = usage.ru_maxrss;
        return false;
    }
    return true;
}

bool runCase(const Case& c, qint64 bytes, Result& result, int& signal)
{
    return runInChild([&] { return measureInChild(c, bytes); }, result, signal);
}

// Answers of the same size one after another, each tree dropped when the next has been read and
// the heap given back after it, as the appliance poll does: what stays once they are gone.
constexpr int kRepeatedAnswers = 10;
constexpr int kRepeatedServers = 1700;
// The same before the readers were bounded and the heap was given back: peak, and what stayed
// above the RSS before the first answer, in MiB.
constexpr double kBeforeRepeatedPeak = 201;
constexpr double kBeforeRepeatedKept = 120;

Result measureRepeated()
{
    QList<CFakeApplianceServer> servers;
    for (int i = 1; i <= kRepeatedServers; ++i)
        servers.append(CFakeApplianceServer::realistic(i));
    QByteArray answer = CFakeAppliance::collectionPage(servers, CFakeAppliance::kProfilesPath, 0, kRepeatedServers);
    servers.clear();
    Result result;
    result.answerBytes = answer.size();
    malloc_trim(0);
    result.beforeKiB = statusKiB("VmRSS");
    result.peakReset = resetPeak();
    const auto start = std::chrono::steady_clock::now();
    HSharedPtr tree;
    for (int i = 0; i < kRepeatedAnswers; ++i) {
        HSharedPtr next = readAnswer(Format::Json, answer);
        result.tree = !next.isNull();
        tree = next;
        next.reset();
        CHIntent::releaseFreedMemory();
    }
    tree.reset();
    CHIntent::releaseFreedMemory();
    result.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.peakKiB = statusKiB("VmHWM");
    result.releasedKiB = statusKiB("VmRSS");
    return result;
}

double mib(qint64 kib)
{
    return double(kib) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    QString filter;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            filter = QString::fromLocal8Bit(argv[i]);
    }
    std::vector<qint64> sizes = {1 * kMiB, 8 * kMiB};
    if (!quick)
        sizes.push_back(kBodyLimit - 1024);

    std::printf("Peak RSS of reading one answer, each case in a child process; the body limit is %lld MiB.\n",
                kBodyLimit / kMiB);
    std::printf("Goals: peak under %lld MiB for every case, reading a realistic answer adds at most %.0fx its "
                "size.\n\n",
                kPeakGoal / kMiB, kRealisticGoal);
    std::printf("%-4s %-28s %9s %-8s %9s %9s %8s %9s %9s %11s\n", "", "shape", "answer", "result", "peak", "added",
                "added/x", "released", "ms", "before");
    std::printf("%-4s %-28s %9s %-8s %9s %9s %8s %9s %9s %11s\n", "", "", "MiB", "", "MiB", "MiB", "", "MiB", "",
                "peak MiB");
    int failures = 0;
    for (const Case& c : cases()) {
        const QString label = QString::fromLatin1(c.format == Format::Json ? "json " : "xml ") + QLatin1String(c.shape);
        if (!filter.isEmpty() && !label.contains(filter))
            continue;
        for (qint64 size : c.sized ? sizes : std::vector<qint64>{0}) {
            Result r;
            int signal = 0;
            const bool reported = runCase(c, size, r, signal);
            const int sizeMiB = c.sized ? int((size + kMiB / 2) / kMiB) : 0;
            bool known = false;
            const double before = beforePeak(c, sizeMiB, known);
            const QByteArray beforeText = known ? QByteArray::number(before, 'f', 0) : QByteArray("-");
            const char* format = c.format == Format::Json ? "json" : "xml";
            if (!reported) {
                std::printf("%-4s %-28s %9.1f %-8s %9.0f %9s %8s %9s %9s %11s  (child ended by signal %d)\n", format,
                            c.shape, double(size) / kMiB, "died", mib(r.peakKiB), "-", "-", "-", "-",
                            beforeText.constData(), signal);
                ++failures;
                continue;
            }
            const double added = mib(r.peakKiB - r.beforeKiB);
            const double answer = double(r.answerBytes) / kMiB;
            const double ratio = added / answer;
            const bool overPeak = r.peakKiB * 1024 > kPeakGoal;
            const bool overRatio = c.realistic && ratio > kRealisticGoal;
            if (overPeak || overRatio || (c.realistic && !r.tree))
                ++failures;
            std::printf("%-4s %-28s %9.2f %-8s %9.0f %9.1f %7.1fx %9.0f %9.0f %11s%s%s\n", format, c.shape, answer,
                        r.tree ? "tree" : "refused", mib(r.peakKiB), added, ratio, mib(r.releasedKiB), r.ms,
                        beforeText.constData(), overPeak ? "  OVER PEAK GOAL" : "",
                        overRatio ? "  OVER 10x" : (c.realistic && !r.tree ? "  NOT READ" : ""));
            if (!r.peakReset)
                std::printf("     (the peak could not be reset: it includes making the answer)\n");
        }
    }
    if (filter.isEmpty() || QStringLiteral("repeated answers").contains(filter)) {
        Result r;
        int signal = 0;
        if (runInChild(measureRepeated, r, signal)) {
            std::printf("\n%d answers of %.1f MiB (%d server profiles) read one after another, each tree dropped\n"
                        "after the next is read: peak %.0f MiB; once the last is dropped and the heap given back\n"
                        "%.0f MiB, %.0f MiB above the RSS before the first (%.0f ms in all)%s\n"
                        "(before: peak %.0f MiB, %.0f MiB kept)\n",
                        kRepeatedAnswers, double(r.answerBytes) / kMiB, kRepeatedServers, mib(r.peakKiB),
                        mib(r.releasedKiB), mib(r.releasedKiB - r.beforeKiB), r.ms, r.tree ? "" : "; NOT READ",
                        kBeforeRepeatedPeak, kBeforeRepeatedKept);
            if (!r.tree)
                ++failures;
        } else {
            std::printf("\nrepeated answers: the child ended by signal %d\n", signal);
            ++failures;
        }
    }
    std::printf("\n%d case(s) missed a goal\n", failures);
    return failures == 0 ? 0 : 1;
}
