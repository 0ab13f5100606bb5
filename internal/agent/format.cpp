// The PEM formats: trimmed blocks of the record joined one per line, in the
// order each role gives them; and which format each role has.

#include <fmt/core.h>

#include <string_view>

#include "internal/agent/format.h"

#include "internal/agent/keystore.h"
#include "internal/agent/pem.h"
#include "internal/base/text.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::agent {

namespace {

// A PEM file: its bytes are a function of the record and the role's order,
// so bytes are judged by their digest.
class PEMFormat : public FileFormat {
 public:
  constexpr explicit PEMFormat(FileRole role)
      : FileFormat(true, role == FileRole::full || role == FileRole::cert || role == FileRole::leaf,
                   role == FileRole::full || role == FileRole::key),
        role_(role) {}

  base::Result<std::string> build(const config::SSLConfig& entry, const api::CertDetail& rec) const override {
    switch (role_) {
      case FileRole::full:
        return entry.KeyFirst ? joinPEMViews({rec.Key, rec.Cert, rec.Chain}) : joinPEMViews({rec.Cert, rec.Chain, rec.Key});
      case FileRole::cert:
        return joinPEMViews({rec.Cert, rec.Chain});
      case FileRole::key:
        return joinPEMViews({rec.Key});
      case FileRole::chain:
        return joinPEMViews({rec.Chain});
      case FileRole::leaf:
        return joinPEMViews({rec.Cert});
      case FileRole::pkcs12:
        break;
    }
    return joinPEMViews({});
  }

  bool holds(const config::SSLConfig&, const api::CertDetail&, const OutputFile& built,
             const std::string& digest) const override {
    return fsatomic::hexDigest(built.data) == digest;
  }

  base::Result<x509::PEMContents> read(const config::SSLConfig&, std::string_view bytes) const override {
    auto parsed = x509::ParsePEM(bytes);
    if (!parsed) return base::fail("not a PEM file: " + parsed.error().text());
    return parsed;
  }

  std::string leafDER(const config::SSLConfig&, std::string_view bytes) const override {
    return x509::LeafDER(bytes);
  }

  std::string settings(const config::SSLConfig& entry) const override {
    if (role_ == FileRole::full) return entry.KeyFirst ? "full,key_first" : "full";
    return fileRoleName(role_);
  }

 private:
  FileRole role_;
};

}  // namespace

namespace {

// Made at compile time: asking for a role's format on every file of every
// poll costs no initialisation check.
constinit const PEMFormat kFullFormat(FileRole::full);
constinit const PEMFormat kCertFormat(FileRole::cert);
constinit const PEMFormat kKeyFormat(FileRole::key);
constinit const PEMFormat kChainFormat(FileRole::chain);
constinit const PEMFormat kLeafFormat(FileRole::leaf);

}  // namespace

const FileFormat& fileFormat(FileRole role) {
  switch (role) {
    case FileRole::full:
      return kFullFormat;
    case FileRole::cert:
      return kCertFormat;
    case FileRole::key:
      return kKeyFormat;
    case FileRole::chain:
      return kChainFormat;
    case FileRole::leaf:
      return kLeafFormat;
    case FileRole::pkcs12:
      return keystoreFormat();
  }
  return kFullFormat;
}

}  // namespace quorvalin::agent
