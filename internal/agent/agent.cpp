// The agent: construction, the poll and the loop.

#include "internal/agent/agent.h"
#include "internal/agent/reader.h"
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
#include "internal/sentry/hub.h"
#include "internal/state/probes.h"
#include "internal/state/repack.h"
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

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace


std::function<ClockTime()> clockNow = [] { return std::chrono::steady_clock::now(); };
std::function<bool(const base::Context&, ClockTime)> clockWaitUntil = [](const base::Context& ctx,
                                                                         ClockTime deadline) {
  return ctx.WaitUntil(deadline);
};

namespace {

// The grid point start + k*period, held at the clock's last instant when it lies
// beyond: an interval of centuries must not wrap round to a deadline in the past,
// which would turn the wait into a spin of back-to-back polls.
ClockTime gridPoint(ClockTime start, std::chrono::nanoseconds period, int64_t k) {
  using rep = ClockTime::duration::rep;
  rep offset = 0;
  rep at = 0;
  const rep count = std::chrono::duration_cast<ClockTime::duration>(period).count();
  if (__builtin_mul_overflow(count, k, &offset) ||
      __builtin_add_overflow(start.time_since_epoch().count(), offset, &at)) {
    return ClockTime::max();
  }
  return ClockTime(ClockTime::duration(at));
}

// start + offset, held at the clock's last instant like gridPoint.
ClockTime shifted(ClockTime start, std::chrono::nanoseconds offset) {
  using rep = ClockTime::duration::rep;
  rep at = 0;
  const rep count = std::chrono::duration_cast<ClockTime::duration>(offset).count();
  if (__builtin_add_overflow(start.time_since_epoch().count(), count, &at)) return ClockTime::max();
  return ClockTime(ClockTime::duration(at));
}

}  // namespace

TickSource::TickSource(ClockTime start, std::chrono::nanoseconds period, std::chrono::nanoseconds offset)
    : start_(shifted(start, offset)), period_(period), next_(gridPoint(start_, period, 1)) {}

bool TickSource::wait(const base::Context& ctx, const std::function<void()>& progress,
                      std::chrono::nanoseconds every) {
  for (;;) {
    if (ctx.Done()) return false;
    const ClockTime now = clockNow();
    if (now >= next_) {
      // Deliver the one pending tick; the ticks that fell due meanwhile are
      // dropped, and the next one is the first grid point after now.
      const int64_t periodsSinceStart = (now - start_) / period_;
      next_ = gridPoint(start_, period_, periodsSinceStart + 1);
      return true;
    }
    ClockTime until = next_;
    if (progress) {
      progress();
      if (every.count() > 0 && next_ - now > every) until = now + every;
    }
    if (clockWaitUntil(ctx, until)) return false;
  }
}

ClockTime TickSource::upcoming() const { return std::max(next_, clockNow()); }

Agent::Agent(config::Config cfg, std::shared_ptr<base::Logger> log, std::unique_ptr<api::Client> client,
             std::string statePath, std::unique_ptr<state::State> st)
    : cfg_(std::move(cfg)),
      log_(log ? std::move(log) : std::make_shared<base::Logger>(nullptr)),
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
  const auto now = std::chrono::steady_clock::now();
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
  sentry::CurrentHub().CaptureError(err);
}

namespace {

// An entry updated or repaired during a poll: for an update the serial
// recorded in memory and what it replaced.
struct RecordedSerial {
  const config::SSLConfig* entry;
  std::string key;
  std::optional<std::string> previous;
  std::string serial;
  std::string leafDER;  // with verify.connect: the certificate written, as DER
  bool served = true;   // false when verify.connect found another certificate served
  bool repair = false;  // a repair: no serial was recorded
  bool acts = false;    // its services were queued (a new serial, or bytes rewritten)
};

// What a poll did to its entries, for the record every poll ends with.
struct PollCounts {
  int64_t unchanged = 0;
  int64_t updated = 0;   // a new serial written and recorded
  int64_t repaired = 0;  // files brought back to the recorded serial
  int64_t failed = 0;    // the sync failed, or the new serial did not stand
  int64_t owed = 0;      // service actions a repair still owes after this poll

