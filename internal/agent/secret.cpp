// Reading a password file into a wiped buffer.

#include "internal/agent/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/x509/pkcs12.h"

namespace quorvalin::agent {

// The extra NUL byte lies outside size_, so view() leaves it out.
Secret::Secret(const char* data, size_t size) : buf_(new char[size + 1]), size_(size) {
  std::copy(data, data + size, buf_.get());
  buf_[size] = '\0';
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // Wipes the held password first: moving into buf_ frees the old array without clearing it.
    wipe();
    buf_ = std::move(other.buf_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  // Covers the NUL too and must come before reset(), which gives the memory back. A default or
  // moved-from Secret has no buffer to clear.
  if (buf_) OPENSSL_cleanse(buf_.get(), size_ + 1);
  buf_.reset();
  size_ = 0;
}

base::Result<Secret> readPasswordFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the file type
  // check below then refuses it.
  base::Fd fd(base::openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::fail(base::sysError("open password file " + path, errno));
  // Asks the open descriptor, not the path, so the checks and the read concern the same file even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError("stat password file " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("password file " + path + " is not a regular file"));
  if ((st.st_mode & 077) != 0) {
    return base::fail(base::Error("password file " + path + " is readable or writable by group or others; run: chmod go-rwx " +
                                  path));
  }
  if (config::effectiveUID() == 0) {
    if (auto safe = config::CheckRootOnly(fd.get(), path, "password file"); !safe) return base::fail(safe.error());
  }
  // One byte more than a password and its line feed may take tells a file
  // that is too long; the buffer is wiped whatever happens.
  char buf[kMaxPasswordBytes + 2];
  size_t have = 0;
  struct Wipe {
    char* p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
  } wipe{buf, sizeof buf};
  // A read may return fewer bytes than asked for, so this goes on until end of file or a full
  // buffer.
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read password file " + path, errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  size_t size = have;
  if (size > 0 && buf[size - 1] == '\n') --size;
  if (size == 0) return base::fail(base::Error("password file " + path + " is empty"));
  // With 1024 bytes and a line feed, have is 1025 and size 1024, which passes; 1025 bytes without
  // one are refused.
  if (size > kMaxPasswordBytes) return base::fail(base::Error("password file " + path + " is over 1 KiB"));
  return Secret(buf, size);
}

bool protectSecrets(const config::Config& cfg) {
  for (const config::SSLConfig& entry : cfg.SSL) {
    if (!entry.Path.PKCS12.empty()) return x509::WipeFreedMemory();
  }
  return true;
}

}  // namespace quorvalin::agent
