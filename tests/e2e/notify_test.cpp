// The built daemon under a stand-in service manager: a notification socket
// in a temporary directory passed as NOTIFY_SOCKET, with WATCHDOG_USEC set.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/notifyrecv/notifyrecv.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/certservice.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Msg {
  std::string text;
  Clock::time_point at;
};

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "agent-secret");
    // A systemctl that records its call and then takes `hangSeconds_`.
    writeSystemctl(0);
  }

  void writeSystemctl(int seconds) {
    const std::string path = dir_ / "bin/systemctl";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (dir_ / "calls.log") << "\nsleep " << seconds
                        << "\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string writeConfig() {
    std::ostringstream y;
    y << "server:\n  base_url: " << svc_->URL() << "\n  agent_token: agent-secret\n  timeout: 30s\n"
      << "poll_interval: 1h\nssl:\n"
      << "  - name: web\n    path:\n      full: " << (dir_ / "out/web.pem") << "\n"
      << "    service:\n      - name: nginx.service\n        action: reload\n"
      << "  - name: api\n    path:\n      full: " << (dir_ / "out/api.pem") << "\n"
      << "    service:\n      - name: api.service\n        action: restart\n";
    return dir_.write("quorvalin.yaml", y.str());
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args) {
    const char* path = getenv("PATH");
    std::vector<std::string> env = {"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                    "SSL_CERT_FILE=" + svc_->CAPath().string()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv{QUORVALIN_BIN, "--config", writeConfig(), "--state", dir_ / "state.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The test's own environment may hold a real service manager's variables.
    std::vector<std::string> base = environWith(env);
    std::erase_if(base, [&](const std::string& e) {
      for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
        if (e.starts_with(name) && std::find(env.begin(), env.end(), e) == env.end()) return true;
      }
      return false;
    });
    return std::make_unique<Child>(Child::Options{argv, base, ""});
  }

  // Messages until `last` arrives (included) or nothing comes for `quiet`.
  std::vector<Msg> collectUntil(const std::string& last, std::chrono::milliseconds quiet = 15s) {
    std::vector<Msg> out;
    while (auto m = listener_.Next(quiet)) {
      out.push_back({*m, Clock::now()});
      if (m->starts_with(last)) break;
    }
    return out;
  }

  static std::vector<std::string> texts(const std::vector<Msg>& msgs) {
    std::vector<std::string> out;
    for (const Msg& m : msgs) out.push_back(m.text);
    return out;
  }

  tempdir::TempDir dir_;
  std::unique_ptr<CertService> svc_;
  notifyrecv::Listener listener_;
};

const std::string kStatusLoop =
    "STATUS=polled 2 entries at ([0-9]{2}):([0-9]{2}):([0-9]{2})Z: ([0-9]) updated, 0 failed; "
    "next poll at ([0-9]{2}):([0-9]{2}):([0-9]{2})Z";

int secondsOfDay(const std::vector<std::string>& m, int first) {
  return std::stoi(m[first]) * 3600 + std::stoi(m[first + 1]) * 60 + std::stoi(m[first + 2]);
}

TEST_F(Notify, LoopTellsReadinessEachPollProgressAndStopping) {
  auto child = start({"NOTIFY_SOCKET=" + listener_.address(), "WATCHDOG_USEC=300000"}, {});

  // Start-up, then the first poll: a ping before each of the two entries and
  // before each of the two service commands (and more while a slow request
  // waits), then the status line.
  std::vector<Msg> first = collectUntil("STATUS=");
  ASSERT_GE(first.size(), 6u) << child->Stdout() << child->Stderr();
  EXPECT_EQ(first.front().text, "READY=1");
  for (size_t i = 1; i + 1 < first.size(); ++i) EXPECT_EQ(first[i].text, "WATCHDOG=1") << i;
  const std::string status = first.back().text;
  const auto groups = pattern::FullMatchGroups(status, kStatusLoop);
  ASSERT_TRUE(groups) << status;
  const std::vector<std::string>& m = *groups;
  EXPECT_EQ(m[4], "2");
  // The next poll is one poll interval (an hour) after the first one ended.
  const int gap = (secondsOfDay(m, 5) - secondsOfDay(m, 1) + 86400) % 86400;
  EXPECT_GE(gap, 3600);
  EXPECT_LE(gap, 3602);

  // Waiting for the next tick: a ping every half of WATCHDOG_USEC.
  std::vector<std::string> waiting = listener_.Collect(1000ms);
  ASSERT_GE(waiting.size(), 4u);
  EXPECT_TRUE(std::all_of(waiting.begin(), waiting.end(), [](const auto& t) { return t == "WATCHDOG=1"; }));

  // A stopped process sends nothing, so the watchdog would fire; once it goes
  // on, so do the pings.
  child->Signal(SIGSTOP);
  (void)listener_.Collect(50ms);  // what was already under way
  EXPECT_TRUE(listener_.Collect(800ms).empty());
  child->Signal(SIGCONT);
  EXPECT_FALSE(listener_.Collect(500ms).empty());

  child->Signal(SIGTERM);
  std::vector<Msg> last = collectUntil("STOPPING=1");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().text, "STOPPING=1");
  EXPECT_EQ(exitCode(child->Wait(30s)), 0);
  EXPECT_TRUE(listener_.Drain(200ms).empty());
  // The records on standard output are those of a run without a service manager.
  auto recs = records(child->Stdout());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["msg"], "agent stopped");
  EXPECT_EQ(child->Stderr(), "");
}

