// Certificates for the overview tests: one CA and leaves it issues, made with
// the demo service's libcrypto helpers, and the PEM files the daemon writes.
#pragma once

#include <string>

#include "tools/certsvc/pki.h"

namespace quorvalin::overview::testutil {

// One CA per test binary: making keys is the slow part.
inline const certsvc::Authority& CA() {
  static const certsvc::Authority ca("overview test CA");
  return ca;
}

inline certsvc::Issued Leaf(const std::string& cn, int days = 90) {
  certsvc::LeafRequest req;
  req.commonName = cn;
  req.dnsNames = {cn};
  req.days = days;
  return CA().Issue(req);
}

// The bytes of a combined file as the daemon writes it: certificate, chain, key.
inline std::string Full(const certsvc::Issued& leaf) { return leaf.certPEM + CA().caPEM() + leaf.keyPEM; }

}  // namespace quorvalin::overview::testutil
