#ifndef KYTESXI_TESSURAINTERFACE_H
#define KYTESXI_TESSURAINTERFACE_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "hostdata.h"
#include "napiobjectthread.h"
#include "nodedata.h"
#include "orderverdict.h"
#include "restreply.h"
#include "retcode.h"
#include "singleton.h"
#include "tessuraappliancedata.h"
#include "tessurarequest.h"
#include "threadedcomponent.h"

class COwedAddressSearch;
class CProcessorAddresses;
class CRisManager;
class CVykProbeBatch;
class Napi;
class QThread;
class QTimer;

// One configured appliance as the appliance interface holds it in memory. Shared: the list, the
// poll and the direct callers on other threads may each hold it; its plain fields are read and
// written only under the interface's list lock.
typedef QSharedPointer<CTessuraApplianceData> TessuraAppliancePtr;

// Appliance interface: the configured management appliances (the appliance list, loaded from the
// database with the credentials deciphered in memory only), the session with each appliance,
// its clock and REST API version, the set command's login test and the connection states of the
// status report. Lives on its own thread; the command thread (set command, status report), the
// job manager's and the node manager's threads call the direct operations below.
//
// Locks, taken only in this order: m_mutex (one appliance clock read, processor token or
// force-flag read at a time, held across its REST wait; the force-flag read then takes the state
// publisher's lock), m_sessionMutex (one login at a time, held across its REST waits, so
// concurrent callers share one new session instead of logging in twice), m_rowsMutex
// (read-modify-write of the appliance rows), m_listMutex (the list and the records' plain
// fields) and m_tokenTargetsMutex (where a profile's token is asked for); the last two are
// never held across a wait or a database call. Appliance REST requests go through a REST worker
// on a thread of its own; several may be outstanding, each answered through its own reply.
//
// The poll (server profiles and hardware turned into update requests, the hand-offs to the node
// and job managers, the provider registration batches) runs on the interface's own thread and
// keeps its requests, lists and caches to that thread: other threads receive copies of requests
// and never see these containers, except the token targets.
class CTessuraInterface : public CThreadedComponent, public CSingleton<CTessuraInterface>
{
    Q_OBJECT
public:
    // A network client of its own, closed (bounded) and freed when released.
    struct CNapiRelease {
        void operator()(Napi* napi) const;
    };
    typedef std::unique_ptr<Napi, CNapiRelease> NapiClientPtr;

    static constexpr int kAppliancePort = 443;
    // Bound, before time scaling, of the wait for one REST answer: longer than the worker's
    // login and request bounds together, so a slow appliance is not taken for a lost answer.
    static constexpr int kRestAnswerBoundMs =
        (CNapiObjectThread::kLoginBoundSeconds + CNapiObjectThread::kRequestBoundSeconds) * 1000 + 10000;

    // The service uses getInstance(); tests make instances of their own.
    CTessuraInterface();
    ~CTessuraInterface() override;

    // ---- start-up ----
    // Loads the appliance list and starts the REST worker on a thread of its own (unless one
    // was handed over). 0; 1 when the rows cannot be read, the worker cannot be started or the
    // credentials of the last row read do not decipher (the others are still listed).
    [[nodiscard]] int initialize();
    void setRisManager(CRisManager* risManager);
    // Tells whether the last vCenter poll read every vCenter's whole inventory; without one,
    // the inventory counts as whole. Set before the first poll.
    void setInventoryCompleteSource(std::function<bool()> source);
    // What an order is to its host's node (COrderVerdict::judge on the node table's copy). Set
    // before the first poll, where the components are wired; without one, every order is new.
    using OrderVerdictSource = std::function<COrderVerdict::Verdict(const CTessuraRequest& order)>;
    void setOrderVerdictSource(OrderVerdictSource source);
    // Snapshots of the nodes that owe their processor a publication (sync state 2), from the
    // node table. Set before the first poll; without one, no such node is looked for.
    using OwedPublicationSource = std::function<NodeDataList()>;
    void setOwedPublicationSource(OwedPublicationSource source);

