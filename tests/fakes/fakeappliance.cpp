/*
 * Plays a management appliance's REST interface over CFakeHttpServer: sessions, paged profile and
 * hardware collections, console addresses with session keys, and firmware bundle paths. Every
 * request goes to CFakeApplianceState::handle, which tries the injected faults, then lets answer()
 * choose the reply, and last adds delays or a hold. The setters change that same state under its
 * mutex, so a test can alter the appliance between two requests. Session keys have a second lock,
 * which is taken inside the first and not the other way round. Callbacks run with the first lock
 * held and must not call methods that take it.
 */
#include "fakeappliance.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QUrlQuery>

#include "faketls.h"

// Request paths are compared with these, and the entries' own URIs are built on them, so a client
// that follows a URI arrives at the same names.
const QString CFakeAppliance::kVersionPath = QStringLiteral("/rest/version");
const QString CFakeAppliance::kLoginPath = QStringLiteral("/rest/login-sessions");
const QString CFakeAppliance::kTimeLocalePath = QStringLiteral("/rest/appliance/configuration/time-locale");
const QString CFakeAppliance::kProfilesPath = QStringLiteral("/rest/server-profiles");
const QString CFakeAppliance::kHardwarePath = QStringLiteral("/rest/server-hardware");
const QString CFakeAppliance::kFirmwareDriversPath = QStringLiteral("/rest/firmware-drivers");

namespace {

// These follow an entry's id; segmentBetween cuts the id out.
const QString kConsoleUrlSuffix = QStringLiteral("/remoteConsoleUrl");
const QString kBundlePathSuffix = QStringLiteral("/bpMetaFilePath");

CFakeHttpResponse jsonAnswer(int status, const QJsonObject& object)
{
    return CFakeHttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A star counts as a wildcard only at the end: "/rest/server-hardware*" covers the collection and
// everything below it, and "*" covers all paths. The query is not part of the path, so one pattern
// covers all pages of a collection.
bool pathMatches(const QString& pattern, const QString& path)
{
    if (pattern.endsWith(QLatin1Char('*')))
        return path.startsWith(pattern.left(pattern.size() - 1));
    return pattern == path;
}

// The one segment between a collection's path and a suffix ("/rest/server-hardware/<id>/x");
// empty when the path is not of that shape.
QString segmentBetween(const QString& path, const QString& collection, const QString& suffix)
{
    const QString prefix = collection + QLatin1Char('/');
    if (!path.startsWith(prefix) || !path.endsWith(suffix))
        return QString();
    // For "/rest/server-hardware/hw-1/remoteConsoleUrl" the length is 43 - 22 - 17 = 4, which
    // gives "hw-1". A slash inside the segment means a deeper path and is refused.
    const QString segment = path.mid(prefix.size(), path.size() - prefix.size() - suffix.size());
    return segment.contains(QLatin1Char('/')) ? QString() : segment;
}

// A null value takes the member away, so a test can leave out what every entry otherwise has.
void merge(QJsonObject& target, const QJsonObject& extra)
{
    // Works on the top level only: an object in extra replaces the whole object of that name, and
    // nulls nested inside it are sent as nulls.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        if (it.value().isNull())
            target.remove(it.key());
        else
            target.insert(it.key(), it.value());
    }
}

// Used both as the hardware entry's uri and as the profile's serverHardwareUri; a client joins the
// two collections on this text, so they must stay equal.
QString hardwareUri(const CFakeApplianceServer& server)
{
    return CFakeAppliance::kHardwarePath + QLatin1Char('/') + server.hardwareId;
}

QJsonObject profileOf(const CFakeApplianceServer& server)
{
    QJsonObject firmware{{QStringLiteral("manageFirmware"), server.manageFirmware},
                         {QStringLiteral("firmwareInstallType"), server.installType},
                         {QStringLiteral("forceInstallFirmware"), server.forceInstall}};
    // Without a baseline the member is left out rather than sent empty; the schedule below is
    // treated the same way.
    if (!server.baselineId.isEmpty())
        firmware.insert(QStringLiteral("firmwareBaselineUri"),
                        CFakeAppliance::kFirmwareDriversPath + QLatin1Char('/') + server.baselineId);
    if (!server.scheduleDateTime.isEmpty())
        firmware.insert(QStringLiteral("firmwareScheduleDateTime"), server.scheduleDateTime);
    QJsonObject profile{
        {QStringLiteral("type"), QStringLiteral("ServerProfileV12")},
        {QStringLiteral("uri"), CFakeAppliance::kProfilesPath + QLatin1Char('/') + server.uuid},
        {QStringLiteral("name"),
         server.profileName.isEmpty() ? QStringLiteral("profile-%1").arg(server.hardwareId) : server.profileName},
        {QStringLiteral("uuid"), server.uuid},
        {QStringLiteral("serverHardwareUri"), hardwareUri(server)},
        {QStringLiteral("firmware"), firmware}};
    // Merged last, so a test's extra members win over those set above.
    merge(profile, server.profileExtra);
    return profile;
}

QJsonObject hardwareOf(const CFakeApplianceServer& server)
{
    // The order is kept, and it matters: the console address handed out by answer() uses the first
    // one.
    QJsonArray addresses;
    for (const QString& address : server.mpAddresses)
        addresses.append(QJsonObject{{QStringLiteral("address"), address}, {QStringLiteral("type"), QStringLiteral("DHCP")}});
    QJsonObject hardware{
        {QStringLiteral("type"), QStringLiteral("server-hardware-12")},
        {QStringLiteral("uri"), hardwareUri(server)},
        {QStringLiteral("name"), QStringLiteral("server-%1").arg(server.hardwareId)},
        {QStringLiteral("uuid"), server.uuid},
        {QStringLiteral("mpModel"), server.mpModel},
        {QStringLiteral("powerState"), server.powerState},
        {QStringLiteral("mpHostInfo"),
         QJsonObject{{QStringLiteral("mpHostName"), QStringLiteral("vyk-%1").arg(server.hardwareId)},
                     {QStringLiteral("mpIpAddresses"), addresses}}},
        {QStringLiteral("serverSettings"),
         QJsonObject{{QStringLiteral("firmwareAndDriversInstallState"),
                      QJsonObject{{QStringLiteral("installState"), server.installState}}}}}};
    // Merged last, as in a profile. An extra "serverSettings" therefore replaces the install
    // state, including one that page() put in.
    merge(hardware, server.hardwareExtra);
    return hardware;
}

// The key a server accepts without rotation: its own when set, else one made from the hardware id,
// such as "token-hw-1".
QString consoleKeyOf(const CFakeApplianceServer& server)
{
    return server.consoleSessionKey.isEmpty() ? QStringLiteral("token-%1").arg(server.hardwareId)
                                              : server.consoleSessionKey;
}

} // namespace

