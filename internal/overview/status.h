// The state of the deployed files: the state file, and each entry's files with
// their certificates, keys, chains, modes and owners, judged the way a
// monitoring plugin reports (OK, WARNING, CRITICAL, UNKNOWN). Entries with
// verify.connect also get one TLS probe of what their address serves, unless
// the options turn probing off; everything else is local files only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/files.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/state/polls.h"
#include "internal/x509/certinfo.h"

namespace quorvalin::overview {

// Monitoring-plugin levels; the values are the exit statuses.
enum class Level { ok = 0, warning = 1, critical = 2, unknown = 3 };

// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
[[nodiscard]] const char* LevelName(Level l);
// The graver of two levels: CRITICAL over UNKNOWN over WARNING over OK.
[[nodiscard]] Level Worse(Level a, Level b);

struct Problem {
  Level level = Level::ok;
  std::string message;
};

struct CertStatus {
  x509::CertFacts facts;
  int64_t daysLeft = 0;              // whole days until notAfter, negative once expired
  std::optional<bool> matchesState;  // unset when the state records no serial
  size_t chainLength = 0;            // certificates in the file, the leaf included
  x509::ChainOrder order = x509::ChainOrder::leafOnly;
};

struct FileStatus {
  std::string path;
  agent::FileRole role = agent::FileRole::full;
  bool exists = false;
  std::optional<uint32_t> mode;  // permission bits found
  uint32_t expectedMode = 0;     // as the daemon writes the file
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
  std::optional<int64_t> expectedUID;  // set when access.owner is configured
  std::optional<int64_t> expectedGID;  // set when access.owner or access.group is
  std::optional<CertStatus> cert;      // the first certificate of a full or cert file
  bool hasKey = false;                 // a full or key file holds a readable private key
  Level level = Level::ok;
  std::vector<Problem> problems;
};

// What an entry's verify.connect address serves, from one probe.
struct ServedStatus {
  std::string address;                // verify.connect
  std::string serverName;             // verify.server_name, the SNI sent; empty for none
  std::optional<std::string> serial;  // the served leaf's serial; unset when the probe failed
  std::optional<bool> matches;        // the served leaf is the deployed one; unset when either is unknown
  std::string error;                  // why the probe failed; empty when it succeeded
  std::optional<int64_t> observedAt;  // Unix seconds of the daemon's probe this was read from; unset for one of our own
};

struct EntryStatus {
  std::string name;
  std::string id;
  std::string ref;  // the dependency reference, as the daemon names the entry
  std::string stateKey;
  std::optional<std::string> stateSerial;
  std::vector<FileStatus> files;
  std::optional<bool> keyMatches;    // unset when certificate or key could not be read
  std::optional<bool> stateMatches;  // every certificate read has the recorded serial
  std::optional<ServedStatus> served;  // set only when verify.connect was probed
  size_t hooks = 0;                    // deploy hooks configured
  size_t owedHooks = 0;                // of those, owed since a repair whose hook failed
  std::optional<state::EntryPoll> lastPoll;  // the daemon's record of its last poll of the entry
  Level level = Level::ok;
  std::vector<Problem> problems;     // those of the entry as a whole
};

// Once mode's period when nothing else is known: the packaged
// quorvalin-once.timer runs it every 15 minutes (OnCalendar=*:00/15).
inline constexpr int64_t kOnceTimerSeconds = 15 * 60;

// The daemon's own health, from its record of polls (state/polls.h).
struct PollHealth {
  std::string path;                         // the record's path
  std::optional<state::PollRecord> record;  // unset when it is missing or cannot be read
  int64_t staleAfter = 0;                   // seconds without a successful poll before CRITICAL; 0 without a record
};

struct StatusReport {
  std::string statePath;
  std::optional<int64_t> stateModified;  // Unix seconds; unset when there is no state file
  int64_t now = 0;
  int warnDays = 21;
  int critDays = 7;
  std::vector<EntryStatus> entries;
  PollHealth poll;
  std::vector<Problem> problems;  // those of the daemon as a whole (its record of polls)
  Level level = Level::ok;
};

struct StatusOptions {
  int warnDays = 21;  // WARNING when a certificate expires in fewer days
  int critDays = 7;   // CRITICAL when it expires in fewer days, or has expired
  int64_t now = 0;    // Unix seconds
  // Probe the verify.connect address of entries that have one, each bounded by
  // server.timeout. Off, nothing about serving is looked at or judged.
  bool probe = true;
};

// The threshold of JudgePolls when none is given: 3 poll intervals for the
// loop, 3 timer periods (kOnceTimerSeconds) for once mode, as `record` says
// which mode ran.
[[nodiscard]] int64_t DefaultStaleAfter(const state::PollRecord& record);

// Judges the daemon's record of polls (state::PollsPath of the report's state
// path) into `report`, made by Status at `report.now`: the daemon's problems
// and each entry's last poll. An entry whose last poll failed is WARNING with
// the failure's text; one, or the daemon, without a successful poll (any
// poll) for longer than `staleAfter` seconds is CRITICAL. A missing or
// unreadable record is UNKNOWN for the daemon and leaves the entries' file
// checks as they are.
void JudgePolls(StatusReport& report, std::optional<int64_t> staleAfter = std::nullopt);

// Reads the state file with the daemon's loader and looks at every entry's
// files, then probes what the entries with verify.connect serve (through
// agent::probeServedLeaf; cancelling ctx ends a probe at once). Fails only when the state file cannot be read or decoded (the loader's
// error); every other problem is a Problem of its file or entry.
[[nodiscard]] base::Result<StatusReport> Status(const base::Context& ctx, const config::Config& cfg,
                                                const std::string& statePath, const StatusOptions& options);
// The same, with probes that nothing cancels.
[[nodiscard]] base::Result<StatusReport> Status(const config::Config& cfg, const std::string& statePath,
                                                const StatusOptions& options);

}  // namespace quorvalin::overview
