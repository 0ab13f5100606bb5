// The file inspection behind `quorvalinctl status` and `quorvalinctl metrics`,
// and the one probe of an entry's verify.connect.

#include "internal/overview/status.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include <chrono>

#include "internal/agent/files.h"
#include "internal/agent/format.h"
#include "internal/agent/hooks.h"
#include "internal/agent/ownership.h"
#include "internal/agent/reader.h"
#include "internal/agent/services.h"
#include "internal/base/io.h"
#include "internal/fsatomic/write.h"
#include "internal/state/owed.h"
#include "internal/state/state.h"
#include "internal/x509/probe.h"

namespace quorvalin::overview {

namespace {

constexpr int64_t kDay = 86400;
// No certificate file comes near this; it bounds what a wrong path can cost.
constexpr size_t kMaxPEMBytes = 4u << 20;

struct FileInfo {
  uint32_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 0;
  bool link = false;     // the path is a symbolic link, the rest is of its target
  bool regular = false;  // a regular file (not a pipe, device, socket or folder)
};

base::Result<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat " + path, errno));
  struct stat lst {};
  const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return FileInfo{static_cast<uint32_t>(st.st_mode & 07777), static_cast<int64_t>(st.st_uid),
                  static_cast<int64_t>(st.st_gid), static_cast<int64_t>(st.st_mtime), link, S_ISREG(st.st_mode)};
}

int rank(Level l) {
  switch (l) {
    case Level::ok:
      return 0;
    case Level::warning:
      return 1;
    case Level::unknown:
      return 2;
    case Level::critical:
      return 3;
  }
  return 3;
}

void raise(Level& have, std::vector<Problem>& problems, Level l, std::string message) {
  have = Worse(have, l);
  problems.push_back(Problem{l, std::move(message)});
}

// Whole days, rounded towards minus infinity, so an expired certificate never
// shows 0.
int64_t daysUntil(int64_t t, int64_t now) {
  int64_t d = t - now;
  return d >= 0 ? d / kDay : -((-d + kDay - 1) / kDay);
}

std::string days(int64_t n) { return fmt::format("{} day{}", n, n == 1 ? "" : "s"); }

void judgeExpiry(FileStatus& f, const StatusOptions& opt) {
  const CertStatus& c = *f.cert;
  const int64_t left = c.facts.notAfter - opt.now;
  if (left < 0) {
    const int64_t ago = -left / kDay;
    raise(f.level, f.problems, Level::critical,
          ago == 0 ? "certificate expired less than a day ago" : "certificate expired " + days(ago) + " ago");
  } else if (left < opt.critDays * kDay) {
    raise(f.level, f.problems, Level::critical, "certificate expires in " + days(c.daysLeft));
  } else if (left < opt.warnDays * kDay) {
    raise(f.level, f.problems, Level::warning, "certificate expires in " + days(c.daysLeft));
  }
}

void judgeCertificate(FileStatus& f, const x509::PEMContents& pem, const std::optional<std::string>& recorded,
                      const StatusOptions& opt) {
  if (pem.certs.empty()) {
    raise(f.level, f.problems, Level::critical, "no certificate in the file");
    return;
  }
  auto facts = x509::Facts(pem.certs.front().get());
  if (!facts) {
    raise(f.level, f.problems, Level::critical, "certificate: " + facts.error().text());
    return;
  }
  CertStatus c;
  c.facts = *facts;
  c.daysLeft = daysUntil(facts->notAfter, opt.now);
  c.chainLength = pem.certs.size();
  c.order = x509::CheckChainOrder(pem.certs);
  if (recorded) c.matchesState = x509::SerialMatches(facts->serial, *recorded);
  f.cert = c;
  judgeExpiry(f, opt);
  if (c.order == x509::ChainOrder::unordered) {
    raise(f.level, f.problems, Level::warning, "chain out of order: a certificate is not followed by its issuer");
  }
  if (c.matchesState == false) {
    raise(f.level, f.problems, Level::warning,
          fmt::format("certificate serial {} is not the serial {} in the state file", facts->serial, *recorded));
  }
}

void judgeKey(FileStatus& f, const x509::PEMContents& pem) {
  f.hasKey = !pem.keys.empty();
  if (f.hasKey) return;
  if (pem.unreadableKeys > 0) {
    raise(f.level, f.problems, Level::warning, "the private key cannot be decoded (encrypted?)");
  } else {
    raise(f.level, f.problems, Level::critical, "no private key in the file");
  }
}

void judgeAccess(FileStatus& f, const FileInfo& info) {
  f.mode = info.mode;
  f.uid = info.uid;
  f.gid = info.gid;
  // The daemon never changes a link's target's mode or owner: say whose they are.
  const std::string_view whose = info.link ? " (the link's target, left alone)" : "";
  if ((info.mode & 07777) != f.expectedMode) {
    raise(f.level, f.problems, Level::warning,
          fmt::format("mode {:04o}, the configuration gives {:04o}{}", info.mode, f.expectedMode, whose));
  }
  if (f.expectedUID && *f.expectedUID != info.uid) {
    raise(f.level, f.problems, Level::warning,
          fmt::format("owner {}, configured {}{}", info.uid, *f.expectedUID, whose));
  }
  if (f.expectedGID && *f.expectedGID != info.gid) {
    raise(f.level, f.problems, Level::warning,
          fmt::format("group {}, configured {}{}", info.gid, *f.expectedGID, whose));
  }
}

// One file: its existence, mode and owner, then what its format reads from
// it. The certificates and keys read are kept in pem for the entry's key check.
void inspectFile(const config::SSLConfig& e, FileStatus& f, x509::PEMContents& pem,
                 const std::optional<std::string>& recorded, const StatusOptions& opt) {
  auto info = statFile(f.path);
  if (!info) {
    const bool missing = base::is(info.error(), base::Code::kNotExist);
    raise(f.level, f.problems, missing ? Level::critical : Level::unknown,
          missing ? "file does not exist" : info.error().text());
    return;
  }
  f.exists = true;
  if (!info->regular) {
    // A pipe, socket, device or folder is never opened: the daemon replaces it.
    raise(f.level, f.problems, Level::critical, "not a regular file");
    return;
  }
  judgeAccess(f, *info);
  auto data = fsatomic::ReadRegularFile(f.path, kMaxPEMBytes);
  if (!data) {
    raise(f.level, f.problems, Level::unknown, data.error().text());
    return;
  }
  const agent::FileFormat& format = agent::fileFormat(f.role);
  auto parsed = format.read(e, *data);
  if (!parsed) {
    raise(f.level, f.problems, Level::critical, parsed.error().text());
    return;
  }
  pem = std::move(*parsed);
  if (format.holdsLeaf()) judgeCertificate(f, pem, recorded, opt);
  if (format.holdsKey()) judgeKey(f, pem);
}

// The owner and group the daemon gives the files, as far as the configuration
// names them; without either the daemon's own user decides, which is not ours
// to guess.
std::optional<fsatomic::Ownership> expectedOwnership(const config::SSLConfig& e, EntryStatus& out) {
  if (e.Access.Owner.empty() && e.Access.Group.empty()) return std::nullopt;
  auto own = agent::resolveOwnership(e.Access.Owner, e.Access.Group);
  if (!own) {
    raise(out.level, out.problems, Level::warning, "owner and group do not resolve: " + own.error().text());
    return std::nullopt;
  }
  return *own;
}

void judgeEntry(EntryStatus& out, const std::vector<x509::PEMContents>& pems) {
  const X509* leaf = nullptr;
  const EVP_PKEY* key = nullptr;
  bool allMatch = out.stateSerial.has_value();
  bool anyCert = false;
  for (size_t i = 0; i < out.files.size(); ++i) {
    const FileStatus& f = out.files[i];
    if (f.cert) {
      anyCert = true;
      if (leaf == nullptr) leaf = pems[i].certs.front().get();
      allMatch = allMatch && f.cert->matchesState.value_or(false);
    }
    if (f.hasKey && key == nullptr) key = pems[i].keys.front().get();
    out.level = Worse(out.level, f.level);
  }
  if (out.stateSerial && anyCert) out.stateMatches = allMatch;
  if (!out.stateSerial) raise(out.level, out.problems, Level::warning, "no serial recorded in the state file");
  if (leaf != nullptr && key != nullptr) {
    out.keyMatches = x509::KeyMatches(leaf, key);
    if (!*out.keyMatches) {
      raise(out.level, out.problems, Level::critical, "the private key does not match the certificate");
    }
  }
}

// The deployed leaf the served one is held to: the first certificate of the
// cert file, else of the combined file, the leaf file or the keystore. Null
// when that file holds no readable certificate.
const X509* deployedLeaf(const EntryStatus& out, const std::vector<x509::PEMContents>& pems, std::string& serial) {
  for (const agent::FileRole role :
       {agent::FileRole::cert, agent::FileRole::full, agent::FileRole::leaf, agent::FileRole::pkcs12}) {
    for (size_t i = 0; i < out.files.size(); ++i) {
      const FileStatus& f = out.files[i];
      if (f.role != role) continue;
      if (!f.cert) return nullptr;
      serial = f.cert->facts.serial;
      return pems[i].certs.front().get();
    }
  }
  return nullptr;
}

// One probe of verify.connect, bounded by server.timeout as the daemon's are.
// An address that cannot be reached, or that serves another certificate than
// the deployed file's, is CRITICAL: clients see that certificate, whatever the
// files say. When the deployed file cannot be read its own problem says so, and
// the match stays unknown.
void probeServed(const base::Context& ctx, const config::SSLConfig& e, std::chrono::nanoseconds timeout,
                 const std::vector<x509::PEMContents>& pems, EntryStatus& out) {
  ServedStatus s;
  s.address = e.Verify.Connect;
  s.serverName = e.Verify.ServerName;
  auto leaf = x509::probeServedLeaf(ctx, s.address, s.serverName, timeout);
  if (!leaf) {
    s.error = leaf.error().text();
    raise(out.level, out.problems, Level::critical, "served certificate unknown: " + s.error);
    out.served = std::move(s);
    return;
  }
  const std::string servedSerial = x509::derSerial(*leaf);
  s.serial = servedSerial;
  std::string deployedSerial;
  if (const X509* deployed = deployedLeaf(out, pems, deployedSerial)) {
    s.matches = x509::CertDER(deployed) == *leaf;
    if (!*s.matches) {
      raise(out.level, out.problems, Level::critical,
            fmt::format("{} serves serial {}, not the deployed certificate's {}", s.address,
                        servedSerial.empty() ? "(none)" : servedSerial, deployedSerial));
    }
  }
  out.served = std::move(s);
}

EntryStatus inspectEntry(const base::Context& ctx, const config::SSLConfig& e, const state::State& st,
                         const state::Owed& owed, const state::OwedHooks& owedHooks, const StatusOptions& opt,
                         std::chrono::nanoseconds probeTimeout) {
  EntryStatus out;
  out.name = e.Name;
  out.id = e.ID;
  out.ref = agent::sslDependencyRef(e);
  out.stateKey = agent::sslStateKey(e);
  if (auto [serial, found] = st.Get(out.stateKey); found) out.stateSerial = serial;
  const std::optional<fsatomic::Ownership> own = expectedOwnership(e, out);

  std::vector<x509::PEMContents> pems;
  for (const agent::OutputFile& layout : agent::fileLayout(e, own ? &*own : nullptr)) {
    FileStatus f;
    f.path = layout.path;
    f.role = layout.role;
    f.expectedMode = layout.mode;
    f.expectedUID = layout.uid;
    f.expectedGID = layout.gid;
    pems.emplace_back();
    inspectFile(e, f, pems.back(), out.stateSerial, opt);
    out.files.push_back(std::move(f));
  }
  judgeEntry(out, pems);
  for (const config::Service& svc : e.Service) {
    if (owed.contains(svc.Name)) {
      raise(out.level, out.problems, Level::critical,
            fmt::format("service {} still owes the action of a repair (it failed or was held back)", svc.Name));
    }
  }
  out.hooks = e.Exec.size();
  for (const config::Hook& hook : e.Exec) {
    if (owedHooks.empty() || !owedHooks.contains(agent::owedHook(e, hook))) continue;
    ++out.owedHooks;
    raise(out.level, out.problems, Level::critical,
          fmt::format("hook {} still owes its run after a repair (it failed or was refused)", hook.Command.front()));
  }
  if (opt.probe && !e.Verify.Connect.empty()) probeServed(ctx, e, probeTimeout, pems, out);
  return out;
}

}  // namespace

