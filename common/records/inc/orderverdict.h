#ifndef KYTESXI_ORDERVERDICT_H
#define KYTESXI_ORDERVERDICT_H

#include <QString>

class CNodeData;
class CStateWriteRecord;
class CTessuraRequest;

// What an order the appliance shows is to its host's node: the one judge the appliance interface,
// the node manager, the job manager and the state publisher ask before they take an order up,
// keep it, run it or write over it. Pure functions without state; any thread may call them.
class COrderVerdict
{
public:
    enum Kind {
        // The host's node holds no order of this profile, or nothing of an order it could keep.
        NEW_ORDER,
        // The node waits for this order (accepted, scheduled, delayed) and it asks for the same.
        WAITING_UNCHANGED,
        // The node waits for this order, which now asks for something else.
        WAITING_CHANGED,
        // A run of the node's order is working on the host (staging to the reboot the service
        // asked for): nothing starts until it has ended, the same order or a changed one.
        RUN_GOES_ON,
        // The node holds the outcome of this very order, not retried, or its outcome still owed.
        OUTCOME_STANDS,
        // The node holds the outcome of this order and the operator set it pending again after
        // that outcome reached the server settings: it runs once more.
        RETRIED,
        // The node holds an outcome, or was taken back from its run over a changed request (3),
        // and the order now asks for something else: a new order.
        CHANGED_AFTER_OUTCOME,
    };

    // What an order asks for: the profile, the host, the baseline, the install type, the force
    // flag (where known) and the schedule. The order a request or a node holds (orderOf) carries
    // the force flag the profile names ("forceInstallFirmware"); what the server settings name
    // (CRISInterface::orderOfServerSettings, pageOrderOf) carries the page's ("ForceInstall"),
    // the one a run takes. A flag the page alone names changes no order.
    struct Order {
        QString profile;
        QString host;
        QString baseline;
        QString installType;
        bool force = false;
        // False where the flag is not known (a page without it read, a node of an earlier
        // release that kept no profile's flag): then it is no part of the comparison.
        bool forceKnown = true;
        QString schedule;
    };

    struct Verdict {
        Kind kind = NEW_ORDER;
        // What the order now asks for that the node was not accepted under; empty where nothing.
        QString change;
        bool changed() const { return !change.isEmpty(); }
    };

    // The order as this poll's request shows it: what the profile names, its force flag
    // included (read at every poll, as the baseline and install type are). The flag the page
    // holds (CTessuraRequest::m_forceInstall) is what a run that starts takes, never a change.
    static Order orderOf(const CTessuraRequest& request);
    // The order as the node was accepted under it, in the profile's terms: its force flag is the
    // one the profile named then, not known on a node of an earlier release.
    static Order orderOf(const CNodeData& node);
    // The order the server settings named when the node took it, which the node's run carries
    // out: orderOf(node) with the page's force flag, the one the run took (node_force_flag).
    // What a read of the page is compared with (isOwnOrder) and a run's copy too (changeOfRun).
    static Order pageOrderOf(const CNodeData& node);

    // The verdict on a request for the host of this node. serviceReboots: the mode with reboots,
    // in which the service asks for a deployed host's reboot itself.
    static Verdict judge(const CTessuraRequest& request, const CNodeData& node, bool serviceReboots = false);
    static const char* nameOf(Kind kind);

    // What `now` asks for that `accepted` did not (the baseline, the install type, the force flag
    // where both know it, the schedule as an instant, the profile); empty for the same order. Both
    // in the same terms: two profile orders (orderOf) or two page orders (pageOrderOf). The
    // processor and vCenter addresses are where an order is carried out, not what it asks for.
    static QString changeOf(const Order& now, const Order& accepted);

    // What a run's copy of a node (an execution entry's, or one given back with the run's
    // results) ran that the stored node no longer asks for: its baseline, install type and force
    // flag, and the schedule it was dispatched under (as an instant, where the copy has one);
    // empty for the same order.
    static QString changeOfRun(const CNodeData& stored, const CNodeData& ran);

    // Two schedule texts name the same instant: read as instants (a time without a zone as UTC),
    // otherwise the same text in any letter case; both empty is no schedule, one empty differs.
    static bool isSameSchedule(const QString& a, const QString& b);

