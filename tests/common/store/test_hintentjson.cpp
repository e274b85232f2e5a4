// JSON text of CHIntent trees and trees from JSON text.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "hintent.h"
#include "hintentinheritor.h"
#include "common/logcapture.h"
#include "registerhelper.h"

namespace {

// A record whose class name can stand as a key in a document.
class CJsonTestRecord : public CHIntentInheritor
{
public:
    // The initial values fix the members' types, and FillsRegisteredClassesByKey depends on them:
    // count is an integer, node_id a text and weights a list of doubles.
    CJsonTestRecord()
    {
        setName(QStringLiteral("CJsonTestRecord"));
        addModifyMember(QStringLiteral("node_id"), QStringLiteral("none"));
        addModifyMember(QStringLiteral("count"), 0);
        addModifyMember(QStringLiteral("weights"), DoubleList());
        enableActiveRecord();
    }
    CJsonTestRecord(const CJsonTestRecord&) = default;
    ~CJsonTestRecord() override = default;
    // clone copies the current members while instance starts again from the constructor's values.
    // Both return a new object that the caller has to own; the tests wrap clones in HSharedPtr.
    CJsonTestRecord* clone() const override { return new CJsonTestRecord(*this); }
    CJsonTestRecord* instance() const override { return new CJsonTestRecord(); }
};
// Registration lets the reader build this class when it meets the key CJsonTestRecord; an
// unregistered key such as "plain" gives a generic object.
REGISTER_HINTENT_CLASS(CJsonTestRecord);

// Reads up to the first NUL, so texts with an embedded NUL have to be put together with QChar or
// with an explicit length.
QString n(const char* text)
{
    return QString::fromUtf8(text);
}

// A management processor's description of one server, as its REST interface answers it.
const char kRestDocument[] = R"json({
  "@odata.id": "/rest/v1/Systems/1",
  "Id": "1",
  "Name": "Computer System",
  "PowerState": "On",
  "MemoryGiB": 256,
  "UptimeMs": 1700000000000,
  "InletTemperature": 21.5,
  "Healthy": true,
  "AssetTag": null,
  // firmware as the processor lists it
  "Bios": {"Current": {"VersionString": "U30 v2.54 (10/26/2023)"}},
  "Boot": {"Targets": ["None", "Pxe", "Hdd"], "Override": "Disabled"},
  "Links": {"Chassis": [{"@odata.id": "/rest/v1/Chassis/1"}, {"@odata.id": "/rest/v1/Chassis/2"}]},
  "FanPercent": [40, 42, 38],
  "Voltages": [1.2, 3.3, 12],
  /* free text from the processor */
  "Description": "line\nnext\ttab \"quoted\" back\\slash caf\u00e9 \u0001"
})json";

int typeOf(const HSharedPtr& object, const char* member)
{
    return object->type(n(member));
}

// Holds no state. read uses the one-argument conversion, which returns null for an empty object as
// well as for a failure, so tests that must tell these apart call the form with ok.
class HIntentJsonTest : public ::testing::Test
{
protected:
    // Reads text that must convert.
    static HSharedPtr read(const QString& text) { return CHIntent::toHIntentFromJson(text); }

    // Writes one object and reads it back.
    static HSharedPtr roundTrip(const CHIntent& object)
    {
        return read(object.toJsonFromHIntent());
    }
};

