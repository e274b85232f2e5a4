#ifndef KYTESXI_FAKEMANAGEMENTPROCESSOR_H
#define KYTESXI_FAKEMANAGEMENTPROCESSOR_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QWaitCondition>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "fakehttpserver.h"

class QRandomGenerator;

// A management processor's REST service over TLS (the CFakeTls certificate), stateful:
//  - "/" answers without a session (reachability);
//  - every other path needs the header "X-Auth-Token" with the session token (401 otherwise);
//  - "/rest/v1/Providers": GET lists the providers ("links"."Member"[]."href"), POST registers
//    one from a provider description ({"Id", "Namespaces": [{"Path", "Pages": [{"Path"}]}]}):
//    provider "/rest/v1/Providers/<n>" with one resource per namespace and empty documents for
//    the namespace and its pages; duplicates are accepted, so a test can see them;
//  - each provider: GET {"Id", "Name", "Resources": [{"href"}]}, DELETE removes it and its
//    documents;
//  - documents: GET answers 200 with the document, 204 while it is empty, 404 when unknown;
//    PUT replaces, PATCH merges top-level members; writes and deletes on the "DYVKYT-PROVIDER"
//    provider need the header "X-WVLM-RIS-Provider-ID: DYVKYT-PROVIDER" (403 otherwise);
//  - every document has an entity tag that changes with each change of it (any client's write,
//    a scripted merge, the test's setDocument): GET's 200 carries it as "ETag" (strong by
//    default; see setEntityTags), and a PUT or PATCH with "If-Match" is refused with 412 unless
//    the document's strong tag is among the tags it names (or it names "*"), so a weak tag never
//    matches; a tag may also move with nothing changed (setTagChurn), and a processor may refuse
//    every write with If-Match (refuseConditionalWrites);
//  - "/rest/v1/schemastore/..." and "/rest/v1/registrystore/...": PUT stores gzip payloads
//    (400 for anything else);
//  - "/rest/v1/Managers" lists "/rest/v1/Managers/1", whose "Firmware"."Current"."VersionString"
//    is configurable and whose "links"."VirtualMedia"."href" names the virtual-media collection;
//  - the virtual-media collection lists two drives, "<collection>/1" (Floppy, USBStick) and
//    "<collection>/2" (CD, DVD); a drive answers GET {"Id", "MediaTypes", "Image", "Inserted"} and
//    POST {"Action": "InsertVirtualMedia", "Image": url} (400 while it holds an image) or
//    {"Action": "EjectVirtualMedia"} (400 while it is empty);
//  - "/rest/v1/Systems" lists "/rest/v1/Systems/1", which takes POST {"Action": "Reset",
//    "ResetType": type} and records the type.
// Scripted answers per method and path go before all of that, one per request, in order. Every
// request is logged. Several instances can share one port on 127.0.0.2, 127.0.0.3, ...
// Configuration and inspection may be used from any thread while the server serves on its own.
class CFakeManagementProcessor
{
public:
    // Where a dropped connection is closed: at the request, which then has no effect; before
    // the answer, once the request has had its effect (a write is stored) and only the answer
    // is lost; or either of the two, picked per drop.
    enum DropPoint { DropAtRequest, DropBeforeAnswer, DropAtEither };

    static const QByteArray kDefaultToken;
    static const QString kProviderId;     // "DYVKYT-PROVIDER"
    static const QString kManagerPath;    // "/rest/v1/Managers/1"
    static const QString kVirtualMediaPath; // "/rest/v1/Managers/1/VirtualMedia"
    static const QString kSystemPath;     // "/rest/v1/Systems/1"

    CFakeManagementProcessor();
    ~CFakeManagementProcessor();

    // Listens with TLS; false when the test certificate or the socket is not available.
    bool start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    // Stops listening: later connections are refused. State and log stay.
    void stop();
    // Listens also on a second address, serving the same state: a processor that the appliance
    // lists under two addresses. stop() leaves the second address listening. Its requests are
    // logged by its own server (secondServer()), not in requests().
    bool startSecondAddress(const QHostAddress& address, quint16 port);
    CFakeHttpServer* secondServer() { return mp_second.get(); }
    // Stops listening on the second address (its log stays readable).
    void stopSecondAddress();
    quint16 port() const;
    QString address() const;
    // "https://<address>:<port>", as a processor's base URL.
    QString baseUrl() const;
    CFakeHttpServer& server();

