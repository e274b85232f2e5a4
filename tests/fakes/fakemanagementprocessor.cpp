#include "fakemanagementprocessor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <algorithm>

#include "faketls.h"

const QByteArray CFakeManagementProcessor::kDefaultToken = QByteArrayLiteral("fake-session-token");
const QString CFakeManagementProcessor::kProviderId = QStringLiteral("DYVKYT-PROVIDER");
const QString CFakeManagementProcessor::kManagerPath = QStringLiteral("/rest/v1/Managers/1");
const QString CFakeManagementProcessor::kVirtualMediaPath = QStringLiteral("/rest/v1/Managers/1/VirtualMedia");
const QString CFakeManagementProcessor::kSystemPath = QStringLiteral("/rest/v1/Systems/1");

namespace {

const QString kProvidersPath = QStringLiteral("/rest/v1/Providers");
const QString kManagersPath = QStringLiteral("/rest/v1/Managers");
const QString kSystemsPath = QStringLiteral("/rest/v1/Systems");

CFakeHttpResponse jsonAnswer(int status, const QJsonObject& object)
{
    return CFakeHttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

CFakeHttpResponse errorAnswer(int status, const QString& message)
{
    return jsonAnswer(status, QJsonObject{{QStringLiteral("error"), message}});
}

QJsonArray hrefList(const QStringList& hrefs)
{
    QJsonArray list;
    for (const QString& href : hrefs)
        list.append(QJsonObject{{QStringLiteral("href"), href}});
    return list;
}

bool isStorePath(const QString& path)
{
    return path.startsWith(QLatin1String("/rest/v1/schemastore/")) ||
           path.startsWith(QLatin1String("/rest/v1/registrystore/"));
}

} // namespace

CFakeManagementProcessor::CFakeManagementProcessor()
{
    m_drives.append(Drive{{QStringLiteral("Floppy"), QStringLiteral("USBStick")}, QString()});
    m_drives.append(Drive{{QStringLiteral("CD"), QStringLiteral("DVD")}, QString()});
    m_server.route("*", QStringLiteral("/*"), [this](const CFakeHttpRequest& request) { return handle(request); });
}

CFakeManagementProcessor::~CFakeManagementProcessor()
{
    if (mp_second)
        mp_second->close();
    m_server.close();
}

bool CFakeManagementProcessor::start(const QHostAddress& address, quint16 port)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    if (!tls.valid || !m_server.setTls(tls))
        return false;
    return m_server.listen(address, port);
}

bool CFakeManagementProcessor::startSecondAddress(const QHostAddress& address, quint16 port)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    mp_second.reset(new CFakeHttpServer(CFakeHttpServer::OwnThread));
    mp_second->route("*", QStringLiteral("/*"), [this](const CFakeHttpRequest& request) { return handle(request); });
    if (!tls.valid || !mp_second->setTls(tls))
        return false;
    return mp_second->listen(address, port);
}

void CFakeManagementProcessor::stop()
{
    m_server.close();
}

void CFakeManagementProcessor::stopSecondAddress()
{
    if (mp_second)
        mp_second->close();
}

quint16 CFakeManagementProcessor::port() const
{
    return m_server.port();
}

QString CFakeManagementProcessor::address() const
{
    return m_server.address().toString();
}

QString CFakeManagementProcessor::baseUrl() const
{
    return QStringLiteral("https://%1").arg(m_server.hostAndPort());
}

CFakeHttpServer& CFakeManagementProcessor::server()
{
    return m_server;
}

// ---- state ----

void CFakeManagementProcessor::setSessionToken(const QByteArray& token)
{
    QMutexLocker locker(&m_mutex);
    m_token = token;
}

void CFakeManagementProcessor::setSessionCheck(const SessionCheck& check)
{
    QMutexLocker locker(&m_mutex);
    m_sessionCheck = check;
}

void CFakeManagementProcessor::setFirmwareVersion(const QString& versionString)
{
    QMutexLocker locker(&m_mutex);
    m_firmwareVersion = versionString;
}

void CFakeManagementProcessor::setManagerLink(const QString& href)
{
    QMutexLocker locker(&m_mutex);
    m_managerLink = href;
}

