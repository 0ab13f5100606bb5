// The poll's hook phase: the deploy hooks of the entries that changed, and
// those a repair still owes, after the service phase and before the check of
// the served certificate.

#include <chrono>

#include "internal/agent/agent.h"
#include "internal/agent/hooks.h"
#include "internal/agent/ledger.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace quorvalin::agent {

namespace {

bool namesUnitIn(const config::SSLConfig& entry, const std::set<std::string>& units) {
  for (const config::Service& svc : entry.Service) {
    if (units.contains(svc.Name)) return true;
  }
  return false;
}

}  // namespace

void Agent::noteOwedHooks(const HookDeploys& deploys, std::vector<base::Error>& errs) {
  // The poll of a host without hooks, or with nothing to run, passes here at no cost.
  if (owedHooks_.empty() && deploys.changed.empty()) return;
  // A hook no configuration names any more is owed to nobody.
  state::OwedHooks owing = configuredOwedHooks(cfg_.SSL, owedHooks_);
  for (const auto& [entry, repaired] : deploys.changed) {
    if (!repaired) continue;
    for (const config::Hook& hook : entry->Exec) {
      if (hookRunsFor(hook, true)) owing.insert(owedHook(*entry, hook));
    }
  }
  if (owing != owedHooks_) saveOwedHooks(owing, errs);
}

void Agent::runHookPhase(const base::Context& ctx, const HookDeploys& deploys, const std::set<std::string>& notActed,
                         PollLedger& ledger, std::vector<base::Error>& errs) {
  const std::vector<HookCall> due = dueHooks(cfg_.SSL, deploys.changed, deploys.failed, owedHooks_);
  if (due.empty()) return;
  state::OwedHooks owedNow = owedHooks_;
  const uid_t euid = config::effectiveUID();
  for (const HookCall& call : due) {
    const config::SSLConfig& entry = *call.entry;
    // Its units are retried first: for an update with them, for a repair
    // through the owed record.
    if (namesUnitIn(entry, notActed)) {
      ledger.actionFailed(entry);
      continue;
    }
    // After a stop nothing more is started; the next run does it.
    if (ctx.Done()) {
      ledger.actionFailed(entry);
      continue;
    }
    const auto ev = deploys.events.find(&entry);
    const HookEvent event = ev != deploys.events.end() ? ev->second : HookEvent{"repaired", "", ""};
    progress();
    const HookOutcome out = runHook(ctx, entry, *call.hook, event, euid, [this] { progress(); }, waitSlice_);
    const std::string& program = call.hook->Command.front();
    if (out.status) {
      owedNow.erase(owedHook(entry, *call.hook));
      log_->Info("hook ran", {{"name", entry.Name},
                              {"id", entry.ID},
                              {"hook", program},
                              {"event", event.event},
                              {"duration", base::formatDuration(out.took)}});
      continue;
    }
    ledger.actionFailed(entry);
    // A hook a stop ended is no failed hook: the next run runs it again.
    if (out.stopped || ctx.Done()) continue;
    errs.push_back(out.status.error());
    std::vector<base::Attr> attrs{{"name", entry.Name}, {"id", entry.ID}, {"hook", program}, {"output", out.output}};
    if (out.cut > 0) attrs.emplace_back("output_cut", static_cast<int64_t>(out.cut));
    capture(out.status.error(), std::move(attrs));
  }
  if (owedNow != owedHooks_) saveOwedHooks(owedNow, errs);
}

void Agent::saveOwedHooks(const state::OwedHooks& hooks, std::vector<base::Error>& errs) {
  owedHooks_ = hooks;
  if (auto st = state::SaveOwedHooks(state::OwedHooksPath(statePath_), hooks); !st) {
    base::Error err = base::wrap("save owed hooks", st.error());
    capture(err, {{"state_file", statePath_}});
    errs.push_back(err);
  }
}

}  // namespace quorvalin::agent
