// Service actions: one action per service and poll, the strongest winning, and
// services held back while an entry they depend on failed in the same poll.

#include <fmt/core.h>

#include "internal/agent/services.h"
#include "internal/base/text.h"
#include "internal/systemd/systemd.h"

namespace quorvalin::agent {

namespace {

std::string joinRefs(const std::vector<std::string>& refs) {
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ", ";
    out += refs[i];
  }
  return out;
}

}  // namespace

// The ranking rests on the declaration order of the enumerators, compared with a plain >: none,
// reload, reload_or_restart, restart from weakest to strongest. Reordering them would silently
// change which action wins. On a tie the current action stays.
config::ServiceAction selectServiceAction(config::ServiceAction current, config::ServiceAction next) {
  return next > current ? next : current;
}

std::string sslDependencyRef(const config::SSLConfig& entry) {
  if (entry.ID.empty()) return entry.Name;
  if (entry.Name.empty()) return entry.ID;
  return entry.Name + ":" + entry.ID;
}

// The references sit in a set, so an entry that lists the same service twice adds its reference
// once. They are built with sslDependencyRef, and blockedDependencies later matches them byte for
// byte, so the failed set it is given must use the same form.
DependencyIndex serviceDepsByName(const std::vector<config::SSLConfig>& entries) {
  DependencyIndex deps;
  for (const config::SSLConfig& entry : entries) {
    const std::string ref = sslDependencyRef(entry);
    for (const config::Service& svc : entry.Service) {
      // A service without a name is passed over, so the index never gains an entry under the empty
      // key.
      if (svc.Name.empty()) continue;
      deps[svc.Name].insert(ref);
    }
  }
  return deps;
}

void collectServices(const config::SSLConfig& entry, ServiceTable& table) {
  for (const config::Service& svc : entry.Service) {
    if (svc.Name.empty()) continue;
    // emplace leaves an existing row as it is and returns an iterator to it, so the next line
    // merges instead of overwriting. If nginx is in the table with reload and this entry asks for
    // restart, the row becomes restart; in the opposite order it stays restart.
    auto [it, added] = table.emplace(svc.Name, svc.Kind);
    if (!added) it->second = selectServiceAction(it->second, svc.Kind);
  }
}

void collectOwed(const std::vector<config::SSLConfig>& entries, const std::set<std::string>& owed,
                 ServiceTable& table) {
  if (owed.empty()) return;
  for (const config::SSLConfig& entry : entries) {
    for (const config::Service& svc : entry.Service) {
      // The filter runs over the entries, not over the owed names, so an owed name that no entry
      // lists adds no row. Rows already in the table can be raised here but not lowered.
      if (svc.Name.empty() || !owed.contains(svc.Name)) continue;
      auto [it, added] = table.emplace(svc.Name, svc.Kind);
      if (!added) it->second = selectServiceAction(it->second, svc.Kind);
    }
  }
}

std::vector<std::string> blockedDependencies(const std::string& service, const DependencyIndex& deps,
                                             const std::set<std::string>& failed) {
  std::vector<std::string> out;
  auto it = deps.find(service);
  if (it == deps.end() || failed.empty()) return out;
  // Both sets are ordered by bytes, so the result comes out sorted.
  for (const std::string& ref : it->second) {
    if (failed.contains(ref)) out.push_back(ref);
  }
  return out;
}

base::Error heldBackError(const std::string& service, config::ServiceAction action,
                          const std::vector<std::string>& blocked) {
  return base::Error(fmt::format("service {}: action {} skipped because dependent ssl updates failed: {}",
                                 base::quote(service), base::quote(config::serviceActionText(action)),
                                 joinRefs(blocked)));
}

base::Status runServiceAction(const base::Context& ctx, const std::string& service, config::ServiceAction action) {
  switch (action) {
    case config::ServiceAction::none:
      return {};
    case config::ServiceAction::reload:
      return systemd::Reload(ctx, service);
    case config::ServiceAction::reload_or_restart:
      return systemd::ReloadOrRestart(ctx, service);
    case config::ServiceAction::restart:
      return systemd::Restart(ctx, service);
  }
  // Reached just by a value outside the four enumerators; nothing is run and the status is a
  // success.
  return {};
}

// This builds text and runs nothing. Its cases mirror those of runServiceAction, so a change to
// one switch needs the same change in the other, or the plan would no longer match what is run.
std::vector<std::string> serviceCommands(const std::string& service, config::ServiceAction action) {
  switch (action) {
    case config::ServiceAction::none:
      return {};
    case config::ServiceAction::reload:
      return {"systemctl reload " + service};
    case config::ServiceAction::reload_or_restart:
      return {"systemctl reload " + service, "systemctl restart " + service};
    case config::ServiceAction::restart:
      return {"systemctl restart " + service};
  }
  return {};
}

}  // namespace quorvalin::agent
