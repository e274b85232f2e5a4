// The CIM-XML layer on its own: object paths, date-times, the writer's escaping, instance names
// read and written back in the form the DTD has, and the reader's handling of answers a server
// may send.
#include <gtest/gtest.h>

#include <QDomElement>

#include "cimxmlreader.h"
#include "cimxmlwriter.h"
#include "fakecimserver.h"

// Checks object paths, date-times and the CIM-XML reader and writer, largely by round trips. A
// path's text is parsed, written and parsed again, while an INSTANCENAME element goes through
// CimXmlReader into a CimObjectPath and back out through CimXmlWriter. The XML written in those
// trips is also held against the DTD by CFakeCimServer. The remaining tests hand over malformed
// input and expect a refusal, with the kind and code of the error where a whole response is read.
TEST(CimObjectPathTest, TextFormsReadAndWriteBack)
{
    struct Case {
        const char* text;
        const char* nameSpace;
        const char* className;
        int keys;
    };
    // In the third case the comma inside the quoted value does not separate keys, so there are
    // three keys and not four. In the last one the host is split off and does not become part of
    // the namespace.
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
        // The two are compared as paths and not as text, so toString may spell a path differently
        // from the input as long as it parses to an equal one.
        ASSERT_TRUE(again.parse(path.toString()));
        EXPECT_EQ(again, path);
    }
    CimObjectPath keys;
    ASSERT_TRUE(keys.parse(QStringLiteral("ZELM_Fan.Id=\"a\\\"b,c\",Slot=3,On=true")));
    // The value is stored unescaped: the backslash before the inner quote is gone, and the comma
    // is plain text.
    EXPECT_EQ(keys.keyBindings().at(0).value, QStringLiteral("a\"b,c"));
    EXPECT_EQ(keys.keyBindings().at(1).kind, QStringLiteral("numeric"));
    EXPECT_EQ(keys.keyBindings().at(2).kind, QStringLiteral("boolean"));
    // A quoted instance path is a reference key, also inside another one; a quoted text that is
    // no instance path stays a string.
    CimObjectPath association;
    // Four quoted values that differ only in content: a full path with host and namespace, a bare
    // instance path, a text with an equals sign, and a text that starts like a path. Unescaped,
    // the last is X.Y="1, whose quote never closes, so it cannot parse as a path.
    ASSERT_TRUE(association.parse(QStringLiteral(
        "root/zelm:ZELM_FanBackup.Antecedent=\"//zelm.lab/root/zelm:ZELM_Fan.InstanceID=\\\"zelm:fan:3\\\"\","
        "Dependent=\"ZELM_Fan.InstanceID=\\\"zelm:fan:1\\\"\",Note=\"a=b\",Other=\"X.Y=\\\"1\"")));
    // The fixed indexes below rely on this count, hence an assertion that ends the test.
    ASSERT_EQ(association.keyBindings().size(), 4);
    const CimKeyBinding antecedent = association.keyBindings().at(0);
    // Checked with ASSERT because the next lines follow the reference pointer.
    ASSERT_TRUE(antecedent.isReference());
    EXPECT_EQ(antecedent.kind, QStringLiteral("reference"));
    EXPECT_EQ(antecedent.reference->host(), QStringLiteral("zelm.lab"));
    EXPECT_EQ(antecedent.reference->nameSpace(), QStringLiteral("root/zelm"));
    EXPECT_EQ(antecedent.reference->keyBindings().at(0).value, QStringLiteral("zelm:fan:3"));
    EXPECT_TRUE(association.keyBindings().at(1).isReference());
    EXPECT_EQ(association.keyBindings().at(1).reference->className(), QStringLiteral("ZELM_Fan"));
    EXPECT_FALSE(association.keyBindings().at(2).isReference());
    EXPECT_EQ(association.keyBindings().at(2).value, QStringLiteral("a=b"));
    EXPECT_FALSE(association.keyBindings().at(3).isReference()); // unbalanced inner quote: text
    CimObjectPath again;
    // Writing has to escape the inner paths' quotes again; otherwise the outer value would end at
    // the first inner quote.
    ASSERT_TRUE(again.parse(association.toString()));
    EXPECT_EQ(again, association);
    EXPECT_TRUE(again.keyBindings().at(0).isReference());

    // In turn: empty text, a class name starting with a digit, a dot without keys, a key without a
    // value, an unclosed quote, a bare word that is neither number nor boolean, a trailing comma,
    // and a wrong separator.
    for (const char* bad : {"", "9Fan", "Fan.", "Fan.Id", "Fan.Id=\"open", "Fan.Id=abc", "Fan.Id=1,", "Fan.Id=1;x"}) {
        SCOPED_TRACE(bad);
        // The path starts with known content, which shows that a failed parse leaves the class
        // name it held before.
        CimObjectPath path(QStringLiteral("keep"), QStringLiteral("Kept"));
        EXPECT_FALSE(path.parse(QString::fromUtf8(bad)));
        EXPECT_EQ(path.className(), QStringLiteral("Kept"));
    }
}

