// The project's version, written once in the top-level CMakeLists.txt (project
// VERSION) and handed to the code as QUORVALIN_VERSION.
#pragma once

#include <string_view>

#ifndef QUORVALIN_VERSION
#error "QUORVALIN_VERSION must come from the build (quorvalin_base sets it)"
#endif

namespace quorvalin::base {

inline constexpr std::string_view kVersion = QUORVALIN_VERSION;

}  // namespace quorvalin::base
