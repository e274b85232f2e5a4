#include "tessurainterface.h"

#include <algorithm>
#include <atomic>

#include <QMetaMethod>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "httpapi.h"
#include "log.h"
#include "managerdata.h"
#include "napi.h"
#include "napienv.h"
#include "napilog.h"
#include "owedaddresssearch.h"
#include "processoraddresses.h"
#include "servicestop.h"
#include "tessuratext.h"

namespace {

const QString kApplianceClass = QStringLiteral("CTessuraApplianceData");
const QString kManagerClass = QStringLiteral("CManagerData");
const QString kIpMember = QStringLiteral("tessura_appliance_ip");
const QString kUserMember = QStringLiteral("tessura_appliance_username");
const QString kPasswordMember = QStringLiteral("tessura_appliance_password");
const QString kStatusMember = QStringLiteral("tessura_appliance_status");
const QString kDateTimeMember = QStringLiteral("tessura_appliance_datetime");
const QString kApiVersionMember = QStringLiteral("tessura_appliance_xapiversion");
const QString kDomainMember = QStringLiteral("tessura_appliance_ldapdomainname");
const QString kSessionMember = QStringLiteral("tessura_appliance_sessionid");

const QString kTimeLocalePath = QStringLiteral("/rest/appliance/configuration/time-locale");
const QString kLoginPath = QStringLiteral("/rest/login-sessions");
const QString kVersionPath = QStringLiteral("/rest/version");
const QString kJsonContentType = QStringLiteral("Content-Type: application/json");

const QString kNeedsUpdate = QLatin1String(CManagerData::STATUS_NEEDS_UPDATE);
const QString kUpToDate = QLatin1String(CManagerData::STATUS_UPTODATE);

// A transfer that ended because the peer's certificate was refused: libcurl's "peer failed
// verification" (untrusted issuer or a name that does not match) and its issuer check.
bool isCertificateRefused(int code)
{
    constexpr int kIssuerCheckFailed = 83;
    return code == CE_SSL_PEER_UNVERIFIED || code == kIssuerCheckFailed;
}

QString text(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    return record->gs(member, ok);
}

// Plain text of a credential as the set command stores it; false when it does not decipher.
// An empty member stands for an empty text.
bool decipher(const QString& cipherText, QString& plain)
{
    if (cipherText.isEmpty()) {
        plain.clear();
        return true;
    }
    // CGlobal answers false on success.
    return !CGlobal::decrypt(cipherText, plain, QString());
}

// What one request of the API-version query reads and writes. The client hands its results
// into these on completion, which may come after a client that could not be closed was
// abandoned, so they must outlive any such client.
struct CRequestBuffers {
    QByteArray body;
    QByteArray responseBody;
    QByteArray responseHeaders;
};

} // namespace

namespace TessuraText {

// A value travels inside a comma-separated header text, which the HTTP client splits into
// lines: no separator, no line break, nothing outside printable ASCII.
bool isHeaderValueSafe(const QString& value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char(','))
            return false;
    }
    return true;
}

// An API version is a number ("800") or a dotted number; empty when none is known yet.
bool isApiVersion(const QString& value)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,3}$"));
    return pattern.match(value).hasMatch();
}

// An answer body for the log: session values and passwords masked, then a short excerpt.
QString loggedBody(const QByteArray& body)
{
    // Masked over more than the excerpt shows, so that a secret running past its end is masked
    // too.
    const QByteArray window = body.left(kLoggedBodyChars * 2);
    QString shown = QString::fromUtf8(window.constData(), window.size());
    static const QRegularExpression sessionKey(QStringLiteral("(sessionkey=)[^&\"\\s]*"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression secretMember(
        QStringLiteral("(\"(?:sessionID|password|token)\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*"),
        QRegularExpression::CaseInsensitiveOption);
    shown.replace(sessionKey, QStringLiteral("\\1***"));
    shown.replace(secretMember, QStringLiteral("\\1***"));
    return CLogger::excerpt(shown, body.size());
}

// The final status line of a header text; empty when there is none.
QString statusLineOf(const QByteArray& header)
{
    QString last;
    for (const QByteArray& line : header.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("HTTP/"))
            last = QString::fromLatin1(trimmed);
    }
    return last;
}

void logResponseError(const QString& address, const CRestOutcome& outcome)
{
    KYT_LOG_INFO(QStringLiteral("HTTP Response Error for Tessura Appliance IP %1").arg(address));
    KYT_LOG_INFO(QStringLiteral("Response Header content : %1").arg(statusLineOf(outcome.headers)));
    KYT_LOG_INFO(QStringLiteral("Response content        : %1").arg(loggedBody(outcome.body)));
}

QString maskedHeaders(const QString& headers)
{
    static const QRegularExpression auth(QStringLiteral("(Auth:\\s*)[^,]*"), QRegularExpression::CaseInsensitiveOption);
    QString shown = headers;
    return shown.replace(auth, QStringLiteral("\\1***"));
}

} // namespace TessuraText

using namespace TessuraText;

// ---- construction and start-up ----

void CTessuraInterface::CNapiRelease::operator()(Napi* napi) const
{
    CGlobal::cleanUpNapiObject(napi, CGlobal::scaledBoundMs(CGlobal::kNapiCleanUpBoundMs));
}

