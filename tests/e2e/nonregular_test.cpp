// Whatever a user who can write in a certificate folder puts at a target path,
// the daemon neither hangs nor runs out of memory, and every other entry is
// still deployed: pipes, devices and huge sparse files are never read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

class SpecialTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "tok");
    // What the special files point at, shared by every case.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    base::Fd fd(::open((dir_ / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{4} << 30), 0);
  }

  // One configuration and state per case, in the folder `run`: web (combined
  // file) first and api (separate files) after it, both reloading nginx.
  struct Setup {
    std::string config, state, web, cert, key;
  };
  Setup setup(const std::string& run) {
    const std::string out = dir_ / run;
    fs::create_directories(out);
    Setup s{out + "/quorvalin.yaml", out + "/state.json", out + "/web.pem", out + "/api.crt", out + "/api.key"};
    spit(s.config, "server:\n  base_url: " + svc_->URL() + "\n  agent_token: tok\n  timeout: 60s\n" +
                       "ssl:\n"
                       "  - name: web\n    path:\n      full: " + s.web + "\n" +
                       "    service:\n      - name: nginx.service\n        action: reload\n"
                       "  - name: api\n    path:\n      cert: " + s.cert + "\n      key: " + s.key + "\n" +
                       "    service:\n      - name: nginx.service\n        action: reload\n");
    return s;
  }

  struct Run {
    int code;
    std::vector<nlohmann::json> recs;
    std::string stdoutText;
  };
  Run once(const Setup& s) {
    systemctl_->ClearCalls();
    const char* path = ::getenv("PATH");
    Child child(Child::Options{{QUORVALIN_BIN, "--config", s.config, "--state", s.state, "--once"},
                               environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                            "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                               ""});
    // A run that hangs is cut off by the wait and shows as -1.
    const int code = exitCode(child.Wait());
    return Run{code, records(child.Stdout()), child.Stdout() + child.Stderr()};
  }

  // What the service holds for api's key, as the daemon writes it.
  std::string apiKey() const {
    std::string key = svc_->detail("api")["key"].get<std::string>();
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
    return key + "\n";
  }

  struct Case {
    std::string label;
    std::function<void(const std::string& at)> put;
  };
  std::vector<Case> cases() const {
    auto linkTo = [](const std::string& to) {
      return [to](const std::string& at) { ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at; };
    };
    return {
        {"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }},
        {"link to a pipe", linkTo(dir_ / "fifo")},
        {"link to /dev/zero", linkTo("/dev/zero")},
        {"link to a sparse 4 GiB file", linkTo(dir_ / "sparse")},
    };
  }

  void expectDeployed(const Setup& s, const Run& r) {
    EXPECT_EQ(r.code, 0) << r.stdoutText;
    struct stat st {};
    ASSERT_EQ(::lstat(s.key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(s.key), apiKey());
    EXPECT_TRUE(fs::is_regular_file(s.web));
    EXPECT_TRUE(fs::is_regular_file(s.cert));
    EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"reload nginx.service"});
    // Whatever the link pointed at is left as it was.
    EXPECT_EQ(fs::file_size(dir_ / "sparse"), uintmax_t{4} << 30);
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  }

  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
};

// Before the first deploy: the writer's own comparison meets the file.
TEST_F(SpecialTarget, OnTheUpdatePathIsReplacedAndTheOthersDeployed) {
  const std::vector<Case> all = cases();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].label);
    const Setup s = setup("update-" + std::to_string(i));
    all[i].put(s.key);
    const Run r = once(s);
    expectDeployed(s, r);
    EXPECT_NE(findRecord(r.recs, "updated certificate files"), nullptr) << r.stdoutText;
  }
}

// After a deploy: the drift check of an unchanged serial meets the file.
TEST_F(SpecialTarget, OnTheUnchangedPathIsRepairedAndTheOthersKept) {
  const std::vector<Case> all = cases();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].label);
    const Setup s = setup("unchanged-" + std::to_string(i));
    ASSERT_EQ(once(s).code, 0);
    ASSERT_EQ(::unlink(s.key.c_str()), 0);
    all[i].put(s.key);
    const Run r = once(s);
    expectDeployed(s, r);
    const nlohmann::json* repaired = findRecord(r.recs, "repaired certificate files");
    ASSERT_NE(repaired, nullptr) << r.stdoutText;
    EXPECT_EQ((*repaired)["name"], "api");
    EXPECT_EQ((*repaired)["files"], s.key + " (content)");
    // And the next run finds nothing to do.
    const Run quiet = once(s);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(messages(quiet.recs), std::vector<std::string>{"poll finished"}) << quiet.stdoutText;
  }
}

}  // namespace
}  // namespace quorvalin::e2e
