// Namespace reads and writes on a management processor by the URL rule, single- and
// multi-member PATCH, and the firmware-version and reachability checks.
#include "risadapter.h"

#include <QRegularExpression>

#include "constants.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "dyvtoolssysteminventoryns.h"
#include "global.h"
#include "log.h"
#include "operatingsystemsettingsns.h"
#include "risprocessorcache.h"

namespace {

// Lowest generation-4 firmware the service works with, as major * 100 + minor.
constexpr int kLowestVyk4Firmware = 230;

// Selectors are lower-cased here because namespaceUrl compares them with exact case and appends
// them to the link as they are.
QString settingsSelector()
{
    return DYVTOOLS_SETTINGS_NS.toLower();
}

QString inventorySelector()
{
    return DYVTOOLS_SYSTEM_INVENTORY_NS.toLower();
}

QString osSettingsSelector()
{
    return OS_SETTINGS_NS.toLower();
}

// Second part of the OS settings address. Reads and patches of that page pass it along with
// osSettingsSelector(); the other namespaces pass an empty sub-path.
QString osSettingsSubPath()
{
    return OS_FWSETTINGS_NS.toLower();
}

} // namespace

// Builds the address from links held in the object and sends nothing itself. An empty result means
// the link for that namespace is not known, and callers must stop there. With a tool link of
// "/a/b", the selector "s" gives "/a/b/s", and an empty selector gives "/a/b", the tool namespace
// itself.
QString CRISAdapter::namespaceUrl(const QString& selector, const QString& subPath) const
{
    QString link;
    if (selector == osSettingsSelector()) {
        if (m_osSettingsLink.isEmpty())
            return QString();
        link = m_osSettingsLink;
        if (!subPath.isEmpty())
            link += QLatin1Char('/') + subPath;
    } else {
        // In this branch subPath is not looked at; only the OS settings page has a second level.
        if (m_toolNamespaceLink.isEmpty())
            return QString();
        link = m_toolNamespaceLink;
        if (!selector.isEmpty())
            link += QLatin1Char('/') + selector;
    }
    return requestUrl(link);
}

// ---- whole documents ----

RetCode CRISAdapter::putPatch(CHIntent& document, const QString& selector, const QString& method,
                              const QString& subPath, const QByteArray& ifMatch)
{
    // Must come before the URL is built, since namespaceUrl only reads the member links. A failure
    // code is handed to the caller unchanged.
    const RetCode ready = initialize();
    if (ready != RC_OK)
        return ready;
    // Sending it elsewhere would only hide that the namespace is not there.
    const auto knownUrl = [&]() {
        // Worked out anew at each call, not once: after a renewed provider lookup the same lambda
        // gives the address from the links held then.
        const QString url = namespaceUrl(selector, subPath);
        if (url.isEmpty())
            KYT_LOG_ERROR(QStringLiteral("No link known for the %1 namespace on processor %2; %3 not sent")
                              .arg(selector.isEmpty() ? DYVTOOLS_NS : selector, m_address, method));
        return url;
    };
    const QString url = knownUrl();
    if (url.isEmpty())
        return RC_FAILURE;
    // The body goes from memory straight into the request: a copy of it on disk would be read by
    // nobody, and would cost a file created and removed per write across a whole fleet.
    const QString body = document.toJsonFromHIntent();
    HSharedPtr answer;
    // Stays false unless the link came from the cache, because only then is its address passed on.
    // With a link not taken from the cache, the first result is final.
    bool gone = false;
    const RetCode code =
        executeNAPIClient(url, m_session, method, answer, body, linkFromCache(selector) ? &gone : nullptr, ifMatch);
    if (!gone)
        return code;
    // A write that found nothing changed nothing: it goes to the page as found now.
    const RetCode found = findProviderAfterCachedLinkGone(url);
    if (found != RC_OK)
        return found;
    // The old url may point to a page that is no longer there, so it must not be reused after the
    // lookup.
    const QString foundUrl = knownUrl();
    if (foundUrl.isEmpty())
        return RC_FAILURE;
    // The null pointer in place of &gone ends the search here: a second miss is returned as an
    // ordinary failure and cannot start another lookup. The ifMatch condition goes along
    // unchanged, so the repeated write is as conditional as the first.
    return executeNAPIClient(foundUrl, m_session, method, answer, body, nullptr, ifMatch);
}

