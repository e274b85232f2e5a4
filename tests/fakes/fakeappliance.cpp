#include "fakeappliance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QUrlQuery>

#include "faketls.h"

const QString CFakeAppliance::kVersionPath = QStringLiteral("/rest/version");
const QString CFakeAppliance::kLoginPath = QStringLiteral("/rest/login-sessions");
const QString CFakeAppliance::kTimeLocalePath = QStringLiteral("/rest/appliance/configuration/time-locale");
const QString CFakeAppliance::kProfilesPath = QStringLiteral("/rest/server-profiles");
const QString CFakeAppliance::kHardwarePath = QStringLiteral("/rest/server-hardware");
const QString CFakeAppliance::kFirmwareDriversPath = QStringLiteral("/rest/firmware-drivers");

namespace {

const QString kConsoleUrlSuffix = QStringLiteral("/remoteConsoleUrl");
const QString kBundlePathSuffix = QStringLiteral("/bpMetaFilePath");

CFakeHttpResponse jsonAnswer(int status, const QJsonObject& object)
{
    return CFakeHttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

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
    const QString segment = path.mid(prefix.size(), path.size() - prefix.size() - suffix.size());
    return segment.contains(QLatin1Char('/')) ? QString() : segment;
}

// A null value takes the member away, so a test can leave out what every entry otherwise has.
void merge(QJsonObject& target, const QJsonObject& extra)
{
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        if (it.value().isNull())
            target.remove(it.key());
        else
            target.insert(it.key(), it.value());
    }
}

QString hardwareUri(const CFakeApplianceServer& server)
{
    return CFakeAppliance::kHardwarePath + QLatin1Char('/') + server.hardwareId;
}

QJsonObject profileOf(const CFakeApplianceServer& server)
{
    QJsonObject firmware{{QStringLiteral("manageFirmware"), server.manageFirmware},
                         {QStringLiteral("firmwareInstallType"), server.installType},
                         {QStringLiteral("forceInstallFirmware"), server.forceInstall}};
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
    merge(profile, server.profileExtra);
    return profile;
}

QJsonObject hardwareOf(const CFakeApplianceServer& server)
{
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
    merge(hardware, server.hardwareExtra);
    return hardware;
}

QString consoleKeyOf(const CFakeApplianceServer& server)
{
    return server.consoleSessionKey.isEmpty() ? QStringLiteral("token-%1").arg(server.hardwareId)
                                              : server.consoleSessionKey;
}

} // namespace

struct CFakeApplianceFault {
    QByteArray method;
    QString path;
    CFakeHttpResponse response;
    int times = -1;
    int afterCalls = 0;
    int seen = 0;
};

struct CFakeApplianceState {
    mutable QMutex mutex;
    QString user = QStringLiteral("Administrator");
    QString password = QStringLiteral("appliance-password");
    QString domain;
    bool directoryFailure = false;
    QString nextSessionId;
    QSet<QString> sessions;
    QStringList sessionOrder;
    int nextSession = 1;
    int logins = 0;
    int currentVersion = 800;
    int minimumVersion = 120;
    QDateTime dateTime;
    QList<CFakeApplianceServer> servers;
    int pageLimit = 0;
    QHash<QString, QString> bundles;
    CFakeAppliance::InstallStateSource installStateSource;
    QList<CFakeApplianceFault> faults;
    QList<CFakeApplianceFault> delays; // response.delayMs is the delay

    CFakeHttpResponse handle(const CFakeHttpRequest& request);
    CFakeHttpResponse answer(const CFakeHttpRequest& request);
    CFakeHttpResponse login(const CFakeHttpRequest& request);
    CFakeHttpResponse page(const CFakeHttpRequest& request, const QString& collection);
};

