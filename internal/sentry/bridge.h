// The log bridge: a log handler that forwards records to the error-reporting
// service, as events or as log entries by level.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/log.h"

namespace quorvalin::sentry {

struct BridgeOptions {
  // Records at these levels become events.
  std::vector<base::Level> EventLevels{base::kLevelError, base::kLevelFatal};
  // Records at these levels become log entries.
  std::vector<base::Level> LogLevels{base::kLevelWarn, base::kLevelInfo};
  // Adds the source location of the logging call.
  bool AddSource = true;
};

// A handler over CurrentHub() that accepts a record exactly when its level is in
// one of the two lists. An event gets the record's level, message and time, the
// logger name "quorvalin", an "err" or "error" attribute holding an error as its
// exception and the other attributes as extra; a log entry gets the attributes
// as typed log attributes. Safe across threads.
std::shared_ptr<base::Handler> NewLogBridge(const BridgeOptions& options);

}  // namespace quorvalin::sentry
