/*
 * Defines the database record of a job execution, one row per bundle_id, and releases the
 * separately allocated targets object an entry may hold besides its columns.
 */
#include "jobexecutorentry.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CJobExecutorEntry);

CJobExecutorEntry::CJobExecutorEntry()
{
    setName(QStringLiteral("jobexecution_entry_table"));
    addModifyMember(QStringLiteral("bundle_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("qom_id"), QStringLiteral(""));
    addModifyMember(QStringLiteral("baseline_savelocation"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vcentre_ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vcentre_username"), QStringLiteral(""));
    addModifyMember(QStringLiteral("vcentre_password"), QStringLiteral(""));
    addModifyMember(QStringLiteral("forceinstall_flag"), QStringLiteral(""));
    addModifyMember(QStringLiteral("node_list"), QStringLiteral(""));
    addModifyMember(QStringLiteral("jobexecution_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("staging_directory"), QStringLiteral(""));
    addPrimaryKey(QStringLiteral("bundle_id"));
    enableActiveRecord();
}

CJobExecutorEntry::CJobExecutorEntry(const CJobExecutorEntry& other)
    : CHIntentInheritor(other)
{
}

// Only the base part is assigned; this entry keeps its own mp_vcenterTargets.
CJobExecutorEntry& CJobExecutorEntry::operator=(const CJobExecutorEntry& other)
{
    CHIntentInheritor::operator=(other);
    return *this;
}

CJobExecutorEntry::~CJobExecutorEntry()
{
    // The entry owns this object, so two entries must not hold the same pointer, or it would be
    // deleted twice. Deleting a null pointer does nothing.
    delete mp_vcenterTargets;
    mp_vcenterTargets = nullptr;
}

