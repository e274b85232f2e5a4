// The WBEM client against the fake CIM server: request documents and the codes they end with,
// the result buffer and result documents, namespace discovery, the statistics switch, the
// connection and its checks, and a trace that keeps secrets out.
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "cimtrace.h"
#include "clients/wbem/wbemtestutil.h"

namespace {

// Values of attribute "value" of every `tag` element of a rendered document, in order.
QStringList values(const QByteArray& document, const QString& tag)
{
    // The result of the parse is not looked at: a document that cannot be read has no elements, so
    // the list is empty and the caller's comparison fails. An element without the attribute adds
    // an empty string and still counts.
    QDomDocument dom;
    dom.setContent(document);
    QStringList list;
    const QDomNodeList nodes = dom.elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i)
        list << nodes.at(i).toElement().attribute(QStringLiteral("value"));
    return list;
}

// Counts plain text without parsing, because the result buffer is a row of fragments with no
// common root. Counting "<" is thus a test for no markup at all.
int countOf(const QByteArray& buffer, const char* text)
{
    return buffer.count(text);
}

// The model holds three instances of this class, the number that many counts below rest on.
const char* const kEnumerateFans =
    "<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Fan\"/></r>";
// The instance id is a position counted from zero, so 1 picks the second fan, zelm:fan:2. The
// value 2600 fits its declared uint16.
const char* const kSetSpeed =
    "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/>"
    "<instanceid value=\"1\"/><parameters><param>Speed[uint16]='2600'</param></parameters></r>";

} // namespace

// All the documents run over one connection, so a failing one must leave the client fit for the
// next. The check at the end counts operations over the whole table, and a second row with the
// same association action would break it.
TEST_F(WbemServerTest, RequestDocumentsEndWithTheirCodes)
{
    WBEMApi api;
    connect(api);
    // The codes are written as numbers here: 2021 is WBEM_ACTION_DONE, 2019 WBEM_CIM_FAILED and
    // 2002 WBEM_NOT_READY. 2018 stands for an action that is not found or not offered, 2006 for a
    // required value that is missing.
    struct Case {
        const char* request;
        int code;
    };
    // Some rows mark a border. 65536 is one more than a uint16 can hold. The action's name may be
    // written in capitals, but the element must be spelled "action", and a comment in front of the
    // root already hides it. Instance id 3 lies one past the three fans, whose positions are 0 to
    // 2.
    const Case cases[] = {
        // reading the document
        {"<r><action/></r>", 2002},                                                         // empty action name
        {"<r><action name=\"enumerate_instances\"/><class name=\"9Fan\"/></r>", 2002},      // illegal class name
        {"<r><action name=\"get_class\"/><parameters><param/></parameters></r>", 2002},      // empty parameter
        {"<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><parameters>"
         "<param>Speed[uint16]='65536'</param></parameters></r>", 2002},                    // out of range
        {"<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><parameters>"
         "<param>When[datetime]='yesterday'</param></parameters></r>", 2002},               // unreadable datetime
        {"<r><action name=\"get_class\"/><properties><property/></properties></r>", 2002},  // property without name
        {"<r><action name=\"get_class\"/><delay/></r>", 2002},                              // empty number
        // finding the action
        {"<r><class name=\"ZELM_Fan\"/></r>", 2018},
        {"<!-- first --><r><action name=\"enumerate_instances\"/><class name=\"ZELM_Fan\"/></r>", 2018},
        {"<r><Action name=\"enumerate_instances\"/><class name=\"ZELM_Fan\"/></r>", 2018},
        {"<r><action name=\"no_such_action\"/></r>", 2018},
        {"<r><action name=\"ENUMERATE_INSTANCES\"/><class name=\"ZELM_Fan\"/></r>", 2021},
        // required values
        {"<r><action name=\"enumerate_instances\"/></r>", 2006},
        {"<r><action name=\"enumerate_instance_names\"/></r>", 2006},
        {"<r><action name=\"get_class\"/></r>", 2006},
        {"<r><action name=\"delete_class\"/></r>", 2006},
        {"<r><action name=\"get_property\"/></r>", 2006},
        {"<r><action name=\"set_property\"/></r>", 2006},
        {"<r><action name=\"get_qualifier\"/></r>", 2006},
        {"<r><action name=\"delete_qualifier\"/></r>", 2006},
        {"<r><action name=\"exec_query\"/></r>", 2006},
        // not offered
        {"<r><action name=\"create_instance\"/></r>", 2018},
        {"<r><action name=\"delete_instance\"/></r>", 2018},
        {"<r><action name=\"create_class\"/></r>", 2018},
        {"<r><action name=\"modify_instance\"/></r>", 2018},
        // CIM operations
        {"<r><action name=\"enumerate_classes\"/></r>", 2021},
        {"<r><action name=\"enumerate_class_names\"/></r>", 2021},
        {"<r><action name=\"enum_all_instance_names\"/></r>", 2021},
        {"<r><action name=\"enumerate_instance_names\"/><class name=\"ZELM_Sensor\"/></r>", 2021},
        {"<r><action name=\"get_class\"/><class name=\"ZELM_Fan\"/></r>", 2021},
        {"<r><action name=\"enumerate_qualifiers\"/></r>", 2021},
        {"<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Nothing\"/></r>", 2019},
        {"<r><action name=\"set_qualifier\"/></r>", 2019},
        {"<r><action name=\"get_instance\"/></r>", 2019},  // the object name "unknown" is no class
        // The document names no object, so the association actions ask about "unknown", which
        // the server does not know.
        {"<r><action name=\"associators\"/></r>", 2019},
        {"<r><action name=\"associator_names\"/></r>", 2019},
        {"<r><action name=\"references\"/></r>", 2019},
        {"<r><action name=\"reference_names\"/></r>", 2019},
        {"<r><action name=\"delete_class\"/><class name=\"ZELM_Fan\"/></r>", 2019},
        {"<r><namespace name=\"root/none\"/><action name=\"enumerate_class_names\"/></r>", 2019},
        {kSetSpeed, 2021},
        {"<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><instanceid value=\"3\"/></r>", 2019},
        {"<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/></r>", 2019},  // method "unknown"
        {"<r><action name=\"enumerate_namespaces\"/></r>", 2021},
        {"<r><action name=\"turn_on_statistics\"/></r>", 2021},
        {"<r><action name=\"turn_off_statistics\"/></r>", 2021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // An EXPECT, so that one wrong code does not keep the remaining documents from running.
        EXPECT_EQ(run(api, QString::fromUtf8(c.request)), c.code);
    }
    // Each association action reached the server as its own operation.
    for (const char* operation : {"Associators", "AssociatorNames", "References", "ReferenceNames"})
        EXPECT_EQ(m_server.methods().count(QLatin1String(operation)), 1) << operation;
}

TEST_F(WbemServerTest, AClientThatIsNotConnectedAnswersEveryRequestWith2002AfterEmptyingItsBuffer)
{
    WBEMApi api;
    connect(api);
    // Fills the buffer first; otherwise finding it empty at the end would prove nothing.
    ASSERT_EQ(run(api, QString::fromLatin1(kEnumerateFans)), WBEMApi::WBEM_ACTION_DONE);
    ASSERT_FALSE(api.ReadDMTFxml().isEmpty());
    EXPECT_TRUE(api.DisconnectWBEMServer());
    // The second call has no connection left to end and says so.
    EXPECT_FALSE(api.DisconnectWBEMServer());
    m_server.clearCalls();
    EXPECT_EQ(run(api, QString::fromLatin1(kEnumerateFans)), WBEMApi::WBEM_NOT_READY);
    // Without an action a connected client answers 2018. Here 2002 wins, so the connection is
    // checked before the action is looked up.
    EXPECT_EQ(run(api, QStringLiteral("<r/>")), WBEMApi::WBEM_NOT_READY);
    // A delay is served before the connection check, which still answers 2002.
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"get_class\"/><delay>1</delay></r>")), WBEMApi::WBEM_NOT_READY);
    // The options of a document are taken over even when its action is refused.
    EXPECT_EQ(api.options().delay, 1);
    EXPECT_TRUE(api.ReadDMTFxml().isEmpty());
    EXPECT_TRUE(m_server.calls().isEmpty());
}