QString CFakeManagementProcessor::addProvider(const QString& id, const QStringList& resourceNames)
{
    QMutexLocker locker(&m_mutex);
    Provider provider;
    provider.href = QStringLiteral("%1/%2").arg(kProvidersPath).arg(m_nextProvider++);
    provider.id = id;
    provider.name = id;
    for (const QString& name : resourceNames) {
        const QString resource = provider.href + QLatin1Char('/') + name;
        provider.resources.append(resource);
        m_documents.insert(resource, QByteArray());
        noteChanged(resource);
    }
    m_providers.append(provider);
    return provider.href;
}

QString CFakeManagementProcessor::addServiceProvider(const QByteArray& description)
{
    QMutexLocker locker(&m_mutex);
    QString href;
    createProvider(description, &href);
    return href;
}

void CFakeManagementProcessor::addProviderListEntry(const QString& href)
{
    QMutexLocker locker(&m_mutex);
    m_extraListEntries.append(href);
}

void CFakeManagementProcessor::addResourceLink(const QString& providerHref, const QString& href)
{
    QMutexLocker locker(&m_mutex);
    for (Provider& provider : m_providers) {
        if (provider.href == providerHref)
            provider.resources.append(href);
    }
}

int CFakeManagementProcessor::removeProvider(const QString& id)
{
    QMutexLocker locker(&m_mutex);
    int removed = 0;
    for (int i = m_providers.size() - 1; i >= 0; --i) {
        if (m_providers.at(i).id == id) {
            removeProviderAt(i);
            ++removed;
        }
    }
    return removed;
}

void CFakeManagementProcessor::removeProviderAt(int index)
{
    const QString href = m_providers.at(index).href;
    for (auto it = m_documents.begin(); it != m_documents.end();) {
        if (it.key().startsWith(href + QLatin1Char('/')))
            it = m_documents.erase(it);
        else
            ++it;
    }
    m_providers.removeAt(index);
}

QStringList CFakeManagementProcessor::providerHrefs() const
{
    QMutexLocker locker(&m_mutex);
    QStringList hrefs;
    for (const Provider& provider : m_providers)
        hrefs.append(provider.href);
    return hrefs;
}

int CFakeManagementProcessor::providerCount(const QString& id) const
{
    QMutexLocker locker(&m_mutex);
    int count = 0;
    for (const Provider& provider : m_providers)
        count += provider.id == id ? 1 : 0;
    return count;
}

QString CFakeManagementProcessor::resourcePath(const QString& id, const QString& name) const
{
    QMutexLocker locker(&m_mutex);
    for (const Provider& provider : m_providers) {
        if (provider.id != id)
            continue;
        for (const QString& resource : provider.resources) {
            if (resource.endsWith(QLatin1Char('/') + name))
                return resource;
        }
    }
    return QString();
}

// ---- virtual media and the system ----

void CFakeManagementProcessor::setVirtualMediaLink(const QString& href)
{
    QMutexLocker locker(&m_mutex);
    m_virtualMediaLink = href;
}

QString CFakeManagementProcessor::virtualMediaImage(int drive) const
{
    QMutexLocker locker(&m_mutex);
    return drive >= 1 && drive <= m_drives.size() ? m_drives.at(drive - 1).image : QString();
}

void CFakeManagementProcessor::insertVirtualMedia(int drive, const QString& image)
{
    QMutexLocker locker(&m_mutex);
    if (drive >= 1 && drive <= m_drives.size())
        m_drives[drive - 1].image = image;
}

QStringList CFakeManagementProcessor::resets() const
{
    QMutexLocker locker(&m_mutex);
    return m_resets;
}

void CFakeManagementProcessor::setDocument(const QString& path, const QByteArray& json)
{
    QMutexLocker locker(&m_mutex);
    m_documents.insert(path, json.isEmpty() ? QByteArray()
                                            : QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact));
    noteChanged(path);
}

void CFakeManagementProcessor::setEntityTags(EntityTags tags)
{
    QMutexLocker locker(&m_mutex);
    m_entityTags = tags;
}

void CFakeManagementProcessor::setTagChurn(TagChurn churn)
{
    QMutexLocker locker(&m_mutex);
    m_tagChurn = churn;
}

