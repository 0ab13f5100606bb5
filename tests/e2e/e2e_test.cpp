// End-to-end tests: the built quorvalin binary against the built certsvc over
// HTTPS, with a recording systemctl first on PATH and an error-reporting
// receiver on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/testing/rootns/rootns.h"
#include "internal/testing/sentryrecv/sentryrecv.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

// Fixture shared by the tests here. Each test gets its own temporary directory with the recording
// systemctl in bin, certificate output in out, and the configuration and state files beside them.
// writeConfig puts absolute paths into the YAML, and start runs the binary with an environment
// that puts bin first, so a test can judge a run by its exit code, its two output streams, the
// files left in the directory and the recorded service calls.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin is created before the fake is handed that directory. No certificate file is put in out,
    // so a file found there later came from the daemon.
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
  }

  std::vector<std::string> env(const std::string& caFile) const {
    const char* path = getenv("PATH");
    // bin goes in front of the inherited PATH, so a lookup of systemctl by name finds the
    // recording one first while other tools stay reachable. The fallback list serves a test run
    // started without PATH.
    return environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                        "SSL_CERT_FILE=" + caFile});
  }

  fs::path out(const std::string& name) const { return fs::path(dir_ / "out") / name; }

  // A configuration for the two names "web" (combined file) and "api" (separate
  // files), each with one service.
  std::string writeConfig(const std::string& baseURL, const std::string& token, const std::string& extra = "") {
    // `extra` lands between two top-level keys, so it has to be whole top-level YAML ending in a
    // newline; without that newline "ssl:" would be glued to its last line. web is listed before
    // api, and the tests that check the order of error records rely on this.
    std::ostringstream y;
    y << "server:\n  base_url: " << baseURL << "\n  agent_token: " << token << "\n  timeout: 60s\n"
      << "poll_interval: 1h\n"
      << extra << "ssl:\n"
      << "  - name: web\n    path:\n      full: " << out("web.pem").string() << "\n"
      << "    access:\n      permissions: \"0640\"\n"
      << "    service:\n      - name: nginx.service\n        action: reload\n"
      << "  - name: api\n    path:\n      cert: " << out("api.crt").string() << "\n      key: "
      << out("api.key").string() << "\n"
      << "    service:\n      - name: api.service\n        action: restart\n";
    // The name is fixed, so a second call within one test replaces the first configuration.
    fs::path p = dir_ / "quorvalin.yaml";
    spit(p, y.str());
    return p.string();
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& caFile = "",
                               const std::string& cwd = "") {
    std::vector<std::string> argv{QUORVALIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(Child::Options{argv, env(caFile), cwd});
  }

  // Declared before systemctl_, so it is destroyed after it: members go in reverse order, and the
  // fake is gone before its directory is.
  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
};

// ---------------------------------------------------------------------------
// The command line

struct CLICase {
  std::string label;
  std::vector<std::string> args;  // "@" stands for the test's directory
  // In the table below, 2 goes with a command line that was not accepted and 1 with a
  // configuration that could not be loaded.
  int code;
  std::string stderrText;  // "@" stands for the test's directory
  friend void PrintTo(const CLICase& c, std::ostream* os) { *os << c.label; }
};

class CommandLine : public E2E, public ::testing::WithParamInterface<CLICase> {};

// Runs the binary once per table row and compares both streams in full, so an extra or reworded
// line fails the case. The directory is substituted in the arguments and in the expected text
// alike, because error messages repeat the path they were given.
TEST_P(CommandLine, ExitCodeAndStandardError) {
  const CLICase& c = GetParam();
  auto subst = [this](std::string s) {
    // The search starts over after each replacement, so the directory's own path must not contain
    // '@'. "@/none.yaml" becomes the directory followed by "/none.yaml".
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@')) s.replace(at, 1, dir_.path());
    return s;
  };
  // Written for each case, though only invalid_file names it. It breaks three rules at once (no
  // server section, a sample rate of 1.5, an empty list) to show that the loader reports all three
  // problems, one per line, and does not stop at the first.
  spit(dir_ / "invalid.yaml", "ssl: []\nsentry:\n  sample: 1.5\n");
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(subst(a));
  auto child = start(args);
  EXPECT_EQ(exitCode(child->Wait()), c.code);
  EXPECT_EQ(child->Stderr(), subst(c.stderrText));
  EXPECT_EQ(child->Stdout(), "");  // nothing goes through a logger before the configuration is loaded
}