    // ---- the appliance list ----
    // Lists every stored appliance row of a configured address (a manager row of type TESSURA
    // names it) and marks it up to date; result as initialize().
    [[nodiscard]] int populateTessuraApplianceList();
    // The configured appliances whose stored credentials did not decipher at the last
    // populateTessuraApplianceList (a key file other than the one they were stored under).
    QStringList undecipherableAppliances() const;
    // Writes every manager row that needs an update into the appliance row of its address (a
    // new one when there is none) and marks the manager row up to date. 0; 1 when a row could
    // not be read or written.
    [[nodiscard]] int copyTessuraApplianceListFromManagerData();
    // Replaces the listed record of every appliance row that needs an update by a fresh one and
    // drops appliances that are no longer configured. 0; 1 when the rows cannot be read or the
    // credentials of the last row read do not decipher.
    [[nodiscard]] int updateTessuraApplianceList();
    // The copy, then the reload: the set command's way to make a new configuration take effect
    // before it answers. 0 on success, else the failing step's result.
    [[nodiscard]] int updateTessuraApplianceHash();
    // The listed record of an address (exact text); null when none is listed.
    TessuraAppliancePtr applianceRecord(const QString& address) const;
    QStringList applianceAddresses() const;

    // ---- session, clock and API version ----
    // Makes sure the record holds a session the appliance accepts: a held session is checked
    // with one GET and kept while accepted, otherwise one login. 0 session held; 73 the
    // appliance could not be reached; 74 credentials or directory refused; 1 other failures.
    // The result is the record's connection status. A new session lives in the record only;
    // the appliance row of the address gets the credentials (enciphered), domain and version.
    [[nodiscard]] int loginTessura(const TessuraAppliancePtr& appliance, bool unused);
    // Reads the appliance's UTC date-time into the record and its row; result as loginTessura.
    [[nodiscard]] int getAndUpdateTessuraDateTime(const TessuraAppliancePtr& appliance);
    // The last known date-time text of an appliance, read afresh first when refresh is set and
    // the appliance is listed; for an unlisted appliance its row's last date-time; empty when
    // none is known.
    QString getTessuraDateTime(const QString& address, bool refresh);
    // The appliance's REST API version ("currentVersion") into version: 0; 73 not reached; 74
    // refused; 1 otherwise (version unchanged unless an answer came whose version is empty).
    [[nodiscard]] int getAndUpdateXApiVersion(QString& version, const QString& address, bool unused);
    // The set command's login test with the credentials as it stores them (enciphered): the
    // result of loginTessura; 1 when they do not decipher. The tested appliance does not join
    // the list.
    [[nodiscard]] int connectTessura(const QString& address, const QString& user, const QString& password,
                                     const QString& apiVersion, const QString& loginDomain, bool unused);

    // ---- status report ----
    // The first listed appliance's address and connection status text with 0; 1 when none is
    // listed (both left as they were).
    [[nodiscard]] int readTessuraStatus(QString& address, QString& status);
    // "ConnectionSuccess", "ConnectionFailed", "AuthenticationFailed" or "Unknown"; always 0.
    static int convertTessuraStatusToString(int code, QString& status);

    // ---- judging the appliance's answers ----
    // From the response header lines (the final status line counts): 0 for a 2xx status, 74
    // for 401, 1 for anything else, also no status line at all.
    [[nodiscard]] static RetCode validateHttpResponseCode(const QByteArray& header);
    // From an error body: 74 when its "errorCode" is AUTHN_AUTH_DIR_FAIL (any letter case),
    // else 1; never 0.
    [[nodiscard]] static RetCode validateTessuraRestResponseCode(const QByteArray& body);

    // ---- server profiles and hardware (the poll's thread) ----
    static constexpr int kPageSize = 256;
    // Attempts at one later page before the collection gives up; the pause between them
    // doubles from kPageRetryPauseMs (time-scaled).
    static constexpr int kPageAttempts = 3;
    static constexpr int kPageRetryPauseMs = 1000;
    // No appliance lists more than this many pages; beyond it the answer is not believed.
    static constexpr int kMaxPages = 10000;
    // Opens (and logs in) the poll's own HTTPS client of the appliance, replacing any open one:
    // the collections and the bundle-path look-ups of this appliance go through it. 0 or 1.
    [[nodiscard]] int openApplianceClient(const TessuraAppliancePtr& appliance);
    void closeApplianceClient();
    // Every page of the appliance's server profiles (hardware) joined into one tree:
    // 0 complete or ended early by the appliance (see isLastCollectionComplete()); 1 no client,
    // an unusable answer or a later page that failed kPageAttempts times; 73 the first request
    // did not complete; 74 refused (401 or the directory error). Also the record's status.
    [[nodiscard]] int getTessuraServerProfiles(const TessuraAppliancePtr& appliance);
    [[nodiscard]] int getTessuraServerHardwares(const TessuraAppliancePtr& appliance);
    // True when the last collection ended because the appliance said there was no further page
    // and it held as many members as the appliance's "total": only such a collection may show
    // that a profile has gone.
    bool isLastCollectionComplete() const { return m_lastCollectionComplete; }
    HSharedPtr serverProfileData() const { return m_tessuraServerProfileData; }
    HSharedPtr serverHardwareData() const { return m_tessuraServerHardwareData; }

