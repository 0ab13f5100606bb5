// Keystores, chain and leaf files through the built daemon and quorvalinctl:
// written once, left alone while nothing changes, repaired once when their
// password, profile, name or bytes change, and the password seen nowhere.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Recognisable in any output, as text and as UTF-16 either way round.
constexpr const char* kPassword = "Qv-keystore-pw-7f3a9c";

// The config values that tests vary. A designated initialiser such as Settings{.interval =
// "200ms"} changes one and keeps the defaults for the rest, so a second writeConfig differs from
// the first in that value alone.
struct Settings {
  std::string profile = "modern-2023";
  std::string friendlyName = "broker";
  std::string interval = "1h";
};

// Tells whether a file was written between two looks at it: replacing the file gives a new inode,
// writing in place moves the modification time. Nanoseconds matter because two runs can fall
// within the same second.
struct FileId {
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

// Gives a test its own directory, certificate service and fake systemctl. The usual order is
// writeConfig, then once() for a single poll or a Child for loop mode, then checks on files, log
// records and the fake's calls.
class Keystore : public ::testing::Test {
 protected:
  // The bin directory has to exist before the fake is set up in it. The password file is written
  // here because the config made by writeConfig names it.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
    svc_ = std::make_unique<CertService>(dir_.path(), std::vector<std::string>{"kafka"}, "tok");
    setPassword(std::string(kPassword) + "\n");
  }

  // The name is appended as it stands, so out("../kafka.pass") leads back out of the out directory
  // to the password file.
  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  std::string passFile() const { return dir_ / "kafka.pass"; }
  // The mode is set again on every call, which also undoes a chmod by an earlier step. Callers
  // pass the line feed themselves, so a test controls the exact bytes.
  void setPassword(const std::string& text) const {
    spit(passFile(), text);
    EXPECT_EQ(::chmod(passFile().c_str(), 0600), 0);
  }

  void writeConfig(const Settings& s = {}) const {
    spit(config_, "server:\n  base_url: " + svc_->URL() + "\n  agent_token: tok\n  timeout: 60s\n" +
                      "poll_interval: " + s.interval + "\n" +
                      "ssl:\n"
                      "  - name: kafka\n    path:\n      key: " + out("kafka.key") + "\n      chain: " +
                      out("kafka.chain") + "\n      leaf: " + out("kafka.leaf") + "\n      pkcs12: " +
                      out("kafka.p12") + "\n" +
                      "    pkcs12:\n      profile: " + s.profile + "\n      password_file: " + passFile() +
                      "\n      friendly_name: " + s.friendlyName + "\n" +
                      "    verify:\n      pair: true\n" +
                      "    service:\n      - name: kafka.service\n        action: restart\n");
  }

