// What every program gets from registerMetaTypes(): the record classes, although no code of
// this program names them, and the queued-signal types.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QMetaType>
#include <QStringList>

#include "hintent.h"
#include "metatypes.h"

namespace {

// Each test calls registerMetaTypes() and then looks names up at run time, in CHIntent's registry
// for the record classes and in Qt's for the signal argument types. Because the tests go by
// strings, a lost registration shows as a failed look-up, not as a compile error.
TEST(MetaTypesTest, EveryRecordClassIsRegisteredWithoutBeingNamed)
{
    registerMetaTypes();
    const QStringList classes = {
        QStringLiteral("CCommandData"),      QStringLiteral("CManagerData"),       QStringLiteral("CTessuraApplianceData"),
        QStringLiteral("CVcenterServerData"), QStringLiteral("CNodeCommonSettings"), QStringLiteral("CPartnerDataTable"),
        QStringLiteral("CNodeData"),         QStringLiteral("CTessuraRequest"),    QStringLiteral("CJobEntry"),
        QStringLiteral("CJobExecutorEntry"), QStringLiteral("CBaseLineData"),
    };
    for (const QString& name : classes) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(CHIntent::isClassRegistered(name));
        const HSharedPtr prototype = CHIntent::getRegisteredClass(name);
        // This must be an ASSERT, since the next line dereferences the prototype; a null one ends
        // the test, leaving later names unchecked.
        ASSERT_FALSE(prototype.isNull());
        EXPECT_TRUE(prototype->isActiveRecord());
    }
}

TEST(MetaTypesTest, RecordListsTravelInQueuedSignals)
{
    registerMetaTypes();
    for (const char* name : {"NodeDataList", "TessuraRequestList", "HIntentList", "RetCode", "QList<RetCode>",
                             "HostDataList", "HostDataMultiHash", "JobEntryList", "JobEntryHash", "BaseLineDataHash",
                             "JobEntryMultiHash", "TessuraRequestMultiHash", "CRestReplyPtr",
                             "JobExecutorEntryPtr"}) {
        SCOPED_TRACE(name);
        // The name is normalized to the form Qt uses for registered types; type() returns
        // UnknownType for one not registered.
        EXPECT_NE(QMetaType::type(QMetaObject::normalizedType(name).constData()), QMetaType::UnknownType);
    }
}

} // namespace
