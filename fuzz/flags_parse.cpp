// Fuzz target: the command line parser. The input is the argument list with
// the arguments separated by NUL bytes, as the kernel hands them over.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/quorvalin/flags.h"
#include "fuzz/check.h"

using quorvalin::fuzz::check;
namespace cmd = quorvalin::cmd;

namespace {

bool same(const cmd::Options& a, const cmd::Options& b) {
  return std::tie(a.config, a.state, a.once) == std::tie(b.config, b.state, b.once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }

  auto opts = cmd::parseFlags(args);
  if (!opts) {
    check(!opts.error().text().empty(), "a refused command line says why");
    return 0;
  }
  // The options written out with inline values parse to the same options.
  auto canonical = cmd::parseFlags({"--config=" + opts->config, "--state=" + opts->state,
                                    std::string("--once=") + (opts->once ? "true" : "false")});
  check(canonical && same(*canonical, *opts), "the options written out again parse the same");
  // Whatever follows "--" is ignored.
  args.insert(args.end(), {"--", "-unknown", "--config"});
  auto extended = cmd::parseFlags(args);
  check(extended && same(*extended, *opts), "arguments after \"--\" are ignored");
  return 0;
}
