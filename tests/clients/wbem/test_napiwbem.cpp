// The facade reaching the WBEM client through its worker: login, request documents, the two
// reads, and the codes it passes on.
#include "clients/wbem/wbemtestutil.h"

namespace {

// Sends one request and waits for its end, so that the next one never meets a busy facade. The
// bytes are copied because SendRawData takes a pointer to a buffer that is not const. A check in a
// function that returns a value has to be an EXPECT, as gtest allows ASSERT only in void
// functions.
Napi::NapiStatusStruct post(Napi& napi, const QByteArray& request)
{
    QByteArray data = request;
    EXPECT_EQ(napi.SendRawData(&data), Napi::NAPI_NO_ERROR);
    return waitForCompletion(napi);
}

} // namespace

TEST_F(WbemServerTest, FacadeRunsRequestsAndReadsTheirResults)
{
    {
        Napi napi(Napi::WBEM, QStringLiteral("127.0.0.1"), m_server.port(), QLatin1String(kUser),
                  QLatin1String(kPassword));
        // NAPI_NO_ERROR only says that the login was taken on. Its outcome is the code that
        // waitForCompletion brings, as the wrong password further down shows.
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        Napi::NapiStatusStruct status = waitForCompletion(napi);
        ASSERT_TRUE(status.completed);
        ASSERT_EQ(status.code, CE_SUCCESS);

        status = post(napi, "<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Fan\"/></r>");
        EXPECT_EQ(status.code, CE_SUCCESS); // 2021 reaches the caller as 0
        QByteArray raw;
        // Reads go through the worker as well, so raw may be looked at only after the completion,
        // and it has to live until then.
        ASSERT_EQ(napi.ReadRawData(&raw), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
        EXPECT_EQ(raw.count("<INSTANCE CLASSNAME=\"ZELM_Fan\">"), 3);
        QByteArray document;
        ASSERT_EQ(napi.ReadDMTFData(Napi::REQUEST_PROPERTY_DATA, QStringLiteral("ElementName"), &document),
                  Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
        // The filter leaves one property for each of the three fans, hence three elements.
        EXPECT_EQ(document.count("<PropertyName value=\"ElementName\"/>"), 3) << document.constData();

        // These three failures run on one login: a refused request does not end the session. The
        // codes 2006, for the missing class, and 2018, for an action not offered, arrive wrapped
        // by ConnectionError, while a document that is not well-formed has a code of its own.
        EXPECT_EQ(post(napi, "<r><action name=\"enumerate_instances\"/></r>").code, ConnectionError(2006));
        EXPECT_EQ(post(napi, "<r><action name=\"create_class\"/></r>").code, ConnectionError(2018));
        EXPECT_EQ(post(napi, "<r><action name=").code, CE_WBEM_BAD_REQUEST_XML);
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    }
    // Checked after the block has destroyed the facade, so that a worker which outlives its owner
    // is noticed.
    EXPECT_TRUE(waitForNoWorkers());
}

TEST_F(WbemServerTest, TypedStringsKeepEveryCharacterOnTheWayToTheServer)
{
    // Latin-1 and beyond: a dash, Greek, CJK and a character outside the basic plane.
    const QString label = QStringLiteral("L\u00fcfter \u2013 \u03a9 \u98ce\u6247 ") + QString::fromUcs4(U"\U0001F300");
    // Two elements send the characters through the array form of a parameter as well; the first
    // lies within Latin-1, the second does not.
    const QString tags[] = {QStringLiteral("\u00f8"), QStringLiteral("\u0416\u0436")};
    {
        Napi napi(Napi::WBEM, QStringLiteral("127.0.0.1"), m_server.port(), QLatin1String(kUser),
                  QLatin1String(kPassword));
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        ASSERT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
        // Drops what the login sent, so that the indexes into the calls below count from this
        // request.
        m_server.clearCalls();
        // The three-argument arg() fills all places in one pass, so a value is not searched for
        // further place markers. The values hold no quote and no markup character, which this
        // plain substitution relies on.
        const QString request = QStringLiteral("<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/>"
                                               "<method name=\"SetSpeed\"/><parameters>"
                                               "<param>Label[string]='%1'</param><param>Tags[string]='%2','%3'</param>"
                                               "</parameters></r>")
                                    .arg(label, tags[0], tags[1]);
        EXPECT_EQ(post(napi, request.toUtf8()).code, CE_SUCCESS);
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    }
    EXPECT_TRUE(waitForNoWorkers());
    const QList<CFakeCimCall> calls = m_server.calls();
    // The call needs two requests: one to find the instance, then the method itself at index 1.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls.at(1).violation.isEmpty()) << calls.at(1).violation.toStdString();
    // What the server reads back from the request.
    QDomDocument sent;
    ASSERT_TRUE(sent.setContent(calls.at(1).body));
    QStringList values;
    const QDomNodeList parameters = sent.elementsByTagName(QStringLiteral("PARAMVALUE"));
    for (int i = 0; i < parameters.size(); ++i) {
        // Matches the exact tag VALUE and so passes over VALUE.ARRAY. Label gives one value and
        // Tags two, which makes three in document order.
        const QDomNodeList items = parameters.at(i).toElement().elementsByTagName(QStringLiteral("VALUE"));
        for (int j = 0; j < items.size(); ++j)
            values << items.at(j).toElement().text();
    }
    const QStringList expected{label, tags[0], tags[1]};
    // The joined text checks number, order and content at once. No value contains the separator.
    EXPECT_EQ(values.join(QLatin1Char('|')).toStdString(), expected.join(QLatin1Char('|')).toStdString());
}

TEST_F(WbemServerTest, FacadeLoginFailureIsPassedOnAndEndsTheWorker)
{
    {
        Napi napi(Napi::WBEM, QStringLiteral("127.0.0.1"), m_server.port(), QLatin1String(kUser),
                  QStringLiteral("wrong"));
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        const Napi::NapiStatusStruct status = waitForCompletion(napi);
        ASSERT_TRUE(status.completed);
        EXPECT_EQ(status.code, ConnectionError(WBEMApi::WBEM_CONNECT_FAILED));
        // The facade still exists here and Close was not called, so the worker has to end by
        // itself after the failed login.
        EXPECT_TRUE(waitForNoWorkers());
    }
    {
        // No port given: the WBEM default.
        Napi napi(Napi::WBEM, QStringLiteral("127.0.0.1"), 0, QString(), QString());
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        // With no user and no password the login ends in WBEM_CANNOT_CONNECT, where the wrong
        // password above ended in WBEM_CONNECT_FAILED. The port is filled in all the same.
        EXPECT_EQ(waitForCompletion(napi).code, ConnectionError(WBEMApi::WBEM_CANNOT_CONNECT));
        EXPECT_EQ(napi.GetCurrentPort(), 5989);
    }
    EXPECT_TRUE(waitForNoWorkers());
}
