// Service actions: one action per service and poll, the strongest winning, and
// services held back while an entry they depend on failed in the same poll.

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/services.h"
#include "internal/agent/files.h"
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

std::string selectServiceAction(const std::string& current, const std::string& next) {
  const int cur = config::serviceActionRank(current);
  if (cur == -1) return current;
  const int nxt = config::serviceActionRank(next);
  if (nxt == -1 || nxt > cur) return next;
  return current;
}

std::string sslDependencyRef(const config::SSLConfig& entry) {
  std::string name = base::trimSpace(entry.Name);
  std::string id = base::trimSpace(entry.ID);
  if (id.empty()) return name;
  if (name.empty()) return id;
  return name + ":" + id;
}

DependencyIndex serviceDepsByName(const std::vector<config::SSLConfig>& entries) {
  DependencyIndex deps;
  for (const config::SSLConfig& entry : entries) {
    const std::string ref = sslDependencyRef(entry);
    for (const config::Service& svc : entry.Service) {
      std::string name = base::trimSpace(svc.Name);
      if (name.empty()) continue;
      deps[name].insert(ref);
    }
  }
  return deps;
}

void collectServices(const config::SSLConfig& entry, ServiceTable& table) {
  for (const config::Service& svc : entry.Service) {
    std::string name = base::trimSpace(svc.Name);
    if (name.empty()) continue;
    std::string action = config::normalizeServiceAction(svc.Action);
    auto it = table.find(name);
    if (it == table.end()) {
      table.emplace(std::move(name), std::move(action));
    } else {
      it->second = selectServiceAction(it->second, action);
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

base::Error heldBackError(const std::string& service, const std::string& action,
                          const std::vector<std::string>& blocked) {
  return base::Error(fmt::format("service {}: action {} skipped because dependent ssl updates failed: {}",
                                 base::quote(service), base::quote(action), joinRefs(blocked)));
}

base::Status runServiceAction(const base::Context& ctx, const std::string& service, const std::string& action) {
  // In the order of config::kServiceActions: none, reload, reload_or_restart, restart.
  switch (config::serviceActionRank(action)) {
    case 0: return {};
    case 1: return systemd::Reload(ctx, service);
    case 2: return systemd::ReloadOrRestart(ctx, service);
    case 3: return systemd::Restart(ctx, service);
    default: break;
  }
  return base::fail(
      fmt::format("unknown service.action {} for service {}", base::quote(action), base::quote(service)));
}

void Agent::runServicePhase(const base::Context& ctx, const ServiceTable& table, const DependencyIndex& deps,
                            const std::set<std::string>& failed, std::vector<base::Error>& errs) {
  // ServiceTable is a std::map of std::string, so iteration is in byte order.
  for (const auto& [name, action] : table) {
    std::vector<std::string> blocked = blockedDependencies(name, deps, failed);
    if (!blocked.empty()) {
      base::Error err = heldBackError(name, action, blocked);
      errs.push_back(err);
      capture(err, {{"service", name}, {"action", action}});
      continue;
    }
    if (action == config::kServiceActions[0]) {
      log_->Info("service action skipped", {{"service", name}, {"action", action}});
      continue;
    }
    log_->Info("service action", {{"service", name}, {"action", action}});
    progress();
    if (auto st = runServiceAction(ctx, name, action); !st) {
      errs.push_back(st.error());
      capture(st.error(), {{"service", name}, {"action", action}});
    }
  }
}

}  // namespace quorvalin::agent
