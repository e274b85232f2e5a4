// Update requests from the appliance's server profiles and server hardware: which servers of
// known hosts take part, what each request carries, when it counts as changed, and into which
// set the poll hands it on (job manager, unreachable processors, provider registration).
#include "tessurainterface.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <atomic>

#include "hintent.h"
#include "log.h"
#include "nodedata.h"
#include "processoraddresses.h"
#include "rismanager.h"
#include "servicestop.h"
#include "tessuratext.h"
#include "vykprobebatch.h"

using namespace TessuraText;

namespace {

const QString kMembers = QStringLiteral("members");
const QString kNotApplicable = QStringLiteral("NA");

std::atomic<bool> g_loopbackProcessorsAllowed{false};

QString textOf(const HSharedPtr& object, const QString& name)
{
    bool present = false;
    const QString value = object ? object->gs(name, present) : QString();
    return present ? value : QString();
}

bool boolOf(const HSharedPtr& object, const QString& name)
{
    bool present = false;
    const bool value = object ? object->gb(name, present) : false;
    return present && value;
}

// The last piece of a text split at every "/", empty pieces kept.
QString lastSegment(const QString& text)
{
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? text : text.mid(slash + 1);
}

bool containsIgnoringCase(const QStringList& list, const QString& value)
{
    return list.contains(value, Qt::CaseInsensitive);
}

// A bundle path as the appliance sends it: the body, trimmed, unquoted when it is a JSON string.
QString bundlePathOf(const QByteArray& body)
{
    QString path = QString::fromUtf8(body.left(body.indexOf('\0') < 0 ? body.size() : body.indexOf('\0'))).trimmed();
    if (path.startsWith(QLatin1Char('"'))) {
        const QJsonDocument wrapped = QJsonDocument::fromJson("[" + path.toUtf8() + "]");
        const QJsonArray values = wrapped.array();
        path = values.size() == 1 && values.first().isString() ? values.first().toString().trimmed() : QString();
    }
    return path;
}

// The engine is fetched from the bundle path: only a plain http or https URL may name it.
bool isUsableBundlePath(const QString& path)
{
    for (const QChar c : path) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('"') || c == QLatin1Char('\'')
            || c == QLatin1Char('\\') || c == QLatin1Char('`'))
            return false;
    }
    const QUrl url(path, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty() && url.userInfo().isEmpty();
}

} // namespace

// ---- shared ----

int CTessuraInterface::getRequestStatusFromString(const QString& state)
{
    struct Entry {
        const char* text;
        int status;
    };
    static const Entry table[] = {{"Pending", kStatusPending},     {"Scheduled", kStatusScheduled},
                                  {"ScheduleDelayed", kStatusScheduleDelayed}, {"Idle", kStatusIdle},
                                  {"Uninitialized", kStatusUninitialized}};
    // The appliance and the processors do not agree on letter case; a state read in another
    // case must not drop a pending server.
    for (const Entry& entry : table) {
        if (state.compare(QLatin1String(entry.text), Qt::CaseInsensitive) == 0)
            return entry.status;
    }
    return kStatusOther;
}

QString CTessuraInterface::hostKeyFor(const QString& profileUuid) const
{
    return m_hostKeyByLowerUuid.value(profileUuid.toLower());
}

void CTessuraInterface::noteTokenTarget(const CTessuraRequest& request)
{
    QMutexLocker locker(&m_tokenTargetsMutex);
    m_tokenTargets.insert(request.m_serverProfileUuid, qMakePair(request.m_applianceIp, request.m_serverHardwareId));
}

TessuraRequestList CTessuraInterface::copies(const TessuraRequestList& requests)
{
    TessuraRequestList result;
    result.reserve(requests.size());
    for (const TessuraRequestPtr& request : requests)
        result.append(TessuraRequestPtr(new CTessuraRequest(*request)));
    return result;
}

bool CTessuraInterface::isUsablePathSegment(const QString& segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return false;
    for (const QChar c : segment) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('/') || c == QLatin1Char('\\')
            || c == QLatin1Char('?') || c == QLatin1Char('#') || c == QLatin1Char('%'))
            return false;
    }
    return true;
}

// ---- server profiles ----