    // The states of a run going on: Staging, Staged, Deploying, Activating (the reboot the
    // service asked for) and the old installing state; in the mode with reboots also the wait
    // for the reboot the service is about to ask for (10, 17).
    static bool isRunState(int state, bool serviceReboots = false);
    // The states of a host deployed and waiting for a reboot: 10 and 17. Only in the mode with
    // reboots does the service ask for it; otherwise it merely watches for it.
    static bool isRebootWaitState(int state);
    // The states of a node waiting for its order to start.
    static bool isWaitingState(int state);
    // The node states a run reaches once its host has been deployed.
    static bool hasReachedDeployment(int state);
    // Whether the state publisher's check before a publication, finding the server settings name
    // another install type than the node's, takes the node back to "request changed" (3): only a
    // node still waiting for its order to start. A run going on and an outcome stand: the page
    // alone is not the order (the appliance names it in the profile too), and what the profile
    // names is the intake's to judge at the next poll, by judge().
    static bool isTakenBackByChangedPage(int state);
    // The states that are an outcome of the node's order: a failure of any step, a deployment's
    // end (also one waiting for a reboot the service does not ask for), Activated, ScheduleFailed.
    static bool isOutcomeState(int state, bool serviceReboots = false);

    // What the next start makes of a run that a stop or a kill cut short. A staging cut short
    // (Staging or Staged, or "Installing" stored while no deployment of the engine was begun for
    // the node: none is on record for it) fails StageFailed; a deployment that may have begun
    // fails InstallFailed unless its run's reports say otherwise. Either is an outcome like any
    // other: never run again on its own, run once more on a retry.
    enum CutShort { NOT_CUT_SHORT, STAGING_CUT_SHORT, DEPLOYMENT_CUT_SHORT };
    // deploymentMayHaveRun: the engine's record names the node, or what it named is unknown.
    static CutShort cutShortAtStart(int state, bool deploymentMayHaveRun);

