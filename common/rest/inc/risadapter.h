#ifndef KYTESXI_RISADAPTER_H
#define KYTESXI_RISADAPTER_H

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "hintent.h"
#include "membertype.h"
#include "restreply.h"
#include "retcode.h"

class CNapiObjectThread;
class CRISProcessorCache;
class CDYVToolsDeployResultNS;
class CDYVToolsNS;
class CDYVToolsSettingsNS;
class CDYVToolsSystemInventoryNS;
class COperatingSystemSettingsNS;

// REST interface of one management processor for one session token: request path with status
// mapping and retries, provider discovery and registration, namespace reads and writes, virtual
// media and server reset, and runs of the external REST tool. Used by one thread at a time (the
// thread that created it); it does no networking itself but hands every request to a REST worker
// (CNapiObjectThread) on another thread, together with a reply of that request's own
// (CRestReply), and blocks, bounded, until the worker has answered through it.
class CRISAdapter : public QObject
{
    Q_OBJECT
public:
    // ---- bounds of the request path (before time scaling) ----
    static constexpr int kMaxAttempts = 7;
    static constexpr int kServerErrorRetryWaitMs = 30000;
    static constexpr int kRetryWaitMs = 5000;
    // Longer than the worker's own bound on one request, so a worker that is merely slow is
    // never taken for a lost one.
    static constexpr int kCompletionWaitBoundMs = 150000;
    static constexpr int kDefaultPort = 443;
    // Folder of the shipped files when set; otherwise "../schemas" beside the executable.
    static const char* const kSchemaDirVariable;
    // Provider header that the worker adds to the requests that change a provider's data.
    static const char* const kProviderIdHeader;
    // Folder of the external REST tool when set; otherwise the adapter's base directory.
    static const char* const kToolDirVariable;
    // Environment variable through which the external REST tool learns the processor's URL.
    static const char* const kToolUrlVariable;
    // Longest run of the external REST tool (before time scaling); it is killed after that.
    static constexpr int kToolRunBoundMs = 120000;

    // An adapter for the processor at baseUrl ("https://" + address, optionally ":port"); without
    // an explicit port the peer port (443, or KYTESXI_PEER_PORT) is used. An address that is not
    // a plain host makes every request fail with a logged error.
    CRISAdapter(const QString& baseUrl, const QString& session);
    // No processor and no token: only the file helpers are of use. Shipped files resolve
    // against baseDirectory + "/../schemas" unless KYTESXI_SCHEMA_DIR is set.
    explicit CRISAdapter(const QString& baseDirectory);
    ~CRISAdapter() override;

