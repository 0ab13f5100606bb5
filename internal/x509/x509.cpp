/*
 * Decodes PEM and DER into owned libcrypto objects and reads facts back out of them. ParsePEM goes
 * through a text block by block and hands each to addBlock; LeafDER and derSerial combine the
 * decoders with CertDER and SerialText. libcrypto queues its errors per thread, so the functions
 * here empty the queue after a failure: a leftover could be reported as the cause of a later,
 * unrelated one.
 */
#include "internal/x509/x509.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace quorvalin::x509 {

namespace {

// The three out-parameters of PEM_read_bio, released together.
struct PEMBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PEMBlock() = default;
  PEMBlock(const PEMBlock&) = delete;
  PEMBlock& operator=(const PEMBlock&) = delete;
  // Freeing null does nothing, so a block that PEM_read_bio never filled is released the same way.
  ~PEMBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// True when the queued error says the input simply has no further block.
bool atEndOfBlocks() {
  // Peeks without removing, so that TakeOpenSSLError can still report a real cause.
  unsigned long code = ERR_peek_last_error();
  return code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Adds one decoded block to out; blocks of other kinds are passed over.
base::Status addBlock(const PEMBlock& block, PEMContents& out) {
  std::string_view name = block.name;
  // d2i moves this copy forward; block.data must keep the start of the buffer for the destructor.
  const unsigned char* p = block.data;
  if (name == "CERTIFICATE") {
    CertPtr cert(d2i_X509(nullptr, &p, block.len));
    if (!cert) return base::fail(TakeOpenSSLError());
    out.certs.push_back(std::move(cert));
  } else if (endsWith(name, "PRIVATE KEY")) {
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, block.len));
    if (key) {
      out.keys.push_back(std::move(key));
    } else {
      // An undecodable key is counted, not refused. Its error must go, since TakeOpenSSLError
      // reports the oldest one and would blame it for a later block.
      ERR_clear_error();
      ++out.unreadableKeys;
    }
  }
  return {};
}

}  // namespace

std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown libcrypto error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "libcrypto error " + std::to_string(code);
}

base::Result<PEMContents> ParsePEM(std::string_view data) {
  ERR_clear_error();
  BIOPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return base::fail("PEM: " + TakeOpenSSLError());
  PEMContents out;
  int blocks = 0;
  for (;;) {
    PEMBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) != 1) {
      if (atEndOfBlocks()) break;
      // The failing block is not counted yet: with none read, 0 + 1 names block 1.
      return base::fail("PEM block " + std::to_string(blocks + 1) + ": " + TakeOpenSSLError());
    }
    ++blocks;
    if (auto st = addBlock(block, out); !st) {
      return base::fail(base::wrap("PEM block " + std::to_string(blocks), st.error()));
    }
  }
  ERR_clear_error();
  if (blocks == 0) return base::fail("no PEM data");
  return out;
}

bool KeyMatches(const X509* cert, const EVP_PKEY* key) {
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  // EVP_PKEY_eq also returns negative values, -1 for keys of different types, so only 1 counts as
  // a match.
  bool same = pub != nullptr && key != nullptr && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return same;
}

std::string CertDER(const X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is freed below once copied.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string LeafDER(std::string_view pem) {
  auto parsed = ParsePEM(pem);
  // ParsePEM fails as a whole, so a broken certificate after a good first one also gives an empty
  // result.
  if (!parsed || parsed->certs.empty()) return {};
  return CertDER(parsed->certs.front().get());
}

bool IssuedBy(X509* subject, X509* issuer) {
  const bool issued =
      X509_check_issued(issuer, subject) == X509_V_OK && X509_verify(subject, X509_get0_pubkey(issuer)) == 1;
  ERR_clear_error();
  return issued;
}

base::Result<std::string> SerialText(const X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || i2a_ASN1_INTEGER(bio.get(), X509_get0_serialNumber(cert)) <= 0) {
    return base::fail(TakeOpenSSLError());
  }
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(n));
}

std::string derSerial(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return {};
  }
  auto serial = SerialText(cert.get());
  return serial ? std::move(*serial) : std::string();
}

std::optional<int64_t> UnixTime(const ASN1_TIME* t) {
  struct tm tm {};
  // Null is tested first because ASN1_TIME_to_tm takes it to mean the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace quorvalin::x509
