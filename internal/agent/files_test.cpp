#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/files.h"
#include "internal/agent/ownership.h"
#include "internal/agent/pem.h"
#include "internal/agent/testutil_test.h"
#include "internal/base/replace.h"
#include "internal/testing/fsfault/fsfault.h"

namespace quorvalin::agent {
namespace {

using testutil::kCert;
using testutil::kChain;
using testutil::kKey;
using testutil::listDir;
using testutil::modeOf;
using testutil::slurp;
using testutil::statOf;

TEST(PEMTest, NormalizeAndJoin) {
  EXPECT_EQ(normalizePEM(" \t\r\n\v\fA\r\nB\r\n\n \u00a0\u2003"), "A\r\nB");
  EXPECT_EQ(normalizePEM("\n\n"), "");

  struct Case {
    std::vector<std::string> blocks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, "a\nb\nc\n"},
      {{"a", "", "c"}, "a\nc\n"},
      {{"  a\n\n", " \r\n", "\n c\r\n"}, "a\nc\n"},
      {{"a\r\nb"}, "a\r\nb\n"},
      {{"", " ", "\n"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPEM(c.blocks), c.want) << ::testing::PrintToString(c.blocks);
  }
}

class WriteFilesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;

  // The file output of an entry with a new serial, in the decision's order:
  // ownership, bytes, then the writer.
  static base::Result<bool> writeFiles(const config::SSLConfig& e, const api::CertDetail& d) {
    auto own = resolveOwnership(e.Access.Owner, e.Access.Group);
    if (!own) return base::fail(own.error());
    auto files = buildFiles(e, d);
    if (!files) return base::fail(files.error());
    std::vector<const OutputFile*> all;
    for (const OutputFile& f : *files) all.push_back(&f);
    auto replaced = replaceFiles(all, *own);
    if (!replaced) return base::fail(replaced.error());
    return std::find(replaced->begin(), replaced->end(), true) != replaced->end();
  }

