// How the certificate service is reached: the one place the API client is
// built from the configuration, for the daemon, quorvalinctl's plan and
// check alike. A new setting of how the service is reached is wired here.
#pragma once

#include <memory>

#include "internal/api/client.h"
#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// The API client for `server`: its base URL, time-out, agent token and how
// many requests a poll has in flight at once. Fails
// with api::New's errors, unchanged.
[[nodiscard]] base::Result<std::unique_ptr<api::Client>> NewServiceClient(const config::ServerConfig& server);

}  // namespace quorvalin::agent