void CFakeManagementProcessor::refuseConditionalWrites(int status)
{
    QMutexLocker locker(&m_mutex);
    m_conditionRefusal = status;
}

int CFakeManagementProcessor::refusedConditionalWrites(const QString& path) const
{
    QMutexLocker locker(&m_mutex);
    return m_refusedConditional.value(path);
}

QByteArray CFakeManagementProcessor::entityTag(const QString& path) const
{
    QMutexLocker locker(&m_mutex);
    return entityTagLocked(path);
}

void CFakeManagementProcessor::noteChanged(const QString& path)
{
    m_versions.insert(path, ++m_lastVersion);
}

QByteArray CFakeManagementProcessor::entityTagLocked(const QString& path) const
{
    if (m_entityTags == NoEntityTags || !m_documents.contains(path))
        return QByteArray();
    const QByteArray strong = '"' + QByteArray("page-") + QByteArray::number(m_versions.value(path)) + '"';
    return m_entityTags == WeakEntityTags ? QByteArray("W/") + strong : strong;
}

bool CFakeManagementProcessor::preconditionHolds(const CFakeHttpRequest& request) const
{
    if (!request.hasHeader("If-Match"))
        return true;
    const QByteArray wanted = request.header("If-Match").trimmed();
    if (wanted == "*")
        return m_documents.contains(request.path);
    // The strong comparison If-Match asks for: a weak tag, on either side, matches nothing.
    const QByteArray current = entityTagLocked(request.path);
    if (current.isEmpty() || current.startsWith("W/"))
        return false;
    for (const QByteArray& tag : wanted.split(',')) {
        if (tag.trimmed() == current)
            return true;
    }
    return false;
}

bool CFakeManagementProcessor::hasDocument(const QString& path) const
{
    QMutexLocker locker(&m_mutex);
    return m_documents.contains(path);
}

QByteArray CFakeManagementProcessor::document(const QString& path) const
{
    QMutexLocker locker(&m_mutex);
    return m_documents.value(path);
}

QByteArray CFakeManagementProcessor::storedPayload(const QString& path) const
{
    QMutexLocker locker(&m_mutex);
    return m_payloads.value(path);
}

QStringList CFakeManagementProcessor::storedPayloadPaths() const
{
    QMutexLocker locker(&m_mutex);
    return m_payloads.keys();
}

// ---- faults ----

void CFakeManagementProcessor::script(const QByteArray& method, const QString& path,
                                      const QList<CFakeHttpResponse>& responses)
{
    QMutexLocker locker(&m_mutex);
    m_scripts.append(qMakePair(qMakePair(method, path), responses));
}

void CFakeManagementProcessor::scriptStatuses(const QByteArray& method, const QString& path, const QList<int>& statuses)
{
    QList<CFakeHttpResponse> responses;
    for (int status : statuses)
        responses.append(errorAnswer(status, QStringLiteral("scripted")));
    script(method, path, responses);
}

void CFakeManagementProcessor::mergeBeforeWriteWhenBody(const QByteArray& method, const QString& path,
                                                        const BodyMatch& matches, const QByteArray& merge)
{
    QMutexLocker locker(&m_mutex);
    m_mergesBefore.append({method, path, matches, merge});
}

void CFakeManagementProcessor::failReadsAfterWrite(const QString& armPath, const BodyMatch& armMatch,
                                                   const QString& path, const QList<CFakeHttpResponse>& responses)
{
    QMutexLocker locker(&m_mutex);
    m_failedReads.append({armPath, armMatch, path, responses, false});
}

void CFakeManagementProcessor::scriptWhenBody(const QByteArray& method, const QString& path, const BodyMatch& matches,
                                              const QList<CFakeHttpResponse>& responses)
{
    QMutexLocker locker(&m_mutex);
    m_bodyScripts.append({method, path, matches, responses});
}

void CFakeManagementProcessor::loseAnswerWhenBody(const QByteArray& method, const QString& path,
                                                  const BodyMatch& matches, const QByteArray& thenMerge)
{
    QMutexLocker locker(&m_mutex);
    m_lostAnswers.append({method, path, matches, thenMerge});
}

