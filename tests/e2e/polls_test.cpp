// The daemon's record of its polls through the built binaries: each way an
// entry's poll can end, in once and loop mode, as the record keeps it and as
// quorvalinctl status and metrics report it; the record's own failures; and
// what the served-certificate series say after a failed reload and after an
// upgrade from a release without the probe record.

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/polls.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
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

struct CtlRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The value of the sample whose text before the value is exactly `series`
// ("name{label=\"v\",...}" as quorvalinctl writes it); unset when none.
std::optional<double> seriesValue(const std::string& exposition, const std::string& series) {
  const std::string head = series + " ";
  for (size_t at = 0; at < exposition.size();) {
    size_t end = exposition.find('\n', at);
    if (end == std::string::npos) end = exposition.size();
    if (exposition.compare(at, head.size(), head) == 0) {
      return std::stod(exposition.substr(at + head.size(), end - at - head.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// An HTTP certificate service whose every answer is a 200 that is not JSON.
class GarbageService {
 public:
  GarbageService() {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"serial\": [", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The port is bound: connections queue until listen() runs.
  }
  ~GarbageService() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class PollRecordRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web"}, "tok");
    writeConfig();
  }

 public:
  // web in one combined file, its record checked before it is written, its
  // unit reloaded.
  void writeConfig(const std::string& baseURL = "", const std::string& token = "tok",
                   const std::string& interval = "1h") const {
    spit(config_, "server:\n  base_url: " + (baseURL.empty() ? svc_->URL() : baseURL) + "\n  agent_token: " + token +
                      "\n  timeout: 10s\npoll_interval: " + interval +
                      "\nssl:\n"
                      "  - name: web\n    path:\n      full: " +
                      out("web.pem") +
                      "\n    service:\n      - name: nginx.service\n        action: reload\n"
                      "    verify:\n      pair: true\n");
    ::chmod(config_.c_str(), 0600);
  }
  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  std::string record() const { return state_ + ".polls"; }
  // The record as the daemon's own reader reads it.
  state::PollRecord pollRecord() const {
    auto r = state::LoadPolls(record());
    EXPECT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.error().text());
    return r && *r ? **r : state::PollRecord{};
  }
  void savePollRecord(const state::PollRecord& r) const { ASSERT_TRUE(state::SavePolls(record(), r).has_value()); }

  std::vector<std::string> env() const {
    const char* path = ::getenv("PATH");
    return environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                        "SSL_CERT_FILE=" + svc_->CAPath().string()});
  }
  // One run of the daemon: once, or the loop stopped with SIGTERM after its
  // `polls`-th poll. Standard output in `stdoutText`.
  int daemon(bool loop, int polls = 1) {
    std::vector<std::string> argv{QUORVALIN_BIN, "--config", config_, "--state", state_};
    if (!loop) argv.push_back("--once");
    Child child(Child::Options{argv, env(), ""});
    if (loop) {
      const bool polled = child.WaitStdout([polls](const std::string& text) {
        int n = 0;
        for (size_t at = text.find("\"poll finished\""); at != std::string::npos;
             at = text.find("\"poll finished\"", at + 1)) {
          ++n;
        }
        return n >= polls;
      });
      EXPECT_TRUE(polled) << child.Stdout();
      child.Signal(SIGTERM);
    }
    const int code = exitCode(child.Wait());
    stdoutText = child.Stdout();
    return code;
  }
  CtlRun ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), QUORVALINCTL_BIN);
    args.insert(args.end(), {"--config", config_, "--state", state_});
    Child c({args, env(), ""});
    auto status = c.Wait();
    return CtlRun{exitCode(status), c.Stdout(), c.Stderr()};
  }
  std::string metrics() const {
    const CtlRun m = ctl({"metrics", "--no-probe", "--textfile", dir_ / "quorvalin.prom"});
    EXPECT_EQ(m.code, 0) << m.err;
    return slurp(dir_ / "quorvalin.prom");
  }

  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
  std::string config_ = dir_ / "quorvalin.yaml";
  std::string state_ = dir_ / "state.json";
  std::string stdoutText;
};

