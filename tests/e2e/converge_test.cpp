// The daemon converges on what is true on the host: files deleted or loosened
// after a deploy are put back, and a service action that failed or was held
// back is tried again on every run until it succeeds.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

class Converge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "tok");
  }

  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }

  // web (combined, reload nginx) and api (separate files, restart api and
  // reload nginx); `apiOwner` goes into api's access.owner.
  void writeConfig(const std::string& apiOwner = "") {
    spit(config_, "server:\n  base_url: " + svc_->URL() + "\n  agent_token: tok\n  timeout: 60s\n" +
                      "ssl:\n"
                      "  - name: web\n    path:\n      full: " + out("web.pem") + "\n" +
                      "    service:\n      - name: nginx.service\n        action: reload\n"
                      "  - name: api\n    path:\n      cert: " + out("api.crt") + "\n      key: " + out("api.key") +
                      "\n    access:\n      owner: \"" + apiOwner + "\"\n" +
                      "    service:\n      - name: api.service\n        action: restart\n"
                      "      - name: nginx.service\n        action: reload\n");
  }

  struct Run {
    int code;
    std::vector<nlohmann::json> recs;
    std::string stdoutText;
  };
  Run once() {
    systemctl_->ClearCalls();
    const char* path = ::getenv("PATH");
    Child child(Child::Options{{QUORVALIN_BIN, "--config", config_, "--state", state_, "--once"},
                               environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                            "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                               ""});
    const int code = exitCode(child.Wait());
    return Run{code, records(child.Stdout()), child.Stdout()};
  }
  std::string recordedSerial(const std::string& key) const {
    auto st = nlohmann::json::parse(slurp(state_));
    return st["serial_by_name"].value(key, "");
  }
  static uint32_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
  std::string config_ = dir_ / "quorvalin.yaml";
  std::string state_ = dir_ / "state.json";
};

TEST_F(Converge, DeletedKeyAndLooseModeArePutBack) {
  writeConfig();
  ASSERT_EQ(once().code, 0);
  const std::string key = slurp(out("api.key"));

  // A deleted key comes back byte for byte with its mode, and the units that
  // read it act.
  ASSERT_EQ(::unlink(out("api.key").c_str()), 0);
  Run r = once();
  ASSERT_EQ(r.code, 0) << r.stdoutText;
  EXPECT_EQ(slurp(out("api.key")), key);
  EXPECT_EQ(modeOf(out("api.key")), 0600u);
  EXPECT_EQ(systemctl_->Calls(), (std::vector<std::string>{"restart api.service", "reload nginx.service"}));
  const nlohmann::json* repaired = findRecord(r.recs, "repaired certificate files");
  ASSERT_NE(repaired, nullptr) << r.stdoutText;
  EXPECT_EQ((*repaired)["level"], "INFO");
  EXPECT_EQ((*repaired)["name"], "api");
  EXPECT_EQ((*repaired)["files"], out("api.key") + " (missing)");

  // A key opened to everyone is closed again without a reload.
  ASSERT_EQ(::chmod(out("api.key").c_str(), 0644), 0);
  r = once();
  ASSERT_EQ(r.code, 0) << r.stdoutText;
  EXPECT_EQ(modeOf(out("api.key")), 0600u);
  EXPECT_EQ(slurp(out("api.key")), key);
  EXPECT_TRUE(systemctl_->Calls().empty());
  repaired = findRecord(r.recs, "repaired certificate files");
  ASSERT_NE(repaired, nullptr) << r.stdoutText;
  EXPECT_EQ((*repaired)["files"], out("api.key") + " (mode)");

  // The record of written files lost: the files in place are compared with the
  // current serial's record and, right as they are, left alone, silently.
  ASSERT_TRUE(fs::remove(state_ + ".written"));
  const auto written = fs::last_write_time(out("web.pem"));
  r = once();
  EXPECT_EQ(r.code, 0);
  // A quiet run logs only its counts.
  EXPECT_EQ(messages(records(r.stdoutText)), std::vector<std::string>{"poll finished"}) << r.stdoutText;
  EXPECT_TRUE(systemctl_->Calls().empty());
  EXPECT_EQ(fs::last_write_time(out("web.pem")), written);
  EXPECT_TRUE(fs::exists(state_ + ".written"));
}

TEST_F(Converge, FailingReloadIsRetriedUntilItSucceeds) {
  writeConfig();
  ASSERT_EQ(once().code, 0);
  const std::string oldSerial = recordedSerial("web");
  const std::string newSerial = svc_->rotate("web");
  systemctl_->Fail("reload nginx.service", 1, "Job for nginx.service failed.\n");

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Run r = once();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"reload nginx.service"});
    EXPECT_NE(findRecord(r.recs, "poll failed"), nullptr) << r.stdoutText;
    EXPECT_EQ(recordedSerial("web"), oldSerial);
  }

  systemctl_->ClearRules();
  Run r = once();
  EXPECT_EQ(r.code, 0) << r.stdoutText;
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"reload nginx.service"});
  EXPECT_EQ(recordedSerial("web"), newSerial);
  r = once();
  // A quiet run logs only its counts.
  EXPECT_EQ(messages(records(r.stdoutText)), std::vector<std::string>{"poll finished"}) << r.stdoutText;
  EXPECT_TRUE(systemctl_->Calls().empty());
}

