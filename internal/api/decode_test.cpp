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
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Serial, "01");
  EXPECT_TRUE(got[0].Active);
  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_TRUE(got[0].Managed);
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
  EXPECT_EQ(got[4].Serial, "c");
}

TEST(DecodeSummaries, NullBodyIsAnEmptyList) {
  std::vector<CertSummary> got(1);
  got[0].Serial = "stale";
  ASSERT_TRUE(decodeSummaries("null\n", got).has_value());
  EXPECT_TRUE(got.empty());
}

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

TEST(DecodeDetail, NullBodyIsAnEmptyRecord) {
  CertDetail got;
  got.Name = "stale";
  got.Expires = "x";
  ASSERT_TRUE(decodeDetail(" null ", got).has_value());
  EXPECT_EQ(got.Name, "");
  EXPECT_FALSE(got.Expires.has_value());
}

struct BadBody {
  std::string name;
  std::string body;
  std::string want;
};

void PrintTo(const BadBody& b, std::ostream* os) { *os << b.name; }

class DecodeSummariesFails : public testing::TestWithParam<BadBody> {};

TEST_P(DecodeSummariesFails, WithClearError) {
  std::vector<CertSummary> got(1);
  got[0].Serial = "stale";
  auto st = decodeSummaries(GetParam().body, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), GetParam().want);
  EXPECT_TRUE(got.empty());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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

TEST(DecodeSummaries, NumbersBeyondTheDoubleRangeInIgnoredMembersAreFine) {
  std::vector<CertSummary> got;
  auto st = decodeSummaries("[{\"a\":1e999,\"serial\":\"s1e999\",\"b\":[-1.5E+400,1e-999,0.1e309]," +
                                std::string("\"c\":") + std::string(400, '9') + ",\"active\":true}]",
                            got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Serial, "s1e999");
  EXPECT_TRUE(got[0].Active);
}

TEST(DecodeSummaries, NestingUpToTheLimitInIgnoredMembersIsFine) {
  std::vector<CertSummary> got;
  // The list and its element take two levels.
  auto st = decodeSummaries("[{\"x\":" + nested(kMaxJSONDepth - 2) + ",\"serial\":\"s\"}]", got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Serial, "s");
}

TEST(DecodeDetail, WrongShapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "cannot decode array into a certificate record"},
      {"true", "cannot decode boolean into a certificate record"},
      {R"({"cert":false})", "member \"cert\": cannot decode boolean into a string"},
      {"{} {}", "trailing data: invalid character '{' after top-level value"},
      {[] {
         std::string deep;
         for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
         return deep;
       }(),
       "exceeded max depth of 1000"},
  };
  for (const auto& [body, want] : cases) {
    CertDetail got;
    got.Name = "stale";
    auto st = decodeDetail(body, got);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().text(), want) << body;
    EXPECT_EQ(got.Name, "") << body;
  }
}

TEST(Decode, WhiteSpaceAfterTheValueIsAccepted) {
  CertDetail d;
  EXPECT_TRUE(decodeDetail("{\"name\":\"n\"} \r\n\t\n", d).has_value());
  EXPECT_EQ(d.Name, "n");
  std::vector<CertSummary> l;
  EXPECT_TRUE(decodeSummaries("[]\n", l).has_value());
}

}  // namespace
}  // namespace quorvalin::api
