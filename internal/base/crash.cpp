/*
 * Sorts a stored exception by rethrowing it into typed handlers, as an exception_ptr gives no
 * direct access to its object. Null is answered first because rethrowing it is undefined.
 */
#include "internal/base/crash.h"

namespace quorvalin::base {

std::string describeCrash(std::exception_ptr crash) {
  if (!crash) return "unknown exception";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quorvalin::base
