/*
 * Checks how Status judges deployed files, their certificates, keys, modes and owners, the
 * recorded serials and the served certificates, and how levels are ranked and printed. StatusTest
 * sets up two entries in a temporary directory; cases deploy good files with a matching state
 * file, spoil something, and compare levels and problem texts. Nothing waits for a certificate to
 * age, because the clock is a parameter set relative to the expiry of web's certificate.
 * ServedStatusTest adds TLS servers on the loopback address to the same fixture. The order deploy,
 * spoil, inspect matters, since deployAll writes the good files back over what a case changed.
 */
#include "internal/overview/status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include "internal/agent/hooks.h"
#include "internal/state/owedhooks.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/io.h"
#include "internal/config/types.h"
#include "internal/overview/render.h"
#include "internal/overview/testutil_test.h"
#include "internal/testing/netutil/netutil.h"
#include "internal/base/replace.h"
#include "internal/testing/tempdir/tempdir.h"
#include "internal/testing/tlsfake/tlsfake.h"

namespace quorvalin::overview {
namespace {

using tempdir::TempDir;

// Seconds in a day, used to move the report's clock rather than the certificates' dates.
constexpr int64_t kDay = 86400;

// Holds the configuration, the certificates and the directory they are deployed to. SetUp only
// configures; a test has to call deployAll before the entries have any files.
class StatusTest : public ::testing::Test {
 protected:
  // One combined entry "web" at dir/web.pem and one separate entry "api".
  void SetUp() override {
    config::SSLConfig web;
    web.Name = "web";
    web.Path.Full = dir_ / "web.pem";
    config::SSLConfig api;
    api.Name = "api";
    // An entry with an ID is recorded in the state under that ID, one without under its name. That
    // is why deployAll writes the serials under "api-1" and "web".
    api.ID = "api-1";
    api.Path.Cert = dir_ / "api.crt";
    api.Path.Key = dir_ / "api.key";
    cfg_.SSL = {web, api};
  }

  // Writes a file with the mode the daemon gives it, in place of whatever is
  // there (a link or a pipe a case left).
  void put(const std::string& name, const std::string& data, mode_t mode) {
    ::unlink((dir_ / name).c_str());
    dir_.write(name, data);
    // The mode is set explicitly because a newly created file's mode depends on the umask, while
    // judgeAccess compares all the permission bits exactly.
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
  }
  // Restores the good state: both entries' files and a state file whose serials are those of the
  // deployed certificates. It leaves cfg_ and other files in the directory alone, so a test that
  // changes those sees them persist.
  void deployAll() {
    put("web.pem", testutil::Full(web_), 0600);
    // The leaf goes first and its issuer after it, because the first certificate in a file is
    // taken as the leaf and the rest as its chain.
    put("api.crt", api_.certPEM + testutil::CA().caPEM(), 0644);
    put("api.key", api_.keyPEM, 0600);
    dir_.write("state.json", R"({"serial_by_name": {"web": ")" + web_.serial + R"(", "api-1": ")" + api_.serial +
                                 R"("}})");
  }
  // Runs Status with 21 warning days and 7 critical days at the given clock. Probing stays on by
  // default but does nothing while no entry has a Verify.Connect address.
  StatusReport status(int64_t now) {
    auto r = Status(cfg_, dir_ / "state.json", StatusOptions{21, 7, now});
    // EXPECT rather than ASSERT, as a fatal assertion cannot return from a function with a result.
    // The error text is evaluated only when the expectation fails, so r.error() is not touched on
    // success.
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(StatusReport{});
  }
  // A time at which web's certificate has exactly this many days left.
  int64_t daysBeforeWebExpires(int64_t days) const { return notAfter(web_) - days * kDay; }
  // Read from the certificate itself, so the expiry cases do not depend on how long the test PKI
  // makes its certificates valid.
  static int64_t notAfter(const certsvc::Issued& i) { return x509::Facts(i.cert.get())->notAfter; }

  TempDir dir_;
  config::Config cfg_;
  // Issued with the fixture object and not in SetUp, so ServedStatusTest can run SetUp again
  // between cases without invalidating the serials and pointers its case table holds.
  certsvc::Issued web_ = testutil::Leaf("web");
  certsvc::Issued api_ = testutil::Leaf("api");
};

