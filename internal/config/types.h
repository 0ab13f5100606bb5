// The configuration records, and the two scalar types that parse their own
// YAML text: Duration and PermMode.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::config {

// A YAML node as the reader hands it to a scalar hook (defined in yaml.h).
struct YAMLNode;

// A signed span of time in nanoseconds. Used for every configured time span.
struct Duration {
  int64_t ns = 0;

  std::chrono::nanoseconds value() const { return std::chrono::nanoseconds(ns); }

  // The text form: "0s", "1.5ms", "250µs", "100ns", "10s", "5m0s", "72h3m0.5s",
  // with a leading "-" when negative.
  std::string String() const;

  // Parses duration text: an optional sign, then "0" alone or one or more
  // groups of a decimal number and a unit (ns, us, µs, μs, ms, s, m, h), as in
  // "1h30m" or "1.5s". Fractions are truncated to whole nanoseconds. The error
  // quotes the whole text and says whether it is invalid, lacks a unit or names
  // an unknown unit; a total outside the int64 nanosecond range is invalid.
  [[nodiscard]] static base::Result<Duration> Parse(std::string_view text);

  // The YAML hook: a plain (or explicitly tagged) integer counts whole seconds,
  // any other scalar is trimmed and parsed as duration text. Never called for
  // null.
  [[nodiscard]] base::Status UnmarshalYAML(const YAMLNode& node);

  friend bool operator==(const Duration&, const Duration&) = default;
};

// File permission bits read from octal text; 0 means no mode is configured.
struct PermMode {
  uint32_t Mode = 0;

  // The YAML hook: the scalar's text, trimmed, as octal digits (at most 32
  // bits); empty text gives 0. The node's tag is ignored, so 644, 0644 and "644"
  // are the same mode. Never called for null.
  [[nodiscard]] base::Status UnmarshalYAML(const YAMLNode& node);

  friend bool operator==(const PermMode&, const PermMode&) = default;
};

struct ServerConfig {
  std::string BaseURL;     // base_url
  Duration Timeout;        // timeout
  std::string AgentToken;  // agent_token
  // parallel: how many requests of a poll are in flight at once; 1 asks one
  // name after the other. Set (kDefaultParallel when not written) once Load
  // has returned successfully.
  std::optional<int64_t> Parallel;

  // Parallel, or kDefaultParallel when it is not set.
  [[nodiscard]] int64_t parallel() const { return Parallel.value_or(kDefaultParallel); }
  static constexpr int64_t kDefaultParallel = 8;
  static constexpr int64_t kMaxParallel = 64;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Every optional field is set once Load has returned successfully.
struct SentryConfig {
  std::string DSN;                         // dsn
  std::optional<bool> Debug;               // debug
  std::optional<bool> StackTrace;          // stacktrace
  std::optional<double> Sample;            // sample
  std::optional<bool> Tracing;             // tracing
  std::optional<bool> DefaultPII;          // default_pii
  std::optional<std::string> Release;      // release
  std::optional<std::string> Environment;  // environment
  std::optional<bool> Logs;                // logs
  std::optional<bool> SyncTransport;       // sync_transport

  // A copy with every unset field at its default: what Load fills in, and
  // what a record built without Load stands for.
  [[nodiscard]] SentryConfig withDefaults() const;
};

struct SSLPathConfig {
  std::string Full;    // full
  std::string Cert;    // cert
  std::string Key;     // key
  std::string Chain;   // chain: the chain alone
  std::string Leaf;    // leaf: the certificate alone
  std::string PKCS12;  // pkcs12: key, certificate and chain in one keystore

  friend bool operator==(const SSLPathConfig&, const SSLPathConfig&) = default;
};

// The two ways a keystore is encrypted and sealed, and what reads each.
inline constexpr std::string_view kPKCS12LegacyDES = "legacy-des";
inline constexpr std::string_view kPKCS12Modern2023 = "modern-2023";
// The profiles as check and the loader name them.
inline constexpr std::string_view kPKCS12Profiles =
    "legacy-des (PBE-SHA1-3DES, HMAC-SHA-1: Java 8 and later, Windows Server 2012 and later, OpenSSL 1.0 to 3 "
    "without its legacy provider) or modern-2023 (PBES2 AES-256-CBC, HMAC-SHA-256: OpenSSL 1.1.1 and later, "
    "Java 12 and later, Windows Server 2019 and later)";

// The keystore of path.pkcs12 (`pkcs12`).
struct PKCS12Config {
  std::string Profile;       // profile: legacy-des or modern-2023, no default
  std::string PasswordFile;  // password_file
  std::string FriendlyName;  // friendly_name: the alias; the entry's name when unset

  // The friendly name the keystore's bags carry.
  [[nodiscard]] const std::string& alias(const std::string& entryName) const {
    return FriendlyName.empty() ? entryName : FriendlyName;
  }
  // Whether the block names anything at all.
  [[nodiscard]] bool set() const { return !Profile.empty() || !PasswordFile.empty() || !FriendlyName.empty(); }

  friend bool operator==(const PKCS12Config&, const PKCS12Config&) = default;
};

struct AccessConfig {
  PermMode Permissions;  // permissions
  std::string Owner;     // owner
  std::string Group;     // group

