// The certificate agent: the poll loop, the sync of one entry, the PEM file
// output, file ownership and the service actions with dependency blocking.
//
// The entry point builds one Agent with New and drives it through PollOnce (once
// mode) or Run (loop mode). Everything else declared here is the agent's own
// machinery, kept reachable for its tests.
//
// Threading: an Agent is used from one task only. Polls never overlap, so the
// agent, its state and the per-poll tables take no locks. The replaceable
// operations below are read on that task and are swapped only by tests.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/types.h"
#include "internal/fsatomic/write.h"
#include "internal/state/state.h"

namespace quorvalin::agent {

// ---------------------------------------------------------------------------
// Reading the certificate service

// Answers of the certificate service, shared rather than copied: a record can
// hold megabytes of PEM text, and the memo hands the same answer to every entry
// that asks for it.
using summaryList = std::shared_ptr<const std::vector<api::CertSummary>>;
using certRecord = std::shared_ptr<const api::CertDetail>;

// How entry sync reads the certificate service. The API client (through the
// agent's adapter) and the per-poll memo both provide it. A successful answer
// is never null.
class certReader {
 public:
  virtual ~certReader() = default;
  virtual base::Result<summaryList> GetActiveSummary(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<certRecord> GetBySerial(const base::Context& ctx, const std::string& name,
                                               const std::string& serial) = 0;
};

// The API client seen as a certReader.
class clientCertReader final : public certReader {
 public:
  explicit clientCertReader(api::Client& client) : client_(client) {}
  base::Result<summaryList> GetActiveSummary(const base::Context& ctx, const std::string& name) override;
  base::Result<certRecord> GetBySerial(const base::Context& ctx, const std::string& name,
                                       const std::string& serial) override;

 private:
  api::Client& client_;
};

// A memo of service answers for one poll: each distinct name is asked for its
// summary list once, and each distinct (name, serial) for its record once.
// Failures are remembered like answers. `inner` must outlive the memo.
class pollAPICache final : public certReader {
 public:
  explicit pollAPICache(certReader& inner) : inner_(inner) {}

  base::Result<summaryList> GetActiveSummary(const base::Context& ctx, const std::string& name) override;
  base::Result<certRecord> GetBySerial(const base::Context& ctx, const std::string& name,
                                       const std::string& serial) override;

 private:
  struct summaryCacheEntry {
    summaryList out;
    std::optional<base::Error> err;
  };
  struct detailCacheKey {
    std::string name;
    std::string serial;
    auto operator<=>(const detailCacheKey&) const = default;
  };
  struct detailCacheEntry {
    certRecord out;
    std::optional<base::Error> err;
  };

