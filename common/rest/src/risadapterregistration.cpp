// Provider discovery on a management processor, registration of the service's provider with
// its pages, message registries and schemas, its removal, and the completion of an
// interrupted registration from the register-sequence file.
#include "risadapter.h"

#include <QFile>
#include <QFileInfo>

#include "constants.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "global.h"
#include "log.h"
#include "risprocessorcache.h"

namespace {

// Failed registration steps as the register-sequence file records them.
constexpr int kStepSchemas = 1;
constexpr int kStepRegistries = 2;
constexpr int kStepSettingsPage = 3;
constexpr int kStepToolPage = 4;

bool endsWithNoCase(const QString& text, const QString& suffix)
{
    return text.endsWith(suffix, Qt::CaseInsensitive);
}

} // namespace

// ---- discovery ----

RetCode CRISAdapter::getRISLinksForDYVToolsAndOSSettings(QString& providerLink, QString& toolLink,
                                                         QString& osSettingsLink, bool* complete)
{
    if (complete)
        *complete = false;
    HSharedPtr providers;
    const RetCode listCode = funcRISGet(PROVIDER_URI, providers);
    if (listCode != RC_OK || providers.isNull()) {
        KYT_LOG_INFO(QStringLiteral("funcRISGet response is NULL"));
        // A refused session is passed on, as a provider's read below passes it on: whoever
        // reads the settings looks for the server's processor elsewhere.
        return listCode == RC_HTTP_UNAUTHORIZED ? listCode : RC_FAILURE;
    }
    bool ok = false;
    const HSharedPtr links = providers->gh(LINKS_TAG, ok);
    if (!ok || links.isNull())
        return RC_OK;
    const HIntentList members = links->ghl(MEMBER_TAG, ok);
    if (!ok) {
        // An empty JSON array reads as an empty text list: a processor without any provider has
        // been read whole. Anything else under that name is no list that can be trusted.
        bool isTextList = false;
        const QStringList texts = links->gsl(MEMBER_TAG, isTextList);
        if (complete)
            *complete = isTextList && texts.isEmpty();
        return RC_OK;
    }

    bool everyProviderRead = true;
    bool toolFound = false;
    bool osSettingsFound = false;
    for (const HSharedPtr& member : members) {
        const QString providerHref = member ? member->gs(HREF_TAG, ok) : QString();
        if (!ok || providerHref.isEmpty())
            continue;
        if (!isSafeLink(providerHref)) {
            KYT_LOG_ERROR(QStringLiteral("Provider link \"%1\" of processor %2 refused: not a path on the processor")
                              .arg(providerHref, m_address));
            everyProviderRead = false;
            continue;
        }
        HSharedPtr provider;
        const RetCode code = funcRISGet(providerHref, provider);
        if (code != RC_OK)
            return code;
        if (provider.isNull()) {
            // The walk goes on, but a provider list read in part must never lead to a second
            // registration of a provider that may well be the unreadable one.
            KYT_LOG_ERROR(QStringLiteral("Provider %1 of processor %2 answered without a document").arg(providerHref, m_address));
            everyProviderRead = false;
            continue;
        }
        const HIntentList resources = provider->ghl(RESOURCES_TAG, ok);
        for (const HSharedPtr& resource : resources) {
            const QString href = resource ? resource->gs(HREF_TAG, ok) : QString();
            if (!ok)
                continue;
            const bool tool = endsWithNoCase(href, DYVTOOLS_URI_END);
            const bool osSettings = endsWithNoCase(href, OS_SETTINGS_URI_END);
            if (!tool && !osSettings)
                continue;
            if (!isSafeLink(href)) {
                KYT_LOG_ERROR(QStringLiteral("Namespace link \"%1\" of processor %2 refused: not a path on the processor")
                                  .arg(href, m_address));
                everyProviderRead = false;
                break;
            }
            if (tool) {
                toolLink = href;
                providerLink = providerHref;
                toolFound = true;
            } else {
                osSettingsLink = href;
                osSettingsFound = true;
            }
            break;
        }
        if (toolFound && osSettingsFound)
            break;
    }
    if (complete)
        *complete = everyProviderRead;
    return RC_OK;
}

