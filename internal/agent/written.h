// The record of written files as a run keeps it: what each target path held
// when it was last written or confirmed, and the settings that decided its
// bytes (state/written.h has the file). Changes are noted as a poll makes them
// and reach the file with the poll's save.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/state/state.h"
#include "internal/state/written.h"

namespace quorvalin::agent {

class WrittenRecord {
 public:
  // What is recorded now.
  [[nodiscard]] const state::Written& contents() const { return written_; }
  // Takes `loaded` as the record, unchanged since it was read.
  void reset(state::Written loaded);
  // Notes that `path` holds `file`, its bytes decided by `settings`.
  void note(const std::string& path, const state::WrittenFile& file, std::string settings);
  // Forgets what was known of `path`.
  void forget(const std::string& path);
  // Counts the record as changed, so the next save writes it whole (a record
  // that could not be read is rebuilt that way).
  void markChanged() { changed_ = true; }
  // Writes the record beside the state file at `statePath` when it changed
  // since the last save. Afterwards it counts as saved, whether or not the
  // write worked: a failure is retried only with the next change.
  [[nodiscard]] base::Status save(const std::string& statePath);
  // Counts the record as saved without writing it (the state file's save
  // failed, which stands for both).
  void markSaved() { changed_ = false; }
  // Whether a change waits for the next save.
  [[nodiscard]] bool changed() const { return changed_; }
  // Lays the record out anew beside the serials of `st`, so that what stays
  // between polls lies together on the heap (state::Repack).
  void repack(state::State& st);

 private:
  state::Written written_;
  bool changed_ = false;
};

}  // namespace quorvalin::agent