  certReader& inner_;
  std::map<std::string, summaryCacheEntry> summaries_;
  std::map<detailCacheKey, detailCacheEntry> details_;
};

// A memo over `inner` with both tables empty.
pollAPICache newPollAPICache(certReader& inner);

// The key of an entry's serial in the state: its trimmed id, or its trimmed
// name when the id is empty.
std::string sslStateKey(const config::SSLConfig& entry);

// What the sync of one entry did. Both are false when the sync failed.
struct syncResult {
  bool stateUpdated = false;  // the entry's new serial was recorded in memory
  bool filesChanged = false;  // at least one of its files was replaced
};

// ---------------------------------------------------------------------------
// File ownership

// A user as the user database gives it: ids as decimal text.
struct userEntry {
  std::string uid;
  std::string gid;
};

// The user the process runs as. The default asks the C library's user database
// once per process and returns that answer, failure included, ever after.
extern std::function<base::Result<userEntry>()> currentUser;
// The user with exactly this name. Fails with "user: unknown user NAME" when
// there is none, and with the lookup's own failure otherwise.
extern std::function<base::Result<userEntry>(const std::string& name)> lookupUser;
// The group id (decimal text) of the group with exactly this name. Fails with
// "group: unknown group NAME" when there is none.
extern std::function<base::Result<std::string>(const std::string& name)> lookupGroup;

// The current-user lookup without the per-process memo: the user database line
// of the real user id or, when it has none, the real ids provided USER and HOME
// are both set and non-empty.
base::Result<userEntry> lookupCurrentUserUncached();

struct uidGID {
  int64_t uid = 0;
  int64_t gid = 0;
};

// The numeric owner and group for the configured owner and group texts (each a
// name, a decimal number or empty).
base::Result<fsatomic::Ownership> resolveOwnership(const std::string& owner, const std::string& group);
base::Result<uidGID> currentUIDGID();
base::Result<int64_t> resolveUserID(const std::string& owner);
base::Result<int64_t> resolveGroupID(const std::string& group);

// ---------------------------------------------------------------------------
// PEM output

// The text with leading and trailing Unicode white space removed.
std::string normalizePEM(std::string_view text);
// The same, as a view into text.
std::string_view normalizedPEMView(std::string_view text);
// Each non-empty block, trimmed, followed by one line feed, in order.
std::string joinPEM(const std::vector<std::string>& blocks);

// ---------------------------------------------------------------------------
// Service actions

// service name -> dependency references of the entries that list it
using dependencyIndex = std::map<std::string, std::set<std::string>>;
// service name -> selected action; std::map keeps the names in byte order
using serviceTable = std::map<std::string, std::string>;

// The action kept when a service is named again (the higher rank wins; an
// unknown action, once stored, stays).
std::string selectServiceAction(const std::string& current, const std::string& next);
// "name:id", or the one of them that is not empty.
std::string sslDependencyRef(const config::SSLConfig& entry);
dependencyIndex serviceDepsByName(const std::vector<config::SSLConfig>& entries);
// Adds the services of a changed entry to the table.
void collectServices(const config::SSLConfig& entry, serviceTable& table);
// The failed references the service depends on, in byte order.
std::vector<std::string> blockedDependencies(const std::string& service, const dependencyIndex& deps,
                                             const std::set<std::string>& failed);
// Runs one action through the service manager.
base::Status runServiceAction(const base::Context& ctx, const std::string& service, const std::string& action);

// ---------------------------------------------------------------------------
// The loop's clock

using clockTime = std::chrono::steady_clock::time_point;
// The current time of the loop's clock.
extern std::function<clockTime()> clockNow;
// Waits until the clock reaches `deadline` or ctx ends; true when ctx ended.
extern std::function<bool(const base::Context& ctx, clockTime deadline)> clockWaitUntil;

// Ticks on the grid start + k*period (k >= 1) and holds at most one pending
// tick: ticks that fall due while the caller is busy are dropped except one.
class tickSource {
 public:
  tickSource(clockTime start, std::chrono::nanoseconds period);
  // Waits for the next tick; false when ctx ended first.
  bool wait(const base::Context& ctx);

 private:
  clockTime start_;
  std::chrono::nanoseconds period_;
  clockTime next_;
};

// ---------------------------------------------------------------------------
// The agent

class Agent {
 public:
  Agent(const config::Config& cfg, std::shared_ptr<base::Logger> log, std::unique_ptr<api::Client> client,
        std::string statePath, std::unique_ptr<state::State> st);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One pass over every entry, the service phase and the state save. Returns
  // the combined error of the pass, or nothing when all went well.
  base::Status PollOnce(const base::Context& ctx);
  // Polls at once, then on every tick of the poll interval until ctx ends;
  // returns ctx's error. Poll failures are logged and never end the loop.
  base::Status Run(const base::Context& ctx);

  // Brings one entry up to date through `reader`.
  base::Result<syncResult> syncOneCoreWithReader(const base::Context& ctx, config::SSLConfig entry,
                                                 certReader& reader);
  // Writes an entry's PEM files from a record; true when a file was replaced.
  base::Result<bool> writeFiles(const config::SSLConfig& entry, const api::CertDetail& detail);
  // Hands memory freed by a poll back to the system (loop mode runs for years
  // between large answers).
  static void releaseFreedMemory();
  // Reports an error: an ERROR record "error" with "err" and `attrs`, and an
  // error-reporting event.
  void capture(const base::Error& err, std::vector<base::Attr> attrs);
  // Acts on every service of the table in byte order of the names, holding
  // back those that depend on a failed entry; appends the failures to `errs`.
  void runServicePhase(const base::Context& ctx, const serviceTable& table, const dependencyIndex& deps,
                       const std::set<std::string>& failed, std::vector<base::Error>& errs);

  // Removes the temporary files a killed run left beside the configured
  // targets and the state file, logging each ("removed leftover temporary
  // file", "path") and reporting each that could not be removed.
  void removeLeftoverTemps();

  // The in-memory state: the serials recorded so far.
  state::State& st() { return *st_; }

 private:

  config::Config cfg_;
  std::shared_ptr<base::Logger> log_;
  std::unique_ptr<api::Client> client_;
  std::string statePath_;
  std::unique_ptr<state::State> st_;
  std::unique_ptr<clientCertReader> reader_;
};

// Builds the API client from the configuration and loads the state file.
base::Result<std::unique_ptr<Agent>> New(const config::Config& cfg, std::shared_ptr<base::Logger> log,
                                        std::string statePath);

}  // namespace quorvalin::agent