RetCode CRISAdapter::updateOSSettingsLinks()
{
    CRISProcessorCache::Links links;
    if (!m_cacheLinksRefused && mp_cache && mp_cache->discovery(m_address, m_session, links)
        && !links.osSettings.isEmpty()) {
        if (links.osSettings != m_osSettingsLink) {
            m_osSettingsLink = links.osSettings;
            m_osSettingsLinkFromCache = true;
        }
        return RC_OK;
    }
    // Not known yet this poll, or the appliance may have added the settings provider since.
    QString providerLink = m_providerLink;
    QString toolLink = m_toolNamespaceLink;
    QString osSettingsLink;
    const RetCode code = getRISLinksForDYVToolsAndOSSettings(providerLink, toolLink, osSettingsLink);
    if (!osSettingsLink.isEmpty()) {
        m_osSettingsLink = osSettingsLink;
        m_osSettingsLinkFromCache = false;
    }
    if (code == RC_OK && !m_toolNamespaceLink.isEmpty() && toolLink == m_toolNamespaceLink)
        rememberLinks();
    return code;
}

bool CRISAdapter::linksFromCache()
{
    CRISProcessorCache::Links links;
    if (m_cacheLinksRefused || !mp_cache || !mp_cache->discovery(m_address, m_session, links))
        return false;
    m_providerLink = links.provider;
    m_toolNamespaceLink = links.toolNamespace;
    m_osSettingsLink = links.osSettings;
    m_toolLinksFromCache = true;
    m_osSettingsLinkFromCache = !links.osSettings.isEmpty();
    return true;
}

bool CRISAdapter::linkFromCache(const QString& selector) const
{
    return selector == OS_SETTINGS_NS.toLower() ? m_osSettingsLinkFromCache : m_toolLinksFromCache;
}

void CRISAdapter::setCachedLinksAside(const QString& url)
{
    // Another client (the appliance, an administrator) may remove the provider while the session
    // stays valid: what this poll learnt of the processor then names pages that are gone.
    KYT_LOG_WARN(QStringLiteral("%1 found nothing on processor %2; the namespace links known this poll are dropped "
                                "and the KYT provider is looked for again")
                     .arg(url, m_address));
    if (mp_cache)
        mp_cache->drop(m_address);
    m_cacheLinksRefused = true;
    m_toolLinksFromCache = false;
    m_osSettingsLinkFromCache = false;
    m_initialized = false;
    m_providerLink.clear();
    m_toolNamespaceLink.clear();
    m_osSettingsLink.clear();
    m_readAnswers.clear();
}

RetCode CRISAdapter::findProviderAfterCachedLinkGone(const QString& url)
{
    // The adapter starts over as one that never knew those links: a provider that is missing is
    // registered again, and nothing is removed for links that name nothing.
    setCachedLinksAside(url);
    return initialize();
}

void CRISAdapter::rememberLinks()
{
    if (!mp_cache)
        return;
    CRISProcessorCache::Links links;
    links.provider = m_providerLink;
    links.toolNamespace = m_toolNamespaceLink;
    links.osSettings = m_osSettingsLink;
    mp_cache->storeDiscovery(m_address, m_session, links);
}

bool CRISAdapter::checkOSSettingsExists()
{
    if (initialize() != RC_OK)
        return false;
    return !m_osSettingsLink.isEmpty();
}

// ---- first use and registration ----

RetCode CRISAdapter::initialize()
{
    // The page writes of a running registration come through here again.
    if (m_registering)
        return RC_OK;
    // A step the service cut (its stop, or a walk's bound) has ended: the cut was recorded once,
    // as the service's, and whatever its caller still asks fails here without another word about
    // the processor.
    if (cutByService())
        return RC_FAILURE;
    if (m_initialized)
        return initMsgCtgAndSchema();
    if (linksFromCache()) {
        KYT_LOG_DEBUG(QStringLiteral("Namespace path kyt=%1, os_settings=%2 (known this poll)")
                          .arg(m_toolNamespaceLink, m_osSettingsLink));
        m_initialized = true;
        return RC_OK;
    }

    bool complete = false;
    m_toolLinksFromCache = false;
    m_osSettingsLinkFromCache = false;
    const RetCode code =
        getRISLinksForDYVToolsAndOSSettings(m_providerLink, m_toolNamespaceLink, m_osSettingsLink, &complete);
    KYT_LOG_INFO(QStringLiteral("Namespace path kyt=%1, os_settings=%2").arg(m_toolNamespaceLink, m_osSettingsLink));
    if (code != RC_OK) {
        logStepFailure(QStringLiteral("Failed to interact with RIS"));
        return code;
    }
    if (!m_toolNamespaceLink.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Namespace path=%1").arg(m_toolNamespaceLink));
        m_initialized = true;
        rememberLinks();
        return RC_OK;
    }
    if (!complete) {
        KYT_LOG_ERROR(QStringLiteral("Provider list of processor %1 could not be read completely; "
                                     "KYT is not registered again")
                          .arg(m_address));
        return RC_FAILURE;
    }
    KYT_LOG_INFO(QStringLiteral("KYT is not registered in RIS. Registering as a provider"));
    const RetCode registered = registerDYVToolsNS();
    if (registered != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Failed to register KYT as RIS provider"));
        return registered;
    }
    m_registering = true;
    const RetCode result = registerAfterDiscovery();
    m_registering = false;
    return result;
}

