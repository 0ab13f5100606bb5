#include "internal/agent/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <chrono>
#include <ctime>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/testutil_test.h"
#include "internal/agent/ticks.h"
#include "internal/base/replace.h"
#include "internal/base/io.h"
#include "internal/state/probes.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/x509/testutil_test.h"

namespace quorvalin::agent {
namespace {

using testutil::Rec;
using Clock = std::chrono::steady_clock;

using x509::testutil::closedAddress;
using x509::testutil::pki;
using x509::testutil::PKI;
using x509::testutil::ProbeTest;
using x509::testutil::TLSServer;
using tlsfake::SilentListener;

config::SSLConfig verifiedEntry(const std::string& name, const std::string& path, const std::string& service) {
  config::SSLConfig e = testutil::fullEntry(name, "", path);
  e.Service.push_back(config::Service{service, "reload", config::ServiceAction::reload});
  e.Verify.Pair = true;
  return e;
}

certfake::Detail fakeDetail(const std::string& name, const certsvc::Issued& leaf, const std::string& chain,
                            const std::string& key) {
  certfake::Detail d;
  d.name = name;
  d.serial = leaf.serial;
  d.cert = leaf.certPEM;
  d.chain = chain;
  d.key = key;
  return d;
}

// A whole agent against the in-test certificate service, with the recording
// systemctl first on PATH.
class VerifiedPollTest : public ProbeTest {
 protected:
  certfake::Server server;
  testutil::TempDir dir;
  testutil::TempDir bin;
  systemctlfake::Fake systemctl{bin.path()};
  systemctlfake::PathGuard path{bin.path()};
  std::shared_ptr<testutil::RecordingHandler> logs = std::make_shared<testutil::RecordingHandler>();
  config::Config cfg;
  std::string statePath = dir / "state.json";
  std::unique_ptr<Agent> agent;

  void serve(const std::string& name, const certfake::Detail& d) {
    certfake::Summary s;
    s.serial = d.serial;
    s.active = true;
    server.SetSummaries(name, {s});
    server.SetDetail(name, d.serial, d);
  }
  void build() {
    cfg.Server.BaseURL = server.BaseURL();
    agent = testutil::makeAgent(cfg, statePath, logs);
    ASSERT_NE(agent, nullptr);
  }
};

TEST_F(VerifiedPollTest, APairThatCannotWorkIsNeverWritten) {
  const PKI& p = pki();
  cfg.SSL = {verifiedEntry("bad", dir / "bad.pem", "nginx"), verifiedEntry("good", dir / "good.pem", "apache"),
             verifiedEntry("shared", dir / "shared.pem", "nginx")};
  serve("bad", fakeDetail("bad", p.web, p.ca.caPEM(), p.stranger.keyPEM));
  serve("good", fakeDetail("good", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  serve("shared", fakeDetail("shared", p.web, p.ca.caPEM(), p.web.keyPEM));
  testutil::spit(dir / "bad.pem", "old bytes\n");
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string errBad =
      "ssl \"bad\": verify certificate bad/" + p.web.serial + ": key does not match the certificate";
  const std::string errNginx =
      "service \"nginx\": action \"reload\" skipped because dependent ssl updates failed: bad";
  EXPECT_EQ(st.error().text(), errBad + "\n" + errNginx);
  EXPECT_EQ(testutil::slurp(dir / "bad.pem"), "old bytes\n");
  EXPECT_EQ(testutil::slurp(dir / "good.pem"),
            p.stranger.certPEM + p.ca.caPEM() + p.stranger.keyPEM);
  EXPECT_EQ(testutil::slurp(dir / "shared.pem"), p.web.certPEM + p.ca.caPEM() + p.web.keyPEM);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload apache"});
  // shared's unit was held back: its serial waits for the next poll too.
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"good", p.stranger.serial}}));

  // The next poll tries the same record again, and the same way.
  st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), errBad + "\n" + errNginx);
  EXPECT_EQ(server.DetailCount("bad", p.web.serial), 2);
}

