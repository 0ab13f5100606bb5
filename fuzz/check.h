// What every fuzz target shares: a check of a property that must hold for
// every input. A failed check prints what broke and aborts, which AFL++ records
// as a crash and the corpus replay test reports as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace quorvalin::fuzz {

inline void check(bool ok, std::string_view what, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property violated: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace quorvalin::fuzz