    // Queued connection of signalExecuteNapiOperation to the worker's slotExecuteNapiOperation
    // (same signature); false, with a logged error, when Qt refuses it.
    bool connectWorker(CNapiObjectThread* worker);
    bool disconnectWorker(CNapiObjectThread* worker);
    // Bounds the connection phase (TCP and TLS) of every later request of this adapter, in
    // seconds before time scaling; 0 (the default) leaves the REST worker's own limit.
    void setConnectLimitSeconds(int seconds) { m_connectLimitSeconds = qMax(seconds, 0); }
    // For a read its caller asks again at every poll and reports itself, once: a read of this
    // adapter that fails is logged as a warning, not as an error.
    void setFailedReadsAreWarnings(bool warnings) { m_failedReadsAreWarnings = warnings; }
    // What this poll already learnt about the processor (discovery, firmware check); this
    // adapter answers from it, adds to it, and drops the processor's entry when a request fails.
    // Links taken from it are not trusted like links this adapter found: the first request on one
    // of them that finds nothing (404) sets them all aside, and the adapter looks for its provider
    // as a fresh one would (registering it when it is gone) and sends that request again, once.
    // Null (the default): every adapter asks the processor itself.
    void setProcessorCache(CRISProcessorCache* cache) { mp_cache = cache; }
    int connectLimitSeconds() const { return m_connectLimitSeconds; }
    // For an adapter that serves one processor step: a namespace page read again before the
    // step wrote to it is answered with the step's earlier read instead of a request. Off by
    // default (every read asks the processor); turning it off forgets what was read.
    void setStepReadsRemembered(bool remembered);
    // Why an adapter that serves one walk step stopped sending.
    // CutByStop: the service's stop cut a request, which says nothing about the processor.
    enum class StepEnd { None, SessionRefused, NoAnswer, CutByStop };
    // For an adapter that serves one walk step: once the processor refused the session (401) or
    // left a request without any answer (nothing came back before the connection failed or the
    // worker's bound passed), the step is over for this processor: nothing more is sent, no
    // attempt is repeated, and every later request fails at once (20 after a refusal, else 1).
    // Off by default.
    void setStepEndsWhenProcessorLost(bool ends) { m_stepEndsWhenLost = ends; }
    // For a check whose caller has other places to look and asks again at its next poll: every
    // request of this adapter is sent once, and an answer the retry rule would ask again (500,
    // 404, a status without a rule) is its outcome. Off by default.
    void setSingleAttempt(bool single) { m_singleAttempt = single; }
    StepEnd stepEnd() const { return m_stepEnd; }
    // The request that ended the step with NoAnswer waited its whole bound for the connection or
    // the answer, rather than failing at once (a refused or closed connection).
    bool stepEndWaitedItsBound() const { return m_stepEndWaited; }
    // The last request this adapter sent got no answer after waiting its whole bound for the
    // connection or the answer: a processor that is silent there. A connection refused or closed
    // at once, an answer of any status, and a wait the stop cut are none.
    bool lastRequestWaitedItsBound() const { return m_lastRequestWaited; }
    // The service's stop (or its quit) cut a request of this adapter, or kept one from leaving:
    // a failure of the caller's that follows from it is the stop's, not the processor's.
    bool cutByStop() const { return m_cutByStop; }
    // The service cut a request of this adapter: its stop (cutByStop), or the end of the thread
    // the request ran on, which a walk asks for at its step's bound. Either way the processor
    // failed nothing, and what the cut kept from being learnt is not known.
    bool cutByService() const { return m_cutByStop || m_cutAtBound; }
    // A failure to read or write a processor page that follows from this adapter's requests: an
    // ERROR; a WARN that says so when the service's stop cut a request (cutByStop), and a DEBUG
    // line when a walk's bound did, whose cut was recorded as such where it came (neither is a
    // failure of the processor's). Where the last request's failure was already logged as a WARN
    // (noteFailureWarned), an INFO line that names the step: one record an event. A write the
    // page refused as changed since the read it was conditional on (lastWriteFoundPageChanged)
    // was told by its caller as what it is, the appliance's change: a DEBUG line here.
    void logStepFailure(const QString& text) const;
    // The failure of the last request was logged as a WARN that says what the processor did (a
    // refused or unanswered write, a read that failed): the step's own report of it adds no
    // second WARN or ERROR. Forgotten as the next request leaves.
    void noteFailureWarned() { m_failureWarned = true; }
    // The last request was a write conditional on a read (If-Match) that the processor refused
    // with 412: the page changed since that read (the appliance wrote it), which is no refusal of
    // the processor's. The adapter logs it only at DEBUG; the caller, which knows what the write
    // was for, tells it once. Forgotten as the next request leaves.
    bool lastWriteFoundPageChanged() const { return m_pageChangedSinceRead; }
    // A read after a refused conditional write showed the page changed since the read the write
    // was judged on: the refusal was the appliance's change after all (lastWriteFoundPageChanged),
    // whatever the read itself reset.
    void notePageChangedSinceRead() { m_pageChangedSinceRead = true; }
    // The last request was a write conditional on a read (If-Match) that the processor refused
    // with 400, 428 or 501: a processor that may not take the condition at all, which only the
    // same write without it can tell. The adapter logs it only at DEBUG; the caller, which tries
    // that, tells what comes of it. Forgotten as the next request leaves.
    bool lastWriteRefusedCondition() const { return m_conditionRefused; }
    // Whether a refusal with this HTTP status to a conditional write may be the condition's.
    static bool mayRefuseCondition(long httpStatus);
    // The HTTP status of the last request's answer; 0 where none came.
    long lastHttpStatus() const { return m_lastHttpStatus; }

