// Reading stored records back: every member of a loaded tree is the saved one, kind included,
// and rows that another program changed load to defined values.
#include <gtest/gtest.h>

#include <limits>

#include "common/store/dbtesthelpers.h"
#include "common/store/dbtestrecords.h"

namespace {

const QString kId = QStringLiteral("h_id");

// Compares two trees member by member: the same names, the same kind of each value and the same
// value, children and list elements compared the same way, in order. Failures name the path.
void expectSameTree(const CHIntent& expected, const CHIntent& actual, const QString& path)
{
    EXPECT_EQ(actual.getName(), expected.getName()) << qPrintable(path);
    QStringList names = expected.getMemberList();
    QStringList actualNames = actual.getMemberList();
    names.sort();
    actualNames.sort();
    ASSERT_EQ(actualNames, names) << qPrintable(path);
    for (const QString& name : names) {
        const QString where = path + QLatin1Char('.') + name;
        const QVariant* want = expected.pr_findMember(name);
        const QVariant* got = actual.pr_findMember(name);
        ASSERT_TRUE(want && got) << qPrintable(where);
        ASSERT_EQ(QMetaType::typeName(got->userType()), QMetaType::typeName(want->userType())) << qPrintable(where);
        const int type = want->userType();
        if (type == qMetaTypeId<HSharedPtr>()) {
            const HSharedPtr wantChild = want->value<HSharedPtr>();
            const HSharedPtr gotChild = got->value<HSharedPtr>();
            ASSERT_EQ(gotChild.isNull(), wantChild.isNull()) << qPrintable(where);
            if (!wantChild.isNull()) {
                EXPECT_EQ(gotChild->getParent(), &actual) << qPrintable(where);
                expectSameTree(*wantChild, *gotChild, where);
            }
        } else if (type == qMetaTypeId<HIntentList>()) {
            const HIntentList wantList = want->value<HIntentList>();
            const HIntentList gotList = got->value<HIntentList>();
            ASSERT_EQ(gotList.size(), wantList.size()) << qPrintable(where);
            for (int i = 0; i < wantList.size(); ++i) {
                EXPECT_EQ(gotList.at(i)->getParent(), &actual) << qPrintable(where);
                expectSameTree(*wantList.at(i), *gotList.at(i), where + QStringLiteral("[%1]").arg(i));
            }
        } else if (type == qMetaTypeId<IntList>()) {
            EXPECT_EQ(got->value<IntList>(), want->value<IntList>()) << qPrintable(where);
        } else if (type == qMetaTypeId<DoubleList>()) {
            EXPECT_EQ(got->value<DoubleList>(), want->value<DoubleList>()) << qPrintable(where);
        } else if (type == qMetaTypeId<BoolList>()) {
            EXPECT_EQ(got->value<BoolList>(), want->value<BoolList>()) << qPrintable(where);
        } else if (type == QMetaType::Double) {
            // Bit for bit: the stored double is the saved one, not one close to it.
            EXPECT_EQ(got->toDouble(), want->toDouble()) << qPrintable(where);
        } else {
            EXPECT_EQ(*got, *want) << qPrintable(where) << " " << qPrintable(got->toString()) << " vs "
                                   << qPrintable(want->toString());
        }
    }
}

// A host whose members hold edge values of every kind, with a child and two list elements, the
// first holding children of its own.
CDbtHost makeOddHost(const QString& id)
{
    CDbtHost host;
    host.amm(QStringLiteral("host_id"), id);
    host.amm(QStringLiteral("state"), std::numeric_limits<qlonglong>::min() + 1);
    host.amm(QStringLiteral("enabled"), true);
    host.amm(QStringLiteral("ratio"), -1.0 / 3.0);
    host.amm(QStringLiteral("names"),
             QStringList{QString(), QStringLiteral("Zürich ✓ 日本"), QStringLiteral("tab\tand\nline"), QString()});
    host.amm(QStringLiteral("codes"), IntList{std::numeric_limits<qlonglong>::max(), 0, -7});
    host.amm(QStringLiteral("levels"), DoubleList{0.5, -2.25, 1e10});
    host.amm(QStringLiteral("switches"), BoolList{false, true});
    CDbtPart part = CDbtPart::make(id + QStringLiteral("-Ω"), 1e-300);
    part.amm(QStringLiteral("tags"), QStringList{QStringLiteral("  spaced  ")});
    host.amm(QStringLiteral("part"), &part, true);
    host.appendSampleItems(id);
    return host;
}

class HIntentLoadTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    CTestDatabase m_db;
};

