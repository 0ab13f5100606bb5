/*
 * Checks the bridge and the client's log batching by reading what a test receiver got. Most tests
 * set up a client, log through a base::Logger or straight into the hub, and then inspect the
 * received JSON. Log entries wait in the client for a full batch, a delay, a flush or a close, so
 * tests that read them first bring about one of these.
 */
#include "internal/sentry/bridge.h"

#include <gtest/gtest.h>

#include "internal/base/version.h"
#include "internal/sentry/client.h"
#include "internal/sentry/testutil_test.h"

namespace quorvalin::sentry {
namespace {

using std::chrono::milliseconds;

// The attributes of a log entry without those the client and the bridge add
// to every entry.
nlohmann::json recordAttributes(const nlohmann::json& entry) {
  // A copy, because the entry is const and keys are removed. Erasing an absent key does nothing,
  // so this also works for entries without source attributes.
  nlohmann::json attrs = entry["attributes"];
  for (const char* key : {"sentry.release", "sentry.environment", "sentry.sdk.name", "sentry.sdk.version",
                          "server.address", "sentry.origin", "logger.name", "code.file.path", "code.line.number",
                          "code.function.name"}) {
    attrs.erase(key);
  }
  return attrs;
}

TEST(LogBridge, EnabledExactlyForListedLevels) {
  std::shared_ptr<base::Handler> bridge = NewLogBridge(BridgeOptions{});
  // The unnamed levels 2, 10 and 16 show that a level between or above the listed ones is refused,
  // not rounded to a neighbour.
  const std::pair<base::Level, bool> cases[] = {
      {base::kLevelDebug, false}, {base::kLevelInfo, true}, {2, false},         {base::kLevelWarn, true},
      {base::kLevelError, true},  {10, false},              {base::kLevelFatal, true}, {16, false},
  };
  for (auto [level, want] : cases) EXPECT_EQ(bridge->Enabled(base::backgroundContext(), level), want) << level;

  // An empty list turns that kind of output off, so info is no longer accepted.
  std::shared_ptr<base::Handler> eventsOnly = NewLogBridge({.EventLevels = {base::kLevelError}, .LogLevels = {}});
  EXPECT_FALSE(eventsOnly->Enabled(base::backgroundContext(), base::kLevelInfo));
  EXPECT_TRUE(eventsOnly->Enabled(base::backgroundContext(), base::kLevelError));
}

using BridgeTest = ReceiverTest;

TEST_F(BridgeTest, RecordsBecomeLogEntriesAndEventsByLevel) {
  init(options());
  base::Logger logger(NewLogBridge(BridgeOptions{}));
  // Debug is in neither default list, so this record must add nothing to the counts below.
  logger.Debug("no change (serial matches state)", {{"name", "web"}});
  // Holds the line of the next statement, so that call has to stay directly below; a line put
  // between them breaks the line number check.
  int infoLine = __LINE__ + 1;
  logger.Info("certificate written",
              {{"name", "web"}, {"count", 3}, {"changed", true}, {"wait", std::chrono::nanoseconds(1500)},
               {"ratio", 0.5}, {"cause", base::Error("disk slow")}});
  logger.Warn("slow poll", {{"poll_interval", std::chrono::nanoseconds(60'000'000'000)}});
  logger.Error("error", {{"err", base::Error("GET https://certs.example/api/v1/cert/web: status=503")},
                         {"name", "web"},
                         {"id", "w1"}});
  logger.Log(base::kLevelFatal, "panic", {{"value", "index out of range"}});
  // Two entries are far from a full batch, so without the flush they would wait for the batch
  // delay.
  ASSERT_TRUE(CurrentHub().Flush(kWait));

  std::vector<nlohmann::json> logs = recv_->Logs();
  ASSERT_EQ(logs.size(), 2u);
  const nlohmann::json& info = logs[0];
  EXPECT_EQ(info["body"], "certificate written");
  EXPECT_EQ(info["level"], "info");
  // The bridge sends only the level name; the client adds the number, 9 for info and 13 for warn.
  EXPECT_EQ(info["severity_number"], 9);
  EXPECT_EQ(info["trace_id"], processPropagationContext().TraceID);
  EXPECT_TRUE(info["timestamp"].is_number_float());
  // Compares the whole object, so an extra attribute fails as well. The duration arrives as its
  // nanosecond count and the error as its text.
  EXPECT_EQ(recordAttributes(info), nlohmann::json::parse(R"({
      "name": {"value": "web", "type": "string"},
      "count": {"value": 3, "type": "integer"},
      "changed": {"value": true, "type": "boolean"},
      "wait": {"value": 1500, "type": "integer"},
      "ratio": {"value": 0.5, "type": "double"},
      "cause": {"value": "disk slow", "type": "string"}})"));
  // The client adds the release, environment and server attributes only when the matching option
  // is set, so these values come from the test's options.
  const nlohmann::json& attrs = info["attributes"];
  EXPECT_EQ(attrs["sentry.origin"]["value"], "auto.log.quorvalin");
  EXPECT_EQ(attrs["sentry.release"]["value"], std::string(base::kVersion));
  EXPECT_EQ(attrs["sentry.environment"]["value"], "production");
  EXPECT_EQ(attrs["sentry.sdk.name"]["value"], "quorvalin.native");
  EXPECT_EQ(attrs["sentry.sdk.version"]["value"], std::string(base::kVersion));
  EXPECT_EQ(attrs["server.address"]["value"], "host-7");
  EXPECT_TRUE(attrs["code.file.path"]["value"].get<std::string>().ends_with("bridge_test.cpp"));
  EXPECT_EQ(attrs["code.line.number"], nlohmann::json({{"value", infoLine}, {"type", "integer"}}));

  EXPECT_EQ(logs[1]["level"], "warn");
  EXPECT_EQ(logs[1]["severity_number"], 13);
  EXPECT_EQ(recordAttributes(logs[1]),
            nlohmann::json::parse(R"({"poll_interval": {"value": 60000000000, "type": "integer"}})"));

  // One log item with both entries.
  std::vector<sentryrecv::ReceivedEnvelope> envs = recv_->Envelopes();
  // Events go to the transport as soon as they are captured, while the log entries wait for the
  // flush, so their envelope comes last.
  const sentryrecv::ReceivedEnvelope& logEnv = envs.back();
  ASSERT_EQ(logEnv.Items.size(), 1u);
  EXPECT_EQ(logEnv.Items[0].Header["type"], "log");
  EXPECT_EQ(logEnv.Items[0].Header["item_count"], 2);
  EXPECT_EQ(logEnv.Items[0].Header["content_type"], "application/vnd.sentry.items.log+json");
  EXPECT_FALSE(logEnv.Header.contains("event_id"));

  std::vector<nlohmann::json> events = recv_->Events();
  ASSERT_EQ(events.size(), 2u);
  // Events arrive in the order they were logged: the error first, then the fatal record.
  const nlohmann::json& err = events[0];
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["message"], "error");
  EXPECT_EQ(err["logger"], "quorvalin");
  EXPECT_EQ(err["extra"]["name"], "web");
  EXPECT_EQ(err["extra"]["id"], "w1");
  // The error moved to the exception and must not appear a second time in extra.
  EXPECT_FALSE(err["extra"].contains("err"));
  const nlohmann::json& ex = err["exception"]["values"][0];
  EXPECT_EQ(ex["value"], "GET https://certs.example/api/v1/cert/web: status=503");
  EXPECT_EQ(ex["mechanism"]["handled"], true);
  // The last frame is the innermost call that was kept.
  const nlohmann::json& frames = ex["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // The bridge's own frames are left out; the record arrives through the logger.
  EXPECT_TRUE(frames.back().value("function", "").starts_with("quorvalin::base::Logger::Log(")) << frames.back();
  // Wide enough for a slow run, yet a timestamp in milliseconds instead of seconds would miss it
  // by far.
  EXPECT_LE(std::abs(err["timestamp"].get<double>() - info["timestamp"].get<double>()), 60.0);

  // Threads are added only with AttachStacktrace on, so the checks on this event need that option
  // in the test's options.
  const nlohmann::json& fatal = events[1];
  EXPECT_EQ(fatal["level"], "fatal");
  EXPECT_EQ(fatal["message"], "panic");
  EXPECT_EQ(fatal["extra"]["value"], "index out of range");
  EXPECT_FALSE(fatal.contains("exception"));
  // Without an error the stack of the logging call comes as the current thread.
  EXPECT_FALSE(fatal["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(BridgeTest, ErrorKeyWithoutAnErrorValueStaysExtra) {
  ClientOptions o = options();
  // Keeps the second event below free of a stack; the first still becomes an exception, as that
  // does not depend on this option.
  o.AttachStacktrace = false;
  init(o);
  std::shared_ptr<base::Handler> bridge = NewLogBridge({.AddSource = false});
  base::Logger logger(bridge);
  // The first key matches by name but holds a string, so the search goes on and "error" supplies
  // the exception.
  logger.Error("failed", {{"err", "just text"}, {"error", base::Error("the real one")}});
  ASSERT_EQ(recv_->Events().size(), 1u);
  nlohmann::json ev = recv_->Events()[0];
  // The exact comparison needs AddSource off, or the code.* keys would be in extra too.
  EXPECT_EQ(ev["extra"], nlohmann::json({{"err", "just text"}}));
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "the real one");

  logger.Error("no error at all");
  ASSERT_EQ(recv_->Events().size(), 2u);
  ev = recv_->Events()[1];
  EXPECT_FALSE(ev.contains("threads"));
  // An empty extra is left out of the event instead of being sent as an empty object.
  EXPECT_FALSE(ev.contains("extra"));
}

TEST_F(BridgeTest, WithAttrsAndWithGroupCarryThrough) {
  init(options());
  auto bridge = NewLogBridge({.AddSource = false});
  // The order of the calls decides the keys: "agent" is added before the group and stays bare, "n"
  // after it becomes "poll.n", and the record's own "serial" becomes "poll.serial".
  base::Logger logger(bridge->WithAttrs({{"agent", "a1"}})->WithGroup("poll")->WithAttrs({{"n", 1}}));
  logger.Info("tick", {{"serial", "01"}});
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  ASSERT_EQ(recv_->Logs().size(), 1u);
  EXPECT_EQ(recordAttributes(recv_->Logs()[0]), nlohmann::json::parse(R"({
      "agent": {"value": "a1", "type": "string"},
      "poll.n": {"value": 1, "type": "integer"},
      "poll.serial": {"value": "01", "type": "string"}})"));
}

TEST_F(BridgeTest, NothingWithoutClientOrWithLogsOff) {
  // No client is set up yet, so Handle returns early. The single event counted at the end shows
  // that these records were not kept for later.
  base::Logger logger(NewLogBridge(BridgeOptions{}));
  logger.Error("no client", {{"err", base::Error("x")}});
  logger.Info("no client");

  ClientOptions o = options();
  // Log entries are dropped in the client's CaptureLog; events do not depend on this option.
  o.EnableLogs = false;
  init(o);
  logger.Info("logs off");
  logger.Error("still an event");
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  EXPECT_TRUE(recv_->Logs().empty());
  ASSERT_EQ(recv_->Events().size(), 1u);
  EXPECT_EQ(recv_->Events()[0]["message"], "still an event");
}

using LogBatchTest = ReceiverTest;

TEST_F(LogBatchTest, AtMostOneHundredPerEnvelope) {
  init(options());
  // Goes straight to the hub, without the bridge, so only the client's batching is tested.
  for (int i = 0; i < 250; ++i) CurrentHub().CaptureLog({{"body", "entry " + std::to_string(i)}});
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  std::vector<size_t> counts;
  for (const sentryrecv::ReceivedEnvelope& env : recv_->Envelopes()) {
    counts.push_back(env.Items.at(0).Json["items"].size());
    EXPECT_EQ(env.Items[0].Header["item_count"], counts.back());
  }
  // The split does not depend on timing: the batcher takes 100 at a time, and if the flush finds
  // more waiting, sendLogs cuts them at 100 as well.
  EXPECT_EQ(counts, (std::vector<size_t>{100, 100, 50}));
  std::vector<nlohmann::json> logs = recv_->Logs();
  ASSERT_EQ(logs.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(logs[i]["body"], "entry " + std::to_string(i));
}

TEST_F(LogBatchTest, PartialBatchGoesOutWithoutFlush) {
  init(options());
  // A single entry starts the delay window but does not fill a batch, so only the delay can send
  // it.
  CurrentHub().CaptureLog({{"body", "lonely"}});
  // Sent once the batch delay has passed, with nobody asking.
  ASSERT_TRUE(recv_->WaitForLogs(1, kLogBatchDelay + kWait));
  EXPECT_EQ(recv_->Logs()[0]["body"], "lonely");
}

TEST_F(LogBatchTest, AtMostAThousandWait) {
  init(options());
  recv_->Hang();
  // Exactly one full batch, so the batcher takes it without waiting for the delay. It has to leave
  // the queue before the next loop, or it would use up part of the limit.
  for (int i = 0; i < 100; ++i) CurrentHub().CaptureLog({{"body", "first batch"}});
  // The batcher is stuck sending the first batch; behind it 1000 may wait.
  ASSERT_TRUE(recv_->WaitForHeld(1, kWait));
  // Entries 0 to 999 fill the queue and 1000 to 1099 are dropped. The newest are lost, which is
  // why the last one received is 999.
  for (int i = 0; i < 1100; ++i) CurrentHub().CaptureLog({{"body", "entry " + std::to_string(i)}});
  recv_->Release();
  ASSERT_TRUE(CurrentHub().Flush(kWait));
  std::vector<nlohmann::json> logs = recv_->Logs();
  ASSERT_EQ(logs.size(), 100u + kMaxQueuedLogs);
  EXPECT_EQ(logs.back()["body"], "entry 999");
}

TEST_F(LogBatchTest, CloseSendsWaitingEntriesWithTheSyncTransport) {
  init(options(true));
  // Too few to fill a batch, and there is no flush: Close itself has to take the entry from the
  // queue and send it before it closes the transport.
  CurrentHub().CaptureLog({{"body", "at close"}});
  CurrentHub().Close();
  ASSERT_EQ(recv_->Logs().size(), 1u);
  EXPECT_EQ(recv_->Logs()[0]["body"], "at close");
}

}  // namespace
}  // namespace quorvalin::sentry
