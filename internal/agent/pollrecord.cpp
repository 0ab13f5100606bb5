#include "internal/agent/pollrecord.h"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/reader.h"

namespace quorvalin::agent {

namespace {

// The lines of a record by key, each with the first entry that has it: an
// open-addressed table of string hashes, at least twice as many slots as
// lines, built once per run. Cheaper than a search of the record's map for
// every entry, which compares the key with a dozen others.
class LineTable {
 public:
  static constexpr size_t kNone = ~size_t{0};

  using Line = std::pair<const std::string, state::EntryPoll>;
  struct Slot {
    Line* line = nullptr;  // the record's key and line; empty slot: none
    size_t first = kNone;  // the first entry with this line
  };

  explicit LineTable(size_t lines) {
    while ((size_t{1} << bits_) < 2 * lines) ++bits_;
    slots_.resize(size_t{1} << bits_);
  }

  // The slot of `key`: its line's, or the empty one where it would go.
  Slot& at(std::string_view key) {
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>()(key) & mask;
    while (slots_[i].line != nullptr && slots_[i].line->first != key) i = (i + 1) & mask;
    return slots_[i];
  }

 private:
  unsigned bits_ = 4;
  std::vector<Slot> slots_;
};

}  // namespace

PollRecorder::PollRecorder(const std::vector<config::SSLConfig>& entries, std::string path, state::PollRecord loaded)
    : entries_(entries),
      path_(std::move(path)),
      record_(std::move(loaded)),
      entryTexts_(entries.size()),
      syncFailed_(entries.size()),
      marked_(entries.size()),
      outcomes_(entries.size()) {
  // Each entry's line is found in the loaded record in place, by a key read
  // from the entry without a copy; lines no entry had before are added.
  // Lines of a std::map stay where they are while others come and go.
  // Entries sharing a state key share a line, told apart by the first of
  // them; lines no entry has any more are dropped.
  std::map<std::string, state::EntryPoll>& lines = record_.ByKey;
  LineTable table(lines.size() + entries_.size());
  for (auto& line : lines) table.at(line.first).line = &line;
  size_t kept = 0;
  lines_.reserve(entries_.size());
  firstOf_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string& key = sslStateKeyRef(entries_[i]);
    LineTable::Slot& slot = table.at(key);
    if (slot.line == nullptr) {
      slot.line = &*lines.try_emplace(key).first;
    }
    if (slot.first == LineTable::kNone) {
      slot.first = i;
      ++kept;
    }
    lines_.push_back(&slot.line->second);
    firstOf_.push_back(slot.first);
  }
  if (kept == lines.size()) return;
  std::erase_if(lines, [&](const auto& kv) { return table.at(kv.first).first == LineTable::kNone; });
}

void PollRecorder::begin() {
  for (std::string& t : entryTexts_) t.clear();
  for (uint8_t& f : syncFailed_) f = 0;
  for (uint8_t& m : marked_) m = 0;
  unitTexts_.clear();
}

void PollRecorder::entryFailed(const config::SSLConfig& entry, const std::string& text, bool sync) {
  const size_t i = static_cast<size_t>(&entry - entries_.data());
  if (i >= entries_.size()) return;
  if (entryTexts_[i].empty()) entryTexts_[i] = text;
  if (sync) syncFailed_[i] = 1;
}

void PollRecorder::unitFailed(const std::string& unit, const std::string& text) { unitTexts_.emplace(unit, text); }

bool PollRecorder::finish(const PollLedger& ledger, WallTime pollStart, bool loop, std::chrono::nanoseconds period) {
  state::PollRecord& r = record_;
  const int64_t at = unixSeconds(pollStart);
  const int64_t interval = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  at_ = pollStart;
  const PollCounts counts = ledger.counts();
  const char* mode = loop ? "loop" : "once";
  if (r.Mode != mode || r.Interval != interval || r.Unchanged != counts.unchanged || r.Updated != counts.updated ||
      r.Repaired != counts.repaired || r.Failed != counts.failed || r.Owed != counts.owed) {
    changed_ = true;
  }
  r.At = at;
  r.Mode = mode;
  r.Interval = interval;
  r.Unchanged = counts.unchanged;
  r.Updated = counts.updated;
  r.Repaired = counts.repaired;
  r.Failed = counts.failed;
  r.Owed = counts.owed;

  // Every outcome first: entries sharing a state key share a line, and a
  // failure of one is not covered by a success of another, whichever of them
  // comes first in the configuration.
  const state::Owed owedAfter = ledger.owedAfter();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const config::SSLConfig& entry = entries_[i];
    state::PollOutcome outcome = state::PollOutcome::unchanged;
    switch (ledger.result(entry, owedAfter)) {
      case EntryResult::left:
        outcomes_[i] = -1;
        continue;
      case EntryResult::unchanged:
        break;
      case EntryResult::updated:
        outcome = state::PollOutcome::updated;
        break;
      case EntryResult::repaired:
        outcome = state::PollOutcome::repaired;
        break;
      case EntryResult::failed: {
        outcome = state::PollOutcome::failed;
        bool owes = false;
        for (const config::Service& svc : entry.Service) owes = owes || owedAfter.contains(svc.Name);
        if (owes && !syncFailed_[i]) outcome = state::PollOutcome::owed;
        break;
      }
    }
    outcomes_[i] = static_cast<int8_t>(outcome);
    if (!state::pollSucceeded(outcome)) marked_[firstOf_[i]] = 1;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (outcomes_[i] < 0) continue;
    const config::SSLConfig& entry = entries_[i];
    state::EntryPoll& line = *lines_[i];
    const auto outcome = static_cast<state::PollOutcome>(outcomes_[i]);
    if (state::pollSucceeded(outcome)) {
      if (marked_[firstOf_[i]]) continue;
      if (line.Outcome != outcome) changed_ = true;
      line.Outcome = outcome;
      line.LastSuccess = at;
      line.FailingSince = 0;
      continue;
    }
    std::string text = entryTexts_[i];
    for (const config::Service& svc : entry.Service) {
      if (!text.empty()) break;
      if (auto it = unitTexts_.find(svc.Name); it != unitTexts_.end()) text = it->second;
    }
    // A unit still owed from an earlier poll that this one did not get to
    // run says why only then; the text of that poll stands.
    if (text.empty()) text = !line.Error.empty() ? line.Error : "a service action of the entry is still owed";
    if (line.Outcome != outcome || line.Error != text) changed_ = true;
    if (state::pollSucceeded(line.Outcome) || line.FailingSince == 0) line.FailingSince = at;
    line.Outcome = outcome;
    line.FailedAt = at;
    line.Error = std::move(text);
  }
  // Once mode writes every run; a loop refreshes an unchanged record every
  // 1.5 intervals, every second poll on its grid.
  if (!loop || !writtenAt_ || pollStart - *writtenAt_ >= period + period / 2) changed_ = true;
  return changed_;
}

base::Status PollRecorder::save() {
  if (auto st = state::SavePolls(path_, record_); !st) {
    changed_ = true;
    return st;
  }
  changed_ = false;
  writtenAt_ = at_;
  return {};
}

}  // namespace quorvalin::agent
