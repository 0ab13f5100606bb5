// The four reports as people read them (tables) and as programs read them
// (JSON). The JSON shapes are documented in docs/quorvalinctl.md; a change to
// them is a change of that document's schema version.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/overview/check.h"
#include "internal/overview/plan.h"
#include "internal/overview/status.h"

namespace quorvalin::overview {

// The "schema" member of every JSON document.
inline constexpr int kSchemaVersion = 1;

[[nodiscard]] std::string CheckText(const std::vector<Finding>& findings, bool colour);
[[nodiscard]] nlohmann::ordered_json CheckJSON(const std::string& configPath, const std::vector<Finding>& findings);

[[nodiscard]] std::string PlanText(const PollPlan& plan, bool colour);
[[nodiscard]] nlohmann::ordered_json PlanJSON(const std::string& statePath, const PollPlan& plan);

// The first line, "QUORVALIN LEVEL - ...", as a monitoring system shows it.
[[nodiscard]] std::string StatusSummary(const StatusReport& report);
[[nodiscard]] std::string StatusText(const StatusReport& report, bool colour);
[[nodiscard]] nlohmann::ordered_json StatusJSON(const StatusReport& report);

// A Unix time as RFC 3339 in UTC, "2026-03-01T10:00:00Z".
[[nodiscard]] std::string RFC3339(int64_t t);

// A file mode as four octal digits, "0640".
[[nodiscard]] std::string ModeText(uint32_t mode);

// The user database's name for a user or group id (getpwuid_r, getgrgid_r),
// for the OWNER and GROUP columns of status, which show "name (id)" or the id
// alone. Replaceable by tests.
extern std::function<std::optional<std::string>(int64_t uid)> userName;
extern std::function<std::optional<std::string>(int64_t gid)> groupName;

}  // namespace quorvalin::overview
