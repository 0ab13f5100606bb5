// The one way an update or a repair reaches an entry's files, for the daemon
// and for quorvalinctl's plan alike: which files are written, which of them
// get new bytes, whether the entry changed and what a repair put right. The
// writing itself is the sink's: the daemon's replaces the files and settles
// their mode, owner and record; the plan's compares them with the disk. So
// the plan cannot list other files than the daemon writes.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/decide.h"
#include "internal/agent/files.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::agent {

class FileSink {
 public:
  virtual ~FileSink() = default;
  // Puts `files` in place as one step, giving each `own`, or tells what that
  // would do: for each file, in order, whether its bytes change.
  [[nodiscard]] virtual base::Result<std::vector<bool>> replace(const std::vector<const OutputFile*>& files,
                                                                const fsatomic::Ownership& own) = 0;
  // After replace (or without it when no bytes are written): gives the
  // entry's files their mode and owner where only those differ and notes what
  // they hold.
  [[nodiscard]] virtual base::Status settle(const config::SSLConfig& entry, const EntryDecision& d) = 0;
};

struct AppliedFile {
  const OutputFile* file = nullptr;  // points into the decision
  bool rewritten = false;            // its bytes were replaced
  // A repair: what differed, "content" included for bytes rewritten that no
  // check had seen drift (a record re-bundled under the same serial).
  unsigned drift = 0;
};

struct AppliedEntry {
  bool changed = false;  // some file's bytes were replaced
  // An update: every file; a repair: every file rewritten or put right.
  std::vector<AppliedFile> files;
};

// Writes the files `d` (an update or a repair) wants through `sink`, then
// settles them. A failure of either fails the entry with it as the cause.
[[nodiscard]] base::Result<AppliedEntry> applyEntryFiles(const config::SSLConfig& entry, const EntryDecision& d,
                                                         FileSink& sink);

// The "files" of the "repaired certificate files" record: "PATH (DRIFT)" for
// each file, joined by "; ".
[[nodiscard]] std::string repairedFilesText(const AppliedEntry& applied);

}  // namespace quorvalin::agent
