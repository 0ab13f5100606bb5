// URL references as the client reads its base URL and writes request URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvalin::api {

// A parsed URL reference. Path and the user information are kept decoded; the
// query and fragment as written.
struct URL {
  std::string Scheme;  // lower case; empty when the text has none
  std::string Opaque;  // the rest after "scheme:" when no slash follows
  bool HasUser = false;
  std::string Username;
  std::optional<std::string> Password;
  std::string Host;  // host with optional ":port", as written
  std::string Path;  // decoded
  bool ForceQuery = false;  // "?" with nothing after it
  std::string RawQuery;
  std::optional<std::string> Fragment;  // as written, without "#"

  // The URL as text. With maskPassword the password is written as "xxxxx".
  [[nodiscard]] std::string String(bool maskPassword = false) const;
};

// Parses text as a URL reference. Failures read
// `parse "<text, password masked>": <reason>`.
[[nodiscard]] base::Result<URL> ParseURL(std::string_view text);

// The path with runs of slashes made one, "." elements removed, each ".."
// removing the element before it (dropped at the root) and no trailing slash.
// The result starts with a slash.
[[nodiscard]] std::string cleanURLPath(std::string_view path);

// Percent-encodes a decoded path: ASCII letters, digits and - . _ ~ $ & + , / : ; = @
// stay, every other byte becomes %XX with upper-case hexadecimal digits.
[[nodiscard]] std::string escapePath(std::string_view path);

// text with the password of any user information replaced by "xxxxx"; for texts
// that did not parse, so it works on the raw text.
[[nodiscard]] std::string maskPasswordText(std::string_view text);

}  // namespace quorvalin::api
