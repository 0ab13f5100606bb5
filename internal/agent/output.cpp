// Certificate file output: the PEM bytes of both layouts, their modes and owner.

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/files.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

namespace {

constexpr uint32_t kCertMode = 0644;
// Also the default for a full file, since that one contains the key.
constexpr uint32_t kKeyMode = 0600;

}  // namespace

std::string normalizePEM(std::string_view text) { return base::trimSpace(text); }

// Each block ends in exactly one newline and blank ones vanish: "A\n\n", "" and "B" give "A\nB\n",
// so a missing chain leaves no gap.
std::string joinPEM(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& b : blocks) {
    std::string block = normalizePEM(b);
    if (block.empty()) continue;
    out += block;
    out += '\n';
  }
  return out;
}

const char* fileRoleName(fileRole role) {
  switch (role) {
    case fileRole::full:
      return "full";
    case fileRole::cert:
      return "cert";
    case fileRole::key:
      return "key";
  }
  // Reached only by a value outside the enum.
  return "full";
}

// A full path wins over separate ones. The order, certificate then key, is relied on by
// `buildFiles`, which fills the entries by index.
std::vector<outputFile> fileLayout(const config::SSLConfig& entry) {
  const uint32_t configured = entry.Access.Permissions.Mode;
  // Mode 0 counts as not configured. A configured mode applies to every file, the key included:
  // 0640 gives 0640 for both.
  const uint32_t certMode = configured != 0 ? configured : kCertMode;
  const uint32_t keyMode = configured != 0 ? configured : kKeyMode;
  if (!entry.Path.Full.empty()) return {outputFile{entry.Path.Full, fileRole::full, keyMode, ""}};
  return {outputFile{entry.Path.Cert, fileRole::cert, certMode, ""},
          outputFile{entry.Path.Key, fileRole::key, keyMode, ""}};
}

base::Result<std::vector<outputFile>> buildFiles(const config::SSLConfig& entry, const api::CertDetail& detail) {
  std::string cert = normalizePEM(detail.Cert);
  std::string chain = normalizePEM(detail.Chain);
  std::string key = normalizePEM(detail.Key);
  // Tested after trimming, so a key of white space alone is refused too.
  if (key.empty()) {
    return base::fail(fmt::format(
        "certificate {} did not include private key; configure server.agent_token and verify API key export policy",
        base::quote(entry.Name)));
  }

  std::vector<outputFile> files = fileLayout(entry);
  if (!entry.Path.Full.empty()) {
    files[0].data = entry.KeyFirst ? joinPEM({key, cert, chain}) : joinPEM({cert, chain, key});
    return files;
  }
  // `fileLayout` does not check the paths, so an empty one is stopped here before it reaches a
  // write.
  if (entry.Path.Cert.empty() || entry.Path.Key.empty()) {
    return base::fail("path.cert and path.key are required when path.full is not set");
  }
  files[0].data = joinPEM({cert, chain});
  files[1].data = key + "\n";
  return files;
}

// Ownership and all contents are settled before the first write, so an unknown owner or a missing
// key leaves the disk untouched.
base::Result<bool> Agent::writeFiles(const config::SSLConfig& entry, const api::CertDetail& detail) {
  auto own = resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!own) return base::fail(own.error());

  auto files = buildFiles(entry, detail);
  if (!files) return base::fail(files.error());

  // In order, stopping at the first failure: a failed certificate file leaves
  // the key file unattempted.
  bool changed = false;
  for (const outputFile& f : *files) {
    auto res = fsatomic::WriteFileAtomic(f.path, f.data, f.mode, &*own);
    if (!res) return base::fail(res.error());
    // One replaced file is enough for true; a later unchanged file does not reset it.
    changed = changed || res->changed;
  }
  return changed;
}

}  // namespace quorvalin::agent
