#include "internal/state/owed.h"

#include <string_view>

#include "internal/state/record.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

constexpr std::string_view kOwedHeader = "quorvalin owed actions 1\n";

base::Result<Owed> decodeOwed(std::string_view text) {
  if (!text.starts_with(kOwedHeader)) return base::fail(base::Error("not an owed-actions record"));
  text.remove_prefix(kOwedHeader.size());
  Owed owed;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos || nl == 0) return base::fail(base::Error("a line is empty or cut short"));
    owed.emplace(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return owed;
}

}  // namespace

std::string OwedPath(const std::string& statePath) { return statePath + ".owed"; }

base::Result<Owed> LoadOwed(const std::string& path) { return loadRecord<Owed>(path, "owed actions", decodeOwed); }

base::Status SaveOwed(const std::string& path, const Owed& owed) {
  std::string out(kOwedHeader);
  for (const std::string& unit : owed) {
    // Unit names come from the configuration, which has no line feeds in
    // them; one that had could not be written on one line.
    if (unit.empty() || unit.find('\n') != std::string::npos) continue;
    out.append(unit).append("\n");
  }
  return saveStateLike(path, out, 0600);
}

}  // namespace quorvalin::state
