/*
 * Tests the sandbox reader against the packaged units, and the findings that Check derives from
 * it. The fixture installs both units under lib in a temporary root; the cases then add drop-ins,
 * mostly under etc, read the sandboxes again and compare. The table-driven tests with several
 * drop-ins delete etc before each case, so cases stay independent while the packaged units remain.
 * Where messages hold file paths, the temporary root is replaced by "@" before comparing.
 */
#include "internal/overview/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/context.h"
#include "internal/base/replace.h"
#include "internal/config/config.h"
#include "internal/overview/check.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

namespace fs = std::filesystem;

// Reads a unit template and fills in its placeholder, as installing it would. A file that cannot
// be opened gives an empty string, which SetUp's assertions catch for the loop unit.
std::string packagedUnit(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str();
  for (size_t at = unit.find("@sysconfdir@"); at != std::string::npos; at = unit.find("@sysconfdir@")) {
    // 12 is the length of "@sysconfdir@". The replacement does not contain the placeholder, so
    // searching again from the start comes to an end.
    unit.replace(at, 12, "/etc");
  }
  return unit;
}

// The packaged loop and once units as installed, under a root in a temporary
// folder.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loop = packagedUnit(QUORVALIN_LOOP_UNIT);
    // The expectations below rest on these two settings of the packaged unit. If the packaging
    // changes, the tests stop here with a clear cause instead of failing case by case.
    ASSERT_NE(loop.find("ProtectSystem=strict"), std::string::npos);
    ASSERT_NE(loop.find("ProtectHome=yes"), std::string::npos);
    // lib/systemd/system is the last of the searched folders, so drop-ins placed under etc take
    // precedence over files of the same name here.
    put("lib/systemd/system/quorvalin.service", loop);
    put("lib/systemd/system/quorvalin-once.service", packagedUnit(QUORVALIN_ONCE_UNIT));
  }
  // rel is taken relative to the temporary root and must not start with a slash: appending an
  // absolute path with operator/ would replace the root. Missing parent folders are created first.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    tempdir::spit(root_ / rel, text);
  }
  tempdir::TempDir root_;
};

