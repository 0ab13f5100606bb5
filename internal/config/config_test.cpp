/*
 * Runs configuration texts through Load and checks either the filled Config or the exact wording
 * of the refusal. Most tests hand a YAML string to loadText or loadError, while the file tests
 * build real files, links and pipes in a temporary directory and call Load on their paths. A few
 * replace readFile, newYAMLDecoder or effectiveUID through a scoped base::Replace guard, which
 * must be gone before the next Load that needs the real function. Because whole error texts are
 * compared, rewording a message or reordering the rules in the loader means changing the tables
 * here as well.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/replace.h"
#include "internal/base/version.h"
#include "internal/config/testutil_test.h"
#include "internal/testing/rootns/rootns.h"

namespace quorvalin::config {
namespace {

using testutil::kValidBase;
using testutil::loadError;
using testutil::loadText;
using testutil::TempDir;

// One row of the error tables: a complete YAML stream and the refusal it must produce.
struct ErrorCase {
  // Printed beside a mismatch, since the rows share one assertion and could not be told apart
  // otherwise.
  const char* name;
  std::string yaml;
  // The whole text is compared, including the line breaks between gathered errors, so an extra or
  // missing error fails the row as surely as a wrong one.
  std::string error;
};

// Uses EXPECT and not ASSERT, so one failing row does not hide the results of the rows after it.
void expectErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(c.yaml), c.error) << c.name;
  }
}

// The server, polling and sentry values here differ from their defaults (45s against 10s, 16
// against 8, 1m against 5m, each sentry switch turned the other way), so a key that was dropped
// while decoding would show up as its default and fail.
TEST(Load, ReturnsTheConfiguredValues) {
  auto cfg = loadText(
      "server:\n"
      "  base_url: https://certs.example.net/base\n"
      "  timeout: 45s\n"
      "  agent_token: secret-token\n"
      "  parallel: 0x10\n"
      "poll_interval: 1m\n"
      "sentry:\n"
      "  dsn: https://key@errors.example.net/7\n"
      "  debug: true\n"
      "  stacktrace: False\n"
      "  sample: 0.25\n"
      "  tracing: FALSE\n"
      "  default_pii: false\n"
      "  release: 2.0.0\n"
      "  environment: staging\n"
      "  logs: false\n"
      "  sync_transport: TRUE\n"
      "ssl:\n"
      "  - id: web-1\n"
      "    name: web\n"
      "    path:\n"
      "      full: /etc/ssl/web.pem\n"
      "    key_first: true\n"
      "    access:\n"
      "      permissions: 0600\n"
      "      owner: www-data\n"
      "      group: \"33\"\n"
      "    service:\n"
      "      - name: nginx.service\n"
      "        action: reload\n"
      "      - name: haproxy.service\n"
      "  - name: mail\n"
      "    path: {cert: /etc/ssl/mail.crt, key: /etc/ssl/mail.key}\n");
  // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
  // result that holds a value. ASSERT is needed because the next line dereferences the result.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  // The first star opens the result and the second the unique_ptr inside it. The reference stays
  // valid only as long as cfg, which owns the Config.
  const Config& c = **cfg;
  EXPECT_EQ(c.Server.BaseURL, "https://certs.example.net/base");
  EXPECT_EQ(c.Server.Timeout.String(), "45s");
  EXPECT_EQ(c.Server.AgentToken, "secret-token");
  // The text 0x10 is read as hexadecimal, 1 * 16 + 0, and 16 lies within the permitted 1 to 64.
  EXPECT_EQ(c.Server.Parallel, 16);
  EXPECT_EQ(c.PollInterval.String(), "1m0s");
  EXPECT_EQ(c.Sentry.DSN, "https://key@errors.example.net/7");
  EXPECT_EQ(c.Sentry.Debug, true);
  EXPECT_EQ(c.Sentry.StackTrace, false);
  EXPECT_EQ(c.Sentry.Sample, 0.25);
  EXPECT_EQ(c.Sentry.Tracing, false);
  EXPECT_EQ(c.Sentry.DefaultPII, false);
  EXPECT_EQ(c.Sentry.Release, "2.0.0");
  EXPECT_EQ(c.Sentry.Environment, "staging");
  EXPECT_EQ(c.Sentry.Logs, false);
  EXPECT_EQ(c.Sentry.SyncTransport, true);
  // The size is asserted before the list is indexed, since reading past a shorter list would be
  // undefined behaviour and not a clean test failure.
  ASSERT_EQ(c.SSL.size(), 2u);
  const SSLConfig& web = c.SSL[0];
  EXPECT_EQ(web.ID, "web-1");
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Path.Full, "/etc/ssl/web.pem");
  EXPECT_TRUE(web.KeyFirst);
  // The digits 0600 are taken as octal: the expected literal 0600u is also octal, 384 in decimal,
  // read and write for the owner alone.
  EXPECT_EQ(web.Access.Permissions.Mode, 0600u);
  EXPECT_EQ(web.Access.Owner, "www-data");
  // A numeric group is held as text. Validation only checks that such a number is in the range of
  // a file id; it does not turn the field into a number.
  EXPECT_EQ(web.Access.Group, "33");
  ASSERT_EQ(web.Service.size(), 2u);
  EXPECT_EQ(web.Service[0].Name, "nginx.service");
  EXPECT_EQ(web.Service[0].Action, "reload");
  EXPECT_EQ(web.Service[1].Name, "haproxy.service");
  // The haproxy entry writes no action. applyDefaults passes the empty text through
  // normalizeServiceAction, which yields this word, so later code finds an explicit action.
  EXPECT_EQ(web.Service[1].Action, "reload_or_restart");
  const SSLConfig& mail = c.SSL[1];
  EXPECT_EQ(mail.Name, "mail");
  EXPECT_EQ(mail.Path.Cert, "/etc/ssl/mail.crt");
  EXPECT_EQ(mail.Path.Key, "/etc/ssl/mail.key");
  EXPECT_FALSE(mail.KeyFirst);
  // Mode 0 here means that no permissions were written; applyDefaults does not replace it with a
  // mode of its own.
  EXPECT_EQ(mail.Access.Permissions.Mode, 0u);
  EXPECT_TRUE(mail.Service.empty());
}

// Two halves: a minimal file shows what the defaults are, then a file with zero-like values shows
// that setIfUnset looks at whether an optional holds a value and not at the value itself.
TEST(Load, FillsDefaultsOnlyWhereNothingWasSet) {
  auto defaulted = loadText(kValidBase);
  ASSERT_TRUE(defaulted.has_value()) << defaulted.error().text();
  const Config& d = **defaulted;
  // An absent timeout arrives as 0 ns and is replaced by 10'000'000'000 ns, printed as 10s. The
  // poll interval works the same way, 300'000'000'000 ns being 5m0s, so for both keys a written
  // zero cannot be told from an absent one.
  EXPECT_EQ(d.Server.Timeout.String(), "10s");
  EXPECT_EQ(d.Server.Parallel, 8);
  EXPECT_EQ(d.PollInterval.String(), "5m0s");
  EXPECT_EQ(d.Sentry.DSN, "");
  EXPECT_EQ(d.Sentry.Debug, false);
  EXPECT_EQ(d.Sentry.StackTrace, true);
  EXPECT_EQ(d.Sentry.Sample, 1.0);
  EXPECT_EQ(d.Sentry.Tracing, true);
  EXPECT_EQ(d.Sentry.DefaultPII, true);
  // Compared with the version constant and not a literal, so a new release does not require an
  // edit here.
  EXPECT_EQ(d.Sentry.Release, base::kVersion);
  EXPECT_EQ(d.Sentry.Environment, "production");
  EXPECT_EQ(d.Sentry.Logs, true);
  EXPECT_EQ(d.Sentry.SyncTransport, false);
  EXPECT_EQ(d.SSL[0].Access.Permissions.Mode, 0u);
  EXPECT_FALSE(d.SSL[0].KeyFirst);

  // Values that equal a zero are still set values and stay; null is no value.
  auto kept = loadText(std::string(kValidBase) +
                       "sentry:\n"
                       "  debug: false\n"
                       "  stacktrace: false\n"
                       "  sample: 0\n"
                       "  release: \"\"\n"
                       "  environment: \"  development \"\n"
                       "  logs: ~\n"
                       "  tracing:\n");
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  const SentryConfig& s = (*kept)->Sentry;
  // Debug would be false by default as well; StackTrace and Sample below are the telling checks,
  // because their defaults are true and 1.0 and would overwrite the written values if zero counted
  // as unset.
  EXPECT_EQ(s.Debug, false);
  EXPECT_EQ(s.StackTrace, false);
  EXPECT_EQ(s.Sample, 0.0);
  // An empty string is a set value for the optional release, so the program version does not take
  // its place.
  EXPECT_EQ(s.Release, "");
  // The blanks survive because applyDefaults trims only the DSN within the sentry block; release
  // and environment are kept as written.
  EXPECT_EQ(s.Environment, "  development ");
  // A null leaves the optional empty, whether spelled as a tilde or by writing nothing after the
  // colon as for tracing, so the default of true is filled in afterwards.
  EXPECT_EQ(s.Logs, true);
  EXPECT_EQ(s.Tracing, true);
}

// Trimming happens in applyDefaults, after decoding and before validation, so the rules and the
// rest of the program see the bare names and paths.
TEST(Load, TrimsNamesPathsAndNormalisesActions) {
  // \u3000 (ideographic space) and \u00a0 (no-break space) are white space too.
  auto cfg = loadText(
      "server:\n"
      "  base_url: \"\\t https://certs.example.net \\u3000\"\n"
      "  agent_token: \" tok \\n\"\n"
      "sentry:\n"
      "  dsn: \"\\u00a0https://k@e.example.net/1 \"\n"
      "ssl:\n"
      "  - id: \" a \"\n"
      "    name: \"\\u2003web\\u2003\"\n"
      "    path: {full: \" /f \", cert: \" /c \", key: \" /k \"}\n"
      "    access: {owner: \" root \", group: \" wheel \"}\n"
      "    service:\n"
      "      - {name: \" nginx \", action: \" Reload \"}\n"
      "      - {name: a, action: RELOAD_OR_RESTART}\n"
      "      - {name: b, action: \"\"}\n"
      "      - {name: c, action: \"\\tNONE\"}\n"
      "      - {name: d, action: ReStArT}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  const Config& c = **cfg;
  // The doubled backslashes hand the escapes to the YAML reader, which turns them into a real tab
  // and U+3000 inside the quoted text. Both ends are then stripped, one of an ASCII blank and one
  // of a multi-byte one.
  EXPECT_EQ(c.Server.BaseURL, "https://certs.example.net");
  EXPECT_EQ(c.Server.AgentToken, "tok");
  EXPECT_EQ(c.Sentry.DSN, "https://k@e.example.net/1");
  const SSLConfig& e = c.SSL.at(0);
  EXPECT_EQ(e.ID, "a");
  EXPECT_EQ(e.Name, "web");
  // Full, cert and key may be given together: the path rule asks for full or the cert and key
  // pair, and does not forbid having both.
  EXPECT_EQ(e.Path.Full, "/f");
  EXPECT_EQ(e.Path.Cert, "/c");
  EXPECT_EQ(e.Path.Key, "/k");
  EXPECT_EQ(e.Access.Owner, "root");
  EXPECT_EQ(e.Access.Group, "wheel");
  ASSERT_EQ(e.Service.size(), 5u);
  EXPECT_EQ(e.Service[0].Name, "nginx");
  // Actions are lowered in case as well as trimmed, unlike names and paths, where case is kept.
  EXPECT_EQ(e.Service[0].Action, "reload");
  EXPECT_EQ(e.Service[1].Action, "reload_or_restart");
  // An empty action falls back to the same word as an absent one, whereas a written none (the next
  // check) is an action of its own and stays.
  EXPECT_EQ(e.Service[2].Action, "reload_or_restart");
  EXPECT_EQ(e.Service[3].Action, "none");
  EXPECT_EQ(e.Service[4].Action, "restart");
}

// Covers which scalar spellings a number field and a text field accept. The sample key serves as
// the number field, so each value in the table must also lie between 0.0 and 1.0 to get past
// validation.
TEST(Load, ScalarTypesFollowTheCoreSchema) {
  struct Case {
    // Pasted unquoted after the key, so the reader decides its type from the spelling alone.
    std::string value;
    double sample;
  };
  // Integers (decimal, octal, hexadecimal) and floats all fill a float field.
  const Case samples[] = {
      {"1", 1.0},     {"0", 0.0},       {"0.5", 0.5},     {"+0.5", 0.5},   {".5", 0.5},
      {"5e-1", 0.5},  {"0o1", 1.0},     {"0x1", 1.0},     {"00", 0.0},     {"1.", 1.0},
      {"!!float 1", 1.0},
      // Beyond the double range in the small direction: zero.
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1e-400", 0.0},
      {"-0.0", 0.0},
  };
  // The value 1e-400 is smaller than any double can hold and becomes 0 without an error, which the
  // range rule accepts. The opposite direction, 1e400, becomes infinity and is refused; the
  // validation table has that case.
  for (const auto& c : samples) {
    auto cfg = loadText(std::string(kValidBase) + "sentry:\n  sample: " + c.value + "\n");
    ASSERT_TRUE(cfg.has_value()) << c.value << ": " << cfg.error().text();
    // Negative zero compares equal to 0.0, so the sign is not examined here; for the same reason
    // the rule against values below 0.0 lets it through.
    EXPECT_EQ((*cfg)->Sentry.Sample, c.sample) << c.value;
  }
  // Any scalar fills a text field exactly as written.
  const std::string texts[] = {"30", "0x1E", "true", "1.5", ".inf", "0o17", "'~'", "\"null\""};
  // Unquoted 30 and 0x1E keep their spelling instead of being turned into numbers and printed
  // again. The quoted tilde and null are ordinary text; unquoted they would count as no value and
  // the version default would appear instead.
  const std::string want[] = {"30", "0x1E", "true", "1.5", ".inf", "0o17", "~", "null"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    auto cfg = loadText(std::string(kValidBase) + "sentry:\n  release: " + texts[i] + "\n");
    ASSERT_TRUE(cfg.has_value()) << texts[i] << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->Sentry.Release, want[i]);
  }
}

// Load decodes twice: once into the Config and once into nothing, where only the end of the stream
// counts as success. An empty file therefore fails at the first step with EOF, while a further
// document, even an empty one, fails at the second.
TEST(Load, StreamShapeErrors) {
  const std::string valid(kValidBase);
  expectErrors({
      {"empty file", "", "EOF"},
      {"only a comment", "# nothing here\n", "EOF"},
      {"two documents", valid + "---\nserver: {}\n", "config must contain exactly one YAML document"},
      {"empty second document", valid + "---\n", "config must contain exactly one YAML document"},
      {"second document end marker", valid + "...\n---\n# empty\n",
       "config must contain exactly one YAML document"},
      {"second document does not parse", valid + "---\nserver: [\n",
       "yaml: line 9: did not find expected node content while parsing a flow node"},
      {"first document does not parse", "server:\n  base_url: [\n",
       "yaml: line 3: did not find expected node content while parsing a flow node"},
      {"bad indentation", "server:\n  - a\n  b: 1\n",
       "yaml: line 3: did not find expected '-' indicator while parsing a block collection"},
      {"map value in a plain scalar", "server: a: b\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"unterminated double quote", "server:\n  base_url: \"https://x\nssl: []\n",
       "yaml: line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"unterminated single quote", valid + "sentry:\n  release: &r 'it''s\n",
       "yaml: line 8: found unexpected end of stream while scanning a quoted scalar"},
      {"explicit tag that does not fit", "server:\n  base_url: !!int abc\n",
       "yaml: line 2: cannot decode !!str `abc` as a !!int"},
      {"explicit bool tag", "sentry:\n  release: !!bool yes\n",
       "yaml: line 2: cannot decode !!str `yes` as a !!bool"},
  });
}

// Unlike syntax errors, these mistakes do not stop the decoder: it goes on and returns them
// together in one error, each with its line, so a file with several mistakes is reported in one
// go.
TEST(Load, GathersUnknownRepeatedAndMistypedKeys) {
  // Values quoted in a message are cut when longer than ten characters: the eleven letters
  // abcdefghijk appear as the first seven and three dots, the ten letters abcdefghij in full. A
  // mapping with a repeated key is the exception to gathering, as its bogus key and its mistyped
  // timeout go unreported.
  expectErrors({
      {"unknown key under server", "server:\n  base_url: x\n  url: y\n",
       "yaml: unmarshal errors:\n  line 3: field url not found in type config.ServerConfig"},
      {"keys are case-sensitive", "Server: {}\n",
       "yaml: unmarshal errors:\n  line 1: field Server not found in type config.Config"},
      {"unknown keys at every level",
       "extra: 1\n"
       "sentry: {dsn: x, level: 2}\n"
       "ssl:\n"
       "  - name: a\n"
       "    path: {full: /f, bundle: /c}\n"
       "    access: {mode: 1}\n"
       "    service:\n"
       "      - {name: n, when: now}\n",
       "yaml: unmarshal errors:\n"
       "  line 1: field extra not found in type config.Config\n"
       "  line 2: field level not found in type config.SentryConfig\n"
       "  line 5: field bundle not found in type config.SSLPathConfig\n"
       "  line 6: field mode not found in type config.AccessConfig\n"
       "  line 8: field when not found in type config.Service"},
      {"repeated key names its first line",
       "server:\n  base_url: a\n  timeout: 5s\n  base_url: b\n  base_url: c\n",
       "yaml: unmarshal errors:\n"
       "  line 4: mapping key \"base_url\" already defined at line 2\n"
       "  line 5: mapping key \"base_url\" already defined at line 2"},
      {"a mapping with a repeated key is not decoded further",
       "server:\n  base_url: a\n  base_url: b\n  bogus: 1\n  timeout: [1]\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"base_url\" already defined at line 2"},
      {"quoted and plain spellings of a key are the same key", "server: {}\n\"server\": {}\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"server\" already defined at line 1"},
      {"every spelling of null is the same key", "server:\n  ~: 1\n  null: 2\n  NULL: 3\n",
       "yaml: unmarshal errors:\n"
       "  line 3: mapping key \"\" already defined at line 2\n"
       "  line 4: mapping key \"\" already defined at line 2"},
      {"wrong types",
       "server:\n"
       "  base_url: [a]\n"
       "  agent_token: {a: 1}\n"
       "  parallel: 2.5\n"
       "sentry:\n"
       "  debug: yes\n"
       "  stacktrace: \"true\"\n"
       "  sample: \"0.5\"\n"
       "  tracing: 1\n"
       "  logs: abcdefghijk\n"
       "  default_pii: abcdefghij\n"
       "  environment: [prod]\n"
       "ssl: {name: a}\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string\n"
       "  line 4: cannot unmarshal !!float `2.5` into int\n"
       "  line 6: cannot unmarshal !!str `yes` into bool\n"
       "  line 7: cannot unmarshal !!str `true` into bool\n"
       "  line 8: cannot unmarshal !!str `0.5` into float64\n"
       "  line 9: cannot unmarshal !!int `1` into bool\n"
       "  line 10: cannot unmarshal !!str `abcdefg...` into bool\n"
       "  line 11: cannot unmarshal !!str `abcdefghij` into bool\n"
       "  line 12: cannot unmarshal !!seq into string\n"
       "  line 13: cannot unmarshal !!map into []config.SSLConfig"},
      {"wrong record shapes",
       "server: https://certs.example.net\n"
       "sentry: [1]\n"
       "ssl:\n"
       "  - just-a-name\n"
       "  - name: b\n"
       "    path: /etc/ssl/b.pem\n"
       "    access: [root]\n"
       "    key_first: 1.5\n"
       "    service: nginx\n"
       "  - name: c\n"
       "    service: [nginx]\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `https:/...` into config.ServerConfig\n"
       "  line 2: cannot unmarshal !!seq into config.SentryConfig\n"
       "  line 4: cannot unmarshal !!str `just-a-...` into config.SSLConfig\n"
       "  line 6: cannot unmarshal !!str `/etc/ss...` into config.SSLPathConfig\n"
       "  line 7: cannot unmarshal !!seq into config.AccessConfig\n"
       "  line 8: cannot unmarshal !!float `1.5` into bool\n"
       "  line 9: cannot unmarshal !!str `nginx` into []config.Service\n"
       "  line 11: cannot unmarshal !!str `nginx` into config.Service"},
      {"infinities and local tags are named", "sentry:\n  debug: .inf\n  logs: !custom on\n  tracing: ~x\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!float `.inf` into bool\n"
       "  line 3: cannot unmarshal !custom `on` into bool\n"
       "  line 4: cannot unmarshal !!str `~x` into bool"},
      {"a document that is a scalar", "just some text\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just so...` into config.Config"},
      {"a document that is a list", "- server\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"a key that is not a scalar", "? [a]\n: 1\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 1: field  not found in type config.Config"},
      {"a cut never splits the quote marks", "sentry:\n  debug: \"é\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `é` into bool"},
  });
}

// Unlike the timeout and the poll interval, the splay has no default to fill in: absent, null and
// 0s all end as 0 ns, a value the rules accept.
TEST(Load, PollSplayIsAnOptionalDuration) {
  struct Case {
    const char* what;
    std::string line;
    // The expected length in nanoseconds, for instance 1m30s = 90 * 1'000'000'000.
    int64_t want;
  };
  // The accepted forms include a bare whole number, read as seconds, and text with blanks around
  // it, which are dropped before parsing.
  const std::vector<Case> cases = {
      {"absent", "", 0},
      {"null", "poll_splay: ~\n", 0},
      {"text with blanks", "poll_splay: \" 1m30s \"\n", 90'000'000'000},
      {"whole seconds", "poll_splay: 45\n", 45'000'000'000},
      {"zero", "poll_splay: 0s\n", 0},
  };
  for (const Case& c : cases) {
    // Writing the key before the base text puts it at the top level of the document.
    auto cfg = loadText(c.line + std::string(kValidBase));
    ASSERT_TRUE(cfg.has_value()) << c.what << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->PollSplay.ns, c.want) << c.what;
    // Guards against the two similar keys being mixed up: setting the splay must leave the
    // interval at its own default.
    EXPECT_EQ((*cfg)->PollInterval.String(), "5m0s") << c.what;
  }
  // Only the outer blanks are dropped. A blank between number and unit becomes part of the unit
  // and is refused.
  EXPECT_EQ(loadError("poll_splay: 30 s\n" + std::string(kValidBase)),
            R"(invalid duration "30 s": unknown unit " s" in duration "30 s")");
}

// A duration or permission text that cannot be parsed ends the decoding, and its error replaces
// whatever had been gathered before it.
TEST(Load, HookErrorIsReturnedAlone) {
  // In the first row the unknown key bogus and the list given for base_url come before the bad
  // duration, yet neither is mentioned. The value 1.5 fails because a number without a unit must
  // be whole; in the second row 9 is not an octal digit.
  expectErrors({
      {"unknown key before a bad duration",
       "bogus: 1\nserver:\n  base_url: [x]\n  timeout: 1.5\nunknown: 2\n",
       R"(invalid duration "1.5": missing unit in duration "1.5")"},
      {"bad permissions after type errors",
       "sentry: {debug: maybe}\nssl:\n  - access: {permissions: 9}\n",
       R"(invalid permissions "9" (expected octal digits like 644): parsing "9": invalid syntax)"},
  });
}

// Null is treated as if the key had not been written, for a scalar, a whole block and a list
// alike, so the defaults apply in the usual way.
TEST(Load, NullLeavesFieldsAsIfAbsent) {
  auto cfg = loadText(
      "server:\n"
      "  base_url: https://certs.example.net\n"
      "  timeout: null\n"
      "  agent_token: ~\n"
      "poll_interval:\n"
      "sentry: ~\n"
      "ssl:\n"
      "  - name: web\n"
      "    id: !!null\n"
      "    path: {full: /f}\n"
      "    access:\n"
      "    service: ~\n"
      "  - ~\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  const Config& c = **cfg;
  // A null timeout leaves 0 ns behind, which applyDefaults turns into 10s before the rule that it
  // must be above zero is checked.
  EXPECT_EQ(c.Server.Timeout.String(), "10s");
  EXPECT_EQ(c.Server.AgentToken, "");
  EXPECT_EQ(c.PollInterval.String(), "5m0s");
  // With the whole block null the defaults still reach each sentry field, because withDefaults
  // fills a copy of an empty SentryConfig.
  EXPECT_EQ(c.Sentry.Release, base::kVersion);
  // A null list item is left out.
  ASSERT_EQ(c.SSL.size(), 1u);
  // An id of null is empty, which is allowed because the name web occurs once; an id is required
  // only when a name is repeated.
  EXPECT_EQ(c.SSL[0].ID, "");
  EXPECT_TRUE(c.SSL[0].Service.empty());
}

// An alias is decoded again at the place where it stands, so one anchor can serve fields of
// different records.
TEST(Load, AliasesCopyTheAnchoredNode) {
  auto cfg = loadText(
      "server:\n"
      "  base_url: &url https://certs.example.net\n"
      "ssl:\n"
      "  - name: web\n"
      "    path: {full: /etc/ssl/web.pem}\n"
      "    service: &svc\n"
      "      - {name: nginx, action: reload}\n"
      "      - {name: haproxy}\n"
      "  - name: api\n"
      "    path: {full: /etc/ssl/api.pem}\n"
      "    access: {owner: *url}\n"
      "    service: *svc\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  const Config& c = **cfg;
  ASSERT_EQ(c.SSL.size(), 2u);
  // A URL passes as an owner here because the owner rule examines only texts made of digits with
  // an optional sign; anything else is taken for a name.
  EXPECT_EQ(c.SSL[1].Access.Owner, "https://certs.example.net");
  ASSERT_EQ(c.SSL[1].Service.size(), 2u);
  EXPECT_EQ(c.SSL[1].Service[0].Action, "reload");
  EXPECT_EQ(c.SSL[1].Service[1].Name, "haproxy");
  // The anchored list leaves out this action. Each entry has its own copy of the services and
  // applyDefaults visits both, so the copy gets the default as well.
  EXPECT_EQ(c.SSL[1].Service[1].Action, "reload_or_restart");

  expectErrors({
      {"error inside an aliased node names the anchor's line",
       "sentry:\n  debug: &d nope\n  logs: *d\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `nope` into bool\n"
       "  line 2: cannot unmarshal !!str `nope` into bool"},
      {"unknown anchor", "server: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
      {"anchor inside itself", "ssl: &a [*a]\n", "yaml: line 1: anchor \"a\" value contains itself"},
  });
}

TEST(Load, ARedefinedAnchorServesLaterAliasesItsSecondValue) {
  // An alias refers to the nearest earlier definition of its anchor name; the
  // first definition still serves the aliases that came before the second.
  auto cfg = loadText(
      "server:\n"
      "  base_url: https://certs.example.net\n"
      "ssl:\n"
      "  - name: &entry first\n"
      "    id: a\n"
      "    path: {full: /etc/ssl/a.pem}\n"
      "    access: {owner: *entry}\n"
      "  - name: &entry second\n"
      "    id: b\n"
      "    path: {full: /etc/ssl/b.pem}\n"
      "  - name: *entry\n"
      "    id: c\n"
      "    path: {full: /etc/ssl/c.pem}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  const Config& c = **cfg;
  ASSERT_EQ(c.SSL.size(), 3u);
  // At this alias only the first definition had been read, so the owner is the name of its own
  // entry.
  EXPECT_EQ(c.SSL[0].Access.Owner, "first");
  // Both definitions precede this alias and the later one wins. Had the first been kept for good,
  // the name would be first.
  EXPECT_EQ(c.SSL[2].Name, "second");
}

// A row of the validation table. It differs from ErrorCase in that an empty error stands for a
// configuration that must be accepted.
struct ValidationCase {
  const char* name;
  std::string yaml;
  std::string error;  // empty: must load
};

// An entry list item for the validation table.
std::string entry(const std::string& body) { return "  - " + body + "\n"; }

// checkRules reports the rules outside the entries first, then each entry in turn, and validate
// joins the texts with line breaks. A row with several mistakes therefore fixes their order too.
TEST(Validate, ChecksEveryRule) {
  // Ends right after base_url, so a row can add another server key by continuing with an indented
  // line, or start a top-level key with an unindented one.
  const std::string server = "server:\n  base_url: https://certs.example.net\n";
  // The smallest path block that satisfies the path rule, so rows about other rules are not
  // drowned by path errors.
  const std::string full = "path: {full: /f}";
  // A complete keystore block. It is valid only beside path.pkcs12; the row that pairs it with a
  // full path alone expects a refusal.
  const std::string p12 = "pkcs12: {profile: modern-2023, password_file: /p}";
  // Limits are tested on both sides: parallel 1 and 64 load while 0 and 65 do not, and a splay
  // equal to a 10s interval loads while one nanosecond more is refused. The splay of 5m1s shows
  // that defaults come first: it is 301 s against a default interval of 300 s. An integer too
  // large for 64 bits is held at 9223372036854775807 and then fails the range rule.
  const std::vector<ValidationCase> cases = {
      {"only an empty ssl list", "ssl: []\n",
       "server.base_url is required\nssl list must not be empty"},
      {"blank base url", "server:\n  base_url: \"  \"\nssl:\n" + entry("{name: a, " + full + "}"),
       "server.base_url is required"},
      {"negative timeout", server + "  timeout: -1s\nssl:\n" + entry("{name: a, " + full + "}"),
       "server.timeout must be > 0"},
      {"zero timeout takes the default", server + "  timeout: 0s\nssl:\n" + entry("{name: a, " + full + "}"),
       ""},
      {"parallel 1", server + "  parallel: 1\nssl:\n" + entry("{name: a, " + full + "}"), ""},
      {"parallel 64", server + "  parallel: 64\nssl:\n" + entry("{name: a, " + full + "}"), ""},
      {"parallel 0", server + "  parallel: 0\nssl:\n" + entry("{name: a, " + full + "}"),
       "server.parallel must be between 1 and 64 (got 0)"},
      {"parallel 65", server + "  parallel: 65\nssl:\n" + entry("{name: a, " + full + "}"),
       "server.parallel must be between 1 and 64 (got 65)"},
      {"negative parallel", server + "  parallel: -3\nssl:\n" + entry("{name: a, " + full + "}"),
       "server.parallel must be between 1 and 64 (got -3)"},
      {"parallel beyond 64 bits", server + "  parallel: 99999999999999999999\nssl:\n" + entry("{name: a, " + full + "}"),
       "server.parallel must be between 1 and 64 (got 9223372036854775807)"},
      {"negative poll interval",
       server + "poll_interval: -1ns\nssl:\n" + entry("{name: a, " + full + "}"),
       "poll_interval must be > 0"},
      {"negative poll splay", server + "poll_splay: -1ns\nssl:\n" + entry("{name: a, " + full + "}"),
       "poll_splay must be >= 0"},
      {"poll splay beyond the poll interval",
       server + "poll_interval: 10s\npoll_splay: 10.000000001s\nssl:\n" + entry("{name: a, " + full + "}"),
       "poll_splay must be <= poll_interval"},
      {"poll splay beyond the default poll interval",
       server + "poll_splay: 5m1s\nssl:\n" + entry("{name: a, " + full + "}"),
       "poll_splay must be <= poll_interval"},
      {"poll splay equal to the poll interval",
       server + "poll_interval: 10s\npoll_splay: 10\nssl:\n" + entry("{name: a, " + full + "}"), ""},
      {"poll splay beside a refused poll interval",
       server + "poll_interval: -1s\npoll_splay: 1s\nssl:\n" + entry("{name: a, " + full + "}"),
       "poll_interval must be > 0"},
      {"both negative", server + "poll_interval: -1s\npoll_splay: -1s\nssl:\n" + entry("{name: a, " + full + "}"),
       "poll_interval must be > 0\npoll_splay must be >= 0"},
      {"sample 0.0", server + "sentry: {sample: 0.0}\nssl:\n" + entry("{name: a, " + full + "}"), ""},
      {"sample 1.0", server + "sentry: {sample: 1.0}\nssl:\n" + entry("{name: a, " + full + "}"), ""},
      {"sample 1.5", server + "sentry: {sample: 1.5}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got 1.5)"},
      {"sample -0.5", server + "sentry: {sample: -0.5}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got -0.5)"},
      {"sample 2", server + "sentry: {sample: 2}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got 2)"},
      {"sample 1e6", server + "sentry: {sample: 1e6}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got 1e+06)"},
      {"sample 1e400", server + "sentry: {sample: 1e400}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got +Inf)"},
      {"sample 1000 digits", server + "sentry: {sample: 1" + std::string(1000, '0') + "}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got +Inf)"},
      {"sample .inf", server + "sentry: {sample: .inf}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got +Inf)"},
      {"sample -.inf", server + "sentry: {sample: -.Inf}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got -Inf)"},
      {"sample .nan", server + "sentry: {sample: .nan}\nssl:\n" + entry("{name: a, " + full + "}"),
       "sentry.sample must be between 0.0 and 1.0 (got NaN)"},
      {"entry without a name", server + "ssl:\n" + entry("{name: \" \", id: x, " + full + "}"),
       "ssl[0].name is required"},
      {"repeated name without ids",
       server + "ssl:\n" + entry("{name: web, " + full + "}") + entry("{name: web, " + full + "}"),
       "ssl[0].id is required when name \"web\" is configured multiple times\n"
       "ssl[1].id is required when name \"web\" is configured multiple times"},
      {"repeated name with distinct ids",
       server + "ssl:\n" + entry("{name: web, id: a, " + full + "}") +
           entry("{name: web, id: b, " + full + "}"),
       ""},
      {"blank ids count as empty",
       server + "ssl:\n" + entry("{name: web, id: \"  \", " + full + "}") +
           entry("{name: web, id: b, " + full + "}"),
       "ssl[0].id is required when name \"web\" is configured multiple times"},
      {"one id three times",
       server + "ssl:\n" + entry("{name: a, id: x, " + full + "}") +
           entry("{name: b, id: x, " + full + "}") + entry("{name: c, id: x, " + full + "}"),
       "ssl[1].id duplicates \"x\"\nssl[2].id duplicates \"x\""},
      {"only a cert path", server + "ssl:\n" + entry("{name: a, path: {cert: /c}}"),
       "ssl[0].path: either full is set OR both cert and key are required"},
      {"only a key path and key_first", server + "ssl:\n" + entry("{name: a, key_first: true, path: {key: /k}}"),
       "ssl[0].path: either full is set OR both cert and key are required\n"
       "ssl[0].key_first is only valid when path.full is set"},
      {"key_first with cert and key", server + "ssl:\n" + entry("{name: a, key_first: true, path: {cert: /c, key: /k}}"),
       "ssl[0].key_first is only valid when path.full is set"},
      {"full with cert and key", server + "ssl:\n" + entry("{name: a, key_first: true, path: {full: /f, cert: /c, key: /k}}"),
       ""},
      {"keystore alone", server + "ssl:\n" + entry("{name: a, path: {pkcs12: /s.p12}, " + p12 + "}"), ""},
      {"keystore beside chain, leaf and a cert without key",
       server + "ssl:\n" + entry("{name: a, path: {cert: /c, chain: /ch, leaf: /l, pkcs12: /s.p12}, " + p12 + "}"), ""},
      {"key with chain and leaf", server + "ssl:\n" + entry("{name: a, path: {key: /k, chain: /ch, leaf: /l}}"), ""},
      {"cert without key beside a chain", server + "ssl:\n" + entry("{name: a, path: {cert: /c, chain: /ch}}"),
       "ssl[0].path: either full is set OR both cert and key are required"},
      {"no file for the key", server + "ssl:\n" + entry("{name: a, path: {chain: /ch, leaf: /l}}"),
       "ssl[0].path: the private key needs a file: full, key or pkcs12"},
      {"keystore without its block", server + "ssl:\n" + entry("{name: a, path: {pkcs12: /s.p12}}"),
       "ssl[0].pkcs12 is required when path.pkcs12 is set"},
      {"block without a keystore", server + "ssl:\n" + entry("{name: a, " + full + ", " + p12 + "}"),
       "ssl[0].pkcs12 is only valid when path.pkcs12 is set"},
      {"keystore without profile or password file",
       server + "ssl:\n" + entry("{name: a, path: {pkcs12: /s.p12}, pkcs12: {friendly_name: x}}"),
       "ssl[0].pkcs12.profile is required: legacy-des (PBE-SHA1-3DES, HMAC-SHA-1: Java 8 and later, Windows Server 2012 and later, OpenSSL 1.0 to 3 without its legacy provider) or modern-2023 (PBES2 AES-256-CBC, HMAC-SHA-256: OpenSSL 1.1.1 and later, Java 12 and later, Windows Server 2019 and later)\n"
       "ssl[0].pkcs12.password_file is required"},
      {"keystore with RC2", server + "ssl:\n" + entry("{name: a, path: {pkcs12: /s.p12}, pkcs12: {profile: rc2-40, password_file: /p}}"),
       "ssl[0].pkcs12.profile invalid: \"rc2-40\" (want legacy-des (PBE-SHA1-3DES, HMAC-SHA-1: Java 8 and later, Windows Server 2012 and later, OpenSSL 1.0 to 3 without its legacy provider) or modern-2023 (PBES2 AES-256-CBC, HMAC-SHA-256: OpenSSL 1.1.1 and later, Java 12 and later, Windows Server 2019 and later))"},
      {"service without a name",
       server + "ssl:\n" + entry("{name: a, " + full + ", service: [{action: reload}]}"),
       "ssl[0].service[0].name is required"},
      {"service name that reads as an option",
       server + "ssl:\n" + entry("{name: a, " + full + ", service: [{name: nginx}, {name: \" -x\"}, {name: --now}]}"),
       "ssl[0].service[1].name must not begin with \"-\": \"-x\"\n"
       "ssl[0].service[2].name must not begin with \"-\": \"--now\""},
      {"hyphen inside a service name", server + "ssl:\n" + entry("{name: a, " + full + ", service: [{name: a-b.service}]}"),
       ""},
      {"hyphenated action",
       server + "ssl:\n" + entry("{name: a, " + full + ", service: [{name: n, action: reload-or-restart}]}"),
       "ssl[0].service[0].action invalid: \"reload-or-restart\""},
      {"numeric owners and groups chown cannot give",
       server + "ssl:\n" + entry("{name: a, id: 1, " + full + ", access: {owner: 4294967295, group: -1}}") +
           entry("{name: a, id: 2, " + full + ", access: {owner: \" 99999999999999999999 \", group: \"+4294967296\"}}") +
           entry("{name: a, id: 3, " + full + ", access: {owner: \"-0\", group: 4294967294}}") +
           entry("{name: a, id: 4, " + full + ", access: {owner: www-data, group: 12ab}}"),
       "ssl[0].access.owner invalid: \"4294967295\" (a numeric uid runs from 0 to 4294967294; 4294967295 means "
       "\"no change\" to chown)\n"
       "ssl[0].access.group invalid: \"-1\" (a numeric gid runs from 0 to 4294967294; 4294967295 means "
       "\"no change\" to chown)\n"
       "ssl[1].access.owner invalid: \"99999999999999999999\" (a numeric uid runs from 0 to 4294967294; 4294967295 "
       "means \"no change\" to chown)\n"
       "ssl[1].access.group invalid: \"+4294967296\" (a numeric gid runs from 0 to 4294967294; 4294967295 means "
       "\"no change\" to chown)"},
      {"verify with pair only", server + "ssl:\n" + entry("{name: a, " + full + ", verify: {pair: true}}"), ""},
      {"verify empty", server + "ssl:\n" + entry("{name: a, " + full + ", verify: {}}"), ""},
      {"verify connect forms",
       server + "ssl:\n" +
           entry("{name: a, id: 1, " + full + ", verify: {connect: \"127.0.0.1:443\", within: 1ms}}") +
           entry("{name: a, id: 2, " + full + ", verify: {connect: \"[::1]:8443\", server_name: a.example}}") +
           entry("{name: a, id: 3, " + full + ", verify: {connect: \" web.example.net:65535 \"}}"),
       ""},
      {"server_name with pair", server + "ssl:\n" + entry("{name: a, " + full + ", verify: {pair: true, server_name: a}}"),
       ""},
      {"bad addresses",
       server + "ssl:\n" + entry("{name: a, id: 1, " + full + ", verify: {connect: web.example.net}}") +
           entry("{name: a, id: 2, " + full + ", verify: {connect: \"::1:443\"}}") +
           entry("{name: a, id: 3, " + full + ", verify: {connect: \"web:0\"}}") +
           entry("{name: a, id: 4, " + full + ", verify: {connect: \"web:65536\"}}") +
           entry("{name: a, id: 5, " + full + ", verify: {connect: \":443\"}}") +
           entry("{name: a, id: 6, " + full + ", verify: {connect: \"[127.0.0.1]:443\"}}") +
           entry("{name: a, id: 7, " + full + ", verify: {connect: \"web:https\"}}"),
       "ssl[0].verify.connect invalid: \"web.example.net\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)\n"
       "ssl[1].verify.connect invalid: \"::1:443\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)\n"
       "ssl[2].verify.connect invalid: \"web:0\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)\n"
       "ssl[3].verify.connect invalid: \"web:65536\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)\n"
       "ssl[4].verify.connect invalid: \":443\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)\n"
       "ssl[5].verify.connect invalid: \"[127.0.0.1]:443\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)\n"
       "ssl[6].verify.connect invalid: \"web:https\" (want host:port with a port from 1 to 65535, an IPv6 address in brackets)"},
      {"zero and negative within",
       server + "ssl:\n" + entry("{name: a, id: 1, " + full + ", verify: {connect: \"h:1\", within: 0s}}") +
           entry("{name: a, id: 2, " + full + ", verify: {connect: \"h:1\", within: -2s}}"),
       "ssl[0].verify.within must be > 0\nssl[1].verify.within must be > 0"},
      {"server_name and within alone",
       server + "ssl:\n" + entry("{name: a, id: 1, " + full + ", verify: {server_name: \" \"}}") +
           entry("{name: a, id: 2, " + full + ", verify: {server_name: a.example, within: 5s}}") +
           entry("{name: a, id: 3, " + full + ", verify: {pair: true, within: 5s}}"),
       "ssl[1].verify.server_name needs verify.connect or verify.pair\n"
       "ssl[1].verify.within needs verify.connect\n"
       "ssl[2].verify.within needs verify.connect"},
      {"deploy hooks",
       server + "ssl:\n" +
           entry("{name: a, id: 1, " + full +
                 ", exec: [{command: [/bin/true]}, {command: []}, {timeout: 5s}, {command: [push-cert, --pool]}]}") +
           entry("{name: a, id: 2, " + full +
                 ", exec: [{command: [/x], timeout: 0s}, {command: [/x], timeout: -1s}, {command: [/x], timeout: "
                 "1h0m0.001s}, {command: [/x], timeout: 1h, on: Updated}, {command: [/x], on: always}]}"),
       "ssl[0].exec[1].command is required\n"
       "ssl[0].exec[2].command is required\n"
       "ssl[0].exec[3].command[0] must be an absolute path: \"push-cert\"\n"
       "ssl[1].exec[0].timeout must be > 0\n"
       "ssl[1].exec[1].timeout must be > 0\n"
       "ssl[1].exec[2].timeout must be at most 1h0m0s\n"
       "ssl[1].exec[4].on invalid: \"always\" (want changed or updated)"},
      {"problems in entry order",
       "ssl:\n" + entry("{name: web, path: {cert: /c}, service: [{action: stop}, {name: n, action: start}]}") +
           entry("{name: web, id: x, path: {key: /k}, key_first: true}") + entry("{id: x, " + full + "}"),
       "server.base_url is required\n"
       "ssl[0].id is required when name \"web\" is configured multiple times\n"
       "ssl[0].path: either full is set OR both cert and key are required\n"
       "ssl[0].service[0].name is required\n"
       "ssl[0].service[0].action invalid: \"stop\"\n"
       "ssl[0].service[1].action invalid: \"start\"\n"
       "ssl[1].path: either full is set OR both cert and key are required\n"
       "ssl[1].key_first is only valid when path.full is set\n"
       "ssl[2].name is required\n"
       "ssl[2].id duplicates \"x\""},
  };
  // Among the rows, owner -0 is accepted because it parses to 0, and 12ab because it is not all
  // digits and so counts as a name. Owner 4294967295 is refused, being one above the largest id
  // that chown can give. For hooks, 1h loads and one millisecond more does not.
  for (const auto& c : cases) {
    auto cfg = loadText(c.yaml);
    if (c.error.empty()) {
      // EXPECT is enough in this branch, as nothing after it uses the configuration.
      EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().text();
    } else {
      // Must be an ASSERT, because the next line reads error(), which is valid only on a failed
      // result. The price is that a row which wrongly loads ends the whole test.
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().text(), c.error) << c.name;
    }
  }
}

// Follows the verify block through decoding, trimming and the accessors that supply what the file
// leaves out.
TEST(Load, ReadsTheVerifyKeys) {
  // The base text ends inside its only ssl entry, so keys indented by four spaces extend that
  // entry, and a dash indented by two begins a second one.
  auto cfg = loadText(std::string(kValidBase) +
                      "    verify:\n"
                      "      pair: true\n"
                      "      connect: \" [2001:db8::1]:443 \"\n"
                      "      server_name: \" web.example.net \"\n"
                      "      within: 1500ms\n"
                      "  - name: plain\n"
                      "    path: {full: /p}\n"
                      "    verify:\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  const VerifyConfig& v = (*cfg)->SSL[0].Verify;
  EXPECT_TRUE(v.Pair);
  // Trimming leaves the brackets in place. They are needed to tell the colons of an IPv6 address
  // from the one before the port, and splitHostPort below removes them.
  EXPECT_EQ(v.Connect, "[2001:db8::1]:443");
  EXPECT_EQ(v.ServerName, "web.example.net");
  // 1500 ms is 1.5 s; the accessor returns the configured value when there is one.
  EXPECT_EQ(v.within().String(), "1.5s");
  auto hp = splitHostPort(v.Connect);
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "2001:db8::1");
  EXPECT_EQ(hp->port, 443);

  // Absent or null: every check off, and within at its default.
  const VerifyConfig& plain = (*cfg)->SSL[1].Verify;
  // The block was written with nothing after its colon, so the whole of it is null and reads like
  // an entry without one.
  EXPECT_FALSE(plain.Pair);
  EXPECT_EQ(plain.Connect, "");
  EXPECT_FALSE(plain.Within.has_value());
  // The member Within stays empty, so validation can tell that the key was not written and does
  // not demand a connect address for it. The 10s comes from the accessor alone.
  EXPECT_EQ(plain.within().String(), "10s");

  EXPECT_EQ(loadError(std::string(kValidBase) + "    verify: {pair: true, conect: \"h:1\"}\n"),
            "yaml: unmarshal errors:\n  line 7: field conect not found in type config.VerifyConfig");
  EXPECT_EQ(loadError(std::string(kValidBase) + "    verify: {pair: maybe}\n"),
            "yaml: unmarshal errors:\n  line 7: cannot unmarshal !!str `maybe` into bool");
}

// Follows the exec list into Hook records: the command as an argument list, the optional timeout,
// and the On text turned into the When value.
TEST(Load, ReadsTheDeployHooks) {
  auto cfg = loadText(std::string(kValidBase) +
                      "    exec:\n"
                      "      - command: [/usr/local/sbin/push-cert, --pool, \"web farm\"]\n"
                      "        timeout: 90s\n"
                      "        on: \" Updated \"\n"
                      "      - command:\n"
                      "          - /bin/true\n"
                      "  - name: plain\n"
                      "    path: {full: /p}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  const std::vector<Hook>& hooks = (*cfg)->SSL[0].Exec;
  ASSERT_EQ(hooks.size(), 2u);
  // The third argument keeps its blank: each list item is one argument and is not split any
  // further.
  EXPECT_EQ(hooks[0].Command, (std::vector<std::string>{"/usr/local/sbin/push-cert", "--pool", "web farm"}));
  EXPECT_EQ(hooks[0].timeout().String(), "1m30s");
  // The text is trimmed and lowered to updated before it is compared. Without that step it would
  // count as changed and also fail the rule on permitted words.
  EXPECT_EQ(hooks[0].When, HookOn::updated);
  EXPECT_EQ(hooks[1].Command, (std::vector<std::string>{"/bin/true"}));
  EXPECT_EQ(hooks[1].timeout().String(), "30s");
  // The second hook writes no on key, and applyDefaults maps everything except updated to changed.
  // A wrong word takes the same path, but validation then refuses it.
  EXPECT_EQ(hooks[1].When, HookOn::changed);
  EXPECT_TRUE((*cfg)->SSL[1].Exec.empty());

  EXPECT_EQ(loadError(std::string(kValidBase) + "    exec: [{command: [/bin/true], shell: true}]\n"),
            "yaml: unmarshal errors:\n  line 7: field shell not found in type config.Hook");
  // A command written as one string is a type error, since the field wants a list; it is not split
  // into words as a shell would do.
  EXPECT_EQ(loadError(std::string(kValidBase) + "    exec: [{command: \"/bin/true --now\"}]\n"),
            "yaml: unmarshal errors:\n  line 7: cannot unmarshal !!str `/bin/tr...` into []string");
}

// The joined error keeps its parts, so a caller can go through the problems one by one instead of
// cutting the text at line breaks.
TEST(Validate, KeepsEachProblemAsItsOwnError) {
  auto cfg = loadText("ssl: []\n");
  ASSERT_FALSE(cfg.has_value());
  ASSERT_EQ(cfg.error().errors().size(), 2u);
  EXPECT_EQ(cfg.error().errors()[0].text(), "server.base_url is required");
  EXPECT_EQ(cfg.error().errors()[1].text(), "ssl list must not be empty");
}

TEST(Validate, NormalisesActionsItself) {
  // Called without applyDefaults, validate still accepts the action words in
  // any case and with blanks, and reports the action as it is held.
  Config c;
  // Everything the other rules demand is filled in by hand, so the action is the only thing left
  // to complain about.
  c.Server.BaseURL = "https://certs.example.net";
  // One nanosecond is the smallest length above zero. A default-constructed zero would be refused
  // here, because applyDefaults, which replaces it, is not run.
  c.Server.Timeout = Duration{1};
  c.PollInterval = Duration{1};
  c.SSL.resize(1);
  c.SSL[0].Name = "a";
  c.SSL[0].Path.Full = "/f";
  // The first three become reload, reload_or_restart and restart when normalised. Stop is not a
  // permitted action in any spelling, so only index 3 is reported.
  c.SSL[0].Service = {{"n1", " Reload "}, {"n2", ""}, {"n3", "RESTART"}, {"n4", " Stop "}};
  auto st = c.validate();
  ASSERT_FALSE(st.has_value());
  // The blanks and the capital appear in the message because the rule normalises a temporary copy
  // for its check and quotes the member itself.
  EXPECT_EQ(st.error().text(), "ssl[0].service[3].action invalid: \" Stop \"");
}

// Markers and a comment after the end do not open another document, so the second decode still
// meets the end of the stream.
TEST(Load, AcceptsDocumentMarkersAroundTheOneDocument) {
  // Three shapes: a start marker alone, an end marker alone, and both with a version directive
  // before and a comment after.
  for (const std::string& yaml : {"---\n" + std::string(kValidBase), std::string(kValidBase) + "...\n",
                                  "%YAML 1.2\n---\n" + std::string(kValidBase) + "...\n# trailing comment\n"}) {
    auto cfg = loadText(yaml);
    EXPECT_TRUE(cfg.has_value()) << yaml << ": " << cfg.error().text();
  }
}

// A decoder standing in for the reader, for the one case the real reader
// cannot produce: an end of input that arrives wrapped in context.
class scriptedDecoder final : public yamlDecoder {
 public:
  // Takes the results that successive Decode calls return, in order. The call log is held by
  // reference and must outlive the decoder.
  scriptedDecoder(std::vector<base::Status> results, std::vector<std::string>& calls)
      : results_(std::move(results)), calls_(calls) {}
  // Hands out one scripted result per call, so the script must hold at least as many as Load
  // makes: two when the first succeeds. A null target marks the second call, the one that looks
  // for the end of the stream.
  base::Status Decode(Config* target) override {
    calls_.push_back(target != nullptr ? "Decode(config)" : "Decode(discard)");
    if (target != nullptr) {
      // Just enough for validation to pass.
      target->Server.BaseURL = "https://certs.example.net";
      target->SSL.resize(1);
      target->SSL[0].Name = "web";
      target->SSL[0].Path.Full = "/f";
    }
    // Copied before the erase, which would leave a reference to the front element dangling.
    base::Status r = results_.front();
    results_.erase(results_.begin());
    return r;
  }
  void KnownFields(bool enable) override { calls_.push_back(enable ? "KnownFields(true)" : "KnownFields(false)"); }

 private:
  // Used up from the front; an empty list must not be decoded from, as front() would then be
  // undefined.
  std::vector<base::Status> results_;
  // A reference and not a copy, because Load destroys the decoder before the test looks at the
  // log.
  std::vector<std::string>& calls_;
};

// With both the file reader and the decoder replaced, the order of Load's own steps becomes
// visible: read, switch on strict keys, decode, look for the end.
TEST(Load, WorksThroughItsReplaceableOperations) {
  std::vector<std::string> calls;
  std::string seenBytes;
  // Returns bytes derived from the path, so the decoder below can show that it was given what this
  // reader returned.
  base::Replace readGuard(readFile, [](const std::string& path) -> base::Result<std::string> {
    if (path == "unreadable") return base::fail("device on fire");
    return "bytes of " + path;
  });
  std::vector<base::Status> script;
  // Captures by reference, so assigning to script before a Load decides what the next decoder
  // answers. Each Load gets a new decoder with its own copy of the script, while the log is shared
  // between them.
  base::Replace decoderGuard(newYAMLDecoder, [&](std::string bytes) -> std::unique_ptr<yamlDecoder> {
    seenBytes = bytes;
    return std::make_unique<scriptedDecoder>(script, calls);
  });

  // The read failure comes back unchanged.
  auto unreadable = Load("unreadable");
  // Load returns here before it builds a decoder, which is why calls is still empty when the next
  // Load begins.
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text(), "device on fire");

  // Strict mode is switched on before the first document; an end of input
  // with context around it still ends the stream.
  script = {base::Status{}, base::fail(base::wrap("stream", base::eofError()))};
  auto cfg = Load("x.yaml");
  // Success depends on base::is finding the end-of-input code beneath the added context; comparing
  // the error text with EOF would fail.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(seenBytes, "bytes of x.yaml");
  // Strict keys must come first, as the setting affects only later Decode calls. Decode(discard)
  // is the second call, with a null target.
  EXPECT_EQ(calls, (std::vector<std::string>{"KnownFields(true)", "Decode(config)", "Decode(discard)"}));

  // Any other failure of the second decode is returned as it is.
  script = {base::Status{}, base::fail("reader broke")};
  auto broken = Load("x.yaml");
  // The first decode had succeeded, so this shows that a filled Config is still thrown away when
  // the rest of the stream cannot be read.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "reader broke");
}

// Uses the real reader, whose errors carry the failing step (open or read) and the path.
TEST(ReadFile, NamesThePathInItsErrors) {
  TempDir dir;
  auto missing = Load(dir.path() + "/missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/missing.yaml: no such file or directory");
  // The error code survives the added path, so callers can recognise a missing file without
  // comparing texts.
  EXPECT_TRUE(base::is(missing.error(), base::Code::kNotExist));

  auto directory = Load(dir.path());
  ASSERT_FALSE(directory.has_value());
  // Opening a folder for reading succeeds on Linux, so the failure comes from the read step and is
  // worded accordingly.
  EXPECT_EQ(directory.error().text(), "read " + dir.path() + ": is a directory");

  // A named pipe with no writer is refused at once instead of holding the
  // loader (a start, or a reload of the running daemon) in open().
  const std::string fifo = dir.path() + "/pipe.yaml";
  // No process opens this pipe for writing. A plain open for reading would wait for a writer,
  // whereas with O_NONBLOCK it returns at once and fstat then reveals the pipe.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = Load(fifo);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().text(), "read " + fifo + ": not a regular file");
}

TEST(ReadFile, RefusesFilesOverTheLimit) {
  TempDir dir;
  // Comments only: the file would be harmless if it were read.
  std::string big;
  while (big.size() <= kMaxConfigBytes) big += "# padding padding padding padding padding padding\n";
  // The padding line is 50 bytes long, so the loop stops at 83887 lines, 4194350 bytes, just 46
  // above the limit of 4 << 20 = 4194304.
  const std::string path = dir.write("big.yaml", big);
  auto cfg = Load(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "read " + path + ": file is larger than the limit of 4 MiB");

  // An endless source stops at the limit too. /dev/zero is writable by
  // everyone, which root would refuse before reading.
  base::Replace asUser(effectiveUID, [] { return uid_t{1000}; });
  // A device like this has no end and no useful size, so the limit has to be enforced on the bytes
  // read and not on a size asked for beforehand.
  auto zero = Load("/dev/zero");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text(), "read /dev/zero: file is larger than the limit of 4 MiB");
}

// A file or folder inside the test's directory with the given mode and owner.
void place(const std::string& path, mode_t mode, uid_t owner, bool folder) {
  if (folder) {
    // A failed ASSERT in a helper leaves only the helper, not the test that called it, so a broken
    // layout can also show up as a wrong Load result afterwards.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  } else {
    tempdir::spit(path, kValidBase);
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // mkdir and open leave out what umask masks
  // A group of -1 tells chown to leave the group alone, so only the owner changes.
  ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

// A row of the ownership table: the files to create, the path to load and the refusal expected
// when the effective user is root.
struct RootCase {
  const char* name;
  // Made in order inside the test's directory: a name ending in "/" is a
  // folder, "name->target" a link to "@/target", anything else a file holding a
  // valid configuration.
  std::vector<std::tuple<std::string, mode_t, uid_t>> layout;
  // May name a link, in which case the messages quote this path for the file while the folders
  // appear under their resolved names.
  std::string load;   // the path Load is given, "@" for the test's directory
  std::string error;  // empty: it loads
};

// Each row is loaded twice, first as root, where ownership and modes decide, and then with
// effectiveUID reporting an ordinary user, where the same file must load.
TEST(ReadFile, RootRefusesWhatAnotherUserCouldChange) {
  QUORVALIN_TEST_AS_ROOT();
  // Stands for a user other than root; the refusals print it as the number 65534.
  constexpr uid_t kOther = 65534;
  // The mode test masks with 022: 0664 leaves 020 and 0646 leaves 002, both refused, while 0644
  // leaves 0. For folders the sticky bit excuses the write bits, so 1777 owned by root passes, but
  // it does not excuse another owner. For links the mode and owner columns are not used.
  const std::vector<RootCase> cases = {
      {"0644 root file", {{"c.yaml", 0644, 0}}, "@/c.yaml", ""},
      {"0600 root file", {{"c.yaml", 0600, 0}}, "@/c.yaml", ""},
      {"file of another user", {{"c.yaml", 0644, kOther}}, "@/c.yaml",
       "config file @/c.yaml is owned by uid 65534, not root; run: chown root @/c.yaml"},
      {"group-writable file", {{"c.yaml", 0664, 0}}, "@/c.yaml",
       "config file @/c.yaml is writable by group or others; run: chmod go-w @/c.yaml"},
      {"world-writable file", {{"c.yaml", 0646, 0}}, "@/c.yaml",
       "config file @/c.yaml is writable by group or others; run: chmod go-w @/c.yaml"},
      {"folder 0777 without sticky bit", {{"open/", 0777, 0}, {"open/c.yaml", 0644, 0}}, "@/open/c.yaml",
       "folder @/open of config file @/open/c.yaml is writable by group or others; run: chmod go-w @/open, or "
       "move the file"},
      {"group-writable folder two levels up",
       {{"shared/", 0775, 0}, {"shared/q/", 0755, 0}, {"shared/q/c.yaml", 0644, 0}}, "@/shared/q/c.yaml",
       "folder @/shared of config file @/shared/q/c.yaml is writable by group or others; run: chmod go-w "
       "@/shared, or move the file"},
      {"folder of another user", {{"theirs/", 0755, kOther}, {"theirs/c.yaml", 0644, 0}}, "@/theirs/c.yaml",
       "folder @/theirs of config file @/theirs/c.yaml is owned by uid 65534, not root; run: chown root "
       "@/theirs, or move the file"},
      {"sticky folder of another user", {{"theirs/", 01777, kOther}, {"theirs/c.yaml", 0644, 0}},
       "@/theirs/c.yaml",
       "folder @/theirs of config file @/theirs/c.yaml is owned by uid 65534, not root; run: chown root "
       "@/theirs, or move the file"},
      {"sticky folder 1777 of root", {{"tmp/", 01777, 0}, {"tmp/c.yaml", 0644, 0}}, "@/tmp/c.yaml", ""},
      {"link in a safe folder to a safe file", {{"q/", 0755, 0}, {"q/c.yaml", 0644, 0}, {"link->q/c.yaml", 0, 0}},
       "@/link", ""},
      {"link to a group-writable file", {{"c.yaml", 0664, 0}, {"link->c.yaml", 0, 0}}, "@/link",
       "config file @/link is writable by group or others; run: chmod go-w @/link"},
      {"link to a file in a writable folder",
       {{"open/", 0777, 0}, {"open/c.yaml", 0644, 0}, {"link->open/c.yaml", 0, 0}}, "@/link",
       "folder @/open of config file @/link is writable by group or others; run: chmod go-w @/open, or move "
       "the file"},
      {"link in a writable folder", {{"c.yaml", 0644, 0}, {"open/", 0777, 0}, {"open/link->c.yaml", 0, 0}},
       "@/open/link",
       "folder @/open of config file @/open/link is writable by group or others; run: chmod go-w @/open, or "
       "move the file"},
  };
  for (const RootCase& c : cases) {
    // Where uid 65534 cannot be given files, chown would fail while the layout is built, so rows
    // that need that owner are left out and the others still run.
    if (!rootns::CanGiveTo(kOther) &&
        std::any_of(c.layout.begin(), c.layout.end(), [&](const auto& f) { return std::get<2>(f) == kOther; })) {
      // Printed so that the gap is visible in the output of a run that otherwise passes.
      std::cout << "NOT TESTED: " << c.name << ": uid " << kOther << " cannot own files here\n";
      continue;
    }
    // A new directory for each row, because the rows reuse names such as c.yaml and open with
    // different modes.
    TempDir dir;
    // Replaces one mark at a time and searches again from the start, so the directory's own path
    // must not contain the mark or the loop would not end.
    auto subst = [&dir](std::string s) {
      for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@')) s.replace(at, 1, dir.path());
      return s;
    };
    // The order of the layout matters: a folder has to exist before the files inside it are
    // created.
    for (const auto& [name, mode, owner] : c.layout) {
      // For link->q/c.yaml the arrow is at position 4: the link name is the first 4 characters,
      // and the target starts at 6, after the two characters of the arrow.
      if (const size_t arrow = name.find("->"); arrow != std::string::npos) {
        // The target comes first in symlink, and both are full paths, so the link resolves the
        // same from any working directory.
        ASSERT_EQ(::symlink((dir / name.substr(arrow + 2)).c_str(), (dir / name.substr(0, arrow)).c_str()), 0);
      } else if (name.ends_with('/')) {
        // The trailing slash only marks the entry as a folder and is cut off before the path is
        // built.
        place(dir / name.substr(0, name.size() - 1), mode, owner, true);
      } else {
        place(dir / name, mode, owner, false);
      }
    }
    const std::string path = subst(c.load);
    auto cfg = Load(path);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      // The expected text goes through the same substitution as the path, since the directory's
      // name differs between runs.
      EXPECT_EQ(cfg.error().text(), subst(c.error)) << c.name;
    }
    // Any other user may load whatever it can read.
    base::Replace asUser(effectiveUID, [] { return uid_t{1000}; });
    // Only the answer of effectiveUID changes; the process keeps its real rights and can still
    // read a 0600 file. The guard ends with this pass of the loop, so the next row is judged as
    // root again.
    auto asOther = Load(path);
    EXPECT_TRUE(asOther.has_value()) << c.name << " as uid 1000: " << asOther.error().text();
  }
}

TEST(ReadFile, RefusesAFileOfAnotherUserWhenTheEffectiveUserIsRoot) {
  // Runs as any user: the file belongs to the test's user (or, for root, to
  // nobody), which root must not trust.
  TempDir dir;
  const std::string path = dir.write("c.yaml", kValidBase);
  // For an ordinary user the new file already belongs to someone other than root, so nothing has
  // to be changed and the test needs no special rights.
  uid_t owner = ::geteuid();
  if (owner == 0) {
    owner = 65534;
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  // Pretending to be root is enough, because the check compares the owner found by fstat with 0
  // and does not ask who is running. The owner is examined before the modes and folders, so this
  // is the message that appears.
  base::Replace asRoot(effectiveUID, [] { return uid_t{0}; });
  auto cfg = Load(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(),
            "config file " + path + " is owned by uid " + std::to_string(owner) + ", not root; run: chown root " + path);
}

// Bytes that YAML does not permit are refused with their line, before any key is looked at.
TEST(Robustness, RefusesBytesThatAreNotYAMLText) {
  // The first row gives its length, 7, explicitly: built from a plain literal the string would end
  // at the leading NUL and be empty, giving EOF instead.
  expectErrors({
      {"NUL byte first", std::string("\0\1\2junk", 7), "yaml: line 1: character U+0000 is not allowed"},
      {"control character in a value", "server:\n  base_url: a\x07z\n",
       "yaml: line 2: character U+0007 is not allowed"},
      {"invalid UTF-8 in a value", "server:\n  base_url: \xc3\x28\n", "yaml: line 2: invalid UTF-8"},
      {"truncated UTF-8 at the end", "server:\n  base_url: \xe2\x82", "yaml: line 2: invalid UTF-8"},
      {"UTF-16 byte order mark", "\xff\xfes\0e\0", "yaml: line 1: invalid UTF-8"},
      {"C1 control character", "ssl: \xc2\x80\n", "yaml: line 1: character U+0080 is not allowed"},
  });
  // A UTF-8 byte order mark is fine.
  auto cfg = loadText("\xef\xbb\xbf" + std::string(kValidBase));
  EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
}

// The depth limit stops the reader long before input of this kind could exhaust the stack; the
// message is the same for flow and block style.
TEST(Robustness, RefusesDeepNesting) {
  expectErrors({
      {"flow sequences", std::string(100000, '['), "yaml: line 1: document nested deeper than 256 levels"},
      {"flow mappings", "ssl: " + std::string(5000, '{'),
       "yaml: line 1: document nested deeper than 256 levels"},
  });
  std::string block;
  // Line n is indented by n - 1 spaces, so each line opens a mapping one level deeper than the
  // line before it.
  for (int i = 0; i < 300; ++i) block += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  EXPECT_EQ(loadError(block), "yaml: line 257: document nested deeper than 256 levels");

  // Nesting below the limit parses; the keys are simply unknown.
  std::string shallow = "x: " + std::string(200, '[') + std::string(200, ']') + "\n";
  // The outer mapping and 200 lists make 201 levels, under the limit, so the reader gets as far as
  // the ordinary complaint about the key.
  EXPECT_EQ(loadError(shallow), "yaml: unmarshal errors:\n  line 1: field x not found in type config.Config");
}

TEST(Robustness, RefusesAnAliasBomb) {
  // An entry holding a thousand services, aliased a thousand times: a
  // million services from a few kilobytes.
  std::string yaml = "defs:\n  - &e\n    name: web\n    path: {full: /f}\n    service: &s [";
  // The first item has no comma before it, so the list is well formed and it is the amount of
  // aliasing that causes the refusal.
  for (int i = 0; i < 1000; ++i) yaml += i ? ", {name: s}" : "{name: s}";
  yaml += "]\nssl: [";
  for (int i = 0; i < 1000; ++i) yaml += i ? ", *e" : "*e";
  yaml += "]\n";
  // Fully expanded this would be 1000 * 1000 services. The refusal comes back alone: the unknown
  // key defs, otherwise an error too, is not mentioned.
  EXPECT_EQ(loadError(yaml), "yaml: document contains excessive aliasing");

  // The classic form nests lists of aliases; it is never expanded when the
  // keys are unknown, nor in a second document.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each letter names a list of nine aliases to the letter before it, so the text grows by one
  // line per level while its meaning grows ninefold: j would expand to 9 to the power of 10, or
  // 3486784401 strings.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ",*" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // The second document is parsed into nothing without being expanded, so it counts as a
  // successful decode, and that is what Load refuses.
  EXPECT_EQ(loadError(std::string(kValidBase) + "---\n" + laughs),
            "config must contain exactly one YAML document");
  // An alias can only refer back, and here it stands one line before the first anchor.
  EXPECT_EQ(loadError("ssl: *j\n" + laughs), "yaml: line 1: the referenced anchor is not defined");
  // Decoded into the entry list, the aliased lists are the wrong shape for an
  // entry, so they are reported without being expanded.
  std::string want = "yaml: unmarshal errors:";
  for (char c = 'a'; c <= 'j'; ++c) {
    want += "\n  line " + std::to_string(c - 'a' + 1) + ": field " + c + " not found in type config.Config";
  }
  for (int i = 0; i < 9; ++i) want += "\n  line 9: cannot unmarshal !!seq into config.SSLConfig";
  EXPECT_EQ(loadError(laughs + "ssl: *j\n"), want);
}

// Guards against checks whose cost grows with the square of the input, such as comparing each key
// with all earlier ones.
TEST(Robustness, LargeDocuments) {
  // Thousands of entries load; each of tens of thousands of repeats of a key is
  // reported once, against the key's first occurrence.
  std::string many = "server: {base_url: https://certs.example.net}\nssl:\n";
  for (int i = 0; i < 5000; ++i) {
    // The names differ, because a repeated name without an id would be refused by validation.
    many += "  - {name: cert" + std::to_string(i) + ", path: {full: /etc/ssl/" + std::to_string(i) + ".pem}}\n";
  }
  auto cfg = loadText(many);
  // Cut to 200 characters, as a failure here could carry an error for each of the 5000 entries.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text().substr(0, 200);
  EXPECT_EQ((*cfg)->SSL.size(), 5000u);
  EXPECT_EQ((*cfg)->SSL.back().Path.Full, "/etc/ssl/4999.pem");

  std::string repeated;
  for (int i = 0; i < 50000; ++i) repeated += "k: 1\n";
  std::string err = loadError(repeated);
  // Only the two ends of the text are checked; the last one shows that the list of errors is not
  // cut short.
  EXPECT_TRUE(err.starts_with("yaml: unmarshal errors:\n  line 2: mapping key \"k\" already defined at line 1\n"));
  EXPECT_TRUE(err.ends_with("\n  line 50000: mapping key \"k\" already defined at line 1"));
}

// A broad search for crashes, with no expectation about which inputs load. Its value is greatest
// in builds with sanitizers, where a bad memory access ends the run.
TEST(Robustness, NoInputCrashesTheLoader) {
  // Random strings of YAML punctuation and words, and random bytes: every one
  // either loads or fails with a reader error, and the sanitizers see no fault.
  const char* const pieces[] = {"{", "}", "[", "]", ":", ": ", "- ", ",", "\n", "  ", "\t", "&a ",
                                "*a", "&b ", "*b", "!!int ", "!!str ", "!x ", "\"", "'", "\\", "#",
                                "? ", "|", ">", "---\n", "...\n", "%YAML 1.2\n", "server", "ssl",
                                "name", "path", "full", "service", "timeout", "permissions", "5s",
                                "0o7", "~", "é", "\u3000", "%TAG ! tag:x,2000:\n"};
  // A fixed seed, so a failing round comes back when the test is run again with the same build.
  std::mt19937 rng(20240611);
  // Both bounds are included, so the upper one is the last index, one less than the number of
  // pieces.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(1, 60);
  // Drawn as int and narrowed later, because the standard does not allow character types in
  // uniform_int_distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  TempDir dir;
  for (int round = 0; round < 1000; ++round) {
    std::string text;
    // Rounds 4, 9, 14 and so on, 200 of the 1000, use raw bytes; the others use pieces, which get
    // past the character checks more often and reach deeper into the parser.
    if (round % 5 == 4) {
      // The drawn length is multiplied by 4, so a round of raw bytes holds between 4 and 240 of
      // them.
      for (int i = len(rng) * 4; i > 0; --i) text.push_back(static_cast<char>(byte(rng)));
    } else {
      for (int i = len(rng); i > 0; --i) text += pieces[pick(rng)];
    }
    // Goes through a real file and Load, so the reader, the decoder, the defaults and the rules
    // are all exercised. The same name is used in each round.
    auto cfg = Load(dir.write("fuzz.yaml", text));
    if (!cfg) {
      EXPECT_FALSE(cfg.error().text().empty()) << text;
    } else {
      // Whatever loads has passed validation, which refuses an empty ssl list, so an empty one
      // here would mean that a rule had been skipped.
      EXPECT_FALSE((*cfg)->SSL.empty()) << text;
    }
  }
}

}  // namespace
}  // namespace quorvalin::config
