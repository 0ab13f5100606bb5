// The PKCS#12 keystore's format. Its bytes differ at every build (a random
// salt and IV), so a keystore on the host is decoded with the current password
// and judged by what it holds; the record of written files vouches for it by
// its identity, so an unchanged poll decodes nothing.

#include "internal/agent/keystore.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "internal/agent/secret.h"
#include "internal/base/text.h"
#include "internal/fsatomic/write.h"
#include "internal/x509/pkcs12.h"

namespace quorvalin::agent {

namespace {

// No keystore of one certificate chain comes near this.
constexpr size_t kMaxKeystoreBytes = 4u << 20;

base::Result<x509::PKCS12Profile> profileOf(const config::SSLConfig& entry) {
  auto p = x509::ParsePKCS12Profile(entry.PKCS12.Profile);
  if (!p) return base::fail(base::Error("pkcs12.profile invalid: " + base::quote(entry.PKCS12.Profile)));
  return *p;
}

// The keystore's contents decoded with the password read now.
base::Result<x509::PKCS12Contents> decode(const config::SSLConfig& entry, std::string_view bytes) {
  auto pass = readPasswordFile(entry.PKCS12.PasswordFile);
  if (!pass) return base::fail(pass.error());
  return x509::DecodePKCS12(bytes, pass->view());
}

class KeystoreFormat final : public FileFormat {
 public:
  constexpr KeystoreFormat() : FileFormat(false, true, true) {}

  base::Result<std::string> build(const config::SSLConfig& entry, const api::CertDetail& rec) const override {
    auto profile = profileOf(entry);
    if (!profile) return base::fail(profile.error());
    auto pass = readPasswordFile(entry.PKCS12.PasswordFile);
    if (!pass) return base::fail(pass.error());
    auto built = x509::BuildPKCS12(*profile, rec.Key, rec.Cert, rec.Chain, entry.PKCS12.alias(entry.Name), pass->view());
    if (!built) return base::fail(base::wrap("build keystore " + entry.Path.PKCS12, built.error()));
    if (entry.Verify.Pair) {
      // Decoded back, as a reader would, before anything is renamed into place.
      auto back = x509::DecodePKCS12(*built, pass->view());
      base::Status st = back ? x509::CheckPKCS12Pair(*back) : base::fail(back.error());
      if (st) {
        st = x509::PKCS12Matches(*back, *profile, rec.Key, rec.Cert, rec.Chain, entry.PKCS12.alias(entry.Name));
      }
      if (!st) return base::fail(base::wrap("verify keystore " + entry.Path.PKCS12, st.error()));
    }
    return built;
  }

  // In place when it decodes with the current password and holds the record's
  // key, leaf and chain under the configured name and profile.
  bool holds(const config::SSLConfig& entry, const api::CertDetail& rec, const OutputFile& built,
             const std::string&) const override {
    auto profile = profileOf(entry);
    if (!profile) return false;
    auto data = fsatomic::ReadRegularFile(built.path, kMaxKeystoreBytes);
    if (!data) return false;
    auto contents = decode(entry, *data);
    if (!contents) return false;
    return static_cast<bool>(
        x509::PKCS12Matches(*contents, *profile, rec.Key, rec.Cert, rec.Chain, entry.PKCS12.alias(entry.Name)));
  }

  base::Result<x509::PEMContents> read(const config::SSLConfig& entry, std::string_view bytes) const override {
    auto contents = decode(entry, bytes);
    if (!contents) return base::fail("keystore does not decode: " + contents.error().text());
    x509::PEMContents out;
    out.certs = std::move(contents->certs);
    if (contents->key) out.keys.push_back(std::move(contents->key));
    return out;
  }

  std::string leafDER(const config::SSLConfig& entry, std::string_view bytes) const override {
    auto contents = decode(entry, bytes);
    if (!contents || contents->certs.empty()) return {};
    return x509::CertDER(contents->certs.front().get());
  }

  // The profile, and a digest of the friendly name and of what the password
  // file is (its path and identity, never its bytes): a rotated password file
  // changes its identity, so the keystore is decoded with it at once.
  std::string settings(const config::SSLConfig& entry) const override {
    const config::PKCS12Config& p = entry.PKCS12;
    std::string id = p.alias(entry.Name);
    id.push_back('\0');
    id += p.PasswordFile;
    struct stat st {};
    if (::stat(p.PasswordFile.c_str(), &st) == 0) {
      id += fmt::format("\n{}:{}:{}:{}.{}:{}.{}:{:o}:{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mode, st.st_uid);
    }
    return "pkcs12," + p.Profile + "," + fsatomic::hexDigest(id).substr(0, 32);
  }

};

constinit const KeystoreFormat kKeystoreFormat;

}  // namespace

const FileFormat& keystoreFormat() { return kKeystoreFormat; }

}  // namespace quorvalin::agent