    // ---- request path ----
    // One REST call with the status mapping and the retry rule: GET, POST and DELETE answered by
    // 500, by a status without a rule of its own, by 402/403/404 or not at all are sent again,
    // up to kMaxAttempts in all; 412, 204, 400 and 401 come back at once as 15, 18, 19 and 20.
    // A processor that cannot be reached (refused, unknown, or silent until a time limit) is not
    // asked again: the outcome is 1 at once. Every method but GET takes any 2xx answer as
    // success (a GET's 204 is an empty page). A PUT or PATCH is sent once and reports its
    // outcome; a refusal is also logged at WARN with its code, but for a 412 to a conditional
    // write (lastWriteFoundPageChanged), which its caller tells.
    // `result` receives the parsed body of the last attempt (null for none, "{}" or no JSON).
    // A null session gives 20 without a request; an empty one sends the request without token.
    // `linkGone` as in executeWithRetries. ifMatch: the entity tag a PUT or PATCH is conditional on
    // (its If-Match header; the processor answers 412, code 15, where the page no longer carries
    // it); empty for an unconditional request.
    RetCode executeNAPIClient(const QString& url, const QString& session, const QString& method, HSharedPtr& result,
                              const QString& body, bool* linkGone = nullptr, const QByteArray& ifMatch = QByteArray());
    // One upload of raw payload bytes, sent once; the outcome is the mapped status (uploads
    // decide whether an interrupted registration must be completed later). `result` is left
    // untouched. A null session gives 1.
    RetCode executeNAPIClientForSchema(const QString& url, const QString& session, const QString& method,
                                       HSharedPtr& result, const QByteArray& payload);
    // Final HTTP status of an answer to the service's outcome.
    static RetCode validateCommandResponse(long httpStatus);
    // The same for an answer to `method`: beyond GET, every 2xx status is success.
    static RetCode validateCommandResponse(long httpStatus, const QString& method);
    // Whether a request that ended with this connection code never reached a listening
    // processor or got no answer within its limits; such a request is not repeated.
    static bool isUnreachable(int connectionCode);
    // The entity tag (ETag) of the last answer in these response header lines (status lines
    // included, as the REST worker hands them over), as it came; empty when it gave none.
    static QByteArray entityTagOf(const QByteArray& headerLines);
    // What a write that must find the page as a read with this entity tag showed it carries as its
    // If-Match: the tag itself where it is strong and can travel in the request's header text
    // (quoted, visible ASCII, no comma); empty otherwise, and the write then goes unconditional.
    // A weak tag ("W/…") is never sent: If-Match compares strongly, so it could never match.
    static QByteArray ifMatchOf(const QByteArray& entityTag);
    // GET of a path on this processor; an empty path reads the base URL itself.
    RetCode funcRISGet(const QString& path, HSharedPtr& result);

    // Full URL of `path` on this processor, or empty when `path` is not a plain absolute path
    // ("/x", never "//x", "x", "@host/x" or "https://other/x"). Links that a processor hands
    // out go through here, so the session token never reaches another host.
    QString requestUrl(const QString& path) const;
    static bool isSafeLink(const QString& link);
    // The processor's address as given in the base URL; empty for a refused one.
    QString processorAddress() const { return m_address; }
    QString baseUrl() const { return m_baseUrl; }

    // ---- files ----
    // Folder of the shipped schemas, templates and registries.
    QString schemaDirectory() const;
    // A shipped file named like "../schemas/KYT.json", resolved to an absolute path.
    QString shippedFilePath(const QString& relativeName) const;
    // This processor's register-sequence file in the service's temporary folder; empty when
    // the address cannot name a file.
    QString registerSequenceFilePath() const;
    // Payload file of one write, in the service's temporary folder.
    QString formPayloadFileName() const;

    // ---- discovery and registration ----
    // Discovery and, when the tool namespace is missing, registration on first use; later calls
    // complete an interrupted registration recorded in the register-sequence file. 0 when the
    // namespaces may be used.
    RetCode initialize();
    // Walks the provider list; each output is written only when found. `complete` (optional)
    // tells whether every listed provider could be read.
    RetCode getRISLinksForDYVToolsAndOSSettings(QString& providerLink, QString& toolLink, QString& osSettingsLink,
                                                bool* complete = nullptr);
    RetCode updateOSSettingsLinks();
    bool checkOSSettingsExists();
    RetCode registerDYVToolsNS();
    RetCode deregisterDYVToolsNS();
    RetCode initDYVToolsNS(CDYVToolsNS& document);
    RetCode initDYVToolsSettingsNS(CDYVToolsSettingsNS& document);
    RetCode registerMessageCatalog();
    RetCode registerSchemas();
    RetCode initMsgCtgAndSchema();
    RetCode getHIntentFromJSONFile(const QString& fileName, CHIntent& target);
    QByteArray populateSchemaData(const QString& fileName);

