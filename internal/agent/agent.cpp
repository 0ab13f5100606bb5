// The agent: construction, the poll and the loop.

#include "internal/agent/agent.h"
#include "internal/agent/firstuse.h"
#include "internal/agent/fold.h"
#include "internal/agent/format.h"
#include "internal/agent/ledger.h"
#include "internal/agent/reader.h"
#include "internal/agent/serviceclient.h"
#include "internal/agent/services.h"
#include "internal/agent/splay.h"
#include "internal/agent/ticks.h"
#include "internal/agent/verify.h"

#include <fmt/core.h>
#include <malloc.h>
#include <sys/stat.h>

#include "internal/base/io.h"
#include "internal/base/memory.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/config/config.h"
#include "internal/state/probes.h"
#include "internal/x509/probe.h"
#include "internal/x509/x509.h"

namespace quorvalin::agent {

namespace {

// A poll a stop cut short has said so itself ("poll cancelled"); it is no
// failure.
void logPollFailure(const base::Logger& log, const base::Context& ctx, const base::Status& st) {
  if (st || (ctx.Done() && base::is(st.error(), base::Code::kCanceled))) return;
  log.Error("poll failed", {{"err", st.error()}});
}

}  // namespace


Agent::Agent(config::Config cfg, std::shared_ptr<base::Logger> log, std::unique_ptr<api::Client> client,
             std::string statePath, std::unique_ptr<state::State> st, Reporter report)
    : cfg_(std::move(cfg)),
      log_(log ? std::move(log) : std::make_shared<base::Logger>(nullptr)),
      report_(std::move(report)),
      client_(std::move(client)),
      statePath_(std::move(statePath)),
      st_(st ? std::move(st) : state::New()),
      reader_(std::make_unique<ClientReader>(*client_)) {}

Agent::~Agent() = default;

void Agent::setProgress(std::function<void()> fn, std::chrono::nanoseconds waitSlice) {
  progress_ = std::move(fn);
  waitSlice_ = waitSlice;
  if (progress_ && waitSlice_.count() > 0) {
    client_->setWaiting([this] { keepAlive(); });
  } else {
    client_->setWaiting({});
  }
}

void Agent::keepAlive() {
  if (!progress_ || waitSlice_.count() <= 0) return;
  const ClockTime now = clockOps.now();
  if (now - lastKeepAlive_ < waitSlice_) return;
  lastKeepAlive_ = now;
  progress_();
}

void Agent::reportPoll(std::optional<ClockTime> next) {
  if (!polled_) return;
  PollSummary s = lastPoll_;
  s.next = next;
  polled_(s);
}

void Agent::capture(const base::Error& err, std::vector<base::Attr> attrs) {
  std::vector<base::Attr> all;
  all.reserve(attrs.size() + 1);
  all.emplace_back("err", err);
  for (base::Attr& a : attrs) all.push_back(std::move(a));
  log_->Log(base::kLevelError, "error", std::move(all));
  if (report_) report_(err);
}

// One poll of the daemon: the fold's applier, which writes the files and
// settles each entry into the poll's ledger.
class Agent::Round final : public PollApplier, public FileSink {
 public:
  Round(Agent& agent, const base::Context& ctx, PollLedger& ledger, std::vector<base::Error>& errs)
      : agent_(agent), ctx_(ctx), ledger_(ledger), errs_(errs) {}

  bool stopped() const override { return ctx_.Done(); }
  void begin(const config::SSLConfig&) override { agent_.progress(); }
  FileSink& sink() override { return *this; }
  base::Result<std::vector<bool>> replace(const std::vector<const OutputFile*>& files,
                                          const fsatomic::Ownership& own) override {
    return replaceFiles(files, own);
  }
  base::Status settle(const config::SSLConfig& entry, const EntryDecision& d) override {
    return agent_.settleFiles(entry, d);
  }
  void settled(const config::SSLConfig& entry, const EntryDecision& d, const AppliedEntry* applied) override;

  HookDeploys hooks;  // what the entries did, for their hooks

