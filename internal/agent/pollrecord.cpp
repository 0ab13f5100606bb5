#include "internal/agent/pollrecord.h"

#include <utility>

#include "internal/agent/reader.h"

namespace quorvalin::agent {

PollRecorder::PollRecorder(const std::vector<config::SSLConfig>& entries, std::string path, state::PollRecord loaded)
    : entries_(entries),
      path_(std::move(path)),
      record_(std::move(loaded)),
      entryTexts_(entries.size()),
      syncFailed_(entries.size()),
      marked_(entries.size()) {
  // One pass: each entry's key looked up once in the loaded record and once
  // in the kept one.
  std::map<std::string, state::EntryPoll> kept;
  lines_.reserve(entries_.size());
  firstOf_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::string key = sslStateKey(entries_[i]);
    auto old = record_.ByKey.find(key);
    auto [it, added] = kept.try_emplace(std::move(key));
    size_t first = i;
    if (added) {
      if (old != record_.ByKey.end()) it->second = std::move(old->second);
    } else {
      // Entries sharing a state key are rare: the first of them is searched for.
      first = 0;
      while (lines_[first] != &it->second) ++first;
    }
    lines_.push_back(&it->second);
    firstOf_.push_back(first);
  }
  record_.ByKey = std::move(kept);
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

  const state::Owed owedAfter = ledger.owedAfter();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const config::SSLConfig& entry = entries_[i];
    state::EntryPoll& line = *lines_[i];
    state::PollOutcome outcome = state::PollOutcome::unchanged;
    switch (ledger.result(entry, owedAfter)) {
      case EntryResult::left:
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
    // Entries sharing a state key share a line: a failure of one is not
    // covered by a success of the other.
    if (state::pollSucceeded(outcome)) {
      if (marked_[firstOf_[i]]) continue;
      if (line.Outcome != outcome) changed_ = true;
      line.Outcome = outcome;
      line.LastSuccess = at;
      line.FailingSince = 0;
      continue;
    }
    marked_[firstOf_[i]] = 1;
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
