/*
 * Runs a fleet of fakes on loopback addresses: an appliance, a vCenter, management processors and
 * a baseline server that publishes the scripted fake engine. Starting checks the options,
 * publishes the engine, starts the peers on one shared port, then writes the engine's script and
 * the settings file; the order matters because the appliance is given the baseline's URL and the
 * settings need the port. Hosts count from 1, and name, UUID, processor and token follow from that
 * number, so the fakes agree about a host. Results are read back from the engine's log, its record
 * folder and the processors' documents.
 */
#include "fakefleet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTextStream>

#include <algorithm>
#include <random>

#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakemanagementprocessor.h"
#include "fakesignedhashlist.h"
#include "faketls.h"
#include "fakevcenter.h"
#include "securityutilitylinux.h"

const char* const CFakeFleet::kBaselineId = "FLEET-1";
const char* const CFakeFleet::kSettingsFile = "fleet.env";
// The appliance and the vCenter listen on the same port number, so they need different loopback
// addresses to coexist.
const char* const CFakeFleet::kApplianceAddress = "127.0.0.1";
const char* const CFakeFleet::kVcenterAddress = "127.0.0.2";

namespace {

const QString kApplianceUser = QStringLiteral("Administrator");
const QString kVcenterUser = QStringLiteral("administrator@vsphere.local");
// Attempts at a free port that every fake can take on its own address.
const int kPortAttempts = 8;

// A file that cannot be opened reads as empty, the same as an empty file; callers that need the
// content test for emptiness themselves.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Written mode 0600 from the first byte: the passwords of the fakes are secrets like any other.
bool writePrivateFile(const QString& path, const QByteArray& content)
{
    // NewOnly below refuses an existing file, so an earlier run's copy has to go first. Starting
    // from a new file also means that no old, wider permissions are inherited.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    // The mode is narrowed while the file is still empty; content written before this call could
    // be read under the default permissions.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // A short write counts as a failure, so the caller never goes on with a truncated password or
    // script.
    return file.write(content) == content.size();
}

// 24 characters from the system's random generator, used for the passwords and the processors'
// session tokens.
QString randomSecret()
{
    // The 56 characters leave out l, o, I, O, 0 and 1, which are easily confused in print. sizeof
    // also counts the closing NUL, hence the minus one: bounded(56) yields 0 to 55.
    static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString secret;
    for (int i = 0; i < 24; ++i)
        secret += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof(kAlphabet) - 1))]);
    return secret;
}

// Values of the settings file go between single quotes; a quote inside is closed, escaped and
// reopened, so the file can be sourced by a shell whatever the paths hold.
QString shellQuoted(const QString& value)
{
    // For example it's becomes 'it'\''s'. readSettings undoes exactly this form, so the two have
    // to change together.
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}


// A JSON object as compact text; empty when the text is no object.
QByteArray compactJson(const QByteArray& text)
{
    // Text that does not parse gives a null document, which is no object either, so broken JSON
    // and a bare array both come back empty.
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isObject() ? document.toJson(QJsonDocument::Compact) : QByteArray();
}

// Returns false whatever happens, so a caller can store the reason and leave in one statement; why
// may be null when nobody wants the text.
bool fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

CFakeFleet::CFakeFleet() = default;

CFakeFleet::~CFakeFleet() = default;

// The install state that a processor's server settings show at present. Unless whole is set, a
// state of Pending or Uninitialized is returned as empty, as if nothing had been written back; any
// other state is returned as it stands.
QString CFakeFleet::publishedState(const CFakeManagementProcessor& fake, bool whole)
{
    const QString ns = fake.resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"));
    if (ns.isEmpty())
        return QString();
    // A missing document, or one without these members, falls through the chain as empty objects
    // and ends as an empty string.
    const QString state = QJsonDocument::fromJson(fake.document(ns + QStringLiteral("/firmwaredriverbaselinesettings")))
                              .object()
                              .value(QStringLiteral("InstallState"))
                              .toObject()
                              .value(QStringLiteral("State"))
                              .toString();
    const bool takenUp = state.compare(QLatin1String("Pending"), Qt::CaseInsensitive) != 0
                         && state.compare(QLatin1String("Uninitialized"), Qt::CaseInsensitive) != 0;
    return takenUp || whole ? state : QString();
}

QString CFakeFleet::hostName(int host)
{
    return QStringLiteral("127.20.%1.%2").arg(host / 250).arg(host % 250 + 1);
}

// The same numbering builds the appliance's servers, and the vCenter's hosts copy the UUID from
// there, so it identifies one host on both sides.
QString CFakeFleet::hostUuid(int host) const
{
    return CFakeApplianceServer::numbered(host).uuid;
}

