// certsvc: a small certificate service for the demo, the end-to-end tests and
// the benchmarks.
//
//   certsvc [--host 127.0.0.1] [--port 0] [--prefix /base] [--token T]
//           [--tls [--ca-out FILE] | --tls-cert FILE --tls-key FILE]
//           [--ca-out FILE] [--keep-alive SECONDS] --name web [--name api ...]
//
// It keeps everything in memory: a CA made at start, and for each name a list
// of leaf certificates of which the newest is active. It answers
//   GET  {prefix}/api/v1/cert/{name}           the summary list, newest first
//   GET  {prefix}/api/v1/cert/{name}/{serial}  one certificate record
//   POST /admin/rotate/{name}                  issues a new active certificate
//   POST /admin/rebundle/{name}                re-bundles the chain of the active record,
//                                              serial unchanged (a cross-signing CA added)
//   POST /admin/break/{name}/{how}             issues a new active record that cannot
//                                              work: how is "key" (the key of another
//                                              certificate), "expired" or "chain" (a
//                                              chain from another CA)
// With --token every request must carry it in "X-Quorvalin-Token". With --tls it
// serves HTTPS under a server certificate from its own CA; --ca-out writes that
// CA so clients can trust it (SSL_CERT_FILE, curl --cacert). Once listening it
// prints one line on standard output, "listening on http://127.0.0.1:PORT", and
// it stops cleanly on SIGINT or SIGTERM. --keep-alive closes a kept
// connection idle for that many seconds (as a server with a short
// keepalive_timeout does), for tests of clients that reuse connections.

#include <httplib.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tools/certsvc/pki.h"

namespace quorvalin::certsvc {
namespace {

struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string prefix;
  std::string token;
  bool tls = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string caOut;
  int keepAlive = 0;  // seconds; 0 keeps the library's default
  std::vector<std::string> names;
};

constexpr const char* kUsage =
    "usage: certsvc [--host H] [--port N] [--prefix /P] [--token T] [--tls] [--tls-cert F --tls-key F]\n"
    "               [--ca-out F] [--keep-alive SECONDS] --name NAME [--name NAME ...]\n";

// Whether `text` is a whole decimal number from lo to hi, stored in `out`.
bool intIn(const std::string& text, int lo, int hi, int& out) {
  try {
    size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used != text.size() || n < lo || n > hi) return false;
    out = n;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Flags> parseArgs(int argc, char** argv, std::string& err) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&]() -> std::optional<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--tls") {
      f.tls = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      err = "help";
      return std::nullopt;
    }
    std::optional<std::string> v;
    if (arg == "--host" || arg == "--port" || arg == "--prefix" || arg == "--token" || arg == "--tls-cert" ||
        arg == "--tls-key" || arg == "--ca-out" || arg == "--name" || arg == "--keep-alive") {
      v = next();
      if (!v) {
        err = arg + " needs a value";
        return std::nullopt;
      }
    } else {
      err = "unknown argument " + arg;
      return std::nullopt;
    }
    if (arg == "--host") f.host = *v;
    if (arg == "--prefix") f.prefix = *v;
    if (arg == "--token") f.token = *v;
    if (arg == "--tls-cert") f.tlsCert = *v;
    if (arg == "--tls-key") f.tlsKey = *v;
    if (arg == "--ca-out") f.caOut = *v;
    if (arg == "--name") {
      if (v->empty() || v->find('/') != std::string::npos) {
        err = "--name must be a non-empty name without '/'";
        return std::nullopt;
      }
      f.names.push_back(*v);
    }
    if (arg == "--keep-alive" && !intIn(*v, 1, 3600, f.keepAlive)) {
      err = "--keep-alive must be a number of seconds from 1 to 3600";
      return std::nullopt;
    }
    if (arg == "--port" && !intIn(*v, 0, 65535, f.port)) {
      err = "--port must be a number from 0 to 65535";
      return std::nullopt;
    }
  }
  if (f.tlsCert.empty() != f.tlsKey.empty()) {
    err = "--tls-cert and --tls-key go together";
    return std::nullopt;
  }
  if (!f.tlsCert.empty()) f.tls = true;
  while (!f.prefix.empty() && f.prefix.back() == '/') f.prefix.pop_back();
  if (!f.prefix.empty() && f.prefix.front() != '/') f.prefix.insert(f.prefix.begin(), '/');
  return f;
}

struct CertRecord {
  std::string serial;
  std::string status;
  std::string expires;
  std::string cert;
  std::string chain;
  std::string key;
};

