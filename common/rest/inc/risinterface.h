#ifndef KYTESXI_RISINTERFACE_H
#define KYTESXI_RISINTERFACE_H

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

#include "hintent.h"
#include "membertype.h"
#include "orderverdict.h"
#include "retcode.h"
#include "statewriterecord.h"

class CConditionalWrites;
class CRISAdapter;
class CNodeData;
class CDYVToolsNS;
class CDYVToolsSettingsNS;
class CDYVToolsSystemInventoryNS;
class COperatingSystemSettingsNS;

// Typed access to the four namespace documents of one management processor ("DYVKYT",
// "Settings", "SystemInventory", "DyvServerSettings") through a cache that lives for one
// operation: each document is read at most once, reads are answered from the cache, a scalar
// write equal to the cached value sends nothing, and a write carries only the changed members
// (SystemInventory is always written whole). Also keeps the Settings namespace and the
// appliance's server settings in step.
//
// Copies share the cache of the interface they were copied from, so a write through any of
// them is seen by all and no copy skips a write on a stale value. The interface, its copies
// and the adapter are used by one thread only (the one that created them); the adapter is not
// owned and must outlive every copy.
class CRISInterface
{
public:
    explicit CRISInterface(CRISAdapter& adapter);
    // Shares the cache and the adapter of other.
    CRISInterface(const CRISInterface& other);
    CRISInterface& operator=(const CRISInterface&) = delete;
    ~CRISInterface();
    // The adapter the requests go through (what it learnt of the stop's cut, say).
    const CRISAdapter& adapter() const { return m_risAdapter; }

    // ---- loading ----
    // Reads the named document unless it is loaded already. 0 when loaded (now or before) and
    // for a name that is none of the four; else the read's code. A tool or Settings page that
    // answers "no content" is created from its template.
    int initialize(const QString& ns);
    // The next access reads the document again; the cached content stays until then.
    int unInitialize(const QString& ns);
    bool isLoaded(const QString& ns) const;

    // ---- readers ----
    // Each loads the document first. A member of another stored type is logged and converted
    // where possible; a missing or unconvertible member is logged and gives the empty value
    // (getInteger: CHIntent's failure value). A load failure gives the empty value (0 for
    // numbers). A name that is none of the four reads the cached server settings unloaded.
    QString getString(const QString& ns, const QString& member);
    bool getBool(const QString& ns, const QString& member);
    int getInteger(const QString& ns, const QString& member);
    double getNumber(const QString& ns, const QString& member);
    // The cached child itself: a change through it changes the cache but sends nothing.
    HSharedPtr getHIntent(const QString& ns, const QString& member);
    HIntentList getHIntentList(const QString& ns, const QString& member);
    bool hasMember(const QString& ns, const QString& member);

    // ---- writers ----
    // Each loads the document first and returns the load's code when that fails; a name that
    // is none of the four returns 0 and does nothing. A cached member of another kind refuses
    // the write (1, nothing sent, cache unchanged); members that JSON left without a kind (null,
    // an empty array) may take any. Scalars equal to the cached value (a missing member reads
    // as "", false or 0) send nothing. Otherwise the cache takes the value and the processor
    // gets a PATCH of the member (a PUT of the whole document for SystemInventory).
    int setString(const QString& ns, const QString& member, const QString& value);
    int setBool(const QString& ns, const QString& member, bool value);
    int setInteger(const QString& ns, const QString& member, int value);
    int setNumber(const QString& ns, const QString& member, double value);
    // Always written, equal or not. A null object is refused.
    int setHIntent(const QString& ns, const QString& member, QSharedPointer<CHIntent> value);
    int setHIntentList(const QString& ns, const QString& member, QList<QSharedPointer<CHIntent> > value);
    // Server settings only (0 and nothing done for another name, or for lists of different
    // lengths): one PATCH with every listed member. Empty lists send nothing and give 1.
    int setHIntentMultipleField(const QString& ns, const QStringList& members,
                                QList<QSharedPointer<CHIntent> > values);