QString CFakeFleet::processorAddress(int host) const
{
    // Dead processors get an address in 127.0.1.x, outside the 127.0.0.x range in which startPeers
    // places its processors, so none of those answers there.
    if (m_options.deadProcessors.contains(host))
        return QStringLiteral("127.0.1.%1").arg(host % 250 + 1);
    // Numbers wrap after kProcessorAddresses: host 1 gets the first processor address, and so does
    // host 1 + kProcessorAddresses.
    return QStringLiteral("127.0.0.%1").arg(kFirstProcessor + (host - 1) % kProcessorAddresses);
}

// The fake behind a host, or null for a number below 1, a dead processor or a fleet that is not
// started. The number must not exceed the fleet's size: the list holds only as many processors as
// there are hosts, up to kProcessorAddresses, and at() throws beyond its end.
CFakeManagementProcessor* CFakeFleet::processorOf(int host)
{
    if (host < 1 || m_options.deadProcessors.contains(host) || m_processors.empty())
        return nullptr;
    // The same modulo as in processorAddress, which works because startPeers fills the list in
    // address order.
    return m_processors.at(size_t((host - 1) % kProcessorAddresses)).get();
}

// Reads the settings page of the service's own provider, which startPeers fills from the template
// at first. Empty when the host has no processor or the provider is not registered.
QByteArray CFakeFleet::stateDocument(int host)
{
    CFakeManagementProcessor* fake = processorOf(host);
    if (!fake)
        return QByteArray();
    const QString ns = fake->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
    return ns.isEmpty() ? QByteArray() : fake->document(ns + QStringLiteral("/settings"));
}

// Sums the drops over the processors; the optional second result counts those whose log line ends
// with "(before answer)", a subset of the returned total.
int CFakeFleet::droppedRequests(int* beforeAnswer) const
{
    int all = 0;
    int late = 0;
    for (const auto& fake : m_processors) {
        const QStringList dropped = fake->droppedRequests();
        all += dropped.size();
        late += int(std::count_if(dropped.cbegin(), dropped.cend(),
                                  [](const QString& line) { return line.endsWith(QLatin1String("(before answer)")); }));
    }
    if (beforeAnswer)
        *beforeAnswer = late;
    return all;
}

// Silence applies to the processor, so hosts that share it are affected as well, while the list
// records only the hosts named here. Hosts without a processor are skipped and never enter the
// list.
void CFakeFleet::setProcessorsSilent(const QList<int>& hosts, bool silent)
{
    for (int host : hosts) {
        CFakeManagementProcessor* fake = processorOf(host);
        if (!fake)
            continue;
        // The fake stays in place with its documents and token, so it can be switched back on
        // later.
        fake->setDown(silent);
        if (silent && !m_silentHosts.contains(host))
            m_silentHosts.append(host);
        else if (!silent)
            m_silentHosts.removeAll(host);
    }
    std::sort(m_silentHosts.begin(), m_silentHosts.end());
}

QList<int> CFakeFleet::silentHosts() const
{
    return m_silentHosts;
}

// Draws a share of the hosts that have a living processor. An empty among stands for the whole
// fleet, not for no hosts.
QList<int> CFakeFleet::pickHosts(int percent, quint64 seed, const QList<int>& among) const
{
    QList<int> candidates;
    for (int host = 1; host <= m_options.hosts; ++host) {
        if (!m_options.deadProcessors.contains(host) && (among.isEmpty() || among.contains(host)))
            candidates << host;
    }
    if (percent <= 0 || candidates.isEmpty())
        return {};
    // Rounds to the nearest whole host but picks at least one: 25 percent of 10 candidates is (250
    // + 50) / 100 = 3, while 1 percent gives 0 and is raised to 1. Anything over 100 percent
    // counts as 100.
    const int wanted = qBound(1, (candidates.size() * qMin(percent, 100) + 50) / 100, candidates.size());
    // A generator seeded by the caller rather than the system's, so the same seed over the same
    // candidates repeats the choice and a failing test can be run again.
    std::mt19937_64 random(seed);
    std::shuffle(candidates.begin(), candidates.end(), random);
    QList<int> picked = candidates.mid(0, wanted);
    // The shuffle decided who is picked; sorting afterwards gives callers the hosts in ascending
    // order.
    std::sort(picked.begin(), picked.end());
    return picked;
}

QString CFakeFleet::settingsPath() const
{
    return QDir(m_options.workFolder).filePath(QLatin1String(kSettingsFile));
}

