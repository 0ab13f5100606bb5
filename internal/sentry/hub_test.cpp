#include "internal/sentry/hub.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/replace.h"
#include "internal/base/version.h"
#include "internal/sentry/client.h"
#include "internal/sentry/testutil_test.h"
#include "internal/sentry/transport.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/tempdir/tempdir.h"
#include "internal/testing/netutil/netutil.h"

// Outside the client's namespace, with external linkage, so that the stack
// trace shows it by name as the capturing caller.
namespace sentry_test_callers {
[[gnu::noinline]] void reportError(const quorvalin::base::Error& err) {
  quorvalin::sentry::CurrentHub().CaptureError(err);
  asm volatile("");
}
[[gnu::noinline]] void reportDeep(const quorvalin::base::Error& err, int depth) {
  if (depth > 0) {
    reportDeep(err, depth - 1);
  } else {
    quorvalin::sentry::CurrentHub().CaptureError(err);
  }
  asm volatile("");
}
}  // namespace sentry_test_callers

namespace quorvalin::sentry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using sentry_test_callers::reportError;

const std::string kHex32 = "[0-9a-f]{32}";
const std::string kHex16 = "[0-9a-f]{16}";

TEST(Init, RejectsBadOptionsAndKeepsNoClient) {
  const std::pair<ClientOptions, const char*> cases[] = {
      {{.Dsn = "https://errors.example/42"}, "sentry: invalid DSN: missing public key"},
      {{.Dsn = "https://k@h/42", .SampleRate = 1.5}, "sentry: invalid sample rate: 1.5 (must be between 0 and 1)"},
      {{.Dsn = "https://k@h/42", .SampleRate = -0.25}, "sentry: invalid sample rate: -0.25 (must be between 0 and 1)"},
      {{.Dsn = "https://k@h/42", .TracesSampleRate = 2},
       "sentry: invalid traces sample rate: 2 (must be between 0 and 1)"},
  };
  for (const auto& [opts, want] : cases) {
    SCOPED_TRACE(want);
    base::Status st = Init(opts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_FALSE(CurrentHub().HasClient());
  }
}

TEST(Hub, WithoutClientEverythingIsANoOp) {
  Hub& hub = CurrentHub();
  hub.Close();
  ASSERT_FALSE(hub.HasClient());
  EXPECT_EQ(hub.GetClient(), nullptr);
  hub.CaptureError(base::Error("ignored"));
  hub.CaptureCrash("ignored");
  EXPECT_EQ(hub.CaptureEvent({{"message", "ignored"}}), "");
  hub.CaptureLog({{"body", "ignored"}});
  EXPECT_TRUE(hub.Flush(milliseconds(10)));
}

TEST(PropagationContext, MadeOncePerProcess) {
  const PropagationContext& pc = processPropagationContext();
  EXPECT_TRUE(pattern::FullMatch(pc.TraceID, kHex32));
  EXPECT_TRUE(pattern::FullMatch(pc.SpanID, kHex16));
  EXPECT_EQ(Scope().propagation().TraceID, pc.TraceID);
  EXPECT_EQ(CurrentHub().GetScope().propagation().SpanID, pc.SpanID);
}

using HubTest = ReceiverTest;

TEST_F(HubTest, ErrorEventArrivesComplete) {
  init(options());
  CurrentHub().SetContext("os", {{"name", "linux"}, {"distribution_name", "debian"}});
  reportError(base::wrap("ssl \"web\"", base::Error("status=503")));

  // The synchronous transport has delivered it by the time the capture returns.
  std::vector<sentryrecv::ReceivedEnvelope> envs = recv_->Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_TRUE(recv_->Problems().empty());
  const sentryrecv::ReceivedEnvelope& env = envs[0];
  EXPECT_EQ(env.Project, "42");
  EXPECT_EQ(env.header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=quorvalin.native/" + std::string(base::kVersion) +
                ", sentry_key=public");
  EXPECT_EQ(env.header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(env.header("user-agent"), "quorvalin.native/" + std::string(base::kVersion));
  EXPECT_EQ(env.Header["dsn"], recv_->Dsn());
  EXPECT_EQ(env.Header["sdk"], nlohmann::json({{"name", "quorvalin.native"}, {"version", std::string(base::kVersion)}}));
  EXPECT_TRUE(pattern::FullMatch(env.Header.value("sent_at", ""),
                               R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  ASSERT_EQ(env.Items.size(), 1u);
  EXPECT_EQ(env.Items[0].Header["type"], "event");
  EXPECT_EQ(env.Items[0].Header["length"], env.Items[0].Payload.size());

  const nlohmann::json& ev = env.Items[0].Json;
  EXPECT_EQ(ev["event_id"], env.Header["event_id"]);
  EXPECT_TRUE(pattern::FullMatch(ev.value("event_id", ""), kHex32));
  EXPECT_EQ(ev["event_id"].get<std::string>()[12], '4');
  EXPECT_TRUE(ev["timestamp"].is_number());
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["server_name"], "host-7");
  EXPECT_EQ(ev["release"], std::string(base::kVersion));
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["contexts"]["os"], nlohmann::json({{"name", "linux"}, {"distribution_name", "debian"}}));
  EXPECT_EQ(ev["contexts"]["trace"], nlohmann::json({{"trace_id", processPropagationContext().TraceID},
                                                     {"span_id", processPropagationContext().SpanID}}));
  EXPECT_EQ(ev["user"], nlohmann::json({{"ip_address", "{{auto}}"}}));
  EXPECT_EQ(ev["sdk"], env.Header["sdk"]);

  ASSERT_EQ(ev["exception"]["values"].size(), 1u);
  const nlohmann::json& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "error");
  EXPECT_EQ(ex["value"], "ssl \"web\": status=503");
  EXPECT_EQ(ex["mechanism"], nlohmann::json({{"type", "generic"}, {"handled", true}}));
  const nlohmann::json& frames = ex["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  // Caller to callee: the last frame is the capturing call.
  EXPECT_TRUE(frames.back().value("function", "").starts_with("sentry_test_callers::reportError("))
      << frames.back().dump();
  for (const nlohmann::json& f : frames) {
    EXPECT_TRUE(pattern::FullMatch(f.value("instruction_addr", ""), "0x[0-9a-f]+")) << f.dump();
    EXPECT_FALSE(f.value("function", "").starts_with("quorvalin::sentry::")) << f.dump();
  }
}

TEST_F(HubTest, DeepStackKeepsTheFiftyFramesNearestTheCall) {
  init(options());
  sentry_test_callers::reportDeep(base::Error("deep"), 80);
  std::vector<nlohmann::json> events = recv_->Events();
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& frames = events[0]["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 50u);
  for (const nlohmann::json& f : frames) {
    EXPECT_TRUE(f.value("function", "").starts_with("sentry_test_callers::reportDeep(")) << f.dump();
  }
}

TEST_F(HubTest, CrashReportIsFatalAndUnhandled) {
  init(options());
  CurrentHub().CaptureCrash("boom: index out of range");
  ASSERT_EQ(recv_->Events().size(), 1u);
  const nlohmann::json ev = recv_->Events()[0];
  EXPECT_EQ(ev["level"], "fatal");
  const nlohmann::json& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["value"], "boom: index out of range");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
}

TEST_F(HubTest, OptionalMembersFollowTheOptions) {
  ClientOptions o = options();
  o.SendDefaultPII = false;
  o.ServerName = "";
  o.Release = "";
  o.Environment = "";
  init(o);
  CurrentHub().CaptureError(base::Error("x"));
  ASSERT_EQ(recv_->Events().size(), 1u);
  const nlohmann::json ev = recv_->Events()[0];
  for (const char* member : {"user", "server_name", "release", "environment"}) {
    EXPECT_FALSE(ev.contains(member)) << member;
  }
}

TEST_F(HubTest, SecretKeyOnlyInTheAuthHeader) {
  ClientOptions o = options();
  o.Dsn = recv_->Dsn("pub:v3rys3cr3t");
  init(o);
  CurrentHub().CaptureError(base::Error("x"));
  std::vector<sentryrecv::ReceivedEnvelope> envs = recv_->Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].Body.find("v3rys3cr3t"), std::string::npos);
  EXPECT_EQ(envs[0].Header["dsn"], recv_->Dsn("pub"));
  EXPECT_NE(envs[0].header("x-sentry-auth").find(", sentry_secret=v3rys3cr3t"), std::string::npos);
}