  std::vector<base::Attr> attrs() const {
    return {{"unchanged", unchanged}, {"updated", updated}, {"repaired", repaired}, {"failed", failed}, {"owed", owed}};
  }
};

// Whether one of the entry's services is among `names`.
bool namesAny(const config::SSLConfig& entry, const std::set<std::string>& names) {
  for (const config::Service& svc : entry.Service) {
    if (names.contains(svc.Name)) return true;
  }
  return false;
}

// The DER of the first certificate of the entry's certificate file (the
// combined file in that layout): what the entry's files, checked this poll,
// hold. Empty when it cannot be read.
std::string deployedLeafDER(const config::SSLConfig& entry) {
  constexpr size_t kMaxPEMBytes = 4u << 20;
  for (const OutputFile& f : fileLayout(entry)) {
    if (f.role == FileRole::key || f.path.empty()) continue;
    // Through the target reader: a pipe or device put there since the poll's
    // checks is never opened.
    auto data = fsatomic::ReadRegularFile(f.path, kMaxPEMBytes);
    if (!data) return {};
    auto pem = x509::ParsePEM(*data);
    if (!pem || pem->certs.empty()) return {};
    return x509::CertDER(pem->certs.front().get());
  }
  return {};
}

}  // namespace

base::Status Agent::PollOnce(const base::Context& ctx) {
  PollAPICache reader = newPollAPICache(*reader_);
  std::set<std::string> failed;
  std::set<const config::SSLConfig*> failedEntries;
  ServiceTable services;
  std::vector<RecordedSerial> recorded;
  std::vector<base::Error> errs;
  lastPoll_ = PollSummary{};
  lastPoll_.entries = cfg_.SSL.size();
  lastPoll_.at = std::chrono::system_clock::now();
  PollCounts counts;
  // Entries a stop (SIGINT, SIGTERM) left undone: not reached, cut short, or
  // their new serial undone because their services were not acted on.
  int64_t left = 0;

  for (size_t i = 0; i < cfg_.SSL.size(); ++i) {
    const config::SSLConfig& entry = cfg_.SSL[i];
    if (ctx.Done()) {
      left += static_cast<int64_t>(cfg_.SSL.size() - i);
      break;
    }
    progress();
    EntryDecision d = decideEntry(ctx, entry, *st_, reader, &drift_);
    // A request cut short by the stop is no failure of the entry.
    if (d.outcome == EntryOutcome::fail && ctx.Done()) {
      left += static_cast<int64_t>(cfg_.SSL.size() - i);
      break;
    }
    bool changed = false;
    if (d.outcome == EntryOutcome::update || d.outcome == EntryOutcome::repair) {
      if (auto applied = applyEntry(entry, d); !applied) {
        d.outcome = EntryOutcome::fail;
        d.cause = applied.error();
      } else {
        changed = *applied;
      }
    }
    switch (d.outcome) {
      case EntryOutcome::repair: {
        // New bytes need the services to load them (and, with verify.connect,
        // to be seen served); a mode or owner alone does not.
        RecordedSerial r{&entry, d.stateKey, d.recorded, d.active, {}, true, true, changed};
        if (changed) {
          collectServices(entry, services);
          if (!entry.Verify.Connect.empty() && d.record) r.leafDER = recordLeafDER(*d.record);
        }
        recorded.push_back(std::move(r));
        ++counts.repaired;
        break;
      }
      case EntryOutcome::unchanged:
        ++counts.unchanged;
        learnFiles(entry, d);
        // Every unchanged entry passes here on every poll; the record is built
        // only when debug records are kept.
        if (log_->Enabled(base::kLevelDebug)) {
          log_->Debug("no change (serial matches state)", {{"name", entry.Name}, {"id", entry.ID}, {"serial", d.active}});
        }
        break;
      case EntryOutcome::update:
        // A new serial queues the entry's services even when its files already
        // held the new bytes: a run killed between replacing the files and
        // acting on the services must not forget the action. An extra reload is
        // harmless; a lost one leaves a service on the old certificate.
        ++counts.updated;
        collectServices(entry, services);
        recorded.push_back(RecordedSerial{&entry, d.stateKey, d.recorded, d.active,
                                          entry.Verify.Connect.empty() ? std::string() : recordLeafDER(*d.record),
                                          true, false, true});
        break;
      case EntryOutcome::fail: {
        base::Error err = entryError(d);
        errs.push_back(err);
        capture(err, {{"name", entry.Name}, {"id", entry.ID}});
        failed.insert(d.ref);
        failedEntries.insert(&entry);
        ++lastPoll_.failed;
        ++counts.failed;
        break;
      }
    }
  }

  // The actions a repair makes owed are kept on disk before they run: a run
  // stopped in between would otherwise find the files right and the action
  // forgotten. An update needs no such note: its serial is recorded only
  // once its actions succeeded.
  const state::Owed owedBefore = owed_;
  collectOwed(cfg_.SSL, owedBefore, services);
  state::Owed owing = owedBefore;
  for (const RecordedSerial& r : recorded) {
    if (!r.repair || !r.acts) continue;
    for (const config::Service& svc : r.entry->Service) owing.insert(svc.Name);
  }
  if (owing != owed_) saveOwed(owing, errs);

  const std::set<std::string> notActed =
      runServicePhase(ctx, decideServices(services, serviceDepsByName(cfg_.SSL), failed), errs);
  // A deploy whose units all acted is not done until the address serves it;
  // one that did not take keeps the old serial like a failed action, and a
  // repair keeps its units owed.
  std::set<const config::SSLConfig*> verified;
  for (RecordedSerial& r : recorded) {
    if (!r.acts || r.entry->Verify.Connect.empty() || namesAny(*r.entry, notActed)) continue;
    verified.insert(r.entry);
    // After a stop the next run verifies.
    r.served = !ctx.Done() && confirmServed(ctx, *r.entry, r.serial, r.leafDER, errs);
  }
  // An owed action that ran now is verified like the deploy that owed it,
  // against the certificate the files hold.
  state::Owed owedNow;
  std::set<const config::SSLConfig*> pending;
  for (const config::SSLConfig& entry : cfg_.SSL) {
    if (failedEntries.contains(&entry) || !namesAny(entry, owedBefore) || verified.contains(&entry)) continue;
    if (namesAny(entry, notActed) || entry.Verify.Connect.empty()) continue;
    auto [serial, found] = st_->Get(sslStateKey(entry));
    if (ctx.Done() || !confirmServed(ctx, entry, found ? serial : std::string(), deployedLeafDER(entry), errs)) {
      pending.insert(&entry);
      for (const config::Service& svc : entry.Service) owedNow.insert(svc.Name);
    }
  }
  for (const std::string& unit : owing) {
    if (notActed.contains(unit) && services.contains(unit)) owedNow.insert(unit);
  }
  for (const RecordedSerial& r : recorded) {
    if (!r.repair || r.served) continue;
    for (const config::Service& svc : r.entry->Service) owedNow.insert(svc.Name);
  }
  // An entry updated or repaired counts as updated only once its actions ran
  // and its certificate is served; one that still owes an action counts as
  // failed, as does every other entry whose unit is still owed.
  for (const config::SSLConfig& entry : cfg_.SSL) {
    if (!failedEntries.contains(&entry) && namesAny(entry, owedNow)) pending.insert(&entry);
  }
  for (const RecordedSerial& r : recorded) {
    if (!r.served || (r.acts && namesAny(*r.entry, notActed))) pending.insert(r.entry);
  }
  for (const RecordedSerial& r : recorded) {
    if (!pending.contains(r.entry)) ++lastPoll_.updated;
  }
  lastPoll_.failed += pending.size();

  // An entry whose service failed or was held back keeps the serial it had:
  // the next poll finds the serial still new, queues the service again and so
  // retries the action until it succeeds. Undone newest first, so entries
  // sharing a state key end with the oldest value.
  bool save = false;
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    if (it->repair) continue;
    if (it->served && !namesAny(*it->entry, notActed)) {
      save = true;
      continue;
    }
    --counts.updated;
    ++(ctx.Done() ? left : counts.failed);
    if (it->previous) {
      st_->Set(it->key, *it->previous);
    } else {
      st_->SerialByName.erase(it->key);
    }
  }

  saveState(save, errs);
  if (owedNow != owed_) saveOwed(owedNow, errs);

  if (ctx.Done()) {
    // A stop is routine (a restart, an upgrade): what it left is done by the
    // next run. The failures before it were reported as they came.
    log_->Info("poll cancelled", {{"entries_left", left}});
    errs.push_back(base::canceledError());
    return base::fail(base::join(errs));
  }
  counts.owed = static_cast<int64_t>(owedNow.size());
  log_->Log(base::kLevelInfo, "poll finished", counts.attrs());
  if (errs.empty()) return {};
  return base::fail(base::join(errs));
}

