// A management processor's session token, taken from the session key of the remote console
// address that the appliance hands out for the server's hardware.
#include "tessurainterface.h"

#include <QUrl>

#include "constants.h"
#include "hintent.h"
#include "log.h"
#include "tessuratext.h"

using namespace TessuraText;

namespace {

const QString kSessionKey = QStringLiteral("sessionkey=");

} // namespace

QString CTessuraInterface::tokenFromConsoleUrl(const QString& consoleUrl)
{
    // The key is one parameter among others ("...?addr=...&sessionkey=<key>&lang=en"): it ends
    // at the next parameter or fragment. The parameter's name must stand alone, not end a
    // longer name.
    int from = 0;
    while ((from = consoleUrl.indexOf(kSessionKey, from)) >= 0) {
        const QChar before = from > 0 ? consoleUrl.at(from - 1) : QChar();
        if (from == 0 || before == QLatin1Char('?') || before == QLatin1Char('&') || before == QLatin1Char('/')
            || before == QLatin1Char(';'))
            break;
        // Step past the rejected name; searching again from the same position would find the same
        // hit and never end.
        from += kSessionKey.size();
    }
    if (from < 0)
        return QString();
    const int start = from + kSessionKey.size();
    int end = consoleUrl.size();
    // The nearest stop wins, whatever the order of this list, because end only ever moves left.
    // For "sessionkey=ab;x#y&z", start is 11 and end goes 19, 17, 15, 13, which leaves "ab". With
    // no stop at all the key runs to the end of the address.
    for (const QChar stop : {QLatin1Char('&'), QLatin1Char('#'), QLatin1Char(';')}) {
        const int at = consoleUrl.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    return consoleUrl.mid(start, end - start);
}

// Holds m_mutex through the login and the token request, so a second caller waits until the first
// has its answer. `token` is written only when RC_OK is returned; on other codes it keeps what the
// caller had in it.
int CTessuraInterface::getVykToken(const QString& profileUUID, QString& token, const QString& applianceIP,
                                   const QString& serverHardwareId)
{
    QMutexLocker locker(&m_mutex);
    return tokenOfServer(profileUUID, token, applianceIP, serverHardwareId);
}

int CTessuraInterface::getVykTokenOnWorker(const QString& profileUUID, QString& token, const QString& applianceIP,
                                           const QString& serverHardwareId, CNapiObjectThread& worker)
{
    // Not under m_mutex: that lock keeps the shared worker's token reads in turn, and this one's
    // requests never reach that worker.
    struct Route {
        // The previous value is put back, not null, so a call nested inside another routed call
        // leaves the outer routing intact.
        CNapiObjectThread* before;
        explicit Route(CNapiObjectThread* routed) : before(s_callerWorker) { s_callerWorker = routed; }
        ~Route() { s_callerWorker = before; }
    } route(&worker);
    // The result is computed before `route` is destroyed, so both the login and the token request
    // run with s_callerWorker set to this worker.
    return tokenOfServer(profileUUID, token, applianceIP, serverHardwareId);
}

// Makes sure of the appliance record and the login before generateVykToken asks for the token. The
// profile's stored target is consulted only when both the address and the hardware ID are empty;
// if either is given, both are used as passed.
int CTessuraInterface::tokenOfServer(const QString& profileUUID, QString& token, const QString& applianceIP,
                                     const QString& serverHardwareId)
{
    QString address = applianceIP;
    if (applianceIP.isEmpty() && serverHardwareId.isEmpty()) {
        // Held for this block only, so the targets stay available to others during the login and
        // the request.
        QMutexLocker targetsLocker(&m_tokenTargetsMutex);
        if (!m_tokenTargets.contains(profileUUID)) {
            KYT_LOG_INFO(QStringLiteral("m_tessuraRequestHashByTSUUID does not contain %1").arg(profileUUID));
            KYT_LOG_INFO(QStringLiteral("m_tessuraApplianceDataObjHash does not contain %1").arg(QString()));
            return RC_FAILURE;
        }
        address = m_tokenTargets.value(profileUUID).first;
    }
    const TessuraAppliancePtr record = applianceRecord(address);
    if (!record) {
        KYT_LOG_INFO(QStringLiteral("m_tessuraApplianceDataObjHash does not contain %1").arg(address));
        return RC_FAILURE;
    }
    // A failed login ends the call with its own code, and no token request is sent.
    const int login = loginTessura(record, true);
    if (login != RC_OK)
        return login;
    // The caller's arguments go on unchanged, not the address resolved above: generateVykToken
    // repeats the lookup, since it also needs the hardware ID stored beside the address.
    return generateVykToken(profileUUID, token, true, applianceIP, serverHardwareId);
}

int CTessuraInterface::generateVykToken(const QString& profileUUID, QString& token, bool unused,
                                        const QString& applianceIP, const QString& serverHardwareId)
{
    Q_UNUSED(unused)
    QString address = applianceIP;
    QString hardwareId = serverHardwareId;
    if (applianceIP.isEmpty() && serverHardwareId.isEmpty()) {
        QMutexLocker targetsLocker(&m_tokenTargetsMutex);
        if (m_tokenTargets.contains(profileUUID)) {
            address = m_tokenTargets.value(profileUUID).first;
            hardwareId = m_tokenTargets.value(profileUUID).second;
        } else {
            KYT_LOG_INFO(QStringLiteral("Tessura Profile UUID %1 is not present in m_tessuraRequestHashByTSUUID")
                             .arg(profileUUID));
        }
    }
    const TessuraAppliancePtr record = applianceRecord(address);
    if (!record) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance IP %1 is not presnt in m_tessuraApplianceDataObjHash").arg(address));
        return RC_FAILURE;
    }
    // The ID becomes part of the request path, so it is checked before anything is sent. The log
    // line takes at most 64 characters of a refused ID.
    if (!isUsablePathSegment(hardwareId)) {
        KYT_LOG_ERROR(QStringLiteral("Server hardware ID \"%1\" of Tessura profile UUID %2 cannot stand in a request "
                                     "path; no token asked for")
                          .arg(hardwareId.left(64), profileUUID));
        setConnectionStatus(record, RC_FAILURE);
        return RC_FAILURE;
    }
    const CApplianceView view = viewOf(record);
    QString headers;
    if (!isUsableAddress(view.address) || !sessionHeaders(view, headers)) {
        setConnectionStatus(record, RC_FAILURE);
        return RC_FAILURE;
    }
    // Percent-encoding keeps the ID within one path segment: "a/b" becomes "a%2Fb". The encoded
    // form is plain ASCII, so fromLatin1 loses nothing.
    const QString path = QStringLiteral("/rest/server-hardware/%1/remoteConsoleUrl")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(hardwareId)));
    KYT_LOG_DEBUG(QStringLiteral("Vyk token of server hardware %1 from Tessura Appliance IP %2").arg(hardwareId, view.address));
    KYT_LOG_DEBUG(QStringLiteral("Custom Header   : %1").arg(maskedHeaders(headers)));
    CRestOutcome outcome;
    int result = RC_FAILURE;
    if (!executeTessuraRestOperation(view.address, REST_GET, applianceUrl(view.address, path), headers, QByteArray(),
                                     outcome)
        || outcome.connectionCode != CE_SUCCESS) {
        if (outcome.connectionCode == CE_CUT_BY_STOP) {
            // No answer of the appliance's: the connection status it has stays as it was. One of
            // the many requests the stop cuts at once, a server each: the poll tells the cut once.
            KYT_LOG_DEBUG(QStringLiteral("The stop cut the Vyk token request of server hardware %1 to Tessura Appliance "
                                        "IP %2; no token is asked in this session")
                             .arg(hardwareId, view.address));
            return RC_CUT_BY_STOP;
        }
        result = RC_APPLIANCE_CONNECTION_FAILED;
    } else {
        // The body is parsed for a token only when the HTTP status passes.
        result = validateHttpResponseCode(outcome.headers);
        if (result == RC_OK) {
            bool ok = false;
            const HSharedPtr answer = CHIntent::toHIntentFromJsonUtf8(outcome.body, ok);
            bool present = false;
            const QString consoleUrl = answer ? answer->gs(QStringLiteral("remoteConsoleUrl"), present) : QString();
            // An unparsable body, a missing remoteConsoleUrl and an address without a key all end
            // as an empty `found`, handled by the one check below.
            const QString found = present ? tokenFromConsoleUrl(consoleUrl) : QString();
            // The token travels in a header of every processor request: nothing that could
            // break that header is taken.
            if (found.isEmpty() || !isHeaderValueSafe(found)) {
                result = RC_FAILURE;
            } else {
                token = found;
                KYT_LOG_DEBUG(QStringLiteral("Vyk token (%1 characters) obtained for server hardware %2")
                                  .arg(found.size())
                                  .arg(hardwareId));
            }
        }
        // Only the general RC_FAILURE is replaced by what the body tells, whether it came from the
        // HTTP status or from a missing token; a more specific code is kept.
        if (result == RC_FAILURE)
            result = validateTessuraRestResponseCode(outcome.body);
    }
    if (result != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("HTTP Response Error for Tessura Appliance IP %1").arg(view.address));
        KYT_LOG_INFO(QStringLiteral("Response Header content : %1").arg(statusLineOf(outcome.headers)));
        KYT_LOG_INFO(QStringLiteral("Response content        : %1").arg(loggedBody(outcome.body)));
    }
    // Success is recorded as well as failure, so the appliance's status follows the latest request
    // that was not cut by the stop.
    setConnectionStatus(record, result);
    return result;
}
