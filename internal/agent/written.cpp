// The record of written files through a run.

#include "internal/agent/written.h"

#include <utility>

#include "internal/state/repack.h"

namespace quorvalin::agent {

// Tracks written files and their settings by path, with one flag that lets save return early.
// Noting or forgetting a path raises the flag only when an entry really changes.
void WrittenRecord::repack(state::State& st) { state::Repack(st, written_); }

void WrittenRecord::reset(state::Written loaded) {
  written_ = std::move(loaded);
  changed_ = false;
}

void WrittenRecord::note(const std::string& path, const state::WrittenFile& file, std::string settings) {
  // An existing entry is left as it is by try_emplace, so a differing one is overwritten below.
  auto [it, added] = written_.Files.try_emplace(path, file);
  if (added || it->second != file) {
    it->second = file;
    changed_ = true;
  }
  auto set = written_.Settings.find(path);
  if (set != written_.Settings.end() && set->second == settings) return;
  written_.Settings.insert_or_assign(path, std::move(settings));
  changed_ = true;
}

void WrittenRecord::forget(const std::string& path) {
  // The erase stands left of || so that it runs even when changed_ is already true; swapped,
  // short-circuiting would keep the entry.
  changed_ = written_.Files.erase(path) > 0 || changed_;
  changed_ = written_.Settings.erase(path) > 0 || changed_;
}

base::Status WrittenRecord::save(const std::string& statePath) {
  if (!changed_) return {};
  changed_ = false;
  if (auto st = written_.Save(state::WrittenPath(statePath)); !st) {
    return base::fail(base::wrap("save written-files record", st.error()));
  }
  return {};
}

}  // namespace quorvalin::agent
