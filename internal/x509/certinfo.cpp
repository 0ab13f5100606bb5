#include "internal/x509/certinfo.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quorvalin::x509 {

namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

std::string nameText(const X509_NAME* name) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

base::Result<int64_t> unixTime(const ASN1_TIME* t, const char* what) {
  const std::optional<int64_t> secs = UnixTime(t);
  if (!secs) return base::fail(std::string("unreadable ") + what);
  return *secs;
}

// A serial text as a number: hexadecimal, colons and letter case ignored.
BNPtr hexNumber(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ':') digits += c;
  }
  if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return nullptr;
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(bn);
    return nullptr;
  }
  return BNPtr(bn);
}

BNPtr decimalNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  BIGNUM* bn = nullptr;
  if (BN_dec2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(bn);
    return nullptr;
  }
  return BNPtr(bn);
}

}  // namespace

base::Result<CertFacts> Facts(const X509* cert) {
  CertFacts f;
  auto serial = SerialText(cert);
  if (!serial) return base::fail(base::wrap("unreadable serial", serial.error()));
  f.serial = std::move(*serial);
  f.subject = nameText(X509_get_subject_name(cert));
  f.issuer = nameText(X509_get_issuer_name(cert));
  auto before = unixTime(X509_get0_notBefore(cert), "notBefore");
  if (!before) return base::fail(before.error());
  auto after = unixTime(X509_get0_notAfter(cert), "notAfter");
  if (!after) return base::fail(after.error());
  f.notBefore = *before;
  f.notAfter = *after;
  return f;
}

const char* ChainOrderName(ChainOrder order) {
  switch (order) {
    case ChainOrder::leafOnly:
      return "leaf_only";
    case ChainOrder::ordered:
      return "ordered";
    case ChainOrder::unordered:
      return "unordered";
  }
  return "unordered";
}

ChainOrder CheckChainOrder(const std::vector<CertPtr>& certs) {
  if (certs.size() <= 1) return ChainOrder::leafOnly;
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    if (!IssuedBy(certs[i].get(), certs[i + 1].get())) return ChainOrder::unordered;
  }
  return ChainOrder::ordered;
}

bool SerialMatches(const std::string& certSerial, const std::string& recorded) {
  BNPtr have = hexNumber(certSerial);
  if (!have) return false;
  if (BNPtr hex = hexNumber(recorded); hex && BN_cmp(have.get(), hex.get()) == 0) return true;
  BNPtr dec = decimalNumber(recorded);
  return dec && BN_cmp(have.get(), dec.get()) == 0;
}

}  // namespace quorvalin::x509
