/*
 * Forwards each call to the real file or directory handle and replaces the outcome of the one
 * chosen operation with an errno-style error. Two helpers list leftover names in a directory and
 * fill placeholders in expected messages.
 */
#include "internal/testing/fsfault/fsfault.h"

#include <cerrno>
#include <filesystem>

namespace quorvalin::fsfault {

base::Status FaultyTemp::Close() {
  ++closes_;
  auto st = real_->Close();
  // The real close's own result is dropped here; the file is closed and counted either way.
  if (fault_ == TempFault::kClose) return base::fail(base::sysError("close " + Name(), EIO));
  return st;
}

base::Status FaultyTemp::Sync() {
  if (fault_ == TempFault::kSync) return base::fail(base::sysError("sync " + Name(), EIO));
  return real_->Sync();
}

base::Result<size_t> FaultyTemp::Write(std::string_view data) {
  if (fault_ == TempFault::kWrite) return base::fail(base::sysError("write " + Name(), ENOSPC));
  // Half rounds down: of 5 bytes 2 are passed on, of 1 byte none. The result is the real file's,
  // not an error.
  if (fault_ == TempFault::kShortWrite) return real_->Write(data.substr(0, data.size() / 2));
  return real_->Write(data);
}

base::Status FailingDirSync::Sync() { return base::fail(base::sysError("sync " + name_, EIO)); }

std::vector<std::string> leftoverTemps(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

std::string expand(std::string text, const std::string& dir, const std::string& path, const std::string& tmp) {
  auto sub = [&text](const std::string& key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains its own key cannot
    // loop forever.
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
      text.replace(pos, key.size(), value);
    }
  };
  sub("{dir}", dir);
  sub("{path}", path);
  sub("{tmp}", tmp);
  return text;
}

}  // namespace quorvalin::fsfault
