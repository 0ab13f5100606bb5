// A private nginx for the tests of verified deploys: its own prefix,
// configuration, pid file, error log and a free port on 127.0.0.1, never the
// system instance. `systemctl reload` of the test's stand-in reloads it the way
// the unit would: `nginx -s reload`, which only signals the master.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/base/io.h"
#include "internal/testing/netutil/netutil.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::e2e {

// The nginx binary, or empty when it is not installed.
inline std::string nginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

class Nginx {
 public:
  // Serves cert and key (paths that must hold a pair before Start) over TLS
  // on a free port of 127.0.0.1, with everything it writes under prefix.
  Nginx(std::filesystem::path prefix, std::string cert, std::string key)
      : prefix_(std::move(prefix)), busy_(), cert_(std::move(cert)), key_(std::move(key)),
        port_(netutil::closedLoopbackPort()) {
    std::filesystem::create_directories(prefix_ / "logs");
    std::filesystem::create_directories(prefix_ / "tmp");
    WriteConfig(false);
  }
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ConfPath() const { return (prefix_ / "nginx.conf").string(); }
  // The command that reloads this instance.
  std::string ReloadCommand() const { return Command() + " -s reload"; }

  // A broken configuration passes `nginx -s reload`, which only parses it and
  // signals the master, but the master cannot bind its second port (the test
  // holds it), so it keeps the old configuration and the old certificate.
  void WriteConfig(bool broken) const {
    std::ofstream f(ConfPath(), std::ios::trunc);
    const std::string p = prefix_.string();
    f << "daemon on;\nmaster_process on;\nworker_processes 1;\n"
      << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << p << "/tmp/body;\n  proxy_temp_path " << p << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << p << "/tmp/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
      << "    ssl_certificate " << cert_ << ";\n    ssl_certificate_key " << key_ << ";\n"
      << "    location / { return 200 \"ok\\n\"; }\n  }\n"
      << (broken ? "  server {\n    listen 127.0.0.1:" + std::to_string(busy_.port()) + ";\n  }\n" : "") << "}\n";
  }

  // Starts the master; throws when it does not come up.
  void Start() {
    if (std::system((Command() + " 2>" + (prefix_ / "start.err").string()).c_str()) != 0) {
      throw std::runtime_error("nginx did not start: " + tempdir::slurp((prefix_ / "start.err").string()));
    }
    started_ = true;
  }

  // The master's pid, 0 when none is recorded.
  pid_t MasterPid() const {
    std::ifstream f(prefix_ / "nginx.pid");
    pid_t pid = 0;
    f >> pid;
    return pid;
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    const pid_t pid = MasterPid();
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  std::string Command() const { return nginxBinary() + " -p " + prefix_.string() + "/ -c " + ConfPath(); }

  // A port of 127.0.0.1 held listening for the life of the object.
  class BusyPort {
   public:
    BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 1) != 0 ||
          ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot hold a port of 127.0.0.1");
      }
      port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }

   private:
    base::Fd fd_;
    int port_ = 0;
  };

  std::filesystem::path prefix_;
  BusyPort busy_;
  std::string cert_;
  std::string key_;
  int port_;
  bool started_ = false;
};

}  // namespace quorvalin::e2e
