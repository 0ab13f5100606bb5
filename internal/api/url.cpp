/*
 * Turns URL text into a URL value, writes one back as text, and holds the path and masking helpers
 * around that. parseInto cuts the text from the outside in: fragment, scheme, query, then
 * authority and path, passing the authority to parseAuthority, which has checkHost approve the
 * host before the user information is decoded. Each part is split off while still percent-encoded,
 * and unescape runs only on the finished pieces, so an encoded delimiter cannot move a boundary.
 * String reverses this with an escaping set for each part. Failures travel back as a Status, and
 * ParseURL wraps them with the masked input.
 */
#include "internal/api/url.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quorvalin::api {
namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr char kHex[] = "0123456789ABCDEF";

// Compares fixed ASCII ranges, so the result does not depend on the locale and bytes of 128 or
// more never match.
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked c with isHex: whatever is neither a digit nor a to f is computed as
// if it were A to F.
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// c has to be unsigned, since a negative char would index kHex out of bounds. Byte 0x2F gives c >>
// 4 = 2 and c & 15 = 15, hence "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// s with every byte percent-escaped except letters, digits and the bytes in kept.
std::string escapeExcept(std::string_view s, std::string_view kept) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// The reason text of an invalid percent escape starting at s[i].
std::string escapeError(std::string_view s, size_t i) {
  return "invalid URL escape " + base::quote(s.substr(i, 3));
}

// Decodes %XX escapes; every '%' must start a valid escape.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first, so the two digits are read only when they exist: in "%4" i + 2
    // is 2, equal to the size, and the escape is refused.
    if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
        !isHex(static_cast<unsigned char>(s[i + 2]))) {
      return base::fail(escapeError(s, i));
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash. The decoded byte is not scanned again, so "%2541"
    // becomes "%41" and not "A".
    out.push_back(static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) * 16 +
                                    unhex(static_cast<unsigned char>(s[i + 2]))));
    // Steps over the two digits; the loop's own ++i passes the '%'.
    i += 2;
  }
  return out;
}

// Only percent escapes are checked; the text is kept as written.
base::Status checkEscapes(std::string_view s) {
  auto decoded = unescape(s);
  if (!decoded) return base::fail(decoded.error());
  return {};
}

// Works on the text before decoding, which is why '%' is accepted. '@' is accepted because the
// authority is split at its last '@', leaving earlier ones in here. Empty text passes.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Characters a host may carry besides letters, digits and bytes of 128 or more.
bool hostChar(unsigned char c) {
  if (isAlnum(c) || c >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, and the number itself is not limited.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status checkHost(std::string_view host) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    // Colons inside brackets belong to the address, so the port is looked for only after the last
    // ']': "[::1]:8443" leaves ":8443". Anything else there, as in "[::1]x", fails the port check.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return base::fail("invalid port " + base::quote(colonPort) + " after host");
  }
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // Escapes in a host may only stand for non-ASCII bytes, or for the '%'
      // that introduces an IPv6 zone.
      if (i + 2 >= host.size() || !isHex(static_cast<unsigned char>(host[i + 1])) ||
          !isHex(static_cast<unsigned char>(host[i + 2])) ||
          (unhex(static_cast<unsigned char>(host[i + 1])) < 8 && host.substr(i, 3) != "%25")) {
        return base::fail(escapeError(host, i));
      }
      i += 2;
      continue;
    }
    if (!hostChar(c)) {
      return base::fail("invalid character " + base::quote(host.substr(i, 1)) + " in host name");
    }
  }
  return {};
}

// Fills u's host and user fields from the text between "//" and the next slash. On failure u may
// be partly filled, so the caller has to drop it.
base::Status parseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the user information: "u:p@h@i" has host "i" and password "p@h".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto st = checkHost(host); !st) return st;
  u.Host = std::string(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::fail("invalid userinfo");
  u.HasUser = true;
  // The first raw colon separates name from password, and only then are both decoded. In
  // "us%3Aer:p" the name is therefore "us:er"; decoding first would split after "us".
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon));
  if (!user) return base::fail(user.error());
  u.Username = std::move(*user);
  // A colon with nothing after it still sets Password, to an empty string, so String can write the
  // colon back.
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1));
    if (!password) return base::fail(password.error());
    u.Password = std::move(*password);
  }
  return {};
}

base::Status parseInto(std::string_view text, URL& u) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::fail("invalid control character in URL");
  }
  std::string_view rest = text;
  // The fragment goes first because it may itself hold '?', ':' or '/', which the later searches
  // would take for delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (auto st = checkEscapes(fragment); !st) return st;
    // A bare trailing '#' leaves Fragment unset, so String does not write it back.
    if (!fragment.empty()) u.Fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return {};

  // A scheme is letters, then letters, digits, '+', '-' or '.', up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (isAlpha(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      u.Scheme = lower(rest.substr(0, i));
      // Shortens the text the loop is walking, so the break below has to follow at once.
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return {};
    }
    // Without a scheme, a colon in the first segment would make the reference
    // read as a scheme later on.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto st = parseAuthority(authority.substr(0, slash), u); !st) return st;
  }
  auto path = unescape(rest);
  if (!path) return base::fail(path.error());
  u.Path = std::move(*path);
  return {};
}

// Leaves ':', '/' and '@' out of the kept set, so those in a decoded name or password come back as
// escapes and cannot act as delimiters.
std::string escapeUserinfo(std::string_view s) { return escapeExcept(s, "-._~$&+,;="); }

// Host is stored as written, so a '%' in it already begins an escape and is copied unchanged;
// escaping it would encode it twice.
std::string escapeHost(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string URL::String(bool maskPassword) const {
  std::string out;
  if (!Scheme.empty()) out.append(Scheme).push_back(':');
  // An opaque rest replaces user information, host and path altogether.
  if (!Opaque.empty()) {
    out.append(Opaque);
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      out.append("//");
      if (HasUser) {
        out.append(escapeUserinfo(Username));
        if (Password) {
          out.push_back(':');
          out.append(maskPassword ? std::string(kMask) : escapeUserinfo(*Password));
        }
        out.push_back('@');
      }
      out.append(escapeHost(Host));
    }
    // Without this slash a relative path would run into the host: "h" and "x" would give "//hx"
    // instead of "//h/x".
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out.push_back('/');
    out.append(escapePath(Path));
  }
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  if (Fragment) out.append("#").append(*Fragment);
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  if (auto st = parseInto(text, u); !st) {
    return base::fail("parse " + base::quote(maskPasswordText(text)) + ": " + st.error().text());
  }
  return u;
}

std::string cleanURLPath(std::string_view path) {
  std::vector<std::string_view> elems;
  size_t pos = 0;
  // pos may equal the size, which yields one last empty element that is skipped; the next step
  // sets pos past the size and ends the loop. The elements are views into path, joined before
  // returning.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!elem.empty() && elem != ".") {
      elems.push_back(elem);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view e : elems) out.append("/").append(e);
  if (out.empty()) out = "/";
  return out;
}

// '%', '?' and '#' are not kept, so in a decoded path they become %25, %3F and %23 instead of
// starting an escape, query or fragment.
std::string escapePath(std::string_view path) { return escapeExcept(path, "-._~$&+,/:;=@"); }

std::string maskPasswordText(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out.append(kMask).append(text.substr(at));
  return out;
}

}  // namespace quorvalin::api
