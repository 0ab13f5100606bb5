/*
 * Serves canned certificate JSON over HTTP on the loopback address and records the GET requests it
 * receives. SetSummaries and SetDetail build a body and store it through SetRaw under its exact
 * path; a GET for any other path gets a 404. Handlers run on the server's threads while the test
 * calls in from its own, so the answers, the request log and the hook share one mutex. Once the
 * constructor returns, the server is accepting requests.
 */
#include "internal/testing/certfake/certfake.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quorvalin::certfake {

namespace {

// An absent expiry becomes JSON null, so the key is still present in the body.
nlohmann::json expiresJSON(const std::optional<std::string>& expires) {
  if (!expires) return nullptr;
  return *expires;
}

}  // namespace

Server::Server() : srv_(std::make_unique<httplib::Server>()) {
  srv_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Request seen{req.path, req.get_header_value("User-Agent"), req.get_header_value("X-Quorvalin-Token")};
    std::function<void(const Request&)> hook;
    {
      // The hook is copied here and called after the lock is released, so it may call SetRaw or
      // Count without deadlocking. Its own request is already counted by then, and an answer it
      // sets still applies to this request.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(seen);
      hook = hook_;
    }
    if (hook) hook(seen);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      res.set_content("no such certificate", "text/plain");
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json");
  });
  // Without TCP_NODELAY each answer on a kept connection waits for the
  // client's delayed ACK; keep connections open for long test runs too.
  srv_->set_tcp_nodelay(true);
  srv_->set_keep_alive_max_count(100000);
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("certfake: cannot bind 127.0.0.1");
  // The socket already listens, so requests made before the thread reaches
  // accept() wait in the backlog instead of being refused.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it; otherwise a
  // server destroyed at once would never stop.
  while (!srv_->is_running()) std::this_thread::yield();
}

// The thread uses this object, so it must have finished before the members are destroyed.
Server::~Server() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Server::SummaryPath(const std::string& name) { return "/api/v1/cert/" + name; }

std::string Server::DetailPath(const std::string& name, const std::string& serial) {
  return "/api/v1/cert/" + name + "/" + serial;
}

// An empty list is stored as "[]" with status 200, which differs from a name never set: that gives
// a 404.
void Server::SetSummaries(const std::string& name, const std::vector<Summary>& list) {
  nlohmann::json body = nlohmann::json::array();
  for (const Summary& s : list) {
    body.push_back({{"serial", s.serial},
                    {"active", s.active},
                    {"status", s.status},
                    {"managed", s.managed},
                    {"expires", expiresJSON(s.expires)}});
  }
  SetRaw(SummaryPath(name), 200, body.dump());
}

void Server::SetDetail(const std::string& name, const std::string& serial, const Detail& d) {
  nlohmann::json body = {{"name", d.name},       {"active", d.active},
                         {"status", d.status},   {"managed", d.managed},
                         {"serial", d.serial},   {"expires", expiresJSON(d.expires)},
                         {"cert", d.cert},       {"chain", d.chain},
                         {"key", d.key}};
  SetRaw(DetailPath(name, serial), 200, body.dump());
}

// The last call for a path wins, and takes effect from the next lookup.
void Server::SetRaw(const std::string& path, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[path] = Answer{status, body};
}

// Replaces the earlier hook; a request that has already copied the old one still calls it.
void Server::OnRequest(std::function<void(const Request&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

// Counts exact path matches, so a detail request does not add to the summary count of the same
// name.
int Server::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Request& r : requests_) {
    if (r.path == path) ++n;
  }
  return n;
}

int Server::SummaryCount(const std::string& name) const { return Count(SummaryPath(name)); }

int Server::DetailCount(const std::string& name, const std::string& serial) const {
  return Count(DetailPath(name, serial));
}

// Returns a copy, which the caller can walk while further requests arrive.
std::vector<Request> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Forgets the recorded requests only; answers and hook stay in place.
void Server::ResetCounts() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

}  // namespace quorvalin::certfake
