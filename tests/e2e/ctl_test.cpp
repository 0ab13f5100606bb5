// End-to-end tests of quorvalinctl: the built binary against the built certsvc
// over HTTPS and the built daemon, with a recording systemctl first on PATH,
// and its metrics read by a real prometheus-node-exporter.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/pattern/pattern.h"
#include "internal/testing/rootns/rootns.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/certservice.h"
#include "tests/e2e/child.h"
#include "tests/e2e/nginx.h"
#include "tools/certsvc/pki.h"

namespace quorvalin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

// One finished process as the tests see it. The -1 default matches no real exit status, which runs
// from 0 to 255, so a child that was killed or could not be waited for fails any comparison with
// an expected code.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Every file below dir with its bytes and modification time, so a test can
// tell that nothing at all was written.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by full path, so a file that was added, removed or renamed makes two snapshots differ as
  // well as one that was rewritten. The iterator yields what lies below dir and not dir itself, so
  // the modification time of dir is not part of the result.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat takes the time of a link itself and not of what it points to. Keeping the nanoseconds
    // matters: a file written again with the same bytes within the same second would otherwise
    // look untouched.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    out[e.path().string()] = stamp + ":" + (e.is_regular_file() ? slurp(e.path().string()) : "<other>");
  }
  return out;
}

// `openssl x509 -noout -serial -enddate` of a file: the serial as printed and
// notAfter as a Unix time.
std::pair<std::string, int64_t> opensslFacts(const std::string& path) {
  // Gives the tests a second opinion on a certificate that does not come from the programs under
  // test. When openssl prints neither line, the result stays an empty serial and time 0, which
  // then fails the comparison in the caller.
  Child c({{"/usr/bin/openssl", "x509", "-in", path, "-noout", "-serial", "-enddate"}, environWith({}), ""});
  c.Wait();
  std::string serial;
  int64_t notAfter = 0;
  std::istringstream in(c.Stdout());
  for (std::string line; std::getline(in, line);) {
    // The offsets are the lengths of the prefixes: "serial=" has 7 characters and "notAfter=" has
    // 9. From "notAfter=Jun  1 12:00:00 2030 GMT" strptime therefore starts reading at "Jun".
    if (line.starts_with("serial=")) serial = line.substr(7);
    if (line.starts_with("notAfter=")) {
      struct tm tm {};
      // timegm reads the broken-down time as UTC, as the GMT in the text demands. mktime would
      // shift the result by the host's time zone and make the comparisons depend on where the
      // tests run.
      if (strptime(line.c_str() + 9, "%b %d %H:%M:%S %Y GMT", &tm) != nullptr) notAfter = timegm(&tm);
    }
  }
  return {serial, notAfter};
}

// Binds to port 0, which makes the kernel pick an unused port, reads the pick back with
// getsockname and closes the socket. Nothing holds the port after the return: callers either start
// a server on it at once or rely on connections to it being refused. If any call fails the result
// is 0.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder,
// certificate service, fake systemctl and configuration, and with nothing deployed. A test usually
// calls once() to let the daemon write the files, spoils something, and then reads what ctl()
// reports about it.
class Ctl : public ::testing::Test {
 protected:
  // The order counts. The fake is placed in bin, so that folder has to exist first, and the
  // configuration carries the URL of the service, so the service has to be up before writeConfig
  // runs.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    // The entry names and the token have to agree with the text writeConfig produces. The token is
    // also the string that CheckWarnsAboutAReadableTokenAndReportsWhatTheLoaderRefuses looks for
    // to prove that a report does not print it.
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"web", "api"}, "agent-secret");
    config_ = writeConfig("web.yaml", svc_->URL());
  }

  // The demo's layout: web in one combined file (0640, reload nginx), api in
  // certificate and key files (restart api.service). The file is 0600, as it
  // holds the agent token.
  std::string writeConfig(const std::string& name, const std::string& baseURL) const {
    std::ostringstream y;
    // withConnect edits this text by searching for the reload line followed by the verify line, so
    // a change of wording or indentation here has to be made there too. Only web uses reload,
    // which is what makes the match land on web and not on api.
    y << "server:\n  base_url: " << baseURL << "\n  agent_token: agent-secret\n  timeout: 30s\n"
      << "ssl:\n"
      << "  - name: web\n    path:\n      full: " << out("web.pem") << "\n"
      << "    access:\n      permissions: \"0640\"\n"
      << "    service:\n      - name: nginx.service\n        action: reload\n"
      << "    verify: {pair: true}\n"
      << "  - name: api\n    path:\n      cert: " << out("api.crt") << "\n      key: " << out("api.key") << "\n"
      << "    service:\n      - name: api.service\n        action: restart\n"
      << "    verify: {pair: true}\n";
    const std::string path = dir_.write(name, y.str());
    // The mode is set explicitly because the programs judge it: check warns about a token file
    // that others can read. ADD_FAILURE is used since the ASSERT macros return without a value and
    // cannot stand in a function that returns a string.
    if (::chmod(path.c_str(), 0600) != 0) ADD_FAILURE() << "chmod " << path;
    return path;
  }

  // Runs the tool with the service's CA as SSL_CERT_FILE and the fake systemctl first on PATH.
  // Tests that need another CA setting call run() directly and pass it.
  Ran ctl(const std::vector<std::string>& args) const { return run(QUORVALINCTL_BIN, args); }

  // quorvalinctl as ctl() runs it, but in a mount namespace of its own in which
  // the folders systemd reads units from are empty: check then finds no
  // installed daemon unit to hold the folders to, whether or not this host has
  // the package installed. A user that is not root gets there through a user
  // namespace in which it is root for the mounts, and then itself again, so
  // the loader sees the same owner as outside. Exit status 125: no namespace.
  Ran ctlWithoutInstalledUnits(const std::vector<std::string>& args) const {
    // Each folder that exists is covered by an empty tmpfs and a missing one is skipped, as there
    // is nothing to hide. Status 125 is outside the codes that check itself gives in these tests
    // (0, 1 and 2), so the caller can tell a failed mount from a finding.
    std::string script =
        "for d in /etc/systemd/system /run/systemd/system /usr/lib/systemd/system /lib/systemd/system; do "
        "if [ -d \"$d\" ]; then mount -t tmpfs none \"$d\" || exit 125; fi; done; ";
    std::vector<std::string> argv{"/usr/bin/unshare"};
    // Root can mount directly and needs a mount namespace only. Private propagation keeps the
    // tmpfs mounts from spreading to the host, where they would hide its real units.
    if (::geteuid() == 0) {
      argv.insert(argv.end(), {"--mount", "--propagation", "private"});
      script += "exec \"$@\"";
    } else {
      // Mounting needs root inside the user namespace, so the first unshare maps the caller to
      // root. The second one, run after the mounts, maps back to the caller's own user and group,
      // so that quorvalinctl does not see itself running as root.
      argv.insert(argv.end(), {"--user", "--map-root-user", "--mount"});
      script += "exec /usr/bin/unshare --user --map-user=" + std::to_string(::geteuid()) +
                " --map-group=" + std::to_string(::getegid()) + " -- \"$@\"";
    }
    // With sh -c, the first word after the script becomes $0. The filler "sh" takes that place, so
    // "$@" starts at the quorvalinctl binary and holds the complete command to execute.
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script, "sh", QUORVALINCTL_BIN});
    argv.insert(argv.end(), args.begin(), args.end());
    return runArgv(argv);
  }
  // One poll of the real daemon with the fixture's configuration and state. The tests use it both
  // to deploy the files they later inspect and as the reference for what plan foretells.
  Ran once() const { return run(QUORVALIN_BIN, {"--config", config_, "--state", state(), "--once"}); }

 public:
  // Paths the table-driven cases spoil.
  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  // This and out() are public because the table cases reach them through a plain Ctl&. A test body
  // belongs to a class derived from Ctl, and protected members cannot be used there through a
  // reference to the base.
  std::string state() const { return dir_ / "state.json"; }

 protected:

  // Puts the program in front of its arguments and hands over to runArgv. With caFile unset the
  // child gets the CA of the certificate service; a value, even an empty one, takes its place.
  Ran run(const std::string& program, const std::vector<std::string>& args,
          const std::optional<std::string>& caFile = std::nullopt) const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runArgv(argv, caFile);
  }
  Ran runArgv(const std::vector<std::string>& argv, const std::optional<std::string>& caFile = std::nullopt) const {
    // The bin folder comes first, so a program that looks up systemctl by name finds the recording
    // fake and not the host's. The rest of PATH is kept for other tools, with a plain default when
    // the variable is unset.
    const char* path = getenv("PATH");
    Child c({argv,
             environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                          "SSL_CERT_FILE=" + caFile.value_or(svc_->CAPath().string())}),
             ""});
    auto status = c.Wait();
    Ran r;
    // Only a normal exit yields its status. A child ended by a signal, or one for which Wait gives
    // no status, is reported as -1, so a crash cannot pass for an expected failure with code 1.
    r.code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.out = c.Stdout();
    r.err = c.Stderr();
    return r;
  }

  // Members are destroyed in reverse order of declaration. With the folder declared first it
  // outlives the service and the fake, which are both built on paths inside it.
  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
  std::string config_;
};

// The daemon's JSON log records of one run.
std::vector<json> records(const std::string& out) {
  // Every line of the output has to be a complete JSON value. json::parse throws on anything else,
  // so a stray line of plain text in the daemon's log fails the calling test. Empty output gives
  // an empty list.
  std::vector<json> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) recs.push_back(json::parse(line));
  return recs;
}

