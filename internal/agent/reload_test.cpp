/*
 * Checks how two configurations are compared and how a reload request is raised, taken and
 * watched. A table of entry lists runs through compareConfigs for the three counts, and a separate
 * test covers the keys that need a restart. The request tests work on ReloadRequest directly, with
 * a second thread for a raise that may come during the wait. No agent is built and no
 * configuration file is read.
 */
#include "internal/agent/reload.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvalin::agent {
namespace {

config::SSLConfig reloadEntry(const std::string& name, const std::string& id = "", const std::string& full = "/x.pem") {
  config::SSLConfig e;
  e.Name = name;
  e.ID = id;
  e.Path.Full = full;
  return e;
}

// The three counts are filled by position, so their order matters in each case below. The label
// becomes part of the test's name and must be unique, made of letters, digits or underscores.
struct CompareCase {
  std::string label;
  std::vector<config::SSLConfig> before;
  std::vector<config::SSLConfig> after;
  int64_t added, removed, changed;
};

class CompareConfigs : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareConfigs, CountsEntriesByReference) {
  const CompareCase& c = GetParam();
  config::Config a;
  config::Config b;
  a.SSL = c.before;
  b.SSL = c.after;
  const ConfigChanges got = compareConfigs(a, b);
  EXPECT_EQ(got.added, c.added);
  EXPECT_EQ(got.removed, c.removed);
  EXPECT_EQ(got.changed, c.changed);
  EXPECT_TRUE(got.restartOnly.empty());
}

config::SSLConfig reloadWithService(config::SSLConfig e, const std::string& unit) {
  e.Service.push_back({unit, "restart", config::ServiceAction::restart});
  return e;
}

// SharedReference traced: /a.pem equals its partner, /c.pem is paired with /b.pem and counts as
// changed, and /d.pem finds both old entries used and counts as added.
INSTANTIATE_TEST_SUITE_P(
    Entries, CompareConfigs,
    ::testing::Values(
        CompareCase{"Same", {reloadEntry("web"), reloadEntry("api")}, {reloadEntry("web"), reloadEntry("api")}, 0, 0, 0},
        // Order alone changes nothing.
        CompareCase{"Reordered", {reloadEntry("web"), reloadEntry("api")}, {reloadEntry("api"), reloadEntry("web")}, 0, 0, 0},
        CompareCase{"AddedAndRemoved", {reloadEntry("web"), reloadEntry("api")}, {reloadEntry("web"), reloadEntry("mail")}, 1, 1, 0},
        CompareCase{"ChangedPath", {reloadEntry("web")}, {reloadEntry("web", "", "/y.pem")}, 0, 0, 1},
        CompareCase{"ChangedService", {reloadEntry("web")}, {reloadWithService(reloadEntry("web"), "nginx.service")}, 0, 0, 1},
        // The id is part of the reference: another id is another entry.
        CompareCase{"NewID", {reloadEntry("web", "a")}, {reloadEntry("web", "b")}, 1, 1, 0},
        // Entries sharing a reference pair up in file order.
        CompareCase{"SharedReference", {reloadEntry("web", "", "/a.pem"), reloadEntry("web", "", "/b.pem")},
                    {reloadEntry("web", "", "/a.pem"), reloadEntry("web", "", "/c.pem"), reloadEntry("web", "", "/d.pem")}, 1, 0, 1},
        CompareCase{"AllGone", {reloadEntry("web"), reloadEntry("web")}, {}, 0, 2, 0}),
    [](const auto& info) { return info.param.label; });

TEST(CompareConfigs, RestartOnlyKeysAfterDefaults) {
  config::Config a;
  config::Config b;
  // Writing a default out is no change.
  b.Sentry.Environment = "production";
  b.Sentry.Logs = true;
  EXPECT_TRUE(compareConfigs(a, b).restartOnly.empty());

  b.Sentry.DSN = "https://key@sentry.example/1";
  b.Sentry.Logs = false;
  b.Sentry.Sample = 0.5;
  // The list follows the order of the comparison, not of the assignments: sample comes before
  // logs. Environment still equals its default and stays out.
  EXPECT_EQ(compareConfigs(a, b).restartOnly,
            (std::vector<std::string>{"sentry.dsn", "sentry.sample", "sentry.logs"}));
  // Everything else is not restart-only.
  b = a;
  b.PollInterval = config::Duration{1};
  b.Server.BaseURL = "https://elsewhere";
  EXPECT_TRUE(compareConfigs(a, b).restartOnly.empty());
}

// The request is a flag, not a counter, so the first Take clears all three raises.
TEST(ReloadRequest, RaisesCoalesceUntilTaken) {
  ReloadRequest r;
  EXPECT_FALSE(r.Take());
  r.Raise();
  r.Raise();
  r.Raise();
  EXPECT_TRUE(r.Take());
  EXPECT_FALSE(r.Take());
}

TEST(ReloadRequest, EndsTheWatchedWait) {
  ReloadRequest r;
  {
    // Raised before the wait: it ends at once.
    r.Raise();
    base::Context wake;
    // The watch cancels `wake` but leaves the request pending. The Take below must clear it, or
    // the next block's watch would start out cancelled.
    ReloadRequest::Watch watch(r, wake);
    EXPECT_TRUE(wake.Done());
    EXPECT_TRUE(r.Take());
  }
  {
    // Raised during it, from another thread.
    base::Context wake;
    // Declared after `wake`, so it is destroyed first and the request never keeps a pointer to a
    // dead context.
    ReloadRequest::Watch watch(r, wake);
    EXPECT_FALSE(wake.Done());
    std::thread raiser([&r] { r.Raise(); });
    EXPECT_TRUE(wake.WaitFor(std::chrono::seconds(10)));
    // Needed before the block ends: destroying a thread that is still joinable terminates the
    // program.
    raiser.join();
  }
  // After the watch a raise touches no context; the request stays pending.
  r.Raise();
  // The raise from the thread was not taken either, so this one Take answers both.
  EXPECT_TRUE(r.Take());
}

}  // namespace
}  // namespace quorvalin::agent