int CTessuraInterface::filterTessuraServerProfiles(const TessuraAppliancePtr& appliance)
{
    if (!appliance || !m_tessuraServerProfileData)
        return RC_FAILURE;
    const QString address = viewOf(appliance).address;
    KYT_LOG_DEBUG(QStringLiteral("Filtering Server Profiles"));
    (void)m_tessuraServerProfileData->changeBasicToList(kMembers);
    bool ok = false;
    const HIntentList profiles = m_tessuraServerProfileData->ghl(kMembers, ok);
    KYT_LOG_INFO(QStringLiteral("Number of Server Profiles resources are available is %1").arg(profiles.size()));

    // Requests of this appliance that no profile takes up in this pass.
    QStringList unseen;
    for (auto it = m_tessuraRequestHashByTSUUID.constBegin(); it != m_tessuraRequestHashByTSUUID.constEnd(); ++it) {
        if (it.value()->m_applianceIp == address)
            unseen.append(it.key());
    }
    int result = RC_FAILURE;
    for (const HSharedPtr& profile : profiles) {
        const QString uuid = textOf(profile, QStringLiteral("uuid"));
        if (uuid.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("A server profile without uuid is skipped"));
            continue;
        }
        if (containsIgnoringCase(m_removedHostUUIDs, uuid) && !m_removedHostProfileUUIDs.contains(uuid))
            m_removedHostProfileUUIDs.append(uuid);
        const QString hostKey = hostKeyFor(uuid);
        if (hostKey.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 not exists in the m_tessuraHostDataHashByTSUUID").arg(uuid));
            continue;
        }
        const HSharedPtr firmware = profile->gh(QStringLiteral("firmware"), ok);
        if (!firmware) {
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 has no firmware settings; skipped").arg(uuid));
            continue;
        }
        const QString installType = textOf(firmware, QStringLiteral("firmwareInstallType"));
        if (installType.compare(QLatin1String("FirmwareOnlyOfflineMode"), Qt::CaseInsensitive) == 0) {
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 skipped as request is an offline request").arg(uuid));
            continue;
        }
        TessuraRequestPtr request = m_tessuraRequestHashByTSUUID.value(uuid);
        if (!request) {
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 does not exist in m_tessuraRequestHashByTSUUID, "
                                        "creating a new Tessura request object")
                             .arg(uuid));
            request = TessuraRequestPtr(new CTessuraRequest());
            const hostData host = m_tessuraHostDataHashByTSUUID.value(hostKey);
            request->m_hostId = host.hostId;
            request->m_hostIp = host.hostIp;
            request->m_vcenterIp = host.vCenterIp;
            request->m_applianceIp = address;
            request->m_serverProfileUuid = uuid;
            request->m_installType = installType;
            request->m_profileForceInstall = boolOf(firmware, QStringLiteral("forceInstallFirmware"));
            request->m_qomId = lastSegment(textOf(firmware, QStringLiteral("firmwareBaselineUri")));
            request->m_scheduleDateTime = textOf(firmware, QStringLiteral("firmwareScheduleDateTime"));
            request->m_updateStatus = kStatusIdle;
            request->m_newOrChanged = true;
            m_tessuraRequestHashByTSUUID.insert(uuid, request);
            m_tessuraSHUriIdHashByTSUUID.insert(lastSegment(textOf(profile, QStringLiteral("serverHardwareUri"))), uuid);
        } else {
            unseen.removeAll(uuid);
            KYT_LOG_DEBUG(QStringLiteral("Tessura profile UUID %1 exists in m_tessuraRequestHashByTSUUID").arg(uuid));
            bool baselineChanged = false;
            if (isRequestChanged(firmware, request.data(), baselineChanged)) {
                request->m_newOrChanged = true;
                KYT_LOG_INFO(QStringLiteral("Server Profile UUID %1 request is changed").arg(uuid));
                if (baselineChanged) {
                    result = getTessuraBaselineBundleFilePath(appliance, request.data());
                    if (result == RC_FAILURE) {
                        KYT_LOG_INFO(QStringLiteral("Skipping Tessura Request %1, retrieving baseline bundle path "
                                                    "failed")
                                         .arg(uuid));
                        continue;
                    }
                }
            }
        }
        KYT_LOG_DEBUG(QStringLiteral("Tessura profile with Pending request UUID : %1 Install Type : %2 Force Flag : %3 "
                                     "(profile %4) bp xml path : %5")
                          .arg(uuid, request->m_installType)
                          .arg(request->m_forceInstall ? 1 : 0)
                          .arg(request->m_profileForceInstall ? 1 : 0)
                          .arg(request->m_qomUri));
        result = RC_OK;
    }
    if (!unseen.isEmpty()) {
        // A partial or empty collection says nothing about what the appliance no longer lists:
        // deregistering on it would strip the provider from servers that are still managed.
        if (!m_lastCollectionComplete) {
            KYT_LOG_WARN(QStringLiteral("%1 requests of Tessura Appliance IP %2 not seen in an incomplete collection; "
                                        "none is taken as removed")
                             .arg(unseen.size())
                             .arg(address));
        } else {
            KYT_LOG_ERROR(QStringLiteral("Total %1, requests removed from tessura").arg(unseen.size()));
            for (const QString& uuid : qAsConst(unseen)) {
                if (!m_removedProfileUUIDs.contains(uuid))
                    m_removedProfileUUIDs.append(uuid);
            }
        }
    }
    return result;
}

bool CTessuraInterface::isRequestChanged(const HSharedPtr& firmware, CTessuraRequest* request, bool& baselineChanged)
{
    if (!firmware || !request || !boolOf(firmware, QStringLiteral("manageFirmware")))
        return false;
    const QString installType = textOf(firmware, QStringLiteral("firmwareInstallType"));
    const QString baselineId = lastSegment(textOf(firmware, QStringLiteral("firmwareBaselineUri")));
    const QString schedule = textOf(firmware, QStringLiteral("firmwareScheduleDateTime"));
    // Read at every poll: the profile's flag is part of the order, as its baseline and install
    // type are. The page's flag (m_forceInstall) is the one a run takes, read by the hardware pass.
    const bool profileForce = boolOf(firmware, QStringLiteral("forceInstallFirmware"));
    bool changed = false;
    if (request->m_installType.isEmpty()) {
        request->m_installType = installType;
        request->m_forceInstall = profileForce;
        request->m_profileForceInstall = profileForce;
        request->m_qomId = baselineId;
        baselineChanged = true;
        changed = true;
    } else {
        if (installType.compare(request->m_installType, Qt::CaseInsensitive) != 0) {
            request->m_installType = installType;
            changed = true;
        }
        if (profileForce != request->m_profileForceInstall) {
            request->m_profileForceInstall = profileForce;
            changed = true;
        }
        if (baselineId != request->m_qomId) {
            request->m_qomId = baselineId;
            // The old baseline's path must not travel with the new baseline; the look-up that
            // follows fills it, and a failed one leaves it empty so it is asked for again.
            request->m_qomUri.clear();
            baselineChanged = true;
            changed = true;
        }
        if (request->m_updateStatus == kStatusCompleted)
            changed = true;
    }
    // The profile and the processor may write one schedule in two ways ("…:00Z", "…:00.000Z"):
    // the same instant is the same schedule, or it would count as changed at every poll.
    if (request->m_scheduled && !COrderVerdict::isSameSchedule(schedule, request->m_scheduleDateTime)) {
        KYT_LOG_INFO(QStringLiteral("Schedule details updated with schedule time %1").arg(schedule));
        request->m_scheduleDateTime = schedule;
        changed = true;
    }
    return changed;
}

