// One poll over the entries, shared by the daemon and the plan.

#include "internal/agent/fold.h"

#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "internal/agent/files.h"

namespace quorvalin::agent {

namespace {

// Fetches ahead what the entries will read, side by side when the reader
// can: every distinct name's summary list, then the record of each entry
// whose active serial is not the one recorded. The fold then reads both from
// the memo, in configuration order as ever. Records a repair needs are only
// known once the files are looked at, and are read in the fold.
void prefetch(const base::Context& ctx, const std::vector<config::SSLConfig>& entries, const state::State& serials,
              PollAPICache& memo) {
  if (memo.parallel() <= 1) return;
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const config::SSLConfig& entry : entries) {
    if (seen.insert(entry.Name).second) names.push_back(entry.Name);
  }
  memo.prefetchSummaries(ctx, names);
  std::vector<CertReader::RecordKey> records;
  std::set<CertReader::RecordKey> wanted;
  for (const config::SSLConfig& entry : entries) {
    auto list = memo.GetActiveSummary(ctx, entry.Name);
    if (!list) continue;
    auto active = activeSerial(**list, entry.Name);
    if (!active) continue;
    auto [recorded, found] = serials.Get(sslStateKey(entry));
    if (found && recorded == *active) continue;
    CertReader::RecordKey key{entry.Name, std::move(*active)};
    if (wanted.insert(key).second) records.push_back(std::move(key));
  }
  memo.prefetchRecords(ctx, records);
}

}  // namespace

PollFold foldPoll(const base::Context& ctx, const std::vector<config::SSLConfig>& entries, state::State& serials,
                  CertReader& reader, DriftChecker* drift, const state::Owed* owed, PollApplier& applier) {
  PollAPICache memo = newPollAPICache(reader);
  memo.beginPoll();
  prefetch(ctx, entries, serials, memo);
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
