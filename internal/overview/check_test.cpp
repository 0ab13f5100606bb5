/*
 * Runs the configuration checks end to end: a YAML text goes to a temporary directory, through the
 * daemon's own loader and into Check, and the findings come back as text lines that are compared
 * as a whole list, order included. That directory's path is not known beforehand, so "@" stands
 * for it both in the YAML going in and in the messages coming out. Host facts such as folder
 * access, the machine id, the host name and systemctl's answers are replaced where a test needs a
 * fixed one. Unit names, loader problems and the exit status are judged by direct calls, without
 * the fixture.
 */
#include "internal/overview/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/splay.h"
#include "internal/base/replace.h"
#include "internal/config/config.h"
#include "internal/testing/rootns/rootns.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

using tempdir::TempDir;

// "SEVERITY KEY: MESSAGE" with "@" in place of the test's directory.
std::vector<std::string> texts(const std::vector<Finding>& findings, const std::string& dir) {
  std::vector<std::string> out;
  // Entry index, reference and line number are left out of the text, so a comparison through this
  // helper says nothing about them.
  for (const Finding& f : findings) {
    std::string msg = f.message;
    // A message can name the directory more than once, as in "folder @/out/a/b does not exist and
    // cannot be created under @/out", hence the loop. The search restarts at the front each time
    // and ends because "@" does not contain the directory; dir must not be empty, or it would
    // match for ever.
    for (size_t at = msg.find(dir); at != std::string::npos; at = msg.find(dir)) msg.replace(at, dir.size(), "@");
    out.push_back(std::string(SeverityName(f.severity)) + " " + f.key + ": " + msg);
  }
  return out;
}

// Each test gets its own fixture object and with it its own directory, so files and modes set in
// one test do not reach another.
class CheckTest : public ::testing::Test {
 protected:
  // Targets under @/out need their folder to exist, otherwise every such configuration would add a
  // "does not exist" warning. A failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(::mkdir((dir_ / "out").c_str(), 0755), 0); }

  // Loads a configuration through the daemon's loader; "@" stands for the
  // test's directory. An entry that does not say otherwise gets verify.pair,
  // whose absence is a finding of its own.
  std::unique_ptr<config::Config> load(std::string yaml) {
    // Every "@" in the text is replaced, wherever it stands, so a literal one cannot be passed
    // through. The directory's own path must hold no "@", since the search starts over from the
    // front after each replacement.
    for (size_t at = yaml.find('@'); at != std::string::npos; at = yaml.find('@')) yaml.replace(at, 1, dir_.path());
    // The file has the same name on each load, which lets the mode test find it again as c.yaml.
    auto cfg = config::Load(dir_.write("c.yaml", yaml));
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a pointer. The null return below then tells the caller to stop.
    EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    if (!cfg) return nullptr;
    // The search covers the whole text: one "verify:" anywhere turns the default off for all
    // entries. A case that tests one entry's verify therefore has to spell it out for the others
    // too, as "web" does with {pair: true} beside "a" and "b".
    if (yaml.find("verify:") == std::string::npos) {
      for (config::SSLConfig& e : (*cfg)->SSL) e.Verify.Pair = true;
    }
    return std::move(*cfg);
  }
  std::vector<std::string> check(const std::string& yaml, bool units = false) {
    auto cfg = load(yaml);
    // A configuration that did not load must not look like one without findings, so the list holds
    // a line that no expectation contains.
    if (!cfg) return {"not loaded"};
    base::Context ctx;
    // With an empty configPath the mode of c.yaml is not judged, so the permissions the file
    // happens to be written with cannot add findings.
    return texts(Check(ctx, *cfg, CheckOptions{.units = units, .configPath = {}, .sandboxes = {}}), dir_.path());
  }

  TempDir dir_;
};

// One row of the table: the YAML parts that vary and the complete list of lines expected for them,
// where an empty list means that nothing may be reported.
struct Case {
  // Also becomes the test's name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  std::string label;
  std::string ssl;     // the ssl list, below "ssl:"
  std::string server = "https://certs.corp.internal";
  std::vector<std::string> want;
  // GoogleTest finds this by argument lookup and prints the label for a parameter; without it a
  // struct it cannot print is shown as raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }
};