    // ---- state ----
    void setSessionToken(const QByteArray& token);
    // Besides the session token, every token this accepts is a valid session: the keys an
    // appliance that issues a new one per request handed out for this processor's server. Asked
    // on the serving thread with this processor's lock held: it must not call back into it. A
    // null function: the session token alone.
    using SessionCheck = std::function<bool(const QByteArray& token)>;
    void setSessionCheck(const SessionCheck& check);
    void setFirmwareVersion(const QString& versionString); // empty: no "Firmware" member
    // The manager list's first link, as handed out (for tests of foreign links).
    void setManagerLink(const QString& href);
    // A provider with one resource per name ("dyvserversettings" -> "<provider>/dyvserversettings")
    // and an empty document each; returns the provider's href.
    QString addProvider(const QString& id, const QStringList& resourceNames);
    // A provider as the registration POST with this description creates it (documents empty);
    // empty when the description is unusable.
    QString addServiceProvider(const QByteArray& description);
    // Raw entries as the processor would hand them out, unchecked.
    void addProviderListEntry(const QString& href);
    void addResourceLink(const QString& providerHref, const QString& href);
    // Removes every provider with this id and its documents, as its DELETE would, while the
    // session stays valid (another client removed it); returns how many went.
    int removeProvider(const QString& id);
    QStringList providerHrefs() const;
    int providerCount(const QString& id) const;
    // Path of a provider's namespace resource ending in "/<name>", empty when there is none.
    QString resourcePath(const QString& id, const QString& name) const;

    // ---- virtual media and the system ----
    // The manager's virtual-media link as handed out; empty: the manager offers none.
    void setVirtualMediaLink(const QString& href);
    // Drive 1 (floppy) or 2 (CD/DVD): its image, empty while it holds none.
    QString virtualMediaImage(int drive) const;
    void insertVirtualMedia(int drive, const QString& image);
    // Reset types the system received, in order.
    QStringList resets() const;

    void setDocument(const QString& path, const QByteArray& json);
    // What the documents' reads say of their entity tags: a strong tag (the default), a weak one
    // ("W/" before it, which no If-Match ever matches), or none at all. If-Match is honoured
    // whatever they say.
    enum EntityTags { StrongEntityTags, WeakEntityTags, NoEntityTags };
    void setEntityTags(EntityTags tags);
    // The document's entity tag as a read now gives it; empty where it gives none.
    QByteArray entityTag(const QString& path) const;
    // Tags that move with nothing changed: once each read of a document is answered (a processor
    // that keeps an access time on the page), or right before each write to it is judged (one that
    // stamps the page under every write), the document takes a new tag, its content as it was.
    enum TagChurn { NoTagChurn, TagMovesAtEachRead, TagMovesUnderEachWrite };
    void setTagChurn(TagChurn churn);
    // A processor that does not take If-Match: every PUT or PATCH that carries one is refused with
    // this status (400, 428, 501, ...), the document untouched, while the same write without it is
    // taken. 0: conditions honoured again.
    void refuseConditionalWrites(int status);
    // The writes (PUT or PATCH) of this document refused for their If-Match: with 412, or with the
    // status of refuseConditionalWrites.
    int refusedConditionalWrites(const QString& path) const;
    bool hasDocument(const QString& path) const;
    // The stored document as compact JSON; empty for an empty or unknown one.
    QByteArray document(const QString& path) const;
    QByteArray storedPayload(const QString& path) const;
    QStringList storedPayloadPaths() const;

