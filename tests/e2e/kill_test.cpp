// The daemon killed with SIGKILL at every step of writing certificates, acting
// on services, saving the state and saving the record of written files, in turn. After each kill every target holds
// exactly its old or its new content with its configured mode and owner, the
// state file still decodes, and the next run converges: every file new, every
// service acted on at least once after its files changed, nothing left over.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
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

struct Target {
  std::string file;  // under out/
  uint32_t mode;
};

// Three entries over both layouts; "shared.service" depends on two of them.
const std::vector<Target> kTargets = {{"web.pem", 0640}, {"api.crt", 0644}, {"api.key", 0600}, {"db.pem", 0600}};
const std::set<std::string> kUnits = {"nginx.service", "api.service", "shared.service", "db.service"};

// The kill points are dealt out over a few cases, every kSlices-th step from
// the case's own first one, so that the shards run them side by side.
constexpr int kSlices = 4;

class KillTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api", "db"}, "tok");
    const std::string owner = "      owner: \"" + std::to_string(::geteuid()) + "\"\n      group: \"" +
                              std::to_string(::getegid()) + "\"\n";
    spit(config_, "server:\n  base_url: " + svc_->URL() + "\n  agent_token: tok\n  timeout: 60s\n" +
                      "ssl:\n"
                      "  - name: web\n    path:\n      full: " + out("web.pem") + "\n" +
                      "    access:\n      permissions: \"0640\"\n" + owner +
                      "    service:\n      - name: nginx.service\n        action: reload\n"
                      "  - name: api\n    path:\n      cert: " + out("api.crt") + "\n      key: " + out("api.key") +
                      "\n    access:\n" + owner +
                      "    service:\n      - name: api.service\n        action: restart\n"
                      "      - name: shared.service\n"
                      "  - name: db\n    path:\n      full: " + out("db.pem") + "\n    key_first: true\n" +
                      "    service:\n      - name: shared.service\n        action: reload\n"
                      "      - name: db.service\n");
  }

  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }

  std::unique_ptr<Child> run(const std::vector<std::string>& prefix) const {
    std::vector<std::string> argv = prefix;
    for (const char* a : {"--config", "--state", "--once"}) {
      argv.push_back(a);
      if (std::string(a) == "--config") argv.push_back(config_);
      if (std::string(a) == "--state") argv.push_back(state_);
    }
    const char* path = ::getenv("PATH");
    return std::make_unique<Child>(Child::Options{
        argv,
        environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                     "SSL_CERT_FILE=" + svc_->CAPath().string()}),
        ""});
  }

  // Every target's bytes and the state file, as they are now.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> snap;
    for (const Target& t : kTargets) snap[t.file] = slurp(out(t.file));
    snap["state"] = slurp(state_);
    return snap;
  }

  // Puts the old deployment back: the bytes, the modes, no temporary files.
  void restore(const std::map<std::string, std::string>& snap) const {
    for (const auto& e : fs::directory_iterator(dir_ / "out")) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(".tmp-")) fs::remove(e.path());
    }
    for (const Target& t : kTargets) {
      spit(out(t.file), snap.at(t.file));
      ASSERT_EQ(::chmod(out(t.file).c_str(), t.mode), 0);
    }
    spit(state_, snap.at("state"));
    if (!written_.empty()) spit(state_ + ".written", written_);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const std::string& d : {dir_ / "out", dir_.path()}) {
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().filename().string().starts_with(".tmp-")) names.push_back(e.path().string());
      }
    }
    return names;
  }

  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
  std::string config_ = dir_ / "quorvalin.yaml";
  std::string state_ = dir_ / "state.json";
  std::string written_;  // the record of written files after the first run
};

