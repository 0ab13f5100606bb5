// Helpers shared by the configuration tests: a private temporary directory and
// loading YAML text through a real file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace quorvalin::config::testing {

// A directory of its own under the system temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvl-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes content to name inside the directory and returns the full path.
  std::string write(const std::string& name, std::string_view content) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return file;
  }

 private:
  std::string path_;
};

// Writes yaml to a fresh file and runs Load on it.
inline base::Result<std::unique_ptr<Config>> loadText(std::string_view yaml) {
  TempDir dir;
  return Load(dir.write("config.yaml", yaml));
}

// The error text of a Load that must fail ("<loaded>" when it did not fail).
inline std::string loadError(std::string_view yaml) {
  auto cfg = loadText(yaml);
  if (cfg) return "<loaded>";
  return cfg.error().text();
}

// A configuration that passes validation, to which a test appends the keys it
// is about.
inline constexpr std::string_view kValidBase =
    "server:\n"
    "  base_url: https://certs.example.net\n"
    "ssl:\n"
    "  - name: web\n"
    "    path:\n"
    "      full: /etc/ssl/web.pem\n";

}  // namespace quorvalin::config::testing
