// What the next poll would do, worked out with GET requests only: which entries
// change, which files would be replaced, which service actions would run and
// which would be held back. Nothing is written and no command is run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/decide.h"
#include "internal/agent/files.h"
#include "internal/agent/reader.h"
#include "internal/agent/serviceclient.h"
#include "internal/base/context.h"
#include "internal/config/types.h"
#include "internal/state/owed.h"
#include "internal/state/state.h"
#include "internal/state/owedhooks.h"
#include "internal/state/written.h"

namespace quorvalin::overview {

// unchanged, update or fail, decided by the daemon's own step.
using EntryOutcome = agent::EntryOutcome;

// "unchanged", "update" or "fail".
[[nodiscard]] const char* EntryOutcomeName(EntryOutcome o);

// How a file compares with the bytes the daemon would write.
enum class FileChange {
  same,        // already holds them: left alone
  missing,     // does not exist: created
  differs,     // holds other bytes: replaced
  unreadable,  // cannot be read: the daemon writes it anyway
};

// "same", "missing", "differs" or "unreadable".
[[nodiscard]] const char* FileChangeName(FileChange c);

struct FilePlan {
  std::string path;
  agent::FileRole role = agent::FileRole::full;
  uint32_t mode = 0;
  FileChange change = FileChange::same;
  std::string drift;  // for repair: what drifted ("missing", "mode", ...); empty otherwise
  bool write() const { return change != FileChange::same; }
};

struct EntryPlan {
  std::string name;
  std::string id;
  std::string ref;       // dependency reference
  std::string stateKey;
  EntryOutcome outcome = EntryOutcome::unchanged;
  std::optional<std::string> recordedSerial;
  std::string activeSerial;           // empty when the summary gave none
  std::optional<std::string> expires; // the service's expiry of the active certificate
  std::string error;                  // for fail: the text the daemon logs, `ssl "REF": CAUSE`
  std::vector<FilePlan> files;        // for update
};

// run, skip or held back, decided by the daemon's own step.
using ServiceOutcome = agent::ServiceOutcome;

// "run", "skip" or "held_back".
[[nodiscard]] const char* ServiceOutcomeName(ServiceOutcome o);

struct ServicePlan {
  std::string name;
  std::string action;
  ServiceOutcome outcome = ServiceOutcome::run;
  // The commands in order; for reload_or_restart the restart runs only when
  // the reload fails.
  std::vector<std::string> commands;
  std::vector<std::string> blockedBy;  // failing references, byte order
  std::string error;                   // for held_back: the daemon's error text
};

// A deploy hook the poll would run (never run by the plan).
struct HookPlan {
  std::string ref;                   // the entry's dependency reference
  std::vector<std::string> command;  // as configured
  std::string event;                 // "updated" or "repaired"
  bool owed = false;                 // owed since an earlier poll
};

struct PollPlan {
  std::vector<EntryPlan> entries;   // configuration order
  std::vector<ServicePlan> services;  // the order the daemon acts on them
  std::vector<HookPlan> hooks;        // the order the daemon runs them, after the services
  bool saveState = false;           // some serial would be recorded

  bool failures() const;
  bool changes() const;
};

// Plans one poll of cfg against the recorded serials of st, reading the service
// through reader. Entries are taken in order and decided by the daemon's own
// decision step: a per-poll memo of answers, serials recorded in memory as
// entries succeed (so entries sharing a state key see each other), later writes
// of a path seeing the bytes of earlier ones. Every entry whose serial changes
// queues its services, whether or not its files differ. st is not changed.
// With `written` (the daemon's record of what it wrote), the files of
// entries whose serial is current are checked for drift as the daemon checks
// them, and the repairs it would make are planned. With `owed` (the actions
// repairs still owe), those units are queued as the daemon queues them. The
// hooks of the entries that change, and with `owedHooks` those still owed, are
// listed as the daemon would run them; none is run.
[[nodiscard]] PollPlan Plan(const base::Context& ctx, const config::Config& cfg, const state::State& st,
                            agent::CertReader& reader, const state::Written* written = nullptr,
                            const state::Owed* owed = nullptr, const state::OwedHooks* owedHooks = nullptr);

// Without detailed: 0, or 1 when some entry or service would fail. With
// detailed: 1 for a failure, else 2 when anything would change, else 0.
[[nodiscard]] int PlanExitCode(const PollPlan& plan, bool detailed);

}  // namespace quorvalin::overview

namespace quorvalin::overview {

using agent::ClientReader;
using agent::NewServiceClient;

}  // namespace quorvalin::overview
