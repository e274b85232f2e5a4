// Operations of the management-processor REST client beyond the service's own cycle: the
// DeployResults page, the tool namespace's presence, virtual-media insert and eject, and the
// server reset. Every link a processor hands out is followed only as a path on that processor.
#include "risadapter.h"

#include <QUrl>

#include "constants.h"
#include "dyvtoolsdeployresultns.h"
#include "global.h"
#include "log.h"

namespace {

// Collection of the computer systems that a processor manages.
const QString kSystemsUri = QStringLiteral("/rest/v1/Systems");
// Member names of the request bodies built here; Image and Inserted are also read from a drive's
// resource.
const QString kActionTag = QStringLiteral("Action");
const QString kImageTag = QStringLiteral("Image");
const QString kInsertedTag = QStringLiteral("Inserted");
const QString kResetTypeTag = QStringLiteral("ResetType");
const QString kInsertAction = QStringLiteral("InsertVirtualMedia");
const QString kEjectAction = QStringLiteral("EjectVirtualMedia");

// Media types of a drive that can take an ISO image.
const QStringList& opticalMediaTypes()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QStringList types = {QStringLiteral("CD"), QStringLiteral("DVD")};
    return types;
}

// Reset types a processor's system resource takes.
const QStringList& resetTypes()
{
    // The spelling matters: postRebootSettingNS matches without regard to case but sends the text
    // as listed here.
    static const QStringList types = {QStringLiteral("ForceRestart"), QStringLiteral("GracefulRestart"),
                                      QStringLiteral("ForceOff"),     QStringLiteral("GracefulShutdown"),
                                      QStringLiteral("On"),           QStringLiteral("PushPowerButton"),
                                      QStringLiteral("Nmi")};
    return types;
}

// Lower-cased like the other selectors, since it becomes a part of the URL.
QString deployResultsSelector()
{
    return DYVTOOLS_DEPLOY_RESULTS_NS.toLower();
}

// The "href" texts of links.Member[] of a collection, in order; empty entries left out.
QStringList memberLinks(const HSharedPtr& collection)
{
    QStringList hrefs;
    bool ok = false;
    // With a null collection gh is not called and ok keeps its false, so the test below returns an
    // empty list.
    const HSharedPtr links = collection.isNull() ? HSharedPtr() : collection->gh(LINKS_TAG, ok);
    if (!ok || links.isNull())
        return hrefs;
    const HIntentList members = links->ghl(MEMBER_TAG, ok);
    for (const HSharedPtr& member : members) {
        // For a null member ok keeps its value from the entry before, but href is empty then, so
        // the entry is still left out.
        const QString href = member.isNull() ? QString() : member->gs(HREF_TAG, ok);
        if (ok && !href.isEmpty())
            hrefs.append(href);
    }
    return hrefs;
}

// links.<name>.href of a resource, or an empty text.
QString namedLink(const HSharedPtr& resource, const QString& name)
{
    // Starts as false so that a null resource, for which gh is not called, ends in the empty text.
    bool ok = false;
    const HSharedPtr links = resource.isNull() ? HSharedPtr() : resource->gh(LINKS_TAG, ok);
    if (!ok || links.isNull())
        return QString();
    const HSharedPtr link = links->gh(name, ok);
    if (!ok || link.isNull())
        return QString();
    const QString href = link->gs(HREF_TAG, ok);
    return ok ? href : QString();
}