// One rule for matching requests. It serves both as a fault, where the whole response is sent, and
// as a delay, where just response.delayMs is used.
struct CFakeApplianceFault {
    QByteArray method;
    QString path;
    CFakeHttpResponse response;
    // Answers left to give: negative has no end, zero is used up.
    int times = -1;
    int afterCalls = 0;
    // Matching requests that reached this fault so far, compared with afterCalls.
    int seen = 0;
};

// Everything the fake remembers, shared by the public methods and the server's route. All of it is
// guarded by mutex except the two key tables, which belong to keysMutex. handle() takes the lock;
// answer(), login() and page() count on it being held.
struct CFakeApplianceState {
    mutable QMutex mutex;
    QString user = QStringLiteral("Administrator");
    QString password = QStringLiteral("appliance-password");
    QString domain;
    bool directoryFailure = false;
    // Null means no id was set; an empty but non-null text is handed out as an id.
    QString nextSessionId;
    QSet<QString> sessions;
    // Every id handed out, in order; expiring a session does not shorten it.
    QStringList sessionOrder;
    int nextSession = 1;
    int logins = 0;
    int currentVersion = 800;
    int minimumVersion = 120;
    // While invalid, the current time is reported instead.
    QDateTime dateTime;
    QList<CFakeApplianceServer> servers;
    // Most entries in one page; 0 sets no limit.
    int pageLimit = 0;
    QHash<QString, QString> bundles;
    CFakeAppliance::InstallStateSource installStateSource;
    QHash<QString, QString> installStateOverrides; // profile uuid -> install state shown
    QString lagUntilState;
    int lagCollections = 0;
    QHash<QString, int> lagSeen; // server UUID -> collections that learnt lagUntilState
    QStringList shortfallUuids;  // servers the hardware collection leaves out while its total counts them
    int shortfallCollections = 0; // hardware collections still to come short
    bool shortfallActive = false; // the collection being served comes short
    QList<CFakeApplianceFault> faults;
    QList<CFakeApplianceFault> delays; // response.delayMs is the delay
    bool rotatingKeys = false;
    // The session keys, under a lock of their own that nothing holds while calling out: a
    // processor checks a key while holding its own lock, and the hardware page asks the processors
    // what they show while holding `mutex`.
    mutable QMutex keysMutex;
    // Grows with each console address handed out, and its length numbers the rotating keys.
    QHash<QString, QStringList> issuedKeys; // hardware id -> keys handed out, in order
    // A multi hash, because two listed servers may carry the same hardware id and the keys of both
    // must count.
    QMultiHash<QString, QString> consoleKeys; // hardware id -> the listed servers' own keys

    // Called with `mutex` held, after `servers` changed.
    void noteConsoleKeys();
    // Set for one answer: the first request that matches takes the hold, and handle() then clears
    // it.
    std::function<bool(const CFakeHttpRequest&)> holdMatches;
    std::function<bool()> holdUntil;
    int holdBoundMs = 0;
    int held = 0;

    // The one entry point that takes the lock itself.
    CFakeHttpResponse handle(const CFakeHttpRequest& request);
    CFakeHttpResponse answer(const CFakeHttpRequest& request);
    CFakeHttpResponse login(const CFakeHttpRequest& request);
    CFakeHttpResponse page(const CFakeHttpRequest& request, const QString& collection);
};

// Runs wholly under the lock, so requests are answered one after another against a state no setter
// can change midway. A fault that fires replaces the answer altogether: a faulted login opens no
// session and is not counted, and neither delays nor a hold apply to it.
CFakeHttpResponse CFakeApplianceState::handle(const CFakeHttpRequest& request)
{
    QMutexLocker locker(&mutex);
    // Newest first, so a fault added later overrides an older one for the same path. Once one
    // fires, older faults do not see the request and their counts stay put.
    for (int i = faults.size() - 1; i >= 0; --i) {
        CFakeApplianceFault& fault = faults[i];
        if ((fault.method != "*" && fault.method != request.method) || !pathMatches(fault.path, request.path))
            continue;
        // The request is counted even when the fault stays quiet. With afterCalls 2, the first two
        // matches see 0 and 1 and pass; the third sees 2 and gets the fault.
        if (fault.seen++ < fault.afterCalls || fault.times == 0)
            continue;
        // Only a positive count runs down, so a negative one never reaches zero and the fault
        // stays until it is cleared.
        if (fault.times > 0)
            --fault.times;
        return fault.response;
    }
    CFakeHttpResponse response = answer(request);
    // The loop does not stop at a match, so the latest matching delay wins: 100 ms and then 300 ms
    // gives 300, not 400.
    for (const CFakeApplianceFault& delay : qAsConst(delays)) {
        if ((delay.method == "*" || delay.method == request.method) && pathMatches(delay.path, request.path))
            response.delayMs = delay.response.delayMs;
    }
    if (holdMatches && holdMatches(request)) {
        // No waiting happens here, where the lock is held and would block every other request; the
        // response carries the condition and its bound along.
        response.holdUntil = holdUntil;
        response.holdBoundMs = holdBoundMs;
        // Cleared at once, so the next matching request is answered normally until holdAnswer is
        // called again.
        holdMatches = nullptr;
        holdUntil = nullptr;
        ++held;
    }
    return response;
}