TEST_F(HubTest, InvalidUTF8InAnErrorTextIsSentNotFatal) {
  init(options());
  CurrentHub().CaptureError(base::Error(std::string("bad \xff\xfe bytes")));
  ASSERT_EQ(recv_->Events().size(), 1u);
  EXPECT_EQ(recv_->Events()[0]["exception"]["values"][0]["value"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST_F(HubTest, MalformedMembersOfAPreparedEventAreReplaced) {
  init(options());
  std::string id = CurrentHub().CaptureEvent(
      {{"message", "odd"}, {"event_id", 5}, {"level", 3}, {"user", "someone"}, {"contexts", {1, 2}}});
  CurrentHub().CaptureLog({{"body", {{"nested", true}}}, {"level", 7}, {"timestamp", "yesterday"}});
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  std::vector<nlohmann::json> events = recv_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(pattern::FullMatch(id, kHex32));
  EXPECT_EQ(events[0]["event_id"], id);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["user"], nlohmann::json({{"ip_address", "{{auto}}"}}));
  EXPECT_TRUE(events[0]["contexts"].contains("trace"));
  std::vector<nlohmann::json> logs = recv_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["body"], R"({"nested":true})");
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_TRUE(logs[0]["timestamp"].is_number());
}

TEST_F(HubTest, LargeBodyIsGzipped) {
  init(options());
  std::string text(20000, 'a');
  CurrentHub().CaptureError(base::Error(text));
  std::vector<sentryrecv::ReceivedEnvelope> envs = recv_->Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_TRUE(envs[0].Gzipped);
  EXPECT_EQ(envs[0].Items[0].Json["exception"]["values"][0]["value"], text);
  // Small envelopes go out plain.
  CurrentHub().CaptureLog({{"body", "small"}});
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  ASSERT_EQ(recv_->Envelopes().size(), 2u);
  EXPECT_FALSE(recv_->Envelopes()[1].Gzipped);
}

TEST_F(HubTest, SampleRateZeroSendsNoEventButLogs) {
  ClientOptions o = options();
  o.SampleRate = 0;
  init(o);
  CurrentHub().CaptureError(base::Error("sampled out"));
  EXPECT_EQ(CurrentHub().CaptureEvent({{"message", "sampled out too"}}), "");
  // Logs are not sampled; their arrival shows the events had their chance.
  CurrentHub().CaptureLog({{"body", "sentinel"}});
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  ASSERT_EQ(recv_->Logs().size(), 1u);
  EXPECT_EQ(recv_->Logs()[0]["body"], "sentinel");
  EXPECT_TRUE(recv_->Events().empty());
}

TEST_F(HubTest, InitAgainReplacesTheClientAndCloseUnbinds) {
  init(options());
  auto second = sentryrecv::SentryReceiver::Start();
  ASSERT_TRUE(second);
  ClientOptions o = options();
  o.Dsn = (*second)->Dsn("other", "7");
  init(o);
  CurrentHub().CaptureError(base::Error("to the second"));
  EXPECT_TRUE(recv_->Events().empty());
  ASSERT_EQ((*second)->Events().size(), 1u);

  CurrentHub().Close();
  EXPECT_FALSE(CurrentHub().HasClient());
  CurrentHub().CaptureError(base::Error("after close"));
  EXPECT_EQ((*second)->Events().size(), 1u);

  // An empty DSN binds nothing.
  init(options());
  ASSERT_TRUE(Init(ClientOptions{}));
  EXPECT_FALSE(CurrentHub().HasClient());
}

// Rate limits are measured on a clock the test steps forward.
class RateLimitTest : public ReceiverTest {
 protected:
  void SetUp() override {
    ReceiverTest::SetUp();
    start_ = std::chrono::steady_clock::now();
  }
  void advance(seconds s) { offset_ += s.count(); }

  SteadyTime start_;
  std::atomic<int64_t> offset_{0};
  base::Replace<std::function<SteadyTime()>> clock_{steadyNow, [this] { return start_ + seconds(offset_.load()); }};
};

TEST_F(RateLimitTest, RetryAfterSilencesEverythingForItsWindow) {
  init(options());
  recv_->ReplyOnce({429, {{"Retry-After", "30"}}});
  CurrentHub().CaptureError(base::Error("answered 429"));
  ASSERT_EQ(recv_->Envelopes().size(), 1u);

  advance(seconds(29));
  CurrentHub().CaptureError(base::Error("inside the window"));
  CurrentHub().CaptureLog({{"body", "inside the window"}});
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  EXPECT_EQ(recv_->Envelopes().size(), 1u);

  advance(seconds(1));
  CurrentHub().CaptureError(base::Error("after the window"));
  ASSERT_EQ(recv_->Events().size(), 2u);
  EXPECT_EQ(recv_->Events()[1]["exception"]["values"][0]["value"], "after the window");
}

TEST_F(RateLimitTest, SentryHeaderLimitsPerCategory) {
  struct Case {
    const char* header;
    bool eventsPass;
    bool logsPass;
  };
  for (const Case& c : {Case{"60:error:organization", false, true}, Case{"60:log_item:project", true, false},
                        Case{"60::organization", false, false}}) {
    SCOPED_TRACE(c.header);
    init(options());  // a fresh client forgets earlier limits
    size_t eventsBefore = recv_->Events().size();
    size_t logsBefore = recv_->Logs().size();
    recv_->ReplyOnce({200, {{"X-Sentry-Rate-Limits", c.header}}});
    CurrentHub().CaptureError(base::Error("carries the limit"));
    ASSERT_EQ(recv_->Events().size(), eventsBefore + 1);

    CurrentHub().CaptureError(base::Error("event under the limit"));
    CurrentHub().CaptureLog({{"body", "log under the limit"}});
    ASSERT_TRUE(CurrentHub().Flush(kWait));
    EXPECT_EQ(recv_->Events().size(), eventsBefore + 1 + (c.eventsPass ? 1 : 0));
    EXPECT_EQ(recv_->Logs().size(), logsBefore + (c.logsPass ? 1 : 0));
  }
}

using AsyncTest = ReceiverTest;

TEST_F(AsyncTest, EventsArriveFromTheBackgroundSender) {
  init(options(false));
  for (int i = 0; i < 5; ++i) CurrentHub().CaptureError(base::Error("async " + std::to_string(i)));
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  std::vector<nlohmann::json> events = recv_->Events();
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(events[i]["exception"]["values"][0]["value"], "async " + std::to_string(i));
}

using HangTest = ReceiverTest;

TEST_F(HangTest, AsyncFlushReturnsFalseByItsTimeout) {
  init(options(false));
  recv_->Hang();
  CurrentHub().CaptureError(base::Error("held"));
  ASSERT_TRUE(recv_->WaitForHeld(1, kWait));
  EXPECT_FALSE(CurrentHub().Flush(milliseconds(200)));
  // Close cuts the held exchange short instead of waiting out the send time-out.
  CurrentHub().Close();
  EXPECT_FALSE(CurrentHub().HasClient());
  recv_->Release();
}

TEST_F(AsyncTest, FullQueueDropsTheNewestWithoutBlocking) {
  init(options(false));
  recv_->Hang();
  CurrentHub().CaptureError(base::Error("event 0"));
  ASSERT_TRUE(recv_->WaitForHeld(1, kWait));
  // One exchange in flight, 30 waiting in the queue, the rest dropped; none of
  // these calls waits for the held exchange.
  for (int i = 1; i < 50; ++i) CurrentHub().CaptureError(base::Error("event " + std::to_string(i)));
  recv_->Release();
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  std::vector<nlohmann::json> events = recv_->Events();
  ASSERT_EQ(events.size(), 1u + kQueueSize);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["exception"]["values"][0]["value"], "event " + std::to_string(i));
  }
}