// One matching type is enough: a device listing "Floppy" and "dvd" counts as optical. A device
// without the media type list does not.
bool isOpticalDrive(const CHIntent& device)
{
    bool ok = false;
    const QStringList types = device.gsl(MEDIA_TYPES, ok);
    if (!ok)
        return false;
    for (const QString& type : types) {
        if (opticalMediaTypes().contains(type, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// An image the processor is to fetch: an http or https URL of a host, nothing else.
bool isImageUrl(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
           && !url.host().isEmpty();
}

// The test is for a null image, not an empty one. Eject leaves out the argument and gets a body
// with the action alone, while insert passes its URL and gets both members.
QByteArray actionBody(const QString& action, const QString& image = QString())
{
    CHIntent body;
    body.amm(kActionTag, action);
    if (!image.isNull())
        body.amm(kImageTag, image);
    return body.toJsonFromHIntent().toUtf8();
}

} // namespace

// Calls sendOnce a single time, without the retries that get relies on. Insert, eject and reset
// change the processor's state, and repeating one after a lost answer could carry it out twice.
RetCode CRISAdapter::executeOnce(const QString& url, const QString& method, const QByteArray& body)
{
    // Both tests come before anything is sent. A missing session gives the same code as a session
    // that the processor rejects.
    if (m_session.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("VYK Session key is NULL"));
        return RC_HTTP_UNAUTHORIZED;
    }
    if (url.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("RIS request %1 refused: no usable URL on processor %2").arg(method, m_address));
        return RC_FAILURE;
    }
    Reply reply;
    const RetCode code = sendOnce(url, m_session, method, body, reply);
    // A refused request is always RC_FAILURE here, whatever code came with it, and skips the
    // result logging below.
    if (reply.refused)
        return RC_FAILURE;
    KYT_LOG_INFO(QStringLiteral("RetCode for NAPI operation %1").arg(int(code)));
    if (code != RC_OK)
        logFailedExchange(true, reply);
    return code;
}

// ---- DeployResults page and the tool namespace ----

RetCode CRISAdapter::putDYVToolsDeployResultNS(CDYVToolsDeployResultNS& document)
{
    return putPatch(document, deployResultsSelector(), REST_PUT, QString());
}

RetCode CRISAdapter::getDYVToolsDeployResultNS(CDYVToolsDeployResultNS& document)
{
    return get(deployResultsSelector(), document, QString());
}

RetCode CRISAdapter::getDYVToolsNSRef(QString& toolLink)
{
    // Answers from the link already held, without a request, if there is one or if the links came
    // from the cache. Otherwise the processor is asked, and the result goes to the caller only,
    // not into the members.
    if (!m_toolNamespaceLink.isEmpty() || linksFromCache()) {
        toolLink = m_toolNamespaceLink;
        return RC_OK;
    }
    // Only a look: finding nothing must not register the provider.
    QString providerLink;
    QString link;
    QString osSettingsLink;
    const RetCode code = getRISLinksForDYVToolsAndOSSettings(providerLink, link, osSettingsLink);
    if (code != RC_OK)
        return code;
    // The lookup itself can succeed without finding the namespace; an empty link is the sign of
    // that and becomes RC_FAILURE.
    if (link.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("KYT name space is not registered on processor %1").arg(m_address));
        return RC_FAILURE;
    }
    toolLink = link;
    return RC_OK;
}

// False also covers a lookup that failed, so it does not prove that the namespace is missing.
bool CRISAdapter::doesDYVKYTNameSpaceExists()
{
    QString link;
    return getDYVToolsNSRef(link) == RC_OK;
}

// ---- virtual media ----

RetCode CRISAdapter::getVirtualMediaPath(QString& path)
{
    // The drive is searched for once per adapter object. Only a successful search sets the flag,
    // so after a failure the next call searches again.
    if (m_virtualMediaPathKnown) {
        path = m_virtualMediaPath;
        return RC_OK;
    }
    HSharedPtr managers;
    RetCode code = funcRISGet(MANAGER_URI, managers);
    if (code != RC_OK)
        return code;
    // From here the path runs from the first manager listed, through its virtual media link, to
    // the collection of devices.
    const QStringList managerLinks = memberLinks(managers);
    if (managerLinks.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Processor %1 lists no manager under %2").arg(m_address, MANAGER_URI));
        return RC_FAILURE;
    }
    HSharedPtr manager;
    if ((code = funcRISGet(managerLinks.first(), manager)) != RC_OK)
        return code;
    const QString collectionLink = namedLink(manager, VIRTUAL_MEDIA);
    if (collectionLink.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Manager %1 of processor %2 offers no virtual media")
                          .arg(managerLinks.first(), m_address));
        return RC_FAILURE;
    }
    HSharedPtr collection;
    if ((code = funcRISGet(collectionLink, collection)) != RC_OK)
        return code;
    // Devices are read one by one in the order listed, and the first optical one wins: with a
    // floppy drive followed by a CD drive, the second is taken. A device that cannot be read ends
    // the search with its error code, while one that answers without a document is skipped.
    for (const QString& deviceLink : memberLinks(collection)) {
        HSharedPtr device;
        if ((code = funcRISGet(deviceLink, device)) != RC_OK)
            return code;
        if (device.isNull() || !isOpticalDrive(*device))
            continue;
        // Path and flag are set together, since the flag is what makes the stored path count.
        m_virtualMediaPath = deviceLink;
        m_virtualMediaPathKnown = true;
        path = deviceLink;
        KYT_LOG_INFO(QStringLiteral("Virtual CD/DVD drive of processor %1 is %2").arg(m_address, deviceLink));
        return RC_OK;
    }
    KYT_LOG_ERROR(QStringLiteral("Processor %1 has no virtual CD/DVD drive in %2").arg(m_address, collectionLink));
    return RC_FAILURE;
}

