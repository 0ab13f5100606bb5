/*
 * Pins what the two decode functions accept and, for what they refuse, the exact error text down
 * to the byte it names. Plain tests compare the decoded fields of lists and single records; two
 * parameterized fixtures run tables of malformed bodies, one through decodeSummaries and one
 * through decodeDetail, and share one case type. Failure tests pass in a destination that already
 * holds something, so they also prove that it is emptied on error. Bytes in syntax errors are
 * counted from 1, so adding a character to a body moves the number expected for what comes after
 * it.
 */
#include "internal/api/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvalin::api {
namespace {

TEST(DecodeSummaries, MembersTypesAndNulls) {
  std::vector<CertSummary> got;
  auto st = decodeSummaries(R"( [
    {"serial":"01","active":true,"status":"ok","managed":true,"expires":"2030-01-01"},
    {"SERIAL":"02","Active":false,"sTaTuS":null,"managed":null,"expires":null,"extra":{"deep":[1,{"a":[]}]}},
    null,
    {"serial":"a","Serial":"b","expires":"x","expires":null},
    {"serial":"c","serial":null,"\u0053erial2":"ignored","other":1e300}
  ] )",
                            got);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Must stay an ASSERT: with a shorter list the test has to stop here, before the lines below
  // index past its end. The null element counts as one of the five.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Serial, "01");
  EXPECT_TRUE(got[0].Active);
  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_TRUE(got[0].Managed);
  // Expires is an optional, and an absent one compares unequal to any text, so this checks both
  // presence and content.
  EXPECT_EQ(got[0].Expires, "2030-01-01");
  // Names match without regard to case; null leaves a field empty and expires absent.
  EXPECT_EQ(got[1].Serial, "02");
  EXPECT_EQ(got[1].Status, "");
  EXPECT_FALSE(got[1].Managed);
  EXPECT_FALSE(got[1].Expires.has_value());
  // A null element is an empty summary.
  EXPECT_EQ(got[2].Serial, "");
  EXPECT_FALSE(got[2].Expires.has_value());
  // Members are read in order, the last one naming a field winning; a null
  // expires after a text makes it absent again, a null text leaves it as it was.
  EXPECT_EQ(got[3].Serial, "b");
  EXPECT_FALSE(got[3].Expires.has_value());
  // Two members could have disturbed the "c": the null that follows it, which leaves a text alone,
  // and "Serial2", which would have put "ignored" here had it matched on its first six letters.
  EXPECT_EQ(got[4].Serial, "c");
}

// A top-level null is accepted without touching the list being filled. That list is still empty
// when it is moved into the caller's, so the stale element goes, and the outcome is a success, not
// an error.
TEST(DecodeSummaries, NullBodyIsAnEmptyList) {
  std::vector<CertSummary> got(1);
  got[0].Serial = "stale";
  ASSERT_TRUE(decodeSummaries("null\n", got).has_value());
  EXPECT_TRUE(got.empty());
}

// Sets every member the record is tested for, in an order unlike that of a list element, with an
// unknown member last whose array has to be read through to reach the closing brace.
TEST(DecodeDetail, AllFieldsAndUnicode) {
  CertDetail got;
  auto st = decodeDetail(R"({"name":"web","active":true,"status":"issued","managed":false,"serial":"0A",
    "expires":"2031","cert":"-----BEGIN CERTIFICATE-----\nAAA\n","chain":"","key":"k\u00e9y","Unknown":[null]})",
                         got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(got.Name, "web");
  EXPECT_TRUE(got.Active);
  EXPECT_EQ(got.Status, "issued");
  EXPECT_FALSE(got.Managed);
  EXPECT_EQ(got.Serial, "0A");
  EXPECT_EQ(got.Expires, "2031");
  EXPECT_EQ(got.Cert, "-----BEGIN CERTIFICATE-----\nAAA\n");
  EXPECT_EQ(got.Chain, "");
  EXPECT_EQ(got.Key, "k\xc3\xa9y");
}

// Decoding fills a fresh record and moves it over the caller's, so with null both the plain text
// and the optional lose their old content. This differs from a null member, which leaves a text
// already read in place.
TEST(DecodeDetail, NullBodyIsAnEmptyRecord) {
  CertDetail got;
  got.Name = "stale";
  got.Expires = "x";
  ASSERT_TRUE(decodeDetail(" null ", got).has_value());
  EXPECT_EQ(got.Name, "");
  EXPECT_FALSE(got.Expires.has_value());
}