CTessuraInterface::CTessuraInterface()
    : CThreadedComponent(QStringLiteral("TessuraInterface")),
      mp_processorAddresses(new CProcessorAddresses()),
      mp_owedSearch(new COwedAddressSearch())
{
    // Asked on the search's thread, through the REST worker, which takes requests from any
    // thread; under no lock of ours, so nothing else waits for the appliance's answer.
    mp_owedSearch->setSessionSource([this](const COwedSearchTarget& target) {
        QString token;
        if (generateVykToken(target.profileUuid, token, false, target.applianceAddress, target.hardwareId) != RC_OK)
            token.clear();
        return token;
    });
}

CTessuraInterface::~CTessuraInterface()
{
    // Its lanes run on their own REST workers, none of ours; it ends before anything it may
    // log through goes.
    mp_owedSearch.reset();
    (void)stopRestWorker(CGlobal::scaledBoundMs(kRestAnswerBoundMs));
}

bool CTessuraInterface::stopRestWorker(int boundMs, RequestUnderWay underWay)
{
    if (mp_restWorker)
        (void)setRestWorker(nullptr);
    if (!mp_restWorkerThread)
        return true;
    // A request cut here ends in whatever phase it waits (connecting, in its TLS handshake, or
    // for the answer): the transfer sees its thread asked to end.
    if (underWay == CutRequest)
        mp_restWorkerThread->requestInterruption();
    mp_restWorkerThread->quit();
    // A worker still inside a request is left to finish it, with its thread.
    if (!mp_restWorkerThread->wait(std::max(0, boundMs))) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: its REST worker did not end; left running"));
        return false;
    }
    // Requests still queued for it go with it, and the replies they hold with them.
    delete mp_ownRestWorker;
    mp_ownRestWorker = nullptr;
    delete mp_restWorkerThread;
    mp_restWorkerThread = nullptr;
    return true;
}

int CTessuraInterface::initialize()
{
    const int result = populateTessuraApplianceList();
    if (!mp_restWorker && !startRestWorker())
        return RC_FAILURE;
    return result;
}

bool CTessuraInterface::startRestWorker()
{
    mp_restWorkerThread = new QThread();
    mp_restWorkerThread->setObjectName(QStringLiteral("TessuraRestWorker"));
    // Its requests run on it, so only its own end can cut one (the service's stop).
    mp_restWorkerThread->setProperty(HttpApi::CUT_WHEN_THREAD_ENDS_PROPERTY, true);
    mp_ownRestWorker = new CNapiObjectThread();
    KYT_LOG_DEBUG(QStringLiteral("Allocated m_napiObjectThread"));
    mp_ownRestWorker->moveToThread(mp_restWorkerThread);
    mp_restWorkerThread->start(QThread::InheritPriority);
    KYT_LOG_DEBUG(QStringLiteral("Allocated m_napiObjecthelperThread"));
    return setRestWorker(mp_ownRestWorker);
}

QStringList CTessuraInterface::undecipherableAppliances() const
{
    QMutexLocker locker(&m_listMutex);
    return m_undecipherableAppliances;
}

void CTessuraInterface::setRisManager(CRisManager* risManager)
{
    QMutexLocker locker(&m_listMutex);
    mp_risManager = risManager;
}

void CTessuraInterface::setInventoryCompleteSource(std::function<bool()> source)
{
    m_inventoryCompleteSource = std::move(source);
}

void CTessuraInterface::setOrderVerdictSource(OrderVerdictSource source)
{
    m_orderVerdictSource = std::move(source);
}

// ---- the appliance list ----

QSet<QString> CTessuraInterface::configuredAddresses(bool& ok) const
{
    const HIntentList managers = CHIntent::find(kManagerClass, ok, QStringLiteral("manager_type"),
                                                QLatin1String(CManagerData::TYPE_TESSURA), 0, 9999,
                                                RecordMembers::kId, true);
    QSet<QString> addresses;
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: the configured appliances could not be read"));
        return addresses;
    }
    for (const HSharedPtr& manager : managers)
        addresses.insert(text(manager, QStringLiteral("manager_ip")));
    return addresses;
}

int CTessuraInterface::recordsFromRows(const HIntentList& rows, const QSet<QString>& configured, const QString& done,
                                       QMap<QString, TessuraAppliancePtr>& records) const
{
    int result = RC_OK;
    for (const HSharedPtr& row : rows) {
        const QString address = text(row, kIpMember);
        if (!configured.contains(address)) {
            // A login test of an appliance that the set command then did not store.
            KYT_LOG_INFO(QStringLiteral("Tessura Appliance IP %1 is not configured; not listed").arg(address));
            continue;
        }
        const TessuraAppliancePtr record = recordFromRow(row);
        if (!record) {
            // The row keeps its state, so the next reload tries it again.
            result = RC_FAILURE;
            continue;
        }
        result = RC_OK;
        records.insert(address, record);
        row->amm(kStatusMember, kUpToDate);
        row->amm(kSessionMember, QStringLiteral(""));
        if (row->update(true) == 0)
            KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 could not be marked up to date").arg(address));
        KYT_LOG_INFO(QStringLiteral("Tessura Appliance Object %1 for Appliance IP %2").arg(done, address));
    }
    return result;
}

