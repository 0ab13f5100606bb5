#include <csignal>
#include <string>
#include <vector>

#include "cmd/quorvalinctl/ctl.h"

int main(int argc, char** argv) {
  // A closed pipe (`quorvalinctl status | head -1`) must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorvalin::ctl::Run(args);
}
