// The built certsvc in a child process, serving HTTPS from its own CA, and the
// requests the tests make of it directly (its answers, a rotation).
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/child.h"

namespace quorvalin::e2e {

// The built certsvc, serving HTTPS for the given names.
class CertService {
 public:
  CertService(const std::filesystem::path& dir, std::vector<std::string> names, const std::string& token) {
    caPath_ = dir / "certsvc-ca.pem";
    std::vector<std::string> argv{CERTSVC_BIN, "--tls", "--ca-out", caPath_.string(), "--token", token};
    for (const auto& n : names) {
      argv.push_back("--name");
      argv.push_back(n);
    }
    child_ = std::make_unique<Child>(Child::Options{argv, environWith({}), ""});
    auto listening = [](const std::string& out) { return out.find('\n') != std::string::npos; };
    if (!child_->WaitStdout(listening)) throw std::runtime_error("certsvc did not start: " + child_->Stderr());
    std::string line = child_->Stdout();
    url_ = line.substr(line.find("https://"));
    url_.erase(url_.find('\n'));
    token_ = token;
  }

  const std::string& URL() const { return url_; }
  const std::filesystem::path& CAPath() const { return caPath_; }
  // The requests served so far, one "certsvc: METHOD PATH STATUS" line each.
  std::string RequestLog() const { return child_->Stderr(); }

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
  std::string rotate(const std::string& name) const { return post("/admin/rotate/" + name); }
  // The active record's chain re-bundled under the same serial.
  std::string rebundle(const std::string& name) const { return post("/admin/rebundle/" + name); }
  // A new active record that cannot work: how is "key", "expired" or "chain".
  std::string breakRecord(const std::string& name, const std::string& how) const {
    return post("/admin/break/" + name + "/" + how);
  }

 private:
  std::string post(const std::string& path) const {
    auto res = client().Post(path.c_str(), {{"X-Quorvalin-Token", token_}}, "", "text/plain");
    if (!res || res->status != 200) throw std::runtime_error("POST " + path + " failed");
    return nlohmann::json::parse(res->body)["serial"];
  }
  httplib::Client client() const {
    httplib::Client c(url_);
    c.set_ca_cert_path(caPath_.string().c_str());
    c.enable_server_certificate_verification(true);
    return c;
  }

  std::filesystem::path caPath_;
  std::string url_;
  std::string token_;
  std::unique_ptr<Child> child_;
};

}  // namespace quorvalin::e2e
