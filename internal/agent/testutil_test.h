// Shared pieces of the agent's tests: a temporary directory, a log handler that
// keeps what it is given, small file helpers and entry builders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::agent::testutil {

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

// One record as a test compares it: level, message and the attributes as
// key=value texts, in order.
struct Rec {
  base::Level level;
  std::string msg;
  std::vector<std::string> attrs;

  friend bool operator==(const Rec&, const Rec&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Rec& r) {
    os << "{" << r.level << " " << r.msg;
    for (const std::string& a : r.attrs) os << " " << a;
    return os << "}";
  }
};

inline std::string valueText(const base::Value& v) {
  struct visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return std::to_string(d.count()) + "ns"; }
    std::string operator()(const base::Error& e) const { return e.text(); }
    std::string operator()(double d) const { return std::to_string(d); }
  };
  return std::visit(visitor{}, v);
}

// Keeps every record from DEBUG up. Safe across threads.
class RecordingHandler final : public base::Handler {
 public:
  bool Enabled(const base::Context&, base::Level) const override { return true; }
  base::Status Handle(const base::Context&, const base::Record& r) override {
    Rec rec{r.level, r.message, {}};
    for (const base::Attr& a : r.attrs) rec.attrs.push_back(a.key + "=" + valueText(a.value));
    std::lock_guard<std::mutex> lock(mu_);
    recs_.push_back(std::move(rec));
    return {};
  }
  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>&) override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(const std::string&) override { return nullptr; }

  std::vector<Rec> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recs_;
  }
  // The records other than DEBUG ones, without the counts every poll ends
  // with (pollCounts has those).
  std::vector<Rec> infoAndUp() const {
    std::vector<Rec> out;
    for (const Rec& r : records()) {
      if (r.level >= base::kLevelInfo && r.msg != "poll finished") out.push_back(r);
    }
    return out;
  }
  // The attributes of each "poll finished" record, in order.
  std::vector<std::vector<std::string>> pollCounts() const {
    std::vector<std::vector<std::string>> out;
    for (const Rec& r : records()) {
      if (r.msg == "poll finished") out.push_back(r.attrs);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    recs_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Rec> recs_;
};

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

inline uint32_t modeOf(const std::string& path) { return statOf(path).st_mode & 07777; }

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Recognisable PEM-like texts; their content is never parsed.
inline const std::string kCert = "-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----";
inline const std::string kChain = "-----BEGIN CERTIFICATE-----\nQ0hBSU4=\n-----END CERTIFICATE-----";
inline const std::string kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";

// The certificate service's record of `name` at `serial`, with the texts above.
inline certfake::Detail record(const std::string& name, const std::string& serial, const std::string& key = kKey) {
  certfake::Detail d;
  d.name = name;
  d.serial = serial;
  d.cert = kCert;
  d.chain = kChain;
  d.key = key;
  return d;
}

inline config::SSLConfig fullEntry(const std::string& name, const std::string& id, const std::string& full) {
  config::SSLConfig e;
  e.Name = name;
  e.ID = id;
  e.Path.Full = full;
  return e;
}

inline config::SSLConfig splitEntry(const std::string& name, const std::string& id, const std::string& cert,
                                    const std::string& key) {
  config::SSLConfig e;
  e.Name = name;
  e.ID = id;
  e.Path.Cert = cert;
  e.Path.Key = key;
  return e;
}

// An agent over `cfg` (a base URL, time-out and poll interval are filled in
// when missing) that logs into `handler`.
inline std::unique_ptr<Agent> makeAgent(config::Config cfg, const std::string& statePath,
                                        std::shared_ptr<RecordingHandler> handler = nullptr, Reporter report = {}) {
  if (cfg.Server.BaseURL.empty()) cfg.Server.BaseURL = "http://127.0.0.1:1";
  if (cfg.Server.Timeout.ns == 0) cfg.Server.Timeout.ns = 5'000'000'000;
  if (cfg.PollInterval.ns == 0) cfg.PollInterval.ns = 60'000'000'000;
  if (!handler) handler = std::make_shared<RecordingHandler>();
  auto a = New(cfg, std::make_shared<base::Logger>(handler), statePath, std::move(report));
  if (!a) {
    ADD_FAILURE() << a.error().text();
    return nullptr;
  }
  return std::move(*a);
}

}  // namespace quorvalin::agent::testutil