void CFakeManagementProcessor::answerLateThenClose(const QByteArray& method, const QString& path, int delayMs)
{
    QMutexLocker locker(&m_mutex);
    m_lateAnswers.append(LateAnswer{method, path, delayMs});
}

void CFakeManagementProcessor::setAnswerDelay(int minMs, int maxMs)
{
    QMutexLocker locker(&m_mutex);
    m_answerDelayMinMs = std::max(0, minMs);
    m_answerDelayMaxMs = std::max(m_answerDelayMinMs, maxMs);
    m_delayedAnswers = 0;
}

void CFakeManagementProcessor::holdReadAfterWrite(const QString& armPath, const BodyMatch& armMatch,
                                                  const QString& path, int boundMs, HeldAnswer answer)
{
    QMutexLocker locker(&m_mutex);
    m_heldRead = HeldRead();
    m_heldRead.phase = HeldRead::WaitingForWrite;
    m_heldRead.armPath = armPath;
    m_heldRead.armMatch = armMatch;
    m_heldRead.path = path;
    m_heldRead.boundMs = boundMs;
    m_heldRead.answer = answer;
    m_heldReadChanged.wakeAll();
}

bool CFakeManagementProcessor::waitForHeldRead(int timeoutMs)
{
    QMutexLocker locker(&m_mutex);
    QDeadlineTimer deadline(timeoutMs);
    while (m_heldRead.phase != HeldRead::Held) {
        if (!m_heldReadChanged.wait(&m_mutex, deadline))
            break;
    }
    return m_heldRead.phase == HeldRead::Held;
}

void CFakeManagementProcessor::releaseHeldRead()
{
    QMutexLocker locker(&m_mutex);
    m_heldRead = HeldRead();
    m_heldReadChanged.wakeAll();
}

void CFakeManagementProcessor::clearScripts()
{
    QMutexLocker locker(&m_mutex);
    m_scripts.clear();
    m_bodyScripts.clear();
    m_failedReads.clear();
    m_mergesBefore.clear();
    m_lostAnswers.clear();
    m_lateAnswers.clear();
}

void CFakeManagementProcessor::setDown(bool down)
{
    QMutexLocker locker(&m_mutex);
    m_down = down;
    m_downAfter = {};
    m_downAfterMatch = BodyMatch();
}

void CFakeManagementProcessor::setHanging(bool hanging)
{
    QMutexLocker locker(&m_mutex);
    m_hanging = hanging;
}

void CFakeManagementProcessor::setDropShare(int percent, DropPoint where, quint64 seed)
{
    QMutexLocker locker(&m_mutex);
    m_dropPercent = qBound(0, percent, 100);
    m_dropPoint = where;
    mp_dropRandom.reset();
    if (seed != 0) {
        const quint32 words[] = {quint32(seed), quint32(seed >> 32)};
        mp_dropRandom.reset(new QRandomGenerator(words));
    }
}

QStringList CFakeManagementProcessor::droppedRequests() const
{
    QMutexLocker locker(&m_mutex);
    return m_dropped;
}

void CFakeManagementProcessor::goDownAfter(const QByteArray& method, const QString& path, const BodyMatch& matches)
{
    QMutexLocker locker(&m_mutex);
    m_downAfter = qMakePair(method, path);
    m_downAfterMatch = matches;
}

// ---- log ----

QList<CFakeHttpRequest> CFakeManagementProcessor::requests() const
{
    return m_server.requests();
}

