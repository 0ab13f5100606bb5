// The poll's ledger.

#include "internal/agent/ledger.h"

#include <utility>

#include "internal/agent/verify.h"

namespace quorvalin::agent {

namespace {

bool namesAny(const config::SSLConfig& entry, const std::set<std::string>& names) {
  if (names.empty()) return false;
  for (const config::Service& svc : entry.Service) {
    if (names.contains(svc.Name)) return true;
  }
  return false;
}

void addServices(const config::SSLConfig& entry, state::Owed& units) {
  for (const config::Service& svc : entry.Service) units.insert(svc.Name);
}

bool verifies(const config::SSLConfig& entry) { return !entry.Verify.Connect.empty(); }

}  // namespace

const char* entryResultName(EntryResult r) {
  switch (r) {
    case EntryResult::unchanged:
      return "unchanged";
    case EntryResult::updated:
      return "updated";
    case EntryResult::repaired:
      return "repaired";
    case EntryResult::failed:
      return "failed";
    case EntryResult::left:
      return "left";
  }
  return "failed";
}

std::vector<base::Attr> PollCounts::attrs() const {
  return {{"unchanged", unchanged}, {"updated", updated}, {"repaired", repaired}, {"failed", failed}, {"owed", owed}};
}

PollLedger::PollLedger(const std::vector<config::SSLConfig>& entries, state::Owed owedBefore)
    : entries_(entries), owedBefore_(std::move(owedBefore)), lines_(entries.size()) {}

size_t PollLedger::indexOf(const config::SSLConfig& entry) const {
  // Entries are handed in by reference into the poll's own list.
  return static_cast<size_t>(&entry - entries_.data());
}

bool PollLedger::notActedFor(const config::SSLConfig& entry) const { return namesAny(entry, notActed_); }

void PollLedger::settle(const config::SSLConfig& entry, const EntryDecision& d, bool changed) {
  Line& l = lines_.at(indexOf(entry));
  switch (d.outcome) {
    case EntryOutcome::unchanged:
      l.decided = Decided::unchanged;
      return;
    case EntryOutcome::fail:
      l.decided = Decided::failed;
      return;
    case EntryOutcome::update:
      l.decided = Decided::update;
      // A new serial queues the entry's services whether or not bytes changed.
      l.acts = true;
      break;
    case EntryOutcome::repair:
      l.decided = Decided::repair;
      // New bytes need the services to load them; a mode or owner alone does not.
      l.acts = changed;
      break;
  }
  l.deploy = static_cast<uint32_t>(deploys_.size());
  Deploy& dep = deploys_.emplace_back(Deploy{indexOf(entry), d.stateKey, d.recorded, d.active, {}});
  // New bytes, with verify.connect, are to be seen served.
  if (l.acts && verifies(entry) && d.record) dep.leafDER = recordLeafDER(*d.record);
}

state::Owed PollLedger::owing() const {
  state::Owed out = owedBefore_;
  for (const Deploy& dep : deploys_) {
    const Line& l = lines_[dep.line];
    if (l.decided == Decided::repair && l.acts) addServices(entries_[dep.line], out);
  }
  return out;
}

void PollLedger::servicesRan(std::set<std::string> notActed, const ServiceTable& queued) {
  notActed_ = std::move(notActed);
  queued_.clear();
  for (const auto& [name, action] : queued) queued_.insert(name);
}

void PollLedger::actionFailed(const config::SSLConfig& entry) { lines_.at(indexOf(entry)).actionFailed = true; }

std::vector<PollLedger::Confirmation> PollLedger::confirmations() const {
  std::vector<Confirmation> out;
  for (const Deploy& dep : deploys_) {
    const Line& l = lines_[dep.line];
    const config::SSLConfig& entry = entries_[dep.line];
    if (!l.acts || !verifies(entry) || l.actionFailed || notActedFor(entry)) continue;
    out.push_back(Confirmation{&entry, true, dep.serial, dep.leafDER});
  }
  if (owedBefore_.empty()) return out;
  // An owed action that ran now is checked like the deploy that owed it.
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    const config::SSLConfig& entry = entries_[i];
    if (i >= reached_ || l.decided == Decided::failed) continue;
    const bool checked = (l.decided == Decided::update || l.decided == Decided::repair) && l.acts &&
                         verifies(entry) && !l.actionFailed && !notActedFor(entry);
    if (checked || !namesAny(entry, owedBefore_) || !verifies(entry) || l.actionFailed || notActedFor(entry)) {
      continue;
    }
    out.push_back(Confirmation{&entry, false, {}, {}});
  }
  return out;
}

