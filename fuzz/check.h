// What every fuzz target shares: a check of a property that must hold for
// every input. A failed check prints what broke and aborts, which AFL++ records
// as a crash and the corpus replay test reports as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "internal/base/text.h"

namespace quorvalin::fuzz {

// True when every byte of s belongs to a valid UTF-8 sequence.
inline bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::decodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

inline void check(bool ok, std::string_view what, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property violated: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace quorvalin::fuzz