TEST_F(SandboxTest, TheInstalledUnitAndItsDropIns) {
  auto plain = ReadUnitSandbox(root_.path());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->unit, "quorvalin.service");
  ASSERT_TRUE(plain->umask.has_value());
  // Octal, as in the unit file: 0077 takes all access from group and others.
  EXPECT_EQ(*plain->umask, 0077u);
  using Kind = FolderAccess::Kind;
  // An empty setting goes with writable, since AccessUnder then returns a default FolderAccess
  // whose rule has no text.
  struct Case {
    std::string dir;
    Kind kind;
    std::string setting;  // the rule that decides, for a folder kept from the daemon
  };
  // Two rows check that matching stops at whole path components: "/etc/ssl/quorvalinx" is not
  // inside "/etc/ssl/quorvalin", nor "/homeless" inside "/home", so both fall back to the strict
  // rule on "/". In "/etc/quorvalin/certs" the ReadOnlyPaths= rule is named because its folder is
  // longer than "/".
  for (const Case& c : std::vector<Case>{{"/etc/ssl/quorvalin", Kind::writable, ""},
                                         {"/etc/ssl/quorvalin/sub", Kind::writable, ""},
                                         {"/etc/ssl/quorvalinx", Kind::readOnly, "ProtectSystem=strict"},
                                         {"/var/lib/quorvalin", Kind::writable, ""},
                                         {"/etc/haproxy/certs", Kind::readOnly, "ProtectSystem=strict"},
                                         {"/srv/certs", Kind::readOnly, "ProtectSystem=strict"},
                                         {"/etc/quorvalin/certs", Kind::readOnly, "ReadOnlyPaths=/etc/quorvalin"},
                                         {"/root/certs", Kind::hidden, "ProtectHome=yes"},
                                         {"/home/web/tls", Kind::hidden, "ProtectHome=yes"},
                                         {"/homeless", Kind::readOnly, "ProtectSystem=strict"}}) {
    const FolderAccess got = AccessUnder(*plain, c.dir);
    EXPECT_EQ(got.kind, c.kind) << c.dir;
    EXPECT_EQ(got.rule.setting, c.setting) << c.dir;
    // WritableUnder has to agree with the kind in each row, hidden and read-only both counting as
    // not writable.
    EXPECT_EQ(WritableUnder(*plain, c.dir), c.kind == Kind::writable) << c.dir;
  }

  // A drop-in in /etc adds a folder; one of the same name in /lib is hidden by
  // it; another in /lib applies after it by name and resets the list.
  put("etc/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=-/etc/haproxy/certs\n");
  // Same file name as the one in etc, which is searched first, so this text must not be read at
  // all; the sources and the "/srv/hidden" check below both show it.
  put("lib/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=/srv/hidden\n");
  // "zz-reset.conf" sorts after "certs.conf", so its empty assignment clears what that file opened
  // and only "/srv/certs" remains. The line under [Unit] must have no effect, since only [Service]
  // is read.
  put("lib/systemd/system/quorvalin.service.d/zz-reset.conf",
      "[Unit]\nReadWritePaths=/not/a/service/key\n[Service]\nReadWritePaths=\nReadWritePaths=/srv/certs\nUMask=0022\n");
  auto dropped = ReadUnitSandbox(root_.path());
  ASSERT_TRUE(dropped.has_value());
  // The order matters: the unit first, then the drop-ins by file name, although one lies in etc
  // and the other in lib.
  EXPECT_EQ(dropped->sources,
            (std::vector<std::string>{root_ / "lib/systemd/system/quorvalin.service",
                                      root_ / "etc/systemd/system/quorvalin.service.d/certs.conf",
                                      root_ / "lib/systemd/system/quorvalin.service.d/zz-reset.conf"}));
  // The drop-in's mask replaces the unit's 0077; masks are not combined.
  EXPECT_EQ(*dropped->umask, 0022u);
  EXPECT_TRUE(WritableUnder(*dropped, "/srv/certs"));
  // Would be true if the certs.conf in lib had been applied after the reset or merged with the one
  // in etc.
  EXPECT_FALSE(WritableUnder(*dropped, "/srv/hidden"));
  EXPECT_FALSE(WritableUnder(*dropped, "/not/a/service/key"));
  EXPECT_FALSE(WritableUnder(*dropped, "/etc/haproxy/certs"));  // reset by zz-reset.conf
  EXPECT_TRUE(WritableUnder(*dropped, "/var/lib/quorvalin"));   // StateDirectory= survives

  // Drop-ins and other units under the root do not count for a unit that has no file of its own.
  EXPECT_FALSE(ReadUnitSandbox(root_.path(), "other.service").has_value());
}

// ProtectHome=read-only leaves ReadWritePaths= in charge; yes and tmpfs hide
// the folders whatever it says; a later assignment replaces an earlier one.
TEST_F(SandboxTest, ProtectHomeHidesOrKeepsReadOnly) {
  using Kind = FolderAccess::Kind;
  struct Case {
    std::string dropIn;
    Kind kind;
  };
  // The packaged ProtectHome=yes applies unless a case replaces it, so the first case stays
  // hidden. With read-only, the rule on "/root" (5 characters) loses to "/root/certs" (11). With
  // no, only the strict rule on "/" is left, and the opened folder is longer than that too.
  const std::vector<Case> cases = {
      {"ReadWritePaths=/root/certs\n", Kind::hidden},
      {"ProtectHome=tmpfs\nReadWritePaths=/root/certs\n", Kind::hidden},
      {"ProtectHome=read-only\n", Kind::readOnly},
      {"ProtectHome=read-only\nReadWritePaths=/root/certs\n", Kind::writable},
      {"ProtectHome=no\nReadWritePaths=/root/certs\n", Kind::writable},
  };
  for (const Case& c : cases) {
    // All cases write the same file name, so each one takes the place of the last and no drop-in
    // of an earlier case lingers.
    put("etc/systemd/system/quorvalin.service.d/home.conf", "[Service]\n" + c.dropIn);
    auto sb = ReadUnitSandbox(root_.path());
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(AccessUnder(*sb, "/root/certs").kind, c.kind) << c.dropIn;
  }
}

