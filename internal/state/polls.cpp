#include "internal/state/polls.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/state/record.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

// The first line of the file; a later layout gets another number.
constexpr std::string_view kPollsHeader = "quorvalin poll record 1\n";
constexpr std::string_view kPollLine = "poll ";

constexpr std::array<PollOutcome, 5> kOutcomes = {PollOutcome::unchanged, PollOutcome::updated,
                                                  PollOutcome::repaired, PollOutcome::failed, PollOutcome::owed};

constexpr std::array<std::string_view, 5> kOutcomeNames = {"unchanged", "updated", "repaired", "failed", "owed"};

std::string_view outcomeText(PollOutcome o) {
  const auto i = static_cast<size_t>(o);
  return i < kOutcomeNames.size() ? kOutcomeNames[i] : kOutcomeNames[3];
}

// The next space-separated word of `line`, consumed with its space.
std::string_view takeWord(std::string_view& line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view word = line.substr(0, space);
  line.remove_prefix(space + 1);
  return word;
}

// Reads a decimal int64_t, optionally negative, from the start of `line` up
// to a space, which is consumed (`last`: up to the end of `line`). The number
// must fill that word, as std::from_chars would read it; it is scanned in one
// pass without searching for the word first, and only a number long enough to
// overflow goes through std::from_chars.
bool takeNumber(std::string_view& line, int64_t& out, bool last = false) {
  const char* const start = line.data();
  const char* const end = start + line.size();
  const char* p = start;
  if (p != end && *p == '-') ++p;
  const char* const digits = p;
  uint64_t n = 0;
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
  if (p == digits) return false;
  if (last ? p != end : p == end || *p != ' ') return false;
  // 18 digits never overflow.
  if (p - digits > 18) {
    auto [stop, ec] = std::from_chars(start, p, out);
    if (ec != std::errc() || stop != p) return false;
  } else {
    out = digits != start ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  }
  line.remove_prefix(static_cast<size_t>(p - start) + (last ? 0 : 1));
  return true;
}

// Keys and error texts may hold any byte; the record's own separators (line
// feed, tab) and the escape itself are written escaped, so a field takes at
// most twice its size.
char* putPollField(char* p, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        *p++ = '\\';
        *p++ = '\\';
        break;
      case '\n':
        *p++ = '\\';
        *p++ = 'n';
        break;
      case '\t':
        *p++ = '\\';
        *p++ = 't';
        break;
      case '\r':
        *p++ = '\\';
        *p++ = 'r';
        break;
      default:
        *p++ = c;
    }
  }
  return p;
}

bool readPollField(std::string_view s, std::string& out) {
  out.clear();
  for (size_t at = s.find('\\'); at != std::string_view::npos; at = s.find('\\')) {
    if (at + 1 == s.size()) return false;
    out.append(s.data(), at);
    switch (s[at + 1]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
    s.remove_prefix(at + 2);
  }
  out.append(s);
  return true;
}

bool outcomeFrom(std::string_view text, PollOutcome& out) {
  for (PollOutcome o : kOutcomes) {
    if (text == outcomeText(o)) {
      out = o;
      return true;
    }
  }
  return false;
}

// AT MODE INTERVAL UNCHANGED UPDATED REPAIRED FAILED OWED
bool decodePollLine(std::string_view line, PollRecord& r) {
  if (!takeNumber(line, r.At)) return false;
  r.Mode = std::string(takeWord(line));
  if (r.Mode != "loop" && r.Mode != "once") return false;
  int64_t* const counts[] = {&r.Interval, &r.Unchanged, &r.Updated, &r.Repaired, &r.Failed};
  for (int64_t* n : counts) {
    if (!takeNumber(line, *n)) return false;
  }
  return takeNumber(line, r.Owed, true);
}

// OUTCOME LAST_SUCCESS FAILED_AT FAILING_SINCE KEY<tab>ERROR
bool decodeEntryLine(std::string_view line, PollRecord& r) {
  EntryPoll e;
  if (!outcomeFrom(takeWord(line), e.Outcome) || !takeNumber(line, e.LastSuccess) || !takeNumber(line, e.FailedAt) ||
      !takeNumber(line, e.FailingSince)) {
    return false;
  }
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0) return false;
  std::string key;
  if (!readPollField(line.substr(0, tab), key) || !readPollField(line.substr(tab + 1), e.Error)) return false;
  // The file is written in key order, so each line goes in at the end of the
  // map without a search; a line out of order is placed by one.
  r.ByKey.insert_or_assign(r.ByKey.end(), std::move(key), std::move(e));
  return true;
}

