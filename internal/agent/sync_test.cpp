/*
 * Drives the entry sync through the real API client against a fake certificate server, with files
 * written to a temporary directory. The server's answers are set first, then an entry is synced
 * through a new memo, and the result, files, recorded serial, log records and request counts are
 * checked. The memo and the state key also have tests of their own, which call them directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/reader.h"
#include "internal/agent/testutil_test.h"
#include "internal/testing/certfake/certfake.h"

namespace quorvalin::agent {
namespace {

using testutil::kCert;
using testutil::kChain;
using testutil::kKey;
using testutil::Rec;

// The real API client, for the agent's ClientReader.
std::unique_ptr<api::Client> newClient(const std::string& baseURL) {
  auto c = api::New(baseURL, std::chrono::seconds(5), {});
  // Throws because gtest's ASSERT macros work only in functions that return void, and this one
  // also serves as a member initialiser.
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

certfake::Summary active(const std::string& serial, bool isActive) {
  certfake::Summary s;
  s.serial = serial;
  s.active = isActive;
  return s;
}

// The certificate, chain and key are the same for every serial, which lets a test change the
// serial without changing the bytes to be written.
certfake::Detail record(const std::string& name, const std::string& serial) {
  certfake::Detail d;
  d.name = name;
  d.serial = serial;
  d.cert = kCert;
  d.chain = kChain;
  d.key = kKey;
  return d;
}

// Member order matters: the agent needs dir and logs, apiClient needs the running server's URL,
// and client is built on apiClient. Destruction runs the other way round, so each goes before what
// it was built from.
class SyncTest : public ::testing::Test {
 protected:
  certfake::Server server;
  testutil::TempDir dir;
  std::shared_ptr<testutil::RecordingHandler> logs = std::make_shared<testutil::RecordingHandler>();
  std::unique_ptr<Agent> agent = testutil::makeAgent(config::Config{}, dir / "state.json", logs);
  std::unique_ptr<api::Client> apiClient = newClient(server.BaseURL());
  ClientReader client{*apiClient};
  base::Context ctx;

  base::Result<SyncResult> sync(const config::SSLConfig& e) {
    // A new memo for each call, so a test can change the server's answers between two syncs and
    // have the second one see them.
    PollAPICache cache = newPollAPICache(client);
    return agent->syncOneCoreWithReader(ctx, e, cache);
  }
  std::string url(const std::string& path) const { return server.BaseURL() + path; }
};

// Three rounds of the same questions must cost one summary request and one detail request; the
// server's own counters prove it.
TEST_F(SyncTest, MemoAsksOncePerNameAndPerSerial) {
  server.SetSummaries("web", {active("S1", true)});
  server.SetDetail("web", "S1", record("web", "S1"));

  PollAPICache cache = newPollAPICache(client);
  for (int i = 0; i < 3; ++i) {
    auto list = cache.GetActiveSummary(ctx, "web");
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ((*list)->size(), 1u);
    EXPECT_EQ((**list)[0].Serial, "S1");
    auto d = cache.GetBySerial(ctx, "web", "S1");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ((*d)->Cert, kCert);
  }
  // Failures are remembered like answers.
  const std::string missing =
      "GET " + url("/api/v1/cert/gone") + ": status=404 body=\"no such certificate\"";
  // Asked twice, each failure must reach the server once. The summary error must also keep its
  // text when it comes from the memo.
  for (int i = 0; i < 2; ++i) {
    auto list = cache.GetActiveSummary(ctx, "gone");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), missing);
    auto d = cache.GetBySerial(ctx, "web", "S9");
    ASSERT_FALSE(d.has_value());
  }
  // Keys are compared byte for byte.
  (void)cache.GetActiveSummary(ctx, "Web");
  (void)cache.GetBySerial(ctx, "web", "s1");

  // "Web" and "s1" each have a count of their own, which shows that letter case is not folded in
  // either part of a key.
  EXPECT_EQ(server.SummaryCount("web"), 1);
  EXPECT_EQ(server.SummaryCount("gone"), 1);
  EXPECT_EQ(server.SummaryCount("Web"), 1);
  EXPECT_EQ(server.DetailCount("web", "S1"), 1);
  EXPECT_EQ(server.DetailCount("web", "S9"), 1);
  EXPECT_EQ(server.DetailCount("web", "s1"), 1);

  // A new memo remembers nothing.
  PollAPICache next = newPollAPICache(client);
  ASSERT_TRUE(next.GetActiveSummary(ctx, "web").has_value());
  // One request from the first memo and one from the second make two.
  EXPECT_EQ(server.SummaryCount("web"), 2);
}

TEST_F(SyncTest, StateKey) {
  EXPECT_EQ(sslStateKey(testutil::fullEntry(" web ", " prod\t", "")), "prod");
  // U+2003 is an em space, so trimming has to know Unicode white space, not just ASCII blanks.
  EXPECT_EQ(sslStateKey(testutil::fullEntry(" web ", " \u2003", "")), "web");
  EXPECT_EQ(sslStateKey(testutil::fullEntry("web", "", "")), "web");
}

// In the last case S2 is active too but comes after an active element without a serial. The sync
// must fail there and not go on to S2.
TEST_F(SyncTest, NoActiveCertificate) {
  const std::vector<std::pair<std::string, std::vector<certfake::Summary>>> cases = {
      {"empty list", {}},
      {"nothing active", {active("S1", false), active("S2", false)}},
      // The first active element decides, even with an empty serial.
      {"first active has no serial", {active("S0", false), active("", true), active("S2", true)}},
  };
  for (const auto& [label, list] : cases) {
    SCOPED_TRACE(label);
    server.SetSummaries("web", list);
    auto res = sync(testutil::fullEntry("web", "", dir / "full.pem"));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(), "no active certificate found from /api/v1/cert/web");
  }
  // One request for each case: without an active serial no record is asked for.
  EXPECT_EQ(server.Requests().size(), cases.size());  // summaries only
  EXPECT_FALSE(testutil::exists(dir / "full.pem"));
  EXPECT_TRUE(agent->st().SerialByName.empty());
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(SyncTest, RecordedSerialMeansNoFetch) {
  server.SetSummaries("web", {active("S0", false), active("S1", true)});
  // Recorded under the entry's ID, while the server is asked by its name. A lookup by name would
  // find nothing and go on to fetch the record.
  agent->st().Set("prod", "S1");

  auto res = sync(testutil::fullEntry("web", "prod", dir / "full.pem"));
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_FALSE(res->stateUpdated);
  EXPECT_FALSE(res->filesChanged);
  EXPECT_EQ(server.DetailCount("web", "S1"), 0);
  // The file is absent and stays so: a matching serial ends the sync without checking that the
  // output exists.
  EXPECT_FALSE(testutil::exists(dir / "full.pem"));
  EXPECT_EQ(logs->records(), (std::vector<Rec>{{base::kLevelDebug, "no change (serial matches state)",
                                                {"name=web", "id=prod", "serial=S1"}}}));
}

TEST_F(SyncTest, NewSerialWritesFilesAndRecordsIt) {
  server.SetSummaries("web", {active("ab12", true)});
  server.SetDetail("web", "ab12", record("web", "ab12"));
  // A serial differing only in letter case is a different serial.
  agent->st().Set("web", "AB12");

  // The blank ID makes "web" the state key, so the serial set above is the one compared.
  auto res = sync(testutil::fullEntry("web", " ", dir / "full.pem"));
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->stateUpdated);
  EXPECT_TRUE(res->filesChanged);
  EXPECT_EQ(agent->st().Get("web"), (std::pair<std::string, bool>("ab12", true)));
  // The full file holds certificate, chain and key in this order, each followed by a line feed.
  EXPECT_EQ(testutil::slurp(dir / "full.pem"), kCert + "\n" + kChain + "\n" + kKey + "\n");
  // The log shows the ID as configured, untrimmed, although the state key ignored it.
  EXPECT_EQ(logs->records(),
            (std::vector<Rec>{{base::kLevelInfo, "updated certificate files", {"name=web", "id= ", "serial=ab12"}}}));

  // The same bytes under a new serial: recorded, but no file changed.
  server.SetSummaries("web", {active("cd34", true)});
  server.SetDetail("web", "cd34", record("web", "cd34"));
  // Drops the first sync's record, so the comparison below sees only the second one.
  logs->clear();
  res = sync(testutil::fullEntry("web", " ", dir / "full.pem"));
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->stateUpdated);
  EXPECT_FALSE(res->filesChanged);
  EXPECT_EQ(agent->st().Get("web").first, "cd34");
  EXPECT_EQ(logs->records(), (std::vector<Rec>{{base::kLevelInfo, "serial updated but files already match",
                                                 {"name=web", "id= ", "serial=cd34"}}}));
}

// Breaks the sync at one step after another, from the summary request to the file output, and
// expects the old serial to survive each time.
TEST_F(SyncTest, FailuresLeaveTheRecordedSerial) {
  agent->st().Set("prod", "S0");
  const config::SSLConfig entry = testutil::fullEntry("web", "prod", dir / "full.pem");
  config::SSLConfig noKeyPath = testutil::splitEntry("web", "prod", dir / "cert.pem", "");
  certfake::Detail inactive = record("web", "S1");
  // The summary list calls S1 active while its record says otherwise; the record's own flag must
  // stop the sync.
  inactive.active = false;
  certfake::Detail noKey = record("web", "S1");
  // Without a key the record still passes the active check, so the failure comes from writing the
  // files.
  noKey.key = "";

  struct Case {
    std::string label;
    std::function<void()> setup;
    config::SSLConfig entry;
    std::string err;
  };
  // The cases share one server and depend on their order: the later ones set only the record of S1
  // and rely on the summary list from the second case.
  const std::vector<Case> cases = {
      {"summary status", [&] { server.SetRaw("/api/v1/cert/web", 500, "boom"); }, entry,
       "GET " + url("/api/v1/cert/web") + ": status=500 body=\"boom\""},
      {"record missing",
       [&] {
         // Replaces the status 500 of the first case, so the sync gets as far as asking for the
         // record.
         server.SetSummaries("web", {active("S1", true)});
         server.SetRaw("/api/v1/cert/web/S1", 404, "gone");
       },
       entry, "GET " + url("/api/v1/cert/web/S1") + ": status=404 body=\"gone\""},
      {"record not active", [&] { server.SetDetail("web", "S1", inactive); }, entry, "certificate web/S1 is not active"},
      {"file output", [&] { server.SetDetail("web", "S1", noKey); }, entry,
       "certificate \"web\" did not include private key; configure server.agent_token and verify API key export "
       "policy"},
      {"separate layout without key path", [&] { server.SetDetail("web", "S1", record("web", "S1")); }, noKeyPath,
       "path.cert and path.key are required when path.full is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    auto res = sync(c.entry);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(), c.err);
    // Compares the whole map, so a stray entry under "web" would be caught as well as a changed
    // "prod".
    EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"prod", "S0"}}));
  }
  // An empty directory shows that no failed sync left a certificate, a partial file or a state
  // file behind.
  EXPECT_EQ(testutil::listDir(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(logs->records().empty());
}

}  // namespace
}  // namespace quorvalin::agent
