// Service actions: one action per service and poll, the strongest winning,
// the dependency index of services on entries and the services held back
// while an entry they depend on failed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// service name -> dependency references of the entries that list it
using DependencyIndex = std::map<std::string, std::set<std::string>>;
// service name -> selected action; std::map keeps the names in byte order
using ServiceTable = std::map<std::string, std::string>;

// The action kept when a service is named again (the higher rank wins; an
// unknown action, once stored, stays).
std::string selectServiceAction(const std::string& current, const std::string& next);
// "name:id", or the one of them that is not empty.
std::string sslDependencyRef(const config::SSLConfig& entry);
DependencyIndex serviceDepsByName(const std::vector<config::SSLConfig>& entries);
// Adds the services of a changed entry to the table.
void collectServices(const config::SSLConfig& entry, ServiceTable& table);
// The failed references the service depends on, in byte order.
std::vector<std::string> blockedDependencies(const std::string& service, const DependencyIndex& deps,
                                             const std::set<std::string>& failed);
// Runs one action through the service manager.
base::Status runServiceAction(const base::Context& ctx, const std::string& service, const std::string& action);

}  // namespace quorvalin::agent
