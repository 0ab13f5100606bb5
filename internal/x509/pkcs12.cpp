// PKCS#12 keystores through libcrypto: PKCS12_create and PKCS12_set_mac to
// build, the authenticated safes walked bag by bag to decode.

#include "internal/x509/pkcs12.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/text.h"

namespace quorvalin::x509 {

namespace {

constexpr int kIterations = 2048;

struct PKCS12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using PKCS12Ptr = std::unique_ptr<PKCS12, PKCS12Free>;

// A NUL-terminated copy of a password for the calls that want one, wiped when
// it goes.
class PassCopy {
 public:
  explicit PassCopy(std::string_view pass) : buf_(new char[pass.size() + 1]), size_(pass.size() + 1) {
    std::copy(pass.begin(), pass.end(), buf_.get());
    buf_[pass.size()] = '\0';
  }
  PassCopy(const PassCopy&) = delete;
  PassCopy& operator=(const PassCopy&) = delete;
  ~PassCopy() { OPENSSL_cleanse(buf_.get(), size_); }
  const char* c_str() const { return buf_.get(); }
  int len() const { return static_cast<int>(size_ - 1); }

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_;
};

int64_t iterations(const ASN1_INTEGER* iter) {
  // An absent count is one iteration.
  if (iter == nullptr) return 1;
  return ASN1_INTEGER_get(iter);
}

// The profile an encryption algorithm of a bag belongs to.
std::optional<PKCS12Profile> cipherProfile(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  const int nid = OBJ_obj2nid(obj);
  if (ptype != V_ASN1_SEQUENCE) return std::nullopt;
  const ASN1_TYPE* param = alg->parameter;
  if (nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC) {
    std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), param)), &PBEPARAM_free);
    if (!pbe || iterations(pbe->iter) < kIterations) return std::nullopt;
    return PKCS12Profile::legacyDES;
  }
  if (nid != NID_pbes2) return std::nullopt;
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), param)), &PBE2PARAM_free);
  if (!pbe2 || OBJ_obj2nid(pbe2->encryption->algorithm) != NID_aes_256_cbc ||
      OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 || pbe2->keyfunc->parameter == nullptr ||
      pbe2->keyfunc->parameter->type != V_ASN1_SEQUENCE) {
    return std::nullopt;
  }
  std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> kdf(
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)),
      &PBKDF2PARAM_free);
  // Without a PRF, PBKDF2 is HMAC-SHA-1.
  if (!kdf || kdf->prf == nullptr || OBJ_obj2nid(kdf->prf->algorithm) != NID_hmacWithSHA256 ||
      iterations(kdf->iter) < kIterations) {
    return std::nullopt;
  }
  return PKCS12Profile::modern2023;
}

// Folds one more algorithm's profile into the keystore's: every algorithm
// must belong to the same one.
void foldProfile(std::optional<std::optional<PKCS12Profile>>& have, std::optional<PKCS12Profile> next) {
  if (!have) {
    have = next;
  } else if (*have != next) {
    have = std::optional<PKCS12Profile>();
  }
}

// Frees the stack only: its certificates are owned elsewhere.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

struct SafesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};

base::Status readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const PassCopy& pass, PKCS12Contents& out,
                      std::optional<std::optional<PKCS12Profile>>& profile, std::string& certName) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    char* rawName = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    std::string name = rawName != nullptr ? rawName : "";
    OPENSSL_free(rawName);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        foldProfile(profile, cipherProfile(alg));
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
            PKCS12_decrypt_skey(bag, pass.c_str(), pass.len()), &PKCS8_PRIV_KEY_INFO_free);
        if (!p8) return base::fail("private key does not decrypt: " + TakeOpenSSLError());
        if (out.key) return base::fail("more than one private key");
        out.key.reset(EVP_PKCS82PKEY(p8.get()));
        if (!out.key) return base::fail("private key does not decode: " + TakeOpenSSLError());
        out.friendlyName = name;
        break;
      }
      case NID_keyBag: {
        // A key stored without encryption belongs to no profile.
        foldProfile(profile, std::nullopt);
        if (out.key) return base::fail("more than one private key");
        out.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!out.key) return base::fail("private key does not decode: " + TakeOpenSSLError());
        out.friendlyName = name;
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        CertPtr cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert) return base::fail("certificate does not decode: " + TakeOpenSSLError());
        if (out.certs.empty()) certName = name;
        out.certs.push_back(std::move(cert));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// libcrypto's allocations, each block wiped before it goes back to the heap.