CFakeHttpResponse CFakeApplianceState::handle(const CFakeHttpRequest& request)
{
    QMutexLocker locker(&mutex);
    for (int i = faults.size() - 1; i >= 0; --i) {
        CFakeApplianceFault& fault = faults[i];
        if ((fault.method != "*" && fault.method != request.method) || !pathMatches(fault.path, request.path))
            continue;
        if (fault.seen++ < fault.afterCalls || fault.times == 0)
            continue;
        if (fault.times > 0)
            --fault.times;
        return fault.response;
    }
    CFakeHttpResponse response = answer(request);
    for (const CFakeApplianceFault& delay : qAsConst(delays)) {
        if ((delay.method == "*" || delay.method == request.method) && pathMatches(delay.path, request.path))
            response.delayMs = delay.response.delayMs;
    }
    return response;
}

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
        for (const CFakeApplianceServer& server : qAsConst(servers)) {
            if (!server.hasHardware || server.hardwareId != consoleOf)
                continue;
            const QString address = server.mpAddresses.isEmpty() ? QString() : server.mpAddresses.first();
            return jsonAnswer(200, QJsonObject{{QStringLiteral("remoteConsoleUrl"),
                                                QStringLiteral("hplocons://addr=%1&sessionkey=%2")
                                                    .arg(address, consoleKeyOf(server))}});
        }
        return CFakeAppliance::errorResponse(404, "RESOURCE_NOT_FOUND");
    }
    const QString bundleOf = segmentBetween(path, CFakeAppliance::kFirmwareDriversPath, kBundlePathSuffix);
    if (!bundleOf.isEmpty() && bundles.contains(bundleOf))
        return CFakeHttpResponse::text(200, bundles.value(bundleOf).toUtf8());
    return CFakeAppliance::errorResponse(404, "RESOURCE_NOT_FOUND");
}

CFakeHttpResponse CFakeApplianceState::login(const CFakeHttpRequest& request)
{
    const QJsonDocument body = QJsonDocument::fromJson(request.body);
    if (!body.isObject())
        return CFakeAppliance::errorResponse(400, "INVALID_JSON");
    const QJsonObject fields = body.object();
    const QString loginDomain = fields.value(QStringLiteral("authLoginDomain")).toString();
    if (!loginDomain.isEmpty() && directoryFailure)
        return CFakeAppliance::errorResponse(400, "AUTHN_AUTH_DIR_FAIL");
    if (fields.value(QStringLiteral("userName")).toString() != user
        || fields.value(QStringLiteral("password")).toString() != password || loginDomain != domain)
        return CFakeAppliance::errorResponse(401, "AUTHN_AUTH_FAIL");
    ++logins;
    QString session = nextSessionId;
    nextSessionId.clear();
    if (session.isNull())
        session = QStringLiteral("fake-appliance-session-%1").arg(nextSession++);
    sessions.insert(session);
    sessionOrder.append(session);
    return jsonAnswer(200, QJsonObject{{QStringLiteral("sessionID"), session},
                                       {QStringLiteral("partnerData"), QJsonObject()}});
}

CFakeHttpResponse CFakeApplianceState::page(const CFakeHttpRequest& request, const QString& collection)
{
    const bool profiles = collection == CFakeAppliance::kProfilesPath;
    QList<QJsonObject> all;
    for (const CFakeApplianceServer& server : qAsConst(servers)) {
        if (profiles && server.hasProfile)
            all.append(profileOf(server));
        else if (!profiles && server.hasHardware) {
            CFakeApplianceServer shown = server;
            const QString learnt = installStateSource ? installStateSource(server) : QString();
            if (!learnt.isEmpty())
                shown.installState = learnt;
            all.append(hardwareOf(shown));
        }
    }
    const QUrlQuery query(QString::fromLatin1(request.query));
    bool ok = false;
    int start = query.queryItemValue(QStringLiteral("start")).toInt(&ok);
    if (!ok || start < 0)
        start = 0;
    int count = query.queryItemValue(QStringLiteral("count")).toInt(&ok);
    if (!ok || count < 0)
        count = all.size();
    const int served = pageLimit > 0 ? qMin(count, pageLimit) : count;
    QJsonArray members;
    for (int i = start; i < all.size() && i < start + served; ++i)
        members.append(all.at(i));
    const auto pageUri = [&](int from) {
        return QStringLiteral("%1?start=%2&count=%3").arg(collection).arg(from).arg(count);
    };
    const int next = start + members.size();
    QJsonObject answer{
        {QStringLiteral("type"), profiles ? QStringLiteral("ServerProfileListV12") : QStringLiteral("server-hardware-list-12")},
        {QStringLiteral("category"), collection.mid(collection.lastIndexOf(QLatin1Char('/')) + 1)},
        {QStringLiteral("uri"), pageUri(start)},
        {QStringLiteral("start"), start},
        {QStringLiteral("count"), members.size()},
        {QStringLiteral("total"), all.size()},
        {QStringLiteral("members"), members},
        {QStringLiteral("nextPageUri"), next < all.size() && !members.isEmpty() ? QJsonValue(pageUri(next)) : QJsonValue()},
        {QStringLiteral("prevPageUri"), start > 0 ? QJsonValue(pageUri(qMax(0, start - count))) : QJsonValue()}};
    return jsonAnswer(200, answer);
}

// ---- servers ----

