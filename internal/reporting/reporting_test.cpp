#include "internal/reporting/reporting.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/version.h"
#include "internal/config/types.h"
#include "internal/reporting/osrelease.h"
#include "internal/sentry/sentry.h"
#include "internal/testing/sentryrecv/sentryrecv.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::reporting {
namespace {

using OSContext = std::map<std::string, std::string>;

OSContext currentOSContext() {
  auto scope = sentry::CurrentHub().GetScope();
  auto it = scope.contexts().find("os");
  return it == scope.contexts().end() ? OSContext{} : it->second;
}

using tempdir::TempDir;

TEST(TrimOSReleaseValueTest, StripsQuotesAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"debian", "debian"},
      {"\"12\"", "12"},
      {"'12'", "12"},
      {"\"unbalanced", "unbalanced"},
      {"unbalanced'", "unbalanced"},
      {"\"'mixed\"''", "mixed"},
      {"\" spaced \"", " spaced "},
      {" \"outside\" ", " \"outside\" "},
      {"in\"side", "in\"side"},
      {"\"esc\\\"aped\"", "esc\\\"aped"},
      {"\"\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimOSReleaseValue(c.in), c.want) << c.in;
}

TEST(ParseOSReleaseTest, Lines) {
  struct Case {
    const char* name;
    std::string in;
    OSRelease want;
  } cases[] = {
      {"debian layout",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\nID_LIKE=ubuntu\nHOME_URL=\"https://www.debian.org/\"\n",
       {"debian", "12", "Debian GNU/Linux 12 (bookworm)"}},
      {"carriage returns and no final line feed", "ID='alpine'\r\nVERSION_ID=3.19.1\r\nPRETTY_NAME=\"Alpine\"\r",
       {"alpine", "3.19.1", "Alpine"}},
      {"later lines replace earlier ones", "ID=first\nID=second\nVERSION_ID=1\nVERSION_ID=\n",
       {"second", "", ""}},
      {"keys must start the line exactly",
       " ID=indented\nid=lower\n#ID=comment\n\tVERSION_ID=7\npretty_name=x\nID =spaced\n", {"", "", ""}},
      {"other keys sharing a beginning", "ID_LIKE=rhel\nVERSION=9\nVERSION_CODENAME=x\nPRETTY_NAMES=y\n",
       {"", "", ""}},
      {"value kept verbatim apart from quotes", "PRETTY_NAME=  Arch \\\"Linux\\\"  \nID==eq\n",
       {"=eq", "", "  Arch \\\"Linux\\\"  "}},
      {"empty input", "", {"", "", ""}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    EXPECT_EQ(parseOSRelease(in), c.want) << c.name;
  }
}

TEST(ParseOSReleaseTest, OverlongLineEndsReading) {
  const std::string limit(65536, 'x');
  // A line of exactly 64 KiB is still read.
  {
    std::istringstream in("ID=a\nNAME=" + limit.substr(5) + "\nVERSION_ID=1\n");
    EXPECT_EQ(parseOSRelease(in), (OSRelease{"a", "1", ""}));
  }
  // One byte more stops the reading: what came before stays, what follows is lost.
  {
    std::istringstream in("ID=a\nNAME=" + limit.substr(4) + "\nVERSION_ID=1\nPRETTY_NAME=p\n");
    EXPECT_EQ(parseOSRelease(in), (OSRelease{"a", "", ""}));
  }
  {
    std::istringstream in("PRETTY_NAME=" + limit);
    EXPECT_EQ(parseOSRelease(in), (OSRelease{"", "", ""}));
  }
}

TEST(ReadOSReleaseFromPathTest, FileMissingOrUnreadable) {
  TempDir dir;
  std::string path = dir.write("os-release", "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n");
  EXPECT_EQ(readOSReleaseFromPath(path), (OSRelease{"debian", "12", "Debian 12"}));
  EXPECT_EQ(readOSReleaseFromPath(dir.path() + "/missing"), OSRelease{});
  // A directory opens but cannot be read: nothing found, nothing fails.
  EXPECT_EQ(readOSReleaseFromPath(dir.path()), OSRelease{});
}

TEST(SetOSContextTest, ContextFromReleaseValues) {
  struct Case {
    const char* name;
    std::string osName;
    OSRelease rel;
    OSContext want;
  } cases[] = {
      {"all values",
       "linux",
       {"debian", "12", "Debian GNU/Linux 12 (bookworm)"},
       {{"name", "linux"},
        {"distribution_name", "debian"},
        {"distribution_version", "12"},
        {"distribution_pretty_name", "Debian GNU/Linux 12 (bookworm)"},
        {"version", "Debian GNU/Linux 12 (bookworm)"}}},
      {"empty values left out", "linux", {"", "3.19", ""}, {{"name", "linux"}, {"distribution_version", "3.19"}}},
      {"no os-release", "linux", {}, {{"name", "linux"}}},
      {"other systems read no release", "darwin", {"x", "y", "z"}, {{"name", "darwin"}}},
      {"the name must be exactly linux", "Linux", {"x", "y", "z"}, {{"name", "Linux"}}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    setOSContext(c.osName, [&] {
      ++calls;
      return c.rel;
    });
    EXPECT_EQ(currentOSContext(), c.want) << c.name;
    EXPECT_EQ(calls, c.osName == "linux" ? 1 : 0) << c.name;
  }
}

TEST(SetOSContextTest, BuildReadsThisHostsOSRelease) {
  setOSContext();
  OSRelease rel = readOSRelease();
  OSContext want{{"name", "linux"}};
  if (!rel.id.empty()) want["distribution_name"] = rel.id;
  if (!rel.versionID.empty()) want["distribution_version"] = rel.versionID;
  if (!rel.prettyName.empty()) {
    want["distribution_pretty_name"] = rel.prettyName;
    want["version"] = rel.prettyName;
  }
  EXPECT_EQ(currentOSContext(), want);
}

// ---- Init and CapturePanic without a receiver ----

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sentry::CurrentHub().Close();
    sentry::CurrentHub().SetContext("os", {});
  }
  void TearDown() override { sentry::CurrentHub().Close(); }
};

TEST_F(InitTest, BlankDSNSetsUpNothing) {
  for (const char* dsn : {"", "   ", "\t\n\xe2\x80\x83"}) {
    config::Config cfg;
    cfg.Sentry.DSN = dsn;
    auto setup = Init(cfg);
    ASSERT_TRUE(setup.has_value()) << setup.error().text();
    ASSERT_TRUE(setup->shutdown);
    EXPECT_FALSE(setup->forwardLogs);
    EXPECT_FALSE(sentry::CurrentHub().HasClient());
    EXPECT_EQ(currentOSContext(), OSContext{});
    setup->shutdown();
    EXPECT_FALSE(sentry::CurrentHub().HasClient());
  }
}

TEST_F(InitTest, MalformedDSNIsReturnedUnchanged) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"errors.example/42", "sentry: invalid DSN: missing scheme"},
      {" https://errors.example/42 ", "sentry: invalid DSN: missing public key"},
      {"https://k@errors.example", "sentry: invalid DSN: missing project id"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Sentry.DSN = c.dsn;
    cfg.Sentry.Release = std::string(base::kVersion);
    cfg.Sentry.Environment = "production";
    auto shutdown = Init(cfg);
    ASSERT_FALSE(shutdown.has_value()) << c.dsn;
    EXPECT_EQ(shutdown.error().text(), c.want);
    EXPECT_FALSE(sentry::CurrentHub().HasClient());
    EXPECT_EQ(currentOSContext(), OSContext{}) << "no os context after a failed set-up";
  }
}