struct OutcomeCase {
  std::string label;
  std::function<void(PollRecordRun&)> spoil;  // after a first deploy, before the poll looked at
  std::string outcome;
  std::string error;  // a pattern the recorded error text matches; empty for a success
  int status;         // quorvalinctl status's exit status after it
};

TEST_F(PollRecordRun, EachOutcomeIsRecordedAndReportedInBothModes) {
  GarbageService garbage;
  const std::vector<OutcomeCase> cases = {
      {"unchanged", [](PollRecordRun&) {}, "unchanged", "", 0},
      {"updated", [](PollRecordRun& t) { t.svc_->rotate("web"); }, "updated", "", 0},
      {"repaired", [](PollRecordRun& t) { fs::remove(t.out("web.pem")); }, "repaired", "", 0},
      {"failed by status", [](PollRecordRun& t) { t.writeConfig("", "revoked"); }, "failed",
       "^ssl \"web\": GET [^ ]+/api/v1/cert/web: status=401 ", 1},
      {"failed by decode", [&](PollRecordRun& t) { t.writeConfig(garbage.URL()); }, "failed",
       "^ssl \"web\": decode ", 1},
      {"refused by verify.pair", [](PollRecordRun& t) { t.svc_->breakRecord("web", "key"); }, "failed",
       "^ssl \"web\": verify certificate web/[0-9A-F]+: key does not match the certificate$", 1},
      // The new files are written, the serial kept back for the retry.
      {"failed action",
       [](PollRecordRun& t) {
         t.svc_->rotate("web");
         t.systemctl_->Fail("reload nginx.service", 1, "Job for nginx.service failed.\n");
       },
       "failed", "^systemctl \\[reload nginx.service\\] failed: exit status 1 \\(output=\"Job for nginx.service failed", 1},
      {"owed",
       [](PollRecordRun& t) {
         fs::remove(t.out("web.pem"));
         t.systemctl_->Fail("reload nginx.service", 1, "Job for nginx.service failed.\n");
       },
       "owed", "^systemctl \\[reload nginx.service\\] failed: exit status 1 \\(output=\"Job for nginx.service failed", 2},
  };
  for (const bool loop : {false, true}) {
    for (const OutcomeCase& c : cases) {
      SCOPED_TRACE(c.label + (loop ? " (loop)" : " (once)"));
      for (const std::string& f : {state_, record(), state_ + ".written", state_ + ".owed", out("web.pem")}) {
        fs::remove(f);
      }
      writeConfig();
      systemctl_->ClearRules();
      svc_->rotate("web");  // a good record again after one broken on purpose
      ASSERT_EQ(daemon(false), 0) << stdoutText;
      const int64_t deployed = pollRecord().ByKey["web"].LastSuccess;
      c.spoil(*this);
      const int64_t started = static_cast<int64_t>(std::time(nullptr));
      const int code = daemon(loop);
      EXPECT_EQ(code, c.error.empty() || loop ? 0 : 1) << stdoutText;

      state::PollRecord r = pollRecord();
      const state::EntryPoll web = r.ByKey["web"];
      EXPECT_EQ(r.Mode, loop ? "loop" : "once");
      EXPECT_EQ(r.Interval, 3600);
      EXPECT_GE(r.At, started);
      EXPECT_EQ(state::pollOutcomeName(web.Outcome), c.outcome) << state::encodePolls(r);
      EXPECT_EQ(r.Failed, c.error.empty() ? 0 : 1);
      if (c.error.empty()) {
        EXPECT_GE(web.LastSuccess, started);
        EXPECT_EQ(web.FailingSince, 0);
      } else {
        // The failure's text is the one the daemon's "error" record carried,
        // and the last success is still the deploy's.
        const std::string& text = web.Error;
        EXPECT_TRUE(pattern::Search(text, c.error)) << text;
        EXPECT_THAT(stdoutText, HasSubstr(nlohmann::json(text).dump())) << stdoutText;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("revoked")));
        EXPECT_EQ(web.LastSuccess, deployed);
        EXPECT_GE(web.FailedAt, started);
        EXPECT_EQ(web.FailingSince, web.FailedAt);
      }

      writeConfig();
      const CtlRun s = ctl({"status", "--no-probe"});
      EXPECT_EQ(s.code, c.status) << s.out << s.err;
      if (!c.error.empty()) {
        const std::string& text = web.Error;
        EXPECT_THAT(s.out, HasSubstr(c.outcome == "owed" ? "last poll owes a service action: " + text
                                                         : "last poll failed: " + text))
            << s.out;
      }
      const std::string m = metrics();
      EXPECT_EQ(seriesValue(m, "quorvalin_entry_last_poll_failed{entry=\"web\",name=\"web\"}"),
                c.error.empty() ? 0.0 : 1.0)
          << m;
      EXPECT_EQ(seriesValue(m, "quorvalin_entry_last_success_timestamp_seconds{entry=\"web\",name=\"web\"}"),
                static_cast<double>(web.LastSuccess));
      EXPECT_EQ(seriesValue(m, "quorvalin_last_poll_timestamp_seconds"),
                static_cast<double>(r.At));
    }
  }
}

