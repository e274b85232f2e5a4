#ifndef KYTESXI_VCENTERSERVERDATA_H
#define KYTESXI_VCENTERSERVERDATA_H

#include <QString>

#include "hintentinheritor.h"
#include "retcode.h"

// The configured vCenter: address and credentials (cipher text in the members, deciphered only
// into the plain fields) and the result of the last host collection. Used by the vCenter
// interface's thread; not locked.
class CVcenterServerData : public CHIntentInheritor
{
public:
    // The key of the one vCenter row.
    static constexpr char DEFAULT_ID[] = "vcenter_id_dyvkyt";
    static constexpr char STATUS_NEEDS_UPDATE[] = "needs_update";
    static constexpr char STATUS_UPTODATE[] = "uptodate";

    CVcenterServerData();
    // Copies and assignments carry the members only; the working state below starts afresh.
    CVcenterServerData(const CVcenterServerData& other);
    CVcenterServerData& operator=(const CVcenterServerData& other);
    ~CVcenterServerData() override;

    KYT_HINTENT_CLASS(CVcenterServerData)

    // Sets the address and the deciphered credentials from the members. False (logged) when a
    // stored credential cannot be deciphered; both credential fields are then null.
    bool fillPlainFields();

    // The vCenter interface keys its table of vCenters by this address.
    QString m_vcenterIp;
    QString m_userName;
    QString m_password;
    // Result of the last host collection; the status report turns it into a connection text.
    RetCode m_connectionStatus = RC_OK;
};

#endif