    // ---- update requests (the poll's thread) ----
    // Request status of an install-state text, letter case ignored.
    static constexpr int kStatusPending = 1;
    static constexpr int kStatusCompleted = 3;
    static constexpr int kStatusIdle = 4;
    static constexpr int kStatusScheduled = 5;
    static constexpr int kStatusScheduleDelayed = 6;
    static constexpr int kStatusOther = 7;
    static constexpr int kStatusUninitialized = 8;
    static int getRequestStatusFromString(const QString& state);
    // Profiles of known hosts become requests or refresh theirs. 0 when at least one profile was
    // taken up (and the last look-up did not fail with 1); 1 otherwise.
    [[nodiscard]] int filterTessuraServerProfiles(const TessuraAppliancePtr& appliance);
    // Whether the profile's firmware settings change the request; baselineChanged is only ever
    // set to true.
    bool isRequestChanged(const HSharedPtr& firmware, CTessuraRequest* request, bool& baselineChanged);
    // The baseline's bundle path into the request's m_qomUri (an http or https URL): 0; 1 no
    // client, a refused baseline ID or an unusable path; 73 no answer; 74 refused. On failure
    // the path is left empty, so the next step asks again.
    [[nodiscard]] RetCode getTessuraBaselineBundleFilePath(const TessuraAppliancePtr& appliance,
                                                          CTessuraRequest* request);
    // Servers of known requests sorted into the job manager's, the node manager's and the
    // registration sets; the last check's result, 1 when none was made.
    [[nodiscard]] int filterTessuraServerHardwares(const TessuraAppliancePtr& appliance);
    static bool isHigherThanTorr9(const QString& model);
    static bool isIpv6LinkLocalAddress(const QString& address);
    // The processor's usable addresses from the hardware's "mpHostInfo": literal IP addresses
    // only (an IPv6 one without brackets), no link-local, unspecified or multicast address, and
    // loopback only where setLoopbackProcessorsAllowed() allows it.
    static void getVykIpList(const HSharedPtr& mpHostInfo, QStringList& addresses);
    // Loopback processors are the test fakes'; the service never accepts one from an appliance.
    static void setLoopbackProcessorsAllowed(bool allowed);
    // 0 when an address answered (it becomes m_vykIp); else the state publisher's code.
    [[nodiscard]] RetCode checkVykConnectivity(CTessuraRequest* request, const QStringList& addresses);
    // Force flag, schedule and install state that the appliance wrote into the processor: 0; the
    // token's failure otherwise (the request unchanged). sessionRefused, when given, tells
    // whether the processor at vykIP refused the server's session (401).
    [[nodiscard]] RetCode populateForceFlagData(CTessuraRequest* request, const QString& vykIP,
                                                const QString& profileUUID, bool* sessionRefused = nullptr);

    // Read access for the status of a poll (the poll's thread only).
    TessuraRequestPtr request(const QString& profileUuid) const { return m_tessuraRequestHashByTSUUID.value(profileUuid); }
    QStringList requestKeys() const { return m_tessuraRequestHashByTSUUID.keys(); }
    TessuraRequestList changedPendingRequests() const { return m_tessuraChangedPendingRequests; }
    TessuraRequestList pendingFailedVykRequests() const { return m_tessuraPendingFailedVykRequests; }
    QStringList uninitializedRequestKeys() const { return m_tessuraUninitializedRequestHash.keys(); }
    QStringList removedProfileUUIDs() const { return m_removedProfileUUIDs; }
    QStringList removedHostProfileUUIDs() const { return m_removedHostProfileUUIDs; }
    QStringList cachedHostUUIDs() const { return m_tessuraHostDataHashByTSUUID.keys(); }

