// The CIM fake as a validating server: the requests it refuses, why, and how it answers them,
// so that the WBEM tests can rely on its silence.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpSocket>

#include "clients/wbem/wbemtestutil.h"

namespace {

// A complete namespace path for root/zelm, spliced unchanged into the bodies below, so that a case
// which breaks the path has to write its own.
const QByteArray kNameSpace = "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"zelm\"/></LOCALNAMESPACEPATH>";
// One fan with a single string key. It is valid by itself, so a case that uses it can only be
// refused for what surrounds it.
const QByteArray kFan = "<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"InstanceID\">"
                        "<KEYVALUE VALUETYPE=\"string\">zelm:fan:1</KEYVALUE></KEYBINDING></INSTANCENAME>";

// Puts one call into the fixed CIM envelope. The "no version" case cuts the DTDVERSION attribute
// out of this text by a literal replace, so its spelling, with the leading space, must stay in
// step with that case.
QByteArray message(const QByteArray& call)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>"
        + call + "</SIMPLEREQ></MESSAGE></CIM>";
}

// The instance name goes in as it is given, neither checked nor escaped. That is what lets the
// cases pass broken markup to the server.
QByteArray getInstance(const QByteArray& instanceName)
{
    return message("<IMETHODCALL NAME=\"GetInstance\">" + kNameSpace + "<IPARAMVALUE NAME=\"InstanceName\">"
                   + instanceName + "</IPARAMVALUE></IMETHODCALL>");
}

// The answer up to the blank line, without its body. Status stays 0 when no number can be read
// from the status line, so a missing answer matches neither 200 nor 400.
struct RawAnswer {
    int status = 0;
    QByteArray head;
};

// One POST over a plain socket, so that the request is exactly the bytes given.
RawAnswer post(quint16 port, const QByteArray& method, const QByteArray& body)
{
    // Each call opens its own connection, and the blocking waits run no event loop of the caller.
    // The server must therefore answer from another thread.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    EXPECT_TRUE(socket.waitForConnected(10000));
    // The CIMMethod header comes from the caller and not from the body, so the two can be made to
    // disagree, as the last case needs. Content-Length counts the bytes of the body.
    socket.write("POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
                 "CIMOperation: MethodCall\r\nCIMMethod: " + method + "\r\nCIMObject: root%2Fzelm\r\n"
                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(socket.waitForBytesWritten(10000));
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // Reads until the blank line that ends the headers. A wait that fails, by timeout or by a
    // closed connection, ends the loop too, so a silent server fails the expectations instead of
    // hanging the test.
    while (!received.contains("\r\n\r\n") && timer.elapsed() < 10000 && socket.waitForReadyRead(10000))
        received += socket.readAll();
    RawAnswer answer;
    answer.head = received.left(received.indexOf("\r\n\r\n"));
    // "HTTP/1.1 " takes nine characters, so the code stands at index 9: "HTTP/1.1 400 Bad Request"
    // gives 400.
    answer.status = answer.head.mid(9, 3).toInt();
    return answer;
}

} // namespace

