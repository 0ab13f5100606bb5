/*
 * Runs decideEntry and the poll's memo through the real API client against a fake certificate
 * server. A test loads summaries and records into the server, puts the recorded serial into `st`,
 * and then checks the decision, the requests the server counted and the temporary directory. No
 * drift checker is passed here, so an entry whose serial is current ends as unchanged without a
 * look at its files.
 */
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/decide.h"
#include "internal/agent/reader.h"
#include "internal/agent/testutil_test.h"
#include "internal/testing/certfake/certfake.h"

namespace quorvalin::agent {
namespace {

using testutil::kCert;
using testutil::kChain;
using testutil::kKey;
using testutil::record;

// The real API client, for the agent's ClientReader.
std::unique_ptr<api::Client> newClient(const std::string& baseURL) {
  auto c = api::New(baseURL, std::chrono::seconds(5), {});
  // Throws because a gtest ASSERT needs a function returning void, and this one returns the client
  // to a member initializer.
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

certfake::Summary active(const std::string& serial, bool isActive) {
  certfake::Summary s;
  s.serial = serial;
  s.active = isActive;
  return s;
}

class DecideTest : public ::testing::Test {
 protected:
  certfake::Server server;
  testutil::TempDir dir;
  // The order of these members matters: this initializer asks `server` for its URL, and `client`
  // below is made from *apiClient, so each must be declared after what it uses.
  std::unique_ptr<api::Client> apiClient = newClient(server.BaseURL());
  ClientReader client{*apiClient};
  base::Context ctx;

  state::State st;

  EntryDecision decide(const config::SSLConfig& e) {
    // A fresh memo for each call makes every decision ask the server again, as a new poll would.
    // The tests that loop over cases need this: they change the answers for the same name, and a
    // kept memo would go on giving the first one.
    PollAPICache cache = newPollAPICache(client);
    return decideEntry(ctx, e, st, cache);
  }
  std::string url(const std::string& path) const { return server.BaseURL() + path; }
};

TEST_F(DecideTest, MemoAsksOncePerNameAndPerSerial) {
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
  // Two rounds, so that a failure that was not remembered would show below as a count of 2. S9 was
  // never loaded, so its lookup fails too.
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

  // The counts are the proof of the memo: three rounds for "web" and two for "gone" reached the
  // server once each, while "Web" and "s1" made requests of their own.
  EXPECT_EQ(server.SummaryCount("web"), 1);
  EXPECT_EQ(server.SummaryCount("gone"), 1);
  EXPECT_EQ(server.SummaryCount("Web"), 1);
  EXPECT_EQ(server.DetailCount("web", "S1"), 1);
  EXPECT_EQ(server.DetailCount("web", "S9"), 1);
  EXPECT_EQ(server.DetailCount("web", "s1"), 1);

  // A new memo remembers nothing.
  PollAPICache next = newPollAPICache(client);
  ASSERT_TRUE(next.GetActiveSummary(ctx, "web").has_value());
  // The server counts on across memos, so the one request of the new memo takes the total from 1
  // to 2.
  EXPECT_EQ(server.SummaryCount("web"), 2);
}

TEST_F(DecideTest, StateKey) {
  // The loader trims ids and names; the id wins when there is one.
  EXPECT_EQ(sslStateKey(testutil::fullEntry("web", "prod", "")), "prod");
  EXPECT_EQ(sslStateKey(testutil::fullEntry("web", "", "")), "web");
}

TEST_F(DecideTest, NoActiveCertificate) {
  const std::vector<std::pair<std::string, std::vector<certfake::Summary>>> cases = {
      {"empty list", {}},
      {"nothing active", {active("S1", false), active("S2", false)}},
      // The first active element decides, even with an empty serial.
      {"first active has no serial", {active("S0", false), active("", true), active("S2", true)}},
  };
  for (const auto& [label, list] : cases) {
    SCOPED_TRACE(label);
    server.SetSummaries("web", list);
    EntryDecision d = decide(testutil::fullEntry("web", "", dir / "full.pem"));
    EXPECT_EQ(d.outcome, EntryOutcome::fail);
    ASSERT_TRUE(d.cause.has_value());
    EXPECT_EQ(d.cause->text(), "no active certificate found from /api/v1/cert/web");
    EXPECT_EQ(entryError(d).text(), "ssl \"web\": no active certificate found from /api/v1/cert/web");
  }
  // Three cases make three requests, one summary each; a fetch of S2 in the last case would make
  // it four.
  EXPECT_EQ(server.Requests().size(), cases.size());  // summaries only
  EXPECT_EQ(testutil::listDir(dir.path()), std::vector<std::string>{});
}

TEST_F(DecideTest, RecordedSerialMeansNoFetch) {
  server.SetSummaries("web", {active("S0", false), active("S1", true)});
  // The serial is stored under the entry's id, not its name. Under "web" it would not be found,
  // and the entry would be taken for an update.
  st.Set("prod", "S1");

  EntryDecision d = decide(testutil::fullEntry("web", "prod", dir / "full.pem"));
  EXPECT_EQ(d.outcome, EntryOutcome::unchanged);
  EXPECT_EQ(d.active, "S1");
  EXPECT_EQ(d.recorded, "S1");
  EXPECT_TRUE(d.files.empty());
  // No record is loaded for S1, so a fetch would fail the entry as well as raise this count.
  EXPECT_EQ(server.DetailCount("web", "S1"), 0);
  EXPECT_FALSE(testutil::exists(dir / "full.pem"));
}

TEST_F(DecideTest, NewSerialDecidesTheFilesWithoutWritingThem) {
  server.SetSummaries("web", {active("ab12", true)});
  server.SetDetail("web", "ab12", record("web", "ab12"));
  // A serial differing only in letter case is a different serial.
  st.Set("web", "AB12");

  EntryDecision d = decide(testutil::fullEntry("web", "", dir / "full.pem"));
  ASSERT_EQ(d.outcome, EntryOutcome::update) << (d.cause ? d.cause->text() : "");
  EXPECT_EQ(d.stateKey, "web");
  EXPECT_EQ(d.recorded, "AB12");
  EXPECT_EQ(d.active, "ab12");
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].path, dir / "full.pem");
  EXPECT_EQ(d.files[0].mode, 0600u);
  // The full file holds certificate, chain and key in this order, with a newline after each.
  EXPECT_EQ(d.files[0].data, kCert + "\n" + kChain + "\n" + kKey + "\n");
  EXPECT_EQ(d.owner.UID, static_cast<int64_t>(::getuid()));
  // Deciding writes and records nothing.
  EXPECT_FALSE(testutil::exists(dir / "full.pem"));
  EXPECT_EQ(st.Get("web").first, "AB12");
}

TEST_F(DecideTest, FailuresAreDecidedBeforeAnythingIsBuilt) {
  // S0 differs from the active S1, so the cases that get past the summary go on to fetch and
  // build. With S1 recorded, decideEntry would stop at unchanged and no later failure would be
  // reached.
  st.Set("prod", "S0");
  const config::SSLConfig entry = testutil::fullEntry("web", "prod", dir / "full.pem");
  config::SSLConfig noKeyPath = testutil::splitEntry("web", "prod", dir / "cert.pem", "");
  config::SSLConfig unknownOwner = entry;
  unknownOwner.Access.Owner = "no-such-user-quorvalin";
  // The summary calls S1 active while its record says it is not; the decision must fail on that
  // disagreement.
  certfake::Detail inactive = record("web", "S1");
  inactive.active = false;
  certfake::Detail noKey = record("web", "S1");
  noKey.key = "";

  struct Case {
    std::string label;
    std::function<void()> setup;
    config::SSLConfig entry;
    std::string err;
  };
  // The cases share one server and depend on their order: "record missing" loads the summary that
  // makes S1 active, and the later ones replace just the record. A case moved ahead of it would
  // still meet the status 500 of the first.
  const std::vector<Case> cases = {
      {"summary status", [&] { server.SetRaw("/api/v1/cert/web", 500, "boom"); }, entry,
       "GET " + url("/api/v1/cert/web") + ": status=500 body=\"boom\""},
      {"record missing",
       [&] {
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
      // The owner is resolved before the bytes: its failure wins over the
      // missing key path.
      {"unknown owner", [&] { server.SetDetail("web", "S1", noKey); }, unknownOwner,
       "lookup user \"no-such-user-quorvalin\": user: unknown user no-such-user-quorvalin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    EntryDecision d = decide(c.entry);
    EXPECT_EQ(d.outcome, EntryOutcome::fail);
    ASSERT_TRUE(d.cause.has_value());
    // The cause is the bare error; the `ssl "REF": ` prefix is added by entryError alone.
    EXPECT_EQ(d.cause->text(), c.err);
    EXPECT_TRUE(d.files.empty());
  }
  // After all the failures the state still holds S0, so the next poll would see S1 as new and try
  // again.
  EXPECT_EQ(st.SerialByName, (std::map<std::string, std::string>{{"prod", "S0"}}));
  EXPECT_EQ(testutil::listDir(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvalin::agent
