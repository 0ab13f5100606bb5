#include "internal/overview/metrics.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

using tempdir::slurp;
using tempdir::TempDir;

// A report of two entries: web, deployed, and db, whose file is missing and
// whose path needs escaping.
StatusReport report() {
  StatusReport r;
  r.stateModified = 1700000000;
  EntryStatus web;
  web.name = "web";
  web.stateKey = "web";
  web.stateSerial = "0A1B";
  web.stateMatches = true;
  // False on purpose, so that the expected text holds a known 0 beside the unknown facts of db,
  // which give no sample.
  web.keyMatches = false;
  FileStatus f;
  f.path = "/etc/ssl/web.pem";
  f.role = agent::FileRole::full;
  f.exists = true;
  CertStatus c;
  c.facts.serial = "0A1B";
  // The quotes inside the subject check that certificate facts are escaped like paths are.
  c.facts.subject = "CN=web,O=Example \"Q\"";
  c.facts.notAfter = 1767225600;
  f.cert = c;
  web.files.push_back(f);
  EntryStatus db;
  db.name = "db";
  db.id = "main";
  // Differs from the name, so the expected labels entry="main" and name="db" show that entry
  // carries the state key.
  db.stateKey = "main";
  FileStatus missing;
  // Holds a double quote, a backslash and a line feed, the three characters that need escaping.
  // The file keeps its defaults otherwise, which stand for a missing file without a certificate.
  missing.path = "/srv/we\"ird\\dir\nx.pem";
  missing.role = agent::FileRole::cert;
  db.files.push_back(missing);
  r.entries = {web, db};
  return r;
}

// The web entry appears in each family but the state file's, which has no labels, while db appears
// only under file_present, with a 0. No probe family may show up, since neither entry has served
// facts.
TEST(RenderMetrics, FamiliesWithHelpTypeAndEscapedLabels) {
  EXPECT_EQ(RenderMetrics(report()),
            "# HELP quorvalin_certificate_not_after_timestamp_seconds Expiry (notAfter) of the certificate in a "
            "deployed file, as a Unix time.\n"
            "# TYPE quorvalin_certificate_not_after_timestamp_seconds gauge\n"
            "quorvalin_certificate_not_after_timestamp_seconds{entry=\"web\",name=\"web\",file=\"/etc/ssl/web.pem\","
            "role=\"full\"} 1767225600\n"
            "# HELP quorvalin_certificate_info Serial and subject of the certificate in a deployed file.\n"
            "# TYPE quorvalin_certificate_info gauge\n"
            "quorvalin_certificate_info{entry=\"web\",name=\"web\",file=\"/etc/ssl/web.pem\",role=\"full\","
            "serial=\"0A1B\",subject=\"CN=web,O=Example \\\"Q\\\"\"} 1\n"
            "# HELP quorvalin_file_present Whether a file the configuration names exists (1) or not (0).\n"
            "# TYPE quorvalin_file_present gauge\n"
            "quorvalin_file_present{entry=\"web\",name=\"web\",file=\"/etc/ssl/web.pem\",role=\"full\"} 1\n"
            "quorvalin_file_present{entry=\"main\",name=\"db\",file=\"/srv/we\\\"ird\\\\dir\\nx.pem\",role=\"cert\"} 0\n"
            "# HELP quorvalin_state_serial_info The serial the state file records for an entry.\n"
            "# TYPE quorvalin_state_serial_info gauge\n"
            "quorvalin_state_serial_info{entry=\"web\",name=\"web\",serial=\"0A1B\"} 1\n"
            "# HELP quorvalin_state_matches_files Whether every certificate file of an entry holds the serial the "
            "state file records.\n"
            "# TYPE quorvalin_state_matches_files gauge\n"
            "quorvalin_state_matches_files{entry=\"web\",name=\"web\"} 1\n"
            "# HELP quorvalin_key_matches_certificate Whether an entry's private key belongs to its certificate.\n"
            "# TYPE quorvalin_key_matches_certificate gauge\n"
            "quorvalin_key_matches_certificate{entry=\"web\",name=\"web\"} 0\n"
            "# HELP quorvalin_state_file_modified_timestamp_seconds Last modification of the state file, as a Unix "
            "time.\n"
            "# TYPE quorvalin_state_file_modified_timestamp_seconds gauge\n"
            "quorvalin_state_file_modified_timestamp_seconds 1700000000\n");
}

TEST(RenderMetrics, UnknownFactsLeaveTheirFamiliesOut) {
  StatusReport r = report();
  r.stateModified.reset();
  // With web gone and the state time reset, only db's missing file is left to report. The expected
  // text is therefore a single family, and headers without samples would make the comparison fail.
  r.entries.erase(r.entries.begin());
  EXPECT_EQ(RenderMetrics(r),
            "# HELP quorvalin_file_present Whether a file the configuration names exists (1) or not (0).\n"
            "# TYPE quorvalin_file_present gauge\n"
            "quorvalin_file_present{entry=\"main\",name=\"db\",file=\"/srv/we\\\"ird\\\\dir\\nx.pem\",role=\"cert\"} 0\n");
}