// Everything after an accepted provider POST; on a failure the provider is removed again or, if
// that fails too, the failed step is recorded for a later adapter.
RetCode CRISAdapter::registerAfterDiscovery()
{
    KYT_LOG_DEBUG(QStringLiteral("RIS registration successful"));
    int failedStep = 0;
    RetCode result = RC_OK;
    const RetCode rediscovered = getRISLinksForDYVToolsAndOSSettings(m_providerLink, m_toolNamespaceLink,
                                                                     m_osSettingsLink);
    if (rediscovered != RC_OK || m_toolNamespaceLink.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Unable to traverse through RIS providers to find %1 and %2 providers")
                          .arg(DYVTOOLS_NS, OS_SETTINGS_NS));
        failedStep = kStepToolPage;
        result = RC_FAILURE;
    } else {
        KYT_LOG_DEBUG(QStringLiteral("Namespace path kyt=%1, os_settings=%2").arg(m_toolNamespaceLink, m_osSettingsLink));
        CDYVToolsNS toolPage;
        CDYVToolsSettingsNS settingsPage;
        if ((result = initDYVToolsNS(toolPage)) != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("Failed to PUT values to %1 page").arg(DYVKYT_JSON));
            failedStep = kStepToolPage;
        } else if ((result = initDYVToolsSettingsNS(settingsPage)) != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("Failed to PUT values to %1/%2 page").arg(DYVKYT_JSON, DYVTOOLS_SETTINGS_NS));
            failedStep = kStepSettingsPage;
        } else if ((result = registerMessageCatalog()) != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("Failed to PUT values to %1 registries").arg(DYVKYT_JSON));
            failedStep = kStepRegistries;
        } else if ((result = registerSchemas()) != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("Failed to PUT values to %1 schemas").arg(DYVKYT_JSON));
            failedStep = kStepSchemas;
        }
    }
    if (failedStep == 0) {
        m_initialized = true;
        KYT_LOG_INFO(QStringLiteral("Namespace path=%1").arg(m_toolNamespaceLink));
        rememberLinks();
        return RC_OK;
    }

    KYT_LOG_INFO(QStringLiteral("Failed to create one of the KYT pages, trying to deregister KYT provider"));
    if (deregisterDYVToolsNS() == RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Internal error occurred while KYT provider registration"));
        KYT_LOG_INFO(QStringLiteral("KYT provider deregistered successfully"));
    } else {
        KYT_LOG_ERROR(QStringLiteral("Failed to deregister KYT, RIS provider"));
        writeRegisterSequence(failedStep);
        KYT_LOG_ERROR(QStringLiteral("Internal error occurred while KYT provider registration, but not able to "
                                     "deregister KYT provider"));
    }
    return result;
}

void CRISAdapter::writeRegisterSequence(int failedStep)
{
    const QString path = registerSequenceFilePath();
    // Whatever becomes of the write, the file is looked for again at the next namespace access.
    m_sequenceFileAbsent = false;
    CHIntent sequence;
    sequence.amm(REGSEQ_TAG, failedStep);
    if (!path.isEmpty() && CGlobal::writeToFile(sequence.toJsonFromHIntent(), path))
        KYT_LOG_ERROR(QStringLiteral("Recovery file %1 is created").arg(path));
    else
        KYT_LOG_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
}

RetCode CRISAdapter::registerDYVToolsNS()
{
    const QString descriptionFile = shippedFilePath(REGISTRATION_PAYLOAD_FILENAME);
    const QByteArray description = populateSchemaData(descriptionFile);
    const int end = description.indexOf('\0');
    const QString body = QString::fromUtf8(end < 0 ? description : description.left(end));
    if (body.trimmed().isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Provider description %1 is missing or empty; KYT is not registered")
                          .arg(descriptionFile));
        return RC_FAILURE;
    }
    // An unanswered POST may still have created the provider: before it is sent again the
    // provider list is read, so the processor never ends up with two of ours.
    auto alreadyListed = [this]() {
        QString providerLink;
        QString toolLink;
        QString osSettingsLink;
        if (getRISLinksForDYVToolsAndOSSettings(providerLink, toolLink, osSettingsLink) != RC_OK || toolLink.isEmpty())
            return false;
        KYT_LOG_INFO(QStringLiteral("KYT provider is listed on processor %1 after an unanswered registration; "
                                    "not registering again")
                         .arg(m_address));
        m_providerLink = providerLink;
        m_toolNamespaceLink = toolLink;
        if (!osSettingsLink.isEmpty())
            m_osSettingsLink = osSettingsLink;
        return true;
    };
    return executeWithRetries(requestUrl(PROVIDER_URI), m_session, REST_POST, body.toUtf8(), nullptr, alreadyListed);
}

