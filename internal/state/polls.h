// The record of the daemon's polls, one line of outcome per entry, kept in a
// file of its own beside the state file: a header line, the poll's line, then
// one line per entry (times in Unix seconds, 0 for never; key and error text
// with backslash, line feed, tab and carriage return escaped as \\ \n \t \r):
//
//   quorvalin poll record 1
//   poll AT MODE INTERVAL UNCHANGED UPDATED REPAIRED FAILED OWED
//   OUTCOME LAST_SUCCESS FAILED_AT FAILING_SINCE KEY<tab>ERROR
//
// It lets quorvalinctl's status and metrics tell a host whose polls fail (a
// revoked token, a service that is down, a record refused, a reload that
// fails) from one whose files merely look right. An error text is the one the
// daemon's "error" record carried.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::state {

// How an entry ended its last poll. `owed`: its files hold the current serial
// but a service action they need failed or was held back.
enum class PollOutcome { unchanged, updated, repaired, failed, owed };

// "unchanged", "updated", "repaired", "failed" or "owed".
[[nodiscard]] const char* pollOutcomeName(PollOutcome o);
// True for the outcomes of a poll that did all it had to for the entry.
[[nodiscard]] inline bool pollSucceeded(PollOutcome o) {
  return o == PollOutcome::unchanged || o == PollOutcome::updated || o == PollOutcome::repaired;
}

struct EntryPoll {
  PollOutcome Outcome = PollOutcome::unchanged;
  int64_t LastSuccess = 0;  // start of the last poll that succeeded for the entry
  int64_t FailedAt = 0;     // start of the last poll that failed for it
  int64_t FailingSince = 0;  // start of the first of the failed polls since the last success; 0 when it succeeded
  std::string Error;        // that failure's text; kept after a success, with FailedAt

  friend bool operator==(const EntryPoll&, const EntryPoll&) = default;
};

struct PollRecord {
  int64_t At = 0;        // start of the last poll
  std::string Mode;      // "loop" or "once"
  int64_t Interval = 0;  // poll_interval in seconds
  int64_t Unchanged = 0;
  int64_t Updated = 0;
  int64_t Repaired = 0;
  int64_t Failed = 0;  // entries whose outcome is failed or owed
  int64_t Owed = 0;    // units owed after the poll
  // State key of an entry -> how its last poll ended.
  std::map<std::string, EntryPoll> ByKey;

  friend bool operator==(const PollRecord&, const PollRecord&) = default;
};

// True when `a` and `b` say the same but for the times that advance on every
// poll (the poll's, and an entry's last success or failure): a poll whose
// record differs from the last one written only so need not write it.
[[nodiscard]] bool sameOutcomes(const PollRecord& a, const PollRecord& b);

// The record's path for a state file: "STATE.polls" in the same folder.
[[nodiscard]] std::string PollsPath(const std::string& statePath);

// Reads the record at `path`: nothing when there is no file (the daemon never
// polled, or a release without the record ran it). Failures read "read poll
// record PATH: ..." or "decode poll record PATH: ...".
[[nodiscard]] base::Result<std::optional<PollRecord>> LoadPolls(const std::string& path);

// The file's bytes for `r`.
[[nodiscard]] std::string encodePolls(const PollRecord& r);

// Replaces the file at `path` (mode 0600) through the state file's writer.
[[nodiscard]] base::Status SavePolls(const std::string& path, const PollRecord& r);

}  // namespace quorvalin::state