// The served facts are set directly, with no observation time, so the two probe time families must
// stay out of each expected text.
TEST(RenderMetrics, ProbeSeriesOnlyForEntriesWithAnAddress) {
  const std::string head =
      "# HELP quorvalin_certificate_probe_success Whether the daemon's last TLS probe of an entry's verify.connect "
      "address got a certificate (1) or not (0).\n"
      "# TYPE quorvalin_certificate_probe_success gauge\n";
  const std::string matchesHead =
      "# HELP quorvalin_certificate_served_matches Whether the daemon's last probe found an entry's verify.connect "
      "address serving the certificate it wrote.\n"
      "# TYPE quorvalin_certificate_served_matches gauge\n";
  struct Case {
    std::string label;
    ServedStatus served;
    std::string want;
  };
  // The cases cover each way the two series combine: success 1 with match 1, success 1 with match
  // 0, success 0 with match 0 although the match itself is unset, and success 1 with no match
  // family at all.
  const std::vector<Case> cases{
      {"serves the deployed leaf", {"127.0.0.1:8443", "", "0A1B", true, "", std::nullopt},
       head + "quorvalin_certificate_probe_success{entry=\"web\",name=\"web\"} 1\n" + matchesHead +
           "quorvalin_certificate_served_matches{entry=\"web\",name=\"web\"} 1\n"},
      {"serves another", {"127.0.0.1:8443", "", "0C0D", false, "", std::nullopt},
       head + "quorvalin_certificate_probe_success{entry=\"web\",name=\"web\"} 1\n" + matchesHead +
           "quorvalin_certificate_served_matches{entry=\"web\",name=\"web\"} 0\n"},
      {"unreachable",
       {"127.0.0.1:8443", "", std::nullopt, std::nullopt, "connect 127.0.0.1:8443: connection refused", std::nullopt},
       head + "quorvalin_certificate_probe_success{entry=\"web\",name=\"web\"} 0\n" + matchesHead +
           "quorvalin_certificate_served_matches{entry=\"web\",name=\"web\"} 0\n"},
      // Served, but the deployed file gave nothing to compare with.
      {"deployed leaf unknown", {"127.0.0.1:8443", "", "0A1B", std::nullopt, "", std::nullopt},
       head + "quorvalin_certificate_probe_success{entry=\"web\",name=\"web\"} 1\n"},
  };
  const std::string without = RenderMetrics(report());
  // The cut relies on report() setting stateModified: without that family find would return npos
  // and substr would throw.
  const std::string stateModifiedFamily = without.substr(without.find("# HELP quorvalin_state_file_modified"));
  for (const Case& c : cases) {
    StatusReport r = report();
    r.entries[0].served = c.served;
    // Between the entry families and the state file's; db, without an
    // address, has neither series.
    const std::string before = without.substr(0, without.size() - stateModifiedFamily.size());
    EXPECT_EQ(RenderMetrics(r), before + c.want + stateModifiedFamily) << c.label;
  }
}

TEST(RenderMetrics, OwedHooksCountedForEntriesWithHooks) {
  const std::string without = RenderMetrics(report());
  const std::string tail = without.substr(without.find("# HELP quorvalin_state_file_modified"));
  StatusReport r = report();
  r.entries[0].hooks = 1;
  r.entries[1].hooks = 3;
  r.entries[1].owedHooks = 2;
  EXPECT_EQ(RenderMetrics(r), without.substr(0, without.size() - tail.size()) +
                                  "# HELP quorvalin_hooks_owed Deploy hooks of an entry that a repair still owes "
                                  "(their last run failed or was refused).\n"
                                  "# TYPE quorvalin_hooks_owed gauge\n"
                                  "quorvalin_hooks_owed{entry=\"web\",name=\"web\"} 0\n"
                                  "quorvalin_hooks_owed{entry=\"main\",name=\"db\"} 2\n" +
                                  tail);
}

