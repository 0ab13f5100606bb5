// What the end-to-end tests of the daemon share: the built certsvc (certservice.h)
// and readers of the daemon's output and exit status.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/certservice.h"
#include "tests/e2e/child.h"

namespace quorvalin::e2e {

namespace fs = std::filesystem;

// Every line of standard output as a JSON record; a line that is not one fails
// the test.
inline std::vector<nlohmann::json> records(const std::string& out) {
  std::vector<nlohmann::json> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(r.is_discarded()) << "not a JSON record: " << line;
    if (!r.is_discarded()) recs.push_back(r);
  }
  return recs;
}

inline std::vector<std::string> messages(const std::vector<nlohmann::json>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.value("msg", ""));
  return out;
}

inline const nlohmann::json* findRecord(const std::vector<nlohmann::json>& recs, const std::string& msg) {
  for (const auto& r : recs) {
    if (r.value("msg", "") == msg) return &r;
  }
  return nullptr;
}

inline int exitCode(const std::optional<int>& status) {
  if (!status) return -1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return 1000 + (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
}

inline auto contains(const std::string& text) {
  return [text](const std::string& buf) { return buf.find(text) != std::string::npos; };
}

}  // namespace quorvalin::e2e
