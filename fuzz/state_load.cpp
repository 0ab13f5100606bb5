// Fuzz target: the state file reader (state::Load) on arbitrary file content,
// handed over through its replaceable readFile.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/base/replace.h"
#include "internal/state/state.h"

using quorvalin::fuzz::check;
namespace base = quorvalin::base;
namespace state = quorvalin::state;

namespace {

base::Result<std::unique_ptr<state::State>> loadBytes(const std::string& bytes) {
  base::Replace read(state::readFile, [&bytes](const std::string&) -> base::Result<std::string> { return bytes; });
  return state::Load("state.json");
}

bool onlyJSONSpace(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto loaded = loadBytes(bytes);
  if (!loaded) {
    check(loaded.error().text().starts_with("decode state file state.json: "), "the error names the file");
    check(!onlyJSONSpace(bytes) || base::is(loaded.error(), base::Code::kEOF), "an empty file ends early");
    return 0;
  }
  // The file the daemon writes for this state reads back as the same state.
  auto reread = loadBytes(state::encodeIndent(**loaded, "", "  ") + "\n");
  check(reread && (*reread)->SerialByName == (*loaded)->SerialByName, "a saved state reads back unchanged");
  return 0;
}