// Joins level and text into one string per problem, so a single comparison covers the number of
// problems, their order, their levels and their wording.
std::vector<std::string> messages(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const Problem& p : problems) out.push_back(std::string(LevelName(p.level)) + " " + p.message);
  return out;
}

TEST_F(StatusTest, DeployedFilesAreOKWithTheirFacts) {
  deployAll();
  // Sixty days is well above the 21-day warning threshold, so expiry adds no problem and the level
  // depends on the other checks.
  StatusReport r = status(daysBeforeWebExpires(60));
  EXPECT_EQ(r.level, Level::ok);
  ASSERT_EQ(r.entries.size(), 2u);
  const EntryStatus& web = r.entries[0];
  EXPECT_EQ(web.stateSerial, web_.serial);
  EXPECT_EQ(web.keyMatches, true);
  EXPECT_EQ(web.stateMatches, true);
  ASSERT_EQ(web.files.size(), 1u);
  const FileStatus& f = web.files[0];
  EXPECT_TRUE(f.exists);
  EXPECT_EQ(f.role, agent::FileRole::full);
  EXPECT_EQ(f.mode, 0600u);
  EXPECT_EQ(f.expectedMode, 0600u);
  ASSERT_TRUE(f.cert.has_value());
  EXPECT_EQ(f.cert->facts.serial, web_.serial);
  EXPECT_EQ(f.cert->daysLeft, 60);
  EXPECT_EQ(f.cert->order, x509::ChainOrder::ordered);
  // Counts the leaf and the CA certificate; the private key in the same file is not part of the
  // chain.
  EXPECT_EQ(f.cert->chainLength, 2u);
  EXPECT_TRUE(f.hasKey);
  // The separate entry: the key file's key is checked against the certificate file.
  const EntryStatus& api = r.entries[1];
  EXPECT_EQ(api.stateKey, "api-1");
  EXPECT_EQ(api.keyMatches, true);
  // The certificate file comes before the key file in the layout, and other tests rely on files[0]
  // being the certificate.
  EXPECT_EQ(api.files[0].expectedMode, 0644u);
  EXPECT_EQ(api.files[1].expectedMode, 0600u);
  EXPECT_FALSE(api.files[1].cert.has_value());
  ASSERT_TRUE(r.stateModified.has_value());
  // The modification time comes from the file system and not from the clock passed to Status, so
  // it is compared with the real time, give or take a minute.
  EXPECT_NEAR(static_cast<double>(*r.stateModified), static_cast<double>(time(nullptr)), 60);
}

// Pins both sides of each threshold. With 21 days left, 1814400 seconds are not fewer than 21 *
// 86400, so the level stays OK; 20 days warns. Exactly 7 days is still a warning and 6 is
// critical. With 0 seconds left the certificate counts as expiring and not yet expired, and at
// -86400 seconds it expired 1 day ago.
TEST_F(StatusTest, ExpiryAgainstThresholds) {
  deployAll();
  struct Case {
    int64_t daysLeft;
    Level want;
    std::string problem;  // of web.pem, empty for none
  };
  for (const Case& c : {Case{21, Level::ok, ""}, Case{20, Level::warning, "WARNING certificate expires in 20 days"},
                        Case{7, Level::warning, "WARNING certificate expires in 7 days"},
                        Case{6, Level::critical, "CRITICAL certificate expires in 6 days"},
                        Case{1, Level::critical, "CRITICAL certificate expires in 1 day"},
                        Case{0, Level::critical, "CRITICAL certificate expires in 0 days"},
                        Case{-1, Level::critical, "CRITICAL certificate expired 1 day ago"},
                        Case{-3, Level::critical, "CRITICAL certificate expired 3 days ago"}}) {
    StatusReport r = status(daysBeforeWebExpires(c.daysLeft));
    const FileStatus& f = r.entries[0].files[0];
    EXPECT_EQ(f.level, c.want) << c.daysLeft;
    EXPECT_EQ(r.level, c.want) << c.daysLeft;
    std::vector<std::string> want;
    // An empty text stands for an empty list of problems, not for a problem without a message.
    if (!c.problem.empty()) want.push_back(c.problem);
    EXPECT_EQ(messages(f.problems), want) << c.daysLeft;
  }
}

