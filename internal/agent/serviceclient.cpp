// The API client as the configuration describes the service.

#include "internal/agent/serviceclient.h"

namespace quorvalin::agent {

base::Result<std::unique_ptr<api::Client>> NewServiceClient(const config::ServerConfig& server) {
  return api::New(server.BaseURL, server.Timeout.value(),
                  {api::WithAgentToken(server.AgentToken), api::WithParallel(server.parallel())});
}

}  // namespace quorvalin::agent
