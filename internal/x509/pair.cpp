#include "internal/x509/pair.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "internal/base/text.h"
#include "internal/x509/x509.h"

namespace quorvalin::x509 {

namespace {

// An ASN.1 time as RFC 3339 text in UTC, "2024-05-01T12:00:00Z".
std::string timeText(const ASN1_TIME* t) {
  const std::optional<int64_t> secs = UnixTime(t);
  if (!secs) return "an unreadable time";
  const time_t at = static_cast<time_t>(*secs);
  struct tm tm {};
  gmtime_r(&at, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<CertPtr> oneCertificate(std::string_view pem) {
  auto parsed = ParsePEM(pem);
  if (!parsed) return base::fail(base::wrap("certificate", parsed.error()));
  if (parsed->certs.size() != 1 || !parsed->keys.empty() || parsed->unreadableKeys != 0) {
    const size_t blocks = parsed->certs.size() + parsed->keys.size() + static_cast<size_t>(parsed->unreadableKeys);
    return base::fail("certificate is not exactly one certificate (" + std::to_string(parsed->certs.size()) +
                      " certificates in " + std::to_string(blocks) + " PEM blocks)");
  }
  return std::move(parsed->certs.front());
}

base::Status checkKey(const X509* cert, std::string_view pem) {
  auto parsed = ParsePEM(pem);
  if (!parsed) return base::fail(base::wrap("key", parsed.error()));
  if (parsed->unreadableKeys != 0) return base::fail("key is encrypted or unreadable");
  if (parsed->keys.size() != 1 || !parsed->certs.empty()) {
    return base::fail("key is not exactly one private key (" + std::to_string(parsed->keys.size()) + " keys, " +
                      std::to_string(parsed->certs.size()) + " certificates)");
  }
  if (!KeyMatches(cert, parsed->keys.front().get())) return base::fail("key does not match the certificate");
  return {};
}

base::Status checkValidity(const X509* cert, int64_t now) {
  time_t at = static_cast<time_t>(now);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  // X509_cmp_time: -1 when the certificate's time is before `at`, 1 after, 0
  // for an unreadable time.
  const int afterCmp = X509_cmp_time(notAfter, &at);
  if (afterCmp == 0) {
    ERR_clear_error();
    return base::fail("certificate has an unreadable notAfter");
  }
  if (afterCmp < 0) return base::fail("certificate expired at " + timeText(notAfter));
  time_t skewed = static_cast<time_t>(now + kNotBeforeSkew);
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
  const int beforeCmp = X509_cmp_time(notBefore, &skewed);
  if (beforeCmp == 0) {
    ERR_clear_error();
    return base::fail("certificate has an unreadable notBefore");
  }
  if (beforeCmp > 0) return base::fail("certificate is not valid before " + timeText(notBefore));
  return {};
}

base::Status checkChain(X509* cert, std::string_view pem) {
  auto parsed = ParsePEM(pem);
  if (!parsed) return base::fail(base::wrap("chain", parsed.error()));
  if (parsed->certs.empty()) return base::fail("chain holds no certificate");
  if (!IssuedBy(cert, parsed->certs.front().get())) {
    return base::fail("chain does not start with the certificate's issuer");
  }
  return {};
}

base::Status checkName(X509* cert, const std::string& name) {
  // An address is matched against the IP entries, anything else as a DNS name.
  int ok = X509_check_ip_asc(cert, name.c_str(), 0);
  if (ok == -2) ok = X509_check_host(cert, name.data(), name.size(), 0, nullptr);
  ERR_clear_error();
  if (ok != 1) return base::fail("certificate does not cover " + base::quote(name));
  return {};
}

}  // namespace

base::Status CheckPair(std::string_view cert, std::string_view key, std::string_view chain,
                       std::string_view serverName, int64_t now) {
  auto leaf = oneCertificate(cert);
  if (!leaf) return base::fail(leaf.error());
  if (!base::trimSpaceView(key).empty()) {
    if (auto st = checkKey(leaf->get(), key); !st) return st;
  }
  if (auto st = checkValidity(leaf->get(), now); !st) return st;
  if (!base::trimSpaceView(chain).empty()) {
    if (auto st = checkChain(leaf->get(), chain); !st) return st;
  }
  if (!serverName.empty()) {
    if (auto st = checkName(leaf->get(), std::string(serverName)); !st) return st;
  }
  return {};
}

}  // namespace quorvalin::x509
