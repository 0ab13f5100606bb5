// The trust store of the certificate client's TLS connections.
#pragma once

#include <optional>
#include <string>

namespace quorvalin::api {

// The trust store is the system's, unless the variables OpenSSL itself reads
// point elsewhere, and they are taken the way OpenSSL takes them: SSL_CERT_FILE
// replaces the default bundle, and a file that cannot be read is skipped, not
// fatal, leaving no bundle at all (never the system's, which would trust every
// public CA where the operator named one); SSL_CERT_DIR (a colon-separated
// list) replaces the default directory. Handing curl an unreadable file
// instead would fail every request. Read once, when the client is built.
struct TrustStore {
  std::optional<std::string> file;  // set: replaces the bundle; empty text: no bundle
  std::optional<std::string> dir;   // set: replaces the default directory

  // The store the environment names; an empty variable counts as unset.
  [[nodiscard]] static TrustStore FromEnvironment();

  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};

}  // namespace quorvalin::api
