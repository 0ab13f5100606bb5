// The text a crash is logged and reported with.
#pragma once

#include <exception>
#include <string>

namespace quorvalin::base {

// what() of a std::exception, the text of a thrown std::string or C string,
// else "unknown exception" (also for no exception at all).
[[nodiscard]] std::string describeCrash(std::exception_ptr crash);

}  // namespace quorvalin::base