void Agent::saveOwed(const state::Owed& owed, std::vector<base::Error>& errs) {
  owed_ = owed;
  if (auto st = state::SaveOwed(state::OwedPath(statePath_), owed); !st) {
    base::Error err = base::wrap("save owed service actions", st.error());
    capture(err, {{"state_file", statePath_}});
    errs.push_back(err);
  }
}

base::Result<bool> Agent::applyEntry(const config::SSLConfig& entry, const EntryDecision& d) {
  bool changed = false;
  if (!d.files.empty()) {
    auto replaced = replaceFiles(d.files, d.owner);
    if (!replaced) return base::fail(replaced.error());
    changed = *replaced;
  }
  if (auto st = settleFiles(entry, d); !st) return base::fail(st.error());
  if (d.outcome == EntryOutcome::repair) {
    std::string what;
    for (const FileCheck& c : d.checks) {
      if (c.drift == 0) continue;
      if (!what.empty()) what += "; ";
      what += c.path + " (" + driftText(c.drift) + ")";
    }
    log_->Info("repaired certificate files",
               {{"name", entry.Name}, {"id", entry.ID}, {"serial", d.active}, {"files", what}});
    return changed;
  }
  st_->Set(d.stateKey, d.active);
  log_->Info(changed ? "updated certificate files" : "serial updated but files already match",
             {{"name", entry.Name}, {"id", entry.ID}, {"serial", d.active}});
  return changed;
}