    // ---- whole documents ----
    // 1 when SystemInventory cannot be loaded (out untouched), else 0 with a copy in out.
    int getDYVToolsSystemInventoryNS(CDYVToolsSystemInventoryNS& out);
    // Replace the cached document and PUT it; the loaded flag is not changed.
    int setDYVToolsSystemInventoryNS(const CDYVToolsSystemInventoryNS& document);
    int clearDYVToolsSystemInventoryNS();
    // Copies of the cached documents, loaded first when they are not yet.
    CDYVToolsNS getDYVToolsNS();
    CDYVToolsSettingsNS getDYVToolsSettingsNS();
    COperatingSystemSettingsNS getOperatingSystemSettingsNS();
    // A fresh read of the server settings into page, checked first against the state-write record
    // of the node of the order, as every read of that page is (see checkStateWrite); the read's
    // code.
    int readOSSettingsNS(COperatingSystemSettingsNS& page);
    int setDYVToolsNS(const CDYVToolsNS& document);
    int setDYVToolsSettingsNS(const CDYVToolsSettingsNS& document);

    // ---- server reset and the appliance's document ----
    // Resets the server behind the processor with the given reset type (the adapter's
    // postRebootSettingNS); the adapter's code.
    int setRebootOption(const QString& option);
    // Checks the cached server settings as they stand, without loading them: only the members
    // the appliance may write, ForceInstall a bool, InstallType and InstallState's State one of
    // their words, InstallState holding only State, MessageID and InstalledStateTimestamp (names
    // and words in any letter case). Members are taken in name order; the first that breaks a
    // rule is logged at ERROR and gives 1. 0 when every rule holds.
    int validateTSNameSpace();