// ---------------------------------------------------------------------------
// plan

// What a run changes, told the same way from a plan and from a daemon's run.
struct Effects {
  // Entries and files are sets because only membership is compared, whereas the commands stay a
  // vector so that a different order or a repeated call counts as a difference.
  std::set<std::string> entries;      // references of entries whose serial is recorded
  std::set<std::string> files;        // files whose bytes change
  std::vector<std::string> commands;  // systemctl calls, in order
  friend bool operator==(const Effects&, const Effects&) = default;
  // GoogleTest finds this overload by argument lookup and uses it when a comparison fails, so the
  // message names the entries, files and commands instead of dumping raw bytes.
  friend void PrintTo(const Effects& e, std::ostream* os) {
    *os << "entries{";
    for (const auto& s : e.entries) *os << s << " ";
    *os << "} files{";
    for (const auto& s : e.files) *os << s << " ";
    *os << "} commands{";
    for (const auto& s : e.commands) *os << s << "; ";
    *os << "}";
  }
};

// The recording systemctl succeeds, so a reload_or_restart stops after its reload.
Effects predicted(const json& plan) {
  // Turns the JSON report of plan into the same form the test builds from a daemon run. The report
  // is const, and operator[] on a const json object requires the key to exist, so the members read
  // here have to be present in each plan.
  Effects e;
  for (const auto& entry : plan["entries"]) {
    // An entry with any other result adds nothing, its files included. Only update and repair
    // stand for work the daemon would carry out.
    if (entry["result"] != "update" && entry["result"] != "repair") continue;
    e.entries.insert(entry["ref"].get<std::string>());
    for (const auto& f : entry["files"]) {
      if (f["write"] == true) e.files.insert(f["path"].get<std::string>());
    }
  }
  for (const auto& s : plan["services"]) {
    // The plan spells out whole command lines while the fake records only the arguments, so the
    // program name is cut off: "systemctl reload nginx.service" becomes "reload nginx.service".
    // Services whose result is not "run" are left out.
    if (s["result"] == "run") e.commands.push_back(s["commands"][0].get<std::string>().substr(strlen("systemctl ")));
  }
  return e;
}

// Each round spoils something, asks plan, lets the daemon act and compares the two as Effects. The
// rounds build on each other: the files and the state left by one are the starting point of the
// next, so they cannot be reordered or run alone.
TEST_F(Ctl, PlanListsExactlyWhatTheNextOnceDoesAndChangesNothing) {
  const std::vector<std::string> files{out("web.pem"), out("api.crt"), out("api.key")};
  const char* rounds[] = {"first deployment", "after a rotation", "a re-bundled chain, then a deleted key"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(rounds[round]);
    // This round has one entry of each kind: the rotation gives web a new serial, which leads to
    // an update, and the edited key of api leads to a repair.
    if (round == 1) {
      svc_->rotate("web");
      // A file edited by hand under an unchanged serial is put back by the
      // same poll, and the plan says so.
      spit(out("api.key"), "edited by hand\n");
    }
    if (round == 2) {
      // Nothing drifted from what was written, but the record of the same
      // serial now gives the certificate file other bytes: the repair that the
      // deleted key makes rewrites it too, and both must say so.
      svc_->rebundle("api");
      ASSERT_EQ(::unlink(out("api.key").c_str()), 0);
    }
    // Taken after the round has done its damage and before plan runs, so any difference found
    // afterwards comes from plan alone.
    const auto before = snapshot(dir_.path());
    Ran p = ctl({"plan", "--config", config_, "--state", state(), "--json", "--detailed-exitcode"});
    // With --detailed-exitcode, 2 means that there is something to do and 0 that there is not, as
    // the last call of this test shows.
    ASSERT_EQ(p.code, 2) << p.out << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(snapshot(dir_.path()), before) << "plan wrote something";
    EXPECT_TRUE(systemctl_->Calls().empty());
    const json plan = json::parse(p.out);
    EXPECT_EQ(plan["schema"], 1);
    // The first two rounds bring a serial that the state does not hold yet. The last one only puts
    // files of a known serial back, so the plan must say that the state file is left as it is.
    EXPECT_EQ(plan["save_state"], round < 2);

    std::map<std::string, std::string> bytes;
    // The contents are kept so that changed files are found by comparing bytes, independent of
    // what the daemon claims in its log.
    for (const auto& f : files) bytes[f] = slurp(f);
    Ran d = once();
    ASSERT_EQ(d.code, 0) << d.out;
    Effects did;
    for (const json& r : records(d.out)) {
      // Any of these three messages marks an entry as handled. The second one covers an entry
      // whose serial is recorded although its files needed no writing, which plan still counts as
      // an update.
      if (r["msg"] == "updated certificate files" || r["msg"] == "serial updated but files already match" ||
          r["msg"] == "repaired certificate files") {
        did.entries.insert(r["name"].get<std::string>());
      }
    }
    for (const auto& f : files) {
      if (slurp(f) != bytes[f]) did.files.insert(f);
    }
    // Holds only the calls of this round, because plan was just shown to make none and the list is
    // cleared at the end of each round.
    did.commands = systemctl_->Calls();
    EXPECT_EQ(predicted(plan), did);
    if (round == 2) {
      EXPECT_EQ(did.files, (std::set<std::string>{out("api.crt"), out("api.key")}));
      std::string repaired;
      for (const json& r : records(d.out)) {
        // Only api is repaired in this round, so one string is enough to keep the list of files.
        // It names the reason beside each path, in the order certificate, then key.
        if (r["msg"] == "repaired certificate files") repaired = r["files"];
      }
      EXPECT_EQ(repaired, out("api.crt") + " (content); " + out("api.key") + " (missing)");
    }
    // Two empty Effects would compare equal, so this makes sure that the round really caused work
    // and the comparison above meant something.
    EXPECT_FALSE(did.entries.empty());
    // Without this the next round would still see the old calls, and both the check that plan
    // calls nothing and the comparison of commands would fail.
    systemctl_->ClearCalls();
  }

  // After three polls everything agrees with the service, so the same option that gave 2 in the
  // rounds now has to give 0.
  Ran p = ctl({"plan", "--config", config_, "--state", state(), "--detailed-exitcode"});
  EXPECT_EQ(p.code, 0) << p.out;
  EXPECT_THAT(p.out, HasSubstr("No file would be written."));
  EXPECT_THAT(p.out, HasSubstr("The state file would not be touched."));
}

// The broken record is met before anything was deployed, so an untouched folder afterwards shows
// that plan wrote neither files nor state for an entry that fails verification.
TEST_F(Ctl, PlanReportsARecordThatFailsThePairCheckWithTheDaemonsText) {
  const std::string verified = config_;
  const std::string broken = svc_->breakRecord("web", "key");
  const auto before = snapshot(dir_.path());

  Ran p = ctl({"plan", "--config", verified, "--state", state()});
  EXPECT_EQ(p.code, 1) << p.out;
  // The same sentence is expected in three places: in the error output of plan, in its report and
  // in the daemon's log. It is built from the value breakRecord returns, which stands where the
  // message names the record.
  const std::string text = "ssl \"web\": verify certificate web/" + broken + ": key does not match the certificate";
  EXPECT_THAT(p.err, HasSubstr("error: would fail: " + text + "\n"));
  EXPECT_THAT(p.out, HasSubstr("would fail: " + text));
  EXPECT_EQ(snapshot(dir_.path()), before);

  // The daemon fails the entry with the same text.
  Ran d = run(QUORVALIN_BIN, {"--config", verified, "--state", state(), "--once"});
  EXPECT_EQ(d.code, 1);
  // The log is JSON, so the quotation marks around web are escaped there. dump() escapes the text
  // the same way and adds the outer quotes, so the match covers a whole string value and not just
  // a part of one.
  EXPECT_THAT(d.out, HasSubstr(nlohmann::json(text).dump()));
}

TEST_F(Ctl, PlanWithTheServiceDownOrAnUnreadableStateFailsAndChangesNothing) {
  const int port = freeLoopbackPort();
  // Written before the snapshot, since a new configuration file would otherwise count as a change.
  const std::string down = writeConfig("down.yaml", "https://127.0.0.1:" + std::to_string(port));
  const auto before = snapshot(dir_.path());
  Ran p = ctl({"plan", "--config", down, "--state", state()});
  EXPECT_EQ(p.code, 1);
  EXPECT_THAT(p.err, StartsWith("error: would fail: ssl \"web\": GET https://127.0.0.1:" + std::to_string(port) +
                                "/api/v1/cert/web: "));
  // The line for api follows the one for web, which shows that plan goes on to the next entry
  // after a failed request and reports each failure.
  EXPECT_THAT(p.err, HasSubstr("\nerror: would fail: ssl \"api\": GET "));
  EXPECT_THAT(p.out, HasSubstr("web    fail"));

  // A directory in place of the state file makes the read fail for every user. Taking away read
  // permission would not do so when the tests run as root.
  fs::create_directories(state());
  p = ctl({"plan", "--config", config_, "--state", state()});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "error: read state file " + state() + ": read " + state() + ": is a directory\n");
  // An unreadable state stops plan before it has a report to print, unlike the unreachable service
  // above, which still gives one.
  EXPECT_EQ(p.out, "");
  // The directory has to go before the comparison, as the snapshot was taken without it. Creating
  // and removing it changes only the time of the test folder itself, which snapshot does not
  // record.
  fs::remove(state());
  EXPECT_EQ(snapshot(dir_.path()), before);
  EXPECT_TRUE(systemctl_->Calls().empty());
}