TEST_F(InitTest, CapturePanicWithoutClientDoesNothing) {
  ASSERT_FALSE(sentry::CurrentHub().HasClient());
  CapturePanic(std::make_exception_ptr(std::runtime_error("boom")));
  CapturePanic(std::make_exception_ptr(42));
  CapturePanic(nullptr);
  EXPECT_FALSE(sentry::CurrentHub().HasClient());
}

// ---- with a real receiver ----

using namespace std::chrono_literals;

// Settings as loading fills them, with the synchronous transport unless a test
// asks otherwise.
config::Config configFor(const std::string& dsn, bool sync = true) {
  config::Config cfg;
  cfg.Sentry.DSN = dsn;
  cfg.Sentry.Debug = false;
  cfg.Sentry.StackTrace = true;
  cfg.Sentry.Sample = 1.0;
  cfg.Sentry.Tracing = true;
  cfg.Sentry.DefaultPII = true;
  cfg.Sentry.Release = "2.3.4-rc1";
  cfg.Sentry.Environment = "staging";
  cfg.Sentry.Logs = true;
  cfg.Sentry.SyncTransport = sync;
  return cfg;
}

class ReceiverTest : public InitTest {
 protected:
  void SetUp() override {
    InitTest::SetUp();
    auto r = sentryrecv::SentryReceiver::Start();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    recv_ = std::move(*r);
  }

  std::function<void()> init(const config::Config& cfg) {
    auto setup = Init(cfg);
    EXPECT_TRUE(setup.has_value()) << setup.error().text();
    EXPECT_TRUE(sentry::CurrentHub().HasClient());
    return setup ? setup->shutdown : std::function<void()>([] {});
  }

  std::unique_ptr<sentryrecv::SentryReceiver> recv_;
};

