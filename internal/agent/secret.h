// The keystore password: read from its file at each use under the rules root
// holds its configuration to, kept in one buffer that is wiped when it goes,
// and never copied into a text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// A password in a buffer of its own, wiped when the Secret goes. It moves but
// never copies.
class Secret {
 public:
  Secret() = default;
  Secret(const char* data, size_t size);
  Secret(Secret&& other) noexcept : buf_(std::move(other.buf_)), size_(other.size_) { other.size_ = 0; }
  Secret& operator=(Secret&&) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  [[nodiscard]] std::string_view view() const { return {buf_.get(), size_}; }

 private:
  void wipe();
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
};

// The largest password a password file may hold.
inline constexpr size_t kMaxPasswordBytes = 1024;

// The password in the file at `path`: its bytes with one trailing line feed
// removed. Refused: a file that is not regular, that group or others may read
// or write ("password file PATH is readable or writable by group or others;
// run: chmod go-rwx PATH"), and, when the daemon runs as root, one that
// another user could change (config::CheckRootOnly); an empty one ("password
// file PATH is empty") and one over kMaxPasswordBytes ("password file PATH is
// over 1 KiB"). No error text holds any of its bytes.
[[nodiscard]] base::Result<Secret> readPasswordFile(const std::string& path);

// For a configuration with a keystore: has libcrypto wipe what it frees, so
// no copy of a password it made outlives its use (x509::WipeFreedMemory).
// Called before anything uses libcrypto; false when that was too late. A
// configuration without a keystore leaves libcrypto as it is.
[[nodiscard]] bool protectSecrets(const config::Config& cfg);

}  // namespace quorvalin::agent