// ReadWritePaths= and StateDirectory= are two lists: an empty ReadWritePaths=
// in a drop-in takes back every folder ReadWritePaths= opened, below /var/lib
// too, and leaves the state directories open.
TEST_F(SandboxTest, AnEmptyReadWritePathsResetsItsOwnListOnly) {
  using Kind = FolderAccess::Kind;
  struct Case {
    std::string label;
    // A vector of pairs keeps the files as listed, but it is their names that decide the order in
    // which they apply: a.conf before b.conf.
    std::vector<std::pair<std::string, std::string>> dropIns;  // file name, [Service] lines
    std::string dir;
    Kind kind;
  };
  // Without a matching open folder, "/var/lib/certs" falls under ProtectSystem=strict and is
  // read-only, so that kind is the sign that a reset worked. The last case opens the same folder
  // through StateDirectory= instead, after the ReadWritePaths= reset, and must be writable.
  const std::vector<Case> cases = {
      {"opened", {{"a.conf", "ReadWritePaths=/var/lib/certs\n"}}, "/var/lib/certs", Kind::writable},
      {"opened, then reset in the same file",
       {{"a.conf", "ReadWritePaths=/var/lib/certs\nReadWritePaths=\n"}},
       "/var/lib/certs",
       Kind::readOnly},
      {"opened, then reset by a later drop-in",
       {{"a.conf", "ReadWritePaths=/var/lib/certs /srv/certs\n"}, {"b.conf", "ReadWritePaths=\n"}},
       "/var/lib/certs",
       Kind::readOnly},
      {"the reset also takes the packaged folder",
       {{"b.conf", "ReadWritePaths=\n"}},
       "/etc/ssl/quorvalin",
       Kind::readOnly},
      {"the state directory survives the reset",
       {{"b.conf", "ReadWritePaths=\n"}},
       "/var/lib/quorvalin",
       Kind::writable},
      {"a state directory added after the reset",
       {{"a.conf", "ReadWritePaths=\nStateDirectory=certs\n"}},
       "/var/lib/certs",
       Kind::writable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the drop-ins of the previous case. The units themselves lie under lib and stay
    // installed.
    fs::remove_all(root_ / "etc");
    for (const auto& [name, lines] : c.dropIns) {
      // The cases hold only the assignments; without the section header in front they would be
      // ignored.
      put("etc/systemd/system/quorvalin.service.d/" + name, "[Service]\n" + lines);
    }
    auto sb = ReadUnitSandbox(root_.path());
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(AccessUnder(*sb, c.dir).kind, c.kind) << c.dir;
  }
}

// The once unit has drop-ins of its own: its own folder, that of its dash
// prefix, and that of every service; the loop unit's folder is not among them.
TEST_F(SandboxTest, EachUnitReadsItsOwnDropIns) {
  // One drop-in per kind of folder, each opening a different path, so that the writable paths tell
  // which folders a unit has read.
  put("etc/systemd/system/quorvalin.service.d/a.conf", "[Service]\nReadWritePaths=/srv/loop\n");
  put("etc/systemd/system/quorvalin-once.service.d/b.conf", "[Service]\nReadWritePaths=/srv/once\n");
  // "quorvalin-once" has a dash and therefore reads "quorvalin-.service.d". The loop unit's name
  // has none, so this folder is not one of its own.
  put("etc/systemd/system/quorvalin-.service.d/c.conf", "[Service]\nReadWritePaths=/srv/prefix\n");
  put("etc/systemd/system/service.d/d.conf", "[Service]\nReadWritePaths=/srv/every\n");
  std::vector<UnitSandbox> both = ReadDaemonSandboxes(root_.path());
  ASSERT_EQ(both.size(), 2u);
  // The order follows kDaemonUnits, and the loop below depends on it: index 0 is the loop unit,
  // index 1 the once unit.
  EXPECT_EQ(both[0].unit, "quorvalin.service");
  EXPECT_EQ(both[1].unit, "quorvalin-once.service");
  struct Case {
    std::string dir;
    bool loop, once;
  };
  // Each row checks both units, so a drop-in that leaks into the other unit fails just as one that
  // is not read.
  for (const Case& c : std::vector<Case>{{"/srv/loop", true, false},
                                         {"/srv/once", false, true},
                                         {"/srv/prefix", false, true},
                                         {"/srv/every", true, true}}) {
    EXPECT_EQ(WritableUnder(both[0], c.dir), c.loop) << c.dir;
    EXPECT_EQ(WritableUnder(both[1], c.dir), c.once) << c.dir;
  }
  // Only the unit file goes; its drop-ins stay in etc. They must not bring the unit back into the
  // list.
  fs::remove(root_ / "lib/systemd/system/quorvalin-once.service");
  both = ReadDaemonSandboxes(root_.path());
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].unit, "quorvalin.service");
}