// Chooses the reply from path and method. The order matters: version and login come before the
// session check because a client needs both before it has a session, and the session comes before
// the method, so a POST without one gets 401 and not 405.
CFakeHttpResponse CFakeApplianceState::answer(const CFakeHttpRequest& request)
{
    const QString& path = request.path;
    if (path == CFakeAppliance::kVersionPath && request.method == "GET")
        return jsonAnswer(200, QJsonObject{{QStringLiteral("currentVersion"), currentVersion},
                                           {QStringLiteral("minimumVersion"), minimumVersion}});
    if (path == CFakeAppliance::kLoginPath && request.method == "POST")
        return login(request);
    if (!sessions.contains(QString::fromLatin1(request.header("Auth"))))
        return CFakeAppliance::errorResponse(401, "AUTHORIZATION");
    if (request.method != "GET")
        return CFakeAppliance::errorResponse(405, "METHOD_NOT_ALLOWED");

    if (path == CFakeAppliance::kTimeLocalePath) {
        // A time set by a test stands still; it does not run on between requests.
        const QDateTime now = dateTime.isValid() ? dateTime : QDateTime::currentDateTimeUtc();
        return jsonAnswer(200, QJsonObject{{QStringLiteral("type"), QStringLiteral("TimeAndLocale")},
                                           {QStringLiteral("locale"), QStringLiteral("en_US.UTF-8")},
                                           {QStringLiteral("timezone"), QStringLiteral("UTC")},
                                           {QStringLiteral("dateTime"), CFakeAppliance::dateTimeText(now)}});
    }
    if (path == CFakeAppliance::kProfilesPath || path == CFakeAppliance::kHardwarePath)
        return page(request, path);
    const QString consoleOf = segmentBetween(path, CFakeAppliance::kHardwarePath, kConsoleUrlSuffix);
    if (!consoleOf.isEmpty()) {
        // The first listed server with hardware and this id answers; an id without one gets 404.
        for (const CFakeApplianceServer& server : qAsConst(servers)) {
            if (!server.hasHardware || server.hardwareId != consoleOf)
                continue;
            // A server without addresses still gets a console address, with nothing after "addr=".
            const QString address = server.mpAddresses.isEmpty() ? QString() : server.mpAddresses.first();
            // Taken while mutex is held. Code that holds keysMutex must not ask for mutex, or the
            // two orders could lock each other out.
            QMutexLocker keys(&keysMutex);
            QStringList& issued = issuedKeys[server.hardwareId];
            // Rotating keys are numbered from what was issued before: "token-hw-1-1", then
            // "token-hw-1-2". Keys handed out before rotation was turned on count too.
            const QString key = rotatingKeys ? QStringLiteral("%1-%2").arg(consoleKeyOf(server)).arg(issued.size() + 1)
                                             : consoleKeyOf(server);
            issued.append(key);
            return jsonAnswer(200, QJsonObject{{QStringLiteral("remoteConsoleUrl"),
                                                QStringLiteral("hplocons://addr=%1&sessionkey=%2").arg(address, key)}});
        }
        return CFakeAppliance::errorResponse(404, "RESOURCE_NOT_FOUND");
    }
    const QString bundleOf = segmentBetween(path, CFakeAppliance::kFirmwareDriversPath, kBundlePathSuffix);
    // An unknown bundle id falls through to the 404 below.
    if (!bundleOf.isEmpty() && bundles.contains(bundleOf))
        return CFakeHttpResponse::text(200, bundles.value(bundleOf).toUtf8());
    return CFakeAppliance::errorResponse(404, "RESOURCE_NOT_FOUND");
}

// Checks the body's form, then the directory, then the credentials, so a test can tell the three
// refusals apart by their error code.
CFakeHttpResponse CFakeApplianceState::login(const CFakeHttpRequest& request)
{
    const QJsonDocument body = QJsonDocument::fromJson(request.body);
    if (!body.isObject())
        return CFakeAppliance::errorResponse(400, "INVALID_JSON");
    const QJsonObject fields = body.object();
    const QString loginDomain = fields.value(QStringLiteral("authLoginDomain")).toString();
    // Applies to logins that name a domain; a local login still works while the directory fails.
    // It comes before the credentials, so a wrong password gets this answer as well.
    if (!loginDomain.isEmpty() && directoryFailure)
        return CFakeAppliance::errorResponse(400, "AUTHN_AUTH_DIR_FAIL");
    // Absent fields read as empty text. The domain must match exactly, so a login without one is
    // refused once a domain is configured.
    if (fields.value(QStringLiteral("userName")).toString() != user
        || fields.value(QStringLiteral("password")).toString() != password || loginDomain != domain)
        return CFakeAppliance::errorResponse(401, "AUTHN_AUTH_FAIL");
    ++logins;
    QString session = nextSessionId;
    nextSessionId.clear();
    // Tests for null and not for empty, so that a test can have an empty id handed out. Generated
    // ids are numbered on their own and a preset id uses up no number.
    if (session.isNull())
        session = QStringLiteral("fake-appliance-session-%1").arg(nextSession++);
    sessions.insert(session);
    sessionOrder.append(session);
    return jsonAnswer(200, QJsonObject{{QStringLiteral("sessionID"), session},
                                       {QStringLiteral("partnerData"), QJsonObject()}});
}

