// The namespace documents keep their class through copies: the typed access replaces and hands
// out documents by copying them.
#include <gtest/gtest.h>

#include <memory>

#include "dyvtoolsdeployresultns.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "dyvtoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"

namespace {

template <typename Document>
void expectDocumentShape(const char* className)
{
    Document fresh;
    EXPECT_EQ(fresh.getName(), QLatin1String(className));
    // No record behaviour: a fresh document is empty and writes as an empty object.
    EXPECT_TRUE(fresh.getMemberList().isEmpty()) << className;
    EXPECT_EQ(fresh.toJsonFromHIntent(), QStringLiteral("{}")) << className;
    EXPECT_FALSE(fresh.isActiveRecord()) << className;

    Document filled;
    filled.amm(QStringLiteral("State"), QStringLiteral("Staging"));
    filled.amm(QStringLiteral("Count"), qlonglong(3));
    const std::unique_ptr<CHIntent> copy(filled.clone());
    ASSERT_NE(dynamic_cast<Document*>(copy.get()), nullptr) << className;
    EXPECT_EQ(copy->toJsonFromHIntent(), filled.toJsonFromHIntent()) << className;

    const std::unique_ptr<CHIntent> empty(filled.instance());
    ASSERT_NE(dynamic_cast<Document*>(empty.get()), nullptr) << className;
    EXPECT_EQ(empty->getName(), QLatin1String(className));
    EXPECT_TRUE(empty->getMemberList().isEmpty()) << className;
}

} // namespace

TEST(NamespaceDocuments, CloneKeepsClassAndMembersInstanceIsEmpty)
{
    expectDocumentShape<CDYVToolsNS>("CDYVToolsNS");
    expectDocumentShape<CDYVToolsSettingsNS>("CDYVToolsSettingsNS");
    expectDocumentShape<CDYVToolsSystemInventoryNS>("CDYVToolsSystemInventoryNS");
    expectDocumentShape<COperatingSystemSettingsNS>("COperatingSystemSettingsNS");
    expectDocumentShape<CDYVToolsDeployResultNS>("CDYVToolsDeployResultNS");
}