// Some rows pin less obvious parsing: "--config=" with nothing after it counts as not given; a
// plain word in front ends flag parsing, so the --config behind it goes unseen; a plain word after
// the flags is no error, and missing_file gets as far as opening the file. Labels become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CLICase{"no_arguments", {}, 2, "error: --config is required\n"},
        CLICase{"h", {"-h"}, 2, "flag: help requested\n"},
        CLICase{"help", {"-help"}, 2, "flag: help requested\n"},
        CLICase{"double_help", {"--help"}, 2, "flag: help requested\n"},
        CLICase{"config_last", {"--once", "--config"}, 2, "flag needs an argument: -config\n"},
        CLICase{"config_empty_inline", {"--config="}, 2, "error: --config is required\n"},
        CLICase{"bad_boolean", {"--config", "x", "--once=maybe"}, 2,
                "invalid boolean value \"maybe\" for -once: parse error\n"},
        CLICase{"unknown", {"--verbose"}, 2, "flag provided but not defined: -verbose\n"},
        CLICase{"bad_syntax", {"---config", "x"}, 2, "bad flag syntax: ---config\n"},
        CLICase{"word_first", {"run", "--config", "x.yaml"}, 2, "error: --config is required\n"},
        CLICase{"missing_file", {"--config", "@/none.yaml", "extra"}, 1,
                "failed to load config: open @/none.yaml: no such file or directory\n"},
        CLICase{"invalid_file", {"--config", "@/invalid.yaml"}, 1,
                "failed to load config: server.base_url is required\n"
                "sentry.sample must be between 0.0 and 1.0 (got 1.5)\n"
                "ssl list must not be empty\n"}),
    [](const auto& info) { return info.param.label; });

// Under systemd, standard error goes to the journal like standard output, and
// JOURNAL_STREAM names it: every line of a configuration error is then filed
// as an error. A JOURNAL_STREAM naming another stream leaves the lines plain.
TEST_F(E2E, StandardErrorLinesAreErrorsInTheJournal) {
  spit(dir_ / "invalid.yaml", "ssl: []\nsentry:\n  sample: 1.5\n");
  const std::string plain =
      "failed to load config: server.base_url is required\n"
      "sentry.sample must be between 0.0 and 1.0 (got 1.5)\n"
      "ssl list must not be empty\n";
  // Descriptor 2 is the matching case and 1 the mismatch, which requires the child's two outputs
  // to be different streams. stat -L follows the /proc link and prints device:inode, the form
  // JOURNAL_STREAM uses. Inside $(...) the shell's $$ is still the main shell's pid, so fd/1 is
  // the real standard output and not the pipe of the substitution. exec then keeps those
  // descriptors for the daemon.
  for (const std::string fd : {"2", "1"}) {
    // The shell's own descriptors are the ones the daemon inherits.
    const std::string script = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/" + fd +
                               ") && export JOURNAL_STREAM && exec \"$0\" --config \"$1\"";
    // After -c and the script, sh assigns the next argument to $0 and the one after to $1. The
    // paths therefore reach the script as data and need no quoting inside its text.
    Child child(Child::Options{{"/bin/sh", "-c", script, QUORVALIN_BIN, dir_ / "invalid.yaml"}, env(""), ""});
    EXPECT_EQ(exitCode(child.Wait()), 1);
    // "<3>" is the syslog priority for errors. The journal assigns a priority line by line, so the
    // prefix has to appear on all three lines and not just at the start of the message.
    if (fd == "2") {
      EXPECT_EQ(child.Stderr(),
                "<3>failed to load config: server.base_url is required\n"
                "<3>sentry.sample must be between 0.0 and 1.0 (got 1.5)\n"
                "<3>ssl list must not be empty\n");
    } else {
      EXPECT_EQ(child.Stderr(), plain);
    }
  }
}

