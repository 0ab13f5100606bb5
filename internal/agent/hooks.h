// Deploy hooks: the commands of an entry's `exec` list, run after its files
// changed, each as a child of its own (internal/child) with a time-out.
//
// A hook runs without a shell and without a PATH lookup, with standard input
// on the null device and its output captured (the last kHookOutputKeep
// bytes), in a session of its own, with our environment less the service
// manager's variables and JOURNAL_STREAM, plus the QUORVALIN_* variables of
// the deploy. Nothing of the configuration's secrets (the agent token, the
// DSN) is passed. At its time-out, or when the daemon is stopped, its group
// gets SIGTERM and kHookKillGrace later SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/decide.h"
#include "internal/agent/ledger.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/types.h"
#include "internal/state/owedhooks.h"

namespace quorvalin::agent {

inline constexpr size_t kHookOutputKeep = 8192;
inline constexpr std::chrono::seconds kHookKillGrace{5};

// What a hook is run for.
struct HookEvent {
  std::string event;     // "updated" (a new serial) or "repaired" (bytes rewritten for the recorded one)
  std::string serial;    // the serial the files now hold
  std::string previous;  // the serial an update replaced; empty for a first deploy and for a repair
};

// The hook's environment: child::Environment() without JOURNAL_STREAM and any
// inherited QUORVALIN_* variable, then QUORVALIN_NAME, QUORVALIN_ID,
// QUORVALIN_SERIAL, QUORVALIN_PREVIOUS_SERIAL, QUORVALIN_EVENT and one of
// QUORVALIN_CERT, QUORVALIN_KEY, QUORVALIN_FULL for each path the entry
// configures.
[[nodiscard]] std::vector<std::string> hookEnvironment(const config::SSLConfig& entry, const HookEvent& ev);

// Whether the program at `path` is one root may run: a regular file (links
// followed), owned by root, not writable by group or others, in folders only
// root can change (owned by root, and not writable by group or others unless
// sticky). Judged only when `euid` is 0, as the configuration file is; for
// another user only the file's existence and kind. Texts:
//   hook PATH: no such file or directory (the stat's failure)
//   hook PATH is not a regular file
//   hook PATH is owned by uid N, not root; run: chown root PATH
//   hook PATH is writable by group or others; run: chmod go-w PATH
//   folder DIR of hook PATH is owned by uid N, not root; run: chown root DIR, or move the hook
//   folder DIR of hook PATH is writable by group or others; run: chmod go-w DIR, or move the hook
[[nodiscard]] base::Status checkHookSafe(const std::string& path, uid_t euid);

// How one run of a hook went.
struct HookOutcome {
  base::Status status;  // the failure: "ssl \"REF\": hook PATH: CAUSE"
  std::string output;   // the output's tail
  size_t cut = 0;       // bytes of output dropped before the tail
  std::chrono::nanoseconds took{0};
  bool stopped = false;  // ended by ctx (a stop of the daemon), not by itself
};

// Checks and runs one hook for `entry` and waits for it; `tick` about every
// `tickEvery` meanwhile (the watchdog). Causes: "exit status N", "killed by
// signal N", "timed out after D", "exec PATH: ERRNO TEXT", checkHookSafe's
// refusal (the hook is not started), "ended by a stop".
[[nodiscard]] HookOutcome runHook(const base::Context& ctx, const config::SSLConfig& entry, const config::Hook& hook,
                                  const HookEvent& ev, uid_t euid, const std::function<void()>& tick,
                                  std::chrono::nanoseconds tickEvery);

// Whether a hook runs for a change: `repaired` tells a repair from a new serial.
[[nodiscard]] bool hookRunsFor(const config::Hook& hook, bool repaired);

// The owed hook `hook` of `entry` stands for.
[[nodiscard]] state::OwedHook owedHook(const config::SSLConfig& entry, const config::Hook& hook);

// The owed hooks some entry of `entries` still configures: the others are
// owed to nobody.
[[nodiscard]] state::OwedHooks configuredOwedHooks(const std::vector<config::SSLConfig>& entries,
                                                   const state::OwedHooks& owed);

// One hook a poll runs.
struct HookCall {
  const config::SSLConfig* entry = nullptr;
  const config::Hook* hook = nullptr;
  bool repaired = false;  // for a repair (or owed since one), not a new serial
  bool owed = false;      // owed since an earlier poll
};

// What a poll's entries did, as far as their hooks are concerned, noted
// entry by entry as the fold settles them (the daemon's poll and the plan).
struct HookDeploys {
  // Entries updated (false) or repaired with rewritten bytes (true).
  std::map<const config::SSLConfig*, bool> changed;
  std::set<const config::SSLConfig*> failed;
  // What a hook of each entry reached is told.
  std::map<const config::SSLConfig*, HookEvent> events;

  // `rewrote`: some file's bytes were replaced.
  void note(const config::SSLConfig& entry, const EntryDecision& d, bool rewrote);
};

// The hooks a poll runs, in configuration order of entries and then of
// hooks: for each entry in `changed` (true for a repair that rewrote bytes,
// false for a new serial) its hooks that run for that change, and for every
// entry not in `failed` the hooks of `owed` it configures.
[[nodiscard]] std::vector<HookCall> dueHooks(const std::vector<config::SSLConfig>& entries,
                                             const std::map<const config::SSLConfig*, bool>& changed,
                                             const std::set<const config::SSLConfig*>& failed,
                                             const state::OwedHooks& owed);

// The owed hooks once the service phase starts: those owed before that some
// entry still configures, and the hooks of every repair that rewrote bytes.
// They are kept on disk before anything runs, as the owed units are.
[[nodiscard]] state::OwedHooks owingHooks(const std::vector<config::SSLConfig>& entries, const HookDeploys& deploys,
                                          const state::OwedHooks& owedBefore);

// What the hook phase needs of the agent.
struct HookPhase {
  base::Logger& log;
  // Reports a failure: an ERROR "error" record and the error reporter.
  std::function<void(const base::Error&, std::vector<base::Attr>)> capture;
  std::function<void()> progress;     // the watchdog, before each hook and while one runs
  std::chrono::nanoseconds tickEvery;  // how often while one runs (none when zero)
  uid_t euid;                          // checkHookSafe judges for root when 0
};

// After the service phase: runs the hooks due (dueHooks with `owing`), one at
// a time. A hook of an entry whose units did not act (`notActed`), or one a
// stop keeps from starting, is not run now. Each that fails or is not run is
// reported to `ledger` as a failed action, each failure logged and captured
// with the hook's output and appended to `errs`; success is an INFO "hook
// ran". Returns `owing` less the hooks that ran.
[[nodiscard]] state::OwedHooks runHooks(const base::Context& ctx, const std::vector<config::SSLConfig>& entries,
                                        const HookDeploys& deploys, const std::set<std::string>& notActed,
                                        const state::OwedHooks& owing, PollLedger& ledger, const HookPhase& phase,
                                        std::vector<base::Error>& errs);

}  // namespace quorvalin::agent