base::Status Agent::settleFiles(const config::SSLConfig& entry, const EntryDecision& d) {
  for (const auto& [f, want] : drift_.wanted(entry)) {
    std::string digest;
    for (const OutputFile& out : d.files) {
      if (out.path == f.path) digest = fsatomic::hexDigest(out.data);
    }
    for (const FileCheck& c : d.checks) {
      if (digest.empty() && c.path == f.path && c.seen) digest = c.seen->Digest;
    }
    struct stat st {};
    if (digest.empty() || ::lstat(f.path.c_str(), &st) != 0) {
      writtenDirty_ = written_.Files.erase(f.path) > 0 || writtenDirty_;
      writtenDirty_ = written_.Settings.erase(f.path) > 0 || writtenDirty_;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (::stat(f.path.c_str(), &st) != 0) continue;
    } else if ((st.st_mode & 07777) != want.mode || (want.uid && static_cast<int64_t>(st.st_uid) != *want.uid) ||
               (want.gid && static_cast<int64_t>(st.st_gid) != *want.gid)) {
      auto fixed = applyAttrs(f.path, want);
      if (!fixed) return base::fail(fixed.error());
      st = *fixed;
    }
    state::WrittenFile now = writtenFrom(st, std::move(digest));
    auto [it, added] = written_.Files.try_emplace(f.path, now);
    if (added || it->second != now) {
      it->second = std::move(now);
      writtenDirty_ = true;
    }
    noteSettings(f.path, byteSettings(entry, f.role));
  }
  return {};
}