QStringList CFakeManagementProcessor::requestLines() const
{
    QStringList lines;
    for (const CFakeHttpRequest& request : m_server.requests())
        lines.append(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
    return lines;
}

void CFakeManagementProcessor::clearRequests()
{
    m_server.clearRequests();
}

QList<QByteArray> CFakeManagementProcessor::takenWrites(const QString& path) const
{
    QMutexLocker locker(&m_mutex);
    return m_takenWrites.value(path);
}

// ---- serving (server thread) ----

CFakeHttpResponse CFakeManagementProcessor::handle(const CFakeHttpRequest& request)
{
    QMutexLocker locker(&m_mutex);
    CFakeHttpResponse closed;
    closed.closeWithoutAnswer = true;
    if (m_down)
        return closed;
    if (m_hanging) {
        CFakeHttpResponse hang;
        hang.hang = true;
        return hang;
    }
    bool drop = false;
    DropPoint where = m_dropPoint;
    if (m_dropPercent > 0) {
        QRandomGenerator* random = mp_dropRandom ? mp_dropRandom.get() : QRandomGenerator::global();
        // Two draws for every request, dropped or not: the nth request's fate depends on the
        // seed and n only.
        drop = int(random->bounded(100)) < m_dropPercent;
        const bool beforeAnswer = random->bounded(2) == 1;
        if (where == DropAtEither)
            where = beforeAnswer ? DropBeforeAnswer : DropAtRequest;
    }
    const QString line = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    if (drop && where == DropAtRequest) {
        m_dropped.append(line + QStringLiteral(" (at request)"));
        return closed;
    }
    if (!m_downAfter.first.isEmpty() && m_downAfter.first == request.method && m_downAfter.second == request.path
        && (!m_downAfterMatch || m_downAfterMatch(request.body))) {
        m_down = true;
        m_downAfter = {};
        m_downAfterMatch = BodyMatch();
    }
    for (int i = 0; i < m_mergesBefore.size(); ++i) {
        const LostAnswer& merge = m_mergesBefore.at(i);
        if (merge.method != request.method || merge.path != request.path || !merge.matches
            || !merge.matches(request.body))
            continue;
        QJsonObject merged = QJsonDocument::fromJson(m_documents.value(request.path)).object();
        const QJsonObject changes = QJsonDocument::fromJson(merge.thenMerge).object();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            merged.insert(it.key(), it.value());
        m_documents.insert(request.path, QJsonDocument(merged).toJson(QJsonDocument::Compact));
        noteChanged(request.path);
        m_mergesBefore.removeAt(i);
        break;
    }
    CFakeHttpResponse response;
    bool scripted = false;
    for (BodyScript& entry : m_bodyScripts) {
        if (entry.method == request.method && entry.path == request.path && !entry.responses.isEmpty()
            && entry.matches && entry.matches(request.body)) {
            response = entry.responses.takeFirst();
            scripted = true;
            break;
        }
    }
    for (int i = 0; !scripted && request.method == "GET" && i < m_failedReads.size(); ++i) {
        FailedReads& entry = m_failedReads[i];
        if (!entry.armed || entry.path != request.path)
            continue;
        response = entry.responses.takeFirst();
        scripted = true;
        if (entry.responses.isEmpty())
            m_failedReads.removeAt(i);
    }
    for (auto& entry : m_scripts) {
        if (scripted)
            break;
        const bool methodMatches = entry.first.first == "*" || entry.first.first == request.method;
        if (methodMatches && entry.first.second == request.path && !entry.second.isEmpty()) {
            response = entry.second.takeFirst();
            scripted = true;
            break;
        }
    }
    if (!scripted)
        response = handleUnscripted(request);
    for (int i = 0; !scripted && response.status >= 200 && response.status < 300 && i < m_lostAnswers.size(); ++i) {
        const LostAnswer& lost = m_lostAnswers.at(i);
        if (lost.method != request.method || lost.path != request.path || !lost.matches || !lost.matches(request.body))
            continue;
        if (!lost.thenMerge.isEmpty()) {
            QJsonObject merged = QJsonDocument::fromJson(m_documents.value(request.path)).object();
            const QJsonObject changes = QJsonDocument::fromJson(lost.thenMerge).object();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                merged.insert(it.key(), it.value());
            m_documents.insert(request.path, QJsonDocument(merged).toJson(QJsonDocument::Compact));
            noteChanged(request.path);
        }
        m_lostAnswers.removeAt(i);
        m_dropped.append(line + QStringLiteral(" (before answer)"));
        return closed;
    }
    if (m_heldRead.phase == HeldRead::Armed && request.method == "GET" && request.path == m_heldRead.path
        && request.connection == m_heldRead.connection) {
        // The answer leaves once the test lets it.
        const bool answerAtRelease = m_heldRead.answer == AnswerAtRelease;
        m_heldRead.phase = HeldRead::Held;
        m_heldReadChanged.wakeAll();
        const QDeadlineTimer deadline(m_heldRead.boundMs);
        while (m_heldRead.phase == HeldRead::Held) {
            if (!m_heldReadChanged.wait(&m_mutex, deadline)) {
                m_heldRead = HeldRead();
                break;
            }
        }
        if (answerAtRelease && !scripted)
            response = handleUnscripted(request);
    }
    if (drop) {
        // The request has had its effect; only its answer never leaves.
        m_dropped.append(line + QStringLiteral(" (before answer)"));
        return closed;
    }
    for (int i = 0; i < m_lateAnswers.size(); ++i) {
        const LateAnswer& late = m_lateAnswers.at(i);
        if (late.method == request.method && late.path == request.path) {
            response.delayMs = std::max(response.delayMs, late.delayMs);
            // Said in the answer, so that the client never sends its next request on it.
            response.closeAfterAnswer = true;
            response.withHeader("Connection", "close");
            m_lateAnswers.removeAt(i);
            break;
        }
    }
    if (m_answerDelayMaxMs > 0) {
        // Spread over the span in steps of a tenth, so that the answers of side-by-side clients
        // do not all leave in the same moment.
        const int span = m_answerDelayMaxMs - m_answerDelayMinMs;
        const int delayMs = m_answerDelayMinMs + span * (m_delayedAnswers++ % 11) / 10;
        response.delayMs = std::max(response.delayMs, delayMs);
    }
    return response;
}

const CFakeManagementProcessor::Provider* CFakeManagementProcessor::ownerOf(const QString& path) const
{
    for (const Provider& provider : m_providers) {
        if (path == provider.href || path.startsWith(provider.href + QLatin1Char('/')))
            return &provider;
    }
    return nullptr;
}

CFakeHttpResponse CFakeManagementProcessor::createProvider(const QByteArray& description, QString* href)
{
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(description, &error);
    const QJsonObject object = parsed.object();
    if (error.error != QJsonParseError::NoError || !parsed.isObject() || object.value(QStringLiteral("Id")).toString().isEmpty())
        return errorAnswer(400, QStringLiteral("provider description without an Id"));
    Provider provider;
    provider.href = QStringLiteral("%1/%2").arg(kProvidersPath).arg(m_nextProvider++);
    provider.id = object.value(QStringLiteral("Id")).toString();
    provider.name = object.value(QStringLiteral("Name")).toString();
    for (const QJsonValue& ns : object.value(QStringLiteral("Namespaces")).toArray()) {
        const QString resource = provider.href + QLatin1Char('/') + ns.toObject().value(QStringLiteral("Path")).toString();
        provider.resources.append(resource);
        m_documents.insert(resource, QByteArray());
        noteChanged(resource);
        for (const QJsonValue& page : ns.toObject().value(QStringLiteral("Pages")).toArray()) {
            const QString pagePath = resource + QLatin1Char('/') + page.toObject().value(QStringLiteral("Path")).toString();
            m_documents.insert(pagePath, QByteArray());
            noteChanged(pagePath);
        }
    }
    m_providers.append(provider);
    if (href)
        *href = provider.href;
    return jsonAnswer(201, QJsonObject{{QStringLiteral("href"), provider.href}})
        .withHeader("Location", provider.href.toLatin1());
}

CFakeHttpResponse CFakeManagementProcessor::handleUnscripted(const CFakeHttpRequest& request)
{
    const QString& path = request.path;
    const QByteArray& method = request.method;
    if (path == QLatin1String("/") && method == "GET")
        return jsonAnswer(200, QJsonObject{{QStringLiteral("Name"), QStringLiteral("Fake management processor")}});
    const QByteArray token = request.header("X-Auth-Token");
    const bool ownToken = !m_token.isEmpty() && token == m_token;
    if (!ownToken && !(m_sessionCheck && !token.isEmpty() && m_sessionCheck(token)))
        return errorAnswer(401, QStringLiteral("no valid session"));

    if (path == kProvidersPath) {
        if (method == "GET") {
            QStringList hrefs;
            for (const Provider& provider : qAsConst(m_providers))
                hrefs.append(provider.href);
            hrefs += m_extraListEntries;
            return jsonAnswer(200, QJsonObject{{QStringLiteral("links"),
                                                QJsonObject{{QStringLiteral("Member"), hrefList(hrefs)}}}});
        }
        if (method == "POST")
            return createProvider(request.body, nullptr);
        return errorAnswer(405, QStringLiteral("method not allowed"));
    }
    if (path == kManagersPath && method == "GET")
        return jsonAnswer(200, QJsonObject{{QStringLiteral("links"),
                                            QJsonObject{{QStringLiteral("Member"), hrefList({m_managerLink})}}}});
    if (path == kManagerPath && method == "GET") {
        QJsonObject manager{{QStringLiteral("Id"), QStringLiteral("1")}};
        if (!m_firmwareVersion.isEmpty())
            manager.insert(QStringLiteral("Firmware"),
                           QJsonObject{{QStringLiteral("Current"),
                                        QJsonObject{{QStringLiteral("VersionString"), m_firmwareVersion}}}});
        if (!m_virtualMediaLink.isEmpty())
            manager.insert(QStringLiteral("links"),
                           QJsonObject{{QStringLiteral("VirtualMedia"),
                                        QJsonObject{{QStringLiteral("href"), m_virtualMediaLink}}}});
        return jsonAnswer(200, manager);
    }
    if (path == kVirtualMediaPath && method == "GET") {
        QStringList drives;
        for (int i = 1; i <= m_drives.size(); ++i)
            drives.append(QStringLiteral("%1/%2").arg(kVirtualMediaPath).arg(i));
        return jsonAnswer(200, QJsonObject{{QStringLiteral("links"),
                                            QJsonObject{{QStringLiteral("Member"), hrefList(drives)}}}});
    }
    if (path.startsWith(kVirtualMediaPath + QLatin1Char('/'))) {
        bool isNumber = false;
        const int drive = path.mid(kVirtualMediaPath.size() + 1).toInt(&isNumber);
        if (isNumber && drive >= 1 && drive <= m_drives.size())
            return handleDrive(drive, request);
    }
    if (path == kSystemsPath && method == "GET")
        return jsonAnswer(200, QJsonObject{{QStringLiteral("links"),
                                            QJsonObject{{QStringLiteral("Member"), hrefList({kSystemPath})}}}});
    if (path == kSystemPath) {
        if (method == "GET")
            return jsonAnswer(200, QJsonObject{{QStringLiteral("Id"), QStringLiteral("1")},
                                               {QStringLiteral("PowerState"), QStringLiteral("On")}});
        if (method != "POST")
            return errorAnswer(405, QStringLiteral("method not allowed"));
        const QJsonObject action = QJsonDocument::fromJson(request.body).object();
        const QString resetType = action.value(QStringLiteral("ResetType")).toString();
        if (action.value(QStringLiteral("Action")).toString() != QLatin1String("Reset") || resetType.isEmpty())
            return errorAnswer(400, QStringLiteral("unknown action"));
        m_resets.append(resetType);
        return jsonAnswer(200, QJsonObject{});
    }
    if (isStorePath(path)) {
        if (method != "PUT")
            return errorAnswer(405, QStringLiteral("method not allowed"));
        if (!request.body.startsWith("\x1f\x8b"))
            return errorAnswer(400, QStringLiteral("payload is not gzip"));
        m_payloads.insert(path, request.body);
        return jsonAnswer(200, QJsonObject{});
    }

    const Provider* owner = ownerOf(path);
    if (owner && method != "GET" && owner->id == kProviderId
        && request.header("X-WVLM-RIS-Provider-ID") != kProviderId.toLatin1())
        return errorAnswer(403, QStringLiteral("provider header missing"));
    if (owner && path == owner->href) {
        if (method == "GET")
            return jsonAnswer(200, QJsonObject{{QStringLiteral("Id"), owner->id},
                                               {QStringLiteral("Name"), owner->name},
                                               {QStringLiteral("Resources"), hrefList(owner->resources)}});
        if (method == "DELETE") {
            const QString href = owner->href;
            for (int i = 0; i < m_providers.size(); ++i) {
                if (m_providers.at(i).href == href) {
                    removeProviderAt(i);
                    break;
                }
            }
            return jsonAnswer(200, QJsonObject{});
        }
        return errorAnswer(405, QStringLiteral("method not allowed"));
    }
    if (!m_documents.contains(path))
        return errorAnswer(404, QStringLiteral("no such resource"));
    QByteArray& stored = m_documents[path];
    if (method == "GET") {
        if (stored.isEmpty()) {
            CFakeHttpResponse empty;
            empty.status = 204;
            return empty;
        }
        CFakeHttpResponse answer = CFakeHttpResponse::json(200, stored);
        const QByteArray tag = entityTagLocked(path);
        if (!tag.isEmpty())
            answer.withHeader("ETag", tag);
        // The read itself is news to such a processor: the next reader gets another tag.
        if (m_tagChurn == TagMovesAtEachRead)
            noteChanged(path);
        return answer;
    }
    if (method == "PUT" || method == "PATCH") {
        if (m_conditionRefusal != 0 && request.hasHeader("If-Match")) {
            ++m_refusedConditional[path];
            return errorAnswer(m_conditionRefusal, QStringLiteral("If-Match is not supported"));
        }
        if (m_tagChurn == TagMovesUnderEachWrite)
            noteChanged(path);
        // Before anything of it is taken: the page is no longer as the writer read it.
        if (!preconditionHolds(request)) {
            ++m_refusedConditional[path];
            return errorAnswer(412, QStringLiteral("the page changed since the tag named in If-Match"));
        }
        QJsonParseError error;
        const QJsonDocument body = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !body.isObject())
            return errorAnswer(400, QStringLiteral("body is not a JSON object"));
        QJsonObject result = body.object();
        if (method == "PATCH") {
            result = QJsonDocument::fromJson(stored).object();
            const QJsonObject changes = body.object();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                result.insert(it.key(), it.value());
        }
        stored = QJsonDocument(result).toJson(QJsonDocument::Compact);
        noteChanged(path);
        m_takenWrites[path].append(request.body);
        for (FailedReads& entry : m_failedReads) {
            if (!entry.armed && path == entry.armPath && (!entry.armMatch || entry.armMatch(request.body))) {
                entry.armed = true;
                break;
            }
        }
        if (m_heldRead.phase == HeldRead::WaitingForWrite && path == m_heldRead.armPath
            && (!m_heldRead.armMatch || m_heldRead.armMatch(request.body))) {
            m_heldRead.phase = HeldRead::Armed;
            m_heldRead.connection = request.connection;
        }
        return jsonAnswer(200, QJsonObject{});
    }
    return errorAnswer(405, QStringLiteral("method not allowed"));
}

