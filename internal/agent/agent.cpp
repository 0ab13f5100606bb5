// The agent: construction, the poll and the loop.

#include "internal/agent/agent.h"
#include "internal/agent/reader.h"
#include "internal/agent/services.h"
#include "internal/agent/ticks.h"

#include <fmt/core.h>
#include <malloc.h>

#include "internal/base/text.h"
#include "internal/sentry/hub.h"

namespace quorvalin::agent {

namespace {

void logPollFailure(const base::Logger& log, const base::Status& st) {
  if (!st) log.Error("poll failed", {{"err", st.error()}});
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

}  // namespace

TickSource::TickSource(ClockTime start, std::chrono::nanoseconds period)
    : start_(start), period_(period), next_(gridPoint(start, period, 1)) {}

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

Agent::Agent(const config::Config& cfg, std::shared_ptr<base::Logger> log, std::unique_ptr<api::Client> client,
             std::string statePath, std::unique_ptr<state::State> st)
    : cfg_(cfg),
      log_(log ? std::move(log) : std::make_shared<base::Logger>(nullptr)),
      client_(std::move(client)),
      statePath_(std::move(statePath)),
      st_(st ? std::move(st) : state::New()),
      reader_(std::make_unique<ClientReader>(*client_)) {}

Agent::~Agent() = default;

void Agent::setProgress(std::function<void()> fn, std::chrono::nanoseconds waitSlice) {
  progress_ = std::move(fn);
  waitSlice_ = waitSlice;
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

base::Status Agent::PollOnce(const base::Context& ctx) {
  PollAPICache reader = newPollAPICache(*reader_);
  const DependencyIndex deps = serviceDepsByName(cfg_.SSL);
  std::set<std::string> failed;
  ServiceTable services;
  bool save = false;
  std::vector<base::Error> errs;
  lastPoll_ = PollSummary{};
  lastPoll_.entries = cfg_.SSL.size();
  lastPoll_.at = std::chrono::system_clock::now();

  for (const config::SSLConfig& entry : cfg_.SSL) {
    progress();
    auto res = syncOneCoreWithReader(ctx, entry, reader);
    if (!res) {
      const std::string ref = sslDependencyRef(entry);
      base::Error err = base::wrap("ssl " + base::quote(ref), res.error());
      errs.push_back(err);
      capture(err, {{"name", entry.Name}, {"id", entry.ID}});
      failed.insert(ref);
      ++lastPoll_.failed;
      continue;
    }
    // A new serial queues the entry's services even when its files already
    // held the new bytes: a run killed between replacing the files and acting
    // on the services must not forget the action. An extra reload is harmless;
    // a lost one leaves a service on the old certificate.
    if (res->stateUpdated) {
      ++lastPoll_.updated;
      collectServices(entry, services);
      save = true;
    }
  }

  runServicePhase(ctx, services, deps, failed, errs);

  if (save) {
    if (auto st = st_->Save(statePath_); !st) {
      capture(st.error(), {{"state_file", statePath_}});
      errs.push_back(base::wrap("save state", st.error()));
    } else {
      log_->Info("state saved", {{"state_file", statePath_}});
    }
  }

  if (errs.empty()) return {};
  return base::fail(base::join(errs));
}

void Agent::releaseFreedMemory() {
  // The poll's answers, records and file buffers are gone by now; without a
  // trim glibc keeps their pages (tens of MB after a large answer) for good.
  ::malloc_trim(0);
}

base::Status Agent::Run(const base::Context& ctx) {
  const std::chrono::nanoseconds period(cfg_.PollInterval.value());
  // Validation rejects such intervals; a configuration built without it must
  // not turn the loop into a busy spin.
  if (period.count() <= 0) return base::fail("poll_interval must be > 0 (got " + cfg_.PollInterval.String() + ")");

  log_->Info("starting quorvalin", {{"poll_interval", cfg_.PollInterval.String()}, {"state_file", statePath_}});
  logPollFailure(*log_, PollOnce(ctx));
  releaseFreedMemory();

  TickSource ticks(clockNow(), period);
  reportPoll(ticks.upcoming());
  while (ticks.wait(ctx, progress_, waitSlice_)) {
    logPollFailure(*log_, PollOnce(ctx));
    releaseFreedMemory();
    reportPoll(ticks.upcoming());
  }
  return base::fail(ctx.Err().value_or(base::canceledError()));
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

base::Result<std::unique_ptr<Agent>> New(const config::Config& cfg, std::shared_ptr<base::Logger> log,
                                        std::string statePath) {
  auto client = api::New(cfg.Server.BaseURL, std::chrono::nanoseconds(cfg.Server.Timeout.value()),
                         {api::WithAgentToken(cfg.Server.AgentToken)});
  if (!client) return base::fail(client.error());
  auto st = state::Load(statePath);
  if (!st) return base::fail(st.error());
  auto agent = std::make_unique<Agent>(cfg, std::move(log), std::move(*client), std::move(statePath), std::move(*st));
  agent->removeLeftoverTemps();
  return agent;
}

}  // namespace quorvalin::agent