TessuraAppliancePtr CTessuraInterface::recordFromRow(const HSharedPtr& row) const
{
    TessuraAppliancePtr record(new CTessuraApplianceData());
    for (const QString& member : {kIpMember, kUserMember, kPasswordMember, kStatusMember, kDateTimeMember,
                                  kApiVersionMember, kDomainMember})
        record->amm(member, text(row, member));
    // Logs which appliance's credentials do not decipher.
    if (!record->fillPlainFields())
        return TessuraAppliancePtr();
    record->m_dateTime = text(row, kDateTimeMember);
    return record;
}

int CTessuraInterface::populateTessuraApplianceList()
{
    QMutexLocker rowsLocker(&m_rowsMutex);
    bool ok = false;
    const HIntentList rows = CHIntent::all(kApplianceClass, ok, 0, 9999, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: the appliance rows could not be read"));
        return RC_FAILURE;
    }
    const QSet<QString> configured = configuredAddresses(ok);
    if (!ok)
        return RC_FAILURE;
    KYT_LOG_INFO(QStringLiteral("%1 number of Tessura Appliance needs to be created").arg(rows.size()));
    QMap<QString, TessuraAppliancePtr> loaded;
    const int result = recordsFromRows(rows, configured, QStringLiteral("created"), loaded);
    // A configured row that was not loaded is one whose credentials do not decipher.
    QStringList undecipherable;
    for (const HSharedPtr& row : rows) {
        const QString address = text(row, kIpMember);
        if (configured.contains(address) && !loaded.contains(address) && !undecipherable.contains(address))
            undecipherable << address;
    }
    QMutexLocker listLocker(&m_listMutex);
    m_tessuraApplianceDataObjHash = loaded;
    m_undecipherableAppliances = undecipherable;
    return result;
}

int CTessuraInterface::copyTessuraApplianceListFromManagerData()
{
    QMutexLocker rowsLocker(&m_rowsMutex);
    bool ok = false;
    const HIntentList managers =
        CHIntent::find(kManagerClass, ok, QStringList{QStringLiteral("manager_type"), QStringLiteral("manager_status")},
                       QStringList{QLatin1String(CManagerData::TYPE_TESSURA), kNeedsUpdate}, 0, 9999,
                       RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: the manager rows to copy could not be read"));
        return RC_FAILURE;
    }
    if (managers.isEmpty())
        return RC_OK;
    KYT_LOG_INFO(QStringLiteral("Number of Tessura Appliances needs to be updated is %1").arg(managers.size()));
    int result = RC_OK;
    for (const HSharedPtr& manager : managers) {
        const QString address = text(manager, QStringLiteral("manager_ip"));
        const HSharedPtr stored = CHIntent::findOne(kApplianceClass, ok, kIpMember, address);
        if (!ok) {
            KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 could not be read").arg(address));
            result = RC_FAILURE;
            continue;
        }
        const HSharedPtr row = stored ? stored : HSharedPtr(new CTessuraApplianceData());
        KYT_LOG_INFO(stored ? QStringLiteral("Tessura Appliance update") : QStringLiteral("Tessura Appliance Save"));
        // The credentials stay the cipher text the set command stored.
        row->amm(kIpMember, address);
        row->amm(kUserMember, text(manager, QStringLiteral("manager_username")));
        row->amm(kPasswordMember, text(manager, QStringLiteral("manager_password")));
        row->amm(kStatusMember, kNeedsUpdate);
        row->amm(kDateTimeMember, QStringLiteral(""));
        row->amm(kApiVersionMember, text(manager, QStringLiteral("manager_xapi_version")));
        row->amm(kDomainMember, text(manager, QStringLiteral("manager_ldapdomainname")));
        row->amm(kSessionMember, QStringLiteral(""));
        const bool written = stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
        if (!written) {
            KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 could not be written").arg(address));
            result = RC_FAILURE;
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("Tessura Appliance IP : %1").arg(address));
        // Copied: the next poll has nothing to copy until a set command changes the row again.
        manager->amm(QStringLiteral("manager_status"), kUpToDate);
        if (manager->update(true) == 0) {
            KYT_LOG_ERROR(QStringLiteral("Manager row for IP %1 could not be marked up to date").arg(address));
            result = RC_FAILURE;
        }
    }
    return result;
}

int CTessuraInterface::updateTessuraApplianceList()
{
    QMutexLocker rowsLocker(&m_rowsMutex);
    bool ok = false;
    const HIntentList rows =
        CHIntent::find(kApplianceClass, ok, kStatusMember, kNeedsUpdate, 0, 9999, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: the appliance rows to reload could not be read"));
        return RC_FAILURE;
    }
    KYT_LOG_INFO(QStringLiteral("%1 number of Tessura Appliance needs to be updated").arg(rows.size()));
    const QSet<QString> configured = configuredAddresses(ok);
    if (!ok)
        return RC_FAILURE;
    QMap<QString, TessuraAppliancePtr> fresh;
    const int result = recordsFromRows(rows, configured, QStringLiteral("updated"), fresh);
    QMutexLocker listLocker(&m_listMutex);
    // An appliance whose address the configuration no longer names is neither polled nor used
    // for tokens any more; a changed address thus replaces the old appliance.
    for (auto it = m_tessuraApplianceDataObjHash.begin(); it != m_tessuraApplianceDataObjHash.end();) {
        if (configured.contains(it.key()))
            ++it;
        else
            it = m_tessuraApplianceDataObjHash.erase(it);
    }
    for (auto it = fresh.constBegin(); it != fresh.constEnd(); ++it)
        m_tessuraApplianceDataObjHash.insert(it.key(), it.value());
    return result;
}

