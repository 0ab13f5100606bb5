#include "internal/agent/verify.h"

#include "internal/agent/clock.h"

#include <ctime>

#include "internal/x509/pair.h"
#include "internal/x509/x509.h"

namespace quorvalin::agent {


base::Status verifyRecord(const config::SSLConfig& entry, const std::string& serial, const api::CertDetail& rec) {
  if (!entry.Verify.Pair) return {};
  const int64_t now = unixSeconds(clockOps.wallNow());
  if (auto st = x509::CheckPair(rec.Cert, rec.Key, rec.Chain, entry.Verify.ServerName, now); !st) {
    return base::fail(base::wrap("verify certificate " + entry.Name + "/" + serial, st.error()));
  }
  return {};
}

std::string recordLeafDER(const api::CertDetail& rec) { return x509::LeafDER(rec.Cert); }

}  // namespace quorvalin::agent
