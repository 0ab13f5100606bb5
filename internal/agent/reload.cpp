// Reloading the configuration between polls: the request, the comparison of
// two configurations, and the agent's side (taking a new configuration, the
// wait that a request ends early).

#include "internal/agent/reload.h"

#include <map>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/secret.h"
#include "internal/agent/serviceclient.h"
#include "internal/agent/services.h"

namespace quorvalin::agent {

void ReloadRequest::Raise() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (wake_ != nullptr) wake_->Cancel();
}

bool ReloadRequest::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

ReloadRequest::Watch::Watch(ReloadRequest& request, const base::Context& wake) : request_(request) {
  std::lock_guard lock(request_.mu_);
  request_.wake_ = &wake;
  if (request_.pending_) wake.Cancel();
}

ReloadRequest::Watch::~Watch() {
  std::lock_guard lock(request_.mu_);
  request_.wake_ = nullptr;
}

namespace {

// The sentry keys whose values differ, by their names in the file.
std::vector<std::string> sentryChanges(const config::SentryConfig& current, const config::SentryConfig& next) {
  const config::SentryConfig a = current.withDefaults();
  const config::SentryConfig b = next.withDefaults();
  std::vector<std::string> out;
  auto note = [&out](bool differs, const char* key) {
    if (differs) out.emplace_back(key);
  };
  note(a.DSN != b.DSN, "sentry.dsn");
  note(a.Debug != b.Debug, "sentry.debug");
  note(a.StackTrace != b.StackTrace, "sentry.stacktrace");
  note(a.Sample != b.Sample, "sentry.sample");
  note(a.Tracing != b.Tracing, "sentry.tracing");
  note(a.DefaultPII != b.DefaultPII, "sentry.default_pii");
  note(a.Release != b.Release, "sentry.release");
  note(a.Environment != b.Environment, "sentry.environment");
  note(a.Logs != b.Logs, "sentry.logs");
  note(a.SyncTransport != b.SyncTransport, "sentry.sync_transport");
  return out;
}

bool writesKeystore(const config::Config& cfg) {
  for (const config::SSLConfig& entry : cfg.SSL) {
    if (!entry.Path.PKCS12.empty()) return true;
  }
  return false;
}

}  // namespace

ConfigChanges compareConfigs(const config::Config& current, const config::Config& next) {
  ConfigChanges out;
  // Entries sharing a reference are paired in file order.
  std::map<std::string, std::vector<const config::SSLConfig*>> before;
  for (const config::SSLConfig& entry : current.SSL) before[sslDependencyRef(entry)].push_back(&entry);
  std::map<std::string, size_t> taken;
  for (const config::SSLConfig& entry : next.SSL) {
    const std::string ref = sslDependencyRef(entry);
    auto it = before.find(ref);
    size_t& used = taken[ref];
    if (it == before.end() || used >= it->second.size()) {
      ++out.added;
      continue;
    }
    if (!(*it->second[used] == entry)) ++out.changed;
    ++used;
  }
  for (const auto& [ref, entries] : before) {
    out.removed += static_cast<int64_t>(entries.size() - taken[ref]);
  }
  out.restartOnly = sentryChanges(current.Sentry, next.Sentry);
  return out;
}

base::Result<ConfigChanges> Agent::Reconfigure(config::Config next) {
  ConfigChanges changes = compareConfigs(cfg_, next);
  // What is set up once per process stays as it was started.
  next.Sentry = cfg_.Sentry;
  std::unique_ptr<api::Client> client;
  if (!(next.Server == cfg_.Server)) {
    // Built before anything is replaced, so a client that cannot be made
    // leaves the agent as it was.
    auto built = NewServiceClient(next.Server);
    if (!built) return base::fail(built.error());
    client = std::move(*built);
  }
  if (client) {
    reader_ = std::make_unique<ClientReader>(*client);
    client_ = std::move(client);
    setProgress(progress_, waitSlice_);
  }
  cfg_ = std::move(next);
  // The record of polls follows the entries; the times of those kept carry on.
  if (polls_) polls_ = std::make_unique<PollRecorder>(cfg_.SSL, polls_->path(), polls_->record());
  return changes;
}

bool Agent::reload() {
  if (reloader_.started) reloader_.started();
  base::Status outcome = [this]() -> base::Status {
    if (!reloader_.load) return base::fail("no configuration loader");
    auto loaded = reloader_.load();
    if (!loaded) return base::fail(loaded.error());
    const bool hadKeystore = writesKeystore(cfg_);
    auto changes = Reconfigure(std::move(**loaded));
    if (!changes) return base::fail(changes.error());
    // The first keystore comes after libcrypto was set up: its freed blocks
    // can no longer be wiped, as a start with the keystore would have them.
    if (!hadKeystore && !protectSecrets(cfg_)) {
      log_->Warn("keystore passwords not fully protected until a restart: libcrypto was in use before; "
                 "freed memory may hold copies of them");
    }
    log_->Info("configuration reloaded",
               {{"added", changes->added}, {"removed", changes->removed}, {"changed", changes->changed}});
    if (!changes->restartOnly.empty()) {
      std::string list;
      for (const std::string& k : changes->restartOnly) list += (list.empty() ? "" : ", ") + k;
      log_->Warn("configuration reloaded; restart to apply: " + list);
    }
    return {};
  }();
  if (!outcome) log_->Error("reload failed", {{"err", outcome.error()}});
  if (reloader_.finished) reloader_.finished(outcome);
  return static_cast<bool>(outcome);
}

Agent::Wake Agent::waitTick(const base::Context& ctx, TickSource& ticks) {
  for (;;) {
    if (reloader_.request != nullptr && reloader_.request->Take()) {
      // A failed reload keeps the grid: the next poll comes when it was due.
      if (reload()) return Wake::reloaded;
      continue;
    }
    if (reloader_.request == nullptr) {
      return ticks.wait(ctx, progress_, waitSlice_) ? Wake::tick : Wake::stopped;
    }
    // The tick wait ends at a stop or at a request, whichever comes first.
    base::Context wake;
    base::CancelCallback stop(ctx, [&wake] { wake.Cancel(); });
    ReloadRequest::Watch watch(*reloader_.request, wake);
    if (ticks.wait(wake, progress_, waitSlice_)) return Wake::tick;
    if (ctx.Done()) return Wake::stopped;
  }
}

}  // namespace quorvalin::agent