    bool isInitialized() const { return m_initialized; }
    QString providerLink() const { return m_providerLink; }
    QString toolNamespaceLink() const { return m_toolNamespaceLink; }
    QString osSettingsLink() const { return m_osSettingsLink; }

    // ---- namespace reads and writes ----
    // How a page read may be answered in a step whose reads are remembered: Fresh always asks
    // the processor (and what it answers is what the step remembers from then on); StepRead may
    // take the step's earlier read of the page.
    enum class ReadFreshness { Fresh, StepRead };
    // ifMatch: as executeNAPIClient's.
    RetCode putPatch(CHIntent& document, const QString& selector, const QString& method, const QString& subPath,
                     const QByteArray& ifMatch = QByteArray());
    // entityTag, when given, receives the page's entity tag as that read gave it (a remembered
    // read's too); empty where it gave none.
    RetCode get(const QString& selector, CHIntent& document, const QString& subPath,
                ReadFreshness freshness = ReadFreshness::StepRead, QByteArray* entityTag = nullptr);
    static bool copySingleMemberFromHIntent(const CHIntent& source, CHIntent& target, const QString& name,
                                            MemberType type);

    RetCode putDYVToolsNS(CDYVToolsNS& document);
    RetCode putDYVToolsSettingsNS(CDYVToolsSettingsNS& document);
    RetCode putDYVToolsSystemInventoryNS(CDYVToolsSystemInventoryNS& document);
    RetCode patchDYVToolsNS(CDYVToolsNS& document, const QString& member, MemberType type);
    RetCode patchDYVToolsSettingsNS(CDYVToolsSettingsNS& document, const QString& member, MemberType type);
    // ifMatch: the entity tag the write is conditional on (see ifMatchOf); empty: unconditional.
    RetCode patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& document, const QString& member,
                                           MemberType type, const QByteArray& ifMatch = QByteArray());
    RetCode patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& document, const QStringList& members,
                                           MemberType type, const QByteArray& ifMatch = QByteArray());
    RetCode getDYVToolsNS(CDYVToolsNS& document);
    RetCode getDYVToolsSettingsNS(CDYVToolsSettingsNS& document);
    RetCode getDYVToolsSystemInventoryNS(CDYVToolsSystemInventoryNS& document);
    // The appliance's server settings: asked of the processor every time unless the caller says
    // the step's earlier read will do (the namespace interface's first load of the document).
    // The document keeps the entity tag the read gave (empty for none).
    RetCode getOperatingSystemSettingsNS(COperatingSystemSettingsNS& document,
                                         ReadFreshness freshness = ReadFreshness::Fresh);

    // Firmware check of the processor: 0 usable, 21 generation-4 firmware below 2.30, 22 the
    // session was refused, else the failed request's code.
    RetCode VykversionAndUDCcheck();
    // GET of the base URL with this adapter's token (none when it is empty); 0 when the
    // processor answered with success.
    RetCode checkVYKConnectivity();

    // The DeployResults page below the tool namespace, written whole and read back.
    RetCode putDYVToolsDeployResultNS(CDYVToolsDeployResultNS& document);
    RetCode getDYVToolsDeployResultNS(CDYVToolsDeployResultNS& document);
    // Link of the tool namespace: the one already known, else looked up in the provider list
    // without registering anything. 0 with the link written; 1 when the processor lists no tool
    // namespace; else the failed request's code.
    RetCode getDYVToolsNSRef(QString& toolLink);
    // Whether the tool namespace is listed; false also when the processor cannot be asked
    // (getDYVToolsNSRef tells the two apart).
    bool doesDYVKYTNameSpaceExists();

    // ---- virtual media and server reset ----
    // Link of the processor's virtual CD/DVD drive, found once per adapter through the first
    // management processor's virtual-media collection; every link followed is a path on this
    // processor. 0 with the path written, else the failed request's code or 1.
    RetCode getVirtualMediaPath(QString& path);
    // Inserts the image at imageUrl (http or https) into the virtual drive: 0 when it is
    // inserted (also when it already was), 29 when the drive holds another image, 28 for every
    // other failure. The insert is sent once.
    RetCode mountISOViaVYK(const QString& imageUrl);
    // Ejects whatever the virtual drive holds: 0 when it is empty afterwards (also when it was
    // empty), else the code of the failed step. The eject is sent once.
    RetCode disMountISO();
    // Link of the first computer system the processor lists; 0 with the link written, else the
    // failed request's code or 1.
    RetCode getSystemsLinks(QString& systemLink);
    // Resets the server behind the processor with the given reset type ("ForceRestart",
    // "GracefulRestart", "ForceOff", "GracefulShutdown", "On", "PushPowerButton" or "Nmi", any
    // letter case; empty means ForceRestart). Sent once, never retried: a repeated reset is a
    // second reset. 0 when the processor accepted it; 1 for an unknown type, nothing sent.
    RetCode postRebootSettingNS(const QString& resetType);

    // ---- external REST tool ----
    // Appends "-e", method, path, "-f", payload file, "-c", "application/json".
    static void createArgsList(QStringList& args, const QString& path, const QString& method,
                               const QString& payloadFile);
    // Where the external REST tool is looked for.
    QString toolPath() const;
    // Runs the external REST tool with args (no shell), for at most kToolRunBoundMs (scaled); a
    // tool that outlives it is killed. The tool finds the processor's URL in its environment
    // (kToolUrlVariable) and the session key on the first line of its standard input, never on
    // its command line: arguments that hold the session key are refused. 0 when the tool ended
    // with exit code 0, output then holds its standard output; 1 otherwise, output untouched.
    RetCode runDYVBLOB(const QStringList& args, QByteArray& output);

