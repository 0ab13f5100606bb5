#include "internal/x509/certinfo.h"

#include <gtest/gtest.h>

#include "internal/x509/testutil_test.h"
#include "tools/certsvc/pki.h"

namespace quorvalin::x509 {
namespace {

// One CA per test binary: making keys is the slow part.
const certsvc::Authority& CA() {
  static const certsvc::Authority ca("certinfo test CA");
  return ca;
}

certsvc::Issued Leaf(const std::string& cn, int days = 90) {
  certsvc::LeafRequest req;
  req.commonName = cn;
  req.dnsNames = {cn};
  req.days = days;
  return CA().Issue(req);
}

TEST(ParsePEM, CertificatesInOrderAndKeysBesideOtherBlocks) {
  const auto leaf = Leaf("web");
  const std::string params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  auto pem = ParsePEM("comment line\n" + leaf.keyPEM + params + leaf.certPEM + CA().caPEM());
  ASSERT_TRUE(pem.has_value()) << pem.error().text();
  ASSERT_EQ(pem->certs.size(), 2u);
  ASSERT_EQ(pem->keys.size(), 1u);
  EXPECT_EQ(pem->unreadableKeys, 0);
  EXPECT_EQ(Facts(pem->certs[0].get())->subject, "CN=web,O=quorvalin demo");
  EXPECT_EQ(Facts(pem->certs[1].get())->subject, "CN=certinfo test CA,O=quorvalin demo");
  EXPECT_TRUE(KeyMatches(pem->certs[0].get(), pem->keys[0].get()));
  EXPECT_FALSE(KeyMatches(pem->certs[1].get(), pem->keys[0].get()));
}

TEST(ParsePEM, Failures) {
  struct Case {
    std::string data;
    std::string want;
  };
  const auto leaf = Leaf("web");
  std::string badBase64 = leaf.certPEM;
  badBase64.replace(badBase64.find('\n') + 5, 4, "!!!!");
  const std::string notACert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  for (const Case& c : {Case{"", "no PEM data"}, Case{"hello\nworld\n", "no PEM data"},
                        Case{leaf.keyPEM + badBase64, "PEM block 2: bad base64 decode"},
                        Case{notACert, "PEM block 1: "}}) {
    auto pem = ParsePEM(c.data);
    ASSERT_FALSE(pem.has_value()) << c.data;
    EXPECT_EQ(pem.error().text().substr(0, c.want.size()), c.want) << pem.error().text();
  }
}

TEST(ParsePEM, EncryptedKeyIsCountedNotDecoded) {
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhk\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  auto pem = ParsePEM(Leaf("web").certPEM + encrypted);
  ASSERT_TRUE(pem.has_value()) << pem.error().text();
  EXPECT_TRUE(pem->keys.empty());
  EXPECT_EQ(pem->unreadableKeys, 1);
}

TEST(Facts, SerialAndTimesAsTheServiceAndOpenSSLGiveThem) {
  const auto leaf = Leaf("api", 30);
  auto f = Facts(leaf.cert.get());
  ASSERT_TRUE(f.has_value()) << f.error().text();
  // The service names the serial in upper-case hexadecimal of 16 digits.
  EXPECT_EQ(f->serial, leaf.serial);
  EXPECT_EQ(f->issuer, "CN=certinfo test CA,O=quorvalin demo");
  EXPECT_NEAR(static_cast<double>(f->notAfter - f->notBefore), 30 * 86400.0 + 300, 5);
}

TEST(CheckChainOrder, EachCertificateFollowedByItsIssuer) {
  const auto leaf = Leaf("web");
  const certsvc::Authority other("other CA");
  auto parse = [](const std::string& data) {
    auto pem = ParsePEM(data);
    EXPECT_TRUE(pem.has_value());
    return std::move(pem->certs);
  };
  EXPECT_EQ(CheckChainOrder(parse(leaf.certPEM)), ChainOrder::leafOnly);
  EXPECT_EQ(CheckChainOrder(parse(leaf.certPEM + CA().caPEM())), ChainOrder::ordered);
  EXPECT_EQ(CheckChainOrder(parse(CA().caPEM() + leaf.certPEM)), ChainOrder::unordered);
  // Right name is not enough: another CA of the same name did not sign it.
  const certsvc::Authority impostor("certinfo test CA");
  EXPECT_EQ(CheckChainOrder(parse(leaf.certPEM + impostor.caPEM())), ChainOrder::unordered);
  // Nor are the name and the key identifier: only the signature says who signed.
  EXPECT_EQ(CheckChainOrder(parse(leaf.certPEM + testutil::forgedIssuerPEM(CA().caPEM()))), ChainOrder::unordered);
  EXPECT_EQ(CheckChainOrder(parse(leaf.certPEM + other.caPEM())), ChainOrder::unordered);
}

TEST(SerialMatches, HexadecimalIgnoringCaseColonsAndLeadingZerosOrDecimal) {
  struct Case {
    const char* cert;
    const char* recorded;
    bool want;
  };
  for (const Case& c : {Case{"0A1B", "0A1B", true}, Case{"0A1B", "a1b", true}, Case{"0A1B", "0a:1b", true},
                        Case{"0A1B", "2587", true}, Case{"0A1B", "0A1C", false}, Case{"0A1B", "", false},
                        Case{"0A1B", "web-0A1B", false}, Case{"10", "16", true}, Case{"10", "10", true},
                        Case{"11", "10", false}}) {
    EXPECT_EQ(SerialMatches(c.cert, c.recorded), c.want) << c.cert << " vs " << c.recorded;
  }
}

}  // namespace
}  // namespace quorvalin::x509
