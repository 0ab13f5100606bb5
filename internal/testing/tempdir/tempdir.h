// A private temporary directory for tests, removed with everything in it when
// the object goes, and the file reading and writing the tests do around it.
#pragma once

#include <string>
#include <string_view>

namespace quorvalin::tempdir {

class TempDir {
 public:
  // Makes a fresh directory "<prefix>XXXXXX" (the X replaced) under the system
  // temporary directory (TMPDIR, else /tmp). Throws std::runtime_error when it
  // cannot be made, which fails the test that asked for it.
  explicit TempDir(std::string_view prefix = "qvl-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(std::string_view name) const;
  // Writes content to name inside the directory (replacing what was there) and
  // returns its path. Throws std::runtime_error when the file cannot be written.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The content of the file at path; empty when it cannot be read.
std::string slurp(const std::string& path);

// Writes data to the file at path, replacing its content. Throws
// std::runtime_error when the file cannot be written.
void spit(const std::string& path, std::string_view data);

}  // namespace quorvalin::tempdir
