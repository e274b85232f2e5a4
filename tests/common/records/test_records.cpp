// The service's record classes: their tables, members, keys and defaults, a stored round trip
// of every class, the node-state texts, the copy rules of the records with working state, the
// stored credentials and the schema they set up.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <typeinfo>

#include "baselinedata.h"
#include "commanddata.h"
#include "dbconnectionpool.h"
#include "common/store/dbtesthelpers.h"
#include "global.h"
#include "jobentry.h"
#include "jobexecutorentry.h"
#include "managerdata.h"
#include "nodecommonsettings.h"
#include "nodedata.h"
#include "partnerdatatable.h"
#include "recordclasses.h"
#include "tessuraappliancedata.h"
#include "tessurarequest.h"
#include "vcenternodedata.h"
#include "vcenterserverdata.h"

namespace {

// The class of the object itself. typeid of a dereferenced smart pointer reads as if the
// dereference might not run, which clang warns about.
const std::type_info& classOf(const CHIntent& object)
{
    // typeid looks up the dynamic class here because the parameter is a reference to a polymorphic
    // type. A derived record passed as CHIntent is therefore reported as its own class, which the
    // clone and factory checks below depend on.
    return typeid(object);
}

// One expected member. The tests compare kind with the tag that typeToString gives for the
// record's member, and the schema test also uses it as the column suffix, so a wrong tag shows up
// in both places.
struct CMemberShape
{
    QString name;
    QString kind; // the column tag
    // The variant must hold exactly the type that memberValue returns for this kind, since
    // sameValue rejects two variants of different types. The helpers below build it that way; a
    // plain int here would never match a LONGLONG member.
    QVariant defaultValue;
};

// One record class as the service and the front end know it.
struct CRecordShape
{
    // The name the class is registered under, which is also what factory, findOne and isPresent
    // are given. It can differ from the table name: CJobExecutorEntry keeps its rows in
    // jobexecution_entry_table, and CBaseLineData in CBaselineData, which differs only in the case
    // of one letter.
    QString className;
    QString table;
    // Points at a typeid result, which lives until the program ends, so nothing owns it. Compare
    // the objects and not the pointers, because one type may have more than one type_info object.
    const std::type_info* type;
    // The order counts: the factory test compares this list unsorted with getPrimaryKey, and
    // loadByKey pairs it by position with the key values.
    QStringList keys;
    QList<CMemberShape> members;
};

// Test names and failure messages name the class instead of dumping the structure's bytes.
void PrintTo(const CRecordShape& shape, std::ostream* os)
{
    *os << shape.className.toStdString();
}

// The members each record has beside those of its class. The factory test adds them to the
// expected member list, and the schema test derives their column kinds from their names, so a new
// entry has to fit the suffix rule used there.
const QStringList kDefaultMembers = {QStringLiteral("h_id"), QStringLiteral("attachable_id"),
                                     QStringLiteral("attachable_type"), QStringLiteral("created_at"),
                                     QStringLiteral("update_at")};

// fromLatin1 turns the "" default into an empty text that is not null. The factory test demands
// exactly that of the records' own defaults.
CMemberShape text(const char* name, const char* value = "")
{
    return {QString::fromLatin1(name), QStringLiteral("STRING"), QVariant(QString::fromLatin1(value))};
}

// Taking qlonglong makes the variant a LongLong even when the caller writes a plain literal such
// as 1, so it has the same type as a value read with gll.
CMemberShape number(const char* name, qlonglong value)
{
    return {QString::fromLatin1(name), QStringLiteral("LONGLONG"), QVariant(value)};
}

CMemberShape flag(const char* name, bool value)
{
    return {QString::fromLatin1(name), QStringLiteral("BOOL"), QVariant(value)};
}

// IntList is not a built-in variant type, so it has to be wrapped with fromValue. The expected
// default is an empty list.
CMemberShape numbers(const char* name)
{
    return {QString::fromLatin1(name), QStringLiteral("INTLIST"), QVariant::fromValue(IntList())};
}

// Shorthand for classes, or parts of them, whose members are all texts with an empty default. A
// member with another default, such as vcenter_id, has to be written out with text() and its
// value.
QList<CMemberShape> texts(std::initializer_list<const char*> names)
{
    QList<CMemberShape> members;
    for (const char* name : names)
        members.append(text(name));
    return members;
}

// The single table of expectations behind the parameterised tests and the schema tests. As a
// function-local static it is built on first use, so it does not depend on the order in which
// globals are initialised. A member added to or removed from a record class has to be changed here
// too, or the factory and schema tests fail.
const QList<CRecordShape>& recordShapes()
{
    static const QList<CRecordShape> shapes = {
        {QStringLiteral("CCommandData"), QStringLiteral("CCommandData"), &typeid(CCommandData),
         {QStringLiteral("command_index")},
         {number("command_index", 1), text("command_request"), text("command_response"), text("command_status"),
          number("command_code", 0)}},
        {QStringLiteral("CManagerData"), QStringLiteral("CManagerData"), &typeid(CManagerData),
         {QStringLiteral("manager_type")},
         texts({"manager_type", "manager_ip", "manager_username", "manager_password", "manager_ldapdomainname",
                "manager_status", "manager_xapi_version"})},
        {QStringLiteral("CTessuraApplianceData"), QStringLiteral("CTessuraApplianceData"),
         &typeid(CTessuraApplianceData), {QStringLiteral("tessura_appliance_ip")},
         {text("tessura_appliance_id", "tessura_id_dyvkyt"), text("tessura_appliance_ip"),
          text("tessura_appliance_username"), text("tessura_appliance_password"), text("tessura_appliance_status"),
          text("tessura_appliance_datetime"), text("tessura_appliance_xapiversion"),
          text("tessura_appliance_ldapdomainname"), text("tessura_appliance_sessionid")}},
        {QStringLiteral("CVcenterServerData"), QStringLiteral("CVcenterServerData"), &typeid(CVcenterServerData),
         {QStringLiteral("vcenter_id")},
         {text("vcenter_id", "vcenter_id_dyvkyt"), text("vcenter_ip"), text("vcenter_username"),
          text("vcenter_password"), text("vcenter_status")}},
        {QStringLiteral("CNodeCommonSettings"), QStringLiteral("CNodeCommonSettings"), &typeid(CNodeCommonSettings),
         {QStringLiteral("nodecommon_settings_id")},
         {text("nodecommon_settings_id", "1"), text("nodecommon_settings_mode", "autodeploy")}},
        {QStringLiteral("CPartnerDataTable"), QStringLiteral("CPartnerDataTable"), &typeid(CPartnerDataTable),
         {QStringLiteral("ip")},
         {text("ip"), number("type", 0), text("username"), text("password")}},
        {QStringLiteral("CNodeData"), QStringLiteral("CNodeData"), &typeid(CNodeData), {QStringLiteral("node_id")},
         {text("node_id"),
          text("node_ip"),
          text("node_vyk_ip"),
          text("node_vcenter_ip"),
          text("node_job_id"),
          number("node_state", 1),
          number("node_ris_sync_state", 1),
          text("node_qom_id"),
          text("node_qom_version"),
          text("node_qom_uri"),
          flag("node_force_flag", false),
          text("node_install_type"),
          number("node_uptime", -1),
          number("node_prev_uptime", -1),
          flag("node_has_failed_dependency", false),
          flag("node_has_omitted_components", false),
          flag("node_installer_success", false),
          text("node_status"),
          text("node_deployed_component_list"),
          text("node_failed_dependency_list"),
          number("node_component_count", 0),
          number("node_firmware_comp_count", 0),
          number("node_software_comp_count", 0),
          text("node_appliance_ip"),
          text("node_server_hardware_id"),
          number("node_message_id", 0),
          numbers("node_message_ids"),
          flag("node_scheduled_node", false),
          text("node_schedule_status"),
          text("node_schedule_datetime"),
          text("node_schedule_delayed_datetime"),
          text("node_scheduled_type"),
          number("node_scheduled_recurrence", 1),
          number("node_uptime_collected_at", 0),
          number("node_deploy_end", 0),
          flag("node_reboot_watched", false),
          flag("node_order_shown_finished", false),
          number("node_run_message_id", 0),
          number("node_outcome_taken_at", -1),
          text("node_vyk_silent"),
          text("node_reboot_required"),
          text("node_state_write"),
          number("node_owed_rule", -1),
          number("node_profile_force_flag", -1)}},
        {QStringLiteral("CTessuraRequest"), QStringLiteral("CTessuraRequest"), &typeid(CTessuraRequest),
         {QStringLiteral("tessura_serverprofile_uuid")},
         {text("tessura_serverprofile_uuid"), text("host_id"), text("host_ip"), text("vyk_ip"), text("qom_id"),
          flag("force_install_flag", false), flag("install_type", false), number("update_status", -1)}},
        {QStringLiteral("CJobEntry"), QStringLiteral("CJobEntry"), &typeid(CJobEntry), {QStringLiteral("job_id")},
         texts({"job_id", "bundle_id", "host_ip", "vyk_ip", "job_status"})},
        {QStringLiteral("CJobExecutorEntry"), QStringLiteral("jobexecution_entry_table"), &typeid(CJobExecutorEntry),
         {QStringLiteral("bundle_id")},
         texts({"bundle_id", "qom_id", "baseline_savelocation", "vcentre_ip", "vcentre_username", "vcentre_password",
                "forceinstall_flag", "node_list", "jobexecution_status", "staging_directory"})},
        {QStringLiteral("CBaseLineData"), QStringLiteral("CBaselineData"), &typeid(CBaseLineData),
         {QStringLiteral("qom_id"), QStringLiteral("bundle_id")},
         texts({"qom_id", "bundle_id", "location", "save_location", "download_status", "jyr_version"})},
    };
    return shapes;
}

// Readable in a failure message, unlike a QStringList.
std::string joined(const QStringList& list)
{
    // The names in these lists contain no space, so two lists give the same text only when they
    // have the same entries in the same order. Callers that do not care about order sort first.
    return list.join(QLatin1Char(' ')).toStdString();
}

// Translates the numeric type id of the member into the tag used in the table above, such as
// LONGLONG, so that a mismatch is reported as two readable words.
QString kindOf(const CHIntent& record, const QString& member)
{
    return CHIntent::typeToString(record.type(member));
}

// A value of the member's kind that differs from its default, different for every member and
// holding the characters that would break SQL written as text.
QVariant filledValue(const CMemberShape& member, int position)
{
    // For node_id at position 1 this gives node_id 'v"ä|$|1. The two quote characters would end an
    // SQL literal or a quoted name, and the ä shows whether text outside ASCII survives the trip.
    // The name and position keep a value that lands in the wrong column from passing.
    if (member.kind == QLatin1String("STRING"))
        return QVariant(QStringLiteral("%1 'v\"ä|$|%2").arg(member.name).arg(position));
    // The magnitude lies above 32 bits, so a value cut down to an int on its way is noticed, and
    // odd positions are negative. Position 1 gives -(4294967296 + 7 + 3) = -4294967306, position 2
    // gives 4294967313.
    if (member.kind == QLatin1String("LONGLONG"))
        return QVariant(static_cast<qlonglong>((position % 2 ? -1 : 1) * (0x100000000LL + position * 7 + 3)));
    // A flag has only one value besides its default, so flags are told apart from their defaults
    // but not from each other.
    if (member.kind == QLatin1String("BOOL"))
        return QVariant(!member.defaultValue.toBool());
    // Covers a negative item, a zero and 1099511627776, which needs more than 32 bits. The
    // position at the end makes the list differ between members.
    if (member.kind == QLatin1String("INTLIST"))
        return QVariant::fromValue(IntList{-1, 0, 1LL << 40, position});
    // An unknown kind ends as an invalid variant, which setMember refuses. A new kind in the table
    // thus fails the round trip until it is given a value here.
    return QVariant();
}

// Picks the amm overload from the type the variant holds, so the record receives a value of the
// member's own kind. The result is that of amm, or false when the variant holds none of the four
// kinds.
bool setMember(CHIntent& record, const QString& name, const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return record.amm(name, value.toString());
    case QMetaType::LongLong:
        return record.amm(name, value.toLongLong());
    case QMetaType::Bool:
        return record.amm(name, value.toBool());
    // The id of IntList is assigned when the program runs, so it cannot be a case label and is
    // checked here instead.
    default:
        if (value.userType() == qMetaTypeId<IntList>())
            return record.amm(name, value.value<IntList>());
        return false;
    }
}