int CTessuraInterface::updateTessuraApplianceHash()
{
    const int copied = copyTessuraApplianceListFromManagerData();
    if (copied != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to copy manager data from manager data table to tessura data table"));
        return copied;
    }
    const int reloaded = updateTessuraApplianceList();
    if (reloaded == RC_FAILURE)
        KYT_LOG_INFO(QStringLiteral("Failed to update the tessura hash"));
    return reloaded;
}

TessuraAppliancePtr CTessuraInterface::applianceRecord(const QString& address) const
{
    QMutexLocker locker(&m_listMutex);
    return m_tessuraApplianceDataObjHash.value(address);
}

QStringList CTessuraInterface::applianceAddresses() const
{
    QMutexLocker locker(&m_listMutex);
    return m_tessuraApplianceDataObjHash.keys();
}

// ---- records ----

CTessuraInterface::CApplianceView CTessuraInterface::viewOf(const TessuraAppliancePtr& appliance) const
{
    QMutexLocker locker(&m_listMutex);
    CApplianceView view;
    view.address = appliance->m_applianceIp;
    view.userName = appliance->m_userName;
    view.password = appliance->m_password;
    view.domain = appliance->m_ldapDomainName;
    view.sessionId = appliance->m_sessionId;
    view.apiVersion = appliance->m_xApiVersion;
    view.dateTime = appliance->m_dateTime;
    return view;
}

void CTessuraInterface::setConnectionStatus(const TessuraAppliancePtr& appliance, int code)
{
    QMutexLocker locker(&m_listMutex);
    appliance->m_connectionStatus = RetCode(code);
}

bool CTessuraInterface::sessionHeaders(const CApplianceView& view, QString& headers) const
{
    if (!view.apiVersion.isEmpty() && !isApiVersion(view.apiVersion)) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance IP %1: its stored X-Api-Version is no version number; "
                                     "request not sent")
                          .arg(view.address));
        return false;
    }
    if (!isHeaderValueSafe(view.sessionId)) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance IP %1: its session ID cannot travel in a header; request "
                                     "not sent")
                          .arg(view.address));
        return false;
    }
    headers = QStringLiteral("X-Api-Version: %1,Auth: %2").arg(view.apiVersion, view.sessionId);
    return true;
}

bool CTessuraInterface::exchange(const QString& address, const QString& method, const QString& path,
                                 const QString& headers, const QByteArray& body, CRestOutcome& outcome)
{
    if (!executeTessuraRestOperation(address, method, applianceUrl(address, path), headers, body, outcome))
        return false;
    if (outcome.connectionCode != CE_SUCCESS) {
        KYT_LOG_INFO(QStringLiteral("Tessura Appliance IP %1: %2 %3 did not complete: %4")
                         .arg(address, method, path, Napi::ErrorToString(outcome.connectionCode)));
        return false;
    }
    return true;
}

void CTessuraInterface::storeLogin(const CApplianceView& view)
{
    QString userCipher;
    QString passwordCipher;
    // CGlobal answers false on success; no credential is ever written in the clear.
    if (CGlobal::encrypt(view.userName, userCipher, QString()) || CGlobal::encrypt(view.password, passwordCipher, QString())) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 not written: the credentials could not be "
                                     "enciphered")
                          .arg(view.address));
        return;
    }
    QMutexLocker rowsLocker(&m_rowsMutex);
    bool ok = false;
    const HSharedPtr stored = CHIntent::findOne(kApplianceClass, ok, kIpMember, view.address);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 could not be read").arg(view.address));
        return;
    }
    const HSharedPtr row = stored ? stored : HSharedPtr(new CTessuraApplianceData());
    row->amm(kIpMember, view.address);
    row->amm(kUserMember, userCipher);
    row->amm(kPasswordMember, passwordCipher);
    row->amm(kDomainMember, view.domain);
    row->amm(kDateTimeMember, view.dateTime);
    row->amm(kApiVersionMember, view.apiVersion);
    // The session stays in memory: the row never holds it.
    row->amm(kSessionMember, QStringLiteral(""));
    if (!stored)
        row->amm(kStatusMember, kNeedsUpdate);
    const bool written = stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
    if (!written)
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 could not be written").arg(view.address));
}

void CTessuraInterface::storeDateTime(const CApplianceView& view, const QString& dateTime)
{
    QMutexLocker rowsLocker(&m_rowsMutex);
    bool ok = false;
    const HSharedPtr stored = CHIntent::findOne(kApplianceClass, ok, kIpMember, view.address);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 could not be read").arg(view.address));
        return;
    }
    HSharedPtr row = stored;
    if (!row) {
        QString userCipher;
        QString passwordCipher;
        if (CGlobal::encrypt(view.userName, userCipher, QString())
            || CGlobal::encrypt(view.password, passwordCipher, QString())) {
            KYT_LOG_ERROR(QStringLiteral("Tessura Appliance row for IP %1 not written: the credentials could not be "
                                         "enciphered")
                              .arg(view.address));
            return;
        }
        row = HSharedPtr(new CTessuraApplianceData());
        row->amm(kIpMember, view.address);
        row->amm(kUserMember, userCipher);
        row->amm(kPasswordMember, passwordCipher);
        row->amm(kDomainMember, view.domain);
    }
    row->amm(kDateTimeMember, dateTime);
    row->amm(kSessionMember, QStringLiteral(""));
    const bool written = stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
    if (!written)
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance date-time for IP %1 could not be stored").arg(view.address));
}

