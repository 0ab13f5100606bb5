// The status facts as Prometheus text exposition, for the node_exporter
// textfile collector.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/overview/status.h"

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
//   quorvalin_state_file_modified_timestamp_seconds                   Unix time
[[nodiscard]] std::string RenderMetrics(const StatusReport& report);

// A label value with backslash, double quote and line feed escaped, and each
// byte that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string EscapeLabelValue(std::string_view v);

// Writes text to path with the daemon's atomic writer (mode 0644, the process's
// owner), so the collector never reads half a file.
[[nodiscard]] base::Status WriteTextfile(const std::string& path, const std::string& text);

}  // namespace quorvalin::overview