TEST_F(WbemServerTest, RequestOptionsReachTheOperation)
{
    WBEMApi api;
    connect(api);
    // The elements without content act as switches: their presence alone sets or clears a flag.
    // The namespace is not named, so the one checked below comes from the client's own setting.
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Fan\"/>"
                                      "<deep_inheritance/><not_include_qualifiers/><include_class_origin/>"
                                      "<properties><property name=\"ElementName\"/></properties>"
                                      "<trace>5</trace><count>2</count></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    const WBEMApi::Options& o = api.options();
    EXPECT_EQ(o.traceLevel, 0U); // 5 is no level: tracing stays as it is
    // The tracer is shared by the whole process, so its own level is checked besides the option.
    EXPECT_EQ(CimTrace::traceLevel(), 0);
    EXPECT_TRUE(o.deepInheritance);
    EXPECT_FALSE(o.includeQualifiers);
    EXPECT_TRUE(o.includeClassOrigin);
    ASSERT_EQ(m_server.calls().size(), 1);
    const QByteArray body = m_server.calls().first().body;
    EXPECT_TRUE(body.contains("<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>TRUE</VALUE>"));
    // A flag that is switched off is sent as an explicit FALSE and not left out.
    EXPECT_TRUE(body.contains("<IPARAMVALUE NAME=\"IncludeQualifiers\"><VALUE>FALSE</VALUE>"));
    EXPECT_TRUE(body.contains("<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>ElementName</VALUE>"));
    EXPECT_EQ(m_server.calls().first().nameSpace, QStringLiteral("root/zelm"));
    // Only the listed property came back.
    ASSERT_EQ(api.instances().size(), 3);
    // Unfiltered, a fan has four properties.
    EXPECT_EQ(api.instances().first().properties().size(), 1);
}

// The number in the repeat element is that of additional runs: 1 means two calls. With three fans
// per run the buffer then holds six instances.
TEST_F(WbemServerTest, RepeatRunsTheActionAgainAndIsBounded)
{
    WBEMApi api;
    connect(api);
    ASSERT_EQ(run(api, QString::fromLatin1(kEnumerateFans)), WBEMApi::WBEM_ACTION_DONE);
    EXPECT_EQ(m_server.calls().size(), 1); // no repeat element: once
    EXPECT_EQ(countOf(api.ReadDMTFxml(), "<INSTANCE "), 3);

    m_server.clearCalls();
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Fan\"/>"
                                      "<repeat>1</repeat></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    EXPECT_EQ(m_server.calls().size(), 2);
    EXPECT_EQ(countOf(api.ReadDMTFxml(), "<INSTANCE "), 6); // both runs, one after the other

    m_server.clearCalls();
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_class_names\"/><repeat>100000</repeat></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    // The first run plus the upper limit. Without the limit the document would have asked for
    // 100001 calls.
    EXPECT_EQ(m_server.calls().size(), 1 + WBEMApi::MAX_REPEAT);

    // A failure stops the repetition.
    m_server.clearCalls();
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Nothing\"/>"
                                      "<repeat>5</repeat></r>")),
              WBEMApi::WBEM_CIM_FAILED);
    // A repeat of 5 would have made six calls had the first one succeeded.
    EXPECT_EQ(m_server.calls().size(), 1);
}

