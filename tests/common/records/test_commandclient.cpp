// The front end's side of the command table: the request it writes and how it waits.
#include <QElapsedTimer>

#include <algorithm>

#include <gtest/gtest.h>

#include "commandclient.h"
#include "commanddata.h"
#include "common/store/dbtesthelpers.h"
#include "global.h"
#include "hintent.h"

TEST(CommandClientTest, RequestCarriesTheIndexAndTheParametersInTheirOrder)
{
    QString user;
    QString password;
    ASSERT_TRUE(CCommandClient::encipher(QStringLiteral("administrator"), user));
    ASSERT_TRUE(CCommandClient::encipher(QStringLiteral("s3cr\u00e9t"), password));
    EXPECT_NE(user, QStringLiteral("administrator"));
    const QString text = CCommandClient::buildRequest(
        2, {{4, QStringLiteral("10.1.2.3")}, {5, user}, {6, password}, {7, QStringLiteral("autodeploy")}});
    EXPECT_FALSE(text.contains(QStringLiteral("administrator")));

    bool ok = false;
    const HSharedPtr request = CHIntent::toHIntentFromJson(text, ok);
    ASSERT_FALSE(request.isNull());
    EXPECT_EQ(request->gi(QStringLiteral("command_index"), ok), 2);
    const HSharedPtr parameters = request->gh(QStringLiteral("parameters"), ok);
    ASSERT_FALSE(parameters.isNull());
    const HIntentList list = parameters->ghl(QStringLiteral("parameter"), ok);
    ASSERT_EQ(list.size(), 4);
    const int indexes[] = {4, 5, 6, 7};
    for (int i = 0; i < list.size(); ++i)
        EXPECT_EQ(list.at(i)->gi(QStringLiteral("parameter_index"), ok), indexes[i]);

    // The service deciphers what the front end enciphered (CGlobal answers false on success).
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(list.at(1)->gs(QStringLiteral("parameter_value"), ok), plain, QString()));
    EXPECT_EQ(plain, QStringLiteral("administrator"));
    EXPECT_FALSE(CGlobal::decrypt(list.at(2)->gs(QStringLiteral("parameter_value"), ok), plain, QString()));
    EXPECT_EQ(plain, QStringLiteral("s3cr\u00e9t"));

    // A command without parameters still carries the envelope the service reads.
    const HSharedPtr status = CHIntent::toHIntentFromJson(CCommandClient::buildRequest(8, {}), ok);
    ASSERT_FALSE(status.isNull());
    EXPECT_EQ(status->gi(QStringLiteral("command_index"), ok), 8);
    EXPECT_FALSE(status->gh(QStringLiteral("parameters"), ok).isNull());
}

TEST(CommandClientTest, EveryRowGetsAKeyOfItsOwnAndTheWaitEndsWithTheAnswerOrTheBound)
{
    CTestDatabase database;
    ASSERT_TRUE(database.ready());
    qlonglong first = 0;
    qlonglong second = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(QStringLiteral("{\"command_index\":8}"), first));
    ASSERT_TRUE(CCommandClient::writeCommand(QStringLiteral("{\"command_index\":8}"), second));
    EXPECT_NE(first, second);
    EXPECT_EQ(database.count(QStringLiteral("CCommandData"), QStringLiteral("command_status_h_STRING = ?1"),
                             {QStringLiteral("command_status_pending")}),
              2);
    EXPECT_EQ(database.count(QStringLiteral("CCommandData"), QStringLiteral("command_index_h_LONGLONG IN (1, 2)")), 2);

    QString answer;
    EXPECT_FALSE(CCommandClient::waitForAnswer(first, 60, answer, 10));
    // An unanswered row is told from one that cannot be read, and the caller hears of every
    // look in between.
    QList<qint64> looks;
    EXPECT_EQ(CCommandClient::awaitAnswer(first, 60, answer, [&looks](qint64 waitedMs) { looks << waitedMs; }, 10),
              CCommandClient::WAIT_TIMED_OUT);
    ASSERT_FALSE(looks.isEmpty());
    EXPECT_TRUE(std::is_sorted(looks.begin(), looks.end()));
    EXPECT_EQ(CCommandClient::awaitAnswer(999, 60, answer, CCommandClient::WaitProgress(), 10),
              CCommandClient::WAIT_ROW_UNREADABLE);

    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(first));
    ASSERT_FALSE(row.isNull());
    row->amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_COMPLETED));
    row->amm(QStringLiteral("command_response"), QStringLiteral("{\"returncode\":0}"));
    ASSERT_NE(row->update(true), 0);
    EXPECT_TRUE(CCommandClient::waitForAnswer(first, 1000, answer, 10));
    EXPECT_EQ(answer, QStringLiteral("{\"returncode\":0}"));

    // A row that does not exist is no answer.
    EXPECT_FALSE(CCommandClient::waitForAnswer(999, 1000, answer, 10));
}