// The member's value as a comparable variant, and whether its getter called it valid.
QVariant memberValue(const CHIntent& record, const QString& name, bool& ok)
{
    // Cleared first so that a member whose type matches none of the branches is reported as
    // invalid together with the empty variant. Otherwise the caller's old value of ok would stand.
    ok = false;
    const int typeId = record.type(name);
    if (typeId == QMetaType::QString)
        return QVariant(record.gs(name, ok));
    if (typeId == QMetaType::LongLong)
        return QVariant(record.gll(name, ok));
    if (typeId == QMetaType::Bool)
        return QVariant(record.gb(name, ok));
    if (typeId == qMetaTypeId<IntList>())
        return QVariant::fromValue(record.gil(name, ok));
    return QVariant();
}

// Strict equality of type and value. The types are compared first because QVariant's own == may
// convert between numeric types, which would hide a member that came back with another kind.
bool sameValue(const QVariant& a, const QVariant& b)
{
    if (a.userType() != b.userType())
        return false;
    // The lists are unpacked and compared item by item, so the result does not rest on what
    // QVariant knows about comparing a custom type.
    if (a.userType() == qMetaTypeId<IntList>())
        return a.value<IntList>() == b.value<IntList>();
    return a == b;
}

// Text for failure messages. QVariant::toString has nothing to show for an IntList, so the items
// are written out, for example [-1,0,1099511627776,27].
QString describe(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<IntList>()) {
        QStringList parts;
        for (qlonglong item : value.value<IntList>())
            parts.append(QString::number(item));
        return QStringLiteral("[%1]").arg(parts.join(QLatin1Char(',')));
    }
    return value.toString();
}

// Compares names, kinds and values of all members, the id and timestamps included. An ASSERT in
// here leaves only this function: the test is marked as failed, but the caller carries on with its
// next line.
void expectSameMembers(const CHIntent& expected, const CHIntent& actual)
{
    QStringList expectedMembers = expected.getMemberList();
    QStringList actualMembers = actual.getMemberList();
    expectedMembers.sort();
    actualMembers.sort();
    // Must hold before the loop, which looks up the names of the expected record in both records.
    // Both lists were sorted because the order of members is not part of what is checked.
    ASSERT_EQ(joined(expectedMembers), joined(actualMembers));
    for (const QString& name : expectedMembers) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(expected.type(name), actual.type(name));
        bool expectedOk = false;
        bool actualOk = false;
        const QVariant want = memberValue(expected, name, expectedOk);
        const QVariant got = memberValue(actual, name, actualOk);
        // Without this, two getters that both failed could return equal fallback values and pass
        // as a match.
        ASSERT_TRUE(expectedOk && actualOk);
        EXPECT_TRUE(sameValue(want, got)) << "expected " << describe(want).toStdString() << ", got "
                                          << describe(got).toStdString();
    }
}

// The stored record with these key values, found and loaded through the store.
HSharedPtr loadByKey(const CRecordShape& shape, const QStringList& keyValues)
{
    // Returns null both when no row matches and when the lookup fails. A test that has to tell the
    // two apart uses isPresent and its ok flag, as the removal check does. The key values have to
    // be in the order of shape.keys.
    bool ok = false;
    HSharedPtr found = CHIntent::findOne(shape.className, ok, shape.keys, keyValues);
    return ok ? found : HSharedPtr();
}

// Carries the parameter only and opens no database, since the factory test needs none. A test that
// stores records creates its own CTestDatabase.
class RecordClassTest : public ::testing::TestWithParam<CRecordShape>
{
};

// GoogleTest accepts only letters, digits and underscores in these suffixes and wants them unique
// within the suite. The class names meet both rules.
std::string shapeName(const ::testing::TestParamInfo<CRecordShape>& info)
{
    return info.param.className.toStdString();
}

// Runs every TEST_P of the fixture once per row of recordShapes(), so a class added to the table
// is covered without a new test. A single case can be picked by its class name, as in
// EveryRecordClass/RecordClassTest.StoresLoadsByKeyComparesAndRemoves/CNodeData.
INSTANTIATE_TEST_SUITE_P(EveryRecordClass, RecordClassTest, ::testing::ValuesIn(recordShapes()), shapeName);

