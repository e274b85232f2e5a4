/*
 * Readies the record classes and the database hooks for use, and turns stored credentials into
 * plain text. registerRecordTypes() may be called repeatedly: the meta types are registered once,
 * and hooks already in place stay. decipherCredentials() serves the records' fillPlainFields() and
 * gives both values or neither.
 */
#include "recordclasses.h"

#include <QMetaType>

#include "baselinedata.h"
#include "commanddata.h"
#include "dbconnection.h"
#include "global.h"
#include "hintent.h"
#include "jobentry.h"
#include "jobexecutorentry.h"
#include "log.h"
#include "managerdata.h"
#include "nodecommonsettings.h"
#include "nodedata.h"
#include "partnerdatatable.h"
#include "retcode.h"
#include "tessuraappliancedata.h"
#include "tessurarequest.h"
#include "vcenterserverdata.h"

void registerRecordTypes()
{
    (void)linkRecordClasses();
    static const bool registered = [] {
        qRegisterMetaType<RetCode>("RetCode");
        qRegisterMetaType<QList<RetCode>>("QList<RetCode>");
        qRegisterMetaType<HSharedPtr>("HSharedPtr");
        qRegisterMetaType<HIntentList>("HIntentList");
        qRegisterMetaType<IntList>("IntList");
        qRegisterMetaType<DoubleList>("DoubleList");
        qRegisterMetaType<BoolList>("BoolList");
        return true;
    }();
    (void)registered;
    // Only the set-up step is tested, and both are assigned together: a set-up step installed
    // earlier keeps its own check step too.
    if (!CGlobal::g_databaseSetUpStep) {
        CGlobal::g_databaseSetUpStep = &CHIntent::setUpDatabase;
        CGlobal::g_databaseCheckStep = &CDBConnection::checkFile;
    }
}

// Naming a class here makes the linker take in its object file, and with it the static
// registration there. A new record class needs an entry, or its registration may be dropped when
// it is linked from a static library.
QList<const std::type_info*> linkRecordClasses()
{
    // Each class's type information lives in the object file that registers it.
    return {
        &typeid(CCommandData),   &typeid(CManagerData),      &typeid(CTessuraApplianceData),
        &typeid(CVcenterServerData), &typeid(CNodeCommonSettings), &typeid(CPartnerDataTable),
        &typeid(CNodeData),      &typeid(CTessuraRequest),   &typeid(CJobEntry),
        &typeid(CJobExecutorEntry), &typeid(CBaseLineData),
    };
}

namespace {

bool decipherOne(const CHIntent& record, const QString& member, QString& plain)
{
    bool ok = false;
    const QString cipher = record.getStringMember(member, ok);
    if (!ok)
        return false;
    // Nothing stored counts as success with an empty value, so a record without credentials is no
    // error.
    if (cipher.isEmpty()) {
        plain = QStringLiteral("");
        return true;
    }
    // CGlobal's cipher operations answer false on success.
    return !CGlobal::decrypt(cipher, plain, QString());
}

} // namespace

bool decipherCredentials(const CHIntent& record, const QString& userMember, const QString& passwordMember,
                         const QString& what, QString& user, QString& password)
{
    QString plainUser;
    QString plainPassword;
    // Both go into locals first, so a failure on the password cannot leave the caller with a new
    // user name beside an old password.
    if (!decipherOne(record, userMember, plainUser) || !decipherOne(record, passwordMember, plainPassword)) {
        KYT_LOG_ERROR(QStringLiteral("Cannot decipher the stored credentials of %1").arg(what));
        user = QString();
        password = QString();
        return false;
    }
    user = plainUser;
    password = plainPassword;
    return true;
}