TEST_F(HIntentJsonTest, ReadsRestDocument)
{
    // The text contains a line comment and a block comment, so this also checks that the reader
    // accepts both.
    const HSharedPtr doc = read(QString::fromUtf8(kRestDocument));
    ASSERT_FALSE(doc.isNull());
    bool ok = false;
    EXPECT_EQ(doc->getName(), n("anonymous"));
    EXPECT_EQ(doc->gs(n("@odata.id"), ok), n("/rest/v1/Systems/1"));
    EXPECT_EQ(typeOf(doc, "MemoryGiB"), QMetaType::LongLong);
    EXPECT_EQ(doc->gll(n("MemoryGiB"), ok), 256);
    // A millisecond stamp needs 64 bits and must stay an exact integer.
    EXPECT_EQ(typeOf(doc, "UptimeMs"), QMetaType::LongLong);
    EXPECT_EQ(doc->gll(n("UptimeMs"), ok), Q_INT64_C(1700000000000));
    EXPECT_EQ(typeOf(doc, "InletTemperature"), QMetaType::Double);
    EXPECT_DOUBLE_EQ(doc->gd(n("InletTemperature"), ok), 21.5);
    EXPECT_EQ(typeOf(doc, "Healthy"), QMetaType::Bool);
    EXPECT_TRUE(doc->gb(n("Healthy"), ok));

    // A null becomes an empty child that is present, hence ok is true. It is called CHIntent,
    // unlike other children, which take the name of their key.
    const HSharedPtr assetTag = doc->gh(n("AssetTag"), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(assetTag->getName(), n("CHIntent"));
    EXPECT_TRUE(assetTag->getMemberList().isEmpty());

    // The path starts below the root: Bios is the first step and Current the second.
    const HSharedPtr version = doc->getTreePathHIntent({n("Bios"), n("Current")});
    ASSERT_FALSE(version.isNull());
    EXPECT_EQ(version->getName(), n("Current"));
    EXPECT_EQ(version->getParent()->getName(), n("Bios"));
    // The closing parenthesis followed by a quote in this value would end a plain raw string,
    // which is why kRestDocument uses the json delimiter.
    EXPECT_EQ(version->gs(n("VersionString"), ok), n("U30 v2.54 (10/26/2023)"));

    const HSharedPtr boot = doc->gh(n("Boot"), ok);
    EXPECT_EQ(boot->gsl(n("Targets"), ok), (QStringList{n("None"), n("Pxe"), n("Hdd")}));

    const HSharedPtr links = doc->gh(n("Links"), ok);
    const HIntentList chassis = links->ghl(n("Chassis"), ok);
    ASSERT_EQ(chassis.size(), 2);
    EXPECT_EQ(chassis.at(1)->getName(), n("Chassis"));
    // The parent of a list element is the object that owns the member, here Links; the list itself
    // is no level of the tree.
    EXPECT_EQ(chassis.at(1)->getParent(), links.data());
    EXPECT_EQ(chassis.at(1)->gs(n("@odata.id"), ok), n("/rest/v1/Chassis/2"));

    EXPECT_EQ(doc->gil(n("FanPercent"), ok), (IntList{40, 42, 38}));
    EXPECT_TRUE(ok);
    // One fractional number makes the whole list a list of doubles, so 12 comes back as 12.0,
    // while FanPercent with integers alone stays an integer list.
    EXPECT_EQ(doc->gdl(n("Voltages"), ok), (DoubleList{1.2, 3.3, 12.0}));
    EXPECT_TRUE(ok);
    // In the raw document the escapes are still backslash sequences that the reader has to decode;
    // in the expected text the compiler has already decoded them.
    EXPECT_EQ(doc->gs(n("Description"), ok), n("line\nnext\ttab \"quoted\" back\\slash caf\u00e9 \u0001"));
}

TEST_F(HIntentJsonTest, WritesValueTextOfEveryKind)
{
    // Some lambdas below hold a reference to this object, so it has to outlive the loop that runs
    // them.
    CHIntent child(n("Oem"));
    child.amm(n("State"), n("Enabled"));
    // fill adds the members to an empty object, json is the complete text expected for it, and
    // label names the case in a failure.
    struct Case {
        const char* label;
        std::function<void(CHIntent&)> fill;
        QString json;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integral doubles are written without a fraction, 2.0 as 2, and empty lists of different
    // kinds all become []. Reading therefore cannot restore these types, as
    // RoundTripLosesWhatTheFormatCannotCarry shows.
    const Case cases[] = {
        {"text", [](CHIntent& o) { o.amm(n("v"), n("abc")); }, n(R"({"v":"abc"})")},
        {"negative", [](CHIntent& o) { o.amm(n("v"), -1); }, n(R"({"v":-1})")},
        {"64-bit", [](CHIntent& o) { o.amm(n("v"), std::numeric_limits<qlonglong>::min()); },
         n(R"({"v":-9223372036854775808})")},
        {"integral double", [](CHIntent& o) { o.amm(n("v"), 2.0); }, n(R"({"v":2})")},
        {"half", [](CHIntent& o) { o.amm(n("v"), 0.5); }, n(R"({"v":0.5})")},
        // Every digit that the value needs, and no more.
        {"pi", [](CHIntent& o) { o.amm(n("v"), 3.14159265); }, n(R"({"v":3.14159265})")},
        {"million", [](CHIntent& o) { o.amm(n("v"), 1234567.0); }, n(R"({"v":1234567})")},
        {"tiny", [](CHIntent& o) { o.amm(n("v"), 0.00001); }, n(R"({"v":1e-05})")},
        {"sum", [](CHIntent& o) { o.amm(n("v"), 0.1 + 0.2); }, n(R"({"v":0.30000000000000004})")},
        {"nan", [nan](CHIntent& o) { o.amm(n("v"), nan); }, n(R"({"v":null})")},
        {"bool", [](CHIntent& o) { o.amm(n("v"), true); }, n(R"({"v":true})")},
        {"strings", [](CHIntent& o) { o.amm(n("v"), QStringList{n("a\"b"), n("c")}); }, n(R"({"v":["a\"b","c"]})")},
        {"ints", [](CHIntent& o) { o.amm(n("v"), IntList{3, 7}); }, n(R"({"v":[3,7]})")},
        {"doubles", [](CHIntent& o) { o.amm(n("v"), DoubleList{0.5, 2}); }, n(R"({"v":[0.5,2]})")},
        {"bools", [](CHIntent& o) { o.amm(n("v"), BoolList{true, false}); }, n(R"({"v":[true,false]})")},
        {"empty strings", [](CHIntent& o) { o.amm(n("v"), QStringList()); }, n(R"({"v":[]})")},
        {"empty ints", [](CHIntent& o) { o.amm(n("v"), IntList()); }, n(R"({"v":[]})")},
        {"empty children", [](CHIntent& o) { o.amm(n("v"), HIntentList(), false); }, n(R"({"v":[]})")},
        // The child's own name never appears, only the member that holds it.
        {"child", [&child](CHIntent& o) { o.amm(n("Health"), &child, false); },
         n(R"({"Health":{"State":"Enabled"}})")},
        {"children",
         [&child](CHIntent& o) { o.amm(n("v"), HIntentList{HSharedPtr(child.clone()), HSharedPtr(child.clone())}, false); },
         n(R"({"v":[{"State":"Enabled"},{"State":"Enabled"}]})")},
        {"nothing", [](CHIntent&) {}, n("{}")},
        // A name from a peer's key is escaped like any text.
        {"quoted name", [](CHIntent& o) { o.amm(n("a\"b"), 1); }, n(R"({"a\"b":1})")},
    };
    for (const Case& c : cases) {
        // The name of the root does not appear in the output, just as a child's own name does not.
        CHIntent object(n("holder"));
        c.fill(object);
        EXPECT_EQ(object.toJsonFromHIntent(), c.json) << c.label;
        // Both writers have to produce the same text for every case.
        EXPECT_EQ(object.generateJson(), c.json) << c.label;
    }
}

TEST_F(HIntentJsonTest, LeavesRecordMembersOutAtEveryLevel)
{
    CJsonTestRecord record;
    // h_id is given a real value, so its absence from the text shows that the writer skips it and
    // not that it was unset.
    record.amm(n("h_id"), 7);
    record.amm(n("node_id"), n("abc"));
    // Taken out to leave node_id as the only member of the record's own; otherwise count and
    // weights would be written too.
    record.removeMember(n("count"));
    record.removeMember(n("weights"));
    EXPECT_EQ(record.toJsonFromHIntent(), n(R"({"node_id":"abc"})"));

    // With its own members gone, only the members of an active record remain, and none of them may
    // reach the text.
    CJsonTestRecord bare;
    bare.removeMember(n("node_id"));
    bare.removeMember(n("count"));
    bare.removeMember(n("weights"));
    EXPECT_EQ(bare.toJsonFromHIntent(), n("{}"));

    // The record now sits two levels below the root, where the same members have to be left out.
    CHIntent level1(n("level1"));
    level1.amm(n("record"), &record, false);
    CHIntent root(n("root"));
    root.amm(n("level1"), &level1, false);
    EXPECT_EQ(root.toJsonFromHIntent(), n(R"({"level1":{"record":{"node_id":"abc"}}})"));
}

TEST_F(HIntentJsonTest, EscapesTexts)
{
    struct Case {
        QString text;
        QString escaped;
    };
    // Slash, DEL and non-ASCII characters pass unchanged. A backslash and a quote, two characters,
    // become four. The bell literal is split after \x07 because the e of "esc" is a hex digit and
    // would be taken into the escape.
    const Case cases[] = {
        {n("plain/text"), n("plain/text")},
        {n("\\\""), n("\\\\\\\"")},
        {n("a\nb\rc\td\be\ff"), n("a\\nb\\rc\\td\\be\\ff")},
        // Raw control characters are invalid inside JSON strings.
        {n("bell\x07" "esc\x1b" "nul") + QChar(0) + n("end"), n("bell\\u0007esc\\u001bnul\\u0000end")},
        {n("\x1f\x7f"), n("\\u001f\x7f")},
        {n("caf\u00e9 \u4e2d \U0001F600"), n("caf\u00e9 \u4e2d \U0001F600")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CHIntent::removeJSONSpecialCharacters(c.text), c.escaped) << c.text.toStdString();

    // Every control character goes out in a form that a strict parser takes back unchanged.
    QString all;
    // Collects the 32 characters from U+0000 to U+001F; with the four appended below the text has
    // 36.
    for (ushort c = 0; c < 0x20; ++c)
        all.append(QChar(c));
    all.append(n("\\\"/\u00e9"));
    CHIntent object(n("o"));
    object.amm(n("text"), all);
    const std::string json = object.toJsonFromHIntent().toStdString();
    // Parses with a reader built here instead of CHIntent's own conversion, so a wrong escape that
    // CHIntent would undo on reading cannot go unnoticed.
    Json::CharReaderBuilder builder;
    Json::Value strictRoot;
    std::string errors;
    // newCharReader hands over ownership of the reader, so the unique_ptr has to delete it.
    std::unique_ptr<Json::CharReader> strict(builder.newCharReader());
    ASSERT_TRUE(strict->parse(json.data(), json.data() + json.size(), &strictRoot, &errors)) << errors;
    // The text begins with U+0000, so both conversions have to go by length; one that stopped at a
    // NUL would return an empty string.
    EXPECT_EQ(QString::fromStdString(strictRoot["text"].asString()), all);

    const HSharedPtr back = roundTrip(object);
    ASSERT_FALSE(back.isNull());
    bool ok = false;
    EXPECT_EQ(back->gs(n("text"), ok), all);
}

TEST_F(HIntentJsonTest, RoundTripsEveryKind)
{
    CHIntent child(n("ignoredName"));
    child.amm(n("label"), n("x"));
    CJsonTestRecord record;
    record.amm(n("h_id"), 12);
    record.amm(n("node_id"), n("esx1"));

    CHIntent object(n("source"));
    object.amm(n("text"), n("t\u00e9xt \"q\""));
    object.amm(n("emptyText"), QString());
    object.amm(n("small"), -5);
    object.amm(n("stamp"), Q_INT64_C(1700000000000));
    // The largest 64-bit value would change if it passed through a double, which has only 53 bits
    // of precision.
    object.amm(n("max"), std::numeric_limits<qlonglong>::max());
    object.amm(n("fraction"), 0.1);
    object.amm(n("precise"), 3.14159265358979);
    object.amm(n("tiny"), 1e-300);
    object.amm(n("flag"), false);
    object.amm(n("strings"), QStringList{n("a"), n("b")});
    // The second number does not fit into 32 bits, so the elements of an IntList have to keep 64.
    object.amm(n("ints"), IntList{3, Q_INT64_C(-9000000000)});
    object.amm(n("doubles"), DoubleList{0.5, 2.0, 1e21});
    object.amm(n("child"), &child, false);
    // The list owns clones because child and record live on the stack and must not be deleted by a
    // shared pointer. It mixes a plain object with a record on purpose.
    object.amm(n("children"), HIntentList{HSharedPtr(child.clone()), HSharedPtr(record.clone())}, false);

    const HSharedPtr back = roundTrip(object);
    ASSERT_FALSE(back.isNull());
    bool ok = false;
    EXPECT_EQ(back->getName(), n("anonymous"));
    EXPECT_EQ(back->gs(n("text"), ok), n("t\u00e9xt \"q\""));
    // An empty text stays a text; it is not turned into a null, which would come back as a child
    // object.
    EXPECT_EQ(back->type(n("emptyText")), QMetaType::QString);
    EXPECT_EQ(back->gll(n("small"), ok), -5);
    EXPECT_EQ(back->gll(n("stamp"), ok), Q_INT64_C(1700000000000));
    EXPECT_EQ(back->type(n("stamp")), QMetaType::LongLong);
    EXPECT_EQ(back->gll(n("max"), ok), std::numeric_limits<qlonglong>::max());
    // Doubles come back bit for bit.
    EXPECT_EQ(back->gd(n("fraction"), ok), 0.1);
    // EXPECT_EQ asks for the exact value, where EXPECT_DOUBLE_EQ would let a difference of a few
    // units in the last place pass.
    EXPECT_EQ(back->gd(n("precise"), ok), 3.14159265358979);
    EXPECT_EQ(back->gd(n("tiny"), ok), 1e-300);
    EXPECT_EQ(back->type(n("flag")), QMetaType::Bool);
    EXPECT_FALSE(back->gb(n("flag"), ok));
    EXPECT_EQ(back->gsl(n("strings"), ok), (QStringList{n("a"), n("b")}));
    EXPECT_EQ(back->gil(n("ints"), ok), (IntList{3, Q_INT64_C(-9000000000)}));
    EXPECT_EQ(back->gdl(n("doubles"), ok), (DoubleList{0.5, 2.0, 1e21}));
    EXPECT_TRUE(ok);

    // Children are named after the key that holds them.
    const HSharedPtr readChild = back->gh(n("child"), ok);
    ASSERT_FALSE(readChild.isNull());
    EXPECT_EQ(readChild->getName(), n("child"));
    EXPECT_EQ(readChild->gs(n("label"), ok), n("x"));
    const HIntentList children = back->ghl(n("children"), ok);
    ASSERT_EQ(children.size(), 2);
    // The record, too, takes its name from the key: its class name is not in the text, so nothing
    // points the reader to CJsonTestRecord.
    EXPECT_EQ(children.at(1)->getName(), n("children"));
    EXPECT_EQ(children.at(1)->gs(n("node_id"), ok), n("esx1"));
    // The record members were never written.
    EXPECT_FALSE(children.at(1)->hasMember(n("h_id")));
}

TEST_F(HIntentJsonTest, RoundTripLosesWhatTheFormatCannotCarry)
{
    // Each member here is written as valid JSON, but its text no longer tells which type it had.
    CHIntent object(n("source"));
    object.amm(n("integral"), 2.0);
    object.amm(n("integralList"), DoubleList{2.0, 3.0});
    object.amm(n("bools"), BoolList{true, false});
    object.amm(n("emptyInts"), IntList());
    object.amm(n("emptyChildren"), HIntentList(), false);
    object.amm(n("notANumber"), std::numeric_limits<double>::infinity());

    const HSharedPtr back = roundTrip(object);
    ASSERT_FALSE(back.isNull());
    bool ok = false;
    // 2.0 is written as 2, and a number without fraction or exponent is read as an integer.
    EXPECT_EQ(back->type(n("integral")), QMetaType::LongLong);
    EXPECT_EQ(back->gll(n("integral"), ok), 2);
    EXPECT_EQ(back->gil(n("integralList"), ok), (IntList{2, 3}));
    // A single bool keeps its type, but a list of them is read as texts.
    EXPECT_EQ(back->gsl(n("bools"), ok), (QStringList{n("true"), n("false")}));
    // An empty array says nothing about its elements, so the empty integers and the empty children
    // both return as an empty string list.
    EXPECT_EQ(back->type(n("emptyInts")), QMetaType::QStringList);
    EXPECT_EQ(back->lcount(n("emptyChildren")), 0);
    EXPECT_EQ(back->type(n("emptyChildren")), QMetaType::QStringList);
    // JSON has no infinity: it comes back as an empty child, as every null does.
    EXPECT_EQ(back->type(n("notANumber")), qMetaTypeId<HSharedPtr>());
}

TEST_F(HIntentJsonTest, ReadsNumbersByRange)
{
    // Only the field that matches type is compared: integer for LongLong, real for Double. The
    // other is left at 0.
    struct Case {
        const char* json;
        int type;
        qlonglong integer;
        double real;
    };
    // The spelling decides before the value does: 1.0 and 1e3 are whole numbers but have a point
    // or an exponent, so they become doubles. Without either, 9223372036854775807 is the last
    // integer, and one more becomes a double.
    const Case cases[] = {
        {R"({"v":1})", QMetaType::LongLong, 1, 0},
        {R"({"v":-5})", QMetaType::LongLong, -5, 0},
        {R"({"v":2147483648})", QMetaType::LongLong, Q_INT64_C(2147483648), 0},
        {R"({"v":10000000000})", QMetaType::LongLong, Q_INT64_C(10000000000), 0},
        {R"({"v":9223372036854775807})", QMetaType::LongLong, std::numeric_limits<qlonglong>::max(), 0},
        {R"({"v":-9223372036854775808})", QMetaType::LongLong, std::numeric_limits<qlonglong>::min(), 0},
        {R"({"v":9223372036854775808})", QMetaType::Double, 0, 9223372036854775808.0},
        {R"({"v":1.0})", QMetaType::Double, 0, 1.0},
        {R"({"v":1e3})", QMetaType::Double, 0, 1000.0},
        {R"({"v":1.7e+12})", QMetaType::Double, 0, 1.7e12},
    };
    for (const Case& c : cases) {
        const HSharedPtr tree = read(n(c.json));
        ASSERT_FALSE(tree.isNull()) << c.json;
        bool ok = false;
        EXPECT_EQ(tree->type(n("v")), c.type) << c.json;
        if (c.type == QMetaType::LongLong) {
            EXPECT_EQ(tree->gll(n("v"), ok), c.integer) << c.json;
        } else {
            // The exact comparison holds for 9223372036854775808 too, because it is 2 to the power
            // of 63 and a double represents it without rounding.
            EXPECT_EQ(tree->gd(n("v"), ok), c.real) << c.json;
        }
    }
}

TEST_F(HIntentJsonTest, ReadsArraysByContent)
{
    struct Case {
        const char* json;
        int type;
        QStringList texts;  // for STRINGLIST
        int children;       // for HINTENTLIST
    };
    const int stringList = QMetaType::QStringList;
    // The ids of these list types are looked up through qMetaTypeId because, unlike QStringList,
    // they have no constant in QMetaType.
    const int childList = qMetaTypeId<HIntentList>();
    const int intList = qMetaTypeId<IntList>();
    const int doubleList = qMetaTypeId<DoubleList>();
    // An array that begins with an object becomes a child list and loses the text after it; one
    // that begins with a text becomes a string list and loses the object. Numbers mixed with a
    // text are turned into texts. 18446744073709551615 exceeds a signed 64-bit integer, so that
    // list becomes doubles.
    const Case cases[] = {
        {R"({"v":["a",{"x":1}]})", stringList, {n("a")}, 0},
        {R"({"v":[{"x":1},{"x":2},"a"]})", childList, {}, 2},
        {R"({"v":[true,null]})", stringList, {n("true"), QString()}, 0},
        {R"({"v":[]})", stringList, {}, 0},
        {R"({"v":[1,"a",2.5]})", stringList, {n("1"), n("a"), n("2.5")}, 0},
        {R"({"v":[[1],[2],"a"]})", stringList, {n("a")}, 0},
        {R"({"v":[1,2]})", intList, {}, 0},
        {R"({"v":[1,2.5]})", doubleList, {}, 0},
        {R"({"v":[1,18446744073709551615]})", doubleList, {}, 0},
    };
    for (const Case& c : cases) {
        const HSharedPtr tree = read(n(c.json));
        ASSERT_FALSE(tree.isNull()) << c.json;
        bool ok = false;
        EXPECT_EQ(tree->type(n("v")), c.type) << c.json;
        if (c.type == stringList) {
            EXPECT_EQ(tree->gsl(n("v"), ok), c.texts) << c.json;
        }
        if (c.type == childList) {
            const HIntentList children = tree->ghl(n("v"), ok);
            ASSERT_EQ(children.size(), c.children) << c.json;
            // List elements are named after the key of their array, here v.
            EXPECT_EQ(children.first()->getName(), n("v"));
        }
    }
}

TEST_F(HIntentJsonTest, FillsRegisteredClassesByKey)
{
    // Each value tests one way of meeting a declared member: count has a fraction for an integer,
    // node_id a number for a text, weights integers for doubles, and extra is not declared at all.
    const HSharedPtr tree =
        read(n(R"({"CJsonTestRecord":{"count":2.7,"node_id":5,"weights":[1,2],"extra":"e"},"plain":{"a":1}})"));
    ASSERT_FALSE(tree.isNull());
    bool ok = false;
    const HSharedPtr record = tree->gh(n("CJsonTestRecord"), ok);
    ASSERT_FALSE(record.isNull());
    // The cast proves that the reader created the registered class and not a generic object that
    // only carries its name.
    EXPECT_NE(dynamic_cast<CJsonTestRecord*>(record.data()), nullptr);
    EXPECT_TRUE(record->isActiveRecord());
    // The document has no h_id, so the -1 comes from the record itself.
    EXPECT_EQ(record->gll(n("h_id"), ok), -1);
    // A number fits a numeric member; a number does not replace a declared text.
    EXPECT_EQ(record->type(n("count")), QMetaType::LongLong);
    // The fraction is cut off, not rounded: 2.7 becomes 2, where rounding would give 3.
    EXPECT_EQ(record->gll(n("count"), ok), 2);
    EXPECT_EQ(record->gs(n("node_id"), ok), n("none"));
    // Integral numbers fill a declared list of doubles.
    EXPECT_EQ(record->gdl(n("weights"), ok), (DoubleList{1.0, 2.0}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(record->gs(n("extra"), ok), n("e"));
    const HSharedPtr plain = tree->gh(n("plain"), ok);
    EXPECT_EQ(dynamic_cast<CJsonTestRecord*>(plain.data()), nullptr);
}

TEST_F(HIntentJsonTest, EmptyObjectIsToldApartFromFailure)
{
    // One capture covers the whole test, so the single message expected at the end also proves
    // that the calls on empty objects logged nothing.
    ScopedLogCapture log;
    // The short form has no flag and returns null for an empty object, exactly as it does for a
    // failure.
    EXPECT_TRUE(CHIntent::toHIntentFromJson(n("{}")).isNull());
    EXPECT_TRUE(CHIntent::toHIntentFromJson(n(" { } ")).isNull());
    bool ok = false;
    const HSharedPtr empty = CHIntent::toHIntentFromJson(n("{}"), ok);
    // A valid empty answer is not an error: nothing is logged for it.
    EXPECT_EQ(log.messages(), QStringList());
    EXPECT_TRUE(ok);
    ASSERT_FALSE(empty.isNull());
    EXPECT_EQ(empty->getName(), n("anonymous"));
    EXPECT_TRUE(empty->getMemberList().isEmpty());

    // Set to true again so that the failed call has to clear it.
    ok = true;
    EXPECT_TRUE(CHIntent::toHIntentFromJson(n("{"), ok).isNull());
    EXPECT_FALSE(ok);
    ASSERT_EQ(log.messages().size(), 1);
    EXPECT_TRUE(log.messages().first().startsWith(n("JSON conversion failed")));
}

TEST_F(HIntentJsonTest, RefusesBadInputWithoutCrashing)
{
    // Nesting this deep can exhaust the stack of a recursive parser, so the text has to be turned
    // down by its depth.
    const QString deepArrays(100000, QLatin1Char('['));
    QString deepObjects;
    for (int i = 0; i < 100000; ++i)
        deepObjects.append(n("{\"a\":"));
    // Covers blank texts, roots that are not objects, truncated or malformed members, a trailing
    // comma, half of a surrogate pair, an unclosed comment, and deep nesting by arrays, by objects
    // and by arrays inside an object.
    const QString cases[] = {
        QString(),
        n("   "),
        n("[1,2]"),
        n("\"text\""),
        n("42"),
        n("{"),
        n(R"({"a":})"),
        n(R"({"a":1,})"),
        n(R"({"a":"unterminated)"),
        n(R"({"a":nul})"),
        n(R"({"a":"\ud800"})"),
        n(R"({"a":1 /* open comment)"),
        deepArrays,
        deepObjects,
        n("{\"a\":") + deepArrays,
    };
    for (const QString& text : cases) {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        bool ok = true;
        // Only the first 40 characters are printed, since the deep cases run to 100000 characters
        // and more.
        EXPECT_TRUE(CHIntent::toHIntentFromJson(text, ok).isNull()) << text.left(40).toStdString();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(CHIntent::toHIntentFromJson(text).isNull());
        const std::string printed = log.text().toStdString();
        EXPECT_NE(printed.find("JSON conversion failed"), std::string::npos) << text.left(40).toStdString();
    }
}

// A text is one object: blanks and comments may follow it, anything else fails the text
// instead of being dropped unread; an empty object with something after it is a failure too.
TEST_F(HIntentJsonTest, ContentAfterTheRootObjectIsRefused)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    // A form feed is refused because JSON counts only space, tab, line feed and carriage return as
    // blanks. A comment may follow the root, but a second object after that comment still fails
    // the text.
    const Case cases[] = {
        {R"({"a":1})", true},
        {"{\"a\":1}\n", true},
        {"{\"a\":1} \t\r\n ", true},
        {"{\"a\":1}\n// end of answer", true},
        {"{\"a\":1}/* end */\n", true},
        {R"({"a":1}{"b":2})", false},
        {R"({"a":1} {"a":2})", false},
        {R"({"a":1}x)", false},
        {R"({"a":1},)", false},
        {R"({"a":1}})", false},
        {R"({"a":1}[])", false},
        {R"({"a":1}null)", false},
        {R"({"a":1}"tail")", false},
        {"{\"a\":1}// note\n{\"b\":2}", false},
        {R"({"a":1}/)", false},
        {"{\"a\":1}\f", false},
        {R"({}{"a":1})", false},
        {"{} x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        // Starts as the opposite of the expected result, so the conversion has to set it in both
        // directions.
        bool ok = !c.accepted;
        const HSharedPtr tree = CHIntent::toHIntentFromJson(n(c.text), ok);
        const HSharedPtr single = CHIntent::toHIntentFromJson(n(c.text));
        const std::string printed = log.text().toStdString();
        EXPECT_EQ(ok, c.accepted);
        EXPECT_EQ(tree.isNull(), !c.accepted);
        EXPECT_EQ(single.isNull(), !c.accepted);
        if (!c.accepted) {
            EXPECT_NE(printed.find("JSON conversion failed"), std::string::npos);
        } else if (!tree.isNull()) {
            bool found = false;
            EXPECT_EQ(tree->gll(n("a"), found), 1);
            // The member list is compared as a whole, so nothing from the blanks or comments after
            // the root may have entered the tree.
            EXPECT_EQ(tree->getMemberList(), QStringList{n("a")});
        }
    }
    // An empty object followed by blanks or a comment keeps its contract: no tree from the short
    // form, an empty one and no failure from the other.
    ScopedLogCapture log;
    bool ok = false;
    EXPECT_TRUE(CHIntent::toHIntentFromJson(n("{}\n")).isNull());
    EXPECT_FALSE(CHIntent::toHIntentFromJson(n("{} /* none */"), ok).isNull());
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.messages(), QStringList());
}

TEST_F(HIntentJsonTest, NestingLimitCountsObjectsAndArrays)
{
    // Wraps levels - 1 objects around a leaf object: nested(3) gives {"a":{"a":{"leaf":...}}}. The
    // leaf's text holds six opening brackets without partners, which a depth count that looked
    // inside strings would add to the level.
    auto nested = [](int levels) {
        QString text;
        for (int i = 1; i < levels; ++i)
            text.append(n("{\"a\":"));
        text.append(n("{\"leaf\":\"[[[{{{\"}"));
        for (int i = 1; i < levels; ++i)
            text.append(QLatin1Char('}'));
        return text;
    };
    const HSharedPtr deepest = read(nested(CHIntent::m_maxNestingDepth));
    ASSERT_FALSE(deepest.isNull());
    QStringList path;
    // The root is no step of the path, so a tree of m_maxNestingDepth levels needs one step less.
    for (int i = 1; i < CHIntent::m_maxNestingDepth; ++i)
        path.append(n("a"));
    const HSharedPtr leaf = deepest->getTreePathHIntent(path);
    ASSERT_FALSE(leaf.isNull());
    bool ok = false;
    EXPECT_EQ(leaf->gs(n("leaf"), ok), n("[[[{{{"));
    // A single further level is enough for a refusal, which fixes the limit exactly.
    EXPECT_TRUE(read(nested(CHIntent::m_maxNestingDepth + 1)).isNull());
}

// A document is read up to CHIntent::m_maxNodes nodes: every value counts, and a name or
// string one more for every m_textCharsPerNode characters. Past that it is refused whatever its
// shape, with the cause in the log, instead of costing a few hundred bytes for each of millions
// of tiny values. Both entries, from bytes and from text, hold the same limit.
TEST_F(HIntentJsonTest, DocumentsPastTheNodeLimitAreRefused)
{
    const int limit = CHIntent::m_maxNodes;
    const int perNode = CHIntent::m_textCharsPerNode;
    // {"a":[item,...]<tail>}: the root, the array and its items are count + 2 values.
    const auto list = [](const char* item, int count, const QByteArray& tail = QByteArray()) {
        QByteArray text("{\"a\":[");
        // Each item takes its own length plus a comma, and the 8 covers the six characters before
        // the first item and the two closing brackets.
        text.reserve(count * int(qstrlen(item) + 1) + tail.size() + 8);
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                text += ',';
            text += item;
        }
        return text + "]" + tail + "}";
    };
    // One more member holding a string (or named by one) of this many characters.
    const auto text = [](int characters) { return ",\"s\":\"" + QByteArray(characters, 'x') + "\""; };
    const auto name = [](int characters) { return ",\"" + QByteArray(characters, 'k') + "\":1"; };
    struct Case {
        const char* name;
        QByteArray json;
        int items; // of "a" when accepted; -1: refused
    };
    // With limit - 2 numbers, the root and the array bring the count to exactly the limit. Objects
    // of one member count twice, once for the object and once for its number, so limit / 2 of them
    // already exceed it. Nine units of text instead of eight bring limit - 11 items to limit + 1,
    // whether the text is a value or a name.
    const Case cases[] = {
        {"numbers up to the limit", list("0", limit - 2), limit - 2},
        {"one number more", list("0", limit - 1), -1},
        {"empty arrays", list("[]", limit - 1), -1},
        {"empty objects", list("{}", limit - 1), -1},
        {"objects of one member", list("{\"k\":0}", limit / 2), -1},
        {"empty strings", list("\"\"", limit - 1), -1},
        {"nulls", list("null", limit - 1), -1},
        // root, array, items, the string member and 8 more for its length: the limit exactly
        {"a long string within", list("0", limit - 11, text(perNode * 8)), limit - 11},
        {"a long string past", list("0", limit - 11, text(perNode * 9)), -1},
        {"a long name past", list("0", limit - 11, name(perNode * 9)), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fromBytes : {true, false}) {
            ScopedLogCapture log(ScopedLogCapture::Unwrapped);
            // Starts as the opposite of the expected result, so a call that leaves it untouched
            // fails the case.
            bool ok = c.items < 0;
            const HSharedPtr tree = fromBytes ? CHIntent::toHIntentFromJsonUtf8(c.json, ok)
                                              : CHIntent::toHIntentFromJson(QString::fromUtf8(c.json), ok);
            const QString printed = log.text();
            if (c.items >= 0) {
                ASSERT_FALSE(tree.isNull()) << printed.toStdString();
                EXPECT_TRUE(ok);
                EXPECT_EQ(tree->lcount(n("a")), c.items);
                EXPECT_FALSE(printed.contains(n("refused")));
            } else {
                EXPECT_TRUE(tree.isNull());
                EXPECT_FALSE(ok);
                // The message has to contain the limit itself, so the log tells the reader why the
                // document was turned down.
                EXPECT_TRUE(printed.contains(n("JSON conversion failed: more than %1 values").arg(limit)))
                    << printed.toStdString();
                EXPECT_TRUE(printed.contains(n("the document is refused")));
            }
        }
    }
}

TEST_F(HIntentJsonTest, ConvertsJsonValuesDirectly)
{
    // The tree is built in memory, without any text; indexing a missing key of a Json::Value
    // creates it, so "child" becomes an object by the assignment to its name.
    Json::Value value(Json::objectValue);
    value["count"] = 3;
    value["child"]["name"] = "c";
    const HSharedPtr object = CHIntent::toHIntentFromJsonObject(value, n("given"));
    ASSERT_FALSE(object.isNull());
    bool ok = false;
    // The caller names the root here, while a root read from text is called anonymous.
    EXPECT_EQ(object->getName(), n("given"));
    EXPECT_EQ(object->gll(n("count"), ok), 3);
    EXPECT_EQ(object->gh(n("child"), ok)->getName(), n("child"));
    // A default Json::Value is null and not an object, and that gives no tree.
    EXPECT_TRUE(CHIntent::toHIntentFromJsonObject(Json::Value(), n("given")).isNull());
}

TEST_F(HIntentJsonTest, KeysAreReadWholeEvenWithAnEmbeddedNul)
{
    // "a\u0000b" and "a" are two keys; a reader that stopped at the NUL would merge them.
    const HSharedPtr object = CHIntent::toHIntentFromJson(QStringLiteral("{\"a\": 1, \"a\\u0000b\": 2}"));
    ASSERT_FALSE(object.isNull());
    bool ok = false;
    EXPECT_EQ(object->gll(n("a"), ok), 1);
    EXPECT_TRUE(ok);
    // The length of 3 is passed because n() would stop at the NUL and look up "a" instead.
    EXPECT_EQ(object->gll(QString::fromUtf8("a\0b", 3), ok), 2);
    EXPECT_TRUE(ok);
}

} // namespace