RetCode CRISAdapter::deregisterDYVToolsNS()
{
    // Nothing leaves after the service's cut: the processor keeps whatever it holds, unasked.
    if (cutByService())
        return RC_FAILURE;
    RetCode code = RC_FAILURE;
    bool sent = false;
    if (!m_providerLink.isEmpty() && m_toolLinksFromCache) {
        // A provider link of this poll that names nothing tells nothing of whether one of ours
        // is still listed: that is looked up as a fresh adapter would, without repeating the
        // removal of what is not there.
        bool gone = false;
        HSharedPtr answer;
        const QString url = requestUrl(m_providerLink);
        code = executeWithRetries(url, m_session, REST_DELETE, QByteArray(), &answer, {}, nullptr, &gone);
        sent = !gone;
        if (gone)
            setCachedLinksAside(url);
    }
    if (!sent) {
        RetCode lookedUp = RC_OK;
        if (m_providerLink.isEmpty()) {
            // Only a provider that discovery found can be removed; the base URL is no provider.
            QString toolLink;
            QString osSettingsLink;
            lookedUp = getRISLinksForDYVToolsAndOSSettings(m_providerLink, toolLink, osSettingsLink);
        }
        if (cutByService()) {
            // The look-up was cut (by the stop or at a walk's bound): that says nothing of what
            // the processor holds, and the cut was told where it came.
        } else if (lookedUp != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("The provider list of processor %1 could not be read (code %2); nothing removed")
                              .arg(m_address)
                              .arg(int(lookedUp)));
        } else if (m_providerLink.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("No KYT provider known on processor %1; nothing removed").arg(m_address));
        } else {
            HSharedPtr answer;
            code = executeNAPIClient(requestUrl(m_providerLink), m_session, REST_DELETE, answer, QString());
        }
    }
    m_initialized = false;
    m_providerLink.clear();
    m_toolNamespaceLink.clear();
    // Whatever the outcome, the provider this poll knew may be gone.
    if (mp_cache)
        mp_cache->drop(m_address);
    return code;
}

// ---- pages ----

RetCode CRISAdapter::initDYVToolsNS(CDYVToolsNS& document)
{
    const QString templateFile = shippedFilePath(DYVKYT_JSON);
    if (getHIntentFromJSONFile(templateFile, document) != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(templateFile));
        return RC_FAILURE;
    }
    document.setName(QStringLiteral("CDYVToolsNS"));
    document.amm(QStringLiteral("StagingDirectory"),
                 CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory")));
    KYT_LOG_DEBUG(QStringLiteral("ServiceVersion is %1").arg(CGlobal::g_dyvkytESXIVersion));
    document.amm(QStringLiteral("ServiceVersion"), CGlobal::g_dyvkytESXIVersion);
    // Readers of the page expect the polling interval; a template that lost it still yields a
    // page that holds the service's own, while a value in the template stands.
    if (!document.hasMember(QStringLiteral("PollingIntervalInMinutes")))
        document.amm(QStringLiteral("PollingIntervalInMinutes"), qlonglong(CDYVToolsNS::DEFAULT_POLLING_INTERVAL_MINUTES));
    return putDYVToolsNS(document);
}

RetCode CRISAdapter::initDYVToolsSettingsNS(CDYVToolsSettingsNS& document)
{
    const QString templateFile = shippedFilePath(DYVKYT_SETTINGS_JSON);
    if (getHIntentFromJSONFile(templateFile, document) != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(templateFile));
        return RC_FAILURE;
    }
    document.setName(QStringLiteral("CDYVToolsSettingsNS"));
    return putDYVToolsSettingsNS(document);
}

// ---- uploads ----

RetCode CRISAdapter::upload(const QString& payloadFile, const QString& path)
{
    const QString file = shippedFilePath(payloadFile);
    const QByteArray payload = populateSchemaData(file);
    if (payload.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Payload %1 for %2 is missing or empty; not uploaded").arg(file, path));
        return RC_FAILURE;
    }
    HSharedPtr unused;
    return executeNAPIClientForSchema(requestUrl(path), m_session, REST_PUT, unused, payload);
}

