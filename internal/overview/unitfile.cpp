/*
 * Reads the text formats of systemd units: sections with assignments, lists of paths, environment
 * files and time spans. The environment file parser is a state machine over single characters that
 * sorts its findings into variables, ignored lines and at most one refusal of the whole file.
 * ApplyEnvFile runs that parser on a file and puts the variables into the process environment, but
 * only after checking for the refusal, because variables found before the refused line are still
 * in the result. The other parsers keep no state between calls and depend only on their argument.
 */
#include "internal/overview/unitfile.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/core.h>

#include "internal/base/io.h"
#include "internal/base/text.h"

namespace quorvalin::overview {

// Returns the assignments in file order, repeated keys and empty values included, so a caller can
// apply its own rule for resets and overrides. The section keeps its brackets: "[Service]"
// followed by "User = web" gives {"[Service]", "User", "web"}. Assignments before the first
// section header have an empty section.
std::vector<Assignment> ParseSystemdFile(std::string_view text, SystemdFile /*kind*/) {
  std::vector<Assignment> out;
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = base::trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    // The line is already trimmed, so position 0 means that nothing but blanks stood before the
    // "=".
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = base::trimSpace(line.substr(eq + 1));
    out.push_back(Assignment{section, base::trimSpace(line.substr(0, eq)), std::move(value)});
  }
  return out;
}