void* wipingMalloc(size_t n, const char*, int) { return std::malloc(n); }

void wipingFree(void* p, const char*, int) {
  if (p == nullptr) return;
  OPENSSL_cleanse(p, ::malloc_usable_size(p));
  std::free(p);
}

void* wipingRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    wipingFree(p, file, line);
    return nullptr;
  }
  const size_t old = ::malloc_usable_size(p);
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(old, n));
  wipingFree(p, file, line);
  return q;
}

}  // namespace

bool WipeFreedMemory() { return CRYPTO_set_mem_functions(wipingMalloc, wipingRealloc, wipingFree) == 1; }

const char* PKCS12ProfileName(PKCS12Profile p) {
  return p == PKCS12Profile::legacyDES ? "legacy-des" : "modern-2023";
}

std::optional<PKCS12Profile> ParsePKCS12Profile(std::string_view name) {
  if (name == "legacy-des") return PKCS12Profile::legacyDES;
  if (name == "modern-2023") return PKCS12Profile::modern2023;
  return std::nullopt;
}

base::Result<std::string> BuildPKCS12(PKCS12Profile profile, std::string_view keyPEM, std::string_view certPEM,
                                      std::string_view chainPEM, const std::string& name, std::string_view password) {
  auto keys = ParsePEM(keyPEM);
  if (!keys) return base::fail("private key: " + keys.error().text());
  if (keys->keys.empty()) return base::fail("private key: no private key that decodes");
  auto certs = ParsePEM(certPEM);
  if (!certs) return base::fail("certificate: " + certs.error().text());
  if (certs->certs.empty()) return base::fail("certificate: no certificate");
  PEMContents chain;
  if (!base::trimSpaceView(chainPEM).empty()) {
    auto parsed = ParsePEM(chainPEM);
    if (!parsed) return base::fail("chain: " + parsed.error().text());
    chain = std::move(*parsed);
  }
  std::unique_ptr<STACK_OF(X509), CertStackFree> ca(sk_X509_new_null());
  if (!ca) return base::fail("keystore: " + TakeOpenSSLError());
  for (const CertPtr& c : chain.certs) {
    if (sk_X509_push(ca.get(), c.get()) == 0) return base::fail("keystore: " + TakeOpenSSLError());
  }
  const PassCopy pass(password);
  const bool legacy = profile == PKCS12Profile::legacyDES;
  const int nid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  ERR_clear_error();
  // The MAC is set on its own, with the digest the profile names: the
  // library's default differs between versions.
  PKCS12Ptr p12(PKCS12_create(pass.c_str(), name.c_str(), keys->keys.front().get(), certs->certs.front().get(),
                              ca.get(), nid, nid, kIterations, -1, 0));
  if (!p12) return base::fail("keystore: " + TakeOpenSSLError());
  if (PKCS12_set_mac(p12.get(), pass.c_str(), pass.len(), nullptr, 0, kIterations,
                     legacy ? EVP_sha1() : EVP_sha256()) != 1) {
    return base::fail("keystore MAC: " + TakeOpenSSLError());
  }
  const int len = i2d_PKCS12(p12.get(), nullptr);
  if (len <= 0) return base::fail("keystore: " + TakeOpenSSLError());
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_PKCS12(p12.get(), &p) != len) return base::fail("keystore: " + TakeOpenSSLError());
  return out;
}