RetCode CRISAdapter::registerMessageCatalog()
{
    const RetCode english = upload(REGISTRY_PAYLOAD_EN, DYVTOOLS_REGISTRY_PATH_EN);
    if (english != RC_OK)
        return english;
    return upload(REGISTRY_PAYLOAD_JP, DYVTOOLS_REGISTRY_PATH_JP);
}

RetCode CRISAdapter::registerSchemas()
{
    const QPair<QString, QString> schemas[] = {
        {SCHEMA_FILE_DYVTOOLS_NS, DYVTOOLS_SCHEMA_DYVTOOLS_NS},
        {SCHEMA_FILE_DYVTOOLS_SETTINGS_NS, DYVTOOLS_SCHEMA_DYVTOOLS_SETTINGS_NS},
        {SCHEMA_FILE_DYVTOOLS_SYSTEMINVENTORYRESULTS_NS, DYVTOOLS_SCHEMA_DYVTOOLS_INVENTORYRESULTS_NS},
    };
    RetCode code = RC_OK;
    for (const auto& schema : schemas) {
        code = upload(schema.first, schema.second);
        if (code != RC_OK)
            break;
    }
    return code;
}

RetCode CRISAdapter::initMsgCtgAndSchema()
{
    // The namespaces stay usable whatever the outcome: a failed completion keeps the file for
    // the next adapter of this processor. One try per adapter, so that a processor refusing the
    // uploads does not cost every request of the same operation another round of them.
    if (m_replayAttempted || m_sequenceFileAbsent)
        return RC_OK;
    const QString path = registerSequenceFilePath();
    if (path.isEmpty())
        return RC_OK;
    if (!QFileInfo::exists(path)) {
        // Only an adapter's failed registration writes the file, and the state publisher's
        // adapters run one at a time: missing now, it stays missing for this adapter unless the
        // adapter writes it itself. Each namespace access of a processor step would look again.
        m_sequenceFileAbsent = true;
        return RC_OK;
    }
    m_replayAttempted = true;
    KYT_LOG_INFO(QStringLiteral("KYT recovery file %1 exists attempting to recover message catalogue and schema files")
                     .arg(path));
    CHIntent sequence;
    if (getHIntentFromJSONFile(path, sequence) != RC_OK) {
        // Unreadable, it would block this processor for good: set it aside and redo every upload.
        const QString aside = path + QStringLiteral(".corrupt");
        QFile::remove(aside);
        const bool moved = QFile::rename(path, aside);
        KYT_LOG_ERROR(QStringLiteral("Failed to read from file %1; %2, all registries and schemas are uploaded again")
                          .arg(path, moved ? QStringLiteral("moved aside to ") + aside
                                           : QStringLiteral("it could not be moved aside")));
        sequence = CHIntent();
        sequence.amm(REGSEQ_TAG, kStepRegistries);
        if (!CGlobal::writeToFile(sequence.toJsonFromHIntent(), path))
            KYT_LOG_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
    }
    bool ok = false;
    int step = sequence.gi(REGSEQ_TAG, ok);
    if (!ok)
        step = 0;
    if (step != kStepSchemas) {
        const RetCode code = registerMessageCatalog();
        if (code != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("KYT Message Catalog registration failed"));
            return RC_OK;
        }
    }
    const RetCode code = registerSchemas();
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("KYT schema registration failed during recovery attempt"));
        sequence.amm(REGSEQ_TAG, kStepSchemas);
        if (!CGlobal::writeToFile(sequence.toJsonFromHIntent(), path))
            KYT_LOG_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
        return RC_OK;
    }
    KYT_LOG_DEBUG(QStringLiteral("KYT Message Catalog or schema registration is success during recovery attempt"));
    if (!CGlobal::deleteFile(path))
        KYT_LOG_ERROR(QStringLiteral("Failed to delete file %1").arg(path));
    return RC_OK;
}

// ---- files ----

RetCode CRISAdapter::getHIntentFromJSONFile(const QString& fileName, CHIntent& target)
{
    QString text;
    if (!CGlobal::readFromFile(text, fileName))
        return RC_FAILURE;
    const HSharedPtr parsed = CHIntent::toHIntentFromJson(text);
    if (parsed.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("File %1 holds no JSON object").arg(fileName));
        return RC_FAILURE;
    }
    target = *parsed;
    return RC_OK;
}

QByteArray CRISAdapter::populateSchemaData(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