// Time is moved by the record itself: the deploy's poll put an hour back, as
// an hour of failed polls would have left it.
TEST_F(PollRecordRun, StatusTurnsCriticalPastTheThresholdAndUnknownWithoutARecord) {
  ASSERT_EQ(daemon(false), 0) << stdoutText;
  state::PollRecord r = pollRecord();
  const int64_t hourAgo = r.At - 3600;
  r.ByKey["web"].LastSuccess = hourAgo;
  savePollRecord(r);
  writeConfig("", "revoked");
  ASSERT_EQ(daemon(false), 1) << stdoutText;
  EXPECT_EQ(pollRecord().ByKey["web"].LastSuccess, hourAgo);
  writeConfig();

  // Once mode: 3 periods of the packaged 15-minute timer.
  CtlRun s = ctl({"status", "--no-probe"});
  EXPECT_EQ(s.code, 2) << s.out;
  EXPECT_TRUE(pattern::Search(s.out, "^QUORVALIN CRITICAL - 1 entry: 1 CRITICAL\n")) << s.out;
  EXPECT_TRUE(pattern::Search(s.out, "no successful poll for longer than the threshold: last success [-0-9T:]+Z "
                                      "\\(1h0m[0-9]+s ago, threshold 45m0s\\)"))
      << s.out;
  s = ctl({"status", "--no-probe", "--stale", "2h"});
  EXPECT_EQ(s.code, 1) << s.out;
  EXPECT_THAT(s.out, ::testing::StartsWith("QUORVALIN WARNING - 1 entry: 1 WARNING\n"));
  s = ctl({"status", "--no-probe", "--stale", "soon"});
  EXPECT_EQ(s.code, 3) << s.out << s.err;

  // No poll at all for longer than the threshold.
  r = pollRecord();
  r.At = hourAgo;
  r.ByKey["web"] = {state::PollOutcome::unchanged, hourAgo, 0, 0, ""};
  savePollRecord(r);
  s = ctl({"status", "--no-probe"});
  EXPECT_EQ(s.code, 2) << s.out;
  EXPECT_THAT(s.out, HasSubstr("; no poll for longer than the threshold: last poll "));

  // The previous release left no record: UNKNOWN for the daemon, the files
  // still judged.
  fs::remove(record());
  ASSERT_EQ(::chmod(out("web.pem").c_str(), 0644), 0);
  s = ctl({"status", "--no-probe"});
  EXPECT_EQ(s.code, 3) << s.out;
  EXPECT_THAT(s.out, ::testing::StartsWith("QUORVALIN UNKNOWN - 1 entry: 1 WARNING; no record of the daemon's polls at " +
                                           record()));
  EXPECT_THAT(s.out, HasSubstr("mode 0644, the configuration gives 0600"));
  EXPECT_THAT(metrics(), ::testing::Not(HasSubstr("quorvalin_last_poll_timestamp_seconds")));
}