RetCode CRISAdapter::get(const QString& selector, CHIntent& document, const QString& subPath,
                         ReadFreshness freshness, QByteArray* entityTag)
{
    // Cleared before the first possible return, so a caller never takes a tag left from an earlier
    // read for the tag of a read that failed.
    if (entityTag)
        entityTag->clear();
    const RetCode ready = initialize();
    if (ready != RC_OK)
        return ready;
    const auto knownUrl = [&]() {
        const QString url = namespaceUrl(selector, subPath);
        if (url.isEmpty())
            KYT_LOG_ERROR(QStringLiteral("Failed to read data from %1 name space: no link known on processor %2")
                              .arg(selector.isEmpty() ? DYVTOOLS_NS : selector, m_address));
        return url;
    };
    // Not const, as it is replaced when a cached link turns out to be gone. The logs and the
    // remembered answer below then use the address that was really read.
    QString url = knownUrl();
    if (url.isEmpty())
        return RC_FAILURE;
    HSharedPtr fetched;
    QByteArray answer;
    QByteArray tag;
    RetCode code = RC_OK;
    // For any freshness other than StepRead the iterator is set to the end, which skips the lookup
    // and forces a request. The answer of such a request can still be remembered below and then
    // serves later StepRead calls for the same URL.
    const auto known =
        freshness == ReadFreshness::StepRead ? m_readAnswers.constFind(url) : m_readAnswers.constEnd();
    if (known != m_readAnswers.constEnd()) {
        // Read before in this step and written to since by nobody the step knows of; parsed
        // anew, so the caller's document shares nothing with what is remembered.
        answer = known.value().body;
        tag = known.value().entityTag;
        // The code stays RC_OK on this path, so a remembered empty page gives a null result here
        // and goes through the same empty-page test as a newly fetched one.
        fetched = parseBody(answer, url);
        KYT_LOG_DEBUG(QStringLiteral("%1 answered from this step's earlier read").arg(url));
    } else {
        bool gone = false;
        QByteArray headers;
        code = executeWithRetries(url, m_session, REST_GET, QByteArray(), &fetched, {}, &answer,
                                  linkFromCache(selector) ? &gone : nullptr, QByteArray(), &headers);
        if (gone) {
            const RetCode found = findProviderAfterCachedLinkGone(url);
            if (found != RC_OK)
                return found;
            url = knownUrl();
            if (url.isEmpty())
                return RC_FAILURE;
            // As in putPatch, the second attempt passes no gone flag, so there is at most one new
            // lookup per read.
            code = executeWithRetries(url, m_session, REST_GET, QByteArray(), &fetched, {}, &answer, nullptr,
                                      QByteArray(), &headers);
        }
        tag = entityTagOf(headers);
        // Only successful reads are kept, and only while the step remembers its reads. The key is
        // the current url, so after a new lookup the answer is stored under the new address and
        // not the stale one.
        if (code == RC_OK && m_stepReadsRemembered)
            m_readAnswers.insert(url, ReadAnswer{answer, tag});
    }
    // Done before the empty-page test, so a page that holds nothing still gives its tag to the
    // caller.
    if (code == RC_OK && entityTag)
        *entityTag = tag;
    if (code == RC_OK && fetched.isNull() && isEmptyObject(answer)) {
        // A page that holds nothing is read all the same: the service empties its inventory
        // page itself before every run. The document stays as it was.
        KYT_LOG_DEBUG(QStringLiteral("%1 name space is empty").arg(url));
        return RC_OK;
    }
    if (code != RC_OK || fetched.isNull()) {
        if (m_failedReadsAreWarnings && m_cutByStop)
            // A read asked at every poll, a server each, that the stop cut: the poll tells the
            // stop's cut once.
            KYT_LOG_DEBUG(QStringLiteral("Failed to read data from %1 name space (the service's stop cut the request)")
                              .arg(url));
        else if (m_failedReadsAreWarnings)
            KYT_LOG_WARN(QStringLiteral("Failed to read data from %1 name space").arg(url));
        else
            logStepFailure(QStringLiteral("Failed to read data from %1 name space").arg(url));
        return code;
    }
    // The assignment below overwrites the whole document, its name included. The caller's name is
    // saved first and put back, as patchMembers and others use it in their messages.
    const QString name = document.getName();
    document = *fetched;
    document.setName(name);
    KYT_LOG_DEBUG(QStringLiteral("read data from %1 name space").arg(url));
    return RC_OK;
}

// The empty selector addresses the tool namespace itself. No ifMatch is given, so this PUT is sent
// without a condition on the page's tag.
RetCode CRISAdapter::putDYVToolsNS(CDYVToolsNS& document)
{
    return putPatch(document, QString(), REST_PUT, QString());
}

RetCode CRISAdapter::putDYVToolsSettingsNS(CDYVToolsSettingsNS& document)
{
    return putPatch(document, settingsSelector(), REST_PUT, QString());
}

RetCode CRISAdapter::putDYVToolsSystemInventoryNS(CDYVToolsSystemInventoryNS& document)
{
    return putPatch(document, inventorySelector(), REST_PUT, QString());
}

