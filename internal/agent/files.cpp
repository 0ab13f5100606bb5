// The bytes of an entry: the active serial and record, the layouts, their
// modes and owner, the bytes each file's format builds, and the writer that
// replaces them together.

#include "internal/agent/files.h"

#include <fmt/core.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/format.h"
#include "internal/agent/pem.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

base::Result<std::string> activeSerial(const std::vector<api::CertSummary>& list, const std::string& name) {
  // Only the first active element counts, even when its serial is empty.
  for (const api::CertSummary& s : list) {
    if (!s.Active) continue;
    if (s.Serial.empty()) break;
    return s.Serial;
  }
  return base::fail("no active certificate found from /api/v1/cert/" + name);
}

base::Result<CertRecord> activeRecord(const base::Context& ctx, CertReader& reader, const std::string& name,
                                      const std::string& serial) {
  auto detail = reader.GetBySerial(ctx, name, serial);
  if (!detail) return base::fail(detail.error());
  if (!(*detail)->Active) return base::fail(fmt::format("certificate {}/{} is not active", name, serial));
  return detail;
}

namespace {

constexpr uint32_t kCertMode = 0644;
constexpr uint32_t kKeyMode = 0600;

}  // namespace

// Every file that differs is first written and flushed under its temporary
// name, and only when all of them are ready are they renamed, one right after
// the other. A failure while preparing (a full disk while writing the key, say)
// touches no target, so a certificate never lands beside a key it does not
// match; the pending temporary files are removed when `pending` goes.
base::Result<std::vector<bool>> replaceFiles(const std::vector<const OutputFile*>& files,
                                             const fsatomic::Ownership& own) {
  std::vector<fsatomic::PendingFile> pending;
  std::vector<bool> replaced;
  replaced.reserve(files.size());
  for (const OutputFile* f : files) {
    auto prepared = fsatomic::PrepareFileAtomic(f->path, f->data, f->mode, &own);
    if (!prepared) return base::fail(prepared.error());
    replaced.push_back(prepared->pending.has_value());
    if (prepared->pending) pending.push_back(std::move(*prepared->pending));
  }
  for (fsatomic::PendingFile& p : pending) {
    if (auto st = p.Rename(); !st) return base::fail(st.error());
  }
  std::set<std::string> synced;
  for (const fsatomic::PendingFile& p : pending) {
    if (!synced.insert(p.dir()).second) continue;
    if (auto st = p.SyncDir(); !st) return base::fail(st.error());
  }
  return replaced;
}

const char* fileRoleName(FileRole role) {
  switch (role) {
    case FileRole::full:
      return "full";
    case FileRole::cert:
      return "cert";
    case FileRole::key:
      return "key";
    case FileRole::chain:
      return "chain";
    case FileRole::leaf:
      return "leaf";
    case FileRole::pkcs12:
      return "pkcs12";
  }
  return "full";
}

uint32_t fileMode(uint32_t permissions, FileRole role) {
  if (permissions != 0) return permissions & 0777;
  const bool pub = role == FileRole::cert || role == FileRole::chain || role == FileRole::leaf;
  return pub ? kCertMode : kKeyMode;
}

std::string byteSettings(const config::SSLConfig& entry, FileRole role) {
  // The PEM roles, asked for on every file of every poll, without the call
  // through their format (which gives the same texts).
  switch (role) {
    case FileRole::full:
      return entry.KeyFirst ? "full,key_first" : "full";
    case FileRole::cert:
    case FileRole::key:
    case FileRole::chain:
    case FileRole::leaf:
      return fileRoleName(role);
    case FileRole::pkcs12:
      break;
  }
  return fileFormat(role).settings(entry);
}

namespace {

// The files of an entry with a chain, leaf or keystore file: only those with
// a path.
void addExtraFiles(const config::SSLConfig& entry, uint32_t configured, std::vector<OutputFile>& out) {
  const std::pair<const std::string*, FileRole> files[] = {
      {entry.Path.Full.empty() ? &entry.Path.Cert : nullptr, FileRole::cert},
      {entry.Path.Full.empty() ? &entry.Path.Key : nullptr, FileRole::key},
      {&entry.Path.Chain, FileRole::chain},
      {&entry.Path.Leaf, FileRole::leaf},
      {&entry.Path.PKCS12, FileRole::pkcs12},
  };
  for (const auto& [path, role] : files) {
    if (path == nullptr || path->empty()) continue;
    out.push_back(OutputFile{*path, role, fileMode(configured, role), {}, {}, "", false});
  }
}

}  // namespace

std::vector<OutputFile> fileLayout(const config::SSLConfig& entry, const fsatomic::Ownership* own) {
  const uint32_t configured = entry.Access.Permissions.Mode;
  std::vector<OutputFile> out;
  const bool extra = entry.extraOutputs();
  if (!entry.Path.Full.empty()) {
    out.push_back(OutputFile{entry.Path.Full, FileRole::full, fileMode(configured, FileRole::full), {}, {}, "", false});
  } else if (!extra) {
    out.push_back(OutputFile{entry.Path.Cert, FileRole::cert, fileMode(configured, FileRole::cert), {}, {}, "", false});
    out.push_back(OutputFile{entry.Path.Key, FileRole::key, fileMode(configured, FileRole::key), {}, {}, "", false});
  }
  if (extra) addExtraFiles(entry, configured, out);
  if (own != nullptr) {
    const bool owner = !entry.Access.Owner.empty();
    const bool group = owner || !entry.Access.Group.empty();
    for (OutputFile& f : out) {
      if (owner) f.uid = own->UID;
      if (group) f.gid = own->GID;
    }
  }
  return out;
}

base::Result<std::vector<OutputFile>> buildFiles(const config::SSLConfig& entry, const api::CertDetail& detail,
                                                 const fsatomic::Ownership* own) {
  if (normalizedPEMView(detail.Key).empty()) {
    return base::fail(fmt::format(
        "certificate {} did not include private key; configure server.agent_token and verify API key export policy",
        base::quote(entry.Name)));
  }
  if (!entry.extraOutputs() && entry.Path.Full.empty() && (entry.Path.Cert.empty() || entry.Path.Key.empty())) {
    return base::fail("path.cert and path.key are required when path.full is not set");
  }
  std::vector<OutputFile> files = fileLayout(entry, own);
  for (OutputFile& f : files) {
    auto data = fileFormat(f.role).build(entry, detail);
    if (!data) return base::fail(data.error());
    f.data = std::move(*data);
    f.built = true;
  }
  return files;
}

}  // namespace quorvalin::agent