TEST_F(VerifiedPollTest, ConnectRecordsTheSerialOnlyOnceItIsServed) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = address;
  e.Verify.ServerName = "stranger.example";
  e.Verify.Within = config::Duration{1'000'000'000};
  cfg.SSL = {e};
  // The service hands out a certificate the server does not serve yet.
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  build();

  // The commands run when each sign of progress came: the wait after the
  // reload shows progress too (about ten times in its second; two even on a
  // loaded machine).
  std::vector<size_t> pings;
  agent->setProgress([&] { pings.push_back(systemctl.Calls().size()); }, std::chrono::milliseconds(100));
  const auto start = Clock::now();
  auto st = agent->PollOnce(ctx);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_GE(std::count(pings.begin(), pings.end(), 1u), 2) << ::testing::PrintToString(pings);
  const std::string err = "ssl \"web\": verify connect " + address + ": serves serial " + p.web.serial +
                          ", want " + p.stranger.serial + " (waited 1s)";
  EXPECT_EQ(st.error().text(), err);
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_EQ(testutil::slurp(dir / "web.pem"), p.stranger.certPEM + p.ca.caPEM() + p.stranger.keyPEM);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_TRUE(agent->st().SerialByName.empty());
  EXPECT_FALSE(testutil::exists(statePath));
  const auto recs = logs->infoAndUp();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Rec{base::kLevelError, "error",
                              {"err=" + err, "name=web", "id=", "address=" + address,
                               "served=" + p.web.serial, "wanted=" + p.stranger.serial}}));

  // The server now serves the new certificate. The files are in place and the
  // serial still new: the unit is acted on again, the probe passes and the
  // serial is recorded.
  const int port = srv->port();
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  systemctl.ClearCalls();
  logs->clear();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"web", p.stranger.serial}}));
  EXPECT_EQ(logs->infoAndUp(),
            (std::vector<Rec>{
                {base::kLevelInfo, "serial updated but files already match",
                 {"name=web", "id=", "serial=" + p.stranger.serial}},
                {base::kLevelInfo, "service action", {"service=nginx", "action=reload"}},
                {base::kLevelInfo, "served certificate verified",
                 {"name=web", "id=", "address=" + address, "serial=" + p.stranger.serial}},
                {base::kLevelInfo, "state saved", {"state_file=" + statePath}},
            }));
}

// The probe names the configured server: behind one address with a site per
// name, the rotation served for that name is seen served, and recorded.
TEST_F(VerifiedPollTest, ConnectAsksForTheConfiguredServerName) {
  const PKI& p = pki();
  TLSServer srv(p.web);
  srv.ServeForName("stranger.example", p.stranger.cert.get(), p.stranger.key.get());
  config::SSLConfig e = verifiedEntry("stranger", dir / "stranger.pem", "nginx");
  e.Verify.Connect = srv.address();
  e.Verify.ServerName = "stranger.example";
  e.Verify.Within = config::Duration{300'000'000};
  cfg.SSL = {e};
  serve("stranger", fakeDetail("stranger", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  build();
  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"stranger", p.stranger.serial}}));
  EXPECT_EQ(srv.ServerNames(), std::vector<std::string>{"stranger.example"});
  // Verified once, the next poll neither acts nor probes.
  systemctl.ClearCalls();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_TRUE(systemctl.Calls().empty());
  EXPECT_EQ(srv.ServerNames().size(), 1u);
}