  api::CertDetail detail(std::string cert = kCert, std::string chain = kChain, std::string key = kKey) {
    api::CertDetail d;
    d.Name = "web";
    d.Active = true;
    d.Cert = std::move(cert);
    d.Chain = std::move(chain);
    d.Key = std::move(key);
    return d;
  }
};

TEST_F(WriteFilesTest, BytesAndDefaultModesOfBothLayouts) {
  const std::string certBlock = kCert + "\n";
  const std::string chainBlock = kChain + "\n";
  const std::string keyBlock = kKey + "\n";
  struct Case {
    std::string label;
    bool full;
    bool keyFirst;
    api::CertDetail d;
    std::string wantFull, wantCert, wantKey;
  };
  const std::vector<Case> cases = {
      {"combined", true, false, detail(), certBlock + chainBlock + keyBlock, "", ""},
      {"combined no chain", true, false, detail(kCert, ""), certBlock + keyBlock, "", ""},
      {"combined key first", true, true, detail(), keyBlock + certBlock + chainBlock, "", ""},
      {"combined key first no chain", true, true, detail(kCert, " \n"), keyBlock + certBlock, "", ""},
      {"separate", false, false, detail(), "", certBlock + chainBlock, keyBlock},
      {"separate no chain", false, false, detail(kCert, ""), "", certBlock, keyBlock},
      // White space around each text goes, carriage returns inside stay.
      {"separate white space", false, false,
       detail("\r\n  " + kCert + "\r\n\n", "\t\n-----BEGIN CERTIFICATE-----\r\nQ0hBSU4=\r\n-----END CERTIFICATE-----\r\n",
              "\n\n" + kKey + " \n"),
       "", certBlock + "-----BEGIN CERTIFICATE-----\r\nQ0hBSU4=\r\n-----END CERTIFICATE-----\n", keyBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir out;
    config::SSLConfig e = c.full ? testutil::fullEntry("web", "", out / "sub/full.pem")
                                 : testutil::splitEntry("web", "", out / "sub/cert.pem", out / "sub/key.pem");
    e.KeyFirst = c.keyFirst;
    auto changed = writeFiles(e, c.d);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
    if (c.full) {
      EXPECT_EQ(listDir(out / "sub"), std::vector<std::string>{"full.pem"});
      EXPECT_EQ(slurp(out / "sub/full.pem"), c.wantFull);
      EXPECT_EQ(modeOf(out / "sub/full.pem"), 0600u);
    } else {
      EXPECT_EQ(listDir(out / "sub"), (std::vector<std::string>{"cert.pem", "key.pem"}));
      EXPECT_EQ(slurp(out / "sub/cert.pem"), c.wantCert);
      EXPECT_EQ(slurp(out / "sub/key.pem"), c.wantKey);
      EXPECT_EQ(modeOf(out / "sub/cert.pem"), 0644u);
      EXPECT_EQ(modeOf(out / "sub/key.pem"), 0600u);
    }
  }
}

// The chain and leaf files beside a key: each block normalised as the other
// files' blocks are, a chain file without a chain written empty (a reader of it
// finds no certificate rather than a stale chain).
TEST_F(WriteFilesTest, ChainAndLeafFiles) {
  const std::string rawChain = "\t\n-----BEGIN CERTIFICATE-----\r\nQ0hBSU4=\r\n-----END CERTIFICATE-----\r\n";
  struct Case {
    std::string label;
    api::CertDetail d;
    std::string wantChain, wantLeaf;
  };
  const std::vector<Case> cases = {
      {"with a chain", detail(), kChain + "\n", kCert + "\n"},
      {"without a chain", detail(kCert, " \n"), "", kCert + "\n"},
      {"white space", detail("\r\n  " + kCert + "\r\n\n", rawChain),
       "-----BEGIN CERTIFICATE-----\r\nQ0hBSU4=\r\n-----END CERTIFICATE-----\n", kCert + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir out;
    config::SSLConfig e;
    e.Name = "web";
    e.Path.Key = out / "web.key";
    e.Path.Chain = out / "web.chain";
    e.Path.Leaf = out / "web.leaf";
    auto layout = fileLayout(e);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].role, FileRole::key);
    EXPECT_EQ(layout[1].role, FileRole::chain);
    EXPECT_EQ(layout[2].role, FileRole::leaf);
    auto changed = writeFiles(e, c.d);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_EQ(listDir(out.path()), (std::vector<std::string>{"web.chain", "web.key", "web.leaf"}));
    EXPECT_EQ(slurp(out / "web.chain"), c.wantChain);
    EXPECT_EQ(slurp(out / "web.leaf"), c.wantLeaf);
    EXPECT_EQ(slurp(out / "web.key"), kKey + "\n");
    EXPECT_EQ(modeOf(out / "web.chain"), 0644u);
    EXPECT_EQ(modeOf(out / "web.leaf"), 0644u);
    EXPECT_EQ(modeOf(out / "web.key"), 0600u);
  }
}

TEST_F(WriteFilesTest, ConfiguredModeAndOwnershipApplyToEveryFile) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    std::string owner, group;
    uid_t uid;
    gid_t gid;
  };
  const std::vector<Case> cases = {
      {"daemon", "nogroup", 1, 65534},
      {"nobody", "", 65534, 65534},
      {"4321", "8765", 4321, 8765},
      {"", "daemon", ::getuid(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + ":" + c.group);
    testutil::TempDir out;
    config::SSLConfig split = testutil::splitEntry("web", "", out / "cert.pem", out / "key.pem");
    config::SSLConfig full = testutil::fullEntry("web", "", out / "full.pem");
    for (config::SSLConfig* e : {&split, &full}) {
      e->Access.Permissions.Mode = 0640;
      e->Access.Owner = c.owner;
      e->Access.Group = c.group;
      auto changed = writeFiles(*e, detail());
      ASSERT_TRUE(changed.has_value()) << changed.error().text();
    }
    for (const std::string& f : {out / "cert.pem", out / "key.pem", out / "full.pem"}) {
      struct stat st = statOf(f);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
      EXPECT_EQ(st.st_uid, c.uid) << f;
      EXPECT_EQ(st.st_gid, c.gid) << f;
    }
  }
}

