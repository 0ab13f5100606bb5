#include "internal/reporting/reporting.h"

#include <chrono>
#include <fstream>
#include <limits.h>
#include <map>
#include <unistd.h>

#include "internal/base/crash.h"
#include "internal/base/text.h"
#include "internal/config/types.h"
#include "internal/sentry/sentry.h"

namespace quorvalin::reporting {

namespace {

// The operating-system name of this build, as the "os" context reports it.
constexpr std::string_view kOSName = "linux";
constexpr const char* kOSReleasePath = "/etc/os-release";
// Lines longer than this end the reading of os-release.
constexpr size_t kMaxLineBytes = 64 * 1024;

constexpr std::chrono::seconds kShutdownFlush{5};
constexpr std::chrono::seconds kPanicFlush{2};

// The host name, empty when it cannot be read.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

bool boolPtr(const std::optional<bool>& value, bool fallback) { return value.value_or(fallback); }

double floatPtr(const std::optional<double>& value, double fallback) { return value.value_or(fallback); }

base::Result<Setup> Init(const config::Config& cfg) {
  const auto& s = cfg.Sentry;
  std::string dsn = base::trimSpace(s.DSN);
  if (dsn.empty()) return Setup{};

  sentry::ClientOptions opts;
  opts.Dsn = dsn;
  opts.ServerName = hostName();
  opts.Debug = boolPtr(s.Debug, false);
  opts.AttachStacktrace = boolPtr(s.StackTrace, true);
  opts.SampleRate = floatPtr(s.Sample, 1.0);
  opts.TracesSampleRate = floatPtr(s.Sample, 1.0);
  opts.SendDefaultPII = boolPtr(s.DefaultPII, true);
  // Loading always fills release and environment; a record built otherwise
  // without them reports empty ones rather than failing here.
  opts.Release = s.Release.value_or("");
  opts.Environment = s.Environment.value_or("");
  opts.EnableLogs = boolPtr(s.Logs, true);
  opts.SyncTransport = boolPtr(s.SyncTransport, true);

  if (auto st = sentry::Init(opts); !st) return base::fail(st.error());
  setOSContext();

  Setup setup;
  setup.shutdown = [] {
    sentry::Hub& hub = sentry::CurrentHub();
    (void)hub.Flush(kShutdownFlush);
    if (hub.HasClient()) hub.Close();
  };
  setup.forwardLogs = s.Logs.value_or(false) && sentry::CurrentHub().HasClient();
  return setup;
}

void CapturePanic(std::exception_ptr crash) {
  sentry::Hub& hub = sentry::CurrentHub();
  if (!hub.HasClient()) return;
  hub.CaptureCrash(base::describeCrash(crash));
  (void)hub.Flush(kPanicFlush);
}

void setOSContext() { setOSContext(kOSName, readOSRelease); }

void setOSContext(std::string_view osName, const std::function<OSRelease()>& releaseReader) {
  std::map<std::string, std::string> os{{"name", std::string(osName)}};
  if (osName == "linux") {
    OSRelease rel = releaseReader();
    if (!rel.id.empty()) os["distribution_name"] = rel.id;
    if (!rel.versionID.empty()) os["distribution_version"] = rel.versionID;
    if (!rel.prettyName.empty()) {
      os["distribution_pretty_name"] = rel.prettyName;
      os["version"] = rel.prettyName;
    }
  }
  sentry::CurrentHub().SetContext("os", std::move(os));
}

OSRelease readOSRelease() { return readOSReleaseFromPath(kOSReleasePath); }

OSRelease readOSReleaseFromPath(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return {};
  return parseOSRelease(in);
}

OSRelease parseOSRelease(std::istream& in) {
  OSRelease rel;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return rel;
  // The stream buffer may throw on a read error (a directory reads as EISDIR);
  // that ends the reading like the end of the file.
  auto next = [buf]() -> int {
    try {
      return buf->sbumpc();
    } catch (...) {
      return std::char_traits<char>::eof();
    }
  };
  std::string line;
  bool more = true;
  while (more) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      int c = next();
      if (c == std::char_traits<char>::eof()) {
        more = false;
        break;
      }
      if (c == '\n') break;
      if (line.size() == kMaxLineBytes) {
        tooLong = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (tooLong) break;
    // The last line without a line feed still counts; an empty tail does not matter.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l(line);
    if (l.starts_with("ID=")) {
      rel.id = trimOSReleaseValue(l.substr(3));
    } else if (l.starts_with("VERSION_ID=")) {
      rel.versionID = trimOSReleaseValue(l.substr(11));
    } else if (l.starts_with("PRETTY_NAME=")) {
      rel.prettyName = trimOSReleaseValue(l.substr(12));
    }
  }
  return rel;
}

std::string trimOSReleaseValue(std::string_view value) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace quorvalin::reporting
