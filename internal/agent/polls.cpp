// The agent's record of its polls, and the probe a run makes at its start.

#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/files.h"
#include "internal/state/polls.h"
#include "internal/state/probes.h"
#include "internal/x509/probe.h"
#include "internal/x509/x509.h"

namespace quorvalin::agent {

void Agent::loadPollRecord() {
  const std::string path = state::PollsPath(statePath_);
  // Read back only for the times it carries on. One that cannot be read is
  // replaced by the first poll, whose write reports what is wrong with the
  // path, if anything: one error record, not one for each.
  auto loaded = state::LoadPolls(path);
  polls_ = std::make_unique<PollRecorder>(cfg_.SSL, path,
                                          loaded && *loaded ? std::move(**loaded) : state::PollRecord{});
}

void Agent::recordPoll(const base::Context& ctx, const PollLedger& ledger) {
  if (!startProbed_) {
    startProbed_ = true;
    probeAtStart(ctx, ledger);
  }
  if (!polls_->finish(ledger, lastPoll_.at, looping_, cfg_.PollInterval.value())) return;
  if (auto st = polls_->save(); !st) {
    // Monitoring reads the record, so its loss is reported, once: the poll's
    // own work is done, and every later poll tries again.
    if (!pollsFailing_) capture(base::wrap("save poll record", st.error()), {{"state_file", statePath_}});
    pollsFailing_ = true;
    return;
  }
  pollsFailing_ = false;
}

void Agent::probeAtStart(const base::Context& ctx, const PollLedger& ledger) {
  bool any = false;
  for (const config::SSLConfig& entry : cfg_.SSL) any = any || !entry.Verify.Connect.empty();
  if (!any || ctx.Done()) return;
  const std::string path = state::ProbesPath(statePath_);
  // An unreadable record is replaced by the first probe that is recorded.
  const state::Probes seen = state::LoadProbes(path).value_or(state::Probes{});
  for (const config::SSLConfig& entry : cfg_.SSL) {
    const config::VerifyConfig& v = entry.Verify;
    if (v.Connect.empty() || ctx.Done()) continue;
    const EntryResult r = ledger.result(entry);
    if (r == EntryResult::left || r == EntryResult::failed) continue;
    const std::string key = sslStateKey(entry);
    if (auto it = seen.ByKey.find(key); it != seen.ByKey.end() && it->second.Address == v.Connect) continue;
    const std::string want = deployedLeafDER(entry);
    auto leaf = x509::probeServedLeaf(ctx, v.Connect, v.ServerName, cfg_.Server.Timeout.value());
    if (ctx.Done()) return;
    state::ProbeOutcome o{v.Connect, unixSeconds(clockOps.wallNow()), {}, false, {}};
    if (leaf) {
      o.ServedSerial = x509::derSerial(*leaf);
      o.Matches = !want.empty() && *leaf == want;
    } else {
      o.Error = leaf.error().text();
    }
    log_->Info("served certificate probed at start",
               {{"name", entry.Name}, {"id", entry.ID}, {"address", v.Connect},
                {"served", o.ServedSerial.empty() ? std::string("none") : o.ServedSerial}, {"matches", o.Matches}});
    if (auto st = state::RecordProbe(path, key, o); !st) {
      capture(base::wrap("save probe record", st.error()), {{"state_file", statePath_}});
      return;
    }
  }
}

}  // namespace quorvalin::agent
