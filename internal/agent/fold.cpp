// One poll over the entries, shared by the daemon and the plan.

#include "internal/agent/fold.h"

#include <optional>

namespace quorvalin::agent {

PollFold foldPoll(const base::Context& ctx, const std::vector<config::SSLConfig>& entries, state::State& serials,
                  CertReader& reader, DriftChecker* drift, const state::Owed* owed, PollApplier& applier) {
  PollAPICache memo = newPollAPICache(reader);
  PollFold fold;
  for (; fold.reached < entries.size(); ++fold.reached) {
    const config::SSLConfig& entry = entries[fold.reached];
    if (applier.stopped()) break;
    applier.begin(entry);
    EntryDecision d = decideEntry(ctx, entry, serials, memo, drift);
    // A request cut short by a stop is no failure of the entry.
    if (d.outcome == EntryOutcome::fail && applier.stopped()) break;
    std::optional<AppliedEntry> applied;
    if (d.outcome == EntryOutcome::update || d.outcome == EntryOutcome::repair) {
      if (auto a = applyEntryFiles(entry, d, applier.sink()); !a) {
        d.outcome = EntryOutcome::fail;
        d.cause = a.error();
      } else {
        applied = std::move(*a);
      }
    }
    const bool changed = applied && applied->changed;
    switch (d.outcome) {
      case EntryOutcome::update:
        // A new serial queues the entry's services even when its files already
        // held the new bytes: a run killed between replacing the files and
        // acting on the services must not forget the action. An extra reload is
        // harmless; a lost one leaves a service on the old certificate.
        serials.Set(d.stateKey, d.active);
        collectServices(entry, fold.table);
        break;
      case EntryOutcome::repair:
        // New bytes need the services to load them; a mode or owner alone
        // does not.
        if (changed) collectServices(entry, fold.table);
        break;
      case EntryOutcome::fail:
        fold.failed.insert(d.ref);
        break;
      case EntryOutcome::unchanged:
        break;
    }
    applier.settled(entry, d, applied ? &*applied : nullptr);
  }
  if (owed != nullptr) collectOwed(entries, *owed, fold.table);
  fold.services = decideServices(fold.table, serviceDepsByName(entries), fold.failed);
  return fold;
}

}  // namespace quorvalin::agent