RetCode CTessuraInterface::getTessuraBaselineBundleFilePath(const TessuraAppliancePtr& appliance,
                                                            CTessuraRequest* request)
{
    if (!appliance || !request)
        return RC_FAILURE;
    const CApplianceView view = viewOf(appliance);
    KYT_LOG_INFO(QStringLiteral("Getting baseline bp file location from Tessura Appliance : %1 QOM : %2")
                     .arg(view.address, request->m_qomId));
    request->m_qomUri.clear();
    RetCode result = RC_FAILURE;
    QString headers;
    CRestOutcome outcome;
    if (!isUsablePathSegment(request->m_qomId)) {
        KYT_LOG_ERROR(QStringLiteral("Baseline ID \"%1\" of Tessura profile UUID %2 cannot stand in a request path; "
                                     "no bundle path asked for")
                          .arg(request->m_qomId.left(64), request->m_serverProfileUuid));
        setConnectionStatus(appliance, result);
        return result;
    }
    if (!m_pollClient || m_pollClientAddress != view.address) {
        KYT_LOG_INFO(QStringLiteral("Getting baseline bp file location : NAPI object is NULL"));
    } else if (sessionHeaders(view, headers)) {
        const QString url = applianceUrl(view.address, QStringLiteral("/rest/firmware-drivers/%1/bpMetaFilePath")
                                                           .arg(QString::fromLatin1(QUrl::toPercentEncoding(request->m_qomId))));
        KYT_LOG_DEBUG(QStringLiteral("URL Path        : %1").arg(url));
        KYT_LOG_DEBUG(QStringLiteral("Custom Header   : %1").arg(maskedHeaders(headers)));
        if (!clientGet(url, headers, outcome)) {
            KYT_LOG_INFO(QStringLiteral("Getting baseline bp file location : NAPI Connection Error"));
            result = RC_APPLIANCE_CONNECTION_FAILED;
        } else {
            result = validateHttpResponseCode(outcome.headers);
            if (result == RC_OK) {
                const QString path = bundlePathOf(outcome.body);
                if (path.isEmpty()) {
                    result = RC_FAILURE;
                } else if (!isUsableBundlePath(path)) {
                    KYT_LOG_ERROR(QStringLiteral("Bundle path of baseline %1 from Tessura Appliance IP %2 is no http "
                                                 "or https URL; refused")
                                      .arg(request->m_qomId, view.address));
                    result = RC_FAILURE;
                } else {
                    request->m_qomUri = path;
                }
            }
            if (result == RC_FAILURE)
                result = validateTessuraRestResponseCode(outcome.body);
        }
    }
    if (result != RC_OK)
        logResponseError(view.address, outcome);
    setConnectionStatus(appliance, result);
    return result;
}

// ---- server hardware ----

bool CTessuraInterface::isHigherThanTorr9(const QString& model)
{
    return model.contains(QLatin1String("Vyk5"), Qt::CaseInsensitive);
}

bool CTessuraInterface::isIpv6LinkLocalAddress(const QString& address)
{
    return address.startsWith(QLatin1String("FE80:"), Qt::CaseInsensitive);
}

void CTessuraInterface::setLoopbackProcessorsAllowed(bool allowed)
{
    g_loopbackProcessorsAllowed = allowed;
}

void CTessuraInterface::getVykIpList(const HSharedPtr& mpHostInfo, QStringList& addresses)
{
    collectVykAddresses(mpHostInfo, addresses, true);
}

void CTessuraInterface::collectVykAddresses(const HSharedPtr& mpHostInfo, QStringList& addresses, bool log)
{
    addresses.clear();
    if (!mpHostInfo)
        return;
    bool ok = false;
    (void)mpHostInfo->changeBasicToList(QStringLiteral("mpIpAddresses"));
    const HIntentList entries = mpHostInfo->ghl(QStringLiteral("mpIpAddresses"), ok);
    for (const HSharedPtr& entry : entries) {
        const QString given = textOf(entry, QStringLiteral("address")).trimmed();
        QHostAddress parsed;
        // The processor receives a session token: only a literal IP address may name it, never a
        // text that could carry a host name, a user, a port or a path.
        if (given.isEmpty() || !parsed.setAddress(given)) {
            if (log)
                KYT_LOG_ERROR(QStringLiteral("Vyk address \"%1\" is no IP address; left out").arg(given.left(64)));
            continue;
        }
        if (parsed.isLinkLocal() || isIpv6LinkLocalAddress(given)) {
            if (log)
                KYT_LOG_INFO(QStringLiteral("Skipping IPv6 link local IP %1").arg(given));
            continue;
        }
        if (parsed.isNull() || parsed == QHostAddress(QHostAddress::AnyIPv4) || parsed == QHostAddress(QHostAddress::AnyIPv6)
            || parsed.isMulticast() || parsed.isBroadcast() || (parsed.isLoopback() && !g_loopbackProcessorsAllowed)) {
            if (log)
                KYT_LOG_ERROR(QStringLiteral("Vyk address %1 cannot be a management processor; left out").arg(given));
            continue;
        }
        parsed.setScopeId(QString());
        const QString plain = parsed.toString();
        if (addresses.contains(plain))
            continue;
        addresses.append(plain);
        if (log)
            KYT_LOG_INFO(QStringLiteral("Vyk IP %1 added to list").arg(plain));
    }
}