TEST(FakeCimServerTest, RequestsTheDtdDoesNotAllowAreRefusedWithTheReason)
{
    // One server takes all the cases and is never reset, so its list of violations grows from case
    // to case. Port 0 lets the system pick a free port, which port() tells afterwards, and false
    // starts it without TLS, as the plain socket needs.
    CFakeCimServer server;
    ASSERT_TRUE(server.loadModel(wbemFixture("model.xml")));
    ASSERT_TRUE(server.start(QHostAddress(QHostAddress::LocalHost), 0, false));
    struct Case {
        const char* what;
        QByteArray method;
        QByteArray body;
        const char* refusal; // CIMError header; null: accepted
        const char* reason;  // part of the recorded reason
    };
    // The valid request comes first and shows that the envelope and the fan are accepted. The
    // refusals after it can then be put down to the one thing each body changes. The last case has
    // a valid body and fails only because its header says EnumerateInstances while the body calls
    // GetInstance.
    const Case cases[] = {
        {"valid", "GetInstance", getInstance(kFan), nullptr, ""},
        {"reference key as KEYVALUE", "GetInstance",
         getInstance("<INSTANCENAME CLASSNAME=\"ZELM_FanBackup\"><KEYBINDING NAME=\"Dependent\"><KEYVALUE "
                     "VALUETYPE=\"reference\">ZELM_Fan.InstanceID=\"zelm:fan:1\"</KEYVALUE></KEYBINDING></INSTANCENAME>"),
         "request-not-valid", "VALUETYPE=\"reference\">: not one of string|boolean|numeric"},
        {"KEYBINDING with two values", "GetInstance",
         getInstance("<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>a</KEYVALUE>"
                     "<KEYVALUE>b</KEYVALUE></KEYBINDING></INSTANCENAME>"),
         "request-not-valid", "<KEYBINDING> holds (KEYVALUE, KEYVALUE)"},
        {"keys mixed with a bare value", "GetInstance",
         getInstance("<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYVALUE>a</KEYVALUE><KEYBINDING NAME=\"Id\">"
                     "<KEYVALUE>b</KEYVALUE></KEYBINDING></INSTANCENAME>"),
         "request-not-valid", "<INSTANCENAME> holds (KEYVALUE, KEYBINDING)"},
        {"no class name", "GetInstance", getInstance("<INSTANCENAME/>"), "request-not-valid",
         "<INSTANCENAME> lacks its attribute CLASSNAME"},
        {"not a CIM name", "GetInstance",
         getInstance("<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"Speed[uint16]\"><KEYVALUE>1</KEYVALUE>"
                     "</KEYBINDING></INSTANCENAME>"),
         "request-not-valid", "NAME=\"Speed[uint16]\">: not a CIM name"},
        {"undeclared attribute", "GetInstance",
         getInstance("<INSTANCENAME CLASSNAME=\"ZELM_Fan\" KEYS=\"1\"/>"), "request-not-valid",
         "<INSTANCENAME> has no attribute KEYS"},
        {"empty namespace path", "EnumerateClassNames",
         message("<IMETHODCALL NAME=\"EnumerateClassNames\"><LOCALNAMESPACEPATH/></IMETHODCALL>"), "request-not-valid",
         "<LOCALNAMESPACEPATH> holds (), the DTD allows (NAMESPACE+)"},
        {"parameters before the path", "Reset",
         message("<METHODCALL NAME=\"Reset\"><PARAMVALUE NAME=\"A\"/><LOCALINSTANCEPATH>" + kNameSpace + kFan
                 + "</LOCALINSTANCEPATH></METHODCALL>"),
         "request-not-valid", "<METHODCALL> holds (PARAMVALUE, LOCALINSTANCEPATH)"},
        {"unknown parameter type", "Reset",
         message("<METHODCALL NAME=\"Reset\"><LOCALINSTANCEPATH>" + kNameSpace + kFan
                 + "</LOCALINSTANCEPATH><PARAMVALUE NAME=\"A\" PARAMTYPE=\"uint128\"><VALUE>1</VALUE></PARAMVALUE>"
                   "</METHODCALL>"),
         "request-not-valid", "PARAMTYPE=\"uint128\">: not one of"},
        {"text in element content", "EnumerateClassNames",
         message("<IMETHODCALL NAME=\"EnumerateClassNames\">" + kNameSpace + "stray</IMETHODCALL>"), "request-not-valid",
         "<IMETHODCALL> holds text"},
        {"content in an empty element", "EnumerateClassNames",
         message("<IMETHODCALL NAME=\"EnumerateClassNames\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\">x</NAMESPACE>"
                 "</LOCALNAMESPACEPATH></IMETHODCALL>"),
         "request-not-valid", "<NAMESPACE> holds text, the DTD allows EMPTY"},
        {"control character", "GetInstance",
         getInstance("<INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>a&#1;b</KEYVALUE>"
                     "</KEYBINDING></INSTANCENAME>"),
         "request-not-valid", "<KEYVALUE> holds a character XML 1.0 does not allow"},
        {"element of no request", "GetInstance", getInstance("<INSTANCEREF/>"), "request-not-valid",
         "<IPARAMVALUE> holds (INSTANCEREF)"},
        {"no version", "GetInstance", QByteArray(getInstance(kFan)).replace(" DTDVERSION=\"2.0\"", ""),
         "request-not-valid", "<CIM> lacks its attribute DTDVERSION"},
        {"header names another call", "EnumerateInstances", getInstance(kFan), "header-mismatch",
         "CIMMethod header \"EnumerateInstances\" does not name the call \"GetInstance\""},
    };
    // The refusals expected so far, which is also the length the server's list must have. After
    // the valid case and two broken ones it is 2.
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RawAnswer answer = post(server.port(), c.method, c.body);
        const QStringList violations = server.violations();
        if (!c.refusal) {
            EXPECT_EQ(answer.status, 200) << answer.head.constData();
            // An accepted request must leave the list as long as it was; a 200 alone would not
            // show that nothing was recorded.
            EXPECT_EQ(violations.size(), refused);
            continue;
        }
        ++refused;
        EXPECT_EQ(answer.status, 400) << answer.head.constData();
        // The refusal is not null here, since the accepted case has left the loop body above.
        EXPECT_TRUE(answer.head.contains("CIMError: " + QByteArray(c.refusal))) << answer.head.constData();
        // Exactly one entry per refused request. This has to be an ASSERT, because last() below
        // needs a list that is not empty.
        ASSERT_EQ(violations.size(), refused);
        // The newest entry belongs to the request just sent. Only a part of it is compared, so the
        // wording around that part may change.
        EXPECT_TRUE(violations.last().contains(QString::fromUtf8(c.reason))) << violations.last().toStdString();
    }
}