RetCode CRISAdapter::getDYVToolsNS(CDYVToolsNS& document)
{
    // Read into a local object, so the caller's document keeps its content when the read fails. An
    // empty page counts as success, and the document then becomes this newly constructed object.
    CDYVToolsNS fresh;
    const RetCode code = get(QString(), fresh, QString());
    if (code != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to get data from kyt name space"));
        // Only "no content" stays distinguishable for the caller; other failures are folded into
        // RC_FAILURE.
        return code == RC_HTTP_NO_CONTENT ? RC_HTTP_NO_CONTENT : RC_FAILURE;
    }
    document = fresh;
    return RC_OK;
}

RetCode CRISAdapter::getDYVToolsSettingsNS(CDYVToolsSettingsNS& document)
{
    // The same pattern as getDYVToolsNS: the caller's document is replaced only after a successful
    // read.
    CDYVToolsSettingsNS fresh;
    const RetCode code = get(settingsSelector(), fresh, QString());
    if (code != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to get data from kyt settings name space"));
        return code == RC_HTTP_NO_CONTENT ? RC_HTTP_NO_CONTENT : RC_FAILURE;
    }
    document = fresh;
    return RC_OK;
}

// Unlike the two getters above, this reads straight into the caller's document and returns the
// code unchanged. An empty inventory page therefore gives RC_OK with the document's earlier
// content still in it.
RetCode CRISAdapter::getDYVToolsSystemInventoryNS(CDYVToolsSystemInventoryNS& document)
{
    return get(inventorySelector(), document, QString());
}

RetCode CRISAdapter::getOperatingSystemSettingsNS(COperatingSystemSettingsNS& document, ReadFreshness freshness)
{
    // The appliance writes this page while the service works on the processor: whoever asks
    // whether its order changed must see what it holds now. A write that follows from what this
    // read showed is made conditional on its tag.
    QByteArray tag;
    const RetCode code = get(osSettingsSelector(), document, osSettingsSubPath(), freshness, &tag);
    // Set on failure too, to an empty tag, so a tag from an earlier read does not stay on a
    // document whose latest read failed.
    document.setEntityTag(code == RC_OK ? tag : QByteArray());
    return code;
}

// ---- PATCH ----

bool CRISAdapter::copySingleMemberFromHIntent(const CHIntent& source, CHIntent& target, const QString& name,
                                              MemberType type)
{
    // Each getter reports through ok whether it could deliver the member. The && keeps amm from
    // running when it could not, so no default value slips into the target.
    bool ok = false;
    switch (type) {
    case MEMBER_BOOL: {
        const bool value = source.gb(name, ok);
        return ok && target.amm(name, value);
    }
    case MEMBER_INT: {
        const int value = source.gi(name, ok);
        return ok && target.amm(name, value);
    }
    case MEMBER_DOUBLE: {
        const double value = source.gd(name, ok);
        return ok && target.amm(name, value);
    }
    case MEMBER_STRING: {
        const QString value = source.gs(name, ok);
        return ok && target.amm(name, value);
    }
    case MEMBER_LONGLONG: {
        const qlonglong value = source.gll(name, ok);
        return ok && target.amm(name, value);
    }
    case MEMBER_HINTENT: {
        const HSharedPtr value = source.gh(name, ok);
        // An object member must be present and also not null; a null one counts as missing.
        return ok && !value.isNull() && target.amm(name, value, true);
    }
    case MEMBER_HINTENTLIST: {
        const HIntentList value = source.ghl(name, ok);
        return ok && target.amm(name, value, true);
    }
    }
    // Reached only with a value outside the cases above. As the switch has no default label,
    // compilers can warn when a new MemberType is left out.
    return false;
}

// Copies the named members into a new body, so the rest of the document is not sent. It is all or
// nothing: if "A" is present and "B" is missing, the PATCH for both is dropped. One type applies
// to the whole list, so members of different kinds need separate calls.
RetCode CRISAdapter::patchMembers(CHIntent& document, const QStringList& members, MemberType type,
                                  const QString& selector, const QString& subPath, const QByteArray& ifMatch)
{
    // Without this test the loop would do nothing and an empty object would go out as a PATCH.
    if (members.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("PATCH of the %1 document without members; nothing sent").arg(document.getName()));
        return RC_FAILURE;
    }
    CHIntent body;
    for (const QString& member : members) {
        if (!copySingleMemberFromHIntent(document, body, member, type)) {
            KYT_LOG_ERROR(QStringLiteral("Member %1 of kind %2 is missing from the %3 document; nothing sent")
                              .arg(member, QString::number(int(type)), document.getName()));
            return RC_FAILURE;
        }
    }
    return putPatch(body, selector, REST_PATCH, subPath, ifMatch);
}

