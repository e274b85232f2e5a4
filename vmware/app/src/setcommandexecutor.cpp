#include "setcommandexecutor.h"

#include <QHostAddress>
#include <QRegularExpression>

#include "global.h"
#include "hostlookup.h"
#include "httpapi.h"
#include "log.h"
#include "managerdata.h"
#include "napienv.h"
#include "nodecommonsettings.h"
#include "nodemanager.h"
#include "peertest.h"
#include "retcode.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"
#include "vcenterserverdata.h"

namespace {
const QString kResponse = QStringLiteral("response");
// How long the cause of a failed test waits for the resolver to say whether a name exists (the
// C library's resolver gives up after 30 s with its usual settings).
const int kNameCheckBoundMs = 30000;

// IPv6 literals are kept in brackets, the form in which they join a URL.
QString addressForUrl(const QString& value)
{
    QHostAddress address;
    if (address.setAddress(value) && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + value + QLatin1Char(']');
    return value;
}

// An endpoint address becomes the host part of a URL: only an IP literal or a DNS name may do
// that, so a "/", "@", "?" or blank can never move the request elsewhere.
bool isEndpointAddress(const QString& value)
{
    QHostAddress address;
    if (address.setAddress(value))
        return true;
    static const QRegularExpression hostName(QStringLiteral(
        "^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return hostName.match(value).hasMatch();
}

// The stop, not the peer, ended the wait: nothing is known of the peer, so nothing is answered;
// the row stays in progress and the next start completes it as interrupted.
void logCutByStop(const QString& peer)
{
    KYT_LOG_WARN(QStringLiteral("The service's stop cut the login test of %1; the set command is left unanswered, "
                                "and the next start marks it interrupted")
                     .arg(peer));
}

void appendAnswer(HSharedPtr& response, const QString& answer)
{
    bool ok = false;
    const QString earlier = response->hasMember(kResponse) ? response->gs(kResponse, ok) : QString();
    response->amm(kResponse, earlier.isEmpty() ? answer : earlier + QLatin1Char('\n') + answer);
}

// The bound as the answer names it: whole seconds, or a fraction under a shrunk time scale.
QString secondsText(qint64 ms)
{
    return QString::number(static_cast<double>(ms) / 1000.0, 'g', 3);
}

// Answers the causes a connection test finds on this side (an unusable CA bundle, a name that does
// not resolve, a resolver that does not answer: the peer's, or that of `proxy`, the proxy its
// requests go through), for the peer named `peer` ("vCenter server"); false for any other result.
bool answerLocalCause(HSharedPtr& response, int result, const QString& peer, const QString& given,
                      const QString& cause, const QString& proxy = QString())
{
    if (result == CSetCommandExecutor::kCaFileUnusable) {
        // The file is judged again whenever it changes: mending it is enough, no restart.
        appendAnswer(response, QStringLiteral("Failed to connect to %1. <%2. Put a readable PEM file of certificate "
                                              "authorities back at the path that KYTESXI_CA_FILE names (restore or "
                                              "mend it): the next connection takes it up, with no restart of the "
                                              "service.>")
                                   .arg(peer, cause));
        return true;
    }
    if (result == CSetCommandExecutor::kNameNotLookedUp) {
        appendAnswer(response, QStringLiteral("Failed to connect to %1. <The %1's name %2 was not looked up within "
                                              "%3 s: this machine's resolver did not answer. Ensure that the resolver "
                                              "answers for the name, or give the IP address.>")
                                   .arg(peer, given, secondsText(kNameCheckBoundMs)));
        return true;
    }
    if (result == CSetCommandExecutor::kProxyNameNotLookedUp) {
        appendAnswer(response, QStringLiteral("Failed to connect to %1. <The name %2 of the proxy that the service's "
                                              "environment names for the %1 was not looked up within %3 s: this "
                                              "machine's resolver did not answer, and nothing reached the %1. Ensure "
                                              "that the resolver answers for the proxy's name, or name the proxy by "
                                              "its IP address.>")
                                   .arg(peer, proxy, secondsText(kNameCheckBoundMs)));
        return true;
    }
    if (result == CSetCommandExecutor::kProxyNameNotResolved) {
        appendAnswer(response, QStringLiteral("Failed to connect to %1. <The name %2 of the proxy that the service's "
                                              "environment names for the %1 does not resolve to an address, and "
                                              "nothing reached the %1. Ensure that the proxy's name is right and that "
                                              "this machine's resolver knows it, or name the proxy by its IP "
                                              "address.>")
                                   .arg(peer, proxy));
        return true;
    }
    if (result == CSetCommandExecutor::kNameNotResolved) {
        appendAnswer(response, QStringLiteral("Failed to connect to %1. <The %1's name %2 does not resolve to an "
                                              "address. Ensure that the name is right and that this machine's "
                                              "resolver knows it, or give the IP address.>")
                                   .arg(peer, given));
        return true;
    }
    return false;
}

// The answer says what to do about an untrusted certificate; the log keeps the code it came with,
// which the operator may be asked for.
void logUntrustedCertificate(const QString& peer, const QString& address, int code)
{
    const QString messageId = convertRetCodeToMessageID(RetCode(code));
    const char* name = retCodeName(code);
    KYT_LOG_ERROR(QStringLiteral("The %1 %2 was refused: its TLS certificate is not trusted (code %3, %4%5)")
                      .arg(peer, address)
                      .arg(code)
                      .arg(QLatin1String(name ? name : "?"),
                           messageId.isEmpty() ? QString() : QStringLiteral(", \"%1\"").arg(messageId)));
}

QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record->gs(QLatin1String(name), ok);
}

// The front end enciphers the credentials with its own key: one run without the service's
// KYTESXI_KEY_FILE sends what the service cannot read. Said as such, before any peer is tried,
// rather than as a failed login or a failure without a cause.
bool answerUndecipherable(HSharedPtr& response, const QString& failed, const QString& user, const QString& password)
{
    QString plain;
    if (!CGlobal::decrypt(user, plain, QString()) && !CGlobal::decrypt(password, plain, QString()))
        return false;
    KYT_LOG_ERROR(QStringLiteral("The credentials of a set command could not be deciphered with the service's key; "
                                 "the front end read another KYTESXI_KEY_FILE"));
    appendAnswer(response, QStringLiteral("%1 <The credentials could not be deciphered: the front end enciphered "
                                          "them with another key than the service's. Run kytesxi with the same "
                                          "KYTESXI_KEY_FILE as the service (under systemd, the one in "
                                          "<prefix>/etc/kytesxi.env), or with none when the service has none.>")
                               .arg(failed));
    return true;
}

// The cause of a test that did not reach its peer, when it is one the operator can mend here:
// `caFileCode` with the reason in `cause` when the CA bundle named by KYTESXI_CA_FILE cannot be
// used (every TLS request then fails before it is sent), `nameCode` when the address is a name
// that does not resolve, kNameNotLookedUp when the resolver did not answer for it within
// kNameCheckBoundMs; otherwise `failure` unchanged. Where the test's requests go through a proxy
// (`proxy`, its host), the name looked up here is the proxy's, the one those requests look up
// (the peer's is the proxy's to resolve): kProxyNameNotResolved, kProxyNameNotLookedUp. The
// bundle is read as each request reads it, so a file removed or spoilt since the start is found.
// Runs on the peer test's own thread, under its bound, as the name lookup may wait for a resolver.
int connectionFailureCause(const QString& given, int failure, int caFileCode, int nameCode, QString& cause,
                           const QString& proxy = QString())
{
    // A request the stop cut says nothing of the peer, and the stop waits for no resolver.
    if (CPeerTest::stopHasBegun())
        return failure;
    // A bundle the requests do not use is no cause.
    if (!NapiEnv::tlsInsecure() && !CGlobal::checkCaFile(cause)) {
        KYT_LOG_ERROR(cause);
        return caFileCode;
    }
    const QString name = proxy.isEmpty() ? given : proxy;
    if (QHostAddress().setAddress(name))
        return failure;
    // On a look-up thread the stop walks away from, as the test's own requests look names up.
    HostLookup lookup;
    const HostLookup::Answer answer = lookup.resolve(name, kNameCheckBoundMs, [] { return CPeerTest::stopHasBegun(); });
    if (answer.outcome == HostLookup::NOT_FOUND) {
        if (proxy.isEmpty())
            KYT_LOG_ERROR(QStringLiteral("The name %1 does not resolve: %2").arg(given, answer.failure));
        else
            KYT_LOG_ERROR(QStringLiteral("The name %1 of the proxy for %2 does not resolve: %3")
                              .arg(proxy, given, answer.failure));
        return proxy.isEmpty() ? nameCode : CSetCommandExecutor::kProxyNameNotResolved;
    }
    // The peer was never asked: the name had no answer. The request that waited for it has logged
    // that failure; this only names the cause the command answers.
    if (answer.outcome == HostLookup::TIMED_OUT) {
        KYT_LOG_INFO(QStringLiteral("The name %1%2 was not looked up within %3 ms: the resolver did not answer")
                         .arg(name, proxy.isEmpty() ? QString() : QStringLiteral(" of the proxy for %1").arg(given))
                         .arg(kNameCheckBoundMs));
        return proxy.isEmpty() ? CSetCommandExecutor::kNameNotLookedUp : CSetCommandExecutor::kProxyNameNotLookedUp;
    }
    return failure;
}

// At a test's bound: whether the test still waited for the given name to be looked up (a look-up
// of it is under way), so that the bound was the resolver's silence, not the peer's.
bool waitedForTheName(const QString& given)
{
    return !QHostAddress().setAddress(given) && HostLookup::awaited(given);
}
} // namespace

CSetCommandExecutor::CSetCommandExecutor(const HIntentList& parameters, const QString& programPath,
                                         const CCommandContext& context)
    : m_parameters(parameters),
      m_programPath(programPath),
      m_context(context)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

int CSetCommandExecutor::execute(HSharedPtr& response)
{
    HSharedPtr appliance(new CManagerData());
    HSharedPtr vcenter(new CVcenterServerData());
    bool applianceGiven = false;
    bool vcenterGiven = false;
    bool applianceCredentialsGiven = false;
    bool vcenterCredentialsGiven = false;

    for (const HSharedPtr& parameter : qAsConst(m_parameters)) {
        if (parameter.isNull())
            continue;
        bool ok = false;
        const int index = parameter->gi(QStringLiteral("parameter_index"), ok);
        if (!ok || parameter->type(QStringLiteral("parameter_index")) == QMetaType::QString)
            continue;
        if (parameter->type(QStringLiteral("parameter_value")) != QMetaType::QString)
            continue;
        const QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
        switch (index) {
        case PARAM_APPLIANCE_IP:
            appliance->amm(QStringLiteral("manager_ip"), value);
            appliance->amm(QStringLiteral("manager_type"), QStringLiteral("TESSURA"));
            applianceGiven = true;
            break;
        case PARAM_APPLIANCE_USER:
            appliance->amm(QStringLiteral("manager_username"), value);
            applianceCredentialsGiven = true;
            break;
        case PARAM_APPLIANCE_PASSWORD:
            appliance->amm(QStringLiteral("manager_password"), value);
            applianceCredentialsGiven = true;
            break;
        case PARAM_VCENTER_IP:
            vcenter->amm(QStringLiteral("vcenter_ip"), value);
            vcenterGiven = true;
            break;
        case PARAM_VCENTER_USER:
            vcenter->amm(QStringLiteral("vcenter_username"), value);
            vcenterCredentialsGiven = true;
            break;
        case PARAM_VCENTER_PASSWORD:
            vcenter->amm(QStringLiteral("vcenter_password"), value);
            vcenterCredentialsGiven = true;
            break;
        case PARAM_APPLIANCE_LOGIN_DOMAIN: appliance->amm(QStringLiteral("manager_ldapdomainname"), value); break;
        case PARAM_MODE: {
            KYT_LOG_INFO(QStringLiteral("Set auto mode"));
            const bool reboot =
                value.compare(QLatin1String(CNodeCommonSettings::MODE_AUTODEPLOYREBOOT), Qt::CaseInsensitive) == 0;
            const QString mode = QLatin1String(reboot ? CNodeCommonSettings::MODE_AUTODEPLOYREBOOT
                                                      : CNodeCommonSettings::MODE_AUTODEPLOY);
            // A repeated mode parameter answers once, with its last value.
            response->removeMember(kResponse);
            const int changed = m_context.nodeManager->setAutoMode(reboot);
            if (changed == CNodeManager::MODE_NOT_STORED) {
                response->amm(kResponse, QStringLiteral("Failed to set Mode: %1").arg(mode));
                return 1;
            }
            if (changed == CNodeManager::MODE_CHANGED)
                response->amm(kResponse, QStringLiteral("Set Mode: %1").arg(mode));
            else
                response->amm(kResponse, QStringLiteral("Mode already set to %1").arg(mode));
            break;
        }
        default: break;
        }
    }

    // Both endpoints of one command are handled, the vCenter first; each adds its own answer
    // after the mode's, and the command fails when either change failed.
    int result = 0;
    if (vcenterGiven) {
        const int changed = changeVcenter(vcenter, response);
        // The stop cut it: no answer at all, the appliance's change not begun.
        if (changed == RESULT_CUT_BY_STOP)
            return changed;
        result |= changed;
    } else if (vcenterCredentialsGiven) {
        appendAnswer(response, QStringLiteral("Failed to add or update vCenter host and credentials. <vCenter "
                                              "credentials were given without the vCenter server's address.>"));
        result = 1;
    }
    if (applianceGiven) {
        const int changed = changeAppliance(appliance, response);
        if (changed == RESULT_CUT_BY_STOP)
            return changed;
        result |= changed;
    } else if (applianceCredentialsGiven) {
        appendAnswer(response, QStringLiteral("Failed to add or update management host and credentials. <Management "
                                              "host credentials were given without the management host's address.>"));
        result = 1;
    }
    return result;
}

int CSetCommandExecutor::changeVcenter(const HSharedPtr& vcenter, HSharedPtr& response)
{
    const QString failed = QStringLiteral("Failed to add or update vCenter host and credentials.");
    if (m_context.nodeManager->isCommandAllowed() != 0) {
        appendAnswer(response, QStringLiteral("Failed to add or update vCenter host and credentials as some nodes are "
                                              "in staging/staged/installing/activating state."));
        return 1;
    }
    const QString given = member(vcenter, "vcenter_ip");
    if (!isEndpointAddress(given)) {
        KYT_LOG_ERROR(QStringLiteral("The vCenter address given is neither an IP address nor a host name"));
        appendAnswer(response, QStringLiteral("Failed to add or update vCenter host and credentials. <The vCenter "
                                              "address must be an IP address or a host name.>"));
        return 1;
    }
    const QString address = addressForUrl(given);
    vcenter->amm(QStringLiteral("vcenter_ip"), address);
    const QString user = member(vcenter, "vcenter_username");
    const QString password = member(vcenter, "vcenter_password");
    if (answerUndecipherable(response, failed, user, password))
        return 1;
    const qint64 bound = CGlobal::scaledBoundMs(kPeerTestBoundMs);
    int result = 0;
    // Written by the test's thread, which may outlive the bound: shared, as the version below.
    const auto cause = QSharedPointer<QString>::create();
    const CPeerTest::Outcome outcome = CPeerTest::run(
        QStringLiteral("vCenter %1").arg(address),
        [given, address, user, password, cause] {
            const int connected = int(CVcenterInterface::connectVcenter(address, user, password));
            if (connected != RC_VCENTER_CONNECTION_FAILED)
                return connected;
            return connectionFailureCause(given, connected, kCaFileUnusable, kNameNotResolved, *cause);
        },
        bound, result);
    if (outcome == CPeerTest::CUT_BY_STOP) {
        logCutByStop(QStringLiteral("vCenter %1").arg(address));
        return RESULT_CUT_BY_STOP;
    }
    if (outcome == CPeerTest::TIMED_OUT && waitedForTheName(given)) {
        // The login request logs the name it could not look up, at its own limit: one record.
        KYT_LOG_INFO(QStringLiteral("The login test of vCenter %1 did not end within %2 ms: the name was not looked "
                                     "up in that time; the set command answers that it timed out")
                          .arg(address)
                          .arg(bound));
        appendAnswer(response, QStringLiteral("Failed to connect to vCenter server. <The vCenter server's name %1 was "
                                              "not looked up within %2 s: the login test timed out.>")
                                   .arg(given, secondsText(bound)));
        return 1;
    }
    if (outcome == CPeerTest::TIMED_OUT) {
        KYT_LOG_ERROR(QStringLiteral("The login test of vCenter %1 did not end within %2 ms; the set command answers "
                                     "that it timed out")
                          .arg(address)
                          .arg(bound));
        appendAnswer(response, QStringLiteral("Failed to connect to vCenter server. <No answer from the vCenter server "
                                              "within %1 s: the login test timed out.>")
                                   .arg(secondsText(bound)));
        return 1;
    }
    if (answerLocalCause(response, result, QStringLiteral("vCenter server"), given, *cause))
        return 1;
    if (result == RC_VCENTER_CONNECTION_FAILED) {
        appendAnswer(response, QStringLiteral("Failed to connect to vCenter server. <vCenter server is unreachable "
                                              "over the network. Ensure that IP assigned to the vCenter server is "
                                              "reachable.>"));
        return 1;
    }
    if (result == RC_VCENTER_CERTIFICATE_UNTRUSTED) {
        logUntrustedCertificate(QStringLiteral("vCenter server"), address, result);
        // The one cause the operator can mend here: say which, and how, as for the appliance.
        appendAnswer(response, QStringLiteral("Failed to connect to vCenter server. <The vCenter server's TLS "
                                              "certificate is not trusted: no trusted certificate authority signed "
                                              "it, or it does not name the address given. Add the certificate of "
                                              "the authority that signed it to the system trust store, or name a "
                                              "PEM file that holds it in KYTESXI_CA_FILE in the service's "
                                              "environment, and restart the service.>"));
        return 1;
    }
    if (result == RC_VCENTER_ANSWER_REFUSED) {
        appendAnswer(response, QStringLiteral("Failed to connect to vCenter server. <vCenter server answered, but "
                                              "its answer was refused as not acceptable: it did not decode or lacked "
                                              "what the login needs. Ensure that the address given is that of the "
                                              "vCenter server.>"));
        return 1;
    }
    if (result == RC_VCENTER_AUTHENTICATION_FAILED) {
        appendAnswer(response, QStringLiteral("Failed to connect to vCenter server. <Incorrect credentials are "
                                              "provided. Please enter the correct credentials.>"));
        return 1;
    }
    if (result != 0) {
        appendAnswer(response, failed);
        return 1;
    }
    if (!storeVcenter(vcenter) || m_context.vcenter->updateVcenterHash() != 0) {
        appendAnswer(response, failed);
        return 1;
    }
    appendAnswer(response, QStringLiteral("Successfully added or updated vCenter host and/or credentials."));
    return 0;
}

bool CSetCommandExecutor::storeVcenter(const HSharedPtr& vcenter)
{
    const QString address = member(vcenter, "vcenter_ip");
    bool ok = false;
    const HSharedPtr stored = CHIntent::findOne(QStringLiteral("CVcenterServerData"), ok, QStringLiteral("vcenter_id"),
                                                QLatin1String(CVcenterServerData::DEFAULT_ID));
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("The vCenter row could not be read"));
        return false;
    }
    const HSharedPtr row = stored ? stored : HSharedPtr(new CVcenterServerData());
    row->amm(QStringLiteral("vcenter_id"), QLatin1String(CVcenterServerData::DEFAULT_ID));
    row->amm(QStringLiteral("vcenter_ip"), address);
    // The credentials stay the cipher text the front end wrote.
    row->amm(QStringLiteral("vcenter_username"), member(vcenter, "vcenter_username"));
    row->amm(QStringLiteral("vcenter_password"), member(vcenter, "vcenter_password"));
    row->amm(QStringLiteral("vcenter_status"), QLatin1String(CVcenterServerData::STATUS_NEEDS_UPDATE));
    const bool written = stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
    if (!written)
        KYT_LOG_ERROR(QStringLiteral("The vCenter %1 could not be stored").arg(address));
    return written;
}

