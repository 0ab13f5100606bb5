// The files of an update or a repair, through a sink.

#include "internal/agent/apply.h"

#include "internal/agent/drift.h"

namespace quorvalin::agent {

// Carries a decision's files through the sink and reports what came of each. The pointers
// filesToWrite takes into `d` tie the steps together: replace answers in their order, and
// wasRewritten finds a file's flag by address, so `d` must outlive the result. replace runs first
// and is passed over when there are no bytes to write, then settle runs either way.
base::Result<AppliedEntry> applyEntryFiles(const config::SSLConfig& entry, const EntryDecision& d, FileSink& sink) {
  const std::vector<const OutputFile*> writes = filesToWrite(d);
  std::vector<bool> rewritten(writes.size(), false);
  if (!writes.empty()) {
    auto replaced = sink.replace(writes, d.owner);
    if (!replaced) return base::fail(replaced.error());
    rewritten = std::move(*replaced);
    // A sink that answers with fewer flags than files leaves the rest false, so wasRewritten's
    // index stays in range.
    rewritten.resize(writes.size(), false);
  }
  if (auto st = sink.settle(entry, d); !st) return base::fail(st.error());

  auto wasRewritten = [&](const OutputFile* f) {
    for (size_t i = 0; i < writes.size(); ++i) {
      if (writes[i] == f) return static_cast<bool>(rewritten[i]);
    }
    return false;
  };
  AppliedEntry out;
  for (const OutputFile& f : d.files) {
    const bool rw = wasRewritten(&f);
    out.changed = out.changed || rw;
    out.files.push_back(AppliedFile{&f, rw, 0});
  }
  for (const FileCheck& c : d.checks) {
    const bool rw = wasRewritten(&c.file);
    out.changed = out.changed || rw;
    unsigned drift = c.drift;
    if (rw && (drift & (kDriftMissing | kDriftContent | kDriftNewPath)) == 0) drift |= kDriftContent;
    if (drift == 0) continue;
    out.files.push_back(AppliedFile{&c.file, rw, drift});
  }
  return out;
}

std::string repairedFilesText(const AppliedEntry& applied) {
  std::string out;
  for (const AppliedFile& f : applied.files) {
    if (f.drift == 0) continue;
    if (!out.empty()) out += "; ";
    out += f.file->path + " (" + driftText(f.drift) + ")";
  }
  return out;
}

}  // namespace quorvalin::agent
