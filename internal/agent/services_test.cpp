/*
 * Tests the service actions from the words in the configuration down to the commands that are run.
 * The first group works on plain values: words are normalised and parsed, actions ranked, and
 * entries turned into a dependency index and an action table. The second group uses a fixture that
 * puts a fake systemctl on the path, then compares the recorded calls and error texts with what
 * runServiceAction returns. Names are compared byte for byte throughout, so "nginx" and "Nginx"
 * count as two services.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/services.h"
#include "internal/agent/testutil_test.h"
#include "internal/testing/systemctlfake/systemctlfake.h"

namespace quorvalin::agent {
namespace {

using config::ServiceAction;

// Builds an entry with just a name, an id and services, which is as much as the functions under
// test read. The action is stored both as its text and as the enumerator, so the two agree.
config::SSLConfig entryWith(const std::string& name, const std::string& id,
                            std::vector<std::pair<std::string, ServiceAction>> services) {
  config::SSLConfig e;
  e.Name = name;
  e.ID = id;
  for (auto& [svc, action] : services) {
    e.Service.push_back(config::Service{svc, std::string(config::serviceActionText(action)), action});
  }
  return e;
}

// Normalising trims white space, including the no-break space and the em space, and lowers letter
// case beyond ASCII. Empty or blank input becomes reload_or_restart. An unknown word such as
// "bounce" passes through unchanged, so rejecting it is left to parsing.
TEST(ServiceActionTest, NormalizeAndRank) {
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"", "reload_or_restart"},         {" \t\n", "reload_or_restart"}, {" Reload ", "reload"},
      {"RESTART", "restart"},            {"\u00a0none\u2003", "none"},   {"Reload_Or_Restart", "reload_or_restart"},
      {"bounce", "bounce"},              {"ÄRGER", "ärger"},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(config::normalizeServiceAction(in), want) << in;
}

// The first loop takes each action to its text and back. The second shows that parsing neither
// trims nor lowers case: " reload" and "Reload" give nullopt, though normalising would turn both
// into "reload". Input therefore has to be normalised first.
TEST(ServiceActionTest, ParseTakesOnlyTheExactWords) {
  for (ServiceAction a : {ServiceAction::none, ServiceAction::reload, ServiceAction::reload_or_restart,
                          ServiceAction::restart}) {
    EXPECT_EQ(config::parseServiceAction(config::serviceActionText(a)), a) << config::serviceActionText(a);
  }
  for (std::string_view other : {"", "Reload", " reload", "bounce", "reload-or-restart"}) {
    EXPECT_EQ(config::parseServiceAction(other), std::nullopt) << other;
  }
}

// The pairs cover a stronger action arriving second, a weaker one arriving second and a tie.
// Reload and restart appear in both orders, since the result must not depend on which entry is
// read first.
TEST(ServiceActionTest, SelectKeepsTheStrongest) {
  struct Case {
    ServiceAction current, next, want;
  };
  const std::vector<Case> cases = {
      {ServiceAction::reload, ServiceAction::restart, ServiceAction::restart},
      {ServiceAction::restart, ServiceAction::reload, ServiceAction::restart},
      {ServiceAction::none, ServiceAction::reload, ServiceAction::reload},
      {ServiceAction::reload_or_restart, ServiceAction::reload, ServiceAction::reload_or_restart},
      {ServiceAction::reload, ServiceAction::reload, ServiceAction::reload},
      {ServiceAction::none, ServiceAction::reload_or_restart, ServiceAction::reload_or_restart},
      {ServiceAction::reload_or_restart, ServiceAction::restart, ServiceAction::restart},
      {ServiceAction::restart, ServiceAction::none, ServiceAction::restart},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectServiceAction(c.current, c.next), c.want)
        << config::serviceActionText(c.current) << " then " << config::serviceActionText(c.next);
  }
}

TEST(ServiceActionTest, DependencyReference) {
  struct Case {
    std::string name, id, want;
  };
  // The loader trims names and ids; an entry with only an id is named by it.
  const std::vector<Case> cases = {
      {"web", "prod", "web:prod"}, {"web", "", "web"}, {"", "prod", "prod"}, {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sslDependencyRef(entryWith(c.name, c.id, {})), c.want);
}

// The entries are chosen for their overlaps: nginx is named by two entries with different actions,
// Nginx differs from it by case alone, and entry c lists cache twice.
TEST(ServiceActionTest, CollectAndIndex) {
  const std::vector<config::SSLConfig> entries = {
      entryWith("a", "", {{"nginx", ServiceAction::reload}, {"Nginx", ServiceAction::none}}),
      entryWith("b", "x", {{"nginx", ServiceAction::restart}, {"db", ServiceAction::reload_or_restart}}),
      entryWith("c", "", {{"cache", ServiceAction::none}, {"cache", ServiceAction::reload_or_restart}}),
  };
  // The second entry has a name and an id, so its reference is "b:x". The double listing of cache
  // leaves a single "c", because references are kept in a set.
  EXPECT_EQ(serviceDepsByName(entries), (DependencyIndex{
                                            {"Nginx", {"a"}},
                                            {"cache", {"c"}},
                                            {"db", {"b:x"}},
                                            {"nginx", {"a", "b:x"}},
                                        }));

  // One table is passed through all the entries, which is what lets actions merge across them:
  // nginx gets reload from a, then restart from b, and ends as restart. Within entry c, cache
  // rises from none to reload_or_restart.
  ServiceTable table;
  for (const config::SSLConfig& e : entries) collectServices(e, table);
  EXPECT_EQ(table, (ServiceTable{
                       {"Nginx", ServiceAction::none},
                       {"cache", ServiceAction::reload_or_restart},
                       {"db", ServiceAction::reload_or_restart},
                       {"nginx", ServiceAction::restart},
                   }));
}

TEST(ServiceActionTest, BlockedDependencies) {
  const DependencyIndex deps = {{"nginx", {"a", "b", "c:prod", "web"}}, {"db", {"a"}}};
  struct Case {
    std::string service;
    std::set<std::string> failed;
    std::vector<std::string> want;
  };
  // A failed reference that the service does not list, such as "zzz", is dropped from the result.
  // A service missing from the index is blocked by nothing, and "Nginx" is such a service here, as
  // the index holds just "nginx".
  const std::vector<Case> cases = {
      {"nginx", {}, {}},
      {"nginx", {"web", "c:prod", "zzz"}, {"c:prod", "web"}},
      {"db", {"web"}, {}},
      {"unknown", {"a"}, {}},
      {"Nginx", {"a"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blockedDependencies(c.service, deps, c.failed), c.want) << c.service;
  }
}

// The order of the members matters: dir is built first because the fake systemctl and the path
// guard both take its path, and it is destroyed last, after they are gone.
class RunServiceActionTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  systemctlfake::Fake systemctl{dir.path()};
  systemctlfake::PathGuard path{dir.path()};
  base::Context ctx;
};

TEST_F(RunServiceActionTest, MapsActionsToCommands) {
  // The commands as quorvalinctl's plan shows them: a failed reload of
  // reload_or_restart is followed by a restart.
  struct Case {
    ServiceAction action;
    std::vector<std::string> calls;
    std::vector<std::string> planned;
  };
  // The calls and the planned commands differ in the last case alone. The fake's reload succeeds
  // there, so one call is recorded, while the plan still lists the restart that would follow a
  // failed reload.
  const std::vector<Case> cases = {
      {ServiceAction::none, {}, {}},
      {ServiceAction::reload, {"reload web.service"}, {"systemctl reload web.service"}},
      {ServiceAction::restart, {"restart web.service"}, {"systemctl restart web.service"}},
      {ServiceAction::reload_or_restart, {"reload web.service"},
       {"systemctl reload web.service", "systemctl restart web.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(config::serviceActionText(c.action));
    // The fake outlives a single case, so its record is emptied first; otherwise the calls of
    // earlier cases would show up in the comparison below.
    systemctl.ClearCalls();
    auto st = runServiceAction(ctx, "web.service", c.action);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(systemctl.Calls(), c.calls);
    EXPECT_EQ(serviceCommands("web.service", c.action), c.planned);
  }
}

TEST_F(RunServiceActionTest, Failures) {
  // Failures are set per command line, so reloading web.service fails while restarting it still
  // works. The fallback check below depends on that difference.
  systemctl.Fail("reload web.service", 1, "reload not supported\n");
  systemctl.Fail("restart db.service", 5, "unit db.service not found\n");

  auto st = runServiceAction(ctx, "web.service", ServiceAction::reload);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), R"(systemctl [reload web.service] failed: exit status 1 (output="reload not supported\n"))");

  // Reload failed, restart worked: no error.
  systemctl.ClearCalls();
  // Clearing the calls does not clear the failures set above, so this reload fails again and the
  // restart is tried. The two recorded calls prove the order as well as the fallback.
  st = runServiceAction(ctx, "web.service", ServiceAction::reload_or_restart);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload web.service", "restart web.service"}));

  // A restart has nothing to fall back on, so its failure reaches the caller with the exit status
  // and the quoted output.
  st = runServiceAction(ctx, "db.service", ServiceAction::restart);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            R"(systemctl [restart db.service] failed: exit status 5 (output="unit db.service not found\n"))");

}

}  // namespace
}  // namespace quorvalin::agent