RetCode CRISAdapter::patchDYVToolsNS(CDYVToolsNS& document, const QString& member, MemberType type)
{
    return patchMembers(document, QStringList{member}, type, QString(), QString());
}

RetCode CRISAdapter::patchDYVToolsSettingsNS(CDYVToolsSettingsNS& document, const QString& member, MemberType type)
{
    return patchMembers(document, QStringList{member}, type, settingsSelector(), QString());
}

RetCode CRISAdapter::patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& document, const QString& member,
                                                    MemberType type, const QByteArray& ifMatch)
{
    return patchMembers(document, QStringList{member}, type, osSettingsSelector(), osSettingsSubPath(), ifMatch);
}

// Sends several members of one type in a single PATCH, so one ifMatch tag covers them together.
RetCode CRISAdapter::patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& document, const QStringList& members,
                                                    MemberType type, const QByteArray& ifMatch)
{
    return patchMembers(document, members, type, osSettingsSelector(), osSettingsSubPath(), ifMatch);
}

// ---- checks ----

RetCode CRISAdapter::VykversionAndUDCcheck()
{
    RetCode known = RC_OK;
    // The cache is optional. A remembered result is returned as it is, whether good or bad, and
    // spares the requests of checkFirmware.
    if (mp_cache && mp_cache->firmwareCheck(m_address, m_session, known))
        return known;
    const RetCode code = checkFirmware();
    // Failure codes are handed to the cache as well, not only RC_OK.
    if (mp_cache)
        mp_cache->storeFirmwareCheck(m_address, m_session, code);
    return code;
}

// Goes from the manager collection to its first member and on to the version text of that
// manager's current firmware. A failed request returns an error, but an answer lacking one of the
// expected parts gives RC_OK: a processor is turned down as too old only when a version was read
// and is too low.
RetCode CRISAdapter::checkFirmware()
{
    HSharedPtr managers;
    RetCode code = funcRISGet(MANAGER_URI, managers);
    // An unauthorized answer to this first request is reported as a rejected session, so that
    // callers can tell it from other failures.
    if (code != RC_OK)
        return code == RC_HTTP_UNAUTHORIZED ? RC_VYK_SESSION_REJECTED : code;
    if (managers.isNull())
        return RC_OK;
    bool ok = false;
    const HSharedPtr links = managers->gh(LINKS_TAG, ok);
    if (!ok || links.isNull())
        return RC_OK;
    const HSharedPtr first = links->ghlAt(MEMBER_TAG, 0, ok);
    if (!ok || first.isNull())
        return RC_OK;
    const QString managerLink = first->gs(HREF_TAG, ok);
    if (!ok)
        return RC_OK;
    HSharedPtr manager;
    code = funcRISGet(managerLink, manager);
    if (code != RC_OK)
        return code;
    const HSharedPtr current =
        manager.isNull() ? HSharedPtr() : manager->getTreePathHIntent(QStringList{FIRMWARE_TAG, CURRENT_TAG});
    if (current.isNull())
        return RC_OK;
    const QString version = current->gs(VERSIONSTRING_TAG, ok);
    if (!ok)
        return RC_OK;
    static const QRegularExpression versionPattern(REGEX_VYK_VERSION);
    const QRegularExpressionMatch match = versionPattern.match(version);
    if (!match.hasMatch())
        return RC_OK;
    // Two decimals after the point: compared as whole hundredths, never as a float.
    const QStringList parts = match.captured(1).split(QLatin1Char('.'));
    // "2.10" gives 2 * 100 + 10 = 210, below 230, and is refused; "2.30" gives 230 and passes. A
    // missing second part reads as an empty text and counts as 0. Majors from 100 up skip the sum:
    // they are above the limit anyway, and the multiplication stays small.
    bool majorRead = false;
    const qlonglong major = parts.value(0).toLongLong(&majorRead);
    // Only a major number too long to read fails here, and that is no old firmware.
    if (majorRead && major < 100 && major * 100 + parts.value(1).toInt() < kLowestVyk4Firmware) {
        KYT_LOG_ERROR(QStringLiteral("Management processor %1 runs firmware \"%2\"; 2.30 or later is needed")
                          .arg(m_address, version));
        return RC_VYK_VERSION_TOO_LOW;
    }
    return RC_OK;
}

// Only the return code matters; the answer is dropped. It does not call initialize() and needs no
// namespace link, as the request goes to the URL made from an empty path.
RetCode CRISAdapter::checkVYKConnectivity()
{
    HSharedPtr answer;
    return executeNAPIClient(requestUrl(QString()), m_session, REST_GET, answer, QString());
}
