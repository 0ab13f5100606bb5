// Verified deploys end to end: the built quorvalin against the built certsvc
// and a private nginx on 127.0.0.1, reloaded by a systemctl stand-in the way
// its unit would reload it.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/nginx.h"

namespace quorvalin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

// Gives each test its own temporary directory, certificate service and nginx, so a rotation or a
// broken config in one test can't reach another. Tests change the service or nginx, run the daemon
// with start(), then compare its log records, the state file, the deployed files and the systemctl
// log.
class Verified : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body isn't run, so the null svc_ and nginx_ are
    // not used.
    if (nginxBinary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "agent-secret");
    // nginx needs a pair in place before it starts: the active one, as the
    // daemon would write it.
    const auto web = svc_->detail("web");
    // The leaf comes before the chain because nginx takes the first certificate in the file as the
    // server's own.
    spit(out("web.crt"), web["cert"].get<std::string>() + web["chain"].get<std::string>());
    spit(out("web.key"), web["key"].get<std::string>());
    nginx_ = std::make_unique<Nginx>(dir_ / "nginx", out("web.crt"), out("web.key"));
    nginx_->Start();
    // The stand-in logs each call and reloads the private nginx for every
    // action on nginx.service.
    spit(dir_ / "bin/systemctl",
         "#!/bin/sh\necho \"$*\" >> " + (dir_ / "systemctl.log") + "\n"
         "case \"$2\" in nginx.service) exec " + nginx_->ReloadCommand() + " ;; esac\nexit 0\n");
    // The script is started by name through PATH, which needs the execute bit.
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
  }

  std::string out(const std::string& name) const { return (fs::path(dir_ / "out") / name).string(); }
  std::string state() const { return dir_ / "state.json"; }

  // web is verified both ways on the private nginx; api shares its unit and
  // checks its pair only.
  std::string writeConfig(const std::string& within) const {
    // Only `within` varies between tests. The one-hour poll_interval keeps a looping run from
    // polling again while a test is still watching its first pass.
    const std::string y =
        "server:\n  base_url: " + svc_->URL() + "\n  agent_token: agent-secret\n  timeout: 5s\n"
        "poll_interval: 1h\nssl:\n"
        "  - name: web\n    path: {cert: " + out("web.crt") + ", key: " + out("web.key") + "}\n"
        "    service: [{name: nginx.service, action: reload}]\n"
        "    verify:\n      pair: true\n      connect: " + nginx_->Address() + "\n      server_name: web\n"
        "      within: " + within + "\n"
        "  - name: api\n    path: {full: " + out("api.pem") + "}\n"
        "    service: [{name: nginx.service, action: reload}]\n"
        "    verify: {pair: true}\n";
    spit(dir_ / "quorvalin.yaml", y);
    return dir_ / "quorvalin.yaml";
  }

  std::unique_ptr<Child> start(const std::string& within, bool once = true) const {
    const char* path = getenv("PATH");
    std::vector<std::string> argv{QUORVALIN_BIN, "--config", writeConfig(within), "--state", state()};
    if (once) argv.push_back("--once");
    return std::make_unique<Child>(Child::Options{
        argv,
        environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                     "SSL_CERT_FILE=" + svc_->CAPath().string()}),
        ""});
  }

  // A missing state file and a name without an entry both read as an empty string.
  std::string recordedSerial(const std::string& name) const {
    if (!fs::exists(state())) return "";
    return nlohmann::json::parse(slurp(state()))["serial_by_name"].value(name, "");
  }
  std::string systemctlLog() const {
    return fs::exists(dir_ / "systemctl.log") ? slurp(dir_ / "systemctl.log") : "";
  }
  // Removing a file that isn't there is no error here, so this also works when no call has been
  // logged.
  void clearSystemctlLog() const { fs::remove(dir_ / "systemctl.log"); }

  // The first run: the files are in place, so the serials are recorded once
  // nginx, reloaded, serves web's.
  void deployInitial() {
    auto first = start("10s");
    ASSERT_EQ(exitCode(first->Wait()), 0) << first->Stdout() << first->Stderr();
    ASSERT_EQ(recordedSerial("web"), svc_->activeSerial("web"));
    // Drops the first run's reload, so a test's exact comparison of the log counts its own calls
    // alone.
    clearSystemctlLog();
  }

  // Members are destroyed in reverse order, so the directory outlives nginx and the service, which
  // were set up with paths inside it.
  TempDir dir_;
  std::unique_ptr<CertService> svc_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(Verified, ARotationIsReloadedVerifiedAndRecorded) {
  deployInitial();
  const std::string serial = svc_->rotate("web");
  auto run = start("10s");
  ASSERT_EQ(exitCode(run->Wait()), 0) << run->Stdout() << run->Stderr();
  auto recs = records(run->Stdout());
  const nlohmann::json* ok = findRecord(recs, "served certificate verified");
  ASSERT_NE(ok, nullptr) << run->Stdout();
  EXPECT_EQ((*ok)["address"], nginx_->Address());
  EXPECT_EQ((*ok)["serial"], serial);
  EXPECT_EQ(recordedSerial("web"), serial);
  // Comparing the whole log proves a single reload, not just that one took place.
  EXPECT_EQ(systemctlLog(), "reload nginx.service\n");
}