// CheckTest brings the directory and the helpers, WithParamInterface brings GetParam; TEST_P needs
// both in one class.
class CheckCases : public CheckTest, public ::testing::WithParamInterface<Case> {};

// The link created below points at out/real.pem, which is never written. The link dangles, so the
// symlink case passes only if the check looks at the link itself and not at what it leads to.
TEST_P(CheckCases, Findings) {
  const Case& c = GetParam();
  ::symlink((dir_ / "out/real.pem").c_str(), (dir_ / "out/link.pem").c_str());
  // A regular file in the place of a folder, for the case whose target is out/plainfile/web.pem.
  dir_.write("out/plainfile", "");
  EXPECT_EQ(check("server:\n  base_url: " + c.server + "\nssl:\n" + c.ssl), c.want);
}

// Some rows fix more than one message. "@/out/./web.pem" must match "@/out/web.pem", so paths are
// compared by meaning but shown as written, and the later entry gets the error. Mode 666 gives
// others write (2) and read (4), hence two warnings, write first; 601 gives them only execute (1),
// hence none. 4755 is cut to 0755 and then judged again for reading, while 2640 becomes 0640 and
// passes. The bad unit name "my app.service" appears in both entries but is reported only at the
// first.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckCases,
    ::testing::Values(
        Case{"clean", "  - name: web\n    path: {full: @/out/web.pem}\n", "https://certs.corp.internal", {}},
        Case{"ftp_scheme", "  - name: web\n    path: {full: @/out/web.pem}\n", "ftp://certs.corp.internal",
             {"error server.base_url: base_url must start with http:// or https:// (got \"ftp\")"}},
        Case{"no_host", "  - name: web\n    path: {full: @/out/web.pem}\n", "https:///x",
             {"error server.base_url: base_url must include a host"}},
        Case{"plain_http", "  - name: web\n    path: {full: @/out/web.pem}\n", "http://certs.corp.internal",
             {"warning server.base_url: plain http: the agent token and the private keys travel unencrypted"}},
        Case{"relative_path", "  - name: web\n    path: {full: quorvalin-relative-test/web.pem}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].path.full: relative path \"quorvalin-relative-test/web.pem\": the daemon resolves it "
              "against its working directory, / under systemd",
              "warning ssl[0].path.full: folder quorvalin-relative-test does not exist; the daemon will create it "
              "(mode 0755)"}},
        Case{"missing_folder", "  - name: web\n    path: {cert: @/out/new/deeper/web.crt, key: @/out/web.key}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].path.cert: folder @/out/new/deeper does not exist; the daemon will create it (mode "
              "0755)"}},
        Case{"folder_is_a_file", "  - name: web\n    path: {full: @/out/plainfile/web.pem}\n",
             "https://certs.corp.internal", {"error ssl[0].path.full: @/out/plainfile is not a folder"}},
        Case{"symlink", "  - name: web\n    path: {full: @/out/link.pem}\n", "https://certs.corp.internal",
             {"warning ssl[0].path.full: @/out/link.pem is a symbolic link; the next update replaces the link with "
              "a regular file"}},
        Case{"same_file_twice",
             "  - name: web\n    path: {full: @/out/web.pem}\n"
             "  - name: api\n    path: {cert: @/out/api.crt, key: @/out/./web.pem}\n",
             "https://certs.corp.internal", {"error ssl[1].path.key: @/out/./web.pem is also written by ssl[0].path.full"}},
        Case{"cert_ignored_beside_full", "  - name: web\n    path: {full: @/out/web.pem, cert: @/out/web.crt}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].path.cert: ignored: path.full is set, so path.cert is never written"}},
        Case{"unknown_owner",
             "  - name: web\n    path: {full: @/out/web.pem}\n    access: {owner: no-such-user-qvl, permissions: 640}\n",
             "https://certs.corp.internal",
             {"error ssl[0].access.owner: lookup user \"no-such-user-qvl\": user: unknown user no-such-user-qvl"}},
        Case{"unknown_group",
             "  - name: web\n    path: {full: @/out/web.pem}\n    access: {group: no-such-group-qvl, permissions: 640}\n",
             "https://certs.corp.internal",
             {"error ssl[0].access.group: lookup group \"no-such-group-qvl\": group: unknown group "
              "no-such-group-qvl"}},
        Case{"group_without_permissions", "  - name: web\n    path: {full: @/out/web.pem}\n    access: {group: \"0\"}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].access.group: group \"0\" is set without access.permissions, so the key is written "
              "0600 and the group cannot read it"}},
        Case{"world_readable_key", "  - name: web\n    path: {full: @/out/web.pem}\n    access: {permissions: 644}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].access.permissions: mode 0644 lets every user on the host read the private key"}},
        Case{"world_writable", "  - name: web\n    path: {full: @/out/web.pem}\n    access: {permissions: 622}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].access.permissions: mode 0622 is world-writable: every user on the host can change "
              "the certificate and the private key"}},
        Case{"world_readable_and_writable",
             "  - name: web\n    path: {full: @/out/web.pem}\n    access: {permissions: 666}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].access.permissions: mode 0666 is world-writable: every user on the host can change "
              "the certificate and the private key",
              "warning ssl[0].access.permissions: mode 0666 lets every user on the host read the private key"}},
        Case{"others_execute_only", "  - name: web\n    path: {full: @/out/web.pem}\n    access: {permissions: 601}\n",
             "https://certs.corp.internal", {}},
        Case{"folder_at_the_target", "  - name: web\n    path: {full: @/out}\n", "https://certs.corp.internal",
             {"error ssl[0].path.full: @/out is a folder: the daemon writes a file there, so every poll fails on "
              "this entry; remove the folder or name a file"}},
        Case{"no_pair_check_one_finding_for_all",
             "  - name: web\n    path: {full: @/out/web.pem}\n    verify: {pair: true}\n"
             "  - name: a\n    path: {full: @/out/a.pem}\n    verify: {}\n"
             "  - name: b\n    path: {full: @/out/b.pem}\n    verify: {pair: false}\n",
             "https://certs.corp.internal",
             {"warning ssl[1].verify.pair: verify.pair is not set: a record whose certificate and key do not parse "
              "or do not match is written as sent; add verify: {pair: true} (ssl[1-2].verify.pair)"}},
        Case{"special_bits", "  - name: web\n    path: {full: @/out/web.pem}\n    access: {permissions: 4755}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].access.permissions: 4755 sets bits beyond the nine permission bits; only those take "
              "effect, so the files are written 0755",
              "warning ssl[0].access.permissions: mode 0755 (4755 with its special bits dropped) lets every user on "
              "the host read the private key"}},
        Case{"special_bits_owner_only",
             "  - name: web\n    path: {full: @/out/web.pem}\n    access: {permissions: 2640}\n",
             "https://certs.corp.internal",
             {"warning ssl[0].access.permissions: 2640 sets bits beyond the nine permission bits; only those take "
              "effect, so the files are written 0640"}},
        Case{"unit_names",
             "  - name: web\n    path: {full: @/out/web.pem}\n"
             "    service: [{name: nginx}, {name: \"my app.service\"}]\n"
             "  - name: api\n    path: {full: @/out/api.pem}\n"
             "    service: [{name: \"my app.service\"}, {name: nginx.servce}]\n",
             "https://certs.corp.internal",
             {"error ssl[0].service[1].name: unit name \"my app.service\" holds \" \", which systemd refuses in "
              "unit names (only letters, digits and \":-_.\\@\" are allowed): use the name systemctl "
              "list-unit-files shows",
              "warning ssl[1].service[1].name: unit name \"nginx.servce\" ends in \".servce\", which is no unit "
              "type: systemctl acts on \"nginx.servce.service\""}},
        Case{"example_host", "  - name: web\n    path: {full: @/out/web.pem}\n", "https://Certs.Example.NET:8443",
             {"error server.base_url: host certs.example.net is a placeholder (a reserved example name): set the "
              "certificate service's address"}},
        Case{"shared_state_key",
             "  - name: web\n    path: {full: @/out/web.pem}\n"
             "  - name: api\n    id: web\n    path: {full: @/out/api.pem}\n",
             "https://certs.corp.internal",
             {"error ssl[1].id: state key \"web\" is also the state key of ssl[0]"}}),
    [](const auto& info) { return info.param.label; });

