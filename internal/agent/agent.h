// The certificate agent: the poll loop, the sync of one entry, the PEM file
// output, file ownership and the service actions with dependency blocking.
//
// The entry point builds one Agent with New and drives it through PollOnce (once
// mode) or Run (loop mode). What a poll does is decided in decide.h and walked
// in fold.h, both shared with quorvalinctl's plan; the agent applies the
// decisions: it writes, records, acts on services and logs. The helpers of
// each concern live in their own headers: reader.h (reading the service, the
// per-poll memo), services.h (actions and dependency blocking), ownership.h,
// pem.h, files.h (the bytes of an entry's files), written.h (the record of
// written files through a run), clock.h (the agent's clocks, one replaceable
// seam), ticks.h (the loop's tick grid) and verify.h (when the pair check is
// made inside the decision). The certificate checks themselves, and
// the TLS probe of the served certificate after the service phase, are
// internal/x509's.
//
// Threading: an Agent is used from one task only. Polls never overlap, so the
// agent, its state and the per-poll tables take no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/clock.h"
#include "internal/agent/decide.h"
#include "internal/agent/hooks.h"
#include "internal/agent/ledger.h"
#include "internal/agent/pollrecord.h"
#include "internal/agent/reader.h"
#include "internal/agent/reload.h"
#include "internal/agent/services.h"
#include "internal/agent/ticks.h"
#include "internal/agent/written.h"
#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/types.h"
#include "internal/state/owed.h"
#include "internal/state/state.h"
#include "internal/state/owedhooks.h"
#include "internal/state/written.h"