// One client runs all the cases in turn, so fragments left over from an earlier request would
// raise the counts of a later one. The last two cases depend on this: they fail with 2006 and 2018
// straight after a successful method call and must still find the buffer without markup.
TEST_F(WbemServerTest, ResultBufferHoldsTheFragmentsOfTheLastRequestOnly)
{
    WBEMApi api;
    connect(api);
    struct Case {
        const char* request;
        const char* fragment;
        int count;
    };
    const Case cases[] = {
        {kEnumerateFans, "<INSTANCE CLASSNAME=\"ZELM_Fan\">", 3},
        {"<r><action name=\"enumerate_instance_names\"/><class name=\"ZELM_Fan\"/></r>",
         "<LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"zelm\"/>"
         "</LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME=\"ZELM_Fan\"><KEYBINDING NAME=\"InstanceID\">", 3},
        {"<r><action name=\"enumerate_class_names\"/></r>", "<CLASSNAME NAME=\"ZELM_", 3},
        {"<r><action name=\"get_class\"/><class name=\"ZELM_Fan\"/></r>", "NAME=\"ZELM_Fan\"", 1},
        {"<r><action name=\"enumerate_qualifiers\"/></r>", "<QUALIFIER.DECLARATION ", 1},
        {kSetSpeed, "<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>4096</VALUE></RETURNVALUE>", 1},
        {"<r><action name=\"get_property\"/></r>", "<", 0},
        {"<r><action name=\"modify_instance\"/></r>", "<", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        (void)run(api, QString::fromUtf8(c.request));
        EXPECT_EQ(countOf(api.ReadDMTFxml(), c.fragment), c.count) << api.ReadDMTFxml().constData();
    }
    // The instances come back whole, in the server's property order.
    (void)run(api, QString::fromLatin1(kEnumerateFans));
    // Only the beginning is compared, which is enough to fix the first two properties and their
    // order.
    EXPECT_TRUE(api.ReadDMTFxml().startsWith(
        "<INSTANCE CLASSNAME=\"ZELM_Fan\"><PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>zelm:fan:1</VALUE>"
        "</PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>Fan 1</VALUE></PROPERTY>"))
        << api.ReadDMTFxml().constData();
}

TEST_F(WbemServerTest, PropertyDataOfThreeInstancesOfFourProperties)
{
    WBEMApi api;
    connect(api);
    ASSERT_EQ(run(api, QString::fromLatin1(kEnumerateFans)), WBEMApi::WBEM_ACTION_DONE);
    QByteArray out;
    ASSERT_EQ(api.ReadDMTFData(WBEMApi::PROPERTY_DATA, QStringLiteral("*"), &out), 0);
    EXPECT_TRUE(out.startsWith("<!DOCTYPE PropertyData>\n<PropertyData>")) << out.constData();
    // InstanceID here is the position of the instance in the result, not the key property of that
    // name. Each property gets its own entry, so three instances of four properties make twelve,
    // and each position appears four times.
    EXPECT_EQ(values(out, QStringLiteral("InstanceID")),
              QStringList({"0", "0", "0", "0", "1", "1", "1", "1", "2", "2", "2", "2"}));
    EXPECT_EQ(values(out, QStringLiteral("PropertyName")).mid(0, 4),
              QStringList({"InstanceID", "ElementName", "DesiredSpeed", "Enabled"}));
    EXPECT_EQ(values(out, QStringLiteral("PropertyType")).mid(0, 4),
              QStringList({"string", "string", "uint64", "boolean"}));
    // Skipping the four entries of the first fan leads to the second: entries 4 to 7 are its
    // InstanceID, ElementName, DesiredSpeed and Enabled.
    EXPECT_EQ(values(out, QStringLiteral("PropertyValue")).mid(4, 4),
              QStringList({"zelm:fan:2", "Fan 2", "3100", "FALSE"}));
    EXPECT_EQ(values(out, QStringLiteral("ClassName")), QStringList(QVector<QString>(12, QStringLiteral("ZELM_Fan")).toList()));

    // An empty filter and "*" both select everything. Any other text must match the property name
    // exactly, capitals included: "DesiredSpeed" gives one entry for each of the three fans,
    // "desiredspeed" none.
    struct Case {
        const char* filter;
        int elements;
    };
    for (const Case& c : {Case{"", 12}, Case{"*", 12}, Case{"DesiredSpeed", 3}, Case{"desiredspeed", 0}}) {
        SCOPED_TRACE(c.filter);
        ASSERT_EQ(api.ReadDMTFData(WBEMApi::PROPERTY_DATA, QString::fromLatin1(c.filter), &out), 0);
        EXPECT_EQ(values(out, QStringLiteral("InstanceID")).size(), c.elements);
    }
    // Other kinds after an enumeration render nothing.
    out = "old";
    // The buffer holds old text beforehand, so an emptied buffer can be told from one that was not
    // touched. The return value is 0 all the same: nothing to render is not an error.
    EXPECT_EQ(api.ReadDMTFData(WBEMApi::METHOD_OUTPUT_DATA, QString(), &out), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(api.ReadDMTFData(WBEMApi::RequestType(1), QString(), &out), 0);
    EXPECT_TRUE(out.isEmpty());
    // A null buffer has a code of its own, while the instances from the enumeration are still
    // there to be rendered.
    EXPECT_EQ(api.ReadDMTFData(WBEMApi::PROPERTY_DATA, QString(), nullptr), WBEMApi::READ_NO_BUFFER);
}

TEST_F(WbemServerTest, AnEnumerationWithoutInstancesGivesTheRootOnly)
{
    WBEMApi api;
    connect(api);
    // The server knows this class but has no instance of it, so the action succeeds, unlike the
    // unknown ZELM_Nothing, which ends with 2019.
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_instances\"/><class name=\"ZELM_Sensor\"/></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    QByteArray out;
    ASSERT_EQ(api.ReadDMTFData(WBEMApi::PROPERTY_DATA, QString(), &out), 0);
    // No instances still give a document, with an empty root, where a kind of data that does not
    // apply gives an empty buffer. Callers can tell the two apart.
    EXPECT_EQ(out, QByteArray("<!DOCTYPE PropertyData>\n<PropertyData/>\n"));
}

TEST_F(WbemServerTest, MethodCallSendsTypedParametersAndRendersItsOutput)
{
    WBEMApi api;
    connect(api);
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/>"
                                      "<method name=\"SetSpeed\"/><instanceid value=\"1\"/>"
                                      "<parameters><param>Speed[uint16]='2600'</param></parameters>"
                                      "<parameters><param>Tags[string]='a','b'</param><param>Note=plain</param>"
                                      "</parameters></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    const QList<CFakeCimCall> calls = m_server.calls();
    // The request names the fan by its position only, so the client first enumerates the instances
    // to learn the keys and then sends the method call. Position 1, counted from zero, is
    // zelm:fan:2.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls.at(0).method, QStringLiteral("EnumerateInstances"));
    EXPECT_EQ(calls.at(1).method, QStringLiteral("SetSpeed"));
    const QByteArray body = calls.at(1).body;
    // The second fan, by its keys, with both parameter elements' parameters in document order.
    EXPECT_TRUE(body.contains("<KEYVALUE VALUETYPE=\"string\">zelm:fan:2</KEYVALUE>")) << body.constData();
    const int speed = body.indexOf("<PARAMVALUE NAME=\"Speed\" PARAMTYPE=\"uint16\"><VALUE>2600</VALUE>");
    // Two quoted values turn the parameter into an array, while the single value of Speed stays a
    // plain VALUE.
    const int tags = body.indexOf("<PARAMVALUE NAME=\"Tags\" PARAMTYPE=\"string\"><VALUE.ARRAY><VALUE>a</VALUE>"
                                  "<VALUE>b</VALUE></VALUE.ARRAY>");
    // A parameter written without a type is sent without PARAMTYPE, so no type is made up for it.
    const int note = body.indexOf("<PARAMVALUE NAME=\"Note\"><VALUE>plain</VALUE>");
    // A text that is not found has index -1. With Speed at 0 or later, the two comparisons that
    // follow check both that the others are present and that they come in order.
    EXPECT_GE(speed, 0);
    EXPECT_GT(tags, speed);
    EXPECT_GT(note, tags);

    QByteArray out;
    ASSERT_EQ(api.ReadDMTFData(WBEMApi::METHOD_OUTPUT_DATA, QString(), &out), 0);
    EXPECT_TRUE(out.startsWith("<!DOCTYPE OutputData>\n<OutputData>")) << out.constData();
    EXPECT_EQ(values(out, QStringLiteral("MethodClass")), QStringList{"ZELM_Fan"});
    EXPECT_EQ(values(out, QStringLiteral("MethodName")), QStringList{"SetSpeed"});
    EXPECT_EQ(values(out, QStringLiteral("MethodExitValue")), QStringList{"4096"});
    EXPECT_EQ(values(out, QStringLiteral("OutputParameter")), QStringList({"Job", "Messages"}));
    EXPECT_EQ(values(out, QStringLiteral("ParameterValue")), QStringList({"job-17", "queued slow"}));
    EXPECT_EQ(values(out, QStringLiteral("ParameterType")), QStringList({"string", "string"}));
    // For this kind of data the filter selects by the name of the output parameter.
    ASSERT_EQ(api.ReadDMTFData(WBEMApi::METHOD_OUTPUT_DATA, QStringLiteral("Job"), &out), 0);
    EXPECT_EQ(values(out, QStringLiteral("OutputParameter")), QStringList{"Job"});
    ASSERT_EQ(api.ReadDMTFData(WBEMApi::PROPERTY_DATA, QString(), &out), 0);
    // Property data does not apply after a method call, although the client enumerated instances
    // to find its target.
    EXPECT_TRUE(out.isEmpty());

    // The outcome outlives a failed request, which brings its own names.
    api.DisconnectWBEMServer();
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"invoke_method\"/><class name=\"ZELM_Other\"/>"
                                      "<method name=\"Reset\"/></r>")),
              WBEMApi::WBEM_NOT_READY);
    // The rendered document now mixes two requests: class and method come from the refused one,
    // the exit value 4096 from SetSpeed before it. A caller has to look at the code of the run
    // before believing this output.
    ASSERT_EQ(api.ReadDMTFData(WBEMApi::METHOD_OUTPUT_DATA, QString(), &out), 0);
    EXPECT_EQ(values(out, QStringLiteral("MethodClass")), QStringList{"ZELM_Other"});
    EXPECT_EQ(values(out, QStringLiteral("MethodName")), QStringList{"Reset"});
    EXPECT_EQ(values(out, QStringLiteral("MethodExitValue")), QStringList{"4096"});
    // The raw buffer does not follow that rule: the refused request has emptied it.
    EXPECT_TRUE(api.ReadDMTFxml().isEmpty());
}