    // ---- faults ----
    // The next requests with this method ("*": any) and exact path get these answers first.
    void script(const QByteArray& method, const QString& path, const QList<CFakeHttpResponse>& responses);
    void scriptStatuses(const QByteArray& method, const QString& path, const QList<int>& statuses);
    // The same for the requests whose body `matches` says so only (a write of one kind among
    // others to the same page); checked before the answers scripted by path alone.
    using BodyMatch = std::function<bool(const QByteArray& body)>;
    void scriptWhenBody(const QByteArray& method, const QString& path, const BodyMatch& matches,
                        const QList<CFakeHttpResponse>& responses);
    // The next write (PUT or PATCH) with this method and exact path whose body `matches` has its
    // effect as usual (the document takes it), and its answer is lost: the connection closes
    // unanswered. `thenMerge`, a JSON object, is merged into the document in that same moment,
    // before anything else reads it: a peer that writes the page right after the client's write
    // landed (an operator's retry). Such a merge is no client's write (takenWrites).
    void loseAnswerWhenBody(const QByteArray& method, const QString& path, const BodyMatch& matches,
                            const QByteArray& thenMerge = QByteArray());
    // The next write (PUT or PATCH) with this method and exact path whose body `matches` finds
    // `merge`, a JSON object, merged into the document just before it takes effect: a peer that
    // wrote the page between the client's read and its write. Such a merge is no client's write
    // (takenWrites). Checked before any other fault of that write.
    void mergeBeforeWriteWhenBody(const QByteArray& method, const QString& path, const BodyMatch& matches,
                                  const QByteArray& merge);
    // The next request with this method and exact path gets its answer (scripted or the usual
    // one) `delayMs` late, and its connection ends with that answer: the client's next request
    // to the processor takes a new connection, which a test can hold in its connect or TLS
    // handshake (CFakeHttpServer::holdNewConnections) while this answer waits.
    void answerLateThenClose(const QByteArray& method, const QString& path, int delayMs);
    // Every answer from now on leaves between minMs and maxMs late (a processor that answers
    // its reads and writes slowly), spread evenly over the requests in their order; 0 and 0:
    // at once again. A longer delay of a scripted or late answer stays.
    void setAnswerDelay(int minMs, int maxMs);
    // Where a held read takes its answer from: the page as it stood when the read came (what the
    // test writes meanwhile lands between that read and the client's next write), or as it stands
    // when the test releases it (what the test writes lands before that read).
    enum HeldAnswer { AnswerAtRead, AnswerAtRelease };
    // Once a write (PUT or PATCH) of `armPath` whose body `armMatch` accepts has been taken, the
    // next GET of `path` on that write's connection (the same client's next read of the page) is
    // held until releaseHeldRead(), or until boundMs have passed, and then answered. One hold at a
    // time; a new one replaces it (and lets a held read go). Every other request to this
    // processor waits while a read is held.
    void holdReadAfterWrite(const QString& armPath, const BodyMatch& armMatch, const QString& path, int boundMs,
                            HeldAnswer answer = AnswerAtRead);
    // Waits up to timeoutMs until a read is held; true once one is.
    bool waitForHeldRead(int timeoutMs);
    // The held answer leaves (and a hold not yet met is dropped).
    void releaseHeldRead();
    // Once a write (PUT or PATCH) of `armPath` whose body `armMatch` accepts has been taken, the
    // next GETs of `path` (from any connection) get these answers, one each: a read after the
    // write that fails. Several may wait at once; each is armed by its own first matching write.
    void failReadsAfterWrite(const QString& armPath, const BodyMatch& armMatch, const QString& path,
                             const QList<CFakeHttpResponse>& responses);
    // Drops every scripted answer not yet given, the late ones among them.
    void clearScripts();
    // While down, every request is read and its connection closed without an answer.
    void setDown(bool down);
    // While hanging, every request is read and logged and never answered, its connection kept
    // open: a processor that takes the connection and the request, then says nothing.
    void setHanging(bool hanging);
    // This share (0 to 100 %) of the requests, picked at random, has its connection closed
    // without an answer: a processor that drops connections now and then. With a seed other
    // than 0 the picks come from a generator of their own: which requests drop (by their order
    // at this processor) and where follow from the seed, so a run can be replayed; 0 takes them
    // from the global generator.
    void setDropShare(int percent, DropPoint where = DropAtRequest, quint64 seed = 0);
    // The requests dropped so far, "METHOD /path (at request)" or "... (before answer)", in order.
    QStringList droppedRequests() const;
    // Goes down right after answering the next request with this method and path (whose body
    // `matches` says so, where given): the client's next request, a read-back say, gets no answer.
    void goDownAfter(const QByteArray& method, const QString& path, const BodyMatch& matches = BodyMatch());

    // ---- log ----
    QList<CFakeHttpRequest> requests() const;
    // "METHOD /path" per request, in order.
    QStringList requestLines() const;
    void clearRequests();
    // The bodies of the writes (PUT or PATCH) this document took, in order: each one that had its
    // effect, also where its answer was then dropped; none that was refused, scripted or dropped
    // at the request. A test's own setDocument() is no write of a client's.
    QList<QByteArray> takenWrites(const QString& path) const;

private:
    struct Provider {
        QString href;
        QString id;
        QString name;
        QStringList resources; // hrefs as handed out
    };