TEST_F(Converge, HeldBackUnitIsRetriedOnceItsDependencyRecovers) {
  writeConfig();
  ASSERT_EQ(once().code, 0);
  const std::string webOld = recordedSerial("web");
  const std::string webNew = svc_->rotate("web");
  svc_->rotate("api");
  // api cannot be written while its owner does not resolve: nginx, which both
  // entries feed, is held back, so web's new serial is not recorded either.
  writeConfig("no-such-user-quorvalin");
  Run r = once();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{});
  EXPECT_EQ(recordedSerial("web"), webOld);

  writeConfig();
  r = once();
  EXPECT_EQ(r.code, 0) << r.stdoutText;
  EXPECT_EQ(systemctl_->Calls(), (std::vector<std::string>{"restart api.service", "reload nginx.service"}));
  EXPECT_EQ(recordedSerial("web"), webNew);
}

// A repair owes its units an action like a new serial does: when the reload
// fails, or is held back by another entry that fails, every later run (each
// one a fresh start of the daemon) acts again until the action succeeds.
TEST_F(Converge, RepairsFailedOrHeldBackActionIsRetriedAfterARestart) {
  struct Case {
    std::string label;
    std::function<void()> block;
    std::function<void()> unblock;
    std::vector<std::string> blockedCalls;  // a run's calls while blocked
    std::vector<std::string> freedCalls;    // the calls of the first run after
  };
  const std::vector<Case> cases = {
      {"reload fails", [&] { systemctl_->Fail("reload nginx.service", 1, "Job for nginx.service failed.\n"); },
       [&] { systemctl_->ClearRules(); }, {"reload nginx.service"}, {"reload nginx.service"}},
      // api's new serial cannot be written while its owner does not resolve:
      // nginx, which both entries feed, is held back.
      {"held back", [&] {
         svc_->rotate("api");
         writeConfig("no-such-user-quorvalin");
       },
       [&] { writeConfig(); }, {}, {"restart api.service", "reload nginx.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeConfig();
    ASSERT_EQ(once().code, 0);
    const std::string web = slurp(out("web.pem"));
    ASSERT_EQ(::unlink(out("web.pem").c_str()), 0);
    c.block();
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      Run r = once();
      EXPECT_EQ(r.code, 1) << r.stdoutText;
      EXPECT_EQ(slurp(out("web.pem")), web);
      EXPECT_EQ(systemctl_->Calls(), c.blockedCalls);
    }
    c.unblock();
    Run r = once();
    EXPECT_EQ(r.code, 0) << r.stdoutText;
    EXPECT_EQ(systemctl_->Calls(), c.freedCalls);
    r = once();
    EXPECT_EQ(r.code, 0) << r.stdoutText;
    EXPECT_TRUE(systemctl_->Calls().empty());
  }
}

}  // namespace
}  // namespace quorvalin::e2e