TEST_F(Verified, AReloadThatKeepsTheOldCertificateIsRetriedUntilItTakes) {
  deployInitial();
  const std::string old = svc_->activeSerial("web");
  const std::string serial = svc_->rotate("web");
  // nginx keeps running on its old configuration when a reload meets one it can't load, so it goes
  // on serving the old certificate.
  nginx_->WriteConfig(/*broken=*/true);

  // This run is expected to use up its whole wait, so the limit is short; it comes back as "waited
  // 2s" in the error.
  auto run = start("2s");
  ASSERT_EQ(exitCode(run->Wait()), 1) << run->Stdout();
  const std::string err = "ssl \"web\": verify connect " + nginx_->Address() + ": serves serial " + old +
                          ", want " + serial + " (waited 2s)";
  auto recs = records(run->Stdout());
  const nlohmann::json* failed = findRecord(recs, "error");
  ASSERT_NE(failed, nullptr) << run->Stdout();
  EXPECT_EQ((*failed)["level"], "ERROR");
  EXPECT_EQ(failed->value("err", ""), err);
  EXPECT_EQ(failed->value("served", ""), old);
  EXPECT_EQ(failed->value("wanted", ""), serial);
  // The old serial left in the state is what makes the next run take up web again.
  EXPECT_EQ(recordedSerial("web"), old);
  EXPECT_EQ(systemctlLog(), "reload nginx.service\n");
  // The files are new; only the serial waits.
  const auto web = svc_->detail("web");
  EXPECT_EQ(slurp(out("web.crt")), web["cert"].get<std::string>() + web["chain"].get<std::string>());

  // Fixed: the next run finds the files in place, reloads, verifies and records.
  nginx_->WriteConfig(/*broken=*/false);
  clearSystemctlLog();
  auto again = start("10s");
  ASSERT_EQ(exitCode(again->Wait()), 0) << again->Stdout();
  recs = records(again->Stdout());
  // No file differs this time, so this covers the path where the reload must follow from the
  // unrecorded serial alone.
  EXPECT_NE(findRecord(recs, "serial updated but files already match"), nullptr) << again->Stdout();
  EXPECT_NE(findRecord(recs, "served certificate verified"), nullptr) << again->Stdout();
  EXPECT_EQ(recordedSerial("web"), serial);
  EXPECT_EQ(systemctlLog(), "reload nginx.service\n");
}

TEST_F(Verified, APairThatCannotWorkTouchesNothingAndHoldsItsUnitBack) {
  deployInitial();
  struct Case {
    std::string how;
    std::string cause;  // the start of the cause
  };
  // The cases share one fixture and run in turn. Since none may deploy, the files and serial read
  // at the top of each pass remain those of the initial run.
  for (const Case& c : std::vector<Case>{{"key", "key does not match the certificate"},
                                         {"expired", "certificate expired at "},
                                         {"chain", "chain does not start with the certificate's issuer"}}) {
    SCOPED_TRACE(c.how);
    const std::string crt = slurp(out("web.crt"));
    const std::string key = slurp(out("web.key"));
    const std::string recorded = recordedSerial("web");
    const std::string broken = svc_->breakRecord("web", c.how);
    // Gives the shared unit a real reason to reload, so an empty systemctl log shows that web's
    // failure held it back.
    const std::string apiSerial = svc_->rotate("api");
    clearSystemctlLog();

    auto run = start("10s");
    ASSERT_EQ(exitCode(run->Wait()), 1) << run->Stdout();
    auto recs = records(run->Stdout());
    std::vector<std::string> errs;
    for (const auto& r : recs) {
      if (r.value("msg", "") == "error") errs.push_back(r.value("err", ""));
    }
    // Stops here on any other count, because the next checks index both entries and rely on web's
    // error coming before the unit's.
    ASSERT_EQ(errs.size(), 2u) << run->Stdout();
    EXPECT_THAT(errs[0], ::testing::StartsWith("ssl \"web\": verify certificate web/" + broken + ": " + c.cause));
    EXPECT_EQ(errs[1], "service \"nginx.service\": action \"reload\" skipped because dependent ssl updates failed: web");
    EXPECT_EQ(slurp(out("web.crt")), crt);
    EXPECT_EQ(slurp(out("web.key")), key);
    EXPECT_EQ(recordedSerial("web"), recorded);
    EXPECT_EQ(systemctlLog(), "");
    // api still deploys its files; its serial waits for the held-back unit.
    const auto api = svc_->detail("api");
    EXPECT_EQ(api["serial"], apiSerial);
    EXPECT_EQ(slurp(out("api.pem")),
              api["cert"].get<std::string>() + api["chain"].get<std::string>() + api["key"].get<std::string>());
  }
}

TEST_F(Verified, SigtermDuringTheWaitEndsTheLoopAtOnce) {
  deployInitial();
  svc_->rotate("web");
  nginx_->WriteConfig(/*broken=*/true);
  auto loop = start("60s", /*once=*/false);
  // This record shows that the pass has got as far as the unit's action; the pause after it gives
  // the daemon time to enter the verify wait.
  ASSERT_TRUE(loop->WaitStdout(contains("\"service action\""))) << loop->Stdout();
  std::this_thread::sleep_for(300ms);
  // From here on this local hides the fixture's start() in this test.
  const auto start = std::chrono::steady_clock::now();
  loop->Signal(SIGTERM);
  auto status = loop->Wait(10s);
  // With a 60s wait configured, ending within 3s is possible only if the signal cuts the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Stopping on the signal counts as a clean exit, even though web was not verified.
  EXPECT_EQ(exitCode(status), 0) << loop->Stdout() << loop->Stderr();
}

}  // namespace
}  // namespace quorvalin::e2e