TEST_F(Notify, NoPingWhileAServiceCommandHangs) {
  writeSystemctl(2);
  auto child = start({"NOTIFY_SOCKET=" + listener_.address(), "WATCHDOG_USEC=200000"}, {});
  std::vector<Msg> first = collectUntil("STATUS=");
  ASSERT_GE(first.size(), 6u) << child->Stdout() << child->Stderr();
  // Each of the two commands is followed by two seconds of silence, where a
  // live loop would ping every 100 ms; nothing else is that quiet.
  int silences = 0;
  for (size_t i = 1; i < first.size(); ++i) silences += first[i].at - first[i - 1].at >= 1800ms ? 1 : 0;
  EXPECT_EQ(silences, 2);
  child->Signal(SIGTERM);
  EXPECT_EQ(exitCode(child->Wait(30s)), 0);
}

TEST_F(Notify, OnceSendsTheStatusLineOnly) {
  // A oneshot unit has no watchdog; even when one is announced, once mode
  // sends nothing but the status line, failures counted.
  fs::remove(dir_ / "out");
  dir_.write("out", "a file where the folder should be");
  auto child = start({"NOTIFY_SOCKET=" + listener_.address(), "WATCHDOG_USEC=100000"}, {"--once"});
  EXPECT_EQ(exitCode(child->Wait(60s)), 1);
  std::vector<std::string> msgs = listener_.Drain(300ms);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(pattern::FullMatch(msgs[0], "STATUS=polled 2 entries at [0-9]{2}:[0-9]{2}:[0-9]{2}Z: 0 updated, 2 failed"))
      << msgs[0];
}

// Runs the daemon once under strace and returns the traced lines that touch
// an AF_UNIX datagram socket or send to a path.
std::vector<std::string> unixDatagramCalls(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("SOCK_DGRAM") != std::string::npos || line.find("sun_path") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

TEST_F(Notify, WithoutTheVariableNoSocketAndNoCall) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  for (bool withSocket : {true, false}) {
    const std::string trace = dir_ / (withSocket ? "trace-with" : "trace-without");
    std::vector<std::string> env = {"WATCHDOG_USEC=100000"};
    if (withSocket) env.push_back("NOTIFY_SOCKET=" + listener_.address());
    auto child = start(env, {"--once"});
    ASSERT_EQ(exitCode(child->Wait(60s)), 0) << child->Stdout() << child->Stderr();
    // The same run again under strace, for the system calls.
    const char* path = getenv("PATH");
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                                  "trace=socket,connect,sendto,sendmsg", QUORVALIN_BIN, "--config",
                                  dir_ / "quorvalin.yaml", "--state", dir_ / "state.json", "--once"};
    std::vector<std::string> full = {"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                     "SSL_CERT_FILE=" + svc_->CAPath().string(),
                                     // LeakSanitizer cannot run under ptrace.
                                     "ASAN_OPTIONS=detect_leaks=0"};
    full.insert(full.end(), env.begin(), env.end());
    std::vector<std::string> childEnv = environWith(full);
    if (!withSocket) std::erase_if(childEnv, [](const std::string& e) { return e.starts_with("NOTIFY_SOCKET="); });
    Child traced(Child::Options{argv, childEnv, ""});
    ASSERT_EQ(exitCode(traced.Wait(60s)), 0) << traced.Stderr();
    std::vector<std::string> calls = unixDatagramCalls(tempdir::slurp(trace));
    if (withSocket) {
      // The control: the trace does show the notifier's socket and message.
      ASSERT_EQ(calls.size(), 2u) << tempdir::slurp(trace);
      EXPECT_NE(calls[0].find("socket(AF_UNIX, SOCK_DGRAM|SOCK_CLOEXEC, 0)"), std::string::npos) << calls[0];
      EXPECT_NE(calls[1].find("STATUS=polled 2 entries"), std::string::npos) << calls[1];
    } else {
      EXPECT_TRUE(calls.empty()) << tempdir::slurp(trace);
    }
    listener_.Collect(100ms);
  }
}

}  // namespace
}  // namespace quorvalin::e2e
