/*
 * Works out from systemd unit files which folders a service may write. ReadUnitSandbox reads the
 * unit and then its drop-ins in order of file name, and applyUnitText folds each text into one
 * UnitSandbox. Later assignments replace or extend earlier ones there, so the order of these calls
 * decides the result. AccessUnder then judges a folder against the collected lists, hidden ones
 * first. Paths are normalised when stored and when asked about, which lets it compare them as
 * plain strings.
 */
#include "internal/overview/sandbox.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/overview/unitfile.h"

namespace quorvalin::overview {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitDirs[] = {"etc/systemd/system", "run/systemd/system", "usr/lib/systemd/system",
                                     "lib/systemd/system"};

// Purely textual: "/etc//ssl/../tls/" becomes "/etc/tls", and symbolic links are not followed. The
// size test keeps "/" from becoming empty.
std::string normal(const std::string& p) {
  std::string n = fs::path(p).lexically_normal().string();
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// True when dir is folder or lies below it.
bool under(const std::string& dir, const std::string& folder) {
  if (folder == "/") return true;
  // The character after the prefix must be a slash, so "/homeless" is not under "/home". The index
  // stays in range because equal strings have already returned.
  return dir == folder || (dir.starts_with(folder) && dir[folder.size()] == '/');
}

// The folders ProtectHome= covers.
constexpr const char* kHomeFolders[] = {"/home", "/root", "/run/user"};

bool isYes(const std::string& v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

// Rules are found again by the text of their setting, whichever file they came from, so each
// rule's setting must begin with its key and "=".
void dropRules(std::vector<SandboxRule>& rules, std::string_view settingPrefix) {
  std::erase_if(rules, [&](const SandboxRule& r) { return r.setting.starts_with(settingPrefix); });
}

void applyUnitText(UnitSandbox& sb, const std::string& text, const std::string& source) {
  for (const Assignment& a : ParseSystemdFile(text, SystemdFile::unit)) {
    if (a.section != "[Service]") continue;
    const std::string& key = a.key;
    const std::string& value = a.value;
    const std::vector<std::string> words = PathWords(value);
    if (key == "ReadWritePaths") {
      // An empty assignment resets the list, as systemd does.
      if (words.empty()) sb.readWritePaths.clear();
      for (const std::string& w : words) sb.readWritePaths.push_back(normal(w));
    } else if (key == "StateDirectory") {
      for (const std::string& w : words) sb.stateDirs.push_back(normal("/var/lib/" + w));
    } else if (key == "ProtectSystem") {
      const std::string v = base::toLower(value);
      // Dropping the old rules before adding makes the last assignment win across files. A value
      // such as "no" then adds nothing, which lifts the protection.
      dropRules(sb.readOnly, "ProtectSystem=");
      std::vector<std::string> folders;
      if (v == "strict") {
        folders = {"/"};
      } else if (v == "full") {
        folders = {"/usr", "/boot", "/efi", "/etc"};
      } else if (isYes(v)) {
        folders = {"/usr", "/boot", "/efi"};
      }
      for (const std::string& f : folders) sb.readOnly.push_back({f, "ProtectSystem=" + value, source});
    } else if (key == "ProtectHome") {
      const std::string v = base::toLower(value);
      dropRules(sb.readOnly, "ProtectHome=");
      // An earlier ProtectHome= may have filled either list, so both are cleared: going from yes
      // to read-only must not leave the folders hidden.
      dropRules(sb.hidden, "ProtectHome=");
      for (const char* f : kHomeFolders) {
        if (v == "read-only") {
          sb.readOnly.push_back({f, "ProtectHome=" + value, source});
        } else if (v == "tmpfs" || isYes(v)) {
          sb.hidden.push_back({f, "ProtectHome=" + value, source});
        }
      }
    } else if (key == "ReadOnlyPaths") {
      if (words.empty()) dropRules(sb.readOnly, "ReadOnlyPaths=");
      for (const std::string& w : words) sb.readOnly.push_back({normal(w), "ReadOnlyPaths=" + normal(w), source});
    } else if (key == "TimeoutStartSec" || key == "TimeoutSec") {
      // A value that does not parse leaves the earlier limit and its rule text in force; the two
      // are set together so that the rule names the line that counts.
      if (auto ns = ParseTimeSpan(value)) {
        sb.startTimeoutNs = *ns;
        sb.startTimeoutRule = key + "=" + value + " in " + source;
      }
    } else if (key == "UMask") {
      // Four octal digits at most, as systemd takes them.
      auto mask = base::ParseUnsigned(value, 07777, 8);
      if (mask && value.size() <= 4) sb.umask = static_cast<uint32_t>(*mask);
    }
  }
}

// The drop-in folders of a unit, the most specific first: "a-b.service.d",
// then those of its dash prefixes ("a-.service.d"), then those of its type
// ("service.d").
std::vector<std::string> dropInFolders(const std::string& unit) {
  // "a-b-c.service" gives "a-b-c.service.d", "a-b-.service.d", "a-.service.d" and "service.d".
  std::vector<std::string> out{unit + ".d"};
  const size_t dot = unit.rfind('.');
  if (dot == std::string::npos) return out;
  const std::string stem = unit.substr(0, dot);
  const std::string type = unit.substr(dot + 1);
  // The dash > 0 test ends the loop at a leading dash and keeps dash - 1 from wrapping around.
  for (size_t dash = stem.rfind('-'); dash != std::string::npos && dash > 0; dash = stem.rfind('-', dash - 1)) {
    out.push_back(stem.substr(0, dash + 1) + "." + type + ".d");
  }
  out.push_back(type + ".d");
  return out;
}

}  // namespace

std::optional<UnitSandbox> ReadUnitSandbox(const std::string& root, const std::string& unit) {
  UnitSandbox sb;
  sb.unit = unit;
  for (const char* dir : kUnitDirs) {
    const std::string path = (fs::path(root) / dir / unit).string();
    if (auto text = base::readWholeFile(path, 1 << 20)) {
      // sources also serves as the sign that a unit was found; drop-ins alone do not make one.
      sb.sources.push_back(path);
      applyUnitText(sb, *text, path);
      break;
    }
  }
  if (sb.sources.empty()) return std::nullopt;
  // file name -> the drop-in that counts (the first folder in order wins)
  std::map<std::string, std::string> dropIns;
  for (const char* dir : kUnitDirs) {
    for (const std::string& folder : dropInFolders(unit)) {
      std::error_code ec;
      // With ec given, a folder that does not exist yields an empty range instead of an exception.
      for (const auto& e : fs::directory_iterator(fs::path(root) / dir / folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".conf") && !dropIns.contains(name)) dropIns[name] = e.path().string();
      }
    }
  }
  // The map iterates sorted by file name, whichever folder each file came from.
  for (const auto& [name, path] : dropIns) {
    if (auto text = base::readWholeFile(path, 1 << 20)) {
      sb.sources.push_back(path);
      applyUnitText(sb, *text, path);
    }
  }
  return sb;
}

std::vector<UnitSandbox> ReadDaemonSandboxes(const std::string& root) {
  std::vector<UnitSandbox> out;
  for (const char* unit : kDaemonUnits) {
    if (auto sb = ReadUnitSandbox(root, unit)) out.push_back(std::move(*sb));
  }
  return out;
}

FolderAccess AccessUnder(const UnitSandbox& sb, const std::string& dir) {
  const std::string d = normal(dir);
  for (const SandboxRule& r : sb.hidden) {
    if (under(d, r.folder)) return FolderAccess{FolderAccess::Kind::hidden, r};
  }
  const SandboxRule* bestRO = nullptr;
  for (const SandboxRule& r : sb.readOnly) {
    // On equal length the first rule stays, as the comparison is strict.
    if (under(d, r.folder) && (bestRO == nullptr || r.folder.size() > bestRO->folder.size())) bestRO = &r;
  }
  if (bestRO == nullptr) return {};
  for (const std::vector<std::string>* open : {&sb.readWritePaths, &sb.stateDirs}) {
    for (const std::string& f : *open) {
      // Both folders hold d, so the longer one lies deeper. "/etc/ssl/quorvalin" (18) beats "/"
      // (1), but "/etc" (4) does not reopen "/etc/quorvalin" (14).
      if (under(d, f) && f.size() >= bestRO->folder.size()) return {};
    }
  }
  return FolderAccess{FolderAccess::Kind::readOnly, *bestRO};
}

bool WritableUnder(const UnitSandbox& sb, const std::string& dir) {
  return AccessUnder(sb, dir).kind == FolderAccess::Kind::writable;
}

}  // namespace quorvalin::overview