// What the front end and the stored tables rely on: class, table name, keys, members with
// their kinds and defaults, and the record behaviour.
TEST_P(RecordClassTest, FactoryBuildsTheClassWithItsMembersKeysAndDefaults)
{
    const CRecordShape& shape = GetParam();
    ASSERT_TRUE(CHIntent::isClassRegistered(shape.className));
    // The prototype bears the table's name, whereas the record from the factory below bears the
    // registered class name. For CJobExecutorEntry that means jobexecution_entry_table here and
    // CJobExecutorEntry there; for most classes the two are equal.
    const HSharedPtr prototype = CHIntent::getRegisteredClass(shape.className);
    ASSERT_FALSE(prototype.isNull());
    EXPECT_EQ(prototype->getName(), shape.table);

    // The factory hands over a raw pointer that the caller owns, hence the unique_ptr. The same
    // holds for clone() further down.
    std::unique_ptr<CHIntent> record(CHIntent::factory(shape.className, false));
    ASSERT_TRUE(record);
    EXPECT_EQ(classOf(*record), *shape.type);
    EXPECT_EQ(record->getName(), shape.className);
    EXPECT_TRUE(record->isActiveRecord());
    // Compared without sorting, so CBaseLineData has to report qom_id before bundle_id.
    EXPECT_EQ(joined(record->getPrimaryKey()), joined(shape.keys));

    // The full list is compared, not just looked through, so an unexpected extra member fails the
    // test as much as a lost one.
    QStringList expectedMembers = kDefaultMembers;
    for (const CMemberShape& member : shape.members)
        expectedMembers.append(member.name);
    QStringList members = record->getMemberList();
    expectedMembers.sort();
    members.sort();
    EXPECT_EQ(joined(members), joined(expectedMembers));

    for (const CMemberShape& member : shape.members) {
        SCOPED_TRACE(member.name.toStdString());
        EXPECT_EQ(kindOf(*record, member.name), member.kind);
        bool ok = false;
        const QVariant value = memberValue(*record, member.name, ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(sameValue(value, member.defaultValue)) << describe(value).toStdString();
        // Needs its own check because sameValue cannot see it: Qt treats a null QString and an
        // empty one as equal.
        if (member.kind == QLatin1String("STRING")) {
            EXPECT_FALSE(value.toString().isNull()) << "an empty default is an empty text, not a null one";
        }
    }
    bool ok = false;
    // An id of -1 marks a record that has no row yet. The refused save in the next test is
    // recognised by the same value.
    EXPECT_EQ(record->gll(QStringLiteral("h_id"), ok), -1);

    // A clone keeps its class and members; the prototype is not shared with the result.
    std::unique_ptr<CHIntent> copy(record->clone());
    EXPECT_EQ(classOf(*copy), *shape.type);
    expectSameMembers(*record, *copy);
    // A factory that returned the prototype itself would let one caller's changes reach each later
    // record of the class.
    EXPECT_NE(record.get(), prototype.data());
}

// Takes a record through its whole stored life: fill every member, save, find it by its key,
// compare, remove, and look for it again. Classes whose table name differs from the class name
// leave halfway, after their refused save.
TEST_P(RecordClassTest, StoresLoadsByKeyComparesAndRemoves)
{
    const CRecordShape& shape = GetParam();
    CTestDatabase db;
    ASSERT_TRUE(db.ready());

    std::unique_ptr<CHIntent> record(CHIntent::factory(shape.className, false));
    ASSERT_TRUE(record);
    QStringList keyValues;
    // Each value has to differ from the default, otherwise a column that was never written or read
    // would still compare equal after loading. Positions are passed as i + 1 and so start at 1.
    for (int i = 0; i < shape.members.size(); ++i) {
        const CMemberShape& member = shape.members.at(i);
        const QVariant value = filledValue(member, i + 1);
        ASSERT_FALSE(sameValue(value, member.defaultValue)) << member.name.toStdString();
        ASSERT_TRUE(setMember(*record, member.name, value)) << member.name.toStdString();
    }
    // The lookup takes its key values as text. The numeric key command_index is at position 1, so
    // it was filled with -4294967306 and is searched as that string.
    for (const QString& key : shape.keys) {
        bool ok = false;
        keyValues.append(memberValue(*record, key, ok).toString());
    }

    // True for CJobExecutorEntry and CBaseLineData. The factory gave the record its class name, so
    // the table's name has to be set by hand to get the state that a directly constructed object
    // has.
    if (shape.table != shape.className) {
        // The objects the class builds bear their table's name, which the registry does not
        // know: such a record is refused and its table stays empty.
        record->setName(shape.table);
        // Has to exist before save is called, because the refusal is recognised by the message
        // logged during that call. The check below looks for a fragment of it, so rewording the
        // log message breaks the test.
        ScopedLogCapture log;
        EXPECT_EQ(record->save(-1, QString()), 0);
        EXPECT_TRUE(log.text().contains(QStringLiteral("is not registered")));
        EXPECT_EQ(db.count(shape.table), 0);
        bool ok = false;
        // A refused save must leave the record without an id, so that it does not pass for a
        // stored one.
        EXPECT_EQ(record->gll(QStringLiteral("h_id"), ok), -1);
        return;
    }

    // save returns the new row's id, and 0 when nothing was stored. The tests throughout rely on
    // that to tell success from failure.
    const int id = record->save(-1, QString());
    ASSERT_GT(id, 0);
    EXPECT_EQ(db.count(shape.table), 1);

    const HSharedPtr loaded = loadByKey(shape, keyValues);
    ASSERT_FALSE(loaded.isNull());
    EXPECT_EQ(classOf(*loaded), *shape.type);
    // This also covers h_id and the timestamps, so save has to put the values it stored into the
    // record it was called on.
    expectSameMembers(*record, *loaded);

    EXPECT_TRUE(loaded->remove());
    bool ok = false;
    // False alone could also come from a query that failed. Only together with ok being true does
    // it show that the row is gone.
    EXPECT_FALSE(CHIntent::isPresent(shape.className, ok, shape.keys, keyValues));
    EXPECT_TRUE(ok);
    EXPECT_EQ(db.count(shape.table), 0);
    EXPECT_TRUE(loadByKey(shape, keyValues).isNull());
}

// ---- node states and job states ----

TEST(NodeDataTest, StateTextsCoverEveryStateAndNothingElse)
{
    // The expected text per stored state number. Several states share a text, for instance 1 to 5
    // are all Pending, so the text cannot be turned back into a state. The numbers 20 and 26 to 28
    // are left out on purpose of the check below: they must give no text.
    const QHash<int, QString> texts = {
        {1, QStringLiteral("Pending")},
        {2, QStringLiteral("Pending")},
        {3, QStringLiteral("Pending")},
        {4, QStringLiteral("Pending")},
        {5, QStringLiteral("Pending")},
        {6, QStringLiteral("Staged")},
        {7, QStringLiteral("Installing")},
        {8, QStringLiteral("Installing")},
        {9, QStringLiteral("Installing")},
        {10, QStringLiteral("InstalledPendingReboot")},
        {11, QStringLiteral("Installing")},
        {12, QStringLiteral("InstallFailed")},
        {13, QStringLiteral("InstallFailed")},
        {14, QStringLiteral("InstallFailed")},
        {15, QStringLiteral("InstallFailed")},
        {16, QStringLiteral("Installing")},
        {17, QStringLiteral("InstalledPendingReboot")},
        {18, QStringLiteral("Activated")},
        {19, QStringLiteral("Activated")},
        {21, QStringLiteral("StageFailed")},
        {22, QStringLiteral("Installing")},
        {23, QStringLiteral("Staging")},
        {24, QStringLiteral("Activating")},
        {25, QStringLiteral("ActivateFailed")},
        {29, QStringLiteral("Scheduled")},
        {30, QStringLiteral("ScheduleDelayed")},
        {31, QStringLiteral("ScheduleFailed")},
        {32, QStringLiteral("Uninitialized")},
    };
    QList<int> values;
    // The range runs past both ends of the table and through its gaps. A state added to the
    // enumeration with a text of its own but not listed above therefore fails here, as long as its
    // number is at most 40.
    for (int value = -2; value <= 40; ++value)
        values.append(value);
    values << INT_MIN << INT_MAX << 1000;
    for (int value : values) {
        SCOPED_TRACE(value);
        const QString result = CNodeData::convertNodeStateToString(static_cast<CNodeData::nodeStatus>(value));
        if (texts.contains(value)) {
            EXPECT_EQ(result, texts.value(value));
        } else {
            // Checks for null and not just for empty, so an unknown state can be told from a state
            // whose text happens to be blank.
            EXPECT_TRUE(result.isNull()) << result.toStdString();
        }
    }
}

TEST(NodeDataTest, EnumerationsKeepTheirStoredNumbers)
{
    // These numbers are what the node_state and node_ris_sync_state columns hold. Inserting or
    // reordering enumerators would make rows already stored mean something else, without any error
    // from the compiler.
    EXPECT_EQ(CNodeData::NODE_PENDING, 1);
    EXPECT_EQ(CNodeData::NODE_STAGED, 6);
    EXPECT_EQ(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, 10);
    EXPECT_EQ(CNodeData::NODE_ACTIVATED, 18);
    EXPECT_EQ(CNodeData::NODE_STAGE_FAILED, 21);
    EXPECT_EQ(CNodeData::NODE_STAGING, 23);
    EXPECT_EQ(CNodeData::NODE_ACTIVATING, 24);
    EXPECT_EQ(CNodeData::NODE_UNINITIALIZED, 32);
    EXPECT_EQ(CNodeData::RIS_IN_SYNC, 1);
    EXPECT_EQ(CNodeData::RIS_MARKED_FOR_RECOVERY, 2);
    EXPECT_EQ(CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE, 4);
    EXPECT_EQ(CNodeData::RIS_PROVIDER_REGISTRATION_FAILED, 5);
}

// ---- working state of a new record ----

TEST(NodeDataTest, NewNodeWorkingState)
{
    CNodeData node;
    // The plain field and the stored member node_state start in agreement: NODE_PENDING is 1,
    // which is also the member's default in the table above. The same goes for m_risSyncState and
    // node_ris_sync_state.
    EXPECT_EQ(node.m_state, CNodeData::NODE_PENDING);
    EXPECT_EQ(node.m_messageId, RC_SUCCESS);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(node.m_scheduledRecurrence, 1);
    EXPECT_EQ(node.m_uptime, -1);
    EXPECT_EQ(node.m_prevUptime, -1);
    EXPECT_EQ(node.m_tokenObtainedMs, -1);
    // The schedule texts start empty but not null, unlike m_nodeId just below. The copy test for
    // nodes includes this difference in what it takes for a fresh node.
    for (const QString* field : {&node.m_scheduleDateTime, &node.m_scheduledType, &node.m_scheduleDelayedDateTime,
                                 &node.m_scheduleStatus}) {
        EXPECT_TRUE(field->isEmpty());
        EXPECT_FALSE(field->isNull());
    }
    EXPECT_TRUE(node.m_nodeId.isNull());
    EXPECT_TRUE(node.m_deployedComponents.isEmpty());
    EXPECT_TRUE(node.m_additionalMessageIds.isEmpty());
}

// A node takes its members from the registered prototype: the same record as the prototype,
// whose values are its own from then on.
TEST(NodeDataTest, ANewNodeHoldsThePrototypesMembersAsItsOwn)
{
    // Changes one text, one number and one list on a new node and then reads the prototype. If the
    // node shared its member storage with the prototype, the changes would appear there and in
    // each node created later.
    const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CNodeData"));
    ASSERT_FALSE(prototype.isNull());
    CNodeData node;
    expectSameMembers(*prototype, node);
    EXPECT_EQ(node.getName(), QStringLiteral("CNodeData"));
    EXPECT_EQ(node.getPrimaryKey(), QStringList{QStringLiteral("node_id")});
    EXPECT_TRUE(node.isActiveRecord());
    EXPECT_EQ(node.getParent(), nullptr);

    ASSERT_TRUE(node.amm(QStringLiteral("node_id"), QStringLiteral("esx-1")));
    ASSERT_TRUE(node.amm(QStringLiteral("node_state"), 9));
    ASSERT_TRUE(node.amm(QStringLiteral("node_message_ids"), IntList{7}));
    bool ok = false;
    EXPECT_EQ(prototype->gs(QStringLiteral("node_id"), ok), QString());
    EXPECT_EQ(prototype->gi(QStringLiteral("node_state"), ok), 1);
    EXPECT_TRUE(prototype->gil(QStringLiteral("node_message_ids"), ok).isEmpty());
    // A node created after the changes has to start from the defaults as well, not from what the
    // first node was given.
    expectSameMembers(*prototype, CNodeData());
}

TEST(TessuraRequestTest, NewRequestWorkingState)
{
    CTessuraRequest request;
    // The plain field starts at 4 while the stored member update_status defaults to -1, so the two
    // are separate values and one cannot be read for the other. In the same way
    // m_scheduledRecurrence starts at 0 here but at 1 in a node.
    EXPECT_EQ(request.m_updateStatus, 4);
    EXPECT_TRUE(request.m_newOrChanged);
    EXPECT_FALSE(request.m_queued);
    EXPECT_EQ(request.m_vykConnectivity, 0);
    EXPECT_EQ(request.m_scheduledRecurrence, 0);
    EXPECT_TRUE(request.m_serverProfileUuid.isNull());
}

// ---- processor token age ----

// The token is replaced when there is none yet or it is older than the limit, however many
// hours have passed: a token obtained 65 minutes ago is stale, not 5 minutes old.
TEST(NodeDataTest, TokenAgeCountsRealTimeAcrossHours)
{
    // The limit passes through scaledMs, so the test follows whatever time scale is in force
    // instead of naming milliseconds.
    const qint64 limit = CGlobal::scaledMs(CNodeData::TOKEN_MAX_AGE_MS);
    // A twentieth of the limit, so the cases keep their proportions under any scale: 19 of them
    // stay below the limit and 65 make more than three limits. The scaled limit has to be at least
    // 20 ms, since a smaller one would round this to 0.
    const qint64 minute = limit / 20;
    const qint64 obtained = 1000000;
    CNodeData node;
    // The three steps go from no token, to a token without a time, to a token with its time. Only
    // after markTokenObtained can the answer be false.
    EXPECT_TRUE(node.isTokenDue(obtained)) << "no token yet";
    node.m_vykToken = QStringLiteral("token");
    EXPECT_TRUE(node.isTokenDue(obtained)) << "a token without a time is not trusted";
    node.markTokenObtained(obtained);

    // Offsets from the time of obtaining, with the expected answer. An age equal to the limit is
    // still good and one millisecond more is due. The day plus 5 minutes would look young if only
    // the minutes were compared. At -1 the clock stands before the time of obtaining, and such a
    // token counts as due.
    const QList<QPair<qint64, bool>> cases = {
        {0, false},
        {19 * minute, false},
        {limit, false},
        {limit + 1, true},
        {65 * minute, true},
        {24 * 60 * minute + 5 * minute, true},
        {-1, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        EXPECT_EQ(node.isTokenDue(obtained + item.first), item.second);
    }

    // The time stays recorded and its age is 0, so only the missing token can make the answer
    // true.
    node.m_vykToken.clear();
    EXPECT_TRUE(node.isTokenDue(obtained)) << "a cleared token is due at once";
}

// ---- copy rules ----

// A filled-in copy of each record whose copies carry the members only.
template <typename T>
void expectMembersOnlyCopy(T& source, const std::function<void(T&)>& fill, const std::function<bool(const T&)>& isFresh)
{
    // Gives the copies a member value that differs from the default, so that expectSameMembers can
    // tell a copied member from one that was merely initialised.
    source.amm(source.getPrimaryKey().first(), QStringLiteral("key-1"));
    fill(source);
    // Proves that fill really changed something isFresh looks at. isFresh is one long conjunction,
    // so a single changed field is enough here. The two lambdas of each caller therefore have to
    // be kept in step by hand, and a new working field belongs in both.
    ASSERT_FALSE(isFresh(source));

    // The copy constructor has to carry the members over and start the plain fields as a new
    // object would.
    T copy(source);
    expectSameMembers(source, copy);
    EXPECT_TRUE(isFresh(copy)) << "copy constructor";

    std::unique_ptr<CHIntent> clone(source.clone());
    // An ASSERT because of the static_cast below, which is valid only if the clone really is a T.
    ASSERT_EQ(classOf(*clone), typeid(T));
    expectSameMembers(source, *clone);
    EXPECT_TRUE(isFresh(static_cast<const T&>(*clone))) << "clone";

    // Assignment takes the members and leaves the target's own working state alone.
    T target;
    fill(target);
    // This is the telling half of the assignment check: if assignment copied plain fields, the
    // fresh temporary would reset them and isFresh would turn true.
    target = T();
    EXPECT_FALSE(isFresh(target)) << "assignment from a fresh object";
    // Now the members have to arrive too: the key set on the source replaces the default the
    // target took from the temporary.
    target = source;
    expectSameMembers(source, target);
    EXPECT_FALSE(isFresh(target));
}

TEST(RecordCopyTest, ApplianceCopiesCarryMembersOnly)
{
    CTessuraApplianceData source;
    // Only the address of this int is used, as a pointer that is not null; nothing is read through
    // it. The test thereby relies on the record not owning mp_napi, since a destructor that freed
    // it would be freeing a local variable.
    int napiStandIn = 0;
    expectMembersOnlyCopy<CTessuraApplianceData>(
        source,
        [&](CTessuraApplianceData& data) {
            data.m_applianceIp = QStringLiteral("10.0.0.1");
            data.m_userName = QStringLiteral("admin");
            data.m_password = QStringLiteral("secret");
            data.m_ldapDomainName = QStringLiteral("corp");
            data.m_sessionId = QStringLiteral("session");
            data.m_connectionStatus = RC_FAILURE;
            data.m_dateTime = QStringLiteral("2024-01-01T00:00:00Z");
            data.m_xApiVersion = QStringLiteral("800");
            data.mp_napi = reinterpret_cast<Napi*>(&napiStandIn);
        },
        [](const CTessuraApplianceData& data) {
            // Describes a newly built appliance: null texts, RC_OK and no session handle. Each
            // field set in the lambda above has its counterpart here.
            return data.m_applianceIp.isNull() && data.m_userName.isNull() && data.m_password.isNull()
                   && data.m_ldapDomainName.isNull() && data.m_sessionId.isNull() && data.m_connectionStatus == RC_OK
                   && data.m_dateTime.isNull() && data.m_xApiVersion.isNull() && data.mp_napi == nullptr;
        });
}

TEST(RecordCopyTest, VcenterCopiesCarryMembersOnly)
{
    // The same rule for vCenter records. The clear-text user name and password are plain fields,
    // so a copy does not take them along and has to be filled again from its members.
    CVcenterServerData source;
    expectMembersOnlyCopy<CVcenterServerData>(
        source,
        [](CVcenterServerData& data) {
            data.m_vcenterIp = QStringLiteral("10.0.0.2");
            data.m_userName = QStringLiteral("administrator");
            data.m_password = QStringLiteral("secret");
            data.m_connectionStatus = RC_FAILURE;
        },
        [](const CVcenterServerData& data) {
            return data.m_vcenterIp.isNull() && data.m_userName.isNull() && data.m_password.isNull()
                   && data.m_connectionStatus == RC_OK;
        });
}

TEST(RecordCopyTest, NodeCopiesCarryMembersOnly)
{
    CNodeData source;
    expectMembersOnlyCopy<CNodeData>(
        source,
        [](CNodeData& node) {
            node.m_nodeId = QStringLiteral("host-1");
            node.m_vykIpCandidates = QStringList{QStringLiteral("10.0.0.3")};
            node.m_vykToken = QStringLiteral("token");
            node.m_state = CNodeData::NODE_STAGING;
            node.m_scheduleStatus = QStringLiteral("Scheduled");
            node.m_scheduledRecurrence = 3;
            node.m_uptime = 100;
            // The shared pointer owns the component, so the filled nodes can be destroyed in any
            // order.
            node.m_deployedComponents.append(HSharedPtr(new CHIntent(QStringLiteral("component"))));
            node.m_messageId = RC_FAILURE;
            node.m_additionalMessageIds.append(RC_FAILURE);
            node.m_failedComponentNames.append(QStringLiteral("nic"));
            node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            node.m_tokenObtainedMs = 5;
        },
        [](const CNodeData& node) {
            // m_scheduleStatus is tested for being empty and also not null, because a new node
            // starts it as an empty text. A copy that left it null would differ from a new node.
            return node.m_nodeId.isNull() && node.m_vykIpCandidates.isEmpty() && node.m_vykToken.isNull()
                   && node.m_state == CNodeData::NODE_PENDING && node.m_scheduleStatus.isEmpty()
                   && !node.m_scheduleStatus.isNull() && node.m_scheduledRecurrence == 1 && node.m_uptime == -1
                   && node.m_deployedComponents.isEmpty() && node.m_messageId == RC_SUCCESS
                   && node.m_additionalMessageIds.isEmpty() && node.m_failedComponentNames.isEmpty()
                   && node.m_risSyncState == CNodeData::RIS_IN_SYNC && node.m_tokenObtainedMs == -1;
        });
}

TEST(RecordCopyTest, JobEntryCopiesCarryMembersOnly)
{
    CJobEntry source;
    expectMembersOnlyCopy<CJobEntry>(
        source,
        [](CJobEntry& job) {
            job.m_jobId = QStringLiteral("profile-1");
            job.m_forceInstall = true;
            job.m_status = CJobEntry::JOB_PENDING;
            job.m_kind = CJobEntry::DOWNLOAD_ENGINE_ONLY;
        },
        [](const CJobEntry& job) {
            // A new job has kind 0, so the test compares with the number instead of an enumerator.
            return job.m_jobId.isNull() && !job.m_forceInstall && job.m_status == CJobEntry::JOB_NONE
                   && job.m_kind == 0;
        });
}

TEST(RecordCopyTest, ExecutorEntryCopiesGetTargetTablesOfTheirOwn)
{
    // vcenter and node are declared before source and so outlive it. The entries hold bare
    // pointers to both.
    CVcenterNodeData vcenter;
    vcenter.hostList.append(QStringLiteral("10.0.0.4"));
    CNodeData node;
    CJobExecutorEntry source;
    expectMembersOnlyCopy<CJobExecutorEntry>(
        source,
        [&](CJobExecutorEntry& entry) {
            entry.m_nodeIds.append(QStringLiteral("host-1"));
            entry.m_qomId = QStringLiteral("qom-1");
            entry.m_nodes.append(&node);
            // Goes through the entry's own table, which has to exist from construction on. In the
            // shared helper, assigning from a temporary also shows that the target keeps its own
            // table: one taken from the temporary would already have been freed.
            entry.mp_vcenterTargets->insert(QStringLiteral("10.0.0.5"), &vcenter);
            entry.m_downloadOnly = true;
            entry.m_jobKind = 2;
        },
        [](const CJobExecutorEntry& entry) {
            // A fresh entry has a table that exists and is empty. A null pointer would not do,
            // because callers insert into it without creating it first, as the lambda above does.
            return entry.m_nodeIds.isEmpty() && entry.m_qomId.isNull() && entry.m_nodes.isEmpty()
                   && entry.mp_vcenterTargets && entry.mp_vcenterTargets->isEmpty() && !entry.m_downloadOnly
                   && entry.m_jobKind == 0;
        });

    // Each object frees only its own table; the values belong to the job orchestration.
    auto* entry = new CJobExecutorEntry();
    // The entries are created with new so that the test decides which one dies first.
    entry->mp_vcenterTargets->insert(QStringLiteral("10.0.0.5"), &vcenter);
    auto* copy = new CJobExecutorEntry(*entry);
    ASSERT_NE(copy->mp_vcenterTargets, entry->mp_vcenterTargets);
    copy->mp_vcenterTargets->insert(QStringLiteral("10.0.0.6"), &vcenter);
    delete entry;
    EXPECT_EQ(copy->mp_vcenterTargets->size(), 1);
    delete copy;
    // The stack object is still whole after both deletes, so the tables do not free the values
    // they point to.
    EXPECT_EQ(vcenter.hostList, QStringList{QStringLiteral("10.0.0.4")});
}

// Requests and baselines keep their progress in the plain fields, so copies carry them.
TEST(RecordCopyTest, RequestCopiesCarryWorkingState)
{
    CTessuraRequest source;
    // The key member and the plain field m_serverProfileUuid are set one by one, since writing a
    // member is not expected to fill the field.
    source.amm(QStringLiteral("tessura_serverprofile_uuid"), QStringLiteral("profile-1"));
    source.m_serverProfileUuid = QStringLiteral("profile-1");
    source.m_vcenterIp = QStringLiteral("10.0.0.7");
    source.m_forceInstall = true;
    // The values differ from those of a new request, where m_newOrChanged is true and
    // m_updateStatus is 4. A copy that merely initialised its fields would therefore be noticed.
    source.m_newOrChanged = false;
    source.m_queued = true;
    source.m_scheduledRecurrence = 2;
    source.m_scheduled = true;
    source.m_updateStatus = 1;
    source.m_vykConnectivity = 2;

    // Shared by the copy constructor and clone(), which for requests have to carry members and
    // plain fields alike.
    const auto expectSameState = [&](const CTessuraRequest& copy) {
        expectSameMembers(source, copy);
        EXPECT_EQ(copy.m_serverProfileUuid, source.m_serverProfileUuid);
        EXPECT_EQ(copy.m_vcenterIp, source.m_vcenterIp);
        EXPECT_TRUE(copy.m_forceInstall);
        EXPECT_FALSE(copy.m_newOrChanged);
        EXPECT_TRUE(copy.m_queued);
        EXPECT_EQ(copy.m_scheduledRecurrence, 2);
        EXPECT_TRUE(copy.m_scheduled);
        EXPECT_EQ(copy.m_updateStatus, 1);
        EXPECT_EQ(copy.m_vykConnectivity, 2);
    };
    expectSameState(CTessuraRequest(source));
    std::unique_ptr<CHIntent> clone(source.clone());
    ASSERT_EQ(classOf(*clone), typeid(CTessuraRequest));
    expectSameState(static_cast<const CTessuraRequest&>(*clone));

    CTessuraRequest target;
    // Assignment follows another rule than copying: the members arrive, while the plain fields
    // keep what the target had. Here that is the state of a new request, with 4 as update status
    // instead of the source's 1.
    target = source;
    expectSameMembers(source, target);
    EXPECT_TRUE(target.m_serverProfileUuid.isNull());
    EXPECT_TRUE(target.m_newOrChanged);
    EXPECT_EQ(target.m_updateStatus, 4);
}

TEST(RecordCopyTest, BaselineCopiesCarryWorkingState)
{
    CBaseLineData source;
    source.amm(QStringLiteral("qom_id"), QStringLiteral("qom-1"));
    source.m_qomId = QStringLiteral("qom-1");
    source.m_location = QStringLiteral("http://127.0.0.1/qom-1");
    source.m_saveLocation = QStringLiteral("/opt/stagingdirectory");
    source.m_downloadStatus = QString::fromLatin1(CBaseLineData::DOWNLOAD_COMPLETED);
    source.m_jyrVersion = QStringLiteral("8.2.0");

    const CBaseLineData copied(source);
    // clone() returns the derived type here, so the plain fields can be reached without a cast.
    std::unique_ptr<CBaseLineData> cloned(source.clone());
    const CBaseLineData* copies[] = {&copied, cloned.get()};
    for (const CBaseLineData* copy : copies) {
        expectSameMembers(source, *copy);
        // An object built by the constructor, and any copy of it, bears the table's name
        // CBaselineData and not the registered CBaseLineData. That is why saving such an object is
        // refused in the stored round trip.
        EXPECT_EQ(copy->getName(), QStringLiteral("CBaselineData"));
        EXPECT_EQ(copy->m_qomId, source.m_qomId);
        EXPECT_EQ(copy->m_location, source.m_location);
        EXPECT_EQ(copy->m_saveLocation, source.m_saveLocation);
        EXPECT_EQ(copy->m_downloadStatus, source.m_downloadStatus);
        EXPECT_EQ(copy->m_jyrVersion, source.m_jyrVersion);
    }

    // The target gets a status of its own first. It has to be pending afterwards although the
    // source says completed, which shows that assignment left the plain fields alone.
    CBaseLineData target;
    target.m_downloadStatus = QString::fromLatin1(CBaseLineData::DOWNLOAD_PENDING);
    target = source;
    expectSameMembers(source, target);
    EXPECT_EQ(target.m_downloadStatus, QString::fromLatin1(CBaseLineData::DOWNLOAD_PENDING));
    EXPECT_TRUE(target.m_qomId.isNull());
}

// ---- stored credentials and the appliance session ----

class RecordCredentialsTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
    // database that did not open.
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    // encrypt reports success by returning false, hence EXPECT_FALSE. An ASSERT is not possible in
    // a function that returns a value, so a failure is recorded and the text is returned as it
    // stands.
    static QString cipher(const QString& plain)
    {
        QString text;
        EXPECT_FALSE(CGlobal::encrypt(plain, text, QString()));
        return text;
    }

    // GoogleTest builds a new fixture for each test, so every test gets a database object of its
    // own and finds no rows of another.
    CTestDatabase m_db;
};

TEST_F(RecordCredentialsTest, ApplianceStoresCipherTextAndDeciphersInMemoryOnly)
{
    const QString user = QStringLiteral("administrator");
    // Contains both kinds of quote, so the clear text has to come back unharmed from encrypting
    // and storing.
    const QString password = QStringLiteral("pa'ss\"word");
    // The cipher texts are made once and kept, because the stored columns are compared with
    // exactly these strings.
    const QString userCipher = cipher(user);
    const QString passwordCipher = cipher(password);
    CTessuraApplianceData appliance;
    appliance.amm(QStringLiteral("tessura_appliance_ip"), QStringLiteral("127.0.0.1"));
    appliance.amm(QStringLiteral("tessura_appliance_username"), userCipher);
    appliance.amm(QStringLiteral("tessura_appliance_password"), passwordCipher);
    appliance.amm(QStringLiteral("tessura_appliance_xapiversion"), QStringLiteral("800"));
    appliance.amm(QStringLiteral("tessura_appliance_ldapdomainname"), QStringLiteral("corp"));
    appliance.setSessionId(QStringLiteral("session-secret"));
    ASSERT_GT(appliance.save(-1, QString()), 0);

    const QString table = QStringLiteral("CTessuraApplianceData");
    // Reads the column directly, past the record class, to see what is really in the table. Column
    // names are the member name, _h_ and the kind.
    const QVariant storedPassword =
        m_db.value(QStringLiteral("SELECT \"tessura_appliance_password_h_STRING\" FROM \"%1\"").arg(table));
    EXPECT_EQ(storedPassword.toString(), passwordCipher);
    EXPECT_EQ(m_db.count(table, QStringLiteral("\"tessura_appliance_username_h_STRING\" = ?1"), {userCipher}), 1);
    const QVariant storedSession =
        m_db.value(QStringLiteral("SELECT \"tessura_appliance_sessionid_h_STRING\" FROM \"%1\"").arg(table));
    // An invalid variant would also convert to an empty text, so validity is checked first.
    EXPECT_TRUE(storedSession.isValid() && storedSession.toString().isEmpty()) << storedSession.toString().toStdString();
    // The session id stays usable in the object that was saved, although its column is empty.
    EXPECT_EQ(appliance.m_sessionId, QStringLiteral("session-secret"));

    // A row read back starts with an empty working state and gets the clear text only here.
    std::unique_ptr<CHIntent> loaded(CHIntent::factory(table, false));
    bool ok = false;
    loaded->amm(QStringLiteral("h_id"), appliance.gll(QStringLiteral("h_id"), ok));
    // Despite its name, update reads here: the record was given nothing but the id, and the stored
    // values checked below can only have come from the row.
    ASSERT_GT(loaded->update(false), 0);
    auto* record = dynamic_cast<CTessuraApplianceData*>(loaded.get());
    ASSERT_NE(record, nullptr);
    // Loading sets members only. The plain fields stay null until fillPlainFields is called, so
    // code that needs the clear text has to call it first.
    EXPECT_TRUE(record->m_password.isNull());
    EXPECT_TRUE(record->m_sessionId.isNull());
    ASSERT_TRUE(record->fillPlainFields());
    EXPECT_EQ(record->m_userName, user);
    EXPECT_EQ(record->m_password, password);
    EXPECT_EQ(record->m_applianceIp, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(record->m_xApiVersion, QStringLiteral("800"));
    EXPECT_EQ(record->m_ldapDomainName, QStringLiteral("corp"));
    // Deciphering must leave the member as it was. If the clear text were written back into it,
    // the next save would store the password readable.
    EXPECT_EQ(record->gs(QStringLiteral("tessura_appliance_password"), ok), passwordCipher);
}

TEST_F(RecordCredentialsTest, SessionIdClearsAnOldStoredSession)
{
    CTessuraApplianceData appliance;
    // Imitates a row that still holds a session id. setSessionId has to empty the member, so that
    // the next save clears the column, and keep the new id in the plain field only.
    appliance.amm(QStringLiteral("tessura_appliance_sessionid"), QStringLiteral("old-session"));
    appliance.setSessionId(QStringLiteral("new-session"));
    bool ok = false;
    EXPECT_EQ(appliance.gs(QStringLiteral("tessura_appliance_sessionid"), ok), QString());
    EXPECT_EQ(appliance.m_sessionId, QStringLiteral("new-session"));
}

TEST_F(RecordCredentialsTest, UndecipherableCredentialsLeaveNullFields)
{
    // In each pair one of the two credentials cannot be deciphered: a user name that is not hex, a
    // password that is hex but no cipher text, and a password whose first two characters were
    // overwritten. In the last two pairs the user name alone would decipher.
    const QList<QPair<QString, QString>> cases = {
        {QStringLiteral("not hex at all!"), cipher(QStringLiteral("secret"))},
        {cipher(QStringLiteral("user")), QStringLiteral("abcd")},
        {cipher(QStringLiteral("user")), QString(cipher(QStringLiteral("secret"))).replace(0, 2, QStringLiteral("ff"))},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first.toStdString() + " / " + item.second.toStdString());
        CVcenterServerData vcenter;
        vcenter.amm(QStringLiteral("vcenter_ip"), QStringLiteral("127.0.0.1"));
        vcenter.amm(QStringLiteral("vcenter_username"), item.first);
        vcenter.amm(QStringLiteral("vcenter_password"), item.second);
        // Set so that the check below can tell a field that was cleared from one that was never
        // touched.
        vcenter.m_userName = QStringLiteral("stale");
        EXPECT_FALSE(vcenter.fillPlainFields());
        // Both fields have to be null even if only one credential failed, so a caller never holds
        // half a login. The address is filled in all the same, since it is not enciphered.
        EXPECT_TRUE(vcenter.m_userName.isNull());
        EXPECT_TRUE(vcenter.m_password.isNull());
        EXPECT_EQ(vcenter.m_vcenterIp, QStringLiteral("127.0.0.1"));
    }

    // Credentials that were never set count as success and give empty texts, so the result false
    // means a value that could not be deciphered and not a missing one.
    CVcenterServerData unset;
    EXPECT_TRUE(unset.fillPlainFields());
    EXPECT_TRUE(unset.m_userName.isEmpty());
    EXPECT_TRUE(unset.m_password.isEmpty());
}

TEST_F(RecordCredentialsTest, VcenterDeciphersBothCredentials)
{
    // The counterpart to the failing pairs above: with two proper cipher texts both fields are
    // filled, and characters such as @ come back unchanged.
    CVcenterServerData vcenter;
    vcenter.amm(QStringLiteral("vcenter_ip"), QStringLiteral("127.0.0.2"));
    vcenter.amm(QStringLiteral("vcenter_username"), cipher(QStringLiteral("administrator@vsphere.local")));
    vcenter.amm(QStringLiteral("vcenter_password"), cipher(QStringLiteral("p@ss")));
    ASSERT_TRUE(vcenter.fillPlainFields());
    EXPECT_EQ(vcenter.m_userName, QStringLiteral("administrator@vsphere.local"));
    EXPECT_EQ(vcenter.m_password, QStringLiteral("p@ss"));
    EXPECT_EQ(vcenter.m_vcenterIp, QStringLiteral("127.0.0.2"));
}

// ---- schema ----

// Every object of the schema with its SQL text, in a fixed order.
QStringList schemaText(CTestDatabase& db)
{
    // Serves as a fingerprint of the schema to compare before and after reopening. Sorting by name
    // keeps it independent of the order of creation, and ifnull covers the indexes SQLite makes by
    // itself, which have no SQL text. A failed query gives an empty list, so the caller checks for
    // that.
    QStringList rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.raw(), "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY name",
                           -1, &statement, nullptr)
        != SQLITE_OK)
        return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        QStringList fields;
        for (int i = 0; i < 4; ++i)
            fields.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
        // The text pointers from SQLite are valid only until the next step, so each column was
        // copied into a QString before this point.
        rows.append(fields.join(QLatin1Char('|')));
    }
    sqlite3_finalize(statement);
    return rows;
}