  friend bool operator==(const AccessConfig&, const AccessConfig&) = default;
};

// What is done to a service when an entry it depends on changes, weakest
// first: when a service is named by several changed entries, the strongest
// action wins.
enum class ServiceAction : uint8_t { none, reload, reload_or_restart, restart };

// The words of the actions, in the order of ServiceAction.
inline constexpr std::array<std::string_view, 4> kServiceActions = {"none", "reload", "reload_or_restart", "restart"};
// The action of a service that names none.
inline constexpr std::string_view kDefaultServiceAction = "reload_or_restart";

// "none", "reload", "reload_or_restart" or "restart".
[[nodiscard]] std::string_view serviceActionText(ServiceAction a);
// The action written exactly as one of kServiceActions; nothing for any other
// text.
[[nodiscard]] std::optional<ServiceAction> parseServiceAction(std::string_view text);

struct Service {
  std::string Name;    // name
  std::string Action;  // action, as written; trimmed and lower-cased by applyDefaults
  // The action applyDefaults parsed from Action (an empty one is
  // kDefaultServiceAction). Validation refuses a text that names no action.
  ServiceAction Kind = ServiceAction::reload_or_restart;

  friend bool operator==(const Service&, const Service&) = default;
};

// The action as loading stores it: trimmed and lower-cased; empty becomes
// kDefaultServiceAction. Other words are kept (validation refuses them).
[[nodiscard]] std::string normalizeServiceAction(std::string_view action);

// The checks of a deploy (`verify`); all off by default.
struct VerifyConfig {
  bool Pair = false;               // pair: check the record before anything is written
  std::string Connect;             // connect: host:port serving the certificate after the service actions
  std::string ServerName;          // server_name: SNI name, and a name the certificate must cover with pair
  std::optional<Duration> Within;  // within: how long the served certificate may take to change

  // Within, or kDefaultVerifyWithin when it is not set.
  [[nodiscard]] Duration within() const;

  friend bool operator==(const VerifyConfig&, const VerifyConfig&) = default;
};

// How long a served certificate may take to change when `within` is not set.
inline constexpr Duration kDefaultVerifyWithin{10'000'000'000};

// An address "host:port" split in two: the host without brackets, the port
// 1-65535. Nothing for a text without a port, an empty host, an IPv6 address
// without brackets or a port that is not a number in range.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
[[nodiscard]] std::optional<HostPort> splitHostPort(std::string_view text);

// When a deploy hook runs: after every change of its entry's files (a new
// serial, or a repair that rewrote bytes), or after a new serial only.
enum class HookOn : uint8_t { changed, updated };

// One command run after a deploy of its entry (`exec`).
struct Hook {
  // command: the argument list, run without a shell; Command[0] is an
  // absolute path, never looked up in PATH.
  std::vector<std::string> Command;
  std::optional<Duration> Timeout;  // timeout
  std::string On;                   // on, as written; trimmed and lower-cased by applyDefaults
  // What applyDefaults parsed from On (empty is "changed"). Validation
  // refuses a word that is neither.
  HookOn When = HookOn::changed;

  // Timeout, or kDefaultHookTimeout when it is not set.
  [[nodiscard]] Duration timeout() const;

  friend bool operator==(const Hook&, const Hook&) = default;
};

// How long a hook may run when `timeout` is not set, and the longest it may be given.
inline constexpr Duration kDefaultHookTimeout{30'000'000'000};
inline constexpr Duration kMaxHookTimeout{3'600'000'000'000};

// "changed" or "updated".
[[nodiscard]] std::string_view hookOnText(HookOn on);

// One managed certificate entry.
struct SSLConfig {
  std::string ID;                        // id
  std::string Name;                      // name
  SSLPathConfig Path;                    // path
  bool KeyFirst = false;                 // key_first
  AccessConfig Access;                   // access
  std::vector<config::Service> Service;  // service
  VerifyConfig Verify;                   // verify
  PKCS12Config PKCS12;                   // pkcs12
  std::vector<Hook> Exec;                // exec: run in order after a deploy

  // Whether the entry writes any file besides the PEM certificate, key and
  // combined file.
  [[nodiscard]] bool extraOutputs() const {
    return !Path.Chain.empty() || !Path.Leaf.empty() || !Path.PKCS12.empty();
  }

  friend bool operator==(const SSLConfig&, const SSLConfig&) = default;
};

// One problem of a configuration file, as quorvalinctl check reports it: the
// key path it concerns ("ssl[0].access.permissions", empty for the document
// as a whole), the 1-based line of that key (0 when the file does not write
// it), what is wrong, and the index of the ssl entry the key lies in (-1 for
// a key outside the entries).
struct Problem {
  std::string key;
  int line = 0;
  std::string message;
  int entry = -1;
};

// Where the configuration's rules hand each problem they find, its key path
// and entry filled in by the rule itself (the line is the reader's to know).
using ProblemSink = std::function<void(Problem)>;

// The document root.
struct Config {
  ServerConfig Server;         // server
  Duration PollInterval;       // poll_interval
  Duration PollSplay;          // poll_splay: the loop's per-host phase lies in [0, PollSplay)
  SentryConfig Sentry;         // sentry
  std::vector<SSLConfig> SSL;  // ssl

  // Trims the text fields, normalises service actions and fills every default.
  void applyDefaults();
  // Checks every rule; returns one combined error listing all problems found.
  [[nodiscard]] base::Status validate() const;
  // Checks every rule, handing each broken one to `problem` in the order
  // validate lists them.
  void checkRules(const ProblemSink& problem) const;
};

}  // namespace quorvalin::config