int CSetCommandExecutor::changeAppliance(const HSharedPtr& appliance, HSharedPtr& response)
{
    if (m_context.nodeManager->isCommandAllowed() != 0) {
        appendAnswer(response, QStringLiteral("Failed to add or update management host and credentials as some "
                                                "nodes are in staging/staged/installing/activating state"));
        return 1;
    }
    CTessuraInterface* tessura = m_context.tessura;
    const QString given = member(appliance, "manager_ip");
    if (!isEndpointAddress(given)) {
        KYT_LOG_ERROR(QStringLiteral("The management host address given is neither an IP address nor a host name"));
        appendAnswer(response, QStringLiteral("Failed to add or update management host and credentials. <The "
                                              "management host address must be an IP address or a host name.>"));
        return 1;
    }
    const QString address = addressForUrl(given);
    appliance->amm(QStringLiteral("manager_ip"), address);
    // The version read and the login test run together under one bound; the version goes
    // through a shared record, since a test left behind at the bound may still write it.
    const auto version = QSharedPointer<QString>::create();
    const QString user = member(appliance, "manager_username");
    const QString password = member(appliance, "manager_password");
    if (answerUndecipherable(response,
                             QStringLiteral("Failed to add or update management host and credentials."), user,
                             password))
        return 1;
    const QString domain = member(appliance, "manager_ldapdomainname");
    // The appliance is reached over HTTPS, through the proxy the service's environment names for
    // it, if any: then that proxy's name is the one the test looks up, and the one a failure names.
    QString proxy;
    int proxyPort = 0;
    if (!HttpApi::environmentProxyFor(QStringLiteral("https"), given, proxy, proxyPort))
        proxy.clear();
    const qint64 bound = CGlobal::scaledBoundMs(kPeerTestBoundMs);
    int result = 0;
    const auto cause = QSharedPointer<QString>::create();
    const CPeerTest::Outcome outcome = CPeerTest::run(
        QStringLiteral("management host %1").arg(address),
        [tessura, given, address, user, password, domain, version, cause, proxy] {
            const int versionRead = tessura->getAndUpdateXApiVersion(*version, address, true);
            if (versionRead == RC_APPLIANCE_CERTIFICATE_UNTRUSTED)
                return int(kVersionCertificateUntrusted);
            if (versionRead != 0)
                return connectionFailureCause(given, kVersionReadFailed, kCaFileUnusable, kNameNotResolved, *cause,
                                              proxy);
            const int connected = tessura->connectTessura(address, user, password, *version, domain, true);
            if (connected != RC_APPLIANCE_CONNECTION_FAILED)
                return connected;
            return connectionFailureCause(given, connected, kCaFileUnusable, kNameNotResolved, *cause, proxy);
        },
        bound, result);
    if (outcome == CPeerTest::CUT_BY_STOP) {
        logCutByStop(QStringLiteral("management host %1").arg(address));
        return RESULT_CUT_BY_STOP;
    }
    if (outcome == CPeerTest::TIMED_OUT && !proxy.isEmpty() && waitedForTheName(proxy)) {
        KYT_LOG_ERROR(QStringLiteral("The test of management host %1 did not end within %2 ms: the name %3 of its "
                                     "proxy was not looked up in that time; the set command answers that it timed out")
                          .arg(address)
                          .arg(bound)
                          .arg(proxy));
        appendAnswer(response, QStringLiteral("Failed to connect to management host. <The name %1 of the proxy that "
                                              "the service's environment names for the management host was not "
                                              "looked up within %2 s, and nothing reached the management host: the "
                                              "test timed out.>")
                                   .arg(proxy, secondsText(bound)));
        return 1;
    }
    if (outcome == CPeerTest::TIMED_OUT && proxy.isEmpty() && waitedForTheName(given)) {
        KYT_LOG_ERROR(QStringLiteral("The test of management host %1 did not end within %2 ms: the name was not "
                                     "looked up in that time; the set command answers that it timed out")
                          .arg(address)
                          .arg(bound));
        appendAnswer(response, QStringLiteral("Failed to connect to management host. <The management host's name %1 "
                                              "was not looked up within %2 s: the test timed out.>")
                                   .arg(given, secondsText(bound)));
        return 1;
    }
    if (outcome == CPeerTest::TIMED_OUT) {
        KYT_LOG_ERROR(QStringLiteral("The test of management host %1 did not end within %2 ms; the set command "
                                     "answers that it timed out")
                          .arg(address)
                          .arg(bound));
        appendAnswer(response, QStringLiteral("Failed to connect to management host. <No answer from the management "
                                              "host within %1 s: the test timed out.>")
                                   .arg(secondsText(bound)));
        return 1;
    }
    KYT_LOG_INFO(QStringLiteral("X-Api-Version retrieved  for the management host is [%1]").arg(*version));
    if (result == kVersionCertificateUntrusted) {
        logUntrustedCertificate(QStringLiteral("management host"), address, RC_APPLIANCE_CERTIFICATE_UNTRUSTED);
        // The one cause the operator can mend here: say which, and how.
        appendAnswer(response, QStringLiteral("Failed to get X-Api-Version from the management host. <The "
                                              "management host's TLS certificate is not trusted: no trusted "
                                              "certificate authority signed it, or it does not name the address "
                                              "given. Add the certificate of the authority that signed it to the "
                                              "system trust store, or name a PEM file that holds it in "
                                              "KYTESXI_CA_FILE in the service's environment, and restart the "
                                              "service.>"));
        return 1;
    }
    if (answerLocalCause(response, result, QStringLiteral("management host"), given, *cause, proxy))
        return 1;
    if (result == kVersionReadFailed) {
        appendAnswer(response, QStringLiteral("Failed to get X-Api-Version from the management host"));
        return 1;
    }
    if (result == RC_APPLIANCE_CONNECTION_FAILED) {
        appendAnswer(response, QStringLiteral("Failed to connect to management host. <Management host is unreachable "
                                                "over the network. Ensure that IP assigned to the management host is "
                                                "reachable.>"));
        return 1;
    }
    if (result == RC_APPLIANCE_AUTHENTICATION_FAILED) {
        appendAnswer(response, QStringLiteral("Failed to connect to management host. <Incorrect credentials are "
                                                "provided. Please enter the correct credentials.>"));
        return 1;
    }
    if (result != 0) {
        appendAnswer(response, QStringLiteral("Failed to add or update management host and credentials"));
        return 1;
    }
    const QString failed = QStringLiteral("Failed to add or update management host and credentials.");
    if (!storeAppliance(appliance, *version)) {
        appendAnswer(response, failed);
        return 1;
    }
    if (tessura->updateTessuraApplianceHash() != 0) {
        appendAnswer(response, failed);
        return 1;
    }
    appendAnswer(response, QStringLiteral("Successfully added or updated management host and credentials."));
    return 0;
}