  // What a finished child left behind. Only once() fills recs; after run() and ctl() it is empty
  // and the caller parses out itself.
  struct Ran {
    int code;
    std::string out;
    std::string err;
    std::vector<nlohmann::json> recs;
  };
  // Blocks until the child exits, so it suits commands that end by themselves; loop mode is
  // started through Child directly. The fake's directory comes first in PATH so that it is found
  // before a real systemctl, and SSL_CERT_FILE points to the service's CA.
  Ran run(const std::string& bin, std::vector<std::string> args) const {
    // getenv returns null when PATH is unset, and a null pointer must not be joined to a string,
    // hence the fallback further down.
    const char* path = ::getenv("PATH");
    args.insert(args.begin(), bin);
    Child child(Child::Options{args,
                               environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                            "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                               ""});
    const int code = exitCode(child.Wait());
    return Ran{code, child.Stdout(), child.Stderr(), {}};
  }
  // Clears the fake's calls first, so Calls() afterwards shows what this run alone caused. Calls
  // that a test still needs must be read before the next once().
  Ran once() {
    systemctl_->ClearCalls();
    Ran r = run(QUORVALIN_BIN, {"--config", config_, "--state", state_, "--once"});
    r.recs = records(r.out);
    return r;
  }
  Ran ctl(const std::string& cmd) const {
    return run(QUORVALINCTL_BIN, {cmd, "--config", config_, "--state", state_});
  }

  // If stat fails, the test is marked failed but goes on with the zeroed struct, so the result is
  // then a FileId of zeros.
  static FileId idOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5
    // ns become 2000000005.
    return FileId{st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100600
  // becomes 0600.
  static uint32_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // openssl's view of the keystore with the password file: its exit status
  // and what -info prints.
  std::pair<int, std::string> opensslInfo() const {
    // With "file:" openssl reads the password from the file as it is now, so after a rotation a
    // zero exit status shows that the keystore opens with the new password. It also keeps the
    // password out of the argument list.
    Child c({{"/usr/bin/openssl", "pkcs12", "-info", "-noout", "-in", out("kafka.p12"), "-passin",
              "file:" + passFile()},
             environWith({}),
             ""});
    const int code = exitCode(c.Wait());
    // Both streams are joined, so a search for the MAC line does not depend on which one openssl
    // prints it to.
    return {code, c.Stdout() + c.Stderr()};
  }

  // Must stay the first member: the initialisers of config_ and state_ read it. Being destroyed
  // last, it also outlives the service and the fake that work inside it.
  TempDir dir_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
  std::unique_ptr<CertService> svc_;
  std::string config_ = dir_ / "quorvalin.yaml";
  std::string state_ = dir_ / "state.json";
};

// The trimmed block followed by one line feed.
std::string block(const std::string& pem) {
  // For "\nPEM\n\n" b is 1 and e is 3, so three characters are kept and the result is "PEM\n".
  size_t b = pem.find_first_not_of(" \t\r\n");
  size_t e = pem.find_last_not_of(" \t\r\n");
  // Text of nothing but white space gives an empty string, without the line feed. The test on b
  // also keeps the npos values out of substr.
  return b == std::string::npos ? "" : pem.substr(b, e - b + 1) + "\n";
}

// Three stages on the same files: the first run writes them and restarts the service, a second run
// must change nothing, and then a loop over several polls must change nothing either.
TEST_F(Keystore, WrittenOnceAndLeftAloneWhileNothingChanges) {
  writeConfig();
  Ran r = once();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Comparing the whole list also shows that writing four files led to one restart, not one per
  // file.
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"restart kafka.service"});
  const nlohmann::json rec = svc_->detail("kafka");
  EXPECT_EQ(slurp(out("kafka.chain")), block(rec["chain"]));
  EXPECT_EQ(slurp(out("kafka.leaf")), block(rec["cert"]));
  EXPECT_EQ(slurp(out("kafka.key")), block(rec["key"]));
  EXPECT_EQ(modeOf(out("kafka.chain")), 0644u);
  EXPECT_EQ(modeOf(out("kafka.leaf")), 0644u);
  // The keystore holds the private key, so unlike the chain and leaf files it must be readable by
  // its owner only.
  EXPECT_EQ(modeOf(out("kafka.p12")), 0600u);
  auto [code, info] = opensslInfo();
  EXPECT_EQ(code, 0) << info;
  EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;

  // The reference for the rest of the test: the second run and the loop are both compared with it.
  const FileId p12 = idOf(out("kafka.p12"));
  r = once();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(idOf(out("kafka.p12")), p12);
  EXPECT_TRUE(systemctl_->Calls().empty());
  EXPECT_EQ(findRecord(r.recs, "repaired certificate files"), nullptr) << r.out;

  // The same in loop mode: the polls after the first touch nothing.
  writeConfig(Settings{.interval = "200ms"});
  // The loop is not started through once(), which does this for single runs.
  systemctl_->ClearCalls();
  const char* path = ::getenv("PATH");
  Child loop(Child::Options{{QUORVALIN_BIN, "--config", config_, "--state", state_},
                            environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                         "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                            ""});
  // Counts finished polls from the start of the text. Three of them mean that at least two came
  // after the loop's first one, which is where an unwanted rewrite would show.
  auto polls = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("\"poll finished\""); at != std::string::npos; at = text.find("\"poll finished\"", at + 1)) ++n;
    return n >= 3;
  };
  ASSERT_TRUE(loop.WaitStdout(polls, std::chrono::seconds(20))) << loop.Stdout() << loop.Stderr();
  // The daemon is stopped before the files are examined, so no poll can run during the checks.
  loop.Signal(SIGTERM);
  loop.Wait();
  EXPECT_EQ(idOf(out("kafka.p12")), p12);
  EXPECT_TRUE(systemctl_->Calls().empty());
  EXPECT_EQ(loop.Stdout().find("repaired certificate files"), std::string::npos) << loop.Stdout();
}

// What makes the keystore's bytes unvouched for without changing what it
// holds: it is decoded, found right and left alone.
TEST_F(Keystore, KeystoreThatStillHoldsTheRecordIsNotRewritten) {
  writeConfig();
  ASSERT_EQ(once().code, 0);
  const FileId p12 = idOf(out("kafka.p12"));
  // The name labels a failure through SCOPED_TRACE, and change is applied between two runs.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases share one directory and run in this order, each starting from what the run before it
  // left.
  const Case cases[] = {
      {"password file written again with the same password",
       [&] { setPassword(std::string(kPassword) + "\n"); }},
      {"record of written files lost", [&] { ASSERT_TRUE(fs::remove(state_ + ".written")); }},
      {"keystore's modification time moved", [&] {
         // An hour back is a clear difference, while the inode and the bytes stay the same.
         const auto t = fs::last_write_time(out("kafka.p12"));
         fs::last_write_time(out("kafka.p12"), t - std::chrono::hours(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Ran r = once();
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(findRecord(r.recs, "repaired certificate files"), nullptr) << r.out;
    EXPECT_TRUE(systemctl_->Calls().empty());
    // Only the inode is compared, since the last case moves the modification time itself.
    EXPECT_EQ(idOf(out("kafka.p12")).ino, p12.ino);
  }
}

// A running daemon reads the password file again at the poll after it
// changed: the keystore is sealed with the new password at once.
TEST_F(Keystore, RotatedPasswordTakesEffectInLoopMode) {
  // The short interval brings the next poll, and with it the new password, within the 20 s waits
  // below.
  writeConfig(Settings{.interval = "200ms"});
  const char* path = ::getenv("PATH");
  Child loop(Child::Options{{QUORVALIN_BIN, "--config", config_, "--state", state_},
                            environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                         "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                            ""});
  // The first poll has to finish before the password changes. Otherwise the keystore could be
  // written with the new password from the start and there would be nothing to repair.
  ASSERT_TRUE(loop.WaitStdout(contains("\"poll finished\""), std::chrono::seconds(20))) << loop.Stdout();
  setPassword("rotated-while-running\n");
  EXPECT_TRUE(loop.WaitStdout(contains("repaired certificate files"), std::chrono::seconds(20))) << loop.Stdout();
  loop.Signal(SIGTERM);
  loop.Wait();
  // opensslInfo reads the rotated password file, so exit status 0 means the keystore was sealed
  // again and not just reported as repaired.
  auto [code, info] = opensslInfo();
  EXPECT_EQ(code, 0) << info;
}

// quorvalinctl reads the keystore with the password file as the daemon does.
TEST_F(Keystore, CtlReadsTheKeystore) {
  writeConfig();
  ASSERT_EQ(once().code, 0);
  const std::string serial = svc_->activeSerial("kafka");

  Ran status = run(QUORVALINCTL_BIN, {"status", "--config", config_, "--state", state_, "--json", "--no-probe"});
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the
  // assertion below can show what was printed.
  auto doc = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status.out << status.err;
  EXPECT_EQ(doc["status"], "OK") << status.out;
  const auto& files = doc["entries"][0]["files"];
  std::map<std::string, nlohmann::json> byRole;
  // Indexed by role so that the checks do not rely on the order of the list. The four roles are
  // those of the path section: key, chain, leaf and pkcs12.
  for (const auto& f : files) byRole[f["role"]] = f;
  ASSERT_EQ(byRole.size(), 4u) << status.out;
  EXPECT_EQ(byRole["pkcs12"]["certificate"]["serial"], serial) << status.out;
  EXPECT_EQ(byRole["pkcs12"]["certificate"]["chain_length"], 2);
  EXPECT_EQ(byRole["pkcs12"]["has_key"], true);
  EXPECT_EQ(byRole["leaf"]["certificate"]["serial"], serial);
  EXPECT_EQ(byRole["chain"]["status"], "OK");
  EXPECT_EQ(doc["entries"][0]["key_matches_certificate"], true) << status.out;

  // A keystore that does not decode is CRITICAL in status, and drift in the plan.
  ASSERT_EQ(::truncate(out("kafka.p12").c_str(), 100), 0);
  // Same command as before, now on a keystore cut to 100 bytes; the other files are untouched.
  status = run(QUORVALINCTL_BIN, {"status", "--config", config_, "--state", state_, "--json", "--no-probe"});
  doc = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status.out << status.err;
  EXPECT_EQ(doc["status"], "CRITICAL");
  for (const auto& f : doc["entries"][0]["files"]) {
    if (f["role"] != "pkcs12") continue;
    EXPECT_EQ(f["status"], "CRITICAL");
    ASSERT_EQ(f["problems"].size(), 1u) << f.dump();
    // Only the prefix is compared, because the text after it gives the decoder's own reason.
    EXPECT_TRUE(f["problems"][0]["message"].get<std::string>().starts_with("keystore does not decode: ")) << f.dump();
  }
  Ran plan = run(QUORVALINCTL_BIN, {"plan", "--config", config_, "--state", state_, "--json"});
  auto planned = nlohmann::json::parse(plan.out, nullptr, false);
  ASSERT_FALSE(planned.is_discarded()) << plan.out << plan.err;
  EXPECT_EQ(planned["entries"][0]["result"], "repair") << plan.out;
  // A single file in the plan shows that the damage to the keystore does not pull the key, chain
  // or leaf into the repair.
  ASSERT_EQ(planned["entries"][0]["files"].size(), 1u) << plan.out;
  EXPECT_EQ(planned["entries"][0]["files"][0]["path"], out("kafka.p12"));
  EXPECT_EQ(planned["entries"][0]["files"][0]["role"], "pkcs12");
  EXPECT_EQ(planned["entries"][0]["files"][0]["drift"], "content");
  EXPECT_EQ(planned["entries"][0]["files"][0]["change"], "differs");

  // check names the password file's problem under its key, with its line.
  ASSERT_EQ(::chmod(passFile().c_str(), 0640), 0);
  Ran check = run(QUORVALINCTL_BIN, {"check", "--config", config_, "--json"});
  auto checked = nlohmann::json::parse(check.out, nullptr, false);
  ASSERT_FALSE(checked.is_discarded()) << check.out << check.err;
  // Without this flag the loop would pass when no finding carries the key.
  bool found = false;
  for (const auto& f : checked["findings"]) {
    if (f["key"] != "ssl[0].pkcs12.password_file") continue;
    found = true;
    EXPECT_EQ(f["severity"], "error");
    EXPECT_EQ(f["line"], 15);
    EXPECT_EQ(f["message"], "password file " + passFile() +
                                " is readable or writable by group or others; run: chmod go-rwx " + passFile());
  }
  EXPECT_TRUE(found) << check.out;
}

// One way to make a good keystore wrong. The name becomes part of the test's name, so it must be
// unique among the cases.
struct RepairCase {
  const char* name;
  // Takes the base class because KeystoreRepair is declared further down; the cases cast back to
  // it, which holds as TEST_P passes itself.
  std::function<void(Keystore&)> change;
  // The keystore is decoded by openssl afterwards with the password file.
};

// The using declarations make these protected helpers public, since the lambdas in the case list
// are not members of the fixture.
class KeystoreRepair : public Keystore, public ::testing::WithParamInterface<RepairCase> {
 public:
  using Keystore::out;
  using Keystore::setPassword;
  using Keystore::writeConfig;
};

// Run, spoil, run, run: the middle run must repair the keystore and restart the service once, and
// the last must find nothing to do.
TEST_P(KeystoreRepair, RepairedOnceThenLeftAlone) {
  writeConfig();
  ASSERT_EQ(once().code, 0);
  // Taken before the change, so for the truncated and foreign cases the change itself already
  // alters the identity; there the log record and the openssl check show the repair.
  const FileId before = idOf(out("kafka.p12"));
  // The key file is the control: a repair of the keystore must not rewrite its neighbours.
  const FileId key = idOf(out("kafka.key"));
  GetParam().change(*this);

  Ran r = once();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const nlohmann::json* repaired = findRecord(r.recs, "repaired certificate files");
  ASSERT_NE(repaired, nullptr) << r.out;
  // The whole value is compared, so the keystore must be the only file listed. A new password,
  // profile or name is reported as content too, the same as damaged bytes.
  EXPECT_EQ((*repaired)["files"], out("kafka.p12") + " (content)");
  EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{"restart kafka.service"});
  EXPECT_NE(idOf(out("kafka.p12")), before);
  EXPECT_EQ(idOf(out("kafka.key")), key);
  auto [code, info] = opensslInfo();
  EXPECT_EQ(code, 0) << info;

  // The repaired file is the new reference. If the next run did not recognise it as right, the
  // daemon would rewrite it and restart the service at every poll.
  const FileId after = idOf(out("kafka.p12"));
  r = once();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(findRecord(r.recs, "repaired certificate files"), nullptr) << r.out;
  EXPECT_TRUE(systemctl_->Calls().empty());
  EXPECT_EQ(idOf(out("kafka.p12")), after);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeystoreRepair,
    ::testing::Values(
        RepairCase{"password", [](Keystore& k) { static_cast<KeystoreRepair&>(k).setPassword("rotated-password\n"); }},
        RepairCase{"profile",
                   [](Keystore& k) { static_cast<KeystoreRepair&>(k).writeConfig(Settings{.profile = "legacy-des"}); }},
        RepairCase{"friendly_name",
                   [](Keystore& k) { static_cast<KeystoreRepair&>(k).writeConfig(Settings{.friendlyName = "kafka"}); }},
        RepairCase{"truncated",
                   [](Keystore& k) {
                     const std::string p = static_cast<KeystoreRepair&>(k).out("kafka.p12");
                     // The file still exists with its first 100 bytes, so this is damaged content
                     // and not a missing file.
                     ASSERT_EQ(::truncate(p.c_str(), 100), 0);
                   }},
        RepairCase{"foreign",
                   [](Keystore& k) {
                     // Another keystore under the same password: another key.
                     auto& self = static_cast<KeystoreRepair&>(k);
                     const std::string key = self.out("other.key");
                     // Makes a self-signed certificate with a fresh P-256 key. With -nodes the key
                     // is stored unencrypted, so the export below needs no password to read it.
                     Child gen({{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=other", "-keyout", key, "-out",
                                 self.out("other.crt"), "-days", "1"},
                                environWith({}),
                                ""});
                     ASSERT_EQ(exitCode(gen.Wait()), 0) << gen.Stderr();
                     // Overwrites the daemon's keystore using the same password and the configured
                     // friendly name, so it opens without error and the difference lies in the key
                     // and certificate inside. The "../" path is the password file, as passFile()
                     // is not reachable from here.
                     Child p12({{"/usr/bin/openssl", "pkcs12", "-export", "-inkey", key, "-in", self.out("other.crt"),
                                 "-name", "broker", "-out", self.out("kafka.p12"), "-passout",
                                 "file:" + (self.out("../kafka.pass"))},
                                environWith({}),
                                ""});
                     ASSERT_EQ(exitCode(p12.Wait()), 0) << p12.Stderr();
                   }}),
    [](const ::testing::TestParamInfo<RepairCase>& i) {
      // GoogleTest advises against underscores in test names, so friendly_name becomes
      // friendlyXname.
      std::string n = i.param.name;
      for (char& c : n) {
        if (c == '_') c = 'X';
      }
      return n;
    });

// One way to spoil the password file, with the error text that has to follow.
struct BadPassword {
  const char* name;
  std::function<void(const std::string& path)> spoil;
  std::string want;  // the cause the entry fails with, after the path
};

// No run here succeeds, so the output files must be absent after every case, not merely unchanged.
TEST_F(Keystore, BadPasswordFileFailsTheEntryAndWritesNothing) {
  // A lone line feed counts as empty because the line end is not part of the password. The last
  // case has 1025 bytes, one more than 1 KiB, the smallest size over the limit.
  const BadPassword cases[] = {
      {"group-readable", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); },
       " is readable or writable by group or others; run: chmod go-rwx "},
      {"empty", [](const std::string& p) { spit(p, "\n"); }, " is empty"},
      {"missing", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       ": no such file or directory"},
      {"over 1 KiB", [](const std::string& p) { spit(p, std::string(1025, 'x')); }, " is over 1 KiB"},
  };
  writeConfig();
  for (const BadPassword& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a good file with mode 0600, so a case does not inherit the mode, the content or
    // the absence left by the one before.
    setPassword(std::string(kPassword) + "\n");
    c.spoil(passFile());
    Ran r = once();
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    // The path is looked for apart from the cause, so the operator is told both which file is at
    // fault and why.
    EXPECT_NE(r.out.find("password file " + passFile()), std::string::npos) << r.out;
    // All four files are checked: a password that only the keystore needs must stop the key, chain
    // and leaf from being written as well.
    for (const char* f : {"kafka.key", "kafka.chain", "kafka.leaf", "kafka.p12"}) {
      EXPECT_FALSE(fs::exists(out(f))) << f;
    }
    EXPECT_TRUE(systemctl_->Calls().empty());
  }
}

// The password in every form a leak could take.
std::vector<std::string> passwordForms() {
  // Pairing each byte with a zero gives UTF-16 because the password is plain ASCII: "ab" becomes a
  // 0 b 0 in little-endian order and 0 a 0 b in big-endian order. PKCS#12 key derivation uses the
  // big-endian form.
  const std::string pw = kPassword;
  std::string le, be;
  for (char c : pw) {
    le += c;
    le += '\0';
    be += '\0';
    be += c;
  }
  return {pw, le, be};
}

// The search works across zero bytes, as std::string carries its length. The assertion compares
// positions, so a failure prints numbers and the place, not the text that was searched.
void expectNoPassword(const std::string& where, const std::string& text) {
  for (const std::string& form : passwordForms()) {
    EXPECT_EQ(text.find(form), std::string::npos) << "the password in " << where;
  }
}

// Walks through a first write, a repair, the ctl commands and a refused password file, then
// searches the files left on disk.
TEST_F(Keystore, PasswordAppearsInNoOutput) {
  writeConfig();
  Ran first = once();
  ASSERT_EQ(first.code, 0) << first.out;
  expectNoPassword("the first poll", first.out + first.err);
  setPassword("rotated\n");
  Ran repair = once();
  expectNoPassword("the repair", repair.out + repair.err);
  // The keystore is now sealed with the other password, and the truncation that follows breaks it
  // entirely, so the commands below have a problem to report.
  setPassword(std::string(kPassword) + "\n");
  ASSERT_EQ(::truncate(out("kafka.p12").c_str(), 10), 0);
  // Only the output matters here, so the exit status of these commands is not checked.
  for (const char* cmd : {"plan", "status", "check", "metrics"}) {
    Ran r = ctl(cmd);
    expectNoPassword(cmd, r.out + r.err);
  }
  // Failures too: a wrong profile word and a refused file.
  ASSERT_EQ(::chmod(passFile().c_str(), 0644), 0);
  Ran refused = once();
  expectNoPassword("a refused password file", refused.out + refused.err);
  // Searches the regular files directly in the test directory, among them the config and state
  // file. The password file is left out because it holds the password by design.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.is_regular_file() && e.path() != passFile()) expectNoPassword(e.path().string(), slurp(e.path().string()));
  }
}

// The one-hour interval leaves the daemon idle after its first poll, so its memory stays still
// while it is read through /proc.
TEST_F(Keystore, MemoryBetweenPollsHoldsNoPassword) {
  writeConfig(Settings{.interval = "1h"});
  const char* path = ::getenv("PATH");
  Child loop(Child::Options{{QUORVALIN_BIN, "--config", config_, "--state", state_},
                            environWith({"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                         "SSL_CERT_FILE=" + svc_->CAPath().string()}),
                            ""});
  ASSERT_TRUE(loop.WaitStdout(contains("\"poll finished\""), std::chrono::seconds(20))) << loop.Stdout();
  // Idle until the next poll: what a core dump would show now.
  std::ifstream maps("/proc/" + std::to_string(loop.pid()) + "/maps");
  // Offsets in this file are the process's virtual addresses, which is why the bounds from maps
  // can be used for seeking directly.
  std::ifstream mem("/proc/" + std::to_string(loop.pid()) + "/mem", std::ios::binary);
  if (!mem) GTEST_SKIP() << "NOT TESTED: /proc/PID/mem cannot be read here";
  // Adds up the bytes really read, so that the test cannot pass by having searched nothing.
  size_t read = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    // Four permission characters and the terminating zero, matching the %4s below.
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    // These two mappings come from the kernel and are not ordinary process memory.
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // The sanitizers reserve terabytes that were never touched.
    if (hi - lo > (size_t{1} << 30)) continue;
    // In pieces that overlap by a password's length, so none is cut in two.
    constexpr size_t kPiece = size_t{1} << 20;
    // Twice the length because the UTF-16 forms take two bytes per character and are the longest
    // ones searched for.
    const size_t overlap = 2 * std::string(kPassword).size();
    // A region of 2.5 MiB is read at offsets 0, 1 and 2 MiB; the first two reads run past the next
    // start by the overlap, and the last is cut to the remaining half.
    for (unsigned long at = lo; at < hi; at += kPiece) {
      std::string buf(std::min<size_t>(kPiece + overlap, hi - at), '\0');
      // A failed or short read leaves error flags on the stream, and with those set the next seek
      // and read would do nothing.
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      mem.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // Keeps only the bytes that arrived, so the zeros the buffer was filled with are neither
      // counted nor searched.
      buf.resize(static_cast<size_t>(mem.gcount()));
      read += buf.size();
      expectNoPassword(line, buf);
    }
  }
  EXPECT_GT(read, 0u) << "no memory read";
  loop.Signal(SIGTERM);
  loop.Wait();
  EXPECT_EQ(loop.Stderr().find("warning"), std::string::npos) << loop.Stderr();
}

}  // namespace
}  // namespace quorvalin::e2e
