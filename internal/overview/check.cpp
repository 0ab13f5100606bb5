// The configuration checks behind `quorvalinctl check`.

#include "internal/overview/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/ownership.h"
#include "internal/agent/reader.h"
#include "internal/agent/services.h"
#include "internal/agent/splay.h"
#include "internal/agent/files.h"
#include "internal/api/client.h"
#include "internal/base/text.h"
#include "internal/fsatomic/write.h"
#include "internal/systemd/systemd.h"

namespace quorvalin::overview {

namespace {

FolderFacts osFolderFacts(const std::string& path) {
  FolderFacts f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.isDir = S_ISDIR(st.st_mode);
  f.writable = f.isDir && ::access(path.c_str(), W_OK | X_OK) == 0;
  return f;
}

bool osIsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class Findings {
 public:
  void add(Severity s, int entry, const std::string& ref, std::string key, std::string message) {
    list_.push_back(Finding{s, entry, ref, std::move(key), std::move(message)});
  }
  std::vector<Finding> take() { return std::move(list_); }

 private:
  std::vector<Finding> list_;
};

std::string entryKey(size_t i, const std::string& rest) { return fmt::format("ssl[{}].{}", i, rest); }

// A configuration file that others may read gives its secrets away. The loader
// accepts it (reading is no way to change what root does), so this is the
// place that says so; the secret itself is never shown.
void checkConfigFile(const config::Config& cfg, const std::string& path, Findings& out) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  for (const auto& [key, value] : {std::pair{"server.agent_token", cfg.Server.AgentToken},
                                   std::pair{"sentry.dsn", cfg.Sentry.DSN}}) {
    if (value.empty()) continue;
    out.add(Severity::warning, -1, "", key,
            fmt::format("config file {} is readable by group or others and holds {}; run: chmod go-r {}", path, key,
                        path));
  }
}

// The packaged example's token, left in place when the example is copied
// without editing.
constexpr const char* kExampleToken = "REPLACE-WITH-AGENT-TOKEN";

// The host of a URL the API client accepted: between "//" (and any user
// information) and the port or path, in lower case.
std::string urlHost(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.starts_with("[")) {
    if (size_t colon = authority.find(':'); colon != std::string::npos) authority.erase(colon);
  }
  return base::toLower(authority);
}

// Names reserved for examples (RFC 2606, RFC 6761): no certificate service
// can live there, so such a host was copied from the example.
bool isPlaceholderHost(const std::string& host) {
  for (const char* domain : {"example.com", "example.net", "example.org", "example", "invalid"}) {
    const std::string d(domain);
    if (host == d || host.ends_with("." + d)) return true;
  }
  return false;
}

// The base URL as the API client judges it, and plain HTTP, which carries the
// token and the private keys unencrypted.
void checkServer(const config::Config& cfg, Findings& out) {
  auto client = api::New(cfg.Server.BaseURL, cfg.Server.Timeout.value(), {api::WithAgentToken(cfg.Server.AgentToken)});
  if (!client) {
    out.add(Severity::error, -1, "", "server.base_url", client.error().text());
    return;
  }
  if (base::toLower(cfg.Server.BaseURL).starts_with("http://")) {
    out.add(Severity::warning, -1, "", "server.base_url",
            "plain http: the agent token and the private keys travel unencrypted");
  }
  if (isPlaceholderHost(urlHost(cfg.Server.BaseURL))) {
    out.add(Severity::error, -1, "", "server.base_url",
            fmt::format("host {} is a placeholder (a reserved example name): set the certificate service's address",
                        urlHost(cfg.Server.BaseURL)));
  }
  if (cfg.Server.AgentToken == kExampleToken) {
    out.add(Severity::error, -1, "", "server.agent_token",
            fmt::format("{} is the example's placeholder: set the token the certificate service issued", kExampleToken));
  }
}

