#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

#include <random>

#include "membertable.h"

namespace {

QString nameOf(int i)
{
    return QStringLiteral("member_%1").arg(i);
}

// Every name the reference holds is found with its value, the walk meets each exactly once, and
// nothing else is found.
void expectSame(const CMemberTable& table, const QHash<QString, int>& reference, const QString& when)
{
    ASSERT_EQ(table.size(), reference.size()) << qPrintable(when);
    for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
        const QVariant* value = table.find(it.key());
        ASSERT_NE(value, nullptr) << qPrintable(when + QLatin1Char(' ') + it.key());
        EXPECT_EQ(value->toInt(), it.value()) << qPrintable(when + QLatin1Char(' ') + it.key());
    }
    QSet<QString> walked;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        EXPECT_FALSE(walked.contains(it.key())) << qPrintable(when + QLatin1Char(' ') + it.key());
        walked.insert(it.key());
        EXPECT_EQ(it.value().toInt(), reference.value(it.key(), -1)) << qPrintable(when + QLatin1Char(' ') + it.key());
    }
    EXPECT_EQ(walked.size(), reference.size()) << qPrintable(when);
    EXPECT_EQ(table.keys().size(), reference.size()) << qPrintable(when);
}

} // namespace

// Random adds, changes and removals against a QHash: every step leaves the same contents, and a
// value's address never changes while its member lives, however the table grows or shrinks
// around it.
// Both sizes of table: a few members found without an index, and hundreds with one.
class MemberTableSizeTest : public ::testing::TestWithParam<int>
{
};

INSTANTIATE_TEST_SUITE_P(FewAndMany, MemberTableSizeTest, ::testing::Values(6, 700));

TEST_P(MemberTableSizeTest, AddsChangesAndRemovalsKeepEveryOtherValueInPlace)
{
    const int names = GetParam();
    CMemberTable table;
    QHash<QString, int> reference;
    QHash<QString, const QVariant*> addresses;
    std::mt19937 random(60);
    for (int step = 0; step < 20000; ++step) {
        const QString name = nameOf(int(random() % unsigned(names)));
        const int action = int(random() % 3);
        if (action == 2) {
            EXPECT_EQ(table.remove(name), reference.remove(name) > 0) << qPrintable(name);
            addresses.remove(name);
        } else {
            bool added = false;
            QVariant& value = table.slot(name, added);
            EXPECT_EQ(added, !reference.contains(name)) << qPrintable(name);
            if (!added) {
                EXPECT_EQ(&value, addresses.value(name)) << qPrintable(name);
            }
            value = QVariant(step);
            reference.insert(name, step);
            addresses.insert(name, &value);
        }
        if (step % 997 == 0) {
            expectSame(table, reference, QStringLiteral("step %1").arg(step));
            for (auto it = addresses.cbegin(); it != addresses.cend(); ++it)
                ASSERT_EQ(table.find(it.key()), it.value()) << qPrintable(it.key());
        }
    }
    expectSame(table, reference, QStringLiteral("end"));
    // Taking every member out leaves an empty table that takes new members again.
    for (const QString& name : reference.keys())
        EXPECT_TRUE(table.remove(name));
    reference.clear();
    expectSame(table, reference, QStringLiteral("emptied"));
    EXPECT_FALSE(table.remove(nameOf(1)));
    table.insert(nameOf(1), 1);
    reference.insert(nameOf(1), 1);
    expectSame(table, reference, QStringLiteral("refilled"));
}

// A copy walks its members in the same order and owns its values; a swap trades whole tables.
TEST(MemberTableTest, CopiesKeepTheOrderAndOwnTheirValues)
{
    CMemberTable table;
    table.reserve(40);
    for (int i = 0; i < 100; ++i)
        table.insert(nameOf(i), i);
    for (int i = 0; i < 100; i += 3)
        table.remove(nameOf(i));

    CMemberTable copy(table);
    EXPECT_EQ(copy.keys(), table.keys());
    copy.insert(nameOf(1), -1);
    copy.remove(nameOf(2));
    EXPECT_EQ(table.find(nameOf(1))->toInt(), 1);
    EXPECT_NE(table.find(nameOf(2)), nullptr);
    EXPECT_NE(copy.find(nameOf(1)), table.find(nameOf(1)));

    CMemberTable empty;
    const QStringList before = table.keys();
    empty.swap(table);
    EXPECT_TRUE(table.isEmpty());
    EXPECT_EQ(table.find(nameOf(1)), nullptr);
    EXPECT_EQ(empty.keys(), before);
    const CMemberTable none(table);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(none.cbegin() == none.cend());
}
