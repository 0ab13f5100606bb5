// The daemon's record of its polls (state/polls.h) through a run: what each
// entry's last poll came to, folded from the poll's ledger and the texts of
// the errors the poll reported, and when the file is due to be written.
//
// An unchanged loop must not write to disk on every poll, and status must
// still see a fresh record: the file is written when an outcome, an error
// text or a count changed, and otherwise once the last write is 1.5 poll
// intervals old, which in a loop on its grid is every second poll. Status's
// default threshold (3 intervals) stays clear of that refresh. A once run is
// a process of its own and writes every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "internal/agent/clock.h"
#include "internal/agent/ledger.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/state/polls.h"
#include "internal/state/written.h"

namespace quorvalin::agent {

class PollRecorder {
 public:
  // For a run over `entries` (which must outlive it), the record kept at
  // `path`: `loaded` as read from there (empty when there was none). Keys no
  // entry has any more are dropped.
  PollRecorder(const std::vector<config::SSLConfig>& entries, std::string path, state::PollRecord loaded);

  // A poll starts: the texts of the last one are forgotten.
  void begin();
  // The poll reported `text` for `entry`: its sync failed (`sync`), or its
  // certificate was not seen served.
  void entryFailed(const config::SSLConfig& entry, const std::string& text, bool sync);
  // The poll reported `text` for a unit: held back or its action failed.
  void unitFailed(const std::string& unit, const std::string& text);

  // Folds the poll started at `at` into the record, from the ledger after its
  // rollback; entries a stop left keep their last outcome. `loop`: Run polls
  // (else once mode). True when the record is due to be written.
  [[nodiscard]] bool finish(const PollLedger& ledger, WallTime at, bool loop, std::chrono::nanoseconds interval);
  // Writes the record (mode 0600, the state file's writer). A failure leaves
  // it due for the next poll.
  [[nodiscard]] base::Status save();

  [[nodiscard]] const state::PollRecord& record() const { return record_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  const std::vector<config::SSLConfig>& entries_;
  std::string path_;
  state::PollRecord record_;
  std::vector<state::EntryPoll*> lines_;  // per entry, its key's line of record_
  std::vector<std::string> entryTexts_;   // per entry, the first error the poll reported for it
  std::vector<uint8_t> syncFailed_;       // per entry, its sync failed this poll
  std::vector<size_t> firstOf_;           // per entry, the first entry sharing its line (itself, mostly)
  std::vector<uint8_t> marked_;           // per first entry of a line, a failure folded into it this poll
  std::vector<int8_t> outcomes_;          // per entry, its outcome this poll (-1: left by a stop)
  std::map<std::string, std::string> unitTexts_;
  // The record differs from the file, or the last write failed. A run writes
  // its first poll whatever it finds: its mode or interval may be new, and
  // keys of entries it no longer has were dropped.
  bool changed_ = true;
  std::optional<WallTime> writtenAt_;  // the poll time of the record on disk
  WallTime at_{};                     // the poll time of the record in memory
};

}  // namespace quorvalin::agent