RetCode CTessuraInterface::checkVykConnectivity(CTessuraRequest* request, const QStringList& addresses)
{
    return checkVykConnectivity(request, addresses, nullptr, -1);
}

RetCode CTessuraInterface::checkVykConnectivity(CTessuraRequest* request, const QStringList& addresses,
                                                CVykProbeBatch* probes, int probe)
{
    KYT_LOG_INFO(QStringLiteral("In %1").arg(QStringLiteral("checkVykConnectivity")));
    if (!request)
        return RC_FAILURE;
    if (!mp_risManager) {
        KYT_LOG_ERROR(QStringLiteral("No state publisher: the Vyk connectivity of %1 cannot be checked")
                          .arg(request->m_serverProfileUuid));
        return RC_FAILURE;
    }
    KYT_LOG_INFO(QStringLiteral("Checking connectivity for %1 number of Vyk's").arg(addresses.size()));
    int result = RC_FAILURE;
    QString answered;
    if (probes && probes->candidates(probe) == addresses) {
        result = probes->result(probe, answered);
    } else {
        NodeDataPtr node(new CNodeData());
        node->m_vykIpCandidates = addresses;
        result = mp_risManager->checkVykConnectivity(node);
        answered = node->m_vykIp;
    }
    if (result == RC_OK && answered.isEmpty())
        result = RC_FAILURE;
    if (result != RC_OK) {
        // A probe the stop cut says nothing of the processor; the poll hands none of it on, and
        // tells the stop's cut once for all its servers.
        if (CServiceStop::hasBegun())
            KYT_LOG_DEBUG(QStringLiteral("The service's stop cut the connectivity test of the Vyk of %1")
                              .arg(request->m_serverProfileUuid));
        else
            KYT_LOG_ERROR(QStringLiteral("Failed to set an Vyk ip from the list of Vyk"));
        return RetCode(result);
    }
    // Another answering address of the same processor is where the order is carried out, not a
    // change of the order: the node takes it in place (signalProcessorsAnswered), and nothing
    // is handed over or run again for it.
    request->m_vykIp = answered;
    return RC_OK;
}

std::unique_ptr<CVykProbeBatch> CTessuraInterface::startVykProbes(const HIntentList& servers,
                                                                  QHash<int, int>& probeOfServer) const
{
    probeOfServer.clear();
    if (!mp_risManager)
        return nullptr;
    // The servers the filter below will probe, found by its own tests in its own order; one it
    // ends up not probing only leaves a probe unread, one it probes without a probe here is
    // probed then.
    QList<QStringList> lists;
    for (int i = 0; i < servers.size(); ++i) {
        const HSharedPtr& server = servers.at(i);
        if (!server)
            continue;
        const QString hardwareId = lastSegment(textOf(server, QStringLiteral("uri")));
        if (!m_tessuraSHUriIdHashByTSUUID.contains(hardwareId))
            continue;
        const QString uuid = m_tessuraSHUriIdHashByTSUUID.value(hardwareId);
        if (!m_tessuraRequestHashByTSUUID.value(uuid) || isHigherThanTorr9(textOf(server, QStringLiteral("mpModel")).trimmed()))
            continue;
        const HSharedPtr installStateObject = server->getTreePathHIntent(
            {QStringLiteral("serverSettings"), QStringLiteral("firmwareAndDriversInstallState")});
        if (!installStateObject)
            continue;
        const QString installState = textOf(installStateObject, QStringLiteral("installState"));
        if (installState.compare(QLatin1String("Uninitialized"), Qt::CaseInsensitive) == 0) {
            if (containsIgnoringCase(m_tessuraUninitializedCompletedTSUUIDs, uuid))
                continue;
        } else {
            const int status = getRequestStatusFromString(installState);
            if (status != kStatusPending && status != kStatusScheduled && status != kStatusScheduleDelayed)
                continue;
            if (textOf(server, QStringLiteral("powerState")).compare(QLatin1String("On"), Qt::CaseInsensitive) != 0)
                continue;
        }
        bool ok = false;
        QStringList addresses;
        collectVykAddresses(server->gh(QStringLiteral("mpHostInfo"), ok), addresses, false);
        if (addresses.isEmpty())
            continue;
        // In the order the filter below offers the server's session.
        addresses = mp_processorAddresses->sessionOrder(m_tessuraRequestHashByTSUUID.value(uuid)->m_hostId, addresses);
        probeOfServer.insert(i, lists.size());
        lists.append(addresses);
    }
    if (lists.isEmpty())
        return nullptr;
    return std::make_unique<CVykProbeBatch>(lists);
}

