/*
 * Defines the database record of a job, keyed by job_id, with its bundle, addresses and status
 * held as text.
 */
#include "jobentry.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CJobEntry);

CJobEntry::CJobEntry()
{
    setName(QStringLiteral("CJobEntry"));
    addModifyMember(QStringLiteral("job_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("bundle_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("host_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vyk_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("job_status"), QStringLiteral(""));
    addPrimaryKey(QStringLiteral("job_id"));
    enableActiveRecord();
}

// The base must be named here: a hand-written copy constructor that omits it default-constructs
// the base instead of copying it.
CJobEntry::CJobEntry(const CJobEntry& other)
    : CHIntentInheritor(other)
{
}

CJobEntry& CJobEntry::operator=(const CJobEntry& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CJobEntry::~CJobEntry() = default;
