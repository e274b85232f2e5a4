// The check of the appliance's server-settings document against the members and words that
// this service understands.
#include "risinterface.h"

#include "constants.h"
#include "log.h"
#include "operatingsystemsettingsns.h"

namespace {

// These names appear both in the lists of known members and in the comparisons that pick a rule
// for a member, so one constant keeps the two in step. kState belongs inside InstallState and is
// not a top-level member.
const QString kForceInstall = QStringLiteral("ForceInstall");
const QString kInstallType = QStringLiteral("InstallType");
const QString kInstallState = QStringLiteral("InstallState");
const QString kState = QStringLiteral("State");

const QStringList& topLevelMembers()
{
    // A member listed here but given no branch in memberIsUnderstood, such as Name or
    // ApplianceUri, passes with a value of any kind. A name absent from the list fails the whole
    // document.
    static const QStringList names = {
        QStringLiteral("ApplianceUri"), QStringLiteral("BaselineUri"),     QStringLiteral("BaselineUriTimestamp"),
        kForceInstall,                  QStringLiteral("InstallSchedule"), kInstallState,
        kInstallType,                   QStringLiteral("Modified"),        QStringLiteral("Name"),
        QStringLiteral("Type")};
    return names;
}

const QStringList& installTypes()
{
    static const QStringList words = {QStringLiteral("FirmwareOnly"), QStringLiteral("FirmwareAndOSDrivers")};
    return words;
}

const QStringList& installStateMembers()
{
    // State is the one member whose value is checked; the other two need only be spelt as here, in
    // any letter case.
    static const QStringList names = {kState, QStringLiteral("MessageID"), QStringLiteral("InstalledStateTimestamp")};
    return names;
}

const QStringList& stateWords()
{
    static const QStringList words = {
        QStringLiteral("Uninitialized"), QStringLiteral("NotFound"),      QStringLiteral("Pending"),
        QStringLiteral("Staging"),       QStringLiteral("Staged"),        QStringLiteral("StagingFailed"),
        QStringLiteral("Installing"),    QStringLiteral("InstalledPendingReboot"),
        QStringLiteral("InstallFailed"), QStringLiteral("Activating"),    QStringLiteral("Activated"),
        QStringLiteral("ActivationFailed")};
    return words;
}

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Members of a document in name order, so that the member reported for a document with
// several faults is always the same one.
QStringList sortedMembers(const CHIntent& document)
{
    QStringList names = document.getMemberList();
    names.sort(Qt::CaseInsensitive);
    return names;
}

// A text member as stored; ok false for a member of another kind.
QString textMember(const CHIntent& document, const QString& name, bool& ok)
{
    // The kind is tested first, so gs runs only on a text member; ok then tells whether the read
    // itself worked.
    ok = document.type(name) == QMetaType::QString;
    if (!ok)
        return QString();
    return document.gs(name, ok);
}

// InstallState's own members; faultyMember names the first one that breaks a rule.
bool installStateIsUnderstood(const CHIntent& installState, QString& faultyMember)
{
    // The loop stops at the first fault: with State set to Paused and an unknown member Zeta,
    // State is reported because S sorts before Z, and Zeta is not looked at.
    for (const QString& name : sortedMembers(installState)) {
        KYT_LOG_INFO(QStringLiteral("installStateMember=%1").arg(name));
        if (!installStateMembers().contains(name, Qt::CaseInsensitive)) {
            faultyMember = name;
            return false;
        }
        if (!sameName(name, kState))
            continue;
        bool ok = false;
        const QString state = textMember(installState, name, ok);
        KYT_LOG_INFO(QStringLiteral("osSettingsStateStr=%1, ok=%2").arg(state, flag(ok)));
        if (!ok || !stateWords().contains(state, Qt::CaseInsensitive)) {
            faultyMember = name;
            return false;
        }
    }
    return true;
}

// One top-level member; innerFault names a faulty member inside InstallState.
bool memberIsUnderstood(const CHIntent& settings, const QString& name, QString& innerFault)
{
    if (!topLevelMembers().contains(name, Qt::CaseInsensitive))
        return false;
    // Only a real boolean passes; the text "true" is of another kind and is refused.
    if (sameName(name, kForceInstall))
        return settings.type(name) == QMetaType::Bool;
    if (sameName(name, kInstallType)) {
        bool ok = false;
        const QString installType = textMember(settings, name, ok);
        KYT_LOG_INFO(QStringLiteral("installType=%1, ok=%2").arg(installType, flag(ok)));
        return ok && installTypes().contains(installType, Qt::CaseInsensitive);
    }
    if (sameName(name, kInstallState)) {
        // Qt assigns the id of a custom type such as HSharedPtr at run time, hence qMetaTypeId in
        // place of a QMetaType constant. Kind, read and null test all come before the dereference
        // below.
        if (settings.type(name) != qMetaTypeId<HSharedPtr>())
            return false;
        bool ok = false;
        const HSharedPtr installState = settings.gh(name, ok);
        if (!ok || installState.isNull())
            return false;
        // The one path that can fill innerFault; after other failures it is still empty.
        return installStateIsUnderstood(*installState, innerFault);
    }
    return true;
}

} // namespace

// Stops at the first member that is not understood and returns RC_FAILURE. No member is mandatory,
// so a document without members gives RC_OK.
int CRISInterface::validateTSNameSpace()
{
    const CHIntent& settings = selectNSObject(OS_SETTINGS_NS);
    for (const QString& name : sortedMembers(settings)) {
        KYT_LOG_INFO(QStringLiteral("member=%1").arg(name));
        QString innerFault;
        if (memberIsUnderstood(settings, name, innerFault))
            continue;
        // A fault inside InstallState gives two errors: State set to Paused logs State as the
        // inner member, then InstallState as the outer one.
        if (!innerFault.isEmpty())
            KYT_LOG_ERROR(QStringLiteral("KYT cannot understand member %1 in InstallState on dyvserversettings")
                              .arg(innerFault));
        KYT_LOG_ERROR(QStringLiteral("KYT cannot understand member %1 on dyvserversettings").arg(name));
        return RC_FAILURE;
    }
    return RC_OK;
}