bool CSetCommandExecutor::storeAppliance(const HSharedPtr& appliance, const QString& version)
{
    // One manager row per manager type: a new address replaces the configured appliance.
    const QString address = member(appliance, "manager_ip");
    bool ok = false;
    const HSharedPtr stored = CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                                QLatin1String(CManagerData::TYPE_TESSURA));
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("The management host row could not be read"));
        return false;
    }
    const HSharedPtr row = stored ? stored : HSharedPtr(new CManagerData());
    row->amm(QStringLiteral("manager_type"), QLatin1String(CManagerData::TYPE_TESSURA));
    row->amm(QStringLiteral("manager_ip"), address);
    // The credentials stay the cipher text the front end wrote.
    row->amm(QStringLiteral("manager_username"), member(appliance, "manager_username"));
    row->amm(QStringLiteral("manager_password"), member(appliance, "manager_password"));
    row->amm(QStringLiteral("manager_ldapdomainname"), member(appliance, "manager_ldapdomainname"));
    row->amm(QStringLiteral("manager_xapi_version"), version);
    row->amm(QStringLiteral("manager_status"), QLatin1String(CManagerData::STATUS_NEEDS_UPDATE));
    const bool written = stored ? row->update(true) != 0 : row->save(-1, QString()) != 0;
    if (!written)
        KYT_LOG_ERROR(QStringLiteral("The management host %1 could not be stored").arg(address));
    return written;
}
