/*
 * Writes small YAML files to a TempDir, runs Inspect on them and compares the problems found with
 * the expected keys, lines and texts. Load reads the same file where the two must agree: on the
 * values of a clean file, and on the error when there is no document. The order of problems is
 * checked too: those met while reading the file come first, those from the rules over the decoded
 * values after them. The expected line numbers count lines in the YAML literals, so a line added
 * to one moves all that follow. checkRules and LineOf are also tested alone, without a file.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/testutil_test.h"

namespace quorvalin::config {
namespace {

using testutil::TempDir;

// "LINE KEY: MESSAGE", one per problem.
std::vector<std::string> problemTexts(const Inspection& in) {
  // Leaves out the entry index, which ProblemsCarryTheirKeyLineAndEntry compares.
  std::vector<std::string> out;
  for (const Problem& p : in.problems) out.push_back(std::to_string(p.line) + " " + p.key + ": " + p.message);
  return out;
}

// One file with a mistake of every kind: what the daemon's loader reports one
// kind per run, inspection reports at once, each at its key and line, while
// the loader's own text stays what it was.
TEST(Inspect, ReportsEveryMistakeOfAFileInOneRun) {
  TempDir dir;
  const std::string path = dir.write("c.yaml",
                                     "server:\n"                         // 1
                                     "  base-url: https://certs.corp\n"  // 2
                                     "  timeout: 5x\n"                   // 3
                                     "timeout: 30s\n"                    // 4
                                     "sentry:\n"                         // 5
                                     "  debug: maybe\n"                  // 6
                                     "  debug: true\n"                   // 7
                                     "ssl:\n"                            // 8
                                     "  - name: web\n"                   // 9
                                     "    path: {cert: /etc/ssl/web.crt}\n"  // 10
                                     "    permissions: 640\n"                // 11
                                     "    access: {permissions: 8}\n"        // 12
                                     "    service:\n"                        // 13
                                     "      - name: nginx\n"                 // 14
                                     "        action: reload-or-restart\n"   // 15
                                     "  - path: {full: /etc/ssl/api.pem}\n"  // 16
                                     "    colour: blue\n");                  // 17
  // Mistakes in the file do not make Inspect fail: it returns a value that carries the problems
  // next to the decoded config.
  auto in = Inspect(path);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_EQ(problemTexts(*in),
            (std::vector<std::string>{
                "2 server.base-url: unknown key \"base-url\" in server; did you mean \"base_url\"?",
                "3 server.timeout: invalid duration \"5x\": unknown unit \"x\" in duration \"5x\"",
                "4 timeout: unknown key \"timeout\" at the top level; did you mean \"server.timeout\"? check the "
                "indentation",
                "7 sentry.debug: key given twice (first at line 6); the last one counts here, and the daemon refuses "
                "the file",
                "6 sentry.debug: wrong type: true or false wanted, !!str `maybe` found",
                "11 ssl[0].permissions: unknown key \"permissions\" in ssl[0]; did you mean "
                "\"ssl[0].access.permissions\"? check the indentation",
                "12 ssl[0].access.permissions: invalid permissions \"8\" (expected octal digits like 644): "
                "parsing \"8\": invalid syntax",
                "17 ssl[1].colour: unknown key \"colour\" in ssl[1]; the keys there are id, name, path, key_first, "
                "access, service, verify, pkcs12, exec",
                "1 server.base_url: server.base_url is required",
                "10 ssl[0].path: ssl[0].path: either full is set OR both cert and key are required",
                "15 ssl[0].service[0].action: ssl[0].service[0].action invalid: \"reload-or-restart\"",
                "16 ssl[1].name: ssl[1].name is required",
            }));
  // What was not refused is decoded, with the defaults applied.
  EXPECT_EQ(in->config->SSL.size(), 2u);
  EXPECT_EQ(in->config->Sentry.Debug, true);
  // The refused 5x does not stay behind as zero: the timeout ends up at 10 seconds, here in
  // nanoseconds.
  EXPECT_EQ(in->config->Server.Timeout.ns, 10'000'000'000);
  EXPECT_EQ(in->config->SSL[0].Access.Permissions.Mode, 0u);

  // The daemon's loader still stops at the refused duration, in its own words.
  auto loaded = Load(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "invalid duration \"5x\": unknown unit \"x\" in duration \"5x\"");
}

// Each problem carries its key path, line and ssl entry as data, from the rule
// or the reader that found it, whatever its text starts with: a reader's
// problem inside an entry keeps the entry, one after the list has none.
TEST(Inspect, ProblemsCarryTheirKeyLineAndEntry) {
  // What one problem must carry. entry is the index in the ssl list, or -1 for a problem outside
  // it.
  struct Want {
    std::string key;
    int line;
    int entry;
    std::string message;
  };
  TempDir dir;
  // The second entry holds most of the mistakes, so an index wrongly left at 0 would show. The
  // last key comes after the list, to check that the entry does not stick to what follows.
  const std::string path = dir.write("c.yaml",
                                     "server:\n"                              // 1
                                     "  base_url: https://certs.corp\n"       // 2
                                     "poll_interval: 1m\n"                    // 3
                                     "poll_splay: 2m\n"                       // 4
                                     "ssl:\n"                                 // 5
                                     "  - name: web\n"                        // 6
                                     "    path: {full: /etc/ssl/web.pem}\n"   // 7
                                     "  - name: api\n"                        // 8
                                     "    key_first: [yes]\n"                 // 9
                                     "    path: {cert: /etc/ssl/api.crt}\n"   // 10
                                     "    service:\n"                         // 11
                                     "      - {name: nginx, action: kill}\n"  // 12
                                     "    verify: {within: 1h}\n"             // 13
                                     "colour: blue\n");                       // 14
  auto in = Inspect(path);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  // Two problems from the reader, then four from the rules. The text for key_first names no entry,
  // yet its entry must be 1. poll_splay breaks its rule because 2m is more than the 1m of
  // poll_interval.
  const std::vector<Want> want = {
      {"ssl[1].key_first", 9, 1, "wrong type: true or false wanted, !!seq found"},
      {"colour", 14, -1,
       "unknown key \"colour\" at the top level; the keys there are server, poll_interval, "
       "poll_splay, sentry, ssl"},
      {"poll_splay", 4, -1, "poll_splay must be <= poll_interval"},
      {"ssl[1].path", 10, 1, "ssl[1].path: either full is set OR both cert and key are required"},
      {"ssl[1].service[0].action", 12, 1, "ssl[1].service[0].action invalid: \"kill\""},
      {"ssl[1].verify.within", 13, 1, "ssl[1].verify.within needs verify.connect"},
  };
  // Stops the test when the counts differ, as the loop below indexes both lists with the same i.
  ASSERT_EQ(in->problems.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(in->problems[i].key, want[i].key);
    EXPECT_EQ(in->problems[i].line, want[i].line);
    EXPECT_EQ(in->problems[i].entry, want[i].entry);
    EXPECT_EQ(in->problems[i].message, want[i].message);
  }
}

// The rules name their key themselves: a sink sees the key and entry each
// rule hands it, and the daemon's error is the same texts joined.
TEST(CheckRules, HandTheirKeyAndEntryToTheSink) {
  // Built in code rather than read from a file, so there are no lines to check, just keys, entries
  // and texts. Three things are wrong on purpose: no base_url, no name for the second entry, and a
  // service name that begins with "-".
  Config cfg;
  cfg.SSL.resize(2);
  cfg.SSL[0].Name = "web";
  cfg.SSL[0].Path.Full = "/etc/ssl/web.pem";
  cfg.SSL[1].Path.Full = "/etc/ssl/api.pem";
  cfg.SSL[1].Service.push_back(Service{.Name = "-nginx", .Action = "reload"});
  // Comes before the rules, so that they judge the filled-in values, as they do for a config read
  // from a file.
  cfg.applyDefaults();
  std::vector<Problem> got;
  // The sink is given a Problem by value and may move it away.
  cfg.checkRules([&got](Problem p) { got.push_back(std::move(p)); });
  std::vector<std::string> seen;
  for (const Problem& p : got) seen.push_back(std::to_string(p.entry) + " " + p.key + " | " + p.message);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "-1 server.base_url | server.base_url is required",
                      "1 ssl[1].name | ssl[1].name is required",
                      "1 ssl[1].service[0].name | ssl[1].service[0].name must not begin with \"-\": \"-nginx\"",
                  }));
  // validate joins the texts with newlines, in the order in which the sink received them.
  EXPECT_EQ(cfg.validate().error().text(), got[0].message + "\n" + got[1].message + "\n" + got[2].message);
}

TEST(Inspect, SuggestsTheKeyMeant) {
  struct Case {
    std::string yaml;  // below a valid server and one valid entry's name
    std::string want;
    int line = 6;
  };
  // Ends inside ssl[0] with its keys indented by four spaces, so a fragment indented the same way
  // goes on with that entry.
  const std::string base = "server:\n  base_url: https://certs.corp\nssl:\n  - name: web\n    path: {full: /x/w.pem}\n";
  // A suggested path keeps the indexes that are known where the mistake was made: from
  // ssl[0].service[0] it names ssl[0].access.permissions. With no service written, the list item
  // meant is unknown, and the path has empty brackets: ssl[0].service[].action.
  const std::vector<Case> cases = {
      // case and a slip of one letter
      {"    Key_First: true\n", "unknown key \"Key_First\" in ssl[0]; did you mean \"key_first\"?"},
      {"    acess: {owner: root}\n", "unknown key \"acess\" in ssl[0]; did you mean \"access\"?"},
      // a key of a mapping above, indented too deep
      {"    poll_interval: 5m\n",
       "unknown key \"poll_interval\" in ssl[0]; did you mean \"poll_interval\" at the top level? check the "
       "indentation"},
      // a key of a list item below, not indented enough
      {"    action: reload\n",
       "unknown key \"action\" in ssl[0]; did you mean \"ssl[0].service[].action\"? check the indentation"},
      // a key of the entry, in one of its services: the entry's index kept
      {"    service:\n      - name: nginx\n        permissions: \"0640\"\n",
       "unknown key \"permissions\" in ssl[0].service[0]; did you mean \"ssl[0].access.permissions\"? check the "
       "indentation",
       8},
      // misspelt and misplaced at once
      {"    conect: 127.0.0.1:443\n",
       "unknown key \"conect\" in ssl[0]; did you mean \"ssl[0].verify.connect\"? check the indentation"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto in = Inspect(dir.write("c.yaml", base + c.yaml));
    ASSERT_TRUE(in.has_value()) << in.error().text();
    // Exactly one: an unknown key must not lead to further problems. The owner below the misspelt
    // "acess", for example, is not reported as well.
    ASSERT_EQ(in->problems.size(), 1u) << c.yaml;
    EXPECT_EQ(in->problems[0].message, c.want);
    EXPECT_EQ(in->problems[0].line, c.line) << c.yaml;
  }
}

// A refused value is left at its zero; the rules do not report the zero as a
// second problem of the same key.
TEST(Inspect, ARefusedValueIsNotJudgedAgainByTheRules) {
  TempDir dir;
  auto in = Inspect(dir.write("c.yaml",
                              "server:\n  base_url: https://certs.corp\nssl:\n  name: web\n  path: {full: /x/w.pem}\n"));
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_EQ(problemTexts(*in), (std::vector<std::string>{"4 ssl: wrong type: a list wanted, !!map found"}));
}

TEST(Inspect, ACleanFileDecodesAsLoadDoes) {
  TempDir dir;
  // Valid, but written so that reading has work to do: spaces around the URL, permissions without
  // quotes, an action in capitals, and a service list in flow style on one line.
  const std::string path = dir.write("c.yaml",
                                     "server:\n  base_url: \" https://certs.corp \"\n  timeout: 45s\n"
                                     "ssl:\n  - name: web\n    path: {full: /etc/ssl/web.pem}\n"
                                     "    access: {permissions: 640, group: ssl-cert}\n"
                                     "    service: [{name: nginx, action: RELOAD}]\n");
  auto in = Inspect(path);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_TRUE(in->problems.empty());
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Compared with what Load gives and not with a literal, so this holds the two readers together
  // without fixing how the spaces are treated.
  EXPECT_EQ(in->config->Server.BaseURL, (*loaded)->Server.BaseURL);
  EXPECT_EQ(in->config->Server.Timeout, (*loaded)->Server.Timeout);
  EXPECT_EQ(in->config->SSL[0].Access.Permissions, (*loaded)->SSL[0].Access.Permissions);
  // RELOAD in the file comes out in lower case.
  EXPECT_EQ(in->config->SSL[0].Service[0].Action, "reload");
  // The service list is on one line, so the name inside it has the line of its key, 8; the entry
  // itself counts from its "- name" line, 5.
  EXPECT_EQ(in->lines.at("ssl[0].service[0].name"), 8);
  EXPECT_EQ(in->lines.at("ssl[0]"), 5);
}

TEST(Inspect, DeployHookProblemsAtTheirKeys) {
  TempDir dir;
  // Three hooks with different mistakes. The third one leaves out its timeout and gets no problem
  // for it, while the 0s written in the first is refused: an explicit zero is not the same as no
  // value.
  auto in = Inspect(dir.write("c.yaml",
                              "server:\n  base_url: https://certs.corp\nssl:\n"
                              "  - name: web\n"                  // 4
                              "    path: {full: /x/w.pem}\n"     // 5
                              "    exec:\n"                      // 6
                              "      - command: [push-cert]\n"   // 7
                              "        timeout: 0s\n"            // 8
                              "      - timeout: 5s\n"            // 9
                              "        shell: true\n"            // 10
                              "      - command: [/bin/true]\n"   // 11
                              "        on: sometimes\n"));       // 12
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_EQ(problemTexts(*in),
            (std::vector<std::string>{
                "10 ssl[0].exec[1].shell: unknown key \"shell\" in ssl[0].exec[1]; the keys there are command, "
                "timeout, on",
                "7 ssl[0].exec[0].command[0]: ssl[0].exec[0].command[0] must be an absolute path: \"push-cert\"",
                "8 ssl[0].exec[0].timeout: ssl[0].exec[0].timeout must be > 0",
                "9 ssl[0].exec[1].command: ssl[0].exec[1].command is required",
                "12 ssl[0].exec[2].on: ssl[0].exec[2].on invalid: \"sometimes\" (want changed or updated)",
            }));
}

// What leaves no document to look at ends inspection with the loader's text.
TEST(Inspect, FailsAsLoadDoesWithoutADocument) {
  // In turn: an empty file, a list that is not closed, and two documents in one file.
  const std::vector<std::string> files = {
      "",
      "server: [\n",
      "server:\n  base_url: https://x\n---\nssl: []\n",
  };
  for (const std::string& text : files) {
    TempDir dir;
    const std::string path = dir.write("c.yaml", text);
    auto in = Inspect(path);
    auto loaded = Load(path);
    ASSERT_FALSE(in.has_value()) << text;
    ASSERT_FALSE(loaded.has_value()) << text;
    // Compares the two texts with each other and spells neither out, so a new wording in one must
    // reach the other.
    EXPECT_EQ(in.error().text(), loaded.error().text());
  }
  auto missing = Inspect("/nonexistent/quorvalin.yaml");
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be read counts as the same kind of end: both give the same text for it.
  EXPECT_EQ(missing.error().text(), Load("/nonexistent/quorvalin.yaml").error().text());
}

TEST(LineOf, FallsBackToTheNearestKeyWritten) {
  // Holds nothing for ssl[1] or server, so that the lookups below have to fall back.
  const std::map<std::string, int> lines = {{"ssl", 3}, {"ssl[0]", 4}, {"ssl[0].path", 5}};
  EXPECT_EQ(LineOf(lines, "ssl[0].path"), 5);
  EXPECT_EQ(LineOf(lines, "ssl[0].path.full"), 5);
  EXPECT_EQ(LineOf(lines, "ssl[0].name"), 4);
  // ssl[1] has no line either, so the search goes on up to ssl and gives 3.
  EXPECT_EQ(LineOf(lines, "ssl[1].name"), 3);
  // 0 means no line: neither the key nor anything above it is in the map. An empty key gives the
  // same.
  EXPECT_EQ(LineOf(lines, "server.base_url"), 0);
  EXPECT_EQ(LineOf(lines, ""), 0);
}

}  // namespace
}  // namespace quorvalin::config