TEST_F(WbemServerTest, InstanceNamesWithReferenceKeysAreWrittenAsTheDtdHasThem)
{
    WBEMApi api;
    connect(api);
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_instance_names\"/>"
                                      "<class name=\"ZELM_FanBackup\"/></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    const QByteArray fragments = api.ReadDMTFxml();
    // An empty string means that the fragments obey the DTD. This is checked besides the exact
    // text, so that a mistake in the expected text cannot pass for valid CIM-XML.
    EXPECT_EQ(CFakeCimServer::fragmentViolation(fragments).toStdString(), std::string()) << fragments.constData();
    // The two keys hold references of different shape: Antecedent a full path with host and
    // namespace, Dependent a bare instance name. Each has to come out in the shape it had, neither
    // shortened nor completed.
    EXPECT_EQ(fragments,
              QByteArray("<LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"zelm\"/>"
                         "</LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME=\"ZELM_FanBackup\">"
                         "<KEYBINDING NAME=\"Antecedent\"><VALUE.REFERENCE><INSTANCEPATH><NAMESPACEPATH>"
                         "<HOST>zelm.lab</HOST><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"zelm\"/>"
                         "</LOCALNAMESPACEPATH></NAMESPACEPATH><INSTANCENAME CLASSNAME=\"ZELM_Fan\">"
                         "<KEYBINDING NAME=\"InstanceID\"><KEYVALUE VALUETYPE=\"string\">zelm:fan:3</KEYVALUE>"
                         "</KEYBINDING></INSTANCENAME></INSTANCEPATH></VALUE.REFERENCE></KEYBINDING>"
                         "<KEYBINDING NAME=\"Dependent\"><VALUE.REFERENCE><INSTANCENAME CLASSNAME=\"ZELM_Fan\">"
                         "<KEYBINDING NAME=\"InstanceID\"><KEYVALUE VALUETYPE=\"string\">zelm:fan:1</KEYVALUE>"
                         "</KEYBINDING></INSTANCENAME></VALUE.REFERENCE></KEYBINDING></INSTANCENAME>"
                         "</LOCALINSTANCEPATH>"));
    // The fake holds the same rules against fragments.
    EXPECT_NE(CFakeCimServer::fragmentViolation("<INSTANCEREF/>"), QString());
    // A reference written as a KEYVALUE string has to be refused. Without such counterexamples the
    // empty result above could come from a check that finds nothing.
    EXPECT_NE(CFakeCimServer::fragmentViolation(
                  "<LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/></LOCALNAMESPACEPATH>"
                  "<INSTANCENAME CLASSNAME=\"ZELM_FanBackup\"><KEYBINDING NAME=\"Dependent\">"
                  "<KEYVALUE VALUETYPE=\"reference\">ZELM_Fan.InstanceID=\"zelm:fan:1\"</KEYVALUE></KEYBINDING>"
                  "</INSTANCENAME></LOCALINSTANCEPATH>"),
              QString());
}

