#ifndef KYTESXI_MANAGERDATA_H
#define KYTESXI_MANAGERDATA_H

#include "hintentinheritor.h"

// The management appliance as the user configured it through the set command; the credential
// members hold cipher text. Used by whichever thread reads or writes the row; not locked.
class CManagerData : public CHIntentInheritor
{
public:
    // The only manager_type the service reads and writes.
    static constexpr char TYPE_TESSURA[] = "TESSURA";
    static constexpr char STATUS_NEEDS_UPDATE[] = "needs_update";
    static constexpr char STATUS_UPTODATE[] = "uptodate";

    CManagerData();
    CManagerData(const CManagerData& other);
    ~CManagerData() override;

    KYT_HINTENT_CLASS(CManagerData)
};

#endif
