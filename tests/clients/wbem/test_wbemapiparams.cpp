// Parameter texts of WBEM requests becoming typed CIM values, and CIM type names both ways.
#include <gtest/gtest.h>

#include "wbemapi.h"

// Exercises WBEMApi's static text helpers without a server. Two table-driven tests pass whole
// parameter texts to CreateParamValuePair, one with texts it must accept and one with values it
// must refuse, while the other two call the type-name lookup and the splitting helpers directly.
// The ok flag tells the outcomes apart: a text whose type suffix is not applied still succeeds as
// an untyped string, but a value that does not fit its applied type fails. The tests share no
// state.
TEST(WbemParamTextTest, TextsBecomeParametersOfTheirType)
{
    struct Case {
        const char* text;
        const char* name;
        CIMType type;
        bool array;
        bool typed;
        QStringList items;
    };
    // Quotes decide whether a suffix counts: Speed[uint16]=5 stays a string under its whole name,
    // while Speed[uint16]='5' becomes a uint16 named Speed. The boolean, uint64 and real32
    // suffixes are not applied even to quoted values, so there the quotes stay in the item.
    const Case cases[] = {
        {"Flag", "", CIMTYPE_BOOLEAN, false, true, {"TRUE"}},                        // no "=": a flag
        {"Name=a=b", "Name", CIMTYPE_STRING, false, false, {"a=b"}},                   // split at the first "="
        {"Speed[uint16]=5", "Speed[uint16]", CIMTYPE_STRING, false, false, {"5"}},     // typed name, bare value
        {"Speed[uint16]='5'", "Speed", CIMTYPE_UINT16, false, true, {"5"}},
        {"Speed[uint16]='0','65535'", "Speed", CIMTYPE_UINT16, true, true, {"0", "65535"}},
        {"Size[uint32]='4294967295'", "Size", CIMTYPE_UINT32, false, true, {"4294967295"}},
        {" Tags [ string ] = 'a','b' ", "Tags", CIMTYPE_STRING, true, true, {"a", "b"}},
        {"Tags[string]='a', 'b'", "Tags", CIMTYPE_STRING, false, true, {"a', 'b"}},   // a blank: no split
        {"Tags[string]='a','','c'", "Tags", CIMTYPE_STRING, true, true, {"a", "", "c"}},
        {"On[boolean]='true'", "On[boolean]", CIMTYPE_STRING, false, false, {"'true'"}},
        {"Big[uint64]='5'", "Big[uint64]", CIMTYPE_STRING, false, false, {"'5'"}},
        {"Ratio[real32]='0.5'", "Ratio[real32]", CIMTYPE_STRING, false, false, {"'0.5'"}},
        {"Odd[whatever]='x'", "Odd", CIMTYPE_STRING, false, true, {"x"}},              // unknown type: string
        {"Gr\u00f6\u00dfe[string]='\u98ce\u6247','\u2013'", "Gr\u00f6\u00dfe", CIMTYPE_STRING, true, true,
         {"\u98ce\u6247", "\u2013"}},                                                  // beyond Latin-1
        {"Odd[String]='x'", "Odd", CIMTYPE_STRING, false, true, {"x"}},
        {"[uint16]='7'", "", CIMTYPE_UINT16, false, true, {"7"}},
        {"When[datetime]='20261213160000.000000+000'", "When", CIMTYPE_DATETIME, false, true,
         {"20261213160000.000000+000"}},
        {"Span[datetime]='00000001020304.000000:000'", "Span", CIMTYPE_DATETIME, false, true,
         {"00000001020304.000000:000"}},
        {"Target[reference]='root/zelm:ZELM_Fan.InstanceID=\"zelm:fan:1\"'", "Target", CIMTYPE_REFERENCE, false, true,
         {"root/zelm:ZELM_Fan.InstanceID=\"zelm:fan:1\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at the opposite of the expected result, so a call that never sets it fails the
        // test.
        bool ok = false;
        const CimParamValue p = WBEMApi::CreateParamValuePair(QString::fromUtf8(c.text), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(p.name, QString::fromUtf8(c.name));
        EXPECT_EQ(p.value.type(), c.type);
        EXPECT_EQ(p.value.isArray(), c.array);
        EXPECT_EQ(p.isTyped, c.typed);
        // Items are compared as text, so their spelling, count and order must all match, including
        // the empty item between 'a' and 'c'.
        EXPECT_EQ(p.value.items(), c.items);
    }
}

TEST(WbemParamTextTest, ValuesTheirTypeCannotHoldAreRefused)
{
    // The numbers sit just outside their ranges: 65536 is one above the uint16 maximum, 4294967296
    // one above that of uint32. One bad element, as in '1','x', refuses the whole list.
    for (const char* text : {"Speed[uint16]='65536'", "Speed[uint16]='-1'", "Speed[uint16]='1','x'",
                             "Speed[uint16]='abc'", "Size[uint32]='4294967296'", "Size[uint32]='-5'",
                             "Size[uint32]=''", "When[datetime]='2026-12-13'", "When[datetime]='20261213160000.000000'",
                             "Target[reference]='9bad.Key=1'", "Target[reference]='ZELM_Fan.InstanceID=\"open'"}) {
        SCOPED_TRACE(text);
        bool ok = true;
        (void)WBEMApi::CreateParamValuePair(QString::fromUtf8(text), &ok);
        EXPECT_FALSE(ok);
    }
}

TEST(WbemParamTextTest, TypeNamesAreExactBothWays)
{
    const char* const names[] = {"boolean", "uint8",  "sint8",  "uint16", "sint16",  "uint32",   "sint32",   "uint64",
                                 "sint64",  "real32", "real64", "char16", "string", "datetime", "reference"};
    // The index serves as both array position and enum value, so the names must stay in CIMType's
    // numeric order and the bound must equal their count.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(WBEMApi::GetCIMType(QString::fromLatin1(names[i])), CIMType(i));
        EXPECT_EQ(WBEMApi::GetCIMType(CIMType(i)), QString::fromLatin1(names[i]));
    }
    // Matching is case-sensitive, and a name that is not found falls back to string, so "Boolean"
    // does not give the boolean type.
    EXPECT_EQ(WBEMApi::GetCIMType(QStringLiteral("Boolean")), CIMTYPE_STRING);
    EXPECT_EQ(WBEMApi::GetCIMType(QStringLiteral("String")), CIMTYPE_STRING);
    EXPECT_EQ(WBEMApi::GetCIMType(CIMTYPE_OBJECT), QStringLiteral("unknown"));
    EXPECT_EQ(WBEMApi::GetCIMType(CIMTYPE_INSTANCE), QStringLiteral("unknown"));
}

TEST(WbemParamTextTest, TokenHelpers)
{
    // Empty text yields no tokens at all, yet a separator always has a token on both sides, even
    // an empty one: "a=b=" gives three.
    EXPECT_TRUE(WBEMApi::Tokenize(QString(), QLatin1Char('=')).isEmpty());
    EXPECT_EQ(WBEMApi::Tokenize(QStringLiteral("="), QLatin1Char('=')), QStringList({"", ""}));
    EXPECT_EQ(WBEMApi::Tokenize(QStringLiteral("a=b="), QLatin1Char('=')), QStringList({"a", "b", ""}));
    // Filled beforehand to show that a failed split leaves both outputs untouched.
    QString name = QStringLiteral("kept");
    QString value = QStringLiteral("kept");
    EXPECT_FALSE(WBEMApi::TokenizeParamValue(QStringLiteral("novalue"), name, value));
    EXPECT_EQ(name, QStringLiteral("kept"));
    EXPECT_TRUE(WBEMApi::TokenPair(QStringLiteral("a=b=c"), name, value));
    EXPECT_EQ(name, QStringLiteral("a"));
    EXPECT_EQ(value, QStringLiteral("b=c"));

    struct Case {
        const char* text;
        const char* token;
        const char* rest;
    };
    // A closing quote is consumed but a comma after it stays in the rest, whereas an unquoted
    // token also consumes the comma or bracket that ends it. An unclosed quote loses only its
    // opening mark and sets no token.
    const Case cases[] = {
        {"'quoted',next", "quoted", ",next"}, {"\"dq\"rest", "dq", "rest"}, {"'open", "before", "open"},
        {"a,b", "a", "b"},                    {"a}b", "a", "b"},             {"a]b", "a", "b"},
        {"plain", "plain", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QString text = QString::fromUtf8(c.text);
        // The 'open row expects this value back unchanged.
        QString token = QStringLiteral("before");
        WBEMApi::NextParamToken(text, token);
        EXPECT_EQ(token, QString::fromUtf8(c.token));
        EXPECT_EQ(text, QString::fromUtf8(c.rest));
    }
    // A list of all properties and an empty list must remain distinguishable in the text.
    EXPECT_EQ(WBEMApi::BuildPropertyListString(CimPropertyList::all()), QStringLiteral("NULL"));
    EXPECT_EQ(WBEMApi::BuildPropertyListString(CimPropertyList::of({})), QStringLiteral("EMPTY"));
    EXPECT_EQ(WBEMApi::BuildPropertyListString(CimPropertyList::of({"A", "B"})), QStringLiteral("A, B"));
}
