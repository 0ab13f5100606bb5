#include "internal/sentry/dsn.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quorvalin::sentry {

namespace {

std::unexpected<base::Error> invalid(std::string_view reason) {
  return base::fail(fmt::format("sentry: invalid DSN: {}", reason));
}

}  // namespace

base::Result<Dsn> ParseDsn(std::string_view text) {
  if (text.empty()) return invalid("empty");
  Dsn dsn;
  size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return invalid("missing scheme");
  dsn.Scheme = base::toLower(text.substr(0, schemeEnd));
  if (dsn.Scheme != "http" && dsn.Scheme != "https") {
    return invalid(fmt::format("unsupported scheme {} (want http or https)", base::quote(dsn.Scheme)));
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  // A query or fragment carries nothing this client uses.
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);

  size_t pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("missing public key");
  std::string_view userInfo = authority.substr(0, at);
  std::string_view hostPort = authority.substr(at + 1);
  size_t colon = userInfo.find(':');
  dsn.PublicKey = std::string(userInfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.SecretKey = std::string(userInfo.substr(colon + 1));
  if (dsn.PublicKey.empty()) return invalid("missing public key");

  std::string_view portText;
  bool hasPort = false;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return invalid("unclosed \"[\" in host");
    dsn.Host = std::string(hostPort.substr(0, close + 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("unexpected text after host");
      portText = after.substr(1);
      hasPort = true;
    }
    if (dsn.Host.size() == 2) return invalid("missing host");
  } else {
    size_t portColon = hostPort.rfind(':');
    dsn.Host = std::string(hostPort.substr(0, portColon));
    if (portColon != std::string_view::npos) {
      portText = hostPort.substr(portColon + 1);
      hasPort = true;
    }
  }
  if (dsn.Host.empty()) return invalid("missing host");
  for (char c : dsn.Host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return invalid("host contains a space or control character");
  }
  if (hasPort) {
    auto port = base::ParseUnsigned(portText, 65535);
    if (!port || *port < 1) return invalid(fmt::format("invalid port {}", base::quote(portText)));
    dsn.Port = static_cast<int>(*port);
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash + 1 >= path.size()) return invalid("missing project id");
  dsn.ProjectID = std::string(path.substr(lastSlash + 1));
  dsn.Path = std::string(path.substr(0, lastSlash));
  for (char c : dsn.ProjectID) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return invalid("project id contains a space or control character");
  }
  return dsn;
}

namespace {

std::string hostPort(const Dsn& dsn) {
  if (dsn.Port == 0) return dsn.Host;
  return fmt::format("{}:{}", dsn.Host, dsn.Port);
}

}  // namespace

std::string Dsn::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", Scheme, hostPort(*this), Path, ProjectID);
}

std::string Dsn::AuthHeader() const {
  std::string header = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSDKName,
                                   kSDKVersion, PublicKey);
  if (!SecretKey.empty()) header += fmt::format(", sentry_secret={}", SecretKey);
  return header;
}

std::string Dsn::PublicString() const {
  return fmt::format("{}://{}@{}{}/{}", Scheme, PublicKey, hostPort(*this), Path, ProjectID);
}

}  // namespace quorvalin::sentry
