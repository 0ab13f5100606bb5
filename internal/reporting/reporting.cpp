#include "internal/reporting/reporting.h"

#include <chrono>
#include <limits.h>
#include <unistd.h>

#include "internal/base/crash.h"
#include "internal/base/text.h"
#include "internal/config/types.h"
#include "internal/reporting/osrelease.h"
#include "internal/sentry/sentry.h"

namespace quorvalin::reporting {

namespace {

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

}  // namespace quorvalin::reporting
