// The decisions of a poll, made once for the daemon and for quorvalinctl's
// plan: what the service marks active for an entry, what would be written and
// why not; which service actions run, which are skipped and which are held
// back. The agent applies the decisions; the plan only reports them, so the two
// can never drift apart.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/drift.h"
#include "internal/agent/files.h"
#include "internal/agent/reader.h"
#include "internal/agent/services.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/fsatomic/write.h"
#include "internal/state/state.h"

namespace quorvalin::agent {

enum class EntryOutcome {
  unchanged,  // the active serial is the recorded one
  update,     // a new serial: the files are (re)written and the serial recorded
  repair,     // the serial is current but files drifted: they are written or fixed again
  fail,       // the entry cannot be brought up to date; `cause` says why
};

struct EntryDecision {
  EntryOutcome outcome = EntryOutcome::unchanged;
  std::string ref;                      // dependency reference
  std::string stateKey;                 // key of the serial in the state
  std::optional<std::string> recorded;  // the serial recorded before this poll
  std::string active;                   // the active serial; empty when the summary gave none
  CertRecord record;                    // update: the active record
  fsatomic::Ownership owner;            // update: owner and group of the files
  std::vector<OutputFile> files;        // update: the files with their bytes, in writing order
  std::optional<base::Error> cause;     // fail: the cause, not yet wrapped with the reference
  // Current serial: how each file compares with the record, in writing order;
  // for a repair that rewrites, each file with its bytes.
  std::vector<FileCheck> checks;
};

// The files an update or a repair writes, in writing order: for an update its
// files, for a repair the checks' files once their bytes were built (none
// when only a mode or owner is put right). They point into `d`.
[[nodiscard]] std::vector<const OutputFile*> filesToWrite(const EntryDecision& d);

// Reads what the service marks active for `entry` through `reader` (the poll's
// memo) and decides against the serial recorded in `st`. For a new serial it
// fetches the record, resolves the ownership and builds the files, each step's
// failure failing the entry before anything could be written. Nothing is
// written and nothing recorded.
//
// With `drift`, the files of an entry whose serial is current are checked too:
// a file that is missing or holds other bytes makes the entry a repair, with
// the record of the current serial fetched and the files built again; a wrong
// mode, owner or group alone makes it a repair without bytes. A file whose
// bytes no record vouches for (the record lost, broken, without the file, or
// made under other byte settings) is compared with the record of the current
// serial, fetched once, and repaired when it differs.
[[nodiscard]] EntryDecision decideEntry(const base::Context& ctx, const config::SSLConfig& entry,
                                        const state::State& st, CertReader& reader, DriftChecker* drift = nullptr);

// The error a failed entry is reported with: `ssl "REF": CAUSE`.
[[nodiscard]] base::Error entryError(const EntryDecision& d);

enum class ServiceOutcome {
  run,       // the action runs
  skip,      // action "none": logged as skipped
  heldBack,  // an entry it depends on failed in this poll
};

struct ServiceDecision {
  std::string name;
  config::ServiceAction action = config::ServiceAction::reload_or_restart;
  ServiceOutcome outcome = ServiceOutcome::run;
  std::vector<std::string> blockedBy;  // heldBack: the failed references, byte order
};

// One decision per service of the table, in the order the daemon acts on
// them (byte order of the names).
[[nodiscard]] std::vector<ServiceDecision> decideServices(const ServiceTable& table, const DependencyIndex& deps,
                                                          const std::set<std::string>& failed);

}  // namespace quorvalin::agent