// ---------------------------------------------------------------------------
// status

TEST_F(Ctl, StatusAgreesWithOpenSSLOnEveryFile) {
  // Deploys both entries, so that each value status reports can be held against the files, the
  // service and openssl.
  ASSERT_EQ(once().code, 0);
  Ran s = ctl({"status", "--config", config_, "--state", state(), "--json"});
  ASSERT_EQ(s.code, 0) << s.out << s.err;
  const json r = json::parse(s.out);
  EXPECT_EQ(r["status"], "OK");
  int certificates = 0;
  for (const auto& entry : r["entries"]) {
    EXPECT_EQ(entry["key_matches_certificate"], true);
    EXPECT_EQ(entry["state_matches_files"], true);
    EXPECT_EQ(entry["state_serial"], svc_->activeSerial(entry["name"]));
    for (const auto& f : entry["files"]) {
      EXPECT_EQ(f["status"], "OK") << f.dump();
      // The key file of api holds no certificate and has null here, so there is nothing to ask
      // openssl about. Only its status is checked.
      if (f["certificate"].is_null()) continue;
      const auto [serial, notAfter] = opensslFacts(f["path"]);
      EXPECT_EQ(f["certificate"]["serial"], serial);
      EXPECT_EQ(f["certificate"]["not_after_unix"], notAfter);
      EXPECT_EQ(f["certificate"]["chain_order"], "ordered");
      ++certificates;
    }
  }
  // Proves that the comparisons in the loop really ran: web.pem and api.crt are the two deployed
  // files with a certificate.
  EXPECT_EQ(certificates, 2);
  EXPECT_EQ(r["entries"][0]["files"][0]["mode"], "0640");
}

// A certificate for web, valid for `days` from now (negative: expired), with
// its key, from a CA of its own.
std::string shortLived(int days) {
  // The authority is static, so it is made once and shared by later calls. The result has the
  // layout of a combined file: the certificate first, then its CA, then the key. As the CA is not
  // the one of the certificate service, the certificate cannot be one the daemon deployed.
  static const certsvc::Authority ca("short-lived test CA");
  certsvc::LeafRequest req;
  req.commonName = "web";
  req.days = days;
  certsvc::Issued leaf = ca.Issue(req);
  return leaf.certPEM + ca.caPEM() + leaf.keyPEM;
}

// Returns only the key of a new certificate and drops the rest, so the result is a valid private
// key that fits none of the deployed certificates.
std::string anotherKey() {
  static const certsvc::Authority ca("another test CA");
  certsvc::LeafRequest req;
  req.commonName = "other";
  return ca.Issue(req).keyPEM;
}

// Made with the openssl command, self-signed, three days of validity.
std::string opensslThreeDays(const TempDir& dir) {
  // The -nodes option leaves the key unencrypted, so no passphrase is asked for and the file can
  // be read like a deployed one. Both parts are written to dir and joined in the return value,
  // certificate before key.
  Child c({{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", dir / "short.key", "-out", dir / "short.crt", "-days", "3", "-subj", "/CN=web"},
           environWith({}), ""});
  c.Wait();
  return slurp(dir / "short.crt") + slurp(dir / "short.key");
}

// One way to spoil the deployment and what status must say about it. The spoil function gets the
// fixture so that it can find the paths, and args are added after the common options.
struct StatusCase {
  std::string label;
  std::function<void(Ctl&)> spoil;
  std::vector<std::string> args;
  int code;
  std::string text;  // a pattern in the report (or in standard error for code 3)
};

// The expected codes follow the convention of monitoring plugins: 0 for OK, 1 for WARNING, 2 for
// CRITICAL and 3 for UNKNOWN.
TEST_F(Ctl, StatusFlagsEachProblemWithTheMonitoringExitStatus) {
  ASSERT_EQ(once().code, 0);
  std::map<std::string, std::string> deployed;
  // Keeps the good contents of every file a case may damage, the state included, so that each case
  // starts from the same healthy deployment.
  for (const auto& f : {out("web.pem"), out("api.crt"), out("api.key"), state()}) deployed[f] = slurp(f);
  TempDir scratch;
  // By the time status runs, a three-day certificate has slightly less than 72 hours left, so the
  // patterns accept 2 or 3. With the default limits of 21 and 7 days that is below 7 and CRITICAL.
  // With --crit 2 it is no longer below the critical limit but still below 21, hence WARNING.
  const std::vector<StatusCase> cases{
      {"deployed", [](Ctl&) {}, {}, 0, "^QUORVALIN OK - 2 entries: 2 OK\n"},
      {"key of another certificate",
       [](Ctl& t) { spit(t.out("api.key"), anotherKey()); }, {}, 2, "CRITICAL +the private key does not match the certificate"},
      {"serial other than the state's",
       [](Ctl& t) {
         // Only the serial of web is replaced and the rest of the state is written back as it was,
         // so the mismatch with the file is the single problem in the report.
         json st = json::parse(slurp(t.state()));
         st["serial_by_name"]["web"] = "0BAD";
         spit(t.state(), st.dump());
       },
       {}, 1, "WARNING +certificate serial [0-9A-F]+ is not the serial 0BAD in the state file"},
      {"three days left", [&](Ctl& t) { spit(t.out("web.pem"), opensslThreeDays(scratch)); }, {}, 2,
       "CRITICAL +certificate expires in [23] days"},
      {"three days left, critical below two", [&](Ctl& t) { spit(t.out("web.pem"), opensslThreeDays(scratch)); },
       {"--crit", "2"}, 1, "WARNING +certificate expires in [23] days"},
      {"expired", [](Ctl& t) { spit(t.out("web.pem"), shortLived(-1)); }, {}, 2,
       "CRITICAL +certificate expired 1 day ago"},
      {"not PEM", [](Ctl& t) { spit(t.out("api.crt"), "not a certificate\n"); }, {}, 2,
       "not a PEM file: no PEM data"},
      {"state unreadable",
       [](Ctl& t) {
         // The file has to be removed first, because a directory cannot be created under a name
         // that a file still holds.
         fs::remove(t.state());
         fs::create_directories(t.state());
       },
       {}, 3, "error: read state file "},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.label);
    c.spoil(*this);
    std::vector<std::string> args{"status", "--config", config_, "--state", state()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran s = ctl(args);
    EXPECT_EQ(s.code, c.code) << s.out << s.err;
    // The problems are listed on standard output, except when status cannot judge at all: the
    // reason for code 3 is looked for on standard error.
    EXPECT_THAT(c.code == 3 ? s.err : s.out, ::testing::ContainsRegex(c.text));
    if (c.code == 3) {
      // An unreadable state still gives monitoring its one line.
      EXPECT_THAT(s.out, StartsWith("QUORVALIN UNKNOWN - "));
      EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1) << s.out;
    }
    // The order matters here: the directory one case puts at the state path has to be gone before
    // the loop below can write the state file back.
    if (fs::is_directory(state())) fs::remove(state());
    for (const auto& [path, data] : deployed) spit(path, data);
  }
}

// A repair whose reload fails is one failed entry in the daemon's record, in its
// exit status and in status, until the owed action runs.
TEST_F(Ctl, ARepairWhoseActionFailsIsFailedInTheRecordAndInStatus) {
  ASSERT_EQ(once().code, 0);
  // Deleting the file under an unchanged serial makes the next poll repair it, and the rule below
  // then fails the reload that belongs to this repair.
  ASSERT_EQ(::unlink(out("web.pem").c_str()), 0);
  systemctl_->Fail("reload nginx.service", 1, "Job for nginx.service failed.");
  Ran d = once();
  EXPECT_EQ(d.code, 1) << d.out;
  const std::vector<json> recs = records(d.out);
  json finished;
  // The summary record is picked by its message. If the daemon logged none, finished stays null
  // and the assertion below stops the test with the complete log.
  for (const json& r : recs) {
    if (r["msg"] == "poll finished") finished = r;
  }
  ASSERT_FALSE(finished.is_null()) << d.out;
  // The two entries add up as one failed and one unchanged. web counts as failed and not also as
  // repaired, although its file is back, and the reload still to be done shows up as one owed
  // action.
  EXPECT_EQ(finished["repaired"], 0);
  EXPECT_EQ(finished["failed"], 1);
  EXPECT_EQ(finished["unchanged"], 1);
  EXPECT_EQ(finished["owed"], 1);
  // The files are in order again at this point. Status is CRITICAL because of the owed reload
  // alone: nginx may still be serving what it loaded before.
  Ran s = ctl({"status", "--config", config_, "--state", state()});
  EXPECT_EQ(s.code, 2) << s.out;
  EXPECT_THAT(s.out, HasSubstr("service nginx.service still owes the action of a repair"));

  // With the rule gone the fake succeeds again. The next poll finds nothing to repair but carries
  // out the owed reload, after which both programs return to 0.
  systemctl_->ClearRules();
  d = once();
  EXPECT_EQ(d.code, 0) << d.out;
  s = ctl({"status", "--config", config_, "--state", state()});
  EXPECT_EQ(s.code, 0) << s.out;
}