// Reads back what writeSettings wrote, without a shell. Lines not of the form NAME='value' are
// passed over, and a missing file gives an empty map.
QMap<QString, QString> CFakeFleet::readSettings(const QString& path)
{
    QMap<QString, QString> values;
    for (const QByteArray& raw : readFile(path).split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const int eq = line.indexOf(QLatin1Char('='));
        // The order of the tests matters: a line that ends in a quote has at least one character
        // after its first equals sign, so at(eq + 1) stays in range.
        if (eq <= 0 || line.startsWith(QLatin1Char('#')) || !line.endsWith(QLatin1Char('\'')) || line.at(eq + 1) != QLatin1Char('\''))
            continue;
        // Drops the name, the equals sign and both quotes. For A='b' the size is 5 and eq is 1, so
        // one character is taken from position 3.
        QString value = line.mid(eq + 2, line.size() - eq - 3);
        value.replace(QStringLiteral("'\\''"), QStringLiteral("'"));
        values.insert(line.left(eq), value);
    }
    return values;
}

// writeEngineScript names this path in the script's log entry, so the fake engine appends where
// the readers below look.
QString CFakeFleet::engineLogPath() const
{
    return QDir(m_options.workFolder).filePath(QStringLiteral("fakeengine.log"));
}

// Gives one word per invocation line, in log order, skipping blank lines and those starting with
// #. engineRunLog relies on this one-to-one match, so a line skipped here has to be skipped there
// too.
QStringList CFakeFleet::wordsOf(const QList<QByteArray>& lines)
{
    static const QStringList kWords = {QStringLiteral("-v"),       QStringLiteral("login"),
                                       QStringLiteral("add"),      QStringLiteral("validate"),
                                       QStringLiteral("delete"),   QStringLiteral("shutdownengine"),
                                       QStringLiteral("generatereports")};
    QStringList runs;
    for (const QByteArray& line : lines) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The first field is the program's path; it is cut off so that it cannot be taken for a
        // command word.
        const QStringList args = QString::fromUtf8(line).split(QLatin1Char('\t')).mid(1);
        QString word = QStringLiteral("unknown");
        for (const QString& arg : args) {
            if (kWords.contains(arg)) {
                word = arg;
                break;
            }
            // Compared as a prefix, so --inputfileenc counts as a deployment too, as it does in
            // the fake engine.
            if (arg.startsWith(QLatin1String("--inputfile"))) {
                word = QStringLiteral("deploy");
                break;
            }
        }
        runs << word;
    }
    return runs;
}

QStringList CFakeFleet::engineRuns() const
{
    return wordsOf(readFile(engineLogPath()).split('\n'));
}

// Joins the start and end lines of the log into runs. A run that was cut off has no #end line and
// keeps its ended flag unset.
QList<CFakeFleet::EngineRun> CFakeFleet::engineRunLog() const
{
    QList<EngineRun> runs;
    const QList<QByteArray> lines = readFile(engineLogPath()).split('\n');
    // Read once, so the words and the lines come from the same reading of the log.
    const QStringList words = wordsOf(lines);
    // Advances only on invocation lines, which keeps it in step with the words: the third such
    // line takes the third word.
    int index = 0;
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        // Must come before the general test for # below, which would otherwise discard the end
        // lines. The fields are the marker, the process id, the word and the exit code.
        if (fields.first() == QLatin1String("#end")) {
            // The last run of that word that has not ended yet: one run at a time per word.
            for (int i = runs.size() - 1; i >= 0; --i) {
                // Searching from the newest run backwards matters after a crash: if one login was
                // killed and a second finished, the end line goes to the second and the first
                // stays open.
                if (runs.at(i).word == fields.value(2) && !runs.at(i).ended) {
                    runs[i].ended = true;
                    runs[i].exitCode = fields.value(3).toInt();
                    runs[i].pid = fields.value(1).toLongLong();
                    break;
                }
            }
            continue;
        }
        if (line.startsWith('#'))
            continue;
        EngineRun run;
        run.word = words.value(index++);
        run.program = fields.first();
        runs << run;
    }
    return runs;
}

// Lists, for each host, the baselines deployed to it in the order of the runs, so a host deployed
// twice has two entries. Empty without a record folder, as the fake engine then writes no
// deployments file.
QMap<QString, QStringList> CFakeFleet::deploymentsByHost() const
{
    QMap<QString, QStringList> byHost;
    if (m_options.engineRecordFolder.isEmpty())
        return byHost;
    for (const QByteArray& line : readFile(m_options.engineRecordFolder + QStringLiteral("/deployments")).split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        if (fields.size() < 2)
            continue;
        // The engine runs in <staging folder>/<baseline ID>: the folder after the staging one.
        const QStringList parts = fields.first().split(QLatin1Char('/'));
        // A working folder ending in stagingdirectory/FLEET-1 gives FLEET-1. Without a staging
        // folder in the path the whole path is kept, so the run is still counted.
        const int staging = parts.indexOf(QStringLiteral("stagingdirectory"));
        const QString baseline = staging >= 0 ? parts.value(staging + 1) : fields.first();
        for (const QString& host : fields.at(1).split(QLatin1Char(','), Qt::SkipEmptyParts))
            byHost[host].append(baseline);
    }
    return byHost;
}