// One refused body and the error it must give. The strings are std::string so that a body can hold
// NUL and ill-formed bytes; a body with a NUL has to be built with an explicit length, or it would
// end at that byte.
struct BadBody {
  // Becomes the last part of the test's name, so GoogleTest needs it to be unique within its suite
  // instantiation and made of letters, digits and underscores only.
  std::string name;
  std::string body;
  // Compared with the whole error text, not with a part of it, so any change in wording fails the
  // case.
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadBody. Without it the parameter would be printed some other way, and bodies here run to
// 200,000 bytes and hold control characters.
void PrintTo(const BadBody& b, std::ostream* os) { *os << b.name; }

// Carries the parameter only. Both the Bodies and the Elements tables are instantiated on it, so
// each of their cases runs through the one test below.
class DecodeSummariesFails : public testing::TestWithParam<BadBody> {};

// The single stale element makes the last check meaningful: a decoder that returned early without
// clearing the caller's list would leave one element behind.
TEST_P(DecodeSummariesFails, WithClearError) {
  std::vector<CertSummary> got(1);
  got[0].Serial = "stale";
  auto st = decodeSummaries(GetParam().body, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), GetParam().want);
  EXPECT_TRUE(got.empty());
}

// Brackets only, opened and closed again: nested(3) is "[[[]]]". The depth given is the number of
// levels added to those already open around it.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Faults of a list as a whole. A bad character is named by its own byte, an unexpected token by
// its last one: in MissingComma the string "active" covers bytes 16 to 23, and 23 is reported.
// Empty and blank bodies are turned away before parsing, hence the plain "EOF" instead of
// "unexpected EOF". In DeepNestingCutShort the depth rule must trip at level 1001, long before the
// missing end of the text is reached.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeSummariesFails,
    testing::Values(
        BadBody{"Empty", "", "EOF"},
        BadBody{"WhiteSpaceOnly", " \r\n\t", "EOF"},
        BadBody{"Truncated", R"([{"serial":"01","act)", "unexpected EOF"},
        BadBody{"TruncatedLiteral", "[tru", "unexpected EOF"},
        BadBody{"Garbage", "[x]", "invalid JSON at byte 2: syntax error while parsing value - invalid literal"},
        BadBody{"MissingComma", R"([{"serial":"1" "active":true}])",
                "invalid JSON at byte 23: syntax error while parsing object - unexpected string literal; "
                "expected '}'"},
        BadBody{"InvalidUTF8", "[{\"serial\":\"a\xff\"}]",
                "invalid JSON at byte 14: syntax error while parsing value - invalid string: ill-formed UTF-8 "
                "byte"},
        BadBody{"ControlCharInString", "[{\"serial\":\"a\x01\"}]",
                "invalid JSON at byte 14: syntax error while parsing value - invalid string: control character "
                "U+0001 (SOH) must be escaped to \\u0001"},
        BadBody{"HugeNumberForString", R"([{"other":1e999,"serial":-2E+308}])",
                "member \"serial\": cannot decode number into a string"},
        BadBody{"HugeNumberElement", R"([{}, 1e999])", "element 1: cannot decode number into a certificate summary"},
        BadBody{"HugeNumberAfter", "[] 1e999", "trailing data: invalid character '1' after top-level value"},
        BadBody{"HugeNumberThenGarbage", R"([{"other":1e999 x}])",
                "invalid JSON at byte 17: syntax error while parsing object - invalid literal; expected '}'"},
        BadBody{"NumberForString", R"([{"serial":123456789012345678901234567890}])",
                "member \"serial\": cannot decode number into a string"},
        BadBody{"StringForBool", R"([{"active":"true"}])", "member \"active\": cannot decode string into a boolean"},
        BadBody{"ObjectForBool", R"([{"Managed":{}}])", "member \"managed\": cannot decode object into a boolean"},
        BadBody{"ArrayForExpires", R"([{"expires":["x"]}])", "member \"expires\": cannot decode array into a string"},
        BadBody{"ObjectBody", R"({"serial":"1"})", "cannot decode object into a list of certificate summaries"},
        BadBody{"StringBody", R"("x")", "cannot decode string into a list of certificate summaries"},
        BadBody{"NumberElement", R"([{}, 7])", "element 1: cannot decode number into a certificate summary"},
        BadBody{"ArrayElement", R"([[]])", "element 0: cannot decode array into a certificate summary"},
        BadBody{"DeepNestingCutShort", "[{\"x\":" + std::string(200000, '['), "exceeded max depth of 1000"},
        BadBody{"DeepInIgnoredMember", "[{\"x\":" + nested(1200) + "}]", "exceeded max depth of 1000"},
        BadBody{"StrayLetterAfter", "[] x", "trailing data: invalid character 'x' after top-level value"},
        BadBody{"SecondArray", "[]\n[]", "trailing data: invalid character '[' after top-level value"},
        BadBody{"SecondObject", "[] {}", "trailing data: invalid character '{' after top-level value"},
        BadBody{"SecondNull", "[]null", "trailing data: invalid character 'n' after top-level value"},
        BadBody{"CutShortAfter", "[] {\"a\"", "trailing data: invalid character '{' after top-level value"},
        BadBody{"BinaryAfter", "[]\x01", "trailing data: invalid character '\\x01' after top-level value"},
        BadBody{"LetterAfterNull", " \nnullx", "trailing data: invalid character 'x' after top-level value"},
        // The first value ends at its own closing bracket, not at one inside a string.
        BadBody{"BracketsInStringThenAfter", R"([{"serial":"]\"}]"}] x)",
                "trailing data: invalid character 'x' after top-level value"},
        // The body is re-read without its huge numbers; the error still names its own bytes.
        BadBody{"HugeNumbersInsideAndAfter", R"([{"a":1e999}] 1e999)",
                "trailing data: invalid character '1' after top-level value"},
        BadBody{"HugeNumberInsideThenLetter", R"([{"a":1e999}]x)",
                "trailing data: invalid character 'x' after top-level value"}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// An element's own token is read whole before its type is judged.