TEST_P(KillTest, EveryStepLeavesOldOrNewFilesAndTheNextRunConverges) {
  auto first = run({QUORVALIN_BIN});
  ASSERT_EQ(exitCode(first->Wait()), 0) << first->Stdout() << first->Stderr();
  const auto oldSnap = snapshot();
  written_ = slurp(state_ + ".written");
  ASSERT_FALSE(written_.empty());
  const std::map<std::string, std::string> oldSerials = nlohmann::json::parse(oldSnap.at("state"))["serial_by_name"];
  for (const char* name : {"web", "api", "db"}) svc_->rotate(name);

  // Where the new deployment lands, taken from a run that is never killed.
  systemctl_->ClearCalls();
  auto full = run({QUORVALIN_BIN});
  ASSERT_EQ(exitCode(full->Wait()), 0) << full->Stdout();
  const auto newSnap = snapshot();
  const std::map<std::string, std::string> newSerials = nlohmann::json::parse(newSnap.at("state"))["serial_by_name"];
  for (const Target& t : kTargets) ASSERT_NE(oldSnap.at(t.file), newSnap.at(t.file)) << t.file;
  std::set<std::string> fullUnits;
  for (const std::string& c : systemctl_->Calls()) fullUnits.insert(c.substr(c.find(' ') + 1));
  ASSERT_EQ(fullUnits, kUnits);

  int kills = 0;
  int killsAfterStateSave = 0;  // new state saved, the record of written files not yet
  for (int n = GetParam();; n += kSlices) {
    SCOPED_TRACE("killed before step " + std::to_string(n));
    restore(oldSnap);
    if (HasFatalFailure()) return;
    systemctl_->ClearCalls();
    auto killed = run({KILLPOINT_BIN, std::to_string(n)});
    const int code = exitCode(killed->Wait());
    if (code == 0) {
      // The run finished before step n: every step of this slice has had its kill.
      const std::string err = killed->Stderr();
      const std::string said = "killpoint: steps ";
      const size_t at = err.find(said);
      ASSERT_NE(at, std::string::npos) << err;
      const int steps = std::stoi(err.substr(at + said.size()));
      EXPECT_LT(steps, n) << err;
      EXPECT_GE(steps, n - kSlices) << err;
      break;
    }
    ASSERT_EQ(code, 1000 + SIGKILL) << killed->Stderr() << killed->Stdout();
    ++kills;
    const std::vector<std::string> killedCalls = systemctl_->Calls();
    const std::string where = killed->Stderr();

    for (const Target& t : kTargets) {
      const std::string bytes = slurp(out(t.file));
      EXPECT_TRUE(bytes == oldSnap.at(t.file) || bytes == newSnap.at(t.file)) << t.file << " torn " << where;
      struct stat st{};
      ASSERT_EQ(::stat(out(t.file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, t.mode) << t.file << " " << where;
      EXPECT_EQ(st.st_uid, ::geteuid()) << t.file;
    }
    auto state = nlohmann::json::parse(slurp(state_), nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << "state file does not decode " << where;
    for (const auto& [key, serial] : state["serial_by_name"].items()) {
      EXPECT_TRUE(serial == oldSerials.at(key) || serial == newSerials.at(key)) << key << " " << where;
    }
    if (slurp(state_) == newSnap.at("state")) ++killsAfterStateSave;

    // One more run converges, and every service gets its action.
    systemctl_->ClearCalls();
    auto next = run({QUORVALIN_BIN});
    ASSERT_EQ(exitCode(next->Wait()), 0) << next->Stdout() << where;
    EXPECT_EQ(snapshot(), newSnap) << where;
    EXPECT_TRUE(leftovers().empty()) << where;
    std::set<std::string> acted;
    std::vector<std::string> calls = killedCalls;
    for (const std::string& c : systemctl_->Calls()) calls.push_back(c);
    for (const std::string& c : calls) acted.insert(c.substr(c.find(' ') + 1));
    EXPECT_EQ(acted, kUnits) << where;

    // And stays converged.
    systemctl_->ClearCalls();
    auto idle = run({QUORVALIN_BIN});
    ASSERT_EQ(exitCode(idle->Wait()), 0);
    // A quiet run logs only its counts.
    EXPECT_EQ(messages(records(idle->Stdout())), std::vector<std::string>{"poll finished"}) << where;
    EXPECT_TRUE(systemctl_->Calls().empty()) << where;
  }
  // Four files, the state file and four services make far more steps than this.
  EXPECT_GT(kills, 40 / kSlices);
  // The record of written files is saved after the state: kills in between
  // leave a stale record beside new files, which the next run learns anew.
  // Saving the record takes more steps than there are slices (a temporary
  // file created, written, synced, closed, renamed), so every slice has one.
  EXPECT_GT(killsAfterStateSave, 0);
}

INSTANTIATE_TEST_SUITE_P(Slices, KillTest, ::testing::Range(1, kSlices + 1));

}  // namespace
}  // namespace quorvalin::e2e