// Serves one page of a collection. Install states are settled in three steps, each overriding the
// one before: the server's own, the one learnt from the source unless the lag hides it, and the
// override. After that the page is cut, with servers missing if a shortfall is under way.
CFakeHttpResponse CFakeApplianceState::page(const CFakeHttpRequest& request, const QString& collection)
{
    const QUrlQuery query(QString::fromLatin1(request.query));
    bool ok = false;
    int start = query.queryItemValue(QStringLiteral("start")).toInt(&ok);
    // A missing, unreadable or negative start means the first page.
    if (!ok || start < 0)
        start = 0;
    // A copy: the states filled in below last for this page and do not reach the stored servers.
    QList<CFakeApplianceServer> shown = servers;
    if (installStateSource && collection == CFakeAppliance::kHardwarePath) {
        for (CFakeApplianceServer& server : shown) {
            QString learnt = installStateSource(server);
            // With a lag, learnt states stay hidden until lagUntilState has been seen in more than
            // lagCollections collections. With 2, the first and second collection showing it count
            // 1 and 2 and hide it; the third counts 3 and shows it. Earlier states stay hidden as
            // well, since their count is 0.
            if (!lagUntilState.isEmpty()) {
                // Counted on the first page alone, so a collection read in several pages counts
                // once.
                if (start == 0 && learnt == lagUntilState)
                    ++lagSeen[server.uuid];
                if (lagSeen.value(server.uuid) <= lagCollections)
                    learnt.clear();
            }
            // An empty state leaves the server's own in place.
            if (!learnt.isEmpty())
                server.installState = learnt;
        }
    }
    // Last of the three steps and independent of the source, so an override shows even while the
    // lag hides the learnt state.
    if (collection == CFakeAppliance::kHardwarePath) {
        for (CFakeApplianceServer& server : shown) {
            if (installStateOverrides.contains(server.uuid))
                server.installState = installStateOverrides.value(server.uuid);
        }
    }
    int count = query.queryItemValue(QStringLiteral("count")).toInt(&ok);
    // -1 asks collectionPage for all entries.
    if (!ok || count < 0)
        count = -1;
    // Decided on a collection's first page and kept for its later ones, so a collection is short
    // throughout or not at all. With one shortfall to come, the next request for start 0 uses it
    // up and the one after that is complete.
    if (collection == CFakeAppliance::kHardwarePath && start == 0) {
        shortfallActive = shortfallCollections > 0;
        if (shortfallActive)
            --shortfallCollections;
    }
    // Profiles always come complete, even during a shortfall.
    if (collection != CFakeAppliance::kHardwarePath || !shortfallActive)
        return CFakeHttpResponse::json(200, CFakeAppliance::collectionPage(shown, collection, start, count, pageLimit));
    // The servers left out are still counted in "total", as an appliance does whose listing
    // lost members on the way; no further page is offered for them.
    int listed = 0;
    // Counted before the servers are taken out, since this number becomes the total.
    for (const CFakeApplianceServer& server : qAsConst(shown))
        listed += server.hasHardware ? 1 : 0;
    shown.erase(std::remove_if(shown.begin(), shown.end(),
                               [this](const CFakeApplianceServer& server) {
                                   return shortfallUuids.contains(server.uuid);
                               }),
                shown.end());
    QJsonObject answer =
        QJsonDocument::fromJson(CFakeAppliance::collectionPage(shown, collection, start, count, pageLimit)).object();
    // With three servers and one left out, the page lists two and says three. Its next page was
    // worked out from two, so it leads nowhere further.
    answer.insert(QStringLiteral("total"), listed);
    return jsonAnswer(200, answer);
}

// ---- servers ----

CFakeApplianceServer CFakeApplianceServer::numbered(int index)
{
    CFakeApplianceServer server;
    // The index is padded to twelve decimal digits: 7 gives a UUID ending in "000000000007" and
    // the hardware id "hw-7". Equal indexes give equal servers.
    server.uuid = QStringLiteral("30373237-3132-4d32-3232-%1").arg(index, 12, 10, QLatin1Char('0'));
    server.hardwareId = QStringLiteral("hw-%1").arg(index);
    server.baselineId = QStringLiteral("SPP-1");
    server.mpAddresses = QStringList{QStringLiteral("127.0.1.%1").arg(index % 250 + 1)};
    return server;
}

