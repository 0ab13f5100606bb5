// The bytes of an entry: the active serial of a summary list, the record check,
// the files a record becomes (paths, modes, bytes) and the writer that replaces
// them together. The decision step (decide.h) is built on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/reader.h"
#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::agent {

// The serial of the first element marked active. Fails with "no active
// certificate found from /api/v1/cert/NAME" when no element is active or the
// first active one has an empty serial.
[[nodiscard]] base::Result<std::string> activeSerial(const std::vector<api::CertSummary>& list,
                                                     const std::string& name);

// The record of (name, serial) through reader, failing with the reader's error
// or "certificate NAME/SERIAL is not active" when the record says so.
[[nodiscard]] base::Result<CertRecord> activeRecord(const base::Context& ctx, CertReader& reader,
                                                    const std::string& name, const std::string& serial);

// Which part of the output a file holds.
enum class FileRole {
  full,    // certificate, chain and key in one file
  cert,    // certificate and chain
  key,     // private key
  chain,   // the chain alone
  leaf,    // the certificate alone
  pkcs12,  // key, certificate and chain in a PKCS#12 keystore
};

// "full", "cert", "key", "chain", "leaf" or "pkcs12": the key under path.
[[nodiscard]] const char* fileRoleName(FileRole role);

// One file of an entry's output: what the file at `path` should be. `data` is
// empty in a layout and holds the exact bytes once built from a record.
struct OutputFile {
  std::string path;
  FileRole role = FileRole::full;
  uint32_t mode = 0;           // the permission bits it is given (never above 0777)
  std::optional<int64_t> uid;  // the owner, where the configuration names one
  std::optional<int64_t> gid;  // the group, where the configuration names an owner or a group
  std::string data;
  bool built = false;  // data holds the file's bytes (a chain file without a chain is empty)
};

// What every consumer of an entry's files (the writer, the drift check, the
// settle step, plan, status, check) takes as the wanted state of each file, so
// none can disagree: the entry's files in the order the file output writes
// them, [full] when path.full is set, else [cert, key] (paths as configured,
// possibly empty), then chain, leaf and pkcs12 where their paths are set (an
// entry with any of those has cert and key only where they are set), each with
// - the mode it is written with: the nine permission bits of
//   access.permissions when set, else 0644 for the certificate, chain and
//   leaf files and 0600 for the key, the combined file and the keystore;
//   set-id and sticky bits never reach a file;
// - with `own` (the entry's resolved ownership) the uid when access.owner is
//   set and the gid when access.owner or access.group is set: that is what the
//   writer gives a file (an owner alone brings its primary group).
[[nodiscard]] std::vector<OutputFile> fileLayout(const config::SSLConfig& entry,
                                                 const fsatomic::Ownership* own = nullptr);

// The mode fileLayout gives a file of `role` for configured permissions
// `permissions` (0 when unset).
[[nodiscard]] uint32_t fileMode(uint32_t permissions, FileRole role);

// The settings besides the record that decide the bytes of an entry's file of
// `role`: the role itself (the layout, and which file it is) and, for the
// combined file, key_first. A short text without blanks, kept per file in the
// record of written files: when it changes, the file's bytes are compared with
// the record of the current serial again.
[[nodiscard]] std::string byteSettings(const config::SSLConfig& entry, FileRole role);

// The layout with the bytes of each file built from the record. Fails, before
// anything could be written, with "certificate %q did not include private key;
// ..." when the record has no key, with "path.cert and path.key are
// required when path.full is not set" for a separate layout missing a path,
// and with a format's own cause (a keystore's password file refused, say).
[[nodiscard]] base::Result<std::vector<OutputFile>> buildFiles(const config::SSLConfig& entry,
                                                               const api::CertDetail& detail,
                                                               const fsatomic::Ownership* own = nullptr);

// Replaces an entry's files as one step as far as a file system allows, giving
// each its mode and `own`; files that already hold their bytes are left alone.
// For each file, in order, whether it was replaced.
[[nodiscard]] base::Result<std::vector<bool>> replaceFiles(const std::vector<const OutputFile*>& files,
                                                           const fsatomic::Ownership& own);

// The DER of the first certificate of the entry's certificate file (the
// combined file in that layout): what the entry's files hold now, read through
// the target reader. Empty when it cannot be read.
[[nodiscard]] std::string deployedLeafDER(const config::SSLConfig& entry);

}  // namespace quorvalin::agent
