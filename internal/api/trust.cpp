/*
 * Builds the trust store from two environment variables, probing the bundle file on disk but
 * taking the directory list unchecked.
 */
#include "internal/api/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvalin::api {

TrustStore TrustStore::FromEnvironment() {
  TrustStore t;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    struct stat st {};
    // A folder can pass access with R_OK, so S_ISREG is what turns it away.
    const bool readable = ::stat(file, &st) == 0 && S_ISREG(st.st_mode) && ::access(file, R_OK) == 0;
    t.file = readable ? std::string(file) : std::string();
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') t.dir = dir;
  return t;
}

}  // namespace quorvalin::api