CFakeHttpResponse CFakeManagementProcessor::handleDrive(int drive, const CFakeHttpRequest& request)
{
    Drive& state = m_drives[drive - 1];
    if (request.method == "GET") {
        return jsonAnswer(200, QJsonObject{{QStringLiteral("Id"), QString::number(drive)},
                                           {QStringLiteral("MediaTypes"), QJsonArray::fromStringList(state.mediaTypes)},
                                           {QStringLiteral("Image"), state.image.isEmpty() ? QJsonValue()
                                                                                            : QJsonValue(state.image)},
                                           {QStringLiteral("Inserted"), !state.image.isEmpty()}});
    }
    if (request.method != "POST")
        return errorAnswer(405, QStringLiteral("method not allowed"));
    const QJsonObject action = QJsonDocument::fromJson(request.body).object();
    const QString name = action.value(QStringLiteral("Action")).toString();
    if (name == QLatin1String("InsertVirtualMedia")) {
        const QString image = action.value(QStringLiteral("Image")).toString();
        if (!state.image.isEmpty() || image.isEmpty())
            return errorAnswer(400, QStringLiteral("drive busy or no image given"));
        state.image = image;
        return jsonAnswer(200, QJsonObject{});
    }
    if (name == QLatin1String("EjectVirtualMedia")) {
        if (state.image.isEmpty())
            return errorAnswer(400, QStringLiteral("nothing inserted"));
        state.image.clear();
        return jsonAnswer(200, QJsonObject{});
    }
    return errorAnswer(400, QStringLiteral("unknown action"));
}
