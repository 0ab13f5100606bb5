// The format of each file role: how its bytes are built from a record, how
// bytes already on the host are judged, and how certificates and keys are
// read back out of them. Every "the file already holds it" decision and every
// reader of a deployed file goes through the role's format, so a format whose
// bytes are not a pure function of the record (a keystore with a random salt)
// changes only its own file here.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/files.h"
#include "internal/api/client.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/x509/x509.h"

namespace quorvalin::agent {

class FileFormat {
 public:
  // comparesBytes: whether equal bytes are the only way a file can hold what
  // build gives, so a byte comparison (the writer's, the plan's) decides it.
  // holdsLeaf, holdsKey: whether the first certificate of the file is the
  // leaf, and whether the file holds the private key.
  constexpr FileFormat(bool comparesBytes, bool holdsLeaf, bool holdsKey)
      : comparesBytes_(comparesBytes), holdsLeaf_(holdsLeaf), holdsKey_(holdsKey) {}
  virtual ~FileFormat() = default;

  // The file's bytes for the record under the entry's settings. The record's
  // key is known to be there.
  [[nodiscard]] virtual base::Result<std::string> build(const config::SSLConfig& entry,
                                                        const api::CertDetail& rec) const = 0;

  // Whether the file at built.path, whose bytes have `digest`, already holds
  // what `built` (build's result for `rec`) stands for.
  [[nodiscard]] virtual bool holds(const config::SSLConfig& entry, const api::CertDetail& rec,
                                   const OutputFile& built, const std::string& digest) const = 0;

  // The certificates and keys a deployed file's bytes hold, in file order,
  // for status and the served check; the error is the whole problem text
  // ("not a PEM file: ...").
  [[nodiscard]] virtual base::Result<x509::PEMContents> read(const config::SSLConfig& entry,
                                                             std::string_view bytes) const = 0;

  // The DER of the leaf certificate the bytes hold; empty when there is none
  // that reads.
  [[nodiscard]] virtual std::string leafDER(const config::SSLConfig& entry, std::string_view bytes) const = 0;

  // The settings besides the record that decide the bytes (byteSettings).
  [[nodiscard]] virtual std::string settings(const config::SSLConfig& entry) const = 0;

  [[nodiscard]] bool comparesBytes() const { return comparesBytes_; }
  [[nodiscard]] bool holdsLeaf() const { return holdsLeaf_; }
  [[nodiscard]] bool holdsKey() const { return holdsKey_; }

 private:
  bool comparesBytes_;
  bool holdsLeaf_;
  bool holdsKey_;
};

// The format of a role's files: PEM for every role but pkcs12's keystore
// (keystore.h).
[[nodiscard]] const FileFormat& fileFormat(FileRole role);

}  // namespace quorvalin::agent