// Read on every start of the daemon and by every run of quorvalinctl's status
// and metrics, so it is read with a plain scan rather than a JSON parser, as
// the record of written files is.
base::Result<std::optional<PollRecord>> decodePolls(std::string_view text) {
  if (!text.starts_with(kPollsHeader)) return base::fail(base::Error("not a poll record"));
  text.remove_prefix(kPollsHeader.size());
  PollRecord r;
  size_t lineNo = 1;
  bool sawPoll = false;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return base::fail(base::Error("line " + std::to_string(lineNo) + " is cut short"));
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!sawPoll) {
      sawPoll = line.starts_with(kPollLine) && decodePollLine(line.substr(kPollLine.size()), r);
      if (!sawPoll) return base::fail(base::Error("line 2 is not the poll's record"));
      continue;
    }
    if (!decodeEntryLine(line, r)) {
      return base::fail(base::Error("line " + std::to_string(lineNo) + " is not an entry's record"));
    }
  }
  if (!sawPoll) return base::fail(base::Error("no poll recorded"));
  return std::optional<PollRecord>(std::move(r));
}

}  // namespace

const char* pollOutcomeName(PollOutcome o) {
  switch (o) {
    case PollOutcome::unchanged:
      return "unchanged";
    case PollOutcome::updated:
      return "updated";
    case PollOutcome::repaired:
      return "repaired";
    case PollOutcome::failed:
      return "failed";
    case PollOutcome::owed:
      return "owed";
  }
  return "failed";
}

bool sameOutcomes(const PollRecord& a, const PollRecord& b) {
  if (a.Mode != b.Mode || a.Interval != b.Interval || a.Unchanged != b.Unchanged || a.Updated != b.Updated ||
      a.Repaired != b.Repaired || a.Failed != b.Failed || a.Owed != b.Owed || a.ByKey.size() != b.ByKey.size()) {
    return false;
  }
  for (auto ia = a.ByKey.begin(), ib = b.ByKey.begin(); ia != a.ByKey.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.Outcome != ib->second.Outcome || ia->second.Error != ib->second.Error) {
      return false;
    }
  }
  return true;
}

std::string PollsPath(const std::string& statePath) { return statePath + ".polls"; }

base::Result<std::optional<PollRecord>> LoadPolls(const std::string& path) {
  return loadRecord<std::optional<PollRecord>>(path, "poll record", decodePolls);
}

namespace {

// The widest int64_t in decimal, with its sign.
constexpr size_t kNumberWidth = 20;

// The longest outcome name ("unchanged").
constexpr size_t kLongestOutcome = [] {
  size_t n = 0;
  for (std::string_view name : kOutcomeNames) n = std::max(n, name.size());
  return n;
}();

char* putText(char* p, std::string_view s) {
  s.copy(p, s.size());
  return p + s.size();
}

// Writes numbers in decimal, keeping the last one written: the lines of a
// poll mostly repeat the poll's time and zeros.
class NumberWriter {
 public:
  char* put(char* p, int64_t n) {
    if (n == 0) {
      *p++ = '0';
      return p;
    }
    if (n != last_ || size_ == 0) {
      size_ = static_cast<size_t>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_);
      last_ = n;
    }
    return putText(p, std::string_view(digits_, size_));
  }

 private:
  char digits_[kNumberWidth + 1] = {};
  size_t size_ = 0;
  int64_t last_ = 0;
};

}  // namespace

std::string encodePolls(const PollRecord& r) {
  // Written in place into room for every line at its widest (numbers at full
  // width, every field byte escaped), then cut to what was written: one
  // allocation, no temporaries and no fill.
  size_t room = kPollsHeader.size() + kPollLine.size() + r.Mode.size() + 7 * (kNumberWidth + 1) + 1;
  for (const auto& [key, e] : r.ByKey) {
    room += kLongestOutcome + 3 * (kNumberWidth + 1) + 1 + 2 * (key.size() + e.Error.size()) + 2;
  }
  std::string out;
  out.resize_and_overwrite(room, [&](char* const start, size_t) {
    NumberWriter num;
    char* p = start;
    p = putText(p, kPollsHeader);
    p = putText(p, kPollLine);
    p = num.put(p, r.At);
    *p++ = ' ';
    p = putText(p, r.Mode);
    for (int64_t n : {r.Interval, r.Unchanged, r.Updated, r.Repaired, r.Failed, r.Owed}) {
      *p++ = ' ';
      p = num.put(p, n);
    }
    *p++ = '\n';
    for (const auto& [key, e] : r.ByKey) {
      p = putText(p, outcomeText(e.Outcome));
      for (int64_t n : {e.LastSuccess, e.FailedAt, e.FailingSince}) {
        *p++ = ' ';
        p = num.put(p, n);
      }
      *p++ = ' ';
      p = putPollField(p, key);
      *p++ = '\t';
      p = putPollField(p, e.Error);
      *p++ = '\n';
    }
    return static_cast<size_t>(p - start);
  });
  return out;
}

base::Status SavePolls(const std::string& path, const PollRecord& r) {
  return saveStateLike(path, encodePolls(r), 0600);
}

}  // namespace quorvalin::state