// The certificates per name; the last one of each list is the active one.
class Store {
 public:
  explicit Store(const Authority& ca) : ca_(ca) {}

  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    if (certs_.count(name) == 0) issueLocked(name);
  }

  // Issues a new active certificate; nullopt for an unknown name.
  std::optional<CertRecord> Rotate(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    if (certs_.count(name) == 0) return std::nullopt;
    return issueLocked(name);
  }

  // Adds a cross-signing CA to the chain of the active record under the same
  // serial, as a service does when it re-bundles; nullopt for an unknown name.
  std::optional<CertRecord> Rebundle(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = certs_.find(name);
    if (it == certs_.end() || it->second.empty()) return std::nullopt;
    if (!foreign_) foreign_ = std::make_unique<Authority>("quorvalin foreign CA");
    CertRecord& rec = it->second.back();
    rec.chain += "\n" + foreign_->caPEM();
    return rec;
  }

  // Issues a new active record that cannot work, for the tests and the demo of
  // verified deploys; nullopt for an unknown name.
  std::optional<CertRecord> Break(const std::string& name, const std::string& how) {
    std::lock_guard<std::mutex> lock(mu_);
    if (certs_.count(name) == 0) return std::nullopt;
    LeafRequest req;
    req.commonName = name;
    req.dnsNames.push_back(name);
    if (how == "expired") {
      req.days = -1;
      req.notBeforeDays = -2;
    }
    Issued leaf = ca_.Issue(req);
    CertRecord rec{leaf.serial, "issued", leaf.expires, leaf.certPEM, ca_.caPEM(), leaf.keyPEM};
    if (how == "key") rec.key = ca_.Issue(req).keyPEM;
    if (how == "chain") {
      if (!foreign_) foreign_ = std::make_unique<Authority>("quorvalin foreign CA");
      rec.chain = foreign_->caPEM();
    }
    auto& records = certs_[name];
    records.back().status = "superseded";
    records.push_back(rec);
    return rec;
  }

  std::optional<nlohmann::json> Summary(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = certs_.find(name);
    if (it == certs_.end()) return std::nullopt;
    nlohmann::json list = nlohmann::json::array();
    const auto& records = it->second;
    for (size_t i = records.size(); i-- > 0;) {
      const CertRecord& r = records[i];
      list.push_back({{"serial", r.serial},
                      {"active", i + 1 == records.size()},
                      {"status", r.status},
                      {"managed", true},
                      {"expires", r.expires}});
    }
    return list;
  }

  std::optional<nlohmann::json> Detail(const std::string& name, const std::string& serial) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = certs_.find(name);
    if (it == certs_.end()) return std::nullopt;
    const auto& records = it->second;
    for (size_t i = 0; i < records.size(); ++i) {
      const CertRecord& r = records[i];
      if (r.serial != serial) continue;
      return nlohmann::json{{"name", name},         {"active", i + 1 == records.size()},
                            {"status", r.status},   {"managed", true},
                            {"serial", r.serial},   {"expires", r.expires},
                            {"cert", r.cert},       {"chain", r.chain},
                            {"key", r.key}};
    }
    return std::nullopt;
  }

 private:
  CertRecord issueLocked(const std::string& name) {
    static const std::regex kHostName("[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?");
    LeafRequest req;
    req.commonName = name;
    if (std::regex_match(name, kHostName)) req.dnsNames.push_back(name);
    Issued leaf = ca_.Issue(req);
    auto& records = certs_[name];
    if (!records.empty()) records.back().status = "superseded";
    records.push_back(CertRecord{leaf.serial, "issued", leaf.expires, leaf.certPEM, ca_.caPEM(), leaf.keyPEM});
    return records.back();
  }

  const Authority& ca_;
  std::unique_ptr<Authority> foreign_;  // made on the first "chain" break
  mutable std::mutex mu_;
  std::map<std::string, std::vector<CertRecord>> certs_;
};

void sendJSON(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJSON(res, status, nlohmann::json{{"error", message}});
}

bool tokenOK(const Flags& flags, const httplib::Request& req) {
  if (flags.token.empty()) return true;
  const std::string got = req.get_header_value("X-Quorvalin-Token");
  return got.size() == flags.token.size() && CRYPTO_memcmp(got.data(), flags.token.data(), got.size()) == 0;
}