const char* LevelName(Level l) {
  switch (l) {
    case Level::ok:
      return "OK";
    case Level::warning:
      return "WARNING";
    case Level::critical:
      return "CRITICAL";
    case Level::unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

Level Worse(Level a, Level b) { return rank(a) >= rank(b) ? a : b; }

base::Result<StatusReport> Status(const config::Config& cfg, const std::string& statePath,
                                  const StatusOptions& options) {
  const base::Context never;
  return Status(never, cfg, statePath, options);
}

base::Result<StatusReport> Status(const base::Context& ctx, const config::Config& cfg, const std::string& statePath,
                                  const StatusOptions& options) {
  auto st = state::Load(statePath);
  if (!st) return base::fail(st.error());
  StatusReport report;
  report.statePath = statePath;
  if (auto info = statFile(statePath)) report.stateModified = info->mtime;
  report.now = options.now;
  report.warnDays = options.warnDays;
  report.critDays = options.critDays;
  // The daemon's own note of actions it still owes; an unreadable one is the
  // daemon's to report.
  const state::Owed owed = state::LoadOwed(state::OwedPath(statePath)).value_or(state::Owed{});
  const state::OwedHooks owedHooks =
      state::LoadOwedHooks(state::OwedHooksPath(statePath)).value_or(state::OwedHooks{});
  for (const config::SSLConfig& e : cfg.SSL) {
    report.entries.push_back(inspectEntry(ctx, e, **st, owed, owedHooks, options, cfg.Server.Timeout.value()));
    report.level = Worse(report.level, report.entries.back().level);
  }
  return report;
}

}  // namespace quorvalin::overview