// A splay spreads hosts only as far as their identities differ: a host with
// neither a machine id nor a host name takes its phase from the state file
// path alone, the same phase as every other such host with that path.
void checkSplay(const config::Config& cfg, Findings& out) {
  if (cfg.PollSplay.ns <= 0 || !agent::hostIdentity().empty()) return;
  out.add(Severity::warning, -1, "", "poll_splay",
          fmt::format("neither {} nor the host name can be read: every such host with the same state file path "
                      "polls at the same phase",
                      agent::kMachineIDPath));
}

// The folder a target goes into: it must be a writable folder, or the nearest
// existing folder above it must be, since the writer creates the missing ones.
void checkFolder(const std::string& path, size_t i, const std::string& ref, const std::string& key,
                 const std::optional<UnitSandbox>& sandbox, Findings& out) {
  const std::string dir = fsatomic::dirName(path);
  if (sandbox && !dir.empty() && dir.front() == '/' && !WritableUnder(*sandbox, dir)) {
    out.add(Severity::warning, static_cast<int>(i), ref, key,
            fmt::format("folder {} is read-only to the daemon under its unit ({}); add a drop-in "
                        "/etc/systemd/system/quorvalin.service.d/certs.conf (and quorvalin-once.service.d) "
                        "holding \"[Service]\" and \"ReadWritePaths={}\", then systemctl daemon-reload",
                        dir, sandbox->sources.front(), dir));
  }
  FolderFacts f = folderFacts(dir);
  if (f.exists && !f.isDir) {
    out.add(Severity::error, static_cast<int>(i), ref, key, fmt::format("{} is not a folder", dir));
    return;
  }
  if (f.exists) {
    if (!f.writable) out.add(Severity::error, static_cast<int>(i), ref, key, fmt::format("folder {} is not writable", dir));
    return;
  }
  std::string above = dir;
  FolderFacts up;
  do {
    above = fsatomic::dirName(above);
    up = folderFacts(above);
  } while (!up.exists && above != "/" && above != ".");
  if (up.exists && up.isDir && up.writable) {
    if (sandbox && sandbox->umask) {
      out.add(Severity::warning, static_cast<int>(i), ref, key,
              fmt::format("folder {} does not exist; the daemon will create it (mode {:04o} under the unit's "
                          "UMask={:04o})",
                          dir, 0777 & ~*sandbox->umask, *sandbox->umask));
    } else {
      out.add(Severity::warning, static_cast<int>(i), ref, key,
              fmt::format("folder {} does not exist; the daemon will create it (mode 0755)", dir));
    }
    return;
  }
  out.add(Severity::error, static_cast<int>(i), ref, key,
          fmt::format("folder {} does not exist and cannot be created under {}", dir, above));
}

void checkPaths(const config::SSLConfig& e, size_t i, std::map<std::string, std::string>& seen,
                const std::optional<UnitSandbox>& sandbox, Findings& out) {
  const std::string ref = agent::sslDependencyRef(e);
  const int idx = static_cast<int>(i);
  if (!e.Path.Full.empty()) {
    for (const auto& [name, value] : {std::pair{"cert", e.Path.Cert}, std::pair{"key", e.Path.Key}}) {
      if (value.empty()) continue;
      out.add(Severity::warning, idx, ref, entryKey(i, std::string("path.") + name),
              std::string("ignored: path.full is set, so path.") + name + " is never written");
    }
  }
  for (const agent::OutputFile& f : agent::fileLayout(e)) {
    const std::string key = entryKey(i, std::string("path.") + agent::fileRoleName(f.role));
    if (f.path.empty()) continue;
    if (f.path.front() != '/') {
      out.add(Severity::warning, idx, ref, key,
              fmt::format("relative path {}: the daemon resolves it against its working directory, / under systemd",
                          base::quote(f.path)));
    }
    checkFolder(f.path, i, ref, key, sandbox, out);
    if (osIsSymlink(f.path)) {
      out.add(Severity::warning, idx, ref, key,
              fmt::format("{} is a symbolic link; the next update replaces the link with a regular file", f.path));
    }
    // "/etc/ssl/./web.pem" and "/etc/ssl//web.pem" are the same file.
    const std::string same = std::filesystem::path(f.path).lexically_normal().string();
    if (auto [it, fresh] = seen.emplace(same, key); !fresh) {
      out.add(Severity::error, idx, ref, key, fmt::format("{} is also written by {}", f.path, it->second));
    }
  }
}