INSTANTIATE_TEST_SUITE_P(
    Elements, DecodeSummariesFails,
    testing::Values(
        BadBody{"BadString", "[\"a\xff\"]",
                "invalid JSON at byte 4: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        BadBody{"BadEscape", R"(["\u00zz"])",
                "invalid JSON at byte 7: syntax error while parsing value - invalid string: '\\u' must be followed by "
                "4 hex digits"},
        BadBody{"String", R"(["ok"])", "element 0: cannot decode string into a certificate summary"},
        BadBody{"Boolean", "[null,true]", "element 1: cannot decode boolean into a certificate summary"},
        BadBody{"NumberBeforeGarbage", "[{}, 1x]", "element 1: cannot decode number into a certificate summary"},
        BadBody{"HugeNumberThenDot", "[1e999.]", "invalid JSON"},
        BadBody{"WrongMemberTypeFirst", R"([{"active":[1e999.]}])", "member \"active\": cannot decode array into a boolean"},
        BadBody{"NoComma", "[{} {}]",
                "invalid JSON at byte 5: syntax error while parsing array - unexpected '{'; expected ']'"},
        BadBody{"CommaBeforeEnd", "[null,]",
                "invalid JSON at byte 7: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
                "literal"},
        BadBody{"CommaBeforeObjectEnd", R"([{"serial":"a",}])",
                "invalid JSON at byte 16: syntax error while parsing object key - unexpected '}'; expected string "
                "literal"},
        BadBody{"BadLiteralInField", R"([{"expires":tru}])",
                "invalid JSON at byte 16: syntax error while parsing value - invalid literal"},
        BadBody{"OpenOnly", "[", "unexpected EOF"}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// In an unknown member a number is only checked for its form, so its size does not matter. The
// values lie on both sides of the range: -1.5E+400 and the 400 nines are beyond it, 1e-999 is too
// small for a double, and 0.1e309 equals 1e308 and still fits. The text "s1e999" must come through
// untouched, as digits in a string are not a number.
TEST(DecodeSummaries, NumbersBeyondTheDoubleRangeInIgnoredMembersAreFine) {
  std::vector<CertSummary> got;
  auto st = decodeSummaries("[{\"a\":1e999,\"serial\":\"s1e999\",\"b\":[-1.5E+400,1e-999,0.1e309]," +
                                std::string("\"c\":") + std::string(400, '9') + ",\"active\":true}]",
                            got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Serial, "s1e999");
  // This member stands after the 400 nines, so it can only be true if reading went on correctly
  // past the longest number.
  EXPECT_TRUE(got[0].Active);
}

// The limit is inclusive: open() refuses once 1000 levels are already open, so exactly 1000 may
// be. Here 2 + 998 = 1000 passes, and one more bracket would fail. The member after the nested
// value shows that each level was closed again and parsing carried on.
TEST(DecodeSummaries, NestingUpToTheLimitInIgnoredMembersIsFine) {
  std::vector<CertSummary> got;
  // The list and its element take two levels.
  auto st = decodeSummaries("[{\"x\":" + nested(kMaxJSONDepth - 2) + ",\"serial\":\"s\"}]", got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Serial, "s");
}

// The record's counterpart of the wrong-type cases for lists: a container or literal of the wrong
// kind at the top, a wrong member type, a second value and too deep a nesting.
TEST(DecodeDetail, WrongShapes) {
  // Each pair is a body and the full error text expected for it.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "cannot decode array into a certificate record"},
      {"true", "cannot decode boolean into a certificate record"},
      {R"({"cert":false})", "member \"cert\": cannot decode boolean into a string"},
      {"{} {}", "trailing data: invalid character '{' after top-level value"},
      {[] {
         // Opens 5000 objects, one inside the other, and closes none. The depth error has to come
         // at the 1001st brace; a parser that read on would reach the cut-off end and report
         // "unexpected EOF" instead. It also covers the depth rule for objects, where the list
         // cases use arrays.
         std::string deep;
         for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
         return deep;
       }(),
       "exceeded max depth of 1000"},
  };
  for (const auto& [body, want] : cases) {
    // Declared inside the loop so that each case starts with its own stale name and cannot pass on
    // what the case before it cleared.
    CertDetail got;
    got.Name = "stale";
    auto st = decodeDetail(body, got);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().text(), want) << body;
    EXPECT_EQ(got.Name, "") << body;
  }
}

