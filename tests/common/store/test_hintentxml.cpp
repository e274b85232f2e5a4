// The typed object XML form and the plain XML conversion of CHIntent trees.
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "hintent.h"
#include "hintentinheritor.h"
#include "common/logcapture.h"
#include "registerhelper.h"

namespace {

// A record named after its class, so that it comes back as an instance of it.
class CXmlTestRecord : public CHIntentInheritor
{
public:
    // The defaults serve the reading tests: retries stays 3 and ratio 0.0 when the text for them
    // is no number. The empty IntList and BoolList fix the kind of their elements, which plain XML
    // does not state.
    CXmlTestRecord()
    {
        setName(QStringLiteral("CXmlTestRecord"));
        addModifyMember(QStringLiteral("hostname"), QString());
        addModifyMember(QStringLiteral("retries"), 3);
        addModifyMember(QStringLiteral("ratio"), 0.0);
        addModifyMember(QStringLiteral("enabled"), false);
        addModifyMember(QStringLiteral("codes"), IntList());
        addModifyMember(QStringLiteral("flags"), BoolList());
        enableActiveRecord();
    }
    CXmlTestRecord(const CXmlTestRecord&) = default;
    ~CXmlTestRecord() override = default;
    CXmlTestRecord* clone() const override { return new CXmlTestRecord(*this); }
    CXmlTestRecord* instance() const override { return new CXmlTestRecord(); }
};
// The XML readers can build an object of this class from its name alone because it is registered,
// and the tests confirm the real class with dynamic_cast.
REGISTER_HINTENT_CLASS(CXmlTestRecord);

// A record that names its table differently from its class.
class CXmlTestTableRecord : public CHIntentInheritor
{
public:
    CXmlTestTableRecord()
    {
        // The object form writes this name and not the class name, so a reader finds no registered
        // class for it and ObjectFormNamesTheClass gets a plain CHIntent back.
        setName(QStringLiteral("xml_test_table"));
        addModifyMember(QStringLiteral("value"), 1);
        enableActiveRecord();
    }
    CXmlTestTableRecord(const CXmlTestTableRecord&) = default;
    ~CXmlTestTableRecord() override = default;
    CXmlTestTableRecord* clone() const override { return new CXmlTestTableRecord(*this); }
    CXmlTestTableRecord* instance() const override { return new CXmlTestTableRecord(); }
};
REGISTER_HINTENT_CLASS(CXmlTestTableRecord);

QString n(const char* text)
{
    return QString::fromUtf8(text);
}

// vCenter's answer to RetrieveProperties for two hosts, the second with one property only.
const char kSoapBody[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<soapenv:Body>
<RetrievePropertiesResponse xmlns="urn:vim25"><returnval><obj type="HostSystem">host-10</obj><propSet><name>name</name><val xsi:type="xsd:string">esx1.lab.local</val></propSet><propSet><name>hardware.systemInfo.uuid</name><val xsi:type="xsd:string">4c4c4544-0042-3510</val></propSet></returnval><returnval><obj type="HostSystem">host-11</obj><propSet><name>name</name><val xsi:type="xsd:string">esx2 &amp; &lt;lab&gt;</val></propSet></returnval></RetrievePropertiesResponse>
</soapenv:Body>
</soapenv:Envelope>
)xml";

// The update engine's execution report for two nodes, indented as the engine writes it.
const char kEngineReport[] = R"xml(<?xml version="1.0"?>
<report version="2.1">
  <node name="esx1.lab.local">
    <code>0</code>
    <message>Deployed &amp; verified</message>
    <component revision="4.40">nic-fw</component>
    <component revision="1.2">raid-drv</component>
  </node>
  <node name="esx2.lab.local">
    <code>3</code>
    <message><![CDATA[Failed: <dependency> missing]]></message>
    <component revision="2.0">bios</component>
  </node>
</report>
)xml";

// The fixture holds no state. Its helpers are static, so the lambdas in the case tables can call
// them without capturing this.
class HIntentXmlTest : public ::testing::Test
{
protected:
    // The plain form takes element names as member names and marks attributes with __attr and
    // mixed text with __value. The typed form below it uses CHIntent and Member elements that
    // state name and kind.
    static HSharedPtr plain(const QString& text) { return CHIntent::toHIntentFromNormalXML(text); }

    static HSharedPtr typed(const QString& text) { return CHIntent::toHIntent(text); }

    static QString text(const HSharedPtr& object, const char* member)
    {
        bool ok = false;
        const QString value = object->gs(n(member), ok);
        // A member that cannot be read as text fails the test with its name but does not end it,
        // so one run can report several such members.
        EXPECT_TRUE(ok) << member;
        return value;
    }

    // The first place where two trees differ in names, members, kinds or values; empty when they
    // are the same.
    static QString difference(const CHIntent& a, const CHIntent& b, const QString& path = n("/"))
    {
        if (a.getName() != b.getName())
            return path + n(": name ") + a.getName() + n(" != ") + b.getName();
        QStringList members = a.getMemberList();
        QStringList others = b.getMemberList();
        // Both lists are sorted first, so the order of members is not counted as a difference; the
        // order of objects in a list is, through the index loop below.
        members.sort();
        others.sort();
        if (members != others)
            return path + n(": members ") + members.join(QLatin1Char(',')) + n(" != ") + others.join(QLatin1Char(','));
        for (const QString& member : members) {
            const QString where = path + member;
            const QVariant* left = a.pr_findMember(member);
            const QVariant* right = b.pr_findMember(member);
            // Kinds are compared before values because comparing two QVariants can convert between
            // kinds, so a number 1 and a text "1" could otherwise pass as equal.
            if (left->userType() != right->userType())
                return where + n(": kind");
            HIntentList leftChildren;
            HIntentList rightChildren;
            // A single child is treated as a list of one, so the loop below serves both shapes.
            // Children must not reach the plain comparison, which would look at the pointers and
            // not at the content.
            if (left->userType() == qMetaTypeId<HSharedPtr>()) {
                leftChildren.append(left->value<HSharedPtr>());
                rightChildren.append(right->value<HSharedPtr>());
            } else if (left->userType() == qMetaTypeId<HIntentList>()) {
                leftChildren = left->value<HIntentList>();
                rightChildren = right->value<HIntentList>();
            } else if (*left != *right) {
                return where + n(": \"") + left->toString() + n("\" != \"") + right->toString() + n("\"");
            }
            // Equal sizes are required before the loop, which uses one index for both lists.
            if (leftChildren.size() != rightChildren.size())
                return where + n(": list size");
            for (int i = 0; i < leftChildren.size(); ++i) {
                const QString inner =
                    difference(*leftChildren.at(i), *rightChildren.at(i), where + QStringLiteral("[%1]/").arg(i));
                if (!inner.isEmpty())
                    return inner;
            }
        }
        return QString();
    }
};

