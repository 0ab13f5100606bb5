#include "internal/api/trust.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::api {
namespace {

// Sets (or, for nullopt, removes) one variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What the environment makes of the trust store. A named bundle that cannot be
// read leaves no bundle at all (file set, empty): never the system's, which
// would trust every public CA where the operator named one.
TEST(TrustStore, FromTheEnvironmentAsOpenSSLTakesIt) {
  tempdir::TempDir dir;
  const std::string bundle = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string missing = dir / "missing.pem";
  const std::string folder = dir.path();
  const std::string hashed = "/etc/ssl/private-cas:" + folder;
  struct Case {
    std::string label;
    std::optional<std::string> file, dir;
    TrustStore want;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, {}},
      {"both empty", "", "", {}},
      {"readable bundle", bundle, std::nullopt, {bundle, std::nullopt}},
      {"missing bundle", missing, std::nullopt, {std::string(), std::nullopt}},
      {"a folder for a bundle", folder, std::nullopt, {std::string(), std::nullopt}},
      {"directories alone", std::nullopt, hashed, {std::nullopt, hashed}},
      {"missing bundle, directories", missing, hashed, {std::string(), hashed}},
      {"bundle and directories", bundle, folder, {bundle, folder}},
  };
  for (const Case& c : cases) {
    ScopedVariable file("SSL_CERT_FILE", c.file);
    ScopedVariable certDir("SSL_CERT_DIR", c.dir);
    const TrustStore got = TrustStore::FromEnvironment();
    EXPECT_EQ(got.file, c.want.file) << c.label;
    EXPECT_EQ(got.dir, c.want.dir) << c.label;
  }
}

}  // namespace
}  // namespace quorvalin::api