    // ---- processor tokens (any thread) ----
    // The processor session token of a server through its appliance: one session check (and
    // login when needed), then one request. Address and hardware ID name the server; both empty:
    // the profile's request names them. 0 with the token; 1, 73 or 74 with `token` unchanged.
    [[nodiscard]] int getVykToken(const QString& profileUUID, QString& token, const QString& applianceIP,
                                  const QString& serverHardwareId);
    // The same, made on the calling thread through `worker`, a REST worker of the caller's own
    // whose requests run right there: the stop's walk asks it in a processor's step, as the stop's
    // own work, which the step's bound and the quit's cut reach. It shares neither this
    // interface's worker nor the lock of its token reads, so nothing under way there holds it.
    [[nodiscard]] int getVykTokenOnWorker(const QString& profileUUID, QString& token, const QString& applianceIP,
                                          const QString& serverHardwareId, CNapiObjectThread& worker);
    // The token request alone; the caller holds m_mutex, or runs it on a worker of its own
    // (getVykTokenOnWorker). `unused` has no effect.
    [[nodiscard]] int generateVykToken(const QString& profileUUID, QString& token, bool unused,
                                       const QString& applianceIP, const QString& serverHardwareId);
    // The session key of a remote console address: the value of its "sessionkey" parameter up to
    // the next parameter; empty when there is none.
    static QString tokenFromConsoleUrl(const QString& consoleUrl);
    // A peer's identifier that may stand as one segment of a request path.
    static bool isUsablePathSegment(const QString& segment);

    // ---- poll cycle and registration batches (the poll's thread) ----
    enum class PollState { Idle, Pass, WaitingForRecovery, WaitingForLastOperationTime };
    PollState pollState() const { return m_pollState; }
    static constexpr int kBatchSize = 8;
    static constexpr int kBatchIntervalMs = 500;
    static constexpr int kDeployBatchSize = 4;
    static constexpr int kDeployBatchIntervalMs = 2000;
    // A batch the node manager has not answered within this is taken as lost.
    static constexpr int kBatchAnswerBoundMs = 30 * 60 * 1000;
    bool isBatchTimerActive() const;
    int batchIntervalMs() const { return m_batchIntervalMs; }
    // Where the last completed poll's time went, in ms: the collections (login and clock
    // included), the two filters (with their processor checks and look-ups), and the hand-over
    // chain with the node manager.
    struct CPollTimings {
        qint64 collectionMs = 0;
        qint64 profileFilterMs = 0;
        qint64 hardwareFilterMs = 0;
        qint64 chainMs = 0;
        // The owed-address search whose findings this poll took, as it ran beside the polls.
        qint64 owedSearchMs = 0;
    };
    CPollTimings lastPollTimings() const { return m_lastPollTimings; }
    // An owed-address search runs beside the polls now.
    bool isOwedSearchRunning() const;

    // ---- network ----
    // A logged-in HTTPS client of the appliance: 0 with the client; 1 (client released).
    [[nodiscard]] RetCode createNapiObject(const QString& address, NapiClientPtr& client);
    // "https://" + address (+ the test port) + path.
    static QString applianceUrl(const QString& address, const QString& path);
    // An address that can stand as a URL's host without changing where the URL leads: a host
    // name, an IPv4 address or an IPv6 address in brackets; no user, port, path or query.
    static bool isUsableAddress(const QString& address);

    // The REST worker of the appliance requests, connected once for every caller; nullptr
    // disconnects. initialize() hands its own; a test may hand one before. Set-up and shutdown
    // only, while no request is outstanding. False, with a logged error, when the connection is
    // refused.
    bool setRestWorker(CNapiObjectThread* worker);
    // What the end of the worker does with a request it is still making: leave it to finish (its
    // requester may still wait for the answer), or cut it (the service's stop: the requesters have
    // ended, and a management host that took the connection and never answers would hold the
    // stop for the request's own bounds).
    enum RequestUnderWay { LeaveRequest, CutRequest };
    // Ends the worker this interface started for itself, after its thread has stopped taking
    // requests: its thread is asked to quit and waited for at most boundMs. False when it is still
    // inside a request then; it is left running, and the process must not tear down its globals
    // under it. True when there is none.
    bool stopRestWorker(int boundMs, RequestUnderWay underWay = LeaveRequest);
    // One request through the REST worker: appliance address, method (GET or POST), full URL,
    // comma-separated request header text and body. Blocks the calling thread, bounded, until
    // this request's own answer is in `outcome`; any thread may call it, also several at once.
    // False, with a logged error, when there is no worker or no answer came within the bound;
    // true says only that the worker answered: `outcome` tells how the request went.
    [[nodiscard]] bool executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                   const QString& urlPath, const QString& requestHeader,
                                                   const QByteArray& request, CRestOutcome& outcome);

    // The earlier request flow's entry points, kept for the interface's callers: each does
    // nothing and answers 0. The three setters store nothing and log nothing of what they are
    // given: appliance credentials enter only through the set command, which enciphers them.
    [[nodiscard]] RetCode setTessuraUserName(const QString& userName);
    [[nodiscard]] RetCode setTessuraPassword(const QString& password);
    [[nodiscard]] RetCode setTessuraIP(const QString& address);
    [[nodiscard]] RetCode createLoginSession();
    [[nodiscard]] RetCode addPendingRequestsToQueue();
    [[nodiscard]] RetCode checkForTimeOut();
    [[nodiscard]] RetCode checkForQueueFill();
    [[nodiscard]] RetCode slotTessuraResignalRequestfromJobmanager();

    // An IPv6 address as a URL host: enclosed in brackets (text already in brackets is left as
    // it is). A link-local address keeps the zone it carries; none is made up, since the zone
    // names an interface of one machine.
    static QString convertToValidIPv6Address(const QString& address);

