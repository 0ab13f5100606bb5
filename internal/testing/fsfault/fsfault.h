// Failures injected around the real temporary file and directory handle of the
// atomic writers, for the tests of the certificate writer and the state file.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsatomic/write.h"

namespace quorvalin::fsfault {

// Which operation of the temporary file fails.
enum class TempFault { kNone, kWrite, kShortWrite, kSync, kClose };

// The real temporary file with one of its operations made to fail: Write with
// ENOSPC, a short Write of half the data, Sync with EIO, Close with EIO after
// really closing (as a failed close(2) does). `closes` counts Close calls.
class FaultyTemp final : public fsatomic::TempFile {
 public:
  FaultyTemp(std::unique_ptr<fsatomic::TempFile> real, TempFault fault, int& closes)
      : real_(std::move(real)), fault_(fault), closes_(closes) {}
  [[nodiscard]] base::Status Close() override;
  std::string Name() const override { return real_->Name(); }
  [[nodiscard]] base::Status Sync() override;
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;
  int Fd() const override { return real_->Fd(); }

 private:
  std::unique_ptr<fsatomic::TempFile> real_;
  TempFault fault_;
  int& closes_;
};

// The real directory handle whose Sync fails with EIO; `closes` counts Close calls.
class FailingDirSync final : public fsatomic::Syncer {
 public:
  FailingDirSync(std::unique_ptr<fsatomic::Syncer> real, std::string name, int& closes)
      : real_(std::move(real)), name_(std::move(name)), closes_(closes) {}
  [[nodiscard]] base::Status Close() override {
    ++closes_;
    return real_->Close();
  }
  [[nodiscard]] base::Status Sync() override;

 private:
  std::unique_ptr<fsatomic::Syncer> real_;
  std::string name_;
  int& closes_;
};

// The names in dir that start with prefix: the temporary files a writer left.
std::vector<std::string> leftoverTemps(const std::string& dir, std::string_view prefix);

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Replaces "{dir}", "{path}" and "{tmp}" in an expected message.
std::string expand(std::string text, const std::string& dir, const std::string& path, const std::string& tmp);

}  // namespace quorvalin::fsfault