struct CColumnInfo
{
    QString name;
    bool notNull = false;
};

QList<CColumnInfo> columnsOf(CTestDatabase& db, const QString& table)
{
    QList<CColumnInfo> columns;
    sqlite3_stmt* statement = nullptr;
    const QByteArray sql = QStringLiteral("PRAGMA table_info(\"%1\")").arg(table).toUtf8();
    if (sqlite3_prepare_v2(db.raw(), sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
        return columns;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        CColumnInfo column;
        // In a table_info row, field 1 is the column name and field 3 the NOT NULL mark. A table
        // that does not exist gives no rows and so an empty list, not an error.
        column.name = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        column.notNull = sqlite3_column_int(statement, 3) != 0;
        columns.append(column);
    }
    sqlite3_finalize(statement);
    return columns;
}

QStringList indexColumns(CTestDatabase& db, const QString& index)
{
    // Lists the columns an index covers, in index order. Field 2 of an index_info row is the
    // column name. An index that is missing gives an empty list, which the comparisons with the
    // key columns then report.
    QStringList columns;
    sqlite3_stmt* statement = nullptr;
    const QByteArray sql = QStringLiteral("PRAGMA index_info(\"%1\")").arg(index).toUtf8();
    if (sqlite3_prepare_v2(db.raw(), sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
        return columns;
    while (sqlite3_step(statement) == SQLITE_ROW)
        columns.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2))));
    sqlite3_finalize(statement);
    return columns;
}