// Hooks are judged as the daemon judges them before each run: one it would
// refuse or could not start is an error at its command.
TEST_F(CheckTest, HooksTheDaemonWouldNotRun) {
  QUORVALIN_TEST_AS_ROOT();
  const std::string safe = dir_.write("safe", "#!/bin/sh\n");
  const std::string shared = dir_.write("shared", "#!/bin/sh\n");
  const std::string plain = dir_.write("plain", "#!/bin/sh\n");
  // The three modes differ in the bits that count: 0755 is runnable and writable by its owner
  // alone, 0775 adds the group's write bit, 0644 has no execute bit. They are set with chmod
  // because, unlike a mode given at creation, it is not reduced by the umask.
  ASSERT_EQ(::chmod(safe.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  // The first two commands are accepted, so the errors begin at exec[2]: the index is the
  // command's place in the list, not a count of errors. The arguments after @/safe draw no
  // finding.
  EXPECT_EQ(check("server:\n  base_url: https://certs.corp.internal\nssl:\n"
                  "  - name: web\n    path: {full: @/out/web.pem}\n"
                  "    exec:\n"
                  "      - command: [@/safe, --pool, web]\n"
                  "      - command: [/bin/true]\n"
                  "      - command: [@/shared]\n"
                  "      - command: [@/missing]\n"
                  "      - command: [@/plain]\n"
                  "      - command: [@/out]\n"),
            (std::vector<std::string>{
                "error ssl[0].exec[2].command: hook @/shared is writable by group or others; run: chmod go-w @/shared",
                "error ssl[0].exec[3].command: hook @/missing: no such file or directory",
                "error ssl[0].exec[4].command: hook @/plain is not executable; run: chmod +x @/plain",
                "error ssl[0].exec[5].command: hook @/out is not a regular file",
            }));
}

// The phase is only as distinct as the host's identity; a host without one
// is told, and only when a splay is asked for.
TEST_F(CheckTest, SplayWithoutAHostIdentityIsAWarning) {
  struct Case {
    // Whole YAML lines put between the server block and the ssl list, so they must be top-level
    // keys ending in a newline.
    std::string label, extra;
    // Either a failed read or the file's raw text, newline included.
    base::Result<std::string> machineID;
    std::string hostName;
    std::vector<std::string> want;
  };
  const std::string noFile = "open /etc/machine-id: no such file or directory";
  const std::string warning =
      "warning poll_splay: neither /etc/machine-id nor the host name can be read: every such host with the same "
      "state file path polls at the same phase";
  // The warning needs both a splay above zero and no identity at all. A machine id of just "\n"
  // counts as none, while a host name alone or a machine id alone is enough to stay silent. "0s"
  // and an absent key both mean that no splay was asked for.
  const std::vector<Case> cases = {
      {"no identity", "poll_splay: 5m\n", base::fail(noFile), "", {warning}},
      {"blank machine id, no host name", "poll_splay: 1s\n", std::string("\n"), "", {warning}},
      {"no identity, no splay", "poll_splay: 0s\n", base::fail(noFile), "", {}},
      {"no identity, no key", "", base::fail(noFile), "", {}},
      {"host name only", "poll_splay: 5m\n", base::fail(noFile), "web-1", {}},
      {"machine id", "poll_splay: 5m\n", std::string("4f1c2a9e8b7d4c6a9e0f1b2c3d4e5f60\n"), "", {}},
  };
  for (const Case& c : cases) {
    // The lambdas refer to c, which lives in the vector and outlasts both guards; each round
    // installs its own pair.
    base::Replace mid(agent::readMachineID, [&] { return c.machineID; });
    base::Replace host(agent::hostName, [&] { return c.hostName; });
    EXPECT_EQ(check("server:\n  base_url: https://certs.corp.internal\n" + c.extra +
                    "ssl:\n  - name: web\n    path: {full: @/out/web.pem}\n"),
              c.want)
        << c.label;
  }
}

// The answer is given in the order exists, isDir, writable and is the same for any path asked
// about: a real folder that takes no new files.
TEST_F(CheckTest, FolderThatCannotBeWrittenIsAnError) {
  // Root writes everywhere, so the folder's answer is put in place.
  base::Replace guard(folderFacts, [](const std::string&) { return FolderFacts{true, true, false}; });
  EXPECT_EQ(check("server:\n  base_url: https://x\nssl:\n  - name: web\n    path: {full: @/out/web.pem}\n"),
            std::vector<std::string>{"error ssl[0].path.full: folder @/out is not writable"});
}

TEST_F(CheckTest, MissingFolderUnderAnUnwritableOneIsAnError) {
  const std::string out = dir_ / "out";
  // Only @/out exists, and it is not writable. For out/a/b/web.pem the check has to climb from
  // out/a/b past out/a to out, the nearest folder there is, to learn that nothing can be created.
  // With a writable out, as in the missing_folder case, the same climb ends in a mere warning. The
  // comparison is by exact string, so the path must be asked for in this spelling.
  base::Replace guard(folderFacts, [out](const std::string& p) {
    if (p == out) return FolderFacts{true, true, false};
    return FolderFacts{false, false, false};
  });
  EXPECT_EQ(check("server:\n  base_url: https://x\nssl:\n  - name: web\n    path: {full: @/out/a/b/web.pem}\n"),
            std::vector<std::string>{"error ssl[0].path.full: folder @/out/a/b does not exist and cannot be "
                                     "created under @/out"});
}

TEST_F(CheckTest, UnitsAreAskedOnceEachAndOnlyWithTheOption) {
  // The fake systemctl has a directory of its own, apart from the configuration and its targets.
  // It is declared first and so destroyed last, after the objects that were given its path.
  TempDir bin;
  systemctlfake::Fake fake(bin.path());
  systemctlfake::PathGuard path(bin.path());
  // Three outcomes are set up: a known unit, one that systemd answers for with not-found, and a
  // call that itself fails. The "--" in each call keeps a unit name starting with a dash from
  // being read as an option.
  fake.Print("show -p LoadState -- nginx.service", "LoadState=loaded\n", "");
  fake.Print("show -p LoadState -- gone.service", "LoadState=not-found\n", "");
  fake.Fail("show -p LoadState -- broken.service", 1, "Failed to connect to bus\n");
  const std::string yaml =
      "server:\n  base_url: https://x\nssl:\n"
      "  - name: web\n    path: {full: @/out/web.pem}\n"
      "    service: [{name: nginx.service}, {name: gone.service}]\n"
      "  - name: api\n    path: {full: @/out/api.pem}\n"
      "    service: [{name: nginx.service}, {name: broken.service}]\n";
  // This run has to come before the one with units: the call list is still empty here and must
  // stay so, and the list compared at the end then holds the second run's calls alone.
  EXPECT_TRUE(check(yaml).empty());
  EXPECT_TRUE(fake.Calls().empty());
  // A systemctl that fails is an error at the unit's key just like an unknown unit. Its output is
  // quoted with the newline escaped, so the finding stays on one line.
  EXPECT_EQ(check(yaml, true),
            std::vector<std::string>(
                {"error ssl[0].service[1].name: unit \"gone.service\" is not known to systemd (LoadState=not-found)",
                 "error ssl[1].service[1].name: systemctl [show -p LoadState -- broken.service] failed: exit status 1 "
                 "(output=\"Failed to connect to bus\\n\")"}));
  // The entries name four units, nginx.service twice, yet three calls are expected, in the order
  // of first appearance.
  EXPECT_EQ(fake.Calls(), std::vector<std::string>({"show -p LoadState -- nginx.service",
                                                    "show -p LoadState -- gone.service",
                                                    "show -p LoadState -- broken.service"}));
}

TEST_F(CheckTest, ConfigurationReadableByOthersWarnsOnlyWhenItHoldsASecret) {
  struct ModeCase {
    const char* name;
    mode_t mode;
    std::string secrets;  // the server's and sentry's keys beyond base_url
    std::vector<std::string> want;
  };
  // The two leading spaces make this a key of the server block that load's text has just opened.
  // The DSN starts a top-level block of its own, so where both are used the token must come first.
  const std::string token = "  agent_token: s3cret-token\n";
  const std::string dsn = "sentry:\n  dsn: https://s3cret-key@sentry.example.net/1\n";
  const std::string readable = "config file @/c.yaml is readable by group or others and holds ";
  // Either read bit is enough: 0640 opens the file to the group, 0604 to others. With both secrets
  // in the file there is one warning for each, the token's first; 0600 silences both, and a
  // readable file without a secret is no finding.
  const std::vector<ModeCase> cases = {
      {"0644 with a token", 0644, token,
       {"warning server.agent_token: " + readable + "server.agent_token; run: chmod go-r @/c.yaml"}},
      {"0640 with a token and a DSN", 0640, token + dsn,
       {"warning server.agent_token: " + readable + "server.agent_token; run: chmod go-r @/c.yaml",
        "warning sentry.dsn: " + readable + "sentry.dsn; run: chmod go-r @/c.yaml"}},
      {"0604 with a DSN", 0604, dsn, {"warning sentry.dsn: " + readable + "sentry.dsn; run: chmod go-r @/c.yaml"}},
      {"0600 with both", 0600, token + dsn, {}},
      {"0644 without secrets", 0644, "", {}},
  };
  for (const ModeCase& c : cases) {
    auto cfg = load("server:\n  base_url: https://x\n" + c.secrets + "ssl:\n  - name: web\n    path: {full: @/out/web.pem}\n");
    ASSERT_NE(cfg, nullptr) << c.name;
    // The mode is set after load, because load writes the file, and before Check, which looks at
    // the file's mode at that moment.
    ASSERT_EQ(::chmod((dir_ / "c.yaml").c_str(), c.mode), 0);
    base::Context ctx;
    EXPECT_EQ(texts(Check(ctx, *cfg, CheckOptions{.units = false, .configPath = dir_ / "c.yaml", .sandboxes = {}}),
                    dir_.path()),
              c.want)
        << c.name;
    // Without the path, nothing is said about the file.
    EXPECT_TRUE(Check(ctx, *cfg, CheckOptions{}).empty()) << c.name;
  }
}

TEST_F(CheckTest, TheUneditedExampleFails) {
  // Loaded directly and not through the fixture's load, so that neither the "@" replacement nor
  // the verify.pair default changes what the example says. It has to load without error: the
  // placeholders are for Check to report, not the loader.
  auto cfg = config::Load(QUORVALIN_EXAMPLE_CONFIG);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  base::Context ctx;
  std::vector<std::string> got = texts(Check(ctx, **cfg, CheckOptions{}), dir_.path());
  const std::vector<std::string> placeholders = {
      "error server.base_url: host certs.example.net is a placeholder (a reserved example name): set the "
      "certificate service's address",
      "error server.agent_token: REPLACE-WITH-AGENT-TOKEN is the example's placeholder: set the token the "
      "certificate service issued"};
  // Guards the iterator arithmetic below, which would run past the end of a shorter list. Only the
  // first two findings are fixed; what the example gives after them is left open.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2), placeholders);
  (*cfg)->Server.AgentToken = "a-real-token";
  (*cfg)->Server.BaseURL = "https://certs.corp.internal";
  // Other findings may remain once the two values are replaced, so the list is not required to be
  // empty, only free of placeholder messages.
  for (const std::string& f : texts(Check(ctx, **cfg, CheckOptions{}), dir_.path())) {
    EXPECT_EQ(f.find("placeholder"), std::string::npos) << f;
  }
}

// Names as systemctl gets them from the daemon: what systemd refuses is an
// error, what systemctl quietly turns into another name a warning.
TEST(JudgeUnitName, SystemdsRules) {
  struct Case {
    std::string name;
    std::optional<Severity> severity;  // nullopt: accepted as it is
    std::string about;                 // a part of the message
  };
  const std::vector<Case> cases = {
      {"nginx", std::nullopt, ""},
      {"nginx.service", std::nullopt, ""},
      {"getty@tty1.service", std::nullopt, ""},
      {"dev-disk-by\\x2dlabel.mount", std::nullopt, ""},
      {"haproxy.socket", std::nullopt, ""},
      {std::string(247, 'a'), std::nullopt, ""},  // 255 with ".service"
      {std::string(248, 'a'), Severity::error, "is 256 characters long as a service; systemd allows at most 255"},
      {"my app", Severity::error, "holds \" \""},
      {"nginx;reboot", Severity::error, "holds \";\""},
      {"nginx.service\t", Severity::error, "holds \"\\t\""},
      {"nginx*", Severity::error, "holds \"*\""},
      {"web\u00e9.service", Severity::error, "which systemd refuses"},
      {".service", Severity::error, "has no name before its type"},
      {"@web.service", Severity::error, "has no name before its type"},
      {"a@b@c.service", Severity::error, "holds \"@\" twice"},
      {"getty@.service", Severity::error, "is a template, which cannot be reloaded or restarted: name an instance, "
                                          "as in \"getty@NAME.service\""},
      {"nginx.conf", Severity::warning, "ends in \".conf\", which is no unit type: systemctl acts on "
                                        "\"nginx.conf.service\""},
  };
  for (const Case& c : cases) {
    auto got = JudgeUnitName(c.name);
    // Both sides must agree on whether there is a verdict before either is dereferenced below, so
    // a mismatch ends the test here. Accepted names then leave the loop and their empty message
    // part is not looked at.
    ASSERT_EQ(got.has_value(), c.severity.has_value()) << c.name << ": " << (got ? got->message : "");
    if (!got) continue;
    EXPECT_EQ(got->severity, *c.severity) << c.name;
    EXPECT_NE(got->message.find(c.about), std::string::npos) << c.name << ": " << got->message;
  }
}

TEST(ProblemFindings, AreErrorsOfTheirEntry) {
  config::Config cfg;
  cfg.SSL.resize(2);
  cfg.SSL[1].Name = "api";
  cfg.SSL[1].ID = "a1";
  // Each problem is given as key, line, message and entry index. The three cover a key outside the
  // entries, an entry the list holds, and index 7 in a list of two, which must not be used to look
  // up a reference.
  const std::vector<Finding> got = ProblemFindings(cfg, {{"server.timeout", 3, "invalid duration \"5x\": ...", -1},
                                                         {"ssl[1].access.permissions", 12, "bad", 1},
                                                         {"ssl[7].name", 0, "ssl[7].name is required", 7}});
  // The checks below index the list up to got[2], so a wrong size has to stop the test.
  ASSERT_EQ(got.size(), 3u);
  for (const Finding& f : got) EXPECT_EQ(f.severity, Severity::error);
  EXPECT_EQ(got[0].entry, -1);
  EXPECT_EQ(got[0].line, 3);
  EXPECT_EQ(got[1].entry, 1);
  // The reference is the entry's name and id joined by a colon, here "api" and "a1".
  EXPECT_EQ(got[1].ref, "api:a1");
  EXPECT_EQ(got[1].key, "ssl[1].access.permissions");
  EXPECT_EQ(got[2].entry, -1);  // an entry the decoded list does not hold
}

// A list whose last item is no mapping: the decoded list ends before it, and
// its problem belongs to no entry.
TEST(ProblemFindings, AnItemTheListDoesNotHoldNamesNoEntry) {
  TempDir dir;
  auto in = config::Inspect(dir.write("c.yaml",
                                      "server:\n  base_url: https://certs.corp\n"
                                      "ssl:\n  - name: web\n    path: {full: /etc/ssl/web.pem}\n  - just text\n"));
  // Inspect must succeed here although the file is faulty: the bad item comes back as a problem
  // beside the part that could be decoded.
  ASSERT_TRUE(in.has_value()) << in.error().text();
  ASSERT_EQ(in->config->SSL.size(), 1u);
  const std::vector<Finding> got = ProblemFindings(*in->config, in->problems);
  ASSERT_EQ(got.size(), 1u);
  // rfind with position 0 tests for a prefix, so the key may go on after "ssl[1]". The key still
  // names the item by its place in the file, although the decoded list has no entry 1.
  EXPECT_EQ(got[0].key.rfind("ssl[1]", 0), 0u) << got[0].key;
  EXPECT_EQ(got[0].entry, -1);
  EXPECT_EQ(got[0].ref, "");
  EXPECT_EQ(got[0].line, 6);
}

TEST(CheckExitCode, ErrorsOverWarnings) {
  EXPECT_EQ(CheckExitCode({}), 0);
  // The status does not grow with severity: warnings alone give 2, an error gives 1. In the mixed
  // list the error comes last, so a result settled at the first warning would be wrong.
  EXPECT_EQ(CheckExitCode({Finding{Severity::warning, 0, "", "k", "m"}}), 2);
  EXPECT_EQ(CheckExitCode({Finding{Severity::warning, 0, "", "k", "m"}, Finding{Severity::error, 0, "", "k", "m"}}), 1);
}

}  // namespace
}  // namespace quorvalin::overview