RetCode CRISAdapter::readVirtualMedia(const QString& path, bool& inserted, QString& image)
{
    HSharedPtr device;
    const RetCode code = funcRISGet(path, device);
    if (code != RC_OK)
        return code;
    if (device.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("Virtual drive %1 of processor %2 answered without a document").arg(path, m_address));
        return RC_FAILURE;
    }
    bool ok = false;
    // A drive that does not state Inserted is treated as empty, and one without Image gives an
    // empty text. Neither makes the read fail.
    inserted = device->gb(kInsertedTag, ok);
    if (!ok)
        inserted = false;
    image = device->gs(kImageTag, ok);
    if (!ok)
        image.clear();
    return RC_OK;
}

RetCode CRISAdapter::mountISOViaVYK(const QString& imageUrl)
{
    // Used for the messages only; the request and the comparison below need the full URL.
    const QString shownImage = CGlobal::maskedUrl(imageUrl);
    if (!isImageUrl(imageUrl)) {
        KYT_LOG_ERROR(QStringLiteral("Virtual media image \"%1\" refused: an http or https URL is needed").arg(shownImage));
        return RC_VIRTUAL_MEDIA_MOUNTING_FAILED;
    }
    QString path;
    bool inserted = false;
    QString image;
    // The || stops at the first failure, so the drive is read only when its path is known. Either
    // failure is reported to the caller as a mounting failure, not with its own code.
    if (getVirtualMediaPath(path) != RC_OK || readVirtualMedia(path, inserted, image) != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Virtual drive of processor %1 cannot be used; %2 not inserted")
                          .arg(m_address, shownImage));
        return RC_VIRTUAL_MEDIA_MOUNTING_FAILED;
    }
    // A drive in use is never emptied here. The same image counts as success without a request, so
    // calling again does no harm; another image gives RC_VIRTUAL_MEDIA_BUSY, and the caller has to
    // call disMountISO first. The URLs are compared exactly, so even a difference in case makes
    // them different images.
    if (inserted) {
        if (image == imageUrl) {
            KYT_LOG_INFO(QStringLiteral("%1 is inserted in virtual drive %2 already").arg(shownImage, path));
            return RC_OK;
        }
        KYT_LOG_ERROR(QStringLiteral("Virtual drive %1 of processor %2 holds %3; %4 not inserted")
                          .arg(path, m_address, CGlobal::maskedUrl(image), shownImage));
        return RC_VIRTUAL_MEDIA_BUSY;
    }
    const RetCode code = executeOnce(requestUrl(path), REST_POST, actionBody(kInsertAction, imageUrl));
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Inserting %1 into virtual drive %2 of processor %3 failed with code %4")
                          .arg(shownImage, path, m_address, QString::number(int(code))));
        return RC_VIRTUAL_MEDIA_MOUNTING_FAILED;
    }
    KYT_LOG_INFO(QStringLiteral("Inserted %1 into virtual drive %2 of processor %3").arg(shownImage, path, m_address));
    return RC_OK;
}