TEST_F(WbemServerTest, AssociationInstancesAreReachedByTheirReferenceKeys)
{
    WBEMApi api;
    connect(api);
    // GetInstance on the name the server gave.
    QList<CimObjectPath> names;
    ASSERT_TRUE(api.cimClient().enumerateInstanceNames(QStringLiteral("root/zelm"), QStringLiteral("ZELM_FanBackup"),
                                                        &names));
    // Stops the test before first() is called on an empty list.
    ASSERT_EQ(names.size(), 1);
    CimInstance instance;
    EXPECT_TRUE(api.cimClient().getInstance(QStringLiteral("root/zelm"), names.first(), true, true, false,
                                            CimPropertyList::all(), &instance))
        << api.cimClient().lastError().toString().toStdString();
    EXPECT_EQ(instance.className(), QStringLiteral("ZELM_FanBackup"));
    ASSERT_EQ(instance.properties().size(), 2);
    // value(0) gives a default value when the list is empty, so a lost reference or key shows up
    // as a failed comparison and not as a crash.
    EXPECT_EQ(instance.properties().at(1).value.references().value(0).keyBindings().value(0).value,
              QStringLiteral("zelm:fan:1"));

    // A method of the association instance.
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"invoke_method\"/><class name=\"ZELM_FanBackup\"/>"
                                      "<method name=\"TakeOver\"/></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    EXPECT_EQ(api.returnValue().toString(), QStringLiteral("0"));
    // The list covers the whole test. The method call again enumerates first, so the reference
    // keys it sends come from the server and not from the name fetched above.
    EXPECT_EQ(m_server.methods(), QStringList({"EnumerateInstanceNames", "GetInstance", "EnumerateInstances", "TakeOver"}));
    // The server checks each request, so an empty list shows that the reference keys went back to
    // it in the form the DTD allows.
    EXPECT_EQ(m_server.violations().join(QLatin1Char('\n')).toStdString(), std::string());
}

TEST_F(WbemServerTest, ValuesXmlCannotCarryAreRefusedBeforeAnythingIsSent)
{
    WBEMApi api;
    connect(api);
    // The documents try the places a value can come from: a typed string, the second element of an
    // array, an untyped parameter, the namespace and the two roles. Besides control characters
    // they use U+FFFE, which XML 1.0 excludes, and U+D800, which is only half of a surrogate pair.
    const char* const requests[] = {
        "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/>"
        "<parameters><param>Label[string]='fan&#1;one'</param></parameters></r>",
        "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/>"
        "<parameters><param>Label[string]='a','b&#x1B;[0m'</param></parameters></r>",
        "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/>"
        "<parameters><param>Note=bell&#7;</param></parameters></r>",
        "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/>"
        "<parameters><param>Note=&#xFFFE;</param></parameters></r>",
        "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/>"
        "<parameters><param>Note=half &#xD800; pair</param></parameters></r>",
        "<r><namespace name=\"root/ze&#0;lm\"/><action name=\"enumerate_class_names\"/></r>",
        "<r><action name=\"associators\"/><role name=\"Ante&#31;cedent\"/></r>",
        "<r><action name=\"associators\"/><result_role name=\"&#8;\"/></r>",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        QDomDocument document;
        // The parser has to accept the character references, or the client's own check would never
        // be reached. That it does accept them is why the client needs one.
        ASSERT_TRUE(document.setContent(QString::fromUtf8(request)));
        // Asked directly, the parse step gives its specific code; InvokeAction, given the same
        // document, reports the general one.
        EXPECT_EQ(api.ParseInputXML(document), WBEMApi::WBEM_READ_MALFORMED);
        // The run reports the malformed document as every malformed document: 2002.
        EXPECT_EQ(api.InvokeAction(document), WBEMApi::WBEM_NOT_READY);
    }
    // Not even the enumeration that finds the instance went out, so the values are checked before
    // the first call of an action.
    EXPECT_TRUE(m_server.calls().isEmpty());
    // Tab, line feed and carriage return are text XML carries.
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/>"
                                      "<method name=\"SetSpeed\"/><parameters><param>Note[string]='a&#9;b&#13;&#10;c'"
                                      "</param></parameters></r>")),
              WBEMApi::WBEM_ACTION_DONE);
}