// ---- session, clock and API version ----

int CTessuraInterface::loginTessura(const TessuraAppliancePtr& appliance, bool unused)
{
    Q_UNUSED(unused)
    if (!appliance)
        return RC_FAILURE;
    // A second caller waits here and then finds the session the first one made.
    QMutexLocker sessionLocker(&m_sessionMutex);
    const CApplianceView view = viewOf(appliance);
    // A caller that gets the lock once the stop cuts its work (the quit, for the stop's own walk,
    // whose steps queue here) sends nothing: no answer of the appliance's, so its connection
    // status stays as it was.
    if (CServiceStop::cutsHere()) {
        KYT_LOG_WARN(QStringLiteral("The stop cut the login to Tessura Appliance IP %1").arg(view.address));
        return RC_CUT_BY_STOP;
    }
    if (!isUsableAddress(view.address)) {
        KYT_LOG_ERROR(QStringLiteral("Login to Tessura Appliance refused: \"%1\" is no appliance address")
                          .arg(view.address));
        setConnectionStatus(appliance, RC_FAILURE);
        return RC_FAILURE;
    }
    CRestOutcome outcome;
    QString headers;
    // A request the stop cut is no answer of the appliance's: its connection status stays as it was.
    const auto cutByStop = [&view, &outcome] {
        if (outcome.connectionCode != CE_CUT_BY_STOP)
            return false;
        KYT_LOG_WARN(QStringLiteral("The stop cut the login to Tessura Appliance IP %1").arg(view.address));
        return true;
    };
    if (!view.sessionId.isEmpty() && sessionHeaders(view, headers)) {
        if (!exchange(view.address, REST_GET, kTimeLocalePath, headers, QByteArray(), outcome)) {
            if (cutByStop())
                return RC_CUT_BY_STOP;
            // The session may be good still; it is checked again next time.
            setConnectionStatus(appliance, RC_APPLIANCE_CONNECTION_FAILED);
            return RC_APPLIANCE_CONNECTION_FAILED;
        }
        if (validateHttpResponseCode(outcome.headers) == RC_OK) {
            KYT_LOG_DEBUG(QStringLiteral("Session of Tessura Appliance IP %1 has been validated").arg(view.address));
            setConnectionStatus(appliance, RC_OK);
            return RC_OK;
        }
        KYT_LOG_INFO(QStringLiteral("Session ID doesn't work anymore. Invalidating and generating a new session ID"));
    }

    KYT_LOG_INFO(QStringLiteral("Login to Tessura Appliance IP %1 to create sessionID").arg(view.address));
    if (!view.apiVersion.isEmpty() && !isApiVersion(view.apiVersion)) {
        KYT_LOG_ERROR(QStringLiteral("Login to Tessura Appliance IP %1 not sent: its X-Api-Version is no version "
                                     "number")
                          .arg(view.address));
        setConnectionStatus(appliance, RC_FAILURE);
        return RC_FAILURE;
    }
    CHIntent body;
    body.amm(QStringLiteral("userName"), view.userName);
    body.amm(QStringLiteral("password"), view.password);
    if (!view.domain.isEmpty())
        body.amm(QStringLiteral("authLoginDomain"), view.domain);
    headers = QStringLiteral("X-Api-Version: %1,%2").arg(view.apiVersion, kJsonContentType);
    outcome = CRestOutcome();
    int result = RC_OK;
    if (!exchange(view.address, REST_POST, kLoginPath, headers, body.toJsonFromHIntent().toUtf8(), outcome)) {
        if (cutByStop())
            return RC_CUT_BY_STOP;
        KYT_LOG_INFO(QStringLiteral("Login to Tessura Appliance : Rest Call Failed"));
        result = RC_APPLIANCE_CONNECTION_FAILED;
    } else {
        result = validateHttpResponseCode(outcome.headers);
        if (result == RC_OK) {
            bool ok = false;
            const HSharedPtr answer = CHIntent::toHIntentFromJsonUtf8(outcome.body, ok);
            bool present = false;
            const QString sessionId = answer ? answer->gs(QStringLiteral("sessionID"), present) : QString();
            if (!present) {
                result = RC_FAILURE;
            } else if (!isHeaderValueSafe(sessionId)) {
                KYT_LOG_ERROR(QStringLiteral("Login to Tessura Appliance IP %1: its session ID cannot travel in a "
                                             "header; refused")
                                  .arg(view.address));
                result = RC_FAILURE;
            } else {
                {
                    QMutexLocker listLocker(&m_listMutex);
                    appliance->setSessionId(sessionId);
                }
                storeLogin(view);
            }
        }
        if (result == RC_FAILURE)
            result = validateTessuraRestResponseCode(outcome.body);
    }
    if (result != RC_OK && outcome.connectionCode == CE_SUCCESS)
        logResponseError(view.address, outcome);
    setConnectionStatus(appliance, result);
    return result;
}

