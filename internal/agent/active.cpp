// The certificate the service marks active for an entry: the serial from the
// summary list and the record that goes with it.

#include <fmt/core.h>

#include "internal/agent/reader.h"
#include "internal/agent/files.h"

namespace quorvalin::agent {

base::Result<std::string> activeSerial(const std::vector<api::CertSummary>& list, const std::string& name) {
  // Only the first active element counts, even when its serial is empty.
  for (const api::CertSummary& s : list) {
    if (!s.Active) continue;
    if (s.Serial.empty()) break;
    return s.Serial;
  }
  return base::fail("no active certificate found from /api/v1/cert/" + name);
}

base::Result<CertRecord> activeRecord(const base::Context& ctx, CertReader& reader, const std::string& name,
                                      const std::string& serial) {
  auto detail = reader.GetBySerial(ctx, name, serial);
  if (!detail) return base::fail(detail.error());
  if (!(*detail)->Active) return base::fail(fmt::format("certificate {}/{} is not active", name, serial));
  return detail;
}

}  // namespace quorvalin::agent
