// Service actions: one action per service and poll, the strongest winning, and
// services held back while an entry they depend on failed in the same poll.

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/files.h"
#include "internal/base/text.h"
#include "internal/systemd/systemd.h"

namespace quorvalin::agent {

namespace {

constexpr std::string_view kNone = "none";
constexpr std::string_view kReload = "reload";
constexpr std::string_view kReloadOrRestart = "reload_or_restart";
constexpr std::string_view kRestart = "restart";

std::string joinRefs(const std::vector<std::string>& refs) {
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ", ";
    out += refs[i];
  }
  return out;
}

}  // namespace

std::string normalizeServiceAction(std::string_view action) {
  std::string a = base::toLower(base::trimSpace(action));
  if (a.empty()) return std::string(kReloadOrRestart);
  return a;
}

int actionRank(std::string_view action) {
  if (action == kNone) return 0;
  if (action == kReload) return 1;
  if (action == kReloadOrRestart) return 2;
  if (action == kRestart) return 3;
  return -1;
}

std::string selectServiceAction(const std::string& current, const std::string& next) {
  const int cur = actionRank(current);
  if (cur == -1) return current;
  const int nxt = actionRank(next);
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

dependencyIndex serviceDepsByName(const std::vector<config::SSLConfig>& entries) {
  dependencyIndex deps;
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

void collectServices(const config::SSLConfig& entry, serviceTable& table) {
  for (const config::Service& svc : entry.Service) {
    std::string name = base::trimSpace(svc.Name);
    if (name.empty()) continue;
    std::string action = normalizeServiceAction(svc.Action);
    auto it = table.find(name);
    if (it == table.end()) {
      table.emplace(std::move(name), std::move(action));
    } else {
      it->second = selectServiceAction(it->second, action);
    }
  }
}

std::vector<std::string> blockedDependencies(const std::string& service, const dependencyIndex& deps,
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
  if (action == kNone) return {};
  if (action == kReload) return systemd::Reload(ctx, service);
  if (action == kRestart) return systemd::Restart(ctx, service);
  if (action == kReloadOrRestart) return systemd::ReloadOrRestart(ctx, service);
  return base::fail(
      fmt::format("unknown service.action {} for service {}", base::quote(action), base::quote(service)));
}

void Agent::runServicePhase(const base::Context& ctx, const serviceTable& table, const dependencyIndex& deps,
                            const std::set<std::string>& failed, std::vector<base::Error>& errs) {
  // serviceTable is a std::map of std::string, so iteration is in byte order.
  for (const auto& [name, action] : table) {
    std::vector<std::string> blocked = blockedDependencies(name, deps, failed);
    if (!blocked.empty()) {
      base::Error err = heldBackError(name, action, blocked);
      errs.push_back(err);
      capture(err, {{"service", name}, {"action", action}});
      continue;
    }
    if (action == kNone) {
      log_->Info("service action skipped", {{"service", name}, {"action", action}});
      continue;
    }
    log_->Info("service action", {{"service", name}, {"action", action}});
    if (auto st = runServiceAction(ctx, name, action); !st) {
      errs.push_back(st.error());
      capture(st.error(), {{"service", name}, {"action", action}});
    }
  }
}

}  // namespace quorvalin::agent
