// The executors the command queue asks for, and the answers of stop and deregister.
#include <QSharedPointer>

#include <gtest/gtest.h>

#include "commandexecutor.h"
#include "commandexecutorfactory.h"
#include "common/logcapture.h"
#include "deregistercommandexecutor.h"
#include "dyvjyradapter_esxi.h"
#include "setcommandexecutor.h"
#include "statuscommandexecutor.h"
#include "stopcommandexecutor.h"

// Drives the factory and two executors directly, with no queue or database row between. The first
// test passes one shared pointer through four accepted indexes, then through refused ones,
// checking the concrete class, the pointer and the log. The second calls execute on a stop and a
// deregister and reads the text each leaves in the answer object it was given.
TEST(CommandExecutorFactoryTest, MakesTheExecutorOfEachCommandAndRefusesOtherIndexes)
{
    CCommandExecutorFactory factory(CCommandContext::ofService());
    QSharedPointer<CCommandExecutor> executor;
    // ASSERT rather than EXPECT: after a failed create, the cast would judge whatever the previous
    // call left in the pointer.
    ASSERT_TRUE(factory.create(2, HIntentList(), executor, false));
    EXPECT_NE(dynamic_cast<CSetCommandExecutor*>(executor.data()), nullptr);
    ASSERT_TRUE(factory.create(4, HIntentList(), executor, false));
    EXPECT_NE(dynamic_cast<CStopCommandExecutor*>(executor.data()), nullptr);
    ASSERT_TRUE(factory.create(7, HIntentList(), executor, false));
    EXPECT_NE(dynamic_cast<CDeregisterCommandExecutor*>(executor.data()), nullptr);
    ASSERT_TRUE(factory.create(8, HIntentList(), executor, false));
    EXPECT_NE(dynamic_cast<CStatusCommandExecutor*>(executor.data()), nullptr);

    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    // The executor made for index 8; a refusal must leave the caller's pointer as it was, neither
    // cleared nor replaced.
    const CCommandExecutor* held = executor.data();
    for (int index : {-1, 0, 1, 3, 5, 6, 9}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(factory.create(index, HIntentList(), executor, false));
        EXPECT_EQ(executor.data(), held);
    }
    // One record for each of the seven indexes in the loop, so a silent refusal or a doubled
    // record fails here.
    EXPECT_EQ(log.text().count(QStringLiteral("Failed to initialize command execution object; unsupported command")), 7);
}

TEST(CommandExecutorFactoryTest, StopAndDeregisterAnswerWithTheirTexts)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    // The pid is shared by the whole process, and the log text expected below holds this -1.
    ASSERT_EQ(CDYVJYRAdapter_Esxi::pid.load(), -1);

    HSharedPtr stopAnswer(new CHIntent());
    CStopCommandExecutor stop{HIntentList(), QString()};
    EXPECT_EQ(stop.execute(stopAnswer), 0);
    bool ok = false;
    EXPECT_EQ(stopAnswer->gs(QStringLiteral("response"), ok), QStringLiteral("Service stopped successfully"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("DYVJYR not Running pid -1")));

    // A fresh answer, so that the stop's text cannot pass for the deregister's.
    HSharedPtr deregisterAnswer(new CHIntent());
    CDeregisterCommandExecutor deregister;
    EXPECT_EQ(deregister.execute(deregisterAnswer), 0);
    EXPECT_EQ(deregisterAnswer->gs(QStringLiteral("response"), ok), QStringLiteral("Provider deregistered succesfully"));
}