TEST(RecordSchemaTest, FreshDatabaseGetsEveryTableAndReopeningChangesNothing)
{
    CTestDatabase db;
    ASSERT_TRUE(db.ready());

    const QStringList tables = CHIntent::getTableList();
    for (const CRecordShape& shape : recordShapes()) {
        SCOPED_TRACE(shape.className.toStdString());
        EXPECT_TRUE(tables.contains(shape.table));
        EXPECT_TRUE(tables.contains(shape.table + QStringLiteral("_polymorphic")));

        // One column per member, named after it and its kind; the key columns are NOT NULL and
        // carry the unique index.
        QStringList expected;
        // Derives the kind of the common members from their names: h_id and attachable_id end in
        // _id and are LONGLONG, the other three are STRING. h_id thus becomes h_id_h_LONGLONG. The
        // members of the class itself carry their kind in the table and do not follow this rule,
        // as node_id is a STRING.
        for (const QString& member : kDefaultMembers)
            expected.append(member + (member.endsWith(QLatin1String("_id")) ? QStringLiteral("_h_LONGLONG")
                                                                            : QStringLiteral("_h_STRING")));
        QStringList keyColumns;
        for (const CMemberShape& member : shape.members) {
            const QString column = member.name + QStringLiteral("_h_") + member.kind;
            expected.append(column);
            if (shape.keys.contains(member.name))
                keyColumns.append(column);
        }
        QStringList actual;
        QStringList notNull;
        for (const CColumnInfo& column : columnsOf(db, shape.table)) {
            actual.append(column.name);
            if (column.notNull)
                notNull.append(column.name);
        }
        expected.sort();
        actual.sort();
        keyColumns.sort();
        notNull.sort();
        // The index is looked up by its name, the table's name followed by _index. For
        // CBaselineData both the index and the NOT NULL columns have to be bundle_id_h_STRING and
        // qom_id_h_STRING.
        QStringList indexed = indexColumns(db, shape.table + QStringLiteral("_index"));
        indexed.sort();
        EXPECT_EQ(joined(actual), joined(expected));
        EXPECT_EQ(joined(notNull), joined(keyColumns));
        EXPECT_EQ(joined(indexed), joined(keyColumns));
    }

    // Taken after the first set-up and compared after the second, so any table, column or index
    // that a repeated start adds or rewrites shows up. The list must not be empty, or a failed
    // query on both sides would look like a match.
    const QStringList before = schemaText(db);
    ASSERT_FALSE(before.isEmpty());
    // Resetting the pool makes the set-up below start from the database file again, as a restarted
    // service would.
    CDBConnectionPool::getInstance()->reset();
    EXPECT_TRUE(CHIntent::setUpDatabase(db.path()));
    EXPECT_EQ(CHIntent::getTableList(), tables);
    EXPECT_EQ(schemaText(db), before);
}

