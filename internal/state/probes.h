// The record of what the daemon's TLS probes of verify.connect last saw, one
// outcome per entry, kept in a file of its own beside the state file:
//
//   {"probes": {"KEY": {"address": "127.0.0.1:443", "at": 1700000000,
//                       "served_serial": "0A1B", "matches": true, "error": ""}}}
//
// The daemon probes after it deployed an entry's files and acted on its
// services; the record lets quorvalinctl's metrics report that outcome from a
// unit that has no network, together with its age, instead of probing again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/error.h"

namespace quorvalin::state {

struct ProbeOutcome {
  std::string Address;       // verify.connect at the time of the probe
  int64_t At = 0;            // Unix seconds of the last probe
  std::string ServedSerial;  // serial of the served leaf; empty when none was served
  bool Matches = false;      // the served leaf was the certificate written
  std::string Error;         // why the last probe got no certificate; empty when it got one

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

struct Probes {
  // State key of an entry -> its last probe's outcome.
  std::map<std::string, ProbeOutcome> ByKey;

  friend bool operator==(const Probes&, const Probes&) = default;
};

// The record's path for a state file: "STATE.probes" in the same folder.
[[nodiscard]] std::string ProbesPath(const std::string& statePath);

// Reads the record at `path`. A missing file gives an empty record; other
// failures read "read probe record PATH: ..." or "decode probe record PATH: ...".
[[nodiscard]] base::Result<Probes> LoadProbes(const std::string& path);

// Sets `key`'s outcome in the record at `path` and replaces the file (mode
// 0600) through the state file's writer. A record that cannot be read is
// replaced by one holding this outcome alone: it only ever says what the last
// probes saw.
[[nodiscard]] base::Status RecordProbe(const std::string& path, const std::string& key, const ProbeOutcome& outcome);

}  // namespace quorvalin::state
