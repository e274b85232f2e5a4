#ifndef KYTESXI_COMMANDDATA_H
#define KYTESXI_COMMANDDATA_H

#include <QString>

#include "hintentinheritor.h"

// One row of the command queue: the front end writes the request, the service answers it.
// Used by whichever thread handles the command; not locked.
class CCommandData : public CHIntentInheritor
{
public:
    // The row's states, shared with the front end.
    static constexpr char STATUS_PENDING[] = "command_status_pending";
    static constexpr char STATUS_INPROGRESS[] = "command_status_inprogress";
    static constexpr char STATUS_COMPLETED[] = "command_status_completed";
    // The answer of a row that a start found left in progress by an earlier run: it is never run
    // again. The front end tells it from every other answer.
    static constexpr char INTERRUPTED_TEXT[] = "Command interrupted by service restart";

    CCommandData();
    CCommandData(const CCommandData& other);
    ~CCommandData() override;

    // Moves the row from STATUS_PENDING to `status` (with `responseText` as its answer when given)
    // in one statement that changes it only while it is still pending: the status is compared and
    // changed under the same write lock, so a row that another writer took or withdrew in the
    // meantime keeps what that writer stored. changed tells whether the row was moved. False, with
    // the cause in failure, when the statement failed (a database held by another writer beyond
    // the store's busy bound included).
    [[nodiscard]] static bool moveIfPending(qlonglong rowId, const char* status, const QString* responseText,
                                            bool& changed, QString& failure);

    KYT_HINTENT_CLASS(CCommandData)
};

#endif