int CTessuraInterface::getAndUpdateTessuraDateTime(const TessuraAppliancePtr& appliance)
{
    if (!appliance)
        return RC_FAILURE;
    const CApplianceView view = viewOf(appliance);
    KYT_LOG_INFO(QStringLiteral("Collecting DateTime in UTC format from Tessura Appliance IP %1").arg(view.address));
    QString headers;
    const bool sendable = isUsableAddress(view.address) && sessionHeaders(view, headers);
    QMutexLocker locker(&m_mutex);
    CRestOutcome outcome;
    int result = RC_FAILURE;
    if (!sendable) {
        KYT_LOG_ERROR(QStringLiteral("Collecting dateTime from Tessura Appliance IP %1 : request not sent")
                          .arg(view.address));
    } else if (!exchange(view.address, REST_GET, kTimeLocalePath, headers, QByteArray(), outcome)) {
        KYT_LOG_INFO(QStringLiteral("Collecting dateTime from Tessura Appliance IP %1 : NAPI Connection Error")
                         .arg(view.address));
        result = RC_APPLIANCE_CONNECTION_FAILED;
    } else {
        result = validateHttpResponseCode(outcome.headers);
        if (result == RC_OK) {
            bool ok = false;
            const HSharedPtr answer = CHIntent::toHIntentFromJsonUtf8(outcome.body, ok);
            bool present = false;
            const QString dateTime = answer ? answer->gs(QStringLiteral("dateTime"), present) : QString();
            if (!present || dateTime.isEmpty()) {
                KYT_LOG_INFO(QStringLiteral("Collecting dateTime from Tessura Appliance IP %1 : Failed to convert "
                                            "JSON to Hintent")
                                 .arg(view.address));
                result = RC_FAILURE;
            } else {
                {
                    QMutexLocker listLocker(&m_listMutex);
                    appliance->m_dateTime = dateTime;
                }
                storeDateTime(view, dateTime);
                KYT_LOG_INFO(QStringLiteral("Successfully retrieved current Tessura DateTime : [%1]").arg(dateTime));
            }
        }
        if (result == RC_FAILURE)
            result = validateTessuraRestResponseCode(outcome.body);
        if (result != RC_OK)
            logResponseError(view.address, outcome);
    }
    setConnectionStatus(appliance, result);
    return result;
}

QString CTessuraInterface::getTessuraDateTime(const QString& address, bool refresh)
{
    const TessuraAppliancePtr record = applianceRecord(address);
    if (record) {
        if (refresh)
            (void)getAndUpdateTessuraDateTime(record);
        QMutexLocker locker(&m_listMutex);
        return record->m_dateTime;
    }
    // Not listed (no longer configured): the last date-time its row kept, with no request.
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(kApplianceClass, ok, kIpMember, address);
    return row ? text(row, kDateTimeMember) : QString();
}

int CTessuraInterface::getAndUpdateXApiVersion(QString& version, const QString& address, bool unused)
{
    Q_UNUSED(unused)
    if (!isUsableAddress(address)) {
        KYT_LOG_ERROR(QStringLiteral("Getting X-Api-Version refused: \"%1\" is no appliance address").arg(address));
        return RC_FAILURE;
    }
    NapiClientPtr client;
    if (createNapiObject(address, client) != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("NAPI Object creation failed for Tessura Appliance %1.").arg(address));
        return RC_FAILURE;
    }
    KYT_LOG_INFO(QStringLiteral("Getting X-Api-Version from Tessura Appliance IP %1").arg(address));
    auto buffers = std::make_unique<CRequestBuffers>();
    bool requestEnded = true;
    Napi::NapiConnectionErrorCode code = CE_INTERNAL_ERROR;
    // The stop marks this request when it comes before the request has ended: whatever the
    // request then ends with is no answer of the appliance's.
    std::atomic<bool> cutByStop{false};
    Napi* const napi = client.get();
    auto stopHook = std::make_unique<CServiceStop::Hook>([napi, &cutByStop] {
        if (!napi->HasCurrentOperationCompleted())
            cutByStop.store(true);
    });
    const Napi::NapiError posted = client->GetRestDataExt(applianceUrl(address, kVersionPath), kJsonContentType,
                                                          &buffers->body, &buffers->responseBody,
                                                          &buffers->responseHeaders);
    if (posted != Napi::NAPI_NO_ERROR) {
        KYT_LOG_ERROR(QStringLiteral("Getting X-Api-Version from Tessura Appliance IP %1 not started: %2")
                          .arg(address, Napi::ErrorToStringNapi(posted)));
    } else if (!client->WaitCurrentOperationCompleted(NapiEnv::scaledSeconds(CNapiObjectThread::kRequestBoundSeconds))) {
        requestEnded = false;
        code = CE_TIMED_OUT;
    } else {
        code = client->GetCurrentStatus().code;
    }
    CRestOutcome outcome;
    outcome.connectionCode = code;
    if (requestEnded) {
        outcome.body = buffers->responseBody;
        outcome.headers = buffers->responseHeaders;
    }
    // A client given up with its transfer still running forgets the buffers first (its clean-up
    // detaches them), so they go with this request. The stop's hook looks at the client: it
    // ends first.
    stopHook.reset();
    client.reset();

    int result = RC_FAILURE;
    // A wait given up on a thread asked to end (the stop cuts a test that runs) is reported as
    // timed out, whatever the transfer did.
    const QThread* self = QThread::currentThread();
    const bool askedToEnd = self && self->isInterruptionRequested() && code == CE_TIMED_OUT;
    if (code != CE_SUCCESS && (code == CE_CUT_BY_STOP || cutByStop.load() || askedToEnd)) {
        KYT_LOG_WARN(QStringLiteral("The stop cut the request for the X-Api-Version of Tessura Appliance IP %1")
                         .arg(address));
        return RC_APPLIANCE_CONNECTION_FAILED;
    }
    if (code != CE_SUCCESS) {
        KYT_LOG_ERROR(QStringLiteral("Getting X-Api-Version from Tessura Appliance IP %1 Rest Call Failed: %2")
                          .arg(address, Napi::ErrorToString(code)));
        return isCertificateRefused(code) ? RC_APPLIANCE_CERTIFICATE_UNTRUSTED : RC_APPLIANCE_CONNECTION_FAILED;
    }
    result = validateHttpResponseCode(outcome.headers);
    if (result == RC_OK) {
        bool ok = false;
        const HSharedPtr answer = CHIntent::toHIntentFromJsonUtf8(outcome.body, ok);
        bool present = false;
        // The appliance sends the version as a number; gs reads it as its text.
        const QString current = answer ? answer->gs(QStringLiteral("currentVersion"), present) : QString();
        if (current.isEmpty()) {
            version = QString();
            KYT_LOG_ERROR(QStringLiteral("Got empty X-Api-Version from the Tessura."));
            result = RC_FAILURE;
        } else if (!isApiVersion(current)) {
            // It goes into every later request's header text: only a number may.
            KYT_LOG_ERROR(QStringLiteral("X-Api-Version from Tessura Appliance IP %1 is no version number; refused")
                              .arg(address));
            result = RC_FAILURE;
        } else {
            version = current;
            KYT_LOG_INFO(QStringLiteral("Successfully got the X-Api-Version : [%1]").arg(current));
        }
    } else if (result == RC_FAILURE) {
        result = validateTessuraRestResponseCode(outcome.body);
        KYT_LOG_ERROR(QStringLiteral("Response from tessura for /rest/version is not valid."));
    }
    if (result != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Getting X-Api-Version from Tessura Appliance IP %1 Failed.").arg(address));
        logResponseError(address, outcome);
    }
    return result;
}