// After the first value the parser asks for one more token and accepts only the end of the input,
// so all four JSON white space characters must be skipped before it. The list case also takes the
// path where the closing bracket follows the opening one directly.
TEST(Decode, WhiteSpaceAfterTheValueIsAccepted) {
  CertDetail d;
  EXPECT_TRUE(decodeDetail("{\"name\":\"n\"} \r\n\t\n", d).has_value());
  EXPECT_EQ(d.Name, "n");
  std::vector<CertSummary> l;
  EXPECT_TRUE(decodeSummaries("[]\n", l).has_value());
}


// Every way a body can be malformed, read as a record: strings, escapes, UTF-8,
// numbers, literals and the grammar, each with the byte the error names.
class DecodeDetailFails : public testing::TestWithParam<BadBody> {};

// Only Name is set beforehand and checked: on failure the whole record is replaced by a fresh one,
// so one field is enough to show it.
TEST_P(DecodeDetailFails, WithClearError) {
  CertDetail got;
  got.Name = "stale";
  auto st = decodeDetail(GetParam().body, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), GetParam().want);
  EXPECT_EQ(got.Name, "");
}

// Builds the full text of a syntax error. The reason has to begin with what was being read, such
// as "value", "object key" or "array", because it directly follows "while parsing": syntaxAt(9,
// "value - invalid literal") gives "invalid JSON at byte 9: syntax error while parsing value -
// invalid literal".
std::string syntaxAt(int byte, std::string_view reason) {
  return "invalid JSON at byte " + std::to_string(byte) + ": syntax error while parsing " + std::string(reason);
}

// This and the two texts below begin with "value" and have no "expected" part, so they fit only a
// string read as a value. Cases where a member name, a colon or a closing bracket belongs spell
// out their own text.
const std::string kUTF8Byte = "value - invalid string: ill-formed UTF-8 byte";
const std::string kSurrogateHigh = "value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
const std::string kHexDigits = "value - invalid string: '\\u' must be followed by 4 hex digits";

