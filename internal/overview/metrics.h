// The status facts as Prometheus text exposition, for the node_exporter
// textfile collector.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/overview/status.h"
#include "internal/state/probes.h"

namespace quorvalin::overview {

// The exposition of a report: HELP and TYPE lines, then one sample per entry or
// file, series in a fixed order and samples in configuration order. Series
// whose fact is unknown (a missing file, an unreadable certificate) are left
// out rather than guessed.
//
//   quorvalin_certificate_not_after_timestamp_seconds{entry,name,file,role}
//   quorvalin_certificate_info{entry,name,file,role,serial,subject}   1
//   quorvalin_file_present{entry,name,file,role}                      0 or 1
//   quorvalin_state_serial_info{entry,name,serial}                    1
//   quorvalin_state_matches_files{entry,name}                         0 or 1
//   quorvalin_key_matches_certificate{entry,name}                     0 or 1
//   quorvalin_certificate_probe_success{entry,name}                   0 or 1, entries with verify.connect
//   quorvalin_certificate_served_matches{entry,name}                  0 or 1, entries with verify.connect
//   quorvalin_certificate_probe_timestamp_seconds{entry,name}         Unix time of the daemon's probe
//   quorvalin_certificate_probe_age_seconds{entry,name}               report.now minus that time
//   quorvalin_hooks_owed{entry,name}                                  owed hooks, entries with exec
//   quorvalin_state_file_modified_timestamp_seconds                   Unix time
//   quorvalin_entry_last_success_timestamp_seconds{entry,name}        Unix time, from the daemon's record of polls
//   quorvalin_entry_last_poll_failed{entry,name}                      0 or 1, from that record
//   quorvalin_last_poll_timestamp_seconds                             Unix time of the daemon's last poll
//   quorvalin_poll_stale_threshold_seconds                            status's threshold (JudgePolls)
//
// The two probe times are there only for served facts read from the daemon's
// record (ServedStatus::observedAt).
[[nodiscard]] std::string RenderMetrics(const StatusReport& report);

// Gives each entry of a report made without probing the served facts of the
// daemon's last probe, as the record `seen` keeps them: those of the entry's
// state key, when they are about the address its verify.connect names now.
// Whether it serves the deployed certificate is the recorded served serial
// against the certificate file's now (unknown while that file is unreadable).
// Entries without verify.connect, without an outcome, or whose address has
// changed since get none. `cfg` is the configuration the report was made from
// (one entry per ssl entry, in order).
void AttachRecordedProbes(StatusReport& report, const config::Config& cfg, const state::Probes& seen);

// A label value with backslash, double quote and line feed escaped, and each
// byte that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string EscapeLabelValue(std::string_view v);

// Writes text to path with the daemon's atomic writer (mode 0644, the process's
// owner), so the collector never reads half a file. The folder must exist:
// "write PATH: folder DIR does not exist; ..." or "write PATH: DIR is not a
// folder" otherwise, and nothing is created.
[[nodiscard]] base::Status WriteTextfile(const std::string& path, const std::string& text);

}  // namespace quorvalin::overview