namespace {

// Uses the low 16 bits of the server and the low 8 of the port: server 258 and port 11 give
// "F4:03:43:01:02:0B". Ports 256 apart get the same address.
QString macOf(int server, int port)
{
    return QStringLiteral("F4:03:43:%1:%2:%3")
        .arg((server >> 8) & 0xff, 2, 16, QLatin1Char('0'))
        .arg(server & 0xff, 2, 16, QLatin1Char('0'))
        .arg(port & 0xff, 2, 16, QLatin1Char('0'))
        .toUpper();
}

QString wwnOf(int server, int port)
{
    // Drops the first pair of the MAC and wraps the other five, which makes eight pairs:
    // "10:00:03:43:01:02:0B:01" for server 258 and port 11.
    return QStringLiteral("10:00:") + macOf(server, port).mid(3) + QStringLiteral(":01");
}

// Members that bring a profile to a lifelike size and nesting. The index goes into the addresses,
// serial number and similar, so entries differ while equal indexes give equal text.
QJsonObject realisticProfileBulk(int index)
{
    QJsonArray connections;
    // Connections 1 and 2 are Ethernet with null WWNs, 3 and 4 Fibre Channel. The port name uses c
    // + 8, so connection 3 has 3 for its node and 11 for its port and the two stay distinct.
    for (int c = 1; c <= 4; ++c) {
        connections.append(QJsonObject{
            {QStringLiteral("id"), c},
            {QStringLiteral("name"), QStringLiteral("connection-%1").arg(c)},
            {QStringLiteral("functionType"), c <= 2 ? QStringLiteral("Ethernet") : QStringLiteral("FibreChannel")},
            {QStringLiteral("networkUri"), QStringLiteral("/rest/ethernet-networks/7f5e%1-2b1c-4d3e-9a10-0000000000%2")
                                               .arg(c, 4, 10, QLatin1Char('0'))
                                               .arg(c, 2, 10, QLatin1Char('0'))},
            {QStringLiteral("portId"), QStringLiteral("Mezz 3:%1-a").arg(c)},
            {QStringLiteral("requestedMbps"), QStringLiteral("2500")},
            {QStringLiteral("allocatedMbps"), 2500},
            {QStringLiteral("maximumMbps"), 20000},
            {QStringLiteral("mac"), macOf(index, c)},
            {QStringLiteral("wwnn"), c <= 2 ? QJsonValue() : QJsonValue(wwnOf(index, c))},
            {QStringLiteral("wwpn"), c <= 2 ? QJsonValue() : QJsonValue(wwnOf(index, c + 8))},
            {QStringLiteral("boot"), QJsonObject{{QStringLiteral("priority"), c == 1 ? QStringLiteral("Primary")
                                                                                    : QStringLiteral("NotBootable")}}},
            {QStringLiteral("state"), QStringLiteral("Deployed")},
            {QStringLiteral("status"), QStringLiteral("OK")}});
    }
    QJsonArray biosSettings;
    const char* const settingIds[] = {"WorkloadProfile", "PowerRegulator", "MinProcIdlePower", "IntelTurboBoost",
                                      "ProcHyperthreading", "Sriov", "BootMode", "EmbeddedSata",
                                      "ThermalConfig", "AsrStatus"};
    for (const char* id : settingIds) {
        biosSettings.append(QJsonObject{{QStringLiteral("id"), QLatin1String(id)},
                                        {QStringLiteral("value"), QStringLiteral("Enabled")}});
    }
    QJsonArray drives;
    // The first of the two drives is the bootable one.
    for (int d = 1; d <= 2; ++d) {
        drives.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("logical-%1").arg(d)},
                                  {QStringLiteral("raidLevel"), QStringLiteral("RAID1")},
                                  {QStringLiteral("bootable"), d == 1},
                                  {QStringLiteral("numPhysicalDrives"), 2},
                                  {QStringLiteral("driveTechnology"), QStringLiteral("SasSsd")},
                                  {QStringLiteral("sasLogicalJBODId"), QJsonValue()}});
    }
    // None of these names is one profileOf sets itself, so merging adds and does not replace. The
    // null at the end follows merge's rule: the member is absent from the profile sent.
    return QJsonObject{
        {QStringLiteral("description"), QStringLiteral("ESXi host %1 of the production cluster").arg(index)},
        {QStringLiteral("serverProfileTemplateUri"),
         QStringLiteral("/rest/server-profile-templates/0a1b2c3d-4e5f-6789-abcd-ef0123456789")},
        {QStringLiteral("templateCompliance"), QStringLiteral("Compliant")},
        {QStringLiteral("serverHardwareTypeUri"),
         QStringLiteral("/rest/server-hardware-types/11A2B3C4-D5E6-47F8-9A0B-1C2D3E4F5A6B")},
        {QStringLiteral("enclosureGroupUri"),
         QStringLiteral("/rest/enclosure-groups/3e2d1c0b-a987-6543-210f-edcba9876543")},
        {QStringLiteral("enclosureBay"), index % 12 + 1},
        {QStringLiteral("affinity"), QStringLiteral("Bay")},
        {QStringLiteral("hideUnusedFlexNics"), true},
        {QStringLiteral("iscsiInitiatorName"), QStringLiteral("iqn.2015-02.com.example:host-%1").arg(index)},
        {QStringLiteral("macType"), QStringLiteral("Virtual")},
        {QStringLiteral("wwnType"), QStringLiteral("Virtual")},
        {QStringLiteral("serialNumberType"), QStringLiteral("Virtual")},
        {QStringLiteral("serialNumber"), QStringLiteral("VCG%1").arg(index, 7, 10, QLatin1Char('0'))},
        {QStringLiteral("category"), QStringLiteral("server-profiles")},
        {QStringLiteral("created"), QStringLiteral("2024-03-11T09:21:47.118Z")},
        {QStringLiteral("modified"), QStringLiteral("2024-09-02T14:05:12.604Z")},
        {QStringLiteral("status"), QStringLiteral("OK")},
        {QStringLiteral("state"), QStringLiteral("Normal")},
        {QStringLiteral("eTag"), QStringLiteral("1725285912604/%1").arg(index)},
        {QStringLiteral("taskUri"),
         QStringLiteral("/rest/tasks/5C0A%1-22B1-4F0D-8E3A-6B7C8D9E0F1A").arg(index, 4, 16, QLatin1Char('0'))},
        {QStringLiteral("connectionSettings"),
         QJsonObject{{QStringLiteral("manageConnections"), true}, {QStringLiteral("connections"), connections}}},
        {QStringLiteral("bootMode"), QJsonObject{{QStringLiteral("manageMode"), true},
                                                 {QStringLiteral("mode"), QStringLiteral("UEFIOptimized")},
                                                 {QStringLiteral("pxeBootPolicy"), QStringLiteral("Auto")},
                                                 {QStringLiteral("secureBoot"), QStringLiteral("Unmanaged")}}},
        {QStringLiteral("boot"), QJsonObject{{QStringLiteral("manageBoot"), true},
                                             {QStringLiteral("order"), QJsonArray{QStringLiteral("HardDisk"),
                                                                                  QStringLiteral("PXE")}}}},
        {QStringLiteral("bios"), QJsonObject{{QStringLiteral("manageBios"), true},
                                             {QStringLiteral("overriddenSettings"), biosSettings}}},
        {QStringLiteral("localStorage"),
         QJsonObject{{QStringLiteral("sasLogicalJBODs"), QJsonArray()},
                     {QStringLiteral("controllers"),
                      QJsonArray{QJsonObject{{QStringLiteral("deviceSlot"), QStringLiteral("Embedded")},
                                             {QStringLiteral("mode"), QStringLiteral("RAID")},
                                             {QStringLiteral("initialize"), false},
                                             {QStringLiteral("driveWriteCache"), QStringLiteral("Unmanaged")},
                                             {QStringLiteral("logicalDrives"), drives}}}}}},
        {QStringLiteral("sanStorage"), QJsonObject{{QStringLiteral("manageSanStorage"), false},
                                                   {QStringLiteral("volumeAttachments"), QJsonArray()}}},
        {QStringLiteral("osDeploymentSettings"), QJsonValue()}};
}