// Each probe's last outcome is kept beside the state file for the metrics
// command, whatever the probe found, and only what a signal cut short is not.
TEST_F(VerifiedPollTest, ProbeOutcomesAreKeptBesideTheStateFile) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  const std::string closed = closedAddress();
  config::SSLConfig web = verifiedEntry("web", dir / "web.pem", "nginx");
  web.Verify.Connect = address;
  web.Verify.Within = config::Duration{300'000'000};
  config::SSLConfig down = verifiedEntry("down", dir / "down.pem", "nginx");
  down.ID = "down-1";
  down.Verify.Connect = closed;
  down.Verify.Within = config::Duration{300'000'000};
  cfg.SSL = {web, down};
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  serve("down", fakeDetail("down", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();

  const auto unixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  const int64_t before = unixNow();
  ASSERT_FALSE(agent->PollOnce(ctx).has_value());
  const int64_t after = unixNow();
  auto seen = state::LoadProbes(state::ProbesPath(statePath));
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  ASSERT_EQ(seen->ByKey.size(), 2u);
  // Keyed by the state key: down's id.
  const state::ProbeOutcome& d = seen->ByKey.at("down-1");
  EXPECT_EQ(d.Address, closed);
  EXPECT_EQ(d.ServedSerial, "");
  EXPECT_FALSE(d.Matches);
  EXPECT_EQ(d.Error, "connect " + closed + ": connection refused");
  state::ProbeOutcome w = seen->ByKey.at("web");
  EXPECT_GE(w.At, before);
  EXPECT_LE(w.At, after);
  w.At = 0;
  EXPECT_EQ(w, (state::ProbeOutcome{address, 0, p.web.serial, false, ""}));

  // Served at last: the record says so, the other entry's outcome stays.
  const int port = srv->port();
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  ASSERT_FALSE(agent->PollOnce(ctx).has_value());  // down still fails
  seen = state::LoadProbes(state::ProbesPath(statePath));
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  w = seen->ByKey.at("web");
  w.At = 0;
  EXPECT_EQ(w, (state::ProbeOutcome{address, 0, p.stranger.serial, true, ""}));
  EXPECT_EQ(seen->ByKey.at("down-1").Error, "connect " + closed + ": connection refused");
}

TEST_F(VerifiedPollTest, OnlyTheBytesWrittenCountAsServed) {
  const PKI& p = pki();
  struct Case {
    const char* label;
    const certsvc::Issued& served;
    bool verified;
  };
  const std::vector<Case> cases{
      {"the certificate written", p.stranger, true},
      {"another certificate", p.web, false},
      {"the same serial re-issued by its CA", p.strangerReissued, false},
      {"the same serial from another CA", p.strangerElsewhere, false},
  };
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TLSServer srv(c.served);
    config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
    e.Verify.Connect = srv.address();
    e.Verify.Within = config::Duration{300'000'000};
    cfg.SSL = {e};
    ::unlink(statePath.c_str());
    build();

    auto st = agent->PollOnce(ctx);
    EXPECT_EQ(st.has_value(), c.verified) << (st ? "" : st.error().text());
    if (!c.verified && !st.has_value()) {
      EXPECT_EQ(st.error().text(), "ssl \"web\": verify connect " + srv.address() + ": serves serial " +
                                       c.served.serial + ", want " + p.stranger.serial + " (waited 300ms)");
    }
    EXPECT_EQ(agent->st().SerialByName.contains("web"), c.verified);
  }
}

TEST_F(VerifiedPollTest, ConnectLooksAgainEveryQuarterSecondWithinTheWindow) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const int port = srv->port();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = srv->address();
  e.Verify.Within = config::Duration{10'000'000'000};
  cfg.SSL = {e};
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  build();

  // The clock moves only in the verify's waits; the server takes up the new
  // certificate once a second has passed on it.
  const ClockTime start = ClockTime{} + std::chrono::hours(1);
  ClockTime now = start;
  std::vector<std::chrono::milliseconds> waits;
  bool swapped = false;
  base::Replace nowGuard(clockOps.now, [&] { return now; });
  base::Replace waitGuard(clockOps.waitUntil, [&](const base::Context&, ClockTime until) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    now = until;
    if (now - start >= std::chrono::seconds(1) && !swapped) {
      swapped = true;
      srv.reset();
      srv = std::make_unique<TLSServer>(p.stranger, port);
    }
    return false;
  });

  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<milliseconds>(4, milliseconds(250))));
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"web", p.stranger.serial}}));
  EXPECT_EQ(logs->infoAndUp().at(logs->infoAndUp().size() - 2),
            (Rec{base::kLevelInfo, "served certificate verified",
                 {"name=web", "id=", "address=" + e.Verify.Connect, "serial=" + p.stranger.serial}}));
}

// A repair that rewrites bytes is verified like an update. One whose
// certificate is not served owes its unit the action: the next poll acts
// again and verifies against the files in place, until it is served.
TEST_F(VerifiedPollTest, RepairIsVerifiedAndOwesItsActionUntilServed) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  const int port = srv->port();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = address;
  e.Verify.ServerName = "web.example";
  e.Verify.Within = config::Duration{300'000'000};
  cfg.SSL = {e};
  serve("web", fakeDetail("web", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();
  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  // The unit goes on serving another certificate after the repair.
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  ASSERT_EQ(::unlink((dir / "web.pem").c_str()), 0);
  systemctl.ClearCalls();
  st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ssl \"web\": verify connect " + address + ": serves serial " + p.stranger.serial +
                                   ", want " + p.web.serial + " (waited 300ms)");
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(agent->lastPoll().updated, 0u);
  EXPECT_EQ(agent->lastPoll().failed, 1u);
  EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\nnginx\n");

  // Still served wrong: acted on and checked again.
  systemctl.ClearCalls();
  EXPECT_FALSE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});

  srv.reset();
  srv = std::make_unique<TLSServer>(p.web, port);
  systemctl.ClearCalls();
  logs->clear();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(logs->infoAndUp().back(), (Rec{base::kLevelInfo, "served certificate verified",
                                           {"name=web", "id=", "address=" + address, "serial=" + p.web.serial}}));
  EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\n");
  systemctl.ClearCalls();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_TRUE(systemctl.Calls().empty());
}