void Agent::noteSettings(const std::string& path, std::string settings) {
  auto it = written_.Settings.find(path);
  if (it != written_.Settings.end() && it->second == settings) return;
  written_.Settings.insert_or_assign(path, std::move(settings));
  writtenDirty_ = true;
}

void Agent::learnFiles(const config::SSLConfig& entry, const EntryDecision& d) {
  for (const FileCheck& c : d.checks) {
    // Bytes nothing vouched for are never learnt: the decision compared them
    // with the record of the current serial first.
    if (!c.seen || c.unconfirmed) continue;
    auto [it, added] = written_.Files.try_emplace(c.path, *c.seen);
    if (added || it->second != *c.seen) {
      it->second = *c.seen;
      writtenDirty_ = true;
    }
    noteSettings(c.path, byteSettings(entry, c.role));
  }
}

void Agent::saveState(bool serials, std::vector<base::Error>& errs) {
  // The state file and the record of written files are one step: they live in
  // the same folder and fail for the same reasons, so a failure is reported
  // once, and an unchanged poll after it does not try again. What is in memory
  // reaches the files with the next poll that has something to save.
  std::optional<base::Error> failed;
  repackDue_ = repackDue_ || serials || writtenDirty_;
  if (serials) {
    if (auto st = st_->Save(statePath_); !st) {
      failed = st.error();
    } else {
      log_->Info("state saved", {{"state_file", statePath_}});
    }
  }
  if (!failed && writtenDirty_) {
    if (auto st = written_.Save(state::WrittenPath(statePath_)); !st) {
      failed = base::wrap("save written-files record", st.error());
    }
  }
  writtenDirty_ = false;
  if (!failed) return;
  capture(*failed, {{"state_file", statePath_}});
  errs.push_back(base::wrap("save state", *failed));
}