// Ejects whatever image the drive holds, without checking who inserted it. Unlike mountISOViaVYK
// it returns the codes of the failed steps unchanged.
RetCode CRISAdapter::disMountISO()
{
    QString path;
    RetCode code = getVirtualMediaPath(path);
    if (code != RC_OK)
        return code;
    bool inserted = false;
    QString image;
    if ((code = readVirtualMedia(path, inserted, image)) != RC_OK)
        return code;
    // An empty drive is already in the wanted state, so this is a success and no eject is sent.
    if (!inserted) {
        KYT_LOG_INFO(QStringLiteral("Virtual drive %1 of processor %2 is empty; nothing to eject").arg(path, m_address));
        return RC_OK;
    }
    code = executeOnce(requestUrl(path), REST_POST, actionBody(kEjectAction));
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Ejecting %1 from virtual drive %2 of processor %3 failed with code %4")
                          .arg(CGlobal::maskedUrl(image), path, m_address, QString::number(int(code))));
        return code;
    }
    KYT_LOG_INFO(QStringLiteral("Ejected %1 from virtual drive %2 of processor %3")
                     .arg(CGlobal::maskedUrl(image), path, m_address));
    return RC_OK;
}

// ---- server reset ----

RetCode CRISAdapter::getSystemsLinks(QString& systemLink)
{
    HSharedPtr systems;
    const RetCode code = funcRISGet(kSystemsUri, systems);
    if (code != RC_OK)
        return code;
    const QStringList links = memberLinks(systems);
    if (links.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Processor %1 lists no computer system under %2").arg(m_address, kSystemsUri));
        return RC_FAILURE;
    }
    // The link comes from the processor's answer and becomes the target of a reset, so it is
    // checked before it is handed out. systemLink is written only after this test passes.
    if (!isSafeLink(links.first())) {
        KYT_LOG_ERROR(QStringLiteral("System link \"%1\" of processor %2 refused: not a path on the processor")
                          .arg(links.first(), m_address));
        return RC_FAILURE;
    }
    systemLink = links.first();
    return RC_OK;
}

// Starts from the body in DYVKYTESXI_REBOOT_PAYLOAD and sets the reset type only when the caller
// names one. The body is complete before the first request, so an unknown type is refused without
// any traffic to the processor.
RetCode CRISAdapter::postRebootSettingNS(const QString& resetType)
{
    bool ok = false;
    const HSharedPtr body = CHIntent::toHIntentFromJson(DYVKYTESXI_REBOOT_PAYLOAD, ok);
    if (!ok || body.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("Reset request body cannot be built; no reset sent"));
        return RC_FAILURE;
    }
    // Blanks around the type are dropped, and a text of blanks only counts as no type given, which
    // leaves the payload's own.
    const QString wanted = resetType.trimmed();
    if (!wanted.isEmpty()) {
        // Takes the listed spelling and not the caller's: " forcerestart " is sent as
        // "ForceRestart". It stays empty when nothing matches.
        QString known;
        for (const QString& type : resetTypes()) {
            if (type.compare(wanted, Qt::CaseInsensitive) == 0)
                known = type;
        }
        if (known.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("Reset type \"%1\" is unknown; no reset sent to processor %2")
                              .arg(wanted, m_address));
            return RC_FAILURE;
        }
        body->amm(kResetTypeTag, known);
    }
    QString systemLink;
    RetCode code = getSystemsLinks(systemLink);
    if (code != RC_OK)
        return code;
    // Read back from the body, so the messages name the type really sent, whether it came from the
    // caller or from the payload.
    const QString type = body->gs(kResetTypeTag, ok);
    KYT_LOG_INFO(QStringLiteral("Requesting %1 of system %2 of processor %3").arg(type, systemLink, m_address));
    // Sent through executeOnce, so an unanswered reset is reported as a failure and not repeated,
    // although the processor may have acted on it.
    code = executeOnce(requestUrl(systemLink), REST_POST, body->toJsonFromHIntent().toUtf8());
    if (code != RC_OK)
        KYT_LOG_ERROR(QStringLiteral("%1 of system %2 of processor %3 was not accepted: code %4")
                          .arg(type, systemLink, m_address, QString::number(int(code))));
    return code;
}