// The owed action's check reads the certificate the files hold after the
// unit acted. A named pipe put at the path meanwhile is never opened: opening
// it would block the daemon for good, past any signal.
TEST_F(VerifiedPollTest, APipePutAtTheCertificateDuringAnOwedReloadIsNotOpened) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  const int port = srv->port();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = address;
  e.Verify.Within = config::Duration{300'000'000};
  cfg.SSL = {e};
  serve("web", fakeDetail("web", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  // The unit serves another certificate after a repair: its reload is owed.
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  ASSERT_EQ(::unlink((dir / "web.pem").c_str()), 0);
  ASSERT_FALSE(agent->PollOnce(ctx).has_value());
  ASSERT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\nnginx\n");

  const std::string pipe = dir / "web.pem";
  systemctl.Run("reload nginx", "rm -f '" + pipe + "' && mkfifo '" + pipe + "'");
  systemctl.ClearCalls();
  auto poll = std::async(std::launch::async, [&] { return agent->PollOnce(ctx); });
  if (poll.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Hung opening the pipe: a writer lets the open return.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the poll opened the pipe at " << pipe;
  }
  auto st = poll.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ssl \"web\": verify connect " + address + ": serves serial " + p.stranger.serial +
                                   ", want " + p.web.serial + " (waited 300ms)");
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  struct stat sb {};
  ASSERT_EQ(::lstat(pipe.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISFIFO(sb.st_mode));
  EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\nnginx\n");
}

TEST_F(VerifiedPollTest, UnreachableAddressAndFailedActionsKeepTheOldSerial) {
  const PKI& p = pki();
  const std::string closed = closedAddress();
  config::SSLConfig down = verifiedEntry("down", dir / "down.pem", "nginx");
  down.Verify.Connect = closed;
  down.Verify.Within = config::Duration{300'000'000};
  config::SSLConfig failing = verifiedEntry("failing", dir / "failing.pem", "broken");
  failing.Verify.Connect = closed;
  cfg.SSL = {down, failing};
  serve("down", fakeDetail("down", p.web, p.ca.caPEM(), p.web.keyPEM));
  serve("failing", fakeDetail("failing", p.web, p.ca.caPEM(), p.web.keyPEM));
  systemctl.Fail("reload broken", 1, "no such unit");
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  // The failed unit is the action's failure alone: a probe after it would say
  // nothing new.
  ASSERT_EQ(st.error().errors().size(), 2u) << st.error().text();
  EXPECT_EQ(st.error().errors()[1].text(), "ssl \"down\": verify connect " + closed +
                                               ": serves serial none (connect " + closed +
                                               ": connection refused), want " + p.web.serial + " (waited 300ms)");
  EXPECT_TRUE(agent->st().SerialByName.empty());
}

TEST_F(VerifiedPollTest, CancellationEndsTheWaitAtOnce) {
  const PKI& p = pki();
  SilentListener silent;
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = silent.address();
  e.Verify.Within = config::Duration{60'000'000'000};
  cfg.SSL = {e};
  cfg.Server.Timeout = config::Duration{30'000'000'000};
  serve("web", fakeDetail("web", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto st = agent->PollOnce(ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), base::Code::kCanceled)) << st.error().text();
  // The wait's text says how long it lasted, not how long it might have.
  EXPECT_TRUE(pattern::Search(st.error().text(), R"(\(waited [0-9.]+m?s\): context canceled)"))
      << st.error().text();
  EXPECT_EQ(st.error().text().find("(waited 1m0s)"), std::string::npos) << st.error().text();
  EXPECT_TRUE(agent->st().SerialByName.empty());
  // Cut short, not failed: no ERROR record.
  for (const Rec& r : logs->infoAndUp()) EXPECT_NE(r.level, base::kLevelError) << r;
  // Nor an outcome: the probe saw nothing.
  EXPECT_FALSE(testutil::exists(state::ProbesPath(statePath)));
}

}  // namespace
}  // namespace quorvalin::agent