RetCode CTessuraInterface::populateForceFlagData(CTessuraRequest* request, const QString& vykIP,
                                                 const QString& profileUUID, bool* sessionRefused)
{
    if (sessionRefused)
        *sessionRefused = false;
    KYT_LOG_INFO(QStringLiteral("In %1").arg(QStringLiteral("populateForceFlagData")));
    if (!request || !mp_risManager)
        return RC_FAILURE;
    NodeDataPtr node(new CNodeData());
    node->m_vykIp = vykIP;
    KYT_LOG_INFO(QStringLiteral("Populating %1 IP for forceFlag retrieval, UUID %2").arg(vykIP, profileUUID));
    QMutexLocker locker(&m_mutex);
    QString token;
    const int tokenResult = generateVykToken(profileUUID, token, false, QString(), QString());
    if (tokenResult != RC_OK) {
        const QString text =
            QStringLiteral("Failed to read the force flag from Vyk : %1 - Failed to generate the Vyk token").arg(vykIP);
        // The stop's cut is told once by the pass, not at every server it cut.
        if (tokenResult == RC_CUT_BY_STOP || CServiceStop::hasBegun())
            KYT_LOG_DEBUG(text);
        else
            KYT_LOG_INFO(text);
        return RetCode(tokenResult);
    }
    node->m_vykToken = token;
    node->m_jobId = profileUUID;
    // The host whose node's last state write this read checks first, as every read of the page
    // does; known from the host data before the order is first handed over.
    const QString hostKey = hostKeyFor(profileUUID);
    node->m_nodeId = hostKey.isEmpty() ? request->m_hostId : m_tessuraHostDataHashByTSUUID.value(hostKey).hostId;
    node->m_state = CNodeData::NODE_PENDING;
    NodeDataList nodes{node};
    QList<COrderVerdict::Order> pageOrders;
    const qint64 readStartedMs = QDateTime::currentMSecsSinceEpoch();
    mp_risManager->getForceFlagInfo(nodes, &pageOrders);
    if (sessionRefused)
        *sessionRefused = (node->m_risMarks & CNodeData::RIS_MARK_TOKEN_REFUSED) != 0;
    // Settings read without "ForceInstall" are read all the same: the appliance wrote no force,
    // which is the flag false. Only settings the processor would not give leave the flag unread.
    request->m_forceFlagRead = node->m_state != CNodeData::NODE_FORCE_FLAG_UNREADABLE;
    // What the page itself holds, with the moment its read began and the order it names: the
    // order verdict's sign of a retry. Neither the appliance's own state nor the profile's order
    // ever stands in for them.
    request->m_settingsReadMs = request->m_forceFlagRead ? readStartedMs : 0;
    request->m_settingsState = request->m_forceFlagRead ? node->m_vykInstallState : QString();
    request->m_settingsOrder =
        request->m_forceFlagRead && !pageOrders.isEmpty() ? pageOrders.first() : COrderVerdict::Order();
    if (request->m_forceFlagRead) {
        // The flag a run that starts takes; no change of the order on its own: only what the
        // profile names is (the profile pass marks a change of its flag), so a flag the page alone
        // names, "Pending" or not, starts nothing.
        const bool flag = node->m_state == CNodeData::NODE_FORCE_FLAG_READ && node->m_forceFlag;
        request->m_forceInstall = flag;
        KYT_LOG_DEBUG(QStringLiteral("Updated forceFlag value %1 for IP %2").arg(flag ? 1 : 0).arg(vykIP));
    } else if (CServiceStop::hasBegun()) {
        // A read the stop cut: told once for the pass, which hands nothing of it on.
        KYT_LOG_DEBUG(QStringLiteral("The service's stop cut the force flag's read from Vyk : %1").arg(vykIP));
    } else {
        // Once per poll; the order it holds back is logged as an error once, at the hand-over.
        KYT_LOG_WARN(QStringLiteral("Failed to read the force flag from Vyk : %1").arg(vykIP));
    }
    // A processor that told nothing of its install state leaves the decision to the appliance's
    // state (the hardware step reads it for an idle request), rather than to a status that no
    // receiver acts on.
    request->m_updateStatus = node->m_vykInstallState.isEmpty() ? kStatusIdle
                                                                : getRequestStatusFromString(node->m_vykInstallState);
    if (node->m_state == CNodeData::NODE_FORCE_FLAG_UNREADABLE) {
        // Settings not read say nothing about the schedule: the request keeps the one it has.
    } else if (node->m_scheduleDateTime.isEmpty()) {
        if (request->m_scheduled && !request->m_scheduleDateTime.isEmpty()) {
            // The schedule this request was handed over with is gone while the order stays: it
            // is now a plain order, which the job manager takes out of its batch and runs.
            KYT_LOG_INFO(QStringLiteral("Schedule %1 of Tessura profile UUID %2 removed; the request is no longer "
                                        "scheduled")
                             .arg(request->m_scheduleDateTime, profileUUID));
            request->m_scheduleDateTime.clear();
            request->m_newOrChanged = true;
        }
        request->m_scheduleDelayedDateTime.clear();
        request->m_scheduleStatus.clear();
        request->m_scheduledType.clear();
        request->m_scheduled = false;
    } else {
        // This interface's own request is marked scheduled, so that the profile pass sees the
        // schedule changed or removed there (the job manager marks only its own copy).
        request->m_scheduled = true;
        if (node->m_scheduleDateTime != request->m_scheduleDateTime
            || node->m_scheduleDelayedDateTime != request->m_scheduleDelayedDateTime) {
            // Only a schedule that differs is news for the job manager; the same one at every
            // poll is not: the job manager learns at every poll which orders are still shown,
            // and a scheduled order handed over again after its run would be taken for new.
            request->m_scheduleDateTime = node->m_scheduleDateTime;
            request->m_scheduleDelayedDateTime = node->m_scheduleDelayedDateTime;
            request->m_newOrChanged = true;
        }
    }
    return RC_OK;
}

