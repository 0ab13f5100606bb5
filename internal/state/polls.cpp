#include "internal/state/polls.h"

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

// The next space-separated word of `line`, consumed with its space.
std::string_view takeWord(std::string_view& line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view word = line.substr(0, space);
  line.remove_prefix(space + 1);
  return word;
}

bool takeNumber(std::string_view& line, int64_t& out) {
  const std::string_view word = takeWord(line);
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size();
}

// Keys and error texts may hold any byte; the record's own separators (line
// feed, tab) and the escape itself are written escaped.
void appendPollField(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

bool readPollField(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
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
  }
  return true;
}

bool outcomeFrom(std::string_view text, PollOutcome& out) {
  for (PollOutcome o : kOutcomes) {
    if (text == pollOutcomeName(o)) {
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
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), r.Owed);
  return ec == std::errc() && end == line.data() + line.size() && !line.empty();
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
  r.ByKey.insert_or_assign(std::move(key), std::move(e));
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

std::string encodePolls(const PollRecord& r) {
  std::string out;
  out.reserve(64 + r.ByKey.size() * 64);
  out += kPollsHeader;
  out += kPollLine;
  out += std::to_string(r.At);
  out += ' ';
  out += r.Mode;
  for (int64_t n : {r.Interval, r.Unchanged, r.Updated, r.Repaired, r.Failed, r.Owed}) {
    out += ' ';
    out += std::to_string(n);
  }
  out += '\n';
  for (const auto& [key, e] : r.ByKey) {
    out += pollOutcomeName(e.Outcome);
    for (int64_t n : {e.LastSuccess, e.FailedAt, e.FailingSince}) {
      out += ' ';
      out += std::to_string(n);
    }
    out += ' ';
    appendPollField(out, key);
    out += '\t';
    appendPollField(out, e.Error);
    out += '\n';
  }
  return out;
}

base::Status SavePolls(const std::string& path, const PollRecord& r) {
  return saveStateLike(path, encodePolls(r), 0600);
}

}  // namespace quorvalin::state