// Collects the passwords, tokens and sessions issued so far, each with a label, so a test can
// search for them in places where they must not appear. Sessions are asked for at call time, so a
// later call can return more.
QList<QPair<QString, QString>> CFakeFleet::secrets() const
{
    QList<QPair<QString, QString>> found{{QStringLiteral("appliance password"), m_appliancePassword},
                                         {QStringLiteral("vCenter password"), m_vcenterPassword}};
    for (const QString& token : m_processorTokens)
        found.append({QStringLiteral("processor token"), token});
    // The fakes do not exist before startPeers has run, so an early call returns only the
    // passwords and tokens.
    if (mp_appliance) {
        for (const QString& session : mp_appliance->issuedSessions())
            found.append({QStringLiteral("appliance session"), session});
    }
    if (mp_vcenter) {
        for (const QString& session : mp_vcenter->issuedSessions())
            found.append({QStringLiteral("vCenter session"), session});
    }
    return found;
}

// One readable line per address. Call it only once the fleet has started, because the baseline
// server is used without a null test.
QStringList CFakeFleet::listeners() const
{
    QStringList lines;
    lines << QStringLiteral("appliance       https://%1:%2").arg(QLatin1String(kApplianceAddress)).arg(m_port);
    lines << QStringLiteral("vcenter         https://%1:%2/sdk").arg(QLatin1String(kVcenterAddress)).arg(m_port);
    for (size_t i = 0; i < m_processors.size(); ++i)
        lines << QStringLiteral("processor %1  %2").arg(i + 1, 2).arg(m_processors.at(i)->baseUrl());
    for (int host : m_options.deadProcessors)
        lines << QStringLiteral("dead processor  https://%1:%2 (host %3)").arg(processorAddress(host)).arg(m_port).arg(host);
    lines << QStringLiteral("baseline        %1").arg(mp_baseline->bundleUrl());
    return lines;
}

// Returns false at the first step that fails, with the reason in why. The options are copied
// first, since the helpers and the later setters work from that copy.
bool CFakeFleet::start(const CFakeFleetOptions& options, QString* why)
{
    m_options = options;
    if (m_options.hosts < 1)
        return fail(why, QStringLiteral("a fleet needs at least one host"));
    if (!QFileInfo(m_options.workFolder).isDir())
        return fail(why, QStringLiteral("the work folder %1 does not exist").arg(m_options.workFolder));
    // Checked before anything is started, so a mistyped host number is reported instead of quietly
    // having no effect.
    for (int host : m_options.deadProcessors + m_options.failingComponents + m_options.silentProcessors) {
        if (host < 1 || host > m_options.hosts)
            return fail(why, QStringLiteral("host %1 is not in the fleet of %2").arg(host).arg(m_options.hosts));
    }
    const CFakeTlsFiles& tls = CFakeTls::files();
    if (!tls.valid)
        return fail(why, QStringLiteral("no test certificate: %1").arg(tls.error));
    // A fleet may take over the passwords and tokens of another one, so that clients set up for
    // the first can also log in to the second. The lender must exist for the whole of this call,
    // as startPeers reads its tokens.
    const CFakeFleet* lender = m_options.secretsFrom;
    m_appliancePassword = lender ? lender->m_appliancePassword : randomSecret();
    m_vcenterPassword = lender ? lender->m_vcenterPassword : randomSecret();
    // The chain stops at the first failure. Publishing comes first because startPeers hands the
    // baseline's URL to the appliance, and the settings come last because they carry the port
    // found by startPeers.
    return publishEngine(why) && startPeers(why) && writeEngineScript(why) && writeSettings(why);
}

