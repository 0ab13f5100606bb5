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
using ServiceTable = std::map<std::string, config::ServiceAction>;

// The action kept when a service is named again: the stronger one.
[[nodiscard]] config::ServiceAction selectServiceAction(config::ServiceAction current, config::ServiceAction next);
// "name:id", or the one of them that is not empty. Names and ids come trimmed
// from the loader.
[[nodiscard]] std::string sslDependencyRef(const config::SSLConfig& entry);
[[nodiscard]] DependencyIndex serviceDepsByName(const std::vector<config::SSLConfig>& entries);
// Adds the services of an entry with a new serial to the table.
void collectServices(const config::SSLConfig& entry, ServiceTable& table);
// Adds the owed services to the table, each with the strongest action the
// entries that name it give it. A unit no entry names any more is owed
// nothing.
void collectOwed(const std::vector<config::SSLConfig>& entries, const std::set<std::string>& owed,
                 ServiceTable& table);
// The failed references the service depends on, in byte order.
[[nodiscard]] std::vector<std::string> blockedDependencies(const std::string& service, const DependencyIndex& deps,
                                                           const std::set<std::string>& failed);
// The error of a service held back because entries it depends on failed:
// "service %q: action %q skipped because dependent ssl updates failed: REFS",
// the references joined by ", ".
[[nodiscard]] base::Error heldBackError(const std::string& service, config::ServiceAction action,
                                        const std::vector<std::string>& blocked);
// Runs one action through the service manager; "none" runs nothing.
[[nodiscard]] base::Status runServiceAction(const base::Context& ctx, const std::string& service,
                                            config::ServiceAction action);
// The commands runServiceAction runs for an action, in order, as
// "systemctl VERB UNIT"; for reload_or_restart the restart runs only when the
// reload fails.
[[nodiscard]] std::vector<std::string> serviceCommands(const std::string& service, config::ServiceAction action);

}  // namespace quorvalin::agent