void CTessuraInterface::learnFromOwingNodes(const QString& applianceAddress)
{
    m_owingNodes = m_owedPublicationSource ? m_owedPublicationSource() : NodeDataList();
    for (const NodeDataPtr& node : qAsConst(m_owingNodes)) {
        if (!node || node->m_nodeId.isEmpty() || node->m_vykIp.isEmpty())
            continue;
        if (!node->m_applianceIp.isEmpty() && node->m_applianceIp != applianceAddress)
            continue;
        mp_processorAddresses->keepOrder(node->m_nodeId, node->m_jobId);
        if (node->m_sessionRefusedAt != node->m_vykIp)
            continue;
        // The last publication there was refused, and the node manager offers the session there
        // once in this poll (its recovery, or its reboot check where that comes first), unless
        // the node moves first: no step of this interface offers it there in this poll.
        mp_processorAddresses->noteRefused(node->m_nodeId, node->m_vykIp);
        mp_processorAddresses->noteOffered(node->m_nodeId, node->m_vykIp);
    }
}

void CTessuraInterface::noteAnsweredAddress(const TessuraRequestPtr& request)
{
    // An address whose processor refused the server's session answers the reachability probe
    // all the same: the node is not moved there on that alone.
    if (mp_processorAddresses->isRefused(request->m_hostId, request->m_vykIp)) {
        m_answeredRequests.removeAll(request);
        return;
    }
    if (!m_answeredRequests.contains(request))
        m_answeredRequests.append(request);
}

RetCode CTessuraInterface::readForceFlagWhereSessionAccepted(CTessuraRequest* request, const QStringList& listed)
{
    CProcessorAddresses& addresses = *mp_processorAddresses;
    const QString nodeId = request->m_hostId;
    const QString uuid = request->m_serverProfileUuid;
    QStringList tried;
    RetCode result = RC_FAILURE;
    for (;;) {
        const QString at = request->m_vykIp;
        tried.append(at);
        if (!addresses.mayOffer(nodeId, at)) {
            // It refused the server's session and has been offered it in this poll already.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 refused its server's session; the settings are not read there "
                                        "again in this poll")
                             .arg(nodeId, at));
            request->m_forceFlagRead = false;
            result = RC_OK;
        } else {
            bool refused = false;
            addresses.noteOffered(nodeId, at);
            result = populateForceFlagData(request, at, uuid, &refused);
            if (!refused) {
                if (result == RC_OK && request->m_forceFlagRead)
                    addresses.noteAccepted(nodeId, at);
                return result;
            }
            KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 answers, but refuses its server's session; the other addresses "
                                        "listed for its hardware are tried")
                             .arg(nodeId, at));
            addresses.noteRefused(nodeId, at);
            addresses.noteOffered(nodeId, at);
        }
        QStringList rest;
        for (const QString& candidate : addresses.sessionOrder(nodeId, listed)) {
            if (!tried.contains(candidate) && addresses.mayOffer(nodeId, candidate))
                rest.append(candidate);
        }
        const QString before = request->m_vykIp;
        if (rest.isEmpty() || checkVykConnectivity(request, rest) != RC_OK) {
            // Nowhere else answers: the settings stay unread in this poll.
            request->m_vykIp = before;
            return result;
        }
        addresses.noteAnswered(nodeId, request->m_vykIp);
    }
}