    // The one sign of an operator's retry, which the intake (judge), the take-over
    // (isUnansweredPending, takesOverPending) and the write-back (mayWriteOverPending,
    // stateWriteOf) all ask: whether a "Pending" that a read of the server settings begun at
    // readStartedMs found there, naming pageOrder, is the operator's retry of the outcome the node
    // holds. Only the node's own order pending again counts (isOwnOrder; a page that names
    // another install type, baseline, force flag or schedule retries nothing, whatever the
    // profile names), and only after that outcome reached its peers: its write was answered as
    // taken there before the read began, or the appliance showed that very outcome finished
    // (m_orderShownFinished). Where the page was not read (readStartedMs 0), nothing is a retry.
    // A host waiting for its reboot holds no outcome to retry.
    static bool isRetryPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs);
    // The same rule on this poll's read of the server settings as the request carries it (its
    // state, the order the page named and when the read began).
    static bool showsRetry(const CTessuraRequest& request, const CNodeData& node);
    // Whether the install state the appliance shows for the node's order (`shownState`) is the
    // outcome the node holds, in that outcome's own word (CNodeData::convertNodeStateToString:
    // "Activated", a failure's, "InstalledPendingReboot" for a host waiting for a reboot the
    // service does not ask for): only then may the appliance's showing be noted as the order
    // shown finished. A state of the run ("Staging", "Activating", ...) never is, nor a node
    // whose run goes on.
    static bool showsOwnOutcome(const CNodeData& node, const QString& shownState, bool serviceReboots);

    // Whether a copy of a node holds the very outcome whose write into the server settings was
    // answered as taken at takenMs (the node then in state takenState): the same outcome state,
    // entered no later than that answer. A copy made before the answer reached the node table
    // holds it without its taken time; the same state entered anew since (a retry taken and
    // failed again) is another outcome, still owed.
    static bool holdsOutcomeTakenAt(const CNodeData& node, int takenState, qint64 takenMs);

    // Whether a node read from a row of an earlier release owes its outcome to its server
    // settings: an outcome a retry could follow, with no time the page was answered to take it,
    // which the appliance was not noted to show finished. Neither earlier release shows otherwise
    // whether the page took the run's states: one kept no such time, the other noted it only once
    // nothing else of the publication was owed, and both answered "in sync" or left the row
    // owed whatever the page did. Such an outcome is written there again by the first recovery,
    // over the order's own Pending too: a Pending read before that write's answer may be the
    // order's own never answered, and is never taken as a retry (a retry set while the service was
    // down is written over once; one set after the outcome shows runs). No earlier release ended
    // the mark at a change of state: the load drops such a row's mark where it holds no taken time
    // before this is asked, so the mark spares no outcome a row of an earlier release holds.
    static bool owesOutcomeWithoutTakenTime(const CNodeData& node);

    // The server settings' order, as the page names it: the baseline is the last piece of its
    // baseline URI; a field the page leaves empty is no part of a comparison. The node's own is
    // the page's order its run carries out (pageOrderOf), the page's force flag included.
    static bool isOwnOrder(const CNodeData& node, const Order& pageOrder);
    static bool isOwnOrder(const Order& accepted, const Order& pageOrder);
    // What a read of the server settings makes of the service's last state write there (`record`),
    // where the page names pageOrder and shows pageState with pageStamp as its install state.
    enum PageCheck {
        // No write of the service's is known there.
        NO_WRITE_KNOWN,
        // The page shows exactly that write (its state and time stamp) under the order it named
        // when the service wrote, or under the node's own: taken.
        WRITE_TAKEN,
        // The page shows another state than the write (a cancel, another state, a Pending, the
        // Pending the service gave back): the page is the appliance's since.
        PAGE_MOVED_ON,
        // The page shows exactly that write under an order that is neither the one it named when
        // the service wrote nor the node's: the appliance placed it meanwhile (its fields and its
        // Pending in one request or two), and the write stands over its Pending. State "Pending"
        // is owed back to it. Only a state the service itself wrote makes this so: a field that
        // only the service's own write changed names no order.
        ORDER_UNDER_WRITE,
    };
    static PageCheck checkPage(const CNodeData& node, const CStateWriteRecord& record, const Order& pageOrder,
                               const QString& pageState, const QString& pageStamp);
    // Whether the page names the order a write was for: the node's own, or exactly the one the
    // page named at the write (a field it left empty then and names now is another order).
    static bool namesOrderOfWrite(const CNodeData& node, const CStateWriteRecord& record, const Order& pageOrder);

    // What the service does with the node's state at a state write into the server settings. The
    // one question every state write asks; checkPage has been asked of the same read first.
    enum StateWrite {
        // The state goes there.
        WRITE_STATE,
        // The page holds no order to show it to (no install state, or "Uninitialized"): nothing
        // is written, and nothing is owed there.
        NOTHING_TO_SHOW,
        // The page names another order than the node's, pending or placed since the service last
        // wrote there (or, where it never did, since the step's first read), whatever state it
        // shows: it can take nothing of this run. What the node owed that page ends here, and
        // nothing goes there again while the page names that order (leftOffBefore).
        ANOTHER_ORDERS_PAGE,
        // A Pending the service has not answered: another order's, the operator's retry of an
        // outcome already taken, or one that appeared since the step's first read.
        PENDING_LEFT,
        // The Pending the service owes back to an order placed under its state is not yet
        // answered: nothing of this run goes there, and the Pending stays owed.
        PENDING_OWED_BACK,
    };
    // node: the node whose order is published (null: every Pending the step read before is the
    // node's own, as it was). stepOrder and stepState: the step's first read of the page; pageOrder
    // and pageState: the fresh read the write follows, begun at readStartedMs.
    static StateWrite stateWriteOf(const CNodeData* node, const CStateWriteRecord& record, const Order& stepOrder,
                                   const QString& stepState, const Order& pageOrder, const QString& pageState,
                                   qint64 readStartedMs);
    // Whether a "Pending" the publisher's walk read in the server settings (a read begun at
    // readStartedMs) is a request the service has not answered, as the intake takes it: the
    // node's own order set pending again after its outcome was answered as taken there, or the
    // node's order while the node holds no outcome of it. Another order than the node's is none:
    // the intake takes an order from the profile alone, and once it has, the node holds it. The
    // same question as the state write's (stateWriteOf: a page naming another order can take
    // nothing of the node's), so that the service's Settings never show a Pending the page was
    // left for while the node's outcome stands. Only such a Pending is taken over.
    static bool isUnansweredPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs);
    // Whether what the node holds may be written over that Pending: only over the node's own
    // order, and never over a retry of an outcome that was answered as taken.
    static bool mayWriteOverPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs);
    // Whether the publisher's take-over copies that Pending onto the service's own Settings: a
    // request not answered, and no run of the node's going on, whose states Settings hold until
    // its end (another order's Pending stays in the server settings, where the appliance wrote
    // it, and waits there for the run's end).
    static bool takesOverPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs,
                                 bool serviceReboots);
    // Whether the node's state was already left off this page for the order it names now: the
    // record's left-off order is that very order (every field as it was). Then nothing is logged
    // or owed again.
    static bool leftOffBefore(const CStateWriteRecord& record, const Order& pageOrder);
    // Whether a read of the page shows it naming the node's own order again after the node's
    // state was left off it, while the node holds an outcome of that order: the outcome is owed
    // to the page once more. (A node still waiting or running writes its next state anyway.)
    static bool owedAgainAfterLeftOff(const CNodeData& node, const CStateWriteRecord& record, const Order& pageOrder,
                                      bool serviceReboots);
};

#endif