void PollLedger::confirmed(const config::SSLConfig& entry, bool served) {
  Line& l = lines_.at(indexOf(entry));
  const bool deploy = (l.decided == Decided::update || l.decided == Decided::repair) && l.acts;
  if (deploy) {
    l.served = served;
  } else {
    l.unconfirmed = !served;
  }
}

bool PollLedger::rollback(state::State& serials, bool stopped) {
  // An update whose service failed or was held back keeps the serial it had:
  // the next poll finds the serial still new, queues the service again and so
  // retries the action until it succeeds.
  stopped_ = stopped;
  bool save = false;
  for (auto it = deploys_.rbegin(); it != deploys_.rend(); ++it) {
    Line& l = lines_[it->line];
    if (l.decided != Decided::update) continue;
    if (l.served && !l.actionFailed && !notActedFor(entries_[it->line])) {
      save = true;
      continue;
    }
    l.undone = true;
    if (it->previous) {
      serials.Set(it->key, *it->previous);
    } else {
      serials.SerialByName.erase(it->key);
    }
  }
  return save;
}

state::Owed PollLedger::owedAfter() const {
  state::Owed out;
  if (deploys_.empty() && owedBefore_.empty()) return out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.unconfirmed || (l.decided == Decided::repair && !l.served)) addServices(entries_[i], out);
  }
  // What was owed, or became owed with a repair, and did not act stays owed;
  // a unit no entry queues any more is owed nothing.
  if (notActed_.empty()) return out;
  for (const std::string& unit : owing()) {
    if (notActed_.contains(unit) && queued_.contains(unit)) out.insert(unit);
  }
  return out;
}

EntryResult PollLedger::resultOf(size_t i, const state::Owed& owedNow) const {
  if (i >= reached_) return EntryResult::left;
  const Line& l = lines_[i];
  if (l.decided == Decided::unchanged && !l.unconfirmed && !l.actionFailed && owedNow.empty()) {
    return EntryResult::unchanged;
  }
  const config::SSLConfig& entry = entries_[i];
  // An entry counts as done only when nothing is owed for it: its own actions
  // ran, its certificate is served, and no unit it names is still owed.
  const bool owes = l.unconfirmed || l.actionFailed || !l.served || (l.acts && notActedFor(entry)) ||
                    namesAny(entry, owedNow);
  switch (l.decided) {
    case Decided::failed:
      return EntryResult::failed;
    case Decided::update:
      if (l.undone) return stopped_ ? EntryResult::left : EntryResult::failed;
      return owes ? EntryResult::failed : EntryResult::updated;
    case Decided::repair:
      return owes ? EntryResult::failed : EntryResult::repaired;
    case Decided::unchanged:
      return owes ? EntryResult::failed : EntryResult::unchanged;
  }
  return EntryResult::failed;
}

EntryResult PollLedger::result(const config::SSLConfig& entry) const {
  return resultOf(indexOf(entry), owedAfter());
}

PollCounts PollLedger::counts() const {
  PollCounts c;
  const state::Owed owedNow = owedAfter();
  c.owed = static_cast<int64_t>(owedNow.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    switch (resultOf(i, owedNow)) {
      case EntryResult::unchanged:
        ++c.unchanged;
        break;
      case EntryResult::updated:
        ++c.updated;
        break;
      case EntryResult::repaired:
        ++c.repaired;
        break;
      case EntryResult::failed:
        ++c.failed;
        break;
      case EntryResult::left:
        ++c.left;
        break;
    }
  }
  return c;
}

}  // namespace quorvalin::agent
