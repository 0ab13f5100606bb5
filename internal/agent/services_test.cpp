#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/services.h"
#include "internal/agent/testutil_test.h"
#include "internal/testing/systemctlfake/systemctlfake.h"

namespace quorvalin::agent {
namespace {

config::SSLConfig entryWith(const std::string& name, const std::string& id,
                            std::vector<std::pair<std::string, std::string>> services) {
  config::SSLConfig e;
  e.Name = name;
  e.ID = id;
  for (auto& [svc, action] : services) e.Service.push_back(config::Service{svc, action});
  return e;
}

TEST(ServiceActionTest, NormalizeAndRank) {
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"", "reload_or_restart"},         {" \t\n", "reload_or_restart"}, {" Reload ", "reload"},
      {"RESTART", "restart"},            {"\u00a0none\u2003", "none"},   {"Reload_Or_Restart", "reload_or_restart"},
      {"bounce", "bounce"},              {"ÄRGER", "ärger"},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(config::normalizeServiceAction(in), want) << in;
}

TEST(ServiceActionTest, SelectKeepsTheStrongest) {
  struct Case {
    std::string current, next, want;
  };
  const std::vector<Case> cases = {
      {"reload", "restart", "restart"},
      {"restart", "reload", "restart"},
      {"none", "reload", "reload"},
      {"reload_or_restart", "reload", "reload_or_restart"},
      {"reload", "reload", "reload"},
      {"bounce", "restart", "bounce"},  // an unknown action, once stored, stays
      {"restart", "bounce", "bounce"},  // and replaces any known one
      {"bounce", "kick", "bounce"},
      {"none", "reload_or_restart", "reload_or_restart"},
      {"reload_or_restart", "restart", "restart"},
      // Only the exact stored words rank; other spellings count as unknown.
      {"Reload", "restart", "Reload"},
      {" reload", "none", " reload"},
      {"", "reload", ""},
      {"restart", "Restart", "Restart"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectServiceAction(c.current, c.next), c.want) << c.current << " then " << c.next;
  }
}

TEST(ServiceActionTest, DependencyReference) {
  struct Case {
    std::string name, id, want;
  };
  const std::vector<Case> cases = {
      {"web", "prod", "web:prod"}, {"web", "", "web"},    {"", "prod", "prod"},
      {" web ", "\tprod\n", "web:prod"}, {"web", " ", "web"}, {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sslDependencyRef(entryWith(c.name, c.id, {})), c.want);
}

TEST(ServiceActionTest, CollectAndIndex) {
  const std::vector<config::SSLConfig> entries = {
      entryWith("a", "", {{"nginx", "reload"}, {" ", "restart"}, {"Nginx", "none"}}),
      entryWith("b", "x", {{" nginx ", "Restart"}, {"db", ""}}),
      entryWith("c", "", {{"cache", "none"}, {"cache", ""}}),
  };
  EXPECT_EQ(serviceDepsByName(entries), (DependencyIndex{
                                            {"Nginx", {"a"}},
                                            {"cache", {"c"}},
                                            {"db", {"b:x"}},
                                            {"nginx", {"a", "b:x"}},
                                        }));

  ServiceTable table;
  for (const config::SSLConfig& e : entries) collectServices(e, table);
  EXPECT_EQ(table, (ServiceTable{
                       {"Nginx", "none"},
                       {"cache", "reload_or_restart"},
                       {"db", "reload_or_restart"},
                       {"nginx", "restart"},
                   }));
}

TEST(ServiceActionTest, BlockedDependencies) {
  const DependencyIndex deps = {{"nginx", {"a", "b", "c:prod", "web"}}, {"db", {"a"}}};
  struct Case {
    std::string service;
    std::set<std::string> failed;
    std::vector<std::string> want;
  };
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

class RunServiceActionTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  systemctlfake::Fake systemctl{dir.path()};
  systemctlfake::PathGuard path{dir.path()};
  base::Context ctx;
};

TEST_F(RunServiceActionTest, MapsActionsToCommands) {
  struct Case {
    std::string action;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"reload", {"reload web.service"}},
      {"restart", {"restart web.service"}},
      {"reload_or_restart", {"reload web.service"}},
  };
  for (const Case& c : cases) {
    systemctl.ClearCalls();
    auto st = runServiceAction(ctx, "web.service", c.action);
    ASSERT_TRUE(st.has_value()) << c.action << ": " << st.error().text();
    EXPECT_EQ(systemctl.Calls(), c.calls) << c.action;
  }
}

TEST_F(RunServiceActionTest, Failures) {
  systemctl.Fail("reload web.service", 1, "reload not supported\n");
  systemctl.Fail("restart db.service", 5, "unit db.service not found\n");

  auto st = runServiceAction(ctx, "web.service", "reload");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), R"(systemctl [reload web.service] failed: exit status 1 (output="reload not supported\n"))");

  // Reload failed, restart worked: no error.
  systemctl.ClearCalls();
  st = runServiceAction(ctx, "web.service", "reload_or_restart");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"reload web.service", "restart web.service"}));

  st = runServiceAction(ctx, "db.service", "restart");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            R"(systemctl [restart db.service] failed: exit status 5 (output="unit db.service not found\n"))");

  systemctl.ClearCalls();
  st = runServiceAction(ctx, "web.service", "Reload");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), R"(unknown service.action "Reload" for service "web.service")");
  EXPECT_TRUE(systemctl.Calls().empty());
}

}  // namespace
}  // namespace quorvalin::agent