int CTessuraInterface::filterTessuraServerHardwares(const TessuraAppliancePtr& appliance)
{
    if (!appliance || !m_tessuraServerHardwareData)
        return RC_FAILURE;
    const QString address = viewOf(appliance).address;
    KYT_LOG_DEBUG(QStringLiteral("Filtering Server Hardware"));
    (void)m_tessuraServerHardwareData->changeBasicToList(kMembers);
    bool ok = false;
    const HIntentList servers = m_tessuraServerHardwareData->ghl(kMembers, ok);
    KYT_LOG_INFO(QStringLiteral("Number of Server Hardware resources are available is %1").arg(servers.size()));
    learnFromOwingNodes(address);
    // The pass's reachability probes start at once and run side by side; each server below takes
    // its own probe's outcome when its turn comes, so the pass goes on exactly as if it had
    // probed then, without waiting out one dead processor after another.
    QHash<int, int> probeOfServer;
    const std::unique_ptr<CVykProbeBatch> probes = startVykProbes(servers, probeOfServer);
    // The orders this read shows; a partial read cannot tell that an order is gone, so it only
    // adds to what the appliance showed before.
    QSet<QString> shown = m_lastCollectionComplete ? QSet<QString>() : m_shownOrdersByAppliance.value(address);
    int result = RC_FAILURE;
    // Servers whose step the service's stop cut: told once, after the pass, never a server each.
    int cutByStop = 0;
    for (int serverIndex = 0; serverIndex < servers.size(); ++serverIndex) {
        const HSharedPtr& server = servers.at(serverIndex);
        const QString hardwareId = lastSegment(textOf(server, QStringLiteral("uri")));
        if (!m_tessuraSHUriIdHashByTSUUID.contains(hardwareId)) {
            KYT_LOG_INFO(QStringLiteral("Tessura Server Hardware URI Id %1 not exists in the m_tessuraSHUriIdHashByTSUUID")
                             .arg(hardwareId));
            continue;
        }
        const QString uuid = m_tessuraSHUriIdHashByTSUUID.value(hardwareId);
        const TessuraRequestPtr request = m_tessuraRequestHashByTSUUID.value(uuid);
        if (!request) {
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 not exists in the m_tessuraRequestHashByTSUUID").arg(uuid));
            continue;
        }
        const QString model = textOf(server, QStringLiteral("mpModel")).trimmed();
        if (isHigherThanTorr9(model)) {
            KYT_LOG_INFO(QStringLiteral("System model is [%1] for Tessura profile UUID %2, skipping this UUID.")
                             .arg(model, uuid));
            continue;
        }
        const HSharedPtr installStateObject = server->getTreePathHIntent(
            {QStringLiteral("serverSettings"), QStringLiteral("firmwareAndDriversInstallState")});
        if (!installStateObject) {
            KYT_LOG_INFO(QStringLiteral("serverSettings for Tessura profile UUID %1 is NULL, skipping the profile.").arg(uuid));
            continue;
        }
        const QString installState = textOf(installStateObject, QStringLiteral("installState"));
        // Read afresh below, or not at all in this poll.
        request->m_forceFlagRead = false;
        request->m_settingsReadMs = 0;
        request->m_settingsState.clear();
        request->m_settingsOrder = COrderVerdict::Order();
        // No "mpHostInfo" reads as a processor without any usable address.
        const HSharedPtr mpHostInfo = server->gh(QStringLiteral("mpHostInfo"), ok);
        QStringList listed;
        const auto unreachable = [&](const QString& why, bool listed) {
            request->m_vykConnectivity = 2;
            if (listed && !m_tessuraPendingFailedVykRequests.contains(request))
                m_tessuraPendingFailedVykRequests.append(request);
            if (CServiceStop::hasBegun()) {
                ++cutByStop;
                KYT_LOG_DEBUG(QStringLiteral("Skipping Tessura Request %1: the service stops").arg(uuid));
            } else
                KYT_LOG_ERROR(QStringLiteral("Skipping Tessura Request %1, %2").arg(uuid, why));
        };
        const QString noAddress =
            QStringLiteral("empty vyk list returned or vyk configured with only link local address");
        const QString noAnswer = QStringLiteral("Vyk connectivity test failed");
        // The server's processor answers at one of its addresses; a processor that answers again
        // is no longer marked unreachable. markSilent: a silent processor is marked too.
        const auto reachable = [&](bool markSilent) {
            getVykIpList(mpHostInfo, listed);
            if (listed.isEmpty()) {
                unreachable(noAddress, true);
                return false;
            }
            mp_processorAddresses->keepOrder(request->m_hostId, uuid);
            mp_processorAddresses->keepListed(request->m_hostId, listed);
            const QStringList addresses = mp_processorAddresses->sessionOrder(request->m_hostId, listed);
            result = checkVykConnectivity(request.data(), addresses, probes.get(), probeOfServer.value(serverIndex, -1));
            if (result != RC_OK) {
                unreachable(noAnswer, markSilent);
                return false;
            }
            mp_processorAddresses->noteAnswered(request->m_hostId, request->m_vykIp);
            request->m_vykConnectivity = 0;
            request->m_serverHardwareId = hardwareId;
            noteAnsweredAddress(request);
            return true;
        };

        if (installState.compare(QLatin1String("Uninitialized"), Qt::CaseInsensitive) == 0) {
            if (containsIgnoringCase(m_tessuraUninitializedCompletedTSUUIDs, uuid)) {
                KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1  exists unInitialized hash").arg(uuid));
                continue;
            }
            if (!reachable(false))
                continue;
            request->m_newOrChanged = false;
            const QString hostKey = hostKeyFor(uuid);
            if (hostKey.isEmpty()) {
                KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 not exists in the Tessura Host Data Hash").arg(uuid));
                continue;
            }
            const hostData host = m_tessuraHostDataHashByTSUUID.value(hostKey);
            request->m_updateStatus = getRequestStatusFromString(installState);
            request->m_hostId = host.hostId;
            request->m_hostIp = host.hostIp;
            request->m_vcenterIp = host.vCenterIp;
            request->m_applianceIp = address;
            request->m_qomId = kNotApplicable;
            request->m_qomUri = kNotApplicable;
            request->m_forceInstall = false;
            request->m_scheduled = false;
            noteTokenTarget(*request);
            m_tessuraUninitializedRequestHash.insert(uuid, request);
            continue;
        }

        if (getRequestStatusFromString(installState) != kStatusPending
            && getRequestStatusFromString(installState) != kStatusScheduled
            && getRequestStatusFromString(installState) != kStatusScheduleDelayed) {
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 does not have a Pending Request").arg(uuid));
            // The appliance shows the order no longer pending, in the state it shows: the node
            // manager notes the order shown finished only where that is the outcome its node
            // holds (a run's state, "Activating" say, is none), and the same order pending
            // again is then a retry.
            if (!m_shownFinishedUuids.contains(uuid)) {
                m_shownFinishedUuids.append(uuid);
                m_shownFinishedStates.append(installState);
            }
            m_shownNotPendingUuids.insert(uuid);
            continue;
        }
        // Still ordered on the appliance, whatever its processor answers below.
        shown.insert(uuid);
        if (m_shownNotPendingUuids.remove(uuid) > 0) {
            // Pending again after the appliance showed it otherwise: possibly an operator's
            // retry, which the hand-over judges against the node.
            request->m_newOrChanged = true;
        }
        if (containsIgnoringCase(m_tessuraUninitializedCompletedTSUUIDs, uuid)) {
            m_tessuraUninitializedCompletedTSUUIDs.removeAll(uuid);
            KYT_LOG_INFO(QStringLiteral("Delete %1 from  m_tessuraUninitializedCompletedTSUUIDs").arg(uuid));
        }
        if (m_tessuraUninitializedRequestHash.remove(uuid) > 0)
            KYT_LOG_INFO(QStringLiteral("Delete %1 from  m_tessuraUninitializedRequestHash").arg(uuid));
        const QString powerState = textOf(server, QStringLiteral("powerState"));
        if (powerState.compare(QLatin1String("On"), Qt::CaseInsensitive) != 0) {
            KYT_LOG_INFO(QStringLiteral("Power state is %1 for Tessura profile UUID %2, skipping this UUID.")
                             .arg(powerState, uuid));
            continue;
        }
        if (!reachable(true))
            continue;
        request->m_applianceIp = address;
        noteTokenTarget(*request);
        result = readForceFlagWhereSessionAccepted(request.data(), listed);
        noteAnsweredAddress(request);
        if (result == RC_OK && !request->m_forceFlagRead && CServiceStop::hasBegun())
            ++cutByStop;
        if (result != RC_OK) {
            if (CServiceStop::hasBegun()) {
                ++cutByStop;
                KYT_LOG_DEBUG(QStringLiteral("Skipping Tessura Request %1: the service's stop cut the read of its force "
                                             "flag")
                                  .arg(uuid));
            } else {
                KYT_LOG_WARN(QStringLiteral("Skipping Tessura Request %1, retrieving the force flag failed").arg(uuid));
            }
            // An order that would have gone to the job manager waits for its flag like one whose
            // settings the processor refused.
            if (request->m_newOrChanged && !m_changedPendingUuids.contains(uuid)
                && !m_forceFlagUnreadRequests.contains(request))
                m_forceFlagUnreadRequests.append(request);
            continue;
        }
        if (!request->m_newOrChanged && m_orderVerdictSource) {
            // An order handed over before is judged again at every poll that reads it: the
            // operator's retry of an outcome, or an order changed over an outcome or during a
            // run, may look the same to the profile pass as the order that ran.
            const COrderVerdict::Verdict verdict = m_orderVerdictSource(*request);
            if (verdict.kind == COrderVerdict::RETRIED || verdict.kind == COrderVerdict::CHANGED_AFTER_OUTCOME
                || (verdict.kind == COrderVerdict::RUN_GOES_ON && verdict.changed())) {
                KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 is %2 to its node%3")
                                 .arg(uuid, QLatin1String(COrderVerdict::nameOf(verdict.kind)),
                                      verdict.changed() ? QStringLiteral(": ") + verdict.change : QString()));
                request->m_newOrChanged = true;
            }
        }
        // The mark stays until the job manager is handed the request: a poll given up before
        // its hand-over leaves it to the next poll.
        if (!request->m_newOrChanged || m_changedPendingUuids.contains(uuid))
            continue;
        const QString hostKey = hostKeyFor(uuid);
        if (hostKey.isEmpty()) {
            request->m_newOrChanged = false;
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1 not exists in the Tessura Host Data Hash").arg(uuid));
            continue;
        }
        if (request->m_updateStatus == kStatusIdle)
            request->m_updateStatus = getRequestStatusFromString(installState);
        const hostData host = m_tessuraHostDataHashByTSUUID.value(hostKey);
        request->m_hostId = host.hostId;
        request->m_hostIp = host.hostIp;
        request->m_vcenterIp = host.vCenterIp;
        if (request->m_qomUri.isEmpty()) {
            result = getTessuraBaselineBundleFilePath(appliance, request.data());
            if (result != RC_OK) {
                // Without its bundle the request cannot be staged; it stays marked, so the next
                // poll asks for the path again instead of forgetting the request.
                KYT_LOG_INFO(QStringLiteral("Skipping Tessura Request %1, retrieving baseline bundle path failed").arg(uuid));
                continue;
            }
        }
        m_tessuraChangedPendingRequests.append(request);
        m_changedPendingUuids.insert(uuid);
        KYT_LOG_INFO(QStringLiteral("New Pending request UUID : %1 VYK IP : %2 Host Id : %3")
                         .arg(uuid, request->m_vykIp, request->m_hostId));
    }
    if (cutByStop > 0)
        KYT_LOG_WARN(QStringLiteral("The service's stop cut the reads of %1 of the %2 servers of Tessura Appliance IP %3 "
                                    "in this poll; nothing of them is handed on")
                         .arg(cutByStop)
                         .arg(servers.size())
                         .arg(address));
    m_shownOrdersByAppliance.insert(address, shown);
    findOwedProcessors(address, servers);
    m_owingNodes.clear();
    m_tessuraServerHardwareData.reset();
    return result;
}