int CTessuraInterface::connectTessura(const QString& address, const QString& user, const QString& password,
                                      const QString& apiVersion, const QString& loginDomain, bool unused)
{
    QString plainUser;
    QString plainPassword;
    if (!decipher(user, plainUser) || !decipher(password, plainPassword)) {
        KYT_LOG_ERROR(QStringLiteral("Login test of Tessura Appliance IP %1 not sent: the stored credentials could "
                                     "not be deciphered")
                          .arg(address));
        return RC_FAILURE;
    }
    // A record of the test's own: the list keeps only configured appliances, and the set
    // command rebuilds it from the stored rows once it has stored the configuration.
    TessuraAppliancePtr candidate(new CTessuraApplianceData());
    candidate->m_applianceIp = address;
    candidate->m_userName = plainUser;
    candidate->m_password = plainPassword;
    candidate->m_ldapDomainName = loginDomain;
    candidate->m_xApiVersion = apiVersion;
    return loginTessura(candidate, unused);
}

// ---- status report ----

int CTessuraInterface::readTessuraStatus(QString& address, QString& status)
{
    QMutexLocker locker(&m_listMutex);
    if (m_tessuraApplianceDataObjHash.isEmpty()) {
        // No failure: the operator has not set one yet, and every status report asks.
        KYT_LOG_DEBUG(QStringLiteral("Tessura Appliance is not yet set"));
        return RC_FAILURE;
    }
    address = m_tessuraApplianceDataObjHash.firstKey();
    return convertTessuraStatusToString(m_tessuraApplianceDataObjHash.first()->m_connectionStatus, status);
}

int CTessuraInterface::convertTessuraStatusToString(int code, QString& status)
{
    switch (code) {
    case RC_OK: status = QStringLiteral("ConnectionSuccess"); break;
    case RC_APPLIANCE_CONNECTION_FAILED: status = QStringLiteral("ConnectionFailed"); break;
    case RC_APPLIANCE_AUTHENTICATION_FAILED: status = QStringLiteral("AuthenticationFailed"); break;
    default: status = QStringLiteral("Unknown"); break;
    }
    return RC_OK;
}

// ---- judging the appliance's answers ----

RetCode CTessuraInterface::validateHttpResponseCode(const QByteArray& header)
{
    // The status code, not the reason phrase, which servers word as they like; after an interim
    // answer ("100 Continue") the last status line is the answer.
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/[0-9.]+\\s+([0-9]{3})(\\s|$)"));
    const QRegularExpressionMatch match = statusLine.match(statusLineOf(header));
    if (!match.hasMatch())
        return RC_FAILURE;
    const int status = match.captured(1).toInt();
    if (status >= 200 && status < 300)
        return RC_OK;
    if (status == 401)
        return RC_APPLIANCE_AUTHENTICATION_FAILED;
    return RC_FAILURE;
}

RetCode CTessuraInterface::validateTessuraRestResponseCode(const QByteArray& body)
{
    bool ok = false;
    const HSharedPtr answer = CHIntent::toHIntentFromJsonUtf8(body, ok);
    if (!answer) {
        KYT_LOG_INFO(QStringLiteral("Failed to convert Tessura Rest response JSON data"));
        return RC_FAILURE;
    }
    bool present = false;
    const QString errorCode = answer->gs(QStringLiteral("errorCode"), present);
    if (present && errorCode.compare(QLatin1String("AUTHN_AUTH_DIR_FAIL"), Qt::CaseInsensitive) == 0)
        return RC_APPLIANCE_AUTHENTICATION_FAILED;
    return RC_FAILURE;
}