TEST_F(HangTest, SyncFlushReturnsFalseByItsTimeout) {
  // With the synchronous transport the batcher sends logs itself; Flush must
  // not wait for it beyond the time-out.
  init(options(true));
  recv_->Hang();
  CurrentHub().CaptureLog({{"body", "held"}});
  EXPECT_FALSE(CurrentHub().Flush(milliseconds(300)));
  ASSERT_TRUE(recv_->WaitForHeld(1, kWait));
  CurrentHub().Close();
  recv_->Release();
}


// Points fd at a file for the life of the object.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(Debug, ServiceDownWritesToStandardErrorOnly) {
  tempdir::TempDir tmp;
  const std::string& dir = tmp.path();
  ClientOptions o;
  o.Dsn = "http://k3y5ecr3t@127.0.0.1:" + std::to_string(netutil::closedLoopbackPort()) + "/42";
  o.Debug = true;
  {
    std::fflush(stdout);
    Redirect out(STDOUT_FILENO, dir + "/stdout");
    Redirect err(STDERR_FILENO, dir + "/stderr");
    ASSERT_TRUE(Init(o));
    CurrentHub().CaptureError(base::Error("nobody listens"));
    CurrentHub().CaptureLog({{"body", "nobody listens"}});
    CurrentHub().Flush(kWait);
    CurrentHub().Close();
    std::fflush(stdout);
  }
  std::string out = tempdir::slurp(dir + "/stdout");
  std::string err = tempdir::slurp(dir + "/stderr");
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("[Sentry] "), std::string::npos) << err;
  EXPECT_NE(err.find("sending failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("k3y5ecr3t"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvalin::sentry