// What check says of a target folder under both units: one finding per unit
// that keeps the folder from the daemon, naming the unit and the one thing to
// do; a missing folder either gets made by the daemon or, where a unit keeps
// it out, has to be made first.
TEST_F(SandboxTest, CheckJudgesTheFolderUnderEachUnit) {
  struct Case {
    std::string label;
    std::string target;                              // the entry's path.full
    std::vector<std::pair<std::string, std::string>> dropIns;  // path under root, text
    bool exists;                                     // whether the target's folder exists
    // Compared as a whole and in order, one message per unit at most, the loop unit's first; an
    // empty list means Check has nothing to say.
    std::vector<std::string> want;                   // "@" stands for the root
  };
  // The paths inside the messages begin with the temporary root, which differs between runs; the
  // loop below turns it into "@" before comparing.
  const std::string loopFile = "@/lib/systemd/system/quorvalin.service";
  const std::string onceFile = "@/lib/systemd/system/quorvalin-once.service";
  const std::string loopDropIn = "add a drop-in /etc/systemd/system/quorvalin.service.d/certs.conf holding ";
  const std::string onceDropIn = "add a drop-in /etc/systemd/system/quorvalin-once.service.d/certs.conf holding ";
  // Each unit is judged by itself. Opening a folder for the loop unit leaves the once unit's
  // finding standing, and in the home folder case only the loop unit still hides "/root/tls". For
  // missing folders the modes follow from the masks: 0777 without the bits of 0077 is 0700, and
  // without those of 0022 it is 0755. Units with the same mask share one statement, units with
  // different masks get one each.
  const std::vector<Case> cases = {
      {"the packaged folder", "/etc/ssl/quorvalin/web.pem", {}, true, {}},
      {"read-only under both",
       "/etc/haproxy/certs/web.pem",
       {},
       true,
       {"folder /etc/haproxy/certs is read-only to the daemon under quorvalin.service (ProtectSystem=strict in " +
            loopFile + "); " + loopDropIn +
            "\"[Service]\" and \"ReadWritePaths=/etc/haproxy/certs\", then systemctl daemon-reload",
        "folder /etc/haproxy/certs is read-only to the daemon under quorvalin-once.service (ProtectSystem=strict in " +
            onceFile + "); " + onceDropIn +
            "\"[Service]\" and \"ReadWritePaths=/etc/haproxy/certs\", then systemctl daemon-reload"}},
      {"a drop-in on the loop unit only",
       "/etc/haproxy/certs/web.pem",
       {{"etc/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=/etc/haproxy/certs\n"}},
       true,
       {"folder /etc/haproxy/certs is read-only to the daemon under quorvalin-once.service (ProtectSystem=strict in " +
        onceFile + "); " + onceDropIn +
        "\"[Service]\" and \"ReadWritePaths=/etc/haproxy/certs\", then systemctl daemon-reload"}},
      {"a home folder",
       "/root/tls/web.pem",
       {{"etc/systemd/system/quorvalin-once.service.d/home.conf",
         "[Service]\nProtectHome=read-only\nReadWritePaths=/root/tls\n"}},
       true,
       {"folder /root/tls is hidden from the daemon under quorvalin.service (ProtectHome=yes in " + loopFile + "); " +
        loopDropIn +
        "\"[Service]\", \"ProtectHome=read-only\" and \"ReadWritePaths=/root/tls\", then systemctl daemon-reload"}},
      {"missing under a read-only folder",
       "/srv/certs/web.pem",
       {{"etc/systemd/system/quorvalin-once.service.d/certs.conf", "[Service]\nReadWritePaths=/srv\n"}},
       false,
       {"folder /srv/certs does not exist and is read-only to the daemon under quorvalin.service "
        "(ProtectSystem=strict in " +
        loopFile + "), so the daemon cannot create it; run mkdir -p /srv/certs, then " + loopDropIn +
        "\"[Service]\" and \"ReadWritePaths=/srv/certs\", then systemctl daemon-reload"}},
      {"missing under a folder both units open",
       "/srv/certs/web.pem",
       {{"etc/systemd/system/service.d/certs.conf", "[Service]\nReadWritePaths=/srv\n"}},
       false,
       {"folder /srv/certs does not exist; the daemon will create it (mode 0700 under the UMask=0077 of "
        "quorvalin.service and quorvalin-once.service)"}},
      {"missing, with units of different masks",
       "/srv/certs/web.pem",
       {{"etc/systemd/system/service.d/certs.conf", "[Service]\nReadWritePaths=/srv\n"},
        {"etc/systemd/system/quorvalin-once.service.d/mask.conf", "[Service]\nUMask=0022\n"}},
       false,
       {"folder /srv/certs does not exist; the daemon will create it (mode 0700 under quorvalin.service "
        "(UMask=0077), mode 0755 under quorvalin-once.service (UMask=0022))"}},
  };
  tempdir::TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ / "etc");
    for (const auto& [rel, text] : c.dropIns) put(rel, text);
    // The folder that has to be writable is the target's parent, not the target file itself.
    const std::string dir = fs::path(c.target).parent_path().string();
    // The host's folders are put in place: the test must not depend on them.
    base::Replace facts(folderFacts, [&](const std::string& p) {
      // Only the folder under test depends on the case, and its three facts go together; every
      // other path reports all three as true, so it should cause no finding of its own.
      if (p == dir) return FolderFacts{c.exists, c.exists, c.exists};
      return FolderFacts{true, true, true};
    });
    // The smallest configuration with one entry; the target goes into path.full, the key that the
    // findings must name.
    auto cfg = config::Load(work.write("c.yaml", "server:\n  base_url: https://certs.corp.internal\nssl:\n"
                                                 "  - name: web\n    path: {full: " + c.target + "}\n"
                                                 "    verify: {pair: true}\n"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    base::Context ctx;
    // The sandboxes are read afresh for each case, after its drop-ins are written, and from the
    // temporary root, so units installed on the host play no part.
    const CheckOptions options{.units = false, .configPath = {}, .sandboxes = ReadDaemonSandboxes(root_.path())};
    std::vector<std::string> got;
    for (const Finding& f : Check(ctx, **cfg, options)) {
      // Applies to each finding without filtering, so an unrelated one fails the case here and
      // again in the comparison of the lists.
      EXPECT_EQ(f.severity, Severity::warning) << f.message;
      EXPECT_EQ(f.key, "ssl[0].path.full");
      std::string msg = f.message;
      // Replaces every occurrence, as a message can name more than one file. It ends because "@"
      // does not contain the root's path.
      for (size_t at = msg.find(root_.path()); at != std::string::npos; at = msg.find(root_.path())) {
        msg.replace(at, root_.path().size(), "@");
      }
      got.push_back(msg);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The once unit's TimeoutStartSec= bounds a whole run, the wait for the
// served certificate included; the loop keeps its watchdog fed while it waits.
TEST_F(SandboxTest, VerifyWaitLongerThanTheOnceUnitsStartTimeOut) {
  struct Case {
    std::string label;
    // The value of verify.within, set against the once unit's start limit.
    std::string within;
    std::string dropIn;  // quorvalin-once.service.d/time.conf, or ""
    std::vector<std::string> want;
  };
  // The limit that holds when a case has no usable drop-in, in the form the sandbox reader records
  // it: the assignment, then the file it came from.
  const std::string packaged = "TimeoutStartSec=15min in @/lib/systemd/system/quorvalin-once.service";
  // Only a wait strictly longer than the limit is reported: 15m against 15min passes, 20m does
  // not. A bare 90 counts as seconds, so 2m exceeds it. Infinity removes the bound. Two million
  // weeks are about 1.2e21 nanoseconds, more than a signed 64-bit count holds (about 9.2e18), yet
  // must still act as a limit above 20m. The last value is rejected, so the packaged 15min stays
  // in force and is the one named.
  const std::vector<Case> cases = {
      {"shorter", "10m", "", {}},
      {"equal", "15m", "", {}},
      {"longer", "20m", "",
       {"verify.within 20m0s is longer than quorvalin-once.service allows a whole run (" + packaged +
        "): systemd stops the once run during the wait; shorten verify.within or raise TimeoutStartSec= in a "
        "drop-in"}},
      {"raised by a drop-in", "20m", "[Service]\nTimeoutStartSec=1h 30min\n", {}},
      {"lowered by a drop-in, in seconds", "2m", "[Service]\nTimeoutStartSec=90\n",
       {"verify.within 2m0s is longer than quorvalin-once.service allows a whole run (TimeoutStartSec=90 in "
        "@/etc/systemd/system/quorvalin-once.service.d/time.conf): systemd stops the once run during the wait; "
        "shorten verify.within or raise TimeoutStartSec= in a drop-in"}},
      {"no bound", "20m", "[Service]\nTimeoutStartSec=infinity\n", {}},
      // Past what nanoseconds hold, yet a bound systemd takes.
      {"raised past a million years", "20m", "[Service]\nTimeoutStartSec=1000000w 1000000w\n", {}},
      // Past systemd's own counter of microseconds: it ignores the line.
      {"raised past what systemd counts", "20m", "[Service]\nTimeoutStartSec=99999999999w\n",
       {"verify.within 20m0s is longer than quorvalin-once.service allows a whole run (" + packaged +
        "): systemd stops the once run during the wait; shorten verify.within or raise TimeoutStartSec= in a "
        "drop-in"}},
  };
  tempdir::TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ / "etc");
    // With no drop-in the packaged limit applies unchanged.
    if (!c.dropIn.empty()) put("etc/systemd/system/quorvalin-once.service.d/time.conf", c.dropIn);
    // Every folder reports all its facts as true, so the target folder does not depend on the
    // host.
    base::Replace facts(folderFacts, [](const std::string&) { return FolderFacts{true, true, true}; });
    auto cfg = config::Load(work.write(
        "c.yaml", "server:\n  base_url: https://certs.corp.internal\nssl:\n"
                  "  - name: web\n    path: {full: /etc/ssl/quorvalin/web.pem}\n"
                  "    verify: {pair: true, connect: \"127.0.0.1:443\", within: " + c.within + "}\n"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    base::Context ctx;
    const CheckOptions options{.units = false, .configPath = {}, .sandboxes = ReadDaemonSandboxes(root_.path())};
    std::vector<std::string> got;
    for (const Finding& f : Check(ctx, **cfg, options)) {
      // This test looks at one key only, unlike the folder test above, so findings about other
      // settings do not disturb the comparison.
      if (f.key != "ssl[0].verify.within") continue;
      std::string msg = f.message;
      for (size_t at = msg.find(root_.path()); at != std::string::npos; at = msg.find(root_.path())) {
        msg.replace(at, root_.path().size(), "@");
      }
      got.push_back(msg);
    }
    // For the cases that expect nothing, this proves only that no finding has this key.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvalin::overview