TEST(CimDateTimeTest, TimestampsAndIntervals)
{
    // Asterisks stand for unknown digits and keep the length at 25 characters. The signed suffix
    // is an offset in minutes, so -300 is five hours behind UTC. The colon form is an interval,
    // here 1 day, 2 hours, 3 minutes and 4 seconds.
    for (const char* good : {"20261213160000.000000+000", "20261213160000.000000-300", "2026121316****.******+000",
                             "00000001020304.000000:000"}) {
        EXPECT_TRUE(CimDateTime::isValid(QString::fromLatin1(good))) << good;
    }
    // Each entry after the ISO form breaks one thing: an offset of two digits, a comma for the
    // point, an interval whose suffix is not 000, and a letter among the digits.
    for (const char* bad : {"", "2026-12-13T16:00:00Z", "20261213160000.000000+00", "20261213160000,000000+000",
                            "00000001020304.000000:001", "2026121316000a.000000+000"}) {
        EXPECT_FALSE(CimDateTime::isValid(QString::fromLatin1(bad))) << bad;
    }
}

TEST(CimXmlWriterTest, TextIsEscapedEverywhere)
{
    CimInstance instance(QStringLiteral("ZELM_Fan"));
    instance.addProperty({QStringLiteral("ElementName"), CimValue::fromString(QStringLiteral("<a & \"b\">")), QString(), false});
    instance.addProperty({QStringLiteral("Note"), CimValue::fromString(QStringLiteral("t\tcr\r\nl")), QString(), false});
    QByteArray out;
    CimXmlWriter::appendInstanceElement(out, instance, true, true, CimPropertyList::all());
    // Tab, carriage return and line feed as references: no parser folds them away.
    EXPECT_EQ(out, QByteArray("<INSTANCE CLASSNAME=\"ZELM_Fan\"><PROPERTY NAME=\"ElementName\" TYPE=\"string\">"
                              "<VALUE>&lt;a &amp; &quot;b&quot;&gt;</VALUE></PROPERTY><PROPERTY NAME=\"Note\" "
                              "TYPE=\"string\"><VALUE>t&#9;cr&#13;&#10;l</VALUE></PROPERTY></INSTANCE>"));
    // Key values take a different route into the XML than property values, so their escaping is
    // checked separately through a method call.
    CimObjectPath path(QStringLiteral("root/zelm"), QStringLiteral("ZELM_Fan"),
                       {CimKeyBinding{QStringLiteral("Id"), QStringLiteral("x<y"), QStringLiteral("string")}});
    const QByteArray request = CimXmlWriter::extrinsicRequest(QStringLiteral("Reset"), QStringLiteral("root/zelm"), path, {});
    EXPECT_TRUE(request.contains("<KEYVALUE VALUETYPE=\"string\">x&lt;y</KEYVALUE>"));
    QDomDocument document;
    // The substring above proves only one element; parsing shows that the request as a whole is
    // well-formed.
    EXPECT_TRUE(document.setContent(request));
}

namespace {

// The caller supplies the document so that it outlives the returned element, which belongs to its
// tree. Bad XML is recorded as a test failure without ending the test.
QDomElement parsed(QDomDocument& document, const QByteArray& xml)
{
    EXPECT_TRUE(document.setContent(xml)) << xml.constData();
    return document.documentElement();
}

} // namespace

