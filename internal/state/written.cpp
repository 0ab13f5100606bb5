#include "internal/state/written.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "internal/state/record.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

// The first line of the file; a later layout gets another number. Layout 1
// lacked the change time and the settings lines, and is still read.
constexpr std::string_view kHeader = "quorvalin written files 2\n";
constexpr std::string_view kHeaderV1 = "quorvalin written files 1\n";
constexpr std::string_view kSettings = "settings ";

template <typename T>
bool parseField(std::string_view& line, T& out, int base = 10) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, out, base);
  if (ec != std::errc() || end != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One line per file: digest, octal mode, uid, gid, device, inode, size,
// modification and change time in nanoseconds, each followed by a space, then the path
// to the end of the line. Read once per start, so it is read with a plain
// scan rather than a JSON parser: a thousand entries cost a few hundred
// thousand instructions, not tens of millions.
base::Result<Written> decodeWritten(std::string_view text) {
  const bool v1 = text.starts_with(kHeaderV1);
  if (!v1 && !text.starts_with(kHeader)) return base::fail(base::Error("not a written-files record"));
  text.remove_prefix(kHeader.size());
  Written w;
  size_t lineNo = 1;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return base::fail(base::Error("line " + std::to_string(lineNo) + " is cut short"));
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.starts_with(kSettings)) {
      line.remove_prefix(kSettings.size());
      const size_t space = line.find(' ');
      if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) {
        return base::fail(base::Error("line " + std::to_string(lineNo) + " is not a settings record"));
      }
      w.Settings.insert_or_assign(std::string(line.substr(space + 1)), std::string(line.substr(0, space)));
      continue;
    }
    WrittenFile f;
    const size_t space = line.find(' ');
    bool ok = space != std::string_view::npos && isHexDigest(line.substr(0, space));
    if (ok) {
      f.Digest.assign(line.substr(0, space));
      line.remove_prefix(space + 1);
    }
    ok = ok && parseField(line, f.Mode, 8) && parseField(line, f.UID) && parseField(line, f.GID) &&
         parseField(line, f.Dev) && parseField(line, f.Ino) && parseField(line, f.Size) &&
         parseField(line, f.MtimeNs) && (v1 || parseField(line, f.CtimeNs)) && !line.empty();
    if (v1) f.CtimeNs = -1;
    if (!ok) return base::fail(base::Error("line " + std::to_string(lineNo) + " is not a file record"));
    w.Files.insert_or_assign(std::string(line), std::move(f));
  }
  return w;
}

}  // namespace

std::string WrittenPath(const std::string& statePath) { return statePath + ".written"; }

std::string encodeWritten(const Written& w) {
  std::string out(kHeader);
  char mode[16];
  for (const auto& [path, f] : w.Files) {
    // A path with a line feed cannot be written on one line; such a file is
    // simply read again on every poll.
    if (path.empty() || path.find('\n') != std::string::npos) continue;
    std::snprintf(mode, sizeof mode, "%o", f.Mode);
    out.append(f.Digest).append(" ").append(mode);
    for (int64_t v : {f.UID, f.GID}) out.append(" ").append(std::to_string(v));
    for (uint64_t v : {f.Dev, f.Ino}) out.append(" ").append(std::to_string(v));
    for (int64_t v : {f.Size, f.MtimeNs, f.CtimeNs}) out.append(" ").append(std::to_string(v));
    out.append(" ").append(path).append("\n");
  }
  for (const auto& [path, settings] : w.Settings) {
    if (path.empty() || path.find('\n') != std::string::npos) continue;
    if (settings.empty() || settings.find_first_of(" \n") != std::string::npos) continue;
    out.append(kSettings).append(settings).append(" ").append(path).append("\n");
  }
  return out;
}

base::Result<Written> LoadWritten(const std::string& path) {
  return loadRecord<Written>(path, "written-files record", decodeWritten);
}

base::Status Written::Save(const std::string& path) const {
  return saveStateLike(path, encodeWritten(*this), 0600);
}

}  // namespace quorvalin::state