TEST_F(WbemServerTest, AKeyFromTheServerThatXmlCannotCarryIsNeverSentBack)
{
    // The directory and the altered model in it are removed when the test ends, so the fixture
    // itself is never written to.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile model(wbemFixture("model.xml"));
    ASSERT_TRUE(model.open(QIODevice::ReadOnly));
    QByteArray text = model.readAll();
    // The text has to match the fixture byte for byte. If it did not, nothing would be replaced,
    // the call would succeed and the code expected below would not come.
    text.replace("<KEYVALUE VALUETYPE=\"string\">zelm:fan:1</KEYVALUE>", "<KEYVALUE VALUETYPE=\"string\">zelm&#1;1</KEYVALUE>");
    QFile changed(dir.filePath(QStringLiteral("model.xml")));
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    changed.write(text);
    // Closing writes out what is still buffered; the server opens the file by its name right
    // afterwards.
    changed.close();
    ASSERT_TRUE(m_server.loadModel(changed.fileName()));
    WBEMApi api;
    connect(api);
    // Without an instance id the call goes to the first fan, the one whose key was altered. The
    // request document is fine, so the failure can only come after the key has been fetched.
    EXPECT_EQ(run(api, QString::fromLatin1(
                           "<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/><method name=\"SetSpeed\"/></r>")),
              WBEMApi::WBEM_CIM_FAILED);
    // The enumeration that delivers the key is the only call; SetSpeed was not sent with a changed
    // or shortened key.
    EXPECT_EQ(m_server.methods(), QStringList{"EnumerateInstances"});
}

TEST_F(WbemServerTest, NamespaceDiscoveryListsOrWalksTheNamespaces)
{
    WBEMApi api;
    connect(api);
    // The server lists its namespaces as instances of the class asked for.
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_namespaces\"/><class name=\"PG_Namespace\"/></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    // When the server accepts the class, one enumeration is the whole discovery. It goes to
    // root/PG_InterOp although the document names no namespace, and the options show that
    // namespace afterwards.
    EXPECT_EQ(m_server.calls().size(), 1);
    EXPECT_EQ(m_server.calls().first().nameSpace, QStringLiteral("root/PG_InterOp"));
    EXPECT_EQ(api.options().nameSpace, QStringLiteral("root/PG_InterOp"));
    EXPECT_EQ(countOf(api.ReadDMTFxml(), "<INSTANCE CLASSNAME=\"PG_Namespace\">"), 2);
    EXPECT_EQ(api.instances().size(), 2);

    // A class the server refuses: the walk from the interop namespace, keeping the namespaces
    // that have a repository.
    m_server.clearCalls();
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_namespaces\"/><class name=\"CIM_Namespace\"/></r>")),
              WBEMApi::WBEM_ACTION_DONE);
    // After a walk the buffer holds bare namespace paths and not instances, so a reader has to be
    // ready for both forms.
    EXPECT_EQ(api.ReadDMTFxml(),
              QByteArray("<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"PG_InterOp\"/>"
                         "</LOCALNAMESPACEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/>"
                         "<NAMESPACE NAME=\"PG_InterOp\"/><NAMESPACE NAME=\"zelm\"/></LOCALNAMESPACEPATH>"));
    // All enumerations come before the first GetQualifier, so the walk gathers its candidates
    // first and tests them afterwards. Three were tested and two are listed, so one was left out.
    EXPECT_EQ(m_server.methods(),
              QStringList({"EnumerateInstances", "EnumerateInstances", "EnumerateInstances", "EnumerateInstances",
                           "GetQualifier", "GetQualifier", "GetQualifier"}));

    // A walk that fails ends the action with 2019.
    m_server.failMethod(QStringLiteral("GetQualifier"), 0);
    m_server.failMethod(QStringLiteral("EnumerateInstances"), CFakeCimServer::CIM_ERR_FAILED);
    // A refused class alone only leads to the walk. With EnumerateInstances failing altogether the
    // walk has nothing to go on either, and the action fails.
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"enumerate_namespaces\"/></r>")), WBEMApi::WBEM_CIM_FAILED);
}

