// Fuzz target: the configuration loader (config::Load) on arbitrary file
// content, handed over through its replaceable readFile.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

using quorvalin::fuzz::check;
namespace base = quorvalin::base;
namespace config = quorvalin::config;

namespace {

bool trimmed(const std::string& s) { return base::trimSpace(s) == s; }

// What Load promises about a configuration it returns: every default filled,
// text fields trimmed, service actions normalised, every rule satisfied.
void checkLoaded(const config::Config& c) {
  check(!c.Server.BaseURL.empty() && trimmed(c.Server.BaseURL), "base_url is set and trimmed");
  check(trimmed(c.Server.AgentToken) && trimmed(c.Sentry.DSN), "token and DSN are trimmed");
  check(c.Server.Timeout.ns > 0 && c.PollInterval.ns > 0, "time spans are positive");
  check(c.PollSplay.ns >= 0 && c.PollSplay.ns <= c.PollInterval.ns, "the splay lies in [0, poll_interval]");
  const config::SentryConfig& s = c.Sentry;
  check(s.Debug && s.StackTrace && s.Sample && s.Tracing && s.DefaultPII && s.Release && s.Environment &&
            s.Logs && s.SyncTransport,
        "every optional sentry field is set");
  check(*s.Sample >= 0.0 && *s.Sample <= 1.0, "the sample rate lies in [0, 1]");
  check(!c.SSL.empty(), "the ssl list is not empty");
  for (const config::SSLConfig& e : c.SSL) {
    check(!e.Name.empty(), "every entry has a name");
    check(trimmed(e.ID) && trimmed(e.Name) && trimmed(e.Path.Full) && trimmed(e.Path.Cert) &&
              trimmed(e.Path.Key) && trimmed(e.Access.Owner) && trimmed(e.Access.Group),
          "entry texts are trimmed");
    check(!e.Path.Full.empty() || (!e.Path.Cert.empty() && !e.Path.Key.empty()), "every entry has its paths");
    for (const config::Service& svc : e.Service) {
      check(!svc.Name.empty() && trimmed(svc.Name), "every service has a trimmed name");
      check(svc.Action == "none" || svc.Action == "reload" || svc.Action == "restart" ||
                svc.Action == "reload_or_restart",
            "every service action is normalised");
    }
  }
  check(c.validate().has_value(), "a loaded configuration validates");
}

base::Result<std::unique_ptr<config::Config>> loadBytes(const std::string& bytes) {
  base::Replace read(config::readFile, [&bytes](const std::string&) -> base::Result<std::string> { return bytes; });
  return config::Load("fuzz.yaml");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto loaded = loadBytes(bytes);
  if (loaded) {
    checkLoaded(**loaded);
  } else {
    check(!loaded.error().text().empty(), "a refused file says why");
  }

  // check's reading of the same bytes agrees with the daemon's: a file Load
  // takes has no problem for it, one it refuses has at least one, and a file
  // it cannot read at all is refused by both.
  base::Replace read(config::readFile, [&bytes](const std::string&) -> base::Result<std::string> { return bytes; });
  auto inspected = config::Inspect("fuzz.yaml");
  if (inspected) {
    check(inspected->problems.empty() == loaded.has_value(), "Inspect finds problems exactly when Load refuses");
    for (const config::Problem& p : inspected->problems) check(!p.message.empty(), "every problem says what it is");
  } else {
    check(!loaded, "a file Inspect cannot read is one Load refuses");
  }

  // A byte order mark in front changes nothing, not even a line number or the
  // check for an unclosed quote, which looks at byte offsets.
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (!bytes.starts_with(kBOM)) {
    auto withBOM = loadBytes(std::string(kBOM) + bytes);
    check(withBOM.has_value() == loaded.has_value(), "a byte order mark in front changes nothing");
    if (!loaded) check(withBOM.error().text() == loaded.error().text(), "a byte order mark in front keeps the error");
  }
  return 0;
}
