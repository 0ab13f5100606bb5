#include "cmd/quorvalin/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvalin::cmd {
namespace {

struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  std::string config;
  std::string state;
  bool once;
};

class ParseFlagsOk : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlagsOk, Values) {
  const ParseCase& c = GetParam();
  auto opts = parseFlags(c.args);
  ASSERT_TRUE(opts.has_value()) << opts.error().text();
  EXPECT_EQ(opts->config, c.config);
  EXPECT_EQ(opts->state, c.state);
  EXPECT_EQ(opts->once, c.once);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseFlagsOk,
    testing::Values(
        ParseCase{"none", {}, "", "", false},
        ParseCase{"single_dash", {"-config", "a.yaml"}, "a.yaml", "", false},
        ParseCase{"double_dash", {"--config", "a.yaml", "--state", "s.json"}, "a.yaml", "s.json", false},
        ParseCase{"inline", {"--config=a.yaml", "-state=s.json"}, "a.yaml", "s.json", false},
        ParseCase{"inline_empty", {"--config="}, "", "", false},
        ParseCase{"inline_keeps_later_equals", {"--config=a=b.yaml"}, "a=b.yaml", "", false},
        ParseCase{"value_looks_like_option", {"--config", "--once"}, "--once", "", false},
        ParseCase{"value_is_double_dash", {"--config", "--"}, "--", "", false},
        ParseCase{"spaces_kept", {"--config", "  "}, "  ", "", false},
        ParseCase{"last_wins", {"--config", "a", "-config=b", "--once", "--once=false"}, "b", "", false},
        ParseCase{"bool_alone", {"-once", "--config", "c"}, "c", "", true},
        ParseCase{"bool_does_not_take_next", {"--once", "false", "--config", "c"}, "", "", true},
        ParseCase{"end_marker_consumed", {"--once", "--", "--config", "c"}, "", "", true},
        ParseCase{"plain_word_ends", {"run", "--config", "x.yaml"}, "", "", false},
        ParseCase{"trailing_word_ignored", {"--config", "x.yaml", "extra", "--bogus"}, "x.yaml", "", false},
        ParseCase{"lone_dash_ends", {"-", "--config", "x"}, "", "", false},
        ParseCase{"empty_arg_ends", {"", "--config", "x"}, "", "", false}),
    [](const auto& info) { return info.param.label; });

struct BoolCase {
  std::string text;
  bool want;
};

class ParseFlagsBool : public testing::TestWithParam<BoolCase> {};

TEST_P(ParseFlagsBool, AcceptedTexts) {
  // Start from the opposite value so that a text that is ignored shows.
  auto opts = parseFlags({GetParam().want ? "--once=false" : "--once", "--once=" + GetParam().text});
  ASSERT_TRUE(opts.has_value()) << opts.error().text();
  EXPECT_EQ(opts->once, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseFlagsBool,
                         testing::Values(BoolCase{"1", true}, BoolCase{"t", true}, BoolCase{"T", true},
                                         BoolCase{"TRUE", true}, BoolCase{"true", true}, BoolCase{"True", true},
                                         BoolCase{"0", false}, BoolCase{"f", false}, BoolCase{"F", false},
                                         BoolCase{"FALSE", false}, BoolCase{"false", false},
                                         BoolCase{"False", false}),
                         [](const auto& info) {
                           return (info.param.want ? "True_" : "False_") + info.param.text;
                         });

struct ErrorCase {
  std::string label;
  std::vector<std::string> args;
  std::string err;
};

class ParseFlagsError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseFlagsError, Text) {
  auto opts = parseFlags(GetParam().args);
  ASSERT_FALSE(opts.has_value());
  EXPECT_EQ(opts.error().text(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFlagsError,
    testing::Values(
        ErrorCase{"unknown", {"--verbose"}, "flag provided but not defined: -verbose"},
        ErrorCase{"unknown_inline", {"-x=1"}, "flag provided but not defined: -x"},
        ErrorCase{"case_sensitive", {"--Config", "a"}, "flag provided but not defined: -Config"},
        ErrorCase{"h", {"-h"}, "flag: help requested"},
        ErrorCase{"help", {"-help"}, "flag: help requested"},
        ErrorCase{"double_help", {"--help"}, "flag: help requested"},
        ErrorCase{"help_inline", {"--h=yes"}, "flag: help requested"},
        ErrorCase{"help_after_valid", {"--config", "a", "--help"}, "flag: help requested"},
        ErrorCase{"three_dashes", {"---x"}, "bad flag syntax: ---x"},
        ErrorCase{"leading_equals", {"-=x"}, "bad flag syntax: -=x"},
        ErrorCase{"double_leading_equals", {"--=config"}, "bad flag syntax: --=config"},
        ErrorCase{"missing_value", {"--config"}, "flag needs an argument: -config"},
        ErrorCase{"missing_state_value", {"-config", "a", "-state"}, "flag needs an argument: -state"},
        ErrorCase{"bad_bool", {"--once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
        ErrorCase{"bad_bool_empty", {"--once="}, "invalid boolean value \"\" for -once: parse error"},
        ErrorCase{"bad_bool_escaped", {"--once=a\"\n"}, "invalid boolean value \"a\\\"\\n\" for -once: parse error"},
        ErrorCase{"first_error_wins", {"--nope", "--help"}, "flag provided but not defined: -nope"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace quorvalin::cmd