// The opening {"name":" takes nine bytes, so the string's content starts at byte 10. A byte that
// cannot start a UTF-8 sequence is named there; where the lead byte is fine but the next one is
// out of range for it, as in E0 9F, byte 11 is named. The NUL case gives its length, 13, because
// the literal would otherwise end at the NUL. Input that stops inside a string reads "unexpected
// EOF" wherever it stops.
INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeDetailFails,
    testing::Values(
        BadBody{"CutShort", R"({"name":"abc)", "unexpected EOF"},
        BadBody{"NUL", std::string("{\"name\":\"a\0\"}", 13),
                syntaxAt(11, "value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000")},
        BadBody{"Tab", "{\"name\":\"a\tb\"}",
                syntaxAt(11, "value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t")},
        BadBody{"UnitSeparator", "{\"name\":\"\x1f\"}",
                syntaxAt(10, "value - invalid string: control character U+001F (US) must be escaped to \\u001F")},
        BadBody{"UnknownEscape", R"({"name":"\q"})",
                syntaxAt(11, "value - invalid string: forbidden character after backslash")},
        BadBody{"EscapeCutShort", R"({"name":"\)", "unexpected EOF"},
        BadBody{"NotHex", R"({"name":"\u12g4"})", syntaxAt(14, kHexDigits)},
        BadBody{"HexCutShort", R"({"name":"\u12)", "unexpected EOF"},
        BadBody{"HighSurrogateAlone", R"({"name":"\ud800"})", syntaxAt(16, kSurrogateHigh)},
        BadBody{"HighSurrogateThenOtherEscape", R"({"name":"\ud800\n"})", syntaxAt(17, kSurrogateHigh)},
        BadBody{"HighSurrogateThenNoLow", R"({"name":"\uD800\u0041"})", syntaxAt(21, kSurrogateHigh)},
        BadBody{"HighSurrogateThenHighAgain", R"({"name":"\ud800\udbff"})", syntaxAt(21, kSurrogateHigh)},
        BadBody{"HighSurrogateThenNotHex", R"({"name":"\ud800\u00g1"})", syntaxAt(20, kHexDigits)},
        BadBody{"HighSurrogateCutShort", R"({"name":"\ud800)", "unexpected EOF"},
        BadBody{"LowSurrogateAlone", R"({"name":"\uDFFF"})",
                syntaxAt(15, "value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF")},
        BadBody{"ContinuationByteFirst", "{\"name\":\"\x80\"}", syntaxAt(10, kUTF8Byte)},
        BadBody{"OverlongLeadC1", "{\"name\":\"\xc1\xbf\"}", syntaxAt(10, kUTF8Byte)},
        BadBody{"LeadF5", "{\"name\":\"\xf5\x80\x80\x80\"}", syntaxAt(10, kUTF8Byte)},
        BadBody{"LeadFF", "{\"name\":\"a\xff\"}", syntaxAt(11, kUTF8Byte)},
        BadBody{"TwoByteCutByQuote", "{\"name\":\"\xc3\"}", syntaxAt(11, kUTF8Byte)},
        BadBody{"OverlongE0", "{\"name\":\"\xe0\x9f\x80\"}", syntaxAt(11, kUTF8Byte)},
        BadBody{"SurrogateInUTF8", "{\"name\":\"\xed\xa0\x80\"}", syntaxAt(11, kUTF8Byte)},
        BadBody{"OverlongF0", "{\"name\":\"\xf0\x8f\x80\x80\"}", syntaxAt(11, kUTF8Byte)},
        BadBody{"BeyondU10FFFF", "{\"name\":\"\xf4\x90\x80\x80\"}", syntaxAt(11, kUTF8Byte)},
        BadBody{"BadThirdByte", "{\"name\":\"\xf1\x80\xc0\x80\"}", syntaxAt(12, kUTF8Byte)},
        BadBody{"BadFourthByte", "{\"name\":\"\xf3\x80\x80\x7f\"}", syntaxAt(13, kUTF8Byte)},
        BadBody{"UTF8CutShort", "{\"name\":\"\xe2\x82", "unexpected EOF"},
        BadBody{"InMemberName", "{\"na\x01me\":1}",
                syntaxAt(5, "object key - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; "
                            "expected string literal")},
        BadBody{"InIgnoredMember", "{\"other\":[\"\xc0\"]}", syntaxAt(12, kUTF8Byte)},
        BadBody{"WhereSeparatorBelongs", "{\"a\" \"b\x01\"}",
                syntaxAt(8, "object separator - invalid string: control character U+0001 (SOH) must be escaped to "
                            "\\u0001; expected ':'")},
        BadBody{"WhereArrayEndBelongs", "{\"a\":[1 \"\xff\"]}",
                syntaxAt(10, "array - invalid string: ill-formed UTF-8 byte; expected ']'")}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// The member "a" matches no field, so its value is checked for form alone and starts at byte 6. A
// literal fails at the first byte that departs from it: "tru}" at 9, "nULL" at 7. A number ends
// where it can no longer go on, and what follows is judged as a new token: in "01" the 0 is a
// whole value, and the 1 at byte 7 is an unexpected number where a comma or brace belongs.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndLiterals, DecodeDetailFails,
    testing::Values(
        BadBody{"MinusAlone", R"({"a":-})", syntaxAt(7, "value - invalid number; expected digit after '-'")},
        BadBody{"MinusLetter", R"({"a":-x})", syntaxAt(7, "value - invalid number; expected digit after '-'")},
        BadBody{"MinusCutShort", R"({"a":-)", "unexpected EOF"},
        BadBody{"DotWithoutDigit", R"({"a":1.})", syntaxAt(8, "value - invalid number; expected digit after '.'")},
        BadBody{"ExponentWithoutDigit", R"({"a":1e})",
                syntaxAt(8, "value - invalid number; expected '+', '-', or digit after exponent")},
        BadBody{"ExponentSignWithoutDigit", R"({"a":2.5E+})",
                syntaxAt(11, "value - invalid number; expected digit after exponent sign")},
        BadBody{"ExponentCutShort", R"({"a":1e)", "unexpected EOF"},
        BadBody{"LeadingZero", R"({"a":01})", syntaxAt(7, "object - unexpected number literal; expected '}'")},
        BadBody{"NumberAtTheEnd", R"({"a":12)", "unexpected EOF"},
        BadBody{"PlusSign", R"({"a":+1})", syntaxAt(6, "value - invalid literal")},
        BadBody{"NumberThenDot", R"({"a":1e99.})", syntaxAt(10, "object - invalid literal; expected '}'")},
        BadBody{"ShortTrue", R"({"a":tru})", syntaxAt(9, "value - invalid literal")},
        BadBody{"CapitalTrue", R"({"a":True})", syntaxAt(6, "value - invalid literal")},
        BadBody{"NullWithCapitals", R"({"a":nULL})", syntaxAt(7, "value - invalid literal")},
        BadBody{"FalseThenDigit", R"({"a":fals3})", syntaxAt(10, "value - invalid literal")},
        BadBody{"NullCutShort", R"({"a":nul)", "unexpected EOF"},
        BadBody{"SingleQuotes", R"({'a':1})", syntaxAt(2, "object key - invalid literal; expected string literal")},
        BadBody{"Comment", "{/**/}", syntaxAt(2, "object key - invalid literal; expected string literal")}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// Tokens that are sound in themselves but stand in the wrong place. The context tells which step
// refused them: "object key" for a member name, "object separator" for the colon, "object" or
// "array" after a value. After a comma a name or value must follow, so a closing bracket there is
// an error. In BOMThenNullThenLetter the search for the end of the value starts at the byte order
// mark, meets no bracket and runs to the end of the text, and the error then names a space.
INSTANTIATE_TEST_SUITE_P(
    Grammar, DecodeDetailFails,
    testing::Values(
        BadBody{"NumberAsMemberName", R"({1:2})", syntaxAt(2, "object key - unexpected number literal; expected string literal")},
        BadBody{"CommaFirst", R"({,})", syntaxAt(2, "object key - unexpected ','; expected string literal")},
        BadBody{"CommaBeforeEnd", R"({"a":1,})", syntaxAt(8, "object key - unexpected '}'; expected string literal")},
        BadBody{"NoColon", R"({"a",1})", syntaxAt(5, "object separator - unexpected ','; expected ':'")},
        BadBody{"NameAlone", R"({"a"})", syntaxAt(5, "object separator - unexpected '}'; expected ':'")},
        BadBody{"TwoColons", R"({"a"::1})", syntaxAt(6, "value - unexpected ':'; expected '[', '{', or a literal")},
        BadBody{"NoValue", R"({"a":})", syntaxAt(6, "value - unexpected '}'; expected '[', '{', or a literal")},
        BadBody{"NoCommaBetweenMembers", R"({"a":1 "b":2})", syntaxAt(10, "object - unexpected string literal; expected '}'")},
        BadBody{"ObjectClosedByBracket", R"({"a":1])", syntaxAt(7, "object - unexpected ']'; expected '}'")},
        BadBody{"NoCommaInArray", R"({"a":[1 2]})", syntaxAt(9, "array - unexpected number literal; expected ']'")},
        BadBody{"CommaBeforeArrayEnd", R"({"a":[1,]})", syntaxAt(9, "value - unexpected ']'; expected '[', '{', or a literal")},
        BadBody{"ArrayStartsWithComma", R"({"a":[,1]})", syntaxAt(7, "value - unexpected ','; expected '[', '{', or a literal")},
        BadBody{"ArrayClosedByBrace", R"({"a":[}})", syntaxAt(7, "value - unexpected '}'; expected '[', '{', or a literal")},
        BadBody{"CloseFirst", "}", syntaxAt(1, "value - unexpected '}'; expected '[', '{', or a literal")},
        BadBody{"ColonFirst", " :", syntaxAt(2, "value - unexpected ':'; expected '[', '{', or a literal")},
        BadBody{"CutAfterMember", R"({"name":"x")", "unexpected EOF"},
        BadBody{"CutAfterColon", R"({"name":)", "unexpected EOF"},
        // A NUL byte outside a string reads as the end of the input.
        BadBody{"NULForValue", std::string("{\"a\":\0}", 7),
                syntaxAt(6, "value - unexpected end of input; expected '[', '{', or a literal")},
        BadBody{"NULFirst", std::string("\0{}", 3),
                syntaxAt(1, "value - unexpected end of input; expected '[', '{', or a literal")},
        BadBody{"LetterFirst", "x", syntaxAt(1, "value - invalid literal")},
        BadBody{"NonASCIIFirst", "\xc3\xa9", syntaxAt(1, "value - invalid literal")},
        BadBody{"BOMWithoutItsSecondByte", "\xef{}", syntaxAt(2, "value - invalid BOM; must be 0xEF 0xBB 0xBF if given")},
        BadBody{"BOMWithoutItsThirdByte", "\xef\xbb{}", syntaxAt(3, "value - invalid BOM; must be 0xEF 0xBB 0xBF if given")},
        BadBody{"BOMCutShort", "\xef", "unexpected EOF"},
        BadBody{"BOMAfterWhiteSpace", " \xef\xbb\xbf{}", syntaxAt(2, "value - invalid literal")},
        // Only a value read whole can be followed by anything: a wrong type is
        // named before the text after it is looked at.
        BadBody{"WrongTypeBeforeGarbage", R"({"name":12x})", "member \"name\": cannot decode number into a string"},
        BadBody{"WrongTypeBeforeBadMember", "{\"active\":{\"\x01", "member \"active\": cannot decode object into a boolean"},
        BadBody{"BadStringBeforeWrongType", "{\"active\":\"a\xff\"}", syntaxAt(13, kUTF8Byte)},
        BadBody{"BOMThenNullThenLetter", "\xef\xbb\xbfnull x", "trailing data: invalid character ' ' after top-level value"}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// The parser's text quotes the body read since the last string or number;
// only the reason is kept, but body text that looks like the end of a reason
// stays in it, cut at 256 bytes.
INSTANTIATE_TEST_SUITE_P(
    QuotedBodyText, DecodeDetailFails,
    testing::Values(
        BadBody{"AfterAString", R"({"a":["'; expected zzz", x]})",
                syntaxAt(26, "value - invalid literal; expected zzz\", x'")},
        BadBody{"InsideTheBadString", "{\"a\":[\"'; expected zzz\x01\"]}",
                syntaxAt(23, "value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; "
                             "expected zzz<U+0001>'")},
        BadBody{"CutAt256", "{\"a\":[\"'; expected " + std::string(300, 'y') + "\x02\"]}",
                "invalid JSON at byte 320: " +
                    ("syntax error while parsing value - invalid string: control character U+0002 (STX) must be "
                     "escaped to \\u0002; expected " +
                     std::string(300, 'y'))
                        .substr(0, 256) +
                    "..."},
        BadBody{"WhereAnotherTokenIsExpected", R"({"a":[1e5'; expected ]})",
                syntaxAt(10, "array - invalid literal; expected ']'")},
        BadBody{"NotAfterAMemberName", R"({"a":"'; expected zzz", "b":x})", syntaxAt(29, "value - invalid literal")}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// A number beyond the range of a double reads as any other number, unless one
// of + - . e E follows it: then the whole answer is refused with a bare reason.
INSTANTIATE_TEST_SUITE_P(
    HugeNumbers, DecodeDetailFails,
    testing::Values(
        BadBody{"DotAfter", R"({"a":1e999.})", "invalid JSON"},
        BadBody{"ExponentAfterInField", R"({"name":-1e999e})", "invalid JSON"},
        BadBody{"SignAfterInArray", R"({"a":[0,1.5E+400+]})", "invalid JSON"},
        BadBody{"MinusAfterLongInteger", "{\"a\":" + std::string(400, '9') + "-}", "invalid JSON"},
        BadBody{"AtTheTop", "1e999-", "invalid JSON"},
        BadBody{"SpaceBetween", R"({"a":1e999 .})", syntaxAt(12, "object - invalid literal; expected '}'")},
        BadBody{"NotAValueHere", R"({"a":[0 1e999.]})", syntaxAt(13, "array - unexpected number literal; expected ']'")},
        BadBody{"InField", R"({"name":1e999})", "member \"name\": cannot decode number into a string"},
        BadBody{"AtTheTopAlone", "-1e999", "cannot decode number into a certificate record"}),
    [](const testing::TestParamInfo<BadBody>& info) { return info.param.name; });

// What strings decode to, member names included.
TEST(DecodeDetail, StringsAndMemberNames) {
  // Here the bodies are all valid, so a case needs only the name it must decode to.
  struct Case {
    std::string body;
    std::string name;
  };
  // Explicit lengths keep the NUL bytes: the decoded runes take 2 + 3 + 4 bytes, and the NUL and
  // the x make 11. In the case of 27 bytes a NUL after the record reads as the end of the input,
  // so the "{x" behind it is no trailing data. A "name" nested in an unknown member must not reach
  // the record's own, and a null after a text leaves the text.
  const Case cases[] = {
      {R"({"name":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"name":"\u00e9\u20AC\uD83D\uDE00\u0000x"})", std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0x", 11)},
      {"{\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\xed\x9f\xbf\xf4\x8f\xbf\xbf\"}",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
      {R"({"\u006Eame":"escaped name"})", "escaped name"},
      {R"({"NAME":"capitals"})", "capitals"},
      {"\xef\xbb\xbf{\"name\":\"after a BOM\"}", "after a BOM"},
      {std::string("{\"name\":\"before a NUL\"}\0 {x", 27), "before a NUL"},
      {R"({"a":[-0,0.5e-3,1E+2,-1e999,1e-999,{"name":"deep"}],"name":"numbers"})", "numbers"},
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"name":"kept","name":null})", "kept"},
      {"{\"name\":\"" + std::string(70000, 'x') + "\"}", std::string(70000, 'x')},
      // Long, with escapes and runes all through it.
      {[] {
         std::string body = "{\"name\":\"";
         for (int i = 0; i < 3000; ++i) body += "line\\n\\u00e9\xe2\x82\xac\\\"\\ud83d\\ude00 ";
         return body + "\"}";
       }(),
       [] {
         // The same rounds in decoded form; a change to the loop above has to be made here too.
         std::string want;
         for (int i = 0; i < 3000; ++i) want += "line\n\xc3\xa9\xe2\x82\xac\"\xf0\x9f\x98\x80 ";
         return want;
       }()},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that a name left by the case before cannot make this one
    // pass.
    CertDetail got;
    auto st = decodeDetail(c.body, got);
    ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().text();
    EXPECT_EQ(got.Name, c.name) << c.body;
  }
}

// Names match without regard to case the way Unicode lower-cases them, rune by
// rune: the Kelvin sign is a k and a dotted capital I an i, but a long s stays.
TEST(DecodeDetail, NamesFoldedByUnicodeLowerCase) {
  // The keys are written as escapes, so they must be decoded before they are compared. Once
  // decoded, the first two hold non-ASCII runes and match only after the whole key is lower-cased.
  CertDetail got;
  auto st = decodeDetail(R"({"\u212Aey":"k","ACT\u0130VE":true,"\u017Ferial":"s","SeRiAl2":"t"})", got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(got.Key, "k");
  EXPECT_TRUE(got.Active);
  // Two members come close and neither may land here: the long s is already lower case and stays a
  // different letter, and "SeRiAl2" has a character too many.
  EXPECT_EQ(got.Serial, "");
}

// A long list fails the same way wherever its fault is.
TEST(DecodeSummaries, LongListFailures) {
  // Each element with its comma is 72 bytes, so the text is 360,001 bytes long, well past the 64
  // KiB from which a list is counted before it is decoded. The text ends in a comma, and each case
  // adds its own last element.
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += R"({"serial":"0123456789abcdef0123","active":false,"other":[1,{"x":null}]},)";
  // The counting pass gives 0 for the bodies that are malformed, cut short or hold a number as an
  // element, and 5001 for the one whose only fault is a member's type. Either way it reports
  // nothing: the error must come from the decoding pass. Elements are numbered from 0, so the one
  // after 5000 good ones is element 5000. In "{]" the bracket is the second byte after the common
  // text, hence size + 2.
  const std::pair<std::string, std::string> cases[] = {
      {many + "7]", "element 5000: cannot decode number into a certificate summary"},
      {many + R"({"serial":1}])", "member \"serial\": cannot decode number into a string"},
      {many + "{]", "invalid JSON at byte " + std::to_string(many.size() + 2) +
                        ": syntax error while parsing object key - unexpected ']'; expected string literal"},
      {many + "{}", "unexpected EOF"},
      {many + "{}] x", "trailing data: invalid character 'x' after top-level value"},
  };
  for (const auto& [body, want] : cases) {
    // By the time the fault is met, thousands of elements have been decoded; none of them may show
    // up here, nor may the element put in beforehand.
    std::vector<CertSummary> got(1);
    auto st = decodeSummaries(body, got);
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().text(), want);
    EXPECT_TRUE(got.empty());
  }
  // The same long text with a valid ending, to show that the failures above come from their last
  // element and not from the common part.
  std::vector<CertSummary> got;
  auto st = decodeSummaries(many + "null]", got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // 5000 objects and the closing null, which is counted and decoded as an element like the others.
  ASSERT_EQ(got.size(), 5001u);
  // The last full element and the empty one after it, where a count off by one would show.
  EXPECT_EQ(got[4999].Serial, "0123456789abcdef0123");
  EXPECT_EQ(got[5000].Serial, "");
}

}  // namespace
}  // namespace quorvalin::api