// The appliance table as an earlier version made it, keyed by the fixed id that every row holds:
// opened now, its row stays, found by its address, and a second address can be saved beside it;
// the same address twice cannot.
TEST(RecordSchemaTest, ApplianceTableKeyedByTheFixedIdKeepsItsRowAndTakesMoreAddresses)
{
    CTestDatabase db;
    ASSERT_TRUE(db.ready());
    const QString table = QStringLiteral("CTessuraApplianceData");
    // These two fragments have to match the generated CREATE TABLE text exactly. A change in how
    // columns are written there has to be repeated here.
    const QString ipColumn = QStringLiteral("\"tessura_appliance_ip_h_STRING\" TEXT");
    const QString idColumn = QStringLiteral("\"tessura_appliance_id_h_STRING\" TEXT");
    // The old table is made by editing the current table's SQL, so the other columns stay up to
    // date without being listed here.
    QString create =
        db.value(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1"), {table}).toString();
    // replace does nothing when the text is not found. Without this check the test could go on
    // with the current layout and pass without converting anything.
    ASSERT_TRUE(create.contains(ipColumn + QStringLiteral(" NOT NULL"))) << create.toStdString();
    create.replace(ipColumn + QStringLiteral(" NOT NULL"), ipColumn);
    create.replace(idColumn, idColumn + QStringLiteral(" NOT NULL"));
    CDBConnectionPool::getInstance()->reset();
    ASSERT_TRUE(db.exec(QStringLiteral("DROP TABLE \"%1\"").arg(table)));
    ASSERT_TRUE(db.exec(create));
    // Dropping the table also dropped its index, so the old one on the id alone is created here.
    // Since every row has the same id, it would allow just one appliance.
    ASSERT_TRUE(db.exec(QStringLiteral("CREATE UNIQUE INDEX \"%1_index\" ON \"%1\" (\"tessura_appliance_id_h_STRING\")")
                            .arg(table)));
    ASSERT_TRUE(db.exec(QStringLiteral("INSERT INTO \"%1\" (\"tessura_appliance_id_h_STRING\", "
                                       "\"tessura_appliance_ip_h_STRING\", \"tessura_appliance_username_h_STRING\", "
                                       "\"tessura_appliance_status_h_STRING\") VALUES ('tessura_id_dyvkyt', "
                                       "'10.0.0.1', 'old-cipher', 'uptodate')")
                            .arg(table)));

    // The first opening converts the table. The second has to find nothing left to do and must not
    // lose the row or the new index.
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        CDBConnectionPool::getInstance()->reset();
        ASSERT_TRUE(CHIntent::setUpDatabase(db.path()));
    }
    QStringList indexed = indexColumns(db, table + QStringLiteral("_index"));
    indexed.sort();
    // The unique index now covers the id and the address together. Rows may share the fixed id as
    // long as their addresses differ.
    EXPECT_EQ(indexed, QStringList({QStringLiteral("tessura_appliance_id_h_STRING"),
                                    QStringLiteral("tessura_appliance_ip_h_STRING")}));

    bool ok = false;
    // The row went in without passing through the record class, so finding it by address shows
    // that the converted table works for lookups by the new key.
    const HSharedPtr old = CHIntent::findOne(table, ok, QStringLiteral("tessura_appliance_ip"), QStringLiteral("10.0.0.1"));
    ASSERT_FALSE(old.isNull());
    EXPECT_EQ(old->gs(QStringLiteral("tessura_appliance_id"), ok), QStringLiteral("tessura_id_dyvkyt"));
    EXPECT_EQ(old->gs(QStringLiteral("tessura_appliance_username"), ok), QStringLiteral("old-cipher"));

    // Its id is the default, the same tessura_id_dyvkyt that the old row has. The save succeeds
    // only because the index no longer covers the id alone.
    CTessuraApplianceData second;
    second.amm(QStringLiteral("tessura_appliance_ip"), QStringLiteral("10.0.0.2"));
    EXPECT_GT(second.save(-1, QString()), 0);
    CTessuraApplianceData twin;
    twin.amm(QStringLiteral("tessura_appliance_ip"), QStringLiteral("10.0.0.2"));
    {
        // Same id and same address as the second appliance, so the unique index refuses the row
        // and save returns 0. The count below stays at 2: the old row and the second one.
        EXPECT_EQ(twin.save(-1, QString()), 0);
    }
    EXPECT_EQ(db.count(table), 2);
}