void routes(httplib::Server& svr, const Flags& flags, Store& store) {
  svr.set_pre_routing_handler([&flags](const httplib::Request& req, httplib::Response& res) {
    if (tokenOK(flags, req)) return httplib::Server::HandlerResponse::Unhandled;
    sendError(res, 401, "missing or wrong agent token");
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string base = std::regex_replace(flags.prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  svr.Get(base + R"(/api/v1/cert/([^/]+))", [&store](const httplib::Request& req, httplib::Response& res) {
    auto list = store.Summary(req.matches[1]);
    if (!list) return sendError(res, 404, "unknown certificate name");
    sendJSON(res, 200, *list);
  });
  svr.Get(base + R"(/api/v1/cert/([^/]+)/([^/]+))", [&store](const httplib::Request& req, httplib::Response& res) {
    auto detail = store.Detail(req.matches[1], req.matches[2]);
    if (!detail) return sendError(res, 404, "unknown certificate");
    sendJSON(res, 200, *detail);
  });
  svr.Post(R"(/admin/rotate/([^/]+))", [&store](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    auto rec = store.Rotate(name);
    if (!rec) return sendError(res, 404, "unknown certificate name");
    sendJSON(res, 200, nlohmann::json{{"name", name}, {"serial", rec->serial}});
  });
  svr.Post(R"(/admin/rebundle/([^/]+))", [&store](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    auto rec = store.Rebundle(name);
    if (!rec) return sendError(res, 404, "unknown certificate name");
    sendJSON(res, 200, nlohmann::json{{"name", name}, {"serial", rec->serial}});
  });
  svr.Post(R"(/admin/break/([^/]+)/([^/]+))", [&store](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const std::string how = req.matches[2];
    if (how != "key" && how != "expired" && how != "chain") {
      return sendError(res, 400, "break must be key, expired or chain");
    }
    auto rec = store.Break(name, how);
    if (!rec) return sendError(res, 404, "unknown certificate name");
    sendJSON(res, 200, nlohmann::json{{"name", name}, {"serial", rec->serial}});
  });
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "certsvc: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

// The HTTP or HTTPS server the flags ask for; an HTTPS server without a
// certificate of its own gets one for localhost from `ca`, kept in `serverCert`.
std::unique_ptr<httplib::Server> makeServer(const Flags& flags, Authority& ca, std::optional<Issued>& serverCert) {
  if (!flags.tls) return std::make_unique<httplib::Server>();
  if (!flags.tlsCert.empty()) return std::make_unique<httplib::SSLServer>(flags.tlsCert.c_str(), flags.tlsKey.c_str());
  LeafRequest req;
  req.commonName = "localhost";
  req.dnsNames = {"localhost"};
  req.ipAddresses = {"127.0.0.1", "::1"};
  serverCert = ca.Issue(req);
  return std::make_unique<httplib::SSLServer>(serverCert->cert.get(), serverCert->key.get());
}

// Binds to --port, or to a free port when it is 0; the port, or 0 when none.
int bindPort(httplib::Server& svr, const Flags& flags) {
  if (flags.port == 0) return std::max(svr.bind_to_any_port(flags.host), 0);
  return svr.bind_to_port(flags.host, flags.port) ? flags.port : 0;
}

// Announces the address on standard output and serves until SIGINT or SIGTERM.
int listenUntilStopped(httplib::Server& svr, const Flags& flags, int port) {
  // Stop on SIGINT or SIGTERM: the signals were blocked in main before any
  // thread started, and this watcher takes them.
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::condition_variable cv;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&set, &sig);
    if (finished.load()) return;
    std::fprintf(stderr, "certsvc: stopping on signal %d\n", sig);
    // stop() does nothing until the accept loop runs, so repeat it until the
    // loop has ended.
    std::unique_lock<std::mutex> lock(mu);
    while (!finished.load()) {
      svr.stop();
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  });

  std::printf("listening on %s://%s:%d\n", flags.tls ? "https" : "http", flags.host.c_str(), port);
  std::fflush(stdout);
  bool ok = svr.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(mu);
    finished.store(true);
  }
  cv.notify_all();
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return ok ? 0 : 1;
}

int serve(const Flags& flags) {
  Authority ca("quorvalin demo CA");
  Store store(ca);
  for (const auto& n : flags.names) store.Add(n);
  if (!flags.caOut.empty() && !writeFile(flags.caOut, ca.caPEM())) {
    std::fprintf(stderr, "certsvc: cannot write %s\n", flags.caOut.c_str());
    return 1;
  }

  std::optional<Issued> serverCert;
  std::unique_ptr<httplib::Server> svr = makeServer(flags, ca, serverCert);
  if (!svr->is_valid()) {
    std::fprintf(stderr, "certsvc: cannot set up the %s server (check --tls-cert and --tls-key)\n",
                 flags.tls ? "HTTPS" : "HTTP");
    return 1;
  }
  // Headers and body go out in separate writes; without TCP_NODELAY every
  // answer on a kept connection waits for the client's delayed ACK (~40 ms).
  svr->set_tcp_nodelay(true);
  if (flags.keepAlive > 0) svr->set_keep_alive_timeout(flags.keepAlive);
  svr->set_keep_alive_max_count(1000);
  routes(*svr, flags, store);

  const int port = bindPort(*svr, flags);
  if (port == 0) {
    std::fprintf(stderr, "certsvc: cannot listen on %s:%d\n", flags.host.c_str(), flags.port);
    return 1;
  }

  return listenUntilStopped(*svr, flags, port);
}

}  // namespace
}  // namespace quorvalin::certsvc

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string err;
  auto flags = quorvalin::certsvc::parseArgs(argc, argv, err);
  if (!flags) {
    if (err == "help") {
      std::fputs(quorvalin::certsvc::kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "certsvc: %s\n", err.c_str());
    std::fputs(quorvalin::certsvc::kUsage, stderr);
    return 2;
  }
  try {
    return quorvalin::certsvc::serve(*flags);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "certsvc: %s\n", e.what());
    return 1;
  }
}