TEST_F(HIntentLoadTest, ALoadedTreeHoldsEverySavedMemberWithItsKind)
{
    CDbtHost saved = makeOddHost(QStringLiteral("esx-odd"));
    const int id = saved.save(-1, QString());
    ASSERT_GT(id, 0);

    // Reloaded into an object of the class, and found by a query: both read the same rows.
    CDbtHost reloaded;
    reloaded.amm(kId, id);
    ASSERT_EQ(reloaded.update(false), id);
    expectSameTree(saved, reloaded, QStringLiteral("reloaded"));

    bool ok = false;
    const HSharedPtr found = CHIntent::findOne(QStringLiteral("CDbtHost"), ok, QStringLiteral("host_id"),
                                               QStringLiteral("esx-odd"));
    ASSERT_TRUE(ok);
    ASSERT_FALSE(found.isNull());
    expectSameTree(saved, *found, QStringLiteral("found"));

    // Loading the same object again, over the values it already holds, changes nothing.
    ASSERT_EQ(reloaded.update(false), id);
    expectSameTree(saved, reloaded, QStringLiteral("again"));

    // An object with the same members whose table walks them in another order, loaded between
    // objects made by the constructor: each gets every value into the right member.
    // Two members taken out and put back in the same order trade places in the walk.
    CDbtHost rehashed;
    ASSERT_TRUE(rehashed.removeMember(RecordMembers::kCreatedAt));
    ASSERT_TRUE(rehashed.removeMember(RecordMembers::kUpdateAt));
    ASSERT_TRUE(rehashed.amm(RecordMembers::kCreatedAt, QString()));
    ASSERT_TRUE(rehashed.amm(RecordMembers::kUpdateAt, QString()));
    ASSERT_NE(rehashed.getMemberList(), CDbtHost().getMemberList());
    rehashed.amm(kId, id);
    ASSERT_EQ(rehashed.update(false), id);
    expectSameTree(saved, rehashed, QStringLiteral("rehashed"));
    CDbtHost afterwards;
    afterwards.amm(kId, id);
    ASSERT_EQ(afterwards.update(false), id);
    expectSameTree(saved, afterwards, QStringLiteral("afterwards"));
}

TEST_F(HIntentLoadTest, ColumnsChangedByAnotherProgramLoadAsDefinedValues)
{
    CDbtHost saved = makeOddHost(QStringLiteral("esx-raw"));
    const int id = saved.save(-1, QString());
    ASSERT_GT(id, 0);

    bool ok = false;
    const qlonglong itemId = idOf(*saved.ghlAt(QStringLiteral("items"), 0, ok));
    ASSERT_GT(itemId, 0);

    // Each case names the table it writes: the host's own row or the row of its first item.
    struct Case
    {
        bool item;
        const char* column;
        const char* stored; // SQL literal written into the column
        const char* member;
        QVariant expected;
    };
    const Case cases[] = {
        {true, "label_h_STRING", "NULL", "label", QVariant(QString())},
        {true, "label_h_STRING", "12", "label", QVariant(QStringLiteral("12"))},
        {true, "label_h_STRING", "X'5A4E'", "label", QVariant(QStringLiteral("ZN"))},
        {true, "position_h_LONGLONG", "NULL", "position", QVariant(qlonglong(0))},
        {false, "state_h_LONGLONG", "NULL", "state", QVariant(qlonglong(0))},
        {false, "state_h_LONGLONG", "'42'", "state", QVariant(qlonglong(42))},
        {false, "ratio_h_DOUBLE", "NULL", "ratio", QVariant(0.0)},
        {false, "ratio_h_DOUBLE", "7", "ratio", QVariant(7.0)},
        {false, "enabled_h_BOOL", "'true'", "enabled", QVariant(false)},
        {false, "enabled_h_BOOL", "NULL", "enabled", QVariant(false)},
        {false, "enabled_h_BOOL", "'TRUE'", "enabled", QVariant(true)},
        {false, "names_h_STRINGLIST", "NULL", "names", QVariant(QStringList())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 = %2").arg(QLatin1String(c.column), QLatin1String(c.stored)).toStdString());
        ASSERT_TRUE(m_db.exec(QStringLiteral("UPDATE %1 SET %2 = %3 WHERE h_id_h_LONGLONG = %4")
                                  .arg(c.item ? QStringLiteral("CDbtItem") : QStringLiteral("CDbtHost"),
                                       QLatin1String(c.column), QLatin1String(c.stored))
                                  .arg(c.item ? itemId : qlonglong(id))));
        // Loaded over an object that holds other values, so that a member left alone shows.
        CDbtHost loaded = makeOddHost(QStringLiteral("in-memory"));
        loaded.amm(kId, id);
        ASSERT_EQ(loaded.update(false), id);
        const HSharedPtr item = loaded.ghlAt(QStringLiteral("items"), 0, ok);
        ASSERT_FALSE(item.isNull());
        const QVariant* value = (c.item ? *item : static_cast<const CHIntent&>(loaded)).pr_findMember(QLatin1String(c.member));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->userType(), c.expected.userType());
        EXPECT_EQ(*value, c.expected);
        // The other members still come from the row.
        EXPECT_EQ(loaded.gd(QStringLiteral("ratio"), ok), QLatin1String(c.member) == QLatin1String("ratio")
                                                              && !c.item
                                                              ? c.expected.toDouble()
                                                              : -1.0 / 3.0);
        EXPECT_EQ(loaded.lcount(QStringLiteral("items")), 2);
        ASSERT_TRUE(m_db.exec(QStringLiteral("UPDATE CDbtHost SET ratio_h_DOUBLE = %1 WHERE h_id_h_LONGLONG = %2")
                                  .arg(-1.0 / 3.0, 0, 'g', 17)
                                  .arg(id)));
    }
}

} // namespace
