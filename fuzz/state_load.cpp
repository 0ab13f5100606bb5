// Fuzz target: the state file reader (state::Load) on arbitrary file content,
// handed over through its replaceable readFile.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/check.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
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

// The written file is valid UTF-8 and safe to embed in HTML and JavaScript.
void checkEncoded(const std::string& text) {
  check(quorvalin::fuzz::isValidUTF8(text), "the state file is valid UTF-8");
  check(text.find_first_of("<>&") == std::string::npos, "the state file escapes <, > and &");
  check(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
        "the state file escapes the line and paragraph separators");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto loaded = loadBytes(bytes);
  if (!loaded) {
    check(loaded.error().text().starts_with("decode state file state.json: "), "the error names the file");
    check(!onlyJSONSpace(bytes) || base::is(loaded.error(), base::Code::kEOF), "an empty file ends early");
  } else {
    // The file the daemon writes for this state reads back as the same state.
    const std::string encoded = state::encodeIndent(**loaded, "", "  ");
    checkEncoded(encoded);
    auto reread = loadBytes(encoded + "\n");
    check(reread && (*reread)->SerialByName == (*loaded)->SerialByName, "a saved state reads back unchanged");
  }

  // Any bytes as key and serial, valid UTF-8 or not, are written as a file
  // that reads back with one entry, exactly as given when it was valid UTF-8.
  const std::string serial(bytes.rbegin(), bytes.rend());
  state::State any;
  any.Set(bytes, serial);
  const std::string encoded = state::encodeIndent(any, "", "  ");
  checkEncoded(encoded);
  auto reread = loadBytes(encoded);
  check(reread && (*reread)->SerialByName.size() == 1, "any key and serial are written readably");
  if (quorvalin::fuzz::isValidUTF8(bytes) && quorvalin::fuzz::isValidUTF8(serial)) {
    check((*reread)->SerialByName == any.SerialByName, "valid text is kept exactly");
  }
  return 0;
}