// A record that cannot be written is one error record, however many polls
// fail to write it; the poll's own work and its outcome are untouched.
TEST_F(PollRecordRun, AnUnwritableRecordIsReportedOnceAndFailsNothingElse) {
  ASSERT_EQ(::mkdir(record().c_str(), 0755), 0);
  writeConfig("", "tok", "200ms");
  EXPECT_EQ(daemon(true, 3), 0) << stdoutText;
  int errors = 0;
  for (const nlohmann::json& rec : records(stdoutText)) {
    if (rec.value("msg", "") != "error") continue;
    ++errors;
    EXPECT_TRUE(pattern::Search(rec.value("err", ""), "^save poll record: rename temp state -> " + record() +
                                                           ": .*is a directory$"))
        << rec.dump();
    EXPECT_EQ(rec.value("state_file", ""), state_);
  }
  EXPECT_EQ(errors, 1) << stdoutText;
  EXPECT_EQ(findRecord(records(stdoutText), "poll failed"), nullptr) << stdoutText;
  EXPECT_NE(findRecord(records(stdoutText), "state saved"), nullptr) << stdoutText;
  EXPECT_EQ(nlohmann::json::parse(slurp(state_))["serial_by_name"]["web"], svc_->activeSerial("web"));
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"reload nginx.service"});

  // Once mode: the run still succeeds.
  EXPECT_EQ(daemon(false), 0) << stdoutText;
}

// An unchanged loop writes the record on its first poll and then every second
// one (each write is a rename into place: IN_MOVED_TO). The interval is a
// whole second: the writer leaves a file alone whose bytes are the same, and
// the record's times are whole seconds.
TEST_F(PollRecordRun, AnUnchangedLoopWritesTheRecordOnlyEverySecondPoll) {
  ASSERT_EQ(daemon(false), 0) << stdoutText;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_MOVED_FROM too: the temporary file's name parts the renames' events,
  // which the kernel would otherwise merge into one while unread.
  ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  writeConfig("", "tok", "1s");
  EXPECT_EQ(daemon(true, 5), 0) << stdoutText;
  int polls = 0;
  for (const nlohmann::json& rec : records(stdoutText)) polls += rec.value("msg", "") == "poll finished";
  int writes = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) != 0 && ev->len > 0 && std::string(ev->name) == "state.json.polls") ++writes;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(watch);
  EXPECT_GE(polls, 5);
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, polls / 2 + 1) << polls << " polls";
  EXPECT_EQ(pollRecord().ByKey["web"].Outcome, state::PollOutcome::unchanged);
}

