// The DSN of an error-reporting project: where envelopes go and the key that
// authenticates them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/version.h"

namespace quorvalin::sentry {

// The sdk name and version this client reports itself as.
inline constexpr std::string_view kSDKName = "quorvalin.native";
inline constexpr std::string_view kSDKVersion = base::kVersion;

// A parsed DSN: {scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}/{project_id}.
struct Dsn {
  std::string Scheme;     // "http" or "https"
  std::string PublicKey;  // never empty
  std::string SecretKey;  // optional, usually empty
  std::string Host;       // host name or address; an IPv6 address keeps its brackets
  int Port = 0;           // 0 when the DSN gives none (the scheme's default)
  std::string Path;       // the prefix before the project id, "" or "/sentry"
  std::string ProjectID;  // never empty

  // {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
  std::string EnvelopeURL() const;
  // The value of the X-Sentry-Auth header.
  std::string AuthHeader() const;
  // The DSN without its secret key, as written into envelope headers.
  std::string PublicString() const;
};

// Parses a DSN. Errors read "sentry: invalid DSN: <reason>"; they never repeat
// the DSN itself, which carries credentials.
[[nodiscard]] base::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace quorvalin::sentry
