#include <QRegularExpression>
#include <gtest/gtest.h>

#include "constants.h"

namespace {

TEST(ConstantsTest, NamespaceLinkEndingsIgnoreCase)
{
    EXPECT_TRUE(QStringLiteral("/rest/v1/providers/1/DYVKYT").endsWith(DYVTOOLS_URI_END, Qt::CaseInsensitive));
    EXPECT_TRUE(QStringLiteral("/rest/v1/Systems/1/DyvServerSettings").endsWith(OS_SETTINGS_URI_END, Qt::CaseInsensitive));
    EXPECT_FALSE(QStringLiteral("/rest/v1/providers/1/DYVKYT/Settings").endsWith(DYVTOOLS_URI_END, Qt::CaseInsensitive));
}

TEST(ConstantsTest, CredentialUrlPattern)
{
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(REGEX_URI_CHECK));
    const std::pair<const char*, bool> cases[] = {
        {"http://user:secret@host/path", true},
        {"https://user:secret@10.0.0.1:8443/x", true},
        {"https://host/path", false},
        {"https://user@host/path", false},
        {"ftp://user:secret@host/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern.match(QString::fromLatin1(c.first)).hasMatch(), c.second) << c.first;
}

TEST(ConstantsTest, ManagementProcessorVersionPattern)
{
    const QRegularExpression pattern(REGEX_VYK_VERSION);
    QRegularExpressionMatch match = pattern.match(QStringLiteral("Vyk 4 v2.30 Jan 01 2025"));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(1), QStringLiteral("2.30"));
    EXPECT_FALSE(pattern.match(QStringLiteral("Vyk 4 v2.3")).hasMatch());
    EXPECT_FALSE(pattern.match(QStringLiteral("Vyk 5 v2.30")).hasMatch());
}

TEST(ConstantsTest, EngineFileListsHaveTheirFixedShape)
{
    const std::pair<const QStringList*, int> counts[] = {
        {&dyvjyrFilesList_Linux, 8}, {&dyvjyrFilesList_Linux_X64, 13}, {&dyvrestFilesList_X64, 4},
        {&dyvrestFilesList_X64_validate, 3}, {&dyvjyr_X64_Linux, 5}, {&dyvjyr_X64_Linux_debranded, 7},
        {&dyvjyr_X86_Linux, 5}, {&dyvjyr_X86_Linux_debranded, 5}, {&dyvjyrFiles, 11},
        {&dyvjyrFiles_debranded, 11}, {&dyvjyrFilesList_Linux_bin_validation, 6},
        {&dyvjyrFilesList_Linux_bin_validation_debranded, 6}, {&dyvjyrFiles_Linux, 7},
        {&dyvjyrFiles_Linux_debranded, 7}, {&dyvjyrFilesList, 40}, {&dyvjyrFilesList_X64, 11},
        {&dyvjyrFilesList_X86, 11}, {&dyvjyrFilesList_Linux_X86, 9}, {&dyvjyr_X64, 7},
        {&dyvjyr_X64_debranded, 7}, {&dyvjyr_X86, 7}, {&dyvjyr_X86_debranded, 7}, {&cygwinBin, 23},
        {&cygwinLib, 3},
    };
    for (const auto& c : counts) {
        EXPECT_EQ(c.first->size(), c.second) << c.first->join(QLatin1Char(',')).toStdString();
        QStringList unique = *c.first;
        EXPECT_EQ(unique.removeDuplicates(), 0);
    }
    // Every file the download fetches lands flat in the engine folder: the last path segments
    // must therefore be unique across the three download lists.
    QStringList flat;
    for (const QStringList* list : {&dyvjyrFilesList_Linux, &dyvjyrFilesList_Linux_X64, &dyvrestFilesList_X64})
        for (const QString& entry : *list)
            flat << entry.section(QLatin1Char('/'), -1);
    EXPECT_EQ(flat.size(), 25);
    EXPECT_EQ(flat.removeDuplicates(), 0);
}

} // namespace