namespace quorvalin::agent {

// What one poll did, for a caller that reports it (the service manager's
// status line).
struct PollSummary {
  size_t entries = 0;  // configured entries the poll went through
  size_t updated = 0;  // entries updated or repaired, their actions run and their certificate served
  size_t failed = 0;   // entries whose sync failed, or that still owe an action or a served certificate
  WallTime at;                    // when the poll started
  std::optional<ClockTime> next;  // the next poll in loop mode
};

// Reports an error beyond the log (the entry point hands in the error
// reporter's capture); empty, errors are only logged.
using Reporter = std::function<void(const base::Error&)>;

class Agent {
 public:
  Agent(config::Config cfg, std::shared_ptr<base::Logger> log, std::unique_ptr<api::Client> client,
        std::string statePath, std::unique_ptr<state::State> st, Reporter report = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One pass over every entry, the service phase and the state save. Returns
  // the combined error of the pass, or nothing when all went well.
  [[nodiscard]] base::Status PollOnce(const base::Context& ctx);
  // Polls at once, then on every tick of the poll interval until ctx ends;
  // returns ctx's error. Poll failures are logged and never end the loop. With
  // poll_splay the ticks are shifted by the host's phase (splay.h), and a start
  // that finds the host settled (startIsSettled) waits for the phase
  // before its first poll too, so a fleet restarted together does not poll
  // together once.
  //
  // With a reloader (reload.h), a raised request is taken between polls: the
  // configuration is loaded again and, when it is good, taken with
  // Reconfigure and polled at once, the grid starting anew at the end of that
  // poll; when it is not, the one in force stays and so does the grid.
  [[nodiscard]] base::Status Run(const base::Context& ctx);
  void setReloader(Reloader r) { reloader_ = std::move(r); }
  // Takes `next` as the configuration of every later poll, except its sentry
  // block, which is set up once per process and stays as it was. The state,
  // the record of written files and the owed actions are kept (the next poll
  // drops the owed units and hooks no entry names any more). Returns what changed; on
  // an error (a client that cannot be built) nothing has.
  [[nodiscard]] base::Result<ConfigChanges> Reconfigure(config::Config next);

  // The in-memory state: the serials recorded so far.
  state::State& st() { return *st_; }

  // Called whenever the agent shows it is not stuck: before each entry of a
  // poll, before each service action, and, while Run waits for the next tick,
  // at the start of the wait and then every `waitSlice` (none when zero).
  // Waits that end by themselves call it too, at most every `waitSlice`: a
  // request (bounded by server.timeout) and the verify wait between probes. A
  // step that hangs unbounded (a service command) calls nothing meanwhile.
  void setProgress(std::function<void()> fn, std::chrono::nanoseconds waitSlice = {});
  // Called by Run after every poll with its summary and the time of the next.
  void setPolled(std::function<void(const PollSummary&)> fn) { polled_ = std::move(fn); }
  // The summary of the last PollOnce (without `next`).
  const PollSummary& lastPoll() const { return lastPoll_; }

 private:
  // Reports an error: an ERROR record "error" with "err" and `attrs`, and the
  // error to the reporter.
  void capture(const base::Error& err, std::vector<base::Attr> attrs);
  // Gives the entry's files their wanted mode and owner where only those
  // differ, and updates the record of what they hold.
  [[nodiscard]] base::Status settleFiles(const config::SSLConfig& entry, const EntryDecision& d);
  // settleFiles for one file, which holds bytes of `digest` (empty when they
  // are unknown: the record forgets the path).
  [[nodiscard]] base::Status settleFile(const config::SSLConfig& entry, const OutputFile& f, std::string digest);
  // Notes what the checks of an unchanged entry saw (bytes confirmed against
  // the record of the current serial, or a new identity of the same bytes).
  void learnFiles(const config::SSLConfig& entry, const EntryDecision& d);
  // Keeps `owed` as the owed service actions, in memory and on disk.
  void saveOwed(const state::Owed& owed, std::vector<base::Error>& errs);
  // Saves the state file when `serials` were recorded, then the record of
  // written files when it changed; a failure of either is one "save state"
  // error, and is not retried until there is something new to save.
  void saveState(bool serials, std::vector<base::Error>& errs);
  // Acts on the services as decided, in order, appending the failures to
  // `errs`; returns the names of the services held back or failed.
  std::set<std::string> runServicePhase(const base::Context& ctx, const std::vector<ServiceDecision>& services,
                       std::vector<base::Error>& errs);
  // One poll in progress: the fold's applier.
  class Round;
  // After the service phase, the checks of `verify.connect` the ledger asks
  // for: deploys whose units all acted, against the certificate written, and
  // entries whose owed action ran now, against the certificate their files
  // hold. Each result goes back to the ledger; a stop leaves them unchecked.
  void confirmDeploys(const base::Context& ctx, PollLedger& ledger, std::vector<base::Error>& errs);
  // Keeps `hooks` as the owed hooks, in memory and on disk.
  void saveOwedHooks(const state::OwedHooks& hooks, std::vector<base::Error>& errs);
  // The check of `verify.connect` for an entry whose new serial stood through
  // the service phase: probes its address about every 250 ms until the served
  // leaf is `want` (DER) or `verify.within` has passed, each probe bounded by
  // server.timeout, the wait ended at once by ctx. True when it is served;
  // otherwise reports the entry, address and both serials and appends the
  // error to `errs`.
  bool confirmServed(const base::Context& ctx, const config::SSLConfig& entry, const std::string& serial,
                     const std::string& want, std::vector<base::Error>& errs);
  // Folds the poll into the record of polls and writes it when due; a
  // failure to write is reported once until a write succeeds again, and
  // fails nothing else. The first poll of a run also probes at start.
  void recordPoll(const base::Context& ctx, const PollLedger& ledger);
  // Reads the record of polls the last run left, so its times of success
  // and failure carry on (by the first poll); one missing or unreadable
  // starts empty and is replaced by that poll.
  void loadPollRecord();
  // After the first poll of a run: one probe of each entry with
  // verify.connect that the probe record has nothing of at that address (a
  // release without the record, or a new address), so the served series
  // exist before the next deploy. Entries the poll failed or left are not
  // probed.
  void probeAtStart(const base::Context& ctx, const PollLedger& ledger);
  // True when a start finds the host settled: the state file exists, no
  // service action is owed, and every entry has its serial recorded and its
  // files in place as recorded (under the settings that decide their bytes),
  // with the configured mode and owner. Asks the service nothing.
  bool startIsSettled();
  // Removes the temporary files a killed run left beside the configured
  // targets and the state file, logging each ("removed leftover temporary
  // file", "path") and reporting each that could not be removed.
  void removeLeftoverTemps();
  // Hands memory freed by a poll back to the system (loop mode runs for years
  // between large answers), after repacking the records (state::Repack) when
  // the poll changed them.
  void releaseFreedMemory();
  // How a wait for the next tick ended.
  enum class Wake { tick, reloaded, stopped };
  // Waits for the next tick of `ticks`, taking reload requests meanwhile.
  Wake waitTick(const base::Context& ctx, TickSource& ticks);
  // Loads the configuration through the reloader and takes it; true when it
  // was taken. Logs the outcome and tells the reloader's hooks.
  bool reload();
  friend base::Result<std::unique_ptr<Agent>> New(config::Config cfg, std::shared_ptr<base::Logger> log,
                                                 std::string statePath, Reporter report);
  // Hands the last poll's summary, with the time of the next, to the hook.
  void reportPoll(std::optional<ClockTime> next);
  void progress() {
    if (!progress_) return;
    lastKeepAlive_ = clockOps.now();
    progress_();
  }
  // A sign of progress from inside a wait that is bounded by itself (the verify
  // wait, a request bounded by server.timeout), at most once per waitSlice.
  void keepAlive();

  std::function<void()> progress_;
  ClockTime lastKeepAlive_{};
  std::chrono::nanoseconds waitSlice_{0};
  std::function<void(const PollSummary&)> polled_;
  PollSummary lastPoll_;
  Reloader reloader_;

  config::Config cfg_;
  std::shared_ptr<base::Logger> log_;
  Reporter report_;
  std::unique_ptr<api::Client> client_;
  std::string statePath_;
  std::unique_ptr<state::State> st_;
  std::unique_ptr<ClientReader> reader_;
  WrittenRecord written_;
  bool repackDue_ = false;  // the last poll saved changed serials or written files
  state::Owed owed_;  // units whose action a repair or its check still owes
  state::OwedHooks owedHooks_;  // hooks a repair still owes
  DriftChecker drift_{written_.contents()};
  std::unique_ptr<PollRecorder> polls_;
  bool looping_ = false;       // Run is polling (else once mode)
  bool pollsFailing_ = false;  // the last write of the record of polls failed, and was reported
  bool startProbed_ = false;
};

// Builds the API client from the configuration and loads the state file.
// Every error the agent captures is also handed to `report`.
[[nodiscard]] base::Result<std::unique_ptr<Agent>> New(config::Config cfg, std::shared_ptr<base::Logger> log,
                                                       std::string statePath, Reporter report = {});

}  // namespace quorvalin::agent
