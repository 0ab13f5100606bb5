#include "internal/sentry/dsn.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/version.h"

namespace quorvalin::sentry {
namespace {

struct ValidCase {
  const char* dsn;
  const char* publicKey;
  const char* secretKey;
  const char* host;
  int port;
  const char* path;
  const char* project;
  const char* endpoint;
};

TEST(ParseDsn, ValidForms) {
  const ValidCase cases[] = {
      {"https://abc123@errors.example/42", "abc123", "", "errors.example", 0, "", "42",
       "https://errors.example/api/42/envelope/"},
      {"http://k:s3cr3t@127.0.0.1:9000/7", "k", "s3cr3t", "127.0.0.1", 9000, "", "7",
       "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://k@h/sentry/42", "k", "", "h", 0, "/sentry", "42", "https://h/sentry/api/42/envelope/"},
      {"https://k@h:8443/a/b/42/", "k", "", "h", 8443, "/a/b", "42", "https://h:8443/a/b/api/42/envelope/"},
      {"HTTPS://k@[::1]:9000/3?timeout=1", "k", "", "[::1]", 9000, "", "3", "https://[::1]:9000/api/3/envelope/"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    base::Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << dsn.error().text();
    EXPECT_EQ(dsn->PublicKey, c.publicKey);
    EXPECT_EQ(dsn->SecretKey, c.secretKey);
    EXPECT_EQ(dsn->Host, c.host);
    EXPECT_EQ(dsn->Port, c.port);
    EXPECT_EQ(dsn->Path, c.path);
    EXPECT_EQ(dsn->ProjectID, c.project);
    EXPECT_EQ(dsn->EnvelopeURL(), c.endpoint);
  }
}

TEST(ParseDsn, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "sentry: invalid DSN: empty"},
      {"errors.example/42", "sentry: invalid DSN: missing scheme"},
      {"ftp://k@h/42", "sentry: invalid DSN: unsupported scheme \"ftp\" (want http or https)"},
      {"https://h/42", "sentry: invalid DSN: missing public key"},
      {"https://:secret@h/42", "sentry: invalid DSN: missing public key"},
      {"https://k@/42", "sentry: invalid DSN: missing host"},
      {"https://k@:9000/42", "sentry: invalid DSN: missing host"},
      {"https://k@h:port/42", "sentry: invalid DSN: invalid port \"port\""},
      {"https://k@h:70000/42", "sentry: invalid DSN: invalid port \"70000\""},
      {"https://k@h:/42", "sentry: invalid DSN: invalid port \"\""},
      {"https://k@h", "sentry: invalid DSN: missing project id"},
      {"https://k@h/", "sentry: invalid DSN: missing project id"},
      {"https://k@[::1/42", "sentry: invalid DSN: unclosed \"[\" in host"},
      {"https://k@bad host/42", "sentry: invalid DSN: host contains a space or control character"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    base::Result<Dsn> dsn = ParseDsn(text);
    ASSERT_FALSE(dsn);
    EXPECT_EQ(dsn.error().text(), want);
  }
}

TEST(ParseDsn, ErrorNeverRepeatsTheCredentials) {
  base::Result<Dsn> dsn = ParseDsn("https://pubkey:topsecret@h:bad/42");
  ASSERT_FALSE(dsn);
  EXPECT_EQ(dsn.error().text().find("topsecret"), std::string::npos);
  EXPECT_EQ(dsn.error().text().find("pubkey"), std::string::npos);
}

TEST(Dsn, AuthHeaderAndPublicForm) {
  base::Result<Dsn> plain = ParseDsn("https://abc@h/sentry/42");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->AuthHeader(),
            "Sentry sentry_version=7, sentry_client=quorvalin.native/" + std::string(base::kVersion) + ", sentry_key=abc");
  EXPECT_EQ(plain->PublicString(), "https://abc@h/sentry/42");

  base::Result<Dsn> withSecret = ParseDsn("http://abc:xyz@h:81/42");
  ASSERT_TRUE(withSecret);
  EXPECT_EQ(withSecret->AuthHeader(),
            "Sentry sentry_version=7, sentry_client=quorvalin.native/" + std::string(base::kVersion) +
                ", sentry_key=abc, sentry_secret=xyz");
  // The secret stays out of what is written into envelopes.
  EXPECT_EQ(withSecret->PublicString(), "http://abc@h:81/42");
}

}  // namespace
}  // namespace quorvalin::sentry
