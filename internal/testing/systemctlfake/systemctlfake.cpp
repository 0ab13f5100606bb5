/*
 * Generates a shell script that answers in place of systemctl, and puts its directory on PATH so
 * that it is found by name. The rules live in memory, and each change to them writes the whole
 * script anew, so script and rules stay in step. Calls come back the other way, through a log the
 * script appends to and the test reads.
 */
#include "internal/testing/systemctlfake/systemctlfake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/io.h"

namespace quorvalin::systemctlfake {

namespace {

// A text as one single-quoted shell word.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

Fake::Fake(std::string dir) : dir_(std::move(dir)) { writeScript(); }

void Fake::Fail(const std::string& args, int status, const std::string& output) {
  rules_.push_back(Rule{args, status, "", output, ""});
  writeScript();
}

void Fake::Print(const std::string& args, const std::string& stdoutText, const std::string& stderrText) {
  rules_.push_back(Rule{args, 0, stdoutText, stderrText, ""});
  writeScript();
}

void Fake::Run(const std::string& args, const std::string& shell) {
  rules_.push_back(Rule{args, 0, "", "", shell});
  writeScript();
}

void Fake::ClearRules() {
  rules_.clear();
  writeScript();
}

void Fake::writeScript() const {
  std::string script = "#!/bin/sh\n";
  // Logged ahead of the case, so that calls answered with a failure are recorded too.
  script += "printf '%s\\n' \"$*\" >> " + shellQuote(dir_ + "/calls.log") + "\n";
  script += "case \"$*\" in\n";
  for (const Rule& r : rules_) {
    // Quoted, the pattern matches literally: a * in the arguments is no wildcard.
    script += "  " + shellQuote(r.args) + ")\n";
    // A shell of its own, so an exit in the command does not end the script; its status is
    // dropped.
    if (!r.shell.empty()) script += "    FAKE_DIR=" + shellQuote(dir_) + " /bin/sh -c " + shellQuote(r.shell) + "\n";
    script += "    printf '%s' " + shellQuote(r.out) + "\n";
    script += "    printf '%s' " + shellQuote(r.err) + " >&2\n";
    script += "    exit " + std::to_string(r.status) + ";;\n";
  }
  script += "esac\nexit 0\n";

  // Written under a temporary name and renamed, with close-on-exec, so that a
  // child started meanwhile by another thread never holds the script open for
  // writing (exec would then fail with "text file busy").
  std::string tmp = dir_ + "/.systemctl.tmp";
  // The umask may take bits from this mode; fchmod below sets it in full.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("systemctlfake: open " + tmp + ": " + std::strerror(errno));
  if (auto st = base::writeAll(fd, script); !st) {
    ::close(fd);
    throw std::runtime_error("systemctlfake: " + st.error().text());
  }
  ::fchmod(fd, 0755);
  ::close(fd);
  // Replaces the script in one step: a call meanwhile finds the old or the new one, never a part.
  if (::rename(tmp.c_str(), (dir_ + "/systemctl").c_str()) != 0) {
    throw std::runtime_error("systemctlfake: rename: " + std::string(std::strerror(errno)));
  }
}

std::vector<std::string> Fake::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ + "/calls.log");
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

// The script's >> creates the log again at the next call.
void Fake::ClearCalls() const { ::unlink((dir_ + "/calls.log").c_str()); }

PathGuard::PathGuard(const std::string& dir) {
  if (const char* p = std::getenv("PATH"); p != nullptr) {
    hadPath_ = true;
    oldPath_ = p;
  }
  // With PATH unset no colon is added, since an empty entry means the current directory.
  std::string path = hadPath_ ? dir + ":" + oldPath_ : dir;
  ::setenv("PATH", path.c_str(), 1);
}

// Nested guards must end in reverse order, as each restores the value it found.
PathGuard::~PathGuard() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace quorvalin::systemctlfake
