#ifndef KYTESXI_COMMANDDATA_H
#define KYTESXI_COMMANDDATA_H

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

    CCommandData();
    CCommandData(const CCommandData& other);
    ~CCommandData() override;

    KYT_HINTENT_CLASS(CCommandData)
};

#endif