// The record of an error-reporting set-up that failed goes to standard error
// before the logger exists; in the journal it is filed as an error too.
TEST_F(E2E, FailedReportingSetUpIsAnErrorInTheJournal) {
  // The DSN cannot be parsed, and the server address is one where nothing is expected to answer.
  // The exit status of 1 below therefore belongs to the failed poll:
  // UnusableDSNFallsBackAndStillRuns has the same DSN with a working service and exits 0.
  const std::string cfg = writeConfig("http://127.0.0.1:1", "agent-secret", "sentry:\n  dsn: \"not a dsn\"\n");
  const std::string script = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2) && export JOURNAL_STREAM && "
                             "exec \"$0\" --config \"$1\" --once --state \"$2\"";
  Child child(Child::Options{{"/bin/sh", "-c", script, QUORVALIN_BIN, cfg, dir_ / "state.json"}, env(""), ""});
  EXPECT_EQ(exitCode(child.Wait()), 1);
  const std::string err = child.Stderr();
  EXPECT_THAT(err, StartsWith("<3>time="));
  EXPECT_THAT(err, HasSubstr(" level=ERROR msg=\"failed to init sentry (continuing without sentry)\" err="));
  // One newline in the whole stream means one record on one line, with nothing else written to
  // standard error.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(E2E, RootRefusesAConfigurationAnotherUserCouldChange) {
  // Giving the file to another uid with chown, as the third row does, needs root.
  QUORVALIN_TEST_AS_ROOT();
  const std::string cfg = writeConfig("https://127.0.0.1:1", "agent-secret");
  const std::string groupWritable = "failed to load config: config file " + cfg +
                                    " is writable by group or others; run: chmod go-w " + cfg + "\n";
  const std::string otherOwner =
      "failed to load config: config file " + cfg + " is owned by uid 65534, not root; run: chown root " + cfg + "\n";
  // Each row isolates one objection: 0664 adds write for the group, 0646 adds write for others,
  // and 0644 has an acceptable mode but a foreign owner. The first two share one message. Mode and
  // owner are both set on each pass, so no row depends on what the previous one left.
  for (const auto& [mode, owner, want] : std::vector<std::tuple<mode_t, uid_t, std::string>>{
           {0664, 0, groupWritable}, {0646, 0, groupWritable}, {0644, 65534, otherOwner}}) {
    // In a user namespace a uid without a mapping cannot own files. The row is then announced as
    // untested and passed over, while the remaining rows still run.
    if (!rootns::CanGiveTo(owner)) {
      std::cout << "NOT TESTED: a file of uid " << owner << ": that uid cannot own files here\n";
      continue;
    }
    ASSERT_EQ(::chmod(cfg.c_str(), mode), 0);
    // A gid of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(::chown(cfg.c_str(), owner, static_cast<gid_t>(-1)), 0);
    auto child = start({"--config", cfg, "--once", "--state", dir_ / "state.json"});
    EXPECT_EQ(exitCode(child->Wait()), 1);
    EXPECT_EQ(child->Stderr(), want);
    EXPECT_EQ(child->Stdout(), "");
  }
  // Checked after all the rows: a refused configuration must stop the run before any state is
  // written.
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
}

// ---------------------------------------------------------------------------
// Once mode against certsvc

