// Taking a new configuration while the loop runs: the request an operator
// raises (SIGHUP, through the entry point), what Run needs to act on it, and
// what a new configuration changes against the one in force.
//
// The loop takes a request only between polls: one raised during a poll waits
// for its end, and any number raised before the loop gets to it are one
// reload. The daemon's own loader reads the file again; on any error the
// configuration in force stays, and on success the new one applies from a
// poll that runs at once, then on the new poll grid.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// A pending request to reload, raised from any thread and taken by the loop.
// Raises that come before a Take coalesce into one. Thread-safe.
class ReloadRequest {
 public:
  // Marks a reload as wanted and wakes the wait that watches it.
  void Raise();
  // True when a reload was wanted since the last Take; clears the request.
  bool Take();

  // While it lives, a Raise cancels `wake` (at once when a request is already
  // pending): the loop's wait for its next tick ends early. One watch at a
  // time; `wake` must outlive it.
  class Watch {
   public:
    Watch(ReloadRequest& request, const base::Context& wake);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    ReloadRequest& request_;
  };

 private:
  std::mutex mu_;
  bool pending_ = false;
  const base::Context* wake_ = nullptr;
};

// How Run reloads. Without a request (once mode, tests) it never does.
struct Reloader {
  ReloadRequest* request = nullptr;
  // Reads and validates the configuration file again, as at start.
  std::function<base::Result<std::unique_ptr<config::Config>>()> load;
  // Told when a reload starts, and when it has ended with its outcome: the
  // reason the configuration in force was kept, or nothing when the new one
  // was taken.
  std::function<void()> started;
  std::function<void(const base::Status&)> finished;
};

// What a new configuration changes against the one in force.
struct ConfigChanges {
  // Entries matched by their dependency reference (name:id), in order among
  // entries sharing one: those only in the new file, only in the old one,
  // and in both but written differently.
  int64_t added = 0;
  int64_t removed = 0;
  int64_t changed = 0;
  // The keys set up once per process whose value differs ("sentry.dsn",
  // "sentry.logs", ...), in the order of the sentry block; they apply only
  // after a restart.
  std::vector<std::string> restartOnly;
};

[[nodiscard]] ConfigChanges compareConfigs(const config::Config& current, const config::Config& next);

}  // namespace quorvalin::agent
