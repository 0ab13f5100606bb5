// POSIX extended regular expressions for the tests' checks on texts: times,
// ids, error messages. Compiled here once, so that a test file asks for a
// match without instantiating <regex>'s engine, which under the sanitizers
// is about 600 kB of code in every file that uses it.
//
// The syntax is POSIX ERE (regcomp with REG_EXTENDED): no \d (use [0-9]), no
// non-capturing groups. As in ECMAScript, "." and bracket expressions such as
// [^x] do not match a newline (REG_NEWLINE); unlike it, ^ and $ also match
// just after and before one. A pattern that does not compile throws
// std::invalid_argument with regcomp's reason, which fails the test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalin::pattern {

// The whole text matches.
bool FullMatch(std::string_view text, const std::string& re);

// Some part of the text matches.
bool Search(std::string_view text, const std::string& re);

// A whole match's groups: [0] the text, [1..] the parenthesised groups (empty
// for a group that took part in no match); nullopt when the text does not match.
std::optional<std::vector<std::string>> FullMatchGroups(std::string_view text, const std::string& re);

// Every non-overlapping match replaced by `with` (taken as it stands).
std::string ReplaceAll(std::string_view text, const std::string& re, std::string_view with);

}  // namespace quorvalin::pattern
