// Typed members, scalar accessors, the copy rule, the class registry and the record members.
#include <QTextCodec>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "hintent.h"
#include "hintentinheritor.h"
#include "common/logcapture.h"
#include "registerhelper.h"

namespace {

// A record with three own members, "label" being its key.
class CHintentTestRecord : public CHIntentInheritor
{
public:
    // Order matters here: addPrimaryKey accepts only a member that exists already, so it has to
    // follow the addModifyMember call for "label". enableActiveRecord then adds five members of
    // its own (h_id, attachable_id, attachable_type, created_at, update_at), which makes eight on
    // a fresh record. Tests below count on that number.
    CHintentTestRecord()
    {
        setName(QStringLiteral("CHintentTestRecord"));
        addModifyMember(QStringLiteral("label"), QString());
        addModifyMember(QStringLiteral("count"), 0);
        addModifyMember(QStringLiteral("ratio"), 0.0);
        addPrimaryKey(QStringLiteral("label"));
        enableActiveRecord();
    }
    // The default is enough because the base class copy does the deep copying and rewires parents;
    // a new data member of this class would have to be copyable in its own right.
    CHintentTestRecord(const CHintentTestRecord&) = default;
    ~CHintentTestRecord() override = default;
    // clone carries the current state over, while instance starts again from the constructor's
    // defaults. Both return a heap object that the caller must delete, typed as this class through
    // a covariant return.
    CHintentTestRecord* clone() const override { return new CHintentTestRecord(*this); }
    CHintentTestRecord* instance() const override { return new CHintentTestRecord(); }
};
// Enters the class in the registry under its class name, which is the key that CHIntent::factory
// and getRegisteredClass look up in the tests below.
REGISTER_HINTENT_CLASS(CHintentTestRecord);

// A record named after a table of its own that holds a list of records.
class CHintentTestOwner : public CHIntentInheritor
{
public:
    CHintentTestOwner()
    {
        // This name differs from the class name, and the registry tests depend on that: the
        // registered prototype answers "owner_table", but an object made by the factory answers
        // "CHintentTestOwner".
        setName(QStringLiteral("owner_table"));
        addModifyMember(QStringLiteral("title"), QStringLiteral("untitled"));
        addModifyMember(QStringLiteral("items"), HIntentList(), false);
        enableActiveRecord();
    }
    CHintentTestOwner(const CHintentTestOwner&) = default;
    ~CHintentTestOwner() override = default;
    CHintentTestOwner* clone() const override { return new CHintentTestOwner(*this); }
    CHintentTestOwner* instance() const override { return new CHintentTestOwner(); }
};
REGISTER_HINTENT_CLASS(CHintentTestOwner);

// A document that never turns the record behaviour on.
class CHintentTestDocument : public CHIntentInheritor
{
public:
    // Without a call to enableActiveRecord the class is registered but is no active record, which
    // is the case addAllElements has to refuse with a message of its own.
    CHintentTestDocument()
    {
        setName(QStringLiteral("CHintentTestDocument"));
        addModifyMember(QStringLiteral("body"), QStringLiteral("text"));
    }
    CHintentTestDocument(const CHintentTestDocument&) = default;
    ~CHintentTestDocument() override = default;
    CHintentTestDocument* clone() const override { return new CHintentTestDocument(*this); }
    CHintentTestDocument* instance() const override { return new CHintentTestDocument(); }
};
REGISTER_HINTENT_CLASS(CHintentTestDocument);

const QString kMissing = QStringLiteral("missing");

// One object holding one member of every kind the scalar getters may meet.
class HIntentScalarTest : public ::testing::Test
{
protected:
    // Member names spell out kind and value: s_ for text, ll_ for integers, d_ for doubles, b_ for
    // bools, sl_ab and il for lists. GoogleTest builds a new fixture for each test, so changes to
    // m_object do not carry over, and a failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_abc"), QStringLiteral("abc")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_12"), QStringLiteral("12")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_2.5"), QStringLiteral("2.5")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_true"), QStringLiteral("true")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_TRUE"), QStringLiteral("TRUE")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_1"), QStringLiteral("1")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_false"), QStringLiteral("false")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_0"), QStringLiteral("0")));
        ASSERT_TRUE(m_object.amm(QStringLiteral("s_empty"), QString()));
        // A plain int goes in, yet the member is kept as a 64-bit integer; TypeIdsOfEveryKind
        // expects LongLong for this one.
        ASSERT_TRUE(m_object.amm(QStringLiteral("ll_42"), 42));
        ASSERT_TRUE(m_object.amm(QStringLiteral("ll_0"), 0));
        ASSERT_TRUE(m_object.amm(QStringLiteral("ll_-5"), -5));
        // Both values lie outside the int range and show what gi does with the upper half.
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1; 2147483648 is 2^31, whose low 32 bits
        // read as the smallest int.
        ASSERT_TRUE(m_object.amm(QStringLiteral("ll_2^32+1"), Q_INT64_C(4294967297)));
        ASSERT_TRUE(m_object.amm(QStringLiteral("ll_2^31"), Q_INT64_C(2147483648)));
        ASSERT_TRUE(m_object.amm(QStringLiteral("d_2.5"), 2.5));
        // NaN has no integer value at all, and 1e30 is far above the 64-bit maximum of about
        // 9.2e18. The integer getters must refuse both.
        ASSERT_TRUE(m_object.amm(QStringLiteral("d_nan"), std::numeric_limits<double>::quiet_NaN()));
        ASSERT_TRUE(m_object.amm(QStringLiteral("d_1e30"), 1e30));
        ASSERT_TRUE(m_object.amm(QStringLiteral("b_true"), true));
        ASSERT_TRUE(m_object.amm(QStringLiteral("b_false"), false));
        ASSERT_TRUE(m_object.amm(QStringLiteral("sl_ab"), QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        ASSERT_TRUE(m_object.amm(QStringLiteral("il"), IntList{1, 2}));
        // This child is a local that ends with SetUp, but the tests read the member afterwards, so
        // the member has to hold an object that outlives it.
        CHIntent child(QStringLiteral("child"));
        ASSERT_TRUE(m_object.amm(QStringLiteral("child"), &child, false));
    }

    CHIntent m_object{QStringLiteral("scalars")};
};

TEST_F(HIntentScalarTest, StringGetter)
{
    struct Case {
        const char* member;
        bool ok;
        QString value;
    };
    const Case cases[] = {
        {"missing", false, QString()},
        {"s_abc", true, QStringLiteral("abc")},
        {"s_empty", true, QString()},
        {"ll_42", true, QStringLiteral("42")},
        {"ll_-5", true, QStringLiteral("-5")},
        {"d_2.5", true, QStringLiteral("2.5")},
        {"b_true", true, QStringLiteral("true")},
        // Lists and children are no text.
        {"sl_ab", false, QString()},
        {"il", false, QString()},
        {"child", false, QString()},
    };
    for (const Case& c : cases) {
        // Starting from the opposite of the expected flag means that a getter which forgets to
        // write ok fails the check, instead of passing on a leftover value.
        bool ok = !c.ok;
        const QString value = m_object.gs(QLatin1String(c.member), ok);
        EXPECT_EQ(ok, c.ok) << c.member;
        EXPECT_EQ(value, c.value) << c.member;
        bool longOk = !c.ok;
        // The long-named getter is compared with the result of the short one, so the two must
        // agree in value and in flag for each row, refused ones included.
        EXPECT_EQ(m_object.getStringMember(QLatin1String(c.member), longOk), value) << c.member;
        EXPECT_EQ(longOk, ok) << c.member;
    }
    // QString equality treats a null and an empty string as equal, so the table cannot tell them
    // apart. This separate check fixes that a missing member gives a null string.
    bool ok = true;
    EXPECT_TRUE(m_object.gs(kMissing, ok).isNull());
}

TEST_F(HIntentScalarTest, IntegerGetters)
{
    // The 64-bit column follows the macro, while the int column spells out gi's own failure value,
    // -3276890. The two getters therefore fail with different numbers, and callers should go by
    // ok.
    const qlonglong bad = HINTENT_BAD_LONGLONG;
    struct Case {
        const char* member;
        bool ok;
        qlonglong ll;
        int i;
    };
    // A refused row expects the failure value together with ok == false. The smallest int is
    // written as -2147483647 - 1 because 2147483648 does not fit an int, so the literal with a
    // minus sign in front would have a wider type.
    const Case cases[] = {
        {"missing", false, bad, -3276890},
        // Text that is no number is refused instead of reading as a valid 0.
        {"s_abc", false, bad, -3276890},
        {"s_empty", false, bad, -3276890},
        {"s_12", true, 12, 12},
        {"ll_42", true, 42, 42},
        {"ll_-5", true, -5, -5},
        // gi hands on the low 32 bits of the stored value.
        {"ll_2^32+1", true, Q_INT64_C(4294967297), 1},
        {"ll_2^31", true, Q_INT64_C(2147483648), -2147483647 - 1},
        {"b_true", true, 1, 1},
        {"b_false", true, 0, 0},
        // A double with no 64-bit value is no number either.
        {"d_nan", false, bad, -3276890},
        {"d_1e30", false, bad, -3276890},
        {"sl_ab", false, bad, -3276890},
        {"il", false, bad, -3276890},
        {"child", false, bad, -3276890},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(m_object.gll(QLatin1String(c.member), ok), c.ll) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
        // Each call writes ok, so it has to be turned round again before the next one; otherwise
        // the second getter would start with the right answer already in place.
        ok = !c.ok;
        EXPECT_EQ(m_object.getqlonglongMember(QLatin1String(c.member), ok), c.ll) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
        ok = !c.ok;
        EXPECT_EQ(m_object.gi(QLatin1String(c.member), ok), c.i) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
        ok = !c.ok;
        EXPECT_EQ(m_object.getintMember(QLatin1String(c.member), ok), c.i) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
    }
    // Reading and writing round differently. Here the stored double 2.5 reads as 3, whereas amm
    // cuts 2.5 down to 2 when it writes into an integer member, as KindRulesOfScalarSetters shows.
    bool ok = false;
    // A finite double converts the way QVariant rounds it.
    EXPECT_EQ(m_object.gll(QStringLiteral("d_2.5"), ok), 3);
    EXPECT_TRUE(ok);
}

TEST_F(HIntentScalarTest, DoubleGetter)
{
    struct Case {
        const char* member;
        bool ok;
        double value;
    };
    // Exact comparison works for these doubles because 2.5 and the whole numbers have exact binary
    // forms. A value such as 0.1 reached by arithmetic would need a tolerance.
    const Case cases[] = {
        {"missing", false, -65335.0},
        {"s_abc", false, -65335.0},
        {"s_2.5", true, 2.5},
        {"s_12", true, 12.0},
        {"d_2.5", true, 2.5},
        {"ll_42", true, 42.0},
        {"ll_-5", true, -5.0},
        {"b_true", true, 1.0},
        {"sl_ab", false, -65335.0},
        {"il", false, -65335.0},
        {"child", false, -65335.0},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(m_object.gd(QLatin1String(c.member), ok), c.value) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
        ok = !c.ok;
        EXPECT_EQ(m_object.getdoubleMember(QLatin1String(c.member), ok), c.value) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
    }
    // The table uses the number itself, so this line ties the macro to it: changing one without
    // the other fails here.
    EXPECT_EQ(HINTENT_BAD_DOUBLE, -65335.0);
}

TEST_F(HIntentScalarTest, BoolGetter)
{
    // Text reads as a bool only when it is "true"/"1" or "false"/"0"/"" in any letter case;
    // numbers are true when not zero; other text, lists and children are refused.
    struct Case {
        const char* member;
        bool ok;
        bool value;
    };
    // A refused member reads as false, just like a stored false, so ok is the only way to tell
    // them apart. Text is stricter than numbers: "12" is refused although the integer 42 counts as
    // true, and although gll does read "12" as 12.
    const Case cases[] = {
        {"missing", false, false},
        {"b_true", true, true},
        {"b_false", true, false},
        {"s_true", true, true},
        {"s_TRUE", true, true},
        {"s_1", true, true},
        {"s_false", true, false},
        {"s_0", true, false},
        {"s_empty", true, false},
        {"s_abc", false, false},
        {"s_12", false, false},
        {"ll_42", true, true},
        {"ll_0", true, false},
        {"d_2.5", true, true},
        {"sl_ab", false, false},
        {"il", false, false},
        {"child", false, false},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(m_object.gb(QLatin1String(c.member), ok), c.value) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
        ok = !c.ok;
        EXPECT_EQ(m_object.getboolMember(QLatin1String(c.member), ok), c.value) << c.member;
        EXPECT_EQ(ok, c.ok) << c.member;
    }
}

TEST_F(HIntentScalarTest, TypeIdsOfEveryKind)
{
    // The ids of IntList and HSharedPtr are given out at run time, so they come from static
    // members of CHIntent and not from an enumerator. A missing member reports 0, the id of no
    // type.
    const std::pair<const char*, int> cases[] = {
        {"s_abc", QMetaType::QString}, {"ll_42", QMetaType::LongLong}, {"d_2.5", QMetaType::Double},
        {"b_true", QMetaType::Bool}, {"sl_ab", QMetaType::QStringList}, {"il", CHIntent::m_intlist_id},
        {"child", CHIntent::m_hsharedptr_id}, {"missing", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_object.type(QLatin1String(c.first)), c.second) << c.first;
}

TEST(HIntentSetterTest, KindRulesOfScalarSetters)
{
    CHIntent object;
    ASSERT_TRUE(object.amm(QStringLiteral("flag"), true));
    ASSERT_TRUE(object.amm(QStringLiteral("whole"), 10));
    ASSERT_TRUE(object.amm(QStringLiteral("real"), 1.5));
    ASSERT_TRUE(object.amm(QStringLiteral("text"), QStringLiteral("t")));
    // Taken before the calls with an empty name, so the comparison after them shows that a refused
    // call adds no member.
    const QStringList before = object.getMemberList();

    EXPECT_FALSE(object.amm(QString(), QStringLiteral("x")));
    EXPECT_FALSE(object.amm(QString(), 1));
    EXPECT_EQ(object.getMemberList(), before);

    // Another kind is refused and leaves the member as it was.
    EXPECT_FALSE(object.amm(QStringLiteral("flag"), QStringLiteral("false")));
    EXPECT_FALSE(object.amm(QStringLiteral("text"), 3));
    EXPECT_FALSE(object.amm(QStringLiteral("whole"), true));
    EXPECT_FALSE(object.amm(QStringLiteral("real"), QStringList()));
    // The refused calls are judged by what is left. Had the text "false" been accepted for "flag",
    // this read would give false instead of the true stored at the start.
    bool ok = false;
    EXPECT_TRUE(object.gb(QStringLiteral("flag"), ok));
    EXPECT_EQ(object.type(QStringLiteral("flag")), int(QMetaType::Bool));
    EXPECT_EQ(object.gs(QStringLiteral("text"), ok), QStringLiteral("t"));

    // The two numeric kinds take each other's values and keep their own kind.
    EXPECT_TRUE(object.amm(QStringLiteral("whole"), 2.5));
    // The member's first kind wins: writing 2.5 leaves it an integer holding 2, and the double is
    // not kept anywhere.
    EXPECT_EQ(object.type(QStringLiteral("whole")), int(QMetaType::LongLong));
    EXPECT_EQ(object.gll(QStringLiteral("whole"), ok), 2);
    // A negative value shows the direction: -2.9 becomes -2, so the fraction is cut off towards
    // zero. Rounding or flooring would give -3.
    EXPECT_TRUE(object.amm(QStringLiteral("whole"), -2.9));
    EXPECT_EQ(object.gll(QStringLiteral("whole"), ok), -2);
    EXPECT_TRUE(object.amm(QStringLiteral("real"), Q_INT64_C(3)));
    EXPECT_EQ(object.type(QStringLiteral("real")), int(QMetaType::Double));
    EXPECT_EQ(object.gd(QStringLiteral("real"), ok), 3.0);
    EXPECT_TRUE(object.amm(QStringLiteral("real"), 4));
    EXPECT_EQ(object.gd(QStringLiteral("real"), ok), 4.0);

    // A double with no integer value does not become garbage in an integer member.
    EXPECT_FALSE(object.amm(QStringLiteral("whole"), std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(object.amm(QStringLiteral("whole"), 1e300));
    // Still -2 from the earlier write, so a refused double neither clears the member nor sets it
    // to a failure value.
    EXPECT_EQ(object.gll(QStringLiteral("whole"), ok), -2);

    // int values are stored as 64-bit integers.
    EXPECT_TRUE(object.amm(QStringLiteral("five"), 5));
    // The bare 4 is the number of QMetaType::LongLong, so this pins the id itself besides the
    // kind.
    EXPECT_EQ(object.type(QStringLiteral("five")), 4);
}

TEST(HIntentSetterTest, TextOverloadsAndInPlaceReplacement)
{
    CHIntent object;
    // The bytes are UTF-8: six bytes for four characters, as the last two characters take two
    // bytes each. Reading them as Latin-1 would give six characters and fail the comparison below.
    EXPECT_TRUE(object.amm(QStringLiteral("utf8"), "gr\xc3\xbc\xc3\x9f"));
    // The cast selects the const char* overload. A null pointer is accepted and stored as a null
    // string.
    EXPECT_TRUE(object.amm(QStringLiteral("null"), static_cast<const char*>(nullptr)));
    // The explicit length keeps the zero byte, so five characters are passed in. The member ends
    // at that byte and reads "ab"; what follows it is dropped without a failure report.
    EXPECT_TRUE(object.amm(QStringLiteral("std"), std::string("ab\0cd", 5)));
    bool ok = false;
    EXPECT_EQ(object.gs(QStringLiteral("utf8"), ok), QString::fromUtf8("gr\xc3\xbc\xc3\x9f"));
    EXPECT_TRUE(object.gs(QStringLiteral("null"), ok).isNull());
    // ok tells a stored null string from a missing member, since both give back a null QString.
    EXPECT_TRUE(ok);
    EXPECT_EQ(object.gs(QStringLiteral("std"), ok), QStringLiteral("ab"));
    EXPECT_EQ(object.type(QStringLiteral("std")), int(QMetaType::QString));

    // A pointer to a value stays valid while the member is rewritten and others come and go.
    const QVariant* stored = object.pr_findMember(QStringLiteral("utf8"));
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(object.amm(QStringLiteral("utf8"), QStringLiteral("new")));
    // A hundred insertions make the container grow, and one removal follows. A container that
    // moves its values on growth would leave the pointer stale and fail the address check.
    for (int i = 0; i < 100; ++i)
        object.amm(QStringLiteral("filler%1").arg(i), i);
    EXPECT_TRUE(object.removeMember(QStringLiteral("filler7")));
    EXPECT_EQ(object.pr_findMember(QStringLiteral("utf8")), stored);
    EXPECT_EQ(stored->toString(), QStringLiteral("new"));
    // An empty name finds nothing, in line with amm, which refuses to create a member without a
    // name.
    EXPECT_EQ(object.pr_findMember(QString()), nullptr);
    // Removing the same name a second time reports false, so the result tells whether there was
    // something to remove.
    EXPECT_FALSE(object.removeMember(QStringLiteral("filler7")));
    EXPECT_FALSE(object.hasMember(QStringLiteral("filler7")));
    EXPECT_TRUE(object.hasMember(QStringLiteral("filler8")));
    EXPECT_FALSE(object.hasMember(QStringLiteral("Filler8")));
}

TEST(HIntentKeyTest, PrimaryKeysNeedAnExistingScalarMember)
{
    CHIntent object;
    // No member called "id" exists yet, so the key is refused and the key list stays empty. The
    // same call succeeds once the member has been added.
    EXPECT_FALSE(object.addPrimaryKey(QStringLiteral("id")));
    EXPECT_TRUE(object.getPrimaryKey().isEmpty());
    object.amm(QStringLiteral("id"), 1);
    EXPECT_TRUE(object.addPrimaryKey(QStringLiteral("id")));
    // A second entry of the same key is refused rather than listed twice.
    EXPECT_FALSE(object.addPrimaryKey(QStringLiteral("id")));
    object.amm(QStringLiteral("names"), QStringList());
    EXPECT_FALSE(object.addPrimaryKey(QStringLiteral("names")));
    object.amm(QStringLiteral("host"), QStringLiteral("h"));
    object.amm(QStringLiteral("ratio"), 0.5);
    object.amm(QStringLiteral("on"), true);
    EXPECT_TRUE(object.addPrimaryKey(QStringLiteral("on")));
    EXPECT_TRUE(object.addPrimaryKey(QStringLiteral("host")));
    EXPECT_TRUE(object.addPrimaryKey(QStringLiteral("ratio")));
    // Keys come back in the order in which they were added as keys, not in which the members were
    // made: "on" is the last member created but the second key. The refused "names" is absent.
    EXPECT_EQ(object.getPrimaryKey(),
              (QStringList{QStringLiteral("id"), QStringLiteral("on"), QStringLiteral("host"), QStringLiteral("ratio")}));
}

// Turns the run-time kind of a QVariant into the matching typed amm overload, so a table can hold
// starting values of several kinds. A kind with no case returns false, which stops the test at its
// ASSERT. A plain int is one of these, hence the Q_INT64_C literals in the table.
bool setScalar(CHIntent& object, const QString& name, const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return object.amm(name, value.toString());
    case QMetaType::LongLong:
        return object.amm(name, value.toLongLong());
    case QMetaType::Double:
        return object.amm(name, value.toDouble());
    case QMetaType::Bool:
        return object.amm(name, value.toBool());
    case QMetaType::QStringList:
        return object.amm(name, value.toStringList());
    default:
        return false;
    }
}

TEST(HIntentChangeTypeTest, ScalarConversions)
{
    struct Case {
        const char* label;
        QVariant initial;
        int target;
        bool result;
        QVariant after; // the member afterwards, kind included
    };
    // A refused row repeats its starting value in the last column. QMetaType::Int is refused as a
    // target even for an integer member, because whole numbers are kept as LongLong; converting to
    // the kind a member already has succeeds and changes nothing.
    const Case cases[] = {
        {"text 12 to integer", QStringLiteral("12"), QMetaType::LongLong, true, Q_INT64_C(12)},
        // Text that is no number or bool is refused, the member unchanged.
        {"text abc to integer", QStringLiteral("abc"), QMetaType::LongLong, false, QStringLiteral("abc")},
        {"text abc to double", QStringLiteral("abc"), QMetaType::Double, false, QStringLiteral("abc")},
        {"text abc to bool", QStringLiteral("abc"), QMetaType::Bool, false, QStringLiteral("abc")},
        {"text 2.5 to double", QStringLiteral("2.5"), QMetaType::Double, true, 2.5},
        {"text true to bool", QStringLiteral("true"), QMetaType::Bool, true, true},
        {"text to text", QStringLiteral("x"), QMetaType::QString, true, QStringLiteral("x")},
        {"integer to text", Q_INT64_C(42), QMetaType::QString, true, QStringLiteral("42")},
        {"integer to double", Q_INT64_C(3), QMetaType::Double, true, 3.0},
        {"integer to bool", Q_INT64_C(0), QMetaType::Bool, true, false},
        {"integer to string list", Q_INT64_C(7), QMetaType::QStringList, false, Q_INT64_C(7)},
        {"integer to int", Q_INT64_C(7), QMetaType::Int, false, Q_INT64_C(7)},
        {"bool to integer", true, QMetaType::LongLong, true, Q_INT64_C(1)},
        {"bool to text", false, QMetaType::QString, true, QStringLiteral("false")},
        {"double to integer", 2.0, QMetaType::LongLong, true, Q_INT64_C(2)},
        {"nan to integer", std::numeric_limits<double>::quiet_NaN(), QMetaType::LongLong, false,
         std::numeric_limits<double>::quiet_NaN()},
        {"double to text", 0.25, QMetaType::QString, true, QStringLiteral("0.25")},
        {"string list to text", QStringList{QStringLiteral("a")}, QMetaType::QString, false,
         QStringList{QStringLiteral("a")}},
    };
    for (const Case& c : cases) {
        // A new object for each row, because amm would refuse to write a value of another kind
        // over the member left by the row before.
        CHIntent object;
        ASSERT_TRUE(setScalar(object, QStringLiteral("m"), c.initial)) << c.label;
        // Kept for the refused rows: the same address afterwards means the value stayed in place
        // and was not taken out and added again.
        const QVariant* before = object.pr_findMember(QStringLiteral("m"));
        EXPECT_EQ(object.changeMemberToType(QStringLiteral("m"), c.target), c.result) << c.label;
        const QVariant* after = object.pr_findMember(QStringLiteral("m"));
        ASSERT_NE(after, nullptr) << c.label;
        // The kind is compared on its own because QVariant equality can convert between numeric
        // kinds, so an integer 2 and a double 2.0 may count as equal.
        EXPECT_EQ(after->userType(), c.after.userType()) << c.label;
        // NaN is not equal to itself, so the row that keeps NaN has to be tested with isnan.
        if (c.after.userType() == QMetaType::Double && std::isnan(c.after.toDouble())) {
            EXPECT_TRUE(std::isnan(after->toDouble())) << c.label;
        } else {
            EXPECT_EQ(*after, c.after) << c.label;
        }
        if (!c.result) {
            EXPECT_EQ(after, before) << c.label;
        }
        // Exactly one member under the old name must remain, whether or not the conversion worked,
        // so no helper member is left behind and none is lost.
        EXPECT_EQ(object.getMemberList(), QStringList{QStringLiteral("m")}) << c.label;
    }
    CHIntent object;
    EXPECT_FALSE(object.changeMemberToType(kMissing, QMetaType::QString));
}

TEST(HIntentClearTest, ClearKeepsKeysAndRecordFlag)
{
    CHintentTestRecord record;
    CHIntent parent;
    // Gives the record a parent first, so that the null parent after clearing is a real change.
    record.setParent(&parent);
    record.clearHIntent();
    EXPECT_TRUE(record.getName().isEmpty());
    EXPECT_TRUE(record.getMemberList().isEmpty());
    EXPECT_EQ(record.getParent(), nullptr);
    // The key list still names "label" although the member itself is gone. Code that walks the
    // keys of a cleared object must expect names without a member.
    EXPECT_EQ(record.getPrimaryKey(), QStringList{QStringLiteral("label")});
    // The flag survives while h_id and the other default members are removed, so an active record
    // does not necessarily have them.
    EXPECT_TRUE(record.isActiveRecord());
}

TEST(HIntentBasicsTest, ConstructionAndLockHooks)
{
    CHIntent plain;
    EXPECT_EQ(plain.getName(), QStringLiteral("CHIntent"));
    EXPECT_EQ(plain.getParent(), nullptr);
    EXPECT_FALSE(plain.isActiveRecord());
    EXPECT_TRUE(plain.getPrimaryKey().isEmpty());
    EXPECT_TRUE(plain.getMemberList().isEmpty());
    EXPECT_EQ(CHIntent(QStringLiteral("node")).getName(), QStringLiteral("node"));

    // The temporary record ends with this statement, so the result must be an independent object;
    // the unique_ptr takes over its ownership.
    std::unique_ptr<CHIntent> fresh(CHintentTestRecord().instance());
    EXPECT_NE(dynamic_cast<CHintentTestRecord*>(fresh.get()), nullptr);
    // instance does not hand on the name: the object called "other" yields one with the default
    // name "CHIntent".
    std::unique_ptr<CHIntent> plainFresh(CHIntent(QStringLiteral("other")).instance());
    EXPECT_EQ(plainFresh->getName(), QStringLiteral("CHIntent"));

    // A real QReadWriteLock would block for good when the thread that holds the read lock asks for
    // the write lock. Getting past these calls shows that the hooks of a plain CHIntent do not
    // lock, so they give no mutual exclusion by themselves.
    plain.readLock();
    plain.writeLock();
    plain.unlock();
    EXPECT_TRUE(plain.tryReadlock());
    EXPECT_TRUE(plain.tryWritelock());

    // Nothing is stored by the object model alone: the record operations report failure.
    CHintentTestRecord record;
    EXPECT_EQ(record.save(-1, QString()), 0);
    EXPECT_EQ(record.update(true), 0);
    EXPECT_EQ(record.update(false), 0);
    EXPECT_FALSE(record.remove());
}

// Copy rule over three levels: root -> owner (registered subclass) -> items (records).
class HIntentCopyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The parent lies outside the copied tree. A copy keeps pointing at it, while the links
        // inside the tree are turned to the new objects.
        m_source.setParent(&m_outside);
        m_source.amm(QStringLiteral("version"), 3);
        m_source.amm(QStringLiteral("tags"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
        m_source.amm(QStringLiteral("key"), QStringLiteral("k"));
        m_source.addPrimaryKey(QStringLiteral("key"));

        CHintentTestOwner owner;
        owner.amm(QStringLiteral("title"), QStringLiteral("fleet"));
        for (int i = 0; i < 2; ++i) {
            CHintentTestRecord item;
            item.amm(QStringLiteral("label"), QStringLiteral("item%1").arg(i));
            // Ids 10 and 11 differ from the default of -1, so a copy that reset its records to new
            // ones would be noticed.
            item.amm(QStringLiteral("h_id"), 10 + i);
            // item ends with each round of the loop, so the list has to hold objects of its own.
            // On a failed ASSERT the whole SetUp returns and the test body is skipped.
            ASSERT_TRUE(owner.append(QStringLiteral("items"), &item, false));
        }
        // The owner is filled before it enters the tree, so the object that m_source holds has
        // both items from the start.
        ASSERT_TRUE(m_source.amm(QStringLiteral("owner"), &owner, false));
    }

    // Checks that copy is a deep, rewired copy of m_source that keeps every class.
    void expectDeepCopy(CHIntent& copy)
    {
        bool ok = false;
        EXPECT_EQ(copy.getName(), QStringLiteral("root"));
        EXPECT_EQ(copy.getParent(), &m_outside);
        EXPECT_EQ(copy.getPrimaryKey(), QStringList{QStringLiteral("key")});
        EXPECT_EQ(copy.gll(QStringLiteral("version"), ok), 3);
        EXPECT_EQ(copy.gsl(QStringLiteral("tags"), ok), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

        const HSharedPtr sourceOwner = m_source.gh(QStringLiteral("owner"), ok);
        const HSharedPtr owner = copy.gh(QStringLiteral("owner"), ok);
        // An ASSERT in a helper leaves only the helper, not the calling test. Here that is enough,
        // because it prevents using an empty pointer in the lines below.
        ASSERT_TRUE(ok);
        ASSERT_FALSE(owner.isNull());
        EXPECT_NE(owner.data(), sourceOwner.data());
        // The child's parent must be the copy; a bare member-wise copy would still point at
        // m_source.
        EXPECT_EQ(owner->getParent(), &copy);
        // Succeeds only if the child kept its subclass. Copying it through the CHIntent copy
        // constructor would slice it down to the base class.
        EXPECT_NE(dynamic_cast<CHintentTestOwner*>(owner.data()), nullptr);
        EXPECT_EQ(owner->getName(), QStringLiteral("owner_table"));
        EXPECT_TRUE(owner->isActiveRecord());
        EXPECT_EQ(owner->gs(QStringLiteral("title"), ok), QStringLiteral("fleet"));

        const HIntentList sourceItems = sourceOwner->ghl(QStringLiteral("items"), ok);
        const HIntentList items = owner->ghl(QStringLiteral("items"), ok);
        // Checked before the indexing below, which would otherwise run past the end of a shorter
        // list.
        ASSERT_EQ(items.size(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(items[i].data(), sourceItems[i].data());
            // One level further down the same rule holds: the items belong to the copied owner,
            // not to the owner in the source.
            EXPECT_EQ(items[i]->getParent(), owner.data());
            EXPECT_NE(dynamic_cast<CHintentTestRecord*>(items[i].data()), nullptr);
            EXPECT_EQ(items[i]->gs(QStringLiteral("label"), ok), QStringLiteral("item%1").arg(i));
            // Copying is not storing as new: the row ids travel along.
            EXPECT_EQ(items[i]->gll(QStringLiteral("h_id"), ok), 10 + i);
            EXPECT_EQ(items[i]->getPrimaryKey(), QStringList{QStringLiteral("label")});
        }

        // Changing the copy leaves the source untouched.
        items[0]->amm(QStringLiteral("label"), QStringLiteral("changed"));
        // Together with the line above and the one below, this changes all three levels, so data
        // shared at any of them would show up in the source checks that follow.
        owner->amm(QStringLiteral("title"), QStringLiteral("other"));
        copy.amm(QStringLiteral("version"), 4);
        EXPECT_EQ(sourceItems[0]->gs(QStringLiteral("label"), ok), QStringLiteral("item0"));
        EXPECT_EQ(sourceOwner->gs(QStringLiteral("title"), ok), QStringLiteral("fleet"));
        EXPECT_EQ(m_source.gll(QStringLiteral("version"), ok), 3);
        // Making the copy must not take over the source's children: their parent links still lead
        // to the original owner and root.
        EXPECT_EQ(sourceItems[0]->getParent(), sourceOwner.data());
        EXPECT_EQ(sourceOwner->getParent(), &m_source);
    }

    // Declared before m_source and so destroyed after it, which keeps the parent pointer valid for
    // the whole life of the source.
    CHIntent m_outside{QStringLiteral("outside")};
    CHIntent m_source{QStringLiteral("root")};
};

TEST_F(HIntentCopyTest, EveryWayOfCopyingIsDeep)
{
    // Each function returns a heap object that the caller owns. They all run against the same
    // m_source, which works because expectDeepCopy changes just the copy and confirms at its end
    // that the source is as before.
    const std::pair<const char*, std::function<CHIntent*(const CHIntent&)>> ways[] = {
        {"copy constructor", [](const CHIntent& s) { return new CHIntent(s); }},
        {"clone", [](const CHIntent& s) { return s.clone(); }},
        {"assignment", [](const CHIntent& s) {
             // The target starts with a name and a member of its own. Assignment must replace the
             // content and not merge it, so "old" has to be gone afterwards.
             auto* target = new CHIntent(QStringLiteral("stale"));
             target->amm(QStringLiteral("old"), true);
             *target = s;
             EXPECT_FALSE(target->hasMember(QStringLiteral("old")));
             return target;
         }},
        {"copyHIntent", [](const CHIntent& s) {
             auto* target = new CHIntent();
             target->copyHIntent(s);
             return target;
         }},
    };
    for (const auto& way : ways) {
        // Adds the name of the current way to failure messages, since the checks sit in a shared
        // helper and their line numbers alone would not tell which one failed.
        SCOPED_TRACE(way.first);
        std::unique_ptr<CHIntent> copy(way.second(m_source));
        expectDeepCopy(*copy);
    }
}

TEST_F(HIntentCopyTest, CloneOfASubclassKeepsItsClassAndRecordState)
{
    bool ok = false;
    const HSharedPtr owner = m_source.gh(QStringLiteral("owner"), ok);
    // Called through a base class pointer, so the virtual clone has to pick the subclass.
    std::unique_ptr<CHIntent> copy(owner->clone());
    auto* typed = dynamic_cast<CHintentTestOwner*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_TRUE(typed->isActiveRecord());
    // The clone keeps the parent of its source but is not a member of that parent. m_source does
    // not own it; the unique_ptr does.
    EXPECT_EQ(typed->getParent(), &m_source);
    EXPECT_EQ(typed->lcount(QStringLiteral("items")), 2);
    bool itemOk = false;
    EXPECT_EQ(typed->ghlAt(QStringLiteral("items"), 1, itemOk)->getParent(), typed);
}

TEST_F(HIntentCopyTest, SelfAssignmentLeavesTheObjectUnchanged)
{
    bool ok = false;
    // Holding the shared pointer keeps the old child alive, so its address cannot be given to a
    // new object and the comparison below is meaningful.
    const HSharedPtr ownerBefore = m_source.gh(QStringLiteral("owner"), ok);
    // Going through a reference makes this look like an ordinary assignment to the compiler, which
    // may warn about a variable assigned to itself.
    CHIntent& alias = m_source;
    m_source = alias;
    m_source.copyHIntent(alias);
    EXPECT_EQ(m_source.getName(), QStringLiteral("root"));
    EXPECT_EQ(m_source.getParent(), &m_outside);
    // The four are version, tags, key and owner. An assignment that cleared its target first would
    // have emptied the source along with it and left none.
    EXPECT_EQ(m_source.getMemberList().size(), 4);
    EXPECT_EQ(m_source.gh(QStringLiteral("owner"), ok).data(), ownerBefore.data());
    EXPECT_EQ(m_source.gll(QStringLiteral("version"), ok), 3);
}

TEST_F(HIntentCopyTest, AssigningADescendantToItsAncestor)
{
    // The descendant is held only by the tree being overwritten; it must survive being read.
    bool ok = false;
    // The shared pointer returned by gh is a temporary, so after this line just the tree keeps the
    // object alive. Assignment has to read or hold the source before it drops the old members, and
    // the raw pointer must not be used after it.
    CHIntent* owner = m_source.gh(QStringLiteral("owner"), ok).data();
    // m_source stays a plain CHIntent; assignment takes over name, members and the record flag but
    // cannot change the class of an object.
    m_source = *owner;
    EXPECT_EQ(m_source.getName(), QStringLiteral("owner_table"));
    EXPECT_EQ(m_source.gs(QStringLiteral("title"), ok), QStringLiteral("fleet"));
    EXPECT_FALSE(m_source.hasMember(QStringLiteral("owner")));
    const HIntentList items = m_source.ghl(QStringLiteral("items"), ok);
    ASSERT_EQ(items.size(), 2);
    // The old owner has been replaced, so the items must now have m_source itself as their parent.
    EXPECT_EQ(items[1]->getParent(), &m_source);
    EXPECT_EQ(items[1]->gs(QStringLiteral("label"), ok), QStringLiteral("item1"));
    EXPECT_TRUE(m_source.isActiveRecord());
}

TEST(HIntentRegistryTest, MetaTypesAreRegisteredUnderTheirNames)
{
    const std::pair<const char*, int> cases[] = {
        {"HSharedPtr", CHIntent::m_hsharedptr_id}, {"HIntentList", CHIntent::m_hintentlist_id},
        {"IntList", CHIntent::m_intlist_id}, {"DoubleList", CHIntent::m_doublelist_id},
        {"BoolList", CHIntent::m_boollist_id},
    };
    for (const auto& c : cases) {
        // Ids from QMetaType::User upwards belong to types registered at run time; a lower one
        // would mean the type was not registered.
        EXPECT_GE(c.second, int(QMetaType::User)) << c.first;
        EXPECT_EQ(QMetaType::type(c.first), c.second) << c.first;
    }
    EXPECT_EQ(CHIntent::m_hsharedptr_id, qMetaTypeId<HSharedPtr>());
    EXPECT_EQ(CHIntent::m_hintentlist_id, qMetaTypeId<HIntentList>());
    EXPECT_EQ(CHIntent::m_intlist_id, qMetaTypeId<IntList>());
    EXPECT_EQ(CHIntent::m_doublelist_id, qMetaTypeId<DoubleList>());
    EXPECT_EQ(CHIntent::m_boollist_id, qMetaTypeId<BoolList>());
    // The locale codec is a process-wide setting, expected to be UTF-8 whatever the machine's own
    // locale. The null check comes first because the next line calls through the pointer.
    ASSERT_NE(QTextCodec::codecForLocale(), nullptr);
    EXPECT_EQ(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));
}

TEST(HIntentRegistryTest, FactoryBuildsRegisteredClassesByName)
{
    EXPECT_TRUE(CHIntent::isClassRegistered(QStringLiteral("CHintentTestRecord")));
    // The registry hands out the shared prototype itself, not a copy, so changing it would affect
    // later users of the class. factory gives an object of its own instead.
    const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CHintentTestRecord"));
    ASSERT_FALSE(prototype.isNull());

    std::unique_ptr<CHIntent> made(CHIntent::factory(QStringLiteral("CHintentTestRecord"), false));
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made.get(), prototype.data());
    EXPECT_NE(dynamic_cast<CHintentTestRecord*>(made.get()), nullptr);
    EXPECT_EQ(made->getName(), QStringLiteral("CHintentTestRecord"));
    EXPECT_TRUE(made->isActiveRecord());
    EXPECT_EQ(made->getPrimaryKey(), QStringList{QStringLiteral("label")});
    bool ok = false;
    // -1 marks a record that has not been stored yet; factory objects start out as new records.
    EXPECT_EQ(made->gll(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(made->gll(QStringLiteral("count"), ok), 0);
    // Three members of the class plus the five that enableActiveRecord adds.
    EXPECT_EQ(made->getMemberList().size(), 8);

    // The result is the caller's own: changing it leaves the prototype at its defaults.
    made->amm(QStringLiteral("count"), 9);
    // The object now holds 9, but the prototype still reads 0, so the two share no member data.
    EXPECT_EQ(prototype->gll(QStringLiteral("count"), ok), 0);

    // The object carries the registry key, not the name its constructor gave.
    std::unique_ptr<CHIntent> owner(CHIntent::factory(QStringLiteral("CHintentTestOwner"), false));
    ASSERT_NE(owner, nullptr);
    EXPECT_NE(dynamic_cast<CHintentTestOwner*>(owner.get()), nullptr);
    // For CHintentTestRecord the key and the constructor's name are the same, so this class is the
    // one that shows the factory setting the name. The prototype keeps "owner_table", as the next
    // check confirms.
    EXPECT_EQ(owner->getName(), QStringLiteral("CHintentTestOwner"));
    EXPECT_EQ(CHIntent::getRegisteredClass(QStringLiteral("CHintentTestOwner"))->getName(),
              QStringLiteral("owner_table"));
}

TEST(HIntentRegistryTest, UnknownNamesGiveAPlainObjectOrNothing)
{
    const QString unknown = QStringLiteral("CHintentNoSuchClass");
    EXPECT_FALSE(CHIntent::isClassRegistered(unknown));
    EXPECT_TRUE(CHIntent::getRegisteredClass(unknown).isNull());
    // Letter case counts.
    EXPECT_FALSE(CHIntent::isClassRegistered(QStringLiteral("chintenttestrecord")));

    // The second argument decides what an unknown name gives: true yields a plain CHIntent bearing
    // that name, false yields a null pointer, so callers passing false must check the result.
    std::unique_ptr<CHIntent> plain(CHIntent::factory(unknown, true));
    ASSERT_NE(plain, nullptr);
    const CHIntent& plainObject = *plain;
    // Applied to a reference to a polymorphic object, typeid gives its actual class, so this
    // demands exactly CHIntent. A dynamic_cast would accept subclasses too.
    EXPECT_EQ(typeid(plainObject), typeid(CHIntent));
    EXPECT_EQ(plain->getName(), unknown);
    EXPECT_TRUE(plain->getMemberList().isEmpty());
    EXPECT_FALSE(plain->isActiveRecord());
    EXPECT_EQ(CHIntent::factory(unknown, false), nullptr);
}

TEST(HIntentRegistryTest, FirstPrototypeWins)
{
    // The registry is shared by the whole process and this entry is not removed afterwards, so the
    // name must not be used by another test.
    const QString name = QStringLiteral("CHintentTestTwice");
    const HSharedPtr first(new CHIntent(QStringLiteral("first")));
    CHIntent::registerClass(name, first);
    CHIntent::registerClass(name, HSharedPtr(new CHIntent(QStringLiteral("second"))));
    // The second registration is dropped without replacing the first, so when two classes claim
    // one name, the order of registration decides.
    EXPECT_EQ(CHIntent::getRegisteredClass(name).data(), first.data());

    // An empty prototype would only break the factory later; it is never entered.
    CHIntent::registerClass(QStringLiteral("CHintentTestNull"), HSharedPtr());
    EXPECT_FALSE(CHIntent::isClassRegistered(QStringLiteral("CHintentTestNull")));
}

TEST(HIntentRegistryTest, AddAllElementsQualifiesEveryMember)
{
    // The list already has an entry, which shows that addAllElements appends to it. The total is
    // therefore 9: one earlier entry plus eight members.
    QStringList columns{QStringLiteral("earlier")};
    ASSERT_TRUE(CHIntent::addAllElements(QStringLiteral("CHintentTestRecord"), columns));
    ASSERT_EQ(columns.size(), 9);
    EXPECT_EQ(columns.first(), QStringLiteral("earlier"));
    // The earlier entry is cut off and both lists are sorted, because the order in which the
    // members are added is not part of what is checked.
    QStringList added = columns.mid(1);
    added.sort();
    QStringList expected;
    for (const char* member : {"label", "count", "ratio", "h_id", "attachable_id", "attachable_type",
                               "created_at", "update_at"})
        expected << QStringLiteral("CHintentTestRecord.") + QLatin1String(member);
    expected.sort();
    EXPECT_EQ(added, expected);

    struct Case {
        const char* className;
        const char* message;
    };
    const Case refused[] = {
        {"CHintentNoSuchClass", "Class CHintentNoSuchClass not registered or doesn't exist"},
        {"CHintentTestDocument", "Class CHintentTestDocument is not an active record enabled class"},
    };
    for (const Case& c : refused) {
        // Created anew for each row; a refused class must leave the caller's list exactly as it
        // was, with no partial result.
        QStringList unchanged{QStringLiteral("x")};
        // Has to exist before the call so that it sees the message, and is made anew in each round
        // so that the log holds that round's message alone.
        ScopedLogCapture log;
        const bool result = CHIntent::addAllElements(QLatin1String(c.className), unchanged);
        EXPECT_FALSE(result) << c.className;
        EXPECT_EQ(log.messages(), QStringList{QLatin1String(c.message)});
        EXPECT_EQ(unchanged, QStringList{QStringLiteral("x")});
    }
}

// Qt's message handler is a plain function pointer that can carry no state, so the collected lines
// have to live outside the function.
QStringList g_debugLines;

void collectDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Takes debug messages only, so a warning logged meanwhile does not upset the line count.
    // While this handler is installed, other messages are dropped.
    if (type == QtDebugMsg)
        g_debugLines << message;
}

TEST(HIntentRegistryTest, DumpListsEveryClass)
{
    g_debugLines.clear();
    // The handler is process-wide, so the previous one is kept and put back before the checks run;
    // otherwise later output would end up in this list.
    const QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    CHIntent::dumpRegisteredClasses();
    qInstallMessageHandler(previous);
    // The format is registry key, then the prototype's own name. The inner quotes belong to the
    // output, as QDebug puts them around a QString.
    EXPECT_TRUE(g_debugLines.contains(QStringLiteral("\"CHintentTestOwner\" = \"owner_table\"")));
    EXPECT_TRUE(g_debugLines.contains(QStringLiteral("\"CHintentTestRecord\" = \"CHintentTestRecord\"")));
    // One line per class and no heading. The count is compared with the registry's size and not a
    // fixed number, since other tests add classes too.
    EXPECT_EQ(g_debugLines.size(), CHIntent::mp_registeredClasses->size());
}

TEST(HIntentRecordTest, DefaultMembersAreAddedAndReset)
{
    CHIntent object(QStringLiteral("plain"));
    // Works on a plain CHIntent as well; the record behaviour depends on this call and not on the
    // class.
    object.enableActiveRecord();
    EXPECT_TRUE(object.isActiveRecord());
    bool ok = false;
    EXPECT_EQ(object.gll(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(object.gll(QStringLiteral("attachable_id"), ok), -1);
    for (const char* text : {"attachable_type", "created_at", "update_at"}) {
        EXPECT_EQ(object.type(QLatin1String(text)), int(QMetaType::QString)) << text;
        EXPECT_TRUE(object.gs(QLatin1String(text), ok).isEmpty()) << text;
    }

    // A stored record is turned back into a new one.
    object.amm(QStringLiteral("h_id"), 7);
    object.amm(QStringLiteral("attachable_id"), 3);
    object.amm(QStringLiteral("attachable_type"), QStringLiteral("parent_table"));
    object.amm(QStringLiteral("created_at"), QStringLiteral("then"));
    // Called on an object that has these members already, it sets them back to their defaults
    // instead of leaving them: h_id goes from 7 to -1 and the text members become empty.
    object.addDefaultMembers();
    EXPECT_EQ(object.gll(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(object.gll(QStringLiteral("attachable_id"), ok), -1);
    EXPECT_TRUE(object.gs(QStringLiteral("attachable_type"), ok).isEmpty());
    EXPECT_TRUE(object.gs(QStringLiteral("created_at"), ok).isEmpty());
    object.amm(QStringLiteral("h_id"), 7);
    // Enabling a second time resets as well. Calling it on a loaded record loses the h_id, and
    // with it the link to the stored row.
    object.enableActiveRecord();
    EXPECT_EQ(object.gll(QStringLiteral("h_id"), ok), -1);

    // An h_id of another kind is left alone; the other defaults are still set.
    CHIntent odd;
    // The text member exists before the record is enabled. Since amm refuses a value of another
    // kind, the default of -1 cannot replace "seven", and the refusal does not stop the defaults
    // that follow.
    odd.amm(QStringLiteral("h_id"), QStringLiteral("seven"));
    odd.enableActiveRecord();
    EXPECT_EQ(odd.gs(QStringLiteral("h_id"), ok), QStringLiteral("seven"));
    EXPECT_EQ(odd.type(QStringLiteral("h_id")), int(QMetaType::QString));
    EXPECT_EQ(odd.gll(QStringLiteral("attachable_id"), ok), -1);
    EXPECT_TRUE(odd.hasMember(QStringLiteral("update_at")));

    CHintentTestRecord record;
    // Takes out the five default members and leaves the class's own three, but does not turn the
    // record behaviour off.
    record.removeDefaultMembers();
    EXPECT_TRUE(record.isActiveRecord());
    QStringList members = record.getMemberList();
    // Sorted so that the comparison does not depend on the order in which members are listed; the
    // expected names are written alphabetically.
    members.sort();
    EXPECT_EQ(members, (QStringList{QStringLiteral("count"), QStringLiteral("label"), QStringLiteral("ratio")}));
}

} // namespace
