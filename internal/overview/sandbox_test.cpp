#include "internal/overview/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/overview/check.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

namespace fs = std::filesystem;

// The packaged loop unit as installed, under a root in a temporary folder.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(QUORVALIN_LOOP_UNIT);
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    for (size_t at = unit.find("@sysconfdir@"); at != std::string::npos; at = unit.find("@sysconfdir@")) {
      unit.replace(at, 12, "/etc");
    }
    ASSERT_NE(unit.find("ProtectSystem=strict"), std::string::npos);
    put("lib/systemd/system/quorvalin.service", unit);
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    tempdir::spit(root_ / rel, text);
  }
  tempdir::TempDir root_;
};

TEST_F(SandboxTest, TheInstalledUnitAndItsDropIns) {
  auto plain = ReadUnitSandbox(root_.path());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->umask.has_value());
  EXPECT_EQ(*plain->umask, 0077u);
  struct Case {
    std::string dir;
    bool writable;
  };
  for (const Case& c : std::vector<Case>{{"/etc/ssl/quorvalin", true},
                                         {"/etc/ssl/quorvalin/sub", true},
                                         {"/etc/ssl/quorvalinx", false},
                                         {"/var/lib/quorvalin", true},
                                         {"/etc/haproxy/certs", false},
                                         {"/srv/certs", false},
                                         {"/etc/quorvalin", false}}) {
    EXPECT_EQ(WritableUnder(*plain, c.dir), c.writable) << c.dir;
  }

  // A drop-in in /etc adds a folder; one of the same name in /lib is hidden by
  // it; another in /lib applies after it by name and resets the list.
  put("etc/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=-/etc/haproxy/certs\n");
  put("lib/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=/srv/hidden\n");
  put("lib/systemd/system/quorvalin.service.d/zz-reset.conf",
      "[Unit]\nReadWritePaths=/not/a/service/key\n[Service]\nReadWritePaths=\nReadWritePaths=/srv/certs\nUMask=0022\n");
  auto dropped = ReadUnitSandbox(root_.path());
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->sources,
            (std::vector<std::string>{root_ / "lib/systemd/system/quorvalin.service",
                                      root_ / "etc/systemd/system/quorvalin.service.d/certs.conf",
                                      root_ / "lib/systemd/system/quorvalin.service.d/zz-reset.conf"}));
  EXPECT_EQ(*dropped->umask, 0022u);
  EXPECT_TRUE(WritableUnder(*dropped, "/srv/certs"));
  EXPECT_FALSE(WritableUnder(*dropped, "/srv/hidden"));
  EXPECT_FALSE(WritableUnder(*dropped, "/not/a/service/key"));
  EXPECT_FALSE(WritableUnder(*dropped, "/etc/haproxy/certs"));  // reset by zz-reset.conf
  EXPECT_TRUE(WritableUnder(*dropped, "/var/lib/quorvalin"));   // StateDirectory= survives

  EXPECT_FALSE(ReadUnitSandbox(root_.path(), "other.service").has_value());
}

TEST_F(SandboxTest, CheckWarnsWithTheDropInToAddAndTheUnitsMode) {
  tempdir::TempDir work;
  const std::string yaml = "server:\n  base_url: https://certs.corp.internal\nssl:\n"
                           "  - name: web\n    path: {full: " + work / "new/web.pem" + "}\n";
  auto cfg = config::Load(work.write("c.yaml", yaml));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  base::Context ctx;
  auto sandbox = ReadUnitSandbox(root_.path());
  std::vector<Finding> got = Check(ctx, **cfg, CheckOptions{.units = false, .configPath = {}, .sandbox = sandbox});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "folder " + work / "new" + " is read-only to the daemon under its unit (" +
                                root_ / "lib/systemd/system/quorvalin.service" +
                                "); add a drop-in /etc/systemd/system/quorvalin.service.d/certs.conf (and "
                                "quorvalin-once.service.d) holding \"[Service]\" and \"ReadWritePaths=" +
                                work / "new" + "\", then systemctl daemon-reload");
  EXPECT_EQ(got[1].message, "folder " + work / "new" +
                                " does not exist; the daemon will create it (mode 0700 under the unit's UMask=0077)");
  EXPECT_EQ(got[0].severity, Severity::warning);

  // Once the drop-in is there, only the mode remains to say.
  put("etc/systemd/system/quorvalin.service.d/certs.conf", "[Service]\nReadWritePaths=" + work.path() + "\n");
  got = Check(ctx, **cfg, CheckOptions{.units = false, .configPath = {}, .sandbox = ReadUnitSandbox(root_.path())});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].message.find("mode 0700"), std::string::npos) << got[0].message;
}

}  // namespace
}  // namespace quorvalin::overview
