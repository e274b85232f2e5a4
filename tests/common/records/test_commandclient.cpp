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

// A front end whose service has ended withdraws its row only while it is still pending, in one
// statement: a row the service took or answered keeps what the service wrote, and the service's
// pickup, which reads pending rows only, never finds a withdrawn one.
TEST(CommandClientTest, OnlyAPendingRowIsWithdrawnAndAWithdrawnRowIsNoLongerPending)
{
    CTestDatabase database(200);
    ASSERT_TRUE(database.ready());
    const QString withdrawal = QStringLiteral("{\"response\":\"withdrawn\",\"returncode\":1}");
    struct Case {
        const char* status;
        bool withdrawn;
    };
    const Case cases[] = {
        {CCommandData::STATUS_PENDING, true},
        {CCommandData::STATUS_INPROGRESS, false},
        {CCommandData::STATUS_COMPLETED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        qlonglong id = 0;
        ASSERT_TRUE(CCommandClient::writeCommand(QStringLiteral("{\"command_index\":4}"), id));
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(id));
        ASSERT_FALSE(row.isNull());
        row->amm(QStringLiteral("command_status"), QString::fromLatin1(c.status));
        row->amm(QStringLiteral("command_response"), QStringLiteral("{\"returncode\":0}"));
        ASSERT_NE(row->update(true), 0);

        bool withdrawn = !c.withdrawn;
        ASSERT_TRUE(CCommandClient::withdrawPending(id, withdrawal, withdrawn));
        EXPECT_EQ(withdrawn, c.withdrawn);
        QString status;
        QString response;
        ASSERT_TRUE(CCommandClient::readRow(id, status, response));
        EXPECT_EQ(status, QString::fromLatin1(c.withdrawn ? CCommandData::STATUS_COMPLETED : c.status));
        EXPECT_EQ(response, c.withdrawn ? withdrawal : QStringLiteral("{\"returncode\":0}"));
        // Withdrawn once, it is not pending any more: a second withdrawal changes nothing.
        ASSERT_TRUE(CCommandClient::withdrawPending(id, QStringLiteral("again"), withdrawn));
        EXPECT_FALSE(withdrawn);
        ASSERT_TRUE(CCommandClient::readRow(id, status, response));
        EXPECT_NE(response, QStringLiteral("again"));
    }
    // The service's pickup reads the pending rows: none is left.
    bool ok = false;
    EXPECT_TRUE(CHIntent::find(QStringLiteral("CCommandData"), ok,
                               QStringLiteral("command_status = {%1}").arg(QLatin1String(CCommandData::STATUS_PENDING)),
                               0, 9999, QStringLiteral("h_id"), true)
                    .isEmpty());
    EXPECT_TRUE(ok);

    // A row that does not exist is not withdrawn.
    bool withdrawn = true;
    ASSERT_TRUE(CCommandClient::withdrawPending(999, withdrawal, withdrawn));
    EXPECT_FALSE(withdrawn);

    // A database another writer holds past the busy bound is a failure, never a withdrawal; once
    // it is let go, the withdrawal goes through.
    qlonglong id = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(QStringLiteral("{\"command_index\":4}"), id));
    ASSERT_TRUE(database.exec(QStringLiteral("BEGIN IMMEDIATE")));
    EXPECT_FALSE(CCommandClient::withdrawPending(id, withdrawal, withdrawn));
    EXPECT_FALSE(withdrawn);
    ASSERT_TRUE(database.exec(QStringLiteral("ROLLBACK")));
    QString status;
    QString response;
    ASSERT_TRUE(CCommandClient::readRow(id, status, response));
    EXPECT_EQ(status, QString::fromLatin1(CCommandData::STATUS_PENDING));
    ASSERT_TRUE(CCommandClient::withdrawPending(id, withdrawal, withdrawn));
    EXPECT_TRUE(withdrawn);
}

// The wait ends as soon as the caller's check says the service is gone, but an answer found at
// the same look wins over it.
TEST(CommandClientTest, TheWaitEndsWhenTheServiceIsGoneUnlessTheAnswerIsThere)
{
    CTestDatabase database;
    ASSERT_TRUE(database.ready());
    qlonglong id = 0;
    ASSERT_TRUE(CCommandClient::writeCommand(QStringLiteral("{\"command_index\":8}"), id));
    int checks = 0;
    const CCommandClient::ServiceGone goneAtThirdLook = [&checks] { return ++checks >= 3; };
    QString answer;
    EXPECT_EQ(CCommandClient::awaitAnswer(id, 60000, answer, CCommandClient::WaitProgress(), 1, goneAtThirdLook),
              CCommandClient::WAIT_SERVICE_GONE);
    EXPECT_EQ(checks, 3);

    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(id));
    ASSERT_FALSE(row.isNull());
    row->amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_COMPLETED));
    row->amm(QStringLiteral("command_response"), QStringLiteral("{\"returncode\":0}"));
    ASSERT_NE(row->update(true), 0);
    EXPECT_EQ(CCommandClient::awaitAnswer(id, 60000, answer, CCommandClient::WaitProgress(), 1, [] { return true; }),
              CCommandClient::WAIT_ANSWERED);
    EXPECT_EQ(answer, QStringLiteral("{\"returncode\":0}"));
}
