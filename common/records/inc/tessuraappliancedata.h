#ifndef KYTESXI_TESSURAAPPLIANCEDATA_H
#define KYTESXI_TESSURAAPPLIANCEDATA_H

#include <QString>

#include "hintentinheritor.h"
#include "retcode.h"

class Napi;

// The service's connection record for a management appliance: the configured address and
// credentials (cipher text in the members, deciphered only into the plain fields) and the
// session state. Not locked: the appliance interface guards the plain fields of the records it
// lists.
class CTessuraApplianceData : public CHIntentInheritor
{
public:
    // What every row's id member holds; the rows are keyed by the appliance's address.
    static constexpr char DEFAULT_ID[] = "tessura_id_dyvkyt";

    CTessuraApplianceData();
    // Copies and assignments carry the members only; the working state below starts afresh.
    CTessuraApplianceData(const CTessuraApplianceData& other);
    CTessuraApplianceData& operator=(const CTessuraApplianceData& other);
    ~CTessuraApplianceData() override;

    KYT_HINTENT_CLASS(CTessuraApplianceData)

    // Sets the address, directory domain, API version and the deciphered credentials from the
    // members. False (logged) when a stored credential cannot be deciphered; both credential
    // fields are then null.
    bool fillPlainFields();

    // The login session lives in m_sessionId only and never reaches the database: a restart
    // costs one login, and no session lies in the database file in any form. Clears the
    // session column too, should an older row still hold one.
    void setSessionId(const QString& sessionId);

    QString m_applianceIp;
    QString m_userName;
    QString m_password;
    // Empty for a local account.
    QString m_ldapDomainName;
    // Validated before reuse.
    QString m_sessionId;
    // Result of the last login or date-time exchange with the appliance.
    RetCode m_connectionStatus = RC_OK;
    // The appliance's UTC date-time as last read.
    QString m_dateTime;
    QString m_xApiVersion;
    // The appliance's REST client during one poll; null outside a poll.
    Napi* mp_napi = nullptr; // not owned
};

#endif