// Each case changes one thing in a good deployment and names the entry to look at. Damage to one
// file is reported on that file, whereas a disagreement between certificate and key, or a serial
// missing from the state, is reported on the entry.
TEST_F(StatusTest, ProblemsOfFilesAndEntries) {
  struct Case {
    std::string label;
    std::function<void()> spoil;
    size_t entry;
    Level want;
    std::vector<std::string> fileProblems;   // of the entry's first file
    std::vector<std::string> entryProblems;
  };
  // A readable key that belongs to neither entry: the files still parse without problems of their
  // own, and only the pairing with the certificate fails.
  const std::string other = testutil::Leaf("other").keyPEM;
  // When the certificate or the key is absent altogether, entryProblems stays empty: judgeEntry
  // compares the two only if both were read, so the file's own problem is not repeated as a
  // mismatch.
  const std::vector<Case> cases{
      {"key of another certificate",
       [&] { put("web.pem", web_.certPEM + testutil::CA().caPEM() + other, 0600); }, 0,
       Level::critical, {}, {"CRITICAL the private key does not match the certificate"}},
      {"separate key of another certificate", [&] { put("api.key", other, 0600); }, 1,
       Level::critical, {}, {"CRITICAL the private key does not match the certificate"}},
      {"serial other than the state's",
       [this] { dir_.write("state.json", R"({"serial_by_name": {"web": "0BAD", "api-1": ")" +
                                                          api_.serial + R"("}})"); },
       0, Level::warning, {"WARNING certificate serial " + web_.serial + " is not the serial 0BAD in the state file"}, {}},
      {"no serial recorded", [this] { dir_.write("state.json", "{}"); }, 0, Level::warning, {},
       {"WARNING no serial recorded in the state file"}},
      {"missing file", [this] { ::unlink((dir_ / "web.pem").c_str()); }, 0, Level::critical,
       {"CRITICAL file does not exist"}, {}},
      {"not PEM", [this] { put("web.pem", "just text\n", 0600); }, 0, Level::critical,
       {"CRITICAL not a PEM file: no PEM data"}, {}},
      {"key file without key", [this] { put("api.key", api_.certPEM, 0600); }, 1, Level::critical,
       {}, {}},
      {"certificate file without certificate", [this] { put("api.crt", api_.keyPEM, 0644); }, 1,
       Level::critical, {"CRITICAL no certificate in the file"}, {}},
      {"mode other than configured", [this] { put("web.pem", testutil::Full(web_), 0644); }, 0,
       Level::warning, {"WARNING mode 0644, the configuration gives 0600"}, {}},
      {"mode of a link's target",
       [this] {
         // The target gets the wrong mode on purpose. The inspection follows the link to find the
         // mode, and looks at the link itself only to add the remark about its target.
         put("real.pem", testutil::Full(web_), 0644);
         ::unlink((dir_ / "web.pem").c_str());
         // Creating a link fails if the name exists, so the deployed file has to be removed first.
         ASSERT_EQ(::symlink((dir_ / "real.pem").c_str(), (dir_ / "web.pem").c_str()), 0);
       },
       0, Level::warning, {"WARNING mode 0644, the configuration gives 0600 (the link's target, left alone)"}, {}},
      {"pipe in place of the key",
       [this] {
         ::unlink((dir_ / "api.key").c_str());
         // Opening a pipe for reading can block until a writer appears, so this case would hang if
         // the file type were not checked before the contents are read.
         ASSERT_EQ(::mkfifo((dir_ / "api.key").c_str(), 0600), 0);
       },
       1, Level::critical, {}, {}},
      {"link to /dev/zero in place of the certificate",
       [this] {
         ::unlink((dir_ / "web.pem").c_str());
         // This device never reports an end of file. The link is followed to a character device,
         // which is rejected before its mode is judged or any byte is read.
         ASSERT_EQ(::symlink("/dev/zero", (dir_ / "web.pem").c_str()), 0);
       },
       0, Level::critical, {"CRITICAL not a regular file"}, {}},
  };
  for (const Case& c : cases) {
    // Deploying before each spoil keeps the cases independent of their order. Since put unlinks
    // first, a link left by an earlier case is replaced and not written through to its target.
    deployAll();
    c.spoil();
    StatusReport r = status(daysBeforeWebExpires(60));
    const EntryStatus& e = r.entries[c.entry];
    EXPECT_EQ(e.level, c.want) << c.label;
    EXPECT_EQ(r.level, c.want) << c.label;
    // An empty fileProblems means the file texts are not compared, not that none are expected. The
    // cases that damage api.key have their problem on the second file, so there only the entry's
    // level shows it.
    if (!c.fileProblems.empty()) {
      EXPECT_EQ(messages(e.files[0].problems), c.fileProblems) << c.label;
    }
    EXPECT_EQ(messages(e.problems), c.entryProblems) << c.label;
  }
}