TEST_F(HIntentXmlTest, ReadsSoapBody)
{
    const HSharedPtr envelope = plain(n(kSoapBody));
    ASSERT_FALSE(envelope.isNull());
    // Prefixes and namespace declarations leave no trace.
    EXPECT_EQ(envelope->getName(), n("Envelope"));
    EXPECT_FALSE(envelope->hasMember(n("soapenv__attr")));
    // The path starts below the root: Envelope itself is not named, and each step goes into the
    // child object with that member name.
    const HSharedPtr response = envelope->getTreePathHIntent({n("Body"), n("RetrievePropertiesResponse")});
    ASSERT_FALSE(response.isNull());
    bool ok = false;
    // returnval occurs twice, so it arrives as a list of objects. An object inside the list still
    // carries its element name.
    const HIntentList hosts = response->ghl(n("returnval"), ok);
    ASSERT_EQ(hosts.size(), 2);
    EXPECT_EQ(hosts.at(0)->getName(), n("returnval"));

    const HSharedPtr obj = hosts.at(0)->gh(n("obj"), ok);
    ASSERT_FALSE(obj.isNull());
    // obj has both an attribute and text, so it becomes an object of its own: the attribute type
    // is stored as type__attr and the text as obj__value.
    EXPECT_EQ(text(obj, "type__attr"), n("HostSystem"));
    EXPECT_EQ(text(obj, "obj__value"), n("host-10"));

    const HIntentList properties = hosts.at(0)->ghl(n("propSet"), ok);
    ASSERT_EQ(properties.size(), 2);
    EXPECT_EQ(text(properties.at(1), "name"), n("hardware.systemInfo.uuid"));
    const HSharedPtr val = properties.at(1)->gh(n("val"), ok);
    // The prefix is dropped from the attribute name xsi:type but not from its value, which stays
    // xsd:string.
    EXPECT_EQ(text(val, "type__attr"), n("xsd:string"));
    EXPECT_EQ(text(val, "val__value"), n("4c4c4544-0042-3510"));

    // A single occurrence is a single member until the caller asks for a list.
    EXPECT_EQ(hosts.at(1)->type(n("propSet")), qMetaTypeId<HSharedPtr>());
    // The list is made in place around the one object, so code that loops over propSet can treat
    // one and many alike, provided it calls this before ghl.
    ASSERT_TRUE(hosts.at(1)->changeBasicToList(n("propSet")));
    const HIntentList single = hosts.at(1)->ghl(n("propSet"), ok);
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(text(single.at(0)->gh(n("val"), ok), "val__value"), n("esx2 & <lab>"));
}

TEST_F(HIntentXmlTest, ReadsEngineReportWithTwoNodes)
{
    const HSharedPtr report = plain(n(kEngineReport));
    ASSERT_FALSE(report.isNull());
    EXPECT_EQ(report->getName(), n("report"));
    EXPECT_EQ(text(report, "version__attr"), n("2.1"));
    bool ok = false;
    const HIntentList nodes = report->ghl(n("node"), ok);
    ASSERT_EQ(nodes.size(), 2);
    // The children of a list point back to the object that holds the list, here the root of the
    // report.
    EXPECT_EQ(nodes.at(0)->getParent(), report.data());
    EXPECT_EQ(text(nodes.at(0), "name__attr"), n("esx1.lab.local"));
    // Without type information the code stays the text "0"; a caller that needs a number has to
    // convert it.
    EXPECT_EQ(text(nodes.at(0), "code"), n("0"));
    EXPECT_EQ(text(nodes.at(0), "message"), n("Deployed & verified"));
    // An element with attributes keeps the white space between its children.
    EXPECT_TRUE(text(nodes.at(0), "node__value").trimmed().isEmpty());
    EXPECT_FALSE(text(nodes.at(0), "node__value").isEmpty());

    const HIntentList components = nodes.at(0)->ghl(n("component"), ok);
    ASSERT_EQ(components.size(), 2);
    EXPECT_EQ(text(components.at(1), "revision__attr"), n("1.2"));
    // component has an attribute and no children, so its name is found in the member
    // component__value and its revision beside it.
    EXPECT_EQ(text(components.at(1), "component__value"), n("raid-drv"));

    // CDATA content is taken literally, so <dependency> is part of the message and opens no
    // element.
    EXPECT_EQ(text(nodes.at(1), "message"), n("Failed: <dependency> missing"));
    EXPECT_EQ(nodes.at(1)->type(n("component")), qMetaTypeId<HSharedPtr>());
}