signals:
    // One request for the worker: full URL, method, session token, body bytes and the reply
    // that the adapter awaits.
    void signalExecuteNapiOperation(const QString& urlPath, const QString& operation, const QString& vykSession,
                                    const QByteArray& schemaData, const CRestReplyPtr& reply);

private:
    struct Reply {
        bool refused = false;   // not sent: a misuse that no retry can mend
        bool delivered = false; // the worker reported back in time
        RetCode code = RC_FAILURE;
        int connectionCode = 0; // the worker's completion code of the connection
        long httpStatus = 0;
        QByteArray body;
        QByteArray header;
    };

    // One attempt: emits, waits with a bound and maps the answer. Refuses, loudly, a second
    // request while one of this adapter's is outstanding.
    RetCode sendOnce(const QString& url, const QString& session, const QString& method, const QByteArray& body,
                     Reply& reply, const QByteArray& ifMatch = QByteArray());
    // The retry rule around sendOnce. `beforeRetry` runs between attempts, after the wait; when
    // it returns true the request counts as done. `answerBody`, when given, receives the last
    // attempt's body as it came.
    // `linkGone`, when given, is set when the processor answers 404: the request then ends at
    // once, neither repeated nor waited for. ifMatch as executeNAPIClient's; `answerHeaders`,
    // when given, receives the last attempt's response header lines.
    RetCode executeWithRetries(const QString& url, const QString& session, const QString& method,
                               const QByteArray& body, HSharedPtr* result, const std::function<bool()>& beforeRetry,
                               QByteArray* answerBody = nullptr, bool* linkGone = nullptr,
                               const QByteArray& ifMatch = QByteArray(), QByteArray* answerHeaders = nullptr);
    // One attempt without retries, for actions that must not happen twice.
    RetCode executeOnce(const QString& url, const QString& method, const QByteArray& body);
    void logFailedExchange(bool asError, const Reply& reply) const;
    // Ends the step for this processor when the adapter serves one (setStepEndsWhenProcessorLost),
    // and says so, unless the request that ended it is a write whose own record tells it.
    void endStepIfLost(StepEnd end, bool waitedItsBound = false, bool toldByWrite = false);
    // Drops the remembered page answers that a request with this method to url may have made
    // stale: a PUT or PATCH of a namespace page those of its page and of the pages above and
    // below it; any other request that is no GET (uploads, providers, actions, resets) all.
    void forgetReadAnswers(const QString& url, const QString& method);
    static HSharedPtr parseBody(const QByteArray& body, const QString& url);
    // Whether a body is a JSON object without members: a page that holds nothing.
    static bool isEmptyObject(const QByteArray& body);

    // The link and URL of a namespace by selector and sub-path; empty when the link is unknown.
    QString namespaceUrl(const QString& selector, const QString& subPath) const;
    RetCode patchMembers(CHIntent& document, const QStringList& members, MemberType type, const QString& selector,
                         const QString& subPath, const QByteArray& ifMatch = QByteArray());
    RetCode registerAfterDiscovery();
    // The firmware check itself, always asking the processor.
    RetCode checkFirmware();
    // The links the processor cache holds for this processor and session, taken over; false
    // when it holds none.
    bool linksFromCache();
    // Hands the links this adapter found (the tool namespace among them) to the processor cache.
    void rememberLinks();
    // Whether the link a request with this namespace selector goes to came from the processor
    // cache and has not been found by this adapter itself.
    bool linkFromCache(const QString& selector) const;
    // A link taken from the processor cache found nothing: the links and the processor's entry
    // are dropped, and discovery with registration runs as in a fresh adapter (no removal of
    // the provider those links named). 0 when the namespaces may be used again.
    RetCode findProviderAfterCachedLinkGone(const QString& url);
    // Forgets every link and the processor's cache entry once url, on a link from the cache,
    // found nothing; from then on this adapter finds its links itself.
    void setCachedLinksAside(const QString& url);
    void writeRegisterSequence(int failedStep);
    RetCode upload(const QString& payloadFile, const QString& path);
    // Reads the virtual drive at path: whether it holds an image, and which.
    RetCode readVirtualMedia(const QString& path, bool& inserted, QString& image);

    Q_DISABLE_COPY(CRISAdapter)

    QString m_baseDirectory;
    QString m_toolNamespaceLink;
    QString m_osSettingsLink;
    QString m_providerLink;
    QString m_virtualMediaPath;
    bool m_initialized = false;
    bool m_virtualMediaPathKnown = false;
    QString m_baseUrl;
    QString m_session;
    QUrl m_processorUrl;      // scheme, host and port of every request; invalid when refused
    QString m_address;
    bool m_registering = false;    // registration runs its own page writes
    bool m_replayAttempted = false; // the register-sequence file is tried once per adapter
    bool m_sequenceFileAbsent = false; // looked for and missing; cleared when this adapter writes it
    int m_connectLimitSeconds = 0;  // 0: the REST worker's own connect limit
    QMutex m_requestMutex;          // held while one of this adapter's requests is outstanding
    CRISProcessorCache* mp_cache = nullptr; // not owned
    // Links taken over from mp_cache; cleared once this adapter looked for them itself.
    bool m_toolLinksFromCache = false;     // provider and tool namespace
    bool m_osSettingsLinkFromCache = false;
    bool m_cacheLinksRefused = false;      // a cached link found nothing: this adapter finds its own
    // Bodies of the namespace pages this adapter read with success in its step, with the entity
    // tag each answer gave, by URL; every write to such a page and every failed request forgets.
    struct ReadAnswer {
        QByteArray body;
        QByteArray entityTag;
    };
    bool m_stepReadsRemembered = false;
    QHash<QString, ReadAnswer> m_readAnswers;
    bool m_stepEndsWhenLost = false;
    StepEnd m_stepEnd = StepEnd::None;
    bool m_stepEndWaited = false;
    bool m_lastRequestWaited = false;
    bool m_cutByStop = false;
    bool m_cutAtBound = false; // a request failed as the thread it ran on was asked to end
    bool m_failureWarned = false; // the last request's failure has its WARN (noteFailureWarned)
    bool m_pageChangedSinceRead = false; // lastWriteFoundPageChanged
    bool m_conditionRefused = false;     // lastWriteRefusedCondition
    long m_lastHttpStatus = 0;
    bool m_failedReadsAreWarnings = false;
    bool m_singleAttempt = false;
};

#endif