base::Result<PKCS12Contents> DecodePKCS12(std::string_view der, std::string_view password) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) return base::fail("not a PKCS#12 keystore: " + TakeOpenSSLError());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::fail("not a PKCS#12 keystore: bytes after its end");
  }
  if (PKCS12_mac_present(p12.get()) != 1) return base::fail("keystore has no MAC");
  const PassCopy pass(password);
  if (PKCS12_verify_mac(p12.get(), pass.c_str(), pass.len()) != 1) {
    ERR_clear_error();
    return base::fail("wrong password or damaged keystore (MAC check failed)");
  }
  std::optional<std::optional<PKCS12Profile>> profile;
  const X509_ALGOR* macAlg = nullptr;
  const ASN1_INTEGER* macIter = nullptr;
  PKCS12_get0_mac(nullptr, &macAlg, nullptr, &macIter, p12.get());
  const ASN1_OBJECT* macObj = nullptr;
  X509_ALGOR_get0(&macObj, nullptr, nullptr, macAlg);
  const int macNID = OBJ_obj2nid(macObj);
  if (iterations(macIter) < kIterations) {
    foldProfile(profile, std::nullopt);
  } else if (macNID == NID_sha1) {
    foldProfile(profile, PKCS12Profile::legacyDES);
  } else if (macNID == NID_sha256) {
    foldProfile(profile, PKCS12Profile::modern2023);
  } else {
    foldProfile(profile, std::nullopt);
  }
  std::unique_ptr<STACK_OF(PKCS7), SafesFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return base::fail("keystore contents do not decode: " + TakeOpenSSLError());
  PKCS12Contents out;
  std::string certName;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        break;
      case NID_pkcs7_encrypted:
        if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) {
          return base::fail("keystore contents do not decode: empty encrypted safe");
        }
        foldProfile(profile, cipherProfile(p7->d.encrypted->enc_data->algorithm));
        bags.reset(PKCS12_unpack_p7encdata(p7, pass.c_str(), pass.len()));
        break;
      default:
        continue;
    }
    if (!bags) return base::fail("keystore contents do not decode: " + TakeOpenSSLError());
    if (auto st = readBags(bags.get(), pass, out, profile, certName); !st) return base::fail(st.error());
  }
  if (!out.key && out.friendlyName.empty()) out.friendlyName = certName;
  out.profile = profile.value_or(std::nullopt);
  return out;
}

base::Status PKCS12Matches(const PKCS12Contents& c, PKCS12Profile profile, std::string_view keyPEM,
                           std::string_view certPEM, std::string_view chainPEM, const std::string& name) {
  if (c.profile != profile) return base::fail(std::string("not sealed as ") + PKCS12ProfileName(profile));
  if (c.friendlyName != name) return base::fail("another friendly name");
  auto keys = ParsePEM(keyPEM);
  if (!c.key || !keys || keys->keys.empty() || EVP_PKEY_eq(c.key.get(), keys->keys.front().get()) != 1) {
    ERR_clear_error();
    return base::fail("another private key");
  }
  std::vector<std::string> want;
  auto leaf = ParsePEM(certPEM);
  if (!leaf || leaf->certs.empty()) return base::fail("another certificate");
  want.push_back(CertDER(leaf->certs.front().get()));
  if (!base::trimSpaceView(chainPEM).empty()) {
    auto chain = ParsePEM(chainPEM);
    if (!chain) return base::fail("another chain");
    for (const CertPtr& cert : chain->certs) want.push_back(CertDER(cert.get()));
  }
  if (c.certs.empty() || CertDER(c.certs.front().get()) != want.front()) return base::fail("another certificate");
  if (c.certs.size() != want.size()) return base::fail("another chain");
  for (size_t i = 1; i < want.size(); ++i) {
    if (CertDER(c.certs[i].get()) != want[i]) return base::fail("another chain");
  }
  return {};
}

base::Status CheckPKCS12Pair(const PKCS12Contents& c) {
  if (!c.key) return base::fail("keystore holds no private key");
  if (c.certs.empty()) return base::fail("keystore holds no certificate");
  if (!KeyMatches(c.certs.front().get(), c.key.get())) {
    return base::fail("the keystore's private key does not match its certificate");
  }
  for (size_t i = 0; i + 1 < c.certs.size(); ++i) {
    if (!IssuedBy(c.certs[i].get(), c.certs[i + 1].get())) {
      return base::fail("keystore chain out of order: certificate " + std::to_string(i + 2) +
                        " did not issue certificate " + std::to_string(i + 1));
    }
  }
  return {};
}

}  // namespace quorvalin::x509
