#include "internal/testing/pattern/pattern.h"

#include <regex.h>

#include <stdexcept>

namespace quorvalin::pattern {
namespace {

// One compiled pattern, freed with its owner.
class Compiled {
 public:
  explicit Compiled(const std::string& re) {
    const int rc = ::regcomp(&re_, re.c_str(), REG_EXTENDED | REG_NEWLINE);
    if (rc != 0) {
      char why[256];
      ::regerror(rc, &re_, why, sizeof why);
      throw std::invalid_argument("pattern \"" + re + "\": " + why);
    }
  }
  ~Compiled() { ::regfree(&re_); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  size_t groups() const { return re_.re_nsub + 1; }

  // Matches in text[from, size) with REG_STARTEND, so that a text holding a
  // NUL byte is searched to its end; offsets in `m` count from text's start.
  // The bytes before `from` stay the match's context: ^ does not hold there.
  bool exec(std::string_view text, size_t from, std::vector<regmatch_t>& m) const {
    m.assign(groups(), regmatch_t{-1, -1});
    m[0].rm_so = static_cast<regoff_t>(from);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    return ::regexec(&re_, text.data(), m.size(), m.data(), REG_STARTEND) == 0;
  }

 private:
  regex_t re_{};
};

// POSIX takes the leftmost, then longest match: when the whole text matches,
// the match found starts at 0 and ends at the text's end.
bool whole(std::string_view text, const std::vector<regmatch_t>& m) {
  return m[0].rm_so == 0 && static_cast<size_t>(m[0].rm_eo) == text.size();
}

}  // namespace

bool FullMatch(std::string_view text, const std::string& re) {
  Compiled c(re);
  std::vector<regmatch_t> m;
  return c.exec(text, 0, m) && whole(text, m);
}

bool Search(std::string_view text, const std::string& re) {
  Compiled c(re);
  std::vector<regmatch_t> m;
  return c.exec(text, 0, m);
}

std::optional<std::vector<std::string>> FullMatchGroups(std::string_view text, const std::string& re) {
  Compiled c(re);
  std::vector<regmatch_t> m;
  if (!c.exec(text, 0, m) || !whole(text, m)) return std::nullopt;
  std::vector<std::string> groups;
  for (const regmatch_t& g : m) {
    groups.emplace_back(g.rm_so < 0 ? std::string_view() : text.substr(g.rm_so, g.rm_eo - g.rm_so));
  }
  return groups;
}

std::string ReplaceAll(std::string_view text, const std::string& re, std::string_view with) {
  Compiled c(re);
  std::string out;
  std::vector<regmatch_t> m;
  size_t at = 0;
  while (at <= text.size() && c.exec(text, at, m)) {
    const auto so = static_cast<size_t>(m[0].rm_so);
    const auto eo = static_cast<size_t>(m[0].rm_eo);
    out.append(text.substr(at, so - at));
    out.append(with);
    if (eo == so) {
      // An empty match: keep the next byte and go on after it.
      if (so < text.size()) out.push_back(text[so]);
      at = so + 1;
    } else {
      at = eo;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace quorvalin::pattern