// The served-certificate series against a private nginx, reloaded by a
// systemctl stand-in that fails while DIR/fail-reload exists (nginx then
// keeps serving what it loaded before).
class ServedPollRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nginxBinary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web"}, "tok");
    const auto web = svc_->detail("web");
    spit(out("web.crt"), web["cert"].get<std::string>() + web["chain"].get<std::string>());
    spit(out("web.key"), web["key"].get<std::string>());
    nginx_ = std::make_unique<Nginx>(dir_ / "nginx", out("web.crt"), out("web.key"));
    nginx_->Start();
    spit(dir_ / "bin/systemctl", "#!/bin/sh\n[ -e " + (dir_ / "fail-reload") +
                                     " ] && { echo 'Job for nginx.service failed.' >&2; exit 1; }\n"
                                     "case \"$2\" in nginx.service) exec " +
                                     nginx_->ReloadCommand() + " ;; esac\nexit 0\n");
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
    spit(config_, "server:\n  base_url: " + svc_->URL() + "\n  agent_token: tok\n  timeout: 5s\npoll_interval: 1h\n"
                  "ssl:\n  - name: web\n    path: {cert: " + out("web.crt") + ", key: " + out("web.key") + "}\n"
                  "    service: [{name: nginx.service, action: reload}]\n"
                  "    verify:\n      pair: true\n      connect: " + nginx_->Address() + "\n      within: 2s\n");
    ::chmod(config_.c_str(), 0600);
  }
  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  int once() {
    const char* path = ::getenv("PATH");
    Child child(Child::Options{{QUORVALIN_BIN, "--config", config_, "--state", state_, "--once"},
                               environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                            "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                               ""});
    const int code = exitCode(child.Wait());
    stdoutText = child.Stdout();
    return code;
  }
  // The metrics as the packaged unit writes them: no probe of their own.
  std::string metrics() const {
    Child c({{QUORVALINCTL_BIN, "metrics", "--config", config_, "--state", state_, "--textfile",
              dir_ / "quorvalin.prom"},
             environWith({}),
             ""});
    EXPECT_EQ(exitCode(c.Wait()), 0) << c.Stderr();
    return slurp(dir_ / "quorvalin.prom");
  }
  static std::optional<double> served(const std::string& m, const std::string& family) {
    return seriesValue(m, family + "{entry=\"web\",name=\"web\"}");
  }

  TempDir dir_;
  std::unique_ptr<CertService> svc_;
  std::unique_ptr<Nginx> nginx_;
  std::string config_ = dir_ / "quorvalin.yaml";
  std::string state_ = dir_ / "state.json";
  std::string stdoutText;
};

// The deploy's probe saw its certificate served. After a rotation whose
// reload fails the files hold the new one and nginx the old: the probe of
// the deploy before vouches for nothing now.
TEST_F(ServedPollRecord, AFailedReloadAfterARotationIsNotServed) {
  ASSERT_EQ(once(), 0) << stdoutText;
  std::string m = metrics();
  EXPECT_EQ(served(m, "quorvalin_certificate_served_matches"), 1.0) << m;

  svc_->rotate("web");
  spit(dir_ / "fail-reload", "");
  ASSERT_EQ(once(), 1) << stdoutText;
  EXPECT_EQ(slurp(out("web.key")), svc_->detail("web")["key"].get<std::string>());
  m = metrics();
  EXPECT_EQ(served(m, "quorvalin_certificate_probe_success"), 1.0) << m;
  EXPECT_EQ(served(m, "quorvalin_certificate_served_matches"), 0.0) << m;
  EXPECT_EQ(served(m, "quorvalin_entry_last_poll_failed"), 1.0) << m;

  // The reload works again: deployed, probed, served.
  fs::remove(dir_ / "fail-reload");
  ASSERT_EQ(once(), 0) << stdoutText;
  m = metrics();
  EXPECT_EQ(served(m, "quorvalin_certificate_served_matches"), 1.0) << m;
  EXPECT_EQ(served(m, "quorvalin_entry_last_poll_failed"), 0.0) << m;
}

// A release without the probe record left none: the first run probes at
// start, so the served series exist before the next deploy; a later run,
// with a record, does not probe again.
TEST_F(ServedPollRecord, AnUpgradeProbesAtStart) {
  ASSERT_EQ(once(), 0) << stdoutText;
  fs::remove(state_ + ".probes");
  std::string m = metrics();
  EXPECT_EQ(served(m, "quorvalin_certificate_served_matches"), std::nullopt) << m;

  ASSERT_EQ(once(), 0) << stdoutText;
  const std::vector<nlohmann::json> recs = records(stdoutText);
  const nlohmann::json* probed = findRecord(recs, "served certificate probed at start");
  ASSERT_NE(probed, nullptr) << stdoutText;
  EXPECT_EQ((*probed)["address"], nginx_->Address());
  EXPECT_EQ((*probed)["served"], svc_->activeSerial("web"));
  EXPECT_EQ((*probed)["matches"], true);
  m = metrics();
  EXPECT_EQ(served(m, "quorvalin_certificate_probe_success"), 1.0) << m;
  EXPECT_EQ(served(m, "quorvalin_certificate_served_matches"), 1.0) << m;

  ASSERT_EQ(once(), 0) << stdoutText;
  EXPECT_EQ(findRecord(records(stdoutText), "served certificate probed at start"), nullptr) << stdoutText;
}

}  // namespace
}  // namespace quorvalin::e2e
