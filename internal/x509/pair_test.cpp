#include "internal/x509/pair.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/x509/testutil_test.h"
#include "internal/x509/x509.h"

namespace quorvalin::x509 {
namespace {

using testutil::PKI;
using testutil::pki;

// The PEM texts of a certificate record, as the certificate service hands them out.
struct Record {
  std::string Cert;
  std::string Chain;
  std::string Key;
};

// Certificate and key come from the same issued leaf, so they match until a case replaces one of
// them.
Record detailOf(const certsvc::Issued& leaf, const std::string& chain) { return {leaf.certPEM, chain, leaf.keyPEM}; }

// CheckPair takes the key before the chain, while Record holds the chain before the key. All three
// are plain text to the compiler, so a swap would go unnoticed; the tests make the call in this
// one place.
base::Status check(const Record& r, std::string_view serverName, int64_t now) {
  return CheckPair(r.Cert, r.Key, r.Chain, serverName, now);
}

// The broken-down time is in UTC, hence timegm; mktime would shift the result by the machine's
// time zone.
int64_t unixOf(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

// Formats in UTC with whole seconds, so 0 gives 1970-01-01T00:00:00Z. That is 20 characters and a
// terminating null, which fits the buffer of 32.
std::string rfc3339(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The PEM text of a new RSA key: of another type than the test PKI's P-256
// keys, which libcrypto's key comparison answers with -1, not 0.
std::string rsaKeyPEM() {
  KeyPtr key(EVP_RSA_gen(2048));
  EXPECT_NE(key, nullptr);
  BIOPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the text has no terminating null, so it is
  // copied by length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string encryptedKeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  // Writes an ENCRYPTED PRIVATE KEY block. ParsePEM recognises it by the end of its name, cannot
  // decode it and counts it among the unreadable keys. The 6 is the passphrase's length without
  // its terminating null.
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(CheckPair, RefusesWhatCannotWork) {
  const PKI& p = pki();
  const int64_t now = ::time(nullptr);
  struct Case {
    const char* name;
    Record rec;
    std::string serverName;
    std::string error;  // empty: passes
  };
  auto with = [](Record d, auto change) {
    change(d);
    return d;
  };
  const Record good = detailOf(p.web, p.ca.caPEM());
  const std::vector<Case> cases = {
      {"a good record", good, "", ""},
      {"covered DNS name", good, "web.example", ""},
      {"covered by the wildcard", good, "a.apps.example", ""},
      {"covered address", good, "127.0.0.1", ""},
      {"chain with the CA after an intermediate position", with(good, [&](auto& d) {
         d.Chain = p.ca.caPEM() + p.other.caPEM();
       }), "", ""},
      {"no chain", with(good, [](auto& d) { d.Chain = " \n"; }), "", ""},
      {"no key: left to the file builder", with(good, [](auto& d) { d.Key = ""; }), "", ""},
      {"key of another certificate", with(good, [&](auto& d) { d.Key = p.stranger.keyPEM; }), "",
       "key does not match the certificate"},
      {"RSA key beside an EC certificate", with(good, [&](auto& d) { d.Key = rsaKeyPEM(); }), "",
       "key does not match the certificate"},
      {"two keys", with(good, [&](auto& d) { d.Key = p.web.keyPEM + p.web.keyPEM; }), "",
       "key is not exactly one private key (2 keys, 0 certificates)"},
      {"encrypted key", with(good, [&](auto& d) { d.Key = encryptedKeyPEM(p.web.key.get()); }), "",
       "key is encrypted or unreadable"},
      {"a certificate for a key", with(good, [&](auto& d) { d.Key = p.web.certPEM; }), "",
       "key is not exactly one private key (0 keys, 1 certificates)"},
      {"two certificates", with(good, [&](auto& d) { d.Cert = p.web.certPEM + p.ca.caPEM(); }), "",
       "certificate is not exactly one certificate (2 certificates in 2 PEM blocks)"},
      {"certificate with its key", with(good, [&](auto& d) { d.Cert = p.web.certPEM + p.web.keyPEM; }), "",
       "certificate is not exactly one certificate (1 certificates in 2 PEM blocks)"},
      {"truncated certificate", with(good, [&](auto& d) { d.Cert = p.web.certPEM.substr(0, 200); }), "",
       "certificate: PEM block 1: bad end line"},
      {"certificate cut inside its base64",
       with(good, [&](auto& d) { d.Cert = p.web.certPEM.substr(0, 200) + "\n-----END CERTIFICATE-----\n"; }), "",
       "certificate: PEM block 1: bad base64 decode"},
      {"expired", detailOf(p.expired, p.ca.caPEM()), "",
       "certificate expired at " + rfc3339(unixOf(X509_get0_notAfter(p.expired.cert.get())))},
      {"not yet valid", detailOf(p.future, p.ca.caPEM()), "",
       "certificate is not valid before " + rfc3339(unixOf(X509_get0_notBefore(p.future.cert.get())))},
      {"foreign chain", with(good, [&](auto& d) { d.Chain = p.other.caPEM(); }), "",
       "chain does not start with the certificate's issuer"},
      {"issuer's name, another key", with(good, [&](auto& d) { d.Chain = p.twin.caPEM(); }), "",
       "chain does not start with the certificate's issuer"},
      {"issuer's name and key id, another key", with(good, [&](auto& d) { d.Chain = p.forgedCA; }), "",
       "chain does not start with the certificate's issuer"},
      {"chain in the wrong order", with(good, [&](auto& d) { d.Chain = p.other.caPEM() + p.ca.caPEM(); }), "",
       "chain does not start with the certificate's issuer"},
      {"chain of junk", with(good, [](auto& d) { d.Chain = "junk"; }), "", "chain: no PEM data"},
      {"name not covered", good, "other.example", "certificate does not cover \"other.example\""},
      {"wildcard one level only", good, "a.b.apps.example", "certificate does not cover \"a.b.apps.example\""},
      {"address not covered", good, "127.0.0.2", "certificate does not cover \"127.0.0.2\""},
      {"the key is checked before the dates", with(detailOf(p.expired, ""), [&](auto& d) {
         d.Key = p.web.keyPEM;
       }), "", "key does not match the certificate"},
  };
  for (const Case& c : cases) {
    auto st = check(c.rec, c.serverName, now);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

TEST(CheckPair, AllowsFiveMinutesOfSkewOnNotBeforeOnly) {
  const PKI& p = pki();
  const Record rec = detailOf(p.web, p.ca.caPEM());
  const int64_t notBefore = unixOf(X509_get0_notBefore(p.web.cert.get()));
  const int64_t notAfter = unixOf(X509_get0_notAfter(p.web.cert.get()));
  // With a skew of 300 seconds, notBefore - 300 is the earliest time accepted and notBefore - 301
  // is refused. The error still names notBefore itself, not the time less the skew.
  EXPECT_TRUE(check(rec, "", notBefore - kNotBeforeSkew).has_value());
  auto early = check(rec, "", notBefore - kNotBeforeSkew - 1);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "certificate is not valid before " + rfc3339(notBefore));
  // No skew applies at this end: one second past notAfter is already refused. The exact second of
  // notAfter is not pinned here.
  EXPECT_TRUE(check(rec, "", notAfter - 1).has_value());
  auto late = check(rec, "", notAfter + 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "certificate expired at " + rfc3339(notAfter));
}

}  // namespace
}  // namespace quorvalin::x509