TEST_F(ReceiverTest, EventsCarrySettingsAndOSContext) {
  // The DSN's secret authenticates requests; it must never travel inside a body.
  const std::string dsn = "http://public:s3cret-dsn-key@127.0.0.1:" + std::to_string(recv_->Port()) + "/42";
  auto shutdown = init(configFor("  " + dsn + "\n"));
  sentry::CurrentHub().CaptureError(base::Error("ssl \"web\": status=503"));
  ASSERT_TRUE(recv_->WaitForEvents(1, 10s));
  shutdown();
  EXPECT_FALSE(sentry::CurrentHub().HasClient());

  auto events = recv_->Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(ev.value("release", ""), "2.3.4-rc1");
  EXPECT_EQ(ev.value("environment", ""), "staging");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ev.value("server_name", ""), host);
  EXPECT_EQ(ev["user"]["ip_address"], "{{auto}}");

  OSRelease rel = readOSRelease();
  nlohmann::json os = {{"name", "linux"}};
  if (!rel.id.empty()) os["distribution_name"] = rel.id;
  if (!rel.versionID.empty()) os["distribution_version"] = rel.versionID;
  if (!rel.prettyName.empty()) os["distribution_pretty_name"] = os["version"] = rel.prettyName;
  EXPECT_EQ(ev["contexts"]["os"], os);

  const auto& exc = ev["exception"]["values"].at(0);
  EXPECT_EQ(exc["value"], "ssl \"web\": status=503");
  EXPECT_FALSE(exc["stacktrace"]["frames"].empty());

  for (const auto& env : recv_->Envelopes()) {
    EXPECT_EQ(env.Body.find("s3cret-dsn-key"), std::string::npos) << env.Body;
    EXPECT_EQ(env.Header.dump().find("s3cret-dsn-key"), std::string::npos);
  }
  EXPECT_TRUE(recv_->Problems().empty());
}

TEST_F(ReceiverTest, AbsentSettingsTakeTheConfigurationDefaults) {
  // A record built without loading stands for the defaults loading fills in,
  // never for other values of its own.
  config::Config cfg;
  cfg.Sentry.DSN = recv_->Dsn();
  auto setup = Init(cfg);
  ASSERT_TRUE(setup.has_value()) << setup.error().text();
  EXPECT_TRUE(setup->forwardLogs);  // logs: true
  sentry::CurrentHub().CaptureError(base::Error("boom"));
  ASSERT_TRUE(recv_->WaitForEvents(1, 10s));
  setup->shutdown();
  auto events = recv_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("release", ""), base::kVersion);
  EXPECT_EQ(events[0].value("environment", ""), "production");
  EXPECT_EQ(events[0]["user"]["ip_address"], "{{auto}}");
  EXPECT_TRUE(events[0]["exception"]["values"].at(0).contains("stacktrace"));
}

TEST_F(ReceiverTest, SampleRateZeroSendsNoEventButLogs) {
  config::Config cfg = configFor(recv_->Dsn());
  cfg.Sentry.Sample = 0.0;
  auto shutdown = init(cfg);
  sentry::CurrentHub().CaptureError(base::Error("dropped"));
  sentry::CurrentHub().CaptureLog({{"body", "kept"}, {"level", "info"}});
  shutdown();
  ASSERT_EQ(recv_->Logs().size(), 1u);
  EXPECT_EQ(recv_->Logs()[0]["body"], "kept");
  EXPECT_TRUE(recv_->Events().empty());
}

TEST_F(ReceiverTest, ShutdownWaitsForQueuedEventsThenCloses) {
  auto shutdown = init(configFor(recv_->Dsn(), /*sync=*/false));
  recv_->Hang();
  sentry::CurrentHub().CaptureError(base::Error("queued"));
  // Let the request sit at the receiver for a moment before it is answered, so
  // only a flush that really waits gets it through.
  std::thread releaser([this] {
    recv_->WaitForHeld(1, 10s);
    std::this_thread::sleep_for(200ms);
    recv_->Release();
  });
  shutdown();
  releaser.join();
  EXPECT_FALSE(sentry::CurrentHub().HasClient());
  auto events = recv_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exception"]["values"].at(0)["value"], "queued");

  // After shutdown nothing more is sent.
  sentry::CurrentHub().CaptureError(base::Error("late"));
  EXPECT_TRUE(sentry::CurrentHub().Flush(1s));
  EXPECT_EQ(recv_->Envelopes().size(), 1u);
}

TEST_F(ReceiverTest, CapturePanicReportsAndWaitsForDelivery) {
  struct Case {
    std::exception_ptr crash;
    const char* want;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("index out of range")), "index out of range"},
      {std::make_exception_ptr(42), "unknown exception"},
  };
  auto shutdown = init(configFor(recv_->Dsn(), /*sync=*/false));
  for (size_t i = 0; i < std::size(cases); ++i) {
    CapturePanic(cases[i].crash);
    // Asynchronous transport: only CapturePanic's own flush gets it there now.
    auto events = recv_->Events();
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[i]["level"], "fatal");
    const auto& exc = events[i]["exception"]["values"].at(0);
    EXPECT_EQ(exc["value"], cases[i].want);
    EXPECT_EQ(exc["mechanism"]["handled"], false);
    EXPECT_EQ(events[i]["contexts"]["os"]["name"], "linux");
  }
  shutdown();
}

}  // namespace
}  // namespace quorvalin::reporting