    // ---- settings synchronisation ----
    // The node whose order this operation publishes (not owned beyond the shared pointer; the
    // step may change its state as it goes): the take-over and the write-back ask the order
    // verdict about a "Pending" in the server settings against it. Without one, every Pending
    // the step read before is the node's own, as it was.
    void setNodeOfOrder(const QSharedPointer<const CNodeData>& node);
    // Stores the node's state-write record with the node (the node table), before what it records
    // goes out; false where it could not be stored, and then nothing goes out. Unset, the record
    // lives with this operation only.
    using StateWriteStore = std::function<bool(const CStateWriteRecord& record)>;
    void setStateWriteStore(StateWriteStore store);
    // The node's state-write record as this operation knows it: the one the node of the order
    // carries, until this operation stored another.
    CStateWriteRecord stateWriteRecord() const;
    // What the service learnt beyond this operation of the processors' answers to writes
    // conditional on a read (see patchServerSettings); shared with the publisher that keeps it.
    // Unset, this operation learns on its own, and forgets it with its last copy.
    void setConditionalWrites(const QSharedPointer<CConditionalWrites>& learnt);
    // Conditional tries of one write into the server settings (the first on the read it was
    // judged on, each later one on a read that showed nothing changed) before it goes without the
    // condition.
    static constexpr int kConditionalWriteTries = 2;
    // Whether the service asks for the hosts' reboots after their deployments: a node waiting
    // for that reboot is still in its run to the order verdict. False unless set.
    void setServiceReboots(bool serviceReboots);
    // Told the State text a write of this interface put into the server settings, at that write's
    // own answer and before anything else of the step (the read after the write included): from
    // that answer the page holds the state, whatever becomes of the rest of the step. Unset,
    // nothing is told.
    using StateTakenHook = std::function<void(const QString& state)>;
    void setStateTakenHook(StateTakenHook hook);
    // Takes a pending order of the server settings over into Settings. 1 when the server
    // settings cannot be loaded or hold no pending InstallState, or where that Pending is the
    // node's own order whose outcome it holds and has not yet seen taken there (the outcome
    // stays in Settings and is written there next), or another order than the node's (the
    // intake takes no order from the page; COrderVerdict::takesOverPending); else the code of
    // the InstallationOptions write.
    int syncOStoDYVTools();
    // The order a server-settings page names, as the order verdict compares it: the baseline as
    // the last piece of its URI, the install type, the force flag where the page holds one, the
    // schedule's time; the page names no profile or host.
    static COrderVerdict::Order orderOfServerSettings(const COperatingSystemSettingsNS& os);
    // Installation options from install type and force flag; always 0. A null options pointer
    // gets a new object.
    static int setInstallForceType(const COperatingSystemSettingsNS& os, QSharedPointer<CHIntent>& options);
    // Records who ordered the operation in the tool namespace.
    int setOperationRequestor();
    // Optional re-reads, then setOperationRequestor(); the server-settings re-read's code or 0.
    int syncFromRIS(bool readTools, bool readServerSettings);
    // Non-zero when both the state and the baseline URI of the order differ.
    static int compareOSSettingsNSState(const COperatingSystemSettingsNS& fresh,
                                        const COperatingSystemSettingsNS& cached);
    // True when the delayed schedule time of Settings must be written into the server settings as
    // `fresh` (the read the write follows) shows them; out then holds the object to write: that
    // read's InstallSchedule with the delayed time, so that a schedule the appliance moved since
    // the step's first read is not put back.
    bool isScheduleFieldSyncRequired(const COperatingSystemSettingsNS& fresh, QSharedPointer<CHIntent>& out);
    // Whether the service's state may go over `fresh` (the read the write follows), where `cached`
    // is the page as the step's first read showed it: true exactly where the order verdict's one
    // question (COrderVerdict::stateWriteOf) answers WRITE_STATE for the node of the order and its
    // state-write record. freshReadMs: when that read was begun (negative: now); kind, when given,
    // receives the verdict's answer, which the writer acts on.
    bool isOverWriteOSSettingsNSState(const COperatingSystemSettingsNS& fresh, const COperatingSystemSettingsNS& cached,
                                      qint64 freshReadMs = -1, COrderVerdict::StateWrite* kind = nullptr);
    // What a copy of the service's state into the server settings (setTSState, syncDYVToolstoOS)
    // came to: each way it can end is an answer of its own. `code` is the copy's return code as
    // callers that pass a code on have it: 0 for TAKEN and NOTHING_TO_SHOW, 15 for the answers
    // between them and NOT_TAKEN, and 1 or the failed request's code for NOT_TAKEN (15 there too
    // where the processor refused a write with 412: the page changed since the read it followed).
    struct StateCopy {
        enum Outcome {
            // The state went there; with a node of the order, a read after the write showed it
            // taken.
            TAKEN,
            // The page holds no order to show it to ("Uninitialized", no install state) or there
            // was nothing to write: nothing is written, nothing is owed there.
            NOTHING_TO_SHOW,
            // The page names another order than the node's (COrderVerdict::ANOTHER_ORDERS_PAGE):
            // nothing is written, the record keeps the page's order (stored), one WARN says so.
            // What the node owed that page ends here.
            LEFT_OFF,
            // The same page still names the order it was left off for before: nothing is written,
            // logged at DEBUG only. Nothing is owed there either.
            STILL_LEFT_OFF,
            // The page names another order than the node's, and that could not be recorded:
            // nothing is written, and the next publication reads the page again.
            LEFT_OFF_UNRECORDED,
            // A Pending owed back to an order placed under the service's state is not yet written:
            // nothing of the run goes there, and the Pending stays owed.
            PENDING_OWED_BACK,
            // A Pending there is left alone: another order's, the operator's retry of an outcome
            // already taken, or one that appeared since the step's first read.
            PENDING_LEFT,
            // An order placed under the service's state got its Pending back there (at the read
            // before the write, or at the read after it): nothing more of the run goes there.
            PENDING_GIVEN_BACK,
            // The page took another order while the state was written there, and the appliance
            // has written its state since: the page is left as it is.
            ORDER_TAKEN_DURING_WRITE,
            // The appliance changed the order (its state and its baseline) since the step's first
            // read: without a node of the order, a running request is marked failed in Settings.
            ORDER_CHANGED,
            // Not published: a page could not be read, a record not stored, the write was refused
            // or unanswered (it stays open for the next read to check), or a Pending owed back
            // could not be written (it stays owed).
            NOT_TAKEN,
        };
        Outcome outcome = NOT_TAKEN;
        int code = RC_FAILURE;
        // The page names another order and took none of the node's: nothing is owed there, and
        // no retry counts from it.
        bool leftOff() const { return outcome == LEFT_OFF || outcome == STILL_LEFT_OFF; }
    };
    // Copies the service's state back into the server settings as `fresh` (the read the write
    // follows) shows them, asking the order verdict (COrderVerdict::stateWriteOf) for the node of
    // the order first. Written, the state carries that read's strong entity tag (If-Match; see
    // patchServerSettings), so it lands only on the page as that read showed it; the processor's
    // 412 is a refused write, NOT_TAKEN, open for the next read to check. Only TAKEN counts the
    // state as published there.
    StateCopy setTSState(const COperatingSystemSettingsNS& fresh);
    // The fresh read of the server settings first checks what the service last wrote there
    // (checkStateWrite: PENDING_GIVEN_BACK, or NOT_TAKEN where a Pending owed back stays owed),
    // then writes the state as setTSState does, or, where the appliance changed the order since
    // the step's first read, ORDER_CHANGED (a running request is marked failed) unless the page
    // names another order and is left off. NOT_TAKEN (1) also where Settings or the server
    // settings cannot be read.
    StateCopy syncDYVToolstoOS();
    // Where the node's state was left off the server settings for another order (its record):
    // whether the cached page, as loaded by this operation, names the node's own order again
    // while the node holds an outcome of it. Then the record no longer says so (stored), and the
    // outcome is owed to the page once more: true. False where nothing changed or the page is
    // not loaded.
    bool pageNamesNodeOrderAgain();
    // Rebuilds the three tool namespaces from a node after the provider was removed and the
    // loaded flags cleared. 0, or the code of the first step that failed.
    int initializeWithNodeData(CNodeData* node, bool autoReboot);

