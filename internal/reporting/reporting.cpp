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

base::Result<Setup> Init(const config::Config& cfg) {
  // Loading fills every setting; a record built otherwise stands for the
  // same defaults.
  const config::SentryConfig s = cfg.Sentry.withDefaults();
  std::string dsn = base::trimSpace(s.DSN);
  if (dsn.empty()) return Setup{};

  sentry::ClientOptions opts;
  opts.Dsn = dsn;
  opts.ServerName = hostName();
  opts.Debug = *s.Debug;
  opts.AttachStacktrace = *s.StackTrace;
  opts.SampleRate = *s.Sample;
  opts.TracesSampleRate = *s.Sample;
  opts.SendDefaultPII = *s.DefaultPII;
  opts.Release = *s.Release;
  opts.Environment = *s.Environment;
  opts.EnableLogs = *s.Logs;
  opts.SyncTransport = *s.SyncTransport;

  if (auto st = sentry::Init(opts); !st) return base::fail(st.error());
  setOSContext();

  Setup setup;
  setup.shutdown = [] {
    sentry::Hub& hub = sentry::CurrentHub();
    (void)hub.Flush(kShutdownFlush);
    if (hub.HasClient()) hub.Close();
  };
  setup.forwardLogs = *s.Logs && sentry::CurrentHub().HasClient();
  return setup;
}

void CaptureError(const base::Error& err) { sentry::CurrentHub().CaptureError(err); }

void CapturePanic(std::exception_ptr crash) {
  sentry::Hub& hub = sentry::CurrentHub();
  if (!hub.HasClient()) return;
  hub.CaptureCrash(base::describeCrash(crash));
  (void)hub.Flush(kPanicFlush);
}

}  // namespace quorvalin::reporting
