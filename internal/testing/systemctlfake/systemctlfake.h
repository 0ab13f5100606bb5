// A recording `systemctl` for tests: a shell script written into a directory
// the test owns, which appends each call's arguments to a log file and answers
// with exit status 0 unless the test told it to fail for those arguments.
#pragma once

#include <string>
#include <vector>

namespace quorvalin::systemctlfake {

class Fake {
 public:
  // Writes DIR/systemctl (mode 0755). DIR must exist.
  explicit Fake(std::string dir);

  const std::string& Dir() const { return dir_; }

  // From now on `systemctl ARGS` (ARGS joined by single spaces, for example
  // "reload web.service") writes `output` to standard error and exits with
  // `status`.
  void Fail(const std::string& args, int status, const std::string& output);
  // From now on `systemctl ARGS` writes `stdoutText` to standard output, then
  // `stderrText` to standard error, and exits with 0.
  void Print(const std::string& args, const std::string& stdoutText, const std::string& stderrText);

  // From now on `systemctl ARGS` runs `shell` (a /bin/sh command line, with
  // the fake's directory as $FAKE_DIR) and exits with 0: a unit that looks at
  // or changes the host while it reloads.
  void Run(const std::string& args, const std::string& shell);

  // From now on every call succeeds silently again.
  void ClearRules();

  // The calls made so far, one per call, arguments joined by single spaces.
  std::vector<std::string> Calls() const;
  // Forgets the calls made so far.
  void ClearCalls() const;

 private:
  struct Rule {
    std::string args;
    int status;
    std::string out;
    std::string err;
    std::string shell;
  };
  void writeScript() const;

  std::string dir_;
  std::vector<Rule> rules_;
};

// Puts a directory first on PATH for the life of the object and restores the
// earlier value (or its absence) afterwards.
class PathGuard {
 public:
  explicit PathGuard(const std::string& dir);
  ~PathGuard();
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  bool hadPath_ = false;
  std::string oldPath_;
};

}  // namespace quorvalin::systemctlfake