void checkAccess(const config::SSLConfig& e, size_t i, Findings& out) {
  const std::string ref = agent::sslDependencyRef(e);
  const int idx = static_cast<int>(i);
  const config::AccessConfig& a = e.Access;
  // The daemon's own resolution decides; the key named is the text it stumbled on.
  if (auto own = agent::resolveOwnership(a.Owner, a.Group); !own) {
    std::string key = "access";
    if (!a.Owner.empty() && !agent::resolveUserID(a.Owner)) {
      key = "access.owner";
    } else if (!a.Group.empty() && !agent::resolveGroupID(a.Group)) {
      key = "access.group";
    }
    out.add(Severity::error, idx, ref, entryKey(i, key), own.error().text());
  }
  if (!a.Group.empty() && a.Permissions.Mode == 0) {
    out.add(Severity::warning, idx, ref, entryKey(i, "access.group"),
            fmt::format("group {} is set without access.permissions, so the key is written 0600 and the group "
                        "cannot read it",
                        base::quote(a.Group)));
  }
  if ((a.Permissions.Mode & 0007) != 0) {
    out.add(Severity::warning, idx, ref, entryKey(i, "access.permissions"),
            fmt::format("mode {:04o} lets every user on the host read the private key", a.Permissions.Mode & 0777));
  }
}

// Two entries under one state key overwrite each other's serial, so each poll
// redeploys one of them.
void checkStateKeys(const config::Config& cfg, Findings& out) {
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    const std::string key = agent::sslStateKey(cfg.SSL[i]);
    if (auto [it, fresh] = first.emplace(key, i); !fresh) {
      out.add(Severity::error, static_cast<int>(i), agent::sslDependencyRef(cfg.SSL[i]), entryKey(i, "id"),
              fmt::format("state key {} is also the state key of ssl[{}]", base::quote(key), it->second));
    }
  }
}

void checkUnits(const base::Context& ctx, const config::Config& cfg, Findings& out) {
  std::set<std::string> asked;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    const config::SSLConfig& e = cfg.SSL[i];
    for (size_t j = 0; j < e.Service.size(); ++j) {
      const std::string& unit = e.Service[j].Name;
      if (unit.empty() || !asked.insert(unit).second) continue;
      const std::string key = entryKey(i, fmt::format("service[{}].name", j));
      const std::string ref = agent::sslDependencyRef(e);
      auto state = systemd::LoadState(ctx, unit);
      if (!state) {
        out.add(Severity::error, static_cast<int>(i), ref, key, state.error().text());
      } else if (*state != "loaded") {
        out.add(Severity::error, static_cast<int>(i), ref, key,
                fmt::format("unit {} is not known to systemd (LoadState={})", base::quote(unit),
                            state->empty() ? "<empty>" : *state));
      }
    }
  }
}

}  // namespace

std::function<FolderFacts(const std::string&)> folderFacts = osFolderFacts;

const char* SeverityName(Severity s) { return s == Severity::error ? "error" : "warning"; }

std::vector<Finding> Check(const base::Context& ctx, const config::Config& cfg, const CheckOptions& options) {
  Findings out;
  checkConfigFile(cfg, options.configPath, out);
  checkServer(cfg, out);
  checkSplay(cfg, out);
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    checkPaths(cfg.SSL[i], i, seen, options.sandbox, out);
    checkAccess(cfg.SSL[i], i, out);
  }
  checkStateKeys(cfg, out);
  if (options.units) checkUnits(ctx, cfg, out);
  return out.take();
}

int CheckExitCode(const std::vector<Finding>& findings) {
  bool warnings = false;
  for (const Finding& f : findings) {
    if (f.severity == Severity::error) return 1;
    warnings = true;
  }
  return warnings ? 2 : 0;
}

}  // namespace quorvalin::overview