TEST_F(HIntentXmlTest, PlainReadingRules)
{
    // rootName is stated per case because a root holding nothing but text becomes a member of an
    // object called anonymous, while a root with attributes or child elements gives the object its
    // own name.
    struct Case {
        const char* xml;
        const char* rootName;
        std::function<void(const HSharedPtr&)> check;
    };
    // Each entry isolates one reading rule in the smallest document that shows it. The checks run
    // on the returned tree, after the shared loop has tested it for null and compared its name.
    const Case cases[] = {
        {"<x>hello</x>", "anonymous", [](const HSharedPtr& t) { EXPECT_EQ(text(t, "x"), n("hello")); }},
        {"<x/>", "anonymous", [](const HSharedPtr& t) { EXPECT_EQ(text(t, "x"), QString()); }},
        {"<r a='1' p:b='2' xmlns:p='urn:p'>t<![CDATA[<u>]]></r>", "r",
         [](const HSharedPtr& t) {
             EXPECT_EQ(text(t, "a__attr"), n("1"));
             EXPECT_EQ(text(t, "b__attr"), n("2"));
             // Plain text and CDATA next to each other are joined: "t" and "<u>" give one value.
             EXPECT_EQ(text(t, "r__value"), n("t<u>"));
             // The three members are the two attributes and the text. The declaration xmlns:p adds
             // none.
             EXPECT_EQ(t->getMemberList().size(), 3);
         }},
        {"<r><code>1</code><code>2</code><code>3</code></r>", "r",
         [](const HSharedPtr& t) {
             bool ok = false;
             // Repeated elements that hold just text are gathered into a list of texts in document
             // order.
             EXPECT_EQ(t->gsl(n("code"), ok), (QStringList{n("1"), n("2"), n("3")}));
         }},
        {"<r><n><a>1</a></n><n><a>2</a></n><n><a>3</a></n></r>", "r",
         [](const HSharedPtr& t) {
             bool ok = false;
             const HIntentList list = t->ghl(n("n"), ok);
             ASSERT_EQ(list.size(), 3);
             EXPECT_EQ(text(list.at(2), "a"), n("3"));
         }},
        // The first occurrence decides: a later element with children gives only its text.
        {"<r><n>first</n><n><a>lost</a></n></r>", "r",
         [](const HSharedPtr& t) {
             bool ok = false;
             EXPECT_EQ(t->gsl(n("n"), ok), (QStringList{n("first"), QString()}));
         }},
        {"<r><n><a>1</a></n><n>text</n></r>", "r",
         [](const HSharedPtr& t) {
             bool ok = false;
             // The first n is an object, so the list is one of objects, and the later n with mere
             // text adds nothing to it.
             EXPECT_EQ(t->ghl(n("n"), ok).size(), 1);
         }},
        {"<r xmlns:a='urn:a' xmlns:b='urn:b'><a:x>1</a:x><b:x>2</b:x></r>", "r",
         [](const HSharedPtr& t) {
             bool ok = false;
             // The local names alone decide, so x from two different namespaces lands in the same
             // list.
             EXPECT_EQ(t->gsl(n("x"), ok), (QStringList{n("1"), n("2")}));
         }},
        // An element named like its parent is a child of it; the parent goes on after it.
        {"<r><x><x>inner</x><y>after</y></x><z>end</z></r>", "r",
         [](const HSharedPtr& t) {
             bool ok = false;
             const HSharedPtr outer = t->gh(n("x"), ok);
             ASSERT_FALSE(outer.isNull());
             // The inner x closes before y and z are read, so a reader that stopped at the first
             // end tag of that name would put y and z in the wrong place.
             EXPECT_EQ(text(outer, "x"), n("inner"));
             EXPECT_EQ(text(outer, "y"), n("after"));
             EXPECT_EQ(text(t, "z"), n("end"));
         }},
        // Text of an element without attributes but with children is dropped.
        {"<r>\n  <a>1</a>\n</r>", "r", [](const HSharedPtr& t) { EXPECT_EQ(t->getMemberList(), QStringList{n("a")}); }},
        {"<r>&lt;&amp;&gt;&quot;&apos;&#233;&#x4e2d;</r>", "anonymous",
         [](const HSharedPtr& t) { EXPECT_EQ(text(t, "r"), n("<&>\"'\u00e9\u4e2d")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const HSharedPtr tree = plain(n(c.xml));
        ASSERT_FALSE(tree.isNull());
        EXPECT_EQ(tree->getName(), n(c.rootName));
        c.check(tree);
    }
}

TEST_F(HIntentXmlTest, PlainRoundTripKeepsTextsListsAndAttributes)
{
    // The object's own name is not what gets written: elements take the member name, so both list
    // entries come back called component.
    CHIntent component(n("ignored"));
    component.amm(n("revision__attr"), n("4.40"));
    component.amm(n("component__value"), n("nic-fw"));
    CHIntent node(n("node"));
    node.amm(n("name__attr"), n("esx1 \"lab\" & <co>"));
    // The "]]>" is in the text on purpose, since it is the mark that ends a CDATA section and may
    // not stand bare in XML text. It must survive both here and inside the list below.
    node.amm(n("message"), n("caf\u00e9 <ok> & ]]> done"));
    node.amm(n("codes"), QStringList{n("a]]>b"), n("")});
    node.amm(n("component"), HIntentList{HSharedPtr(component.clone()), HSharedPtr(component.clone())}, false);
    // h_id is a bookkeeping member and is left out of the plain form, unlike in the object form,
    // where it travels with the record.
    node.amm(n("h_id"), 9);
    CHIntent report(n("report"));
    report.amm(n("node"), &node, false);

    const HSharedPtr back = plain(report.toXml(true));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back->getName(), n("report"));
    bool ok = false;
    const HSharedPtr readNode = back->gh(n("node"), ok);
    ASSERT_FALSE(readNode.isNull());
    EXPECT_EQ(text(readNode, "name__attr"), n("esx1 \"lab\" & <co>"));
    EXPECT_EQ(text(readNode, "message"), n("caf\u00e9 <ok> & ]]> done"));
    // The empty second entry must come back as an empty text, so that the list keeps its length of
    // two.
    EXPECT_EQ(readNode->gsl(n("codes"), ok), (QStringList{n("a]]>b"), QString()}));
    EXPECT_FALSE(readNode->hasMember(n("h_id")));
    const HIntentList components = readNode->ghl(n("component"), ok);
    ASSERT_EQ(components.size(), 2);
    EXPECT_EQ(components.at(0)->getName(), n("component"));
    EXPECT_EQ(text(components.at(0), "revision__attr"), n("4.40"));
    EXPECT_EQ(text(components.at(0), "component__value"), n("nic-fw"));
}

TEST_F(HIntentXmlTest, PlainRoundTripLosesTypesAndShortLists)
{
    CHIntent emptyChild(n("empty"));
    CHIntent object(n("o"));
    // The value needs more than 32 bits, so its text shows that the whole number is written in
    // full. It comes back as a text all the same.
    object.amm(n("count"), Q_INT64_C(1700000000000));
    object.amm(n("ratio"), 0.1);
    object.amm(n("flag"), true);
    // One element looks the same whether it came from a list or from a single text, so the reader
    // returns a text. Callers who need a list have to convert it.
    object.amm(n("one"), QStringList{n("only")});
    // An empty list writes no element, so the member itself is gone after the round trip, whereas
    // the child without members below returns as an empty text.
    object.amm(n("none"), IntList());
    object.amm(n("ints"), IntList{1, 2});
    object.amm(n("bools"), BoolList{true, false});
    object.amm(n("hollow"), &emptyChild, false);
    // The object has children but no attributes, and for such an element text is not kept, so this
    // member does not come back.
    object.amm(n("o__value"), n("lost without attributes"));

    const HSharedPtr back = plain(object.toXml(true));
    ASSERT_FALSE(back.isNull());
    bool ok = false;
    EXPECT_EQ(text(back, "count"), n("1700000000000"));
    EXPECT_EQ(text(back, "ratio"), n("0.1"));
    EXPECT_EQ(text(back, "flag"), n("true"));
    EXPECT_EQ(text(back, "one"), n("only"));
    EXPECT_FALSE(back->hasMember(n("none")));
    EXPECT_EQ(back->gsl(n("ints"), ok), (QStringList{n("1"), n("2")}));
    EXPECT_EQ(back->gsl(n("bools"), ok), (QStringList{n("true"), n("false")}));
    EXPECT_EQ(text(back, "hollow"), QString());
    EXPECT_FALSE(back->hasMember(n("o__value")));
}

// The writer indents, and the reader keeps all the text of an element with attributes: written
// text must read back as it was, with no line breaks or blanks from the layout in it.
TEST_F(HIntentXmlTest, PlainRoundTripOfAnIndentedDocumentAddsNoText)
{
    CHIntent component(n("component"));
    component.amm(n("revision__attr"), n("4.40"));
    // The blanks at both ends and the line break are part of the value. An indent added by the
    // writer would join them unnoticed by a looser check, but the tree comparison is exact.
    component.amm(n("component__value"), n("  nic-fw\n  second line "));
    component.amm(n("code"), n("0"));
    CHIntent detail(n("detail"));
    detail.amm(n("kind__attr"), n("log"));
    // detail has an attribute but no text of its own. Layout blanks written inside it would appear
    // as an extra detail__value member, which the comparison of member lists would report.
    detail.amm(n("path"), n("/var/log/x"));
    component.amm(n("detail"), &detail, false);
    // bare has no attributes but sits inside node, which has one, so the case covers an element
    // without attributes nested in one where layout would count as text.
    CHIntent bare(n("bare"));
    bare.amm(n("inner"), n("x"));
    bare.amm(n("more"), n("y"));
    CHIntent node(n("node"));
    node.amm(n("name__attr"), n("esx1"));
    node.amm(n("code"), n("3"));
    node.amm(n("component"), HIntentList{HSharedPtr(component.clone()), HSharedPtr(component.clone())}, false);
    node.amm(n("bare"), &bare, false);
    CHIntent summary(n("summary"));
    summary.amm(n("total"), n("1"));
    summary.amm(n("failed"), n("0"));
    CHIntent report(n("report"));
    report.amm(n("node"), &node, false);
    report.amm(n("summary"), &summary, false);
    // A copy of the same tree whose root has an attribute. In report the root may be indented;
    // here blanks directly under the root would be read as its text.
    CHIntent attributed(report);
    attributed.amm(n("version__attr"), n("2.1"));

    for (const CHIntent* tree : {&report, &attributed}) {
        const QString written = tree->toXml(true);
        SCOPED_TRACE(written.toStdString());
        const HSharedPtr back = plain(written);
        ASSERT_FALSE(back.isNull());
        // The strings are converted for printing: on failure the test shows the path of the first
        // difference.
        EXPECT_EQ(difference(*tree, *back).toStdString(), std::string());
    }
    // Where the reader drops the blanks, the layout stays.
    EXPECT_TRUE(report.toXml(true).contains(n("\n    <total>1</total>\n")));
}

// An object without a class name (read from an element without one) is written without it and
// comes back, at the root, as a child and in a list, instead of disappearing.
TEST_F(HIntentXmlTest, ObjectFormRoundTripOfNamelessObjects)
{
    const HSharedPtr nameless = typed(n("<CHIntent><Member Name=\"a\" Type=\"LongLong\">4</Member></CHIntent>"));
    ASSERT_FALSE(nameless.isNull());
    // The braces are needed. With round ones the line would declare a function that returns a
    // CHIntent.
    CHIntent emptyName{QString()};
    emptyName.amm(n("b"), n("x"));
    CHIntent holder(n("holder"));
    holder.amm(n("child"), nameless.data(), false);
    // The list holds clones because a shared pointer deletes its object, which would be wrong for
    // emptyName, a local.
    holder.amm(n("list"), HIntentList{HSharedPtr(nameless->clone()), HSharedPtr(emptyName.clone())}, false);

    const CHIntent* trees[] = {nameless.data(), &emptyName, &holder};
    for (const CHIntent* tree : trees) {
        const QString written = tree->toXml(false);
        SCOPED_TRACE(written.toStdString());
        // A CType of "NULL" is read as no object at all, so writing that name out would make the
        // object vanish on the way back.
        EXPECT_FALSE(written.contains(n("CType=\"NULL\"")));
        const HSharedPtr back = typed(written);
        ASSERT_FALSE(back.isNull());
        EXPECT_EQ(difference(*tree, *back).toStdString(), std::string());
    }
}

TEST_F(HIntentXmlTest, WritesAttributesFromScalarsOnly)
{
    // fill puts one member into an empty object named e, and xml is the exact text expected, so
    // the layout and the escaping are fixed as well.
    struct Case {
        std::function<void(CHIntent&)> fill;
        const char* xml;
    };
    // Scalars become attributes with the suffix cut off. A list has no attribute form, and a bare
    // "__attr" leaves no name, so in both cases the member is skipped and <e/> remains. A child
    // element, in contrast, starts a new line indented by two blanks.
    const Case cases[] = {
        {[](CHIntent& o) { o.amm(n("a__attr"), n("x<\"&")); }, "<e a=\"x&lt;&quot;&amp;\"/>"},
        {[](CHIntent& o) { o.amm(n("a__attr"), 5); }, "<e a=\"5\"/>"},
        {[](CHIntent& o) { o.amm(n("a__attr"), true); }, "<e a=\"true\"/>"},
        {[](CHIntent& o) { o.amm(n("a__attr"), 0.25); }, "<e a=\"0.25\"/>"},
        {[](CHIntent& o) { o.amm(n("a__attr"), QStringList{n("x")}); }, "<e/>"},
        {[](CHIntent& o) { o.amm(n("__attr"), n("nameless")); }, "<e/>"},
        {[](CHIntent& o) { o.amm(n("e__value"), n("text")); }, "<e>text</e>"},
        {[](CHIntent& o) { o.amm(n("v"), 1.5); }, "<e>\n  <v>1.5</v>\n</e>"},
    };
    for (const Case& c : cases) {
        CHIntent object(n("e"));
        c.fill(object);
        EXPECT_EQ(object.toXml(true), n(c.xml));
    }
}

TEST_F(HIntentXmlTest, WrittenDocumentsStayReadable)
{
    // Carriage returns survive; characters XML cannot hold become U+FFFD instead of breaking
    // the document.
    const QString awkward = n("a\r\nb\rc") + QChar(0x01) + n("d\x1b" "e\t") + QChar(0xd800) + n("f");
    const QString expected = n("a\r\nb\rc\ufffdd\ufffde\t\ufffdf");
    CHIntent object(n("o"));
    object.amm(n("text"), awkward);
    object.amm(n("list"), QStringList{awkward, n("x")});
    // In the object form this is an ordinary member, in the plain form a true attribute. XML
    // readers turn bare line breaks and tabs in attribute values into blanks, so the writer has to
    // encode them for the value to return unchanged.
    object.amm(n("a__attr"), awkward);

    const HSharedPtr typedBack = typed(object.toXml(false));
    ASSERT_FALSE(typedBack.isNull());
    bool ok = false;
    EXPECT_EQ(typedBack->gs(n("text"), ok), expected);
    EXPECT_EQ(typedBack->gsl(n("list"), ok), (QStringList{expected, n("x")}));
    EXPECT_EQ(typedBack->gs(n("a__attr"), ok), expected);

    const HSharedPtr plainBack = plain(object.toXml(true));
    ASSERT_FALSE(plainBack.isNull());
    EXPECT_EQ(plainBack->gs(n("text"), ok), expected);
    EXPECT_EQ(plainBack->gsl(n("list"), ok), (QStringList{expected, n("x")}));
    EXPECT_EQ(plainBack->gs(n("a__attr"), ok), expected);
}

// The object form states the kind of each member, so numbers, empty lists and one-element lists
// survive here, where the plain form turns them into texts or drops them.
TEST_F(HIntentXmlTest, ObjectFormRoundTripsEveryKind)
{
    CHIntent child(n("child"));
    child.amm(n("label"), n("x"));
    CXmlTestRecord record;
    record.amm(n("hostname"), n("esx1"));
    // The record members get values that differ from a fresh record, so their return shows that
    // they were really written and read.
    record.amm(n("h_id"), 12);
    record.amm(n("created_at"), n("Jan-01-2024 10:00:00:000 am"));

    CHIntent object(n("holder"));
    object.amm(n("text"), n("<markup> & ]]> caf\u00e9"));
    object.amm(n("empty"), QString());
    object.amm(n("stamp"), Q_INT64_C(1700000000000));
    object.amm(n("fraction"), 0.1);
    // The value has 15 significant digits, so a writer that prints doubles with the usual six
    // would not bring it back.
    object.amm(n("precise"), 3.14159265358979);
    object.amm(n("nan"), std::numeric_limits<double>::quiet_NaN());
    object.amm(n("inf"), -std::numeric_limits<double>::infinity());
    object.amm(n("flag"), true);
    object.amm(n("strings"), QStringList{n("a"), n("]]>")});
    object.amm(n("noStrings"), QStringList());
    // The second number does not fit into 32 bits, and the first is negative, so both range and
    // sign are covered.
    object.amm(n("ints"), IntList{-1, Q_INT64_C(9000000000)});
    object.amm(n("doubles"), DoubleList{0.5, 2.0, 1e-7});
    object.amm(n("bools"), BoolList{false, true});
    object.amm(n("child"), &child, false);
    object.amm(n("records"), HIntentList{HSharedPtr(record.clone()), HSharedPtr(child.clone())}, false);

    const HSharedPtr back = typed(object.toXml(false));
    ASSERT_FALSE(back.isNull());
    bool ok = false;
    EXPECT_EQ(back->getName(), n("holder"));
    // Equal counts show that no member was dropped or added; the checks that follow go through the
    // kinds and values.
    EXPECT_EQ(back->getMemberList().size(), object.getMemberList().size());
    EXPECT_EQ(back->gs(n("text"), ok), n("<markup> & ]]> caf\u00e9"));
    EXPECT_EQ(back->type(n("empty")), QMetaType::QString);
    EXPECT_EQ(back->gll(n("stamp"), ok), Q_INT64_C(1700000000000));
    // The comparison is exact and not approximate, because the written text has to lead back to
    // the same double.
    EXPECT_EQ(back->gd(n("fraction"), ok), 0.1);
    EXPECT_EQ(back->gd(n("precise"), ok), 3.14159265358979);
    // NaN is not equal to itself, so an ordinary comparison would fail even after a correct round
    // trip.
    EXPECT_TRUE(std::isnan(back->gd(n("nan"), ok)));
    EXPECT_EQ(back->gd(n("inf"), ok), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(back->type(n("flag")), QMetaType::Bool);
    EXPECT_TRUE(back->gb(n("flag"), ok));
    EXPECT_EQ(back->gsl(n("strings"), ok), (QStringList{n("a"), n("]]>")}));
    // Kind and length are checked apart: the empty list must return as a list of texts with no
    // entries, not as an absent member.
    EXPECT_EQ(back->type(n("noStrings")), QMetaType::QStringList);
    EXPECT_EQ(back->lcount(n("noStrings")), 0);
    EXPECT_EQ(back->gil(n("ints"), ok), (IntList{-1, Q_INT64_C(9000000000)}));
    EXPECT_EQ(back->gdl(n("doubles"), ok), (DoubleList{0.5, 2.0, 1e-7}));
    EXPECT_EQ(back->gbl(n("bools"), ok), (BoolList{false, true}));
    EXPECT_EQ(back->gh(n("child"), ok)->gs(n("label"), ok), n("x"));

    const HIntentList records = back->ghl(n("records"), ok);
    ASSERT_EQ(records.size(), 2);
    // The element names the registered class, so the reader must build a real CXmlTestRecord. Its
    // neighbour child has no registered class and stays a plain CHIntent.
    const auto* readRecord = dynamic_cast<CXmlTestRecord*>(records.at(0).data());
    ASSERT_NE(readRecord, nullptr);
    EXPECT_EQ(records.at(0)->getParent(), back.data());
    EXPECT_TRUE(readRecord->isActiveRecord());
    // The record members travel in this form.
    EXPECT_EQ(readRecord->gll(n("h_id"), ok), 12);
    EXPECT_EQ(readRecord->gs(n("created_at"), ok), n("Jan-01-2024 10:00:00:000 am"));
    EXPECT_EQ(readRecord->gs(n("hostname"), ok), n("esx1"));
    // Nothing set retries in this test, so 3 is the constructor default carried along.
    EXPECT_EQ(readRecord->gll(n("retries"), ok), 3);
    EXPECT_EQ(records.at(1)->getName(), n("child"));
}

TEST_F(HIntentXmlTest, ObjectFormReadingRules)
{
    // The marker %1 is filled with one text at a time, so the cases below differ in nothing but
    // the content of the Bool member.
    const QString member = n("<CHIntent CType=\"o\"><Member Name=\"b\" Type=\"Bool\">%1</Member></CHIntent>");
    struct BoolCase {
        const char* text;
        bool value;
    };
    // True is the word "true" in any case or a number above zero. So "7" is true, while "0", "-1",
    // "no" and the empty text are false.
    const BoolCase bools[] = {{"True", true}, {"true", true}, {"TRUE", true}, {"1", true}, {"7", true},
                              {"0", false}, {"-1", false}, {"no", false}, {"", false}};
    for (const BoolCase& c : bools) {
        const HSharedPtr tree = typed(member.arg(n(c.text)));
        ASSERT_FALSE(tree.isNull()) << c.text;
        bool ok = false;
        EXPECT_EQ(tree->gb(n("b"), ok), c.value) << c.text;
        // Even a text that is no boolean sets the member, to false. This differs from Double and
        // LongLong, where an unfit text leaves the member unset.
        EXPECT_TRUE(ok) << c.text;
    }

    struct Case {
        const char* xml;
        bool isNull;
        const char* name;
        QStringList members;
    };
    // The first entries cover the root: "NULL" or a foreign element gives a null tree, whereas an
    // absent CType gives an object whose name reads NULL. The rest cover single members, where a
    // bad entry is skipped and the object is kept.
    const Case cases[] = {
        {"<CHIntent CType=\"NULL\"><Member Name=\"a\" Type=\"String\">x</Member></CHIntent>", true, "", {}},
        {"<Other CType=\"o\"/>", true, "", {}},
        {"<CHIntent><Member Name=\"a\" Type=\"LongLong\">4</Member></CHIntent>", false, "NULL", {n("a")}},
        {"<CHIntent CType=\"o\"><Member Type=\"String\">x</Member></CHIntent>", false, "o", {}},
        // Text that is no number leaves the member unset; an unknown type is ignored.
        {"<CHIntent CType=\"o\"><Member Name=\"d\" Type=\"Double\">abc</Member>"
         "<Member Name=\"l\" Type=\"LongLong\">1.5</Member><Member Name=\"u\" Type=\"Unknown\">x</Member></CHIntent>",
         false, "o", {}},
        // Members inside a foreign element still belong to the enclosing object.
        {"<CHIntent CType=\"o\"><group><Member Name=\"a\" Type=\"String\">x</Member></group>"
         "<Member Name=\"b\" Type=\"String\">y</Member></CHIntent>",
         false, "o", {n("a"), n("b")}},
        // A nested "NULL" object yields no child, and its content stays out of the parent.
        {"<CHIntent CType=\"o\"><Member Name=\"c\" Type=\"CHIntent\"><CHIntent CType=\"NULL\">"
         "<Member Name=\"inner\" Type=\"String\">x</Member></CHIntent></Member></CHIntent>",
         false, "o", {}},
    };
    for (const Case& c : cases) {
        const HSharedPtr tree = typed(n(c.xml));
        EXPECT_EQ(tree.isNull(), c.isNull) << c.xml;
        // A null tree has neither name nor members to look at, so refused documents end here.
        if (tree.isNull())
            continue;
        EXPECT_EQ(tree->getName(), n(c.name)) << c.xml;
        QStringList members = tree->getMemberList();
        // Sorting makes the result independent of the reading order, so the expected lists in the
        // table must be in alphabetical order.
        members.sort();
        EXPECT_EQ(members, c.members) << c.xml;
    }
}

TEST_F(HIntentXmlTest, ObjectFormNamesTheClass)
{
    CXmlTestTableRecord tableRecord;
    const HSharedPtr table = typed(tableRecord.toXml(false));
    ASSERT_FALSE(table.isNull());
    EXPECT_EQ(table->getName(), n("xml_test_table"));
    // No class is registered under the table name, so the cast finds a plain CHIntent, although
    // the table name itself is kept.
    EXPECT_EQ(dynamic_cast<CXmlTestTableRecord*>(table.data()), nullptr);

    // A declared member keeps its kind; a LongLong text fills a declared DOUBLE.
    const HSharedPtr record = typed(n("<CHIntent CType=\"CXmlTestRecord\"><Member Name=\"ratio\" Type=\"LongLong\">2"
                                      "</Member><Member Name=\"retries\" Type=\"String\">many</Member></CHIntent>"));
    ASSERT_FALSE(record.isNull());
    bool ok = false;
    EXPECT_EQ(record->type(n("ratio")), QMetaType::Double);
    EXPECT_EQ(record->gd(n("ratio"), ok), 2.0);
    // "many" is no number, so the member keeps both its declared kind and its default of 3.
    EXPECT_EQ(record->gll(n("retries"), ok), 3);
}

TEST_F(HIntentXmlTest, TypedPlainVariantFillsRegisteredClasses)
{
    // One document covers fitting and unfitting values: x for a double, "bad" among whole numbers,
    // "no" among booleans and an element extra that the class does not declare.
    const QString xml = n("<root><CXmlTestRecord><hostname>esx9</hostname><retries>12</retries><ratio>x</ratio>"
                          "<enabled>TRUE</enabled><codes>4</codes><codes>bad</codes><codes>5</codes>"
                          "<flags>1</flags><flags>no</flags><extra>e</extra></CXmlTestRecord></root>");
    const HSharedPtr root = CHIntent::iToHIntentFromNormalXML(xml);
    ASSERT_FALSE(root.isNull());
    bool ok = false;
    const HSharedPtr record = root->gh(n("CXmlTestRecord"), ok);
    // The element name matches a registered class, so this reader builds that class and converts
    // the texts to the declared kinds, where the untyped plain reader would keep texts.
    ASSERT_NE(dynamic_cast<CXmlTestRecord*>(record.data()), nullptr);
    // A declared text member takes the first text and turns into a list on the second one.
    EXPECT_EQ(record->gsl(n("hostname"), ok), (QStringList{QString(), n("esx9")}));
    EXPECT_EQ(record->gll(n("retries"), ok), 12);
    EXPECT_EQ(record->gd(n("ratio"), ok), 0.0);
    EXPECT_TRUE(record->gb(n("enabled"), ok));
    // "bad" is left out and not stored as 0, so three elements give two entries. In the flags
    // below, "no" counts as false and keeps its place.
    EXPECT_EQ(record->gil(n("codes"), ok), (IntList{4, 5}));
    EXPECT_EQ(record->gbl(n("flags"), ok), (BoolList{true, false}));
    EXPECT_EQ(record->gs(n("extra"), ok), n("e"));
}

TEST_F(HIntentXmlTest, ReadsFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(n("ExecutionDetails.xml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kEngineReport);
    // Closing writes the buffered data out, so the file is complete before the reader opens it by
    // path.
    file.close();

    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    const HSharedPtr report = CHIntent::toHIntentFromNormalXMLFile(path);
    // An empty path, a file that does not exist and a directory each have to give a null tree. The
    // capture above covers these calls, so their messages can be checked below.
    EXPECT_TRUE(CHIntent::toHIntentFromNormalXMLFile(QString()).isNull());
    EXPECT_TRUE(CHIntent::toHIntentFromNormalXMLFile(dir.filePath(n("missing.xml"))).isNull());
    EXPECT_TRUE(CHIntent::toHIntentFromNormalXMLFile(dir.path()).isNull());
    const std::string printed = log.text().toStdString();
    ASSERT_FALSE(report.isNull());
    bool ok = false;
    EXPECT_EQ(report->ghl(n("node"), ok).size(), 2);
    // The message has to name the file, so that a reader of the log can tell which one could not
    // be read.
    EXPECT_NE(printed.find("missing.xml"), std::string::npos);
}

TEST_F(HIntentXmlTest, RefusesBadInputWithoutCrashing)
{
    // The depth is far beyond what recursion without a limit could be trusted with. The elements
    // are never closed, so the text is also incomplete.
    QString deepPlain;
    for (int i = 0; i < 100000; ++i)
        deepPlain.append(n("<a>"));
    // One level of the object form nests two elements, CHIntent and Member, so 5000 rounds open
    // 10000 elements.
    QString deepObjects;
    for (int i = 0; i < 5000; ++i)
        deepObjects.append(n("<CHIntent CType=\"o\"><Member Name=\"c\" Type=\"CHIntent\">"));
    // The cases run from no element at all through broken nesting, an undeclared prefix, a control
    // character and an unknown entity to a comment, DOCTYPE or processing instruction ahead of the
    // root. The last three are well-formed XML and are refused all the same.
    const QString cases[] = {
        QString(),
        n("   "),
        n("not xml"),
        n("<a>"),
        n("<a></b>"),
        n("<a><b></a></b>"),
        n("<x:y/>"),
        n("<a>\x01</a>"),
        n("<a>&undefined;</a>"),
        n("<!-- leading comment --><a/>"),
        n("<!DOCTYPE a><a/>"),
        n("<?pi x?><a/>"),
        deepPlain,
        deepObjects,
    };
    for (const QString& xml : cases) {
        // The trace is cut to 40 characters because the deep documents are hundreds of thousands
        // of characters long.
        SCOPED_TRACE(xml.left(40).toStdString());
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        // The same text goes through the plain, the typed plain and the object reader, and each
        // must return null.
        EXPECT_TRUE(CHIntent::toHIntentFromNormalXML(xml).isNull());
        EXPECT_TRUE(CHIntent::iToHIntentFromNormalXML(xml).isNull());
        EXPECT_TRUE(CHIntent::toHIntent(xml).isNull());
        const std::string printed = log.text().toStdString();
        EXPECT_NE(printed.find("XML conversion"), std::string::npos);
    }
}

// A document is one root element: what follows it may be blanks, comments and processing
// instructions, which hold no content; anything else fails the whole text instead of being
// dropped unread.
TEST_F(HIntentXmlTest, ContentAfterTheRootIsRefusedByEveryReader)
{
    // The three readers share one signature, so a plain function pointer selects the entry.
    // document is a valid text for that reader with a member a of value "1".
    struct Reader {
        const char* name;
        const char* document;
        HSharedPtr (*read)(const QString&);
    };
    const Reader readers[] = {
        {"object XML", "<CHIntent CType=\"o\"><Member Name=\"a\" Type=\"String\">1</Member></CHIntent>",
         &CHIntent::toHIntent},
        {"plain XML", "<r><a>1</a></r>", &CHIntent::toHIntentFromNormalXML},
        {"typed plain XML", "<r><a>1</a></r>", &CHIntent::iToHIntentFromNormalXML},
    };
    struct Case {
        const char* after;
        bool accepted;
    };
    // after is appended straight behind the closing root tag. Note the last entry: an allowed
    // comment does not end the check, so the element behind it still fails the text. An XML
    // declaration is refused too, as it may stand just at the very start.
    const Case cases[] = {
        {"", true},
        {"\n", true},
        {" \t\r\n  ", true},
        {"\n<!-- written by the engine -->\n", true},
        {"<?log done?>", true},
        {"<r><a>2</a></r>", false},
        {"<CHIntent CType=\"o\"/>", false},
        {"<trailing/>", false},
        {"text", false},
        {"\n  x\n", false},
        {"&amp;", false},
        {"</r>", false},
        {"<!DOCTYPE r>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"<!-- note --><more/>", false},
    };
    for (const Reader& reader : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(reader.name) + " + \"" + c.after + "\"");
            ScopedLogCapture log(ScopedLogCapture::Unwrapped);
            const HSharedPtr tree = reader.read(n(reader.document) + n(c.after));
            const std::string printed = log.text().toStdString();
            EXPECT_EQ(tree.isNull(), !c.accepted);
            if (!c.accepted) {
                EXPECT_NE(printed.find("XML conversion failed"), std::string::npos);
            } else if (!tree.isNull()) {
                bool ok = false;
                // An accepted tail must not disturb what was read before it, so the member is
                // checked as well.
                EXPECT_EQ(tree->gs(n("a"), ok), n("1"));
            }
        }
    }
}

TEST_F(HIntentXmlTest, NestingLimitIsExact)
{
    // nested(2) gives <a><a>leaf</a></a>, so the number passed is exactly the depth of the
    // innermost element.
    auto nested = [](int levels) {
        QString xml;
        for (int i = 0; i < levels; ++i)
            xml.append(n("<a>"));
        xml.append(n("leaf"));
        for (int i = 0; i < levels; ++i)
            xml.append(n("</a>"));
        return xml;
    };
    EXPECT_FALSE(plain(nested(CHIntent::m_maxNestingDepth)).isNull());
    // One level above the limit must fail, and the line before shows that the limit itself is
    // still accepted; together they catch a boundary that is off by one.
    EXPECT_TRUE(plain(nested(CHIntent::m_maxNestingDepth + 1)).isNull());
}

// A document is read up to CHIntent::m_maxNodes nodes: elements and attributes, and one more
// for every m_textCharsPerNode characters of a text or attribute value. Past that it is refused
// whatever its shape, by every entry of the plain form, with the cause in the log.
TEST_F(HIntentXmlTest, DocumentsPastTheNodeLimitAreRefused)
{
    const int limit = CHIntent::m_maxNodes;
    const int perNode = CHIntent::m_textCharsPerNode;
    // <r>item...<tail></r>: the root and `count` items.
    const auto document = [](const char* item, int count, const QByteArray& tail = QByteArray()) {
        QByteArray xml("<r>");
        // The eight extra bytes cover the root tags, which need seven, so the large text is built
        // without growing again and again.
        xml.reserve(count * int(qstrlen(item)) + tail.size() + 8);
        for (int i = 0; i < count; ++i)
            xml += item;
        return xml + tail + "</r>";
    };
    // text and value build a t element with a given number of characters, once as content and once
    // as an attribute, so the same length can be charged in both places.
    const auto text = [](int characters) { return "<t>" + QByteArray(characters, 'x') + "</t>"; };
    const auto value = [](int characters) { return "<t v=\"" + QByteArray(characters, 'x') + "\"/>"; };
    struct Case {
        const char* name;
        QByteArray xml;
        int items; // of "a" when accepted; -1: refused
    };
    // The sums matter: limit - 1 items plus the root give the limit. With limit - 10 items, root,
    // t and 9 for the text it is limit + 1. The attribute case has limit - 11 items, root, t, its
    // attribute and 9 for the value, again limit + 1.
    const Case cases[] = {
        {"elements up to the limit", document("<a/>", limit - 1), limit - 1},
        {"one element more", document("<a/>", limit), -1},
        {"attributes count", document("<a x=\"1\"/>", limit / 2), -1},
        {"elements with a child", document("<a><b/></a>", limit / 2), -1},
        // root, items, the element t and 8 more for its text: the limit exactly
        {"a long text within", document("<a/>", limit - 10, text(perNode * 8)), limit - 10},
        {"a long text past", document("<a/>", limit - 10, text(perNode * 9)), -1},
        {"a long attribute value past", document("<a/>", limit - 11, value(perNode * 9)), -1},
    };
    // The byte entry takes the document as it is, the other two need a QString, so these wrappers
    // give all three the same signature.
    const auto fromText = [](const QByteArray& xml) {
        return CHIntent::toHIntentFromNormalXML(QString::fromUtf8(xml));
    };
    // Inside this test the name hides the fixture's typed helper; here it stands for the typed
    // plain reader, not for the object form.
    const auto typed = [](const QByteArray& xml) {
        return CHIntent::iToHIntentFromNormalXML(QString::fromUtf8(xml));
    };
    // std::function holds both a function pointer and lambdas, so the loop below can call the
    // three entries alike.
    const std::function<HSharedPtr(const QByteArray&)> readers[] = {&CHIntent::toHIntentFromNormalXMLBytes, fromText,
                                                                     typed};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& read : readers) {
            ScopedLogCapture log(ScopedLogCapture::Unwrapped);
            const HSharedPtr tree = read(c.xml);
            const QString printed = log.text();
            if (c.items >= 0) {
                ASSERT_FALSE(tree.isNull()) << printed.toStdString();
                // The number of items shows that the document was read to its end and not cut off
                // at the limit.
                EXPECT_EQ(tree->lcount(n("a")), c.items);
            } else {
                EXPECT_TRUE(tree.isNull());
                EXPECT_TRUE(printed.contains(n("more than %1 elements and attributes; the document is refused")
                                                 .arg(limit)))
                    << printed.toStdString();
            }
        }
    }
}

TEST_F(HIntentXmlTest, ReadsFromCallersReader)
{
    QXmlStreamReader reader(n("<report><node name=\"n1\"><code>0</code></node></report>"));
    // With true the reader is used for the plain form, which the member name__attr below confirms.
    // The caller owns the QXmlStreamReader and passes it in before any token has been read.
    HSharedPtr tree = CHIntent::readXML(reader, true);
    ASSERT_FALSE(tree.isNull());
    bool ok = false;
    EXPECT_EQ(text(tree->gh(n("node"), ok), "name__attr"), n("n1"));

    // A caller positioned on an element reads it into its own parent.
    QXmlStreamReader inner(n("<wrap><code>7</code></wrap>"));
    // The first readNext gives the start of the document and the second the start of wrap. The
    // assertion below makes sure that the reader stands on an element before it is handed over.
    inner.readNext();
    inner.readNext();
    ASSERT_TRUE(inner.isStartElement());
    bool error = false;
    HSharedPtr parent(new CHIntent(n("p")));
    // The element is stored in parent under the name passed in, and a failure is reported through
    // error, which therefore starts as false.
    CHIntent::readNextNode(inner, n("wrap"), parent, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(parent->gh(n("wrap"), ok)->gs(n("code"), ok), n("7"));
}

} // namespace