TEST_F(WbemServerTest, StatisticsSwitchReportsWhetherTheServerTookTheValue)
{
    WBEMApi api;
    connect(api);
    const QString interop = QStringLiteral("root/PG_InterOp");
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"turn_on_statistics\"/></r>")), WBEMApi::WBEM_ACTION_DONE);
    // The value is read from the server's own model, so the check does not depend on what the
    // client believes it wrote.
    EXPECT_EQ(m_server.propertyValue(interop, QStringLiteral("CIM_ObjectManager"),
                                     QStringLiteral("GatherStatisticalData")),
              QStringLiteral("TRUE"));
    // Find the object manager, write the value, read it back. The last step is what tells a server
    // that took the value from one that only said so.
    EXPECT_EQ(m_server.methods(), QStringList({"EnumerateInstances", "ModifyInstance", "GetInstance"}));
    // Switched off and read back off: that is success too.
    ASSERT_EQ(run(api, QStringLiteral("<r><action name=\"turn_off_statistics\"/></r>")), WBEMApi::WBEM_ACTION_DONE);
    EXPECT_EQ(m_server.propertyValue(interop, QStringLiteral("CIM_ObjectManager"),
                                     QStringLiteral("GatherStatisticalData")),
              QStringLiteral("FALSE"));
    // A server that keeps its setting.
    m_server.ignoreModifications(true);
    // The server accepts the ModifyInstance but stays at FALSE, and reading it back shows the
    // difference. This relies on the switch having been turned off just before: had it still been
    // TRUE, the action would have passed for a success.
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"turn_on_statistics\"/></r>")),
              WBEMApi::WBEM_STATISTICS_NOT_SET);
    // A server that refuses the change.
    m_server.ignoreModifications(false);
    // Modifications are let through again first, so that the refusal is the only cause left. It
    // gives WBEM_CIM_FAILED, apart from the code for a value that did not stick.
    m_server.failMethod(QStringLiteral("ModifyInstance"), CFakeCimServer::CIM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"turn_on_statistics\"/></r>")), WBEMApi::WBEM_CIM_FAILED);
}

TEST_F(WbemServerTest, StatisticsSwitchWithoutOneObjectManagerFailsCleanly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile model(wbemFixture("model.xml"));
    ASSERT_TRUE(model.open(QIODevice::ReadOnly));
    QByteArray text = model.readAll();
    // Takes the switch out of the model and leaves the rest as it is, so the enumeration still
    // succeeds but offers nothing to set.
    text.replace("<PROPERTY NAME=\"GatherStatisticalData\" TYPE=\"boolean\"><VALUE>FALSE</VALUE></PROPERTY>", "");
    QFile changed(dir.filePath(QStringLiteral("model.xml")));
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    changed.write(text);
    changed.close();
    ASSERT_TRUE(m_server.loadModel(changed.fileName()));
    WBEMApi api;
    connect(api);
    EXPECT_EQ(run(api, QStringLiteral("<r><action name=\"turn_on_statistics\"/></r>")), WBEMApi::WBEM_CIM_FAILED);
    // No ModifyInstance follows: the client does not try to write a property that the server did
    // not show.
    EXPECT_EQ(m_server.methods(), QStringList{"EnumerateInstances"});
}

TEST_F(WbemServerTest, ConnectChecksItsSettingsAndTheServer)
{
    WBEMApi api;
    // A missing host is noticed first, before the credentials, which are not set here either.
    EXPECT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_NO_HOST);
    api.SetHost(QStringLiteral("127.0.0.1"), m_server.port());
    api.SetUserCredentials(QLatin1String(kUser), QString());
    // An empty password is turned down with WBEM_CANNOT_CONNECT, while the wrong one below gives
    // WBEM_CONNECT_FAILED. A caller can thus tell unusable settings from a failed attempt.
    EXPECT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_CANNOT_CONNECT);
    api.SetUserCredentials(QLatin1String(kUser), QStringLiteral("wrong"));
    EXPECT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_CONNECT_FAILED);
    // A failed attempt leaves the client unconnected, so the same object can try again with other
    // credentials.
    EXPECT_FALSE(api.isConnected());
    api.SetUserCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    EXPECT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_CONNECTED);
    // A client that is already connected refuses a second connect with the code for unusable
    // settings, so that code alone does not mean that there is no connection.
    EXPECT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_CANNOT_CONNECT);
    for (const CFakeCimCall& call : m_server.calls())
        EXPECT_TRUE(call.tls);
}

TEST_F(WbemServerTest, UnverifiedServersAreRefusedUnlessTheirCaIsGiven)
{
    // Keeps a CA file named in the environment from vouching for the fake's certificate while this
    // test runs.
    CScopedEnv noCa("KYTESXI_CA_FILE", QByteArray());
    WBEMApi api;
    api.SetHost(QStringLiteral("127.0.0.1"), m_server.port());
    api.SetUserCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    // The code is the same as for a wrong password. Only the empty list of calls shows that the
    // connection ended before any request was made.
    EXPECT_EQ(api.ConnectToWBEMServer(QString(), QString()), WBEMApi::WBEM_CONNECT_FAILED);
    EXPECT_TRUE(m_server.calls().isEmpty()); // nothing, credentials least of all, reached it
    // A CA file of another authority does not help; the right one as the trust store does.
    EXPECT_EQ(api.ConnectToWBEMServer(CFakeTls::files().otherCaCertificate, QString()), WBEMApi::WBEM_CONNECT_FAILED);
    // The first argument names the CA file. The same client connects after two refusals, so
    // neither of them leaves anything behind that stands in the way.
    EXPECT_EQ(api.ConnectToWBEMServer(CFakeTls::files().caCertificate, QString()), WBEMApi::WBEM_CONNECTED);
}