TEST_F(StatusTest, ReversedChainNamesTheLeafThatComesFirst) {
  deployAll();
  // The CA precedes the leaf, so it is not followed by its issuer. The key in the file is still
  // web's.
  put("web.pem", testutil::CA().caPEM() + web_.certPEM + web_.keyPEM, 0600);
  // Expiry is judged on the first certificate as well, here the CA's, while the clock still
  // follows web's; no level is checked for that reason.
  StatusReport r = status(daysBeforeWebExpires(60));
  const FileStatus& f = r.entries[0].files[0];
  // The first certificate is taken as the leaf: the CA, whose serial and key
  // are not web's.
  EXPECT_EQ(f.cert->order, x509::ChainOrder::unordered);
  EXPECT_EQ(r.entries[0].keyMatches, false);
  EXPECT_EQ(r.entries[0].stateMatches, false);
}

TEST_F(StatusTest, ConfiguredOwnerAndGroupAreCompared) {
  deployAll();
  // Numeric names are taken as ids, so the test needs no particular user or group on the machine.
  // Only web is configured, leaving api to show the case without expectations.
  cfg_.SSL[0].Access.Owner = "0";
  cfg_.SSL[0].Access.Group = "4242";
  cfg_.SSL[0].Access.Permissions.Mode = 0640;
  StatusReport r = status(daysBeforeWebExpires(60));
  const FileStatus& f = r.entries[0].files[0];
  EXPECT_EQ(f.expectedUID, 0);
  EXPECT_EQ(f.expectedGID, 4242);
  EXPECT_EQ(f.expectedMode, 0640u);
  // deployAll wrote the file with 0600, so changing only the configuration to 0640 is enough to
  // cause a mismatch.
  std::vector<std::string> want{"WARNING mode 0600, the configuration gives 0640"};
  // Run as root, the file already belongs to user 0 and the owner warning disappears. The list is
  // built in the order judgeAccess reports: mode, owner, group.
  if (::getuid() != 0) want.push_back("WARNING owner " + std::to_string(::getuid()) + ", configured 0");
  // The group found is read back from the report, because it depends on who runs the test.
  want.push_back("WARNING group " + std::to_string(*f.gid) + ", configured 4242");
  EXPECT_EQ(messages(f.problems), want);
  // Without owner and group nothing is expected: the daemon's user decides.
  EXPECT_FALSE(r.entries[1].files[0].expectedUID.has_value());
  EXPECT_FALSE(r.entries[1].files[0].expectedGID.has_value());
}

