// The CIM-XML layer on its own: object paths, date-times, the writer's escaping and the
// reader's handling of answers a server may send.
#include <gtest/gtest.h>

#include <QDomElement>

#include "cimxmlreader.h"
#include "cimxmlwriter.h"

TEST(CimObjectPathTest, TextFormsReadAndWriteBack)
{
    struct Case {
        const char* text;
        const char* nameSpace;
        const char* className;
        int keys;
    };
    const Case cases[] = {
        {"ZELM_Fan", "", "ZELM_Fan", 0},
        {"root/zelm:ZELM_Fan.InstanceID=\"zelm:fan:1\"", "root/zelm", "ZELM_Fan", 1},
        {"ZELM_Fan.Id=\"a\\\"b,c\",Slot=3,On=TRUE", "", "ZELM_Fan", 3},
        {"//host.lab/root/zelm:ZELM_Fan.Id=\"x\"", "root/zelm", "ZELM_Fan", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CimObjectPath path;
        ASSERT_TRUE(path.parse(QString::fromUtf8(c.text)));
        EXPECT_EQ(path.nameSpace(), QString::fromUtf8(c.nameSpace));
        EXPECT_EQ(path.className(), QString::fromUtf8(c.className));
        EXPECT_EQ(path.keyBindings().size(), c.keys);
        CimObjectPath again;
        ASSERT_TRUE(again.parse(path.toString()));
        EXPECT_EQ(again, path);
    }
    CimObjectPath keys;
    ASSERT_TRUE(keys.parse(QStringLiteral("ZELM_Fan.Id=\"a\\\"b,c\",Slot=3,On=true")));
    EXPECT_EQ(keys.keyBindings().at(0).value, QStringLiteral("a\"b,c"));
    EXPECT_EQ(keys.keyBindings().at(1).kind, QStringLiteral("numeric"));
    EXPECT_EQ(keys.keyBindings().at(2).kind, QStringLiteral("boolean"));
    for (const char* bad : {"", "9Fan", "Fan.", "Fan.Id", "Fan.Id=\"open", "Fan.Id=abc", "Fan.Id=1,", "Fan.Id=1;x"}) {
        SCOPED_TRACE(bad);
        CimObjectPath path(QStringLiteral("keep"), QStringLiteral("Kept"));
        EXPECT_FALSE(path.parse(QString::fromUtf8(bad)));
        EXPECT_EQ(path.className(), QStringLiteral("Kept"));
    }
}

TEST(CimDateTimeTest, TimestampsAndIntervals)
{
    for (const char* good : {"20261213160000.000000+000", "20261213160000.000000-300", "2026121316****.******+000",
                             "00000001020304.000000:000"}) {
        EXPECT_TRUE(CimDateTime::isValid(QString::fromLatin1(good))) << good;
    }
    for (const char* bad : {"", "2026-12-13T16:00:00Z", "20261213160000.000000+00", "20261213160000,000000+000",
                            "00000001020304.000000:001", "2026121316000a.000000+000"}) {
        EXPECT_FALSE(CimDateTime::isValid(QString::fromLatin1(bad))) << bad;
    }
}

TEST(CimXmlWriterTest, TextIsEscapedEverywhere)
{
    CimInstance instance(QStringLiteral("ZELM_Fan"));
    instance.addProperty({QStringLiteral("ElementName"), CimValue::fromString(QStringLiteral("<a & \"b\">")), QString(), false});
    QByteArray out;
    CimXmlWriter::appendInstanceElement(out, instance, true, true, CimPropertyList::all());
    EXPECT_EQ(out, QByteArray("<INSTANCE CLASSNAME=\"ZELM_Fan\"><PROPERTY NAME=\"ElementName\" TYPE=\"string\">"
                              "<VALUE>&lt;a &amp; &quot;b&quot;&gt;</VALUE></PROPERTY></INSTANCE>"));
    CimObjectPath path(QStringLiteral("root/zelm"), QStringLiteral("ZELM_Fan"),
                       {CimKeyBinding{QStringLiteral("Id"), QStringLiteral("x<y"), QStringLiteral("string")}});
    const QByteArray request = CimXmlWriter::extrinsicRequest(QStringLiteral("Reset"), QStringLiteral("root/zelm"), path, {});
    EXPECT_TRUE(request.contains("<KEYVALUE VALUETYPE=\"string\">x&lt;y</KEYVALUE>"));
    QDomDocument document;
    EXPECT_TRUE(document.setContent(request));
}

TEST(CimXmlReaderTest, AnswersThatAreNotWhatWasAskedAreRefused)
{
    const QByteArray head = "<CIM><MESSAGE ID=\"1\"><SIMPLERSP>";
    const QByteArray tail = "</SIMPLERSP></MESSAGE></CIM>";
    struct Case {
        QByteArray body;
        CimError::Kind kind;
        int code;
    };
    const Case cases[] = {
        {"not xml", CimError::Protocol, 0},
        {"<HTML/>", CimError::Protocol, 0},
        {head + "<IMETHODRESPONSE NAME=\"GetClass\"/>" + tail, CimError::Protocol, 0},  // another method
        {head + "<METHODRESPONSE NAME=\"EnumerateInstances\"/>" + tail, CimError::Protocol, 0},
        {head + "<IMETHODRESPONSE NAME=\"EnumerateInstances\"><ERROR CODE=\"5\" DESCRIPTION=\"no\"/></IMETHODRESPONSE>" + tail,
         CimError::Cim, 5},
        {head + "<IMETHODRESPONSE NAME=\"EnumerateInstances\"><ERROR CODE=\"x\"/></IMETHODRESPONSE>" + tail, CimError::Cim, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.constData());
        CimError error;
        QDomElement result;
        EXPECT_FALSE(CimXmlReader::readResponse(c.body, QStringLiteral("EnumerateInstances"), true, &result, &error));
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.code, c.code);
    }
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray("<INSTANCE CLASSNAME=\"ZELM_Fan\"><PROPERTY NAME=\"X\" TYPE=\"nonsense\"/>"
                                               "</INSTANCE>")));
    CimInstance instance;
    EXPECT_FALSE(CimXmlReader::readInstance(document.documentElement(), &instance));
}