TEST_F(WbemServerTest, ProbeRefusesEarlyAndNeverSendsTheRootPasswordInClear)
{
    WBEMApi api;
    // Neither host nor credentials are set yet, and that is reported before anything else is
    // examined.
    EXPECT_EQ(api.EvaluateHostAndCredentials(QStringLiteral("root/zelm"), QStringLiteral("ZELM_Fan")),
              WBEMApi::WBEM_NO_SETTINGS);
    api.SetHost(QStringLiteral("127.0.0.93"), 0);
    // Written in capitals to show that the root account is recognised whatever the case. The
    // answer differs from that of the next probe, which has the same host but another user.
    api.SetUserCredentials(QStringLiteral("ROOT"), QLatin1String(kPassword));
    EXPECT_EQ(api.EvaluateHostAndCredentials(QStringLiteral("root/zelm"), QStringLiteral("ZELM_Fan")),
              WBEMApi::WBEM_NOT_ROOT);
    // Nothing listens there: no probe reaches a server.
    api.SetUserCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    EXPECT_EQ(api.EvaluateHostAndCredentials(QStringLiteral("root/zelm"), QStringLiteral("ZELM_Fan")),
              WBEMApi::WBEM_NO_PROBE_REACHED);
    connect(api);
    // The probe is meant for a client without a connection; a connected one is told so instead of
    // being probed.
    EXPECT_EQ(api.EvaluateHostAndCredentials(QStringLiteral("root/zelm"), QStringLiteral("ZELM_Fan")),
              WBEMApi::WBEM_ALREADY_CONNECTED);

    // Plain HTTP with credentials is refused before anything is sent.
    CFakeCimServer plain;
    ASSERT_TRUE(plain.loadModel(wbemFixture("model.xml")));
    // A second server, started with false for no TLS, since the one of the fixture takes only TLS
    // connections.
    ASSERT_TRUE(plain.start(QHostAddress(QHostAddress::LocalHost), 0, false));
    CimClient client;
    EXPECT_FALSE(client.connect(QStringLiteral("127.0.0.1"), plain.port(), false, QLatin1String(kUser),
                                QLatin1String(kPassword)));
    EXPECT_TRUE(plain.calls().isEmpty());
    // The same server is reached once the credentials are left out, so the refusal above was about
    // sending them in clear and not about plain HTTP as such.
    EXPECT_TRUE(client.probe(QStringLiteral("127.0.0.1"), plain.port(), false, QString(), QString()));
    // Exactly one call, and the ASSERT also guards first() below.
    ASSERT_EQ(plain.calls().size(), 1);
    EXPECT_TRUE(plain.calls().first().authorization.isEmpty());
}

TEST_F(WbemServerTest, TraceGoesToAPrivateFileWithoutSecrets)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Has to be set before the request that switches tracing on, so that the trace file lands
    // below the temporary directory.
    CScopedEnv rootEnv("KYTESXI_ROOT", root.path().toLocal8Bit());
    WBEMApi api;
    connect(api);
    // Connecting happened before tracing was on. The trace element raises the level for this very
    // request, so the method call with the password parameter is recorded.
    const int code = run(api, QStringLiteral("<r><action name=\"invoke_method\"/><class name=\"ZELM_Fan\"/>"
                                             "<method name=\"SetSpeed\"/><trace>4</trace><parameters>"
                                             "<param>AdminPassword[string]='hunter2-secret'</param></parameters></r>"));
    // Reset before the first check that can leave the test, which is why the code was kept in a
    // variable: an early return would otherwise leave tracing on for the tests that follow.
    CimTrace::setTraceLevel(CimTrace::LEVEL_OFF); // the tracer is process-wide
    EXPECT_EQ(code, WBEMApi::WBEM_ACTION_DONE);
    const QString path = root.path() + QStringLiteral("/var/tmp/kytesxi/WBEMApi_trace.trc");
    EXPECT_EQ(CimTrace::traceFile(), path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray trace = file.readAll();
    // Shows that the call was traced at all; the checks for missing text would also pass on an
    // empty file.
    EXPECT_TRUE(trace.contains("SetSpeed"));
    // The parameter stays visible with its name and type, and only its value is masked.
    EXPECT_TRUE(trace.contains("<PARAMVALUE NAME=\"AdminPassword\" PARAMTYPE=\"string\">***</PARAMVALUE>"));
    EXPECT_FALSE(trace.contains("hunter2"));
    EXPECT_FALSE(trace.contains(kPassword));
    EXPECT_FALSE(trace.contains(QByteArray(kPassword).toBase64()));
    // Of the permissions only reading and writing by group and others are looked at, and none of
    // these may be set.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                               | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

TEST(CimTraceTest, OnlyTheNamedComponentsAreTraced)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trace.trc"));
    CimTrace::setTraceFile(path);
    CimTrace::setTraceLevel(CimTrace::LEVEL1);
    struct Case {
        const char* list;
        bool http;
        bool actions;
    };
    // The list is split at commas, and spaces and capitals do not matter: " http " selects the
    // HTTP component. A name that is not known selects nothing, so "Unknown" silences both.
    const Case cases[] = {
        {"Actions", false, true}, {" http ", true, false}, {"ALL", true, true}, {"Unknown", false, false},
        {"Http,Actions", true, true},
    };
    // The trace file is kept from round to round, so each line carries the number of its round.
    // Otherwise the line written for "Actions" in round 0 would be found again in round 3, where
    // nothing may be written.
    int round = 0;
    for (const Case& c : cases) {
        CimTrace::setTraceComponents(QLatin1String(c.list));
        const QString http = QStringLiteral("http line %1").arg(round);
        const QString actions = QStringLiteral("actions line %1").arg(round);
        ++round;
        // Both lines are written at the level that is set, so the component alone decides which of
        // them reaches the file.
        CimTrace::write(CimTrace::LEVEL1, http, CimTrace::COMPONENT_HTTP);
        CimTrace::write(CimTrace::LEVEL1, actions, CimTrace::COMPONENT_ACTIONS);
        QFile file(path);
        // A file that cannot be opened counts as an empty trace, which fails just those cases that
        // expect a line.
        const QByteArray trace = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        EXPECT_EQ(trace.contains(http.toUtf8()), c.http) << c.list;
        EXPECT_EQ(trace.contains(actions.toUtf8()), c.actions) << c.list;
    }
    // The tracer is process-wide: leave it as the other tests expect it.
    CimTrace::setTraceLevel(CimTrace::LEVEL_OFF);
    CimTrace::setTraceComponents(QStringLiteral("ALL"));
}
