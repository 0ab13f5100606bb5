// The configuration checks behind `quorvalinctl check`.

#include "internal/overview/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/ownership.h"
#include "internal/agent/reader.h"
#include "internal/agent/serviceclient.h"
#include "internal/agent/services.h"
#include "internal/agent/splay.h"
#include "internal/agent/files.h"
#include "internal/agent/secret.h"
#include "internal/agent/hooks.h"
#include "internal/config/config.h"
#include "internal/api/client.h"
#include "internal/base/text.h"
#include "internal/fsatomic/write.h"
#include "internal/overview/unitfile.h"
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

// "ssl[0-2,5].path.cert, ssl[0-2].path.key": keys of the form ssl[N].REST
// with their indices as ranges, in order of first appearance; other keys as
// they are.
std::string compressKeys(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::vector<size_t>>> byRest;
  std::vector<std::string> others;
  for (const std::string& key : keys) {
    size_t index = 0;
    int used = 0;
    if (std::sscanf(key.c_str(), "ssl[%zu]%n", &index, &used) != 1 || used <= 0) {
      others.push_back(key);
      continue;
    }
    const std::string rest = key.substr(static_cast<size_t>(used));
    auto it = std::find_if(byRest.begin(), byRest.end(), [&](const auto& r) { return r.first == rest; });
    if (it == byRest.end()) it = byRest.insert(byRest.end(), {rest, {}});
    it->second.push_back(index);
  }
  std::string out;
  const auto append = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  for (auto& [rest, indices] : byRest) {
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    std::string ranges;
    for (size_t i = 0; i < indices.size();) {
      size_t j = i;
      while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
      ranges += (ranges.empty() ? "" : ",") + std::to_string(indices[i]);
      if (j > i) ranges += "-" + std::to_string(indices[j]);
      i = j + 1;
    }
    append("ssl[" + ranges + "]" + rest);
  }
  for (const std::string& key : others) append(key);
  return out;
}

class Findings {
 public:
  void add(Severity s, int entry, const std::string& ref, std::string key, std::string message) {
    list_.push_back(Finding{s, entry, ref, std::move(key), std::move(message)});
    keys_.emplace_back();
  }
  // A finding about a folder (and a unit), which many target paths can share:
  // one finding for all of them, naming every key it concerns, where the
  // first of them would have had it.
  void addShared(Severity s, int entry, const std::string& ref, const std::string& key, std::string message) {
    auto [it, fresh] = shared_.emplace(std::pair{s, message}, list_.size());
    if (!fresh) {
      Finding& f = list_[it->second];
      if (f.entry != entry) {
        f.entry = -1;
        f.ref.clear();
      }
      keys_[it->second].push_back(key);
      return;
    }
    add(s, entry, ref, key, std::move(message));
    keys_.back().push_back(key);
  }
  std::vector<Finding> take() {
    for (size_t i = 0; i < list_.size(); ++i) {
      if (keys_[i].size() > 1) list_[i].message += " (" + compressKeys(keys_[i]) + ")";
    }
    return std::move(list_);
  }

