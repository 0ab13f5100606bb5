// A quorvalin whose agent crashes, for the crash tests: the real entry point
// with newAgent replaced by an agent that throws from PollOnce and Run, and
// exitProcess replaced by one that says it was called.
//
//   crash_helper std|string|int [quorvalin options...]

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "cmd/quorvalin/run.h"

namespace {

using quorvalin::base::Context;
using quorvalin::base::Status;

class CrashingAgent final : public quorvalin::cmd::agentRunner {
 public:
  explicit CrashingAgent(std::string kind) : kind_(std::move(kind)) {}
  [[nodiscard]] Status PollOnce(const Context&) override { crash(); }
  [[nodiscard]] Status Run(const Context&) override { crash(); }

 private:
  [[noreturn]] void crash() const {
    if (kind_ == "string") throw std::string("plain text");
    if (kind_ == "int") throw 42;
    throw std::logic_error("index out of range [3] with length 2");
  }
  std::string kind_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string kind = argv[1];
  quorvalin::cmd::newAgent = [kind](const quorvalin::config::Config&, std::shared_ptr<quorvalin::base::Logger>,
                                    const std::string&)
      -> quorvalin::base::Result<std::unique_ptr<quorvalin::cmd::agentRunner>> {
    return std::make_unique<CrashingAgent>(kind);
  };
  quorvalin::cmd::exitProcess = [](int code) {
    const char msg[] = "exitProcess called\n";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    std::exit(100 + code);
  };
  argv[1] = argv[0];
  return quorvalin::cmd::mainEntry(argc - 1, argv + 1);
}
