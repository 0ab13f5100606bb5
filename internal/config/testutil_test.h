// Helpers shared by the configuration tests: a private temporary directory and
// loading YAML text through a real file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::config::testutil {

using tempdir::TempDir;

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

}  // namespace quorvalin::config::testutil