    struct Drive {
        QStringList mediaTypes;
        QString image;
    };

    CFakeHttpResponse handle(const CFakeHttpRequest& request);
    CFakeHttpResponse handleDrive(int drive, const CFakeHttpRequest& request);
    CFakeHttpResponse handleUnscripted(const CFakeHttpRequest& request);
    CFakeHttpResponse createProvider(const QByteArray& description, QString* href);
    const Provider* ownerOf(const QString& path) const;
    void removeProviderAt(int index); // with m_mutex held
    // With m_mutex held: the document at path was created or changed, and takes a new tag.
    void noteChanged(const QString& path);
    QByteArray entityTagLocked(const QString& path) const;
    // With m_mutex held: whether a write's If-Match (when it has one) lets it go to the document.
    bool preconditionHolds(const CFakeHttpRequest& request) const;

    CFakeManagementProcessor(const CFakeManagementProcessor&) = delete;
    CFakeManagementProcessor& operator=(const CFakeManagementProcessor&) = delete;

    CFakeHttpServer m_server{CFakeHttpServer::OwnThread};
    std::unique_ptr<CFakeHttpServer> mp_second; // owned; null until startSecondAddress()
    mutable QMutex m_mutex; // guards everything below; handlers run on the server's thread
    QByteArray m_token = kDefaultToken;
    SessionCheck m_sessionCheck;
    QString m_firmwareVersion = QStringLiteral("Vyk 4 v2.30");
    QString m_managerLink = kManagerPath;
    QString m_virtualMediaLink = kVirtualMediaPath;
    QList<Drive> m_drives;
    QStringList m_resets;
    QList<Provider> m_providers;
    QStringList m_extraListEntries;
    int m_nextProvider = 1;
    QMap<QString, QByteArray> m_documents; // path -> compact JSON, empty while the page is empty
    QMap<QString, quint64> m_versions;     // path -> the version its entity tag names
    quint64 m_lastVersion = 0;             // versions are never given twice, to any document
    EntityTags m_entityTags = StrongEntityTags;
    TagChurn m_tagChurn = NoTagChurn;
    int m_conditionRefusal = 0;             // refuseConditionalWrites; 0: none
    QMap<QString, int> m_refusedConditional; // path -> writes refused for their If-Match
    QMap<QString, QByteArray> m_payloads;
    QMap<QString, QList<QByteArray>> m_takenWrites; // path -> bodies of the writes it took
    QList<QPair<QPair<QByteArray, QString>, QList<CFakeHttpResponse>>> m_scripts;
    struct BodyScript {
        QByteArray method;
        QString path;
        BodyMatch matches;
        QList<CFakeHttpResponse> responses;
    };
    QList<BodyScript> m_bodyScripts;
    struct LostAnswer {
        QByteArray method;
        QString path;
        BodyMatch matches;
        QByteArray thenMerge;
    };
    QList<LostAnswer> m_lostAnswers; // each taken by its first matching write
    QList<LostAnswer> m_mergesBefore; // the same shape: each taken by its first matching write
    struct LateAnswer {
        QByteArray method;
        QString path;
        int delayMs = 0;
    };
    QList<LateAnswer> m_lateAnswers; // each taken by its first request
    int m_answerDelayMinMs = 0;
    int m_answerDelayMaxMs = 0;
    int m_delayedAnswers = 0; // answers given late so far, which picks the next one's delay
    struct HeldRead {
        enum Phase { None, WaitingForWrite, Armed, Held };
        Phase phase = None;
        QString armPath;
        BodyMatch armMatch;
        QString path;
        int boundMs = 0;
        int connection = 0; // the armed write's connection
        HeldAnswer answer = AnswerAtRead;
    };
    HeldRead m_heldRead;
    struct FailedReads {
        QString armPath;
        BodyMatch armMatch;
        QString path;
        QList<CFakeHttpResponse> responses;
        bool armed = false;
    };
    QList<FailedReads> m_failedReads; // armed in the order their writes came
    QWaitCondition m_heldReadChanged; // with m_mutex: a read held, or released
    bool m_down = false;
    bool m_hanging = false;
    int m_dropPercent = 0;
    DropPoint m_dropPoint = DropAtRequest;
    std::unique_ptr<QRandomGenerator> mp_dropRandom; // owned; null: the global generator
    QStringList m_dropped;
    QPair<QByteArray, QString> m_downAfter;
    BodyMatch m_downAfterMatch; // null: any body
};

#endif
