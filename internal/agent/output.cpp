// Certificate file output: the PEM bytes of both layouts, their modes and owner.

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

namespace {

constexpr uint32_t kCertMode = 0644;
constexpr uint32_t kKeyMode = 0600;

}  // namespace

std::string normalizePEM(std::string_view text) { return base::trimSpace(text); }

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

base::Result<bool> Agent::writeFiles(const config::SSLConfig& entry, const api::CertDetail& detail) {
  const uint32_t configured = entry.Access.Permissions.Mode;
  const uint32_t certMode = configured != 0 ? configured : kCertMode;
  const uint32_t keyMode = configured != 0 ? configured : kKeyMode;

  auto own = resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!own) return base::fail(own.error());

  std::string cert = normalizePEM(detail.Cert);
  std::string chain = normalizePEM(detail.Chain);
  std::string key = normalizePEM(detail.Key);
  if (key.empty()) {
    return base::fail(fmt::format(
        "certificate {} did not include private key; configure server.agent_token and verify API key export policy",
        base::quote(entry.Name)));
  }

  if (!entry.Path.Full.empty()) {
    std::string data = entry.KeyFirst ? joinPEM({key, cert, chain}) : joinPEM({cert, chain, key});
    auto res = fsatomic::WriteFileAtomic(entry.Path.Full, data, keyMode, &*own);
    if (!res) return base::fail(res.error());
    return res->changed;
  }

  if (entry.Path.Cert.empty() || entry.Path.Key.empty()) {
    return base::fail("path.cert and path.key are required when path.full is not set");
  }
  auto certRes = fsatomic::WriteFileAtomic(entry.Path.Cert, joinPEM({cert, chain}), certMode, &*own);
  if (!certRes) return base::fail(certRes.error());
  auto keyRes = fsatomic::WriteFileAtomic(entry.Path.Key, key + "\n", keyMode, &*own);
  if (!keyRes) return base::fail(keyRes.error());
  return certRes->changed || keyRes->changed;
}

}  // namespace quorvalin::agent
