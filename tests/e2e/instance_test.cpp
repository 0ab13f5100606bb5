// One daemon per state file, and a state file that is removed under a running
// daemon: the built quorvalin in loop and once mode beside each other.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

using namespace std::chrono_literals;
using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web"}, "tok");
  }

  void writeConfig(const std::string& interval) {
    spit(config_, "server:\n  base_url: " + svc_->URL() + "\n  agent_token: tok\n  timeout: 60s\n" +
                      "poll_interval: " + interval + "\n" +
                      "ssl:\n"
                      "  - name: web\n    path:\n      full: " + (dir_ / "out/web.pem") + "\n" +
                      "    service:\n      - name: nginx.service\n        action: reload\n");
  }

  std::unique_ptr<Child> start(const std::string& bin, std::vector<std::string> args) {
    const char* path = ::getenv("PATH");
    args.insert(args.begin(), bin);
    return std::make_unique<Child>(
        Child::Options{args,
                       environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                    "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                       ""});
  }
  std::unique_ptr<Child> daemon(bool once) {
    std::vector<std::string> args{"--config", config_, "--state", state_};
    if (once) args.push_back("--once");
    return start(QUORVALIN_BIN, args);
  }

  // The refusal of a daemon started beside `holder`: exit status 1 at once,
  // one ERROR record naming the state file and the holder, nothing done.
  void expectRefused(Child& second, const Child& holder) {
    ASSERT_EQ(exitCode(second.Wait(20s)), 1) << second.Stdout() << second.Stderr();
    const auto recs = records(second.Stdout());
    ASSERT_EQ(recs.size(), 1u) << second.Stdout();
    EXPECT_EQ(recs[0]["level"], "ERROR");
    EXPECT_EQ(recs[0]["msg"], "failed to initialize agent");
    EXPECT_EQ(recs[0]["err"], "state file " + state_ + " is in use by process " + std::to_string(holder.pid()) +
                                  " (quorvalin): only one daemon may run on a state file; stop that one first");
    EXPECT_EQ(second.Stderr(), "");
  }

  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
  std::string config_ = dir_ / "quorvalin.yaml";
  std::string state_ = dir_ / "state.json";
};

TEST_F(Instance, SecondDaemonOnAStateFileExitsAtOnceWhileQuorvalinctlReads) {
  writeConfig("1h");
  auto loop = daemon(false);
  ASSERT_TRUE(loop->WaitStdout(contains("\"msg\":\"state saved\""))) << loop->Stdout() << loop->Stderr();
  const auto starting = records(loop->Stdout()).front();
  EXPECT_EQ(starting["msg"], "starting quorvalin");
  EXPECT_EQ(starting["version"], QUORVALIN_VERSION);
  systemctl_->ClearCalls();

  // A rotation the loop has not seen yet: a second daemon must not deploy it.
  const std::string before = slurp(dir_ / "out/web.pem");
  svc_->rotate("web");
  for (bool once : {true, false}) {
    SCOPED_TRACE(once ? "once" : "loop");
    auto second = daemon(once);
    expectRefused(*second, *loop);
  }
  EXPECT_TRUE(systemctl_->Calls().empty());
  EXPECT_EQ(slurp(dir_ / "out/web.pem"), before);

  // quorvalinctl only reads, and is not held off.
  auto status = start(QUORVALINCTL_BIN, {"status", "--config", config_, "--state", state_, "--no-probe"});
  EXPECT_EQ(exitCode(status->Wait(20s)), 0) << status->Stdout() << status->Stderr();
  EXPECT_TRUE(status->Stdout().starts_with("QUORVALIN OK")) << status->Stdout();

  // The kernel drops the lock of a process that dies without cleaning up.
  loop->Signal(SIGKILL);
  loop->Wait(20s);
  auto after = daemon(true);
  ASSERT_EQ(exitCode(after->Wait(20s)), 0) << after->Stdout();
  EXPECT_NE(slurp(dir_ / "out/web.pem"), before);
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"reload nginx.service"});
}

TEST_F(Instance, StateFileRemovedUnderTheLoopIsWrittenAgainFromMemory) {
  writeConfig("200ms");
  auto loop = daemon(false);
  ASSERT_TRUE(loop->WaitStdout(contains("\"msg\":\"state saved\""))) << loop->Stdout() << loop->Stderr();
  const std::string saved = slurp(state_);
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(fs::remove(state_));
  ASSERT_TRUE(loop->WaitStdout(contains("\"msg\":\"state file missing, writing it again\"")))
      << loop->Stdout() << loop->Stderr();
  // Written once, then left alone by the unchanged polls after it.
  ASSERT_TRUE(loop->WaitStdout([](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("\"msg\":\"poll finished\""); at != std::string::npos;
         at = out.find("\"msg\":\"poll finished\"", at + 1)) {
      ++n;
    }
    return n >= 4;
  }));
  loop->Signal(SIGTERM);
  ASSERT_EQ(exitCode(loop->Wait(20s)), 0) << loop->Stdout();
  EXPECT_EQ(slurp(state_), saved);
  const auto recs = records(loop->Stdout());
  const nlohmann::json* missing = findRecord(recs, "state file missing, writing it again");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ((*missing)["level"], "WARN");
  EXPECT_EQ((*missing)["state_file"], state_);
  const std::vector<std::string> msgs = messages(recs);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "state saved"), 2) << loop->Stdout();
  // Nothing was deployed again, so no service acted again.
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"reload nginx.service"});
}

// The record of written files is a cache: broken, it costs a request and a
// warning, not a failed run.
TEST_F(Instance, BrokenRecordOfWrittenFilesIsAWarningAndTheRunSucceeds) {
  writeConfig("1h");
  auto first = daemon(true);
  ASSERT_EQ(exitCode(first->Wait(20s)), 0) << first->Stdout();
  const std::string record = state_ + ".written";
  const std::string good = slurp(record);
  spit(record, "{\"files\": [1]}");
  auto second = daemon(true);
  ASSERT_EQ(exitCode(second->Wait(20s)), 0) << second->Stdout();
  const auto recs = records(second->Stdout());
  EXPECT_EQ(messages(recs), (std::vector<std::string>{"record of written files unreadable, rebuilding it",
                                                      "poll finished"}));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["err"], "decode written-files record " + record + ": not a written-files record");
  EXPECT_EQ(slurp(record), good);
}

}  // namespace
}  // namespace quorvalin::e2e
