#ifndef KYTESXI_STATEWRITERECORD_H
#define KYTESXI_STATEWRITERECORD_H

#include <QString>

#include "orderverdict.h"

// What the service last wrote into a processor's server settings for a node, and what of it is
// still owed: stored with the node (node_state_write) before the write goes out, so that a kill or
// a restart keeps it. A plain value; any thread may use a copy.
//
// The page is the appliance's as much as the service's: an order the appliance places there while
// the service writes its state may end up under that state. Only a read of the page can show it,
// so the write stays open until one does: the same order under the write (taken), a state the
// appliance wrote since, or the Pending the service gave back. Where a read finds the service's
// own state and time stamp under another order, the appliance's Pending is owed back to it, and
// stays owed until a write of it is answered.
class CStateWriteRecord
{
public:
    // The order the page named when the service last wrote its state there: an order the page
    // names other than this one and the node's is one the appliance placed.
    COrderVerdict::Order pageOrder;
    // What the write carried: the state, its time stamp and the delayed schedule time (empty where
    // the write carried no schedule).
    QString state;
    QString stamp;
    QString delayedSchedule;
    // No read has yet shown what became of the write (it went out, or may have).
    bool open = false;
    // A read found the write over the appliance's order `placed`, and State "Pending" is owed
    // back to it.
    bool pendingOwed = false;
    COrderVerdict::Order placed;
    // A state write the order verdict kept off the page because it named another order than the
    // node's (leftOffOrder): what the node owed that page ended there. Nothing goes there again
    // while the page names that order; a read that shows it naming the node's order again makes
    // the node's outcome owed once more. Kept beside the last write, which it does not replace.
    bool leftOff = false;
    COrderVerdict::Order leftOffOrder;

    // No write known: nothing to check.
    bool isEmpty() const { return state.isEmpty() && stamp.isEmpty(); }
    // Something is still owed: a check, or the Pending.
    bool isOwed() const { return open || pendingOwed; }
    // Whether the page's install state is exactly this write's: the same state word and the same
    // instant in its time stamp (a processor may give the stamp back in another form).
    bool isShownBy(const QString& pageState, const QString& pageStamp) const;

    // The record as the node table keeps it (compact JSON); empty for an empty record that left
    // nothing off a page.
    QString toText() const;
    // An empty text is an empty record; a text that is no record is one too (ok false).
    static CStateWriteRecord fromText(const QString& text, bool* ok = nullptr);
};

#endif
