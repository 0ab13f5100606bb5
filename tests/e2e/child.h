// A child process for end-to-end tests: started with posix_spawn, standard output
// and standard error collected by reader threads, waited for with a time-out,
// killed and reaped on destruction if still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvalin::e2e {

class Child {
 public:
  struct Options {
    std::vector<std::string> argv;               // argv[0] is the program path
    std::vector<std::string> env;                // NAME=value, the whole environment
    std::string cwd;                             // empty: the test's own
  };

  // Starts the program; throws std::runtime_error when it cannot.
  explicit Child(const Options& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Waits until pred holds for the output collected so far; false on time-out.
  bool WaitStdout(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool WaitStderr(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for the process to end and its output to close; the wait status, or
  // nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool waitFor(const std::string& buf, const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout);
  void reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  int openStreams_ = 2;
  std::thread outReader_;
  std::thread errReader_;
};

// The current environment with the given NAME=value entries put in place of
// (or added to) the ones of the same name.
std::vector<std::string> environWith(const std::vector<std::string>& overrides);

}  // namespace quorvalin::e2e