// The hardware counterpart, larger through its port map: 3 slots with 2 ports of 4 functions each
// give 24 virtual ports per server.
QJsonObject realisticHardwareBulk(int index)
{
    QJsonArray deviceSlots;
    for (int slot = 1; slot <= 3; ++slot) {
        QJsonArray ports;
        for (int port = 1; port <= 2; ++port) {
            QJsonArray functions;
            for (int function = 0; function < 4; ++function) {
                // Slot 3, port 2, function 3 gives 323. macOf keeps the low 8 bits, 67 here, and
                // the 24 numbers stay distinct after that cut; check this again before changing
                // the factors or the loop bounds.
                const int number = slot * 100 + port * 10 + function;
                // Function 1, lettered "b", is the one with WWNs; the others carry nulls.
                functions.append(QJsonObject{
                    {QStringLiteral("portNumber"), function + 1},
                    {QStringLiteral("portFunction"), QString(QLatin1Char(char('a' + function)))},
                    {QStringLiteral("mac"), macOf(index, number)},
                    {QStringLiteral("wwnn"), function == 1 ? QJsonValue(wwnOf(index, number)) : QJsonValue()},
                    {QStringLiteral("wwpn"), function == 1 ? QJsonValue(wwnOf(index, number + 1)) : QJsonValue()},
                    {QStringLiteral("currentAllocatedVirtualFunctionCount"), 0}});
            }
            // The physical port's own MAC uses the numbers 11 to 32, which none of the functions'
            // reduced numbers reach.
            ports.append(QJsonObject{{QStringLiteral("portNumber"), port},
                                     {QStringLiteral("type"), QStringLiteral("Ethernet")},
                                     {QStringLiteral("mac"), macOf(index, slot * 10 + port)},
                                     {QStringLiteral("wwn"), QJsonValue()},
                                     {QStringLiteral("interconnectUri"),
                                      QStringLiteral("/rest/interconnects/8d7c6b5a-%1").arg(slot * 10 + port)},
                                     {QStringLiteral("interconnectPort"), slot * 4 + port},
                                     {QStringLiteral("portStatus"), QStringLiteral("Linked")},
                                     {QStringLiteral("virtualPorts"), functions}});
        }
        deviceSlots.append(
            QJsonObject{{QStringLiteral("deviceName"), QStringLiteral("Converged Network Adapter %1").arg(slot)},
                        {QStringLiteral("deviceNumber"), slot},
                        {QStringLiteral("slotNumber"), slot + 2},
                        {QStringLiteral("location"), slot == 1 ? QStringLiteral("Flb") : QStringLiteral("Mezz")},
                        {QStringLiteral("oaSlotNumber"), slot},
                        {QStringLiteral("physicalPorts"), ports}});
    }
    // Twelve servers fill an enclosure: index 11 is position 12 of enclosure 0, index 12 position
    // 1 of enclosure 1. The profile's enclosureBay uses the same formula, so both sides agree.
    return QJsonObject{
        {QStringLiteral("serialNumber"), QStringLiteral("CZJ%1").arg(index, 7, 10, QLatin1Char('0'))},
        {QStringLiteral("model"), QStringLiteral("Synergy 480 Gen10")},
        {QStringLiteral("shortModel"), QStringLiteral("SY 480 Gen10")},
        {QStringLiteral("mpFirmwareVersion"), QStringLiteral("2.78 Jan 04 2023")},
        {QStringLiteral("romVersion"), QStringLiteral("I42 v2.76 (02/09/2023)")},
        {QStringLiteral("processorCount"), 2},
        {QStringLiteral("processorCoreCount"), 24},
        {QStringLiteral("processorSpeedMhz"), 2600},
        {QStringLiteral("processorType"), QStringLiteral("Intel(R) Xeon(R) Gold 6240R CPU @ 2.40GHz")},
        {QStringLiteral("memoryMb"), 786432},
        {QStringLiteral("status"), QStringLiteral("OK")},
        {QStringLiteral("state"), QStringLiteral("ProfileApplied")},
        {QStringLiteral("stateReason"), QStringLiteral("NotApplicable")},
        {QStringLiteral("position"), index % 12 + 1},
        {QStringLiteral("formFactor"), QStringLiteral("HalfHeight")},
        {QStringLiteral("locationUri"), QStringLiteral("/rest/enclosures/0000A66101%1").arg(index / 12)},
        {QStringLiteral("serverProfileUri"), QStringLiteral("/rest/server-profiles/unassigned")},
        {QStringLiteral("serverHardwareTypeUri"),
         QStringLiteral("/rest/server-hardware-types/11A2B3C4-D5E6-47F8-9A0B-1C2D3E4F5A6B")},
        {QStringLiteral("licensingIntent"), QStringLiteral("OneViewNoiLO")},
        {QStringLiteral("category"), QStringLiteral("server-hardware")},
        {QStringLiteral("created"), QStringLiteral("2023-11-20T17:42:03.551Z")},
        {QStringLiteral("modified"), QStringLiteral("2024-09-02T14:05:12.604Z")},
        {QStringLiteral("eTag"), QStringLiteral("1725285912604/%1").arg(index)},
        {QStringLiteral("portMap"), QJsonObject{{QStringLiteral("deviceSlots"), deviceSlots}}}};
}

} // namespace

// Has the same ids and addresses as numbered(index), so a test can swap one for the other and
// change just the size of the answers.
CFakeApplianceServer CFakeApplianceServer::realistic(int index)
{
    CFakeApplianceServer server = numbered(index);
    server.profileExtra = realisticProfileBulk(index);
    server.hardwareExtra = realisticHardwareBulk(index);
    return server;
}

// ---- the fake ----

CFakeAppliance::CFakeAppliance(CFakeHttpServer::ThreadMode mode)
    : m_server(mode), m_state(new CFakeApplianceState())
{
    // The route keeps its own reference to the state instead of the fake's address, so the state
    // lives as long as the route does.
    QSharedPointer<CFakeApplianceState> state = m_state;
    m_server.route("*", QStringLiteral("/*"), [state](const CFakeHttpRequest& request) { return state->handle(request); });
}

CFakeAppliance::~CFakeAppliance()
{
    // Closed first, while the state and the callbacks stored in it still exist.
    m_server.close();
}

bool CFakeAppliance::start(const QHostAddress& address, quint16 port, bool tls)
{
    if (tls) {
        // The TLS files go in before listening starts, so that no connection is accepted without
        // them. Unusable files make the start fail instead of falling back to plain HTTP.
        const CFakeTlsFiles& files = CFakeTls::files();
        if (!files.valid || !m_server.setTls(files))
            return false;
    }
    return m_server.listen(address, port);
}

// Closes the server alone; sessions, servers and faults stay in the state.
void CFakeAppliance::stop()
{
    m_server.close();
}

// Checked at login only, so sessions opened with the old credentials go on working until
// expireSessions.
void CFakeAppliance::setCredentials(const QString& user, const QString& password, const QString& domain)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->user = user;
    m_state->password = password;
    m_state->domain = domain;
}

void CFakeAppliance::setDirectoryFailure(bool failing)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->directoryFailure = failing;
}