// The node table as the version before the reboot watch made it, with a node given up as
// ActivateFailed: opened now, the table gains the column, the row keeps every value and reads as
// not watched (nor its order shown finished, nor a message held), and a watch saved afterwards
// is read back.
TEST(RecordSchemaTest, NodeTableOfAnEarlierVersionGainsTheRebootWatch)
{
    CTestDatabase db;
    ASSERT_TRUE(db.ready());
    const QString table = QStringLiteral("CNodeData");
    // Collects the columns the old table lacks, by prefix, so that the kind suffix does not
    // matter. The prefixes here, the pattern below and the expected count of 9 describe the same
    // set and have to be changed together.
    const auto watchColumns = [&db, &table] {
        QStringList names;
        for (const CColumnInfo& column : columnsOf(db, table)) {
            if (column.name.startsWith(QLatin1String("node_reboot_watched"))
                || column.name.startsWith(QLatin1String("node_order_shown_finished"))
                || column.name.startsWith(QLatin1String("node_run_message_id"))
                || column.name.startsWith(QLatin1String("node_outcome_taken_at"))
                || column.name.startsWith(QLatin1String("node_vyk_silent"))
                || column.name.startsWith(QLatin1String("node_reboot_required"))
                || column.name.startsWith(QLatin1String("node_state_write"))
                || column.name.startsWith(QLatin1String("node_owed_rule"))
                || column.name.startsWith(QLatin1String("node_profile_force_flag")))
                names.append(column.name);
        }
        return names;
    };
    QString create =
        db.value(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1"), {table}).toString();
    // Matches one column definition with the comma before it, so that cutting it out leaves a
    // valid column list. The type may carry a length in parentheses.
    const QRegularExpression watch(QStringLiteral(
        ",\\s*\"node_(reboot_watched|order_shown_finished|run_message_id|outcome_taken_at|vyk_silent|reboot_required|state_write|owed_rule|profile_force_flag)_h_[A-Z]+\" [A-Z]+(\\([0-9]+\\))?"));
    ASSERT_TRUE(create.contains(watch)) << create.toStdString();
    // Removes every match, not just the first. The assertion above proves only that there was one;
    // the check after the table is created proves that none of the nine is left.
    create.remove(watch);
    CDBConnectionPool::getInstance()->reset();
    ASSERT_TRUE(db.exec(QStringLiteral("DROP TABLE \"%1\"").arg(table)));
    ASSERT_TRUE(db.exec(create)) << create.toStdString();
    ASSERT_TRUE(watchColumns().isEmpty());
    // Names only four columns, all of which exist in the old layout, and leaves the rest to the
    // table's defaults.
    ASSERT_TRUE(db.exec(QStringLiteral("INSERT INTO \"%1\" (\"node_id_h_STRING\", \"node_state_h_LONGLONG\", "
                                       "\"node_message_id_h_LONGLONG\", \"node_uptime_h_LONGLONG\") VALUES ('esx1.lab', 25, 40, "
                                       "5000)")
                            .arg(table)))
        << create.toStdString();

    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        CDBConnectionPool::getInstance()->reset();
        ASSERT_TRUE(CHIntent::setUpDatabase(db.path()));
        // The count has to be 9 after each opening: the first adds the columns, the second must
        // neither add nor drop any.
        EXPECT_EQ(watchColumns().size(), 9);
    }
    bool ok = false;
    const HSharedPtr old = CHIntent::findOne(table, ok, QStringLiteral("node_id"), QStringLiteral("esx1.lab"));
    ASSERT_FALSE(old.isNull());
    // The three values inserted by hand have to survive the added columns unchanged.
    EXPECT_EQ(old->gi(QStringLiteral("node_state"), ok), 25);
    EXPECT_EQ(old->gi(QStringLiteral("node_message_id"), ok), 40);
    EXPECT_EQ(old->gi(QStringLiteral("node_uptime"), ok), 5000);
    // From here on the new columns are read for a row that was written without them. Each has to
    // give the member's default from the table at the top, such as false, 0, -1 or an empty text.
    EXPECT_FALSE(old->gb(QStringLiteral("node_reboot_watched"), ok));
    // Nor an order the appliance showed finished, nor a held message.
    EXPECT_FALSE(old->gb(QStringLiteral("node_order_shown_finished"), ok));
    EXPECT_EQ(old->gi(QStringLiteral("node_run_message_id"), ok), 0);
    // Nor an outcome answered as taken in the server settings: the time is not known (-1, which
    // no row this version writes holds), and the node manager has an outcome written there again.
    EXPECT_EQ(old->gll(QStringLiteral("node_outcome_taken_at"), ok), -1);
    // Nor an address found silent.
    EXPECT_EQ(old->gs(QStringLiteral("node_vyk_silent"), ok), QString());
    // Every getter overwrites ok, so this check speaks only for the read just before it. That is
    // why it is repeated after the reads that follow.
    EXPECT_TRUE(ok);
    // Nor a reboot-required text, as that version showed after a start.
    EXPECT_EQ(old->gs(QStringLiteral("node_reboot_required"), ok), QString());
    EXPECT_TRUE(ok);
    // Nor a state write into the server settings owed.
    EXPECT_EQ(old->gs(QStringLiteral("node_state_write"), ok), QString());
    EXPECT_TRUE(ok);
    // And the row is marked as written by a release that did not store its outcomes owed.
    EXPECT_EQ(old->gi(QStringLiteral("node_owed_rule"), ok), -1);
    EXPECT_TRUE(ok);
    // Nor the force flag its profile named: not known, so the order is compared by the rest.
    EXPECT_EQ(old->gi(QStringLiteral("node_profile_force_flag"), ok), -1);
    EXPECT_TRUE(ok);

    // The record was loaded with its id, so this save has to change the existing row. A second row
    // would be caught by the count of 1 at the end.
    old->amm(QStringLiteral("node_reboot_watched"), true);
    EXPECT_GT(old->save(-1, QString()), 0);
    const HSharedPtr again = CHIntent::findOne(table, ok, QStringLiteral("node_id"), QStringLiteral("esx1.lab"));
    ASSERT_FALSE(again.isNull());
    EXPECT_TRUE(again->gb(QStringLiteral("node_reboot_watched"), ok));
    // Saving the new flag must not disturb a value that was there before the column was added.
    EXPECT_EQ(again->gi(QStringLiteral("node_state"), ok), 25);
    EXPECT_EQ(db.count(table), 1);
}

TEST(RecordSchemaTest, EveryRecordClassIsLinkedAndRegistered)
{
    // Equal sizes, together with each class of the table being found in the list, mean that the
    // two name the same classes. A class added to only one of them fails here.
    const QList<const std::type_info*> linked = linkRecordClasses();
    EXPECT_EQ(linked.size(), recordShapes().size());
    for (const CRecordShape& shape : recordShapes()) {
        SCOPED_TRACE(shape.className.toStdString());
        // Compares the type_info objects and not their addresses, since the same type may be
        // described by more than one object.
        EXPECT_TRUE(std::any_of(linked.cbegin(), linked.cend(),
                                [&](const std::type_info* type) { return *type == *shape.type; }));
        EXPECT_TRUE(CHIntent::isClassRegistered(shape.className));
    }
}

} // namespace