TEST_F(WriteFilesTest, FailuresBeforeWritingTouchNoFile) {
  const std::string keyMsg =
      "certificate \"web\" did not include private key; configure server.agent_token and verify API key export policy";
  struct Case {
    std::string label;
    config::SSLConfig entry;
    api::CertDetail d;
    std::string err;
  };
  config::SSLConfig unknownOwner = testutil::fullEntry("web", "", dir / "out/full.pem");
  unknownOwner.Access.Owner = "no-such-user-qvl";
  config::SSLConfig unknownGroup = testutil::splitEntry("web", "", dir / "out/cert.pem", dir / "out/key.pem");
  unknownGroup.Access.Group = "no-such-group-qvl";
  const std::vector<Case> cases = {
      {"combined, empty key", testutil::fullEntry("web", "", dir / "out/full.pem"), detail(kCert, kChain, ""), keyMsg},
      {"separate, blank key", testutil::splitEntry("web", "", dir / "out/cert.pem", dir / "out/key.pem"),
       detail(kCert, kChain, " \r\n\t"), keyMsg},
      {"separate, no key path", testutil::splitEntry("web", "", dir / "out/cert.pem", ""), detail(),
       "path.cert and path.key are required when path.full is not set"},
      {"separate, no cert path", testutil::splitEntry("web", "", "", dir / "out/key.pem"), detail(),
       "path.cert and path.key are required when path.full is not set"},
      {"unknown owner", unknownOwner, detail(),
       "lookup user \"no-such-user-qvl\": user: unknown user no-such-user-qvl"},
      {"unknown group", unknownGroup, detail(),
       "lookup group \"no-such-group-qvl\": group: unknown group no-such-group-qvl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto changed = writeFiles(c.entry, c.d);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text(), c.err);
    EXPECT_FALSE(testutil::exists(dir / "out"));
  }
}

TEST_F(WriteFilesTest, UnchangedFilesKeepTheirModeAndOwner) {
  config::SSLConfig e = testutil::splitEntry("web", "", dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(writeFiles(e, detail()).value());

  // Someone changed mode and owner since; the configuration now asks for others.
  ASSERT_EQ(::chmod((dir / "cert.pem").c_str(), 0604), 0);
  ASSERT_EQ(::chmod((dir / "key.pem").c_str(), 0400), 0);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown((dir / "cert.pem").c_str(), 4321, 8765), 0);
  }
  const struct stat certBefore = statOf(dir / "cert.pem");
  const struct stat keyBefore = statOf(dir / "key.pem");
  e.Access.Permissions.Mode = 0640;
  e.Access.Owner = "daemon";
  e.Access.Group = "daemon";

  auto changed = writeFiles(e, detail("\n" + kCert, kChain + "\n\n", kKey));
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_FALSE(*changed);
  for (const auto& [path, before] : {std::pair{dir / "cert.pem", certBefore}, std::pair{dir / "key.pem", keyBefore}}) {
    struct stat after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino) << path;
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
    EXPECT_EQ(after.st_uid, before.st_uid) << path;
    EXPECT_EQ(after.st_gid, before.st_gid) << path;
  }
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(WriteFilesTest, OnlyTheDifferingFileIsReplaced) {
  config::SSLConfig e = testutil::splitEntry("web", "", dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(writeFiles(e, detail()).value());
  const ino_t certIno = statOf(dir / "cert.pem").st_ino;
  const ino_t keyIno = statOf(dir / "key.pem").st_ino;

  const std::string newKey = "-----BEGIN PRIVATE KEY-----\nTkVX\n-----END PRIVATE KEY-----";
  auto changed = writeFiles(e, detail(kCert, kChain, newKey));
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(statOf(dir / "cert.pem").st_ino, certIno);
  EXPECT_NE(statOf(dir / "key.pem").st_ino, keyIno);
  EXPECT_EQ(slurp(dir / "key.pem"), newKey + "\n");
}

// The real directory handle, its flushes counted by folder, each with the
// number of renames done when it came.
class CountedDirSync final : public fsatomic::Syncer {
 public:
  CountedDirSync(std::unique_ptr<fsatomic::Syncer> real, std::function<void()> onSync)
      : real_(std::move(real)), onSync_(std::move(onSync)) {}
  base::Status Close() override { return real_->Close(); }
  base::Status Sync() override {
    onSync_();
    return real_->Sync();
  }

 private:
  std::unique_ptr<fsatomic::Syncer> real_;
  std::function<void()> onSync_;
};

// After the renames, each folder a file was replaced in is flushed once, so
// that a power loss cannot take back a rename the state file then records; a
// folder in which nothing was replaced is not.
TEST_F(WriteFilesTest, EveryFolderAFileWasReplacedInIsFlushedOnceAfterTheRenames) {
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  struct Case {
    std::string label;
    config::SSLConfig entry;
    std::function<void()> before;       // files already in place
    std::map<std::string, int> syncs;   // folder -> flushes
    int renames;
  };
  const std::string certBytes = kCert + "\n" + kChain + "\n";
  const std::vector<Case> cases = {
      {"one combined file", testutil::fullEntry("web", "", a + "/web.pem"), [] {}, {{a, 1}}, 1},
      {"combined file in place", testutil::fullEntry("web", "", a + "/web.pem"),
       [&] { testutil::spit(a + "/web.pem", certBytes + kKey + "\n"); }, {}, 0},
      {"cert and key in one folder", testutil::splitEntry("web", "", a + "/c.pem", a + "/k.pem"), [] {}, {{a, 1}}, 2},
      {"cert and key in two folders", testutil::splitEntry("web", "", a + "/c.pem", b + "/k.pem"), [] {},
       {{a, 1}, {b, 1}}, 2},
      {"the key alone replaced", testutil::splitEntry("web", "", a + "/c.pem", b + "/k.pem"),
       [&] { testutil::spit(a + "/c.pem", certBytes); }, {{b, 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    c.before();
    int renames = 0;
    std::map<std::string, int> syncs;
    std::vector<int> renamesAtSync;
    base::Replace rn(fsatomic::renameFile, [&](const std::string& from, const std::string& to) {
      ++renames;
      return fsatomic::osRenameFile(from, to);
    });
    base::Replace od(fsatomic::openDir, [&](const std::string& p) -> base::Result<std::unique_ptr<fsatomic::Syncer>> {
      auto real = fsatomic::osOpenDir(p);
      if (!real) return real;
      return std::unique_ptr<fsatomic::Syncer>(std::make_unique<CountedDirSync>(std::move(*real), [&, p] {
        ++syncs[p];
        renamesAtSync.push_back(renames);
      }));
    });
    auto changed = writeFiles(c.entry, detail());
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_EQ(*changed, c.renames > 0);
    EXPECT_EQ(renames, c.renames);
    EXPECT_EQ(syncs, c.syncs);
    for (int seen : renamesAtSync) EXPECT_EQ(seen, c.renames);
  }
}

TEST_F(WriteFilesTest, FailedCertificateWriteSkipsTheKey) {
  testutil::spit(dir / "blocker", "a file where a directory is needed");
  config::SSLConfig e = testutil::splitEntry("web", "", dir / "blocker/cert.pem", dir / "keys/key.pem");
  auto changed = writeFiles(e, detail());
  ASSERT_FALSE(changed.has_value());
  // The atomic writer's error, unchanged: its own prefix over the system call's.
  const std::string blocker = dir / "blocker";
  EXPECT_EQ(changed.error().text(), "mkdir " + blocker + ": mkdir " + blocker + ": not a directory");
  EXPECT_FALSE(testutil::exists(dir / "keys"));
}

// A full disk while the key is written must not leave the new certificate beside
// the old key: either both files are replaced or neither is.
TEST_F(WriteFilesTest, FailedKeyWriteLeavesBothOldFilesAndNoTemporaryFile) {
  config::SSLConfig e = testutil::splitEntry("web", "", dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(writeFiles(e, detail()).value());
  const ino_t certIno = statOf(dir / "cert.pem").st_ino;
  const ino_t keyIno = statOf(dir / "key.pem").st_ino;

  int created = 0;
  int closes = 0;
  base::Replace ct(fsatomic::createTemp, [&](const std::string& d, const std::string& pattern)
                                             -> base::Result<std::unique_ptr<fsatomic::TempFile>> {
    auto real = fsatomic::osCreateTemp(d, pattern);
    if (!real || ++created < 2) return real;
    return std::unique_ptr<fsatomic::TempFile>(
        std::make_unique<fsfault::FaultyTemp>(std::move(*real), fsfault::TempFault::kWrite, closes));
  });
  const std::string newKey = "-----BEGIN PRIVATE KEY-----\nTkVX\n-----END PRIVATE KEY-----";
  auto changed = writeFiles(e, detail("-----BEGIN CERTIFICATE-----\nTkVX\n-----END CERTIFICATE-----", kChain,
                                             newKey));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text().rfind("write temp: write " + dir / ".tmp-qvl-", 0), 0u) << changed.error().text();
  EXPECT_EQ(created, 2);
  EXPECT_EQ(statOf(dir / "cert.pem").st_ino, certIno);
  EXPECT_EQ(statOf(dir / "key.pem").st_ino, keyIno);
  EXPECT_EQ(slurp(dir / "cert.pem"), kCert + "\n" + kChain + "\n");
  EXPECT_EQ(slurp(dir / "key.pem"), kKey + "\n");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

}  // namespace
}  // namespace quorvalin::agent