void CFakeAppliance::setNextSessionId(const QString& sessionId)
{
    QMutexLocker locker(&m_state->mutex);
    // login() takes null for "nothing set", so a null id is turned into an empty, non-null one.
    m_state->nextSessionId = sessionId.isNull() ? QStringLiteral("") : sessionId;
}

void CFakeAppliance::expireSessions()
{
    QMutexLocker locker(&m_state->mutex);
    // The next request with an old id gets 401. The record of issued ids is kept, so
    // issuedSessions still names them.
    m_state->sessions.clear();
}

QStringList CFakeAppliance::liveSessions() const
{
    QMutexLocker locker(&m_state->mutex);
    QStringList live;
    // Walks the ordered list because the set of live sessions has no order of its own.
    for (const QString& session : qAsConst(m_state->sessionOrder)) {
        if (m_state->sessions.contains(session))
            live.append(session);
    }
    return live;
}

QStringList CFakeAppliance::issuedSessions() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->sessionOrder;
}

// Counts logins that succeeded; refused and faulted ones are left out.
int CFakeAppliance::loginCount() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->logins;
}

// Changes what the version path reports. No request is measured against these numbers.
void CFakeAppliance::setApiVersion(int current, int minimum)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->currentVersion = current;
    m_state->minimumVersion = minimum;
}

// An invalid time returns the appliance to the current clock.
void CFakeAppliance::setDateTime(const QDateTime& utc)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->dateTime = utc;
}

QString CFakeAppliance::dateTimeText(const QDateTime& utc)
{
    // Converted first because the text ends in "Z": 10:21 at an offset of one hour is written as
    // 09:21. Milliseconds always take three digits.
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// Builds the table anew, so the own key of a server no longer listed stops counting. Keys already
// handed out are kept in issuedKeys and remain valid.
void CFakeApplianceState::noteConsoleKeys()
{
    QMutexLocker keys(&keysMutex);
    consoleKeys.clear();
    for (const CFakeApplianceServer& server : qAsConst(servers))
        consoleKeys.insert(server.hardwareId, consoleKeyOf(server));
}

void CFakeAppliance::setServers(const QList<CFakeApplianceServer>& servers)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->servers = servers;
    // Needed after each change that can alter a hardware id or a key; without it isSessionKeyOf
    // would judge by the old list.
    m_state->noteConsoleKeys();
}

// Numbers the servers from 1; a count of 0 or less empties the list.
void CFakeAppliance::setServerCount(int count)
{
    QList<CFakeApplianceServer> servers;
    for (int i = 1; i <= count; ++i)
        servers.append(CFakeApplianceServer::numbered(i));
    // setServers takes the lock itself, so it must not be held here.
    setServers(servers);
}

void CFakeAppliance::addServer(const CFakeApplianceServer& server)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->servers.append(server);
    m_state->noteConsoleKeys();
}

QList<CFakeApplianceServer> CFakeAppliance::servers() const
{
    QMutexLocker locker(&m_state->mutex);
    // A copy; changing it does not change the fake.
    return m_state->servers;
}

void CFakeAppliance::setPageLimit(int entries)
{
    QMutexLocker locker(&m_state->mutex);
    // A negative limit becomes 0, which means none.
    m_state->pageLimit = qMax(0, entries);
}

void CFakeAppliance::setFirmwareBundle(const QString& baselineId, const QString& bpMetaFilePath)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->bundles.insert(baselineId, bpMetaFilePath);
}

// The source is called for each server on each hardware page with mutex held. It must not call
// back into methods that take that lock; isSessionKeyOf and issuedSessionKeys do not.
void CFakeAppliance::setInstallStateSource(InstallStateSource source)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->installStateSource = std::move(source);
}

void CFakeAppliance::setInstallStateOverride(const QString& uuid, const QString& installState)
{
    QMutexLocker locker(&m_state->mutex);
    // An empty state lifts the override, and the server shows its own or its learnt state again.
    if (installState.isEmpty())
        m_state->installStateOverrides.remove(uuid);
    else
        m_state->installStateOverrides.insert(uuid, installState);
}

void CFakeAppliance::setScheduleDateTime(const QString& uuid, const QString& scheduleDateTime)
{
    QMutexLocker locker(&m_state->mutex);
    // An unknown UUID changes nothing, and an empty time removes the member from the profile. Keys
    // do not depend on the schedule, so the key table needs no rebuild.
    for (CFakeApplianceServer& server : m_state->servers) {
        if (server.uuid == uuid)
            server.scheduleDateTime = scheduleDateTime;
    }
}

void CFakeAppliance::setLearningLag(const QString& untilState, int collections)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->lagUntilState = untilState;
    m_state->lagCollections = collections;
    // The counts start over, so a new lag does not profit from collections seen under the old one.
    // An empty state turns the lag off.
    m_state->lagSeen.clear();
}

void CFakeAppliance::setHardwareShortfall(const QStringList& uuids, int collections)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->shortfallUuids = uuids;
    m_state->shortfallCollections = qMax(0, collections);
    // A short collection already under way is served in full from its next page on; the new
    // shortfall begins with the next first page.
    m_state->shortfallActive = false;
}

// ---- faults ----

void CFakeAppliance::injectFault(const QByteArray& method, const QString& path, const CFakeHttpResponse& response,
                                 int times, int afterCalls)
{
    QMutexLocker locker(&m_state->mutex);
    CFakeApplianceFault fault;
    // An empty method stands for all methods.
    fault.method = method.isEmpty() ? QByteArray("*") : method;
    fault.path = path;
    fault.response = response;
    fault.times = times;
    fault.afterCalls = qMax(0, afterCalls);
    m_state->faults.append(fault);
}

void CFakeAppliance::clearFaults()
{
    // Drops the delays along with the faults; a pending hold stays.
    QMutexLocker locker(&m_state->mutex);
    m_state->faults.clear();
    m_state->delays.clear();
}

void CFakeAppliance::setRotatingSessionKeys(bool rotating)
{
    QMutexLocker locker(&m_state->mutex);
    // Takes effect with the next console address; keys issued earlier stay valid.
    m_state->rotatingKeys = rotating;
}