// status wants what the daemon writes: only the nine permission bits, and
// with an owner alone that owner's group (here the current user's, as the
// number names no user).
TEST_F(StatusTest, WantedModeAndGroupAreTheDaemons) {
  deployAll();
  struct Case {
    uint32_t permissions;
    mode_t onDisk;
    std::vector<std::string> problems;
  };
  // A configured 04640 loses its set-user-ID bit and expects 0640; a value with all 32 bits set
  // expects 0777. The mode found on disk keeps its special bits, so a file at 02640 differs from
  // the expected 0640 and is reported.
  const std::vector<Case> cases = {
      {04640, 0640, {}},
      {037777777777, 0777, {}},
      {02640, 02640, {"WARNING mode 2640, the configuration gives 0640"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permissions);
    // Only the owner is set, and it is the user running the test, so neither an owner nor a group
    // warning can mix with the mode's.
    cfg_.SSL[0].Access.Owner = std::to_string(::getuid());
    cfg_.SSL[0].Access.Permissions.Mode = c.permissions;
    put("web.pem", testutil::Full(web_), c.onDisk);
    StatusReport r = status(daysBeforeWebExpires(60));
    const FileStatus& f = r.entries[0].files[0];
    EXPECT_EQ(f.expectedGID, static_cast<int64_t>(::getgid()));
    EXPECT_EQ(messages(f.problems), c.problems);
  }
}

// An action the daemon still owes after a repair is a failure of the entries
// that name the unit.
TEST_F(StatusTest, OwedActionIsCritical) {
  deployAll();
  cfg_.SSL[1].Service = {config::Service{"nginx.service", "reload", config::ServiceAction::reload}};
  // The note lies beside the state file under the name Status derives from the state path. One
  // that fails to load counts as empty, so a mistake in this text would show up as a missing
  // problem and not as an error.
  dir_.write("state.json.owed", "quorvalin owed actions 1\nnginx.service\n");
  StatusReport r = status(daysBeforeWebExpires(60));
  // Web names no service, so the owed action does not touch it although both entries share the
  // note.
  EXPECT_EQ(r.entries[0].level, Level::ok);
  EXPECT_EQ(messages(r.entries[1].problems),
            (std::vector<std::string>{
                "CRITICAL service nginx.service still owes the action of a repair (it failed or was held back)"}));
  EXPECT_EQ(r.level, Level::critical);
}

// A hook a repair still owes is a failure of its entry; one no entry
// configures any more is owed to nobody.
TEST_F(StatusTest, OwedHookIsCritical) {
  deployAll();
  config::Hook push;
  push.Command = {"/usr/local/sbin/push-cert", "--pool", "web"};
  config::Hook other;
  other.Command = {"/bin/true"};
  cfg_.SSL[1].Exec = {push, other};
  // The first record is made with the same agent::owedHook call that inspectEntry looks up. The
  // second has the same command as api's other hook but belongs to another entry, so it must not
  // be counted for api.
  ASSERT_TRUE(state::SaveOwedHooks(dir_ / "state.json.owed-hooks",
                                   {agent::owedHook(cfg_.SSL[1], push), {"gone", {"/bin/true"}}})
                  .has_value());
  StatusReport r = status(daysBeforeWebExpires(60));
  EXPECT_EQ(r.entries[0].level, Level::ok);
  // Counts the configured hooks whether owed or not, so the two numbers differ here.
  EXPECT_EQ(r.entries[1].hooks, 2u);
  EXPECT_EQ(r.entries[1].owedHooks, 1u);
  // Only the first element of the command is shown; the arguments stay out of the message.
  EXPECT_EQ(messages(r.entries[1].problems),
            (std::vector<std::string>{"CRITICAL hook /usr/local/sbin/push-cert still owes its run after a repair (it "
                                      "failed or was refused)"}));
  EXPECT_EQ(r.level, Level::critical);
}

TEST_F(StatusTest, UnreadableStateFailsWithTheLoadersError) {
  deployAll();
  ::unlink((dir_ / "state.json").c_str());
  // A folder under the state file's name makes reading fail even for root, which removing the read
  // permission would not.
  ASSERT_EQ(::mkdir((dir_ / "state.json").c_str(), 0755), 0);
  // Calls Status directly, since the fixture's helper treats a failure as a test failure. The
  // clock does not matter: loading fails before any entry is inspected.
  auto r = Status(cfg_, dir_ / "state.json", StatusOptions{21, 7, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read state file " + (dir_ / "state.json") + ": read " + (dir_ / "state.json") +
                                  ": is a directory");
  ::rmdir((dir_ / "state.json").c_str());
  // The file can now be read but holds an unfinished JSON object, which moves the failure from
  // reading to decoding.
  dir_.write("state.json", "{");
  r = Status(cfg_, dir_ / "state.json", StatusOptions{21, 7, 0});
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared, as the remainder is the decoder's own wording.
  EXPECT_TRUE(r.error().text().starts_with("decode state file " + (dir_ / "state.json") + ": ")) << r.error().text();
}

// A folder at a target is never read: the daemon cannot put a file there.
TEST_F(StatusTest, FolderAtATargetIsCriticalAndAMissingStateIsNoError) {
  deployAll();
  ::unlink((dir_ / "state.json").c_str());
  ::unlink((dir_ / "web.pem").c_str());
  ASSERT_EQ(::mkdir((dir_ / "web.pem").c_str(), 0755), 0);
  StatusReport r = status(daysBeforeWebExpires(60));
  // A missing state file loads as an empty state, so Status succeeds; only the modification time
  // stays unset, because there is nothing to stat.
  EXPECT_FALSE(r.stateModified.has_value());
  EXPECT_EQ(r.entries[0].files[0].level, Level::critical);
  EXPECT_EQ(messages(r.entries[0].files[0].problems), std::vector<std::string>({"CRITICAL not a regular file"}));
  // The separate entry only lacks its state: WARNING; CRITICAL ranks above it.
  EXPECT_EQ(r.entries[1].level, Level::warning);
  EXPECT_EQ(r.level, Level::critical);
}

// A TLS server on 127.0.0.1 serving one of the test PKI's certificates.
struct TLSServer : tlsfake::Server {
  explicit TLSServer(const certsvc::Issued& leaf, int port = 0) : tlsfake::Server(leaf.cert.get(), leaf.key.get(), port) {}
};

using tlsfake::SilentListener;

// Adds deployed files, a probe timeout and a switch for probing to StatusTest, along with a
// certificate that shares web's serial but not its bytes.
class ServedStatusTest : public StatusTest {
 protected:
  void SetUp() override {
    // Writing to a connection the other side has closed raises SIGPIPE, which would end the whole
    // test program. The setting is process-wide, so the old handler is kept for TearDown.
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
    reset();
  }
  // The configuration and the files as SetUp leaves them.
  void reset() {
    // Assigns cfg_.SSL anew, which also drops the Verify settings of the previous case.
    StatusTest::SetUp();
    // The duration is in nanoseconds, so this is 5 seconds.
    cfg_.Server.Timeout = config::Duration{5'000'000'000};
    deployAll();
  }
  void TearDown() override { ::signal(SIGPIPE, oldPipe_); }

  // web's certificate signed again under its serial by the same CA.
  certsvc::Issued webReissued_ = testutil::CA().Reissue(web_);

  // Like status, but with probing as a parameter and the clock fixed 60 days before web's
  // certificate expires, so expiry does not blur the result of the probe.
  StatusReport probed(bool probe) {
    auto r = Status(cfg_, dir_ / "state.json", StatusOptions{21, 7, daysBeforeWebExpires(60), probe});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(StatusReport{});
  }

 private:
  sighandler_t oldPipe_ = SIG_DFL;
};

TEST_F(ServedStatusTest, ServedLeafIsHeldToTheDeployedFile) {
  // A loopback port with no listener refuses the connection at once, so this case does not wait
  // for the timeout.
  const std::string closed = "127.0.0.1:" + std::to_string(netutil::closedLoopbackPort());
  struct Case {
    std::string label;
    size_t entry;                    // 0: web, combined file; 1: api, cert and key files
    const certsvc::Issued* serves;   // null: nothing listens
    std::function<void()> spoil;     // of the deployed files, after deployAll
    Level want;
    std::optional<std::string> serial;
    std::optional<bool> matches;
    std::vector<std::string> entryProblems;  // {ADDR} stands for the address
  };
  // The re-issued certificate shows that the encoded bytes are compared and not the serials, hence
  // a message naming the same serial twice. For the replaced cert file the key mismatch comes
  // first, because judgeEntry runs before the probe.
  const std::vector<Case> cases{
      {"combined file served", 0, &web_, [] {}, Level::ok, web_.serial, true, {}},
      {"cert file served", 1, &api_, [] {}, Level::ok, api_.serial, true, {}},
      {"another certificate served", 0, &api_, [] {}, Level::critical, api_.serial, false,
       {"CRITICAL {ADDR} serves serial " + api_.serial + ", not the deployed certificate's " + web_.serial}},
      // Same serial, subject and key, other bytes: not what was deployed.
      {"deployed serial re-issued", 0, &webReissued_, [] {}, Level::critical, web_.serial, false,
       {"CRITICAL {ADDR} serves serial " + web_.serial + ", not the deployed certificate's " + web_.serial}},
      // The cert file is the one compared, whatever else the entry has.
      {"cert file replaced, old one still served", 1, &api_, [this] { put("api.crt", web_.certPEM, 0644); },
       Level::critical, api_.serial, false,
       {"CRITICAL the private key does not match the certificate",
        "CRITICAL {ADDR} serves serial " + api_.serial + ", not the deployed certificate's " + web_.serial}},
      {"nothing listening", 0, nullptr, [] {}, Level::critical, std::nullopt, std::nullopt,
       {"CRITICAL served certificate unknown: connect {ADDR}: connection refused"}},
      // The missing file is the file's CRITICAL; the served leaf is shown but
      // has nothing to be compared with.
      {"deployed file missing", 0, &web_, [this] { ::unlink((dir_ / "web.pem").c_str()); }, Level::critical,
       web_.serial, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    reset();
    c.spoil();
    std::unique_ptr<TLSServer> srv;
    // Lives for one iteration, so the server is still up for the later run in which probing is
    // off.
    if (c.serves != nullptr) srv = std::make_unique<TLSServer>(*c.serves);
    const std::string addr = srv ? srv->address() : closed;
    // Set after reset, which would otherwise wipe it, and after the server has started, since its
    // address is not known earlier.
    cfg_.SSL[c.entry].Verify.Connect = addr;
    cfg_.SSL[c.entry].Verify.ServerName = "web.example";

    StatusReport r = probed(true);
    const EntryStatus& e = r.entries[c.entry];
    EXPECT_EQ(e.level, c.want) << c.label;
    EXPECT_EQ(r.level, c.want) << c.label;
    ASSERT_TRUE(e.served.has_value()) << c.label;
    EXPECT_EQ(e.served->address, addr) << c.label;
    EXPECT_EQ(e.served->serverName, "web.example") << c.label;
    EXPECT_EQ(e.served->serial, c.serial) << c.label;
    EXPECT_EQ(e.served->matches, c.matches) << c.label;
    EXPECT_EQ(e.served->error.empty(), c.serves != nullptr) << c.label << ": " << e.served->error;
    std::vector<std::string> want;
    for (std::string m : c.entryProblems) {
      // The placeholder is 6 characters long and is filled in here because the port is only known
      // once the server runs.
      if (const size_t at = m.find("{ADDR}"); at != std::string::npos) m.replace(at, 6, addr);
      want.push_back(m);
    }
    EXPECT_EQ(messages(e.problems), want) << c.label;
    // The other entry has no address and is not probed.
    EXPECT_FALSE(r.entries[1 - c.entry].served.has_value()) << c.label;

    // Without probing the entry reads as if it had no address.
    cfg_.SSL[c.entry].Verify = {};
    // One run has probing on but no address, the other an address but probing off. Both must give
    // the same level and problems, including those of spoiled files.
    StatusReport plain = probed(true);
    cfg_.SSL[c.entry].Verify.Connect = addr;
    StatusReport skipped = probed(false);
    EXPECT_FALSE(skipped.entries[c.entry].served.has_value()) << c.label;
    EXPECT_EQ(skipped.level, plain.level) << c.label;
    EXPECT_EQ(messages(skipped.entries[c.entry].problems), messages(plain.entries[c.entry].problems)) << c.label;
    cfg_.SSL[c.entry].Verify = {};
  }
}

TEST_F(ServedStatusTest, AHangingHandshakeIsBoundByTheServerTimeout) {
  SilentListener silent;
  // 300 milliseconds, replacing the 5 seconds set by reset.
  cfg_.Server.Timeout = config::Duration{300'000'000};
  cfg_.SSL[0].Verify.Connect = silent.address();
  const auto start = std::chrono::steady_clock::now();
  StatusReport r = probed(true);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe really waited for its timeout; the upper one leaves ample
  // room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(r.entries[0].level, Level::critical);
  ASSERT_TRUE(r.entries[0].served.has_value());
  // The prefix tells a stalled handshake from a failed connection, whose text begins with
  // "connect".
  EXPECT_TRUE(r.entries[0].served->error.starts_with("tls handshake with " + silent.address() + ": "))
      << r.entries[0].served->error;
}

TEST(StatusTextTest, ModeOwnerAndGroupInTheirOwnColumnsWithNames) {
  // Fixed lookups keep the expected text independent of the machine's users and groups. An id
  // without a name is printed as the bare number.
  base::Replace users(userName, [](int64_t id) -> std::optional<std::string> {
    if (id == 0) return "root";
    return std::nullopt;
  });
  base::Replace groups(groupName, [](int64_t id) -> std::optional<std::string> {
    if (id == 33) return "www-data";
    return std::nullopt;
  });
  // The report is filled in by hand and nothing is judged, so the levels keep their default of OK.
  StatusReport r;
  EntryStatus e;
  e.name = "web";
  FileStatus f;
  f.path = "/etc/ssl/web.pem";
  f.role = agent::FileRole::full;
  f.exists = true;
  f.mode = 0640;
  f.uid = 0;
  f.gid = 33;
  FileStatus g = f;
  g.path = "/etc/ssl/api.pem";
  g.uid = 4242;
  g.gid = 4343;
  FileStatus missing;
  missing.path = "/etc/ssl/gone.pem";
  missing.role = agent::FileRole::full;
  e.files = {f, g, missing};
  r.entries = {e};
  const std::string text = StatusText(r, false);
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 5u) << text;
  // Columns are as wide as their longest cell plus two spaces: "root (0)" takes 8 characters, so
  // GROUP starts 10 after the start of OWNER, and "4242" is padded by 6.
  EXPECT_TRUE(lines[2].ends_with("MODE  OWNER     GROUP")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("0640  root (0)  www-data (33)")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with("0640  4242      4343")) << lines[4];
  // A file that was not found has no mode, owner or group, so its line ends with the level and no
  // trailing blanks.
  EXPECT_TRUE(lines[5].ends_with("OK")) << lines[5];
}

// The ranking differs from the enum's values, where unknown is 3 and critical 2; taking the larger
// number would put UNKNOWN above CRITICAL. The last case has the graver level first, so the result
// does not depend on the argument order.
TEST(Worse, CriticalOverUnknownOverWarningOverOK) {
  EXPECT_EQ(Worse(Level::ok, Level::warning), Level::warning);
  EXPECT_EQ(Worse(Level::unknown, Level::warning), Level::unknown);
  EXPECT_EQ(Worse(Level::unknown, Level::critical), Level::critical);
  EXPECT_EQ(Worse(Level::critical, Level::ok), Level::critical);
}

}  // namespace
}  // namespace quorvalin::overview