// Splits at whitespace and strips every leading "-" and "+" from each word, so "-/etc/a +/srv/b -"
// gives "/etc/a" and "/srv/b"; a word made only of prefixes vanishes.
std::vector<std::string> PathWords(std::string_view value) {
  std::vector<std::string> words;
  std::istringstream ws{std::string(value)};
  for (std::string w; ws >> w;) {
    while (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::decodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// systemd's rule for a variable name: letters, digits and "_", not starting
// with a digit.
bool validEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Why systemd drops an assignment to `key`, never quoting the value (a proxy
// setting can hold a password).
std::string ignoredReason(const std::string& key) {
  // The size test guards key[6]. For the line "export FOO=1" the key is "export FOO", and the
  // message suggests FOO=... instead.
  if (key.starts_with("export") && key.size() > 6 && (key[6] == ' ' || key[6] == '\t')) {
    return fmt::format("{}: systemd takes no \"export\" and ignores the line; write {}=... without it",
                       base::quote(key), base::trimSpace(key.substr(6)));
  }
  return fmt::format("{} is no variable name to systemd (letters, digits and \"_\", not starting with a digit): it "
                     "ignores the line",
                     base::quote(key));
}

// Line ends count as blanks too. This lets preKey skip empty lines, but the states that end at a
// line end must test kLineEnd before kBlank.
constexpr std::string_view kBlank = " \t\n\r";
constexpr std::string_view kLineEnd = "\n\r";
constexpr std::string_view kShellEscaped = "\"\\`$";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace

// A port of systemd 252's parse_env_file_internal with load_env_file_push and
// the exec-time strv_env_clean: the same states, the same characters.
EnvironmentFile ParseEnvironmentFile(std::string_view text) {
  // A plain assignment goes preKey, key, preValue, value and back to preKey at the line end.
  // Quotes are recognised only in preValue, and a closing quote returns there, so A="b" 'c' gives
  // bc, while in A=b"c" the quotes are part of the value. "#" starts a comment only in preKey: A=x
  // # y has the value "x # y".
  enum class St { preKey, key, preValue, value, valueEscape, single, dbl, dblEscape, comment, commentEscape };
  EnvironmentFile out;
  St st = St::preKey;
  std::string key;
  std::string value;
  // npos means that the text read so far does not end in blanks.
  size_t keyBlank = std::string::npos;    // where the key's trailing blanks start
  size_t valueBlank = std::string::npos;  // where the unquoted value's trailing blanks start
  int line = 1;
  int keyLine = 1;

  // Takes a finished assignment. The UTF-8 test comes before the name test, so bad bytes refuse
  // the file even when the name would only be ignored.
  const auto push = [&] {
    if (keyBlank != std::string::npos) key.resize(keyBlank);
    // The first refusal stands and later assignments are not stored; dropKey still records its
    // lines.
    if (out.refused) return;
    if (!validUTF8(key) || !validUTF8(value)) {
      // The key is reported only if it is valid itself; otherwise the bad bytes would end up in
      // the message.
      out.refused = IgnoredLine{keyLine, validUTF8(key) ? key : "",
                                "not valid UTF-8: systemd takes none of this file's variables"};
    } else if (!validEnvName(key)) {
      out.ignored.push_back(IgnoredLine{keyLine, key, ignoredReason(key)});
    } else {
      bool replaced = false;
      // The last assignment wins but keeps the first one's place: A=1, B=2, A=3 gives A=3, B=2.
      for (Assignment& a : out.vars) {
        if (a.key == key) {
          a.value = value;
          replaced = true;
        }
      }
      if (!replaced) out.vars.push_back(Assignment{"", key, value});
    }
  };
  // Records a line that ended while still in the key, so without a usable "=". A leading "=" lands
  // here as well, since preKey takes it as the key's first character: "=x" is a key to the end of
  // the line.
  const auto dropKey = [&] {
    if (keyBlank != std::string::npos) key.resize(keyBlank);
    out.ignored.push_back(IgnoredLine{keyLine, key,
                                      key.starts_with('=')
                                          ? std::string("nothing before \"=\": systemd ignores the line")
                                          : base::quote(key) + " has no \"=\": systemd ignores the line"});
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (st) {
      case St::preKey:
        if (c == '#' || c == ';') {
          st = St::comment;
        } else if (!in(kBlank, c)) {
          st = St::key;
          key.assign(1, c);
          value.clear();
          keyBlank = std::string::npos;
          // A value can run over several lines, so the line where the key starts is kept for
          // messages.
          keyLine = line;
        }
        break;
      case St::key:
        if (in(kLineEnd, c)) {
          st = St::preKey;
          dropKey();
        } else if (c == '=') {
          st = St::preValue;
          valueBlank = std::string::npos;
        } else {
          // A blank is stored but its start is remembered, and the next non-blank makes it an
          // inner blank again. "A B =1" thus ends with keyBlank 3 and the key "A B".
          if (!in(kBlank, c)) {
            keyBlank = std::string::npos;
          } else if (keyBlank == std::string::npos) {
            keyBlank = key.size();
          }
          key.push_back(c);
        }
        break;
      case St::preValue:
        if (in(kLineEnd, c)) {
          st = St::preKey;
          push();
        } else if (c == '\'') {
          st = St::single;
        } else if (c == '"') {
          st = St::dbl;
        } else if (c == '\\') {
          st = St::valueEscape;
        } else if (!in(kBlank, c)) {
          st = St::value;
          value.push_back(c);
        }
        break;
      case St::value:
        if (in(kLineEnd, c)) {
          st = St::preKey;
          if (valueBlank != std::string::npos) value.resize(valueBlank);
          push();
        } else if (c == '\\') {
          st = St::valueEscape;
          valueBlank = std::string::npos;
        } else {
          if (!in(kBlank, c)) {
            valueBlank = std::string::npos;
          } else if (valueBlank == std::string::npos) {
            valueBlank = value.size();
          }
          value.push_back(c);
        }
        break;
      case St::valueEscape:
        st = St::value;
        // An escaped line end joins the next line.
        if (!in(kLineEnd, c)) value.push_back(c);
        break;
      case St::single:
        if (c == '\'') {
          // Back to preValue, not value: blanks after the closing quote are skipped, and those
          // inside the quotes are never trimmed.
          st = St::preValue;
        } else {
          value.push_back(c);
        }
        break;
      case St::dbl:
        if (c == '"') {
          st = St::preValue;
        } else if (c == '\\') {
          st = St::dblEscape;
        } else {
          value.push_back(c);
        }
        break;
      case St::dblEscape:
        st = St::dbl;
        // Inside double quotes a backslash disappears only before these characters or a line feed,
        // which goes with it. Before others it stays: "\$" gives $, "\t" stays a backslash and a
        // t.
        if (in(kShellEscaped, c)) {
          value.push_back(c);
        } else if (c != '\n') {
          value.push_back('\\');
          value.push_back(c);
        }
        break;
      case St::comment:
        if (c == '\\') {
          st = St::commentEscape;
        } else if (in(kLineEnd, c)) {
          st = St::preKey;
        }
        break;
      case St::commentEscape:
        // systemd 252 stays in the comment, a line end included: the next
        // line is swallowed.
        st = St::comment;
        // A final line feed has no next line to report. The number is line + 1 because line is
        // counted up only after the switch.
        if (c == '\n' && i + 1 < text.size()) {
          out.ignored.push_back(IgnoredLine{
              line + 1, "",
              fmt::format("the comment on line {} ends in a backslash, so systemd takes this line as part of it",
                          line)});
        }
        break;
    }
    // Counted after the switch, so a line feed still belongs to the line it ends. Only line feeds
    // count, which makes "\r\n" one line.
    if (c == '\n') ++line;
  }
  // The last line may lack a line end, so the open state is finished here. An unclosed quote
  // yields what was read so far, and a lone final backslash is dropped.
  switch (st) {
    case St::key:
      dropKey();
      break;
    case St::value:
      if (valueBlank != std::string::npos) value.resize(valueBlank);
      push();
      break;
    case St::preValue:
    case St::valueEscape:
    case St::single:
    case St::dbl:
    case St::dblEscape:
      push();
      break;
    default:
      break;
  }
  return out;
}

// Returns nanoseconds, or nullopt for text it cannot read. "infinity" gives 0, the same result as
// "0". Terms add up and a number without a unit means seconds: "1min 30" is 90 s.
std::optional<int64_t> ParseTimeSpan(std::string_view text) {
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  static constexpr int64_t kUs = 1000;
  static constexpr int64_t kS = 1000 * 1000 * kUs;
  static constexpr Unit kUnits[] = {
      {"usec", kUs},           {"us", kUs},          {"\xc2\xb5s", kUs},        {"msec", 1000 * kUs},
      {"ms", 1000 * kUs},      {"seconds", kS},      {"second", kS},            {"sec", kS},
      {"s", kS},               {"minutes", 60 * kS}, {"minute", 60 * kS},       {"min", 60 * kS},
      {"m", 60 * kS},          {"hours", 3600 * kS}, {"hour", 3600 * kS},       {"hr", 3600 * kS},
      {"h", 3600 * kS},        {"days", 86400 * kS}, {"day", 86400 * kS},       {"d", 86400 * kS},
      {"weeks", 604800 * kS},  {"week", 604800 * kS}, {"w", 604800 * kS},
  };
  std::string_view t = base::trimSpaceView(text);
  if (t == "infinity") return 0;
  if (t.empty()) return std::nullopt;
  // Summed in microseconds, as systemd counts: a span past its counter is one
  // it refuses, a longer one than nanoseconds hold is the longest bound here.
  uint64_t totalUs = 0;
  while (!t.empty()) {
    size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    // Twelve digits at most, so stoll cannot overflow. A sign or a decimal point also ends here,
    // having no digits before it in its term.
    if (digits == 0 || digits > 12) return std::nullopt;
    const int64_t n = std::stoll(std::string(t.substr(0, digits)));
    t.remove_prefix(digits);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    int64_t unit = kS;
    for (const Unit& u : kUnits) {
      // A unit must not be followed by a letter, so "m" does not match the start of "ms" and the
      // table's order does not matter. In "5m30s" a digit follows, and "m" matches.
      if (t.starts_with(u.name) && (t.size() == u.name.size() || !std::isalpha(static_cast<unsigned char>(t[u.name.size()])))) {
        unit = u.ns;
        t.remove_prefix(u.name.size());
        break;
      }
    }
    if (!t.empty() && std::isalpha(static_cast<unsigned char>(t.front()))) return std::nullopt;
    const auto count = static_cast<uint64_t>(n);
    const auto unitUs = static_cast<uint64_t>(unit / kUs);
    // Both limits are tested by division or subtraction before the arithmetic, since unsigned
    // overflow would wrap silently to a short span.
    if (count >= std::numeric_limits<uint64_t>::max() / unitUs) return std::nullopt;
    if (count * unitUs >= std::numeric_limits<uint64_t>::max() - totalUs) return std::nullopt;
    totalUs += count * unitUs;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  }
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  // "20000 weeks" is about 1.2e16 microseconds, above the limit of about 9.2e15, so it returns
  // kMaxNs.
  if (totalUs > static_cast<uint64_t>(kMaxNs / kUs)) return kMaxNs;
  return static_cast<int64_t>(totalUs) * kUs;
}

base::Status ApplyEnvFile(const std::string& path) {
  auto text = base::readWholeFile(path, 1 << 20);
  if (!text) return base::fail(base::wrap("read env file " + path, text.error()));
  EnvironmentFile file = ParseEnvironmentFile(*text);
  // What the service manager would refuse to start with, plan does not take either.
  if (file.refused) return {};
  for (const Assignment& a : file.vars) {
    const char* have = std::getenv(a.key.c_str());
    // A non-empty variable of the process wins over the file. An empty one counts as unset, which
    // is why setenv is told to overwrite.
    if (have == nullptr || *have == '\0') ::setenv(a.key.c_str(), a.value.c_str(), 1);
  }
  return {};
}

}  // namespace quorvalin::overview
