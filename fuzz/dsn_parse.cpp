// Fuzz target: the DSN parser of the error-reporting client and the addresses
// built from a parsed DSN.
#include <cstdint>
#include <string_view>
#include <tuple>

#include "fuzz/check.h"
#include "internal/sentry/dsn.h"

using quorvalin::fuzz::check;
namespace sentry = quorvalin::sentry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = sentry::ParseDsn(text);
  if (!dsn) {
    check(dsn.error().text().starts_with("sentry: invalid DSN: "), "the error says the DSN is invalid");
    return 0;
  }
  check(dsn->Scheme == "http" || dsn->Scheme == "https", "the scheme is http or https");
  check(!dsn->PublicKey.empty() && !dsn->Host.empty() && !dsn->ProjectID.empty(), "key, host and project are set");
  check(dsn->Port >= 0 && dsn->Port <= 65535, "the port is in range");

  // The public form (what envelope headers carry) is itself a DSN naming the
  // same project, only without the secret key.
  auto pub = sentry::ParseDsn(dsn->PublicString());
  check(pub.has_value(), "the public form parses");
  auto key = [](const sentry::Dsn& d) { return std::tie(d.Scheme, d.PublicKey, d.Host, d.Port, d.Path, d.ProjectID); };
  check(key(*pub) == key(*dsn) && pub->SecretKey.empty(), "the public form names the same project");

  check(dsn->EnvelopeURL().starts_with(dsn->Scheme + "://" + dsn->Host), "the envelope address starts at the host");
  check(dsn->AuthHeader().find("sentry_key=" + dsn->PublicKey) != std::string::npos, "the auth header has the key");
  return 0;
}