bool Agent::confirmServed(const base::Context& ctx, const config::SSLConfig& entry, const std::string& serial,
                          const std::string& want, std::vector<base::Error>& errs) {
  constexpr std::chrono::milliseconds kRetry{250};
  const config::VerifyConfig& v = entry.Verify;
  const auto within = std::chrono::duration_cast<ClockTime::duration>(v.within().value());
  const ClockTime started = clockNow();
  const ClockTime deadline = started + within;
  std::string served;
  base::Status last;
  bool matched = false;
  for (;;) {
    auto leaf = x509::probeServedLeaf(ctx, v.Connect, v.ServerName, cfg_.Server.Timeout.value());
    if (leaf) {
      served = x509::derSerial(*leaf);
      last = {};
      matched = !want.empty() && *leaf == want;
      if (matched) break;
    } else {
      served.clear();
      last = base::fail(leaf.error());
    }
    const ClockTime now = clockNow();
    if (ctx.Done() || now >= deadline) break;
    keepAlive();
    if (clockWaitUntil(ctx, std::min(now + kRetry, deadline))) break;
  }
  // What the address served is kept for quorvalinctl's metrics, whose unit
  // has no network to probe with. A probe cut short by a signal saw nothing;
  // the next run probes again.
  if (matched || !ctx.Done()) {
    if (auto st = state::RecordProbe(state::ProbesPath(statePath_), sslStateKey(entry),
                                     {v.Connect, unixNow(), served, matched, last ? "" : last.error().text()});
        !st) {
      base::Error err = base::wrap("save probe record", st.error());
      capture(err, {{"state_file", statePath_}});
      errs.push_back(err);
    }
  }
  if (matched) {
    log_->Info("served certificate verified", {{"name", entry.Name}, {"id", entry.ID}, {"address", v.Connect},
                                               {"serial", serial}});
    return true;
  }
  // Cut short by a stop, the wait says how long it lasted.
  const auto waited = std::min(within, clockNow() - started);

  const std::string ref = sslDependencyRef(entry);
  std::string what = "verify connect " + v.Connect + ": serves serial " + (served.empty() ? "none" : served);
  if (!last) what += " (" + last.error().text() + ")";
  what += ", want " + serial + " (waited " +
          (waited < within ? config::Duration{std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() *
                                              1'000'000}
                                 .String()
                           : v.within().String()) +
          ")";
  base::Error err = ctx.Done() ? base::wrap("ssl " + base::quote(ref) + ": " + what, base::canceledError())
                               : base::Error("ssl " + base::quote(ref) + ": " + what);
  errs.push_back(err);
  // A wait cut short by a signal is no failed deploy: the next run verifies.
  if (!ctx.Done()) {
    capture(err, {{"name", entry.Name}, {"id", entry.ID}, {"address", v.Connect},
                  {"served", served.empty() ? std::string("none") : served}, {"wanted", serial}});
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
    state::Repack(*st_, written_);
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
  const std::chrono::nanoseconds period(cfg_.PollInterval.value());
  // Validation rejects such intervals; a configuration built without it must
  // not turn the loop into a busy spin.
  if (period.count() <= 0) return base::fail("poll_interval must be > 0 (got " + cfg_.PollInterval.String() + ")");

  // Read before the first poll, so that the grid starts right at its end.
  const std::chrono::nanoseconds phase = hostPhase(statePath_, cfg_.PollSplay.value());
  log_->Info("starting quorvalin", {{"poll_interval", cfg_.PollInterval.String()}, {"state_file", statePath_}});

  std::optional<TickSource> grid;
  if (phase.count() > 0 && startIsSettled()) {
    // Nothing is missing, so nothing is urgent: the first poll waits for the
    // host's phase like every later one. A grid one period back has its next
    // tick at now + phase, and its later ones a period apart from there.
    grid.emplace(clockNow() - std::chrono::duration_cast<ClockTime::duration>(period), period, phase);
    if (!grid->wait(ctx, progress_, waitSlice_)) return base::fail(ctx.Err().value_or(base::canceledError()));
  }
  logPollFailure(*log_, ctx, PollOnce(ctx));
  releaseFreedMemory();

  // Otherwise the grid starts at the end of the first poll.
  if (!grid) grid.emplace(clockNow(), period, phase);
  TickSource& ticks = *grid;
  reportPoll(ticks.upcoming());
  while (ticks.wait(ctx, progress_, waitSlice_)) {
    logPollFailure(*log_, ctx, PollOnce(ctx));
    releaseFreedMemory();
    reportPoll(ticks.upcoming());
  }
  return base::fail(ctx.Err().value_or(base::canceledError()));
}

bool Agent::startIsSettled() {
  struct stat st {};
  if (::stat(statePath_.c_str(), &st) != 0) return false;
  // An action a repair still owes is retried at once.
  if (!owed_.empty()) return false;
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
    for (const std::string* path : {&entry.Path.Full, &entry.Path.Cert, &entry.Path.Key}) {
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
                                        std::string statePath) {
  auto client = api::New(cfg.Server.BaseURL, std::chrono::nanoseconds(cfg.Server.Timeout.value()),
                         {api::WithAgentToken(cfg.Server.AgentToken)});
  if (!client) return base::fail(client.error());
  auto st = state::Load(statePath);
  if (!st) return base::fail(st.error());
  auto written = state::LoadWritten(state::WrittenPath(statePath));
  auto owed = state::LoadOwed(state::OwedPath(statePath));
  auto agent =
      std::make_unique<Agent>(std::move(cfg), std::move(log), std::move(*client), std::move(statePath), std::move(*st));
  agent->removeLeftoverTemps();
  if (written) {
    agent->written_ = std::move(*written);
  } else {
    // The record is the daemon's own cache: a broken one is reported and
    // rebuilt by the next poll, which compares the files in place with the
    // record of each entry's current serial.
    agent->capture(written.error(), {{"state_file", agent->statePath_}});
    agent->writtenDirty_ = true;
  }
  if (owed) {
    agent->owed_ = std::move(*owed);
  } else {
    // Unreadable, it owes what it cannot say: reported, and rewritten by the
    // next poll that owes something or settles it.
    agent->capture(owed.error(), {{"state_file", agent->statePath_}});
  }
  return agent;
}

}  // namespace quorvalin::agent