class Once : public E2E {
 protected:
  // The base SetUp comes first. The names and the token given to certsvc match the entries in
  // writeConfig and the "agent-secret" that most tests pass to it. If the receiver does not start,
  // the fatal assertion makes GoogleTest skip the test body, so recv_ is not used while null.
  void SetUp() override {
    E2E::SetUp();
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "agent-secret");
    auto recv = quorvalin::sentryrecv::SentryReceiver::Start();
    ASSERT_TRUE(recv.has_value()) << recv.error().text();
    recv_ = std::move(*recv);
    // Built last because the DSN comes from the running receiver. It is a complete top-level block
    // ending in a newline, as writeConfig needs for `extra`.
    sentry_ = "sentry:\n  dsn: " + recv_->Dsn() + "\n  logs: true\n";
  }

  std::unique_ptr<CertService> svc_;
  std::unique_ptr<quorvalin::sentryrecv::SentryReceiver> recv_;
  std::string sentry_;
};

// Three runs share one configuration and one state file: the first writes everything, the second
// follows a rotation of web, the third finds nothing new. Each run depends on the state left by
// the one before, so their order matters.
TEST_F(Once, WritesFilesStateAndActsOnServicesThenFollowsARotation) {
  const std::string cfg = writeConfig(svc_->URL(), "agent-secret", sentry_);
  const std::string state = dir_ / "state.json";
  auto first = start({"--config", cfg, "--state", state, "--once"}, svc_->CAPath().string());
  ASSERT_EQ(exitCode(first->Wait()), 0) << first->Stderr() << first->Stdout();
  EXPECT_EQ(first->Stderr(), "");

  // Fetched before the rotation, so these hold the material the first run should have installed.
  // `web` is also the old side of the serial comparison further down.
  const auto web = svc_->detail("web");
  const auto api = svc_->detail("api");
  const std::string webPEM = slurp(out("web.pem"));
  // The combined file holds certificate, chain and key in that order. In the separate layout the
  // first two go into the .crt file and the key stands alone in the .key file.
  EXPECT_EQ(webPEM, web["cert"].get<std::string>() + web["chain"].get<std::string>() + web["key"].get<std::string>());
  // This is the configured 0640. The mask leaves only the nine rwx bits to compare.
  EXPECT_EQ(fs::status(out("web.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(slurp(out("api.crt")), api["cert"].get<std::string>() + api["chain"].get<std::string>());
  EXPECT_EQ(slurp(out("api.key")), api["key"].get<std::string>());

  auto st = nlohmann::json::parse(slurp(state));
  EXPECT_EQ(st["serial_by_name"]["web"], web["serial"]);
  EXPECT_EQ(st["serial_by_name"]["api"], api["serial"]);
  // ElementsAre checks order as well as content: api.service is handled before nginx.service,
  // although web is the first entry in the configuration.
  EXPECT_THAT(systemctl_->Calls(), ElementsAre("restart api.service", "reload nginx.service"));

  auto recs = records(first->Stdout());
  const nlohmann::json* saved = findRecord(recs, "state saved");
  ASSERT_NE(saved, nullptr) << first->Stdout();
  EXPECT_EQ((*saved)["level"], "INFO");
  EXPECT_EQ((*saved)["state_file"], state);
  EXPECT_EQ(findRecord(recs, "poll failed"), nullptr);
  // Every poll ends with its counts, once mode too.
  EXPECT_EQ(recs.back()["msg"], "poll finished");
  EXPECT_EQ(recs.back()["level"], "INFO");
  EXPECT_EQ(recs.back()["updated"], 2);
  EXPECT_EQ(recs.back()["unchanged"], 0);
  // The INFO record reached the receiver as a log entry, and no error did.
  ASSERT_TRUE(recv_->WaitForLogs(1, 10s));
  // Searches all received entries, since other records may have been forwarded alongside the one
  // wanted.
  bool logged = false;
  for (const auto& l : recv_->Logs()) logged = logged || l.value("body", "") == "state saved";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(recv_->Events().empty());

  // Rotate web: the next run replaces only web's file and reloads only nginx.
  const auto apiBefore = fs::last_write_time(out("api.crt"));
  // Forgets the first run's calls, so that the check after the second run sees only what that run
  // did.
  systemctl_->ClearCalls();
  const std::string newSerial = svc_->rotate("web");
  // Fatal, because with an unchanged serial the second run would have nothing to replace and the
  // checks below would prove nothing.
  ASSERT_NE(newSerial, web["serial"]);
  auto second = start({"--config", cfg, "--state", state, "--once"}, svc_->CAPath().string());
  ASSERT_EQ(exitCode(second->Wait()), 0) << second->Stdout();
  const auto web2 = svc_->detail("web");
  EXPECT_EQ(slurp(out("web.pem")),
            web2["cert"].get<std::string>() + web2["chain"].get<std::string>() + web2["key"].get<std::string>());
  EXPECT_NE(slurp(out("web.pem")), webPEM);
  // An equal modification time shows that api.crt was not rewritten at all; comparing contents
  // would miss a rewrite with the same bytes.
  EXPECT_EQ(fs::last_write_time(out("api.crt")), apiBefore);
  EXPECT_EQ(nlohmann::json::parse(slurp(state))["serial_by_name"]["web"], newSerial);
  EXPECT_THAT(systemctl_->Calls(), ElementsAre("reload nginx.service"));

  // A third run finds nothing to do: no save, no service action, only the
  // poll's counts.
  systemctl_->ClearCalls();
  auto third = start({"--config", cfg, "--state", state, "--once"}, svc_->CAPath().string());
  ASSERT_EQ(exitCode(third->Wait()), 0);
  const auto quiet = records(third->Stdout());
  // Fatal, since quiet[0] is read next. A size of 1 also rules out a "state saved" record.
  ASSERT_EQ(quiet.size(), 1u) << third->Stdout();
  EXPECT_EQ(quiet[0]["msg"], "poll finished");
  EXPECT_EQ(quiet[0]["unchanged"], 2);
  EXPECT_EQ(quiet[0]["updated"], 0);
  EXPECT_EQ(quiet[0]["repaired"], 0);
  EXPECT_EQ(quiet[0]["failed"], 0);
  EXPECT_TRUE(systemctl_->Calls().empty());
}

// Both entries fail with 401, which shows that one failing entry does not end the poll: api is
// still tried after web. The run then exits 1 and leaves no files and no service calls behind.
TEST_F(Once, FailedPollExits1AndReportsErrors) {
  // A wrong token: every request is refused.
  const std::string cfg = writeConfig(svc_->URL(), "wrong-token", sentry_);
  auto child = start({"--config", cfg, "--state", dir_ / "state.json", "--once"},
                     svc_->CAPath().string());
  ASSERT_EQ(exitCode(child->Wait()), 1) << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");

  auto recs = records(child->Stdout());
  EXPECT_THAT(messages(recs), ElementsAre("error", "error", "poll finished", "poll failed"));
  // Fatal although the matcher above already implies the size: EXPECT_THAT lets the test continue,
  // and the indexing below needs four records.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[2]["failed"], 2);
  EXPECT_EQ(recs[0]["name"], "web");
  EXPECT_EQ(recs[1]["name"], "api");
  const std::string webErr = recs[0]["err"];
  // Only the start is compared, because the text after "body=" is the service's own reply.
  EXPECT_THAT(webErr, StartsWith("ssl \"web\": GET " + svc_->URL() + "/api/v1/cert/web: status=401 body="));
  EXPECT_EQ(recs[3]["level"], "ERROR");
  // The summary joins the entry errors with a newline in configuration order, web first and then
  // api.
  EXPECT_EQ(recs[3]["err"], webErr + "\n" + recs[1]["err"].get<std::string>());
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_FALSE(fs::exists(out("web.pem")));
  EXPECT_TRUE(systemctl_->Calls().empty());

  // Each entry error as an exception event, and the ERROR records bridged as
  // error events: at least the two captured errors and "poll failed".
  ASSERT_TRUE(recv_->WaitForEvents(3, 10s));
  std::vector<std::string> texts;
  // An event can carry its text in three places: exception values, a message that is either a
  // string or an object, and a logentry. All are gathered into one list; objects are dumped as
  // JSON.
  for (const auto& e : recv_->Events()) {
    if (e.contains("exception")) {
      for (const auto& v : e["exception"]["values"]) texts.push_back(v.value("value", ""));
    }
    if (e.contains("message")) texts.push_back(e["message"].is_string() ? e["message"].get<std::string>()
                                                                        : e["message"].dump());
    if (e.contains("logentry")) texts.push_back(e["logentry"].dump());
  }
  // Contains(webErr) wants an element equal to the whole error, so a dumped object that merely
  // includes it does not count. "poll failed" is looked for as a substring because it may sit
  // inside such a dump.
  EXPECT_THAT(texts, ::testing::Contains(webErr));
  EXPECT_THAT(texts, ::testing::Contains(HasSubstr("poll failed")));
}

TEST_F(Once, EmptyStateFileStopsBeforeThePoll) {
  const std::string cfg = writeConfig(svc_->URL(), "agent-secret");
  const fs::path state = dir_ / "state.json";
  // An existing but empty file is not treated like a missing one: a first run without a state file
  // succeeds elsewhere in these tests, while this one has to stop.
  spit(state, "");
  auto child = start({"--config", cfg, "--state", state.string(), "--once"}, svc_->CAPath().string());
  ASSERT_EQ(exitCode(child->Wait()), 1);
  auto recs = records(child->Stdout());
  // A single record means no poll took place, as a poll would have added its "poll finished" line.
  ASSERT_EQ(recs.size(), 1u) << child->Stdout();
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["msg"], "failed to initialize agent");
  EXPECT_THAT(recs[0]["err"].get<std::string>(), StartsWith("decode state file " + state.string() + ": "));
  EXPECT_FALSE(fs::exists(out("web.pem")));
  // The unreadable state is left as it was and not replaced by a fresh one.
  EXPECT_EQ(slurp(state), "");
}

// No --state is given, so the daemon picks the location itself. With the development environment
// that is temp/state.json relative to the directory it runs in, and the temp directory does not
// exist beforehand.
TEST_F(Once, DevelopmentEnvironmentKeepsStateUnderWorkingDirectory) {
  const std::string cfg = writeConfig(svc_->URL(), "agent-secret", "sentry:\n  environment: development\n");
  // Has to exist before the child is started in it.
  fs::create_directories(dir_ / "work");
  auto child = start({"--config", cfg, "--once"}, svc_->CAPath().string(), dir_ / "work");
  ASSERT_EQ(exitCode(child->Wait()), 0) << child->Stdout();
  const fs::path state = dir_ / "work/temp/state.json";
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(nlohmann::json::parse(slurp(state))["serial_by_name"]["web"], svc_->activeSerial("web"));
  const auto recs = records(child->Stdout());
  const nlohmann::json* saved = findRecord(recs, "state saved");
  ASSERT_NE(saved, nullptr);
  // The record shows the path in its relative form, while the test finds the same file through the
  // absolute one.
  EXPECT_EQ((*saved)["state_file"], "temp/state.json");
}

TEST_F(Once, UnusableDSNFallsBackAndStillRuns) {
  const std::string cfg = writeConfig(svc_->URL(), "agent-secret", "sentry:\n  dsn: \"not a dsn\"\n");
  auto child = start({"--config", cfg, "--state", dir_ / "s.json", "--once"},
                     svc_->CAPath().string());
  ASSERT_EQ(exitCode(child->Wait()), 0) << child->Stderr();
  const std::string err = child->Stderr();
  // Here the line starts directly with "time=", without the "<3>" that the same record carries
  // when standard error is the journal.
  EXPECT_THAT(err, StartsWith("time="));
  EXPECT_THAT(err, HasSubstr(" level=ERROR msg=\"failed to init sentry (continuing without sentry)\" err="));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const auto recs = records(child->Stdout());
  EXPECT_NE(findRecord(recs, "state saved"), nullptr);
}

// ---------------------------------------------------------------------------
// Signals

struct SignalCase {
  std::string label;
  // Must not be empty when untilEnded is set, because signalUntilEnded takes an index modulo its
  // size.
  std::vector<int> signals;  // sent back to back
  // Then the same signals again and again until the process has ended, so
  // that some land while it shuts down and after the subscription is released.
  bool untilEnded = false;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.label; }
};

// Sends `signals` in turn to the process behind pidfd until it has ended or
// `stop` is set. The pidfd names that process and no later one with its pid.
void signalUntilEnded(int pidfd, const std::vector<int>& signals, const std::atomic<bool>& stop) {
  // Cycles through the list: with {SIGTERM, SIGINT}, even values of i send SIGTERM and odd ones
  // SIGINT.
  for (size_t i = 0; !stop.load(); ++i) {
    // Any failure ends the loop. The expected one comes once the process has ended and been waited
    // for, when the pidfd no longer has a process to signal.
    if (::syscall(SYS_pidfd_send_signal, pidfd, signals[i % signals.size()], nullptr, 0) != 0) return;
    // Limits the storm to roughly 10,000 signals a second at most, so the process still gets time
    // to shut down.
    std::this_thread::sleep_for(100us);
  }
}

class LoopSignals : public E2E, public ::testing::WithParamInterface<SignalCase> {};

// Starts the daemon without --once, waits until its first poll has saved state, sends the signals
// and expects the same ending in all cases: exit 0, nothing on standard error and one closing
// record, however many signals arrived.
TEST_P(LoopSignals, StopCleanly) {
  CertService svc(dir_.path(), {"web", "api"}, "agent-secret");
  const std::string cfg = writeConfig(svc.URL(), "agent-secret");
  const std::string state = dir_ / "state.json";
  auto child = start({"--config", cfg, "--state", state}, svc.CAPath().string());
  // The first poll is over once the state is saved; the loop then waits an hour.
  ASSERT_TRUE(child->WaitStdout(contains("\"msg\":\"state saved\""))) << child->Stdout() << child->Stderr();
  // Opened before Wait collects the child. Until then its pid cannot be given to another process,
  // so the descriptor is certain to name this one.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  ASSERT_GE(pidfd, 0) << "pidfd_open: " << strerror(errno);
  // Used purely as a scope guard: the pointer refers to the local variable, and its deleter closes
  // the descriptor. This also covers the fatal assertions below, which return from the test early.
  std::unique_ptr<const int, void (*)(const int*)> closePidfd(&pidfd, [](const int* fd) { ::close(*fd); });
  for (int sig : GetParam().signals) child->Signal(sig);
  std::atomic<bool> stop{false};
  std::thread storm;
  // std::thread copies its arguments, so the thread has its own descriptor number and signal list.
  // The flag is passed by reference because both threads must see the same atomic.
  if (GetParam().untilEnded) storm = std::thread(signalUntilEnded, pidfd, GetParam().signals, std::cref(stop));
  auto status = child->Wait(30s);
  // Stopping and joining come before the assertion on the status. If that assertion returned with
  // the thread still joinable, its destructor would call std::terminate. When Wait times out, this
  // flag is also what ends the storm.
  stop.store(true);
  if (storm.joinable()) storm.join();
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_EQ(exitCode(status), 0) << child->Stdout();

  auto recs = records(child->Stdout());
  // The poll's own records sit in between; the entry point adds only the last.
  auto msgs = messages(recs);
  // At least the starting record, "state saved" and the closing record. Being fatal, it also
  // guards the front() and back() calls below.
  ASSERT_GE(msgs.size(), 3u) << child->Stdout();
  EXPECT_EQ(msgs.front(), "starting quorvalin");
  EXPECT_THAT(msgs, ::testing::Contains("state saved"));
  EXPECT_EQ(msgs.back(), "agent stopped");
  // Repeated signals must not make the shutdown run, or be reported, twice.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "agent stopped"), 1);
  EXPECT_EQ(findRecord(recs, "poll failed"), nullptr);
  EXPECT_EQ(recs.back()["level"], "INFO");
  EXPECT_EQ(recs.back().size(), 3u) << recs.back().dump();
  // The "1h" from the configuration is logged in its full form.
  EXPECT_EQ(recs.front()["poll_interval"], "1h0m0s");
  EXPECT_EQ(child->Stderr(), "");
}

// The single-signal rows set the baseline, and the longer ones check that further signals during
// shutdown neither kill the process nor change its exit status. Only until_ended keeps sending
// until the process is gone.
INSTANTIATE_TEST_SUITE_P(Cases, LoopSignals,
                         ::testing::Values(SignalCase{"sigterm", {SIGTERM}}, SignalCase{"sigint", {SIGINT}},
                                         SignalCase{"two_sigterms", {SIGTERM, SIGTERM}},
                                         SignalCase{"sigint_then_sigterm", {SIGINT, SIGTERM}},
                                         SignalCase{"burst", {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM}},
                                         SignalCase{"until_ended", {SIGTERM, SIGINT}, true}),
                         [](const auto& info) { return info.param.label; });

// A TCP listener that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one at bind. getsockname then
    // writes the chosen port back into addr, and ntohs turns it into host order for Port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    // Accepted connections stay open until this point, which is what keeps a client waiting for
    // its reply.
    for (int c : conns_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }
  // Waits for a client to connect; true when one did.
  bool AwaitClient(std::chrono::milliseconds timeout) {
    struct pollfd p {fd_, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error, and both count as no client. Only a result
    // of 1 leads on to accept4, so the wait is bounded by `timeout`.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    // Kept and not closed, because a closed connection would end the client's request at once.
    conns_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// The stop is routine, not an error: one INFO record says how many entries
// were left; the poll did not complete, so the status stays 1.
TEST_F(E2E, SigintDuringSlowOncePollCancelsThePoll) {
  // Declared before the child, so it is destroyed after it and the connection stays open for as
  // long as the child object exists.
  SilentServer silent;
  const std::string cfg = writeConfig("http://127.0.0.1:" + std::to_string(silent.Port()), "t");
  auto child = start({"--config", cfg, "--state", dir_ / "state.json", "--once"});
  // Once connected, the request waits on the silent peer for the configured 60
  // seconds; the signal has to cut it short.
  ASSERT_TRUE(silent.AwaitClient(30s));
  child->Signal(SIGINT);
  // 30 seconds is well short of the 60-second request timeout in writeConfig, so an exit within
  // this wait comes from the signal and not from the request expiring.
  auto status = child->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the signal did not cut the request short";
  EXPECT_EQ(exitCode(status), 1);
  auto recs = records(child->Stdout());
  ASSERT_FALSE(recs.empty()) << child->Stderr();
  EXPECT_EQ(recs.back()["msg"], "poll cancelled");
  EXPECT_EQ(recs.back()["level"], "INFO");
  // Both entries count as left: web, whose request was cut short, and api, whose turn had not
  // come.
  EXPECT_EQ(recs.back()["entries_left"], 2);
  for (const auto& r : recs) EXPECT_NE(r["level"], "ERROR") << r.dump();
  // "agent stopped" is the closing record of the loop; a cancelled once run ends with "poll
  // cancelled" instead.
  EXPECT_EQ(findRecord(recs, "agent stopped"), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
}

}  // namespace
}  // namespace quorvalin::e2e