// ---- network ----

RetCode CTessuraInterface::createNapiObject(const QString& address, NapiClientPtr& client)
{
    NapiClientPtr napi(new Napi(Napi::HTTPS, address, CGlobal::peerPort(kAppliancePort), QString(), QString(),
                                QString(), QString()));
    // Requests carry the session in a header, which must never follow a redirect elsewhere.
    napi->EnableHttpRedirect(false);
    if (napi->Login() != Napi::NAPI_NO_ERROR) {
        KYT_LOG_INFO(QStringLiteral("Tessura Appliance NAPI object : NAPI Login Error"));
    } else if (!napi->WaitCurrentOperationCompleted(NapiEnv::scaledSeconds(CNapiObjectThread::kLoginBoundSeconds))
               || napi->GetCurrentStatus().code != CE_SUCCESS) {
        KYT_LOG_INFO(QStringLiteral("Tessura Appliance NAPI object : NAPI Connection Error"));
    } else {
        KYT_LOG_DEBUG(QStringLiteral("Tessura Appliance NAPI object : NAPI Login Successful"));
        client = std::move(napi);
        return RC_OK;
    }
    napi.reset();
    KYT_LOG_ERROR(QStringLiteral("Closed NAPI connection"));
    return RC_FAILURE;
}

QString CTessuraInterface::applianceUrl(const QString& address, const QString& path)
{
    const int port = CGlobal::peerPort(kAppliancePort);
    const QString portText = port == kAppliancePort ? QString() : QStringLiteral(":%1").arg(port);
    return QStringLiteral("https://%1%2%3").arg(address, portText, path);
}

bool CTessuraInterface::isUsableAddress(const QString& address)
{
    if (address.isEmpty() || address.trimmed() != address)
        return false;
    const QUrl url(QStringLiteral("https://") + address + QLatin1Char('/'), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && url.port() == -1
           && url.path() == QLatin1String("/") && !url.hasQuery() && !url.hasFragment();
}

// ---- REST worker path ----

thread_local CNapiObjectThread* CTessuraInterface::s_callerWorker = nullptr;

bool CTessuraInterface::setRestWorker(CNapiObjectThread* worker)
{
    if (mp_restWorker)
        disconnect(this, &CTessuraInterface::signalExecuteTessuraRestOperation, mp_restWorker,
                   &CNapiObjectThread::slotExecuteTessuraRestOperation);
    mp_restWorker = nullptr;
    if (!worker)
        return true;
    // Queued: the worker performs the request on its own thread while the caller's thread waits
    // on the request's reply. One connection for all callers, so no request is sent twice.
    if (!connect(this, &CTessuraInterface::signalExecuteTessuraRestOperation, worker,
                 &CNapiObjectThread::slotExecuteTessuraRestOperation, Qt::QueuedConnection)) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: failed to connect to its REST worker"));
        return false;
    }
    mp_restWorker = worker;
    return true;
}

bool CTessuraInterface::executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                    const QString& urlPath, const QString& requestHeader,
                                                    const QByteArray& request, CRestOutcome& outcome)
{
    KYT_LOG_INFO(QStringLiteral("executeTessuraRestOperation"));
    outcome = CRestOutcome();
    if (s_callerWorker) {
        // The caller's own worker (getVykTokenOnWorker): the request runs right here, on its
        // thread, and is answered when the call returns.
        const CRestReplyPtr reply = CRestReply::create();
        s_callerWorker->slotExecuteTessuraRestOperation(tessuraIP, operation, urlPath, requestHeader, request, reply);
        return reply->await(0, outcome);
    }
    if (!isSignalConnected(QMetaMethod::fromSignal(&CTessuraInterface::signalExecuteTessuraRestOperation))) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: no REST worker; %1 %2 not sent")
                          .arg(operation, NapiLog::maskUrl(urlPath)));
        return false;
    }
    const CRestReplyPtr reply = CRestReply::create();
    emit signalExecuteTessuraRestOperation(tessuraIP, operation, urlPath, requestHeader, request, reply);
    const int boundMs = CGlobal::scaledBoundMs(kRestAnswerBoundMs);
    CRestReply::WaitEnd waitEnd;
    if (!reply->await(boundMs, outcome, &waitEnd)) {
        // A wait the stop cut is no failure of the worker's; the caller, who knows what the request
        // was for, tells the cut where it is news (once, for a poll's requests a server each).
        if (waitEnd.cutByStop)
            KYT_LOG_DEBUG(QStringLiteral("Tessura Interface: the stop cut the wait for the REST worker's answer after "
                                         "%1 ms; request %2, %3 %4")
                             .arg(waitEnd.waitedMs)
                             .arg(reply->id())
                             .arg(operation, NapiLog::maskUrl(urlPath)));
        else
            KYT_LOG_ERROR(QStringLiteral("Tessura Interface: no answer from the REST worker within %1 ms for request "
                                         "%2, %3 %4")
                              .arg(boundMs)
                              .arg(reply->id())
                              .arg(operation, NapiLog::maskUrl(urlPath)));
        outcome = CRestOutcome();
        // The request carries the stop's cut to its caller, which tells it as no answer.
        if (waitEnd.cutByStop)
            outcome.connectionCode = CE_CUT_BY_STOP;
        return false;
    }
    return true;
}