    // The cached document of a namespace name; any other name gives the server settings.
    CHIntent& selectNSObject(const QString& ns);

private:
    struct Cache;
    enum Namespace { NS_TOOLS, NS_SETTINGS, NS_INVENTORY, NS_OS_SETTINGS, NS_UNKNOWN };

    static Namespace namespaceOf(const QString& ns);
    bool& loadedFlag(Namespace which);
    CDYVToolsNS& toolsDocument();
    CDYVToolsSettingsNS& settingsDocument();
    CDYVToolsSystemInventoryNS& inventoryDocument();
    COperatingSystemSettingsNS& osSettingsDocument();
    // Scalar writes: value holds a QString, bool, qlonglong or double.
    int setScalar(const QString& ns, const QString& member, const QVariant& value, MemberType kind);
    // Object writes of one or more members of the same kind.
    int setObjects(const QString& ns, const QStringList& members, const QList<QVariant>& values, MemberType kind,
                   const COperatingSystemSettingsNS* asRead = nullptr);
    // Sends the cached members of a document that was just changed; a write into the server
    // settings goes through patchServerSettings over `asRead`.
    int writeMembers(Namespace which, const QStringList& members, MemberType kind,
                     const COperatingSystemSettingsNS* asRead = nullptr);
    // Whether a cached member may take a value of typeId; false (logged) on a kind mismatch.
    static bool acceptsKind(const CHIntent& document, const QString& member, int typeId);
    static bool storeValue(CHIntent& document, const QString& member, const QVariant& value, MemberType kind);
    static bool replaceMember(CHIntent& document, const QString& member, const QVariant& value, MemberType kind);
    void logReadFailure(const QString& ns, const QString& member) const;
    // The node set with setNodeOfOrder (null when none), and when the cached server settings
    // were asked for.
    QSharedPointer<const CNodeData> nodeOfOrder() const;
    bool serviceReboots() const;
    qint64 osSettingsReadMs() const;
    // Tells the hook set with setStateTakenHook (if any) that the server settings took `state`.
    void tellStateTaken(const QString& state) const;
    // setTSState with the server settings as the service read them before (for the overwrite
    // rule) given apart from the cached copy.
    StateCopy writeStateBack(const COperatingSystemSettingsNS& fresh, const COperatingSystemSettingsNS& previous,
                             qint64 freshReadMs);
    // The one write into the server settings, for the state and for a Pending owed back alike: a
    // PATCH of `members` of `document` (of `kind`). Where `asRead` is the read the write follows
    // and that read gave a strong entity tag, the write carries it (If-Match) and lands only on
    // the page as that read showed it; otherwise (no read, no tag, a weak one) it goes
    // unconditional. A refusal of the condition (412, or 400, 428 or 501) counts as the
    // appliance's change only where a read shows one (pageChangeOf against `asRead`): then 15,
    // and the adapter's lastWriteFoundPageChanged() says so. Where the read shows nothing changed,
    // the write goes again on that read's tag (up to kConditionalWriteTries in all), and then
    // without the condition; a processor that refused the condition itself takes its writes
    // without it from then on (setConditionalWrites). Each such fall-back is told once per
    // processor. Otherwise the adapter's code of the last write.
    int patchServerSettings(COperatingSystemSettingsNS& document, const QStringList& members, MemberType kind,
                            const COperatingSystemSettingsNS* asRead);
    // One PATCH of the server settings with the condition given (empty: none).
    int sendServerSettingsPatch(COperatingSystemSettingsNS& document, const QStringList& members, MemberType kind,
                                const QByteArray& condition);
    // What differs between two reads of the server settings that a write may be judged on: the
    // order the page names, its install state or that state's stamp; empty where nothing does.
    static QString pageChangeOf(const COperatingSystemSettingsNS& now, const COperatingSystemSettingsNS& judgedOn);
    // The node a log record about a write names, or "a write" where none is known.
    QString writerOf() const;
    // setHIntentMultipleField of the server settings, its PATCH made as patchServerSettings makes
    // it over `asRead`.
    int setServerSettingsFields(const QString& ns, const QStringList& members, QList<QSharedPointer<CHIntent> > values,
                                const COperatingSystemSettingsNS* asRead);
    // syncDYVToolstoOS's answer for a checkStateWrite that ended the step (non-zero).
    static StateCopy copyEndedByCheck(int checked);
    // Stores the record (see setStateWriteStore); false where the store refused it.
    bool storeStateWriteRecord(const CStateWriteRecord& record);
    // A read of the server settings (`page`) checked against the node's state-write record
    // (COrderVerdict::checkPage): the record is closed where the page shows the write taken or
    // has moved on since; where it shows the write over another order, State "Pending" goes back
    // there alone (stored as owed first). 0 where the step may go on to the verdict on its write;
    // 15 once the Pending went back; the store's or the write-back's failure (never 15) where it
    // stays owed. afterWrite: the read right after the write, for the log.
    int checkStateWrite(const COperatingSystemSettingsNS& page, const CNodeData& node, bool afterWrite);
    // checkStateWrite of a read of the page that no write of the step follows at once, where a
    // node of the order is known; what it finds is stored with the node.
    void checkPageRead(const COperatingSystemSettingsNS& page);
    // Whether a Pending write-back of this operation was refused or left unanswered: it stays
    // owed for the next operation, and is not sent again by this one.
    bool pendingBackRefused() const;
    void notePendingBackRefused();
    // The read after the node's state went into the server settings, checked as checkStateWrite
    // does: TAKEN where the write was taken (or the page moved on under the node's order);
    // PENDING_GIVEN_BACK or ORDER_TAKEN_DURING_WRITE where the page names another order; NOT_TAKEN
    // where it could not be read (the write stays open) or a Pending owed back stays owed.
    StateCopy checkAfterStateWrite(const CNodeData& node);
    bool readTypeMatches(const QString& ns, const QString& member, int typeId);
    template <typename T>
    T readMember(const QString& ns, const QString& member, int typeId, T (CHIntent::*getter)(const QString&, bool&) const,
                 bool keepFailureValue);

    QSharedPointer<Cache> mp_cache; // owned jointly with every copy of this interface
    CRISAdapter& m_risAdapter;      // not owned
};

#endif
