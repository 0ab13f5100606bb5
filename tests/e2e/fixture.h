// What the end-to-end tests share: the built certsvc as a child process, and
// readers of the daemon's output and exit status.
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

// The built certsvc, serving HTTPS for the given names.
class CertService {
 public:
  CertService(const fs::path& dir, std::vector<std::string> names, const std::string& token) {
    caPath_ = dir / "certsvc-ca.pem";
    std::vector<std::string> argv{CERTSVC_BIN, "--tls", "--ca-out", caPath_.string(), "--token", token};
    for (const auto& n : names) {
      argv.push_back("--name");
      argv.push_back(n);
    }
    child_ = std::make_unique<Child>(Child::Options{argv, environWith({}), ""});
    if (!child_->WaitStdout(contains("\n"))) throw std::runtime_error("certsvc did not start: " + child_->Stderr());
    std::string line = child_->Stdout();
    url_ = line.substr(line.find("https://"));
    url_.erase(url_.find('\n'));
    token_ = token;
  }

  const std::string& URL() const { return url_; }
  const fs::path& CAPath() const { return caPath_; }

  nlohmann::json get(const std::string& path) const {
    auto res = client().Get(path.c_str(), {{"X-Quorvalin-Token", token_}});
    if (!res || res->status != 200) throw std::runtime_error("certsvc GET " + path + " failed");
    return nlohmann::json::parse(res->body);
  }
  // The active serial of a name.
  std::string activeSerial(const std::string& name) const {
    for (const auto& s : get("/api/v1/cert/" + name)) {
      if (s["active"] == true) return s["serial"];
    }
    return "";
  }
  nlohmann::json detail(const std::string& name) const {
    return get("/api/v1/cert/" + name + "/" + activeSerial(name));
  }
  std::string rotate(const std::string& name) const {
    auto res = client().Post(("/admin/rotate/" + name).c_str(), {{"X-Quorvalin-Token", token_}}, "", "text/plain");
    if (!res || res->status != 200) throw std::runtime_error("rotate failed");
    return nlohmann::json::parse(res->body)["serial"];
  }

 private:
  httplib::Client client() const {
    httplib::Client c(url_);
    c.set_ca_cert_path(caPath_.string().c_str());
    c.enable_server_certificate_verification(true);
    return c;
  }

  fs::path caPath_;
  std::string url_;
  std::string token_;
  std::unique_ptr<Child> child_;
};

}  // namespace quorvalin::e2e
