// The poll's ledger: what a poll owes from the end of the fold to its last
// record, and how each entry ended. The fold settles every entry it reached
// into it; the service phase, the check of `verify.connect` and any action
// after the service phase report to it; from it come the units owed before
// and after the actions, the serials put back, and one count model from
// which the "poll finished" record, the poll summary (the service manager's
// status line) and the outcome of each entry are derived, so they cannot
// disagree.
//
// A new action after the service phase (a hook, say) is reported through
// actionFailed; the ledger then treats the entry as it treats one whose unit
// failed: an update's serial is put back, a repair owes, the entry counts as
// failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/decide.h"
#include "internal/agent/services.h"
#include "internal/base/log.h"
#include "internal/config/types.h"
#include "internal/state/owed.h"
#include "internal/state/state.h"

namespace quorvalin::agent {

// How an entry ended its poll.
enum class EntryResult {
  unchanged,  // its serial is current and nothing was owed for it
  updated,    // a new serial, written, its actions run and its certificate served
  repaired,   // its files brought back to the current serial, and nothing owed
  failed,     // it failed, or its new serial did not stand, or it still owes an action
  left,       // a stop (SIGINT, SIGTERM) came before it was done: the next run does it
};

// "unchanged", "updated", "repaired", "failed" or "left".
[[nodiscard]] const char* entryResultName(EntryResult r);

// The counts of one poll: every entry the poll was given is in exactly one of
// the five.
struct PollCounts {
  int64_t unchanged = 0;
  int64_t updated = 0;
  int64_t repaired = 0;
  int64_t failed = 0;
  int64_t left = 0;
  int64_t owed = 0;  // units owed after the poll

  // The attributes of "poll finished": unchanged, updated, repaired, failed, owed.
  [[nodiscard]] std::vector<base::Attr> attrs() const;
};

class PollLedger {
 public:
  // A ledger for a poll of `entries` (which must outlive it) with `owedBefore`
  // the units owed when it starts.
  PollLedger(const std::vector<config::SSLConfig>& entries, state::Owed owedBefore);

  // The units owed when the poll started.
  [[nodiscard]] const state::Owed& owedBefore() const { return owedBefore_; }

  // The fold's end of an entry it reached that was not unchanged: `d` as it
  // ended, `changed` when bytes were replaced. An entry reached and not
  // settled is unchanged, so the thousands of them an unchanged poll goes
  // through cost nothing here.
  void settle(const config::SSLConfig& entry, const EntryDecision& d, bool changed);
  // The fold reached the first `n` entries; the others were left by a stop.
  void reached(size_t n) { reached_ = n; }

  // The units owed once the service phase starts: those owed before and those
  // of every repair that rewrote bytes. They are kept on disk before any
  // action runs, so a run stopped in between still owes them.
  [[nodiscard]] state::Owed owing() const;

  // The service phase is over: `notActed` were held back or failed; `queued`
  // is the table it was run from.
  void servicesRan(std::set<std::string> notActed, const ServiceTable& queued);

  // An action after the service phase failed for `entry` (or was not run).
  void actionFailed(const config::SSLConfig& entry);

  // A check of `verify.connect` that is due after the service phase.
  struct Confirmation {
    const config::SSLConfig* entry = nullptr;
    // A deploy of this poll: `serial` and `leafDER` are what it wrote. Otherwise
    // an action owed before the poll ran now, and the check is made against
    // the serial recorded and the certificate the files hold.
    bool deploy = false;
    std::string serial;
    std::string leafDER;
  };
  // The checks due: the deploys whose actions all ran, in order, then the
  // entries whose owed action ran now.
  [[nodiscard]] std::vector<Confirmation> confirmations() const;
  // What the check of `entry` found.
  void confirmed(const config::SSLConfig& entry, bool served);

  // Puts back in `serials` the serial each update replaced whose actions did
  // not all run or whose certificate is not served; newest first, so entries
  // sharing a state key end with the oldest value. `stopped`: a stop cut the
  // poll short, and such entries are left rather than failed. True when some
  // new serial stands and the state is to be saved.
  [[nodiscard]] bool rollback(state::State& serials, bool stopped);

  // The units owed after the poll: those of a repair or an owed action that
  // did not run or whose certificate is not served.
  [[nodiscard]] state::Owed owedAfter() const;

  // How `entry` ended (after rollback).
  [[nodiscard]] EntryResult result(const config::SSLConfig& entry) const;
  // The same with `owedNow` the poll's owedAfter(), for a caller that goes
  // through every entry and computes it once.
  [[nodiscard]] EntryResult result(const config::SSLConfig& entry, const state::Owed& owedNow) const {
    return resultOf(indexOf(entry), owedNow);
  }
  // The counts of the whole poll (after rollback).
  [[nodiscard]] PollCounts counts() const;

 private:
  enum class Decided : uint8_t { unchanged, update, repair, failed };
  // Every entry has a line, kept small: an unchanged poll of a thousand
  // entries makes one allocation for them.
  struct Line {
    Decided decided = Decided::unchanged;
    bool acts = false;         // its services were queued (a new serial, or bytes rewritten)
    bool served = true;        // false when verify.connect found another certificate served
    bool unconfirmed = false;  // its owed action ran but the check did not see it served
    bool actionFailed = false;
    bool undone = false;       // an update whose serial was put back
    uint32_t deploy = 0;       // an update or a repair: its index in deploys_
  };
  // What an update or a repair recorded.
  struct Deploy {
    size_t line = 0;  // its entry's index
    std::string key;
    std::optional<std::string> previous;
    std::string serial;
    std::string leafDER;  // with verify.connect: the certificate written, as DER
  };

  [[nodiscard]] size_t indexOf(const config::SSLConfig& entry) const;
  [[nodiscard]] bool notActedFor(const config::SSLConfig& entry) const;
  [[nodiscard]] EntryResult resultOf(size_t i, const state::Owed& owedNow) const;

  const std::vector<config::SSLConfig>& entries_;
  state::Owed owedBefore_;
  std::vector<Line> lines_;
  std::vector<Deploy> deploys_;
  std::set<std::string> notActed_;
  std::set<std::string> queued_;
  bool stopped_ = false;
  size_t reached_ = 0;
};

}  // namespace quorvalin::agent