signals:
    void finished();
    void signalCleanupNodeDetails(TessuraRequestList requests);
    void signalExecuteTessuraRestOperation(QString tessuraIP, QString operation, QString urlPath, QString header,
                                           QByteArray request, CRestReplyPtr reply);
    void signalPendingFailedTessuraRequests(TessuraRequestList requests);
    // The requests whose processor answered in this pass (its address as it answered), and the
    // profiles whose order the appliance showed no longer pending in a pass whose reads began
    // at readAtMs; both before signalRecover, so the recovery sees what they change.
    void signalProcessorsAnswered(TessuraRequestList requests);
    // A node that owes its processor a publication, whose stored address `from` did not answer:
    // its processor accepted the session of the node's server hardware at `to`, an address the
    // appliance lists for it. Before signalRecover, so the recovery publishes there.
    void signalProcessorAnswersElsewhere(QString nodeId, QString profileUuid, QString from, QString to);
    // At every poll, before signalRecover: the owing nodes whose stored address the recovery
    // leaves alone in this poll (not listed for their hardware by a complete read, or found
    // silent by the search and not answering since), while the owed-address search, which runs
    // beside the polls, looks for their processor. `pollStartMs`: when this poll began (ms since
    // the epoch), from which on the node manager counts what its own paths offered an address
    // that refused a server's session.
    void signalOwedPublicationsHeldBack(QStringList nodeIds, qint64 pollStartMs);
    // At every poll, before signalOwedPublicationsHeldBack: owing nodes whose stored address the
    // session checks now hold silent (`silentIds`, each with its address in `silentAddresses`),
    // and those that held it silent and now do not (`answeringIds`), by the checks of the poll
    // begun at `checkedFromMs`. The node table keeps it, so that a start does not wait there
    // again before a check.
    void signalStoredAddressesLearnt(QStringList silentIds, QStringList silentAddresses, QStringList answeringIds,
                                     qint64 checkedFromMs);
    // The orders the appliance showed no longer pending in this poll (its reads began at
    // readAtMs), each with the install state it showed (`shownStates`, in the same order).
    void signalOrdersShownFinished(QStringList profileIds, QStringList shownStates, qint64 readAtMs);
    void signalPollingOperationCompleted();
    void signalRecover();
    void signalRegisterKYTProvider(TessuraRequestList requests);
    void signalRemoveHostData(QStringList hostIds);
    void signalRemoveNodeDataExceptThisList(QStringList profileIds);
    void signalSetLastOperationTime();
    void signalTessuraQueueRead(TessuraRequestList requests);
    // Emitted at every poll just before signalTessuraQueueRead: the profile UUIDs whose orders
    // the appliances still show pending or scheduled (an appliance not read whole in this poll
    // counts with what it showed last). A scheduled job whose order is not among them has been
    // withdrawn on the appliance.
    void signalTessuraOrdersShown(QStringList profileIds);
    // Emitted just before signalTessuraOrdersShown when any order waits for its force flag or
    // stopped waiting: `waiting` holds the orders held back at this hand-over because their
    // processor would not let the flag be read (their nodes show it), `released` the host IDs
    // whose order no longer waits for it (read at last, or no longer shown pending).
    void signalOrdersAwaitingForceFlag(TessuraRequestList waiting, QStringList released);

public slots:
    void slotDeployCompleted();
    void slotDeregisterProviderCompleted(NodeDataList nodes);
    void slotPollPendingTessuraRequests(HostDataList changedHostDataList);
    void slotProviderRegistrationCompleted(NodeDataList nodes);
    void slotRecoverySucceeded();
    void slotSendRegisterDeregisterRequests();
    void slotSetLastOperationTimeCompleted();
    void slotTessuraRequestCompleted(QStringList profileIds);
    // Nothing sends profile lists this way any more; answers 0 and changes nothing.
    RetCode slotsignalTessuraProfileList(QStringList tessuraProfileList);

