// One poll over the configured entries, for the daemon and for quorvalinctl's
// plan alike: each entry decided (decide.h) against the serials in memory and
// handed to an applier; a new serial recorded in memory once its files are in
// place, so entries sharing a state key see each other; the services of an
// entry queued when its serial is new or its bytes were rewritten; and, after
// the last entry, the owed actions queued and the service phase decided
// against the references that failed. The daemon's applier writes the files
// and acts; the plan's compares them with the disk.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/apply.h"
#include "internal/agent/decide.h"
#include "internal/agent/drift.h"
#include "internal/agent/reader.h"
#include "internal/agent/services.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/state/owed.h"
#include "internal/state/state.h"
#include "internal/state/written.h"

namespace quorvalin::agent {

// What a fold does with each entry.
class PollApplier {
 public:
  virtual ~PollApplier() = default;
  // True when the poll is to end here: asked before each entry and after an
  // entry whose decision failed (a request cut short by a stop).
  [[nodiscard]] virtual bool stopped() const { return false; }
  // Before each entry is decided.
  virtual void begin(const config::SSLConfig& entry) { (void)entry; }
  // Where the files of an update or a repair go (apply.h): the fold decides
  // which files, the sink writes them or tells what writing would change. A
  // failure fails the entry with it as the cause.
  [[nodiscard]] virtual FileSink& sink() = 0;
  // The entry as it ended; `applied` for an update or a repair whose files
  // were applied.
  virtual void settled(const config::SSLConfig& entry, const EntryDecision& d, const AppliedEntry* applied) = 0;
};

struct PollFold {
  size_t reached = 0;                     // entries taken before a stop (all of them without one)
  ServiceTable table;                     // the services queued, the owed ones included
  std::set<std::string> failed;           // the references of the entries that failed
  std::vector<ServiceDecision> services;  // the service phase as decided
};

// Folds one poll of `entries`, reading the service through `reader` (with a
// memo for the poll) and recording new serials in `serials`. With `drift`,
// the files of entries whose serial is current are checked too; with `owed`,
// those units are queued as well.
[[nodiscard]] PollFold foldPoll(const base::Context& ctx, const std::vector<config::SSLConfig>& entries,
                                state::State& serials, CertReader& reader, DriftChecker* drift,
                                const state::Owed* owed, PollApplier& applier);

}  // namespace quorvalin::agent