 private:
  std::vector<Finding> list_;
  std::vector<std::vector<std::string>> keys_;  // per finding: the keys a shared one concerns
  std::map<std::pair<Severity, std::string>, size_t> shared_;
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
  // A missing base URL is the loader's problem, reported as such.
  if (cfg.Server.BaseURL.empty()) return;
  auto client = agent::NewServiceClient(cfg.Server);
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

// The drop-in that opens folder dir to the daemon under the sandbox's unit,
// for a folder that the rule in access keeps from it.
std::string dropInAdvice(const UnitSandbox& sb, const FolderAccess& access, const std::string& dir) {
  const std::string settings =
      access.kind == FolderAccess::Kind::hidden
          ? fmt::format("\"[Service]\", \"ProtectHome=read-only\" and \"ReadWritePaths={}\"", dir)
          : fmt::format("\"[Service]\" and \"ReadWritePaths={}\"", dir);
  return fmt::format("add a drop-in /etc/systemd/system/{}.d/certs.conf holding {}, then systemctl daemon-reload",
                     sb.unit, settings);
}

// What a unit does to a target folder: kept read-only, or hidden (ProtectHome=),
// with the one thing to do about it. A missing folder must be made first:
// the daemon cannot create it there, and ReadWritePaths= naming a folder that
// does not exist stops the unit from starting.
std::string blockedText(const UnitSandbox& sb, const FolderAccess& access, const std::string& dir, bool exists) {
  const std::string how = access.kind == FolderAccess::Kind::hidden ? "hidden from" : "read-only to";
  const std::string why = fmt::format("{} in {}", access.rule.setting, access.rule.source);
  if (exists) {
    return fmt::format("folder {} is {} the daemon under {} ({}); {}", dir, how, sb.unit, why,
                       dropInAdvice(sb, access, dir));
  }
  return fmt::format("folder {} does not exist and is {} the daemon under {} ({}), so the daemon cannot create it; "
                     "run mkdir -p {}, then {}",
                     dir, how, sb.unit, why, dir, dropInAdvice(sb, access, dir));
}

// The mode a folder the daemon creates gets: 0755 without a unit, else what
// each unit's UMask= (systemd's default 0022 when unset) leaves of 0777.
std::string createdMode(const std::vector<UnitSandbox>& sandboxes) {
  if (sandboxes.empty()) return "mode 0755";
  // systemd's own UMask= when a unit sets none.
  constexpr uint32_t kDefaultMask = 0022;
  const uint32_t mask = sandboxes.front().umask.value_or(kDefaultMask);
  bool same = true;
  for (const UnitSandbox& sb : sandboxes) same = same && sb.umask.value_or(kDefaultMask) == mask;
  if (same) {
    std::string units;
    for (size_t i = 0; i < sandboxes.size(); ++i) {
      units += (i == 0 ? "" : i + 1 == sandboxes.size() ? " and " : ", ") + sandboxes[i].unit;
    }
    return fmt::format("mode {:04o} under the UMask={:04o} of {}", 0777 & ~mask, mask, units);
  }
  std::string out;
  for (const UnitSandbox& sb : sandboxes) {
    const uint32_t own = sb.umask.value_or(kDefaultMask);
    out += fmt::format("{}mode {:04o} under {} (UMask={:04o})", out.empty() ? "" : ", ", 0777 & ~own, sb.unit, own);
  }
  return out;
}

// The folder a target goes into: it must be a writable folder, or the nearest
// existing folder above it must be, since the writer creates the missing ones;
// and each daemon unit must let the daemon write there. Each finding carries
// one piece of advice.
void checkFolder(const std::string& path, size_t i, const std::string& ref, const std::string& key,
                 const std::vector<UnitSandbox>& sandboxes, Findings& out) {
  const int idx = static_cast<int>(i);
  const std::string dir = fsatomic::dirName(path);
  FolderFacts f = folderFacts(dir);
  if (f.exists && !f.isDir) {
    out.addShared(Severity::error, idx, ref, key, fmt::format("{} is not a folder", dir));
    return;
  }
  std::vector<std::pair<const UnitSandbox*, FolderAccess>> blocked;
  if (!dir.empty() && dir.front() == '/') {
    for (const UnitSandbox& sb : sandboxes) {
      FolderAccess access = AccessUnder(sb, dir);
      if (access.kind != FolderAccess::Kind::writable) blocked.emplace_back(&sb, std::move(access));
    }
  }
  if (f.exists) {
    if (!f.writable) out.addShared(Severity::error, idx, ref, key, fmt::format("folder {} is not writable", dir));
    for (const auto& [sb, access] : blocked) {
      out.addShared(Severity::warning, idx, ref, key, blockedText(*sb, access, dir, true));
    }
    return;
  }
  std::string above = dir;
  FolderFacts up;
  do {
    above = fsatomic::dirName(above);
    up = folderFacts(above);
  } while (!up.exists && above != "/" && above != ".");
  if (!up.exists || !up.isDir || !up.writable) {
    out.addShared(Severity::error, idx, ref, key,
            fmt::format("folder {} does not exist and cannot be created under {}", dir, above));
    return;
  }
  for (const auto& [sb, access] : blocked) {
    out.addShared(Severity::warning, idx, ref, key, blockedText(*sb, access, dir, false));
  }
  if (blocked.empty()) {
    out.addShared(Severity::warning, idx, ref, key,
            fmt::format("folder {} does not exist; the daemon will create it ({})", dir, createdMode(sandboxes)));
  }
}

void checkPaths(const config::SSLConfig& e, size_t i, std::map<std::string, std::string>& seen,
                const std::vector<UnitSandbox>& sandboxes, Findings& out) {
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
    checkFolder(f.path, i, ref, key, sandboxes, out);
    if (struct stat st {}; ::stat(f.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.add(Severity::error, idx, ref, key,
              fmt::format("{} is a folder: the daemon writes a file there, so every poll fails on this entry; "
                          "remove the folder or name a file",
                          f.path));
    }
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

// The keystore's password file, read as the daemon reads it at every poll
// that writes or checks the keystore; its bytes go nowhere.
void checkPasswordFile(const config::SSLConfig& e, size_t i, Findings& out) {
  if (e.Path.PKCS12.empty() || e.PKCS12.PasswordFile.empty()) return;
  if (auto pass = agent::readPasswordFile(e.PKCS12.PasswordFile); !pass) {
    out.add(Severity::error, static_cast<int>(i), agent::sslDependencyRef(e), entryKey(i, "pkcs12.password_file"),
            pass.error().text());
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
  // The writer applies the nine permission bits alone: setuid, setgid and
  // sticky (and anything above them) never reach the files.
  const uint32_t mode = a.Permissions.Mode;
  const std::string dropped = mode > 0777 ? fmt::format(" ({:04o} with its special bits dropped)", mode) : "";
  if (mode > 0777) {
    out.add(Severity::warning, idx, ref, entryKey(i, "access.permissions"),
            fmt::format("{:04o} sets bits beyond the nine permission bits; only those take effect, so the files are "
                        "written {:04o}",
                        mode, mode & 0777));
  }
  if ((mode & 0002) != 0) {
    out.add(Severity::warning, idx, ref, entryKey(i, "access.permissions"),
            fmt::format("mode {:04o}{} is world-writable: every user on the host can change the certificate and "
                        "the private key",
                        mode & 0777, dropped));
  }
  if ((mode & 0004) != 0) {
    out.add(Severity::warning, idx, ref, entryKey(i, "access.permissions"),
            fmt::format("mode {:04o}{} lets every user on the host read the private key", mode & 0777, dropped));
  }
}

// The checks of verify: without pair a record whose certificate and key do
// not parse or do not belong together is deployed as sent (one finding for
// all such entries); and a wait for the served certificate that the once
// unit's start time-out cuts short.
void checkVerify(const config::Config& cfg, const std::vector<UnitSandbox>& sandboxes, Findings& out) {
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    const config::SSLConfig& e = cfg.SSL[i];
    if (!e.Verify.Pair) {
      out.addShared(Severity::warning, static_cast<int>(i), agent::sslDependencyRef(e), entryKey(i, "verify.pair"),
                    "verify.pair is not set: a record whose certificate and key do not parse or do not match is "
                    "written as sent; add verify: {pair: true}");
    }
  }
  for (const UnitSandbox& sb : sandboxes) {
    if (sb.unit != "quorvalin-once.service" || !sb.startTimeoutNs || *sb.startTimeoutNs <= 0) continue;
    for (size_t i = 0; i < cfg.SSL.size(); ++i) {
      const config::SSLConfig& e = cfg.SSL[i];
      if (e.Verify.Connect.empty()) continue;
      const int64_t within = e.Verify.within().ns;
      if (within <= *sb.startTimeoutNs) continue;
      out.addShared(Severity::warning, static_cast<int>(i), agent::sslDependencyRef(e), entryKey(i, "verify.within"),
                    fmt::format("verify.within {} is longer than {} allows a whole run ({}): systemd stops "
                                "the once run during the wait; shorten verify.within or raise TimeoutStartSec= in "
                                "a drop-in",
                                e.Verify.within().String(), sb.unit, sb.startTimeoutRule));
    }
  }
}

// A hook the daemon would refuse to run, or could not start: it would stay
// owed on every poll. Judged as the daemon judges it before each run.
void checkHooks(const config::SSLConfig& e, size_t i, Findings& out) {
  for (size_t j = 0; j < e.Exec.size(); ++j) {
    const std::vector<std::string>& command = e.Exec[j].Command;
    // An empty or relative command is the loader's problem, reported as such.
    if (command.empty() || !command[0].starts_with('/')) continue;
    const std::string key = entryKey(i, fmt::format("exec[{}].command", j));
    if (auto safe = agent::checkHookSafe(command[0], config::effectiveUID()); !safe) {
      out.add(Severity::error, static_cast<int>(i), agent::sslDependencyRef(e), key, safe.error().text());
    } else if (::access(command[0].c_str(), X_OK) != 0) {
      out.add(Severity::error, static_cast<int>(i), agent::sslDependencyRef(e), key,
              fmt::format("hook {} is not executable; run: chmod +x {}", command[0], command[0]));
    }
  }
}

// Two entries under one state key overwrite each other's serial, so each poll
// redeploys one of them.
void checkStateKeys(const config::Config& cfg, Findings& out) {
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    const std::string key = agent::sslStateKey(cfg.SSL[i]);
    // An entry without name and id is reported as such by the loader's rules.
    if (key.empty()) continue;
    if (auto [it, fresh] = first.emplace(key, i); !fresh) {
      out.add(Severity::error, static_cast<int>(i), agent::sslDependencyRef(cfg.SSL[i]), entryKey(i, "id"),
              fmt::format("state key {} is also the state key of ssl[{}]", base::quote(key), it->second));
    }
  }
}

// The unit names as systemd would take them, once per name.
void checkUnitNames(const config::Config& cfg, Findings& out) {
  std::set<std::string> judged;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    const config::SSLConfig& e = cfg.SSL[i];
    for (size_t j = 0; j < e.Service.size(); ++j) {
      const std::string& unit = e.Service[j].Name;
      if (unit.empty() || unit.starts_with('-') || !judged.insert(unit).second) continue;
      if (auto verdict = JudgeUnitName(unit)) {
        out.add(verdict->severity, static_cast<int>(i), agent::sslDependencyRef(e),
                entryKey(i, fmt::format("service[{}].name", j)), verdict->message);
      }
    }
  }
}

void checkUnits(const base::Context& ctx, const config::Config& cfg, Findings& out) {
  std::set<std::string> asked;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    const config::SSLConfig& e = cfg.SSL[i];
    for (size_t j = 0; j < e.Service.size(); ++j) {
      const std::string& unit = e.Service[j].Name;
      // A name systemd refuses has been reported already; asking about it
      // would only say so again.
      if (unit.empty() || unit.starts_with('-') || !asked.insert(unit).second) continue;
      if (auto verdict = JudgeUnitName(unit); verdict && verdict->severity == Severity::error) continue;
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
    checkPaths(cfg.SSL[i], i, seen, options.sandboxes, out);
    checkAccess(cfg.SSL[i], i, out);
    checkPasswordFile(cfg.SSL[i], i, out);
    checkHooks(cfg.SSL[i], i, out);
  }
  checkVerify(cfg, options.sandboxes, out);
  checkUnitNames(cfg, out);
  checkStateKeys(cfg, out);
  if (options.units) checkUnits(ctx, cfg, out);
  return out.take();
}

std::vector<Finding> EnvironmentFileFindings(const std::string& shownPath, std::string_view text) {
  const EnvironmentFile file = ParseEnvironmentFile(text);
  std::vector<Finding> out;
  for (const IgnoredLine& l : file.ignored) {
    out.push_back(Finding{Severity::warning, -1, "", shownPath, l.reason, l.line});
  }
  if (file.refused) out.push_back(Finding{Severity::warning, -1, "", shownPath, file.refused->reason, file.refused->line});
  return out;
}

std::vector<Finding> ProblemFindings(const config::Config& cfg, const std::vector<config::Problem>& problems) {
  std::vector<Finding> out;
  for (const config::Problem& p : problems) {
    Finding f{Severity::error, -1, "", p.key, p.message, p.line};
    // An item the reader left out (a null, a wrong type) has no record.
    if (p.entry >= 0 && static_cast<size_t>(p.entry) < cfg.SSL.size()) {
      f.entry = p.entry;
      f.ref = agent::sslDependencyRef(cfg.SSL[static_cast<size_t>(p.entry)]);
    }
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// The unit types systemd knows, as name suffixes.
constexpr const char* kUnitTypes[] = {"service", "socket", "target", "device", "mount", "automount",
                                      "swap",    "timer",  "path",   "slice",  "scope"};

// systemd's limit on a unit name, type suffix included.
constexpr size_t kMaxUnitName = 255;

bool unitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\' || c == '@';
}

}  // namespace

// systemctl hands a name it cannot take as it is to a mangling of its own
// (escaping, an added ".service", glob matching), so a name that the loader
// accepts can still reach no unit, or another one.
std::optional<UnitNameVerdict> JudgeUnitName(const std::string& name) {
  for (char c : name) {
    if (!unitNameChar(c)) {
      return UnitNameVerdict{
          Severity::error,
          fmt::format("unit name {} holds {}, which systemd refuses in unit names (only letters, digits and "
                      "\":-_.\\@\" are allowed): use the name systemctl list-unit-files shows",
                      base::quote(name), base::quote(std::string(1, c)))};
    }
  }
  const size_t dot = name.rfind('.');
  std::string type = dot == std::string::npos ? "" : name.substr(dot + 1);
  bool known = false;
  for (const char* t : kUnitTypes) known = known || type == t;
  // systemctl treats a name without a type it knows as a service.
  const std::string full = known ? name : name + ".service";
  if (full.size() > kMaxUnitName) {
    return UnitNameVerdict{Severity::error, fmt::format("unit name {} is {} characters long as {}; systemd allows at "
                                                        "most {}",
                                                        base::quote(name.substr(0, 32) + "..."), full.size(),
                                                        known ? "written" : "a service", kMaxUnitName)};
  }
  const std::string stem = full.substr(0, full.rfind('.'));
  const size_t at = stem.find('@');
  if (stem.empty() || at == 0) {
    return UnitNameVerdict{Severity::error, fmt::format("unit name {} has no name before its type", base::quote(name))};
  }
  if (at != std::string::npos && stem.find('@', at + 1) != std::string::npos) {
    return UnitNameVerdict{Severity::error,
                           fmt::format("unit name {} holds \"@\" twice; systemd allows one, before the instance",
                                       base::quote(name))};
  }
  if (at + 1 == stem.size()) {
    return UnitNameVerdict{Severity::error,
                           fmt::format("unit name {} is a template, which cannot be reloaded or restarted: name an "
                                       "instance, as in {}",
                                       base::quote(name), base::quote(stem + "NAME" + full.substr(stem.size())))};
  }
  if (!known && dot != std::string::npos) {
    return UnitNameVerdict{Severity::warning,
                           fmt::format("unit name {} ends in {}, which is no unit type: systemctl acts on {}",
                                       base::quote(name), base::quote("." + type), base::quote(full))};
  }
  return std::nullopt;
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