 private:
  Agent& agent_;
  const base::Context& ctx_;
  PollLedger& ledger_;
  std::vector<base::Error>& errs_;
};

void Agent::Round::settled(const config::SSLConfig& entry, const EntryDecision& d, const AppliedEntry* applied) {
  const bool changed = applied != nullptr && applied->changed;
  if (d.outcome != EntryOutcome::unchanged) ledger_.settle(entry, d, changed);
  hooks.note(entry, d, changed);
  switch (d.outcome) {
    case EntryOutcome::unchanged:
      agent_.learnFiles(entry, d);
      // Every unchanged entry passes here on every poll; the record is built
      // only when debug records are kept.
      if (agent_.log_->Enabled(base::kLevelDebug)) {
        agent_.log_->Debug("no change (serial matches state)",
                           {{"name", entry.Name}, {"id", entry.ID}, {"serial", d.active}});
      }
      break;
    case EntryOutcome::fail: {
      base::Error err = entryError(d);
      agent_.polls_->entryFailed(entry, err.text(), true);
      errs_.push_back(err);
      agent_.capture(err, {{"name", entry.Name}, {"id", entry.ID}});
      break;
    }
    case EntryOutcome::repair:
      agent_.log_->Info("repaired certificate files",
                        {{"name", entry.Name},
                         {"id", entry.ID},
                         {"serial", d.active},
                         {"files", applied != nullptr ? repairedFilesText(*applied) : std::string()}});
      break;
    case EntryOutcome::update:
      agent_.log_->Info(changed ? "updated certificate files" : "serial updated but files already match",
                        {{"name", entry.Name}, {"id", entry.ID}, {"serial", d.active}});
      break;
  }
}

std::string deployedLeafDER(const config::SSLConfig& entry) {
  constexpr size_t kMaxPEMBytes = 4u << 20;
  for (const OutputFile& f : fileLayout(entry)) {
    const FileFormat& format = fileFormat(f.role);
    if (!format.holdsLeaf() || f.path.empty()) continue;
    // Through the target reader: a pipe or device put there since the poll's
    // checks is never opened.
    auto data = fsatomic::ReadRegularFile(f.path, kMaxPEMBytes);
    if (!data) return {};
    return format.leafDER(entry, *data);
  }
  return {};
}

base::Status Agent::PollOnce(const base::Context& ctx) {
  lastPoll_ = PollSummary{};
  lastPoll_.entries = cfg_.SSL.size();
  lastPoll_.at = clockOps.wallNow();
  std::vector<base::Error> errs;
  PollLedger ledger(cfg_.SSL, owed_);
  if (!polls_) loadPollRecord();
  polls_->begin();
  Round round(*this, ctx, ledger, errs);
  const PollFold fold = foldPoll(ctx, cfg_.SSL, *st_, *reader_, &drift_, &ledger.owedBefore(), round);
  ledger.reached(fold.reached);

  // The actions a repair makes owed are kept on disk before they run: a run
  // stopped in between would otherwise find the files right and the action
  // forgotten. An update needs no such note: its serial is recorded only
  // once its actions succeeded.
  if (state::Owed owing = ledger.owing(); owing != owed_) saveOwed(owing, errs);
  // So are the hooks a repair makes owed (hooks.h).
  const state::OwedHooks owing = owingHooks(cfg_.SSL, round.hooks, owedHooks_);
  if (owing != owedHooks_) saveOwedHooks(owing, errs);

  std::set<std::string> notActed = runServicePhase(ctx, fold.services, errs);
  const HookPhase hooks{*log_, [this](const base::Error& err, std::vector<base::Attr> attrs) {
                          capture(err, std::move(attrs));
                        },
                        [this] { progress(); }, waitSlice_, config::effectiveUID()};
  if (state::OwedHooks after = runHooks(ctx, cfg_.SSL, round.hooks, notActed, owing, ledger, hooks, errs);
      after != owedHooks_) {
    saveOwedHooks(after, errs);
  }
  ledger.servicesRan(std::move(notActed), fold.table);
  confirmDeploys(ctx, ledger, errs);
  // A stop that comes while the poll saves cuts nothing short: every entry was
  // reached, every action ran, and what the poll did is on disk.
  const bool stopped = ctx.Done();
  saveState(ledger.rollback(*st_, stopped), errs);
  const state::Owed owedNow = ledger.owedAfter();
  if (owedNow != owed_) saveOwed(owedNow, errs);

  const PollCounts counts = ledger.counts();
  lastPoll_.updated = static_cast<size_t>(counts.updated + counts.repaired);
  lastPoll_.failed = static_cast<size_t>(counts.failed);
  recordPoll(ctx, ledger);
  if (stopped) {
    // A stop is routine (a restart, an upgrade): what it left is done by the
    // next run. The failures before it were reported as they came.
    log_->Info("poll cancelled", {{"entries_left", counts.left}});
    errs.push_back(base::canceledError());
    return base::fail(base::join(errs));
  }
  log_->Log(base::kLevelInfo, "poll finished", counts.attrs());
  if (errs.empty()) return {};
  return base::fail(base::join(errs));
}

void Agent::saveOwedHooks(const state::OwedHooks& hooks, std::vector<base::Error>& errs) {
  owedHooks_ = hooks;
  if (auto st = state::SaveOwedHooks(state::OwedHooksPath(statePath_), hooks); !st) {
    base::Error err = base::wrap("save owed hooks", st.error());
    capture(err, {{"state_file", statePath_}});
    errs.push_back(err);
  }
}

void Agent::saveOwed(const state::Owed& owed, std::vector<base::Error>& errs) {
  owed_ = owed;
  if (auto st = state::SaveOwed(state::OwedPath(statePath_), owed); !st) {
    base::Error err = base::wrap("save owed service actions", st.error());
    capture(err, {{"state_file", statePath_}});
    errs.push_back(err);
  }
}

void Agent::confirmDeploys(const base::Context& ctx, PollLedger& ledger, std::vector<base::Error>& errs) {
  // A deploy whose units all acted is not done until the address serves it;
  // one that did not take keeps the old serial like a failed action, and a
  // repair keeps its units owed. An owed action that ran now is checked
  // against the certificate the files hold. After a stop the next run checks.
  for (const PollLedger::Confirmation& c : ledger.confirmations()) {
    bool served = false;
    if (c.deploy) {
      served = !ctx.Done() && confirmServed(ctx, *c.entry, c.serial, c.leafDER, errs);
    } else if (!ctx.Done()) {
      auto [serial, found] = st_->Get(sslStateKey(*c.entry));
      served = confirmServed(ctx, *c.entry, found ? serial : std::string(), deployedLeafDER(*c.entry), errs);
    }
    ledger.confirmed(*c.entry, served);
  }
}

base::Status Agent::settleFiles(const config::SSLConfig& entry, const EntryDecision& d) {
  for (const OutputFile& f : d.files) {
    if (auto st = settleFile(entry, f, fsatomic::hexDigest(f.data)); !st) return st;
  }
  for (const FileCheck& c : d.checks) {
    std::string digest = c.file.built ? fsatomic::hexDigest(c.file.data)
                         : c.seen             ? c.seen->Digest
                                              : std::string();
    if (auto st = settleFile(entry, c.file, std::move(digest)); !st) return st;
  }
  return {};
}

base::Status Agent::settleFile(const config::SSLConfig& entry, const OutputFile& f, std::string digest) {
  struct stat st {};
  if (digest.empty() || ::lstat(f.path.c_str(), &st) != 0) {
    written_.forget(f.path);
    return {};
  }
  const WantedAttrs want = wantedAttrs(f);
  if (S_ISLNK(st.st_mode)) {
    if (::stat(f.path.c_str(), &st) != 0) return {};
  } else if ((st.st_mode & 07777) != want.mode || (want.uid && static_cast<int64_t>(st.st_uid) != *want.uid) ||
             (want.gid && static_cast<int64_t>(st.st_gid) != *want.gid)) {
    auto fixed = applyAttrs(f.path, want);
    if (!fixed) return base::fail(fixed.error());
    st = *fixed;
  }
  written_.note(f.path, writtenFrom(st, std::move(digest)), byteSettings(entry, f.role));
  return {};
}

void Agent::learnFiles(const config::SSLConfig& entry, const EntryDecision& d) {
  for (const FileCheck& c : d.checks) {
    // Bytes nothing vouched for are never learnt: the decision compared them
    // with the record of the current serial first.
    if (!c.seen || c.unconfirmed) continue;
    written_.note(c.file.path, *c.seen, byteSettings(entry, c.file.role));
  }
}

void Agent::saveState(bool serials, std::vector<base::Error>& errs) {
  // The state file and the record of written files are one step: they live in
  // the same folder and fail for the same reasons, so a failure is reported
  // once, and an unchanged poll after it does not try again. What is in memory
  // reaches the files with the next poll that has something to save.
  std::optional<base::Error> failed;
  // A state file removed under the running daemon is written again from
  // memory: left missing, the next start would take every entry as new and
  // act on every service of the host.
  if (!serials && !st_->SerialByName.empty() && state::FileMissing(statePath_)) {
    log_->Warn("state file missing, writing it again", {{"state_file", statePath_}});
    serials = true;
  }
  repackDue_ = repackDue_ || serials || written_.changed();
  if (serials) {
    if (auto st = st_->Save(statePath_); !st) {
      failed = st.error();
    } else {
      log_->Info("state saved", {{"state_file", statePath_}});
    }
  }
  if (failed) {
    written_.markSaved();
  } else if (auto st = written_.save(statePath_); !st) {
    failed = st.error();
  }
  if (!failed) return;
  // The record of polls goes to the same folder: its failure now is this one.
  pollsFailing_ = true;
  capture(*failed, {{"state_file", statePath_}});
  errs.push_back(base::wrap("save state", *failed));
}

namespace {

// What the probes of one verify wait saw last.
struct ServedProbe {
  std::string served;  // the serial the address served; empty when the probe failed
  base::Status last;   // the last probe's failure
  bool matched = false;
};

// Probes the address of `v` about every 250 ms until it serves `want` (DER)
// or `deadline` has passed, each probe bounded by `timeout`, the wait ended
// at once by ctx; `keepAlive` between probes.
ServedProbe probeUntilServed(const base::Context& ctx, const config::VerifyConfig& v, const std::string& want,
                             ClockTime deadline, std::chrono::nanoseconds timeout,
                             const std::function<void()>& keepAlive) {
  constexpr std::chrono::milliseconds kRetry{250};
  ServedProbe p;
  for (;;) {
    auto leaf = x509::probeServedLeaf(ctx, v.Connect, v.ServerName, timeout);
    if (leaf) {
      p.served = x509::derSerial(*leaf);
      p.last = {};
      p.matched = !want.empty() && *leaf == want;
      if (p.matched) return p;
    } else {
      p.served.clear();
      p.last = base::fail(leaf.error());
    }
    const ClockTime now = clockOps.now();
    if (ctx.Done() || now >= deadline) return p;
    keepAlive();
    if (clockOps.waitUntil(ctx, std::min(now + kRetry, deadline))) return p;
  }
}

// The failure of a verify wait that did not see `serial` served: `ssl "REF":
// verify connect ADDRESS: serves serial S (CAUSE), want W (waited D)`.
base::Error notServedError(const base::Context& ctx, const config::SSLConfig& entry, const ServedProbe& p,
                           const std::string& serial, ClockTime::duration waited, ClockTime::duration within) {
  const config::VerifyConfig& v = entry.Verify;
  std::string what = "verify connect " + v.Connect + ": serves serial " + (p.served.empty() ? "none" : p.served);
  if (!p.last) what += " (" + p.last.error().text() + ")";
  what += ", want " + serial + " (waited " +
          (waited < within ? config::Duration{std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() *
                                              1'000'000}
                                 .String()
                           : v.within().String()) +
          ")";
  const std::string text = "ssl " + base::quote(sslDependencyRef(entry)) + ": " + what;
  return ctx.Done() ? base::wrap(text, base::canceledError()) : base::Error(text);
}

}  // namespace

bool Agent::confirmServed(const base::Context& ctx, const config::SSLConfig& entry, const std::string& serial,
                          const std::string& want, std::vector<base::Error>& errs) {
  const config::VerifyConfig& v = entry.Verify;
  const auto within = std::chrono::duration_cast<ClockTime::duration>(v.within().value());
  const ClockTime started = clockOps.now();
  const ServedProbe p =
      probeUntilServed(ctx, v, want, started + within, cfg_.Server.Timeout.value(), [this] { keepAlive(); });
  // What the address served is kept for quorvalinctl's metrics, whose unit
  // has no network to probe with. A probe cut short by a signal saw nothing;
  // the next run probes again.
  if (p.matched || !ctx.Done()) {
    if (auto st = state::RecordProbe(
            state::ProbesPath(statePath_), sslStateKey(entry),
            {v.Connect, unixSeconds(clockOps.wallNow()), p.served, p.matched, p.last ? "" : p.last.error().text()});
        !st) {
      base::Error err = base::wrap("save probe record", st.error());
      capture(err, {{"state_file", statePath_}});
      errs.push_back(err);
    }
  }
  if (p.matched) {
    log_->Info("served certificate verified", {{"name", entry.Name}, {"id", entry.ID}, {"address", v.Connect},
                                               {"serial", serial}});
    return true;
  }
  // Cut short by a stop, the wait says how long it lasted.
  base::Error err = notServedError(ctx, entry, p, serial, std::min(within, clockOps.now() - started), within);
  errs.push_back(err);
  // A wait cut short by a signal is no failed deploy: the next run verifies.
  if (!ctx.Done()) {
    polls_->entryFailed(entry, err.text(), false);
    capture(err, {{"name", entry.Name}, {"id", entry.ID}, {"address", v.Connect},
                  {"served", p.served.empty() ? std::string("none") : p.served}, {"wanted", serial}});
  }
  return false;
}

std::set<std::string> Agent::runServicePhase(const base::Context& ctx, const std::vector<ServiceDecision>& services,
                                             std::vector<base::Error>& errs) {
  std::set<std::string> notActed;
  for (const ServiceDecision& s : services) {
    // After a stop nothing more is started; the next run acts on them.
    if (ctx.Done()) {
      notActed.insert(s.name);
      continue;
    }
    const std::string action(config::serviceActionText(s.action));
    switch (s.outcome) {
      case ServiceOutcome::heldBack: {
        base::Error err = heldBackError(s.name, s.action, s.blockedBy);
        polls_->unitFailed(s.name, err.text());
        notActed.insert(s.name);
        errs.push_back(err);
        capture(err, {{"service", s.name}, {"action", action}});
        break;
      }
      case ServiceOutcome::skip:
        log_->Info("service action skipped", {{"service", s.name}, {"action", action}});
        break;
      case ServiceOutcome::run:
        log_->Info("service action", {{"service", s.name}, {"action", action}});
        progress();
        if (auto st = runServiceAction(ctx, s.name, s.action); !st) {
          notActed.insert(s.name);
          if (ctx.Done()) continue;
          errs.push_back(st.error());
          polls_->unitFailed(s.name, st.error().text());
          capture(st.error(), {{"service", s.name}, {"action", action}});
        }
        break;
    }
  }
  return notActed;
}

void Agent::releaseFreedMemory() {
  if (repackDue_) {
    repackDue_ = false;
    written_.repack(*st_);
  }
  // The poll's answers, records and file buffers are gone by now, but the
  // last small blocks freed are still held for this thread, scattered over
  // the heap; returned, they merge with the free space around them. Without
  // a trim glibc keeps the freed pages (tens of MB after a large answer) for
  // good.
  base::ReturnCachedBlocks();
  ::malloc_trim(0);
  // So are the poll's frames: its libraries' deep calls left tens of kB of
  // written stack below the loop's.
  base::ReleaseUnusedStack();
}

base::Status Agent::Run(const base::Context& ctx) {
  looping_ = true;
  const std::chrono::nanoseconds period(cfg_.PollInterval.value());
  // Validation rejects such intervals; a configuration built without it must
  // not turn the loop into a busy spin.
  if (period.count() <= 0) return base::fail("poll_interval must be > 0 (got " + cfg_.PollInterval.String() + ")");

  // Read before the first poll, so that the grid starts right at its end.
  std::chrono::nanoseconds phase = hostPhase(statePath_, cfg_.PollSplay.value());
  log_->Info("starting quorvalin", {{"poll_interval", cfg_.PollInterval.String()},
                                    {"state_file", statePath_},
                                    {"version", std::string(base::kVersion)}});
  settleFirstUseState();

  std::optional<TickSource> grid;
  if (phase.count() > 0 && startIsSettled()) {
    // Nothing is missing, so nothing is urgent: the first poll waits for the
    // host's phase like every later one. A grid one period back has its next
    // tick at now + phase, and its later ones a period apart from there.
    grid.emplace(clockOps.now() - std::chrono::duration_cast<ClockTime::duration>(period), period, phase);
    const Wake w = waitTick(ctx, *grid);
    if (w == Wake::stopped) return base::fail(ctx.Err().value_or(base::canceledError()));
    if (w == Wake::reloaded) {
      phase = hostPhase(statePath_, cfg_.PollSplay.value());
      grid.reset();
    }
  }
  for (;;) {
    logPollFailure(*log_, ctx, PollOnce(ctx));
    releaseFreedMemory();
    // Otherwise (and after a reload, on the new interval and phase) the grid
    // starts at the end of this poll.
    if (!grid) grid.emplace(clockOps.now(), std::chrono::nanoseconds(cfg_.PollInterval.value()), phase);
    reportPoll(grid->upcoming());
    const Wake w = waitTick(ctx, *grid);
    if (w == Wake::stopped) break;
    if (w == Wake::reloaded) {
      phase = hostPhase(statePath_, cfg_.PollSplay.value());
      grid.reset();
    }
  }
  return base::fail(ctx.Err().value_or(base::canceledError()));
}

bool Agent::startIsSettled() {
  struct stat st {};
  if (::stat(statePath_.c_str(), &st) != 0) return false;
  // An action a repair still owes is retried at once.
  if (!owed_.empty() || !owedHooks_.empty()) return false;
  for (const config::SSLConfig& entry : cfg_.SSL) {
    if (!st_->Get(sslStateKey(entry)).second) return false;
    const std::vector<FileCheck> checks = drift_.check(entry);
    if (checks.empty()) return false;
    for (const FileCheck& c : checks) {
      // Files no record vouches for (a lost record, changed byte settings)
      // are compared with the service's record by the first poll.
      if (c.drift != 0 || c.unconfirmed) return false;
    }
  }
  return true;
}

void Agent::removeLeftoverTemps() {
  // directory -> the prefixes of ours that may be found in it
  std::map<std::string, std::set<std::string_view>> dirs;
  for (const config::SSLConfig& entry : cfg_.SSL) {
    for (const std::string* path : {&entry.Path.Full, &entry.Path.Cert, &entry.Path.Key, &entry.Path.Chain,
                                     &entry.Path.Leaf, &entry.Path.PKCS12}) {
      if (!path->empty()) dirs[fsatomic::dirName(*path)].insert(fsatomic::kTempPrefix);
    }
  }
  dirs[fsatomic::dirName(statePath_)].insert(state::kTempPrefix);
  for (const auto& [dir, prefixes] : dirs) {
    for (std::string_view prefix : prefixes) {
      fsatomic::SweepResult swept = fsatomic::RemoveLeftoverTemps(dir, prefix);
      for (const std::string& path : swept.removed) log_->Info("removed leftover temporary file", {{"path", path}});
      for (const base::Error& err : swept.errors) capture(err, {});
    }
  }
}

base::Result<std::unique_ptr<Agent>> New(config::Config cfg, std::shared_ptr<base::Logger> log,
                                        std::string statePath, Reporter report) {
  auto client = NewServiceClient(cfg.Server);
  if (!client) return base::fail(client.error());
  auto st = state::Load(statePath);
  if (!st) return base::fail(st.error());
  auto written = state::LoadWritten(state::WrittenPath(statePath));
  auto owed = state::LoadOwed(state::OwedPath(statePath));
  auto owedHooks = state::LoadOwedHooks(state::OwedHooksPath(statePath));
  auto agent = std::make_unique<Agent>(std::move(cfg), std::move(log), std::move(*client), std::move(statePath),
                                       std::move(*st), std::move(report));
  agent->removeLeftoverTemps();
  if (written) {
    agent->written_.reset(std::move(*written));
  } else {
    // The record is the daemon's own cache, whose loss costs a request per
    // entry: a broken one is a warning, and the next poll rebuilds it by
    // comparing the files in place with the record of each entry's current
    // serial.
    agent->log_->Warn("record of written files unreadable, rebuilding it",
                      {{"err", written.error()}, {"state_file", agent->statePath_}});
    agent->written_.markChanged();
  }
  if (owed) {
    agent->owed_ = std::move(*owed);
  } else {
    // Unreadable, it owes what it cannot say: reported, and rewritten by the
    // next poll that owes something or settles it.
    agent->capture(owed.error(), {{"state_file", agent->statePath_}});
  }
  if (owedHooks) {
    agent->owedHooks_ = std::move(*owedHooks);
  } else {
    // As the owed units: reported, and rewritten by the next poll that owes a
    // hook or settles one.
    agent->capture(owedHooks.error(), {{"state_file", agent->statePath_}});
  }
  return agent;
}

}  // namespace quorvalin::agent