// Starts the appliance, the vCenter and the processors on one port, then fills them with matching
// data about the hosts.
bool CFakeFleet::startPeers(QString* why)
{
    const int processors = qMin(m_options.hosts, kProcessorAddresses);
    bool started = false;
    for (int attempt = 0; attempt < kPortAttempts && !started; ++attempt) {
        // Each attempt begins with new fakes, since some of the previous set may already be
        // listening on a port that another could not take.
        m_processors.clear();
        mp_vcenter.reset(new CFakeVcenter());
        mp_appliance.reset(new CFakeAppliance());
        started = mp_appliance->start(QHostAddress(QLatin1String(kApplianceAddress)), m_options.port);
        // The appliance settles the port number and the rest have to get the same one on their own
        // addresses. If one of them cannot, the whole attempt is given up.
        m_port = mp_appliance->port();
        started = started && mp_vcenter->start(QHostAddress(QLatin1String(kVcenterAddress)), m_port);
        for (int i = 0; i < processors && started; ++i) {
            m_processors.emplace_back(new CFakeManagementProcessor());
            started = m_processors.back()->start(QHostAddress(QStringLiteral("127.0.0.%1").arg(kFirstProcessor + i)), m_port);
            // Each processor gets a seed of its own, so they do not all drop the same requests: a
            // seed of 7 becomes 7, 8, 9 and so on. Zero is handed on unchanged.
            const quint64 dropSeed = m_options.processorDropSeed == 0 ? 0 : m_options.processorDropSeed + quint64(i);
            m_processors.back()->setDropShare(m_options.processorDropPercent, m_options.processorDropPoint, dropSeed);
        }
        // A port asked for by number is not searched for.
        if (m_options.port != 0)
            break;
    }
    if (!started)
        return fail(why, QStringLiteral("the fakes could not all listen on one port (%1)").arg(m_port));

    // The processors already carry the service's provider as its registration leaves it (the
    // tool page and its Settings page written from the service's templates), and the
    // appliance's pending order in their settings, with every member the appliance writes: an
    // order without a schedule still carries an empty one.
    const QDir schemas(m_options.schemaFolder);
    const QByteArray description = readFile(schemas.filePath(QStringLiteral("KYTProvider.json")));
    const QByteArray toolPage = compactJson(readFile(schemas.filePath(QStringLiteral("KYT.json"))));
    const QByteArray settingsPage = compactJson(readFile(schemas.filePath(QStringLiteral("KYTSettings.json"))));
    // A page template that is not a JSON object was turned into empty text above, so it stops the
    // start here just as a missing file does.
    if (description.isEmpty() || toolPage.isEmpty() || settingsPage.isEmpty())
        return fail(why, QStringLiteral("no provider description or page templates in %1").arg(m_options.schemaFolder));
    const QJsonObject noSchedule{{QStringLiteral("DateTime"), QString()},
                                 {QStringLiteral("ScheduleType"), QString()},
                                 {QStringLiteral("Recurrence"), 0},
                                 {QStringLiteral("ScheduledDelayedDateTime"), QString()}};
    // The state starts as Pending, which publishedState hides unless the whole state is asked for.
    // The appliance therefore reports nothing until the service writes another state.
    const QByteArray settings =
        QJsonDocument(QJsonObject{{QStringLiteral("ForceInstall"), false},
                                  {QStringLiteral("InstallType"), QStringLiteral("FirmwareAndOSDrivers")},
                                  {QStringLiteral("BaselineUri"),
                                   QStringLiteral("/rest/firmware-drivers/") + QLatin1String(kBaselineId)},
                                  {QStringLiteral("InstallSchedule"), noSchedule},
                                  {QStringLiteral("InstallState"),
                                   QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}})
            .toJson(QJsonDocument::Compact);
    // Each processor has a session token of its own, as real ones do, so a token that turns up
    // where it must not can be told apart from any other text.
    m_processorTokens.clear();
    const CFakeFleet* lender = m_options.secretsFrom;
    for (const auto& fake : m_processors) {
        // The list was just cleared and grows by one per round, so its size is the processor's
        // index. That position is what the host loop below uses to find a token.
        const int index = m_processorTokens.size();
        // Reuses the lender's token at the same position; a lender with fewer tokens leaves the
        // rest to be made new.
        const QString token = lender && index < lender->m_processorTokens.size()
                                  ? lender->m_processorTokens.at(index)
                                  : QStringLiteral("mp-") + randomSecret();
        fake->setSessionToken(token.toLatin1());
        m_processorTokens.append(token);
        // Registered under the same names that publishedState looks up; a change to one without
        // the other would leave the appliance without any state.
        const QString provider = fake->addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        fake->setDocument(provider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings"), settings);
        const QString serviceProvider = fake->addServiceProvider(description);
        if (serviceProvider.isEmpty())
            return fail(why, QStringLiteral("the provider description could not be registered on %1").arg(fake->address()));
        fake->setDocument(serviceProvider + QStringLiteral("/dyvkyt"), toolPage);
        fake->setDocument(serviceProvider + QStringLiteral("/dyvkyt/settings"), settingsPage);
    }

    QList<CFakeApplianceServer> servers;
    QList<CFakeVcenterHost> hosts;
    // Both lists are filled in host order, so host n sits at index n - 1; the grouping by hardware
    // below depends on that.
    for (int host = 1; host <= m_options.hosts; ++host) {
        CFakeApplianceServer server = CFakeApplianceServer::numbered(host);
        server.baselineId = QLatin1String(kBaselineId);
        server.mpAddresses = QStringList{processorAddress(host)};
        // A dead processor's host still gets a token from the appliance: one nobody accepts.
        server.consoleSessionKey = processorOf(host) ? m_processorTokens.at((host - 1) % kProcessorAddresses)
                                   : lender && m_processorTokens.size() < lender->m_processorTokens.size()
                                       ? lender->m_processorTokens.at(m_processorTokens.size())
                                       : QStringLiteral("mp-dead-") + randomSecret();
        // Tokens of dead processors go behind those of the living ones, so the index used for
        // living hosts stays right, and secrets() still includes them.
        if (!processorOf(host))
            m_processorTokens.append(server.consoleSessionKey);
        servers << server;
        CFakeVcenterHost vcenterHost = CFakeVcenterHost::numbered(host);
        vcenterHost.name = hostName(host);
        vcenterHost.ipAddress = hostName(host);
        // The UUID is what links the appliance's server and the vCenter's host as one machine.
        vcenterHost.uuid = server.uuid;
        // A release the service updates (it leaves 6.7 hosts alone).
        vcenterHost.version = QStringLiteral("7.0.3");
        vcenterHost.build = QStringLiteral("21424296");
        vcenterHost.apiVersion = QStringLiteral("7.0.3.0");
        hosts << vcenterHost;
    }
    // The appliance learns how an order goes from the state the service writes back into the
    // server settings on the host's processor: once taken up it is no longer pending, so later
    // polls leave the host alone. Hosts sharing a processor (beyond 252) share what it shows.
    QHash<QString, CFakeManagementProcessor*> processorByUuid;
    // Dead processors are entered as null, for which the state source below returns an empty
    // state.
    for (int host = 1; host <= m_options.hosts; ++host)
        processorByUuid.insert(hostUuid(host), processorOf(host));
    const bool whole = m_options.applianceShowsPageState;
    // The map is captured by value but holds plain pointers, so the processors have to stay alive
    // for as long as the appliance can call this.
    mp_appliance->setInstallStateSource([processorByUuid, whole](const CFakeApplianceServer& server) {
        CFakeManagementProcessor* fake = processorByUuid.value(server.uuid);
        return fake ? publishedState(*fake, whole) : QString();
    });
    mp_appliance->setCredentials(kApplianceUser, m_appliancePassword);
    mp_appliance->setServers(servers);
    if (m_options.rotatingSessionKeys) {
        mp_appliance->setRotatingSessionKeys(true);
        // Grouped by processor because hosts may share one, and a second check set on the same
        // fake could not speak for the first host's keys.
        QHash<CFakeManagementProcessor*, QStringList> hardwareByProcessor;
        for (int host = 1; host <= m_options.hosts; ++host) {
            if (processorOf(host))
                hardwareByProcessor[processorOf(host)].append(servers.at(host - 1).hardwareId);
        }
        CFakeAppliance* appliance = mp_appliance.get();
        for (auto it = hardwareByProcessor.constBegin(); it != hardwareByProcessor.constEnd(); ++it) {
            const QStringList hardware = it.value();
            // With rotating keys the fixed token no longer decides: the appliance is asked whether
            // the token belongs to one of the servers behind this processor, and a single match is
            // enough.
            it.key()->setSessionCheck([appliance, hardware](const QByteArray& token) {
                for (const QString& id : hardware) {
                    if (appliance->isSessionKeyOf(id, token))
                        return true;
                }
                return false;
            });
        }
    }
    // Uses the server made by publishEngine, which therefore has to have run before.
    mp_appliance->setFirmwareBundle(QLatin1String(kBaselineId), mp_baseline->bundleUrl());
    if (m_options.applianceDelayMs > 0) {
        // The login stays quick: a slow appliance answers its reads slowly.
        mp_appliance->delayAnswers("GET", QStringLiteral("/rest/server-*"), m_options.applianceDelayMs);
        mp_appliance->delayAnswers("GET", QStringLiteral("/rest/appliance/*"), m_options.applianceDelayMs);
    }
    mp_vcenter->setCredentials(kVcenterUser, m_vcenterPassword);
    mp_vcenter->setHosts(hosts);
    mp_vcenter->setRebootsRestartHosts(true);
    // Zero leaves the vCenter's own session numbering alone.
    if (m_options.sessionSeed != 0)
        mp_vcenter->setSessionSeed(m_options.sessionSeed);
    if (m_options.vcenterLoginDelayMs > 0)
        mp_vcenter->setAnswerDelay(QStringLiteral("Login"), m_options.vcenterLoginDelayMs);
    // Done last, after the processors exist and have been given their tokens and pages.
    setProcessorsSilent(m_options.silentProcessors, true);
    return true;
}

// Makes the engine download: files, fake binary and signed hash list are prepared in a folder and
// then served by the baseline server.
bool CFakeFleet::publishEngine(QString* why)
{
    mp_key.reset(new CTestSigningKey());
    // An empty path asks for a new key; otherwise the key is loaded from the file, so several
    // fleets can sign with the same one.
    const bool keyed = m_options.signingKey.isEmpty() ? mp_key->create() : mp_key->load(m_options.signingKey);
    if (!keyed)
        return fail(why, QStringLiteral("the engine signing key could not be %1")
                             .arg(m_options.signingKey.isEmpty() ? QStringLiteral("made") : QStringLiteral("read from ") + m_options.signingKey));
    if (!QFileInfo(m_options.engineProgram).isExecutable())
        return fail(why, QStringLiteral("no fake engine program at %1").arg(m_options.engineProgram));

    // The publisher's side: the engine's files with the fake engine as its binary and the hash
    // list over them signed with the key, served under their download paths.
    const QString folder = QDir(m_options.workFolder).filePath(QStringLiteral("publisher"));
    // Clears what an earlier run left, so the folder holds only files of this publication.
    QDir(folder).removeRecursively();
    const QString binary = folder + QStringLiteral("/x64/jyr_bin_x64");
    QString failure;
    // The order is essential. The engine files come first, their binary is removed because
    // QFile::copy does not overwrite, and the list is signed last so that its hashes cover the
    // fake engine's bytes.
    if (!writeEngineFiles(folder) || !QFile::remove(binary) || !QFile::copy(m_options.engineProgram, binary)
        || !writeSignedHashList(folder, *mp_key, &failure))
        return fail(why, QStringLiteral("the engine could not be published in %1 %2").arg(folder, failure));

    mp_baseline.reset(new CFakeBaselineServer(QStringLiteral("/baselines/") + QLatin1String(kBaselineId)));
    mp_baseline->addEngineFiles();
    // The bytes are read back from the folder that was hashed, so what is served matches the
    // signed list.
    for (const QString& name : CSecurityUtilityLinux::engineHashedFiles())
        mp_baseline->addFile(name, readFile(folder + QLatin1Char('/') + name));
    // Both files lie at the top of the publisher folder but are served under assets/signature/.
    for (const char* signature : {CSecurityUtilityLinux::ENGINE_HASH_LIST, CSecurityUtilityLinux::ENGINE_HASH_SIGNATURE})
        mp_baseline->addFile(QStringLiteral("assets/signature/") + QLatin1String(signature),
                             readFile(folder + QLatin1Char('/') + QLatin1String(signature)));
    if (m_options.endlessEngine)
        mp_baseline->setFault(QStringLiteral("x64/jyr_bin_x64"), CFakeBaselineServer::Endless);
    if (!mp_baseline->start())
        return fail(why, QStringLiteral("the baseline server did not start"));
    return true;
}

// Takes effect from the next engine run, because the fake engine reads its script anew at each
// start. Zero removes the entry, and validation then exits with 0 again.
bool CFakeFleet::setEngineValidateFailure(int exitCode)
{
    m_options.engineValidateFailure = exitCode;
    return writeEngineScript(nullptr, true);
}

// As for validation, the next deployment sees the change. With a code other than 0, 1 and 3 the
// hosts listed with a success code report that failure as well, while those scripted with 253 keep
// it.
bool CFakeFleet::setEngineDeployFailure(int exitCode)
{
    m_options.engineFailure = exitCode;
    return writeEngineScript(nullptr, true);
}

// Writes the whole script from the current options, so the setters need only change an option and
// call this again with keepLog set.
bool CFakeFleet::writeEngineScript(QString* why, bool keepLog)
{
    // A host's return code as the engine reports it: an update that needs a reboot to take
    // effect (1), as a firmware update does, or a component that failed to deploy (253).
    QStringList reports;
    for (int host = 1; host <= m_options.hosts; ++host)
        reports << QStringLiteral("%1:%2").arg(hostName(host)).arg(m_options.failingComponents.contains(host) ? 253 : 1);
    // Each host gets the baseline's one firmware component: an update needing a reboot has
    // something to activate.
    QStringList lines{QStringLiteral("log=") + engineLogPath(), QStringLiteral("version=Jyrline 8.10.0"),
                      QStringLiteral("bundleversion=2026.12.0"), QStringLiteral("bundlerevision=1"),
                      QStringLiteral("reports=") + reports.join(QLatin1Char(',')),
                      QStringLiteral("reportcomponent=fleet-fw-%n.zip|System ROM|2.0|1.0"),
                      // A run reports on the hosts of its batch, as the engine reports on its
                      // targets: a report of the whole fleet at every batch would make the
                      // service read and log every host again per batch.
                      QStringLiteral("reportinputhosts=1")};
    // Zero writes no entry at all, which the fake engine answers with exit code 0.
    if (m_options.engineFailure != 0)
        lines << QStringLiteral("exit.deploy=%1").arg(m_options.engineFailure);
    if (m_options.engineValidateFailure != 0)
        lines << QStringLiteral("exit.validate=%1").arg(m_options.engineValidateFailure);
    if (m_options.engineDeployMs > 0)
        lines << QStringLiteral("hang.deploy=%1").arg(m_options.engineDeployMs);
    if (!m_options.engineRecordFolder.isEmpty())
        lines << QStringLiteral("record=") + m_options.engineRecordFolder;
    // Needs both the word and the file. When the held word is deploy and a deploy time is set too,
    // that time becomes the longest wait for the file.
    if (!m_options.engineHoldWord.isEmpty() && !m_options.engineHoldRelease.isEmpty())
        lines << QStringLiteral("release.%1=%2").arg(m_options.engineHoldWord, m_options.engineHoldRelease);
    // A deployment shows in the process list under the name of the engine's service process.
    lines << QStringLiteral("processname=dyvjyr_service_x64");
    // Each run's end is logged too: a run cut off shows as one that never ended.
    lines << QStringLiteral("logends=1");
    // The fake engine counts earlier runs from this log, so a start begins with none. A rewrite
    // during the run keeps the log, or the runs recorded so far would be lost to the readers.
    if (!keepLog)
        QFile::remove(engineLogPath());
    // writeSettings passes this same path on as KYTESXI_FAKEENGINE_CONFIG, which is how the engine
    // finds its script.
    const QString path = QDir(m_options.workFolder).filePath(QStringLiteral("fakeengine.conf"));
    if (!writePrivateFile(path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()))
        return fail(why, QStringLiteral("the engine's script %1 could not be written").arg(path));
    return true;
}

// Leaves behind what a shell or readSettings needs to reach the fleet. The settings name the
// password files but do not contain the passwords.
bool CFakeFleet::writeSettings(QString* why)
{
    const QDir work(m_options.workFolder);
    const QString appliancePassword = work.filePath(QStringLiteral("appliance-password"));
    const QString vcenterPassword = work.filePath(QStringLiteral("vcenter-password"));
    if (!writePrivateFile(appliancePassword, m_appliancePassword.toUtf8() + '\n')
        || !writePrivateFile(vcenterPassword, m_vcenterPassword.toUtf8() + '\n'))
        return fail(why, QStringLiteral("the password files could not be written in %1").arg(work.path()));

    // Environment first (what the service and its front end read), then the values for the set
    // command. The passwords stay in their own files.
    const QList<QPair<QString, QString>> values = {
        {QStringLiteral("KYTESXI_PEER_PORT"), QString::number(m_port)},
        {QStringLiteral("KYTESXI_CA_FILE"), CFakeTls::files().caCertificate},
        {QStringLiteral("KYTESXI_FAKEENGINE_CONFIG"), work.filePath(QStringLiteral("fakeengine.conf"))},
        {QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(qMax(1, m_options.timeScale))},
        {QStringLiteral("FLEET_HOSTS"), QString::number(m_options.hosts)},
        {QStringLiteral("FLEET_BASELINE"), QLatin1String(kBaselineId)},
        {QStringLiteral("FLEET_APPLIANCE_IP"), QLatin1String(kApplianceAddress)},
        {QStringLiteral("FLEET_APPLIANCE_USER"), kApplianceUser},
        {QStringLiteral("FLEET_APPLIANCE_PASSWORD_FILE"), appliancePassword},
        {QStringLiteral("FLEET_VCENTER_IP"), QLatin1String(kVcenterAddress)},
        {QStringLiteral("FLEET_VCENTER_USER"), kVcenterUser},
        {QStringLiteral("FLEET_VCENTER_PASSWORD_FILE"), vcenterPassword},
        {QStringLiteral("FLEET_ENGINE_LOG"), engineLogPath()},
    };
    QString text = QStringLiteral("# Written by fakefleet: source it before starting the service and its front end.\n");
    // One NAME='value' per line, the only form that readSettings accepts.
    for (const auto& value : values)
        text += value.first + QLatin1Char('=') + shellQuoted(value.second) + QLatin1Char('\n');
    // Written whole under another name, then renamed: a reader never sees half a file.
    const QString partial = settingsPath() + QStringLiteral(".part");
    // QFile::rename does not replace an existing file, so the old settings are removed first.
    // Until the rename a reader finds no file, which also keeps it from using an earlier run's
    // port.
    QFile::remove(settingsPath());
    if (!writePrivateFile(partial, text.toUtf8()) || !QFile::rename(partial, settingsPath()))
        return fail(why, QStringLiteral("the settings file %1 could not be written").arg(settingsPath()));
    return true;
}