// The configuration with verify.connect set on web to address, as another file.
std::string withConnect(const std::string& config, const std::string& address, const std::string& into) {
  // Works on the text that writeConfig produced. If the anchor is not found, find gives npos and
  // replace throws, so a change of that layout shows up as a failed test and not as a
  // configuration without an address.
  std::string y = slurp(config);
  const std::string anchor = "        action: reload\n    verify: {pair: true}\n";
  y.replace(y.find(anchor), anchor.size(),
            "        action: reload\n    verify:\n      pair: true\n      connect: " + address + "\n");
  spit(into, y);
  // The copy holds the agent token like its source, so it gets the same 0600 mode.
  fs::permissions(into, fs::perms::owner_read | fs::perms::owner_write);
  return into;
}

TEST_F(Ctl, StatusProbesTheServedCertificateOfEntriesWithAnAddress) {
  if (nginxBinary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
  ASSERT_EQ(once().code, 0);
  // One private nginx serves the deployed combined file, another a
  // certificate the daemon never wrote.
  Nginx same(dir_ / "nginx-same", out("web.pem"), out("web.pem"));
  // A certificate from another CA with 30 days left. That is above the default warning limit of
  // 21, so age plays no part and the serial is the only thing wrong with it.
  spit(dir_ / "other.pem", shortLived(30));
  Nginx other(dir_ / "nginx-other", dir_ / "other.pem", dir_ / "other.pem");
  // Each server is started only after the certificate file it is to load exists.
  same.Start();
  other.Start();
  // The probe to this port has to be refused, so it stays without a listener through the whole
  // test.
  const std::string closed = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  const std::string deployedSerial = opensslFacts(out("web.pem")).first;
  const std::string otherSerial = opensslFacts(dir_ / "other.pem").first;
  // The report without any address in the configuration. Each case compares its --no-probe report
  // with this one, so it is taken while the deployment is still healthy.
  Ran plain = ctl({"status", "--config", config_, "--state", state()});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;

  struct Case {
    std::string label;
    std::string address;
    int code;
    std::string text;          // a pattern in the table report
    json served;               // the entry's "served" member in the JSON report
  };
  // The JSON member is compared as a whole, so each field has to be right and none may be added.
  // With no listener the serial and matches_file are null and not false: nothing was served, so
  // there is nothing to judge.
  const std::vector<Case> cases{
      {"serves the deployed file", same.Address(), 0,
       "\nENTRY +ADDRESS +STATUS +SERVED SERIAL +DEPLOYED\nweb +" + same.Address() + " +OK +" + deployedSerial +
           " +match\n",
       {{"address", same.Address()}, {"server_name", nullptr}, {"probe_success", true}, {"serial", deployedSerial},
        {"matches_file", true}, {"error", nullptr}}},
      {"serves another certificate", other.Address(), 2,
       "CRITICAL +" + other.Address() + " serves serial " + otherSerial + ", not the deployed certificate's " +
           deployedSerial + "\n",
       {{"address", other.Address()}, {"server_name", nullptr}, {"probe_success", true}, {"serial", otherSerial},
        {"matches_file", false}, {"error", nullptr}}},
      {"nothing listens", closed, 2,
       "web +" + closed + " +CRITICAL +unreachable\n(.|\n)*CRITICAL +served certificate unknown: connect " + closed +
           ": connection refused\n",
       {{"address", closed}, {"server_name", nullptr}, {"probe_success", false}, {"serial", nullptr},
        {"matches_file", nullptr}, {"error", "connect " + closed + ": connection refused"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same file is written again for each case, so only the address changes from one to the
    // next.
    const std::string cfg = withConnect(config_, c.address, dir_ / "served.yaml");
    Ran s = ctl({"status", "--config", cfg, "--state", state()});
    EXPECT_EQ(s.code, c.code) << s.out << s.err;
    EXPECT_THAT(s.out, ::testing::ContainsRegex(c.text)) << s.out;
    // The first line counts both entries whatever the probe found, and it takes on the worse
    // status of the two.
    EXPECT_THAT(s.out, StartsWith(std::string("QUORVALIN ") + (c.code == 0 ? "OK" : "CRITICAL") + " - 2 entries"));

    Ran j = ctl({"status", "--config", cfg, "--state", state(), "--json"});
    EXPECT_EQ(j.code, c.code) << j.err;
    const json r = json::parse(j.out);
    EXPECT_EQ(r["entries"][0]["served"], c.served);
    EXPECT_EQ(r["entries"][0]["status"], c.code == 0 ? "OK" : "CRITICAL");
    EXPECT_FALSE(r["entries"][1].contains("served")) << "api has no address";

    // --no-probe: the report of the configuration without the address, to the
    // byte but for the days left, which turn over with the clock between runs.
    Ran skipped = ctl({"status", "--config", cfg, "--state", state(), "--no-probe"});
    // Each case must end in 0 here, even those that were CRITICAL, because the served certificate
    // is the only problem and it is not looked at.
    EXPECT_EQ(skipped.code, 0) << skipped.err;
    const std::string daysLeft = "Z  [0-9]+ ";
    // The number of days after the end date is replaced on both sides: "Z  89 " and "Z  88 " both
    // become "Z  N ". A run that crosses a day boundary therefore still compares equal, while any
    // other difference counts.
    EXPECT_EQ(pattern::ReplaceAll(skipped.out, daysLeft, "Z  N "), pattern::ReplaceAll(plain.out, daysLeft, "Z  N "));
  }
}

// ---------------------------------------------------------------------------
// check

struct CheckCase {
  std::string label;
  std::string ssl;  // the ssl list; "@" stands for the output folder
  // Exit status 1 stands for at least one error and 2 for warnings without an error. An error
  // outweighs warnings: most of these entries also leave verify.pair unset, which is a warning,
  // and still expect 1 when they hold an error.
  int code;
  std::string line;  // a line the report holds
};

TEST_F(Ctl, CheckReportsEachProblemOfABrokenConfiguration) {
  // An ordinary file where a case expects a folder, so that a path below it cannot be a place to
  // write to.
  spit(dir_ / "out/not-a-folder", "");
  const std::string web = "  - name: web\n    path: {full: @/web.pem}\n";
  const std::vector<CheckCase> cases{
      {"relative path", "  - name: web\n    path: {full: certs/web.pem}\n", 2,
       "relative path \"certs/web.pem\": the daemon resolves it against its working directory, / under systemd"},
      {"folder is a file", "  - name: web\n    path: {full: @/not-a-folder/web.pem}\n", 1,
       "@/not-a-folder is not a folder"},
      {"same file twice", web + "  - name: api\n    path: {cert: @/api.crt, key: @/web.pem}\n", 1,
       "@/web.pem is also written by ssl[0].path.full"},
      {"owner unknown", web + "    access: {owner: no-such-user-qvl, permissions: 640}\n", 1,
       "lookup user \"no-such-user-qvl\": user: unknown user no-such-user-qvl"},
      {"group unknown", web + "    access: {group: no-such-group-qvl, permissions: 640}\n", 1,
       "lookup group \"no-such-group-qvl\": group: unknown group no-such-group-qvl"},
      {"group without permissions", web + "    access: {group: \"0\"}\n", 2,
       "group \"0\" is set without access.permissions, so the key is written 0600 and the group cannot read it"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string ssl = c.ssl;
    // Replaces each "@" by the real output folder. The search starts over from the beginning after
    // each step, so the folder's own path must not hold an "@", or the loop would not end.
    for (size_t at = ssl.find('@'); at != std::string::npos; at = ssl.find('@')) ssl.replace(at, 1, dir_ / "out");
    const std::string cfg = dir_.write("broken.yaml", "server:\n  base_url: https://certs.corp.internal\nssl:\n" + ssl);
    Ran r = ctl({"check", "--config", cfg});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    std::string line = c.line;
    // The expected line goes through the same replacement as the configuration, so both name the
    // same folder.
    for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@')) line.replace(at, 1, dir_ / "out");
    EXPECT_THAT(r.out, HasSubstr(line));
    Ran j = ctl({"check", "--config", cfg, "--json"});
    EXPECT_EQ(j.code, c.code);
    // The JSON report repeats the exit status, so that a reader who has only the document gets the
    // same verdict. Both have to agree.
    EXPECT_EQ(json::parse(j.out)["exit_code"], c.code);
  }

  const std::string ftp = dir_.write("ftp.yaml", "server:\n  base_url: ftp://certs.example.net\nssl:\n" +
                                                      std::string("  - name: web\n    path: {full: ") + out("w.pem") +
                                                      "}\n");
  // The first finding is taken without a search, so the test also requires that the problem with
  // the URL comes before those of the entries.
  Ran r = ctl({"check", "--config", ftp, "--json"});
  EXPECT_EQ(r.code, 1);
  const json finding = json::parse(r.out)["findings"][0];
  EXPECT_EQ(finding["key"], "server.base_url");
  EXPECT_EQ(finding["message"], "base_url must start with http:// or https:// (got \"ftp\")");
}

TEST_F(Ctl, CheckReportsBadVerifyKeysInTheLoadersWords) {
  const std::string cfg = dir_.write(
      "verify.yaml", "server:\n  base_url: https://certs.example.net\nssl:\n  - name: web\n    path: {full: " +
                         out("w.pem") + "}\n    verify: {pair: true, connect: \"::1:443\", within: 0s, server_name: web}\n");
  // A root folder that does not exist keeps this host's own units and environment file out of the
  // report, so the result does not depend on what is installed.
  Ran r = ctl({"check", "--config", cfg, "--root", dir_ / "noroot", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const json report = json::parse(r.out);
  std::vector<json> loaderFindings;
  // Keeps only the findings about the verify block, since the report may hold others. server_name
  // is set as well but has no finding, so the list compared below has two items.
  for (const json& f : report["findings"]) {
    if (f["key"].get<std::string>().starts_with("ssl[0].verify")) loaderFindings.push_back(f);
  }
  EXPECT_EQ(loaderFindings,
            (std::vector<json>{
                {{"severity", "error"}, {"entry", 0}, {"ref", "web"}, {"key", "ssl[0].verify.connect"}, {"line", 6},
                 {"message", "ssl[0].verify.connect invalid: \"::1:443\" (want host:port with a port from 1 to "
                             "65535, an IPv6 address in brackets)"}},
                {{"severity", "error"}, {"entry", 0}, {"ref", "web"}, {"key", "ssl[0].verify.within"}, {"line", 6},
                 {"message", "ssl[0].verify.within must be > 0"}}}));
}

// A file with a mistake of every kind and units that disagree: one run of
// check reports them all, each at its key and line, and the sandbox of each
// unit read from the folder --root names.
TEST_F(Ctl, CheckReportsEveryMistakeAndBothUnitsInOneRun) {
  const std::string root = dir_ / "root";
  const std::string outDir = dir_ / "out";
  // Both units start with the same sandbox. Only quorvalin.service gets a drop-in that opens the
  // output folder, so the folder warning expected below names quorvalin-once.service alone.
  const std::string sandbox = "[Service]\nProtectSystem=strict\nProtectHome=yes\nUMask=0077\n";
  fs::create_directories(root + "/lib/systemd/system");
  fs::create_directories(root + "/etc/systemd/system/quorvalin.service.d");
  spit(root + "/lib/systemd/system/quorvalin.service", sandbox);
  spit(root + "/lib/systemd/system/quorvalin-once.service", sandbox);
  spit(root + "/etc/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=" + outDir + "\n");
  // The numbers at the end of each row are the line numbers that the expected findings refer to. A
  // row added or removed here shifts them.
  const std::string cfg = dir_.write("mistakes.yaml",
                                     "server:\n"                                  // 1
                                     "  base_url: https://certs.corp.internal\n"  // 2
                                     "  timeout: 5x\n"                            // 3
                                     "ssl:\n"                                     // 4
                                     "  - name: web\n"                            // 5
                                     "    path: {full: " + out("web.pem") + "}\n"  // 6
                                     "    key_first: maybe\n"                     // 7
                                     "    access:\n"                              // 8
                                     "      permision: 640\n"                     // 9
                                     "      permissions: 4755\n"                  // 10
                                     "    service:\n"                             // 11
                                     "      - name: my app\n");                   // 12
  Ran r = ctl({"check", "--config", cfg, "--root", root, "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const json report = json::parse(r.out);
  std::vector<std::string> got;
  for (const json& f : report["findings"]) {
    std::string message = f["message"];
    // The temporary folder has a different name in each run, so it is written as "@" before the
    // comparison. The replacement does not contain the path it replaces, so the loop comes to an
    // end.
    for (size_t at = message.find(dir_.path()); at != std::string::npos; at = message.find(dir_.path())) {
      message.replace(at, dir_.path().size(), "@");
    }
    got.push_back(f["severity"].get<std::string>() + " " + f["line"].dump() + " " + f["key"].get<std::string>() +
                  ": " + message);
  }
  // The order is part of the expectation and does not follow the line numbers. The mode 4755 leads
  // to two findings: cut down to its nine permission bits it is 0755, and 0755 lets everyone read
  // the file that holds the key.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "error 3 server.timeout: invalid duration \"5x\": unknown unit \"x\" in duration \"5x\"",
                "error 7 ssl[0].key_first: wrong type: true or false wanted, !!str `maybe` found",
                "error 9 ssl[0].access.permision: unknown key \"permision\" in ssl[0].access; did you mean "
                "\"permissions\"?",
                "warning 6 ssl[0].path.full: folder @/out is read-only to the daemon under quorvalin-once.service "
                "(ProtectSystem=strict in @/root/lib/systemd/system/quorvalin-once.service); add a drop-in "
                "/etc/systemd/system/quorvalin-once.service.d/certs.conf holding \"[Service]\" and "
                "\"ReadWritePaths=@/out\", then systemctl daemon-reload",
                "warning 10 ssl[0].access.permissions: 4755 sets bits beyond the nine permission bits; only those "
                "take effect, so the files are written 0755",
                "warning 10 ssl[0].access.permissions: mode 0755 (4755 with its special bits dropped) lets every "
                "user on the host read the private key",
                "warning 5 ssl[0].verify.pair: verify.pair is not set: a record whose certificate and key do not "
                "parse or do not match is written as sent; add verify: {pair: true}",
                "error 12 ssl[0].service[0].name: unit name \"my app\" holds \" \", which systemd refuses in unit "
                "names (only letters, digits and \":-_.\\@\" are allowed): use the name systemctl list-unit-files "
                "shows",
            }));
  // The table says the same, with the line beside each key.
  Ran text = ctl({"check", "--config", cfg, "--root", root});
  EXPECT_EQ(text.code, 1);
  EXPECT_THAT(text.out, HasSubstr("LINE"));
  EXPECT_THAT(text.out, HasSubstr("4 errors, 4 warnings"));
  // The daemon still refuses the same file with its first problem alone.
  Ran daemon = run(QUORVALIN_BIN, {"--config", cfg, "--once"});
  EXPECT_EQ(daemon.code, 1);
  // The daemon gives up at the timeout, the first mistake in the document, and says nothing of the
  // others. This is the difference that check makes up for.
  EXPECT_EQ(daemon.err, "failed to load config: invalid duration \"5x\": unknown unit \"x\" in duration \"5x\"\n");
}

// A host with many entries in one folder the units keep read-only: one
// finding per folder and unit, naming every key it concerns, not one per
// path.
TEST_F(Ctl, CheckReportsAFolderOncePerUnitWhateverTheNumberOfEntries) {
  const std::string root = dir_ / "root";
  const std::string sandbox = "[Service]\nProtectSystem=strict\n";
  fs::create_directories(root + "/lib/systemd/system");
  spit(root + "/lib/systemd/system/quorvalin.service", sandbox);
  spit(root + "/lib/systemd/system/quorvalin-once.service", sandbox);
  std::string yaml = "server:\n  base_url: https://certs.corp.internal\nssl:\n";
  // 220 entries with two files each, under two units, would give 880 findings if each path were
  // reported for each unit. The test expects two. verify.pair is set so that its own warning does
  // not add one per entry.
  for (int i = 0; i < 220; ++i) {
    const std::string n = "site" + std::to_string(i);
    yaml += "  - name: " + n + "\n    path: {cert: " + out(n + ".crt") + ", key: " + out(n + ".key") +
            "}\n    verify: {pair: true}\n";
  }
  const std::string cfg = dir_.write("many.yaml", yaml);
  Ran r = ctl({"check", "--config", cfg, "--root", root, "--json"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  const json report = json::parse(r.out);
  std::vector<std::string> got;
  for (const json& f : report["findings"]) {
    // ref is written with dump(), so a finding that belongs to no single entry shows up as null,
    // as the expected text has it.
    got.push_back(f["severity"].get<std::string>() + " " + f["key"].get<std::string>() + " " + f["ref"].dump() +
                  ": " + f["message"].get<std::string>());
  }
  const std::string dir = dir_ / "out";
  std::vector<std::string> want;
  // One finding per unit, in this order. It carries the key of the first path concerned and names
  // all the others as ranges, so ssl[0-219] covers the 220 entries counted from 0.
  for (const char* unit : {"quorvalin.service", "quorvalin-once.service"}) {
    want.push_back("warning ssl[0].path.cert null: folder " + dir + " is read-only to the daemon under " + unit +
                   " (ProtectSystem=strict in " + root + "/lib/systemd/system/" + unit +
                   "); add a drop-in /etc/systemd/system/" + unit + ".d/certs.conf holding \"[Service]\" and "
                   "\"ReadWritePaths=" + dir + "\", then systemctl daemon-reload (ssl[0-219].path.cert, "
                   "ssl[0-219].path.key)");
  }
  EXPECT_EQ(got, want);
  Ran text = ctl({"check", "--config", cfg, "--root", root});
  EXPECT_THAT(text.out, HasSubstr("0 errors, 2 warnings"));
}

TEST_F(Ctl, CheckPassesTheDemoConfigurationAndAsksSystemdAboutUnits) {
  // An installed daemon unit would hold the test's folders to its sandbox.
  Ran r = ctlWithoutInstalledUnits({"check", "--config", config_});
  // Separates a host that does not allow the namespaces from a failure of check itself. Either the
  // script gave 125 because a mount failed, or unshare printed its own error.
  if (r.code == 125 || r.err.starts_with("unshare: ")) {
    GTEST_SKIP() << "NOT TESTED: no mount namespace to hide the installed units in (" << r.err << ")";
  }
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "No problems found.\n");
  // Without --units check does not ask systemd anything, so it also works where systemctl cannot
  // answer.
  EXPECT_TRUE(systemctl_->Calls().empty());

  // The fake answers by the exact argument text, so these strings have to match what check passes,
  // including the "--" that keeps a unit name from being read as an option.
  systemctl_->Print("show -p LoadState -- nginx.service", "LoadState=loaded\n", "");
  systemctl_->Print("show -p LoadState -- api.service", "LoadState=not-found\n", "");
  r = ctlWithoutInstalledUnits({"check", "--config", config_, "--units"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("unit \"api.service\" is not known to systemd (LoadState=not-found)"));
  // Exactly one question for each configured unit, in the order of the entries. The run before
  // left no calls, so the list holds those of this run only.
  EXPECT_THAT(systemctl_->Calls(),
              ElementsAre("show -p LoadState -- nginx.service", "show -p LoadState -- api.service"));
}

TEST_F(Ctl, CheckWarnsAboutAReadableTokenAndReportsWhatTheLoaderRefuses) {
  // Others may read the file now but not write to it. That is a warning, so check still goes
  // through the configuration and ends with 2.
  ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
  Ran r = ctl({"check", "--config", config_});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("config file " + config_ +
                               " is readable by group or others and holds server.agent_token; run: chmod go-r " +
                               config_));
  // The warning names the key that holds the token. The report must not carry the token itself, or
  // it would spread through logs and tickets.
  EXPECT_THAT(r.out, Not(HasSubstr("agent-secret")));

  const std::string dash = dir_.write(
      "dash.yaml", "server:\n  base_url: https://certs.example.net\nssl:\n  - name: web\n    path: {full: " +
                       out("web.pem") + "}\n    service: [{name: nginx.service}, {name: \"-x\"}]\n");
  r = ctl({"check", "--config", dash});
  EXPECT_EQ(r.code, 1);
  // What the loader refuses is part of the report on standard output here, so standard error stays
  // empty even though the exit status is 1.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("ssl[0].service[1].name must not begin with \"-\": \"-x\""));

  // The rest only as root; another user has all of the test run again as root.
  QUORVALIN_TEST_AS_ROOT();
  // With group write permission the file is refused before it is read, so there is an error in the
  // loader's words and no report at all.
  ASSERT_EQ(::chmod(config_.c_str(), 0664), 0);
  r = ctl({"check", "--config", config_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to load config: config file " + config_ + " is writable by group or others; run: chmod go-w " +
                       config_ + "\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Ctl, ConfigurationErrorsReadAsTheDaemonsOwn) {
  const std::string bad = dir_.write("bad.yaml", "server:\n  url: x\nssl: []\n");
  // The daemon's own message is the yardstick: the commands below are compared with whatever it
  // printed, so the wording is not repeated here beyond its beginning.
  Ran daemon = run(QUORVALIN_BIN, {"--config", bad, "--once"});
  ASSERT_EQ(daemon.code, 1);
  ASSERT_THAT(daemon.err, StartsWith("failed to load config: yaml: unmarshal errors:"));
  // The same mistake gives 3 from status, where 1 would mean WARNING to a monitoring system, and 1
  // from the other two commands.
  for (const auto& [command, code] : std::vector<std::pair<std::string, int>>{
           {"plan", 1}, {"status", 3}, {"metrics", 1}}) {
    std::vector<std::string> args{command, "--config", bad};
    if (command == "metrics") args.insert(args.end(), {"--textfile", dir_ / "m.prom"});
    Ran r = ctl(args);
    EXPECT_EQ(r.code, code) << command;
    EXPECT_EQ(r.err, daemon.err) << command;
    // Monitoring runs status: it still gets its summary line.
    std::string reason = daemon.err.substr(0, daemon.err.size() - 1);
    // The YAML error runs over several lines, while the summary has to be a single one. The final
    // newline is cut off above and each inner one becomes a space before the comparison.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    EXPECT_EQ(r.out, command == "status" ? "QUORVALIN UNKNOWN - " + reason + "\n" : "") << command;
  }
  // metrics must fail on the configuration before it creates its output, so that no collector
  // picks up a file without content.
  EXPECT_FALSE(fs::exists(dir_ / "m.prom"));
  // check reports every problem of the file instead, in its report.
  Ran r = ctl({"check", "--config", bad, "--root", dir_ / "noroot", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const json report = json::parse(r.out);
  std::vector<std::string> messages;
  for (const json& f : report["findings"]) messages.push_back(f["message"]);
  EXPECT_THAT(messages, ElementsAre("unknown key \"url\" in server; the keys there are base_url, timeout, agent_token, parallel",
                                    "server.base_url is required", "ssl list must not be empty"));
}

TEST_F(Ctl, PlanReadsTheUnitsEnvironmentFile) {
  // Run by hand without SSL_CERT_FILE, plan cannot verify the private CA...
  Ran bare = run(QUORVALINCTL_BIN, {"plan", "--config", config_, "--state", state()}, "");
  // On a host that has this environment file the outcome of the bare run depends on what it holds,
  // so the failure is only expected where there is none.
  if (!fs::exists("/etc/default/quorvalin")) {
    EXPECT_EQ(bare.code, 1);
    EXPECT_THAT(bare.err, HasSubstr("error: would fail: "));
  }
  // ...which the environment file the units load names.
  const std::string env = dir_.write("default-quorvalin",
                                     "# the units' file\n\nexport https_proxy=\n SSL_CERT_FILE=\"" +
                                         svc_->CAPath().string() + "\"\n");
  // The file given here has a comment, a blank line, an indented assignment and a quoted value.
  // Success shows that the CA path was taken from it, because the process environment names none
  // of its own.
  Ran withFile = run(QUORVALINCTL_BIN, {"plan", "--config", config_, "--state", state(), "--env-file", env}, "");
  EXPECT_EQ(withFile.code, 0) << withFile.err;
  EXPECT_EQ(withFile.err, "");
  // The caller's own setting wins over the file.
  const std::string wrong = dir_.write("wrong-ca", "SSL_CERT_FILE=/nonexistent-ca.pem\n");
  // ctl() puts the real CA into the environment while the file names one that does not exist. The
  // plan can only succeed if the setting from the file was not used.
  Ran own = ctl({"plan", "--config", config_, "--state", state(), "--env-file", wrong});
  EXPECT_EQ(own.code, 0) << own.err;
  // systemd ignores a line with "export": so does plan, which then cannot
  // verify the CA, as the daemon under the unit could not.
  const std::string exported = "# copied from a shell profile\nexport SSL_CERT_FILE=" + svc_->CAPath().string() + "\n";
  Ran withExport = run(QUORVALINCTL_BIN,
                       {"plan", "--config", config_, "--state", state(), "--env-file", dir_.write("exported", exported)},
                       "");
  EXPECT_EQ(withExport.code, 1);
  EXPECT_THAT(withExport.err, HasSubstr("error: would fail: "));
  // check names the line, without its value, from the units' file under --root.
  fs::create_directories(dir_ / "root/etc/default");
  spit(dir_ / "root/etc/default/quorvalin", exported + "https_proxy\n");
  Ran check = ctl({"check", "--config", config_, "--root", dir_ / "root", "--json"});
  std::vector<std::tuple<std::string, int, std::string>> envFindings;
  const json checked = json::parse(check.out);
  for (const json& f : checked["findings"]) {
    // The key is the path as the units know it, without the folder given by --root in front. Other
    // findings of the report are left out of the comparison.
    if (f["key"] == "/etc/default/quorvalin") envFindings.emplace_back(f["severity"], f["line"], f["message"]);
  }
  EXPECT_EQ(envFindings, (std::vector<std::tuple<std::string, int, std::string>>{
                             {"warning", 2,
                              "\"export SSL_CERT_FILE\": systemd takes no \"export\" and ignores the line; write "
                              "SSL_CERT_FILE=... without it"},
                             {"warning", 3, "\"https_proxy\" has no \"=\": systemd ignores the line"}}))
      << check.out;
  EXPECT_EQ(check.out.find(svc_->CAPath().string()), std::string::npos);
  // An environment file that is named on the command line has to exist. A missing one ends the
  // command with an error instead of being passed over.
  Ran missing = ctl({"plan", "--config", config_, "--state", state(), "--env-file", dir_ / "none"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: read env file " + (dir_ / "none") + ": open " + (dir_ / "none") +
                             ": no such file or directory\n");
}

TEST_F(Ctl, StatusThatCannotReadStillSaysUnknownWhy) {
  const std::string empty = dir_.write("empty-state.json", "");
  const std::string bad = dir_.write("bad.yaml", "server: [\n");
  struct Case {
    std::string label;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"empty state", {"--config", config_, "--state", empty}},
      {"unreadable configuration", {"--config", bad}},
      {"configuration missing", {"--config", dir_ / "none.yaml"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran text = ctl(args);
    EXPECT_EQ(text.code, 3) << c.label;
    ASSERT_THAT(text.out, StartsWith("QUORVALIN UNKNOWN - ")) << c.label;
    // Monitoring shows this line, so a reason that was itself broken over several lines would be
    // cut short there.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 1) << c.label << text.out;
    // The prefix "QUORVALIN UNKNOWN - " is 20 characters long and the newline is one more, so the
    // reason is what remains of the size less 21. The assertion on the prefix above ensures that
    // the text is long enough for this.
    const std::string reason = text.out.substr(20, text.out.size() - 21);
    EXPECT_FALSE(reason.empty()) << c.label;
    args.push_back("--json");
    // The variable hides the alias json for the rest of the loop body, which is why the parser is
    // named in full below.
    Ran json = ctl(args);
    EXPECT_EQ(json.code, 3) << c.label;
    // With exceptions switched off, text that is not JSON gives a discarded value. The assertion
    // below can then show the output instead of an exception ending the test.
    auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.label << ": " << json.out;
    EXPECT_EQ(j["status"], "UNKNOWN") << c.label;
    EXPECT_EQ(j["exit_code"], 3) << c.label;
    EXPECT_EQ(j["reason"], reason) << c.label;
    EXPECT_EQ(j["summary"], "QUORVALIN UNKNOWN - " + reason) << c.label;
  }
}

TEST_F(Ctl, DefaultConfigurationAndThresholds) {
  // Without --config: the units' file, which this host does not have.
  Ran noConfig = ctl({"check"});
  if (!fs::exists("/etc/quorvalin/quorvalin.yaml")) {
    EXPECT_EQ(noConfig.code, 1);
    EXPECT_THAT(noConfig.err, StartsWith("failed to load config: "));
    EXPECT_THAT(noConfig.err, HasSubstr("/etc/quorvalin/quorvalin.yaml"));
  }
  ASSERT_EQ(once().code, 0);
  Ran negative = ctl({"status", "--config", config_, "--state", state(), "--warn=-3"});
  EXPECT_EQ(negative.code, 3);
  EXPECT_THAT(negative.err, HasSubstr("must not be negative (got -3)"));
  // The message has to stay short: the complaint about one option and not the whole help text
  // after it.
  EXPECT_LT(negative.err.size(), 300u) << negative.err;
  // With these limits a certificate with 8 days left is CRITICAL, and so is one with 4, which is
  // below both. From 10 days on neither limit applies, so WARNING cannot occur. That is allowed
  // and only mentioned, so the exit status remains that of the certificates.
  Ran inverted = ctl({"status", "--config", config_, "--state", state(), "--warn", "5", "--crit", "10"});
  EXPECT_EQ(inverted.code, 0) << inverted.err;
  EXPECT_EQ(inverted.err, "warning: --warn 5 is below --crit 10: no certificate can be WARNING, only OK or CRITICAL\n");
}

// A monitoring system shows standard output: every usage error of status is
// its UNKNOWN line with the reason and exit status 3, never "(No output)".
TEST_F(Ctl, StatusUsageErrorsPrintTheUnknownLine) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::string help = " (see quorvalinctl status --help)";
  for (const Case& c : std::vector<Case>{
           {{"--bogus"}, "The following argument was not expected: --bogus"},
           {{"--warn", "abc"}, "Could not convert: --warn = abc"},
           {{"--warn=-3"}, "--warn: must not be negative (got -3)"},
           {{"--config", config_, "--config", config_}, "--config: At Most 1 required but received 2"},
       }) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.reason);
    Ran r = ctl(args);
    EXPECT_EQ(r.code, 3);
    // The whole of standard output is compared, so nothing may come before or after the one line.
    EXPECT_EQ(r.out, "QUORVALIN UNKNOWN - usage: " + c.reason + help + "\n");
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    // With --json the usage error must still produce a document, even though the command line that
    // asked for it is faulty.
    args.push_back("--json");
    Ran j = ctl(args);
    EXPECT_EQ(j.code, 3);
    auto doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    EXPECT_EQ(doc["status"], "UNKNOWN");
    EXPECT_EQ(doc["reason"], "usage: " + c.reason + help);
  }
  // Other commands keep standard output empty and exit 1.
  Ran plan = ctl({"plan", "--bogus"});
  EXPECT_EQ(plan.code, 1);
  EXPECT_EQ(plan.out, "");
  // The help names each threshold's type and default once.
  Ran help2 = ctl({"status", "--help"});
  EXPECT_THAT(help2.out, HasSubstr("--warn DAYS "));
  EXPECT_THAT(help2.out, HasSubstr("WARNING below this many days of validity (default: 21)"));
  EXPECT_THAT(help2.out, HasSubstr("CRITICAL below this many days of validity (default: 7)"));
  EXPECT_EQ(help2.out.find("DAYS:"), std::string::npos) << help2.out;
}

TEST_F(Ctl, HelpVersionAndUsageErrors) {
  Ran v = ctl({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("quorvalinctl ") + QUORVALIN_VERSION + "\n");
  Ran h = ctl({"--help"});
  EXPECT_EQ(h.code, 0);
  for (const char* command : {"check", "plan", "status", "metrics"}) EXPECT_THAT(h.out, HasSubstr(command));
  // Calling the tool without a command and calling plan without a configuration that can be used
  // both count as plain failures. status below differs and gives 3, its code for UNKNOWN.
  EXPECT_EQ(ctl({}).code, 1);
  EXPECT_EQ(ctl({"plan"}).code, 1);
  EXPECT_EQ(ctl({"status", "--config", config_, "--warn", "-1"}).code, 3);
  // The textfile collector of node_exporter reads only names that end in .prom, so metrics written
  // to m.txt would not reach anyone.
  EXPECT_EQ(ctl({"metrics", "--config", config_, "--textfile", dir_ / "m.txt"}).code, 1);
  // A folder that is not there is a typo: nothing is created where no collector reads.
  Ran typo = ctl({"metrics", "--config", config_, "--textfile", dir_ / "textfil/quorvalin.prom"});
  EXPECT_EQ(typo.code, 1);
  EXPECT_EQ(typo.err, "error: write " + (dir_ / "textfil/quorvalin.prom") + ": folder " + (dir_ / "textfil") +
                          " does not exist; give the folder node_exporter's --collector.textfile.directory names\n");
  EXPECT_FALSE(fs::exists(dir_ / "textfil"));
}

TEST_F(Ctl, ColourOnlyOnATerminalThatWantsIt) {
  ASSERT_EQ(once().code, 0);
  // script takes the command as one string for a shell, so the words are joined with spaces here
  // and the paths must not contain any themselves.
  const std::string status = std::string(QUORVALINCTL_BIN) + " status --config " + config_ + " --state " + state();
  Ran piped = ctl({"status", "--config", config_, "--state", state()});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
  // script(1) gives the command a terminal.
  Ran tty = run("/usr/bin/env", {"TERM=xterm", "/usr/bin/script", "-qec", status, "/dev/null"});
  // The -e option makes script return the status of the command it runs, and -q keeps its own
  // messages out of the output. /dev/null takes the recording.
  EXPECT_EQ(tty.code, 0) << tty.out;
  EXPECT_THAT(tty.out, HasSubstr("\x1b[32mOK\x1b[0m"));
  // env applies assignments from left to right, so TERM=dumb replaces the TERM=xterm before it,
  // while NO_COLOR=1 is added to it. In both cases there is still a terminal, so only the variable
  // can turn the colour off.
  for (const char* opt : {"NO_COLOR=1", "TERM=dumb"}) {
    Ran plain = run("/usr/bin/env", {"TERM=xterm", opt, "/usr/bin/script", "-qec", status, "/dev/null"});
    EXPECT_THAT(plain.out, HasSubstr("QUORVALIN OK")) << opt;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << opt << ": " << plain.out;
  }
}

// ---------------------------------------------------------------------------
// metrics

// One sample of a scrape: its name, its labels and its value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Reads the text format that Prometheus scrapes, as far as these tests need it. Lines have to be
// well formed: a label set that is not closed would take the index past the end of the line.
std::vector<Sample> parseExposition(const std::string& body) {
  std::vector<Sample> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    // The name ends at "{" when there are labels and at the space before the value when there are
    // none.
    size_t i = line.find_first_of("{ ");
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      // At the top of each pass i stands on the first letter of a label name, or on the closing
      // brace when there are no more labels.
      while (line[i] != '}') {
        size_t eq = line.find('=', i);
        std::string key = line.substr(i, eq - i);
        std::string value;
        for (i = eq + 2; line[i] != '"'; ++i) {
          if (line[i] == '\\') ++i;
          value += line[i] == 'n' && line[i - 1] == '\\' ? '\n' : line[i];
        }
        s.labels[key] = value;
        // i is on the closing quote. If a comma follows, a step of 2 leads to the next label name,
        // otherwise a step of 1 leads to the brace that ends the loop.
        i += line[i + 1] == ',' ? 2 : 1;
      }
      ++i;
    }
    // i is on the space before the value. In up{a="b"} 1 the label loop stops at index 8 on the
    // brace, the step after it gives 9, and the number is read from 10. stod stops at the first
    // character that is not part of the number.
    s.value = std::stod(line.substr(i + 1));
    out.push_back(s);
  }
  return out;
}

// The value of the one sample with this name whose labels include `labels`.
std::optional<double> valueOf(const std::vector<Sample>& samples, const std::string& name,
                              const std::map<std::string, std::string>& labels) {
  // A result without a value means that no such series exists, which the callers tell apart from a
  // value of 0. More than one match is a test failure, because then the given labels do not single
  // out one series.
  std::optional<double> found;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    // The labels asked for are a subset, so a sample may carry more. count comes before at, which
    // would throw for a label the sample lacks.
    for (const auto& [k, v] : labels) match = match && s.labels.count(k) && s.labels.at(k) == v;
    if (!match) continue;
    EXPECT_FALSE(found.has_value()) << "two samples of " << name;
    found = s.value;
  }
  return found;
}

TEST_F(Ctl, MetricsAreReadByARealNodeExporter) {
  const std::string exporter = "/usr/bin/prometheus-node-exporter";
  ASSERT_TRUE(fs::exists(exporter)) << exporter << " is missing; scripts/setup installs prometheus-node-exporter";
  ASSERT_EQ(once().code, 0);
  const fs::path textDir = dir_ / "textfile";
  fs::create_directories(textDir);
  const std::string textfile = (textDir / "quorvalin.prom").string();
  // The textfile is written before the exporter starts, so the first scrape that succeeds already
  // has it.
  Ran m = ctl({"metrics", "--config", config_, "--state", state(), "--textfile", textfile});
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.err, "");

  const int port = freeLoopbackPort();
  // With the default collectors switched off the answer holds little beyond the textfile, and the
  // test does not depend on what the others find on this host.
  Child exp({{exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
              "--collector.textfile", "--collector.textfile.directory=" + textDir.string()},
             environWith({}), ""});
  httplib::Client client("127.0.0.1", port);
  std::string body;
  // The exporter needs a moment before it listens, so the request is repeated every 50 ms, up to
  // 200 times or about ten seconds. The loop ends with the first answer that has a body.
  for (int i = 0; i < 200 && body.empty(); ++i) {
    if (auto res = client.Get("/metrics"); res && res->status == 200) {
      body = res->body;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(body.empty()) << "node exporter did not answer: " << exp.Stderr();
  const auto samples = parseExposition(body);

  // The exporter sets this to 1 when it cannot read or parse a textfile, so 0 means that a real
  // consumer accepted the format.
  EXPECT_EQ(valueOf(samples, "node_textfile_scrape_error", {}), 0.0) << body;
  EXPECT_THAT(body, HasSubstr("# HELP quorvalin_certificate_not_after_timestamp_seconds "));
  EXPECT_THAT(body, HasSubstr("# TYPE quorvalin_certificate_not_after_timestamp_seconds gauge"));
  for (const auto& [entry, file, role] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"web", out("web.pem"), "full"}, {"api", out("api.crt"), "cert"}}) {
    SCOPED_TRACE(file);
    const auto [serial, notAfter] = opensslFacts(file);
    EXPECT_EQ(valueOf(samples, "quorvalin_certificate_not_after_timestamp_seconds",
                      {{"entry", entry}, {"name", entry}, {"file", file}, {"role", role}}),
              static_cast<double>(notAfter));
    // Facts that are text, such as a serial, travel as labels on a series with the constant value
    // 1. Asking for the expected label and getting 1 is therefore the comparison.
    EXPECT_EQ(valueOf(samples, "quorvalin_certificate_info", {{"entry", entry}, {"file", file}, {"serial", serial}}),
              1.0);
    EXPECT_EQ(valueOf(samples, "quorvalin_state_serial_info", {{"entry", entry}, {"serial", svc_->activeSerial(entry)}}),
              1.0);
    EXPECT_EQ(valueOf(samples, "quorvalin_key_matches_certificate", {{"entry", entry}}), 1.0);
    EXPECT_EQ(valueOf(samples, "quorvalin_state_matches_files", {{"entry", entry}}), 1.0);
  }
  // The key file has no certificate and so no place in the loop above. What can be checked is that
  // it is reported as present.
  EXPECT_EQ(valueOf(samples, "quorvalin_file_present", {{"file", out("api.key")}, {"role", "key"}}), 1.0);
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(valueOf(samples, "quorvalin_state_file_modified_timestamp_seconds", {}), static_cast<double>(st.st_mtime));

  // A state file that cannot be read: a clear error, and the textfile stays as it was.
  const std::string before = slurp(textfile);
  // The real state is moved aside to free its name for a directory, which makes the read fail for
  // root too.
  fs::rename(state(), dir_ / "state.saved");
  fs::create_directories(state());
  Ran bad = ctl({"metrics", "--config", config_, "--state", state(), "--textfile", textfile});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: read state file " + state() + ": read " + state() + ": is a directory\n");
  EXPECT_EQ(slurp(textfile), before);
}

// The probe series come from what the daemon recorded after its deploy
// (STATE.probes), never from a connection of the metrics command's own: its
// packaged unit has no network. Here nothing listens at the address at all.
TEST_F(Ctl, MetricsReportTheDaemonsRecordedProbes) {
  // Deploys the files without an address configured, so the daemon has made no probe and each case
  // below can supply the record itself.
  ASSERT_EQ(once().code, 0);
  const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  const std::string textfile = dir_ / "quorvalin.prom";
  const std::string cfg = withConnect(config_, address, dir_ / "served.yaml");
  const std::string record = state() + ".probes";
  Ran before = ctl({"metrics", "--config", config_, "--state", state(), "--textfile", textfile});
  ASSERT_EQ(before.code, 0) << before.err;
  // The output without any probe series, which serves below as the exact text expected whenever a
  // case must produce none.
  const std::string plain = slurp(textfile);
  EXPECT_THAT(plain, Not(HasSubstr("probe")));

  // One hour in the past, so that the reported time can only come from the record and not from the
  // moment the command ran.
  const int64_t at = static_cast<int64_t>(std::time(nullptr)) - 3600;
  const std::string deployed = svc_->activeSerial("web");
  // Builds a record with one outcome for web. A failed probe has seen no certificate, so its
  // serial is left empty whatever the caller passes.
  const auto outcome = [&](const std::string& addr, bool matches, const std::string& error,
                           const std::string& served) {
    nlohmann::json o{{"address", addr}, {"at", at}, {"served_serial", error.empty() ? served : ""},
                     {"matches", matches}, {"error", error}};
    return nlohmann::json{{"probes", {{"web", o}}}}.dump();
  };
  struct Case {
    std::string label;
    std::optional<std::string> record;  // unset: no record file
    std::vector<std::string> args;
    std::optional<double> success;
    std::optional<double> matches;
  };
  // The series for a match needs both the recorded match and the serial of the file as it is now:
  // a record that says true for 0A1B still gives 0. A failed connection gives 0 for both series. A
  // record for another address is ignored, and so is any record under --no-probe, so no series
  // appear.
  const std::vector<Case> cases{
      {"served the deployed file", outcome(address, true, "", deployed), {}, 1.0, 1.0},
      {"served another", outcome(address, false, "", "0A1B"), {}, 1.0, 0.0},
      // A probe that matched the deploy before says nothing of the file now:
      // after a rotation whose reload failed the old certificate is served.
      {"matched an earlier deploy", outcome(address, true, "", "0A1B"), {}, 1.0, 0.0},
      {"nothing listened", outcome(address, false, "connect " + address + ": connection refused", ""), {}, 0.0,
       0.0},
      {"probed an address no longer configured", outcome("127.0.0.1:1", true, "", deployed), {}, std::nullopt,
       std::nullopt},
      {"no probe yet", std::nullopt, {}, std::nullopt, std::nullopt},
      {"left out", outcome(address, true, "", deployed), {"--no-probe"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The record of the case before has to be removed, otherwise the case without one would still
    // read it.
    fs::remove(record);
    if (c.record) spit(record, *c.record);
    std::vector<std::string> args{"metrics", "--config", cfg, "--state", state(), "--textfile", textfile};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran m = ctl(args);
    ASSERT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(m.err, "");
    const std::string text = slurp(textfile);
    const auto samples = parseExposition(text);
    const std::map<std::string, std::string> web{{"entry", "web"}, {"name", "web"}};
    EXPECT_EQ(valueOf(samples, "quorvalin_certificate_probe_success", web), c.success);
    EXPECT_EQ(valueOf(samples, "quorvalin_certificate_served_matches", web), c.matches);
    if (c.success) {
      EXPECT_EQ(valueOf(samples, "quorvalin_certificate_probe_timestamp_seconds", web), static_cast<double>(at));
      const std::optional<double> age = valueOf(samples, "quorvalin_certificate_probe_age_seconds", web);
      ASSERT_TRUE(age.has_value());
      // The record is 3600 seconds old at the least. The upper bound leaves ten minutes for a slow
      // run, yet still catches an age in the wrong unit or one counted from another time.
      EXPECT_GE(*age, 3600.0);
      EXPECT_LT(*age, 3600.0 + 600.0);
    } else {
      // Not only the values but also the HELP and TYPE lines of the probe series have to be
      // absent, so the text equals the one without an address byte for byte.
      EXPECT_EQ(text, plain);
    }
    for (const char* family : {"quorvalin_certificate_probe_success", "quorvalin_certificate_served_matches"}) {
      // api has no address in any case, so a series for it would mean that the outcome of web was
      // given to the wrong entry.
      EXPECT_EQ(valueOf(samples, family, {{"entry", "api"}}), std::nullopt) << family;
    }
  }

  // A record that cannot be read leaves the probe series out, with a warning;
  // the files' facts are still written.
  spit(record, "{");
  Ran broken = ctl({"metrics", "--config", cfg, "--state", state(), "--textfile", textfile});
  ASSERT_EQ(broken.code, 0) << broken.err;
  // The middle of the warning is the wording of the JSON parser, so only the beginning and the end
  // are pinned. The exit status stays 0 because the facts about the files do not depend on the
  // record.
  EXPECT_TRUE(broken.err.starts_with("warning: decode probe record " + record + ": ")) << broken.err;
  EXPECT_TRUE(broken.err.ends_with("; the probe series are left out\n")) << broken.err;
  EXPECT_EQ(slurp(textfile), plain);
}

}  // namespace
}  // namespace quorvalin::e2e