TEST(CimXmlWriterTest, InstanceNamesGoBackInTheFormTheyCameIn)
{
    const QByteArray fan = "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"InstanceID\">"
                           "<KEYVALUE VALUETYPE=\"string\">zelm:fan:1</KEYVALUE></KEYBINDING></INSTANCENAME>";
    const QByteArray ns = "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"zelm\"/></LOCALNAMESPACEPATH>";
    // The output is compared byte for byte, so these strings must keep the writer's attribute
    // order and have no whitespace between elements.
    const QByteArray cases[] = {
        // reference keys in each path form the DTD allows inside VALUE.REFERENCE
        "<INSTANCENAME CLASSNAME=\"ZELM_FanBackup\"><KEYBINDING NAME=\"Antecedent\"><VALUE.REFERENCE><INSTANCEPATH>"
        "<NAMESPACEPATH><HOST>zelm.lab</HOST>" + ns + "</NAMESPACEPATH>" + fan + "</INSTANCEPATH></VALUE.REFERENCE>"
        "</KEYBINDING><KEYBINDING NAME=\"Dependent\"><VALUE.REFERENCE>" + fan + "</VALUE.REFERENCE></KEYBINDING></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_FanBackup\"><KEYBINDING NAME=\"Antecedent\"><VALUE.REFERENCE><LOCALINSTANCEPATH>"
        + ns + fan + "</LOCALINSTANCEPATH></VALUE.REFERENCE></KEYBINDING></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Owner\"><KEYBINDING NAME=\"Class\"><VALUE.REFERENCE><LOCALCLASSPATH>" + ns
        + "<CLASSNAME NAME=\"ZELM_Fan\"/></LOCALCLASSPATH></VALUE.REFERENCE></KEYBINDING></INSTANCENAME>",
        // a reference to an association, whose own key is a reference
        "<INSTANCENAME CLASSNAME=\"ZELM_Note\"><KEYBINDING NAME=\"Subject\"><VALUE.REFERENCE>"
        "<INSTANCENAME CLASSNAME=\"ZELM_FanBackup\"><KEYBINDING NAME=\"Dependent\"><VALUE.REFERENCE>" + fan
        + "</VALUE.REFERENCE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></KEYBINDING><KEYBINDING NAME=\"Slot\">"
          "<KEYVALUE VALUETYPE=\"numeric\">3</KEYVALUE></KEYBINDING></INSTANCENAME>",
        // a single key without its name, plain or a reference
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYVALUE VALUETYPE=\"boolean\">TRUE</KEYVALUE></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Link\"><VALUE.REFERENCE>" + fan + "</VALUE.REFERENCE></INSTANCENAME>",
    };
    for (const QByteArray& xml : cases) {
        SCOPED_TRACE(xml.constData());
        QDomDocument document;
        CimObjectPath path;
        // The default namespace given here must not leak into the output. The Dependent key of the
        // first case has no namespace of its own and has to come back as a bare INSTANCENAME, not
        // as a local instance path.
        ASSERT_TRUE(CimXmlReader::readObjectPath(parsed(document, xml), QStringLiteral("root/zelm"), &path));
        QByteArray written;
        CimXmlWriter::appendInstanceNameElement(written, path);
        EXPECT_EQ(written, xml);
        QDomDocument check;
        // An empty result means that the DTD check found nothing; otherwise the text shows up in
        // the failure message.
        EXPECT_EQ(CFakeCimServer::dtdViolation(parsed(check, written)).toStdString(), std::string());
        // The same keys in a method call on the instance.
        const QByteArray request =
            CimXmlWriter::extrinsicRequest(QStringLiteral("Reset"), QStringLiteral("root/zelm"), path, {});
        EXPECT_EQ(CFakeCimServer::dtdViolation(parsed(check, request)).toStdString(), std::string());
        // The target of a method call must contain the very same element, so both ways of writing
        // a path have to agree.
        EXPECT_TRUE(request.contains(xml));
    }
}

TEST(CimXmlReaderTest, InstanceNamesTheDtdDoesNotAllowAreRefused)
{
    const QByteArray fan = "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYVALUE>1</KEYVALUE></INSTANCENAME>";
    QByteArray deep = fan;
    // Twelve references wrapped round fan nest thirteen INSTANCENAME elements. The wrapping
    // repeats a form that the round-trip test accepts, so it is the depth that has to be refused.
    // If the reader's limit is raised, this count may have to grow with it.
    for (int i = 0; i < 12; ++i)
        deep = "<INSTANCENAME CLASSNAME=\"ZELM_Link\"><KEYBINDING NAME=\"To\"><VALUE.REFERENCE>" + deep
            + "</VALUE.REFERENCE></KEYBINDING></INSTANCENAME>";
    // In turn: a reference given as key text, a binding without a name, a binding without a value,
    // a named key mixed with an unnamed one, two unnamed keys, a host where a path belongs, and
    // the deep nesting.
    const QByteArray cases[] = {
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"Id\"><KEYVALUE VALUETYPE=\"reference\">"
        "ZELM_Fan.Id=1</KEYVALUE></KEYBINDING></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING><KEYVALUE>1</KEYVALUE></KEYBINDING></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"Id\"/></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"Id\"><KEYVALUE>1</KEYVALUE></KEYBINDING>"
        "<KEYVALUE>2</KEYVALUE></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYVALUE>1</KEYVALUE><KEYVALUE>2</KEYVALUE></INSTANCENAME>",
        "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"Id\"><VALUE.REFERENCE><HOST>h</HOST>"
        "</VALUE.REFERENCE></KEYBINDING></INSTANCENAME>",
        deep,
    };
    for (const QByteArray& xml : cases) {
        SCOPED_TRACE(xml.constData());
        QDomDocument document;
        CimObjectPath path;
        EXPECT_FALSE(CimXmlReader::readObjectPath(parsed(document, xml), QString(), &path));
    }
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
    // Answers of the wrong shape are Protocol errors with code 0, even when the name fits but the
    // element is METHODRESPONSE instead of IMETHODRESPONSE. An ERROR element gives a Cim error
    // with the server's code, 5 here. A code that is no number, like x, becomes 1, the general CIM
    // failure, so that it cannot pass for 0.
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
    // One property of an unknown type makes the whole instance unreadable; it is not skipped, so
    // the caller does not get an instance that silently lacks a property.
    ASSERT_TRUE(document.setContent(QByteArray("<INSTANCE CLASSNAME=\"ZELM_Fan\"><PROPERTY NAME=\"X\" TYPE=\"nonsense\"/>"
                                               "</INSTANCE>")));
    CimInstance instance;
    EXPECT_FALSE(CimXmlReader::readInstance(document.documentElement(), &instance));
}
