/*
 * Creates P-256 keys and X.509 certificates in memory with OpenSSL and returns them both as PEM
 * text and as live objects. An Authority makes its self-signed CA when constructed, then signs new
 * leaves with Issue or re-signs a copy of an existing leaf with Reissue. The CA and new leaves go
 * through build, which fills in the fields, adds the extensions, signs and only then encodes.
 * Checked OpenSSL failures end in fail, which throws std::runtime_error.
 */
#include "tools/certsvc/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace quorvalin::certsvc {
namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so a later failure can't pick up a
// stale reason. With an empty queue the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
  char buf[256];
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw std::runtime_error(what);
  ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generate key");
  return key;
}

std::string certToPEM(X509* cert) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("encode certificate");
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("encode key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A random positive 64-bit serial, set on the certificate and returned as
// upper-case hexadecimal.
std::string setRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("random serial");
  // Clearing the top bit keeps the number positive. With the next step the first byte lies between
  // 0x10 and 0x7f: 0x83 becomes 0x03, then 0x13.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x10;  // keeps the hexadecimal form at 16 digits
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  // Writes into the certificate's own serial object, so the returned pointer must not be freed.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) fail("set serial");
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) fail("serial text");
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies both certificates because "hash" is computed from the subject's public
  // key and "keyid" is read from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("add extension " + value);
}

std::string rfc3339(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A certificate for `key` with the given subject, signed by issuerKey (and
// named after issuer, or after itself when issuer is null).
Issued build(const std::string& commonName, KeyPtr key, X509* issuer, EVP_PKEY* issuerKey, int notBeforeDays,
             int days, const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) fail("new certificate");
  Issued out;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  out.serial = setRandomSerial(cert.get());
  time_t now = time(nullptr);
  // Backdated a little so that a clock slightly behind still accepts it.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), notBeforeDays, -300, &now);
  // The end has no five-minute shift, so it matches out.expires. With days at -1 the certificate
  // ended 86400 seconds ago.
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, &now);
  out.expires = rfc3339(now + static_cast<time_t>(days) * 86400);
  // Must come before the extensions, since the subject key identifier hashes this key.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("set public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("quorvalin demo"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject has to be complete before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) fail("set issuer");
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), signer, nid, value);
  // The signature covers all the fields above, so nothing may change after it. A null issuerKey
  // signs with the certificate's own key.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) == 0) fail("sign");

  out.certPEM = certToPEM(cert.get());
  out.keyPEM = keyToPEM(key.get());
  out.cert = std::move(cert);
  out.key = std::move(key);
  return out;
}

}  // namespace

Authority::Authority(const std::string& commonName) {
  ca_ = build(commonName, newKey(), nullptr, nullptr, 0, 3650,
              {{NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage, "critical,keyCertSign,cRLSign"},
               {NID_subject_key_identifier, "hash"}});
}

Issued Authority::Issue(const LeafRequest& req) const {
  std::string san;
  for (const auto& d : req.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : req.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  std::vector<std::pair<int, std::string>> ext{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, req.serverAuth ? "serverAuth" : "clientAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!san.empty()) ext.emplace_back(NID_subject_alt_name, san);
  return build(req.commonName, newKey(), ca_.cert.get(), ca_.key.get(), req.notBeforeDays, req.days, ext);
}

// Keeps the leaf's serial, subject and key, and replaces the issuer name, expiry and signature.
Issued Authority::Reissue(const Issued& leaf) const {
  CertPtr cert(X509_dup(leaf.cert.get()));
  if (!cert) fail("copy certificate");
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.cert.get())) != 1) fail("set issuer");
  // A day more, so the bytes differ even from a copy signed by the same CA.
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) fail("read notAfter");
  // timegm reads the fields as UTC, whatever the local time zone.
  const time_t later = timegm(&tm) + 86400;
  if (ASN1_TIME_set(X509_getm_notAfter(cert.get()), later) == nullptr) fail("move notAfter");
  if (X509_sign(cert.get(), ca_.key.get(), EVP_sha256()) == 0) fail("sign");
  // Both Issued values will own the same key, so the extra reference must exist before the second
  // KeyPtr takes the pointer; otherwise it would be freed twice.
  if (EVP_PKEY_up_ref(leaf.key.get()) != 1) fail("share key");
  Issued out;
  out.key = KeyPtr(leaf.key.get());
  out.serial = leaf.serial;
  out.expires = rfc3339(later);
  out.certPEM = certToPEM(cert.get());
  out.keyPEM = leaf.keyPEM;
  out.cert = std::move(cert);
  return out;
}

}  // namespace quorvalin::certsvc