// Served facts read from the daemon's record: the address must still be the
// configured one, and the observation's time and age come with them.
TEST(AttachRecordedProbes, TakesTheOutcomeOfTheConfiguredAddressWithItsAge) {
  config::Config cfg;
  cfg.SSL.resize(2);
  cfg.SSL[0].Name = "web";
  cfg.SSL[0].Verify.Connect = "127.0.0.1:8443";
  cfg.SSL[0].Verify.ServerName = "web.example";
  cfg.SSL[1].Name = "db";
  cfg.SSL[1].ID = "main";
  struct Case {
    std::string label;
    state::Probes seen;
    std::string want;  // the probe families, as rendered
  };
  const auto times = [](int64_t at, int64_t age) {
    return "# HELP quorvalin_certificate_probe_timestamp_seconds When the daemon last probed an entry's "
           "verify.connect address, as a Unix time.\n"
           "# TYPE quorvalin_certificate_probe_timestamp_seconds gauge\n"
           "quorvalin_certificate_probe_timestamp_seconds{entry=\"web\",name=\"web\"} " +
           std::to_string(at) +
           "\n"
           "# HELP quorvalin_certificate_probe_age_seconds Seconds since the daemon last probed an entry's "
           "verify.connect address.\n"
           "# TYPE quorvalin_certificate_probe_age_seconds gauge\n"
           "quorvalin_certificate_probe_age_seconds{entry=\"web\",name=\"web\"} " +
           std::to_string(age) + "\n";
  };
  const std::string success =
      "# HELP quorvalin_certificate_probe_success Whether the daemon's last TLS probe of an entry's verify.connect "
      "address got a certificate (1) or not (0).\n"
      "# TYPE quorvalin_certificate_probe_success gauge\n"
      "quorvalin_certificate_probe_success{entry=\"web\",name=\"web\"} ";
  const std::string matches =
      "# HELP quorvalin_certificate_served_matches Whether the daemon's last probe found an entry's verify.connect "
      "address serving the certificate it wrote.\n"
      "# TYPE quorvalin_certificate_served_matches gauge\n"
      "quorvalin_certificate_served_matches{entry=\"web\",name=\"web\"} ";
  const std::vector<Case> cases{
      {"served the written leaf", {{{"web", {"127.0.0.1:8443", 1700000000, "0A1B", true, ""}}}},
       success + "1\n" + matches + "1\n" + times(1700000000, 86400)},
      {"served another", {{{"web", {"127.0.0.1:8443", 1700000000, "0C0D", false, ""}}}},
       success + "1\n" + matches + "0\n" + times(1700000000, 86400)},
      // The files hold 0A1B; a probe that saw it served vouches for them
      // whatever it was made for, one of another certificate does not.
      {"probe of an earlier deploy, files since rolled back to what it saw",
       {{{"web", {"127.0.0.1:8443", 1700000000, "0a1b", false, ""}}}},
       success + "1\n" + matches + "1\n" + times(1700000000, 86400)},
      {"probe of the deploy before, leaf since replaced", {{{"web", {"127.0.0.1:8443", 1700000000, "0099", true, ""}}}},
       success + "1\n" + matches + "0\n" + times(1700000000, 86400)},
      {"refused", {{{"web", {"127.0.0.1:8443", 1700080000, "", false, "connect 127.0.0.1:8443: connection refused"}}}},
       success + "0\n" + matches + "0\n" + times(1700080000, 6400)},
      // A clock set back since: no negative age.
      {"from the future", {{{"web", {"127.0.0.1:8443", 1700090000, "0A1B", true, ""}}}},
       success + "1\n" + matches + "1\n" + times(1700090000, 0)},
      {"another address", {{{"web", {"127.0.0.1:9443", 1700000000, "0A1B", true, ""}}}}, ""},
      // db has no verify.connect: an old outcome under its key is not shown.
      {"entry without an address", {{{"main", {"127.0.0.1:8443", 1700000000, "0A1B", true, ""}}}}, ""},
      {"nothing recorded", {}, ""},
  };
  StatusReport base = report();
  base.now = 1700086400;
  const std::string without = RenderMetrics(base);
  const std::string tail = without.substr(without.find("# HELP quorvalin_state_file_modified"));
  const std::string head = without.substr(0, without.size() - tail.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StatusReport r = base;
    AttachRecordedProbes(r, cfg, c.seen);
    EXPECT_FALSE(r.entries[1].served.has_value());
    EXPECT_EQ(RenderMetrics(r), head + c.want + tail);
    if (r.entries[0].served) {
      EXPECT_EQ(r.entries[0].served->serverName, "web.example");
    }
  }
}

TEST(EscapeLabelValue, EscapesAndKeepsTheTextValidUTF8) {
  // A valid two-byte character passes through unchanged.
  EXPECT_EQ(EscapeLabelValue("plain/ü"), "plain/ü");
  // The backslash, the quote and the line feed each become two characters, so seven characters
  // turn into ten.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  // The lone byte 0xFF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD. The space after
  // each escape also ends it: the b of "byte" is a hex digit and would otherwise be read as part
  // of the number.
  EXPECT_EQ(EscapeLabelValue("bad\xff byte"), "bad\xEF\xBF\xBD byte");
}

TEST(WriteTextfile, ReplacesTheFileWholeWithMode0644) {
  TempDir dir;
  const std::string path = dir / "quorvalin.prom";
  dir.write("quorvalin.prom", "old\n");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(WriteTextfile(path, "new 1\n").has_value());
  EXPECT_EQ(slurp(path), "new 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  dir.write("blocker", "");
  struct Case {
    std::string path;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "blocker/x.prom", "write " + (dir / "blocker/x.prom") + ": " + (dir / "blocker") + " is not a folder"},
           {dir / "typo/x.prom", "write " + (dir / "typo/x.prom") + ": folder " + (dir / "typo") +
                                     " does not exist; give the folder node_exporter's "
                                     "--collector.textfile.directory names"},
       }) {
    auto bad = WriteTextfile(c.path, "x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "typo"));
}

}  // namespace
}  // namespace quorvalin::overview