// Accepts a listed server's own key and any key ever handed out for this hardware id, so rotation
// does not invalidate older keys. Takes keysMutex alone, because a processor may ask while the
// hardware page holds mutex.
bool CFakeAppliance::isSessionKeyOf(const QString& hardwareId, const QByteArray& key) const
{
    QMutexLocker locker(&m_state->keysMutex);
    const QString text = QString::fromLatin1(key);
    return m_state->consoleKeys.contains(hardwareId, text) || m_state->issuedKeys.value(hardwareId).contains(text);
}

QStringList CFakeAppliance::issuedSessionKeys(const QString& hardwareId) const
{
    QMutexLocker locker(&m_state->keysMutex);
    return m_state->issuedKeys.value(hardwareId);
}

// Replaces a hold that no request has taken yet. matches runs with the lock held, so it must not
// call the fake's locking methods.
void CFakeAppliance::holdAnswer(const std::function<bool(const CFakeHttpRequest&)>& matches,
                                const std::function<bool()>& until, int boundMs)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->holdMatches = matches;
    m_state->holdUntil = until;
    m_state->holdBoundMs = boundMs;
}

// Counts the requests that took a hold, including those already released.
int CFakeAppliance::heldAnswers() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->held;
}

// Unlike a fault, a delay leaves the answer as it is and has no count; it lasts until clearFaults.
void CFakeAppliance::delayAnswers(const QByteArray& method, const QString& path, int delayMs)
{
    QMutexLocker locker(&m_state->mutex);
    CFakeApplianceFault delay;
    delay.method = method.isEmpty() ? QByteArray("*") : method;
    delay.path = path;
    delay.response.delayMs = qMax(0, delayMs);
    m_state->delays.append(delay);
}

// The code appears in its own member for a client to test and again in the message, as in "Fake
// appliance: AUTHORIZATION".
CFakeHttpResponse CFakeAppliance::errorResponse(int status, const QByteArray& errorCode)
{
    const QString code = QString::fromLatin1(errorCode);
    return jsonAnswer(status, QJsonObject{{QStringLiteral("errorCode"), code},
                                          {QStringLiteral("message"), QStringLiteral("Fake appliance: %1").arg(code)}});
}

// Works from its arguments alone and takes no lock, so page() can call it with the lock held. Five
// servers, start 2, no count and a limit of 2 give entries 2 and 3, total 5 and a next page at
// start 4.
QByteArray CFakeAppliance::collectionPage(const QList<CFakeApplianceServer>& servers, const QString& collection,
                                          int start, int count, int pageLimit)
{
    // Any collection other than the profiles is served as hardware.
    const bool profiles = collection == kProfilesPath;
    QList<QJsonObject> all;
    for (const CFakeApplianceServer& server : servers) {
        if (profiles && server.hasProfile)
            all.append(profileOf(server));
        else if (!profiles && server.hasHardware)
            all.append(hardwareOf(server));
    }
    start = qMax(0, start);
    if (count < 0)
        count = all.size();
    // The limit shortens the page without an error; the client learns of it from the number of
    // members and the next page.
    const int served = pageLimit > 0 ? qMin(count, pageLimit) : count;
    QJsonArray members;
    for (int i = start; i < all.size() && i < start + served; ++i)
        members.append(all.at(i));
    const auto pageUri = [&](int from) {
        // Carries the count asked for, not the shortened one, so the limit is applied afresh to
        // each page.
        return QStringLiteral("%1?start=%2&count=%3").arg(collection).arg(from).arg(count);
    };
    // Worked out from the members really served. A page without members offers no next one, even
    // with a count of 0 where entries remain; otherwise a client would be sent to the same start
    // again and again.
    const int next = start + members.size();
    const QJsonObject answer{
        {QStringLiteral("type"), profiles ? QStringLiteral("ServerProfileListV12") : QStringLiteral("server-hardware-list-12")},
        {QStringLiteral("category"), collection.mid(collection.lastIndexOf(QLatin1Char('/')) + 1)},
        {QStringLiteral("uri"), pageUri(start)},
        {QStringLiteral("start"), start},
        {QStringLiteral("count"), members.size()},
        {QStringLiteral("total"), all.size()},
        {QStringLiteral("members"), members},
        {QStringLiteral("nextPageUri"), next < all.size() && !members.isEmpty() ? QJsonValue(pageUri(next)) : QJsonValue()},
        {QStringLiteral("prevPageUri"), start > 0 ? QJsonValue(pageUri(qMax(0, start - count))) : QJsonValue()}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// A page with far more members than its total of 2 admits, to try a reader's limits. It is put
// together as text because the members are just empty objects.
CFakeHttpResponse CFakeAppliance::floodedPage(const QString& collection, int members)
{
    QByteArray body = "{\"uri\":\"" + collection.toUtf8() + "?start=0&count=256\",\"start\":0,\"total\":2,"
                      "\"nextPageUri\":null,\"members\":[";
    // The first member takes 2 bytes and each further one 3, so 3 * members + 2 has room for them
    // and the closing "]}": for 3 members, 8 + 2 of the 11 reserved.
    body.reserve(body.size() + 3 * members + 2);
    for (int i = 0; i < members; ++i)
        body += i == 0 ? "{}" : ",{}";
    return CFakeHttpResponse::json(200, body + "]}");
}

// ---- log ----

QList<CFakeHttpRequest> CFakeAppliance::requests() const
{
    return m_server.requests();
}

// Gives each request as one comparable text, such as "GET /rest/server-profiles?start=0&count=10";
// the question mark appears only with a query.
QStringList CFakeAppliance::requestLines() const
{
    QStringList lines;
    for (const CFakeHttpRequest& request : m_server.requests()) {
        QString line = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
        if (!request.query.isEmpty())
            line += QLatin1Char('?') + QString::fromLatin1(request.query);
        lines.append(line);
    }
    return lines;
}

void CFakeAppliance::clearRequests()
{
    // Empties the request log alone; the counts of logins and holds go on.
    m_server.clearRequests();
}

bool CFakeAppliance::waitForRequests(int count, int timeoutMs) const
{
    // Waits without holding the state's lock, so the requests it waits for can be answered
    // meanwhile.
    return m_server.waitForRequests(count, timeoutMs);
}
