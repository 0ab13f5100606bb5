#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/config/yaml.h"

namespace quorvalin::config {

namespace {

// The folder above an absolute, resolved path; "/" is its own.
std::string parentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// Every folder from the one holding resolved (an absolute path without links)
// up to "/" must be one that only root can change: owned by root, and either
// not writable by group and others or sticky, where others may add entries but
// not rename or remove root's. A folder that fails lets its owner or writers
// swap whatever lies below it for a file of their own.
base::Status checkFolders(const std::string& resolved, const std::string& path, std::string_view what) {
  return CheckRootFolders(resolved, path, what, "file");
}

// The path with every link resolved ("resolve PATH: ..." on failure).
base::Result<std::string> resolvePath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return base::fail(base::sysError("resolve " + path, errno));
  return std::string(real.get());
}

// Whoever can change the configuration chooses which files root writes, with
// which owner and mode, and which units root restarts. So root reads only a
// file that no other user can change: owned by root, not writable by group or
// others, in folders that pass checkFolders. The file is judged through fd, the
// descriptor that is then read; the name is resolved only to find its folders,
// and a name that no longer leads to that file is refused. When path itself is
// a link, the folders holding the link are judged as well.
base::Status checkSafeForRoot(int fd, const std::string& path, std::string_view what = "config file") {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat " + path, errno));
  if (st.st_uid != 0) {
    return base::fail(
        fmt::format("{} {} is owned by uid {}, not root; run: chown root {}", what, path, st.st_uid, path));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail(fmt::format("{} {} is writable by group or others; run: chmod go-w {}", what, path, path));
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    const size_t slash = path.rfind('/');
    const std::string holder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    auto dir = resolvePath(holder);
    if (!dir) return base::fail(dir.error());
    // checkFolders starts at the folder above the path it is given.
    if (auto ok = checkFolders(*dir == "/" ? "/" : *dir + "/", path, what); !ok) return ok;
  }
  auto resolved = resolvePath(path);
  if (!resolved) return base::fail(resolved.error());
  struct stat named {};
  if (::stat(resolved->c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return base::fail(fmt::format("{} {} was replaced while it was read; try again", what, path));
  }
  return checkFolders(*resolved, path, what);
}

// Reads a configuration file whole, refusing anything beyond kMaxConfigBytes
// and, for root, a file that another user could have changed.
base::Result<std::string> readConfigFile(const std::string& path) {
  // Never blocking in open: a named pipe put at the path would otherwise hold
  // a start, or a reload of the running daemon, where no signal can end it.
  base::Fd fd(base::openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::fail(base::sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    return base::fail(base::wrap("read " + path, base::Error("not a regular file")));
  }
  if (effectiveUID() == 0) {
    if (auto safe = checkSafeForRoot(fd.get(), path); !safe) return base::fail(safe.error());
  }
  return base::readWholeFd(fd.get(), path, kMaxConfigBytes);
}


template <typename T>
void setIfUnset(std::optional<T>& field, T value) {
  if (!field.has_value()) field = std::move(value);
}

void trimInPlace(std::string& s) {
  const std::string_view kept = base::trimSpaceView(s);
  if (kept.size() == s.size()) return;  // the usual case: nothing to trim
  s = std::string(kept);
}

}  // namespace

std::function<uid_t()> effectiveUID = [] { return ::geteuid(); };

base::Status CheckRootFolders(const std::string& resolved, const std::string& path, std::string_view what,
                              std::string_view moved) {
  std::string dir = resolved;
  do {
    dir = parentFolder(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return base::fail(base::sysError("stat " + dir, errno));
    if (st.st_uid != 0) {
      return base::fail(fmt::format("folder {} of {} {} is owned by uid {}, not root; run: chown root {}, "
                                    "or move the {}",
                                    dir, what, path, st.st_uid, dir, moved));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return base::fail(fmt::format("folder {} of {} {} is writable by group or others; run: chmod go-w {}, "
                                    "or move the {}",
                                    dir, what, path, dir, moved));
    }
  } while (dir != "/");
  return {};
}

base::Status CheckRootOnly(int fd, const std::string& path, std::string_view what) {
  return checkSafeForRoot(fd, path, what);
}

std::function<base::Result<std::string>(const std::string& path)> readFile = readConfigFile;

std::function<std::unique_ptr<yamlDecoder>(std::string bytes)> newYAMLDecoder =
    [](std::string bytes) -> std::unique_ptr<yamlDecoder> {
  return std::make_unique<yamlDecoderWrapper>(
      std::make_unique<YAMLStreamDecoder>(std::move(bytes)));
};

yamlDecoderWrapper::yamlDecoderWrapper(std::unique_ptr<YAMLStreamDecoder> dec)
    : dec_(std::move(dec)) {}

yamlDecoderWrapper::~yamlDecoderWrapper() = default;

base::Status yamlDecoderWrapper::Decode(Config* target) { return dec_->Decode(target); }

void yamlDecoderWrapper::KnownFields(bool enable) { dec_->KnownFields(enable); }

base::Result<std::unique_ptr<Config>> Load(const std::string& path) {
  auto data = readFile(path);
  if (!data) return base::fail(data.error());

  auto cfg = std::make_unique<Config>();
  std::unique_ptr<yamlDecoder> dec = newYAMLDecoder(std::move(*data));
  dec->KnownFields(true);
  if (auto st = dec->Decode(cfg.get()); !st) return base::fail(st.error());

  // Anything after the first document, even an empty one, is refused; only
  // the end of the stream is success.
  if (auto st = dec->Decode(nullptr); st) {
    return base::fail("config must contain exactly one YAML document");
  } else if (!base::is(st.error(), base::Code::kEOF)) {
    return base::fail(st.error());
  }

  cfg->applyDefaults();
  if (auto st = cfg->validate(); !st) return base::fail(st.error());
  return cfg;
}

base::Result<Inspection> Inspect(const std::string& path) {
  auto data = readFile(path);
  if (!data) return base::fail(data.error());
  Inspection out;
  out.config = std::make_unique<Config>();
  // The stream decoder itself: the replaceable decoder is the daemon's, and
  // its interface has no collecting mode.
  YAMLStreamDecoder dec(std::move(*data));
  if (auto st = dec.DecodeAll(*out.config, out.problems, out.lines); !st) return base::fail(st.error());
  if (auto st = dec.Decode(nullptr); st) {
    return base::fail("config must contain exactly one YAML document");
  } else if (!base::is(st.error(), base::Code::kEOF)) {
    return base::fail(st.error());
  }
  out.config->applyDefaults();
  // A value the decoder refused was left at its zero; a rule about that key
  // would only report the zero ("ssl list must not be empty" after "a list
  // wanted, !!map found").
  std::set<std::string> refused;
  for (const Problem& p : out.problems) refused.insert(p.key);
  out.config->checkRules([&out, &refused](Problem p) {
    if (refused.contains(p.key)) return;
    p.line = LineOf(out.lines, p.key);
    out.problems.push_back(std::move(p));
  });
  return out;
}

int LineOf(const std::map<std::string, int>& lines, const std::string& key) {
  std::string at = key;
  while (!at.empty()) {
    if (auto it = lines.find(at); it != lines.end()) return it->second;
    const size_t cut = at.find_last_of(".[");
    if (cut == std::string::npos) break;
    at.erase(cut);
  }
  return 0;
}

SentryConfig SentryConfig::withDefaults() const {
  SentryConfig out = *this;
  setIfUnset(out.Debug, false);
  setIfUnset(out.StackTrace, true);
  setIfUnset(out.Sample, 1.0);
  setIfUnset(out.Tracing, true);
  setIfUnset(out.DefaultPII, true);
  setIfUnset(out.Release, std::string(base::kVersion));
  setIfUnset(out.Environment, std::string("production"));
  setIfUnset(out.Logs, true);
  setIfUnset(out.SyncTransport, false);
  return out;
}

void Config::applyDefaults() {
  trimInPlace(Server.BaseURL);
  trimInPlace(Server.AgentToken);
  trimInPlace(Sentry.DSN);

  if (Server.Timeout.ns == 0) Server.Timeout = Duration{10'000'000'000};
  if (!Server.Parallel) Server.Parallel = ServerConfig::kDefaultParallel;
  if (PollInterval.ns == 0) PollInterval = Duration{300'000'000'000};

  Sentry = Sentry.withDefaults();

  for (SSLConfig& entry : SSL) {
    trimInPlace(entry.ID);
    trimInPlace(entry.Name);
    trimInPlace(entry.Path.Full);
    trimInPlace(entry.Path.Cert);
    trimInPlace(entry.Path.Key);
    trimInPlace(entry.Path.Chain);
    trimInPlace(entry.Path.Leaf);
    trimInPlace(entry.Path.PKCS12);
    trimInPlace(entry.PKCS12.Profile);
    trimInPlace(entry.PKCS12.PasswordFile);
    trimInPlace(entry.Access.Owner);
    trimInPlace(entry.Access.Group);
    trimInPlace(entry.Verify.Connect);
    trimInPlace(entry.Verify.ServerName);
    for (Hook& hook : entry.Exec) {
      hook.On = base::toLower(base::trimSpaceView(hook.On));
      hook.When = hook.On == "updated" ? HookOn::updated : HookOn::changed;
    }
    for (config::Service& svc : entry.Service) {
      trimInPlace(svc.Name);
      svc.Action = config::normalizeServiceAction(svc.Action);
      svc.Kind = config::parseServiceAction(svc.Action).value_or(ServiceAction::reload_or_restart);
    }
  }
}

namespace {

// The largest id chown can give a file: it reads (uid_t)-1, 4294967295, as
// "leave it as it is", so an owner of that id could never be applied.
constexpr int64_t kMaxFileID = 4294967294;

// Whether an owner or group text is a name, or a number a file can be given
// as its id. A number is an optional sign and digits, whatever its size: the
// daemon takes it as an id, never as a name to look up.
bool fileIDInRange(const std::string& text) {
  const std::string_view digits = std::string_view(text).substr(!text.empty() && (text[0] == '+' || text[0] == '-'));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return true;
  const auto n = base::ParseInt64(text);
  return n && *n >= 0 && *n <= kMaxFileID;
}

// The keystore's block: required with path.pkcs12 and refused without it.
// `problem` takes the key path below the entry and the text.
template <typename Sink>
void validatePKCS12(size_t i, const SSLConfig& entry, const Sink& problem) {
  const PKCS12Config& p = entry.PKCS12;
  if (entry.Path.PKCS12.empty()) {
    if (p.set()) problem("pkcs12", fmt::format("ssl[{}].pkcs12 is only valid when path.pkcs12 is set", i));
    return;
  }
  if (!p.set()) {
    problem("pkcs12", fmt::format("ssl[{}].pkcs12 is required when path.pkcs12 is set", i));
    return;
  }
  if (p.Profile.empty()) {
    problem("pkcs12.profile", fmt::format("ssl[{}].pkcs12.profile is required: {}", i, kPKCS12Profiles));
  } else if (p.Profile != kPKCS12LegacyDES && p.Profile != kPKCS12Modern2023) {
    problem("pkcs12.profile",
            fmt::format("ssl[{}].pkcs12.profile invalid: {} (want {})", i, base::quote(p.Profile), kPKCS12Profiles));
  }
  if (p.PasswordFile.empty()) {
    problem("pkcs12.password_file", fmt::format("ssl[{}].pkcs12.password_file is required", i));
  }
}

// The checks of hook j of an entry; `problem` takes the key path below the
// entry and the text.
template <typename Problem>
void validateHook(size_t i, size_t j, const Hook& hook, const Problem& problem) {
  const std::string at = fmt::format("exec[{}]", j);
  if (hook.Command.empty() || hook.Command[0].empty()) {
    problem(at + ".command", fmt::format("ssl[{}].exec[{}].command is required", i, j));
  } else if (!hook.Command[0].starts_with('/')) {
    problem(at + ".command[0]", fmt::format("ssl[{}].exec[{}].command[0] must be an absolute path: {}", i, j,
                                            base::quote(hook.Command[0])));
  }
  if (hook.Timeout) {
    if (hook.Timeout->ns <= 0) {
      problem(at + ".timeout", fmt::format("ssl[{}].exec[{}].timeout must be > 0", i, j));
    } else if (hook.Timeout->ns > kMaxHookTimeout.ns) {
      problem(at + ".timeout",
              fmt::format("ssl[{}].exec[{}].timeout must be at most {}", i, j, kMaxHookTimeout.String()));
    }
  }
  if (!hook.On.empty() && hook.On != "changed" && hook.On != "updated") {
    problem(at + ".on", fmt::format("ssl[{}].exec[{}].on invalid: {} (want changed or updated)", i, j,
                                    base::quote(hook.On)));
  }
}

// The checks of one ssl entry; `nameCount` counts the entries of each name,
// `seenIDs` the ids of the entries before it.
void validateEntry(size_t i, const SSLConfig& entry, const std::unordered_map<std::string, int>& nameCount,
                   std::unordered_set<std::string>& seenIDs, const ProblemSink& sink) {
  // `field` is the key path below the entry ("service[0].name").
  const auto problem = [&sink, i](std::string_view field, std::string text) {
    sink(Problem{fmt::format("ssl[{}].{}", i, field), 0, std::move(text), static_cast<int>(i)});
  };
  if (entry.Name.empty()) problem("name", fmt::format("ssl[{}].name is required", i));
  if (!entry.ID.empty() && !seenIDs.insert(entry.ID).second) {
    problem("id", fmt::format("ssl[{}].id duplicates {}", i, base::quote(entry.ID)));
  }
  if (!entry.Name.empty() && nameCount.at(entry.Name) > 1 && entry.ID.empty()) {
    problem("id", fmt::format("ssl[{}].id is required when name {} is configured multiple times", i,
                              base::quote(entry.Name)));
  }
  if (!entry.extraOutputs()) {
    if (entry.Path.Full.empty() && (entry.Path.Cert.empty() || entry.Path.Key.empty())) {
      problem("path", fmt::format("ssl[{}].path: either full is set OR both cert and key are required", i));
    }
  } else if (entry.Path.Full.empty() && entry.Path.PKCS12.empty()) {
    if (!entry.Path.Cert.empty() && entry.Path.Key.empty()) {
      problem("path", fmt::format("ssl[{}].path: either full is set OR both cert and key are required", i));
    } else if (entry.Path.Key.empty()) {
      problem("path", fmt::format("ssl[{}].path: the private key needs a file: full, key or pkcs12", i));
    }
  }
  if (entry.Path.Full.empty() && entry.KeyFirst) {
    problem("key_first", fmt::format("ssl[{}].key_first is only valid when path.full is set", i));
  }
  for (const auto& [key, text, what] : {std::tuple{"owner", &entry.Access.Owner, "uid"},
                                        std::tuple{"group", &entry.Access.Group, "gid"}}) {
    if (!fileIDInRange(*text)) {
      problem(std::string("access.") + key,
              fmt::format("ssl[{}].access.{} invalid: {} (a numeric {} runs from 0 to {}; 4294967295 means "
                          "\"no change\" to chown)",
                          i, key, base::quote(*text), what, kMaxFileID));
    }
  }
  validatePKCS12(i, entry, problem);
  for (size_t j = 0; j < entry.Service.size(); ++j) {
    const config::Service& svc = entry.Service[j];
    const std::string at = fmt::format("service[{}]", j);
    if (svc.Name.empty()) problem(at + ".name", fmt::format("ssl[{}].service[{}].name is required", i, j));
    // systemctl would take such a name for an option.
    if (base::trimSpaceView(svc.Name).starts_with('-')) {
      problem(at + ".name",
              fmt::format("ssl[{}].service[{}].name must not begin with \"-\": {}", i, j, base::quote(svc.Name)));
    }
    if (!config::parseServiceAction(config::normalizeServiceAction(svc.Action))) {
      problem(at + ".action", fmt::format("ssl[{}].service[{}].action invalid: {}", i, j, base::quote(svc.Action)));
    }
  }
  for (size_t j = 0; j < entry.Exec.size(); ++j) validateHook(i, j, entry.Exec[j], problem);
  const VerifyConfig& v = entry.Verify;
  if (!v.Connect.empty() && !splitHostPort(v.Connect)) {
    problem("verify.connect",
            fmt::format("ssl[{}].verify.connect invalid: {} (want host:port with a port from 1 to 65535, "
                        "an IPv6 address in brackets)",
                        i, base::quote(v.Connect)));
  }
  if (!v.ServerName.empty() && v.Connect.empty() && !v.Pair) {
    problem("verify.server_name", fmt::format("ssl[{}].verify.server_name needs verify.connect or verify.pair", i));
  }
  if (v.Within) {
    if (v.Within->ns <= 0) problem("verify.within", fmt::format("ssl[{}].verify.within must be > 0", i));
    if (v.Connect.empty()) problem("verify.within", fmt::format("ssl[{}].verify.within needs verify.connect", i));
  }
}

}  // namespace

void Config::checkRules(const ProblemSink& sink) const {
  // A rule outside the entries: the key path it concerns and the daemon's text.
  const auto problem = [&sink](std::string key, std::string text) {
    sink(Problem{std::move(key), 0, std::move(text)});
  };

  if (Server.BaseURL.empty()) problem("server.base_url", "server.base_url is required");
  if (Server.Timeout.ns <= 0) problem("server.timeout", "server.timeout must be > 0");
  if (Server.parallel() < 1 || Server.parallel() > ServerConfig::kMaxParallel) {
    problem("server.parallel", fmt::format("server.parallel must be between 1 and {} (got {})",
                                           ServerConfig::kMaxParallel, Server.parallel()));
  }
  if (PollInterval.ns <= 0) problem("poll_interval", "poll_interval must be > 0");
  // Against a poll_interval that is itself refused there is no bound to name.
  if (PollSplay.ns < 0) {
    problem("poll_splay", "poll_splay must be >= 0");
  } else if (PollInterval.ns > 0 && PollSplay.ns > PollInterval.ns) {
    problem("poll_splay", "poll_splay must be <= poll_interval");
  }
  // NaN compares false with both bounds, so it is caught explicitly: a NaN
  // sample rate is no rate at all.
  if (Sentry.Sample.has_value() &&
      (std::isnan(*Sentry.Sample) || *Sentry.Sample < 0.0 || *Sentry.Sample > 1.0)) {
    problem("sentry.sample",
            fmt::format("sentry.sample must be between 0.0 and 1.0 (got {})", base::formatFloat(*Sentry.Sample)));
  }
  if (SSL.empty()) problem("ssl", "ssl list must not be empty");

  std::unordered_map<std::string, int> nameCount;
  for (const SSLConfig& entry : SSL) {
    if (!entry.Name.empty()) ++nameCount[entry.Name];
  }
  std::unordered_set<std::string> seenIDs;
  for (size_t i = 0; i < SSL.size(); ++i) validateEntry(i, SSL[i], nameCount, seenIDs, sink);
}

base::Status Config::validate() const {
  std::vector<base::Error> problems;
  checkRules([&problems](Problem p) { problems.emplace_back(std::move(p.message)); });
  if (problems.empty()) return {};
  return base::fail(base::join(problems));
}

}  // namespace quorvalin::config