CFakeApplianceServer CFakeApplianceServer::numbered(int index)
{
    CFakeApplianceServer server;
    server.uuid = QStringLiteral("30373237-3132-4d32-3232-%1").arg(index, 12, 10, QLatin1Char('0'));
    server.hardwareId = QStringLiteral("hw-%1").arg(index);
    server.baselineId = QStringLiteral("SPP-1");
    server.mpAddresses = QStringList{QStringLiteral("127.0.1.%1").arg(index % 250 + 1)};
    return server;
}

// ---- the fake ----

CFakeAppliance::CFakeAppliance(CFakeHttpServer::ThreadMode mode)
    : m_server(mode), m_state(new CFakeApplianceState())
{
    QSharedPointer<CFakeApplianceState> state = m_state;
    m_server.route("*", QStringLiteral("/*"), [state](const CFakeHttpRequest& request) { return state->handle(request); });
}

CFakeAppliance::~CFakeAppliance()
{
    m_server.close();
}

bool CFakeAppliance::start(const QHostAddress& address, quint16 port, bool tls)
{
    if (tls) {
        const CFakeTlsFiles& files = CFakeTls::files();
        if (!files.valid || !m_server.setTls(files))
            return false;
    }
    return m_server.listen(address, port);
}

void CFakeAppliance::stop()
{
    m_server.close();
}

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
    m_state->nextSessionId = sessionId.isNull() ? QStringLiteral("") : sessionId;
}

void CFakeAppliance::expireSessions()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->sessions.clear();
}

QStringList CFakeAppliance::liveSessions() const
{
    QMutexLocker locker(&m_state->mutex);
    QStringList live;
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

int CFakeAppliance::loginCount() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->logins;
}

void CFakeAppliance::setApiVersion(int current, int minimum)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->currentVersion = current;
    m_state->minimumVersion = minimum;
}

void CFakeAppliance::setDateTime(const QDateTime& utc)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->dateTime = utc;
}

QString CFakeAppliance::dateTimeText(const QDateTime& utc)
{
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

void CFakeAppliance::setServers(const QList<CFakeApplianceServer>& servers)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->servers = servers;
}

void CFakeAppliance::setServerCount(int count)
{
    QList<CFakeApplianceServer> servers;
    for (int i = 1; i <= count; ++i)
        servers.append(CFakeApplianceServer::numbered(i));
    setServers(servers);
}

void CFakeAppliance::addServer(const CFakeApplianceServer& server)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->servers.append(server);
}

QList<CFakeApplianceServer> CFakeAppliance::servers() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->servers;
}

void CFakeAppliance::setPageLimit(int entries)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->pageLimit = qMax(0, entries);
}

void CFakeAppliance::setFirmwareBundle(const QString& baselineId, const QString& bpMetaFilePath)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->bundles.insert(baselineId, bpMetaFilePath);
}

void CFakeAppliance::setInstallStateSource(InstallStateSource source)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->installStateSource = std::move(source);
}

// ---- faults ----

void CFakeAppliance::injectFault(const QByteArray& method, const QString& path, const CFakeHttpResponse& response,
                                 int times, int afterCalls)
{
    QMutexLocker locker(&m_state->mutex);
    CFakeApplianceFault fault;
    fault.method = method.isEmpty() ? QByteArray("*") : method;
    fault.path = path;
    fault.response = response;
    fault.times = times;
    fault.afterCalls = qMax(0, afterCalls);
    m_state->faults.append(fault);
}

void CFakeAppliance::clearFaults()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->faults.clear();
    m_state->delays.clear();
}

void CFakeAppliance::delayAnswers(const QByteArray& method, const QString& path, int delayMs)
{
    QMutexLocker locker(&m_state->mutex);
    CFakeApplianceFault delay;
    delay.method = method.isEmpty() ? QByteArray("*") : method;
    delay.path = path;
    delay.response.delayMs = qMax(0, delayMs);
    m_state->delays.append(delay);
}

CFakeHttpResponse CFakeAppliance::errorResponse(int status, const QByteArray& errorCode)
{
    const QString code = QString::fromLatin1(errorCode);
    return jsonAnswer(status, QJsonObject{{QStringLiteral("errorCode"), code},
                                          {QStringLiteral("message"), QStringLiteral("Fake appliance: %1").arg(code)}});
}

// ---- log ----

QList<CFakeHttpRequest> CFakeAppliance::requests() const
{
    return m_server.requests();
}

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
    m_server.clearRequests();
}

bool CFakeAppliance::waitForRequests(int count, int timeoutMs) const
{
    return m_server.waitForRequests(count, timeoutMs);
}
