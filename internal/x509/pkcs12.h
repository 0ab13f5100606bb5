// PKCS#12 keystores: built from a record's key, certificate and chain under
// one of two profiles, and decoded back with the algorithms they were sealed
// with, so a keystore on the host is judged by what it holds, never by its
// bytes (a random salt makes every build differ).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/x509/x509.h"

namespace quorvalin::x509 {

enum class PKCS12Profile {
  legacyDES,   // PBE-SHA1-3DES for key and certificates, MAC HMAC-SHA-1, 2048 iterations
  modern2023,  // PBES2 (PBKDF2-HMAC-SHA-256, AES-256-CBC), MAC HMAC-SHA-256, 2048 iterations
};

// "legacy-des" or "modern-2023".
[[nodiscard]] const char* PKCS12ProfileName(PKCS12Profile p);
// The profile of a configured name; nothing for any other text.
[[nodiscard]] std::optional<PKCS12Profile> ParsePKCS12Profile(std::string_view name);

// The keystore of keyPEM's key, certPEM's first certificate as its leaf and
// chainPEM's certificates after it in order, every bag named `name`,
// encrypted and sealed with `password` as `profile` says. Fails with the
// cause when a text holds no key or certificate or libcrypto refuses.
[[nodiscard]] base::Result<std::string> BuildPKCS12(PKCS12Profile profile, std::string_view keyPEM,
                                                    std::string_view certPEM, std::string_view chainPEM,
                                                    const std::string& name, std::string_view password);

// What a keystore holds.
struct PKCS12Contents {
  KeyPtr key;                           // the private key, when there is one
  std::vector<CertPtr> certs;           // in the order of the bags
  std::string friendlyName;             // of the key's bag, else of the first certificate's
  std::optional<PKCS12Profile> profile;  // nothing when its algorithms are neither profile's
};

// Decodes a DER keystore with `password`, its MAC checked first. Fails with
// "wrong password or damaged keystore (MAC check failed)", "no MAC" or the
// decoder's cause.
[[nodiscard]] base::Result<PKCS12Contents> DecodePKCS12(std::string_view der, std::string_view password);

// Whether `c` holds exactly what BuildPKCS12 was given: the key equal to
// keyPEM's, the leaf and the chain equal to certPEM's first certificate and
// chainPEM's in order, the name and the profile. The first difference is the
// error ("another private key", "another profile", ...).
[[nodiscard]] base::Status PKCS12Matches(const PKCS12Contents& c, PKCS12Profile profile, std::string_view keyPEM,
                                         std::string_view certPEM, std::string_view chainPEM,
                                         const std::string& name);

// The key checked against the leaf and each certificate against the next as
// its issuer; the first failure is the error.
[[nodiscard]] base::Status CheckPKCS12Pair(const PKCS12Contents& c);

// Makes libcrypto wipe every block it frees or moves. The PKCS#12 key
// derivation of OpenSSL 3.0 frees a buffer holding the password, as UTF-16,
// without wiping it, so a process that handles keystore passwords would keep
// copies of them in freed memory. Works only before libcrypto's first
// allocation; false when it came too late.
[[nodiscard]] bool WipeFreedMemory();

}  // namespace quorvalin::x509
