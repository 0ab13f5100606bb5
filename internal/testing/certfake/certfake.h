// A certificate service for tests: a real HTTP server on 127.0.0.1 that answers
// the summary and record requests from tables the test fills, and counts every
// request per path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvalin::certfake {

// One element of a summary list, as the service sends it.
struct Summary {
  std::string serial;
  bool active = false;
  std::string status = "active";
  bool managed = true;
  std::optional<std::string> expires;
};

// One certificate record, as the service sends it.
struct Detail {
  std::string name;
  bool active = true;
  std::string status = "active";
  bool managed = true;
  std::string serial;
  std::optional<std::string> expires;
  std::string cert;
  std::string chain;
  std::string key;
};

// What one request saw.
struct Request {
  std::string path;
  std::string userAgent;
  std::string token;  // the X-Quorvalin-Token header, empty when absent
};

// The server listens on 127.0.0.1 on a free port from construction until
// destruction. Every setter and reader is safe to call while requests run.
// A path with no answer set gets 404 with the body "no such certificate".
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Answers GET /api/v1/cert/{name} with the list.
  void SetSummaries(const std::string& name, const std::vector<Summary>& list);
  // Answers GET /api/v1/cert/{name}/{serial} with the record.
  void SetDetail(const std::string& name, const std::string& serial, const Detail& detail);
  // Answers GET on the exact request path with this status and raw body.
  void SetRaw(const std::string& path, int status, const std::string& body);

  // Runs on the server's thread before each request is answered.
  void OnRequest(std::function<void(const Request&)> hook);

  // Requests seen so far for the exact path (for example "/api/v1/cert/web").
  int Count(const std::string& path) const;
  // Summary requests for a name, record requests for a name and serial.
  int SummaryCount(const std::string& name) const;
  int DetailCount(const std::string& name, const std::string& serial) const;
  // All requests so far, in arrival order.
  std::vector<Request> Requests() const;
  // Forgets the requests seen so far (the answers stay).
  void ResetCounts();

  static std::string SummaryPath(const std::string& name);
  static std::string DetailPath(const std::string& name, const std::string& serial);

 private:
  struct Answer {
    int status;
    std::string body;
  };

  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> hook_;
};

}  // namespace quorvalin::certfake