private:
    Q_DISABLE_COPY(CTessuraInterface)

    // getVykIpList, with its log lines only when `log` is set.
    static void collectVykAddresses(const HSharedPtr& mpHostInfo, QStringList& addresses, bool log);
    // Starts, side by side, the reachability probes that the hardware filter will ask for, in
    // the servers' order: probeOfServer maps a server's index to its probe. Null when there is
    // none to make (or no state publisher).
    std::unique_ptr<CVykProbeBatch> startVykProbes(const HIntentList& servers, QHash<int, int>& probeOfServer) const;
    // The nodes that owe their processor a publication and whose hardware this appliance's
    // complete hardware read lists are picked for the owed-address search (mp_owedSearch): one
    // whose stored address may answer has it probed; one whose stored address is silent lately,
    // refused the server's session at its last publication there, or is no longer listed for
    // that hardware has the other addresses listed for it asked, with a session the appliance
    // issues for that hardware now, whatever the server's install and power state, in the order
    // and with the allowances of mp_processorAddresses (a refusing address last and once a poll,
    // a silent one after its back-off). Nothing is picked while a search still runs. A pending
    // server's address that answered only the reachability probe is not taken for such a node.
    void findOwedProcessors(const QString& applianceAddress, const HIntentList& servers);
    // What the node table's owing nodes of this appliance tell about their stored addresses:
    // one whose last publication was refused is marked, and offered the session by this poll's
    // recovery only (m_owingNodes holds them for the pass).
    void learnFromOwingNodes(const QString& applianceAddress);
    // This poll's hardware step found the node's processor accepting the server's session at
    // another address, and the node manager moves the node there before the recovery.
    bool movesOnAnswer(const CNodeData& node) const;
    // The search of the nodes this pass picked starts once the pass has read every appliance;
    // it runs beside the rest of the poll and the polls after it, and holds no hand-over.
    void startOwedSearch();
    // At the start of a pass, between two recovery passes: what a search that ended since
    // learnt goes into mp_processorAddresses, and every node it found accepting elsewhere into
    // m_processorMoves, for the node manager before this poll's recovery, which publishes there.
    void takeOwedSearchFindings();
    // The request's processor answered at its m_vykIp: the node manager hears of it, unless
    // that address refused the server's session and has not accepted it since.
    void noteAnsweredAddress(const TessuraRequestPtr& request);
    // The hardware step's force-flag read at the address that answered; where its processor
    // refuses the server's session, the next listed address (in the session order) that
    // answers and may be offered it, until one reads or none is left. Result as
    // populateForceFlagData; m_vykIp is the address read last.
    [[nodiscard]] RetCode readForceFlagWhereSessionAccepted(CTessuraRequest* request, const QStringList& listed);
    // checkVykConnectivity with the outcome of an earlier started probe of these addresses
    // (probe of probes); without one, or for other addresses, the publisher probes now.
    [[nodiscard]] RetCode checkVykConnectivity(CTessuraRequest* request, const QStringList& addresses,
                                               CVykProbeBatch* probes, int probe);

    // A record's plain fields, copied under the list lock for one exchange.
    struct CApplianceView {
        QString address;
        QString userName;
        QString password;
        QString domain;
        QString sessionId;
        QString apiVersion;
        QString dateTime;
    };

    bool startRestWorker();

    // ---- collections ----
    struct CCollection;
    int collect(const TessuraAppliancePtr& appliance, const CCollection& kind);
    // One GET through the poll's client, bounded: false when it did not complete (outcome's
    // connection code says why). A client whose request never ended is dropped.
    bool clientGet(const QString& url, const QString& headers, CRestOutcome& outcome);

    // ---- requests ----
    // The cached host's key for a profile UUID (letter case ignored); empty when none.
    QString hostKeyFor(const QString& profileUuid) const;
    void noteTokenTarget(const CTessuraRequest& request);
    // A copy for another thread.
    static TessuraRequestList copies(const TessuraRequestList& requests);
    void dropRequestsCompletedSinceCollection();

    // ---- poll ----
    int pollTessuraRequests();
    void removeDupEntriesFromHostDataHash(const QString& profileUuid);
    // Emits signalRecover and waits for the node manager's recovery pass.
    void sendRecoveryNodesSignal();
    // The end of a poll: the requests that failed the Vyk check to the node manager, the
    // pending ones to the job manager. The node manager hears nothing for an empty list; the
    // job manager hears from every poll, with the orders still shown.
    void sendPendingFailedTessuraRequeststoNodeManager();
    void sendPendingTessuraRequeststoJobManager();
    // The profile UUIDs of the orders the configured appliances showed at their last read.
    QStringList shownOrders();
    // Takes out of this poll's hand-over every order whose host's node already ran it.
    void keepOrdersAlreadyDeployed();
    // Takes out of this poll's hand-over every order whose force flag was not read, and tells
    // the node manager which orders wait for it and which no longer do.
    void holdOrdersAwaitingForceFlag();
    // Whether the request's schedule lies more than the job manager's grace for a missed
    // schedule behind the appliance's clock as this poll read it (false when either is unknown).
    bool isScheduleMissedWhileWaiting(const CTessuraRequest& request);
    // The next registration batch to the node manager; false when none was left to send.
    bool sendProviderRegistrationRequestsNodeManager();
    TessuraRequestList getRequestsForBatch(int size);
    bool sendDeregisterRequestsToNodeManager();
    void armBatchTimer();
    void registrationAnswered(const NodeDataList& nodes);
    void deregistrationAnswered(const NodeDataList& nodes);
    CApplianceView viewOf(const TessuraAppliancePtr& appliance) const;
    void setConnectionStatus(const TessuraAppliancePtr& appliance, int code);
    // The header text of a request in a session; false (logged) when a value could break it.
    bool sessionHeaders(const CApplianceView& view, QString& headers) const;
    // One request to the appliance through the REST worker; true when it completed with an
    // HTTP answer, which `outcome` holds.
    bool exchange(const QString& address, const QString& method, const QString& path, const QString& headers,
                  const QByteArray& body, CRestOutcome& outcome);
    // The addresses that manager rows of type TESSURA configure.
    QSet<QString> configuredAddresses(bool& ok) const;
    // A listed record from an appliance row; null (logged) when its credentials do not decipher.
    TessuraAppliancePtr recordFromRow(const HSharedPtr& row) const;
    // The records of the rows whose address the configuration names, each row marked up to date
    // with its session blanked; done ("created", "updated") names the step in the log. RC_FAILURE
    // when the last usable-looking row could not be deciphered.
    int recordsFromRows(const HIntentList& rows, const QSet<QString>& configured, const QString& done,
                        QMap<QString, TessuraAppliancePtr>& records) const;
    // getVykToken's login and request, made through whichever worker serves the calling thread.
    [[nodiscard]] int tokenOfServer(const QString& profileUUID, QString& token, const QString& applianceIP,
                                    const QString& serverHardwareId);
    // The appliance row after a new session: credentials enciphered, domain, version, date-time.
    void storeLogin(const CApplianceView& view);
    void storeDateTime(const CApplianceView& view, const QString& dateTime);

    QMutex m_mutex;
    QMutex m_sessionMutex;
    QMutex m_rowsMutex;
    mutable QMutex m_listMutex;
    // Keyed by address; ordered, so the status report always names the same appliance.
    QMap<QString, TessuraAppliancePtr> m_tessuraApplianceDataObjHash;
    QStringList m_undecipherableAppliances; // under m_listMutex
    CRisManager* mp_risManager = nullptr;        // not owned
    CNapiObjectThread* mp_restWorker = nullptr;  // not owned; set before requests are made
    CNapiObjectThread* mp_ownRestWorker = nullptr; // owned; lives on mp_restWorkerThread
    QThread* mp_restWorkerThread = nullptr;      // owned
    // The worker of the calling thread's own that getVykTokenOnWorker hands its requests to while
    // it runs; null elsewhere (the requests go to mp_restWorker).
    static thread_local CNapiObjectThread* s_callerWorker; // not owned
    bool m_deployRunning = false;

    // ---- poll state, all on the interface's thread ----
    NapiClientPtr m_pollClient;
    QString m_pollClientAddress;
    HSharedPtr m_tessuraServerProfileData;
    HSharedPtr m_tessuraServerHardwareData;
    bool m_lastCollectionComplete = false;
    // Profile UUID -> host, the case vCenter gave; the index finds a key whatever its case.
    QHash<QString, hostData> m_tessuraHostDataHashByTSUUID;
    QHash<QString, QString> m_hostKeyByLowerUuid;
    // Profile UUID -> its request; the only owner of the interface's request objects.
    QHash<QString, TessuraRequestPtr> m_tessuraRequestHashByTSUUID;
    // Server hardware ID -> profile UUID.
    QHash<QString, QString> m_tessuraSHUriIdHashByTSUUID;
    TessuraRequestList m_tessuraChangedPendingRequests;
    // Profile UUIDs in m_tessuraChangedPendingRequests: a profile whose processor two hardware
    // entries name joins it once.
    QSet<QString> m_changedPendingUuids;
    // Appliance address -> the profile UUIDs whose servers it showed pending, scheduled or
    // schedule-delayed at its last hardware read (a partial read only adds to them).
    QHash<QString, QSet<QString>> m_shownOrdersByAppliance;
    // Requests whose processor answered in this pass, and profiles the appliance showed no
    // longer pending in it; handed to the node manager at the end of the pass.
    TessuraRequestList m_answeredRequests;
    // Owing nodes whose processor this pass found at another listed address.
    struct CProcessorMove {
        QString nodeId;
        QString profileUuid;
        QString from;
        QString to;
    };
    QList<CProcessorMove> m_processorMoves;
    // Owing nodes whose stored address this poll's recovery leaves alone.
    QStringList m_heldBackNodes;
    // What this poll's checks say of owing nodes' stored addresses, where the node table holds
    // otherwise (signalStoredAddressesLearnt).
    QStringList m_storedSilentIds;
    QStringList m_storedSilentAddresses;
    QStringList m_storedAnsweringIds;
    // Per node: what the session checks learnt about its processor's listed addresses, which
    // every path that offers the server's session takes its address from. The appliance
    // interface's thread only.
    std::unique_ptr<CProcessorAddresses> mp_processorAddresses; // owned
    // The owed-address search beside the polls; ended first by the destructor.
    std::unique_ptr<COwedAddressSearch> mp_owedSearch; // owned
    // The nodes owing their processor a publication, as the node table showed them when this
    // appliance's hardware step began.
    NodeDataList m_owingNodes;
    QStringList m_shownFinishedUuids;
    // The install state the appliance showed for each of m_shownFinishedUuids, in its order.
    QStringList m_shownFinishedStates;
    // Orders of this pass that would have gone to the job manager but whose processor token for
    // the force-flag read could not be had.
    TessuraRequestList m_forceFlagUnreadRequests;
    // Profile UUID -> host ID of the orders held back for an unread force flag; an order is
    // logged as an error once, when it first waits.
    QHash<QString, QString> m_forceFlagWaits;
    qint64 m_passStartMs = 0;
    // Profiles the appliance showed no longer pending at some poll: pending again later, the
    // order may be an operator's retry, and goes to the hand-over's judgement.
    QSet<QString> m_shownNotPendingUuids;
    // Profiles whose job ended after this pass collected its requests: the appliance's answer
    // predates the end, so their collected request is stale.
    QSet<QString> m_completedSinceCollection;
    TessuraRequestList m_tessuraPendingFailedVykRequests;
    QMap<QString, TessuraRequestPtr> m_tessuraUninitializedRequestHash;
    QStringList m_tessuraUninitializedCompletedTSUUIDs;
    QStringList m_removedHostUUIDs;
    QStringList m_removedHostProfileUUIDs;
    QStringList m_removedProfileUUIDs;
    QStringList m_batchSentUUIDs;
    PollState m_pollState = PollState::Idle;
    bool m_firstPoll = true;
    // Set while the appliance pass runs: answers that arrive while it waits for the network wait
    // until it is over, so nothing it holds changes under it.
    bool m_passRunning = false;
    // Every appliance gave its whole profile collection in this pass.
    bool m_passCollectedProfiles = false;
    std::function<bool()> m_inventoryCompleteSource;
    OrderVerdictSource m_orderVerdictSource; // set once before the first poll
    OwedPublicationSource m_owedPublicationSource; // set once before the first poll
    QList<NodeDataList> m_deferredRegistrations;
    QList<NodeDataList> m_deferredDeregistrations;
    QTimer* mp_batchTimer = nullptr; // owned (child); made on the interface's thread
    int m_batchSize = kBatchSize;
    int m_batchIntervalMs = kBatchIntervalMs;
    bool m_batchInFlight = false;
    QElapsedTimer m_batchSentClock;
    CPollTimings m_pollTimings;
    CPollTimings m_lastPollTimings;
    QElapsedTimer m_chainClock;

    // Profile UUID -> appliance address and server hardware ID, for token callers on other
    // threads; guarded by m_tokenTargetsMutex.
    mutable QMutex m_tokenTargetsMutex;
    QHash<QString, QPair<QString, QString>> m_tokenTargets;
};

#endif
